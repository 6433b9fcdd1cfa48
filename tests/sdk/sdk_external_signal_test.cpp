// The external signal end to end: the sync port of the fake legacy device
// through the embedded route, with its change types across a device that is
// killed and started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "data_stream_helpers.h"
#include "fake_qtp_device.h"
#include "qarel_pro_internal.h"

namespace {

// Checks how external signal samples from a fake legacy device are marked across a restart of that
// device. The device streams its sync port at rate 50, and the test subscribes to notifications
// and to external signal data on one tracker handle. It then stops the device, waits for the
// connection-lost notification and the failed status, starts the device again and reopens the same
// URL. The checks are that exactly one sample in the whole run carries the initial-value mark, and
// exactly one sample after the restart carries the connection-restored mark. count_change and seen
// rescan every recorded item, so they can be polled as wait conditions.
size_t count_change(const std::vector<QarelProExternalSignalData>& samples, int change_type) {
    return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [&](const QarelProExternalSignalData& s) {
        return s.change_type == change_type;
    }));
}

// Scans all recorded notifications on each call, so as a wait_until predicate it turns true once
// the type has arrived at any time, not only as the latest notification.
bool seen(recorder<QarelProNotification>& notifications, QarelProNotificationType type) {
    for (const QarelProNotification& n : notifications.all()) {
        if (n.notification_type == type) return true;
    }
    return false;
}

TEST(SdkExternalSignal, ChangeTypesAcrossARestartedLegacyDevice) {
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    std::string name = fake_qtp_unique_name("sdk-sync");
    fake_qtp_device device{{name, false, 0x10008}};
    device.set_identity({"SN-" + name, "Fake screen-based tracker", "SB1", "1.0.0"});
    device.set_stream_rate(FAKE_QTP_STREAM_DIGITAL_SYNCPORT, 50);
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);

    recorder<QarelProNotification> notifications;
    recorder<QarelProExternalSignalData> signal;
    // Declared after both recorders, so it is destroyed before them and its destructor runs while
    // they still exist.
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_notifications(tracker, recorder<QarelProNotification>::on, &notifications),
              QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_external_signal_data(tracker, recorder<QarelProExternalSignalData>::on, &signal),
              QAREL_PRO_STATUS_OK);
    // Waiting for five samples keeps first[0] and first[1] in range and gives the count checks
    // several samples to look at.
    ASSERT_TRUE(wait_until([&] { return signal.size() >= 5; }));
    std::vector<QarelProExternalSignalData> first = signal.all();
    EXPECT_EQ(first[0].change_type, QAREL_PRO_EXTERNAL_SIGNAL_INITIAL_VALUE);
    EXPECT_EQ(count_change(first, QAREL_PRO_EXTERNAL_SIGNAL_INITIAL_VALUE), 1u);
    EXPECT_EQ(count_change(first, QAREL_PRO_EXTERNAL_SIGNAL_CONNECTION_RESTORED), 0u);
    // Consecutive samples must carry increasing device times, so the first two must be distinct
    // samples.
    EXPECT_LT(first[0].device_time_stamp, first[1].device_time_stamp);
    EXPECT_NE(first[1].system_time_stamp, 0);

    device.stop();
    ASSERT_TRUE(wait_until([&] { return seen(notifications, QAREL_PRO_NOTIFICATION_CONNECTION_LOST); }));
    ASSERT_TRUE(wait_until([&] { return eyetracker_get_status(tracker) == QAREL_PRO_STATUS_OL_CONNECTION_FAILED; }));
    flush_task_thread(tracker);
    // Everything from this index on is treated as arriving after the restart.
    size_t before = signal.size();
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* again = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &again), QAREL_PRO_STATUS_OK);
    // Reopening the URL must return the same handle, so the subscriptions made above still apply
    // to it.
    ASSERT_EQ(again, tracker);
    ASSERT_TRUE(wait_until([&] { return seen(notifications, QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED); }));
    // Samples and the notification travel on different threads: the mark
    // goes on the first sample after the module has heard of the restore.
    ASSERT_TRUE(wait_until([&] {
        std::vector<QarelProExternalSignalData> all = signal.all();
        // The long cast lets the size_t index be added to the iterator.
        std::vector<QarelProExternalSignalData> after(all.begin() + long(before), all.end());
        // Requiring the last of at least five samples to be an ordinary value change shows that
        // the restored mark was placed once and that later samples went back to plain changes.
        return count_change(after, QAREL_PRO_EXTERNAL_SIGNAL_CONNECTION_RESTORED) == 1 && after.size() >= 5 &&
               after.back().change_type == QAREL_PRO_EXTERNAL_SIGNAL_VALUE_CHANGED;
    }));
    std::vector<QarelProExternalSignalData> all = signal.all();
    // No second initial-value sample may appear after the restart.
    EXPECT_EQ(count_change(all, QAREL_PRO_EXTERNAL_SIGNAL_INITIAL_VALUE), 1u);
    EXPECT_EQ(count_change(all, QAREL_PRO_EXTERNAL_SIGNAL_CONNECTION_RESTORED), 1u);
    device.stop();
}

}  // namespace
