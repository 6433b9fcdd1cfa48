// The services client's operations, one request each, and its subscription
// channel: the owner's wait on it, its drain and the two callbacks.
#include <atomic>
#include <cstring>
#include <optional>

#include "services_internal.h"

using namespace services_internal;

namespace {

// The request kinds as builders with the common signature.
#define SERVICES_BUILD(call)                                                                       \
    [&](oxsp_context_t* ctx, uint32_t id, oxsp_data_receiver_t receiver, void* user) { return call; }

// A subscription start or stop: on success its flag takes the new state. A
// stop that cannot reach the service (2) clears it too: the link is gone, and
// with it the subscription, which the next reconnect must not start again
// for an owner that stopped it. Any other failure leaves the flag as it was.
template <class Build>
services_error_t switch_subscription(services_t* client, services_feature_t feature, int started_flag, bool started,
                                     Build build) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    // The command lock covers the feature test, the exchange and the flag write together, so no
    // other request on this client can run between the answer and the flag change.
    sif_lock_guard hold(client->command_lock);
    if (!flag(client, feature)) return SERVICES_ERROR_NOT_SUPPORTED;
    // Start and stop answers carry no data: output type 0 with a null output means a matching
    // answer is never written anywhere.
    const services_error_t result = exchange(client, 0, nullptr, build);
    // Traced: a start giving 0 sets the flag and a stop giving 0 clears it. A stop giving 2 also
    // clears it, while a start giving 2 leaves it unchanged. A stop giving an internal error
    // leaves the flag set.
    if (result == SERVICES_ERROR_NO_ERROR || (!started && result == SERVICES_ERROR_CONNECTION_FAILED))
        set_flag(client, started_flag, started);
    return result;
}

// A token per thread, never 0: the address of a thread-local.
uintptr_t this_thread_token() {
    thread_local char token;
    return reinterpret_cast<uintptr_t>(&token);
}

// Uses the default sequentially consistent ordering. The acquiring thread writes the holder, and
// any thread calling release reads it to decide whether it may unlock.
std::atomic_ref<uintptr_t> holder_of(services_t* client) {
    return std::atomic_ref<uintptr_t>(client->subscription_holder);
}

// Travels as user data from transport_client_receive through the parser to subscription_handler.
// It carries the client, for its callbacks and parser context, the owner's user_data, which is
// handed to both callbacks, and the outcome of the round's non-data messages.
struct subscription_record_t {
    services_t* client;
    void* user_data;
    services_error_t status;
};

// Head poses go to the owner as parsed. Device-list changes are rebuilt into the engine struct
// with out-of-range values folded: change 5 becomes 0, and readiness 9 becomes 7. Without a
// callback the message is dropped and the status is left alone.
void subscription_handler(const oxsp_message_t* message, void* user_data) {
    auto* record = static_cast<subscription_record_t*>(user_data);
    services_t* client = record->client;
    switch (message->type) {
    case OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE:
        if (client->headpose_callback != nullptr)
            client->headpose_callback(record->user_data, &message->payload.subscription_headpose);
        break;
    case OXSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE: {
        const auto& m = message->payload.subscription_device_list_change;
        engine_device_list_change_t change{};
        change.timestamp = m.timestamp;
        copy_text(change.device_url, m.device_url);
        change.change = reduced_kind(m.change);
        change.readiness = reduced_readiness(m.readiness);
        if (client->device_list_change_callback != nullptr)
            client->device_list_change_callback(record->user_data, &change);
        break;
    }
    // Status is overwritten per message and never reset by data messages. A round that sees a head
    // pose and then an unknown type reports UNEXPECTED_MESSAGE, and a later invalid-operation
    // message in the same round turns it into NOT_SUPPORTED.
    case OXSP_MESSAGE_TYPE_INVALID_OPERATION: record->status = SERVICES_ERROR_NOT_SUPPORTED; break;
    default: record->status = SERVICES_ERROR_UNEXPECTED_MESSAGE; break;
    }
}

