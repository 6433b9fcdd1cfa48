// The platform module's data path: full 26-column gaze rows from the fake
// device through the tracker callbacks, the rings and the module's pump to
// the gaze point, gaze origin, eye position and advanced gaze subscribers,
// on a pump thread running the caller's wait loop. Prints rows per second
// delivered and lost for bursts sent as fast as the link takes them, beside
// the bare tracker client's stream on the same bursts; then, at 1,200 rows a
// second for ten seconds, the pump thread's share of one core and the
// latency from the device's send to the gaze-point callback, for a plain
// device and a "KR3" one (presence derived from every sample, subscribed,
// and present once 300 ms of valid eyes have come).
//
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_platmod_pump && build-release/bench/bench_platmod_pump
//
// Targets: at least 100,000 rows per second with none lost; at 1,200 Hz at
// most 2% of a core, median latency 200 us, p99 1 ms; the "KR3" user present.
// Exits with 1 when the "KR3" user is never reported present.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_api.h"
#include "fake_qtp_device.h"
#include "platmod_pump_thread.h"
#include "services_internal.h"
#include "tracker_pump_thread.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int64_t kFirstStampUs = 1'000'000;
constexpr uint32_t kRowSeed = 7;
constexpr int64_t kStampStepUs = 833;
constexpr size_t kBurstRows = 200'000;
constexpr int kBursts = 3;
constexpr int kRateHz = 1200;
constexpr int kRateSeconds = 10;
constexpr size_t kLatencySlots = kRateHz * (kRateSeconds + 5);

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

double thread_cpu_seconds(std::thread& thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0) return 0;
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The device makes each row from one template with only its stamp patched:
// what is measured is the link, the tracker and the module. Both eyes are
// valid, as a user in front of the device gives them.
struct row_template {
    fake_bytes bytes;
    size_t stamp_at = 0;

    row_template() {
        bytes = fake_qtp_gaze_row(0, kRowSeed);
        const fake_bytes other = fake_qtp_gaze_row(-1, kRowSeed);
        while (stamp_at < bytes.size() && bytes[stamp_at] == other[stamp_at]) ++stamp_at;
        // The eye validity words: columns 7 and 13, valid below 2.
        for (uint32_t column : {7u, 13u}) set_word(column, 0);
    }
    void set_word(uint32_t column, uint32_t value) {
        const fake_bytes seeded = fake_qtp_fields().column(column).u32(kRowSeed + column).bytes;
        const auto at = std::search(bytes.begin(), bytes.end(), seeded.begin(), seeded.end());
        if (at == bytes.end()) {
            std::fprintf(stderr, "bench_platmod_pump: no column %u in the gaze row\n", column);
            std::exit(1);
        }
        const fake_bytes patched = fake_qtp_fields().column(column).u32(value).bytes;
        std::copy(patched.begin(), patched.end(), at);
    }
    fake_bytes make(int64_t stamp) const {
        fake_bytes row = bytes;
        for (int i = 0; i < 8; ++i)
            row[stamp_at + i] = static_cast<uint8_t>(static_cast<uint64_t>(stamp) >> (56 - 8 * i));
        return row;
    }
};

const row_template& gaze_row() {
    static const row_template shared;
    return shared;
}

// When the device made each row, by its stamp's index.
std::vector<std::atomic<int64_t>> sent_ns(kLatencySlots);

size_t index_of(int64_t stamp) { return static_cast<size_t>((stamp - kFirstStampUs) / kStampStepUs); }

