// The per-device server: three listening transport servers, client records
// behind generation-checked handles, and the two-phase tear-down.
//
// Lock orders (outer first):
// - connecting unlinks a free slot under the free-list mutex and lets it go,
//   then takes the slot's mutex and, still on the slot, the map mutex;
// - retiring a handle holds its slot, takes the map mutex and, under it, the
//   pending-disconnection mutex; then it releases the slot for good, which
//   takes the free-list mutex while the slot is still held;
// - a subscription sender holds a subscription slot and takes the paired
//   command slot (to reset its field of use), so no one takes a subscription
//   slot while holding a command slot: a pair is torn down one slot at a time.
// Nothing takes a slot while holding the map mutex: whoever needs both reads
// the map first and lets it go. The pending-list mutexes are innermost.
//
// Retirement is one step under the slot: the map entry goes together with
// the queueing of the transport disconnection. A departure that the pump
// takes in therefore finds either the entry (and waits for the slot) or an
// id already queued, never a record still alive without an entry; and a
// queued id always names the connection it was queued for, since the
// transport keeps that slot until the clean-up closes it.
#include "server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "statistics.h"

namespace {

#define SERVER_LOG_AS(server, level, function, ...) \
    pris_logf(&(server)->log, (level), (server)->command_url, "server", (function), __LINE__, __VA_ARGS__)
#define SERVER_LOG(server, level, ...) SERVER_LOG_AS(server, level, __func__, __VA_ARGS__)

struct channel_facts_t {
    const char* name;          // in lines: "command", "subscription", "timesync"
    const char* capitalised;   // at the start of lines
    const char* connect_function;
    transport_mode_t mode;
    uint64_t outgoing_size;
};

constexpr channel_facts_t CHANNELS[CLIENT_TYPE_COUNT] = {
    {"command", "Command", "on_command_connect", TRANSPORT_MODE_PRP_COMMAND, SERVER_COMMAND_BUFFER_SIZE},
    {"subscription", "Subscription", "on_subscription_connect", TRANSPORT_MODE_PRP_SUBSCRIPTION,
     SERVER_SUBSCRIPTION_BUFFER_SIZE},
    {"timesync", "Timesync", "on_timesync_connect", TRANSPORT_MODE_PRP_TIMESYNC, SERVER_TIMESYNC_BUFFER_SIZE},
};

// The order in which server_listen opens the channels.
constexpr client_type_t LISTEN_ORDER[] = {CLIENT_TYPE_TIMESYNC, CLIENT_TYPE_SUBSCRIPTION, CLIENT_TYPE_COMMAND};

bool known_type(client_type_t type) { return type >= CLIENT_TYPE_COMMAND && type <= CLIENT_TYPE_TIMESYNC; }

const char* url_of(const server_t* server, client_type_t type) {
    switch (type) {
    case CLIENT_TYPE_COMMAND: return server->command_url;
    case CLIENT_TYPE_SUBSCRIPTION: return server->subscription_url;
    default: return server->timesync_url;
    }
}

// ---- Records ----------------------------------------------------------------

pris_error_t create_record(server_t* server, client_type_t type, int client_id, int peer_pid, void** out) {
    switch (type) {
    case CLIENT_TYPE_COMMAND:
        return command_client_create(server, client_id, peer_pid, reinterpret_cast<command_client_t**>(out));
    case CLIENT_TYPE_SUBSCRIPTION:
        return subscription_client_create(server, client_id, reinterpret_cast<subscription_client_t**>(out));
    default: return timesync_client_create(server, client_id, reinterpret_cast<timesync_client_t**>(out));
    }
}

void destroy_record(server_t* server, client_type_t type, void* record) {
    switch (type) {
    case CLIENT_TYPE_COMMAND: command_client_destroy(server, static_cast<command_client_t*>(record)); break;
    case CLIENT_TYPE_SUBSCRIPTION:
        subscription_client_destroy(server, static_cast<subscription_client_t*>(record));
        break;
    default: timesync_client_destroy(server, static_cast<timesync_client_t*>(record)); break;
    }
}

// Every record starts with its transport client id.
int32_t client_id_of(const void* record) { return *static_cast<const int32_t*>(record); }

// ---- Handle managers -------------------------------------------------------

bool manager_init(handle_manager_t* manager) {
    manager->context = sif_context_create(3, 0, 0, manager->context_memory, sizeof manager->context_memory);
    if (manager->context == nullptr) {
        return false;
    }
    manager->free_list_mutex = sif_mutex_create(manager->context);
    for (handle_slot_t& slot : manager->slots) {
        slot.mutex = sif_mutex_create(manager->context);
        slot.generation = 0;
        slot.record = nullptr;
    }
    manager->slots[0].next_free = 1;
    manager->slots[1].next_free = -1;
    manager->free_head = 0;
    return manager->free_list_mutex != nullptr && manager->slots[0].mutex != nullptr &&
           manager->slots[1].mutex != nullptr;
}

void manager_term(handle_manager_t* manager) {
    if (manager->context != nullptr) {
        sif_context_destroy(manager->context);  // destroys the mutexes too
        manager->context = nullptr;
    }
}

// Unlinks the free-list head and stores record in it; on success the slot is
// left locked. The slot is locked only after the free list is let go: a slot
// being released for good holds its own mutex and wants the free list, and
// an unlinked slot without a record is no one else's to take.
bool manager_take(handle_manager_t* manager, void* record, int64_t connected_us, server_peer_t peer,
                  pris_handle_t* out) {
    sif_mutex_lock(manager->free_list_mutex);
    const int32_t index = manager->free_head;
    if (index >= 0) {
        manager->free_head = manager->slots[index].next_free;
        manager->slots[index].next_free = -1;
    }
    sif_mutex_unlock(manager->free_list_mutex);
    if (index < 0) {
        return false;
    }
    handle_slot_t& slot = manager->slots[index];
    sif_mutex_lock(slot.mutex);
    slot.record = record;
    slot.connected_us = connected_us;
    slot.peer = peer;
    *out = pris_handle_t{slot.generation, static_cast<uint32_t>(index)};
    return true;
}

void* manager_acquire(handle_manager_t* manager, pris_handle_t handle) {
    if (handle.slot >= SERVER_MAX_CLIENTS) {
        return nullptr;
    }
    handle_slot_t& slot = manager->slots[handle.slot];
    sif_mutex_lock(slot.mutex);
    if (slot.generation != handle.generation || slot.record == nullptr) {
        sif_mutex_unlock(slot.mutex);
        return nullptr;
    }
    return slot.record;
}

void manager_release(handle_manager_t* manager, pris_handle_t handle) {
    sif_mutex_unlock(manager->slots[handle.slot].mutex);
}

void manager_release_for_good(handle_manager_t* manager, pris_handle_t handle) {
    handle_slot_t& slot = manager->slots[handle.slot];
    ++slot.generation;
    slot.record = nullptr;
    sif_mutex_lock(manager->free_list_mutex);
    slot.next_free = manager->free_head;
    manager->free_head = static_cast<int32_t>(handle.slot);
    sif_mutex_unlock(manager->free_list_mutex);
    sif_mutex_unlock(slot.mutex);
}

// ---- Client-id map (callers hold its mutex unless said otherwise) ----------

pris_handle_t handle_of(const client_id_entry_t& entry) { return pris_handle_t{entry.generation, entry.slot}; }

void map_remove_at(client_id_map_t* map, client_type_t type, int index) {
    int32_t& count = map->counts[type];
    map->entries[type][index] = map->entries[type][count - 1];
    --count;
}

int map_find_id(const client_id_map_t* map, client_type_t type, int client_id) {
    for (int i = 0; i < map->counts[type]; ++i) {
        if (map->entries[type][i].client_id == client_id) {
            return i;
        }
    }
    return -1;
}

void map_remove_handle(client_id_map_t* map, client_type_t type, pris_handle_t handle) {
    for (int i = 0; i < map->counts[type]; ++i) {
        if (pris_handle_equal(handle_of(map->entries[type][i]), handle)) {
            map_remove_at(map, type, i);
            return;
        }
    }
}

// Takes the map mutex itself; false when the type has no entry left. The
// entry stays: retiring its handle removes it.
bool map_last(server_t* server, client_type_t type, pris_handle_t* out) {
    client_id_map_t* map = &server->handles_by_ids;
    sif_mutex_lock(map->mutex);
    const bool found = map->counts[type] > 0;
    if (found) {
        *out = handle_of(map->entries[type][map->counts[type] - 1]);
    }
    sif_mutex_unlock(map->mutex);
    return found;
}

// ---- Pending lists ---------------------------------------------------------

// The caller has checked the id. An id is queued once: the transport keeps
// its slot until the clean-up closes it, so a second entry could only be the
// same connection's.
void queue_disconnect(server_t* server, client_type_t type, int client_id) {
    pending_disconnections_t* pending = &server->pending_disconnections;
    sif_mutex_lock(pending->mutex);
    int32_t& count = pending->counts[type];
    bool queued = false;
    for (int i = 0; i < count; ++i) {
        queued = queued || pending->ids[type][i] == client_id;
    }
    if (!queued && count < SERVER_TRANSPORT_SLOTS) {
        pending->ids[type][count++] = client_id;
    }
    sif_mutex_unlock(pending->mutex);
}

// The caller has released the record's slot for good: no one else can reach
// the record, and closing its transport client needs nothing of it, so one
// that finds the list full is destroyed here rather than lost.
void queue_cleanup(server_t* server, client_type_t type, void* record) {
    pending_cleanups_t* pending = &server->pending_cleanups;
    sif_mutex_lock(pending->mutex);
    const bool fits = pending->counts[type] < SERVER_PENDING_RECORDS;
    if (fits) {
        pending->records[type][pending->counts[type]++] = record;
    }
    sif_mutex_unlock(pending->mutex);
    if (!fits) {
        destroy_record(server, type, record);
    }
}

// ---- How far clients got ------------------------------------------------------

bool command_finished(const command_client_t* record) {
    return record->handshake_complete || record->connect_requested;
}

// A command client as the walks over unfinished clients see it.
struct command_view_t {
    pris_handle_t handle;
    int32_t client_id;
    server_peer_t peer;
    int64_t connected_us;
    bool finished;  // its device connect was taken off its link
    bool complete;  // and ran: it is paired
    int32_t named;  // the subscription client its device connect names
};

struct commands_view_t {
    command_view_t entries[SERVER_MAX_CLIENTS];
    int count;
};

// Takes the map mutex itself; the entries as they are now.
int map_entries(server_t* server, client_type_t type, client_id_entry_t out[SERVER_MAX_CLIENTS]) {
    client_id_map_t* map = &server->handles_by_ids;
    sif_mutex_lock(map->mutex);
    const int count = map->counts[type];
    memcpy(out, map->entries[type], sizeof(client_id_entry_t) * SERVER_MAX_CLIENTS);
    sif_mutex_unlock(map->mutex);
    return count;
}

// One command slot at a time, none held: the caller may hold no slot.
commands_view_t view_commands(server_t* server) {
    commands_view_t view{};
    client_id_entry_t entries[SERVER_MAX_CLIENTS];
    const int count = map_entries(server, CLIENT_TYPE_COMMAND, entries);
    handle_manager_t* manager = &server->managers[CLIENT_TYPE_COMMAND];
    for (int i = 0; i < count; ++i) {
        const pris_handle_t handle = handle_of(entries[i]);
        auto* record = static_cast<command_client_t*>(manager_acquire(manager, handle));
        if (record == nullptr) {
            continue;
        }
        const handle_slot_t& slot = manager->slots[handle.slot];
        view.entries[view.count++] = command_view_t{handle,
                                                    record->client_id,
                                                    slot.peer,
                                                    slot.connected_us,
                                                    command_finished(record),
                                                    record->handshake_complete,
                                                    record->named_subscription};
        manager_release(manager, handle);
    }
    return view;
}

bool process_has_finished_command(const commands_view_t& commands, int32_t pid) {
    for (int i = 0; i < commands.count; ++i) {
        if (commands.entries[i].finished && pid >= 0 && commands.entries[i].peer.pid == pid) {
            return true;
        }
    }
    return false;
}

// ---- Retiring handles --------------------------------------------------------

// The user of a client that went before it finished connecting (it left, or
// was displaced or dropped) may be taking connections in a loop, from one
// process or from a fresh one each time: for a grace from then, none of its
// clients is spared on a full channel. The caller holds the map mutex.
void note_unfinished_loss(server_t* server, client_type_t type, int64_t uid) {
    if (uid < 0) {
        return;
    }
    unfinished_loss_t* losses = server->handles_by_ids.losses[type];
    unfinished_loss_t* place = &losses[0];
    for (int i = 0; i < SERVER_LOSS_MEMORY; ++i) {
        if (losses[i].uid == uid) {
            place = &losses[i];
            break;
        }
        if (losses[i].at_us < place->at_us) {
            place = &losses[i];
        }
    }
    *place = unfinished_loss_t{uid, sif_get_timestamp_us(server->context)};
}

// The caller holds the handle's slot; the slot is released for good here.
// A disconnection is reported for a command client that was reported
// connected, whichever side of its pair went first. unfinished: the client
// had not finished connecting.
void retire(server_t* server, client_type_t type, pris_handle_t handle, void* record, bool unfinished) {
    if (type == CLIENT_TYPE_COMMAND && static_cast<command_client_t*>(record)->handshake_complete) {
        statistics_client_disconnected(server, handle);
    }
    const int64_t uid = server->managers[type].slots[handle.slot].peer.uid;
    client_id_map_t* map = &server->handles_by_ids;
    sif_mutex_lock(map->mutex);
    map_remove_handle(map, type, handle);
    queue_disconnect(server, type, client_id_of(record));
    if (unfinished) {
        note_unfinished_loss(server, type, uid);
    }
    sif_mutex_unlock(map->mutex);
    manager_release_for_good(&server->managers[type], handle);
    queue_cleanup(server, type, record);
}

// What the record itself tells: a command client before its device connect,
// a subscription client no device connect paired. A time-sync client's
// standing is its process's: timesync_unfinished.
bool unfinished_record(client_type_t type, const void* record, bool timesync_unfinished) {
    switch (type) {
    case CLIENT_TYPE_COMMAND: return !command_finished(static_cast<const command_client_t*>(record));
    case CLIENT_TYPE_SUBSCRIPTION:
        return pris_handle_is_none(static_cast<const subscription_client_t*>(record)->paired_command);
    default: return timesync_unfinished;
    }
}

// What a retirement leaves to its caller: the client id, -1 for a stale
// handle, and the handle of the pair (a time-sync client has none).
struct retired_t {
    int client_id;
    pris_handle_t paired;
};

// Acquires and retires the handle. The record is not read afterwards, as the
// pump may destroy it at once. commands: the command clients, for a
// time-sync client's standing.
retired_t retire_handle(server_t* server, client_type_t type, pris_handle_t handle,
                        const commands_view_t* commands = nullptr) {
    void* record = manager_acquire(&server->managers[type], handle);
    if (record == nullptr) {
        return retired_t{-1, PRIS_HANDLE_NONE};
    }
    retired_t retired{client_id_of(record), PRIS_HANDLE_NONE};
    if (type == CLIENT_TYPE_COMMAND) {
        retired.paired = static_cast<command_client_t*>(record)->paired_subscription;
    } else if (type == CLIENT_TYPE_SUBSCRIPTION) {
        retired.paired = static_cast<subscription_client_t*>(record)->paired_command;
    }
    const bool timesync_unfinished =
        commands != nullptr &&
        !process_has_finished_command(*commands, server->managers[type].slots[handle.slot].peer.pid);
    retire(server, type, handle, record, unfinished_record(type, record, timesync_unfinished));
    return retired;
}

// Retires the handle, then its pair's: the pair goes one slot at a time, the
// first released before the second is acquired. The pair's handle when it
// went too, else none.
pris_handle_t destroy_pair(server_t* server, client_type_t type, pris_handle_t handle) {
    const client_type_t other = type == CLIENT_TYPE_COMMAND ? CLIENT_TYPE_SUBSCRIPTION : CLIENT_TYPE_COMMAND;
    const retired_t first = retire_handle(server, type, handle);
    if (first.client_id < 0) {
        return PRIS_HANDLE_NONE;
    }
    const int paired_id = retire_handle(server, other, first.paired).client_id;
    if (paired_id < 0) {
        SERVER_LOG(server, PRIS_LOG_LEVEL_INFO, "%s client %d without matching %s client now queued for destruction",
                   CHANNELS[type].capitalised, first.client_id, CHANNELS[other].name);
        return PRIS_HANDLE_NONE;
    }
    SERVER_LOG(server, PRIS_LOG_LEVEL_INFO, "%s client %d with matching %s client %d both now queued for destruction",
               CHANNELS[type].capitalised, first.client_id, CHANNELS[other].name, paired_id);
    return first.paired;
}

void destroy_timesync_handle(server_t* server, pris_handle_t handle) {
    const commands_view_t commands = view_commands(server);
    const int client_id = retire_handle(server, CLIENT_TYPE_TIMESYNC, handle, &commands).client_id;
    if (client_id >= 0) {
        SERVER_LOG(server, PRIS_LOG_LEVEL_DEBUG, "Timesync client %d now queued for destruction", client_id);
    }
}

// ---- Clients that have not finished connecting ------------------------------

// The timing in force, for every server of the process.
std::atomic<int64_t> connect_deadline_us{SERVER_CONNECT_DEADLINE_US};
std::atomic<int64_t> displace_grace_us{SERVER_DISPLACE_GRACE_US};

// One client of a channel as a walk found it.
struct client_view_t {
    pris_handle_t handle;
    int32_t client_id;
    server_peer_t peer;
    int64_t connected_us;
    pris_handle_t paired;  // a subscription client's, when it was looked at
    bool unfinished;
    bool churning;  // its user lost an unfinished client of the channel within the grace
};

struct channel_view_t {
    client_view_t clients[SERVER_MAX_CLIENTS];
    int count;
};

// Paired with a command client that finished, or named by the pending device
// connect of a command client of the same process.
bool subscription_finished(const subscription_client_t* record, int32_t pid, const commands_view_t& commands) {
    for (int i = 0; i < commands.count; ++i) {
        const command_view_t& command = commands.entries[i];
        if (command.complete && pris_handle_equal(command.handle, record->paired_command)) {
            return true;
        }
        if (command.finished && !command.complete && pid >= 0 && command.peer.pid == pid &&
            command.named == record->client_id) {
            return true;
        }
    }
    return false;
}

// Each finished command client answers for one time-sync client of its
// process, the oldest first: one process with one connection cannot hold
// both places.
void mark_timesync_clients(channel_view_t* view, const commands_view_t& commands) {
    bool used[SERVER_MAX_CLIENTS] = {};  // by command entry
    bool placed[SERVER_MAX_CLIENTS] = {};
    for (int turn = 0; turn < view->count; ++turn) {
        int oldest = -1;
        for (int i = 0; i < view->count; ++i) {
            if (!placed[i] && (oldest < 0 || view->clients[i].connected_us < view->clients[oldest].connected_us)) {
                oldest = i;
            }
        }
        placed[oldest] = true;
        client_view_t& client = view->clients[oldest];
        client.unfinished = true;
        for (int c = 0; c < commands.count && client.unfinished; ++c) {
            const command_view_t& command = commands.entries[c];
            if (command.finished && !used[c] && client.peer.pid >= 0 && command.peer.pid == client.peer.pid) {
                used[c] = true;
                client.unfinished = false;
            }
        }
    }
}

// The command clients as commands found them, so that a pass walks their
// slots once.
void add_command_clients(channel_view_t* view, const commands_view_t& commands) {
    for (int i = 0; i < commands.count; ++i) {
        const command_view_t& c = commands.entries[i];
        view->clients[view->count++] =
            client_view_t{c.handle, c.client_id, c.peer, c.connected_us, PRIS_HANDLE_NONE, !c.finished, false};
    }
}

// The subscription or time-sync clients, each slot held only while it is
// looked at.
void add_other_clients(server_t* server, channel_view_t* view, client_type_t type, const commands_view_t& commands) {
    client_id_entry_t entries[SERVER_MAX_CLIENTS];
    const int count = map_entries(server, type, entries);
    handle_manager_t* manager = &server->managers[type];
    for (int i = 0; i < count; ++i) {
        const pris_handle_t handle = handle_of(entries[i]);
        void* record = manager_acquire(manager, handle);
        if (record == nullptr) {
            continue;
        }
        const handle_slot_t& slot = manager->slots[handle.slot];
        client_view_t& client = view->clients[view->count++];
        client = client_view_t{handle, client_id_of(record), slot.peer, slot.connected_us, PRIS_HANDLE_NONE, false,
                               false};
        if (type == CLIENT_TYPE_SUBSCRIPTION) {
            auto* subscription = static_cast<subscription_client_t*>(record);
            client.paired = subscription->paired_command;
            client.unfinished = !subscription_finished(subscription, slot.peer.pid, commands);
        }
        manager_release(manager, handle);
    }
    if (type == CLIENT_TYPE_TIMESYNC) {
        mark_timesync_clients(view, commands);
    }
}

// Every client of the channel. commands: the command clients as this pass
// found them.
channel_view_t view_channel(server_t* server, client_type_t type, const commands_view_t& commands, int64_t now_us) {
    channel_view_t view{};
    if (type == CLIENT_TYPE_COMMAND) {
        add_command_clients(&view, commands);
    } else {
        add_other_clients(server, &view, type, commands);
    }
    unfinished_loss_t losses[SERVER_LOSS_MEMORY];
    client_id_map_t* map = &server->handles_by_ids;
    sif_mutex_lock(map->mutex);
    memcpy(losses, map->losses[type], sizeof losses);
    sif_mutex_unlock(map->mutex);
    const int64_t grace = displace_grace_us.load();
    for (int i = 0; i < view.count; ++i) {
        client_view_t& client = view.clients[i];
        for (const unfinished_loss_t& loss : losses) {
            client.churning = client.churning ||
                              (client.peer.uid >= 0 && loss.uid == client.peer.uid && now_us - loss.at_us < grace);
        }
    }
    return view;
}

// Retires a client that the view found unfinished, unless it finished (or
// went) since. newcomer is the client it makes room for, -1 for the deadline.
bool retire_unfinished(server_t* server, client_type_t type, const client_view_t& client, int newcomer) {
    handle_manager_t* manager = &server->managers[type];
    void* record = manager_acquire(manager, client.handle);
    if (record == nullptr) {
        return false;
    }
    const bool finished_since =
        (type == CLIENT_TYPE_COMMAND && command_finished(static_cast<command_client_t*>(record))) ||
        (type == CLIENT_TYPE_SUBSCRIPTION &&
         !pris_handle_equal(static_cast<subscription_client_t*>(record)->paired_command, client.paired));
    if (finished_since) {
        manager_release(manager, client.handle);
        return false;
    }
    retire(server, type, client.handle, record, true);
    if (newcomer < 0) {
        const int64_t deadline = connect_deadline_us.load();
        char within[32];
        if (deadline % 1'000'000 == 0) {
            snprintf(within, sizeof within, "%d s", static_cast<int>(deadline / 1'000'000));
        } else {
            snprintf(within, sizeof within, "%d ms", static_cast<int>(deadline / 1000));
        }
        SERVER_LOG_AS(server, PRIS_LOG_LEVEL_INFO, "server_drop_unfinished_clients",
                      "%s client %d did not finish connecting within %s, disconnecting it", CHANNELS[type].capitalised,
                      client.client_id, within);
    } else {
        SERVER_LOG_AS(server, PRIS_LOG_LEVEL_INFO, "displace_unfinished",
                      "%s client %d had not finished connecting and makes room for client %d on the full channel",
                      CHANNELS[type].capitalised, client.client_id, newcomer);
    }
    if (type == CLIENT_TYPE_SUBSCRIPTION && server->on_subscription_retired != nullptr) {
        server->on_subscription_retired(server->on_subscription_retired_user, client.handle);
    }
    return true;
}

// The unfinished client of the view that a newcomer may displace, -1 for
// none: its own process's oldest first; then the oldest of another process
// of its user, so that a loop churns only its own user's places whether it
// keeps one process or forks one per connection (a second program of the
// same user gives a place up only to a newcomer with none of its own to
// give); else another user's oldest that is past its grace (connected the
// grace ago, or of a user that lost an unfinished client of this channel
// within the grace). A real client between its transport handshake and its
// device connect is not displaced by another user.
int displaceable(const channel_view_t& view, server_peer_t newcomer, int64_t now_us) {
    auto oldest_where = [&view](auto&& eligible) {
        int found = -1;
        for (int i = 0; i < view.count; ++i) {
            const client_view_t& client = view.clients[i];
            if (client.unfinished && eligible(client) &&
                (found < 0 || client.connected_us < view.clients[found].connected_us)) {
                found = i;
            }
        }
        return found;
    };
    const int own =
        oldest_where([&](const client_view_t& c) { return newcomer.pid >= 0 && c.peer.pid == newcomer.pid; });
    if (own >= 0) {
        return own;
    }
    const int same_user =
        oldest_where([&](const client_view_t& c) { return newcomer.uid >= 0 && c.peer.uid == newcomer.uid; });
    if (same_user >= 0) {
        return same_user;
    }
    const int64_t grace = displace_grace_us.load();
    return oldest_where([&](const client_view_t& c) { return c.churning || now_us - c.connected_us >= grace; });
}

// A full channel makes room for a newcomer by retiring a client that has not
// finished connecting, as the transport does with connections that have not
// finished their handshake. False when none may go.
bool displace_unfinished(server_t* server, client_type_t type, int newcomer, server_peer_t newcomer_peer,
                         int64_t now_us) {
    const commands_view_t commands = view_commands(server);
    const channel_view_t view = view_channel(server, type, commands, now_us);
    const int chosen = displaceable(view, newcomer_peer, now_us);
    return chosen >= 0 && retire_unfinished(server, type, view.clients[chosen], newcomer);
}

// Who is at the other end of a connection, as the kernel tells it. A
// process outside this pid namespace shows pid 0, which names none: it is
// no other client's process.
server_peer_t kernel_peer(server_t* server, client_type_t type, int client_id) {
    transport_peer_credentials_t credentials{};
    if (!server_get_client_credentials(server, type, client_id, &credentials)) {
        return server_peer_t{-1, -1};
    }
    return server_peer_t{credentials.pid > 0 ? credentials.pid : -1, credentials.uid};
}

// Stores a new record in a free slot, making room when there is none; the
// slot stays locked on success.
bool take_slot(server_t* server, client_type_t type, int client_id, server_peer_t peer, void* record,
               pris_handle_t* out) {
    const int64_t now_us = sif_get_timestamp_us(server->context);
    handle_manager_t* manager = &server->managers[type];
    return manager_take(manager, record, now_us, peer, out) ||
           (displace_unfinished(server, type, client_id, peer, now_us) &&
            manager_take(manager, record, now_us, peer, out));
}

// The channel's transport slots that the user holds past their handshake
// and that are no finished client: its clients that have not finished
// connecting, and its connections queued to close (retired, or never given
// a record), which keep their slots until the clean-up. Runs on the thread
// that processes the transports and cleans up after them: a connection the
// clean-up took off the list is closed already.
int unfinished_slots_of(server_t* server, client_type_t type, int64_t uid) {
    bool held[SERVER_TRANSPORT_SLOTS] = {};
    auto hold = [&held](int client_id) {
        if (client_id >= 0 && client_id < SERVER_TRANSPORT_SLOTS) {
            held[client_id] = true;
        }
    };
    const commands_view_t commands = view_commands(server);
    const channel_view_t view = view_channel(server, type, commands, sif_get_timestamp_us(server->context));
    for (int i = 0; i < view.count; ++i) {
        if (view.clients[i].unfinished && view.clients[i].peer.uid == uid) {
            hold(view.clients[i].client_id);
        }
    }
    pending_disconnections_t* pending = &server->pending_disconnections;
    int32_t queued[SERVER_TRANSPORT_SLOTS];
    sif_mutex_lock(pending->mutex);
    const int count = pending->counts[type];
    memcpy(queued, pending->ids[type], sizeof queued);
    sif_mutex_unlock(pending->mutex);
    for (int i = 0; i < count; ++i) {
        if (kernel_peer(server, type, queued[i]).uid == uid) {
            hold(queued[i]);
        }
    }
    return static_cast<int>(std::count(std::begin(held), std::end(held), true));
}

// ---- Creation and destruction ----------------------------------------------

bool copy_url(server_t* server, char* field, const char* url, const char* kind) {
    if (url == nullptr || strnlen(url, SERVER_URL_SIZE) >= SERVER_URL_SIZE) {
        pris_logf(&server->log, PRIS_LOG_LEVEL_ERROR, "GENERAL", "server", "server_create", __LINE__,
                  "Failed to create server, too long %s URL (%s)", kind, url != nullptr ? url : "(null)");
        return false;
    }
    memcpy(field, url, strlen(url) + 1);
    return true;
}

void close_transports(server_t* server) {
    for (server_channel_t& channel : server->channels) {
        if (channel.transport != nullptr) {
            transport_server_destroy(channel.transport);
            channel.transport = nullptr;
        }
    }
}

// Frees whatever creation built; the block itself too.
void free_server(server_t* server) {
    for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
        handle_manager_t& manager = server->managers[type];
        if (manager.context != nullptr) {
            // Only at destruction: no other thread can hold these slots.
            for (handle_slot_t& slot : manager.slots) {
                destroy_record(server, static_cast<client_type_t>(type), slot.record);
                slot.record = nullptr;
            }
        }
        manager_term(&manager);
        server_channel_t& channel = server->channels[type];
        if (channel.outgoing != nullptr) {
            server->alloc.free_func(server->alloc.user_data, channel.outgoing);
        }
    }
    close_transports(server);
    if (server->context != nullptr) {
        sif_context_destroy(server->context);
    }
    server->alloc.free_func(server->alloc.user_data, server);
}

}  // namespace

