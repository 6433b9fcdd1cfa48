// The services client's time-outs, each a full 3 s deadline: a service that
// never answers the initialise request or a request, an answer that arrives
// after its request gave up, a frame header whose body never comes, and a
// service that stops reading in the middle of a request. Besides them, the
// shorter waits an owner may ask for: a set-up within a bound, and reports
// that wait for no answer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "hex_bytes.h"
#include "oxsp_test_support.h"
#include "services_fixtures.h"

namespace {

using services_slow = services_fixture;

TEST_F(services_slow, an_unanswered_initialise_fails_the_set_up_with_2) {
    start_fake();
    ASSERT_TRUE(fake.command("script 2 silent"));
    EXPECT_EQ(init(), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client.sif, nullptr);
    EXPECT_TRUE(fake.wait_for("REQ 2 "));
}

// A bound on the set-up gives up on a service slower than it to answer the
// initialise request, here and in a reconnect; the client is then torn down
// as after any failed set-up, and a prompt answer connects.
TEST_F(services_slow, a_bounded_set_up_gives_up_on_a_slow_initialise_answer) {
    start_fake();
    const auto init_bounded = [&] {
        return services_init_bounded(api.get(), &client, kDeviceUrl, received_data::on_headpose,
                                     received_data::on_change, 300'000);
    };
    ASSERT_TRUE(fake.command("script 2 delay 1500"));
    EXPECT_EQ(init_bounded(), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client.sif, nullptr);
    ASSERT_EQ(init_bounded(), SERVICES_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.command("script 2 delay 1500"));
    EXPECT_EQ(services_reconnect(&client), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

// A posted stream-status report returns once it has gone out: a service that
// never answers it holds nothing up, and an answer that comes late is
// dropped by the next request's wait.
TEST_F(services_slow, a_posted_stream_status_report_waits_for_no_answer) {
    start_and_init();
    const oxsp_stream_t gaze[] = {OXSP_STREAM_GAZE_POINT};
    ASSERT_TRUE(fake.command("script 26 silent"));
    EXPECT_EQ(services_post_stream_status(&client, gaze, 1, nullptr, 0), SERVICES_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.command("script 26 delay 300"));
    EXPECT_EQ(services_post_stream_status(&client, nullptr, 0, gaze, 1), SERVICES_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.command("script 9 delay 600"));
    ASSERT_TRUE(fake.command("display After 3 4"));
    services_display_info_t info{};
    ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "After");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[1].find("started=1 stopped="), std::string::npos) << requests[1];
    EXPECT_NE(requests[2].find("started= stopped=1"), std::string::npos) << requests[2];
    EXPECT_EQ(requests[3].rfind("REQ 9 ", 0), 0u);
}

TEST_F(services_slow, an_unanswered_request_times_out_with_11_and_frees_the_lock) {
    start_and_init();
    ASSERT_TRUE(fake.command("script 4 silent"));
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_TIMED_OUT);
    EXPECT_FALSE(client.flags[SERVICES_FLAG_HEAD_POSE_STARTED]);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

// The answer to a request that timed out arrives ahead of the next answer:
// it is dropped, and the next request takes its own.
TEST_F(services_slow, a_late_answer_after_a_time_out_is_dropped) {
    start_and_init();
    ASSERT_TRUE(fake.command("display First 1 1"));
    ASSERT_TRUE(fake.command("script 9 hold"));
    services_display_info_t info{};
    EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_TIMED_OUT);
    ASSERT_TRUE(fake.command("display Second 2 2"));
    ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Second");
    EXPECT_EQ(info.value_1, 2u);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

// A bare frame header announcing 4 MiB behind an answer: kept at first, as a
// split answer would be, it takes the next answer as its body. After that
// request's time-out it is let go, and the link serves again.
TEST_F(services_slow, a_header_whose_body_never_comes_costs_one_time_out) {
    start_and_init();
    ASSERT_TRUE(fake.command("script 4 trail " + hex_string(header_announcing(OXSP_MAX_FRAME_PAYLOAD))));
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_TIMED_OUT);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR) << i;
    EXPECT_EQ(fake.requests().size(), 5u);
}

