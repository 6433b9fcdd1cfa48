// The reader: checks the frame and the whole block chain first, then decodes
// block by block. Every reference and size is checked in 64 bits against the
// payload, so no peer's bytes can make it read outside them.
#include <bit>
#include <cstring>

#include "prp_layouts.h"

// Wire words are copied with memcpy and used exactly as stored, with no byte swapping, so a
// big-endian host would read every word reversed; this assertion stops such a build.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian and so is the host");

namespace {

// The state of one decode: the payload after the frame header, its length, the version the caller
// reads with, and the cursor that next_block moves along the chain.
struct reader {
    // Points into the caller's buffer; decoded TEXT and BLOB fields keep pointers into it, so that
    // buffer must outlive the decoded message.
    const uint8_t* payload;
    uint64_t size;  // N
    int version;
    // Starts at 0, the first block; after the last block it rests on the terminating zero word, so
    // one more next_block reads length 0 and fails.
    uint64_t next;  // chain position of the next block
};

// Positions handed in are inside the payload: the chain was walked first and
// block words lie within blocks of checked length.
uint32_t word_at(const reader& r, uint64_t at) {
    uint32_t value;
    std::memcpy(&value, r.payload + at, 4);
    return value;
}

// The memcpy makes the write independent of p's alignment.
template <typename T>
void store(uint8_t* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

// Every non-zero word leads on; the one zero word must be the last.
bool chain_is_whole(const reader& r) {
    // The walk alternates between block starts and link slots, the same positions next_block later
    // reads unchecked. Each 32-bit step only moves a 64-bit position forward, so it cannot wrap,
    // and the loop ends once the position runs past the payload. Example: N = 24 with words 12 at
    // 0, 8 at 12 and 0 at 20 visits 0, 12 and 20, and accepts because 20 == 24 - 4.
    uint64_t at = 0;
    for (;;) {
        if (at + 4 > r.size) return false;
        uint32_t step = word_at(r, at);
        if (step == 0) return at == r.size - 4;
        at += step;
    }
}

// One block as next_block found it: where it starts, its length word, and its link slot. The
// block's references are measured from the link slot, and the step to the next block is read
// there.
struct block_view {
    uint64_t at;
    uint32_t length;
    uint64_t link;
};

// The next block of the chain, at least min_length long.
bool next_block(reader& r, uint32_t min_length, block_view* block) {
    // r.next and next + length are both chain positions that chain_is_whole visited, so both reads
    // stay inside the payload.
    uint32_t length = word_at(r, r.next);
    // Length 0 means the terminator was reached. A block shorter than the version-0 length asked
    // for is rejected before any field is read.
    if (length == 0 || length < min_length) return false;
    block->at = r.next;
    block->length = length;
    block->link = r.next + length;
    uint32_t step = word_at(r, block->link);
    // A zero link slot is the terminator: no block follows.
    r.next = step == 0 ? block->link : block->link + step;
    return true;
}

// Where a reference of the block at link leads, if size bytes fit there.
bool target(const reader& r, uint64_t link, uint32_t offset, uint64_t size, uint64_t* at) {
    *at = link + offset;
    // The offset is 32-bit and the sums are 64-bit, so link + offset cannot wrap. Comparing size
    // with r.size - at avoids a second sum. Example: N = 100, link 40 and offset 50 give at = 90;
    // size 10 fits, size 11 does not.
    return *at <= r.size && size <= r.size - *at;
}

// A string at the reference, with its NUL inside the payload.
const char* string_at(const reader& r, uint64_t link, uint32_t offset, size_t* length) {
    uint64_t at;
    if (!target(r, link, offset, 1, &at)) return nullptr;
    // The NUL may lie past this block, even in later blocks; the search is bounded only by the
    // payload's end.
    const void* nul = std::memchr(r.payload + at, 0, r.size - at);
    if (nul == nullptr) return nullptr;
    *length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (r.payload + at));
    return reinterpret_cast<const char*>(r.payload + at);
}

// Decodes each field no newer than taken from words at base into record at the field's offset,
// resolving references against link. It fails only on a reference that does not fit the payload.
// Fields read before that failure stay in record.
bool read_fields(const reader& r, const prp_layout_t& layout, int taken, uint8_t* record, uint64_t base,
                 uint64_t link) {
    for (size_t i = 0; i < layout.field_count; ++i) {
        const prp_field_t& f = layout.fields[i];
        if (f.version > taken) continue;
        uint64_t word = base + 4 * uint64_t{f.word};
        uint8_t* value = record + f.offset;
        switch (f.kind) {
        case PRP_FIELD_WORDS:
            std::memcpy(value, r.payload + word, 4 * size_t{f.n});
            break;
        case PRP_FIELD_BOOLS:
            for (uint16_t j = 0; j < f.n; ++j) value[j] = word_at(r, word + 4 * j) != 0 ? 1 : 0;
            break;
        case PRP_FIELD_WIDE:
            for (uint16_t j = 0; j < f.n; ++j) {
                // The first word of each pair is the high half: words 0x1 then 0x2 give
                // 0x0000000100000002.
                uint64_t high = word_at(r, word + 8 * j);
                store<uint64_t>(value + 8 * j, high << 32 | word_at(r, word + 8 * j + 4));
            }
            break;
        case PRP_FIELD_STR: {
            size_t length;
            const char* text = string_at(r, link, word_at(r, word), &length);
            if (text == nullptr) return false;
            // The record slot holds f.n bytes, so a longer string is cut to leave room for the
            // NUL: with f.n = 8, "calibrate" becomes "calibra".
            if (length > f.n - 1u) length = f.n - 1u;
            std::memcpy(value, text, length);
            value[length] = 0;
            break;
        }
        case PRP_FIELD_TEXT: {
            size_t length;
            const char* text = string_at(r, link, word_at(r, word), &length);
            if (text == nullptr) return false;
            // No copy is made: the record gets a pointer to the string inside the payload, whose
            // NUL was just found.
            store(value, text);
            break;
        }
        case PRP_FIELD_BLOB: {
            uint32_t size = word_at(r, word);
            uint32_t offset = word_at(r, word + 4);
            // Either word zero is no data; the size goes with the pointer so
            // that nobody walks size bytes from NULL.
            const void* data = nullptr;
            uint64_t at;
            if (size != 0 && offset != 0) {
                if (!target(r, link, offset, size, &at)) return false;
                data = r.payload + at;
            }
            store(value, data);
            store<uint64_t>(record + f.offset2, data != nullptr ? size : 0);
            break;
        }
        case PRP_FIELD_ARRAY: {
            const prp_layout_t& element = *f.element;
            // The count word is read as signed, and a negative count is taken as an empty array.
            int32_t count = static_cast<int32_t>(word_at(r, word));
            if (count < 0) count = 0;
            uint64_t at = 0;
            // Each element spans its layout's version-0 length, and the whole run must fit at the
            // reference before any element is read: 3 elements of 12 bytes need 36 bytes.
            uint64_t stride = element.lengths[0];
            if (count > 0 && !target(r, link, word_at(r, word + 4), stride * static_cast<uint32_t>(count), &at)) {
                return false;
            }
            int32_t kept = 0;
            // Once f.n elements are kept, the record's array is full and the remaining elements
            // are not read.
            for (int32_t j = 0; j < count && kept < f.n; ++j) {
                uint64_t element_at = at + stride * static_cast<uint32_t>(j);
                // With a non-zero filter, an element whose first word is filter or more is skipped
                // and takes no slot, so kept can be lower than count.
                if (f.filter != 0 && word_at(r, element_at) >= f.filter) continue;
                // Elements are read at version 0 only, and their references are measured from the
                // enclosing block's link slot.
                if (!read_fields(r, element, 0, value + size_t{element.element_size} * kept, element_at, link)) {
                    return false;
                }
                ++kept;
            }
            // The stored number is kept, not the announced count.
            store(record + f.offset2, kept);
            break;
        }
        case PRP_FIELD_COUNT: {
            int32_t count = static_cast<int32_t>(word_at(r, word));
            // The count is clamped into 0..f.n: -3 gives 0, and with f.n = 10 a count of 12 gives
            // 10.
            store<int32_t>(value, count < 0 ? 0 : count > f.n ? f.n : count);
            break;
        }
        }
    }
    return true;
}

// The newest version whose words both the block and this reader have.
int taken_version(const prp_layout_t& layout, int version, uint32_t length) {
    // Every version up to the reader's is tried, so a version with length 0 is skipped rather than
    // ending the search. Example: lengths 16, 20, 0, 28, reader version 3, block of 24 bytes: v1
    // fits, v2 has no length, v3 needs 28, so taken is 1.
    int taken = 0;
    for (int v = 1; v < 4 && v <= version; ++v) {
        if (layout.lengths[v] != 0 && length >= layout.lengths[v]) taken = v;
    }
    return taken;
}

// A null layout fails the read just as a short block does.
bool read_block(reader& r, const prp_layout_t* layout, void* record) {
    block_view block;
    if (layout == nullptr || !next_block(r, layout->lengths[0], &block)) return false;
    int taken = taken_version(*layout, r.version, block.length);
    auto* bytes = static_cast<uint8_t*>(record);
    if (!read_fields(r, *layout, taken, bytes, block.at, block.link)) return false;
    // The hook runs only after every field was read, and it receives the version taken.
    if (layout->after_read != nullptr) layout->after_read(bytes, taken);
    return true;
}

// An operation block of length 4 + 4 * count words.
bool read_words(reader& r, uint32_t* words, uint32_t count) {
    block_view block;
    // The block must hold its length word plus count words, so a count of 2 needs at least 12
    // bytes.
    if (!next_block(r, 4 * (count + 1), &block)) return false;
    for (uint32_t i = 0; i < count; ++i) words[i] = word_at(r, block.at + 4 * (i + 1));
    return true;
}

bool read_property(reader& r, prp_property_enum_t* property, prp_property_union_t* value) {
    uint32_t word;
    if (!read_words(r, &word, 1)) return false;
    *property = static_cast<prp_property_enum_t>(word);
    // The property word from the first block picks the layout used to decode the second block into
    // value.
    return read_block(r, prp_property_layout(word), value);
}

bool read_enumeration(reader& r, prp_property_enumeration_response_t* response) {
    uint32_t words[3];
    if (!read_words(r, words, 3)) return false;
    response->status = static_cast<prp_error_enum_t>(words[0]);
    response->property = static_cast<prp_property_enum_t>(words[1]);
    bool frequency = words[1] == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    // Only the invalid property and the frequency property may be enumerated; any other property
    // fails the decode.
    if (words[1] != PRP_PROPERTY_ENUM_INVALID && !frequency) return false;
    // Every announced block is walked; only the first ones fit the record.
    int32_t count = static_cast<int32_t>(words[2]);
    if (count < 0) count = 0;
    for (int32_t i = 0; i < count; ++i) {
        block_view block;
        // A frequency entry needs 8 bytes: its length word, then a word whose bits are taken
        // unchanged as a float.
        if (!next_block(r, frequency ? 8 : 4, &block)) return false;
        if (frequency && i < PRP_ENUMERATION_CAPACITY) {
            response->values[i].advanced_gaze_output_frequency = std::bit_cast<float>(word_at(r, block.at + 4));
        }
    }
    // The reported count is the number of entries stored, not the number of blocks walked.
    response->count = count < PRP_ENUMERATION_CAPACITY ? count : PRP_ENUMERATION_CAPACITY;
    return true;
}

bool read_operation(reader& r, prp_message_t* message) {
    prp_operation_union_t& p = message->payload;
    uint32_t words[2];
    // Each case consumes its blocks in a fixed order, and the first failure ends the decode.
    switch (message->operation) {
    // All three operations carry one property word, stored through property_get_request.
    case PRP_OPERATION_ENUM_INVALID_OPERATION:
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
        if (!read_words(r, words, 1)) return false;
        p.property_get_request.property = static_cast<prp_property_enum_t>(words[0]);
        return true;
    case PRP_OPERATION_ENUM_STREAM_PACKAGE:
        if (!read_words(r, words, 1)) return false;
        p.stream_package.stream = static_cast<prp_stream_enum_t>(words[0]);
        return read_block(r, prp_stream_layout(words[0]), &p.stream_package.data);
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
        return read_property(r, &p.property_notification.property, &p.property_notification.value);
    case PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE:
        if (!read_words(r, words, 2)) return false;
        p.property_set_response.status = static_cast<prp_error_enum_t>(words[0]);
        p.property_set_response.property = static_cast<prp_property_enum_t>(words[1]);
        return true;
    case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE:
        if (!read_words(r, words, 2)) return false;
        p.property_get_response.status = static_cast<prp_error_enum_t>(words[0]);
        p.property_get_response.property = static_cast<prp_property_enum_t>(words[1]);
        return read_block(r, prp_property_layout(words[1]), &p.property_get_response.value);
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE:
        return read_enumeration(r, &p.property_enumeration_response);
    case PRP_OPERATION_ENUM_COMMAND_REQUEST:
        if (!read_words(r, words, 1)) return false;
        p.command_request.command = static_cast<prp_command_enum_t>(words[0]);
        return read_block(r, prp_command_request_layout(words[0]), &p.command_request.request);
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE: {
        prp_command_response_t& response = p.command_response;
        if (!read_words(r, words, 2)) return false;
        response.status = static_cast<prp_error_enum_t>(words[0]);
        response.command = static_cast<prp_command_enum_t>(words[1]);
        if (!read_block(r, prp_command_response_layout(words[1]), &response.response)) return false;
        // Only notification start carries one more block: the started property's value, whose
        // layout comes from the property just decoded.
        if (response.command != PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START) return true;
        auto& started = response.response.property_notifications_start;
        return read_block(r, prp_property_layout(started.property), &started.value);
    }
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        if (!read_words(r, words, 1)) return false;
        p.compound_stream_package.stream = static_cast<prp_compound_stream_enum_t>(words[0]);
        return read_block(r, prp_compound_stream_layout(words[0]), &p.compound_stream_package.data);
    // Any operation without a case here fails the decode.
    default:
        return false;
    }
}

// Every decode failure after the parameter checks goes through here, so each one is logged under
// the same name.
prp_error_t invalid_data(logging_setup log) {
    PRP_LOG_FAILURE(log, "prp_deserialize_version", PRP_ERROR_INVALID_DATA);
    return PRP_ERROR_INVALID_DATA;
}

}  // namespace

