// Creation and destruction of the server's client records. Every line names
// the server's command URL as its tag.
#include <cstring>

#include "server.h"

namespace {

// Every failure in this file logs at error level, with the calling function's name and line.
#define CLIENT_LOG(server, ...) \
    pris_logf(&(server)->log, PRIS_LOG_LEVEL_ERROR, (server)->command_url, "server", __func__, __LINE__, __VA_ARGS__)

// Sends the PRP codec's log lines through prp_log_to_log_sink into the server's log, under "prp".
// The record keeps a pointer to server->log, so that pointer is only good while the server exists.
logging_setup codec_logging(server_t* server) {
    return logging_setup{prp_log_to_log_sink, nullptr, "prp", &server->log};
}

// Gives the accumulator the server's own allocator, so a block it grows into comes from the same
// malloc/free pair as the record.
prp_accumulator_alloc_t accumulator_alloc(const server_t* server) {
    return prp_accumulator_alloc_t{server->alloc.user_data, server->alloc.malloc_func, server->alloc.free_func};
}

// Steps 1 to 3 shared by the three kinds: checks, then a zeroed block.
template <typename Record>
pris_error_t allocate_record(server_t* server, int client_id, Record** out, const char* kind) {
    // A null server returns without a log line, because CLIENT_LOG reads the server.
    if (server == nullptr) {
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    if (out == nullptr) {
        CLIENT_LOG(server, "Invalid parameter (client), failed to create %s for client %d", kind, client_id);
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    // Only negative ids are rejected; 0 is accepted.
    if (client_id < 0) {
        CLIENT_LOG(server, "Invalid parameter (client_id), failed to create %s for client %d", kind, client_id);
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    // On allocation failure *out stays NULL, because it was cleared just above.
    auto* record = static_cast<Record*>(server->alloc.malloc_func(server->alloc.user_data, sizeof(Record)));
    if (record == nullptr) {
        CLIENT_LOG(server, "Failed to allocate %s ( size : %d ) for client %d", kind, static_cast<int>(sizeof(Record)),
                   client_id);
        return PRIS_ERROR_ALLOCATION_FAILED;
    }
    // Zeroing makes every field that the create functions do not set start as 0, false or empty:
    // connect_requested is false, process_name is empty and field_of_use is
    // PRP_FIELD_OF_USE_NOT_SELECTED (0). The accumulator is also zeroed before
    // prp_accumulator_init sees it.
    memset(static_cast<void*>(record), 0, sizeof(Record));
    record->client_id = client_id;
    *out = record;
    return PRIS_ERROR_NO_ERROR;
}

// On failure this frees the record and clears *out, so a caller sees NULL on every error path. It
// does not call term, because init did not succeed. Any PRP result other than success becomes
// PRIS_ERROR_INTERNAL.
template <typename Record>
pris_error_t start_accumulator(server_t* server, Record** out, const char* kind) {
    Record* record = *out;
    const prp_error_t error = prp_accumulator_init(&record->accumulator, accumulator_alloc(server));
    if (error == PRP_ERROR_NO_ERROR) {
        return PRIS_ERROR_NO_ERROR;
    }
    CLIENT_LOG(server, "Failed to create PRP accumulator for %s %d (reason : %s)", kind, record->client_id,
               prp_error_text(error));
    server->alloc.free_func(server->alloc.user_data, record);
    *out = nullptr;
    return PRIS_ERROR_INTERNAL;
}

}  // namespace

// The fields are set before the accumulator starts. peer_pid is cast to uint32_t, so -1 is stored
// as 4294967295.
pris_error_t command_client_create(server_t* server, int client_id, int peer_pid, command_client_t** out) {
    const pris_error_t error = allocate_record(server, client_id, out, "command client");
    if (error != PRIS_ERROR_NO_ERROR) {
        return error;
    }
    command_client_t* record = *out;
    record->process_id = static_cast<uint32_t>(peer_pid);
    record->handshake_complete = false;
    // The value -1 stays until a connect request names a subscription client.
    record->named_subscription = -1;
    record->paired_subscription = PRIS_HANDLE_NONE;
    record->logging = codec_logging(server);
    return start_accumulator(server, out, "command client");
}

// The accumulator is terminated before the record is freed, because it may hold a block from the
// server's allocator.
void command_client_destroy(server_t* server, command_client_t* client) {
    if (server == nullptr || client == nullptr) {
        return;
    }
    prp_accumulator_term(&client->accumulator);
    server->alloc.free_func(server->alloc.user_data, client);
}

// A subscription record has no accumulator or logging. Only paired_command differs from zero.
pris_error_t subscription_client_create(server_t* server, int client_id, subscription_client_t** out) {
    const pris_error_t error = allocate_record(server, client_id, out, "subscription client");
    if (error == PRIS_ERROR_NO_ERROR) {
        (*out)->paired_command = PRIS_HANDLE_NONE;
    }
    return error;
}

void subscription_client_destroy(server_t* server, subscription_client_t* client) {
    if (server == nullptr || client == nullptr) {
        return;
    }
    server->alloc.free_func(server->alloc.user_data, client);
}

// A timesync record gets the same codec logging and accumulator as a command record, without the
// process fields.
pris_error_t timesync_client_create(server_t* server, int client_id, timesync_client_t** out) {
    const pris_error_t error = allocate_record(server, client_id, out, "timesync client");
    if (error != PRIS_ERROR_NO_ERROR) {
        return error;
    }
    (*out)->logging = codec_logging(server);
    return start_accumulator(server, out, "timesync client");
}

void timesync_client_destroy(server_t* server, timesync_client_t* client) {
    if (server == nullptr || client == nullptr) {
        return;
    }
    prp_accumulator_term(&client->accumulator);
    server->alloc.free_func(server->alloc.user_data, client);
}
