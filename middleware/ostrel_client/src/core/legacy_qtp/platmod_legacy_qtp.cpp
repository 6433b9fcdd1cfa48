// The legacy-only streams' places in the gaze path, the pump and the device
// set-up: raw gaze and the foveated point from each gaze sample, the sync
// port found inside gaze, the image and sync-port rings, and the restart of
// these streams after a reconnection.
#include <cfloat>
#include <cmath>

#include "platmod_internal.h"
#include "platmod_qtp.h"

namespace {

constexpr const char* UNIT = "platmod_legacy_qtp";
// Moves of the foveated point up to this distance are not reported.
constexpr double FOVEATED_HYSTERESIS = 0.02;

bool valid_eye(const tracker_gaze_eye_t& eye) { return eye.validity < 2; }

void fill_raw_eye(const tracker_gaze_eye_t& in, qarel_gaze_raw_eye_t* out) {
    out->gaze_origin = {in.gaze_origin[0], in.gaze_origin[1], in.gaze_origin[2]};
    out->eye_position = {in.eye_position_normalized[0], in.eye_position_normalized[1], in.eye_position_normalized[2]};
    out->gaze_point = {in.point3d[0], in.point3d[1], in.point3d[2]};
    out->display_point = {in.gaze_point[0], in.gaze_point[1]};
    out->pupil_diameter = in.value;
    out->validity = in.validity;
}

qarel_gaze_raw_value_t raw_value(const tracker_optional_uint32_t& in) { return {in.present == 1 ? 1 : 0, in.value}; }

qarel_gaze_raw_point_t raw_point(const tracker_optional_point3d_t& in) {
    return {in.present == 1 ? 1 : 0, {in.value[0], in.value[1], in.value[2]}};
}

void raw_gaze(const tracker_gaze_data_t& s, qarel_gaze_raw_t* out) {
    *out = {};
    out->timestamp_us = s.timestamp_us;
    fill_raw_eye(s.eye[0], &out->left);
    fill_raw_eye(s.eye[1], &out->right);
    out->combined_gaze_point = {s.column_28[0], s.column_28[1]};
    out->combined_validity = s.column_27;
    const tracker_optional_uint32_t* words[9] = {&s.syncport, &s.unfilled_1, &s.unfilled_2,
                                                 &s.column_17, &s.unfilled_3, &s.unfilled_4,
                                                 &s.column_20, &s.column_22, &s.column_21};
    for (int i = 0; i < 9; ++i) out->values[i] = raw_value(*words[i]);
    out->left_eyeball_centre = raw_point(s.column_23);
    out->right_eyeball_centre = raw_point(s.column_24);
}

void foveated_point(platmod_t* platmod, const tracker_gaze_data_t& s, qarel_foveated_rendering_gaze_point_t* out) {
    const tracker_gaze_eye_t& left = s.eye[0];
    const tracker_gaze_eye_t& right = s.eye[1];
    bool valid = true;
    float x = 0.0f;
    float y = 0.0f;
    if (valid_eye(left) && valid_eye(right)) {
        x = (left.gaze_point[0] + right.gaze_point[0]) / 2.0f;
        y = (left.gaze_point[1] + right.gaze_point[1]) / 2.0f;
    } else if (valid_eye(left)) {
        x = left.gaze_point[0];
        y = left.gaze_point[1];
    } else if (valid_eye(right)) {
        x = right.gaze_point[0];
        y = right.gaze_point[1];
    } else {
        valid = false;
    }
    // In double: the starting point is the largest float, whose distance
    // squared is beyond float's range.
    if (valid && std::hypot(static_cast<double>(x) - platmod->foveated_x,
                            static_cast<double>(y) - platmod->foveated_y) > FOVEATED_HYSTERESIS) {
        platmod->foveated_x = x;
        platmod->foveated_y = y;
    }
    out->timestamp_us = s.timestamp_us + platmod->time_offset_us;
    out->validity = valid ? 1 : 0;
    out->x = platmod->foveated_x;
    out->y = platmod->foveated_y;
}

// Width and height come from the device: a frame with a zero dimension has
// no spare bits rather than a division by zero.
int32_t spare_bits(const platmod_image_entry_t& e) {
    const uint64_t pixel_count = static_cast<uint64_t>(e.header[1]) * e.header[2];
    if (pixel_count == 0) return 0;
    return static_cast<int32_t>(static_cast<int64_t>(e.size * 8 / pixel_count) - static_cast<int64_t>(e.header[0]));
}

template <typename Record>
void fill_image(const platmod_t* platmod, const platmod_image_entry_t& e, const void* pixels, Record* out) {
    out->timestamp_us = e.timestamp_us + platmod->time_offset_us;
    out->bits_per_pixel = e.header[0];
    out->spare_bits_per_pixel = spare_bits(e);
    out->width = e.header[1];
    out->height = e.header[2];
    out->data = pixels;
}

void log_restart_failure(platmod_t* platmod, tracker_error_t error, int line) {
    if (error == TRACKER_ERROR_NO_ERROR) return;
    char name[PLATMOD_ERROR_NAME_SIZE];
    platmod_log_error(platmod, UNIT, line, platmod_tracker_error_name(error, name), error,
                      "platmod_legacy_restart_streams");
}

}  // namespace

