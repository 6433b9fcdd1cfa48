// The services fake's functions: each logs its call and answers from the
// script; see fake_services_client.h for what a reply means per function.
#include "fake_services_client.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace {

// The subscription signal of each initialised client, kept beside the
// caller's record so that its layout stays the real one.
struct signal_slot {
    // Raw storage the transport signal is built in: TRANSPORT_SIGNAL_MIN_SIZE bytes at 16-byte
    // alignment are handed to transport_signal_create as its buffer, so the signal lives and dies
    // with this slot.
    alignas(16) unsigned char memory[TRANSPORT_SIGNAL_MIN_SIZE];
    // Stays null until make_signal creates the signal; signal_of hands this pointer out, so a
    // client never initialised, or already terminated, yields null.
    transport_signal_t* signal = nullptr;
};

// Guards both slots and offered; every reader and writer of either takes it, set_flags included
// while it copies offered into a record.
std::mutex slots_lock;
// Keyed by the record's address, so a record initialised twice without services_term keeps its
// first signal, and one reused after services_term gets a fresh slot. Each slot is heap-owned
// through unique_ptr, so the memory its signal lives in stays put while the map changes.
std::map<const services_t*, std::unique_ptr<signal_slot>> slots;
// Bit n stands for the feature whose enum value is n; offer rebuilds it, set_flags copies it into
// a record on a successful init or reconnect, and reset clears it to no features.
uint32_t offered = 0;

// Null for a client with no slot; the lock is released before the caller uses the returned
// pointer.
transport_signal_t* signal_of(const services_t* client) {
    std::lock_guard<std::mutex> hold(slots_lock);
    auto found = slots.find(client);
    return found != slots.end() ? found->second->signal : nullptr;
}

// Idempotent: a second successful init of the same record finds the slot and its signal already
// there and leaves both alone. The empty braces pass a default logging setup to the transport.
void make_signal(const services_t* client) {
    std::lock_guard<std::mutex> hold(slots_lock);
    auto& slot = slots[client];
    if (slot == nullptr) slot = std::make_unique<signal_slot>();
    if (slot->signal == nullptr) transport_signal_create(&slot->signal, slot->memory, sizeof slot->memory, {});
}

// An unknown client is ignored, so services_term on a record that never initialised does nothing
// here. The signal is destroyed before erase because it lives inside the slot's memory, which
// erase frees.
void drop_signal(const services_t* client) {
    std::lock_guard<std::mutex> hold(slots_lock);
    auto found = slots.find(client);
    if (found == slots.end()) return;
    if (found->second->signal != nullptr) transport_signal_destroy(found->second->signal);
    slots.erase(found);
}

// The features are written and read atomically, as the real client does:
// they are asked for on any thread while a reconnect rewrites them.
void set_flags(services_t* client) {
    // The lock only keeps offered steady while it is read; each flag is stored through atomic_ref
    // so a concurrent services_supports_feature reads it whole. Example: offered 5 sets flags[0]
    // and flags[2] true and every other flag false.
    std::lock_guard<std::mutex> hold(slots_lock);
    for (int i = 0; i < SERVICES_FEATURE_COUNT; ++i)
        std::atomic_ref<bool>(client->flags[i]).store((offered >> i) & 1u, std::memory_order_relaxed);
}

// Keys the script and the log by the function's own address, so a reply scripted for services_init
// never answers services_init_bounded; returns the index of the new log entry.
template <class F>
size_t take(F* function, const char* name, fake_script::bytes_t input, fake_script::reply_t* reply) {
    return fake_services::table().take(fake_script::key_of(function), name, std::move(input), reply);
}

// The shared path for requests with no special handling: log the packed inputs, run the scripted
// actions with null user_data, copy the scripted output into out, then return the scripted result
// cast to the services error type.
template <class F, class... In>
services_error_t answer(F* function, const char* name, services_t* client, void* out, size_t out_size,
                        const In&... in) {
    fake_script::reply_t reply;
    take(function, name, fake_script::pack(in...), &reply);
    fake_script::run_during(reply, client, nullptr);
    fake_script::write_output(reply, out, out_size, name);
    return static_cast<services_error_t>(reply.result);
}

