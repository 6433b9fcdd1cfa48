// The POSIX server: a non-blocking listening socket (abstract local or IPv4)
// with a fixed number of client slots in caller memory, driven entirely by
// its owner's calls.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include "socket_classes.h"

namespace qarel_server_posix {

namespace {

// The descriptors are -1 before anything can fail: the caller's memory is
// zeroed, and cleaning up a half-built server must not close descriptor 0.
void reset_state(server_t* server, logging_setup logging) {
    server->listen_fd = -1;
    server->client_count = 0;
    server->slots = nullptr;
    server->logging = logging;
    server->taken_count = 0;
    server->reserve_fd = -1;
}

transport_error_t check_slots(int max_clients, const void* slots, size_t slots_size,
                              transport_error_t too_small) {
    if (max_clients <= 0 || max_clients > SERVER_MAX_CLIENTS || !slots)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (slots_size < static_cast<size_t>(max_clients) * SERVER_SLOT_SIZE) return too_small;
    return TRANSPORT_ERROR_NO_ERROR;
}

void free_slots(server_t* server, int max_clients, void* slots) {
    server->slots = static_cast<client_slot_t*>(slots);
    server->client_count = max_clients;
    for (int i = 0; i < max_clients; ++i) {
        server->slots[i].in_use = 0;
        server->slots[i].closed = 0;
        server->slots[i].fd = -1;
    }
}

bool valid_client(const server_t* server, int client) {
    return client >= 0 && client < server->client_count;
}

int open_reserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Serial-number order, so that the count may wrap.
bool taken_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

int free_slot(const server_t* server) {
    for (int i = 0; i < server->client_count; ++i)
        if (!server->slots[i].in_use) return i;
    return -1;
}

// The user whose process holds the other end, as the kernel tells it; -1
// where it does not (an IPv4 peer), and such peers count as one user.
int64_t peer_uid(int fd) {
    transport_peer_credentials_t peer{};
    return transport_socket_peer_credentials(fd, &peer) == TRANSPORT_ERROR_NO_ERROR ? peer.uid : -1;
}

// Frees a slot for a newcomer on a full server, so that connections which
// never finish their handshake cannot hold every slot. Only a slot its owner
// lets go is freed, never one whose peer has gone (it was reported to the
// owner and waits for the owner's disconnect). The newcomer's own user gives
// up its oldest such slot: a user that connects in a loop, or many times at
// once, takes the place of its own connections, not another user's. Else the
// user that holds the most slots gives up its oldest, when it holds at least
// as many as the newcomer's user does: another user's crowd of connections
// cannot close a lone client's handshake, while a crowd, or connections of
// several users that never finish, still make room for a user that holds
// fewer. As many, not only more: a connected client is never displaced and
// nothing but a newcomer ends a handshake, so users that each leave one
// handshake unfinished would otherwise keep out, for as long as they wait,
// the next client of a user that has one connected.
int make_room(server_t* server, QarelTransport::server_may_displace_t may_displace, void* user,
              int newcomer_fd) {
    if (!may_displace) return -1;
    const int64_t newcomer = peer_uid(newcomer_fd);
    int64_t uids[SERVER_MAX_CLIENTS];
    for (int i = 0; i < server->client_count; ++i)
        uids[i] = server->slots[i].in_use ? peer_uid(server->slots[i].fd) : -2;
    const auto held_by = [&](int64_t uid) {
        int held = 0;
        for (int i = 0; i < server->client_count; ++i) held += uids[i] == uid;
        return held;
    };
    const int newcomers_own = held_by(newcomer);
    int chosen = -1;
    bool chosen_own = false;
    int chosen_held = 0;
    // The newcomer's own user's slots first, then those of the user that
    // holds the most, then the oldest.
    const auto goes_first = [&](int i, bool own, int held) {
        if (chosen == -1) return true;
        if (own != chosen_own) return own;
        if (held != chosen_held) return held > chosen_held;
        return taken_before(server->slots[i].in_use, server->slots[chosen].in_use);
    };
    for (int i = 0; i < server->client_count; ++i) {
        const client_slot_t& slot = server->slots[i];
        if (!slot.in_use || slot.closed || !may_displace(i, user)) continue;
        const bool own = uids[i] == newcomer;
        const int held = held_by(uids[i]);
        if (!own && held < newcomers_own) continue;
        if (goes_first(i, own, held)) {
            chosen = i;
            chosen_own = own;
            chosen_held = held;
        }
    }
    if (chosen != -1) server_disconnect_client(server, chosen);
    return chosen;
}

void take_slot(server_t* server, int slot, int fd) {
    if (++server->taken_count == 0) ++server->taken_count;
    server->slots[slot].fd = fd;
    server->slots[slot].in_use = server->taken_count;
    server->slots[slot].closed = 0;
}

void log_refused(const server_t* server) {
    if (!server->logging.log) return;
    server->logging.log(LOGGING_LEVEL_WARNING, server->logging.user_data,
                        server->logging.source_tag,
                        "Out of file descriptors: a pending connection was closed",
                        logging_tag_list{}, nullptr);
}

// With the process out of descriptors a pending connection cannot be
// accepted, so it stays queued and keeps every wait returning at once. The
// reserve makes room to take it off the queue and close it.
bool refuse_with_reserve(server_t* server) {
    if (server->reserve_fd == -1) return false;
    close(server->reserve_fd);
    int fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd != -1) {
        close(fd);
        log_refused(server);
    }
    server->reserve_fd = open_reserve();
    return fd != -1;
}

// Accepts pending connections while the call's budget lasts. Each goes to the
// first free slot, or to the slot make_room frees, and is then offered
// to on_connect; with no slot it is closed at once. True when anything was
// taken off the queue, kept or not.
bool process_connections(server_t* server, int* budget,
                         QarelTransport::server_on_connect_t on_connect,
                         QarelTransport::server_may_displace_t may_displace, void* user) {
    if (server->listen_fd == -1) return false;
    // A reserve lost while descriptors ran out is taken again once they free.
    if (server->reserve_fd == -1) server->reserve_fd = open_reserve();
    bool accepted_any = false;
    for (; *budget > 0; --*budget) {
        int fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1) {
            if ((errno == EMFILE || errno == ENFILE) && refuse_with_reserve(server)) {
                accepted_any = true;
                continue;
            }
            return accepted_any;
        }
        accepted_any = true;
        int size = TRANSPORT_SOCKET_BUFFER_SIZE;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));

        int slot = free_slot(server);
        if (slot == -1) slot = make_room(server, may_displace, user, fd);
        if (slot == -1) {
            close(fd);
            continue;
        }
        take_slot(server, slot, fd);
        if (on_connect && !on_connect(slot, user)) server_disconnect_client(server, slot);
    }
    return accepted_any;
}

}  // namespace

