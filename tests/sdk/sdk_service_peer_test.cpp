// Tracker records and stream subscriptions over a real platform-runtime
// service in another process (prp-test-service on the fake legacy device),
// killed and started again: the lost line and notification once, restored
// by a lookup, and gaze subscribers resuming after the reconnection; and
// terminate on both routes, with the peer stopped and while it answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "eyetracker.h"
#include "fake_qtp_device.h"
#include "prp_test_service_process.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"
#include "test_gaze_module.h"

namespace {

struct SdkServicePeer : ::testing::Test {
    sdk_session session;
    std::string name = fake_qtp_unique_name("sdk-peer");
    std::string serial = "SN-" + name;
    fake_qtp_device device{{name, false, 0x10008}};
    std::unique_ptr<prp_test_service_process> service = std::make_unique<prp_test_service_process>();
    QarelProEyeTracker* tracker = nullptr;

    void SetUp() override {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        test_gaze_initialize();
        device.set_identity({serial, "Fake screen-based tracker", "SB1", "1.0.0"});
        device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t stamp) {
            return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index));
        });
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(service->start(device.url()));
        ASSERT_EQ(qarel_pro_get_eyetracker(service->url.c_str(), &tracker), QAREL_PRO_STATUS_OK);
    }
    void TearDown() override {
        qarel_pro_terminate();
        test_gaze_terminate();
        service->stop(SIGKILL);
        device.stop();
    }
    void restart_service_and_look_up() {
        service = std::make_unique<prp_test_service_process>();
        ASSERT_TRUE(service->start(device.url()));
        QarelProEyeTracker* again = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(service->url.c_str(), &again), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(again, tracker);
    }
};

TEST_F(SdkServicePeer, AKilledServiceIsReportedLostOnceAndRestoredByALookup) {
    notification_sink notifications;
    terminate_at_exit terminate;
    add_internal_notification_callback(&notifications, tracker, notification_sink::callback);
    const std::string url = service->url;
    service->stop(SIGKILL);
    const std::string lost =
        "Connection to eye tracker lost " + url + " (" + serial + ") Error: QAREL_PRO_STATUS_OL_CONNECTION_FAILED";
    ASSERT_TRUE(log_recorder::wait_for(lost));
    ASSERT_TRUE(wait_until([&] { return notifications.seen().size() == 1; }));
    EXPECT_EQ(notifications.seen()[0], QAREL_PRO_NOTIFICATION_CONNECTION_LOST);
    EXPECT_EQ(eyetracker_get_status(tracker), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);

    ASSERT_NO_FATAL_FAILURE(restart_service_and_look_up());
    ASSERT_TRUE(log_recorder::wait_for("Connection to eye tracker restored " + url + " (" + serial + ")"));
    ASSERT_TRUE(wait_until([&] { return notifications.seen().size() == 2; }));
    EXPECT_EQ(notifications.seen()[1], QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED);
    EXPECT_EQ(log_recorder::count(lost), 1u);
    remove_internal_notification_callback(&notifications);
}

// Holds the stream pump inside a gaze callback while closed: what the pump
// would find of the link waits until the gate opens.
struct pump_gate {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
    bool holding = false;
    std::atomic<int> points{0};

    static void on(const qarel_gaze_point_t*, void* self) {
        auto* gate = static_cast<pump_gate*>(self);
        ++gate->points;
        std::unique_lock hold(gate->lock);
        if (!gate->closed) return;
        gate->holding = true;
        gate->changed.notify_all();
        gate->changed.wait(hold, [&] { return !gate->closed; });
        gate->holding = false;
    }
    bool close_on_the_pump() {
        std::unique_lock hold(lock);
        closed = true;
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return holding; });
    }
    void open() {
        std::lock_guard hold(lock);
        closed = false;
        changed.notify_all();
    }
    // Opens the gate however the test leaves; made after the SDK's
    // terminate_at_exit, so it goes before the terminate joins the pump.
    struct opened_at_exit {
        pump_gate& gate;
        ~opened_at_exit() { gate.open(); }
    };
};

// Counts the runs of a periodic call on the tracker's task thread.
struct task_thread_runs {
    QarelProEyeTracker* tracker;
    eyetracker_periodic_call_t* handle = nullptr;
    std::atomic<int> runs{0};

