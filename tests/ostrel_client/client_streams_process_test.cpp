// Public streams, notifications and the wearable fallback over the fake
// platform-runtime service in another process: typed callbacks fed by a pump
// thread, and the start and stop requests the service saw.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "child_process.h"
#include "fake_prp_service.h"

namespace {

// Tallies written by the callbacks on the pump thread and read by the test thread: the three
// counters are atomic, and the notification types sit behind the mutex, which notification_count
// takes as well.
struct counts {
    std::atomic<int> points{0};
    std::atomic<int> consumer{0};
    std::atomic<int> advanced{0};
    std::mutex lock;
    std::vector<qarel_notification_type_t> notifications;
    size_t notification_count() {
        std::lock_guard<std::mutex> hold(lock);
        return notifications.size();
    }
};

// Polls done every millisecond for up to ten seconds and returns false on timeout; the deadline is
// tested only after a false result, so a condition met on the last poll still passes.
template <typename Done>
bool eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// (operation, selector) of every request line the peer printed.
std::vector<std::pair<uint32_t, uint32_t>> requests_until_exit(child_process& peer) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // Each call gives the next line holding "REQUEST 0 "; an empty result ends the loop, and the
    // caller reaches this only after telling the peer to quit.
    for (std::string line = peer.line_with("REQUEST 0 "); !line.empty(); line = peer.line_with("REQUEST 0 ")) {
        // substr(10) drops the ten characters of "REQUEST 0 ", leaving the transaction, operation
        // and selector numbers in that order.
        std::istringstream in(line.substr(10));
        uint32_t transaction = 0, operation = 0, selector = 0;
        in >> transaction >> operation >> selector;
        out.emplace_back(operation, selector);
    }
    return out;
}

TEST(PublicStreamsProcess, TypedCallbacksNotificationsAndTheWearableFallback) {
    const std::string url = "qarel-prp://" + fake_prp_unique_name("pubs");
    child_process peer;
    // The flags shape what the service offers at connect: the subscriptions below need stream 3,
    // compound stream 1 and the notifiable properties listed after --notify.
    ASSERT_TRUE(peer.start(FAKE_PRP_SERVICE_PATH, {"fake-prp-service", "--url", url, "--commands", "22", "--streams",
                                                   "3", "--compounds", "1", "--notify", "9,11,16"}));
    ASSERT_EQ(peer.line_with("READY"), "READY");
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(qarel_device_create(counted.api, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_NO_ERROR);
    // One counts object is the user data of all four callbacks.
    counts got;
    ASSERT_EQ(qarel_gaze_point_subscribe(
                  device, [](const qarel_gaze_point_t*, void* self) { ++static_cast<counts*>(self)->points; }, &got),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_wearable_consumer_data_subscribe(
                  device, [](const qarel_wearable_consumer_data_t*, void* self) { ++static_cast<counts*>(self)->consumer; },
                  &got),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_wearable_advanced_data_subscribe(
                  device, [](const qarel_wearable_advanced_data_t*, void* self) { ++static_cast<counts*>(self)->advanced; },
                  &got),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_notifications_subscribe(
                  device,
                  [](const qarel_notification_t* n, void* self) {
                      auto* c = static_cast<counts*>(self);
                      std::lock_guard<std::mutex> hold(c->lock);
                      c->notifications.push_back(n->type);
                  },
                  &got),
              QAREL_ERROR_NO_ERROR);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Callbacks run only when this thread pumps: each pass waits on the one device, then runs its
    // queued callbacks. A timeout is part of the normal loop, so only other errors count as
    // failures, which are checked once the thread is joined.
    std::thread pump([&] {
        while (!stop) {
            const qarel_error_t waited = qarel_wait_for_callbacks(1, &device);
            if (waited != QAREL_ERROR_NO_ERROR && waited != QAREL_ERROR_TIMED_OUT) ++failures;
            if (qarel_device_process_callbacks(device) != QAREL_ERROR_NO_ERROR) ++failures;
        }
    });
    // The two first values of 9 and 16 (11 is served as a property).
    EXPECT_TRUE(eventually([&] { return got.notification_count() == 2; }));
    // Fifty samples on stream 3 must come back as fifty gaze-point callbacks.
    peer.say("push stream 3 50");
    // Each of the 20 compound packages feeds both wearable subscribers, hence 20 consumer and 20
    // advanced records.
    peer.say("push compound 1 20");
    // A change of property 9 makes the third notification, after the two first values; its type is
    // checked after the join.
    peer.say("push notification 9 1");
    EXPECT_TRUE(eventually(
        [&] { return got.points == 50 && got.consumer == 20 && got.advanced == 20 && got.notification_count() == 3; }));
    // Stopping and joining the pump before notifications.back() is read means no callback is still
    // writing to the vector.
    stop = true;
    pump.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(got.notifications.back(), QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED);

    // The compound stream stays started until the second wearable subscriber leaves, so these two
    // unsubscribes send only one stop.
    EXPECT_EQ(qarel_wearable_consumer_data_unsubscribe(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_wearable_advanced_data_unsubscribe(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_gaze_point_unsubscribe(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_notifications_unsubscribe(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    // After quit the peer exits, which ends the request lines read below.
    peer.say("quit");

    size_t compound_starts = 0, compound_stops = 0, notification_starts = 0, notification_stops = 0;
    for (const auto& [operation, selector] : requests_until_exit(peer)) {
        if (operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) continue;
        // Adding each bool counts one for every matching selector.
        compound_starts += selector == PRP_COMMAND_ENUM_COMPOUND_STREAM_START;
        compound_stops += selector == PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP;
        notification_starts += selector == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START;
        notification_stops += selector == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP;
    }
    // One compound start per wearable subscription, and one notification start and one stop each
    // for 9 and 16, since 11 is served as a property.
    EXPECT_EQ(compound_starts, 2u);
    EXPECT_EQ(compound_stops, 1u);  // only once the second subscriber has gone
    EXPECT_EQ(notification_starts, 2u);
    EXPECT_EQ(notification_stops, 2u);
}

}  // namespace
