// Device commands: platform-module calls with the protocol's arguments and
// results, receivers that copy returned data into the response, and the
// device-connect handshake that pairs a client's two connections.
#include "device_commands.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "device_properties.h"
#include "statistics.h"

namespace {

// Whether a device connect was refused for a client outside the service's
// pid namespace, whose cause is said once in the process.
std::atomic<bool> outside_told{false};

// Tags every log line written from this file.
constexpr const char* UNIT = "device_commands";

// Logs through the device's own log and tags each line with the device's id, so callers pass only
// the level and format.
#define DEVICE_LOG(device, level, ...) PRIS_LOG(&(device)->log, (level), (device)->device_id, UNIT, __VA_ARGS__)

// Gives a null module pointer when the device has no pris attached.
platmod_t* platmod_of(const device_t* device) { return device->pris == nullptr ? nullptr : device->pris->platmod; }
// Reads the handle from the device state on each call, so every command uses whatever handle the
// state holds at that moment.
platmod_device_handle_t handle_of(const device_t* device) { return device_state_get_device_handle(&device->state); }

// Expands to the first two arguments of every platmod call here and needs a variable named device
// in scope.
#define PLATMOD_ARGS platmod_of(device), handle_of(device)

// Copies of returned data come from, and go back to, the pool's allocator.
struct allocator_ctx_t {
    // Copied by value from the device pool's allocator when each context is built.
    pris_custom_alloc_t alloc;
    bool failed;  // a copy could not be made: the command answers 10
};

// Returns null and sets failed when there is no malloc function or the allocation returns null, so
// one failed copy marks the whole command even if later copies succeed.
void* copy_block(allocator_ctx_t* ctx, const void* data, uint64_t size) {
    void* block = ctx->alloc.malloc_func == nullptr ? nullptr : ctx->alloc.malloc_func(ctx->alloc.user_data, size);
    if (block == nullptr) {
        ctx->failed = true;
        return nullptr;
    }
    memcpy(block, data, size);
    return block;
}

// A receiver whose copy failed turns a success into an allocation failure.
prp_error_enum_t with_copies(prp_error_enum_t result, const allocator_ctx_t& ctx) {
    // Only a success is turned into an allocation failure; a module error passes through unchanged
    // even if a copy also failed.
    return (result == PRP_ERROR_ENUM_NO_ERROR && ctx.failed) ? PRP_ERROR_ENUM_ALLOCATION_FAILED : result;
}

// Copies up to the first NUL within in_size, cut to N-1 bytes, and always terminates; for example
// N of 4 and an input "abcdef" gives length min(6, 3) = 3 and "abc".
template <size_t N>
void copy_name(char (&out)[N], const char* in, size_t in_size) {
    size_t length = std::min(strnlen(in, in_size), N - 1);
    memcpy(out, in, length);
    out[length] = '\0';
}

// Property 16's values: 1 left, 2 right, 0 both; false for any other.
bool platmod_eye_from(uint32_t eye, platmod_enabled_eye_t* out) {
    switch (eye) {
        case 1: *out = PLATMOD_ENABLED_EYE_LEFT; return true;
        case 2: *out = PLATMOD_ENABLED_EYE_RIGHT; return true;
        case 0: *out = PLATMOD_ENABLED_EYE_BOTH; return true;
        default: return false;
    }
}

// The reverse of platmod_eye_from; on an unknown module value it leaves out unwritten and returns
// false.
bool per_eye_result(platmod_enabled_eye_t value, uint32_t* out) {
    switch (value) {
        case PLATMOD_ENABLED_EYE_LEFT: *out = 1; return true;
        case PLATMOD_ENABLED_EYE_RIGHT: *out = 2; return true;
        case PLATMOD_ENABLED_EYE_BOTH: *out = 0; return true;
        default: return false;
    }
}

// Owner and in-progress change together under the calibration mutex when the device has one; with
// no mutex the two fields are written without a lock.
void set_calibration_owner(device_t* device, pris_handle_t owner, bool in_progress) {
    if (device->calibration_mutex != nullptr) sif_mutex_lock(device->calibration_mutex);
    device->calibration_owner = owner;
    device->calibration_in_progress = in_progress;
    if (device->calibration_mutex != nullptr) sif_mutex_unlock(device->calibration_mutex);
}

}  // namespace

