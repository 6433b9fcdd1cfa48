// A service device: the service's view of one device of the platform module,
// with its pool, rings, subscription table, state, property cache and servers.
#pragma once

#include <cstdint>

#include "circular_buffer.h"
#include "device_state.h"
#include "message_pool.h"
#include "property_cache.h"
#include "server.h"

enum subscription_type_t : uint32_t {
    SUBSCRIPTION_TYPE_PROPERTY = 0,
    SUBSCRIPTION_TYPE_STREAM = 1,
    SUBSCRIPTION_TYPE_CUSTOM_STREAM = 2,
    SUBSCRIPTION_TYPE_COMPOUND_STREAM = 3,
};

// The property, stream, custom stream number or compound stream, by type.
using subscription_id_t = uint32_t;

struct subscription_entry_t {
    pris_handle_t handle;  // always a subscription-channel client
    subscription_type_t type;
    subscription_id_t id;
};

constexpr int DEVICE_SUBSCRIPTION_CAPACITY = 144;
constexpr size_t DEVICE_STRING_SIZE = 256;
constexpr size_t DEVICE_SIF_MEMORY_SIZE = 1024;
static_assert(sif_context_size(6, 2, 1) <= DEVICE_SIF_MEMORY_SIZE);

// Zeroed from the instance's allocator.
struct device_t {
    message_pool_t pool;
    circular_buffer_t subscription_ring;  // outgoing streams and notifications
    circular_buffer_t command_request_ring;
    circular_buffer_t command_response_ring;
    circular_buffer_t timesync_request_ring;
    circular_buffer_t timesync_response_ring;
    circular_buffer_t invalid_handle_ring;  // handles whose subscriptions are to be dropped
    sif_mutex* subscription_mutex;
    subscription_entry_t subscriptions[DEVICE_SUBSCRIPTION_CAPACITY];
    uint32_t subscription_count;
    subscription_entry_t subscription_snapshot[DEVICE_SUBSCRIPTION_CAPACITY];  // the sender's
    device_state_t state;
    property_cache_t property_cache;
    sif_mutex* calibration_mutex;
    pris_handle_t calibration_owner;  // none while no calibration runs
    bool calibration_in_progress;
    sif_mutex* field_of_use_mutex;
    bool field_of_use_notifications;  // property 17 subscribed
    pris_t* pris;
    server_t* server;
    char command_url[DEVICE_STRING_SIZE];
    char timesync_url[DEVICE_STRING_SIZE];
    char subscription_url[DEVICE_STRING_SIZE];
    char device_id[DEVICE_STRING_SIZE];  // tag of every line
    sif_ctx* sif;
    sif_event* command_event;
    sif_event* stop_event;
    sif_thread* command_thread;  // service mode only
    alignas(sif_ctx) uint8_t sif_memory[DEVICE_SIF_MEMORY_SIZE];
    pris_log_t log;
    pris_device_link_t link;
};