bool server_create(server_t** out, const char* command_url, const char* subscription_url, const char* timesync_url,
                   const pris_log_t* log, logging_setup setup, pris_custom_alloc_t alloc,
                   pris_statistics_logger_t* statistics) {
    if (log == nullptr) {
        return false;
    }
#define CREATE_LOG(...) pris_logf(log, PRIS_LOG_LEVEL_ERROR, "GENERAL", "server", __func__, __LINE__, __VA_ARGS__)
    if (alloc.malloc_func == nullptr) {
        CREATE_LOG("Invalid paramter (custom_alloc.malloc_func)");
        return false;
    }
    if (alloc.free_func == nullptr) {
        CREATE_LOG("Invalid paramter (custom_alloc.free_func)");
        return false;
    }
    if (out == nullptr) {
        CREATE_LOG("Invalid parameter (server)");
        return false;
    }
    *out = nullptr;
    auto* server = static_cast<server_t*>(alloc.malloc_func(alloc.user_data, sizeof(server_t)));
    if (server == nullptr) {
        CREATE_LOG("Failed to allocate server_t (size : %d)", static_cast<int>(sizeof(server_t)));
        return false;
    }
    memset(static_cast<void*>(server), 0, sizeof(server_t));
    // A zeroed loss would name root.
    for (auto& losses : server->handles_by_ids.losses) {
        for (unfinished_loss_t& loss : losses) {
            loss.uid = -1;
        }
    }
    server->alloc = alloc;
    server->log = *log;
    server->setup = setup;
    server->statistics = statistics;
    if (!copy_url(server, server->command_url, command_url, "command") ||
        !copy_url(server, server->subscription_url, subscription_url, "subscription") ||
        !copy_url(server, server->timesync_url, timesync_url, "timesync")) {
        alloc.free_func(alloc.user_data, server);
        return false;
    }
    for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
        if (!manager_init(&server->managers[type])) {
            CREATE_LOG("Failed to create %s handle manager", CHANNELS[type].name);
            free_server(server);
            return false;
        }
    }
    server->context = sif_context_create(3, 0, 0, server->context_memory, sizeof server->context_memory);
    if (server->context == nullptr) {
        CREATE_LOG("Failed to allocate sif_context (mutexes : %d, events : %d, threads : %d)", 3, 0, 0);
        server_destroy(server);
        return false;
    }
    struct {
        sif_mutex** mutex;
        const char* line;
    } const mutexes[] = {
        {&server->pending_disconnections.mutex, "Failed to create mutex (pending_client_disconnecs.mutex)"},
        {&server->pending_cleanups.mutex, "Failed to create mutex (pending_client_cleanups.mutex"},
        {&server->handles_by_ids.mutex, "Failed to create mutex (handles_by_ids.mutex"},
    };
    for (const auto& entry : mutexes) {
        *entry.mutex = sif_mutex_create(server->context);
        if (*entry.mutex == nullptr) {
            CREATE_LOG("%s", entry.line);
            server_destroy(server);
            return false;
        }
    }
    for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
        server_channel_t& channel = server->channels[type];
        const uint64_t size = CHANNELS[type].outgoing_size;
        channel.outgoing = static_cast<uint8_t*>(alloc.malloc_func(alloc.user_data, size));
        if (channel.outgoing == nullptr) {
            CREATE_LOG("Failed to allocate outgoing_buffer (size : %d)", static_cast<int>(size));
            server_destroy(server);
            return false;
        }
        channel.outgoing_capacity = size;
    }
