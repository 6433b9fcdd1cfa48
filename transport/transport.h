// Socket transport: results, wait objects that let one thread sleep on many
// links at once, the wake-up signal another thread raises to end a wait, and
// the clients and servers that connect by URL and run the scheme's handshake.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"

enum transport_error_t : uint32_t {
    TRANSPORT_ERROR_NO_ERROR = 0,
    TRANSPORT_ERROR_INTERNAL = 1,
    TRANSPORT_ERROR_TIMED_OUT = 2,
    TRANSPORT_ERROR_INVALID_PARAMETER = 3,
    TRANSPORT_ERROR_CONNECTION_FAILED = 4,
    TRANSPORT_ERROR_BUFFER_TOO_SMALL = 5,
    TRANSPORT_ERROR_OPERATION_ABORTED = 6,
};

// Room for the longest name, "Undefined transport error (0xffffffff).".
constexpr size_t TRANSPORT_ERROR_NAME_SIZE = 48;

// The name of a result for log lines: "TRANSPORT_ERROR_INTERNAL" and so on for
// 1 to 6, "Undefined transport error (0x%x)." written into buffer for any
// other value (0 included, since success is never logged by name).
const char* transport_error_name(transport_error_t error, char* buffer, size_t size);

// Accepted by the local-socket operations; on Linux every abstract name is
// reachable from the whole machine, so it changes nothing.
enum transport_visibility_t : uint32_t {
    TRANSPORT_VISIBILITY_SYSTEM = 1,
    TRANSPORT_VISIBILITY_IN_PROCESS = 2,
};

// Called on the waiting thread between the short steps of a wait, so that a
// peer served by the same thread can answer.
using transport_pump_t = void (*)(void* user);

enum transport_wait_object_kind_t : uint32_t {
    TRANSPORT_WAIT_OBJECT_SIGNAL = 0,
    TRANSPORT_WAIT_OBJECT_CLIENT = 1,
    TRANSPORT_WAIT_OBJECT_SERVER = 2,
};

struct transport_signal_t;
struct transport_client_t;
struct transport_server_t;

// A signal and a client carry theirs at their very start, so their address is
// their wait object; a server carries one inside its record.
struct transport_wait_object_t {
    uint32_t kind;  // transport_wait_object_kind_t
    // A signal's raised flag, in what would be padding; 0 for the others.
    // Read and written only atomically (transport_signal_raise, _reset).
    uint32_t signal_raised;
    void* owner;
};

// Sleeps until any object is readable, at most timeout_us. 0 when one is: with
// ready_index given, it receives the position of the first ready object in
// array order, and that object, when it is a signal, is lowered. 2 on time-out
// or when a signal handler interrupted the wait (callers loop); 3 for a NULL
// array, a NULL element, a NULL owner or an unknown kind; 1 for any other
// failure, nothing to wait on included.
transport_error_t transport_wait(transport_wait_object_t* const* objects, int count,
                                 uint64_t timeout_us, int* ready_index);

// A wake-up signal: a non-blocking pipe whose read end is what waits watch,
// and a flag in its wait object that says it is raised. Raising a raised
// signal touches neither end of the pipe, so a producer that raises per
// package costs one write per wake-up, not a drain and a write per package.
// At most a few bytes are ever in the pipe.
struct transport_signal_t {
    transport_wait_object_t wait_object;  // kind 0, pointing to the signal
    logging_setup logging;
    int read_fd;
    int write_fd;
};

constexpr size_t TRANSPORT_SIGNAL_MIN_SIZE = 56;
static_assert(sizeof(transport_signal_t) == TRANSPORT_SIGNAL_MIN_SIZE);

// Builds a signal in the caller's memory (at least 56 bytes): 3 for a NULL
// out or memory or a short block, 1 when the pipe cannot be made.
transport_error_t transport_signal_create(transport_signal_t** out, void* memory, size_t size,
                                          logging_setup logging);
