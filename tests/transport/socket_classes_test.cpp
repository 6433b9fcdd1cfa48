// The POSIX server and client: abstract names, slots, sends, reads, pumped
// waits and IPv4 on the loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "transport_fixtures.h"

using QarelTransport::ClientPosix;
using QarelTransport::ServerPosix;

namespace {

// Every local socket in this file is named in the system namespace, which the SocketAddress tests
// show to be an abstract name with a leading zero byte.
constexpr transport_visibility_t VISIBILITY = TRANSPORT_VISIBILITY_SYSTEM;

// A listening server with two slots and one client accepted into slot 0.
struct connected_pair {
    // Members are built in declaration order. The result variables come before the constructors
    // that write them, and the server comes before the client, so the name is already listening
    // when the client connects.
    std::string name = unique_name("pair");
    // Two slots' worth of 64-bit words; the server is given slots.size() * 8 bytes.
    std::vector<uint64_t> slots = slot_memory(2);
    transport_error_t listen_result = TRANSPORT_ERROR_INTERNAL;
    transport_error_t connect_result = TRANSPORT_ERROR_INTERNAL;
    ServerPosix server{name.c_str(), VISIBILITY, 2, slots.data(), slots.size() * 8, silent_log(),
                       &listen_result};
    ClientPosix client{name.c_str(), VISIBILITY, silent_log(), &connect_result};
    server_events events;

