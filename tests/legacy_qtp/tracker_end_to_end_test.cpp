// The tracker against the fake device in a process of its own: a set-up as
// the platform module makes it inside the post-connect callback, ending in a
// gaze subscription, then gaze rows pumped to the callback, then teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "tracker_fixtures.h"

namespace {

// The device process, ended by its id when the test is done.
struct device_process : fake_qtp_device_process {
    // Starts the fake device executable under the given name with a --gaze-hz of 200, which the
    // test relies on for gaze rows to arrive once subscribed.
    bool start(const std::string& name) {
        return fake_qtp_device_process::start(FAKE_QTP_DEVICE_PATH, {"--name", name, "--gaze-hz", "200"});
    }
};

// Collects what the set-up callback reads from the device, so the test body can check it after
// tracker_create returns.
struct module_set_up {
    // Holds the first error of the set-up, or NO_ERROR while every step has succeeded.
    tracker_error_t failed = TRACKER_ERROR_NO_ERROR;
    tracker_device_info_t info{};
    tracker_device_properties_t properties{};
    tracker_device_status_t status{};
    tracker_capabilities_t capabilities{};
    tracker_display_area_t display_area{};
    std::vector<tracker_stream_type_t> stream_types;
    std::vector<tracker_stream_type_column_t> gaze_columns;
    std::vector<tracker_timesync_t> samples;
    size_t gaze_records_before_start = 0;

