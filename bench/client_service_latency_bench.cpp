// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_client_service_latency prp-test-service &&
//   ./build-release/bench/bench_client_service_latency [SECONDS]
//
// The client library's whole road on a real service: gaze rows stamped with
// CLOCK_MONOTONIC when the fake legacy device sends them, 1,200 a second,
// through prp-test-service (the legacy platform module and the service in
// another process) to a client-library device pumped on a thread of its
// own. Prints the latency from the device's send to the gaze-data callback
// (median, p99, maximum) and the rows lost (read off the sequence number the
// rows carry as left pupil diameter).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "property.h"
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

    static void on_gaze(const void* record, void* self) {
        const int64_t now = monotonic_us();
        const auto* gaze = static_cast<const qarel_gaze_data_t*>(record);
        auto* m = static_cast<measure*>(self);
        const auto sequence = static_cast<int64_t>(gaze->left.pupil_diameter.value);
        std::lock_guard<std::mutex> hold(m->lock);
        if (m->recording) {
            m->latencies.push_back(now - gaze->device_time_stamp);
            ++m->received;
            if (m->last_sequence >= 0) {
                const int64_t step = (sequence - m->last_sequence + static_cast<int64_t>(FAKE_QTP_SEQUENCE_MODULUS)) %
                                     static_cast<int64_t>(FAKE_QTP_SEQUENCE_MODULUS);
                if (step > 1) m->lost += static_cast<uint64_t>(step - 1);
            }
        }
        m->last_sequence = sequence;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    fake_qtp_device device({fake_qtp_unique_name("latency"), false, 0x10008});
    device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t) { return fake_qtp_monotonic_gaze_row(index); });
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, kRowsPerSecond);
    if (!device.start()) return 1;
    prp_test_service_process service;
    if (!service.start(device.url())) {
        std::fprintf(stderr, "cannot start %s\n", PRP_TEST_SERVICE_PATH);
        return 1;
    }
    qarel_api_t* api = nullptr;
    qarel_device_t* tracker = nullptr;
    if (qarel_api_create(&api, nullptr, nullptr) != QAREL_ERROR_NO_ERROR ||
        qarel_device_create(api, service.url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &tracker) != QAREL_ERROR_NO_ERROR) {
        std::fprintf(stderr, "cannot reach %s\n", service.url.c_str());
        return 1;
    }
    measure m;
    if (qarel_stream_subscribe(tracker, QAREL_STREAM_GAZE_DATA, measure::on_gaze, &m) !=
        QAREL_ERROR_NO_ERROR) {
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop) {
            qarel_wait_for_callbacks(1, &tracker);
            qarel_device_process_callbacks(tracker);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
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
    qarel_stream_unsubscribe(tracker, QAREL_STREAM_GAZE_DATA);
    qarel_device_destroy(tracker);
    qarel_api_destroy(api);
    const int status = service.stop(SIGTERM);
    device.stop();

    std::vector<int64_t>& l = m.latencies;
    if (l.empty()) {
        std::printf("no gaze arrived\n");
        return 1;
    }
    std::sort(l.begin(), l.end());
    std::printf("%d rows/s for %d s through prp-test-service: %llu received, %llu lost\n", kRowsPerSecond, seconds,
                static_cast<unsigned long long>(m.received), static_cast<unsigned long long>(m.lost));
    std::printf("latency from the device's send to the gaze-data callback: median %lld us, p99 %lld us, max %lld us\n",
                static_cast<long long>(l[l.size() / 2]), static_cast<long long>(l[l.size() * 99 / 100]),
                static_cast<long long>(l.back()));
    std::printf("service exit status on SIGTERM: %d\n", status);
    return m.lost == 0 && status == 0 ? 0 : 1;
}
