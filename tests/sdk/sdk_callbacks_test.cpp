// Entry points called from inside the SDK's callbacks: on each callback
// thread (a stream pump, a time-synchronisation delivery, the execution
// context) a callback may unsubscribe, and a call that would wait for a
// tracker's task thread answers 217 at once instead of waiting on the
// callback that made it. The notification and external signal deliveries
// keep one lock order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "data_stream_helpers.h"
#include "data_streams.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"

namespace {

// What one callback did on its first call: unsubscribed itself, then made a
// synchronous call.
struct probe {
    QarelProEyeTracker* tracker = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> unsubscribed{-1};
    std::atomic<int> synchronous{-1};
    bool first() { return calls++ == 0; }
    void note(QarelProStatus unsubscribe, QarelProStatus call) {
        unsubscribed = unsubscribe;
        synchronous = call;
    }
};

float frequency;

QarelProStatus synchronous_call(QarelProEyeTracker* tracker) {
    return qarel_pro_get_gaze_output_frequency(tracker, &frequency);
}

// On its first call: unsubscribes itself, then makes a synchronous call.
template <typename Data, QarelProStatus (*unsubscribe)(QarelProEyeTracker*, void (*)(Data*, void*))>
void unsubscribe_then_call(Data*, void* user_data) {
    auto* p = static_cast<probe*>(user_data);
    if (!p->first()) return;
    QarelProStatus unsubscribed = unsubscribe(p->tracker, unsubscribe_then_call<Data, unsubscribe>);
    p->note(unsubscribed, synchronous_call(p->tracker));
}
constexpr auto on_gaze = unsubscribe_then_call<QarelProGazeData, qarel_pro_unsubscribe_from_gaze_data>;
constexpr auto on_time_sync =
    unsubscribe_then_call<QarelProTimeSynchronizationData, qarel_pro_unsubscribe_from_time_synchronization_data>;
constexpr auto on_notification = unsubscribe_then_call<QarelProNotification, qarel_pro_unsubscribe_from_notifications>;

// Unsubscribing stream errors itself waits for the task thread.
void on_stream_error(QarelProStreamErrorData*, void* user_data) {
    auto* p = static_cast<probe*>(user_data);
    if (!p->first()) return;
    QarelProStatus unsubscribe = qarel_pro_unsubscribe_from_stream_errors(p->tracker, on_stream_error);
    QarelProEyeTracker* found = nullptr;
    p->note(unsubscribe, qarel_pro_get_eyetracker("qarel-prp://sdk-from-a-callback", &found));
}

struct SdkCallbacks : ::testing::Test {
    // First made, last gone: it covers the terminate at the end as well.
    watchdog limit{std::chrono::seconds(90), ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    sdk_session session;
    fake_device device{"sdk-callbacks", "SN-CALLBACKS-1"};
    QarelProEyeTracker* tracker = nullptr;

    void SetUp() override {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        ASSERT_TRUE(start_device(device, {PRP_STREAM_ENUM_ADVANCED_GAZE}));
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    }
    void push_gaze() {
        int64_t now = 0;
        ASSERT_EQ(qarel_pro_get_system_time_stamp(&now), QAREL_PRO_STATUS_OK);
        fake_prp_push push;
        for (int i = 0; i < 3; ++i) {
            prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_ADVANCED_GAZE, 1);
            m.payload.stream_package.data.advanced_gaze.timestamp_us = uint64_t(now + i * 1000);
            push.messages.push_back(m);
        }
        device.service->push(push);
        ASSERT_TRUE(device.service->wait_for_pushes());
    }
};

struct callback_case {
    const char* thread;
    // Subscribes the probe's callback, then makes the SDK call it.
    void (*subscribe_and_raise)(SdkCallbacks& test, probe& p);
    QarelProStatus unsubscribed;  // what the callback's own unsubscribe answers
};

const callback_case CASES[] = {
    {"stream pump",
     [](SdkCallbacks& test, probe& p) {
         ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(p.tracker, on_gaze, &p), QAREL_PRO_STATUS_OK);
         flush_task_thread(p.tracker);
         ASSERT_NO_FATAL_FAILURE(test.push_gaze());
     },
     QAREL_PRO_STATUS_OK},
    {"time synchronisation delivery",
     [](SdkCallbacks&, probe& p) {
         ASSERT_EQ(qarel_pro_subscribe_to_time_synchronization_data(p.tracker, on_time_sync, &p), QAREL_PRO_STATUS_OK);
     },
     QAREL_PRO_STATUS_OK},
    {"execution context, notification",
     [](SdkCallbacks&, probe& p) {
         ASSERT_EQ(qarel_pro_subscribe_to_notifications(p.tracker, on_notification, &p), QAREL_PRO_STATUS_OK);
         flush_task_thread(p.tracker);
         QarelProNotification raised{};
         raised.notification_type = QAREL_PRO_NOTIFICATION_CALIBRATION_CHANGED;
         report_notification(p.tracker, raised);
     },
     QAREL_PRO_STATUS_OK},
    {"execution context, stream error",
     [](SdkCallbacks&, probe& p) {
         ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(p.tracker, on_stream_error, &p), QAREL_PRO_STATUS_OK);
         ASSERT_EQ(qarel_pro_report_stream_error(p.tracker, "raised by the test"), QAREL_PRO_STATUS_OK);
     },
     QAREL_PRO_STATUS_OL_CALLBACK_IN_PROGRESS},
};

