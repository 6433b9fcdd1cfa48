// The POSIX client: a non-blocking socket connected to an abstract local name
// or an IPv4 host, with waits that keep calling the owner's pump.
#include <errno.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <string.h>
#include <unistd.h>

#include "socket_classes.h"

namespace qarel_client_posix {

namespace {

// A non-blocking connect to a busy or remote peer usually answers EINPROGRESS. Both that and
// immediate success count as started; client_wait_connection finds out later whether the connect
// completed.
bool connect_started(int fd, const sockaddr* address, socklen_t length) {
    return connect(fd, address, length) == 0 || errno == EINPROGRESS;
}

}  // namespace

transport_error_t client_connect_unix_socket(client_t* client, const char* name,
                                             transport_visibility_t visibility,
                                             logging_setup logging) {
    // -1 before anything can fail: the caller's memory is zeroed, and
    // cleaning up must not close descriptor 0.
    client->fd = -1;
    // Logging is stored before any early return, so cleanup and later calls on a failed client
    // still have it.
    client->logging = logging;
    if (!name) return TRANSPORT_ERROR_INVALID_PARAMETER;
    sockaddr_un address;
    socklen_t length = 0;
    // Failing to build the address returns before a socket exists, leaving fd at -1.
    if (transport_create_socket_address(name, visibility, &address, &length))
        return TRANSPORT_ERROR_CONNECTION_FAILED;

    client->stream = true;
    client->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client->fd == -1) return TRANSPORT_ERROR_INTERNAL;
    int size = TRANSPORT_SOCKET_BUFFER_SIZE;
    // The receive buffer size is a request, and its result is not checked; the connect goes ahead
    // either way.
    setsockopt(client->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (!connect_started(client->fd, reinterpret_cast<sockaddr*>(&address), length)) {
        // Cleanup closes the socket and puts fd back to -1, so a failed connect leaves the client
        // in the same state as one that never began.
        client_cleanup(client);
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t client_connect_ip_socket(client_t* client, const char* host, const char* port,
                                           protocol_t protocol, logging_setup logging) {
    // Set to -1 for the same reason as in the local connect: cleanup must not close descriptor 0.
    client->fd = -1;
    client->logging = logging;
    client->stream = protocol == PROTOCOL_TCP;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // The protocol value is used directly as the socket type here and at socket(), and stream is
    // true only for PROTOCOL_TCP.
    hints.ai_socktype = protocol;
    addrinfo* resolved = nullptr;

    client->fd = socket(AF_INET, static_cast<int>(protocol) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The short-circuit tries resolution only after the socket exists, and connects only to the
    // first IPv4 address returned.
    bool started = client->fd != -1 &&
                   getaddrinfo(host, port, &hints, &resolved) == 0 && resolved &&
                   connect_started(client->fd, resolved->ai_addr, resolved->ai_addrlen);
    // The result list is freed whether or not the connect started, since resolution may succeed
    // and the connect still fail.
    if (resolved) freeaddrinfo(resolved);
    if (!started) {
        client_cleanup(client);
        // Every failure on this path is reported as internal, unlike the local path's
        // CONNECTION_FAILED.
        return TRANSPORT_ERROR_INTERNAL;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t client_get_wait_objects(client_t* client, transport_wait_list_t* list) {
    // A closed client adds nothing and still succeeds, so an owner can build its list without
    // checking each client first.
    if (client->fd == -1) return TRANSPORT_ERROR_NO_ERROR;
    return transport_wait_list_add(list, client->fd, POLLIN);
}

bool client_is_ready(const client_t* client, const transport_wait_list_t* list) {
    return transport_wait_list_is_ready(list, client->fd);
}

transport_error_t client_cleanup(client_t* client) {
    if (client->fd != -1) {
        // Both directions are shut before close, and fd becomes -1, which makes repeated cleanup a
        // no-op.
        shutdown(client->fd, SHUT_WR);
        shutdown(client->fd, SHUT_RD);
        close(client->fd);
        client->fd = -1;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

// A socket that cannot be waited on has nothing to connect: 4 at once.
transport_error_t client_wait_connection(client_t* client, int timeout_ms, transport_pump_t pump,
                                         void* user) {
    if (client->fd == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    transport_wait_list_t list;
    transport_wait_list_clear(&list);
    // A non-blocking connect finishes when the socket becomes writable, so POLLOUT is waited for,
    // not POLLIN.
    transport_wait_list_add(&list, client->fd, POLLOUT);
    int ready = transport_wait_list_poll_pumped(&list, timeout_ms, pump, user);
    if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
    if (ready < 0) return TRANSPORT_ERROR_INTERNAL;

    int error = 0;
    socklen_t length = sizeof(error);
    // Writable only means the connect finished; SO_ERROR holds its outcome, such as a refused
    // connection, which is reported as internal.
    if (getsockopt(client->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return TRANSPORT_ERROR_INTERNAL;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t client_send(client_t* client, const void* data, size_t size, int timeout_ms) {
    return transport_socket_send_all(client->fd, data, size, timeout_ms);
}

transport_error_t client_wait_read(client_t* client, int timeout_ms, transport_pump_t pump,
                                   void* user) {
    if (client->fd == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    transport_wait_list_t list;
    transport_wait_list_clear(&list);
    // The list holds only the client's POLLIN entry, so readiness means data or a closed peer.
    client_get_wait_objects(client, &list);
    int ready = transport_wait_list_poll_pumped(&list, timeout_ms, pump, user);
    // A failed poll is reported here as CONNECTION_FAILED, where the connect wait reports
    // INTERNAL.
    if (ready < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    return ready == 0 ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_NO_ERROR;
}

// A stream read short of the buffer found the socket empty: another read
// would only answer EAGAIN, or take what arrived since, which the owner's
// next wait reports at once. Datagrams are read on, each is a read of its own.
transport_error_t client_read(client_t* client, QarelTransport::client_on_data_t on_data,
                              void* user) {
    // The loop is bounded by TRANSPORT_READS_PER_CALL, so a peer that keeps sending cannot hold
    // the caller in this call.
    for (int reads = 0; reads < TRANSPORT_READS_PER_CALL; ++reads) {
        ssize_t received =
            transport_socket_receive(client->fd, client->buffer, sizeof(client->buffer));
        // A return of 0 is treated as the peer having closed.
        if (received == 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
        // EAGAIN or EWOULDBLOCK means the socket is drained, which counts as success.
        if (received < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? TRANSPORT_ERROR_NO_ERROR
                                                           : TRANSPORT_ERROR_INTERNAL;
        // The bytes are already taken from the socket, so a missing callback or one that returns
        // false drops this chunk.
        if (!on_data || !on_data(client->buffer, static_cast<size_t>(received), user))
            return TRANSPORT_ERROR_OPERATION_ABORTED;
        // For example, with a 4096-byte buffer, a stream read of 100 bytes ends the loop, while a
        // full 4096-byte read tries again.
        if (client->stream && static_cast<size_t>(received) < sizeof(client->buffer)) break;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t client_get_peer_credentials(client_t* client, transport_peer_credentials_t* out) {
    if (!out) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return transport_socket_peer_credentials(client->fd, out);
}

transport_error_t client_shutdown_receive(client_t* client) {
    if (client->fd < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    return shutdown(client->fd, SHUT_RD) == 0 ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_INTERNAL;
}

transport_error_t client_queued_bytes(client_t* client, size_t* out) {
    if (client->fd < 0) return TRANSPORT_ERROR_CONNECTION_FAILED;
    int queued = 0;
    if (ioctl(client->fd, FIONREAD, &queued) != 0 || queued < 0) return TRANSPORT_ERROR_INTERNAL;
    *out = static_cast<size_t>(queued);
    return TRANSPORT_ERROR_NO_ERROR;
}

}  // namespace qarel_client_posix

namespace QarelTransport {

namespace {

// Carries the caller's buffer through the callback's void pointer; copied tells Read whether any
// chunk arrived.
struct fixed_read_t {
    void* buffer;
    size_t size;
    bool copied;
};

bool copy_fixed_chunk(const void* data, size_t size, void* user) {
    auto* read = static_cast<fixed_read_t*>(user);
    // Only a chunk of exactly the requested size is taken. Returning false for any other size
    // makes client_read answer OPERATION_ABORTED.
    if (size != read->size) return false;
    memcpy(read->buffer, data, size);
    read->copied = true;
    return true;
}

}  // namespace

// For example, with size 4 and "down" waiting, the chunk is copied and the call succeeds. If the
// socket was empty, the inner Read succeeds without calling back, copied stays false, and INTERNAL
// is returned.
transport_error_t IClient::Read(void* buffer, size_t size) {
    fixed_read_t read{buffer, size, false};
    transport_error_t error = Read(copy_fixed_chunk, &read);
    if (error) return error;
    return read.copied ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_INTERNAL;
}

ClientPosix::ClientPosix(const char* name, transport_visibility_t visibility, logging_setup logging,
                         transport_error_t* result) {
    transport_error_t error =
        qarel_client_posix::client_connect_unix_socket(&state, name, visibility, logging);
    // Every failure path in both connect functions leaves state.fd at -1, so a caller that passes
    // no result pointer can still see the failure there.
    if (result) *result = error;
}

ClientPosix::ClientPosix(const char* host, const char* port, protocol_t protocol,
                         logging_setup logging, transport_error_t* result) {
    transport_error_t error =
        qarel_client_posix::client_connect_ip_socket(&state, host, port, protocol, logging);
    if (result) *result = error;
}

transport_error_t ClientPosix::GetWaitObjects(transport_wait_list_t* list) {
    return qarel_client_posix::client_get_wait_objects(&state, list);
}

bool ClientPosix::IsReady(const transport_wait_list_t* list) {
    return qarel_client_posix::client_is_ready(&state, list);
}

transport_error_t ClientPosix::Cleanup() {
    return qarel_client_posix::client_cleanup(&state);
}

transport_error_t ClientPosix::WaitForConnection(int timeout_ms, transport_pump_t pump,
                                                 void* user) {
    return qarel_client_posix::client_wait_connection(&state, timeout_ms, pump, user);
}

transport_error_t ClientPosix::Send(const void* data, size_t size, int timeout_ms) {
    return qarel_client_posix::client_send(&state, data, size, timeout_ms);
}

transport_error_t ClientPosix::WaitForData(int timeout_ms, transport_pump_t pump, void* user) {
    return qarel_client_posix::client_wait_read(&state, timeout_ms, pump, user);
}

transport_error_t ClientPosix::Read(client_on_data_t on_data, void* user) {
    return qarel_client_posix::client_read(&state, on_data, user);
}

transport_error_t ClientPosix::GetPeerCredentials(transport_peer_credentials_t* out) {
    return qarel_client_posix::client_get_peer_credentials(&state, out);
}

transport_error_t ClientPosix::VouchForLocalPeer() {
    return transport_socket_vouch_for_local_peer(state.fd);
}

transport_error_t ClientPosix::CheckPeer() {
    // Stream clients pass without a check; only non-stream sockets go through
    // transport_socket_vouch_for_local_peer.
    if (state.stream) return TRANSPORT_ERROR_NO_ERROR;
    return transport_socket_vouch_for_local_peer(state.fd);
}

transport_error_t ClientPosix::ShutdownReceive() { return qarel_client_posix::client_shutdown_receive(&state); }
transport_error_t ClientPosix::QueuedBytes(size_t* out) { return qarel_client_posix::client_queued_bytes(&state, out); }

}  // namespace QarelTransport
