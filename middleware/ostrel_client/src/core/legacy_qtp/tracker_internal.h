// Internal to the tracker client: the tracker record, error reports, the
// request exchange and the package dispatch that every device operation uses.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "log_builder.h"
#include "qtp_parser.h"
#include "sif_posix.h"
#include "tracker.h"
#include "transport.h"

// ---- Error reports ----------------------------------------------------------

// One error entry for the site: "NAME in FILE(LINE), FUNCTION (CODE)", level
// error, tag "tracker". Returns error; 0 logs nothing.
tracker_error_t report_tracker_error(logging_setup sink, tracker_error_t error, const char* file,
                                     const char* function, int line);

#define TRACKER_REPORT(sink, error) \
    report_tracker_error((sink), (error), log_file_base_name(__FILE__), __func__, __LINE__)

// The parser's log callback: its lines go to the tracker's sink with the tag
// "qtp", levels above 4 as errors.
void tracker_qtp_log(void* user, qtp_parser_log_level_t level, const char* message);

// A parser result (other than 1) as a tracker error.
tracker_error_t tracker_error_from_parser_result(uint32_t parser_result);

// ---- The tracker record -------------------------------------------------------

// The tracker's two links to its device.
enum tracker_link_t : uint32_t {
    TRACKER_LINK_MAIN = 0,
    TRACKER_LINK_TIMESYNC = 1,
};

constexpr size_t TRACKER_CLIENT_MEMORY_SIZE = 4748;
constexpr size_t TRACKER_SEND_BUFFER_INLINE_SIZE = 1024;
constexpr size_t TRACKER_RESPONSE_MEMORY_SIZE = 12000;
constexpr size_t TRACKER_SIF_MEMORY_SIZE = 664;
// A gaze row carries 26 columns (520 + 528 * 26 bytes of arena); the device
// may send wider rows of other streams, so the parser gets a block of its own
// from the tracker's allocator at connect rather than a slice of the record.
constexpr size_t TRACKER_PARSER_MEMORY_SIZE = 64 * 1024;

struct tracker_t {
    tracker_config_t config;
    bool has_custom_alloc;
    tracker_custom_alloc_t custom_alloc;
    logging_setup logging;
    uint32_t transaction_id;
    uint32_t timesync_transaction_id;
    // Written at connect, with the call mutex held. Read without it by every
    // operation's version gate, which runs before the operation's guard, and
    // by tracker_get_protocol_version.
    std::atomic<uint32_t> protocol_version;
    std::atomic<transport_client_t*> client;
    alignas(8) unsigned char client_memory[TRACKER_CLIENT_MEMORY_SIZE];
    alignas(8) uint8_t send_buffer_inline[TRACKER_SEND_BUFFER_INLINE_SIZE];
    uint8_t* send_buffer;
    size_t send_buffer_size;
    qtp_parser_t* parser;
    void* parser_memory;  // TRACKER_PARSER_MEMORY_SIZE bytes while connected
    alignas(8) unsigned char response_memory[TRACKER_RESPONSE_MEMORY_SIZE];
    void* large_blob_buffer;
    size_t large_blob_buffer_size;
    sif_ctx* sif;
    alignas(8) unsigned char sif_memory[TRACKER_SIF_MEMORY_SIZE];
    sif_mutex* mutex;
    transport_signal_t* data_arrived_signal;
    alignas(8) unsigned char data_arrived_memory[TRANSPORT_SIGNAL_MIN_SIZE];
    transport_signal_t* call_pending_signal;
    alignas(8) unsigned char call_pending_memory[TRANSPORT_SIGNAL_MIN_SIZE];
    transport_signal_t* call_done_signal;
    alignas(8) unsigned char call_done_memory[TRANSPORT_SIGNAL_MIN_SIZE];
    transport_client_t* timesync_client;
    alignas(8) unsigned char timesync_client_memory[TRACKER_CLIENT_MEMORY_SIZE];
    void* parser_block_free;
    void* parser_block;
    size_t parser_block_size;
    pthread_key_t callback_key;
    bool callback_key_created;  // a key has no null value to tell "none" by
    std::atomic<sif_mutex*> kept_mutex;
    // Operations that want or hold the call mutex; while any does, a wait
    // loop must not keep it.
    std::atomic<uint32_t> pending_calls;
    // How long an operation without a deadline waits at most:
    // TRACKER_NO_DEADLINE_CAP_US from creation; tests shorten it.
    int64_t no_deadline_cap_us;
    // Set where the main link failed under an exchange or a pump step (a
    // closed or stuck socket, bytes out of step: TRACKER_ERROR_CONNECTION_FAILED)
    // and wherever it is closed (a failed connect, a reconnect until its
    // first answer, destruction); cleared by the next answer read from it.
    // A request refused by the device's error status was answered: it clears
    // the mark; one that went unanswered (8) leaves it as it was.
    std::atomic<bool> main_link_failed;
    // Who made the last request on the main link, and whether the device
    // answered it: the maker's thread token (tracker_thread_token) shifted
    // left by one, the low bit set for an answer (its error status is one;
    // going unanswered, 8, or a link that failed or was gone is none).
    // Written by the maker as the request begins and once its answer is in.
    std::atomic<uint64_t> last_request;
    // The last clock exchange went unanswered through all its tries (4),
    // while nothing says the main link failed: set there, cleared by an
    // exchange answered. Written only by the exchange's maker.
    std::atomic<bool> clock_unanswered;
    // The owner rule's last refusal logged for each link (tracker_link_t):
    // one met again at every exchange or reconnection is logged once.
    // Each is written only by its link's opener, which never overlaps itself.
    transport_refusal_t logged_refusals[2];
};

