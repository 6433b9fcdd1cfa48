// The transport server: the URLs and blocks it refuses, the handshake replies
// it sends and the hellos it refuses, checked against the scripted Python
// client; the owner's events; the in-process check of "prp-embedded://".
#include <algorithm>
#include <string>
#include <vector>

#include "handshake_fixtures.h"

namespace {

std::vector<std::string> client_args(const std::string& url, uint32_t mode, const char* script,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"client",   "--url",    url,   "--mode",
                                     std::to_string(mode), "--script", script, "--timeout", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// ---- create ----------------------------------------------------------------

struct create_case {
    const char* name;
    const char* scheme;   // the unique name follows
    size_t name_length;   // 0: a short unique name
    int max_clients;
    size_t memory;        // 0: exactly what max_clients needs
    transport_error_t expected;
};

void PrintTo(const create_case& c, std::ostream* os) { *os << c.name; }

const create_case CREATES[] = {
    {"Oxsp", "qarel-oxsp://", 0, 2, 0, TRANSPORT_ERROR_NO_ERROR},
    {"Mwsp", "qarel-mwsp://", 0, 1, 0, TRANSPORT_ERROR_NO_ERROR},
    {"Prp", "qarel-prp://", 0, 2, 0, TRANSPORT_ERROR_NO_ERROR},
    {"Internal", "prp-internal://", 0, 3, 0, TRANSPORT_ERROR_NO_ERROR},
    {"Embedded", "prp-embedded://", 0, 2, 0, TRANSPORT_ERROR_NO_ERROR},
    // What the embedded service gives for two clients.
    {"ServiceBlock", "prp-internal://", 0, 2, 9736, TRANSPORT_ERROR_NO_ERROR},
    {"TwoClientsNeed8384", "qarel-prp://", 0, 2, 8383, TRANSPORT_ERROR_BUFFER_TOO_SMALL},
    {"NoClients", "qarel-prp://", 0, 0, 1024, TRANSPORT_ERROR_INVALID_PARAMETER},
    {"NegativeClients", "qarel-prp://", 0, -1, 1024, TRANSPORT_ERROR_INVALID_PARAMETER},
    {"Qtp", "qarel-qtp://", 0, 2, 0, TRANSPORT_ERROR_INVALID_PARAMETER},
    {"QetTcp", "qet-tcp://", 0, 2, 0, TRANSPORT_ERROR_INVALID_PARAMETER},
    {"QprpTcp", "qprp-tcp://", 0, 2, 0, TRANSPORT_ERROR_INVALID_PARAMETER},
    {"Unknown", "qarel://", 0, 2, 0, TRANSPORT_ERROR_INVALID_PARAMETER},
    {"QvrPrp", "qarel-qvr-prp://", 0, 2, 0, TRANSPORT_ERROR_INTERNAL},
    {"BindersPrp", "qarel-binders-prp://", 0, 2, 0, TRANSPORT_ERROR_INTERNAL},
    // "QARELPRP-" and 247 characters: 256.
    {"PrpNameTooLong", "qarel-prp://", 247, 2, 0, TRANSPORT_ERROR_INTERNAL},
    {"NamePastTheAddress", "prp-internal://", 108, 2, 0, TRANSPORT_ERROR_INTERNAL},
};

class ServerCreate : public ::testing::TestWithParam<create_case> {};

TEST_P(ServerCreate, GivesItsResultAndSetsOutOnlyOnSuccess) {
    const create_case& c = GetParam();
    std::string url =
        c.scheme + (c.name_length ? unique_name_of_length(c.name_length) : unique_name("server"));
    size_t memory = c.memory ? c.memory : transport_server_memory_size(c.max_clients);
    std::vector<uint64_t> block(memory / 8 + 1);
    recording_log log;
    auto* untouched = reinterpret_cast<transport_server_t*>(&log);
    transport_server_t* server = untouched;
    EXPECT_EQ(transport_server_create(&server, url.c_str(), TRANSPORT_MODE_PRP_COMMAND,
                                      c.max_clients, block.data(), memory, log.setup()),
              c.expected);
    EXPECT_TRUE(log.snapshot().empty());
    if (c.expected != TRANSPORT_ERROR_NO_ERROR) {
        EXPECT_EQ(server, untouched);
        return;
    }
    ASSERT_EQ(static_cast<void*>(server), static_cast<void*>(block.data()));
    transport_wait_object_t* object = transport_server_get_wait_object(server);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->kind, TRANSPORT_WAIT_OBJECT_SERVER);
    EXPECT_EQ(object->owner, server);
    // Nothing is pending on a fresh server.
    EXPECT_EQ(transport_wait(&object, 1, 0, nullptr), TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_EQ(transport_server_destroy(server), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_server_destroy(server), TRANSPORT_ERROR_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Table, ServerCreate, ::testing::ValuesIn(CREATES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerCreateArguments, NullsAndATakenName) {
    server_block first;
    std::string url = "prp-internal://" + unique_name("taken");
    ASSERT_EQ(first.create(url), TRANSPORT_ERROR_NO_ERROR);
    server_block second;
    EXPECT_EQ(second.create(url), TRANSPORT_ERROR_INTERNAL);
    EXPECT_EQ(second.server, nullptr);

    transport_server_t* server = nullptr;
    std::vector<uint64_t> block(2000);
    auto create = [&](transport_server_t** out, const char* u, void* memory) {
        return transport_server_create(out, u, TRANSPORT_MODE_PRP_COMMAND, 1, memory,
                                       block.size() * 8, silent_log());
    };
    EXPECT_EQ(create(nullptr, "qarel-prp://x", block.data()), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create(&server, nullptr, block.data()), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create(&server, "qarel-prp://x", nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(server, nullptr);

    auto noop = [](const transport_server_event_t*, transport_handshake_data_t*, void*) {
        return TRANSPORT_CALLBACK_ACCEPT;
    };
    int fd = -1;
    transport_peer_credentials_t peer;
    EXPECT_EQ(transport_server_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_get_wait_object(nullptr), nullptr);
    EXPECT_EQ(transport_server_process(nullptr, noop, nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_process(first.server, nullptr, nullptr),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_send(nullptr, "x", 1, 0, 0), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_disconnect_client(nullptr, 0), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_get_fd(nullptr, "x", &fd), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_release_fd(nullptr, 3), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_get_peer_credentials(nullptr, 0, &peer),
              TRANSPORT_ERROR_INVALID_PARAMETER);
}

// Slots out of range are refused without touching memory; free slots have no
// socket; this platform's server hands out no descriptor.
TEST(ServerSlots, RangeAndFreeSlots) {
    server_block block;
    ASSERT_EQ(block.create("qarel-oxsp://" + unique_name("slots")), TRANSPORT_ERROR_NO_ERROR);
    transport_server_t* server = block.server;
    for (int client : {-1, 2, 1000}) {
        SCOPED_TRACE(client);
        EXPECT_EQ(transport_server_disconnect_client(server, client),
                  TRANSPORT_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(transport_server_send(server, "x", 1, client, 0),
                  TRANSPORT_ERROR_INVALID_PARAMETER);
        transport_peer_credentials_t peer;
        EXPECT_EQ(transport_server_get_peer_credentials(server, client, &peer),
                  TRANSPORT_ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(transport_server_send(server, "x", 1, 1, 0), TRANSPORT_ERROR_CONNECTION_FAILED);
    transport_peer_credentials_t peer;
    EXPECT_EQ(transport_server_get_peer_credentials(server, 1, &peer),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(transport_server_disconnect_client(server, 1), TRANSPORT_ERROR_NO_ERROR);
    int fd = -1;
    EXPECT_EQ(transport_server_get_fd(server, "x", &fd), TRANSPORT_ERROR_INTERNAL);
    EXPECT_EQ(transport_server_release_fd(server, 3), TRANSPORT_ERROR_INTERNAL);
}

// ---- handshakes against the scripted client --------------------------------

struct reply_case {
    const char* name;
    const char* scheme;
    uint32_t mode;
    std::vector<std::string> client_traffic;  // "{items}": the item reply's hex
    bool prp;
};

void PrintTo(const reply_case& c, std::ostream* os) { *os << c.name; }

// Items the owner answers: client id 5, two channel URLs.
const std::string FIRST = "prp-internal://sub";
const std::string SECOND = "prp-internal://ts";

const reply_case REPLIES[] = {
    {"OxspCommand", "qarel-oxsp://", 10001, {"SENT 11270000{pid}", "RECV 00000000"}, false},
    {"OxspLastMode", "qarel-oxsp://", 10004, {"SENT 14270000{pid}", "RECV 00000000"}, false},
    {"MwspSubscription", "qarel-mwsp://", 10002, {"SENT 12270000{pid}", "RECV 00000000"}, false},
    {"PrpCommand", "qarel-prp://", 20001,
     {"SENT 01000000214e000000", "RECV 01000000", "SENT {pid}", "RECV {items}"}, true},
    {"InternalSubscription", "prp-internal://", 20002,
     {"SENT 01000000224e000000", "RECV 01000000", "SENT {pid}", "RECV {items}"}, true},
    {"InternalTimesync", "prp-internal://", 20003,
     {"SENT 01000000234e000000", "RECV 01000000", "SENT {pid}", "RECV {items}"}, true},
};

class ServerReplies : public ::testing::TestWithParam<reply_case> {};

// The peer closes right after its handshake: the owner sees the items asked
// for, the connection with the stated pid and mode, then the disconnection.
TEST_P(ServerReplies, AnswerTheHandshakeAndReportTheClient) {
    const reply_case& c = GetParam();
    std::string url = c.scheme + unique_name("reply");
    server_block block;
    ASSERT_EQ(block.create(url, 2, c.mode), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;
    owner.client_id = 5;
    owner.first = FIRST;
    owner.second = SECOND;

    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, c.mode, "good", {"--then", "close"})));
    const pid_t peer_pid = peer.pid;
    std::vector<std::string> lines = serve_until_done(&owner, &peer);
    std::string pid = le32(static_cast<uint32_t>(peer_pid));
    // client id 5, "prp-internal://sub" NUL, "prp-internal://ts" NUL
    std::string items = "05000000" "7072702d696e7465726e616c3a2f2f73756200"
                        "7072702d696e7465726e616c3a2f2f747300";
    std::vector<std::string> expected;
    for (std::string line : c.client_traffic) {
        if (size_t at = line.find("{pid}"); at != std::string::npos) line.replace(at, 5, pid);
        if (size_t at = line.find("{items}"); at != std::string::npos) line.replace(at, 7, items);
        expected.push_back(line);
    }
    EXPECT_EQ(traffic(lines), expected);
    EXPECT_EQ(lines.back(), "DONE ok");

    std::vector<std::string> events;
    if (c.prp) events = {"item 0 0", "item 0 1", "item 0 2"};
    events.push_back("connected 0 " + std::to_string(peer_pid) + " " + std::to_string(c.mode));
    events.push_back("disconnected 0");
    EXPECT_EQ(owner.events, events);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ServerReplies, ::testing::ValuesIn(REPLIES),
                         [](const auto& info) { return std::string(info.param.name); });

struct refused_hello_case {
    const char* name;
    const char* scheme;
    uint32_t mode;
    const char* script;
    bool answered;  // the hello was answered before the client was closed
};

void PrintTo(const refused_hello_case& c, std::ostream* os) { *os << c.name; }

const refused_hello_case REFUSED_HELLOS[] = {
    {"OxspMode10005", "qarel-oxsp://", 10001, "bad-mode", false},
    {"OxspSevenBytes", "qarel-oxsp://", 10001, "short-hello", false},
    {"PrpEightBytes", "qarel-prp://", 20001, "short-hello", false},
    {"PrpFirstNumberZero", "prp-internal://", 20002, "zero-hello", false},
    {"PrpStringWithoutNul", "qarel-prp://", 20003, "unterminated-hello", false},
    {"PrpPidOfTwoBytes", "qarel-prp://", 20001, "short-pid", true},
};

class ServerRefusesHello : public ::testing::TestWithParam<refused_hello_case> {};

// A malformed message closes the client quietly: no event at all.
TEST_P(ServerRefusesHello, ClosesTheClientWithoutEvent) {
    const refused_hello_case& c = GetParam();
    std::string url = c.scheme + unique_name("refuse");
    server_block block;
    ASSERT_EQ(block.create(url, 2, c.mode), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;

    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, c.mode, c.script)));
    std::vector<std::string> lines = serve_until_done(&owner, &peer);
    std::vector<std::string> expected;
    if (c.answered) expected.push_back("RECV 01000000");
    EXPECT_EQ(peer_lines_with(lines, "RECV "), expected);
    EXPECT_EQ(traffic(lines).back(), "CLOSED");
    EXPECT_EQ(owner.events, std::vector<std::string>{});
    // The slot is free again.
    transport_peer_credentials_t credentials;
    EXPECT_EQ(transport_server_get_peer_credentials(block.server, 0, &credentials),
              TRANSPORT_ERROR_CONNECTION_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ServerRefusesHello, ::testing::ValuesIn(REFUSED_HELLOS),
                         [](const auto& info) { return std::string(info.param.name); });

// The hello's string is not looked at beyond its NUL.
TEST(ServerHandshake, HelloWithAStringIsAnswered) {
    std::string url = "qarel-prp://" + unique_name("string");
    server_block block;
    ASSERT_EQ(block.create(url), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, 20002, "string-hello", {"--then", "close"})));
    const pid_t peer_pid = peer.pid;
    std::vector<std::string> lines = serve_until_done(&owner, &peer);
    EXPECT_EQ(traffic(lines)[0], "SENT 01000000224e0000616263" "00");
    EXPECT_EQ(lines.back(), "DONE ok");
    ASSERT_EQ(owner.events.size(), 5u);
    EXPECT_EQ(owner.events[3], "connected 0 " + std::to_string(peer_pid) + " 20002");
}

class OwnerRefusesItem : public ::testing::TestWithParam<int> {};

// Refusing any item question closes the client: no further question, no
// connected event, and no disconnected event either.
TEST_P(OwnerRefusesItem, ClosesTheClient) {
    int kind = GetParam();
    std::string url = "prp-internal://" + unique_name("item");
    server_block block;
    ASSERT_EQ(block.create(url), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;
    owner.refuse_kind = kind;
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, 20001, "good")));
    const pid_t peer_pid = peer.pid;
    std::vector<std::string> lines = serve_until_done(&owner, &peer);
    std::string pid = le32(static_cast<uint32_t>(peer_pid));
    EXPECT_EQ(traffic(lines), (std::vector<std::string>{"SENT 01000000214e000000", "RECV 01000000",
                                                        "SENT " + pid, "CLOSED"}));
    std::vector<std::string> events;
    for (int k = 0; k <= kind; ++k) events.push_back("item 0 " + std::to_string(k));
    EXPECT_EQ(owner.events, events);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OwnerRefusesItem, ::testing::Values(0, 1, 2));

struct reply_size_case {
    const char* name;
    size_t first;
    size_t second;
    bool accepted;
};

void PrintTo(const reply_size_case& c, std::ostream* os) { *os << c.name; }

// The item reply is at most 256 bytes: 4, the first string and its NUL, the
// second and its NUL.
const reply_size_case REPLY_SIZES[] = {
    {"LeftUnset", 0, 0, true},
    {"Exactly256", 250, 0, true},
    {"Both207", 100, 100, true},
    {"FirstLeavesNoRoom", 252, 0, false},
    {"WholeReply257", 251, 0, false},
    {"WholeReply306", 200, 100, false},
};

class ServerReplySize : public ::testing::TestWithParam<reply_size_case> {};

TEST_P(ServerReplySize, RefusesRepliesPast256Bytes) {
    const reply_size_case& c = GetParam();
    std::string url = "qarel-prp://" + unique_name("size");
    server_block block;
    ASSERT_EQ(block.create(url), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;
    owner.client_id = 9;
    owner.leave_items = c.first == 0 && c.second == 0;
    owner.first = std::string(c.first, 'f');
    owner.second = std::string(c.second, 's');
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, 20003, "good", {"--then", "close"})));
    const pid_t peer_pid = peer.pid;
    std::vector<std::string> lines = serve_until_done(&owner, &peer);
    std::vector<std::string> received = peer_lines_with(lines, "RECV ");
    if (!c.accepted) {
        EXPECT_EQ(received, std::vector<std::string>{"RECV 01000000"});
        EXPECT_EQ(owner.events.size(), 3u);
        return;
    }
    // An owner that leaves the items gives client id 0 and two empty strings.
    std::string id = owner.leave_items ? "00000000" : "09000000";
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], "RECV " + id + hex(owner.leave_items ? "" : owner.first) + "00" +
                               hex(owner.leave_items ? "" : owner.second) + "00");
    ASSERT_EQ(owner.events.size(), 5u);
    EXPECT_EQ(owner.events[3], "connected 0 " + std::to_string(peer_pid) + " 20003");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ServerReplySize, ::testing::ValuesIn(REPLY_SIZES),
                         [](const auto& info) { return std::string(info.param.name); });

