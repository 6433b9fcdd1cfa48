// Listening abstract local sockets of this user or of root, by name, from
// the kernel's socket diagnostics.
#include "local_listeners.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sock_diag.h"

namespace {

constexpr size_t NAME_LIMIT = sizeof(sockaddr_un::sun_path);
constexpr size_t URL_LIMIT = 255;

std::atomic<bool> refusal_seen{false};
std::atomic<bool> refusal_told{false};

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
bool report_record(const nlmsghdr* message, void* user) {
    auto& target = *static_cast<scan_target*>(user);
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return true;
    }
    const auto* record = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
    if (record->udiag_family != AF_UNIX || record->udiag_state != TCP_LISTEN) return true;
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
        return true;
    }
    if (!trusted_owner(owner, target.self)) return true;
    // An abstract name is the path behind a leading zero byte.
    if (path != nullptr && path_size >= 1 && path_size <= NAME_LIMIT && path[0] == '\0') {
        report_name(path + 1, path_size - 1, target);
    }
    return true;
}

}  // namespace

bool local_listeners_scan(const char* prefix, const char* scheme, local_listener_found_t found, void* user) {
    scan_target target{prefix, scheme, found, user, geteuid(), false};
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = 1u << TCP_LISTEN;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    if (sock_diag_request(&request, sizeof request, true, report_record, &target, nullptr) == SOCK_DIAG_READ &&
        !target.owners_unknown)
        return true;
    refusal_seen = true;
    return false;
}

bool local_listeners_refusal_to_tell() { return refusal_seen.load() && !refusal_told.exchange(true); }
