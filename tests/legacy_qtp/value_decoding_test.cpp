// Decoding of response values into 520-byte slots and the array area: every
// value type from hand-written device bytes, truncated values, arenas one byte
// too small, and slots that a failed decoding leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qtp_value_decoding.h"
#include "qtp_wire.h"

namespace {

// Reads a T at the given offset of the slot's value area with memcpy, so the slot's bytes need no
// alignment for T.
template <typename T>
T at(const qtp_value_t& slot, size_t offset) {
    T value;
    std::memcpy(&value, slot.value + offset, sizeof value);
    return value;
}

// Arrays and lists keep their count at offset 0 and a pointer to their records at offset 8.
template <typename T>
const T* records(const qtp_value_t& slot) {
    return at<const T*>(slot, 8);
}

// True for n == 0.
bool all_zero(const void* p, size_t n) {
    auto* bytes = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Payload and arena live in heap blocks of exactly their size, so a decoder
// that reaches past either is caught by the sanitizer build. The arena starts
// out filled with 0xAB: what it hands out must read as zero where unwritten.
struct arena_block {
    std::unique_ptr<uint8_t[]> memory;
    qtp_arena_t arena;
    // The arena covers exactly size bytes, so taking one byte more than it holds reaches the
    // block's end.
    explicit arena_block(size_t size) : memory(new uint8_t[size]), arena{memory.get(), size, 0} {
        std::memset(memory.get(), 0xAB, size);
    }
};

struct payload_block {
    std::unique_ptr<uint8_t[]> memory;
    sbuff_t cursor;
    // new uint8_t[0] is valid for an empty payload, and memcpy is skipped there. The read cursor
    // spans exactly bytes.size().
    explicit payload_block(const std::vector<uint8_t>& bytes) : memory(new uint8_t[bytes.size()]) {
        if (!bytes.empty()) {
            std::memcpy(memory.get(), bytes.data(), bytes.size());
        }
        sbuff_init_rd(&cursor, memory.get(), static_cast<uint32_t>(bytes.size()));
    }
    // Shows that a pointer lies inside the payload's block. With it, strings and blobs are shown
    // to point into the received bytes rather than into copies.
    bool holds(const void* p) const {
        auto* b = static_cast<const uint8_t*>(p);
        return b >= memory.get() && b < memory.get() + cursor.size;
    }
};

// Decodes one value of the given type from bytes into slot, taking records from an arena of
// arena_size bytes. quiet_mismatch is in scope only for the decode call.
struct one_value {
    payload_block payload;
    arena_block records;
    qtp_value_t slot{};
    qtp_decode_result_t result;
    one_value(uint32_t type, const std::vector<uint8_t>& bytes, size_t arena_size)
        : payload(bytes), records(arena_size) {
        quiet_mismatch quiet;
        result = qtp_decode_value(&payload.cursor, type, &slot, &records.arena);
    }
};

// record_bytes is the exact number of arena bytes the value takes, and ArrayAreaOneByteShort gives
// it one fewer. For example, three floats take 12 bytes, three text pointers 24, two key-value
// records 248 (124 each) and two u32 pairs 16.
struct value_case {
    const char* name;
    uint32_t type;
    wire payload;
    size_t record_bytes;  // what the value takes from the array area
    std::function<void(const qtp_value_t&, const one_value&)> check;
    bool truncation_ends_list = false;  // key-value nodes up to the payload's end
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const value_case& c, std::ostream* os) { *os << c.name; }

// Longer than the text fields they are decoded into: 70 characters keep 63, 130 keep 119 and 600
// keep 511.
const std::string kLong70(70, 'd');
const std::string kLong130(130, 'k');
const std::string kLong600(600, 't');

std::vector<value_case> value_cases() {
    // Fixed 16.16 values are read as signed: 0xFFFE8000 is -98304, and -98304 / 65536 gives -1.5.
    return {
        {"U32", QTP_VALUE_U32, wire{}.u32(0xDEADBEEF), 0,
         [](const qtp_value_t& v, const one_value&) { EXPECT_EQ(at<uint32_t>(v, 0), 0xDEADBEEFu); }},
        {"S32", QTP_VALUE_S32, wire{}.s32(-123456), 0,
         [](const qtp_value_t& v, const one_value&) { EXPECT_EQ(at<int32_t>(v, 0), -123456); }},
        {"U64", QTP_VALUE_U64, wire{}.u64(0x0102030405060708), 0,
         [](const qtp_value_t& v, const one_value&) { EXPECT_EQ(at<uint64_t>(v, 0), 0x0102030405060708u); }},
        {"S64", QTP_VALUE_S64, wire{}.s64(-2), 0,
         [](const qtp_value_t& v, const one_value&) { EXPECT_EQ(at<int64_t>(v, 0), -2); }},
        {"Fixed16x16", QTP_VALUE_FIXED16X16, wire{}.f16(0xFFFE8000), 0,
         [](const qtp_value_t& v, const one_value&) { EXPECT_EQ(at<float>(v, 0), -1.5f); }},
        {"Fixed16x16Array", QTP_VALUE_FIXED16X16_ARRAY, wire{}.f16_vector({0x00018000, 0xFFFE8000, 0x001E0000}),
         12,
         [](const qtp_value_t& v, const one_value&) {
             // 0x00018000 / 65536 = 1.5 and 0x001E0000 / 65536 = 30.0. The three floats sit in the
             // arena, not in the slot.
             ASSERT_EQ(at<uint32_t>(v, 0), 3u);
             const float* f = records<float>(v);
             EXPECT_EQ(f[0], 1.5f);
             EXPECT_EQ(f[1], -1.5f);
             EXPECT_EQ(f[2], 30.0f);
         }},
        {"String", QTP_VALUE_STRING, wire{}.str("abc"), 0,
         [](const qtp_value_t& v, const one_value& d) {
             const char* text = at<const char*>(v, 0);
             EXPECT_STREQ(text, "abc");
             EXPECT_TRUE(d.payload.holds(text)) << "texts are not copied";
         }},
        {"StringArray", QTP_VALUE_STRING_ARRAY, wire{}.str_vector({"one", "", "three"}), 24,
         [](const qtp_value_t& v, const one_value&) {
             ASSERT_EQ(at<uint32_t>(v, 0), 3u);
             const char* const* texts = records<const char*>(v);
             EXPECT_STREQ(texts[0], "one");
             EXPECT_STREQ(texts[1], "");
             EXPECT_STREQ(texts[2], "three");
         }},
        {"Point3d", QTP_VALUE_POINT3D, wire{}.point3d(0x0000060000000000, 0xFFFFF80000000000, 0x0000010000000000),
         0,
         [](const qtp_value_t& v, const one_value&) {
             // Point coordinates are 22.42 fixed-point. 0x0000060000000000 = 6·2^40, and 6·2^40 /
             // 2^42 = 1.5. 0xFFFFF80000000000 is -2^43, which gives -2.0, and 2^40 gives 0.25.
             EXPECT_EQ(at<float>(v, 0), 1.5f);
             EXPECT_EQ(at<float>(v, 4), -2.0f);
             EXPECT_EQ(at<float>(v, 8), 0.25f);
         }},
        {"Blob", QTP_VALUE_BLOB, wire{}.blob({1, 2, 3, 4, 5}), 0,
         [](const qtp_value_t& v, const one_value& d) {
             ASSERT_EQ(at<uint64_t>(v, 0), 5u);
             const uint8_t* data = records<uint8_t>(v);
             EXPECT_TRUE(d.payload.holds(data)) << "blobs are not copied";
             EXPECT_EQ(std::vector<uint8_t>(data, data + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
         }},
        {"StreamTypeList", QTP_VALUE_STREAM_TYPE_LIST,
         wire{}.list(2, 5001).sttype(1283, "name", kLong70, 7).sttype(7, "", "x", 9), 272,
         [](const qtp_value_t& v, const one_value&) {
             ASSERT_EQ(at<uint32_t>(v, 0), 2u);
             const auto* r = records<qtp_stream_type_record_t>(v);
             EXPECT_EQ(r[0].stream_type, 4u) << "stream id 1283";
             EXPECT_EQ(r[0].value, 7u);
             EXPECT_STREQ(r[0].name, "name");
             // Only the first 63 of the 70 description characters are kept.
             EXPECT_EQ(std::string(r[0].description), kLong70.substr(0, 63));
             EXPECT_EQ(r[1].stream_type, 0u) << "stream id 7";
             EXPECT_EQ(r[1].value, 9u);
             EXPECT_STREQ(r[1].name, "");
             // The empty name is checked over its whole field, because the arena started out as
             // 0xAB.
             EXPECT_TRUE(all_zero(r[1].name, sizeof r[1].name)) << "records are zeroed when handed out";
         }},
        {"ColumnList", QTP_VALUE_COLUMN_LIST, wire{}.list(1, 5000).stcol(12, "gaze_x", kLong70, 3, 4), 140,
         [](const qtp_value_t& v, const one_value&) {
             ASSERT_EQ(at<uint32_t>(v, 0), 1u);
             const auto* r = records<qtp_column_record_t>(v);
             EXPECT_EQ(r->column_id, 12u);
             EXPECT_EQ(r->value_1, 3u);
             EXPECT_EQ(r->value_2, 4u);
             EXPECT_STREQ(r->name, "gaze_x");
             EXPECT_EQ(std::string(r->description), kLong70.substr(0, 63));
         }},
        {"ConfigKeyU32", QTP_VALUE_CONFIG_KEY, wire{}.confkey("k", 5).u32(77), 0,
         [](const qtp_value_t& v, const one_value&) { EXPECT_EQ(at<uint32_t>(v, 0), 77u); }},
        {"ConfigKeyS32", QTP_VALUE_CONFIG_KEY, wire{}.confkey("k", 5).s32(-77), 0,
         [](const qtp_value_t& v, const one_value&) { EXPECT_EQ(at<int32_t>(v, 0), -77); }},
        {"ConfigKeyFixed22x42", QTP_VALUE_CONFIG_KEY, wire{}.confkey("k", 5).f22(0x0000060000000000), 0,
         [](const qtp_value_t& v, const one_value&) { EXPECT_EQ(at<double>(v, 0), 1.5); }},
        {"ConfigKeyLongText", QTP_VALUE_CONFIG_KEY, wire{}.confkey("k", 5).str(kLong600), 0,
         [](const qtp_value_t& v, const one_value&) {
             // A config key's text is stored in the slot's own value area, not as a pointer, and
             // keeps 511 of its 600 characters.
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.value)), kLong600.substr(0, 511));
         }},
        {"ExtensionList", QTP_VALUE_EXTENSION_LIST, wire{}.list(1, 9000).extension(1, 2, "ext", 4), 76,
         [](const qtp_value_t& v, const one_value&) {
             ASSERT_EQ(at<uint32_t>(v, 0), 1u);
             const auto* r = records<qtp_extension_record_t>(v);
             EXPECT_EQ(r->value_1, 1u);
             EXPECT_EQ(r->value_2, 2u);
             EXPECT_STREQ(r->name, "ext");
             EXPECT_EQ(r->value_3, 4u);
         }},
        {"KeyValues", QTP_VALUE_KEY_VALUES, wire{}.key_value(1, "a").key_value(2, kLong130), 248,
         [](const qtp_value_t& v, const one_value&) {
             ASSERT_EQ(at<uint32_t>(v, 0), 2u);
             const auto* r = records<qtp_key_value_record_t>(v);
             EXPECT_EQ(r[0].key, 1u);
             EXPECT_STREQ(r[0].text, "a");
             EXPECT_EQ(r[1].key, 2u);
             // 119 of the 130 characters are kept.
             EXPECT_EQ(std::string(r[1].text), kLong130.substr(0, 119));
         },
         true},
        {"KeyValueList", QTP_VALUE_KEY_VALUE_LIST, wire{}.list(2, 10000).key_value(1, "a").key_value(2, "bc"),
         248,
         [](const qtp_value_t& v, const one_value&) {
             ASSERT_EQ(at<uint32_t>(v, 0), 2u);
             const auto* r = records<qtp_key_value_record_t>(v);
             EXPECT_EQ(r[0].key, 1u);
             EXPECT_STREQ(r[0].text, "a");
             EXPECT_EQ(r[1].key, 2u);
             EXPECT_STREQ(r[1].text, "bc");
         }},
        {"U32Pair", QTP_VALUE_U32_PAIR, wire{}.u32_pair(5, 6), 0,
         [](const qtp_value_t& v, const one_value&) {
             EXPECT_EQ(at<uint32_t>(v, 0), 5u);
             EXPECT_EQ(at<uint32_t>(v, 4), 6u);
         }},
        {"U32PairList", QTP_VALUE_U32_PAIR_LIST, wire{}.list(2, 11000).u32_pair(1, 2).u32_pair(3, 4), 16,
         [](const qtp_value_t& v, const one_value&) {
             ASSERT_EQ(at<uint32_t>(v, 0), 2u);
             const auto* r = records<uint32_t>(v);
             EXPECT_EQ((std::vector<uint32_t>(r, r + 4)), (std::vector<uint32_t>{1, 2, 3, 4}));
         }},
        {"LedConfigList", QTP_VALUE_LED_CONFIG_LIST, wire{}.list(1, 12000).led(1, 2, 3, 0x00008000), 16,
         [](const qtp_value_t& v, const one_value&) {
             ASSERT_EQ(at<uint32_t>(v, 0), 1u);
             const auto* r = records<qtp_led_record_t>(v);
             EXPECT_EQ(r->value_1, 1u);
             EXPECT_EQ(r->value_2, 2u);
             EXPECT_EQ(r->value_3, 3u);
             // 0x00008000 / 65536 = 0.5.
             EXPECT_EQ(r->value_4, 0.5f);
         }},
    };
}

class ValueType : public testing::TestWithParam<value_case> {};

TEST_P(ValueType, DecodesIntoItsSlot) {
    const value_case& c = GetParam();
    one_value d(c.type, c.payload.bytes, c.record_bytes);
    ASSERT_EQ(d.result, QTP_DECODE_OK);
    EXPECT_EQ(d.slot.type, c.type);
    // Zero bytes left means the decoder read the value to its last byte.
    EXPECT_EQ(d.payload.cursor.available, 0u) << "the whole value is consumed";
    c.check(d.slot, d);
}

TEST_P(ValueType, TruncatedLeavesAnEmptySlot) {
    const value_case& c = GetParam();
    // Drops the last byte. Every case's payload is non-empty, so end() - 1 is valid.
    std::vector<uint8_t> cut(c.payload.bytes.begin(), c.payload.bytes.end() - 1);
    one_value d(c.type, cut, c.record_bytes);
    // Key-value nodes are read until the payload ends, so the cut second node ends the list after
    // one record instead of failing it.
    if (c.truncation_ends_list) {
        ASSERT_EQ(d.result, QTP_DECODE_OK);
        EXPECT_EQ(at<uint32_t>(d.slot, 0), 1u) << "the cut node ends the list";
        return;
    }
    EXPECT_EQ(d.result, QTP_DECODE_FORMAT);
    // A failed value leaves type 0 and no pointer or partial value behind.
    EXPECT_TRUE(all_zero(&d.slot, sizeof d.slot)) << "type 0 and a zeroed value area";
}

INSTANTIATE_TEST_SUITE_P(Types, ValueType, testing::ValuesIn(value_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Arrays and lists, whose records go to the array area.
class ValueRecords : public testing::TestWithParam<value_case> {};

// Only cases that take arena bytes run here. With record_bytes 0, subtracting one would wrap the
// size_t around.
TEST_P(ValueRecords, ArrayAreaOneByteShortIsTooSmall) {
    const value_case& c = GetParam();
    one_value d(c.type, c.payload.bytes, c.record_bytes - 1);
    EXPECT_EQ(d.result, QTP_DECODE_ARENA_TOO_SMALL);
    EXPECT_TRUE(all_zero(&d.slot, sizeof d.slot));
}

std::vector<value_case> cases_with_records() {
    std::vector<value_case> out;
    for (value_case& c : value_cases()) {
        if (c.record_bytes != 0) {
            out.push_back(c);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Types, ValueRecords, testing::ValuesIn(cases_with_records()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ValueDecoding, TypesWithoutDecoderFail) {
    // 9 and 26 decode in stream rows only; 11, 12, 17 and 19 never.
    for (uint32_t type : {0u, 9u, 11u, 12u, 16u, 17u, 19u, 26u, 27u, 0xFFFFFFFFu}) {
        // The arena of 64 bytes is ample, so each failure comes from the type alone.
        one_value d(type, wire{}.u32(1).bytes, 64);
        EXPECT_EQ(d.result, QTP_DECODE_FORMAT) << "type " << type;
        EXPECT_TRUE(all_zero(&d.slot, sizeof d.slot)) << "type " << type;
    }
}

TEST(ValueDecoding, ConfigKeyWithoutValueFails) {
    // A config key with no value after it fails, and so does a config key whose value is another
    // config key. The failed slot is zeroed.
    one_value bare(QTP_VALUE_CONFIG_KEY, wire{}.confkey("k", 4).bytes, 0);
    EXPECT_EQ(bare.result, QTP_DECODE_FORMAT);
    wire nested = wire{}.confkey("outer", 5).confkey("inner", 5).u32(1);
    one_value with_nested(QTP_VALUE_CONFIG_KEY, nested.bytes, 0);
    EXPECT_EQ(with_nested.result, QTP_DECODE_FORMAT);
    EXPECT_TRUE(all_zero(&with_nested.slot, sizeof with_nested.slot));
}

// A whole response decoded by its op code's definition.
struct response {
    payload_block payload;
    arena_block arena;
    // Starts at -1 so that a test can see whether the decoder set it.
    int32_t count = -1;
    qtp_value_t* values = nullptr;
    qtp_decode_result_t result;
    response(uint32_t op_code, const wire& fields, size_t arena_size = 16384)
        : payload(fields.bytes), arena(arena_size) {
        quiet_mismatch quiet;
        result = qtp_decode_values(op_code, &payload.cursor, &arena.arena, &count, &values);
    }
};

TEST(ResponseDecoding, FrameRateIsOneFloat) {
    // One 16.16 value, and 0x001E0000 / 65536 = 30.0. The slots are placed at the very start of
    // the arena.
    response r(1610, wire{}.f16(0x001E0000));
    ASSERT_EQ(r.result, QTP_DECODE_OK);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.values, reinterpret_cast<qtp_value_t*>(r.arena.memory.get()));
    EXPECT_EQ(r.values[0].type, QTP_VALUE_FIXED16X16);
    EXPECT_EQ(at<float>(r.values[0], 0), 30.0f);
}

TEST(ResponseDecoding, SetterResponseReadsNothing) {
    // Op code 1440 expects no values, so all three bytes are left unread.
    response r(1440, wire{}.hex("FF FF FF"));
    EXPECT_EQ(r.result, QTP_DECODE_OK);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.payload.cursor.available, 3u);
}

TEST(ResponseDecoding, HeadMovementBoxIsEightPoints) {
    wire fields;
    for (int i = 0; i < 8; ++i) {
        // 0x0000040000000000 is 2^42, which is 1.0 in 22.42 fixed-point, so point i has x = i + 1.
        fields.point3d(0x0000040000000000ull * (i + 1), 0, 0);  // x = i + 1
    }
    // The arena holds exactly eight slots, since points take nothing beyond their slots.
    response r(1400, fields, 8 * sizeof(qtp_value_t));
    ASSERT_EQ(r.result, QTP_DECODE_OK);
    ASSERT_EQ(r.count, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(r.values[i].type, QTP_VALUE_POINT3D);
        EXPECT_EQ(at<float>(r.values[i], 0), static_cast<float>(i + 1));
    }
}

TEST(ResponseDecoding, ElevenDiodeConfigurationsFail) {
    // Unlike the twelve frame rates below, which are cut to ten, eleven diode configurations fail
    // the decoding. The one slot is counted and zeroed.
    response r(2030, wire{}.str_vector(std::vector<std::string>(11, "cfg")));
    EXPECT_EQ(r.result, QTP_DECODE_FORMAT);
    EXPECT_EQ(r.count, 1);
    EXPECT_TRUE(all_zero(&r.values[0], sizeof(qtp_value_t)));
}

TEST(ResponseDecoding, TwelveFrameRatesKeepTen) {
    std::vector<uint32_t> rates;
    for (uint32_t i = 1; i <= 12; ++i) {
        // i << 16 is i in 16.16 fixed-point.
        rates.push_back(i << 16);
    }
    response r(1630, wire{}.f16_vector(rates));
    ASSERT_EQ(r.result, QTP_DECODE_OK);
    ASSERT_EQ(at<uint32_t>(r.values[0], 0), 10u);
    // The tenth kept rate is 10.0. All twelve are still read, so none of the payload is left.
    EXPECT_EQ(records<float>(r.values[0])[9], 10.0f);
    EXPECT_EQ(r.payload.cursor.available, 0u);
}

TEST(ResponseDecoding, ConfigKeyTextAndNestedKeys) {
    response text(1310, wire{}.confkey("name", 5).str("abc"));
    ASSERT_EQ(text.result, QTP_DECODE_OK);
    EXPECT_EQ(text.values[0].type, QTP_VALUE_CONFIG_KEY);
    // The text and its terminating zero lie in the value area itself.
    EXPECT_EQ(std::memcmp(text.values[0].value, "abc\0", 4), 0);

    // A config key whose value is another config key fails the whole response.
    response nested(1310, wire{}.confkey("outer", 6).confkey("a", 5).u32(1).confkey("b", 4));
    EXPECT_EQ(nested.result, QTP_DECODE_FORMAT);
}

TEST(ResponseDecoding, PropertiesRunToThePayloadsEnd) {
    wire three = wire{}.key_value(1, "a").key_value(2, "b").key_value(3, "c");
    response r3(1330, three);
    ASSERT_EQ(r3.result, QTP_DECODE_OK);
    EXPECT_EQ(at<uint32_t>(r3.values[0], 0), 3u);

    response r2(1330, wire{}.key_value(1, "a").key_value(2, "b"));
    ASSERT_EQ(r2.result, QTP_DECODE_OK);
    EXPECT_EQ(at<uint32_t>(r2.values[0], 0), 2u);

    response none(1330, wire{});
    ASSERT_EQ(none.result, QTP_DECODE_OK);
    EXPECT_EQ(at<uint32_t>(none.values[0], 0), 0u);

    // A node that does not decode ends the list; what follows is not read.
    response broken(1330, wire{}.key_value(1, "a").u32(9).key_value(2, "b"));
    // Only the node before the bad bytes is counted, and the result is still OK.
    ASSERT_EQ(broken.result, QTP_DECODE_OK);
    EXPECT_EQ(at<uint32_t>(broken.values[0], 0), 1u);
}

TEST(ResponseDecoding, ColumnListArenaBoundary) {
    wire columns = wire{}.list(2, 5000).stcol(1, "a", "b", 0, 0).stcol(2, "c", "d", 0, 0);
    // The arena must hold the slot and both column records. One byte fewer fails the whole
    // decoding.
    response fits(1210, columns, sizeof(qtp_value_t) + 2 * sizeof(qtp_column_record_t));
    EXPECT_EQ(fits.result, QTP_DECODE_OK);
    response short_by_one(1210, columns, sizeof(qtp_value_t) + 2 * sizeof(qtp_column_record_t) - 1);
    EXPECT_EQ(short_by_one.result, QTP_DECODE_ARENA_TOO_SMALL);
}

// When a value fails, neither it nor any slot after it keeps a pointer or a
// half-written value: the arena below was full of 0xAB before decoding.
TEST(ResponseDecoding, FailedValueAndLaterSlotsAreZeroed) {
    // The second value does not decode as its type. Slot 0 keeps its string, and slots 1 to 3 are
    // zeroed even though their bytes follow in the payload.
    response r(1420, wire{}.str("serial").u32(5).str("model").str("firmware"));
    EXPECT_EQ(r.result, QTP_DECODE_FORMAT);
    ASSERT_EQ(r.count, 4);
    EXPECT_EQ(r.values[0].type, QTP_VALUE_STRING);
    EXPECT_STREQ(at<const char*>(r.values[0], 0), "serial");
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(all_zero(&r.values[i], sizeof(qtp_value_t))) << "slot " << i;
    }

    // The third value is cut short. The second slot keeps its fixed-point value, and slots 2 to 4
    // are zeroed.
    wire mounting = wire{}.u32(1).f16(0x00010000).hex("03 00000004 0000");  // third value truncated
    response m(2110, mounting);
    EXPECT_EQ(m.result, QTP_DECODE_FORMAT);
    EXPECT_EQ(m.values[1].type, QTP_VALUE_FIXED16X16);
    for (int i = 2; i < 5; ++i) {
        EXPECT_TRUE(all_zero(&m.values[i], sizeof(qtp_value_t))) << "slot " << i;
    }
}

// A notification is handed out with result 0 whatever its decoding gave, so
// slots that do not fit must not be counted.
TEST(ResponseDecoding, SlotsThatDoNotFitAreNotCounted) {
    wire fields = wire{}.point3d(0, 0, 0).point3d(0, 0, 0).point3d(0, 0, 0);
    // The arena is one byte short of three slots. The count stays 0 even though two slots would
    // fit, so no counted slot lies outside the arena.
    response r(1450, fields, 3 * sizeof(qtp_value_t) - 1);
    EXPECT_EQ(r.result, QTP_DECODE_ARENA_TOO_SMALL);
    EXPECT_EQ(r.count, 0);

    // With an empty arena not even one slot fits.
    response empty_arena(1000, wire{}.u32(3), 0);
    EXPECT_EQ(empty_arena.result, QTP_DECODE_ARENA_TOO_SMALL);
    EXPECT_EQ(empty_arena.count, 0);
}

TEST(ResponseDecoding, TypeWithoutDecoderFails) {
    // Op code 1090's value has a type with no decoder, so its slot is left with type 0.
    response r(1090, wire{}.u32(1));
    EXPECT_EQ(r.result, QTP_DECODE_FORMAT);
    EXPECT_EQ(r.values[0].type, 0u);
}

TEST(ResponseDecoding, RecordsOfTheSecondValueFollowTheFirst) {
    // A string and a blob: nothing in the array area, both point into the
    // payload; the blob's bytes are whole.
    response r(3080, wire{}.str("file.bin").blob({9, 8, 7}));
    ASSERT_EQ(r.result, QTP_DECODE_OK);
    EXPECT_STREQ(at<const char*>(r.values[0], 0), "file.bin");
    // The blob's length, 3, is at offset 0, and its last byte, 7, is read through the pointer at
    // offset 8.
    EXPECT_EQ(at<uint64_t>(r.values[1], 0), 3u);
    EXPECT_EQ(records<uint8_t>(r.values[1])[2], 7);
}

}  // namespace
