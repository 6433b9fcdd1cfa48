// The OXSP context, its allocation glue, the frame writer and one builder per
// message kind.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "service_protocol_generated.h"
#include "service_protocol_internal.h"

namespace {

// The allocator the flatcc wrappers below read on every call. Each thread has its own copy.
// Context creation, destruction, frame writing and each build store a context's allocator here
// first, so the wrappers follow whichever context was used last on the calling thread.
thread_local const oxsp_custom_alloc_t* tls_allocator = nullptr;

// The default pair used when oxsp_context_create gets no allocator. Both ignore the user-data
// argument and go straight to the C heap.
void* heap_alloc(void*, size_t size) { return std::malloc(size); }
void heap_free(void*, void* block) { std::free(block); }

}  // namespace

// Maps each of the five listed codes to its own enumerator name for log text. Any other value
// falls through the switch to the final return.
const char* oxsp_string_from_error(oxsp_error_t error) {
    switch (error) {
    case OXSP_ERROR_NO_ERROR: return "OXSP_ERROR_NO_ERROR";
    case OXSP_ERROR_NEED_MORE_DATA: return "OXSP_ERROR_NEED_MORE_DATA";
    case OXSP_ERROR_INVALID_PARAMETER: return "OXSP_ERROR_INVALID_PARAMETER";
    case OXSP_ERROR_INVALID_DATA: return "OXSP_ERROR_INVALID_DATA";
    case OXSP_ERROR_ALLOCATION_FAILED: return "OXSP_ERROR_ALLOCATION_FAILED";
    }
    return "";
}

// Logs at error level under the "OXSP" tag with the error's name and its raw code as eight hex
// digits, so a code of 3 prints as 00000003. It hands back the same code, so a caller can report
// and return in one expression.
oxsp_error_t oxsp_report(const logging_setup& log, oxsp_error_t error, const char* file, const char* function,
                         int line) {
    log_builder(log, LOGGING_LEVEL_ERROR, create_tags(0, "OXSP", nullptr), nullptr, file, function, line,
                "%s (%08x)", oxsp_string_from_error(error), static_cast<unsigned>(error));
    return error;
}

// ---- Thread-local allocation hooks ----

bool oxsp_flatcc_set_custom_alloc_tls(const oxsp_custom_alloc_t* allocator) {
    // Only the pointer is stored; the struct is not copied. A null pointer makes every wrapper
    // below return null or do nothing until another allocator is set. The result is always true.
    tls_allocator = allocator;
    return true;
}

// Prefixes each block with an 8-byte header that holds the requested size, which the realloc
// wrapper needs to know how much to copy. For size 24 it asks the allocator for 32 bytes, writes
// 24 into the first 8 and returns the address 8 bytes in.
void* oxsp_flatcc_malloc_wrapper(size_t size) {
    const oxsp_custom_alloc_t* allocator = tls_allocator;
    // Refusing sizes within 8 of the maximum keeps size + 8 from wrapping around to a tiny
    // allocation.
    if (allocator == nullptr || size > std::numeric_limits<size_t>::max() - 8) return nullptr;
    auto* block = static_cast<uint8_t*>(allocator->alloc(allocator->user_data, size + 8));
    if (block == nullptr) return nullptr;
    uint64_t stored = size;
    // memcpy writes the header without needing any particular alignment of the block.
    std::memcpy(block, &stored, 8);
    return block + 8;
}

// Steps back over the 8-byte header to hand the allocator the address it returned, so the pointer
// must come from the malloc wrapper. The block is released through whatever allocator the thread
// holds now. A null pointer is ignored.
void oxsp_flatcc_free_wrapper(void* pointer) {
    const oxsp_custom_alloc_t* allocator = tls_allocator;
    if (allocator == nullptr || pointer == nullptr) return;
    allocator->free(allocator->user_data, static_cast<uint8_t*>(pointer) - 8);
}

// Always moves the data to a fresh block: it allocates, copies the smaller of the old and new
// sizes, then frees the old block. Growing a 24-byte block to 100 copies 24 bytes; shrinking it to
// 10 copies 10.
void* oxsp_flatcc_realloc_wrapper(void* pointer, size_t size) {
    void* fresh = oxsp_flatcc_malloc_wrapper(size);
    // If the allocation fails, null comes back and the old block is left untouched. A null old
    // pointer makes this a plain allocation.
    if (fresh == nullptr || pointer == nullptr) return fresh;
    uint64_t old_size;
    // Reads the size that the malloc wrapper stored just before the data.
    std::memcpy(&old_size, static_cast<uint8_t*>(pointer) - 8, 8);
    std::memcpy(fresh, pointer, old_size < size ? static_cast<size_t>(old_size) : size);
    oxsp_flatcc_free_wrapper(pointer);
    return fresh;
}

void* oxsp_flatcc_calloc_wrapper(size_t count, size_t size) {
    // Rejects a count whose product with size would overflow size_t, for example a count above max
    // / 16 with size 16. A size of zero skips the check and requests a zero-byte block, which
    // still gets its header.
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
    void* block = oxsp_flatcc_malloc_wrapper(count * size);
    // Only the caller's bytes are zeroed; the size header in front keeps the value written for it.
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
}

// Stands in for a library allocator, growing or releasing one buffer and returning 0 on success or
// -1 on failure. A zero request frees the buffer and empties it. Otherwise the target size starts
// at a minimum for the kind and doubles until it covers the request. The buffer is then kept, has
// only its recorded length lowered, or is replaced by a fresh block that holds the old contents.
int alloc_func(void* allocation_context, oxsp_alloc_buffer_t* buffer, size_t request, int zero_fill, int kind) {
    const auto* allocator = static_cast<const oxsp_custom_alloc_t*>(allocation_context);
    // A missing allocator or buffer fails before anything is touched.
    if (allocator == nullptr || buffer == nullptr) return -1;
    if (request == 0) {
        // A zero request frees the block and leaves the buffer empty.
        if (buffer->pointer != nullptr) allocator->free(allocator->user_data, buffer->pointer);
        buffer->pointer = nullptr;
        buffer->length = 0;
        return 0;
    }
    // The starting size depends on the kind. For the hash table kind the start is the request
    // itself, so the doubling loop never runs and the size is exactly what was asked.
    size_t n;
    switch (kind) {
    case OXSP_ALLOC_KIND_DATA_STACK: n = 256; break;
    case OXSP_ALLOC_KIND_FRAME_STACK: n = 288; break;
    case OXSP_ALLOC_KIND_HASH_TABLE: n = request; break;
    case OXSP_ALLOC_KIND_USER_STACK: n = 64; break;
    default: n = 32; break;
    }
    // Example: a data stack request of 1000 goes 256, 512, 1024, so n is 1024. A request of 100
    // stays at 256.
    while (n < request) {
        // Stops before a doubling could overflow size_t and reports failure instead.
        if (n > std::numeric_limits<size_t>::max() / 2) return -1;
        n *= 2;
    }
    // A buffer that already covers the request and is at least twice the target is left exactly as
    // it is. With length 4096, request 1000 and n 1024, it returns 0 with no change.
    if (buffer->length >= request && buffer->length / 2 >= n) return 0;
    // A buffer at least as large as the target keeps its block and only records n as its length.
    // For example, length 1500 with n 1024 becomes length 1024 with the same pointer.
    if (buffer->length >= n) {
        buffer->length = n;
        return 0;
    }
    // In every other case a new block of n bytes replaces the old one, so growth always moves the
    // data.
    auto* block = static_cast<uint8_t*>(allocator->alloc(allocator->user_data, n));
    if (block == nullptr) return -1;
    if (buffer->pointer != nullptr) {
        // The old contents, up to the recorded length, are copied over before the old block is
        // released.
        std::memcpy(block, buffer->pointer, buffer->length);
        allocator->free(allocator->user_data, buffer->pointer);
    }
    // With zero_fill set, only the newly added tail from the old length up to n is cleared; the
    // copied prefix keeps its bytes.
    if (zero_fill) std::memset(block + buffer->length, 0, n - buffer->length);
    buffer->pointer = block;
    buffer->length = n;
    return 0;
}

