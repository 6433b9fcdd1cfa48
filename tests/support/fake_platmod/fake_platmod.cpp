// The scripted platform module.
#include "fake_platmod.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <map>
#include <thread>
#include <memory>
#include <condition_variable>
#include <mutex>

// The fake's own module record; the real one is not linked beside it.
struct platmod_t {
    // The module record lives in the memory block the caller passes to platmod_create. It holds a
    // copy of the create configuration and nothing else.
    platmod_create_config_t config;
};

namespace {

// The only handle platmod_is_valid_device_handle accepts. Every report the fake pushes carries it,
// except the one from fake_platmod_push_invalid_handle.
constexpr platmod_device_handle_t DEVICE_HANDLE = 0;
// All bits set. platmod_get_invalid_device_handle returns it, and fake_platmod_push_invalid_handle
// sends a report under it.
constexpr platmod_device_handle_t INVALID_HANDLE = ~platmod_device_handle_t{0};

// Holds all fake state shared by the test thread and the module under test; lock guards these
// fields. Tests read and write values through a pointer, so it sits behind a unique_ptr that
// fake_platmod_reset assigns into rather than replaces, which keeps that pointer valid across
// resets.
struct fake_t {
    std::mutex lock;
    // The value platmod_get_api_version reports, set by fake_platmod_set_api_version.
    int api_version = PLATMOD_API_VERSION;
    // The result platmod_start returns. Any value other than PLATMOD_ERROR_NO_ERROR also stops
    // start from recording its callback, so later pushes find none.
    platmod_error_t start_result = PLATMOD_ERROR_NO_ERROR;
    // Selects the report that platmod_start delivers on its first callback.
    fake_platmod_profile_t profile = FAKE_PLATMOD_PROFILE_LEGACY;
    std::string build_version = "fake-platmod 1.0";
    // Names of the calls in order. Formatted calls carry their arguments, and a held call adds a
    // "<name> returned" entry when it is released.
    std::vector<std::string> calls;
    // The module platmod_start last accepted, handed back as the first argument of every pushed
    // report.
    platmod_t* started = nullptr;
    // The device-list callback. It is null before a successful start and after stop or reset, and
    // push reports false while it is null.
    platmod_device_list_changed_fn callback = nullptr;
    void* user_data = nullptr;
    // Starts with custom_calls_receiver set, the same state fake_platmod_reset restores, so a
    // fresh fake and a reset fake behave alike.
    std::unique_ptr<fake_platmod_values_t> values = [] {
        auto initial = std::make_unique<fake_platmod_values_t>();
        initial->custom_calls_receiver = true;
        return initial;
    }();
    // Scripted failures keyed by the bare function name (__func__). A function with no entry
    // returns PLATMOD_ERROR_NO_ERROR.
    std::map<std::string, platmod_error_t> results;
    // One entry per subscribed item, keyed by the name the subscribe macro stringises, or
    // "stream_custom". A later subscribe of the same item replaces the entry.
    std::map<std::string, fake_platmod_subscription_t> subscriptions;
    // Called with the item name after a subscription is recorded. It runs outside the lock, so it
    // may call back into the fake.
    std::function<void(const char* item)> on_subscribe;
};

// Declared here because platmod_get_build_version uses it before its definition in the later
// anonymous namespace.
platmod_error_t result_of(const char* function);

// Built on first use. Every entry point reaches the same instance, so test helpers and the
// module's calls see one state.
fake_t& fake() {
    static fake_t instance;
    return instance;
}

// The one function whose next call waits for the test, and where it is.
struct held_call_t {
    // Has its own mutex, separate from fake().lock, so a call can wait here while other threads
    // keep logging through fake().lock.
    std::mutex lock;
    std::condition_variable changed;
    // The exact logged text that should be held. It is emptied as soon as a call matches, so only
    // that one call waits.
    std::string function;
    // Set while a call is parked. fake_platmod_wait_for_held_call waits for it.
    bool holding = false;
    // Set by fake_platmod_release_held_call and cleared again by the held call once it wakes.
    bool released = false;
};

// Built on first use, like fake(), and shared by the hold, wait and release helpers.
held_call_t& held() {
    static held_call_t instance;
    return instance;
}

// Handshake example: the test calls fake_platmod_hold_next_call("platmod_stop") and drives the
// module on another thread. When platmod_stop logs, this function clears the request, sets holding
// and wakes the test's wait. It then blocks until the test releases it, logs "platmod_stop
// returned" and lets platmod_stop finish.
void hold_if_asked(const char* name) {
    held_call_t& h = held();
    std::unique_lock<std::mutex> guard(h.lock);
    // name is the whole logged text. For calls logged through log_callf it includes the arguments,
    // so the request must match that full text.
    if (h.function.empty() || h.function != name) {
        return;
    }
    // The request is cleared before waiting, so later calls with the same name pass straight
    // through.
    h.function.clear();
    h.holding = true;
    h.changed.notify_all();
    // The wait gives up h.lock while blocked, which lets fake_platmod_release_held_call take it
    // and set released.
    h.changed.wait(guard, [&h] { return h.released; });
    // Both flags go back to false so the next hold starts from a clean state.
    h.holding = false;
    h.released = false;
    // h.lock is dropped before fake().lock is taken. This path therefore never holds both locks,
    // while fake_platmod_reset takes them in the order fake, then held.
    guard.unlock();
    std::lock_guard<std::mutex> calls(fake().lock);
    // This entry tells a test that reads the log which calls happened while this one was parked.
    fake().calls.emplace_back(std::string(name) + " returned");
}

// The call is logged before it can be held, so the log already shows it while it waits. The fake
// lock is released first, so other threads can still log during the hold.
void log_call(const char* name) {
    {
        std::lock_guard<std::mutex> guard(fake().lock);
        fake().calls.emplace_back(name);
    }
    hold_if_asked(name);
}

// Replaces the list's contents with ids in the given order; count ends equal to the number of ids.
void set_list(platmod_id_list_t& list, std::initializer_list<int32_t> ids) {
    list.count = 0;
    for (int32_t id : ids) {
        list.ids[list.count++] = id;
    }
}

// Inclusive on both ends. For example, 0 and 22 give 23 ids, 0 through 22.
void set_range(platmod_id_list_t& list, int32_t first, int32_t last) {
    list.count = 0;
    for (int32_t id = first; id <= last; ++id) {
        list.ids[list.count++] = id;
    }
}

// Cycles through 0..modulo-1 until the list holds its capacity.
void fill_cycling(platmod_id_list_t& list, int32_t modulo) {
    // With modulo 23 the ids run 0..22, then 0 again, repeating until the capacity is reached.
    // count is always the capacity.
    for (int32_t i = 0; i < PLATMOD_ID_LIST_CAPACITY; ++i) {
        list.ids[i] = i % modulo;
    }
    list.count = PLATMOD_ID_LIST_CAPACITY;
}

// Appends at compound_stream_count and advances it, so successive calls fill entries 0, 1, 2, and
// so on. Members are copied in order.
void add_compound(platmod_device_list_changed_data_t& report, int32_t kind, std::initializer_list<int32_t> members) {
    platmod_compound_stream_entry_t& entry = report.compound_streams[report.compound_stream_count++];
    entry.compound_stream = kind;
    entry.stream_count = 0;
    for (int32_t id : members) {
        entry.streams[entry.stream_count++] = id;
    }
}

// Copies at most size - 1 characters and always writes a terminator, so longer text is cut. size
// must be at least 1.
void copy_text(char* to, size_t size, const char* from) {
    strncpy(to, from, size - 1);
    to[size - 1] = '\0';
}

// Fills every text field of the device info. The four unused_2 slots get "text-7" through
// "text-10" (7 + i for i from 0 to 3).
void fill_device_info(platmod_device_info_t& info) {
    copy_text(info.serial_number, sizeof info.serial_number, "MK560-0001");
    copy_text(info.model, sizeof info.model, "Fake Model");
    copy_text(info.generation, sizeof info.generation, "GEN4");
    copy_text(info.firmware_version, sizeof info.firmware_version, "1.2.3");
    copy_text(info.unused_1, sizeof info.unused_1, "fifth");
    copy_text(info.property_key_0, sizeof info.property_key_0, "SCREEN");
    for (int i = 0; i < 4; ++i) {
        char text[16];
        snprintf(text, sizeof text, "text-%d", 7 + i);
        copy_text(info.unused_2[i], sizeof info.unused_2[i], text);
    }
    copy_text(info.property_key_3, sizeof info.property_key_3, "key-3");
    copy_text(info.property_key_4, sizeof info.property_key_4, "key-4");
}

void fill_legacy(platmod_device_list_changed_data_t& r) {
    // A screen-based tracker with status, capabilities (per-eye calibration,
    // enabled eye), gaze with eye openness, presence, images and diagnostics.
    set_list(r.readable_properties, {9, 19, 20, 0, 2, 3, 5, 6, 7, 8, 14, 11});
    // Every settable id and every subscribable id also appears in the readable list. The ids are
    // listed out of numeric order, so a consumer receives them in this order.
    set_list(r.settable_properties, {9, 0, 2, 3, 7, 8, 14, 11});
    set_list(r.subscribable_properties, {9, 19, 20, 0, 2, 5, 6, 8, 14, 11});
    set_list(r.enumerable_properties, {9});
    set_list(r.streams, {0, 1, 4, 5, 6, 7, 33, 8, 14, 19});
    set_list(r.commands, {10, 11, 0, 1, 2, 3, 4, 5, 6, 9, 18, 19, 20});
    add_compound(r, 0, {9, 10, 11, 12, 13});
    // Only this profile marks the mounting geometry valid and sets a form factor. The other
    // profiles keep the zeroes from the memset in fake_platmod_build_report.
    r.mounting_geometry_valid = 1;
    r.mounting_geometry = platmod_mounting_geometry_t{7, 1.5f, -2.5f, {1, 2, 3}, {4, 5, 6}};
    r.form_factor = PLATMOD_FORM_FACTOR_SCREEN_BASED;
}

// Lists every id from 0 through 22 for properties and commands (23 each) and 0 through 33 for
// streams (34), plus one compound entry for each of the kinds 0 to 3.
void fill_vocabulary(platmod_device_list_changed_data_t& r) {
    set_range(r.readable_properties, 0, 22);
    set_range(r.settable_properties, 0, 22);
    set_range(r.subscribable_properties, 0, 22);
    set_range(r.enumerable_properties, 0, 22);
    set_range(r.streams, 0, 33);
    set_range(r.commands, 0, 22);
    add_compound(r, 0, {9, 10, 11, 12, 13});
    add_compound(r, 1, {16, 17});
    add_compound(r, 2, {9, 10, 11, 12, 13, 20});
    add_compound(r, 3, {11, 13});
}

// Uses the same id ranges as the vocabulary profile, but repeats ids until each list is full. It
// also writes 256 compound entries, each at member capacity, with kinds cycling 0,1,2,3.
void fill_overlong(platmod_device_list_changed_data_t& r) {
    fill_cycling(r.readable_properties, 23);
    fill_cycling(r.settable_properties, 23);
    fill_cycling(r.subscribable_properties, 23);
    fill_cycling(r.enumerable_properties, 23);
    fill_cycling(r.streams, 34);
    fill_cycling(r.commands, 23);
    for (int32_t i = 0; i < 256; ++i) {
        platmod_compound_stream_entry_t& entry = r.compound_streams[i];
        entry.compound_stream = i % 4;
        for (int32_t m = 0; m < PLATMOD_COMPOUND_MEMBER_CAPACITY; ++m) {
            entry.streams[m] = m;
        }
        entry.stream_count = PLATMOD_COMPOUND_MEMBER_CAPACITY;
    }
    // Set directly rather than through add_compound, since the entries above are written by index.
    r.compound_stream_count = 256;
}

// A minimal report: one plain stream and one compound entry of each kind from 0 to 3.
void fill_compound_kinds(platmod_device_list_changed_data_t& r) {
    set_list(r.streams, {0});
    add_compound(r, 0, {9});
    add_compound(r, 1, {16, 17});
    add_compound(r, 2, {10, 12});
    add_compound(r, 3, {11});
}

// Takes a snapshot of module, callback and user data under the lock, then calls the callback
// without it. The callback can therefore call fake functions that lock again without deadlocking.
// Returns false when no start is recorded, or after stop or reset.
bool push(platmod_device_handle_t handle, const platmod_device_list_changed_data_t& report) {
    platmod_t* platmod;
    platmod_device_list_changed_fn callback;
    void* user_data;
    {
        std::lock_guard<std::mutex> guard(fake().lock);
        platmod = fake().started;
        callback = fake().callback;
        user_data = fake().user_data;
    }
    if (callback == nullptr) {
        return false;
    }
    callback(platmod, handle, &report, user_data);
    return true;
}

// The report is heap-owned by the returned pointer. Callers dereference it within one full
// expression, so it stays alive for the whole callback and must not be kept afterwards.
std::unique_ptr<platmod_device_list_changed_data_t> report_of(fake_platmod_profile_t profile) {
    auto report = std::make_unique<platmod_device_list_changed_data_t>();
    fake_platmod_build_report(profile, report.get());
    return report;
}

}  // namespace

