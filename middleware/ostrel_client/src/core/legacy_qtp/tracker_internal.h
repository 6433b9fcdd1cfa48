// Internal to the tracker client: the tracker record, error reports, the
// request exchange and the package dispatch that every device operation uses.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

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
    uint32_t protocol_version;
    transport_client_t* client;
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
    sif_mutex* kept_mutex;
};

static_assert(sizeof(tracker_t) <= TRACKER_MEMORY_SIZE);
// Callers hand blocks aligned for pointers, no more.
static_assert(alignof(tracker_t) == alignof(void*));
static_assert(TRACKER_CLIENT_MEMORY_SIZE >= TRANSPORT_CLIENT_MIN_SIZE);
static_assert(TRACKER_SIF_MEMORY_SIZE >= sif_context_size(1, 1, 0));

inline bool tracker_is_connected(const tracker_t* tracker) {
    return tracker->client != nullptr && tracker->parser != nullptr;
}

// Memory from the tracker's allocator, else the heap.
void* tracker_alloc(tracker_t* tracker, size_t size);
void tracker_free(tracker_t* tracker, void* block);

// The parser's allocator bridge: the first large payload block is kept and
// handed out again to every later payload it can hold.
void* tracker_qtp_alloc(void* tracker, size_t size);
void tracker_qtp_free(void* tracker, void* block);

// ---- Request exchange -------------------------------------------------------

constexpr int64_t TRACKER_DEFAULT_TIMEOUT_US = 3'000'000;
// Operations without a deadline still give up after this long: a silent
// device would otherwise hold the call mutex, and tracker_destroy, for ever.
constexpr int64_t TRACKER_NO_DEADLINE_CAP_US = 600'000'000;
constexpr uint64_t TRACKER_WAIT_STEP_US = 50'000;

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

// Copies the values of the awaited package into the response area (and the
// large-blob buffer) and points the package at the copies. 1 when they do not
// fit; the package then has no values.
tracker_error_t tracker_copy_response(tracker_t* tracker, qtp_package_t* package);
