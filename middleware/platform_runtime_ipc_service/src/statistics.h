// Usage reports to a statistics sink that a host may hand to a service in
// service mode. Every operation returns at once without a sink, or with a
// sink that lacks a function the operation needs.
#pragma once

#include <cstdint>

#include "server.h"

struct pris_statistics_logger_t {
    void* user_data;
    void (*client_connected)(void* user, uint64_t client_key, const char* url, const char* process_name);
    void (*client_disconnected)(void* user, uint64_t client_key);
    void (*event)(void* user, uint64_t client_key, const char* name, const char* value);
    void (*value)(void* user, const char* name, const char* text);
    int32_t interval;  // seconds between two head-pose reports
};

enum statistics_subscription_kind_t : int32_t {
    STATISTICS_SUBSCRIPTION_PROPERTY = 0,
    STATISTICS_SUBSCRIPTION_STREAM = 1,
    STATISTICS_SUBSCRIPTION_CUSTOM_STREAM = 2,
    STATISTICS_SUBSCRIPTION_COMPOUND_STREAM = 3,
};

// Slot word in the low 32 bits, generation in the high 32 bits.
constexpr uint64_t statistics_client_key(pris_handle_t handle) {
    return (static_cast<uint64_t>(handle.generation) << 32) | handle.slot;
}

const char* statistics_field_of_view_value_from(prp_field_of_use_t field_of_use);

void statistics_client_connected(server_t* server, pris_handle_t handle, const char* url,
                                 prp_field_of_use_t field_of_use, const char* process_name);
void statistics_client_disconnected(server_t* server, pris_handle_t handle);
void statistics_log_subscription(server_t* server, pris_handle_t handle, statistics_subscription_kind_t kind,
                                 uint32_t id, bool subscribed);
void statistics_log_commands(server_t* server, pris_handle_t handle, const prp_command_request_t* request);
void statistics_log_property_get(server_t* server, pris_handle_t handle, prp_property_enum_t property);
void statistics_log_property_set(server_t* server, pris_handle_t handle, prp_property_enum_t property);
void statistics_log_property_enumeration(server_t* server, pris_handle_t handle, prp_property_enum_t property);
// At most one report per the sink's interval: *last_report_us (0 for never)
// is the time of the previous one on the caller's monotonic clock.
void statistics_log_headpose(server_t* server, int64_t now_us, int64_t* last_report_us, const float position[3],
                             const float rotation[3]);
