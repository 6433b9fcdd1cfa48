// A data stream whose start the device refuses while its connection stands
// (the fake legacy device answering the stream start, op 1220, with a
// status), on the legacy route and through prp-test-service: the start is
// asked again at once, then at the connection checks until the device takes
// it, and a refusal the device repeats is told once. A start met by a lost
// link is left to the reconnect, and one answered "not supported" is told
// once and not asked at the checks; a service says a refusal in its log once
// until the start is made. One table of the streams whose start the device
// can refuse, each on the routes that offer it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "refusing_device.h"

namespace {

constexpr uint32_t STREAM_START = FAKE_QTP_OP_STREAM_SUBSCRIBE;
constexpr uint32_t FAKE_QTP_STREAM_WEARABLE = 1285;
// The device's status for a stream it does not offer.
constexpr uint32_t NOT_SUPPORTED = 0x20000500;

template <typename Record>
void count_sample(Record*, void* samples) {
    ++*static_cast<std::atomic<size_t>*>(samples);
}

template <typename Record>
using subscribe_function = QarelProStatus (*)(QarelProEyeTracker*, void (*)(Record*, void*), void*);

// A subscriber that counts the samples it is given.
template <typename Record, subscribe_function<Record> Subscribe>
QarelProStatus subscribe_counting(QarelProEyeTracker* tracker, std::atomic<size_t>* samples) {
    return Subscribe(tracker, count_sample<Record>, samples);
}

struct stream_kind {
    const char* name;
    QarelProStreamErrorSource source;
    const char* told;  // the stream error's message
    bool through_service;
    QarelProStatus (*subscribe)(QarelProEyeTracker* tracker, std::atomic<size_t>* samples);
};

// The user position guide is derived from gaze on this device: the gaze
// item, told as the guide's. A service has no sync port.
const stream_kind STREAMS[] = {
    {"gaze", QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_GAZE_DATA, "Failed to subscribe to gaze data.", true,
     subscribe_counting<QarelProGazeData, qarel_pro_subscribe_to_gaze_data>},
    {"user_position_guide", QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_USER_POSITION_GUIDE,
     "Failed to subscribe to user position guide.", true,
     subscribe_counting<QarelProUserPositionGuide, qarel_pro_subscribe_to_user_position_guide>},
    {"eye_openness", QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_GAZE_DATA,
     "Failed to subscribe to eye openness.", true,
     subscribe_counting<QarelProEyeOpennessData, qarel_pro_subscribe_to_eye_openness>},
    {"hmd_gaze", QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_HMD_GAZE_DATA,
     "Failed to subscribe to HMD gaze data.", true,
     subscribe_counting<QarelProHMDGazeData, qarel_pro_subscribe_to_hmd_gaze_data>},
    {"eye_image", QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EYE_IMAGE, "Failed to subscribe to eye image.", true,
     subscribe_counting<QarelProEyeImage, qarel_pro_subscribe_to_eye_image>},
    {"external_signal", QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EXTERNAL_SIGNAL,
     "Failed to subscribe to external signal.", false,
     subscribe_counting<QarelProExternalSignalData, qarel_pro_subscribe_to_external_signal_data>},
};

struct stream_route {
    const stream_kind* kind;
    route_case route;
};

void PrintTo(const stream_route& param, std::ostream* out) { *out << param.kind->name << " on the " << param.route.name; }

std::vector<stream_route> stream_routes() {
    std::vector<stream_route> all;
    for (const stream_kind& kind : STREAMS)
        for (const route_case& route : ROUTES) {
            if (!route.through_service || kind.through_service) all.push_back({&kind, route});
        }
    return all;
}

// An SDK session with a tracker on the device, which streams each of the
// table's streams while it is subscribed.
struct stream_subscription {
    sdk_session session;
    refusing_device peer;
    stream_errors errors;
    std::atomic<size_t> samples{0};
    terminate_at_exit terminate;  // before the recorders go

