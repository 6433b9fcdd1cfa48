// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_prp_codec && ./build-release/bench/bench_prp_codec
//
// Speed of the PRP codec on the data path: advanced gaze packages (the
// largest fixed stream block) encoded one by one, then fed to a receive
// accumulator in 4 KiB pieces and decoded as a subscription channel does.
// Target: at least 1,000,000 packages per second each way on one core.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "prp.h"

namespace {

constexpr size_t kPiece = 4096;
constexpr int kPackages = 20000;
constexpr int kRounds = 30;

void quiet(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}
constexpr logging_setup kLog{quiet, nullptr, "bench", nullptr};

void* heap_alloc(void*, size_t size) { return ::operator new(size); }
void heap_free(void*, void* block) { ::operator delete(block); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    auto message = std::make_unique<prp_message_t>();
    prp_init_message(message.get());
    message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    message->payload.stream_package.stream = PRP_STREAM_ENUM_ADVANCED_GAZE;
    auto& gaze = message->payload.stream_package.data.advanced_gaze;
    gaze.left.gaze_origin_user = {true, {1.0f, 2.0f, 3.0f}};
    gaze.right.gaze_point_user = {true, {4.0f, 5.0f, 6.0f}};

    std::vector<uint8_t> stream;
    uint8_t buffer[512];
    double best_encode = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        stream.clear();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPackages; ++i) {
            gaze.timestamp_us = static_cast<uint64_t>(i) * 8333;
            size_t written = 0;
            if (prp_serialize(message.get(), sizeof buffer, buffer, &written, kLog) != PRP_ERROR_NO_ERROR) return 1;
            stream.insert(stream.end(), buffer, buffer + written);
        }
        best_encode = std::min(best_encode, seconds_since(start));
    }

    auto acc = std::make_unique<prp_accumulator_t>();
    double best_decode = 1e9;
    uint64_t check = 0;
    for (int round = 0; round < kRounds; ++round) {
        prp_accumulator_init(acc.get(), {nullptr, heap_alloc, heap_free});
        auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            prp_accumulator_add_data(acc.get(), stream.data() + at, std::min(kPiece, stream.size() - at));
            for (;;) {
                size_t consumed = 0;
                if (prp_deserialize(acc->data, acc->used, message.get(), &consumed, kLog) != PRP_ERROR_NO_ERROR) break;
                check += message->payload.stream_package.data.advanced_gaze.timestamp_us;
                prp_accumulator_consume_data(acc.get(), consumed);
            }
        }
        best_decode = std::min(best_decode, seconds_since(start));
        prp_accumulator_term(acc.get());
    }
    std::printf("advanced gaze package: %zu bytes\n", stream.size() / kPackages);
    std::printf("encode: %.0f packages/s\n", kPackages / best_encode);
    std::printf("accumulate and decode: %.0f packages/s (check %llu)\n", kPackages / best_decode,
                static_cast<unsigned long long>(check));
    return 0;
}
