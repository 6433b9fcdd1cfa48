// The device-settings operations: output frequencies, eye-tracking modes,
// display area, lens configuration, track box, device name and the
// calibration blob, with their dictionaries.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "py_qarelpro_internal.h"

namespace {

// Each operation here answers with this status, and nothing else, when its arguments fail the
// format or carry a handle that no device dictionary handed out.
constexpr int STATUS_INVALID_PARAMETER = QAREL_PRO_STATUS_INVALID_PARAMETER;

// Copies a parsed three-float array in x, y, z order into an SDK point; the setters below parse
// their corners and lenses with "F" into such arrays.
QarelProPoint3D point_of(const float (&value)[3]) { return {value[0], value[1], value[2]}; }

// One call, then once more with room for the count the SDK reported when
// the first buffer was too small.
template <typename Entry, typename Call>
QarelProStatus read_list(Call call, std::vector<Entry>& entries, int first_capacity, int* count) {
    // Sizes the vector to the first guess so the SDK has room to write. For example, frequencies
    // start at 4, and an SDK reporting BUFFER_TOO_SMALL with a count of 6 gets a second call with
    // 6 entries.
    entries.assign(first_capacity, Entry{});
    QarelProStatus status = call(entries.data(), first_capacity, count);
    // There is only one retry: a too-small answer with no positive count, or a second call that
    // again finds the buffer too small, goes back to the caller as that status.
    if (status == QAREL_PRO_STATUS_BUFFER_TOO_SMALL && *count > 0) {
        entries.assign(*count, Entry{});
        status = call(entries.data(), *count, count);
    }
    // Callers index entries up to count, and clamping keeps them inside the vector even when the
    // reported count exceeds the room given; a negative count becomes 0.
    if (*count > static_cast<int>(entries.size())) *count = static_cast<int>(entries.size());
    if (*count < 0) *count = 0;
    return status;
}

// A fixed-size record of QAREL_PRO_EYE_TRACKING_MODE_SIZE chars, so a vector of them forms the
// flat array handed to the SDK as its mode array.
struct mode_name {
    char text[QAREL_PRO_EYE_TRACKING_MODE_SIZE];
};

}  // namespace

// Six keys in alphabetical order; the three-dimensional corners become 3-tuples of doubles, and
// height and width become plain doubles.
py_argument* py_display_area_dictionary(const QarelProDisplayArea& area) {
    return py_argument_create_dict(6, "bottom_left", py_point(area.bottom_left), "bottom_right",
                                   py_point(area.bottom_right), "height", py_float(area.height), "top_left",
                                   py_point(area.top_left), "top_right", py_point(area.top_right), "width",
                                   py_float(area.width));
}

// Answers (0, list of frequencies as doubles) on success, otherwise the status alone as built by
// as_py_argument; the list length is the clamped count from read_list.
py_argument* py_eyetracker_get_all_gaze_output_frequencies(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    std::vector<float> frequencies;
    int count = 0;
    QarelProStatus status = read_list(
        [tracker](float* buffer, int capacity, int* reported) {
            return qarel_pro_get_all_gaze_output_frequencies(tracker, buffer, capacity, reported);
        },
        frequencies, 4, &count);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    // The list is created with count empty slots that the loop fills; failure to allocate it is
    // reported as a fatal error rather than as an empty list.
    py_argument* list = py_argument_create_empty_values(PY_ARGUMENT_LIST, count);
    if (list == nullptr) return as_py_argument(QAREL_PRO_STATUS_FATAL_ERROR);
    for (int i = 0; i < count; ++i) list->value.items[i] = py_float(frequencies[i]);
    return py_argument_create_tuple("iO", 0, list);
}

py_argument* py_eyetracker_get_gaze_output_frequency(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    float frequency = 0.0f;
    QarelProStatus status = qarel_pro_get_gaze_output_frequency(tracker, &frequency);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    return py_argument_create_tuple("if", 0, py_to_double(frequency));
}

py_argument* py_eyetracker_set_gaze_output_frequency(py_argument* args, py_release_slot*) {
    float frequency = 0.0f;
    QarelProEyeTracker* tracker = py_parse_tracker(args, "Lf", &frequency);
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    // The SDK's status is the whole answer; success carries no value beyond it.
    return as_py_argument(qarel_pro_set_gaze_output_frequency(tracker, frequency));
}

// Same two-call read as the frequencies, with room for 3 modes at first; each mode comes back as a
// Python string.
py_argument* py_eyetracker_get_all_eye_tracking_modes(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    std::vector<mode_name> modes;
    int count = 0;
    QarelProStatus status = read_list(
        [tracker](mode_name* buffer, int capacity, int* reported) {
            return qarel_pro_get_all_eye_tracking_modes(tracker, reinterpret_cast<QarelProEyeTrackingMode*>(buffer),
                                                        capacity, reported);
        },
        modes, 3, &count);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    py_argument* list = py_argument_create_empty_values(PY_ARGUMENT_LIST, count);
    if (list == nullptr) return as_py_argument(QAREL_PRO_STATUS_FATAL_ERROR);
    for (int i = 0; i < count; ++i) {
        // Bounding strnlen by the record keeps a name that fills every byte, with no terminating
        // zero, from being read past its record.
        list->value.items[i] = py_argument_create_string(modes[i].text, strnlen(modes[i].text, sizeof modes[i].text));
    }
    return py_argument_create_tuple("iO", 0, list);
}

