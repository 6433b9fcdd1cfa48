// Legacy devices through the embedded route, against the fake legacy device
// in a process of its own: creation and teardown, gaze from the device's
// socket to the library's callbacks, requests served while a pump waits,
// and a device that goes away and comes back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "fake_qtp_device.h"
#include "qarel.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The device process, ended by its id when the test is done.
struct device_process {
    pid_t pid = -1;
    std::string url;

    bool start(const std::string& name, std::vector<std::string> extra = {}) {
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {FAKE_QTP_DEVICE_PATH, "--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            pid = -1;
            close(out[0]);
            return false;
        }
        // The device prints its URL once it listens.
        url.clear();
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') url += c;
        close(out[0]);
        return !url.empty();
    }
    void stop() {
        if (pid < 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    ~device_process() { stop(); }
};

[[maybe_unused]] int count_entries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int n = 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

struct gaze_log {
    std::mutex lock;
    std::vector<qarel_gaze_data_t> data;
    std::vector<qarel_gaze_point_t> points;

    static void on_data(const qarel_gaze_data_t* record, void* self) {
        auto* log = static_cast<gaze_log*>(self);
        std::lock_guard<std::mutex> hold(log->lock);
        log->data.push_back(*record);
    }
    static void on_point(const qarel_gaze_point_t* point, void* self) {
        auto* log = static_cast<gaze_log*>(self);
        std::lock_guard<std::mutex> hold(log->lock);
        log->points.push_back(*point);
    }
    size_t data_count() {
        std::lock_guard<std::mutex> hold(lock);
        return data.size();
    }
    size_t point_count() {
        std::lock_guard<std::mutex> hold(lock);
        return points.size();
    }
};

// Waits and processes on a thread of its own until stopped, as a user's
// pump does; the results of the last turn stay readable.
struct pump_thread {
    qarel_device_t* device;
    std::atomic<bool> stopping{false};
    std::atomic<int> turns{0};
    std::thread thread;

    explicit pump_thread(qarel_device_t* d) : device(d) {
        thread = std::thread([this] {
            while (!stopping) {
                qarel_wait_for_callbacks(1, &device);
                qarel_device_process_callbacks(device);
                ++turns;
            }
        });
    }
    ~pump_thread() {
        stopping = true;
        thread.join();
    }
};

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class embedded_device : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(api.create(), QAREL_ERROR_NO_ERROR); }
    void TearDown() override {
        if (device != nullptr) {
            EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
        }
    }
    void start_device(std::vector<std::string> extra = {}) {
        name = fake_qtp_unique_name("emb");
        ASSERT_TRUE(process.start(name, std::move(extra)));
        const qarel_error_t created =
            qarel_device_create(api.api, process.url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device);
        if (created != QAREL_ERROR_NO_ERROR) {
            for (const auto& l : api.snapshot()) printf("log %d %s\n", l.level, l.text.c_str());
        }
        ASSERT_EQ(created, QAREL_ERROR_NO_ERROR);
    }

    counting_api api;
    device_process process;
    std::string name;
    qarel_device_t* device = nullptr;
};

TEST_F(embedded_device, smoke) {
    start_device({"--gaze-hz", "1200", "--monotonic"});
    gaze_log log;
    ASSERT_EQ(qarel_gaze_data_subscribe(device, gaze_log::on_data, &log), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_gaze_point_subscribe(device, gaze_log::on_point, &log), QAREL_ERROR_NO_ERROR);
    {
        pump_thread pump(device);
        EXPECT_TRUE(eventually([&] { return log.data_count() > 100; }));
    }
    std::lock_guard<std::mutex> hold(log.lock);
    ASSERT_FALSE(log.data.empty());
    const qarel_gaze_data_t& d = log.data.back();
    printf("data %zu points %zu dev %lld sys %lld lp %u %f rp %u %f gpd %f %f\n", log.data.size(), log.points.size(),
           (long long)d.device_time_stamp, (long long)d.system_time_stamp, d.left.pupil_diameter.validity,
           d.left.pupil_diameter.value, d.right.pupil_diameter.validity, d.right.pupil_diameter.value,
           d.left.gaze_point_display[0], d.left.gaze_point_display[1]);
    if (!log.points.empty()) {
        const auto& p = log.points.back();
        printf("point sys %lld v %u %f %f\n", (long long)p.system_time_stamp, p.validity, p.position[0], p.position[1]);
    }
    for (const auto& l : api.snapshot()) printf("log %d %s\n", l.level, l.text.c_str());
}

}  // namespace
