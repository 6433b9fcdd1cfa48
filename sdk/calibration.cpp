// Calibration: thin steps on the tracker's task thread over the client
// library's calibration calls, plus the display-area check on entering,
// the two-call blob read and the sorted calibration points.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "device_call.h"
#include "settings.h"

namespace {

// Millimetres: a display area whose every coordinate lies within this of
// zero was never set.
constexpr float DISPLAY_AREA_MINIMUM = 10.0f;
// A blob this small holds no calibration.
constexpr size_t EMPTY_BLOB_SIZE = 8;

// Valid when any coordinate of the top left, top right or bottom left corner exceeds 10 mm in
// magnitude: all zeros is invalid, while a top left of (0, 12, 0) alone makes the area valid.
bool display_area_valid(const qarel_display_area_t& area) {
    const float* corners[] = {area.top_left, area.top_right, area.bottom_left};
    for (const float* corner : corners) {
        for (int i = 0; i < 3; ++i) {
            if (std::fabs(corner[i]) > DISPLAY_AREA_MINIMUM) return true;
        }
    }
    return false;
}

// Raises a notification that carries only its type, with every other field zeroed.
void raise(QarelProEyeTracker* tracker, QarelProNotificationType type) {
    QarelProNotification notification{};
    notification.notification_type = type;
    raise_tracker_notification(tracker, notification);
}

// The caller's int gets the client's eye selection, and only on success.
template <typename Call>
qarel_error_t with_eyes(int* eyes, Call call) {
    // With no place to write, the client call receives null instead of an eye selection.
    if (eyes == nullptr) return call(nullptr);
    qarel_enabled_eye_t answer = QAREL_ENABLED_EYE_BOTH;
    qarel_error_t error = call(&answer);
    if (error == QAREL_ERROR_NO_ERROR) *eyes = answer;
    return error;
}

// Collects one blob from the client's callback: size is the size offered, and too_small is set
// only when a real buffer could not hold it.
struct blob_receiver_t {
    void* buffer;
    size_t capacity;
    size_t size;
    bool too_small;
};

// Always records the size and copies only when the blob fits; with capacity 0 (a size query)
// nothing is copied and too_small stays false.
void receive_blob(const void* data, size_t size, void* user_data) {
    auto* receiver = static_cast<blob_receiver_t*>(user_data);
    receiver->size = size;
    if (receiver->capacity >= size) {
        if (receiver->buffer != nullptr && size > 0) std::memcpy(receiver->buffer, data, size);
    } else if (receiver->capacity != 0) {
        receiver->too_small = true;
    }
}

// The blob's size is reported as 0 when the device holds no calibration,
// also when the read failed.
QarelProStatus retrieve(qarel_device_t* device, void* buffer, size_t capacity, size_t* size) {
    // No buffer is a size query, whatever capacity came with it.
    blob_receiver_t receiver{buffer, buffer != nullptr ? capacity : 0, 0, false};
    // Sizes of EMPTY_BLOB_SIZE bytes or less report 0: an 8-byte blob gives 0, while a 9-byte blob
    // gives 9.
    qarel_error_t error = qarel_calibration_retrieve(device, receive_blob, &receiver);
    *size = receiver.size > EMPTY_BLOB_SIZE ? receiver.size : 0;
    // A too-small buffer takes precedence over the client's own error code.
    return receiver.too_small ? QAREL_PRO_STATUS_BUFFER_TOO_SMALL : convert_ol_error_code(error);
}

// Drives two parse passes: the first counts with points null, and the second stores up to capacity
// while still counting.
struct point_receiver_t {
    qarel_calibration_point_t* points;  // NULL while counting
    size_t counted;
    size_t stored;
    size_t capacity;
};

void receive_point(const qarel_calibration_point_t* point, void* user_data) {
    auto* receiver = static_cast<point_receiver_t*>(user_data);
    ++receiver->counted;
    if (receiver->points != nullptr && receiver->stored < receiver->capacity) {
        receiver->points[receiver->stored++] = *point;
    }
}

// The bytes of the position as stored, not its numbers: callers rely on
// this order staying what it always was.
int compare_positions(const void* a, const void* b) {
    // Only the two position floats take part, not the samples or validity; points with equal
    // positions may end in either order, since qsort is not stable.
    return std::memcmp(static_cast<const qarel_calibration_point_t*>(a)->position,
                       static_cast<const qarel_calibration_point_t*>(b)->position, 2 * sizeof(float));
}

// Copies the position and both samples as 2D points and maps each eye's client validity to the
// SDK's value.
QarelProCalibrationPoint converted(const qarel_calibration_point_t& point) {
    QarelProCalibrationPoint out{};
    out.position_on_display_area = {point.position[0], point.position[1]};
    out.left_sample_position_on_display_area = {point.left_sample[0], point.left_sample[1]};
    out.left_validity = static_cast<QarelProCalibrationEyeValidity>(
        convert_ol_calibration_eye_validity(point.left_validity));
    out.right_sample_position_on_display_area = {point.right_sample[0], point.right_sample[1]};
    out.right_validity = static_cast<QarelProCalibrationEyeValidity>(
        convert_ol_calibration_eye_validity(point.right_validity));
    return out;
}

// Makes two blob reads (size, then data), two parses (count, then store), then a sort. With 5
// points, capacity 3 gives count 5 and BUFFER_TOO_SMALL; capacity 0 or no array gives count 5 and
// OK; capacity 5 or more fills 5 sorted points.
QarelProStatus calibration_points(qarel_device_t* device, QarelProCalibrationPoint* points, size_t capacity,
                                  size_t* count) {
    *count = 0;
    // No array asks for the count only, whatever capacity came with it.
    if (points == nullptr) capacity = 0;
    size_t size = 0;
    QarelProStatus status = retrieve(device, nullptr, 0, &size);
    // No calibration: nothing to parse, which the parser would refuse.
    if (status != QAREL_PRO_STATUS_OK || size == 0) return status;
    std::vector<uint8_t> blob(size);
    // If the blob grew since the size query, retrieve answers BUFFER_TOO_SMALL and that status is
    // returned.
    status = retrieve(device, blob.data(), blob.size(), &size);
    if (status != QAREL_PRO_STATUS_OK || size == 0) return status;

    point_receiver_t receiver{nullptr, 0, 0, 0};
    // This is the counting pass: points is null, so receive_point only counts.
    qarel_error_t error = qarel_calibration_parse(ol_api_context, blob.data(), size, receive_point, &receiver);
    if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
    *count = receiver.counted;
    if (receiver.counted == 0 || capacity < receiver.counted) {
        return receiver.counted > 0 && capacity != 0 ? QAREL_PRO_STATUS_BUFFER_TOO_SMALL : QAREL_PRO_STATUS_OK;
    }

    std::vector<qarel_calibration_point_t> parsed(receiver.counted);
    // The storing pass writes at most counted points, and only the points stored are sorted and
    // converted.
    receiver = {parsed.data(), 0, 0, parsed.size()};
    error = qarel_calibration_parse(ol_api_context, blob.data(), size, receive_point, &receiver);
    if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
    std::qsort(parsed.data(), receiver.stored, sizeof parsed[0], compare_positions);
    for (size_t i = 0; i < receiver.stored; ++i) points[i] = converted(parsed[i]);
    return QAREL_PRO_STATUS_OK;
}

}  // namespace

