// The transport server: a listening socket object in the caller's block, the
// server side of the oxsp and prp handshakes for each client slot, the events
// its owner receives, and its side of waiting.
#include <string.h>

#include <new>

#include "transport_records.h"
#include "url_schemes.h"
#include "wait_providers.h"

namespace {

enum handshake_state_t : uint32_t {
    HANDSHAKE_IDLE = 0,           // no client, or a refused one: data is dropped
    HANDSHAKE_ACCEPTED = 1,       // waiting for the first message
    HANDSHAKE_PRP_ANSWERED = 2,   // prp hello answered, waiting for the pid
    HANDSHAKE_CONNECTED = 3,      // data goes to the owner
};

// A reply that cannot leave at once refuses the client: the owner's thread
// never waits on one slow peer.
constexpr int REPLY_TIMEOUT_MS = 0;

struct process_t {
    transport_server_t* server;
    transport_server_callback_t callback;
    void* user;
};

transport_handshake_slot_t& slot_of(const process_t* p, int client) {
    return p->server->handshake_slots[client];
}

void notify(const process_t* p, const transport_server_event_t& event) {
    p->callback(&event, nullptr, p->user);
}

// Ends a client quietly: no event, its socket closed and its slot free.
void refuse(const process_t* p, int client) {
    p->server->server->DisconnectClient(client);
    slot_of(p, client).state = HANDSHAKE_IDLE;
    slot_of(p, client).flag = 0;
}

bool reply(const process_t* p, int client, const void* data, size_t size) {
    if (p->server->server->Send(client, data, size, REPLY_TIMEOUT_MS) == TRANSPORT_ERROR_NO_ERROR)
        return true;
    refuse(p, client);
    return false;
}

void connected(const process_t* p, int client, uint32_t pid, uint32_t mode) {
    slot_of(p, client).state = HANDSHAKE_CONNECTED;
    transport_server_event_t event{TRANSPORT_SERVER_EVENT_CONNECTED, {}};
    event.connected = {client, pid, mode};
    notify(p, event);
}

bool process_connections(int client, void* user) {
    auto* p = static_cast<process_t*>(user);
    transport_handshake_slot_t& slot = slot_of(p, client);
    slot = transport_handshake_slot_t{HANDSHAKE_IDLE, 0, 0};
    if (p->server->same_process) {
        // The kernel's word, not the pid the handshake will claim.
        transport_peer_credentials_t peer{};
        if (p->server->server->GetPeerCredentials(client, &peer) != TRANSPORT_ERROR_NO_ERROR ||
            !transport_peer_is_this_process(peer))
            return false;
    }
    slot.state = HANDSHAKE_ACCEPTED;
    return true;
}

// Only a slot still in its handshake may make room for a newcomer: its
// owner has heard nothing of it, and a peer that never finishes must not keep
// real clients out.
bool may_displace(int client, void* user) {
    return slot_of(static_cast<process_t*>(user), client).state != HANDSHAKE_CONNECTED;
}

void process_error(int client, transport_error_t, void* user) {
    auto* p = static_cast<process_t*>(user);
    transport_server_event_t event{TRANSPORT_SERVER_EVENT_DISCONNECTED, {}};
    event.disconnected = {client};
    notify(p, event);
}

// Mode and process id: answered with the client's slot index.
void oxsp_hello(const process_t* p, int client, const uint8_t* data, size_t size) {
    uint32_t mode = size >= 8 ? transport_get_u32(data) : 0;
    if (mode < TRANSPORT_OXSP_MODE_FIRST || mode > TRANSPORT_OXSP_MODE_LAST) {
        refuse(p, client);
        return;
    }
    uint8_t answer[4];
    transport_put_u32(answer, static_cast<uint32_t>(client));
    if (reply(p, client, answer, sizeof(answer)))
        connected(p, client, transport_get_u32(data + 4), mode);
}

// The number 1, the mode and a NUL-terminated string that is not looked at.
void prp_hello(const process_t* p, int client, const uint8_t* data, size_t size) {
    if (size <= 8 || !memchr(data + 8, 0, size - 8) || transport_get_u32(data) == 0) {
        refuse(p, client);
        return;
    }
    uint8_t answer[4];
    transport_put_u32(answer, TRANSPORT_PRP_HELLO_ANSWER);
    if (!reply(p, client, answer, sizeof(answer))) return;
    transport_handshake_slot_t& slot = slot_of(p, client);
    slot.state = HANDSHAKE_PRP_ANSWERED;
    slot.flag = 1;
    slot.mode = transport_get_u32(data + 4);
}

// Asks the owner for one item; false when it refuses the client.
bool ask_item(const process_t* p, int client, uint32_t kind, transport_handshake_data_t* item) {
    // Zeroed whole: the value is a union, and an owner that leaves a string
    // item unset must give a null text, not what the last item left there.
    memset(item, 0, sizeof(*item));
    item->kind = kind;
    transport_server_event_t event{TRANSPORT_SERVER_EVENT_ITEM_WANTED, {}};
    event.item = {client, kind};
    return p->callback(&event, item, p->user) != TRANSPORT_CALLBACK_REFUSE;
}

// Appends text and its NUL at *used; false when that would pass the reply's
// 256 bytes. An owner that left the string unset gives an empty one.
bool append_text(uint8_t* reply, size_t* used, const char* text) {
    if (!text) text = "";
    size_t length = strnlen(text, TRANSPORT_HANDSHAKE_MESSAGE_MAX);
    if (*used + length + 1 > TRANSPORT_HANDSHAKE_MESSAGE_MAX) return false;
    memcpy(reply + *used, text, length + 1);
    *used += length + 1;
    return true;
}

// The process id: answered with the owner's client id and two strings. Each
// string is copied before the next question, since it need only live until
// the callback that gave it returns.
void prp_pid(const process_t* p, int client, const uint8_t* data, size_t size) {
    if (size < 4) {
        refuse(p, client);
        return;
    }
    uint32_t pid = transport_get_u32(data);
    uint8_t message[TRANSPORT_HANDSHAKE_MESSAGE_MAX];
    size_t used = 4;
    bool fits = true;
    transport_handshake_data_t item;

    if (!ask_item(p, client, TRANSPORT_HANDSHAKE_CLIENT_ID, &item)) return refuse(p, client);
    transport_put_u32(message, item.value.client_id);
    if (!ask_item(p, client, TRANSPORT_HANDSHAKE_FIRST_STRING, &item)) return refuse(p, client);
    fits = append_text(message, &used, item.value.text);
    if (!ask_item(p, client, TRANSPORT_HANDSHAKE_SECOND_STRING, &item)) return refuse(p, client);
    fits = fits && append_text(message, &used, item.value.text);
    if (!fits) return refuse(p, client);

    if (reply(p, client, message, used)) connected(p, client, pid, slot_of(p, client).mode);
}

// One handshake message per chunk: a peer's message is never joined from, or
// split across, several reads.
bool process_data(int client, const void* data, size_t size, void* user) {
    auto* p = static_cast<process_t*>(user);
    const auto* bytes = static_cast<const uint8_t*>(data);
    switch (slot_of(p, client).state) {
        case HANDSHAKE_CONNECTED: {
            transport_server_event_t event{TRANSPORT_SERVER_EVENT_DATA, {}};
            event.data = {data, size, client};
            notify(p, event);
            break;
        }
        case HANDSHAKE_ACCEPTED:
            if (p->server->family == TRANSPORT_FAMILY_OXSP)
                oxsp_hello(p, client, bytes, size);
            else
                prp_hello(p, client, bytes, size);
            break;
        case HANDSHAKE_PRP_ANSWERED: prp_pid(p, client, bytes, size); break;
        default: break;
    }
    return true;
}

bool valid_client(const transport_server_t* server, int client) {
    return client >= 0 && client < server->max_clients;
}

}  // namespace

