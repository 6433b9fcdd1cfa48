// Counting events: polling sequences, the adv steps under the event's mutex,
// waiters released across threads, and timed waits that run out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "sif_posix.h"

namespace {

using namespace std::chrono_literals;

// Each test's context lives in the fixture's own 352-byte block (128 header + 2 × 112), which
// holds two event slots and no mutexes or threads.
class SifEventFixture : public testing::Test {
protected:
    void SetUp() override {
        ctx = sif_context_create(0, 2, 0, block, sizeof(block));
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { sif_context_destroy(ctx); }
    sif_event* make(int threshold) {
        sif_event* event = sif_event_create(ctx, threshold);
        // Uses EXPECT, not ASSERT, because the function returns a value; callers ASSERT on the
        // result.
        EXPECT_NE(event, nullptr);
        return event;
    }
    // Reads count under the event's mutex through the adv steps. Unlocking with 0 adds no signal,
    // so the read leaves count as it was.
    static uint32_t count_of(sif_event* event) {
        sif_adv_event_lock(event);
        const uint32_t count = event->count;
        sif_adv_event_unlock(event, 0);
        return count;
    }

    alignas(16) uint8_t block[128 + 2 * 112] = {};
    sif_ctx* ctx = nullptr;
};

// POLL and POLL_RESET are timedwait calls with a zero time-out, the second passing 1 so the count
// is cleared before the check. WAIT uses the untimed wait.
enum step_kind { SIGNAL, POLL, POLL_RESET, WAIT, COUNT };

struct step {
    step_kind kind;
    int expect;  // result of POLL, POLL_RESET and WAIT; the count for COUNT
};

struct script {
    const char* name;
    int threshold;
    std::vector<step> steps;
};

// A failed poll drops a partial count: with threshold 2, one signal and then a poll giving -1
// leave one more signal still short. A release resets the count to 0, so a third signal past
// threshold 2 is not carried over.
const script kScripts[] = {
    {"threshold_1_poll_takes_the_signal", 1,
     {{POLL, -1}, {SIGNAL, 0}, {COUNT, 1}, {POLL, 0}, {COUNT, 0}, {POLL, -1}}},
    {"threshold_2_one_signal_does_not_release", 2,
     {{SIGNAL, 0}, {COUNT, 1}, {POLL, -1}, {COUNT, 0}, {SIGNAL, 0}, {POLL, -1}}},
    {"threshold_2_two_signals_release_and_reset", 2,
     {{SIGNAL, 0}, {SIGNAL, 0}, {POLL, 0}, {COUNT, 0}, {POLL, -1}}},
    {"signals_beyond_threshold_are_not_kept", 2,
     {{SIGNAL, 0}, {SIGNAL, 0}, {SIGNAL, 0}, {COUNT, 3}, {POLL, 0}, {COUNT, 0}, {SIGNAL, 0}, {POLL, -1}}},
    {"reset_discards_earlier_signals", 1,
     {{SIGNAL, 0}, {POLL_RESET, -1}, {SIGNAL, 0}, {POLL_RESET, -1}, {SIGNAL, 0}, {POLL, 0}}},
    {"late_waiter_returns_at_once", 2,
     {{SIGNAL, 0}, {SIGNAL, 0}, {SIGNAL, 0}, {WAIT, 0}, {COUNT, 0}}},
};

class SifEventScript : public SifEventFixture, public testing::WithParamInterface<script> {};

TEST_P(SifEventScript, Runs) {
    sif_event* event = make(GetParam().threshold);
    ASSERT_NE(event, nullptr);
    int index = 0;
    for (const step& s : GetParam().steps) {
        // Puts the failing step's index into the failure message.
        SCOPED_TRACE("step " + std::to_string(index++));
        switch (s.kind) {
        case SIGNAL: EXPECT_EQ(sif_simp_event_signal(event), 0); break;
        case POLL: EXPECT_EQ(sif_simp_event_timedwait(event, 0, 0), s.expect); break;
        case POLL_RESET: EXPECT_EQ(sif_simp_event_timedwait(event, 1, 0), s.expect); break;
        case WAIT: EXPECT_EQ(sif_simp_event_wait(event, 0), s.expect); break;
        case COUNT: EXPECT_EQ(count_of(event), static_cast<uint32_t>(s.expect)); break;
        }
    }
    EXPECT_EQ(sif_event_destroy(event), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SifEventScript, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<script>& info) { return info.param.name; });

TEST_F(SifEventFixture, AdvStepsKeepTheMutexAcrossSteps) {
    sif_event* event = make(2);
    ASSERT_NE(event, nullptr);

    ASSERT_EQ(sif_adv_event_lock(event), 0);
    // The lock call leaves the event's mutex held, so even this thread's trylock finds it busy.
    EXPECT_EQ(pthread_mutex_trylock(&event->mutex), EBUSY);
    EXPECT_EQ(sif_adv_event_unlock(event, 0), 0);
    EXPECT_EQ(count_of(event), 0u) << "an unlock without signal counted";

    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sif_adv_event_lock(event), 0);
        // Unlocking with 1 adds one signal as the mutex is released, so two rounds give count 2.
        EXPECT_EQ(sif_adv_event_unlock(event, 1), 0);
    }
    ASSERT_EQ(sif_adv_event_lock(event), 0);
    EXPECT_EQ(event->count, 2u);
    // A wait inside the adv steps consumes a reached threshold and resets the count, yet leaves
    // the caller's mutex held.
    EXPECT_EQ(sif_adv_event_timedwait(event, 0, 0), 0);
    EXPECT_EQ(event->count, 0u);
    EXPECT_EQ(sif_adv_event_timedwait(event, 0, 0), -1);
    EXPECT_EQ(pthread_mutex_trylock(&event->mutex), EBUSY) << "a wait gave up the caller's mutex";
    event->count = 2;  // the state a caller may change between steps
    // With count at the threshold, the untimed wait returns at once instead of blocking.
    sif_adv_event_wait(event, 0);
    EXPECT_EQ(event->count, 0u);
    event->count = 2;
    // Passing 1 clears the count first, so even count 2 gives -1 with a zero time-out.
    EXPECT_EQ(sif_adv_event_timedwait(event, 1, 0), -1);
    EXPECT_EQ(sif_adv_event_unlock(event, 0), 0);

