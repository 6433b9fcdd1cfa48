// Calibration, a custom command and the legacy-only streams against the
// fake legacy device, through the real tracker client.
#include "platmod_internal.h"
#include "platmod_qtp.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_api.h"
#include "fake_qtp_device.h"
#include "services_internal.h"

namespace {

// Log sink handed to platmod_start so the module's log lines go nowhere; these tests read log
// lines from the test_api instead.
void ignore_log(void*, int32_t, const char*) {}

// Op codes that the tests count in the fake device's request list: every stream start and stop the
// module sends shows up as one request with one of these codes.
constexpr uint32_t kOpStart = 1220;
constexpr uint32_t kOpStop = 1230;

// Whether a thread of this process sleeps in a futex, as one waiting for a
// mutex does.
bool waits_in_futex(pid_t tid) {
    // On Linux this file holds the syscall number a blocked thread sleeps in. A running thread
    // reads as "running", so the extraction fails and the function answers false. A file that
    // cannot be opened gives false as well.
    std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return syscall_file >> number && number == SYS_futex;
}

// A gaze point subscriber that counts its rows.
void count_point(const platmod_stream_gaze_point_t*, void* user_data) {
    // user_data must point to a std::atomic<size_t>. The counter is atomic because the callback
    // runs on whichever thread pumps the module while the test reads it.
    ++*static_cast<std::atomic<size_t>*>(user_data);
}

// A script that refuses the next request of its op code once.
fake_qtp_script refused_once() {
    // The protocol error value is passed to the fake unchanged. With times set to 1, only the next
    // matching request is refused and later ones are answered normally.
    fake_qtp_script refuse;
    refuse.protocol_error = 0x20000500;
    refuse.times = 1;
    return refuse;
}

// Replaces, rather than appends to, the vector behind user_data, so after a call the vector holds
// only the last blob delivered.
void keep(const void* data, size_t size, void* user_data) {
    auto* blob = static_cast<std::vector<uint8_t>*>(user_data);
    blob->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}

// Fixture that creates and starts a module against a fresh fake device in each test. Each test
// then drives the module through the public calls and inspects both the device's state and the
// module's internal fields.
struct device_qtp : ::testing::Test {
    fake_qtp_device device{{fake_qtp_unique_name("qtp"), false, 0x10008}};
    test_api api;
    // Backing memory for the module. It is freed in TearDown only after platmod_destroy, because
    // the module lives inside it.
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;

