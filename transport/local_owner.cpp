// Owners of this host's TCP and UDP sockets, read from the kernel's inet
// socket diagnostics. Any local user may listen on a free port of any address
// of this host, the fixed "qet-tcp://" ports among them, or bind a datagram
// socket beside another one there, and unlike a local socket an inet one
// carries no credentials of the process at its other end: whether the peer is
// on this host at all, and whose it is, is asked of the kernel.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sock_diag.h"
#include "socket_classes.h"
#include "url_schemes.h"

namespace {

// A connection its peer has not yet taken off the SYN queue shows no owner,
// and a local peer's socket can be missing for as long as its end of the
// handshake waits to be processed; on this host's own stack both settle
// within moments of the connect.
constexpr int PEER_LOOKUPS = 50;
constexpr long PEER_LOOKUP_PAUSE_NS = 2'000'000;
// IPv6 listeners of the dual stack take IPv4 connections too.
constexpr uint8_t FAMILIES[] = {AF_INET, AF_INET6};
// Room for addresses given to an interface between asking how many there
// are and reading them.
constexpr size_t ADDRESSES_SPARE = 8;

// Whether address is one of this host's own: on the loopback network or
// given to one of its interfaces. Asked with an ioctl, which a sandbox that
// refuses netlink sockets (and with them the socket diagnostics) still
// answers; where even that fails, every address counts as this host's.
bool own_address(in_addr_t address) {
    if ((ntohl(address) >> 24) == IN_LOOPBACKNET) return true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    bool own = true;
    ifconf list{};  // a null buffer asks for the size that holds every address
    if (ioctl(fd, SIOCGIFCONF, &list) == 0 && list.ifc_len >= 0) {
        const size_t room = static_cast<size_t>(list.ifc_len) + ADDRESSES_SPARE * sizeof(ifreq);
        auto* entries = static_cast<ifreq*>(std::malloc(room));
        list.ifc_len = static_cast<int>(room);
        list.ifc_req = entries;
        // A list that fills every byte may have been cut short.
        if (entries != nullptr && ioctl(fd, SIOCGIFCONF, &list) == 0 && static_cast<size_t>(list.ifc_len) < room) {
            own = false;
            for (size_t i = 0; i < static_cast<size_t>(list.ifc_len) / sizeof(ifreq); ++i) {
                sockaddr_in entry{};
                std::memcpy(&entry, &entries[i].ifr_addr, sizeof entry);
                own = own || (entry.sin_family == AF_INET && entry.sin_addr.s_addr == address);
            }
        }
        std::free(entries);
    }
    close(fd);
    return own;
}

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

// Sends the query and hands each socket record of the answer to visit.
sock_diag_result_t ask_kernel(const inet_diag_req_v2& query, bool dump, visit_t visit, void* user) {
    inet_visit_t inet{visit, user};
    return sock_diag_request(&query, sizeof query, dump, visit_inet, &inet, nullptr);
}

struct peer_socket_t {
    uint8_t state;
    uint32_t uid;
    uint32_t inode;
    // The record is of the connection's own socket at the peer's end, not of
    // a listener the kernel's lookup fell back to.
    bool holds;
};

struct peer_lookup_t {
    in_addr_t address;
    uint16_t port;  // network order
    peer_socket_t found;
};

// Whether the record's own end is address:port, IPv4 or its IPv6-mapped form
// (a connection accepted by a dual-stack listener).
bool bound_to(const inet_diag_msg* record, in_addr_t address, uint16_t port) {
    const uint32_t* own = record->id.idiag_src;
    if (record->id.idiag_sport != port) return false;
    if (record->idiag_family == AF_INET) return own[0] == address;
    return record->idiag_family == AF_INET6 && own[0] == 0 && own[1] == 0 && own[2] == htonl(0xffff) &&
           own[3] == address;
}

// Where no socket holds the exact connection, the kernel's lookup answers
// with the listener a packet to the peer's address and port would reach,
// wherever the peer is: a listener on every address of this host takes in
// a remote device's address too.
bool take_peer(const inet_diag_msg* record, const rtattr*, int, void* user) {
    auto* lookup = static_cast<peer_lookup_t*>(user);
    lookup->found = {record->idiag_state, record->idiag_uid, record->idiag_inode,
                     record->idiag_state != TCP_LISTEN && bound_to(record, lookup->address, lookup->port)};
    return false;
}

struct bound_search_t {
    in_addr_t address;
    uint16_t port;  // network order
    bool found;
    bool foreign;
};

// Whether a socket's address takes what comes to address: its own, any IPv4
// address, or for IPv6 the mapped form of either or the unspecified address
// of a socket that is not IPv6-only.
bool takes(const inet_diag_msg* record, const rtattr* attributes, int length, in_addr_t address) {
    const uint32_t* own = record->id.idiag_src;
    if (record->idiag_family == AF_INET) return own[0] == address || own[0] == htonl(INADDR_ANY);
    if (record->idiag_family != AF_INET6 || own[0] != 0 || own[1] != 0) return false;
    if (own[2] == htonl(0xffff)) return own[3] == address || own[3] == htonl(INADDR_ANY);
    if (own[2] != 0 || own[3] != 0) return false;
    for (auto* attribute = attributes; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
            return *static_cast<const uint8_t*>(RTA_DATA(attribute)) == 0;
        }
    }
    return true;
}

