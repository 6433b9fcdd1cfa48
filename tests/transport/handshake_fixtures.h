// Shared by the transport client and server tests: blocks for clients and
// servers that destroy what they hold, recorders for handshake items and for
// a server owner's events, hex spelling of expected bytes, and the loops that
// drive a server while a scripted peer runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "peer_harness.h"
#include "transport.h"
#include "transport_fixtures.h"

// What callers of this system give a client.
constexpr size_t CLIENT_BLOCK_SIZE = 4748;
constexpr uint64_t GENEROUS_US = 5'000'000;
// Long enough for a Python peer to start on a loaded machine.
constexpr int PEER_START_MS = 30000;

inline std::string hex(const void* data, size_t size) { return hex_string(data, size); }
inline std::string hex(const std::string& bytes) { return hex_string(bytes); }

// A number as it travels in a handshake: 32 bits, little-endian.
inline std::string le32(uint32_t value) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    return hex(bytes, 4);
}

// A client block as callers give it; the client in it is destroyed with it.
struct client_block {
    alignas(16) unsigned char memory[CLIENT_BLOCK_SIZE]{};
    size_t size = CLIENT_BLOCK_SIZE;  // what create offers of memory
    transport_client_t* client = nullptr;

    client_block() = default;
    client_block(const client_block&) = delete;
    client_block& operator=(const client_block&) = delete;
    ~client_block() {
        if (client) transport_client_destroy(client);
    }

    transport_error_t create(const std::string& url, uint32_t mode, uint64_t timeout_us = GENEROUS_US,
                             transport_handshake_callback_t on_handshake = nullptr,
                             void* handshake_user = nullptr, transport_pump_t pump = nullptr,
                             void* pump_user = nullptr, logging_setup logging = silent_log()) {
        return transport_client_create(&client, url.c_str(), static_cast<transport_mode_t>(mode),
                                       timeout_us, on_handshake, handshake_user, pump, pump_user,
                                       memory, size, logging);
    }
};

// The items a client's handshake reported, spelt "id N", "first TEXT",
// "second TEXT".
struct item_recorder {
    int calls = 0;
    std::vector<std::string> items;

    static void on_handshake(const transport_handshake_data_t* items, int count, void* user) {
        auto* self = static_cast<item_recorder*>(user);
        ++self->calls;
        for (int i = 0; i < count; ++i) {
            switch (items[i].kind) {
                case TRANSPORT_HANDSHAKE_CLIENT_ID:
                    self->items.push_back("id " + std::to_string(items[i].value.client_id));
                    break;
                case TRANSPORT_HANDSHAKE_FIRST_STRING:
                    self->items.push_back(std::string("first ") + items[i].value.text);
                    break;
                case TRANSPORT_HANDSHAKE_SECOND_STRING:
                    self->items.push_back(std::string("second ") + items[i].value.text);
                    break;
                default: self->items.push_back("kind " + std::to_string(items[i].kind));
            }
        }
    }
};

// A server owner that answers item questions as told and writes down every
// event: "data C HEX", "connected C PID MODE", "disconnected C", "item C KIND".
struct server_owner {
    transport_server_t* server = nullptr;
    uint32_t client_id = 0;
    std::string first, second;
    bool leave_items = false;  // answer without filling the items
    bool leave_texts = false;  // fill the client id only
    int refuse_kind = -1;      // item kind to refuse
    bool disconnect_on_close = true;
    std::vector<std::string> events;

    static transport_callback_result_t callback(const transport_server_event_t* event,
                                                transport_handshake_data_t* item, void* user) {
        auto* self = static_cast<server_owner*>(user);
        return self->on_event(*event, item);
    }