    void SetUp() override {
        // A name nobody serves: the module runs without local services.
        services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
        // The device must be serving before platmod_create, since the config carries its URL.
        ASSERT_TRUE(device.start());
        const std::string url = device.url();
        // The url string must outlive this call, because the config only points at its characters.
        const platmod_create_config_t config{api.get(),
                                             nullptr,
                                             [](void*, size_t size) { return std::malloc(size); },
                                             [](void*, void* block) { std::free(block); },
                                             url.c_str(),
                                             "device-24",
                                             memory,
                                             PLATMOD_MEMORY_SIZE};
        // Creation and start are asserted, so a failure aborts the test before any test body
        // touches a null or unstarted module.
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
    }
    void TearDown() override {
        // Order matters: stop, then destroy, then free the memory the module lived in. The fake
        // device is stopped last, so the module never loses its peer while still running.
        platmod_stop(platmod);
        platmod_destroy(platmod);
        std::free(memory);
        services_internal::set_url(nullptr);
        device.stop();
    }
    // Counts every request the fake device has recorded with this op code since it started. Tests
    // compare before and after values rather than absolute counts.
    size_t requests_of(uint32_t op_code) {
        size_t n = 0;
        for (const fake_qtp_request& r : device.requests()) n += r.op_code == op_code ? 1 : 0;
        return n;
    }
    // Pumps until done() holds or the device has had ample time.
    bool pump_until(const std::function<bool()>& done) {
        // The test thread is the pump here: each round runs platmod_process once and sleeps 2 ms.
        // Any error from processing ends the wait with false, just as the 20 s limit does.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            if (platmod_process(platmod, 0) != PLATMOD_ERROR_NO_ERROR) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

TEST_F(device_qtp, ACalibrationFromStartToStop) {
    // A started calibration must be visible through the property at once, without pumping.
    ASSERT_EQ(platmod_command_calibration_start(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    platmod_bool_t active = 0;
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 1);
    // The device refuses a second start.
    EXPECT_EQ(platmod_command_calibration_start(platmod, 0), PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);

    // Two points are collected and one is discarded before computing, so compute runs with one
    // point left.
    ASSERT_EQ(platmod_command_calibration_collect_data_2d(platmod, 0, 0.1f, 0.1f), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_command_calibration_collect_data_2d(platmod, 0, 0.9f, 0.9f), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_command_calibration_discard_data_2d(platmod, 0, 0.9f, 0.9f), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_command_calibration_compute_and_apply(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    std::vector<uint8_t> computed;
    // The retrieved blob must equal, byte for byte, what the fake device holds after
    // compute_and_apply.
    ASSERT_EQ(platmod_command_calibration_retrieve(platmod, 0, keep, &computed), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(computed, device.device_snapshot().calibration_data);
    EXPECT_FALSE(computed.empty());

    // A blob larger than one default packet, both ways.
    std::vector<uint8_t> large(12'345);
    // A non-constant pattern, for example byte 0 is 7 and byte 9 is (9*31+7)&0xff = 30, so a
    // shifted, truncated or reordered transfer fails the comparison.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 31 + 7);
    device.edit_device([&](fake_qtp_device::device_state& d) { d.calibration_data = large; });
    std::vector<uint8_t> retrieved;
    ASSERT_EQ(platmod_command_calibration_retrieve(platmod, 0, keep, &retrieved), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(retrieved, large);
    // The blob is changed both in content and in length before it is applied. The device's data
    // can then equal it only if apply overwrote the whole of the old blob.
    retrieved[0] ^= 0xff;
    retrieved.push_back(0x42);
    ASSERT_EQ(platmod_command_calibration_apply(platmod, 0, retrieved.data(), retrieved.size()),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(device.device_snapshot().calibration_data, retrieved);

    // After stop the property reads 0 again, and the device answers a collect with an error that
    // the module maps to CALIBRATION_NOT_STARTED.
    ASSERT_EQ(platmod_command_calibration_stop(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 0);
    // Points outside a calibration are out of order on the device.
    EXPECT_EQ(platmod_command_calibration_collect_data_2d(platmod, 0, 0.5f, 0.5f),
              PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
}

TEST_F(device_qtp, ACustomCommandRoundTrip) {
    // The bytes include 0x00 and 0xff, so an echo that stops at a zero byte or mangles high bytes
    // does not compare equal.
    const std::vector<uint8_t> command{0x10, 0x00, 0xff, 0x7f, 0x01};
    std::vector<uint8_t> reply;
    ASSERT_EQ(platmod_command_custom_command(platmod, 0, 0, command.data(), command.size(), keep, &reply),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(reply, command);  // the fake device echoes

    // EXPECT_GE rather than EXPECT_EQ, because the fake clock runs on from the value it is set to.
    device.set_clock_us(5'000'000);
    int64_t device_time = 0;
    ASSERT_EQ(platmod_command_timestamp_get(platmod, 0, &device_time), PLATMOD_ERROR_NO_ERROR);
    EXPECT_GE(device_time, 5'000'000);
}

TEST_F(device_qtp, RawGazeAndImagesStillComeAfterAReconnection) {
    std::vector<qarel_gaze_raw_t> raw;
    std::vector<qarel_image_t> images;
    // Both callbacks copy each row into a vector. They run on this thread inside platmod_process,
    // called by pump_until, so plain vectors suffice.
    ASSERT_EQ(platmod_qtp_gaze_raw_subscribe(
                  platmod, [](const qarel_gaze_raw_t* g, void* user) {
                      static_cast<std::vector<qarel_gaze_raw_t>*>(user)->push_back(*g);
                  },
                  &raw),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_image_subscribe(
                  platmod, [](const qarel_image_t* i, void* user) {
                      static_cast<std::vector<qarel_image_t>*>(user)->push_back(*i);
                  },
                  &images),
              QAREL_ERROR_NO_ERROR);
    // The subscribes return once the module has asked the device for the streams; waiting here
    // confirms the device has them running before rates are set.
    ASSERT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, true));
    ASSERT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_IMAGE, true));
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
    device.set_stream_rate(FAKE_QTP_STREAM_IMAGE, 50);
    ASSERT_TRUE(pump_until([&] { return raw.size() >= 3 && images.size() >= 2; }));
    // The expectation is computed from the last image's own fields, with 0 for an image of zero
    // area to avoid dividing by zero. For example, width 2, height 2 and 8 bits per pixel give 128
    // / 4 - 8 = 24.
    EXPECT_EQ(images.back().spare_bits_per_pixel,
              images.back().width * images.back().height == 0
                  ? 0
                  : static_cast<int32_t>(16 * 8 / (images.back().width * images.back().height)) -
                        static_cast<int32_t>(images.back().bits_per_pixel));

    const size_t starts_before = requests_of(kOpStart);
    // platmod_reconnect returns only after the new connection has been set up, so the start
    // requests can be counted right away.
    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    // The set-up started both streams again on the new connection.
    EXPECT_EQ(requests_of(kOpStart), starts_before + 2);
    // Clearing proves that the rows received afterwards came over the new connection.
    raw.clear();
    images.clear();
    ASSERT_TRUE(pump_until([&] { return raw.size() >= 3 && images.size() >= 2; }));
    EXPECT_TRUE(device.stream_running(FAKE_QTP_STREAM_GAZE));
    EXPECT_TRUE(device.stream_running(FAKE_QTP_STREAM_IMAGE));

    // Each unsubscribe must make the device stop its stream; the waits check the device's side,
    // not only the return codes.
    ASSERT_EQ(platmod_qtp_gaze_raw_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_image_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false));
    EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_IMAGE, false));
}

// A legacy-only subscriber whose gaze restart the device refused at a
// reconnection keeps its slot without a gaze reference (the restart's line
// tells it): its unsubscribe then stops no stream that a gaze point
// subscriber, come after the reconnection, holds. The next reconnection
// starts its stream again, and its unsubscribe then stops it.
TEST_F(device_qtp, ALegacyOnlySubscriberWhoseRestartWasRefusedStopsNoStreamAnotherHolds) {
    // Each row is a legacy-only slot that holds the gaze stream. before prepares the device where
    // a slot needs it, and the two lambdas capture the fixture by reference.
    const struct {
        const char* name;
        int slot;
        std::function<void()> before;
        std::function<qarel_error_t()> subscribe;
        std::function<qarel_error_t()> unsubscribe;
    } rows[] = {
        {"raw gaze", PLATMOD_SLOT_RAW_GAZE, [] {},
         [&] { return platmod_qtp_gaze_raw_subscribe(platmod, [](const qarel_gaze_raw_t*, void*) {}, nullptr); },
         [&] { return platmod_qtp_gaze_raw_unsubscribe(platmod); }},
        {"foveated gaze point", PLATMOD_SLOT_FOVEATED_GAZE_POINT, [] {},
         [&] {
             return platmod_qtp_foveated_rendering_gaze_point_subscribe(
                 platmod, [](const qarel_foveated_rendering_gaze_point_t*, void*) {}, nullptr);
         },
         [&] { return platmod_qtp_foveated_rendering_gaze_point_unsubscribe(platmod); }},
        {"sync port found in gaze", PLATMOD_SLOT_SYNC_PORT,
         [&] {
             // A model whose sync port rides in the gaze rows.
             fake_qtp_identity identity;
             // The serial number and a single gaze stream type choose the model variant. After the
             // reconnection, platmod_sync_port_source reports 0, the source the test comment calls
             // gaze.
             identity.serial_number = "MK540-0001";
             device.set_identity(identity);
             device.set_stream_types({{FAKE_QTP_STREAM_GAZE, "Gaze", "Gaze data of both eyes", 1}});
             ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
             ASSERT_EQ(platmod_sync_port_source(platmod), 0);
         },
         [&] {
             return platmod_qtp_digital_syncport_subscribe(platmod, [](uint32_t, int64_t, int64_t, void*) {}, nullptr);
         },
         [&] { return platmod_qtp_digital_syncport_unsubscribe(platmod); }},
    };
    // Counts the log lines that name the restart function; after a reconnection that refuses one
    // restart, exactly one such line is expected.
    const auto restart_lines = [&] {
        size_t n = 0;
        for (const auto& e : api.log_entries())
            n += e.text.find("platmod_legacy_restart_streams") != std::string::npos ? 1 : 0;
        return n;
    };
    // Set once for all rows, so gaze rows keep flowing whenever the device's gaze stream runs.
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(row.before());
        ASSERT_EQ(row.subscribe(), QAREL_ERROR_NO_ERROR);
        // Only the first start after this point is refused, so the restart during the next
        // reconnection fails and the slot is left without a gaze reference.
        device.set_script(kOpStart, refused_once());
        api.clear_log();
        ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_TRUE(platmod_slot_held(platmod, row.slot));
        // The test reads the module's internal counters directly: gaze_references counts the slots
        // that hold the device's gaze stream, and gaze_holders is a bitmask with one bit for each
        // such slot.
        EXPECT_EQ(platmod->gaze_references, 0);
        EXPECT_EQ(restart_lines(), 1u);

        std::atomic<size_t> points{0};
        // With no reference left, this subscribe starts the stream itself and takes the only
        // reference.
        ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, count_point, &points), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(platmod->gaze_references, 1);
        const size_t stops = requests_of(kOpStop);
        // The legacy slot holds no reference, so its unsubscribe must send no stop request and
        // must leave the gaze point subscriber's bit as the only one.
        EXPECT_EQ(row.unsubscribe(), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(requests_of(kOpStop), stops);
        EXPECT_EQ(platmod->gaze_references, 1);
        EXPECT_EQ(platmod->gaze_holders, 1u << PLATMOD_SLOT_GAZE_POINT);
        EXPECT_EQ(restart_lines(), 1u);
        // Gaze goes on reaching the gaze point subscriber.
        const size_t seen = points;
        // Asks for three points beyond those already seen, so the check covers only rows that
        // arrived after the legacy unsubscribe.
        ASSERT_TRUE(pump_until([&] { return points >= seen + 3; }));
        EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(requests_of(kOpStop), stops + 1);
        EXPECT_EQ(platmod->gaze_references, 0);

        // Second half: the slot is taken again, and its restart is refused once more at the next
        // reconnection.
        ASSERT_EQ(row.subscribe(), QAREL_ERROR_NO_ERROR);
        device.set_script(kOpStart, refused_once());
        ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(platmod->gaze_references, 0);
        const size_t starts = requests_of(kOpStart);
        // The script's single refusal is used up, so this reconnection's restart succeeds with one
        // start request and gives the slot back its reference.
        ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(requests_of(kOpStart), starts + 1);
        EXPECT_EQ(platmod->gaze_references, 1);
        EXPECT_EQ(platmod->gaze_holders, 1u << row.slot);
        // Now the slot holds the reference, so its unsubscribe sends the stop: the second stop of
        // this row.
        EXPECT_EQ(row.unsubscribe(), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(requests_of(kOpStop), stops + 2);
        EXPECT_EQ(platmod->gaze_references, 0);
        EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false));
    }
}

// Two gaze-derived subscribes from two threads at once: the second finds
// the first's start of the device's gaze stream under way and waits for its
// outcome. Made, it shares the stream; refused or left unanswered (the
// device's refusal too), it makes its own start and gets gaze. Either way
// the count holds one reference for each slot that has the stream.
TEST_F(device_qtp, ASecondGazeTakerWaitsForTheStartUnderWayAndStartsAgainWhereItFailed) {
    // answered delays its reply until release_held and then lets the start succeed. refused delays
    // its reply and then refuses. unanswered never replies at all.
    fake_qtp_script answered;
    answered.hold = true;
    answered.times = 1;
    fake_qtp_script refused = refused_once();
    refused.hold = true;
    fake_qtp_script unanswered;
    unanswered.never = true;
    unanswered.times = 1;
    const struct {
        const char* name;
        fake_qtp_script start;
        bool made;
    } rows[] = {{"made", answered, true}, {"refused", refused, false}, {"left unanswered", unanswered, false}};
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t starts = requests_of(kOpStart);
        device.set_script(kOpStart, row.start);
        std::atomic<size_t> points{0};
        std::atomic<platmod_error_t> first{PLATMOD_ERROR_NO_ERROR};
        // The first taker starts the gaze stream and, in the held rows, blocks until the device's
        // reply is released.
        std::thread first_taker(
            [&] { first = platmod_stream_gaze_point_subscribe(platmod, 0, count_point, &points); });
        // Waiting for the device to see the start request ensures that the first start is under
        // way before the second taker begins.
        ASSERT_TRUE(device.wait_for_requests(kOpStart, starts + 1));

        std::atomic<pid_t> second_thread{0};
        std::atomic<bool> second_done{false};
        std::atomic<size_t> raw{0};
        qarel_error_t second = QAREL_ERROR_INTERNAL;
        std::thread second_taker([&] {
            // The kernel thread id is needed because waits_in_futex reads this thread's entry
            // under /proc.
            second_thread = static_cast<pid_t>(syscall(SYS_gettid));
            second = platmod_qtp_gaze_raw_subscribe(
                platmod,
                [](const qarel_gaze_raw_t*, void* user_data) { ++*static_cast<std::atomic<size_t>*>(user_data); },
                &raw);
            second_done = true;
        });
        // The second taker is in once it waits on a lock or has answered.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Spins until the second taker has either finished or gone to sleep in a futex, with the
        // same 20 s limit as pump_until. The reply is released only after this, so the second
        // taker meets the start while it is still pending.
        while (!second_done && !(second_thread != 0 && waits_in_futex(second_thread)) &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        // In the unanswered row nothing is held, and the first taker returns without a release.
        if (row.start.hold) device.release_held();
        first_taker.join();
        second_taker.join();

        EXPECT_EQ(first == PLATMOD_ERROR_NO_ERROR, row.made);
        EXPECT_EQ(second, QAREL_ERROR_NO_ERROR);
        // A made start is shared, so one start request is sent. In the other rows the second taker
        // sends its own start, which makes two.
        EXPECT_EQ(requests_of(kOpStart), starts + (row.made ? 1 : 2));
        const uint32_t raw_bit = 1u << PLATMOD_SLOT_RAW_GAZE;
        // When the first start failed, only the raw gaze slot holds the stream, and it holds it
        // with a single reference.
        EXPECT_EQ(platmod->gaze_holders, row.made ? raw_bit | (1u << PLATMOD_SLOT_GAZE_POINT) : raw_bit);
        EXPECT_EQ(platmod->gaze_references, row.made ? 2 : 1);
        ASSERT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, true));
        ASSERT_TRUE(pump_until([&] { return raw >= 3; }));

        // Both unsubscribes are expected to succeed in every row. Afterwards no reference is left,
        // and the device must stop the stream before the next row begins.
        EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(platmod_qtp_gaze_raw_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(platmod->gaze_references, 0);
        EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false));
    }
}

}  // namespace
