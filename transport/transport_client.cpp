// The transport client: a socket object in the caller's block, connected to
// the peer a URL names, with the client side of the scheme's handshake, and
// its side of waiting.
#include <string.h>
#include <unistd.h>

#include <new>

#include "transport_records.h"
#include "url_schemes.h"
#include "wait_providers.h"

namespace {

using QarelTransport::IClient;

uint32_t own_pid() { return static_cast<uint32_t>(getpid()); }

// Everything a handshake step needs: the socket object, the caller's pump and
// the time-out of each step.
struct handshake_t {
    IClient* client;
    int step_ms;
    transport_pump_t pump;
    void* pump_user;
};

// Every local family goes through here. Abstract names carry no
// permissions: a listener of another user (root aside) could pose as any
// device or service of this one's. Only the uid is asked: a listener outside
// this pid namespace shows pid 0, and is kept or refused by its uid as any
// other. This process's user is read once for the connection.
bool wait_connected(const handshake_t& h) {
    transport_peer_credentials_t peer{};
    return h.client->WaitForConnection(h.step_ms, h.pump, h.pump_user) == TRANSPORT_ERROR_NO_ERROR &&
           h.client->GetPeerCredentials(&peer) == TRANSPORT_ERROR_NO_ERROR &&
           transport_local_owner_trusted(peer.uid, transport_own_user());
}

// Any local user may listen on a free port of any address of this host, the
// fixed ones among them, or bind a datagram socket there beside the
// device's; the owner rule of local sockets holds there too.
transport_error_t wait_tcp_connected(const handshake_t& h) {
    transport_error_t connected = h.client->WaitForConnection(h.step_ms, h.pump, h.pump_user);
    if (connected != TRANSPORT_ERROR_NO_ERROR) return connected;
    return h.client->VouchForLocalPeer();
}

bool send_message(const handshake_t& h, const void* data, size_t size) {
    return h.client->Send(data, size, h.step_ms) == TRANSPORT_ERROR_NO_ERROR;
}

// The answer must be one chunk of exactly size bytes.
bool receive_exactly(const handshake_t& h, void* buffer, size_t size) {
    return h.client->WaitForData(h.step_ms, h.pump, h.pump_user) == TRANSPORT_ERROR_NO_ERROR &&
           h.client->Read(buffer, size) == TRANSPORT_ERROR_NO_ERROR;
}

bool handshake_qtp(const handshake_t& h, transport_mode_t mode) {
    uint8_t byte = static_cast<uint8_t>(mode & 0xFF);
    return wait_connected(h) && send_message(h, &byte, 1);
}

bool handshake_oxsp(const handshake_t& h, transport_mode_t mode,
                    transport_handshake_callback_t on_handshake, void* user) {
    uint8_t hello[8];
    transport_put_u32(hello, mode);
    transport_put_u32(hello + 4, own_pid());
    uint8_t answer[4];
    if (!wait_connected(h) || !send_message(h, hello, sizeof(hello)) ||
        !receive_exactly(h, answer, sizeof(answer)))
        return false;
    transport_handshake_data_t item{TRANSPORT_HANDSHAKE_CLIENT_ID, {}};
    item.value.client_id = transport_get_u32(answer);
    if (on_handshake) on_handshake(&item, 1, user);
    return true;
}

// The prp server's item reply: client id, first string and NUL, second string
// and NUL, whole in the first chunk read.
struct prp_reply_t {
    bool complete;
    uint32_t client_id;
    const char* first;
    const char* second;
};

// Looks at the first chunk only and then stops the read: the strings point
// into the receive buffer, which a further chunk would overwrite. What
// follows the reply in later chunks stays in the socket for the owner; bytes
// behind the second NUL in this chunk are dropped.
bool handshake_receiver_callback(const void* data, size_t size, void* user) {
    auto* reply = static_cast<prp_reply_t*>(user);
    if (size <= 4) return false;
    const char* bytes = static_cast<const char*>(data);
    const char* end = bytes + size;
    const char* first = bytes + 4;
    const auto* first_nul = static_cast<const char*>(memchr(first, 0, end - first));
    if (!first_nul) return false;
    const char* second = first_nul + 1;
    if (second == end || !memchr(second, 0, end - second)) return false;
    *reply = prp_reply_t{true, transport_get_u32(bytes), first, second};
    return false;
}

// The hello's string is always empty here; a longer one must still fit the
// server's 256-byte handshake message.
transport_error_t handshake_prp(const handshake_t& h, transport_mode_t mode,
                                const transport_scheme_t* scheme,
                                transport_handshake_callback_t on_handshake, void* user) {
    const char* hello_text = "";
    size_t text_size = strlen(hello_text) + 1;
    if (8 + text_size > TRANSPORT_HANDSHAKE_MESSAGE_MAX) return TRANSPORT_ERROR_INTERNAL;
    uint8_t hello[TRANSPORT_HANDSHAKE_MESSAGE_MAX];
    transport_put_u32(hello, TRANSPORT_PRP_HELLO_TAG);
    transport_put_u32(hello + 4, mode);
    memcpy(hello + 8, hello_text, text_size);

    if (!wait_connected(h)) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // Abstract names can be bound by anyone; an in-process link must not hand
    // its raw addresses, or even its pid, to a listener from another process
    // (one outside this pid namespace included).
    if (scheme->same_process) {
        transport_peer_credentials_t peer{};
        if (h.client->GetPeerCredentials(&peer) != TRANSPORT_ERROR_NO_ERROR || !transport_peer_is_this_process(peer))
            return TRANSPORT_ERROR_CONNECTION_FAILED;
    }

    uint8_t answer[4];
    uint8_t pid[4];
    transport_put_u32(pid, own_pid());
    if (!send_message(h, hello, 8 + text_size) || !receive_exactly(h, answer, sizeof(answer)) ||
        transport_get_u32(answer) != TRANSPORT_PRP_HELLO_ANSWER || !send_message(h, pid, sizeof(pid)) ||
        h.client->WaitForData(h.step_ms, h.pump, h.pump_user) != TRANSPORT_ERROR_NO_ERROR)
        return TRANSPORT_ERROR_CONNECTION_FAILED;

    prp_reply_t reply{};
    transport_error_t read = h.client->Read(handshake_receiver_callback, &reply);
    if (!reply.complete || read != TRANSPORT_ERROR_OPERATION_ABORTED)
        return TRANSPORT_ERROR_CONNECTION_FAILED;

    transport_handshake_data_t items[3] = {{TRANSPORT_HANDSHAKE_CLIENT_ID, {}},
                                           {TRANSPORT_HANDSHAKE_FIRST_STRING, {}},
                                           {TRANSPORT_HANDSHAKE_SECOND_STRING, {}}};
    items[0].value.client_id = reply.client_id;
    items[1].value.text = reply.first;
    items[2].value.text = reply.second;
    if (on_handshake) on_handshake(items, 3, user);
    return TRANSPORT_ERROR_NO_ERROR;
}

void destroy_object(transport_client_t* client) {
    client->client->Cleanup();
    client->client->~IClient();
    client->client = nullptr;
}

// Builds the socket object in place and starts connecting; on failure the
// object is gone again and no socket is open.
transport_error_t build_object(transport_client_t* client, const transport_scheme_t* scheme,
                               const char* rest, const transport_mode_info_t* mode) {
    transport_error_t result = TRANSPORT_ERROR_INTERNAL;
    if (scheme->family == TRANSPORT_FAMILY_TCP) {
        client->client = new (client->client_posix)
            QarelTransport::ClientPosix(rest, mode->port, mode->protocol, client->logging, &result);
    } else {
        char buffer[TRANSPORT_NAME_MAX + 1];
        const char* name = nullptr;
        transport_error_t error = transport_socket_name(scheme, rest, buffer, &name);
        if (error) return error;
        client->client = new (client->client_posix)
            QarelTransport::ClientPosix(name, scheme->visibility, client->logging, &result);
    }
    if (result) destroy_object(client);
    return result;
}

}  // namespace

