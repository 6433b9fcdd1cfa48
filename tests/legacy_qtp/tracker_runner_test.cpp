// The operation runner that every device operation goes through: version
// gate and argument checks in their order, send-buffer growth, the reports of
// a failed exchange, the answer's shape; and the small helpers operations
// share (bounded text copy, eye mapping, boolean texts).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tracker_fixtures.h"

namespace {

// A stand-in operation: calibration stop (1020) with the facts under test.
tracker_error_t stop_calibration(tracker_t* tracker, tracker_operation_t op,
                                 std::initializer_list<tracker_check_t> checks) {
    // The op code is fixed here whatever the caller's description holds, so every call through
    // this wrapper is a calibration stop that stop_requests can count. Its answer is discarded by
    // tracker_take_nothing.
    op.op_code = 1020;
    return tracker_run_operation(tracker, TRACKER_HERE, op, checks, build_calibration_stop,
                                 tracker_take_nothing);
}

// Polls the signal's wait object with a zero timeout, so this reports only whether the signal is
// raised right now and never blocks the test.
bool raised(transport_signal_t* signal) {
    transport_wait_object_t* objects[] = {transport_signal_get_wait_object(signal)};
    return transport_wait(objects, 1, 0, nullptr) == TRANSPORT_ERROR_NO_ERROR;
}

// Each test starts from a device at version 0x10005, with both call signals reset after connecting
// so that nothing left over from the connect is mistaken for the operation under test.
struct runner : ::testing::Test {
    connected_tracker t;

