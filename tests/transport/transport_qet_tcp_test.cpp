// "qet-tcp://": the fixed ports on 127.0.0.1 each mode reaches, TCP or UDP,
// with no handshake. The ports are machine-wide, so these tests run one at a
// time and step aside when another program holds a port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

}  // namespace
