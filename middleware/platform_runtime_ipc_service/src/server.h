// A service device's connection manager: three transport servers (command,
// subscription, time sync), the client records behind generation-checked
// handles, the map from transport client ids to handles, and the two-phase
// tear-down that closes transport clients and frees records outside every
// lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server_clients.h"
#include "transport.h"

constexpr int SERVER_MAX_CLIENTS = 2;  // per channel
// The transport takes connections beyond what a channel keeps, so that a
// newcomer on a full channel is heard: it displaces a client that has not
// finished connecting, or is closed at once. The transport makes room only
// among connections still in its handshake; one past it keeps its slot
// until the clean-up closes it. So one user holds at most this many of a
// channel's slots past the transport handshake that are no finished client
// (its clients that have not finished connecting, and its connections queued
// to close); a further one is refused when it asks for its client id. A
// loop needs three: its place, its newest, and the one that newest displaced
// until the clean-up closes it.
constexpr int SERVER_UNFINISHED_PER_USER = 3;
// The slots one user can hold that way and the channel's other client leave
// a slot free, or still in its handshake, for another user's newcomer,
// whether the first user connects in a loop or opens five connections at
// once; and the transport never has to close a loop's handshake for its next
// connection. Where it must make room, the transport closes a handshake of
// the newcomer's own user, or of a user that holds at least as many slots
// as the newcomer's: five connections opened at once take one another's
// places, never that of another user's handshake that began just before
// them, and a user's connected client never keeps its next one out.
constexpr int SERVER_TRANSPORT_SLOTS = SERVER_MAX_CLIENTS + SERVER_UNFINISHED_PER_USER;
static_assert(SERVER_UNFINISHED_PER_USER + (SERVER_MAX_CLIENTS - 1) < SERVER_TRANSPORT_SLOTS,
              "a slot beside one user's unfinished connections and the channel's other client");
// A command client has finished connecting once its device connect has been
// taken off its link: the answer is then the service's to give, and may wait
// behind requests of other clients that take 45 s. A subscription client has
// once a device connect of its own process that was taken off the link names
// it, and a time-sync client once a command client of its process has
// finished, one time-sync client for each such command client. The PRP
// client sends its device connect as soon as its two transport handshakes
// are done; a client that has not finished within this time is disconnected.
constexpr int64_t SERVER_CONNECT_DEADLINE_US = 5'000'000;
// A newcomer on a full channel displaces another user's client only once it
// connected this long ago, or when that user lost a client of the channel
// before it finished connecting within this time (connections made in a
// loop). Every process of one user counts as one here: a program that forks
// a process for each connection is one loop, not many newcomers, and a
// process of a client's own user could signal or trace it anyway. A real
// client between its transport handshake and its device connect stays safe
// from other users' loops, and such a loop keeps no place from another
// user's real client.
constexpr int64_t SERVER_DISPLACE_GRACE_US = 1'000'000;
constexpr size_t SERVER_URL_SIZE = 256;
constexpr size_t SERVER_TRANSPORT_MEMORY_SIZE = transport_server_memory_size(SERVER_TRANSPORT_SLOTS);
constexpr size_t SERVER_CONTEXT_SIZE = 392;  // three mutexes
static_assert(sif_context_size(3, 0, 0) <= SERVER_CONTEXT_SIZE);
constexpr uint64_t SERVER_COMMAND_BUFFER_SIZE = 4096;
constexpr uint64_t SERVER_SUBSCRIPTION_BUFFER_SIZE = 4096;
constexpr uint64_t SERVER_TIMESYNC_BUFFER_SIZE = 128;

// Who is at the other end of a connection, as the kernel tells it; -1 for
// both where it does not (such a client is no newcomer's own), and pid -1
// for a process outside the service's pid namespace, which names none.
struct server_peer_t {
    int32_t pid;
    int64_t uid;
};

struct handle_slot_t {
    sif_mutex* mutex;
    uint32_t generation;  // read and changed under mutex
    int32_t next_free;
    void* record;  // NULL while the slot is free
    // Of the record's connection, set when it is stored (under mutex).
    int64_t connected_us;  // the server's clock
    server_peer_t peer;
};

// Slots are handed out from a free list; a slot's generation goes up each
// time it is released for good, so every older handle of it turns stale.
struct handle_manager_t {
    sif_ctx* context;
    alignas(sif_ctx) uint8_t context_memory[SERVER_CONTEXT_SIZE];
    sif_mutex* free_list_mutex;
    int32_t free_head;  // -1 when every slot is taken
    handle_slot_t slots[SERVER_MAX_CLIENTS];
};

struct client_id_entry_t {
    int32_t client_id;
    uint32_t generation;
    uint32_t slot;
};

