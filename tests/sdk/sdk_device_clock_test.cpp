// The SDK's clock model against the fake legacy device, whose clock runs
// 0.1 % fast: gaze at 200 Hz, its system time stamps held against the host
// time at which the device stamped each row. One clock exchange the device
// answers wrongly, or leaves unanswered, at the start fails the start and is
// told once; the periodic step goes on, so the stamps keep following the
// device's clock. A time-sync link left silent for a minute holds the task
// thread less and less, and once it answers the stamps come back; a real
// loss is told once, by the stream pump, and the new connection synchronises
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_stream_helpers.h"
#include "fake_qtp_device.h"
#include "sdk_fixture.h"

namespace {

constexpr double RUNS_FAST = 1.001;
constexpr int64_t MOST_STAMP_ERROR_US = 5000;
// Without synchronisation the error grows by a millisecond a second.
constexpr auto STREAMING = std::chrono::seconds(20);
// A silence this long tells a back-off from none: the step's waits grow
// past the exchange's three seconds.
constexpr auto SILENCE = std::chrono::seconds(60);
const std::string START_FAILED = "Failed to initialize time synchronization!";
const std::string STEP_FAILED = "Failed to synchronize time stamps!";
const std::string LOST = "Stream Pump: Connection Lost";

// The latest gaze sample's stamps.
struct latest_gaze {
    std::mutex lock;
    QarelProGazeData last{};
    size_t count = 0;
    static void on(QarelProGazeData* data, void* self) {
        auto* r = static_cast<latest_gaze*>(self);
        std::lock_guard hold(r->lock);
        r->last = *data;
        ++r->count;
    }
    size_t received() {
        std::lock_guard hold(lock);
        return count;
    }
    QarelProGazeData latest() {
        std::lock_guard hold(lock);
        return last;
    }
};

struct clock_case {
    const char* name;
    // Taken by the SDK's first exchanges, after the connect's own.
    std::vector<fake_timesync_script> at_start;
    bool start_fails;
    bool silent_for_a_minute;  // no exchange answered from the start until SILENCE has passed
    bool links_closed;         // during the run, the device still listening
};

void PrintTo(const clock_case& value, std::ostream* out) { *out << value.name; }

class SdkDeviceClock : public ::testing::TestWithParam<clock_case> {
protected:
    sdk_session session;
    std::string name = fake_qtp_unique_name("sdk-clock");
    fake_qtp_device device{{name, false, 0x10008}};
    QarelProEyeTracker* tracker = nullptr;
    stream_errors errors;
    recorder<QarelProTimeSynchronizationData> time_syncs;
    latest_gaze gaze;
    terminate_at_exit terminate;  // before the recorders go

    void SetUp() override {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        device.set_identity({"SN-" + name, "Fake screen-based tracker", "SB1", "1.0.0"});
        device.set_clock_us(7'000'000'000);
        device.set_clock_rate(RUNS_FAST);
        device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [this](uint64_t index, int64_t) {
            return fake_qtp_gaze_row(static_cast<int64_t>(device.clock_now_us()), static_cast<uint32_t>(index));
        });
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
        ASSERT_TRUE(device.start());
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_time_synchronization_data(
                      tracker, recorder<QarelProTimeSynchronizationData>::on, &time_syncs),
                  QAREL_PRO_STATUS_OK);
    }

    // The latest sample's system time stamp less the host time at which the
    // device stamped it.
    int64_t stamp_error_us() {
        const QarelProGazeData last = gaze.latest();
        return last.system_time_stamp -
               device.host_time_at_clock(static_cast<uint64_t>(last.device_time_stamp));
    }
    bool stamps_follow_the_clock(std::chrono::milliseconds limit) {
        return wait_until([&] { return std::llabs(stamp_error_us()) < MOST_STAMP_ERROR_US; }, limit);
    }
};