// Closes both ends; the memory stays the caller's. 3 for NULL.
transport_error_t transport_signal_destroy(transport_signal_t* signal);
// The signal's own address as its wait object; NULL for NULL.
transport_wait_object_t* transport_signal_get_wait_object(transport_signal_t* signal);
// Safe from any thread while another waits. 3 for NULL, 4 when the pipe
// cannot be written.
transport_error_t transport_signal_raise(transport_signal_t* signal);
// Lowers the signal; lowering a lowered signal is fine. 3 for NULL, 4 when the
// pipe cannot be read.
transport_error_t transport_signal_reset(transport_signal_t* signal);

// ---- Clients and servers --------------------------------------------------

// The purpose of a connection: sent in the handshakes and, for "qet-tcp://",
// choosing the port.
enum transport_mode_t : uint32_t {
    TRANSPORT_MODE_DEVICE_MAIN = 1,       // TCP 4455 with "qet-tcp://"
    TRANSPORT_MODE_DEVICE_TIMESYNC = 3,   // UDP 4457
    TRANSPORT_MODE_DEVICE_OTHER = 4,      // TCP 4459
    TRANSPORT_MODE_SERVICES_COMMAND = 10001,
    TRANSPORT_MODE_SERVICES_SUBSCRIPTION = 10002,
    TRANSPORT_MODE_SERVICES_OTHER_1 = 10003,
    TRANSPORT_MODE_SERVICES_OTHER_2 = 10004,
    TRANSPORT_MODE_PRP_COMMAND = 20001,       // TCP 4453
    TRANSPORT_MODE_PRP_SUBSCRIPTION = 20002,  // TCP 4454
    TRANSPORT_MODE_PRP_TIMESYNC = 20003,
};

enum transport_handshake_kind_t : uint32_t {
    TRANSPORT_HANDSHAKE_CLIENT_ID = 0,
    TRANSPORT_HANDSHAKE_FIRST_STRING = 1,
    TRANSPORT_HANDSHAKE_SECOND_STRING = 2,
};

// One handshake item: a client id (kind 0) or a NUL-terminated string
// (kinds 1 and 2).
struct transport_handshake_data_t {
    uint32_t kind;  // transport_handshake_kind_t
    union {
        uint32_t client_id;
        const char* text;
    } value;
};
static_assert(sizeof(transport_handshake_data_t) == 16);

// What the server answered. Strings point into the client's receive buffer
// and are valid only during the call.
using transport_handshake_callback_t = void (*)(const transport_handshake_data_t* items, int count,
                                                void* user);
// Takes one received chunk, valid only during the call; false stops reading
// and leaves what follows in the socket.
using transport_receive_callback_t = bool (*)(const void* data, size_t size, void* user);

// Kernel credentials of the process at the other end of a local socket, as
// they were when it connected (or listened). Abstract local sockets carry no
// permissions, so these are the only proof of who is there. The kernel gives
// pid 0 for a process outside this process's pid namespace (a container
// that shares the host's network but not its pids, a sandbox): its uid
// stands as anywhere, but 0 names no process, so two peers of pid 0 are not
// known to be one process, and neither is this one.
struct transport_peer_credentials_t {
    int32_t pid;
    uint32_t uid;
    uint32_t gid;
};

// Whether the credentials are this very process's: never for pid 0.
bool transport_peer_is_this_process(const transport_peer_credentials_t& peer);

// Callers size their blocks by these figures, so they are fixed rather than
// taken from sizeof. Blocks are aligned for pointers.
constexpr size_t TRANSPORT_CLIENT_MIN_SIZE = 4200;
constexpr size_t TRANSPORT_SERVER_HEADER_SIZE = 144;
constexpr size_t TRANSPORT_SERVER_HANDSHAKE_SLOT_SIZE = 12;
constexpr size_t TRANSPORT_SERVER_CLIENT_SIZE = 4120;  // handshake slot and socket slot

constexpr size_t transport_server_memory_size(int max_clients) {
    return TRANSPORT_SERVER_HEADER_SIZE +
           TRANSPORT_SERVER_CLIENT_SIZE * static_cast<size_t>(max_clients > 0 ? max_clients : 0);
}

