// A service device's life cycle and its intake: client bytes become queued
// request messages from the device's own pool.
#include "device.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "device_callbacks.h"
#include "device_internal.h"
#include "pr_ipc_util.h"

namespace {

// The enum's values index RING_MEMBERS, RINGS and RING_CALLBACKS, so its order must match all
// three tables. DEVICE_RING_COUNT sizes them.
enum device_ring_t : int32_t {
    DEVICE_RING_SUBSCRIPTION,
    DEVICE_RING_COMMAND_REQUEST,
    DEVICE_RING_COMMAND_RESPONSE,
    DEVICE_RING_TIMESYNC_REQUEST,
    DEVICE_RING_TIMESYNC_RESPONSE,
    DEVICE_RING_INVALID_HANDLE,
    DEVICE_RING_COUNT,
};
// Member pointers let a single loop create, clear or terminate each of the device's rings.
constexpr circular_buffer_t device_t::*RING_MEMBERS[DEVICE_RING_COUNT] = {
    &device_t::subscription_ring,     &device_t::command_request_ring,   &device_t::command_response_ring,
    &device_t::timesync_request_ring, &device_t::timesync_response_ring, &device_t::invalid_handle_ring,
};

struct ring_spec_t {
    // Set for the rings whose entries carry a pool message. The invalid-handle ring carries only a
    // handle, with message NULL, so it returns nothing to the pool.
    bool returns_message;
    const char* dropped;  // NULL for a ring that is written only while it has room
    const char* create_error;
};

// Indexed by device_ring_t.
constexpr ring_spec_t RINGS[DEVICE_RING_COUNT] = {
    {true, "Dropped subscription package", "Failed to create subscription buffer when creating device"},
    {true, "Dropped request package", "Failed to create command request buffer when creating device"},
    {true, "Dropped response package", "Failed to create command response buffer when creating device"},
    {true, "Dropped timesync request", "Failed to create timesync request buffer when creating device"},
    {true, "Dropped timesync response", "Failed to create timesync response buffer when creating device"},
    // device_unsubscribe_all hands a departure that finds it full over at
    // once, so it never drops one.
    {false, nullptr, "Failed to create invalid handle buffer when creating device"},
};
// Creation order differs from the record's order.
constexpr device_ring_t RING_CREATION_ORDER[DEVICE_RING_COUNT] = {
    DEVICE_RING_SUBSCRIPTION,     DEVICE_RING_COMMAND_REQUEST,  DEVICE_RING_COMMAND_RESPONSE,
    DEVICE_RING_INVALID_HANDLE,   DEVICE_RING_TIMESYNC_REQUEST, DEVICE_RING_TIMESYNC_RESPONSE,
};

// In non-threaded mode, the accumulator holds whole device_embedded_record_t copies of this size
// rather than encoded bytes.
constexpr size_t EMBEDDED_RECORD_SIZE = sizeof(device_embedded_record_t);

template <device_ring_t Ring>
void ring_removed(client_message_t* entry, void* user) {
    // Returns a queued message to the device's pool when a ring clears, terminates or drops an
    // entry. Entries of a ring whose spec says it carries no message, and entries whose message is
    // NULL, are left alone.
    if (RINGS[Ring].returns_message && entry->message != nullptr) {
        message_pool_release_client_message(&static_cast<device_t*>(user)->pool, entry);
    }
}

template <device_ring_t Ring>
void ring_discarded(const client_message_t*, void* user) {
    auto* device = static_cast<device_t*>(user);
    // Only instantiated for rings with a dropped text, so the format never receives NULL.
    DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "%s", RINGS[Ring].dropped);
}

struct ring_callbacks_t {
    circular_buffer_removed_fn removed;
    circular_buffer_discarded_fn discarded;
};

template <size_t... I>
constexpr auto make_ring_callbacks(std::index_sequence<I...>) {
    // Builds the callback table at compile time with one entry per ring index. A ring without a
    // dropped text gets no discarded callback.
    return std::array<ring_callbacks_t, sizeof...(I)>{ring_callbacks_t{
        ring_removed<static_cast<device_ring_t>(I)>,
        RINGS[I].dropped != nullptr ? ring_discarded<static_cast<device_ring_t>(I)> : nullptr}...};
}
constexpr auto RING_CALLBACKS = make_ring_callbacks(std::make_index_sequence<DEVICE_RING_COUNT>{});

void clear_rings(device_t* device) {
    for (auto member : RING_MEMBERS) {
        // A ring whose context is NULL was never created, as during a failed device_create, and is
        // skipped.
        if ((device->*member).context != nullptr) {
            circular_buffer_clear(&(device->*member));
        }
    }
}

