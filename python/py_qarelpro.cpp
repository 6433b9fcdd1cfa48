// The extension module qarel_research_interop: its four methods, the call
// queue and the one worker thread that runs queued operations outside the
// interpreter lock, and the operation table.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "py_qarelpro_internal.h"
#include "qarel_threads.h"

const py_function_row py_functions[] = {
    {"terminate", py_terminate},
    {"get_system_time_stamp", py_get_system_time_stamp},
    {"get_sdk_version", py_get_sdk_version},
    {"find_all_eyetrackers", py_find_all_eyetrackers},
    {"get_device", py_get_device},
    {"get_device_data", py_eyetracker_get_device_data},
    {"report_stream_error", py_report_stream_error},
    {"subscribe_to", py_streams_subscribe_to},
    {"unsubscribe_from", py_streams_unsubscribe_from},
    {"get_all_gaze_output_frequencies", py_eyetracker_get_all_gaze_output_frequencies},
    {"get_gaze_output_frequency", py_eyetracker_get_gaze_output_frequency},
    {"set_gaze_output_frequency", py_eyetracker_set_gaze_output_frequency},
    {"get_all_eye_tracking_modes", py_eyetracker_get_all_eye_tracking_modes},
    {"get_eye_tracking_mode", py_eyetracker_get_eye_tracking_mode},
    {"set_eye_tracking_mode", py_eyetracker_set_eye_tracking_mode},
    {"get_display_area", py_eyetracker_get_display_area},
    {"set_display_area", py_eyetracker_set_display_area},
    {"get_hmd_lens_configuration", py_eyetracker_get_hmd_lens_configuration},
    {"set_hmd_lens_configuration", py_eyetracker_set_hmd_lens_configuration},
    {"get_track_box", py_eyetracker_get_track_box},
    {"calibration_retrieve", py_eyetracker_calibration_retrieve},
    {"calibration_apply", py_eyetracker_calibration_apply},
    {"set_device_name", py_eyetracker_set_device_name},
    {"calibration_enter_calibration_mode", py_calibration_enter_calibration_mode},
    {"calibration_leave_calibration_mode", py_calibration_leave_calibration_mode},
    {"calibration_compute_and_apply", py_calibration_compute_and_apply},
    {"screen_based_calibration_collect_data", py_screen_based_calibration_collect_data},
    {"screen_based_calibration_discard_data", py_screen_based_calibration_discard_data},
    {"screen_based_calibration_get_calibration_points", py_screen_based_calibration_get_calibration_points},
    {"screen_based_monocular_calibration_collect_data", py_screen_based_monocular_calibration_collect_data},
    {"screen_based_monocular_calibration_discard_data", py_screen_based_monocular_calibration_discard_data},
    {"monocular_calibration_compute_and_apply", py_monocular_calibration_compute_and_apply},
    {"hmd_based_calibration_collect_data", py_hmd_based_calibration_collect_data},
    {"hmd_based_calibration_get_calibration_points", py_hmd_based_calibration_get_calibration_points},
    {"", nullptr},
};

