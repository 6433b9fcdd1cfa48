// The SDK's clock model against the fake legacy device, whose clock runs
// 0.1 % fast: gaze at 200 Hz, its system time stamps held against the host
// time at which the device stamped each row. One clock exchange the device
// answers wrongly, or leaves unanswered, at the start fails the start and is
// told once; the periodic step goes on, so the stamps keep following the
// device's clock. While a time-sync link is silent the stamps are estimated
// from arrival, told once per connection, the step holds the task thread
// less and less, and once the clock answers its stamps take over with at
// most one sample dropped; a real loss is told once, by the stream pump and
// by the connection check, and the new connection synchronises again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_stream_helpers.h"
#include "fake_qtp_device.h"
#include "sdk_fixture.h"

namespace {

constexpr double RUNS_FAST = 1.001;
constexpr int64_t MOST_STAMP_ERROR_US = 5000;
constexpr int GAZE_HZ = 200;
constexpr int64_t GAZE_PERIOD_US = 1'000'000 / GAZE_HZ;
// Without synchronisation the error grows by a millisecond a second.
constexpr auto STREAMING = std::chrono::seconds(20);
// A minute's silence tells a back-off from none: the step's waits grow
// past the exchange's three seconds. The links close inside it.
constexpr auto CLOSED_INTO_SILENCE = std::chrono::seconds(40);
const std::string START_FAILED = "Failed to initialize time synchronization!";
const std::string STEP_FAILED = "Failed to synchronize time stamps!";
const std::string LOST = "Stream Pump: Connection Lost";
const std::string ESTIMATED = "has not answered in time on this connection";
const std::string DROPPED = "Gaze sample arrived in wrong order";
const std::string TIMESYNC_LINE = "in function \"qarel_timesync\"";

// A lookup of a device whose clock is silent spends 3 s of its 5 on the
// connect's one unanswered exchange: on a loaded machine the rest of the
// connect may outlast the lookup, which says nothing of what is tested, so
// a lookup that timed out is made again, three times in all.
QarelProStatus look_up(const std::string& url, QarelProEyeTracker** tracker) {
    QarelProStatus status = QAREL_PRO_STATUS_OL_TIMED_OUT;
    for (int attempt = 0; attempt < 3 && status == QAREL_PRO_STATUS_OL_TIMED_OUT; ++attempt) {
        status = qarel_pro_get_eyetracker(url.c_str(), tracker);
    }
    return status;
}

// The latest gaze sample's stamps.
struct latest_gaze {
    std::mutex lock;
    QarelProGazeData last{};
    size_t count = 0;
    static void on(QarelProGazeData* data, void* self) {
        auto* r = static_cast<latest_gaze*>(self);
        std::lock_guard hold(r->lock);
        r->last = *data;
        ++r->count;
    }
    size_t received() {
        std::lock_guard hold(lock);
        return count;
    }
    QarelProGazeData latest() {
        std::lock_guard hold(lock);
        return last;
    }
};

enum class links_closed { never, once_synchronised, into_the_silence };

struct clock_case {
    const char* name;
    // Taken by the SDK's first exchanges, after the connect's own.
    std::vector<fake_timesync_script> at_start;
    bool start_fails;
    std::chrono::seconds silence;  // no exchange answered from the subscription until it has passed
    bool from_the_connect;         // nor at the connect before it
    links_closed closed;           // the device still listening
};

// Counts the runs of a periodic call on the tracker's task thread, a check
// period apart, and the run at which a connection check had found the
// tracker lost: a measure of the thread's own time, which whatever holds the
// thread holds alike.
struct check_periods {
    QarelProEyeTracker* tracker;
    eyetracker_periodic_call_t* handle = nullptr;
    // Task thread only until removed.
    int runs = 0;
    int runs_when_lost = -1;

