// The clock offset a connect sets on the embedded route, against the fake
// legacy device: its first clock exchanges go on past one the device answers
// wrongly or whose link it closes, and stop at one it leaves unanswered; an
// exchange left unanswered at the module's set-up fails no connection, and
// a connect waits for one such exchange at most.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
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

constexpr int64_t CLOCK_START_US = 7'000'000'000;

// The fake legacy device, its clock at the host's rate and its clock
// exchanges answered as the scripts say, in order, and a device of the
// client library connected to it.
struct clock_connect {
    fake_qtp_device device{{fake_qtp_unique_name("connect-clock"), false, 0x10008}};
    counting_api counted;
    qarel_device_t* connected = nullptr;

    void connect(std::initializer_list<fake_timesync_script> scripts) {
        device.set_clock_us(CLOCK_START_US);
        device.set_clock_rate(1.0);
        for (const fake_timesync_script& script : scripts) device.push_timesync_script(script);
        ASSERT_TRUE(device.start());
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(qarel_device_create(counted.api, device.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &connected),
                  QAREL_ERROR_NO_ERROR);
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
        if (row.offset_set) {
            EXPECT_LT(std::llabs(made.offset_error()), CLOSE_US) << made.offset_error();
        } else {
            EXPECT_EQ(made.offset(), 0);
            // A later exchange sets it.
            qarel_timesync_data_t data{};
            ASSERT_EQ(qarel_timesync(made.connected, &data), QAREL_ERROR_NO_ERROR);
            EXPECT_LT(std::llabs(made.offset_error()), CLOSE_US);
        }
    }
}

// The module's own exchanges at the connection's set-up are the time-sync
// link's alone: one its clock leaves unanswered, while the main link answers,
// ends those exchanges and not the connection. A connect waits for one
// exchange left unanswered at most, so the library makes none behind it and
// leaves the offset to a later exchange; a clock silent from the start holds
// the connect for that one exchange alone.
TEST(ConnectClock, AModuleExchangeLeftUnansweredEndsTheConnectsExchangesAndNotTheConnection) {
    constexpr int FOREVER = 1 << 30;
    const struct {
        const char* name;
        int unanswered_queries;
        bool answers_later;
    } cases[] = {{"one exchange unanswered", 3, true}, {"silent from the start", FOREVER, false}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        clock_connect made;
        ASSERT_NO_FATAL_FAILURE(made.connect({{fake_timesync_action::ignore, row.unanswered_queries, 0}}));
        EXPECT_EQ(made.device.timesync_queries(), 3u) << "the connect waited for more than one exchange";
        EXPECT_EQ(made.offset(), 0);
        if (row.answers_later) {
            qarel_timesync_data_t data{};
            ASSERT_EQ(qarel_timesync(made.connected, &data), QAREL_ERROR_NO_ERROR);
            EXPECT_LT(std::llabs(made.offset_error()), CLOSE_US);
        }
    }
}

}  // namespace
