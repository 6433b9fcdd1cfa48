// Owners of this host's TCP and UDP sockets, read from the kernel's inet
// socket diagnostics. Any local user may listen on a free port of any address
// of this host, the fixed "qet-tcp://" ports among them, or bind a datagram
// socket beside another one there, and unlike a local socket an inet one
// carries no credentials of the process at its other end: whether the peer is
// on this host at all, and whose it is, is asked of the kernel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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
// A route's answer: its header and a dozen attributes.
constexpr size_t ROUTE_ANSWER_SIZE = 1024;
// The kernel's overflowuid until it is set otherwise.
constexpr uint32_t DEFAULT_OVERFLOW_UID = 65534;
// A number of /proc/sys and its line break; a user namespace's map, at most
// 340 lines of three numbers in 11 characters each, and a byte more, so
// that the end of the file is read, and its zero.
constexpr size_t PROC_NUMBER_SIZE = 32;
constexpr size_t UID_MAP_SIZE = 340 * 3 * 11 + 2;
// The uids a namespace that maps every one maps: all but (uid_t)-1.
constexpr uint64_t EVERY_UID = 0xFFFFFFFFu;

// How the kernel routes a packet to an address: to this host, elsewhere, or
// it could not be asked.
enum class route_t { LOCAL, ELSEWHERE, UNASKED };

// Asks the routing table over netlink. An error answer (no route, or a
// security module's refusal of the request, which look alike) tells nothing.
route_t route_to(in_addr_t address) {
    struct {
        nlmsghdr header;
        rtmsg route;
        rtattr destination;
        in_addr_t address;
    } request{};
    static_assert(sizeof request == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(sizeof(in_addr_t)));
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    request.destination.rta_len = RTA_LENGTH(sizeof(in_addr_t));
    request.destination.rta_type = RTA_DST;
    request.address = address;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return route_t::UNASKED;
    // The kernel answers at once; the limit only keeps a wait from being endless.
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    route_t route = route_t::UNASKED;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char answer[ROUTE_ANSWER_SIZE];
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        ssize_t got = -1;
        do {
            got = recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        } while (got < 0 && errno == EINTR);
        const auto* message = reinterpret_cast<const nlmsghdr*>(answer);
        // Only the kernel answers; a longer answer than the buffer is cut
        // short, its route's header whole.
        if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(rtmsg))) && from.nl_pid == 0 &&
            message->nlmsg_seq == request.header.nlmsg_seq && message->nlmsg_type == RTM_NEWROUTE) {
            const auto* found = static_cast<const rtmsg*>(NLMSG_DATA(message));
            route = found->rtm_type == RTN_LOCAL ? route_t::LOCAL : route_t::ELSEWHERE;
        }
    }
    close(fd);
    return route;
}

// Whether address is one of this host's own: one that a socket of this host
// can bind and give datagrams as their source. That is whatever the kernel
// routes to this host: the loopback network, each interface's addresses, and
// any range a "local" route gives it (ip route add local 10.1.0.0/24 dev lo),
// which no interface lists. Where a sandbox refuses netlink sockets (and
// with them the socket diagnostics), a bind tells: only an address that is
// not this host's fails with EADDRNOTAVAIL. It errs only the safe way: with
// net.ipv4.ip_nonlocal_bind set, every address binds and counts as this
// host's, as does every address where neither can be asked.
bool own_address(in_addr_t address) {
    if ((ntohl(address) >> 24) == IN_LOOPBACKNET) return true;
    const route_t route = route_to(address);
    if (route != route_t::UNASKED) return route == route_t::LOCAL;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = address;
    const bool elsewhere = bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 && errno == EADDRNOTAVAIL;
    close(fd);
    return !elsewhere;
}

// What the owner rule found when it last refused a link on this thread.
thread_local transport_refusal_t last_refusal{};

// A local peer or listener was refused only for being shown as the overflow
// uid, whether this process was shown as that uid too at such a refusal, and
// whether that has been told.
std::atomic<bool> unmapped_refused{false};
std::atomic<bool> unmapped_refused_own{false};
std::atomic<bool> unmapped_told{false};

// Whether uid is the overflow uid where this namespace leaves some uid
// unmapped: it may stand for any of them, root among them, so whose the
// socket is cannot be told.
bool unmapped(uint32_t uid, const transport_own_user_t& own) { return uid == own.overflow && !own.every_uid_mapped; }

// Whether this process is itself shown as such a uid: only then may a socket
// shown so be this user's own. Where this user is mapped, it is not.
bool own_unmapped(const transport_own_user_t& own) { return unmapped(own.euid, own); }