// ---- Context ----

oxsp_error_t oxsp_context_create(oxsp_context_t** context, void* memory, size_t memory_size,
                                 const oxsp_custom_alloc_t* allocator, logging_setup log) {
    // The function name used in every report from this function.
    static constexpr const char* function = "oxsp_context_create";
    // Without a log callback nothing can be reported, so this is the one failure that returns
    // without a report.
    if (log.log == nullptr) return OXSP_ERROR_INVALID_PARAMETER;
    if (context == nullptr) return OXSP_REPORT(log, OXSP_ERROR_INVALID_PARAMETER, function);
    if (memory == nullptr) return OXSP_REPORT(log, OXSP_ERROR_INVALID_PARAMETER, function);
    // The caller supplies the storage the context is built in, and it must be at least
    // OXSP_CONTEXT_MIN_SIZE bytes.
    if (memory_size < OXSP_CONTEXT_MIN_SIZE) return OXSP_REPORT(log, OXSP_ERROR_INVALID_PARAMETER, function);
    // A custom allocator must supply both callbacks, because the context calls both. A null
    // allocator selects the C heap pair.
    if (allocator != nullptr && (allocator->alloc == nullptr || allocator->free == nullptr))
        return OXSP_REPORT(log, OXSP_ERROR_INVALID_PARAMETER, function);
    // The context is constructed in place in the caller's memory, so that memory must first meet
    // pointer alignment.
    if (reinterpret_cast<uintptr_t>(memory) % alignof(void*) != 0)
        return OXSP_REPORT(log, OXSP_ERROR_INVALID_PARAMETER, function);

    // The region starts out all zeros before the context is constructed in it.
    std::memset(memory, 0, OXSP_CONTEXT_MIN_SIZE);
    // Points this thread's flatcc hooks at the caller's allocator, which may be null, before any
    // construction that might allocate.
    oxsp_flatcc_set_custom_alloc_tls(allocator);
    // The context keeps its own copy of the allocator (the caller's or the heap pair) along with
    // the logger. Later calls use this copy, not the caller's struct.
    auto* ctx = new (memory) oxsp_context_t{
        allocator != nullptr ? *allocator : oxsp_custom_alloc_t{nullptr, heap_alloc, heap_free}, log};

    // The send and receive buffers each start at OXSP_INITIAL_BUFFER_SIZE bytes.
    ctx->send_buffer = static_cast<uint8_t*>(ctx->allocator.alloc(ctx->allocator.user_data, OXSP_INITIAL_BUFFER_SIZE));
    if (ctx->send_buffer != nullptr) {
        ctx->receive_buffer =
            static_cast<uint8_t*>(ctx->allocator.alloc(ctx->allocator.user_data, OXSP_INITIAL_BUFFER_SIZE));
        // If the second buffer cannot be allocated, the first is released here, so the failure
        // path below has nothing left to free.
        if (ctx->receive_buffer == nullptr) ctx->allocator.free(ctx->allocator.user_data, ctx->send_buffer);
    }
    // This test catches both failures as long as receive_buffer starts out null, since it is
    // assigned only once the send buffer exists.
    if (ctx->receive_buffer == nullptr) {
        // The context is destroyed and its memory zeroed again, so the caller's region holds no
        // half-built context when the error is returned.
        ctx->~oxsp_context_t();
        std::memset(memory, 0, OXSP_CONTEXT_MIN_SIZE);
        return OXSP_REPORT(log, OXSP_ERROR_ALLOCATION_FAILED, function);
    }
    // Capacities are recorded only on success. The frame writer compares against send_capacity to
    // decide when to grow.
    ctx->send_capacity = OXSP_INITIAL_BUFFER_SIZE;
    ctx->receive_capacity = OXSP_INITIAL_BUFFER_SIZE;
    *context = ctx;
    return OXSP_ERROR_NO_ERROR;
}

// Releases everything the context owns but not the memory it lives in, which stays with the
// caller. The context must not be used afterwards.
oxsp_error_t oxsp_context_destroy(oxsp_context_t* context) {
    if (context == nullptr) return OXSP_ERROR_INVALID_PARAMETER;
    // Sets this thread's hooks to the context's allocator before the builder is reset, so any
    // flatcc release on this thread goes through that allocator.
    oxsp_flatcc_set_custom_alloc_tls(&context->allocator);
    context->builder.Reset();
    context->allocator.free(context->allocator.user_data, context->send_buffer);
    context->allocator.free(context->allocator.user_data, context->receive_buffer);
    // This explicit destructor call pairs with the placement new in oxsp_context_create.
    context->~oxsp_context_t();
    return OXSP_ERROR_NO_ERROR;
}

// ---- Frame writer ----

oxsp_error_t oxsp_write_frame(oxsp_context_t* context, const uint8_t* data, size_t size,
                              oxsp_data_receiver_t receiver, void* user_data) {
    // A frame is three 32-bit words (magic, payload length, and length XOR magic) followed by the
    // payload. It is built in the context's send buffer and passed to the receiver in one call.
    oxsp_flatcc_set_custom_alloc_tls(&context->allocator);
    // Oversized payloads are refused before the buffer is grown.
    if (size > OXSP_MAX_FRAME_PAYLOAD) return OXSP_ERROR_INVALID_PARAMETER;
    const size_t need = size + OXSP_FRAME_HEADER_SIZE;
    if (need > context->send_capacity) {
        // Grows to the larger of the need and double the current capacity. With capacity 1024, a
        // need of 1500 gives 2048 and a need of 5000 gives 5000. Doubling keeps repeated small
        // growths rare.
        const size_t capacity = need > 2 * context->send_capacity ? need : 2 * context->send_capacity;
        auto* grown = static_cast<uint8_t*>(context->allocator.alloc(context->allocator.user_data, capacity));
        // If the allocation fails, the old buffer and its capacity stay valid and in use.
        if (grown == nullptr) return OXSP_ERROR_ALLOCATION_FAILED;
        // The old contents are not copied, because the whole frame is rewritten below.
        context->allocator.free(context->allocator.user_data, context->send_buffer);
        context->send_buffer = grown;
        context->send_capacity = capacity;
    }
    const auto n = static_cast<uint32_t>(size);
    oxsp_put_u32(context->send_buffer, OXSP_MAGIC);
    oxsp_put_u32(context->send_buffer + 4, n);
    // The third word repeats the length XORed with the magic so a reader can cross-check the
    // length word. A length of 0 writes the magic itself here.
    oxsp_put_u32(context->send_buffer + 8, n ^ OXSP_MAGIC);
    // An empty payload skips the copy, so data may be null when size is 0.
    if (size != 0) std::memcpy(context->send_buffer + OXSP_FRAME_HEADER_SIZE, data, size);
    // The receiver sees the send buffer directly. The next frame this context writes reuses and
    // overwrites it, and the receiver's result is not examined.
    receiver(context->send_buffer, need, user_data);
    return OXSP_ERROR_NO_ERROR;
}

