// The package parser over hand-built device packets: creation and input
// rules, the protocol-error map and its log line, notifications, every
// decoded stream with its whole column table, arena boundaries, packet kinds,
// and the release of large payload buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qtp_parser.h"
#include "qtp_wire.h"

namespace {

using bytes = std::vector<uint8_t>;

// Packet kind words. The tests show R parsing as a response, S as a stream row and N as a
// notification, while other kind words are refused with a format error.
constexpr uint32_t R = 'R';
constexpr uint32_t S = 'S';
constexpr uint32_t N = 'N';

// Copies sizeof(T) bytes from the slot's value area at the given offset, so no alignment is
// assumed. Counts are read at offset 0 and pointers at offset 8, as in at<uint32_t>(slot, 0) for a
// row's column count.
template <typename T>
T at(const qtp_value_t& slot, size_t offset) {
    T value;
    std::memcpy(&value, slot.value + offset, sizeof value);
    return value;
}

// Checks byte by byte, and gives true for n == 0. Tests use it to prove that a failed decode
// cleared a slot rather than leaving part of a value in it.
bool all_zero(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

// Concatenates the parts in order. Several packets can then be handed to one qtp_parser_add_data
// call, as if they arrived in a single read.
bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// An allocator whose calls can be counted. With fail set, alloc returns nullptr without counting,
// which drives the parser's refused-payload path. sizes records each requested size so a test can
// compare it with the payload length.
struct counting_allocator {
    int allocations = 0;
    int releases = 0;
    bool fail = false;
    std::vector<size_t> sizes;

    // user is the counting_allocator passed as the last argument of qtp_parser_create.
    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<counting_allocator*>(user);
        if (self->fail) {
            return nullptr;
        }
        ++self->allocations;
        self->sizes.push_back(size);
        return std::malloc(size);
    }
    // Each release is counted, so a test can match releases against allocations at each parse and
    // at destroy.
    static void release(void* user, void* block) {
        ++static_cast<counting_allocator*>(user)->releases;
        std::free(block);
    }
};

// Keeps every (level, text) pair the parser logs, so a test can count lines and compare their
// exact text.
struct log_capture {
    std::vector<std::pair<int, std::string>> lines;
    static void log(void* user, qtp_parser_log_level_t level, const char* text) {
        static_cast<log_capture*>(user)->lines.emplace_back(level, text);
    }
};

// clear_package writes this into the four uint32_t fields, -7 into value_count and kNoValues into
// values. A field still holding its sentinel after a parse was not written by that parse.
constexpr uint32_t kUntouched = 0xEEEEEEEE;
// A non-null address that is only ever compared, never dereferenced, so a package whose values
// were left unwritten can be told apart from one set to null.
qtp_value_t* const kNoValues = reinterpret_cast<qtp_value_t*>(uintptr_t{0x10});

// A parser in a heap block of exactly its memory size, with a counting
// allocator and a log capture. The package starts out as sentinels so that a
// test sees which fields a parse wrote.
struct parser_under_test {
    // The parser lives inside this block. The destructor body calls qtp_parser_destroy before the
    // members are destroyed, so the memory, allocator and log capture all outlive the parser.
    std::unique_ptr<uint8_t[]> memory;
    qtp_parser_t* parser = nullptr;
    counting_allocator allocator;
    log_capture log;
    qtp_package_t package;
    // Every added buffer stays alive until the test ends, because the parser goes on reading a
    // packet from it on later parse calls. TwoPacketsInOneBuffer parses its second packet long
    // after add returned.
    std::vector<std::unique_ptr<bytes>> inputs;

    // The default 65536 bytes leave a large arena. QTP_PARSER_PACKAGE is the same result 0 that
    // create and add return on success, which is why other tests compare these calls with 0u.
    explicit parser_under_test(size_t memory_size = 65536) : memory(new uint8_t[memory_size]) {
        EXPECT_EQ(qtp_parser_create(&parser, memory.get(), memory_size, log_capture::log, &log,
                                    counting_allocator::alloc, counting_allocator::release, &allocator),
                  QTP_PARSER_PACKAGE);
        // Sentinels go in before the first parse as well, so the first test packet is checked the
        // same way as later ones.
        clear_package();
    }
    ~parser_under_test() { qtp_parser_destroy(parser); }

    void clear_package() {
        package = qtp_package_t{kUntouched, kUntouched, kUntouched, kUntouched, -7, kNoValues};
    }
    // The buffer is stored before it is handed over, so its address stays fixed for as long as the
    // parser reads it.
    qtp_parser_result_t add(bytes data) {
        inputs.push_back(std::make_unique<bytes>(std::move(data)));
        return qtp_parser_add_data(parser, inputs.back()->data(), inputs.back()->size());
    }
    qtp_parser_result_t parse() {
        quiet_mismatch quiet;
        return qtp_parser_parse(parser, &package);
    }
    // Uses up what is left of the last input, then parses one new packet.
    qtp_parser_result_t parse_packet(bytes data) {
        if (parser->input_pending != 0) {
            EXPECT_EQ(parse(), QTP_PARSER_NEED_DATA) << "a packet was left in the input";
        }
        // Sentinels are reset for each packet, so a field left over from the previous parse cannot
        // pass for one this parse wrote.
        clear_package();
        EXPECT_EQ(add(std::move(data)), QTP_PARSER_PACKAGE);
        return parse();
    }

