// The tracker against the fake device in a process of its own: a set-up as
// the platform module makes it inside the post-connect callback, then gaze
// rows pumped to the callback, then teardown.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tracker_fixtures.h"

extern char** environ;

namespace {

// The device process, ended by its id when the test is done.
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
        const char* argv[] = {FAKE_QTP_DEVICE_PATH, "--name", name.c_str(), "--gaze-hz", "200",
                              nullptr};
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            pid = -1;
            close(out[0]);
            return false;
        }
        // The device prints its URL once it listens.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') url += c;
        close(out[0]);
        return !url.empty();
    }
    int stop() {
        if (pid < 0) return -1;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~device_process() { stop(); }
};

struct module_set_up {
    tracker_error_t failed = TRACKER_ERROR_NO_ERROR;
    tracker_device_info_t info{};
    std::vector<tracker_stream_type_t> stream_types;
    std::vector<tracker_stream_type_column_t> gaze_columns;
    std::vector<tracker_timesync_t> samples;
    std::vector<uint32_t> answered_ops;

    void step(tracker_error_t result) {
        if (failed == TRACKER_ERROR_NO_ERROR) failed = result;
    }
};

// One request of the set-up, its answer checked against the shape it has.
template <typename Build>
void read_device_state(tracker_t* tracker, module_set_up* s, uint32_t op, Build build,
                       std::initializer_list<qtp_value_type_t> shape) {
    ++tracker->transaction_id;
    size_t size = build(tracker->transaction_id, tracker->send_buffer, tracker->send_buffer_size,
                        nullptr);
    qtp_package_t response{};
    tracker_error_t result = send_and_retrieve_response(tracker, tracker->send_buffer, size,
                                                        &response, TRACKER_DEFAULT_TIMEOUT_US);
    if (result == TRACKER_ERROR_NO_ERROR)
        result = validate_package_types(tracker, &response, std::data(shape),
                                        static_cast<int>(shape.size()));
    s->step(result);
    if (result == TRACKER_ERROR_NO_ERROR) s->answered_ops.push_back(op);
}

tracker_error_t set_up_device(tracker_t* tracker, void* user) {
    auto* s = static_cast<module_set_up*>(user);
    s->step(tracker_get_device_info(tracker, &s->info));
    read_device_state(tracker, s, 1330, qtp_config_get_properties, {QTP_VALUE_KEY_VALUES});
    read_device_state(tracker, s, 1490, qtp_info_get_status, {QTP_VALUE_KEY_VALUES});
    read_device_state(tracker, s, 1350, qtp_get_capabilities, {QTP_VALUE_KEY_VALUE_LIST});
    s->step(tracker_enumerate_stream_types(
        tracker,
        [](const tracker_stream_type_t* type, void* u) {
            static_cast<module_set_up*>(u)->stream_types.push_back(*type);
        },
        s));
    s->step(tracker_enumerate_stream_type_columns(
        tracker, TRACKER_STREAM_ID_GAZE,
        [](const tracker_stream_type_column_t* column, void* u) {
            static_cast<module_set_up*>(u)->gaze_columns.push_back(*column);
        },
        s));
    read_device_state(tracker, s, 1430, qtp_xconfig_get,
                      {QTP_VALUE_POINT3D, QTP_VALUE_POINT3D, QTP_VALUE_POINT3D});
    for (int i = 0; i < 4; ++i) {
        tracker_timesync_t sample{};
        tracker_error_t result = tracker_timesync(tracker, &sample);
        s->step(result);
        if (result == TRACKER_ERROR_NO_ERROR) s->samples.push_back(sample);
    }
    s->step(tracker_process_data(tracker));
    return s->failed;
}

TEST(tracker_end_to_end, SetUpThenGazeRowsFromADeviceProcess) {
    device_process device;
    ASSERT_TRUE(device.start(fake_qtp_unique_name("e2e")));

    recording_callbacks callbacks;
    recording_log log;
    tracker_memory memory;
    tracker_config_t config = callbacks.config(device.url);
    module_set_up s;
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, log.setup("platmod"), memory.data(),
                             tracker_memory::SIZE, set_up_device, &s),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(s.failed, TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(s.info.model, "Fake screen-based tracker");
    EXPECT_STREQ(s.info.serial_number, "FAKE-SB-0001");
    EXPECT_EQ(s.answered_ops, (std::vector<uint32_t>{1330, 1490, 1350, 1430}));
    ASSERT_FALSE(s.stream_types.empty());
    EXPECT_EQ(s.stream_types[0].stream_id, TRACKER_STREAM_ID_GAZE);
    EXPECT_EQ(s.gaze_columns.size(), fake_qtp_gaze_column_ids().size());
    ASSERT_EQ(s.samples.size(), 4u);
    for (const tracker_timesync_t& sample : s.samples)
        EXPECT_LE(sample.system_request_time, sample.system_response_time);

    // The pump hands the device's rows over until ten gaze records came.
    auto gaze_records = [&] {
        size_t n = 0;
        for (const std::string& call : callbacks.calls) n += call == "gaze";
        return n;
    };
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gaze_records() < 10 && std::chrono::steady_clock::now() < give_up) {
        ASSERT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(gaze_records(), 10u);

    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(device.stop(), 0);
    EXPECT_TRUE(log.snapshot().empty());
}

}  // namespace