    void start(const stream_route& param) {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        fake_qtp_device& device = peer.device;
        device.add_stream_type({FAKE_QTP_STREAM_WEARABLE, "Wearable", "Head-mounted gaze", 0});
        device.add_stream_type({FAKE_QTP_STREAM_DIAGNOSTICS_IMAGE, "Diagnostics image", "Whole eye images", 0});
        device.set_stream_rows(FAKE_QTP_STREAM_DIAGNOSTICS_IMAGE,
                               [](uint64_t index, int64_t stamp) { return fake_qtp_eye_image_row(stamp, index, 8, 4); });
        for (uint32_t stream : {FAKE_QTP_STREAM_GAZE, FAKE_QTP_STREAM_WEARABLE, FAKE_QTP_STREAM_DIAGNOSTICS_IMAGE,
                                FAKE_QTP_STREAM_DIGITAL_SYNCPORT}) {
            device.set_stream_rate(stream, 100);
        }
        ASSERT_NO_FATAL_FAILURE(peer.start(param.route, errors));
    }
    void subscribe(const stream_kind& kind) {
        ASSERT_EQ(kind.subscribe(peer.tracker, &samples), QAREL_PRO_STATUS_OK);
    }
    // Samples keep coming: ten more than there were.
    bool flowing() {
        const size_t from = samples;
        return wait_until([&] { return samples >= from + 10; }, std::chrono::seconds(30));
    }
};

class SdkRefusedStreams : public ::testing::TestWithParam<stream_route> {};

struct refusal_case {
    const char* name;
    size_t refused;  // the subscribe's own start, then the retries'
};

// Refused once, the start is asked again at once, before any connection
// check, and nothing is told; refused three times, the refusal is told once
// as the device's failure and the checks ask again quietly until the device
// takes it. Either way the stream flows; a device that answers says nothing.
TEST_P(SdkRefusedStreams, ARefusedStartIsAskedAgainAndToldOnce) {
    const stream_kind& kind = *GetParam().kind;
    constexpr refusal_case CASES[] = {{"answered", 0}, {"refused once", 1}, {"refused three times", 3}};
    for (const refusal_case& row : CASES) {
        SCOPED_TRACE(row.name);
        stream_subscription made;
        ASSERT_NO_FATAL_FAILURE(made.start(GetParam()));
        refusing_device& peer = made.peer;
        peer.refuse(STREAM_START, row.refused);
        ASSERT_NO_FATAL_FAILURE(made.subscribe(kind));
        ASSERT_TRUE(peer.wait_for_asked_since_refusal(row.refused + 1)) << "the device was not asked again";
        if (row.refused > 0) {
            EXPECT_EQ(peer.name_reads_between_first_two_asked(), 0u) << "a connection check made the second start";
        }
        ASSERT_TRUE(made.flowing()) << "no samples";
        ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, made.errors));
        const size_t told = row.refused < 2 ? 0 : 1;
        EXPECT_EQ(made.errors.count(kind.source, ""), told) << all_text(made.errors);
        EXPECT_EQ(made.errors.count(kind.source, REFUSAL_STATUS), told) << all_text(made.errors);
        EXPECT_EQ(made.errors.count(kind.source, kind.told), told) << all_text(made.errors);
        EXPECT_EQ(count_all(made.errors, "Connection Lost"), 0u) << all_text(made.errors);
    }
}

// The stream flows; its connection is lost (the device's links closed, or
// the service killed) and made again by a lookup, whose start of the stream
// the device refuses once: asked again at once, the stream flows again and
// nothing of the refusal is told.
TEST_P(SdkRefusedStreams, ARestartedStartRefusedOnceAfterALossIsAskedAgain) {
    const stream_kind& kind = *GetParam().kind;
    stream_subscription made;
    ASSERT_NO_FATAL_FAILURE(made.start(GetParam()));
    refusing_device& peer = made.peer;
    ASSERT_NO_FATAL_FAILURE(made.subscribe(kind));
    ASSERT_TRUE(made.flowing()) << "no samples";

    if (GetParam().route.through_service) {
        peer.service->stop(SIGKILL);
    } else {
        peer.device.close_main_links();
    }
    ASSERT_TRUE(wait_until([&] {
        return made.errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, "Stream Pump: Connection Lost");
    })) << all_text(made.errors);
    ASSERT_TRUE(wait_until([&] { return device_released(peer.tracker); }));
    if (GetParam().route.through_service) {
        ASSERT_NO_FATAL_FAILURE(peer.start_service());
    }
    peer.refuse(STREAM_START, 1);
    QarelProEyeTracker* again = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(peer.url.c_str(), &again), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(again, peer.tracker);
    ASSERT_TRUE(peer.wait_for_asked_since_refusal(2)) << "the device was not asked again";
    ASSERT_TRUE(made.flowing()) << "no samples after the lookup";
    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, made.errors));
    EXPECT_EQ(made.errors.count(kind.source, ""), 0u) << all_text(made.errors);
}

