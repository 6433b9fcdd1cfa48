// One device request through the tracker client while a pump thread runs the
// caller's wait loop, beside the same request bytes over a bare transport
// client to the same fake device, in one run; prints both medians, p90 and
// their ratio.
//
//   cmake --build build --target bench_tracker_request && build/bench/bench_tracker_request
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "qtp_request_builders.h"
#include "tracker.h"
#include "tracker_pump_thread.h"
#include "transport.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One second: the time limit for connecting, for each send and for each wait on a reply; a slower
// reply ends the run with an error.
constexpr uint64_t kStepUs = 1'000'000;
// complete() reads a big-endian 32-bit body length from bytes 20 to 23 of these first 24 bytes.
constexpr size_t kHeaderSize = 24;

const logging_setup kQuiet{nullptr, nullptr, "bench", nullptr};

// Per-iteration wall times of one benchmark's last run, in microseconds.
struct latencies {
    std::vector<double> samples;
    // Stays zero until finish() sees at least one sample; main and tracker_requests read zero as
    // "not measured".
    double median = 0;
    double p90 = 0;

    void start() { samples.clear(); }
    void add(clock_type::time_point since) {
        samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - since).count());
    }
    void finish(benchmark::State& state) {
        if (samples.empty()) return;
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        // The upper middle for an even count: four samples give index 2, the third smallest.
        median = sorted[sorted.size() / 2];
        // Index floor(0.9 * (n - 1)): ten samples give floor(8.1) = 8, the ninth smallest; one
        // sample gives index 0.
        p90 = sorted[static_cast<size_t>(0.9 * static_cast<double>(sorted.size() - 1))];
        state.counters["median_us"] = median;
        state.counters["p90_us"] = p90;
    }
};

// Kept after each run so later benchmarks and main can compare; BM_TransportRequest is registered
// first, so its median is set before the tracker benchmarks divide by it.
latencies transport_times;
latencies tracker_times;

// Made and started on first use, then shared by every benchmark in the process and never deleted;
// main stops it.
fake_qtp_device& device() {
    static fake_qtp_device* shared = [] {
        auto* d = new fake_qtp_device({fake_qtp_unique_name("bench"), false, 0x10008});
        if (!d->start()) {
            std::fprintf(stderr, "bench_tracker_request: the fake device cannot listen\n");
            std::exit(1);
        }
        return d;
    }();
    return *shared;
}

struct reply_reader {
    std::vector<uint8_t> bytes;

    // Appends each chunk and always returns true, so receiving goes on until complete() holds.
    static bool take(const void* data, size_t size, void* user) {
        auto* self = static_cast<reply_reader*>(user);
        const auto* p = static_cast<const uint8_t*>(data);
        self->bytes.insert(self->bytes.end(), p, p + size);
        return true;
    }
    // With a body length of 100 in bytes 20 to 23, the reply is complete once 124 bytes are in.
    bool complete() const {
        if (bytes.size() < kHeaderSize) return false;
        uint32_t length = uint32_t{bytes[20]} << 24 | uint32_t{bytes[21]} << 16 |
                          uint32_t{bytes[22]} << 8 | bytes[23];
        return bytes.size() >= kHeaderSize + length;
    }
};

// The request's bytes, sent and answered over a bare transport client: the
// least one exchange with this device costs.
void BM_TransportRequest(benchmark::State& state) {
    // Static: each run creates and destroys its own client in this same block.
    alignas(8) static unsigned char client_memory[TRANSPORT_CLIENT_MIN_SIZE + 1024];
    transport_client_t* client = nullptr;
    if (transport_client_create(&client, device().url().c_str(), TRANSPORT_MODE_DEVICE_MAIN,
                                kStepUs, nullptr, nullptr, nullptr, nullptr, client_memory,
                                sizeof client_memory, kQuiet) != TRANSPORT_ERROR_NO_ERROR) {
        // The client pointer may be set even though creation failed, so it is destroyed before
        // skipping.
        if (client != nullptr) transport_client_destroy(client);
        state.SkipWithError("connect failed");
        return;
    }
    transport_wait_object_t* wait = transport_client_get_wait_object(client);
    uint8_t request[64];
    // Pre-incremented, so the first request carries 1 and each later one a new id.
    uint32_t id = 0;
    reply_reader reply;
    transport_times.start();
    for (auto _ : state) {
        auto began = clock_type::now();
        size_t size = qtp_info_get_unit_information(++id, request, sizeof request, nullptr);
        if (transport_client_send(client, request, size, kStepUs) != TRANSPORT_ERROR_NO_ERROR) {
            state.SkipWithError("send failed");
            break;
        }
        reply.bytes.clear();
        // A reply may come in several chunks; the break below leaves only this loop, and
        // SkipWithError ends the benchmark loop at its next check.
        while (!reply.complete()) {
            if (transport_wait(&wait, 1, kStepUs, nullptr) != TRANSPORT_ERROR_NO_ERROR ||
                transport_client_receive(client, reply_reader::take, &reply) !=
                    TRANSPORT_ERROR_NO_ERROR) {
                state.SkipWithError("no reply");
                break;
            }
        }
        // The sample covers building the request, sending it and every wait and receive.
        transport_times.add(began);
    }
    transport_times.finish(state);
    transport_client_destroy(client);
}

