// Clock samples over the time-sync link against the fake device: the lazy
// link, stale and late replies, replies that fail their checks, silence, and
// an exchange made while a main-link operation waits for its answer.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tracker_fixtures.h"

namespace {

// Each test starts with a connected tracker whose fake device's clock reads 5'000'123 µs, so a
// sample taken without moving the clock must report exactly that device time. The clock is set
// before connecting, and a failed connect stops the test in SetUp.
struct timesync : ::testing::Test {
    connected_tracker t;
    tracker_timesync_t sample{};

    void SetUp() override {
        t.device.set_clock_us(5'000'123);
        ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
    }
    // Queues one entry on the device's time-sync script. By the tests below, count is how many
    // queries the action covers (ignore with 3 leaves three sends unanswered) and delay_ms is how
    // late a late reply comes.
    void script(fake_timesync_action action, int count = 1, int delay_ms = 0) {
        t.device.push_timesync_script({action, count, delay_ms});
    }
    // The tracker's time-sync client is null until the first exchange, and again after an exchange
    // that failed.
    bool link_open() const { return t.tracker->timesync_client != nullptr; }
    // Requires an open link, since it asks the client for its wait object. It is true only if
    // transport_wait reports no error within timeout_us, which here means that a reply has reached
    // the link.
    bool link_readable(uint64_t timeout_us) {
        transport_wait_object_t* objects[] = {
            transport_client_get_wait_object(t.tracker->timesync_client)};
        return transport_wait(objects, 1, timeout_us, nullptr) == TRANSPORT_ERROR_NO_ERROR;
    }
};

TEST_F(timesync, FirstUseOpensTheLinkAndLaterOnesKeepIt) {
    EXPECT_FALSE(link_open());
    EXPECT_EQ(t.device.accepted_timesync_links(), 0u);
    // Taken from the tracker's own clock source, so that it can be compared with the sample's host
    // times.
    int64_t before = sif_get_timestamp_us(t.tracker->sif);
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    // Kept so that the second exchange can be shown to carry a different id.
    const uint32_t first_id = t.tracker->timesync_transaction_id;
    EXPECT_EQ(sample.device_time, 5'000'123);
    EXPECT_GE(sample.system_request_time, before);
    EXPECT_GE(sample.system_response_time, sample.system_request_time);
    // The device took the link's first byte, 3, as a time-sync link.
    EXPECT_EQ(t.device.accepted_timesync_links(), 1u);
    EXPECT_TRUE(link_open());

    t.device.set_clock_us(6'000'000);
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.device_time, 6'000'000);
    EXPECT_EQ(t.device.accepted_timesync_links(), 1u);
    EXPECT_EQ(t.device.timesync_queries(), 2u);
    // Each exchange takes a new id, the one the device's reply carried.
    EXPECT_NE(t.tracker->timesync_transaction_id, first_id);
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(timesync, LateReplyOfOneExchangeIsDrainedBeforeTheNext) {
    // The first query is answered after 2.5 s: the second send, 1 s in, gets
    // the answer that decides, and the late one stays in the link.
    script(fake_timesync_action::late, 1, 2500);
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    // The first send's answer is 2.5 s late, so the tracker sends a second time and that send's
    // prompt answer decides the exchange.
    EXPECT_EQ(t.device.timesync_queries(), 2u);
    // Waits up to 10 s for the late reply to reach the link. The next exchange must then drain it
    // rather than take it as its own reply.
    ASSERT_TRUE(link_readable(10'000'000));

    // It succeeds on the same single link and logs nothing, so the stale reply neither decides it
    // nor counts as a failure.
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.device.accepted_timesync_links(), 1u);
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(timesync, ReplyOnlyToTheSecondSendKeepsTheFirstRequestTime) {
    // Only the first query goes unanswered, so exactly two sends are made.
    script(fake_timesync_action::ignore);
    int64_t before = sif_get_timestamp_us(t.tracker->sif);
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.device.timesync_queries(), 2u);
    EXPECT_GE(sample.system_request_time, before);
    // Taken before the first send, so the first wait's full second lies
    // between the two host times.
    EXPECT_GE(sample.system_response_time - sample.system_request_time, 1'000'000);
}

