// The payload layouts of the wire codec as data: one table per block, read
// by the writer and the reader alike, so the two cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log_builder.h"
#include "prp.h"

// How a field's words map to the record.
enum prp_field_kind_t : uint8_t {
    PRP_FIELD_WORDS,  // n words <-> n 32-bit values (uint32, int32, float32 bits)
    PRP_FIELD_BOOLS,  // n words <-> n one-byte bools; non-zero reads as true
    PRP_FIELD_WIDE,   // 2n words <-> n 64-bit values, high word first
    PRP_FIELD_STR,    // 1 word <-> char[n] copied through an offset
    PRP_FIELD_TEXT,   // 1 word <-> pointer to a NUL-terminated string
    PRP_FIELD_BLOB,   // 2 words (size, offset) <-> pointer at offset, uint64 at offset2
    PRP_FIELD_ARRAY,  // 2 words (count, offset) <-> elements at offset, int32 count at offset2
    PRP_FIELD_COUNT,  // 1 word <-> int32 clamped to 0..n
};

struct prp_layout_t;

struct prp_field_t {
    prp_field_kind_t kind;
    uint8_t version;  // the protocol version that added the field
    uint16_t word;    // position in the block (or in an array element)
    uint16_t n;       // values, string capacity or array capacity
    uint32_t offset;
    uint32_t offset2;
    const prp_layout_t* element;  // arrays only
    uint32_t filter;  // arrays: keep only elements whose first word is below this (0: all)
};

// A block (or an array element) of fixed words.
struct prp_layout_t {
    uint32_t lengths[4];  // bytes at versions 0 to 3; 0 where a version adds nothing
    const prp_field_t* fields;
    size_t field_count;
    uint32_t element_size;  // arrays: the element record's size
    // Fills what an older layout does not carry; taken is the version read.
    void (*after_read)(uint8_t* record, int taken);
};

// The block of each stream, compound stream, property and command; NULL for
// a value without an encoding.
const prp_layout_t* prp_stream_layout(uint32_t stream);
const prp_layout_t* prp_compound_stream_layout(uint32_t stream);
const prp_layout_t* prp_property_layout(uint32_t property);
const prp_layout_t* prp_command_request_layout(uint32_t command);
const prp_layout_t* prp_command_response_layout(uint32_t command);

// The highest version of the layout not above the given one.
int prp_layout_version(const prp_layout_t& layout, int version);

// Failures are logged at level 0 with the one tag "PRP".
void prp_log_failure(logging_setup log, const char* file, const char* function, int line, prp_error_t result);
#define PRP_LOG_FAILURE(log, function, result) \
    prp_log_failure((log), log_file_base_name(__FILE__), (function), __LINE__, (result))