#undef CREATE_LOG
    *out = server;
    return true;
}

void server_destroy(server_t* server) {
    if (server == nullptr) {
        return;
    }
    server_shutdown(server);
    // Records queued by a handle destroyed while not listening.
    if (server->pending_disconnections.mutex != nullptr && server->pending_cleanups.mutex != nullptr) {
        server_cleanup_pending_clients(server);
    }
    free_server(server);
}

bool server_listen(server_t* server) {
    if (server == nullptr) {
        return false;
    }
    if (server->listening) {
        return true;
    }
    client_type_t created[CLIENT_TYPE_COUNT];
    int created_count = 0;
    for (client_type_t type : LISTEN_ORDER) {
        server_channel_t& channel = server->channels[type];
        if (channel.transport != nullptr) {
            continue;
        }
        const transport_error_t error =
            transport_server_create(&channel.transport, url_of(server, type), CHANNELS[type].mode, SERVER_TRANSPORT_SLOTS,
                                    channel.transport_memory, sizeof channel.transport_memory, server->setup);
        if (error != TRANSPORT_ERROR_NO_ERROR) {
            char name[TRANSPORT_ERROR_NAME_SIZE];
            channel.transport = nullptr;
            SERVER_LOG(server, PRIS_LOG_LEVEL_ERROR, "Failed to accept incoming %s connections (reason: %s)",
                       CHANNELS[type].name, transport_error_name(error, name, sizeof name));
            for (int i = 0; i < created_count; ++i) {
                transport_server_destroy(server->channels[created[i]].transport);
                server->channels[created[i]].transport = nullptr;
            }
            return false;
        }
        created[created_count++] = type;
    }
    SERVER_LOG(server, PRIS_LOG_LEVEL_INFO, "Server listening for incoming connections");
    server->listening = true;
    return true;
}