TEST_F(SdkCallbacks, ASynchronousCallFromACallbackAnswers217AndNothingHangs) {
    for (const callback_case& c : CASES) {
        SCOPED_TRACE(c.thread);
        probe p;
        p.tracker = tracker;
        ASSERT_NO_FATAL_FAILURE(c.subscribe_and_raise(*this, p));
        ASSERT_TRUE(wait_until([&] { return p.synchronous.load() != -1; }));
        EXPECT_EQ(p.unsubscribed.load(), c.unsubscribed);
        EXPECT_EQ(p.synchronous.load(), QAREL_PRO_STATUS_OL_CALLBACK_IN_PROGRESS);
        // The task thread went on: every unsubscription took effect and a
        // call from here reaches the device.
        EXPECT_EQ(qarel_pro_unsubscribe_from_stream_errors(tracker, on_stream_error), QAREL_PRO_STATUS_OK);
        flush_task_thread(tracker);
        EXPECT_FALSE(has_subscriptions(tracker));
        EXPECT_NE(synchronous_call(tracker), QAREL_PRO_STATUS_OL_CALLBACK_IN_PROGRESS);
    }
    EXPECT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
}

// A restored connection marks the next external signal sample: its delivery
// holds the notification registry's mutex and then takes the external signal
// module's. The last external signal unsubscribe, which also ends the
// tracker's last notification subscription, must not take them the other way
// round (ThreadSanitizer reports the cycle even when no run deadlocks).
TEST_F(SdkCallbacks, LastExternalSignalUnsubscribeAfterARestoredConnection) {
    recorder<QarelProExternalSignalData> signal;
    stream_errors errors;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_external_signal_data(tracker, recorder<QarelProExternalSignalData>::on, &signal),
              QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    QarelProNotification restored{};
    restored.notification_type = QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED;
    report_notification(tracker, restored);
    // The execution context delivers in order: the notification went first.
    ASSERT_EQ(qarel_pro_report_stream_error(tracker, "after the notification"), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_USER, "after the notification"); }));
    EXPECT_NE(notification_stream_callback_id(tracker), -1);

    ASSERT_EQ(qarel_pro_unsubscribe_from_external_signal_data(tracker, recorder<QarelProExternalSignalData>::on),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(notification_stream_callback_id(tracker), -1) << "no other notification subscriber is left";
    EXPECT_EQ(external_signal_stream_callback_id(tracker), -1);
}

}  // namespace
