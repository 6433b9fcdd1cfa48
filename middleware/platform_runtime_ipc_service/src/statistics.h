// Usage reports to a statistics sink that a host may hand to a service in
// service mode. Every operation returns at once without a sink, or with a
// sink that lacks a function the operation needs.
#pragma once

#include <atomic>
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
// The head-pose callback's report: at most one per the sink's interval of
// device time, counted from the last report of any device of the process
// (from time 0 before the first), through the value function.
void log_statistics_headpose(const pris_statistics_logger_t* logger, const platmod_stream_head_pose_t* pose);
// The time stamp of the last reported head pose, 0 for none; tests reset it.
extern std::atomic<int64_t> g_last_logged_headpose_us;