void platmod_legacy_deliver_gaze(platmod_t* platmod, const tracker_gaze_data_t* sample) {
    if (auto cb = platmod_subscriber<qarel_gaze_raw_callback_t>(platmod, PLATMOD_SLOT_RAW_GAZE)) {
        qarel_gaze_raw_t record;
        raw_gaze(*sample, &record);
        cb(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_RAW_GAZE));
    }
    if (auto cb = platmod_subscriber<qarel_foveated_rendering_gaze_point_callback_t>(
            platmod, PLATMOD_SLOT_FOVEATED_GAZE_POINT)) {
        qarel_foveated_rendering_gaze_point_t record;
        foveated_point(platmod, *sample, &record);
        cb(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_FOVEATED_GAZE_POINT));
    }
}

void platmod_legacy_gaze_sync_port(platmod_t* platmod, const tracker_gaze_data_t* sample) {
    if (platmod->sync_port_source != 0 || sample->syncport.present == 0) return;
    const uint32_t signal = sample->syncport.value;
    if (platmod->sync_signal_pushed && platmod->last_sync_signal == signal) return;
    platmod_syncport_entry_t entry{};
    entry.timestamp_us = sample->timestamp_us;
    entry.signal = signal;
    platmod_ring_push(platmod->rings.sync_port, entry);
    platmod->last_sync_signal = signal;
    platmod->sync_signal_pushed = true;
}

void platmod_legacy_deliver_sync_port(platmod_t* platmod) {
    auto cb = platmod_subscriber<qarel_digital_syncport_callback_t>(platmod, PLATMOD_SLOT_SYNC_PORT);
    void* user_data = platmod_subscriber_data(platmod, PLATMOD_SLOT_SYNC_PORT);
    auto& ring = platmod->rings.sync_port;
    for (uint32_t i = ring.read; cb != nullptr && i != ring.write; i = platmod_ring_next<256>(i)) {
        const platmod_syncport_entry_t& e = ring.entries[i];
        cb(e.signal, e.timestamp_us, e.timestamp_us + platmod->time_offset_us, user_data);
    }
}

void platmod_legacy_deliver_camera_image(platmod_t* platmod) {
    auto cb = platmod_subscriber<qarel_image_callback_t>(platmod, PLATMOD_SLOT_CAMERA_IMAGE);
    void* user_data = platmod_subscriber_data(platmod, PLATMOD_SLOT_CAMERA_IMAGE);
    platmod_drain_frames(platmod->rings.camera_image, platmod->rings.camera_pixels,
                         [&](const platmod_image_entry_t& e, const void* pixels) {
                             if (cb == nullptr) return;
                             qarel_image_t record{};
                             fill_image(platmod, e, pixels, &record);
                             cb(&record, user_data);
                         });
}

void platmod_legacy_deliver_clean_ir(platmod_t* platmod) {
    auto cb = platmod_subscriber<qarel_clean_ir_image_callback_t>(platmod, PLATMOD_SLOT_CLEAN_IR);
    void* user_data = platmod_subscriber_data(platmod, PLATMOD_SLOT_CLEAN_IR);
    platmod_drain_frames(platmod->rings.clean_ir, platmod->rings.clean_ir_pixels,
                         [&](const platmod_image_entry_t& e, const void* pixels) {
                             if (cb == nullptr) return;
                             qarel_clean_ir_image_t record{};
                             fill_image(platmod, e, pixels, &record);
                             record.flag = static_cast<uint8_t>(e.flag);
                             cb(&record, user_data);
                         });
}

tracker_error_t platmod_legacy_restart_streams(platmod_t* platmod) {
    bool held[PLATMOD_SUBSCRIBER_SLOTS] = {};
    {
        platmod_lock subscribers(platmod->subscriber_mutex);
        for (int slot = PLATMOD_SLOT_SYNC_PORT; slot <= PLATMOD_SLOT_CLEAN_IR; ++slot)
            held[slot] = platmod->subscribers[slot].callback != nullptr;
    }
    // A start left unanswered while the link stands fails the set-up, as a
    // set-up read left unanswered does, and the starts after it are not
    // made: each subscriber keeps its slot, and the next reconnection starts
    // its stream again. Counted as made, it would leave the subscriber
    // without its stream for the connection's life.
    tracker_error_t unanswered = TRACKER_ERROR_NO_ERROR;
    const auto restart = [&](bool wanted, auto start, int line) {
        if (!wanted || unanswered != TRACKER_ERROR_NO_ERROR) return;
        const tracker_error_t error = start();
        log_restart_failure(platmod, error, line);
        if (platmod_start_unanswered(platmod, error)) unanswered = error;
    };
    // A refused gaze restart gives its slot no reference: the subscriber's
    // unsubscribe then gives back none, and stops no stream another holds.
    const auto take_gaze = [platmod](int slot) {
        return [platmod, slot] { return platmod_gaze_reference_restart(platmod, slot); };
    };
    const int32_t source = held[PLATMOD_SLOT_SYNC_PORT] ? platmod_sync_port_source(platmod) : -1;
    restart(source == 1, [&] { return tracker_digital_syncport_data_start(platmod->tracker); }, __LINE__);
    restart(source == 0, take_gaze(PLATMOD_SLOT_SYNC_PORT), __LINE__);
    restart(held[PLATMOD_SLOT_RAW_GAZE], take_gaze(PLATMOD_SLOT_RAW_GAZE), __LINE__);
    restart(held[PLATMOD_SLOT_FOVEATED_GAZE_POINT], take_gaze(PLATMOD_SLOT_FOVEATED_GAZE_POINT), __LINE__);
    restart(held[PLATMOD_SLOT_CAMERA_IMAGE], [&] { return tracker_image_start(platmod->tracker); }, __LINE__);
    restart(held[PLATMOD_SLOT_CLEAN_IR], [&] { return tracker_clean_ir_start(platmod->tracker); }, __LINE__);
    return unanswered;
}
