// The writer: one pass over the message into the caller's fixed buffer, block
// after block, each block's strings, blobs and arrays behind its link slot.
#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "prp_layouts.h"

static_assert(std::endian::native == std::endian::little, "the wire is little-endian and so is the host");

namespace {

constexpr uint64_t kMaxPayload = PRP_MAX_MESSAGE_SIZE - PRP_FRAME_HEADER_SIZE;

// Writer state. capacity is the buffer size minus 16 (the frame header and
// the four spare bytes), never more than the largest message allows.
struct prot_buffer_t {
    uint8_t* data;  // the payload area: the output buffer plus 12
    uint32_t capacity;
    uint32_t used;
    bool link_pending;
    uint32_t last_link;
    bool too_large;  // a reservation passed the largest message
};

// A reservation that would take used to used_after does not fit. A sender
// that doubles its buffer on "too small" must hear "too large" at the first
// reservation that leaves no room for the terminator within the largest
// message, whatever its buffer's size: otherwise it grows and re-encodes up
// to twice the limit before it stops. Compared without adding: a size near
// 2^64 must not wrap into one that seems to fit.
prp_error_t out_of_room(prot_buffer_t& buf, uint64_t used_after) {
    if (used_after <= kMaxPayload - 4) return PRP_ERROR_BUFFER_TOO_SMALL;
    buf.too_large = true;
    return PRP_ERROR_INTERNAL;
}

void put32(prot_buffer_t& buf, uint64_t at, uint32_t value) { std::memcpy(buf.data + at, &value, 4); }

template <typename T>
T load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// Reserves a block of size bytes and its link slot, resolving the previous
// link slot; the block and the slot are zeroed, the block's length written.
prp_error_t get_block(prot_buffer_t& buf, uint32_t size, uint64_t* at) {
    if (buf.link_pending) {
        put32(buf, buf.last_link, buf.used - buf.last_link);
        buf.link_pending = false;
    }
    uint64_t end = buf.used + round4(size);
    if (end + 4 > buf.capacity) return out_of_room(buf, end + 4);
    *at = buf.used;
    std::memset(buf.data + buf.used, 0, end + 4 - buf.used);
    put32(buf, *at, size);
    buf.used = static_cast<uint32_t>(end + 4);
    buf.last_link = static_cast<uint32_t>(end);
    buf.link_pending = true;
    return PRP_ERROR_NO_ERROR;
}

// Reserves out-of-line room behind the current block, pad bytes zeroed.
prp_error_t reserve(prot_buffer_t& buf, uint64_t bytes, uint64_t* at) {
    // A size near 2^64 would round to nothing.
    if (bytes > kMaxPayload) return out_of_room(buf, bytes);
    uint64_t need = round4(bytes);
    if (buf.used + need > buf.capacity) return out_of_room(buf, buf.used + need);
    *at = buf.used;
    std::memset(buf.data + buf.used, 0, need);
    buf.used = static_cast<uint32_t>(buf.used + need);
    return PRP_ERROR_NO_ERROR;
}

// The offset from the current block's link slot, as every reference holds it.
uint32_t reference(const prot_buffer_t& buf, uint64_t at) { return static_cast<uint32_t>(at - buf.last_link); }

prp_error_t write_string(prot_buffer_t& buf, const char* text, size_t length, uint64_t word) {
    uint64_t at;
    prp_error_t result = reserve(buf, uint64_t{length} + 1, &at);
    if (result != PRP_ERROR_NO_ERROR) return result;
    std::memcpy(buf.data + at, text, length);
    put32(buf, word, reference(buf, at));
    return PRP_ERROR_NO_ERROR;
}

// Writes the layout's fields (those up to version) of record into the words
// at base, appending their out-of-line bytes in field order.
prp_error_t write_fields(prot_buffer_t& buf, const prp_layout_t& layout, int version, const uint8_t* record,
                         uint64_t base) {
    for (size_t i = 0; i < layout.field_count; ++i) {
        const prp_field_t& f = layout.fields[i];
        if (f.version > version) continue;
        uint64_t word = base + 4 * uint64_t{f.word};
        const uint8_t* value = record + f.offset;
        prp_error_t result = PRP_ERROR_NO_ERROR;
        switch (f.kind) {
        case PRP_FIELD_WORDS:
            std::memcpy(buf.data + word, value, 4 * size_t{f.n});
            break;
        case PRP_FIELD_BOOLS:
            for (uint16_t j = 0; j < f.n; ++j) put32(buf, word + 4 * j, value[j] != 0 ? 1 : 0);
            break;
        case PRP_FIELD_WIDE:
            for (uint16_t j = 0; j < f.n; ++j) {
                uint64_t v = load<uint64_t>(value + 8 * j);
                put32(buf, word + 8 * j, static_cast<uint32_t>(v >> 32));
                put32(buf, word + 8 * j + 4, static_cast<uint32_t>(v));
            }
            break;
        case PRP_FIELD_STR: {
            // Only within the array: a record text without its NUL is cut.
            const char* text = reinterpret_cast<const char*>(value);
            result = write_string(buf, text, strnlen(text, f.n - 1u), word);
            break;
        }
        case PRP_FIELD_TEXT: {
            // Readers take every entry's text as a string: NULL goes as "".
            const char* text = load<const char*>(value);
            if (text == nullptr) text = "";
            result = write_string(buf, text, std::strlen(text), word);
            break;
        }
        case PRP_FIELD_BLOB: {
            const void* data = load<const void*>(value);
            uint64_t size = load<uint64_t>(record + f.offset2);
            if (data == nullptr || size == 0) break;  // two zero words
            uint64_t at;
            result = reserve(buf, size, &at);
            if (result != PRP_ERROR_NO_ERROR) break;
            std::memcpy(buf.data + at, data, size);
            put32(buf, word, static_cast<uint32_t>(size));
            put32(buf, word + 4, reference(buf, at));
            break;
        }
        case PRP_FIELD_ARRAY: {
            const prp_layout_t& element = *f.element;
            int32_t count = load<int32_t>(record + f.offset2);
            count = count < 0 ? 0 : count > f.n ? f.n : count;
            uint64_t at;
            result = reserve(buf, uint64_t{element.lengths[0]} * static_cast<uint32_t>(count), &at);
            if (result != PRP_ERROR_NO_ERROR) break;
            put32(buf, word, static_cast<uint32_t>(count));
            put32(buf, word + 4, reference(buf, at));
            for (int32_t j = 0; j < count && result == PRP_ERROR_NO_ERROR; ++j) {
                result = write_fields(buf, element, 0, value + size_t{element.element_size} * j,
                                      at + uint64_t{element.lengths[0]} * j);
            }
            break;
        }
        case PRP_FIELD_COUNT: {
            int32_t count = load<int32_t>(value);
            put32(buf, word, static_cast<uint32_t>(count < 0 ? 0 : count > f.n ? f.n : count));
            break;
        }
        }
        if (result != PRP_ERROR_NO_ERROR) return result;
    }
    return PRP_ERROR_NO_ERROR;
}

prp_error_t write_block(prot_buffer_t& buf, const prp_layout_t& layout, int version, const void* record) {
    int chosen = prp_layout_version(layout, version);
    uint64_t at;
    prp_error_t result = get_block(buf, layout.lengths[chosen], &at);
    if (result != PRP_ERROR_NO_ERROR) return result;
    return write_fields(buf, layout, chosen, static_cast<const uint8_t*>(record), at);
}

// An operation block: its length and up to three words.
prp_error_t write_words(prot_buffer_t& buf, std::initializer_list<uint32_t> words) {
    uint64_t at;
    prp_error_t result = get_block(buf, static_cast<uint32_t>(4 * (words.size() + 1)), &at);
    if (result != PRP_ERROR_NO_ERROR) return result;
    for (uint32_t w : words) put32(buf, at += 4, w);
    return PRP_ERROR_NO_ERROR;
}

// Content without an encoding is a caller's fault: it is logged where found.
prp_error_t unencodable(logging_setup log, const char* function) {
    PRP_LOG_FAILURE(log, function, PRP_ERROR_INTERNAL);
    return PRP_ERROR_INTERNAL;
}

prp_error_t serialize_property(prot_buffer_t& buf, int version, prp_property_enum_t property,
                               const prp_property_union_t& value, logging_setup log) {
    const prp_layout_t* layout = prp_property_layout(property);
    if (layout == nullptr) return unencodable(log, "serialize_property");
    return write_block(buf, *layout, version, &value);
}

prp_error_t serialize_enumerable_property(prot_buffer_t& buf, const prp_property_enumeration_response_t& response,
                                          logging_setup log) {
    bool frequency = response.property == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    if (response.property != PRP_PROPERTY_ENUM_INVALID && !frequency) {
        return unencodable(log, "serialize_enumerable_property");
    }
    int32_t count = response.count;
    count = count < 0 ? 0 : count > PRP_ENUMERATION_CAPACITY ? PRP_ENUMERATION_CAPACITY : count;
    prp_error_t result = write_words(buf, {response.status, response.property, static_cast<uint32_t>(count)});
    for (int32_t i = 0; i < count && result == PRP_ERROR_NO_ERROR; ++i) {
        if (frequency) {
            result = write_words(buf, {std::bit_cast<uint32_t>(response.values[i].advanced_gaze_output_frequency)});
        } else {
            result = write_words(buf, {});
        }
    }
    return result;
}

prp_error_t serialize_stream_package(prot_buffer_t& buf, int version, const prp_stream_package_t& package,
                                     logging_setup log) {
    prp_error_t result = write_words(buf, {package.stream});
    if (result != PRP_ERROR_NO_ERROR) return result;
    const prp_layout_t* layout = prp_stream_layout(package.stream);
    if (layout == nullptr) return unencodable(log, "serialize_stream_package");
    return write_block(buf, *layout, version, &package.data);
}

prp_error_t serialize_compound_stream_package(prot_buffer_t& buf, int version,
                                              const prp_compound_stream_package_t& package, logging_setup log) {
    prp_error_t result = write_words(buf, {package.stream});
    if (result != PRP_ERROR_NO_ERROR) return result;
    const prp_layout_t* layout = prp_compound_stream_layout(package.stream);
    if (layout == nullptr) return unencodable(log, "serialize_compound_stream_package");
    return write_block(buf, *layout, version, &package.data);
}

prp_error_t serialize_command_request(prot_buffer_t& buf, int version, const prp_command_request_t& request,
                                      logging_setup log) {
    prp_error_t result = write_words(buf, {request.command});
    if (result != PRP_ERROR_NO_ERROR) return result;
    const prp_layout_t* layout = prp_command_request_layout(request.command);
    if (layout == nullptr) return unencodable(log, "serialize_command_request");
    return write_block(buf, *layout, version, &request.request);
}

prp_error_t serialize_command_response(prot_buffer_t& buf, int version, const prp_command_response_t& response,
                                       logging_setup log) {
    prp_error_t result = write_words(buf, {response.status, response.command});
    if (result != PRP_ERROR_NO_ERROR) return result;
    const prp_layout_t* layout = prp_command_response_layout(response.command);
    if (layout == nullptr) return unencodable(log, "serialize_command_response");
    result = write_block(buf, *layout, version, &response.response);
    if (result != PRP_ERROR_NO_ERROR || response.command != PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START) {
        return result;
    }
    const auto& started = response.response.property_notifications_start;
    return serialize_property(buf, version, started.property, started.value, log);
}

prp_error_t serialize_operation(prot_buffer_t& buf, int version, const prp_message_t& message, logging_setup log) {
    const prp_operation_union_t& p = message.payload;
    switch (message.operation) {
    case PRP_OPERATION_ENUM_INVALID_OPERATION:
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST:
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
        return write_words(buf, {p.property_get_request.property});
    case PRP_OPERATION_ENUM_STREAM_PACKAGE:
        return serialize_stream_package(buf, version, p.stream_package, log);
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST: {
        // Both members are a property followed by its value.
        const prp_property_notification_t& n = p.property_notification;
        prp_error_t result = write_words(buf, {n.property});
        if (result != PRP_ERROR_NO_ERROR) return result;
        return serialize_property(buf, version, n.property, n.value, log);
    }
    case PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE:
        return write_words(buf, {p.property_set_response.status, p.property_set_response.property});
    case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE: {
        const prp_property_get_response_t& r = p.property_get_response;
        prp_error_t result = write_words(buf, {r.status, r.property});
        if (result != PRP_ERROR_NO_ERROR) return result;
        return serialize_property(buf, version, r.property, r.value, log);
    }
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE:
        return serialize_enumerable_property(buf, p.property_enumeration_response, log);
    case PRP_OPERATION_ENUM_COMMAND_REQUEST:
        return serialize_command_request(buf, version, p.command_request, log);
    case PRP_OPERATION_ENUM_COMMAND_RESPONSE:
        return serialize_command_response(buf, version, p.command_response, log);
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        return serialize_compound_stream_package(buf, version, p.compound_stream_package, log);
    default:
        return unencodable(log, "serialize_operation");
    }
}

}  // namespace