// The first half of an answer comes within its request's wait, the rest after
// it: the next request puts the late answer together, drops it, and takes
// its own.
TEST_F(services_slow, a_split_answer_whose_rest_comes_after_the_deadline_harms_no_later_request) {
    start_and_init();
    ASSERT_TRUE(fake.command("display Late 1 1"));
    ASSERT_TRUE(fake.command("script 9 split 4000"));
    services_display_info_t info{};
    EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_TIMED_OUT);
    // Answered after the late rest has gone out.
    ASSERT_TRUE(fake.command("script 9 delay 2000"));
    ASSERT_TRUE(fake.command("display Next 2 2"));
    ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Next");
}

// The service stops reading while a frame larger than the socket's buffer is
// on its way, for longer than the client waits: the stream is torn, so the
// command channel is closed, later requests give 2 without reaching the
// service, and a reconnect restores the link.
TEST_F(services_slow, a_torn_request_frame_closes_the_command_channel_until_a_reconnect) {
    start_and_init();
    const std::string text(1'000'000, 's');
    ASSERT_TRUE(fake.command("stall 5000"));
    EXPECT_EQ(services_send_statistics(&client, text.c_str(), "b"), SERVICES_ERROR_INTERNAL);
    const uint32_t counter = client.transaction_counter;
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_CONNECTION_FAILED);
    services_display_info_t info{};
    EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client.transaction_counter, counter);
    // The service reads what came of the frame, then the end of the link.
    ASSERT_TRUE(fake.wait_for("CLOSED mode=10001"));
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].rfind("REQ 2 ", 0), 0u);
    EXPECT_EQ(requests[2].rfind("REQ 4 ", 0), 0u);
}

// The sockets this process holds, by descriptor.
std::set<int> open_sockets() {
    std::set<int> found;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            char path[300], target[64] = {};
            std::snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
            if (readlink(path, target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
                found.insert(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    return found;
}

// A service that stops reading for longer than a request waits, while
// reports are posted until the socket is full: the report that finds no room
// fails within the short bound, whole or not at all, so the command channel
// stays usable. Where a full socket would cut a frame depends on its send
// buffer and the kernel's accounting, so each of eight clients has a buffer
// a little larger than the last. Once the service reads again, every report
// that went out arrives whole and every client is answered.
TEST_F(services_slow, a_small_frame_meeting_a_full_socket_goes_whole_or_not_at_all) {
    start_fake();
    std::vector<services_t> clients(8);
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::set<int> before = open_sockets();
        ASSERT_EQ(services_init(api.get(), &clients[i], kDeviceUrl, nullptr, nullptr), SERVICES_ERROR_NO_ERROR);
        // The command channel is opened first: the lower of the two new sockets.
        int command = -1;
        for (int fd : open_sockets())
            if (before.count(fd) == 0 && (command == -1 || fd < command)) command = fd;
        ASSERT_NE(command, -1);
        const int size = static_cast<int>(16384 + 192 * i) / 2;  // the kernel doubles it
        ASSERT_EQ(setsockopt(command, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    }
    const oxsp_stream_t gaze[] = {OXSP_STREAM_GAZE_POINT};
    ASSERT_TRUE(fake.command("stall 3500"));
    size_t posted = 0;
    for (services_t& c : clients) {
        services_error_t result = SERVICES_ERROR_NO_ERROR;
        for (int i = 0; i < 10'000 && result == SERVICES_ERROR_NO_ERROR; ++i) {
            result = services_post_stream_status(&c, gaze, 1, nullptr, 0);
            posted += result == SERVICES_ERROR_NO_ERROR;
        }
        EXPECT_EQ(result, SERVICES_ERROR_INTERNAL);  // no room within 20 ms, nothing sent
    }
    for (int waited = 0; fake.requests().size() < clients.size() + posted && waited < kGenerousMs; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake.requests().size(), clients.size() + posted);
    for (services_t& c : clients) {
        EXPECT_EQ(services_headpose_start(&c), SERVICES_ERROR_NO_ERROR);
        EXPECT_EQ(services_term(&c), SERVICES_ERROR_NO_ERROR);
    }
    EXPECT_FALSE(fake.wait_for("ERR", nullptr, 0));
}

}  // namespace
