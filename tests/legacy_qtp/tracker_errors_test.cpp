// The tracker's error entries and names, the device-status conversion, the
// allocator bridge, send-buffer growth and the copy of awaited responses, on
// a tracker record that is not connected.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "tracker_fixtures.h"

namespace {

TEST(TrackerReport, EntryCarriesSiteTextCodeTagAndTwoMetadataPairs) {
    recording_log log;
    // Returns the error it was given and writes one error-level entry: the error name, "in"
    // file(line), the function, and the code as eight hex digits, so CONNECTION_FAILED ends in
    // 00000004.
    EXPECT_EQ(report_tracker_error(log.setup("platmod"), TRACKER_ERROR_CONNECTION_FAILED,
                                   "tracker.cpp", "connect", 321),
              TRACKER_ERROR_CONNECTION_FAILED);
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOGGING_LEVEL_ERROR);
    EXPECT_EQ(lines[0].source_tag, "platmod");
    EXPECT_EQ(lines[0].message,
              "TRACKER_ERROR_CONNECTION_FAILED in tracker.cpp(321), connect (00000004)");
    EXPECT_EQ(lines[0].tags, std::vector<std::string>{"tracker"});
    ASSERT_EQ(lines[0].metadata.size(), 2u);
    EXPECT_EQ(lines[0].metadata[0], (std::pair<std::string, std::string>{"FileName", "tracker.cpp(321)"}));
    EXPECT_EQ(lines[0].metadata[1], (std::pair<std::string, std::string>{"Function", "connect"}));
}

TEST(TrackerReport, MacroNamesThisFileLineAndFunction) {
    recording_log log;
    // The macro sits on the next line, so the expected line is this one plus one.
    int line = __LINE__ + 1;
    TRACKER_REPORT(log.setup(), TRACKER_ERROR_INTERNAL);
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].meta("FileName"), "tracker_errors_test.cpp(" + std::to_string(line) + ")");
    // Google Test puts a TEST body in a member function named TestBody, which is the function the
    // macro sees.
    EXPECT_EQ(lines[0].meta("Function"), "TestBody");
}

TEST(TrackerReport, NoErrorAndSilentSinkLogNothing) {
    recording_log log;
    // NO_ERROR returns zero and writes nothing. A silent sink still returns the error it was
    // given.
    EXPECT_EQ(report_tracker_error(log.setup(), TRACKER_ERROR_NO_ERROR, "f", "g", 1), 0u);
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(report_tracker_error(silent_log(), TRACKER_ERROR_BAD_STATE, "f", "g", 1),
              TRACKER_ERROR_BAD_STATE);
}

TEST(TrackerReport, UndefinedErrorTextAndCode) {
    recording_log log;
    // Code 11 has no name, so the text falls back to the undefined form: 0xb inside the text and
    // 0000000b at the end.
    report_tracker_error(log.setup(), static_cast<tracker_error_t>(11), "tracker.cpp", "op", 7);
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Undefined tracker error (0xb). in tracker.cpp(7), op (0000000b)");
}

TEST(TrackerErrorNames, NamesAndPerThreadUndefinedText) {
    EXPECT_STREQ(tracker_string_from_error(TRACKER_ERROR_NO_ERROR), "TRACKER_ERROR_NO_ERROR");
    EXPECT_STREQ(tracker_string_from_error(TRACKER_ERROR_FIRMWARE_NO_RESPONSE),
                 "TRACKER_ERROR_FIRMWARE_NO_RESPONSE");
    EXPECT_STREQ(tracker_string_from_error(TRACKER_ERROR_TOO_MANY_SUBSCRIBERS),
                 "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS");
    // mine is read only after another thread has formatted a different undefined code. It still
    // holds its own text, so each thread keeps its own buffer for undefined names.
    const char* mine = tracker_string_from_error(static_cast<tracker_error_t>(0xffffffff));
    std::string other;
    std::thread([&] { other = tracker_string_from_error(static_cast<tracker_error_t>(0x2a)); }).join();
    EXPECT_STREQ(mine, "Undefined tracker error (0xffffffff).");
    EXPECT_EQ(other, "Undefined tracker error (0x2a).");
}

