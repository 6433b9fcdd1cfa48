// The client library against a real platform-runtime service in another
// process: prp-test-service on the fake legacy device. A device created,
// synchronised and destroyed; the service's URL hiding the legacy one of the
// same name; gaze from the device's rows to the callbacks on a pump thread;
// the service killed and started again.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "fake_qtp_device.h"
#include "internal_device.h"
#include "property.h"
#include "prp_test_service_process.h"

using namespace qarel_core;

namespace {

// Microseconds on the monotonic clock: whole seconds times 1,000,000 plus nanoseconds cut to whole
// microseconds, so 2 s and 1,500,999 ns gives 2,001,500.
int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Members are built in the order they are declared, so the unique name exists before the device
// built from it. Each test gets its own fake device, a service serving it and a counting API
// context.
struct service_peer : ::testing::Test {
    std::string name = fake_qtp_unique_name("peer");
    fake_qtp_device device{{name, false, 0x10008}};
    prp_test_service_process service;
    counting_api counted;

    void SetUp() override {
        // Each gaze row carries the stamp the device hands in and the row's index as its number.
        device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t stamp) {
            return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index));
        });
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 300);
        ASSERT_TRUE(device.start());
        // The service is started on the device's URL, so the device must already be running.
        ASSERT_TRUE(service.start(device.url()));
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    }
    void TearDown() override {
        // The service is stopped before the device it serves.
        service.stop(SIGKILL);
        device.stop();
    }
};

TEST_F(service_peer, DeviceCreatedSynchronisedAndDestroyed) {
    // The device's clock is held at 5,000,000 us, which is 5 s.
    constexpr uint64_t kDeviceClockUs = 5'000'000;
    device.set_clock_us(kDeviceClockUs);
    const int64_t before = monotonic_us();
    qarel_device_t* created = nullptr;
    ASSERT_EQ(create_device_retrying(counted.api, service.url, &created),
              QAREL_ERROR_NO_ERROR);
    // The service offers the time-stamp command: creation exchanged clock
    // samples already. One whose round trip a loaded machine stretches past
    // the bound is exchanged but not taken, so exchanges go on until one is.
    ASSERT_GT(created->client->timesync_counter, 0u) << "creation made no clock exchange";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // An empty sample ring (next equal to oldest) means no exchange was taken yet, so the update
    // is asked again; the 30 s limit ends a loop that would otherwise never finish.
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no clock sample was ever taken";
        ASSERT_EQ(qarel_update_timesync(created), QAREL_ERROR_NO_ERROR);
    } while (created->timesync.next == created->timesync.oldest);
    const int64_t after = monotonic_us();
    // The fake device's clock stands still: host time minus its reading,
    // somewhere within the exchanges.
    const int64_t offset = created->timesync.clock_offset_us;
    // With before = 100,000,000 us, the offset must be at least 95,000,000, and at most after
    // minus 5,000,000.
    EXPECT_GE(offset, before - static_cast<int64_t>(kDeviceClockUs));
    EXPECT_LE(offset, after - static_cast<int64_t>(kDeviceClockUs));
    EXPECT_EQ(qarel_device_destroy(created), QAREL_ERROR_NO_ERROR);
    // Every block the device allocated must be freed by destroy, leaving one live block.
    EXPECT_EQ(counted.live, 1) << "only the API context's block is left";
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// Enumeration callback: user is the vector the caller passed, and each URL is copied into it.
void collect(const char* url, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(url); }

bool has(const std::vector<std::string>& urls, const std::string& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}