bool note_bound(const inet_diag_msg* record, const rtattr* attributes, int length, void* user) {
    auto* search = static_cast<bound_search_t*>(user);
    if (record->id.idiag_sport == search->port && takes(record, attributes, length, search->address)) {
        search->found = true;
        search->foreign = search->foreign || !transport_uid_trusted(record->idiag_uid);
    }
    return true;
}

enum class bound_t { TRUSTED, FOREIGN, NONE, UNREADABLE };

// Whose sockets of protocol are bound where they take what comes to
// address:port (network order): for TCP the listeners a connection there
// would reach; for UDP every socket, connected elsewhere or not, since each
// can also send from there.
bound_t find_bound(uint8_t protocol, in_addr_t address, uint16_t port) {
    bound_search_t search{address, port, false, false};
    for (const uint8_t family : FAMILIES) {
        inet_diag_req_v2 query{};
        query.sdiag_family = family;
        query.sdiag_protocol = protocol;
        query.idiag_states = protocol == IPPROTO_TCP ? 1u << TCP_LISTEN : ~0u;
        query.id.idiag_sport = port;
        const sock_diag_result_t read = ask_kernel(query, true, note_bound, &search);
        // A family the kernel keeps no diagnostics for has no socket to find.
        if (read == SOCK_DIAG_UNREADABLE || (read == SOCK_DIAG_NONE && family == AF_INET)) {
            return bound_t::UNREADABLE;
        }
    }
    if (!search.found) return bound_t::NONE;
    return search.foreign ? bound_t::FOREIGN : bound_t::TRUSTED;
}

enum class verdict_t { TRUSTED, REFUSED, UNSETTLED };

// Whoever accepted the connection owns the peer's socket. A connection still
// on the SYN queue, or one already closed, is shown with the uid 0 of no one;
// one on the accept queue has no file yet, and older kernels show it with
// uid 0 too: its listener tells, which holds it until then (a listener that
// closes drops what waits on its queue).
verdict_t judge(const peer_socket_t& peer, in_addr_t address, uint16_t port) {
    if (peer.state == TCP_SYN_RECV || peer.state == TCP_TIME_WAIT || peer.state == TCP_CLOSE) {
        return verdict_t::UNSETTLED;
    }
    if (peer.inode == 0 && peer.uid == 0) {
        switch (find_bound(IPPROTO_TCP, address, port)) {
        case bound_t::TRUSTED: return verdict_t::TRUSTED;
        // The listener closed since: the connection was accepted, and its
        // owner shows at the next lookup, or closed.
        case bound_t::NONE: return verdict_t::UNSETTLED;
        default: return verdict_t::REFUSED;
        }
    }
    return transport_uid_trusted(peer.uid) ? verdict_t::TRUSTED : verdict_t::REFUSED;
}

// The kernel's lookup of the one TCP socket at src that src and dst name, in
// any state.
inet_diag_req_v2 exact_query(const sockaddr_in& src, const sockaddr_in& dst) {
    inet_diag_req_v2 query{};
    query.sdiag_family = AF_INET;
    query.sdiag_protocol = IPPROTO_TCP;
    query.idiag_states = ~0u;
    query.id.idiag_sport = src.sin_port;
    query.id.idiag_dport = dst.sin_port;
    query.id.idiag_src[0] = src.sin_addr.s_addr;
    query.id.idiag_dst[0] = dst.sin_addr.s_addr;
    query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return query;
}