prp_error_t prp_deserialize_version(int version, const void* data, size_t size, prp_message_t* message,
                                    size_t* consumed, logging_setup log) {
    // This failure is not logged, because there is no callback to log it with.
    if (log.log == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (data == nullptr || message == nullptr || consumed == nullptr) {
        PRP_LOG_FAILURE(log, "prp_deserialize_version", PRP_ERROR_INVALID_PARAMETER);
        return PRP_ERROR_INVALID_PARAMETER;
    }
    *consumed = 0;
    size_t whole = 0;
    // consumed is already 0, so every failure below leaves it 0 and the caller drops no bytes.
    const prp_error_t framed = prp_frame_size(data, size, &whole);
    // An incomplete frame is neither logged nor invalid: the caller adds bytes and calls again
    // with the same data.
    if (framed == PRP_ERROR_NEED_MORE_DATA) return framed;
    if (framed != PRP_ERROR_NO_ERROR) return invalid_data(log);
    const uint64_t n = whole - PRP_FRAME_HEADER_SIZE;

    reader r{static_cast<const uint8_t*>(data) + PRP_FRAME_HEADER_SIZE, n, version, 0};
    // The chain is checked whole before anything is decoded; every later position read relies on
    // it.
    if (!chain_is_whole(r)) return invalid_data(log);

    // message is reset only once the frame and chain pass, so a later failure may leave it partly
    // filled.
    prp_init_message(message);
    uint32_t words[2];
    if (!read_words(r, words, 2)) return invalid_data(log);
    message->transaction_id = words[0];
    message->operation = static_cast<prp_operation_enum_t>(words[1]);
    // On success the whole frame counts as consumed, even if blocks remain after those the
    // operation read.
    if (words[1] >= PRP_OPERATIONCOUNT || !read_operation(r, message)) return invalid_data(log);
    *consumed = n + PRP_FRAME_HEADER_SIZE;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_deserialize(const void* data, size_t size, prp_message_t* message, size_t* consumed,
                            logging_setup log) {
    // Decodes with the newest version; taken_version still lowers it for each block to what that
    // block holds.
    return prp_deserialize_version(PRP_PROTOCOL_VERSION_LATEST, data, size, message, consumed, log);
}

prp_error_t prp_frame_size(const void* data, size_t size, size_t* out) {
    if (data == nullptr || out == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    // A header alone is never enough; at least one byte must follow it.
    if (size <= PRP_FRAME_HEADER_SIZE) return PRP_ERROR_NEED_MORE_DATA;
    uint32_t header[3];
    std::memcpy(header, data, sizeof header);
    // The check word must equal the length XOR the magic, so a corrupted length word is rejected
    // before it is trusted.
    if (header[0] != PRP_MAGIC || header[2] != (header[1] ^ PRP_MAGIC)) return PRP_ERROR_INVALID_DATA;
    const uint64_t n = header[1];
    // Waiting for more would only end at the accumulator's refusal.
    if (n + PRP_FRAME_HEADER_SIZE > PRP_MAX_MESSAGE_SIZE) return PRP_ERROR_INVALID_DATA;
    if (n + PRP_FRAME_HEADER_SIZE > size) return PRP_ERROR_NEED_MORE_DATA;
    // A payload needs at least 4 bytes, the room for the chain's terminating zero word.
    if (n < 4) return PRP_ERROR_INVALID_DATA;
    *out = static_cast<size_t>(n) + PRP_FRAME_HEADER_SIZE;
    return PRP_ERROR_NO_ERROR;
}

// Only the length word is read, without testing the magic or check word; announced_size in the
// accumulator tests both before trusting the result.
prp_error_t prp_peek_message_size(const void* data, size_t size, size_t* out) {
    if (data == nullptr || out == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (size <= PRP_FRAME_HEADER_SIZE) return PRP_ERROR_NEED_MORE_DATA;
    uint32_t length;
    std::memcpy(&length, static_cast<const uint8_t*>(data) + 4, 4);
    *out = size_t{length} + PRP_FRAME_HEADER_SIZE;
    return PRP_ERROR_NO_ERROR;
}
