// What the module's units share: the operation shape, the operation table,
// the life-cycle lock and the set of tracker handles handed out.
#pragma once

#include <cstdint>

#include "py_argument.h"
#include "qarel_pro.h"

// References an operation gives up, which the worker drops under the
// interpreter lock after the result has been delivered.
struct py_release_slot {
    static constexpr int CAPACITY = 4;
    PyObject* objects[CAPACITY];
    int count;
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

// Top-level operations.
py_argument* py_terminate(py_argument* args, py_release_slot* release);
py_argument* py_get_system_time_stamp(py_argument* args, py_release_slot* release);
py_argument* py_get_sdk_version(py_argument* args, py_release_slot* release);
py_argument* py_find_all_eyetrackers(py_argument* args, py_release_slot* release);
py_argument* py_get_device(py_argument* args, py_release_slot* release);
py_argument* py_report_stream_error(py_argument* args, py_release_slot* release);
// Eye-tracker operations.
py_argument* py_eyetracker_get_device_data(py_argument* args, py_release_slot* release);

// The device dictionary of a tracker; registers its handle.
py_argument* py_device_dictionary(QarelProEyeTracker* tracker);
// The tracker of a handle that a device dictionary handed out; NULL for any
// other handle.
QarelProEyeTracker* py_known_tracker(int64_t handle);
