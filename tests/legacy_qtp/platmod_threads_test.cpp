// The module's threads at once over the client fakes: a pump delivering
// gaze and head poses, a thread subscribing and unsubscribing (head pose
// too), one reconnecting and one handing in display-area notifications; and
// two threads subscribing one slot while the services link keeps failing and
// coming back. Meant for ThreadSanitizer.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "test_api.h"
#include "fake_services_client.h"
#include "fake_tracker_client.h"

namespace {

void ignore_log(void*, int32_t, const char*) {}

std::atomic<int> delivered{0};

template <typename Record>
void count(const Record*, void*) {
    ++delivered;
}

void check_point(const platmod_stream_gaze_point_t* p, void*) {
    ++delivered;
    EXPECT_FALSE(std::isnan(p->x));
}

// A module started over the fakes, with a services link offering head pose.
struct platmod_threads : ::testing::Test {
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;

    void SetUp() override {
        fake_tracker::reset();
        fake_services::reset();
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        const platmod_create_config_t config{api.get(),   nullptr, nullptr, nullptr, "qarel-qtp://fake", "device-22",
                                             memory, PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}),
                  PLATMOD_ERROR_NO_ERROR);
    }
    void TearDown() override {
        EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
        platmod_destroy(platmod);
        std::free(memory);
    }
};

TEST_F(platmod_threads, PumpSubscribesReconnectsAndNotificationsAtOnce) {
    tracker_t* tracker = platmod->tracker;

    // Each pump step brings one gaze sample with both eyes valid.
    std::atomic<int64_t> clock{1'000'000};
    fake_tracker::script_always(tracker_process_data,
                                fake_tracker::during({[&clock](void* client, void* user) {
                                    tracker_gaze_data_t s{};
                                    s.timestamp_us = clock += 833;
                                    s.eye[0].gaze_point[0] = 0.4f;
                                    s.eye[1].gaze_point[0] = 0.6f;
                                    fake_tracker::gaze(s)(client, user);
                                }}));
    // And each drain of the services link one head pose.
    oxsp_op_subscription_headpose_t pose{};
    pose.position_validity = pose.rotation_x_validity = pose.rotation_y_validity = pose.rotation_z_validity = 1;
    fake_services::script_always(services_process_subscriptions,
                                 fake_services::during({fake_services::head_pose(pose)}));

    constexpr int kRounds = 200;
    std::atomic<bool> done{false};
    std::atomic<int> pump_failures{0};
    std::thread pump([&] {
        while (!done) {
            if (platmod_process(platmod, 0) != PLATMOD_ERROR_NO_ERROR) ++pump_failures;
            (void)platmod_data_in_buffer(platmod);
        }
    });
    // Head pose's subscribe reads the services link's features while the
    // reconnect below rewrites them.
    std::thread subscriber([&] {
        for (int i = 0; i < kRounds; ++i) {
            platmod_stream_gaze_point_subscribe(platmod, 0, check_point, nullptr);
            platmod_stream_gaze_origin_subscribe(platmod, 0, count<platmod_stream_gaze_origin_t>, nullptr);
            platmod_stream_user_presence_subscribe(platmod, 0, count<platmod_stream_user_presence_t>, nullptr);
            platmod_stream_head_pose_subscribe(platmod, 0, count<platmod_stream_head_pose_t>, nullptr);
            std::this_thread::yield();
            platmod_stream_head_pose_unsubscribe(platmod, 0);
            platmod_stream_user_presence_unsubscribe(platmod, 0);
            platmod_stream_gaze_origin_unsubscribe(platmod, 0);
            platmod_stream_gaze_point_unsubscribe(platmod, 0);
        }
    });
    std::thread reconnector([&] {
        for (int i = 0; i < kRounds / 4; ++i) EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    });
    std::thread notifier([&] {
        tracker_notification_t n{};
        n.type = TRACKER_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED;
        for (int i = 0; i < kRounds; ++i) {
            fake_tracker::run(tracker, fake_tracker::notification(n));
            // What the notification's cache stage does with a new area.
            const float tilt = static_cast<float>(i % 10);
            const platmod_display_area_t area{{-200, 300, tilt}, {200, 300, tilt}, {-200, 0, 0}};
            platmod_lock state(platmod->state_mutex);
            platmod_update_view_transform(platmod, area);
        }
    });
    subscriber.join();
    reconnector.join();
    notifier.join();
    done = true;
    pump.join();

    EXPECT_EQ(pump_failures, 0);
    EXPECT_GT(delivered, 0);
}

// Two threads subscribe the same stream over and over, while the pump finds
// the services link failing at every drain and reconnects bring it back: the
// pump never fails, and once both threads are done no gaze reference is left
// behind.
TEST_F(platmod_threads, TwoSubscribersOfOneSlotBesideAFailingServicesLink) {
    fake_services::script_always(services_process_subscriptions,
                                 fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));

    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::atomic<int> pump_failures{0};
    std::thread pump([&] {
        while (!done) {
            if (platmod_process(platmod, 0) != PLATMOD_ERROR_NO_ERROR) ++pump_failures;
            platmod_transports_t t{};
            if (platmod_get_wait_objects(platmod, &t) == 0) platmod_release_wait_objects(platmod);
        }
    });
    std::atomic<int> subscribed{0};
    auto subscriber = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (platmod_stream_gaze_point_subscribe(platmod, 0, check_point, nullptr) == PLATMOD_ERROR_NO_ERROR) {
                ++subscribed;
                std::this_thread::yield();
                EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
            }
            platmod_stream_head_pose_subscribe(platmod, 0, count<platmod_stream_head_pose_t>, nullptr);
            platmod_stream_head_pose_unsubscribe(platmod, 0);
        }
    };
    std::thread first(subscriber);
    std::thread second(subscriber);
    std::thread reconnector([&] {
        for (int i = 0; i < kRounds / 10; ++i) EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    });
    first.join();
    second.join();
    reconnector.join();
    done = true;
    pump.join();

    EXPECT_EQ(pump_failures, 0);
    EXPECT_GT(subscribed, 0);
    EXPECT_EQ(platmod->gaze_references, 0);
    EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_GAZE_POINT].callback, nullptr);
}

}  // namespace
