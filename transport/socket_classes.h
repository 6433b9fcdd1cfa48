// The socket classes under the transport: an abstract server and client, both
// wait-object providers, and their POSIX implementations over non-blocking
// abstract local sockets and IPv4, each forwarding to free functions on a
// plain state record. They start no thread and never block past a time-out.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

#include "logging.h"
#include "transport.h"
#include "wait_list.h"

// Socket type of the IPv4 constructors, passed to socket() unchanged.
enum protocol_t : int32_t {
    PROTOCOL_TCP = 1,
    PROTOCOL_UDP = 2,
};
static_assert(int{PROTOCOL_TCP} == int{SOCK_STREAM} && int{PROTOCOL_UDP} == int{SOCK_DGRAM});

// An abstract name fills sun_path behind its leading zero byte.
constexpr size_t TRANSPORT_SOCKET_NAME_MAX = sizeof(sockaddr_un::sun_path) - 1;
static_assert(TRANSPORT_SOCKET_NAME_MAX == 107);

// Fills address for the abstract namespace: zeroed, AF_UNIX, a zero first
// path byte, then the name's bytes without a trailing zero, so *length is
// strlen(name) + 3. 3 for NULL arguments or a name longer than 107 bytes,
// which would give a length past the structure.
transport_error_t transport_create_socket_address(const char* name,
                                                  transport_visibility_t visibility,
                                                  sockaddr_un* address, socklen_t* length);
// One send with MSG_NOSIGNAL: a vanished peer gives EPIPE, never SIGPIPE.
ssize_t transport_socket_send(int socket, const void* data, size_t size);
// One recv without flags.
ssize_t transport_socket_receive(int socket, void* buffer, size_t size);
// SO_PEERCRED of a local socket: 4 for no socket (-1), 1 when the socket is
// not a local one or the kernel holds no credentials of its peer. A peer
// outside this pid namespace is given with pid 0.
transport_error_t transport_socket_peer_credentials(int socket, transport_peer_credentials_t* out);
// For a connected IPv4 TCP socket: 0 when its peer is remote (no socket of
// this host holds the other end) or the peer's socket belongs to this user or
// root; 4 when it is another user's, or when its owner cannot be read and
// the peer's address is one of this host's (loopback, or any other the
// kernel routes to this host, through a "local" route too). Any
// local user can listen on this host's addresses, whichever it is reached
// through. For a connected IPv4 UDP socket whose peer's address is one of
// this host's: 0 when every socket of this host at the peer's port that can
// send IPv4 datagrams is this user's or root's, or none is; 4 when one is
// another user's, or when that cannot be read. Those are every IPv4 socket
// at that port, whatever address it is bound to, and every IPv6 one that is
// not IPv6-only: a datagram's source port is its socket's, but its source
// address can be any of this host's, chosen per datagram (IP_PKTINFO). The
// check is of its moment: a socket bound there later is seen only by a later
// check. A peer at another address is allowed: no socket of this host can
// send from it. Whose a socket is follows transport_uid_trusted_as, this
// process's user read once per call. A refusal notes its cause for the
// thread (transport_thread_refusal): a socket shown as the overflow uid
// where not every uid is mapped, and no other user's, is noted as one whose
// owner cannot be told. Any call clears the last one first.
transport_error_t transport_socket_vouch_for_local_peer(int socket);
// The owner rule's note of the calling thread's last refusal, and its
// clearing.
transport_refusal_t transport_thread_refusal();
void transport_forget_refusal();
// This process's user as the kernel shows uids to it. Inside a user
// namespace the kernel shows every user the namespace does not map as the
// overflow uid (/proc/sys/kernel/overflowuid), this process's own user too
// where it is unmapped: there that uid stands for many users at once. Read
// once per decision (a reading of many sockets, a connection), not at every
// socket.
struct transport_own_user_t {
    uint32_t euid;
    uint32_t overflow;
    // This user namespace maps every uid: the counts of /proc/self/uid_map
    // sum to at least 4294967295, as in the initial namespace. A namespace
    // maps only what its parent maps, so only there is no user shown as the
    // overflow uid for want of a mapping. False where the map cannot be read
    // whole.
    bool every_uid_mapped;
};
transport_own_user_t transport_own_user();
// Whether a local peer whose process runs as uid, as the kernel shows it to
// this process, is trusted: this user or root. The overflow uid is trusted
// (by that rule) only where every uid is mapped; anywhere else it may be
// any unmapped user's, so it is refused, this user's own sockets shown so
// too.
bool transport_uid_trusted_as(uint32_t uid, const transport_own_user_t& own);
// The rule for a local (abstract) socket's owner, from SO_PEERCRED or the
// kernel's listing: transport_uid_trusted_as, and a refusal of the overflow
// uid where not every uid is mapped is noted for the process, to be told
// once (transport_unmapped_refusal_to_tell): such a refusal is silent where
// it is made, and can hide this user's own device or service.
bool transport_local_owner_trusted(uint32_t uid, const transport_own_user_t& own);
// Sends all of data on a non-blocking socket, waiting up to timeout_ms for
// room each time the socket is full: 0 all sent (at once for size 0), 2 no
// room within a wait, 4 no socket (-1) or the peer has gone, 1 other failures.
transport_error_t transport_socket_send_all(int socket, const void* data, size_t size,
                                            int timeout_ms);