TEST_F(service_peer, OnlyTheServiceUrlIsListedForADeviceItServes) {
    // The service names its URL with the qarel-prp scheme and the device's own name.
    EXPECT_EQ(service.url, "qarel-prp://" + name);
    std::vector<std::string> urls;
    ASSERT_EQ(qarel_enumerate_local_device_urls(counted.api, collect, &urls), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(has(urls, "qarel-prp://" + name));
    EXPECT_FALSE(has(urls, "qarel-qtp://" + name));
    // Once the service has exited with status 0, enumeration lists the legacy qarel-qtp URL again.
    EXPECT_EQ(service.stop(SIGTERM), 0);
    urls.clear();
    ASSERT_EQ(qarel_enumerate_local_device_urls(counted.api, collect, &urls), QAREL_ERROR_NO_ERROR);
    EXPECT_FALSE(has(urls, "qarel-prp://" + name));
    EXPECT_TRUE(has(urls, "qarel-qtp://" + name)) << "the legacy device shows again";
}

// Callbacks push rows from the pump thread while the test polls size(), so both take the lock.
struct gaze_sink {
    std::mutex lock;
    std::vector<qarel_gaze_data_t> gaze;
    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return gaze.size();
    }
    // Static so it fits the C callback signature; self is the sink given at subscribe, and each
    // record is copied out as a gaze row.
    static void take(const void* record, void* self) {
        auto* sink = static_cast<gaze_sink*>(self);
        std::lock_guard<std::mutex> hold(sink->lock);
        sink->gaze.push_back(*static_cast<const qarel_gaze_data_t*>(record));
    }
};

using pump_thread = device_pump_thread;

// Polls done every 2 ms and gives up after 30 s, returning false on timeout and true as soon as
// done holds.
template <typename Done>
bool eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The device's clock steps 1 ms a row: every row once, in order.
void expect_rows_in_order(const std::vector<qarel_gaze_data_t>& gaze, int64_t offset) {
    ASSERT_FALSE(gaze.empty());
    // Consecutive device stamps must differ by exactly 1000 us: a dropped row gives 2000 and a
    // repeated row gives 0.
    for (size_t i = 1; i < gaze.size(); ++i) {
        ASSERT_EQ(gaze[i].device_time_stamp - gaze[i - 1].device_time_stamp, 1000) << "at " << i;
    }
    // Only the last row is checked against the offset, which maps device time to system time.
    EXPECT_EQ(gaze.back().system_time_stamp, gaze.back().device_time_stamp + offset);
}

TEST_F(service_peer, GazeRowsOfTheDeviceReachTheCallbacksInOrder) {
    qarel_device_t* created = nullptr;
    ASSERT_EQ(create_device_retrying(counted.api, service.url, &created),
              QAREL_ERROR_NO_ERROR);
    gaze_sink got;
    ASSERT_EQ(qarel_stream_subscribe(created, QAREL_STREAM_GAZE_DATA, gaze_sink::take, &got), QAREL_ERROR_NO_ERROR);
    {
        // The pump lives only inside this block; the unsubscribe happens while it still runs, then
        // finish must report 0.
        pump_thread pump(created);
        EXPECT_TRUE(eventually([&] { return got.size() >= 200; }));
        ASSERT_EQ(qarel_stream_unsubscribe(created, QAREL_STREAM_GAZE_DATA), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(pump.finish(), 0);
    }
    expect_rows_in_order(got.gaze, device_clock_offset(created));
    // The device's gaze stream must go quiet (false) once no subscriber is left.
    EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false)) << "the last unsubscription stops the device";
    EXPECT_EQ(qarel_device_destroy(created), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(service_peer, AKilledServiceIsFoundLostAndAReconnectToItsSuccessorBringsGazeBack) {
    qarel_device_t* created = nullptr;
    ASSERT_EQ(create_device_retrying(counted.api, service.url, &created),
              QAREL_ERROR_NO_ERROR);
    gaze_sink got;
    ASSERT_EQ(qarel_stream_subscribe(created, QAREL_STREAM_GAZE_DATA, gaze_sink::take, &got), QAREL_ERROR_NO_ERROR);
    // The service is killed abruptly, with no clean shutdown.
    service.stop(SIGKILL);
    qarel_error_t processed = QAREL_ERROR_NO_ERROR;
    // Waits and processes up to 200 times, stopping at the first error; it must be
    // CONNECTION_FAILED.
    for (int i = 0; i < 200 && processed == QAREL_ERROR_NO_ERROR; ++i) {
        qarel_wait_for_callbacks(1, &created);
        processed = qarel_device_process_callbacks(created);
    }
    EXPECT_EQ(processed, QAREL_ERROR_CONNECTION_FAILED);
    // While no service runs, a reconnect has nothing to reach and fails.
    EXPECT_EQ(qarel_device_reconnect(created), QAREL_ERROR_CONNECTION_FAILED);

    // A new service on the same device takes over, and the old handle reconnects to it.
    prp_test_service_process successor;
    ASSERT_TRUE(successor.start(device.url()));
    ASSERT_EQ(qarel_device_reconnect(created), QAREL_ERROR_NO_ERROR);
    // Rows from before the kill are dropped, so only rows after the reconnect are checked for
    // order.
    got.gaze.clear();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < 50) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no gaze after the reconnect";
        qarel_wait_for_callbacks(1, &created);
        ASSERT_EQ(qarel_device_process_callbacks(created), QAREL_ERROR_NO_ERROR);
    }
    expect_rows_in_order(got.gaze, device_clock_offset(created));
    EXPECT_EQ(qarel_device_destroy(created), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(successor.stop(SIGTERM), 0);
}