transport_error_t transport_client_create(transport_client_t** out, const char* url,
                                          transport_mode_t mode, uint64_t timeout_us,
                                          transport_handshake_callback_t on_handshake,
                                          void* handshake_user, transport_pump_t pump,
                                          void* pump_user, void* memory, size_t memory_size,
                                          logging_setup logging) {
    transport_forget_refusal();
    if (!out || !url || !memory) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (memory_size < TRANSPORT_CLIENT_MIN_SIZE) return TRANSPORT_ERROR_BUFFER_TOO_SMALL;
    memset(memory, 0, TRANSPORT_CLIENT_MIN_SIZE);
    auto* client = static_cast<transport_client_t*>(memory);
    client->wait_object = transport_wait_object_t{TRANSPORT_WAIT_OBJECT_CLIENT, 0, client};
    client->logging = logging;

    const transport_scheme_t* scheme = transport_find_scheme(url);
    if (!scheme) return TRANSPORT_ERROR_INVALID_PARAMETER;
    const transport_mode_info_t* mode_info = transport_find_mode(mode);
    if (!mode_info) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (scheme->family == TRANSPORT_FAMILY_REFUSED) return TRANSPORT_ERROR_INTERNAL;

    const char* rest = url + strlen(scheme->prefix);
    transport_error_t error = build_object(client, scheme, rest, mode_info);
    if (error) return error;

    *out = client;
    handshake_t h{client->client, transport_whole_ms(timeout_us), pump, pump_user};
    switch (scheme->family) {
        case TRANSPORT_FAMILY_TCP:
            return wait_tcp_connected(h);
        case TRANSPORT_FAMILY_QTP:
            h.step_ms = TRANSPORT_QTP_STEP_MS;
            return handshake_qtp(h, mode) ? TRANSPORT_ERROR_NO_ERROR
                                          : TRANSPORT_ERROR_CONNECTION_FAILED;
        case TRANSPORT_FAMILY_OXSP:
            return handshake_oxsp(h, mode, on_handshake, handshake_user)
                       ? TRANSPORT_ERROR_NO_ERROR
                       : TRANSPORT_ERROR_CONNECTION_FAILED;
        case TRANSPORT_FAMILY_PRP:
            return handshake_prp(h, mode, scheme, on_handshake, handshake_user);
        case TRANSPORT_FAMILY_REFUSED: break;
    }
    return TRANSPORT_ERROR_INTERNAL;
}

