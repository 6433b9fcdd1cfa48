// PRP messages for the tests, assembled by a plain writer that knows only the
// frame and the block chain: blocks of words, each followed by its link slot,
// out-of-line bytes behind it, a zero terminator. It knows no layout, so the
// tests say word by word what each block holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct prp_wire {
    std::vector<uint32_t> words;  // the payload
    size_t link = SIZE_MAX;       // word index of the newest link slot

    // The header block.
    prp_wire(uint32_t transaction_id, uint32_t operation) { block({transaction_id, operation}); }

    // A block: its length word, then body; returns its word index.
    size_t block(const std::vector<uint32_t>& body) { return raw_block(4 * uint32_t(body.size() + 1), body); }

    // A block whose length word says something else than its size.
    size_t raw_block(uint32_t length, const std::vector<uint32_t>& body) {
        resolve();
        size_t at = words.size();
        words.push_back(length);
        words.insert(words.end(), body.begin(), body.end());
        link = words.size();
        words.push_back(0);
        return at;
    }

    // Out-of-line bytes behind the newest link slot, zero-padded to a word;
    // returns their offset from that slot.
    uint32_t bytes(const void* data, size_t size) {
        uint32_t offset = here();
        const auto* b = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; i += 4) {
            uint32_t word = 0;
            for (size_t j = 0; j < 4 && i + j < size; ++j) word |= uint32_t(b[i + j]) << (8 * j);
            words.push_back(word);
        }
        return offset;
    }
    uint32_t text(const std::string& s) { return bytes(s.c_str(), s.size() + 1); }
    uint32_t out_words(const std::vector<uint32_t>& more) { return bytes(more.data(), 4 * more.size()); }

    // The offset from the newest link slot to the next free word.
    uint32_t here() const { return uint32_t(4 * (words.size() - link)); }

    void resolve() {
        if (link != SIZE_MAX) words[link] = uint32_t(4 * (words.size() - link));
    }

    // The whole message: frame header, payload, terminator.
    std::vector<uint8_t> finish() {
        resolve();
        link = SIZE_MAX;
        words.push_back(0);
        return frame(words);
    }

    // A frame header of the words given, right or wrong, and that many zero
    // bytes behind it.
    static std::vector<uint8_t> with_header(uint32_t magic, uint32_t n, uint32_t check, size_t payload_bytes) {
        std::vector<uint8_t> out(12 + payload_bytes, 0);
        std::memcpy(&out[0], &magic, 4);
        std::memcpy(&out[4], &n, 4);
        std::memcpy(&out[8], &check, 4);
        return out;
    }

    static std::vector<uint8_t> frame(const std::vector<uint32_t>& payload) {
        uint32_t n = uint32_t(4 * payload.size());
        std::vector<uint32_t> all = {0x50525051, n, n ^ 0x50525051};
        all.insert(all.end(), payload.begin(), payload.end());
        std::vector<uint8_t> out(4 * all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            for (int b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(all[i] >> (8 * b));
        }
        return out;
    }
};

inline uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
