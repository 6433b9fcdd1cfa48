// Full gaze rows from the fake device, as fast as its socket takes them,
// delivered by a pump thread running the caller's wait loop to the gaze
// callback; beside a plain reader draining the same bytes from the same kind
// of socket in the same run. Prints rows per second, CPU time per row on the
// pump thread and rows lost.
//
//   cmake --build build --target bench_tracker_stream && build/bench/bench_tracker_stream
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "tracker.h"
#include "tracker_pump_thread.h"
#include "transport.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One second: the time limit for connecting the plain reader's client.
constexpr uint64_t kStepUs = 1'000'000;
constexpr int64_t kFirstStampUs = 1'000'000;
// The device stamps rows 8 us apart from 1,000,000 on; gaze_counter expects each stamp to be the
// previous one plus 8.
constexpr int64_t kStampStepUs = 8;
// A burst not fully delivered within 30 s fails the benchmark.
constexpr auto kPatience = std::chrono::seconds(30);
// The gaze callback reads the thread's CPU clock once every 4096 rows.
constexpr uint64_t kCpuSampleRows = 4096;

const logging_setup kQuiet{nullptr, nullptr, "bench", nullptr};

// The device makes each row from one template, only its time stamp patched
// in: what is measured is the link and the tracker, not the row builder.
struct row_template {
    fake_bytes bytes;
    size_t stamp_at = 0;

    // Rows stamped 0 and -1 differ in every stamp byte (all 0x00 against all 0xFF), so the first
    // differing byte is where the 8-byte stamp begins.
    row_template() {
        bytes = fake_qtp_gaze_row(0, 7);
        fake_bytes other = fake_qtp_gaze_row(-1, 7);
        while (stamp_at < bytes.size() && bytes[stamp_at] == other[stamp_at]) ++stamp_at;
    }
    fake_bytes make(int64_t stamp) const {
        fake_bytes row = bytes;
        for (int i = 0; i < 8; ++i)
            row[stamp_at + i] = static_cast<uint8_t>(static_cast<uint64_t>(stamp) >> (56 - 8 * i));
        return row;
    }
};

// Built once on first use; shared by the device's row source and the row size used to count bytes
// and report.
const row_template& gaze_row() {
    static const row_template shared;
    return shared;
}

fake_qtp_device& device() {
    static fake_qtp_device* shared = [] {
        auto* d = new fake_qtp_device({fake_qtp_unique_name("stream-bench"), false, 0x10008});
        if (!d->start()) {
            std::fprintf(stderr, "bench_tracker_stream: the fake device cannot listen\n");
            std::exit(1);
        }
        // The clock is set only once, so stamps keep increasing across runs instead of restarting.
        d->set_stream_clock(kFirstStampUs, kStampStepUs);
        d->set_stream_rows(FAKE_QTP_STREAM_GAZE,
                           [](uint64_t, int64_t stamp) { return gaze_row().make(stamp); });
        return d;
    }();
    return *shared;
}

// CPU time of the calling thread only, in nanoseconds; useful only as a difference between two
// reads on the same thread.
double thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct results {
    double rows_per_second = 0;
    double cpu_ns_per_row = 0;
    uint64_t lost = 0;
};
results plain;
results tracked;