namespace {

struct py_function_call {
    py_operation operation;
    py_argument* args;
    PyObject* callable;
    py_function_call* next;
};

// The queue, its mutex and both signals are made once, at the first import,
// and kept for the process: a worker that ends must not pull them from
// under a "call_function" on another thread.
py_function_call* function_calls_head = nullptr;
py_function_call* function_calls_tail = nullptr;
qarel_threads_mutex_t* function_calls_mutex = nullptr;
qarel_threads_cond_t* function_calls_available = nullptr;
qarel_threads_cond_t* stop_execution_thread = nullptr;

// One worker at a time. worker_lock guards the fields below it and is held
// only briefly; control_lock serialises "startup" and the exit handler,
// which wait for a stopping worker with the interpreter lock released.
std::mutex control_lock;
std::mutex worker_lock;
qarel_threads_thread_t* worker = nullptr;
bool stop_requested = false;
bool joining = false;
thread_local bool on_worker_thread = false;

std::mutex lifecycle_lock;
// Set by the exit handler: from then on no thread of ours calls into the
// interpreter, which is about to finalise.
std::atomic<bool> interpreter_exiting{false};

constexpr int STATUS_INVALID_PARAMETER = QAREL_PRO_STATUS_INVALID_PARAMETER;

py_function_call* take_head() {
    qarel_threads_mutex_lock(function_calls_mutex);
    py_function_call* call = function_calls_head;
    if (call != nullptr) {
        function_calls_head = call->next;
        if (function_calls_head == nullptr) function_calls_tail = nullptr;
    }
    qarel_threads_mutex_unlock(function_calls_mutex);
    return call;
}

void enqueue(py_function_call* call) {
    qarel_threads_mutex_lock(function_calls_mutex);
    if (function_calls_tail != nullptr) function_calls_tail->next = call;
    else function_calls_head = call;
    function_calls_tail = call;
    qarel_threads_cond_signal(function_calls_available);
    qarel_threads_mutex_unlock(function_calls_mutex);
}

// Under the interpreter lock. A result that can't be converted is not
// delivered: calling the callable without its argument would only raise.
void deliver(py_function_call* call, py_argument* result, py_release_slot* release) {
    // The module's own jobs have nobody to answer.
    if (call->callable != nullptr) {
        PyObject* converted = py_argument_to_py_object(result);
        PyObject* arguments = converted != nullptr ? Py_BuildValue("(N)", converted) : nullptr;
        if (arguments != nullptr) {
            PyObject* returned = PyObject_Call(call->callable, arguments, nullptr);
            Py_XDECREF(returned);
            Py_DECREF(arguments);
        }
        PyErr_Clear();
        Py_DECREF(call->callable);
    }
    py_argument_release_callables(call->args);
    for (PyObject* object : release->objects) Py_XDECREF(object);
}

void run(py_function_call* call) {
    py_release_slot release{};
    py_argument* result = call->operation(call->args, &release);
    // After the exit handler the references are left as they are: the
    // interpreter may no longer be entered.
    if (!interpreter_exiting) {
        PyGILState_STATE state = py_enter_interpreter();
        deliver(call, result, &release);
        PyGILState_Release(state);
    }
    py_argument_free(call->args);
    py_argument_free(result);
    std::free(call);
}

// Ends only with the queue empty and a stop asked for, so every call queued
// before "cleanup" runs; calls queued while no worker ran are run at once.
long execute_functions(void*) {
    on_worker_thread = true;
    for (;;) {
        while (py_function_call* call = take_head()) run(call);
        qarel_threads_mutex_lock(function_calls_mutex);
        bool idle = function_calls_head == nullptr;
        bool stop = idle && qarel_threads_cond_is_signaled(stop_execution_thread);
        qarel_threads_mutex_unlock(function_calls_mutex);
        if (stop) return 0;
        if (idle) qarel_threads_cond_wait_infinite(function_calls_available);
    }
}

// Asks the running worker, if any, to stop once its queue is empty.
void request_stop_locked() {
    if (worker == nullptr) return;
    stop_requested = true;
    qarel_threads_cond_signal(stop_execution_thread);
    qarel_threads_cond_signal(function_calls_available);
}

void request_stop() {
    std::lock_guard<std::mutex> hold(worker_lock);
    request_stop_locked();
}

// control_lock held, interpreter lock released. Waits for a worker that is
// stopping (or, with stop, is told to stop now) to end. Once joining is set
// a "startup" on the worker can no longer withdraw the stop.
void join_worker(bool stop) {
    qarel_threads_thread_t* ending = nullptr;
    {
        std::lock_guard<std::mutex> hold(worker_lock);
        if (stop) request_stop_locked();
        if (worker == nullptr || !stop_requested) return;
        ending = worker;
        joining = true;
    }
    qarel_threads_join(ending);
    qarel_threads_release(ending);
    std::lock_guard<std::mutex> hold(worker_lock);
    worker = nullptr;
    stop_requested = false;
    joining = false;
}

void initialize_sdk() {
    py_lifecycle_lock();
    qarel_pro_initialize();
    py_lifecycle_unlock();
}

void start_worker() {
    std::lock_guard<std::mutex> hold(worker_lock);
    if (worker != nullptr) return;
    // A stop meant for the previous worker must not end this one.
    qarel_threads_cond_is_signaled(stop_execution_thread);
    worker = qarel_threads_create(execute_functions, nullptr);
}

PyObject* py_startup(PyObject*, PyObject*) {
    if (interpreter_exiting) Py_RETURN_NONE;
    if (on_worker_thread) {
        // Called by a result callable: this worker is kept, and a stop that
        // "cleanup" asked for is withdrawn unless a "startup" already waits
        // for it to end (that one then starts the next worker).
        {
            std::lock_guard<std::mutex> hold(worker_lock);
            if (!joining && stop_requested) {
                stop_requested = false;
                qarel_threads_cond_is_signaled(stop_execution_thread);
            }
        }
        Py_BEGIN_ALLOW_THREADS
        initialize_sdk();
        Py_END_ALLOW_THREADS
        Py_RETURN_NONE;
    }
    Py_BEGIN_ALLOW_THREADS
    {
        std::lock_guard<std::mutex> hold(control_lock);
        join_worker(false);
        initialize_sdk();
        start_worker();
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* py_cleanup(PyObject*, PyObject*) {
    py_callbacks_cleanup();
    request_stop();
    Py_RETURN_NONE;
}

PyObject* py_call_function(PyObject*, PyObject* method_args) {
    const char* name = nullptr;
    PyObject* args = nullptr;
    PyObject* callable = nullptr;
    // Refusals clear the Python error: a set error would turn the 10 into a
    // SystemError.
    if (!PyArg_ParseTuple(method_args, "sOO", &name, &args, &callable)) {
        PyErr_Clear();
        return Py_BuildValue("i", STATUS_INVALID_PARAMETER);
    }
    if (!PyTuple_Check(args) || !PyCallable_Check(callable)) return Py_BuildValue("i", STATUS_INVALID_PARAMETER);
    const py_function_row* row = py_functions;
    while (row->name[0] != '\0' && std::strcmp(row->name, name) != 0) ++row;
    if (row->name[0] == '\0') return Py_BuildValue("i", STATUS_INVALID_PARAMETER);

    py_argument* converted = py_argument_from_py_object(args);
    auto* call = static_cast<py_function_call*>(std::calloc(1, sizeof(py_function_call)));
    if (converted == nullptr || call == nullptr) {
        PyErr_Clear();
        py_argument_release_callables(converted);
        py_argument_free(converted);
        std::free(call);
        return Py_BuildValue("i", STATUS_INVALID_PARAMETER);
    }
    call->operation = row->handler;
    call->args = converted;
    Py_INCREF(callable);
    call->callable = callable;

    enqueue(call);
    return Py_BuildValue("i", 0);
}

PyObject* py_get_ostrel_version(PyObject*, PyObject*) {
    QarelProSDKVersion version{};
    QarelProStatus status;
    // The worker may be terminating the SDK, which destroys the context
    // this reads.
    Py_BEGIN_ALLOW_THREADS
    py_lifecycle_lock();
    status = qarel_pro_get_ol_api_version(&version);
    py_lifecycle_unlock();
    Py_END_ALLOW_THREADS
    if (status != QAREL_PRO_STATUS_OK) return Py_BuildValue("(i)", status);
    char text[128];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", version.major, version.minor, version.revision, version.build);
    return Py_BuildValue("(i,s)", 0, text);
}

// Registered with atexit at import: runs before finalisation, while other
// threads may still take the interpreter lock. The worker finishes its
// queue, then a still initialised SDK is terminated, both with the lock
// released, so no SDK thread is left to enter a finalising interpreter.
PyObject* py_at_exit(PyObject*, PyObject*) {
    Py_BEGIN_ALLOW_THREADS
    {
        std::lock_guard<std::mutex> hold(control_lock);
        join_worker(true);
        py_lifecycle_lock();
        if (qarel_pro_terminate() == QAREL_PRO_STATUS_OK) py_handles_clear();
        py_lifecycle_unlock();
    }
    Py_END_ALLOW_THREADS
    interpreter_exiting = true;
    Py_RETURN_NONE;
}

PyMethodDef PyInteropMethods[] = {
    {"startup", py_startup, METH_VARARGS, ""},
    {"cleanup", py_cleanup, METH_VARARGS, ""},
    {"call_function", py_call_function, METH_VARARGS, ""},
    {"get_ostrel_version", py_get_ostrel_version, METH_VARARGS, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef at_exit_method = {"_qarel_research_interop_at_exit", py_at_exit, METH_NOARGS, nullptr};

struct module_state {
    PyObject* reference;
};

int qarel_research_interop_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* state = static_cast<module_state*>(PyModule_GetState(module));
    if (state != nullptr) Py_VISIT(state->reference);
    return 0;
}

int qarel_research_interop_clear(PyObject* module) {
    auto* state = static_cast<module_state*>(PyModule_GetState(module));
    if (state != nullptr) Py_CLEAR(state->reference);
    return 0;
}

PyModuleDef qarel_research_interop_module = {
    PyModuleDef_HEAD_INIT,
    "qarel_research_interop",
    nullptr,
    sizeof(module_state),
    PyInteropMethods,
    nullptr,
    qarel_research_interop_traverse,
    qarel_research_interop_clear,
    nullptr,
};

bool register_at_exit() {
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (atexit == nullptr) return false;
    PyObject* handler = PyCFunction_New(&at_exit_method, nullptr);
    PyObject* registered = handler != nullptr ? PyObject_CallMethod(atexit, "register", "O", handler) : nullptr;
    Py_XDECREF(registered);
    Py_XDECREF(handler);
    Py_DECREF(atexit);
    return registered != nullptr;
}

}  // namespace

void py_lifecycle_lock() { lifecycle_lock.lock(); }

bool py_interpreter_exiting() { return interpreter_exiting; }

void py_queue_job(py_operation job, py_argument* args) {
    auto* call = static_cast<py_function_call*>(std::calloc(1, sizeof(py_function_call)));
    if (call == nullptr) {
        py_argument_free(args);
        return;
    }
    call->operation = job;
    call->args = args;
    enqueue(call);
}

void py_lifecycle_unlock() { lifecycle_lock.unlock(); }

PyMODINIT_FUNC PyInit_qarel_research_interop() {
    if (function_calls_mutex == nullptr) {
        function_calls_mutex = qarel_threads_mutex_create();
        function_calls_available = qarel_threads_cond_create();
        stop_execution_thread = qarel_threads_cond_create();
        if (function_calls_mutex == nullptr || function_calls_available == nullptr ||
            stop_execution_thread == nullptr) {
            return PyErr_NoMemory();
        }
    }
    PyObject* module = PyModule_Create(&qarel_research_interop_module);
    if (module == nullptr) return nullptr;
    if (PyModule_AddStringConstant(module, "__version__", "1.10.1") != 0 || !register_at_exit()) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
