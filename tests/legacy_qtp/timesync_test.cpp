// Time-synchronisation records: query bytes at the buffer-size boundary and
// the parser's verdicts, against records written out by hand (little-endian).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "hex_bytes.h"
#include "qtp_timesync.h"

// The hex strings in the tables below are written least-significant byte first, and the big-endian
// case shows that nothing is swapped, so they match only a little-endian host; on any other host
// the build stops here instead of failing every case.
static_assert(std::endian::native == std::endian::little,
              "the hand-written records below are in this host's byte order");

namespace {

using builder_fn = size_t (*)(uint32_t, uint8_t*, size_t);

// One builder under test: the function, the id handed to it, and the 18 bytes it must produce,
// spelled as hex.
struct query_case {
    const char* name;
    builder_fn build;
    uint32_t id;
    const char* expected;
};

// In the version row the id 0xA1B2C3D4 comes out as D4 C3 B2 A1 after the kind word 02 00 00 00,
// and both builders leave the remaining ten bytes zero.
const query_case kQueries[] = {
    {"timestamp", qtp_timesync_timestamp, 5,
     "01 00 00 00  05 00 00 00  00 00 00 00 00 00 00 00  00 00"},
    {"version", qtp_timesync_version, 0xA1B2C3D4,
     "02 00 00 00  D4 C3 B2 A1  00 00 00 00 00 00 00 00  00 00"},
};

// Lets gtest print a case by its name rather than as the struct's raw bytes.
void PrintTo(const query_case& c, std::ostream* os) { *os << c.name; }

class TimesyncQuery : public testing::TestWithParam<query_case> {};

TEST_P(TimesyncQuery, FillsExactly18Bytes) {
    const query_case& c = GetParam();
    const std::vector<uint8_t> expected = hex_bytes(c.expected);
    // A table string that does not parse to exactly 18 bytes is a mistake in the table, so the
    // test stops before judging the builder.
    ASSERT_EQ(expected.size(), 18u);

    // Exactly 18 bytes on the heap, so a write past them is caught.
    auto exact = std::make_unique<uint8_t[]>(18);
    // The return value is the count of bytes written, so 18 with an 18-byte buffer means the
    // record filled it exactly.
    ASSERT_EQ(c.build(c.id, exact.get(), 18), 18u);
    EXPECT_EQ(std::vector<uint8_t>(exact.get(), exact.get() + 18), expected);

    // A larger buffer keeps its bytes after the record.
    std::vector<uint8_t> roomy(32, 0xCC);
    // With 32 bytes offered the builder still reports 18, so the record never grows to fill the
    // space it is given.
    ASSERT_EQ(c.build(c.id, roomy.data(), roomy.size()), 18u);
    EXPECT_EQ(std::vector<uint8_t>(roomy.begin(), roomy.begin() + 18), expected);
    // The 32 - 18 = 14 bytes after the record must still hold the 0xCC fill.
    EXPECT_EQ(std::vector<uint8_t>(roomy.begin() + 18, roomy.end()), std::vector<uint8_t>(14, 0xCC));
}

// Seventeen bytes is one short of a record; refusing means returning 0 and leaving all 17 bytes at
// 0xCC.
TEST_P(TimesyncQuery, RefusesShortOrMissingBufferWithoutWriting) {
    const query_case& c = GetParam();
    auto short_buffer = std::make_unique<uint8_t[]>(17);
    std::memset(short_buffer.get(), 0xCC, 17);
    EXPECT_EQ(c.build(c.id, short_buffer.get(), 17), 0u);
    EXPECT_EQ(std::vector<uint8_t>(short_buffer.get(), short_buffer.get() + 17),
              std::vector<uint8_t>(17, 0xCC));

    EXPECT_EQ(c.build(c.id, short_buffer.get(), 0), 0u);
    // A null buffer is refused even when the stated size would be enough.
    EXPECT_EQ(c.build(c.id, nullptr, 18), 0u);
}

INSTANTIATE_TEST_SUITE_P(Builders, TimesyncQuery, testing::ValuesIn(kQueries),
                         [](const auto& info) { return std::string(info.param.name); });

// Error rows stop after result, so kind through version are zero there and are never compared.
struct parse_case {
    const char* name;
    const char* bytes;
    qtp_timesync_result_t result;
    // Expected parsed record, compared only when result is QTP_TIMESYNC_OK.
    uint32_t kind;
    uint32_t id;
    uint32_t seconds;
    uint32_t microseconds;
    uint8_t version[4];
};

// Worked numbers: 0A 00 00 00 is 10 seconds and 90 D0 03 00 is 0x0003D090 = 250000 microseconds;
// in the largest-words row 00 28 6B EE is 0xEE6B2800 = 4000000000 and 3F 42 0F 00 is 999999. The
// FF FF trailer and the version row's last six bytes are accepted, so those bytes go unchecked,
// while the length must be exactly 18 and the kind 1 or 2.
const parse_case kParses[] = {
    {"timestamp_answer",
     "01 00 00 00  05 00 00 00  0A 00 00 00  90 D0 03 00  00 00",
     QTP_TIMESYNC_OK, 1, 5, 10, 250000, {}},
    {"timestamp_with_trailer_set",
     "01 00 00 00  05 00 00 00  0A 00 00 00  90 D0 03 00  FF FF",
     QTP_TIMESYNC_OK, 1, 5, 10, 250000, {}},
    {"timestamp_largest_words",
     "01 00 00 00  FF FF FF FF  00 28 6B EE  3F 42 0F 00  00 00",
     QTP_TIMESYNC_OK, 1, 0xFFFFFFFF, 4000000000u, 999999, {}},
    {"version_answer_ignores_unused_bytes",
     "02 00 00 00  09 00 00 00  01 02 03 04  AA BB CC DD  12 34",
     QTP_TIMESYNC_OK, 2, 9, 0, 0, {1, 2, 3, 4}},
    {"short_17_bytes",
     "01 00 00 00  05 00 00 00  0A 00 00 00  90 D0 03 00  00",
     QTP_TIMESYNC_ERROR_FORMAT},
    {"long_19_bytes",
     "01 00 00 00  05 00 00 00  0A 00 00 00  90 D0 03 00  00 00  00",
     QTP_TIMESYNC_ERROR_FORMAT},
    {"empty", "", QTP_TIMESYNC_ERROR_FORMAT},
    {"kind_3",
     "03 00 00 00  05 00 00 00  0A 00 00 00  90 D0 03 00  00 00",
     QTP_TIMESYNC_ERROR_FORMAT},
    {"kind_0",
     "00 00 00 00  05 00 00 00  0A 00 00 00  90 D0 03 00  00 00",
     QTP_TIMESYNC_ERROR_FORMAT},
    // Kind 1 in network byte order is not kind 1 here: nothing is swapped.
    {"kind_1_big_endian",
     "00 00 00 01  00 00 00 05  00 00 00 0A  00 03 D0 90  00 00",
     QTP_TIMESYNC_ERROR_FORMAT},
};

void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

class TimesyncParse : public testing::TestWithParam<parse_case> {};

TEST_P(TimesyncParse, GivesResultAndRecord) {
    const parse_case& c = GetParam();
    const std::vector<uint8_t> bytes = hex_bytes(c.bytes);
    // The exact bytes on the heap, so a read past the record is caught.
    auto input = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), input.get());

    qtp_timesync_parsed_t parsed;
    // The 0xEE fill makes a failed parse checkable: on failure the record must still equal a
    // freshly filled copy, byte for byte.
    std::memset(&parsed, 0xEE, sizeof parsed);
    ASSERT_EQ(qtp_timesync_parse(input.get(), bytes.size(), &parsed), c.result);

    if (c.result != QTP_TIMESYNC_OK) {
        qtp_timesync_parsed_t untouched;
        std::memset(&untouched, 0xEE, sizeof untouched);
        EXPECT_EQ(std::memcmp(&parsed, &untouched, sizeof parsed), 0) << "record written on failure";
        return;
    }
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.id, c.id);
    // Only the fields that belong to the parsed kind are compared, so a version answer's time
    // fields are never looked at.
    if (c.kind == QTP_TIMESYNC_KIND_TIMESTAMP) {
        EXPECT_EQ(parsed.timestamp.seconds, c.seconds);
        EXPECT_EQ(parsed.timestamp.microseconds, c.microseconds);
    } else {
        EXPECT_EQ(std::vector<uint8_t>(parsed.version, parsed.version + 4),
                  std::vector<uint8_t>(c.version, c.version + 4));
    }
}

