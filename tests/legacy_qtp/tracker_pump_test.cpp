// The pump step, the wait objects lent to the caller's wait loop, and the
// hand-off of the call mutex between that loop and operation threads, up to
// a loop, an operation thread and a device streaming gaze rows at 1 kHz.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tracker_fixtures.h"

namespace {

// 60 s, far longer than any hand-off should take, so a wait ending by timeout marks a wakeup the
// tracker failed to give.
constexpr uint64_t kLoopWaitUs = 60'000'000;

using std::chrono::milliseconds;

// True only if the wait ended by the object becoming ready; a timeout or failure gives false.
bool readable(transport_wait_object_t* object, uint64_t timeout_us) {
    transport_wait_object_t* objects[] = {object};
    return transport_wait(objects, 1, timeout_us, nullptr) == TRANSPORT_ERROR_NO_ERROR;
}

// Waits until flag is set, for at most 10 s.
bool wait_for(const std::atomic<bool>& flag) {
    // 10,000 sleeps of 1 ms, so at least 10 s.
    for (int i = 0; i < 10'000 && !flag; ++i) std::this_thread::sleep_for(milliseconds(1));
    return flag;
}

// An operation holding the call mutex on a thread of its own until let go.
struct held_operation {
    // Set only after the guard is built, so a thread that sees it true knows the mutex is held.
    std::atomic<bool> holding{false};
    std::atomic<bool> let_go{false};
    std::thread thread;

    // The guard lives until let_go, so the call mutex stays held that long on this thread.
    explicit held_operation(tracker_t* tracker) {
        thread = std::thread([this, tracker] {
            scoped_tracker_ownership_t guard(tracker);
            holding = true;
            while (!let_go) std::this_thread::sleep_for(milliseconds(1));
        });
    }
    ~held_operation() { finish(); }
    // Safe to call twice: the destructor's call finds the thread already joined.
    void finish() {
        let_go = true;
        if (thread.joinable()) thread.join();
    }
};

// The caller's wait loop as the layers above run it: acquire, wait on the
// objects the flag names (and a stop signal of its own), release, pump.
struct wait_loop {
    tracker_t* tracker;
    // Caller-provided memory for the stop signal, aligned for the signal placed in it.
    alignas(8) unsigned char stop_memory[TRANSPORT_SIGNAL_MIN_SIZE];
    transport_signal_t* stop = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<int> timeouts{0};
    std::atomic<int> failures{0};
    std::thread thread;

    explicit wait_loop(tracker_t* t) : tracker(t) {
        // The stop signal exists before the thread starts, since run() waits on it from its first
        // pass.
        transport_signal_create(&stop, stop_memory, sizeof stop_memory, silent_log());
        thread = std::thread([this] { run(); });
    }
    ~wait_loop() { finish(); }
    // stopping is set before the signal is raised, so the woken loop sees it and exits. The signal
    // is destroyed only after the join, because run() still waits on it until then.
    void finish() {
        stopping = true;
        transport_signal_raise(stop);
        if (thread.joinable()) thread.join();
        if (stop != nullptr) transport_signal_destroy(stop);
        stop = nullptr;
    }
    // With lock_taken the loop holds the call mutex and waits for link data or an operation
    // wanting the mutex (call_pending). Without it an operation holds the mutex, and the loop
    // waits for data_arrived or call_done. The loop releases before pumping, and a failed acquire
    // ends the loop.
    void run() {
        while (!stopping) {
            tracker_transports_t transports{};
            if (tracker_acquire_transports(tracker, &transports) != TRACKER_ERROR_NO_ERROR) {
                ++failures;
                return;
            }
            transport_wait_object_t* objects[3] = {
                transports.lock_taken ? transports.client_wait : transports.data_arrived_wait,
                transports.lock_taken ? transports.call_pending_wait : transports.call_done_wait,
                transport_signal_get_wait_object(stop)};
            int ready = -1;
            transport_error_t waited = transport_wait(objects, 3, kLoopWaitUs, &ready);
            // Any timeout means a wakeup was missed; the tests expect zero.
            if (waited == TRANSPORT_ERROR_TIMED_OUT) ++timeouts;
            else if (waited != TRANSPORT_ERROR_NO_ERROR) ++failures;
            tracker_release_transports(tracker);
            if (tracker_process_data(tracker) != TRACKER_ERROR_NO_ERROR) ++failures;
        }
    }
};

struct handoff : ::testing::Test {
    connected_tracker t;

    void SetUp() override { ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR); }
    // The wait object of the tracker's current link.
    transport_wait_object_t* link() { return transport_client_get_wait_object(t.tracker->client); }
    // Pump steps until done() or 10 s; every step's result is kept.
    template <typename Done>
    bool pump_until(Done done, std::vector<tracker_error_t>* results) {
        // At most 200 steps of up to 50 ms each, about 10 s.
        for (int i = 0; i < 200 && !done(); ++i) {
            readable(link(), 50'000);
            results->push_back(tracker_process_data(t.tracker));
        }
        return done();
    }
};

// While another thread holds the call mutex, a pump step leaves the row unread: no callback runs
// and the link stays readable. Acquire hands out all four wait objects without taking the lock.
// Once the operation ends, the next step delivers the gaze row.
TEST_F(handoff, PumpStepAndAcquireLeaveTheLinkToTheOperationThatHoldsTheMutex) {
    held_operation operation(t.tracker);
    ASSERT_TRUE(wait_for(operation.holding));
    t.device.send(fake_qtp_gaze_row(1, 1));
    ASSERT_TRUE(readable(link(), 10'000'000));

    EXPECT_EQ(tracker_process_data(t.tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(t.callbacks.calls.empty());
    EXPECT_TRUE(readable(link(), 0)) << "the row was read";

    tracker_transports_t transports;
    // The 0xA5 fill shows that acquire writes each checked field.
    std::memset(&transports, 0xA5, sizeof transports);
    EXPECT_EQ(tracker_acquire_transports(t.tracker, &transports), TRACKER_ERROR_NO_ERROR);
    EXPECT_FALSE(transports.lock_taken);
    EXPECT_EQ(transports.client_wait, link());
    EXPECT_EQ(transports.call_pending_wait,
              transport_signal_get_wait_object(t.tracker->call_pending_signal));
    EXPECT_EQ(transports.call_done_wait, transport_signal_get_wait_object(t.tracker->call_done_signal));
    EXPECT_EQ(transports.data_arrived_wait,
              transport_signal_get_wait_object(t.tracker->data_arrived_signal));
    EXPECT_EQ(t.tracker->kept_mutex, nullptr);
    EXPECT_EQ(tracker_release_transports(t.tracker), TRACKER_ERROR_NO_ERROR);

    operation.finish();
    EXPECT_EQ(tracker_process_data(t.tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.callbacks.calls, std::vector<std::string>{"gaze"});
    EXPECT_TRUE(t.log.snapshot().empty());
}

// Releasing with nothing acquired is a no-op. Acquire keeps the mutex past its return, so another
// thread's try_lock gets 0. A second acquire fails and keeps the first hold, and after release
// acquire works again.
TEST_F(handoff, AcquireKeepsTheMutexUntilReleaseAndRefusesASecondTime) {
    EXPECT_EQ(tracker_release_transports(t.tracker), TRACKER_ERROR_NO_ERROR);  // none acquired

    tracker_transports_t transports{};
    ASSERT_EQ(tracker_acquire_transports(t.tracker, &transports), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(transports.lock_taken);
    EXPECT_EQ(t.tracker->kept_mutex, t.tracker->mutex);
    int taken_elsewhere = -1;
    std::thread([&] { taken_elsewhere = sif_mutex_try_lock(t.tracker->mutex); }).join();
    EXPECT_EQ(taken_elsewhere, 0);

    tracker_transports_t second{};
    EXPECT_EQ(tracker_acquire_transports(t.tracker, &second), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(t.tracker->kept_mutex, t.tracker->mutex);

    EXPECT_EQ(tracker_release_transports(t.tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.tracker->kept_mutex, nullptr);
    EXPECT_EQ(tracker_acquire_transports(t.tracker, &transports), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(transports.lock_taken);
    EXPECT_EQ(tracker_release_transports(t.tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(t.log.snapshot().empty());
}

// The device is stopped so the reconnect fails, leaving the tracker disconnected. The log is
// cleared to count only what follows. Acquire and the pump then fail with CONNECTION_FAILED,
// report nothing and leave the mutex free: try_lock returns 1.
TEST(TrackerHandoff, NotConnectedIsAnUnreportedConnectionFailure) {
    connected_tracker t;
    ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
    t.device.stop();
    ASSERT_NE(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    t.log.clear();

    tracker_transports_t transports{};
    EXPECT_EQ(tracker_acquire_transports(t.tracker, &transports), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(t.tracker->kept_mutex, nullptr);
    EXPECT_EQ(tracker_process_data(t.tracker), TRACKER_ERROR_CONNECTION_FAILED);
    ASSERT_EQ(sif_mutex_try_lock(t.tracker->mutex), 1) << "the mutex was kept";
    sif_mutex_unlock(t.tracker->mutex);
    EXPECT_TRUE(t.log.snapshot().empty());
}

// Each field starts at a failing value, so a call the callback skipped shows up.
struct inside_callback {
    tracker_error_t pumped = TRACKER_ERROR_INTERNAL;
    tracker_error_t acquired = TRACKER_ERROR_INTERNAL;
    bool lock_taken = false;
    bool kept = true;
    tracker_error_t released = TRACKER_ERROR_INTERNAL;
    tracker_error_t info = TRACKER_ERROR_INTERNAL;
    tracker_device_info_t record{};
};

// Inside the post-connect callback the pump, acquire, release and a device-info operation all
// succeed. Acquire reports lock_taken yet keeps no mutex, and no call is left pending afterwards.
TEST(TrackerHandoff, InsideThePostConnectCallbackNothingLocks) {
    connected_tracker t;
    inside_callback seen;
    auto callback = [](tracker_t* tracker, void* user) {
        auto* s = static_cast<inside_callback*>(user);
        s->pumped = tracker_process_data(tracker);
        tracker_transports_t transports{};
        s->acquired = tracker_acquire_transports(tracker, &transports);
        s->lock_taken = transports.lock_taken;
        s->kept = tracker->kept_mutex != nullptr;
        s->released = tracker_release_transports(tracker);
        s->info = tracker_get_device_info(tracker, &s->record);
        return TRACKER_ERROR_NO_ERROR;
    };
    ASSERT_EQ(t.connect(callback, &seen), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen.pumped, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen.acquired, TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(seen.lock_taken);
    EXPECT_FALSE(seen.kept);
    EXPECT_EQ(seen.released, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen.info, TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(seen.record.serial_number, "FAKE-0001");
    EXPECT_EQ(t.tracker->pending_calls, 0u);
}

// The device holds its replies to op 1420, the request tracker_get_device_info sends, so the
// operation stays pending. Its start wakes the locked loop on call_pending (index 1). While it is
// pending, acquire does not take the lock. The held reply then wakes the loop on call_done, and
// acquire takes the lock again.
TEST_F(handoff, LoopWakesOnCallPendingWhenAnOperationStartsAndOnCallDoneAfterIt) {
    fake_qtp_script held;
    held.hold = true;
    t.device.set_script(1420, held);

    tracker_transports_t transports{};
    ASSERT_EQ(tracker_acquire_transports(t.tracker, &transports), TRACKER_ERROR_NO_ERROR);
    ASSERT_TRUE(transports.lock_taken);
    tracker_error_t result = TRACKER_ERROR_INTERNAL;
    tracker_device_info_t record{};
    std::thread operation([&] { result = tracker_get_device_info(t.tracker, &record); });

    transport_wait_object_t* keeping[] = {transports.client_wait, transports.call_pending_wait};
    int ready = -1;
    EXPECT_EQ(transport_wait(keeping, 2, kLoopWaitUs, &ready), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(ready, 1);
    tracker_release_transports(t.tracker);
    EXPECT_EQ(tracker_process_data(t.tracker), TRACKER_ERROR_NO_ERROR);

    // While the operation is pending the loop does not keep the mutex, even
    // when it could take it.
    ASSERT_EQ(tracker_acquire_transports(t.tracker, &transports), TRACKER_ERROR_NO_ERROR);
    EXPECT_FALSE(transports.lock_taken);
    ASSERT_TRUE(t.device.wait_for_requests(1420, 1));
    t.device.release_held();
    transport_wait_object_t* waiting[] = {transports.data_arrived_wait, transports.call_done_wait};
    ready = -1;
    EXPECT_EQ(transport_wait(waiting, 2, kLoopWaitUs, &ready), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(ready, 1);
    tracker_release_transports(t.tracker);
    operation.join();
    EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);

    ASSERT_EQ(tracker_acquire_transports(t.tracker, &transports), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(transports.lock_taken);
    tracker_release_transports(t.tracker);
}

// 400 device-info requests from two threads against a running loop must all succeed. Zero timeouts
// means every hand-off of the mutex woke the loop.
TEST_F(handoff, TwoOperationThreadsNeverLeaveTheLoopWaitingOutItsTimeOut) {
    constexpr int kRequests = 200;
    wait_loop loop(t.tracker);
    std::atomic<int> succeeded{0};
    auto requests = [&] {
        for (int i = 0; i < kRequests; ++i) {
            tracker_device_info_t record;
            if (tracker_get_device_info(t.tracker, &record) == TRACKER_ERROR_NO_ERROR) ++succeeded;
        }
    };
    std::thread first(requests);
    std::thread second(requests);
    first.join();
    second.join();
    loop.finish();
    EXPECT_EQ(succeeded, 2 * kRequests);
    EXPECT_EQ(loop.timeouts, 0);
    EXPECT_EQ(loop.failures, 0);
    EXPECT_TRUE(t.log.snapshot().empty());
}

// Rows that fail are reported where they fail; the step goes on, returns 0,
// and the rows behind them arrive.
TEST_F(handoff, FailedRowsAreReportedAndTheReceiveGoesOn) {
    t.tracker->config.presence_callback = nullptr;
    const struct {
        const char* name;
        fake_bytes packet;
    } cases[] = {
        {"refused row", fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, 1284, fake_qtp_fields{}.row(0).bytes)},
        {"malformed row", fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, 1280, fake_qtp_fields{}.u32(5).bytes)},
    };
    for (const auto& c : cases) {
        t.log.clear();
        t.callbacks.calls.clear();
        // The bad packet and a good gaze row go in one write, so the row arrives right behind the
        // failure. A second row sent alone shows the link still works afterwards.
        fake_bytes together = c.packet;
        fake_bytes row = fake_qtp_gaze_row(1, 1);
        together.insert(together.end(), row.begin(), row.end());
        t.device.send(together);
        std::vector<tracker_error_t> results;
        ASSERT_TRUE(pump_until([&] { return t.callbacks.calls.size() == 1; }, &results)) << c.name;
        t.device.send(row);
        ASSERT_TRUE(pump_until([&] { return t.callbacks.calls.size() == 2; }, &results)) << c.name;
        // Every step returns NO_ERROR, and each failure is reported once where it happened, not by
        // the pump step.
        for (tracker_error_t r : results) EXPECT_EQ(r, TRACKER_ERROR_NO_ERROR) << c.name;
        EXPECT_EQ(t.callbacks.calls, (std::vector<std::string>{"gaze", "gaze"})) << c.name;
        EXPECT_EQ(t.errors_in("parse_all_added_data").size(), 1u) << c.name;
        EXPECT_EQ(t.errors_in("on_subscription_data").size(), 1u) << c.name;
        EXPECT_TRUE(t.errors_in("tracker_process_data").empty()) << c.name;
    }
}

// A length word above the parser's maximum, or one whose payload cannot be
// held, ends the pump step as a broken link; the rows behind a packet that a
// handler refused still come (above).
TEST_F(handoff, LengthWordsTheLinkCannotDeliverEndThePump) {
    // A length word the link cannot deliver, or a payload no buffer can be allocated for, ends the
    // pump with CONNECTION_FAILED and one report, and no callback runs. Each case reconnects
    // afterwards.
    const struct {
        const char* name;
        fake_bytes packet;
        bool no_memory;
    } cases[] = {
        {"above the parser's maximum",
         joined(hex_bytes("00000053 00000000 00000000 00000500 00000000 7FFFFFF0"), fake_bytes(64, 0xEE)), false},
        {"no buffer for the payload",
         fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, 1281,
                         fake_qtp_fields{}.row(1).column(5).blob(fake_bytes(3000, 7)).bytes),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.log.clear();
        // Allocation fails only while that packet is pumped; it is reset before the reconnect,
        // which must allocate.
        t.alloc.fail = c.no_memory;
        t.device.send(c.packet);
        std::vector<tracker_error_t> results;
        // Pumps until the first step that fails.
        EXPECT_TRUE(pump_until([&] { return !results.empty() && results.back() != TRACKER_ERROR_NO_ERROR; },
                               &results));
        t.alloc.fail = false;
        EXPECT_EQ(results.back(), TRACKER_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(t.errors_in("tracker_process_data").size(), 1u);
        EXPECT_TRUE(t.callbacks.calls.empty());
        ASSERT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    }
}

// The closed link becomes readable, and the next step fails with one report that starts with the
// error's name (rfind at 0 tests a prefix).
TEST_F(handoff, DeviceClosingTheLinkIsAReportedConnectionFailure) {
    t.device.close_main_links();
    ASSERT_TRUE(readable(link(), 10'000'000));
    EXPECT_EQ(tracker_process_data(t.tracker), TRACKER_ERROR_CONNECTION_FAILED);
    auto reports = t.errors_in("tracker_process_data");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message.rfind("TRACKER_ERROR_CONNECTION_FAILED", 0), 0u);
    // The caller decides to reconnect; until then the tracker keeps its link.
    EXPECT_TRUE(tracker_is_connected(t.tracker));
}

// A pause watches the link for its whole time: what arrives meanwhile
// reaches the callbacks, and the link's loss ends it at once, whether the
// device closed it before the pause or while it waits.
TEST_F(handoff, APauseHandsOnWhatArrivesAndEndsAtTheLinksLoss) {
    // A 20 ms pause delivers the queued gaze row to its callback and leaves the link standing.
    t.device.send(fake_qtp_gaze_row(1, 1));
    ASSERT_TRUE(readable(link(), 10'000'000));
    EXPECT_EQ(tracker_pause_on_link(t.tracker, 20'000), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.callbacks.calls, std::vector<std::string>{"gaze"});
    EXPECT_FALSE(tracker_main_link_lost(t.tracker));

    for (const bool while_waiting : {false, true}) {
        SCOPED_TRACE(while_waiting ? "closed while it waits" : "closed before it");
        // Each pass first reconnects, which also mends the link the previous pass lost.
        ASSERT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
        t.log.clear();
        if (!while_waiting) t.device.close_main_links();
        std::atomic<tracker_error_t> paused{TRACKER_ERROR_INTERNAL};
        std::atomic<bool> ended{false};
        std::thread pausing([&] {
            paused = tracker_pause_on_link(t.tracker, kLoopWaitUs);
            ended = true;
        });
        if (while_waiting) {
            // Its guard counts the pause as a pending call.
            for (int i = 0; i < 10'000 && t.tracker->pending_calls == 0; ++i)
                std::this_thread::sleep_for(milliseconds(1));
            t.device.close_main_links();
        }
        // The pause was given 60 s; ending within about 10 s shows that the link's loss ended it.
        EXPECT_TRUE(wait_for(ended)) << "the pause outlived the link";
        pausing.join();
        EXPECT_EQ(paused, TRACKER_ERROR_CONNECTION_FAILED);
        EXPECT_TRUE(tracker_main_link_lost(t.tracker));
        EXPECT_EQ(t.errors_in("tracker_pause_on_link").size(), 1u);
    }
}

// The rows' stamps in the order the callback saw them. The callback runs
// under the call mutex on whichever thread holds it; the test reads the
// stamps once the loop has ended.
struct gaze_counter {
    // Atomic, since the main thread polls it while the loop thread's callback counts.
    std::atomic<int> rows{0};
    std::vector<int64_t> stamps;
};

// 1000 device-info requests on this thread while a sender pushes one gaze row per millisecond,
// each carrying its index, and a loop pumps. All requests must succeed, and every row must arrive
// exactly once and in order.
TEST(TrackerStress, RequestsAndRowsAtOneKilohertzAgainstAPumpingLoop) {
    constexpr int kRequests = 1000;
    fake_qtp_device device{{fake_qtp_unique_name("stress"), false, 0x10008}};
    ASSERT_TRUE(device.start());
    gaze_counter counter;
    tracker_config_t config{};
    std::strncpy(config.url, device.url().c_str(), sizeof config.url - 1);
    config.user_data = &counter;
    config.gaze_callback = [](void* user, const tracker_gaze_data_t* row) {
        auto* counter = static_cast<gaze_counter*>(user);
        counter->stamps.push_back(row->timestamp_us);
        ++counter->rows;
        return 1;
    };
    recording_log log;
    tracker_memory memory;
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, log.setup(), memory.data(),
                             tracker_memory::SIZE, nullptr, nullptr),
              TRACKER_ERROR_NO_ERROR);
    {
        wait_loop loop(tracker);
        std::atomic<bool> requests_done{false};
        int sent = 0;
        std::thread sender([&] {
            auto next = std::chrono::steady_clock::now();
            while (!requests_done) {
                // Both arguments are the row's index, which the callback receives as timestamp_us.
                device.send(fake_qtp_gaze_row(sent, static_cast<uint32_t>(sent)));
                ++sent;
                // Deadlines advance by a fixed 1 ms from the start, so a late send does not slow
                // the average rate.
                next += std::chrono::microseconds(1000);
                std::this_thread::sleep_until(next);
            }
        });
        int succeeded = 0;
        for (int i = 0; i < kRequests; ++i) {
            tracker_device_info_t record;
            succeeded += tracker_get_device_info(tracker, &record) == TRACKER_ERROR_NO_ERROR;
        }
        requests_done = true;
        sender.join();
        // sent is read only after the sender has joined. Waits up to 30 s for the loop to deliver
        // every row.
        for (int i = 0; i < 30'000 && counter.rows < sent; ++i)
            std::this_thread::sleep_for(milliseconds(1));
        loop.finish();

        EXPECT_EQ(succeeded, kRequests);
        EXPECT_GT(sent, 0);
        // Each row carries its index: a lost row and a doubled one would
        // cancel out in a count.
        ASSERT_EQ(counter.stamps.size(), static_cast<size_t>(sent));
        for (int i = 0; i < sent; ++i) ASSERT_EQ(counter.stamps[i], i) << "row " << i;
        EXPECT_EQ(loop.timeouts, 0);
        EXPECT_EQ(loop.failures, 0);
    }
    EXPECT_TRUE(log.snapshot().empty());
    // Destroyed only after the loop has finished, since the loop uses the tracker until then.
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    device.stop();
}

}  // namespace
