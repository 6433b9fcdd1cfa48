// The platform module's local services link against the fake services
// process, with the fake device behind the tracker link.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "platmod_qtp.h"
#include "services_fixtures.h"

namespace {

void ignore_log(void*, int32_t, const char*) {}

struct services_link : ::testing::Test {
    std::string name = unique_service_name("platmod");
    fake_services_process services;
    fake_qtp_device device{{fake_qtp_unique_name("platmod-services"), false, 0x10008}};
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;
    platmod_device_list_changed_data_t report{};

    void SetUp() override { services_internal::set_url(("qarel-oxsp://" + name).c_str()); }
    void TearDown() override {
        if (platmod != nullptr) platmod_stop(platmod);
        std::free(memory);
        services_internal::set_url(nullptr);
        services.stop();
        device.stop();
    }

    void start(uint32_t features) {
        ASSERT_TRUE(services.start(name, {"--features", std::to_string(features)}));
        start_module();
    }
    // The module on the device, against whatever serves the services URL.
    void start_module() {
        ASSERT_TRUE(device.start());
        const std::string url = device.url();
        const platmod_create_config_t config{api.get(), nullptr, nullptr, nullptr, url.c_str(), "id", memory,
                                             PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        auto keep = [](platmod_t*, platmod_device_handle_t, const platmod_device_list_changed_data_t* r,
                       void* user) { *static_cast<platmod_device_list_changed_data_t*>(user) = *r; };
        ASSERT_EQ(platmod_start(platmod, keep, &report, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
    }
    // A command to the service, answered with its own "OK" line: a try at the
    // link that gave up (on a loaded machine, say) may leave an error line of
    // the service's before it.
    bool command(const std::string& line) {
        return peer_send_line(&services.peer, line) &&
               services.wait_for("OK " + line.substr(0, line.find(' ')));
    }
};

TEST_F(services_link, HeadPoseListedWhenTheServiceOffersIt) {
    device.set_stream_types({});
    start(0xFF);
    EXPECT_TRUE(platmod->services_connected);
    ASSERT_EQ(report.streams.count, 2);
    EXPECT_EQ(report.streams.ids[0], PLATMOD_STREAM_CUSTOM);
    EXPECT_EQ(report.streams.ids[1], PLATMOD_STREAM_HEAD_POSE);
    // The client keeps the URL pointer it was given: the module's own copy.
    EXPECT_EQ(platmod->services.device_url, platmod->url);

    // Stop closes both services channels and the tracker link.
    EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(services.wait_for("CLOSED"));
    EXPECT_TRUE(services.wait_for("CLOSED"));
    EXPECT_TRUE(device.wait_for_open_main_links(0));
    EXPECT_FALSE(platmod->services_connected);
    platmod = nullptr;
}

TEST_F(services_link, NoHeadPoseWithoutTheFeature) {
    device.set_stream_types({});
    start(0xFE);
    EXPECT_TRUE(platmod->services_connected);
    ASSERT_EQ(report.streams.count, 1);
    EXPECT_EQ(report.streams.ids[0], PLATMOD_STREAM_CUSTOM);
}

TEST_F(services_link, StreamStatusReportsOneStreamEach) {
    device.set_stream_types({});
    start(0xFF);
    platmod_report_stream_status(platmod, OXSP_STREAM_GAZE_POINT, true);
    std::string line;
    ASSERT_TRUE(services.wait_for("REQ 26", &line));
    EXPECT_NE(line.find("started=1 stopped="), std::string::npos) << line;
    platmod_report_stream_status(platmod, OXSP_STREAM_HEAD_POSE, false);
    ASSERT_TRUE(services.wait_for("REQ 26", &line));
    EXPECT_NE(line.find("started= stopped=13"), std::string::npos) << line;

    // Without the link nothing is sent.
    platmod->services_connected = false;
    platmod_report_stream_status(platmod, OXSP_STREAM_GAZE_POINT, true);
    EXPECT_FALSE(services.wait_for("REQ 26", nullptr, 200));
    platmod->services_connected = true;
}

// A request that finds the service gone from the link (2) drops the link as
// a failing drain does: marked down, so that the next request answers "not
// available" at once rather than trying a dead channel, and made again by
// the pump, after which the request works.
TEST_F(services_link, ARequestThatFindsTheServiceGoneDropsTheLinkUntilThePumpMakesItAgain) {
    device.set_stream_types({});
    start(0xFF);
    qarel_display_info_t info{};
    const struct {
        const char* name;
        std::function<void()> before;  // while the link works
        std::function<int()> request;
        int gone;       // its result when the service has closed the link
        int down;       // its result while the link is marked down
    } rows[] = {
        {"display info", [] {}, [&] { return static_cast<int>(platmod_qtp_get_display_info(platmod, &info)); },
         QAREL_ERROR_CONNECTION_FAILED, QAREL_ERROR_NOT_AVAILABLE},
        {"statistics", [] {}, [&] { return static_cast<int>(platmod_qtp_send_statistics(platmod, "a", "b")); },
         QAREL_ERROR_INTERNAL, QAREL_ERROR_NOT_AVAILABLE},
        {"head pose unsubscribe",
         [&] {
             ASSERT_EQ(platmod_stream_head_pose_subscribe(
                           platmod, 0, [](const platmod_stream_head_pose_t*, void*) {}, nullptr),
                       PLATMOD_ERROR_NO_ERROR);
         },
         [&] { return static_cast<int>(platmod_stream_head_pose_unsubscribe(platmod, 0)); }, PLATMOD_ERROR_NO_ERROR,
         -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(platmod->services_connected);
        row.before();
        ASSERT_TRUE(command("close-links"));
        EXPECT_EQ(row.request(), row.gone);
        EXPECT_FALSE(platmod->services_connected);
        if (row.down != -1) {
            EXPECT_EQ(row.request(), row.down);
        }
        // The pump's tries at the link, each due at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
        while (!platmod->services_connected && std::chrono::steady_clock::now() < deadline) {
            platmod->services_retry_at_us = 0;
            ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
            usleep(1000);
        }
        ASSERT_TRUE(platmod->services_connected);
        EXPECT_EQ(platmod_qtp_get_display_info(platmod, &info), QAREL_ERROR_NO_ERROR);
    }
}

// A report that finds no room in the socket of a service that has stopped
// reading (7) is not lost: once the service reads again, the pump reports
// each stream whose report was lost, as its slot now stands, in one report.
TEST_F(services_link, ReportsAStalledServiceMissedReachItOnceItReads) {
    start(0xFF);
    const auto gaze_point = [](const platmod_stream_gaze_point_t*, void*) {};
    const auto gaze_origin = [](const platmod_stream_gaze_origin_t*, void*) {};
    const auto reported = [&](const std::string& lists) {
        for (const std::string& line : services.requests())
            if (line.rfind("REQ 26 ", 0) == 0 && line.find(lists) != std::string::npos) return true;
        return false;
    };
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(platmod, 0, gaze_origin, nullptr), PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(services.wait_for("REQ 26"));
    ASSERT_TRUE(command("stall 600000"));
    // Reports of a stream nobody subscribes to, until the socket is full.
    const oxsp_stream_t filler[] = {OXSP_STREAM_CAMERA_IMAGE};
    bool full = false;
    for (int i = 0; i < 100'000 && !full; ++i)
        full = services_post_stream_status(&platmod->services, nullptr, 0, filler, 1) == SERVICES_ERROR_INTERNAL;
    ASSERT_TRUE(full);
    // Both reports find no room.
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, gaze_point, nullptr), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_gaze_origin_unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(command("stall 0"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (!reported("started=1 stopped=2") && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        usleep(1000);
    }
    EXPECT_TRUE(reported("started=1 stopped=2"));
    EXPECT_TRUE(platmod->services_connected);
}

// One module in a process of its own, for a test that runs several side by
// side, each against a services process of its own: the services URL is the
// process's. Its first input line names the services process; it starts the
// module with a gaze point subscriber, says "STARTED", and pumps until its
// input ends; then it prints each log line of the module as "LOG " + line.
TEST_F(services_link, DISABLED_HostOneModule) {
    std::string own;
    for (char c; read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) own += c;
    services_internal::set_url(("qarel-oxsp://" + own).c_str());
    device.set_stream_types({});
    ASSERT_NO_FATAL_FAILURE(start_module());
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(
                  platmod, 0, [](const platmod_stream_gaze_point_t*, void*) {}, nullptr),
              PLATMOD_ERROR_NO_ERROR);
    std::printf("STARTED\n");
    std::fflush(stdout);
    for (pollfd input{STDIN_FILENO, POLLIN, 0};;) {
        ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        char c;
        if (poll(&input, 1, 1) == 1 && read(STDIN_FILENO, &c, 1) <= 0) break;
    }
    for (const auto& entry : api.log_entries()) std::printf("LOG %s\n", entry.text.c_str());
    std::fflush(stdout);
}

// The pump tries a link it lost again at a pause that doubles from a second
// to about ten, whatever is at the service's name: a services process that
// refuses the initialise, one that takes each link and says nothing, or
// another program that answers junk and closes. Each row's module runs in a
// process of its own, the rows side by side through one watch of 25 s: tries
// a second apart would open 25 links or more in it; at the growing pause,
// tried at 1, 3, 7, 15 and 25 s after the loss, each try opening two links
// at most, 12 links at most (load only spaces the tries further). Then each
// row's services process comes back, after the pause reached its cap: the
// link is made again and told the stream that runs, and the loss was told
// once.
TEST(services_link_pace, ALostLinkIsTriedAtAGrowingPauseAndFoundAgainAfterTheCap) {
    constexpr int kWatchSeconds = 25;
    constexpr size_t kLinksAtMost = 12;
    struct row {
        const char* name;
        std::vector<std::string> arguments;  // of the services process in the watch
        std::vector<std::string> commands;   // to it, before the watch
        std::string service;
        peer_process host;
        fake_services_process services;
    } rows[] = {
        {"refusing", {"--init-status", "1"}, {}},
        {"silent", {}, {"stall 600000"}},
        {"foreign", {}, {"foreign 485454502f312e3120343030"}},
    };
    const auto lines_with = [](peer_process& peer, const std::string& prefix) {
        peer_read(&peer, 0);
        return peer_lines_with(peer.lines, prefix).size();
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        r.service = unique_service_name(r.name);
        ASSERT_TRUE(r.services.start(r.service, {"--features", "255"}));
        ASSERT_TRUE(peer_start_program(&r.host, "/proc/self/exe",
                                       {"--gtest_also_run_disabled_tests",
                                        "--gtest_filter=services_link.DISABLED_HostOneModule"}));
        ASSERT_TRUE(peer_send_line(&r.host, r.service));
    }
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(peer_wait_line(&r.host, "STARTED", nullptr, kGenerousMs));
        std::string report;
        ASSERT_TRUE(r.services.wait_for("REQ 26 ", &report));
        ASSERT_NE(report.find(" started=1 stopped="), std::string::npos) << report;
    }
    // The link lost, and what the row puts at the name in its place.
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        r.services.stop();
        ASSERT_TRUE(r.services.start(r.service, r.arguments));
        for (const std::string& command : r.commands) ASSERT_TRUE(r.services.command(command));
    }
    size_t before[std::size(rows)];
    for (size_t i = 0; i < std::size(rows); ++i) before[i] = lines_with(rows[i].services.peer, "ACCEPT");
    std::this_thread::sleep_for(std::chrono::seconds(kWatchSeconds));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const size_t links = lines_with(rows[i].services.peer, "ACCEPT") - before[i];
        EXPECT_LE(links, kLinksAtMost);
    }
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        r.services.stop();
        ASSERT_TRUE(r.services.start(r.service, {"--features", "255"}));
    }
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        // Within the cap on an idle machine; the wait is a watchdog only.
        EXPECT_TRUE(r.services.wait_for("REQ 2 ", nullptr, 60'000));
        std::string report;
        EXPECT_TRUE(r.services.wait_for("REQ 26 ", &report, 60'000));
        EXPECT_NE(report.find(" started=1 stopped="), std::string::npos) << report;
        size_t told = 0;
        for (const std::string& line : peer_lines_with(peer_finish(&r.host, kGenerousMs), "LOG "))
            told += line.find("): error \"") != std::string::npos;
        EXPECT_EQ(told, 1u);
    }
}

}  // namespace
