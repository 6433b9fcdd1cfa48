// The main road: a platform-runtime service in another process (the fake
// service process), a client-library device, and a pump thread that delivers
// streams, notifications and initial property values to the callbacks; then
// the peer killed, the wait and processing after the lost link, and the peer
// restarted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "child_process.h"
#include "fake_prp_service.h"
#include "property.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

struct collected {
    // One mutex guards all four vectors, because the pump thread appends to them while the test
    // thread reads their sizes through size(); size() takes the same lock so a count is never read
    // mid-append.
    std::mutex lock;
    std::vector<qarel_gaze_data_t> gaze;
    std::vector<qarel_gaze_point_t> points;
    std::vector<qarel_notification_t> notifications;
    std::vector<float> frequencies;
    template <typename T>
    size_t size(const std::vector<T>& v) {
        std::lock_guard<std::mutex> hold(lock);
        return v.size();
    }
};

// Runs on the pump thread with self being the collected passed at subscribe; the row is copied
// into the vector under the lock.
void on_gaze(const void* r, void* self) {
    auto* c = static_cast<collected*>(self);
    std::lock_guard<std::mutex> hold(c->lock);
    c->gaze.push_back(*static_cast<const qarel_gaze_data_t*>(r));
}
void on_point(const void* r, void* self) {
    auto* c = static_cast<collected*>(self);
    std::lock_guard<std::mutex> hold(c->lock);
    c->points.push_back(*static_cast<const qarel_gaze_point_t*>(r));
}
void on_notification(const qarel_notification_t* n, void* self) {
    auto* c = static_cast<collected*>(self);
    std::lock_guard<std::mutex> hold(c->lock);
    c->notifications.push_back(*n);
}
// Registered at the property subscribe through a reinterpret_cast to device_callback_t, and called
// with the float value.
void on_frequency(float f, void* self) {
    auto* c = static_cast<collected*>(self);
    std::lock_guard<std::mutex> hold(c->lock);
    c->frequencies.push_back(f);
}

// The pushes below on stream 6, stream 3 and notification 9 depend on the fake service being
// started with these streams and notifications listed.
std::vector<std::string> peer_arguments(const std::string& url) {
    return {"fake-prp-service", "--url", url, "--commands", "22", "--streams", "3,6", "--notify", "9,16"};
}

