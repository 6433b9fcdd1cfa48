// What the units of a service device share beyond its public operations: the
// log line of a device, the dropping of a command client and the handling of
// request payload copies.
#pragma once

#include "device.h"

#define DEVICE_LOG(device, level, ...) \
    pris_logf(&(device)->log, (level), (device)->device_id, "device", __func__, __LINE__, __VA_ARGS__)

// Retires the held command client, then its paired subscription client, and
// queues the dropping of the latter's subscriptions.
void device_drop_command_pair(device_t* device, scoped_handle_wrapper_t<command_client_t>& slot);

// Frees the payload copies of a command request and clears their pointers.
void free_request_copies(device_t* device, prp_message_t* message);
// A request whose payload could not be copied keeps a NULL pointer beside a
// non-zero size; the handler answers it with an allocation failure.
void mark_payload_lost(prp_message_t* message);
bool request_payload_lost(const prp_message_t* message);

// Decodes again what the clients' accumulators hold, once a request was left
// there for want of a pool message.
void device_decode_stranded_requests(device_t* device);
// Wakes the command processing while such a request waits.
void device_signal_if_stranded(device_t* device);
void device_signal(sif_event* event);
