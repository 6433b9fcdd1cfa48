// The diagnostics archive writer. The caller sizes the block in advance; a
// write that would overrun it is refused whole.
#include "diag_archive.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qarel_threads.h"
#include "sif_posix.h"

namespace {

// The size field follows the name field and the status follows 4 bytes later, so an entry header
// is laid out as name at bytes 0 to 254, size at 255 to 258 and status at 259 to 262.
constexpr size_t DIAGAR_SIZE_OFFSET = DIAGAR_NAME_SIZE;
constexpr size_t DIAGAR_STATUS_OFFSET = DIAGAR_NAME_SIZE + 4;

// Most significant byte first, so 0x01020304 is stored as 01 02 03 04 whatever the host's byte
// order.
void put_u32_be(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Moves the cursor only when the whole length fits, which is how every writer refuses a write
// whole. Comparing against remaining, rather than adding to the cursor, avoids pointer overflow on
// a huge length.
bool reserve(diagar_buffer_t* buffer, size_t length, uint8_t** at) {
    if (buffer->remaining < length) return false;
    *at = buffer->cursor;
    buffer->cursor += length;
    buffer->remaining -= length;
    return true;
}

// The system's random source rather than the C library's generator: seeding
// that would change the random numbers of the host program. It never waits
// for the kernel's pool, which early at boot on an older kernel could hold a
// diagnostics package back for minutes.
uint32_t draw_seed() {
    uint32_t seed = 0;
    // If the random source fails, a value derived from the microsecond clock stands in, so
    // finalisation never fails for want of a seed.
    if (sif_get_random_data(nullptr, &seed, sizeof seed) != 0)
        seed = static_cast<uint32_t>(get_time_us() * 2654435761u);
    return seed;
}

}  // namespace

void diagar_buffer_init(diagar_buffer_t* buffer, uint8_t* memory, size_t size) {
    buffer->base = memory;
    buffer->cursor = memory;
    // A null block gets nothing to write into, so every later reservation of a non-zero length
    // fails.
    buffer->remaining = memory != nullptr ? size : 0;
}

int diagar_create_header(diagar_buffer_t* buffer) {
    uint8_t* at = nullptr;
    if (!reserve(buffer, DIAGAR_HEADER_SIZE, &at)) return -1;
    // The signature and version fill bytes 0 to 3. The seed slot at bytes 4 to 7 stays 0 until
    // diagar_finalize overwrites it.
    crypt_file_write_header(at, DIAGAR_FILE_TYPE, DIAGAR_VERSION);
    put_u32_be(at + 4, 0);
    return 0;
}

int diagar_create_file(diagar_buffer_t* buffer, diagar_file_t* file) {
    uint8_t* at = nullptr;
    if (!reserve(buffer, DIAGAR_ENTRY_HEADER_SIZE, &at)) return -1;
    // Appends go to the buffer's cursor and not to the data pointer, so an entry's data stays
    // contiguous with its header only while no other entry is created before it is complete.
    std::memset(at, 0, DIAGAR_ENTRY_HEADER_SIZE);
    *file = {at, at + DIAGAR_ENTRY_HEADER_SIZE, 0, buffer};
    return 0;
}

void diagar_file_write_name(diagar_file_t* file, const char* name) {
    std::memset(file->header, 0, DIAGAR_NAME_SIZE);
    size_t length = std::strlen(name);
    // A name of 300 characters keeps its first 254, and byte 254 stays 0 from the memset.
    if (length > DIAGAR_NAME_SIZE - 1) length = DIAGAR_NAME_SIZE - 1;
    std::memcpy(file->header, name, length);
}

// Stored as given and never checked against the bytes appended, so the caller keeps the two in
// step.
void diagar_file_write_size(diagar_file_t* file, uint32_t size) { put_u32_be(file->header + DIAGAR_SIZE_OFFSET, size); }

void diagar_file_write_status(diagar_file_t* file, uint32_t status) {
    put_u32_be(file->header + DIAGAR_STATUS_OFFSET, status);
}

int diagar_file_append_data(diagar_file_t* file, const void* data, size_t length) {
    uint8_t* at = nullptr;
    if (!reserve(file->buffer, length, &at)) return -1;
    // A zero-length append succeeds without touching data, which may then be null.
    if (length != 0) std::memcpy(at, data, length);
    file->written += length;
    return 0;
}

int diagar_file_append_fmt(diagar_file_t* file, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    // Measures the text first. The copied list is needed because this call consumes arguments and
    // the second vsnprintf must start over. For "%d" and 42 the length is 2, the vector holds 3
    // bytes and 2 are appended, without the terminator.
    int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    int result = -1;
    // An encoding error (negative length) or text that does not fit returns -1 before anything is
    // formatted or written.
    if (length >= 0 && static_cast<size_t>(length) <= file->buffer->remaining) {
        std::vector<char> text(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        result = diagar_file_append_data(file, text.data(), static_cast<size_t>(length));
    }
    va_end(again);
    return result;
}

size_t diagar_file_get_bytes_written(const diagar_file_t* file) { return file->written; }

int diagar_remove_last_file(diagar_file_t* file) {
    diagar_buffer_t* buffer = file->buffer;
    // Only valid when nothing was reserved after this entry's data. The cursor goes back to the
    // entry header, returning header and data: 263 + 10 = 273 bytes for a 10-byte entry.
    if (file->data + file->written != buffer->cursor) return -1;
    size_t length = DIAGAR_ENTRY_HEADER_SIZE + file->written;
    buffer->cursor = file->header;
    buffer->remaining += length;
    file->written = 0;
    return 0;
}

size_t diagar_buffer_get_size(const diagar_buffer_t* buffer) {
    return static_cast<size_t>(buffer->cursor - buffer->base);
}

void diagar_finalize(diagar_buffer_t* buffer) {
    size_t size = diagar_buffer_get_size(buffer);
    // A buffer without a complete header is left untouched.
    if (size < DIAGAR_HEADER_SIZE) return;
    uint32_t seed = draw_seed();
    put_u32_be(buffer->base + 4, seed);
    prng_crypt_t prng;
    prng_crypt_init(&prng, seed);
    // The seed stays readable at bytes 4 to 7 and only what follows is XORed. A reader re-seeds
    // from those bytes and applies the same keystream. For 281 bytes in use, 273 are scrambled.
    prng_crypt_apply(&prng, buffer->base + DIAGAR_HEADER_SIZE, size - DIAGAR_HEADER_SIZE);
}
