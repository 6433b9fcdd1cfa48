// The package parser of a device's main link: it reassembles packets from the
// received bytes and turns each into a package with typed values decoded into
// an arena in the caller's memory (responses and notifications by their
// response definitions, stream rows column by column).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libetp.h"
#include "qtp_response_definitions.h"

// Results of qtp_parser_parse, and of qtp_parser_error_from_protocol_error.
enum qtp_parser_result_t : uint32_t {
    QTP_PARSER_PACKAGE = 0,    // a package was parsed
    QTP_PARSER_NEED_DATA = 1,  // the added data is used up: add the next buffer
    // Bad arguments, a bad-status packet, an unsupported kind or stream, a
    // value that failed to decode.
    QTP_PARSER_ERROR_FORMAT = 2,
    QTP_PARSER_ERROR_ARENA_TOO_SMALL = 3,
    // A packet announced a payload the parser will not hold: above its
    // maximum, or one no buffer could be had for. Its bytes are passed over,
    // but a peer that sends such a length word is not speaking in step, and
    // one above the maximum never delivers it: the caller gives up the link.
    // Given when the header is complete, for every added buffer its payload
    // uses up, and when its last byte has passed.
    QTP_PARSER_ERROR_PAYLOAD_REFUSED = 4,
    // 7 to 21: the device reported a protocol error (see the map in
    // qtp_parser_error_from_protocol_error); never produced for other causes.
    QTP_PARSER_PROTOCOL_ERROR_FIRST = 7,
    QTP_PARSER_PROTOCOL_ERROR_LAST = 21,
};

enum qtp_parser_log_level_t : int32_t {
    QTP_PARSER_LOG_ERROR = 0,  // the only level the parser uses
    QTP_PARSER_LOG_WARNING = 1,
    QTP_PARSER_LOG_INFORMATION = 2,
    QTP_PARSER_LOG_DEBUG = 3,
    QTP_PARSER_LOG_TRACE = 4,
};

// Called synchronously from qtp_parser_parse; the text is valid only during
// the call.
using qtp_parser_log_fn = void (*)(void* user_data, qtp_parser_log_level_t level, const char* text);

// The parser's state, at the start of the caller's memory; the rest of that
// memory is the value arena.
struct qtp_parser_t {
    etp_ipq_t queue;
    uint8_t* arena;
    size_t arena_size;
    uint32_t input_pending;  // a buffer was added and is not used up yet
    uint32_t payload_held;   // the next parse releases the last packet's payload
    qtp_parser_log_fn log;
    void* log_user_data;
};

constexpr size_t QTP_PARSER_SIZE = 1216;
static_assert(sizeof(qtp_parser_t) == QTP_PARSER_SIZE);

enum qtp_package_kind_t : uint32_t {
    QTP_PACKAGE_KIND_OTHER = 0,
    QTP_PACKAGE_KIND_REQUEST = 1,       // 'Q'
    QTP_PACKAGE_KIND_RESPONSE = 2,      // 'R'
    QTP_PACKAGE_KIND_STREAM = 3,        // 'S'
    QTP_PACKAGE_KIND_L = 4,             // 'L'
    QTP_PACKAGE_KIND_C = 5,             // 'C'
    QTP_PACKAGE_KIND_NOTIFICATION = 6,  // 'N'
};

// One parsed package. Only the fields a package's kind uses are written; the
// others keep what the record held, so clear it before the first parse.
// Values, and the texts and blobs they point to, are valid until the next
// qtp_parser_parse on the same parser.
struct qtp_package_t {
    uint32_t transaction_id;
    uint32_t kind;               // qtp_package_kind_t
    uint32_t stream_type;        // 'S': the row's small stream type (1 to 11); else 0
    uint32_t notification_type;  // 'N': 1 to 21, or 0 for an unknown notification
    int32_t value_count;
    qtp_value_t* values;
};

// A stream package has one value of type QTP_VALUE_STREAM_ROW: the column
// count at value offset 0 and, at offset 8, a pointer to that many column
// records, which follow the slot in the arena. A column whose id the stream
// does not decode has type 0.
struct qtp_row_column_t {
    uint32_t column_id;
    uint32_t unused;  // never written
    qtp_value_t value;
};

static_assert(sizeof(qtp_row_column_t) == 528);

// memory must be aligned for pointers and hold at least QTP_PARSER_SIZE
// bytes; what lies beyond is the arena. A row of n columns needs
// 520 + 528 * n bytes of arena plus its list records. Payloads above 1024
// bytes come from alloc/release when both are given, else from the heap.
// Returns 0, or 2 for a NULL out pointer, NULL, small or misaligned memory.
qtp_parser_result_t qtp_parser_create(qtp_parser_t** out_parser, void* memory, size_t memory_size,
                                      qtp_parser_log_fn log, void* log_user_data, etp_alloc_fn alloc,
                                      etp_release_fn release, void* alloc_user_data);

// The buffer must stay alive and unchanged until qtp_parser_parse returns 1.
// Returns 2 for a NULL argument, a size of 0 or above 4 GiB - 1, or while the
// previous buffer is not used up.
qtp_parser_result_t qtp_parser_add_data(qtp_parser_t* parser, const void* data, size_t size);

// Parses the next package out of the added data. Call it until it returns 1;
// every other result consumed one packet, or (4) the rest of the buffer.
qtp_parser_result_t qtp_parser_parse(qtp_parser_t* parser, qtp_package_t* package);

// Releases a payload buffer still held; 0.
qtp_parser_result_t qtp_parser_destroy(qtp_parser_t* parser);

// True while part of a packet has been taken in and the rest has not.
bool qtp_parser_in_packet(const qtp_parser_t* parser);

qtp_parser_result_t qtp_parser_error_from_protocol_error(uint32_t protocol_error);