constexpr size_t TRANSPORT_RECEIVE_BUFFER_SIZE = 4096;
// Raised on the receive side of local clients and the send side of accepted
// sockets, so bursts of stream data do not stall either end.
constexpr int TRANSPORT_SOCKET_BUFFER_SIZE = 0x80000;
constexpr int TRANSPORT_LISTEN_BACKLOG = 128;
// One call reads at most TRANSPORT_READS_PER_CALL chunks from each socket
// (transport.h) and a server accepts at most this many connections: a peer
// that keeps sending cannot hold its owner's thread. What is left stays
// readable, so the owner's next wait returns at once and nothing is lost.
constexpr int TRANSPORT_ACCEPTS_PER_CALL = 64;

namespace QarelTransport {

using server_on_connect_t = bool (*)(int client, void* user);
using server_on_data_t = bool (*)(int client, const void* data, size_t size, void* user);
using server_on_error_t = void (*)(int client, transport_error_t error, void* user);
// Every slot is taken and a connection waits: whether this slot, whose owner
// has heard nothing of it yet, may be closed to make room.
using server_may_displace_t = bool (*)(int client, void* user);
using client_on_data_t = bool (*)(const void* data, size_t size, void* user);

}  // namespace QarelTransport

namespace qarel_server_posix {

struct client_slot_t {
    // 0 when free; else the server's count of taken slots when this one was
    // taken (never 0), which orders slots by age.
    uint32_t in_use;
    uint8_t closed;  // peer gone or read failed; kept until the slot is disconnected
    int32_t fd;      // -1 when none
    uint8_t buffer[TRANSPORT_RECEIVE_BUFFER_SIZE];
};

// The figure callers size their slot memory by.
constexpr size_t SERVER_SLOT_SIZE = 4108;
static_assert(sizeof(client_slot_t) == SERVER_SLOT_SIZE);

// A server's own wait polls its listening socket and every slot.
constexpr int SERVER_MAX_CLIENTS = TRANSPORT_WAIT_LIST_CAPACITY - 1;

struct server_t {
    int32_t listen_fd;  // -1 when none
    int32_t client_count;
    client_slot_t* slots;  // caller memory
    logging_setup logging;
    uint32_t taken_count;  // slots taken so far, for their in_use stamps
    // /dev/null, held so that a connection can still be accepted and closed
    // when the process has run out of descriptors; -1 when none.
    int32_t reserve_fd;
};

transport_error_t server_listen_unix_socket(server_t* server, const char* name,
                                            transport_visibility_t visibility, int max_clients,
                                            void* slots, size_t slots_size, logging_setup logging);
transport_error_t server_listen_ip_socket(server_t* server, const char* host, const char* port,
                                          protocol_t protocol, int max_clients, void* slots,
                                          size_t slots_size, logging_setup logging);
transport_error_t server_get_wait_objects(server_t* server, transport_wait_list_t* list);
bool server_is_ready(const server_t* server, const transport_wait_list_t* list);
transport_error_t server_cleanup(server_t* server);
transport_error_t server_disconnect_client(server_t* server, int client);
transport_error_t server_send(server_t* server, int client, const void* data, size_t size,
                              int timeout_ms);
transport_error_t server_wait(server_t* server, int timeout_ms);
// Bounded: at most TRANSPORT_ACCEPTS_PER_CALL accepts and
// TRANSPORT_READS_PER_CALL reads per slot. may_displace may be NULL: a
// connection finding every slot taken is then closed at once.
transport_error_t server_process(server_t* server, QarelTransport::server_on_connect_t on_connect,
                                 QarelTransport::server_on_data_t on_data,
                                 QarelTransport::server_on_error_t on_error,
                                 QarelTransport::server_may_displace_t may_displace, void* user);
// 3 for a client out of range, else as transport_socket_peer_credentials.
transport_error_t server_get_peer_credentials(server_t* server, int client,
                                              transport_peer_credentials_t* out);

}  // namespace qarel_server_posix