// A user that lost a client of a channel before it finished connecting, and
// when.
struct unfinished_loss_t {
    int64_t uid;
    int64_t at_us;  // the server's clock
};
constexpr int SERVER_LOSS_MEMORY = 4;  // per channel; the oldest makes way

// Removal moves the last entry into the removed one's place.
struct client_id_map_t {
    sif_mutex* mutex;
    client_id_entry_t entries[CLIENT_TYPE_COUNT][SERVER_MAX_CLIENTS];
    int32_t counts[CLIENT_TYPE_COUNT];
    unfinished_loss_t losses[CLIENT_TYPE_COUNT][SERVER_LOSS_MEMORY];
};

// Transport client ids to close at the next clean-up. An id is never held
// twice, so one place per transport slot is always enough.
struct pending_disconnections_t {
    sif_mutex* mutex;
    int32_t ids[CLIENT_TYPE_COUNT][SERVER_TRANSPORT_SLOTS];
    int32_t counts[CLIENT_TYPE_COUNT];
};

// Records to destroy at the next clean-up. Each stands behind a transport
// slot until the clean-up closes it (a newcomer on a full channel retires
// the client it displaces, so one pass may retire a record for every slot),
// and one that another thread queues just after a clean-up closed its
// transport client may wait here beside the record of that slot's next
// client: two places per transport slot. A record that still finds none
// (its thread held up between its two steps for more than a pass) is
// destroyed at once rather than dropped.
constexpr int SERVER_PENDING_RECORDS = 2 * SERVER_TRANSPORT_SLOTS;

struct pending_cleanups_t {
    sif_mutex* mutex;
    void* records[CLIENT_TYPE_COUNT][SERVER_PENDING_RECORDS];
    int32_t counts[CLIENT_TYPE_COUNT];
};
static_assert(sizeof(pending_cleanups_t::records[0]) / sizeof(void*) >= 2 * SERVER_TRANSPORT_SLOTS,
              "two places for each transport slot");

struct server_channel_t {
    transport_server_t* transport;
    alignas(16) uint8_t transport_memory[SERVER_TRANSPORT_MEMORY_SIZE];
    uint8_t* outgoing;
    uint64_t outgoing_capacity;
};

struct server_t {
    server_channel_t channels[CLIENT_TYPE_COUNT];  // indexed by client_type_t
    bool listening;
    sif_ctx* context;
    alignas(sif_ctx) uint8_t context_memory[SERVER_CONTEXT_SIZE];
    pris_log_t log;
    logging_setup setup;  // handed to the transport servers
    pris_custom_alloc_t alloc;
    pris_statistics_logger_t* statistics;
    char command_url[SERVER_URL_SIZE];  // also the tag of every line
    char subscription_url[SERVER_URL_SIZE];
    char timesync_url[SERVER_URL_SIZE];
    pending_disconnections_t pending_disconnections;
    pending_cleanups_t pending_cleanups;
    client_id_map_t handles_by_ids;
    handle_manager_t managers[CLIENT_TYPE_COUNT];  // indexed by client_type_t
    // Told of every subscription client that the server retires on its own
    // (the deadline, a displacement), so that its subscriptions go as a
    // departing client's do. Called with no lock of the server held.
    void (*on_subscription_retired)(void* user, pris_handle_t handle);
    void* on_subscription_retired_user;
};

bool server_create(server_t** out, const char* command_url, const char* subscription_url, const char* timesync_url,
                   const pris_log_t* log, logging_setup setup, pris_custom_alloc_t alloc,
                   pris_statistics_logger_t* statistics);
void server_destroy(server_t* server);
// True while listening; a failure leaves no transport server of this call open.
bool server_listen(server_t* server);
void server_shutdown(server_t* server);

void server_set_subscription_retired_callback(server_t* server, void (*callback)(void* user, pris_handle_t handle),
                                              void* user);

// Asked when a connection wants its client id, the last step of its
// transport handshake: false, with one line, when the kernel names a user
// that holds SERVER_UNFINISHED_PER_USER of the channel's slots already.
bool server_admit_client(server_t* server, client_type_t type, int client_id);
// On a full channel a client that has not finished connecting makes room:
// the newcomer's own process's oldest; else the oldest of another process of
// its user; else another user's oldest that is past its grace (see
// SERVER_DISPLACE_GRACE_US). With none, the newcomer's disconnection is
// queued, as it is for every other failure. The kernel's credentials of the
// connection name its process and user, for the record and for the places
// alike; peer_pid, the process id the peer stated in its handshake, stands
// in for the record's only where no connection answers (an id given without
// a transport).
bool server_on_client_connected(server_t* server, client_type_t type, int client_id, int peer_pid);
// Disconnects every client that has not finished connecting within the
// deadline of now_us (the server's clock, sif_get_timestamp_us of its
// context).
void server_drop_unfinished_clients(server_t* server, int64_t now_us);

