// The OXSP parser against frames written out by hand: each flatbuffer below is
// laid out byte by byte (root offset, vtables, tables, strings), parsed,
// cross-read with the generated accessors, and cut into chunks to exercise the
// reassembly rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "oxsp_test_support.h"
#include "service_protocol_generated.h"

namespace {

// The message table with id = 7, op_type = 2 and op pointing at a
// request_initialize { device_url = "ab", subscription_client_id = 5 }.
const std::vector<uint8_t> kInitializeRequest = hex_bytes(
    "10000000"                      // 0: root offset -> 16
    "0a00 1000 0400 0c00 0800 0000"  // 4: message vtable: 10 bytes, table 16, id@4 op_type@12 op@8; pad
    "0c000000"                      // 16: message: vtable at 16 - 12
    "07000000"                      // 20: id 7
    "10000000"                      // 24: op -> 40
    "02 000000"                     // 28: op_type 2, pad
    "0800 0c00 0400 0800"           // 32: request_initialize vtable: url@4 client id@8
    "08000000"                      // 40: table: vtable at 40 - 8
    "08000000"                      // 44: url -> 52
    "05000000"                      // 48: subscription_client_id 5
    "02000000 6162 0000");          // 52: "ab", NUL, pad

// An empty message: no id, no operation.
const std::vector<uint8_t> kEmptyMessage = hex_bytes(
    "08000000"    // root -> 8
    "0400 0400"   // vtable: 4 bytes, table 4
    "04000000");  // table: vtable at 8 - 4

// response_initialize, id 3, with the flags of fields 1, 2, 4 and 13 set.
const std::vector<uint8_t> kInitializeResponse = hex_bytes(
    "10000000"
    "0a00 1000 0400 0c00 0800 0000"
    "0c000000 03000000 28000000 03 000000"  // 16: message id 3, op -> 64, op_type 3
    "2000 0800"                             // 32: vtable of 32 bytes, table 8
    "0000 0400 0500 0000 0600"              // fields 0 (absent), 1@4, 2@5, 3 (absent), 4@6
    "0000 0000 0000 0000 0000 0000 0000 0000"  // fields 5 to 12 absent
    "0700"                                  // field 13@7
    "20000000 01 01 01 01");                // 64: table: vtable at 64 - 32, four true bytes

// subscription_headpose, id 9, with fields 0 to 2 only: no validities.
const std::vector<uint8_t> kHeadposeWithoutValidities = hex_bytes(
    "10000000"
    "0a00 1000 0400 0c00 0800 0000"
    "0c000000 09000000 14000000 08 000000"  // 16: id 9, op -> 44, op_type 8
    "0a00 1000 0400 0800 0c00 0000"         // 32: vtable: timestamp_high@4 low@8 position_x@12; pad
    "0c000000 01000000 02000000 0000803f");  // 44: table, high 1, low 2, x 1.0f

// response_headpose_start, id 1, with status 9.
const std::vector<uint8_t> kStatusNine = hex_bytes(
    "10000000"
    "0a00 1000 0400 0c00 0800 0000"
    "0c000000 01000000 10000000 05 000000"  // 16: id 1, op -> 40, op_type 5
    "0600 0800 0400 0000"                   // 32: vtable: error@4; pad
    "08000000 09000000");                   // 40: table, error 9

// A StreamPackage whose union tag is `tag` and whose value points at four
// bytes that are no table at all (a vtable offset of -1).
std::vector<uint8_t> stream_package_with_tag(uint8_t tag) {
    std::vector<uint8_t> bytes = hex_bytes(
        "10000000"
        "0a00 1000 0400 0c00 0800 0000"
        "0c000000 02000000 10000000 36 000000"  // 16: id 2, op -> 40, op_type 54
        "0800 0c00 0800 0400"                   // 32: vtable: stream_type@8, stream@4
        "08000000 08000000 09 000000"           // 40: table; stream -> 52; tag
        "ffffffff");                            // 52: not a table
    bytes[48] = tag;
    return bytes;
}

// A root offset far outside the buffer.
const std::vector<uint8_t> kRootOutOfRange = hex_bytes("00010000 0400 0400 04000000");

class OxspParser : public oxsp_fixture {};

TEST_F(OxspParser, HandWrittenFramesDecodeAndCrossRead) {
    ASSERT_EQ(parse(frame_of(kInitializeRequest)), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(parse(frame_of(kEmptyMessage)), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(parse(frame_of(kInitializeResponse)), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(parse(frame_of(kHeadposeWithoutValidities)), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(parse(frame_of(kStatusNine)), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(parse(frame_of(stream_package_with_tag(9))), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(sink.messages.size(), 6u);
    EXPECT_TRUE(log.snapshot().empty());

    const auto& init = sink.messages[0];
    EXPECT_EQ(init.message.transaction_id, 7u);
    EXPECT_EQ(init.message.type, OXSP_MESSAGE_TYPE_REQUEST_INITIALIZE);
    EXPECT_TRUE(init.has_text);
    EXPECT_EQ(init.text, "ab");
    EXPECT_EQ(init.message.payload.request_initialize.connection_id, 5u);
    const auto* init_root = flatbuf::Getmessage(kInitializeRequest.data());
    EXPECT_EQ(init_root->id(), 7u);
    ASSERT_NE(init_root->op_as_request_initialize(), nullptr);
    EXPECT_EQ(init_root->op_as_request_initialize()->device_url()->str(), "ab");
    EXPECT_EQ(init_root->op_as_request_initialize()->subscription_client_id(), 5u);

    EXPECT_EQ(sink.messages[1].message.transaction_id, 0u);
    EXPECT_EQ(sink.messages[1].message.type, OXSP_MESSAGE_TYPE_NONE);

    const auto& response = sink.messages[2].message;
    EXPECT_EQ(response.transaction_id, 3u);
    ASSERT_EQ(response.type, OXSP_MESSAGE_TYPE_RESPONSE_INITIALIZE);
    const oxsp_initialize_capabilities_t& c = response.payload.response_initialize.capabilities;
    EXPECT_EQ(response.payload.response_initialize.status, 0u);
    EXPECT_EQ(c.supports_head_pose, 1u);
    EXPECT_EQ(c.supports_display_info, 1u);
    EXPECT_EQ(c.flag_4, 0u);  // carried but never delivered
    EXPECT_EQ(c.supports_send_statistics, 1u);
    EXPECT_EQ(c.supports_notify_stream_status + c.supports_profiles + c.supports_list_devices +
                  c.supports_device_list_changes + c.supports_set_fw_upgrade_allowed + c.flag_15,
              0u);
    const auto* response_table = flatbuf::Getmessage(kInitializeResponse.data())->op_as_response_initialize();
    ASSERT_NE(response_table, nullptr);
    EXPECT_TRUE(response_table->supports_flag_4());
    EXPECT_TRUE(response_table->supports_send_statistics());
    EXPECT_FALSE(response_table->supports_profiles());

    const auto& pose = sink.messages[3].message;
    EXPECT_EQ(pose.transaction_id, 9u);
    ASSERT_EQ(pose.type, OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE);
    const auto& hp = pose.payload.subscription_headpose;
    EXPECT_EQ(hp.timestamp, (uint64_t{1} << 32) + 2);
    EXPECT_EQ(hp.position_x, 1.0f);
    EXPECT_EQ(hp.position_y, 0.0f);
    EXPECT_EQ(hp.rotation_z, 0.0f);
    EXPECT_EQ(hp.position_validity, 1u);
    EXPECT_EQ(hp.rotation_x_validity, 1u);
    EXPECT_EQ(hp.rotation_y_validity, 1u);
    EXPECT_EQ(hp.rotation_z_validity, 1u);
    EXPECT_EQ(flatbuf::Getmessage(kHeadposeWithoutValidities.data())->op_as_subscription_headpose()->position_validity(), 1u);

    EXPECT_EQ(sink.messages[4].message.type, OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START);
    EXPECT_EQ(sink.messages[4].message.payload.status.status, 1u);
    EXPECT_EQ(flatbuf::Getmessage(kStatusNine.data())->op_as_response_headpose_start()->error(), 9u);

    // A stream this system does not decode arrives as an invalid operation
    // with status 0; its unknown union member is never verified.
    EXPECT_EQ(sink.messages[5].message.transaction_id, 2u);
    EXPECT_EQ(sink.messages[5].message.type, OXSP_MESSAGE_TYPE_INVALID_OPERATION);
    EXPECT_EQ(sink.messages[5].message.payload.status.status, 0u);
}

TEST_F(OxspParser, VerificationFailuresRejectTheFrame) {
    struct row {
        const char* name;
        std::vector<uint8_t> body;
    };
    std::vector<uint8_t> unterminated = kInitializeRequest;
    unterminated[58] = 'c';  // the string's NUL
    const row rows[] = {
        {"root offset out of range", kRootOutOfRange},
        {"known union member that is no table", stream_package_with_tag(6)},
        {"string without its terminator", unterminated},
        {"flatbuffer shorter than its root offset", hex_bytes("0800")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        sink.messages.clear();
        // A valid frame behind the rejected one in the same chunk is lost with it.
        EXPECT_EQ(parse(concat(frame_of(r.body), frame_of(kEmptyMessage))), OXSP_ERROR_INVALID_DATA);
        EXPECT_TRUE(sink.messages.empty());
        const auto lines = log.snapshot();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "OXSP_ERROR_INVALID_DATA (00000003)");
        EXPECT_EQ(lines[0].meta("Function"), "oxsp_parse_message");
        EXPECT_EQ(lines[0].meta("FileName").rfind("service_protocol_parser.cpp(", 0), 0u);
        // Nothing is held afterwards: the next frame parses on its own.
        EXPECT_EQ(parse(frame_of(kEmptyMessage)), OXSP_ERROR_NO_ERROR);
        EXPECT_EQ(sink.messages.size(), 1u);
    }
}

// A frame split across reads is not a failure: no call logs anything.
TEST_F(OxspParser, ChunksAreReassembledWithoutLogEntries) {
    const std::vector<uint8_t> frame = frame_of(kInitializeRequest);  // 72 bytes
    struct row {
        const char* name;
        std::vector<size_t> cuts;             // chunk sizes; the rest is the last chunk
        std::vector<oxsp_error_t> results;    // one per chunk
        std::vector<size_t> delivered;        // messages after each chunk
    };
    const row rows[] = {
        {"12 then the rest", {12}, {OXSP_ERROR_NEED_MORE_DATA, OXSP_ERROR_NO_ERROR}, {0, 1}},
        {"13, 11, then the rest", {13, 11}, {OXSP_ERROR_NEED_MORE_DATA, OXSP_ERROR_NEED_MORE_DATA, OXSP_ERROR_NO_ERROR},
         {0, 0, 1}},
        {"one byte then the rest", {1}, {OXSP_ERROR_NEED_MORE_DATA, OXSP_ERROR_NO_ERROR}, {0, 1}},
        {"all but the last byte", {71}, {OXSP_ERROR_NEED_MORE_DATA, OXSP_ERROR_NO_ERROR}, {0, 1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        sink.messages.clear();
        size_t at = 0;
        for (size_t i = 0; i <= r.cuts.size(); ++i) {
            const size_t n = i < r.cuts.size() ? r.cuts[i] : frame.size() - at;
            EXPECT_EQ(oxsp_parse_message(ctx, frame.data() + at, n, message_sink::handle, &sink), r.results[i]);
            EXPECT_EQ(sink.messages.size(), r.delivered[i]);
            at += n;
        }
        ASSERT_EQ(sink.messages.size(), 1u);
        EXPECT_EQ(sink.messages[0].text, "ab");
        EXPECT_TRUE(log.snapshot().empty());
    }
}

TEST_F(OxspParser, AFrameAtTheCapInFourKilobyteReadsLogsNothing) {
    // The empty message with zeros behind it, up to the largest size taken.
    std::vector<uint8_t> body = kEmptyMessage;
    body.resize(OXSP_MAX_FRAME_PAYLOAD);
    const std::vector<uint8_t> frame = frame_of(body);
    size_t reads = 0;
    for (size_t at = 0; at < frame.size(); at += 4096, ++reads) {
        const size_t n = std::min<size_t>(4096, frame.size() - at);
        const bool last = at + n == frame.size();
        ASSERT_EQ(oxsp_parse_message(ctx, frame.data() + at, n, message_sink::handle, &sink),
                  last ? OXSP_ERROR_NO_ERROR : OXSP_ERROR_NEED_MORE_DATA);
    }
    EXPECT_EQ(reads, 1025u);
    EXPECT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(log.snapshot().size(), 0u);
}

TEST_F(OxspParser, FramesInOneChunkArriveInOrderAndATailIsHeld) {
    const std::vector<uint8_t> a = frame_of(kInitializeRequest);
    const std::vector<uint8_t> b = frame_of(kStatusNine);
    EXPECT_EQ(parse(concat(a, b)), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[0].message.transaction_id, 7u);
    EXPECT_EQ(sink.messages[1].message.transaction_id, 1u);

    // A frame plus the first 5 bytes of the next: one delivered, 5 held, no entry.
    sink.messages.clear();
    EXPECT_EQ(parse(concat(b, std::vector<uint8_t>(a.begin(), a.begin() + 5))), OXSP_ERROR_NEED_MORE_DATA);
    EXPECT_EQ(sink.messages.size(), 1u);
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(parse(std::vector<uint8_t>(a.begin() + 5, a.end())), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[1].text, "ab");
}

TEST_F(OxspParser, UnalignedFramesAreMovedBeforeTheyAreRead) {
    // A frame of 13 + 12 bytes puts the next flatbuffer at an odd offset; the
    // parser moves it so that it is read 4-aligned (UBSan would tell).
    std::vector<uint8_t> odd = kEmptyMessage;
    odd.push_back(0);
    const std::vector<uint8_t> chunk = concat(concat(frame_of(odd), frame_of(kHeadposeWithoutValidities)), frame_of(odd));
    EXPECT_EQ(parse(chunk), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(sink.messages.size(), 3u);
    EXPECT_EQ(sink.messages[1].message.payload.subscription_headpose.position_x, 1.0f);
}

TEST_F(OxspParser, BadHeadersEmptyTheBuffer) {
    std::vector<uint8_t> bad_check = frame_of(kEmptyMessage);
    bad_check[8] ^= 1;  // one bit of the check word
    std::vector<uint8_t> bad_magic = frame_of(kEmptyMessage);
    bad_magic[0] = 'O';
    // Headers announcing one byte more than the cap and 4 GiB - 1, with a
    // correct check word, and one byte behind each.
    const std::vector<uint8_t> over_cap = concat(header_announcing(OXSP_MAX_FRAME_PAYLOAD + 1), {0});
    const std::vector<uint8_t> max_n = concat(header_announcing(0xffffffffu), {0});
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const row rows[] = {
        {"check word off by one bit", concat(bad_check, frame_of(kEmptyMessage))},
        {"wrong magic", concat(bad_magic, frame_of(kEmptyMessage))},
        {"size above the cap", over_cap},
        {"size of 4 GiB - 1", max_n},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        sink.messages.clear();
        EXPECT_EQ(parse(r.bytes), OXSP_ERROR_INVALID_DATA);
        EXPECT_TRUE(sink.messages.empty());
        const auto lines = log.snapshot();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "OXSP_ERROR_INVALID_DATA (00000003)");
        EXPECT_EQ(parse(frame_of(kEmptyMessage)), OXSP_ERROR_NO_ERROR);
        EXPECT_EQ(sink.messages.size(), 1u);
    }
    // The cap itself is accepted as a size: it waits for its bytes.
    EXPECT_EQ(parse(concat(header_announcing(OXSP_MAX_FRAME_PAYLOAD), {0})), OXSP_ERROR_NEED_MORE_DATA);
}

TEST_F(OxspParser, MissingArguments) {
    const std::vector<uint8_t> frame = frame_of(kEmptyMessage);
    EXPECT_EQ(oxsp_parse_message(nullptr, frame.data(), frame.size(), message_sink::handle, &sink),
              OXSP_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(oxsp_parse_message(ctx, nullptr, frame.size(), message_sink::handle, &sink), OXSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(oxsp_parse_message(ctx, frame.data(), 0, message_sink::handle, &sink), OXSP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(oxsp_parse_message(ctx, frame.data(), frame.size(), nullptr, &sink), OXSP_ERROR_INVALID_PARAMETER);
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line.message, "OXSP_ERROR_INVALID_PARAMETER (00000002)");
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(OxspParser, FailedAllocationsKeepTheBytesHeld) {
    // Receive-buffer growth fails: 4, the chunk is not taken, what was held stays.
    const std::vector<uint8_t> frame = frame_of(kInitializeRequest);
    EXPECT_EQ(oxsp_parse_message(ctx, frame.data(), 20, message_sink::handle, &sink), OXSP_ERROR_NEED_MORE_DATA);
    allocator.fail_only = allocator.calls;
    const std::vector<uint8_t> big(5000);
    EXPECT_EQ(parse(big), OXSP_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(oxsp_parse_message(ctx, frame.data() + 20, frame.size() - 20, message_sink::handle, &sink),
              OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "ab");
    bool logged = false;
    for (const auto& line : log.snapshot()) logged |= line.message == "OXSP_ERROR_ALLOCATION_FAILED (00000004)";
    EXPECT_TRUE(logged);
}

}  // namespace