    static QarelProStatus run(QarelProEyeTracker* tracker, qarel_device_t**, void* self) {
        auto* periods = static_cast<check_periods*>(self);
        if (periods->runs_when_lost < 0 && tracker->lost != QAREL_PRO_STATUS_OK) {
            periods->runs_when_lost = periods->runs;
        }
        ++periods->runs;
        return QAREL_PRO_STATUS_OK;
    }
    explicit check_periods(QarelProEyeTracker* t) : tracker(t) {
        EXPECT_EQ(eyetracker_periodic_call_add(tracker, run, this, EYETRACKER_CHECK_PERIOD_MS, &handle),
                  QAREL_PRO_STATUS_OK);
    }
    ~check_periods() {
        if (handle != nullptr) eyetracker_periodic_call_remove(tracker, handle);
    }
};

void PrintTo(const clock_case& value, std::ostream* out) { *out << value.name; }

class SdkDeviceClock : public ::testing::TestWithParam<clock_case> {
protected:
    sdk_session session;
    std::string name = fake_qtp_unique_name("sdk-clock");
    fake_qtp_device device{{name, false, 0x10008}};
    QarelProEyeTracker* tracker = nullptr;
    stream_errors errors;
    recorder<QarelProTimeSynchronizationData> time_syncs;
    latest_gaze gaze;
    terminate_at_exit terminate;  // before the recorders go

    void SetUp() override {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        if (GetParam().from_the_connect) device.push_timesync_script({fake_timesync_action::ignore, 1 << 30, 0});
        device.set_identity({"SN-" + name, "Fake screen-based tracker", "SB1", "1.0.0"});
        device.set_clock_us(7'000'000'000);
        device.set_clock_rate(RUNS_FAST);
        device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [this](uint64_t index, int64_t) {
            return fake_qtp_gaze_row(static_cast<int64_t>(device.clock_now_us()), static_cast<uint32_t>(index));
        });
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, GAZE_HZ);
        ASSERT_TRUE(device.start());
        ASSERT_EQ(look_up(device.url(), &tracker), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_time_synchronization_data(
                      tracker, recorder<QarelProTimeSynchronizationData>::on, &time_syncs),
                  QAREL_PRO_STATUS_OK);
    }

