// The clock offset a connect sets on the embedded route, against the fake
// legacy device: its first clock exchanges go on past one the device answers
// wrongly or whose link it closes, and stop at one it leaves unanswered; an
// exchange left unanswered at the module's set-up fails no connection, and
// a connect waits for one such exchange at most. While no exchange has been
// answered, the stamps are estimated from arrival: never the device's own
// clock handed out as the host's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "fake_qtp_device.h"
#include "internal_device.h"

using namespace qarel_core;

namespace {

// The module's own exchanges at every connection come first.
constexpr int MODULE_EXCHANGES = 4;
// An offset within this of the device's is set from an answered exchange.
constexpr int64_t CLOSE_US = DEVICE_TIMESYNC_MAX_ROUND_TRIP_US;
// A stamp within this of the host time at which the device made its row.
constexpr int64_t MOST_STAMP_ERROR_US = 5000;
constexpr int FOREVER = 1 << 30;
const std::string ESTIMATED = "has not answered in time on this connection";

constexpr int64_t CLOCK_START_US = 7'000'000'000;

// The fake legacy device, its clock at the host's rate from 7,000 s and its
// clock exchanges answered as the scripts say, in order, and a device of the
// client library connected to it.
struct clock_connect {
    fake_qtp_device device{{fake_qtp_unique_name("connect-clock"), false, 0x10008}};
    counting_api counted;
    qarel_device_t* connected = nullptr;

    void connect(const std::vector<fake_timesync_script>& scripts) {
        device.set_clock_us(CLOCK_START_US);
        device.set_clock_rate(1.0);
        for (const fake_timesync_script& script : scripts) device.push_timesync_script(script);
        ASSERT_TRUE(device.start());
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(qarel_device_create(counted.api, device.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &connected),
                  QAREL_ERROR_NO_ERROR);
    }
    // A loaded machine may stretch every exchange past the round trip
    // taken: exchanges go on until one is.
    bool exchange_taken() {
        for (int i = 0; i < 500 && device_estimating(connected); ++i) {
            if (qarel_update_timesync(connected) != QAREL_ERROR_NO_ERROR) return false;
        }
        return !device_estimating(connected);
    }
    int64_t offset() { return connected->timesync.clock_offset_us.load(); }
    // How far the offset the client holds is from the device's.
    int64_t offset_error() { return offset() - (device.host_time_at_clock(CLOCK_START_US) - CLOCK_START_US); }
    ~clock_connect() {
        if (connected != nullptr) qarel_device_destroy(connected);
        device.stop();
    }
};

struct connect_case {
    const char* name;
    fake_timesync_script script;  // the library's first exchange
    bool offset_set;
    size_t library_queries;
};

TEST(ConnectClock, FirstExchangesGoOnPastAWrongAnswerAndStopAtOneLeftUnanswered) {
    const connect_case cases[] = {
        {"a wrong-kind answer", {fake_timesync_action::kind_version, 1, 0}, true, 4},
        {"a stale id", {fake_timesync_action::stale_id, 1, 0}, true, 4},
        {"the link closed", {fake_timesync_action::close, 1, 0}, true, 4},
        // Its three tries; another exchange would hold the connect as long.
        {"left unanswered", {fake_timesync_action::ignore, 3, 0}, false, 3},
    };
    for (const connect_case& row : cases) {
        SCOPED_TRACE(row.name);
        clock_connect made;
        ASSERT_NO_FATAL_FAILURE(made.connect({{fake_timesync_action::reply, MODULE_EXCHANGES, 0}, row.script}));
        EXPECT_EQ(made.device.timesync_queries(), MODULE_EXCHANGES + row.library_queries);
        // The module's answers are the module's: where the library's own
        // exchanges went unanswered, its offset is estimated until one is
        // answered.
        if (!row.offset_set) {
            EXPECT_TRUE(device_estimating(made.connected));
        }
        ASSERT_TRUE(made.exchange_taken());
        EXPECT_LT(std::llabs(made.offset_error()), CLOSE_US) << made.offset_error();
    }
}

// How far each stamp a callback got is from the host time at which the
// device made its row. Pumped on the test's thread.
struct stamp_log {
    fake_qtp_device* device;
    std::vector<int64_t> errors;