// ---- Builders ----

namespace {

using fbb_t = flatbuffers::FlatBufferBuilder;
using body_t = flatbuffers::Offset<void>;

// Conversions of builder arguments to what travels on the wire.
uint32_t wire_change_kind(uint32_t value) { return value <= 2 ? value : 1; }
// Stream values 1 to 14 pass through, and anything else, including 0 and 15, goes out as 0. The
// change-kind mapping just above keeps 0 to 2 and turns any larger value into 1, so 5 becomes 1.
uint32_t wire_stream(uint32_t value) { return value >= 1 && value <= 14 ? value : 0; }
// Device kinds 1 to 3 pass through; any other value goes out as 0.
uint32_t wire_device_kind(uint32_t value) { return value >= 1 && value <= 3 ? value : 0; }
// Command streams count from 1 in these calls and from 0 on the wire: 1 becomes 0 and 8 becomes 7,
// while 0 or 9 become UINT32_MAX.
uint32_t wire_command_stream(uint32_t stream) { return stream >= 1 && stream <= 8 ? stream - 1 : UINT32_MAX; }
// Maps the display-info constant to 0 and the display-area constant to 1. Any other value becomes
// UINT32_MAX.
uint32_t wire_property(uint32_t property) {
    return property == OXSP_PROPERTY_DISPLAY_INFO ? 0 : property == OXSP_PROPERTY_DISPLAY_AREA ? 1 : UINT32_MAX;
}
// Only the low eight bits count: 0x100 reads as false, while 0x101 and 1 read as true.
bool low_byte_set(uint32_t flag) { return (flag & 0xFF) != 0; }
// A timestamp travels as two unsigned 32-bit halves of its 64-bit pattern. 0x0000000100000002
// gives high 1 and low 2, and -1 gives 0xFFFFFFFF for both halves.
uint32_t high_half(int64_t timestamp) { return static_cast<uint32_t>(static_cast<uint64_t>(timestamp) >> 32); }
uint32_t low_half(int64_t timestamp) { return static_cast<uint32_t>(static_cast<uint64_t>(timestamp)); }

// Readiness values above 7 are clamped to 7.
uint32_t flatbuf_device_readiness_from_oxsp_device_readiness(uint32_t readiness) { return readiness <= 7 ? readiness : 7; }
// Tool values 0 to 7 pass through; any larger value goes out as 3.
uint32_t flatbuf_config_tool_from_oxsp_config_tool(uint32_t tool) { return tool <= 7 ? tool : 3; }
// Presence status is mapped through oxsp_wire_presence.
uint32_t flatbuffer_user_presence_status_from_oxsp_user_presence_status(uint32_t status) {
    return oxsp_wire_presence(status);
}

flatbuffers::Offset<flatbuf::Float3> flatbuf_Float3_create(fbb_t& fbb, float x, float y, float z) {
    return flatbuf::CreateFloat3(fbb, x, y, z);
}

// Adapters from the vector structs to the generated table creators. Each vector becomes its own
// table.
flatbuffers::Offset<flatbuf::Float3> float3(fbb_t& fbb, const oxsp_float3_t& p) {
    return flatbuf_Float3_create(fbb, p.x, p.y, p.z);
}
flatbuffers::Offset<flatbuf::Float2> float2(fbb_t& fbb, const oxsp_float2_t& p) {
    return flatbuf::CreateFloat2(fbb, p.x, p.y);
}
// The timestamp table holds the same high/low split that the other messages send inline.
flatbuffers::Offset<flatbuf::TypeTimestamp> timestamp_table(fbb_t& fbb, int64_t timestamp) {
    return flatbuf::CreateTypeTimestamp(fbb, high_half(timestamp), low_half(timestamp));
}

// A text of a fixed-width record: NUL-terminated within its width.
template <size_t N>
flatbuffers::Offset<flatbuffers::String> bounded_text(fbb_t& fbb, const char (&text)[N]) {
    // The length is bounded by the array width, so a record with no NUL in its N bytes yields all
    // N characters. "abc" in a char[16] gives a 3-byte string.
    return fbb.CreateString(text, strnlen(text, N));
}

// A block of the context's allocator for the lifetime of one build.
struct scratch_block {
    // Kept as a reference so the block is freed with the same allocator that made it.
    const oxsp_custom_alloc_t& allocator;
    void* block;
    // A zero size is raised to 1, so the allocator never gets a zero request. Failure throws
    // bad_alloc, which build_message turns into an allocation error after resetting the builder.
    scratch_block(const oxsp_custom_alloc_t& a, size_t size) : allocator(a), block(a.alloc(a.user_data, size ? size : 1)) {
        if (block == nullptr) throw std::bad_alloc();
    }
    // Frees the block on every exit, including when a later table build throws.
    ~scratch_block() { allocator.free(allocator.user_data, block); }
    // Copies are deleted so the block is freed exactly once.
    scratch_block(const scratch_block&) = delete;
    scratch_block& operator=(const scratch_block&) = delete;
};

// A vector of one table per record, in record order. The offsets wait in a
// block of the context's allocator until every table is built.
template <class Table, class Record, class Make>
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<Table>>> table_vector(oxsp_context_t* ctx,
                                                                                  const Record* records,
                                                                                  int32_t count, Make make) {
    fbb_t& fbb = ctx->builder;
    // A zero or negative count builds an empty vector without reading records.
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    // FlatBuffers requires each table to be finished before the vector holding their offsets is
    // started, so the offsets are collected outside the builder first.
    scratch_block offsets(ctx->allocator, n * sizeof(flatbuffers::Offset<Table>));
    auto* slots = static_cast<flatbuffers::Offset<Table>*>(offsets.block);
    // Tables are built in record order, and each slot keeps the offset that make returned for that
    // record.
    for (size_t i = 0; i < n; ++i) slots[i] = make(fbb, records[i]);
    // CreateVector writes the offsets into the buffer. The scratch block is released when this
    // function returns.
    return fbb.CreateVector(slots, n);
}

flatbuffers::Offset<flatbuffers::Vector<uint32_t>> stream_vector(fbb_t& fbb, const oxsp_stream_t* streams,
                                                                 int32_t count) {
    // Same count rule as table_vector: a negative count means an empty vector.
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    fbb.StartVector(n, sizeof(uint32_t));
    // FlatBuffers writes back to front, so pushing from the last element down leaves element 0
    // first in the finished vector. Each stream passes through wire_stream on the way.
    for (size_t i = n; i-- > 0;) fbb.PushElement(wire_stream(streams[i]));
    return flatbuffers::Offset<flatbuffers::Vector<uint32_t>>(fbb.EndVector(n));
}

// The name string must exist before the profile table is started, because strings cannot be
// created while a table is open.
flatbuffers::Offset<flatbuf::profile_entry> profile_table(fbb_t& fbb, const oxsp_profile_t& profile) {
    auto name = bounded_text(fbb, profile.name);
    // The kind and the second value both go through oxsp_wire_profile_value.
    return flatbuf::Createprofile_entry(fbb, name, oxsp_wire_profile_value(profile.kind),
                                        oxsp_wire_profile_value(profile.value_2));
}

// Each string and nested table is created first, then the device_info table that refers to them.
flatbuffers::Offset<flatbuf::device_info> device_table(fbb_t& fbb, const oxsp_device_info_t& device) {
    auto url = bounded_text(fbb, device.url);
    auto serial = bounded_text(fbb, device.serial_number);
    auto model = bounded_text(fbb, device.model);
    auto generation = bounded_text(fbb, device.generation);
    auto firmware = bounded_text(fbb, device.firmware_version);
    auto name = bounded_text(fbb, device.name);
    auto display_name = bounded_text(fbb, device.display.name);
    const uint32_t* r = device.display.area.values;
    // The area's four values go out in array order.
    auto area = flatbuf::Createrectangle(fbb, r[0], r[1], r[2], r[3]);
    auto display = flatbuf::Createdisplay_info(fbb, display_name, device.display.value_1, device.display.value_2,
                                               oxsp_wire_one_flag(device.display.flag), area);
    return flatbuf::Createdevice_info(fbb, url, serial, model, generation, firmware, name,
                                      wire_device_kind(device.kind), display,
                                      flatbuf_device_readiness_from_oxsp_device_readiness(device.readiness));
}

// Builds three corner vectors, each its own Float3 table, in corners order, before the table that
// holds them.
flatbuffers::Offset<flatbuf::PropertyDisplayArea> display_area_table(fbb_t& fbb,
                                                                    const oxsp_property_display_area_t& area) {
    auto c1 = float3(fbb, area.corners[0]);
    auto c2 = float3(fbb, area.corners[1]);
    auto c3 = float3(fbb, area.corners[2]);
    return flatbuf::CreatePropertyDisplayArea(fbb, c1, c2, c3);
}

// The value table of a property union; property_type is 1 or 2.
body_t property_value(fbb_t& fbb, uint32_t property_type, const oxsp_property_payload_t& value) {
    // Any type other than display info builds a display area. Callers check is_property_type
    // before getting here.
    if (property_type == OXSP_PROPERTY_DISPLAY_INFO) {
        auto name = bounded_text(fbb, value.display_info.name);
        return flatbuf::CreatePropertyDisplayInfo(fbb, name, value.display_info.value_1, value.display_info.value_2)
            .Union();
    }
    return display_area_table(fbb, value.display_area).Union();
}

// Used by the set request and the get response to refuse other property types before any building
// starts.
bool is_property_type(uint32_t property_type) {
    return property_type == OXSP_PROPERTY_DISPLAY_INFO || property_type == OXSP_PROPERTY_DISPLAY_AREA;
}

// Every builder: check, build the body, wrap it in the root message, frame
// it, deliver it. A failed allocation anywhere leaves the builder in a state
// only Reset() repairs, and nothing is sent.
template <class Body>
oxsp_error_t build_message(oxsp_context_t* ctx, const char* function, bool arguments_ok, uint32_t id,
                           flatbuf::operation kind, oxsp_data_receiver_t receiver, void* user_data, Body body) {
    // A null context has no logger, so this failure returns without a report.
    if (ctx == nullptr) return OXSP_ERROR_INVALID_PARAMETER;
    // A missing receiver or a failed argument check is reported, and nothing is built.
    if (receiver == nullptr || !arguments_ok) return OXSP_REPORT(ctx->log, OXSP_ERROR_INVALID_PARAMETER, function);
    // Sets this thread's hooks to the context's allocator before any building.
    oxsp_flatcc_set_custom_alloc_tls(&ctx->allocator);
    fbb_t& fbb = ctx->builder;
    try {
        // body builds everything the message refers to. Only after it returns is the root message
        // created and the buffer finished with it as root.
        const body_t op = body(fbb);
        fbb.Finish(flatbuf::Createmessage(fbb, id, kind, op));
    } catch (const std::bad_alloc&) {
        fbb.Reset();
        return OXSP_REPORT(ctx->log, OXSP_ERROR_ALLOCATION_FAILED, function);
    }
    // Copies the finished bytes into a frame in the send buffer and hands it to the receiver
    // before the builder is cleared.
    const oxsp_error_t result = oxsp_write_frame(ctx, fbb.GetBufferPointer(), fbb.GetSize(), receiver, user_data);
    // The builder is cleared whether or not the frame was written, so the next message starts from
    // an empty builder.
    fbb.Clear();
    // Errors from the frame writer are reported here under the calling builder's name.
    if (result != OXSP_ERROR_NO_ERROR) return OXSP_REPORT(ctx->log, result, function);
    return OXSP_ERROR_NO_ERROR;
}

oxsp_error_t build_empty(oxsp_context_t* ctx, const char* function, uint32_t id, flatbuf::operation kind,
                         oxsp_data_receiver_t receiver, void* user_data) {
    return build_message(ctx, function, true, id, kind, receiver, user_data, [](fbb_t& fbb) {
        // A body with no fields: an empty table still gives the message an operation table to
        // point to.
        flatbuffers::uoffset_t start = fbb.StartTable();
        return body_t(fbb.EndTable(start));
    });
}

// Status-only tables all keep their status in field 0.
constexpr flatbuffers::voffset_t status_field = flatbuf::invalid_operation::VT_ERROR;

oxsp_error_t build_status(oxsp_context_t* ctx, const char* function, uint32_t id, flatbuf::operation kind,
                          uint32_t error, oxsp_data_receiver_t receiver, void* user_data) {
    // The captured error is read inside the body, after the argument checks have passed.
    return build_message(ctx, function, true, id, kind, receiver, user_data, [&](fbb_t& fbb) {
        flatbuffers::uoffset_t start = fbb.StartTable();
        // The status goes through oxsp_wire_status into the status field with a default of 0.
        // FlatBuffers leaves out a field equal to its default unless defaults are forced, so a
        // wire status of 0 is not stored and reads back as 0.
        fbb.AddElement<uint32_t>(status_field, oxsp_wire_status(error), 0);
        return body_t(fbb.EndTable(start));
    });
}

// The shared body for both head pose subscriptions. It splits the timestamp, then passes make
// twelve values in a fixed order: high, low, three position values, three rotation values,
// position validity and three rotation validities.
template <class Make>
oxsp_error_t build_headpose(oxsp_context_t* ctx, const char* function, uint32_t id, flatbuf::operation kind,
                            int64_t timestamp, const float position[3], const float rotation[3],
                            uint32_t position_validity, const uint32_t rotation_validity[3],
                            oxsp_data_receiver_t receiver, void* user_data, Make make) {
    // All three arrays must be present, and each is read at three elements.
    const bool ok = position != nullptr && rotation != nullptr && rotation_validity != nullptr;
    return build_message(ctx, function, ok, id, kind, receiver, user_data, [&](fbb_t& fbb) {
        return make(fbb, high_half(timestamp), low_half(timestamp), position[0], position[1], position[2],
                    rotation[0], rotation[1], rotation[2], position_validity, rotation_validity[0],
                    rotation_validity[1], rotation_validity[2])
            .Union();
    });
}

}  // namespace

