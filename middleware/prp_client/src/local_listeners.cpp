// Listening abstract local sockets of this user or of root, by name, from
// the kernel's socket diagnostics.
#include "local_listeners.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t NAME_LIMIT = sizeof(sockaddr_un::sun_path);
constexpr uint32_t DUMP_SEQUENCE = 1;
constexpr size_t URL_LIMIT = 255;

std::atomic<bool> refusal_seen{false};
std::atomic<bool> refusal_told{false};

using diag_visit_t = void (*)(const nlmsghdr* record, void* user);

// The message at offset when the datagram of size bytes holds it whole, else
// null: NLMSG_OK's test with one signedness throughout.
const nlmsghdr* message_at(const char* buffer, size_t size, size_t offset) {
    if (offset > size || size - offset < sizeof(nlmsghdr)) return nullptr;
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + offset);
    return message->nlmsg_len >= sizeof(nlmsghdr) && message->nlmsg_len <= size - offset ? message : nullptr;
}

// One dump of the kernel's socket diagnostics: sends the request body of a
// SOCK_DIAG_BY_FAMILY dump (any family's), reads the multipart answer to its
// end and hands every record to visit. False when the kernel refuses the
// request or the answer breaks off: the records handed on by then are not
// the whole list.
bool sock_diag_dump(const void* body, size_t body_size, diag_visit_t visit, void* user) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(body_size);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = DUMP_SEQUENCE;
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
    bool going = true;  // until the dump's end or its failure
    alignas(nlmsghdr) char buffer[16384];
    while (going) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        // MSG_TRUNC gives a datagram's whole length: one the buffer cut short
        // ends the dump rather than being read in part.
        const ssize_t got =
            recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || static_cast<size_t>(got) > sizeof buffer) break;
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        const auto size = static_cast<size_t>(got);
        for (size_t offset = 0; going;) {
            const nlmsghdr* message = message_at(buffer, size, offset);
            if (message == nullptr) break;
            offset += NLMSG_ALIGN(message->nlmsg_len);
            if (message->nlmsg_seq != DUMP_SEQUENCE) continue;
            if (message->nlmsg_type == NLMSG_DONE) {
                complete = true;
                going = false;
            } else if (message->nlmsg_type == NLMSG_ERROR) {
                // Without the family's diagnostics module the dump is refused at once.
                going = false;
            } else {
                visit(message, user);
            }
        }
    }
    close(fd);
    return complete;
}

bool trusted_owner(uint32_t uid, uid_t self) { return uid == self || uid == 0; }

struct scan_target {
    const char* prefix;
    const char* scheme;
    local_listener_found_t found;
    void* user;
    uid_t self;
    bool owners_unknown;
};

// Reports the name's URL when the name begins with the prefix and its rest
// holds only printable bytes: a line break, a zero byte or another control
// character would let a name pass for something else.
void report_name(const char* name, size_t length, const scan_target& target) {
    const size_t prefix_length = std::strlen(target.prefix);
    if (length < prefix_length || std::memcmp(name, target.prefix, prefix_length) != 0) return;
    char rest[NAME_LIMIT + 1];
    size_t n = 0;
    for (size_t i = prefix_length; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f) return;
        rest[n++] = name[i];
    }
    rest[n] = '\0';
    char url[URL_LIMIT + 1];
    std::snprintf(url, sizeof url, "%s%s", target.scheme, rest);
    target.found(url, target.user);
}

// One listening socket of the dump, with its name and its owner.
void report_record(const nlmsghdr* message, void* user) {
    auto& target = *static_cast<scan_target*>(user);
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return;
    }
    const auto* record = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
    if (record->udiag_family != AF_UNIX || record->udiag_state != TCP_LISTEN) return;
    const char* path = nullptr;
    size_t path_size = 0;
    bool owner_told = false;
    uint32_t owner = 0;
    auto length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof *record)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(record) +
                                                            NLMSG_ALIGN(sizeof *record));
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == UNIX_DIAG_NAME) {
            path = static_cast<const char*>(RTA_DATA(attribute));
            path_size = RTA_PAYLOAD(attribute);
        } else if (attribute->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(attribute) >= sizeof owner) {
            std::memcpy(&owner, RTA_DATA(attribute), sizeof owner);
            owner_told = true;
        }
    }
    if (!owner_told) {
        target.owners_unknown = true;
        return;
    }
    if (!trusted_owner(owner, target.self)) return;
    // An abstract name is the path behind a leading zero byte.
    if (path != nullptr && path_size >= 1 && path_size <= NAME_LIMIT && path[0] == '\0') {
        report_name(path + 1, path_size - 1, target);
    }
}

}  // namespace

bool local_listeners_scan(const char* prefix, const char* scheme, local_listener_found_t found, void* user) {
    scan_target target{prefix, scheme, found, user, geteuid(), false};
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = 1u << TCP_LISTEN;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    if (sock_diag_dump(&request, sizeof request, report_record, &target) && !target.owners_unknown) return true;
    refusal_seen = true;
    return false;
}

bool local_listeners_refusal_to_tell() { return refusal_seen.load() && !refusal_told.exchange(true); }