void server_shutdown(server_t* server) {
    if (server == nullptr || !server->listening) {
        return;
    }
    // Each retirement removes the entry it was given: an entry stands for a
    // live record, so every turn takes one away.
    pris_handle_t handle;
    while (map_last(server, CLIENT_TYPE_COMMAND, &handle)) {
        destroy_pair(server, CLIENT_TYPE_COMMAND, handle);
    }
    while (map_last(server, CLIENT_TYPE_SUBSCRIPTION, &handle)) {
        destroy_pair(server, CLIENT_TYPE_SUBSCRIPTION, handle);
    }
    while (map_last(server, CLIENT_TYPE_TIMESYNC, &handle)) {
        destroy_timesync_handle(server, handle);
    }
    server_cleanup_pending_clients(server);
    close_transports(server);
    SERVER_LOG(server, PRIS_LOG_LEVEL_INFO, "Server shut down");
    server->listening = false;
}

bool server_admit_client(server_t* server, client_type_t type, int client_id) {
    if (server == nullptr || !known_type(type)) {
        return false;
    }
    const int64_t uid = kernel_peer(server, type, client_id).uid;
    if (uid < 0) {
        return true;
    }
    const int held = unfinished_slots_of(server, type, uid);
    if (held < SERVER_UNFINISHED_PER_USER) {
        return true;
    }
    SERVER_LOG(server, PRIS_LOG_LEVEL_INFO,
               "%s client %d refused: its user (%lld) holds %d connections of the channel that have not finished "
               "connecting",
               CHANNELS[type].capitalised, client_id, static_cast<long long>(uid), held);
    return false;
}

