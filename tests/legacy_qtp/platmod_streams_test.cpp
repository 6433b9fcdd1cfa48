// Streams of the platform module end to end: the fake legacy device's rows
// through the tracker callbacks, the rings and the pump to the subscribers,
// head poses from the fake services process, and reconnection.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platmod_module_fixture.h"
#include "platmod_qtp.h"
#include "services_fixtures.h"

namespace {

constexpr int64_t kFirstUs = 1'000'000;
constexpr int64_t kStepUs = 833;
constexpr uint32_t kOpSubscribe = 1220;
constexpr uint32_t kOpUnsubscribe = 1230;

using gaze_points = recording_subscriber<platmod_stream_gaze_point_t>;
using advanced_gazes = recording_subscriber<platmod_stream_advanced_gaze_t>;
using gaze_origins = recording_subscriber<platmod_stream_gaze_origin_t>;
using presences = recording_subscriber<platmod_stream_user_presence_t>;
using head_poses = recording_subscriber<platmod_stream_head_pose_t>;

// The row index the fake device numbered a time stamp with.
int64_t row_index(int64_t timestamp_us) { return (timestamp_us - kFirstUs) / kStepUs; }

template <typename Record>
void expect_consecutive(const std::vector<Record>& records) {
    for (size_t i = 1; i < records.size(); ++i)
        ASSERT_EQ(records[i].timestamp_us - records[i - 1].timestamp_us, kStepUs) << "at " << i;
}

size_t requests_for_gaze(fake_qtp_device& device, uint32_t op_code) {
    size_t count = 0;
    for (const fake_qtp_request& r : device.requests())
        if (r.op_code == op_code) ++count;
    return count;
}

struct module_streams : platmod_module_fixture {
    void SetUp() override {
        platmod_module_fixture::SetUp();
        device.set_stream_clock(kFirstUs, kStepUs);
    }
    // Streams gaze at 1,200 Hz to a gaze point subscriber and then an
    // advanced gaze one until the latter holds `rows`, then unsubscribes
    // both; the pump keeps reading until the device has stopped its stream,
    // since a device writing a late batch to a link nobody reads would block.
    void stream_gaze(gaze_points& points, advanced_gazes& advanced, size_t rows) {
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 1200);
        ASSERT_TRUE(device.start());
        ASSERT_EQ(start_module(), PLATMOD_ERROR_NO_ERROR);
        module_pump_thread pump(platmod);
        ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points), 0);
        ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(platmod, 0, advanced_gazes::take, &advanced), 0);
        // A watchdog only: a slow machine takes longer for the rows.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (advanced.size() < rows && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(platmod_stream_advanced_gaze_unsubscribe(platmod, 0), 0);
        EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), 0);
        EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false));
        EXPECT_EQ(pump.failures, 0);
    }
};

TEST_F(module_streams, EveryGazeRowReachesGazePointAndAdvancedGazeOnceInOrder) {
    gaze_points points;
    advanced_gazes advanced;
    ASSERT_NO_FATAL_FAILURE(stream_gaze(points, advanced, 3000));
    const auto p = points.snapshot();
    const auto a = advanced.snapshot();
    ASSERT_GE(a.size(), 3000u);
    ASSERT_GE(p.size(), a.size());
    expect_consecutive(p);
    expect_consecutive(a);
    // Advanced gaze subscribed later: its rows are a run of the gaze point's.
    const size_t offset = static_cast<size_t>(row_index(a.front().timestamp_us) - row_index(p.front().timestamp_us));
    ASSERT_LE(offset + a.size(), p.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].timestamp_us, p[offset + i].timestamp_us);
        // The fake's values are the row index plus the column id; its eye
        // validity words (7 and 13 above the index) mark both eyes invalid.
        const float seed = static_cast<float>(row_index(a[i].timestamp_us));
        ASSERT_EQ(a[i].left.gaze_origin.x, seed + 2);
        ASSERT_EQ(a[i].right.gaze_origin.x, seed + 8);
        ASSERT_EQ(a[i].left.gaze_origin.validity, 0);
        ASSERT_EQ(p[offset + i].validity, 0);
    }
    // The gaze stream was started once and stopped once.
    EXPECT_EQ(requests_for_gaze(device, kOpSubscribe), 1u);
    EXPECT_EQ(requests_for_gaze(device, kOpUnsubscribe), 1u);
}

