// Calibration against the fake device's calibration state machine: steps in
// and out of order, the device's notifications that go with them, the long
// waits of some steps, the send buffer growing for a large blob, and blobs
// larger than the response area coming back whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tracker_fixtures.h"

namespace {

// Each test gets its own connected tracker; SetUp asserts the connect, so a test whose connect
// failed stops before its first step.
struct calibration : ::testing::Test {
    connected_tracker t;

    void SetUp() override { ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR); }

    // Counts recorded callback calls whose text begins with "notification"; rfind from position 0
    // can match only at the start, so this is a prefix test.
    size_t notifications() {
        size_t n = 0;
        for (const std::string& call : t.callbacks.calls) n += call.rfind("notification", 0) == 0;
        return n;
    }
    // Pumps until the device's notifications have reached the callback; they
    // travel behind the reply and may arrive after it.
    bool wait_for_notifications(size_t count) {
        // The 10 s deadline turns a notification that never comes into a false result instead of a
        // hung test; each pass pumps the tracker once and sleeps 1 ms.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (notifications() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            tracker_process_data(t.tracker);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Counts the requests with this op code that the fake device has seen.
    size_t requests_of(uint32_t op_code) {
        size_t n = 0;
        for (const auto& r : t.device.requests()) n += r.op_code == op_code;
        return n;
    }
};

// Runs a retrieve with a capture-free lambda, which converts to a plain function pointer, and
// hands the sink over as the user pointer. Each call overwrites the data and bumps the count, so a
// blob delivered in pieces would show as more than one call, with only its last piece kept.
std::vector<uint8_t> retrieved(tracker_t* tracker, tracker_error_t* result, int* calls) {
    struct sink {
        std::vector<uint8_t> data;
        int calls = 0;
    } got;
    *result = tracker_calibration_retrieve(
        tracker,
        [](const void* data, size_t size, void* user) {
            auto* s = static_cast<sink*>(user);
            const auto* bytes = static_cast<const uint8_t*>(data);
            s->data.assign(bytes, bytes + size);
            ++s->calls;
        },
        &got);
    *calls = got.calls;
    return got.data;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    // Deterministic filler that differs by seed: for seed 7, byte 1 is (131 + 7) >> 3 = 17.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
    return bytes;
}

// Each row runs against the state the earlier rows left. Stop before start is accepted, while
// clear, a point, a second start or a compute without points outside their state get the bad-state
// status.
TEST_F(calibration, StepsRunThroughTheDevicesStateMachine) {
    // (name, step, result): the device refuses steps out of order with its
    // bad-state status.
    const struct {
        const char* name;
        tracker_error_t (*step)(tracker_t*);
        tracker_error_t expected;
    } steps[] = {
        {"stop before start", tracker_calibration_stop, TRACKER_ERROR_NO_ERROR},
        {"clear before start", tracker_calibration_clear, TRACKER_ERROR_BAD_STATE},
        {"point before start", [](tracker_t* tr) { return tracker_calibration_add_point(tr, 0.1f, 0.1f); },
         TRACKER_ERROR_BAD_STATE},
        {"start", tracker_calibration_start, TRACKER_ERROR_NO_ERROR},
        {"start again", tracker_calibration_start, TRACKER_ERROR_BAD_STATE},
        {"compute without points", tracker_calibration_compute_and_apply, TRACKER_ERROR_BAD_STATE},
        {"point", [](tracker_t* tr) { return tracker_calibration_add_point(tr, 0.1f, 0.1f); },
         TRACKER_ERROR_NO_ERROR},
        {"3-D point", [](tracker_t* tr) { return tracker_calibration_add_point_3d(tr, 0.9f, 0.1f, 600); },
         TRACKER_ERROR_NO_ERROR},
        {"remove 3-D point", [](tracker_t* tr) { return tracker_calibration_remove_point_3d(tr, 0.9f, 0.1f, 600); },
         TRACKER_ERROR_NO_ERROR},
        {"clear", tracker_calibration_clear, TRACKER_ERROR_NO_ERROR},
        {"point again", [](tracker_t* tr) { return tracker_calibration_add_point(tr, 0.5f, 0.5f); },
         TRACKER_ERROR_NO_ERROR},
        {"second point", [](tracker_t* tr) { return tracker_calibration_add_point(tr, 0.9f, 0.9f); },
         TRACKER_ERROR_NO_ERROR},
        {"remove second point", [](tracker_t* tr) { return tracker_calibration_remove_point(tr, 0.9f, 0.9f); },
         TRACKER_ERROR_NO_ERROR},
        {"compute", tracker_calibration_compute_and_apply, TRACKER_ERROR_NO_ERROR},
        {"stop", tracker_calibration_stop, TRACKER_ERROR_NO_ERROR},
    };
    // EXPECT keeps going after a wrong result, so every later row still reports its own outcome.
    for (const auto& s : steps) EXPECT_EQ(s.step(t.tracker), s.expected) << s.name;

    // The 3-D point was removed, the 0.1/0.1 point went with the clear and 0.9/0.9 was removed, so
    // the device keeps only the 0.5/0.5 point; one compute leaves calibration id 1.
    auto device = t.device.device_snapshot();
    EXPECT_FALSE(device.calibrating);
    ASSERT_EQ(device.points.size(), 1u);
    EXPECT_EQ(device.points[0].x, 0.5);
    EXPECT_EQ(device.points[0].eye, 3u);
    EXPECT_EQ(device.calibration_id, 1u);

    // Retrieve gives what compute made; apply replaces it.
    tracker_error_t result;
    int calls = 0;
    auto blob = retrieved(t.tracker, &result, &calls);
    EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(blob, device.calibration_data);
    EXPECT_FALSE(blob.empty());

    // Applying a 300-byte blob replaces what compute made, and the calibration id moves from 1 to
    // 2.
    auto replacement = pattern(300, 7);
    ASSERT_EQ(tracker_calibration_apply(t.tracker, replacement.data(), replacement.size()),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(retrieved(t.tracker, &result, &calls), replacement);
    EXPECT_EQ(t.device.device_snapshot().calibration_id, 2u);
}

TEST_F(calibration, StateChangesBringTheDevicesNotifications) {
    // Start, stop, compute and apply each change the device's state; a
    // refused step changes nothing and announces nothing.
    ASSERT_EQ(tracker_calibration_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(wait_for_notifications(1));
    // A refused start between the waits; the final count of 4 shows that it brought no
    // notification.
    EXPECT_EQ(tracker_calibration_start(t.tracker), TRACKER_ERROR_BAD_STATE);
    ASSERT_EQ(tracker_calibration_add_point(t.tracker, 0.5f, 0.5f), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_compute_and_apply(t.tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(wait_for_notifications(2));
    ASSERT_EQ(tracker_calibration_stop(t.tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(wait_for_notifications(3));
    const uint8_t blob[] = {9, 8, 7};
    ASSERT_EQ(tracker_calibration_apply(t.tracker, blob, sizeof blob), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(wait_for_notifications(4));
    // Nothing more arrives for the refused start.
    for (int i = 0; i < 20; ++i) tracker_process_data(t.tracker);
    EXPECT_EQ(notifications(), 4u);
}

// The script holds the reply to op 1030 for 3.5 s. Add-point still succeeding, with the point
// stored on the device, shows that this call waits longer than the default.
TEST_F(calibration, AddPointWaitsBeyondTheDefaultTimeOut) {
    ASSERT_EQ(tracker_calibration_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    fake_qtp_script slow;
    slow.delay_ms = 3500;
    t.device.set_script(1030, slow);
    EXPECT_EQ(tracker_calibration_add_point(t.tracker, 0.5f, 0.5f), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.device.device_snapshot().points.size(), 1u);
}

TEST_F(calibration, ApplyGrowsTheSendBufferOnceAndKeepsIt) {
    auto large = pattern(100'000, 1);
    ASSERT_EQ(tracker_calibration_apply(t.tracker, large.data(), large.size()), TRACKER_ERROR_NO_ERROR);
    // 101'024 is the 100'000-byte blob plus 1024.
    EXPECT_EQ(t.tracker->send_buffer_size, 101'024u);
    EXPECT_EQ(t.device.device_snapshot().calibration_data, large);
    uint8_t* grown = t.tracker->send_buffer;
    int allocations = t.alloc.allocations;

    // A 50'000-byte blob fits the grown buffer, so its pointer and size stay and no allocation is
    // made.
    auto smaller = pattern(50'000, 2);
    ASSERT_EQ(tracker_calibration_apply(t.tracker, smaller.data(), smaller.size()), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.tracker->send_buffer, grown);
    EXPECT_EQ(t.tracker->send_buffer_size, 101'024u);
    EXPECT_EQ(t.device.device_snapshot().calibration_data, smaller);

    // Every later request goes through the same buffer.
    ASSERT_EQ(tracker_calibration_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.tracker->send_buffer, grown);
    EXPECT_EQ(t.alloc.allocations, allocations);
}

// With allocation forced to fail the buffer cannot grow. The tracker keeps its original buffer and
// size, sends no request 1110, and both the growing helper and the operation report the failure
// once.
TEST_F(calibration, ApplyThatCannotGrowTheBufferSendsNothingAndLeavesTheTrackerUsable) {
    uint8_t* inline_buffer = t.tracker->send_buffer;
    size_t inline_size = t.tracker->send_buffer_size;
    auto large = pattern(100'000, 3);
    t.alloc.fail = true;
    t.log.clear();
    EXPECT_EQ(tracker_calibration_apply(t.tracker, large.data(), large.size()),
              TRACKER_ERROR_ALLOCATION_FAILED);
    t.alloc.fail = false;
    EXPECT_EQ(t.tracker->send_buffer, inline_buffer);
    EXPECT_EQ(t.tracker->send_buffer_size, inline_size);
    EXPECT_EQ(requests_of(1110), 0u);
    EXPECT_EQ(t.errors_in("ensure_send_buffer_size").size(), 1u);
    EXPECT_EQ(t.errors_in("tracker_calibration_apply").size(), 1u);

    // Once allocation works again, a start and a 3-byte apply that fit the existing buffer go
    // through, so the failed growth left the tracker usable.
    EXPECT_EQ(tracker_calibration_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    const uint8_t small[] = {1, 2, 3};
    EXPECT_EQ(tracker_calibration_apply(t.tracker, small, sizeof small), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.device.device_snapshot().calibration_data, std::vector<uint8_t>(small, small + 3));
}

TEST_F(calibration, RetrievedBlobsReachTheReceiverWholeWhateverTheirSize) {
    // The sizes run from empty to 150'000 bytes. Each blob is placed on the device first and must
    // then come back in exactly one receiver call, byte for byte.
    for (size_t size : {size_t{0}, size_t{1}, size_t{11'000}, size_t{12'000}, size_t{20'000}, size_t{150'000}}) {
        auto blob = pattern(size, static_cast<uint32_t>(size));
        t.device.edit_device([&](fake_qtp_device::device_state& d) { d.calibration_data = blob; });
        tracker_error_t result;
        int calls = 0;
        auto got = retrieved(t.tracker, &result, &calls);
        EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR) << size;
        EXPECT_EQ(calls, 1) << size;
        EXPECT_EQ(got, blob) << size;
    }
}

}  // namespace
