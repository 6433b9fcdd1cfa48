// Device dictionaries, the set of tracker handles they handed out, and the
// eye-tracker operations.
#include <cstring>
#include <mutex>
#include <set>

#include "py_qarelpro_internal.h"

namespace {

// Handles are plain integers in Python: any one could be made up, or
// outlive "terminate". Only those handed out since reach the SDK.
std::mutex handles_lock;
std::set<int64_t> handles;

int64_t handle_of(QarelProEyeTracker* tracker) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(tracker)); }

constexpr const char* PROPERTY_KEYS[] = {"address", "device_name", "serial_number",
                                         "model", "firmware_version", "runtime_version"};

py_argument* property_text(QarelProEyeTracker* tracker, int property) {
    char text[QAREL_PRO_PROPERTY_SIZE] = {};
    qarel_pro_get_property(tracker, static_cast<QarelProProperty>(property), text);
    return py_argument_create_string(text, strnlen(text, sizeof text));
}

}  // namespace

void py_handles_add(int64_t handle) {
    std::lock_guard<std::mutex> hold(handles_lock);
    handles.insert(handle);
}

QarelProEyeTracker* py_known_tracker(int64_t handle) {
    std::lock_guard<std::mutex> hold(handles_lock);
    if (handle == 0 || handles.count(handle) == 0) return nullptr;
    return reinterpret_cast<QarelProEyeTracker*>(static_cast<intptr_t>(handle));
}

void py_handles_clear() {
    std::lock_guard<std::mutex> hold(handles_lock);
    handles.clear();
}

py_argument* py_device_dictionary(QarelProEyeTracker* tracker) {
    QarelProCapabilities capabilities = QAREL_PRO_CAPABILITIES_NONE;
    qarel_pro_get_capabilities(tracker, &capabilities);
    py_handles_add(handle_of(tracker));
    return py_argument_create_dict(
        8, PROPERTY_KEYS[0], property_text(tracker, 0), PROPERTY_KEYS[1], property_text(tracker, 1),
        PROPERTY_KEYS[2], property_text(tracker, 2), PROPERTY_KEYS[3], property_text(tracker, 3), PROPERTY_KEYS[4],
        property_text(tracker, 4), PROPERTY_KEYS[5], property_text(tracker, 5), "device_capabilities",
        py_capabilities_as_tuple(capabilities), "core_eyetracker", py_argument_create_long(handle_of(tracker)));
}

py_argument* py_eyetracker_get_device_data(py_argument* args, py_release_slot*) {
    int64_t handle = 0;
    if (!py_argument_parse(args, "L", &handle)) return as_py_argument(QAREL_PRO_STATUS_INVALID_PARAMETER);
    QarelProEyeTracker* tracker = py_known_tracker(handle);
    if (tracker == nullptr) return as_py_argument(QAREL_PRO_STATUS_INVALID_PARAMETER);
    char text[QAREL_PRO_PROPERTY_SIZE];
    for (int property = 0; property <= QAREL_PRO_PROPERTY_RUNTIME_VERSION; ++property) {
        QarelProStatus status = qarel_pro_get_property(tracker, static_cast<QarelProProperty>(property), text);
        if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    }
    QarelProCapabilities capabilities = QAREL_PRO_CAPABILITIES_NONE;
    QarelProStatus status = qarel_pro_get_capabilities(tracker, &capabilities);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    return py_argument_create_tuple("iO", 0, py_device_dictionary(tracker));
}