// Defines oxsp_<name>. The log name is the same text with "oxsp_" pasted in front.
#define EMPTY_BUILDER(name, kind)                                                                  \
    oxsp_error_t oxsp_##name(oxsp_context_t* context, uint32_t transaction_id, oxsp_data_receiver_t receiver, \
                             void* user_data) {                                                    \
        return build_empty(context, "oxsp_" #name, transaction_id, flatbuf::operation_##kind, \
                                          receiver, user_data);                                     \
    }
// Unlike EMPTY_BUILDER, this takes the full function name and uses it both as the definition and
// as the log name.
#define STATUS_BUILDER(function_name, kind)                                                          \
    oxsp_error_t function_name(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,   \
                               oxsp_data_receiver_t receiver, void* user_data) {                   \
        return build_status(context, #function_name, transaction_id, flatbuf::operation_##kind, error, receiver, \
                            user_data);                                                             \
    }

// Each line below defines one public builder, with an empty body for most requests and a
// status-only body for most responses.
STATUS_BUILDER(oxsp_signal_invalid_operation, invalid_operation)
EMPTY_BUILDER(request_headpose_start, request_headpose_start)
STATUS_BUILDER(oxsp_response_headpose_start, response_headpose_start)
EMPTY_BUILDER(request_headpose_stop, request_headpose_stop)
STATUS_BUILDER(oxsp_response_headpose_stop, response_headpose_stop)
EMPTY_BUILDER(request_get_display_info, request_get_display_info)
EMPTY_BUILDER(request_gaze_point_start, request_gaze_point_start)
STATUS_BUILDER(oxsp_response_gaze_point_start, response_gaze_point_start)
EMPTY_BUILDER(request_gaze_point_stop, request_gaze_point_stop)
STATUS_BUILDER(oxsp_response_gaze_point_stop, response_gaze_point_stop)
EMPTY_BUILDER(request_list_devices, request_list_devices)
STATUS_BUILDER(oxsp_response_launch_config_tool, response_launch_config_tool)
EMPTY_BUILDER(request_list_profiles, request_list_profiles)
EMPTY_BUILDER(request_get_current_profile, request_get_current_profile)
STATUS_BUILDER(oxsp_response_set_current_profile, response_set_current_profile)
EMPTY_BUILDER(response_notify_stream_status, response_notify_stream_status)
EMPTY_BUILDER(request_wearable_start, request_wearable_start)
STATUS_BUILDER(oxsp_response_wearable_start, response_wearable_start)
EMPTY_BUILDER(request_wearable_stop, request_wearable_stop)
STATUS_BUILDER(oxsp_response_wearable_stop, response_wearable_stop)
EMPTY_BUILDER(request_device_list_changes_start, request_device_list_changes_start)
STATUS_BUILDER(oxsp_response_device_list_changes_start, response_device_list_changes_start)
EMPTY_BUILDER(request_device_list_changes_stop, request_device_list_changes_stop)
STATUS_BUILDER(oxsp_response_device_list_changes_stop, response_device_list_changes_stop)
STATUS_BUILDER(oxsp_response_set_fw_upgrade_allowed, response_set_fw_upgrade_allowed)
EMPTY_BUILDER(request_user_presence_start, request_user_presence_start)
STATUS_BUILDER(oxsp_response_user_presence_start, response_user_presence_start)
EMPTY_BUILDER(request_user_presence_stop, request_user_presence_stop)
STATUS_BUILDER(oxsp_response_user_presence_stop, response_user_presence_stop)
EMPTY_BUILDER(request_head_pose_v2_start, request_head_pose_v2_start)
STATUS_BUILDER(oxsp_response_head_pose_v2_start, response_head_pose_v2_start)
EMPTY_BUILDER(request_head_pose_v2_stop, request_head_pose_v2_stop)
STATUS_BUILDER(oxsp_response_head_pose_v2_stop, response_head_pose_v2_stop)
STATUS_BUILDER(oxsp_response_send_statistics, response_send_statistics)

