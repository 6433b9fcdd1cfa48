// A socket bound with SO_REUSEADDR to an IPv4 address and port, as the tests
// that stand beside a device's time-sync socket, or listen at its port, make
// them.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// A socket of type (SOCK_DGRAM, SOCK_STREAM) bound with SO_REUSEADDR.
// address: dotted IPv4, or nullptr for every address. -1 when it cannot
// bind, errno saying why.
inline int socket_at(int type, const char* address, uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(port);
    if ((address == nullptr || inet_pton(AF_INET, address, &own.sin_addr) == 1) &&
        bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0)
        return fd;
    const int why = errno;
    close(fd);
    errno = why;
    return -1;
}

inline int udp_socket_at(const char* address, uint16_t port) { return socket_at(SOCK_DGRAM, address, port); }
