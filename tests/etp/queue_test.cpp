// The packet header, the output queue and the input queue: packets are laid
// out by the test's own big-endian writer or checked against hand-written
// bytes, and the input queue must give the same packets however the stream
// is cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "etp_test_bytes.h"
#include "libetp.h"

namespace {

// A whole packet: the header announces `announced` payload bytes, which
// defaults to the payload's size.
bytes packet(uint32_t op, const bytes& payload, int64_t announced = -1) {
    // Lays the header out as six 4-byte big-endian words: kind, transaction id, reserved, op code,
    // protocol error and payload length, the order that etp_get_header_from_raw_buffer is checked
    // against below.
    bytes out;
    put_be(out, 'R', 4);
    // Tests read the transaction id back as op + 1000, for example 1003 for op 3.
    put_be(out, op + 1000, 4);  // transaction id
    put_be(out, 0, 4);
    put_be(out, op, 4);
    put_be(out, 0, 4);
    // A non-negative `announced` lets the header's length differ from the bytes actually appended.
    put_be(out, announced < 0 ? payload.size() : static_cast<uint64_t>(announced), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Status 0 and one blob field filling the payload to exactly n bytes (n >= 11).
bytes payload_of(size_t n, uint8_t seed) {
    // Two zero status bytes, then type byte 21 (0x15), the blob field type that etp_opq_write_blob
    // is seen to emit.
    bytes out = {0, 0, 21};
    // Blob prefix words as etp_opq_write_blob lays them: data length plus 4, then data length. For
    // n = 1025 these are 1018 and 1014, and 2 + 1 + 4 + 4 + 1014 = 1025.
    put_be(out, n - 7, 4);
    put_be(out, n - 11, 4);
    for (size_t i = 0; i < n - 11; ++i) {
        // Data bytes count up from `seed` and wrap at 256, so payloads built with different seeds
        // differ.
        out.push_back(static_cast<uint8_t>(seed + i));
    }
    return out;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Stands in for the queue's allocator through etp_ipq_set_allocator, with `user` pointing at the
// instance. It records every request and every block given back, so tests can count allocations
// and releases.
struct counting_allocator {
    // Sizes of all requests, failed ones included, since the size is recorded before `fail` is
    // checked.
    std::vector<size_t> sizes;
    // Blocks handed back through release, in order, so tests can check that a held block is
    // returned exactly once.
    std::vector<void*> released;
    // When set, alloc still records the size but returns nullptr, which lets tests drive the
    // queue's failed-allocation path.
    bool fail = false;

    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<counting_allocator*>(user);
        self->sizes.push_back(size);
        return self->fail ? nullptr : std::malloc(size);
    }
    static void release(void* user, void* block) {
        static_cast<counting_allocator*>(user)->released.push_back(block);
        std::free(block);
    }
};

class InputQueue : public testing::Test {
protected:
    etp_ipq_t q;
    counting_allocator allocator;

    // The maximum payload of 0x40000000 is large enough that no payload in these tests is skipped
    // for size unless a test re-inits with a smaller limit.
    void SetUp() override { ASSERT_EQ(etp_ipq_init(&q, 0x40000000), 0); }
    void TearDown() override { etp_ipq_release(&q); }

    void use_allocator() { ASSERT_EQ(etp_ipq_set_allocator(&q, counting_allocator::alloc, counting_allocator::release, &allocator), 0); }

    // Appends one piece and runs a single process step, so the return is the first event only.
    // Further packets already buffered need more etp_ipq_process calls.
    int feed(const bytes& piece) {
        etp_ipq_append(&q, piece.data(), static_cast<uint32_t>(piece.size()));
        return etp_ipq_process(&q);
    }

    // The unread part of the current payload, from read_pos for `available` bytes. After a packet
    // this starts past the two status bytes, as the offset-26 comparison below shows.
    bytes payload_rest() { return bytes(q.payload.data + q.payload.read_pos, q.payload.data + q.payload.read_pos + q.payload.available); }
};

// ---- output queue ----

struct opq_size_case {
    const char* name;
    uint32_t size;
    int init_result;
    bool field_fits;
};

// Init accepts 24 bytes (header only) and 26 (header and status) but refuses 23 and 25. One u32
// field takes 9 bytes (type, length word, value), so 35 = 24 + 2 + 9 is the first size with room
// for it.
const opq_size_case opq_size_cases[] = {
    {"below_header", 23, -1, false},
    {"header_only", 24, 0, false},
    {"header_and_half_status", 25, -1, false},
    {"header_and_status", 26, 0, false},
    {"room_for_one_field", 35, 0, true},
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const opq_size_case& c, std::ostream* os) { *os << c.name; }

class OutputQueueSize : public testing::TestWithParam<opq_size_case> {};

TEST_P(OutputQueueSize, FitsHeaderOnlyPacketsFromTwentyFourBytes) {
    const opq_size_case& c = GetParam();
    bytes buffer(c.size, 0xEE);
    etp_opq_t q;
    ASSERT_EQ(etp_opq_init(&q, buffer.data(), c.size), c.init_result);
    etp_header_t header = {'Q', 7, 0, 1010, 0, 0};
    // After a refused init the queue refuses every write too, so a caller that ignores the init
    // result gets -1 rather than writes into a bad buffer.
    if (c.init_result != 0) {
        EXPECT_EQ(etp_opq_write_header(&q, &header), -1);
        EXPECT_EQ(etp_opq_write_u32(&q, 1), -1);
        return;
    }
    EXPECT_EQ(etp_opq_write_header(&q, &header), 0);
    // The header is big-endian: 'Q' is 0x51 and op code 1010 is 0x3f2.
    EXPECT_EQ(hex_string(buffer.data(), 24), "000000510000000700000000000003f20000000000000000");
    EXPECT_EQ(etp_opq_write_u32(&q, 1), c.field_fits ? 0 : -1);
}

INSTANTIATE_TEST_SUITE_P(Table, OutputQueueSize, testing::ValuesIn(opq_size_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OutputQueue, NullBufferIsRefused) {
    etp_opq_t q;
    EXPECT_EQ(etp_opq_init(&q, nullptr, 64), -1);
    etp_header_t header = {'Q', 7, 0, 1010, 0, 0};
    EXPECT_EQ(etp_opq_write_header(&q, &header), -1);
}

TEST(OutputQueue, LaysOutHeaderStatusAndFields) {
    bytes buffer(64, 0xEE);
    etp_opq_t q;
    ASSERT_EQ(etp_opq_init(&q, buffer.data(), 64), 0);
    uint32_t length = 99;
    // The length is written through the pointer: 99 becomes 0, because the two status bytes
    // reserved by init do not count yet.
    etp_opq_payload_len(&q, &length);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(etp_opq_write_u32(&q, 5), 0);
    etp_opq_payload_len(&q, &length);
    // 2 status bytes plus 9 for the u32 field gives 11, the value then put in the header.
    EXPECT_EQ(length, 11u);
    etp_header_t header = {'Q', 7, 0, 1800, 0, length};
    ASSERT_EQ(etp_opq_write_header(&q, &header), 0);
    // Written again, the header still lands in bytes 0 to 23.
    ASSERT_EQ(etp_opq_write_header(&q, &header), 0);
    // The header is written last yet lands at offset 0, the status word is zero, and byte 35 still
    // holds the 0xEE fill, so nothing was written past the field.
    EXPECT_EQ(hex_string(buffer.data(), 36),
              hex_string(hex("00000051 00000007 00000000 00000708 00000000 0000000B | 0000 | 02 00000004 00000005 | EE")));
}

TEST(OutputQueue, RawMemoryFollowsABlobHeader) {
    bytes buffer(64);
    etp_opq_t q;
    ASSERT_EQ(etp_opq_init(&q, buffer.data(), 64), 0);
    // With a null pointer only the blob's type and length words are written, and write_mem must
    // supply the 2 data bytes.
    ASSERT_EQ(etp_opq_write_blob(&q, nullptr, 2), 0);
    ASSERT_EQ(etp_opq_write_mem(&q, "\x01\x02", 2), 0);
    uint32_t length = 0;
    etp_opq_payload_len(&q, &length);
    // 2 status + 1 type + 4 + 4 + 2 data = 13.
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(hex_string(buffer.data() + 24, 13), "0000150000000600000002" "0102");
    // 24 + 13 = 37 of 64 bytes are used and 27 remain, so 28 raw bytes are refused.
    EXPECT_EQ(etp_opq_write_mem(&q, buffer.data(), 28), -1);
}

// Every writer and its reader namesake, through a packet in memory.
TEST(OutputQueue, EveryWriterIsReadBackByItsReader) {
    bytes buffer(4096);
    etp_opq_t o;
    ASSERT_EQ(etp_opq_init(&o, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    const int32_t s32s[] = {-1, 2};
    const uint32_t u32s[] = {3};
    const float f16s[] = {0.5f};
    const double f22s[] = {1.5, -1.5};
    const char* const texts[] = {"x", "yz"};
    etp_u32_pair_t pair = {1, 2};
    etp_point2d_t p2 = {1.5, 2.5};
    etp_point2d_f_t p2f = {0.5f, 0.25f};
    etp_point3d_t p3 = {1, 2, 3};
    etp_point3d_f_t p3f = {4, 5, 6};
    etp_xds_stcol_t stcol = {1, 2, 3, "n", "d"};
    etp_xds_sttype_t sttype = {1281, 4, "s", "t"};
    etp_extension_t extension = {1, 2, 3, "e"};
    etp_keyvaluepair_t kv = {9, "v"};
    etp_confkey_t key{};
    key.name = "k";
    key.kind = ETP_CONFKEY_STRING;
    key.value.string = "w";
    etp_led_conf_t led = {1, 2, 3, 0.5f};
    etp_region_group_conf_t region = {1, {0.5f, 1}, {1, 2, 3, 4, 5, 6}};
    etp_camera_mapping_t mapping{};
    mapping.value_7 = 2.5;
    etp_calib_stim_point_t stim = {{1, 2, 3}, 4, 5, 6, 7, 8, 9};
    etp_log_entry_t entry = {77, "log"};

    // Results are OR-ed together, so any single -1 leaves r nonzero.
    int r = etp_opq_write_s32(&o, -5);
    r |= etp_opq_write_u32(&o, 5);
    r |= etp_opq_write_s64(&o, -6);
    r |= etp_opq_write_u64(&o, 6);
    r |= etp_opq_write_f16x16(&o, 0.5f);
    r |= etp_opq_write_f22x42(&o, 0.25);
    r |= etp_opq_write_string(&o, "text");
    r |= etp_opq_write_blob(&o, "ab", 2);
    r |= etp_opq_write_s32_arr(&o, s32s, 2);
    r |= etp_opq_write_u32_arr(&o, u32s, 1);
    r |= etp_opq_write_f16x16_arr(&o, f16s, 1);
    r |= etp_opq_write_f22x42_arr(&o, f22s, 2);
    r |= etp_opq_write_string_arr(&o, texts, 2);
    r |= etp_opq_write_u32_pair(&o, &pair);
    r |= etp_opq_write_list(&o, 3, 12345);
    r |= etp_opq_write_point2d(&o, &p2);
    r |= etp_opq_write_point2d_f(&o, &p2f);
    r |= etp_opq_write_point3d(&o, &p3);
    r |= etp_opq_write_point3d_f(&o, &p3f);
    r |= etp_opq_write_xds_stcol(&o, &stcol);
    r |= etp_opq_write_xds_sttype(&o, &sttype);
    r |= etp_opq_write_xds_row(&o, 2);
    r |= etp_opq_write_xds_column(&o, 11);
    r |= etp_opq_write_extension(&o, &extension);
    r |= etp_opq_write_keyvaluepair(&o, &kv);
    r |= etp_opq_write_confkey(&o, &key);
    r |= etp_opq_write_led_conf(&o, &led);
    r |= etp_opq_write_region_group_conf(&o, &region);
    r |= etp_opq_write_camera_mapping(&o, &mapping);
    r |= etp_opq_write_calib_stim_point(&o, &stim);
    r |= etp_opq_write_log_entry(&o, &entry);
    r |= etp_opq_write_u32(&o, 0xABCD);
    ASSERT_EQ(r, 0);
    uint32_t length = 0;
    etp_opq_payload_len(&o, &length);
    etp_header_t header = {'R', 1, 0, 2, 0, length};
    ASSERT_EQ(etp_opq_write_header(&o, &header), 0);

    etp_ipq_t q;
    // The queue is handed exactly the header plus the announced payload. Reads are sequential, so
    // each reader is called in the same order as its writer.
    ASSERT_EQ(etp_ipq_init_from_raw_buffer(&q, buffer.data(), 24 + length), 0);
    EXPECT_EQ(q.header.payload_length, length);
    int32_t s32 = 0;
    uint32_t u32 = 0, count = 0, id = 0;
    int64_t s64 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    const char* text = nullptr;
    const uint8_t* data = nullptr;
    EXPECT_EQ(etp_ipq_read_s32(&q, &s32), 0);
    EXPECT_EQ(s32, -5);
    EXPECT_EQ(etp_ipq_read_u32(&q, &u32), 0);
    EXPECT_EQ(u32, 5u);
    EXPECT_EQ(etp_ipq_read_s64(&q, &s64), 0);
    EXPECT_EQ(s64, -6);
    EXPECT_EQ(etp_ipq_read_u64(&q, &u64), 0);
    EXPECT_EQ(u64, 6u);
    EXPECT_EQ(etp_ipq_read_f16x16(&q, &f), 0);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(etp_ipq_read_f22x42(&q, &d), 0);
    EXPECT_EQ(d, 0.25);
    EXPECT_EQ(etp_ipq_read_string(&q, &text), 0);
    EXPECT_STREQ(text, "text");
    EXPECT_EQ(etp_ipq_read_blob(&q, &data, &u32), 0);
    EXPECT_EQ(u32, 2u);
    EXPECT_EQ(std::memcmp(data, "ab", 2), 0);
    int32_t s32_out[2];
    EXPECT_EQ(etp_ipq_read_s32_arr(&q, s32_out, &count, 2), 0);
    EXPECT_EQ(s32_out[1], 2);
    uint32_t u32_out[1];
    EXPECT_EQ(etp_ipq_read_u32_arr(&q, u32_out, &count, 1), 0);
    EXPECT_EQ(u32_out[0], 3u);
    float f_out[1];
    EXPECT_EQ(etp_ipq_read_f16x16_arr(&q, f_out, &count, 1), 0);
    EXPECT_EQ(f_out[0], 0.5f);
    double d_out[2];
    EXPECT_EQ(etp_ipq_read_f22x42_arr(&q, d_out, &count, 2), 0);
    EXPECT_EQ(d_out[1], -1.5);
    const char* t_out[2];
    EXPECT_EQ(etp_ipq_read_string_arr(&q, t_out, &count, 2), 0);
    EXPECT_STREQ(t_out[1], "yz");
    etp_u32_pair_t pair_out;
    EXPECT_EQ(etp_ipq_read_u32_pair(&q, &pair_out), 0);
    EXPECT_EQ(pair_out.second, 2u);
    EXPECT_EQ(etp_ipq_read_list(&q, &count, &u32), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(u32, 12345u);
    etp_point2d_t p2_out;
    EXPECT_EQ(etp_ipq_read_point2d(&q, &p2_out), 0);
    EXPECT_EQ(p2_out.y, 2.5);
    etp_point2d_f_t p2f_out;
    EXPECT_EQ(etp_ipq_read_point2d_f(&q, &p2f_out), 0);
    EXPECT_EQ(p2f_out.y, 0.25f);
    etp_point3d_t p3_out;
    EXPECT_EQ(etp_ipq_read_point3d(&q, &p3_out), 0);
    EXPECT_EQ(p3_out.z, 3.0);
    etp_point3d_f_t p3f_out;
    EXPECT_EQ(etp_ipq_read_point3d_f(&q, &p3f_out), 0);
    EXPECT_EQ(p3f_out.z, 6.0f);
    etp_xds_stcol_t stcol_out;
    EXPECT_EQ(etp_ipq_read_xds_stcol(&q, &stcol_out), 0);
    EXPECT_STREQ(stcol_out.description, "d");
    etp_xds_sttype_t sttype_out;
    EXPECT_EQ(etp_ipq_read_xds_sttype(&q, &sttype_out), 0);
    EXPECT_EQ(sttype_out.stream_id, 1281u);
    EXPECT_EQ(etp_ipq_read_xds_row(&q, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(etp_ipq_read_xds_column(&q, &id), 0);
    EXPECT_EQ(id, 11u);
    etp_extension_t extension_out;
    EXPECT_EQ(etp_ipq_read_extension(&q, &extension_out), 0);
    EXPECT_STREQ(extension_out.name, "e");
    etp_keyvaluepair_t kv_out;
    EXPECT_EQ(etp_ipq_read_keyvaluepair(&q, &kv_out), 0);
    EXPECT_STREQ(kv_out.value, "v");
    etp_confkey_t key_out;
    EXPECT_EQ(etp_ipq_read_confkey(&q, &key_out), 0);
    EXPECT_STREQ(key_out.value.string, "w");
    etp_led_conf_t led_out;
    EXPECT_EQ(etp_ipq_read_led_conf(&q, &led_out), 0);
    EXPECT_EQ(led_out.value_4, 0.5f);
    etp_region_group_conf_t region_out;
    EXPECT_EQ(etp_ipq_read_region_group_conf(&q, &region_out), 0);
    EXPECT_EQ(region_out.u32_values[5], 6u);
    etp_camera_mapping_t mapping_out;
    EXPECT_EQ(etp_ipq_read_camera_mapping(&q, &mapping_out), 0);
    EXPECT_EQ(mapping_out.value_7, 2.5);
    etp_calib_stim_point_t stim_out;
    EXPECT_EQ(etp_ipq_read_calib_stim_point(&q, &stim_out), 0);
    EXPECT_EQ(stim_out.value_6, 9.0f);
    etp_log_entry_t entry_out;
    EXPECT_EQ(etp_ipq_read_log_entry(&q, &entry_out), 0);
    EXPECT_STREQ(entry_out.text, "log");
    etp_field_info_t info;
    // The trailing u32 was written so that peek and skip have a field to act on; skipping it
    // empties the payload.
    ASSERT_EQ(etp_ipq_peek_next(&q, &info), 0);
    EXPECT_EQ(info.type, ETP_FIELD_U32);
    EXPECT_EQ(etp_ipq_skip_next(&q), 0);
    EXPECT_EQ(q.payload.available, 0u);
}

// ---- packets in memory ----

TEST(RawBuffer, HeaderNeedsTwentyFourAndQueueTwentySixBytes) {
    // The status word 0001 is nonzero, and the header announces 9 although 11 payload bytes
    // follow.
    bytes wire = hex("00000052 00000002 00000003 00000004 00000005 00000009 | 0001 | 02 00000004 0000000A");
    etp_header_t header{};
    // One byte short of a full header is refused.
    EXPECT_EQ(etp_get_header_from_raw_buffer(&header, wire.data(), 23), -1);
    ASSERT_EQ(etp_get_header_from_raw_buffer(&header, wire.data(), 24), 0);
    EXPECT_EQ(header.kind, 0x52u);
    EXPECT_EQ(header.transaction_id, 2u);
    EXPECT_EQ(header.reserved, 3u);
    EXPECT_EQ(header.op_code, 4u);
    EXPECT_EQ(header.protocol_error, 5u);
    EXPECT_EQ(header.payload_length, 9u);

    etp_ipq_t q;
    // The queue needs the header plus the 2-byte status word, 26 bytes.
    EXPECT_EQ(etp_ipq_init_from_raw_buffer(&q, wire.data(), 25), -1);
    ASSERT_EQ(etp_ipq_init_from_raw_buffer(&q, wire.data(), 26), 0);
    // With only 26 bytes nothing is left to read, whatever length the header announces.
    EXPECT_EQ(q.payload.available, 0u);
    // The status word is not looked at.
    ASSERT_EQ(etp_ipq_init_from_raw_buffer(&q, wire.data(), static_cast<uint32_t>(wire.size())), 0);
    // Despite the nonzero status the packet is accepted, and the u32 field after the status word
    // reads back as 10.
    EXPECT_EQ(q.header.op_code, 4u);
    uint32_t value = 0;
    EXPECT_EQ(etp_ipq_read_u32(&q, &value), 0);
    EXPECT_EQ(value, 10u);
}

TEST(Library, VersionAndEmptyStartStop) {
    // Start and stop with nothing in between both succeed.
    EXPECT_EQ(etp_init(), 0);
    EXPECT_STREQ(etp_get_version(), "Sep 20 2021");
    EXPECT_EQ(etp_exit(), 0);
}

// ---- input queue ----

TEST(InputQueueInit, MaximumPayloadMustBeAtLeast512) {
    etp_ipq_t q;
    // The lower bound is inclusive: 512 is the smallest accepted maximum payload.
    EXPECT_EQ(etp_ipq_init(&q, 511), -1);
    EXPECT_EQ(etp_ipq_init(&q, 512), 0);
}

// A header-only packet is complete once its 24th byte arrives.
TEST_F(InputQueue, HeaderInPiecesCompletesOnTheLastPiece) {
    bytes whole = packet(3, {});
    // The packet is cut 1 + 10 + 13 bytes, so the header finishes in the third piece.
    EXPECT_EQ(feed(bytes(whole.begin(), whole.begin() + 1)), ETP_IPQ_NEED_INPUT);
    EXPECT_EQ(feed(bytes(whole.begin() + 1, whole.begin() + 11)), ETP_IPQ_NEED_INPUT);
    EXPECT_EQ(feed(bytes(whole.begin() + 11, whole.end())), ETP_IPQ_PACKET);
    EXPECT_EQ(q.header.kind, uint32_t{'R'});
    EXPECT_EQ(q.header.transaction_id, 1003u);
    EXPECT_EQ(q.header.op_code, 3u);
    EXPECT_EQ(q.header.payload_length, 0u);
    // Nothing is buffered after the packet, so the queue asks for input again.
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_NEED_INPUT);
}

// Each process step yields one packet, and the second stays buffered until asked for.
TEST_F(InputQueue, TwoPacketsInOnePiece) {
    bytes stream = concat({packet(1, hex("0000 02 00000004 00000011")), packet(2, hex("0000 02 00000004 00000022"))});
    uint32_t value = 0;
    EXPECT_EQ(feed(stream), ETP_IPQ_PACKET);
    EXPECT_EQ(etp_ipq_read_u32(&q, &value), 0);
    EXPECT_EQ(value, 0x11u);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_PACKET);
    EXPECT_EQ(q.header.op_code, 2u);
    EXPECT_EQ(etp_ipq_read_u32(&q, &value), 0);
    EXPECT_EQ(value, 0x22u);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_NEED_INPUT);
}

// 1024 is the largest payload kept inline; 1025 triggers one allocation of the whole payload,
// status word included.
TEST_F(InputQueue, PayloadOf1024IsInlineAnd1025IsAllocatedOnce) {
    use_allocator();
    bytes inline_packet = packet(1, payload_of(1024, 1));
    EXPECT_EQ(feed(inline_packet), ETP_IPQ_PACKET);
    EXPECT_TRUE(allocator.sizes.empty());
    EXPECT_EQ(q.held, nullptr);
    // The inline payload view starts at offset 26, after the header and status word.
    EXPECT_EQ(payload_rest(), bytes(inline_packet.begin() + 26, inline_packet.end()));
    // Releasing before the next feed leaves the queue ready for the second packet.
    etp_ipq_release(&q);

    bytes large_packet = packet(2, payload_of(1025, 2));
    EXPECT_EQ(feed(large_packet), ETP_IPQ_PACKET);
    // Exactly one request, of the full 1025-byte payload.
    ASSERT_EQ(allocator.sizes, std::vector<size_t>{1025});
    ASSERT_NE(q.held, nullptr);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(etp_ipq_read_blob(&q, &data, &length), 0);
    // 1025 - 11 = 1014 data bytes, beginning at 24 + 11 = 35 in the packet.
    EXPECT_EQ(length, 1014u);
    EXPECT_EQ(std::memcmp(data, large_packet.data() + 35, length), 0);
    void* held = q.held;
    EXPECT_EQ(etp_ipq_release(&q), 0);
    // Release hands back the held block exactly once and clears q.held.
    EXPECT_EQ(allocator.released, std::vector<void*>{held});
    EXPECT_EQ(q.held, nullptr);
    // The released payload reads as empty.
    EXPECT_EQ(etp_ipq_read_blob(&q, &data, &length), -1);
    // A second release succeeds but gives nothing back, as the count of 1 shows.
    EXPECT_EQ(etp_ipq_release(&q), 0);
    EXPECT_EQ(allocator.released.size(), 1u);
}

TEST_F(InputQueue, OversizePayloadIsSkippedAndTheNextPacketParses) {
    // Re-init with a limit of 1000, so the 2000-byte payload below exceeds it.
    ASSERT_EQ(etp_ipq_init(&q, 1000), 0);
    bytes big = packet(1, payload_of(2000, 0));
    bytes next = packet(2, hex("0000 02 00000004 00000007"));
    // An oversize payload is still consumed: until its last byte arrives the queue only asks for
    // input.
    EXPECT_EQ(feed(bytes(big.begin(), big.end() - 1)), ETP_IPQ_NEED_INPUT);
    bytes rest = concat({bytes(big.end() - 1, big.end()), next});
    // SKIPPED comes once the whole payload has been passed over, and the next packet in the same
    // piece is still parsed.
    EXPECT_EQ(feed(rest), ETP_IPQ_SKIPPED);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_PACKET);
    EXPECT_EQ(q.header.op_code, 2u);
    uint32_t value = 0;
    EXPECT_EQ(etp_ipq_read_u32(&q, &value), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_NEED_INPUT);
}

struct status_case {
    const char* name;
    const char* payload;
    int result;
};

// A payload shorter than the 2-byte status word, or any nonzero status byte, makes the packet bad.
// A zero status with no fields and an empty payload are both good.
const status_case status_cases[] = {
    {"one_byte_payload", "00", ETP_IPQ_BAD_PACKET},
    {"status_one", "0001 02 00000004 00000001", ETP_IPQ_BAD_PACKET},
    {"status_high_byte", "0100", ETP_IPQ_BAD_PACKET},
    {"status_zero_without_fields", "0000", ETP_IPQ_PACKET},
    {"header_only", "", ETP_IPQ_PACKET},
};

void PrintTo(const status_case& c, std::ostream* os) { *os << c.name; }

class InputQueueStatus : public InputQueue, public testing::WithParamInterface<status_case> {};

TEST_P(InputQueueStatus, BadStatusIsReportedAfterThePacketIsConsumed) {
    // A header-only packet follows each case to show the stream stays in step after a bad packet.
    bytes stream = concat({packet(1, hex(GetParam().payload)), packet(2, {})});
    EXPECT_EQ(feed(stream), GetParam().result);
    // Even for a bad packet, the header of the packet just consumed is left in q.header.
    EXPECT_EQ(q.header.op_code, 1u);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_PACKET);
    EXPECT_EQ(q.header.op_code, 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, InputQueueStatus, testing::ValuesIn(status_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputQueue, HeaderOnlyPacketDoesNotReadThePreviousPayload) {
    bytes stream = concat({packet(1, hex("0000 02 00000004 00000001")), packet(2, {}),
                           packet(3, payload_of(2000, 0)), packet(4, {})});
    uint32_t value = 0;
    EXPECT_EQ(feed(stream), ETP_IPQ_PACKET);  // its field left unread
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_PACKET);
    // The header-only packet has no payload, and the unread field of packet 1 does not show
    // through.
    EXPECT_EQ(etp_ipq_read_u32(&q, &value), -1);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_PACKET);
    // Packet 3's 2000-byte payload is allocated under the fixture's large limit and released here,
    // before packet 4.
    etp_ipq_release(&q);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_PACKET);
    EXPECT_EQ(q.header.op_code, 4u);
    etp_field_info_t info;
    // Packet 4 has no fields, and the released payload is not seen either.
    EXPECT_EQ(etp_ipq_peek_next(&q, &info), -1);
    EXPECT_EQ(etp_ipq_skip_next(&q), -1);
}

TEST_F(InputQueue, UnreleasedLargePayloadIsGivenBackWhenTheNextHeaderCompletes) {
    use_allocator();
    bytes stream = concat({packet(1, payload_of(3000, 0)), packet(2, payload_of(20, 0))});
    EXPECT_EQ(feed(stream), ETP_IPQ_PACKET);
    void* first = q.held;
    // Completing the next header gives back a block the caller never released. Packet 2's 20 bytes
    // are inline, so nothing is held afterward.
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_PACKET);
    EXPECT_EQ(allocator.released, std::vector<void*>{first});
    EXPECT_EQ(q.held, nullptr);
}

TEST_F(InputQueue, FailedAllocationSkipsThePayloadAndReportsIt) {
    use_allocator();
    allocator.fail = true;
    // Packet 1 spans bytes 0 to 2023, so the cut at 1000 falls inside its payload.
    bytes stream = concat({packet(1, payload_of(2000, 0)), packet(2, hex("0000 02 00000004 00000005"))});
    // Cut inside the unallocated payload: it is consumed across pieces.
    bytes first(stream.begin(), stream.begin() + 1000);
    bytes second(stream.begin() + 1000, stream.end());
    EXPECT_EQ(feed(first), ETP_IPQ_NEED_INPUT);
    // The failed allocation is reported as BAD_PACKET only once the whole payload has been
    // consumed.
    EXPECT_EQ(feed(second), ETP_IPQ_BAD_PACKET);
    // The failed request is still recorded, and nothing is held.
    EXPECT_EQ(allocator.sizes, std::vector<size_t>{2000});
    EXPECT_EQ(q.held, nullptr);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_PACKET);
    uint32_t value = 0;
    EXPECT_EQ(etp_ipq_read_u32(&q, &value), 0);
    EXPECT_EQ(value, 5u);
}

// The 1500-byte cut lands inside packet 1's 3000-byte payload, while it is being filled.
TEST_F(InputQueue, ReleaseWhileFillingSkipsTheRestOfThePayload) {
    bytes stream = concat({packet(1, payload_of(3000, 0)), packet(2, {})});
    bytes first(stream.begin(), stream.begin() + 1500);
    bytes second(stream.begin() + 1500, stream.end());
    EXPECT_EQ(feed(first), ETP_IPQ_NEED_INPUT);
    // Release in mid-fill drops the payload being filled, and its remaining bytes are then
    // skipped.
    EXPECT_EQ(etp_ipq_release(&q), 0);
    // The rest of the payload is passed over and reported as BAD_PACKET; the next packet then
    // parses normally.
    EXPECT_EQ(feed(second), ETP_IPQ_BAD_PACKET);
    EXPECT_EQ(etp_ipq_process(&q), ETP_IPQ_PACKET);
    EXPECT_EQ(q.header.op_code, 2u);
}

TEST_F(InputQueue, SetAllocatorRefusals) {
    counting_allocator other;
    // Both functions are required: a null release or a null alloc is refused.
    EXPECT_EQ(etp_ipq_set_allocator(&q, counting_allocator::alloc, nullptr, &allocator), -1);
    EXPECT_EQ(etp_ipq_set_allocator(&q, nullptr, counting_allocator::release, &allocator), -1);

    // Still on the heap: a large payload is held from it and blocks a change.
    EXPECT_EQ(feed(packet(1, payload_of(1500, 0))), ETP_IPQ_PACKET);
    EXPECT_NE(q.held, nullptr);
    // A change is refused while a block from the current allocator is held.
    EXPECT_EQ(etp_ipq_set_allocator(&q, counting_allocator::alloc, counting_allocator::release, &allocator), -1);
    etp_ipq_release(&q);
    // The held block came from the default heap, not from the counting allocator.
    EXPECT_TRUE(allocator.sizes.empty());

    use_allocator();
    // Once a custom allocator is set, another one is refused even though nothing is held.
    EXPECT_EQ(etp_ipq_set_allocator(&q, counting_allocator::alloc, counting_allocator::release, &other), -1);
    EXPECT_EQ(feed(packet(2, payload_of(1500, 0))), ETP_IPQ_PACKET);
    EXPECT_EQ(allocator.sizes, std::vector<size_t>{1500});
    EXPECT_TRUE(other.sizes.empty());
}

// ---- any split of the stream ----

struct event {
    // One result from etp_ipq_process with the op code then in q.header.
    int result;
    uint32_t op;
    bytes payload;  // the bytes after the status word, for complete packets
    // Defaulted comparison lets whole event vectors be compared in one assertion.
    bool operator==(const event&) const = default;
};

// Feeds `stream` in pieces ending at each cut and then at the end; cuts must ascend. After each
// piece it processes until the queue asks for input, recording each result. A cut at 0 or at the
// end gives an empty piece.
std::vector<event> run(const bytes& stream, const std::vector<size_t>& cuts) {
    etp_ipq_t q;
    // A limit of 2048 accepts the 2048-byte payload but skips the 3000-byte one.
    etp_ipq_init(&q, 2048);
    std::vector<event> events;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        etp_ipq_append(&q, stream.data() + start, static_cast<uint32_t>(end - start));
        start = end;
        for (int result; (result = etp_ipq_process(&q)) != ETP_IPQ_NEED_INPUT;) {
            // Payload bytes are copied only for good packets; bad and skipped events keep an empty
            // payload.
            event e{result, q.header.op_code, {}};
            if (result == ETP_IPQ_PACKET) {
                e.payload.assign(q.payload.data + q.payload.read_pos,
                                 q.payload.data + q.payload.read_pos + q.payload.available);
            }
            events.push_back(e);
            // Releasing after every event returns allocated payloads before the next one arrives.
            etp_ipq_release(&q);
        }
    }
    return events;
}