// The device's link ends where it would answer the start: the client
// library takes the start as made on a lost link (through a service, the
// service gives up the device and ends its links), the loss is told as
// before, and the start is made again by the reconnection (a lookup) on a
// new link, not asked again before it. Nothing is told of the subscription.
TEST_P(SdkRefusedStreams, AStartMetByALostLinkIsLeftToTheReconnect) {
    const stream_kind& kind = *GetParam().kind;
    stream_subscription made;
    ASSERT_NO_FATAL_FAILURE(made.start(GetParam()));
    refusing_device& peer = made.peer;
    peer.close_at(STREAM_START);
    ASSERT_NO_FATAL_FAILURE(made.subscribe(kind));
    ASSERT_TRUE(wait_until([&] { return device_released(peer.tracker); }));
    EXPECT_EQ(peer.asked_since_refusal(), 1u) << "asked again before the reconnection";
    if (GetParam().route.through_service) {
        ASSERT_NO_FATAL_FAILURE(peer.start_service());
    }
    QarelProEyeTracker* again = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(peer.url.c_str(), &again), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(again, peer.tracker);
    ASSERT_TRUE(peer.wait_for_asked_since_refusal(2)) << "the start was not made again";
    ASSERT_TRUE(made.flowing()) << "no samples after the reconnection";
    std::vector<int> links;
    for (const fake_qtp_request& request : peer.device.requests()) {
        if (request.op_code == STREAM_START) links.push_back(request.connection);
    }
    ASSERT_GE(links.size(), 2u);
    EXPECT_LT(links[0], links[1]) << "asked again on the link that ended";
    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, made.errors));
    EXPECT_EQ(made.errors.count(kind.source, ""), 0u) << all_text(made.errors);
}

// A start the device answers as not supported is told once with that status
// and asked again by no connection check; so is one that turns into "not
// supported" at a check's retry after the device had refused it.
TEST_P(SdkRefusedStreams, ANotSupportedStartIsToldOnceAndNotAskedAtTheChecks) {
    const stream_kind& kind = *GetParam().kind;
    for (bool refused_first : {false, true}) {
        SCOPED_TRACE(refused_first ? "refused, then not supported" : "not supported");
        stream_subscription made;
        ASSERT_NO_FATAL_FAILURE(made.start(GetParam()));
        refusing_device& peer = made.peer;
        stream_errors& errors = made.errors;
        if (refused_first) {
            peer.refuse(STREAM_START, REFUSED_ALWAYS);
            ASSERT_NO_FATAL_FAILURE(made.subscribe(kind));
            ASSERT_TRUE(wait_until([&] { return errors.has(kind.source, REFUSAL_STATUS); })) << all_text(errors);
            peer.device.set_script(STREAM_START, {.protocol_error = NOT_SUPPORTED});
        } else {
            peer.refuse(STREAM_START, REFUSED_ALWAYS, NOT_SUPPORTED);
            ASSERT_NO_FATAL_FAILURE(made.subscribe(kind));
        }
        ASSERT_TRUE(wait_until([&] { return errors.has(kind.source, "Not Supported"); })) << all_text(errors);
        const size_t asked = peer.requests_of(STREAM_START);
        ASSERT_TRUE(peer.wait_for_checks(3));
        flush_task_thread(peer.tracker);
        EXPECT_EQ(peer.requests_of(STREAM_START), asked) << "asked again at a check";
        ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, errors));
        EXPECT_EQ(errors.count(kind.source, "QAREL_PRO_STATUS_OL_NOT_SUPPORTED"), 1u) << all_text(errors);
        EXPECT_EQ(errors.count(kind.source, ""), refused_first ? 2u : 1u) << all_text(errors);
        EXPECT_EQ(made.samples.load(), 0u);
    }
}