#undef EMPTY_BUILDER
#undef STATUS_BUILDER

oxsp_error_t oxsp_request_initialize(oxsp_context_t* context, uint32_t transaction_id, const char* device_url,
                                     uint32_t subscription_client_id, oxsp_data_receiver_t receiver,
                                     void* user_data) {
    // __func__ gives each builder its own name in reports. The URL is read up to its NUL and
    // copied into the buffer.
    return build_message(context, __func__, device_url != nullptr, transaction_id,
                         flatbuf::operation_request_initialize, receiver, user_data, [&](fbb_t& fbb) {
                             auto url = fbb.CreateString(device_url);
                             return flatbuf::Createrequest_initialize(fbb, url, subscription_client_id).Union();
                         });
}

oxsp_error_t oxsp_response_initialize(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,
                                      const oxsp_initialize_capabilities_t* capabilities,
                                      oxsp_data_receiver_t receiver, void* user_data) {
    // Each capability word becomes one boolean through low_byte_set, passed in the order the
    // generated creator takes them.
    return build_message(
        context, __func__, capabilities != nullptr, transaction_id, flatbuf::operation_response_initialize,
        receiver, user_data, [&](fbb_t& fbb) {
            const oxsp_initialize_capabilities_t& c = *capabilities;
            return flatbuf::Createresponse_initialize(
                       fbb, oxsp_wire_status(error), low_byte_set(c.supports_head_pose),
                       low_byte_set(c.supports_display_info), low_byte_set(c.supports_notify_stream_status),
                       low_byte_set(c.flag_4), low_byte_set(c.flag_5), low_byte_set(c.flag_6),
                       low_byte_set(c.supports_profiles), low_byte_set(c.supports_list_devices),
                       low_byte_set(c.supports_device_list_changes),
                       low_byte_set(c.supports_set_fw_upgrade_allowed), low_byte_set(c.flag_11),
                       low_byte_set(c.flag_12), low_byte_set(c.supports_send_statistics), low_byte_set(c.flag_14),
                       low_byte_set(c.flag_15))
                .Union();
        });
}