    static QarelProStatus run(QarelProEyeTracker*, qarel_device_t**, void* self) {
        ++static_cast<task_thread_runs*>(self)->runs;
        return QAREL_PRO_STATUS_OK;
    }
    task_thread_runs(QarelProEyeTracker* t, int period_ms) : tracker(t) {
        EXPECT_EQ(eyetracker_periodic_call_add(tracker, run, this, period_ms, &handle), QAREL_PRO_STATUS_OK);
    }
    ~task_thread_runs() {
        if (handle != nullptr) eyetracker_periodic_call_remove(tracker, handle);
    }
};

TEST_F(SdkServicePeer, GazeSubscribersResumeAfterTheServiceIsStartedAgain) {
    pump_gate got;
    terminate_at_exit terminate;
    pump_gate::opened_at_exit opened{got};
    ASSERT_EQ(test_gaze_subscribe(tracker, pump_gate::on, &got), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
    ASSERT_TRUE(wait_until([&] { return got.points.load() >= 20; }));
    // Killed while a clock exchange waits for the device's answer: the
    // exchange fails with the loss before the stream pump, held here, can
    // see it. However long the pump takes (a loaded machine), the step's
    // failure waits for its judgement of the link, and only the pump tells
    // the loss.
    ASSERT_TRUE(got.close_on_the_pump()) << "the pump never came";
    const size_t asked = device.timesync_queries();
    const size_t failed = log_recorder::count("in function \"qarel_timesync\"");
    device.push_timesync_script({fake_timesync_action::late, 1, 2000});
    ASSERT_TRUE(wait_until([&] { return device.timesync_queries() > asked; }));
    service->stop(SIGKILL);
    ASSERT_TRUE(log_recorder::wait_for("in function \"qarel_timesync\"", failed + 1));
    {
        // The step's next periodic call has run, unless a connection check
        // found the loss first and holds the task thread.
        task_thread_runs periods(tracker, 100);
        wait_until([&] {
            return periods.runs.load() >= 2 || eyetracker_get_status(tracker) != QAREL_PRO_STATUS_OK;
        });
        got.open();
    }
    ASSERT_TRUE(wait_until([] { return test_gaze.unsubscribed.load() == 1; }));
    ASSERT_TRUE(log_recorder::wait_for("Error in stream pump for eye tracker"));
    EXPECT_EQ(log_recorder::count("Error in stream pump for eye tracker"), 1u);
    EXPECT_EQ(log_recorder::count("Failed to time synchronize"), 0u);

    ASSERT_NO_FATAL_FAILURE(restart_service_and_look_up());
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 2; }));
    const int before = got.points.load();
    ASSERT_TRUE(wait_until([&] { return got.points.load() >= before + 20; }));
}

std::string address_of(QarelProEyeTracker* tracker) {
    char address[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, address);
    return address;
}

// A record connected to a legacy device directly moves, once, to the
// platform-runtime service that comes to serve the device (discovery lists
// the device there instead); the direct route, reported again, is an alias
// of the moved record and never takes it back.
TEST(SdkServiceRoutes, ALegacyRecordMovesToTheServiceOfItsDevice) {
    sdk_session session;
    const std::string name = fake_qtp_unique_name("sdk-route");
    fake_qtp_device device{{name, false, 0x10008}};
    device.set_identity({"SN-" + name, "Fake screen-based tracker", "SB1", "1.0.0"});
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);

    // Each lookup, the first too, is answered with the record.
    prp_test_service_process service;
    ASSERT_TRUE(service.start(device.url()));
    for (int lookup = 0; lookup < 2; ++lookup) {
        QarelProEyeTracker* found = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(service.url.c_str(), &found), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(found, tracker);
        EXPECT_EQ(address_of(tracker), service.url);
    }

    QarelProEyeTracker* found = nullptr;
    EXPECT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &found), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(found, tracker);
    EXPECT_EQ(eyetrackercache_create_or_get_by_address_from_browser(device.url().c_str(), "Local browser", 0),
              tracker);
    EXPECT_EQ(address_of(tracker), service.url);
    qarel_pro_terminate();
    service.stop();
    device.stop();
}

// Deliveries of one kind of data.
template <typename Data>
struct arrivals {
    std::atomic<int> count{0};
    static void on(Data*, void* self) { ++static_cast<arrivals*>(self)->count; }
};

// Gaze, notifications and time synchronisation, subscribed until the SDK
// terminates; gaze and time synchronisation once data arrive.
struct three_kinds {
    arrivals<QarelProGazeData> gaze;
    arrivals<QarelProNotification> notifications;
    arrivals<QarelProTimeSynchronizationData> time_sync;