// A datagram socket is linked to its peer's address and port, not to a
// socket: the socket of the peer's host that binds them most closely takes
// what this one sends, but the link takes in whatever comes from there, and
// any socket bound to that port on that address or on every address can send
// from there, the one that receives or not, connected elsewhere or not. So
// every such socket must be this user's or root's; none bound leaves nothing
// to answer. The check is of the moment the link is made: a socket another
// user binds there once the link is made is not seen.
transport_error_t vouch_for_datagram_peer(const sockaddr_in& peer) {
    if (!own_address(peer.sin_addr.s_addr)) return TRANSPORT_ERROR_NO_ERROR;
    const bound_t bound = find_bound(IPPROTO_UDP, peer.sin_addr.s_addr, peer.sin_port);
    return bound == bound_t::TRUSTED || bound == bound_t::NONE ? TRANSPORT_ERROR_NO_ERROR
                                                              : TRANSPORT_ERROR_CONNECTION_FAILED;
}

}  // namespace

bool transport_uid_trusted(uint32_t uid) { return uid == geteuid() || uid == 0; }

transport_error_t transport_socket_vouch_for_local_peer(int socket) {
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t own_size = sizeof own;
    socklen_t peer_size = sizeof peer;
    int protocol = 0;
    socklen_t protocol_size = sizeof protocol;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || peer.sin_family != AF_INET ||
        getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_size) != 0)
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    if (protocol == IPPROTO_UDP) return vouch_for_datagram_peer(peer);
    if (protocol != IPPROTO_TCP) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // The connection as its peer holds it, found exactly: a socket of this
    // host means a local peer, whatever address it was reached through. Its
    // listener is asked only while it holds the connection unaccepted: once
    // accepted, the listener at that port could be another than the one
    // that took it.
    const inet_diag_req_v2 query = exact_query(peer, own);
    int peer_own = -1;  // whether the peer's address is this host's, once asked
    const auto peer_on_this_host = [&] {
        if (peer_own < 0) peer_own = own_address(peer.sin_addr.s_addr) ? 1 : 0;
        return peer_own == 1;
    };
    for (int lookup = 0; lookup < PEER_LOOKUPS; ++lookup) {
        peer_lookup_t asked{peer.sin_addr.s_addr, peer.sin_port, {}};
        const sock_diag_result_t read = ask_kernel(query, false, take_peer, &asked);
        const peer_socket_t& found = asked.found;
        if (read == SOCK_DIAG_READ && found.holds) {
            const verdict_t verdict = judge(found, peer.sin_addr.s_addr, peer.sin_port);
            if (verdict != verdict_t::UNSETTLED) {
                return verdict == verdict_t::TRUSTED ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_CONNECTION_FAILED;
            }
        } else if (read == SOCK_DIAG_READ || read == SOCK_DIAG_NONE) {
            // No socket of this host holds the connection: a remote peer,
            // allowed at once. At one of this host's addresses the peer's
            // socket is only not there yet: until the listener that a packet
            // there reaches has taken it in, which another user's may not.
            if (!peer_on_this_host()) return TRANSPORT_ERROR_NO_ERROR;
            if (read == SOCK_DIAG_READ && found.state == TCP_LISTEN && !transport_uid_trusted(found.uid))
                return TRANSPORT_ERROR_CONNECTION_FAILED;
        } else {
            // Where the kernel does not tell, only a peer at an address of
            // this host can be another user's.
            return peer_on_this_host() ? TRANSPORT_ERROR_CONNECTION_FAILED : TRANSPORT_ERROR_NO_ERROR;
        }
        const timespec pause{0, PEER_LOOKUP_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    return TRANSPORT_ERROR_CONNECTION_FAILED;
}

bool transport_local_listener_foreign(const char* url, transport_mode_t mode) {
    if (url == nullptr) return false;
    const transport_scheme_t* scheme = transport_find_scheme(url);
    const transport_mode_info_t* info = transport_find_mode(mode);
    if (scheme == nullptr || scheme->family != TRANSPORT_FAMILY_TCP || info == nullptr ||
        info->protocol != PROTOCOL_TCP)
        return false;
    in_addr address{};
    if (inet_pton(AF_INET, url + std::strlen(scheme->prefix), &address) != 1 || !own_address(address.s_addr))
        return false;
    const uint16_t port = htons(static_cast<uint16_t>(std::atoi(info->port)));
    return find_bound(IPPROTO_TCP, address.s_addr, port) != bound_t::TRUSTED;
}