// Rows of two valid eyes, as a person looking about the display gives: each
// reaches advanced gaze with the values the device sent, and the one-euro
// filtered gaze point is valid and stays between the extremes the eyes
// reached.
TEST_F(module_streams, ValidEyesGiveAValidFilteredGazePoint) {
    device.set_stream_rows(FAKE_QTP_STREAM_GAZE,
                           [](uint64_t, int64_t timestamp_us) { return fake_qtp_lively_gaze_row(timestamp_us); });
    gaze_points points;
    advanced_gazes advanced;
    ASSERT_NO_FATAL_FAILURE(stream_gaze(points, advanced, 1200));
    const auto p = points.snapshot();
    const auto a = advanced.snapshot();
    ASSERT_GE(a.size(), 1200u);
    float low[2] = {1.0f, 1.0f}, high[2] = {0.0f, 0.0f};
    for (const platmod_stream_advanced_gaze_t& g : a) {
        const fake_qtp_lively_sample sent = fake_qtp_lively_gaze(g.timestamp_us);
        const platmod_advanced_gaze_eye_t* eyes[2] = {&g.left, &g.right};
        for (int side = 0; side < 2; ++side) {
            const platmod_advanced_gaze_eye_t& eye = *eyes[side];
            const fake_qtp_lively_eye& want = sent.eye[side];
            ASSERT_EQ(eye.gaze_origin.validity, 1) << g.timestamp_us;
            ASSERT_EQ(eye.pupil_validity, 1) << g.timestamp_us;
            EXPECT_EQ(eye.gaze_origin.x, static_cast<float>(want.origin[0]));
            EXPECT_EQ(eye.gaze_point_user.z, static_cast<float>(want.point[2]));
            EXPECT_EQ(eye.gaze_point_display_x, static_cast<float>(want.point_on_display[0]));
            EXPECT_EQ(eye.gaze_point_display_y, static_cast<float>(want.point_on_display[1]));
            EXPECT_EQ(eye.pupil_diameter, static_cast<float>(want.pupil_mm));
            low[0] = std::min(low[0], eye.gaze_point_display_x);
            low[1] = std::min(low[1], eye.gaze_point_display_y);
            high[0] = std::max(high[0], eye.gaze_point_display_x);
            high[1] = std::max(high[1], eye.gaze_point_display_y);
        }
    }
    // Gaze points came first: the advanced rows bound only those after them.
    for (const platmod_stream_gaze_point_t& g : p) {
        if (g.timestamp_us < a.front().timestamp_us || g.timestamp_us > a.back().timestamp_us) continue;
        ASSERT_EQ(g.validity, 1) << g.timestamp_us;
        EXPECT_GE(g.x, low[0] - 1e-4f) << g.timestamp_us;
        EXPECT_LE(g.x, high[0] + 1e-4f) << g.timestamp_us;
        EXPECT_GE(g.y, low[1] - 1e-4f) << g.timestamp_us;
        EXPECT_LE(g.y, high[1] + 1e-4f) << g.timestamp_us;
    }
}

TEST_F(module_streams, ThreeHundredQueuedSamplesGiveTheNewest255) {
    ASSERT_TRUE(device.start());
    ASSERT_EQ(start_module(), PLATMOD_ERROR_NO_ERROR);
    gaze_points points;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points), 0);
    // The tracker hands the burst to the module's callbacks, which only
    // queue it: nothing is delivered before the module's pump runs.
    const uint64_t before = device.rows_written(FAKE_QTP_STREAM_GAZE);
    device.send_stream_burst(FAKE_QTP_STREAM_GAZE, 300);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platmod->gaze_written < 300 && std::chrono::steady_clock::now() < limit)
        ASSERT_EQ(tracker_process_data(platmod->tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(platmod->gaze_written, 300u);
    EXPECT_TRUE(points.snapshot().empty());
    ASSERT_EQ(platmod_data_in_buffer(platmod), 1);
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    const auto p = points.snapshot();
    ASSERT_EQ(p.size(), 255u);
    expect_consecutive(p);
    EXPECT_EQ(row_index(p.back().timestamp_us), static_cast<int64_t>(before + 299));
    EXPECT_EQ(platmod_data_in_buffer(platmod), 0);
}

TEST_F(module_streams, TwoSubscribersStartAndStopGazeOnce) {
    ASSERT_TRUE(device.start());
    ASSERT_EQ(start_module(), PLATMOD_ERROR_NO_ERROR);
    gaze_points points;
    gaze_origins origins;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points), 0);
    EXPECT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points),
              PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(platmod, 0, gaze_origins::take, &origins), 0);
    EXPECT_EQ(platmod->gaze_references, 2);
    EXPECT_EQ(requests_for_gaze(device, kOpSubscribe), 1u);
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), 0);
    EXPECT_EQ(requests_for_gaze(device, kOpUnsubscribe), 0u);
    EXPECT_EQ(platmod_stream_gaze_origin_unsubscribe(platmod, 0), 0);
    EXPECT_EQ(requests_for_gaze(device, kOpUnsubscribe), 1u);
    // An empty slot unsubscribes quietly and stops nothing.
    EXPECT_EQ(platmod_stream_gaze_origin_unsubscribe(platmod, 0), 0);
    EXPECT_EQ(requests_for_gaze(device, kOpUnsubscribe), 1u);
    EXPECT_EQ(platmod->gaze_references, 0);
}

