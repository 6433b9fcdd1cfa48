// The byte cursor, the fixed-point formats and every TLV field type, checked
// against field bytes written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "etp_test_bytes.h"
#include "fields.h"
#include "sbuff.h"

namespace {

// ---- cursor ----

TEST(Sbuff, WrittenBytesReadBackThenReadFailsAndKeepsOutput) {
    // After a 4-byte write into 8 bytes, room drops to 4 and the same 4 bytes become available for
    // reading from the same cursor.
    uint8_t buffer[8];
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer, sizeof buffer);
    ASSERT_EQ(sbuff_write_u32(&sb, 0x01020304), 0);
    // The u32 is written big-endian: 0x01020304 becomes the bytes 01 02 03 04.
    EXPECT_EQ(hex_string(buffer, 4), "01020304");
    EXPECT_EQ(sb.room, 4u);
    EXPECT_EQ(sb.available, 4u);
    uint32_t value = 0;
    ASSERT_EQ(sbuff_read_u32(&sb, &value), 0);
    EXPECT_EQ(value, 0x01020304u);
    value = 77;
    // With nothing left to read, the call returns -1, leaves the output at its old value 77 and
    // does not move read_pos past 4.
    EXPECT_EQ(sbuff_read_u32(&sb, &value), -1);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(sb.read_pos, 4u);
}

TEST(Sbuff, FixedWidthAccessNeedsRoomAndLeavesCursorOnFailure) {
    // In 7 bytes a u64 (8 bytes) fails without using room. The s32 then takes 4, leaving 3. Those
    // 3 cannot hold a fixed16x16 or a 4-byte data block, but they hold a 3-byte block exactly,
    // after which even one u8 fails.
    uint8_t buffer[7] = {};
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer, sizeof buffer);
    EXPECT_EQ(sbuff_write_u64(&sb, 1), -1);
    EXPECT_EQ(sb.room, 7u);
    EXPECT_EQ(sbuff_write_s32(&sb, -2), 0);
    EXPECT_EQ(sbuff_write_fixed16x16(&sb, 1.0f), -1);
    EXPECT_EQ(sbuff_write_data(&sb, "abcd", 4), -1);
    EXPECT_EQ(sbuff_write_data(&sb, "abc", 3), 0);
    EXPECT_EQ(sbuff_write_u8(&sb, 1), -1);
    // -2 as an s32 is fffffffe, then "abc". The failed writes left no bytes behind.
    EXPECT_EQ(hex_string(buffer, 7), "fffffffe616263");

    uint8_t s64_bytes[] = {0x80, 0, 0, 0, 0, 0, 0, 1};
    // A cursor initialised for reading has no room, so every write fails.
    sbuff_init_rd(&sb, s64_bytes, sizeof s64_bytes);
    EXPECT_EQ(sb.room, 0u);
    EXPECT_EQ(sbuff_write_u8(&sb, 1), -1);
    int64_t s64 = 0;
    ASSERT_EQ(sbuff_read_s64(&sb, &s64), 0);
    // Read big-endian, 0x8000000000000001 is INT64_MIN + 1.
    EXPECT_EQ(s64, std::numeric_limits<int64_t>::min() + 1);
}

