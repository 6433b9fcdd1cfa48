// The services client's connection: set-up, the initialise exchange, the
// request exchange every operation shares, response handling, reconnection
// and tear-down.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "internal_api.h"
#include "service_protocol_receive.h"
#include "services_internal.h"

namespace services_internal {

namespace {

std::mutex url_lock;
char url_override[256];

// A fork waits for a copy under way, so that no child begins with the lock
// held by a thread it does not have.
void lock_url() { url_lock.lock(); }
void unlock_url() { url_lock.unlock(); }
const bool url_lock_forks = pthread_atfork(lock_url, unlock_url, unlock_url) == 0;

// A copy of the URL to connect to, taken once per connect.
void current_url(char (&out)[256]) {
    std::lock_guard<std::mutex> hold(url_lock);
    copy_text(out, url_override[0] != '\0' ? url_override : SERVICES_URL);
}

void* oxsp_alloc_func(void* user_data, size_t size) {
    return internal_api_alloc(static_cast<const qarel_api_t*>(user_data), size);
}

void oxsp_free_func(void* user_data, void* block) {
    internal_api_free(static_cast<const qarel_api_t*>(user_data), block);
}

constexpr uint32_t NO_CONNECTION_ID = 0xFFFFFFFFu;

void on_handshake(const transport_handshake_data_t* items, int count, void* user_data) {
    auto* connection_id = static_cast<uint32_t*>(user_data);
    for (int i = 0; i < count; ++i)
        if (items[i].kind == TRANSPORT_HANDSHAKE_CLIENT_ID) *connection_id = items[i].value.client_id;
}

// What a response of each type does once its id matched.
enum class response_action { invalid_operation, status, output, nothing };

struct response_kind_t {
    oxsp_message_type_t type;
    response_action action;
};

constexpr response_kind_t kResponseKinds[] = {
    {OXSP_MESSAGE_TYPE_INVALID_OPERATION, response_action::invalid_operation},
    {OXSP_MESSAGE_TYPE_RESPONSE_INITIALIZE, response_action::output},
    {OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START, response_action::status},
    {OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP, response_action::status},
    {OXSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO, response_action::output},
    {OXSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES, response_action::output},
    {OXSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES, response_action::output},
    {OXSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE, response_action::output},
    {OXSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE, response_action::nothing},
    {OXSP_MESSAGE_TYPE_RESPONSE_NOTIFY_STREAM_STATUS, response_action::nothing},
    {OXSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START, response_action::status},
    {OXSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_STOP, response_action::status},
    {OXSP_MESSAGE_TYPE_RESPONSE_SET_FW_UPGRADE_ALLOWED, response_action::status},
    {OXSP_MESSAGE_TYPE_RESPONSE_SEND_STATISTICS, response_action::status},
};

const response_kind_t* response_kind_of(uint32_t type) {
    for (const response_kind_t& k : kResponseKinds)
        if (k.type == type) return &k;
    return nullptr;
}

// The member of the initialise answer behind each feature, in feature order.
constexpr uint32_t oxsp_initialize_capabilities_t::*kFeatureMembers[SERVICES_FEATURE_COUNT] = {
    &oxsp_initialize_capabilities_t::supports_head_pose,
    &oxsp_initialize_capabilities_t::supports_display_info,
    &oxsp_initialize_capabilities_t::supports_notify_stream_status,
    &oxsp_initialize_capabilities_t::supports_list_devices,
    &oxsp_initialize_capabilities_t::supports_set_fw_upgrade_allowed,
    &oxsp_initialize_capabilities_t::supports_device_list_changes,
    &oxsp_initialize_capabilities_t::supports_send_statistics,
    &oxsp_initialize_capabilities_t::supports_profiles,
};

void write_features(services_t* client, const oxsp_initialize_capabilities_t& c) {
    for (int i = 0; i < SERVICES_FEATURE_COUNT; ++i) set_flag(client, i, c.*kFeatureMembers[i] == 1);
}

services_error_t write_display_info(services_display_info_t* out, const oxsp_op_response_get_display_info_t& r) {
    const char* name = r.name != nullptr ? r.name : "";
    if (std::strlen(name) >= sizeof out->name) return SERVICES_ERROR_BUFFER_TOO_SMALL;
    copy_text(out->name, name);
    out->value_1 = r.value_1;
    out->value_2 = r.value_2;
    return SERVICES_ERROR_NO_ERROR;
}

void list_devices(const device_list_output_t* out, const oxsp_op_response_list_devices_t& r) {
    for (uint32_t i = 0; i < r.count; ++i) {
        const oxsp_device_info_t& d = r.devices[i];
        services_enumerated_device_t device{};
        copy_text(device.url, d.url);
        copy_text(device.serial_number, d.serial_number);
        copy_text(device.model, d.model);
        copy_text(device.generation, d.generation);
        copy_text(device.firmware_version, d.firmware_version);
        copy_text(device.name, d.name);
        device.readiness = reduced_readiness(d.readiness);
        if (out->callback != nullptr) out->callback(&device, out->user_data);
    }
}

services_error_t write_profiles(const profiles_output_t* out, const oxsp_op_response_list_profiles_t& r) {
    // Missing storage holds nothing: no list fits it.
    if (out->count == nullptr || out->profiles == nullptr || out->capacity < 0 ||
        r.count >= static_cast<uint32_t>(out->capacity))
        return SERVICES_ERROR_BUFFER_TOO_SMALL;
    for (uint32_t i = 0; i < r.count; ++i) {
        copy_text(out->profiles[i].name, r.profiles[i].name);
        out->profiles[i].kind = reduced_kind(r.profiles[i].kind);
    }
    *out->count = static_cast<int>(r.count);
    return SERVICES_ERROR_NO_ERROR;
}

// Fills the request's output from a response of the type it expects.
services_error_t write_output(const exchange_t* record, const oxsp_message_t* m) {
    const auto& p = m->payload;
    switch (m->type) {
    case OXSP_MESSAGE_TYPE_RESPONSE_INITIALIZE:
        // The flags are taken whatever the status: they are the service's answer.
        write_features(static_cast<services_t*>(record->output), p.response_initialize.capabilities);
        return services_error_from_oxsp_op_error(p.response_initialize.status);
    case OXSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO:
        if (p.response_get_display_info.status != 0)
            return services_error_from_oxsp_op_error(p.response_get_display_info.status);
        return write_display_info(static_cast<services_display_info_t*>(record->output), p.response_get_display_info);
    case OXSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES:
        if (p.response_list_devices.status != 0)
            return services_error_from_oxsp_op_error(p.response_list_devices.status);
        list_devices(static_cast<const device_list_output_t*>(record->output), p.response_list_devices);
        return SERVICES_ERROR_NO_ERROR;
    case OXSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES:
        if (p.response_list_profiles.status != 0)
            return services_error_from_oxsp_op_error(p.response_list_profiles.status);
        return write_profiles(static_cast<const profiles_output_t*>(record->output), p.response_list_profiles);
    case OXSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE: {
        if (p.response_get_current_profile.status != 0)
            return services_error_from_oxsp_op_error(p.response_get_current_profile.status);
        auto* out = static_cast<services_profile_t*>(record->output);
        copy_text(out->name, p.response_get_current_profile.profile->name);
        out->kind = reduced_kind(p.response_get_current_profile.profile->kind);
        return SERVICES_ERROR_NO_ERROR;
    }
    default: return SERVICES_ERROR_UNEXPECTED_MESSAGE;
    }
}

void command_response_handler(const oxsp_message_t* message, void* user_data) {
    auto* record = static_cast<exchange_t*>(user_data);
    ++record->frames;
    // The service answers in order: the newest request's answer is the last
    // one owed.
    if (message->transaction_id == record->client->transaction_counter)
        set_flag(record->client, SERVICES_FLAG_ANSWER_OWED, false);
    // The first outcome stands; frames behind it in the same chunk are dropped.
    if (record->done || record->status != SERVICES_ERROR_NO_ERROR) return;
    if (message->transaction_id != record->expected_id) {
        // An id behind the expected one (serial order) answers a request that
        // timed out: dropped, the wait goes on. One never issued is a fault.
        if (static_cast<int32_t>(message->transaction_id - record->expected_id) < 0) return;
        record->status = SERVICES_ERROR_UNEXPECTED_TRANSACTION;
        return;
    }
    record->done = true;
    const response_kind_t* kind = response_kind_of(message->type);
    if (kind == nullptr) {
        record->status = SERVICES_ERROR_UNEXPECTED_MESSAGE;
        return;
    }
    if (kind->action == response_action::invalid_operation) {
        record->status = SERVICES_ERROR_NOT_SUPPORTED;
        return;
    }
    // A request with an output accepts only the one type that fills it, and
    // an output type never reaches a request without that output.
    if (record->output_type != 0 && message->type != record->output_type) {
        record->status = SERVICES_ERROR_UNEXPECTED_MESSAGE;
        return;
    }
    switch (kind->action) {
    case response_action::status:
        record->status = services_error_from_oxsp_op_error(message->payload.status.status);
        break;
    case response_action::output:
        record->status = record->output != nullptr ? write_output(record, message) : SERVICES_ERROR_UNEXPECTED_MESSAGE;
        break;
    default: break;
    }
}

bool on_data_response(const void* bytes, size_t size, void* user_data) {
    auto* record = static_cast<exchange_t*>(user_data);
    const oxsp_error_t parsed =
        oxsp_parse_message(record->client->command.context, bytes, size, command_response_handler, record);
    if (parsed == OXSP_ERROR_INVALID_PARAMETER || parsed == OXSP_ERROR_INVALID_DATA ||
        parsed == OXSP_ERROR_ALLOCATION_FAILED) {
        if (!record->done && record->status == SERVICES_ERROR_NO_ERROR)
            record->status = parsed == OXSP_ERROR_ALLOCATION_FAILED ? SERVICES_ERROR_ALLOCATION_FAILED
                                                                    : SERVICES_ERROR_INVALID_DATA;
        return false;
    }
    // Read on until the answer is complete; the rest stays in the socket.
    return !record->done && record->status == SERVICES_ERROR_NO_ERROR;
}

void close_channel(services_channel_t& channel) {
    if (channel.client != nullptr) transport_client_destroy(channel.client);
    channel.client = nullptr;
}

void destroy_context(services_channel_t& channel) {
    if (channel.context != nullptr) oxsp_context_destroy(channel.context);
    channel.context = nullptr;
}

bool create_context(services_t* client, services_channel_t& channel) {
    return oxsp_context_create(&channel.context, channel.context_memory, sizeof channel.context_memory,
                               &client->allocator, client->logging) == OXSP_ERROR_NO_ERROR;
}

bool create_contexts(services_t* client) {
    return create_context(client, client->command) && create_context(client, client->subscription);
}

// How long each step of a link set-up may wait: without a bound the
// defaults, with one whatever is left of it.
struct setup_clock {
    services_t* client;
    int64_t deadline;  // 0: no bound

