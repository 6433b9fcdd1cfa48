// The message pool of a service device and the payloads its messages own.
#include "message_pool.h"

#include <cstring>

namespace {

// Component tag passed to every log line this file writes.
constexpr const char* UNIT = "message_pool";

// Returns a payload block to the pool's allocator. It does nothing for a null block, a zero size
// or an allocator without free_func, so callers need not check payload fields that were never
// filled. The size only gates the call and is not passed on.
void free_block(const message_pool_t* pool, const void* block, uint64_t size) {
    if (block != nullptr && size != 0 && pool->allocator.free_func != nullptr) {
        pool->allocator.free_func(pool->allocator.user_data, const_cast<void*>(block));
    }
}

// Clamps a count read from a message into the range 0..N of the array it indexes, so a negative or
// oversized count never walks past the array: with N of 8, a count of -3 gives 0 and a count of 10
// gives 8.
template <typename T, size_t N>
int32_t bounded(int32_t count, const T (&)[N]) {
    return count < 0 ? 0 : (count > static_cast<int32_t>(N) ? static_cast<int32_t>(N) : count);
}

// Frees the blocks a command request owns, chosen by its command; commands not listed carry no
// heap payload here and are left alone.
void free_command_request(const message_pool_t* pool, const prp_command_request_t& request) {
    switch (request.command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT:
        free_block(pool, request.request.device_connect.process_path, request.request.device_connect.process_path_size);
        free_block(pool, request.request.device_connect.process_name, request.request.device_connect.process_name_size);
        break;
    case PRP_COMMAND_ENUM_CUSTOM:
        free_block(pool, request.request.custom.data, request.request.custom.data_size);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY:
        free_block(pool, request.request.calibration_apply.data, request.request.calibration_apply.data_size);
        break;
    default: break;
    }
}

// Frees the blocks of a command response; for image and log retrieval each element up to the
// clamped count is freed on its own.
void free_command_response(const message_pool_t* pool, const prp_command_response_t& response) {
    const prp_command_response_union_t& r = response.response;
    switch (response.command) {
    case PRP_COMMAND_ENUM_CUSTOM: free_block(pool, r.custom.data, r.custom.data_size); break;
    case PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE:
        free_block(pool, r.calibration_retrieve.data, r.calibration_retrieve.data_size);
        break;
    case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE: {
        const auto& images = r.diagnostic_images_retrieve.images;
        for (int32_t i = 0; i < bounded(r.diagnostic_images_retrieve.count, images); ++i) {
            free_block(pool, images[i].data, images[i].data_size);
        }
        break;
    }
    case PRP_COMMAND_ENUM_LOGS_RETRIEVE: {
        const auto& logs = r.logs_retrieve.logs;
        for (int32_t i = 0; i < bounded(r.logs_retrieve.count, logs); ++i) {
            free_block(pool, logs[i].data, logs[i].data_size);
        }
        break;
    }
    default: break;
    }
}

// Frees the blocks of a stream package by stream kind. The two camera kinds share one layout, as
// do the two wearable image kinds, and the wearable limited image holds two blocks.
void free_stream_package(const message_pool_t* pool, const prp_stream_package_t& package) {
    const prp_stream_union_t& d = package.data;
    switch (package.stream) {
    case PRP_STREAM_ENUM_CUSTOM: free_block(pool, d.custom.data, d.custom.data_size); break;
    case PRP_STREAM_ENUM_IMAGE_COLLECTION:
        free_block(pool, d.image_collection.image_data, d.image_collection.image_size);
        break;
    case PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE:
        free_block(pool, d.wearable_limited_image.image_data, d.wearable_limited_image.image_size);
        free_block(pool, d.wearable_limited_image.second_data, d.wearable_limited_image.second_size);
        break;
    case PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE:
        free_block(pool, d.diagnostics_image.image_data, d.diagnostics_image.image_size);
        break;
    case PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE:
    case PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE:
        free_block(pool, d.camera_image.image_data, d.camera_image.image_size);
        break;
    case PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE:
    case PRP_STREAM_ENUM_WEARABLE_IMAGE:
        free_block(pool, d.wearable_image.image_data, d.wearable_image.image_size);
        break;
    case PRP_STREAM_ENUM_DEVICE_LOG: {
        const auto& entries = d.device_log.entries;
        for (int32_t i = 0; i < bounded(d.device_log.entry_count, entries); ++i) {
            // free_block needs only a nonzero size to free, so each entry's text is freed whatever
            // its length.
            free_block(pool, entries[i].text, 1);
        }
        break;
    }
    default: break;
    }
}

// Compound packages and property messages own no heap memory.
void free_payloads(const message_pool_t* pool, const prp_message_t& message) {
    // Dispatches on the operation to the matching freer; any other operation is left untouched.
    switch (message.operation) {
    case PRP_OPERATION_ENUM_COMMAND_REQUEST: free_command_request(pool, message.payload.command_request); break;
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE: free_command_response(pool, message.payload.command_response); break;
    case PRP_OPERATION_ENUM_STREAM_PACKAGE: free_stream_package(pool, message.payload.stream_package); break;
    default: break;
    }
}

// The free ring's removal callback has nothing to undo, since ring entries only point into the
// pool's own array.
void on_removed_message_pool(client_message_t*, void*) {}

// Cannot happen while every message is free or lent once: 192 never fill 255 places.
void on_discarded_message_pool(const client_message_t*, void* user) {
    // Logs the overflow under the pool's name; the dropped entry points into the pool, so nothing
    // is freed here.
    auto* pool = static_cast<message_pool_t*>(user);
    PRIS_LOG(&pool->log, PRIS_LOG_LEVEL_ERROR, pool->name, UNIT, "Message pool overflow");
}

// -1 for a pointer that is not one of the pool's messages.
int index_of(const message_pool_t* pool, const prp_message_t* message) {
    // Works on raw addresses so a foreign pointer gives -1 rather than a bogus index: first + 2 *
    // sizeof(prp_message_t) gives 2, while an address between two messages, below the array or at
    // or past message 192 gives -1.
    const auto address = reinterpret_cast<uintptr_t>(message);
    const auto first = reinterpret_cast<uintptr_t>(&pool->messages[0]);
    if (address < first) {
        return -1;
    }
    const uintptr_t offset = address - first;
    if (offset % sizeof(prp_message_t) != 0 || offset / sizeof(prp_message_t) >= MESSAGE_POOL_SIZE) {
        return -1;
    }
    return static_cast<int>(offset / sizeof(prp_message_t));
}

// function is the name of the failure's line; NULL for no line.
bool acquire(message_pool_t* pool, client_message_t* out, int32_t keep, const char* function) {
    if (pool == nullptr || out == nullptr) {
        return false;
    }
    // keep is 0 for client messages and MESSAGE_POOL_FILL_RESERVE for fills, so a fill read is
    // refused while only the reserve the header describes is free.
    client_message_t taken;
    if (!circular_buffer_read_keeping(&pool->free_ring, &taken, keep)) {
        // Counted relaxed because the counter only feeds message_pool_failed_acquires and orders
        // nothing else.
        __atomic_add_fetch(&pool->failed_acquires, 1, __ATOMIC_RELAXED);
        if (function != nullptr) {
            pris_logf(&pool->log, PRIS_LOG_LEVEL_ERROR, pool->name, UNIT, function, __LINE__,
                      "Failed to allocate message from message pool");
        }
        return false;
    }
    // Marked lent before the caller sees the message; this release store pairs with the
    // acquire-release exchange in release and destroy, which clear the flag.
    __atomic_store_n(&pool->lent[index_of(pool, taken.message)], 1, __ATOMIC_RELEASE);
    *out = taken;
    return true;
}

}  // namespace