// A device whose clock never answers while its service does: the device is
// created, and each gaze row's system stamp is estimated from its arrival,
// late by the two links' delay and never early, told once: never the
// device's clock, 7,000 s on, handed out as the host's.
TEST(ServicePeerClock, ASilentClockGivesStampsEstimatedFromArrival) {
    // This test builds its own device, service and API, because its clock is scripted before
    // anything starts.
    fake_qtp_device device{{fake_qtp_unique_name("peer-clock"), false, 0x10008}};
    // 7,000,000,000 us is the 7,000 s from the comment above, with the clock running at rate 1.0.
    device.set_clock_us(7'000'000'000);
    device.set_clock_rate(1.0);
    device.push_timesync_script({fake_timesync_action::ignore, 1 << 30, 0});
    // Rows are stamped from the device's running clock, not from the stamp handed in.
    device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [&](uint64_t index, int64_t) {
        return fake_qtp_gaze_row(static_cast<int64_t>(device.clock_now_us()), static_cast<uint32_t>(index));
    });
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
    ASSERT_TRUE(device.start());
    const std::unique_ptr<prp_test_service_process> service = prp_test_service_started(device.url());
    ASSERT_NE(service, nullptr);
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* created = nullptr;
    ASSERT_EQ(create_device_retrying(counted.api, service->url, &created), QAREL_ERROR_NO_ERROR);
    gaze_sink got;
    ASSERT_EQ(qarel_stream_subscribe(created, QAREL_STREAM_GAZE_DATA, gaze_sink::take, &got), QAREL_ERROR_NO_ERROR);
    std::vector<int64_t> errors;
    EXPECT_TRUE(pump_until(created, [&] {
        // Only rows added since the last call are converted. Each error is the system stamp minus
        // the host time at which the device clock showed that row's stamp.
        for (size_t i = errors.size(); i < got.gaze.size(); ++i) {
            const qarel_gaze_data_t& row = got.gaze[i];
            errors.push_back(row.system_time_stamp -
                             device.host_time_at_clock(static_cast<uint64_t>(row.device_time_stamp)));
        }
        // Pumping stops once at least 40 rows are in and the newest error is under 5 ms either
        // way.
        return errors.size() >= 40 && std::llabs(errors.back()) < 5000;
    }, std::chrono::seconds(20), failed_steps::pass)) << (errors.empty() ? 0 : errors.back()) << " us";
    // Every error must be zero or positive: an estimate from arrival may be late but never early.
    for (size_t i = 0; i < errors.size(); ++i) ASSERT_GE(errors[i], 0) << "row " << i << " stamped early";
    size_t told = 0;
    for (const sink_line& line : counted.snapshot()) {
        // The bool adds 1 for each warning line holding the phrase.
        told += line.level == QAREL_LOG_LEVEL_WARN && line.text.find("has not answered in time") != std::string::npos;
    }
    // The silent clock is reported exactly once, however many rows arrive.
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(qarel_device_destroy(created), QAREL_ERROR_NO_ERROR);
    service->stop(SIGKILL);
    device.stop();
}

}  // namespace
