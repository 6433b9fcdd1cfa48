// The gaze path on a module that is created but not started: gaze samples
// queued through the tracker's gaze callback, the pump's gaze steps run on
// them, and the presence derived from eye validity.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "test_api.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The one-euro filter as written down, in double precision.
struct reference_filter {
    double value = 0, previous = 0, derivative = 0, last_time = 0, rate = 120;
    bool has_value = false, has_derivative = false;

    double step(double t, double x) {
        if (last_time != 0 && t > last_time) rate = 1 / (t - last_time);
        last_time = t;
        const double dx = has_value ? (x - previous) * rate : 0;
        if (!has_derivative) {
            has_derivative = true;
            derivative = dx;
        }
        const double alpha_d = 1 / (1 + rate / (2 * kPi * 1.0));
        derivative = derivative * (1 - alpha_d) + alpha_d * dx;
        const double cutoff = 1.0 + 1.0 * std::fabs(derivative);
        const double alpha = 1 / (1 + rate / (2 * kPi * cutoff));
        if (!has_value) {
            has_value = true;
            value = x;
        }
        previous = x;
        value = (1 - alpha) * value + alpha * x;
        return value;
    }
};

tracker_gaze_data_t sample(int64_t timestamp_us, bool left, bool right, float x = 0.5f, float y = 0.5f) {
    tracker_gaze_data_t s{};
    s.timestamp_us = timestamp_us;
    s.eye[0].validity = left ? 0 : 4;
    s.eye[1].validity = right ? 1 : 2;
    s.eye[0].gaze_point[0] = x;
    s.eye[0].gaze_point[1] = y;
    s.eye[1].gaze_point[0] = x + 0.1f;
    s.eye[1].gaze_point[1] = y - 0.1f;
    return s;
}

template <typename Record>
struct keep_all {
    std::vector<Record> records;
    static void take(const Record* r, void* user) { static_cast<keep_all*>(user)->records.push_back(*r); }
};

struct gaze_path : ::testing::Test {
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;
    keep_all<platmod_stream_gaze_point_t> points;
    keep_all<platmod_stream_gaze_origin_t> origins;
    keep_all<platmod_stream_eye_position_normalized_t> positions;