// Polls done every millisecond and gives up after 10 seconds with false, so a missing delivery
// fails an EXPECT instead of hanging the test.
template <typename Done>
bool eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(MainRoad, StreamsNotificationsAndInitialValuesFromAnotherProcess) {
    const std::string url = "qarel-prp://" + fake_prp_unique_name("road");
    child_process peer;
    // The device is created only after the peer printed READY, so its connect does not race the
    // service's start-up.
    ASSERT_TRUE(peer.start(FAKE_PRP_SERVICE_PATH, peer_arguments(url)));
    ASSERT_EQ(peer.line_with("READY"), "READY");
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(qarel_device_create(counted.api, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_NO_ERROR);
    collected got;
    ASSERT_EQ(qarel_stream_subscribe(device, QAREL_STREAM_GAZE_DATA, on_gaze, &got), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_stream_subscribe(device, QAREL_STREAM_GAZE_POINT, on_point, &got), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_property_subscribe(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                       reinterpret_cast<device_callback_t>(on_frequency), &got),
              QAREL_ERROR_NO_ERROR);
    // As the public notification subscription does: the callback under the
    // callback mutex, the start under the API mutex alone.
    sif_mutex_lock(device->api_mutex);
    sif_mutex_lock(device->callback_mutex);
    device->notification = {reinterpret_cast<device_callback_t>(on_notification), &got};
    sif_mutex_unlock(device->callback_mutex);
    const qarel_error_t started = qarel_property_notification_start(device, PRP_PROPERTY_ENUM_ENABLED_EYE, false, false);
    sif_mutex_unlock(device->api_mutex);
    // Checked only after the API mutex is released, because a failing ASSERT returns from the test
    // and would otherwise leave the mutex held.
    ASSERT_EQ(started, QAREL_ERROR_NO_ERROR);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // A time-out from the wait is normal when nothing is queued; any other wait or processing
    // error is counted in failures and checked after the join rather than asserted on this thread.
    std::thread pump([&] {
        while (!stop) {
            const qarel_error_t waited = qarel_wait_for_callbacks(1, &device);
            if (waited != QAREL_ERROR_NO_ERROR && waited != QAREL_ERROR_TIMED_OUT) ++failures;
            if (qarel_device_process_callbacks(device) != QAREL_ERROR_NO_ERROR) ++failures;
        }
    });
    // Initial values: the frequency to its subscriber, the enabled eye to the notification callback.
    EXPECT_TRUE(eventually([&] { return got.size(got.frequencies) == 1 && got.size(got.notifications) == 1; }));
    // Pushed only once the initial values are in, so the second frequency and the second
    // notification can only come from notification 9 and not from the start.
    peer.say("push stream 6 500");
    peer.say("push stream 3 200");
    peer.say("push notification 9 1");
    // Worked counts: 500 gaze rows from stream 6, 200 points from stream 3, frequencies 1 initial
    // plus 1 pushed makes 2, notifications the initial eye plus the frequency change makes 2.
    EXPECT_TRUE(eventually([&] {
        return got.size(got.gaze) == 500 && got.size(got.points) == 200 && got.size(got.frequencies) == 2 &&
               got.size(got.notifications) == 2;
    }));
    // The pump is joined before the vectors are read below without the lock; after the join no
    // other thread appends to them.
    stop = true;
    pump.join();
    EXPECT_EQ(failures, 0);

    // The values the service sent, with the device's clock offset.
    const prp_stream_advanced_gaze_t sent = fake_prp_sample_stream(PRP_STREAM_ENUM_ADVANCED_GAZE, 1)
                                                .payload.stream_package.data.advanced_gaze;
    const qarel_gaze_data_t& first = got.gaze.front();
    EXPECT_EQ(first.device_time_stamp, static_cast<int64_t>(sent.timestamp_us));
    // The system stamp is the device stamp shifted by the device's measured offset, e.g. a device
    // stamp of 1000 with an offset of 500 is expected as 1500.
    EXPECT_EQ(first.system_time_stamp, static_cast<int64_t>(sent.timestamp_us) + device->timesync.clock_offset_us);
    // The service's bool valid maps to validity 1 for true and 0 for false.
    EXPECT_EQ(first.left.gaze_origin_user.validity, sent.left.gaze_origin_user.valid ? 1u : 0u);
    EXPECT_EQ(first.left.gaze_origin_user.value[2], sent.left.gaze_origin_user.value[2]);
    EXPECT_EQ(first.right.pupil_diameter.value, sent.right.pupil_diameter.value);
    EXPECT_EQ(first.right.extra[1], sent.right.extra[1]);
    EXPECT_EQ(first.right.gaze_point_display[0], sent.right.gaze_point_display[0]);
    const prp_stream_gaze_point_t point =
        fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1).payload.stream_package.data.gaze_point;
    EXPECT_EQ(got.points.back().position[1], point.position[1]);
    // The initial enabled eye value arrives first, then the frequency change that notification 9
    // caused.
    EXPECT_EQ(got.notifications[0].type, QAREL_NOTIFICATION_TYPE_ENABLED_EYE_CHANGED);
    EXPECT_EQ(got.notifications[1].type, QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED);

    // The device is destroyed before the live count is checked, and only then is the peer told to
    // quit.
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(counted.live, 1);
    peer.say("quit");
}