    // A stream-row slot holds its column count at offset 0 and a pointer to its column records at
    // offset 8.
    uint32_t column_count() const { return at<uint32_t>(package.values[0], 0); }
    const qtp_row_column_t* columns() const { return at<const qtp_row_column_t*>(package.values[0], 8); }
};

// --- creation and input -----------------------------------------------------

TEST(ParserCreate, RefusesBadArguments) {
    // uint64_t storage makes the block 8-byte aligned, and 2000 words give 16000 bytes. Each call
    // below breaks one argument: a null out pointer, null memory, a size of 1215 bytes, and a
    // start 4 bytes off that alignment. Each call returns 2.
    std::unique_ptr<uint64_t[]> memory(new uint64_t[2000]);
    qtp_parser_t* parser = nullptr;
    EXPECT_EQ(qtp_parser_create(nullptr, memory.get(), 16000, nullptr, nullptr, nullptr, nullptr, nullptr), 2u);
    EXPECT_EQ(qtp_parser_create(&parser, nullptr, 16000, nullptr, nullptr, nullptr, nullptr, nullptr), 2u);
    EXPECT_EQ(qtp_parser_create(&parser, memory.get(), 1215, nullptr, nullptr, nullptr, nullptr, nullptr), 2u);
    // Four bytes past an 8-aligned start is refused, so create needs more than 4-byte alignment.
    auto* misaligned = reinterpret_cast<uint8_t*>(memory.get()) + 4;
    EXPECT_EQ(qtp_parser_create(&parser, misaligned, 8000, nullptr, nullptr, nullptr, nullptr, nullptr), 2u);
    // No refused call writes the out pointer.
    EXPECT_EQ(parser, nullptr);
}

// At exactly QTP_PARSER_SIZE no arena is left. A 1610 response needs one slot, so it fails with
// ARENA_TOO_SMALL and counts none. A 1440 response with an empty payload needs no slot and parses.
TEST(ParserCreate, SmallestMemoryHasAnEmptyArena) {
    parser_under_test p(QTP_PARSER_SIZE);
    EXPECT_EQ(p.parser->arena_size, 0u);
    EXPECT_EQ(p.parse_packet(qtp_packet(R, 1, 1610, wire{}.f16(0x001E0000))), QTP_PARSER_ERROR_ARENA_TOO_SMALL);
    EXPECT_EQ(p.package.value_count, 0) << "slots that do not fit are not counted";
    EXPECT_EQ(p.parse_packet(qtp_packet(R, 2, 1440, wire{})), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.value_count, 0);
}

// Only alloc is given, with release null. The parser then ignores the pair, so the counting alloc
// is never called, even for a payload this size.
TEST(ParserCreate, WithoutBothAllocatorFunctionsUsesTheHeap) {
    std::unique_ptr<uint64_t[]> memory(new uint64_t[2000]);
    counting_allocator allocator;
    qtp_parser_t* parser = nullptr;
    ASSERT_EQ(qtp_parser_create(&parser, memory.get(), 16000, nullptr, nullptr, counting_allocator::alloc,
                                nullptr, &allocator),
              0u);
    // Under parser_under_test a 3000-byte blob is taken through the allocator (see
    // DestroyReleasesAHeldPayload), so a count of zero here shows the pair was dropped.
    bytes packet = qtp_packet(R, 1, 1100, wire{}.blob(bytes(3000, 7)));
    ASSERT_EQ(qtp_parser_add_data(parser, packet.data(), packet.size()), 0u);
    qtp_package_t package{};
    EXPECT_EQ(qtp_parser_parse(parser, &package), 0u);
    // A blob slot holds its byte count as a uint64_t at offset 0 and its data pointer at offset 8.
    EXPECT_EQ(at<uint64_t>(package.values[0], 0), 3000u);
    EXPECT_EQ(allocator.allocations, 0);
    EXPECT_EQ(qtp_parser_destroy(parser), 0u);
}

// The second packet stays in the first buffer after one parse. Adding then fails with a format
// error and drops nothing: the second packet still parses, and after NEED_DATA a new buffer is
// taken.
TEST(ParserInput, TwoPacketsInOneBuffer) {
    parser_under_test p;
    EXPECT_EQ(p.add(join({qtp_packet(R, 1, 1000, wire{}.u32(3)), qtp_packet(R, 2, 1000, wire{}.u32(4))})), 0u);
    EXPECT_EQ(p.parse(), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.transaction_id, 1u);
    EXPECT_EQ(p.add(qtp_packet(R, 3, 1440, wire{})), QTP_PARSER_ERROR_FORMAT) << "the buffer is not used up";
    EXPECT_EQ(p.parse(), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.transaction_id, 2u);
    EXPECT_EQ(at<uint32_t>(p.package.values[0], 0), 4u);
    EXPECT_EQ(p.parse(), QTP_PARSER_NEED_DATA);
    EXPECT_EQ(p.add(qtp_packet(R, 3, 1440, wire{})), QTP_PARSER_PACKAGE);
}

// A null pointer, zero length or a length of 2^32 passed to add, and a null argument passed to
// parse, each give 2. Lengths must therefore fit in 32 bits. Parsing before any data just asks for
// more.
TEST(ParserInput, RefusesEmptyInputAndNullArguments) {
    parser_under_test p;
    uint8_t byte = 0;
    EXPECT_EQ(qtp_parser_add_data(p.parser, nullptr, 1), 2u);
    EXPECT_EQ(qtp_parser_add_data(p.parser, &byte, 0), 2u);
    EXPECT_EQ(qtp_parser_add_data(nullptr, &byte, 1), 2u);
    EXPECT_EQ(qtp_parser_add_data(p.parser, &byte, size_t{1} << 32), 2u);
    EXPECT_EQ(qtp_parser_parse(nullptr, &p.package), 2u);
    EXPECT_EQ(qtp_parser_parse(p.parser, nullptr), 2u);
    EXPECT_EQ(p.parse(), QTP_PARSER_NEED_DATA) << "nothing added yet";
}

// Each byte arrives as its own buffer. The parser must carry the partial packet across buffers,
// and qtp_parser_in_packet stays true from the first byte until the last one completes the packet.
TEST(ParserInput, PacketFedOneByteAtATime) {
    parser_under_test p;
    bytes packet = qtp_packet(R, 9, 1700, wire{}.str("device name"));
    EXPECT_FALSE(qtp_parser_in_packet(p.parser));
    for (size_t i = 0; i + 1 < packet.size(); ++i) {
        ASSERT_EQ(p.add(bytes{packet[i]}), 0u);
        ASSERT_EQ(p.parse(), QTP_PARSER_NEED_DATA) << "byte " << i;
        ASSERT_TRUE(qtp_parser_in_packet(p.parser)) << "byte " << i;
    }
    ASSERT_EQ(p.add(bytes{packet.back()}), 0u);
    ASSERT_EQ(p.parse(), QTP_PARSER_PACKAGE);
    // A string slot holds a pointer to null-terminated text at offset 0.
    EXPECT_STREQ(at<const char*>(p.package.values[0], 0), "device name");
    EXPECT_FALSE(qtp_parser_in_packet(p.parser));
}

// A packet with a nonzero sixth qtp_packet argument and one whose one-byte payload is no value
// each fail. The declared length still lets the parser step over each packet exactly, so the good
// packet behind them parses with its own transaction id.
TEST(ParserInput, BadPacketsAreDroppedAndTheStreamStaysInStep) {
    parser_under_test p;
    bytes bad_status = qtp_packet(R, 1, 1000, wire{}.u32(1), 0, 0x0001);
    bytes too_short = wire{}.be(R, 4).be(2, 4).be(0, 4).be(1000, 4).be(0, 4).be(1, 4).be(0, 1).bytes;
    bytes good = qtp_packet(R, 3, 1000, wire{}.u32(5));
    ASSERT_EQ(p.add(join({bad_status, too_short, good})), 0u);
    EXPECT_EQ(p.parse(), QTP_PARSER_ERROR_FORMAT);
    EXPECT_EQ(p.parse(), QTP_PARSER_ERROR_FORMAT);
    EXPECT_EQ(p.parse(), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.transaction_id, 3u);
    EXPECT_EQ(p.parse(), QTP_PARSER_NEED_DATA);

}

// A payload the parser will not hold is refused by its own result, once per
// buffer it uses up and once more at its end, and parsing until 1 still ends.
TEST(ParserInput, PayloadsItWillNotHoldAreRefused) {
    // The header declares a payload of 0x7FFFFFF0 bytes with no packet behind it, and the parser
    // refuses a length that large.
    const bytes good = qtp_packet(R, 3, 1000, wire{}.u32(5));
    const bytes oversized_header = wire{}.be(R, 4).be(2, 4).be(0, 4).be(1000, 4).be(0, 4).be(0x7FFFFFF0, 4).bytes;
    {
        SCOPED_TRACE("above the maximum");
        parser_under_test p;
        ASSERT_EQ(p.add(join({oversized_header, bytes(10, 0xAA)})), 0u);
        // After the refusal the parser keeps skipping the declared length. It stays in the packet
        // and treats whatever follows as part of that payload.
        EXPECT_EQ(p.parse(), QTP_PARSER_ERROR_PAYLOAD_REFUSED);
        EXPECT_EQ(p.parse(), QTP_PARSER_NEED_DATA);
        EXPECT_TRUE(qtp_parser_in_packet(p.parser));
        ASSERT_EQ(p.add(good), 0u);
        EXPECT_EQ(p.parse(), QTP_PARSER_ERROR_PAYLOAD_REFUSED) << "a packet behind it is payload";
        EXPECT_EQ(p.parse(), QTP_PARSER_NEED_DATA);
    }
    // 2000 bytes of blob need an allocated buffer, so an allocator set to fail makes the parser
    // refuse the payload.
    const bytes large = qtp_packet(R, 4, 1100, wire{}.blob(bytes(2000, 1)));
    {
        SCOPED_TRACE("no buffer, in one piece");
        parser_under_test p;
        // In one piece, the refused packet is skipped whole and the good packet right behind it
        // parses.
        p.allocator.fail = true;
        ASSERT_EQ(p.add(join({large, good})), 0u);
        EXPECT_EQ(p.parse(), QTP_PARSER_ERROR_PAYLOAD_REFUSED);
        EXPECT_EQ(p.parse(), QTP_PARSER_PACKAGE) << "the stream stays in step";
        EXPECT_EQ(at<uint32_t>(p.package.values[0], 0), 5u);
        EXPECT_EQ(p.parse(), QTP_PARSER_NEED_DATA);
    }
    {
        // Split at byte 100 and byte 1000, each piece draws one refusal, and the end of the packet
        // draws its own refusal before the good packet parses.
        SCOPED_TRACE("no buffer, in three pieces");
        parser_under_test p;
        p.allocator.fail = true;
        ASSERT_EQ(p.add(bytes(large.begin(), large.begin() + 100)), 0u);
        EXPECT_EQ(p.parse(), QTP_PARSER_ERROR_PAYLOAD_REFUSED);
        EXPECT_EQ(p.parse(), QTP_PARSER_NEED_DATA);
        ASSERT_EQ(p.add(bytes(large.begin() + 100, large.begin() + 1000)), 0u);
        EXPECT_EQ(p.parse(), QTP_PARSER_ERROR_PAYLOAD_REFUSED);
        EXPECT_EQ(p.parse(), QTP_PARSER_NEED_DATA);
        ASSERT_EQ(p.add(join({bytes(large.begin() + 1000, large.end()), good})), 0u);
        EXPECT_EQ(p.parse(), QTP_PARSER_ERROR_PAYLOAD_REFUSED) << "its end";
        EXPECT_EQ(p.parse(), QTP_PARSER_PACKAGE);
        EXPECT_FALSE(qtp_parser_in_packet(p.parser));
    }
}

// --- large payloads -----------------------------------------------------------

TEST(ParserPayload, LargePayloadIsReleasedAtTheNextParse) {
    // The byte pattern i * 7 makes any misplaced or truncated copy show. Both copies of the packet
    // sit in one buffer.
    parser_under_test p;
    bytes blob(5000);
    for (size_t i = 0; i < blob.size(); ++i) {
        blob[i] = static_cast<uint8_t>(i * 7);
    }
    bytes large = qtp_packet(R, 1, 1100, wire{}.blob(blob));
    ASSERT_EQ(p.add(join({large, large})), 0u);

    ASSERT_EQ(p.parse(), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.allocator.allocations, 1);
    // The buffer holds the payload only: the packet length minus ETP_HEADER_SIZE.
    EXPECT_EQ(p.allocator.sizes.at(0), large.size() - ETP_HEADER_SIZE);
    EXPECT_EQ(p.allocator.releases, 0) << "the values point into it";
    const uint8_t* data = at<const uint8_t*>(p.package.values[0], 8);
    EXPECT_EQ(bytes(data, data + blob.size()), blob);

    // The second parse releases the first buffer and allocates a new one, so a package's pointers
    // stay valid only until the next parse call.
    ASSERT_EQ(p.parse(), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.allocator.allocations, 2);
    EXPECT_EQ(p.allocator.releases, 1);

    // Even a parse that finds no data releases the held buffer.
    EXPECT_EQ(p.parse(), QTP_PARSER_NEED_DATA);
    EXPECT_EQ(p.allocator.releases, 2);
}

// The parse result is ignored. The complete packet parses, while the one cut to 2000 bytes stays
// mid-payload. In both cases destroy must give back the one buffer allocated.
TEST(ParserPayload, DestroyReleasesAHeldPayload) {
    for (bool complete : {true, false}) {
        parser_under_test p;
        bytes large = qtp_packet(R, 1, 1100, wire{}.blob(bytes(3000, 1)));
        if (!complete) {
            large.resize(2000);
        }
        ASSERT_EQ(p.add(large), 0u);
        p.parse();
        EXPECT_EQ(p.allocator.allocations, 1);
        EXPECT_EQ(qtp_parser_destroy(p.parser), 0u);
        EXPECT_EQ(p.allocator.releases, 1) << (complete ? "complete" : "partial") << " payload";
    }
}

// --- device protocol errors ---------------------------------------------------

struct protocol_error_case {
    // word is the protocol-error word put in the packet, and result is the parser result expected
    // for it.
    uint32_t word;
    uint32_t result;
};

// Prints the word in hex, so a failing case names the word as it appears in the table.
void PrintTo(const protocol_error_case& c, std::ostream* os) { *os << std::hex << c.word; }

class ProtocolError : public testing::TestWithParam<protocol_error_case> {};

// The mapping function and a real parse must agree. A zero word parses as a plain response and
// logs nothing, while any nonzero word logs exactly one line.
TEST_P(ProtocolError, MapsAndLogsOnce) {
    const protocol_error_case& c = GetParam();
    EXPECT_EQ(qtp_parser_error_from_protocol_error(c.word), c.result);

    parser_under_test p;
    EXPECT_EQ(p.parse_packet(qtp_packet(R, 77, 1000, wire{}.u32(1), c.word)), c.result);
    EXPECT_EQ(p.log.lines.size(), c.word == 0 ? 0u : 1u);
}

// Every listed word and its neighbours.
const protocol_error_case kProtocolErrors[] = {
    {0, 0},           {0x20000402, 7},  {0x2000040A, 8},  {0x20000500, 9},  {0x20000501, 10},
    {0x20000407, 11}, {0x20000502, 11}, {0x20000511, 11}, {0x20000512, 11}, {0x20000513, 11},
    {0x20000514, 11}, {0x20000503, 12}, {0x20000504, 13}, {0x20000505, 14}, {0x20000506, 15},
    {0x20000507, 16}, {0x20000508, 17}, {0x20000509, 18}, {0x20000510, 19}, {0x20000515, 20},
    {0x20000516, 21}, {1, 2},           {0x20000401, 2},  {0x20000403, 2},  {0x20000406, 2},
    {0x20000408, 2},  {0x20000409, 2},  {0x2000040B, 2},  {0x200004FF, 2},  {0x2000050A, 2},
    {0x2000050F, 2},  {0x20000517, 2},  {0x20000400, 2},  {0x00000505, 2},  {0x30000505, 2},
    {0xFFFFFFFF, 2},
};

// Each instance is named x plus eight upper-case hex digits, so 0x20000505 runs as x20000505. Nine
// characters and the terminator fit in 16 bytes.
INSTANTIATE_TEST_SUITE_P(Words, ProtocolError, testing::ValuesIn(kProtocolErrors), [](const auto& info) {
    char name[16];
    std::snprintf(name, sizeof name, "x%08X", info.param.word);
    return std::string(name);
});

// The error line is compared in full, with the word printed as lower-case hex.
TEST(ParserProtocolError, LogLineAndPackage) {
    parser_under_test p;
    EXPECT_EQ(p.parse_packet(qtp_packet(R, 77, 1610, wire{}.f16(0x001E0000), 0x20000505)), 14u);
    ASSERT_EQ(p.log.lines.size(), 1u);
    EXPECT_EQ(p.log.lines[0].first, QTP_PARSER_LOG_ERROR);
    EXPECT_EQ(p.log.lines[0].second,
              "qtp.cpp(3438): error \"QTP protocol error\" (20000505) in function \"parse_message\"");
    // A refused response still gets its transaction id and kind. Stream type is set to 0, and
    // notification type, value count and values keep their sentinels.
    EXPECT_EQ(p.package.transaction_id, 77u);
    EXPECT_EQ(p.package.kind, QTP_PACKAGE_KIND_RESPONSE);
    EXPECT_EQ(p.package.stream_type, 0u);
    EXPECT_EQ(p.package.notification_type, kUntouched);
    EXPECT_EQ(p.package.value_count, -7);
    EXPECT_EQ(p.package.values, kNoValues);

    // A stream packet carrying a protocol error also reports stream type 0 rather than its
    // stream's type.
    EXPECT_EQ(p.parse_packet(qtp_packet(S, 78, 1280, wire{}.row(0), 0x2000040A)), 8u);
    EXPECT_EQ(p.log.lines.at(1).second,
              "qtp.cpp(3438): error \"QTP protocol error\" (2000040a) in function \"parse_message\"");
    EXPECT_EQ(p.package.stream_type, 0u);
}

// With no log function and no allocator pair, a protocol error is still mapped to its result.
TEST(ParserProtocolError, WithoutLogFunction) {
    std::unique_ptr<uint64_t[]> memory(new uint64_t[2000]);
    qtp_parser_t* parser = nullptr;
    ASSERT_EQ(qtp_parser_create(&parser, memory.get(), 16000, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    bytes packet = qtp_packet(R, 1, 1000, wire{}, 0x20000516);
    ASSERT_EQ(qtp_parser_add_data(parser, packet.data(), packet.size()), 0u);
    qtp_package_t package{};
    EXPECT_EQ(qtp_parser_parse(parser, &package), 21u);
}

// --- packet kinds -------------------------------------------------------------

TEST(ParserKinds, OnlyResponsesRowsAndNotificationsParse) {
    // Every case fails with a format error, but the kind and transaction id are still written.
    // 'Q', 'L' and 'C' map to kinds 1, 4 and 5. 'X' and 0 map to 0. 0x151 and 0x158 map as 'Q' and
    // 'X' do.
    struct kind_case {
        uint32_t word;
        uint32_t kind;
    };
    const kind_case cases[] = {{'Q', 1}, {'L', 4}, {'C', 5}, {'X', 0}, {0, 0}, {0x00000151, 1}, {0x00000158, 0}};
    parser_under_test p;
    for (const kind_case& c : cases) {
        EXPECT_EQ(p.parse_packet(qtp_packet(c.word, 5, 1000, wire{}.u32(1))), QTP_PARSER_ERROR_FORMAT)
            << "kind word " << c.word;
        EXPECT_EQ(p.package.kind, c.kind) << "kind word " << c.word;
        EXPECT_EQ(p.package.transaction_id, 5u);
        EXPECT_EQ(p.package.value_count, -7);
    }
}

TEST(ParserKinds, ResponseValuesFollowTheDefinition) {
    parser_under_test p;
    // The single U32_PAIR value lands at the start of the arena, and its second number sits at
    // offset 4.
    ASSERT_EQ(p.parse_packet(qtp_packet(R, 12, 1650, wire{}.u32_pair(60, 120))), 0u);
    EXPECT_EQ(p.package.kind, QTP_PACKAGE_KIND_RESPONSE);
    EXPECT_EQ(p.package.transaction_id, 12u);
    EXPECT_EQ(p.package.stream_type, 0u);
    EXPECT_EQ(p.package.notification_type, kUntouched);
    ASSERT_EQ(p.package.value_count, 1);
    EXPECT_EQ(p.package.values, reinterpret_cast<qtp_value_t*>(p.parser->arena));
    EXPECT_EQ(p.package.values[0].type, QTP_VALUE_U32_PAIR);
    EXPECT_EQ(at<uint32_t>(p.package.values[0], 4), 120u);

    // A missing payload is refused. So is a 1210 response whose value is a list rather than the
    // type its definition gives.
    EXPECT_EQ(p.parse_packet(qtp_packet(R, 13, 1610, wire{})), QTP_PARSER_ERROR_FORMAT) << "no payload";
    EXPECT_EQ(p.parse_packet(qtp_packet(R, 14, 1210, wire{}.list(40, 5000))), QTP_PARSER_ERROR_FORMAT);
}

// --- notifications ------------------------------------------------------------

struct notification_case {
    // The op code is sent with transaction id 0. type is the notification_type expected.
    uint32_t op_code;
    uint32_t type;
    wire values;
    int32_t count;  // -7: the value fields are not written
};

class Notification : public testing::TestWithParam<notification_case> {};

// Some op codes decode values and some do not. With a count of -7 the values pointer must keep its
// sentinel, and every counted value must have a nonzero type.
TEST_P(Notification, MapsToItsType) {
    const notification_case& c = GetParam();
    parser_under_test p;
    EXPECT_EQ(p.parse_packet(qtp_packet(N, 0, c.op_code, c.values)), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.kind, QTP_PACKAGE_KIND_NOTIFICATION);
    EXPECT_EQ(p.package.notification_type, c.type);
    EXPECT_EQ(p.package.stream_type, 0u);
    EXPECT_EQ(p.package.value_count, c.count);
    if (c.count == -7) {
        EXPECT_EQ(p.package.values, kNoValues);
    }
    for (int32_t i = 0; i < c.count; ++i) {
        EXPECT_NE(p.package.values[i].type, 0u) << "value " << i;
    }
}

// kSomething is a single u32. kPoints is three 3D points, the three values a 1450 notification
// takes.
const wire kSomething = wire{}.u32(42);
const wire kPoints = wire{}.point3d(0, 0, 0).point3d(0, 0, 0).point3d(0, 0, 0);

// 1240, 1250, 1260 and 1270 report zero values whatever the payload. Op 9999 and op 1430 both map
// to type 0 and write no values, even though 1430 is sent the same points that 1450 takes.
INSTANTIATE_TEST_SUITE_P(
    Map, Notification,
    testing::Values(notification_case{1040, 1, kSomething, -7}, notification_case{1050, 2, kSomething, -7},
                    notification_case{1240, 4, kSomething, 0}, notification_case{1250, 5, wire{}, 0},
                    notification_case{1260, 6, kSomething, 0}, notification_case{1270, 7, kSomething, 0},
                    notification_case{1271, 8, kSomething, -7}, notification_case{1272, 9, kSomething, -7},
                    notification_case{1410, 10, kSomething, -7}, notification_case{1450, 11, kPoints, 3},
                    notification_case{1640, 12, wire{}.f16(0x003C0000), 1},
                    notification_case{3020, 13, kSomething, -7}, notification_case{3030, 14, kSomething, -7},
                    notification_case{3110, 15, kSomething, 1},
                    notification_case{1680, 16, wire{}.u32_pair(1, 2), 1},
                    notification_case{3220, 17, kSomething, 1}, notification_case{3180, 18, kSomething, 1},
                    notification_case{3200, 19, wire{}.str("a"), 1},
                    notification_case{3210, 20, wire{}.str("b"), 1},
                    notification_case{3330, 21, wire{}.str("c"), 1}, notification_case{9999, 0, kSomething, -7},
                    notification_case{1430, 0, kPoints, -7}),
    [](const auto& info) { return "op_" + std::to_string(info.param.op_code); });

// The second value has the wrong wire type. The notification is still delivered with a count of 3:
// the first point is decoded and the two remaining slots are zeroed.
TEST(ParserNotification, FailedValuesStillDeliverTheNotification) {
    parser_under_test p;
    EXPECT_EQ(p.parse_packet(qtp_packet(N, 0, 1450, wire{}.point3d(0, 0, 0).u32(1))), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.notification_type, 11u);
    ASSERT_EQ(p.package.value_count, 3);
    EXPECT_EQ(p.package.values[0].type, QTP_VALUE_POINT3D);
    EXPECT_TRUE(all_zero(&p.package.values[1], 2 * sizeof(qtp_value_t))) << "no value left half-decoded";

    // Text notifications point into the payload: a failed one leaves no
    // pointer behind, also where an earlier package had one.
    ASSERT_EQ(p.parse_packet(qtp_packet(N, 0, 3200, wire{}.str("first"))), QTP_PARSER_PACKAGE);
    // This payload fails to decode as text. Its slot ends with type 0 and a null pointer, even
    // though the previous package wrote a pointer into the same arena slot.
    ASSERT_EQ(p.parse_packet(qtp_packet(N, 0, 3200, wire{}.hex("14 00000009 00000005 6162"))), 0u);
    EXPECT_EQ(p.package.values[0].type, 0u);
    EXPECT_EQ(at<const char*>(p.package.values[0], 0), nullptr);
}

// The arena holds two slots and 1450 needs three. Unlike a response, which fails with
// ARENA_TOO_SMALL, the notification is still delivered, with no values counted.
TEST(ParserNotification, SlotsThatDoNotFitAreNotCounted) {
    parser_under_test p(QTP_PARSER_SIZE + 2 * sizeof(qtp_value_t));
    EXPECT_EQ(p.parse_packet(qtp_packet(N, 0, 1450, kPoints)), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.notification_type, 11u);
    EXPECT_EQ(p.package.value_count, 0);
}

// --- stream rows ------------------------------------------------------------

// How each column of a stream's table travels, restated from the device's
// column tables.
enum form { S64, U32, S32, FLOAT, P3D, P3F, P2D, BLOB, REGIONS, LEDS, READS_1 };

// One wire form shared by a list of column ids.
struct column_group {
    form f;
    std::vector<uint32_t> ids;
};

// stream_id is the op code the S packet carries, and stream_type is the package stream type
// expected for it.
struct stream_case {
    const char* name;
    uint32_t stream_id;
    uint32_t stream_type;
    std::vector<column_group> groups;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

// Group order fixes the order in which columns are written and then checked, and the parser must
// keep that order in its records.
const std::vector<stream_case>& stream_cases() {
    static const std::vector<stream_case> cases = {
        {"Gaze", 1280, 1,
         {{S64, {1}},
          {P3D, {2, 3, 4, 8, 9, 10, 23, 24}},
          {P2D, {5, 11, 28}},
          {FLOAT, {6, 12, 41, 43}},
          {U32, {7, 13, 14, 17, 20, 21, 22, 27, 42, 44}}}},
        {"Image", 1281, 2, {{S64, {1}}, {U32, {2, 3, 4}}, {BLOB, {5}}}},
        {"CleanIr", 1282, 3, {{S64, {1}}, {U32, {2, 3, 4}}, {BLOB, {5}}, {READS_1, {6}}}},
        {"Presence", 1284, 5, {{S64, {1}}, {S32, {2}}}},
        {"Wearable", 1285, 6,
         {{S64, {1}},
          {P3F, {2, 4, 8, 10, 18, 20}},
          {U32, {3, 5, 9, 11, 14, 15, 19, 21}},
          {FLOAT, {6, 7, 12, 13}},
          {P2D, {16, 17}}}},
        {"DiagnosticsImage", 1286, 9, {{S64, {1}}, {U32, {2, 3, 4, 5, 6}}, {BLOB, {7}}}},
        {"DigitalSyncport", 1287, 10, {{S64, {1}}, {U32, {2, 3}}}},
        {"ImageCollection", 1288, 11,
         {{S64, {1}},
          {U32, {2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13}},
          {REGIONS, {8}},
          {LEDS, {14}},
          {BLOB, {15}}}},
        {"Custom", 6000, 8, {{BLOB, {1}}}},
    };
    return cases;
}

// Fixed point with 42 fraction bits: f22(3) is 3 << 42. In the same scale 0x0000020000000000 is
// 0.5 and 0x0000010000000000 is 0.25, the values check_value expects.
uint64_t f22(int64_t whole) { return static_cast<uint64_t>(whole * 4398046511104); }  // whole << 42

// Each column's value is derived from its id, so a value landing in the wrong
// column shows.
void write_value(wire& w, form f, uint32_t c) {
    switch (f) {
    case S64: w.s64(-static_cast<int64_t>(c) * 1000000000000); break;
    case U32: w.u32(c * 100 + 7); break;
    case S32: w.s32(-static_cast<int32_t>(c) * 3); break;
    // A 16.16 value. 0x8000 is one half, so column 6 becomes 0x00068000 and decodes to 6.5.
    case FLOAT: w.f16(c << 16 | 0x8000); break;
    case P3D: w.point3d(f22(c), f22(-static_cast<int64_t>(c)), 0x0000020000000000); break;
    // The second coordinate is the negated 16.16 value in two's complement, and 0x4000 is 0.25.
    case P3F: w.point3d_f(c << 16, static_cast<uint32_t>(-static_cast<int32_t>(c << 16)), 0x4000); break;
    case P2D: w.point2d(f22(c), 0x0000010000000000); break;
    case BLOB: w.blob(bytes(c, static_cast<uint8_t>(c))); break;
    // Two region groups. In 16.16, 0x00018000 is 1.5 and 0xFFFF0000 is -1.0. check_value reads the
    // first and last of each six numbers as value_4 and value_9.
    case REGIONS:
        w.list(2, 13000).region_group(c, 0x00018000, 0xFFFF0000, {1, 2, 3, 4, 5, 6});
        w.region_group(c + 1, 0x00008000, 0, {6, 5, 4, 3, 2, 1});
        break;
    // One LED record whose fourth value, 0x8000, decodes as 0.5.
    case LEDS: w.list(1, 12000).led(c, c + 1, c + 2, 0x00008000); break;
    // Written as a 3D point of raw integers. check_value expects a slot of type 2 holding the
    // first coordinate, 1.
    case READS_1: w.point3d(1, 2, 3); break;
    }
}

// The table is indexed by the enum, so its order must follow the enum. P3D and P3F both decode to
// type 10, and READS_1 shares type 2 with S32.
uint32_t slot_type(form f) {
    static const uint32_t types[] = {4, 1, 2, 5, 10, 10, 9, 13, 26, 25, 2};
    return types[f];
}

// ASSERT on the type returns from this function, so a slot of the wrong type is never read as the
// expected form.
void check_value(const qtp_value_t& v, form f, uint32_t c) {
    SCOPED_TRACE("column " + std::to_string(c));
    ASSERT_EQ(v.type, slot_type(f));
    // Ids are small, so converting to float is exact and plain equality holds.
    float whole = static_cast<float>(c);
    switch (f) {
    case S64: EXPECT_EQ(at<int64_t>(v, 0), -static_cast<int64_t>(c) * 1000000000000); break;
    case U32: EXPECT_EQ(at<uint32_t>(v, 0), c * 100 + 7); break;
    case S32: EXPECT_EQ(at<int32_t>(v, 0), -static_cast<int32_t>(c) * 3); break;
    case FLOAT: EXPECT_EQ(at<float>(v, 0), whole + 0.5f); break;
    case P3D:
        EXPECT_EQ(at<float>(v, 0), whole);
        EXPECT_EQ(at<float>(v, 4), -whole);
        EXPECT_EQ(at<float>(v, 8), 0.5f);
        break;
    case P3F:
        EXPECT_EQ(at<float>(v, 0), whole);
        EXPECT_EQ(at<float>(v, 4), -whole);
        EXPECT_EQ(at<float>(v, 8), 0.25f);
        break;
    case P2D:
        EXPECT_EQ(at<float>(v, 0), whole);
        EXPECT_EQ(at<float>(v, 4), 0.25f);
        break;
    case BLOB: {
        ASSERT_EQ(at<uint64_t>(v, 0), c);
        const uint8_t* data = at<const uint8_t*>(v, 8);
        EXPECT_EQ(bytes(data, data + c), bytes(c, static_cast<uint8_t>(c)));
        break;
    }
    case REGIONS: {
        ASSERT_EQ(at<uint32_t>(v, 0), 2u);
        // Records are pointed to from offset 8, after the count of 2 at offset 0.
        const auto* r = at<const qtp_region_group_record_t*>(v, 8);
        EXPECT_EQ(r[0].value_1, c);
        EXPECT_EQ(r[0].value_2, 1.5f);
        EXPECT_EQ(r[0].value_3, -1.0f);
        EXPECT_EQ(r[0].value_4, 1u);
        EXPECT_EQ(r[0].value_9, 6u);
        EXPECT_EQ(r[1].value_1, c + 1);
        EXPECT_EQ(r[1].value_2, 0.5f);
        EXPECT_EQ(r[1].value_4, 6u);
        EXPECT_EQ(r[1].value_9, 1u);
        break;
    }
    case LEDS: {
        ASSERT_EQ(at<uint32_t>(v, 0), 1u);
        const auto* r = at<const qtp_led_record_t*>(v, 8);
        EXPECT_EQ(r->value_1, c);
        EXPECT_EQ(r->value_2, c + 1);
        EXPECT_EQ(r->value_3, c + 2);
        EXPECT_EQ(r->value_4, 0.5f);
        break;
    }
    case READS_1: EXPECT_EQ(at<int32_t>(v, 0), 1); break;
    }
}

// A column id together with the form its value travels in.
struct row_column {
    uint32_t id;
    form f;
};

// Flattens the groups in order. This is the exact order in which full_row writes columns and the
// test expects records back.
std::vector<row_column> table_columns(const stream_case& c) {
    std::vector<row_column> out;
    for (const column_group& g : c.groups) {
        for (uint32_t id : g.ids) {
            out.push_back({id, g.f});
        }
    }
    return out;
}

// Every id below 64 that the stream's table leaves out, as a plain field, and
// two ids beyond, one a string and one a nested node: all skipped by length
// and child count, so a stray table entry for any of them shows.
std::vector<uint32_t> unknown_column_ids(const stream_case& c) {
    // Any id not in the table is unknown. For Custom, whose table has only id 1, that gives 0 and
    // 2 through 63 plus 1000 and 1001: 65 ids.
    std::vector<uint32_t> ids;
    std::vector<row_column> known = table_columns(c);
    for (uint32_t id = 0; id < 64; ++id) {
        bool in_table = false;
        for (const row_column& col : known) {
            in_table = in_table || col.id == id;
        }
        if (!in_table) {
            ids.push_back(id);
        }
    }
    ids.push_back(1000);
    ids.push_back(1001);
    return ids;
}

// Id 1000 carries a string and id 1001 a node with two children, a u32 and a 2D point. Every other
// id carries one u32.
void write_unknown_column(wire& w, uint32_t id) {
    w.column(id);
    if (id == 1000) {
        w.str("not decoded");
    } else if (id == 1001) {
        w.prolog(4000, 2).u32(1).point2d(0, 0);
    } else {
        w.u32(id);
    }
}

// The row's count covers known and unknown columns alike. Known columns come first, in table
// order, followed by unknown ones in ascending id.
wire full_row(const stream_case& c) {
    std::vector<row_column> columns = table_columns(c);
    std::vector<uint32_t> unknown = unknown_column_ids(c);
    wire w;
    w.row(static_cast<uint32_t>(columns.size() + unknown.size()));
    for (const row_column& col : columns) {
        w.column(col.id);
        write_value(w, col.f, col.id);
    }
    for (uint32_t id : unknown) {
        write_unknown_column(w, id);
    }
    return w;
}

// Extra arena bytes for the records that list columns point to: two region-group records per
// REGIONS column and one LED record per LEDS column, as write_value sends them.
size_t list_record_bytes(const stream_case& c) {
    size_t n = 0;
    for (const row_column& col : table_columns(c)) {
        n += col.f == REGIONS ? 2 * sizeof(qtp_region_group_record_t) : col.f == LEDS ? sizeof(qtp_led_record_t) : 0;
    }
    return n;
}

class StreamRow : public testing::TestWithParam<stream_case> {};

// Known columns must decode to their derived values. Unknown ones keep their id but read as type
// NONE with an all-zero value area.
TEST_P(StreamRow, EveryColumnOfItsTable) {
    const stream_case& c = GetParam();
    std::vector<row_column> columns = table_columns(c);
    parser_under_test p;
    ASSERT_EQ(p.parse_packet(qtp_packet(S, 3, c.stream_id, full_row(c))), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.kind, QTP_PACKAGE_KIND_STREAM);
    EXPECT_EQ(p.package.transaction_id, 3u);
    EXPECT_EQ(p.package.stream_type, c.stream_type);
    EXPECT_EQ(p.package.notification_type, kUntouched);
    ASSERT_EQ(p.package.value_count, 1);
    ASSERT_EQ(p.package.values[0].type, QTP_VALUE_STREAM_ROW);
    std::vector<uint32_t> unknown = unknown_column_ids(c);
    ASSERT_EQ(p.column_count(), columns.size() + unknown.size());
    const qtp_row_column_t* record = p.columns();
    // Column records start directly after the row's own slot in the arena.
    EXPECT_EQ(reinterpret_cast<const void*>(record), reinterpret_cast<const void*>(p.package.values + 1));
    for (size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(record[i].column_id, columns[i].id);
        check_value(record[i].value, columns[i].f, columns[i].id);
    }
    for (size_t i = columns.size(); i < columns.size() + unknown.size(); ++i) {
        EXPECT_EQ(record[i].column_id, unknown[i - columns.size()]);
        EXPECT_EQ(record[i].value.type, QTP_VALUE_NONE) << "column " << record[i].column_id;
        EXPECT_TRUE(all_zero(record[i].value.value, QTP_VALUE_AREA_SIZE));
    }
}

// The row's records, and its list records after them, fill the arena exactly.
TEST_P(StreamRow, ArenaExactFitAndOneByteShort) {
    // One row slot, one record per column, then the list records. For Custom, 1 + 65 columns give
    // sizeof(qtp_value_t) + 66 * sizeof(qtp_row_column_t) bytes and no list records.
    const stream_case& c = GetParam();
    size_t needed = sizeof(qtp_value_t) +
                    (table_columns(c).size() + unknown_column_ids(c).size()) * sizeof(qtp_row_column_t) +
                    list_record_bytes(c);
    parser_under_test fits(QTP_PARSER_SIZE + needed);
    EXPECT_EQ(fits.parse_packet(qtp_packet(S, 3, c.stream_id, full_row(c))), QTP_PARSER_PACKAGE);
    parser_under_test short_by_one(QTP_PARSER_SIZE + needed - 1);
    EXPECT_EQ(short_by_one.parse_packet(qtp_packet(S, 3, c.stream_id, full_row(c))),
              QTP_PARSER_ERROR_ARENA_TOO_SMALL);
}

// A row with zero columns still parses and still sets its stream type.
TEST_P(StreamRow, EmptyRow) {
    const stream_case& c = GetParam();
    parser_under_test p;
    ASSERT_EQ(p.parse_packet(qtp_packet(S, 3, c.stream_id, wire{}.row(0))), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.stream_type, c.stream_type);
    EXPECT_EQ(p.column_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamRow, testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A column whose value has the wrong wire type fails the row; the failing
// column and those after it read as type 0, and the next packet parses.
struct wrong_column_case {
    // column_id is the column given the mismatched value, which is placed between a skipped column
    // and column 2.
    const char* name;
    uint32_t stream_id;
    uint32_t column_id;
    wire value;
};

void PrintTo(const wrong_column_case& c, std::ostream* os) { *os << c.name; }

class WrongColumn : public testing::TestWithParam<wrong_column_case> {};

TEST_P(WrongColumn, FailsTheRow) {
    const wrong_column_case& c = GetParam();
    // The failing column is second, so the test sees one record kept (id 1000), one whose value is
    // cleared, and one cleared entirely.
    wire row = wire{}.row(3);
    row.column(1000).u32(1);  // skipped, decodes fine
    row.column(c.column_id).add(c.value);
    row.column(2).u32(2);
    parser_under_test p;
    ASSERT_EQ(p.add(join({qtp_packet(S, 1, c.stream_id, row), qtp_packet(R, 2, 1000, wire{}.u32(9))})), 0u);
    // Parsed directly because both packets share one buffer. The response behind the failing row
    // proves the row was consumed exactly.
    quiet_mismatch quiet;
    ASSERT_EQ(qtp_parser_parse(p.parser, &p.package), QTP_PARSER_ERROR_FORMAT);
    ASSERT_EQ(p.package.value_count, 1);
    ASSERT_EQ(p.column_count(), 3u);
    EXPECT_EQ(p.columns()[0].column_id, 1000u);
    EXPECT_TRUE(all_zero(&p.columns()[1].value, sizeof(qtp_value_t)));
    EXPECT_TRUE(all_zero(&p.columns()[2], sizeof(qtp_row_column_t)));
    ASSERT_EQ(qtp_parser_parse(p.parser, &p.package), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.package.transaction_id, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, WrongColumn,
    testing::Values(wrong_column_case{"Gaze", 1280, 1, wire{}.u32(1)},
                    wrong_column_case{"GazePoint", 1280, 2, wire{}.point3d_f(0, 0, 0)},
                    wrong_column_case{"Image", 1281, 5, wire{}.u32(1)},
                    wrong_column_case{"CleanIr", 1282, 2, wire{}.s32(1)},
                    wrong_column_case{"Presence", 1284, 2, wire{}.u32(1)},
                    wrong_column_case{"Wearable", 1285, 2, wire{}.point3d(0, 0, 0)},
                    wrong_column_case{"DiagnosticsImage", 1286, 7, wire{}.str("x")},
                    wrong_column_case{"DigitalSyncport", 1287, 3, wire{}.f16(0)},
                    wrong_column_case{"ImageCollection", 1288, 8, wire{}.list(1, 0).led(1, 2, 3, 4)},
                    wrong_column_case{"ImageCollectionLeds", 1288, 14, wire{}.list(1, 0).u32_pair(1, 2)},
                    wrong_column_case{"Custom", 6000, 1, wire{}.u32(1)}),
    [](const auto& info) { return std::string(info.param.name); });

// Ids just below, between and above the decoded streams, plus 7, 0 and 5999, all fail. The kind is
// set to stream, but the stream type stays 0 and values keep the sentinel.
TEST(ParserStream, StreamsWithoutDecoderGiveFormatErrors) {
    parser_under_test p;
    for (uint32_t id : {1283u, 1290u, 1289u, 1279u, 7u, 0u, 5999u}) {
        EXPECT_EQ(p.parse_packet(qtp_packet(S, 1, id, wire{}.row(0))), QTP_PARSER_ERROR_FORMAT) << id;
        EXPECT_EQ(p.package.kind, QTP_PACKAGE_KIND_STREAM);
        EXPECT_EQ(p.package.stream_type, 0u) << id;
        EXPECT_EQ(p.package.value_count, -7);
    }
}

// Column 15 is not in the gaze table. It keeps its id and reads as NONE while the row still
// parses.
TEST(ParserStream, GazeRowWithAnUnknownColumn) {
    parser_under_test p;
    wire row = wire{}.row(2);
    row.column(1).s64(123456789);
    row.column(15).point3d(0, 0, 0);
    ASSERT_EQ(p.parse_packet(qtp_packet(S, 0, 1280, row)), QTP_PARSER_PACKAGE);
    ASSERT_EQ(p.column_count(), 2u);
    EXPECT_EQ(p.columns()[0].value.type, QTP_VALUE_S64);
    EXPECT_EQ(at<int64_t>(p.columns()[0].value, 0), 123456789);
    EXPECT_EQ(p.columns()[1].column_id, 15u);
    EXPECT_EQ(p.columns()[1].value.type, QTP_VALUE_NONE);
}

// Every column repeats id 7, so repeated ids are accepted. With 12000 bytes of memory, 19 records
// fit and 20 do not.
TEST(ParserStream, TwentyColumnsDoNotFitTwelveThousandBytes) {
    auto row_of = [](uint32_t n) {
        wire row = wire{}.row(n);
        for (uint32_t i = 0; i < n; ++i) {
            row.column(7).u32(i);
        }
        return qtp_packet(S, 0, 1280, row);
    };
    parser_under_test p(12000);
    EXPECT_EQ(p.parse_packet(row_of(19)), QTP_PARSER_PACKAGE);
    EXPECT_EQ(p.parse_packet(row_of(20)), QTP_PARSER_ERROR_ARENA_TOO_SMALL);
    // The size check comes before the row slot is written, so value_count keeps its sentinel.
    EXPECT_EQ(p.package.value_count, -7) << "refused before the row is set up";
}

// No payload, a bare prolog with no row, a column node of the wrong shape, a row declaring two
// columns but carrying one, and a skipped node cut short all fail as format errors.
TEST(ParserStream, MalformedRowsFail) {
    parser_under_test p;
    EXPECT_EQ(p.parse_packet(qtp_packet(S, 0, 1280, wire{})), QTP_PARSER_ERROR_FORMAT) << "no payload";
    EXPECT_EQ(p.parse_packet(qtp_packet(S, 0, 1280, wire{}.prolog(3001, 0))), QTP_PARSER_ERROR_FORMAT);
    wire bad_column = wire{}.row(1).prolog(3001, 3).u32(1).s64(1);
    EXPECT_EQ(p.parse_packet(qtp_packet(S, 0, 1280, bad_column)), QTP_PARSER_ERROR_FORMAT);
    wire missing_column = wire{}.row(2);
    missing_column.column(1).s64(1);
    EXPECT_EQ(p.parse_packet(qtp_packet(S, 0, 1280, missing_column)), QTP_PARSER_ERROR_FORMAT);
    wire cut_skip = wire{}.row(1).column(99).hex("05 00000004 00030000 02 00000004 00000001");
    EXPECT_EQ(p.parse_packet(qtp_packet(S, 0, 1280, cut_skip)), QTP_PARSER_ERROR_FORMAT)
        << "a skipped node with a missing child";
    // A region list of 4094 entries is refused because the arena cannot hold it, not because of
    // its format.
    wire too_many_regions = wire{}.row(1).column(8).list(4094, 13000);
    EXPECT_EQ(p.parse_packet(qtp_packet(S, 0, 1288, too_many_regions)), QTP_PARSER_ERROR_ARENA_TOO_SMALL);
}

}  // namespace