bool server_on_client_connected(server_t* server, client_type_t type, int client_id, int peer_pid) {
    if (server == nullptr) {
        return false;
    }
    if (!known_type(type)) {
        SERVER_LOG_AS(server, PRIS_LOG_LEVEL_ERROR, "server_on_client_connected",
                      "Client %d connected using an unknown server (0x%x), closing connection", client_id,
                      static_cast<unsigned>(type));
        return false;
    }
    const channel_facts_t& facts = CHANNELS[type];
    const char* function = facts.connect_function;
    bool created = false;
    if (client_id < 0) {
        SERVER_LOG_AS(server, PRIS_LOG_LEVEL_ERROR, function, "Invalid client_id parameter ( %d )", client_id);
    } else {
        const server_peer_t peer = kernel_peer(server, type, client_id);
        void* record = nullptr;
        const pris_error_t error = create_record(server, type, client_id, peer.pid >= 0 ? peer.pid : peer_pid, &record);
        pris_handle_t handle;
        if (error != PRIS_ERROR_NO_ERROR) {
            if (type == CLIENT_TYPE_SUBSCRIPTION) {
                SERVER_LOG_AS(server, PRIS_LOG_LEVEL_ERROR, function, "Error trying to create subscription client ( %s )",
                              string_from_pris_error(error));
            } else {
                SERVER_LOG_AS(server, PRIS_LOG_LEVEL_ERROR, function, "Error trying to create %s client with id %d ( %s )",
                              facts.name, client_id, string_from_pris_error(error));
            }
        } else if (!take_slot(server, type, client_id, peer, record, &handle)) {
            SERVER_LOG_AS(server, PRIS_LOG_LEVEL_ERROR, function, "Failed to create handle to %s client with id %d",
                          facts.name, client_id);
            destroy_record(server, type, record);
        } else {
            client_id_map_t* map = &server->handles_by_ids;
            sif_mutex_lock(map->mutex);
            if (map->counts[type] < SERVER_MAX_CLIENTS) {
                map->entries[type][map->counts[type]++] = client_id_entry_t{client_id, handle.generation, handle.slot};
                created = true;
            }
            sif_mutex_unlock(map->mutex);
            if (created) {
                manager_release(&server->managers[type], handle);
                SERVER_LOG_AS(server, type == CLIENT_TYPE_TIMESYNC ? PRIS_LOG_LEVEL_DEBUG : PRIS_LOG_LEVEL_INFO,
                              function, "%s client %d context successfully created", facts.capitalised, client_id);
                return true;
            }
            pris_logf(&server->log, PRIS_LOG_LEVEL_WARNING, "GENERAL", "server", function, __LINE__,
                      "Failed to map client handle to its client id ( %d ) due to full capacity", client_id);
            destroy_record(server, type, record);
            manager_release_for_good(&server->managers[type], handle);
        }
    }
    SERVER_LOG_AS(server, PRIS_LOG_LEVEL_ERROR, function, "Failed to create context for %s client %d, closing connection",
                  facts.name, client_id);
    // Left open, a client without a record would hold its transport slot
    // until its first data, and a subscription client never sends any.
    if (client_id >= 0) {
        queue_disconnect(server, type, client_id);
    }
    return false;
}

