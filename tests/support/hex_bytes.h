// Hex for tests: hand-written hex text ("00 00 00 51 ...", spaces and line
// breaks free) turned into bytes, so that tests state expected packets as they
// appear on the wire, and bytes spelled back as lower-case hex for messages
// and comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

inline std::vector<uint8_t> hex_bytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        int nibble;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else if (c == ' ' || c == '\n' || c == '|') {
            continue;
        } else {
            throw std::invalid_argument("bad character in hex text: " + text);
        }
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits: " + text);
    }
    return bytes;
}

inline std::string hex_string(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string hex_string(const std::vector<uint8_t>& bytes) { return hex_string(bytes.data(), bytes.size()); }
inline std::string hex_string(const std::string& bytes) { return hex_string(bytes.data(), bytes.size()); }
