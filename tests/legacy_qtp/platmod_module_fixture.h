// A started platform module on the fake legacy device, with a counting
// allocator, recording subscribers and the caller's wait-and-pump loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_api.h"
#include "fake_qtp_device.h"
#include "platmod_internal.h"
#include "platmod_pump_thread.h"
#include "services_internal.h"

// The module's allocator: counts live blocks and can be made to fail.
struct counting_allocator {
    std::atomic<int> live{0};
    std::atomic<bool> fail{false};

    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<counting_allocator*>(user);
        if (self->fail) return nullptr;
        ++self->live;
        return std::malloc(size);
    }
    static void release(void* user, void* block) {
        auto* self = static_cast<counting_allocator*>(user);
        if (block != nullptr) --self->live;
        std::free(block);
    }
};

// Keeps every record a subscriber is handed, under a lock of its own.
template <typename Record>
struct recording_subscriber {
    std::mutex lock;
    std::vector<Record> records;

    static void take(const Record* record, void* user) {
        auto* self = static_cast<recording_subscriber*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->records.push_back(*record);
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return records.size();
    }
    std::vector<Record> snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return records;
    }
};

inline void platmod_fixture_ignore_log(void*, int32_t, const char*) {}

struct platmod_module_fixture : ::testing::Test {
    fake_qtp_device device{{fake_qtp_unique_name("platmod-streams"), false, 0x10008}};
    test_api api;
    counting_allocator allocator;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;

    void SetUp() override {
        // A name nobody serves: no services link unless a test makes one.
        services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    }
    void TearDown() override {
        stop_module();
        std::free(memory);
        services_internal::set_url(nullptr);
        device.stop();
    }
    void stop_module() {
        if (platmod == nullptr) return;
        platmod_stop(platmod);
        platmod_destroy(platmod);
        platmod = nullptr;
        EXPECT_EQ(allocator.live, 0);
    }
    platmod_error_t start_module() {
        const std::string url = device.url();
        const platmod_create_config_t config{api.get(),        &allocator, counting_allocator::alloc,
                                             counting_allocator::release, url.c_str(), "device-22",
                                             memory,      PLATMOD_MEMORY_SIZE};
        const platmod_error_t created = platmod_create(&platmod, &config);
        if (created != PLATMOD_ERROR_NO_ERROR) return created;
        return platmod_start(platmod, nullptr, nullptr, 0, {platmod_fixture_ignore_log, nullptr, nullptr});
    }
    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
    // Waits until `done` or ten seconds have passed, pumping on this thread
    // meanwhile when asked to (another thread may be the pump).
    template <typename Done>
    bool wait_until(Done done, bool pump = false) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            if (pump) platmod_process(platmod, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    template <typename Done>
    bool pump_until(Done done) {
        return wait_until(done, true);
    }
};
