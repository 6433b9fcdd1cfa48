// OXSP byte streams through the verifying parser, cut into pieces, with an
// allocator that fails a chosen call. Every message handed out is walked:
// texts to their NUL, string references with strlen, arrays element by
// element, so that a pointer outside the frame or the array shows at once.
//
// Input: a mode byte (bit 0: the rest is one flatbuffer, wrapped here in a
// correct frame header so that mutations reach the verifier instead of the
// check word), an allocator byte (k > 0: the k-th allocation after creation
// fails), four piece sizes used in turn (0: the whole rest), then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "service_protocol_internal.h"

namespace {

// Prints which check broke and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what) {
    __builtin_printf("fuzz_oxsp_parser: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Nothing a fuzz input can make the parser need is larger than this.
constexpr size_t kLargestAllocation = 16u << 20;

// Counts allocation calls and fails the one numbered fail_call; live is the number of blocks
// handed out and not yet released.
struct fuzz_allocator {
    unsigned fail_call;  // 0: never
    unsigned calls;
    int live;

    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<fuzz_allocator*>(user);
        ++self->calls;
        // Refused calls still advance calls, so fail_call 3 makes exactly the third call fail
        // whatever its size; oversized requests are refused without touching live.
        if (self->calls == self->fail_call || size > kLargestAllocation) return nullptr;
        // A zero-size request still gets a block of its own.
        void* block = std::malloc(size ? size : 1);
        if (block != nullptr) ++self->live;
        return block;
    }
    static void release(void* user, void* block) {
        auto* self = static_cast<fuzz_allocator*>(user);
        // Releasing null is accepted and leaves live unchanged.
        if (block == nullptr) return;
        --self->live;
        std::free(block);
    }
};

void on_log(logging_level level, void*, const char*, const char* message, logging_tag_list tags, logging_metadata*) {
    // Every log entry must be at error level, have a message and carry exactly one tag.
    check(level == LOGGING_LEVEL_ERROR && message != nullptr && tags.count == 1, "bad log entry");
}

// Volatile, so the summing reads in touch are kept and a sanitizer sees any read outside a block.
volatile uint8_t sink;

void touch(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + b[i]);
    sink = sum;
}

template <size_t N>
void text(const char (&t)[N]) {
    // A fixed text field must keep its NUL in the last slot, so strlen stops inside the array.
    check(t[N - 1] == '\0', "text without its NUL");
    touch(t, std::strlen(t));
}

void reference(const char* t) {
    // Null references are allowed; any other is read up to and including its NUL.
    if (t != nullptr) touch(t, std::strlen(t) + 1);
}

template <class T>
void array(const T* items, uint32_t count) {
    // The count must be within OXSP_MAX_ARRAY_ELEMENTS and a non-empty array must have its block,
    // which is then read in full.
    check(count <= OXSP_MAX_ARRAY_ELEMENTS, "array over the cap");
    check(count == 0 || items != nullptr, "array without its block");
    touch(items, sizeof(T) * count);
}

bool delivered_type(uint32_t type) {
    // The type numbers the handler accepts; any other type reaching the callback ends the run.
    return type <= 46 || type == 48 || (type >= 50 && type <= 53) || type == 56 || type == 57;
}