// Called with each chunk the transport reads. The parser calls subscription_handler once per whole
// message found in it, always with the same record, and any parse error other than a short frame
// returns false.
bool on_subscription_data(const void* bytes, size_t size, void* user_data) {
    auto* record = static_cast<subscription_record_t*>(user_data);
    const oxsp_error_t parsed =
        oxsp_parse_message(record->client->subscription.context, bytes, size, subscription_handler, record);
    // A partial frame stays in the channel's own buffer for the next drain.
    return parsed == OXSP_ERROR_NO_ERROR || parsed == OXSP_ERROR_NEED_MORE_DATA;
}

// await_answer sends and waits for the answer. post waits for the command lock, then sends without
// waiting. post_unless_busy gives BUSY at once when another holder has the lock.
enum class report_mode { await_answer, post, post_unless_busy };

// The stream-status report, sent and answered as one exchange, or posted
// behind a read of the answers waiting (those of earlier posts among them).
services_error_t stream_status(services_t* client, const oxsp_stream_t* started, int started_count,
                               const oxsp_stream_t* stopped, int stopped_count, report_mode mode) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    // An empty list travels as a null array with count 0.
    if (started_count <= 0) started = nullptr, started_count = 0;
    if (stopped_count <= 0) stopped = nullptr, stopped_count = 0;
    const auto build = SERVICES_BUILD(
        oxsp_request_notify_stream_status(ctx, id, started, started_count, stopped, stopped_count, receiver, user));
    // Goes through run_request: lock, feature test, send, then a wait of up to REQUEST_DEADLINE_US
    // for the answer.
    if (mode == report_mode::await_answer)
        return run_request(client, SERVICES_FEATURE_NOTIFY_STREAM_STATUS, 0, nullptr, build);
    // The guard cannot be copied or moved, and which constructor runs is only known here. emplace
    // builds it in place, and it unlocks when the function returns.
    std::optional<sif_lock_guard> hold;
    if (mode == report_mode::post_unless_busy) {
        hold.emplace(client->command_lock, unless_busy);
        // Nothing is sent or queued: the caller's report is simply not delivered this time.
        if (hold->busy()) return SERVICES_ERROR_BUSY;
    } else {
        hold.emplace(client->command_lock);
    }
    if (!flag(client, SERVICES_FEATURE_NOTIFY_STREAM_STATUS)) return SERVICES_ERROR_NOT_SUPPORTED;
    // Earlier posts' answers are read off first so they do not pile up in the socket. A drain that
    // finds the service gone (2) stops the send. The post never waits for its own answer;
    // send_request marks one as owed so a later drain reads it.
    const services_error_t drained = drain_answers(client);
    return drained != SERVICES_ERROR_NO_ERROR ? drained : send_request(client, build);
}

bool has_subscription_channel(const services_t* client) {
    return client->subscription.client != nullptr && client->subscription.context != nullptr;
}

services_error_t drain_subscriptions(services_t* client, void* user_data) {
    // When the lock cannot be taken at once, this round reads nothing and reports success.
    if (sif_mutex_try_lock(client->subscription_lock) != 1) return SERVICES_ERROR_NO_ERROR;
    if (!has_subscription_channel(client)) {
        sif_mutex_unlock(client->subscription_lock);
        return SERVICES_ERROR_CONNECTION_FAILED;
    }
    subscription_record_t record{client, user_data, SERVICES_ERROR_NO_ERROR};
    const transport_error_t read = transport_client_receive(client->subscription.client, on_subscription_data, &record);
    sif_mutex_unlock(client->subscription_lock);
    // A failed read gives 2. Otherwise the handler's status is returned: 0 when nothing arrived or
    // only data messages did.
    return read == TRANSPORT_ERROR_NO_ERROR ? record.status : SERVICES_ERROR_CONNECTION_FAILED;
}

// Answers to posts are otherwise read only by the next post or request: a
// service that falls behind and then answers a burst of them to an owner
// whose posting threads have gone quiet would block writing into a full
// socket and give the link up unseen. Only while an answer is owed, so that
// a pump round without posts reads nothing more.
services_error_t drain_owed_answers(services_t* client) {
    // A relaxed read without any lock, so a round with no posts outstanding costs no lock attempt.
    if (!flag(client, SERVICES_FLAG_ANSWER_OWED)) return SERVICES_ERROR_NO_ERROR;
    // The pump never waits behind a request that may hold the lock for seconds; such a round just
    // drains nothing.
    sif_lock_guard hold(client->command_lock, unless_busy);
    if (hold.busy()) return SERVICES_ERROR_NO_ERROR;
    return drain_answers(client);
}

}  // namespace

