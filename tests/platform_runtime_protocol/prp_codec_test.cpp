// The frame, the block chain and whole messages against bytes written out by
// hand; malformed frames; output buffer sizes; the codec's log entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hex_bytes.h"
#include "prp.h"
#include "prp_wire.h"
#include "recording_log.h"

namespace {

// Serializes into a 64 KiB scratch buffer, far above the four spare bytes the writer needs for
// these messages, then trims to what was written; a failure shows as a test failure, not a return
// value.
std::vector<uint8_t> encode(const prp_message_t& message, logging_setup log) {
    std::vector<uint8_t> buffer(1 << 16);
    size_t written = 0;
    EXPECT_EQ(prp_serialize(&message, buffer.size(), buffer.data(), &written, log), PRP_ERROR_NO_ERROR);
    buffer.resize(written);
    return buffer;
}

// fill sets fields on a zeroed message, bytes gives the expected wire image, and check inspects
// the decoded message; the same bytes are both the encoder's expected output and the decoder's
// input.
struct hand_written_case {
    const char* name;
    std::function<void(prp_message_t&)> fill;
    std::function<std::vector<uint8_t>()> bytes;
    std::function<void(const prp_message_t&)> check;  // on the decoded message
};

// Three char32_t including the terminator, so sizeof is 12, the byte count process_name_size must
// carry.
const char32_t kProcessName[] = U"ab";
// Two characters and a terminator: 3 bytes, the value given as process_path_size.
const char kProcessPath[] = "/p";

const hand_written_case kHandWritten[] = {
    {"property_get_request",
     [](prp_message_t& m) {
         m.transaction_id = 7;
         m.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
         m.payload.property_get_request.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
     },
     [] {
         return hex_bytes(
             "51 50 52 50 20 00 00 00 71 50 52 50"
             "0c 00 00 00 07 00 00 00 05 00 00 00 | 04 00 00 00"
             "08 00 00 00 08 00 00 00 | 04 00 00 00"
             "00 00 00 00");
     },
     [](const prp_message_t& m) { EXPECT_EQ(m.payload.property_get_request.property, 8u); }},
    {"gaze_point_package_is_72_bytes",
     [](prp_message_t& m) {
         m.transaction_id = 0x11;
         m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         m.payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
         auto& g = m.payload.stream_package.data.gaze_point;
         // A value above 32 bits, so both halves of the timestamp must be written and read back.
         g.timestamp_us = 0x100000002;
         g.valid = true;
         g.position[0] = 0.5f;
         g.position[1] = 0.25f;
     },
     [] {
         return hex_bytes(
             "51 50 52 50 3c 00 00 00 6d 50 52 50"
             "0c 00 00 00 11 00 00 00 01 00 00 00 | 04 00 00 00"
             "08 00 00 00 03 00 00 00 | 04 00 00 00"
             "18 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 00 00 00 3f 00 00 80 3e | 04 00 00 00"
             "00 00 00 00");
     },
     [](const prp_message_t& m) {
         const auto& g = m.payload.stream_package.data.gaze_point;
         EXPECT_EQ(g.timestamp_us, 0x100000002u);
         EXPECT_TRUE(g.valid);
         EXPECT_EQ(g.position[0], 0.5f);
         EXPECT_EQ(g.position[1], 0.25f);
     }},
    {"time_sync_request",
     [](prp_message_t& m) {
         m.transaction_id = 3;
         m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
         m.payload.command_request.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
     },
     [] { return prp_wire::frame({12, 3, 9, 4, 8, 22, 4, 4, 4, 0}); },
     [](const prp_message_t& m) { EXPECT_EQ(m.payload.command_request.command, 22u); }},
    {"time_sync_response",
     [](prp_message_t& m) {
         m.transaction_id = 3;
         m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
         m.payload.command_response.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
         // Also above 32 bits, so the response's high half is exercised.
         m.payload.command_response.response.timestamp_get.timestamp_us = 0x1234567890;
     },
     [] { return prp_wire::frame({12, 3, 10, 4, 12, 0, 22, 4, 12, 0x12, 0x34567890, 4, 0}); },
     [](const prp_message_t& m) {
         EXPECT_EQ(m.payload.command_response.status, 0u);
         EXPECT_EQ(m.payload.command_response.response.timestamp_get.timestamp_us, 0x1234567890u);
     }},
    {"property_get_response_with_three_characters",
     [](prp_message_t& m) {
         m.transaction_id = 9;
         m.operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
         m.payload.property_get_response.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
         // prp_init_message zeroed the array, so the copy leaves a terminated string.
         std::strcpy(m.payload.property_get_response.value.device_name.value, "abc");
     },
     [] {
         // The string lies behind the value block's link slot, 4 bytes on.
         return prp_wire::frame({12, 9, 6, 4, 12, 0, 8, 4, 8, 4, 8, 0x00636261, 0});
     },
     [](const prp_message_t& m) {
         EXPECT_EQ(m.payload.property_get_response.status, 0u);
         EXPECT_STREQ(m.payload.property_get_response.value.device_name.value, "abc");
     }},
    {"device_connect_request_at_the_latest_version",
     [](prp_message_t& m) {
         m.transaction_id = 1;
         m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
         m.payload.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
         auto& c = m.payload.command_request.request.device_connect;
         c.connection_id = 10;
         for (uint32_t i = 0; i < 4; ++i) c.client_version[i] = i + 1;
         c.process_id = 0x1234;
         c.process_path = kProcessPath;
         c.process_path_size = 3;
         c.process_name = kProcessName;
         // A size in bytes, 12, not a count of characters.
         c.process_name_size = sizeof kProcessName;
         c.field_of_use = PRP_FIELD_OF_USE_1;
     },
     [] {
         // The name's twelve bytes come first (offset 4), then the path's
         // three, padded (offset 16); the link slot skips both.
         return prp_wire::frame({12, 1, 9, 4, 8, 1, 4,
                                 64, 10, 0, 0, 0, 0, 1, 2, 3, 4, 3, 16, 12, 4, 0x1234, 1, 20,
                                 'a', 'b', 0, 0x0000702f, 0});
     },
     [](const prp_message_t& m) {
         const auto& c = m.payload.command_request.request.device_connect;
         EXPECT_EQ(c.connection_id, 10u);
         EXPECT_EQ(c.client_version[3], 4u);
         EXPECT_EQ(c.process_id, 0x1234u);
         EXPECT_EQ(c.field_of_use, PRP_FIELD_OF_USE_1);
         // Both sizes come back as written, terminators included.
         ASSERT_EQ(c.process_name_size, 12u);
         EXPECT_EQ(std::memcmp(c.process_name, kProcessName, 12), 0);
         ASSERT_EQ(c.process_path_size, 3u);
         EXPECT_STREQ(static_cast<const char*>(c.process_path), "/p");
     }},
};

class HandWritten : public testing::TestWithParam<hand_written_case> {};

// Runs each case both ways; comparing hex strings makes a mismatch print readable bytes. A sound
// round trip must log nothing.
TEST_P(HandWritten, EncodesToTheBytesAndDecodesFromThem) {
    recording_log log;
    const hand_written_case& c = GetParam();
    prp_message_t message;
    // Every byte is zero first, so any field a case leaves unset encodes as zero.
    prp_init_message(&message);
    c.fill(message);
    std::vector<uint8_t> expected = c.bytes();
    EXPECT_EQ(hex_string(encode(message, log.setup())), hex_string(expected));

    prp_message_t decoded;
    size_t consumed = 0;
    ASSERT_EQ(prp_deserialize(expected.data(), expected.size(), &decoded, &consumed, log.setup()), PRP_ERROR_NO_ERROR);
    // The whole frame is taken, nothing left over.
    EXPECT_EQ(consumed, expected.size());
    EXPECT_EQ(decoded.transaction_id, message.transaction_id);
    EXPECT_EQ(decoded.operation, message.operation);
    c.check(decoded);
    EXPECT_TRUE(log.snapshot().empty());
}

// Test names come from the case names, so those must stay unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Messages, HandWritten, testing::ValuesIn(kHandWritten),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Codec, GazePointPackageHasSixtyBytesOfPayload) {
    std::vector<uint8_t> bytes = kHandWritten[1].bytes();
    size_t size = 0;
    // 13 bytes are enough to peek (12 give NEED_MORE_DATA, as the peek test shows); the result is
    // the whole frame, 60 payload plus 12 header.
    ASSERT_EQ(prp_peek_message_size(bytes.data(), 13, &size), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(size, 72u);
    EXPECT_EQ(bytes.size(), 72u);
}

// A property get request, the smallest whole message: 44 bytes.
std::vector<uint8_t> small_message() { return kHandWritten[0].bytes(); }

struct malformed_case {
    const char* name;
    std::vector<uint8_t> bytes;
    prp_error_t result;
    // When true, frame_size must accept the bytes as one whole frame even though deserialize
    // rejects them.
    bool whole_frame = false;  // magic, length and check word sound: only the payload is wrong
};

std::vector<malformed_case> malformed_cases() {
    std::vector<uint8_t> wrong_magic = small_message();
    // Only the first byte of the magic changes.
    wrong_magic[0] = 'X';
    std::vector<uint8_t> wrong_check = small_message();
    // Byte 8 starts the third header word, the check word; flipping its low bit breaks the check.
    wrong_check[8] ^= 1;
    std::vector<uint8_t> whole = small_message();
    constexpr uint32_t M = PRP_MAGIC;
    // Four bytes above the largest payload allowed.
    uint32_t too_large = uint32_t(PRP_MAX_MESSAGE_SIZE - 12 + 4);
    // Twelve bytes, even all zeros, ask for more data, while 13 with a wrong magic are invalid, so
    // the magic is only judged once more than the header is present.
    return {
        {"twelve_bytes_of_a_whole_message", std::vector<uint8_t>(whole.begin(), whole.begin() + 12),
         PRP_ERROR_NEED_MORE_DATA},
        {"twelve_zero_bytes", std::vector<uint8_t>(12, 0), PRP_ERROR_NEED_MORE_DATA},
        {"wrong_magic_in_13_bytes", std::vector<uint8_t>(wrong_magic.begin(), wrong_magic.begin() + 13),
         PRP_ERROR_INVALID_DATA},
        {"wrong_check_word", wrong_check, PRP_ERROR_INVALID_DATA},
        {"hundred_announced_fifty_present", prp_wire::with_header(M, 100, 100 ^ M, 50), PRP_ERROR_NEED_MORE_DATA},
        {"payload_below_four_bytes", prp_wire::with_header(M, 0, M, 1), PRP_ERROR_INVALID_DATA},
        {"announced_above_the_maximum", prp_wire::with_header(M, too_large, too_large ^ M, 1), PRP_ERROR_INVALID_DATA},
        {"chain_ends_two_words_early", prp_wire::frame({12, 7, 5, 4, 8, 8, 4, 0, 0, 0}), PRP_ERROR_INVALID_DATA,
         true},
        {"chain_leads_past_the_payload", prp_wire::frame({12, 7, 5, 4, 8, 8, 40, 0}), PRP_ERROR_INVALID_DATA,
         true},
        {"header_block_of_eight_bytes", prp_wire::frame({8, 7, 4, 0}), PRP_ERROR_INVALID_DATA, true},
        {"only_a_terminator", prp_wire::frame({0}), PRP_ERROR_INVALID_DATA, true},
        {"operation_12", prp_wire::frame({12, 7, 12, 4, 8, 8, 4, 0}), PRP_ERROR_INVALID_DATA, true},
        {"operation_block_missing", prp_wire::frame({12, 7, 5, 4, 0}), PRP_ERROR_INVALID_DATA, true},
        {"operation_block_too_short", prp_wire::frame({12, 7, 4, 4, 8, 0, 4, 0}), PRP_ERROR_INVALID_DATA,
         true},
        {"stream_block_missing", prp_wire::frame({12, 7, 1, 4, 8, 3, 4, 0}), PRP_ERROR_INVALID_DATA, true},
        {"stream_block_too_short", prp_wire::frame({12, 7, 1, 4, 8, 3, 4, 20, 0, 0, 0, 0, 4, 0}),
         PRP_ERROR_INVALID_DATA, true},
    };
}

class Malformed : public testing::TestWithParam<malformed_case> {};

TEST_P(Malformed, IsRejectedWithNothingConsumed) {
    recording_log log;
    const malformed_case& c = GetParam();
    prp_message_t message;
    // Starts at 99 so a rejection that leaves consumed unwritten is caught; every rejection must
    // set it to 0.
    size_t consumed = 99;
    EXPECT_EQ(prp_deserialize(c.bytes.data(), c.bytes.size(), &message, &consumed, log.setup()), c.result);
    EXPECT_EQ(consumed, 0u);
    // Incomplete input is not a fault: only malformed bytes are logged.
    EXPECT_EQ(log.snapshot().size(), c.result == PRP_ERROR_INVALID_DATA ? 1u : 0u);
    // The frame check tells a frame a receiver can pass over from bytes
    // where the next frame's start is lost, and says nothing.
    size_t frame = 0;
    // For whole_frame cases only the payload is wrong, so frame_size succeeds with the full length
    // and a receiver can skip the frame; otherwise it returns the same result as deserialize. It
    // adds no log line, so the count must not change.
    EXPECT_EQ(prp_frame_size(c.bytes.data(), c.bytes.size(), &frame), c.whole_frame ? PRP_ERROR_NO_ERROR : c.result);
    if (c.whole_frame) {
        EXPECT_EQ(frame, c.bytes.size());
    }
    EXPECT_EQ(log.snapshot().size(), c.result == PRP_ERROR_INVALID_DATA ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, Malformed, testing::ValuesIn(malformed_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Codec, TwoMessagesBackToBackDecodeOneAfterTheOther) {
    recording_log log;
    std::vector<uint8_t> first = kHandWritten[0].bytes();
    std::vector<uint8_t> second = kHandWritten[1].bytes();
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());

    prp_message_t message;
    size_t consumed = 0;
    // Only the first frame is taken; consumed then serves as the offset of the second.
    ASSERT_EQ(prp_deserialize(both.data(), both.size(), &message, &consumed, log.setup()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(consumed, first.size());
    EXPECT_EQ(message.operation, PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
    size_t consumed_second = 0;
    ASSERT_EQ(prp_deserialize(both.data() + consumed, both.size() - consumed, &message, &consumed_second,
                              log.setup()),
              PRP_ERROR_NO_ERROR);
    EXPECT_EQ(consumed_second, second.size());
    EXPECT_EQ(message.operation, PRP_OPERATION_ENUM_STREAM_PACKAGE);
}

TEST(Codec, OutputBufferNeedsFourSpareBytes) {
    recording_log log;
    prp_message_t message;
    prp_init_message(&message);
    kHandWritten[1].fill(message);  // 72 bytes
    std::vector<uint8_t> buffer(200, 0xAA);
    size_t written = 0;
    // The message is 72 bytes, but the writer needs 4 spare: 72 itself and 75 are refused with
    // BUFFER_TOO_SMALL.
    for (size_t size : {size_t{0}, size_t{16}, size_t{31}, size_t{72}, size_t{75}}) {
        EXPECT_EQ(prp_serialize(&message, size, buffer.data(), &written, log.setup()), PRP_ERROR_BUFFER_TOO_SMALL)
            << size;
    }
    // 76 is the first size accepted, and written still reports 72.
    ASSERT_EQ(prp_serialize(&message, 76, buffer.data(), &written, log.setup()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(written, 72u);
    // The spare bytes are never written.
    for (size_t i = 72; i < 200; ++i) EXPECT_EQ(buffer[i], 0xAA) << i;
    EXPECT_TRUE(log.snapshot().empty());
}

TEST(Codec, SetResponseNeedsItsSizePlusFour) {
    recording_log log;
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE;  // 12 + 4 + 12 + 4 + 4 bytes of payload
    uint8_t buffer[52];
    size_t written = 0;
    // 12 header + 36 payload makes 48 bytes; a 48-byte buffer lacks the 4 spare bytes, and 52 is
    // enough.
    EXPECT_EQ(prp_serialize(&message, 48, buffer, &written, log.setup()), PRP_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(prp_serialize(&message, 52, buffer, &written, log.setup()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(written, 48u);
}

// A sender that doubles its buffer on "too small" must hear "too large" at
// once for a message above the maximum, whatever its buffer's size.
TEST(Codec, WriterRefusesAMessageAboveTheMaximumWhateverTheBuffer) {
    // A calibration apply carries 60 bytes besides its blob.
    constexpr size_t kLargestBlob = PRP_MAX_MESSAGE_SIZE - 60;
    // One byte more than the largest blob; every case's blob points here, though most sizes claim
    // far more than exists.
    std::vector<uint8_t> payload(kLargestBlob + 1, 1);
    // Room for the largest message plus its 4 spare bytes.
    std::vector<uint8_t> buffer(PRP_MAX_MESSAGE_SIZE + 4);
    const struct {
        const char* name;
        size_t blob;
        size_t buffer_size;
        prp_error_t result;
    } cases[] = {
        {"above_in_a_small_buffer", kLargestBlob + 1, 4096, PRP_ERROR_INTERNAL},
        {"above_in_a_large_buffer", kLargestBlob + 1, buffer.size(), PRP_ERROR_INTERNAL},
        {"blob_far_above_in_a_small_buffer", PRP_MAX_MESSAGE_SIZE * 2, 4096, PRP_ERROR_INTERNAL},
        // Sizes whose end plus the terminator would pass 2^64 and wrap to a few bytes.
        {"blob_of_size_max", SIZE_MAX, 4096, PRP_ERROR_INTERNAL},
        {"blob_four_below_size_max", SIZE_MAX - 3, 4096, PRP_ERROR_INTERNAL},
        {"largest_in_a_small_buffer", kLargestBlob, 4096, PRP_ERROR_BUFFER_TOO_SMALL},
        {"largest_without_the_spare_bytes", kLargestBlob, buffer.size() - 1, PRP_ERROR_BUFFER_TOO_SMALL},
        {"largest_with_the_spare_bytes", kLargestBlob, buffer.size(), PRP_ERROR_NO_ERROR},
    };
    // Anything above the maximum gives INTERNAL in every buffer, so a sender that doubles on
    // BUFFER_TOO_SMALL stops at once; the largest message gives BUFFER_TOO_SMALL until the buffer
    // reaches max + 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording_log log;
        prp_message_t message;
        prp_init_message(&message);
        message.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
        message.payload.command_request.command = PRP_COMMAND_ENUM_CALIBRATION_APPLY;
        // The far-above size is a lie the writer must refuse before it reads a byte of it.
        message.payload.command_request.request.calibration_apply = {payload.data(), c.blob};
        size_t written = 0;
        EXPECT_EQ(prp_serialize(&message, c.buffer_size, buffer.data(), &written, log.setup()), c.result);
        auto lines = log.snapshot();
        if (c.result == PRP_ERROR_INTERNAL) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].message, "PRP_ERROR_INTERNAL (00000001)");
            // The log names prp_serialize_version, the function that refuses the size.
            EXPECT_EQ(lines[0].meta("Function"), "prp_serialize_version");
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // Only the accepted case is decoded back, checking the blob size survives at exactly the
        // maximum.
        if (c.result != PRP_ERROR_NO_ERROR) continue;
        EXPECT_EQ(written, PRP_MAX_MESSAGE_SIZE);
        prp_message_t decoded;
        size_t consumed = 0;
        ASSERT_EQ(prp_deserialize(buffer.data(), written, &decoded, &consumed, log.setup()), PRP_ERROR_NO_ERROR);
        EXPECT_EQ(decoded.payload.command_request.request.calibration_apply.data_size, kLargestBlob);
    }
}

TEST(Codec, FailuresAreLoggedWithTagFileAndFunction) {
    recording_log log;
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    message.payload.stream_package.stream = PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS;
    uint8_t buffer[256];
    size_t written = 0;
    // The eye openness stream is refused by the serializer with INTERNAL; setup("prp") sets the
    // source tag checked below.
    EXPECT_EQ(prp_serialize(&message, sizeof buffer, buffer, &written, log.setup("prp")), PRP_ERROR_INTERNAL);
    // Same layout as the stream_block_missing case but with 14 where that has 3, a stream the
    // decoder rejects.
    std::vector<uint8_t> bad = prp_wire::frame({12, 7, 1, 4, 8, 14, 4, 4, 4, 0});
    size_t consumed = 0;
    EXPECT_EQ(prp_deserialize(bad.data(), bad.size(), &message, &consumed, log.setup("prp")), PRP_ERROR_INVALID_DATA);
    EXPECT_EQ(prp_deserialize(nullptr, 10, &message, &consumed, log.setup("prp")), PRP_ERROR_INVALID_PARAMETER);

    auto lines = log.snapshot();
    // One line per failure, in call order.
    ASSERT_EQ(lines.size(), 3u);
    const struct {
        const char* message;
        const char* function;
        const char* file;
    } expected[] = {
        {"PRP_ERROR_INTERNAL (00000001)", "serialize_stream_package", "prp_serialize.cpp("},
        {"PRP_ERROR_INVALID_DATA (00000004)", "prp_deserialize_version", "prp_deserialize.cpp("},
        {"PRP_ERROR_INVALID_PARAMETER (00000003)", "prp_deserialize_version", "prp_deserialize.cpp("},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].level, LOGGING_LEVEL_ERROR);
        EXPECT_EQ(lines[i].source_tag, "prp");
        EXPECT_EQ(lines[i].message, expected[i].message);
        EXPECT_EQ(lines[i].tags, std::vector<std::string>{"PRP"});
        ASSERT_EQ(lines[i].metadata.size(), 2u);
        EXPECT_EQ(lines[i].metadata[0].first, "FileName");
        // rfind at position 0 is a prefix test: the file name begins with the source file's name
        // and an opening parenthesis.
        EXPECT_EQ(lines[i].metadata[0].second.rfind(expected[i].file, 0), 0u) << lines[i].metadata[0].second;
        EXPECT_EQ(lines[i].meta("Function"), expected[i].function);
    }
}

TEST(Codec, MissingArguments) {
    recording_log log;
    prp_message_t message;
    prp_init_message(&message);
    uint8_t buffer[64];
    size_t n = 0;
    logging_setup silent{nullptr, nullptr, "test", nullptr};
    // Without a log function nothing is checked further and nothing logged.
    EXPECT_EQ(prp_serialize(&message, sizeof buffer, buffer, &n, silent), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_deserialize(buffer, sizeof buffer, &message, &n, silent), PRP_ERROR_INVALID_PARAMETER);

    EXPECT_EQ(prp_serialize(nullptr, sizeof buffer, buffer, &n, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_serialize(&message, sizeof buffer, nullptr, &n, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_serialize(&message, sizeof buffer, buffer, nullptr, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_deserialize(buffer, sizeof buffer, nullptr, &n, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_deserialize(buffer, sizeof buffer, &message, nullptr, log.setup()), PRP_ERROR_INVALID_PARAMETER);
    // Each of the five null-argument calls logs one line.
    EXPECT_EQ(log.snapshot().size(), 5u);

    // Peek takes no log setup, so these add nothing.
    EXPECT_EQ(prp_peek_message_size(nullptr, 20, &n), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_peek_message_size(buffer, 20, nullptr), PRP_ERROR_INVALID_PARAMETER);
}

TEST(Codec, PeekReadsTheLengthWordWithoutCheckingTheMagic) {
    std::vector<uint8_t> bytes = hex_bytes("00 00 00 00 10 00 00 00 ff ff ff ff ee");
    size_t size = 0;
    // The 12-byte header is not enough; a thirteenth byte is needed before the length word is
    // read.
    EXPECT_EQ(prp_peek_message_size(bytes.data(), 12, &size), PRP_ERROR_NEED_MORE_DATA);
    ASSERT_EQ(prp_peek_message_size(bytes.data(), 13, &size), PRP_ERROR_NO_ERROR);
    // 28 is the 12 header bytes plus the announced payload; the zero magic and wrong check word
    // are not examined.
    EXPECT_EQ(size, 28u);
}

TEST(Message, InitZeroesEveryByte) {
    EXPECT_EQ(prp_init_message(nullptr), PRP_ERROR_INVALID_PARAMETER);
    prp_message_t message;
    // 0x5A everywhere first, so any byte init skips shows up.
    std::memset(&message, 0x5A, sizeof message);
    ASSERT_EQ(prp_init_message(&message), PRP_ERROR_NO_ERROR);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&message);
    for (size_t i = 0; i < sizeof message; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(Message, StatusNames) {
    const struct {
        uint32_t status;
        const char* name;
    } cases[] = {
        {0, "PRP_ERROR_ENUM_NO_ERROR"},
        {14, "PRP_ERROR_ENUM_CALIBRATION_INPROGRESS"},
        {16, "PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS"},
        {17, "Undefined prp_enum error (0x11)."},
        {18, "PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER"},
        {19, "PRP_ERROR_ENUM_UNAUTHORIZED"},
        {20, "Undefined prp_enum error (0x14)."},
        {0xffffffff, "Undefined prp_enum error (0xffffffff)."},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(string_from_prp_error_enum(static_cast<prp_error_enum_t>(c.status)), c.name) << c.status;
    }
    EXPECT_STREQ(prp_error_name(PRP_ERROR_BUFFER_TOO_SMALL), "PRP_ERROR_BUFFER_TOO_SMALL");
    // An undefined prp_error_t has no name (null), but its text is formatted from the value.
    EXPECT_EQ(prp_error_name(static_cast<prp_error_t>(6)), nullptr);
    EXPECT_STREQ(prp_error_text(PRP_ERROR_INVALID_DATA), "PRP_ERROR_INVALID_DATA");
    EXPECT_STREQ(prp_error_text(static_cast<prp_error_t>(6)), "Undefined prp error (0x6).");
}

TEST(Message, UndefinedStatusTextsOfTwoThreadsDoNotShareABuffer) {
    // The undefined text is formatted into a buffer; each thread gets its own, so the other
    // thread's call neither reuses this pointer nor overwrites this text, checked after the join.
    const char* mine = string_from_prp_error_enum(static_cast<prp_error_enum_t>(100));
    const char* theirs = nullptr;
    std::thread other([&] {
        theirs = string_from_prp_error_enum(static_cast<prp_error_enum_t>(200));
        EXPECT_STREQ(theirs, "Undefined prp_enum error (0xc8).");
    });
    other.join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "Undefined prp_enum error (0x64).");
}

}  // namespace
