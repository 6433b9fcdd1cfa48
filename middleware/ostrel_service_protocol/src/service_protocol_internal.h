// The context's layout and the pieces that the builders and the parser share:
// the allocator adapter, the error entry and the frame writer.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <new>

#include "log_builder.h"
#include "service_protocol.h"
#include "service_protocol_receive.h"

constexpr uint32_t OXSP_MAGIC = 0x7073786fu;  // "oxsp" read as a little-endian word
constexpr size_t OXSP_FRAME_HEADER_SIZE = 12;
constexpr size_t OXSP_INITIAL_BUFFER_SIZE = 4096;

// Hands every block of the flatbuffer builder to the context's allocator. A
// failure throws: the builder has no other way to stop, and the message
// builder catches it, resets the builder and reports 4.
class oxsp_builder_allocator final : public flatbuffers::Allocator {
public:
    explicit oxsp_builder_allocator(const oxsp_custom_alloc_t* allocator) : allocator_(allocator) {}
    uint8_t* allocate(size_t size) override {
        void* block = allocator_->alloc(allocator_->user_data, size);
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<uint8_t*>(block);
    }
    void deallocate(uint8_t* block, size_t) override { allocator_->free(allocator_->user_data, block); }

private:
    const oxsp_custom_alloc_t* allocator_;
};

struct oxsp_context_t {
    oxsp_custom_alloc_t allocator;  // the caller's, or the heap's
    logging_setup log;
    oxsp_builder_allocator builder_allocator{&allocator};
    flatbuffers::FlatBufferBuilder builder{1024, &builder_allocator};
    uint8_t* send_buffer = nullptr;
    size_t send_capacity = 0;
    uint8_t* receive_buffer = nullptr;
    size_t receive_capacity = 0;
    size_t receive_held = 0;
};
static_assert(sizeof(oxsp_context_t) <= OXSP_CONTEXT_MIN_SIZE, "the context must fit the caller's memory");
static_assert(alignof(oxsp_context_t) <= alignof(void*), "callers give pointer-aligned memory");

// One error entry: level error, tag "OXSP", "name (code)", with file, line and
// function as metadata. Returns the error.
oxsp_error_t oxsp_report(const logging_setup& log, oxsp_error_t error, const char* file, const char* function,
                         int line);
#define OXSP_REPORT(log, error, function) oxsp_report((log), (error), log_file_base_name(__FILE__), (function), __LINE__)

// Frames the bytes into the send buffer (growing it to max(2 x capacity,
// need) when they do not fit) and hands the frame to the receiver. 2 for more
// than OXSP_MAX_FRAME_PAYLOAD bytes, which no parser of this protocol takes,
// and 4 when the buffer cannot grow: the receiver is then not called.
oxsp_error_t oxsp_write_frame(oxsp_context_t* context, const uint8_t* data, size_t size,
                              oxsp_data_receiver_t receiver, void* user_data);

// Value rules both directions share: what the builders put on the wire and
// what the parser hands out, so that a peer's out-of-range value reads the
// same as one of ours.
inline uint32_t oxsp_wire_status(uint32_t error) { return error <= 7 ? error : 1; }
inline uint32_t oxsp_wire_one_flag(uint32_t value) { return value == 1 ? 1 : 0; }
inline uint32_t oxsp_wire_profile_value(uint32_t value) { return value == 1 || value == 2 ? value : 0; }
inline uint32_t oxsp_wire_presence(uint32_t status) { return status == 1 || status == 2 ? status : 0; }

inline void oxsp_put_u32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t oxsp_get_u32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