transport_error_t transport_server_create(transport_server_t** out, const char* url,
                                          transport_mode_t, int max_clients, void* memory,
                                          size_t memory_size, logging_setup logging) {
    if (max_clients <= 0 || !memory || !url || !out) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (memory_size < transport_server_memory_size(max_clients))
        return TRANSPORT_ERROR_BUFFER_TOO_SMALL;

    auto* base = static_cast<uint8_t*>(memory);
    size_t handshake_size = TRANSPORT_SERVER_HANDSHAKE_SLOT_SIZE * static_cast<size_t>(max_clients);
    memset(base, 0, TRANSPORT_SERVER_HEADER_SIZE + handshake_size);
    auto* server = static_cast<transport_server_t*>(memory);
    server->wait_object = transport_wait_object_t{TRANSPORT_WAIT_OBJECT_SERVER, 0, server};
    server->max_clients = max_clients;
    server->handshake_slots =
        reinterpret_cast<transport_handshake_slot_t*>(base + TRANSPORT_SERVER_HEADER_SIZE);
    server->logging = logging;

    const transport_scheme_t* scheme = transport_find_scheme(url);
    if (!scheme || scheme->family == TRANSPORT_FAMILY_QTP || scheme->family == TRANSPORT_FAMILY_TCP)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (scheme->family == TRANSPORT_FAMILY_REFUSED) return TRANSPORT_ERROR_INTERNAL;
    server->family = scheme->family;
    server->same_process = scheme->same_process;

    char buffer[TRANSPORT_NAME_MAX + 1];
    const char* name = nullptr;
    transport_error_t result =
        transport_socket_name(scheme, url + strlen(scheme->prefix), buffer, &name);
    if (result) return result;

    // The socket slots take all the memory behind the handshake slots.
    size_t slots_offset = TRANSPORT_SERVER_HEADER_SIZE + handshake_size;
    server->server = new (server->server_posix)
        QarelTransport::ServerPosix(name, scheme->visibility, max_clients, base + slots_offset,
                                    memory_size - slots_offset, logging, &result);
    if (result) {
        server->server->Cleanup();
        server->server->~IServer();
        server->server = nullptr;
        return result;
    }
    *out = server;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_destroy(transport_server_t* server) {
    if (!server || !server->server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    transport_error_t result = server->server->Cleanup();
    server->server->~IServer();
    server->server = nullptr;
    return result;
}

transport_wait_object_t* transport_server_get_wait_object(transport_server_t* server) {
    return server ? &server->wait_object : nullptr;
}

transport_error_t transport_server_process(transport_server_t* server,
                                           transport_server_callback_t callback, void* user) {
    if (!server || !server->server || !callback) return TRANSPORT_ERROR_INVALID_PARAMETER;
    process_t p{server, callback, user};
    return server->server->Process(process_connections, process_data, process_error, may_displace,
                                   &p);
}

transport_error_t transport_server_send(transport_server_t* server, const void* data, size_t size,
                                        int client, uint64_t timeout_us) {
    if (!server || !server->server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return server->server->Send(client, data, size, transport_whole_ms(timeout_us));
}

transport_error_t transport_server_disconnect_client(transport_server_t* server, int client) {
    if (!server || !server->server || !valid_client(server, client))
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    server->server->DisconnectClient(client);
    server->handshake_slots[client].state = HANDSHAKE_IDLE;
    server->handshake_slots[client].flag = 0;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_server_get_fd(transport_server_t* server, const char* name, int* fd) {
    if (!server || !server->server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return server->server->GetFd(name, fd);
}

transport_error_t transport_server_release_fd(transport_server_t* server, int fd) {
    if (!server || !server->server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return server->server->ReleaseFd(fd);
}

transport_error_t transport_server_get_peer_credentials(transport_server_t* server, int client,
                                                        transport_peer_credentials_t* out) {
    if (!server || !server->server || !out || !valid_client(server, client))
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    return server->server->GetPeerCredentials(client, out);
}

transport_error_t internal_server_get_wait_objects(transport_server_t* server,
                                                   transport_wait_list_t* list) {
    if (!server || !server->server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return server->server->GetWaitObjects(list);
}

bool internal_server_is_ready(transport_server_t* server, const transport_wait_list_t* list) {
    return server && server->server && server->server->IsReady(list);
}
