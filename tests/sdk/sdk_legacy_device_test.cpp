// Tracker records and stream subscriptions over the fake legacy device,
// served through the client library's embedded route, on its local socket
// and on the qet-tcp ports: the device stopped and started again is reported
// lost once and restored by a lookup, and gaze subscribers resume.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data_stream_helpers.h"
#include "eyetracker.h"
#include "fake_qtp_device.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"
#include "test_gaze_module.h"

namespace {

struct route {
    const char* label;
    bool tcp;
};

void PrintTo(const route& value, std::ostream* out) { *out << value.label; }

class SdkLegacyDevice : public ::testing::TestWithParam<route> {
protected:
    sdk_session session;
    std::string name = fake_qtp_unique_name("sdk-legacy");
    std::string serial = "SN-" + name;
    std::unique_ptr<fake_qtp_device> device;
    std::string url;
    QarelProEyeTracker* tracker = nullptr;

    // A device of this test's name, streaming gaze at 200 Hz while subscribed.
    bool start_device() {
        device = std::make_unique<fake_qtp_device>(fake_qtp_device_options{name, GetParam().tcp});
        device->set_identity({serial, "Fake screen-based tracker", "SB1", "1.0.0"});
        device->set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t stamp) {
            return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index));
        });
        device->set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
        return device->start();
    }
    void SetUp() override {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        test_gaze_initialize();
        // The qet-tcp ports are fixed: something outside the suite may hold them.
        if (!start_device()) GTEST_SKIP() << "the device cannot listen";
        url = GetParam().tcp ? "qet-tcp://127.0.0.1" : device->url();
        ASSERT_EQ(qarel_pro_get_eyetracker(url.c_str(), &tracker), QAREL_PRO_STATUS_OK);
    }
    void TearDown() override {
        qarel_pro_terminate();
        test_gaze_terminate();
        if (device) device->stop();
    }
    // A lookup made while the tracker still holds its dead device would be
    // answered from it: the restart waits until the device is let go.
    void restart_device_and_look_up() {
        ASSERT_TRUE(wait_until([&] { return device_released(tracker); }));
        ASSERT_TRUE(start_device());
        QarelProEyeTracker* again = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(url.c_str(), &again), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(again, tracker);
    }
};

TEST_P(SdkLegacyDevice, AStoppedDeviceIsReportedLostOnceAndRestoredByALookup) {
    notification_sink notifications;
    gaze_counter got;
    stream_errors errors;
    terminate_at_exit terminate;
    add_internal_notification_callback(&notifications, tracker, notification_sink::callback);
    ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
    // The connection check sees the loss through a subscription's pump.
    ASSERT_EQ(test_gaze_subscribe(tracker, gaze_counter::on, &got), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return got.points.load() >= 5; }));
    device->stop();
    const std::string lost =
        "Connection to eye tracker lost " + url + " (" + serial + ") Error: QAREL_PRO_STATUS_OL_CONNECTION_FAILED";
    ASSERT_TRUE(log_recorder::wait_for(lost));
    ASSERT_TRUE(wait_until([&] { return notifications.seen().size() == 1; }));
    EXPECT_EQ(notifications.seen()[0], QAREL_PRO_NOTIFICATION_CONNECTION_LOST);
    EXPECT_EQ(eyetracker_get_status(tracker), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);

    ASSERT_NO_FATAL_FAILURE(restart_device_and_look_up());
    ASSERT_TRUE(log_recorder::wait_for("Connection to eye tracker restored " + url + " (" + serial + ")"));
    ASSERT_TRUE(wait_until([&] { return notifications.seen().size() == 2; }));
    EXPECT_EQ(notifications.seen()[1], QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED);
    EXPECT_EQ(log_recorder::count(lost), 1u);
    // One loss, one stream error: the stream pump's. The time
    // synchronisation that met it says nothing.
    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(tracker, errors));
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, "Stream Pump: Connection Lost"), 1u)
        << all_text(errors);
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, ""), 1u) << all_text(errors);
}

TEST_P(SdkLegacyDevice, GazeSubscribersResumeAfterTheDeviceIsStartedAgain) {
    gaze_counter got;
    terminate_at_exit terminate;
    ASSERT_EQ(test_gaze_subscribe(tracker, gaze_counter::on, &got), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
    ASSERT_TRUE(wait_until([&] { return got.points.load() >= 20; }));

    device->stop();
    ASSERT_TRUE(wait_until([] { return test_gaze.unsubscribed.load() == 1; }));
    ASSERT_TRUE(log_recorder::wait_for("Error in stream pump for eye tracker"));
    EXPECT_EQ(log_recorder::count("Error in stream pump for eye tracker"), 1u);

    ASSERT_NO_FATAL_FAILURE(restart_device_and_look_up());
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 2; }));
    const int before = got.points.load();
    ASSERT_TRUE(wait_until([&] { return got.points.load() >= before + 20; }));
}

INSTANTIATE_TEST_SUITE_P(Routes, SdkLegacyDevice,
                         ::testing::Values(route{"local_socket", false}, route{"qet_tcp", true}),
                         [](const ::testing::TestParamInfo<route>& info) { return std::string(info.param.label); });

}  // namespace
