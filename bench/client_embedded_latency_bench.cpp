// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_client_embedded_latency prp-test-service &&
//   ./build-release/bench/bench_client_embedded_latency [SECONDS]
//
// The device-to-callback road on both routes in one run: gaze rows stamped
// with CLOCK_MONOTONIC by the fake legacy device, 1,200 a second, to the
// gaze-data callback of a client-library device pumped on a thread of its
// own, once through the embedded route ("qarel-qtp://", module and service
// in this process) and once through prp-test-service (the same module and
// service in another process). Prints the latency from the device's send to
// the callback (median, p99, maximum) and the rows lost for each route.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "prp_test_service_process.h"
#include "qarel.h"

namespace {

constexpr int kRowsPerSecond = 1200;

int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

struct measure {
    std::mutex lock;
    bool recording = false;
    std::vector<int64_t> latencies;
    int64_t last_sequence = -1;
    uint64_t received = 0;
    uint64_t lost = 0;

    static void on_gaze(const qarel_gaze_data_t* gaze, void* self) {
        const int64_t now = monotonic_us();
        auto* m = static_cast<measure*>(self);
        const auto sequence = static_cast<int64_t>(gaze->left.pupil_diameter.value);
        const auto modulus = static_cast<int64_t>(FAKE_QTP_SEQUENCE_MODULUS);
        std::lock_guard<std::mutex> hold(m->lock);
        if (m->recording) {
            m->latencies.push_back(now - gaze->device_time_stamp);
            ++m->received;
            if (m->last_sequence >= 0) {
                const int64_t step = (sequence - m->last_sequence + modulus) % modulus;
                if (step > 1) m->lost += static_cast<uint64_t>(step - 1);
            }
        }
        m->last_sequence = sequence;
    }
};

// One route for the given time after a second of warm-up; false when the
// device could not be made.
bool run(const char* label, const std::string& url, int seconds) {
    qarel_api_t* api = nullptr;
    qarel_device_t* tracker = nullptr;
    if (qarel_api_create(&api, nullptr, nullptr) != QAREL_ERROR_NO_ERROR ||
        qarel_device_create(api, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &tracker) != QAREL_ERROR_NO_ERROR) {
        std::fprintf(stderr, "cannot reach %s\n", url.c_str());
        return false;
    }
    measure m;
    if (qarel_gaze_data_subscribe(tracker, measure::on_gaze, &m) != QAREL_ERROR_NO_ERROR) return false;
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop) {
            qarel_wait_for_callbacks(1, &tracker);
            qarel_device_process_callbacks(tracker);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        std::lock_guard<std::mutex> hold(m.lock);
        m.recording = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    {
        std::lock_guard<std::mutex> hold(m.lock);
        m.recording = false;
    }
    stop = true;
    pump.join();
    qarel_gaze_data_unsubscribe(tracker);
    qarel_device_destroy(tracker);
    qarel_api_destroy(api);

    std::vector<int64_t>& l = m.latencies;
    if (l.empty()) {
        std::printf("%-18s no gaze arrived\n", label);
        return false;
    }
    std::sort(l.begin(), l.end());
    std::printf("%-18s %7llu received %5llu lost   median %6lld us   p99 %6lld us   max %7lld us\n", label,
                static_cast<unsigned long long>(m.received), static_cast<unsigned long long>(m.lost),
                static_cast<long long>(l[l.size() / 2]), static_cast<long long>(l[l.size() * 99 / 100]),
                static_cast<long long>(l.back()));
    return m.lost == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    fake_qtp_device device({fake_qtp_unique_name("embedded-latency"), false, 0x10008});
    device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t) { return fake_qtp_monotonic_gaze_row(index); });
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, kRowsPerSecond);
    if (!device.start()) return 1;
    std::printf("%d rows/s for %d s, device send to gaze-data callback:\n", kRowsPerSecond, seconds);
    bool fine = run("embedded route", device.url(), seconds);
    prp_test_service_process service;
    if (!service.start(device.url())) {
        std::fprintf(stderr, "cannot start %s\n", PRP_TEST_SERVICE_PATH);
        return 1;
    }
    fine = run("platform runtime", service.url, seconds) && fine;
    fine = service.stop(SIGTERM) == 0 && fine;
    device.stop();
    return fine ? 0 : 1;
}