namespace qarel_client_posix {

struct client_t {
    uint8_t buffer[TRANSPORT_RECEIVE_BUFFER_SIZE];
    int32_t fd;  // -1 when none
    // A stream's short read means it had nothing more: a read ends there.
    bool stream;
    logging_setup logging;
};

transport_error_t client_connect_unix_socket(client_t* client, const char* name,
                                             transport_visibility_t visibility,
                                             logging_setup logging);
transport_error_t client_connect_ip_socket(client_t* client, const char* host, const char* port,
                                           protocol_t protocol, logging_setup logging);
transport_error_t client_get_wait_objects(client_t* client, transport_wait_list_t* list);
bool client_is_ready(const client_t* client, const transport_wait_list_t* list);
transport_error_t client_cleanup(client_t* client);
transport_error_t client_wait_connection(client_t* client, int timeout_ms, transport_pump_t pump,
                                         void* user);
transport_error_t client_send(client_t* client, const void* data, size_t size, int timeout_ms);
transport_error_t client_wait_read(client_t* client, int timeout_ms, transport_pump_t pump,
                                   void* user);
// At most TRANSPORT_READS_PER_CALL chunks; 0 also when that many were read.
transport_error_t client_read(client_t* client, QarelTransport::client_on_data_t on_data,
                              void* user);
transport_error_t client_get_peer_credentials(client_t* client, transport_peer_credentials_t* out);
transport_error_t client_shutdown_receive(client_t* client);
transport_error_t client_queued_bytes(client_t* client, size_t* out);

}  // namespace qarel_client_posix

namespace QarelTransport {

class IWaitObjectProvider {
public:
    virtual ~IWaitObjectProvider() = default;
    // Adds the object's descriptors, to be watched for readability.
    virtual transport_error_t GetWaitObjects(transport_wait_list_t* list) = 0;
    // After a poll of the list: whether any of the object's descriptors is ready.
    virtual bool IsReady(const transport_wait_list_t* list) = 0;
};

class IServer : public IWaitObjectProvider {
public:
    virtual transport_error_t Cleanup() = 0;
    virtual transport_error_t DisconnectClient(int client) = 0;
    virtual transport_error_t Send(int client, const void* data, size_t size, int timeout_ms) = 0;
    virtual transport_error_t Wait(int timeout_ms) = 0;
    virtual transport_error_t Process(server_on_connect_t on_connect, server_on_data_t on_data,
                                      server_on_error_t on_error,
                                      server_may_displace_t may_displace, void* user) = 0;
    virtual transport_error_t GetFd(const char* name, int* fd) = 0;
    virtual transport_error_t ReleaseFd(int fd) = 0;
    // Who connected into a client slot, by the kernel's account.
    virtual transport_error_t GetPeerCredentials(int client, transport_peer_credentials_t* out) = 0;
};

// The object exists whether or not listening succeeded (the result says);
// a failed one holds no open socket. The destructor closes nothing: the owner
// calls Cleanup first.
class ServerPosix final : public IServer {
public:
    ServerPosix(const char* name, transport_visibility_t visibility, int max_clients, void* slots,
                size_t slots_size, logging_setup logging, transport_error_t* result);
    ServerPosix(const char* host, const char* port, protocol_t protocol, int max_clients,
                void* slots, size_t slots_size, logging_setup logging, transport_error_t* result);
    ServerPosix(const ServerPosix&) = delete;
    ServerPosix& operator=(const ServerPosix&) = delete;