TEST(MainRoad, LostLinkNeitherSpinsNorBlocksAndAReconnectBringsDataBack) {
    const std::string url = "qarel-prp://" + fake_prp_unique_name("lost");
    // Held in a unique_ptr so that reset() can kill the peer mid-test and a new one can later
    // serve the same url.
    auto peer = std::make_unique<child_process>();
    ASSERT_TRUE(peer->start(FAKE_PRP_SERVICE_PATH, peer_arguments(url)));
    ASSERT_EQ(peer->line_with("READY"), "READY");
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(qarel_device_create(counted.api, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_NO_ERROR);
    collected got;
    ASSERT_EQ(qarel_stream_subscribe(device, QAREL_STREAM_GAZE_DATA, on_gaze, &got), QAREL_ERROR_NO_ERROR);
    peer.reset();  // killed

    // The dead link is readable: processing finds it lost.
    qarel_error_t processed = QAREL_ERROR_NO_ERROR;
    // Waits and processes up to 100 times until processing stops returning success; the first
    // failure must be CONNECTION_FAILED.
    for (int i = 0; i < 100 && processed == QAREL_ERROR_NO_ERROR; ++i) {
        qarel_wait_for_callbacks(1, &device);
        processed = qarel_device_process_callbacks(device);
    }
    EXPECT_EQ(processed, QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(device_connection_lost(device));
    // Once the link is lost, no initial values stay queued for delivery.
    EXPECT_EQ(notification_initial_values_buffer_get_count(&device->initial_values), 0u);
    // From now on the wait sleeps its time-out instead of returning at once.
    EXPECT_EQ(qarel_wait_for_callbacks(1, &device), QAREL_ERROR_TIMED_OUT);
    // With no service listening, the reconnect fails and the device stays lost, so the next wait
    // still times out and processing still fails.
    EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(qarel_wait_for_callbacks(1, &device), QAREL_ERROR_TIMED_OUT);
    EXPECT_NE(qarel_device_process_callbacks(device), QAREL_ERROR_NO_ERROR);

    peer = std::make_unique<child_process>();
    ASSERT_TRUE(peer->start(FAKE_PRP_SERVICE_PATH, peer_arguments(url)));
    ASSERT_EQ(peer->line_with("READY"), "READY");
    ASSERT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
    // rfind with position 0 is a prefix test: the new peer's first request on channel 0 shows that
    // the reconnect spoke to it.
    EXPECT_EQ(peer->line_with("REQUEST 0 ").rfind("REQUEST 0 ", 0), 0u);
    peer->say("push stream 6 10");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Pumps on this thread until the 10 pushed rows arrive or 10 seconds pass; every processing
    // step must succeed now that the link is back.
    while (got.size(got.gaze) < 10 && std::chrono::steady_clock::now() < end) {
        qarel_wait_for_callbacks(1, &device);
        ASSERT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_NO_ERROR);
    }
    EXPECT_EQ(got.size(got.gaze), 10u);
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    peer->say("quit");
}

// A sink that holds the pump's report of the lost link until released, as a
// slow log writer does. Other lines pass.
struct holding_sink {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    static void on_log(void* self, qarel_log_level_t, const char* text) {
        auto* sink = static_cast<holding_sink*>(self);
        // Only the pump's report from process_step is held; every other log line returns at once.
        if (std::string(text).find("in function \"process_step\"") == std::string::npos) return;
        std::unique_lock<std::mutex> hold(sink->lock);
        // After release() a later report passes straight through, so the pump cannot block a
        // second time.
        if (sink->released) return;
        sink->holding = true;
        sink->changed.notify_all();
        // Blocks the logging thread, which is the pump, until release() sets released.
        sink->changed.wait(hold, [sink] { return sink->released; });
    }
    // Returns only once the pump is inside on_log, which proves it has found the loss and is still
    // reporting it.
    void wait_holding() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return holding; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
};

// The reconnect ends while the pump still reports the loss it found on the
// old link: the late report leaves the new link healthy, so the wait
// watches it and returns as soon as a row is there.
TEST(MainRoad, AReconnectThatEndsDuringTheLossReportLeavesTheDeviceHealthy) {
    const std::string url = "qarel-prp://" + fake_prp_unique_name("late");
    auto peer = std::make_unique<child_process>();
    ASSERT_TRUE(peer->start(FAKE_PRP_SERVICE_PATH, peer_arguments(url)));
    ASSERT_EQ(peer->line_with("READY"), "READY");
    holding_sink sink;
    const qarel_custom_log_t log{&sink, holding_sink::on_log};
    qarel_api_t* api = nullptr;
    // The API is given the holding sink as its log, so the pump's loss report reaches on_log.
    ASSERT_EQ(qarel_api_create(&api, nullptr, &log), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(qarel_device_create(api, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device), QAREL_ERROR_NO_ERROR);
    collected got;
    ASSERT_EQ(qarel_stream_subscribe(device, QAREL_STREAM_GAZE_DATA, on_gaze, &got), QAREL_ERROR_NO_ERROR);

    std::atomic<bool> stopping{false};
    std::thread pump([&] {
        while (!stopping) {
            qarel_wait_for_callbacks(1, &device);
            qarel_device_process_callbacks(device);
        }
    });
    peer.reset();  // killed: the pump finds the link lost and reports it
    // The test blocks here until the pump is held mid-report; the new peer and the reconnect then
    // finish while that report for the old link is still pending.
    sink.wait_holding();
    peer = std::make_unique<child_process>();
    ASSERT_TRUE(peer->start(FAKE_PRP_SERVICE_PATH, peer_arguments(url)));
    ASSERT_EQ(peer->line_with("READY"), "READY");
    EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
    // Released only after the reconnect returned, so the late report runs against the new link.
    sink.release();
    stopping = true;
    // This join would never return if the sink were still holding the pump.
    pump.join();
    EXPECT_FALSE(device_connection_lost(device));

    peer->say("push stream 6 1");
    bool woken = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size(got.gaze) == 0 && std::chrono::steady_clock::now() < end) {
        // woken stays true once any wait returned NO_ERROR instead of timing out, showing that the
        // wait watched the new link when a row arrived.
        woken = qarel_wait_for_callbacks(1, &device) == QAREL_ERROR_NO_ERROR || woken;
        EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_NO_ERROR);
    }
    EXPECT_EQ(got.size(got.gaze), 1u);
    EXPECT_TRUE(woken) << "every wait timed out with the row waiting";
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    // The device is destroyed before the API it was created from.
    EXPECT_EQ(qarel_api_destroy(api), QAREL_ERROR_NO_ERROR);
    peer->say("quit");
}

}  // namespace
