// The records a device's server keeps for each accepted connection: command,
// subscription and time-sync clients, made and given back through the
// server's allocator.
#pragma once

#include <cstdint>

#include "circular_buffer.h"
#include "pr_ipc_service.h"

enum client_type_t : int32_t {
    CLIENT_TYPE_COMMAND = 0,
    CLIENT_TYPE_SUBSCRIPTION = 1,
    CLIENT_TYPE_TIMESYNC = 2,
};
constexpr int CLIENT_TYPE_COUNT = 3;

constexpr bool pris_handle_equal(pris_handle_t a, pris_handle_t b) {
    return a.generation == b.generation && a.slot == b.slot;
}
constexpr bool pris_handle_is_none(pris_handle_t handle) { return pris_handle_equal(handle, PRIS_HANDLE_NONE); }

struct server_t;

constexpr size_t COMMAND_CLIENT_PROCESS_NAME_SIZE = 512;

struct command_client_t {
    int32_t client_id;
    bool handshake_complete;
    // Set when the client's first device connect has been taken off its link:
    // from then on the service owes it the answer, however long the requests
    // queued before it take. named_subscription is the subscription client
    // that request names (-1 before).
    bool connect_requested;
    int32_t named_subscription;
    uint32_t process_id;
    char process_name[COMMAND_CLIENT_PROCESS_NAME_SIZE];
    uint64_t process_name_length;
    uint32_t client_version[4];
    prp_accumulator_t accumulator;
    logging_setup logging;  // prp_log_to_log_sink, "prp", the server's pris_log_t
    prp_field_of_use_t field_of_use;
    pris_handle_t paired_subscription;
};

struct subscription_client_t {
    int32_t client_id;
    pris_handle_t paired_command;
};

struct timesync_client_t {
    int32_t client_id;
    prp_accumulator_t accumulator;
    logging_setup logging;
};

pris_error_t command_client_create(server_t* server, int client_id, int peer_pid, command_client_t** out);
void command_client_destroy(server_t* server, command_client_t* client);
pris_error_t subscription_client_create(server_t* server, int client_id, subscription_client_t** out);
void subscription_client_destroy(server_t* server, subscription_client_t* client);
pris_error_t timesync_client_create(server_t* server, int client_id, timesync_client_t** out);
void timesync_client_destroy(server_t* server, timesync_client_t* client);