// status starts at 1 and only the receiver sets it to 0, so a module that succeeds without calling
// the receiver, or a receiver that could not copy, ends as an internal error.
prp_error_enum_t commands_custom(device_t* device, const prp_command_custom_request_t* request,
                                 prp_command_custom_response_t* response) {
    struct custom_command_receiver_ctx_t {
        allocator_ctx_t copies;
        prp_command_custom_response_t* response;
        int status;
        static void receiver(const void* data, size_t size, void* user) {
            auto* ctx = static_cast<custom_command_receiver_ctx_t*>(user);
            // Cleared first so every early return leaves an empty response rather than stale data.
            ctx->response->data = nullptr;
            ctx->response->data_size = 0;
            // A null pointer with a non-zero size is refused and leaves status at 1.
            if (data == nullptr && size != 0) return;
            // A size of 0 is a valid empty answer: data stays null, data_size is 0 and status
            // becomes 0.
            if (data != nullptr && size != 0) {
                void* copy = copy_block(&ctx->copies, data, size);
                if (copy == nullptr) return;
                ctx->response->data = copy;
            }
            ctx->response->data_size = size;
            ctx->status = 0;
        }
    };
    custom_command_receiver_ctx_t ctx{{device->pool.allocator, false}, response, 1};
    // The id is echoed before the call, so the response carries it even when the command fails.
    response->custom_id = request->custom_id;
    const prp_error_enum_t result = prp_error_from_platmod_error(
        platmod_command_custom_command(PLATMOD_ARGS, static_cast<int32_t>(request->custom_id), request->data,
                                       request->data_size, custom_command_receiver_ctx_t::receiver, &ctx));
    // A module error is returned as is, ahead of the receiver check.
    if (result != PRP_ERROR_ENUM_NO_ERROR) return result;
    if (ctx.status == 1) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR,
                   "Plaform module failed to call response receive callback for custom command %u",
                   request->custom_id);
        return PRP_ERROR_ENUM_INTERNAL;
    }
    return result;
}

// The caller's handle is recorded as calibration owner only after the module accepts the start; a
// failed start leaves the old owner.
prp_error_enum_t commands_calibration_start(device_t* device, pris_handle_t owner) {
    const prp_error_enum_t result = prp_error_from_platmod_error(platmod_command_calibration_start(PLATMOD_ARGS));
    if (result == PRP_ERROR_ENUM_NO_ERROR) set_calibration_owner(device, owner, true);
    return result;
}

prp_error_enum_t commands_calibration_stop(device_t* device) {
    const prp_error_enum_t result = prp_error_from_platmod_error(platmod_command_calibration_stop(PLATMOD_ARGS));
    // Clears the owner to none and in-progress to false only when the module reports a successful
    // stop.
    if (result == PRP_ERROR_ENUM_NO_ERROR) set_calibration_owner(device, PRIS_HANDLE_NONE, false);
    return result;
}

prp_error_enum_t commands_calibration_collect_data_2d(device_t* device,
                                                      const prp_command_calibration_collect_data_2d_request_t* request) {
    return prp_error_from_platmod_error(
        platmod_command_calibration_collect_data_2d(PLATMOD_ARGS, request->x, request->y));
}

prp_error_enum_t commands_calibration_collect_data_3d(device_t* device,
                                                      const prp_command_calibration_collect_data_3d_request_t* request) {
    return prp_error_from_platmod_error(
        platmod_command_calibration_collect_data_3d(PLATMOD_ARGS, request->x, request->y, request->z));
}

