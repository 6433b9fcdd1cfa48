// A gaze start (op 1220) that the fake legacy device leaves unanswered past
// the tracker's 3-s limit, or answers only after it, on the legacy route and
// through prp-test-service, gaze alone and eye openness beside gaze (both
// on the device's one gaze stream): only an answer makes a start, so the
// start is the device's refusal, asked again at once and at each connection
// check and told once, and gaze comes. A start the device makes late is made
// once more, harmlessly; a lost link stays the reconnect's, and a stream
// that goes quiet is neither stopped nor started again.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "refusing_device.h"

namespace {

constexpr uint32_t STREAM_START = FAKE_QTP_OP_STREAM_SUBSCRIBE;
constexpr uint32_t STREAM_STOP = FAKE_QTP_OP_STREAM_UNSUBSCRIBE;
// Past the tracker's time limit for a start.
constexpr int LATE_MS = 4000;
constexpr QarelProStreamErrorSource GAZE_SOURCE = QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_GAZE_DATA;

void count_openness(QarelProEyeOpennessData*, void* samples) { ++*static_cast<std::atomic<size_t>*>(samples); }

// One tracker of the SDK on its own fake device (and service), its gaze
// and, when asked, its eye openness subscribed.
struct gaze_user {
    refusing_device peer;
    stream_errors errors;
    recorder<QarelProGazeData> gaze;
    std::atomic<size_t> openness{0};
    bool eye_openness = false;

    void start(const route_case& route) {
        peer.device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 100);
        ASSERT_NO_FATAL_FAILURE(peer.start(route, errors));
    }
    void subscribe() {
        ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(peer.tracker, recorder<QarelProGazeData>::on, &gaze),
                  QAREL_PRO_STATUS_OK);
        if (eye_openness) {
            ASSERT_EQ(qarel_pro_subscribe_to_eye_openness(peer.tracker, count_openness, &openness), QAREL_PRO_STATUS_OK);
        }
    }
    void unsubscribe() {
        ASSERT_EQ(qarel_pro_unsubscribe_from_gaze_data(peer.tracker, recorder<QarelProGazeData>::on),
                  QAREL_PRO_STATUS_OK);
        if (eye_openness) {
            ASSERT_EQ(qarel_pro_unsubscribe_from_eye_openness(peer.tracker, count_openness), QAREL_PRO_STATUS_OK);
        }
    }
    // Ten more samples of each subscribed stream than there were.
    bool flowing() {
        const size_t gazes = gaze.size();
        const size_t opens = openness;
        return wait_until([&] { return gaze.size() >= gazes + 10 && (!eye_openness || openness >= opens + 10); },
                          std::chrono::seconds(30));
    }
};

struct subscription_case {
    const char* name;
    bool eye_openness;
};
constexpr subscription_case SUBSCRIPTIONS[] = {{"gaze", false}, {"eye_openness_with_gaze", true}};

struct start_param {
    route_case route;
    subscription_case subscription;
};

void PrintTo(const start_param& param, std::ostream* out) {
    *out << param.subscription.name << " on the " << param.route.name;
}

std::vector<start_param> start_params() {
    std::vector<start_param> all;
    for (const route_case& route : ROUTES)
        for (const subscription_case& subscription : SUBSCRIPTIONS) all.push_back({route, subscription});
    return all;
}

class SdkUnansweredStart : public ::testing::TestWithParam<start_param> {};

struct late_case {
    const char* name;
    fake_qtp_script start;  // how the device answers the first start
};

