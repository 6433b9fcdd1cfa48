// The services client's subscription channel against the fake services
// process: pushed head poses and device-list changes, unexpected kinds,
// partial frames, the owner's wait, and the acquire/release pair across
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "hex_bytes.h"
#include "oxsp_test_support.h"
#include "services_fixtures.h"

namespace {

using services_subscriptions = services_fixture;

// A head-pose frame built here, to be pushed in pieces.
std::vector<uint8_t> headpose_frame(int64_t timestamp) {
    // The frame comes from the real encoder into a frame_sink rather than from the fake, so a test
    // can cut it at any byte. Position 4,5,6, rotation 7,8,9 and validities 0,1,0 are fixed, and
    // only the timestamp varies from call to call.
    frame_sink frames;
    alignas(16) unsigned char memory[OXSP_CONTEXT_MIN_SIZE];
    oxsp_context_t* ctx = nullptr;
    recording_log log;
    const float position[3] = {4, 5, 6};
    const float rotation[3] = {7, 8, 9};
    const uint32_t validity[3] = {0, 1, 0};
    // If the context cannot be created, an empty vector comes back, and pushing it would deliver
    // no pose.
    if (oxsp_context_create(&ctx, memory, sizeof memory, nullptr, log.setup()) != OXSP_ERROR_NO_ERROR) return {};
    oxsp_subscription_headpose(ctx, 0, timestamp, position, rotation, 1, validity, frame_sink::receive, &frames);
    oxsp_context_destroy(ctx);
    // Only the first frame the encoder emitted is returned, or an empty vector if it emitted none.
    return frames.frames.empty() ? std::vector<uint8_t>{} : frames.frames[0];
}

// Builds a fake command that pushes bytes from up to but not including to, as hex. The length is
// to - from on size_t, so to must not be below from: with from 0 and to equal to cut, the first
// cut bytes go out.
std::string push_raw(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return "push-raw " + hex_string(bytes.data() + from, to - from);
}

TEST_F(services_subscriptions, head_poses_of_both_kinds_reach_the_callback) {
    start_and_init();
    // 4294967298 is 2^32 + 2, so the check below fails if the timestamp is cut to 32 bits anywhere
    // on the way.
    ASSERT_TRUE(fake.command("push-headpose 8 4294967298"));
    ASSERT_TRUE(fake.command("push-headpose 49 77"));
    ASSERT_EQ(drain_until(2), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(data.poses.size(), 2u);
    const oxsp_op_subscription_headpose_t& p = data.poses[0];
    EXPECT_EQ(p.timestamp, 4294967298u);
    // The command carries only two numbers, so these position, rotation and validity values are
    // the ones the fake fills in for push-headpose.
    EXPECT_EQ(p.position_x, 1.5f);
    EXPECT_EQ(p.position_y, 2.5f);
    EXPECT_EQ(p.position_z, 3.5f);
    EXPECT_EQ(p.rotation_x, 0.25f);
    EXPECT_EQ(p.rotation_y, 0.5f);
    EXPECT_EQ(p.rotation_z, 0.75f);
    EXPECT_EQ(p.position_validity, 1u);
    EXPECT_EQ(p.rotation_x_validity, 1u);
    EXPECT_EQ(p.rotation_y_validity, 1u);
    EXPECT_EQ(p.rotation_z_validity, 0u);
    EXPECT_EQ(data.poses[1].timestamp, 77u);
    // The user pointer the callback gets is the one handed to the drain, here &data.
    EXPECT_EQ(data.users[0], &data);
}

TEST_F(services_subscriptions, a_hand_written_head_pose_push) {
    start_and_init();
    // subscription_headpose, id 9, timestamp high 1 and low 2, position_x
    // 1.0; the validities are absent and read as their default, 1.
    const std::vector<uint8_t> body = hex_bytes(
        "10000000"
        "0a00 1000 0400 0c00 0800 0000"
        "0c000000 09000000 14000000 08 000000"
        "0a00 1000 0400 0800 0c00 0000"
        "0c000000 01000000 02000000 0000803f");
    ASSERT_TRUE(fake.command("push-raw " + hex_string(frame_of(body))));
    ASSERT_EQ(drain_until(1), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(data.poses.size(), 1u);
    // A high word of 1 and a low word of 2 give (1 << 32) | 2 = 4294967298, so the two halves are
    // joined in that order.
    EXPECT_EQ(data.poses[0].timestamp, (uint64_t{1} << 32) | 2);
    EXPECT_EQ(data.poses[0].position_x, 1.0f);
    EXPECT_EQ(data.poses[0].position_validity, 1u);
    EXPECT_EQ(data.poses[0].rotation_z_validity, 1u);
}

TEST_F(services_subscriptions, device_list_changes_are_reduced_before_the_callback) {
    start_and_init();
    ASSERT_TRUE(fake.command("push-device-change qarel-qtp://x 2 9 5"));
    ASSERT_TRUE(fake.command("push-device-change qarel-qtp://y 0 3 6"));
    // subscription_device_list_change with change 5 alone, by hand: the
    // builders never write a kind above 2.
    const std::vector<uint8_t> body = hex_bytes(
        "10000000"
        "0a00 1000 0400 0c00 0800 0000"
        "0c000000 00000000 14000000 25 000000"  // id 0, op -> 44, op_type 37
        "0c00 0800 0000 0000 0000 0400"         // vtable: change@4
        "0c000000 05000000");                   // change 5
    ASSERT_TRUE(fake.command("push-raw " + hex_string(frame_of(body))));
    // No poses and three device changes are asked for: the two built pushes and the hand-written
    // one.
    ASSERT_EQ(drain_until(0, 3), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(data.changes.size(), 3u);
    EXPECT_STREQ(data.changes[0].device_url, "qarel-qtp://x");
    EXPECT_EQ(data.changes[0].change, 2u);
    // The pushed 9 arrives as readiness 7 while the 3 below arrives unchanged, so the value is
    // reduced before the callback sees it.
    EXPECT_EQ(data.changes[0].readiness, 7u);
    EXPECT_EQ(data.changes[0].timestamp, 5u);
    EXPECT_EQ(data.changes[1].change, 0u);
    EXPECT_EQ(data.changes[1].readiness, 3u);
    // The parser reads kinds above 2 as 2.
    EXPECT_EQ(data.changes[2].change, 2u);
    // The hand-written frame has no URL, and the callback still gets an empty string, not a null
    // pointer.
    EXPECT_STREQ(data.changes[2].device_url, "");
}

TEST_F(services_subscriptions, unexpected_kinds_are_reported_after_everything_else_is_delivered) {
    start_and_init();
    ASSERT_TRUE(fake.command("push-headpose 8 1"));
    ASSERT_TRUE(fake.command("push-kind 27"));
    // The drain reports UNEXPECTED_MESSAGE for kind 27, yet the pose pushed before it has already
    // been delivered.
    EXPECT_EQ(drain_until(1), SERVICES_ERROR_UNEXPECTED_MESSAGE);
    EXPECT_EQ(data.poses.size(), 1u);

    // The last status set wins: 4, then 5.
    ASSERT_TRUE(fake.command("push-kind 27"));
    ASSERT_TRUE(fake.command("push-kind 1"));
    ASSERT_TRUE(fake.command("push-headpose 8 2"));
    // Kind 1 comes after kind 27 and decides the result, even though a valid pose follows both.
    EXPECT_EQ(drain_until(2), SERVICES_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(data.poses.size(), 2u);
}

TEST_F(services_subscriptions, rejected_bytes_give_2_and_the_next_frame_is_read) {
    start_and_init();
    ASSERT_TRUE(fake.command("push-raw 00112233445566778899aabbccdd"));
    // Bytes that do not form a frame make the drain report CONNECTION_FAILED, yet the channel
    // stays open for the next push.
    EXPECT_EQ(drain_until(1), SERVICES_ERROR_CONNECTION_FAILED);
    ASSERT_TRUE(fake.command("push-headpose 8 3"));
    EXPECT_EQ(drain_until(1), SERVICES_ERROR_NO_ERROR);
    // A single pose shows that the rejected bytes produced nothing.
    EXPECT_EQ(data.poses.size(), 1u);
}

TEST_F(services_subscriptions, one_and_a_half_frames_deliver_the_first_then_the_second) {
    start_and_init();
    const std::vector<uint8_t> one = headpose_frame(10);
    const std::vector<uint8_t> two = headpose_frame(20);
    const std::vector<uint8_t> both = concat(one, two);
    // The cut falls inside the second frame. For example, two 40-byte frames give cut = 40 + 20 =
    // 60.
    const size_t cut = one.size() + two.size() / 2;
    ASSERT_TRUE(fake.command(push_raw(both, 0, cut)));
    ASSERT_EQ(drain_until(1), SERVICES_ERROR_NO_ERROR);
    // A drain with only half a frame pending returns NO_ERROR and delivers nothing, so the partial
    // frame is held rather than rejected.
    EXPECT_EQ(services_process_subscriptions(&client, &data), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(data.poses.size(), 1u);
    ASSERT_TRUE(fake.command(push_raw(both, cut, both.size())));
    ASSERT_EQ(drain_until(2), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(data.poses.size(), 2u);
    EXPECT_EQ(data.poses[1].timestamp, 20u);
    // position_z 6 and rotation_y_validity 1 are what headpose_frame wrote, so the held half and
    // the rest were joined whole.
    EXPECT_EQ(data.poses[1].position_z, 6.0f);
    EXPECT_EQ(data.poses[1].rotation_y_validity, 1u);
}

// Each channel reassembles its own frames: a partial push held across a
// split request answer is completed by its own bytes, and both arrive whole.
TEST_F(services_subscriptions, partial_frames_on_both_channels_interleaved) {
    start_and_init();
    const std::vector<uint8_t> pose = headpose_frame(30);
    const size_t cut = pose.size() / 2;
    ASSERT_TRUE(fake.command(push_raw(pose, 0, cut)));
    bool timed_out = false;
    // Half a frame is enough for the wait to report the channel, even though processing then
    // delivers no pose.
    ASSERT_EQ(services_wait_for_subscriptions(&client, 5'000'000, &timed_out), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(services_process_subscriptions(&client, &data), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(data.poses.empty());

    ASSERT_TRUE(fake.command("display Interleaved 3 4"));
    ASSERT_TRUE(fake.command("script 9 split 100"));
    services_display_info_t info{};
    ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Interleaved");

    // These bytes must join the half kept before the request. Had the request channel taken them,
    // the pose would not arrive intact.
    ASSERT_TRUE(fake.command(push_raw(pose, cut, pose.size())));
    ASSERT_EQ(drain_until(1), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(data.poses.size(), 1u);
    EXPECT_EQ(data.poses[0].timestamp, 30u);
}

TEST_F(services_subscriptions, waiting_reports_a_time_out_or_the_channel) {
    start_and_init();
    bool timed_out = false;
    // With nothing pushed, the short wait returns NO_ERROR and sets timed_out: a timeout is not an
    // error.
    EXPECT_EQ(services_wait_for_subscriptions(&client, 1000, &timed_out), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(timed_out);
    timed_out = false;
    ASSERT_TRUE(fake.command("push-headpose 8 1"));
    // After a push, the same call returns with timed_out left false.
    EXPECT_EQ(services_wait_for_subscriptions(&client, 5'000'000, &timed_out), SERVICES_ERROR_NO_ERROR);
    EXPECT_FALSE(timed_out);
}

TEST_F(services_subscriptions, a_service_gone_makes_the_drain_give_2) {
    start_and_init();
    // Stopping the fake closes the channel, and the drain reports CONNECTION_FAILED.
    fake.stop();
    EXPECT_EQ(drain_until(1), SERVICES_ERROR_CONNECTION_FAILED);
}

// Runs f on a thread of its own and waits for it.
template <class F>
auto on_other_thread(F f) {
    // std::launch::async forces a new thread, and get() blocks until f returns and rethrows
    // whatever it threw.
    return std::async(std::launch::async, f).get();
}

TEST_F(services_subscriptions, an_acquired_channel_is_this_threads_until_it_releases_it) {
    start_and_init();
    ASSERT_TRUE(fake.command("push-headpose 8 1"));
    // Acquiring marks the channel taken for this thread and returns the transport client's own
    // wait object.
    transport_wait_object_t* object = services_acquire_subscription_transport(&client);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object, transport_client_get_wait_object(client.subscription.client));
    EXPECT_TRUE(client.flags[SERVICES_FLAG_SUBSCRIPTION_TAKEN]);
    // Waiting on the returned object shows it works with transport_wait and that the pose is
    // ready.
    ASSERT_EQ(transport_wait(&object, 1, 5'000'000, nullptr), TRANSPORT_ERROR_NO_ERROR);

    // Another thread: its drain returns at once without reading, its acquire
    // gets nothing, and its release (after a NULL acquire) leaves our lock.
    EXPECT_EQ(on_other_thread([&] { return services_process_subscriptions(&client, &data); }),
              SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(data.poses.empty());
    EXPECT_EQ(on_other_thread([&] {
                  transport_wait_object_t* got = services_acquire_subscription_transport(&client);
                  services_release_subscription_transport(&client);
                  return got;
              }),
              nullptr);
    // The other thread's release, after it acquired nothing, left the taken flag set.
    EXPECT_TRUE(client.flags[SERVICES_FLAG_SUBSCRIPTION_TAKEN]);
    EXPECT_EQ(on_other_thread([&] { return services_process_subscriptions(&client, &data); }),
              SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(data.poses.empty());

    services_release_subscription_transport(&client);
    // Only the owner's release clears the flag.
    EXPECT_FALSE(client.flags[SERVICES_FLAG_SUBSCRIPTION_TAKEN]);
    // A second release is no release at all.
    services_release_subscription_transport(&client);
    EXPECT_EQ(on_other_thread([&] { return services_process_subscriptions(&client, &data); }),
              SERVICES_ERROR_NO_ERROR);
    // The pose pushed at the start stayed unread through every blocked drain and arrives only now.
    EXPECT_EQ(data.poses.size(), 1u);
}

// The head-pose callback holds the drain until the test lets it go.
struct blocking_callback {
    std::promise<void> entered;
    std::promise<void> release;
    // The shared_future is taken once from release when the struct is built, so the callback can
    // wait on it while the test later sets release.
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<int> calls{0};

    static void on_headpose(void* user, const oxsp_op_subscription_headpose_t*) {
        auto* self = static_cast<blocking_callback*>(user);
        // Only the first call blocks. calls is atomic, so any later call made during the block
        // returns at once.
        if (self->calls++ == 0) {
            self->entered.set_value();
            self->released.wait();
        }
    }
};

TEST_F(services_subscriptions, tear_down_waits_for_a_drain_in_progress) {
    start_fake();
    blocking_callback blocker;
    ASSERT_EQ(services_init(api.get(), &client, kDeviceUrl, blocking_callback::on_headpose, nullptr),
              SERVICES_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.command("push-headpose 8 1"));
    bool timed_out = false;
    ASSERT_EQ(services_wait_for_subscriptions(&client, 5'000'000, &timed_out), SERVICES_ERROR_NO_ERROR);

    auto drain = std::async(std::launch::async, [&] { return services_process_subscriptions(&client, &blocker); });
    // term starts only once the callback has been entered, so it meets a drain that is still in
    // progress.
    blocker.entered.get_future().wait();
    std::atomic<bool> term_done{false};
    auto term = std::async(std::launch::async, [&] {
        services_term(&client);
        term_done = true;
    });
    // While the callback runs the subscription channel is still there.
    EXPECT_NE(client.subscription.client, nullptr);
    EXPECT_FALSE(term_done);
    blocker.release.set_value();
    // Once released, the drain finishes normally, and only after that does term clear the
    // subscription client and sif.
    EXPECT_EQ(drain.get(), SERVICES_ERROR_NO_ERROR);
    term.get();
    EXPECT_TRUE(term_done);
    EXPECT_EQ(client.subscription.client, nullptr);
    EXPECT_EQ(client.sif, nullptr);
}

// A request answered a second late runs on another thread: the clear returns
// only once it has finished, so its answer is in the caller's record by then.
TEST_F(services_subscriptions, clear_callback_buffers_returns_1_once_no_request_runs) {
    start_and_init();
    // With no request running, the clear returns 1 straight away.
    EXPECT_EQ(services_clear_callback_buffers(&client), 1);
    ASSERT_TRUE(fake.command("display Finished 1 1"));
    ASSERT_TRUE(fake.command("script 9 delay 1000"));
    services_display_info_t info{};
    auto request = std::async(std::launch::async, [&] { return services_get_display_info(&client, &info); });
    // Waiting until the fake logs the request makes the clear below start while that request is in
    // flight.
    ASSERT_TRUE(fake.wait_for("REQ 9"));
    EXPECT_EQ(services_clear_callback_buffers(&client), 1);
    // This is checked before request.get(), so the name can only be there because the clear waited
    // for the answer to be stored.
    EXPECT_STREQ(info.name, "Finished");
    EXPECT_EQ(request.get(), SERVICES_ERROR_NO_ERROR);
}

}  // namespace
