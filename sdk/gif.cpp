// The SDK's grey-scale GIF87a encoder: a 256-entry grey palette and LZW codes
// of 9 to 12 bits in 255-byte sub-blocks.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "qarel_pro.h"

namespace {

// The output buffer grows by realloc in 4096-byte steps.
constexpr size_t OUTPUT_STEP = 4096;
constexpr uint32_t CLEAR_CODE = 256;
constexpr uint32_t END_CODE = 257;
// Codes 256 and 257 are reserved for clear and end, so the first string code is 258. This layout
// follows from the minimum code size of 8 written in the header.
constexpr uint32_t FIRST_FREE_CODE = 258;
// Code 4095 is never assigned, so a stored key + (code << 20) never equals EMPTY.
constexpr uint32_t CODE_LIMIT = 4095;
constexpr int FIRST_CODE_WIDTH = 9;
// The table has 8192 slots, a power of two, so probes wrap with a mask. At most 4095 - 258 = 3837
// entries are stored, which keeps the table under half full, so a probe always meets an empty
// slot.
constexpr uint32_t HASH_SLOTS = 8192;
constexpr uint32_t EMPTY = 0xFFFFFFFFu;
// The low 20 bits hold the key, which is the prefix code shifted left 8 bits and ORed with the
// pixel. Bits 20 and up hold the code assigned to that string.
constexpr uint32_t KEY_MASK = (1u << 20) - 1;

struct gif_output_t {
    uint8_t* data;
    size_t length;
    size_t capacity;
    // The failure flag is sticky: after a realloc fails, every later put is dropped, and the
    // caller checks once at the end.
    bool failed;
};

void put(gif_output_t& out, uint8_t byte) {
    if (out.failed) return;
    if (out.length == out.capacity) {
        auto* grown = static_cast<uint8_t*>(std::realloc(out.data, out.capacity + OUTPUT_STEP));
        if (grown == nullptr) {
            out.failed = true;
            return;
        }
        out.data = grown;
        out.capacity += OUTPUT_STEP;
    }
    out.data[out.length++] = byte;
}

void put16(gif_output_t& out, uint16_t value) {
    put(out, static_cast<uint8_t>(value & 0xFF));
    put(out, static_cast<uint8_t>(value >> 8));
}

struct lzw_state_t {
    gif_output_t* out;
    uint32_t next_code;
    int code_width;
    // Bits are packed least significant first. Whole bytes leave bits as they fill, and at most 7
    // pending bits remain between codes.
    uint32_t bits;
    int bit_count;
    uint8_t block[255];
    int block_fill;
    uint32_t hash[HASH_SLOTS];
};

// A block is written as a length byte followed by its bytes. An empty block is skipped, because a
// zero length byte would end the image data.
void flush_block(lzw_state_t& lzw) {
    if (lzw.block_fill == 0) return;
    put(*lzw.out, static_cast<uint8_t>(lzw.block_fill));
    for (int i = 0; i < lzw.block_fill; ++i) put(*lzw.out, lzw.block[i]);
    lzw.block_fill = 0;
}

void block_byte(lzw_state_t& lzw, uint8_t byte) {
    // A block holds at most 255 bytes, so a full block is flushed before the next byte goes in.
    if (lzw.block_fill == static_cast<int>(sizeof lzw.block)) flush_block(lzw);
    lzw.block[lzw.block_fill++] = byte;
}

void emit(lzw_state_t& lzw, uint32_t code) {
    // Worked example: width 9, code 256, no pending bits. One byte 0x00 is written, and one bit is
    // left pending.
    lzw.bits |= code << lzw.bit_count;
    lzw.bit_count += lzw.code_width;
    while (lzw.bit_count >= 8) {
        block_byte(lzw, static_cast<uint8_t>(lzw.bits & 0xFF));
        lzw.bits >>= 8;
        lzw.bit_count -= 8;
    }
    if (code == END_CODE) {
        // End of data pads the last partial byte with zero bits and clears the accumulator.
        if (lzw.bit_count > 0) block_byte(lzw, static_cast<uint8_t>(lzw.bits & 0xFF));
        lzw.bits = 0;
        lzw.bit_count = 0;
        return;
    }
    // The width grows after a code is written, on the emit that finds next_code at 1 << width. At
    // width 9 this means next_code 512, which moves the width to 10. The width stays at or below
    // 12, since next_code stays at or below 4095.
    if (lzw.next_code >= (1u << lzw.code_width)) lzw.code_width++;
}

void reset(lzw_state_t& lzw) {
    lzw.next_code = FIRST_FREE_CODE;
    lzw.code_width = FIRST_CODE_WIDTH;
    // Filling with 0xFF bytes sets every slot to EMPTY.
    std::memset(lzw.hash, 0xFF, sizeof lzw.hash);
}

// The key's high bits are folded into the low 13, so keys that share a pixel still spread across
// the table.
uint32_t slot_of(uint32_t key) { return (key ^ (key >> 12)) & (HASH_SLOTS - 1); }

// The slot holding key, or the empty slot where it would go.
uint32_t find_slot(const lzw_state_t& lzw, uint32_t key) {
    uint32_t slot = slot_of(key);
    while (lzw.hash[slot] != EMPTY && (lzw.hash[slot] & KEY_MASK) != key) slot = (slot + 1) & (HASH_SLOTS - 1);
    return slot;
}

void compress(lzw_state_t& lzw, const uint8_t* pixels, size_t count) {
    // Each pixel extends the current string when the table already holds (current, pixel).
    // Otherwise the current code is emitted, the new string is added, and the pixel starts a new
    // string.
    reset(lzw);
    emit(lzw, CLEAR_CODE);
    // Reading the first pixel requires at least one pixel, which qarel_create_gray_scale_gif
    // checks before calling.
    uint32_t current = pixels[0];
    for (size_t i = 1; i < count; ++i) {
        uint32_t pixel = pixels[i];
        uint32_t key = (current << 8) | pixel;
        uint32_t slot = find_slot(lzw, key);
        if (lzw.hash[slot] != EMPTY) {
            current = lzw.hash[slot] >> 20;
            continue;
        }
        emit(lzw, current);
        current = pixel;
        if (lzw.next_code < CODE_LIMIT) {
            lzw.hash[slot] = key + (lzw.next_code << 20);
            lzw.next_code++;
        } else {
            // With the table full, a clear code is written at the current width and the table
            // resets to 9-bit codes. The pixel already taken as current carries on into the fresh
            // table.
            emit(lzw, CLEAR_CODE);
            reset(lzw);
        }
    }
    emit(lzw, current);
    emit(lzw, END_CODE);
    flush_block(lzw);
    // The zero-length block ends the image data.
    put(*lzw.out, 0);
}

}  // namespace