void signal_event(sif_event* event) {
    if (event != nullptr) {
        sif_simp_event_signal(event);
    }
}

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

const char* internal_scheme(const char* command_url) {
    // The internal subscription and timesync URLs reuse one of two known schemes when the command
    // URL starts with it, and otherwise use the prp-internal scheme.
    if (starts_with(command_url, "qarel-qvr-prp://")) {
        return "qarel-qvr-prp://";
    }
    if (starts_with(command_url, "qarel-binders-prp://")) {
        return "qarel-binders-prp://";
    }
    return "prp-internal://";
}

bool make_internal_url(char* out, const char* scheme) {
    // The scheme is copied with its terminator and the UUID is written directly after it, into the
    // room left in the field. A scheme that alone fills the field fails before anything is copied.
    size_t length = strlen(scheme);
    if (length >= DEVICE_STRING_SIZE) {
        return false;
    }
    memcpy(out, scheme, length + 1);
    return pr_ipc_util::get_uuid(out + length, DEVICE_STRING_SIZE - length);
}

void* copy_block(device_t* device, const void* source, uint64_t size, bool* failed) {
    // A size of 0 yields NULL without marking a failure, so empty payloads are not treated as
    // lost.
    if (size == 0) {
        return nullptr;
    }
    const pris_custom_alloc_t& alloc = device->pris->allocator;
    // A NULL source with a non-zero size is reported as a failure, the same as an allocation that
    // fails. The copy comes from the pris allocator and is freed by free_request_copies.
    void* copy = source != nullptr ? alloc.malloc_func(alloc.user_data, size) : nullptr;
    if (copy == nullptr) {
        *failed = true;
        return nullptr;
    }
    memcpy(copy, source, size);
    return copy;
}

// Heap payloads of commands 1, 2 and 18 are made the message's own. A copy
// that cannot be made leaves the pointer NULL beside its non-zero size: the
// handler answers such a request with an allocation failure.
void own_command_payloads(device_t* device, prp_message_t* message) {
    switch (message->operation) {
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
    case PRP_OPERATION_ENUM_COMMAND_REQUEST: break;
    default:
        // Only an unknown-operation answer follows; a payload of another kind
        // may point into the client's bytes, which the pool must never free.
        memset(&message->payload, 0, sizeof message->payload);
        return;
    }
    // Property requests keep their payload as decoded; only command requests carry blocks that are
    // copied.
    if (message->operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) {
        return;
    }
    prp_command_request_t& request = message->payload.command_request;
    bool failed = false;
    switch (request.command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT: {
        auto& r = request.request.device_connect;
        r.process_path = copy_block(device, r.process_path, r.process_path_size, &failed);
        r.process_name = copy_block(device, r.process_name, r.process_name_size, &failed);
        break;
    }
    case PRP_COMMAND_ENUM_CUSTOM: {
        auto& r = request.request.custom;
        r.data = copy_block(device, r.data, r.data_size, &failed);
        break;
    }
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY: {
        auto& r = request.request.calibration_apply;
        r.data = copy_block(device, r.data, r.data_size, &failed);
        break;
    }
    default: break;
    }
    if (failed) {
        // Partial copies go now, so that the message holds no half request.
        free_request_copies(device, message);
        // Example: the path copies but the name copy fails. The path copy is freed, and both
        // pointers become NULL with size 1, which request_payload_lost reports as lost.
        mark_payload_lost(message);
    }
}

// Destroying the handle ends the timesync client; no pair is dropped with it.
void drop_timesync_client(device_t*, scoped_handle_wrapper_t<timesync_client_t>& slot) { slot.destroy_handle(); }

// The first device connect taken off a command client's link stops its
// clock: the command thread may run it only after a long request of another
// client, and the client waits for it. A later one is refused when it runs.
void note_connect_request(command_client_t* record, const prp_message_t* request) {
    // Only the first connect request on a record is noted; later ones leave connect_requested and
    // named_subscription as they are.
    if (record->connect_requested || request->operation != PRP_OPERATION_ENUM_COMMAND_REQUEST ||
        request->payload.command_request.command != PRP_COMMAND_ENUM_DEVICE_CONNECT) {
        return;
    }
    record->connect_requested = true;
    const uint32_t named = request->payload.command_request.request.device_connect.connection_id;
    // A connection id above INT32_MAX, such as 0x80000000, is stored as -1.
    record->named_subscription = named <= INT32_MAX ? static_cast<int32_t>(named) : -1;
}

