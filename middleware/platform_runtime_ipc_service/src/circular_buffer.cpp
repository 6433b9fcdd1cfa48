// The mutex-guarded ring of message references.
#include "circular_buffer.h"

#include <cstring>

namespace {

// Counts the entries between read_index and write_index. Adding capacity keeps the sum
// non-negative before the modulo. Example: capacity 256, write 3, read 250 gives (3 - 250 + 256) %
// 256 = 9.
int32_t held(const circular_buffer_t* ring) {
    return (ring->write_index - ring->read_index + ring->capacity) % ring->capacity;
}

// Advances an index by one and wraps it at capacity, so that 255 becomes 0 when capacity is 256.
int32_t step(const circular_buffer_t* ring, int32_t index) { return (index + 1) % ring->capacity; }

}  // namespace

bool circular_buffer_init(circular_buffer_t* ring, circular_buffer_removed_fn removed,
                          circular_buffer_discarded_fn discarded, void* user) {
    if (ring == nullptr) {
        return false;
    }
    // Zeroing leaves read_index equal to write_index, which is an empty ring, and makes the first
    // sequence 0. It also leaves context NULL until creation succeeds, which is what callers test
    // to see whether the ring exists.
    memset(ring, 0, sizeof *ring);
    ring->capacity = CIRCULAR_BUFFER_CAPACITY;
    // The context is built inside the ring's own memory and sized for the one mutex that the ring
    // creates.
    ring->context = sif_context_create(1, 0, 0, ring->context_memory, sizeof ring->context_memory);
    if (ring->context == nullptr) {
        return false;
    }
    ring->mutex = sif_mutex_create(ring->context);
    if (ring->mutex == nullptr) {
        sif_context_destroy(ring->context);
        // Resetting the context to NULL marks the ring as not created, so later term or context
        // checks skip it.
        ring->context = nullptr;
        return false;
    }
    ring->removed = removed;
    ring->discarded = discarded;
    ring->user = user;
    return true;
}

void circular_buffer_term(circular_buffer_t* ring) {
    if (ring == nullptr || ring->context == nullptr) {
        return;
    }
    // Remaining entries are handed to removed here without taking the mutex. The header requires
    // that no other thread uses the ring at this point.
    while (ring->read_index != ring->write_index) {
        if (ring->removed != nullptr) {
            ring->removed(&ring->slots[ring->read_index], ring->user);
        }
        ring->read_index = step(ring, ring->read_index);
    }
    sif_mutex_destroy(ring->mutex);
    sif_context_destroy(ring->context);
    ring->mutex = nullptr;
    ring->context = nullptr;
}

void circular_buffer_write(circular_buffer_t* ring, const client_message_t* entry) {
    if (ring == nullptr || entry == nullptr) {
        return;
    }
    sif_mutex_lock(ring->mutex);
    ring->slots[ring->write_index] = *entry;
    ring->slots[ring->write_index].sequence = ring->writes++;
    ring->write_index = step(ring, ring->write_index);
    // After the step, write_index equal to read_index would read as empty. That happens only when
    // 255 entries were already held, so the oldest entry, at read_index, is dropped by advancing
    // read_index past it.
    if (ring->write_index != ring->read_index) {
        sif_mutex_unlock(ring->mutex);
        return;
    }
    // Copied under the mutex: once it is released a writer may reuse the slot.
    client_message_t dropped = ring->slots[ring->write_index];
    ring->read_index = step(ring, ring->read_index);
    sif_mutex_unlock(ring->mutex);
    // The discarded callback runs before removed, and both see the same copy.
    if (ring->discarded != nullptr) {
        ring->discarded(&dropped, ring->user);
    }
    if (ring->removed != nullptr) {
        ring->removed(&dropped, ring->user);
    }
}

bool circular_buffer_write_unless_full(circular_buffer_t* ring, const client_message_t* entry) {
    if (ring == nullptr || entry == nullptr) {
        return false;
    }
    sif_mutex_lock(ring->mutex);
    // One slot always stays unused, because a full ring must not look empty. A write is refused
    // when the next write index would reach read_index.
    const bool room = step(ring, ring->write_index) != ring->read_index;
    if (room) {
        ring->slots[ring->write_index] = *entry;
        ring->slots[ring->write_index].sequence = ring->writes++;
        ring->write_index = step(ring, ring->write_index);
    }
    sif_mutex_unlock(ring->mutex);
    return room;
}

bool circular_buffer_read_keeping(circular_buffer_t* ring, client_message_t* out, int32_t keep) {
    if (ring == nullptr || out == nullptr) {
        return false;
    }
    sif_mutex_lock(ring->mutex);
    // With keep 0 this only refuses an empty ring. Example: with keep 2 and 3 held, one entry is
    // taken and 2 remain.
    if (held(ring) <= keep) {
        sif_mutex_unlock(ring->mutex);
        return false;
    }
    *out = ring->slots[ring->read_index];
    ring->read_index = step(ring, ring->read_index);
    sif_mutex_unlock(ring->mutex);
    return true;
}

bool circular_buffer_read(circular_buffer_t* ring, client_message_t* out) {
    return circular_buffer_read_keeping(ring, out, 0);
}

int32_t circular_buffer_read_multiple(circular_buffer_t* ring, client_message_t* out, int32_t count) {
    if (ring == nullptr || out == nullptr || count < 0) {
        return 0;
    }
    sif_mutex_lock(ring->mutex);
    int32_t taken = 0;
    // Entries are taken oldest first until count is reached or the ring is empty. A count of 0
    // returns 0 without taking anything.
    while (taken < count && ring->read_index != ring->write_index) {
        out[taken++] = ring->slots[ring->read_index];
        ring->read_index = step(ring, ring->read_index);
    }
    sif_mutex_unlock(ring->mutex);
    return taken;
}

void circular_buffer_clear(circular_buffer_t* ring) {
    if (ring == nullptr) {
        return;
    }
    sif_mutex_lock(ring->mutex);
    if (ring->removed == nullptr) {
        // Without a callback, the ring is emptied by jumping read_index to write_index.
        ring->read_index = ring->write_index;
    } else {
        while (ring->read_index != ring->write_index) {
            ring->removed(&ring->slots[ring->read_index], ring->user);
            ring->read_index = step(ring, ring->read_index);
        }
    }
    sif_mutex_unlock(ring->mutex);
}

int32_t circular_buffer_count(circular_buffer_t* ring) {
    if (ring == nullptr) {
        return 0;
    }
    sif_mutex_lock(ring->mutex);
    const int32_t count = held(ring);
    sif_mutex_unlock(ring->mutex);
    return count;
}

uint64_t circular_buffer_writes(circular_buffer_t* ring) {
    if (ring == nullptr) {
        return 0;
    }
    sif_mutex_lock(ring->mutex);
    // This count includes writes whose entries were later dropped, so it can exceed the number of
    // entries ever read.
    const uint64_t writes = ring->writes;
    sif_mutex_unlock(ring->mutex);
    return writes;
}
