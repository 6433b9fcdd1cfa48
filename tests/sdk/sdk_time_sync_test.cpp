// The clock model by hand-computed numbers: choice of the best sample, the
// least-squares fit, the blended mapping, the interval growth and the options.
#include <gtest/gtest.h>

#include <vector>

#include "time_synchronization.h"

namespace {

// The fields are filled in the order request time, device time, response time; the tests below
// take their midpoint as (request + response) / 2.
QarelProTimeSynchronizationData sample(int64_t request, int64_t device, int64_t response) {
    return {request, device, response};
}

// Holds the global options between initialize and terminate; defaults() copies them out while they
// exist.
struct options_scope {
    options_scope() { time_synchronization_initialize(); }
    ~options_scope() { time_synchronization_terminate(); }
};

struct state_scope {
    time_sync_options_t options;
    time_sync_attributes_t* state;
    // Each state is made with null for its first two arguments, and every add passes the same
    // options the state was made with.
    explicit state_scope(time_sync_options_t o) : options(o), state(time_sync_attributes_create(nullptr, nullptr, o)) {}
    ~state_scope() { time_sync_attributes_destroy(state); }
    void add(const QarelProTimeSynchronizationData& package) { add_time_sync_package(state, package, options); }
};

time_sync_options_t defaults() {
    options_scope scope;
    return time_synchronization_options();
}

// Requests are at 0, 1000 and 2000, and each response is its request plus the row's turnaround.
// The smallest turnaround wins and ties go to the lower index, so {50, 30, 30} gives 1 and {50,
// 50, 50} gives 0.
TEST(SdkTimeSync, BestSampleIsTheEarliestWithTheSmallestTurnaround) {
    struct row {
        const char* name;
        int64_t turnarounds[3];
        size_t best;
    } rows[] = {
        {"second of two equal", {50, 30, 30}, 1},
        {"first", {30, 50, 30}, 0},
        {"all equal", {50, 50, 50}, 0},
        {"last", {70, 60, 50}, 2},
    };
    for (const row& r : rows) {
        QarelProTimeSynchronizationData samples[3];
        for (int i = 0; i < 3; ++i) samples[i] = sample(1000 * i, 5000 + i, 1000 * i + r.turnarounds[i]);
        EXPECT_EQ(time_sync_best_sample(samples, 3), r.best) << r.name;
    }
}

TEST(SdkTimeSync, EqualDeviceTimesGiveSlopeOneAndOffsetMidpointMinusDeviceTime) {
    state_scope s(defaults());
    s.add(sample(1000, 5000, 1010));  // midpoint 1005
    EXPECT_EQ(s.state->current.slope, 1.0);
    // One sample: midpoint (1000 + 1010) / 2 = 1005 and offset 1005 - 5000 = -3995.
    EXPECT_EQ(s.state->current.offset, -3995.0);
    EXPECT_EQ(s.state->current.first_midpoint, 0);
    EXPECT_EQ(s.state->current.first_device_time, 0);
    s.add(sample(2000, 5000, 2021));
    EXPECT_EQ(s.state->current.slope, 1.0);
    // The second sample's midpoint 2010 would give -2990, but the offset stays -3995: that comes
    // from the first sample, whose turnaround of 10 is below the second's 21.
    EXPECT_EQ(s.state->current.offset, -3995.0);
    // 10000 + (-3995) = 6005.
    EXPECT_EQ(time_sync_fit_map(s.state->current, 10000), 6005);
}

TEST(SdkTimeSync, FitRecoversKnownDriftAndOffset) {
    state_scope s(defaults());
    // 100 ppm drift: 100000 device microseconds are 100010 system ones.
    for (int64_t i = 0; i < 5; ++i) {
        // Midpoints step by 100010 while device times step by 100000, so the fit gives slope
        // 100010 / 100000 = 1.0001 and offset 0, relative to the first pair (7000000, 1000000).
        int64_t middle = 7000000 + i * 100010;
        s.add(sample(middle - 10, 1000000 + i * 100000, middle + 10));
    }
    EXPECT_NEAR(s.state->current.slope, 1.0001, 1e-12);
    EXPECT_NEAR(s.state->current.offset, 0.0, 1e-6);
    EXPECT_EQ(s.state->current.first_midpoint, 7000000);
    EXPECT_EQ(s.state->current.first_device_time, 1000000);
    // 7000000 + (1250000 - 1000000) * 1.0001 = 7000000 + 250025 = 7250025.
    EXPECT_EQ(time_sync_fit_map(s.state->current, 1250000), 7250025);
    // Odd midpoints round toward zero: (1 + 4) / 2 = 2.
    state_scope odd(defaults());
    odd.add(sample(1, 10, 4));
    // Midpoint (1 + 4) / 2 = 2, so the offset is 2 - 10 = -8.
    EXPECT_EQ(odd.state->current.offset, -8.0);
}

TEST(SdkTimeSync, MappingBlendsFromThePreviousFitOverHalfAnInterval) {
    state_scope s(defaults());
    // Previous: identity; current: 1000 later. Switch point 1000000, H = 50000.
    s.state->previous = {0, 0, 1000000, 1.0, 0.0};
    s.state->current = {0, 0, 1000000, 1.0, 1000.0};
    // Half of the 100 ms interval is 50000 device units, which matches the comment's H.
    s.state->interval_ms = 100;
    s.state->stored = 2;
    struct row {
        const char* name;
        int64_t device;
        int64_t expected;
    } rows[] = {
        {"before the switch point", 900000, 900000},
        {"at the switch point", 1000000, 1000000},
        {"halfway", 1025000, 1025500},
        {"just before T + H", 1049999, 1050998},
        {"at T + H", 1050000, 1051000},
        {"later", 2000000, 2001000},
    };
    // Halfway, the weight is 25000 / 50000 = 0.5 of the 1000 shift, giving 1025500. Just before T
    // + H, 49999 / 50000 of it is 999.98, and the result 1050998 is cut down to a whole number.
    for (const row& r : rows) EXPECT_EQ(time_sync_map(s.state, r.device, -1), r.expected) << r.name;
    s.state->stored = 1;
    // With only one package stored, the blend is skipped and the caller's fallback is returned.
    EXPECT_EQ(time_sync_map(s.state, 1050000, 42), 42) << "one package: the fallback";
}

TEST(SdkTimeSync, IntervalStaysUntilTheRingFillsThenGrowsToTheFinal) {
    state_scope s(defaults());
    // The interval stays at 100 for nine packages and doubles from the tenth: 200, 400, and so on
    // up to 6400. The next doubling, 12800, is held at 10000.
    const uint64_t expected[] = {100, 100, 100, 100, 100, 100, 100, 100, 100, 200,
                                 400, 800, 1600, 3200, 6400, 10000, 10000, 10000};
    for (size_t i = 0; i < std::size(expected); ++i) {
        s.add(sample(1000 * static_cast<int64_t>(i), 1 + 1000 * static_cast<int64_t>(i), 1000 * static_cast<int64_t>(i) + 20));
        EXPECT_EQ(s.state->interval_ms, expected[i]) << "after package " << i + 1;
    }
    // Eighteen packages wrap the ten-slot ring: 18 % 10 = 8.
    EXPECT_EQ(s.state->ring_index, std::size(expected) % 10);

    time_sync_options_t flat = defaults();
    flat.interval_increase_multiplier = 1.0;
    state_scope f(flat);
    for (int64_t i = 0; i < 10; ++i) f.add(sample(i, i + 1, i + 2));
    // A multiplier of 1.0 could never grow the interval, so filling the ring sets the final 10000
    // at once.
    EXPECT_EQ(f.state->interval_ms, 10000u) << "a multiplier of 1.0 jumps to the final interval";
}

TEST(SdkTimeSync, EachFailedStepWaitsLongerAndASuccessGoesBackToTheInterval) {
    state_scope s(defaults());
    const uint64_t pauses[] = {200, 400, 800, 1600, 3200, 6400, 10000, 10000};
    for (size_t i = 0; i < std::size(pauses); ++i) {
        time_sync_note_failure(s.state, s.options, 5000 + i, 5000 + i);
        // The first pause is 200, twice the 100 interval, and each failure doubles it up to the
        // 10000 cap.
        EXPECT_EQ(s.state->retry_ms, pauses[i]) << "after failure " << i + 1;
        EXPECT_EQ(s.state->last_synchronization_ms, 5000 + i) << "counted from the failure's end";
    }
    EXPECT_EQ(s.state->interval_ms, 100u);
    s.add(sample(1000, 2000, 1020));
    EXPECT_EQ(s.state->retry_ms, 0u) << "a success ends the back-off";
    EXPECT_EQ(s.state->interval_ms, 100u) << "the ring fills at the successes' interval";
    EXPECT_EQ(s.state->stored, 1u);

    // A run whose interval has grown waits longer than it after a failure.
    for (int64_t i = 1; i < 11; ++i) s.add(sample(1000 * i, 2000 + 1000 * i, 1000 * i + 20));
    ASSERT_EQ(s.state->interval_ms, 400u);
    time_sync_note_failure(s.state, s.options, 9000, 9000);
    // The pause after a failure starts at twice the current interval: 2 * 400 = 800.
    EXPECT_EQ(s.state->retry_ms, 800u);
    EXPECT_EQ(s.state->stored, 10u) << "a failure keeps the packages";

    time_sync_options_t flat = defaults();
    flat.interval_increase_multiplier = 1.0;
    state_scope f(flat);
    time_sync_note_failure(f.state, f.options, 1, 1);
    EXPECT_EQ(f.state->retry_ms, 10000u) << "a multiplier of 1.0 waits the final interval at once";
    time_sync_attributes_reset(f.state, f.options);
    EXPECT_EQ(f.state->retry_ms, 0u);
}

// A step left unanswered held the task thread for its exchange's whole
// limit: the pause after it is at least as long, and the pauses grow from
// there to the cap. A step that failed at once is asked again within a
// fraction of a second.
TEST(SdkTimeSync, APauseIsAtLeastAsLongAsTheFailedStepHeldTheThread) {
    // The rows fit a pause equal to the larger of the time the step held and the previous pause
    // doubled within the 10000 cap: held 3000 gives 3000, then 6000; held 12000 stays 12000 above
    // the cap.
    struct row {
        const char* name;
        std::vector<uint64_t> held_ms;
        std::vector<uint64_t> pauses_ms;
    } rows[] = {
        {"a clock silent from the start", {3000, 3000, 3000, 3000}, {3000, 6000, 10000, 10000}},
        {"a wrong answer each time", {0, 1, 0}, {200, 400, 800}},
        {"a step held beyond the cap", {12000, 12000}, {12000, 12000}},
    };
    for (const row& r : rows) {
        state_scope s(defaults());
        uint64_t now = 1'000'000;
        for (size_t i = 0; i < r.held_ms.size(); ++i) {
            // Arguments are the step's start and end; now then advances by the held time and the
            // pause, as a task that retries on time would.
            time_sync_note_failure(s.state, s.options, now, now + r.held_ms[i]);
            now += r.held_ms[i];
            EXPECT_EQ(s.state->retry_ms, r.pauses_ms[i]) << r.name << ", failure " << i + 1;
            EXPECT_EQ(s.state->last_synchronization_ms, now) << r.name;
            now += s.state->retry_ms;
        }
        s.add(sample(1000, 2000, 1020));
        EXPECT_EQ(s.state->retry_ms, 0u) << r.name << ": a success ends the back-off";
    }
}

TEST(SdkTimeSync, ResetForgetsEverything) {
    state_scope s(defaults());
    // Twelve packages fill and wrap the ring, so the reset has to clear a full ring as well as the
    // current fit.
    for (int64_t i = 0; i < 12; ++i) s.add(sample(i * 100, i * 100 + 1, i * 100 + 10));
    time_sync_note_sample(s.state, 77);
    time_sync_attributes_reset(s.state, s.options);
    EXPECT_EQ(s.state->interval_ms, 100u);
    EXPECT_EQ(s.state->ring_index, 0u);
    EXPECT_EQ(s.state->stored, 0u);
    EXPECT_EQ(s.state->last_synchronization_ms, 0u);
    EXPECT_EQ(s.state->current.slope, 0.0);
    EXPECT_EQ(s.state->current.last_device_time, 0);
    EXPECT_EQ(s.state->ring[3].device_time_stamp, 0);
    // After the reset, nothing is stored, so mapping returns the fallback 9.
    EXPECT_EQ(time_sync_map(s.state, 5000, 9), 9);
}

TEST(SdkTimeSync, GlobalOptionsByName) {
    options_scope scope;
    struct row {
        const char* name;
        const char* value;
        // A name that isn't known is refused, while "x" and the empty value are accepted with
        // status OK yet leave their options reading 3 and 10000 below.
        QarelProStatus status;
    } rows[] = {
        {"num_calls_per_sync", "x", QAREL_PRO_STATUS_OK},
        {"no_such_option", "1", QAREL_PRO_STATUS_INVALID_PARAMETER},
        {"num_packages", "5", QAREL_PRO_STATUS_OK},
        {"interval_increase_multiplier", "1.5", QAREL_PRO_STATUS_OK},
        {"disable_time_sync", "1", QAREL_PRO_STATUS_OK},
        {"final_time_synchronization_interval", "", QAREL_PRO_STATUS_OK},
    };
    for (const row& r : rows) EXPECT_EQ(time_synchronization_set_global_option(r.name, r.value), r.status) << r.name;
    time_sync_options_t o = time_synchronization_options();
    EXPECT_EQ(o.num_calls_per_sync, 3);
    EXPECT_EQ(o.num_packages, 5u);
    EXPECT_EQ(o.interval_increase_multiplier, 1.5);
    EXPECT_EQ(o.disable_time_sync, 1);
    EXPECT_EQ(o.final_time_synchronization_interval, 10000);
    EXPECT_EQ(o.num_initial_synchronizations, 2);
    // A ring made now has the new size.
    state_scope s(o);
    // The ring is sized from num_packages when a state is made, so the new value 5 applies only to
    // states made after it is set.
    EXPECT_EQ(s.state->ring.size(), 5u);
    // With disable_time_sync set, and without any state, the fallback stands.
    EXPECT_EQ(time_synchronization_calculate_system_time_stamp(nullptr, 5, 6), 6);
}

}  // namespace