// A subscription client that the server itself retires leaves the
// subscription table as a departing one does.
void on_subscription_retired(void* user, pris_handle_t handle) {
    // This runs the same departure path as a client that disconnects itself, so the platform
    // module's part waits in the invalid-handle ring or is handed over.
    device_unsubscribe_all(static_cast<device_t*>(user), handle);
}

// DECODE_QUEUED tells the callers' loops to try for another request; DECODE_STOP ends them.
enum decode_step_t { DECODE_STOP, DECODE_QUEUED };

// A message the codec did not finish may point into the accumulator: it goes
// back emptied, so that the pool frees nothing of it.
void release_undecoded(device_t* device, client_message_t* message) {
    // prp_init_message empties the message first, so releasing it frees no pointer that leads into
    // the accumulator.
    prp_init_message(message->message);
    message_pool_release_client_message(&device->pool, message);
}

void mark_stranded(device_t* device) {
    // The flag says bytes stay in some accumulators because the pool ran dry. The release store
    // pairs with the acquire in device_signal_if_stranded and the exchange in
    // device_decode_stranded_requests.
    std::atomic_ref<bool>(device->stranded_requests).store(true, std::memory_order_release);
}

// Takes one request out of the command client's accumulator.
decode_step_t decode_command_request(device_t* device, pris_handle_t handle, int client_id) {
    client_message_t message{};
    // The message is taken before the client is looked up. When the pool is empty, the bytes stay
    // in the accumulator until a stranded pass decodes them.
    if (!message_pool_acquire_client_message(&device->pool, &message)) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Failed to allocate message (incoming_request) from message pool");
        mark_stranded(device);
        return DECODE_STOP;
    }
    scoped_handle_wrapper_t<command_client_t> slot(device->server, handle);
    if (slot.record == nullptr) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO,
                   "Failed to acquire handle to command client %d, possibly due to disconnect. Dropping message",
                   client_id);
        message_pool_release_client_message(&device->pool, &message);
        return DECODE_STOP;
    }
    prp_accumulator_t& acc = slot.record->accumulator;
    size_t consumed = 0;
    if (device->pris->threaded) {
        prp_error_t result = prp_deserialize(acc.data, acc.used, message.message, &consumed, slot.record->logging);
        // An incomplete request drops only the bytes the codec reports as consumed; the rest waits
        // for the next append.
        if (result == PRP_ERROR_NEED_MORE_DATA) {
            prp_accumulator_consume_data(&acc, consumed);
            slot.internal_release();
            release_undecoded(device, &message);
            return DECODE_STOP;
        }
        if (result != PRP_ERROR_NO_ERROR) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
                       "Error occured while trying to deserialize data received from client %d (%s). Dropping "
                       "request and disconnecting client",
                       client_id, prp_error_text(result));
            prp_accumulator_consume_data(&acc, consumed);
            device_drop_command_pair(device, slot);
            release_undecoded(device, &message);
            return DECODE_STOP;
        }
    } else {
        // A partial record waits in the accumulator until the rest of its bytes arrive.
        if (acc.used < EMBEDDED_RECORD_SIZE) {
            slot.internal_release();
            message_pool_release_client_message(&device->pool, &message);
            return DECODE_STOP;
        }
        device_embedded_record_t record;
        memcpy(&record, acc.data, EMBEDDED_RECORD_SIZE);
        // The client's message stays the client's: it waits for the response.
        memcpy(message.message, record.message, sizeof(prp_message_t));
        consumed = EMBEDDED_RECORD_SIZE;
    }
    // Payload copies are made before consume_data drops the accumulator bytes that the decoded
    // pointers may refer to.
    own_command_payloads(device, message.message);
    prp_accumulator_consume_data(&acc, consumed);
    const prp_message_t* request = message.message;
    // A timestamp request on a command link is refused. The client and its pair are dropped, and
    // the message goes back to the pool.
    if (request->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
        request->payload.command_request.command == PRP_COMMAND_ENUM_TIMESTAMP_GET) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
                   "Timesync request received from command client %d (%s). Dropping request and disconnecting client",
                   client_id, "PRP_ERROR_NO_ERROR");
        device_drop_command_pair(device, slot);
        message_pool_release_client_message(&device->pool, &message);
        return DECODE_STOP;
    }
    // This is recorded before the write, because once the request is in the ring the command
    // thread may take it.
    note_connect_request(slot.record, request);
    message.handle = handle;
    // When the ring is full, the oldest request is dropped. The ring's callbacks log the drop and
    // return that request's message to the pool.
    circular_buffer_write(&device->command_request_ring, &message);
    signal_event(device->command_event);
    return DECODE_QUEUED;
}