TEST_P(SdkDeviceClock, StampsFollowTheDeviceClockAndAFailureIsToldOnce) {
    const clock_case& row = GetParam();
    for (const fake_timesync_script& script : row.at_start) device.push_timesync_script(script);
    const auto subscribed = std::chrono::steady_clock::now();
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, latest_gaze::on, &gaze), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return gaze.received() >= 20; })) << "no gaze";
    if (row.start_fails) {
        ASSERT_TRUE(wait_until([&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, START_FAILED); }))
            << all_text(errors);
    }
    if (row.silent_for_a_minute) {
        const size_t queries_before = device.timesync_queries();
        std::this_thread::sleep_until(subscribed + SILENCE);
        // Each failed step asks three times, a second apart. Steps one after
        // another would ask about once a second; growing pauses between
        // them, capped at ten seconds, ask well under half as often.
        const size_t asked = device.timesync_queries() - queries_before;
        EXPECT_LT(asked, 40u) << "the step does not back off";
        // Stamps the SDK could not map drift with the clock.
        EXPECT_GT(std::llabs(stamp_error_us()), MOST_STAMP_ERROR_US);
        device.clear_timesync_scripts();
    }
    // The step goes on after a failed start: rows and the clock's answers come.
    const size_t synced = time_syncs.size();
    ASSERT_TRUE(wait_until([&] { return time_syncs.size() >= synced + 2; }, std::chrono::seconds(30)))
        << "no time synchronisation since the start";
    if (row.links_closed) {
        device.close_main_links();
        ASSERT_TRUE(wait_until([&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, LOST); }))
            << all_text(errors);
        ASSERT_TRUE(wait_until([&] { return device_released(tracker); }));
        QarelProEyeTracker* again = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &again), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(again, tracker);
        const size_t before = time_syncs.size();
        ASSERT_TRUE(wait_until([&] { return time_syncs.size() >= before + 2; }))
            << "no time synchronisation on the new connection";
    }
    if (row.silent_for_a_minute || row.links_closed) {
        EXPECT_TRUE(stamps_follow_the_clock(std::chrono::seconds(20))) << stamp_error_us() << " us";
    } else {
        std::this_thread::sleep_until(subscribed + STREAMING);
        EXPECT_LT(std::llabs(stamp_error_us()), MOST_STAMP_ERROR_US) << stamp_error_us() << " us";
    }

    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(tracker, errors));
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, START_FAILED), row.start_fails ? 1u : 0u)
        << all_text(errors);
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, STEP_FAILED), 0u) << all_text(errors);
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, LOST), row.links_closed ? 1u : 0u)
        << all_text(errors);
}

constexpr int FOREVER = 1 << 30;
const clock_case CASES[] = {
    {"every_exchange_answered", {}, false, false, false},
    {"a_wrong_kind_answer_once", {{fake_timesync_action::kind_version, 1, 0}}, true, false, false},
    {"a_stale_id_once", {{fake_timesync_action::stale_id, 1, 0}}, true, false, false},
    // Its three queries, a second apart.
    {"one_exchange_unanswered", {{fake_timesync_action::ignore, 3, 0}}, true, false, false},
    {"silent_for_a_minute", {{fake_timesync_action::ignore, FOREVER, 0}}, true, true, false},
    {"the_links_closed", {}, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, SdkDeviceClock, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<clock_case>& info) { return std::string(info.param.name); });

// A device without the clock command: the start tells it once, and nothing
// asks the clock again, at any check.
TEST(SdkClocklessDevice, IsToldOnceAndNotAskedAgain) {
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    fake_device peer("sdk-clockless", "SN-clockless");
    ASSERT_TRUE(peer.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(peer.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    stream_errors errors;
    latest_gaze gaze;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, latest_gaze::on, &gaze), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, START_FAILED); }))
        << all_text(errors);
    ASSERT_TRUE(peer.wait_for_name_reads(peer.name_reads() + 3)) << "no connection checks";
    EXPECT_EQ(log_recorder::count("in function \"qarel_timesync\""), 1u);
    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(tracker, errors));
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, "Stream Pump: Not Supported"), 1u)
        << all_text(errors);
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, ""), 1u) << all_text(errors);
}

// A device whose clock never answers while its main link does: the lookup
// connects (the connect waits for one clock exchange at most, well inside
// its time limit), and gaze flows while the clock stays silent.
TEST(SdkSilentClock, ALookupConnectsAndGazeFlows) {
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    const std::string name = fake_qtp_unique_name("sdk-silent-clock");
    fake_qtp_device device{{name, false, 0x10008}};
    device.set_identity({"SN-" + name, "Fake screen-based tracker", "SB1", "1.0.0"});
    device.push_timesync_script({fake_timesync_action::ignore, 1 << 30, 0});
    device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t stamp) {
        return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index));
    });
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 60);
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    latest_gaze gaze;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, latest_gaze::on, &gaze), QAREL_PRO_STATUS_OK);
    EXPECT_TRUE(wait_until([&] { return gaze.received() >= 20; })) << "no gaze";
}

}  // namespace
