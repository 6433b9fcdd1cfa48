// Logging and stream errors of the SDK: delivery one line at a time in the
// order raised, the cut at 1023 characters, the one-logger rule, terminate
// waiting for a running logger call; the two report formats byte for byte,
// delivery by address and a report raised just before terminate.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eyetracker.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"

namespace {

// Counts the calls currently inside exclusive_logger; overlapped latches true once two calls have
// been inside at once.
std::atomic<int> in_logger{0};
std::atomic<bool> overlapped{false};

// A nonzero value before the increment means another call is still inside. The yield widens that
// window, so overlapping deliveries are more likely to be caught. Lines are still forwarded to the
// recorder, so counts and waits keep working.
void exclusive_logger(int64_t time_stamp, QarelProLogSource source, QarelProLogLevel level, const char* message) {
    if (in_logger.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    log_recorder::logger(time_stamp, source, level, message);
    in_logger.fetch_sub(1);
}

TEST(SdkLogging, LinesFromSeveralThreadsArriveOneAtATimeInRaiseOrder) {
    sdk_session session;
    // Only one logger may be subscribed at a time, so the session's logger is removed before the
    // wrapper is added.
    ASSERT_EQ(qarel_pro_logging_unsubscribe(), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_logging_subscribe(exclusive_logger), QAREL_PRO_STATUS_OK);
    constexpr int THREADS = 4;
    constexpr int LINES = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < LINES; ++n) log_message(QAREL_PRO_LOG_LEVEL_DEBUG, "thread %d line %d", t, n);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // 4 threads times 200 lines gives 800 lines.
    ASSERT_TRUE(wait_until([] { return log_recorder::count("thread ") == THREADS * LINES; }));
    EXPECT_FALSE(overlapped.load());
    // next[t] is the line number expected from thread t. Threads may interleave, but each thread's
    // lines must arrive in the order they were raised.
    std::vector<int> next(THREADS, 0);
    for (const recorded_line& line : log_recorder::lines()) {
        int t = -1;
        int n = -1;
        // Lines that do not come from this test's threads are skipped.
        if (std::sscanf(line.text.c_str(), "thread %d line %d", &t, &n) != 2) continue;
        EXPECT_EQ(line.source, QAREL_PRO_LOG_SOURCE_SDK);
        EXPECT_EQ(line.level, QAREL_PRO_LOG_LEVEL_DEBUG);
        ASSERT_EQ(n, next[t]) << "thread " << t;
        next[t]++;
    }
}

TEST(SdkLogging, SourcesAndTheCutAt1023) {
    sdk_session session;
    std::string long_text(1100, 'x');
    // 1100 characters are logged, and the delivered text is expected to be cut to its first 1023.
    log_message(QAREL_PRO_LOG_LEVEL_WARNING, "%s", long_text.c_str());
    // The client library's callback keeps its TRACE level and is tagged OSTREL. The upgrade
    // library's callback has no level argument and is delivered as INFORMATION.
    ostrel_log_callback(nullptr, QAREL_LOG_LEVEL_TRACE, "from the client library");
    fwupgrade_log_callback(nullptr, "from the upgrade library");
    // Lines arrive in raise order, so once the last of the three is seen, the other two sit just
    // before it.
    ASSERT_TRUE(log_recorder::wait_for("from the upgrade library"));
    std::vector<recorded_line> lines = log_recorder::lines();
    ASSERT_GE(lines.size(), 3u);
    const recorded_line& cut = lines[lines.size() - 3];
    EXPECT_EQ(cut.text, std::string(1023, 'x'));
    EXPECT_EQ(cut.source, QAREL_PRO_LOG_SOURCE_SDK);
    EXPECT_EQ(lines[lines.size() - 2].source, QAREL_PRO_LOG_SOURCE_OSTREL);
    EXPECT_EQ(lines[lines.size() - 2].level, QAREL_PRO_LOG_LEVEL_TRACE);
    EXPECT_EQ(lines.back().source, QAREL_PRO_LOG_SOURCE_FIRMWARE_UPGRADE);
    EXPECT_EQ(lines.back().level, QAREL_PRO_LOG_LEVEL_INFORMATION);
}

std::atomic<int> second_logger_lines{0};
void second_logger(int64_t, QarelProLogSource, QarelProLogLevel, const char*) { second_logger_lines++; }

TEST(SdkLogging, OneLoggerAtATime) {
    sdk_session session;
    // A null logger is refused with INVALID_PARAMETER. A second subscription while the recorder is
    // still subscribed gets INVALID_OPERATION, and the recorder keeps receiving lines.
    EXPECT_EQ(qarel_pro_logging_subscribe(nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_logging_subscribe(second_logger), QAREL_PRO_STATUS_INVALID_OPERATION);
    log_message(QAREL_PRO_LOG_LEVEL_INFORMATION, "for the first");
    ASSERT_TRUE(log_recorder::wait_for("for the first"));
    EXPECT_EQ(second_logger_lines.load(), 0);

    EXPECT_EQ(qarel_pro_logging_unsubscribe(), QAREL_PRO_STATUS_OK);
    log_message(QAREL_PRO_LOG_LEVEL_INFORMATION, "for nobody");
    EXPECT_EQ(qarel_pro_logging_subscribe(second_logger), QAREL_PRO_STATUS_OK);
    log_message(QAREL_PRO_LOG_LEVEL_INFORMATION, "for the second");
    ASSERT_TRUE(wait_until([] { return second_logger_lines.load() >= 1; }));
    // The message logged with no logger subscribed, and the one logged after the switch, both miss
    // the recorder.
    EXPECT_EQ(log_recorder::count("for nobody") + log_recorder::count("for the second"), 0u);
    qarel_pro_logging_unsubscribe();
    // Puts the recorder back for the session's own use.
    qarel_pro_logging_subscribe(log_recorder::logger);
}

std::atomic<bool> logger_entered{false};
std::atomic<bool> logger_release{false};
// Blocks only on the "hold" line, polling the release flag every millisecond; any other line
// returns at once.
void blocking_logger(int64_t, QarelProLogSource, QarelProLogLevel, const char* message) {
    if (std::string(message) != "hold") return;
    logger_entered = true;
    while (!logger_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SdkLogging, TerminateWaitsForARunningLoggerCall) {
    // Initialises directly instead of using sdk_session, because the test calls terminate itself.
    ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
    qarel_pro_logging_subscribe(blocking_logger);
    log_message(QAREL_PRO_LOG_LEVEL_INFORMATION, "hold");
    ASSERT_TRUE(wait_until([] { return logger_entered.load(); }));
    std::atomic<bool> terminated{false};
    std::thread terminating([&] {
        qarel_pro_terminate();
        terminated = true;
    });
    // After 50 ms, terminate must still be waiting on the logger call that is inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(terminated.load());
    logger_release = true;
    terminating.join();
    EXPECT_TRUE(terminated.load());
    // Terminate removed the logger.
    EXPECT_EQ(qarel_pro_logging_subscribe(log_recorder::logger), QAREL_PRO_STATUS_OK);
    qarel_pro_logging_unsubscribe();
}

// Callbacks may run on another thread, so the mutex guards both vectors. Each record is copied and
// its message kept as a std::string, so the sink keeps no pointer from the callback.
struct stream_error_sink {
    std::mutex lock;
    std::vector<QarelProStreamErrorData> data;
    std::vector<std::string> messages;
    static void callback(QarelProStreamErrorData* error, void* self) {
        auto* sink = static_cast<stream_error_sink*>(self);
        std::lock_guard<std::mutex> hold(sink->lock);
        sink->data.push_back(*error);
        sink->messages.emplace_back(error->message);
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return messages.size();
    }
};

// The five reports arrive in the order they were raised, so indexes 0 to 4 match the calls below.
TEST(SdkStreamErrors, UserAndStreamPumpFormatsByteForByte) {
    sdk_session session;
    fake_device device("fmt", "SN-FORMAT-1");
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    stream_error_sink sink;
    ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_error_sink::callback, &sink), QAREL_PRO_STATUS_OK);

    // The public call reports with source USER and error USER_ERROR.
    ASSERT_EQ(qarel_pro_report_stream_error(tracker, "Something the user saw."), QAREL_PRO_STATUS_OK);
    report_stream_error(tracker, QAREL_PRO_STATUS_OL_CONNECTION_FAILED, QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP,
                        "Pump failed.");
    report_stream_error(tracker, QAREL_PRO_STATUS_OL_TOO_MANY_SUBSCRIBERS,
                        QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_GAZE_DATA, "x");
    report_stream_error(tracker, QAREL_PRO_STATUS_OL_NOT_SUPPORTED, QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EYE_IMAGE,
                        "x");
    // TIMED_OUT is mapped to INTERNAL_ERROR. By contrast, CONNECTION_FAILED becomes
    // CONNECTION_LOST, and the other two statuses keep their own names.
    report_stream_error(tracker, QAREL_PRO_STATUS_OL_TIMED_OUT, QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION,
                        "x");
    ASSERT_TRUE(wait_until([&] { return sink.size() == 5; }));

    std::lock_guard<std::mutex> hold(sink.lock);
    // The format is "<source>: <error>", then the address and the serial number, then for pump
    // reports an "Error: <status name>" line, then "Message: <text>". The user report has no Error
    // line.
    EXPECT_EQ(sink.messages[0], "User: User Error\nEye Tracker Address: " + device.url() +
                                    "\nEye Tracker Serial Number: SN-FORMAT-1\nMessage: Something the user saw.");
    EXPECT_EQ(sink.data[0].error, QAREL_PRO_STREAM_ERROR_USER_ERROR);
    EXPECT_EQ(sink.data[0].source, QAREL_PRO_STREAM_ERROR_SOURCE_USER);
    EXPECT_EQ(sink.messages[1], "Stream Pump: Connection Lost\nEye Tracker Address: " + device.url() +
                                    "\nEye Tracker Serial Number: SN-FORMAT-1\n"
                                    "Error: QAREL_PRO_STATUS_OL_CONNECTION_FAILED\nMessage: Pump failed.");
    EXPECT_EQ(sink.data[1].error, QAREL_PRO_STREAM_ERROR_CONNECTION_LOST);
    EXPECT_EQ(sink.data[1].source, QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP);
    EXPECT_EQ(sink.data[2].error, QAREL_PRO_STREAM_ERROR_TOO_MANY_SUBSCRIBERS);
    // rfind with position 0 returning 0 is a starts-with check.
    EXPECT_EQ(sink.messages[2].rfind("Gaze Data Subscription: Too Many Subscribers\n", 0), 0u);
    EXPECT_EQ(sink.data[3].error, QAREL_PRO_STREAM_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(sink.messages[3].rfind("Eye Image Subscription: Not Supported\n", 0), 0u);
    EXPECT_EQ(sink.data[4].error, QAREL_PRO_STREAM_ERROR_INTERNAL_ERROR);
    EXPECT_EQ(sink.messages[4].rfind("Notification Subscription: Internal Error\n", 0), 0u);
}

TEST(SdkStreamErrors, DeliveredToEveryRecordOfTheAddressOnly) {
    sdk_session session;
    // Records without a device: their connection checks fail, which is fine here.
    QarelProEyeTracker* a = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-a");
    QarelProEyeTracker* b = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-b");
    QarelProEyeTracker* c = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-c");
    // b is given a's address, so a and b share one address while c keeps its own.
    ASSERT_EQ(eyetracker_set_address(b, "qarel-prp://sdk-nobody-a"), 0);
    stream_error_sink on_a, on_b, on_c;
    ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(a, stream_error_sink::callback, &on_a), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(b, stream_error_sink::callback, &on_b), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(c, stream_error_sink::callback, &on_c), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_report_stream_error(a, "shared"), QAREL_PRO_STATUS_OK);
    // One report through a reaches the subscribers of both a and b.
    ASSERT_TRUE(wait_until([&] { return on_a.size() == 1 && on_b.size() == 1; }));
    // The execution context is in order: a second report behind the first
    // tells that the first reached c, if ever, by now.
    ASSERT_EQ(qarel_pro_report_stream_error(c, "own"), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return on_c.size() == 1; }));
    // c received only its own report, never the shared one.
    EXPECT_EQ(on_c.messages[0].find("shared"), std::string::npos);

    // Removal goes by address and function: removing through b drops the
    // newest node of that address (b's), a still hears.
    ASSERT_EQ(qarel_pro_unsubscribe_from_stream_errors(b, stream_error_sink::callback), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_report_stream_error(a, "again"), QAREL_PRO_STATUS_OK);
    // The marker acts as an ordering barrier: once c sees it, the "again" report has been
    // delivered wherever it goes.
    ASSERT_EQ(qarel_pro_report_stream_error(c, "marker"), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return on_c.size() == 2; }));
    // a has 2 reports and b has 1: "again" reached only a, because b's subscription is gone.
    EXPECT_EQ(on_a.size() + on_b.size(), 3u);
}

// Each round queues 20 reports and terminates at once. The sink is destroyed at the end of the
// round, after terminate returns, so no delivery may touch it after that point.
TEST(SdkStreamErrors, ReportRaisedJustBeforeTerminate) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
        QarelProEyeTracker* tracker = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-term");
        stream_error_sink sink;
        ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_error_sink::callback, &sink),
                  QAREL_PRO_STATUS_OK);
        for (int i = 0; i < 20; ++i) {
            report_stream_error(tracker, QAREL_PRO_STATUS_OL_CONNECTION_FAILED,
                                QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, "late");
        }
        ASSERT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
    }
}

}  // namespace