    void subscribe(QarelProEyeTracker* tracker) {
        ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, arrivals<QarelProGazeData>::on, &gaze),
                  QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_notifications(tracker, arrivals<QarelProNotification>::on, &notifications),
                  QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_time_synchronization_data(
                      tracker, arrivals<QarelProTimeSynchronizationData>::on, &time_sync),
                  QAREL_PRO_STATUS_OK);
        ASSERT_TRUE(wait_until([&] { return gaze.count.load() >= 20 && time_sync.count.load() >= 2; }))
            << gaze.count.load() << " gaze data, " << time_sync.count.load() << " time synchronisations";
    }
};

struct route_case {
    const char* name;
    bool through_service;
};
constexpr route_case ROUTES[] = {{"service route", true}, {"legacy route", false}};

// The fake legacy device in a process of its own, streaming gaze, and on the
// service route prp-test-service in front of it: the process that stalls is
// the one the SDK talks to.
struct peer_processes {
    child_process device;
    prp_test_service_process service;
    std::string url;
    pid_t talked_to = -1;

    bool start(bool through_service) {
        const std::string name = fake_qtp_unique_name("stalled");
        if (!device.start(FAKE_QTP_DEVICE_PATH, {"fake-qtp-device", "--name", name, "--gaze-hz", "200"})) return false;
        url = device.line_with("qarel-qtp://", 30'000);
        if (url.empty()) return false;
        talked_to = device.pid;
        if (!through_service) return true;
        if (!service.start(url)) return false;
        url = service.url;
        talked_to = service.child.pid;
        return true;
    }
    ~peer_processes() {
        if (talked_to > 0) kill(talked_to, SIGCONT);
    }
};

// A peer that stops answering while three kinds of data are subscribed:
// terminate gives the device up without a request to it, rather than
// waiting out the response deadline of every unsubscribe (30 s each). Its
// bound, a second plus one refresh deadline, is held by a watchdog well
// above it, never by a timed assert; the time it took is printed.
TEST(SdkTerminateRoutes, AStoppedPeerHoldsTerminateNoLongerThanARefresh) {
    for (const route_case& route : ROUTES) {
        SCOPED_TRACE(route.name);
        peer_processes peer;
        ASSERT_TRUE(peer.start(route.through_service));
        watchdog limit(std::chrono::seconds(20), std::string("terminate on the stopped peer, ") + route.name);
        sdk_session session;
        QarelProEyeTracker* tracker = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(peer.url.c_str(), &tracker), QAREL_PRO_STATUS_OK);
        three_kinds subscribed;
        ASSERT_NO_FATAL_FAILURE(subscribed.subscribe(tracker));

        ASSERT_EQ(kill(peer.talked_to, SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
        const auto took = std::chrono::steady_clock::now() - began;
        std::printf("terminate with the %s stopped took %lld ms\n", route.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

// Terminate while everything answers sends no unsubscribe either, and the
// device's gaze stream still stops: the link closes, and whoever serves it
// (the service process, or the client library's own service on the legacy
// route) drops a closed link's subscriptions. The SDK started again streams
// as before.
TEST(SdkTerminateRoutes, TerminateWhileEverythingAnswersStopsTheStreams) {
    for (const route_case& route : ROUTES) {
        SCOPED_TRACE(route.name);
        fake_qtp_device device{{fake_qtp_unique_name("answering"), false, 0x10008}};
        device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t stamp) {
            return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index));
        });
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
        ASSERT_TRUE(device.start());
        prp_test_service_process service;
        std::string url = device.url();
        if (route.through_service) {
            ASSERT_TRUE(service.start(device.url()));
            url = service.url;
        }
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            sdk_session session;
            QarelProEyeTracker* tracker = nullptr;
            ASSERT_EQ(qarel_pro_get_eyetracker(url.c_str(), &tracker), QAREL_PRO_STATUS_OK);
            three_kinds subscribed;
            ASSERT_NO_FATAL_FAILURE(subscribed.subscribe(tracker));
            EXPECT_TRUE(device.stream_running(FAKE_QTP_STREAM_GAZE));
            EXPECT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
            EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false));
            EXPECT_TRUE(wait_until([] { return eyetracker_jobs_running() == 0; }));
        }
        service.stop();
        device.stop();
    }
}

}  // namespace
