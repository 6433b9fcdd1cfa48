// "qet-tcp://": the fixed ports on 127.0.0.1 each mode reaches, TCP or UDP,
// with no handshake, and whose listeners a connection keeps: this user's or
// root's on any address of this host, and remote ones. The ports are
// machine-wide, so these tests run one at a time and step aside when another
// program holds a port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handshake_fixtures.h"
#include "local_sockets.h"
#include "sock_diag_script.h"
#include "udp_socket_at.h"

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

// What a listener_process does once bound.
enum class then_t {
    TAKES,  // accepts every connection; a datagram socket takes what comes
    // Accepts none: connections wait on its queue, with no file of their own.
    HOLDS_UNACCEPTED,
    // A datagram socket connected to port 9 of 127.0.0.1: the kernel's
    // lookup of a datagram to its own address and port passes it over, yet
    // it can send from there (sendto names another peer). One bound to every
    // address is bound to 127.0.0.1 by the connect.
    CONNECTS_ELSEWHERE,
};

// A forked child that serves until the object goes: serve writes 'L' to
// the descriptor it is given once it serves, and returns only where it
// cannot.
class serving_child {
public:
    explicit serving_child(const std::function<void(int ready)>& serve) {
        int ready[2];
        if (pipe(ready) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            serve(ready[1]);
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        serving_ = child_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'L';
        close(ready[0]);
    }
    ~serving_child() {
        if (child_ <= 0) return;
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    serving_child(const serving_child&) = delete;
    serving_child& operator=(const serving_child&) = delete;
    bool serving() const { return serving_; }

private:
    pid_t child_ = -1;
    bool serving_ = false;
};

// Listens on port 4455 in a forked child that runs as uid (in the network
// namespace netns when one is given), holding every connection until the
// object goes; for SOCK_DGRAM, binds port 4457 beside whatever else is bound
// there. Both with SO_REUSEADDR, as a device does: the last listener's
// connections, closed by both ends at once, can wait on the port for a
// while.
class listener_process {
public:
    listener_process(uid_t uid, int family, const char* address, int netns = -1, int type = SOCK_STREAM,
                     then_t then = then_t::TAKES)
        : child_([=](int ready) {
              if (netns < 0 || setns(netns, CLONE_NEWNET) == 0) serve(uid, family, address, type, then, ready);
          }) {}
    bool listening() const { return child_.serving(); }

private:
    static void serve(uid_t uid, int family, const char* address, int type, then_t then, int ready) {
        if (uid != geteuid() && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) return;
        int fd = socket(family, type, 0);
        int no = 0;
        if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        const bool datagrams = type == SOCK_DGRAM;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The address text at port, and its length.
        const auto put = [family](const char* text, uint16_t port, sockaddr_storage* storage) -> socklen_t {
            *storage = {};
            if (family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(storage);
                in->sin_family = AF_INET;
                in->sin_port = htons(port);
                inet_pton(AF_INET, text, &in->sin_addr);
                return sizeof *in;
            }
            auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            inet_pton(AF_INET6, text, &in6->sin6_addr);
            return sizeof *in6;
        };
        sockaddr_storage storage{};
        socklen_t length = put(address, datagrams ? 4457 : 4455, &storage);
        if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || (!datagrams && listen(fd, 8) != 0))
            return;
        if (then == then_t::CONNECTS_ELSEWHERE) {
            length = put(family == AF_INET ? "127.0.0.1" : "::ffff:127.0.0.1", 9, &storage);
            if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return;
        }
        if (write(ready, "L", 1) != 1) return;
        if (datagrams || then == then_t::HOLDS_UNACCEPTED) for (;;) pause();
        for (;;) {
            if (accept(fd, nullptr, nullptr) < 0) pause();
        }
    }

    serving_child child_;
};

// An address of this host off the loopback network, one that is this
// host's only by a "local" route, which no interface lists, and a remote
// peer's network: another namespace, joined to the test's by a veth pair.
constexpr char OWN_ADDRESS[] = "10.9.9.9";
constexpr char ROUTED_RANGE[] = "10.7.7.0/24";
constexpr char ROUTED_ADDRESS[] = "10.7.7.7";
constexpr char NEAR_ADDRESS[] = "192.0.2.1";
constexpr char REMOTE_ADDRESS[] = "192.0.2.2";
constexpr uid_t OTHER_USER = 65533;
constexpr uid_t NOBODY = 65534;

// Gives the device address with netmask (when address is set) and brings it
// up, in the calling thread's network namespace.
bool set_up_device(const char* device, const char* address, const char* netmask) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    bool done = true;
    auto put = [&](unsigned long which, const char* text) {
        std::memset(&request, 0, sizeof request);
        std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, text, &in.sin_addr);
        std::memcpy(&request.ifr_addr, &in, sizeof in);
        done = done && ioctl(fd, which, &request) == 0;
    };
    if (address != nullptr) {
        put(SIOCSIFADDR, address);
        put(SIOCSIFNETMASK, netmask);
    }
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
    done = done && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    done = done && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return done;
}