// Trackers without HMD calibration need a display area that passes display_area_valid; one whose
// read fails is not held against them. The notification is raised once the client starts
// calibration, before the data is cleared, so the clear's error comes back even though the mode
// was entered.
QarelProStatus calibration_enter_calibration_mode(QarelProEyeTracker* tracker) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker* t, qarel_device_t* device) {
        QarelProCapabilities capabilities = 0;
        eyetracker_get_capabilities(t, &capabilities);
        // HMD calibration points are in the headset's coordinates, not on a display.
        if ((capabilities & QAREL_PRO_CAPABILITIES_CAN_DO_HMD_BASED_CALIBRATION) == 0) {
            qarel_display_area_t area{};
            if (qarel_get_display_area(device, &area) == QAREL_ERROR_NO_ERROR && !display_area_valid(area)) {
                return QAREL_PRO_STATUS_DISPLAY_AREA_NOT_VALID;
            }
        }
        qarel_error_t error = qarel_calibration_start(device);
        if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
        raise(t, QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_ENTERED);
        return convert_ol_error_code(qarel_calibration_clear(device));
    });
}

// The mode-left notification is raised only when the client stopped calibration.
QarelProStatus calibration_leave_calibration_mode(QarelProEyeTracker* tracker) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker* t, qarel_device_t* device) {
        qarel_error_t error = qarel_calibration_stop(device);
        if (error == QAREL_ERROR_NO_ERROR) raise(t, QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_LEFT);
        return convert_ol_error_code(error);
    });
}