void server_drop_unfinished_clients(server_t* server, int64_t now_us) {
    if (server == nullptr) {
        return;
    }
    const int64_t deadline = connect_deadline_us.load();
    const commands_view_t commands = view_commands(server);
    for (int t = 0; t < CLIENT_TYPE_COUNT; ++t) {
        const auto type = static_cast<client_type_t>(t);
        const channel_view_t view = view_channel(server, type, commands, now_us);
        for (int i = 0; i < view.count; ++i) {
            const client_view_t& client = view.clients[i];
            if (client.unfinished && now_us - client.connected_us >= deadline) {
                retire_unfinished(server, type, client, -1);
            }
        }
    }
}

void server_set_subscription_retired_callback(server_t* server, void (*callback)(void* user, pris_handle_t handle),
                                              void* user) {
    if (server != nullptr) {
        server->on_subscription_retired = callback;
        server->on_subscription_retired_user = user;
    }
}

server_connect_timing_t server_connect_timing() {
    return server_connect_timing_t{connect_deadline_us.load(), displace_grace_us.load()};
}

void server_set_connect_timing(server_connect_timing_t timing) {
    connect_deadline_us.store(timing.deadline_us);
    displace_grace_us.store(timing.grace_us);
}

pris_handle_t server_on_client_disconnected(server_t* server, client_type_t type, int client_id) {
    if (server == nullptr) {
        return PRIS_HANDLE_NONE;
    }
    bool found = false;
    pris_handle_t handle = PRIS_HANDLE_NONE;
    if (known_type(type) && client_id >= 0) {
        client_id_map_t* map = &server->handles_by_ids;
        sif_mutex_lock(map->mutex);
        const int index = map_find_id(map, type, client_id);
        if (index >= 0) {
            handle = handle_of(map->entries[type][index]);
            found = true;
        }
        sif_mutex_unlock(map->mutex);
    }
    if (found) {
        // Another thread may retire it first: its disconnection is then
        // queued already.
        return server_destroy_handle(server, handle, type);
    }
    SERVER_LOG(server, PRIS_LOG_LEVEL_DEBUG, "Unknown client %d disconnected", client_id);
    // The transport keeps a gone peer's slot until its owner disconnects it,
    // so a client we never made a record for (one that left during its
    // handshake, or whose record failed) would otherwise hold a slot for ever.
    // A client that had one was queued when its entry went.
    if (known_type(type) && client_id >= 0) {
        server_queue_disconnect_transport_client(server, type, client_id);
    }
    return PRIS_HANDLE_NONE;
}