TEST(InputQueueSplits, SamePacketsWhereverTheStreamIsCut) {
    bytes small = hex("0000 02 00000004 0000ABCD");
    // Covers a header-only packet, inline (1024) and allocated (1025, 2048) payloads, an oversize
    // one (3000), a nonzero status and a one-byte payload.
    bytes stream = concat({packet(1, {}), packet(2, small), packet(3, payload_of(1024, 3)),
                           packet(4, hex("0001 00000000 00")), packet(5, payload_of(1025, 5)),
                           packet(6, payload_of(3000, 6)), packet(7, hex("00")), packet(8, payload_of(2048, 8)),
                           packet(9, {})});
    // Drops the two status bytes, matching the payload view the queue gives.
    auto fields = [](const bytes& payload) { return bytes(payload.begin() + 2, payload.end()); };
    // Results are 1 for a packet, 2 for a bad one and 3 for a skipped one, the values these cases
    // take in the tests above.
    const std::vector<event> expected = {
        {1, 1, {}},
        {1, 2, fields(small)},
        {1, 3, fields(payload_of(1024, 3))},
        {2, 4, {}},
        {1, 5, fields(payload_of(1025, 5))},
        {3, 6, {}},
        {2, 7, {}},
        {1, 8, fields(payload_of(2048, 8))},
        {1, 9, {}},
    };
    // An unsplit stream first gives the baseline.
    ASSERT_EQ(run(stream, {}), expected);

    // Every single cut, including 0 and the end, which produce an empty piece.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        ASSERT_EQ(run(stream, {cut}), expected) << "cut at " << cut;
    }

    // A fixed seed makes each round's cuts the same on every run.
    std::mt19937 random(20211020);
    for (int round = 0; round < 300; ++round) {
        std::vector<size_t> cuts;
        std::uniform_int_distribution<size_t> small_piece(1, 32), large_piece(1, 3000);
        for (size_t at = 0;;) {
            // Even rounds cut pieces of 1 to 32 bytes, which split headers; odd rounds cut up to
            // 3000 bytes, which spans packets.
            at += (round % 2 == 0) ? small_piece(random) : large_piece(random);
            // A cut at or past the end is not kept, so the cuts ascend and stay inside the stream.
            if (at >= stream.size()) {
                break;
            }
            cuts.push_back(at);
        }
        ASSERT_EQ(run(stream, cuts), expected) << "round " << round;
    }
}

}  // namespace