TEST_F(module_streams, AFailedFirstStartGivesTheReferenceBack) {
    ASSERT_TRUE(device.start());
    ASSERT_EQ(start_module(), PLATMOD_ERROR_NO_ERROR);
    gaze_points points;
    gaze_origins origins;
    // The device refuses the start once with a status the tracker reads as
    // an operation failure.
    fake_qtp_script refuse;
    refuse.protocol_error = 0x20000502;
    refuse.times = 1;
    device.set_script(kOpSubscribe, refuse);
    EXPECT_NE(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points), 0);
    EXPECT_EQ(platmod->gaze_references, 0);
    EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_GAZE_POINT].callback, nullptr);
    // The next subscriber starts the stream again.
    device.clear_script(kOpSubscribe);
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(platmod, 0, gaze_origins::take, &origins), 0);
    EXPECT_EQ(requests_for_gaze(device, kOpSubscribe), 2u);
    EXPECT_EQ(platmod->gaze_references, 1);
}

TEST_F(module_streams, ReconnectEmptiesTheStreamSlotsAndStartsNoGaze) {
    ASSERT_TRUE(device.start());
    ASSERT_EQ(start_module(), PLATMOD_ERROR_NO_ERROR);
    gaze_points points;
    presences presence;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points), 0);
    ASSERT_EQ(platmod_stream_user_presence_subscribe(platmod, 0, presences::take, &presence), 0);
    ASSERT_EQ(presence.size(), 1u);
    EXPECT_EQ(presence.snapshot()[0].timestamp_us, 0);
    EXPECT_EQ(presence.snapshot()[0].presence, 0);
    const size_t starts = requests_for_gaze(device, kOpSubscribe);

    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    for (int slot = PLATMOD_SLOT_FIRST_STREAM; slot <= PLATMOD_SLOT_LAST_STREAM; ++slot)
        EXPECT_EQ(platmod->subscribers[slot].callback, nullptr) << slot;
    EXPECT_EQ(platmod->gaze_references, 0);
    EXPECT_EQ(requests_for_gaze(device, kOpSubscribe), starts);
    EXPECT_EQ(device.accepted_main_links(), 2u);
    // The set-up queued the presence entry that opens the connection.
    EXPECT_EQ(platmod_data_in_buffer(platmod), 1);
    EXPECT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_data_in_buffer(platmod), 0);
}

TEST_F(module_streams, ABrokenTrackerLinkGivesSevenAndCallsNoSubscriber) {
    ASSERT_TRUE(device.start());
    ASSERT_EQ(start_module(), PLATMOD_ERROR_NO_ERROR);
    gaze_points points;
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points), 0);
    device.send_stream_burst(FAKE_QTP_STREAM_GAZE, 10);
    ASSERT_TRUE(device.wait_for_rows_written());
    ASSERT_TRUE(pump_until([&] { return points.size() == 10; }));
    device.send_stream_burst(FAKE_QTP_STREAM_GAZE, 10);
    ASSERT_TRUE(device.wait_for_rows_written());
    device.close_main_links();
    // The rows before the close still arrive; then the link failure shows.
    platmod_error_t result = PLATMOD_ERROR_NO_ERROR;
    ASSERT_TRUE(pump_until([&] { return (result = platmod_process(platmod, 0)) != PLATMOD_ERROR_NO_ERROR; }));
    EXPECT_EQ(result, PLATMOD_ERROR_CONNECTION_FAILED);
    const size_t seen = points.size();
    EXPECT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(points.size(), seen);
    bool logged = false;
    for (const std::string& line : error_lines())
        logged |= line.find("platmod_legacy_qtp(") != std::string::npos &&
                  line.find("PLATMOD_ERROR_CONNECTION_FAILED") != std::string::npos;
    EXPECT_TRUE(logged);
}