    transport_error_t GetWaitObjects(transport_wait_list_t* list) override;
    bool IsReady(const transport_wait_list_t* list) override;
    transport_error_t Cleanup() override;
    transport_error_t DisconnectClient(int client) override;
    transport_error_t Send(int client, const void* data, size_t size, int timeout_ms) override;
    transport_error_t Wait(int timeout_ms) override;
    transport_error_t Process(server_on_connect_t on_connect, server_on_data_t on_data,
                              server_on_error_t on_error, server_may_displace_t may_displace,
                              void* user) override;
    // The POSIX server hands out no descriptor: both answer 1.
    transport_error_t GetFd(const char* name, int* fd) override;
    transport_error_t ReleaseFd(int fd) override;
    transport_error_t GetPeerCredentials(int client, transport_peer_credentials_t* out) override;

    qarel_server_posix::server_t state;
};

class IClient : public IWaitObjectProvider {
public:
    virtual transport_error_t Cleanup() = 0;
    virtual transport_error_t WaitForConnection(int timeout_ms, transport_pump_t pump,
                                                void* user) = 0;
    virtual transport_error_t Send(const void* data, size_t size, int timeout_ms) = 0;
    virtual transport_error_t WaitForData(int timeout_ms, transport_pump_t pump, void* user) = 0;
    virtual transport_error_t Read(client_on_data_t on_data, void* user) = 0;
    // Who listens at the other end, by the kernel's account.
    virtual transport_error_t GetPeerCredentials(transport_peer_credentials_t* out) = 0;
    // A TCP link: whether its peer is remote, or local and this user's or root's.
    virtual transport_error_t VouchForLocalPeer() = 0;
    // The same again for a datagram link, whose peer no connection fixes; 0
    // at once for a stream.
    virtual transport_error_t CheckPeer() = 0;
    // Stops receiving: what has arrived stays readable, the peer's later sends fail.
    virtual transport_error_t ShutdownReceive() = 0;
    // The bytes that have arrived and wait to be read.
    virtual transport_error_t QueuedBytes(size_t* out) = 0;

    // Reads what has arrived expecting chunks of exactly size bytes, the last
    // of which lands in buffer. A chunk of another size gives 6 and a vanished
    // peer 4; otherwise 0 when a chunk was copied, 1 when nothing was read.
    transport_error_t Read(void* buffer, size_t size);
};

// Constructed connecting (or connected); see ServerPosix for results and
// clean-up.
class ClientPosix final : public IClient {
public:
    ClientPosix(const char* name, transport_visibility_t visibility, logging_setup logging,
                transport_error_t* result);
    ClientPosix(const char* host, const char* port, protocol_t protocol, logging_setup logging,
                transport_error_t* result);
    ClientPosix(const ClientPosix&) = delete;
    ClientPosix& operator=(const ClientPosix&) = delete;

    using IClient::Read;
    transport_error_t GetWaitObjects(transport_wait_list_t* list) override;
    bool IsReady(const transport_wait_list_t* list) override;
    transport_error_t Cleanup() override;
    transport_error_t WaitForConnection(int timeout_ms, transport_pump_t pump, void* user) override;
    transport_error_t Send(const void* data, size_t size, int timeout_ms) override;
    transport_error_t WaitForData(int timeout_ms, transport_pump_t pump, void* user) override;
    transport_error_t Read(client_on_data_t on_data, void* user) override;
    transport_error_t GetPeerCredentials(transport_peer_credentials_t* out) override;
    transport_error_t VouchForLocalPeer() override;
    transport_error_t CheckPeer() override;
    transport_error_t ShutdownReceive() override;
    transport_error_t QueuedBytes(size_t* out) override;

    qarel_client_posix::client_t state;
};

}  // namespace QarelTransport