prp_error_enum_t commands_calibration_discard_data_2d(device_t* device,
                                                      const prp_command_calibration_discard_data_2d_request_t* request) {
    return prp_error_from_platmod_error(
        platmod_command_calibration_discard_data_2d(PLATMOD_ARGS, request->x, request->y));
}

prp_error_enum_t commands_calibration_discard_data_3d(device_t* device,
                                                      const prp_command_calibration_discard_data_3d_request_t* request) {
    return prp_error_from_platmod_error(
        platmod_command_calibration_discard_data_3d(PLATMOD_ARGS, request->x, request->y, request->z));
}

prp_error_enum_t commands_calibration_clear(device_t* device) {
    return prp_error_from_platmod_error(platmod_command_calibration_clear(PLATMOD_ARGS));
}

prp_error_enum_t commands_calibration_compute_and_apply(device_t* device) {
    return prp_error_from_platmod_error(platmod_command_calibration_compute_and_apply(PLATMOD_ARGS));
}

// A zero size or null data leaves an empty response that still counts as success; only a failed
// copy turns the result into an allocation failure.
prp_error_enum_t commands_calibration_retrieve(device_t* device, prp_command_calibration_retrieve_response_t* response) {
    struct context_t {
        allocator_ctx_t copies;
        prp_command_calibration_retrieve_response_t* response;
        static void receiver(const void* data, size_t size, void* user) {
            auto* ctx = static_cast<context_t*>(user);
            ctx->response->data = nullptr;
            ctx->response->data_size = 0;
            if (size == 0 || data == nullptr) return;
            ctx->response->data = copy_block(&ctx->copies, data, size);
            // data_size is set only when the copy exists, so size and pointer always agree.
            if (ctx->response->data != nullptr) ctx->response->data_size = size;
        }
    };
    context_t ctx{{device->pool.allocator, false}, response};
    const prp_error_enum_t result =
        prp_error_from_platmod_error(platmod_command_calibration_retrieve(PLATMOD_ARGS, context_t::receiver, &ctx));
    return with_copies(result, ctx.copies);
}

prp_error_enum_t commands_calibration_apply(device_t* device, const prp_command_calibration_apply_request_t* request) {
    return prp_error_from_platmod_error(
        platmod_command_calibration_apply(PLATMOD_ARGS, request->data, request->data_size));
}

prp_error_enum_t commands_diagnostic_images_retrieve(device_t* device,
                                                     prp_command_diagnostic_images_retrieve_response_t* response) {
    struct diagnostic_images_retrieve_ctx_t {
        allocator_ctx_t copies;
        prp_command_diagnostic_images_retrieve_response_t* response;
        // A null list leaves count at the 0 set before the call.
        static void receiver(const platmod_diagnostic_image_list_t* list, void* user) {
            auto* ctx = static_cast<diagnostic_images_retrieve_ctx_t*>(user);
            if (list == nullptr) return;
            // Clamps the module's count into 0 to 32, so 40 images give 32 entries and -1 gives
            // none.
            const int32_t count = std::clamp(list->count, 0, 32);
            ctx->response->count = count;
            for (int32_t i = 0; i < count; ++i) {
                const platmod_diagnostic_image_t& in = list->images[i];
                prp_diagnostic_image_t& out = ctx->response->images[i];
                out.data = nullptr;
                out.data_size = 0;
                // An image with no data or zero size stays empty in the response, and its name is
                // still copied.
                if (in.data != nullptr && in.data_size != 0) {
                    out.data = copy_block(&ctx->copies, in.data, in.data_size);
                    if (out.data != nullptr) out.data_size = in.data_size;
                }
                // The name is copied even when the data copy failed.
                copy_name(out.name, in.name, sizeof in.name);
            }
        }
    };
    // Zeroed before the call so a receiver that never runs, or gets a null list, answers no
    // images.
    response->count = 0;
    diagnostic_images_retrieve_ctx_t ctx{{device->pool.allocator, false}, response};
    const prp_error_enum_t result = prp_error_from_platmod_error(
        platmod_command_diagnostic_images_retrieve(PLATMOD_ARGS, diagnostic_images_retrieve_ctx_t::receiver, &ctx));
    return with_copies(result, ctx.copies);
}

