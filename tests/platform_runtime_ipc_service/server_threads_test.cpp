// Two threads on one server, as the two pumps of the embedded service: the
// test thread connects and disconnects clients, another acquires slots,
// sends to them, reads the field of use and tears pairs down from inside an
// acquired slot.
#include <thread>

#include "server_fixtures.h"

namespace {

using pris_server_threads = server_fixture_t;

// What the subscription pump does when a send fails: tear the pair down from
// inside the acquired slot.
void drop_from_acquired(server_t* server, pris_handle_t handle) {
    scoped_handle_wrapper_t<subscription_client_t> held(server, handle);
    if (held.record == nullptr) {
        return;
    }
    const pris_handle_t paired = held.record->paired_command;
    server_destroy_acquired_subscription_handle(server, handle, held.record);
    held.release_for_good();
    server_destroy_handle(server, paired, CLIENT_TYPE_COMMAND);
}

void drop_command_from_acquired(server_t* server, pris_handle_t handle) {
    scoped_handle_wrapper_t<command_client_t> held(server, handle);
    if (held.record == nullptr) {
        return;
    }
    const pris_handle_t paired = held.record->paired_subscription;
    server_destroy_acquired_command_handle(server, handle, held.record);
    held.release_for_good();
    server_destroy_handle(server, paired, CLIENT_TYPE_SUBSCRIPTION);
}

TEST_F(pris_server_threads, connect_and_disconnect_while_another_thread_sends) {
    create_and_listen();
    std::atomic<bool> stop{false};
    std::atomic<long> sends{0};
    std::thread sender([&] {
        const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (unsigned turn = 0; !stop.load(); ++turn) {
            for (int id = 0; id < SERVER_MAX_CLIENTS; ++id) {
                pris_handle_t handle;
                if (server_find_client_handle_by_id(server, CLIENT_TYPE_SUBSCRIPTION, id, &handle)) {
                    {
                        scoped_handle_wrapper_t<subscription_client_t> held(server, handle);
                        if (held.record != nullptr) {
                            transport_server_send(server->channels[CLIENT_TYPE_SUBSCRIPTION].transport, bytes,
                                                  sizeof bytes, held.record->client_id, 0);
                            sends.fetch_add(1);
                        }
                    }
                    if (turn % 97 == 0) {
                        drop_from_acquired(server, handle);
                    }
                }
                if (turn % 89 == 0 &&
                    server_find_client_handle_by_id(server, CLIENT_TYPE_COMMAND, id, &handle)) {
                    drop_command_from_acquired(server, handle);
                }
            }
            server_get_field_of_use(server);
        }
    });

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        prp_test_client_t command;
        prp_test_client_t subscription;
        prp_test_client_t timesync;
        ASSERT_EQ(connect(&command, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
        ASSERT_EQ(connect(&subscription, CLIENT_TYPE_SUBSCRIPTION), TRANSPORT_ERROR_NO_ERROR);
        ASSERT_EQ(connect(&timesync, CLIENT_TYPE_TIMESYNC), TRANSPORT_ERROR_NO_ERROR);
        pris_handle_t c;
        pris_handle_t s;
        if (find(CLIENT_TYPE_COMMAND, command.client_id, &c) && find(CLIENT_TYPE_SUBSCRIPTION, subscription.client_id, &s)) {
            scoped_handle_wrapper_t<command_client_t> held_command(server, c);
            scoped_handle_wrapper_t<subscription_client_t> held_subscription(server, s);
            if (held_command.record != nullptr && held_subscription.record != nullptr) {
                held_command.record->paired_subscription = s;
                held_command.record->field_of_use = PRP_FIELD_OF_USE_2;
                held_subscription.record->paired_command = c;
            }
        }
        for (int i = 0; i < 5; ++i) {
            pump();
        }
        (rounds % 2 == 0 ? command : subscription).close();
        timesync.close();
        ASSERT_TRUE(pump_until([&] {
            for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
                if (mapped_count(static_cast<client_type_t>(type)) != 0) {
                    return false;
                }
            }
            return true;
        }));
        ++rounds;
    }
    stop.store(true);
    sender.join();
    EXPECT_GT(rounds, 0);
    server_destroy(server);
    server = nullptr;
    EXPECT_EQ(allocator.counting.allocations, allocator.counting.frees);
}

}  // namespace