bool server_find_client_handle_by_id(server_t* server, client_type_t type, int client_id, pris_handle_t* out) {
    if (server == nullptr || out == nullptr || client_id < 0 || !known_type(type)) {
        return false;
    }
    client_id_map_t* map = &server->handles_by_ids;
    sif_mutex_lock(map->mutex);
    const int index = map_find_id(map, type, client_id);
    if (index >= 0) {
        *out = handle_of(map->entries[type][index]);
    }
    sif_mutex_unlock(map->mutex);
    return index >= 0;
}

pris_handle_t server_destroy_handle(server_t* server, pris_handle_t handle, client_type_t type) {
    if (server == nullptr || !known_type(type)) {
        return PRIS_HANDLE_NONE;
    }
    switch (type) {
    case CLIENT_TYPE_COMMAND: return destroy_pair(server, type, handle);
    case CLIENT_TYPE_SUBSCRIPTION: destroy_pair(server, type, handle); return handle;
    default: destroy_timesync_handle(server, handle); return PRIS_HANDLE_NONE;
    }
}

void server_destroy_acquired_command_handle(server_t* server, pris_handle_t handle, command_client_t* record) {
    if (server != nullptr && record != nullptr) {
        retire(server, CLIENT_TYPE_COMMAND, handle, record, unfinished_record(CLIENT_TYPE_COMMAND, record, false));
    }
}

void server_destroy_acquired_subscription_handle(server_t* server, pris_handle_t handle,
                                                 subscription_client_t* record) {
    if (server != nullptr && record != nullptr) {
        retire(server, CLIENT_TYPE_SUBSCRIPTION, handle, record, unfinished_record(CLIENT_TYPE_SUBSCRIPTION, record, false));
    }
}