prp_error_enum_t commands_timestamp_get(device_t* device, prp_command_timestamp_get_response_t* response) {
    int64_t stamp = 0;
    const prp_error_enum_t result =
        prp_error_from_platmod_error(platmod_command_timestamp_get(PLATMOD_ARGS, &stamp));
    // The module's signed stamp is cast to unsigned and written only on success.
    if (result == PRP_ERROR_ENUM_NO_ERROR) response->timestamp_us = static_cast<uint64_t>(stamp);
    return result;
}

prp_error_enum_t commands_logs_retrieve(device_t* device, prp_command_logs_retrieve_response_t* response) {
    struct logs_retrieve_ctx_t {
        allocator_ctx_t copies;
        prp_command_logs_retrieve_response_t* response;
        static void receiver(const platmod_log_file_list_t* list, void* user) {
            auto* ctx = static_cast<logs_retrieve_ctx_t*>(user);
            if (list == nullptr) return;
            // Same scheme as the image list but capped at 16 log files; here the name is copied
            // before the data.
            const int32_t count = std::clamp(list->count, 0, 16);
            ctx->response->count = count;
            for (int32_t i = 0; i < count; ++i) {
                const platmod_log_file_t& in = list->logs[i];
                prp_log_file_t& out = ctx->response->logs[i];
                copy_name(out.name, in.name, sizeof in.name);
                out.data = nullptr;
                out.data_size = 0;
                if (in.data != nullptr && in.data_size != 0) {
                    out.data = copy_block(&ctx->copies, in.data, in.data_size);
                    if (out.data != nullptr) out.data_size = in.data_size;
                }
            }
        }
    };
    response->count = 0;
    logs_retrieve_ctx_t ctx{{device->pool.allocator, false}, response};
    const prp_error_enum_t result = prp_error_from_platmod_error(
        platmod_command_log_files_retrieve(PLATMOD_ARGS, logs_retrieve_ctx_t::receiver, &ctx));
    return with_copies(result, ctx.copies);
}

prp_error_enum_t commands_face_id_enroll_clear(device_t* device,
                                               const prp_command_face_id_enroll_clear_request_t* request) {
    // Held in a local because the module takes the value by pointer.
    const uint32_t value = request->value;
    return prp_error_from_platmod_error(platmod_command_face_id_enroll_clear(PLATMOD_ARGS, &value));
}

prp_error_enum_t commands_face_id_enroll(device_t* device, const prp_command_face_id_enroll_request_t* request,
                                         prp_command_face_id_enroll_response_t* response) {
    uint32_t status = 0;
    const prp_error_enum_t result =
        prp_error_from_platmod_error(platmod_command_face_id_enroll(PLATMOD_ARGS, request->value, &status));
    // Module statuses 0 to 3 become 1 to 4 and anything above 3 becomes 5; for example 2 gives 3
    // and 7 gives 5.
    if (result == PRP_ERROR_ENUM_NO_ERROR) response->result = status <= 3 ? status + 1 : 5;
    return result;
}

