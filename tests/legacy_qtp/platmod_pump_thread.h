// The caller's wait-and-pump loop of the embedded legacy route, on a thread
// of its own: take the module's wait objects, wait, give them back, pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platmod_internal.h"
#include "transport.h"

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

