// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_oxsp && ./build-release/bench/bench_oxsp
//
// The service protocol's data path: head-pose samples built and framed, then
// the same frames verified and decoded by the parser in 4 KiB pieces, as the
// subscription channel delivers them. Also counts allocations once the
// buffers have reached their working size: there should be none.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "service_protocol.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr size_t kPiece = 4096;
constexpr size_t kSamples = 20000;
constexpr int kRounds = 20;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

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
    if (message->type == OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE) ++*static_cast<size_t*>(user);
}

void log_nothing(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}

}  // namespace

int main() {
    counting allocator;
    const oxsp_custom_alloc_t record{&allocator, counting::alloc, counting::release};
    alignas(16) static unsigned char memory[OXSP_CONTEXT_MIN_SIZE];
    oxsp_context_t* ctx = nullptr;
    if (oxsp_context_create(&ctx, memory, sizeof memory, &record, {log_nothing, nullptr, "bench", nullptr}) != 0) return 1;

    const float position[3] = {12.5f, -40.25f, 610.0f};
    const float rotation[3] = {0.1f, -0.2f, 0.05f};
    const uint32_t valid[3] = {1, 1, 1};
    std::vector<uint8_t> stream;
    stream.reserve(kSamples * 96);
    double best_build = 1e9;
    double best_parse = 1e9;
    size_t steady_allocations = 0;
    for (int round = 0; round < kRounds; ++round) {
        stream.clear();
        const size_t before = allocator.allocations;
        auto start = clock_type::now();
        for (size_t i = 0; i < kSamples; ++i) {
            if (oxsp_subscription_headpose(ctx, 0, static_cast<int64_t>(i) * 8333, position, rotation, 1, valid, append,
                                           &stream) != 0)
                return 1;
        }
        best_build = std::min(best_build, seconds_since(start));

        size_t samples = 0;
        start = clock_type::now();
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            const size_t n = std::min(kPiece, stream.size() - at);
            const oxsp_error_t r = oxsp_parse_message(ctx, stream.data() + at, n, count_sample, &samples);
            if (r != OXSP_ERROR_NO_ERROR && r != OXSP_ERROR_NEED_MORE_DATA) return 1;
        }
        best_parse = std::min(best_parse, seconds_since(start));
        if (samples != kSamples) {
            std::fprintf(stderr, "round %d: %zu of %zu samples parsed\n", round, samples, kSamples);
            return 1;
        }
        if (round > 0) steady_allocations += allocator.allocations - before;
    }
    oxsp_context_destroy(ctx);

    std::printf("head-pose frames: %zu of %zu bytes, %zu-byte pieces, best of %d rounds\n", kSamples,
                stream.size() / kSamples, kPiece, kRounds);
    std::printf("build: %12.0f frames/s  %8.1f ns/frame\n", kSamples / best_build, best_build * 1e9 / kSamples);
    std::printf("parse: %12.0f frames/s  %8.1f ns/frame\n", kSamples / best_parse, best_parse * 1e9 / kSamples);
    std::printf("allocations after the first round: %zu\n", steady_allocations);
    return 0;
}