// Polls every 200 us; done() is checked before the deadline, so a condition met on the last poll
// still counts.
template <typename Done>
bool wait_until(Done done) {
    auto deadline = clock_type::now() + kPatience;
    while (!done()) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Bytes drained by a bare transport client on a thread of its own.
void BM_PlainReader(benchmark::State& state) {
    const size_t rows = static_cast<size_t>(state.range(0));
    alignas(8) static unsigned char client_memory[TRANSPORT_CLIENT_MIN_SIZE + 1024];
    transport_client_t* client = nullptr;
    if (transport_client_create(&client, device().url().c_str(), TRANSPORT_MODE_DEVICE_MAIN, kStepUs,
                                nullptr, nullptr, nullptr, nullptr, client_memory,
                                sizeof client_memory, kQuiet) != TRANSPORT_ERROR_NO_ERROR) {
        if (client != nullptr) transport_client_destroy(client);
        state.SkipWithError("connect failed");
        return;
    }
    device().wait_for_open_main_links(1);
    // Counts bytes, not rows; never reset, so it grows across all iterations of a run.
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stopping{false};
    // Written by the reader as it ends and read only after the join.
    std::atomic<double> cpu_ns{0};
    std::thread reader([&] {
        transport_wait_object_t* wait = transport_client_get_wait_object(client);
        double began = thread_cpu_ns();
        while (!stopping) {
            // The 10 ms limit makes the thread look at stopping at least that often; a timeout or
            // error just loops again.
            if (transport_wait(&wait, 1, 10'000, nullptr) != TRANSPORT_ERROR_NO_ERROR) continue;
            transport_client_receive(
                client,
                [](const void*, size_t size, void* user) {
                    static_cast<std::atomic<uint64_t>*>(user)->fetch_add(size);
                    return true;
                },
                &received);
        }
        // Covers the reader's whole life, idle waits between bursts included.
        cpu_ns = thread_cpu_ns() - began;
    });
    const uint64_t row_size = gaze_row().bytes.size();
    uint64_t expected = 0;
    double seconds = 0;
    for (auto _ : state) {
        // Cumulative, like received: after two bursts of 100,000 rows it is 200,000 rows' worth of
        // bytes.
        expected += rows * row_size;
        auto began = clock_type::now();
        device().send_stream_burst(FAKE_QTP_STREAM_GAZE, rows);
        // The time includes the device's own sending of the burst as well as the draining.
        if (!wait_until([&] { return received.load() >= expected; })) {
            state.SkipWithError("bytes missing");
            break;
        }
        seconds += std::chrono::duration<double>(clock_type::now() - began).count();
    }
    stopping = true;
    reader.join();
    transport_client_destroy(client);
    device().wait_for_open_main_links(0);
    // Whole rows only: a trailing partial row is not counted.
    uint64_t delivered = received.load() / row_size;
    plain.rows_per_second = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    plain.cpu_ns_per_row = delivered > 0 ? cpu_ns.load() / static_cast<double>(delivered) : 0;
    // Rows expected over all bursts minus whole rows received.
    plain.lost = expected / row_size - delivered;
    state.counters["rows_per_s"] = plain.rows_per_second;
    state.counters["cpu_ns_per_row"] = plain.cpu_ns_per_row;
}

// What the gaze callback sees, on the pump thread.
struct gaze_counter {
    // Read by the benchmark thread while the pump thread writes it, hence atomic.
    std::atomic<uint64_t> rows{0};
    std::atomic<uint64_t> gaps{0};
    int64_t next_stamp = 0;  // the device's clock runs on across runs: the first row sets it
    // Touched only on the pump thread, and read after the pump thread has been joined.
    double cpu_first = 0;
    std::atomic<double> cpu_last{0};
    std::atomic<uint64_t> cpu_rows{0};  // rows between cpu_first and cpu_last

    static int take(void* user, const tracker_gaze_data_t* row) {
        auto* self = static_cast<gaze_counter*>(user);
        bool first = self->rows.load(std::memory_order_relaxed) == 0;
        // One gap per break, however many rows it spans: expecting 1,000,008 and getting 1,000,024
        // counts 1 though two rows are missing.
        if (!first && row->timestamp_us != self->next_stamp) self->gaps.fetch_add(1);
        self->next_stamp = row->timestamp_us + kStampStepUs;
        // The thread's clock is read every so many rows only: it is a system
        // call, and would otherwise be a good part of what is measured.
        uint64_t seen = self->rows.load(std::memory_order_relaxed);
        if (first) self->cpu_first = thread_cpu_ns();
        // Samples at row 4096, 8192 and so on; as cpu_first was read at row 0, cpu_rows rows lie
        // between the two reads, and rows after the last sample are left out.
        if (seen % kCpuSampleRows == 0 && !first) {
            self->cpu_last.store(thread_cpu_ns(), std::memory_order_relaxed);
            self->cpu_rows.store(seen, std::memory_order_relaxed);
        }
        // Release pairs with the acquire load in the wait of BM_TrackerGazeStream, so the count it
        // sees includes this row's work.
        self->rows.fetch_add(1, std::memory_order_release);
        return 1;
    }
};

void BM_TrackerGazeStream(benchmark::State& state) {
    const size_t rows = static_cast<size_t>(state.range(0));
    // Static block, sized and aligned as in the request benchmark, reused by each run.
    static std::vector<uint64_t> memory(TRACKER_MEMORY_SIZE / 8 + 1);
    gaze_counter seen;
    tracker_config_t config{};
    std::strncpy(config.url, device().url().c_str(), sizeof config.url - 1);
    // user_data is handed back to take as its first argument.
    config.user_data = &seen;
    config.gaze_callback = gaze_counter::take;
    tracker_t* tracker = nullptr;
    if (tracker_create(&tracker, &config, nullptr, kQuiet, memory.data(), memory.size() * 8,
                       nullptr, nullptr) != TRACKER_ERROR_NO_ERROR) {
        state.SkipWithError("tracker_create failed");
        return;
    }
    uint64_t expected = 0;
    double seconds = 0;
    {
        // Made before streaming starts and destroyed at the end of this scope, after
        // tracker_gaze_stop and before tracker_destroy.
        auto pump = std::make_unique<tracker_pump_thread>(tracker);
        // Skipping before the loop means no iteration runs.
        if (tracker_gaze_start(tracker) != TRACKER_ERROR_NO_ERROR) state.SkipWithError("start failed");
        for (auto _ : state) {
            // Cumulative, as seen.rows is never reset within a run.
            expected += rows;
            auto began = clock_type::now();
            device().send_stream_burst(FAKE_QTP_STREAM_GAZE, rows);
            if (!wait_until([&] { return seen.rows.load(std::memory_order_acquire) >= expected; })) {
                state.SkipWithError("rows missing");
                break;
            }
            seconds += std::chrono::duration<double>(clock_type::now() - began).count();
        }
        tracker_gaze_stop(tracker);
    }
    tracker_destroy(tracker);
    device().wait_for_open_main_links(0);
    // Rows over all five bursts.
    uint64_t delivered = seen.rows.load();
    tracked.rows_per_second = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    uint64_t sampled = seen.cpu_rows.load();
    // With 500,000 rows the last sample is at row 499,712 (122 times 4096), so the CPU time
    // between the two reads is divided by 499,712.
    tracked.cpu_ns_per_row =
        sampled > 0 ? (seen.cpu_last.load() - seen.cpu_first) / static_cast<double>(sampled) : 0;
    // The shortfall against the rows sent, plus the count of stamp breaks.
    tracked.lost = (expected > delivered ? expected - delivered : 0) + seen.gaps.load();
    state.counters["rows_per_s"] = tracked.rows_per_second;
    state.counters["cpu_ns_per_row"] = tracked.cpu_ns_per_row;
    state.counters["rows_lost"] = static_cast<double>(tracked.lost);
}

// One iteration is one burst; wall time, since both ends wait on the other.
BENCHMARK(BM_PlainReader)->Arg(100'000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
// Five iterations, each one burst of 100,000 rows.
BENCHMARK(BM_TrackerGazeStream)->Arg(100'000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The summary is printed even if a benchmark was skipped or filtered out; its figures then stay
// zero.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("full gaze row: %zu bytes\n", gaze_row().bytes.size());
    std::printf("plain reader:  %.0f rows/s, %.0f ns CPU per row, %llu rows lost\n",
                plain.rows_per_second, plain.cpu_ns_per_row,
                static_cast<unsigned long long>(plain.lost));
    std::printf("tracker gaze:  %.0f rows/s, %.0f ns CPU per row, %llu rows lost"
                " (target: at least 100000 rows/s, none lost)\n",
                tracked.rows_per_second, tracked.cpu_ns_per_row,
                static_cast<unsigned long long>(tracked.lost));
    // device() starts the device here if no benchmark did.
    device().stop();
    return 0;
}
