// The per-device server over real transport clients: records, the connect
// table, clients that do not finish connecting (against another process too),
// handles and their generations, the tear-down cascades, the slot of a peer
// that leaves mid-handshake, listening, serialising and field of use.
#include <fstream>
#include <iterator>
#include <sstream>

#include "peer_harness.h"
#include "recording_log.h"
#include "server_fixtures.h"

namespace {

using pris_server = server_fixture_t;

// ---- Records ---------------------------------------------------------------

TEST_F(pris_server, record_arguments) {
    ASSERT_TRUE(create());
    command_client_t* command = nullptr;
    // A null server is refused before anything is logged: the check that follows expects the
    // recorder to stay empty, because the call has no server whose sink could take a line.
    EXPECT_EQ(command_client_create(nullptr, 0, 1, &command), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(log.snapshot().size(), 0u);

    // Id 4 is valid here and only the out-pointer is null, so each of the three creators names
    // "client", not "client_id", as the bad parameter.
    EXPECT_EQ(command_client_create(server, 4, 1, nullptr), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(subscription_client_create(server, 4, nullptr), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(timesync_client_create(server, 4, nullptr), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(log.count_containing("Invalid parameter (client), failed to create command client for client 4"), 1u);
    EXPECT_EQ(log.count_containing("Invalid parameter (client), failed to create subscription client for client 4"),
              1u);
    EXPECT_EQ(log.count_containing("Invalid parameter (client), failed to create timesync client for client 4"), 1u);
    // The total of three lines means the null-server call above added nothing and each creator
    // wrote exactly one line.
    EXPECT_EQ(log.snapshot().size(), 3u);

    // The allocation count is taken first so the check below can prove that a negative id is
    // refused before any block is asked for.
    const size_t before = allocator.counting.allocations;
    timesync_client_t* timesync = nullptr;
    EXPECT_EQ(timesync_client_create(server, -1, &timesync), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(allocator.counting.allocations, before);
    EXPECT_EQ(log.count_containing("Invalid parameter (client_id), failed to create timesync client for client -1"), 1u);
}

// Each row pairs a record kind with its real sizeof, so the expected line is built from the actual
// size. For example, a 64-byte command_client_t would give "Failed to allocate command client (
// size : 64 ) for client 3".
TEST_F(pris_server, record_allocation_failure_names_kind_and_size) {
    ASSERT_TRUE(create());
    struct row_t {
        const char* kind;
        size_t size;
        std::function<pris_error_t()> create;
    };
    const row_t rows[] = {
        {"command client", sizeof(command_client_t),
         [&] { command_client_t* c = nullptr; return command_client_create(server, 3, 1, &c); }},
        {"subscription client", sizeof(subscription_client_t),
         [&] { subscription_client_t* c = nullptr; return subscription_client_create(server, 3, &c); }},
        {"timesync client", sizeof(timesync_client_t),
         [&] { timesync_client_t* c = nullptr; return timesync_client_create(server, 3, &c); }},
    };
    // Every allocation is refused from here on, so each create fails at its record block. The
    // server itself was allocated earlier, in create(), and is unaffected.
    allocator.refuse = [](size_t) { return true; };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.kind);
        EXPECT_EQ(row.create(), PRIS_ERROR_ALLOCATION_FAILED);
        const std::string line = std::string("Failed to allocate ") + row.kind + " ( size : " +
                                 std::to_string(row.size) + " ) for client 3";
        EXPECT_EQ(log.count_containing(line), 1u) << line;
    }
    // The hook is cleared so that it does not outlive the loop that needs it.
    allocator.refuse = nullptr;
}

// A fresh command record keeps the id and process id it was given and starts unfinished, unpaired
// and with no field of use selected.
TEST_F(pris_server, new_command_client) {
    ASSERT_TRUE(create());
    command_client_t* command = nullptr;
    ASSERT_EQ(command_client_create(server, 1, 4242, &command), PRIS_ERROR_NO_ERROR);
    EXPECT_EQ(command->client_id, 1);
    EXPECT_EQ(command->process_id, 4242u);
    EXPECT_FALSE(command->handshake_complete);
    EXPECT_TRUE(pris_handle_is_none(command->paired_subscription));
    EXPECT_EQ(command->field_of_use, PRP_FIELD_OF_USE_NOT_SELECTED);
    command_client_destroy(server, command);

    subscription_client_t* subscription = nullptr;
    ASSERT_EQ(subscription_client_create(server, 0, &subscription), PRIS_ERROR_NO_ERROR);
    EXPECT_TRUE(pris_handle_is_none(subscription->paired_command));
    subscription_client_destroy(server, subscription);
    // A null record passed to destroy must take nothing back; TearDown's live-count and bad_frees
    // checks would catch a stray release.
    command_client_destroy(server, nullptr);
}

// ---- Connect table ---------------------------------------------------------

TEST_F(pris_server, connect_failures) {
    ASSERT_TRUE(create());
    // Type 5 lies beyond the three channels, and the log shows it in hex as 0x5.
    EXPECT_FALSE(server_on_client_connected(server, static_cast<client_type_t>(5), 0, 1));
    EXPECT_EQ(log.count_containing("Client 0 connected using an unknown server (0x5), closing connection"), 1u);

    // A negative id fails inside record creation, giving two lines: one from the creator about the
    // parameter, and one from the connect path about the context.
    EXPECT_FALSE(server_on_client_connected(server, CLIENT_TYPE_TIMESYNC, -2, 1));
    EXPECT_EQ(log.count_containing("Invalid client_id parameter ( -2 )"), 1u);
    EXPECT_EQ(log.count_containing("Failed to create context for timesync client -2, closing connection"), 1u);

    // Only blocks of the command record's size are refused, so any other allocation made along the
    // way still succeeds.
    allocator.refuse = [](size_t size) { return size == sizeof(command_client_t); };
    EXPECT_FALSE(server_on_client_connected(server, CLIENT_TYPE_COMMAND, 0, 1));
    allocator.refuse = nullptr;
    EXPECT_EQ(log.count_containing("Error trying to create command client with id 0 ( PRIS_ERROR_ALLOCATION_FAILED )"),
              1u);
    EXPECT_EQ(log.count_containing("\"on_command_connect\""), 2u);

    // A third client on a channel of two slots whose clients have both
    // finished connecting: it is refused, and its connection queued to close.
    for (int id = 0; id < 2; ++id) {
        // The same id gets a record on both channels, and pair() then marks the command one
        // finished. After two rounds, neither channel has an unfinished client that could make
        // room.
        EXPECT_TRUE(server_on_client_connected(server, CLIENT_TYPE_COMMAND, id, 1));
        EXPECT_TRUE(server_on_client_connected(server, CLIENT_TYPE_SUBSCRIPTION, id, 1));
        pris_handle_t command;
        pris_handle_t subscription;
        ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, id, &command));
        ASSERT_TRUE(find(CLIENT_TYPE_SUBSCRIPTION, id, &subscription));
        pair(command, subscription);
    }
    // Id 2 finds both subscription places held by finished clients: it gets no handle, and the
    // checks below show its id queued for the clean-up to close.
    EXPECT_FALSE(server_on_client_connected(server, CLIENT_TYPE_SUBSCRIPTION, 2, 1));
    EXPECT_EQ(log.count_containing("Failed to create handle to subscription client with id 2"), 1u);
    EXPECT_EQ(log.count_containing("Failed to create context for subscription client 2, closing connection"), 1u);
    // Exactly one pending entry, holding id 2, is waiting for server_cleanup_pending_clients to
    // close its transport connection.
    EXPECT_EQ(server->pending_disconnections.counts[CLIENT_TYPE_SUBSCRIPTION], 1);
    EXPECT_EQ(server->pending_disconnections.ids[CLIENT_TYPE_SUBSCRIPTION][0], 2);
}

TEST_F(pris_server, connect_with_full_map_gives_the_slot_back) {
    ASSERT_TRUE(create());
    // Entries that no slot stands behind fill the map.
    server->handles_by_ids.counts[CLIENT_TYPE_COMMAND] = SERVER_MAX_CLIENTS;
    server->handles_by_ids.entries[CLIENT_TYPE_COMMAND][0] = {7, 9, 0};
    server->handles_by_ids.entries[CLIENT_TYPE_COMMAND][1] = {8, 9, 1};
    // A slot is taken first but the id cannot be mapped. The checks below show the slot was given
    // back: its generation is bumped from 0 to 1 and it is at the head of the free list again.
    EXPECT_FALSE(server_on_client_connected(server, CLIENT_TYPE_COMMAND, 0, 1));
    EXPECT_EQ(log.count_containing("Failed to map client handle to its client id ( 0 ) due to full capacity"), 1u);
    EXPECT_EQ(log.count_containing("Failed to create context for command client 0, closing connection"), 1u);
    EXPECT_EQ(server->managers[CLIENT_TYPE_COMMAND].slots[0].generation, 1u);
    EXPECT_EQ(server->managers[CLIENT_TYPE_COMMAND].free_head, 0);
    // The count is emptied again, so server_destroy in TearDown sees no hand-written entries.
    server->handles_by_ids.counts[CLIENT_TYPE_COMMAND] = 0;
}

// ---- Clients that do not finish connecting -------------------------------------

// What finishing takes on each channel: a device connect for a command
// client, a finished command client to pair with for a subscription client,
// a finished command client of its process for a time-sync client. Every
// subscription client the server retires by itself is noted.
struct unfinished_fixture : server_fixture_t {
    // There is one finished command client per client-id parity, connected on demand by finish().
    // For example, subscription or time-sync clients with ids 0 and 1 each get their own command
    // partner through index client_id % 2.
    prp_test_client_t finished_commands[2];
    // These are the handles passed to the retired-subscription callback, in call order.
    std::vector<pris_handle_t> retired_subscriptions;

    // The function is static to fit the C callback shape; user is the fixture registered in
    // create_and_listen.
    static void note_retired(void* user, pris_handle_t handle) {
        static_cast<unfinished_fixture*>(user)->retired_subscriptions.push_back(handle);
    }
    // This hides the base version so that every listen in this fixture also registers the retired
    // callback. The callback needs the server, so it is registered after create.
    void create_and_listen() {
        server_fixture_t::create_and_listen();
        server_set_subscription_retired_callback(server, note_retired, this);
    }

    // A command client finishes by having handshake_complete set while its handle is held. Any
    // other client first needs a finished command client, which is connected and finished on first
    // use. A subscription client is then paired with it, while a time-sync client only needs that
    // command client to exist in this same process.
    void finish(client_type_t type, const prp_test_client_t& client) {
        pris_handle_t handle;
        ASSERT_TRUE(find(type, client.client_id, &handle));
        if (type == CLIENT_TYPE_COMMAND) {
            // The wrapper holds the slot for this block only; returning leaves the block and
            // releases it.
            scoped_handle_wrapper_t<command_client_t> held(server, handle);
            held.record->handshake_complete = true;
            return;
        }
        // For example, a subscription client with id 1 uses finished_commands[1]. If that client
        // is still unconnected, it is connected and then finished through the command branch
        // above.
        prp_test_client_t& command = finished_commands[client.client_id % 2];
        if (command.client == nullptr) {
            ASSERT_EQ(connect(&command, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
            finish(CLIENT_TYPE_COMMAND, command);
        }
        if (type == CLIENT_TYPE_SUBSCRIPTION) {
            pris_handle_t command_handle;
            ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, command.client_id, &command_handle));
            pair(command_handle, handle);
        }
    }

    // This returns true once a receive reports CONNECTION_FAILED, meaning the server has closed
    // this client's link. The server is pumped between tries, and the result is false after
    // pump_until's 20 s limit.
    bool closed_by_server(prp_test_client_t* client) {
        return pump_until([&] {
            return transport_client_receive(client->client, [](const void*, size_t, void*) { return true; },
                                            nullptr) == TRANSPORT_ERROR_CONNECTION_FAILED;
        });
    }

    // This reads the server's own connect timestamp for the client, through the slot index of its
    // handle.
    int64_t connected_us(client_type_t type, const prp_test_client_t& client) {
        pris_handle_t handle;
        EXPECT_TRUE(find(type, client.client_id, &handle));
        return server->managers[type].slots[handle.slot].connected_us;
    }
};

// The order matches the client_type_t values, so the tests also use each entry as an index into
// arrays of CLIENT_TYPE_COUNT.
const client_type_t ALL_TYPES[] = {CLIENT_TYPE_COMMAND, CLIENT_TYPE_SUBSCRIPTION, CLIENT_TYPE_TIMESYNC};

// A third connection on a full channel takes the place of the oldest client
// that has not finished connecting; once both have finished, a newcomer is
// refused and closed, as the design allows.
TEST_F(unfinished_fixture, a_full_channel_makes_room_only_from_clients_that_have_not_finished) {
    // Each type gets a fresh server and an empty log so the counts below start from zero. The
    // finished command clients of the previous round belonged to the old server, so they are
    // closed first.
    for (client_type_t type : ALL_TYPES) {
        SCOPED_TRACE(CLIENT_TYPE_COMMAND == type ? "command" : CLIENT_TYPE_SUBSCRIPTION == type ? "subscription" : "timesync");
        if (server != nullptr) {
            server_destroy(server);
            server = nullptr;
        }
        log.lines.clear();
        for (prp_test_client_t& c : finished_commands) c.close();
        create_and_listen();
        prp_test_client_t first;
        prp_test_client_t second;
        prp_test_client_t third;
        prp_test_client_t fourth;
        // first and second fill the channel's two places, and neither has finished.
        ASSERT_EQ(connect(&first, type), TRANSPORT_ERROR_NO_ERROR);
        ASSERT_EQ(connect(&second, type), TRANSPORT_ERROR_NO_ERROR);
        pris_handle_t handle;
        pris_handle_t first_handle;
        ASSERT_TRUE(find(type, first.client_id, &first_handle));
        // The third connection displaces the oldest unfinished client, first: its id is no longer
        // found, while second and third both are.
        ASSERT_EQ(connect(&third, type), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_FALSE(find(type, first.client_id, &handle));
        EXPECT_TRUE(find(type, second.client_id, &handle));
        EXPECT_TRUE(find(type, third.client_id, &handle));
        EXPECT_EQ(log.count_containing("client " + std::to_string(first.client_id) +
                                       " had not finished connecting and makes room for client " +
                                       std::to_string(third.client_id)),
                  1u);
        // The displaced client is not only unmapped; the server also closes its link.
        ASSERT_TRUE(closed_by_server(&first));
        // A displaced subscription client's subscriptions go as a departing one's.
        EXPECT_EQ(retired_subscriptions.size(), type == CLIENT_TYPE_SUBSCRIPTION ? 1u : 0u);
        if (type == CLIENT_TYPE_SUBSCRIPTION && !retired_subscriptions.empty()) {
            EXPECT_TRUE(pris_handle_equal(retired_subscriptions[0], first_handle));
        }
        retired_subscriptions.clear();

        // Both occupants are finished, so no place can be freed any more. For subscription and
        // time-sync this also connects finished command clients on the command channel.
        finish(type, second);
        finish(type, third);
        ASSERT_EQ(connect(&fourth, type), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_FALSE(find(type, fourth.client_id, &handle));
        // The count stays at one "makes room" line: the fourth connection was refused without
        // displacing anyone.
        EXPECT_EQ(log.count_containing("makes room"), 1u);
        // The count is read under the map mutex and stays at two, because the refused fourth
        // client was never mapped.
        EXPECT_EQ(mapped_count(type), 2);
        ASSERT_TRUE(closed_by_server(&fourth));
        EXPECT_TRUE(find(type, second.client_id, &handle));
        EXPECT_TRUE(find(type, third.client_id, &handle));
    }
}

// A client that has not finished connecting goes once the deadline has
// passed since its connection, not a microsecond before; a finished one
// stays however old.
TEST_F(unfinished_fixture, clients_that_do_not_finish_go_at_the_deadline) {
    create_and_listen();
    prp_test_client_t idle[CLIENT_TYPE_COUNT];
    // The earliest and latest of the three connect timestamps set the two cut-off times used
    // below.
    int64_t earliest = INT64_MAX;
    int64_t latest = 0;
    for (client_type_t type : ALL_TYPES) {
        ASSERT_EQ(connect(&idle[type], type), TRANSPORT_ERROR_NO_ERROR);
        earliest = std::min(earliest, connected_us(type, idle[type]));
        latest = std::max(latest, connected_us(type, idle[type]));
    }
    // This cut-off is one microsecond short of the earliest client's deadline, so all three
    // clients stay. For example, with connected_us 1000 and the 5 s the log names, a now of
    // 5'000'999 keeps a client and 5'001'000 drops it.
    server_drop_unfinished_clients(server, earliest + SERVER_CONNECT_DEADLINE_US - 1);
    for (client_type_t type : ALL_TYPES) {
        EXPECT_EQ(mapped_count(type), 1) << type;
    }
    // At latest plus the deadline every client has reached its deadline, the youngest exactly, so
    // all three go and their links are closed.
    server_drop_unfinished_clients(server, latest + SERVER_CONNECT_DEADLINE_US);
    for (client_type_t type : ALL_TYPES) {
        EXPECT_EQ(mapped_count(type), 0) << type;
        ASSERT_TRUE(closed_by_server(&idle[type])) << type;
    }
    for (const char* line : {"Command client 0 did not finish connecting within 5 s, disconnecting it",
                             "Subscription client 0 did not finish connecting within 5 s, disconnecting it",
                             "Timesync client 0 did not finish connecting within 5 s, disconnecting it"}) {
        EXPECT_EQ(log.count_containing(line), 1u) << line;
    }
    // Three clients were dropped, but only the subscription one passes through the retired
    // callback.
    EXPECT_EQ(retired_subscriptions.size(), 1u) << "the subscription client, and no other";

    // Fresh clients are finished one by one. Finishing the subscription and time-sync clients adds
    // one finished command client between them, so the command channel maps two below.
    prp_test_client_t done[CLIENT_TYPE_COUNT];
    for (client_type_t type : ALL_TYPES) {
        ASSERT_EQ(connect(&done[type], type), TRANSPORT_ERROR_NO_ERROR);
        finish(type, done[type]);
    }
    // A cut-off a thousand deadlines ahead still drops none of them: finished clients stay however
    // old they are.
    server_drop_unfinished_clients(server, sif_get_timestamp_us(server->context) + 1000 * SERVER_CONNECT_DEADLINE_US);
    for (client_type_t type : ALL_TYPES) {
        EXPECT_EQ(mapped_count(type), type == CLIENT_TYPE_COMMAND ? 2 : 1) << type;
    }
}

// One finished command client answers for one time-sync client of its
// process: a second one of the same process goes at the deadline.
TEST_F(unfinished_fixture, a_finished_command_client_answers_for_one_time_sync_client) {
    create_and_listen();
    prp_test_client_t command;
    ASSERT_EQ(connect(&command, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    finish(CLIENT_TYPE_COMMAND, command);
    prp_test_client_t older;
    prp_test_client_t younger;
    ASSERT_EQ(connect(&older, CLIENT_TYPE_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(connect(&younger, CLIENT_TYPE_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
    // Both time-sync clients are past their deadline at this cut-off. The finished command client
    // answers only for the older one, so only the younger is dropped.
    server_drop_unfinished_clients(server, sif_get_timestamp_us(server->context) + 2 * SERVER_CONNECT_DEADLINE_US);
    pris_handle_t handle;
    EXPECT_TRUE(find(CLIENT_TYPE_TIMESYNC, older.client_id, &handle));
    EXPECT_FALSE(find(CLIENT_TYPE_TIMESYNC, younger.client_id, &handle));
    EXPECT_TRUE(closed_by_server(&younger));
    // Dropping the younger time-sync client leaves the command client it did not belong to
    // untouched.
    EXPECT_TRUE(find(CLIENT_TYPE_COMMAND, command.client_id, &handle));
}

// Sets the deadline and the grace for one test, and puts them back.
struct connect_timing_for_test {
    // Only the grace is swapped and the standard deadline is kept. server_set_connect_timing takes
    // no server, so the destructor puts the default grace back before any later test runs.
    explicit connect_timing_for_test(int64_t grace_us) {
        server_set_connect_timing(server_connect_timing_t{SERVER_CONNECT_DEADLINE_US, grace_us});
    }
    ~connect_timing_for_test() {
        server_set_connect_timing(server_connect_timing_t{SERVER_CONNECT_DEADLINE_US, SERVER_DISPLACE_GRACE_US});
    }
};

// The hand-written peer of these tests runs as another user: every process
// of one user counts as one for the places of a full channel.
constexpr const char* OTHER_USER = "65534";

// Long enough that a young client stays young however slowly the peer
// starts on a loaded machine.
constexpr int64_t LONG_GRACE_US = 600'000'000;

// Another user's process (a hand-written peer) holds the command channel
// with connections that never connect to the device. A newcomer of this
// process is turned away while they are younger than the grace and their
// user has lost none before it finished; it takes the oldest one's place
// once they are older, or once that user keeps connecting (its third
// connection made room from its own first).
TEST_F(unfinished_fixture, another_user_keeps_its_young_places_unless_it_keeps_connecting) {
    // Running the peer under another uid needs root; without root the test is skipped, not failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the peer as another user";
    // held is the number of connections the peer opens, grace_us is the grace for young clients,
    // and placed says whether the newcomer should end up with a handle.
    const struct {
        const char* name;
        const char* held;
        int64_t grace_us;
        bool placed;
    } rows[] = {
        {"young_and_steady", "2", LONG_GRACE_US, false},
        {"past_the_grace", "2", 0, true},
        {"keeps_connecting", "3", LONG_GRACE_US, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (server != nullptr) {
            server_destroy(server);
            server = nullptr;
        }
        // Timing is set before the server is created and restored by the destructor at the end of
        // each row.
        connect_timing_for_test timing(row.grace_us);
        create_and_listen();
        peer_process peer;
        // The peer receives the command URL and the number of connections to hold, and prints a
        // line starting with HELD once it holds them.
        ASSERT_TRUE(peer_start_program(&peer, "/usr/bin/python3",
                                       {PRP_HOSTILE_PEER_PATH, "--as-user", OTHER_USER, "hold", command_url,
                                        "command", row.held}));
        std::string line;
        ASSERT_TRUE(pump_until([&] { return peer_wait_line(&peer, "HELD", &line, 0); }));
        // The test waits until two peer connections are mapped. With held "3", the peer's third
        // connection has already displaced its own first, so two remain.
        ASSERT_TRUE(pump_until([&] { return mapped_count(CLIENT_TYPE_COMMAND) == 2; }));
        prp_test_client_t newcomer;
        ASSERT_EQ(connect(&newcomer, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
        pris_handle_t handle;
        // Only young_and_steady leaves the newcomer without a handle; in the other rows it takes a
        // peer connection's place.
        EXPECT_EQ(find(CLIENT_TYPE_COMMAND, newcomer.client_id, &handle), row.placed);
        // Either way the channel holds exactly two places, whether the newcomer was refused or
        // displaced someone.
        EXPECT_EQ(mapped_count(CLIENT_TYPE_COMMAND), 2);
        if (!row.placed) {
            EXPECT_TRUE(closed_by_server(&newcomer));
        }
        // The peer is ended here, before the next row destroys this server and builds another.
        peer_finish(&peer, 5000);
    }
}

// This process's young connections hold the channel: another user's
// newcomer is turned away, and neither of them is displaced.
TEST_F(unfinished_fixture, a_young_client_is_not_displaced_by_another_user) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the peer as another user";
    connect_timing_for_test timing(LONG_GRACE_US);
    create_and_listen();
    prp_test_client_t mine[2];
    for (prp_test_client_t& client : mine) {
        ASSERT_EQ(connect(&client, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    }
    peer_process peer;
    ASSERT_TRUE(peer_start_program(&peer, "/usr/bin/python3",
                                   {PRP_HOSTILE_PEER_PATH, "--as-user", OTHER_USER, "hold", command_url, "command",
                                    "1"}));
    std::string line;
    ASSERT_TRUE(pump_until([&] { return peer_wait_line(&peer, "HELD", &line, 0); }));
    // Several passes let the server handle the peer's connection. With the long grace, neither of
    // this process's young clients may be displaced by another user's newcomer.
    for (int i = 0; i < 5; ++i) {
        pump();
    }
    pris_handle_t handle;
    for (prp_test_client_t& client : mine) {
        EXPECT_TRUE(find(CLIENT_TYPE_COMMAND, client.client_id, &handle));
    }
    EXPECT_EQ(log.count_containing("makes room"), 0u);
    peer_finish(&peer, 5000);
}

// Every process of one user counts as one: a newcomer makes room from its
// own process's unfinished clients first, and from another process of its
// user (a hand-written peer) once it has none of its own left, however
// young that one's client is.
TEST_F(unfinished_fixture, a_users_processes_make_room_from_their_own_process_first) {
    connect_timing_for_test timing(LONG_GRACE_US);
    create_and_listen();
    peer_process peer;
    ASSERT_TRUE(peer_start_program(&peer, "/usr/bin/python3",
                                   {PRP_HOSTILE_PEER_PATH, "hold", command_url, "command", "1"}));
    std::string line;
    ASSERT_TRUE(pump_until([&] { return peer_wait_line(&peer, "HELD", &line, 0); }));
    // The peer's single connection is mapped before this process connects, so it is the oldest
    // client on the channel.
    ASSERT_TRUE(pump_until([&] { return mapped_count(CLIENT_TYPE_COMMAND) == 1; }));
    // The peer's client id follows the five-character "HELD " prefix; for example, "HELD 3" gives
    // 3.
    const int held = std::stoi(line.substr(5));
    prp_test_client_t mine;
    // mine takes the second place, so newcomer arrives at a full channel and must make room.
    ASSERT_EQ(connect(&mine, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    prp_test_client_t newcomer;
    ASSERT_EQ(connect(&newcomer, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    pris_handle_t handle;
    // The newcomer displaced mine, from its own process, even though the peer's client is older.
    EXPECT_TRUE(find(CLIENT_TYPE_COMMAND, held, &handle)) << "the other process's client stays";
    EXPECT_FALSE(find(CLIENT_TYPE_COMMAND, mine.client_id, &handle));
    ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, newcomer.client_id, &handle));

    // Once newcomer is finished, the peer's client is the only unfinished one left for this user.
    // The next connection therefore takes its place despite the long grace.
    finish(CLIENT_TYPE_COMMAND, newcomer);
    prp_test_client_t next;
    ASSERT_EQ(connect(&next, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_FALSE(find(CLIENT_TYPE_COMMAND, held, &handle)) << "the other process of this user makes room";
    EXPECT_TRUE(find(CLIENT_TYPE_COMMAND, next.client_id, &handle));
    EXPECT_TRUE(find(CLIENT_TYPE_COMMAND, newcomer.client_id, &handle));
    peer_finish(&peer, 5000);
}

// Another user's connections that finish their transport handshakes between
// two clean-ups, as five made at once do within one pass, would each keep a
// transport slot that the transport no longer gives to a newcomer. That user
// gets three, the most a loop needs, and a newcomer of this process still
// finds a slot, connects and takes a place.
TEST_F(unfinished_fixture, another_users_connections_between_two_clean_ups_leave_a_slot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the peer as another user";
    create_and_listen();
    // With clean-ups off, everything the peer's connections leave behind piles up across passes,
    // as between two clean-ups of the service.
    clean_up = false;
    peer_process peer;
    ASSERT_TRUE(peer_start_program(&peer, "/usr/bin/python3",
                                   {PRP_HOSTILE_PEER_PATH, "--as-user", OTHER_USER, "hold", command_url, "command",
                                    std::to_string(SERVER_TRANSPORT_SLOTS)}));
    std::string line;
    ASSERT_TRUE(pump_until([&] { return peer_wait_line(&peer, "HELD", &line, 0); }));
    // After the four-character "HELD" prefix the line lists the ids the peer was given. Their
    // number must equal the per-user cap on unfinished clients.
    std::istringstream ids(line.substr(4));
    EXPECT_EQ(std::distance(std::istream_iterator<int>(ids), std::istream_iterator<int>()),
              SERVER_UNFINISHED_PER_USER)
        << line;
    prp_test_client_t newcomer;
    // A transport slot is still free for this process, so its handshake completes and the client
    // is mapped.
    ASSERT_EQ(connect(&newcomer, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    pris_handle_t handle;
    EXPECT_TRUE(find(CLIENT_TYPE_COMMAND, newcomer.client_id, &handle));
    // Each peer connection beyond the cap is refused with a line naming its user. For example,
    // five connections against a cap of three leave two such lines.
    EXPECT_EQ(log.count_containing("refused: its user (" + std::string(OTHER_USER) + ") holds " +
                                   std::to_string(SERVER_UNFINISHED_PER_USER)),
              static_cast<size_t>(SERVER_TRANSPORT_SLOTS - SERVER_UNFINISHED_PER_USER));
    peer_finish(&peer, 5000);
}

// ---- Handles ---------------------------------------------------------------

TEST_F(pris_server, handle_generations) {
    create_and_listen();
    prp_test_client_t first;
    ASSERT_EQ(connect(&first, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    pris_handle_t handle;
    ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, first.client_id, &handle));
    // The first client of a fresh server takes slot 0 at generation 0.
    EXPECT_EQ(handle.slot, 0u);
    EXPECT_EQ(handle.generation, 0u);
    EXPECT_EQ(log.count_containing("Command client 0 context successfully created"), 1u);

    // An unpaired command client has no partner to take down, so destroy returns the none handle.
    EXPECT_TRUE(pris_handle_is_none(server_destroy_handle(server, handle, CLIENT_TYPE_COMMAND)));
    EXPECT_EQ(log.count_containing("Command client 0 without matching subscription client now queued for destruction"),
              1u);
    // The handle stops resolving as soon as its record is queued, before any clean-up has run.
    EXPECT_EQ(server_acquire_handle(server, CLIENT_TYPE_COMMAND, handle), nullptr);
    // The pump's clean-up closes the queued id and frees the slot for reuse.
    pump();

    prp_test_client_t second;
    ASSERT_EQ(connect(&second, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    pris_handle_t next;
    ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, second.client_id, &next));
    // Slot 0 is reused with its generation bumped to 1. The old generation-0 handle still fails to
    // acquire, while the new one succeeds.
    EXPECT_EQ(next.slot, 0u);
    EXPECT_EQ(next.generation, 1u);
    EXPECT_EQ(server_acquire_handle(server, CLIENT_TYPE_COMMAND, handle), nullptr);
    // The wrapper lives until the end of the test body, so the slot is released before TearDown
    // destroys the server.
    scoped_handle_wrapper_t<command_client_t> held(server, next);
    EXPECT_NE(held.record, nullptr);
}

// ---- Cascades --------------------------------------------------------------

struct pair_t {
    // Both transport clients are kept along with their server handles, so a test can close either
    // side and compare the handles with what destroy returns.
    prp_test_client_t command;
    prp_test_client_t subscription;
    pris_handle_t command_handle;
    pris_handle_t subscription_handle;
};

// An ASSERT failing inside this void helper returns from the helper only; the calling test carries
// on.
void connect_pair(server_fixture_t* f, pair_t* p) {
    ASSERT_EQ(f->connect(&p->command, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(f->connect(&p->subscription, CLIENT_TYPE_SUBSCRIPTION), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_TRUE(f->find(CLIENT_TYPE_COMMAND, p->command.client_id, &p->command_handle));
    ASSERT_TRUE(f->find(CLIENT_TYPE_SUBSCRIPTION, p->subscription.client_id, &p->subscription_handle));
    // Pairing also marks the command client finished, so neither client of the pair counts as
    // unfinished.
    f->pair(p->command_handle, p->subscription_handle);
}

TEST_F(pris_server, destroying_the_command_handle_takes_its_subscription) {
    create_and_listen();
    pair_t p;
    connect_pair(this, &p);
    const pris_handle_t result = server_destroy_handle(server, p.command_handle, CLIENT_TYPE_COMMAND);
    // Destroying from the command side returns the subscription partner it queued as well, and
    // that partner is unmapped at once.
    EXPECT_TRUE(pris_handle_equal(result, p.subscription_handle));
    EXPECT_EQ(log.count_containing("Command client 0 with matching subscription client 0 both now queued for destruction"),
              1u);
    pris_handle_t found;
    EXPECT_FALSE(find(CLIENT_TYPE_SUBSCRIPTION, p.subscription.client_id, &found));

    // The subscription peer leaves before the clean-up: its event finds no
    // record and must not queue its id a second time.
    p.subscription.close();
    // The predicate handles the transports itself, so the event can be taken and the loop left
    // before any pump runs its clean-up.
    ASSERT_TRUE(pump_until([&] {
        process_transports();
        return disconnects_seen(CLIENT_TYPE_SUBSCRIPTION) == 1;
    }));
    // The event finds no record and is logged as unknown. Each channel keeps a single pending
    // entry, so the id was not queued twice.
    EXPECT_EQ(log.count_containing("Unknown client 0 disconnected"), 1u);
    EXPECT_EQ(server->pending_disconnections.counts[CLIENT_TYPE_SUBSCRIPTION], 1);
    EXPECT_EQ(server->pending_disconnections.counts[CLIENT_TYPE_COMMAND], 1);
    server_cleanup_pending_clients(server);
    EXPECT_EQ(server->pending_disconnections.counts[CLIENT_TYPE_SUBSCRIPTION], 0);
}

TEST_F(pris_server, destroying_the_subscription_handle_takes_its_command) {
    create_and_listen();
    pair_t p;
    connect_pair(this, &p);
    const pris_handle_t result = server_destroy_handle(server, p.subscription_handle, CLIENT_TYPE_SUBSCRIPTION);
    // Destroying from the subscription side returns the subscription handle itself, whereas the
    // command side returns its partner.
    EXPECT_TRUE(pris_handle_equal(result, p.subscription_handle));
    EXPECT_EQ(log.count_containing("Subscription client 0 with matching command client 0 both now queued for destruction"),
              1u);
    pris_handle_t found;
    EXPECT_FALSE(find(CLIENT_TYPE_COMMAND, p.command.client_id, &found));
    // The command partner's handle no longer resolves, so the cascade unmapped and released it.
    EXPECT_EQ(server_acquire_handle(server, CLIENT_TYPE_COMMAND, p.command_handle), nullptr);

    p.command.close();
    ASSERT_TRUE(pump_until([&] {
        process_transports();
        return disconnects_seen(CLIENT_TYPE_COMMAND) == 1;
    }));
    EXPECT_EQ(log.count_containing("Unknown client 0 disconnected"), 1u);
    EXPECT_EQ(server->pending_disconnections.counts[CLIENT_TYPE_COMMAND], 1);
    server_cleanup_pending_clients(server);
}

TEST_F(pris_server, peer_disconnect_destroys_the_pair) {
    create_and_listen();
    pair_t p;
    connect_pair(this, &p);
    // This is a real departure: the transport reports the command client gone, and the handler's
    // result is the partner it took down with it.
    p.command.close();
    ASSERT_TRUE(pump_until([&] { return disconnects_seen(CLIENT_TYPE_COMMAND) == 1; }));
    ASSERT_EQ(disconnect_results.size(), 1u);
    EXPECT_TRUE(pris_handle_equal(disconnect_results[0], p.subscription_handle));
    // The server closed the subscription peer's link: it sees the end.
    char byte;
    // The subscription client sees its link fail once the server has closed it; byte is only the
    // user pointer handed to the receive callback.
    ASSERT_TRUE(pump_until([&] {
        return transport_client_receive(p.subscription.client, [](const void*, size_t, void*) { return true; },
                                        &byte) == TRANSPORT_ERROR_CONNECTION_FAILED;
    }));
}

TEST_F(pris_server, shutdown_closes_and_destroys_everything) {
    create_and_listen();
    pair_t first;
    pair_t second;
    connect_pair(this, &first);
    connect_pair(this, &second);
    prp_test_client_t timesync;
    ASSERT_EQ(connect(&timesync, CLIENT_TYPE_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
    // Two pairs and one time-sync client make five records.
    const size_t records = 5;
    // Before shutdown 1 + 3 + 5 = 9 blocks are live.
    EXPECT_EQ(allocator.live(), 1 + 3 + records);

    // Each record goes through the same queued destruction as a departing client, as the log
    // checks below show; then the transports are closed and the map is emptied.
    server_shutdown(server);
    EXPECT_FALSE(server->listening);
    EXPECT_EQ(allocator.live(), 1u + 3u);  // the server and its buffers
    EXPECT_EQ(log.count_containing("both now queued for destruction"), 2u);
    EXPECT_EQ(log.count_containing("Timesync client 0 now queued for destruction"), 1u);
    EXPECT_EQ(log.count_containing("Server shut down"), 1u);
    for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
        EXPECT_EQ(server->channels[type].transport, nullptr);
        EXPECT_EQ(server->handles_by_ids.counts[type], 0);
    }
    // A second shutdown writes no second line, and the server can still listen again afterwards.
    server_shutdown(server);
    EXPECT_EQ(log.count_containing("Server shut down"), 1u);
    ASSERT_TRUE(server_listen(server));
}

// ---- A peer that leaves mid-handshake ---------------------------------------

// The transport keeps the slot of a peer that goes until its owner lets it
// go; one that closes after the hello's answer is reported as a client the
// server never heard of. Closing right after the hello may instead end the
// handshake inside the transport: either way the slot must come back.
TEST_F(pris_server, peer_leaving_mid_handshake_gives_its_slot_back) {
    create_and_listen();
    struct row_t {
        const char* script;
        size_t unknown_lines;
    };
    // unknown_lines is the number of "Unknown client" lines the row's script is expected to cause.
    for (const row_t row : {row_t{"close-after-answer", 1}, row_t{"close-after-hello", 0}}) {
        SCOPED_TRACE(row.script);
        peer_process peer;
        // The peer's own deadline outlasts every wait here: one that gives up
        // before the server answers closes unanswered, and the row it plays
        // is no longer the one named.
        ASSERT_TRUE(peer_start(&peer, {"client", "--url", command_url, "--mode", "20001", "--script", row.script,
                                       "--timeout", "60"}));
        std::string line;
        ASSERT_TRUE(pump_until([&] { return peer_wait_line(&peer, "DONE", &line, 0); }));
        // The peer must report that it played its script through.
        ASSERT_EQ(line, "DONE ok");
        if (row.unknown_lines > 0) {
            // Only the close-after-answer row waits for a disconnect event; the other row may end
            // inside the transport and raise none.
            ASSERT_TRUE(pump_until([&] { return disconnects_seen(CLIENT_TYPE_COMMAND) == row.unknown_lines; }));
            EXPECT_EQ(log.count_containing("Unknown client 0 disconnected"), row.unknown_lines);
        }
        peer_finish(&peer, 5000);

        prp_test_client_t first;
        prp_test_client_t second;
        // Both new clients must connect and be mapped, which needs the departed peer's transport
        // slot to be back.
        ASSERT_EQ(connect(&first, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
        ASSERT_EQ(connect(&second, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
        pris_handle_t handle;
        EXPECT_TRUE(find(CLIENT_TYPE_COMMAND, first.client_id, &handle));
        EXPECT_TRUE(find(CLIENT_TYPE_COMMAND, second.client_id, &handle));
        // After this pump nothing is left to handle, so a zero-timeout wait times out.
        pump();
        EXPECT_EQ(wait_servers(0), TRANSPORT_ERROR_TIMED_OUT);

        first.close();
        second.close();
        // The row ends only once both departures have emptied the map, so the next row starts with
        // a free channel.
        ASSERT_TRUE(pump_until([&] { return server->handles_by_ids.counts[CLIENT_TYPE_COMMAND] == 0; }));
        pump();
    }
}

// ---- Listening and creation --------------------------------------------------

std::string proc_net_unix() {
    // This reads the kernel's list of unix sockets, where abstract socket names are shown with a
    // leading '@'.
    std::ifstream file("/proc/net/unix");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(pris_server, listening_twice_does_nothing) {
    create_and_listen();
    // A second listen succeeds but writes no second line, and the command channel's abstract
    // socket is present.
    EXPECT_TRUE(server_listen(server));
    EXPECT_EQ(log.count_containing("Server listening for incoming connections"), 1u);
    EXPECT_NE(proc_net_unix().find("@" + name + "-cmd"), std::string::npos);
}

TEST_F(pris_server, refused_url_leaves_no_channel_open) {
    struct row_t {
        const char* what;
        std::string* url;
        const char* line;
    };
    const row_t rows[] = {
        {"timesync", &timesync_url, "Failed to accept incoming timesync connections (reason: TRANSPORT_ERROR_INTERNAL)"},
        {"command", &command_url, "Failed to accept incoming command connections (reason: TRANSPORT_ERROR_INTERNAL)"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        // The URL is swapped for a scheme the transport refuses and restored after the row, so the
        // next row sees the original.
        const std::string kept = *row.url;
        *row.url = "qarel-qvr-prp://" + name;
        ASSERT_TRUE(create());
        // Listening fails with TRANSPORT_ERROR_INTERNAL, and the checks below expect none of the
        // three sockets to remain, including any opened before the failing channel.
        EXPECT_FALSE(server_listen(server));
        EXPECT_EQ(log.count_containing(row.line), 1u);
        const std::string sockets = proc_net_unix();
        for (const char* suffix : {"-cmd", "-sub", "-ts"}) {
            EXPECT_EQ(sockets.find("@" + name + suffix), std::string::npos) << suffix;
        }
        // The server is destroyed here so that create() in the next row starts from a null
        // pointer.
        server_destroy(server);
        server = nullptr;
        *row.url = kept;
    }
}

TEST_F(pris_server, long_url_fails_creation) {
    command_url = "prp-internal://" + std::string(256 - 15, 'x');
    ASSERT_EQ(command_url.size(), 256u);
    EXPECT_FALSE(create());
    // A failed create leaves the out-pointer null.
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(log.count_containing("Failed to create server, too long command URL (" + command_url + ")"), 1u);
    command_url.pop_back();
    EXPECT_TRUE(create());
}

TEST_F(pris_server, creation_argument_lines) {
    const pris_log_t sink = log.sink();
    // Without a log sink the call fails and can write nothing.
    EXPECT_FALSE(server_create(&server, "a", "b", "c", nullptr, {}, allocator.alloc(), nullptr));
    pris_custom_alloc_t no_malloc = allocator.alloc();
    no_malloc.malloc_func = nullptr;
    EXPECT_FALSE(server_create(&server, "a", "b", "c", &sink, {}, no_malloc, nullptr));
    pris_custom_alloc_t no_free = allocator.alloc();
    no_free.free_func = nullptr;
    EXPECT_FALSE(server_create(&server, "a", "b", "c", &sink, {}, no_free, nullptr));
    // A null out-pointer for the server fails and is logged as the invalid "server" parameter.
    EXPECT_FALSE(server_create(nullptr, "a", "b", "c", &sink, {}, allocator.alloc(), nullptr));
    // Each missing allocator function is named in a line of its own, matched here exactly as the
    // server spells it.
    EXPECT_EQ(log.count_containing("Invalid paramter (custom_alloc.malloc_func)"), 1u);
    EXPECT_EQ(log.count_containing("Invalid paramter (custom_alloc.free_func)"), 1u);
    EXPECT_EQ(log.count_containing("Invalid parameter (server)"), 1u);

    // Only the time-sync buffer's size is refused, so creation fails part way. TearDown's live
    // count then shows that everything taken before the failure was given back.
    allocator.refuse = [](size_t size) { return size == SERVER_TIMESYNC_BUFFER_SIZE; };
    EXPECT_FALSE(create());
    EXPECT_EQ(log.count_containing("Failed to allocate outgoing_buffer (size : 128)"), 1u);
    allocator.refuse = nullptr;
}

// ---- Serialising -----------------------------------------------------------

TEST_F(pris_server, serialise_grows_by_doubling_and_keeps_the_size) {
    ASSERT_TRUE(create());
    recording_log codec_log;
    std::vector<uint8_t> data(10'000, 0x5a);
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    message.payload.command_request.command = PRP_COMMAND_ENUM_CUSTOM;
    // The 10'000-byte custom payload needs more room than the channel's starting buffer offers.
    message.payload.command_request.request.custom = {1, data.data(), data.size()};
    size_t size = 0;
    ASSERT_TRUE(server_serialize(server, CLIENT_TYPE_COMMAND, &message, codec_log.setup(), &size));
    EXPECT_GT(size, 10'000u);
    // The buffer doubles until the message fits, ending at 16'384 for a message just over 10'000
    // bytes.
    EXPECT_EQ(server->channels[CLIENT_TYPE_COMMAND].outgoing_capacity, 16'384u);

    message.payload.command_request.request.custom.data_size = 10;
    // A small message keeps the grown capacity, and the subscription channel's buffer keeps its
    // own starting size.
    ASSERT_TRUE(server_serialize(server, CLIENT_TYPE_COMMAND, &message, codec_log.setup(), &size));
    EXPECT_EQ(server->channels[CLIENT_TYPE_COMMAND].outgoing_capacity, 16'384u);
    EXPECT_EQ(server->channels[CLIENT_TYPE_SUBSCRIPTION].outgoing_capacity, SERVER_SUBSCRIPTION_BUFFER_SIZE);

    // A null message fails, with a quoted "Invalid parameter" line.
    EXPECT_FALSE(server_serialize(server, CLIENT_TYPE_COMMAND, nullptr, codec_log.setup(), &size));
    EXPECT_EQ(log.count_containing("\"Invalid parameter\""), 1u);
}

// ---- Field of use ----------------------------------------------------------

TEST_F(pris_server, field_of_use_is_the_largest) {
    create_and_listen();
    // With no command client connected, the field of use is 0.
    EXPECT_EQ(server_get_field_of_use(server), 0);
    prp_test_client_t clients[2];
    const prp_field_of_use_t uses[2] = {PRP_FIELD_OF_USE_1, PRP_FIELD_OF_USE_2};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(connect(&clients[i], CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
        pris_handle_t handle;
        ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, clients[i].client_id, &handle));
        scoped_handle_wrapper_t<command_client_t> held(server, handle);
        ASSERT_NE(held.record, nullptr);
        // The value is written straight into the record while its handle is held.
        held.record->field_of_use = uses[i];
    }
    // The larger of the two values, 2, is reported.
    EXPECT_EQ(server_get_field_of_use(server), 2);
}

// This platform's transport servers hand out no descriptor.
TEST_F(pris_server, descriptors_are_not_handed_out) {
    create_and_listen();
    // fd holds 5 before the call; only the false result and the log lines are checked.
    int fd = 5;
    EXPECT_FALSE(server_get_fd(server, "x_command_request", &fd));
    EXPECT_FALSE(server_release_fd(server, 5));
    // The expected lines quote the server's wording exactly.
    EXPECT_EQ(log.count_containing("server_get_fd did not found fd for name x_command_request"), 1u);
    EXPECT_EQ(log.count_containing("server_release_fd did not found 5"), 1u);
}

// ---- Credentials -------------------------------------------------------------

TEST_F(pris_server, client_credentials_are_the_kernels) {
    create_and_listen();
    prp_test_client_t client;
    ASSERT_EQ(connect(&client, CLIENT_TYPE_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
    transport_peer_credentials_t peer{};
    // The client is this very process, so the kernel's pid and uid for the connection match getpid
    // and getuid.
    ASSERT_TRUE(server_get_client_credentials(server, CLIENT_TYPE_TIMESYNC, client.client_id, &peer));
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, getuid());
    // An id with no time-sync connection behind it fails.
    EXPECT_FALSE(server_get_client_credentials(server, CLIENT_TYPE_TIMESYNC, 1, &peer));
    // The command channel has no client with this id, and the output pointer is null, so the call
    // fails.
    EXPECT_FALSE(server_get_client_credentials(server, CLIENT_TYPE_COMMAND, client.client_id, nullptr));
}

}  // namespace