oxsp_error_t oxsp_subscription_headpose(oxsp_context_t* context, uint32_t transaction_id, int64_t timestamp,
                                        const float position[3], const float rotation[3], uint32_t position_validity,
                                        const uint32_t rotation_validity[3], oxsp_data_receiver_t receiver,
                                        void* user_data) {
    // Same layout as the head_pose_v2 builder; only the generated creator and the operation
    // differ.
    return build_headpose(
        context, __func__, transaction_id, flatbuf::operation_subscription_headpose, timestamp, position, rotation,
        position_validity, rotation_validity, receiver, user_data,
        [](fbb_t& fbb, auto... fields) { return flatbuf::Createsubscription_headpose(fbb, fields...); });
}

// The v2 form sends the same twelve values under its own operation.
oxsp_error_t oxsp_subscription_head_pose_v2(oxsp_context_t* context, uint32_t transaction_id, int64_t timestamp,
                                            const float position[3], const float rotation[3],
                                            uint32_t position_validity, const uint32_t rotation_validity[3],
                                            oxsp_data_receiver_t receiver, void* user_data) {
    return build_headpose(
        context, __func__, transaction_id, flatbuf::operation_subscription_head_pose_v2, timestamp, position,
        rotation, position_validity, rotation_validity, receiver, user_data,
        [](fbb_t& fbb, auto... fields) { return flatbuf::Createsubscription_head_pose_v2(fbb, fields...); });
}

oxsp_error_t oxsp_response_get_display_info(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,
                                            const char* name, uint32_t value_1, uint32_t value_2,
                                            oxsp_data_receiver_t receiver, void* user_data) {
    // The name is required and read up to its NUL; error is mapped through oxsp_wire_status.
    return build_message(context, __func__, name != nullptr, transaction_id,
                         flatbuf::operation_response_get_display_info, receiver, user_data, [&](fbb_t& fbb) {
                             auto text = fbb.CreateString(name);
                             return flatbuf::Createresponse_get_display_info(fbb, oxsp_wire_status(error), text, value_1,
                                                                             value_2)
                                 .Union();
                         });
}

oxsp_error_t oxsp_subscription_gaze_point(oxsp_context_t* context, uint32_t transaction_id, uint32_t validity,
                                          int64_t timestamp, float x, float y, oxsp_data_receiver_t receiver,
                                          void* user_data) {
    // This builder takes no pointers, so the argument check is always true. Validity passes
    // through oxsp_wire_one_flag.
    return build_message(context, __func__, true, transaction_id, flatbuf::operation_subscription_gaze_point,
                         receiver, user_data, [&](fbb_t& fbb) {
                             return flatbuf::Createsubscription_gaze_point(fbb, oxsp_wire_one_flag(validity),
                                                                           high_half(timestamp), low_half(timestamp),
                                                                           x, y)
                                 .Union();
                         });
}

oxsp_error_t oxsp_response_list_devices(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,
                                        const oxsp_device_info_t* devices, int32_t count,
                                        oxsp_data_receiver_t receiver, void* user_data) {
    // A null device list is accepted only when count is zero or negative, in which case an empty
    // vector is sent.
    return build_message(context, __func__, devices != nullptr || count <= 0, transaction_id,
                         flatbuf::operation_response_list_devices, receiver, user_data, [&](fbb_t& fbb) {
                             auto list = table_vector<flatbuf::device_info>(context, devices, count, device_table);
                             return flatbuf::Createresponse_list_devices(fbb, oxsp_wire_status(error), list).Union();
                         });
}

oxsp_error_t oxsp_request_launch_config_tool(oxsp_context_t* context, uint32_t transaction_id, uint32_t tool,
                                             oxsp_data_receiver_t receiver, void* user_data) {
    // Any tool above 7 goes out as 3.
    return build_message(context, __func__, true, transaction_id, flatbuf::operation_request_launch_config_tool,
                         receiver, user_data, [&](fbb_t& fbb) {
                             return flatbuf::Createrequest_launch_config_tool(
                                        fbb, flatbuf_config_tool_from_oxsp_config_tool(tool))
                                 .Union();
                         });
}

oxsp_error_t oxsp_response_list_profiles(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,
                                         const oxsp_profile_t* profiles, int32_t count,
                                         oxsp_data_receiver_t receiver, void* user_data) {
    // Same null rule as the device list: profiles may be null only with a count of zero or less.
    return build_message(context, __func__, profiles != nullptr || count <= 0, transaction_id,
                         flatbuf::operation_response_list_profiles, receiver, user_data, [&](fbb_t& fbb) {
                             auto list = table_vector<flatbuf::profile_entry>(context, profiles, count, profile_table);
                             return flatbuf::Createresponse_list_profiles(fbb, oxsp_wire_status(error), list).Union();
                         });
}

oxsp_error_t oxsp_response_get_current_profile(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,
                                               const oxsp_profile_t* profile, oxsp_data_receiver_t receiver,
                                               void* user_data) {
    // The profile is required and is sent through profile_table, with its name bounded by the
    // record width.
    return build_message(context, __func__, profile != nullptr, transaction_id,
                         flatbuf::operation_response_get_current_profile, receiver, user_data, [&](fbb_t& fbb) {
                             auto table = profile_table(fbb, *profile);
                             return flatbuf::Createresponse_get_current_profile(fbb, oxsp_wire_status(error), table)
                                 .Union();
                         });
}

oxsp_error_t oxsp_request_set_current_profile(oxsp_context_t* context, uint32_t transaction_id,
                                              const oxsp_profile_t* profile, oxsp_data_receiver_t receiver,
                                              void* user_data) {
    // Uses the same profile table layout as the get-current response, without a status.
    return build_message(context, __func__, profile != nullptr, transaction_id,
                         flatbuf::operation_request_set_current_profile, receiver, user_data, [&](fbb_t& fbb) {
                             auto table = profile_table(fbb, *profile);
                             return flatbuf::Createrequest_set_current_profile(fbb, table).Union();
                         });
}

oxsp_error_t oxsp_request_notify_stream_status(oxsp_context_t* context, uint32_t transaction_id,
                                               const oxsp_stream_t* started, int32_t started_count,
                                               const oxsp_stream_t* stopped, int32_t stopped_count,
                                               oxsp_data_receiver_t receiver, void* user_data) {
    // Each list may be null only if its count is zero or less. Both vectors are built before the
    // request table that holds them.
    const bool ok = (started != nullptr || started_count <= 0) && (stopped != nullptr || stopped_count <= 0);
    return build_message(context, __func__, ok, transaction_id, flatbuf::operation_request_notify_stream_status,
                         receiver, user_data, [&](fbb_t& fbb) {
                             auto on = stream_vector(fbb, started, started_count);
                             auto off = stream_vector(fbb, stopped, stopped_count);
                             return flatbuf::Createrequest_notify_stream_status(fbb, on, off).Union();
                         });
}

