// The tracker fake's functions: each logs its call and answers from the
// script; see fake_tracker_client.h for what a reply means per function.
#include "fake_tracker_client.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <type_traits>

namespace {

// Marks memory as a live fake record: record_of accepts the caller's memory only while this value
// sits at its start, and tear_down clears it.
constexpr uint32_t FAKE_MAGIC = 0x46414b45;
// One signal per wait object handed out by tracker_acquire_transports, in that order: client, call
// pending, call done, data arrived.
constexpr int WAIT_COUNT = 4;

// Lives at the start of the caller's tracker memory.
struct fake_tracker_record {
    // FAKE_MAGIC while the tracker is live; 0 once tear_down has run.
    uint32_t magic;
    // The caller's config copied at create, url forced to end in a terminator; actions read their
    // callbacks and user_data from here.
    tracker_config_t config;
    logging_setup logging;
    // Tells a null allocator apart from a copied one, since alloc alone cannot show that none was
    // given.
    bool has_alloc;
    tracker_custom_alloc_t alloc;
    // Once created, entry i lives in signal_memory[i]; each is null before creation and after
    // tear_down.
    transport_signal_t* signals[WAIT_COUNT];
    // Buffers handed to transport_signal_create, aligned to 16 bytes like the services fake's
    // slots.
    alignas(16) unsigned char signal_memory[WAIT_COUNT][TRANSPORT_SIGNAL_MIN_SIZE];
};
// tracker_create rejects memory smaller than TRACKER_MEMORY_SIZE, so this check guarantees that a
// record placed at the start of an accepted buffer always fits.
static_assert(sizeof(fake_tracker_record) <= TRACKER_MEMORY_SIZE);

// Reported by tracker_get_protocol_version when no output is scripted; set_protocol_version
// changes it and reset restores this default.
std::atomic<uint32_t> protocol_version{0x10008};
// Answers tracker_main_link_lost; atomic so a test thread can flip it while the module under test
// polls from another.
std::atomic<bool> link_lost{false};
// The latest tracker created successfully; tear_down clears it only while it still points at the
// record being torn down.
std::atomic<tracker_t*> last{nullptr};

// A null pointer or memory whose first word is not FAKE_MAGIC gives null, so every call on a
// destroyed or foreign tracker finds no record.
fake_tracker_record* record_of(const tracker_t* tracker) {
    auto* record = reinterpret_cast<fake_tracker_record*>(const_cast<tracker_t*>(tracker));
    return record != nullptr && record->magic == FAKE_MAGIC ? record : nullptr;
}

// Actions run with the user_data from the config given at create; a dead tracker gives null.
void* user_data_of(const tracker_t* tracker) {
    fake_tracker_record* record = record_of(tracker);
    return record != nullptr ? record->config.user_data : nullptr;
}

// Keys by function address and returns the index of the new log entry, which callers use to
// overwrite the logged result with what they actually return.
template <class F>
size_t take(F* function, const char* name, fake_script::bytes_t input, fake_script::reply_t* reply) {
    return fake_tracker::table().take(fake_script::key_of(function), name, std::move(input), reply);
}

// The common path: log, run the actions, write the output, return the result.
template <class F, class... In>
tracker_error_t answer(F* function, const char* name, tracker_t* tracker, void* out, size_t out_size,
                       const In&... in) {
    fake_script::reply_t reply;
    take(function, name, fake_script::pack(in...), &reply);
    // Unlike the services fake, actions here always receive the config's user_data rather than
    // null.
    fake_script::run_during(reply, tracker, user_data_of(tracker));
    fake_script::write_output(reply, out, out_size, name);
    return static_cast<tracker_error_t>(reply.result);
}

// As answer, with each item handed to deliver(item) after the actions.
template <class F, class Deliver, class... In>
tracker_error_t answer_items(F* function, const char* name, tracker_t* tracker, Deliver deliver,
                             const In&... in) {
    fake_script::reply_t reply;
    take(function, name, fake_script::pack(in...), &reply);
    fake_script::run_during(reply, tracker, user_data_of(tracker));
    // Items go out in script order, only after every action has run; the scripted result is
    // returned whatever the items were.
    for (const fake_script::bytes_t& item : reply.items) deliver(item);
    return static_cast<tracker_error_t>(reply.result);
}

// Aborts on any size mismatch, for example an 8-byte item read as a float; memcpy is used because
// the item's bytes carry no alignment for T.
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

// A text item handed to a name receiver, terminated whatever the script gave.
std::string item_text(const fake_script::bytes_t& item) {
    // strnlen stops at the first zero byte or at the item's end, so the bytes a, b, 0, c, d give
    // "ab" and an item with no zero byte is used whole.
    return std::string(reinterpret_cast<const char*>(item.data()),
                       strnlen(reinterpret_cast<const char*>(item.data()), item.size()));
}

template <class T>
auto deliver_record(void (*receiver)(const T*, void*), void* user_data, const char* name) {
    return [=](const fake_script::bytes_t& item) {
        const T record = item_as<T>(item, name);
        if (receiver != nullptr) receiver(&record, user_data);
    };
}

// The string lives only for the receiver's call, so a receiver that keeps the name must copy it.
auto deliver_name(tracker_name_receiver_t receiver, void* user_data) {
    return [=](const fake_script::bytes_t& item) {
        const std::string name = item_text(item);
        if (receiver != nullptr) receiver(name.c_str(), user_data);
    };
}

// Passes the item's own bytes and size without copying; an empty item reaches the receiver with
// size 0.
auto deliver_blob(void (*receiver)(const void*, size_t, void*), void* user_data) {
    return [=](const fake_script::bytes_t& item) {
        if (receiver != nullptr) receiver(item.data(), item.size(), user_data);
    };
}

// Logs a callback delivery under a null key, so no script answers it and the reply is discarded;
// the result is then stored in that entry through its index.
void log_delivery(const char* name, int result) {
    fake_script::reply_t ignored;
    const size_t index = fake_tracker::table().take(nullptr, name, {}, &ignored);
    fake_tracker::table().set_result(index, result);
}

template <class Callback, class... Args>
void deliver(const char* name, Callback callback, Args... args) {
    log_delivery(name, callback != nullptr ? callback(args...) : -1);
}

// Signals are destroyed and nulled, then the magic cleared, so every later call on this memory
// finds no record. last is reset only when it still names this record, leaving a newer tracker's
// pointer alone.
void tear_down(fake_tracker_record* record) {
    for (int i = 0; i < WAIT_COUNT; ++i) {
        if (record->signals[i] != nullptr) transport_signal_destroy(record->signals[i]);
        record->signals[i] = nullptr;
    }
    record->magic = 0;
    tracker_t* expected = reinterpret_cast<tracker_t*>(record);
    last.compare_exchange_strong(expected, nullptr);
}

}  // namespace