decode_step_t decode_timesync_request(device_t* device, pris_handle_t handle, int client_id) {
    client_message_t message{};
    if (!message_pool_acquire_client_message(&device->pool, &message)) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Failed to allocate message (incoming_request) from message pool");
        mark_stranded(device);
        return DECODE_STOP;
    }
    scoped_handle_wrapper_t<timesync_client_t> slot(device->server, handle);
    if (slot.record == nullptr) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO,
                   "Failed to acquire handle to timesync client %d, possibly due to disconnect. Dropping message",
                   client_id);
        message_pool_release_client_message(&device->pool, &message);
        return DECODE_STOP;
    }
    prp_accumulator_t& acc = slot.record->accumulator;
    size_t consumed = 0;
    // Timesync links are always decoded by the codec, whatever the threaded setting.
    prp_error_t result = prp_deserialize(acc.data, acc.used, message.message, &consumed, slot.record->logging);
    if (result == PRP_ERROR_NEED_MORE_DATA) {
        prp_accumulator_consume_data(&acc, consumed);
        slot.internal_release();
        release_undecoded(device, &message);
        return DECODE_STOP;
    }
    const prp_message_t* request = message.message;
    // Only a decoded timestamp-get request is queued. Any other decoded request, and any decode
    // error, drops the timesync client.
    if (result == PRP_ERROR_NO_ERROR && request->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
        request->payload.command_request.command == PRP_COMMAND_ENUM_TIMESTAMP_GET) {
        prp_accumulator_consume_data(&acc, consumed);
        message.handle = handle;
        circular_buffer_write(&device->timesync_request_ring, &message);
        signal_event(device->command_event);
        return DECODE_QUEUED;
    }
    if (result == PRP_ERROR_NO_ERROR) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
                   "Non-timesync request received from timesync client %d (%s). Dropping request and disconnecting "
                   "client",
                   client_id, "PRP_ERROR_NO_ERROR");
    } else {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
                   "Error occured while trying to deserialize data received from client %d (%s). Dropping request "
                   "and disconnecting client",
                   client_id, prp_error_text(result));
    }
    prp_accumulator_consume_data(&acc, consumed);
    drop_timesync_client(device, slot);
    release_undecoded(device, &message);
    return DECODE_STOP;
}

bool check_intake_arguments(device_t* device, int client_id, const void* data, size_t size) {
    // The checks run in this order, so a NULL data pointer is reported even when the id or size is
    // also invalid.
    if (data == nullptr) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR, "Invalid data parameter");
        return false;
    }
    if (client_id < 0) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR, "Invalid client id (%d) parameter", client_id);
        return false;
    }
    if (size == 0) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR, "Invalid data size %d parameter", 0);
        return false;
    }
    return true;
}

bool find_client(device_t* device, client_type_t type, int client_id, pris_handle_t* handle) {
    if (server_find_client_handle_by_id(device->server, type, client_id, handle)) {
        return true;
    }
    DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
               "Client %d could not be found. Dropping message and cleaning up connection", client_id);
    // An id that the server does not know has its transport connection queued for disconnect, so
    // no further data comes from it.
    server_queue_disconnect_transport_client(device->server, type, client_id);
    return false;
}

// An append that fails (no memory, or a message announced above the codec's
// maximum) would leave the stream out of step: the client goes instead.
const char* APPEND_FAILED = "PRP_ERROR_INTERNAL";

// Appends a client's bytes to its accumulator and queues every whole request
// they complete; a failed append drops the client as a decode error does.
template <typename Record>
void take_client_data(device_t* device, client_type_t type, const char* kind, int client_id, const void* data,
                      size_t size, void (*drop)(device_t*, scoped_handle_wrapper_t<Record>&),
                      decode_step_t (*decode)(device_t*, pris_handle_t, int)) {
    if (!check_intake_arguments(device, client_id, data, size)) {
        return;
    }
    pris_handle_t handle;
    if (!find_client(device, type, client_id, &handle)) {
        return;
    }
    {
        scoped_handle_wrapper_t<Record> slot(device->server, handle);
        if (slot.record == nullptr) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO,
                       "Failed to acquire handle to %s client %d, possibly due to disconnect. Dropping message", kind,
                       client_id);
            return;
        }
        // A failed append cannot be resynchronised with the stream, so the client is dropped just
        // as it is for a decode error.
        if (prp_accumulator_add_data(&slot.record->accumulator, data, size) != PRP_ERROR_NO_ERROR) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
                       "Error occured while trying to deserialize data received from client %d (%s). Dropping "
                       "request and disconnecting client",
                       client_id, APPEND_FAILED);
            drop(device, slot);
            return;
        }
    }
    // The append's slot is released by its scope closing before this loop, because each decode
    // takes its own slot for the same handle. The loop ends at the first step that queues nothing.
    while (decode(device, handle, client_id) == DECODE_QUEUED) {
    }
}

}  // namespace

