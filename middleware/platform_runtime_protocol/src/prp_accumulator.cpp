// The receive accumulator: bytes of one link gathered until whole messages
// can be decoded from the front, in an inline area first, then in blocks from
// the holder's allocator.
#include <algorithm>
#include <cstring>

#include "prp.h"

namespace {

// The whole size announced by a frame header at the front, or 0 when fewer
// than 13 bytes are buffered or the header is not one: a length word is
// trusted only behind a valid magic and check word.
uint64_t announced_size(const prp_accumulator_t& acc) {
    size_t size = 0;
    if (prp_peek_message_size(acc.data, acc.used, &size) != PRP_ERROR_NO_ERROR) return 0;
    uint32_t header[3];
    std::memcpy(header, acc.data, sizeof header);
    if (header[0] != PRP_MAGIC || header[2] != (header[1] ^ PRP_MAGIC)) return 0;
    return size;
}

uint64_t power_of_two_at_least(uint64_t n) {
    uint64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// One growth holds the buffered bytes, the new ones and the whole message
// announced at the front, in 64 bits. A piece may complete a message of the
// largest size and carry the start of the next one, so the bytes may pass the
// maximum by that one piece, in a block of exactly their size rather than the
// next power of two. Once they have passed it, the receiver has not taken the
// message at the front, and nothing more is taken in.
prp_error_t grow(prp_accumulator_t& acc, size_t length) {
    if (length > PRP_MAX_MESSAGE_SIZE || acc.used > PRP_MAX_MESSAGE_SIZE) return PRP_ERROR_INTERNAL;
    uint64_t announced = announced_size(acc);
    if (announced > PRP_MAX_MESSAGE_SIZE) return PRP_ERROR_INTERNAL;
    uint64_t target = std::max(acc.used + uint64_t{length}, announced);
    uint64_t capacity = target <= PRP_MAX_MESSAGE_SIZE ? power_of_two_at_least(target) : target;
    auto* block = static_cast<uint8_t*>(acc.allocator.alloc(acc.allocator.user, capacity));
    if (block == nullptr) return PRP_ERROR_INTERNAL;
    std::memcpy(block, acc.data, acc.used);
    if (acc.data != acc.inline_buffer) acc.allocator.free(acc.allocator.user, acc.data);
    acc.data = block;
    acc.capacity = capacity;
    return PRP_ERROR_NO_ERROR;
}

}  // namespace

prp_error_t prp_accumulator_init(prp_accumulator_t* acc, prp_accumulator_alloc_t allocator) {
    if (acc == nullptr || allocator.alloc == nullptr || allocator.free == nullptr) {
        return PRP_ERROR_INVALID_PARAMETER;
    }
    acc->data = acc->inline_buffer;
    acc->capacity = PRP_ACCUMULATOR_INLINE_SIZE;
    acc->used = 0;
    acc->allocator = allocator;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_accumulator_term(prp_accumulator_t* acc) {
    if (acc == nullptr || acc->data == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (acc->data != acc->inline_buffer) acc->allocator.free(acc->allocator.user, acc->data);
    acc->data = nullptr;
    acc->capacity = 0;
    acc->used = 0;
    acc->allocator = prp_accumulator_alloc_t{};
    std::memset(acc->inline_buffer, 0, sizeof acc->inline_buffer);
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_accumulator_add_data(prp_accumulator_t* acc, const void* bytes, size_t length) {
    if (acc == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (acc->capacity == 0) return PRP_ERROR_INTERNAL;
    if (bytes == nullptr || length == 0) return PRP_ERROR_INVALID_PARAMETER;
    if (length > acc->capacity - acc->used) {
        prp_error_t result = grow(*acc, length);
        if (result != PRP_ERROR_NO_ERROR) return result;
    }
    std::memcpy(acc->data + acc->used, bytes, length);
    acc->used += length;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_accumulator_consume_data(prp_accumulator_t* acc, size_t count) {
    if (acc == nullptr || count > acc->used) return PRP_ERROR_INVALID_PARAMETER;
    if (count == 0) return PRP_ERROR_NO_ERROR;
    std::memmove(acc->data, acc->data + count, acc->used - count);
    acc->used -= count;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_accumulator_clear(prp_accumulator_t* acc) {
    if (acc == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    acc->used = 0;
    return PRP_ERROR_NO_ERROR;
}