std::unique_ptr<fake_qtp_device> make_device(const char* generation) {
    auto device = std::make_unique<fake_qtp_device>(
        fake_qtp_device_options{fake_qtp_unique_name("platmod-bench"), false, 0x10008});
    device->set_identity({"BENCH-0001", "Bench device", generation, "1.0.0"});
    // Gaze only: a "KR3" device then derives presence from every sample.
    device->set_stream_types({{FAKE_QTP_STREAM_GAZE, "gaze", "gaze data"}});
    device->set_stream_clock(kFirstStampUs, kStampStepUs);
    device->set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t, int64_t stamp) {
        const size_t i = index_of(stamp);
        if (i < kLatencySlots) sent_ns[i].store(now_ns(), std::memory_order_relaxed);
        return gaze_row().make(stamp);
    });
    if (!device->start()) {
        std::fprintf(stderr, "bench_platmod_pump: the fake device cannot listen\n");
        std::exit(1);
    }
    return device;
}

// The last presence the module reported, and when it first said present.
struct presence_seen {
    std::atomic<int32_t> last{-1};
    std::atomic<int64_t> present_ns{0};

    static void take(const platmod_stream_user_presence_t* p, void* user) {
        auto* self = static_cast<presence_seen*>(user);
        self->last.store(p->presence, std::memory_order_relaxed);
        int64_t none = 0;
        if (p->presence == 2) self->present_ns.compare_exchange_strong(none, now_ns());
    }
};

// What the gaze-point subscriber sees on the pump thread.
struct gaze_seen {
    std::atomic<uint64_t> rows{0};
    std::atomic<uint64_t> gaps{0};
    int64_t next_stamp = 0;
    bool timing = false;
    std::vector<int64_t> latencies_ns;

    static void take(const platmod_stream_gaze_point_t* p, void* user) {
        auto* self = static_cast<gaze_seen*>(user);
        const uint64_t seen = self->rows.load(std::memory_order_relaxed);
        if (seen != 0 && p->timestamp_us != self->next_stamp)
            self->gaps.fetch_add(static_cast<uint64_t>((p->timestamp_us - self->next_stamp) / kStampStepUs));
        self->next_stamp = p->timestamp_us + kStampStepUs;
        if (self->timing) {
            const size_t i = index_of(p->timestamp_us);
            if (i < kLatencySlots) self->latencies_ns.push_back(now_ns() - sent_ns[i].load(std::memory_order_relaxed));
        }
        self->rows.fetch_add(1, std::memory_order_release);
    }
};

template <typename Record>
void ignore(const Record*, void*) {}
void ignore_log(void*, int32_t, const char*) {}

struct module_run {
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;
    gaze_seen seen;

    bool start(const std::string& url) {
        const platmod_create_config_t config{api.get(), nullptr, nullptr, nullptr, url.c_str(), "bench", memory,
                                             PLATMOD_MEMORY_SIZE};
        if (platmod_create(&platmod, &config) != PLATMOD_ERROR_NO_ERROR) return false;
        if (platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}) != PLATMOD_ERROR_NO_ERROR)
            return false;
        return platmod_stream_gaze_point_subscribe(platmod, 0, gaze_seen::take, &seen) == 0 &&
               platmod_stream_gaze_origin_subscribe(
                   platmod, 0, ignore<platmod_stream_gaze_origin_t>, nullptr) == 0 &&
               platmod_stream_eye_position_normalized_subscribe(
                   platmod, 0, ignore<platmod_stream_eye_position_normalized_t>,
                   nullptr) == 0 &&
               platmod_stream_advanced_gaze_subscribe(
                   platmod, 0, ignore<platmod_stream_advanced_gaze_t>, nullptr) == 0;
    }
    ~module_run() {
        if (platmod != nullptr) {
            platmod_stop(platmod);
            platmod_destroy(platmod);
        }
        std::free(memory);
    }
};

template <typename Count>
bool wait_for_rows(Count count, uint64_t expected) {
    // Done when all arrived, or when nothing has moved for two seconds.
    uint64_t last = count();
    auto idle_since = clock_type::now();
    while (count() < expected) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint64_t now = count();
        if (now != last) {
            last = now;
            idle_since = clock_type::now();
        } else if (clock_type::now() - idle_since > std::chrono::seconds(2)) {
            return false;
        }
    }
    return true;
}

struct throughput {
    double rows_per_second = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;
};

