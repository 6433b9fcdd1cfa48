// Internal to the package parser: decoding a payload's values into 520-byte
// slots in an arena, with their records in the array area behind the slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qtp_response_definitions.h"
#include "sbuff.h"

// Decoding results; the parser returns them as they are.
enum qtp_decode_result_t : int {
    QTP_DECODE_OK = 0,
    QTP_DECODE_FORMAT = 2,           // a value failed to decode, or its type has no decoder
    QTP_DECODE_ARENA_TOO_SMALL = 3,  // a slot or record would pass the arena's end
};

// Caller memory handed out front to back; nothing is ever given back within
// one package.
struct qtp_arena_t {
    uint8_t* base;
    size_t size;
    size_t used;
};

// `bytes` from the next free position, rounded up to `align`; NULL when they
// would pass the arena's end. The bytes are zeroed.
void* qtp_arena_take(qtp_arena_t* arena, size_t bytes, size_t align);

// The builders' small stream type (1 to 11) of a device stream id (1280 -> 1,
// ..., 1288 -> 11), 0 for any id without one.
constexpr uint32_t QTP_STREAM_TYPE_COUNT = 11;
uint32_t qtp_stream_type_from_stream_id(uint32_t stream_id);

// Decodes one value of a response type into a slot whose area is zeroed. On
// failure the slot is left with type 0 and a zeroed area, so nothing
// half-decoded can be read from it.
qtp_decode_result_t qtp_decode_value(sbuff_t* payload, uint32_t type, qtp_value_t* slot,
                                     qtp_arena_t* arena);

// How a stream-row column travels and which slot type it becomes. Forms that
// share a response type's wire form decode through qtp_decode_value.
enum qtp_column_form_t : uint8_t {
    QTP_COLUMN_SKIPPED = 0,  // not in the stream's table: skipped, type 0
    QTP_COLUMN_S64,
    QTP_COLUMN_U32,
    QTP_COLUMN_S32,
    QTP_COLUMN_FLOAT,            // fixed16x16 field
    QTP_COLUMN_POINT3D,          // point3d node, doubles rounded to floats
    QTP_COLUMN_POINT3D_F,        // point3d_f node, read as a point3d value
    QTP_COLUMN_POINT2D,          // point2d node, doubles rounded to floats
    QTP_COLUMN_BLOB,
    QTP_COLUMN_REGION_GROUPS,    // list header, then region group nodes
    QTP_COLUMN_LEDS,             // list header, then LED configuration nodes
    QTP_COLUMN_SKIPPED_READS_1,  // value skipped; the column reads int32 1
};

// Decodes one column value into a slot whose area is zeroed, with the same
// failure rule as qtp_decode_value.
qtp_decode_result_t qtp_decode_column(sbuff_t* payload, qtp_column_form_t form, qtp_value_t* slot,
                                      qtp_arena_t* arena);

// Decodes a response or notification payload by the definition of its op
// code into a fresh arena (nothing used yet). The slots start at its base; the value count and the values
// pointer are reported even on failure, and every slot from a failing one on
// has type 0 and a zeroed area. When the slots themselves do not fit, the
// reported count is 0: a notification is handed out with result 0 whatever
// its decoding gave, and its reader must not be sent past the arena.
qtp_decode_result_t qtp_decode_values(uint32_t op_code, sbuff_t* payload, qtp_arena_t* arena,
                                      int32_t* out_count, qtp_value_t** out_values);