// Connects to the peer that url names and runs its scheme's handshake, each
// step waiting at most timeout_us (in whole milliseconds; the qtp steps always
// 3 s) and calling pump(pump_user) at least every 5 ms meanwhile. Schemes:
//   "qarel-qtp://REST"   local socket "QAREL-" REST; sends the mode's low byte
//   "qet-tcp://HOST"     IPv4 HOST, TCP or UDP port by mode; no handshake
//   "qarel-oxsp://NAME", "qarel-mwsp://NAME"   local socket NAME; mode and pid,
//                        answered by the client id (one item)
//   "qarel-prp://REST"   local socket "QARELPRP-" REST; prp handshake (three items)
//   "prp-internal://NAME", "prp-embedded://NAME"   local socket NAME; prp
//                        handshake. A "prp-embedded://" server must be this
//                        process: its links carry raw addresses.
// 3 for NULL arguments, an unknown scheme or mode; 5 for less than 4200 bytes;
// 1 for a name past 255 characters, "qarel-qvr-prp://", "qarel-binders-prp://"
// or a failing socket set-up; 4 when a local peer refuses the connection or a
// handshake step fails, or a local peer (a TCP one on this host too, through
// whichever of its addresses) belongs to another user than this one and root
// or cannot be told (for "qet-tcp://", why: transport_client_last_refusal);
// for "qet-tcp://" otherwise the connection wait's result. Once the socket
// has connected (for "qet-tcp://": once it is waited for) *out is set
// whatever the result, and the caller destroys it. Nothing is logged.
transport_error_t transport_client_create(transport_client_t** out, const char* url,
                                          transport_mode_t mode, uint64_t timeout_us,
                                          transport_handshake_callback_t on_handshake,
                                          void* handshake_user, transport_pump_t pump,
                                          void* pump_user, void* memory, size_t memory_size,
                                          logging_setup logging);
// Why the owner rule refused a "qet-tcp://" link to a peer at one of this
// host's addresses.
enum transport_refusal_cause_t : uint32_t {
    TRANSPORT_REFUSAL_NONE = 0,
    // A socket of another user than this one and root: the peer's end of the
    // connection or the listener that holds it, or for the time-sync link a
    // datagram socket from which a datagram can carry the peer's address and
    // port as its source.
    TRANSPORT_REFUSAL_FOREIGN_SOCKET = 1,
    // Whose the sockets there are could not be read.
    TRANSPORT_REFUSAL_OWNERS_UNREADABLE = 2,
    // A socket there (as for a foreign one) is shown as the overflow uid, and
    // this process's user namespace does not map every user: it stands for
    // every user the namespace leaves unmapped, root perhaps, so whose it is
    // cannot be told. It may be this user's own only where this process is
    // shown as the overflow uid too (may_be_own); where this user is mapped,
    // it is surely another user's or root's. uid is the overflow uid.
    TRANSPORT_REFUSAL_UNMAPPED_OWNER = 3,
};

constexpr size_t TRANSPORT_REFUSAL_TEXT_SIZE = 56;  // "[IPv6 address]:port" and its NUL

struct transport_refusal_t {
    uint32_t cause;  // transport_refusal_cause_t
    uint32_t uid;    // the foreign socket's owner
    // Why the owners could not be read, an errno value: the kernel's answer
    // to its socket diagnostics, or ETIMEDOUT when the peer's socket did not
    // show in time.
    int32_t error;
    // For an unmapped owner: 1 where this process is itself shown as the
    // overflow uid, so that the socket may be this user's own; else 0.
    uint32_t may_be_own;
    char peer[TRANSPORT_REFUSAL_TEXT_SIZE];    // "address:port" the link is to
    char socket[TRANSPORT_REFUSAL_TEXT_SIZE];  // where the foreign (or unmapped) socket is bound
};