    setup_clock(services_t* c, uint64_t bound_us)
        : client(c), deadline(bound_us != 0 ? sif_get_timestamp_us(c->sif) + static_cast<int64_t>(bound_us) : 0) {}
    int64_t left(int64_t fallback) const {
        if (deadline == 0) return fallback;
        const int64_t rest = deadline - sif_get_timestamp_us(client->sif);
        return rest > 0 ? rest : 0;
    }
};

bool open_channel(services_t* client, services_channel_t& channel, const char* url, transport_mode_t mode,
                  transport_handshake_callback_t on_handshake, void* handshake_user, const setup_clock& clock) {
    // The transport counts whole milliseconds: less than one left is none.
    const int64_t wait_us = clock.left(HANDSHAKE_TIMEOUT_US);
    if (wait_us < 1'000) return false;
    const transport_error_t e =
        transport_client_create(&channel.client, url, mode, static_cast<uint64_t>(wait_us), on_handshake,
                                handshake_user, nullptr, nullptr, channel.client_memory,
                                sizeof channel.client_memory, client->logging);
    return e == TRANSPORT_ERROR_NO_ERROR;
}

// Opens both channels and runs the initialise exchange. On failure it closes
// what it opened: a failed handshake still leaves a channel to destroy.
bool connect(services_t* client, const setup_clock& clock) {
    char url[256];
    current_url(url);
    uint32_t connection_id = NO_CONNECTION_ID;
    bool ok =
        open_channel(client, client->command, url, TRANSPORT_MODE_SERVICES_COMMAND, nullptr, nullptr, clock) &&
        open_channel(client, client->subscription, url, TRANSPORT_MODE_SERVICES_SUBSCRIPTION, on_handshake,
                     &connection_id, clock) &&
        connection_id != NO_CONNECTION_ID;
    if (ok) {
        const char* device_url = client->device_url;
        ok = exchange(
                 client, OXSP_MESSAGE_TYPE_RESPONSE_INITIALIZE, client,
                 [&](oxsp_context_t* ctx, uint32_t id, oxsp_data_receiver_t receiver, void* user) {
                     return oxsp_request_initialize(ctx, id, device_url, connection_id, receiver, user);
                 },
                 clock.left(REQUEST_DEADLINE_US)) == SERVICES_ERROR_NO_ERROR;
    }
    if (!ok) {
        close_channel(client->subscription);
        close_channel(client->command);
        // The service's socket refused for being shown as the overflow uid,
        // which the refusal itself does not say: once in the process.
        if (const char* text = transport_unmapped_refusal_to_tell()) {
            internal_logf(client->api, LOGGING_LEVEL_WARNING, "%s", text);
        }
    }
    return ok;
}

// Restarts one subscription after a reconnect, within what is left of the
// set-up's bound; its flag stays set either way, so that the next reconnect
// tries again. Only an answer makes it: one left unanswered fails the
// reconnect like any refusal, since a link counted as made would leave the
// subscriber waiting for data nothing had asked for, and nothing would ask
// again until the next reconnect.
template <class Build>
bool restart(services_t* client, int flag_index, const setup_clock& clock, Build build) {
    if (!flag(client, flag_index)) return true;
    return exchange(client, 0, nullptr, build, clock.left(REQUEST_DEADLINE_US)) == SERVICES_ERROR_NO_ERROR;
}

void close_channels(services_t* client) {
    close_channel(client->subscription);
    close_channel(client->command);
}

// A reconnect with both locks held until the restarts are answered: the
// channels and their contexts are replaced, and a link whose set-up or
// restarts fail is closed again, so that the service sees it end and no
// late answer waits in it.
services_error_t reopen(services_t* client, uint64_t bound_us) {
    const setup_clock clock(client, bound_us);
    close_channels(client);
    destroy_context(client->subscription);
    destroy_context(client->command);
    if (!create_contexts(client) || !connect(client, clock)) return SERVICES_ERROR_CONNECTION_FAILED;
    const bool restarted =
        restart(client, SERVICES_FLAG_HEAD_POSE_STARTED, clock,
                [](oxsp_context_t* ctx, uint32_t id, oxsp_data_receiver_t receiver, void* user) {
                    return oxsp_request_headpose_start(ctx, id, receiver, user);
                }) &&
        restart(client, SERVICES_FLAG_DEVICE_LIST_CHANGES_STARTED, clock,
                [](oxsp_context_t* ctx, uint32_t id, oxsp_data_receiver_t receiver, void* user) {
                    return oxsp_request_device_list_changes_start(ctx, id, receiver, user);
                });
    if (restarted) return SERVICES_ERROR_NO_ERROR;
    close_channels(client);
    return SERVICES_ERROR_CONNECTION_FAILED;
}

}  // namespace

void set_url(const char* url) {
    std::lock_guard<std::mutex> hold(url_lock);
    copy_text(url_override, url != nullptr ? url : "");
}

void forward_oxsp_data_to_commands_transport(const uint8_t* frame, size_t size, void* user_data) {
    auto* sent = static_cast<send_record_t*>(user_data);
    if (size == 0) {
        sent->result = TRANSPORT_ERROR_INVALID_PARAMETER;
        return;
    }
    // A frame the socket queues whole or not at all goes in one call: a
    // service that takes nothing within the short bound leaves the stream at
    // a frame boundary, and the request fails without harm.
    if (size <= SERVICES_WHOLE_FRAME_SIZE) {
        sent->result = transport_client_send(sent->channel, frame, size, SEND_TIMEOUT_US);
        return;
    }
    // A larger one may go in parts. Its first byte goes whole or not at all,
    // as above; after it, the rest must follow, or the stream is torn.
    sent->result = transport_client_send(sent->channel, frame, 1, SEND_TIMEOUT_US);
    if (sent->result != TRANSPORT_ERROR_NO_ERROR || size == 1) return;
    sent->result = transport_client_send(sent->channel, frame + 1, size - 1, FRAME_FINISH_STALL_US);
    sent->torn = sent->result != TRANSPORT_ERROR_NO_ERROR;
}

void break_command_channel(services_t* client) { close_channel(client->command); }

services_error_t drain_answers(services_t* client) {
    if (client->command.client == nullptr || client->command.context == nullptr)
        return SERVICES_ERROR_CONNECTION_FAILED;
    // Every id issued so far lies behind the one expected here: each answer
    // read is dropped as a late one.
    exchange_t record{client, client->transaction_counter + 1, 0, nullptr, false, SERVICES_ERROR_NO_ERROR, 0};
    const transport_error_t read = transport_client_receive(client->command.client, on_data_response, &record);
    return read == TRANSPORT_ERROR_CONNECTION_FAILED || read == TRANSPORT_ERROR_INTERNAL
               ? SERVICES_ERROR_CONNECTION_FAILED
               : SERVICES_ERROR_NO_ERROR;
}

services_error_t await_response(services_t* client, uint32_t output_type, void* output, int64_t wait_us) {
    transport_wait_object_t* objects[1] = {transport_client_get_wait_object(client->command.client)};
    // What the context holds now is part of a frame begun before this
    // request was sent: the last request's answer, or one a post's read of
    // earlier answers found cut short.
    const bool earlier_frame_held = oxsp_receive_held(client->command.context) != 0;
    int frames = 0;
    const int64_t deadline = sif_get_timestamp_us(client->sif) + wait_us;
    while (sif_get_timestamp_us(client->sif) < deadline) {
        const transport_error_t waited = transport_wait(objects, 1, WAIT_STEP_US, nullptr);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR) return SERVICES_ERROR_CONNECTION_FAILED;
        exchange_t record{client, client->transaction_counter, output_type, output, false, SERVICES_ERROR_NO_ERROR, 0};
        const transport_error_t read = transport_client_receive(client->command.client, on_data_response, &record);
        frames += record.frames;
        if (record.status != SERVICES_ERROR_NO_ERROR) return record.status;
        if (record.done) return SERVICES_ERROR_NO_ERROR;
        // Everything read so far held no answer, or only part of one: wait on.
        if (read != TRANSPORT_ERROR_NO_ERROR && read != TRANSPORT_ERROR_OPERATION_ABORTED)
            return SERVICES_ERROR_CONNECTION_FAILED;
    }
    // That frame was kept for a split late answer; incomplete after a whole
    // request's wait, it is a header whose body never comes, and it would take
    // every later answer as its body. At worst a late tail still on its way
    // makes the next request give 6.
    if (earlier_frame_held && frames == 0) oxsp_drop_received(client->command.context);
    return SERVICES_ERROR_TIMED_OUT;
}

}  // namespace services_internal