// Each start and stop pair shares one feature test and one started flag. The flag records whether
// the owner last left the subscription on.
services_error_t services_headpose_start(services_t* client) {
    return switch_subscription(client, SERVICES_FEATURE_HEAD_POSE, SERVICES_FLAG_HEAD_POSE_STARTED, true,
                               SERVICES_BUILD(oxsp_request_headpose_start(ctx, id, receiver, user)));
}

services_error_t services_headpose_stop(services_t* client) {
    return switch_subscription(client, SERVICES_FEATURE_HEAD_POSE, SERVICES_FLAG_HEAD_POSE_STARTED, false,
                               SERVICES_BUILD(oxsp_request_headpose_stop(ctx, id, receiver, user)));
}

services_error_t services_device_list_change_start(services_t* client) {
    return switch_subscription(client, SERVICES_FEATURE_DEVICE_LIST_CHANGES, SERVICES_FLAG_DEVICE_LIST_CHANGES_STARTED,
                               true, SERVICES_BUILD(oxsp_request_device_list_changes_start(ctx, id, receiver, user)));
}

services_error_t services_device_list_change_stop(services_t* client) {
    return switch_subscription(client, SERVICES_FEATURE_DEVICE_LIST_CHANGES, SERVICES_FLAG_DEVICE_LIST_CHANGES_STARTED,
                               false, SERVICES_BUILD(oxsp_request_device_list_changes_stop(ctx, id, receiver, user)));
}

// Only a response of type GET_DISPLAY_INFO with the request's id is written into info.
services_error_t services_get_display_info(services_t* client, services_display_info_t* info) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    return run_request(client, SERVICES_FEATURE_DISPLAY_INFO, OXSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO, info,
                       SERVICES_BUILD(oxsp_request_get_display_info(ctx, id, receiver, user)));
}

// Blocks for the command lock and then up to REQUEST_DEADLINE_US for the answer.
services_error_t services_notify_stream_status(services_t* client, const oxsp_stream_t* started, int started_count,
                                               const oxsp_stream_t* stopped, int stopped_count) {
    return stream_status(client, started, started_count, stopped, stopped_count, report_mode::await_answer);
}

// Blocks for the command lock but not for the answer, which a later drain or request reads and
// drops.
services_error_t services_post_stream_status(services_t* client, const oxsp_stream_t* started, int started_count,
                                             const oxsp_stream_t* stopped, int stopped_count) {
    return stream_status(client, started, started_count, stopped, stopped_count, report_mode::post);
}

services_error_t services_try_post_stream_status(services_t* client, const oxsp_stream_t* started,
                                                 int started_count, const oxsp_stream_t* stopped,
                                                 int stopped_count) {
    return stream_status(client, started, started_count, stopped, stopped_count, report_mode::post_unless_busy);
}

services_error_t services_list_devices(services_t* client, services_device_callback_t callback, void* user_data) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    // The output lives on this frame for the whole exchange. A LIST_DEVICES response reaches the
    // callback through it.
    device_list_output_t output{callback, user_data};
    return run_request(client, SERVICES_FEATURE_LIST_DEVICES, OXSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES, &output,
                       SERVICES_BUILD(oxsp_request_list_devices(ctx, id, receiver, user)));
}

services_error_t services_set_fw_upgrade_allowed(services_t* client, bool allowed) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    return run_request(client, SERVICES_FEATURE_SET_FW_UPGRADE_ALLOWED, 0, nullptr,
                       SERVICES_BUILD(oxsp_request_set_fw_upgrade_allowed(ctx, id, allowed ? 1 : 0, receiver, user)));
}

services_error_t services_send_statistics(services_t* client, const char* text_1, const char* text_2) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    return run_request(client, SERVICES_FEATURE_SEND_STATISTICS, 0, nullptr,
                       SERVICES_BUILD(oxsp_request_send_statistics(ctx, id, text_1, text_2, receiver, user)));
}

services_error_t services_profile_enumerate(services_t* client, int* count, services_profile_t* profiles,
                                            int capacity) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    profiles_output_t output{count, profiles, capacity};
    return run_request(client, SERVICES_FEATURE_PROFILES, OXSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES, &output,
                       SERVICES_BUILD(oxsp_request_list_profiles(ctx, id, receiver, user)));
}