prp_error_enum_t commands_calibration_collect_data_per_eye_2d(
    device_t* device, const prp_command_calibration_collect_data_per_eye_2d_request_t* request,
    prp_command_calibration_collect_data_per_eye_2d_response_t* response) {
    platmod_enabled_eye_t eye;
    // An eye value other than 0, 1 or 2 is refused before the module is called.
    if (!platmod_eye_from(request->eye, &eye)) return PRP_ERROR_ENUM_INVALID_PARAMETER;
    // Preset to both, so a module that succeeds without writing it answers 0.
    platmod_enabled_eye_t collected = PLATMOD_ENABLED_EYE_BOTH;
    const prp_error_enum_t result = prp_error_from_platmod_error(platmod_command_calibration_collect_data_per_eye_2d(
        PLATMOD_ARGS, eye, &collected, request->x, request->y));
    if (result != PRP_ERROR_ENUM_NO_ERROR) return result;
    // A module eye outside the three known values gives an internal error, with response->result
    // left unwritten.
    return per_eye_result(collected, &response->result) ? result : PRP_ERROR_ENUM_INTERNAL;
}

prp_error_enum_t commands_calibration_discard_data_per_eye_2d(
    device_t* device, const prp_command_calibration_discard_data_per_eye_2d_request_t* request) {
    platmod_enabled_eye_t eye;
    if (!platmod_eye_from(request->eye, &eye)) return PRP_ERROR_ENUM_INTERNAL;
    return prp_error_from_platmod_error(
        platmod_command_calibration_discard_data_per_eye_2d(PLATMOD_ARGS, eye, request->x, request->y));
}

prp_error_enum_t commands_calibration_compute_and_apply_per_eye(
    device_t* device, prp_command_calibration_compute_and_apply_per_eye_response_t* response) {
    // Preset to both for the same reason as in the collect command above.
    platmod_enabled_eye_t applied = PLATMOD_ENABLED_EYE_BOTH;
    const prp_error_enum_t result =
        prp_error_from_platmod_error(platmod_command_calibration_compute_and_apply_per_eye(PLATMOD_ARGS, &applied));
    if (result != PRP_ERROR_ENUM_NO_ERROR) return result;
    return per_eye_result(applied, &response->result) ? result : PRP_ERROR_ENUM_INTERNAL;
}

prp_error_enum_t commands_force_frame_sequence(device_t* device,
                                               const prp_command_force_frame_sequence_request_t* request) {
    // The first two request values are passed on, each cast to int32.
    return prp_error_from_platmod_error(platmod_command_force_frame_sequence(
        PLATMOD_ARGS, static_cast<int32_t>(request->values[0]), static_cast<int32_t>(request->values[1])));
}

prp_error_enum_t commands_set_algo_box_mode(device_t* device, const prp_command_set_algo_box_mode_request_t* request) {
    return prp_error_from_platmod_error(
        platmod_command_set_algo_box_mode(PLATMOD_ARGS, static_cast<int32_t>(request->value)));
}

