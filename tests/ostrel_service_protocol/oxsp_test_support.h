// Shared pieces of the OXSP tests: a counting allocator that can fail a chosen
// call, a context in caller memory, a frame sink and a deep copy of every
// decoded message, and frames written from hand-written flatbuffer bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "recording_log.h"
#include "service_protocol.h"

struct counting_allocator {
    int allocations = 0;
    int frees = 0;
    int calls = 0;
    int fail_from = -1;  // calls numbered from 0; this one and every later one fail
    int fail_only = -1;  // only this call fails

    oxsp_custom_alloc_t record() { return {this, alloc, release}; }
    int live() const { return allocations - frees; }

    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<counting_allocator*>(user);
        const int call = self->calls++;
        if ((self->fail_from >= 0 && call >= self->fail_from) || call == self->fail_only) return nullptr;
        void* block = std::malloc(size ? size : 1);
        if (block != nullptr) ++self->allocations;
        return block;
    }
    static void release(void* user, void* block) {
        if (block == nullptr) return;
        ++static_cast<counting_allocator*>(user)->frees;
        std::free(block);
    }
};

// Caller memory for one context.
struct alignas(16) context_memory {
    unsigned char bytes[OXSP_CONTEXT_MIN_SIZE];
};

inline constexpr uint32_t kMagic = 0x7073786f;

// A frame around hand-written flatbuffer bytes.
inline std::vector<uint8_t> frame_of(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(12);
    const uint32_t n = static_cast<uint32_t>(body.size());
    const uint32_t words[3] = {kMagic, n, n ^ kMagic};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    // resize and memcpy: GCC 12 at -O3 warns of array bounds on a range insert here.
    if (n != 0) {
        out.resize(12 + body.size());
        std::memcpy(out.data() + 12, body.data(), body.size());
    }
    return out;
}

// A bare frame header announcing n bytes, with a check word to match.
inline std::vector<uint8_t> header_announcing(uint32_t n) {
    std::vector<uint8_t> out = frame_of({});
    for (int b = 0; b < 4; ++b) {
        out[4 + b] = static_cast<uint8_t>(n >> (8 * b));
        out[8 + b] = static_cast<uint8_t>((n ^ kMagic) >> (8 * b));
    }
    return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every frame a builder hands out.
struct frame_sink {
    std::vector<std::vector<uint8_t>> frames;
    static void receive(const uint8_t* frame, size_t size, void* user) {
        static_cast<frame_sink*>(user)->frames.emplace_back(frame, frame + size);
    }
};

// A decoded message with everything it points to copied out of the parser's
// storage, which lives only for the handler call.
struct captured_message {
    oxsp_message_t message;
    bool has_text = false;
    std::string text;  // the string reference of types 2 and 10
    std::vector<oxsp_device_info_t> devices;
    std::vector<oxsp_profile_t> profiles;
    oxsp_profile_t profile{};
    std::vector<uint32_t> started, stopped;
};

struct message_sink {
    std::vector<captured_message> messages;

    static void handle(const oxsp_message_t* message, void* user) {
        captured_message c;
        c.message = *message;
        const auto& p = message->payload;
        const char* text = nullptr;
        switch (message->type) {
        case OXSP_MESSAGE_TYPE_REQUEST_INITIALIZE: text = p.request_initialize.device_url; break;
        case OXSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO: text = p.response_get_display_info.name; break;
        case OXSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES:
            c.devices.assign(p.response_list_devices.devices,
                             p.response_list_devices.devices + p.response_list_devices.count);
            break;
        case OXSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES:
            c.profiles.assign(p.response_list_profiles.profiles,
                              p.response_list_profiles.profiles + p.response_list_profiles.count);
            break;
        case OXSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE: c.profile = *p.response_get_current_profile.profile; break;
        case OXSP_MESSAGE_TYPE_REQUEST_SET_CURRENT_PROFILE: c.profile = *p.request_set_current_profile.profile; break;
        case OXSP_MESSAGE_TYPE_REQUEST_NOTIFY_STREAM_STATUS: {
            const auto& s = p.request_notify_stream_status;
            c.started.assign(s.started, s.started + s.started_count);
            c.stopped.assign(s.stopped, s.stopped + s.stopped_count);
            break;
        }
        default: break;
        }
        if (text != nullptr) {
            c.has_text = true;
            c.text = text;
        }
        static_cast<message_sink*>(user)->messages.push_back(std::move(c));
    }
};

// One context over a counting allocator and a recording log, destroyed (and
// the allocator checked balanced) at the end of the test.
class oxsp_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        alloc_record = allocator.record();
        ASSERT_EQ(oxsp_context_create(&ctx, memory.bytes, sizeof memory.bytes, &alloc_record, log.setup()),
                  OXSP_ERROR_NO_ERROR);
    }
    void TearDown() override {
        ASSERT_EQ(oxsp_context_destroy(ctx), OXSP_ERROR_NO_ERROR);
        EXPECT_EQ(allocator.live(), 0);
    }

    oxsp_error_t parse(const std::vector<uint8_t>& bytes) {
        return oxsp_parse_message(ctx, bytes.data(), bytes.size(), message_sink::handle, &sink);
    }

    counting_allocator allocator;
    oxsp_custom_alloc_t alloc_record{};
    recording_log log;
    context_memory memory;
    oxsp_context_t* ctx = nullptr;
    message_sink sink;
    frame_sink frames;
};