oxsp_error_t oxsp_legacy_subscription_wearable(oxsp_context_t* context, uint32_t transaction_id, int64_t timestamp,
                                               uint32_t validity_1, const float point_1[3], uint32_t validity_2,
                                               const float point_2[3], oxsp_data_receiver_t receiver,
                                               void* user_data) {
    // Both points are read at three elements each. This sends the flat subscription_wearable
    // operation, while oxsp_subscription_wearable wraps its data in a StreamPackage.
    return build_message(context, __func__, point_1 != nullptr && point_2 != nullptr, transaction_id,
                         flatbuf::operation_subscription_wearable, receiver, user_data, [&](fbb_t& fbb) {
                             return flatbuf::Createsubscription_wearable(
                                        fbb, high_half(timestamp), low_half(timestamp), oxsp_wire_one_flag(validity_1),
                                        point_1[0], point_1[1], point_1[2], oxsp_wire_one_flag(validity_2), point_2[0],
                                        point_2[1], point_2[2])
                                 .Union();
                         });
}

// The timestamp comes before transaction_id here, unlike in the other builders, so callers must
// pass them in this order.
oxsp_error_t oxsp_subscription_device_list_change(oxsp_context_t* context, int64_t timestamp,
                                                  uint32_t transaction_id, const char* device_url, uint32_t change,
                                                  uint32_t readiness, oxsp_data_receiver_t receiver,
                                                  void* user_data) {
    // change goes through wire_change_kind, and readiness is clamped to 7.
    return build_message(context, __func__, device_url != nullptr, transaction_id,
                         flatbuf::operation_subscription_device_list_change, receiver, user_data, [&](fbb_t& fbb) {
                             auto url = fbb.CreateString(device_url);
                             return flatbuf::Createsubscription_device_list_change(
                                        fbb, high_half(timestamp), low_half(timestamp), url, wire_change_kind(change),
                                        flatbuf_device_readiness_from_oxsp_device_readiness(readiness))
                                 .Union();
                         });
}

oxsp_error_t oxsp_request_set_fw_upgrade_allowed(oxsp_context_t* context, uint32_t transaction_id, int32_t allowed,
                                                 oxsp_data_receiver_t receiver, void* user_data) {
    // Only exactly 1 sends true; 0, 2 or -1 all send false.
    return build_message(context, __func__, true, transaction_id, flatbuf::operation_request_set_fw_upgrade_allowed,
                         receiver, user_data, [&](fbb_t& fbb) {
                             return flatbuf::Createrequest_set_fw_upgrade_allowed(fbb, allowed == 1).Union();
                         });
}

oxsp_error_t oxsp_subscription_user_presence(oxsp_context_t* context, uint32_t transaction_id, int64_t timestamp,
                                             uint32_t status, oxsp_data_receiver_t receiver, void* user_data) {
    // The presence status is mapped before it goes into the table, along with the split timestamp.
    return build_message(
        context, __func__, true, transaction_id, flatbuf::operation_subscription_user_presence, receiver, user_data,
        [&](fbb_t& fbb) {
            return flatbuf::Createsubscription_user_presence(
                       fbb, high_half(timestamp), low_half(timestamp),
                       flatbuffer_user_presence_status_from_oxsp_user_presence_status(status))
                .Union();
        });
}

oxsp_error_t oxsp_request_send_statistics(oxsp_context_t* context, uint32_t transaction_id, const char* text_1,
                                          const char* text_2, oxsp_data_receiver_t receiver, void* user_data) {
    // Both texts are required and are stored as two separate strings, the first before the second.
    return build_message(context, __func__, text_1 != nullptr && text_2 != nullptr, transaction_id,
                         flatbuf::operation_request_send_statistics, receiver, user_data, [&](fbb_t& fbb) {
                             auto first = fbb.CreateString(text_1);
                             auto second = fbb.CreateString(text_2);
                             return flatbuf::Createrequest_send_statistics(fbb, first, second).Union();
                         });
}

namespace {

// Sub-tables are created first, then the eye table in the generated field order.
flatbuffers::Offset<flatbuf::TypeWearableEye> wearable_eye(fbb_t& fbb, const oxsp_wearable_sample_eye_t& eye) {
    auto point_1 = float3(fbb, eye.point_1);
    auto point_3 = float3(fbb, eye.point_3);
    auto pair_9 = float2(fbb, eye.pair_9);
    return flatbuf::CreateTypeWearableEye(fbb, eye.flag_0, point_1, eye.flag_2, point_3, eye.flag_4, eye.value_5,
                                          eye.flag_6, eye.value_7, eye.flag_8, pair_9);
}

// Five sub-tables are created before the eye table that refers to them.
flatbuffers::Offset<flatbuf::TypeAdvancedGazeEye> advanced_gaze_eye(fbb_t& fbb, const oxsp_advanced_gaze_eye_t& eye) {
    auto point_1 = float3(fbb, eye.point_1);
    auto point_2 = float3(fbb, eye.point_2);
    auto point_4 = float3(fbb, eye.point_4);
    auto pair_5 = float2(fbb, eye.pair_5);
    auto point_7 = float3(fbb, eye.point_7);
    return flatbuf::CreateTypeAdvancedGazeEye(fbb, eye.flag_0, point_1, point_2, eye.flag_3, point_4, pair_5,
                                              eye.flag_6, point_7, eye.flag_8, eye.value_9);
}

}  // namespace

oxsp_error_t oxsp_subscription_wearable(oxsp_context_t* context, uint32_t transaction_id,
                                        const oxsp_wearable_sample_t* sample, oxsp_data_receiver_t receiver,
                                        void* user_data) {
    // Sends a StreamPackage whose union holds a StreamWearable. Every nested table is created
    // before the one that refers to it, ending with the package.
    return build_message(context, __func__, sample != nullptr, transaction_id, flatbuf::operation_StreamPackage,
                         receiver, user_data, [&](fbb_t& fbb) {
                             const oxsp_wearable_sample_t& s = *sample;
                             auto t1 = timestamp_table(fbb, s.timestamp_1);
                             auto t2 = timestamp_table(fbb, s.timestamp_2);
                             auto eye_1 = wearable_eye(fbb, s.eyes[0]);
                             auto eye_2 = wearable_eye(fbb, s.eyes[1]);
                             auto point_7 = float3(fbb, s.point_7);
                             auto point_9 = float3(fbb, s.point_9);
                             auto stream = flatbuf::CreateStreamWearable(fbb, t1, t2, s.value_2, s.value_3, eye_1,
                                                                         eye_2, s.flag_6, point_7, s.flag_8, point_9);
                             return flatbuf::CreateStreamPackage(fbb, flatbuf::StreamUnion_StreamWearable,
                                                                 stream.Union())
                                 .Union();
                         });
}

oxsp_error_t oxsp_subscription_advanced_gaze(oxsp_context_t* context, uint32_t transaction_id,
                                             const oxsp_advanced_gaze_t* sample, oxsp_data_receiver_t receiver,
                                             void* user_data) {
    // Also sent as a StreamPackage, this time with the advanced gaze union tag.
    return build_message(context, __func__, sample != nullptr, transaction_id, flatbuf::operation_StreamPackage,
                         receiver, user_data, [&](fbb_t& fbb) {
                             const oxsp_advanced_gaze_t& s = *sample;
                             // The timestamps are converted to int64_t before the high/low split.
                             auto t1 = timestamp_table(fbb, static_cast<int64_t>(s.timestamp_1));
                             auto t2 = timestamp_table(fbb, static_cast<int64_t>(s.timestamp_2));
                             auto eye_1 = advanced_gaze_eye(fbb, s.eyes[0]);
                             auto eye_2 = advanced_gaze_eye(fbb, s.eyes[1]);
                             auto stream = flatbuf::CreateStreamAdvancedGaze(fbb, t1, t2, eye_1, eye_2);
                             return flatbuf::CreateStreamPackage(fbb, flatbuf::StreamUnion_StreamAdvancedGaze,
                                                                 stream.Union())
                                 .Union();
                         });
}