void server_destroy_acquired_timesync_handle(server_t* server, pris_handle_t handle, timesync_client_t* record) {
    if (server != nullptr && record != nullptr) {
        retire(server, CLIENT_TYPE_TIMESYNC, handle, record, false);
    }
}

void server_queue_disconnect_transport_client(server_t* server, client_type_t type, int client_id) {
    if (server == nullptr || !known_type(type)) {
        return;
    }
    if (client_id < 0) {
        SERVER_LOG(server, PRIS_LOG_LEVEL_ERROR, "Invalid parameter (client_id : %d)", client_id);
        return;
    }
    queue_disconnect(server, type, client_id);
}

void server_cleanup_pending_clients(server_t* server) {
    if (server == nullptr) {
        return;
    }
    // Snapshots live on this call's stack: a shutdown on another thread may
    // clean up at the same time as the pump.
    pending_disconnections_t disconnections;
    sif_mutex_lock(server->pending_disconnections.mutex);
    disconnections = server->pending_disconnections;
    memset(server->pending_disconnections.counts, 0, sizeof server->pending_disconnections.counts);
    sif_mutex_unlock(server->pending_disconnections.mutex);
    for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
        for (int i = 0; i < disconnections.counts[type]; ++i) {
            if (server->channels[type].transport != nullptr) {
                transport_server_disconnect_client(server->channels[type].transport, disconnections.ids[type][i]);
            }
        }
    }
    pending_cleanups_t cleanups;
    sif_mutex_lock(server->pending_cleanups.mutex);
    cleanups = server->pending_cleanups;
    memset(server->pending_cleanups.counts, 0, sizeof server->pending_cleanups.counts);
    sif_mutex_unlock(server->pending_cleanups.mutex);
    for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
        for (int i = 0; i < cleanups.counts[type]; ++i) {
            destroy_record(server, static_cast<client_type_t>(type), cleanups.records[type][i]);
        }
    }
}

bool server_serialize(server_t* server, client_type_t type, const prp_message_t* message, logging_setup setup,
                      size_t* size) {
    if (server == nullptr) {
        return false;
    }
    if (message == nullptr || size == nullptr) {
        SERVER_LOG(server, PRIS_LOG_LEVEL_ERROR, "Invalid parameter");
        return false;
    }
    if (!known_type(type)) {
        return false;
    }
    server_channel_t& channel = server->channels[type];
    for (;;) {
        const prp_error_t error = prp_serialize(message, channel.outgoing_capacity, channel.outgoing, size, setup);
        if (error == PRP_ERROR_NO_ERROR) {
            return true;
        }
        if (error != PRP_ERROR_BUFFER_TOO_SMALL) {
            SERVER_LOG(server, PRIS_LOG_LEVEL_ERROR, "Error occured when trying to serialize message (reason : %s)",
                       prp_error_text(error));
            return false;
        }
        const uint64_t capacity = channel.outgoing_capacity * 2;
        auto* grown = static_cast<uint8_t*>(server->alloc.malloc_func(server->alloc.user_data, capacity));
        if (grown == nullptr) {
            SERVER_LOG(server, PRIS_LOG_LEVEL_ERROR, "Failed to resize outgoing_buffer ( New size : %d )",
                       static_cast<int>(*size));
            return false;
        }
        server->alloc.free_func(server->alloc.user_data, channel.outgoing);
        channel.outgoing = grown;
        channel.outgoing_capacity = capacity;
    }
}

int server_get_field_of_use(server_t* server) {
    if (server == nullptr) {
        return 0;
    }
    // A copy of the entries, so that no slot is taken under the map mutex: a
    // thread that destroys an acquired handle holds its slot and wants the map.
    client_id_entry_t entries[SERVER_MAX_CLIENTS];
    client_id_map_t* map = &server->handles_by_ids;
    sif_mutex_lock(map->mutex);
    const int count = map->counts[CLIENT_TYPE_COMMAND];
    memcpy(entries, map->entries[CLIENT_TYPE_COMMAND], sizeof entries);
    sif_mutex_unlock(map->mutex);
    int result = 0;
    for (int i = 0; i < count; ++i) {
        scoped_handle_wrapper_t<command_client_t> client(server, handle_of(entries[i]));
        if (client.record != nullptr && static_cast<int>(client.record->field_of_use) > result) {
            result = static_cast<int>(client.record->field_of_use);
        }
    }
    return result;
}

bool server_get_fd(server_t* server, const char* name, int* fd) {
    if (server == nullptr) {
        return false;
    }
    for (const server_channel_t& channel : server->channels) {
        if (transport_server_get_fd(channel.transport, name, fd) == TRANSPORT_ERROR_NO_ERROR) {
            SERVER_LOG(server, PRIS_LOG_LEVEL_INFO, "server_get_fd found %d for name %s", *fd, name);
            return true;
        }
    }
    SERVER_LOG(server, PRIS_LOG_LEVEL_ERROR, "server_get_fd did not found fd for name %s", name != nullptr ? name : "");
    return false;
}

bool server_release_fd(server_t* server, int fd) {
    if (server == nullptr) {
        return false;
    }
    for (const server_channel_t& channel : server->channels) {
        if (transport_server_release_fd(channel.transport, fd) == TRANSPORT_ERROR_NO_ERROR) {
            SERVER_LOG(server, PRIS_LOG_LEVEL_INFO, "server_release_fd successfully released %d", fd);
            return true;
        }
    }
    SERVER_LOG(server, PRIS_LOG_LEVEL_ERROR, "server_release_fd did not found %d", fd);
    return false;
}

bool server_get_client_credentials(server_t* server, client_type_t type, int client_id,
                                   transport_peer_credentials_t* out) {
    if (server == nullptr || !known_type(type) || out == nullptr) {
        return false;
    }
    return transport_server_get_peer_credentials(server->channels[type].transport, client_id, out) ==
           TRANSPORT_ERROR_NO_ERROR;
}

void* server_acquire_handle(server_t* server, client_type_t type, pris_handle_t handle) {
    if (server == nullptr || !known_type(type)) {
        return nullptr;
    }
    return manager_acquire(&server->managers[type], handle);
}

void server_release_handle(server_t* server, client_type_t type, pris_handle_t handle) {
    if (server != nullptr && known_type(type) && handle.slot < SERVER_MAX_CLIENTS) {
        manager_release(&server->managers[type], handle);
    }
}