// With the fake services process: head poses arrive transformed into the
// display's frame, and the stream-status reports.
struct module_services : platmod_module_fixture {
    std::string name = unique_service_name("platmod-streams");
    fake_services_process services;

    void SetUp() override {
        platmod_module_fixture::SetUp();
        services_internal::set_url(("qarel-oxsp://" + name).c_str());
    }
    void TearDown() override {
        stop_module();
        services.stop();
        platmod_module_fixture::TearDown();
    }
    // The services process offering every feature, the device and the module.
    void start_all() {
        ASSERT_TRUE(services.start(name, {"--features", "255"}));
        ASSERT_TRUE(device.start());
        ASSERT_EQ(start_module(), PLATMOD_ERROR_NO_ERROR);
    }
};

TEST_F(module_services, HeadPosesArriveTransformedIntoTheDisplayFrame) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    ASSERT_TRUE(platmod->services_connected);
    head_poses poses;
    ASSERT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, head_poses::take, &poses), 0);
    std::string line;
    ASSERT_TRUE(services.wait_for("REQ 26", &line));
    EXPECT_NE(line.find("started=13 stopped="), std::string::npos) << line;

    ASSERT_TRUE(peer_send_line(&services.peer, "push-headpose 8 77"));
    ASSERT_TRUE(pump_until([&] { return poses.size() == 1; }));
    const platmod_stream_head_pose_t pose = poses.snapshot()[0];
    EXPECT_EQ(pose.timestamp_us, 77);
    EXPECT_EQ(pose.position_validity, 1);
    EXPECT_EQ(pose.rotation_validity[0], 1);
    EXPECT_EQ(pose.rotation_validity[2], 0);
    EXPECT_FLOAT_EQ(pose.rotation.y, 0.5f);

    // The fake display: top left (-256, 160.5, 30), top right (256, 160.5,
    // 30), bottom left (-256, 10.25, 0); the pose at (1.5, 2.5, 3.5).
    const double theta = std::atan2(30.0, 160.5 - 10.25);
    const double c[3] = {0.0, (10.25 + 160.5) / 2, 15.0};
    // The module's matrix rotates the point about the x axis and then moves
    // it by the display centre.
    const double p[3] = {1.5, 2.5, 3.5};
    EXPECT_NEAR(pose.position.x, p[0] - c[0], 1e-4);
    EXPECT_NEAR(pose.position.y, std::cos(theta) * p[1] + std::sin(theta) * p[2] - c[1], 1e-3);
    EXPECT_NEAR(pose.position.z, -std::sin(theta) * p[1] + std::cos(theta) * p[2] - c[2], 1e-3);

    EXPECT_EQ(platmod_stream_head_pose_unsubscribe(platmod, 0), 0);
    ASSERT_TRUE(services.wait_for("REQ 26", &line));
    EXPECT_NE(line.find("started= stopped=13"), std::string::npos) << line;
}

// A gaze point subscriber that comes and goes once per trial, hundreds of
// times, with nothing else asked of the service: every stream report reaches
// it, and the link serves on. (The gaze origin subscriber keeps the device's
// gaze running, so each toggle is two reports and no device request. Every
// fifty toggles wait for the service to have read their reports, as trials
// would, so that a loaded machine does not fill the socket with them.)
TEST_F(module_services, HundredsOfStreamTogglesKeepTheServicesLinkServing) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    ASSERT_TRUE(platmod_services_up(platmod));
    gaze_points points;
    gaze_origins origins;
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(platmod, 0, gaze_origins::take, &origins), 0);
    auto reports_read = [&] {
        size_t n = 0;
        for (const std::string& line : services.requests()) n += line.rfind("REQ 26 ", 0) == 0;
        return n;
    };
    constexpr int kToggles = 400;
    for (int i = 1; i <= kToggles; ++i) {
        ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points), 0);
        ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), 0);
        if (i % 50 != 0) continue;
        ASSERT_TRUE(wait_until([&] { return reports_read() >= 1 + 2 * static_cast<size_t>(i); })) << i;
    }
    EXPECT_EQ(reports_read(), 1 + 2 * size_t{kToggles});
    EXPECT_TRUE(platmod_services_up(platmod));
    qarel_display_info_t info{};
    EXPECT_EQ(platmod_qtp_get_display_info(platmod, &info), QAREL_ERROR_NO_ERROR);
    head_poses poses;
    EXPECT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, head_poses::take, &poses), 0);
    EXPECT_TRUE(services.wait_for("REQ 4 "));
    EXPECT_TRUE(error_lines().empty());
}