    // Waits for the client's connect to complete, then runs the server until one connect event.
    // Every test using this fixture therefore starts with the client in slot 0.
    connected_pair() {
        EXPECT_EQ(listen_result, TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(connect_result, TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(client.WaitForConnection(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_TRUE(events.process_until(server, [&] { return events.connects.size() == 1; }));
    }
    // Several tests call Cleanup on one end themselves, so it is run a second time here on the
    // same object.
    ~connected_pair() {
        client.Cleanup();
        server.Cleanup();
    }

    // Sends until the socket is full and a send times out.
    void fill_client_socket() {
        // A time-out of 0 makes the first send that cannot go through fail at once. Nothing reads
        // on the server side, so the loop ends once the socket buffers are full, and
        // WaitForConnection then times out.
        std::vector<char> chunk(1 << 16, 'f');
        while (client.Send(chunk.data(), chunk.size(), 0) == TRANSPORT_ERROR_NO_ERROR) {
        }
    }
};

// Read callback that appends each chunk to the std::string passed in user and returns true to ask
// for more.
bool collect(const void* data, size_t size, void* user) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return true;
}

// Everything the client can read within a generous time, up to expected bytes.
std::string read_all(QarelTransport::IClient& client, size_t expected) {
    std::string got;
    int64_t deadline = transport_deadline_after_ms(GENEROUS_MS);
    // Stops when expected bytes have come, when the deadline passes, or when Read fails (for
    // example at end of stream). A wait that times out is simply retried. The result may be
    // shorter than expected, or longer if more bytes were already waiting.
    while (got.size() < expected && transport_monotonic_ns() < deadline) {
        if (client.WaitForData(50, nullptr, nullptr) != TRANSPORT_ERROR_NO_ERROR) continue;
        if (client.Read(collect, &got) != TRANSPORT_ERROR_NO_ERROR) break;
    }
    return got;
}

}  // namespace

TEST(SocketAddress, AbstractNameBytesWithoutTrailingZero) {
    sockaddr_un address;
    // The 0xAA fill makes any byte the call leaves unwritten fail the whole-struct comparison, so
    // every byte after the name must be zero.
    memset(&address, 0xAA, sizeof(address));
    socklen_t length = 0;
    ASSERT_EQ(transport_create_socket_address("ab", VISIBILITY, &address, &length),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(length, 5u);  // family (2), leading zero, 'a', 'b'

    // AF_UNIX is 1, stored little-endian in sun_family; then come the leading zero byte, the name,
    // and zeros to the end.
    unsigned char expected[sizeof(sockaddr_un)] = {0x01, 0x00, 0x00, 'a', 'b'};
    EXPECT_EQ(memcmp(&address, expected, sizeof(expected)), 0);
}

TEST(SocketAddress, NameLengthLimits) {
    sockaddr_un address;
    socklen_t length = 0;
    // sun_path holds 108 bytes and the leading zero takes one of them. So 107 name bytes fill the
    // address exactly (the length equals sizeof(sockaddr_un)), and 108 bytes, like a null name,
    // are refused.
    std::string longest(107, 'n');
    EXPECT_EQ(transport_create_socket_address(longest.c_str(), VISIBILITY, &address, &length),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(length, sizeof(sockaddr_un));
    EXPECT_EQ(memcmp(address.sun_path + 1, longest.data(), 107), 0);

    std::string too_long(108, 'n');
    EXPECT_EQ(transport_create_socket_address(too_long.c_str(), VISIBILITY, &address, &length),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_create_socket_address(nullptr, VISIBILITY, &address, &length),
              TRANSPORT_ERROR_INVALID_PARAMETER);
}

// Another implementation's idea of the abstract name: Python connects to the
// bare name, and the name with a trailing zero must be a different socket.
TEST(SocketAddress, IndependentPeerFindsTheBareName) {
    std::string name = unique_name("python");
    auto slots = slot_memory(1);
    transport_error_t result;
    ServerPosix server(name.c_str(), VISIBILITY, 1, slots.data(), slots.size() * 8, silent_log(),
                       &result);
    ASSERT_EQ(result, TRANSPORT_ERROR_NO_ERROR);

    // The child connects to a zero byte plus the bare name and sends "hi". It then tries the name
    // with a trailing zero: a refusal exits 0 and a connection exits 3. std::system returns 0 only
    // when both outcomes are as expected.
    std::string command =
        "/usr/bin/python3 -c '\n"
        "import socket, sys\n"
        "name = sys.argv[1].encode()\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "s.connect(b\"\\0\" + name)\n"
        "s.sendall(b\"hi\")\n"
        "s.close()\n"
        "t = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "try:\n"
        "    t.connect(b\"\\0\" + name + b\"\\0\")\n"
        "    sys.exit(3)\n"
        "except ConnectionRefusedError:\n"
        "    sys.exit(0)\n"
        "' " + name;
    EXPECT_EQ(std::system(command.c_str()), 0);

    server_events events;
    // The server must run its events to accept the Python connection and pick up "hi", which the
    // socket still holds after the child has closed.
    EXPECT_TRUE(events.process_until(server, [&] { return !events.data.empty(); }));
    ASSERT_FALSE(events.data.empty());
    EXPECT_EQ(events.data[0].second, "hi");
    server.Cleanup();
}

struct name_case {
    const char* name;
    size_t length;
    transport_error_t listen_result;
    transport_error_t connect_result;
};
// Makes GoogleTest print the case name rather than the struct's raw bytes in failure messages.
void PrintTo(const name_case& c, std::ostream* os) { *os << c.name; }

class NameLength : public testing::TestWithParam<name_case> {};

TEST_P(NameLength, BindsAndConnectsOrIsRefused) {
    const name_case& c = GetParam();
    // Builds a name of exactly c.length bytes, so 107 is the longest abstract name and 108 is one
    // byte too many.
    std::string name = unique_name_of_length(c.length);
    auto slots = slot_memory(1);
    transport_error_t listen_result, connect_result;
    ServerPosix server(name.c_str(), VISIBILITY, 1, slots.data(), slots.size() * 8, silent_log(),
                       &listen_result);
    ClientPosix client(name.c_str(), VISIBILITY, silent_log(), &connect_result);
    EXPECT_EQ(listen_result, c.listen_result);
    EXPECT_EQ(connect_result, c.connect_result);
    if (c.listen_result == TRANSPORT_ERROR_NO_ERROR) {
        server_events events;
        EXPECT_TRUE(events.process_until(server, [&] { return events.connects.size() == 1; }));
    } else {
        // On failure neither end may keep a descriptor.
        EXPECT_EQ(server.state.listen_fd, -1);
        EXPECT_EQ(client.state.fd, -1);
    }
    client.Cleanup();
    server.Cleanup();
}

// The same 107/108 boundary as NameLengthLimits, seen through the constructors. For the longer
// name the server reports INTERNAL and the client CONNECTION_FAILED.
INSTANTIATE_TEST_SUITE_P(
    Names, NameLength,
    testing::Values(name_case{"longest_fits", 107, TRANSPORT_ERROR_NO_ERROR, TRANSPORT_ERROR_NO_ERROR},
                    name_case{"one_too_long", 108, TRANSPORT_ERROR_INTERNAL,
                              TRANSPORT_ERROR_CONNECTION_FAILED}),
    [](const testing::TestParamInfo<name_case>& info) { return std::string(info.param.name); });

// A child the host process starts (a Python subprocess, say) must not inherit
// our sockets: an inherited listener keeps its name bound after we close it,
// and an inherited connection hides the peer's close.
TEST(SocketDescriptors, AreClosedOnExec) {
    connected_pair pair;
    auto close_on_exec = [](int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
    // The listener, the accepted slot and the client socket must all carry FD_CLOEXEC, and so must
    // both descriptors of a transport signal.
    EXPECT_TRUE(close_on_exec(pair.server.state.listen_fd));
    EXPECT_TRUE(close_on_exec(pair.server.state.slots[0].fd));
    EXPECT_TRUE(close_on_exec(pair.client.state.fd));

    // Caller-provided storage in which transport_signal_create builds the signal object.
    alignas(16) unsigned char memory[64];
    transport_signal_t* signal = nullptr;
    ASSERT_EQ(transport_signal_create(&signal, memory, sizeof(memory), silent_log()), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_TRUE(close_on_exec(signal->read_fd));
    EXPECT_TRUE(close_on_exec(signal->write_fd));
    transport_signal_destroy(signal);
}

TEST(ClientPosix, NobodyListeningIsConnectionFailed) {
    transport_error_t result;
    ClientPosix client(unique_name("nobody").c_str(), VISIBILITY, silent_log(), &result);
    // With nothing bound to the name the constructor fails at once and fd stays -1. A later
    // WaitForConnection reports the same error, and Cleanup still succeeds.
    EXPECT_EQ(result, TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client.state.fd, -1);
    EXPECT_EQ(client.WaitForConnection(0, nullptr, nullptr), TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client.Cleanup(), TRANSPORT_ERROR_NO_ERROR);
}

struct listen_case {
    const char* name;
    bool ip;
    int max_clients;
    int slot_bytes_short;  // slot memory this many bytes below max_clients slots
    bool null_slots;
    protocol_t protocol;
    const char* port;
    transport_error_t expected;
};
void PrintTo(const listen_case& c, std::ostream* os) { *os << c.name; }

class ListenArguments : public testing::TestWithParam<listen_case> {};

TEST_P(ListenArguments, AreRefusedWithoutASocket) {
    const listen_case& c = GetParam();
    auto slots = slot_memory(2);
    // Slot memory is sized from SERVER_SLOT_SIZE, one slot's worth even for 0 or -1 clients, then
    // cut by slot_bytes_short. For example, 2 clients short by 1 gives 2 * SERVER_SLOT_SIZE - 1.
    size_t size = qarel_server_posix::SERVER_SLOT_SIZE * (c.max_clients > 0 ? c.max_clients : 1) -
                  c.slot_bytes_short;
    // More than two slots need a larger vector. memory is taken from slots only after this
    // reassignment, so it does not point into the vector that was replaced.
    if (c.max_clients > 2) slots = slot_memory(c.max_clients);
    void* memory = c.null_slots ? nullptr : slots.data();
    transport_error_t result;
    std::string name = unique_name("args");
    // Each case goes either to the IPv4 constructor, with its port and protocol, or to the local
    // one by name.
    auto server = c.ip ? std::make_unique<ServerPosix>("127.0.0.1", c.port, c.protocol,
                                                       c.max_clients, memory, size, silent_log(),
                                                       &result)
                       : std::make_unique<ServerPosix>(name.c_str(), VISIBILITY, c.max_clients,
                                                       memory, size, silent_log(), &result);
    EXPECT_EQ(result, c.expected);
    // Every refusal leaves no listening socket, and Cleanup still succeeds afterwards.
    EXPECT_EQ(server->state.listen_fd, -1);
    EXPECT_EQ(server->Cleanup(), TRANSPORT_ERROR_NO_ERROR);
}

// 128 slots are more than a single wait can hold. One byte short is BUFFER_TOO_SMALL for a local
// server but INVALID_PARAMETER for an IPv4 one. A datagram server is refused, and a service name
// that does not resolve gives INTERNAL.
INSTANTIATE_TEST_SUITE_P(
    Servers, ListenArguments,
    testing::Values(
        listen_case{"local_no_slots", false, 0, 0, false, PROTOCOL_TCP, "0", TRANSPORT_ERROR_INVALID_PARAMETER},
        listen_case{"local_negative_slots", false, -1, 0, false, PROTOCOL_TCP, "0", TRANSPORT_ERROR_INVALID_PARAMETER},
        listen_case{"local_more_slots_than_a_wait_holds", false, 128, 0, false, PROTOCOL_TCP, "0", TRANSPORT_ERROR_INVALID_PARAMETER},
        listen_case{"local_slot_memory_one_byte_short", false, 2, 1, false, PROTOCOL_TCP, "0", TRANSPORT_ERROR_BUFFER_TOO_SMALL},
        listen_case{"local_null_slot_memory", false, 2, 0, true, PROTOCOL_TCP, "0", TRANSPORT_ERROR_INVALID_PARAMETER},
        listen_case{"ip_no_slots", true, 0, 0, false, PROTOCOL_TCP, "0", TRANSPORT_ERROR_INVALID_PARAMETER},
        listen_case{"ip_slot_memory_one_byte_short", true, 2, 1, false, PROTOCOL_TCP, "0", TRANSPORT_ERROR_INVALID_PARAMETER},
        listen_case{"ip_datagram", true, 2, 0, false, PROTOCOL_UDP, "0", TRANSPORT_ERROR_INVALID_PARAMETER},
        listen_case{"ip_unknown_service", true, 2, 0, false, PROTOCOL_TCP, "no-such-service", TRANSPORT_ERROR_INTERNAL}),
    [](const testing::TestParamInfo<listen_case>& info) { return std::string(info.param.name); });

TEST(ServerPosix, HandsOutNoDescriptor) {
    connected_pair p;
    int fd = 7;
    // The POSIX server hands out no descriptor, so both calls give INTERNAL.
    EXPECT_EQ(p.server.GetFd("x", &fd), TRANSPORT_ERROR_INTERNAL);
    EXPECT_EQ(p.server.ReleaseFd(fd), TRANSPORT_ERROR_INTERNAL);
}

TEST(ServerPosix, TwoSlotsServeTwoAndCloseTheThird) {
    std::string name = unique_name("slots");
    auto slots = slot_memory(2);
    transport_error_t result;
    ServerPosix server(name.c_str(), VISIBILITY, 2, slots.data(), slots.size() * 8, silent_log(),
                       &result);
    ASSERT_EQ(result, TRANSPORT_ERROR_NO_ERROR);
    transport_error_t r0, r1, r2;
    ClientPosix first(name.c_str(), VISIBILITY, silent_log(), &r0);
    ClientPosix second(name.c_str(), VISIBILITY, silent_log(), &r1);
    ClientPosix third(name.c_str(), VISIBILITY, silent_log(), &r2);
    // All three connects succeed at the socket level, even though the server has only two slots.
    ASSERT_EQ(r0 | r1 | r2, TRANSPORT_ERROR_NO_ERROR);

    server_events events;
    ASSERT_TRUE(events.process_until(server, [&] { return events.connects.size() == 2; }));
    // The third is closed before anyone is asked about it: its client sees
    // the end of the stream.
    ASSERT_EQ(third.WaitForData(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    std::string ignored;
    EXPECT_EQ(third.Read(collect, &ignored), TRANSPORT_ERROR_CONNECTION_FAILED);
    // One more pass after the third client's close shows that it never produced a connect event.
    events.process(server);
    EXPECT_EQ(events.connects, (std::vector<int>{0, 1}));

    EXPECT_EQ(first.Send("one", 3, GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(second.Send("two", 3, GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(events.process_until(server, [&] { return events.data.size() == 2; }));
    // Data events carry the slot index, and a send to slot 1 reaches only the second client.
    EXPECT_EQ(events.data, (std::vector<std::pair<int, std::string>>{{0, "one"}, {1, "two"}}));
    EXPECT_EQ(server.Send(1, "back", 4, GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(read_all(second, 4), "back");
    EXPECT_TRUE(events.errors.empty());

    first.Cleanup();
    second.Cleanup();
    third.Cleanup();
    server.Cleanup();
}

TEST(ServerPosix, RefusedConnectionFreesTheSlot) {
    connected_pair p;
    // The fixture's connect callback now declines, so the next client is offered slot 1 and then
    // dropped.
    p.events.approve = false;
    transport_error_t result;
    ClientPosix refused(p.name.c_str(), VISIBILITY, silent_log(), &result);
    ASSERT_EQ(result, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(p.events.process_until(p.server, [&] { return p.events.connects.size() == 2; }));
    EXPECT_EQ(p.events.connects[1], 1);
    // A declined connection leaves the slot free and without a descriptor, and the refused client
    // reads nothing before end of stream.
    EXPECT_EQ(p.server.state.slots[1].in_use, 0u);
    EXPECT_EQ(p.server.state.slots[1].fd, -1);
    EXPECT_EQ(read_all(refused, 1), "");
    refused.Cleanup();
}

TEST(ServerPosix, PeerCloseIsReportedOnceAndKeepsWaitsReturningUntilDisconnected) {
    connected_pair p;
    p.client.Cleanup();
    ASSERT_TRUE(p.events.process_until(p.server, [&] { return !p.events.errors.empty(); }));
    // After the close has been reported, the slot's socket stays readable at end of stream. So
    // each Wait(0) returns at once, yet processing reports no second error.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.server.Wait(0), TRANSPORT_ERROR_NO_ERROR) << "pass " << i;
        p.events.process(p.server);
    }
    EXPECT_EQ(p.events.errors,
              (std::vector<std::pair<int, transport_error_t>>{{0, TRANSPORT_ERROR_CONNECTION_FAILED}}));
    // The slot stays in use with closed set until DisconnectClient is called; only after that does
    // Wait(0) time out.
    EXPECT_NE(p.server.state.slots[0].in_use, 0u);
    EXPECT_EQ(p.server.state.slots[0].closed, 1u);

    EXPECT_EQ(p.server.DisconnectClient(0), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(p.server.Wait(0), TRANSPORT_ERROR_TIMED_OUT);

    // The freed slot is the first one a new connection gets.
    transport_error_t result;
    // The new client takes the lowest free slot, which is 0 again, and its closed flag is cleared.
    ClientPosix again(p.name.c_str(), VISIBILITY, silent_log(), &result);
    ASSERT_TRUE(p.events.process_until(p.server, [&] { return p.events.connects.size() == 2; }));
    EXPECT_EQ(p.events.connects[1], 0);
    EXPECT_EQ(p.server.state.slots[0].closed, 0u);
    again.Cleanup();
}

TEST(ServerPosix, ClientIndexOutsideTheSlotsIsInvalid) {
    connected_pair p;
    // -1 and 2 lie just outside slots 0 and 1; 1000 and -1000 lie far outside.
    for (int client : {-1, 2, 1000, -1000}) {
        EXPECT_EQ(p.server.Send(client, "x", 1, 0), TRANSPORT_ERROR_INVALID_PARAMETER) << client;
        EXPECT_EQ(p.server.DisconnectClient(client), TRANSPORT_ERROR_INVALID_PARAMETER) << client;
    }
}

struct send_case {
    const char* name;
    std::function<transport_error_t(connected_pair&)> send;
    transport_error_t expected;
};
void PrintTo(const send_case& c, std::ostream* os) { *os << c.name; }

// SIGPIPE is back at its default for this suite, so a send that raised it would end the whole test
// binary instead of returning an error.
class Send : public testing::TestWithParam<send_case> {
protected:
    // A vanished peer must come back as 4 from send, not kill the process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_DFL); }
};

TEST_P(Send, GivesItsResult) {
    connected_pair p;
    EXPECT_EQ(GetParam().send(p), GetParam().expected);
}

const std::vector<char>& large_buffer() {
    // 16 MiB, built once and shared by the full-socket cases. That is more than the socket buffers
    // take, so a 20 ms send cannot finish.
    static std::vector<char> buffer(16 << 20, 'z');
    return buffer;
}

INSTANTIATE_TEST_SUITE_P(
    Sends, Send,
    testing::Values(
        send_case{"client_zero_bytes", [](connected_pair& p) { return p.client.Send("x", 0, 0); },
                  TRANSPORT_ERROR_NO_ERROR},
        send_case{"server_zero_bytes", [](connected_pair& p) { return p.server.Send(0, "x", 0, 0); },
                  TRANSPORT_ERROR_NO_ERROR},
        send_case{"client_after_cleanup",
                  [](connected_pair& p) {
                      p.client.Cleanup();
                      return p.client.Send("x", 1, 0);
                  },
                  TRANSPORT_ERROR_CONNECTION_FAILED},
        send_case{"disconnected_slot",
                  [](connected_pair& p) {
                      p.server.DisconnectClient(0);
                      return p.server.Send(0, "x", 1, 0);
                  },
                  TRANSPORT_ERROR_CONNECTION_FAILED},
        send_case{"free_slot", [](connected_pair& p) { return p.server.Send(1, "x", 1, 0); },
                  TRANSPORT_ERROR_CONNECTION_FAILED},
        send_case{"client_into_full_socket",
                  [](connected_pair& p) {
                      return p.client.Send(large_buffer().data(), large_buffer().size(), 20);
                  },
                  TRANSPORT_ERROR_TIMED_OUT},
        send_case{"server_into_full_socket",
                  [](connected_pair& p) {
                      return p.server.Send(0, large_buffer().data(), large_buffer().size(), 20);
                  },
                  TRANSPORT_ERROR_TIMED_OUT},
        send_case{"client_to_vanished_server_peer",
                  [](connected_pair& p) {
                      p.server.DisconnectClient(0);
                      return p.client.Send("x", 1, GENEROUS_MS);
                  },
                  TRANSPORT_ERROR_CONNECTION_FAILED},
        send_case{"server_to_vanished_client",
                  [](connected_pair& p) {
                      p.client.Cleanup();
                      return p.server.Send(0, "x", 1, GENEROUS_MS);
                  },
                  TRANSPORT_ERROR_CONNECTION_FAILED}),
    [](const testing::TestParamInfo<send_case>& info) { return std::string(info.param.name); });

// Partial sends and waits for room add up to the whole buffer, in order.
TEST(ServerPosix, LargeSendArrivesWhole) {
    connected_pair p;
    std::vector<char> payload(2 << 20);
    // 2 MiB with a pattern that shifts every 4096 bytes, so dropped, repeated or reordered pieces
    // change the received string.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    // The reader must run alongside the send. With nobody draining the client, the server's send
    // would fill the socket and time out.
    std::thread reader([&] { received = read_all(p.client, payload.size()); });
    EXPECT_EQ(p.server.Send(0, payload.data(), payload.size(), GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    reader.join();
    EXPECT_EQ(received, std::string(payload.begin(), payload.end()));
}

struct read_case {
    const char* name;
    std::string arrived;  // sent by the server before the read
    bool peer_closed;
    transport_error_t expected;
    std::string buffer_after;
};
void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }

class FixedRead : public testing::TestWithParam<read_case> {};

TEST_P(FixedRead, ReadsExactlySizedChunks) {
    const read_case& c = GetParam();
    connected_pair p;
    if (!c.arrived.empty()) {
        ASSERT_EQ(p.server.Send(0, c.arrived.data(), c.arrived.size(), GENEROUS_MS),
                  TRANSPORT_ERROR_NO_ERROR);
    }
    if (c.peer_closed) p.server.DisconnectClient(0);
    // Waits only when something will be readable; for "nothing" the read runs on an empty socket
    // right away.
    if (!c.arrived.empty() || c.peer_closed) {
        ASSERT_EQ(p.client.WaitForData(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    }

    // The '-' fill shows whether Read wrote into the buffer. It either fills all four bytes or
    // leaves them untouched.
    char buffer[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(p.client.Read(buffer, sizeof(buffer)), c.expected);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), c.buffer_after);
}

// Four bytes waiting for a four-byte read succeed. Eight bytes waiting for four give
// OPERATION_ABORTED. An empty socket gives INTERNAL, and end of stream gives CONNECTION_FAILED.
INSTANTIATE_TEST_SUITE_P(
    Reads, FixedRead,
    testing::Values(read_case{"exact_size", "abcd", false, TRANSPORT_ERROR_NO_ERROR, "abcd"},
                    read_case{"other_size", "abcdefgh", false, TRANSPORT_ERROR_OPERATION_ABORTED, "----"},
                    read_case{"nothing", "", false, TRANSPORT_ERROR_INTERNAL, "----"},
                    read_case{"end_of_file", "", true, TRANSPORT_ERROR_CONNECTION_FAILED, "----"}),
    [](const testing::TestParamInfo<read_case>& info) { return std::string(info.param.name); });

TEST(ClientPosix, ReadCallbackThatDeclinesAborts) {
    connected_pair p;
    ASSERT_EQ(p.server.Send(0, "data", 4, GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(p.client.WaitForData(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    // A callback that returns false stops the read, which is reported as OPERATION_ABORTED.
    auto decline = [](const void*, size_t, void*) { return false; };
    EXPECT_EQ(p.client.Read(decline, nullptr), TRANSPORT_ERROR_OPERATION_ABORTED);
}

// Pump handed to pumped waits. It counts calls, can sleep to act as a slow pump, and can run
// on_call with the call number.
struct pump_counter {
    int calls = 0;
    int sleep_ms = 0;
    std::function<void(int)> on_call;

    static void pump(void* user) {
        auto* self = static_cast<pump_counter*>(user);
        ++self->calls;
        if (self->sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(self->sleep_ms));
        if (self->on_call) self->on_call(self->calls);
    }
};

// Counts of pump calls, not durations: a quick pump gives three calls for
// 12 ms (5, 5 and 2 ms steps). On a loaded machine a step can overrun its
// time and cut the wait short, so three must be seen at least once in many
// tries and more than three never.
void expect_twelve_ms_steps(const std::function<transport_error_t(pump_counter&)>& wait) {
    bool saw_three = false;
    // Up to 50 tries, stopping at the first one with three calls. Every try must still time out
    // with one to three calls.
    for (int attempt = 0; attempt < 50 && !saw_three; ++attempt) {
        pump_counter counter;
        EXPECT_EQ(wait(counter), TRANSPORT_ERROR_TIMED_OUT);
        EXPECT_GE(counter.calls, 1);
        EXPECT_LE(counter.calls, 3);
        saw_three = counter.calls == 3;
    }
    EXPECT_TRUE(saw_three);
}

TEST(PumpedWait, ForDataStepsFiveMillisecondsAtATime) {
    connected_pair p;
    pump_counter once;
    // Even a zero time-out calls the pump exactly once before reporting the time-out.
    EXPECT_EQ(p.client.WaitForData(0, pump_counter::pump, &once), TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_EQ(once.calls, 1);

    expect_twelve_ms_steps([&](pump_counter& counter) {
        return p.client.WaitForData(12, pump_counter::pump, &counter);
    });
}

TEST(PumpedWait, ForConnectionStepsFiveMillisecondsAtATime) {
    connected_pair p;
    // A full send buffer keeps the client from being writable, which is what WaitForConnection
    // waits for, so it can only time out.
    p.fill_client_socket();
    pump_counter once;
    EXPECT_EQ(p.client.WaitForConnection(0, pump_counter::pump, &once), TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_EQ(once.calls, 1);

    expect_twelve_ms_steps([&](pump_counter& counter) {
        return p.client.WaitForConnection(12, pump_counter::pump, &counter);
    });
}

// The remaining time comes from a deadline, so a pump slower than the whole
// wait is called once rather than once per planned step.
TEST(PumpedWait, SlowPumpDoesNotStretchTheWait) {
    connected_pair p;
    pump_counter slow;
    slow.sleep_ms = 20;
    // A 20 ms pump inside a 12 ms wait: after the first call the deadline has passed, so no second
    // call is made.
    EXPECT_EQ(p.client.WaitForData(12, pump_counter::pump, &slow), TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_EQ(slow.calls, 1);
}

// The pump may be the peer: data it makes the server send ends the wait.
TEST(PumpedWait, PumpCanServeThePeer) {
    connected_pair p;
    pump_counter counter;
    // The third pump call makes the server send "late". The wait then sees data and returns, so no
    // fourth call happens.
    counter.on_call = [&](int call) {
        if (call == 3) p.server.Send(0, "late", 4, GENEROUS_MS);
    };
    EXPECT_EQ(p.client.WaitForData(GENEROUS_MS, pump_counter::pump, &counter), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(counter.calls, 3);
}

TEST(PumpedWait, ConnectedSocketIsWritableAtOnce) {
    connected_pair p;
    pump_counter counter;
    // The socket is already writable, and the wait returns success after a single pump call.
    EXPECT_EQ(p.client.WaitForConnection(GENEROUS_MS, pump_counter::pump, &counter),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(counter.calls, 1);
}

namespace {

// Atomic because the signal handler changes it while the test thread reads it.
std::atomic<int> interruptions{0};
void count_interruption(int) { ++interruptions; }

// Interrupts the given thread a few times with a handler installed without
// SA_RESTART, then runs finish.
std::thread interrupt_then(pthread_t target, std::function<void()> finish) {
    // sa_flags stays zero, so SA_RESTART is off and a blocking call in the target thread is
    // interrupted by each signal. The handler stays installed after the helper thread ends.
    struct sigaction action{};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    return std::thread([target, finish] {
        // Five signals 20 ms apart, then finish causes the event that the interrupted wait is for.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(target, SIGUSR1);
        }
        finish();
    });
}

}  // namespace

TEST(InterruptedWait, ClientAndServerWaitsKeepWaiting) {
    connected_pair p;
    // The waits are given ten times GENEROUS_MS. A wait that gave up on an interruption would
    // return before finish ran, and with a result other than NO_ERROR.
    std::thread helper = interrupt_then(pthread_self(), [&] {
        p.server.Send(0, "x", 1, GENEROUS_MS);
    });
    EXPECT_EQ(p.client.WaitForData(10 * GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    helper.join();

    transport_error_t result;
    std::unique_ptr<ClientPosix> late;
    // Second round: the server's Wait must last through the signals until the late client's
    // connect arrives.
    helper = interrupt_then(pthread_self(), [&] {
        late = std::make_unique<ClientPosix>(p.name.c_str(), VISIBILITY, silent_log(), &result);
    });
    EXPECT_EQ(p.server.Wait(10 * GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    helper.join();
    late->Cleanup();
    // Shows that the signals were delivered, so the waits above did see interruptions.
    EXPECT_GT(interruptions.load(), 0);
}

namespace {

// Reads back the port the kernel chose for a socket bound to port 0. The address starts zeroed, so
// a failed getsockname gives "0".
std::string local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return std::to_string(ntohs(address.sin_port));
}

}  // namespace

TEST(Ipv4, LoopbackStreamExchangesBothWays) {
    auto slots = slot_memory(2);
    transport_error_t result;
    // Port "0" lets the kernel pick a free port, which is then read back from the listening
    // socket.
    ServerPosix server("127.0.0.1", "0", PROTOCOL_TCP, 2, slots.data(), slots.size() * 8,
                       silent_log(), &result);
    ASSERT_EQ(result, TRANSPORT_ERROR_NO_ERROR);
    std::string port = local_port(server.state.listen_fd);

    ClientPosix client("127.0.0.1", port.c_str(), PROTOCOL_TCP, silent_log(), &result);
    ASSERT_EQ(result, TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(client.WaitForConnection(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);

    server_events events;
    ASSERT_TRUE(events.process_until(server, [&] { return events.connects.size() == 1; }));
    EXPECT_EQ(client.Send("ping", 4, GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(events.process_until(server, [&] { return !events.data.empty(); }));
    EXPECT_EQ(events.data[0], (std::pair<int, std::string>{0, "ping"}));
    EXPECT_EQ(server.Send(0, "pong", 4, GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(read_all(client, 4), "pong");

    client.Cleanup();
    server.Cleanup();
}

TEST(Ipv4, DatagramClientSendsToItsPeer) {
    // A plain UDP socket on a kernel-chosen loopback port acts as the peer.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(peer, -1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    transport_error_t result;
    ClientPosix client("127.0.0.1", local_port(peer).c_str(), PROTOCOL_UDP, silent_log(), &result);
    ASSERT_EQ(result, TRANSPORT_ERROR_NO_ERROR);
    // A datagram client needs no WaitForConnection. Its send goes straight to the peer, and the
    // blocking recv gets exactly one byte.
    EXPECT_EQ(client.Send("t", 1, GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    char got[8] = {};
    EXPECT_EQ(recv(peer, got, sizeof(got), 0), 1);
    EXPECT_EQ(got[0], 't');
    client.Cleanup();
    close(peer);
}

namespace {

// The chunks one read hands over; during the first, the server sends more.
struct chunk_log {
    // Read callback: records every chunk and runs during_first once, from inside the first chunk's
    // callback.
    std::vector<std::string> chunks;
    std::function<void()> during_first;

    static bool take(const void* data, size_t size, void* user) {
        auto* log = static_cast<chunk_log*>(user);
        log->chunks.emplace_back(static_cast<const char*>(data), size);
        if (log->chunks.size() == 1 && log->during_first) log->during_first();
        return true;
    }
};

// A stream read short of the buffer ends the receive: what the server sends
// while the callback runs is not read in the same call (another read there
// would mostly find the socket empty), and the next wait reports it at once.
void expect_read_ends_at_a_short_read(ServerPosix& server, ClientPosix& client) {
    // Trace: Read gets "first" (5 bytes, short of the buffer), and the callback sends "second".
    // Read returns with one chunk. The next WaitForData reports "second", and a second Read
    // appends it to the log.
    ASSERT_EQ(server.Send(0, "first", 5, GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(client.WaitForData(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    chunk_log log;
    log.during_first = [&] { EXPECT_EQ(server.Send(0, "second", 6, GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR); };
    EXPECT_EQ(client.Read(chunk_log::take, &log), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(log.chunks, std::vector<std::string>{"first"});
    ASSERT_EQ(client.WaitForData(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(client.Read(chunk_log::take, &log), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(log.chunks, (std::vector<std::string>{"first", "second"}));
}

}  // namespace

// The same short-read check runs here over an abstract local socket and in
// Ipv4.StreamReadEndsAtAShortRead over loopback TCP.
TEST(ClientPosix, LocalStreamReadEndsAtAShortRead) {
    connected_pair p;
    expect_read_ends_at_a_short_read(p.server, p.client);
}

TEST(Ipv4, StreamReadEndsAtAShortRead) {
    auto slots = slot_memory(2);
    transport_error_t result;
    ServerPosix server("127.0.0.1", "0", PROTOCOL_TCP, 2, slots.data(), slots.size() * 8, silent_log(), &result);
    ASSERT_EQ(result, TRANSPORT_ERROR_NO_ERROR);
    ClientPosix client("127.0.0.1", local_port(server.state.listen_fd).c_str(), PROTOCOL_TCP, silent_log(), &result);
    ASSERT_EQ(result, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(client.WaitForConnection(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    server_events events;
    ASSERT_TRUE(events.process_until(server, [&] { return events.connects.size() == 1; }));
    expect_read_ends_at_a_short_read(server, client);
    client.Cleanup();
    server.Cleanup();
}

// A full buffer's worth is read on: the rest of a large send comes in the
// same receive.
TEST(ClientPosix, FullReadsGoOnToTheEnd) {
    connected_pair p;
    // Sized at 3 * TRANSPORT_RECEIVE_BUFFER_SIZE + 100. Send has finished before Read starts, so
    // the data comes as three full chunks and a 100-byte tail: four chunks in all.
    const std::string sent(3 * TRANSPORT_RECEIVE_BUFFER_SIZE + 100, 'x');
    ASSERT_EQ(p.server.Send(0, sent.data(), sent.size(), GENEROUS_MS), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(p.client.WaitForData(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    chunk_log log;
    EXPECT_EQ(p.client.Read(chunk_log::take, &log), TRANSPORT_ERROR_NO_ERROR);
    std::string got;
    for (const std::string& chunk : log.chunks) got += chunk;
    EXPECT_EQ(got, sent);
    EXPECT_EQ(log.chunks.size(), 4u);
}

TEST(Ipv4, RefusedConnectionFails) {
    // A port that was just free: nothing listens on it.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The port is read while the probe still holds it, and the probe is closed so that nothing
    // listens there.
    std::string port = local_port(probe);
    close(probe);

    transport_error_t result;
    ClientPosix client("127.0.0.1", port.c_str(), PROTOCOL_TCP, silent_log(), &result);
    // Depending on whether the connect completes at once, the refusal shows up in the constructor
    // or in WaitForConnection; either way the result is INTERNAL.
    if (result == TRANSPORT_ERROR_NO_ERROR)
        EXPECT_EQ(client.WaitForConnection(GENEROUS_MS, nullptr, nullptr), TRANSPORT_ERROR_INTERNAL);
    else
        EXPECT_EQ(result, TRANSPORT_ERROR_INTERNAL);
    client.Cleanup();

    // A service name that does not resolve fails in the constructor and leaves no socket.
    ClientPosix unresolved("127.0.0.1", "no-such-service", PROTOCOL_TCP, silent_log(), &result);
    EXPECT_EQ(result, TRANSPORT_ERROR_INTERNAL);
    EXPECT_EQ(unresolved.state.fd, -1);
}