services_error_t services_profile_set_active(services_t* client, const services_profile_t* profile) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    // Zero-initialised: a null profile sends a zeroed profile. A kind other than 1 or 2, such as
    // 3, goes out as 0.
    oxsp_profile_t wire{};
    if (profile != nullptr) {
        copy_text(wire.name, profile->name);
        wire.kind = reduced_kind(profile->kind);
    }
    return run_request(client, SERVICES_FEATURE_PROFILES, 0, nullptr,
                       SERVICES_BUILD(oxsp_request_set_current_profile(ctx, id, &wire, receiver, user)));
}

services_error_t services_profile_get_active(services_t* client, services_profile_t* profile) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    return run_request(client, SERVICES_FEATURE_PROFILES, OXSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE, profile,
                       SERVICES_BUILD(oxsp_request_get_current_profile(ctx, id, receiver, user)));
}

// On success the subscription lock stays held after return, until
// services_release_subscription_transport runs on this same thread. Every failure path returns
// null with the lock not held.
transport_wait_object_t* services_acquire_subscription_transport(services_t* client) {
    if (client == nullptr || client->subscription_lock == nullptr) return nullptr;
    if (sif_mutex_try_lock(client->subscription_lock) != 1) return nullptr;
    if (!has_subscription_channel(client)) {
        sif_mutex_unlock(client->subscription_lock);
        return nullptr;
    }
    set_flag(client, SERVICES_FLAG_SUBSCRIPTION_TAKEN, true);
    holder_of(client).store(this_thread_token());
    return transport_client_get_wait_object(client->subscription.client);
}

void services_release_subscription_transport(services_t* client) {
    // Only the acquiring thread may give the lock back: a release after a NULL
    // acquire, or from another thread, would unlock a mutex someone else holds.
    if (client == nullptr || holder_of(client).load() != this_thread_token()) return;
    // Flag and token are cleared before the unlock, so the next acquirer never meets a stale
    // holder. Since tokens are never 0, a repeated release after this finds no match and returns.
    set_flag(client, SERVICES_FLAG_SUBSCRIPTION_TAKEN, false);
    holder_of(client).store(0);
    sif_mutex_unlock(client->subscription_lock);
}

services_error_t services_process_subscriptions(services_t* client, void* user_data) {
    // Without a subscription lock there is nothing to drain, and this reports 0, whereas
    // services_wait_for_subscriptions reports 2 for a null client.
    if (client == nullptr || client->subscription_lock == nullptr) return SERVICES_ERROR_NO_ERROR;
    const services_error_t pushed = drain_subscriptions(client, user_data);
    // Owed command answers are drained only when the subscription round succeeded; a subscription
    // error is returned first.
    return pushed != SERVICES_ERROR_NO_ERROR ? pushed : drain_owed_answers(client);
}

services_error_t services_wait_for_subscriptions(services_t* client, uint64_t timeout_us, bool* timed_out) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    // Blocks while a drain or an acquired transport holds the subscription lock.
    sif_lock_guard hold(client->subscription_lock);
    if (!has_subscription_channel(client)) return SERVICES_ERROR_CONNECTION_FAILED;
    transport_wait_object_t* objects[1] = {transport_client_get_wait_object(client->subscription.client)};
    const transport_error_t waited = transport_wait(objects, 1, timeout_us, nullptr);
    // A timeout counts as success. timed_out is written only here and otherwise keeps the caller's
    // value.
    if (waited == TRANSPORT_ERROR_TIMED_OUT) {
        if (timed_out != nullptr) *timed_out = true;
        return SERVICES_ERROR_NO_ERROR;
    }
    return waited == TRANSPORT_ERROR_NO_ERROR ? SERVICES_ERROR_NO_ERROR : SERVICES_ERROR_CONNECTION_FAILED;
}

int services_clear_callback_buffers(services_t* client) {
    // The guard lives only for the if statement: the lock is taken and released at once, so the
    // call returns only after any exchange then holding it has ended. The result is always 1.
    if (client != nullptr) sif_lock_guard hold(client->command_lock);
    return 1;
}
