// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_client_embedded_latency prp-test-service &&
//   ./build-release/bench/bench_client_embedded_latency [SECONDS]
//
// The device-to-callback road on both routes in one run: gaze rows stamped
// with CLOCK_MONOTONIC by the fake legacy device process, 1,200 a second, to the
// gaze-data callback of a client-library device pumped on a thread of its
// own, once through the embedded route ("qarel-qtp://", module and service
// in this process) and once through prp-test-service (the same module and
// service in another process). Prints the latency from the device's send to
// the callback (median, p99, maximum) and the rows lost for each route.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

extern char** environ;

namespace {

constexpr int kRowsPerSecond = 1200;

// The device in a process of its own, as a real device is: its writer does
// not share this process's cores with the pump. Its URL is its first line.
struct device_process {
    pid_t pid = -1;
    std::string url;

    bool start(const std::string& name) {
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string rate = std::to_string(kRowsPerSecond);
        const char* argv[] = {FAKE_QTP_DEVICE_PATH, "--name", name.c_str(), "--gaze-hz", rate.c_str(), "--monotonic",
                              nullptr};
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            pid = -1;
            close(out[0]);
            return false;
        }
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') url += c;
        close(out[0]);
        return !url.empty();
    }
    ~device_process() {
        if (pid < 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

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
    device_process device;
    if (!device.start(fake_qtp_unique_name("embedded-latency"))) {
        std::fprintf(stderr, "cannot start %s\n", FAKE_QTP_DEVICE_PATH);
        return 1;
    }
    std::printf("%d rows/s for %d s, device send to gaze-data callback:\n", kRowsPerSecond, seconds);
    bool fine = run("embedded route", device.url, seconds);
    prp_test_service_process service;
    if (!service.start(device.url)) {
        std::fprintf(stderr, "cannot start %s\n", PRP_TEST_SERVICE_PATH);
        return 1;
    }
    fine = run("platform runtime", service.url, seconds) && fine;
    fine = service.stop(SIGTERM) == 0 && fine;
    return fine ? 0 : 1;
}