static_assert(sizeof(tracker_t) <= TRACKER_MEMORY_SIZE);
// Callers hand blocks aligned for pointers, no more.
static_assert(alignof(tracker_t) == alignof(void*));
static_assert(TRACKER_CLIENT_MEMORY_SIZE >= TRANSPORT_CLIENT_MIN_SIZE);
static_assert(TRACKER_SIF_MEMORY_SIZE >= sif_context_size(1, 1, 0));

// A number of the calling thread's own, never given to another thread:
// one that ended and one made later may share an id or an address, never
// a token.
uint64_t tracker_thread_token();

inline bool tracker_is_connected(const tracker_t* tracker) {
    return tracker->client != nullptr && tracker->parser != nullptr;
}

// Memory from the tracker's allocator, else the heap.
void* tracker_alloc(tracker_t* tracker, size_t size);
void tracker_free(tracker_t* tracker, void* block);

// Payload blocks the tracker keeps for reuse are at most this large: a full
// gaze row is 1,131 bytes, while an image row the device sizes as it likes
// would otherwise stay resident until the tracker is destroyed.
constexpr size_t TRACKER_CACHED_BLOCK_LIMIT = 1 << 20;

// The parser's allocator bridge: the first large payload block up to the
// limit is kept and handed out again to every later payload it can hold;
// larger blocks are released as soon as the parser gives them back.
void* tracker_qtp_alloc(void* tracker, size_t size);
void tracker_qtp_free(void* tracker, void* block);

// Called once a response's values have been read: a large-blob buffer above
// the limit is released.
void tracker_release_response(tracker_t* tracker);

// ---- Request exchange -------------------------------------------------------

constexpr int64_t TRACKER_DEFAULT_TIMEOUT_US = 3'000'000;
// Operations without a deadline still give up after this long (the
// tracker's no_deadline_cap_us): a silent device would otherwise hold the
// call mutex, and tracker_destroy, for ever.
constexpr int64_t TRACKER_NO_DEADLINE_CAP_US = 600'000'000;
constexpr uint64_t TRACKER_WAIT_STEP_US = 50'000;
// A request's deadline that finds a packet half read calls the link broken
// (4) only when no byte has come for this long; else the device is late (8).
// Far above the pauses of a large row on a busy link, far below the shortest
// deadline.
constexpr int64_t TRACKER_PACKET_STALL_US = 1'000'000;

// The time-out of the request with this op code; 0 means no deadline.
int64_t tracker_timeout_for_op(uint32_t op_code);

// Sends the request built in the send buffer and processes the link until the
// response with the tracker's current transaction id was parsed; its values
// are then copied into the response area and valid until the next exchange.
tracker_error_t send_and_retrieve_response(tracker_t* tracker, const void* request, size_t size,
                                           qtp_package_t* response, int64_t timeout_us);