// Restores every default the fake_t initialisers set. values is assigned in place, so pointers
// from fake_platmod_values stay valid. A running emitter is not stopped here;
// fake_platmod_stop_emitter does that.
void fake_platmod_reset() {
    fake_t& f = fake();
    std::lock_guard<std::mutex> guard(f.lock);
    f.api_version = PLATMOD_API_VERSION;
    f.start_result = PLATMOD_ERROR_NO_ERROR;
    f.profile = FAKE_PLATMOD_PROFILE_LEGACY;
    f.build_version = "fake-platmod 1.0";
    f.calls.clear();
    f.started = nullptr;
    f.callback = nullptr;
    f.user_data = nullptr;
    *f.values = fake_platmod_values_t{};
    f.values->custom_calls_receiver = true;
    f.results.clear();
    f.subscriptions.clear();
    f.on_subscribe = nullptr;
    // Taken while fake().lock is still held, giving the order fake then held. hold_if_asked never
    // holds both at once.
    std::lock_guard<std::mutex> hold(held().lock);
    held().function.clear();
}

void fake_platmod_set_api_version(int version) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().api_version = version;
}

void fake_platmod_set_start_result(platmod_error_t result) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().start_result = result;
}

void fake_platmod_set_profile(fake_platmod_profile_t profile) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().profile = profile;
}