    // The latest sample's system time stamp less the host time at which the
    // device stamped it.
    int64_t stamp_error_us() {
        const QarelProGazeData last = gaze.latest();
        return last.system_time_stamp -
               device.host_time_at_clock(static_cast<uint64_t>(last.device_time_stamp));
    }
    bool stamps_follow_the_clock(std::chrono::milliseconds limit) {
        return wait_until([&] { return std::llabs(stamp_error_us()) < MOST_STAMP_ERROR_US; }, limit);
    }
    // A device the check has let go of is connected again by a lookup.
    void look_up_again_when_released() {
        ASSERT_TRUE(wait_until([&] { return device_released(tracker); }));
        QarelProEyeTracker* again = nullptr;
        ASSERT_EQ(look_up(device.url(), &again), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(again, tracker);
    }
    // What read() gives, read on the tracker's task thread.
    template <typename Read>
    int call_on_task_thread(Read read) {
        struct asked {
            Read read;
            int value;
        } a{read, 0};
        eyetracker_call_no_context(
            tracker,
            [](void* data) {
                auto* q = static_cast<asked*>(data);
                q->value = q->read();
                return QAREL_PRO_STATUS_OK;
            },
            &a, 1);
        return a.value;
    }
};

TEST_P(SdkDeviceClock, StampsFollowTheDeviceClockAndAFailureIsToldOnce) {
    const clock_case& row = GetParam();
    const bool silent = row.silence.count() > 0;
    for (const fake_timesync_script& script : row.at_start) device.push_timesync_script(script);
    const auto subscribed = std::chrono::steady_clock::now();
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, latest_gaze::on, &gaze), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return gaze.received() >= 20; })) << "no gaze";
    if (row.start_fails) {
        ASSERT_TRUE(wait_until([&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, START_FAILED); }))
            << all_text(errors);
    }
    size_t connections = 1;
    size_t estimated = 0;  // connections whose clock never answered
    if (row.from_the_connect) {
        // Estimated from arrival, late by the transport's delay alone, and
        // said once: never the device's clock, 7,000 s on, as the host's.
        EXPECT_TRUE(stamps_follow_the_clock(std::chrono::seconds(20))) << stamp_error_us() << " us";
        EXPECT_TRUE(log_recorder::wait_for(ESTIMATED, ++estimated));
    }
    if (row.closed == links_closed::into_the_silence) {
        const size_t queries_before = device.timesync_queries();
        std::this_thread::sleep_until(subscribed + CLOSED_INTO_SILENCE);
        // Each failed step asks three times, a second apart. Steps one after
        // another would ask about once a second; growing pauses ask far
        // less (nine times in all where each pause is at least as long as
        // the step's 3 s, eighteen where they grow from 0.2 s; on a loaded
        // machine, where the client's one-second wait can end before the
        // module has asked, more).
        EXPECT_LT(device.timesync_queries() - queries_before, 28u) << "the step does not back off";
        // Told once: the client library's lines of the steps that fail
        // again are held back, those of the step or two before it was told
        // alone go out.
        EXPECT_LE(log_recorder::count(TIMESYNC_LINE), 2u) << "each failed step repeats its lines";
        // The clock answered at the connect: the offset it gave stands, and
        // the stamps the SDK could not map drift with the clock.
        EXPECT_GT(std::llabs(stamp_error_us()), MOST_STAMP_ERROR_US);
        check_periods periods(tracker);
        const int runs_at_close = call_on_task_thread([&] { return periods.runs; });
        device.close_main_links();
        // A check comes within one period, later only by what holds the
        // task thread (an exchange or a read running out its limit), which
        // holds the periodic runs as much: two more runs at most.
        int runs_when_lost = -1;
        ASSERT_TRUE(wait_until([&] {
            runs_when_lost = call_on_task_thread([&] { return periods.runs_when_lost; });
            return runs_when_lost >= 0;
        })) << "the loss was never told";
        EXPECT_LE(runs_when_lost - runs_at_close, 2) << "the loss was told late";
        EXPECT_TRUE(log_recorder::wait_for("Connection to eye tracker lost"));
        ASSERT_NO_FATAL_FAILURE(look_up_again_when_released());
        ++connections;
        // The new connection's clock is silent from its connect.
        EXPECT_TRUE(stamps_follow_the_clock(std::chrono::seconds(20))) << stamp_error_us() << " us";
        EXPECT_TRUE(log_recorder::wait_for(ESTIMATED, ++estimated)) << "the new connection does not say so";
    }
    size_t received_at_answer = 0;
    size_t dropped_at_answer = 0;
    if (silent) {
        std::this_thread::sleep_until(subscribed + row.silence);
        // A reconnect's first rows may come late, behind its set-up: the
        // estimate falls as prompt ones follow, and the order check drops
        // what it stamped later than them. The hand-over is what counts.
        dropped_at_answer = log_recorder::count(DROPPED);
        device.clear_timesync_scripts();
        received_at_answer = gaze.received();
    }
    // The step goes on after a failed start: rows and the clock's answers come.
    // Until then an estimate stamps each row late by the transport's delay.
    const size_t synced = time_syncs.size();
    int64_t late_us = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            late_us = std::max(late_us, stamp_error_us());
            return time_syncs.size() >= synced + 2;
        },
        std::chrono::seconds(30)))
        << "no time synchronisation since the start";
    if (row.closed == links_closed::once_synchronised) {
        device.close_main_links();
        ASSERT_TRUE(wait_until([&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, LOST); }))
            << all_text(errors);
        ASSERT_NO_FATAL_FAILURE(look_up_again_when_released());
        ++connections;
        const size_t before = time_syncs.size();
        ASSERT_TRUE(wait_until([&] { return time_syncs.size() >= before + 2; }))
            << "no time synchronisation on the new connection";
    }
    if (silent || row.closed != links_closed::never) {
        EXPECT_TRUE(stamps_follow_the_clock(std::chrono::seconds(20))) << stamp_error_us() << " us";
    } else {
        std::this_thread::sleep_until(subscribed + STREAMING);
        EXPECT_LT(std::llabs(stamp_error_us()), MOST_STAMP_ERROR_US) << stamp_error_us() << " us";
    }
    if (silent) {
        // The answered clock takes over from the estimate, and gaze goes on.
        EXPECT_TRUE(wait_until([&] { return gaze.received() >= received_at_answer + 200; })) << "gaze stopped";
    }

    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(tracker, errors));
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, START_FAILED),
              row.start_fails ? connections : 0u)
        << all_text(errors);
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, STEP_FAILED), 0u) << all_text(errors);
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, LOST), row.closed != links_closed::never ? 1u : 0u)
        << all_text(errors);
    // A connection whose every answer a loaded machine delayed past the
    // round trip taken estimates too, and says so.
    EXPECT_GE(log_recorder::count(ESTIMATED), estimated);
    EXPECT_LE(log_recorder::count(ESTIMATED), connections);
    if (silent) {
        // The answered clock's stamps step back by the estimate's lateness,
        // and the order check drops the samples made within it: one on an
        // idle machine, a few more where a loaded one delays the rows.
        EXPECT_LE(log_recorder::count(DROPPED) - dropped_at_answer, 1 + static_cast<size_t>(late_us / GAZE_PERIOD_US))
            << "samples dropped at the hand-over, the estimate " << late_us << " us late";
    }
}