// For a "qet-tcp://" time-sync link (UDP): the owner rule of its creation
// asked again, since another user may bind at the device's port once the
// link is made. 0 while it holds, 4 when it refuses (the cause as
// transport_client_last_refusal gives it), 3 for NULL. Every other link
// answers 0 at once: its peer was fixed by its connection. Nothing is
// logged.
transport_error_t transport_client_check_peer(transport_client_t* client);
// Why the owner rule refused the "qet-tcp://" link of the calling thread's
// last transport_client_create or transport_client_check_peer; cause 0 when
// it refused none there (the link was kept, failed for another reason, or is
// of another scheme). Kept per thread, as errno is: the transport logs
// nothing, its caller does. 3 for NULL.
transport_error_t transport_client_last_refusal(transport_refusal_t* out);
// Once in the life of the process, at the first call after a local device or
// service was refused or left out (at a connection, in discovery's listing,
// or by transport_local_listener_foreign) only for being shown as the
// overflow uid where this process's user namespace does not map every uid:
// the text to log at warning level, else NULL. Such a refusal is silent
// where it is made. The text says the socket may be this user's own only
// where this process was itself shown as the overflow uid.
const char* transport_unmapped_refusal_to_tell();
constexpr const char TRANSPORT_UNMAPPED_REFUSED_TEXT[] =
    "A local device or service was refused: its socket is shown as the overflow uid and this process's user "
    "namespace does not map every user, so whose it is cannot be told; local devices and services shown so are "
    "neither listed nor connected to";
constexpr const char TRANSPORT_UNMAPPED_REFUSED_OWN_TEXT[] =
    "A local device or service was refused: its socket is shown as the overflow uid, as this process's own user "
    "is, and this process's user namespace does not map every user, so whose it is cannot be told (it may be this "
    "user's own); local devices and services shown so are neither listed nor connected to";
// For a "qet-tcp://" URL whose host is in numbers one of this host's IPv4
// addresses (127.0.0.0/8, or any the kernel routes to this host: an
// interface's, or one in a "local" route's range) and a TCP mode: true when
// nobody listens on the mode's port there, or a listener that would take the
// connection belongs to another user than this one and root, or the kernel's
// inet socket diagnostics do not tell; false for any other URL or mode.
// Where every such listener is one whose owner cannot be told (shown as the
// overflow uid), that is noted for transport_unmapped_refusal_to_tell.
bool transport_local_listener_foreign(const char* url, transport_mode_t mode);
// Shuts the socket down and closes it; the memory stays the caller's. 3 for
// NULL or a client already destroyed.
transport_error_t transport_client_destroy(transport_client_t* client);
// The client's own address as its wait object; NULL for NULL.
transport_wait_object_t* transport_client_get_wait_object(transport_client_t* client);
// Sends all of data, waiting at most timeout_us (whole milliseconds) each time
// the socket is full: 0 sent, 2 no room in time, 4 peer gone, 1 other failure,
// 3 for NULL.
transport_error_t transport_client_send(transport_client_t* client, const void* data, size_t size,
                                        uint64_t timeout_us);
// The most chunks one receive hands over.
constexpr int TRANSPORT_READS_PER_CALL = 64;
// Hands the chunks (at most 4096 bytes each) that have arrived to on_data, at
// most 64 per call so that a peer that keeps sending cannot hold the caller;
// what is left keeps the client's wait ready. 0 when nothing more waits or
// the call's share is read, 6 when on_data returned false, 4 peer gone, 1
// other failure, 3 for NULL arguments.
transport_error_t transport_client_receive(transport_client_t* client,
                                           transport_receive_callback_t on_data, void* user);
// The credentials of the process that listens at the other end: 3 for NULL
// arguments, 4 without a socket, 1 when the socket is not a local one.
transport_error_t transport_client_get_peer_credentials(transport_client_t* client,
                                                        transport_peer_credentials_t* out);
// Ends the receiving direction: bytes that have arrived stay readable, and the
// peer's later sends fail, so that an owner can take the last of them knowing
// no more come. 3 for NULL, 4 without a socket, 1 when the system refuses.
transport_error_t transport_client_shutdown_receive(transport_client_t* client);
// For a stream socket: how many bytes have arrived and wait to be read. 3 for
// NULL arguments, 4 without a socket, 1 when the system refuses.
transport_error_t transport_client_queued_bytes(transport_client_t* client, size_t* out);

enum transport_server_event_type_t : uint32_t {
    TRANSPORT_SERVER_EVENT_DATA = 0,
    TRANSPORT_SERVER_EVENT_CONNECTED = 1,     // handshake complete
    TRANSPORT_SERVER_EVENT_DISCONNECTED = 2,  // peer gone or read failed
    TRANSPORT_SERVER_EVENT_ITEM_WANTED = 3,   // prp only
};

