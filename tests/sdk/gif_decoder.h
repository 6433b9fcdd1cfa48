// A GIF87a reader for the tests, written from the file layout alone: the
// screen and image descriptors, the sub-blocks and a plain LZW decoder, with
// how many clear codes it met at each code width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// ok is set only when every check passed, including the pixel count; otherwise error names the
// first check that failed. palette holds raw RGB triples and pixels one colour index per byte.
struct decoded_gif {
    bool ok = false;
    std::string error;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> palette;
    std::vector<uint8_t> pixels;
    std::map<int, int> clears_at_width;  // code width -> clear codes read at it
};

// at is the read cursor; each read is guarded by need, u16 reads little-endian, and fail returns
// the result with ok still false.
inline decoded_gif decode_gif(const uint8_t* data, size_t size) {
    decoded_gif gif;
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= size; };
    auto u16 = [&] {
        uint16_t v = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
        at += 2;
        return v;
    };
    auto fail = [&](const char* why) {
        gif.error = why;
        return gif;
    };
    // 13 bytes: the six-byte signature plus the seven-byte screen descriptor.
    if (!need(13) || std::string(reinterpret_cast<const char*>(data), 6) != "GIF87a") return fail("signature");
    at = 6;
    gif.width = u16();
    gif.height = u16();
    uint8_t flags = data[at++];
    at += 2;  // background, aspect
    if ((flags & 0x80) == 0) return fail("no global colour table");
    // The low three flag bits N give 2^(N+1) entries, e.g. 7 gives 256 entries and 768 bytes.
    size_t entries = size_t{1} << ((flags & 7) + 1);
    if (!need(entries * 3)) return fail("colour table");
    gif.palette.assign(data + at, data + at + entries * 3);
    at += entries * 3;
    // The image separator ',' plus its nine descriptor bytes; zero image flags mean no local
    // colour table and no interlacing.
    if (!need(10) || data[at++] != 44) return fail("image separator");
    at += 4;  // left, top
    int image_width = u16();
    int image_height = u16();
    if (data[at++] != 0) return fail("image flags");
    if (!need(1)) return fail("minimum code size");
    int minimum = data[at++];
    std::vector<uint8_t> stream;
    // Sub-blocks are joined into one code stream until a zero-length block ends it.
    for (;;) {
        if (!need(1)) return fail("sub-block length");
        size_t length = data[at++];
        if (length == 0) break;
        if (!need(length)) return fail("sub-block");
        stream.insert(stream.end(), data + at, data + at + length);
        at += length;
    }
    // The ';' trailer must be the very last byte; anything after it fails.
    if (!need(1) || data[at++] != 59 || at != size) return fail("trailer");

    // E.g. minimum 8: clear 256, end 257, the first added entry is 258 and codes start at 9 bits.
    const int clear = 1 << minimum;
    const int end = clear + 1;
    std::vector<std::vector<uint8_t>> table;
    auto reset = [&] {
        table.assign(static_cast<size_t>(end + 1), {});
        for (int i = 0; i < clear; ++i) table[static_cast<size_t>(i)] = {static_cast<uint8_t>(i)};
    };
    reset();
    int width = minimum + 1;
    size_t bit = 0;
    int previous = -1;
    for (;;) {
        if (bit + static_cast<size_t>(width) > stream.size() * 8) return fail("codes run out");
        int code = 0;
        // Codes are packed least significant bit first across the byte stream.
        for (int i = 0; i < width; ++i, ++bit) code |= ((stream[bit / 8] >> (bit % 8)) & 1) << i;
        if (code == clear) {
            gif.clears_at_width[width]++;
            reset();
            width = minimum + 1;
            previous = -1;
            continue;
        }
        if (code == end) break;
        std::vector<uint8_t> entry;
        if (previous < 0) {
            // After a clear, the first code must be a root entry.
            if (code >= clear) return fail("first code");
            entry = table[static_cast<size_t>(code)];
        } else {
            if (code < static_cast<int>(table.size())) {
                entry = table[static_cast<size_t>(code)];
                std::vector<uint8_t> added = table[static_cast<size_t>(previous)];
                added.push_back(entry[0]);
                if (table.size() < 4096) table.push_back(added);
            } else if (code == static_cast<int>(table.size())) {
                entry = table[static_cast<size_t>(previous)];
                entry.push_back(entry[0]);
                if (table.size() < 4096) table.push_back(entry);
            } else {
                return fail("code beyond the table");
            }
            // After each addition the width grows once the table fills its range, e.g. 512 entries
            // at width 9 move to 10; at 4096 entries the table stops growing and the width stays
            // at 12.
            if (static_cast<int>(table.size()) == (1 << width) && width < 12) width++;
        }
        gif.pixels.insert(gif.pixels.end(), entry.begin(), entry.end());
        previous = code;
    }
    if (gif.pixels.size() != static_cast<size_t>(image_width) * image_height) return fail("pixel count");
    gif.ok = true;
    return gif;
}
