// A tracker on "qet-tcp://" against the fake device's TCP main link, and the
// device's UDP time-sync answers. The ports are fixed: these run alone.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "sock_diag_script.h"
#include "tracker_fixtures.h"
#include "transport_records.h"
#include "udp_socket_at.h"

namespace {

constexpr uid_t NOBODY = 65534;

// A tracker of this user on "qet-tcp://127.0.0.1", its log recorded.
struct tcp_tracker {
    fake_qtp_device device{{fake_qtp_unique_name("tcp-owner"), true, 0x10008}};
    recording_callbacks callbacks;
    recording_log log;
    tracker_memory memory;
    tracker_t* tracker = nullptr;

    tracker_error_t create() {
        if (!device.start()) return TRACKER_ERROR_INTERNAL;
        tracker_config_t config = callbacks.config("qet-tcp://127.0.0.1");
        return tracker_create(&tracker, &config, nullptr, log.setup(), memory.data(), tracker_memory::SIZE,
                              nullptr, nullptr);
    }
    ~tcp_tracker() {
        if (tracker != nullptr) tracker_destroy(tracker);
    }
    // Created, with one clock sample taken: the time-sync link is made.
    bool create_and_link() {
        tracker_timesync_t sample{};
        device.set_clock_us(5'000'000);
        return create() == TRACKER_ERROR_NO_ERROR && tracker_timesync(tracker, &sample) == TRACKER_ERROR_NO_ERROR;
    }
    // The warning lines logged so far.
    std::vector<std::string> warnings() {
        std::vector<std::string> found;
        for (const recorded_log_line& line : log.snapshot())
            if (line.level == LOGGING_LEVEL_WARNING) found.push_back(line.message);
        return found;
    }
    // The time-sync link's own socket, once it is open.
    int timesync_fd() const {
        transport_client_t* link = tracker->timesync_client;
        return link == nullptr ? -1 : static_cast<QarelTransport::ClientPosix*>(link->client)->state.fd;
    }
    // The link's own address, where a datagram from the device's address and
    // port is taken for the device's.
    sockaddr_in timesync_address() const {
        sockaddr_in own{};
        socklen_t size = sizeof own;
        getsockname(timesync_fd(), reinterpret_cast<sockaddr*>(&own), &size);
        return own;
    }
};

// This user's socket beside the device, on every address so that the device,
// on 127.0.0.1, still gets the requests: it sends from the device's address
// and port, as the owner rule lets this user's sockets do.
int socket_beside_the_device() { return udp_socket_at(nullptr, 4457); }

// A socket of type of user uid bound to address:port with SO_REUSEADDR (a
// stream one listening, accepting nothing), in a forked child that holds it
// until the object goes.
class other_user_socket {
public:
    other_user_socket(uid_t uid, int type, const char* address, uint16_t port) {
        int ready[2];
        int hold[2];
        if (pipe(ready) != 0) return;
        if (pipe(hold) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(hold[1]);
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(1);
            const int fd = socket(AF_INET, type, 0);
            const int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in own{};
            own.sin_family = AF_INET;
            own.sin_port = htons(port);
            inet_pton(AF_INET, address, &own.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
                (type == SOCK_STREAM && listen(fd, 8) != 0) || write(ready[1], "B", 1) != 1)
                _exit(1);
            char byte = 0;
            while (read(hold[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char byte = 0;
        bound_ = child_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'B';
        close(ready[0]);
    }
    ~other_user_socket() {
        if (hold_ >= 0) close(hold_);
        if (child_ > 0) waitpid(child_, nullptr, 0);
    }
    other_user_socket(const other_user_socket&) = delete;
    other_user_socket& operator=(const other_user_socket&) = delete;
    bool bound() const { return bound_; }

private:
    pid_t child_ = -1;
    int hold_ = -1;
    bool bound_ = false;
};

TEST(TrackerTcp, ConnectsAndNegotiatesOverTcp) {
    fake_qtp_device device{{fake_qtp_unique_name("tcp"), true, 0x10006}};
    ASSERT_TRUE(device.start());
    recording_callbacks callbacks;
    recording_log log;
    tracker_memory memory;
    tracker_config_t config = callbacks.config("qet-tcp://127.0.0.1");
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, log.setup(), memory.data(),
                             tracker_memory::SIZE, nullptr, nullptr),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(protocol_version_of(tracker), 0x10006u);
    device.send(fake_qtp_gaze_row(1, 1));
    qtp_package_t response{};
    ++tracker->transaction_id;
    size_t size = build_calibration_stop(tracker->transaction_id, tracker->send_buffer,
                                         tracker->send_buffer_size);
    EXPECT_EQ(send_and_retrieve_response(tracker, tracker->send_buffer, size, &response,
                                         TRACKER_DEFAULT_TIMEOUT_US),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(callbacks.calls, std::vector<std::string>{"gaze"});
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
}

TEST(TrackerTcp, TimeSyncOverUdp) {
    fake_qtp_device device{{fake_qtp_unique_name("tcp-sync"), true, 0x10008}};
    ASSERT_TRUE(device.start());
    device.set_clock_us(4'000'000'000'999'999);
    recording_callbacks callbacks;
    recording_log log;
    tracker_memory memory;
    tracker_config_t config = callbacks.config("qet-tcp://127.0.0.1");
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, log.setup(), memory.data(),
                             tracker_memory::SIZE, nullptr, nullptr),
              TRACKER_ERROR_NO_ERROR);
    tracker_timesync_t sample{};
    ASSERT_EQ(tracker_timesync(tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.device_time, 4'000'000'000'999'999);
    device.set_clock_us(7);
    ASSERT_EQ(tracker_timesync(tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.device_time, 7);
    EXPECT_EQ(device.timesync_queries(), 2u);
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
}

TEST(TrackerTcp, DeviceAnswersTimeSyncDatagrams) {
    fake_qtp_device device{{fake_qtp_unique_name("udp"), true, 0x10006}};
    ASSERT_TRUE(device.start());
    device.set_clock_us(3'000'007);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4457);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fake_bytes query = hex_bytes("01000000 2A000000 0000000000000000 0000");
    ASSERT_EQ(sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              18);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    uint8_t answer[64];
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    ASSERT_EQ(n, 18);
    EXPECT_EQ(hex_string(answer, 18), hex_string(hex_bytes("01000000 2A000000 03000000 07000000 0000")));
    close(fd);
}

}  // namespace

namespace {

// Before a request the link is drained whole: datagrams from the device's
// address and port that came since the last exchange, more than one receive
// reads, are none of them taken for the reply.
TEST(TrackerTcp, EveryStaleDatagramIsDrainedBeforeARequest) {
    tcp_tracker t;
    ASSERT_TRUE(t.create_and_link());
    tracker_timesync_t sample{};
    const int link = t.timesync_fd();
    ASSERT_GE(link, 0);
    const sockaddr_in to = t.timesync_address();
    const int stale = socket_beside_the_device();
    ASSERT_GE(stale, 0);
    const fake_bytes forged = fake_qtp_timesync_record(1, t.tracker->timesync_transaction_id + 1, 1'000'000, 0);
    // What the link holds, by the kernel's count of its receive memory.
    const auto held = [link] {
        uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof memory;
        getsockopt(link, SOL_SOCKET, SO_MEMINFO, memory, &length);
        return std::pair{memory[SK_MEMINFO_RMEM_ALLOC], memory[SK_MEMINFO_DROPS]};
    };
    const auto wait_held = [&](uint32_t at_least) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held().first < at_least && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return held().first >= at_least;
    };
    const auto send_forged = [&] {
        return sendto(stale, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(forged.size());
    };
    constexpr uint32_t STALE = 100;  // more than one receive reads
    ASSERT_TRUE(send_forged());
    ASSERT_TRUE(wait_held(1));
    const uint32_t each = held().first;
    for (uint32_t sent = 1; sent < STALE; ++sent) ASSERT_TRUE(send_forged());
    ASSERT_TRUE(wait_held(STALE * each));
    ASSERT_EQ(held(), std::pair(STALE * each, 0u)) << "every stale datagram waits in the link";

    t.device.set_clock_us(6'000'000);
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(sample.device_time, 6'000'000);
    EXPECT_TRUE(t.log.snapshot().empty());
    close(stale);
}

// A socket of another user can send into the link from the device's
// address and port between two checks of the owners (bound, used and closed
// within one exchange; this user's socket stands for it here): its reply
// carries the id it guesses, and none an exchange could take by counting on
// from the last is taken. The first datagram still decides the exchange.
TEST(TrackerTcp, AReplyWithAGuessedIdIsNotTaken) {
    tcp_tracker t;
    ASSERT_TRUE(t.create_and_link());
    tracker_timesync_t sample{};
    const int beside = socket_beside_the_device();
    ASSERT_GE(beside, 0);
    for (const uint32_t guess : {1u, 2u, 3u}) {
        // A failed exchange made the link anew.
        const sockaddr_in to = t.timesync_address();
        const fake_bytes forged =
            fake_qtp_timesync_record(1, t.tracker->timesync_transaction_id + guess, 1'000'000, 0);
        // The device answers late, so that the guess comes first.
        t.device.push_timesync_script({fake_timesync_action::late, 1, 300});
        const size_t queries = t.device.timesync_queries();
        std::thread guesser([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (t.device.timesync_queries() == queries && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sendto(beside, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        });
        sample = {};
        const tracker_error_t exchanged = tracker_timesync(t.tracker, &sample);
        guesser.join();
        EXPECT_EQ(exchanged, TRACKER_ERROR_OPERATION_FAILED) << "id last + " << guess;
        EXPECT_NE(sample.device_time, 1'000'000'000'000) << "id last + " << guess;
        ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    }
    close(beside);
}

// Another user's socket at the device's port on another address of this
// host could send into the time-sync link as the device: the link is
// refused with one warning line that names that socket and its user, not
// again at each exchange while the cause stays, again when it comes back
// after a sample, and once more for a new cause (a socket bound once the
// link is made, seen at the next exchange, or while one waits for its
// reply, or owners that cannot be read). The main link's refusal is logged
// once, however often the tracker connects again.
TEST(TrackerTcp, ALinkTheOwnerRuleRefusesIsLoggedOnceForEachCause) {
    if (geteuid() != 0) GTEST_SKIP() << "binding as another user needs root";
    tcp_tracker t;
    ASSERT_EQ(t.create(), TRACKER_ERROR_NO_ERROR);
    tracker_timesync_t sample{};
    const std::string user = "a socket of user " + std::to_string(NOBODY) + ", neither this user nor root, is at ";
    const std::string timesync = "The time-sync link to qet-tcp://127.0.0.1 is refused: ";
    const std::string answers = ", from where it could answer as the device at 127.0.0.1:4457";
    std::vector<std::string> expected;
    {
        other_user_socket other(NOBODY, SOCK_DGRAM, "127.0.0.2", 4457);
        ASSERT_TRUE(other.bound());
        EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_OPERATION_FAILED);
        expected.push_back(timesync + user + "127.0.0.2:4457" + answers);
        EXPECT_EQ(t.warnings(), expected);
        EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_OPERATION_FAILED);
        EXPECT_EQ(t.warnings(), expected) << "logged again for the same cause";
    }
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    {
        other_user_socket other(NOBODY, SOCK_DGRAM, "127.0.0.3", 4457);
        ASSERT_TRUE(other.bound());
        EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_OPERATION_FAILED);
        expected.push_back(timesync + user + "127.0.0.3:4457" + answers);
        EXPECT_EQ(t.warnings(), expected);
    }
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    {
        other_user_socket other(NOBODY, SOCK_DGRAM, "127.0.0.3", 4457);
        ASSERT_TRUE(other.bound());
        EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_OPERATION_FAILED);
        expected.push_back(timesync + user + "127.0.0.3:4457" + answers);
        EXPECT_EQ(t.warnings(), expected) << "a cause that comes back after a sample is said again";
    }
    {
        sock_diag_script refused({{diag_error(-EPERM)}});
        EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_OPERATION_FAILED);
        expected.push_back(timesync + "whose sockets are at 127.0.0.1:4457 cannot be read (" +
                           std::strerror(EPERM) + ")");
        EXPECT_EQ(t.warnings(), expected);
    }
    ASSERT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_NO_ERROR);
    // Bound while an exchange waits, at its first send: the reply, answered
    // late, is refused once it is in; an unanswered send is refused before
    // the request goes again. Either is refused as at the link's making, so
    // that a device's set-up goes on without clock samples whenever another
    // user's socket comes.
    const struct {
        fake_timesync_script script;
        const char* address;
    } during[] = {{{fake_timesync_action::late, 1, 300}, "127.0.0.4"}, {{fake_timesync_action::ignore, 1, 0}, "127.0.0.5"}};
    for (const auto& row : during) {
        t.device.push_timesync_script(row.script);
        const size_t queries = t.device.timesync_queries();
        std::unique_ptr<other_user_socket> other;
        std::thread binder([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (t.device.timesync_queries() == queries && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            other = std::make_unique<other_user_socket>(NOBODY, SOCK_DGRAM, row.address, 4457);
        });
        EXPECT_EQ(tracker_timesync(t.tracker, &sample), TRACKER_ERROR_OPERATION_FAILED) << row.address;
        binder.join();
        ASSERT_TRUE(other != nullptr && other->bound()) << row.address;
        EXPECT_EQ(t.device.timesync_queries(), queries + 1) << row.address;
        expected.push_back(timesync + user + row.address + ":4457" + answers);
        EXPECT_EQ(t.warnings(), expected) << row.address;
    }

    const std::string main_link = "The main link to qet-tcp://127.0.0.1 is refused: " + user +
                                  "127.0.0.1:4455, from where it could answer as the device at 127.0.0.1:4455";
    t.device.stop();
    {
        other_user_socket listener(NOBODY, SOCK_STREAM, "127.0.0.1", 4455);
        ASSERT_TRUE(listener.bound());
        EXPECT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_CONNECTION_FAILED);
        expected.push_back(main_link);
        EXPECT_EQ(t.warnings(), expected);
        EXPECT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(t.warnings(), expected) << "logged again for the same cause";
    }
    ASSERT_TRUE(t.device.start());
    ASSERT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    t.device.stop();
    other_user_socket listener(NOBODY, SOCK_STREAM, "127.0.0.1", 4455);
    ASSERT_TRUE(listener.bound());
    EXPECT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_CONNECTION_FAILED);
    expected.push_back(main_link);
    EXPECT_EQ(t.warnings(), expected) << "a cause that comes back after a made link is said again";
}

}  // namespace
