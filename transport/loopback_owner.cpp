// Owners of loopback TCP sockets, read from the kernel's inet socket
// diagnostics. Any local user may listen on a free port of 127.0.0.0/8, the
// fixed "qet-tcp://" ports among them, and unlike a local socket a TCP
// connection carries no credentials of the process at its other end.
#include <arpa/inet.h>
#include <errno.h>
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

#include "socket_classes.h"
#include "url_schemes.h"

namespace {

constexpr uint32_t QUERY_SEQUENCE = 1;
// A connection its peer has not yet taken off the SYN queue shows no owner;
// on the loopback stack it completes within moments of the connect.
constexpr int PEER_LOOKUPS = 50;
constexpr long PEER_LOOKUP_PAUSE_NS = 2'000'000;
// IPv6 listeners of the dual stack take IPv4 connections too.
constexpr uint8_t FAMILIES[] = {AF_INET, AF_INET6};

bool trusted_uid(uint32_t uid) { return uid == geteuid() || uid == 0; }

bool on_loopback(in_addr_t address) { return (ntohl(address) >> 24) == IN_LOOPBACKNET; }

struct diag_query_t {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// Takes one socket record of an answer; false stops the reading.
using visit_t = bool (*)(const inet_diag_msg* record, const rtattr* attributes, int length, void* user);

// Sends the query and hands each socket record of the answer to visit: false
// when the kernel refuses the query (an exact lookup that finds no socket
// too) or its answer cannot be read whole.
bool ask_kernel(diag_query_t* query, visit_t visit, void* user) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    // The kernel answers at once; the limit only keeps a wait from being endless.
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    query->header.nlmsg_len = sizeof *query;
    query->header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query->header.nlmsg_seq = QUERY_SEQUENCE;
    const bool dump = (query->header.nlmsg_flags & NLM_F_DUMP) != 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool read = sendto(fd, query, sizeof *query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
                static_cast<ssize_t>(sizeof *query);
    bool going = read;  // until the answer's end
    alignas(nlmsghdr) char buffer[16384];
    while (going) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        // MSG_TRUNC gives a datagram's whole length: one the buffer cut short
        // ends the reading rather than being read in part.
        const ssize_t got =
            recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || static_cast<size_t>(got) > sizeof buffer) {
            read = false;
            break;
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers
        const auto size = static_cast<size_t>(got);
        size_t at = 0;
        while (going && at + sizeof(nlmsghdr) <= size) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + at);
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - at) break;
            at += NLMSG_ALIGN(header->nlmsg_len);
            if (header->nlmsg_seq != QUERY_SEQUENCE) continue;
            if (header->nlmsg_type == NLMSG_DONE) {
                going = false;
            } else if (header->nlmsg_type == NLMSG_ERROR) {
                read = false;
                going = false;
            } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                       header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                const auto attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *record));
                // An exact lookup is answered by one record and nothing after it.
                going = visit(record, reinterpret_cast<const rtattr*>(record + 1), attributes, user) && dump;
            }
        }
    }
    close(fd);
    return read;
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
    diag_query_t query{};
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.body.sdiag_family = AF_INET;
    query.body.sdiag_protocol = IPPROTO_TCP;
    query.body.idiag_states = ~0u;
    query.body.id.idiag_sport = peer.sin_port;
    query.body.id.idiag_dport = own.sin_port;
    query.body.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.body.id.idiag_dst[0] = own.sin_addr.s_addr;
    query.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    for (int lookup = 0; lookup < PEER_LOOKUPS; ++lookup) {
        peer_owner_t owner{};
        if (ask_kernel(&query, take_peer, &owner) && owner.settled) {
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
        diag_query_t query{};
        query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        query.body.sdiag_family = family;
        query.body.sdiag_protocol = IPPROTO_TCP;
        query.body.idiag_states = 1u << TCP_LISTEN;
        // A family the kernel does not offer has no listener to find.
        if (!ask_kernel(&query, note_listener, &search) && family == AF_INET) return true;
    }
    return !search.found || search.foreign;
}