void note_unmapped_refusal(const transport_own_user_t& own) {
    if (own_unmapped(own)) unmapped_refused_own = true;
    unmapped_refused = true;
}

// Why a socket of uid that the rule does not trust is refused.
transport_refusal_cause_t refusal_of(uint32_t uid, const transport_own_user_t& own) {
    return unmapped(uid, own) ? TRANSPORT_REFUSAL_UNMAPPED_OWNER : TRANSPORT_REFUSAL_FOREIGN_SOCKET;
}

// "address:port", IPv6 in brackets; address and port in network order.
void put_end(int family, const uint32_t* address, uint16_t port, char* out) {
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(family, address, text, sizeof text);
    std::snprintf(out, TRANSPORT_REFUSAL_TEXT_SIZE, family == AF_INET6 ? "[%s]:%u" : "%s:%u", text,
                  static_cast<unsigned>(ntohs(port)));
}

// Notes why the link to peer is refused, and refuses it.
transport_error_t refuse(const sockaddr_in& peer, const transport_own_user_t& own, transport_refusal_cause_t cause,
                         uint32_t uid, int error, const char* socket) {
    last_refusal = {};
    last_refusal.cause = cause;
    last_refusal.uid = uid;
    last_refusal.error = error;
    last_refusal.may_be_own = cause == TRANSPORT_REFUSAL_UNMAPPED_OWNER && own_unmapped(own) ? 1 : 0;
    put_end(AF_INET, &peer.sin_addr.s_addr, peer.sin_port, last_refusal.peer);
    if (socket != nullptr) std::snprintf(last_refusal.socket, sizeof last_refusal.socket, "%s", socket);
    return TRANSPORT_ERROR_CONNECTION_FAILED;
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
    char end[TRANSPORT_REFUSAL_TEXT_SIZE];  // the record's own address and port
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
                     record->idiag_state != TCP_LISTEN && bound_to(record, lookup->address, lookup->port), {}};
    put_end(record->idiag_family, record->id.idiag_src, record->id.idiag_sport, lookup->found.end);
    return false;
}

// The first socket of another user that a search met (else the first whose
// owner cannot be told), or why the search could not be read.
struct foreign_t {
    uint32_t uid;
    char socket[TRANSPORT_REFUSAL_TEXT_SIZE];
    int error;
    bool unmapped;  // shown as the overflow uid where not every uid is mapped
};

struct bound_search_t {
    transport_own_user_t own;
    uint8_t protocol;
    in_addr_t address;
    uint16_t port;  // network order
    bool found;
    bool foreign;
    foreign_t* first_foreign;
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

// Whether a datagram socket can send IPv4 datagrams from any address of
// this host. Only its port is its own: each datagram may name as its source
// any of this host's addresses (IP_PKTINFO or IPV6_PKTINFO in sendmsg),
// whatever the socket is bound to, even an address that is not this host's
// (IP_FREEBIND). An IPv6 socket can unless it is IPv6-only, which the
// kernel makes every one bound to an IPv6 address other than a mapped IPv4
// one; a record without the flag (the kernel gives none for a connected
// socket) counts as one that can.
bool sends_ipv4(const inet_diag_msg* record, const rtattr* attributes, int length) {
    if (record->idiag_family == AF_INET) return true;
    if (record->idiag_family != AF_INET6) return false;
    for (auto* attribute = attributes; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
            return *static_cast<const uint8_t*>(RTA_DATA(attribute)) == 0;
        }
    }
    return true;
}

bool note_bound(const inet_diag_msg* record, const rtattr* attributes, int length, void* user) {
    auto* search = static_cast<bound_search_t*>(user);
    if (record->id.idiag_sport != search->port) return true;
    if (search->protocol == IPPROTO_UDP ? !sends_ipv4(record, attributes, length)
                                        : !takes(record, attributes, length, search->address))
        return true;
    search->found = true;
    if (!transport_uid_trusted_as(record->idiag_uid, search->own)) {
        // A socket surely another user's names the refusal before one whose
        // owner cannot be told.
        const bool owner_known = !unmapped(record->idiag_uid, search->own);
        foreign_t* first = search->first_foreign;
        if (first != nullptr && (!search->foreign || (first->unmapped && owner_known))) {
            first->uid = record->idiag_uid;
            first->unmapped = !owner_known;
            put_end(record->idiag_family, record->id.idiag_src, record->id.idiag_sport, first->socket);
        }
        search->foreign = true;
    }
    return true;
}

enum class bound_t { TRUSTED, FOREIGN, NONE, UNREADABLE };

