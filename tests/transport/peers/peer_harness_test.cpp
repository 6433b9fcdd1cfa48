// Checks the peer helper with raw local sockets: the child starts and reports,
// its lines are collected, and it never outlives the test or holds its sockets.
#include "peer_harness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hex_bytes.h"

namespace {

// Upper bound for every wait on the child, long enough that a slow interpreter start on a loaded
// machine does not fail a test, while a hung peer still ends it.
constexpr int generous_ms = 20000;

// The pid keeps names apart across test processes and the counter keeps them apart within one,
// e.g. "peer-harness-4321-prp-0" and then "peer-harness-4321-idle-1", so parallel runs do not meet
// in the abstract namespace.
std::string unique_name(const char* stem) {
    static int counter = 0;
    return "peer-harness-" + std::to_string(getpid()) + "-" + stem + "-" +
           std::to_string(counter++);
}

// The memset leaves sun_path[0] at zero, which marks a Linux abstract name. The name follows with
// no terminator. The length counts the two family bytes, that zero byte and the name, so "ab"
// gives 5.
socklen_t abstract_address(const std::string& name, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(name.size() + 3);
}

// Returns -1 and closes the socket when nobody listens on the name; otherwise the caller owns the
// returned descriptor and must close it.
int connect_abstract(const std::string& name) {
    sockaddr_un address;
    socklen_t length = abstract_address(name, &address);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string hex(const void* data, size_t size) { return hex_string(data, size); }

// The four bytes of value as they lie in memory, so 1 becomes "01000000" on a little-endian host.
// The expected RECV lines are built with this same helper, so both sides of each comparison agree.
std::string le32_hex(uint32_t value) { return hex(&value, 4); }

// Each pair of hex digits becomes one byte, and a lone trailing digit is dropped. MSG_NOSIGNAL
// turns a closed peer into a failed assertion rather than SIGPIPE. The ASSERT returns only from
// this helper, not from the calling test.
void send_hex(int fd, const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// One chunk as hex; "" when nothing came within the time-out or the peer closed.
std::string recv_hex(int fd) {
    // The poll bounds the wait. A single recv then takes at most 4096 bytes, so each expectation
    // assumes the reply arrives in one chunk.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, generous_ms) != 1) return "";
    unsigned char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? hex(buffer, static_cast<size_t>(n)) : "";
}

// The peer plays the server and the test plays a raw client. The bytes both sides saw are checked
// from the peer's log lines.
TEST(peer_harness, server_peer_plays_prp_against_a_raw_client) {
    std::string name = unique_name("prp");
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, {"server", "--url", "qarel-prp://" + name, "--mode", "20001",
                                   "--client-id", "2", "--item1", "a", "--item2", "",
                                   "--timeout", "30"}));
    ASSERT_TRUE(peer_wait_ready(&peer, generous_ms));

    // The peer's server listens on "QARELPRP-" followed by the name from its URL. A raw socket
    // connects there, so no transport code takes part.
    int fd = connect_abstract("QARELPRP-" + name);
    ASSERT_GE(fd, 0);
    // Each message is answered before the next one is sent, so each recv_hex gets exactly one
    // reply.
    send_hex(fd, "01000000214e000000");
    EXPECT_EQ(recv_hex(fd), "01000000");
    // The test's own pid goes out as the second message, and the peer's RECV log must show the
    // same bytes.
    send_hex(fd, le32_hex(static_cast<uint32_t>(getpid())));
    EXPECT_EQ(recv_hex(fd), "02000000" "6100" "00");
    close(fd);

    std::string line;
    // Waiting for the DONE line checks the script's own verdict before finish closes its input.
    ASSERT_TRUE(peer_wait_line(&peer, "DONE", &line, generous_ms));
    EXPECT_EQ(line, "DONE ok");
    std::vector<std::string> lines = peer_finish(&peer, generous_ms);
    EXPECT_EQ(peer_lines_with(lines, "RECV "),
              (std::vector<std::string>{"RECV 01000000214e000000",
                                        "RECV " + le32_hex(static_cast<uint32_t>(getpid()))}));
    EXPECT_EQ(peer_lines_with(lines, "EXPECT "),
              (std::vector<std::string>{"EXPECT ok hello", "EXPECT ok pid"}));
    // Exit code 0 shows that the script ran to its end rather than being killed by finish.
    EXPECT_TRUE(WIFEXITED(peer.exit_status) && WEXITSTATUS(peer.exit_status) == 0);
}

TEST(peer_harness, client_peer_plays_oxsp_against_a_raw_listener) {
    std::string name = unique_name("oxsp");
    sockaddr_un address;
    socklen_t length = abstract_address(name, &address);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listener is bound and listening before the peer starts, so the peer's connect finds the
    // name at once.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, {"client", "--url", "qarel-oxsp://" + name, "--mode", "10002",
                                   "--then", "close", "--timeout", "30"}));
    // Poll bounds the wait for the peer's connect; accept on its own would block for good if the
    // peer never came.
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, generous_ms), 1);
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // The peer's first message ends with its own pid, which is known here from peer.pid.
    EXPECT_EQ(recv_hex(fd), "12270000" + le32_hex(static_cast<uint32_t>(peer.pid)));
    send_hex(fd, "09000000");

    // Finish closes the peer's input and waits for it. Its log must hold one RECV for the reply
    // sent above and end with "DONE ok".
    std::vector<std::string> lines = peer_finish(&peer, generous_ms);
    EXPECT_EQ(peer_lines_with(lines, "RECV "), std::vector<std::string>{"RECV 09000000"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "DONE ok");
    close(fd);
    close(listener);
}