void free_request_copies(device_t* device, prp_message_t* message) {
    // Only command requests hold copied blocks. The three commands below are the ones
    // own_command_payloads copies for.
    if (message->operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) {
        return;
    }
    const pris_custom_alloc_t& alloc = device->pris->allocator;
    auto release = [&](const void* block) {
        if (block != nullptr) {
            alloc.free_func(alloc.user_data, const_cast<void*>(block));
        }
    };
    prp_command_request_t& request = message->payload.command_request;
    switch (request.command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT:
        release(request.request.device_connect.process_path);
        release(request.request.device_connect.process_name);
        // Pointers are reset after freeing, so a second call frees nothing.
        request.request.device_connect.process_path = nullptr;
        request.request.device_connect.process_name = nullptr;
        break;
    case PRP_COMMAND_ENUM_CUSTOM:
        release(request.request.custom.data);
        request.request.custom.data = nullptr;
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY:
        release(request.request.calibration_apply.data);
        request.request.calibration_apply.data = nullptr;
        break;
    default: break;
    }
}

// A NULL pointer beside size 1 is the mark that request_payload_lost looks for. The operation is
// not checked here, so callers pass only command requests.
void mark_payload_lost(prp_message_t* message) {
    prp_command_request_t& request = message->payload.command_request;
    switch (request.command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT:
        request.request.device_connect.process_path = nullptr;
        request.request.device_connect.process_name = nullptr;
        request.request.device_connect.process_path_size = 1;
        request.request.device_connect.process_name_size = 1;
        break;
    case PRP_COMMAND_ENUM_CUSTOM:
        request.request.custom.data = nullptr;
        request.request.custom.data_size = 1;
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY:
        request.request.calibration_apply.data = nullptr;
        request.request.calibration_apply.data_size = 1;
        break;
    default: break;
    }
}

bool request_payload_lost(const prp_message_t* message) {
    if (message->operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) {
        return false;
    }
    const prp_command_request_t& request = message->payload.command_request;
    switch (request.command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT: {
        const auto& r = request.request.device_connect;
        // A NULL pointer counts as lost only beside a non-zero size; an empty field decoded as
        // NULL with size 0 is not lost.
        return (r.process_path == nullptr && r.process_path_size != 0) ||
               (r.process_name == nullptr && r.process_name_size != 0);
    }
    case PRP_COMMAND_ENUM_CUSTOM: return request.request.custom.data == nullptr && request.request.custom.data_size != 0;
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY:
        return request.request.calibration_apply.data == nullptr && request.request.calibration_apply.data_size != 0;
    default: return false;
    }
}

void device_signal(sif_event* event) { signal_event(event); }

void device_signal_if_stranded(device_t* device) {
    // The command thread is woken so that it can decode the requests left stranded, now that a
    // message may be free again.
    if (std::atomic_ref<bool>(device->stranded_requests).load(std::memory_order_acquire)) {
        signal_event(device->command_event);
    }
}