    void take(int64_t device_us, int64_t system_us) {
        errors.push_back(system_us - device->host_time_at_clock(static_cast<uint64_t>(device_us)));
    }
    static void on_gaze(const qarel_gaze_data_t* gaze, void* self) {
        static_cast<stamp_log*>(self)->take(gaze->device_time_stamp, gaze->system_time_stamp);
    }
    static void on_sync_port(uint32_t, int64_t device_us, int64_t system_us, void* self) {
        static_cast<stamp_log*>(self)->take(device_us, system_us);
    }
};

enum class stamped_by { service, module };

struct stamp_case {
    const char* name;
    std::vector<fake_timesync_script> scripts;
    bool answered;    // an exchange is answered before the rows come
    stamped_by rows;  // gaze through the service, or the module's own sync-port stream
};

void PrintTo(const stamp_case& value, std::ostream* out) { *out << value.name; }

class ConnectClockStamps : public ::testing::TestWithParam<stamp_case> {};

// The module's own exchanges at the connection's set-up are the time-sync
// link's alone: one its clock leaves unanswered, while the main link answers,
// ends those exchanges and not the connection. A connect waits for one
// exchange left unanswered at most, so the library makes none behind it; a
// clock silent from the start holds the connect for that one exchange alone.
// Until an exchange is answered every row's system stamp is estimated from
// its arrival, late by the transport's delay and never early, and the
// connection says so once; an answered clock stamps within a few
// milliseconds and says nothing.
TEST_P(ConnectClockStamps, StampsAreTheHostsWhetherOrNotTheClockAnswers) {
    const stamp_case& row = GetParam();
    clock_connect made;
    made.device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [&](uint64_t index, int64_t) {
        return fake_qtp_gaze_row(static_cast<int64_t>(made.device.clock_now_us()), static_cast<uint32_t>(index));
    });
    made.device.set_stream_rows(FAKE_QTP_STREAM_DIGITAL_SYNCPORT, [&](uint64_t index, int64_t) {
        return fake_qtp_stream_row(FAKE_QTP_STREAM_DIGITAL_SYNCPORT, static_cast<int64_t>(made.device.clock_now_us()),
                                   static_cast<uint32_t>(index));
    });
    made.device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
    made.device.set_stream_rate(FAKE_QTP_STREAM_DIGITAL_SYNCPORT, 200);
    ASSERT_NO_FATAL_FAILURE(made.connect(row.scripts));
    if (!row.scripts.empty()) {
        EXPECT_EQ(made.device.timesync_queries(), 3u) << "the connect waited for more than one exchange";
    }
    if (row.answered) {
        ASSERT_TRUE(made.exchange_taken());
    }

    stamp_log stamps{&made.device, {}};
    if (row.rows == stamped_by::module) {
        ASSERT_EQ(qarel_digital_syncport_subscribe(made.connected, stamp_log::on_sync_port, &stamps),
                  QAREL_ERROR_NO_ERROR);
    } else {
        ASSERT_EQ(qarel_gaze_data_subscribe(made.connected, stamp_log::on_gaze, &stamps), QAREL_ERROR_NO_ERROR);
    }
    // The estimate is the least delay of the rows so far.
    EXPECT_TRUE(pump_until(
        made.connected,
        [&] { return stamps.errors.size() >= 40 && std::llabs(stamps.errors.back()) < MOST_STAMP_ERROR_US; },
        std::chrono::seconds(20), failed_steps::pass))
        << (stamps.errors.empty() ? 0 : stamps.errors.back()) << " us";
    const std::vector<int64_t>& errors = stamps.errors;
    if (!row.answered) {
        for (size_t i = 0; i < errors.size(); ++i) ASSERT_GE(errors[i], 0) << "row " << i << " stamped early";
    }
    size_t told = 0;
    for (const sink_line& line : made.counted.snapshot()) {
        told += line.level == QAREL_LOG_LEVEL_WARN && line.text.find(ESTIMATED) != std::string::npos;
    }
    EXPECT_EQ(told, row.answered ? 0u : 1u);
}

const stamp_case STAMP_CASES[] = {
    {"every_exchange_answered", {}, true, stamped_by::service},
    {"one_exchange_unanswered_at_the_set_up", {{fake_timesync_action::ignore, 3, 0}}, true, stamped_by::service},
    {"silent_from_the_start", {{fake_timesync_action::ignore, FOREVER, 0}}, false, stamped_by::service},
    {"silent_from_the_start_the_modules_stream", {{fake_timesync_action::ignore, FOREVER, 0}}, false,
     stamped_by::module},
};

INSTANTIATE_TEST_SUITE_P(Rows, ConnectClockStamps, ::testing::ValuesIn(STAMP_CASES),
                         [](const ::testing::TestParamInfo<stamp_case>& info) { return std::string(info.param.name); });

}  // namespace