void fake_platmod_set_build_version(const char* text) {
    std::lock_guard<std::mutex> guard(fake().lock);
    // A null text is stored as an empty build version.
    fake().build_version = text != nullptr ? text : "";
}

void fake_platmod_build_report(fake_platmod_profile_t profile, platmod_device_list_changed_data_t* out) {
    // Every profile starts from an all-zero record, so fields a profile does not set stay zero.
    memset(out, 0, sizeof *out);
    // Kind 0 is what fake_platmod_push_added sends; fake_platmod_push_removed sets 1 over it.
    out->change_kind = 0;
    copy_text(out->device_id, sizeof out->device_id, FAKE_PLATMOD_DEVICE_ID);
    // Both valid flags are set even for the empty profile, which therefore reports valid but empty
    // lists.
    out->lists_valid = 1;
    out->device_info_valid = 1;
    fill_device_info(out->device_info);
    switch (profile) {
    case FAKE_PLATMOD_PROFILE_EMPTY: break;
    case FAKE_PLATMOD_PROFILE_LEGACY: fill_legacy(*out); break;
    case FAKE_PLATMOD_PROFILE_VOCABULARY: fill_vocabulary(*out); break;
    case FAKE_PLATMOD_PROFILE_OVERLONG: fill_overlong(*out); break;
    case FAKE_PLATMOD_PROFILE_COMPOUND_KINDS: fill_compound_kinds(*out); break;
    }
}

bool fake_platmod_push_report(platmod_device_handle_t handle, const platmod_device_list_changed_data_t& report) {
    return push(handle, report);
}

// The report from report_of lives until push returns, which covers the callback.
bool fake_platmod_push_added(fake_platmod_profile_t profile) { return push(DEVICE_HANDLE, *report_of(profile)); }

// Built on the empty profile, so it carries the device id and device info with no lists, and
// change kind 1.
bool fake_platmod_push_removed() {
    auto report = report_of(FAKE_PLATMOD_PROFILE_EMPTY);
    report->change_kind = 1;
    return push(DEVICE_HANDLE, *report);
}

// Any kind can be sent, including values the receiving code does not expect.
bool fake_platmod_push_unknown_kind(int32_t kind) {
    auto report = report_of(FAKE_PLATMOD_PROFILE_EMPTY);
    report->change_kind = kind;
    return push(DEVICE_HANDLE, *report);
}

