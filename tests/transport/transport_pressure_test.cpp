// Peers that press on the transport: one that floods, connections that never
// finish their handshake, and a process out of descriptors. None of them may
// hold the owner's thread or shut real clients out, and nothing is lost.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "descriptor_passing.h"
#include "handshake_fixtures.h"
#include "url_schemes.h"

namespace {

// Far more than one call may take (64 chunks of 4 KiB per socket) plus what
// the socket buffers hold, so a call that drained the socket could not return
// before the writer is done.
constexpr size_t FLOOD_BYTES = 16u << 20;

uint8_t flood_byte(size_t offset) { return static_cast<uint8_t>(offset % 251); }

// A blocking socket connected to an abstract name.
int connect_abstract(const std::string& name) {
    sockaddr_un address;
    socklen_t length = 0;
    if (transport_create_socket_address(name.c_str(), TRANSPORT_VISIBILITY_SYSTEM, &address,
                                        &length))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd != -1 && connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_abstract(const std::string& name) {
    sockaddr_un address;
    socklen_t length = 0;
    transport_create_socket_address(name.c_str(), TRANSPORT_VISIBILITY_SYSTEM, &address, &length);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd != -1 && (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                     listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr size_t FLOOD_PIECE = 4096;

// The writer's progress, shared with the reading side.
struct flood_state {
    std::atomic<size_t> written{0};
    std::atomic<bool> done{false};
};

// Writes FLOOD_BYTES of the pattern in 4 KiB pieces, then says so.
void flood(int fd, flood_state* state) {
    uint8_t piece[FLOOD_PIECE];
    size_t offset = 0;
    while (offset < FLOOD_BYTES) {
        size_t size = std::min(sizeof piece, FLOOD_BYTES - offset);
        for (size_t i = 0; i < size; ++i) piece[i] = flood_byte(offset + i);
        ssize_t sent = send(fd, piece, size, MSG_NOSIGNAL);
        if (sent <= 0) break;
        offset += static_cast<size_t>(sent);
        state->written.store(offset);
    }
    state->done.store(true);
}

// Checks every received byte against the pattern at its offset. After each
// chunk it waits until the writer is a piece ahead again, so the socket never
// runs dry while the writer writes: a call that read until the socket is
// empty could then only return once the writer is done.
struct flood_sink {
    flood_state* state = nullptr;
    size_t received = 0;
    size_t mismatches = 0;

    void take(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i)
            if (bytes[i] != flood_byte(received + i)) ++mismatches;
        received += size;
        while (!state->done.load() && state->written.load() < received + FLOOD_PIECE)
            std::this_thread::yield();
    }
};

struct flood_owner {
    flood_sink sink;
    bool connected = false;
    int other_events = 0;

    static transport_callback_result_t callback(const transport_server_event_t* event,
                                                transport_handshake_data_t*, void* user) {
        auto* self = static_cast<flood_owner*>(user);
        if (event->type == TRANSPORT_SERVER_EVENT_CONNECTED)
            self->connected = true;
        else if (event->type == TRANSPORT_SERVER_EVENT_DATA)
            self->sink.take(event->data.data, event->data.size);
        else
            ++self->other_events;
        return TRANSPORT_CALLBACK_ACCEPT;
    }
};

// The writing thread, stopped and joined however the test ends: shutting its
// socket down makes a send or receive it is blocked in fail. Once every byte
// has arrived the writer has nothing left to send, so this loses nothing.
struct writer_thread {
    int fd;
    std::thread thread;

    writer_thread(int socket, std::thread writer) : fd(socket), thread(std::move(writer)) {}
    writer_thread(const writer_thread&) = delete;
    writer_thread& operator=(const writer_thread&) = delete;
    ~writer_thread() { join(); }
    void join() {
        if (!thread.joinable()) return;
        shutdown(fd, SHUT_RDWR);
        thread.join();
    }
};

bool wait_ready(transport_wait_object_t* object) {
    return transport_wait(&object, 1, GENEROUS_US, nullptr) == TRANSPORT_ERROR_NO_ERROR;
}

TEST(Flood, OneServerCallReturnsWhileThePeerWritesAndEveryByteArrives) {
    std::string name = unique_name("flood-server");
    server_block block;
    ASSERT_EQ(block.create("qarel-oxsp://" + name, 2, 10001), TRANSPORT_ERROR_NO_ERROR);
    int fd = connect_abstract(name);
    ASSERT_NE(fd, -1);

    // The hello is answered before the flood starts: a handshake message is
    // one chunk, and flood bytes joined to it would be dropped with it.
    flood_owner owner;
    flood_state state;
    owner.sink.state = &state;
    writer_thread writer{fd, std::thread([fd, &state] {
        uint8_t hello[8];
        transport_put_u32(hello, 10001);
        transport_put_u32(hello + 4, own_pid());
        uint8_t answer[4];
        if (send(fd, hello, sizeof hello, MSG_NOSIGNAL) == 8 &&
            recv(fd, answer, sizeof answer, MSG_WAITALL) == 4)
            flood(fd, &state);
        else
            state.done.store(true);
    })};

    transport_wait_object_t* object = transport_server_get_wait_object(block.server);
    int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
    while (!owner.connected && transport_monotonic_ns() < deadline) {
        wait_ready(object);
        transport_server_process(block.server, flood_owner::callback, &owner);
    }
    ASSERT_TRUE(owner.connected);
    while (owner.sink.received == 0 && transport_monotonic_ns() < deadline) {
        ASSERT_TRUE(wait_ready(object));
        ASSERT_EQ(transport_server_process(block.server, flood_owner::callback, &owner),
                  TRANSPORT_ERROR_NO_ERROR);
    }
    EXPECT_FALSE(state.done.load()) << "one call read until the writer had finished";

    deadline = transport_deadline_after_ms(60000);
    while (owner.sink.received < FLOOD_BYTES && transport_monotonic_ns() < deadline) {
        wait_ready(object);
        transport_server_process(block.server, flood_owner::callback, &owner);
    }
    writer.join();
    EXPECT_EQ(owner.sink.received, FLOOD_BYTES);
    EXPECT_EQ(owner.sink.mismatches, 0u);
    EXPECT_EQ(owner.other_events, 0);
    close(fd);
}

bool sink_chunk(const void* data, size_t size, void* user) {
    static_cast<flood_sink*>(user)->take(data, size);
    return true;
}

TEST(Flood, OneClientReceiveReturnsWhileThePeerWritesAndEveryByteArrives) {
    std::string name = unique_name("flood-client");
    int listener = listen_abstract("QAREL-" + name);
    ASSERT_NE(listener, -1);
    client_block client;
    ASSERT_EQ(client.create("qarel-qtp://" + name, 1), TRANSPORT_ERROR_NO_ERROR);
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_NE(fd, -1);
    uint8_t mode = 0;
    ASSERT_EQ(recv(fd, &mode, 1, MSG_WAITALL), 1);

    flood_state state;
    writer_thread writer{fd, std::thread(flood, fd, &state)};
    flood_sink sink;
    sink.state = &state;
    transport_wait_object_t* object = transport_client_get_wait_object(client.client);
    ASSERT_TRUE(wait_ready(object));
    ASSERT_EQ(transport_client_receive(client.client, sink_chunk, &sink), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_GT(sink.received, 0u);
    EXPECT_FALSE(state.done.load()) << "one call read until the writer had finished";

    int64_t deadline = transport_deadline_after_ms(60000);
    while (sink.received < FLOOD_BYTES && transport_monotonic_ns() < deadline) {
        wait_ready(object);
        ASSERT_EQ(transport_client_receive(client.client, sink_chunk, &sink),
                  TRANSPORT_ERROR_NO_ERROR);
    }
    writer.join();
    EXPECT_EQ(sink.received, FLOOD_BYTES);
    EXPECT_EQ(sink.mismatches, 0u);
    close(fd);
    close(listener);
}

bool slot_taken(transport_server_t* server, int client) {
    transport_peer_credentials_t peer;
    return transport_server_get_peer_credentials(server, client, &peer) == TRANSPORT_ERROR_NO_ERROR;
}

int slots_taken(transport_server_t* server, int max_clients) {
    int taken = 0;
    for (int i = 0; i < max_clients; ++i) taken += slot_taken(server, i) ? 1 : 0;
    return taken;
}

// A burst of connections is taken 64 per call; the rest stays queued and
// keeps the server's wait ready, so the next call takes it.
TEST(Flood, ConnectionsAreAcceptedSixtyFourPerCall) {
    constexpr int kSlots = 120;
    constexpr int kConnections = 100;
    std::string name = unique_name("burst");
    server_block block(kSlots);
    ASSERT_EQ(block.create("qarel-oxsp://" + name, kSlots, 10001), TRANSPORT_ERROR_NO_ERROR);
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        fds.push_back(connect_abstract(name));
        ASSERT_NE(fds.back(), -1);
    }
    server_owner owner;
    owner.server = block.server;
    transport_wait_object_t* object = transport_server_get_wait_object(block.server);

    ASSERT_EQ(transport_server_process(block.server, server_owner::callback, &owner),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(slots_taken(block.server, kSlots), 64);
    EXPECT_EQ(transport_wait(&object, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(transport_server_process(block.server, server_owner::callback, &owner),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(slots_taken(block.server, kSlots), kConnections);
    EXPECT_TRUE(owner.events.empty());
    for (int fd : fds) close(fd);
}

// ---- handshake slots -------------------------------------------------------

// Whether the server has not closed the connection: what it sent (a
// hello's answer) is read past.
bool still_open(int fd) {
    char bytes[64];
    ssize_t got;
    while ((got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
    }
    return got == -1 && errno == EAGAIN;
}

// Serves the server until one of the connections reads as closed by it;
// its index, or -1 when none closes.
int serve_until_one_closes(server_owner* owner, const std::vector<int>& fds) {
    const int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
    while (transport_monotonic_ns() < deadline) {
        owner->step(5000);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!still_open(fds[i])) return static_cast<int>(i);
        }
    }
    return -1;
}

// Serves the server until the socket reads as closed by the server.
bool serve_until_closed(server_owner* owner, int fd) { return serve_until_one_closes(owner, {fd}) == 0; }

// Two connections that never send their hello fill a two-slot server; each
// real client takes the slot of the one that has waited longest, quietly,
// and once both slots are connected a newcomer is the one turned away.
TEST(HandshakeSlots, IdleConnectionsMakeRoomForRealClients) {
    std::string name = unique_name("idle");
    std::string url = "prp-internal://" + name;
    server_block block;
    ASSERT_EQ(block.create(url, 2, 20002), TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = block.server;

    int idle[2];
    for (int i = 0; i < 2; ++i) {
        idle[i] = connect_abstract(name);
        ASSERT_NE(idle[i], -1);
        int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
        while (!slot_taken(block.server, i) && transport_monotonic_ns() < deadline) owner.step();
        ASSERT_TRUE(slot_taken(block.server, i));
    }

    const std::string pid = std::to_string(own_pid());
    client_block first;
    ASSERT_EQ(first.create(url, 20002, GENEROUS_US, nullptr, nullptr, server_owner::pump, &owner),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_TRUE(serve_until_closed(&owner, idle[0]));
    EXPECT_TRUE(still_open(idle[1]));

    client_block second;
    ASSERT_EQ(second.create(url, 20002, GENEROUS_US, nullptr, nullptr, server_owner::pump, &owner),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_TRUE(serve_until_closed(&owner, idle[1]));

    int late = connect_abstract(name);
    ASSERT_NE(late, -1);
    EXPECT_TRUE(serve_until_closed(&owner, late));

    // Both connected clients are still served, each in its own slot.
    ASSERT_EQ(transport_client_send(first.client, "\x01", 1, GENEROUS_US), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(transport_client_send(second.client, "\x02", 1, GENEROUS_US),
              TRANSPORT_ERROR_NO_ERROR);
    int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
    while (owner.events.size() < 10 && transport_monotonic_ns() < deadline) owner.step();
    const std::vector<std::string> items0 = {"item 0 0", "item 0 1", "item 0 2"};
    const std::vector<std::string> items1 = {"item 1 0", "item 1 1", "item 1 2"};
    std::vector<std::string> expected = items0;
    expected.push_back("connected 0 " + pid + " 20002");
    expected.insert(expected.end(), items1.begin(), items1.end());
    expected.push_back("connected 1 " + pid + " 20002");
    // The two sends may be read in either pass order: compare as a set.
    std::vector<std::string> data(owner.events.begin() + std::min<size_t>(8, owner.events.size()),
                                  owner.events.end());
    std::sort(data.begin(), data.end());
    EXPECT_EQ(std::vector<std::string>(owner.events.begin(),
                                       owner.events.begin() + std::min<size_t>(8, owner.events.size())),
              expected);
    EXPECT_EQ(data, (std::vector<std::string>{"data 0 01", "data 1 02"}));
    close(late);
    for (int fd : idle) close(fd);
}

// A connection to the abstract name made by a process that runs as uid, so
// that the kernel names that user as its peer, and handed to this process;
// with hello, it sends the command channel's hello (mode 10001 and a pid).
// -1 when it could not be made.
int connect_as(uid_t uid, const std::string& name, bool hello) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        if (uid != geteuid() && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(1);
        const int fd = connect_abstract(name);
        const uint8_t words[8] = {0x11, 0x27, 0, 0, 1, 0, 0, 0};
        if (fd == -1 || (hello && write(fd, words, sizeof words) != sizeof words)) _exit(1);
        _exit(send_descriptor(pair[1], fd) ? 0 : 1);
    }
    close(pair[1]);
    int fd = -1;
    if (child > 0) {
        fd = receive_descriptor(pair[0]);
        waitpid(child, nullptr, 0);
    }
    close(pair[0]);
    return fd;
}

// A full server makes room for a newcomer among connections still in their
// handshake: the newcomer's own user's oldest first, so that one user's
// loop or burst takes the place of its own connections; else the oldest of
// the user that holds the most slots, and only when that user holds at
// least as many as the newcomer's: another user's crowd never closes a lone
// client's handshake, while connections of several users that never finish
// still make room, the oldest first, also for a user whose client has
// connected. Each row fills every slot in turn, then the newcomer comes.
TEST(HandshakeSlots, ANewcomerTakesTheRoomOfItsOwnUserOrOfTheUserThatHoldsMore) {
    if (geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
    const uid_t self = geteuid();
    constexpr uid_t A = 65534, B = 65533, C = 65532, D = 65531;
    struct held {
        uid_t uid;
        bool connected;  // past the handshake: never makes room
    };
    const struct {
        const char* name;
        std::vector<held> slots;
        uid_t newcomer;
        int closed;  // the slot that makes room; -1: the newcomer is turned away
    } cases[] = {
        {"its own user's oldest, not another user's older one",
         {{A, false}, {self, false}, {A, false}, {self, false}}, self, 1},
        {"a crowd's newcomer leaves a lone handshake", {{self, false}, {A, true}, {A, true}, {A, true}}, A, -1},
        {"a crowd makes room for a user that holds fewer", {{self, false}, {A, false}, {A, true}, {A, true}}, B, 1},
        {"a newcomer whose user holds two leaves a lone handshake",
         {{self, false}, {A, true}, {A, true}, {B, true}}, A, -1},
        {"a user that holds as many gives up its oldest handshake",
         {{self, false}, {A, true}, {B, false}, {C, true}}, A, 0},
        {"a connected client does not keep its user's next one out of users that each hold a handshake",
         {{self, true}, {A, false}, {B, false}, {C, false}, {D, false}}, self, 1},
        {"users that hold one each: the oldest", {{A, false}, {B, false}, {C, false}, {D, false}}, self, 0},
        {"one user throughout: its oldest", {{self, false}, {self, false}, {self, true}, {self, false}}, self, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int slot_count = static_cast<int>(c.slots.size());
        const std::string name = unique_name("room");
        server_block block(slot_count);
        ASSERT_EQ(block.create("qarel-oxsp://" + name, slot_count, 10001), TRANSPORT_ERROR_NO_ERROR);
        server_owner owner;
        owner.server = block.server;
        std::vector<int> fds;
        for (size_t i = 0; i < c.slots.size(); ++i) {
            const int slot = static_cast<int>(i);
            fds.push_back(connect_as(c.slots[i].uid, name, c.slots[i].connected));
            ASSERT_NE(fds.back(), -1);
            const std::string connected = "connected " + std::to_string(slot) + " 1 10001";
            const auto taken = [&] {
                if (!slot_taken(block.server, slot)) return false;
                return !c.slots[i].connected ||
                       std::find(owner.events.begin(), owner.events.end(), connected) != owner.events.end();
            };
            const int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
            while (!taken() && transport_monotonic_ns() < deadline) owner.step();
            ASSERT_TRUE(taken());
        }
        fds.push_back(connect_as(c.newcomer, name, false));
        ASSERT_NE(fds.back(), -1);
        // The newcomer is taken, or turned away, in one pass: exactly one
        // connection ends, the one that made room or the newcomer.
        const int expected = c.closed == -1 ? slot_count : c.closed;
        EXPECT_EQ(serve_until_one_closes(&owner, fds), expected) << "connection " << slot_count << " is the newcomer";
        for (size_t i = 0; i < fds.size(); ++i) {
            if (static_cast<int>(i) != expected) {
                EXPECT_TRUE(still_open(fds[i])) << "connection " << i;
            }
            close(fds[i]);
        }
    }
}

// ---- descriptor exhaustion -------------------------------------------------

// Lowers this process's descriptor limit and fills every descriptor below
// it; gives them back and restores the limit when it goes.
struct exhausted_descriptors {
    rlimit saved{};
    std::vector<int> fillers;

    exhausted_descriptors() {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd == -1) break;
            fillers.push_back(fd);
        }
    }
    ~exhausted_descriptors() { release(); }
    void release() {
        for (int fd : fillers) close(fd);
        fillers.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    }
};

struct log_counter {
    int lines = 0;
    std::string last;
    static void log(logging_level, void* user, const char*, const char* message, logging_tag_list,
                    logging_metadata*) {
        auto* self = static_cast<log_counter*>(user);
        ++self->lines;
        self->last = message;
    }
};

// A connection the process has no descriptor for is taken off the queue and
// closed, so waits do not keep returning for it; once descriptors free, the
// server serves again.
TEST(DescriptorExhaustion, PendingConnectionIsClosedAndWaitsDoNotSpin) {
    std::string name = unique_name("emfile");
    std::string url = "prp-internal://" + name;
    std::vector<uint64_t> memory((transport_server_memory_size(2) + 7) / 8);
    log_counter log;
    transport_server_t* server = nullptr;
    ASSERT_EQ(transport_server_create(&server, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 2,
                                      memory.data(), memory.size() * 8,
                                      logging_setup{log_counter::log, nullptr, "test", &log}),
              TRANSPORT_ERROR_NO_ERROR);
    server_owner owner;
    owner.server = server;
    // A connection served and ended first takes every path the exhausted
    // process will take: the sanitizers' type checks need a descriptor (a
    // pipe) the first time they meet each virtual call.
    int rehearsal = connect_abstract(name);
    ASSERT_NE(rehearsal, -1);
    int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
    while (!slot_taken(server, 0) && transport_monotonic_ns() < deadline) owner.step();
    close(rehearsal);
    while (owner.events.empty() && transport_monotonic_ns() < deadline) owner.step();
    ASSERT_EQ(owner.events, std::vector<std::string>{"disconnected 0"});
    owner.events.clear();

    int pending = connect_abstract(name);
    ASSERT_NE(pending, -1);

    int ready = 0;
    {
        exhausted_descriptors exhausted;
        ASSERT_FALSE(exhausted.fillers.empty());
        transport_wait_object_t* object = transport_server_get_wait_object(server);
        deadline = transport_deadline_after_ms(200);
        for (int64_t now; (now = transport_monotonic_ns()) < deadline;) {
            if (transport_wait(&object, 1, static_cast<uint64_t>(deadline - now) / 1000, nullptr) !=
                TRANSPORT_ERROR_NO_ERROR)
                continue;
            ++ready;
            transport_server_process(server, server_owner::callback, &owner);
        }
    }
    EXPECT_GE(ready, 1);
    EXPECT_LE(ready, 3);
    EXPECT_EQ(log.lines, 1);
    EXPECT_EQ(log.last, "Out of file descriptors: a pending connection was closed");
    EXPECT_TRUE(owner.events.empty());
    pollfd p{pending, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    char byte;
    EXPECT_EQ(recv(pending, &byte, 1, MSG_DONTWAIT), 0);
    close(pending);

    {
        client_block client;
        EXPECT_EQ(client.create(url, 20001, GENEROUS_US, nullptr, nullptr, server_owner::pump,
                                &owner),
                  TRANSPORT_ERROR_NO_ERROR);
        ASSERT_FALSE(owner.events.empty());
        EXPECT_EQ(owner.events.back(), "connected 0 " + std::to_string(own_pid()) + " 20001");
    }
    transport_server_destroy(server);
}

}  // namespace
