// The transport client: the URLs it refuses, the handshake bytes it sends and
// the answers it accepts, checked against the scripted Python peer; pumped
// handshake steps; sending and receiving; the in-process check of
// "prp-embedded://" servers.
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "handshake_fixtures.h"
#include "peer_credentials_script.h"

namespace {

// "{name}" in a pattern becomes a name unique to this process, of the given
// length when one is given.
std::string make_url(const std::string& pattern, size_t name_length = 0) {
    std::string url = pattern;
    size_t at = url.find("{name}");
    if (at != std::string::npos)
        url.replace(at, 6, name_length ? unique_name_of_length(name_length) : unique_name("client"));
    return url;
}

std::vector<std::string> with_pid(std::vector<std::string> lines) {
    for (std::string& line : lines) {
        size_t at = line.find("{pid}");
        if (at != std::string::npos) line.replace(at, 5, le32(own_pid()));
    }
    return lines;
}

// ---- arguments and URLs that never reach a handshake -----------------------

struct failure_case {
    const char* name;
    const char* url;
    size_t name_length;  // 0: a short unique name
    uint32_t mode;
    size_t memory;
    transport_error_t expected;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

const failure_case FAILURES[] = {
    {"UnknownScheme", "qarel-foo://{name}", 0, 20001, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INVALID_PARAMETER},
    {"QprpTcp", "qprp-tcp://127.0.0.1", 0, 20001, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INVALID_PARAMETER},
    {"QprpTcpDeviceMode", "qprp-tcp://{name}", 0, 1, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INVALID_PARAMETER},
    {"QvrPrp", "qarel-qvr-prp://{name}", 0, 20001, CLIENT_BLOCK_SIZE, TRANSPORT_ERROR_INTERNAL},
    {"BindersPrp", "qarel-binders-prp://{name}", 0, 20002, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INTERNAL},
    {"RefusedSchemeWithBadMode", "qarel-qvr-prp://{name}", 0, 2, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INVALID_PARAMETER},
    {"ModeZero", "qarel-prp://{name}", 0, 0, CLIENT_BLOCK_SIZE, TRANSPORT_ERROR_INVALID_PARAMETER},
    {"ModeTwoOnQetTcp", "qet-tcp://127.0.0.1", 0, 2, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INVALID_PARAMETER},
    {"Mode10005", "qarel-oxsp://{name}", 0, 10005, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INVALID_PARAMETER},
    {"Mode20004", "prp-internal://{name}", 0, 20004, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INVALID_PARAMETER},
    // "QAREL-" and 250 characters, "QARELPRP-" and 247: 256 in all.
    {"QtpNameTooLong", "qarel-qtp://{name}", 250, 1, CLIENT_BLOCK_SIZE, TRANSPORT_ERROR_INTERNAL},
    {"PrpNameTooLong", "qarel-prp://{name}", 247, 20001, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INTERNAL},
    {"InternalNameTooLong", "prp-internal://{name}", 256, 20002, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INTERNAL},
    {"EmbeddedNameTooLong", "prp-embedded://{name}", 256, 20003, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_INTERNAL},
    // Within the 255 characters but past the 107 a socket address holds.
    {"PrpNamePastTheAddress", "qarel-prp://{name}", 246, 20001, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_CONNECTION_FAILED},
    {"OxspNameUnchecked", "qarel-oxsp://{name}", 300, 10001, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_CONNECTION_FAILED},
    {"MemoryTooSmall", "qarel-prp://{name}", 0, 20001, TRANSPORT_CLIENT_MIN_SIZE - 1,
     TRANSPORT_ERROR_BUFFER_TOO_SMALL},
    {"NobodyListensQtp", "qarel-qtp://{name}", 0, 1, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_CONNECTION_FAILED},
    {"NobodyListensOxsp", "qarel-oxsp://{name}", 0, 10001, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_CONNECTION_FAILED},
    {"NobodyListensMwsp", "qarel-mwsp://{name}", 0, 10002, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_CONNECTION_FAILED},
    {"NobodyListensPrp", "qarel-prp://{name}", 0, 20001, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_CONNECTION_FAILED},
    {"NobodyListensInternal", "prp-internal://{name}", 0, 20002, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_CONNECTION_FAILED},
    {"NobodyListensEmbedded", "prp-embedded://{name}", 0, 20003, CLIENT_BLOCK_SIZE,
     TRANSPORT_ERROR_CONNECTION_FAILED},
};

class ClientCreateFails : public ::testing::TestWithParam<failure_case> {};

// These fail before a socket is connected: out is untouched, and the
// transport logs nothing.
TEST_P(ClientCreateFails, WithItsResultAndOutUntouched) {
    const failure_case& c = GetParam();
    recording_log log;
    client_block block;
    block.size = c.memory;
    auto* untouched = reinterpret_cast<transport_client_t*>(&log);
    block.client = untouched;
    EXPECT_EQ(block.create(make_url(c.url, c.name_length), c.mode, GENEROUS_US, nullptr, nullptr,
                           nullptr, nullptr, log.setup()),
              c.expected);
    EXPECT_EQ(block.client, untouched);
    block.client = nullptr;
    EXPECT_TRUE(log.snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ClientCreateFails, ::testing::ValuesIn(FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientCreate, NullArgumentsAreInvalid) {
    alignas(16) unsigned char memory[CLIENT_BLOCK_SIZE];
    transport_client_t* client = nullptr;
    auto create = [&](transport_client_t** out, const char* url, void* block) {
        return transport_client_create(out, url, TRANSPORT_MODE_PRP_COMMAND, GENEROUS_US, nullptr,
                                       nullptr, nullptr, nullptr, block, sizeof memory,
                                       silent_log());
    };
    EXPECT_EQ(create(nullptr, "qarel-prp://x", memory), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create(&client, nullptr, memory), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create(&client, "qarel-prp://x", nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(client, nullptr);

    EXPECT_EQ(transport_client_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_client_get_wait_object(nullptr), nullptr);
    EXPECT_EQ(transport_client_send(nullptr, "x", 1, 0), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_client_receive(nullptr, [](const void*, size_t, void*) { return true; },
                                       nullptr),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    transport_peer_credentials_t peer;
    EXPECT_EQ(transport_client_get_peer_credentials(nullptr, &peer),
              TRANSPORT_ERROR_INVALID_PARAMETER);
}

// ---- handshakes against the scripted server --------------------------------

struct handshake_case {
    const char* name;
    const char* url;
    uint32_t mode;
    std::vector<std::string> received;  // RECV lines of the server, "{pid}" = ours
    std::vector<std::string> items;
};

void PrintTo(const handshake_case& c, std::ostream* os) { *os << c.name; }

const std::string SUB_URL = "prp-internal://s";
const std::string TS_URL = "prp-internal://t";

const handshake_case HANDSHAKES[] = {
    // The mode's low eight bits, nothing else and no answer.
    {"QtpMain", "qarel-qtp://{name}", 1, {"RECV 01"}, {}},
    {"QtpTimesync", "qarel-qtp://{name}", 3, {"RECV 03"}, {}},
    {"QtpLowByteOnly", "qarel-qtp://{name}", 20001, {"RECV 21"}, {}},
    // Mode and pid; the 4-byte answer is the client id.
    {"OxspCommand", "qarel-oxsp://{name}", 10001, {"RECV 11270000{pid}"}, {"id 7"}},
    {"OxspLastMode", "qarel-oxsp://{name}", 10004, {"RECV 14270000{pid}"}, {"id 7"}},
    {"MwspSubscription", "qarel-mwsp://{name}", 10002, {"RECV 12270000{pid}"}, {"id 7"}},
    // Hello (1, mode, empty string), then the pid; three items come back.
    {"PrpCommand", "qarel-prp://{name}", 20001, {"RECV 01000000214e000000", "RECV {pid}"},
     {"id 3", "first " + SUB_URL, "second " + TS_URL}},
    {"PrpSubscription", "qarel-prp://{name}", 20002, {"RECV 01000000224e000000", "RECV {pid}"},
     {"id 3", "first " + SUB_URL, "second " + TS_URL}},
    {"InternalTimesync", "prp-internal://{name}", 20003,
     {"RECV 01000000234e000000", "RECV {pid}"}, {"id 3", "first " + SUB_URL, "second " + TS_URL}},
    {"InternalCommand", "prp-internal://{name}", 20001,
     {"RECV 01000000214e000000", "RECV {pid}"}, {"id 3", "first " + SUB_URL, "second " + TS_URL}},
};

class ClientHandshake : public ::testing::TestWithParam<handshake_case> {};

// The smallest block, 4200 bytes, is enough for every scheme.
TEST_P(ClientHandshake, SendsTheSchemeBytesAndReportsTheItems) {
    const handshake_case& c = GetParam();
    std::string url = make_url(c.url);
    peer_process peer;
    ASSERT_TRUE(start_server_peer(&peer, {"server", "--url", url, "--mode", std::to_string(c.mode),
                                          "--timeout", "30", "--client-id",
                                          c.items.size() == 1 ? "7" : "3", "--item1", SUB_URL,
                                          "--item2", TS_URL}));
    item_recorder items;
    client_block block;
    block.size = TRANSPORT_CLIENT_MIN_SIZE;
    ASSERT_EQ(block.create(url, c.mode, GENEROUS_US, item_recorder::on_handshake, &items),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(items.calls, c.items.empty() ? 0 : 1);
    EXPECT_EQ(items.items, c.items);
    EXPECT_EQ(transport_client_get_wait_object(block.client),
              reinterpret_cast<transport_wait_object_t*>(block.client));

    EXPECT_EQ(transport_client_destroy(block.client), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_client_destroy(block.client), TRANSPORT_ERROR_INVALID_PARAMETER);
    block.client = nullptr;
    std::vector<std::string> lines = peer_finish(&peer, PEER_START_MS);
    EXPECT_EQ(peer_lines_with(lines, "RECV "), with_pid(c.received));
    EXPECT_TRUE(peer_lines_with(lines, "EXPECT bad").empty());
    EXPECT_EQ(lines.back(), "DONE ok");
}

INSTANTIATE_TEST_SUITE_P(Schemes, ClientHandshake, ::testing::ValuesIn(HANDSHAKES),
                         [](const auto& info) { return std::string(info.param.name); });

struct refused_case {
    const char* name;
    const char* url;
    uint32_t mode;
    const char* script;
    size_t messages_sent;  // how far the client got before giving up
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

const refused_case REFUSED[] = {
    {"PrpWrongFirstAnswer", "qarel-prp://{name}", 20001, "wrong-answer", 1},
    {"PrpFirstAnswerInTwoChunks", "qarel-prp://{name}", 20001, "split-answer", 1},
    {"PrpEightBytesForFour", "qarel-prp://{name}", 20002, "long-answer", 1},
    {"PrpItemsInTwoChunks", "qarel-prp://{name}", 20001, "split-items", 2},
    {"PrpItemsIdOnly", "prp-internal://{name}", 20002, "short-items", 2},
    {"PrpItemsUnterminated", "prp-internal://{name}", 20003, "unterminated-items", 2},
    {"PrpClosedAfterHello", "qarel-prp://{name}", 20001, "close-mid", 1},
    {"PrpClosedAfterPid", "qarel-prp://{name}", 20001, "close-after-pid", 2},
    {"OxspAnswerInTwoChunks", "qarel-oxsp://{name}", 10001, "split-answer", 1},
    {"OxspEightBytesForFour", "qarel-oxsp://{name}", 10001, "long-answer", 1},
    {"OxspClosedAfterHello", "qarel-mwsp://{name}", 10002, "close-mid", 1},
};

class ClientRefusesAnswer : public ::testing::TestWithParam<refused_case> {};

// A broken answer fails the create with 4 at once (not by time-out), hands the
// client back for destruction and reports no items.
TEST_P(ClientRefusesAnswer, FailsWithOutSet) {
    const refused_case& c = GetParam();
    std::string url = make_url(c.url);
    peer_process peer;
    ASSERT_TRUE(start_server_peer(&peer, {"server", "--url", url, "--mode", std::to_string(c.mode),
                                          "--script", c.script, "--timeout", "30"}));
    recording_log log;
    item_recorder items;
    client_block block;
    EXPECT_EQ(block.create(url, c.mode, 30'000'000, item_recorder::on_handshake, &items, nullptr,
                           nullptr, log.setup()),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    ASSERT_NE(block.client, nullptr);
    EXPECT_EQ(items.calls, 0);
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(transport_client_destroy(block.client), TRANSPORT_ERROR_NO_ERROR);
    block.client = nullptr;
    EXPECT_EQ(peer_lines_with(peer_finish(&peer, PEER_START_MS), "RECV ").size(), c.messages_sent);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ClientRefusesAnswer, ::testing::ValuesIn(REFUSED),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientHandshakeItems, SixByteReplyGivesTwoEmptyStrings) {
    std::string url = make_url("qarel-prp://{name}");
    peer_process peer;
    ASSERT_TRUE(start_server_peer(&peer, {"server", "--url", url, "--mode", "20003", "--script",
                                          "empty-items", "--client-id", "1", "--timeout", "30"}));
    item_recorder items;
    client_block block;
    ASSERT_EQ(block.create(url, 20003, GENEROUS_US, item_recorder::on_handshake, &items),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(items.calls, 1);
    EXPECT_EQ(items.items, (std::vector<std::string>{"id 1", "first ", "second "}));
}

// ---- pumped steps ----------------------------------------------------------

struct pump_count {
    int calls = 0;
    static void pump(void* user) { ++static_cast<pump_count*>(user)->calls; }
};

// A listening socket that never accepts: connections complete in its backlog,
// and nothing is ever answered.
struct silent_listener {
    std::string name;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    explicit silent_listener(std::string at = unique_name("silent")) : name(std::move(at)) {
        sockaddr_un address{};
        socklen_t length = 0;
        EXPECT_EQ(transport_create_socket_address(name.c_str(), TRANSPORT_VISIBILITY_SYSTEM,
                                                  &address, &length),
                  TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(fd, 128), 0);
    }
    ~silent_listener() { close(fd); }
};

// One pump call while the connection is confirmed, then 5, 5 and 2 ms steps
// for the answer: four calls, and the failed step gives 4. A loaded machine
// can overrun a step and cut the wait short, so fewer calls are allowed, more
// never, and four must show up in a handful of tries.
TEST(ClientPump, TwelveMillisecondsOfSilenceGiveFourPumpCalls) {
    std::string url = make_url("qarel-prp://{name}");
    peer_process peer;
    ASSERT_TRUE(start_server_peer(&peer, {"server", "--url", url, "--mode", "20001", "--script",
                                          "silent", "--timeout", "30"}));
    pump_count first;
    {
        client_block block;
        EXPECT_EQ(block.create(url, 20001, 12000, nullptr, nullptr, pump_count::pump, &first),
                  TRANSPORT_ERROR_CONNECTION_FAILED);
        EXPECT_NE(block.client, nullptr);
    }
    EXPECT_GE(first.calls, 2);
    EXPECT_LE(first.calls, 4);
    std::vector<std::string> lines = peer_finish(&peer, PEER_START_MS);
    EXPECT_EQ(peer_lines_with(lines, "RECV "), std::vector<std::string>{"RECV 01000000214e000000"});

    silent_listener listener;
    bool saw_four = first.calls == 4;
    for (int attempt = 0; attempt < 50 && !saw_four; ++attempt) {
        pump_count counter;
        client_block block;
        EXPECT_EQ(block.create("prp-internal://" + listener.name, 20001, 12000, nullptr, nullptr,
                               pump_count::pump, &counter),
                  TRANSPORT_ERROR_CONNECTION_FAILED);
        EXPECT_GE(counter.calls, 2);
        EXPECT_LE(counter.calls, 4);
        saw_four = counter.calls == 4;
    }
    EXPECT_TRUE(saw_four);
}

// 999 microseconds are 0 whole milliseconds: each wait is one pump call and
// one poll, whatever the machine's load.
TEST(ClientPump, UnderAMillisecondEachWaitIsOnePumpCall) {
    silent_listener listener;
    pump_count counter;
    client_block block;
    EXPECT_EQ(block.create("prp-internal://" + listener.name, 20002, 999, nullptr, nullptr,
                           pump_count::pump, &counter),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(counter.calls, 2);
}

// ---- the link after the handshake ------------------------------------------

struct collected {
    std::string bytes;
    int calls = 0;
    bool one_chunk_only = false;

    static bool take(const void* data, size_t size, void* user) {
        auto* self = static_cast<collected*>(user);
        self->bytes.append(static_cast<const char*>(data), size);
        ++self->calls;
        return !self->one_chunk_only;
    }
};

bool wait_readable(transport_client_t* client) {
    transport_wait_object_t* object = transport_client_get_wait_object(client);
    int index = -1;
    return transport_wait(&object, 1, GENEROUS_US, &index) == TRANSPORT_ERROR_NO_ERROR &&
           index == 0;
}

// A chunk the callback declines ends the receive with 6; what follows stays
// in the socket for the next receive.
TEST(ClientLink, ReceiveHandsOverChunksAndLeavesTheRest) {
    std::string url = make_url("qarel-oxsp://{name}");
    peer_process peer;
    ASSERT_TRUE(start_server_peer(&peer, {"server", "--url", url, "--mode", "10001", "--then",
                                          "echo", "--timeout", "30"}));
    client_block block;
    ASSERT_EQ(block.create(url, 10001), TRANSPORT_ERROR_NO_ERROR);

    std::string sent(6000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(transport_client_send(block.client, sent.data(), sent.size(), GENEROUS_US),
              TRANSPORT_ERROR_NO_ERROR);

    collected got;
    got.one_chunk_only = true;
    while (got.bytes.size() < sent.size() && wait_readable(block.client)) {
        int before = got.calls;
        EXPECT_EQ(transport_client_receive(block.client, collected::take, &got),
                  TRANSPORT_ERROR_OPERATION_ABORTED);
        EXPECT_EQ(got.calls, before + 1);
    }
    EXPECT_EQ(got.bytes, sent);
    EXPECT_GT(got.calls, 1);
}

// A client stays usable until destroyed; once its peer has gone receive and
// send give 4, and its wait object keeps reporting it ready.
TEST(ClientLink, PeerGoneGivesFour) {
    std::string url = make_url("qarel-prp://{name}");
    peer_process peer;
    ASSERT_TRUE(start_server_peer(&peer, {"server", "--url", url, "--mode", "20002", "--then",
                                          "close", "--timeout", "30"}));
    client_block block;
    ASSERT_EQ(block.create(url, 20002), TRANSPORT_ERROR_NO_ERROR);
    peer_finish(&peer, PEER_START_MS);

    ASSERT_TRUE(wait_readable(block.client));
    collected got;
    EXPECT_EQ(transport_client_receive(block.client, collected::take, &got),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(got.calls, 0);
    EXPECT_EQ(transport_client_send(block.client, "late", 4, GENEROUS_US),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(wait_readable(block.client));
}

// ---- who the server is -----------------------------------------------------

// An in-process link carries raw addresses: a listener of another process
// bound to the name gets nothing, not even the hello.
TEST(ClientCredentials, EmbeddedServerOfAnotherProcessIsRefused) {
    std::string url = make_url("prp-embedded://{name}");
    peer_process peer;
    ASSERT_TRUE(start_server_peer(&peer, {"server", "--url", url, "--mode", "20001",
                                          "--timeout", "30"}));
    recording_log log;
    item_recorder items;
    client_block block;
    EXPECT_EQ(block.create(url, 20001, GENEROUS_US, item_recorder::on_handshake, &items, nullptr,
                           nullptr, log.setup()),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    ASSERT_NE(block.client, nullptr);
    EXPECT_EQ(items.calls, 0);
    EXPECT_TRUE(log.snapshot().empty());
    transport_client_destroy(block.client);
    block.client = nullptr;
    EXPECT_EQ(traffic(peer_finish(&peer, PEER_START_MS)), std::vector<std::string>{"CLOSED"});
}

// "prp-internal://" crosses processes in service mode; its owner can tell who
// is there from the kernel's credentials.
TEST(ClientCredentials, InternalServerOfAnotherProcessIsAccepted) {
    std::string url = make_url("prp-internal://{name}");
    peer_process peer;
    ASSERT_TRUE(start_server_peer(&peer, {"server", "--url", url, "--mode", "20002",
                                          "--timeout", "30"}));
    client_block block;
    ASSERT_EQ(block.create(url, 20002), TRANSPORT_ERROR_NO_ERROR);
    transport_peer_credentials_t server{};
    ASSERT_EQ(transport_client_get_peer_credentials(block.client, &server), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(server.pid, peer.pid);
    EXPECT_EQ(server.uid, getuid());
    EXPECT_EQ(server.gid, getgid());
    EXPECT_EQ(transport_client_get_peer_credentials(block.client, nullptr),
              TRANSPORT_ERROR_INVALID_PARAMETER);
}

// What the kernel shows of the listener decides, scripted in a child whose
// reads of it this process answers. The uid is asked, as anywhere: pid 0 (a
// listener outside this pid namespace) refuses nothing by itself. A socket
// the kernel holds no credentials of shows uid and gid -1 and pid 0: that is
// no peer, so its credentials cannot be read and the connection is refused,
// whatever such a uid would pass for.
TEST(ClientCredentials, WhatTheKernelShowsOfTheListenerDecides) {
    const std::string device = unique_name("shown");
    silent_listener listener("QAREL-" + device);
    const uid_t self = geteuid();
    constexpr uid_t OTHER_USER = 4242;
    ASSERT_NE(self, OTHER_USER);
    // What became of the link: made (1), its credentials read (2), and read
    // as the kernel showed them (4).
    constexpr int MADE = 1, READ = 2, AS_SHOWN = 4;
    const struct {
        const char* name;
        ucred shown;
        int expected;
    } cases[] = {
        {"no credentials", {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)}, 0},
        {"this user outside this pid namespace", {0, self, getegid()}, MADE | READ | AS_SHOWN},
        {"another user outside this pid namespace", {0, OTHER_USER, OTHER_USER}, READ | AS_SHOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = in_child_with_peer_credentials(c.shown, [&] {
            client_block block;
            const transport_error_t made = block.create("qarel-qtp://" + device, TRANSPORT_MODE_DEVICE_MAIN);
            if (made != TRANSPORT_ERROR_NO_ERROR && made != TRANSPORT_ERROR_CONNECTION_FAILED) return 16;
            transport_peer_credentials_t peer{};
            const bool read = block.client != nullptr &&
                              transport_client_get_peer_credentials(block.client, &peer) == TRANSPORT_ERROR_NO_ERROR;
            const bool as_shown = read && peer.pid == c.shown.pid && peer.uid == c.shown.uid;
            return (made == TRANSPORT_ERROR_NO_ERROR ? MADE : 0) | (read ? READ : 0) | (as_shown ? AS_SHOWN : 0);
        });
        if (status == -1) GTEST_SKIP() << "no supervised seccomp filter, or no access to a child's memory, here";
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.expected);
    }
}

}  // namespace