py_argument* py_eyetracker_get_eye_tracking_mode(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    // One zeroed byte more than the mode size keeps the string ended for the "s" format when the
    // SDK fills all the bytes before it.
    char mode[QAREL_PRO_EYE_TRACKING_MODE_SIZE + 1] = {};
    QarelProStatus status = qarel_pro_get_eye_tracking_mode(tracker, mode);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    return py_argument_create_tuple("is", 0, mode);
}

py_argument* py_eyetracker_set_eye_tracking_mode(py_argument* args, py_release_slot*) {
    const char* mode = nullptr;
    QarelProEyeTracker* tracker = py_parse_tracker(args, "Ls", &mode);
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    return as_py_argument(qarel_pro_set_eye_tracking_mode(tracker, mode));
}

py_argument* py_eyetracker_get_display_area(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    QarelProDisplayArea area{};
    QarelProStatus status = qarel_pro_get_display_area(tracker, &area);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    return py_argument_create_tuple("iO", 0, py_display_area_dictionary(area));
}

py_argument* py_eyetracker_set_display_area(py_argument* args, py_release_slot*) {
    float top_left[3], top_right[3], bottom_left[3];
    // "LFFF" reads the handle, then three three-float arrays in the order Python sends them.
    QarelProEyeTracker* tracker = py_parse_tracker(args, "LFFF", top_left, top_right, bottom_left);
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    // Python passes top left, top right, bottom left; the record holds
    // them as top left, bottom left, top right.
    QarelProDisplayAreaCoordinates coordinates{point_of(top_left), point_of(bottom_left), point_of(top_right)};
    return as_py_argument(qarel_pro_set_display_area_coordinates(tracker, &coordinates));
}

py_argument* py_eyetracker_get_hmd_lens_configuration(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    QarelProHMDLensConfiguration lenses{};
    QarelProStatus status = qarel_pro_get_hmd_lens_configuration(tracker, &lenses);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    // Answers (0, {"left": 3-tuple, "right": 3-tuple}) with the lens positions widened to doubles.
    return py_argument_create_tuple(
        "iO", 0, py_argument_create_dict(2, "left", py_point(lenses.left), "right", py_point(lenses.right)));
}

py_argument* py_eyetracker_set_hmd_lens_configuration(py_argument* args, py_release_slot*) {
    float left[3], right[3];
    QarelProEyeTracker* tracker = py_parse_tracker(args, "LFF", left, right);
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    // Brace initialisation fills the record's fields in declaration order, so the first array
    // parsed goes into its first field and the second into the next.
    QarelProHMDLensConfiguration lenses{point_of(left), point_of(right)};
    return as_py_argument(qarel_pro_set_hmd_lens_configuration(tracker, &lenses));
}

py_argument* py_eyetracker_get_track_box(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    QarelProTrackBox box{};
    QarelProStatus status = qarel_pro_get_track_box(tracker, &box);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    // Answers (0, dictionary of the eight box corners as 3-tuples), keyed by front or back, upper
    // or lower, left or right.
    return py_argument_create_tuple(
        "iO", 0,
        py_argument_create_dict(8, "back_lower_left", py_point(box.back_lower_left), "back_lower_right",
                                py_point(box.back_lower_right), "back_upper_left", py_point(box.back_upper_left),
                                "back_upper_right", py_point(box.back_upper_right), "front_lower_left",
                                py_point(box.front_lower_left), "front_lower_right", py_point(box.front_lower_right),
                                "front_upper_left", py_point(box.front_upper_left), "front_upper_right",
                                py_point(box.front_upper_right)));
}

// Makes two calls: a size query with no buffer, then a read into a buffer of exactly that size;
// the result is (0, bytes).
py_argument* py_eyetracker_calibration_retrieve(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    size_t size = 0;
    QarelProStatus status = qarel_pro_retrieve_calibration_data(tracker, nullptr, 0, &size);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    // A reported size of 0 answers (0, None) and skips the second call.
    if (size == 0) return py_argument_create_tuple("iO", 0, py_argument_create_none());
    std::vector<char> blob(size, 0);
    size_t capacity = size;
    status = qarel_pro_retrieve_calibration_data(tracker, blob.data(), capacity, &size);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    // A blob that grew between the calls is never read past the buffer.
    if (size > capacity) size = capacity;
    return py_argument_create_tuple("iO", 0, py_argument_create_bytes(blob.data(), size));
}

py_argument* py_eyetracker_calibration_apply(py_argument* args, py_release_slot*) {
    py_argument* blob = nullptr;
    QarelProEyeTracker* tracker = py_parse_tracker(args, "LO", &blob);
    // The tracker check comes first, so blob is dereferenced only after a successful parse;
    // anything but a bytes value is refused as an invalid parameter.
    if (tracker == nullptr || blob->kind != PY_ARGUMENT_BYTES) return as_py_argument(STATUS_INVALID_PARAMETER);
    // The bytes value's count is passed as the blob's size.
    return as_py_argument(
        qarel_pro_apply_calibration_data(tracker, blob->value.bytes, static_cast<size_t>(blob->count)));
}

py_argument* py_eyetracker_set_device_name(py_argument* args, py_release_slot*) {
    const char* name = nullptr;
    QarelProEyeTracker* tracker = py_parse_tracker(args, "Ls", &name);
    if (tracker == nullptr) return as_py_argument(STATUS_INVALID_PARAMETER);
    return as_py_argument(qarel_pro_set_device_name(tracker, name));
}