// The exit status of a command, its output dropped.
int run_tool(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The test's network: a namespace of its own (whatever the launcher gave),
// loopback up and OWN_ADDRESS on it; with a remote side, ROUTED_RANGE routed
// to this host and a second namespace at REMOTE_ADDRESS beside it, held by a
// child that only waits.
class test_network {
public:
    bool start(bool remote) {
        if (unshare(CLONE_NEWNET) != 0) return fail("no network namespace of its own");
        if (!set_up_device("lo", nullptr, nullptr) || !set_up_device("lo:1", OWN_ADDRESS, "255.255.255.255"))
            return fail("no address for loopback");
        if (!remote) return true;
        if (run_tool({"ip", "route", "add", "local", ROUTED_RANGE, "dev", "lo"}) != 0)
            return fail("no local route (is iproute2 installed?)");
        int ready[2];
        if (pipe(ready) != 0) return fail("pipe");
        holder_ = fork();
        if (holder_ == 0) {
            char made = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &made, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char made = 'n';
        (void)!read(ready[0], &made, 1);
        close(ready[0]);
        if (made != 'y') return fail("no second network namespace");
        remote_ = open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (run_tool({"ip", "link", "add", "qarel-near", "type", "veth", "peer", "name", "qarel-far", "netns",
                      std::to_string(holder_)}) != 0)
            return fail("no veth pair (is iproute2 installed?)");
        if (!set_up_device("qarel-near", NEAR_ADDRESS, "255.255.255.0")) return fail("near end not set up");
        const int far = in_child(static_cast<uid_t>(-1), [&] {
            return setns(remote_, CLONE_NEWNET) == 0 && set_up_device("lo", nullptr, nullptr) &&
                           set_up_device("qarel-far", REMOTE_ADDRESS, "255.255.255.0")
                       ? 0
                       : 1;
        });
        return far == 0 || fail("far end not set up");
    }
    ~test_network() {
        if (remote_ >= 0) close(remote_);
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
    }
    int remote() const { return remote_; }
    const std::string& why() const { return why_; }

private:
    bool fail(const char* why) {
        why_ = std::string(why) + ": " + std::strerror(errno);
        return false;
    }

    pid_t holder_ = -1;
    int remote_ = -1;
    std::string why_;
};

// What a client of user uid sees of host: whether the connection is kept,
// and whether the listener check calls the listener there foreign. Without
// diagnostics, the client's process can open no netlink socket.
struct client_view {
    bool connects;
    bool foreign;
    bool operator==(const client_view&) const = default;
};

void PrintTo(const client_view& view, std::ostream* os) {
    *os << (view.connects ? "connects" : "refused") << (view.foreign ? ", foreign" : ", not foreign");
}

// The view, or nothing when the child cannot take the user id or the filter.
std::optional<client_view> view_as(uid_t uid, const std::string& host, bool diagnostics = true,
                                   transport_mode_t mode = TRANSPORT_MODE_DEVICE_MAIN) {
    const std::string url = std::string("qet-tcp://") + host;
    const int status = in_child(uid == geteuid() ? static_cast<uid_t>(-1) : uid, [&] {
        if (!diagnostics && !refuse_socket_diagnostics()) return 77;
        const bool foreign = transport_local_listener_foreign(url.c_str(), mode);
        client_block block;
        const transport_error_t connected = block.create(url, mode);
        if (connected != TRANSPORT_ERROR_NO_ERROR && connected != TRANSPORT_ERROR_CONNECTION_FAILED) return 3;
        return (connected == TRANSPORT_ERROR_NO_ERROR ? 1 : 0) | (foreign ? 2 : 0);
    });
    if (status < 0 || status > 3) return std::nullopt;
    return client_view{(status & 1) != 0, (status & 2) != 0};
}

// Any local user may listen on the fixed ports of any address of this host:
// a listener of another user (root aside) is neither connected to nor
// offered, wherever it listens and whichever of this host's addresses it is
// reached through; one of the client's own user, or of root, is both. An
// IPv6 listener on the mapped form of every IPv4 address (::ffff:0.0.0.0)
// takes connections to each of them, as one on 0.0.0.0 does; a connection
// it has not accepted yet is judged by its listener.
TEST(QetTcp, AListenerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "listening and connecting as other users needs root";
    test_network network;
    if (!network.start(false)) GTEST_SKIP() << network.why();
    const uid_t self = geteuid();
    const client_view kept{true, false};
    const client_view refused{false, true};
    const struct {
        const char* name;
        uid_t listener;
        int family;
        const char* address;  // the listener's
        uid_t client;
        const char* host;  // the client's URL's
        client_view expected;
        then_t then = then_t::TAKES;
    } cases[] = {
        {"this user on 127.0.0.1", self, AF_INET, "127.0.0.1", self, "127.0.0.1", kept},
        {"this user on every address", self, AF_INET, "0.0.0.0", self, "127.0.0.1", kept},
        {"another user on 127.0.0.1", NOBODY, AF_INET, "127.0.0.1", self, "127.0.0.1", refused},
        {"another user on every address", NOBODY, AF_INET, "0.0.0.0", self, "127.0.0.1", refused},
        {"another user on every IPv6 address, dual stack", NOBODY, AF_INET6, "::", self, "127.0.0.1", refused},
        {"this user on every IPv6 address, dual stack", self, AF_INET6, "::", self, "127.0.0.1", kept},
        {"this user on every IPv6 address, dual stack, through this host's other address", self, AF_INET6, "::",
         self, OWN_ADDRESS, kept},
        {"a user other than root, root's listener on every IPv6 address, dual stack", 0, AF_INET6, "::", NOBODY,
         "127.0.0.1", kept},
        {"this user through this host's other address", self, AF_INET, "0.0.0.0", self, OWN_ADDRESS, kept},
        {"another user on every address, through this host's other address", NOBODY, AF_INET, "0.0.0.0", self,
         OWN_ADDRESS, refused},
        {"another user on this host's other address", NOBODY, AF_INET, OWN_ADDRESS, self, OWN_ADDRESS, refused},
        {"another user on every IPv6 address, through this host's other address", NOBODY, AF_INET6, "::", self,
         OWN_ADDRESS, refused},
        {"a user other than root, its own listener", NOBODY, AF_INET, "0.0.0.0", NOBODY, "127.0.0.1", kept},
        {"a user other than root, its own listener through this host's other address", NOBODY, AF_INET,
         "0.0.0.0", NOBODY, OWN_ADDRESS, kept},
        {"a user other than root, root's listener", 0, AF_INET, "0.0.0.0", NOBODY, OWN_ADDRESS, kept},
        {"a user other than root, a third user's listener", OTHER_USER, AF_INET, "0.0.0.0", NOBODY, OWN_ADDRESS,
         refused},
        {"this user on ::ffff:0.0.0.0", self, AF_INET6, "::ffff:0.0.0.0", self, "127.0.0.1", kept},
        {"this user on ::ffff:0.0.0.0, not accepting", self, AF_INET6, "::ffff:0.0.0.0", self, "127.0.0.1", kept,
         then_t::HOLDS_UNACCEPTED},
        {"this user on ::ffff:0.0.0.0, not accepting, through this host's other address", self, AF_INET6,
         "::ffff:0.0.0.0", self, OWN_ADDRESS, kept, then_t::HOLDS_UNACCEPTED},
        {"this user on ::ffff:127.0.0.1, not accepting", self, AF_INET6, "::ffff:127.0.0.1", self, "127.0.0.1",
         kept, then_t::HOLDS_UNACCEPTED},
        {"root on ::ffff:0.0.0.0, a user other than root", 0, AF_INET6, "::ffff:0.0.0.0", NOBODY, OWN_ADDRESS,
         kept},
        {"root on ::ffff:0.0.0.0, not accepting, a user other than root", 0, AF_INET6, "::ffff:0.0.0.0", NOBODY,
         "127.0.0.1", kept, then_t::HOLDS_UNACCEPTED},
        {"another user on ::ffff:0.0.0.0", NOBODY, AF_INET6, "::ffff:0.0.0.0", self, "127.0.0.1", refused},
        {"another user on ::ffff:0.0.0.0, not accepting, through this host's other address", NOBODY, AF_INET6,
         "::ffff:0.0.0.0", self, OWN_ADDRESS, refused, then_t::HOLDS_UNACCEPTED},
    };
    if (!port_is_free(4455)) GTEST_SKIP() << "port 4455 taken";
    EXPECT_TRUE(transport_local_listener_foreign(URL, TRANSPORT_MODE_DEVICE_MAIN)) << "nobody listens";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listener_process listener(c.listener, c.family, c.address, -1, SOCK_STREAM, c.then);
        ASSERT_TRUE(listener.listening());
        EXPECT_EQ(view_as(c.client, c.host), c.expected);
        // Other hosts and schemes are not the rule's.
        EXPECT_FALSE(transport_local_listener_foreign("qet-tcp://192.0.2.7", TRANSPORT_MODE_DEVICE_MAIN));
        EXPECT_FALSE(transport_local_listener_foreign("qarel-qtp://127.0.0.1", TRANSPORT_MODE_DEVICE_MAIN));
    }
}

// A peer that no socket of this host holds is remote, whoever runs it, and
// stays allowed, even where another user listens on the same port on every
// address of this host, which the kernel's lookup of the connection falls
// back to. Where the kernel's socket diagnostics are refused, only a peer at
// an address of this host can be another user's, and it is refused whoever
// it is; a remote one is still allowed. An address a "local" route gives
// this host is one of its own, though no interface has it.
TEST(QetTcp, ARemotePeerIsAllowedAndWithoutDiagnosticsThisHostsAddressesAreNot) {
    if (geteuid() != 0) GTEST_SKIP() << "listening as another user and making namespaces need root";
    test_network network;
    if (!network.start(true)) GTEST_SKIP() << network.why();
    const struct {
        const char* name;
        bool remote;  // the listener is in the other namespace
        const char* host;
        bool diagnostics;
        int beside_family;  // of another user's listener on this host, when beside_address is set
        const char* beside_address;
        client_view expected;
        bool foreign_here = false;  // the listener on this host is another user's
    } cases[] = {
        {"remote, another user's", true, REMOTE_ADDRESS, true, AF_INET, nullptr, {true, false}},
        {"remote, another user's, without diagnostics", true, REMOTE_ADDRESS, false, AF_INET, nullptr, {true, false}},
        {"remote, another user's listening on every address of this host too", true, REMOTE_ADDRESS, true, AF_INET,
         "0.0.0.0", {true, false}},
        {"remote, another user's listening on every IPv6 address of this host too, dual stack", true,
         REMOTE_ADDRESS, true, AF_INET6, "::", {true, false}},
        {"this host through loopback, without diagnostics", false, "127.0.0.1", false, AF_INET, nullptr,
         {false, true}},
        {"this host through its other address, without diagnostics", false, OWN_ADDRESS, false, AF_INET, nullptr,
         {false, true}},
        {"this host through its address toward the remote, without diagnostics", false, NEAR_ADDRESS, false,
         AF_INET, nullptr, {false, true}},
        {"this host through an address only a local route gives, without diagnostics", false, ROUTED_ADDRESS,
         false, AF_INET, nullptr, {false, true}},
        {"this host through an address only a local route gives, another user's", false, ROUTED_ADDRESS, true,
         AF_INET, nullptr, {false, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This user's listener on this host, refused only for want of the
        // kernel's word; another user's on the remote side.
        listener_process listener(c.remote || c.foreign_here ? NOBODY : geteuid(), AF_INET, "0.0.0.0",
                                  c.remote ? network.remote() : -1);
        ASSERT_TRUE(listener.listening());
        std::optional<listener_process> beside;
        if (c.beside_address != nullptr) {
            beside.emplace(NOBODY, c.beside_family, c.beside_address);
            ASSERT_TRUE(beside->listening());
        }
        const std::optional<client_view> view = view_as(geteuid(), c.host, c.diagnostics);
        if (!view) GTEST_SKIP() << "cannot refuse netlink sockets here";
        EXPECT_EQ(*view, c.expected);
    }
}

// The time-sync link is a datagram socket linked to the device's address
// and port: whichever socket of this host binds them most closely receives
// what the client sends, but any socket at the device's port that can send
// IPv4 can send to the link from the device's address, whatever address it
// is bound to, since it names its source address per datagram (IP_PKTINFO).
// Another user may bind there beside this user's device, on the device's
// address, on every address or on another address of this host, connected
// elsewhere or not; that link is refused, as is one that another user's
// socket alone would take, or whose sockets cannot be read. An IPv6-only
// socket sends no IPv4, and the kernel makes one bound to an IPv6 address
// of its own IPv6-only: it is no part of the link. A link to a port nobody
// has bound is allowed: nothing is there to answer. A remote device is
// allowed, even where another user's socket on every address of this host
// would take the datagrams were the device's address this host's: no
// socket of this host can send from a remote address. An address that is
// this host's only by a "local" route is one of its own: any local socket
// can bind it and send from it.
TEST(QetTcp, TheSocketThatReceivesTheTimeSyncLinkDecides) {
    if (geteuid() != 0) GTEST_SKIP() << "binding as other users and making namespaces need root";
    test_network network;
    if (!network.start(true)) GTEST_SKIP() << network.why();
    const uid_t self = geteuid();
    struct bound_socket {
        uid_t uid;
        int family;
        const char* address;
        bool remote;  // in the other namespace
        then_t then = then_t::TAKES;
    };
    const struct {
        const char* name;
        std::vector<bound_socket> sockets;  // bound in turn
        uid_t client;
        const char* host;
        bool diagnostics;
        bool allowed;
    } cases[] = {
        {"this user's on every address", {{self, AF_INET, "0.0.0.0", false}}, self, "127.0.0.1", true, true},
        {"this user's on 127.0.0.1", {{self, AF_INET, "127.0.0.1", false}}, self, "127.0.0.1", true, true},
        {"another user's on 127.0.0.1 beside this user's on every address",
         {{self, AF_INET, "0.0.0.0", false}, {NOBODY, AF_INET, "127.0.0.1", false}}, self, "127.0.0.1", true,
         false},
        {"root's on 127.0.0.1 beside this user's on every address",
         {{self, AF_INET, "0.0.0.0", false}, {0, AF_INET, "127.0.0.1", false}}, self, "127.0.0.1", true, true},
        {"another user's on every address", {{NOBODY, AF_INET, "0.0.0.0", false}}, self, "127.0.0.1", true, false},
        {"another user's on every IPv6 address, dual stack", {{NOBODY, AF_INET6, "::", false}}, self,
         "127.0.0.1", true, false},
        {"this user's through this host's other address", {{self, AF_INET, "0.0.0.0", false}}, self, OWN_ADDRESS,
         true, true},
        {"another user's on this host's other address beside this user's on every address",
         {{self, AF_INET, "0.0.0.0", false}, {NOBODY, AF_INET, OWN_ADDRESS, false}}, self, OWN_ADDRESS, true,
         false},
        {"a user other than root, its own", {{NOBODY, AF_INET, "0.0.0.0", false}}, NOBODY, "127.0.0.1", true, true},
        {"a user other than root, root's", {{0, AF_INET, "0.0.0.0", false}}, NOBODY, OWN_ADDRESS, true, true},
        {"a user other than root, a third user's beside its own",
         {{NOBODY, AF_INET, "0.0.0.0", false}, {OTHER_USER, AF_INET, "127.0.0.1", false}}, NOBODY, "127.0.0.1",
         true, false},
        {"another user's on 127.0.0.1, connected elsewhere, beside this user's on every address",
         {{self, AF_INET, "0.0.0.0", false}, {NOBODY, AF_INET, "127.0.0.1", false, then_t::CONNECTS_ELSEWHERE}},
         self, "127.0.0.1", true, false},
        {"another user's on ::ffff:0.0.0.0 beside this user's on every address",
         {{self, AF_INET, "0.0.0.0", false}, {NOBODY, AF_INET6, "::ffff:0.0.0.0", false}}, self, OWN_ADDRESS,
         true, false},
        {"this user's on ::ffff:0.0.0.0", {{self, AF_INET6, "::ffff:0.0.0.0", false}}, self, "127.0.0.1", true,
         true},
        {"another user's on this host's other address beside this user's on every address, through 127.0.0.1",
         {{self, AF_INET, "0.0.0.0", false}, {NOBODY, AF_INET, OWN_ADDRESS, false}}, self, "127.0.0.1", true,
         false},
        {"another user's on this host's other address beside this user's on 127.0.0.1",
         {{self, AF_INET, "127.0.0.1", false}, {NOBODY, AF_INET, OWN_ADDRESS, false}}, self, "127.0.0.1", true,
         false},
        {"another user's on 127.0.0.2 beside this user's on 127.0.0.1",
         {{self, AF_INET, "127.0.0.1", false}, {NOBODY, AF_INET, "127.0.0.2", false}}, self, "127.0.0.1", true,
         false},
        {"another user's on 127.0.0.2 beside this user's on every address",
         {{self, AF_INET, "0.0.0.0", false}, {NOBODY, AF_INET, "127.0.0.2", false}}, self, "127.0.0.1", true,
         false},
        {"another user's on ::ffff:127.0.0.2 beside this user's on 127.0.0.1",
         {{self, AF_INET, "127.0.0.1", false}, {NOBODY, AF_INET6, "::ffff:127.0.0.2", false}}, self, "127.0.0.1",
         true, false},
        {"root's on 127.0.0.2 beside this user's on 127.0.0.1",
         {{self, AF_INET, "127.0.0.1", false}, {0, AF_INET, "127.0.0.2", false}}, self, "127.0.0.1", true, true},
        {"another user's on ::1, IPv6-only, beside this user's on every address",
         {{self, AF_INET, "0.0.0.0", false}, {NOBODY, AF_INET6, "::1", false}}, self, "127.0.0.1", true, true},
        {"nobody bound", {}, self, "127.0.0.1", true, true},
        {"this user's, without diagnostics", {{self, AF_INET, "0.0.0.0", false}}, self, "127.0.0.1", false,
         false},
        {"remote, another user's, beside another user's on every address of this host",
         {{NOBODY, AF_INET, "0.0.0.0", true}, {NOBODY, AF_INET, "0.0.0.0", false}}, self, REMOTE_ADDRESS, true,
         true},
        {"remote, another user's, without diagnostics", {{NOBODY, AF_INET, "0.0.0.0", true}}, self,
         REMOTE_ADDRESS, false, true},
        {"this user's through an address only a local route gives", {{self, AF_INET, "0.0.0.0", false}}, self,
         ROUTED_ADDRESS, true, true},
        {"another user's on an address only a local route gives beside this user's on every address",
         {{self, AF_INET, "0.0.0.0", false}, {NOBODY, AF_INET, ROUTED_ADDRESS, false}}, self, ROUTED_ADDRESS, true,
         false},
        {"another user's on every address, through an address only a local route gives",
         {{NOBODY, AF_INET, "0.0.0.0", false}}, self, ROUTED_ADDRESS, true, false},
        {"this user's through an address only a local route gives, without diagnostics",
         {{self, AF_INET, "0.0.0.0", false}}, self, ROUTED_ADDRESS, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<listener_process>> bound;
        for (const bound_socket& r : c.sockets) {
            bound.push_back(std::make_unique<listener_process>(r.uid, r.family, r.address,
                                                               r.remote ? network.remote() : -1, SOCK_DGRAM, r.then));
            ASSERT_TRUE(bound.back()->listening());
        }
        const std::optional<client_view> view =
            view_as(c.client, c.host, c.diagnostics, TRANSPORT_MODE_DEVICE_TIMESYNC);
        if (!view) GTEST_SKIP() << "cannot refuse netlink sockets here";
        EXPECT_EQ(view->connects, c.allowed);
    }
}

// A datagram socket of user uid on address at port 4457 (with SO_REUSEADDR,
// as the device's), in a forked child, that sends to a port of 127.0.0.1
// with 127.0.0.1 as its source address, as any unprivileged socket may.
class forger_process {
public:
    forger_process(uid_t uid, const char* address) {
        int orders[2];
        int done[2];
        if (pipe(orders) != 0) return;
        if (pipe(done) != 0) {
            close(orders[0]);
            close(orders[1]);
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(orders[1]);
            close(done[0]);
            serve(uid, address, orders[0], done[1]);
            _exit(0);
        }
        close(orders[0]);
        close(done[1]);
        orders_ = orders[1];
        done_ = done[0];
        char byte = 0;
        bound_ = child_ > 0 && read(done_, &byte, 1) == 1 && byte == 'B';
    }
    ~forger_process() {
        if (orders_ >= 0) close(orders_);
        if (done_ >= 0) close(done_);
        if (child_ > 0) waitpid(child_, nullptr, 0);
    }
    forger_process(const forger_process&) = delete;
    forger_process& operator=(const forger_process&) = delete;
    bool bound() const { return bound_; }
    // Sends one datagram to port (network order) of 127.0.0.1; true once sent.
    bool send_to(uint16_t port) {
        char byte = 0;
        return write(orders_, &port, sizeof port) == static_cast<ssize_t>(sizeof port) &&
               read(done_, &byte, 1) == 1 && byte == 'S';
    }

private:
    static void serve(uid_t uid, const char* address, int orders, int done) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return;
        const int fd = udp_socket_at(address, 4457);
        if (fd < 0 || write(done, "B", 1) != 1) return;
        uint16_t port = 0;
        while (read(orders, &port, sizeof port) == static_cast<ssize_t>(sizeof port)) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = port;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in_pktinfo source{};
            source.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof source)] = {};
            char payload[] = "forged";
            iovec data{payload, sizeof payload};
            msghdr message{};
            message.msg_name = &to;
            message.msg_namelen = sizeof to;
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof source);
            std::memcpy(CMSG_DATA(header), &source, sizeof source);
            if (sendmsg(fd, &message, 0) != static_cast<ssize_t>(sizeof payload) || write(done, "S", 1) != 1) return;
        }
    }

    pid_t child_ = -1;
    int orders_ = -1;
    int done_ = -1;
    bool bound_ = false;
};

