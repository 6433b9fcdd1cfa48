// Device settings: gaze output frequency, display area, track box, HMD lens
// configuration, device name, state strings and the mounting geometry, each
// one step on the tracker's task thread over the client library.
#include "settings.h"

#include <cmath>
#include <cstring>

#include "device_call.h"

namespace {

// The mounting is copied byte for byte at the end of the file, and this checks only that the two
// sizes match.
static_assert(sizeof(QarelProGeometryMounting) == sizeof(qarel_geometry_mounting_t));

// This model does not announce its own frequency changes: the SDK does.
constexpr char FREQUENCY_NOTIFYING_MODEL[] = "MK630";
// Head-mounted devices have lenses but no display area.
constexpr char VR_SERIAL_PREFIX[] = "VR";

// Compares only the prefix's length, so any serial that begins with it matches.
bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Reads the serial number from the tracker's properties, then tests the head-mounted prefix. It
// runs inside the steps below.
bool is_vr(QarelProEyeTracker* tracker) {
    char serial[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER, serial);
    return starts_with(serial, VR_SERIAL_PREFIX);
}

QarelProPoint3D point(const float xyz[3]) { return {xyz[0], xyz[1], xyz[2]}; }

void copy_point(const QarelProPoint3D& from, float xyz[3]) {
    xyz[0] = from.x;
    xyz[1] = from.y;
    xyz[2] = from.z;
}

// Euclidean distance, used for the display area's width and height.
float distance(const QarelProPoint3D& a, const QarelProPoint3D& b) {
    float dx = a.x - b.x;
    float dy = a.y - b.y;
    float dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The client lists the corners top left, top right, bottom left.
QarelProDisplayAreaCoordinates coordinates_of(const qarel_display_area_t& area) {
    // The braces fill the SDK coordinates in their member order from client fields picked by name,
    // so the client's listing order does not carry over.
    return {point(area.top_left), point(area.bottom_left), point(area.top_right)};
}

// Fields are written by name, so corner order plays no part here.
qarel_display_area_t display_area_of(const QarelProDisplayAreaCoordinates& coordinates) {
    qarel_display_area_t area{};
    copy_point(coordinates.top_left, area.top_left);
    copy_point(coordinates.top_right, area.top_right);
    copy_point(coordinates.bottom_left, area.bottom_left);
    return area;
}

// Where client corner i of the track box goes.
constexpr QarelProPoint3D QarelProTrackBox::*TRACK_BOX_CORNERS[8] = {
    &QarelProTrackBox::front_upper_right, &QarelProTrackBox::front_upper_left,
    &QarelProTrackBox::front_lower_left,  &QarelProTrackBox::front_lower_right,
    &QarelProTrackBox::back_upper_right,  &QarelProTrackBox::back_upper_left,
    &QarelProTrackBox::back_lower_left,   &QarelProTrackBox::back_lower_right,
};

// Caller array (may be NULL), its capacity and count; once the array proved
// too small nothing more is stored, but the count goes on.
struct frequency_list_t {
    float* array;
    int capacity;
    int* count;
    bool too_small;
};

// With capacity 2 and three frequencies offered, two are stored, the third sets too_small, and
// count ends 3 higher than it started. A NULL array only counts and never sets too_small.
void receive_frequency(float frequency, void* user_data) {
    auto* list = static_cast<frequency_list_t*>(user_data);
    if (list->array != nullptr && *list->count < list->capacity && !list->too_small) {
        list->array[*list->count] = frequency;
    } else if (list->array != nullptr) {
        list->too_small = true;
    }
    // Counting starts from whatever *count held; the entry point below does not zero it.
    ++*list->count;
}

QarelProStatus read_display_area(QarelProEyeTracker* tracker, qarel_device_t* device,
                                 QarelProDisplayAreaCoordinates* coordinates) {
    // A head-mounted device is refused before the client is asked.
    if (is_vr(tracker)) return QAREL_PRO_STATUS_OL_NOT_SUPPORTED;
    qarel_display_area_t area{};
    qarel_error_t error = qarel_get_display_area(device, &area);
    // coordinates is written only on success.
    if (error == QAREL_ERROR_NO_ERROR) *coordinates = coordinates_of(area);
    return convert_ol_error_code(error);
}

}  // namespace

// The fourth corner completes the parallelogram as top_right + bottom_left - top_left. With
// top_left (0,0,0), top_right (50,0,0) and bottom_left (0,30,0), the width is 50, the height 30,
// and bottom_right is (50,30,0).
void display_area_convert_coordinates_to_display_area(const QarelProPoint3D* top_left,
                                                      const QarelProPoint3D* bottom_left,
                                                      const QarelProPoint3D* top_right, QarelProDisplayArea* out) {
    out->top_left = *top_left;
    out->bottom_left = *bottom_left;
    out->top_right = *top_right;
    out->height = distance(*top_left, *bottom_left);
    out->width = distance(*top_left, *top_right);
    out->bottom_right = {top_right->x - top_left->x + bottom_left->x, top_right->y - top_left->y + bottom_left->y,
                         top_right->z - top_left->z + bottom_left->z};
}

void track_box_convert_from_ol(const qarel_track_box_t* box, QarelProTrackBox* out) {
    // Corner i of the client's box lands in the member at TRACK_BOX_CORNERS[i], so corner 2
    // becomes front_lower_left.
    for (int i = 0; i < 8; ++i) out->*TRACK_BOX_CORNERS[i] = point(box->corners[i]);
}

QarelProStatus settings_get_all_gaze_output_frequencies(QarelProEyeTracker* tracker, float* frequencies, int capacity,
                                                        int* count) {
    // A non-NULL array with capacity 0 stores nothing, so the call reports the count with
    // BUFFER_TOO_SMALL.
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        frequency_list_t list{frequencies, capacity, count, false};
        qarel_error_t error = qarel_enumerate_output_frequencies(device, receive_frequency, &list);
        // A too-small array wins over whatever the client returned.
        return list.too_small ? QAREL_PRO_STATUS_BUFFER_TOO_SMALL : convert_ol_error_code(error);
    });
}

