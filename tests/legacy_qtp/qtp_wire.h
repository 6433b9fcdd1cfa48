// Device bytes for the decoding and parser tests, written with a plain
// big-endian writer that knows nothing of the codec: each field is its type
// byte, its length word and its value, each node its prolog field and
// children, exactly as they travel. Fixed-point values are given as the raw
// integers a device sends (30.0 as fixed16x16 is 0x001E0000).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fields.h"
#include "hex_bytes.h"

struct wire {
    std::vector<uint8_t> bytes;

    wire& be(uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
        return *this;
    }
    wire& raw(const std::vector<uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    wire& hex(const std::string& text) { return raw(hex_bytes(text)); }
    wire& add(const wire& more) { return raw(more.bytes); }

    wire& field(uint8_t type, uint32_t length) { return be(type, 1).be(length, 4); }
    wire& s32(int32_t v) { return field(1, 4).be(static_cast<uint32_t>(v), 4); }
    wire& u32(uint32_t v) { return field(2, 4).be(v, 4); }
    wire& f16(uint32_t fixed) { return field(3, 4).be(fixed, 4); }
    wire& f22(uint64_t fixed) { return field(4, 8).be(fixed, 8); }
    wire& prolog(uint32_t id, uint32_t children) { return field(5, 4).be(children << 16 | id, 4); }
    wire& s64(int64_t v) { return field(6, 8).be(static_cast<uint64_t>(v), 8); }
    wire& u64(uint64_t v) { return field(7, 8).be(v, 8); }
    wire& str(const std::string& text) {
        field(20, static_cast<uint32_t>(text.size() + 4)).be(text.size(), 4);
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    wire& blob(const std::vector<uint8_t>& data) {
        return field(21, static_cast<uint32_t>(data.size() + 4)).be(data.size(), 4).raw(data);
    }
    wire& f16_vector(const std::vector<uint32_t>& fixed) {
        field(24, static_cast<uint32_t>(4 * fixed.size() + 4)).be(fixed.size(), 4);
        for (uint32_t f : fixed) {
            be(f, 4);
        }
        return *this;
    }
    wire& str_vector(const std::vector<std::string>& texts) {
        uint32_t length = 4;
        for (const std::string& t : texts) {
            length += static_cast<uint32_t>(4 + t.size());
        }
        field(26, length).be(texts.size(), 4);
        for (const std::string& t : texts) {
            be(t.size(), 4);
            bytes.insert(bytes.end(), t.begin(), t.end());
        }
        return *this;
    }

    // Nodes: ids and child counts as the device sends them.
    wire& list(uint32_t count, uint32_t element_type) { return prolog(256, count + 1).u32(element_type); }
    wire& row(uint32_t columns) { return prolog(3000, columns); }
    wire& column(uint32_t id) { return prolog(3001, 2).u32(id); }
    wire& point2d(uint64_t x, uint64_t y) { return prolog(8000, 2).f22(x).f22(y); }
    wire& point3d(uint64_t x, uint64_t y, uint64_t z) { return prolog(8001, 3).f22(x).f22(y).f22(z); }
    wire& point3d_f(uint32_t x, uint32_t y, uint32_t z) { return prolog(8002, 3).f16(x).f16(y).f16(z); }
    wire& sttype(uint32_t stream_id, const std::string& a, const std::string& b, uint32_t fourth) {
        return prolog(5001, 4).u32(stream_id).str(a).str(b).u32(fourth);
    }
    wire& stcol(uint32_t id, const std::string& a, const std::string& b, uint32_t fourth, uint32_t fifth) {
        return prolog(5000, 5).u32(id).str(a).str(b).u32(fourth).u32(fifth);
    }
    wire& extension(uint32_t first, uint32_t second, const std::string& text, uint32_t fourth) {
        return prolog(9000, 4).u32(first).u32(second).str(text).u32(fourth);
    }
    wire& key_value(uint32_t key, const std::string& text) { return prolog(10000, 2).u32(key).str(text); }
    wire& u32_pair(uint32_t first, uint32_t second) { return prolog(11000, 2).u32(first).u32(second); }
    wire& led(uint32_t a, uint32_t b, uint32_t c, uint32_t fixed) {
        return prolog(12000, 4).u32(a).u32(b).u32(c).f16(fixed);
    }
    wire& region_group(uint32_t a, uint32_t fixed_b, uint32_t fixed_c, const std::vector<uint32_t>& six) {
        prolog(13000, 9).u32(a).f16(fixed_b).f16(fixed_c);
        for (uint32_t v : six) {
            u32(v);
        }
        return *this;
    }
    // A configuration key's name and three numbers; the value, if any, follows.
    wire& confkey(const std::string& name, uint32_t children) {
        return prolog(6000, children).str(name).u32(1).u32(2).u32(3);
    }
};

// A whole packet: the six header words, then, when there are fields, the
// status word and the fields (payload length 2 + field bytes).
inline std::vector<uint8_t> qtp_packet(uint32_t kind, uint32_t transaction_id, uint32_t op_code,
                                       const wire& fields, uint32_t protocol_error = 0,
                                       uint16_t status = 0) {
    wire w;
    uint32_t payload = fields.bytes.empty() ? 0 : static_cast<uint32_t>(fields.bytes.size() + 2);
    w.be(kind, 4).be(transaction_id, 4).be(0, 4).be(op_code, 4).be(protocol_error, 4).be(payload, 4);
    if (payload != 0) {
        w.be(status, 2).add(fields);
    }
    return w.bytes;
}

// Keeps the decoders' type-mismatch line out of the test output while alive
// and counts the lines.
struct quiet_mismatch {
    static inline int lines = 0;
    field_mismatch_sink_t previous;
    quiet_mismatch() : previous(field_set_mismatch_sink([](const char*) { ++lines; })) { lines = 0; }
    ~quiet_mismatch() { field_set_mismatch_sink(previous); }
};