// The device refuses every start for as long as the test runs: each line
// of the first refusal, the client library's and the SDK's one, stays
// alone; neither the subscribe's second attempt nor the connection checks'
// retries add a line of any layer.
TEST_P(SdkRefusedStreams, RetriesOfARefusalAlreadyToldAddNoLogLines) {
    const stream_kind& kind = *GetParam().kind;
    stream_subscription made;
    log_recorder::clear();
    ASSERT_NO_FATAL_FAILURE(made.start(GetParam()));
    refusing_device& peer = made.peer;
    flush_task_thread(peer.tracker);
    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, made.errors));  // the connection's lines are out
    const size_t before = log_recorder::lines().size();
    peer.refuse(STREAM_START, REFUSED_ALWAYS);
    ASSERT_NO_FATAL_FAILURE(made.subscribe(kind));
    // The subscribe's two attempts, then three checks' retries.
    ASSERT_TRUE(peer.wait_for_asked_since_refusal(5)) << "the device was not asked again";
    flush_task_thread(peer.tracker);
    ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, made.errors));  // lines go out in the same order
    const std::vector<recorded_line> lines = log_recorder::lines();
    std::string text;
    for (size_t i = before; i < lines.size(); ++i) text += lines[i].text + "\n";
    // Each layer's line names the subscription it failed.
    size_t named = 0;
    for (size_t i = before; i < lines.size(); ++i) {
        if (lines[i].text.find("subscribe") == std::string::npos) continue;
        ++named;
        EXPECT_EQ(log_recorder::count(lines[i].text), 1u) << lines[i].text << "\n" << text;
    }
    EXPECT_GE(named, 2u) << text;
    EXPECT_EQ(log_recorder::count("Failed to subscribe to"), 1u) << text;
}

// How many lines of the service's log file carry part.
size_t lines_with(const std::string& path, const std::string& part) {
    std::ifstream file(path);
    size_t n = 0;
    for (std::string line; std::getline(file, line);) n += line.find(part) != std::string::npos;
    return n;
}

// Through prp-test-service the device refuses the gaze start for as long as
// the test runs: the service says the refusal once, in each of its lines,
// however often the checks ask again; a start made in between ends that, so
// a new subscription the device refuses is said once more.
TEST(SdkRefusedStreamsService, TheServiceSaysARefusalOnceUntilTheStartIsMade) {
    const std::string log_path =
        testing::TempDir() + "refused-stream-service-" + std::to_string(getpid()) + ".log";
    const std::string LINES[] = {"Failed to subscribe to PRP_STREAM_ENUM_ADVANCED_GAZE",
                                 "failed to subscribe to stream PRP_STREAM_ENUM_ADVANCED_GAZE"};
    stream_subscription made;
    ASSERT_EQ(made.session.initialized, QAREL_PRO_STATUS_OK);
    refusing_device& peer = made.peer;
    peer.device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 100);
    ASSERT_NO_FATAL_FAILURE(peer.start(SERVICE_ROUTE, made.errors, {"--log", log_path}));
    const stream_kind& gaze = STREAMS[0];
    for (size_t subscription = 1; subscription <= 2; ++subscription) {
        SCOPED_TRACE(subscription);
        peer.refuse(STREAM_START, REFUSED_ALWAYS);
        ASSERT_NO_FATAL_FAILURE(made.subscribe(gaze));
        // The subscribe's two attempts, then three checks' retries.
        ASSERT_TRUE(peer.wait_for_asked_since_refusal(5)) << "the device was not asked again";
        flush_task_thread(peer.tracker);
        for (const std::string& line : LINES) EXPECT_EQ(lines_with(log_path, line), subscription) << line;
        peer.device.clear_script(STREAM_START);
        ASSERT_TRUE(made.flowing()) << "no samples";
        ASSERT_EQ(qarel_pro_unsubscribe_from_gaze_data(peer.tracker, count_sample<QarelProGazeData>),
                  QAREL_PRO_STATUS_OK);
        ASSERT_TRUE(peer.device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false));
    }
    std::remove(log_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Streams, SdkRefusedStreams, ::testing::ValuesIn(stream_routes()),
                         [](const ::testing::TestParamInfo<stream_route>& info) {
                             return std::string(info.param.kind->name) +
                                    (info.param.route.through_service ? "_service" : "_legacy");
                         });

}  // namespace