// Whose sockets of protocol are bound at port (network order) where they
// matter to address: for TCP the listeners a connection to address:port
// would reach; for UDP every socket at port that can send IPv4 datagrams,
// whatever its address, connected elsewhere or not, since each can send
// from address:port. *foreign (when given) is set to the first foreign
// socket, or to why the sockets could not be read. own: this process's user,
// read once for the decision.
bound_t find_bound(const transport_own_user_t& own, uint8_t protocol, in_addr_t address, uint16_t port,
                   foreign_t* foreign = nullptr) {
    bound_search_t search{own, protocol, address, port, false, false, foreign};
    for (const uint8_t family : FAMILIES) {
        inet_diag_req_v2 query{};
        query.sdiag_family = family;
        query.sdiag_protocol = protocol;
        query.idiag_states = protocol == IPPROTO_TCP ? 1u << TCP_LISTEN : ~0u;
        query.id.idiag_sport = port;
        const sock_diag_result_t read = ask_kernel(query, true, note_bound, &search);
        // A family the kernel keeps no diagnostics for has no socket to find.
        if (read == SOCK_DIAG_UNREADABLE || (read == SOCK_DIAG_NONE && family == AF_INET)) {
            if (foreign != nullptr) foreign->error = errno;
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
// uid 0 too, which a user namespace that leaves root unmapped shows as the
// overflow uid: its listener tells, which holds it until then (a listener
// that closes drops what waits on its queue).
verdict_t judge(const transport_own_user_t& own, const peer_socket_t& peer, const sockaddr_in& address) {
    if (peer.state == TCP_SYN_RECV || peer.state == TCP_TIME_WAIT || peer.state == TCP_CLOSE) {
        return verdict_t::UNSETTLED;
    }
    if (peer.inode == 0 && (peer.uid == 0 || unmapped(peer.uid, own))) {
        foreign_t foreign{};
        switch (find_bound(own, IPPROTO_TCP, address.sin_addr.s_addr, address.sin_port, &foreign)) {
        case bound_t::TRUSTED: return verdict_t::TRUSTED;
        // The listener closed since: the connection was accepted, and its
        // owner shows at the next lookup, or closed.
        case bound_t::NONE: return verdict_t::UNSETTLED;
        case bound_t::FOREIGN:
            refuse(address, own, refusal_of(foreign.uid, own), foreign.uid, 0, foreign.socket);
            return verdict_t::REFUSED;
        case bound_t::UNREADABLE:
            refuse(address, own, TRANSPORT_REFUSAL_OWNERS_UNREADABLE, 0, foreign.error, nullptr);
            return verdict_t::REFUSED;
        }
    }
    if (transport_uid_trusted_as(peer.uid, own)) return verdict_t::TRUSTED;
    refuse(address, own, refusal_of(peer.uid, own), peer.uid, 0, peer.end);
    return verdict_t::REFUSED;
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
// a datagram's source port is its socket's while its source address may be
// any of this host's. So every socket of this host at the peer's port that
// can send IPv4, on whichever address, the one that receives or not,
// connected elsewhere or not, must be this user's or root's; none bound
// leaves nothing to answer. A remote peer's address is no source a socket of
// this host can send from. Each check is of its moment: the owner asks again
// at each exchange (transport_client_check_peer).
transport_error_t vouch_for_datagram_peer(const transport_own_user_t& own, const sockaddr_in& peer) {
    if (!own_address(peer.sin_addr.s_addr)) return TRANSPORT_ERROR_NO_ERROR;
    foreign_t foreign{};
    switch (find_bound(own, IPPROTO_UDP, peer.sin_addr.s_addr, peer.sin_port, &foreign)) {
    case bound_t::TRUSTED:
    case bound_t::NONE: return TRANSPORT_ERROR_NO_ERROR;
    case bound_t::FOREIGN: return refuse(peer, own, refusal_of(foreign.uid, own), foreign.uid, 0, foreign.socket);
    case bound_t::UNREADABLE: break;
    }
    return refuse(peer, own, TRANSPORT_REFUSAL_OWNERS_UNREADABLE, 0, foreign.error, nullptr);
}

// The text of a small file of /proc, cut at size - 1 bytes; empty where it
// cannot be read. True when it was read to its end.
bool read_proc(const char* path, char* text, size_t size) {
    size_t length = 0;
    bool whole = false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && length < size - 1) {
        const ssize_t got = read(fd, text + length, size - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        whole = got == 0;
        if (got <= 0) break;
        length += static_cast<size_t>(got);
    }
    if (fd >= 0) close(fd);
    text[length] = '\0';
    return whole;
}

// The uid the kernel shows for one that this process's user namespace does
// not map; the kernel's default where the setting cannot be read.
uint32_t overflow_uid() {
    char text[PROC_NUMBER_SIZE];
    read_proc("/proc/sys/kernel/overflowuid", text, sizeof text);
    unsigned long uid = 0;
    return std::sscanf(text, "%lu", &uid) == 1 ? static_cast<uint32_t>(uid) : DEFAULT_OVERFLOW_UID;
}

// Whether this process's user namespace maps every uid: the counts of its
// map's lines ("first-inside first-outside count", ranges that never
// overlap) sum to every uid there is. A namespace maps only uids its parent
// maps, so this holds only where no user is unmapped. False where the map
// cannot be read, or not whole, or holds anything but such lines: a map read
// in part could only seem to map fewer, but that is not to be counted on.
bool every_uid_mapped() {
    char text[UID_MAP_SIZE];
    if (!read_proc("/proc/self/uid_map", text, sizeof text)) return false;
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    int used = 0;
    uint64_t mapped = 0;
    const char* line = text;
    for (; std::sscanf(line, "%lu %lu %lu%n", &inside, &outside, &count, &used) == 3; line += used) mapped += count;
    while (*line == ' ' || *line == '\n') ++line;
    return *line == '\0' && mapped >= EVERY_UID;
}

}  // namespace

transport_own_user_t transport_own_user() { return {geteuid(), overflow_uid(), every_uid_mapped()}; }

bool transport_uid_trusted_as(uint32_t uid, const transport_own_user_t& own) {
    if (unmapped(uid, own)) return false;
    return uid == own.euid || uid == 0;
}

bool transport_local_owner_trusted(uint32_t uid, const transport_own_user_t& own) {
    if (transport_uid_trusted_as(uid, own)) return true;
    if (unmapped(uid, own)) note_unmapped_refusal(own);
    return false;
}

const char* transport_unmapped_refusal_to_tell() {
    if (!unmapped_refused.load() || unmapped_told.exchange(true)) return nullptr;
    return unmapped_refused_own.load() ? TRANSPORT_UNMAPPED_REFUSED_OWN_TEXT : TRANSPORT_UNMAPPED_REFUSED_TEXT;
}

void transport_forget_refusal() { last_refusal = {}; }

transport_refusal_t transport_thread_refusal() { return last_refusal; }

transport_error_t transport_socket_vouch_for_local_peer(int socket) {
    last_refusal = {};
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
    // Once for the decision, however often the loop below looks.
    const transport_own_user_t user = transport_own_user();
    if (protocol == IPPROTO_UDP) return vouch_for_datagram_peer(user, peer);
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
            const verdict_t verdict = judge(user, found, peer);
            if (verdict != verdict_t::UNSETTLED) {
                return verdict == verdict_t::TRUSTED ? TRANSPORT_ERROR_NO_ERROR : TRANSPORT_ERROR_CONNECTION_FAILED;
            }
        } else if (read == SOCK_DIAG_READ || read == SOCK_DIAG_NONE) {
            // No socket of this host holds the connection: a remote peer,
            // allowed at once. At one of this host's addresses the peer's
            // socket is only not there yet: until the listener that a packet
            // there reaches has taken it in, which another user's may not.
            if (!peer_on_this_host()) return TRANSPORT_ERROR_NO_ERROR;
            if (read == SOCK_DIAG_READ && found.state == TCP_LISTEN && !transport_uid_trusted_as(found.uid, user))
                return refuse(peer, user, refusal_of(found.uid, user), found.uid, 0, found.end);
        } else {
            // Where the kernel does not tell, only a peer at an address of
            // this host can be another user's.
            const int why = errno;
            return peer_on_this_host() ? refuse(peer, user, TRANSPORT_REFUSAL_OWNERS_UNREADABLE, 0, why, nullptr)
                                       : TRANSPORT_ERROR_NO_ERROR;
        }
        const timespec pause{0, PEER_LOOKUP_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    return refuse(peer, user, TRANSPORT_REFUSAL_OWNERS_UNREADABLE, 0, ETIMEDOUT, nullptr);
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
    const transport_own_user_t own = transport_own_user();
    foreign_t foreign{};
    const bound_t bound = find_bound(own, IPPROTO_TCP, address.s_addr, port, &foreign);
    // Left out only for an owner that cannot be told (this user's own,
    // perhaps): said once, as a local socket left out so is.
    if (bound == bound_t::FOREIGN && foreign.unmapped) note_unmapped_refusal(own);
    return bound != bound_t::TRUSTED;
}