TEST(TrackerQtpLog, LevelsMappedTagQtpMessageUnchanged) {
    recording_log log;
    tracker_memory memory;
    auto* tracker = static_cast<tracker_t*>(memory.data());
    // Only the logging member of the raw record is set; nothing else of the record is needed here.
    tracker->logging = log.setup("tracker");
    // Levels 0 to 4 map in order. The out-of-range 5 and -1 both become errors.
    const struct {
        int level;
        logging_level expected;
    } cases[] = {{0, LOGGING_LEVEL_ERROR}, {1, LOGGING_LEVEL_WARNING}, {2, LOGGING_LEVEL_INFORMATION},
                 {3, LOGGING_LEVEL_DEBUG}, {4, LOGGING_LEVEL_TRACE},   {5, LOGGING_LEVEL_ERROR},
                 {-1, LOGGING_LEVEL_ERROR}};
    for (const auto& c : cases)
        tracker_qtp_log(tracker, static_cast<qtp_parser_log_level_t>(c.level), "line %s");
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, cases[i].expected) << cases[i].level;
        // The message is passed on unformatted, so "%s" stays as written.
        EXPECT_EQ(lines[i].message, "line %s");
        EXPECT_EQ(lines[i].tags, std::vector<std::string>{"qtp"});
        EXPECT_TRUE(lines[i].metadata.empty());
    }
    tracker->logging = silent_log();
    // With a silent sink the call only has to return.
    tracker_qtp_log(tracker, QTP_PARSER_LOG_ERROR, "nothing");
}

TEST(TrackerErrorConversion, DeviceErrorWordsThroughTheParserMap) {
    const struct {
        uint32_t word;
        tracker_error_t expected;
    } cases[] = {
        {0x20000509, TRACKER_ERROR_INVALID_PARAMETER},  {0x20000516, TRACKER_ERROR_TOO_MANY_SUBSCRIBERS},
        {0x20000500, TRACKER_ERROR_NOT_SUPPORTED},      {0x20000501, TRACKER_ERROR_NOT_SUPPORTED},
        {0x20000508, TRACKER_ERROR_BAD_STATE},          {0x20000407, TRACKER_ERROR_OPERATION_FAILED},
        {0x20000514, TRACKER_ERROR_OPERATION_FAILED},   {0x20000402, TRACKER_ERROR_INTERNAL},
        {0x2000040a, TRACKER_ERROR_INTERNAL},           {0x20000506, TRACKER_ERROR_NOT_SUPPORTED},
        {0x20000510, TRACKER_ERROR_INTERNAL},           {0x12345678, TRACKER_ERROR_INTERNAL},
    };
    // Each word goes first through the parser's protocol map, then through the tracker's
    // parser-result map. An unlisted word such as 0x12345678 ends as INTERNAL.
    for (const auto& c : cases)
        EXPECT_EQ(tracker_error_from_parser_result(qtp_parser_error_from_protocol_error(c.word)),
                  c.expected)
            << std::hex << c.word;
    EXPECT_EQ(tracker_error_from_parser_result(0), TRACKER_ERROR_NO_ERROR);
    // Only parser result 0 maps to NO_ERROR here. Any result without an entry, such as 22 or
    // 0xffffffff, becomes INTERNAL.
    EXPECT_EQ(tracker_error_from_parser_result(22), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(tracker_error_from_parser_result(0xffffffff), TRACKER_ERROR_INTERNAL);
}

TEST(TrackerStreamIds, BothDirections) {
    // Protocol ids 5 to 10 shift down by one, and 4, 12 and 999 all map to 13. In reverse, stream
    // ids 10, 12 and 13 map to 0, so ids 4 and 13 do not round-trip.
    const uint32_t from_protocol[][2] = {{0, 0}, {1, 1},  {2, 2},  {3, 3},  {4, 13},  {5, 4},
                                         {6, 5}, {7, 6},  {8, 7},  {9, 8},  {10, 9},  {11, 11},
                                         {12, 13}, {999, 13}};
    for (const auto& row : from_protocol) EXPECT_EQ(tracker_stream_id_from_protocol(row[0]), row[1]);
    const uint32_t to_protocol[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5},  {5, 6},  {6, 7},
                                       {7, 8}, {8, 9}, {9, 10}, {10, 0}, {11, 11}, {12, 0}, {13, 0}};
    for (const auto& row : to_protocol) EXPECT_EQ(tracker_protocol_from_stream_id(row[0]), row[1]);
}