    transport_callback_result_t on_event(const transport_server_event_t& event,
                                         transport_handshake_data_t* item) {
        switch (event.type) {
            case TRANSPORT_SERVER_EVENT_DATA:
                events.push_back("data " + std::to_string(event.data.client) + " " +
                                 hex(event.data.data, event.data.size));
                break;
            case TRANSPORT_SERVER_EVENT_CONNECTED:
                events.push_back("connected " + std::to_string(event.connected.client) + " " +
                                 std::to_string(event.connected.pid) + " " +
                                 std::to_string(event.connected.mode));
                break;
            case TRANSPORT_SERVER_EVENT_DISCONNECTED:
                events.push_back("disconnected " + std::to_string(event.disconnected.client));
                if (disconnect_on_close)
                    transport_server_disconnect_client(server, event.disconnected.client);
                break;
            case TRANSPORT_SERVER_EVENT_ITEM_WANTED:
                events.push_back("item " + std::to_string(event.item.client) + " " +
                                 std::to_string(event.item.kind));
                if (static_cast<int>(event.item.kind) == refuse_kind) return TRANSPORT_CALLBACK_REFUSE;
                if (leave_items) break;
                if (leave_texts && event.item.kind != TRANSPORT_HANDSHAKE_CLIENT_ID) break;
                if (event.item.kind == TRANSPORT_HANDSHAKE_CLIENT_ID)
                    item->value.client_id = client_id;
                else if (event.item.kind == TRANSPORT_HANDSHAKE_FIRST_STRING)
                    item->value.text = first.c_str();
                else
                    item->value.text = second.c_str();
                break;
            default: events.push_back("unknown " + std::to_string(event.type));
        }
        return TRANSPORT_CALLBACK_ACCEPT;
    }

    // Waits on the server for at most wait_us and processes it.
    void step(uint64_t wait_us = 20000) {
        transport_wait_object_t* object = transport_server_get_wait_object(server);
        transport_wait(&object, 1, wait_us, nullptr);
        EXPECT_EQ(transport_server_process(server, callback, this), TRANSPORT_ERROR_NO_ERROR);
    }

    // The pump a client in the same thread gives its handshake.
    static void pump(void* user) {
        auto* self = static_cast<server_owner*>(user);
        transport_server_process(self->server, callback, self);
    }
};

// A server block sized exactly for its slots; the server is destroyed with it.
struct server_block {
    std::vector<uint64_t> memory;
    transport_server_t* server = nullptr;

    explicit server_block(int max_clients = 2)
        : memory((transport_server_memory_size(max_clients) + 7) / 8) {}
    server_block(const server_block&) = delete;
    server_block& operator=(const server_block&) = delete;
    ~server_block() {
        if (server) transport_server_destroy(server);
    }

    transport_error_t create(const std::string& url, int max_clients = 2, uint32_t mode = 20001) {
        return transport_server_create(&server, url.c_str(), static_cast<transport_mode_t>(mode),
                                       max_clients, memory.data(), memory.size() * 8, silent_log());
    }
};

// Runs the server until the peer has printed DONE, then once more for what
// its end left behind (its close); returns the peer's lines.
inline std::vector<std::string> serve_until_done(server_owner* owner, peer_process* peer) {
    int64_t deadline = transport_deadline_after_ms(PEER_START_MS);
    while (!peer_wait_line(peer, "DONE", nullptr, 0) && transport_monotonic_ns() < deadline)
        owner->step();
    owner->step(0);
    return peer_finish(peer, PEER_START_MS);
}

// The lines of a peer that describe traffic and its end, without the PEER
// credentials line and the EXPECT verdicts.
inline std::vector<std::string> traffic(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        for (const char* prefix : {"SENT ", "RECV ", "CLOSED", "TIMEOUT", "REFUSE", "FAIL", "PROBE"}) {
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

// Starts a server peer and waits until it listens. False (with the reason in
// *busy) when its address was taken.
inline bool start_server_peer(peer_process* peer, const std::vector<std::string>& args,
                              std::string* busy = nullptr) {
    EXPECT_TRUE(peer_start(peer, args));
    std::string line;
    if (!peer_wait_line(peer, "", &line, PEER_START_MS)) {
        ADD_FAILURE() << "the peer printed nothing";
        return false;
    }
    if (line.rfind("BUSY", 0) == 0) {
        if (busy) *busy = line;
        return false;
    }
    EXPECT_EQ(line, "READY");
    return line == "READY";
}

inline uint32_t own_pid() { return static_cast<uint32_t>(getpid()); }