// Aborts rather than truncating or padding when a scripted item's size differs from the record's,
// so a mistyped script fails loudly; for example a 12-byte item read as an 8-byte record prints
// both sizes and aborts. memcpy is used because the item's bytes carry no alignment for T.
template <class T>
T item_as(const fake_script::bytes_t& item, const char* name) {
    T value{};
    if (item.size() != sizeof(T)) {
        std::fprintf(stderr, "fake %s: item of %zu bytes for a record of %zu\n", name, item.size(), sizeof(T));
        std::abort();
    }
    std::memcpy(&value, item.data(), sizeof(T));
    return value;
}

// Logs a callback delivery under a null key, so it is matched to no scripted function and the
// reply it draws is discarded; the result is then written into that same log entry through its
// index.
void log_delivery(const char* name, int result) {
    fake_script::reply_t ignored;
    const size_t index = fake_services::table().take(nullptr, name, {}, &ignored);
    fake_services::table().set_result(index, result);
}

}  // namespace

namespace fake_services {

fake_script::table_t& table() {
    static fake_script::table_t instance;
    return instance;
}

// Names come out in call order, with callback deliveries appearing under their labels.
std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const call_t& call : table().calls()) names.push_back(call.function);
    return names;
}

// Slots and their signals survive a reset; only services_term removes a client's signal.
void reset() {
    table().reset();
    std::lock_guard<std::mutex> hold(slots_lock);
    offered = 0;
}

// Replaces the previous offer rather than adding to it; records already initialised keep their
// copied flags until they reconnect. Example: features with enum values 1 and 3 give a mask of 10.
void offer(std::initializer_list<services_feature_t> features) {
    std::lock_guard<std::mutex> hold(slots_lock);
    offered = 0;
    for (services_feature_t feature : features) offered |= 1u << feature;
}

// The pose is copied into the action, so the caller's value may go out of scope before it runs;
// user_data is whatever the running request passes, the caller's own only in
// services_process_subscriptions or run.
action_t head_pose(const oxsp_op_subscription_headpose_t& pose) {
    return [pose](void* client, void* user_data) {
        auto* services = static_cast<services_t*>(client);
        // A missing client or callback is logged with result -1 instead of being skipped, so a
        // test can see the delivery was attempted.
        if (services == nullptr || services->headpose_callback == nullptr) {
            log_delivery("callback:head_pose", -1);
            return;
        }
        services->headpose_callback(user_data, &pose);
        log_delivery("callback:head_pose", 0);
    };
}

// As head_pose for device-list changes: the change is copied in, handed over with the runner's
// user_data and logged as 0, or as -1 without a client or callback.
action_t device_list_change(const engine_device_list_change_t& change) {
    return [change](void* client, void* user_data) {
        auto* services = static_cast<services_t*>(client);
        if (services == nullptr || services->device_list_change_callback == nullptr) {
            log_delivery("callback:device_list_change", -1);
            return;
        }
        services->device_list_change_callback(user_data, &change);
        log_delivery("callback:device_list_change", 0);
    };
}

// An empty action is ignored; otherwise it runs at once on the calling thread, outside any request
// and unlogged except for its own deliveries.
void run(services_t* client, const action_t& action, void* user_data) {
    if (action) action(client, user_data);
}

// A client without a signal is ignored; the raise wakes a pending services_wait_for_subscriptions
// or any wait on the object from services_acquire_subscription_transport.
void raise_subscription(services_t* client) {
    transport_signal_t* signal = signal_of(client);
    if (signal != nullptr) transport_signal_raise(signal);
}

}  // namespace fake_services

// ---- The services client's functions -----------------------------------------------

