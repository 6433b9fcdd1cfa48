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

#include "api_stand_in.h"
#include "fake_qtp_device.h"
#include "platmod_internal.h"
#include "services_internal.h"
#include "transport.h"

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

// The caller's loop of the embedded route on a thread of its own: take the
// module's wait objects, wait, give them back, pump.
struct module_pump_thread {
    static constexpr uint64_t kLoopWaitUs = 100'000;

    platmod_t* platmod;
    alignas(8) unsigned char stop_memory[TRANSPORT_SIGNAL_MIN_SIZE];
    transport_signal_t* stop = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<int> failures{0};
    std::thread thread;

    explicit module_pump_thread(platmod_t* p) : platmod(p) {
        transport_signal_create(&stop, stop_memory, sizeof stop_memory,
                                logging_setup{nullptr, nullptr, "test", nullptr});
        thread = std::thread([this] { run(); });
    }
    ~module_pump_thread() {
        stopping = true;
        transport_signal_raise(stop);
        thread.join();
        transport_signal_destroy(stop);
    }
    void run() {
        while (!stopping) {
            platmod_transports_t t{};
            if (platmod_get_wait_objects(platmod, &t) == 0) {
                transport_wait_object_t* objects[4] = {
                    t.lock_taken ? t.client_wait : t.data_arrived_wait,
                    t.lock_taken ? t.call_pending_wait : t.call_done_wait, transport_signal_get_wait_object(stop),
                    t.services_wait};
                transport_wait(objects, t.services_wait != nullptr ? 4 : 3, kLoopWaitUs, nullptr);
                platmod_release_wait_objects(platmod);
            } else {
                // Another thread holds the tracker (a request or a reconnect).
                transport_wait_object_t* objects[1] = {transport_signal_get_wait_object(stop)};
                transport_wait(objects, 1, 1'000, nullptr);
            }
            if (platmod_process(platmod, 0) != PLATMOD_ERROR_NO_ERROR) ++failures;
        }
    }
};

inline void platmod_fixture_ignore_log(void*, int32_t, const char*) {}

struct platmod_module_fixture : ::testing::Test {
    fake_qtp_device device{{fake_qtp_unique_name("platmod-streams"), false, 0x10008}};
    qarel_api_t api;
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
        const platmod_create_config_t config{&api,        &allocator, counting_allocator::alloc,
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
    // Pumps on this thread until `done` or ten seconds have passed.
    template <typename Done>
    bool pump_until(Done done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            platmod_process(platmod, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};
