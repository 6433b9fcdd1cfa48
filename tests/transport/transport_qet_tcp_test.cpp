// "qet-tcp://": the fixed ports on 127.0.0.1 each mode reaches, TCP or UDP,
// with no handshake. The ports are machine-wide, so these tests run one at a
// time and step aside when another program holds a port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "handshake_fixtures.h"

namespace {

const char* const URL = "qet-tcp://127.0.0.1";

struct port_case {
    const char* name;
    uint32_t mode;
    const char* payload;  // hex
};

void PrintTo(const port_case& c, std::ostream* os) { *os << c.name; }

// The peer listens on the port its own table gives the mode (1: TCP 4455,
// 3: UDP 4457, 4: TCP 4459, 20001: TCP 4453, 20002: TCP 4454), so data
// arriving there shows the client chose the same port.
const port_case PORTS[] = {
    {"DeviceMainTcp4455", 1, "c0ffee"},
    {"DeviceTimesyncUdp4457", 3, "0102"},
    {"DeviceOtherTcp4459", 4, "04"},
    {"PrpCommandTcp4453", 20001, "214e"},
    {"PrpSubscriptionTcp4454", 20002, "224e"},
};

class QetTcpPort : public ::testing::TestWithParam<port_case> {};

std::string bytes_of(const std::string& hex_text) {
    std::string out;
    for (size_t i = 0; i + 1 < hex_text.size(); i += 2)
        out += static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16));
    return out;
}

TEST_P(QetTcpPort, ConnectsWithoutHandshakeAndCarriesData) {
    const port_case& c = GetParam();
    const bool udp = c.mode == 3;
    peer_process peer;
    std::string busy;
    std::vector<std::string> args = {"server", "--url", URL, "--mode", std::to_string(c.mode),
                                     "--timeout", "30"};
    if (udp) args.insert(args.end(), {"--then", "close"});
    if (!start_server_peer(&peer, args, &busy)) {
        if (!busy.empty()) GTEST_SKIP() << "port taken: " << busy;
        FAIL() << "the peer did not start";
    }
    client_block block;
    ASSERT_EQ(block.create(URL, c.mode), TRANSPORT_ERROR_NO_ERROR);
    std::string payload = bytes_of(c.payload);
    ASSERT_EQ(transport_client_send(block.client, payload.data(), payload.size(), GENEROUS_US),
              TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(peer_wait_line(&peer, std::string("RECV ") + c.payload, nullptr, PEER_START_MS));
    // Credentials belong to local sockets only.
    transport_peer_credentials_t credentials;
    EXPECT_EQ(transport_client_get_peer_credentials(block.client, &credentials),
              TRANSPORT_ERROR_INTERNAL);
    transport_client_destroy(block.client);
    block.client = nullptr;
    std::vector<std::string> lines = peer_finish(&peer, PEER_START_MS);
    EXPECT_EQ(peer_lines_with(lines, "RECV "),
              std::vector<std::string>{std::string("RECV ") + c.payload});
}

INSTANTIATE_TEST_SUITE_P(Modes, QetTcpPort, ::testing::ValuesIn(PORTS),
                         [](const auto& info) { return std::string(info.param.name); });

// Binding the port ourselves shows nobody else holds it; released at once,
// it is then free for the connection attempt.
bool port_is_free(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// Refused by the loopback stack: 1, either at once (out untouched) or from
// the connection wait (out set, destroyed by the block).
TEST(QetTcp, NobodyListeningGivesOne) {
    if (!port_is_free(4455)) GTEST_SKIP() << "port 4455 taken";
    client_block block;
    EXPECT_EQ(block.create(URL, 1), TRANSPORT_ERROR_INTERNAL);
}

// Modes without a fixed port name port 0, which nothing can be reached on.
TEST(QetTcp, ModeWithoutPortFails) {
    client_block block;
    EXPECT_EQ(block.create(URL, 10001), TRANSPORT_ERROR_INTERNAL);
}

// Listens on port 4455 in a forked child that runs as uid, taking every
// connection and holding it until the object goes.
class listener_process {
public:
    listener_process(uid_t uid, int family, const char* address) {
        int ready[2];
        if (pipe(ready) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            serve(uid, family, address, ready[1]);
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        listening_ = child_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'L';
        close(ready[0]);
    }
    ~listener_process() {
        if (child_ <= 0) return;
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    listener_process(const listener_process&) = delete;
    listener_process& operator=(const listener_process&) = delete;
    bool listening() const { return listening_; }

private:
    static void serve(uid_t uid, int family, const char* address, int ready) {
        if (uid != geteuid() && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) return;
        int fd = socket(family, SOCK_STREAM, 0);
        int no = 0;
        if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(4455);
            inet_pton(AF_INET, address, &in->sin_addr);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(4455);
            inet_pton(AF_INET6, address, &in6->sin6_addr);
            length = sizeof *in6;
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 8) != 0) return;
        if (write(ready, "L", 1) != 1) return;
        for (;;) {
            if (accept(fd, nullptr, nullptr) < 0) pause();
        }
    }

    pid_t child_ = -1;
    bool listening_ = false;
};

// Any local user may listen on the fixed ports of 127.0.0.1: a listener of
// another user (root aside) is neither connected to nor offered, wherever it
// listens that takes loopback connections; one of this user's is both.
TEST(QetTcp, AListenerOfAnotherUserIsRefused) {
    constexpr uid_t NOBODY = 65534;
    const struct {
        const char* name;
        uid_t uid;
        int family;
        const char* address;
    } cases[] = {
        {"this user on 127.0.0.1", geteuid(), AF_INET, "127.0.0.1"},
        {"this user on every address", geteuid(), AF_INET, "0.0.0.0"},
        {"another user on 127.0.0.1", NOBODY, AF_INET, "127.0.0.1"},
        {"another user on every address", NOBODY, AF_INET, "0.0.0.0"},
        {"another user on every IPv6 address, dual stack", NOBODY, AF_INET6, "::"},
    };
    if (!port_is_free(4455)) GTEST_SKIP() << "port 4455 taken";
    EXPECT_TRUE(transport_loopback_listener_foreign(URL, TRANSPORT_MODE_DEVICE_MAIN)) << "nobody listens";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool own = c.uid == geteuid();
        if (!own && geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
        listener_process listener(c.uid, c.family, c.address);
        ASSERT_TRUE(listener.listening());
        EXPECT_EQ(transport_loopback_listener_foreign(URL, TRANSPORT_MODE_DEVICE_MAIN), !own);
        client_block block;
        EXPECT_EQ(block.create(URL, TRANSPORT_MODE_DEVICE_MAIN),
                  own ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_CONNECTION_FAILED);
        // Other hosts and schemes are not the rule's.
        EXPECT_FALSE(transport_loopback_listener_foreign("qet-tcp://192.0.2.7", TRANSPORT_MODE_DEVICE_MAIN));
        EXPECT_FALSE(transport_loopback_listener_foreign("qarel-qtp://127.0.0.1", TRANSPORT_MODE_DEVICE_MAIN));
    }
}

}  // namespace