// A tracker record that was never connected, with a counting allocator.
struct bare_tracker : ::testing::Test {
    // The record lives in tracker_memory and is never passed to tracker_create. SetUp fills only
    // the members these tests touch.
    tracker_memory memory;
    counting_alloc alloc;
    recording_log log;
    tracker_t* tracker = static_cast<tracker_t*>(memory.data());

    void SetUp() override {
        // Routes allocations through the counting allocator, so tests can count allocations,
        // releases and live blocks.
        tracker->has_custom_alloc = true;
        tracker->custom_alloc = alloc.record();
        tracker->logging = log.setup("tracker");
        // The send buffer starts as the inline array, so the first growth allocates without
        // releasing anything.
        tracker->send_buffer = tracker->send_buffer_inline;
        tracker->send_buffer_size = sizeof tracker->send_buffer_inline;
    }
    void TearDown() override {
        // tracker_destroy must give back every cached block and buffer. A live() of zero shows
        // that nothing a test allocated is left.
        tracker_destroy(tracker);
        EXPECT_EQ(alloc.live(), 0);
    }
};

TEST_F(bare_tracker, ParserBlockCacheKeepsOneBlock) {
    void* first = tracker_qtp_alloc(tracker, 5000);
    // Freeing the cached block keeps it rather than releasing it.
    tracker_qtp_free(tracker, first);
    // 4000 bytes fit in the kept 5000-byte block, so the same pointer comes back with no new
    // allocation.
    void* second = tracker_qtp_alloc(tracker, 4000);
    EXPECT_EQ(second, first);
    EXPECT_EQ(alloc.allocations, 1);
    tracker_qtp_free(tracker, second);
    // 8000 bytes do not fit in the kept 5000. A new block is allocated, the old one is released,
    // and the new one becomes the cached block.
    void* third = tracker_qtp_alloc(tracker, 8000);
    EXPECT_EQ(alloc.allocations, 2);
    EXPECT_EQ(alloc.releases, 1);
    EXPECT_EQ(tracker->parser_block, third);
    EXPECT_EQ(tracker->parser_block_size, 8000u);
    // A second block while the first is in use is a plain one.
    void* extra = tracker_qtp_alloc(tracker, 100);
    // extra is not the cached block, so it is released at once, bringing releases to 2.
    tracker_qtp_free(tracker, extra);
    EXPECT_EQ(alloc.releases, 2);
    // third stays cached and is released by tracker_destroy in TearDown.
    tracker_qtp_free(tracker, third);
}

// Only blocks up to a mebibyte are kept: a larger one goes back as soon as
// the parser is done with it, and leaves the kept one alone.
TEST_F(bare_tracker, ParserBlocksAboveTheLimitAreNotKept) {
    void* kept = tracker_qtp_alloc(tracker, TRACKER_CACHED_BLOCK_LIMIT);
    tracker_qtp_free(tracker, kept);
    EXPECT_EQ(tracker->parser_block, kept) << "exactly the limit is kept";
    // A request above the limit is served by a new block; kept is neither used nor released.
    void* large = tracker_qtp_alloc(tracker, TRACKER_CACHED_BLOCK_LIMIT + 1);
    EXPECT_NE(large, kept);
    tracker_qtp_free(tracker, large);
    EXPECT_EQ(alloc.live(), 1) << "the large block went back";
    EXPECT_EQ(tracker->parser_block, kept);
    // 1131 bytes fit in the kept block.
    EXPECT_EQ(tracker_qtp_alloc(tracker, 1131), kept) << "and the kept one still serves";
    tracker_qtp_free(tracker, kept);
}

