// One server_t run in the test thread: real transport clients connect to its
// three channels, and the pump that their handshakes call processes the
// transport servers with an owner callback that does what the service's
// transport event handlers do.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server.h"
#include "service_fixtures.h"
#include "statistics.h"

constexpr size_t PRP_CLIENT_BLOCK_SIZE = 4748;
constexpr uint64_t HANDSHAKE_TIMEOUT_US = 5'000'000;

inline std::string unique_server_name(const char* tag) {
    static std::atomic<int> counter{0};
    return "pris-server-test-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(counter++);
}

// Refuses a block when refuse says so; everything else as the counting one.
struct refusing_allocator_t {
    counting_allocator_t counting;
    std::function<bool(size_t)> refuse;

    static void* allocate(void* user, size_t size) {
        auto* self = static_cast<refusing_allocator_t*>(user);
        if (self->refuse && self->refuse(size)) {
            return nullptr;
        }
        return counting_allocator_t::allocate(&self->counting, size);
    }
    static void release(void* user, void* block) {
        counting_allocator_t::release(&static_cast<refusing_allocator_t*>(user)->counting, block);
    }
    pris_custom_alloc_t alloc() { return pris_custom_alloc_t{this, allocate, release}; }
    size_t live() {
        std::lock_guard<std::mutex> guard(counting.lock);
        return counting.live.size();
    }
};

struct server_event_t {
    client_type_t type;
    uint32_t event;
    int client;
};

struct channel_user_t {
    struct server_fixture_t* fixture;
    client_type_t type;
};

// A transport client of one channel, in the block size callers give.
struct prp_test_client_t {
    alignas(16) unsigned char memory[PRP_CLIENT_BLOCK_SIZE]{};
    transport_client_t* client = nullptr;
    int client_id = -1;  // as the server's handshake named it

    prp_test_client_t() = default;
    prp_test_client_t(const prp_test_client_t&) = delete;
    prp_test_client_t& operator=(const prp_test_client_t&) = delete;
    ~prp_test_client_t() { close(); }
    void close() {
        if (client != nullptr) {
            transport_client_destroy(client);
            client = nullptr;
        }
    }
};

struct server_fixture_t : ::testing::Test {
    pris_recorder_t log;
    refusing_allocator_t allocator;
    pris_statistics_logger_t* statistics = nullptr;
    server_t* server = nullptr;
    std::string name = unique_server_name("dev");
    std::string command_url = "prp-internal://" + name + "-cmd";
    std::string subscription_url = "prp-internal://" + name + "-sub";
    std::string timesync_url = "prp-internal://" + name + "-ts";
    channel_user_t users[CLIENT_TYPE_COUNT] = {
        {this, CLIENT_TYPE_COMMAND}, {this, CLIENT_TYPE_SUBSCRIPTION}, {this, CLIENT_TYPE_TIMESYNC}};
    std::vector<server_event_t> events;
    std::vector<pris_handle_t> disconnect_results;
    // Around each server_on_client_disconnected, for a test that must know
    // whether the pump is inside one.
    std::atomic<int> disconnects_entered{0};
    std::atomic<int> disconnects_left{0};
    // Cleared by a test that lets what one pass of the service would see
    // pile up: no transport client is closed until the server goes.
    bool clean_up = true;

    void TearDown() override {
        if (server != nullptr) {
            server_destroy(server);
            server = nullptr;
        }
        EXPECT_EQ(allocator.live(), 0u) << "a record or buffer was not given back";
        EXPECT_EQ(allocator.counting.bad_frees, 0u);
    }

    bool create() {
        const pris_log_t sink = log.sink();
        return server_create(&server, command_url.c_str(), subscription_url.c_str(), timesync_url.c_str(), &sink,
                             logging_setup{nullptr, nullptr, "pris", nullptr}, allocator.alloc(), statistics);
    }
    void create_and_listen() {
        ASSERT_TRUE(create());
        ASSERT_TRUE(server_listen(server));
    }