TEST(Sbuff, ReadDataCopiesWhatIsAvailable) {
    uint8_t source[3] = {1, 2, 3};
    uint8_t target[10] = {};
    sbuff_t sb;
    sbuff_init_rd(&sb, source, sizeof source);
    uint32_t count = 99;
    // With capacity 10 but only 3 bytes available, the read still succeeds and reports 3 through
    // count. The fourth target byte stays 0.
    EXPECT_EQ(sbuff_read_data(&sb, target, &count, 10), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(hex_string(target, 4), "01020300");
    // Once the source is exhausted, a further read succeeds with count 0 rather than failing.
    EXPECT_EQ(sbuff_read_data(&sb, target, &count, 10), 0);
    EXPECT_EQ(count, 0u);
}

// ---- fixed point ----

struct fixed16_case {
    const char* name;
    float value;
    uint32_t fixed;
    bool round_trip;  // decoding the fixed value gives the value back exactly
};

// NaN never compares equal to itself, so its row is not marked round_trip.
const float inf = std::numeric_limits<float>::infinity();
const float nan_f = std::numeric_limits<float>::quiet_NaN();

const fixed16_case fixed16_cases[] = {
    {"one_and_a_half", 1.5f, 0x00018000, true},
    {"minus_one_and_a_half", -1.5f, 0xFFFE8000, true},
    {"truncates_below_one", 0.99999f, 0x0000FFFF, false},
    {"truncates_towards_zero_negative", -0.99999f, 0xFFFF0001, false},
    {"smallest_step", 1.0f / 65536, 0x00000001, true},
    {"minus_smallest_step", -1.0f / 65536, 0xFFFFFFFF, true},
    {"half_step_truncates_to_zero", 1.0f / 131072, 0x00000000, false},
    {"largest_in_range", 32767.998046875f, 0x7FFFFF80, true},
    {"lower_edge_in_range", -32768.0f, 0x80000000, true},
    {"upper_edge_out_of_range", 32768.0f, 0x80000000, false},
    {"below_lower_edge", -32768.0078125f, 0x80000000, false},
    {"huge", 1e30f, 0x80000000, false},
    {"positive_infinity", inf, 0x80000000, false},
    {"negative_infinity", -inf, 0x80000000, false},
    {"nan", nan_f, 0x80000000, false},
};

// gtest prints a parameter through PrintTo, so failures show the row name instead of a byte dump.
void PrintTo(const fixed16_case& c, std::ostream* os) { *os << c.name; }

class Fixed16x16 : public testing::TestWithParam<fixed16_case> {};

TEST_P(Fixed16x16, BothDirections) {
    const fixed16_case& c = GetParam();
    // The encoder's int32 is compared as its unsigned bit pattern so negative words match the
    // table's hex.
    EXPECT_EQ(static_cast<uint32_t>(field_fixed16x16_from_float(c.value)), c.fixed);
    // Only round_trip rows are decoded, because truncated or clamped inputs cannot come back as
    // the same float.
    if (c.round_trip) {
        EXPECT_EQ(field_fixed16x16_to_float(static_cast<int32_t>(c.fixed)), c.value);
    }
}

// The fourth argument names each instance after its row, for example
// Table/Fixed16x16.BothDirections/nan.
INSTANTIATE_TEST_SUITE_P(Table, Fixed16x16, testing::ValuesIn(fixed16_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The exact quotient 0x7FFFFFFF / 65536 lies just under 32768, yet the result is exactly 32768.0f,
// as single precision gives.
TEST(Fixed16x16, DecodesInSinglePrecision) {
    // 0x7FFFFFFF becomes 2^31 as a float before the scaling.
    EXPECT_EQ(field_fixed16x16_to_float(0x7FFFFFFF), 32768.0f);
    // 0x8000 is half of 65536, so it decodes to 0.5.
    EXPECT_EQ(field_fixed16x16_to_float(0x00008000), 0.5f);
}

struct fixed22_case {
    const char* name;
    double value;
    uint64_t fixed;
    bool round_trip;
};

const double inf_d = std::numeric_limits<double>::infinity();
// One unit of the 42 fractional bits, 2^-42.
const double step22 = std::ldexp(1.0, -42);

// Fixed 22.42 is the value times 2^42, truncated toward zero, as a two's-complement int64. The
// range is [-2097152, 2097152). 1.5 gives 0x60000000000. 2097152 - 2^-31 gives 2^63 - 2^11, which
// is 0x7FFFFFFFFFFFF800. Out-of-range values, infinities and NaN give 0x8000000000000000.
const fixed22_case fixed22_cases[] = {
    {"one_and_a_half", 1.5, 0x0000060000000000, true},
    {"minus_one_and_a_half", -1.5, 0xFFFFFA0000000000, true},
    {"truncates", 0.3, 0x0000013333333333, false},
    {"truncates_towards_zero_negative", -0.3, 0xFFFFFECCCCCCCCCD, false},
    {"smallest_step", step22, 0x0000000000000001, true},
    {"minus_smallest_step", -step22, 0xFFFFFFFFFFFFFFFF, true},
    {"half_step_truncates_to_zero", step22 / 2, 0, false},
    {"largest_in_range", 2097152.0 - std::ldexp(1.0, -31), 0x7FFFFFFFFFFFF800, true},
    {"lower_edge_in_range", -2097152.0, 0x8000000000000000, true},
    {"upper_edge_out_of_range", 2097152.0, 0x8000000000000000, false},
    {"huge", 1e300, 0x8000000000000000, false},
    {"positive_infinity", inf_d, 0x8000000000000000, false},
    {"negative_infinity", -inf_d, 0x8000000000000000, false},
    {"nan", std::numeric_limits<double>::quiet_NaN(), 0x8000000000000000, false},
};

void PrintTo(const fixed22_case& c, std::ostream* os) { *os << c.name; }

class Fixed22x42 : public testing::TestWithParam<fixed22_case> {};

// This is the same check as the 16.16 suite, on 64-bit words.
TEST_P(Fixed22x42, BothDirections) {
    const fixed22_case& c = GetParam();
    EXPECT_EQ(static_cast<uint64_t>(field_fixed22x42_from_double(c.value)), c.fixed);
    if (c.round_trip) {
        EXPECT_EQ(field_fixed22x42_to_double(static_cast<int64_t>(c.fixed)), c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Fixed22x42, testing::ValuesIn(fixed22_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- every field type ----

// One field: its bytes written out by hand, how to encode the sample value,
// and how to decode it and check it against the sample.
struct field_case {
    const char* name;
    uint8_t type;
    // The wire form is a type byte, a 4-byte big-endian length word, then the value, as hex with
    // spaces between the parts.
    const char* wire;
    std::function<int(sbuff_t*)> encode;
    // True only when the decode returned 0 and its output equals the sample.
    std::function<bool(sbuff_t*)> decode_matches;
    int scalar_width;  // 0 for strings, blobs and vectors
};

// Decodes into a value-initialised T and requires both success and equality with expected.
template <typename T>
std::function<bool(sbuff_t*)> scalar(int (*decode)(sbuff_t*, T*), T expected) {
    return [=](sbuff_t* sb) {
        T value{};
        return decode(sb, &value) == 0 && value == expected;
    };
}

// The decoded string is compared with strcmp, so the decoder must return a terminated string.
std::function<bool(sbuff_t*)> text(const char* expected) {
    return [=](sbuff_t* sb) {
        const char* value = nullptr;
        return field_decode_string(sb, &value) == 0 && std::strcmp(value, expected) == 0;
    };
}

// Decodes into eight zeroed slots with count preset to 99, so a decoder that leaves count alone
// fails. Only the first N slots are compared.
template <typename T, size_t N>
std::function<bool(sbuff_t*)> vector(int (*decode)(sbuff_t*, T*, uint32_t*, uint32_t), std::array<T, N> expected) {
    return [=](sbuff_t* sb) {
        T values[8] = {};
        uint32_t count = 99;
        if (decode(sb, values, &count, 8) != 0 || count != N) {
            return false;
        }
        return std::equal(expected.begin(), expected.end(), values);
    };
}

// The encoder lambdas capture nothing and refer to these arrays, so the arrays sit at namespace
// scope.
const uint8_t blob_data[] = {1, 2};
const int32_t s32s[] = {1, -1};
const uint32_t u32s[] = {7};
const float f16s[] = {0.5f, -0.5f};
const double f22s[] = {0.25};
const char* const texts[] = {"a", "", "xy"};

// Scalar types are 1 to 7, and variable-length types are 20 (0x14) to 26 (0x1A). For the latter
// the length word counts the bytes after it. "abc" is a 4-byte count plus 3 bytes, so length 7.
// The string vector "a", "", "xy" is 4 + (4+1) + (4+0) + (4+2) = 19, 0x13.
const field_case field_cases[] = {
    {"s32", 1, "01 00000004 FFFFFFFE", [](sbuff_t* sb) { return field_encode_s32(sb, -2); },
     scalar<int32_t>(field_decode_s32, -2), 4},
    {"u32", 2, "02 00000004 DEADBEEF", [](sbuff_t* sb) { return field_encode_u32(sb, 0xDEADBEEF); },
     scalar<uint32_t>(field_decode_u32, 0xDEADBEEF), 4},
    {"fixed16x16", 3, "03 00000004 00018000", [](sbuff_t* sb) { return field_encode_fixed16x16(sb, 1.5f); },
     scalar<float>(field_decode_fixed16x16, 1.5f), 4},
    {"fixed22x42", 4, "04 00000008 FFFFFA0000000000",
     [](sbuff_t* sb) { return field_encode_fixed22x42(sb, -1.5); }, scalar<double>(field_decode_fixed22x42, -1.5),
     8},
    {"prolog", 5, "05 00000004 000A0BB8", [](sbuff_t* sb) { return field_encode_prolog(sb, 0x000A0BB8); },
     scalar<uint32_t>(field_decode_prolog, 0x000A0BB8), 4},
    {"s64", 6, "06 00000008 FFFFFFFFFFFFFFFD", [](sbuff_t* sb) { return field_encode_s64(sb, -3); },
     scalar<int64_t>(field_decode_s64, -3), 8},
    {"u64", 7, "07 00000008 0102030405060708",
     [](sbuff_t* sb) { return field_encode_u64(sb, 0x0102030405060708); },
     scalar<uint64_t>(field_decode_u64, 0x0102030405060708), 8},
    {"string", 20, "14 00000007 00000003 616263", [](sbuff_t* sb) { return field_encode_string(sb, "abc"); },
     text("abc"), 0},
    {"empty_string", 20, "14 00000004 00000000", [](sbuff_t* sb) { return field_encode_string(sb, ""); }, text(""),
     0},
    {"blob", 21, "15 00000006 00000002 0102", [](sbuff_t* sb) { return field_encode_blob(sb, blob_data, 2); },
     [](sbuff_t* sb) {
         const uint8_t* data = nullptr;
         uint32_t length = 0;
         return field_decode_blob(sb, &data, &length) == 0 && length == 2 && data[0] == 1 && data[1] == 2;
     },
     0},
    {"s32_vector", 22, "16 0000000C 00000002 00000001 FFFFFFFF",
     [](sbuff_t* sb) { return field_encode_s32_vector(sb, s32s, 2); },
     vector<int32_t, 2>(field_decode_s32_vector, {1, -1}), 0},
    {"u32_vector", 23, "17 00000008 00000001 00000007",
     [](sbuff_t* sb) { return field_encode_u32_vector(sb, u32s, 1); },
     vector<uint32_t, 1>(field_decode_u32_vector, {7}), 0},
    {"empty_u32_vector", 23, "17 00000004 00000000",
     [](sbuff_t* sb) { return field_encode_u32_vector(sb, nullptr, 0); },
     vector<uint32_t, 0>(field_decode_u32_vector, {}), 0},
    {"fixed16x16_vector", 24, "18 0000000C 00000002 00008000 FFFF8000",
     [](sbuff_t* sb) { return field_encode_fixed16x16_vector(sb, f16s, 2); },
     vector<float, 2>(field_decode_fixed16x16_vector, {0.5f, -0.5f}), 0},
    {"fixed22x42_vector", 25, "19 0000000C 00000001 0000010000000000",
     [](sbuff_t* sb) { return field_encode_fixed22x42_vector(sb, f22s, 1); },
     vector<double, 1>(field_decode_fixed22x42_vector, {0.25}), 0},
    {"string_vector", 26, "1A 00000013 00000003 00000001 61 00000000 00000002 7879",
     [](sbuff_t* sb) { return field_encode_string_vector(sb, texts, 3); },
     [](sbuff_t* sb) {
         // A capacity of 4 leaves one spare slot. The empty middle string must come back as ""
         // rather than be skipped.
         const char* out[4] = {};
         uint32_t count = 0;
         return field_decode_string_vector(sb, out, &count, 4) == 0 && count == 3 && std::strcmp(out[0], "a") == 0 &&
                std::strcmp(out[1], "") == 0 && std::strcmp(out[2], "xy") == 0;
     },
     0},
    {"empty_string_vector", 26, "1A 00000004 00000000",
     [](sbuff_t* sb) { return field_encode_string_vector(sb, nullptr, 0); },
     [](sbuff_t* sb) {
         // With count 0 the decoder gets no output array at all, yet it must still reset count
         // from 99 to 0.
         uint32_t count = 99;
         return field_decode_string_vector(sb, nullptr, &count, 0) == 0 && count == 0;
     },
     0},
};

void PrintTo(const field_case& c, std::ostream* os) { *os << c.name; }

class Field : public testing::TestWithParam<field_case> {};

TEST_P(Field, EncodesExactFitAndFailsOneByteShort) {
    const field_case& c = GetParam();
    bytes expected = hex(c.wire);
    // The buffer is exactly the field's size, so a full encode must leave room at 0.
    bytes buffer(expected.size());
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer.data(), static_cast<uint32_t>(buffer.size()));
    ASSERT_EQ(c.encode(&sb), 0);
    EXPECT_EQ(hex_string(buffer), hex_string(expected));
    EXPECT_EQ(sb.room, 0u);

    // One byte short of the full field, the encode must report -1.
    bytes short_buffer(expected.size() - 1);
    sbuff_init_wr(&sb, short_buffer.data(), static_cast<uint32_t>(short_buffer.size()));
    EXPECT_EQ(c.encode(&sb), -1);
}

TEST_P(Field, DecodesWholeFieldAndFailsOneByteShort) {
    const field_case& c = GetParam();
    bytes wire = hex(c.wire);
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    EXPECT_TRUE(c.decode_matches(&sb));
    // available 0 shows that the decoder consumed the whole field, value included.
    EXPECT_EQ(sb.available, 0u);

    // Without the last byte the check must fail, and the cursor must not run past the shortened
    // data.
    bytes truncated = hex(c.wire);
    truncated.pop_back();
    sbuff_init_rd(&sb, truncated.data(), static_cast<uint32_t>(truncated.size()));
    EXPECT_FALSE(c.decode_matches(&sb));
    EXPECT_LE(sb.read_pos, truncated.size());
}

TEST_P(Field, WrongTypePrintsLineAndConsumesTypeByte) {
    const field_case& c = GetParam();
    // The capture sink is installed for this test only and restores the previous sink when it goes
    // out of scope.
    mismatch_capture capture;
    bytes wire = hex(c.wire);
    // This picks a type other than the case's own: 1 for the u32 case, 2 for every other.
    uint8_t received = c.type == 2 ? 1 : 2;
    wire[0] = received;
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    EXPECT_FALSE(c.decode_matches(&sb));
    // Only the type byte is consumed before the mismatch is reported.
    EXPECT_EQ(sb.read_pos, 1u);
    // The expected type comes first, in decimal. A string case forced to 2 prints "E: Expected
    // field type 20, but got 2".
    EXPECT_EQ(capture.lines, "E: Expected field type " + std::to_string(c.type) + ", but got " +
                                 std::to_string(received) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Field, testing::ValuesIn(field_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Field, ScalarWithWrongLengthWordFailsAfterTypeAndLength) {
    for (const field_case& c : field_cases) {
        if (c.scalar_width == 0) {
            continue;  // the length word of the other types is not checked
        }
        SCOPED_TRACE(c.name);
        bytes wire = hex(c.wire);
        // Byte 4 is the low byte of the length word. Swapping 4 and 8 gives a width that disagrees
        // with the type.
        wire[4] = static_cast<uint8_t>(c.scalar_width == 4 ? 8 : 4);
        sbuff_t sb;
        sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
        EXPECT_FALSE(c.decode_matches(&sb));
        // The decode fails after the type byte and the 4-byte length word, so read_pos is 5.
        EXPECT_EQ(sb.read_pos, 5u);
    }
}

TEST(Field, DefaultMismatchSinkPrintsToStandardOutput) {
    // nullptr selects the default sink, seen here on standard output. The old sink is put back at
    // the end.
    field_mismatch_sink_t previous = field_set_mismatch_sink(nullptr);
    bytes wire = hex("02 00000004 00000001");
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    int32_t value;
    testing::internal::CaptureStdout();
    EXPECT_EQ(field_decode_s32(&sb, &value), -1);
    // The flush makes buffered output reach the capture before it is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "E: Expected field type 1, but got 2\n");
    field_set_mismatch_sink(previous);
}

TEST(Field, EncoderThatDoesNotFitLeavesHeaderAndFails) {
    // A u32 field needs 9 bytes. In 5 only the type and the length word fit, so a failed encode
    // leaves a partial field behind.
    uint8_t buffer[5];
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer, sizeof buffer);
    EXPECT_EQ(field_encode_u32(&sb, 1), -1);
    EXPECT_EQ(sb.room, 0u);
    EXPECT_EQ(hex_string(buffer, 5), "0200000004");
}

TEST(Field, BlobWithoutDataWritesHeaderOnly) {
    uint8_t buffer[16];
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer, sizeof buffer);
    // A nullptr with length 100 writes the type, a length word of 4 + 100 = 104 (0x68) and the
    // count 100 (0x64), then stops after 9 bytes.
    EXPECT_EQ(field_encode_blob(&sb, nullptr, 100), 0);
    EXPECT_EQ(sb.write_pos, 9u);
    EXPECT_EQ(hex_string(buffer, 9), "150000006800000064");

    // A length whose length word would wrap is refused before anything is written.
    sbuff_init_wr(&sb, buffer, sizeof buffer);
    // 0xFFFFFFFC + 4 is 2^32, which becomes 0 in a 32-bit length word.
    EXPECT_EQ(field_encode_blob(&sb, nullptr, 0xFFFFFFFC), -1);
    EXPECT_EQ(sb.write_pos, 0u);
}

TEST(Field, StringIsTerminatedInPlaceBetweenItsNeighbours) {
    bytes buffer = hex("AA | 14 00000007 00000003 616263 | BBCC");
    sbuff_t sb;
    sbuff_init_rd(&sb, buffer.data(), static_cast<uint32_t>(buffer.size()));
    uint8_t first;
    ASSERT_EQ(sbuff_read_u8(&sb, &first), 0);
    const char* value = nullptr;
    ASSERT_EQ(field_decode_string(&sb, &value), 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(value), buffer.data() + 9);  // one byte before the text
    EXPECT_STREQ(value, "abc");
    // The text is shifted one byte down over the last byte of its count, and the terminator goes
    // where the last character was. So 00000003 616263 becomes 000000 61626300, and bb cc stay
    // untouched.
    EXPECT_EQ(hex_string(buffer), "aa140000000700000061626300bbcc");
    EXPECT_EQ(sb.available, 2u);

    // An empty string must not write a terminator into the following byte, EE.
    bytes empty = hex("14 00000004 00000000 EE");
    sbuff_init_rd(&sb, empty.data(), static_cast<uint32_t>(empty.size()));
    ASSERT_EQ(field_decode_string(&sb, &value), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(empty.back(), 0xEE);
}

TEST(Field, StringLongerThanItsBytesFailsAndKeepsPointer) {
    // The count claims 4 characters but only 3 follow. The decode fails before moving any byte, so
    // the buffer and the caller's pointer stay unchanged.
    bytes wire = hex("14 00000008 00000004 616263");
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    const char* value = "untouched";
    EXPECT_EQ(field_decode_string(&sb, &value), -1);
    EXPECT_STREQ(value, "untouched");
    EXPECT_EQ(hex_string(wire), "140000000800000004616263");
}

TEST(Field, NumericVectorsKeepCapacityAndEndAfterTheField) {
    bytes u32_wire = hex("17 00000018 00000005 00000001 00000002 00000003 00000004 00000005 | 99");
    sbuff_t sb;
    sbuff_init_rd(&sb, u32_wire.data(), static_cast<uint32_t>(u32_wire.size()));
    uint32_t values[4] = {0, 0, 0, 42};
    uint32_t count = 0;
    // With capacity 3 against a count of 5, the first three values are stored, slot 3 keeps 42,
    // and the other two are skipped, so only the trailing 99 remains.
    ASSERT_EQ(field_decode_u32_vector(&sb, values, &count, 3), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(values[2], 3u);
    EXPECT_EQ(values[3], 42u);
    EXPECT_EQ(sb.available, 1u);

    bytes f22_wire = hex("19 00000014 00000002 0000060000000000 FFFFFA0000000000");
    sbuff_init_rd(&sb, f22_wire.data(), static_cast<uint32_t>(f22_wire.size()));
    double doubles[1] = {};
    // The count is 2 and the capacity 1, so 1.5 is stored and -1.5 is skipped to the end of the
    // field.
    ASSERT_EQ(field_decode_fixed22x42_vector(&sb, doubles, &count, 1), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(doubles[0], 1.5);
    EXPECT_EQ(sb.available, 0u);

    // A count beyond the bytes present fails in the discarded tail.
    bytes lying = hex("17 00000008 00000003 00000001 00000002");
    sbuff_init_rd(&sb, lying.data(), static_cast<uint32_t>(lying.size()));
    // Count 3 needs 12 value bytes but only 8 follow. The first value is stored within capacity 1,
    // and the shortfall surfaces while skipping the rest.
    EXPECT_EQ(field_decode_u32_vector(&sb, values, &count, 1), -1);
}

TEST(Field, StringVectorAboveCapacityFailsWithItsCount) {
    bytes wire = hex("1A 00000018 00000005 00000000 00000000 00000000 00000000 00000000");
    sbuff_t sb;
    sbuff_init_rd(&sb, wire.data(), static_cast<uint32_t>(wire.size()));
    const char* out[3] = {};
    uint32_t count = 0;
    // Unlike the numeric vectors, a string vector longer than its capacity fails, yet count still
    // reports the 5 entries found.
    EXPECT_EQ(field_decode_string_vector(&sb, out, &count, 3), -1);
    EXPECT_EQ(count, 5u);
}

TEST(Field, PeekNeedsMoreThanEightBytesAndDoesNotMove) {
    // These eight bytes are one short of a complete u32 field.
    bytes eight = hex("02 00000004 000000");
    sbuff_t sb;
    sbuff_init_rd(&sb, eight.data(), static_cast<uint32_t>(eight.size()));
    etp_field_info_t info;
    EXPECT_EQ(field_peek_next(&sb, &info), -1);

    bytes prolog = hex("05 00000004 000A0BB8");
    sbuff_init_rd(&sb, prolog.data(), static_cast<uint32_t>(prolog.size()));
    // For a prolog field the value 0x000A0BB8 splits into count 10 (the upper 16 bits, 0x000A) and
    // id 3000 (the lower 16 bits, 0x0BB8).
    ASSERT_EQ(field_peek_next(&sb, &info), 0);
    EXPECT_EQ(info.type, ETP_FIELD_PROLOG);
    EXPECT_EQ(info.id, 3000);
    EXPECT_EQ(info.count, 10);
    // Peeking leaves read_pos at 0 and all 9 bytes available.
    EXPECT_EQ(sb.read_pos, 0u);
    EXPECT_EQ(sb.available, 9u);

    bytes u32 = hex("02 00000004 000A0BB8");
    sbuff_init_rd(&sb, u32.data(), static_cast<uint32_t>(u32.size()));
    ASSERT_EQ(field_peek_next(&sb, &info), 0);
    EXPECT_EQ(info.type, ETP_FIELD_U32);
    // For other types id and count stay 0, even over the same value bytes.
    EXPECT_EQ(info.id, 0);
    EXPECT_EQ(info.count, 0);
}

}  // namespace