    // Keeps only the first failure. Later steps still run, but their results never overwrite an
    // earlier error, so the reported error names the step that failed first.
    void step(tracker_error_t result) {
        if (failed == TRACKER_ERROR_NO_ERROR) failed = result;
    }
};

// Counts recorded callback calls named "gaze". Each comparison adds 1 or 0, since the bool
// converts to size_t.
size_t gaze_records(const recording_callbacks& callbacks) {
    size_t n = 0;
    for (const std::string& call : callbacks.calls) n += call == "gaze";
    return n;
}

// Passed through the void* user of tracker_create, so the set-up callback can reach both the
// result record and the callbacks recorder.
struct e2e_user {
    module_set_up* s;
    const recording_callbacks* callbacks;
};

// Runs as the post-connect callback of tracker_create. Each query's result goes through step, and
// the first failure is returned to the tracker rather than lost.
tracker_error_t set_up_device(tracker_t* tracker, void* user) {
    auto* s = static_cast<e2e_user*>(user)->s;
    s->step(tracker_get_device_info(tracker, &s->info));
    s->step(tracker_get_properties(tracker, &s->properties));
    s->step(tracker_get_status(tracker, &s->status));
    s->step(tracker_get_capabilities(tracker, &s->capabilities));
    // The lambdas capture nothing, so they convert to plain function pointers. s itself is their
    // user pointer, which is why they cast to module_set_up and not to e2e_user.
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
    s->step(tracker_get_display_area(tracker, &s->display_area));
    // Four time-sync round trips. A failing one is recorded by step but its sample is not kept, so
    // the test's count of 4 shows all of them succeeded.
    for (int i = 0; i < 4; ++i) {
        tracker_timesync_t sample{};
        tracker_error_t result = tracker_timesync(tracker, &sample);
        s->step(result);
        if (result == TRACKER_ERROR_NO_ERROR) s->samples.push_back(sample);
    }
    // Counted before the subscription, so the test can show that no gaze record arrives until
    // tracker_gaze_start.
    s->gaze_records_before_start = gaze_records(*static_cast<e2e_user*>(user)->callbacks);
    s->step(tracker_gaze_start(tracker));
    return s->failed;
}

// Exact float comparison holds here because the expected coordinates, such as 160.5 and 10.25, are
// exactly representable in binary.
void expect_point(const tracker_xyz_t& p, float x, float y, float z) {
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
    EXPECT_EQ(p.z, z);
}

TEST(tracker_end_to_end, SetUpThenGazeRowsFromADeviceProcess) {
    device_process device;
    const std::string name = fake_qtp_unique_name("e2e");
    ASSERT_TRUE(device.start(name));

    recording_callbacks callbacks;
    recording_log log;
    tracker_memory memory;
    tracker_config_t config = callbacks.config(device.url);
    module_set_up s;
    e2e_user user{&s, &callbacks};
    tracker_t* tracker = nullptr;
    // The set-up callback runs inside this call, so s is filled by the time it returns.
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, log.setup("platmod"), memory.data(),
                             tracker_memory::SIZE, set_up_device, &user),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(s.failed, TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(s.info.model, "Fake screen-based tracker");
    // The unique name given to the device comes back inside the serial number, which ties these
    // answers to the process this test started.
    EXPECT_EQ(s.info.serial_number, "FAKE-SB-" + name);

    // The executable's defaults, as a screen-based device gives them.
    const tracker_device_properties_t& p = s.properties;
    EXPECT_STREQ(p.key_0_text, "FAKE-0001");
    EXPECT_EQ(p.key_0_present, 1u);
    EXPECT_EQ(p.key_1_flag, 1u);
    EXPECT_EQ(p.key_1_present, 1u);
    EXPECT_STREQ(p.key_3_text, "Fake device");
    EXPECT_EQ(p.key_3_present, 1u);
    EXPECT_STREQ(p.key_4_text, "fake");
    EXPECT_EQ(p.key_4_present, 1u);
    EXPECT_EQ(p.key_5_flag, 0u);
    EXPECT_EQ(p.key_5_present, 1u);
    EXPECT_EQ(p.key_7_flag, 1u);
    EXPECT_EQ(p.key_7_present, 1u);
    // These four keys are expected absent, so their present flags must sum to zero.
    EXPECT_EQ(p.key_8_present + p.key_9_present + p.key_10_present + p.key_11_present, 0u);

    const tracker_device_status_t& st = s.status;
    EXPECT_EQ(st.power_save_active, 0u);
    EXPECT_EQ(st.remote_wake_active, 0u);
    EXPECT_EQ(st.device_paused, 0u);
    EXPECT_EQ(st.exclusive_mode, 0u);
    EXPECT_EQ(st.calibration_active, 0u);
    EXPECT_EQ(st.calibration_id, 0u);
    EXPECT_STREQ(st.faults, "");
    EXPECT_STREQ(st.warnings, "");
    // Every status field must be reported present, even those whose value is zero or empty.
    for (uint32_t present : {st.power_save_active_present, st.remote_wake_active_present,
                             st.device_paused_present, st.exclusive_mode_present,
                             st.calibration_active_present, st.calibration_id_present,
                             st.faults_present, st.warnings_present})
        EXPECT_EQ(present, 1u);

    const tracker_capabilities_t& c = s.capabilities;
    EXPECT_EQ(c.capability_0, 1u);
    EXPECT_EQ(c.capability_1, 1u);
    EXPECT_EQ(c.capability_2 + c.capability_3 + c.capability_4 + c.capability_5, 0u);

    expect_point(s.display_area.top_left, -256.0f, 160.5f, 30.0f);
    expect_point(s.display_area.top_right, 256.0f, 160.5f, 30.0f);
    expect_point(s.display_area.bottom_left, -256.0f, 10.25f, 0.0f);

    ASSERT_FALSE(s.stream_types.empty());
    EXPECT_EQ(s.stream_types[0].stream_id, TRACKER_STREAM_ID_GAZE);
    // The gaze stream must report one column per id in the fake device's gaze column list.
    EXPECT_EQ(s.gaze_columns.size(), fake_qtp_gaze_column_ids().size());
    ASSERT_EQ(s.samples.size(), 4u);
    for (const tracker_timesync_t& sample : s.samples)
        EXPECT_LE(sample.system_request_time, sample.system_response_time);
    // Gaze flows only once subscribed.
    EXPECT_EQ(s.gaze_records_before_start, 0u);

    // The pump hands the device's rows over until ten gaze records came.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the tracker every 5 ms until ten gaze records arrive or 20 s pass. The ASSERT inside
    // the loop ends the test at the first pump error.
    while (gaze_records(callbacks) < 10 && std::chrono::steady_clock::now() < give_up) {
        ASSERT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(gaze_records(callbacks), 10u);

    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(device.stop(), 0);
    // An empty snapshot means nothing at all was written through the platmod sink during the whole
    // run.
    EXPECT_TRUE(log.snapshot().empty());
}

}  // namespace