    static transport_callback_result_t on_event(const transport_server_event_t* event, transport_handshake_data_t* item,
                                                void* user) {
        auto* channel = static_cast<channel_user_t*>(user);
        server_fixture_t* self = channel->fixture;
        switch (event->type) {
        case TRANSPORT_SERVER_EVENT_ITEM_WANTED:
            if (item->kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
                if (!server_admit_client(self->server, channel->type, event->item.client)) {
                    return TRANSPORT_CALLBACK_REFUSE;
                }
                item->value.client_id = static_cast<uint32_t>(event->item.client);
            } else if (channel->type == CLIENT_TYPE_COMMAND) {
                item->value.text = item->kind == TRANSPORT_HANDSHAKE_FIRST_STRING ? self->server->subscription_url
                                                                                   : self->server->timesync_url;
            }
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_CONNECTED:
            self->events.push_back({channel->type, event->type, event->connected.client});
            server_on_client_connected(self->server, channel->type, event->connected.client,
                                       static_cast<int>(event->connected.pid));
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_DISCONNECTED:
            self->events.push_back({channel->type, event->type, event->disconnected.client});
            self->disconnects_entered.fetch_add(1);
            self->disconnect_results.push_back(
                server_on_client_disconnected(self->server, channel->type, event->disconnected.client));
            self->disconnects_left.fetch_add(1);
            return TRANSPORT_CALLBACK_ACCEPT;
        default: return TRANSPORT_CALLBACK_ACCEPT;
        }
    }

    // One pass of the incoming-data step, without its wait.
    void process_transports() {
        for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
            transport_server_t* transport = server->channels[type].transport;
            if (transport != nullptr) {
                transport_server_process(transport, on_event, &users[type]);
            }
        }
    }
    void pump() {
        process_transports();
        if (clean_up) {
            server_cleanup_pending_clients(server);
        }
    }
    static void pump_callback(void* user) { static_cast<server_fixture_t*>(user)->pump(); }

    // Waits on the three transport servers at most timeout_us.
    transport_error_t wait_servers(uint64_t timeout_us) {
        transport_wait_object_t* objects[CLIENT_TYPE_COUNT];
        for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
            objects[type] = transport_server_get_wait_object(server->channels[type].transport);
        }
        return transport_wait(objects, CLIENT_TYPE_COUNT, timeout_us, nullptr);
    }

    // Pumps until done() holds, at most a generous time.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            wait_servers(20'000);
            pump();
        }
        return true;
    }

    static void on_handshake(const transport_handshake_data_t* items, int count, void* user) {
        if (count > 0 && items[0].kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
            static_cast<prp_test_client_t*>(user)->client_id = static_cast<int>(items[0].value.client_id);
        }
    }

    const std::string& url_of(client_type_t type) const {
        return type == CLIENT_TYPE_COMMAND ? command_url
               : type == CLIENT_TYPE_SUBSCRIPTION ? subscription_url
                                                  : timesync_url;
    }

    // Connects through the PRP handshake while this thread pumps the server.
    transport_error_t connect(prp_test_client_t* client, client_type_t type) {
        static constexpr transport_mode_t MODES[] = {TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_MODE_PRP_SUBSCRIPTION,
                                                     TRANSPORT_MODE_PRP_TIMESYNC};
        return transport_client_create(&client->client, url_of(type).c_str(), MODES[type], HANDSHAKE_TIMEOUT_US,
                                       on_handshake, client, pump_callback, this, client->memory,
                                       sizeof client->memory, logging_setup{nullptr, nullptr, "test", nullptr});
    }

    bool find(client_type_t type, int client_id, pris_handle_t* out) {
        return server_find_client_handle_by_id(server, type, client_id, out);
    }

    // What the device-connect command does for a command and a subscription
    // client of one process. One slot at a time: the service nests a command
    // slot inside a subscription slot, never the reverse.
    void pair(pris_handle_t command, pris_handle_t subscription) {
        {
            scoped_handle_wrapper_t<subscription_client_t> s(server, subscription);
            ASSERT_NE(s.record, nullptr);
            s.record->paired_command = command;
        }
        scoped_handle_wrapper_t<command_client_t> c(server, command);
        ASSERT_NE(c.record, nullptr);
        c.record->paired_subscription = subscription;
        c.record->handshake_complete = true;
    }

    // Under the map mutex: another thread may change the map.
    int mapped_count(client_type_t type) {
        sif_mutex_lock(server->handles_by_ids.mutex);
        const int count = server->handles_by_ids.counts[type];
        sif_mutex_unlock(server->handles_by_ids.mutex);
        return count;
    }

    size_t disconnects_seen(client_type_t type) const {
        size_t n = 0;
        for (const server_event_t& e : events) {
            n += e.type == type && e.event == TRANSPORT_SERVER_EVENT_DISCONNECTED ? 1 : 0;
        }
        return n;
    }
};
