// The gaze path of the pump: the view transform, the one-euro filters, the
// gaze-derived stream records and the presence derived from eye validity.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "platmod_internal.h"

namespace {

constexpr int64_t AVERAGE_WINDOW_US = 50'000;
constexpr int64_t AWAY_WINDOW_US = 50'000;
constexpr int64_t PRESENT_WINDOW_US = 300'000;
constexpr uint32_t GAZE_SLOTS = 256;
constexpr float PI = 3.14159265358979323846f;

enum eye_side { LEFT = 0, RIGHT = 1 };

bool eye_valid(const tracker_gaze_eye_t& eye) { return eye.validity < 2; }

const tracker_gaze_data_t& gaze_at(const platmod_t* platmod, uint32_t index) {
    return platmod->rings.gaze.entries[index];
}

uint32_t gaze_previous(uint32_t index) { return index == 0 ? GAZE_SLOTS - 1 : index - 1; }

// How many samples a walk back from `index` may visit: only those pushed
// since the last set-up and not overwritten by a newer one, never more than
// the ring holds. Without the bound a window longer than the ring, or equal
// or zero time stamps, would keep the walk going round.
uint32_t walk_limit(const platmod_t* platmod, uint32_t index) {
    const platmod_ring_t<tracker_gaze_data_t, GAZE_SLOTS>& ring = platmod->rings.gaze;
    const uint32_t newer = (ring.write + GAZE_SLOTS - index - 1) % GAZE_SLOTS;
    const uint64_t older_or_self = platmod->gaze_written > newer ? platmod->gaze_written - newer : 0;
    const uint32_t room = GAZE_SLOTS - 1 - newer;
    return older_or_self < room ? static_cast<uint32_t>(older_or_self) : room;
}

struct eye_average {
    float sum[2][3];
    int count[2];
};

// Averages a per-eye point over the samples of the 50 ms before `index`.
template <typename Pick>
eye_average average_window(const platmod_t* platmod, uint32_t index, Pick pick) {
    eye_average a{};
    const int64_t t = gaze_at(platmod, index).timestamp_us;
    const uint32_t limit = walk_limit(platmod, index);
    uint32_t at = index;
    for (uint32_t visited = 0; visited < limit; ++visited, at = gaze_previous(at)) {
        const tracker_gaze_data_t& s = gaze_at(platmod, at);
        if (s.timestamp_us <= t - AVERAGE_WINDOW_US || s.timestamp_us > t) break;
        for (int side : {LEFT, RIGHT}) {
            if (!eye_valid(s.eye[side])) continue;
            const float* p = pick(s.eye[side]);
            for (int i = 0; i < 3; ++i) a.sum[side][i] += p[i];
            ++a.count[side];
        }
    }
    return a;
}

template <typename Pick>
void fill_average(const platmod_t* platmod, uint32_t index, Pick pick, bool transform,
                  platmod_stream_gaze_origin_t* out) {
    const eye_average a = average_window(platmod, index, pick);
    out->timestamp_us = gaze_at(platmod, index).timestamp_us;
    platmod_eye_xyz_t* sides[2] = {&out->left, &out->right};
    for (int side : {LEFT, RIGHT}) {
        platmod_eye_xyz_t& e = *sides[side];
        e = {};
        if (a.count[side] == 0) continue;
        float mean[3];
        for (int i = 0; i < 3; ++i) mean[i] = a.sum[side][i] / static_cast<float>(a.count[side]);
        float p[3] = {mean[0], mean[1], mean[2]};
        if (transform && !platmod_transform_point(platmod->view_matrix, mean, p)) continue;
        e = {1, p[0], p[1], p[2]};
    }
}

// The filter's rate follows the sample spacing. A sample not after the last
// one keeps the previous rate: an infinite rate would turn the derivative,
// and with it the filter for good, into NaN.
float filter(one_euro_filter_t* f, double t, float x) {
    if (f->last_time != 0.0 && t > f->last_time) f->rate = static_cast<float>(1.0 / (t - f->last_time));
    f->last_time = t;
    return platmod_one_euro_step(f, x);
}

enum filter_index { LEFT_X = 0, LEFT_Y = 1, RIGHT_X = 2, RIGHT_Y = 3 };

platmod_stream_gaze_point_t gaze_point(platmod_t* platmod, const tracker_gaze_data_t& s) {
    platmod_stream_gaze_point_t out{s.timestamp_us, 0, 0.0f, 0.0f};
    if (platmod->device.capabilities_known && platmod->device.combined_gaze) {
        out.validity = s.column_27 == 1 ? 1 : 0;
        out.x = s.column_28[0];
        out.y = s.column_28[1];
        return out;
    }
    const double t = static_cast<double>(s.timestamp_us) / 1'000'000.0;
    one_euro_filter_t* f = platmod->filters;
    const bool left = eye_valid(s.eye[LEFT]);
    const bool right = eye_valid(s.eye[RIGHT]);
    if (left && right) {
        out.x = (filter(&f[LEFT_X], t, s.eye[LEFT].gaze_point[0]) +
                 filter(&f[RIGHT_X], t, s.eye[RIGHT].gaze_point[0])) / 2.0f;
        out.y = (filter(&f[LEFT_Y], t, s.eye[LEFT].gaze_point[1]) +
                 filter(&f[RIGHT_Y], t, s.eye[RIGHT].gaze_point[1])) / 2.0f;
    } else if (left) {
        out.x = filter(&f[LEFT_X], t, s.eye[LEFT].gaze_point[0]);
        out.y = filter(&f[LEFT_Y], t, s.eye[LEFT].gaze_point[1]);
    } else if (right) {
        out.x = filter(&f[RIGHT_X], t, s.eye[RIGHT].gaze_point[0]);
        out.y = filter(&f[RIGHT_Y], t, s.eye[RIGHT].gaze_point[1]);
    } else {
        return out;
    }
    out.validity = 1;
    return out;
}

platmod_eye_xyz_t eye_xyz(bool valid, const float p[3]) {
    return valid ? platmod_eye_xyz_t{1, p[0], p[1], p[2]} : platmod_eye_xyz_t{0, p[0], p[1], p[2]};
}

void fill_advanced_eye(const tracker_gaze_eye_t& eye, const tracker_optional_point3d_t& centre,
                       platmod_advanced_gaze_eye_t* out) {
    const bool valid = eye_valid(eye);
    out->gaze_origin = eye_xyz(valid, eye.gaze_origin);
    out->eye_position_normalized = eye_xyz(valid, eye.eye_position_normalized);
    out->gaze_point_user = eye_xyz(valid, eye.point3d);
    out->gaze_point_display_x = eye.gaze_point[0];
    out->gaze_point_display_y = eye.gaze_point[1];
    out->eyeball_centre = eye_xyz(valid && centre.present == 1, centre.value);
    out->pupil_validity = valid ? 1 : 0;
    out->pupil_diameter = eye.value;
}

}  // namespace

