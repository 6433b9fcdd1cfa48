// Fixed-point conversions and the time-synchronisation records. For any
// float or double, conversion truncates towards zero by less than one unit of
// the format, or gives the format's minimum when out of range; small fixed
// values survive a round trip exactly; a field carries exactly the converted
// integer. The time-sync parser accepts exactly 18 bytes of kind 1 or 2 and
// reports their words unchanged.
//
// Input: a float, a double, an int32 and an int64 (host order, missing bytes
// read as 0); the whole input is also parsed as a time-sync record, and its
// first 18 bytes when there are as many.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "fields.h"
#include "qtp_timesync.h"

namespace {

// Prints which check broke and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what) {
    __builtin_printf("fuzz_fixed_point_timesync: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

template <typename T>
T take(const uint8_t* data, size_t size, size_t offset) {
    // Zero-filled, so bytes past the end of the input read as 0: with size 2, take<uint32_t> at
    // offset 0 uses data[0], data[1], 0, 0 in host order.
    uint8_t raw[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T) && offset + i < size; ++i) {
        raw[i] = data[offset + i];
    }
    T value;
    std::memcpy(&value, raw, sizeof value);
    return value;
}

// Big-endian load of width bytes: the bytes 0, 0, 0, 4 with width 4 give 4.
uint64_t load_be(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Compares bit patterns, so a NaN matches itself while 0.0 and -0.0 differ.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void fixed16x16(float value, int32_t fixed) {
    int32_t f = field_fixed16x16_from_float(value);
    float back = field_fixed16x16_to_float(f);
    // Inside the range the result must truncate towards zero and lose less than 1/65536.
    if (std::isfinite(value) && std::fabs(value) < 32768.0f) {
        check(std::fabs(back) <= std::fabs(value), "fixed16x16 rounds away from zero");
        check(std::fabs(value - back) < 1.0f / 65536.0f, "fixed16x16 loses more than one unit");
    } else if (!(std::isfinite(value) && value == -32768.0f)) {
        check(f == std::numeric_limits<int32_t>::min(), "fixed16x16 out of range is not the minimum");
    }
    // A float holds every integer up to 2^24 in magnitude exactly, so such fixed values must come
    // back unchanged through float.
    if (fixed >= -(1 << 24) && fixed <= (1 << 24)) {
        check(field_fixed16x16_from_float(field_fixed16x16_to_float(fixed)) == fixed, "fixed16x16 round trip");
    }

    // Nine bytes: a type byte, a four-byte big-endian length that must be 4, then the four-byte
    // value.
    uint8_t buffer[9];
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer, sizeof buffer);
    check(field_encode_fixed16x16(&sb, value) == 0, "fixed16x16 field does not fit 9 bytes");
    check(buffer[0] == ETP_FIELD_FIXED16X16 && load_be(buffer + 1, 4) == 4, "fixed16x16 field header");
    check(static_cast<uint32_t>(load_be(buffer + 5, 4)) == static_cast<uint32_t>(f), "fixed16x16 field value");
    float decoded;
    // Decoding from the same cursor must give back the exact bits of back, NaN included.
    check(field_decode_fixed16x16(&sb, &decoded) == 0 && same_bits(decoded, back), "fixed16x16 field read back");
}

void fixed22x42(double value, int64_t fixed) {
    int64_t f = field_fixed22x42_from_double(value);
    double back = field_fixed22x42_to_double(f);
    // 2097152 is 2^21 and 1/4398046511104 is 2^-42; the same truncation and range rules as for
    // floats apply.
    if (std::isfinite(value) && std::fabs(value) < 2097152.0) {
        check(std::fabs(back) <= std::fabs(value), "fixed22x42 rounds away from zero");
        check(std::fabs(value - back) < 1.0 / 4398046511104.0, "fixed22x42 loses more than one unit");
    } else if (!(std::isfinite(value) && value == -2097152.0)) {
        check(f == std::numeric_limits<int64_t>::min(), "fixed22x42 out of range is not the minimum");
    }
    // A double holds every integer up to 2^53 in magnitude exactly, which bounds this round trip.
    if (fixed >= -(int64_t{1} << 53) && fixed <= (int64_t{1} << 53)) {
        check(field_fixed22x42_from_double(field_fixed22x42_to_double(fixed)) == fixed, "fixed22x42 round trip");
    }

    // Thirteen bytes: a type byte, a length that must be 8, then the eight-byte value.
    uint8_t buffer[13];
    sbuff_t sb;
    sbuff_init_wr(&sb, buffer, sizeof buffer);
    check(field_encode_fixed22x42(&sb, value) == 0, "fixed22x42 field does not fit 13 bytes");
    check(buffer[0] == ETP_FIELD_FIXED22X42 && load_be(buffer + 1, 4) == 8, "fixed22x42 field header");
    check(load_be(buffer + 5, 8) == static_cast<uint64_t>(f), "fixed22x42 field value");
    double decoded;
    check(field_decode_fixed22x42(&sb, &decoded) == 0 && same_bits(decoded, back), "fixed22x42 field read back");
}

void timesync(const uint8_t* data, size_t size) {
    // In a block of exactly its length, so a read past it shows.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
    std::memcpy(bytes.get(), data, size);
    qtp_timesync_parsed_t parsed;
    // A non-zero fill, so a field the parser leaves unwritten cannot match an expected zero by
    // chance.
    std::memset(&parsed, 0xCD, sizeof parsed);
    qtp_timesync_result_t result = qtp_timesync_parse(bytes.get(), size, &parsed);
    // Inputs shorter than four bytes get kind 0, which is never accepted.
    uint32_t kind = size >= 4 ? take<uint32_t>(data, size, 0) : 0;
    bool good = size == QTP_TIMESYNC_PACKET_SIZE && (kind == 1 || kind == 2);
    check(result == (good ? QTP_TIMESYNC_OK : QTP_TIMESYNC_ERROR_FORMAT), "time-sync result");
    if (!good) {
        return;
    }
    check(parsed.kind == kind && parsed.id == take<uint32_t>(data, size, 4), "time-sync kind and id");
    if (kind == 1) {
        check(parsed.timestamp.seconds == take<uint32_t>(data, size, 8) &&
                  parsed.timestamp.microseconds == take<uint32_t>(data, size, 12),
              "time-sync timestamp words");
    } else {
        // For kind 2 the four bytes at offset 8 are compared raw, with no byte-order conversion.
        check(std::memcmp(parsed.version, data + 8, 4) == 0, "time-sync version bytes");
    }
    // Reached only with a valid record, so an argument error cannot be masked by a format error.
    check(qtp_timesync_parse(bytes.get(), size, nullptr) == QTP_TIMESYNC_ERROR_ARGUMENT, "NULL output");
}

void timesync_queries(uint32_t id, size_t buffer_size) {
    // buffer_size is size % 40, so 0 to 39, which tries both builders with buffers on both sides
    // of the packet size.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_size == 0 ? 1 : buffer_size]);
    for (uint32_t kind : {1u, 2u}) {
        size_t n = kind == 1 ? qtp_timesync_timestamp(id, buffer.get(), buffer_size)
                             : qtp_timesync_version(id, buffer.get(), buffer_size);
        // Each builder must write a full packet, or return 0 when the buffer is too small for one.
        check(n == (buffer_size >= QTP_TIMESYNC_PACKET_SIZE ? QTP_TIMESYNC_PACKET_SIZE : 0), "query length");
        if (n == 0) {
            continue;
        }
        qtp_timesync_parsed_t parsed;
        check(qtp_timesync_parse(buffer.get(), n, &parsed) == QTP_TIMESYNC_OK && parsed.kind == kind &&
                  parsed.id == id,
              "query parses back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The values overlap the record: the float's four bytes are also the time-sync kind and the
    // query id.
    fixed16x16(take<float>(data, size, 0), take<int32_t>(data, size, 12));
    fixed22x42(take<double>(data, size, 4), take<int64_t>(data, size, 16));
    timesync(data, size);
    // Longer inputs are also parsed cut to the packet size, so the accepting path is reached
    // without the length having to match.
    if (size > QTP_TIMESYNC_PACKET_SIZE) {
        timesync(data, QTP_TIMESYNC_PACKET_SIZE);
    }
    timesync_queries(take<uint32_t>(data, size, 0), size % 40);
    return 0;
}