// The item record is reused for every question: a text the owner leaves unset
// after it gave a client id is empty, not the client id read as a pointer.
TEST(ServerItems, TextsLeftUnsetAfterAClientIdAreEmpty) {
    std::string url = "qarel-prp://" + unique_name("texts");
    server_block block;
    ASSERT_EQ(block.create(url), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;
    owner.client_id = 0x41424344;
    owner.leave_texts = true;
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, 20002, "good", {"--then", "close"})));
    std::vector<std::string> received = peer_lines_with(serve_until_done(&owner, &peer), "RECV ");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], "RECV 44434241" "00" "00");
}

struct closing_case {
    const char* name;
    const char* scheme;
    uint32_t mode;
    const char* script;
};

void PrintTo(const closing_case& c, std::ostream* os) { *os << c.name; }

const closing_case CLOSINGS[] = {
    {"OxspAtOnce", "qarel-oxsp://", 10001, "close-at-once"},
    {"PrpAtOnce", "qarel-prp://", 20001, "close-at-once"},
    {"PrpAfterAnswer", "prp-internal://", 20002, "close-after-answer"},
};

class PeerClosesMidHandshake : public ::testing::TestWithParam<closing_case> {};

// Reported once as disconnected whatever the handshake's state; the slot stays
// taken (and its wait ready) until the owner disconnects it.
TEST_P(PeerClosesMidHandshake, OneDisconnectedEventAndTheSlotKept) {
    const closing_case& c = GetParam();
    std::string url = c.scheme + unique_name("closing");
    server_block block;
    ASSERT_EQ(block.create(url, 2, c.mode), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;
    owner.disconnect_on_close = false;
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, c.mode, c.script)));
    const pid_t peer_pid = peer.pid;
    serve_until_done(&owner, &peer);
    int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
    while (owner.events.empty() && transport_monotonic_ns() < deadline) owner.step();
    owner.step(0);
    ASSERT_FALSE(owner.events.empty());
    EXPECT_EQ(owner.events.back(), "disconnected 0");
    EXPECT_EQ(std::count(owner.events.begin(), owner.events.end(), "disconnected 0"), 1);
    for (const std::string& event : owner.events) EXPECT_EQ(event.rfind("connected", 0), std::string::npos);

    transport_wait_object_t* object = transport_server_get_wait_object(block.server);
    transport_peer_credentials_t credentials;
    EXPECT_EQ(transport_wait(&object, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_server_get_peer_credentials(block.server, 0, &credentials),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(credentials.pid, peer_pid);
    EXPECT_EQ(transport_server_disconnect_client(block.server, 0), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_wait(&object, 1, 0, nullptr), TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_EQ(transport_server_get_peer_credentials(block.server, 0, &credentials),
              TRANSPORT_ERROR_CONNECTION_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Scripts, PeerClosesMidHandshake, ::testing::ValuesIn(CLOSINGS),
                         [](const auto& info) { return std::string(info.param.name); });

// After the handshake every chunk goes to the owner, who can answer it.
TEST(ServerLink, DataEventsAndSends) {
    std::string url = "qarel-mwsp://" + unique_name("data");
    server_block block;
    ASSERT_EQ(block.create(url, 2, 10002), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, 10002, "good", {"--send", "c0ffee"})));
    const pid_t peer_pid = peer.pid;
    int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
    while (owner.events.size() < 2 && transport_monotonic_ns() < deadline) owner.step();
    ASSERT_EQ(owner.events, (std::vector<std::string>{"connected 0 " + std::to_string(peer_pid) + " 10002",
                                                      "data 0 c0ffee"}));
    EXPECT_EQ(transport_server_send(block.server, "pong", 4, 0, GENEROUS_US),
              TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(peer_wait_line(&peer, "RECV 706f6e67", nullptr, PEER_START_MS));
    EXPECT_EQ(transport_server_disconnect_client(block.server, 0), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_server_send(block.server, "gone", 4, 0, GENEROUS_US),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    std::vector<std::string> lines = serve_until_done(&owner, &peer);
    EXPECT_EQ(traffic(lines), (std::vector<std::string>{"SENT 12270000" + le32(peer_pid),
                                                        "RECV 00000000", "SENT c0ffee",
                                                        "RECV 706f6e67", "CLOSED"}));
    EXPECT_EQ(owner.events.size(), 2u);
}

// ---- who the client is -----------------------------------------------------

struct stranger_case {
    const char* name;
    const char* script;
    const char* last;  // the peer's last traffic line
};

void PrintTo(const stranger_case& c, std::ostream* os) { *os << c.name; }

const stranger_case STRANGERS[] = {
    {"Probe", "probe", "PROBE closed-without-reply"},
    // Claiming this process's pid in the handshake changes nothing: the
    // kernel's credentials decide.
    {"ClaimingOurPid", "spoof-pid", "CLOSED"},
};

class EmbeddedServerStranger : public ::testing::TestWithParam<stranger_case> {};

TEST_P(EmbeddedServerStranger, IsClosedWithoutReplyOrEvent) {
    const stranger_case& c = GetParam();
    std::string url = "prp-embedded://" + unique_name("stranger");
    server_block block;
    ASSERT_EQ(block.create(url), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, 20001, c.script)));
    std::vector<std::string> lines = serve_until_done(&owner, &peer);
    EXPECT_TRUE(peer_lines_with(lines, "RECV ").empty());
    EXPECT_EQ(traffic(lines).back(), c.last);
    EXPECT_EQ(owner.events, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Scripts, EmbeddedServerStranger, ::testing::ValuesIn(STRANGERS),
                         [](const auto& info) { return std::string(info.param.name); });

// "prp-internal://" stays open to other processes; its owner can look at the
// kernel's credentials of each client.
TEST(ServerCredentials, InternalServerServesOtherProcesses) {
    std::string url = "prp-internal://" + unique_name("open");
    server_block block;
    ASSERT_EQ(block.create(url), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;
    peer_process peer;
    ASSERT_TRUE(peer_start(&peer, client_args(url, 20001, "probe")));
    const pid_t peer_pid = peer.pid;
    int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
    while (owner.events.size() < 4 && transport_monotonic_ns() < deadline) owner.step();
    ASSERT_EQ(owner.events.size(), 4u);
    EXPECT_EQ(owner.events[3], "connected 0 " + std::to_string(peer_pid) + " 20001");
    transport_peer_credentials_t credentials{};
    ASSERT_EQ(transport_server_get_peer_credentials(block.server, 0, &credentials),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(credentials.pid, peer_pid);
    EXPECT_EQ(credentials.uid, getuid());
    EXPECT_EQ(transport_server_get_peer_credentials(block.server, 0, nullptr),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(peer_wait_line(&peer, "PROBE connected", nullptr, PEER_START_MS));
}

}  // namespace