QarelProStatus settings_get_gaze_output_frequency(QarelProEyeTracker* tracker, float* frequency) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return convert_ol_error_code(qarel_get_output_frequency(device, frequency));
    });
}

QarelProStatus settings_set_gaze_output_frequency(QarelProEyeTracker* tracker, float frequency) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker* t, qarel_device_t* device) {
        float current = 0;
        qarel_error_t error = qarel_get_output_frequency(device, &current);
        if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
        // An exact match is a no-op: nothing is written and no notification is raised.
        if (current == frequency) return QAREL_PRO_STATUS_OK;
        qarel_device_info_t info{};
        // The device information is read before setting, so the model check needs no further
        // request. If reading it fails, nothing is set.
        error = qarel_get_device_info(device, &info);
        if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
        error = qarel_set_output_frequency(device, frequency);
        // Only that model gets a notification from the SDK, and only after the client accepted the
        // new frequency.
        if (error == QAREL_ERROR_NO_ERROR && starts_with(info.serial_number, FREQUENCY_NOTIFYING_MODEL)) {
            QarelProNotification notification{};
            notification.notification_type = QAREL_PRO_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED;
            notification.value.output_frequency = frequency;
            // Carries the frequency asked for, not a value read back from the device.
            raise_tracker_notification(t, notification);
        }
        return convert_ol_error_code(error);
    });
}

QarelProStatus settings_get_display_area_coordinates(QarelProEyeTracker* tracker,
                                                     QarelProDisplayAreaCoordinates* coordinates) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker* t, qarel_device_t* device) {
        return read_display_area(t, device, coordinates);
    });
}

QarelProStatus settings_set_display_area_coordinates(QarelProEyeTracker* tracker,
                                                     const QarelProDisplayAreaCoordinates* coordinates) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        // No head-mounted check here; the client's answer decides.
        qarel_display_area_t area = display_area_of(*coordinates);
        return convert_ol_error_code(qarel_set_display_area(device, &area));
    });
}

