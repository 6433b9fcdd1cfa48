// Shared by the tracker tests: the platform module's ten data callbacks as a
// recording double, a counting allocator, caller memory for a tracker, and a
// fake device with a tracker connected to it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake_qtp_device.h"
#include "hex_bytes.h"
#include "qtp_request_builders.h"
#include "recording_log.h"
#include "tracker_internal.h"

// What the platform module's callbacks saw; each answers `accept`.
struct recording_callbacks {
    // The value every callback returns; setting it to 0 makes each callback refuse its data, which
    // the tracker reports in parse_all_added_data as TRACKER_ERROR_OPERATION_FAILED.
    int accept = 1;
    std::vector<std::string> calls;  // "gaze", "notification 3", ...

    // The callbacks below are lambdas without captures, so they convert to plain function pointers
    // and find this recorder again through the user pointer that config() sets to this.
    static recording_callbacks* self(void* user) { return static_cast<recording_callbacks*>(user); }
    int record(void*, const std::string& what) {
        calls.push_back(what);
        return accept;
    }
    tracker_config_t config(const std::string& url) {
        tracker_config_t c{};
        // The config is zeroed and at most size - 1 bytes are copied, so the url always ends in a
        // zero byte; a longer url is cut short.
        std::strncpy(c.url, url.c_str(), sizeof c.url - 1);
        // The tracker keeps this pointer, so the recorder must neither move nor die while the
        // tracker lives.
        c.user_data = this;
        c.gaze_callback = [](void* u, const tracker_gaze_data_t*) { return self(u)->record(u, "gaze"); };
        c.presence_callback = [](void* u, const tracker_presence_data_t*) {
            return self(u)->record(u, "presence");
        };
        c.image_callback = [](void* u, const tracker_image_t*, const void*) {
            return self(u)->record(u, "image");
        };
        c.clean_ir_callback = [](void* u, const tracker_clean_ir_t*, const void*) {
            return self(u)->record(u, "clean_ir");
        };
        c.wearable_callback = [](void* u, const tracker_wearable_data_t*) {
            return self(u)->record(u, "wearable");
        };
        c.diagnostics_image_callback = [](void* u, const tracker_diagnostics_image_t*, const void*) {
            return self(u)->record(u, "diagnostics_image");
        };
        c.digital_syncport_callback = [](void* u, const tracker_digital_syncport_data_t*) {
            return self(u)->record(u, "digital_syncport");
        };
        // Only the notification's type is kept, so a notification of type 0 records "notification
        // 0".
        c.notification_callback = [](void* u, const tracker_notification_t* n) {
            return self(u)->record(u, "notification " + std::to_string(n->type));
        };
        c.image_collection_callback = [](void* u, const tracker_image_collection_t*, const void*) {
            return self(u)->record(u, "image_collection");
        };
        c.custom_callback = [](void* u, const tracker_custom_data_t*) { return self(u)->record(u, "custom"); };
        return c;
    }
};

struct counting_alloc {
    int allocations = 0;
    int releases = 0;
    bool fail = false;
    std::vector<size_t> sizes;

    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<counting_alloc*>(user);
        // With fail set, the call returns null without counting, so live() stays unchanged.
        if (self->fail) return nullptr;
        ++self->allocations;
        self->sizes.push_back(size);
        return std::malloc(size);
    }
    static void release(void* user, void* block) {
        // Counts every call, a null block included.
        ++static_cast<counting_alloc*>(user)->releases;
        std::free(block);
    }
    tracker_custom_alloc_t record() { return {this, alloc, release}; }
    // Blocks still held; tests compare it with its value just after connecting, and one more means
    // one block is kept.
    int live() const { return allocations - releases; }
};

// 40,000 bytes, as the platform module gives, aligned for pointers.
struct tracker_memory {
    static constexpr size_t SIZE = 40000;
    // 5000 words of 8 bytes give exactly SIZE bytes, aligned for pointers.
    std::vector<uint64_t> words = std::vector<uint64_t>(SIZE / 8);
    void* data() { return words.data(); }
};

// Descriptors open in this process.
inline int open_descriptors() {
    int n = 0;
    // The count includes the "." and ".." entries and the descriptor opendir itself holds, so it
    // is useful only for comparing two counts; it is 0 if the directory cannot be opened.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}

// A started fake device and a tracker connected to it.
struct connected_tracker {
    fake_qtp_device device{{fake_qtp_unique_name("tracker"), false, 0x10008}};
    recording_callbacks callbacks;
    recording_log log;
    counting_alloc alloc;
    tracker_memory memory;
    tracker_t* tracker = nullptr;

    tracker_error_t connect(tracker_post_connect_t callback = nullptr, void* user_data = nullptr) {
        // On a failed start no tracker is created, so tracker stays null and the destructor skips
        // tracker_destroy.
        if (!device.start()) return TRACKER_ERROR_CONNECTION_FAILED;
        tracker_config_t config = callbacks.config(device.url());
        tracker_custom_alloc_t a = alloc.record();
        return tracker_create(&tracker, &config, &a, log.setup("platmod"), memory.data(),
                              tracker_memory::SIZE, callback, user_data);
    }
    ~connected_tracker() {
        // The tracker is destroyed before the device stops.
        if (tracker != nullptr) tracker_destroy(tracker);
        device.stop();
    }

    // One exchange of a request without arguments.
    template <typename Builder>
    tracker_error_t exchange(Builder build, qtp_package_t* response,
                             int64_t timeout_us = TRACKER_DEFAULT_TIMEOUT_US) {
        // The id is raised before building, so a tracker at UINT32_MAX sends its request with id
        // 0.
        ++tracker->transaction_id;
        // The builder's size goes on unchecked; a size of 0 reaches send_and_retrieve_response,
        // which answers TRACKER_ERROR_INTERNAL.
        size_t size = build(tracker->transaction_id, tracker->send_buffer, tracker->send_buffer_size);
        return send_and_retrieve_response(tracker, tracker->send_buffer, size, response, timeout_us);
    }

    // Filters every recorded line by its Function meta, whatever its level, in the order the log
    // holds them.
    std::vector<recorded_log_line> errors_in(const std::string& function) {
        std::vector<recorded_log_line> found;
        for (const recorded_log_line& line : log.snapshot())
            if (line.meta("Function") == function) found.push_back(line);
        return found;
    }
};

// Bytes of the first and then of the second.
inline fake_bytes joined(fake_bytes first, const fake_bytes& second) {
    // The first argument is taken by value, so the result is built in that copy and the caller's
    // bytes are untouched.
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The negotiated version, 0 when the call fails.
inline uint32_t protocol_version_of(const tracker_t* tracker) {
    uint32_t version = 0;
    // A failing call and a version of 0 look the same to the caller.
    return tracker_get_protocol_version(tracker, &version) == TRACKER_ERROR_NO_ERROR ? version : 0;
}

inline size_t build_unit_information(uint32_t id, uint8_t* buffer, size_t size) {
    return qtp_info_get_unit_information(id, buffer, size, nullptr);
}
inline size_t build_calibration_get_data(uint32_t id, uint8_t* buffer, size_t size) {
    return qtp_calibration_get_data(id, buffer, size, nullptr);
}
inline size_t build_calibration_stop(uint32_t id, uint8_t* buffer, size_t size) {
    return qtp_calibration_stop(id, buffer, size);
}
