// Byte helpers for the codec tests: hex literals written out by hand, a
// big-endian writer independent of the codec, and a capture of the
// type-mismatch line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fields.h"
#include "hex_bytes.h"

using bytes = std::vector<uint8_t>;

// "05 00000004 00010100": hex digits, any whitespace between them.
inline bytes hex(const std::string& text) { return hex_bytes(text); }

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