void handle(const oxsp_message_t* message, void*) {
    check(message != nullptr && delivered_type(message->type), "type outside the delivered types");
    const auto& p = message->payload;
    switch (message->type) {
    case OXSP_MESSAGE_TYPE_REQUEST_INITIALIZE: reference(p.request_initialize.device_url); break;
    case OXSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO: reference(p.response_get_display_info.name); break;
    case OXSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES:
        array(p.response_list_devices.devices, p.response_list_devices.count);
        for (uint32_t i = 0; i < p.response_list_devices.count; ++i) {
            const oxsp_device_info_t& d = p.response_list_devices.devices[i];
            text(d.url), text(d.serial_number), text(d.model), text(d.generation), text(d.firmware_version);
            text(d.name), text(d.display.name);
            // Enumerated device values must lie in their ranges; the calls above read every fixed
            // text of the entry.
            check(d.kind <= 3 && d.readiness <= 7 && d.display.flag <= 1, "device values out of range");
        }
        break;
    case OXSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES:
        array(p.response_list_profiles.profiles, p.response_list_profiles.count);
        for (uint32_t i = 0; i < p.response_list_profiles.count; ++i) text(p.response_list_profiles.profiles[i].name);
        break;
    case OXSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE:
        check(p.response_get_current_profile.profile != nullptr, "current profile missing");
        text(p.response_get_current_profile.profile->name);
        break;
    case OXSP_MESSAGE_TYPE_REQUEST_SET_CURRENT_PROFILE:
        check(p.request_set_current_profile.profile != nullptr, "profile missing");
        text(p.request_set_current_profile.profile->name);
        break;
    case OXSP_MESSAGE_TYPE_REQUEST_NOTIFY_STREAM_STATUS: {
        const auto& s = p.request_notify_stream_status;
        array(s.started, s.started_count);
        array(s.stopped, s.stopped_count);
        // Stream values in both lists must be at most 14; both counts were checked against the cap
        // just before.
        for (uint32_t i = 0; i < s.started_count; ++i) check(s.started[i] <= 14, "stream out of range");
        for (uint32_t i = 0; i < s.stopped_count; ++i) check(s.stopped[i] <= 14, "stream out of range");
        break;
    }
    case OXSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE:
        text(p.subscription_device_list_change.device_url);
        check(p.subscription_device_list_change.change <= 2, "change out of range");
        break;
    case OXSP_MESSAGE_TYPE_REQUEST_SEND_STATISTICS:
        text(p.request_send_statistics.text_1);
        text(p.request_send_statistics.text_2);
        break;
    case OXSP_MESSAGE_TYPE_STREAM_PACKAGE:
        check(p.stream_package.stream_kind == 6 || p.stream_package.stream_kind == 8, "stream kind");
        break;
    case OXSP_MESSAGE_TYPE_PROPERTY_SET_REQUEST:
        if (p.property_set_request.kind == OXSP_PROPERTY_DISPLAY_INFO) text(p.property_set_request.value.display_info.name);
        break;
    case OXSP_MESSAGE_TYPE_PROPERTY_GET_RESPONSE:
        if (p.property_get_response.value.kind == OXSP_PROPERTY_DISPLAY_INFO)
            text(p.property_get_response.value.value.display_info.name);
        break;
    default: break;
    }
    // Whatever its type, every delivered message has its whole struct read.
    touch(message, sizeof *message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Six prefix bytes: the mode, the allocator byte and four piece sizes.
    constexpr size_t kPrefix = 6;
    if (size < kPrefix) return 0;
    const bool wrap = data[0] & 1;
    fuzz_allocator allocator{data[1], 0, 0};
    const uint8_t* pieces = data + 2;
    std::vector<uint8_t> stream(data + kPrefix, data + size);
    // For a 100-byte flatbuffer the header holds OXSP_MAGIC at offset 0, 100 at offset 4 and 100 ^
    // OXSP_MAGIC at offset 8.
    if (wrap) {
        const uint32_t n = static_cast<uint32_t>(stream.size());
        std::vector<uint8_t> header(OXSP_FRAME_HEADER_SIZE);
        oxsp_put_u32(header.data(), OXSP_MAGIC);
        oxsp_put_u32(header.data() + 4, n);
        oxsp_put_u32(header.data() + 8, n ^ OXSP_MAGIC);
        stream.insert(stream.begin(), header.begin(), header.end());
    }

    const oxsp_custom_alloc_t record{&allocator, fuzz_allocator::alloc, fuzz_allocator::release};
    // Static, 16-byte aligned and OXSP_CONTEXT_MIN_SIZE bytes long; each input creates its context
    // in this same memory.
    alignas(16) static unsigned char memory[OXSP_CONTEXT_MIN_SIZE];
    oxsp_context_t* ctx = nullptr;
    const logging_setup log{on_log, nullptr, "fuzz", nullptr};
    // Creation is not what is fuzzed: the failing call is counted from the
    // first parse on.
    allocator.fail_call = 0;
    check(oxsp_context_create(&ctx, memory, sizeof memory, &record, log) == OXSP_ERROR_NO_ERROR, "create");
    allocator.calls = 0;
    allocator.fail_call = data[1];

    size_t at = 0;
    // Each piece is at least one byte, since 0 takes the rest, so the loop ends; e.g. piece sizes
    // 3, 0, 5, 2 on a 10-byte stream give pieces of 3 and 7.
    for (unsigned piece = 0; at < stream.size(); ++piece) {
        size_t n = pieces[piece % 4] == 0 ? stream.size() - at : pieces[piece % 4];
        n = n < stream.size() - at ? n : stream.size() - at;
        // Exactly the piece, so the sanitizer sees any read past it.
        std::unique_ptr<uint8_t[]> input(new uint8_t[n]);
        std::memcpy(input.get(), stream.data() + at, n);
        const oxsp_error_t result = oxsp_parse_message(ctx, input.get(), n, handle, nullptr);
        check(result == OXSP_ERROR_NO_ERROR || result == OXSP_ERROR_NEED_MORE_DATA ||
                  result == OXSP_ERROR_INVALID_DATA || result == OXSP_ERROR_ALLOCATION_FAILED,
              "result outside 0, 1, 3, 4");
        // After INVALID_DATA or NO_ERROR the context must hold no bytes, while NEED_MORE_DATA
        // requires some held for the next piece; ALLOCATION_FAILED may leave any amount.
        check(result != OXSP_ERROR_INVALID_DATA || ctx->receive_held == 0, "bytes held after a rejected frame");
        check(result != OXSP_ERROR_NO_ERROR || ctx->receive_held == 0, "0 with bytes held");
        check(result != OXSP_ERROR_NEED_MORE_DATA || ctx->receive_held > 0, "1 with nothing held");
        // The parser must leave its input bytes unchanged.
        check(std::memcmp(input.get(), stream.data() + at, n) == 0, "the parser wrote into its input");
        at += n;
    }
    check(oxsp_context_destroy(ctx) == OXSP_ERROR_NO_ERROR, "destroy");
    // Every block allocated during creation and parsing must have been released by destroy.
    check(allocator.live == 0, "allocator not balanced after destroy");
    return 0;
}
