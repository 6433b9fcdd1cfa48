// The byte cursor: every access is checked against room or available bytes
// before it touches the buffer, so no sequence of bytes can move it outside.
#include "sbuff.h"

#include <bit>
#include <cstring>

#include "fields.h"

namespace {

// byte_swap below is applied on every access, which gives big-endian wire words only on a
// little-endian host; the assertion stops the build anywhere else.
static_assert(std::endian::native == std::endian::little, "the cursor swaps to big-endian unconditionally");

uint32_t byte_swap(uint32_t v) { return __builtin_bswap32(v); }
uint64_t byte_swap(uint64_t v) { return __builtin_bswap64(v); }

// A write cursor starts with the whole buffer as room and nothing to read. A read cursor has every
// byte available and no room, so every write to it fails. For size 24, writing gives room 24 and
// available 0.
int init(sbuff_t* sb, void* buffer, uint32_t size, bool writing) {
    sb->size = size;
    sb->room = writing ? size : 0;
    sb->available = writing ? 0 : size;
    sb->write_pos = 0;
    sb->read_pos = 0;
    sb->data = static_cast<uint8_t*>(buffer);
    return 0;
}

// Writes and reads go through these two so the bounds check lives in one place.
int put(sbuff_t* sb, const uint8_t* bytes, uint32_t n) {
    // The check comes before the copy, so a refused put leaves buffer and cursor as they were.
    // Zero-length copies are skipped, so a null source with n 0 never reaches memcpy.
    if (sb->room < n) {
        return -1;
    }
    if (n != 0) {
        std::memcpy(sb->data + sb->write_pos, bytes, n);
    }
    sb->write_pos += n;
    // available grows with each write, which lets the bytes just written be read back from
    // read_pos 0.
    sb->available += n;
    sb->room -= n;
    return 0;
}

int take(sbuff_t* sb, uint8_t* bytes, uint32_t n) {
    if (sb->available < n) {
        return -1;
    }
    if (n != 0) {
        std::memcpy(bytes, sb->data + sb->read_pos, n);
    }
    sb->read_pos += n;
    sb->available -= n;
    return 0;
}

// Fixed-width big-endian accesses: one load or store and a byte swap, as
// every field of every stream row passes through here.
template <typename T>
int put_be(sbuff_t* sb, T value) {
    if (sb->room < sizeof(T)) {
        return -1;
    }
    // The value is swapped in a local and copied with memcpy because write_pos can be any offset,
    // so no unaligned store is made.
    T wire = byte_swap(value);
    std::memcpy(sb->data + sb->write_pos, &wire, sizeof(T));
    sb->write_pos += sizeof(T);
    sb->available += sizeof(T);
    sb->room -= sizeof(T);
    return 0;
}

template <typename T>
int take_be(sbuff_t* sb, T* value) {
    if (sb->available < sizeof(T)) {
        return -1;
    }
    T wire;
    std::memcpy(&wire, sb->data + sb->read_pos, sizeof(T));
    sb->read_pos += sizeof(T);
    sb->available -= sizeof(T);
    *value = byte_swap(wire);
    return 0;
}

}  // namespace

int sbuff_init_rd(sbuff_t* sb, void* buffer, uint32_t size) { return init(sb, buffer, size, false); }
int sbuff_init_wr(sbuff_t* sb, void* buffer, uint32_t size) { return init(sb, buffer, size, true); }

int sbuff_write_data(sbuff_t* sb, const void* src, uint32_t n) {
    return put(sb, static_cast<const uint8_t*>(src), n);
}

int sbuff_read_data(sbuff_t* sb, void* dst, uint32_t* out_count, uint32_t n) {
    // Clamping to available means take cannot fail here, so its result goes unchecked: n 10 with 4
    // available copies 4 bytes and reports 4.
    uint32_t count = n < sb->available ? n : sb->available;
    take(sb, static_cast<uint8_t*>(dst), count);
    *out_count = count;
    return 0;
}

int sbuff_skip(sbuff_t* sb, uint32_t n) {
    if (sb->available < n) {
        return -1;
    }
    sb->read_pos += n;
    sb->available -= n;
    return 0;
}

int sbuff_write_u8(sbuff_t* sb, uint8_t value) { return put(sb, &value, 1); }
int sbuff_read_u8(sbuff_t* sb, uint8_t* out) { return take(sb, out, 1); }

// The cast keeps the two's-complement bits, so -1 goes out as FF FF FF FF and sbuff_read_s32 turns
// it back into -1.
int sbuff_write_s32(sbuff_t* sb, int32_t value) { return put_be(sb, static_cast<uint32_t>(value)); }
int sbuff_write_u32(sbuff_t* sb, uint32_t value) { return put_be(sb, value); }
int sbuff_write_s64(sbuff_t* sb, int64_t value) { return put_be(sb, static_cast<uint64_t>(value)); }
int sbuff_write_u64(sbuff_t* sb, uint64_t value) { return put_be(sb, value); }

int sbuff_read_u32(sbuff_t* sb, uint32_t* out) { return take_be(sb, out); }
int sbuff_read_u64(sbuff_t* sb, uint64_t* out) { return take_be(sb, out); }

int sbuff_read_s32(sbuff_t* sb, int32_t* out) {
    uint32_t v;
    if (take_be(sb, &v) != 0) {
        return -1;
    }
    *out = static_cast<int32_t>(v);
    return 0;
}

int sbuff_read_s64(sbuff_t* sb, int64_t* out) {
    uint64_t v;
    if (take_be(sb, &v) != 0) {
        return -1;
    }
    *out = static_cast<int64_t>(v);
    return 0;
}

int sbuff_write_fixed16x16(sbuff_t* sb, float value) {
    // The value travels as the signed 32-bit word from the fields conversion, so a reader must use
    // sbuff_read_fixed16x16 to get a float back.
    return sbuff_write_s32(sb, field_fixed16x16_from_float(value));
}

int sbuff_read_fixed16x16(sbuff_t* sb, float* out) {
    int32_t v;
    if (sbuff_read_s32(sb, &v) != 0) {
        return -1;
    }
    *out = field_fixed16x16_to_float(v);
    return 0;
}

int sbuff_write_fixed22x42(sbuff_t* sb, double value) {
    return sbuff_write_s64(sb, field_fixed22x42_from_double(value));
}

int sbuff_read_fixed22x42(sbuff_t* sb, double* out) {
    int64_t v;
    if (sbuff_read_s64(sb, &v) != 0) {
        return -1;
    }
    *out = field_fixed22x42_to_double(v);
    return 0;
}