// Requests from this thread; with_pump adds the caller's wait loop, which
// keeps the call mutex whenever no request wants it.
void tracker_requests(benchmark::State& state, latencies* times, bool with_pump) {
    // uint64_t words give 8-byte alignment; the extra word covers a size not divisible by 8 (100
    // bytes give 13 words, 104 bytes). Static, so both tracker benchmarks reuse it.
    static std::vector<uint64_t> memory(TRACKER_MEMORY_SIZE / 8 + 1);
    tracker_config_t config{};
    // config{} zeroed the last byte and strncpy stops one short of it, so the URL always ends in a
    // zero, cut if too long.
    std::strncpy(config.url, device().url().c_str(), sizeof config.url - 1);
    tracker_t* tracker = nullptr;
    if (tracker_create(&tracker, &config, nullptr, kQuiet, memory.data(), memory.size() * 8,
                       nullptr, nullptr) != TRACKER_ERROR_NO_ERROR) {
        state.SkipWithError("tracker_create failed");
        return;
    }
    {
        // The pump lives only in this scope: its destructor stops and joins the thread before
        // tracker_destroy runs.
        std::unique_ptr<tracker_pump_thread> pump;
        if (with_pump) pump = std::make_unique<tracker_pump_thread>(tracker);
        tracker_device_info_t info;
        times->start();
        for (auto _ : state) {
            auto began = clock_type::now();
            if (tracker_get_device_info(tracker, &info) != TRACKER_ERROR_NO_ERROR) {
                state.SkipWithError("request failed");
                break;
            }
            times->add(began);
        }
        times->finish(state);
        // Only when the transport benchmark ran earlier in this process; medians of 60 and 30 us
        // give 2.0.
        if (transport_times.median > 0)
            state.counters["vs_transport"] = times->median / transport_times.median;
    }
    tracker_destroy(tracker);
}

latencies unpumped_times;

void BM_TrackerRequest(benchmark::State& state) { tracker_requests(state, &tracker_times, true); }

// The same without a wait loop: what the hand-off adds is the difference.
void BM_TrackerRequestWithoutPump(benchmark::State& state) {
    // Nothing but the requests themselves drives the tracker here.
    tracker_requests(state, &unpumped_times, false);
}

// Wall-clock time: both sides spend most of it waiting for the other.
BENCHMARK(BM_TransportRequest)->UseRealTime();
BENCHMARK(BM_TrackerRequest)->UseRealTime();
BENCHMARK(BM_TrackerRequestWithoutPump)->UseRealTime();

}  // namespace

// The summary is printed only when both the transport and the pumped tracker benchmarks produced a
// median, so a filter that leaves one out prints only the library's report.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (transport_times.median > 0 && tracker_times.median > 0) {
        std::printf("transport round trip: median %.1f us, p90 %.1f us\n", transport_times.median,
                    transport_times.p90);
        std::printf("tracker request:      median %.1f us, p90 %.1f us\n", tracker_times.median,
                    tracker_times.p90);
        // The target is only printed: the exit code is 0 whatever the ratio.
        std::printf("ratio of medians: %.2f (target: at most 2)\n",
                    tracker_times.median / transport_times.median);
        if (unpumped_times.median > 0)
            std::printf("without a wait loop:  median %.1f us, p90 %.1f us\n",
                        unpumped_times.median, unpumped_times.p90);
    }
    // device() starts the device here if no benchmark did.
    device().stop();
    return 0;
}