// The deadline and the grace in force: SERVER_CONNECT_DEADLINE_US and
// SERVER_DISPLACE_GRACE_US unless a test of the whole service shortened them
// (for every server of the process).
struct server_connect_timing_t {
    int64_t deadline_us;
    int64_t grace_us;
};
server_connect_timing_t server_connect_timing();
void server_set_connect_timing(server_connect_timing_t timing);
// The handle that server_destroy_handle gives for the client, or none.
pris_handle_t server_on_client_disconnected(server_t* server, client_type_t type, int client_id);
bool server_find_client_handle_by_id(server_t* server, client_type_t type, int client_id, pris_handle_t* out);

// Acquires the handle and retires it as below, then its pair. Command: the
// paired subscription handle when it went too, else none. Subscription: the
// handle given. Time sync and other types: none.
pris_handle_t server_destroy_handle(server_t* server, pris_handle_t handle, client_type_t type);
// Retirement in one step, with the handle's slot held by the caller: the map
// entry goes and the transport disconnection is queued together, then the
// slot is released for good (the caller must not release it again) and the
// record queued for clean-up. Only the given handle goes, not its pair.
void server_destroy_acquired_command_handle(server_t* server, pris_handle_t handle, command_client_t* record);
void server_destroy_acquired_subscription_handle(server_t* server, pris_handle_t handle,
                                                 subscription_client_t* record);
void server_destroy_acquired_timesync_handle(server_t* server, pris_handle_t handle, timesync_client_t* record);

void server_queue_disconnect_transport_client(server_t* server, client_type_t type, int client_id);
// Closes the queued transport clients, then destroys the queued records. Takes
// no lock while doing either, so it must not run under a slot.
void server_cleanup_pending_clients(server_t* server);

// The message lands in the type's outgoing buffer, which doubles until it fits.
bool server_serialize(server_t* server, client_type_t type, const prp_message_t* message, logging_setup setup,
                      size_t* size);
int server_get_field_of_use(server_t* server);
bool server_get_fd(server_t* server, const char* name, int* fd);
bool server_release_fd(server_t* server, int fd);

// The kernel's credentials of one connected client of a channel: the only
// proof of which process is at the other end. False for a free slot.
bool server_get_client_credentials(server_t* server, client_type_t type, int client_id,
                                   transport_peer_credentials_t* out);

// ---- Handles ---------------------------------------------------------------

// On success the slot stays locked and the record may be used until
// server_release_handle, or until its handle is retired (the
// server_destroy_acquired_ functions). NULL for a stale
// handle, a slot index other than 0 or 1, or an unknown type.
void* server_acquire_handle(server_t* server, client_type_t type, pris_handle_t handle);
void server_release_handle(server_t* server, client_type_t type, pris_handle_t handle);

template <typename Record>
constexpr client_type_t client_type_of();
template <>
constexpr client_type_t client_type_of<command_client_t>() { return CLIENT_TYPE_COMMAND; }
template <>
constexpr client_type_t client_type_of<subscription_client_t>() { return CLIENT_TYPE_SUBSCRIPTION; }
template <>
constexpr client_type_t client_type_of<timesync_client_t>() { return CLIENT_TYPE_TIMESYNC; }

// Holds one acquired slot for a scope; the record is NULL when the handle
// was stale.
template <typename Record>
struct scoped_handle_wrapper_t {
    scoped_handle_wrapper_t(server_t* server, pris_handle_t handle)
        : server(server), handle(handle),
          record(static_cast<Record*>(server_acquire_handle(server, client_type_of<Record>(), handle))) {}
    ~scoped_handle_wrapper_t() { internal_release(); }
    scoped_handle_wrapper_t(const scoped_handle_wrapper_t&) = delete;
    scoped_handle_wrapper_t& operator=(const scoped_handle_wrapper_t&) = delete;

    void internal_release() {
        if (record != nullptr) {
            server_release_handle(server, client_type_of<Record>(), handle);
            record = nullptr;
        }
    }
    // Retires the held handle: see server_destroy_acquired_command_handle.
    void destroy_handle() {
        if (record == nullptr) {
            return;
        }
        if constexpr (client_type_of<Record>() == CLIENT_TYPE_COMMAND) {
            server_destroy_acquired_command_handle(server, handle, record);
        } else if constexpr (client_type_of<Record>() == CLIENT_TYPE_SUBSCRIPTION) {
            server_destroy_acquired_subscription_handle(server, handle, record);
        } else {
            server_destroy_acquired_timesync_handle(server, handle, record);
        }
        record = nullptr;
    }

    server_t* server;
    pris_handle_t handle;
    Record* record;
};