services_error_t services_error_from_oxsp_op_error(uint32_t status) {
    // Zero is success, a status up to SERVICES_ERROR_INTERNAL passes through as the same numeric
    // code, and any larger status collapses to SERVICES_ERROR_INTERNAL.
    if (status == 0) return SERVICES_ERROR_NO_ERROR;
    return status > SERVICES_ERROR_INTERNAL ? SERVICES_ERROR_INTERNAL : static_cast<services_error_t>(status);
}

namespace {

// A failing result returns before anything is written, so a failed init leaves the record as
// given; a null record with result 0 reports success but runs no actions. Flags and signal are set
// up before the actions, so an action can already query features or raise the subscription signal.
services_error_t init_from(const fake_script::reply_t& reply, qarel_api_t* api, services_t* client,
                           const char* device_url, services_headpose_callback_t headpose_callback,
                           services_device_list_change_callback_t device_list_change_callback) {
    if (reply.result != SERVICES_ERROR_NO_ERROR || client == nullptr) return static_cast<services_error_t>(reply.result);
    client->api = api;
    client->device_url = device_url;
    client->headpose_callback = headpose_callback;
    client->device_list_change_callback = device_list_change_callback;
    set_flags(client);
    make_signal(client);
    fake_script::run_during(reply, client, nullptr);
    return SERVICES_ERROR_NO_ERROR;
}

}  // namespace

services_error_t services_init(qarel_api_t* api, services_t* client, const char* device_url,
                               services_headpose_callback_t headpose_callback,
                               services_device_list_change_callback_t device_list_change_callback) {
    fake_script::reply_t reply;
    // Only the URL is logged; api and the callbacks are stored but not part of the logged input.
    take(services_init, "services_init", fake_script::pack(device_url), &reply);
    return init_from(reply, api, client, device_url, headpose_callback, device_list_change_callback);
}

services_error_t services_init_bounded(qarel_api_t* api, services_t* client, const char* device_url,
                                       services_headpose_callback_t headpose_callback,
                                       services_device_list_change_callback_t device_list_change_callback,
                                       uint64_t setup_timeout_us) {
    fake_script::reply_t reply;
    // Logs the URL and then the bound; the bound is never waited on.
    take(services_init_bounded, "services_init_bounded", fake_script::pack(device_url, setup_timeout_us), &reply);
    return init_from(reply, api, client, device_url, headpose_callback, device_list_change_callback);
}

services_error_t services_term(services_t* client) {
    fake_script::reply_t reply;
    take(services_term, "services_term", {}, &reply);
    // The signal is dropped whatever result is scripted, and no actions run in this request.
    drop_signal(client);
    return static_cast<services_error_t>(reply.result);
}

services_error_t services_reconnect(services_t* client) {
    fake_script::reply_t reply;
    take(services_reconnect, "services_reconnect", {}, &reply);
    // Flags are refreshed only on success with a record, but the actions run either way, so an
    // action after a failed reconnect sees the old flags.
    if (reply.result == SERVICES_ERROR_NO_ERROR && client != nullptr) set_flags(client);
    fake_script::run_during(reply, client, nullptr);
    return static_cast<services_error_t>(reply.result);
}

services_error_t services_try_reconnect(services_t* client, uint64_t setup_timeout_us) {
    fake_script::reply_t reply;
    take(services_try_reconnect, "services_try_reconnect", fake_script::pack(setup_timeout_us), &reply);
    // As services_reconnect, with the bound logged; nothing waits on it.
    if (reply.result == SERVICES_ERROR_NO_ERROR && client != nullptr) set_flags(client);
    fake_script::run_during(reply, client, nullptr);
    return static_cast<services_error_t>(reply.result);
}

bool services_close_channels(services_t* client) {
    fake_script::reply_t reply;
    take(services_close_channels, "services_close_channels", {}, &reply);
    fake_script::run_during(reply, client, nullptr);
    // A scripted 0 gives true and any other result false.
    return reply.result == 0;
}

bool services_supports_feature(const services_t* client, services_feature_t feature) {
    // Unscripted and unlogged; a null client or a feature at or past SERVICES_FEATURE_COUNT
    // reports false. The const_cast is needed because atomic_ref is built from a non-const object;
    // only a load is done through it.
    return client != nullptr && feature < SERVICES_FEATURE_COUNT &&
           std::atomic_ref<bool>(const_cast<bool&>(client->flags[feature])).load(std::memory_order_relaxed);
}