namespace fake_tracker {

fake_script::table_t& table() {
    static fake_script::table_t instance;
    return instance;
}

// Names come out in call order, callback deliveries included under their labels.
std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const call_t& call : table().calls()) names.push_back(call.function);
    return names;
}

// Restores the protocol version and link flag; live trackers and last_tracker are not touched.
void reset() {
    table().reset();
    protocol_version = 0x10008;
    link_lost = false;
}

// Each generated action looks the record up and, for a dead or foreign tracker, returns without
// logging anything; otherwise the row copied into the action goes to the configured callback with
// the config's user_data, whatever user_data the runner passed.
#define FAKE_ACTION(fn, record_type, member, label)                                    \
    action_t fn(const record_type& row) {                                              \
        return [row](void* client, void*) {                                            \
            fake_tracker_record* record = record_of(static_cast<tracker_t*>(client));  \
            if (record == nullptr) return;                                             \
            deliver(label, record->config.member, record->config.user_data, &row);     \
        };                                                                             \
    }
FAKE_ACTION(gaze, tracker_gaze_data_t, gaze_callback, "callback:gaze")
FAKE_ACTION(presence, tracker_presence_data_t, presence_callback, "callback:presence")
FAKE_ACTION(wearable, tracker_wearable_data_t, wearable_callback, "callback:wearable")
FAKE_ACTION(digital_syncport, tracker_digital_syncport_data_t, digital_syncport_callback,
            "callback:digital_syncport")
FAKE_ACTION(notification, tracker_notification_t, notification_callback, "callback:notification")
#undef FAKE_ACTION

#define FAKE_PIXEL_ACTION(fn, record_type, member, label)                                       \
    action_t fn(const record_type& row, bytes_t pixels) {                                       \
        return [row, pixels](void* client, void*) {                                             \
            fake_tracker_record* record = record_of(static_cast<tracker_t*>(client));           \
            if (record == nullptr) return;                                                      \
            deliver(label, record->config.member, record->config.user_data, &row,               \
                    static_cast<const void*>(pixels.data()));                                   \
        };                                                                                      \
    }
FAKE_PIXEL_ACTION(image, tracker_image_t, image_callback, "callback:image")
FAKE_PIXEL_ACTION(clean_ir, tracker_clean_ir_t, clean_ir_callback, "callback:clean_ir")
FAKE_PIXEL_ACTION(diagnostics_image, tracker_diagnostics_image_t, diagnostics_image_callback,
                  "callback:diagnostics_image")
FAKE_PIXEL_ACTION(image_collection, tracker_image_collection_t, image_collection_callback,
                  "callback:image_collection")
#undef FAKE_PIXEL_ACTION