// Each row on its own device and tracker, side by side. The first start is
// left unanswered, refused only after the tracker gave up on it, or made by
// the device late: each time it is the device's refusal, given up here
// without a stop and asked again at once, before any check, and gaze comes,
// nothing told where that second start is answered in time. A late start
// the device made is made once more on the same link: no row comes twice,
// and the unsubscribe stops the device's stream.
TEST_P(SdkUnansweredStart, AStartTheTrackerGaveUpOnIsAskedAgainAndGazeComes) {
    const late_case rows[] = {
        {"left unanswered", {.never = true, .times = 1}},
        {"refused after the limit", {.protocol_error = 1, .delay_ms = LATE_MS, .times = 1}},
        {"made after the limit", {.delay_ms = LATE_MS, .times = 1}},
    };
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    std::vector<std::unique_ptr<gaze_user>> users;
    terminate_at_exit terminate;  // before the users go
    for (const late_case& row : rows) {
        SCOPED_TRACE(row.name);
        users.push_back(std::make_unique<gaze_user>());
        gaze_user& user = *users.back();
        user.eye_openness = GetParam().subscription.eye_openness;
        ASSERT_NO_FATAL_FAILURE(user.start(GetParam().route));
        user.peer.answer(STREAM_START, row.start);
        ASSERT_NO_FATAL_FAILURE(user.subscribe());
    }
    // Each row's checks end at its own first fatal failure, not the others'.
    const auto check = [](gaze_user& user) {
        refusing_device& peer = user.peer;
        ASSERT_TRUE(user.flowing()) << "no samples";
        ASSERT_TRUE(peer.wait_for_asked_since_refusal(2)) << "the start was not asked again";
        EXPECT_EQ(peer.name_reads_between_first_two_asked(), 0u) << "a connection check made the second start";
        std::vector<int> links;
        for (const fake_qtp_request& request : peer.device.requests()) {
            if (request.op_code == STREAM_START) links.push_back(request.connection);
        }
        EXPECT_EQ(std::set<int>(links.begin(), links.end()).size(), 1u) << "a link was lost";
        EXPECT_EQ(peer.requests_of(STREAM_STOP), 0u) << "the start given up was stopped";
        std::set<int64_t> stamps;
        for (const QarelProGazeData& sample : user.gaze.all()) {
            EXPECT_TRUE(stamps.insert(sample.device_time_stamp).second)
                << "a row came twice: " << sample.device_time_stamp;
        }
        ASSERT_NO_FATAL_FAILURE(user.unsubscribe());
        EXPECT_TRUE(peer.device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false)) << "the device streams on";
        ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, user.errors));
        // Told at most once: on a machine slow enough that the start asked
        // again at once outlives the limit too, the checks make it.
        EXPECT_LE(user.errors.count(GAZE_SOURCE, REFUSAL_STATUS), 1u) << all_text(user.errors);
        EXPECT_EQ(user.errors.count(GAZE_SOURCE, ""), user.errors.count(GAZE_SOURCE, REFUSAL_STATUS))
            << all_text(user.errors);
        EXPECT_EQ(count_all(user.errors, "Connection Lost"), 0u) << all_text(user.errors);
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        check(*users[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, SdkUnansweredStart, ::testing::ValuesIn(start_params()),
                         [](const ::testing::TestParamInfo<start_param>& info) {
                             return std::string(info.param.subscription.name) +
                                    (info.param.route.through_service ? "_service" : "_legacy");
                         });

class SdkUnansweredGazeStart : public ::testing::TestWithParam<route_case> {};

// A user whose gaze is subscribed on a started SDK.
struct one_user {
    sdk_session session;
    gaze_user user;
    terminate_at_exit terminate;  // before the user goes

    void start(const route_case& route) {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        ASSERT_NO_FATAL_FAILURE(user.start(route));
    }
};

// The device leaves every start unanswered while it answers everything
// else: the refusal is told once, as the device's failure and not as a lost
// connection, and each connection check asks the start once more.
TEST_P(SdkUnansweredGazeStart, AStartNeverAnsweredIsToldOnceAndAskedAtEachCheck) {
    one_user made;
    ASSERT_NO_FATAL_FAILURE(made.start(GetParam()));
    refusing_device& peer = made.user.peer;
    stream_errors& errors = made.user.errors;
    log_recorder::clear();
    peer.answer(STREAM_START, {.never = true});
    ASSERT_NO_FATAL_FAILURE(made.user.subscribe());
    ASSERT_TRUE(wait_until([&] { return errors.has(GAZE_SOURCE, REFUSAL_STATUS); }, std::chrono::seconds(30)))
        << all_text(errors);
    const size_t asked = peer.requests_of(STREAM_START);
    const size_t checks = peer.requests_of(FAKE_QTP_OP_NAME_READ);
    ASSERT_TRUE(peer.device.wait_for_requests(STREAM_START, asked + 2, std::chrono::seconds(30)))
        << "not asked again at the checks";
    flush_task_thread(peer.tracker);
    EXPECT_LE(peer.requests_of(STREAM_START) - asked, peer.requests_of(FAKE_QTP_OP_NAME_READ) - checks + 1)
        << "asked more than once a check";
    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, errors));
    EXPECT_EQ(errors.count(GAZE_SOURCE, ""), 1u) << all_text(errors);
    EXPECT_EQ(count_all(errors, "Connection Lost"), 0u) << all_text(errors);
    EXPECT_EQ(log_recorder::count("Failed to subscribe to"), 1u);
    EXPECT_EQ(made.user.gaze.size(), 0u);
}