// An IPv6 socket in state, owned by uid, bound to address:port (host
// order), with its IPv6-only flag (-1: none, as the kernel gives for a
// connected socket).
std::string inet6_socket(uint8_t state, uint32_t uid, const in6_addr& address, uint16_t port, int v6only) {
    inet_diag_msg record{};
    record.idiag_family = AF_INET6;
    record.idiag_state = state;
    record.id.idiag_sport = htons(port);
    std::memcpy(record.id.idiag_src, &address, sizeof address);
    record.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    record.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    record.idiag_uid = uid;
    record.idiag_inode = 9;
    std::string body = diag_bytes(&record, sizeof record);
    if (v6only >= 0) body += diag_attribute(INET_DIAG_SKV6ONLY, std::string(1, static_cast<char>(v6only)));
    return diag_message(SOCK_DIAG_BY_FAMILY, body);
}

// The owner rule's last refusal on this thread, in words a row can name.
std::string refusal_text() {
    transport_refusal_t refusal{};
    if (transport_client_last_refusal(&refusal) != TRANSPORT_ERROR_NO_ERROR) return "unasked";
    switch (refusal.cause) {
    case TRANSPORT_REFUSAL_NONE: return "";
    case TRANSPORT_REFUSAL_FOREIGN_SOCKET:
        return std::string("user ") + std::to_string(refusal.uid) + " at " + refusal.socket + " for " + refusal.peer;
    case TRANSPORT_REFUSAL_OWNERS_UNREADABLE:
        return std::string("unreadable for ") + refusal.peer + ": " + std::strerror(refusal.error);
    case TRANSPORT_REFUSAL_UNMAPPED_OWNER:
        return std::string("unmapped ") + std::to_string(refusal.uid) + (refusal.may_be_own ? " (may be own)" : "") +
               " at " + refusal.socket + " for " + refusal.peer;
    default: return "cause " + std::to_string(refusal.cause);
    }
}

