// Decoding speed of the package parser on full gaze rows (all 26 columns the
// parser knows), fed in 4 KiB pieces as a socket would deliver them, beside a
// plain memcpy of the same bytes in the same pieces as the baseline. Target:
// at least 500,000 rows per second on one core (items_per_second).
//
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_qtp_decode && build-release/bench/bench_qtp_decode
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "baseline_ratio.h"
#include "qtp_parser.h"

namespace {

// Each qtp_parser_add_data call and each memcpy gets at most this many bytes, so packets are split
// across calls. The last piece of the stream may be shorter.
constexpr size_t kPiece = 4096;
// parse_all must return exactly this count, or the parsing benchmark is marked as skipped.
constexpr size_t kRows = 4000;
constexpr int kRepetitions = 10;

// A big-endian writer of its own, so the bytes do not depend on the codec's
// encoders.
struct writer {
    std::vector<uint8_t> bytes;
    // Writes the low `width` bytes of v, most significant first, and drops higher bits. For
    // example, be(0x0102, 2) pushes 0x01 then 0x02.
    void be(uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    // Every value is a 1-byte type tag followed by a 4-byte payload length, and then the payload.
    void field(uint8_t type, uint32_t length) {
        be(type, 1);
        be(length, 4);
    }
    void u32(uint32_t v) {
        field(2, 4);
        be(v, 4);
    }
    void f16(uint32_t fixed) {
        field(3, 4);
        be(fixed, 4);
    }
    void f22(uint64_t fixed) {
        field(4, 8);
        be(fixed, 8);
    }
    // The child count goes in the high 16 bits and the id in the low 16 bits. For example,
    // prolog(3000, 26) writes 26 << 16 | 3000 = 0x001A0BB8.
    void prolog(uint32_t id, uint32_t children) {
        field(5, 4);
        be(children << 16 | id, 4);
    }
    void s64(int64_t v) {
        field(6, 8);
        be(static_cast<uint64_t>(v), 8);
    }
    // A two-child prolog followed by the column id. The caller writes the column's value next, as
    // the second child.
    void column(uint32_t id) {
        prolog(3001, 2);
        u32(id);
    }
    void point3d(uint64_t x, uint64_t y, uint64_t z) {
        prolog(8001, 3);
        f22(x);
        f22(y);
        f22(z);
    }
    void point2d(uint64_t x, uint64_t y) {
        prolog(8000, 2);
        f22(x);
        f22(y);
    }
};

// Chooses which writer call builds a column's value in gaze_packet.
enum class form { s64, point3d, point2d, fixed, u32 };

struct gaze_column {
    uint32_t id;
    form kind;
};

// The gaze stream's column table.
constexpr gaze_column kGaze[] = {
    {1, form::s64},      {2, form::point3d},  {3, form::point3d},  {4, form::point3d},  {5, form::point2d},
    {6, form::fixed},    {7, form::u32},      {8, form::point3d},  {9, form::point3d},  {10, form::point3d},
    {11, form::point2d}, {12, form::fixed},   {13, form::u32},     {14, form::u32},     {17, form::u32},
    {20, form::u32},     {21, form::u32},     {22, form::u32},     {23, form::point3d}, {24, form::point3d},
    {27, form::u32},     {28, form::point2d}, {41, form::fixed},   {42, form::u32},     {43, form::fixed},
    {44, form::u32},
};
constexpr uint32_t kGazeColumns = sizeof kGaze / sizeof kGaze[0];
static_assert(kGazeColumns == 26);

// Builds one row: a 3000 prolog with 26 column children, whose values vary with sequence. It then
// prefixes a header of six 4-byte words and one 2-byte word.
std::vector<uint8_t> gaze_packet(uint32_t sequence) {
    writer fields;
    fields.prolog(3000, kGazeColumns);
    for (const gaze_column& c : kGaze) {
        fields.column(c.id);
        // For example, sequence 1234 and column 7 give (234 + 7) << 32, an integer part of 241.
        uint64_t varying = uint64_t{sequence % 1000 + c.id} << 32;  // a few hundred, as fixed22x42
        switch (c.kind) {
        case form::s64:
            // Steps 8333 per row from a fixed base.
            fields.s64(1700000000000000 + int64_t{sequence} * 8333);
            break;
        case form::point3d:
            fields.point3d(varying, varying / 2, varying * 3);
            break;
        case form::point2d:
            fields.point2d(varying >> 10, varying >> 11);
            break;
        case form::fixed:
            // Only the low 16 bits vary with the row, and they wrap every 65536 rows.
            fields.f16(0x00030000 + sequence % 65536);
            break;
        case form::u32:
            fields.u32(sequence ^ c.id);
            break;
        }
    }
    writer packet;
    packet.be('S', 4);
    packet.be(0, 4);
    packet.be(0, 4);
    packet.be(1280, 4);
    packet.be(0, 4);
    // The length counts the field bytes plus the two zero bytes written next.
    packet.be(fields.bytes.size() + 2, 4);
    packet.be(0, 2);
    packet.bytes.insert(packet.bytes.end(), fields.bytes.begin(), fields.bytes.end());
    return packet.bytes;
}

// One pass over the stream; returns the rows parsed, or 0 on any failure.
size_t parse_all(qtp_parser_t* parser, const std::vector<uint8_t>& stream) {
    size_t rows = 0;
    qtp_package_t package{};
    // Same piece walk as copy_all. For example, a stream of 10,000 bytes goes in as 4096, 4096 and
    // 1808.
    for (size_t at = 0; at < stream.size(); at += kPiece) {
        size_t n = std::min(kPiece, stream.size() - at);
        // Every add_data call must report QTP_PARSER_PACKAGE; any other result fails the whole
        // pass.
        if (qtp_parser_add_data(parser, stream.data() + at, n) != QTP_PARSER_PACKAGE) {
            return 0;
        }
        // Drains every complete package out of the parser before the next piece is added.
        // NEED_DATA ends the drain.
        for (;;) {
            qtp_parser_result_t result = qtp_parser_parse(parser, &package);
            if (result == QTP_PARSER_NEED_DATA) {
                break;
            }
            if (result != QTP_PARSER_PACKAGE || package.stream_type != 1) {
                return 0;
            }
            uint32_t columns;
            // The first value's bytes are read as a native uint32 and must equal the 26-column
            // count. memcpy avoids an unaligned read.
            std::memcpy(&columns, package.values[0].value, sizeof columns);
            if (columns != kGazeColumns) {
                return 0;
            }
            ++rows;
        }
    }
    return rows;
}

// Repeats parse_all's piece loop so the baseline pays the same slicing overhead.
uint8_t copy_all(uint8_t* to, const std::vector<uint8_t>& stream) {
    for (size_t at = 0; at < stream.size(); at += kPiece) {
        size_t n = std::min(kPiece, stream.size() - at);
        std::memcpy(to + at, stream.data() + at, n);
    }
    // The copy must be looked at, or the compiler may drop it.
    asm volatile("" : : "r"(to) : "memory");
    // Returning a byte of the copy gives DoNotOptimize a result that depends on it.
    return to[stream.size() / 2];
}

std::vector<uint8_t> gaze_stream() {
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < kRows; ++i) {
        std::vector<uint8_t> packet = gaze_packet(i);
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    return stream;
}

// Built once on first use, outside any timed loop, and shared by both benchmarks, so both see
// identical bytes.
const std::vector<uint8_t>& gaze_bytes() {
    static const std::vector<uint8_t> bytes = gaze_stream();
    return bytes;
}

// BM_MemcpyPieces stores its time in slot 0. BM_ParseGazeRows reads slot 0 for vs_memcpy, which is
// why the memcpy benchmark is registered first.
baseline_times memcpy_times;

void BM_MemcpyPieces(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = gaze_bytes();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    iteration_timer timer;
    for (auto _ : state) benchmark::DoNotOptimize(copy_all(copy.get(), bytes));
    memcpy_times.add(0, timer.seconds_per_iteration(state));
    // Items are rows, so items_per_second reads as rows per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_ParseGazeRows(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = gaze_bytes();
    // Exactly the parser state and one full row of arena, rounded up.
    constexpr size_t kMemory =
        QTP_PARSER_SIZE + sizeof(qtp_value_t) + kGazeColumns * sizeof(qtp_row_column_t);
    // Rounds up to whole 8-byte words. For example, a kMemory of 1000 gives 126 words, which is
    // 1008 bytes, 8-aligned.
    std::unique_ptr<uint64_t[]> memory(new uint64_t[kMemory / 8 + 1]);
    qtp_parser_t* parser = nullptr;
    // The parser is created once and reused by every iteration of parse_all.
    if (qtp_parser_create(&parser, memory.get(), kMemory, nullptr, nullptr, nullptr, nullptr,
                          nullptr) != 0) {
        state.SkipWithError("parser creation failed");
        return;
    }
    iteration_timer timer;
    for (auto _ : state) {
        if (parse_all(parser, bytes) != kRows) {
            state.SkipWithError("not every row parsed");
            break;
        }
    }
    // Read before the parser is destroyed, so teardown stays out of the reported ratio.
    memcpy_times.report_ratio(state, "vs_memcpy", 0, timer.seconds_per_iteration(state));
    qtp_parser_destroy(parser);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_MemcpyPieces)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseGazeRows)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace
