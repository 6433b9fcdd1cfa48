#include "sock_diag.h"

#include <errno.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t REQUEST_SEQUENCE = 1;
// Every body this system sends (an inet or unix request) fits.
constexpr size_t BODY_MAX = 128;
constexpr size_t DATAGRAM_SIZE = 16384;

std::atomic<sock_diag_stand_in_t> stand_in{nullptr};
std::atomic<void*> stand_in_user{nullptr};

// The message at offset when the datagram of size bytes holds it whole, else
// null: NLMSG_OK's test with one signedness throughout.
const nlmsghdr* message_at(const char* buffer, size_t size, size_t offset) {
    if (offset > size || size - offset < sizeof(nlmsghdr)) return nullptr;
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + offset);
    return message->nlmsg_len >= sizeof(nlmsghdr) && message->nlmsg_len <= size - offset ? message : nullptr;
}

// The int that an error or closing message carries first, or 0 when the
// message is too short to hold one.
int code_of(const nlmsghdr* message) {
    int code = 0;
    if (message->nlmsg_len >= NLMSG_LENGTH(sizeof code)) std::memcpy(&code, NLMSG_DATA(message), sizeof code);
    return code;
}

struct reading_t {
    bool dump;
    sock_diag_visit_t visit;
    void* user;
    bool going;  // until the answer's end or its failure
    sock_diag_result_t result;
    int error;  // why, short of SOCK_DIAG_READ
};

void take_datagram(reading_t& reading, const char* buffer, size_t size) {
    for (size_t offset = 0; reading.going;) {
        const nlmsghdr* message = message_at(buffer, size, offset);
        if (message == nullptr) return;
        offset += NLMSG_ALIGN(message->nlmsg_len);
        if (message->nlmsg_seq != REQUEST_SEQUENCE) continue;
        if (message->nlmsg_type == NLMSG_ERROR) {
            // Without the family's diagnostics module a request is refused at
            // once, with "no such entry" as an exact lookup that finds nothing.
            reading.error = code_of(message) < 0 ? -code_of(message) : EIO;
            reading.result = reading.error == ENOENT ? SOCK_DIAG_NONE : SOCK_DIAG_UNREADABLE;
            reading.going = false;
        } else if (message->nlmsg_type == NLMSG_DONE) {
            // A dump that failed part way ends as one that did not: only the
            // result code in its closing message tells them apart.
            reading.error = code_of(message) < 0 ? -code_of(message) : 0;
            reading.result = reading.error != 0 ? SOCK_DIAG_UNREADABLE : SOCK_DIAG_READ;
            reading.going = false;
        } else if (!reading.visit(message, reading.user) || !reading.dump) {
            // An exact lookup is answered by one record and nothing after it.
            reading.result = SOCK_DIAG_READ;
            reading.going = false;
        }
    }
}

}  // namespace

sock_diag_result_t sock_diag_request(const void* body, size_t body_size, bool dump, sock_diag_visit_t visit,
                                     void* user, size_t* datagrams) {
    if (datagrams != nullptr) *datagrams = 0;
    if (body_size > BODY_MAX) {
        errno = EINVAL;
        return SOCK_DIAG_UNREADABLE;
    }
    alignas(nlmsghdr) char request[NLMSG_HDRLEN + BODY_MAX];
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    *header = nlmsghdr{};
    header->nlmsg_len = NLMSG_LENGTH(body_size);
    header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header->nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    header->nlmsg_seq = REQUEST_SEQUENCE;
    std::memcpy(request + NLMSG_HDRLEN, body, body_size);

    const sock_diag_stand_in_t answer = stand_in.load();
    int fd = -1;
    if (answer == nullptr) {
        fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) return SOCK_DIAG_UNREADABLE;  // errno as socket left it
        // The kernel answers at once; the limit only keeps a wait from being endless.
        timeval limit{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(fd, request, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
            static_cast<ssize_t>(header->nlmsg_len)) {
            const int why = errno;
            close(fd);
            errno = why;
            return SOCK_DIAG_UNREADABLE;
        }
    }
    reading_t reading{dump, visit, user, true, SOCK_DIAG_UNREADABLE, EIO};
    alignas(nlmsghdr) char buffer[DATAGRAM_SIZE];
    for (size_t count = 0; reading.going;) {
        ssize_t got = -1;
        if (answer != nullptr) {
            got = answer(header, count, buffer, sizeof buffer, stand_in_user.load());
        } else {
            sockaddr_nl from{};
            socklen_t from_size = sizeof from;
            // MSG_TRUNC gives a datagram's whole length: one the buffer cut
            // short ends the reading rather than being read in part.
            got = recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) reading.error = errno;
            if (got > 0 && from.nl_pid != 0) continue;  // only the kernel answers
        }
        if (got <= 0 || static_cast<size_t>(got) > sizeof buffer) break;
        ++count;
        if (datagrams != nullptr) *datagrams = count;
        take_datagram(reading, buffer, static_cast<size_t>(got));
    }
    if (fd >= 0) close(fd);
    if (reading.going) {
        errno = reading.error;
        return SOCK_DIAG_UNREADABLE;
    }
    if (reading.result != SOCK_DIAG_READ) errno = reading.error;
    return reading.result;
}

void sock_diag_set_stand_in_for_tests(sock_diag_stand_in_t answer, void* user) {
    stand_in_user.store(user);
    stand_in.store(answer);
}
