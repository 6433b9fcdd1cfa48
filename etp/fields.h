// Typed TLV fields of the QTP payload (type byte, 32-bit length, value), the
// fixed-point number formats, and the type-mismatch line of the decoders.
#pragma once

#include <cstdint>

#include "sbuff.h"

enum etp_field_type_t : uint8_t {
    ETP_FIELD_S32 = 1,
    ETP_FIELD_U32 = 2,
    ETP_FIELD_FIXED16X16 = 3,
    ETP_FIELD_FIXED22X42 = 4,
    ETP_FIELD_PROLOG = 5,
    ETP_FIELD_S64 = 6,
    ETP_FIELD_U64 = 7,
    ETP_FIELD_STRING = 20,
    ETP_FIELD_BLOB = 21,
    ETP_FIELD_S32_VECTOR = 22,
    ETP_FIELD_U32_VECTOR = 23,
    ETP_FIELD_FIXED16X16_VECTOR = 24,
    ETP_FIELD_FIXED22X42_VECTOR = 25,
    ETP_FIELD_STRING_VECTOR = 26,
};

// What field_peek_next saw; id and count only for a prolog, else 0.
struct etp_field_info_t {
    uint8_t type;
    uint16_t id;
    uint16_t count;
};

// Fixed-point conversions. Out-of-range products, infinities and NaN give the
// format's minimum (0x80000000, 0x8000000000000000); in-range values are
// truncated towards zero.
int32_t field_fixed16x16_from_float(float value);
float field_fixed16x16_to_float(int32_t fixed);
int64_t field_fixed22x42_from_double(double value);
double field_fixed22x42_to_double(int64_t fixed);

// Where the decoders' type-mismatch line goes ("E: Expected field type %d,
// but got %d\n"). The default prints it to standard output; NULL restores the
// default. Returns the sink that was set before.
using field_mismatch_sink_t = void (*)(const char* line);
field_mismatch_sink_t field_set_mismatch_sink(field_mismatch_sink_t sink);

// Encoders take a cursor set up for writing and return -1 when any of their
// writes failed; a field that does not fit may leave its first bytes written.
int field_encode_s32(sbuff_t* sb, int32_t value);
int field_encode_u32(sbuff_t* sb, uint32_t value);
int field_encode_s64(sbuff_t* sb, int64_t value);
int field_encode_u64(sbuff_t* sb, uint64_t value);
int field_encode_fixed16x16(sbuff_t* sb, float value);
int field_encode_fixed22x42(sbuff_t* sb, double value);
int field_encode_prolog(sbuff_t* sb, uint32_t word);
int field_encode_string(sbuff_t* sb, const char* text);
// A NULL data pointer writes only the field's header and the length: the
// caller appends the bytes itself.
int field_encode_blob(sbuff_t* sb, const void* data, uint32_t length);
int field_encode_s32_vector(sbuff_t* sb, const int32_t* values, uint32_t count);
int field_encode_u32_vector(sbuff_t* sb, const uint32_t* values, uint32_t count);
int field_encode_fixed16x16_vector(sbuff_t* sb, const float* values, uint32_t count);
int field_encode_fixed22x42_vector(sbuff_t* sb, const double* values, uint32_t count);
int field_encode_string_vector(sbuff_t* sb, const char* const* texts, uint32_t count);

// Decoders take a cursor set up for reading. A field of another type prints
// the mismatch line and fails with its type byte consumed. Strings are
// terminated in place: the text moves one byte towards the buffer's start,
// so the buffer under the cursor is changed and the text points into it.
int field_decode_s32(sbuff_t* sb, int32_t* out);
int field_decode_u32(sbuff_t* sb, uint32_t* out);
int field_decode_s64(sbuff_t* sb, int64_t* out);
int field_decode_u64(sbuff_t* sb, uint64_t* out);
int field_decode_fixed16x16(sbuff_t* sb, float* out);
int field_decode_fixed22x42(sbuff_t* sb, double* out);
int field_decode_prolog(sbuff_t* sb, uint32_t* out_word);
// The text pointer is written only on success.
int field_decode_string(sbuff_t* sb, const char** out_text);
int field_decode_blob(sbuff_t* sb, const uint8_t** out_data, uint32_t* out_length);
// Numeric vectors keep their first `capacity` elements and still consume the
// whole field; the out count is min(count, capacity).
int field_decode_s32_vector(sbuff_t* sb, int32_t* out_values, uint32_t* out_count, uint32_t capacity);
int field_decode_u32_vector(sbuff_t* sb, uint32_t* out_values, uint32_t* out_count, uint32_t capacity);
int field_decode_fixed16x16_vector(sbuff_t* sb, float* out_values, uint32_t* out_count, uint32_t capacity);
int field_decode_fixed22x42_vector(sbuff_t* sb, double* out_values, uint32_t* out_count, uint32_t capacity);
// The out count takes the field's count even on failure; a count above the
// capacity fails.
int field_decode_string_vector(sbuff_t* sb, const char** out_texts, uint32_t* out_count, uint32_t capacity);

// Looks at the next field without moving the cursor; needs more than 8 bytes.
int field_peek_next(sbuff_t* sb, etp_field_info_t* out_info);