    // A waiter inside the adv steps is released by signals from another thread.
    std::thread signaller([&] {
        sif_simp_event_signal(event);
        sif_simp_event_signal(event);
    });
    ASSERT_EQ(sif_adv_event_lock(event), 0);
    // Returns once the other thread's two signals reach threshold 2, with the mutex held again for
    // the unlock below.
    sif_adv_event_wait(event, 0);
    EXPECT_EQ(event->count, 0u);
    EXPECT_EQ(sif_adv_event_unlock(event, 0), 0);
    signaller.join();
    sif_event_destroy(event);
}

// Polls every 10 ms for up to 3000 rounds, about 30 s, and reports whether value reached target.
bool wait_for(const std::atomic<int>& value, int target) {
    for (int i = 0; i < 3000 && value.load() < target; ++i) std::this_thread::sleep_for(10ms);
    return value.load() >= target;
}

// Two waiters block on a threshold-2 event: one signal wakes neither, the
// second wakes exactly one, a third at once after it wakes nobody.
TEST_F(SifEventFixture, ThresholdReleasesOneBlockedWaiterFromAnotherThread) {
    sif_event* event = make(2);
    ASSERT_NE(event, nullptr);
    std::atomic<int> done{0};
    int results[2] = {1, 1};
    auto waiter = [&](int i) {
        // The time-out is 60 s, so a released waiter returns 0 long before it; -1 would mean it
        // ran out.
        results[i] = sif_simp_event_timedwait(event, 0, 60'000'000);
        ++done;
    };
    std::thread a(waiter, 0), b(waiter, 1);
    std::this_thread::sleep_for(50ms);  // lets both block; the outcome does not depend on it

    EXPECT_EQ(sif_simp_event_signal(event), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.load(), 0) << "one signal released a threshold-2 waiter";

    EXPECT_EQ(sif_simp_event_signal(event), 0);
    // The third signal follows the second at once, so it may land before or after the released
    // waiter resets the count.
    EXPECT_EQ(sif_simp_event_signal(event), 0);
    EXPECT_TRUE(wait_for(done, 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.load(), 1) << "a signal beyond the threshold woke a second waiter";

    // The released waiter reset the count either before or after the third
    // signal; the remaining one needs the rest of a threshold.
    const uint32_t left = count_of(event);
    EXPECT_LE(left, 1u);
    // Tops the count up to the threshold: two signals where it is 0, one where it is 1.
    for (uint32_t i = left; i < 2; ++i) sif_simp_event_signal(event);
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(count_of(event), 0u);
    sif_event_destroy(event);
}

// Microseconds from the monotonic clock, so changes to the wall clock cannot skew elapsed times.
int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct timeout_row {
    const char* name;
    int threshold;
    int signals_before;
    uint32_t timeout_us;
};

// The near-second time-out makes the deadline's nanoseconds pass a whole
// second for almost any start time.
const timeout_row kTimeouts[] = {
    {"nothing_signalled", 1, 0, 20'000},
    {"partial_count_is_dropped", 2, 1, 20'000},
    {"deadline_crosses_a_second", 3, 2, 999'999},
};

class SifEventTimeout : public SifEventFixture, public testing::WithParamInterface<timeout_row> {};

TEST_P(SifEventTimeout, GivesMinusOneNotBeforeTheDeadlineAndLeavesCountZero) {
    const timeout_row& row = GetParam();
    sif_event* event = make(row.threshold);
    ASSERT_NE(event, nullptr);
    // These signals fall short of the threshold, and the failed wait must drop them.
    for (int i = 0; i < row.signals_before; ++i) sif_simp_event_signal(event);
    const int64_t start = monotonic_us();
    EXPECT_EQ(sif_simp_event_timedwait(event, 0, row.timeout_us), -1);
    // A wait that gave up early would show here as elapsed time below timeout_us.
    EXPECT_GE(monotonic_us() - start, static_cast<int64_t>(row.timeout_us));
    EXPECT_EQ(count_of(event), 0u);
    sif_event_destroy(event);
}

INSTANTIATE_TEST_SUITE_P(Table, SifEventTimeout, testing::ValuesIn(kTimeouts),
                         [](const testing::TestParamInfo<timeout_row>& info) { return info.param.name; });

}  // namespace
