// The top-level operations: terminate, time stamp, SDK version, discovery,
// tracker lookup and user stream errors.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "py_qarelpro_internal.h"

py_argument* py_terminate(py_argument*, py_release_slot*) {
    // The life-cycle lock is held across termination and handle clearing, so an initialisation,
    // which takes the same lock, cannot run between the two steps.
    py_lifecycle_lock();
    QarelProStatus status = qarel_pro_terminate();
    // The records behind every handed-out handle are gone.
    if (status == QAREL_PRO_STATUS_OK) py_handles_clear();
    py_lifecycle_unlock();
    // No callback of the ended SDK runs any more, and only this worker
    // registers: every slot dropped is one of the ended SDK.
    if (status == QAREL_PRO_STATUS_OK) {
        // Dropping the callbacks releases Python references, so the interpreter lock is taken
        // first.
        PyGILState_STATE state = py_enter_interpreter();
        py_callbacks_drop();
        PyGILState_Release(state);
    }
    // The status is returned whether or not termination succeeded; handles and callbacks are
    // cleared only on success.
    return as_py_argument(status);
}

py_argument* py_get_system_time_stamp(py_argument*, py_release_slot*) {
    int64_t time_stamp = 0;
    QarelProStatus status = qarel_pro_get_system_time_stamp(&time_stamp);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    return py_argument_create_tuple("iL", 0, time_stamp);
}

py_argument* py_get_sdk_version(py_argument*, py_release_slot*) {
    QarelProSDKVersion version{};
    QarelProStatus status = qarel_pro_get_sdk_version(&version);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    char text[128];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", version.major, version.minor, version.revision, version.build);
    return py_argument_create_tuple("is", 0, text);
}

py_argument* py_find_all_eyetrackers(py_argument*, py_release_slot*) {
    uint64_t count = 0;
    // A null buffer of size 0 only asks how many trackers there are; the second call fills the
    // vector.
    QarelProStatus status = qarel_pro_find_all_eyetrackers(nullptr, 0, &count);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    std::vector<QarelProEyeTracker*> trackers(count);
    status = qarel_pro_find_all_eyetrackers(trackers.data(), trackers.size(), &count);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    // The cache may have grown between the two calls.
    if (count > trackers.size()) count = trackers.size();
    py_argument* list = py_argument_create_empty_values(PY_ARGUMENT_LIST, static_cast<int>(count));
    if (list == nullptr) return as_py_argument(QAREL_PRO_STATUS_FATAL_ERROR);
    // Each dictionary registers its tracker's handle, so later handle-taking operations accept it.
    for (uint64_t i = 0; i < count; ++i) list->value.items[i] = py_device_dictionary(trackers[i]);
    return py_argument_create_tuple("iO", 0, list);
}

py_argument* py_get_device(py_argument* args, py_release_slot*) {
    const char* address = nullptr;
    if (!py_argument_parse(args, "s", &address)) return as_py_argument(QAREL_PRO_STATUS_INVALID_PARAMETER);
    QarelProEyeTracker* tracker = nullptr;
    QarelProStatus status = qarel_pro_get_eyetracker(address, &tracker);
    if (status != QAREL_PRO_STATUS_OK) return as_py_argument(status);
    // The dictionary registers this tracker's handle just as discovery does.
    return py_argument_create_tuple("iO", 0, py_device_dictionary(tracker));
}

py_argument* py_report_stream_error(py_argument* args, py_release_slot*) {
    int64_t handle = 0;
    const char* message = nullptr;
    if (!py_argument_parse(args, "Ls", &handle, &message)) return as_py_argument(QAREL_PRO_STATUS_INVALID_PARAMETER);
    // Only handles handed out by a device dictionary, and not cleared by a successful "terminate",
    // resolve to a tracker. Any other handle gets INVALID_PARAMETER without reaching the SDK.
    QarelProEyeTracker* tracker = py_known_tracker(handle);
    if (tracker == nullptr) return as_py_argument(QAREL_PRO_STATUS_INVALID_PARAMETER);
    return as_py_argument(qarel_pro_report_stream_error(tracker, message));
}
