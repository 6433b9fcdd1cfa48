// Two threads on one server, as the two pumps of the embedded service: the
// test thread connects and disconnects clients, another acquires slots,
// sends to them, reads the field of use and tears pairs down from inside an
// acquired slot. Then the shape of a handle retired while its peer leaves,
// played step by step.
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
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
    held.destroy_handle();
    server_destroy_handle(server, paired, CLIENT_TYPE_COMMAND);
}

void drop_command_from_acquired(server_t* server, pris_handle_t handle) {
    scoped_handle_wrapper_t<command_client_t> held(server, handle);
    if (held.record == nullptr) {
        return;
    }
    const pris_handle_t paired = held.record->paired_subscription;
    held.destroy_handle();
    server_destroy_handle(server, paired, CLIENT_TYPE_SUBSCRIPTION);
}

TEST_F(pris_server_threads, connect_and_disconnect_while_another_thread_sends) {
    create_and_listen();
    std::atomic<long> sends{0};
    // Joined by its destructor before an assertion that fails can leave
    // the fixture's server to its tear-down.
    std::jthread sender([&](std::stop_token stop) {
        const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (unsigned turn = 0; !stop.stop_requested(); ++turn) {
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
            // The other thread may have dropped either already.
            scoped_handle_wrapper_t<subscription_client_t> held_subscription(server, s);
            if (held_subscription.record != nullptr) {
                held_subscription.record->paired_command = c;
            }
            held_subscription.internal_release();
            scoped_handle_wrapper_t<command_client_t> held_command(server, c);
            if (held_command.record != nullptr) {
                held_command.record->paired_subscription = s;
                held_command.record->field_of_use = PRP_FIELD_OF_USE_2;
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
    sender.request_stop();
    sender.join();
    EXPECT_GT(rounds, 0);
    server_destroy(server);
    server = nullptr;
    EXPECT_EQ(allocator.counting.allocations, allocator.counting.frees);
}

// ---- A handle retired while its peer leaves ----------------------------------

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The scheduler's word on a thread of this process: 'S' while it sleeps, as
// one waiting for a mutex does.
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// A flag that one thread raises and another waits for; a stop request from
// a jthread's destructor ends the wait too.
struct signal_t {
    std::mutex lock;
    std::condition_variable_any changed;
    bool raised = false;

    void raise() {
        std::lock_guard<std::mutex> hold(lock);
        raised = true;
        changed.notify_all();
    }
    void wait(std::stop_token stop) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, stop, [this] { return raised; });
    }
    bool is_raised() {
        std::lock_guard<std::mutex> hold(lock);
        return raised;
    }
};

template <typename Done>
bool wait_for(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// One thread holds a command client's slot (as a sender in mid-send does),
// a second destroys that handle, the peer leaves and the pump takes its
// departure in, then a new client takes the same transport slot. The new
// client must stay connected, mapped once, and receive what is sent to it:
// the departed client's retirement must not land on it.
TEST_F(pris_server_threads, a_handle_retired_while_its_peer_leaves_spares_the_next_client_of_its_slot) {
    create_and_listen();
    prp_test_client_t first;
    ASSERT_EQ(connect(&first, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    pris_handle_t first_handle;
    ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, first.client_id, &first_handle));

    signal_t held;
    signal_t release;
    std::atomic<pid_t> destroyer_id{0};
    std::atomic<pid_t> pump_id{0};
    std::atomic<bool> pumped{false};
    // The threads are made below; their joins run after the slot is let go,
    // whichever assertion ends the test: the destroyer and the pump may wait
    // for the held slot, and a join before the release would never return.
    std::jthread holder;
    std::jthread destroyer;
    std::jthread pumper;
    struct release_at_exit {
        signal_t& release;
        ~release_at_exit() { release.raise(); }
    } release_guard{release};

    holder = std::jthread([&](std::stop_token stop) {
        scoped_handle_wrapper_t<command_client_t> slot(server, first_handle);
        held.raise();
        release.wait(stop);
    });
    held.wait({});

    destroyer = std::jthread([&] {
        destroyer_id = this_thread_id();
        server_destroy_handle(server, first_handle, CLIENT_TYPE_COMMAND);
    });
    // Asleep: waiting for the held slot, whatever it did before.
    ASSERT_TRUE(wait_for([&] { return destroyer_id != 0 && thread_state(destroyer_id) == 'S'; }));

    // The peer leaves; the pump, on a thread of its own, takes the departure
    // in and cleans up. Where it must wait for the held slot, the holder lets
    // it go once the pump sleeps inside the departure.
    first.close();
    pumper = std::jthread([&] {
        pump_id = this_thread_id();
        pumped = pump_until([&] { return disconnects_left.load() == 1; });
    });
    ASSERT_TRUE(wait_for([&] {
        return disconnects_left.load() == 1 ||
               (disconnects_entered.load() == 1 && thread_state(pump_id) == 'S');
    }));
    if (disconnects_left.load() == 0) {
        release.raise();
    }
    pumper.join();
    ASSERT_TRUE(pumped);

    // The next client: the transport gives it the departed one's slot.
    prp_test_client_t next;
    ASSERT_EQ(connect(&next, CLIENT_TYPE_COMMAND), TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(next.client_id, first.client_id);
    release.raise();
    holder.join();
    destroyer.join();
    for (int i = 0; i < 5; ++i) {
        pump();
    }

    EXPECT_EQ(mapped_count(CLIENT_TYPE_COMMAND), 1);
    pris_handle_t next_handle;
    ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, next.client_id, &next_handle));
    const uint8_t bytes[4] = {0x47, 0x11, 0x47, 0x11};
    {
        scoped_handle_wrapper_t<command_client_t> slot(server, next_handle);
        ASSERT_NE(slot.record, nullptr);
        EXPECT_EQ(slot.record->client_id, next.client_id);
        ASSERT_EQ(transport_server_send(server->channels[CLIENT_TYPE_COMMAND].transport, bytes, sizeof bytes,
                                        slot.record->client_id, 1'000'000),
                  TRANSPORT_ERROR_NO_ERROR);
    }
    std::vector<uint8_t> received;
    transport_error_t link = TRANSPORT_ERROR_NO_ERROR;
    ASSERT_TRUE(pump_until([&] {
        link = transport_client_receive(
            next.client,
            [](const void* data, size_t size, void* user) {
                auto* out = static_cast<std::vector<uint8_t>*>(user);
                out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
                return true;
            },
            &received);
        return received.size() >= sizeof bytes || link != TRANSPORT_ERROR_NO_ERROR;
    }));
    EXPECT_EQ(link, TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(received, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
}

}  // namespace
