// Byte helpers for the codec tests: hex literals written out by hand, a
// big-endian writer independent of the codec, and a capture of the
// type-mismatch line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fields.h"

using bytes = std::vector<uint8_t>;

// "05 00000004 00010100": hex digits, any whitespace between them.
inline bytes hex(const std::string& text) {
    bytes out;
    int nibbles = 0;
    uint8_t current = 0;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == '\n' || c == '|') {
            continue;
        } else {
            throw std::invalid_argument("bad hex literal");
        }
        current = static_cast<uint8_t>((current << 4) | v);
        if (++nibbles % 2 == 0) {
            out.push_back(current);
            current = 0;
        }
    }
    if (nibbles % 2 != 0) {
        throw std::invalid_argument("odd hex literal");
    }
    return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

inline void put_be(bytes& out, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Collects the decoders' type-mismatch lines for the life of the object.
struct mismatch_capture {
    static inline std::string lines;
    field_mismatch_sink_t previous;
    mismatch_capture() : previous(field_set_mismatch_sink(record)) { lines.clear(); }
    ~mismatch_capture() { field_set_mismatch_sink(previous); }
    static void record(const char* line) { lines += line; }
};
