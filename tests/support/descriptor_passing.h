// Hands an open descriptor to another process over a local socket, beside
// one byte, as SCM_RIGHTS carries it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

// One byte with room for one descriptor beside it, to send or receive.
struct descriptor_message {
    char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    iovec data{&byte, 1};
    msghdr header{};

    descriptor_message() {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    descriptor_message(const descriptor_message&) = delete;
    descriptor_message& operator=(const descriptor_message&) = delete;
};

// Whether fd went out on socket. Async-signal-safe: a forked child of a
// threaded test may call it.
inline bool send_descriptor(int socket, int fd) {
    descriptor_message message;
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(socket, &message.header, MSG_NOSIGNAL) == 1;
}

// The descriptor that came on socket, close-on-exec here; -1 where none came
// (the sender ended first, or sent the byte alone).
inline int receive_descriptor(int socket) {
    descriptor_message message;
    int fd = -1;
    if (recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&message.header) != nullptr)
        std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message.header)), sizeof fd);
    return fd;
}