QarelProStatus qarel_create_gray_scale_gif(const uint8_t* pixels, int width, int height, uint8_t** data,
                                           size_t* size) {
    if (pixels == nullptr || data == nullptr || size == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    // Both the header and the pixel count use the 16-bit values, so they always agree with each
    // other.
    auto width16 = static_cast<uint16_t>(width);
    auto height16 = static_cast<uint16_t>(height);
    size_t count = static_cast<size_t>(width16) * height16;
    // Without a first pixel there is nothing to start the codes from.
    if (count == 0) return QAREL_PRO_STATUS_INVALID_PARAMETER;

    gif_output_t out{nullptr, 0, 0, false};
    for (char c : {'G', 'I', 'F', '8', '7', 'a'}) put(out, static_cast<uint8_t>(c));
    put16(out, width16);
    put16(out, height16);
    put(out, 247);  // global colour table of 256 entries, 8-bit resolution, unsorted
    put(out, 0);    // background colour index
    put(out, 0);    // pixel aspect ratio
    // Palette entry i is (i, i, i), so each pixel byte is its own grey level.
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) put(out, static_cast<uint8_t>(i));
    }
    put(out, 44);  // image separator
    put16(out, 0);
    put16(out, 0);
    put16(out, width16);
    put16(out, height16);
    put(out, 0);  // no local colour table, not interlaced
    put(out, 8);  // LZW minimum code size

    // The state, including its 8192-entry hash table, is kept on the heap.
    auto* lzw = static_cast<lzw_state_t*>(std::malloc(sizeof(lzw_state_t)));
    if (lzw == nullptr) {
        std::free(out.data);
        return QAREL_PRO_STATUS_FATAL_ERROR;
    }
    *lzw = lzw_state_t{};
    lzw->out = &out;
    compress(*lzw, pixels, count);
    std::free(lzw);
    put(out, 59);  // trailer

    if (out.failed) {
        std::free(out.data);
        return QAREL_PRO_STATUS_FATAL_ERROR;
    }
    *data = out.data;
    *size = out.length;
    return QAREL_PRO_STATUS_OK;
}