transport_error_t transport_client_destroy(transport_client_t* client) {
    if (!client || !client->client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    transport_error_t result = client->client->Cleanup();
    client->client->~IClient();
    client->client = nullptr;
    return result;
}

transport_wait_object_t* transport_client_get_wait_object(transport_client_t* client) {
    return client ? &client->wait_object : nullptr;
}

transport_error_t transport_client_send(transport_client_t* client, const void* data, size_t size,
                                        uint64_t timeout_us) {
    if (!client || !client->client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return client->client->Send(data, size, transport_whole_ms(timeout_us));
}

namespace {

struct receive_forward_t {
    transport_receive_callback_t on_data;
    void* user;
};

bool on_receive(const void* data, size_t size, void* user) {
    auto* forward = static_cast<receive_forward_t*>(user);
    return forward->on_data(data, size, forward->user);
}

}  // namespace

transport_error_t transport_client_receive(transport_client_t* client,
                                           transport_receive_callback_t on_data, void* user) {
    if (!client || !client->client || !on_data) return TRANSPORT_ERROR_INVALID_PARAMETER;
    receive_forward_t forward{on_data, user};
    return client->client->Read(on_receive, &forward);
}

transport_error_t transport_client_check_peer(transport_client_t* client) {
    transport_forget_refusal();
    if (!client || !client->client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return client->client->CheckPeer();
}

transport_error_t transport_client_last_refusal(transport_refusal_t* out) {
    if (!out) return TRANSPORT_ERROR_INVALID_PARAMETER;
    *out = transport_thread_refusal();
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_client_get_peer_credentials(transport_client_t* client,
                                                        transport_peer_credentials_t* out) {
    if (!client || !client->client || !out) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return client->client->GetPeerCredentials(out);
}

transport_error_t transport_client_shutdown_receive(transport_client_t* client) {
    if (!client || !client->client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return client->client->ShutdownReceive();
}

transport_error_t transport_client_queued_bytes(transport_client_t* client, size_t* out) {
    if (!client || !client->client || !out) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return client->client->QueuedBytes(out);
}

transport_error_t internal_client_get_wait_objects(transport_client_t* client,
                                                   transport_wait_list_t* list) {
    if (!client || !client->client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return client->client->GetWaitObjects(list);
}

bool internal_client_is_ready(transport_client_t* client, const transport_wait_list_t* list) {
    return client && client->client && client->client->IsReady(list);
}
