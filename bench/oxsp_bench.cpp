// The service protocol's data path: head-pose samples built and framed, then
// the frames verified and decoded by the parser in 4 KiB pieces, as the
// subscription channel delivers them. Beside it, in the same run, the
// hand-built round trip as the baseline: frames of the same size written with
// a header and the sample's fields at fixed places, cut into the same pieces,
// reassembled and read back by hand. The library's time over the baseline's
// is the counter vs_hand; allocations counts the context's allocations after
// the first iteration (expect 0).
//
//   cmake --build build-release --target bench_oxsp && build-release/bench/bench_oxsp
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "baseline_ratio.h"
#include "service_protocol.h"

namespace {

constexpr size_t kPiece = 4096;
constexpr size_t kSamples = 2000;  // per iteration
constexpr int kRepetitions = 5;
constexpr uint32_t kMagic = 0x7073786f;

const float kPosition[3] = {12.5f, -40.25f, 610.0f};
const float kRotation[3] = {0.1f, -0.2f, 0.05f};
const uint32_t kValid[3] = {1, 1, 1};

struct counting {
    size_t allocations = 0;
    static void* alloc(void* user, size_t size) {
        ++static_cast<counting*>(user)->allocations;
        return std::malloc(size);
    }
    static void release(void*, void* block) { std::free(block); }
};

void append(const uint8_t* frame, size_t size, void* user) {
    auto* stream = static_cast<std::vector<uint8_t>*>(user);
    stream->insert(stream->end(), frame, frame + size);
}

void count_sample(const oxsp_message_t* message, void* user) {
    if (message->type == OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE)
        *static_cast<uint64_t*>(user) += message->payload.subscription_headpose.timestamp;
}

void log_nothing(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}

void put_u32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
uint32_t get_u32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// The size of one library frame, so that the hand-built ones match it.
size_t library_frame_size() {
    alignas(16) unsigned char memory[OXSP_CONTEXT_MIN_SIZE];
    oxsp_context_t* ctx = nullptr;
    std::vector<uint8_t> frame;
    if (oxsp_context_create(&ctx, memory, sizeof memory, nullptr, {log_nothing, nullptr, "bench", nullptr}) != 0)
        return 0;
    oxsp_subscription_headpose(ctx, 0, 1, kPosition, kRotation, 1, kValid, append, &frame);
    oxsp_context_destroy(ctx);
    return frame.size();
}

baseline_times hand_times;

// The floor: a header and the fields copied in, the stream cut into pieces,
// each piece appended to a buffer, whole frames checked and their fields
// copied out, the tail moved to the front.
void BM_HandBuiltRoundTrip(benchmark::State& state) {
    const size_t frame_size = library_frame_size();
    if (frame_size < 56) {
        state.SkipWithError("a library frame is smaller than the hand-built fields");
        return;
    }
    const uint32_t n = static_cast<uint32_t>(frame_size - 12);
    std::vector<uint8_t> stream(kSamples * frame_size);
    std::vector<uint8_t> buffer(2 * kPiece + frame_size);
    uint64_t check = 0;
    iteration_timer timer;
    for (auto _ : state) {
        for (size_t i = 0; i < kSamples; ++i) {
            uint8_t* f = stream.data() + i * frame_size;
            put_u32(f, kMagic);
            put_u32(f + 4, n);
            put_u32(f + 8, n ^ kMagic);
            const uint64_t timestamp = i * 8333;
            std::memcpy(f + 12, &timestamp, 8);
            std::memcpy(f + 20, kPosition, sizeof kPosition);
            std::memcpy(f + 32, kRotation, sizeof kRotation);
            std::memcpy(f + 44, kValid, sizeof kValid);
        }
        size_t held = 0;
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            const size_t piece = std::min(kPiece, stream.size() - at);
            std::memcpy(buffer.data() + held, stream.data() + at, piece);
            held += piece;
            size_t read = 0;
            while (held - read >= 12) {
                const uint8_t* f = buffer.data() + read;
                const uint32_t size = get_u32(f + 4);
                if (get_u32(f) != kMagic || get_u32(f + 8) != (size ^ kMagic)) {
                    state.SkipWithError("bad hand-built frame");
                    return;
                }
                if (held - read < 12 + size_t{size}) break;
                uint64_t timestamp;
                float fields[6];
                std::memcpy(&timestamp, f + 12, 8);
                std::memcpy(fields, f + 20, sizeof fields);
                check += timestamp;
                benchmark::DoNotOptimize(fields);
                read += 12 + size;
            }
            std::memmove(buffer.data(), buffer.data() + read, held - read);
            held -= read;
        }
    }
    benchmark::DoNotOptimize(check);
    hand_times.add(0, timer.seconds_per_iteration(state));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
}

// The same samples through the builder and the parser, on one context.
void BM_LibraryRoundTrip(benchmark::State& state) {
    counting allocator;
    const oxsp_custom_alloc_t record{&allocator, counting::alloc, counting::release};
    alignas(16) unsigned char memory[OXSP_CONTEXT_MIN_SIZE];
    oxsp_context_t* ctx = nullptr;
    if (oxsp_context_create(&ctx, memory, sizeof memory, &record, {log_nothing, nullptr, "bench", nullptr}) != 0) {
        state.SkipWithError("context");
        return;
    }
    std::vector<uint8_t> stream;
    stream.reserve(kSamples * library_frame_size());
    uint64_t check = 0;
    size_t warm = 0;
    bool first = true;
    iteration_timer timer;
    for (auto _ : state) {
        stream.clear();
        for (size_t i = 0; i < kSamples; ++i)
            oxsp_subscription_headpose(ctx, 0, static_cast<int64_t>(i) * 8333, kPosition, kRotation, 1, kValid, append,
                                       &stream);
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            const size_t piece = std::min(kPiece, stream.size() - at);
            const oxsp_error_t r = oxsp_parse_message(ctx, stream.data() + at, piece, count_sample, &check);
            if (r != OXSP_ERROR_NO_ERROR && r != OXSP_ERROR_NEED_MORE_DATA) {
                state.SkipWithError("parse failed");
                break;
            }
        }
        if (first) warm = allocator.allocations, first = false;
    }
    benchmark::DoNotOptimize(check);
    hand_times.report_ratio(state, "vs_hand", 0, timer.seconds_per_iteration(state));
    state.counters["allocations"] = static_cast<double>(allocator.allocations - warm);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
    oxsp_context_destroy(ctx);
}

BENCHMARK(BM_HandBuiltRoundTrip)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibraryRoundTrip)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace
