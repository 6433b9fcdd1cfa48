// Owners of loopback TCP sockets, read from the kernel's inet socket
// diagnostics. Any local user may listen on a free port of 127.0.0.0/8, the
// fixed "qet-tcp://" ports among them, and unlike a local socket a TCP
// connection carries no credentials of the process at its other end.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sock_diag.h"
#include "socket_classes.h"
#include "url_schemes.h"

namespace {

// A connection its peer has not yet taken off the SYN queue shows no owner;
// on the loopback stack it completes within moments of the connect.
constexpr int PEER_LOOKUPS = 50;
constexpr long PEER_LOOKUP_PAUSE_NS = 2'000'000;
// IPv6 listeners of the dual stack take IPv4 connections too.
constexpr uint8_t FAMILIES[] = {AF_INET, AF_INET6};

bool trusted_uid(uint32_t uid) { return uid == geteuid() || uid == 0; }

bool on_loopback(in_addr_t address) { return (ntohl(address) >> 24) == IN_LOOPBACKNET; }

// Takes one socket record of an answer; false stops the reading.
using visit_t = bool (*)(const inet_diag_msg* record, const rtattr* attributes, int length, void* user);

struct inet_visit_t {
    visit_t visit;
    void* user;
};

bool visit_inet(const nlmsghdr* message, void* user) {
    const auto* inet = static_cast<const inet_visit_t*>(user);
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return true;
    }
    const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    const auto attributes = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *record));
    return inet->visit(record, reinterpret_cast<const rtattr*>(record + 1), attributes, inet->user);
}

// Sends the query and hands each socket record of the answer to visit: false
// when the kernel refuses the query (an exact lookup that finds no socket
// too) or its answer cannot be read whole.
bool ask_kernel(const inet_diag_req_v2& query, bool dump, visit_t visit, void* user) {
    inet_visit_t inet{visit, user};
    return sock_diag_request(&query, sizeof query, dump, visit_inet, &inet);
}

struct peer_owner_t {
    bool settled;
    uint32_t uid;
};

bool take_peer(const inet_diag_msg* record, const rtattr*, int, void* user) {
    auto* peer = static_cast<peer_owner_t*>(user);
    // A connection still on the SYN queue, or one already closed, is shown
    // with the uid 0 of no one.
    peer->settled = record->idiag_state != TCP_SYN_RECV && record->idiag_state != TCP_TIME_WAIT &&
                    record->idiag_state != TCP_CLOSE;
    peer->uid = record->idiag_uid;
    return false;
}

struct listener_search_t {
    in_addr_t address;
    uint16_t port;  // network order
    bool found;
    bool foreign;
};

// Whether a listening socket's address takes connections to address: its
// own, any IPv4 address, or for IPv6 the mapped form or the unspecified
// address of a socket that is not IPv6-only.
bool takes(const inet_diag_msg* record, const rtattr* attributes, int length, in_addr_t address) {
    const uint32_t* own = record->id.idiag_src;
    if (record->idiag_family == AF_INET) return own[0] == address || own[0] == htonl(INADDR_ANY);
    if (record->idiag_family != AF_INET6 || own[0] != 0 || own[1] != 0) return false;
    if (own[2] == htonl(0xffff)) return own[3] == address;
    if (own[2] != 0 || own[3] != 0) return false;
    for (auto* attribute = attributes; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
            return *static_cast<const uint8_t*>(RTA_DATA(attribute)) == 0;
        }
    }
    return true;
}

bool note_listener(const inet_diag_msg* record, const rtattr* attributes, int length, void* user) {
    auto* search = static_cast<listener_search_t*>(user);
    if (record->id.idiag_sport == search->port && takes(record, attributes, length, search->address)) {
        search->found = true;
        search->foreign = search->foreign || !trusted_uid(record->idiag_uid);
    }
    return true;
}

}  // namespace

transport_error_t transport_socket_vouch_for_loopback_peer(int socket) {
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t own_size = sizeof own;
    socklen_t peer_size = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || peer.sin_family != AF_INET)
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    if (!on_loopback(peer.sin_addr.s_addr)) return TRANSPORT_ERROR_NO_ERROR;
    // The connection as its peer holds it, found exactly: whoever accepted it
    // (or the listener, until then) owns that socket. A listener looked up
    // after the connect could be another than the one that took it.
    inet_diag_req_v2 query{};
    query.sdiag_family = AF_INET;
    query.sdiag_protocol = IPPROTO_TCP;
    query.idiag_states = ~0u;
    query.id.idiag_sport = peer.sin_port;
    query.id.idiag_dport = own.sin_port;
    query.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.id.idiag_dst[0] = own.sin_addr.s_addr;
    query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    for (int lookup = 0; lookup < PEER_LOOKUPS; ++lookup) {
        peer_owner_t owner{};
        if (ask_kernel(query, false, take_peer, &owner) && owner.settled) {
            return trusted_uid(owner.uid) ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_CONNECTION_FAILED;
        }
        const timespec pause{0, PEER_LOOKUP_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    return TRANSPORT_ERROR_CONNECTION_FAILED;
}

bool transport_loopback_listener_foreign(const char* url, transport_mode_t mode) {
    if (url == nullptr) return false;
    const transport_scheme_t* scheme = transport_find_scheme(url);
    const transport_mode_info_t* info = transport_find_mode(mode);
    if (scheme == nullptr || scheme->family != TRANSPORT_FAMILY_TCP || info == nullptr ||
        info->protocol != PROTOCOL_TCP)
        return false;
    in_addr address{};
    if (inet_pton(AF_INET, url + std::strlen(scheme->prefix), &address) != 1 || !on_loopback(address.s_addr))
        return false;
    listener_search_t search{address.s_addr, htons(static_cast<uint16_t>(std::atoi(info->port))), false, false};
    for (const uint8_t family : FAMILIES) {
        inet_diag_req_v2 query{};
        query.sdiag_family = family;
        query.sdiag_protocol = IPPROTO_TCP;
        query.idiag_states = 1u << TCP_LISTEN;
        // A family the kernel does not offer has no listener to find.
        if (!ask_kernel(query, true, note_listener, &search) && family == AF_INET) return true;
    }
    return !search.found || search.foreign;
}
