// The caller's wait loop on a thread of its own, as the layers above run it:
// wait on the tracker's objects (the link while the loop keeps the call mutex,
// else the data-arrived and call-done signals), then take one pump step.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "tracker.h"
#include "transport.h"

struct tracker_pump_thread {
    // The longest a pump thread of the layers above waits in one go.
    static constexpr uint64_t kLoopWaitUs = 100'000;

    tracker_t* tracker;
    alignas(8) unsigned char stop_memory[TRANSPORT_SIGNAL_MIN_SIZE];
    transport_signal_t* stop = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;

    // link_lost, when given, is set once a step finds the link lost.
    explicit tracker_pump_thread(tracker_t* t, std::atomic<bool>* link_lost = nullptr) : tracker(t) {
        transport_signal_create(&stop, stop_memory, sizeof stop_memory,
                                logging_setup{nullptr, nullptr, "bench", nullptr});
        thread = std::thread([this, link_lost] {
            while (!stopping) {
                tracker_transports_t transports{};
                if (tracker_acquire_transports(tracker, &transports) != TRACKER_ERROR_NO_ERROR) return;
                transport_wait_object_t* objects[3] = {
                    transports.lock_taken ? transports.client_wait : transports.data_arrived_wait,
                    transports.lock_taken ? transports.call_pending_wait : transports.call_done_wait,
                    transport_signal_get_wait_object(stop)};
                transport_wait(objects, 3, kLoopWaitUs, nullptr);
                tracker_release_transports(tracker);
                if (tracker_process_data(tracker) == TRACKER_ERROR_CONNECTION_FAILED && link_lost != nullptr) {
                    *link_lost = true;
                }
            }
        });
    }
    ~tracker_pump_thread() {
        stopping = true;
        transport_signal_raise(stop);
        thread.join();
        transport_signal_destroy(stop);
    }
};