throughput module_bursts() {
    auto device = make_device("bench");
    module_run run;
    throughput out;
    if (!run.start(device->url())) {
        std::fprintf(stderr, "bench_platmod_pump: the module did not start\n");
        return out;
    }
    double seconds = 0;
    uint64_t expected = 0;
    {
        module_pump_thread pump(run.platmod);
        for (int b = 0; b < kBursts; ++b) {
            expected += kBurstRows;
            const auto began = clock_type::now();
            device->send_stream_burst(FAKE_QTP_STREAM_GAZE, kBurstRows);
            wait_for_rows([&] { return run.seen.rows.load(std::memory_order_acquire); }, expected);
            seconds += std::chrono::duration<double>(clock_type::now() - began).count();
        }
    }
    out.delivered = run.seen.rows.load();
    out.lost = expected - out.delivered;
    out.rows_per_second = seconds > 0 ? static_cast<double>(out.delivered) / seconds : 0;
    return out;
}

// The same bursts into a bare tracker client with the same wait loop.
throughput tracker_bursts() {
    auto device = make_device("bench");
    throughput out;
    static std::vector<uint64_t> memory(TRACKER_MEMORY_SIZE / 8 + 1);
    std::atomic<uint64_t> rows{0};
    tracker_config_t config{};
    std::strncpy(config.url, device->url().c_str(), sizeof config.url - 1);
    config.user_data = &rows;
    config.gaze_callback = [](void* user, const tracker_gaze_data_t*) {
        static_cast<std::atomic<uint64_t>*>(user)->fetch_add(1, std::memory_order_release);
        return 1;
    };
    tracker_t* tracker = nullptr;
    if (tracker_create(&tracker, &config, nullptr, {nullptr, nullptr, "bench", nullptr}, memory.data(),
                       memory.size() * 8, nullptr, nullptr) != TRACKER_ERROR_NO_ERROR) {
        std::fprintf(stderr, "bench_platmod_pump: tracker_create failed\n");
        return out;
    }
    double seconds = 0;
    uint64_t expected = 0;
    {
        tracker_pump_thread pump(tracker);
        tracker_gaze_start(tracker);
        for (int b = 0; b < kBursts; ++b) {
            expected += kBurstRows;
            const auto began = clock_type::now();
            device->send_stream_burst(FAKE_QTP_STREAM_GAZE, kBurstRows);
            wait_for_rows([&] { return rows.load(std::memory_order_acquire); }, expected);
            seconds += std::chrono::duration<double>(clock_type::now() - began).count();
        }
    }
    tracker_destroy(tracker);
    out.delivered = rows.load();
    out.lost = expected - out.delivered;
    out.rows_per_second = seconds > 0 ? static_cast<double>(out.delivered) / seconds : 0;
    return out;
}