// Sends a full legacy report under a handle that platmod_is_valid_device_handle rejects.
bool fake_platmod_push_invalid_handle() { return push(INVALID_HANDLE, *report_of(FAKE_PLATMOD_PROFILE_LEGACY)); }

// Returns a copy taken under the lock, so a test can read the log while the module keeps calling.
std::vector<std::string> fake_platmod_calls() {
    std::lock_guard<std::mutex> guard(fake().lock);
    return fake().calls;
}

extern "C" {

// Cannot be scripted to fail. It always returns the version from fake_platmod_set_api_version, or
// the default.
int platmod_get_api_version(void) {
    log_call(__func__);
    std::lock_guard<std::mutex> guard(fake().lock);
    return fake().api_version;
}

platmod_error_t platmod_get_build_version(platmod_t*, char* buffer) {
    log_call(__func__);
    // A null buffer is rejected before any scripted result is consulted.
    if (buffer == nullptr) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    const platmod_error_t result = result_of(__func__);
    if (result != PLATMOD_ERROR_NO_ERROR) {
        return result;
    }
    std::lock_guard<std::mutex> guard(fake().lock);
    // Writes at most 256 bytes, cutting the text to 255 characters plus the terminator.
    copy_text(buffer, 256, fake().build_version.c_str());
    return PLATMOD_ERROR_NO_ERROR;
}

// Always returns 1. It writes a fixed text only when it has a buffer and a non-zero size, cut to
// fit that size.
int platmod_get_uuid(char* buffer, size_t size) {
    log_call(__func__);
    if (buffer != nullptr && size > 0) {
        copy_text(buffer, size, "00000000-0000-4000-8000-000000000000");
    }
    return 1;
}

platmod_error_t platmod_create(platmod_t** out, const platmod_create_config_t* config) {
    log_call(__func__);
    // Checks only that the memory block can hold the module record. No scripted result is
    // consulted, so create cannot be scripted to fail.
    if (out == nullptr || config == nullptr || config->memory == nullptr || config->memory_size < sizeof(platmod_t)) {
        return PLATMOD_ERROR_INVALID_PARAMETER;
    }
    auto* platmod = static_cast<platmod_t*>(config->memory);
    platmod->config = *config;
    *out = platmod;
    return PLATMOD_ERROR_NO_ERROR;
}

// Callback, module and user data are recorded only when the configured start result is success.
// The initial report for the current profile is then delivered synchronously on the calling
// thread, before start returns.
platmod_error_t platmod_start(platmod_t* platmod, platmod_device_list_changed_fn callback, void* user_data, int,
                              platmod_logging_t) {
    log_call(__func__);
    platmod_error_t result;
    fake_platmod_profile_t profile;
    {
        std::lock_guard<std::mutex> guard(fake().lock);
        result = fake().start_result;
        profile = fake().profile;
        if (result == PLATMOD_ERROR_NO_ERROR) {
            fake().started = platmod;
            fake().callback = callback;
            fake().user_data = user_data;
        }
    }
    if (result != PLATMOD_ERROR_NO_ERROR) {
        return result;
    }
    if (callback != nullptr) {
        // The temporary report lives until this statement ends, so it stays valid for the whole
        // callback.
        callback(platmod, DEVICE_HANDLE, report_of(profile).get(), user_data);
    }
    return PLATMOD_ERROR_NO_ERROR;
}

// Clearing the callback makes later pushes return false. started is left as it was.
platmod_error_t platmod_stop(platmod_t*) {
    log_call(__func__);
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().callback = nullptr;
    return PLATMOD_ERROR_NO_ERROR;
}

// Only logs. The module record stays in the caller's memory.
platmod_error_t platmod_destroy(platmod_t*) {
    log_call(__func__);
    return PLATMOD_ERROR_NO_ERROR;
}

// Not logged, unlike most entry points.
platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t*) { return INVALID_HANDLE; }

// Only handle 0 counts as valid. The module argument is ignored.
bool platmod_is_valid_device_handle(platmod_t*, platmod_device_handle_t handle) { return handle == DEVICE_HANDLE; }

// Logs only. Reports arrive through the fake_platmod_push_* helpers, not through process.
platmod_error_t platmod_process(platmod_t*, int64_t) {
    log_call(__func__);
    return PLATMOD_ERROR_NO_ERROR;
}

int platmod_data_in_buffer(platmod_t*) { return 0; }

void platmod_clear_buffers(platmod_t*) { log_call(__func__); }

// Hands out an all-zero transports record and returns 0.
int platmod_get_wait_objects(platmod_t*, platmod_transports_t* transports) {
    log_call(__func__);
    if (transports != nullptr) {
        *transports = platmod_transports_t{};
    }
    return 0;
}

void platmod_release_wait_objects(platmod_t*) { log_call(__func__); }

platmod_error_t platmod_reconnect(platmod_t*) {
    log_call(__func__);
    return PLATMOD_ERROR_NO_ERROR;
}

// The scripted device never loses its link: a failure is what the script said.
bool platmod_device_link_lost(const platmod_t*) { return false; }

}  // extern "C"

// ---- Properties, streams and commands ----------------------------------------

