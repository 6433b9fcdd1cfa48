// The client fakes keep their promises: scripted replies in order, outputs
// and items delivered, callbacks run on the calling thread during a request,
// and the call log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_services_client.h"
#include "fake_tracker_client.h"

namespace {

struct seen_t {
    // Everything the callbacks saw, in order, as short text lines that a test can compare with one
    // vector.
    std::vector<std::string> events;
    tracker_device_info_t info{};
    tracker_error_t setup_result = TRACKER_ERROR_NO_ERROR;
};

int on_notification(void* user_data, const tracker_notification_t* n) {
    static_cast<seen_t*>(user_data)->events.push_back("notification " + std::to_string(n->type));
    // Returns 1 from each callback; the call log records this as the callback's result, as checked
    // after the process-data call.
    return 1;
}

int on_gaze(void* user_data, const tracker_gaze_data_t* row) {
    static_cast<seen_t*>(user_data)->events.push_back("gaze " + std::to_string(row->timestamp_us));
    return 1;
}

void on_type(const tracker_stream_type_t* type, void* user_data) {
    static_cast<seen_t*>(user_data)->events.push_back(std::string("type ") + type->name);
}

// The post-connect callback: a failed device info query returns early, before any stream types are
// enumerated.
tracker_error_t setup(tracker_t* tracker, void* user_data) {
    auto* seen = static_cast<seen_t*>(user_data);
    const tracker_error_t info = tracker_get_device_info(tracker, &seen->info);
    if (info != TRACKER_ERROR_NO_ERROR) return info;
    return tracker_enumerate_stream_types(tracker, on_type, seen);
}

struct FakeTracker : ::testing::Test {
    void SetUp() override { fake_tracker::reset(); }
    // Caller-supplied storage for the tracker; on success the fake's handle is the start of this
    // block.
    alignas(16) unsigned char memory[TRACKER_MEMORY_SIZE]{};
    seen_t seen;
    // A config whose callbacks all write into this fixture's seen record.
    tracker_config_t config_with_callbacks() {
        tracker_config_t config{};
        std::strcpy(config.url, "qarel-qtp://fake");
        config.user_data = &seen;
        config.notification_callback = on_notification;
        config.gaze_callback = on_gaze;
        return config;
    }
};

TEST_F(FakeTracker, CreateRunsThePostConnectCallbackWithScriptedAnswersAndInjectedNotifications) {
    tracker_device_info_t info{};
    std::strcpy(info.serial_number, "SN-1");
    fake_tracker::script(tracker_get_device_info, fake_tracker::output(info));
    tracker_stream_type_t gaze{TRACKER_STREAM_ID_GAZE, 1, "gaze", ""};
    // One stream type item; the notification is added to run during the same enumeration request.
    fake_tracker::reply_t types = fake_tracker::items({fake_tracker::bytes(gaze)});
    tracker_notification_t n{};
    n.type = TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED;
    types.during.push_back(fake_tracker::notification(n));
    fake_tracker::script(tracker_enumerate_stream_types, types);

    const tracker_config_t config = config_with_callbacks();
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, {}, memory, sizeof memory, setup, &seen),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker, reinterpret_cast<tracker_t*>(memory));
    EXPECT_EQ(fake_tracker::last_tracker(), tracker);
    EXPECT_STREQ(seen.info.serial_number, "SN-1");
    // The notification, shown by its numeric value, comes before the type item, because actions in
    // during run before the items are handed out.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"notification 7", "type gaze"}));
    // The injected notification is logged as a callback entry after the request it ran inside.
    EXPECT_EQ(fake_tracker::call_names(),
              (std::vector<std::string>{"tracker_create", "tracker_get_device_info", "tracker_enumerate_stream_types",
                                        "callback:notification"}));
    EXPECT_EQ(fake_tracker::calls_of(tracker_create)[0].input_text(), "qarel-qtp://fake");
    // Both queued replies were used up, so no script is left over for a later call.
    EXPECT_EQ(fake_tracker::pending(), 0u);

    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    // Destroying the tracker clears the fake's record of the last tracker created.
    EXPECT_EQ(fake_tracker::last_tracker(), nullptr);
}

