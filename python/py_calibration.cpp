// The calibration operations: calibration mode, collecting and discarding
// points (both eyes, one eye, HMD space), computing and the point list.
#include <vector>

#include "py_qarelpro_internal.h"

namespace {

constexpr int STATUS_INVALID_PARAMETER = QAREL_PRO_STATUS_INVALID_PARAMETER;

// Every entry that gets no tracker back from py_parse_tracker answers with this status alone,
// never with a tuple.
py_argument* invalid() { return as_py_argument(STATUS_INVALID_PARAMETER); }

// Builds one five-key dictionary per calibration point: the target position as a pair of doubles,
// each eye's sample position through py_point, and each eye's validity as an int.
py_argument* point_dictionary(const QarelProCalibrationPoint& point) {
    return py_argument_create_dict(
        5, "position",
        py_argument_create_tuple("ff", py_to_double(point.position_on_display_area.x),
                                 py_to_double(point.position_on_display_area.y)),
        "left_sample_position", py_point(point.left_sample_position_on_display_area), "left_validity",
        py_argument_create_int(point.left_validity), "right_sample_position",
        py_point(point.right_sample_position_on_display_area), "right_validity",
        py_argument_create_int(point.right_validity));
}

// The rows that take the tracker alone and answer with the status alone.
template <QarelProStatus (*call)(QarelProEyeTracker*)>
py_argument* tracker_only(py_argument* args) {
    // The arguments are the tracker handle alone; the SDK's status is handed back unchanged.
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return invalid();
    return as_py_argument(call(tracker));
}

}  // namespace

// Entering and leaving calibration mode and computing the calibration are thin wrappers that share
// tracker_only, so they have identical argument and answer shapes.
py_argument* py_calibration_enter_calibration_mode(py_argument* args, py_release_slot*) {
    return tracker_only<qarel_pro_calibration_enter_calibration_mode>(args);
}

py_argument* py_calibration_leave_calibration_mode(py_argument* args, py_release_slot*) {
    return tracker_only<qarel_pro_calibration_leave_calibration_mode>(args);
}

py_argument* py_calibration_compute_and_apply(py_argument* args, py_release_slot*) {
    return tracker_only<qarel_pro_calibration_compute_and_apply>(args);
}

py_argument* py_screen_based_calibration_collect_data(py_argument* args, py_release_slot*) {
    float x = 0.0f, y = 0.0f;
    // The handle is followed by the target point's x and y, passed to the SDK as floats.
    QarelProEyeTracker* tracker = py_parse_tracker(args, "Lff", &x, &y);
    if (tracker == nullptr) return invalid();
    return as_py_argument(qarel_pro_screen_based_calibration_collect_data(tracker, x, y));
}

py_argument* py_screen_based_calibration_discard_data(py_argument* args, py_release_slot*) {
    float x = 0.0f, y = 0.0f;
    QarelProEyeTracker* tracker = py_parse_tracker(args, "Lff", &x, &y);
    if (tracker == nullptr) return invalid();
    return as_py_argument(qarel_pro_screen_based_calibration_discard_data(tracker, x, y));
}

py_argument* py_screen_based_calibration_get_calibration_points(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return invalid();
    size_t count = 0;
    // The first call has no buffer and capacity 0, so it only learns how many points exist.
    QarelProStatus status = qarel_pro_screen_based_calibration_get_calibration_points(tracker, nullptr, 0, &count);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    std::vector<QarelProCalibrationPoint> points(count);
    // With zero points the second call is skipped and the answer is an empty list.
    if (count > 0) {
        status = qarel_pro_screen_based_calibration_get_calibration_points(tracker, points.data(), points.size(),
                                                                           &count);
        if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
        // The second call may report more points than the buffer holds if some were added between
        // the calls, so only filled entries are read. For example, 3 then 5 gives a list of 3.
        if (count > points.size()) count = points.size();
    }
    // The list is made with count empty items, which the loop fills in point order.
    py_argument* list = py_argument_create_empty_values(PY_ARGUMENT_LIST, static_cast<int>(count));
    if (list == nullptr) return as_py_argument(QAREL_PRO_STATUS_FATAL_ERROR);
    for (size_t i = 0; i < count; ++i) list->value.items[i] = point_dictionary(points[i]);
    // Success answers (0, list), while any failure above answers the status alone.
    return py_argument_create_tuple("iO", 0, list);
}

// The two rows with an eye result answer with two elements also on
// failure; the eyes are 0 when the SDK reported none.
py_argument* py_screen_based_monocular_calibration_collect_data(py_argument* args, py_release_slot*) {
    float x = 0.0f, y = 0.0f;
    int32_t eye = 0;
    // The eye index comes after the point and is passed to the SDK unchanged.
    QarelProEyeTracker* tracker = py_parse_tracker(args, "Lffi", &x, &y, &eye);
    if (tracker == nullptr) return invalid();
    int collected = 0;
    QarelProStatus status = qarel_pro_screen_based_monocular_calibration_collect_data(tracker, eye, &collected, x, y);
    return py_argument_create_tuple("ii", status, collected);
}

py_argument* py_screen_based_monocular_calibration_discard_data(py_argument* args, py_release_slot*) {
    float x = 0.0f, y = 0.0f;
    int32_t eye = 0;
    QarelProEyeTracker* tracker = py_parse_tracker(args, "Lffi", &x, &y, &eye);
    if (tracker == nullptr) return invalid();
    // Unlike collecting, discarding one eye's data answers the status alone.
    return as_py_argument(qarel_pro_screen_based_monocular_calibration_discard_data(tracker, eye, x, y));
}

py_argument* py_monocular_calibration_compute_and_apply(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return invalid();
    int calibrated = 0;
    QarelProStatus status = qarel_pro_monocular_calibration_compute_and_apply(tracker, &calibrated);
    return py_argument_create_tuple("ii", status, calibrated);
}

py_argument* py_hmd_based_calibration_collect_data(py_argument* args, py_release_slot*) {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    // An HMD calibration point has three coordinates instead of the screen's two.
    QarelProEyeTracker* tracker = py_parse_tracker(args, "Lfff", &x, &y, &z);
    if (tracker == nullptr) return invalid();
    return as_py_argument(qarel_pro_hmd_based_calibration_collect_data(tracker, x, y, z));
}

// The SDK keeps no HMD point list: a known tracker gets the empty list.
py_argument* py_hmd_based_calibration_get_calibration_points(py_argument* args, py_release_slot*) {
    // The handle is only checked for a known tracker; the SDK is not asked.
    if (py_parse_tracker(args, "L") == nullptr) return invalid();
    // The answer has the same (0, list) shape as the screen-based point list, so callers can treat
    // both alike.
    return py_argument_create_tuple("iO", 0, py_argument_create_empty_values(PY_ARGUMENT_LIST, 0));
}