// Another user binds at the device's port on another address of this host
// once the link is made, and sends into it with the device's address as
// the source, which the link takes in: the owner rule, asked again, refuses
// it and names that socket, and so does a link made anew.
TEST(QetTcp, ASocketAnotherUserBindsOnceTheLinkIsMadeIsSeenAtTheNextCheck) {
    if (geteuid() != 0) GTEST_SKIP() << "binding as another user and making namespaces need root";
    test_network network;
    if (!network.start(false)) GTEST_SKIP() << network.why();
    const struct {
        const char* name;
        const char* device;  // this user's device's address
        const char* other;   // the other user's socket's
    } cases[] = {
        {"another user's on 127.0.0.2, this user's device on 127.0.0.1", "127.0.0.1", "127.0.0.2"},
        {"another user's on this host's other address, this user's device on 127.0.0.1", "127.0.0.1",
         OWN_ADDRESS},
        {"another user's on 127.0.0.2, this user's device on every address", "0.0.0.0", "127.0.0.2"},
        {"another user's on this host's other address, this user's device on every address", "0.0.0.0",
         OWN_ADDRESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listener_process device(geteuid(), AF_INET, c.device, -1, SOCK_DGRAM);
        ASSERT_TRUE(device.listening());
        client_block link;
        ASSERT_EQ(link.create(URL, TRANSPORT_MODE_DEVICE_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(transport_client_check_peer(link.client), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(refusal_text(), "");

        forger_process other(NOBODY, c.other);
        ASSERT_TRUE(other.bound());
        sockaddr_in own{};
        socklen_t size = sizeof own;
        const int fd = static_cast<QarelTransport::ClientPosix*>(link.client->client)->state.fd;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size), 0);
        ASSERT_TRUE(other.send_to(own.sin_port));
        // What the other user sent is in the link, from the device's address.
        transport_wait_object_t* objects[] = {transport_client_get_wait_object(link.client)};
        ASSERT_EQ(transport_wait(objects, 1, GENEROUS_US, nullptr), TRANSPORT_ERROR_NO_ERROR);
        const std::string refused = std::string("user ") + std::to_string(NOBODY) + " at " + c.other +
                                    ":4457 for 127.0.0.1:4457";
        EXPECT_EQ(transport_client_check_peer(link.client), TRANSPORT_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(refusal_text(), refused);
        client_block again;
        EXPECT_EQ(again.create(URL, TRANSPORT_MODE_DEVICE_TIMESYNC), TRANSPORT_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(refusal_text(), refused);
    }
}

// Inside a user namespace the kernel shows every user the namespace does not
// map as the overflow uid, this process's own user too where it is unmapped
// or mapped as that uid: the uid is trusted only where every uid is mapped,
// where it can be no one's but its own user's; anywhere else it could be
// anyone's. Other uids keep the rule: this user's and root's.
TEST(QetTcp, TheOverflowUidIsTrustedOnlyWhereEveryUidIsMapped) {
    constexpr uint32_t OVERFLOW = 65534;
    const struct {
        const char* name;
        uint32_t uid;  // the socket's owner as shown
        transport_own_user_t own;
        bool trusted;
    } cases[] = {
        {"this user", 1000, {1000, OVERFLOW, false}, true},
        {"root", 0, {1000, OVERFLOW, false}, true},
        {"another user", 1001, {1000, OVERFLOW, true}, false},
        {"an unmapped user, to a mapped process", OVERFLOW, {1000, OVERFLOW, false}, false},
        // The two read alike: neither the record nor the kernel tells them
        // apart.
        {"an unmapped user, to a process unmapped too", OVERFLOW, {OVERFLOW, OVERFLOW, false}, false},
        {"the overflow uid, to a process mapped as it in a namespace that maps only it", OVERFLOW,
         {OVERFLOW, OVERFLOW, false}, false},
        {"the overflow uid, to a process running as it where every uid is mapped (nobody in the initial "
         "namespace)",
         OVERFLOW, {OVERFLOW, OVERFLOW, true}, true},
        {"the overflow uid, to another user where every uid is mapped", OVERFLOW, {1000, OVERFLOW, true}, false},
        {"root, to an unmapped process", 0, {OVERFLOW, OVERFLOW, false}, true},
        {"root's uid, where it is the overflow uid and not every uid is mapped", 0, {1000, 0, false}, false},
        {"root's uid, where it is the overflow uid and every uid is mapped", 0, {1000, 0, true}, true},
        {"the default overflow uid, set otherwise", OVERFLOW, {OVERFLOW, 70000, false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transport_uid_trusted_as(c.uid, c.own), c.trusted);
    }
    // This process, as the kernel's files tell it.
    const transport_own_user_t own = transport_own_user();
    EXPECT_EQ(own.euid, geteuid());
    EXPECT_EQ(own.overflow, kernel_overflow_uid());
    std::ifstream map_file("/proc/self/uid_map");
    std::vector<unsigned long> map;
    for (unsigned long number = 0; map_file >> number;) map.push_back(number);
    if (map == std::vector<unsigned long>{0, 0, 4294967295}) {
        EXPECT_TRUE(own.every_uid_mapped) << "the initial namespace's map";
    }
    // A namespace of its own, as this process maps it from outside.
    const struct {
        const char* name;
        user_mapping_t mapping;
        bool every;
    } namespaces[] = {
        {"no map", user_mapping_t::NONE, false},
        {"mapped as root", user_mapping_t::AS_ROOT, false},
        {"mapped as the overflow uid", user_mapping_t::AS_OVERFLOW, false},
        {"every uid mapped", user_mapping_t::EVERY_UID, true},
    };
    // A row that cannot be made (no user namespace here, or for every uid
    // not root) is named in the skip: the rows above were checked all the
    // same.
    std::string not_run;
    for (const auto& n : namespaces) {
        SCOPED_TRACE(n.name);
        const int status = in_user_namespace(n.mapping, [] { return transport_own_user().every_uid_mapped ? 1 : 0; });
        if (status == 77) {
            not_run += std::string(not_run.empty() ? "" : ", ") + n.name;
            continue;
        }
        EXPECT_EQ(status, n.every ? 1 : 0);
    }
    const int unmapped = in_user_namespace(user_mapping_t::NONE, [] {
        const transport_own_user_t in = transport_own_user();
        return in.euid == in.overflow ? 0 : 1;
    });
    if (unmapped != 77) {
        EXPECT_EQ(unmapped, 0) << "an unmapped process does not read itself as the overflow uid";
    } else {
        not_run += std::string(not_run.empty() ? "" : ", ") + "an unmapped process";
    }
    if (!not_run.empty()) GTEST_SKIP() << "no user namespace for the rows " << not_run;
}

// What became of a link made in a user namespace of its own: whether it was
// kept, the owner rule's cause where it was refused, and whether a refusal
// of a local socket is left to be told.
struct namespace_link_t {
    bool kept;
    uint32_t cause;  // transport_refusal_cause_t
    bool to_tell;    // transport_unmapped_refusal_to_tell
    bool operator==(const namespace_link_t&) const = default;
};

void PrintTo(const namespace_link_t& link, std::ostream* os) {
    *os << (link.kept ? "kept" : "refused") << ", cause " << link.cause << (link.to_tell ? ", to tell" : "");
}

// The link to url made in a user namespace of its own, mapped as asked.
// Nothing when no user namespace can be made.
std::optional<namespace_link_t> link_in_user_namespace(const std::string& url, transport_mode_t mode,
                                                       user_mapping_t mapping) {
    const int status = in_user_namespace(mapping, [&] {
        client_block link;
        const transport_error_t made = link.create(url, mode);
        if (made != TRANSPORT_ERROR_NO_ERROR && made != TRANSPORT_ERROR_CONNECTION_FAILED) return 16;
        transport_refusal_t refusal{};
        transport_client_last_refusal(&refusal);
        return (made == TRANSPORT_ERROR_NO_ERROR ? 1 : 0) | static_cast<int>(refusal.cause & 3) << 1 |
               (transport_unmapped_refusal_to_tell() ? 8 : 0);
    });
    if (status == 77) return std::nullopt;
    EXPECT_TRUE(status >= 0 && status < 16) << "status " << status;
    return namespace_link_t{(status & 1) != 0, static_cast<uint32_t>(status >> 1 & 3), (status & 8) != 0};
}

// A process whose own uid its user namespace leaves unmapped, or maps as
// the overflow uid, sees its own socket and every unmapped user's alike, as
// the overflow uid: it keeps neither, over UDP, TCP or a local socket (whose
// owner SO_PEERCRED gives), and says why: over "qet-tcp://" the link's
// cause, a local socket once in the process. Mapped as root, it keeps its
// own again and still refuses the other user's, whose owner it cannot tell;
// where every uid is mapped, the other user shows as itself.
TEST(QetTcp, FromAUserNamespaceAnotherUsersSocketIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "binding as another user and making namespaces need root";
    test_network network;
    if (!network.start(false)) GTEST_SKIP() << network.why();
    const std::string local_url = "qarel-qtp://userns";
    const namespace_link_t kept{true, TRANSPORT_REFUSAL_NONE, false};
    const namespace_link_t unmapped{false, TRANSPORT_REFUSAL_UNMAPPED_OWNER, false};
    const namespace_link_t local_unmapped{false, TRANSPORT_REFUSAL_NONE, true};
    const namespace_link_t foreign{false, TRANSPORT_REFUSAL_FOREIGN_SOCKET, false};
    using enum user_mapping_t;
    const struct {
        const char* name;
        uid_t owner;  // of the socket the link reaches
        transport_mode_t mode;
        bool local;  // a local listener at local_url, else at the mode's port on 127.0.0.1
        user_mapping_t mapping;
        namespace_link_t expected;
    } cases[] = {
        {"unmapped, another user's datagram socket", OTHER_USER, TRANSPORT_MODE_DEVICE_TIMESYNC, false, NONE,
         unmapped},
        {"unmapped, another user's listener", OTHER_USER, TRANSPORT_MODE_DEVICE_MAIN, false, NONE, unmapped},
        {"unmapped, another user's local listener", OTHER_USER, TRANSPORT_MODE_DEVICE_MAIN, true, NONE,
         local_unmapped},
        {"unmapped, this user's datagram socket", geteuid(), TRANSPORT_MODE_DEVICE_TIMESYNC, false, NONE, unmapped},
        {"mapped, this user's datagram socket", geteuid(), TRANSPORT_MODE_DEVICE_TIMESYNC, false, AS_ROOT, kept},
        {"mapped, this user's listener", geteuid(), TRANSPORT_MODE_DEVICE_MAIN, false, AS_ROOT, kept},
        {"mapped, this user's local listener", geteuid(), TRANSPORT_MODE_DEVICE_MAIN, true, AS_ROOT, kept},
        {"mapped, another user's datagram socket", OTHER_USER, TRANSPORT_MODE_DEVICE_TIMESYNC, false, AS_ROOT,
         unmapped},
        {"mapped, another user's local listener", OTHER_USER, TRANSPORT_MODE_DEVICE_MAIN, true, AS_ROOT,
         local_unmapped},
        // This user (root on the host) is mapped as the overflow uid, every
        // other user unmapped: all are shown as that uid.
        {"mapped as the overflow uid, another user's datagram socket", OTHER_USER, TRANSPORT_MODE_DEVICE_TIMESYNC,
         false, AS_OVERFLOW, unmapped},
        {"mapped as the overflow uid, another user's listener", OTHER_USER, TRANSPORT_MODE_DEVICE_MAIN, false,
         AS_OVERFLOW, unmapped},
        {"mapped as the overflow uid, this user's datagram socket", geteuid(), TRANSPORT_MODE_DEVICE_TIMESYNC,
         false, AS_OVERFLOW, unmapped},
        {"mapped as the overflow uid, this user's local listener", geteuid(), TRANSPORT_MODE_DEVICE_MAIN, true,
         AS_OVERFLOW, local_unmapped},
        {"every uid mapped, this user's datagram socket", geteuid(), TRANSPORT_MODE_DEVICE_TIMESYNC, false,
         EVERY_UID, kept},
        {"every uid mapped, another user's datagram socket", OTHER_USER, TRANSPORT_MODE_DEVICE_TIMESYNC, false,
         EVERY_UID, foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<listener_process> inet;
        std::optional<abstract_socket> own_local;
        foreign_listeners other_local;
        if (!c.local) {
            inet.emplace(c.owner, AF_INET, "127.0.0.1", -1,
                         c.mode == TRANSPORT_MODE_DEVICE_TIMESYNC ? SOCK_DGRAM : SOCK_STREAM);
            ASSERT_TRUE(inet->listening());
        } else if (c.owner == geteuid()) {
            own_local.emplace(SOCK_STREAM, "QAREL-userns", true);
        } else {
            ASSERT_TRUE(other_local.start(c.owner, {"QAREL-userns"}));
        }
        const std::optional<namespace_link_t> link =
            link_in_user_namespace(c.local ? local_url : URL, c.mode, c.mapping);
        if (!link) GTEST_SKIP() << "no user namespace for this process: the machine forbids them, or the process "
                                   "runs other threads (ThreadSanitizer's)";
        EXPECT_EQ(*link, c.expected);
    }
}

// A local device, service or in-process server of user uid at url, in a
// forked child until the object goes: a "qarel-qtp://" name only listens,
// as a device's backlog takes a link before it is accepted; a server of any
// other scheme answers its handshakes.
class local_peer_process {
public:
    local_peer_process(uid_t uid, const std::string& url) : child_([&](int ready) { serve(uid, url, ready); }) {}
    bool serving() const { return child_.serving(); }

private:
    static void serve(uid_t uid, const std::string& url, int ready) {
        if (uid != geteuid() &&
            (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            return;
        const std::string qtp = "qarel-qtp://";
        if (url.rfind(qtp, 0) == 0) {
            abstract_socket device(SOCK_STREAM, "QAREL-" + url.substr(qtp.size()), true);
            if (write(ready, "L", 1) != 1) return;
            for (;;) pause();
        }
        server_owner owner;
        server_block block(4);
        if (block.create(url, 4) != TRANSPORT_ERROR_NO_ERROR || write(ready, "L", 1) != 1) return;
        owner.server = block.server;
        for (;;) owner.step(100'000);
    }

    serving_child child_;
};

// What became of a local link made from a pid namespace of its own: whether
// it was kept, whether the peer showed as pid 0 (outside the namespace),
// and whether a refusal of a socket shown as the overflow uid is left to be
// told.
struct pid_namespace_link_t {
    bool kept;
    bool pid_0;
    bool to_tell;
    bool operator==(const pid_namespace_link_t&) const = default;
};

void PrintTo(const pid_namespace_link_t& link, std::ostream* os) {
    *os << (link.kept ? "kept" : "refused") << (link.pid_0 ? ", pid 0" : ", a pid") << (link.to_tell ? ", to tell" : "");
}

// The link to url from the first process of a pid namespace of its own.
// 77 where no namespace can be made.
int link_from_pid_namespace(const std::string& url, transport_mode_t mode) {
    return in_pid_namespace([&] {
        client_block link;
        const transport_error_t made = link.create(url, mode);
        if (made != TRANSPORT_ERROR_NO_ERROR && made != TRANSPORT_ERROR_CONNECTION_FAILED) return 16;
        transport_peer_credentials_t peer{};
        const bool pid_0 = link.client != nullptr &&
                           transport_client_get_peer_credentials(link.client, &peer) == TRANSPORT_ERROR_NO_ERROR &&
                           peer.pid == 0;
        return (made == TRANSPORT_ERROR_NO_ERROR ? 1 : 0) | (pid_0 ? 2 : 0) |
               (transport_unmapped_refusal_to_tell() != nullptr ? 4 : 0);
    });
}

// From a pid namespace of its own (a container that shares the host's
// network but not its pids, a sandbox), every local peer shows as pid 0:
// its uid decides as anywhere, so this user's local device and services
// are kept and another user's listener is refused. A "prp-embedded://"
// server must be this very process, and pid 0 never is. CI runs as root,
// whom the rule keeps as root too: the last rows run as an unprivileged
// user made before its namespaces, mapped as itself in a user namespace of
// its own (as `unshare -U --map-current-user` does), so that only the rule's
// "this user" keeps its own device, and whence other users, root too, show
// as the overflow uid.
TEST(QetTcp, FromAPidNamespaceOfItsOwnALocalPeerIsJudgedByItsUid) {
    if (geteuid() != 0) GTEST_SKIP() << "listening as other users and making pid namespaces need root";
    test_network network;
    if (!network.start(false)) GTEST_SKIP() << network.why();
    constexpr uid_t UNPRIVILEGED = 1500;
    const std::string name = "pidns-" + std::to_string(getpid());
    const pid_namespace_link_t kept{true, true, false};
    const pid_namespace_link_t refused{false, true, false};
    const pid_namespace_link_t refused_unmapped{false, true, true};
    const struct {
        const char* name;
        uid_t client;  // root here, or a user made before the namespaces
        uid_t owner;   // of the peer
        std::string url;
        transport_mode_t mode;
        pid_namespace_link_t expected;
    } cases[] = {
        {"this user's local device", 0, 0, "qarel-qtp://" + name, TRANSPORT_MODE_DEVICE_MAIN, kept},
        {"this user's services", 0, 0, "qarel-oxsp://" + name, TRANSPORT_MODE_SERVICES_COMMAND, kept},
        {"this user's platform-runtime service", 0, 0, "qarel-prp://" + name, TRANSPORT_MODE_PRP_COMMAND, kept},
        {"another user's local device", 0, OTHER_USER, "qarel-qtp://" + name, TRANSPORT_MODE_DEVICE_MAIN, refused},
        {"another user's platform-runtime service", 0, OTHER_USER, "qarel-prp://" + name, TRANSPORT_MODE_PRP_COMMAND,
         refused},
        {"this user's in-process server of another process", 0, 0, "prp-embedded://" + name,
         TRANSPORT_MODE_PRP_COMMAND, refused},
        {"an unprivileged user's own local device", UNPRIVILEGED, UNPRIVILEGED, "qarel-qtp://" + name,
         TRANSPORT_MODE_DEVICE_MAIN, kept},
        {"an unprivileged user's own platform-runtime service", UNPRIVILEGED, UNPRIVILEGED, "qarel-prp://" + name,
         TRANSPORT_MODE_PRP_COMMAND, kept},
        {"an unprivileged user, another user's local device", UNPRIVILEGED, OTHER_USER, "qarel-qtp://" + name,
         TRANSPORT_MODE_DEVICE_MAIN, refused_unmapped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_peer_process peer(c.owner, c.url);
        ASSERT_TRUE(peer.serving());
        const int status =
            c.client == geteuid()
                ? link_from_pid_namespace(c.url, c.mode)
                : in_user_namespace(user_mapping_t::AS_ITSELF, [&] { return link_from_pid_namespace(c.url, c.mode); },
                                    c.client);
        if (status == 77) GTEST_SKIP() << "no pid namespace, or no user namespace for another user, here";
        ASSERT_TRUE(status >= 0 && status < 8) << "status " << status;
        EXPECT_EQ((pid_namespace_link_t{(status & 1) != 0, (status & 2) != 0, (status & 4) != 0}), c.expected);
    }
}

// What the kernel says of the peer's socket, scripted where a test cannot
// make it say so: older kernels show a connection still on its listener's
// accept queue with no file and the uid 0 of root, whoever listens; a dump
// can fail part way; a lookup can find no socket, only a listener, or be
// refused; a kernel can have no diagnostics of UDP.
TEST(QetTcp, WhatTheKernelSaysOfThePeerDecides) {
    test_network network;
    if (!network.start(false)) GTEST_SKIP() << network.why();
    // This user's listener, which never accepts: the script stands for
    // whatever the kernel would say of it.
    const int listener = loopback_listener(4455);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    const uint32_t self = geteuid();
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const uint32_t any = htonl(INADDR_ANY);
    const uint16_t port = htons(4455);
    const std::string done = diag_done(0);
    auto peer = [&](uint8_t state, uint32_t uid, uint32_t inode) {
        return sock_diag_script::answer_t{inet_socket(state, uid, inode, loopback, port)};
    };
    auto listeners = [&](uint32_t uid, const std::string& end) {
        return sock_diag_script::answer_t{inet_socket(TCP_LISTEN, uid, 5, any, port) + end};
    };
    auto listeners_gone = [&] { return sock_diag_script::answer_t{done}; };
    // Each row's link, made while the script stands for the kernel.
    const auto make_links = [](const auto& rows, transport_mode_t mode) {
        for (const auto& c : rows) {
            SCOPED_TRACE(c.name);
            sock_diag_script script(c.answers);
            client_block block;
            const transport_error_t expected = c.why.empty() ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_CONNECTION_FAILED;
            EXPECT_EQ(block.create(URL, mode), expected);
            EXPECT_EQ(refusal_text(), c.why);
        }
    };
    // Why a link to 127.0.0.1 at port is refused.
    const auto foreign = [](const char* socket, const char* port) {
        return "user " + std::to_string(NOBODY) + " at " + socket + " for 127.0.0.1:" + port;
    };
    const auto unreadable = [](const char* port, int error) {
        return std::string("unreadable for 127.0.0.1:") + port + ": " + std::strerror(error);
    };
    const struct {
        const char* name;
        std::vector<sock_diag_script::answer_t> answers;  // the exact lookup's first
        std::string why;  // the refusal, empty for none
    } cases[] = {
        {"accepted by this user", {peer(TCP_ESTABLISHED, self, 7)}, ""},
        {"accepted by another user", {peer(TCP_ESTABLISHED, NOBODY, 7)}, foreign("127.0.0.1:4455", "4455")},
        {"on the SYN queue, then accepted by this user", {peer(TCP_SYN_RECV, 0, 0), peer(TCP_ESTABLISHED, self, 7)},
         ""},
        {"on the accept queue of another user's listener",
         {peer(TCP_ESTABLISHED, 0, 0), listeners(NOBODY, done), {done}}, foreign("0.0.0.0:4455", "4455")},
        {"on the accept queue of root's listener", {peer(TCP_ESTABLISHED, 0, 0), listeners(0, done), {done}}, ""},
        {"on the accept queue of a listener that closed since, then accepted by this user",
         {peer(TCP_ESTABLISHED, 0, 0), listeners_gone(), {done}, peer(TCP_ESTABLISHED, self, 7)}, ""},
        {"on the accept queue, the listeners' dump failing",
         {peer(TCP_ESTABLISHED, 0, 0), listeners(0, diag_done(-EINTR)), {done}}, unreadable("4455", EINTR)},
        // The peer's socket never shows.
        {"no socket at this host's address", {{diag_error(-ENOENT)}}, unreadable("4455", ETIMEDOUT)},
        {"the lookup refused", {{diag_error(-EPERM)}}, unreadable("4455", EPERM)},
        // Until the peer's end of the handshake is processed, the lookup finds
        // the listener a packet there reaches, which need not be the one
        // that takes the connection in.
        {"only another user's listener found", {{inet_socket(TCP_LISTEN, NOBODY, 5, any, port)}},
         foreign("0.0.0.0:4455", "4455")},
        {"only this user's listener found, then accepted by another user",
         {{inet_socket(TCP_LISTEN, self, 5, any, port)}, peer(TCP_ESTABLISHED, NOBODY, 7)},
         foreign("127.0.0.1:4455", "4455")},
        {"only this user's listener found, then accepted by this user",
         {{inet_socket(TCP_LISTEN, self, 5, any, port)}, peer(TCP_ESTABLISHED, self, 7)}, ""},
        {"only this user's listener found throughout", {{inet_socket(TCP_LISTEN, self, 5, any, port)}},
         unreadable("4455", ETIMEDOUT)},
    };
    make_links(cases, TRANSPORT_MODE_DEVICE_MAIN);
    // The time-sync link: every datagram socket bound to the device's port,
    // IPv4 ones then IPv6 ones, connected (to another peer) or not.
    auto bound = [&](uint32_t uid, uint32_t address, uint8_t state = TCP_CLOSE) {
        return inet_socket(state, uid, 9, address, htons(4457));
    };
    const in6_addr every6 = IN6ADDR_ANY_INIT;
    const struct {
        const char* name;
        std::vector<sock_diag_script::answer_t> answers;  // IPv4 sockets, then IPv6
        std::string why;
    } links[] = {
        {"this user's socket", {{bound(self, any) + done}, {done}}, ""},
        {"root's socket", {{bound(0, loopback) + done}, {done}}, ""},
        {"another user's socket", {{bound(NOBODY, any) + done}, {done}}, foreign("0.0.0.0:4457", "4457")},
        {"another user's socket connected elsewhere beside this user's",
         {{bound(self, any) + bound(NOBODY, loopback, TCP_ESTABLISHED) + done}, {done}},
         foreign("127.0.0.1:4457", "4457")},
        {"another user's socket on another address beside this user's",
         {{bound(self, any) + bound(NOBODY, htonl(INADDR_LOOPBACK + 1)) + done}, {done}},
         foreign("127.0.0.2:4457", "4457")},
        {"another user's dual-stack IPv6 socket beside this user's",
         {{bound(self, any) + done}, {inet6_socket(TCP_CLOSE, NOBODY, every6, 4457, 0) + done}},
         foreign("[::]:4457", "4457")},
        // The kernel gives the flag only for a socket that is not connected.
        {"another user's IPv6 socket that does not say whether it is IPv6-only, beside this user's",
         {{bound(self, any) + done}, {inet6_socket(TCP_ESTABLISHED, NOBODY, every6, 4457, -1) + done}},
         foreign("[::]:4457", "4457")},
        {"another user's IPv6-only socket beside this user's",
         {{bound(self, any) + done}, {inet6_socket(TCP_CLOSE, NOBODY, every6, 4457, 1) + done}}, ""},
        {"nobody's", {{done}, {done}}, ""},
        {"no IPv6 diagnostics", {{bound(self, any) + done}, {diag_error(-ENOENT)}}, ""},
        {"no diagnostics of UDP", {{diag_error(-ENOENT)}}, unreadable("4457", ENOENT)},
        {"the dump refused", {{diag_error(-EPERM)}}, unreadable("4457", EPERM)},
        {"the IPv4 dump failing", {{bound(self, any) + diag_done(-EINTR)}, {done}}, unreadable("4457", EINTR)},
        {"the IPv6 dump failing", {{bound(self, any) + done}, {diag_done(-EINTR)}}, unreadable("4457", EINTR)},
    };
    make_links(links, TRANSPORT_MODE_DEVICE_TIMESYNC);
    const struct {
        const char* name;
        std::vector<sock_diag_script::answer_t> answers;  // IPv4 listeners, then IPv6
        bool foreign;
    } checks[] = {
        {"this user's listener", {listeners(self, done), {done}}, false},
        {"no IPv6 diagnostics", {listeners(self, done), {diag_error(-ENOENT)}}, false},
        {"the IPv4 dump failing", {listeners(self, diag_done(-EINTR)), {done}}, true},
        {"the IPv6 dump failing", {listeners(self, done), {diag_done(-EINTR)}}, true},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name);
        sock_diag_script script(c.answers);
        EXPECT_EQ(transport_local_listener_foreign(URL, TRANSPORT_MODE_DEVICE_MAIN), c.foreign);
    }
    close(listener);
}

// From a user namespace that maps this user as root and no one else, the
// kernel shows every other user's socket as the overflow uid: the refusal
// of one shown so says that whose it is cannot be told (not that it may be
// this user's: this user shows as root), unless a socket that is surely
// another user's is there too, which names the refusal. A connection on
// the accept queue that an older kernel shows as root, and this namespace
// as the overflow uid, is its listener's. Scripted, so that the uids need
// no users of the host.
TEST(QetTcp, FromAUserNamespaceASocketShownAsTheOverflowUidIsOneWhoseOwnerCannotBeTold) {
    test_network network;
    if (!network.start(false)) GTEST_SKIP() << network.why();
    const int listener = loopback_listener(4455);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    const uint32_t overflow = kernel_overflow_uid();
    const uint32_t other = 1001;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const uint32_t any = htonl(INADDR_ANY);
    const std::string done = diag_done(0);
    const auto unmapped = [&](const char* socket, const char* port) {
        return "unmapped " + std::to_string(overflow) + " at " + socket + " for 127.0.0.1:" + port;
    };
    const struct {
        const char* name;
        transport_mode_t mode;
        std::vector<sock_diag_script::answer_t> answers;
        std::string why;
    } cases[] = {
        {"accepted by this user, root here", TRANSPORT_MODE_DEVICE_MAIN,
         {{inet_socket(TCP_ESTABLISHED, 0, 7, loopback, htons(4455))}}, ""},
        {"accepted by a socket shown as the overflow uid", TRANSPORT_MODE_DEVICE_MAIN,
         {{inet_socket(TCP_ESTABLISHED, overflow, 7, loopback, htons(4455))}}, unmapped("127.0.0.1:4455", "4455")},
        {"on the accept queue of a listener shown as the overflow uid", TRANSPORT_MODE_DEVICE_MAIN,
         {{inet_socket(TCP_ESTABLISHED, 0, 0, loopback, htons(4455))},
          {inet_socket(TCP_LISTEN, overflow, 5, any, htons(4455)) + done},
          {done}},
         unmapped("0.0.0.0:4455", "4455")},
        // An older kernel's root of a socket with no file, which this
        // namespace leaves unmapped: its listener tells.
        {"on the accept queue, shown as the overflow uid, of this user's listener", TRANSPORT_MODE_DEVICE_MAIN,
         {{inet_socket(TCP_ESTABLISHED, overflow, 0, loopback, htons(4455))},
          {inet_socket(TCP_LISTEN, 0, 5, any, htons(4455)) + done},
          {done}},
         ""},
        {"on the accept queue, shown as the overflow uid, of another user's listener", TRANSPORT_MODE_DEVICE_MAIN,
         {{inet_socket(TCP_ESTABLISHED, overflow, 0, loopback, htons(4455))},
          {inet_socket(TCP_LISTEN, other, 5, any, htons(4455)) + done},
          {done}},
         "user 1001 at 0.0.0.0:4455 for 127.0.0.1:4455"},
        {"only a listener shown as the overflow uid found", TRANSPORT_MODE_DEVICE_MAIN,
         {{inet_socket(TCP_LISTEN, overflow, 5, any, htons(4455))}}, unmapped("0.0.0.0:4455", "4455")},
        {"a datagram socket shown as the overflow uid", TRANSPORT_MODE_DEVICE_TIMESYNC,
         {{inet_socket(TCP_CLOSE, overflow, 9, any, htons(4457)) + done}, {done}}, unmapped("0.0.0.0:4457", "4457")},
        {"one shown as the overflow uid, then another user's", TRANSPORT_MODE_DEVICE_TIMESYNC,
         {{inet_socket(TCP_CLOSE, overflow, 9, any, htons(4457)) +
           inet_socket(TCP_CLOSE, other, 9, loopback, htons(4457)) + done},
          {done}},
         "user 1001 at 127.0.0.1:4457 for 127.0.0.1:4457"},
        {"another user's, then one shown as the overflow uid", TRANSPORT_MODE_DEVICE_TIMESYNC,
         {{inet_socket(TCP_CLOSE, other, 9, loopback, htons(4457)) +
           inet_socket(TCP_CLOSE, overflow, 9, any, htons(4457)) + done},
          {done}},
         "user 1001 at 127.0.0.1:4457 for 127.0.0.1:4457"},
    };
    // The local browser's check, which leaves the device out: where only a
    // listener whose owner cannot be told is there, that is said once in the
    // process, as for a local socket. In this order: a refusal of another
    // user's says nothing, and what is said is said once.
    const struct {
        const char* name;
        std::vector<sock_diag_script::answer_t> answers;  // IPv4 listeners, then IPv6
        std::string said;  // "foreign", and the text to tell
    } checks[] = {
        {"the check finds another user's listener", {{inet_socket(TCP_LISTEN, other, 5, any, htons(4455)) + done}, {done}},
         "foreign"},
        {"the check finds a listener shown as the overflow uid",
         {{inet_socket(TCP_LISTEN, overflow, 5, any, htons(4455)) + done}, {done}},
         std::string("foreign, ") + TRANSPORT_UNMAPPED_REFUSED_TEXT},
        {"the check finds one again", {{inet_socket(TCP_LISTEN, overflow, 5, any, htons(4455)) + done}, {done}},
         "foreign"},
    };
    int status = 0;
    const std::vector<std::string> said = lines_of(said_in_user_namespace(
        user_mapping_t::AS_ROOT,
        [&](std::string& text) {
            for (const auto& c : cases) {
                sock_diag_script script(c.answers);
                client_block block;
                block.create(URL, c.mode);
                text += std::string(c.name) + ": " + refusal_text() + "\n";
            }
            for (const auto& c : checks) {
                sock_diag_script script(c.answers);
                text += std::string(c.name) + ": " +
                        (transport_local_listener_foreign(URL, TRANSPORT_MODE_DEVICE_MAIN) ? "foreign" : "kept");
                if (const char* told = transport_unmapped_refusal_to_tell()) text += std::string(", ") + told;
                text += "\n";
            }
            return 0;
        },
        &status));
    close(listener);
    if (status == 77) {
        GTEST_SKIP() << "no user namespace for this process: the machine forbids them, or the process runs "
                        "other threads (ThreadSanitizer's)";
    }
    ASSERT_EQ(status, 0);
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(std::string(c.name) + ": " + c.why);
    for (const auto& c : checks) expected.push_back(std::string(c.name) + ": " + c.said);
    EXPECT_EQ(said, expected);
}

}  // namespace