// Requests whose only argument is the client: logged with no input, actions run, and the scripted
// result returned.
#define FAKE_PLAIN(fn) \
    services_error_t fn(services_t* client) { return answer(fn, #fn, client, nullptr, 0); }
FAKE_PLAIN(services_headpose_start)
FAKE_PLAIN(services_headpose_stop)
FAKE_PLAIN(services_device_list_change_start)
FAKE_PLAIN(services_device_list_change_stop)
#undef FAKE_PLAIN

services_error_t services_get_display_info(services_t* client, services_display_info_t* info) {
    // The scripted output is copied into info, which is offered its full size.
    return answer(services_get_display_info, "services_get_display_info", client, info, sizeof *info);
}

namespace {

template <class F>
services_error_t stream_status(F* function, const char* name, services_t* client, const oxsp_stream_t* started,
                               int started_count, const oxsp_stream_t* stopped, int stopped_count) {
    // A null pointer with a positive count still logs a block of that size, while a zero or
    // negative count gives size 0. Example: 3 started streams log 3 * sizeof(oxsp_stream_t) bytes
    // right after the int32_t 3.
    const auto block = [](const oxsp_stream_t* streams, int count) {
        return fake_script::block_t{streams, count > 0 ? static_cast<size_t>(count) * sizeof(oxsp_stream_t) : 0};
    };
    // Each count is logged as an int32_t just before its block, so the started and stopped halves
    // keep a fixed layout in the log.
    return answer(function, name, client, nullptr, 0, static_cast<int32_t>(started_count),
                  block(started, started_count), static_cast<int32_t>(stopped_count), block(stopped, stopped_count));
}

}  // namespace

services_error_t services_notify_stream_status(services_t* client, const oxsp_stream_t* started, int started_count,
                                               const oxsp_stream_t* stopped, int stopped_count) {
    return stream_status(services_notify_stream_status, "services_notify_stream_status", client, started,
                         started_count, stopped, stopped_count);
}

services_error_t services_post_stream_status(services_t* client, const oxsp_stream_t* started, int started_count,
                                             const oxsp_stream_t* stopped, int stopped_count) {
    return stream_status(services_post_stream_status, "services_post_stream_status", client, started, started_count,
                         stopped, stopped_count);
}

services_error_t services_try_post_stream_status(services_t* client, const oxsp_stream_t* started,
                                                 int started_count, const oxsp_stream_t* stopped,
                                                 int stopped_count) {
    return stream_status(services_try_post_stream_status, "services_try_post_stream_status", client, started,
                         started_count, stopped, stopped_count);
}

services_error_t services_list_devices(services_t* client, services_device_callback_t callback, void* user_data) {
    fake_script::reply_t reply;
    take(services_list_devices, "services_list_devices", {}, &reply);
    fake_script::run_during(reply, client, nullptr);
    // Actions run before any device is handed out, and every item is size-checked before the
    // callback test, so a wrong-sized item aborts even with a null callback.
    for (const fake_script::bytes_t& item : reply.items) {
        const auto device = item_as<services_enumerated_device_t>(item, "services_list_devices");
        if (callback != nullptr) callback(&device, user_data);
    }
    return static_cast<services_error_t>(reply.result);
}

services_error_t services_set_fw_upgrade_allowed(services_t* client, bool allowed) {
    return answer(services_set_fw_upgrade_allowed, "services_set_fw_upgrade_allowed", client, nullptr, 0, allowed);
}

services_error_t services_send_statistics(services_t* client, const char* text_1, const char* text_2) {
    return answer(services_send_statistics, "services_send_statistics", client, nullptr, 0, text_1, text_2);
}

services_error_t services_profile_enumerate(services_t* client, int* count, services_profile_t* profiles,
                                            int capacity) {
    fake_script::reply_t reply;
    take(services_profile_enumerate, "services_profile_enumerate", fake_script::pack(capacity), &reply);
    fake_script::run_during(reply, client, nullptr);
    // Stops at capacity or when profiles is null, counting only what was written. Example: five
    // items with capacity 3 write three profiles and set *count to 3.
    int written = 0;
    for (const fake_script::bytes_t& item : reply.items) {
        if (profiles == nullptr || written >= capacity) break;
        profiles[written++] = item_as<services_profile_t>(item, "services_profile_enumerate");
    }
    // With no scripted items *count is left untouched, so the caller's prior value survives an
    // unscripted call.
    if (count != nullptr && !reply.items.empty()) *count = written;
    return static_cast<services_error_t>(reply.result);
}

services_error_t services_profile_set_active(services_t* client, const services_profile_t* profile) {
    // Logs the profile argument as fake_script::pack encodes it; no output is written.
    return answer(services_profile_set_active, "services_profile_set_active", client, nullptr, 0, profile);
}

services_error_t services_profile_get_active(services_t* client, services_profile_t* profile) {
    // The scripted output is copied into profile, which is offered its full size.
    return answer(services_profile_get_active, "services_profile_get_active", client, profile, sizeof *profile);
}

transport_wait_object_t* services_acquire_subscription_transport(services_t* client) {
    fake_script::reply_t reply;
    take(services_acquire_subscription_transport, "services_acquire_subscription_transport", {}, &reply);
    // A failing result gives null; on success the wait object of the signal made at init is
    // returned. No actions run in this request.
    if (reply.result != 0) return nullptr;
    return transport_signal_get_wait_object(signal_of(client));
}

void services_release_subscription_transport(services_t* client) {
    fake_script::reply_t reply;
    take(services_release_subscription_transport, "services_release_subscription_transport", {}, &reply);
    // Only logs and runs actions; the signal stays until services_term.
    fake_script::run_during(reply, client, nullptr);
}

services_error_t services_process_subscriptions(services_t* client, void* user_data) {
    fake_script::reply_t reply;
    take(services_process_subscriptions, "services_process_subscriptions", {}, &reply);
    // The one request whose actions receive the caller's user_data, so head poses and device-list
    // changes scripted here reach the caller's context.
    fake_script::run_during(reply, client, user_data);
    return static_cast<services_error_t>(reply.result);
}

services_error_t services_wait_for_subscriptions(services_t* client, uint64_t timeout_us, bool* timed_out) {
    fake_script::reply_t reply;
    take(services_wait_for_subscriptions, "services_wait_for_subscriptions", fake_script::pack(timeout_us), &reply);
    // Actions run before any wait, so an action that raises the subscription signal makes the wait
    // below return at once.
    fake_script::run_during(reply, client, nullptr);
    // Without a place to report a time-out, no wait happens at all.
    if (timed_out == nullptr) return static_cast<services_error_t>(reply.result);
    // A scripted first byte decides the answer and no real wait happens; non-zero reports a
    // time-out.
    if (!reply.output.empty()) {
        *timed_out = reply.output[0] != 0;
        return static_cast<services_error_t>(reply.result);
    }
    transport_signal_t* signal = signal_of(client);
    // A client without a signal reports a time-out at once instead of waiting.
    if (signal == nullptr) {
        *timed_out = true;
        return static_cast<services_error_t>(reply.result);
    }
    transport_wait_object_t* objects[] = {transport_signal_get_wait_object(signal)};
    *timed_out = transport_wait(objects, 1, timeout_us, nullptr) != TRANSPORT_ERROR_NO_ERROR;
    return static_cast<services_error_t>(reply.result);
}

int services_clear_callback_buffers(services_t* client) {
    fake_script::reply_t reply;
    take(services_clear_callback_buffers, "services_clear_callback_buffers", {}, &reply);
    fake_script::run_during(reply, client, nullptr);
    // The real function always gives 1; a scripted non-zero result replaces it.
    return reply.result != 0 ? reply.result : 1;
}