namespace {

// The format attribute lets GCC and Clang check each caller's arguments against the format string.
void log_callf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats the name and arguments into one text and logs it, for example
// "platmod_command_set_algo_box_mode 2". Anything past 511 characters is cut. A hold request has
// to match this full text.
void log_callf(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_call(text);
}

// Looked up by the bare function name, so a scripted result applies whatever arguments a formatted
// call logged.
platmod_error_t result_of(const char* function) {
    std::lock_guard<std::mutex> guard(fake().lock);
    auto found = fake().results.find(function);
    return found == fake().results.end() ? PLATMOD_ERROR_NO_ERROR : found->second;
}

fake_platmod_values_t& values() { return *fake().values; }

// The subscribe and unsubscribe of one item.
platmod_error_t subscribe_item(const char* function, const char* item, void* callback, void* user_data) {
    log_call(function);
    const platmod_error_t result = result_of(function);
    if (result != PLATMOD_ERROR_NO_ERROR) {
        return result;
    }
    std::function<void(const char*)> report;
    {
        std::lock_guard<std::mutex> guard(fake().lock);
        // The callback is stored untyped. A test must cast it back to the item's callback type
        // before calling it.
        fake().subscriptions[item] = fake_platmod_subscription_t{callback, user_data};
        report = fake().on_subscribe;
    }
    if (report) {
        report(item);
    }
    // result is always PLATMOD_ERROR_NO_ERROR here, since failures returned earlier.
    return result;
}

platmod_error_t unsubscribe_item(const char* function, const char* item) {
    log_call(function);
    const platmod_error_t result = result_of(function);
    // The entry is removed only on success. Erasing an item that was never subscribed leaves the
    // map unchanged.
    if (result == PLATMOD_ERROR_NO_ERROR) {
        std::lock_guard<std::mutex> guard(fake().lock);
        fake().subscriptions.erase(item);
    }
    return result;
}

template <typename Value>
platmod_error_t get_value(const char* function, const Value& value, Value* out) {
    log_call(function);
    const platmod_error_t result = result_of(function);
    if (result == PLATMOD_ERROR_NO_ERROR && out != nullptr) {
        memcpy(out, &value, sizeof value);
    }
    return result;
}

template <typename Value>
platmod_error_t set_value(const char* function, Value* value, const Value& in) {
    const platmod_error_t result = result_of(function);
    if (result == PLATMOD_ERROR_NO_ERROR) {
        memcpy(value, &in, sizeof in);
    }
    return result;
}

// At most one emitter thread runs at a time. The thread reads stop at the top of each loop.
struct emitter_t {
    std::thread thread;
    std::atomic<bool> stop{false};
};
emitter_t& emitter() {
    static emitter_t instance;
    return instance;
}

}  // namespace

// Points at the object that reset assigns into, so a test may keep the pointer across resets.
fake_platmod_values_t* fake_platmod_values() { return fake().values.get(); }

// The key is the bare function name, e.g. "platmod_command_calibration_start". It is not the
// formatted text the log shows.
void fake_platmod_set_result(const char* function, platmod_error_t result) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().results[function] = result;
}

// The report runs on the thread that subscribed, after the subscription is stored and outside the
// lock.
void fake_platmod_on_subscribe(std::function<void(const char* item)> report) {
    std::lock_guard<std::mutex> guard(fake().lock);
    fake().on_subscribe = std::move(report);
}

fake_platmod_subscription_t fake_platmod_subscription(const char* item) {
    std::lock_guard<std::mutex> guard(fake().lock);
    auto found = fake().subscriptions.find(item);
    // An item never subscribed, or already unsubscribed, yields a value-initialised record.
    return found == fake().subscriptions.end() ? fake_platmod_subscription_t{} : found->second;
}

// Stops any previous emitter first. The period is 1,000,000 / per_second microseconds, with 0 or a
// negative rate treated as 1. For example, 60 per second gives 16666 µs. emit runs at once and
// then after each sleep.
void fake_platmod_start_emitter(std::function<void()> emit, int per_second) {
    fake_platmod_stop_emitter();
    emitter_t& e = emitter();
    e.stop = false;
    const auto period = std::chrono::microseconds(1'000'000 / std::max(per_second, 1));
    // Captures e by reference; the instance is a function-local static, so it outlives the thread.
    e.thread = std::thread([emit = std::move(emit), period, &e] {
        while (!e.stop.load()) {
            emit();
            std::this_thread::sleep_for(period);
        }
    });
}

// join can wait up to one emit plus one full period, because the thread only checks the flag
// between sleeps.
void fake_platmod_stop_emitter() {
    emitter_t& e = emitter();
    e.stop = true;
    if (e.thread.joinable()) {
        e.thread.join();
    }
}

// The module and handle are left unnamed, so every handle, valid or not, reaches the same values.
#define HANDLE_ARGS platmod_t *, platmod_device_handle_t

extern "C" {

// Property gets, sets, subscribes and unsubscribes.
#define FAKE_GET(name, member, type)                                                       \
    platmod_error_t platmod_property_##name##_get(HANDLE_ARGS, type* out) {                 \
        return get_value(__func__, values().member, out);                                  \
    }
// Logs before the null check, so a rejected null call still appears in the log. It returns
// INVALID_PARAMETER without consulting the scripted result.
#define FAKE_SET_POINTER(name, member, type)                                               \
    platmod_error_t platmod_property_##name##_set(HANDLE_ARGS, const type* value) {         \
        log_call(__func__);                                                                \
        return value == nullptr ? PLATMOD_ERROR_INVALID_PARAMETER                          \
                                : set_value(__func__, &values().member, *value);           \
    }
// Logs the value cast to int after the function name, e.g. "platmod_property_exclusive_mode_set
// 1". A hold request must match that text.
#define FAKE_SET_WORD(name, member, type)                                                  \
    platmod_error_t platmod_property_##name##_set(HANDLE_ARGS, type value) {                \
        log_callf("%s %d", __func__, static_cast<int>(value));                             \
        return set_value(__func__, &values().member, value);                               \
    }