INSTANTIATE_TEST_SUITE_P(Records, TimesyncParse, testing::ValuesIn(kParses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimesyncParse, RefusesNullArgumentsBeforeLookingAtLength) {
    const std::vector<uint8_t> good = hex_bytes("01000000 05000000 0A000000 90D00300 0000");
    qtp_timesync_parsed_t parsed{};
    // A null input gives the argument error even with length 17, which would otherwise give the
    // format error, so the null checks run before the length check.
    EXPECT_EQ(qtp_timesync_parse(nullptr, 18, &parsed), QTP_TIMESYNC_ERROR_ARGUMENT);
    EXPECT_EQ(qtp_timesync_parse(nullptr, 17, &parsed), QTP_TIMESYNC_ERROR_ARGUMENT);
    EXPECT_EQ(qtp_timesync_parse(good.data(), 18, nullptr), QTP_TIMESYNC_ERROR_ARGUMENT);
}

// The builder writes zero time words, so a built timestamp query parses back as kind 1 with id 77,
// 0 s and 0 µs.
TEST(TimesyncParse, ReadsWhatTheBuilderWrote) {
    uint8_t buffer[18];
    ASSERT_EQ(qtp_timesync_timestamp(77, buffer, sizeof buffer), 18u);
    qtp_timesync_parsed_t parsed{};
    ASSERT_EQ(qtp_timesync_parse(buffer, sizeof buffer, &parsed), QTP_TIMESYNC_OK);
    EXPECT_EQ(parsed.kind, QTP_TIMESYNC_KIND_TIMESTAMP);
    EXPECT_EQ(parsed.id, 77u);
    EXPECT_EQ(parsed.timestamp.seconds, 0u);
    EXPECT_EQ(parsed.timestamp.microseconds, 0u);
}

}  // namespace