constexpr int FOREVER = 1 << 30;
constexpr std::chrono::seconds NONE{0};
const clock_case CASES[] = {
    {"every_exchange_answered", {}, false, NONE, false, links_closed::never},
    {"a_wrong_kind_answer_once", {{fake_timesync_action::kind_version, 1, 0}}, true, NONE, false, links_closed::never},
    {"a_stale_id_once", {{fake_timesync_action::stale_id, 1, 0}}, true, NONE, false, links_closed::never},
    // Its three queries, a second apart.
    {"one_exchange_unanswered", {{fake_timesync_action::ignore, 3, 0}}, true, NONE, false, links_closed::never},
    {"silent_for_ten_seconds_from_the_connect", {}, true, std::chrono::seconds(10), true, links_closed::never},
    // Answered at the connect; the new connection after the close is silent
    // from its connect.
    {"silent_for_a_minute", {{fake_timesync_action::ignore, FOREVER, 0}}, true, std::chrono::seconds(60), false,
     links_closed::into_the_silence},
    {"the_links_closed", {}, false, NONE, false, links_closed::once_synchronised},
};

INSTANTIATE_TEST_SUITE_P(Rows, SdkDeviceClock, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<clock_case>& info) { return std::string(info.param.name); });

// A device without the clock command: the start tells it once, and nothing
// asks the clock again, at any check.
TEST(SdkClocklessDevice, IsToldOnceAndNotAskedAgain) {
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    fake_device peer("sdk-clockless", "SN-clockless");
    ASSERT_TRUE(peer.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(peer.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    stream_errors errors;
    latest_gaze gaze;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, latest_gaze::on, &gaze), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, START_FAILED); }))
        << all_text(errors);
    ASSERT_TRUE(peer.wait_for_name_reads(peer.name_reads() + 3)) << "no connection checks";
    EXPECT_EQ(log_recorder::count(TIMESYNC_LINE), 1u);
    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(tracker, errors));
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, "Stream Pump: Not Supported"), 1u)
        << all_text(errors);
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, ""), 1u) << all_text(errors);
}

// A device whose clock never answers while its main link does: the lookup
// connects (the connect waits for one clock exchange at most, well inside
// its time limit), and gaze flows stamped from its arrival, told once: never
// the device's clock, 7,000 s on, handed out as the host's.
TEST(SdkSilentClock, ALookupConnectsAndGazeFlows) {
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    const std::string name = fake_qtp_unique_name("sdk-silent-clock");
    fake_qtp_device device{{name, false, 0x10008}};
    device.set_identity({"SN-" + name, "Fake screen-based tracker", "SB1", "1.0.0"});
    device.set_clock_us(7'000'000'000);
    device.set_clock_rate(1.0);
    device.push_timesync_script({fake_timesync_action::ignore, FOREVER, 0});
    device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [&](uint64_t index, int64_t) {
        return fake_qtp_gaze_row(static_cast<int64_t>(device.clock_now_us()), static_cast<uint32_t>(index));
    });
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 60);
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(look_up(device.url(), &tracker), QAREL_PRO_STATUS_OK);
    latest_gaze gaze;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, latest_gaze::on, &gaze), QAREL_PRO_STATUS_OK);
    auto stamp_error_us = [&] {
        const QarelProGazeData last = gaze.latest();
        return last.system_time_stamp - device.host_time_at_clock(static_cast<uint64_t>(last.device_time_stamp));
    };
    EXPECT_TRUE(wait_until([&] { return gaze.received() >= 20 && std::llabs(stamp_error_us()) < MOST_STAMP_ERROR_US; }))
        << stamp_error_us() << " us";
    ASSERT_TRUE(log_recorder::wait_for(ESTIMATED));
    const size_t received = gaze.received();
    ASSERT_TRUE(wait_until([&] { return gaze.received() >= received + 20; }));
    EXPECT_EQ(log_recorder::count(ESTIMATED), 1u);
}

}  // namespace