TEST_F(FakeTracker, AFailingCallbackFailsTheCreateWithItsResult) {
    fake_tracker::script(tracker_get_device_info, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
    const tracker_config_t config = config_with_callbacks();
    tracker_t* tracker = nullptr;
    // get_device_info is scripted to fail, so setup returns that error before enumerating, and the
    // create fails with the same error.
    EXPECT_EQ(tracker_create(&tracker, &config, nullptr, {}, memory, sizeof memory, setup, &seen),
              TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(tracker, nullptr);
    // The log entry for the create holds the result the caller got.
    EXPECT_EQ(fake_tracker::calls_of(tracker_create)[0].result, TRACKER_ERROR_OPERATION_FAILED);
}

TEST_F(FakeTracker, AScriptedCreateFailureRunsNoCallback) {
    fake_tracker::script(tracker_create, fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED));
    const tracker_config_t config = config_with_callbacks();
    tracker_t* tracker = nullptr;
    EXPECT_EQ(tracker_create(&tracker, &config, nullptr, {}, memory, sizeof memory, setup, &seen),
              TRACKER_ERROR_CONNECTION_FAILED);
    // setup never ran, because the scripted create failure came first.
    EXPECT_EQ(fake_tracker::count(tracker_get_device_info), 0u);
    // Argument checks come before the script, as in the real client.
    EXPECT_EQ(tracker_create(&tracker, &config, nullptr, {}, memory, TRACKER_MEMORY_SIZE - 1, setup, &seen),
              TRACKER_ERROR_BUFFER_TOO_SMALL);
}

TEST_F(FakeTracker, QueuedRepliesGoFirstThenTheStandingOneAndInputsAreLogged) {
    const tracker_config_t config = config_with_callbacks();
    tracker_t* tracker = nullptr;
    // A null setup callback is accepted and simply not run.
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, {}, memory, sizeof memory, nullptr, nullptr), 0);
    fake_tracker::script_always(tracker_gaze_start, fake_tracker::fails(TRACKER_ERROR_NOT_SUPPORTED));
    // fails() here just builds a reply with a success code; as a queued reply it is served once,
    // before the standing reply.
    fake_tracker::script(tracker_gaze_start, fake_tracker::fails(TRACKER_ERROR_NO_ERROR));
    EXPECT_EQ(tracker_gaze_start(tracker), TRACKER_ERROR_NO_ERROR);
    // With the queue empty, the standing reply answers this call and every later one.
    EXPECT_EQ(tracker_gaze_start(tracker), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_gaze_start(tracker), TRACKER_ERROR_NOT_SUPPORTED);

    EXPECT_EQ(tracker_set_frequencies(tracker, 60, 120), TRACKER_ERROR_NO_ERROR);
    const auto set = fake_tracker::calls_of(tracker_set_frequencies);
    ASSERT_EQ(set.size(), 1u);
    // Inputs are packed back to back after the tracker argument: the first uint32 at offset 0, the
    // second at offset 4.
    EXPECT_EQ(set[0].input_as<uint32_t>(0), 60u);
    EXPECT_EQ(set[0].input_as<uint32_t>(4), 120u);
    EXPECT_EQ(tracker_set_device_name(tracker, "lab"), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::calls_of(tracker_set_device_name)[0].input_text(), "lab");

    // The scripted output is copied over the caller's output record and must be exactly that
    // record's size, or the fake aborts.
    fake_tracker::script(tracker_get_frequencies, fake_tracker::reply_t{0, fake_tracker::frequency_pair(30, 90)});
    uint32_t first = 0, second = 0;
    EXPECT_EQ(tracker_get_frequencies(tracker, &first, &second), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(first, 30u);
    EXPECT_EQ(second, 90u);

    uint32_t version = 0;
    // The protocol version is set directly on the fake instead of through a scripted reply.
    fake_tracker::set_protocol_version(0x10003);
    EXPECT_EQ(tracker_get_protocol_version(tracker, &version), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(version, 0x10003u);
    tracker_destroy(tracker);
}

TEST_F(FakeTracker, RowsFedThroughTheProcessDataReplyReachTheirCallbacks) {
    const tracker_config_t config = config_with_callbacks();
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, {}, memory, sizeof memory, nullptr, nullptr), 0);
    tracker_gaze_data_t row{};
    row.timestamp_us = 42;
    // The gaze row is delivered during the request, so its callback runs on this thread before
    // tracker_process_data returns.
    fake_tracker::script(tracker_process_data, fake_tracker::during({fake_tracker::gaze(row)}));
    EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"gaze 42"}));
    const auto names = fake_tracker::call_names();
    EXPECT_EQ(names.back(), "callback:gaze");
    EXPECT_EQ(fake_tracker::calls().back().result, 1);

    tracker_transports_t transports{};
    ASSERT_EQ(tracker_acquire_transports(tracker, &transports), TRACKER_ERROR_NO_ERROR);
    // Acquiring the transports reports that their lock is now held.
    EXPECT_TRUE(transports.lock_taken);
    fake_tracker::raise(tracker, fake_tracker::WAIT_DATA_ARRIVED);
    transport_wait_object_t* objects[] = {transports.data_arrived_wait};
    int ready = -1;
    // The wait returns the index of the signalled object in the array passed in, here 0.
    EXPECT_EQ(transport_wait(objects, 1, 5'000'000, &ready), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(ready, 0);
    tracker_destroy(tracker);
}