void platmod_view_transform(const platmod_display_area_t& area, float matrix[16], float* tilt) {
    const platmod_xyz_t& tl = area.top_left;
    const platmod_xyz_t& tr = area.top_right;
    const platmod_xyz_t& bl = area.bottom_left;
    const float theta = std::atan2(tl.z - bl.z, tl.y - bl.y);
    *tilt = -theta;
    const float c[3] = {(bl.x + tr.x) / 2.0f, (bl.y + tr.y) / 2.0f, (bl.z + tr.z) / 2.0f};
    const float cos_t = std::cos(-theta);
    const float sin_t = std::sin(-theta);
    const float rows[16] = {1, 0,     0,      -c[0],  //
                            0, cos_t, -sin_t, -c[1],  //
                            0, sin_t, cos_t,  -c[2],  //
                            0, 0,     0,      1};
    memcpy(matrix, rows, sizeof(rows));
}

void platmod_identity_transform(float matrix[16]) {
    for (int i = 0; i < 16; ++i) matrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

bool platmod_transform_point(const float matrix[16], const float in[3], float out[3]) {
    float q[4];
    for (int row = 0; row < 4; ++row) {
        const float* m = matrix + 4 * row;
        q[row] = m[0] * in[0] + m[1] * in[1] + m[2] * in[2] + m[3];
    }
    bool finite = q[3] != 0.0f;
    for (int i = 0; i < 3 && finite; ++i) {
        out[i] = q[i] / q[3];
        finite = std::isfinite(out[i]);
    }
    if (!finite) out[0] = out[1] = out[2] = 0.0f;
    return finite;
}

void platmod_update_view_transform(platmod_t* platmod, const platmod_display_area_t& area) {
    float matrix[16];
    float tilt = 0.0f;
    platmod_view_transform(area, matrix, &tilt);
    // The pump reads the matrix under the data mutex only.
    platmod_lock data(platmod->data_mutex);
    memcpy(platmod->view_matrix, matrix, sizeof(matrix));
    platmod->tilt = tilt;
}

void platmod_one_euro_configure(one_euro_filter_t* f) {
    f->frequency = 120.0f;
    f->min_cutoff = 1.0f;
    f->beta = 1.0f;
    f->d_cutoff = 1.0f;
    f->rate = 120.0f;
}

float platmod_one_euro_step(one_euro_filter_t* f, float x) {
    if (f->last_time == 0.0 && f->rate != f->frequency) f->rate = f->frequency;
    const float r = f->rate;
    const float dx = f->has_value ? (x - f->previous_raw) * r : 0.0f;
    if (!f->has_derivative) {
        f->has_derivative = true;
        f->derivative = dx;
    }
    const float alpha_d = 1.0f / (1.0f + r / (2.0f * PI * f->d_cutoff));
    f->derivative = f->derivative * (1.0f - alpha_d) + alpha_d * dx;
    f->raw_derivative = dx;
    const float cutoff = f->min_cutoff + f->beta * std::fabs(f->derivative);
    const float alpha = 1.0f / (1.0f + r / (2.0f * PI * cutoff));
    if (!f->has_value) {
        f->has_value = true;
        f->value = x;
    }
    f->previous_raw = x;
    f->value = (1.0f - alpha) * f->value + alpha * x;
    return f->value;
}

void platmod_deliver_gaze(platmod_t* platmod, uint32_t index) {
    const tracker_gaze_data_t& s = gaze_at(platmod, index);

    if (auto cb = platmod_subscriber<platmod_stream_gaze_point_callback_t>(platmod, PLATMOD_SLOT_GAZE_POINT)) {
        const platmod_stream_gaze_point_t record = gaze_point(platmod, s);
        cb(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_GAZE_POINT));
    }
    if (auto cb = platmod_subscriber<platmod_stream_advanced_gaze_callback_t>(platmod, PLATMOD_SLOT_ADVANCED_GAZE)) {
        platmod_stream_advanced_gaze_t record{};
        record.timestamp_us = s.timestamp_us;
        fill_advanced_eye(s.eye[LEFT], s.column_23, &record.left);
        fill_advanced_eye(s.eye[RIGHT], s.column_24, &record.right);
        cb(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_ADVANCED_GAZE));
    }
    if (auto cb = platmod_subscriber<platmod_stream_gaze_origin_callback_t>(platmod, PLATMOD_SLOT_GAZE_ORIGIN)) {
        platmod_stream_gaze_origin_t record;
        fill_average(platmod, index, [](const tracker_gaze_eye_t& e) { return e.gaze_origin; }, true, &record);
        cb(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_GAZE_ORIGIN));
    }
    if (auto cb = platmod_subscriber<platmod_stream_eye_position_normalized_callback_t>(
            platmod, PLATMOD_SLOT_EYE_POSITION_NORMALIZED)) {
        platmod_stream_eye_position_normalized_t record;
        fill_average(platmod, index, [](const tracker_gaze_eye_t& e) { return e.eye_position_normalized; },
                     false, &record);
        cb(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_EYE_POSITION_NORMALIZED));
    }
    platmod_legacy_deliver_gaze(platmod, &s);
    if (auto cb = platmod_subscriber<platmod_stream_absolute_eye_openness_callback_t>(
            platmod, PLATMOD_SLOT_ABSOLUTE_EYE_OPENNESS)) {
        const platmod_stream_absolute_eye_openness_t record{
            s.timestamp_us, s.eye_openness[LEFT].validity != 0 ? 1 : 0, s.eye_openness[LEFT].value,
            s.eye_openness[RIGHT].validity != 0 ? 1 : 0, s.eye_openness[RIGHT].value};
        cb(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_ABSOLUTE_EYE_OPENNESS));
    }
}

