// References to pooled protocol messages, and the bounded ring that carries
// them between the service's stages and holds a pool's free messages.
#pragma once

#include <cstdint>

#include "prp.h"
#include "sif_posix.h"

// Generation word, then slot word; both all bits set for none.
struct pris_handle_t {
    uint32_t generation;
    uint32_t slot;
};
constexpr pris_handle_t PRIS_HANDLE_NONE{0xFFFFFFFFu, 0xFFFFFFFFu};

struct client_message_t {
    pris_handle_t handle;
    prp_message_t* message;
    // Set by the ring that takes it: the number of writes into that ring
    // before this one. The subscription sender compares it with when a
    // subscription was made.
    uint64_t sequence;
};

constexpr int CIRCULAR_BUFFER_CAPACITY = 256;  // holds at most 255 entries
constexpr size_t CIRCULAR_BUFFER_CONTEXT_SIZE = 232;
static_assert(sif_context_size(1, 0, 0) <= CIRCULAR_BUFFER_CONTEXT_SIZE);

using circular_buffer_removed_fn = void (*)(client_message_t* entry, void* user);
using circular_buffer_discarded_fn = void (*)(const client_message_t* entry, void* user);

struct circular_buffer_t {
    alignas(sif_ctx) uint8_t context_memory[CIRCULAR_BUFFER_CONTEXT_SIZE];
    sif_ctx* context;
    sif_mutex* mutex;
    client_message_t slots[CIRCULAR_BUFFER_CAPACITY];
    int32_t capacity;
    int32_t read_index;
    int32_t write_index;
    uint64_t writes;  // every write since initialisation, dropped ones included
    circular_buffer_removed_fn removed;
    circular_buffer_discarded_fn discarded;
    void* user;
};

bool circular_buffer_init(circular_buffer_t* ring, circular_buffer_removed_fn removed,
                          circular_buffer_discarded_fn discarded, void* user);
// Only when no other thread uses the ring.
void circular_buffer_term(circular_buffer_t* ring);
// Writes copy the entry and give the copy the ring's next sequence. A write
// into a full ring drops the oldest entry; its callbacks then run outside the
// mutex with a copy of it.
void circular_buffer_write(circular_buffer_t* ring, const client_message_t* entry);
// False, with nothing written or dropped, when the ring is full.
bool circular_buffer_write_unless_full(circular_buffer_t* ring, const client_message_t* entry);
bool circular_buffer_read(circular_buffer_t* ring, client_message_t* out);
// Takes an entry only while more than keep are held.
bool circular_buffer_read_keeping(circular_buffer_t* ring, client_message_t* out, int32_t keep);
int32_t circular_buffer_read_multiple(circular_buffer_t* ring, client_message_t* out, int32_t count);
// The removed callback runs under the mutex: it must not touch this ring.
void circular_buffer_clear(circular_buffer_t* ring);
int32_t circular_buffer_count(circular_buffer_t* ring);
// The sequence the next write will get.
uint64_t circular_buffer_writes(circular_buffer_t* ring);