    void SetUp() override {
        const platmod_create_config_t config{api.get(),   nullptr, nullptr, nullptr, "qarel-qtp://none", "id",
                                             memory, PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        for (one_euro_filter_t& f : platmod->filters) platmod_one_euro_configure(&f);
        platmod->presence_source = 2;
        platmod_update_view_transform(platmod, {{-1, 1, 0}, {1, 1, 0}, {-1, 0, 0}});
    }
    void TearDown() override {
        platmod_destroy(platmod);
        std::free(memory);
    }
    void subscribe(int slot, void* callback, void* user) { platmod->subscribers[slot] = {callback, user}; }
    void subscribe_all() {
        subscribe(PLATMOD_SLOT_GAZE_POINT, reinterpret_cast<void*>(keep_all<platmod_stream_gaze_point_t>::take),
                  &points);
        subscribe(PLATMOD_SLOT_GAZE_ORIGIN, reinterpret_cast<void*>(keep_all<platmod_stream_gaze_origin_t>::take),
                  &origins);
        subscribe(PLATMOD_SLOT_EYE_POSITION_NORMALIZED,
                  reinterpret_cast<void*>(keep_all<platmod_stream_eye_position_normalized_t>::take), &positions);
    }
    // Queues a sample as the tracker's callback does and runs the pump's
    // gaze steps on every unread one.
    void feed(const tracker_gaze_data_t& s) {
        ASSERT_EQ(platmod_take_gaze(platmod, &s), 1);
        auto& ring = platmod->rings.gaze;
        for (uint32_t i = ring.read; i != ring.write; i = platmod_ring_next<256>(i)) platmod_deliver_gaze(platmod, i);
        ring.read = ring.write;
    }
    std::vector<platmod_presence_entry_t> presence_entries() {
        std::vector<platmod_presence_entry_t> out;
        auto& ring = platmod->rings.presence;
        for (uint32_t i = ring.read; i != ring.write; i = platmod_ring_next<10>(i)) out.push_back(ring.entries[i]);
        ring.read = ring.write;
        return out;
    }
};

TEST_F(gaze_path, GazePointFollowsTheValidEyesThroughTheirFilters) {
    subscribe_all();
    reference_filter left_x, left_y, right_x, right_y;
    const struct {
        bool left, right;
    } pattern[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    int64_t t = 1'000'000;
    for (int round = 0; round < 30; ++round) {
        const auto& p = pattern[round % 4];
        const float x = 0.3f + 0.01f * static_cast<float>(round);
        const float y = 0.6f - 0.02f * static_cast<float>(round % 7);
        feed(sample(t, p.left, p.right, x, y));
        const platmod_stream_gaze_point_t& got = points.records.back();
        const double seconds = static_cast<double>(t) / 1e6;
        SCOPED_TRACE(round);
        EXPECT_EQ(got.timestamp_us, t);
        if (p.left && p.right) {
            EXPECT_EQ(got.validity, 1);
            EXPECT_NEAR(got.x, (left_x.step(seconds, x) + right_x.step(seconds, x + 0.1)) / 2, 1e-4);
            EXPECT_NEAR(got.y, (left_y.step(seconds, y) + right_y.step(seconds, y - 0.1)) / 2, 1e-4);
        } else if (p.left) {
            EXPECT_EQ(got.validity, 1);
            EXPECT_NEAR(got.x, left_x.step(seconds, x), 1e-4);
            EXPECT_NEAR(got.y, left_y.step(seconds, y), 1e-4);
        } else if (p.right) {
            EXPECT_EQ(got.validity, 1);
            EXPECT_NEAR(got.x, right_x.step(seconds, x + 0.1), 1e-4);
            EXPECT_NEAR(got.y, right_y.step(seconds, y - 0.1), 1e-4);
        } else {
            EXPECT_EQ(got.validity, 0);
            EXPECT_EQ(got.x, 0.0f);
            EXPECT_EQ(got.y, 0.0f);
        }
        t += 8'333 + 500 * (round % 3);
    }
}

TEST_F(gaze_path, OnlyTheRightEyeLeavesTheLeftFiltersAlone) {
    subscribe_all();
    feed(sample(1'000'000, true, true));
    one_euro_filter_t left[2];
    memcpy(left, platmod->filters, sizeof(left));
    for (int i = 1; i <= 5; ++i) feed(sample(1'000'000 + i * 8'333, false, true, 0.1f * static_cast<float>(i)));
    EXPECT_EQ(memcmp(left, platmod->filters, sizeof(left)), 0);
}

TEST_F(gaze_path, CombinedGazeIsTheDevicePointUnfiltered) {
    subscribe_all();
    platmod->device.capabilities_known = true;
    platmod->device.combined_gaze = true;
    const struct {
        uint32_t validity_word;
        int32_t validity;
    } rows[] = {{1, 1}, {0, 0}, {2, 0}};
    for (const auto& row : rows) {
        tracker_gaze_data_t s = sample(2'000'000, true, true);
        s.column_28[0] = 0.25f;
        s.column_28[1] = 0.75f;
        s.column_27 = row.validity_word;
        feed(s);
        EXPECT_EQ(points.records.back().validity, row.validity);
        EXPECT_EQ(points.records.back().x, 0.25f);
        EXPECT_EQ(points.records.back().y, 0.75f);
    }
    EXPECT_FALSE(platmod->filters[0].has_value);
}

// A repeated time stamp keeps the rate: without that, 1 / 0 makes the
// filter NaN for good.
TEST_F(gaze_path, AnEqualTimeStampStaysFinite) {
    subscribe_all();
    feed(sample(1'000'000, true, true, 0.2f));
    feed(sample(1'008'333, true, true, 0.3f));
    const float rate = platmod->filters[0].rate;
    feed(sample(1'008'333, true, true, 0.4f));
    feed(sample(1'000'000, true, true, 0.5f));
    EXPECT_EQ(platmod->filters[0].rate, rate);
    feed(sample(1'016'666, true, true, 0.6f));
    for (const auto& p : points.records) {
        EXPECT_TRUE(std::isfinite(p.x));
        EXPECT_TRUE(std::isfinite(p.y));
    }
}

TEST_F(gaze_path, GazeOriginAveragesFiftyMillisecondsInTheTiltedDisplayFrame) {
    subscribe_all();
    // A display tilted back by 30 degrees, 400 by 300 mm, bottom edge at
    // y = 0, z = 0.
    const double tilt = 30 * kPi / 180;
    const platmod_xyz_t tl{-200, static_cast<float>(300 * std::cos(tilt)), static_cast<float>(300 * std::sin(tilt))};
    const platmod_xyz_t tr{200, tl.y, tl.z};
    const platmod_xyz_t bl{-200, 0, 0};
    platmod_update_view_transform(platmod, {tl, tr, bl});
    EXPECT_NEAR(platmod->tilt, -tilt, 1e-6);

    const int64_t t = 5'000'000;
    const struct {
        int64_t at;
        bool left;
        float x;
    } rows[] = {
        {t - 60'000, true, 100},  // outside the window
        {t - 50'000, true, 100},  // at its edge: outside
        {t - 40'000, true, 10},   //
        {t - 20'000, false, 99},  // left eye invalid
        {t, true, 20},
    };
    for (const auto& row : rows) {
        tracker_gaze_data_t s = sample(row.at, row.left, false);
        s.eye[0].gaze_origin[0] = row.x;
        s.eye[0].gaze_origin[1] = 50;
        s.eye[0].gaze_origin[2] = 600;
        s.eye[0].eye_position_normalized[0] = row.x / 100;
        feed(s);
    }
    const platmod_stream_gaze_origin_t& o = origins.records.back();
    EXPECT_EQ(o.timestamp_us, t);
    ASSERT_EQ(o.left.validity, 1);
    EXPECT_EQ(o.right.validity, 0);
    EXPECT_EQ(o.right.x, 0.0f);
    // Rotation about x by the tilt, then the move by the display centre.
    const double p[3] = {15, 50, 600};
    const double c[3] = {0, tl.y / 2, tl.z / 2};
    EXPECT_NEAR(o.left.x, p[0] - c[0], 1e-3);
    EXPECT_NEAR(o.left.y, std::cos(tilt) * p[1] + std::sin(tilt) * p[2] - c[1], 1e-2);
    EXPECT_NEAR(o.left.z, -std::sin(tilt) * p[1] + std::cos(tilt) * p[2] - c[2], 1e-2);
    // The eye position is averaged the same way, untransformed.
    const platmod_stream_eye_position_normalized_t& e = positions.records.back();
    EXPECT_EQ(e.left.validity, 1);
    EXPECT_NEAR(e.left.x, 0.15, 1e-6);
}

TEST_F(gaze_path, EqualAndZeroTimeStampsEndTheWalk) {
    subscribe_all();
    for (int64_t stamp : {int64_t{0}, int64_t{7'000}}) {
        for (int i = 0; i < 300; ++i) {
            tracker_gaze_data_t s = sample(stamp, true, true);
            s.eye[0].gaze_origin[0] = 1;
            feed(s);
        }
        EXPECT_EQ(origins.records.back().left.validity, 1);
    }
}

struct derived_presence : gaze_path {
    void SetUp() override {
        gaze_path::SetUp();
        platmod->presence_source = 0;
        platmod->derived_presence = -1;
        platmod->warm_up = PLATMOD_WARM_UP_SAMPLES;
    }
    int64_t t = 1'000'000;
    // Feeds n samples 120 per second apart with both eyes valid or not.
    void run(int n, bool valid, int64_t step = 8'333) {
        for (int i = 0; i < n; ++i, t += step) feed(sample(t, valid, valid));
    }
};

TEST_F(derived_presence, ChangesFollowTheValidFractionsAndTheirWindows) {
    run(25, true);
    EXPECT_TRUE(presence_entries().empty());  // the warm-up
    EXPECT_EQ(platmod->derived_presence, -1);
    // Less than 300 ms of samples: undetermined, once.
    run(5, true);
    auto entries = presence_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].presence, 0);
    // A full 300 ms of valid eyes: present, once.
    run(20, true);
    entries = presence_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].presence, 2);
    // Present needs both eyes below 10% over 300 ms to become away.
    run(30, false);
    EXPECT_TRUE(presence_entries().empty());
    run(10, false);
    entries = presence_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].presence, 1);
    EXPECT_EQ(platmod->derived_presence, 1);
    // Away looks at 50 ms only: six valid samples bring presence back.
    run(5, true);
    EXPECT_TRUE(presence_entries().empty());
    run(2, true);
    entries = presence_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].presence, 2);
    // The change time is the first sample outside the window.
    EXPECT_LT(entries[0].timestamp_us, t - 50'000);
}

// The 300 ms window, counted in whole milliseconds of device time, is
// covered at every rate a device offers, and no sooner than its samples
// reach back 300 ms: well beyond the gaze ring's 255 samples at 1,200 Hz.
// Each row starts on a whole millisecond.
TEST_F(derived_presence, ValidEyesArePresentAfterThreeHundredMillisecondsAtEveryRate) {
    const struct {
        int hertz;
        int64_t step_us;
        int present_at;  // the first sample 300 ms after the first
    } rows[] = {{120, 8'333, 37},  {600, 1'666, 181},  {1200, 833, 361},  {1600, 625, 480},
                {1706, 586, 512},  {1800, 555, 541},   {2000, 500, 600},  {4000, 250, 1200}};
    t = 10'000'000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hertz);
        platmod->presence_history = {};
        platmod->derived_presence = -1;
        platmod->last_presence_time_us = 0;
        platmod->warm_up = PLATMOD_WARM_UP_SAMPLES;
        presence_entries();
        const int64_t first = t;
        int present_at = -1;
        for (int i = 0; i < 1300; ++i) {
            const int64_t now = t;
            run(1, true, row.step_us);
            for (const auto& e : presence_entries()) {
                if (e.presence == 0) {
                    EXPECT_EQ(i, PLATMOD_WARM_UP_SAMPLES);  // once, after the warm-up
                    EXPECT_EQ(e.timestamp_us, first);        // where what is known begins
                } else {
                    EXPECT_EQ(e.presence, 2);
                    EXPECT_EQ(present_at, -1);
                    present_at = i;
                    // The change time is the last sample before the window's
                    // first millisecond.
                    const int64_t window_start = (now / 1000 - 299) * 1000;
                    int64_t last_before = first;
                    while (last_before + row.step_us < window_start) last_before += row.step_us;
                    EXPECT_EQ(e.timestamp_us, last_before);
                }
            }
        }
        EXPECT_EQ(present_at, row.present_at);
        t = (t / 1'000'000 + 1) * 1'000'000;
    }
}

// A clock that goes back starts the history over, and the reports with it:
// undetermined at once, stamped with the sample's time, and present again
// once the new samples reach 300 whole milliseconds back, stamped on the new
// clock (the last sample before the window), not held at the old clock's.
TEST_F(derived_presence, AClockThatGoesBackStartsTheWindowOver) {
    run(60, true);
    ASSERT_EQ(platmod->derived_presence, 2);
    const auto before = presence_entries();
    ASSERT_FALSE(before.empty());
    t -= 500'000;
    const int64_t restart = t;
    ASSERT_LT(restart, before.back().timestamp_us);
    run(1, true);
    auto entries = presence_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].presence, 0);
    EXPECT_EQ(entries[0].timestamp_us, restart);
    int64_t present_sample = 0;
    for (int i = 0; i < 60 && present_sample == 0; ++i) {
        const int64_t now = t;
        run(1, true);
        entries = presence_entries();
        if (entries.empty()) continue;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].presence, 2);
        present_sample = now;
    }
    EXPECT_GE(present_sample / 1000 - restart / 1000, 300);
    EXPECT_LT((present_sample - 8'333) / 1000 - restart / 1000, 300);
    const int64_t window_start = (present_sample / 1000 - 299) * 1000;
    int64_t last_before = restart;
    while (last_before + 8'333 < window_start) last_before += 8'333;
    EXPECT_EQ(entries[0].timestamp_us, last_before);
}

}  // namespace