prp_error_t prp_serialize_version(int version, const prp_message_t* message, size_t buffer_size, void* buffer,
                                  size_t* written, logging_setup log) {
    if (log.log == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (message == nullptr || buffer == nullptr || written == nullptr) {
        PRP_LOG_FAILURE(log, "prp_serialize_version", PRP_ERROR_INVALID_PARAMETER);
        return PRP_ERROR_INVALID_PARAMETER;
    }
    if (buffer_size < 32) return PRP_ERROR_BUFFER_TOO_SMALL;

    auto* out = static_cast<uint8_t*>(buffer);
    prot_buffer_t buf{};
    buf.data = out + PRP_FRAME_HEADER_SIZE;
    buf.capacity = static_cast<uint32_t>(std::min<uint64_t>(buffer_size - 16, kMaxPayload));

    put32(buf, 0, 12);
    put32(buf, 4, message->transaction_id);
    put32(buf, 8, message->operation);
    put32(buf, 12, 0);
    buf.used = 16;
    buf.last_link = 12;
    buf.link_pending = true;

    prp_error_t result = serialize_operation(buf, version, *message, log);
    if (result == PRP_ERROR_NO_ERROR) {
        put32(buf, buf.last_link, buf.used - buf.last_link);
        buf.link_pending = false;
        if (uint64_t{buf.used} + 4 > buf.capacity) result = out_of_room(buf, buf.used);
    }
    if (result != PRP_ERROR_NO_ERROR) {
        // Only a refusal for size is left unlogged by the step that found it.
        if (buf.too_large) {
            PRP_LOG_FAILURE(log, "prp_serialize_version", result);
        }
        return result;
    }
    put32(buf, buf.used, 0);
    uint32_t n = buf.used + 4;
    uint32_t header[3] = {PRP_MAGIC, n, n ^ PRP_MAGIC};
    std::memcpy(out, header, sizeof header);
    *written = size_t{n} + PRP_FRAME_HEADER_SIZE;
    return PRP_ERROR_NO_ERROR;
}

prp_error_t prp_serialize(const prp_message_t* message, size_t buffer_size, void* buffer, size_t* written,
                          logging_setup log) {
    return prp_serialize_version(PRP_PROTOCOL_VERSION_LATEST, message, buffer_size, buffer, written, log);
}
