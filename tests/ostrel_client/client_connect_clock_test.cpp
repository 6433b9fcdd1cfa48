// The clock offset a connect sets on the embedded route, against the fake
// legacy device: its first clock exchanges go on past one the device answers
// wrongly or whose link it closes, and stop at one it leaves unanswered; an
// exchange left unanswered at the module's set-up fails no connection.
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
        fake_qtp_device device{{fake_qtp_unique_name("connect-clock"), false, 0x10008}};
        device.set_clock_us(7'000'000'000);
        device.set_clock_rate(1.0);
        device.push_timesync_script({fake_timesync_action::reply, MODULE_EXCHANGES, 0});
        device.push_timesync_script(row.script);
        ASSERT_TRUE(device.start());
        counting_api counted;
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        qarel_device_t* connected = nullptr;
        ASSERT_EQ(qarel_device_create(counted.api, device.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &connected),
                  QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(device.timesync_queries(), MODULE_EXCHANGES + row.library_queries);
        const int64_t offset = connected->timesync.clock_offset_us.load();
        const int64_t actual = device.host_time_at_clock(7'000'000'000) - 7'000'000'000;
        if (row.offset_set) {
            EXPECT_LT(std::llabs(offset - actual), CLOSE_US) << offset << " against " << actual;
        } else {
            EXPECT_EQ(offset, 0);
            // A later exchange sets it.
            qarel_timesync_data_t data{};
            ASSERT_EQ(qarel_timesync(connected, &data), QAREL_ERROR_NO_ERROR);
            EXPECT_LT(std::llabs(connected->timesync.clock_offset_us.load() - actual), CLOSE_US);
        }
        qarel_device_destroy(connected);
        device.stop();
    }
}

// The module's own exchanges at the connection's set-up are the time-sync
// link's alone: one its clock leaves unanswered, while the main link answers,
// ends those exchanges and not the connection, and the library's exchanges
// behind them set the offset.
TEST(ConnectClock, AModuleExchangeLeftUnansweredEndsOnlyTheModulesExchanges) {
    fake_qtp_device device{{fake_qtp_unique_name("connect-clock"), false, 0x10008}};
    device.set_clock_us(7'000'000'000);
    device.set_clock_rate(1.0);
    device.push_timesync_script({fake_timesync_action::ignore, 3, 0});  // one exchange's three tries
    ASSERT_TRUE(device.start());
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* connected = nullptr;
    ASSERT_EQ(qarel_device_create(counted.api, device.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &connected),
              QAREL_ERROR_NO_ERROR);
    constexpr size_t LIBRARY_EXCHANGES = 4;
    EXPECT_EQ(device.timesync_queries(), 3 + LIBRARY_EXCHANGES);
    const int64_t actual = device.host_time_at_clock(7'000'000'000) - 7'000'000'000;
    EXPECT_LT(std::llabs(connected->timesync.clock_offset_us.load() - actual), CLOSE_US);
    qarel_device_destroy(connected);
    device.stop();
}

}  // namespace
