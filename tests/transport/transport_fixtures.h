// Shared by the transport tests: per-process abstract names, a recorder for
// server events, and client and server records built in memory the way the
// transport lays them out.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "recording_log.h"
#include "socket_classes.h"
#include "transport_records.h"

// Abstract names are machine-wide: the pid and a counter keep parallel test
// processes and repeated cases apart.
inline std::string unique_name(const char* tag) {
    static int counter = 0;
    return "qarel-test-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(counter++);
}

// A name of exactly length bytes, still unique to this process.
inline std::string unique_name_of_length(size_t length) {
    std::string name = unique_name("long");
    name.resize(length, 'x');
    return name;
}

constexpr int GENEROUS_MS = 5000;

struct server_events {
    bool approve = true;
    std::vector<int> connects;
    std::vector<std::pair<int, std::string>> data;
    std::vector<std::pair<int, transport_error_t>> errors;

    static bool on_connect(int client, void* user) {
        auto* self = static_cast<server_events*>(user);
        self->connects.push_back(client);
        return self->approve;
    }
    static bool on_data(int client, const void* data, size_t size, void* user) {
        static_cast<server_events*>(user)->data.emplace_back(
            client, std::string(static_cast<const char*>(data), size));
        return true;
    }
    static void on_error(int client, transport_error_t error, void* user) {
        static_cast<server_events*>(user)->errors.emplace_back(client, error);
    }

    transport_error_t process(QarelTransport::IServer& server) {
        return server.Process(on_connect, on_data, on_error, nullptr, this);
    }

    // Waits and processes until done() holds or a generous time has passed.
    template <typename Done>
    bool process_until(QarelTransport::IServer& server, Done done) {
        int64_t deadline = transport_deadline_after_ms(GENEROUS_MS);
        while (!done()) {
            if (transport_monotonic_ns() > deadline) return false;
            server.Wait(50);
            process(server);
        }
        return true;
    }
};

// Memory for a server's slots, aligned as the transport's blocks are.
inline std::vector<uint64_t> slot_memory(int slots) {
    return std::vector<uint64_t>((qarel_server_posix::SERVER_SLOT_SIZE * slots + 7) / 8);
}

// A transport client record with its socket object built in place.
struct client_record {
    alignas(16) unsigned char memory[TRANSPORT_CLIENT_MIN_SIZE]{};

    transport_client_t* record() { return reinterpret_cast<transport_client_t*>(memory); }
    QarelTransport::IClient* client() { return record()->client; }
    transport_wait_object_t* wait_object() { return &record()->wait_object; }

    transport_error_t connect(const std::string& name) {
        transport_client_t* r = record();
        r->wait_object = transport_wait_object_t{TRANSPORT_WAIT_OBJECT_CLIENT, 0, r};
        transport_error_t result = TRANSPORT_ERROR_INTERNAL;
        r->client = new (r->client_posix) QarelTransport::ClientPosix(
            name.c_str(), TRANSPORT_VISIBILITY_SYSTEM, silent_log(), &result);
        return result;
    }

    ~client_record() {
        if (!record()->client) return;
        record()->client->Cleanup();
        record()->client->~IClient();
    }
};

// A transport server record: header, handshake slots, then the client slots.
struct server_record {
    std::vector<uint64_t> block;

    transport_server_t* record() { return reinterpret_cast<transport_server_t*>(block.data()); }
    QarelTransport::IServer* server() { return record()->server; }
    transport_wait_object_t* wait_object() { return &record()->wait_object; }

    transport_error_t listen(const std::string& name, int max_clients) {
        size_t handshake = TRANSPORT_SERVER_HANDSHAKE_SLOT_SIZE * max_clients;
        size_t slots = qarel_server_posix::SERVER_SLOT_SIZE * max_clients;
        block.assign((TRANSPORT_SERVER_HEADER_SIZE + handshake + slots + 7) / 8, 0);
        transport_server_t* r = record();
        r->wait_object = transport_wait_object_t{TRANSPORT_WAIT_OBJECT_SERVER, 0, r};
        r->max_clients = max_clients;
        unsigned char* base = reinterpret_cast<unsigned char*>(block.data());
        r->handshake_slots =
            reinterpret_cast<transport_handshake_slot_t*>(base + TRANSPORT_SERVER_HEADER_SIZE);
        transport_error_t result = TRANSPORT_ERROR_INTERNAL;
        r->server = new (r->server_posix) QarelTransport::ServerPosix(
            name.c_str(), TRANSPORT_VISIBILITY_SYSTEM, max_clients,
            base + TRANSPORT_SERVER_HEADER_SIZE + handshake, slots, silent_log(), &result);
        return result;
    }

    ~server_record() {
        if (block.empty() || !record()->server) return;
        record()->server->Cleanup();
        record()->server->~IServer();
    }
};