QarelProStatus settings_get_display_area(QarelProEyeTracker* tracker, QarelProDisplayArea* display_area) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker* t, qarel_device_t* device) {
        QarelProDisplayAreaCoordinates coordinates{};
        QarelProStatus status = read_display_area(t, device, &coordinates);
        // display_area is left untouched on any failure, including the head-mounted refusal.
        if (status == QAREL_PRO_STATUS_OK) {
            display_area_convert_coordinates_to_display_area(&coordinates.top_left, &coordinates.bottom_left,
                                                             &coordinates.top_right, display_area);
        }
        return status;
    });
}

QarelProStatus settings_get_track_box(QarelProEyeTracker* tracker, QarelProTrackBox* track_box) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        qarel_track_box_t box{};
        qarel_error_t error = qarel_get_track_box(device, &box);
        // track_box is filled only when the client's read succeeds.
        if (error == QAREL_ERROR_NO_ERROR) track_box_convert_from_ol(&box, track_box);
        return convert_ol_error_code(error);
    });
}

QarelProStatus settings_get_hmd_lens_configuration(QarelProEyeTracker* tracker,
                                                   QarelProHMDLensConfiguration* lens_configuration) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker* t, qarel_device_t* device) {
        // Anything but a head-mounted device is refused before the client is asked.
        if (!is_vr(t)) return QAREL_PRO_STATUS_OL_NOT_SUPPORTED;
        qarel_lens_configuration_t lenses{};
        qarel_error_t error = qarel_get_lens_configuration(device, &lenses);
        if (error == QAREL_ERROR_NO_ERROR) *lens_configuration = {point(lenses.left), point(lenses.right)};
        return convert_ol_error_code(error);
    });
}

QarelProStatus settings_set_hmd_lens_configuration(QarelProEyeTracker* tracker,
                                                   const QarelProHMDLensConfiguration* lens_configuration) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        qarel_lens_configuration_t lenses{};
        copy_point(lens_configuration->left, lenses.left);
        copy_point(lens_configuration->right, lenses.right);
        // Written without a head-mounted check; as for the display area, the client's answer
        // decides.
        return convert_ol_error_code(qarel_set_lens_configuration(device, &lenses));
    });
}

QarelProStatus settings_set_device_name(QarelProEyeTracker* tracker, const char* name) {
    char wanted[QAREL_DEVICE_NAME_SIZE] = {};
    // Before the step, the name is cut to QAREL_DEVICE_NAME_SIZE - 1 characters and always
    // terminated. Every comparison and the write use this cut copy.
    std::strncpy(wanted, name, sizeof wanted - 1);
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker* t, qarel_device_t* device) {
        char read[QAREL_DEVICE_NAME_SIZE] = {};
        qarel_error_t error = qarel_get_device_name(device, read);
        if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
        // The device already holds the name, so nothing is written.
        if (std::strncmp(read, wanted, sizeof read) == 0) return QAREL_PRO_STATUS_OK;
        error = qarel_set_device_name(device, wanted);
        if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
        // Cleared so the read-back cannot match on what the first read left in the buffer.
        std::memset(read, 0, sizeof read);
        error = qarel_get_device_name(device, read);
        if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
        // A device that kept another name leaves the handle's name alone; the
        // next refresh takes whatever the device holds.
        if (std::strncmp(read, wanted, sizeof read) == 0) eyetracker_set_device_name(t, wanted);
        // OK even when the device kept another name.
        return QAREL_PRO_STATUS_OK;
    });
}

QarelProStatus settings_get_state_string(QarelProEyeTracker* tracker, int state, char* text) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        // The SDK's state value is mapped to the client's before the string is requested.
        auto ol_state = static_cast<qarel_state_t>(convert_pro_state_to_ol_state(state));
        return convert_ol_error_code(qarel_get_state_string(device, ol_state, text));
    });
}

QarelProStatus settings_get_geometry_mounting(QarelProEyeTracker* tracker, QarelProGeometryMounting* mounting) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        qarel_geometry_mounting_t read{};
        qarel_error_t error = qarel_get_geometry_mounting(device, &read);
        // Copied only when the client succeeded; otherwise mounting keeps its old content.
        if (error == QAREL_ERROR_NO_ERROR) std::memcpy(mounting, &read, sizeof read);
        return convert_ol_error_code(error);
    });
}
