// An API context for tests: a counting allocator that can be made to fail
// and a sink that records every line with its level.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qarel.h"

struct sink_line {
    qarel_log_level_t level;
    std::string text;
};

struct counting_api {
    std::atomic<int> live{0};
    std::atomic<int> calls{0};
    std::atomic<int> fail_from{-1};  // allocation calls numbered from 0; this one and later ones fail
    std::mutex lock;
    std::vector<sink_line> lines;
    // Also called with every line once it is recorded, on the thread that
    // logs it; set before the context is shared with other threads.
    std::function<void(const char*)> also;
    qarel_api_t* api = nullptr;

    static void* on_malloc(void* self, size_t size) {
        auto* c = static_cast<counting_api*>(self);
        const int call = c->calls++;
        if (c->fail_from >= 0 && call >= c->fail_from) return nullptr;
        ++c->live;
        return std::malloc(size);
    }
    static void on_free(void* self, void* block) {
        if (block == nullptr) return;
        --static_cast<counting_api*>(self)->live;
        std::free(block);
    }
    static void on_log(void* self, qarel_log_level_t level, const char* text) {
        auto* c = static_cast<counting_api*>(self);
        {
            std::lock_guard<std::mutex> hold(c->lock);
            c->lines.push_back({level, text});
        }
        if (c->also) c->also(text);
    }
    qarel_custom_alloc_t alloc() { return {this, on_malloc, on_free}; }
    qarel_custom_log_t log() { return {this, on_log}; }

    qarel_error_t create() {
        const qarel_custom_alloc_t a = alloc();
        const qarel_custom_log_t l = log();
        return qarel_api_create(&api, &a, &l);
    }
    ~counting_api() {
        if (api != nullptr) qarel_api_destroy(api);
    }
    std::vector<sink_line> snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        lines.clear();
    }
    // The first line that contains text; level -1 when none does.
    sink_line find(const std::string& text) {
        for (const auto& l : snapshot()) {
            if (l.text.find(text) != std::string::npos) return l;
        }
        return {static_cast<qarel_log_level_t>(-1), ""};
    }
};

// Each handshake step of a device's connection has 1 s: on a loaded machine a
// step can miss it, which says nothing about the service, so a refused
// creation is tried again, three times in all.
inline qarel_error_t create_device_retrying(qarel_api_t* api, const std::string& url, qarel_device_t** out) {
    qarel_error_t result = QAREL_ERROR_CONNECTION_FAILED;
    for (int attempt = 0; attempt < 3 && result == QAREL_ERROR_CONNECTION_FAILED; ++attempt) {
        result = qarel_device_create(api, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, out);
    }
    return result;
}

enum class failed_steps { end_the_wait, pass };

// Waits and processes on the calling thread until done() holds: false when
// the limit passes first, or when a processing step fails, unless such
// failures pass (a loaded machine's pump may meet the service's notice of
// packages it dropped).
template <typename Done>
bool pump_until(qarel_device_t* device, Done done, std::chrono::seconds limit = std::chrono::seconds(20),
                failed_steps failed = failed_steps::end_the_wait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        qarel_wait_for_callbacks(1, &device);
        if (qarel_device_process_callbacks(device) != QAREL_ERROR_NO_ERROR && failed == failed_steps::end_the_wait) {
            return false;
        }
    }
    return true;
}

// Waits and processes on a thread of its own until stopped, as a user's
// pump does, counting its turns and the failed ones (a wait that neither
// found data nor timed out, a processing step that failed).
struct device_pump_thread {
    qarel_device_t* device;
    std::atomic<bool> stopping{false};
    std::atomic<int> turns{0};
    std::atomic<int> failures{0};
    std::thread thread;

    explicit device_pump_thread(qarel_device_t* d) : device(d) {
        thread = std::thread([this] {
            while (!stopping) {
                const qarel_error_t waited = qarel_wait_for_callbacks(1, &device);
                if (waited != QAREL_ERROR_NO_ERROR && waited != QAREL_ERROR_TIMED_OUT) ++failures;
                if (qarel_device_process_callbacks(device) != QAREL_ERROR_NO_ERROR) ++failures;
                ++turns;
            }
        });
    }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }
    // The failed turns; the thread has ended.
    int finish() {
        stop();
        return failures;
    }
    ~device_pump_thread() { stop(); }
};