// #name stringises the item. For example, FAKE_SUBSCRIBE(property_track_box, ...) defines
// platmod_property_track_box_subscribe and _unsubscribe, and records the subscription under
// "property_track_box".
#define FAKE_SUBSCRIBE(name, callback_type)                                                 \
    platmod_error_t platmod_##name##_subscribe(HANDLE_ARGS, callback_type callback, void* user_data) { \
        return subscribe_item(__func__, #name, reinterpret_cast<void*>(callback), user_data);   \
    }                                                                                       \
    platmod_error_t platmod_##name##_unsubscribe(HANDLE_ARGS) { return unsubscribe_item(__func__, #name); }

// Each property gets only the accessors listed here. Presence and ambient light level have only a
// subscribe and unsubscribe.
FAKE_GET(display_area, display_area, platmod_display_area_t)
FAKE_SET_POINTER(display_area, display_area, platmod_display_area_t)
FAKE_SUBSCRIBE(property_display_area, platmod_display_area_callback_t)
FAKE_GET(track_box, track_box, platmod_track_box_t)
FAKE_SUBSCRIBE(property_track_box, platmod_track_box_callback_t)
FAKE_GET(device_paused, device_paused, platmod_bool_t)
FAKE_SET_WORD(device_paused, device_paused, platmod_bool_t)
FAKE_SUBSCRIBE(property_device_paused, platmod_bool_callback_t)
FAKE_GET(device_name, device_name, platmod_device_name_t)
FAKE_GET(lens_configuration, lens_configuration, platmod_lens_configuration_t)
FAKE_SET_POINTER(lens_configuration, lens_configuration, platmod_lens_configuration_t)
FAKE_GET(calibration_active, calibration_active, platmod_bool_t)
FAKE_SUBSCRIBE(property_calibration_active, platmod_bool_callback_t)
FAKE_GET(calibration_id, calibration_id, int32_t)
FAKE_SUBSCRIBE(property_calibration_id, platmod_int_callback_t)
FAKE_GET(remote_wake_active, remote_wake_active, platmod_bool_t)
FAKE_SET_WORD(remote_wake_active, remote_wake_active, platmod_bool_t)
FAKE_GET(power_save_active, power_save_active, platmod_bool_t)
FAKE_SET_WORD(power_save_active, power_save_active, platmod_bool_t)
FAKE_SUBSCRIBE(property_power_save_active, platmod_bool_callback_t)
FAKE_GET(advanced_gaze_output_frequency, advanced_gaze_output_frequency, float)
FAKE_SUBSCRIBE(property_advanced_gaze_output_frequency, platmod_frequency_callback_t)
FAKE_GET(hardware_configuration, hardware_configuration, platmod_hardware_configuration_t)
FAKE_GET(enabled_eye, enabled_eye, platmod_enabled_eye_t)
FAKE_SET_WORD(enabled_eye, enabled_eye, platmod_enabled_eye_t)
FAKE_SUBSCRIBE(property_enabled_eye, platmod_enabled_eye_callback_t)
FAKE_GET(exclusive_mode, exclusive_mode, platmod_bool_t)
FAKE_SET_WORD(exclusive_mode, exclusive_mode, platmod_bool_t)
FAKE_SUBSCRIBE(property_exclusive_mode, platmod_bool_callback_t)
FAKE_GET(faults, faults, platmod_faults_t)
FAKE_SUBSCRIBE(property_faults, platmod_faults_callback_t)
FAKE_GET(warnings, warnings, platmod_warnings_t)
FAKE_SUBSCRIBE(property_warnings, platmod_warnings_callback_t)
FAKE_GET(lens_configuration_extended, lens_configuration_extended, platmod_lens_configuration_extended_t)
FAKE_SET_POINTER(lens_configuration_extended, lens_configuration_extended, platmod_lens_configuration_extended_t)
FAKE_GET(face_id_status, face_id_status, platmod_face_id_status_t)
FAKE_SUBSCRIBE(property_face_id_status, platmod_face_id_state_callback_t)
FAKE_GET(face_id_parameters, face_id_parameters, platmod_face_id_parameters_t)
FAKE_SET_POINTER(face_id_parameters, face_id_parameters, platmod_face_id_parameters_t)
FAKE_SUBSCRIBE(property_face_id_parameters, platmod_face_id_parameters_callback_t)
FAKE_GET(display_id, display_id, platmod_display_id_t)
FAKE_SUBSCRIBE(property_display_id, platmod_display_id_callback_t)
FAKE_GET(calibration_stimulus_points, calibration_stimulus_points, platmod_calibration_stimulus_points_t)
FAKE_SUBSCRIBE(property_presence, platmod_presence_callback_t)
FAKE_SUBSCRIBE(property_ambient_light_level, platmod_ambient_light_level_callback_t)

platmod_error_t platmod_property_advanced_gaze_output_frequency_set(HANDLE_ARGS, float value) {
    // Logged with %g, so a test must match the float as %g prints it.
    log_callf("%s %g", __func__, static_cast<double>(value));
    return set_value(__func__, &values().advanced_gaze_output_frequency, value);
}

// Hands the current frequency to the receiver in one call. Nothing is delivered on a scripted
// failure or with a null receiver.
platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(HANDLE_ARGS,
                                                                         platmod_frequency_receiver_t receiver,
                                                                         void* user_data) {
    log_call(__func__);
    const platmod_error_t result = result_of(__func__);
    if (result == PLATMOD_ERROR_NO_ERROR && receiver != nullptr) {
        receiver(values().advanced_gaze_output_frequency, user_data);
    }
    return result;
}

