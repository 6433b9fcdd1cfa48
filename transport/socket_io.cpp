// Abstract socket addresses and the single send and receive calls that both
// socket classes use.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "socket_classes.h"

transport_error_t transport_create_socket_address(const char* name, transport_visibility_t,
                                                  sockaddr_un* address, socklen_t* length) {
    if (!name || !address || !length) return TRANSPORT_ERROR_INVALID_PARAMETER;
    size_t name_length = strnlen(name, TRANSPORT_SOCKET_NAME_MAX + 1);
    if (name_length > TRANSPORT_SOCKET_NAME_MAX) return TRANSPORT_ERROR_INVALID_PARAMETER;

    // Abstract names are compared byte for byte over the given length, so a
    // trailing zero would make a different name from the one peers look for.
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path + 1, name, name_length);
    *length = static_cast<socklen_t>(sizeof(address->sun_family) + 1 + name_length);
    return TRANSPORT_ERROR_NO_ERROR;
}

ssize_t transport_socket_send(int socket, const void* data, size_t size) {
    return send(socket, data, size, MSG_NOSIGNAL);
}

ssize_t transport_socket_receive(int socket, void* buffer, size_t size) {
    return recv(socket, buffer, size, 0);
}

transport_error_t transport_socket_peer_credentials(int socket, transport_peer_credentials_t* out) {
    if (socket == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // An IPv4 socket answers SO_PEERCRED too, with nobody's credentials.
    int domain = 0;
    socklen_t length = sizeof(domain);
    if (getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
        return TRANSPORT_ERROR_INTERNAL;
    ucred credentials{};
    length = sizeof(credentials);
    // Pid 0 is a peer outside this pid namespace, whose uid tells as much as
    // anyone's; a socket the kernel holds no credentials for shows uid -1.
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials) || credentials.pid < 0 || credentials.uid == static_cast<uid_t>(-1))
        return TRANSPORT_ERROR_INTERNAL;
    *out = transport_peer_credentials_t{credentials.pid, credentials.uid, credentials.gid};
    return TRANSPORT_ERROR_NO_ERROR;
}

bool transport_peer_is_this_process(const transport_peer_credentials_t& peer) {
    return peer.pid > 0 && peer.pid == static_cast<int32_t>(getpid());
}

transport_error_t transport_socket_send_all(int socket, const void* data, size_t size,
                                            int timeout_ms) {
    if (socket == -1) return TRANSPORT_ERROR_CONNECTION_FAILED;
    const auto* next = static_cast<const uint8_t*>(data);
    size_t left = size;
    while (left > 0) {
        ssize_t sent = transport_socket_send(socket, next, left);
        if (sent >= 0) {
            next += sent;
            left -= static_cast<size_t>(sent);
            continue;
        }
        if (errno == EPIPE) return TRANSPORT_ERROR_CONNECTION_FAILED;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return TRANSPORT_ERROR_INTERNAL;

        // Each wait gets the whole time-out: the limit is on a stall, not on
        // the whole transfer.
        transport_wait_list_t list;
        transport_wait_list_clear(&list);
        transport_wait_list_add(&list, socket, POLLOUT);
        int ready = transport_wait_list_poll_until(&list, transport_deadline_after_ms(timeout_ms));
        if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
        if (ready < 0) return TRANSPORT_ERROR_INTERNAL;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}