// The streams the service last heard of as started: the stream-status
// reports it read since the newest initialise, in order.
std::set<int> last_view(const std::vector<std::string>& requests) {
    std::set<int> started;
    for (const std::string& line : requests) {
        if (line.rfind("REQ 2 ", 0) == 0) started.clear();
        if (line.rfind("REQ 26 ", 0) != 0) continue;
        const auto list = [&](const std::string& key, auto apply) {
            const size_t at = line.find(key);
            if (at == std::string::npos) return;
            const size_t begin = at + key.size();
            const size_t end = line.find(' ', begin);
            std::istringstream in(line.substr(begin, end == std::string::npos ? end : end - begin));
            for (std::string n; std::getline(in, n, ',');) apply(std::stoi(n));
        };
        list(" started=", [&](int stream) { started.insert(stream); });
        list(" stopped=", [&](int stream) { started.erase(stream); });
    }
    return started;
}

// The service is stopped while two threads toggle gaze point and gaze
// origin: their reports fill its socket, and the togglers end before it runs
// again. Then it answers the whole backlog at once while only the pump runs:
// the pump reads those answers, so the service never blocks writing them or
// gives the link up, and it hears of both streams stopped. Each answer goes
// out forty times over in one write: the answers then come to several times
// what the socket toward the client holds, more than one read of the link
// takes in (an owed report's post reads once before it goes out), where
// answers no larger than the reports would fill it about as far as the
// reports filled theirs.
TEST_F(module_services, ThePumpReadsTheAnswersToReportsWhoseThreadsHaveGone) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    ASSERT_TRUE(platmod_services_up(platmod));
    ASSERT_TRUE(services.command("copies 26 40"));
    gaze_points points;
    gaze_origins origins;
    std::atomic<bool> toggling{true};
    std::atomic<int> failures{0};
    const auto toggle = [&](auto subscribe, auto unsubscribe) {
        while (toggling) {
            if (subscribe() != PLATMOD_ERROR_NO_ERROR) ++failures;
            if (unsubscribe() != PLATMOD_ERROR_NO_ERROR) ++failures;
        }
    };
    const auto owed = [&] { return std::atomic_ref<uint32_t>(platmod->services_owed).load(); };
    ASSERT_EQ(kill(services.peer.pid, SIGSTOP), 0);
    {
        std::thread point_toggler(
            toggle, [&] { return platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points); },
            [&] { return platmod_stream_gaze_point_unsubscribe(platmod, 0); });
        std::thread origin_toggler(
            toggle, [&] { return platmod_stream_gaze_origin_subscribe(platmod, 0, gaze_origins::take, &origins); },
            [&] { return platmod_stream_gaze_origin_unsubscribe(platmod, 0); });
        // Until a report finds the service's socket full.
        const bool full = wait_until([&] { return owed() != 0; });
        toggling = false;
        point_toggler.join();
        origin_toggler.join();
        ASSERT_TRUE(full);
    }
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(kill(services.peer.pid, SIGCONT), 0);

    // Only the pump runs, until it owes no report and the service has read
    // the newest request, or the service gives the link up (the lines below
    // say why); then a command behind it shows the service has come back to
    // its loop.
    const auto newest_read = [&] {
        const std::string id = " id=" + std::to_string(platmod->services.transaction_counter) + " ";
        for (const std::string& line : services.requests())
            if (line.find(id) != std::string::npos) return true;
        return false;
    };
    const auto given_up = [&] {
        for (const std::string& line : services.peer.lines)
            if (line.rfind("ERR", 0) == 0 || line.rfind("CLOSED", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(pump_until([&] {
        const bool read = newest_read();
        return given_up() || (read && owed() == 0 && !platmod->services_report_due);
    }));
    ASSERT_TRUE(peer_send_line(&services.peer, "stall 0"));
    ASSERT_TRUE(pump_until([&] { return services.wait_for("OK stall", nullptr, 1); }));
    for (const std::string& line : services.peer.lines) {
        EXPECT_NE(line.rfind("ERR", 0), 0u) << line;
        EXPECT_NE(line.rfind("CLOSED", 0), 0u) << line;
    }
    EXPECT_EQ(last_view(services.requests()), std::set<int>{});
    EXPECT_TRUE(platmod_services_up(platmod));
    EXPECT_TRUE(error_lines().empty());
}

// The service closes the command link in place of the answer a report is
// owed, while the subscription link stays open: the pump, reading for that
// answer, finds the link gone, closes it, makes it again and tells the new
// one the streams that run.
TEST_F(module_services, ACommandLinkClosedInPlaceOfAnAnswerIsMadeAgainByThePump) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    gaze_points points;
    gaze_origins origins;
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(platmod, 0, gaze_origins::take, &origins), 0);
    ASSERT_TRUE(services.wait_for("REQ 26 "));
    ASSERT_TRUE(services.command("script 26 close"));
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points), 0);
    ASSERT_TRUE(services.wait_for("REQ 26 "));
    ASSERT_TRUE(services.wait_for("CLOSED mode=10001"));

    ASSERT_TRUE(pump_until([&] { return !platmod_services_up(platmod); }));
    EXPECT_TRUE(services.wait_for("CLOSED mode=10002"));
    ASSERT_TRUE(pump_until([&] { return platmod_services_up(platmod); }));
    std::string line;
    ASSERT_TRUE(pump_until([&] { return services.wait_for("REQ 26 ", &line, 1); }));
    EXPECT_NE(line.find("started=1,2 stopped="), std::string::npos) << line;
    EXPECT_EQ(error_lines().size(), 1u);
}