// Pairs this command connection with the subscription connection named in the request; it returns
// true once the command record is updated, while *status separately reports whether the build
// version could be read.
bool commands_device_connect(device_t* device, int command_client_id, pris_handle_t command_handle,
                             pris_handle_t* subscription_handle, const prp_command_device_connect_request_t* request,
                             prp_command_device_connect_response_t* response, prp_error_enum_t* status) {
    server_t* server = device->server;
    // The request's connection id is taken as the subscription client's id.
    const int subscription_id = static_cast<int>(request->connection_id);
    // The request names the subscription connection by a small id that any
    // local process could give: it must come from the same process as the
    // command connection, and must not belong to another client already.
    transport_peer_credentials_t command_peer{};
    transport_peer_credentials_t subscription_peer{};
    // Short-circuits: the subscription handle is looked up first, then both sets of credentials,
    // and any failed step leaves matched false.
    bool matched = server_find_client_handle_by_id(server, CLIENT_TYPE_SUBSCRIPTION, subscription_id,
                                                   subscription_handle) &&
                   server_get_client_credentials(server, CLIENT_TYPE_COMMAND, command_client_id, &command_peer) &&
                   server_get_client_credentials(server, CLIENT_TYPE_SUBSCRIPTION, subscription_id,
                                                 &subscription_peer);
    // The kernel gives pid 0 for every process outside this service's pid
    // namespace: such links cannot be told to be one process's, so none of
    // them is paired, lest one process take over another's subscriptions.
    const bool outside = matched && command_peer.pid == 0;
    // Also requires the command and subscription peers to report the same pid.
    matched = matched && !outside && command_peer.pid == subscription_peer.pid;
    // Set when the subscription was found by id but its record is gone by the time it is fetched.
    bool gone = false;
    if (matched) {
        scoped_handle_wrapper_t<subscription_client_t> subscription(server, *subscription_handle);
        if (subscription.record == nullptr) {
            gone = true;
        } else if (!pris_handle_is_none(subscription.record->paired_command)) {
            matched = false;
        } else {
            // Claims the subscription for this command while the wrapper holds its record.
            subscription.record->paired_command = command_handle;
        }
    }
    // Any failure clears the out handle, so the caller never gets a subscription that was not
    // paired.
    if (!matched || gone) *subscription_handle = PRIS_HANDLE_NONE;
    // Checked first because an outside client also leaves matched false and needs its own message.
    if (outside) {
        // Each refusal is logged; why, once in the process.
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR,
                   "Connection request from client %d refused: its process is outside this service's pid namespace%s",
                   command_client_id,
                   outside_told.exchange(true)
                       ? ""
                       : ", where the kernel does not tell which process holds a connection, so its command and "
                         "subscription connections cannot be told to be one process's; clients outside the "
                         "service's pid namespace cannot connect");
        *status = PRP_ERROR_ENUM_CONNECTION_FAILED;
        // Refusals return false after setting *status to connection failed, so the caller reads
        // both.
        return false;
    }
    // Reached only for a missing, mismatched or already paired subscription; a gone record still
    // has matched true.
    if (!matched) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR,
                   "Connection request from client %d failed, unable to find matching subscription client",
                   command_client_id);
        *status = PRP_ERROR_ENUM_CONNECTION_FAILED;
        return false;
    }
    // A subscription that vanished during the check is logged at info rather than as an error.
    if (gone) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO,
                   "Connection request from client %d failed, matching subscription client has disconnected",
                   command_client_id);
        *status = PRP_ERROR_ENUM_CONNECTION_FAILED;
        return false;
    }

    // Zeroed so copy_name stops within the buffer even if the module writes no terminator.
    char build_version[256] = {};
    if (platmod_get_build_version(platmod_of(device), build_version) == PLATMOD_ERROR_NO_ERROR) {
        copy_name(response->build_version, build_version, sizeof build_version);
        // Device state goes into the response only when the build version was read.
        device_state_copy_state(&device->state, response);
        *status = PRP_ERROR_ENUM_NO_ERROR;
    } else {
        *status = PRP_ERROR_ENUM_CONNECTION_FAILED;
    }

    // The command client is fetched again because it may have disconnected while the subscription
    // was being paired.
    scoped_handle_wrapper_t<command_client_t> command(server, command_handle);
    if (command.record == nullptr) {
        // The command wrapper is released explicitly before this early return.
        command.internal_release();
        DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Connection request from client %d failed, client has disconnected",
                   command_client_id);
        return false;
    }
    command_client_t* record = command.record;
    // process_id comes from the request as the client sent it.
    record->process_id = request->process_id;
    // Copies the record's full fixed size from the request, with no terminator check.
    memcpy(record->client_version, request->client_version, sizeof record->client_version);
    // The handshake is marked complete and the pairing stored only here, after every check has
    // passed.
    record->handshake_complete = true;
    record->paired_subscription = *subscription_handle;
    DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO,
               "Command client %d finished handshake, connection now valid (paired up with subscription client %d)",
               command_client_id, subscription_id);
    // Statistics get the request's field of use and the process name already stored on the record.
    statistics_client_connected(server, command_handle, device->command_url, request->field_of_use,
                                record->process_name);
    return true;
}
