// One service device on a hand-filled instance over the fake platform module:
// real transport clients connect to its three channels, and the pump that
// their handshakes call runs the device's servers with an owner callback that
// does what the service's transport event handlers do.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device.h"
#include "fake_platmod.h"
#include "server_fixtures.h"

// Fixture that builds one device the way the service does, connects real transport clients to it
// and drives its servers on the test thread. TearDown then checks that every message and every
// allocated block came back.
struct device_fixture_t : ::testing::Test {
    pris_recorder_t log;
    // Checked at teardown: live() must be zero and counting.bad_frees must stay zero.
    refusing_allocator_t allocator;
    // A 64 KiB backing store for the fake platform module.
    std::vector<uint8_t> platmod_memory = std::vector<uint8_t>(1 << 16);
    // Zero-initialized, so sif and devices start null and url_base is terminated after the copy in
    // make.
    pris_t pris{};
    device_t* device = nullptr;

    void TearDown() override { destroy(); }

    // Undoes make in reverse order and clears each pointer, so an early call from a test leaves
    // nothing for TearDown to repeat.
    void destroy() {
        if (device != nullptr) {
            // The reset empties the rings: what is still lent after it was lost.
            device_reset(device);
            // Once the rings are empty, all MESSAGE_POOL_SIZE messages must be free. A shortfall
            // means a message was lent out and never returned.
            EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE) << "a message was not returned";
            device_destroy(device);
            device = nullptr;
        }
        if (pris.sif != nullptr) {
            sif_context_destroy(pris.sif);
            pris.sif = nullptr;
        }
        // Runs after every release, so any block still counted as live was never given back.
        EXPECT_EQ(allocator.live(), 0u) << "a block was not given back";
        EXPECT_EQ(allocator.counting.bad_frees, 0u);
    }

    // The instance as the service's creation would fill it, without its threads.
    void make(bool threaded, fake_platmod_profile_t profile = FAKE_PLATMOD_PROFILE_VOCABULARY) {
        fake_platmod_reset();
        pris.log = log.sink();
        pris.allocator = allocator.alloc();
        // The two logging setups route the common log and the prp log into the instance's log
        // sink.
        pris.logging = logging_setup{common_log_to_pris_log, nullptr, "pris", &pris};
        pris.prp_logging = logging_setup{prp_log_to_pris_log, nullptr, "prp", &pris};
        pris.threaded = threaded;
        // A counter shared by every fixture, combined with the process id, gives each device URLs
        // that differ across tests and across processes running at the same time.
        static std::atomic<int> counter{0};
        std::string base = std::string(threaded ? "qarel-prp://" : "prp-embedded://") + "t" +
                           std::to_string(getpid()) + "-" + std::to_string(counter++) + "-";
        // Copies at most sizeof - 1 characters; the last byte stays zero from pris{}.
        strncpy(pris.url_base, base.c_str(), sizeof(pris.url_base) - 1);
        pris.sif = sif_context_create(1, 7, 4, pris.sif_memory, sizeof(pris.sif_memory));
        ASSERT_NE(pris.sif, nullptr);
        pris.list_mutex = sif_mutex_create(pris.sif);
        pris.command_sender.send_event = sif_event_create(pris.sif, 1);
        pris.subscription_sender.send_event = sif_event_create(pris.sif, 1);
        pris.timesync_sender.send_event = sif_event_create(pris.sif, 1);
        platmod_create_config_t config{};
        config.memory = platmod_memory.data();
        config.memory_size = platmod_memory.size();
        ASSERT_EQ(platmod_create(&pris.platmod, &config), PLATMOD_ERROR_NO_ERROR);
        device_list_change_data_t entry{};
        entry.handle = 0;
        // The report for the chosen profile is built straight into the entry, with handle 0, in
        // the form the device list callback would deliver it.
        fake_platmod_build_report(profile, &entry.data);
        ASSERT_TRUE(device_create(&pris, &entry));
        // The fixture takes the new device from the head of pris.devices.
        device = pris.devices;
        if (device->command_thread != nullptr) {
            // Tests run the command processing themselves, one step at a time.
            sif_simp_event_signal(device->stop_event);
            sif_simp_event_signal(device->command_event);
            // The thread exits after seeing the stop signal. Clearing the pointer keeps anything
            // later from joining it a second time.
            ASSERT_EQ(sif_thread_join(device->command_thread), 0);
            device->command_thread = nullptr;
            // Short waits take back the signals just set, so both events start the test
            // unsignalled.
            sif_simp_event_timedwait(device->stop_event, 1, 0);
            sif_simp_event_timedwait(device->command_event, 1, 0);
        }
        // Listening starts last, once the device is complete, so no client can arrive at a
        // half-built device.
        ASSERT_TRUE(server_listen(device->server));
    }

    // User data for on_event: which fixture the event belongs to and which of the three client
    // types it concerns.
    struct channel_t {
        device_fixture_t* fixture;
        client_type_t type;
    };

    // Owner callback for the transport servers, doing what the service's transport event handlers
    // do. It returns ACCEPT for every event except data arriving on the subscription channel.
    static transport_callback_result_t on_event(const transport_server_event_t* event, transport_handshake_data_t* item,
                                                void* user) {
        auto* channel = static_cast<channel_t*>(user);
        device_fixture_t* self = channel->fixture;
        device_t* device = self->device;
        switch (event->type) {
        case TRANSPORT_SERVER_EVENT_ITEM_WANTED:
            // The client id item carries the server's client number. The client stores it in
            // on_handshake, and connect uses it to find the handle.
            if (item->kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
                item->value.client_id = static_cast<uint32_t>(event->item.client);
            } else if (channel->type == CLIENT_TYPE_COMMAND) {
                // Only command clients receive the other two URLs: the first string is the
                // subscription URL, and any other text item is the timesync URL.
                item->value.text = item->kind == TRANSPORT_HANDSHAKE_FIRST_STRING ? device->subscription_url
                                                                                   : device->timesync_url;
            }
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_CONNECTED:
            device_on_client_connected(device, channel->type, event->connected.client,
                                       static_cast<int>(event->connected.pid));
            return TRANSPORT_CALLBACK_ACCEPT;
        case TRANSPORT_SERVER_EVENT_DISCONNECTED: {
            // A disconnect returns the paired handle, and unless the channel is timesync, every
            // subscription of that pair is dropped.
            pris_handle_t paired = device_on_client_disconnected(device, channel->type, event->disconnected.client);
            if (channel->type != CLIENT_TYPE_TIMESYNC) {
                device_unsubscribe_all(device, paired);
            }
            return TRANSPORT_CALLBACK_ACCEPT;
        }
        case TRANSPORT_SERVER_EVENT_DATA:
            if (channel->type == CLIENT_TYPE_COMMAND) {
                device_deserialize_incoming_data_command(device, event->data.client, event->data.data,
                                                         event->data.size);
            } else if (channel->type == CLIENT_TYPE_TIMESYNC) {
                device_deserialize_incoming_data_timesync(device, event->data.client, event->data.data,
                                                          event->data.size);
            } else {
                // Data from subscription clients is refused.
                return TRANSPORT_CALLBACK_REFUSE;
            }
            return TRANSPORT_CALLBACK_ACCEPT;
        default: return TRANSPORT_CALLBACK_ACCEPT;
        }
    }

    // pump indexes this array by client type, so the entries must stay in the order command,
    // subscription, timesync.
    channel_t users[CLIENT_TYPE_COUNT] = {
        {this, CLIENT_TYPE_COMMAND}, {this, CLIENT_TYPE_SUBSCRIPTION}, {this, CLIENT_TYPE_TIMESYNC}};

    // One round over every channel that has a transport, followed by cleanup of pending clients.
    void pump() {
        for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
            transport_server_t* transport = device->server->channels[type].transport;
            if (transport != nullptr) {
                transport_server_process(transport, on_event, &users[type]);
            }
        }
        server_cleanup_pending_clients(device->server);
    }
    // Given to each transport client, so a client waiting for its handshake drives the server on
    // the same thread instead of blocking it.
    static void pump_callback(void* user) { static_cast<device_fixture_t*>(user)->pump(); }

    // Pumps until done() holds, checking it before each round. Returns false after 20 seconds so
    // that a stuck handshake fails the test instead of hanging it.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            transport_wait_object_t* objects[CLIENT_TYPE_COUNT];
            for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
                objects[type] = transport_server_get_wait_object(device->server->channels[type].transport);
            }
            // Waits until one of the three channels is ready or the timeout passes, then runs a
            // round.
            transport_wait(objects, CLIENT_TYPE_COUNT, 20'000, nullptr);
            pump();
        }
        return true;
    }

    static void on_handshake(const transport_handshake_data_t* items, int count, void* user) {
        // Only a leading client id item is taken; any other handshake leaves client_id as it was.
        if (count > 0 && items[0].kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
            static_cast<prp_test_client_t*>(user)->client_id = static_cast<int>(items[0].value.client_id);
        }
    }

    // Any type other than command or subscription gives the timesync URL.
    const char* url_of(client_type_t type) const {
        return type == CLIENT_TYPE_COMMAND        ? device->command_url
               : type == CLIENT_TYPE_SUBSCRIPTION ? device->subscription_url
                                                  : device->timesync_url;
    }

    void connect(prp_test_client_t* client, client_type_t type) {
        // Indexed by client type, in the same order as users.
        static constexpr transport_mode_t MODES[] = {TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_MODE_PRP_SUBSCRIPTION,
                                                     TRANSPORT_MODE_PRP_TIMESYNC};
        ASSERT_EQ(transport_client_create(&client->client, url_of(type), MODES[type], HANDSHAKE_TIMEOUT_US,
                                          on_handshake, client, pump_callback, this, client->memory,
                                          sizeof client->memory, logging_setup{nullptr, nullptr, "test", nullptr}),
                  TRANSPORT_ERROR_NO_ERROR);
        pris_handle_t handle;
        // The connection counts as complete once the server holds a handle for the id that the
        // handshake gave the client.
        ASSERT_TRUE(pump_until([&] { return server_find_client_handle_by_id(device->server, type, client->client_id,
                                                                            &handle); }));
    }

    pris_handle_t handle_of(client_type_t type, const prp_test_client_t& client) {
        // PRIS_HANDLE_NONE is kept when the server does not know the id.
        pris_handle_t handle = PRIS_HANDLE_NONE;
        server_find_client_handle_by_id(device->server, type, client.client_id, &handle);
        return handle;
    }

    // A command client and its subscription client, paired as the device
    // connect does; handshake complete unless told otherwise.
    struct pair_t {
        prp_test_client_t command;
        prp_test_client_t subscription;
        pris_handle_t command_handle;
        pris_handle_t subscription_handle;
    };
    // With paired false, both clients still connect and their handles are found, but neither
    // record points to the other.
    void connect_pair(pair_t* pair, bool handshake = true, bool paired = true) {
        connect(&pair->command, CLIENT_TYPE_COMMAND);
        connect(&pair->subscription, CLIENT_TYPE_SUBSCRIPTION);
        find_handles(pair);
        if (paired) {
            pair_up(pair, handshake);
        }
    }
    void find_handles(pair_t* pair) {
        pair->command_handle = handle_of(CLIENT_TYPE_COMMAND, pair->command);
        pair->subscription_handle = handle_of(CLIENT_TYPE_SUBSCRIPTION, pair->subscription);
    }
    // Pairs two connected clients whose handles were found.
    void pair_up(pair_t* pair, bool handshake = true) {
        // One slot at a time: the service nests a command slot inside a
        // subscription slot, never the reverse.
        {
            scoped_handle_wrapper_t<subscription_client_t> s(device->server, pair->subscription_handle);
            ASSERT_NE(s.record, nullptr);
            // Set inside its own scope, so the subscription wrapper is released before the command
            // wrapper is taken.
            s.record->paired_command = pair->command_handle;
        }
        scoped_handle_wrapper_t<command_client_t> c(device->server, pair->command_handle);
        ASSERT_NE(c.record, nullptr);
        c.record->paired_subscription = pair->subscription_handle;
        // Only the command record holds the handshake state; passing false lets tests act before
        // the handshake is complete.
        c.record->handshake_complete = handshake;
    }

    bool send(prp_test_client_t& client, const void* data, size_t size) {
        // True only when the send returns TRANSPORT_ERROR_NO_ERROR.
        return transport_client_send(client.client, data, size, 1'000'000) == TRANSPORT_ERROR_NO_ERROR;
    }

    int32_t queued(circular_buffer_t* ring) { return circular_buffer_count(ring); }

    // Drains a ring, giving every message back to the pool.
    std::vector<prp_message_t> drain(circular_buffer_t* ring) {
        std::vector<prp_message_t> out;
        client_message_t entry;
        while (circular_buffer_read(ring, &entry)) {
            // The message is copied before its entry goes back to the pool, since the pool may
            // hand it out again.
            out.push_back(*entry.message);
            message_pool_release_client_message(&device->pool, &entry);
        }
        return out;
    }
};