oxsp_error_t oxsp_request_property_set(oxsp_context_t* context, uint32_t transaction_id, uint32_t property_type,
                                       const oxsp_property_payload_t* value, oxsp_data_receiver_t receiver,
                                       void* user_data) {
    // The property type number is passed through unchanged as the union tag, after
    // is_property_type has limited it to the two known types.
    return build_message(context, __func__, value != nullptr && is_property_type(property_type), transaction_id,
                         flatbuf::operation_PropertySetRequest, receiver, user_data, [&](fbb_t& fbb) {
                             auto table = property_value(fbb, property_type, *value);
                             return flatbuf::CreatePropertySetRequest(
                                        fbb, static_cast<flatbuf::PropertyUnion>(property_type), table)
                                 .Union();
                         });
}

oxsp_error_t oxsp_response_property_set(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,
                                        uint32_t property, oxsp_data_receiver_t receiver, void* user_data) {
    // Here the property goes through wire_property, giving 0 or 1, or UINT32_MAX for any other
    // value.
    return build_message(context, __func__, true, transaction_id, flatbuf::operation_PropertySetResponse, receiver,
                         user_data, [&](fbb_t& fbb) {
                             return flatbuf::CreatePropertySetResponse(fbb, oxsp_wire_status(error),
                                                                       wire_property(property))
                                 .Union();
                         });
}

oxsp_error_t oxsp_request_property_get(oxsp_context_t* context, uint32_t transaction_id, uint32_t property,
                                       oxsp_data_receiver_t receiver, void* user_data) {
    // Uses the same property mapping as the set response.
    return build_message(context, __func__, true, transaction_id, flatbuf::operation_PropertyGetRequest, receiver,
                         user_data, [&](fbb_t& fbb) {
                             return flatbuf::CreatePropertyGetRequest(fbb, wire_property(property)).Union();
                         });
}

oxsp_error_t oxsp_response_property_get(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,
                                        uint32_t property_type, const oxsp_property_payload_t* value,
                                        oxsp_data_receiver_t receiver, void* user_data) {
    // Same checks and union tag rule as the set request, plus the mapped status.
    return build_message(context, __func__, value != nullptr && is_property_type(property_type), transaction_id,
                         flatbuf::operation_PropertyGetResponse, receiver, user_data, [&](fbb_t& fbb) {
                             auto table = property_value(fbb, property_type, *value);
                             return flatbuf::CreatePropertyGetResponse(
                                        fbb, oxsp_wire_status(error), static_cast<flatbuf::PropertyUnion>(property_type),
                                        table)
                                 .Union();
                         });
}

oxsp_error_t oxsp_response_property_get_display_area(oxsp_context_t* context, uint32_t transaction_id,
                                                     uint32_t error, const float area[9],
                                                     oxsp_data_receiver_t receiver, void* user_data) {
    // Takes nine floats, three corners of three components each, copied into the display area
    // struct before building.
    return build_message(context, __func__, area != nullptr, transaction_id, flatbuf::operation_PropertyGetResponse,
                         receiver, user_data, [&](fbb_t& fbb) {
                             oxsp_property_display_area_t corners;
                             std::memcpy(&corners, area, sizeof corners);
                             auto table = display_area_table(fbb, corners);
                             return flatbuf::CreatePropertyGetResponse(fbb, oxsp_wire_status(error),
                                                                       flatbuf::PropertyUnion_PropertyDisplayArea,
                                                                       table.Union())
                                 .Union();
                         });
}

// Guards the memcpy above by requiring the struct to be exactly nine floats.
static_assert(sizeof(oxsp_property_display_area_t) == 9 * sizeof(float));

oxsp_error_t oxsp_request_command_stream_start(oxsp_context_t* context, uint32_t transaction_id, uint32_t stream,
                                               oxsp_data_receiver_t receiver, void* user_data) {
    // The stream number is shifted to count from 0, so 1 becomes 0. Values outside 1 to 8 go out
    // as UINT32_MAX.
    return build_message(context, __func__, true, transaction_id, flatbuf::operation_CommandRequest, receiver,
                         user_data, [&](fbb_t& fbb) {
                             auto command = flatbuf::CreateCommandStreamStartRequest(fbb, wire_command_stream(stream));
                             return flatbuf::CreateCommandRequest(
                                        fbb, flatbuf::CommandRequestUnion_CommandStreamStartRequest, command.Union())
                                 .Union();
                         });
}

oxsp_error_t oxsp_request_command_stream_stop(oxsp_context_t* context, uint32_t transaction_id, uint32_t stream,
                                              oxsp_data_receiver_t receiver, void* user_data) {
    // Same stream mapping as start, with the stop variant of the command union.
    return build_message(context, __func__, true, transaction_id, flatbuf::operation_CommandRequest, receiver,
                         user_data, [&](fbb_t& fbb) {
                             auto command = flatbuf::CreateCommandStreamStopRequest(fbb, wire_command_stream(stream));
                             return flatbuf::CreateCommandRequest(
                                        fbb, flatbuf::CommandRequestUnion_CommandStreamStopRequest, command.Union())
                                 .Union();
                         });
}

oxsp_error_t oxsp_response_command_stream_start(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,
                                                uint32_t stream, oxsp_data_receiver_t receiver, void* user_data) {
    // The command response carries the mapped status beside the start union member.
    return build_message(
        context, __func__, true, transaction_id, flatbuf::operation_CommandResponse, receiver, user_data,
        [&](fbb_t& fbb) {
            auto command = flatbuf::CreateCommandStreamStartResponse(fbb, wire_command_stream(stream));
            return flatbuf::CreateCommandResponse(fbb, oxsp_wire_status(error),
                                                  flatbuf::CommandResponseUnion_CommandStreamStartResponse,
                                                  command.Union())
                .Union();
        });
}

oxsp_error_t oxsp_response_command_stream_stop(oxsp_context_t* context, uint32_t transaction_id, uint32_t error,
                                               uint32_t stream, oxsp_data_receiver_t receiver, void* user_data) {
    // Same as the start response, but with the stop union member.
    return build_message(
        context, __func__, true, transaction_id, flatbuf::operation_CommandResponse, receiver, user_data,
        [&](fbb_t& fbb) {
            auto command = flatbuf::CreateCommandStreamStopResponse(fbb, wire_command_stream(stream));
            return flatbuf::CreateCommandResponse(fbb, oxsp_wire_status(error),
                                                  flatbuf::CommandResponseUnion_CommandStreamStopResponse,
                                                  command.Union())
                .Union();
        });
}