// What one exchange waits for, and what it has met so far.
struct tracker_response_wait_t {
    uint32_t awaited_transaction_id;
    qtp_package_t* response;
    tracker_error_t* verdict;
    bool captured;          // the first response with the awaited id arrived
    tracker_error_t error;  // a failure that ends the wait
};

tracker_error_t process_until_response(tracker_t* tracker, int64_t timeout_us,
                                       uint32_t awaited_transaction_id, qtp_package_t* response,
                                       tracker_error_t* verdict);

// The response must hold exactly these value types, in order.
tracker_error_t validate_package_types(tracker_t* tracker, const qtp_package_t* package,
                                       const qtp_value_type_t* types, int count);

template <typename... Types>
tracker_error_t validate_package(tracker_t* tracker, const qtp_package_t* package, Types... types) {
    static_assert(sizeof...(Types) >= 1 && sizeof...(Types) <= 8);
    const qtp_value_type_t expected[] = {types...};
    return validate_package_types(tracker, package, expected, static_cast<int>(sizeof...(Types)));
}

// Makes the send buffer hold a request with payload_size bytes of fields.
tracker_error_t ensure_send_buffer_size(tracker_t* tracker, size_t payload_size);

// ---- Package dispatch -------------------------------------------------------

// Takes every complete package out of the parser and dispatches it; wait is
// NULL for the pump. Returns the first failure of the pass.
tracker_error_t parse_all_added_data(tracker_t* tracker, tracker_response_wait_t* wait);

// The protocol's stream types, as rows carry them and the builders take
// them; not the tracker's stream ids.
enum tracker_protocol_stream_t : uint32_t {
    TRACKER_PROTOCOL_STREAM_GAZE = 1,
    TRACKER_PROTOCOL_STREAM_IMAGE = 2,
    TRACKER_PROTOCOL_STREAM_CLEAN_IR = 3,
    TRACKER_PROTOCOL_STREAM_PRESENCE = 5,
    TRACKER_PROTOCOL_STREAM_WEARABLE = 6,
    TRACKER_PROTOCOL_STREAM_CUSTOM = 8,
    TRACKER_PROTOCOL_STREAM_DIAGNOSTICS_IMAGE = 9,
    TRACKER_PROTOCOL_STREAM_DIGITAL_SYNCPORT = 10,
    TRACKER_PROTOCOL_STREAM_IMAGE_COLLECTION = 11,
};

// The stream decoders: each turns one row into its record and hands it to its
// callback. 1 (reported under the decoder's name) for a row of the wrong
// shape or a known column of another type; 7 for a missing or refusing
// callback. process_stream picks one by the package's stream type; types
// without a decoder are consumed with 0.
tracker_error_t process_stream(tracker_t* tracker, const qtp_package_t* package);
tracker_error_t process_gaze(tracker_t* tracker, const qtp_package_t* package);
tracker_error_t process_wearable(tracker_t* tracker, const qtp_package_t* package);
tracker_error_t process_image_collection(tracker_t* tracker, const qtp_package_t* package);
tracker_error_t process_image(tracker_t* tracker, const qtp_package_t* package);
tracker_error_t process_clean_ir(tracker_t* tracker, const qtp_package_t* package);
tracker_error_t process_presence(tracker_t* tracker, const qtp_package_t* package);
tracker_error_t process_custom_stream(tracker_t* tracker, const qtp_package_t* package);
tracker_error_t process_diagnostics_image(tracker_t* tracker, const qtp_package_t* package);
tracker_error_t process_digital_syncport_data(tracker_t* tracker, const qtp_package_t* package);

// One notification as a typed record for the callback. 1 when its values do
// not match its operation's definition, or for a pause state above 1; 0 for
// a notification nobody takes (dropped); 7 for a missing or refusing
// callback. Reports nothing: the dispatch does.
tracker_error_t process_notification(void* user_data, tracker_notification_callback_t callback,
                                     uint32_t notification_type, int32_t value_count,
                                     const qtp_value_t* values);

// Copies the values of the awaited package into the response area (and the
// large-blob buffer) and points the package at the copies. 1 when they do not
// fit; the package then has no values.
tracker_error_t tracker_copy_response(tracker_t* tracker, qtp_package_t* package);

