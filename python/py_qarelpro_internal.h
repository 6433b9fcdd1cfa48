// What the module's units share: the operation shape, the operation table,
// the life-cycle lock and the set of tracker handles handed out.
#pragma once

#include <cstdint>
#include <vector>

#include "py_argument.h"
#include "qarel_pro.h"

// References an operation gives up, which the worker drops under the
// interpreter lock after the result has been delivered.
// "unsubscribe_from" may give up any number of callables.
struct py_release_slot {
    std::vector<PyObject*> objects;
};

// Runs on the call worker without the interpreter lock; returns a new
// tuple value whose first element is the status.
using py_operation = py_argument* (*)(py_argument* args, py_release_slot* release);

struct py_function_row {
    const char* name;
    py_operation handler;
};

// Terminated by a row with an empty name.
extern const py_function_row py_functions[];

// Initialise and terminate of the SDK never overlap: "startup" and the
// "terminate" operation (and the exit handler) take this lock around them.
void py_lifecycle_lock();
void py_lifecycle_unlock();

// Tracker handles: only those a device dictionary handed out reach the SDK.
void py_handles_add(int64_t handle);
void py_handles_clear();
// In a forked child: the handles and their lock as if new (the lock may have
// been held by a thread that stayed in the parent).
void py_handles_after_fork();

// The tracker of a handle that a device dictionary handed out; NULL for any
// other handle.
QarelProEyeTracker* py_known_tracker(int64_t handle);

// Reads a tracker handle by the first letter (L) of format and the rest
// into outputs; NULL on a mismatch or a handle that no device dictionary
// handed out.
template <typename... Outputs>
QarelProEyeTracker* py_parse_tracker(py_argument* args, const char* format, Outputs... outputs) {
    int64_t handle = 0;
    if (!py_argument_parse(args, format, &handle, outputs...)) return nullptr;
    return py_known_tracker(handle);
}

// Set by the exit handler: from then on no thread of ours enters the
// interpreter.
bool py_interpreter_exiting();
// PyGILState_Ensure for threads that enter the interpreter again and again
// (pump threads, the worker): the thread keeps its Python thread state
// until it ends. Released with PyGILState_Release.
PyGILState_STATE py_enter_interpreter();
// Whether an exception a callable raised is to be reported now; context is
// the caller's. Interpreter lock held.
using py_report_gate = bool (*)(void* context);
// Interpreter lock held. Calls callable with data converted as its one
// positional argument. What it returns is dropped; what it raises goes to
// sys.unraisablehook when gate is NULL or says so, else it is dropped. In a
// process forked inside the callable the call never returns: the child
// ends there.
void py_call_with(PyObject* callable, py_argument* data, py_report_gate gate = nullptr, void* context = nullptr);
// Queues a job of the module's own on the worker, behind the calls queued
// so far; nobody is answered. args is taken over.
void py_queue_job(py_operation job, py_argument* args);
// True while this thread runs a data callable for the SDK. Such a thread
// may be one that "terminate" (on the worker or in the exit handler) waits
// to end, so nothing it calls may wait for the worker or the life cycle.
bool py_in_sdk_callback();

// The callback registry. Kinds: 0 log, 1 gaze, 2 external signal, 3 time
// synchronisation, 4 stream errors, 5 notifications, 6 eye images as GIF,
// 7 HMD gaze, 8 user position guide, 9 eye openness.
constexpr int PY_CALLBACK_KINDS = 10;
// On the worker, without the interpreter lock. The callable's reference
// moves into the registry on success, else into release.
QarelProStatus py_add_callback(int kind, int64_t tracker, PyObject* callable, py_release_slot* release);
QarelProStatus py_remove_callback(int kind, int64_t tracker, py_release_slot* release);
// Interpreter lock held: drops every slot and queues the removal of their
// SDK subscriptions on the worker.
void py_callbacks_cleanup();
// Interpreter lock held, after a successful "terminate" (the operation or
// the exit handler): drops every slot. Their SDK subscriptions, the log's
// included, ended with the SDK, whose next start may put a tracker record
// where an ended one was: a slot kept would refuse a new subscription of the
// same kind and tracker value as a second one.
void py_callbacks_drop();
// In a forked child, interpreter lock held: drops every slot; the parent's
// SDK subscriptions stayed with the parent.
void py_callbacks_after_fork();
// Calls that reached the sink of a kind, delivered or not.
uint64_t py_callbacks_sink_calls(int kind);

// Top-level operations.
py_argument* py_terminate(py_argument* args, py_release_slot* release);
py_argument* py_get_system_time_stamp(py_argument* args, py_release_slot* release);
py_argument* py_get_sdk_version(py_argument* args, py_release_slot* release);
py_argument* py_find_all_eyetrackers(py_argument* args, py_release_slot* release);
py_argument* py_get_device(py_argument* args, py_release_slot* release);
py_argument* py_report_stream_error(py_argument* args, py_release_slot* release);
py_argument* py_streams_subscribe_to(py_argument* args, py_release_slot* release);
py_argument* py_streams_unsubscribe_from(py_argument* args, py_release_slot* release);
// Eye-tracker operations.
py_argument* py_eyetracker_get_device_data(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_get_all_gaze_output_frequencies(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_get_gaze_output_frequency(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_set_gaze_output_frequency(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_get_all_eye_tracking_modes(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_get_eye_tracking_mode(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_set_eye_tracking_mode(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_get_display_area(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_set_display_area(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_get_hmd_lens_configuration(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_set_hmd_lens_configuration(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_get_track_box(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_calibration_retrieve(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_calibration_apply(py_argument* args, py_release_slot* release);
py_argument* py_eyetracker_set_device_name(py_argument* args, py_release_slot* release);
// Calibration operations.
py_argument* py_calibration_enter_calibration_mode(py_argument* args, py_release_slot* release);
py_argument* py_calibration_leave_calibration_mode(py_argument* args, py_release_slot* release);
py_argument* py_calibration_compute_and_apply(py_argument* args, py_release_slot* release);
py_argument* py_screen_based_calibration_collect_data(py_argument* args, py_release_slot* release);
py_argument* py_screen_based_calibration_discard_data(py_argument* args, py_release_slot* release);
py_argument* py_screen_based_calibration_get_calibration_points(py_argument* args, py_release_slot* release);
py_argument* py_screen_based_monocular_calibration_collect_data(py_argument* args, py_release_slot* release);
py_argument* py_screen_based_monocular_calibration_discard_data(py_argument* args, py_release_slot* release);
py_argument* py_monocular_calibration_compute_and_apply(py_argument* args, py_release_slot* release);
py_argument* py_hmd_based_calibration_collect_data(py_argument* args, py_release_slot* release);
py_argument* py_hmd_based_calibration_get_calibration_points(py_argument* args, py_release_slot* release);

// Record values as tagged values: floats widened plainly, points as tuples.
inline py_argument* py_float(float value) { return py_argument_create_double(static_cast<double>(value)); }

inline py_argument* py_point(const QarelProNormalizedPoint2D& point) {
    return py_argument_create_tuple("ff", static_cast<double>(point.x), static_cast<double>(point.y));
}

inline py_argument* py_point(const QarelProPoint3D& point) {
    return py_argument_create_tuple("fff", static_cast<double>(point.x), static_cast<double>(point.y),
                                    static_cast<double>(point.z));
}

// The display area dictionary, also carried by notifications.
py_argument* py_display_area_dictionary(const QarelProDisplayArea& area);

// The device dictionary of a tracker; registers its handle.
py_argument* py_device_dictionary(QarelProEyeTracker* tracker);
