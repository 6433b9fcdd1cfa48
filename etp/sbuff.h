// The bounded byte cursor under every QTP field: big-endian integers and the
// two fixed-point formats, read and written over a buffer the caller owns.
#pragma once

#include <cstdint>

// A cursor set up for writing can be read back from offset 0: the input queue
// collects a packet header that way and then reads its words.
struct sbuff_t {
    uint32_t size;
    uint32_t room;       // bytes that may still be written; 0 when reading
    uint32_t available;  // bytes not yet read (written and not yet read back)
    uint32_t write_pos;
    uint32_t read_pos;
    uint8_t* data;
};

constexpr uint32_t SBUFF_SIZE = 32;
static_assert(sizeof(sbuff_t) == SBUFF_SIZE);

int sbuff_init_rd(sbuff_t* sb, void* buffer, uint32_t size);
int sbuff_init_wr(sbuff_t* sb, void* buffer, uint32_t size);

// -1 with nothing written when room < n.
int sbuff_write_data(sbuff_t* sb, const void* src, uint32_t n);
// Copies min(n, available) bytes and reports the count; always 0.
int sbuff_read_data(sbuff_t* sb, void* dst, uint32_t* out_count, uint32_t n);
// Moves the read position past n bytes without copying them; -1 with the
// cursor unchanged when fewer are available.
int sbuff_skip(sbuff_t* sb, uint32_t n);

// Every fixed-width access returns -1, and changes neither the cursor nor the
// output, when there are too few bytes or too little room.
int sbuff_write_u8(sbuff_t* sb, uint8_t value);
int sbuff_read_u8(sbuff_t* sb, uint8_t* out);
int sbuff_write_s32(sbuff_t* sb, int32_t value);
int sbuff_write_u32(sbuff_t* sb, uint32_t value);
int sbuff_read_s32(sbuff_t* sb, int32_t* out);
int sbuff_read_u32(sbuff_t* sb, uint32_t* out);
int sbuff_write_s64(sbuff_t* sb, int64_t value);
int sbuff_write_u64(sbuff_t* sb, uint64_t value);
int sbuff_read_s64(sbuff_t* sb, int64_t* out);
int sbuff_read_u64(sbuff_t* sb, uint64_t* out);
int sbuff_write_fixed16x16(sbuff_t* sb, float value);
int sbuff_read_fixed16x16(sbuff_t* sb, float* out);
int sbuff_write_fixed22x42(sbuff_t* sb, double value);
int sbuff_read_fixed22x42(sbuff_t* sb, double* out);