// ---- Call serialisation -------------------------------------------------------

// True on the thread that runs this tracker's post-connect callback, whose
// caller already holds the call mutex.
bool tracker_on_callback_thread(const tracker_t* tracker);

// The guard of every device operation, built after its gate and argument
// checks and released on every path. While any operation wants or holds the
// call mutex, call-pending is raised and a wait loop does not keep the mutex;
// call-done is raised when an operation has let the mutex go. Operations run
// inside the post-connect callback take no lock: its caller holds it.
struct scoped_tracker_ownership_t {
    explicit scoped_tracker_ownership_t(tracker_t* tracker);
    ~scoped_tracker_ownership_t();
    scoped_tracker_ownership_t(const scoped_tracker_ownership_t&) = delete;
    scoped_tracker_ownership_t& operator=(const scoped_tracker_ownership_t&) = delete;

    tracker_t* tracker;
    bool locked;
};

// ---- Time synchronisation -----------------------------------------------------------

// When the transport's owner rule refused the link on this thread's last
// transport_client_create or transport_client_check_peer: one warning line
// (tag "tracker") that says which link, to where, and why, unless the same
// cause was the last one logged for this link.
void report_link_refusal(tracker_t* tracker, tracker_link_t link);

// Closes the time-sync link when it is open: 4 (reported) when closing
// failed; the link is forgotten in any case.
tracker_error_t disconnect_timesync(tracker_t* tracker);

// ---- Operation runner ----------------------------------------------------------------

// Where an operation reports its own failures: its file, function and line.
struct tracker_site_t {
    const char* file;
    const char* function;
    int line;
};

#define TRACKER_HERE (tracker_site_t{log_file_base_name(__FILE__), __func__, __LINE__})

inline tracker_error_t tracker_report_at(const tracker_t* tracker, tracker_site_t site,
                                         tracker_error_t error) {
    return report_tracker_error(tracker->logging, error, site.file, site.function, site.line);
}

// One argument check of an operation: when it fails, the operation returns
// `error`, reported or not, before anything is locked or sent. Checks run in
// the order given; those marked before_gate run ahead of the version gate.
// The common case is tracker_needs(pointer); others spell their fields, as
// {.failed = name == nullptr, .before_gate = true}.
struct tracker_check_t {
    bool failed;
    tracker_error_t error = TRACKER_ERROR_INTERNAL;
    bool reported = true;
    bool before_gate = false;
};

inline tracker_check_t tracker_require(bool ok, tracker_error_t error = TRACKER_ERROR_INTERNAL) {
    return {.failed = !ok, .error = error};
}
inline tracker_check_t tracker_needs(const void* argument,
                                     tracker_error_t error = TRACKER_ERROR_INTERNAL) {
    return tracker_require(argument != nullptr, error);
}

// The facts of one device operation.
struct tracker_operation_t {
    uint32_t op_code;  // picks the time-out
    // The negotiated protocol version must be above it, else the operation is
    // not offered; 0 for every version.
    uint32_t gate = 0;
    // The response's values, in order, ended by QTP_VALUE_NONE; an empty list
    // reads nothing and checks nothing.
    qtp_value_type_t values[QTP_RESPONSE_MAX_VALUES + 1] = {};
    // Bytes of a caller-sized blob in the request: the send buffer grows first.
    size_t payload_size = 0;
    // Whether the operation reports a failed exchange once more.
    bool report_failed_exchange = true;
};

// 1 for exactly "true", 0 for exactly "false", -1 for any other text or NULL.
int tracker_bool_from_text(const char* text);

// 1 stays 1, 2 stays 2, anything else is both eyes; the same both ways.
inline tracker_enabled_eye_t tracker_map_eye(uint32_t eye) {
    return eye == 1 || eye == 2 ? static_cast<tracker_enabled_eye_t>(eye)
                                : TRACKER_ENABLED_EYE_BOTH;
}

// Copies at most width bytes of text (NULL reads as empty), zero-fills the
// rest and forces the last byte to 0: longer texts keep width - 1 characters.
void tracker_copy_text(char* to, size_t width, const char* text);