struct transport_server_event_t {
    uint32_t type;  // transport_server_event_type_t
    union {
        struct {
            const void* data;  // the slot's receive buffer, valid during the callback
            uint64_t size;
            int32_t client;
        } data;
        struct {
            int32_t client;
            uint32_t pid;   // as the peer stated it in the handshake
            uint32_t mode;
        } connected;
        struct {
            int32_t client;
        } disconnected;
        struct {
            int32_t client;
            uint32_t kind;  // transport_handshake_kind_t
        } item;
    };
};

enum transport_callback_result_t : uint32_t {
    TRANSPORT_CALLBACK_REFUSE = 0,
    TRANSPORT_CALLBACK_ACCEPT = 1,
};

// The server owner's callback, on the thread that processes the server. Only
// the answer to an item question is consulted: 0 refuses the client. item is
// NULL except for that question; the owner fills its value (a client id, or a
// string that stays valid until the callback returns), or leaves it for 0 and
// "".
using transport_server_callback_t = transport_callback_result_t (*)(
    const transport_server_event_t* event, transport_handshake_data_t* item, void* user);

// Listens on the abstract local socket url names, with max_clients slots, in
// memory of at least transport_server_memory_size(max_clients) bytes. Schemes:
// "qarel-oxsp://NAME" and "qarel-mwsp://NAME" (oxsp handshake), "qarel-prp://REST"
// (socket "QARELPRP-" REST), "prp-internal://NAME" and "prp-embedded://NAME"
// (prp handshake). A "prp-embedded://" server closes, without any event, every
// client that is not this process. mode is not used. 3 for NULL arguments, no
// slots, more slots than one wait can watch (127) or another scheme; 5 for too
// little memory; 1 for a name past 255 characters, "qarel-qvr-prp://",
// "qarel-binders-prp://" or a failing socket set-up. *out is set only on
// success. Besides its listening socket a server holds one spare descriptor
// (/dev/null), its reserve for a process that runs out of them.
transport_error_t transport_server_create(transport_server_t** out, const char* url,
                                          transport_mode_t mode, int max_clients, void* memory,
                                          size_t memory_size, logging_setup logging);
// Disconnects every client and closes the listening socket; the memory stays
// the caller's. 3 for NULL or a server already destroyed.
transport_error_t transport_server_destroy(transport_server_t* server);
// NULL for NULL.
transport_wait_object_t* transport_server_get_wait_object(transport_server_t* server);
// Accepts pending connections, runs their handshakes (one message per chunk)
// and reads pending data, reporting to callback. One call accepts at most 64
// connections and reads at most 64 chunks per client; what is left keeps the
// server's wait ready. A peer that goes is reported once and keeps its slot
// until disconnected. When every slot is taken, a new connection closes the
// oldest unfinished handshake of its own user, or else of the user that holds
// the most slots when that user holds at least as many as the newcomer's,
// without any event (its owner never heard of it), and is closed itself when
// there is none; a connected client is never displaced. A connection that
// arrives while the process is out of descriptors is closed, with one log
// line. 3 for NULL arguments.
transport_error_t transport_server_process(transport_server_t* server,
                                           transport_server_callback_t callback, void* user);
// As transport_client_send, to one client; 3 also for a client out of range.
transport_error_t transport_server_send(transport_server_t* server, const void* data, size_t size,
                                        int client, uint64_t timeout_us);
// Closes the client's socket and frees its slot. 3 for NULL or a client out
// of range.
transport_error_t transport_server_disconnect_client(transport_server_t* server, int client);
// This platform's server hands out no descriptor: 1, or 3 for NULL.
transport_error_t transport_server_get_fd(transport_server_t* server, const char* name, int* fd);
transport_error_t transport_server_release_fd(transport_server_t* server, int fd);
// The credentials of the process that connected into a client slot: 3 for NULL
// arguments or a client out of range, 4 for a free slot.
transport_error_t transport_server_get_peer_credentials(transport_server_t* server, int client,
                                                        transport_peer_credentials_t* out);