// Returns false when a device that derives presence never reported the
// user present.
bool steady_rate(const char* generation, bool derives_presence) {
    auto device = make_device(generation);
    for (auto& slot : sent_ns) slot.store(0);
    module_run run;
    run.seen.timing = true;
    run.seen.latencies_ns.reserve(kLatencySlots);
    presence_seen presence;
    if (!run.start(device->url()) ||
        (derives_presence &&
         platmod_stream_user_presence_subscribe(run.platmod, 0, presence_seen::take, &presence) != 0)) {
        std::fprintf(stderr, "bench_platmod_pump: the module did not start\n");
        return false;
    }
    double cpu = 0;
    double wall = 0;
    int64_t rate_began_ns = 0;
    {
        module_pump_thread pump(run.platmod);
        // The subscriptions started the device's stream: let it settle first.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run.seen.rows.store(0);
        const double cpu_began = thread_cpu_seconds(pump.thread);
        const auto began = clock_type::now();
        rate_began_ns = now_ns();
        device->set_stream_rate(FAKE_QTP_STREAM_GAZE, kRateHz);
        std::this_thread::sleep_for(std::chrono::seconds(kRateSeconds));
        cpu = thread_cpu_seconds(pump.thread) - cpu_began;
        wall = std::chrono::duration<double>(clock_type::now() - began).count();
        device->set_stream_rate(FAKE_QTP_STREAM_GAZE, 0);
    }
    std::vector<int64_t> l = run.seen.latencies_ns;
    std::sort(l.begin(), l.end());
    const auto at = [&](double q) { return l.empty() ? 0.0 : static_cast<double>(l[static_cast<size_t>(q * (l.size() - 1))]) / 1e3; };
    std::printf("%-6s at %d Hz for %d s: %zu rows, %llu lost, pump thread %.3f%% of a core, "
                "latency median %.1f us, p99 %.1f us, max %.1f us\n",
                generation, kRateHz, kRateSeconds, l.size(),
                static_cast<unsigned long long>(run.seen.gaps.load()), 100.0 * cpu / wall, at(0.5), at(0.99),
                at(1.0));
    if (!derives_presence) return true;
    const int64_t present_ns = presence.present_ns.load();
    if (present_ns == 0) {
        std::printf("%-6s user never reported present (last presence %d)\n", generation, presence.last.load());
        return false;
    }
    std::printf("%-6s user present %.0f ms after the rate was set, last presence %d\n", generation,
                static_cast<double>(present_ns - rate_began_ns) / 1e6, presence.last.load());
    return presence.last.load() == 2;
}

// The bare tracker client's wait loop at the same rate: what the module's
// share is measured against.
void steady_rate_tracker() {
    auto device = make_device("bench");
    static std::vector<uint64_t> memory(TRACKER_MEMORY_SIZE / 8 + 1);
    std::atomic<uint64_t> rows{0};
    tracker_config_t config{};
    std::strncpy(config.url, device->url().c_str(), sizeof config.url - 1);
    config.user_data = &rows;
    config.gaze_callback = [](void* user, const tracker_gaze_data_t*) {
        static_cast<std::atomic<uint64_t>*>(user)->fetch_add(1, std::memory_order_release);
        return 1;
    };
    tracker_t* tracker = nullptr;
    if (tracker_create(&tracker, &config, nullptr, {nullptr, nullptr, "bench", nullptr}, memory.data(),
                       memory.size() * 8, nullptr, nullptr) != TRACKER_ERROR_NO_ERROR)
        return;
    double cpu = 0;
    double wall = 0;
    {
        tracker_pump_thread pump(tracker);
        tracker_gaze_start(tracker);
        const double cpu_began = thread_cpu_seconds(pump.thread);
        const auto began = clock_type::now();
        device->set_stream_rate(FAKE_QTP_STREAM_GAZE, kRateHz);
        std::this_thread::sleep_for(std::chrono::seconds(kRateSeconds));
        cpu = thread_cpu_seconds(pump.thread) - cpu_began;
        wall = std::chrono::duration<double>(clock_type::now() - began).count();
        device->set_stream_rate(FAKE_QTP_STREAM_GAZE, 0);
    }
    tracker_destroy(tracker);
    std::printf("tracker client alone at %d Hz for %d s: %llu rows, pump thread %.3f%% of a core\n", kRateHz,
                kRateSeconds, static_cast<unsigned long long>(rows.load()), 100.0 * cpu / wall);
}

}  // namespace

int main() {
    // No local services process: the module runs without the link.
    services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    const throughput tracker = tracker_bursts();
    const throughput module = module_bursts();
    std::printf("bursts of %zu full gaze rows, %d times:\n", kBurstRows, kBursts);
    std::printf("  tracker client alone:      %10.0f rows/s delivered, %llu lost\n", tracker.rows_per_second,
                static_cast<unsigned long long>(tracker.lost));
    std::printf("  platform module, 4 streams: %10.0f rows/s delivered, %llu lost\n", module.rows_per_second,
                static_cast<unsigned long long>(module.lost));
    steady_rate_tracker();
    steady_rate("bench", false);
    return steady_rate("KR3", true) ? 0 : 1;
}