template <size_t Width>
void tracker_copy_text(char (&to)[Width], const char* text) {
    tracker_copy_text(to, Width, text);
}

// The value of a response slot at a byte offset.
template <typename T>
T tracker_slot_value(const qtp_value_t& slot, size_t offset = 0) {
    T value;
    std::memcpy(&value, slot.value + offset, sizeof value);
    return value;
}

// A list value: its count at slot offset 0, and at offset 8 a pointer to
// that many records (texts, numbers or records of the list's type).
template <typename Record>
struct tracker_list_t {
    uint32_t count;
    const Record* records;
    const Record* begin() const { return records; }
    const Record* end() const { return records == nullptr ? records : records + count; }
};

template <typename Record>
tracker_list_t<Record> list_of(const qtp_value_t& slot) {
    return {tracker_slot_value<uint32_t>(slot, 0), tracker_slot_value<const Record*>(slot, 8)};
}

// A blob value: its size at slot offset 0, a pointer to its bytes at 8.
struct tracker_blob_t {
    uint64_t size;
    const void* data;
};

inline tracker_blob_t blob_of(const qtp_value_t& slot) {
    return {tracker_slot_value<uint64_t>(slot, 0), tracker_slot_value<const void*>(slot, 8)};
}

// Runs one device operation: checks and gate, the guard, a fresh id, the
// request from build(id, buffer, capacity), the exchange with the op's
// time-out, the shape of the answer, then take(response) to copy or deliver
// its values while the guard is still held. A NULL tracker returns
// TRACKER_ERROR_INTERNAL before anything else, unreported: it has no sink. A
// gate that refuses returns TRACKER_ERROR_NOT_SUPPORTED with nothing locked,
// sent or logged.
template <typename Build, typename Take>
tracker_error_t tracker_run_operation(tracker_t* tracker, tracker_site_t site,
                                      const tracker_operation_t& op,
                                      std::initializer_list<tracker_check_t> checks, Build build,
                                      Take take) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    auto failed_check = [&](bool before_gate) -> const tracker_check_t* {
        for (const tracker_check_t& check : checks)
            if (check.before_gate == before_gate && check.failed) return &check;
        return nullptr;
    };
    auto refuse = [&](const tracker_check_t* check) {
        return check->reported ? tracker_report_at(tracker, site, check->error) : check->error;
    };
    if (const tracker_check_t* check = failed_check(true)) return refuse(check);
    if (tracker->protocol_version <= op.gate) return TRACKER_ERROR_NOT_SUPPORTED;
    if (const tracker_check_t* check = failed_check(false)) return refuse(check);

    scoped_tracker_ownership_t guard(tracker);
    // On every path, before the guard lets the mutex go.
    struct response_release_t {
        tracker_t* tracker;
        ~response_release_t() { tracker_release_response(tracker); }
    } release{tracker};
    if (op.payload_size > 0) {
        tracker_error_t grown = ensure_send_buffer_size(tracker, op.payload_size);
        if (grown != TRACKER_ERROR_NO_ERROR) return tracker_report_at(tracker, site, grown);
    }
    ++tracker->transaction_id;
    size_t size = build(tracker->transaction_id, tracker->send_buffer, tracker->send_buffer_size);
    qtp_package_t response{};
    tracker_error_t exchanged = send_and_retrieve_response(
        tracker, tracker->send_buffer, size, &response, tracker_timeout_for_op(op.op_code));
    if (exchanged != TRACKER_ERROR_NO_ERROR)
        return op.report_failed_exchange ? tracker_report_at(tracker, site, exchanged) : exchanged;

    int count = 0;
    while (count < static_cast<int>(QTP_RESPONSE_MAX_VALUES) && op.values[count] != QTP_VALUE_NONE)
        ++count;
    if (count > 0) {
        tracker_error_t shaped = validate_package_types(tracker, &response, op.values, count);
        if (shaped != TRACKER_ERROR_NO_ERROR) return tracker_report_at(tracker, site, shaped);
    }
    return tracker_report_at(tracker, site, take(response));
}

// For operations whose answer carries nothing to read.
inline tracker_error_t tracker_take_nothing(const qtp_package_t&) { return TRACKER_ERROR_NO_ERROR; }