QarelProStatus calibration_compute_and_apply(QarelProEyeTracker* tracker) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return convert_ol_error_code(qarel_calibration_compute_and_apply(device));
    });
}

// On success, calibrated_eyes receives the client's eye selection through with_eyes.
QarelProStatus calibration_monocular_compute_and_apply(QarelProEyeTracker* tracker, int* calibrated_eyes) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return convert_ol_error_code(with_eyes(calibrated_eyes, [&](qarel_enabled_eye_t* eyes) {
            return qarel_calibration_compute_and_apply_per_eye(device, eyes);
        }));
    });
}

QarelProStatus screen_based_calibration_collect_data(QarelProEyeTracker* tracker, float x, float y) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return convert_ol_error_code(qarel_calibration_collect_data_2d(device, x, y));
    });
}

QarelProStatus screen_based_calibration_discard_data(QarelProEyeTracker* tracker, float x, float y) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return convert_ol_error_code(qarel_calibration_discard_data_2d(device, x, y));
    });
}

// selected_eye is cast to the client's eye value, and collected_eyes is filled as in with_eyes.
QarelProStatus screen_based_monocular_calibration_collect_data(QarelProEyeTracker* tracker, int selected_eye,
                                                               int* collected_eyes, float x, float y) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return convert_ol_error_code(with_eyes(collected_eyes, [&](qarel_enabled_eye_t* eyes) {
            return qarel_calibration_collect_data_per_eye_2d(device, x, y,
                                                             static_cast<qarel_enabled_eye_t>(selected_eye), eyes);
        }));
    });
}

QarelProStatus screen_based_monocular_calibration_discard_data(QarelProEyeTracker* tracker, int selected_eye,
                                                               float x, float y) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return convert_ol_error_code(
            qarel_calibration_discard_data_per_eye_2d(device, x, y, static_cast<qarel_enabled_eye_t>(selected_eye)));
    });
}

// x, y and z go to the client's 3D collect call unchanged.
QarelProStatus hmd_based_calibration_collect_data(QarelProEyeTracker* tracker, float x, float y, float z) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return convert_ol_error_code(qarel_calibration_collect_data_3d(device, x, y, z));
    });
}

// The blob is passed to the client as it is; no size check is made here.
QarelProStatus calibration_apply(QarelProEyeTracker* tracker, const void* data, size_t size) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return convert_ol_error_code(qarel_calibration_apply(device, data, size));
    });
}

// Same contract as the local retrieve: a null buffer is a size query, and a blob of
// EMPTY_BLOB_SIZE bytes or less reports size 0.
QarelProStatus calibration_retrieve(QarelProEyeTracker* tracker, void* buffer, size_t capacity, size_t* size) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return retrieve(device, buffer, capacity, size);
    });
}

// count is set to the number of points in the calibration even when the array is too small to hold
// them.
QarelProStatus calibration_get_calibration_result(QarelProEyeTracker* tracker, QarelProCalibrationPoint* points,
                                                  size_t capacity, size_t* count) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return calibration_points(device, points, capacity, count);
    });
}