namespace {

constexpr int64_t WINDOW_MS[2] = {AWAY_WINDOW_US / 1000, PRESENT_WINDOW_US / 1000};
static_assert(PRESENT_WINDOW_US / 1000 <= PLATMOD_PRESENCE_BUCKETS);

// The millisecond a time stamp falls in, rounded down also before 0.
int64_t millisecond_of(int64_t t) { return t / 1000 - (t % 1000 < 0 ? 1 : 0); }

platmod_presence_bucket_t& bucket_of(platmod_presence_history_t& h, int64_t ms) {
    const int64_t at = ms % PLATMOD_PRESENCE_BUCKETS;
    return h.buckets[at < 0 ? at + PLATMOD_PRESENCE_BUCKETS : at];
}

void count(platmod_presence_window_t& w, const platmod_presence_bucket_t& b, int32_t sign) {
    w.counted += sign * b.counted;
    w.left_valid += sign * b.left_valid;
    w.right_valid += sign * b.right_valid;
}

// Adds the newest sample. The windows move to its millisecond first: each
// millisecond that leaves a window is taken out of its counts, and its newest
// sample becomes where the window's walk back would end.
void history_push(platmod_presence_history_t& h, int64_t t, bool left, bool right) {
    // A clock that went back starts the history over: every sample kept would
    // be later than this one.
    if (h.started && t < h.newest_us) h.started = false;
    const int64_t ms = millisecond_of(t);
    if (!h.started) {
        h = {};
        h.started = true;
        h.newest_ms = ms;
        h.first_us = t;
    } else if (ms > h.newest_ms) {
        for (int id = 0; id < 2; ++id) {
            platmod_presence_window_t& w = h.windows[id];
            for (int64_t m = h.newest_ms - WINDOW_MS[id] + 1; m < ms - WINDOW_MS[id] + 1 && m <= h.newest_ms; ++m) {
                const platmod_presence_bucket_t& gone = bucket_of(h, m);
                if (gone.counted == 0) continue;
                count(w, gone, -1);
                w.has_stop = true;
                w.stop_us = m * 1000 + gone.newest_us;
            }
        }
        // What the new milliseconds' buckets held lies 300 ms back: gone.
        for (int64_t m = h.newest_ms + 1; m <= ms && m <= h.newest_ms + PLATMOD_PRESENCE_BUCKETS; ++m)
            bucket_of(h, m) = {};
        h.newest_ms = ms;
    }
    h.newest_us = t;
    platmod_presence_bucket_t& b = bucket_of(h, ms);
    if (b.counted == UINT16_MAX) return;
    const platmod_presence_bucket_t sample{1, uint16_t{left}, uint16_t{right}, 0};
    ++b.counted;
    b.left_valid = static_cast<uint16_t>(b.left_valid + sample.left_valid);
    b.right_valid = static_cast<uint16_t>(b.right_valid + sample.right_valid);
    b.newest_us = static_cast<uint16_t>(t - ms * 1000);
    for (platmod_presence_window_t& w : h.windows) count(w, sample, 1);
}

}  // namespace