TEST_F(timesync, TwoRepliesInOneReadAreTakenAsTwoAndTheFirstDecides) {
    // Both replies arrive in one read. The sample still shows the device clock of the first one,
    // and the link stays open.
    script(fake_timesync_action::two_in_one);
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.device_time, 5'000'123);
    EXPECT_TRUE(link_open());
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(timesync, RepliesThatFailTheirChecksCloseTheLinkAndTheNextCallReopensIt) {
    // For each case, reported_by_check is the error that on_timesync_data logs. The exchange
    // itself returns OPERATION_FAILED in every case.
    const struct {
        const char* name;
        fake_timesync_action action;
        tracker_error_t reported_by_check;
    } cases[] = {
        {"17 bytes", fake_timesync_action::short_reply, TRACKER_ERROR_OPERATION_FAILED},
        {"another id", fake_timesync_action::wrong_id, TRACKER_ERROR_INTERNAL},
        {"kind 2", fake_timesync_action::kind_version, TRACKER_ERROR_INTERNAL},
    };
    for (const auto& c : cases) {
        // Cleared so that the error counts below refer to this case alone.
        t.log.clear();
        script(c.action);
        EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_OPERATION_FAILED) << c.name;
        EXPECT_FALSE(link_open()) << c.name;
        auto checks = t.errors_in("on_timesync_data");
        ASSERT_EQ(checks.size(), 1u) << c.name;
        // rfind at position 0 returning 0 means the logged message begins with the error's name.
        EXPECT_EQ(checks[0].message.rfind(tracker_string_from_error(c.reported_by_check), 0), 0u)
            << c.name;
        EXPECT_EQ(t.errors_in("tracker_timesync").size(), 1u) << c.name;

        // The next call must open exactly one new link, because the failed check closed the old
        // one.
        size_t links = t.device.accepted_timesync_links();
        ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR) << c.name;
        EXPECT_EQ(t.device.accepted_timesync_links(), links + 1) << c.name;
    }
}

TEST_F(timesync, NoReplyToThreeSendsIsAConnectionFailure) {
    // All three sends go unanswered. After the third, the call reports a connection failure,
    // closes the link and logs one error.
    script(fake_timesync_action::ignore, 3);
    EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(t.device.timesync_queries(), 3u);
    EXPECT_FALSE(link_open());
    EXPECT_EQ(t.errors_in("tracker_timesync").size(), 1u);
}

TEST_F(timesync, DeviceClosingTheLinkFailsTheExchange) {
    // The device closes the link instead of answering. The call fails, and the next call opens a
    // new link.
    script(fake_timesync_action::close);
    EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_FALSE(link_open());
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
}

TEST_F(timesync, DeviceTimeOfTheLargestSecondsHasNoOverflow) {
    // The device time splits into 4'000'000'000 s and 999'999 µs. The seconds lie beyond the
    // signed 32-bit range, and seconds × 1'000'000 needs 64 bits.
    t.device.set_clock_us(4'000'000'000'999'999);
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.device_time, 4'000'000'000'999'999);
}

TEST_F(timesync, RunsWhileAMainLinkOperationWaitsForItsAnswer) {
    // The device holds its answer to op code 1420, so tracker_get_device_info blocks on the main
    // link until release_held.
    fake_qtp_script held;
    held.hold = true;
    t.device.set_script(1420, held);
    tracker_error_t info = TRACKER_ERROR_INTERNAL;
    std::thread operation([&] {
        tracker_device_info_t record;
        info = tracker_get_device_info(t.tracker, &record);
    });
    // Waits until the device has the held request, so the clock sample really runs while that
    // operation is waiting.
    ASSERT_TRUE(t.device.wait_for_requests(1420, 1));
    EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.device_time, 5'000'123);
    t.device.release_held();
    operation.join();
    EXPECT_EQ(info, TRACKER_ERROR_NO_ERROR);
}

TEST_F(timesync, NullSampleAndAnUnreachableDevice) {
    // A null sample is refused with INTERNAL and one logged error, before any link is opened.
    EXPECT_EQ(tracker_timesync(t.tracker, nullptr), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(t.errors_in("tracker_timesync").size(), 1u);
    EXPECT_EQ(t.device.accepted_timesync_links(), 0u);

    t.log.clear();
    // With the device gone, opening the link fails with CONNECTION_FAILED in
    // ensure_timesync_connected. The call then reports OPERATION_FAILED and logs one error of its
    // own.
    t.device.stop();
    EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_FALSE(link_open());
    auto opening = t.errors_in("ensure_timesync_connected");
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_EQ(opening[0].message.rfind("TRACKER_ERROR_CONNECTION_FAILED", 0), 0u);
    EXPECT_EQ(t.errors_in("tracker_timesync").size(), 1u);
}

}  // namespace