// The pump finds the link failing while the service lives (a message it
// does not expect): the link is closed at once, so that the service sees it
// end rather than write into a socket nobody reads. The pump then makes it
// again on its own, the head-pose subscription restarted and the service
// told the streams that run, and head poses arrive as before.
TEST_F(module_services, ALinkThePumpDropsIsClosedAndMadeAgain) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    ASSERT_TRUE(services.wait_for("REQ 2 "));
    head_poses poses;
    ASSERT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, head_poses::take, &poses), 0);
    ASSERT_TRUE(services.wait_for("REQ 4 "));
    ASSERT_TRUE(services.wait_for("REQ 26 "));
    ASSERT_TRUE(services.command("push-kind 27"));
    ASSERT_TRUE(wait_until([&] {
        platmod_process(platmod, 0);
        return !platmod_services_up(platmod);
    }));
    // No pump since the one that dropped it.
    EXPECT_TRUE(services.wait_for("CLOSED mode=10002"));
    EXPECT_TRUE(services.wait_for("CLOSED mode=10001"));
    ASSERT_EQ(error_lines().size(), 1u);

    ASSERT_TRUE(pump_until([&] { return platmod_services_up(platmod); }));
    EXPECT_TRUE(services.wait_for("REQ 2 "));
    EXPECT_TRUE(services.wait_for("REQ 4 "));
    std::string line;
    ASSERT_TRUE(pump_until([&] { return services.wait_for("REQ 26 ", &line, 1); }));
    EXPECT_NE(line.find("started=13 stopped="), std::string::npos) << line;
    ASSERT_TRUE(peer_send_line(&services.peer, "push-headpose 8 91"));
    ASSERT_TRUE(pump_until([&] { return poses.size() == 1; }));
    EXPECT_EQ(poses.snapshot()[0].timestamp_us, 91);
    EXPECT_EQ(error_lines().size(), 1u);
}