// The device's main link goes silent at the start, its link still up: the
// loss is told once, by the connection check, as it was before a start
// left unanswered counted as refused; the start failed is told at most once.
// A lookup connects again on a new link (through a new service: the one
// before holds the silent link), and gaze comes.
TEST_P(SdkUnansweredGazeStart, AMainLinkSilentFromTheStartIsToldLostOnce) {
    const std::string LOSS = "Connection to eye tracker lost";
    one_user made;
    log_recorder::clear();
    ASSERT_NO_FATAL_FAILURE(made.start(GetParam()));
    refusing_device& peer = made.user.peer;
    stream_errors& errors = made.user.errors;
    peer.answer(STREAM_START, {.stop_reading = true, .times = 1});
    ASSERT_NO_FATAL_FAILURE(made.user.subscribe());
    ASSERT_TRUE(log_recorder::wait_for(LOSS, 1, std::chrono::seconds(40)));
    ASSERT_TRUE(wait_until([&] { return device_released(peer.tracker); }));
    if (GetParam().through_service) {
        peer.service->stop(SIGKILL);
        ASSERT_NO_FATAL_FAILURE(peer.start_service());
    }
    QarelProEyeTracker* again = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(peer.url.c_str(), &again), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(again, peer.tracker);
    ASSERT_TRUE(made.user.flowing()) << "no samples after the lookup";
    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, errors));
    EXPECT_EQ(log_recorder::count(LOSS), 1u);
    EXPECT_LE(errors.count(GAZE_SOURCE, ""), 1u) << all_text(errors);
}

// A running stream whose rows stop for four connection checks is left as
// it is: nothing stops it or asks it again, and its rows come on when the
// device sends again.
TEST_P(SdkUnansweredGazeStart, AQuietRunningStreamIsNeitherStoppedNorStartedAgain) {
    one_user made;
    ASSERT_NO_FATAL_FAILURE(made.start(GetParam()));
    refusing_device& peer = made.user.peer;
    ASSERT_NO_FATAL_FAILURE(made.user.subscribe());
    ASSERT_TRUE(made.user.flowing()) << "no samples";
    const size_t starts = peer.requests_of(STREAM_START);
    peer.device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 0);
    ASSERT_TRUE(peer.wait_for_checks(4));
    flush_task_thread(peer.tracker);
    EXPECT_EQ(peer.requests_of(STREAM_START), starts);
    EXPECT_EQ(peer.requests_of(STREAM_STOP), 0u);
    peer.device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 100);
    EXPECT_TRUE(made.user.flowing()) << "no samples after the quiet spell";
}

INSTANTIATE_TEST_SUITE_P(Routes, SdkUnansweredGazeStart, ::testing::ValuesIn(ROUTES),
                         [](const ::testing::TestParamInfo<route_case>& info) {
                             return std::string(info.param.through_service ? "service" : "legacy");
                         });

}  // namespace
