// Device dictionaries, the set of tracker handles they handed out, and the
// eye-tracker operations.
#include <cstring>
#include <mutex>
#include <new>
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
constexpr int PROPERTY_COUNT = sizeof PROPERTY_KEYS / sizeof PROPERTY_KEYS[0];

// What a device dictionary shows of a tracker, read once.
struct device_data {
    char properties[PROPERTY_COUNT][QAREL_PRO_PROPERTY_SIZE] = {};
    QarelProCapabilities capabilities = QAREL_PRO_CAPABILITIES_NONE;
};

// Reads every property and the capabilities; the first failing status, or 0.
QarelProStatus read_device(QarelProEyeTracker* tracker, device_data* data) {
    QarelProStatus first = QAREL_PRO_STATUS_OK;
    for (int property = 0; property < PROPERTY_COUNT; ++property) {
        QarelProStatus status =
            qarel_pro_get_property(tracker, static_cast<QarelProProperty>(property), data->properties[property]);
        if (first == QAREL_PRO_STATUS_OK) first = status;
    }
    QarelProStatus status = qarel_pro_get_capabilities(tracker, &data->capabilities);
    return first != QAREL_PRO_STATUS_OK ? first : status;
}

// Registers the tracker's handle.
py_argument* dictionary_of(QarelProEyeTracker* tracker, const device_data& data) {
    py_handles_add(handle_of(tracker));
    auto property = [&data](int index) {
        const char* text = data.properties[index];
        return py_argument_create_string(text, strnlen(text, QAREL_PRO_PROPERTY_SIZE));
    };
    return py_argument_create_dict(8, PROPERTY_KEYS[0], property(0), PROPERTY_KEYS[1], property(1), PROPERTY_KEYS[2],
                                   property(2), PROPERTY_KEYS[3], property(3), PROPERTY_KEYS[4], property(4),
                                   PROPERTY_KEYS[5], property(5), "device_capabilities",
                                   py_capabilities_as_tuple(data.capabilities), "core_eyetracker",
                                   py_argument_create_long(handle_of(tracker)));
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

void py_handles_after_fork() {
    new (&handles_lock) std::mutex;
    handles.clear();
}

py_argument* py_device_dictionary(QarelProEyeTracker* tracker) {
    // Unchecked: a tracker that the cache lists or that just connected has
    // every property.
    device_data data;
    read_device(tracker, &data);
    return dictionary_of(tracker, data);
}

py_argument* py_eyetracker_get_device_data(py_argument* args, py_release_slot*) {
    QarelProEyeTracker* tracker = py_parse_tracker(args, "L");
    if (tracker == nullptr) return as_py_argument(QAREL_PRO_STATUS_INVALID_PARAMETER);
    device_data data;
    QarelProStatus status = read_device(tracker, &data);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    return py_argument_create_tuple("iO", 0, dictionary_of(tracker, data));
}