// A link made again whose head-pose restart the service leaves unanswered
// is not counted as made: the pump closes it and asks again on a new link at
// its next try, told nothing more than the loss, and head poses arrive.
TEST_F(module_services, AHeadPoseRestartLeftUnansweredIsAskedAgainOnANewLink) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    head_poses poses;
    ASSERT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, head_poses::take, &poses), 0);
    ASSERT_TRUE(services.wait_for("REQ 4 "));
    ASSERT_TRUE(services.wait_for("REQ 26 "));
    ASSERT_TRUE(services.command("script 4 silent"));
    ASSERT_TRUE(services.command("close-links"));
    ASSERT_TRUE(services.wait_for("CLOSED mode=10001"));
    // The restart on the new link, then that link's close.
    ASSERT_TRUE(pump_until([&] { return services.wait_for("REQ 4 ", nullptr, 1); }));
    ASSERT_TRUE(pump_until([&] { return services.wait_for("CLOSED mode=10001", nullptr, 1); }));
    ASSERT_TRUE(pump_until([&] { return services.wait_for("REQ 4 ", nullptr, 1); }));
    ASSERT_TRUE(pump_until([&] { return platmod_services_up(platmod); }));
    std::string line;
    ASSERT_TRUE(pump_until([&] { return services.wait_for("REQ 26 ", &line, 1); }));
    EXPECT_NE(line.find("started=13 stopped="), std::string::npos) << line;
    ASSERT_TRUE(peer_send_line(&services.peer, "push-headpose 8 92"));
    ASSERT_TRUE(pump_until([&] { return poses.size() == 1; }));
    EXPECT_EQ(error_lines().size(), 1u);
}

// The services process dies while the device streams: gaze goes on, the
// pump never fails, one line tells of the lost link, a reconnect without the
// process gives the device's result, and one with it brings the link back.
TEST_F(module_services, GazeGoesOnWhenTheServicesProcessDies) {
    device.set_stream_clock(kFirstUs, kStepUs);
    ASSERT_NO_FATAL_FAILURE(start_all());
    ASSERT_TRUE(platmod_services_up(platmod));
    auto link_lines = [&] {
        size_t n = 0;
        for (const std::string& line : error_lines()) n += line.find("PLATMOD_ERROR_CONNECTION_FAILED") != std::string::npos;
        return n;
    };
    gaze_points points;
    {
        module_pump_thread pump(platmod);
        ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_points::take, &points), 0);
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 1200);
        ASSERT_TRUE(wait_until([&] { return points.size() >= 100; }));
        ASSERT_EQ(kill(services.peer.pid, SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return !platmod_services_up(platmod); }));
        const size_t before = points.size();
        EXPECT_TRUE(wait_until([&] { return points.size() >= before + 1200; }));
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 0);
        EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), 0);
        EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false));
        EXPECT_EQ(pump.failures, 0);
    }
    expect_consecutive(points.snapshot());
    EXPECT_EQ(link_lines(), 1u);
    services.stop();

    EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_FALSE(platmod_services_up(platmod));
    EXPECT_EQ(link_lines(), 2u);
    head_poses poses;
    EXPECT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, head_poses::take, &poses), PLATMOD_ERROR_NOT_SUPPORTED);

    fake_services_process again;
    ASSERT_TRUE(again.start(name, {"--features", "255"}));
    EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(platmod_services_up(platmod));
    EXPECT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, head_poses::take, &poses), 0);
    stop_module();
    again.stop();
}

// A services process that takes the link and then answers late, or never,
// costs the start one handshake deadline: it is tried once and the start goes
// on without it (a reconnect tries again). An answer within the deadline
// connects.
TEST_F(module_services, AServicesProcessSlowToAnswerCostsTheStartOneHandshakeDeadline) {
    const struct {
        const char* name;
        std::vector<std::string> scripts;
        size_t initialise_requests;
        bool connected;
    } rows[] = {
        {"prompt", {"script 2 delay 100"}, 1, true},
        {"slow", {"script 2 delay 2000"}, 1, false},
        {"silent", {"script 2 silent", "script 2 silent", "script 2 silent"}, 1, false},
    };
    ASSERT_TRUE(device.start());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake_services_process process;
        const std::string own = name + "-" + row.name;
        services_internal::set_url(("qarel-oxsp://" + own).c_str());
        ASSERT_TRUE(process.start(own, {"--features", "255"}));
        for (const std::string& line : row.scripts) ASSERT_TRUE(process.command(line));
        ASSERT_EQ(start_module(), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(platmod_services_up(platmod), row.connected);
        size_t initialise = 0;
        for (const std::string& line : process.requests()) initialise += line.rfind("REQ 2 ", 0) == 0;
        EXPECT_EQ(initialise, row.initialise_requests);
        stop_module();
        process.stop();
    }
}

}  // namespace
