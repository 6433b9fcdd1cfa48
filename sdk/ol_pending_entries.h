// Client-library entry points the tracker records call that the client
// library does not declare yet (internal stream support, lens configuration
// writable, device name). This header goes once qarel.h carries them.
#pragma once

#include <cstdint>

#include "qarel.h"

enum qarel_internal_stream_t : int32_t;

qarel_error_t qarel_internal_stream_supported(qarel_device_t* device, qarel_internal_stream_t stream,
                                              qarel_supported_t* supported);
qarel_error_t qarel_lens_configuration_writable(qarel_device_t* device, int* writable);
// The name holds 64 characters.
qarel_error_t qarel_get_device_name(qarel_device_t* device, char* name);

// Time synchronisation: one clock sample exchange (Client library V).
struct qarel_timesync_data_t {
    int64_t system_request_time_us;   // local time just before the request
    int64_t system_response_time_us;  // local time at the response
    int64_t device_time_us;
};
qarel_error_t qarel_timesync(qarel_device_t* device, qarel_timesync_data_t* data);