TEST(peer_harness, waits_are_bounded_and_finish_kills_a_running_peer) {
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, {"server", "--url", "prp-embedded://" + unique_name("idle"),
                                   "--mode", "20001", "--script", "listen-only", "--timeout",
                                   "120"}));
    ASSERT_TRUE(peer_wait_ready(&peer, generous_ms));
    // The listen-only script never accepts, so this short wait for ACCEPTED must end false. A
    // second start on a peer that is still running is refused.
    EXPECT_FALSE(peer_wait_line(&peer, "ACCEPTED", nullptr, 50));
    EXPECT_FALSE(peer_start(&peer, {"server"}));

    // A time-out of 0 gives the peer no time to end, so it is killed with SIGKILL and reaped, and
    // its pid is reset to -1. The one line it printed is still returned.
    std::vector<std::string> lines = peer_finish(&peer, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"READY"});
    EXPECT_TRUE(WIFSIGNALED(peer.exit_status) && WTERMSIG(peer.exit_status) == SIGKILL);
    EXPECT_EQ(peer.pid, -1);
}

TEST(peer_harness, output_of_a_failed_run_is_kept) {
    peer_process peer;
    // With this URL and mode the peer prints an ERROR line and "DONE error", then exits with 2.
    // peer_wait_ready fails because the output ends before READY, yet both lines stay collected.
    ASSERT_TRUE(peer_start(&peer, {"server", "--url", "qprp-tcp://x", "--mode", "1"}));
    EXPECT_FALSE(peer_wait_ready(&peer, generous_ms));
    std::vector<std::string> lines = peer_finish(&peer, generous_ms);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("ERROR ", 0), 0u);
    EXPECT_EQ(lines[1], "DONE error");
    EXPECT_TRUE(WIFEXITED(peer.exit_status) && WEXITSTATUS(peer.exit_status) == 2);
}

// The test's sockets are not close-on-exec here on purpose: the transport's
// are, but a host process may hold descriptors that are not, and a peer that
// inherited one would hide the close under test.
TEST(peer_harness, peer_holds_none_of_the_tests_descriptors) {
    int pair[2];
    // Without SOCK_CLOEXEC, the child inherits both ends unless the harness itself closes them
    // before the exec.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    pid_t child;
    {
        peer_process peer;
        ASSERT_TRUE(peer_start(&peer, {"server", "--url", "prp-internal://" + unique_name("fds"),
                                       "--mode", "20001", "--timeout", "120"}));
        ASSERT_TRUE(peer_wait_ready(&peer, generous_ms));
        child = peer.pid;
        // With the test's copy of pair[1] closed, pair[0] reads end of stream (0) only if no other
        // process still holds pair[1]. MSG_DONTWAIT makes an end that is still held show up as -1
        // instead of blocking.
        close(pair[1]);
        char byte;
        EXPECT_EQ(recv(pair[0], &byte, 1, MSG_DONTWAIT), 0) << "the peer kept the other end open";
    }
    // Leaving the scope reaped the child: its pid names no process of ours.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    // ECHILD confirms that the pid is neither running nor waiting to be reaped by this process.
    EXPECT_EQ(errno, ECHILD);
    close(pair[0]);
}

}  // namespace