transport_error_t server_listen_unix_socket(server_t* server, const char* name,
                                            transport_visibility_t visibility, int max_clients,
                                            void* slots, size_t slots_size, logging_setup logging) {
    reset_state(server, logging);
    transport_error_t error =
        check_slots(max_clients, slots, slots_size, TRANSPORT_ERROR_BUFFER_TOO_SMALL);
    if (error) return error;
    free_slots(server, max_clients, slots);
    if (!name) return TRANSPORT_ERROR_INVALID_PARAMETER;

    sockaddr_un address;
    socklen_t length = 0;
    if (transport_create_socket_address(name, visibility, &address, &length))
        return TRANSPORT_ERROR_INTERNAL;

    server->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    server->reserve_fd = open_reserve();
    if (server->listen_fd == -1 || server->reserve_fd == -1 ||
        bind(server->listen_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(server->listen_fd, TRANSPORT_LISTEN_BACKLOG) != 0) {
        server_cleanup(server);
        return TRANSPORT_ERROR_INTERNAL;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t server_listen_ip_socket(server_t* server, const char* host, const char* port,
                                          protocol_t protocol, int max_clients, void* slots,
                                          size_t slots_size, logging_setup logging) {
    reset_state(server, logging);
    transport_error_t error =
        check_slots(max_clients, slots, slots_size, TRANSPORT_ERROR_INVALID_PARAMETER);
    if (error) return error;
    // Only a stream socket has connections to accept.
    if (protocol == PROTOCOL_UDP) return TRANSPORT_ERROR_INVALID_PARAMETER;
    free_slots(server, max_clients, slots);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = protocol;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* resolved = nullptr;
    if (getaddrinfo(host, port, &hints, &resolved) != 0 || !resolved) {
        if (resolved) freeaddrinfo(resolved);
        return TRANSPORT_ERROR_INTERNAL;
    }

    int one = 1;
    server->listen_fd =
        socket(AF_INET, static_cast<int>(protocol) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    server->reserve_fd = open_reserve();
    bool listening =
        server->listen_fd != -1 && server->reserve_fd != -1 &&
        setsockopt(server->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
        setsockopt(server->listen_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) == 0 &&
        bind(server->listen_fd, resolved->ai_addr, resolved->ai_addrlen) == 0 &&
        listen(server->listen_fd, TRANSPORT_LISTEN_BACKLOG) == 0;
    freeaddrinfo(resolved);
    if (!listening) {
        server_cleanup(server);
        return TRANSPORT_ERROR_INTERNAL;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

// Closed slots stay in the list, so that a slot whose peer has gone keeps
// every wait returning until its owner disconnects it.
transport_error_t server_get_wait_objects(server_t* server, transport_wait_list_t* list) {
    if (server->listen_fd != -1) {
        transport_error_t error = transport_wait_list_add(list, server->listen_fd, POLLIN);
        if (error) return error;
    }
    for (int i = 0; i < server->client_count; ++i) {
        const client_slot_t& slot = server->slots[i];
        if (!slot.in_use || slot.fd == -1) continue;
        transport_error_t error = transport_wait_list_add(list, slot.fd, POLLIN);
        if (error) return error;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

bool server_is_ready(const server_t* server, const transport_wait_list_t* list) {
    if (transport_wait_list_is_ready(list, server->listen_fd)) return true;
    for (int i = 0; i < server->client_count; ++i) {
        const client_slot_t& slot = server->slots[i];
        if (slot.in_use && transport_wait_list_is_ready(list, slot.fd)) return true;
    }
    return false;
}

transport_error_t server_cleanup(server_t* server) {
    for (int i = 0; i < server->client_count; ++i) server_disconnect_client(server, i);
    if (server->listen_fd != -1) close(server->listen_fd);
    if (server->reserve_fd != -1) close(server->reserve_fd);
    server->listen_fd = -1;
    server->reserve_fd = -1;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t server_disconnect_client(server_t* server, int client) {
    if (!valid_client(server, client)) return TRANSPORT_ERROR_INVALID_PARAMETER;
    client_slot_t& slot = server->slots[client];
    if (slot.fd != -1) close(slot.fd);
    slot.in_use = 0;
    slot.fd = -1;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t server_send(server_t* server, int client, const void* data, size_t size,
                              int timeout_ms) {
    if (!valid_client(server, client)) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return transport_socket_send_all(server->slots[client].fd, data, size, timeout_ms);
}

transport_error_t server_wait(server_t* server, int timeout_ms) {
    transport_wait_list_t list;
    transport_wait_list_clear(&list);
    transport_error_t error = server_get_wait_objects(server, &list);
    if (error) return error;
    int ready = transport_wait_list_poll_until(&list, transport_deadline_after_ms(timeout_ms));
    if (ready < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    return ready == 0 ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_NO_ERROR;
}

// Passes until a pass neither accepts nor delivers anything and a last look at
// the sockets that had nothing finds them still quiet, or until the call's
// budgets are spent. Callbacks may disconnect slots, so slot state is read
// afresh after each.
transport_error_t server_process(server_t* server, QarelTransport::server_on_connect_t on_connect,
                                 QarelTransport::server_on_data_t on_data,
                                 QarelTransport::server_on_error_t on_error,
                                 QarelTransport::server_may_displace_t may_displace, void* user) {
    int accepts_left = TRANSPORT_ACCEPTS_PER_CALL;
    int reads_left[SERVER_MAX_CLIENTS];
    for (int i = 0; i < server->client_count; ++i) reads_left[i] = TRANSPORT_READS_PER_CALL;
    for (;;) {
        bool progress = process_connections(server, &accepts_left, on_connect, may_displace, user);

        transport_wait_list_t waiting;
        transport_wait_list_clear(&waiting);
        for (int i = 0; i < server->client_count; ++i) {
            client_slot_t& slot = server->slots[i];
            if (!slot.in_use || slot.closed || slot.fd == -1 || reads_left[i] == 0) continue;
            ssize_t received = transport_socket_receive(slot.fd, slot.buffer, sizeof(slot.buffer));
            if (received > 0) {
                progress = true;
                --reads_left[i];
                if (on_data) on_data(i, slot.buffer, static_cast<size_t>(received), user);
            } else if (received == 0) {
                slot.closed = 1;
                if (on_error) on_error(i, TRANSPORT_ERROR_CONNECTION_FAILED, user);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                transport_wait_list_add(&waiting, slot.fd, POLLIN);
            } else {
                slot.closed = 1;
                if (on_error) on_error(i, TRANSPORT_ERROR_INTERNAL, user);
            }
        }
        if (progress) continue;

        timespec no_wait{0, 0};
        bool readable = transport_wait_list_poll(&waiting, &no_wait) > 0;
        if (process_connections(server, &accepts_left, on_connect, may_displace, user) || readable)
            continue;
        return TRANSPORT_ERROR_NO_ERROR;
    }
}

transport_error_t server_get_peer_credentials(server_t* server, int client,
                                              transport_peer_credentials_t* out) {
    if (!valid_client(server, client) || !out) return TRANSPORT_ERROR_INVALID_PARAMETER;
    const client_slot_t& slot = server->slots[client];
    return transport_socket_peer_credentials(slot.in_use ? slot.fd : -1, out);
}

}  // namespace qarel_server_posix

namespace QarelTransport {

ServerPosix::ServerPosix(const char* name, transport_visibility_t visibility, int max_clients,
                         void* slots, size_t slots_size, logging_setup logging,
                         transport_error_t* result) {
    transport_error_t error = qarel_server_posix::server_listen_unix_socket(
        &state, name, visibility, max_clients, slots, slots_size, logging);
    if (result) *result = error;
}

ServerPosix::ServerPosix(const char* host, const char* port, protocol_t protocol, int max_clients,
                         void* slots, size_t slots_size, logging_setup logging,
                         transport_error_t* result) {
    transport_error_t error = qarel_server_posix::server_listen_ip_socket(
        &state, host, port, protocol, max_clients, slots, slots_size, logging);
    if (result) *result = error;
}

transport_error_t ServerPosix::GetWaitObjects(transport_wait_list_t* list) {
    return qarel_server_posix::server_get_wait_objects(&state, list);
}

bool ServerPosix::IsReady(const transport_wait_list_t* list) {
    return qarel_server_posix::server_is_ready(&state, list);
}

transport_error_t ServerPosix::Cleanup() {
    return qarel_server_posix::server_cleanup(&state);
}

transport_error_t ServerPosix::DisconnectClient(int client) {
    return qarel_server_posix::server_disconnect_client(&state, client);
}

transport_error_t ServerPosix::Send(int client, const void* data, size_t size, int timeout_ms) {
    return qarel_server_posix::server_send(&state, client, data, size, timeout_ms);
}

transport_error_t ServerPosix::Wait(int timeout_ms) {
    return qarel_server_posix::server_wait(&state, timeout_ms);
}

transport_error_t ServerPosix::Process(server_on_connect_t on_connect, server_on_data_t on_data,
                                       server_on_error_t on_error,
                                       server_may_displace_t may_displace, void* user) {
    return qarel_server_posix::server_process(&state, on_connect, on_data, on_error, may_displace,
                                              user);
}

transport_error_t ServerPosix::GetFd(const char*, int*) {
    return TRANSPORT_ERROR_INTERNAL;
}

transport_error_t ServerPosix::ReleaseFd(int) {
    return TRANSPORT_ERROR_INTERNAL;
}

transport_error_t ServerPosix::GetPeerCredentials(int client, transport_peer_credentials_t* out) {
    return qarel_server_posix::server_get_peer_credentials(&state, client, out);
}

}  // namespace QarelTransport