void device_decode_stranded_requests(device_t* device) {
    // The flag is cleared before decoding, so a pool that runs dry again during this pass sets it
    // anew and is seen on a later pass.
    if (!std::atomic_ref<bool>(device->stranded_requests).exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    client_id_map_t& map = device->server->handles_by_ids;
    // The id map is copied under its mutex, and decoding runs afterwards without holding it. Each
    // decode looks its client up again and stops if the client has gone.
    client_id_entry_t entries[2][SERVER_MAX_CLIENTS];
    int32_t counts[2];
    sif_mutex_lock(map.mutex);
    counts[0] = map.counts[CLIENT_TYPE_COMMAND];
    counts[1] = map.counts[CLIENT_TYPE_TIMESYNC];
    memcpy(entries[0], map.entries[CLIENT_TYPE_COMMAND], sizeof(entries[0]));
    memcpy(entries[1], map.entries[CLIENT_TYPE_TIMESYNC], sizeof(entries[1]));
    sif_mutex_unlock(map.mutex);
    for (int i = 0; i < counts[0]; ++i) {
        pris_handle_t handle{entries[0][i].generation, entries[0][i].slot};
        while (decode_command_request(device, handle, entries[0][i].client_id) == DECODE_QUEUED) {
        }
    }
    for (int i = 0; i < counts[1]; ++i) {
        pris_handle_t handle{entries[1][i].generation, entries[1][i].slot};
        while (decode_timesync_request(device, handle, entries[1][i].client_id) == DECODE_QUEUED) {
        }
    }
}

pris_device_link_t* device_link(device_t* device) { return &device->link; }

bool device_create(pris_t* pris, const device_list_change_data_t* entry) {
    if (pris == nullptr || entry == nullptr) {
        return false;
    }
    const char* report_id = entry->data.device_id;
    pris_logf(&pris->log, PRIS_LOG_LEVEL_INFO, "GENERAL", "device", __func__, __LINE__,
              "Creating new device (device_id : '%s')", report_id);
    // The device comes from the pris allocator and is returned to it only by device_destroy.
    auto* device = static_cast<device_t*>(pris->allocator.malloc_func(pris->allocator.user_data, sizeof(device_t)));
    if (device == nullptr) {
        pris_logf(&pris->log, PRIS_LOG_LEVEL_ERROR, "GENERAL", "device", __func__, __LINE__,
                  "Failed to allocate memory for new device (device_id : '%s', size : %d)", report_id,
                  static_cast<int>(sizeof(device_t)));
        return false;
    }
    // Zeroing lets device_destroy tell what was created, since it skips NULL pointers and
    // contexts. It also supplies the terminators of the URL and id fields.
    memset(static_cast<void*>(device), 0, sizeof(device_t));
    device->pris = pris;
    device->log = pris->log;
    device->calibration_owner = PRIS_HANDLE_NONE;

// Logs under the device id once sif exists, and otherwise under GENERAL. Then it destroys the
// partly built device and fails the create.
#define CREATE_FAIL(...)                                                                                    \
    do {                                                                                                     \
        pris_logf(&device->log, PRIS_LOG_LEVEL_ERROR, device->sif != nullptr ? device->device_id : "GENERAL", \
                  "device", __func__, __LINE__, __VA_ARGS__);                                               \
        device_destroy(device);                                                                              \
        return false;                                                                                        \
    } while (0)

    size_t base_length = strlen(pris->url_base);
    // The id is bounded by its field because the field may lack a terminator.
    size_t id_length = strnlen(report_id, sizeof(entry->data.device_id));
    // Base and id must fit with room for a terminator. Example: a base of 10 characters and an id
    // of 5 need 16 bytes.
    if (base_length + id_length > DEVICE_STRING_SIZE - 1) {
        CREATE_FAIL("Failed to instantiate new device, server name too long (server_name : %s%.*s, length : %d, "
                    "max_length : %d",
                    pris->url_base, static_cast<int>(id_length), report_id, static_cast<int>(base_length + id_length),
                    static_cast<int>(DEVICE_STRING_SIZE));
    }
    memcpy(device->command_url, pris->url_base, base_length);
    memcpy(device->command_url + base_length, report_id, id_length);
    memcpy(device->device_id, report_id, id_length);

    const char* scheme = internal_scheme(device->command_url);
    if (!make_internal_url(device->subscription_url, scheme)) {
        CREATE_FAIL("Failed to generate subscription server url");
    }
    if (!make_internal_url(device->timesync_url, scheme)) {
        CREATE_FAIL("Failed to generate timesync server url");
    }

    // The counts match what follows: six mutexes (state, property cache and the four below), two
    // events, and one thread.
    device->sif = sif_context_create(6, 2, 1, device->sif_memory, sizeof(device->sif_memory));
    if (device->sif == nullptr) {
        CREATE_FAIL("Failed to create sif_context when creating device");
    }
    if (!device_state_create(device->sif, &device->state)) {
        CREATE_FAIL("Failed to create device state when creating device");
    }
    if (!property_cache_create(device->sif, &device->property_cache)) {
        CREATE_FAIL("Failed to create property cache when creating device");
    }
    for (sif_mutex** mutex : {&device->subscription_mutex, &device->calibration_mutex, &device->field_of_use_mutex,
                              &device->link.mutex}) {
        *mutex = sif_mutex_create(device->sif);
        if (*mutex == nullptr) {
            CREATE_FAIL("Failed to create sif_mutex when creating device");
        }
    }
    device->command_event = sif_event_create(device->sif, 1);
    device->stop_event = sif_event_create(device->sif, 1);
    if (device->command_event == nullptr || device->stop_event == nullptr) {
        CREATE_FAIL("Failed to create sif_event when creating device");
    }
    // Rings are created in RING_CREATION_ORDER. After a failure, the rings not yet created keep a
    // NULL context and are skipped by destroy.
    for (device_ring_t ring : RING_CREATION_ORDER) {
        circular_buffer_t* buffer = &(device->*RING_MEMBERS[ring]);
        if (!circular_buffer_init(buffer, RING_CALLBACKS[ring].removed, RING_CALLBACKS[ring].discarded, device)) {
            CREATE_FAIL("%s", RINGS[ring].create_error);
        }
    }
    if (!message_pool_create(&device->pool, pris->allocator, device->device_id, device->log)) {
        CREATE_FAIL("Failed to create message pool when creating device");
    }
    device_state_reset_pending_shutdown(&device->state);
    // This runs once the rings and pool exist, because device_connected clears the rings and sets
    // the device state from the list entry.
    device_connected(device, entry);
    // Only threaded mode gets a command thread.
    if (pris->threaded) {
        device->command_thread = sif_thread_create(device->sif, device_command_processing_thread_proc, nullptr,
                                                   "device process command thread", device);
        if (device->command_thread == nullptr) {
            CREATE_FAIL("Failed to create command processing thread");
        }
    }
    if (!server_create(&device->server, device->command_url, device->subscription_url, device->timesync_url,
                       &device->log, pris->logging, pris->allocator, pris->statistics)) {
        CREATE_FAIL("Failed to create server");
    }
    server_set_subscription_retired_callback(device->server, on_subscription_retired, device);
#undef CREATE_FAIL
    DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Server created");

    // The device is linked into the list last, under both the list mutex and its own link mutex,
    // so the list never holds a half-built device.
    pr_ipc_util::scoped_multilock_t lock(pris->list_mutex, device->link.mutex);
    device->link.next = pris->devices;
    pris->devices = device;
    return true;
}

void device_stop_command_thread(device_t* device) {
    if (device == nullptr || device->command_thread == nullptr) {
        return;
    }
    // The stop event is set before the command event wakes the thread.
    signal_event(device->stop_event);
    signal_event(device->command_event);
    sif_thread_join(device->command_thread);
    device->command_thread = nullptr;
}

// Handles partly built devices because each part is checked before it is released. It does not
// unlink the device, and it returns the next device so that a caller can walk the list while
// destroying it.
device_t* device_destroy(device_t* device) {
    if (device == nullptr) {
        return nullptr;
    }
    // The thread is stopped and the server destroyed before the rings and pool that they use are
    // released.
    device_stop_command_thread(device);
    if (device->server != nullptr) {
        server_destroy(device->server);
        device->server = nullptr;
    }
    if (device->sif != nullptr) {
        if (device->state.mutex != nullptr) {
            device_state_destroy(&device->state);
        }
        if (device->property_cache.mutex != nullptr) {
            property_cache_destroy(&device->property_cache);
        }
        for (sif_mutex* mutex : {device->subscription_mutex, device->calibration_mutex, device->field_of_use_mutex,
                                 device->link.mutex}) {
            if (mutex != nullptr) {
                sif_mutex_destroy(mutex);
            }
        }
        for (sif_event* event : {device->command_event, device->stop_event}) {
            if (event != nullptr) {
                sif_event_destroy(event);
            }
        }
    }
    // Terminating a ring returns its queued messages to the pool through the removed callbacks, so
    // the rings go before the pool.
    for (auto member : RING_MEMBERS) {
        if ((device->*member).context != nullptr) {
            circular_buffer_term(&(device->*member));
        }
    }
    if (device->pool.free_ring.context != nullptr) {
        message_pool_destroy(&device->pool);
    }
    // The sif context goes last, because the mutexes and events above were created inside it.
    if (device->sif != nullptr) {
        sif_context_destroy(device->sif);
    }
    device_t* next = device->link.next;
    device->pris->allocator.free_func(device->pris->allocator.user_data, device);
    return next;
}

void device_reset(device_t* device) {
    bool calibrating = false;
    // The owner is read and cleared under the mutex, and the platform module is called after it is
    // released.
    sif_mutex_lock(device->calibration_mutex);
    calibrating = device->calibration_in_progress;
    device->calibration_owner = PRIS_HANDLE_NONE;
    device->calibration_in_progress = false;
    sif_mutex_unlock(device->calibration_mutex);
    if (calibrating) {
        platmod_command_calibration_stop(device->pris->platmod, device_state_get_device_handle(&device->state));
    }
    // Cleared rings return their messages to the pool.
    clear_rings(device);
    sif_mutex_lock(device->subscription_mutex);
    device->subscription_count = 0;
    sif_mutex_unlock(device->subscription_mutex);
    device_state_reset(&device->state, platmod_get_invalid_device_handle(device->pris->platmod));
}

void device_connected(device_t* device, const device_list_change_data_t* entry) {
    clear_rings(device);
    property_cache_remove_all(&device->property_cache);
    device_state_connect(&device->state, entry);
}

bool device_on_client_connected(device_t* device, client_type_t type, int client_id, int peer_pid) {
    return server_on_client_connected(device->server, type, client_id, peer_pid);
}

pris_handle_t device_on_client_disconnected(device_t* device, client_type_t type, int client_id) {
    pris_handle_t handle;
    // A command client's field of use is set to 0 before the server forgets it, so the aggregate
    // can change and fire the callback while the client is still known.
    if (type == CLIENT_TYPE_COMMAND && server_find_client_handle_by_id(device->server, type, client_id, &handle)) {
        set_field_of_use(device, handle, static_cast<prp_field_of_use_t>(0));
    }
    return server_on_client_disconnected(device->server, type, client_id);
}

void set_field_of_use(device_t* device, pris_handle_t command_handle, prp_field_of_use_t field_of_use) {
    // The aggregate is read before and after the change, and the callback fires only if it moved.
    int before = server_get_field_of_use(device->server);
    {
        scoped_handle_wrapper_t<command_client_t> slot(device->server, command_handle);
        if (slot.record == nullptr) {
            return;
        }
        slot.record->field_of_use = field_of_use;
    }
    int after = server_get_field_of_use(device->server);
    if (after != before) {
        field_of_use_callback(device, static_cast<prp_field_of_use_t>(after));
    }
}

void device_deserialize_incoming_data_command(device_t* device, int client_id, const void* data, size_t size) {
    // Each write of bytes may queue several requests, one for each whole request the bytes
    // complete.
    take_client_data<command_client_t>(device, CLIENT_TYPE_COMMAND, "command", client_id, data, size,
                                       device_drop_command_pair, decode_command_request);
}

void device_deserialize_incoming_data_timesync(device_t* device, int client_id, const void* data, size_t size) {
    take_client_data<timesync_client_t>(device, CLIENT_TYPE_TIMESYNC, "timesync", client_id, data, size,
                                        drop_timesync_client, decode_timesync_request);
}

// The platform module is called on the command thread only, which may be in
// a long request: a handle waits for it in the ring, and only a handle with
// something to undo takes a place there, so that connections that come and
// go without subscribing fill nothing. A full ring drops nothing: the
// handle's entries leave the table at once, and only the platform module's
// part waits, under DEVICE_DEPARTED_SUBSCRIBERS, as does a calibration it
// owns.
void device_unsubscribe_all(device_t* device, pris_handle_t handle) {
    // PRIS_HANDLE_NONE is ignored.
    if (pris_handle_is_none(handle)) {
        return;
    }
    forget_failures_said(device, handle);
    sif_mutex_lock(device->calibration_mutex);
    const bool owner = pris_handle_equal(device->calibration_owner, handle);
    sif_mutex_unlock(device->calibration_mutex);
    // A handle that neither owns calibration nor holds subscriptions takes no place in the ring.
    if (!owner && !holds_subscriptions(device, handle)) {
        return;
    }
    const client_message_t entry{handle, nullptr};
    // When the ring is full, nothing is dropped. The handle's subscriptions move to the departed
    // subscribers at once, and its calibration ownership moves with them.
    if (!circular_buffer_write_unless_full(&device->invalid_handle_ring, &entry)) {
        hand_subscriptions_to_departed(device, handle);
        sif_mutex_lock(device->calibration_mutex);
        if (pris_handle_equal(device->calibration_owner, handle)) {
            device->calibration_owner = DEVICE_DEPARTED_SUBSCRIBERS;
        }
        sif_mutex_unlock(device->calibration_mutex);
        // The release store makes the handover visible to the thread that reads
        // departures_pending.
        std::atomic_ref<bool>(device->departures_pending).store(true, std::memory_order_release);
    }
    signal_event(device->command_event);
}

void release_embedded_message(prp_message_t* message, void* context) {
    if (context == nullptr || message == nullptr) {
        return;
    }
    auto* device = static_cast<device_t*>(context);
    // The message is returned under no handle. Waking the command thread lets requests that were
    // stranded for lack of a message be decoded.
    client_message_t entry{PRIS_HANDLE_NONE, message};
    message_pool_release_client_message(&device->pool, &entry);
    device_signal_if_stranded(device);
}