void platmod_derive_presence(platmod_t* platmod, const tracker_gaze_data_t& sample) {
    platmod_presence_history_t& h = platmod->presence_history;
    // On a clock that went back the reports start over with the history: the
    // stamps of the old clock would hold every later one back until the new
    // clock passed them.
    if (h.started && sample.timestamp_us < h.newest_us) platmod->last_presence_time_us = sample.timestamp_us;
    history_push(h, sample.timestamp_us, eye_valid(sample.eye[LEFT]), eye_valid(sample.eye[RIGHT]));
    if (platmod->warm_up > 0) {
        --platmod->warm_up;
        return;
    }
    const int32_t state = platmod->derived_presence;
    const platmod_presence_window_t& w = h.windows[state == 1 ? PLATMOD_WINDOW_AWAY : PLATMOD_WINDOW_PRESENT];
    // The window is covered once a sample has left it; until then the walk
    // back runs out at the first sample the history holds.
    const bool covered = w.has_stop;
    const int64_t change_time = covered ? w.stop_us : h.first_us;
    // Fractions of the counted samples with the eye valid, against 0.1 and 0.9.
    const auto below_tenth = [&](int32_t valid) { return 10 * static_cast<int64_t>(valid) < w.counted; };
    const auto above_nine_tenths = [&](int32_t valid) {
        return 10 * static_cast<int64_t>(valid) > 9 * static_cast<int64_t>(w.counted);
    };
    const bool both_away = below_tenth(w.left_valid) && below_tenth(w.right_valid);
    const bool both_present = above_nine_tenths(w.left_valid) && above_nine_tenths(w.right_valid);

    int32_t next = state;
    if (!covered) {
        if (state != 0) next = 0;
    } else if (state == 2) {
        if (both_away) next = 1;
    } else if (both_present) {
        next = 2;
    } else if (state != 1 && both_away) {
        next = 1;
    }
    if (next == state) return;
    platmod->derived_presence = next;
    // A change is never stamped before the presence entry it follows (the
    // one exclusive mode queues at its start, say): reports stay in order.
    const int64_t stamp = change_time > platmod->last_presence_time_us ? change_time : platmod->last_presence_time_us;
    platmod->last_presence_time_us = stamp;
    platmod_push_presence(platmod, stamp, next);
}