platmod_error_t platmod_property_device_name_set(HANDLE_ARGS, const platmod_device_name_t* value) {
    // Checks null before logging, unlike FAKE_SET_POINTER, so a rejected null name leaves no log
    // entry.
    if (value == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    // %.64s bounds the read to 64 characters, so a name that fills the field without a terminator
    // still logs safely.
    log_callf("%s %.64s", __func__, *value);
    const platmod_error_t result = result_of(__func__);
    if (result == PLATMOD_ERROR_NO_ERROR) memcpy(values().device_name, *value, sizeof values().device_name);
    return result;
}

platmod_error_t platmod_property_display_id_set(HANDLE_ARGS, const platmod_display_id_t* value) {
    if (value == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    // %.256s likewise bounds the read of the display id text.
    log_callf("%s %.256s", __func__, value->text);
    return set_value(__func__, &values().display_id, *value);
}

// Streams.
#define FAKE_STREAM(name) FAKE_SUBSCRIBE(name, platmod_##name##_callback_t)
// Each stream's subscription is stored under its own name, e.g. "stream_gaze_point" or
// "compound_stream_wearable".
FAKE_STREAM(stream_gaze_point)
FAKE_STREAM(stream_gaze_origin)
FAKE_STREAM(stream_eye_position_normalized)
FAKE_STREAM(stream_advanced_gaze)
FAKE_STREAM(stream_absolute_eye_openness)
FAKE_STREAM(stream_user_presence)
FAKE_STREAM(stream_head_pose)
FAKE_STREAM(compound_stream_wearable)
FAKE_STREAM(stream_image_collection)
FAKE_STREAM(stream_diagnostics_image)
FAKE_STREAM(stream_low_freq_head_position)
FAKE_STREAM(stream_low_freq_head_rotation)
FAKE_STREAM(stream_proximity_data_collection)
FAKE_STREAM(stream_multiple_faces)
FAKE_STREAM(stream_wearable_limited_image)
FAKE_STREAM(stream_wearable_foveated_gaze)
FAKE_STREAM(stream_wearable_entrance_pupil_position)
FAKE_STREAM(stream_primary_camera_image)
FAKE_STREAM(stream_secondary_camera_image)
FAKE_STREAM(stream_wearable_diagnostics_image)
FAKE_STREAM(stream_wearable_image)
FAKE_STREAM(stream_remote_gaze_point_responsive_combined)
FAKE_STREAM(stream_device_log)
FAKE_STREAM(compound_stream_user_position_guide)
FAKE_STREAM(compound_stream_wearable_consumer)
FAKE_STREAM(compound_stream_wearable_advanced)

platmod_error_t platmod_stream_custom_subscribe(HANDLE_ARGS, int32_t stream_index,
                                                platmod_stream_custom_callback_t callback, void* user_data) {
    log_callf("%s %d", __func__, stream_index);
    const platmod_error_t result = result_of(__func__);
    if (result == PLATMOD_ERROR_NO_ERROR) {
        std::lock_guard<std::mutex> guard(fake().lock);
        // Every stream index shares the one "stream_custom" entry, so the last custom subscription
        // wins.
        fake().subscriptions["stream_custom"] = fake_platmod_subscription_t{reinterpret_cast<void*>(callback), user_data};
    }
    return result;
}

platmod_error_t platmod_stream_custom_unsubscribe(HANDLE_ARGS, int32_t stream_index) {
    log_callf("%s %d", __func__, stream_index);
    // Returns the scripted result without removing the "stream_custom" entry.
    return result_of(__func__);
}

// Commands.
#define FAKE_COMMAND(name)                                                   \
    platmod_error_t platmod_command_##name(HANDLE_ARGS) {                   \
        log_call(__func__);                                                  \
        return result_of(__func__);                                          \
    }
// These commands only log and return their scripted result.
FAKE_COMMAND(calibration_start)
FAKE_COMMAND(calibration_stop)
FAKE_COMMAND(calibration_clear)
FAKE_COMMAND(calibration_compute_and_apply)

platmod_error_t platmod_command_calibration_collect_data_2d(HANDLE_ARGS, float x, float y) {
    // Logs both coordinates with %g. The 2D and 3D collect and discard commands store nothing.
    log_callf("%s %g %g", __func__, static_cast<double>(x), static_cast<double>(y));
    return result_of(__func__);
}

platmod_error_t platmod_command_calibration_discard_data_2d(HANDLE_ARGS, float x, float y) {
    log_callf("%s %g %g", __func__, static_cast<double>(x), static_cast<double>(y));
    return result_of(__func__);
}

platmod_error_t platmod_command_calibration_collect_data_3d(HANDLE_ARGS, float x, float y, float z) {
    log_callf("%s %g %g %g", __func__, static_cast<double>(x), static_cast<double>(y), static_cast<double>(z));
    return result_of(__func__);
}

platmod_error_t platmod_command_calibration_discard_data_3d(HANDLE_ARGS, float x, float y, float z) {
    log_callf("%s %g %g %g", __func__, static_cast<double>(x), static_cast<double>(y), static_cast<double>(z));
    return result_of(__func__);
}

platmod_error_t platmod_command_calibration_collect_data_per_eye_2d(HANDLE_ARGS, platmod_enabled_eye_t eye,
                                                                    platmod_enabled_eye_t* out_eye, float x, float y) {
    log_callf("%s %d %g %g", __func__, static_cast<int>(eye), static_cast<double>(x), static_cast<double>(y));
    const platmod_error_t result = result_of(__func__);
    // On success the eye reported back is whatever per_eye_result holds in the values, not the
    // requested eye.
    if (result == PLATMOD_ERROR_NO_ERROR && out_eye != nullptr) *out_eye = values().per_eye_result;
    return result;
}

platmod_error_t platmod_command_calibration_discard_data_per_eye_2d(HANDLE_ARGS, platmod_enabled_eye_t eye, float x,
                                                                    float y) {
    log_callf("%s %d %g %g", __func__, static_cast<int>(eye), static_cast<double>(x), static_cast<double>(y));
    return result_of(__func__);
}

platmod_error_t platmod_command_calibration_compute_and_apply_per_eye(HANDLE_ARGS, platmod_enabled_eye_t* out_eye) {
    log_call(__func__);
    const platmod_error_t result = result_of(__func__);
    if (result == PLATMOD_ERROR_NO_ERROR && out_eye != nullptr) *out_eye = values().per_eye_result;
    return result;
}

platmod_error_t platmod_command_calibration_retrieve(HANDLE_ARGS, platmod_data_receiver_t receiver, void* user_data) {
    log_call(__func__);
    const platmod_error_t result = result_of(__func__);
    if (result == PLATMOD_ERROR_NO_ERROR && receiver != nullptr) {
        const std::vector<uint8_t>& data = values().calibration;
        // Empty calibration data arrives as a null pointer with size 0.
        receiver(data.empty() ? nullptr : data.data(), data.size(), user_data);
    }
    return result;
}

platmod_error_t platmod_command_calibration_apply(HANDLE_ARGS, const void* data, size_t size) {
    log_callf("%s %zu", __func__, size);
    const platmod_error_t result = result_of(__func__);
    if (result == PLATMOD_ERROR_NO_ERROR) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Stores a copy of the applied bytes. A null data pointer stores empty data whatever size
        // says, while the log still records the given size.
        values().calibration.assign(bytes, bytes + (data == nullptr ? 0 : size));
    }
    return result;
}