    void SetUp() override {
        t.device.set_version(0x10005);
        ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
        transport_signal_reset(t.tracker->call_pending_signal);
        transport_signal_reset(t.tracker->call_done_signal);
    }
    size_t stop_requests() {
        size_t n = 0;
        for (const auto& r : t.device.requests()) n += r.op_code == 1020;
        return n;
    }
};

// The device is at 0x10005. A gate of 0x10005 refuses the call and 0x10004 lets it through, so the
// version must be strictly above the gate. Checks marked before_gate are looked at ahead of the
// gate even when listed later. The rest follow the gate in list order, and the first failure
// decides both the error and whether it is logged.
TEST_F(runner, GateAndChecksComeInTheirOrderBeforeAnythingIsLockedOrSent) {
    const tracker_check_t ok = tracker_require(true);
    const tracker_check_t bad_before{.failed = true, .before_gate = true};
    const tracker_check_t bad_quiet{
        .failed = true, .error = TRACKER_ERROR_INVALID_PARAMETER, .reported = false};
    const tracker_check_t bad_after = tracker_needs(nullptr);
    const struct {
        const char* name;
        uint32_t gate;
        std::initializer_list<tracker_check_t> checks;
        tracker_error_t expected;
        size_t reports;
    } cases[] = {
        {"version equal to the gate", 0x10005, {ok}, TRACKER_ERROR_NOT_SUPPORTED, 0},
        {"check before the gate wins", 0x10005, {bad_after, bad_before},
         TRACKER_ERROR_INTERNAL, 1},
        {"gate wins over a later check", 0x10005, {bad_after}, TRACKER_ERROR_NOT_SUPPORTED, 0},
        {"unreported check", 0, {bad_quiet, bad_after}, TRACKER_ERROR_INVALID_PARAMETER, 0},
        {"first failing check", 0, {ok, bad_after, bad_quiet}, TRACKER_ERROR_INTERNAL, 1},
    };
    // Every refused case must stop before anything happens: no signal raised, no request sent, and
    // the transaction id still at the 1 it holds after connecting.
    for (const auto& c : cases) {
        t.log.clear();
        EXPECT_EQ(stop_calibration(t.tracker, {.gate = c.gate}, c.checks), c.expected) << c.name;
        EXPECT_EQ(t.log.snapshot().size(), c.reports) << c.name;
        EXPECT_FALSE(raised(t.tracker->call_pending_signal)) << c.name;
        EXPECT_FALSE(raised(t.tracker->call_done_signal)) << c.name;
        EXPECT_EQ(t.tracker->transaction_id, 1u) << c.name;
    }
    EXPECT_EQ(stop_requests(), 0u);

    // Above the gate the request goes out, under the guard.
    t.log.clear();
    // Only this call passes. Afterwards the done signal is raised, pending_calls is back to 0 and
    // nothing is logged.
    EXPECT_EQ(stop_calibration(t.tracker, {.gate = 0x10004}, {ok}), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(stop_requests(), 1u);
    EXPECT_TRUE(raised(t.tracker->call_done_signal));
    EXPECT_EQ(t.tracker->pending_calls, 0u);
    EXPECT_TRUE(t.log.snapshot().empty());
}

// The device answers op 1020 with a protocol error that comes back as TRACKER_ERROR_BAD_STATE. The
// exchange logs it once in both rounds, and the wrapper's own name gets an extra report only when
// report_failed_exchange is set.
TEST_F(runner, FailedExchangeIsReportedAgainOnlyWhereTheOperationSaysSo) {
    fake_qtp_script refused;
    refused.protocol_error = 0x20000508;
    t.device.set_script(1020, refused);
    for (bool again : {true, false}) {
        t.log.clear();
        EXPECT_EQ(stop_calibration(t.tracker, {.report_failed_exchange = again}, {}),
                  TRACKER_ERROR_BAD_STATE);
        EXPECT_EQ(t.errors_in("stop_calibration").size(), again ? 1u : 0u);
        EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 1u);
    }
}

// Listing one U32 value makes validate_package_types reject the empty answer, and the operation
// reports the failure once more under its own name.
TEST_F(runner, AnswerMustHoldTheListedValues) {
    // The device answers calibration stop with no values at all.
    EXPECT_EQ(stop_calibration(t.tracker, {.values = {QTP_VALUE_U32}}, {}),
              TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(t.errors_in("validate_package_types").size(), 1u);
    EXPECT_EQ(t.errors_in("stop_calibration").size(), 1u);
    // An empty list reads nothing and checks nothing.
    t.log.clear();
    EXPECT_EQ(stop_calibration(t.tracker, {}, {}), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(t.log.snapshot().empty());
}

// With a 5000-byte payload the build step is handed 6024 bytes, 1024 more than the payload. A
// failed allocation for 9000 bytes returns before sending, so the stop count stays at 1 and the
// pending signal is not left raised.
TEST_F(runner, SendBufferGrowsForALargePayloadBeforeTheBuild) {
    size_t capacity_seen = 0;
    tracker_error_t result = tracker_run_operation(
        t.tracker, TRACKER_HERE, {.op_code = 1020, .payload_size = 5000}, {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            capacity_seen = size;
            return build_calibration_stop(id, buffer, size);
        },
        tracker_take_nothing);
    EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(capacity_seen, 6024u);

    t.alloc.fail = true;
    EXPECT_EQ(tracker_run_operation(t.tracker, TRACKER_HERE, {.op_code = 1020, .payload_size = 9000},
                                    {}, build_calibration_stop, tracker_take_nothing),
              TRACKER_ERROR_ALLOCATION_FAILED);
    t.alloc.fail = false;
    EXPECT_EQ(stop_requests(), 1u);
    EXPECT_FALSE(raised(t.tracker->call_pending_signal));
}

// The take step runs while pending_calls is 1 and the tracker's mutex gives 0 on a try-lock. Its
// own error is returned unchanged and logged once, and pending_calls still drops back to 0.
TEST_F(runner, TakeRunsUnderTheGuardAndItsErrorIsReported) {
    tracker_error_t result = tracker_run_operation(
        t.tracker, TRACKER_HERE, {.op_code = 1020}, {}, build_calibration_stop,
        [&](const qtp_package_t&) {
            EXPECT_EQ(t.tracker->pending_calls, 1u);
            EXPECT_EQ(sif_mutex_try_lock(t.tracker->mutex), 0);
            return TRACKER_ERROR_OPERATION_FAILED;
        });
    EXPECT_EQ(result, TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(t.log.snapshot().size(), 1u);
    EXPECT_EQ(t.tracker->pending_calls, 0u);
}

// A width of 8 keeps at most 7 characters, so "12345678" becomes "1234567". Null copies as empty,
// every byte after the text up to the width is zeroed, and the ninth byte, filled with 0x5A, must
// stay untouched.
TEST(TrackerHelpers, TextCopyCutsAndZeroFills) {
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"abc", "abc"},
        {"", ""},
        {nullptr, ""},
        {"1234567", "1234567"},
        {"12345678", "1234567"},
        {"123456789012", "1234567"},
    };
    for (const auto& c : cases) {
        char field[9];
        std::memset(field, 0x5A, sizeof field);
        tracker_copy_text(field, 8, c.text);
        EXPECT_EQ(std::string(field), c.expected);
        for (size_t i = c.expected.size(); i < 8; ++i) EXPECT_EQ(field[i], '\0') << i;
        EXPECT_EQ(field[8], 0x5A) << "wrote past the width";
    }
}

// Only 1 and 2 pick a single eye. 3 and every other value, including 0 and 0xFFFFFFFF, map to both
// eyes.
TEST(TrackerHelpers, EyeMapping) {
    const struct {
        uint32_t in;
        tracker_enabled_eye_t out;
    } cases[] = {{1, TRACKER_ENABLED_EYE_FIRST},  {2, TRACKER_ENABLED_EYE_SECOND},
                 {3, TRACKER_ENABLED_EYE_BOTH},   {0, TRACKER_ENABLED_EYE_BOTH},
                 {4, TRACKER_ENABLED_EYE_BOTH},   {0xFFFFFFFF, TRACKER_ENABLED_EYE_BOTH}};
    for (const auto& c : cases) EXPECT_EQ(tracker_map_eye(c.in), c.out) << c.in;
}

// Only the exact lowercase words are accepted, giving 1 or 0. Other casing, spaces, digits, the
// empty string, joined words and null all give -1.
TEST(TrackerHelpers, BooleanTextsAreExact) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {{"true", 1},  {"false", 0},  {"True", -1}, {"FALSE", -1}, {"true ", -1},
                 {" false", -1}, {"1", -1},   {"", -1},     {nullptr, -1}, {"truefalse", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(tracker_bool_from_text(c.text), c.expected) << (c.text ? c.text : "NULL");
}

}  // namespace
