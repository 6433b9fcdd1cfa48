#include "sock_diag.h"

#include <errno.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr uint32_t REQUEST_SEQUENCE = 1;

// The message at offset when the datagram of size bytes holds it whole, else
// null: NLMSG_OK's test with one signedness throughout.
const nlmsghdr* message_at(const char* buffer, size_t size, size_t offset) {
    if (offset > size || size - offset < sizeof(nlmsghdr)) return nullptr;
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + offset);
    return message->nlmsg_len >= sizeof(nlmsghdr) && message->nlmsg_len <= size - offset ? message : nullptr;
}

}  // namespace

bool sock_diag_request(const void* body, size_t body_size, bool dump, sock_diag_visit_t visit, void* user) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    // The kernel answers at once; the limit only keeps a wait from being endless.
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(body_size);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    header.nlmsg_seq = REQUEST_SEQUENCE;
    iovec parts[2] = {{&header, NLMSG_HDRLEN}, {const_cast<void*>(body), body_size}};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr request{};
    request.msg_name = &kernel;
    request.msg_namelen = sizeof kernel;
    request.msg_iov = parts;
    request.msg_iovlen = 2;
    if (sendmsg(fd, &request, 0) != static_cast<ssize_t>(header.nlmsg_len)) {
        close(fd);
        return false;
    }
    bool complete = false;
    bool going = true;  // until the answer's end or its failure
    alignas(nlmsghdr) char buffer[16384];
    while (going) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        // MSG_TRUNC gives a datagram's whole length: one the buffer cut short
        // ends the reading rather than being read in part.
        const ssize_t got =
            recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || static_cast<size_t>(got) > sizeof buffer) break;
        if (from.nl_pid != 0) continue;  // only the kernel answers
        const auto size = static_cast<size_t>(got);
        for (size_t offset = 0; going;) {
            const nlmsghdr* message = message_at(buffer, size, offset);
            if (message == nullptr) break;
            offset += NLMSG_ALIGN(message->nlmsg_len);
            if (message->nlmsg_seq != REQUEST_SEQUENCE) continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                // Without the family's diagnostics module a dump is refused at once.
                going = false;
            } else if (message->nlmsg_type == NLMSG_DONE || !visit(message, user) || !dump) {
                // An exact lookup is answered by one record and nothing after it.
                complete = true;
                going = false;
            }
        }
    }
    close(fd);
    return complete;
}