using namespace services_internal;

services_error_t services_error_from_oxsp_op_error(uint32_t status) {
    static constexpr services_error_t kByStatus[] = {
        SERVICES_ERROR_NO_ERROR,           SERVICES_ERROR_INTERNAL,       SERVICES_ERROR_NOT_SUPPORTED,
        SERVICES_ERROR_CONNECTION_FAILED,  SERVICES_ERROR_ALREADY_SUBSCRIBED, SERVICES_ERROR_NOT_SUBSCRIBED,
        SERVICES_ERROR_NOT_SUPPORTED,      SERVICES_ERROR_OPERATION_FAILED,
    };
    return status < std::size(kByStatus) ? kByStatus[status] : SERVICES_ERROR_INTERNAL;
}

services_error_t services_init(qarel_api_t* api, services_t* client, const char* device_url,
                               services_headpose_callback_t headpose_callback,
                               services_device_list_change_callback_t device_list_change_callback) {
    return services_init_bounded(api, client, device_url, headpose_callback, device_list_change_callback, 0);
}

services_error_t services_init_bounded(qarel_api_t* api, services_t* client, const char* device_url,
                                       services_headpose_callback_t headpose_callback,
                                       services_device_list_change_callback_t device_list_change_callback,
                                       uint64_t setup_timeout_us) {
    if (client == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    client->setup_timeout_us = setup_timeout_us;
    client->api = api;
    client->device_url = device_url;
    client->logging = logging_setup{internal_log, nullptr, "legacy service", api};

    client->sif = sif_context_create(2, 0, 0, client->sif_memory, sizeof client->sif_memory);
    if (client->sif != nullptr) client->command_lock = sif_mutex_create(client->sif);
    if (client->command_lock != nullptr) client->subscription_lock = sif_mutex_create(client->sif);
    if (client->subscription_lock == nullptr) {
        services_term(client);
        return SERVICES_ERROR_ALLOCATION_FAILED;
    }

    client->allocator = oxsp_custom_alloc_t{api, oxsp_alloc_func, oxsp_free_func};
    set_flag(client, SERVICES_FLAG_SUBSCRIPTION_TAKEN, false);
    std::atomic_ref<uintptr_t>(client->subscription_holder).store(0);
    client->command.context = client->subscription.context = nullptr;
    client->command.client = client->subscription.client = nullptr;
    client->headpose_callback = headpose_callback;
    client->device_list_change_callback = device_list_change_callback;

    if (!create_contexts(client) || !connect(client, setup_clock(client, setup_timeout_us))) {
        services_term(client);
        return SERVICES_ERROR_CONNECTION_FAILED;
    }
    return SERVICES_ERROR_NO_ERROR;
}

services_error_t services_term(services_t* client) {
    if (client == nullptr) return SERVICES_ERROR_NO_ERROR;
    {
        // The command lock is held throughout and the subscription lock while
        // its channel goes, so that no request or drain still running on
        // another thread meets a freed context.
        sif_lock_guard commands(client->command_lock);
        {
            sif_lock_guard subscriptions(client->subscription_lock);
            close_channel(client->subscription);
            destroy_context(client->subscription);
        }
        close_channel(client->command);
        destroy_context(client->command);
    }
    if (client->command_lock != nullptr) sif_mutex_destroy(client->command_lock);
    client->command_lock = nullptr;
    if (client->subscription_lock != nullptr) sif_mutex_destroy(client->subscription_lock);
    client->subscription_lock = nullptr;
    if (client->sif != nullptr) sif_context_destroy(client->sif);
    client->sif = nullptr;
    return SERVICES_ERROR_NO_ERROR;
}

// Both locks are held while the channels and their contexts are replaced
// and the restarts answered: nothing may use a context or a channel while
// it changes, nor one the restarts may yet close. A drain meanwhile returns
// at once, as it does beside any holder of the subscription lock.
services_error_t services_reconnect(services_t* client) {
    // A client never set up, or torn down, has no locks to guard a new link.
    if (client == nullptr || client->sif == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    sif_lock_guard commands(client->command_lock);
    sif_lock_guard subscriptions(client->subscription_lock);
    return reopen(client, client->setup_timeout_us);
}

services_error_t services_try_reconnect(services_t* client, uint64_t setup_timeout_us) {
    if (client == nullptr || client->sif == nullptr) return SERVICES_ERROR_CONNECTION_FAILED;
    sif_lock_guard commands(client->command_lock, unless_busy);
    if (commands.busy()) return SERVICES_ERROR_BUSY;
    sif_lock_guard subscriptions(client->subscription_lock, unless_busy);
    if (subscriptions.busy()) return SERVICES_ERROR_BUSY;
    return reopen(client, setup_timeout_us);
}

bool services_close_channels(services_t* client) {
    if (client == nullptr || client->sif == nullptr) return true;
    sif_lock_guard commands(client->command_lock, unless_busy);
    if (commands.busy()) return false;
    sif_lock_guard subscriptions(client->subscription_lock, unless_busy);
    if (subscriptions.busy()) return false;
    close_channels(client);
    return true;
}

bool services_supports_feature(const services_t* client, services_feature_t feature) {
    return client != nullptr && feature < SERVICES_FEATURE_COUNT && flag(client, feature);
}
