// The fixed set of protocol messages a service device lends to its stages:
// nothing is allocated on the message paths but payload copies.
#pragma once

#include <cstdint>

#include "circular_buffer.h"
#include "pr_ipc_service.h"

constexpr int MESSAGE_POOL_SIZE = 192;
// Stream and notification fills leave this many free messages to requests
// and responses: one pass of the platform module can queue more packages
// than the pool holds, and a response that finds the pool empty is lost.
constexpr int MESSAGE_POOL_FILL_RESERVE = 16;

static_assert(MESSAGE_POOL_SIZE < CIRCULAR_BUFFER_CAPACITY, "the free ring must never overflow");

// In caller memory, zeroed before creation.
struct message_pool_t {
    prp_message_t messages[MESSAGE_POOL_SIZE];
    uint8_t lent[MESSAGE_POOL_SIZE];  // 1 while a stage owns the message; atomic access only
    uint64_t failed_acquires;  // atomic access only
    circular_buffer_t free_ring;
    const char* name;  // tag of the pool's lines
    pris_custom_alloc_t allocator;
    pris_log_t log;
};

bool message_pool_create(message_pool_t* pool, pris_custom_alloc_t allocator, const char* name, pris_log_t log);
// Frees the payloads of messages still lent, and says how many there were.
void message_pool_destroy(message_pool_t* pool);
// For requests and responses: any free message.
bool message_pool_acquire_client_message(message_pool_t* pool, client_message_t* out);
// For stream and notification fills: fails while only the reserve is free,
// without a line (the fills count their drops and report them per pass).
bool message_pool_acquire_fill_message(message_pool_t* pool, client_message_t* out);
// Frees the message's payloads and zeroes it. A message that is not lent
// from this pool is refused with an error line.
void message_pool_release_client_message(message_pool_t* pool, client_message_t* message);

int32_t message_pool_free_count(message_pool_t* pool);
uint64_t message_pool_failed_acquires(const message_pool_t* pool);