bool message_pool_create(message_pool_t* pool, pris_custom_alloc_t allocator, const char* name, pris_log_t log) {
    // The fields are set before the ring is initialised because the discard callback receives the
    // pool and logs through its name and log.
    if (pool == nullptr || name == nullptr) {
        return false;
    }
    pool->name = name;
    pool->allocator = allocator;
    pool->log = log;
    if (!circular_buffer_init(&pool->free_ring, on_removed_message_pool, on_discarded_message_pool, pool)) {
        PRIS_LOG(&pool->log, PRIS_LOG_LEVEL_ERROR, pool->name, UNIT, "Failed to create message pool circular buffer");
        return false;
    }
    // Every message starts free: its lent flag is cleared and an entry with no handle pointing at
    // it is queued, so all 192 are in the ring after creation.
    for (int i = 0; i < MESSAGE_POOL_SIZE; ++i) {
        pool->lent[i] = 0;
        const client_message_t entry{PRIS_HANDLE_NONE, &pool->messages[i]};
        circular_buffer_write(&pool->free_ring, &entry);
    }
    pool->failed_acquires = 0;
    return true;
}

void message_pool_destroy(message_pool_t* pool) {
    if (pool == nullptr) {
        return;
    }
    // Counts messages stages never returned. The exchange clears each flag, so a later release of
    // such a message is refused as not lent. Messages already in the free ring had their payloads
    // freed on release and are skipped.
    int still_lent = 0;
    for (int i = 0; i < MESSAGE_POOL_SIZE; ++i) {
        if (__atomic_exchange_n(&pool->lent[i], 0, __ATOMIC_ACQ_REL) != 0) {
            free_payloads(pool, pool->messages[i]);
            prp_init_message(&pool->messages[i]);
            ++still_lent;
        }
    }
    if (still_lent > 0) {
        PRIS_LOG(&pool->log, PRIS_LOG_LEVEL_ERROR, pool->name, UNIT,
                 "Message pool destroyed with %d messages still lent; their payloads were freed", still_lent);
    }
    // The ring is terminated last, once every lent message has been cleaned.
    circular_buffer_term(&pool->free_ring);
}