TEST_F(bare_tracker, SendBufferGrowsOnlyWhenNeeded) {
    // Zero fits the inline buffer, so nothing changes.
    EXPECT_EQ(ensure_send_buffer_size(tracker, 0), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->send_buffer, tracker->send_buffer_inline);
    // Growth sets the size to the request plus 1024: 2000 gives 3024, and 5000 below gives 6024.
    EXPECT_EQ(ensure_send_buffer_size(tracker, 2000), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->send_buffer_size, 3024u);
    uint8_t* grown = tracker->send_buffer;
    // 1500 fits in 3024 bytes, so the buffer stays.
    EXPECT_EQ(ensure_send_buffer_size(tracker, 1500), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->send_buffer, grown);
    EXPECT_EQ(ensure_send_buffer_size(tracker, 5000), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->send_buffer_size, 6024u);
    // Two allocations, for 3024 and 6024 bytes. Only one release, of the 3024 block, because the
    // inline array is never released.
    EXPECT_EQ(alloc.allocations, 2);
    EXPECT_EQ(alloc.releases, 1);

    alloc.fail = true;
    // A failed allocation keeps the existing buffer and its size, and writes one log entry.
    EXPECT_EQ(ensure_send_buffer_size(tracker, 10000), TRACKER_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(tracker->send_buffer_size, 6024u);
    alloc.fail = false;
    EXPECT_EQ(log.snapshot().size(), 1u);
}

TEST_F(bare_tracker, SendBufferRefusesWhatAWireLengthCannotCarry) {
    // With 1024 added, even the smallest size here, UINT32_MAX - 1023, goes past UINT32_MAX. All
    // four are refused before any allocation, each with its own log entry.
    const size_t sizes[] = {size_t{UINT32_MAX} - 1023, size_t{UINT32_MAX}, (size_t{1} << 32) + 10,
                            SIZE_MAX - 100};
    for (size_t size : sizes) {
        EXPECT_EQ(ensure_send_buffer_size(tracker, size), TRACKER_ERROR_INTERNAL) << size;
    }
    EXPECT_EQ(alloc.allocations, 0);
    EXPECT_EQ(tracker->send_buffer, tracker->send_buffer_inline);
    EXPECT_EQ(log.snapshot().size(), std::size(sizes));
}

// Values built in a scratch arena that the test then overwrites, as the
// parser's next package would.
struct scratch_values {
    // 64 Ki eight-byte words make a 512 KiB arena. It holds the value slots followed by the data
    // they point to.
    std::vector<uint64_t> arena = std::vector<uint64_t>(64 * 1024);
    qtp_value_t* slots() { return reinterpret_cast<qtp_value_t*>(arena.data()); }
    // Returns the first byte past count slots, where test data is placed in the same arena.
    uint8_t* behind(size_t count) { return reinterpret_cast<uint8_t*>(slots() + count); }
    // Overwrites every byte with 0xA5, so a copied value that still pointed into the arena would
    // read garbage.
    void scribble() { std::memset(arena.data(), 0xA5, arena.size() * 8); }
};

template <typename T>
void put(qtp_value_t* slot, size_t offset, T value) {
    // memcpy into the raw value bytes at an offset avoids alignment and aliasing trouble with the
    // untyped storage.
    std::memcpy(slot->value + offset, &value, sizeof value);
}
template <typename T>
T get(const qtp_value_t& slot, size_t offset) {
    T value;
    std::memcpy(&value, slot.value + offset, sizeof value);
    return value;
}

TEST_F(bare_tracker, TwentyThreeValuesCopyWholeTwentyFourDoNot) {
    scratch_values scratch;
    // Fills 24 slots, but the first package claims only 23; the second package claims 24.
    for (int i = 0; i < 24; ++i) {
        scratch.slots()[i].type = QTP_VALUE_U32;
        put<uint32_t>(&scratch.slots()[i], 0, 100 + i);
    }
    qtp_package_t package{7, QTP_PACKAGE_KIND_RESPONSE, 0, 0, 23, scratch.slots()};
    EXPECT_EQ(tracker_copy_response(tracker, &package), TRACKER_ERROR_NO_ERROR);
    // Scribbling after the copy shows the 23 values no longer depend on the arena.
    scratch.scribble();
    ASSERT_EQ(package.value_count, 23);
    for (int i = 0; i < 23; ++i) EXPECT_EQ(get<uint32_t>(package.values[i], 0), 100u + i);
    EXPECT_TRUE(log.snapshot().empty());

    scratch_values again;
    qtp_package_t too_many{7, QTP_PACKAGE_KIND_RESPONSE, 0, 0, 24, again.slots()};
    // 24 values are refused: the package is emptied (count 0, values null) and one log entry is
    // written.
    EXPECT_EQ(tracker_copy_response(tracker, &too_many), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(too_many.value_count, 0);
    EXPECT_EQ(too_many.values, nullptr);
    EXPECT_EQ(log.snapshot().size(), 1u);
}

TEST_F(bare_tracker, StringsArraysAndBlobsSurviveTheArena) {
    scratch_values scratch;
    qtp_value_t* s = scratch.slots();
    // The string, pointer array, blob and pair list all sit in the arena behind the four slots, so
    // the scribble wipes every original.
    char* text = reinterpret_cast<char*>(scratch.behind(4));
    std::strcpy(text, "serial-1234");
    auto** texts = reinterpret_cast<const char**>(text + 64);
    char* a = text + 128;
    char* b = text + 160;
    std::strcpy(a, "first");
    std::strcpy(b, "second");
    texts[0] = a;
    texts[1] = b;
    uint8_t* blob = reinterpret_cast<uint8_t*>(text + 256);
    for (int i = 0; i < 300; ++i) blob[i] = static_cast<uint8_t>(i);
    // Three pairs take six uint32 values.
    auto* pairs = reinterpret_cast<uint32_t*>(text + 1024);
    for (int i = 0; i < 6; ++i) pairs[i] = 40 + i;

    s[0].type = QTP_VALUE_STRING;
    put<const char*>(&s[0], 0, text);
    s[1].type = QTP_VALUE_STRING_ARRAY;
    // For array-like values the count sits at offset 0 and the pointer at offset 8.
    put<uint32_t>(&s[1], 0, 2);
    put<const char**>(&s[1], 8, texts);
    s[2].type = QTP_VALUE_BLOB;
    put<uint64_t>(&s[2], 0, 300);
    put<const uint8_t*>(&s[2], 8, blob);
    s[3].type = QTP_VALUE_U32_PAIR_LIST;
    put<uint32_t>(&s[3], 0, 3);
    put<const uint32_t*>(&s[3], 8, pairs);

    qtp_package_t package{7, QTP_PACKAGE_KIND_RESPONSE, 0, 0, 4, s};
    ASSERT_EQ(tracker_copy_response(tracker, &package), TRACKER_ERROR_NO_ERROR);
    scratch.scribble();
    const qtp_value_t* v = package.values;
    EXPECT_STREQ(get<const char*>(v[0], 0), "serial-1234");
    ASSERT_EQ(get<uint32_t>(v[1], 0), 2u);
    const char* const* copied = get<const char* const*>(v[1], 8);
    EXPECT_STREQ(copied[0], "first");
    EXPECT_STREQ(copied[1], "second");
    ASSERT_EQ(get<uint64_t>(v[2], 0), 300u);
    const auto* copied_blob = get<const uint8_t*>(v[2], 8);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(copied_blob[i], static_cast<uint8_t>(i));
    const auto* copied_pairs = get<const uint32_t*>(v[3], 8);
    // The copied pair data must stay aligned for uint32 reads.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copied_pairs) % alignof(uint32_t), 0u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(copied_pairs[i], 40u + i);
    // These sizes need neither the large blob buffer nor any allocation.
    EXPECT_EQ(tracker->large_blob_buffer, nullptr);
    EXPECT_EQ(alloc.allocations, 0);
}

TEST_F(bare_tracker, LargeBlobsShareOneBufferUpToTheLimit) {
    scratch_values scratch;
    std::vector<uint8_t> big(20000, 0x11);
    qtp_value_t* s = scratch.slots();
    s[0].type = QTP_VALUE_BLOB;
    put<uint64_t>(&s[0], 0, big.size());
    put<const uint8_t*>(&s[0], 8, big.data());
    qtp_package_t package{7, QTP_PACKAGE_KIND_RESPONSE, 0, 0, 1, s};
    // A 20000-byte blob goes into a separately allocated buffer of exactly that size, and the
    // value points at it.
    ASSERT_EQ(tracker_copy_response(tracker, &package), TRACKER_ERROR_NO_ERROR);
    void* buffer = tracker->large_blob_buffer;
    EXPECT_EQ(get<const void*>(package.values[0], 8), buffer);
    EXPECT_EQ(tracker->large_blob_buffer_size, 20000u);

    // As large as the room left (12,000 - 520): still the buffer, reused.
    std::vector<uint8_t> smaller(12000 - 520, 0x22);
    put<uint64_t>(&s[0], 0, smaller.size());
    put<const uint8_t*>(&s[0], 8, smaller.data());
    s[0].type = QTP_VALUE_BLOB;
    qtp_package_t second{8, QTP_PACKAGE_KIND_RESPONSE, 0, 0, 1, s};
    // 11480 bytes still go into the existing buffer, overwriting its contents, with no second
    // allocation.
    ASSERT_EQ(tracker_copy_response(tracker, &second), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(get<const void*>(second.values[0], 8), buffer);
    EXPECT_EQ(static_cast<const uint8_t*>(buffer)[0], 0x22);
    EXPECT_EQ(alloc.allocations, 1);

    // Read and done with: a buffer up to the limit stays, a larger one goes.
    tracker_release_response(tracker);
    // Release keeps a buffer at or under the limit.
    EXPECT_EQ(tracker->large_blob_buffer, buffer);
    std::vector<uint8_t> above(TRACKER_CACHED_BLOCK_LIMIT + 1, 0x44);
    put<uint64_t>(&s[0], 0, above.size());
    put<const uint8_t*>(&s[0], 8, above.data());
    s[0].type = QTP_VALUE_BLOB;
    qtp_package_t large{8, QTP_PACKAGE_KIND_RESPONSE, 0, 0, 1, s};
    // A blob above the limit gets a buffer of its own size, and the 20000-byte one is no longer
    // live. Releasing the response then frees the large buffer, leaving nothing live.
    ASSERT_EQ(tracker_copy_response(tracker, &large), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->large_blob_buffer_size, above.size());
    tracker_release_response(tracker);
    EXPECT_EQ(tracker->large_blob_buffer, nullptr);
    EXPECT_EQ(alloc.live(), 0);

    alloc.fail = true;
    std::vector<uint8_t> huge(30000, 0x33);
    put<uint64_t>(&s[0], 0, huge.size());
    put<const uint8_t*>(&s[0], 8, huge.data());
    qtp_package_t third{9, QTP_PACKAGE_KIND_RESPONSE, 0, 0, 1, s};
    // When the buffer cannot be allocated, the copy fails with INTERNAL, the package values are
    // nulled, and the tracker holds no buffer.
    EXPECT_EQ(tracker_copy_response(tracker, &third), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(third.values, nullptr);
    EXPECT_EQ(tracker->large_blob_buffer, nullptr);
    EXPECT_EQ(tracker->large_blob_buffer_size, 0u);
    alloc.fail = false;
}

}  // namespace