struct pose_seen_t {
    int poses = 0;
    uint64_t last = 0;
};

// Counts head poses and keeps the time stamp of the last one.
void on_pose(void* user_data, const oxsp_op_subscription_headpose_t* pose) {
    auto* seen = static_cast<pose_seen_t*>(user_data);
    ++seen->poses;
    seen->last = pose->timestamp;
}

TEST(FakeServices, InitKeepsTheUrlPointerAndOfferedFeaturesAndPosesArriveWhileProcessing) {
    // There is no fixture here, so the services fake is reset by hand.
    fake_services::reset();
    fake_services::offer({SERVICES_FEATURE_HEAD_POSE, SERVICES_FEATURE_NOTIFY_STREAM_STATUS});
    fake_services::script(services_init, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
    static services_t client{};
    const char url[] = "qarel-qtp://fake";
    // The scripted failure answers only this first init, and it leaves no offered features visible
    // on the client.
    EXPECT_EQ(services_init(nullptr, &client, url, on_pose, nullptr), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_FALSE(services_supports_feature(&client, SERVICES_FEATURE_HEAD_POSE));
    // The queue is now empty and no standing reply was set, so the default reply with result 0
    // lets init succeed.
    ASSERT_EQ(services_init(nullptr, &client, url, on_pose, nullptr), SERVICES_ERROR_NO_ERROR);
    // Compares addresses: the client keeps the caller's url pointer rather than a copy.
    EXPECT_EQ(client.device_url, url);
    EXPECT_TRUE(services_supports_feature(&client, SERVICES_FEATURE_HEAD_POSE));
    // Only the offered features are reported; profiles were never offered.
    EXPECT_FALSE(services_supports_feature(&client, SERVICES_FEATURE_PROFILES));

    const oxsp_stream_t started[] = {OXSP_STREAM_GAZE_POINT};
    EXPECT_EQ(services_notify_stream_status(&client, started, 1, nullptr, 0), SERVICES_ERROR_NO_ERROR);
    const auto notify = fake_services::calls_of(services_notify_stream_status)[0];
    // The packed inputs read as: started count at offset 0, its one stream at offset 4, and the
    // stopped count 0 at offset 8 (the null array adds no bytes).
    EXPECT_EQ(notify.input_as<int32_t>(0), 1);
    EXPECT_EQ(notify.input_as<uint32_t>(4), static_cast<uint32_t>(OXSP_STREAM_GAZE_POINT));
    EXPECT_EQ(notify.input_as<int32_t>(8), 0);

    oxsp_op_subscription_headpose_t pose{};
    pose.timestamp = 77;
    fake_services::script(services_process_subscriptions, fake_services::during({fake_services::head_pose(pose)}));
    pose_seen_t seen;
    // &seen is the user data handed to on_pose while the scripted head pose is delivered.
    EXPECT_EQ(services_process_subscriptions(&client, &seen), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(seen.poses, 1);
    EXPECT_EQ(seen.last, 77u);

    ASSERT_NE(services_acquire_subscription_transport(&client), nullptr);
    fake_services::raise_subscription(&client);
    bool timed_out = true;
    // The raised subscription signal ends the wait before its timeout.
    EXPECT_EQ(services_wait_for_subscriptions(&client, 5'000'000, &timed_out), SERVICES_ERROR_NO_ERROR);
    EXPECT_FALSE(timed_out);
    services_release_subscription_transport(&client);
    EXPECT_EQ(services_term(&client), SERVICES_ERROR_NO_ERROR);
    // Both inits are logged, the failed one included.
    EXPECT_EQ(fake_services::count(services_init), 2u);
}

}  // namespace
