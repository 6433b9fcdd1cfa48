// TLV field encoders and decoders over the byte cursor. Decoders meet device
// bytes: every length and count is checked against the bytes under the cursor
// before anything is read, copied or moved.
#include "fields.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Default sink. fputs adds no newline, so report_mismatch puts the newline into the line itself.
void print_to_stdout(const char* line) { std::fputs(line, stdout); }

// Decoders may run on several connections' threads while a test or fuzzer
// swaps the sink, so the pointer is atomic.
std::atomic<field_mismatch_sink_t> mismatch_sink{print_to_stdout};

// Both values come from bytes, so each has at most three digits and the whole line fits in 64
// bytes. The sink is loaded once per report, so a sink swapped in on another thread is used from
// the next mismatch on.
void report_mismatch(int expected, int received) {
    char line[64];
    std::snprintf(line, sizeof line, "E: Expected field type %d, but got %d\n", expected, received);
    mismatch_sink.load()(line);
}

// A length word must fit 32 bits; a value that would not is refused before
// anything is written rather than sent with a wrapped length.
bool fits_u32(uint64_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

// Any nonzero result from the type write survives the OR, so a failed first write still makes the
// whole header fail even if the length write succeeds.
int encode_header(sbuff_t* sb, etp_field_type_t type, uint32_t length) {
    // Separate statements: the operands of | are unsequenced and the bytes
    // must land in order.
    int result = sbuff_write_u8(sb, type);
    result |= sbuff_write_u32(sb, length);
    return result;
}

// A cursor too short for the type byte fails without a report; the mismatch line is only printed
// for a byte that was actually read.
int decode_type(sbuff_t* sb, etp_field_type_t expected) {
    uint8_t type;
    if (sbuff_read_u8(sb, &type) != 0) {
        return -1;
    }
    if (type != expected) {
        report_mismatch(expected, type);
        return -1;
    }
    return 0;
}

// The length is handed back unchecked; each caller decides whether it must equal a fixed width or
// is only passed over.
int decode_header(sbuff_t* sb, etp_field_type_t expected, uint32_t* length) {
    if (decode_type(sb, expected) != 0) {
        return -1;
    }
    return sbuff_read_u32(sb, length);
}

// Scalars carry a fixed-width length word; any other length is malformed.
template <typename T, int (*read)(sbuff_t*, T*)>
int decode_scalar(sbuff_t* sb, etp_field_type_t type, uint32_t width, T* out) {
    uint32_t length;
    // For example, an S32 field must announce length 4; an S32 header announcing 8 fails here with
    // its type and length consumed and the value left unread.
    if (decode_header(sb, type, &length) != 0 || length != width) {
        return -1;
    }
    return read(sb, out);
}

// Nothing ties width to what write emits; each wrapper below passes the width that matches its
// writer, such as 8 for the 64-bit and fixed22x42 writers.
template <typename T, int (*write)(sbuff_t*, T)>
int encode_scalar(sbuff_t* sb, etp_field_type_t type, uint32_t width, T value) {
    int result = encode_header(sb, type, width);
    result |= write(sb, value);
    return result;
}

// The count word and n text bytes of one string, terminated in place: the text
// moves one byte back over the last byte of its count word so that a NUL fits
// behind it without touching the next field.
int decode_text(sbuff_t* sb, const char** out) {
    uint32_t n;
    // The count is compared with the unread bytes before anything moves, so the memmove and the
    // NUL stay within the bytes under the cursor.
    if (sbuff_read_u32(sb, &n) != 0 || sb->available < n) {
        return -1;
    }
    uint8_t* text = sb->data + sb->read_pos;
    // The byte before the text is the last byte of the count word just read, so it lies inside the
    // buffer. For example, count 3 at bytes 10-13 with "abc" at 14-16 moves the text to 13-15 and
    // puts the NUL at 16.
    uint8_t* moved = text - 1;
    std::memmove(moved, text, n);
    // With n == 0 the NUL lands on that count byte itself, giving an empty string.
    moved[n] = 0;
    sbuff_skip(sb, n);
    *out = reinterpret_cast<const char*>(moved);
    return 0;
}

template <typename T, int (*write)(sbuff_t*, T)>
int encode_vector(sbuff_t* sb, etp_field_type_t type, uint32_t width, const T* values, uint32_t count) {
    // Computed in 64 bits: the 4-byte count word plus the elements. Three 4-byte elements give 16.
    // Count 0x40000000 with width 4 gives 0x100000004, which is refused instead of wrapping to 4.
    uint64_t length = uint64_t{count} * width + 4;
    // A null array is accepted only for count 0, which writes just the header and a zero count.
    if (!fits_u32(length) || (count != 0 && values == nullptr)) {
        return -1;
    }
    int result = encode_header(sb, type, static_cast<uint32_t>(length));
    result |= sbuff_write_u32(sb, count);
    if (result != 0) {
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A failing element stops the loop, leaving the header and the earlier elements already
        // written.
        if (write(sb, values[i]) != 0) {
            return -1;
        }
    }
    return 0;
}

template <typename T, int (*read)(sbuff_t*, T*)>
int decode_vector(sbuff_t* sb, etp_field_type_t type, T* out, uint32_t* out_count, uint32_t capacity) {
    uint32_t length;
    uint32_t count;
    if (decode_header(sb, type, &length) != 0 || sbuff_read_u32(sb, &count) != 0) {
        return -1;
    }
    // For example, count 5 with capacity 3 keeps 3, reads and discards 2, and reports 3.
    uint32_t kept = count < capacity ? count : capacity;
    *out_count = kept;
    for (uint32_t i = 0; i < kept; ++i) {
        // A read failing here leaves out_count at kept, although fewer elements were stored.
        if (read(sb, &out[i]) != 0) {
            return -1;
        }
    }
    // Elements beyond capacity are read into a scratch value so the cursor ends after the whole
    // field. A count larger than the bytes present fails at the first short read.
    for (uint32_t i = kept; i < count; ++i) {
        T discarded;
        if (read(sb, &discarded) != 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

// 65536 is 2^16, one unit per fraction bit of the format: 1.5 gives 98304 and -0.5 gives -32768.
int32_t field_fixed16x16_from_float(float value) {
    // The product is formed in single precision; the range test comes before
    // the conversion because converting an out-of-range float is undefined.
    float product = value * 65536.0f;
    // Written as a negated range so NaN, for which both comparisons are false, also gets the
    // minimum. 2^31 itself is excluded because int32 cannot hold it, so 32768.0 is refused.
    if (!(product >= -2147483648.0f && product < 2147483648.0f)) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(product);
}

// The reciprocal is a power of two and exact, so precision is lost only when converting int32
// values above 2^24 to float.
float field_fixed16x16_to_float(int32_t fixed) { return static_cast<float>(fixed) * (1.0f / 65536.0f); }

int64_t field_fixed22x42_from_double(double value) {
    // 4398046511104 is 2^42, the fraction bits of the format. Magnitudes of 2^21 and up reach
    // 2^63; 2^21 is refused, while -2^21 gives the minimum exactly.
    double product = value * 4398046511104.0;
    if (!(product >= -9223372036854775808.0 && product < 9223372036854775808.0)) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(product);
}

double field_fixed22x42_to_double(int64_t fixed) { return static_cast<double>(fixed) * (1.0 / 4398046511104.0); }

// The swap is atomic, so a decoder on another thread reports through either the old sink or the
// new one, never a torn pointer.
field_mismatch_sink_t field_set_mismatch_sink(field_mismatch_sink_t sink) {
    return mismatch_sink.exchange(sink != nullptr ? sink : print_to_stdout);
}

int field_encode_s32(sbuff_t* sb, int32_t value) {
    return encode_scalar<int32_t, sbuff_write_s32>(sb, ETP_FIELD_S32, 4, value);
}
int field_encode_u32(sbuff_t* sb, uint32_t value) {
    return encode_scalar<uint32_t, sbuff_write_u32>(sb, ETP_FIELD_U32, 4, value);
}
int field_encode_s64(sbuff_t* sb, int64_t value) {
    return encode_scalar<int64_t, sbuff_write_s64>(sb, ETP_FIELD_S64, 8, value);
}
int field_encode_u64(sbuff_t* sb, uint64_t value) {
    return encode_scalar<uint64_t, sbuff_write_u64>(sb, ETP_FIELD_U64, 8, value);
}
int field_encode_fixed16x16(sbuff_t* sb, float value) {
    return encode_scalar<float, sbuff_write_fixed16x16>(sb, ETP_FIELD_FIXED16X16, 4, value);
}
int field_encode_fixed22x42(sbuff_t* sb, double value) {
    return encode_scalar<double, sbuff_write_fixed22x42>(sb, ETP_FIELD_FIXED22X42, 8, value);
}
// Written as a plain 32-bit word. field_peek_next reads its low 16 bits as the id and the next 12
// bits as the count.
int field_encode_prolog(sbuff_t* sb, uint32_t word) {
    return encode_scalar<uint32_t, sbuff_write_u32>(sb, ETP_FIELD_PROLOG, 4, word);
}

int field_encode_string(sbuff_t* sb, const char* text) {
    if (text == nullptr) {
        return -1;
    }
    size_t n = std::strlen(text);
    // The length covers the count word plus the text, with no NUL on the wire: "abc" gives length
    // 7 and count 3.
    if (!fits_u32(uint64_t{n} + 4)) {
        return -1;
    }
    int result = encode_header(sb, ETP_FIELD_STRING, static_cast<uint32_t>(n + 4));
    result |= sbuff_write_u32(sb, static_cast<uint32_t>(n));
    result |= sbuff_write_data(sb, text, static_cast<uint32_t>(n));
    return result;
}

int field_encode_blob(sbuff_t* sb, const void* data, uint32_t length) {
    // Tested in 64 bits because a length near 2^32 plus 4 would wrap to a small header length.
    if (!fits_u32(uint64_t{length} + 4)) {
        return -1;
    }
    int result = encode_header(sb, ETP_FIELD_BLOB, length + 4);
    result |= sbuff_write_u32(sb, length);
    if (data != nullptr) {
        result |= sbuff_write_data(sb, data, length);
    }
    return result;
}

int field_encode_s32_vector(sbuff_t* sb, const int32_t* values, uint32_t count) {
    return encode_vector<int32_t, sbuff_write_s32>(sb, ETP_FIELD_S32_VECTOR, 4, values, count);
}
int field_encode_u32_vector(sbuff_t* sb, const uint32_t* values, uint32_t count) {
    return encode_vector<uint32_t, sbuff_write_u32>(sb, ETP_FIELD_U32_VECTOR, 4, values, count);
}
int field_encode_fixed16x16_vector(sbuff_t* sb, const float* values, uint32_t count) {
    return encode_vector<float, sbuff_write_fixed16x16>(sb, ETP_FIELD_FIXED16X16_VECTOR, 4, values, count);
}
int field_encode_fixed22x42_vector(sbuff_t* sb, const double* values, uint32_t count) {
    return encode_vector<double, sbuff_write_fixed22x42>(sb, ETP_FIELD_FIXED22X42_VECTOR, 8, values, count);
}

int field_encode_string_vector(sbuff_t* sb, const char* const* texts, uint32_t count) {
    if (count != 0 && texts == nullptr) {
        return -1;
    }
    // The outer count takes 4 bytes; each string adds its own 4-byte count and its text. For
    // example, {"ab","c"} gives 4 + 6 + 5 = 15.
    uint64_t length = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // Every pointer and the running total are checked before the first byte goes out, so a
        // refused vector writes nothing.
        if (texts[i] == nullptr) {
            return -1;
        }
        length += 4 + uint64_t{std::strlen(texts[i])};
        if (!fits_u32(length)) {
            return -1;
        }
    }
    int result = encode_header(sb, ETP_FIELD_STRING_VECTOR, static_cast<uint32_t>(length));
    result |= sbuff_write_u32(sb, count);
    for (uint32_t i = 0; i < count; ++i) {
        // The lengths are taken again here; the first pass already showed that each one and the
        // total fit 32 bits.
        uint32_t n = static_cast<uint32_t>(std::strlen(texts[i]));
        result |= sbuff_write_u32(sb, n);
        result |= sbuff_write_data(sb, texts[i], n);
    }
    return result;
}

// Each scalar decoder fails on any length other than its width, with the type and length words
// already consumed.
int field_decode_s32(sbuff_t* sb, int32_t* out) {
    return decode_scalar<int32_t, sbuff_read_s32>(sb, ETP_FIELD_S32, 4, out);
}
int field_decode_u32(sbuff_t* sb, uint32_t* out) {
    return decode_scalar<uint32_t, sbuff_read_u32>(sb, ETP_FIELD_U32, 4, out);
}
int field_decode_s64(sbuff_t* sb, int64_t* out) {
    return decode_scalar<int64_t, sbuff_read_s64>(sb, ETP_FIELD_S64, 8, out);
}
int field_decode_u64(sbuff_t* sb, uint64_t* out) {
    return decode_scalar<uint64_t, sbuff_read_u64>(sb, ETP_FIELD_U64, 8, out);
}
int field_decode_fixed16x16(sbuff_t* sb, float* out) {
    return decode_scalar<float, sbuff_read_fixed16x16>(sb, ETP_FIELD_FIXED16X16, 4, out);
}
int field_decode_fixed22x42(sbuff_t* sb, double* out) {
    return decode_scalar<double, sbuff_read_fixed22x42>(sb, ETP_FIELD_FIXED22X42, 8, out);
}
int field_decode_prolog(sbuff_t* sb, uint32_t* out_word) {
    return decode_scalar<uint32_t, sbuff_read_u32>(sb, ETP_FIELD_PROLOG, 4, out_word);
}

// The length word of strings, blobs and vectors is read but not compared with
// the content: the inner count drives decoding, as devices expect.
int field_decode_string(sbuff_t* sb, const char** out_text) {
    uint32_t length;
    if (decode_header(sb, ETP_FIELD_STRING, &length) != 0) {
        return -1;
    }
    return decode_text(sb, out_text);
}

int field_decode_blob(sbuff_t* sb, const uint8_t** out_data, uint32_t* out_length) {
    uint32_t length;
    uint32_t n;
    if (decode_header(sb, ETP_FIELD_BLOB, &length) != 0 || sbuff_read_u32(sb, &n) != 0) {
        return -1;
    }
    *out_length = n;
    // Taken before the skip moves the cursor, and handed out only when the skip succeeds; it
    // points into the buffer and is not copied.
    const uint8_t* data = sb->data + sb->read_pos;
    if (sbuff_skip(sb, n) != 0) {
        return -1;
    }
    *out_data = data;
    return 0;
}

int field_decode_s32_vector(sbuff_t* sb, int32_t* out_values, uint32_t* out_count, uint32_t capacity) {
    return decode_vector<int32_t, sbuff_read_s32>(sb, ETP_FIELD_S32_VECTOR, out_values, out_count, capacity);
}
int field_decode_u32_vector(sbuff_t* sb, uint32_t* out_values, uint32_t* out_count, uint32_t capacity) {
    return decode_vector<uint32_t, sbuff_read_u32>(sb, ETP_FIELD_U32_VECTOR, out_values, out_count, capacity);
}
int field_decode_fixed16x16_vector(sbuff_t* sb, float* out_values, uint32_t* out_count, uint32_t capacity) {
    return decode_vector<float, sbuff_read_fixed16x16>(sb, ETP_FIELD_FIXED16X16_VECTOR, out_values, out_count,
                                                       capacity);
}
int field_decode_fixed22x42_vector(sbuff_t* sb, double* out_values, uint32_t* out_count, uint32_t capacity) {
    return decode_vector<double, sbuff_read_fixed22x42>(sb, ETP_FIELD_FIXED22X42_VECTOR, out_values, out_count,
                                                        capacity);
}

int field_decode_string_vector(sbuff_t* sb, const char** out_texts, uint32_t* out_count, uint32_t capacity) {
    uint32_t length;
    uint32_t count;
    if (decode_header(sb, ETP_FIELD_STRING_VECTOR, &length) != 0 || sbuff_read_u32(sb, &count) != 0) {
        return -1;
    }
    *out_count = count;
    // Checked before any text is decoded, so a refused vector leaves the cursor just after its
    // count word and moves no text.
    if (count > capacity) {
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A failure partway leaves the earlier entries filled and their text already moved in the
        // buffer.
        if (decode_text(sb, &out_texts[i]) != 0) {
            return -1;
        }
    }
    return 0;
}

int field_peek_next(sbuff_t* sb, etp_field_info_t* out_info) {
    // A prolog needs type, length and word, 9 bytes in all. The test refuses anything shorter,
    // even a non-prolog field that would need only 5.
    if (sb->available <= 8) {
        return -1;
    }
    *out_info = etp_field_info_t{};
    // The copy shares the buffer but has its own positions, so only the copy advances.
    sbuff_t copy = *sb;
    uint8_t type;
    uint32_t length;
    if (sbuff_read_u8(&copy, &type) != 0 || sbuff_read_u32(&copy, &length) != 0) {
        return -1;
    }
    out_info->type = type;
    if (type == ETP_FIELD_PROLOG) {
        uint32_t word;
        if (sbuff_read_u32(&copy, &word) != 0) {
            return -1;
        }
        // For example, word 0x00030007 gives id 7 and count 3; the top 4 bits are dropped.
        out_info->id = static_cast<uint16_t>(word & 0xFFFF);
        out_info->count = static_cast<uint16_t>((word >> 16) & 0xFFF);
    }
    return 0;
}