platmod_error_t platmod_command_custom_command(HANDLE_ARGS, int32_t command, const void* data, size_t size,
                                               platmod_data_receiver_t receiver, void* user_data) {
    log_callf("%s %d %zu", __func__, command, size);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The request is stored before the scripted result is read, so even a failing call leaves its
    // bytes for the test to check.
    values().custom_request.assign(bytes, bytes + (data == nullptr ? 0 : size));
    const platmod_error_t result = result_of(__func__);
    // The receiver is called only when custom_calls_receiver is set, which is the default.
    if (result == PLATMOD_ERROR_NO_ERROR && receiver != nullptr && values().custom_calls_receiver) {
        const std::vector<uint8_t>& response = values().custom_response;
        // custom_response_null forces a null pointer while still passing the response's size.
        receiver(values().custom_response_null || response.empty() ? nullptr : response.data(), response.size(),
                 user_data);
    }
    return result;
}

platmod_error_t platmod_command_timestamp_get(HANDLE_ARGS, int64_t* out_us) {
    // Goes through get_value, so it is logged and can be scripted to fail like a property get.
    return get_value(__func__, values().timestamp_us, out_us);
}

platmod_error_t platmod_command_force_frame_sequence(HANDLE_ARGS, int32_t first, int32_t second) {
    log_callf("%s %d %d", __func__, first, second);
    return result_of(__func__);
}

platmod_error_t platmod_command_set_algo_box_mode(HANDLE_ARGS, int32_t mode) {
    log_callf("%s %d", __func__, mode);
    return result_of(__func__);
}

platmod_error_t platmod_command_diagnostic_images_retrieve(HANDLE_ARGS, platmod_diagnostic_images_receiver_t receiver,
                                                          void* user_data) {
    log_call(__func__);
    const platmod_error_t result = result_of(__func__);
    if (result == PLATMOD_ERROR_NO_ERROR && receiver != nullptr) receiver(&values().diagnostic_images, user_data);
    return result;
}

platmod_error_t platmod_command_log_files_retrieve(HANDLE_ARGS, platmod_log_files_receiver_t receiver,
                                                   void* user_data) {
    log_call(__func__);
    const platmod_error_t result = result_of(__func__);
    if (result == PLATMOD_ERROR_NO_ERROR && receiver != nullptr) receiver(&values().log_files, user_data);
    return result;
}

platmod_error_t platmod_command_face_id_enroll_clear(HANDLE_ARGS, const uint32_t* value) {
    // A null value is logged as 0.
    log_callf("%s %u", __func__, value == nullptr ? 0u : *value);
    return result_of(__func__);
}

platmod_error_t platmod_command_face_id_enroll(HANDLE_ARGS, uint32_t value, uint32_t* out_status) {
    log_callf("%s %u", __func__, value);
    const platmod_error_t result = result_of(__func__);
    // On success, out_status receives enroll_status from the values, whatever value was passed in.
    if (result == PLATMOD_ERROR_NO_ERROR && out_status != nullptr) *out_status = values().enroll_status;
    return result;
}

}  // extern "C"

// Names the logged text to hold, including arguments for formatted calls. A second request before
// any call matches replaces the first.
void fake_platmod_hold_next_call(const char* function) {
    std::lock_guard<std::mutex> guard(held().lock);
    held().function = function;
}

bool fake_platmod_wait_for_held_call() {
    held_call_t& h = held();
    std::unique_lock<std::mutex> guard(h.lock);
    // Waits up to 20 seconds for a call to park. It returns false on timeout, and true once a call
    // is held.
    return h.changed.wait_for(guard, std::chrono::seconds(20), [&h] { return h.holding; });
}

void fake_platmod_release_held_call() {
    held_call_t& h = held();
    std::lock_guard<std::mutex> guard(h.lock);
    // Wakes the held call, which logs "<name> returned" and then continues.
    h.released = true;
    h.changed.notify_all();
}