action_t custom(bytes_t data) {
    // An empty blob is delivered with a null data pointer and size 0; otherwise data points into
    // the action's own copy, valid during the callback.
    return [data](void* client, void*) {
        fake_tracker_record* record = record_of(static_cast<tracker_t*>(client));
        if (record == nullptr) return;
        tracker_custom_data_t row{};
        row.data_size = data.size();
        row.data = data.empty() ? nullptr : data.data();
        deliver("callback:custom", record->config.custom_callback, record->config.user_data,
                static_cast<const tracker_custom_data_t*>(&row));
    };
}

void run(tracker_t* tracker, const action_t& action) {
    // A null tracker or an empty action does nothing; the action runs on the calling thread with
    // the config's user_data.
    if (tracker != nullptr && action) action(tracker, user_data_of(tracker));
}

// Null before any successful create and after that tracker has been torn down.
tracker_t* last_tracker() { return last.load(); }

// Null for a dead tracker; otherwise the stored copy, url already terminated.
const tracker_config_t* config_of(const tracker_t* tracker) {
    fake_tracker_record* record = record_of(tracker);
    return record != nullptr ? &record->config : nullptr;
}

// Null both for a dead tracker and for one created without an allocator.
const tracker_custom_alloc_t* allocator_of(const tracker_t* tracker) {
    fake_tracker_record* record = record_of(tracker);
    return record != nullptr && record->has_alloc ? &record->alloc : nullptr;
}

// A default-constructed logging_setup for a dead tracker.
logging_setup logging_of(const tracker_t* tracker) {
    fake_tracker_record* record = record_of(tracker);
    return record != nullptr ? record->logging : logging_setup{};
}

// Takes effect on the next tracker_get_protocol_version that has no scripted output.
void set_protocol_version(uint32_t version) { protocol_version = version; }

// Read by tracker_main_link_lost on any thread; reset sets it back to false.
void set_link_lost(bool lost) { link_lost = lost; }

// which is used directly as the index into signals, so it names the same position as in
// tracker_acquire_transports; a dead tracker is ignored.
void raise(tracker_t* tracker, wait_t which) {
    fake_tracker_record* record = record_of(tracker);
    if (record != nullptr && record->signals[which] != nullptr) transport_signal_raise(record->signals[which]);
}

}  // namespace fake_tracker

// ---- The tracker client's functions ---------------------------------------------

namespace {

// Indexed by error code; any code past the last name is formatted instead.
const char* const ERROR_NAMES[] = {
    "TRACKER_ERROR_NO_ERROR",          "TRACKER_ERROR_INTERNAL",
    "TRACKER_ERROR_NOT_SUPPORTED",     "TRACKER_ERROR_INVALID_PARAMETER",
    "TRACKER_ERROR_CONNECTION_FAILED", "TRACKER_ERROR_BUFFER_TOO_SMALL",
    "TRACKER_ERROR_ALLOCATION_FAILED", "TRACKER_ERROR_OPERATION_FAILED",
    "TRACKER_ERROR_FIRMWARE_NO_RESPONSE", "TRACKER_ERROR_BAD_STATE",
    "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS",
};
// One buffer per thread, so a formatted text stays valid until the next unknown error is formatted
// on that thread.
thread_local char undefined_error_text[64];

// Looked up by protocol stream type; types past the table's twelve entries give
// TRACKER_STREAM_ID_OTHER.
constexpr uint32_t STREAM_ID_OF_PROTOCOL[] = {0, 1, 2, 3, 13, 4, 5, 6, 7, 8, 9, 11};
// Looked up by stream id; ids past the table's twelve entries give 0.
constexpr uint32_t PROTOCOL_OF_STREAM_ID[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 0, 11};

}  // namespace

const char* tracker_string_from_error(tracker_error_t error) {
    // Example: error 0x20 is past the names and gives "Undefined tracker error (0x20)."
    if (error < std::size(ERROR_NAMES)) return ERROR_NAMES[error];
    std::snprintf(undefined_error_text, sizeof undefined_error_text, "Undefined tracker error (0x%x).",
                  static_cast<unsigned>(error));
    return undefined_error_text;
}

uint32_t tracker_stream_id_from_protocol(uint32_t protocol_stream_type) {
    // Example: type 12 is past the table and gives TRACKER_STREAM_ID_OTHER.
    return protocol_stream_type < std::size(STREAM_ID_OF_PROTOCOL) ? STREAM_ID_OF_PROTOCOL[protocol_stream_type]
                                                                    : TRACKER_STREAM_ID_OTHER;
}

uint32_t tracker_protocol_from_stream_id(uint32_t stream_id) {
    // Example: stream id 12 is past the table and gives 0.
    return stream_id < std::size(PROTOCOL_OF_STREAM_ID) ? PROTOCOL_OF_STREAM_ID[stream_id] : 0;
}