bool message_pool_acquire_client_message(message_pool_t* pool, client_message_t* out) {
    // Passing __func__ gives client failures an error line; fills pass no name and stay silent.
    return acquire(pool, out, 0, __func__);
}

bool message_pool_acquire_fill_message(message_pool_t* pool, client_message_t* out) {
    return acquire(pool, out, MESSAGE_POOL_FILL_RESERVE, nullptr);
}

void message_pool_release_client_message(message_pool_t* pool, client_message_t* message) {
    if (pool == nullptr || message == nullptr || message->message == nullptr) {
        return;
    }
    // A pointer outside this pool's array is refused before any flag is touched.
    const int index = index_of(pool, message->message);
    if (index < 0) {
        PRIS_LOG(&pool->log, PRIS_LOG_LEVEL_ERROR, pool->name, UNIT,
                 "Release of a message that is not from this pool ignored");
        return;
    }
    // Claiming the message back first makes a second release of it find it free.
    if (__atomic_exchange_n(&pool->lent[index], 0, __ATOMIC_ACQ_REL) == 0) {
        PRIS_LOG(&pool->log, PRIS_LOG_LEVEL_ERROR, pool->name, UNIT,
                 "Release of a message that is not lent ignored (message %d)", index);
        return;
    }
    // Cleanup runs after the flag is claimed and before the entry is queued again, so the message
    // goes back to the ring only once it is zeroed and its handle cleared.
    free_payloads(pool, *message->message);
    prp_init_message(message->message);
    message->handle = PRIS_HANDLE_NONE;
    circular_buffer_write(&pool->free_ring, message);
}

// Counts the entries in the free ring, the fill reserve included.
int32_t message_pool_free_count(message_pool_t* pool) {
    return pool == nullptr ? 0 : circular_buffer_count(&pool->free_ring);
}

uint64_t message_pool_failed_acquires(const message_pool_t* pool) {
    return pool == nullptr ? 0 : __atomic_load_n(&pool->failed_acquires, __ATOMIC_RELAXED);
}