tracker_error_t tracker_create(tracker_t** out, const tracker_config_t* config, const tracker_custom_alloc_t* alloc,
                               logging_setup logging, void* memory, size_t memory_size,
                               tracker_post_connect_t callback, void* user_data) {
    fake_script::reply_t reply;
    // The call is logged, and a scripted reply consumed, before any argument check, so even a
    // rejected create appears in the log; a null config logs a null URL.
    const size_t index = take(tracker_create, "tracker_create",
                              fake_script::pack(config != nullptr ? config->url : nullptr), &reply);
    // Overwrites the logged result with what each failure path actually returns.
    auto finish = [index](tracker_error_t result) {
        fake_tracker::table().set_result(index, result);
        return result;
    };
    // out, config and memory must be non-null, memory pointer-aligned, and an allocator, when
    // given, must carry both functions.
    if (out == nullptr || config == nullptr || memory == nullptr ||
        reinterpret_cast<uintptr_t>(memory) % alignof(void*) != 0 ||
        (alloc != nullptr && (alloc->alloc_func == nullptr || alloc->free_func == nullptr)))
        return finish(TRACKER_ERROR_INVALID_PARAMETER);
    // Size is checked only after the parameters; *out is cleared only when both checks pass, so a
    // rejected call leaves it untouched.
    if (memory_size < TRACKER_MEMORY_SIZE) return finish(TRACKER_ERROR_BUFFER_TOO_SMALL);
    *out = nullptr;
    // A scripted failure returns before the caller's memory is touched.
    if (reply.result != TRACKER_ERROR_NO_ERROR) return finish(static_cast<tracker_error_t>(reply.result));

    // Zeroing first leaves every field not set below, all the signal pointers included, at zero.
    std::memset(memory, 0, TRACKER_MEMORY_SIZE);
    auto* record = new (memory) fake_tracker_record{};
    record->magic = FAKE_MAGIC;
    record->config = *config;
    // Guarantees a terminated URL even when the caller filled all TRACKER_URL_SIZE bytes.
    record->config.url[TRACKER_URL_SIZE - 1] = '\0';
    record->logging = logging;
    record->has_alloc = alloc != nullptr;
    if (alloc != nullptr) record->alloc = *alloc;
    // A failed signal creation tears down the signals already made and reports
    // TRACKER_ERROR_INTERNAL.
    for (int i = 0; i < WAIT_COUNT; ++i) {
        if (transport_signal_create(&record->signals[i], record->signal_memory[i], sizeof record->signal_memory[i],
                                    logging) != TRANSPORT_ERROR_NO_ERROR) {
            tear_down(record);
            return finish(TRACKER_ERROR_INTERNAL);
        }
    }
    auto* tracker = reinterpret_cast<tracker_t*>(record);
    // Actions run before the post-connect callback, with the config's user_data, so they can
    // already deliver stream data to the configured callbacks.
    fake_script::run_during(reply, tracker, record->config.user_data);
    // A failing post-connect callback tears the record down, and its result becomes both the
    // return value and the logged result.
    if (callback != nullptr) {
        const tracker_error_t called = callback(tracker, user_data);
        if (called != TRACKER_ERROR_NO_ERROR) {
            tear_down(record);
            return finish(called);
        }
    }
    // last is set only on full success.
    last = tracker;
    *out = tracker;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_reconnect(tracker_t* tracker, tracker_post_connect_t callback, void* user_data) {
    fake_script::reply_t reply;
    // Logged before the record check, so a reconnect on a dead tracker still appears, with
    // TRACKER_ERROR_INTERNAL as its result.
    const size_t index = take(tracker_reconnect, "tracker_reconnect", {}, &reply);
    if (record_of(tracker) == nullptr) {
        fake_tracker::table().set_result(index, TRACKER_ERROR_INTERNAL);
        return TRACKER_ERROR_INTERNAL;
    }
    // A scripted failure returns without running actions or the callback.
    if (reply.result != TRACKER_ERROR_NO_ERROR) return static_cast<tracker_error_t>(reply.result);
    fake_script::run_during(reply, tracker, user_data_of(tracker));
    // Without a callback the logged result is left as take recorded it.
    if (callback == nullptr) return TRACKER_ERROR_NO_ERROR;
    const tracker_error_t called = callback(tracker, user_data);
    // The callback's result becomes both the logged result and the return value.
    fake_tracker::table().set_result(index, called);
    return called;
}

tracker_error_t tracker_destroy(tracker_t* tracker) {
    fake_script::reply_t reply;
    // Logged before the record check, so destroying a dead tracker is logged with
    // TRACKER_ERROR_INTERNAL.
    const size_t index = take(tracker_destroy, "tracker_destroy", {}, &reply);
    fake_tracker_record* record = record_of(tracker);
    if (record == nullptr) {
        fake_tracker::table().set_result(index, TRACKER_ERROR_INTERNAL);
        return TRACKER_ERROR_INTERNAL;
    }
    // Teardown happens whatever the scripted result, so a scripted failure still leaves the
    // tracker dead; no actions run.
    tear_down(record);
    return static_cast<tracker_error_t>(reply.result);
}

tracker_error_t tracker_process_data(tracker_t* tracker) {
    return answer(tracker_process_data, "tracker_process_data", tracker, nullptr, 0);
}

tracker_error_t tracker_acquire_transports(tracker_t* tracker, tracker_transports_t* transports) {
    fake_script::reply_t reply;
    take(tracker_acquire_transports, "tracker_acquire_transports", {}, &reply);
    // Actions run before the transports are filled in.
    fake_script::run_during(reply, tracker, user_data_of(tracker));
    fake_tracker_record* record = record_of(tracker);
    // Nothing is written on a failing result, a dead tracker or a null transports.
    if (reply.result == TRACKER_ERROR_NO_ERROR && record != nullptr && transports != nullptr) {
        transports->client_wait = transport_signal_get_wait_object(record->signals[0]);
        transports->call_pending_wait = transport_signal_get_wait_object(record->signals[1]);
        transports->call_done_wait = transport_signal_get_wait_object(record->signals[2]);
        transports->data_arrived_wait = transport_signal_get_wait_object(record->signals[3]);
        // With no scripted output the lock counts as taken; a first output byte of 0 reports it as
        // not taken.
        transports->lock_taken = reply.output.empty() || reply.output[0] != 0;
    }
    return static_cast<tracker_error_t>(reply.result);
}

// Returns at once: the fake's time is the script's.
tracker_error_t tracker_pause_on_link(tracker_t* tracker, int64_t duration_us) {
    // The duration is logged as an int64_t.
    return answer(tracker_pause_on_link, "tracker_pause_on_link", tracker, nullptr, 0, duration_us);
}

tracker_error_t tracker_release_transports(tracker_t* tracker) {
    return answer(tracker_release_transports, "tracker_release_transports", tracker, nullptr, 0);
}

tracker_error_t tracker_timesync(tracker_t* tracker, tracker_timesync_t* sample) {
    return answer(tracker_timesync, "tracker_timesync", tracker, sample, sizeof *sample);
}

tracker_error_t tracker_get_device_info(tracker_t* tracker, tracker_device_info_t* info) {
    return answer(tracker_get_device_info, "tracker_get_device_info", tracker, info, sizeof *info);
}

tracker_error_t tracker_enumerate_stream_types(tracker_t* tracker, tracker_stream_type_receiver_t receiver,
                                               void* user_data) {
    return answer_items(tracker_enumerate_stream_types, "tracker_enumerate_stream_types", tracker,
                        deliver_record(receiver, user_data, "tracker_enumerate_stream_types"));
}

tracker_error_t tracker_enumerate_stream_type_columns(tracker_t* tracker, tracker_stream_id_t stream_id,
                                                      tracker_stream_type_column_receiver_t receiver,
                                                      void* user_data) {
    return answer_items(tracker_enumerate_stream_type_columns, "tracker_enumerate_stream_type_columns", tracker,
                        deliver_record(receiver, user_data, "tracker_enumerate_stream_type_columns"), stream_id);
}

// Not logged; the link stands unless a test says otherwise, and a failure is
// what the script said.
bool tracker_main_link_lost(const tracker_t*) { return link_lost.load(); }
// Nor is any request known to have been answered: a module that asks takes
// every failure as the device's silence.
bool tracker_answered_last_request(const tracker_t*) { return false; }
// Not logged and never true, as with the two functions above.
bool tracker_clock_unanswered(const tracker_t*) { return false; }

tracker_error_t tracker_get_protocol_version(const tracker_t*, uint32_t* version) {
    fake_script::reply_t reply;
    take(tracker_get_protocol_version, "tracker_get_protocol_version", {}, &reply);
    // A null version still logs the call and consumes the reply, then returns
    // TRACKER_ERROR_INTERNAL; no actions run in this request.
    if (version == nullptr) return TRACKER_ERROR_INTERNAL;
    // With no scripted output the value from set_protocol_version, or its default after reset, is
    // reported.
    if (reply.output.empty()) {
        *version = protocol_version.load();
    } else {
        fake_script::write_output(reply, version, sizeof *version, "tracker_get_protocol_version");
    }
    return static_cast<tracker_error_t>(reply.result);
}

// ---- Named settings, extensions, commands, files and power -------------------------

#define FAKE_NAME_GET(fn)                                                 \
    tracker_error_t fn(tracker_t* tracker, char (*name)[64]) {            \
        return answer(fn, #fn, tracker, name, sizeof *name);              \
    }
// Logs the name as packed text; the caller's string is not kept.
#define FAKE_NAME_SET(fn)                                                 \
    tracker_error_t fn(tracker_t* tracker, const char* name) {            \
        return answer(fn, #fn, tracker, nullptr, 0, name);                \
    }
// Each scripted item becomes one terminated name for the receiver.
#define FAKE_NAME_LIST(fn)                                                                     \
    tracker_error_t fn(tracker_t* tracker, tracker_name_receiver_t receiver, void* user_data) { \
        return answer_items(fn, #fn, tracker, deliver_name(receiver, user_data));              \
    }
// Getters copy scripted output into the caller's 64-char buffer, setters log the given name, and
// lists hand each item to the receiver as a name.
FAKE_NAME_GET(tracker_get_device_name)
FAKE_NAME_SET(tracker_set_device_name)
FAKE_NAME_GET(tracker_get_illumination_mode)
FAKE_NAME_SET(tracker_set_illumination_mode)
FAKE_NAME_LIST(tracker_enumerate_illumination_modes)
FAKE_NAME_GET(tracker_get_face_type)
FAKE_NAME_SET(tracker_set_face_type)
FAKE_NAME_LIST(tracker_enumerate_face_types)
FAKE_NAME_LIST(tracker_persistent_file_enumerate)
#undef FAKE_NAME_GET
#undef FAKE_NAME_SET
#undef FAKE_NAME_LIST

tracker_error_t tracker_enumerate_extensions(tracker_t* tracker, tracker_extension_receiver_t receiver,
                                             void* user_data) {
    // Each item must be exactly the size of the record the receiver takes, or the call aborts.
    return answer_items(tracker_enumerate_extensions, "tracker_enumerate_extensions", tracker,
                        deliver_record(receiver, user_data, "tracker_enumerate_extensions"));
}
tracker_error_t tracker_enumerate_enabled_extensions(tracker_t* tracker, tracker_extension_receiver_t receiver,
                                                     void* user_data) {
    return answer_items(tracker_enumerate_enabled_extensions, "tracker_enumerate_enabled_extensions", tracker,
                        deliver_record(receiver, user_data, "tracker_enumerate_enabled_extensions"));
}
tracker_error_t tracker_enable_extension(tracker_t* tracker, unsigned int extension) {
    // The extension number is logged; no output is written.
    return answer(tracker_enable_extension, "tracker_enable_extension", tracker, nullptr, 0, extension);
}
tracker_error_t tracker_get_lowblinkmode(tracker_t* tracker, unsigned int* mode) {
    // The scripted output is copied into mode, which is offered sizeof(unsigned int).
    return answer(tracker_get_lowblinkmode, "tracker_get_lowblinkmode", tracker, mode, sizeof *mode);
}
tracker_error_t tracker_set_lowblinkmode(tracker_t* tracker, unsigned int mode) {
    return answer(tracker_set_lowblinkmode, "tracker_set_lowblinkmode", tracker, nullptr, 0, mode);
}
tracker_error_t tracker_force_frame_sequence(tracker_t* tracker, int first, int second) {
    // Both values are logged in argument order.
    return answer(tracker_force_frame_sequence, "tracker_force_frame_sequence", tracker, nullptr, 0, first, second);
}
tracker_error_t tracker_set_algo_box_mode(tracker_t* tracker, int mode) {
    return answer(tracker_set_algo_box_mode, "tracker_set_algo_box_mode", tracker, nullptr, 0, mode);
}
tracker_error_t tracker_send_custom_command(tracker_t* tracker, const void* data, size_t size,
                                            tracker_blob_receiver_t receiver, void* user_data) {
    // The command is logged as a raw block of size bytes; each scripted item goes back to the
    // receiver as one reply blob.
    return answer_items(tracker_send_custom_command, "tracker_send_custom_command", tracker,
                        deliver_blob(receiver, user_data), fake_script::block_t{data, size});
}
tracker_error_t tracker_diagnostics_dump_images(tracker_t* tracker, int first, int second) {
    return answer(tracker_diagnostics_dump_images, "tracker_diagnostics_dump_images", tracker, nullptr, 0, first,
                  second);
}
tracker_error_t tracker_diagnostics_get_data(tracker_t* tracker, int kind, tracker_blob_receiver_t receiver,
                                             void* user_data) {
    // kind is logged; each scripted item reaches the receiver as one blob.
    return answer_items(tracker_diagnostics_get_data, "tracker_diagnostics_get_data", tracker,
                        deliver_blob(receiver, user_data), kind);
}
tracker_error_t tracker_persistent_file_read(tracker_t* tracker, const char* name, tracker_blob_receiver_t receiver,
                                             void* user_data) {
    // The file name is logged; each scripted item reaches the receiver as one blob.
    return answer_items(tracker_persistent_file_read, "tracker_persistent_file_read", tracker,
                        deliver_blob(receiver, user_data), name);
}
tracker_error_t tracker_persistent_file_write(tracker_t* tracker, const char* name, const void* data, size_t size) {
    // Logs the name, then the data as a block of size bytes.
    return answer(tracker_persistent_file_write, "tracker_persistent_file_write", tracker, nullptr, 0, name,
                  fake_script::block_t{data, size});
}
tracker_error_t tracker_persistent_file_erase(tracker_t* tracker, const char* name) {
    return answer(tracker_persistent_file_erase, "tracker_persistent_file_erase", tracker, nullptr, 0, name);
}

// Requests whose only argument is the tracker: logged with no input, actions run and the scripted
// result returned.
#define FAKE_PLAIN(fn) \
    tracker_error_t fn(tracker_t* tracker) { return answer(fn, #fn, tracker, nullptr, 0); }
FAKE_PLAIN(tracker_power_save_activate)
FAKE_PLAIN(tracker_power_save_deactivate)
FAKE_PLAIN(tracker_remote_wake_activate)
FAKE_PLAIN(tracker_remote_wake_deactivate)

// ---- Stream subscriptions ---------------------------------------------------------

FAKE_PLAIN(tracker_gaze_start)
FAKE_PLAIN(tracker_gaze_stop)
FAKE_PLAIN(tracker_image_start)
FAKE_PLAIN(tracker_image_stop)
FAKE_PLAIN(tracker_clean_ir_start)
FAKE_PLAIN(tracker_clean_ir_stop)
FAKE_PLAIN(tracker_presence_start)
FAKE_PLAIN(tracker_presence_stop)
FAKE_PLAIN(tracker_wearable_start)
FAKE_PLAIN(tracker_wearable_stop)
FAKE_PLAIN(tracker_custom_stream_start)
FAKE_PLAIN(tracker_custom_stream_stop)
FAKE_PLAIN(tracker_diagnostics_image_start)
FAKE_PLAIN(tracker_diagnostics_image_stop)
FAKE_PLAIN(tracker_digital_syncport_data_start)
FAKE_PLAIN(tracker_digital_syncport_data_stop)
FAKE_PLAIN(tracker_image_collection_start)
FAKE_PLAIN(tracker_image_collection_stop)

// ---- Display area, lens, calibration, frequencies, track box, device state --------

#define FAKE_GET(fn, type) \
    tracker_error_t fn(tracker_t* tracker, type* out) { return answer(fn, #fn, tracker, out, sizeof *out); }
#define FAKE_SET(fn, type) \
    tracker_error_t fn(tracker_t* tracker, type in) { return answer(fn, #fn, tracker, nullptr, 0, in); }
FAKE_GET(tracker_get_display_area, tracker_display_area_t)
FAKE_SET(tracker_set_display_area, const tracker_display_area_t*)
FAKE_GET(tracker_display_area_writable, uint32_t)
FAKE_GET(tracker_get_lens_configuration, tracker_lens_configuration_t)
FAKE_SET(tracker_set_lens_configuration, const tracker_lens_configuration_t*)
FAKE_GET(tracker_lens_configuration_writable, uint32_t)

FAKE_PLAIN(tracker_calibration_start)
FAKE_SET(tracker_calibration_start_ex, tracker_enabled_eye_t)
FAKE_PLAIN(tracker_calibration_stop)
FAKE_PLAIN(tracker_calibration_clear)
tracker_error_t tracker_calibration_add_point(tracker_t* tracker, float x, float y) {
    // Coordinates are logged as floats in argument order.
    return answer(tracker_calibration_add_point, "tracker_calibration_add_point", tracker, nullptr, 0, x, y);
}
tracker_error_t tracker_calibration_add_point_3d(tracker_t* tracker, float x, float y, float z) {
    return answer(tracker_calibration_add_point_3d, "tracker_calibration_add_point_3d", tracker, nullptr, 0, x, y, z);
}
tracker_error_t tracker_calibration_remove_point(tracker_t* tracker, float x, float y) {
    return answer(tracker_calibration_remove_point, "tracker_calibration_remove_point", tracker, nullptr, 0, x, y);
}
tracker_error_t tracker_calibration_remove_point_3d(tracker_t* tracker, float x, float y, float z) {
    return answer(tracker_calibration_remove_point_3d, "tracker_calibration_remove_point_3d", tracker, nullptr, 0, x,
                  y, z);
}
tracker_error_t tracker_calibration_add_point_per_eye(tracker_t* tracker, float x, float y, tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t* device_eye) {
    // The eye is logged after x and y, and the scripted output is copied into device_eye.
    return answer(tracker_calibration_add_point_per_eye, "tracker_calibration_add_point_per_eye", tracker, device_eye,
                  sizeof *device_eye, x, y, eye);
}
tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t* tracker, float x, float y,
                                                         tracker_enabled_eye_t eye) {
    return answer(tracker_calibration_remove_point_per_eye, "tracker_calibration_remove_point_per_eye", tracker,
                  nullptr, 0, x, y, eye);
}
FAKE_PLAIN(tracker_calibration_compute_and_apply)
FAKE_GET(tracker_calibration_compute_and_apply_per_eye, tracker_enabled_eye_t)
tracker_error_t tracker_calibration_apply(tracker_t* tracker, const void* data, size_t size) {
    // The calibration data is logged as a block of size bytes.
    return answer(tracker_calibration_apply, "tracker_calibration_apply", tracker, nullptr, 0,
                  fake_script::block_t{data, size});
}
tracker_error_t tracker_calibration_retrieve(tracker_t* tracker, tracker_calibration_data_receiver_t receiver,
                                             void* user_data) {
    // Each scripted item reaches the receiver as one calibration blob.
    return answer_items(tracker_calibration_retrieve, "tracker_calibration_retrieve", tracker,
                        deliver_blob(receiver, user_data));
}

tracker_error_t tracker_enumerate_frequencies(tracker_t* tracker, tracker_frequency_pair_receiver_t receiver,
                                              void* user_data) {
    return answer_items(tracker_enumerate_frequencies, "tracker_enumerate_frequencies", tracker,
                        [=](const fake_script::bytes_t& item) {
                            struct pair_t {
                                uint32_t first, second;
                            };
                            // Each item must be exactly eight bytes holding two uint32_t values;
                            // the first goes to the receiver as its first argument.
                            const pair_t pair = item_as<pair_t>(item, "tracker_enumerate_frequencies");
                            if (receiver != nullptr) receiver(pair.first, pair.second, user_data);
                        });
}
tracker_error_t tracker_get_frequencies(tracker_t* tracker, uint32_t* first, uint32_t* second) {
    // The pair starts from the caller's values and is copied back, so a null pointer is neither
    // read nor written while the other still gets its half.
    uint32_t pair[2] = {first != nullptr ? *first : 0, second != nullptr ? *second : 0};
    const tracker_error_t result = answer(tracker_get_frequencies, "tracker_get_frequencies", tracker, pair, sizeof pair);
    if (first != nullptr) *first = pair[0];
    if (second != nullptr) *second = pair[1];
    return result;
}
tracker_error_t tracker_set_frequencies(tracker_t* tracker, uint32_t first, uint32_t second) {
    // Both frequencies are logged in argument order.
    return answer(tracker_set_frequencies, "tracker_set_frequencies", tracker, nullptr, 0, first, second);
}
tracker_error_t tracker_enumerate_output_frequencies(tracker_t* tracker, tracker_output_frequency_receiver_t receiver,
                                                     void* user_data) {
    return answer_items(tracker_enumerate_output_frequencies, "tracker_enumerate_output_frequencies", tracker,
                        [=](const fake_script::bytes_t& item) {
                            // Each item must be exactly sizeof(float) bytes, or the call aborts.
                            const float frequency = item_as<float>(item, "tracker_enumerate_output_frequencies");
                            if (receiver != nullptr) receiver(frequency, user_data);
                        });
}
FAKE_GET(tracker_get_output_frequency, float)
FAKE_SET(tracker_set_output_frequency, float)

FAKE_GET(tracker_get_track_box, tracker_track_box_t)
FAKE_GET(tracker_get_geometry_mounting, tracker_geometry_mounting_t)
FAKE_GET(tracker_get_properties, tracker_device_properties_t)
FAKE_GET(tracker_get_status, tracker_device_status_t)
FAKE_GET(tracker_get_capabilities, tracker_capabilities_t)
FAKE_GET(tracker_get_enabled_eye, tracker_enabled_eye_t)
FAKE_SET(tracker_set_enabled_eye, tracker_enabled_eye_t)
tracker_error_t tracker_get_configuration_key(tracker_t* tracker, unsigned char* value, const char* key_name) {
    // value is offered TRACKER_CONFIGURATION_VALUE_SIZE bytes for the scripted output, and the key
    // name is logged.
    return answer(tracker_get_configuration_key, "tracker_get_configuration_key", tracker, value,
                  TRACKER_CONFIGURATION_VALUE_SIZE, key_name);
}
// Pause and resume only log and answer from the script; the fake keeps no device state.
FAKE_PLAIN(tracker_pause_device)
FAKE_PLAIN(tracker_resume_device)
#undef FAKE_GET
#undef FAKE_SET
#undef FAKE_PLAIN
