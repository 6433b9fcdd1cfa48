// The extension module qarel_research_interop: its four methods, the call
// queue and the one worker thread that runs queued operations outside the
// interpreter lock, and the operation table.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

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
    uint64_t serial;  // its place in the order of every call ever queued
};

// The queue, its mutex and its signal are made at the first import and kept
// for the process: a worker that ends must not pull them from under a
// "call_function" on another thread. A forked child makes its own.
py_function_call* function_calls_head = nullptr;
py_function_call* function_calls_tail = nullptr;
qarel_threads_mutex_t* function_calls_mutex = nullptr;
qarel_threads_cond_t* function_calls_available = nullptr;
// Guarded by function_calls_mutex, as the queue is.
uint64_t calls_queued = 0;
// The exit handler's line: calls queued after it never run, so a result
// callable that queues the next call for ever does not hold the exit up.
uint64_t last_call_to_run = UINT64_MAX;
// "terminate" calls queued and not yet done: a "startup" before they are
// done is queued behind them, else they would undo it.
int terminates_pending = 0;

// One worker at a time. worker_lock guards the fields below it and is held
// only briefly, never while a thread is joined or the SDK initialised: no
// method waits for the worker or for the calls queued on it, which may be
// waiting (in a result callable) for a lock the caller's thread holds.
std::mutex worker_lock;
qarel_threads_thread_t* worker = nullptr;
bool stop_requested = false;  // "cleanup" or the exit handler: end once no call it may run is queued
bool worker_ended = false;    // the worker saw the stop and ends; it is joined by its successor or at exit
bool shutting_down = false;   // the exit handler runs: no worker starts again

std::mutex lifecycle_lock;
// Set by the exit handler once it terminated the SDK: nothing initialises it
// again. Guarded by lifecycle_lock.
bool sdk_closed = false;
// Set by the exit handler: from then on no thread of ours calls into the
// interpreter, which is about to finalise.
std::atomic<bool> interpreter_exiting{false};

constexpr int STATUS_INVALID_PARAMETER = QAREL_PRO_STATUS_INVALID_PARAMETER;

// The head, unless the queue is empty or the head lies past the exit
// handler's line.
py_function_call* take_head() {
    qarel_threads_mutex_lock(function_calls_mutex);
    py_function_call* call = function_calls_head;
    if (call != nullptr && call->serial <= last_call_to_run) {
        function_calls_head = call->next;
        if (function_calls_head == nullptr) function_calls_tail = nullptr;
    } else {
        call = nullptr;
    }
    qarel_threads_mutex_unlock(function_calls_mutex);
    return call;
}

bool nothing_to_run() {
    qarel_threads_mutex_lock(function_calls_mutex);
    bool none = function_calls_head == nullptr || function_calls_head->serial > last_call_to_run;
    qarel_threads_mutex_unlock(function_calls_mutex);
    return none;
}

bool terminate_pending() {
    qarel_threads_mutex_lock(function_calls_mutex);
    bool pending = terminates_pending > 0;
    qarel_threads_mutex_unlock(function_calls_mutex);
    return pending;
}

// Takes args and the reference on callable over; false (and nothing
// queued) when out of memory.
bool enqueue(py_operation operation, py_argument* args, PyObject* callable) {
    auto* call = static_cast<py_function_call*>(std::calloc(1, sizeof(py_function_call)));
    if (call == nullptr) return false;
    *call = {operation, args, callable, nullptr, 0};
    qarel_threads_mutex_lock(function_calls_mutex);
    call->serial = ++calls_queued;
    if (operation == py_terminate) ++terminates_pending;
    if (function_calls_tail != nullptr) function_calls_tail->next = call;
    else function_calls_head = call;
    function_calls_tail = call;
    qarel_threads_cond_signal(function_calls_available);
    qarel_threads_mutex_unlock(function_calls_mutex);
    return true;
}

// function_calls_mutex held, or the only thread: the queue emptied, its
// calls handed to the caller.
py_function_call* take_queue() {
    py_function_call* calls = function_calls_head;
    function_calls_head = function_calls_tail = nullptr;
    terminates_pending = 0;
    return calls;
}

// Interpreter lock held: calls taken off the queue go unanswered.
void drop_calls(py_function_call* call) {
    while (call != nullptr) {
        py_function_call* next = call->next;
        Py_XDECREF(call->callable);
        py_argument_release_callables(call->args);
        py_argument_free(call->args);
        std::free(call);
        call = next;
    }
}

// Interpreter lock held. The module's own jobs have nobody to answer.
void answer(py_function_call* call, py_argument* result, py_release_slot* release) {
    if (call->callable != nullptr) {
        py_call_with(call->callable, result);
        Py_DECREF(call->callable);
    }
    py_argument_release_callables(call->args);
    for (PyObject* object : release->objects) Py_XDECREF(object);
}

void initialize_sdk() {
    std::lock_guard<std::mutex> hold(lifecycle_lock);
    if (!sdk_closed) qarel_pro_initialize();
}

// The initialisation that "startup" queued.
py_argument* initialize_job(py_argument*, py_release_slot*) {
    initialize_sdk();
    return nullptr;
}

void run(py_function_call* call) {
    py_release_slot release{};
    py_argument* result = call->operation(call->args, &release);
    if (call->operation == py_terminate) {
        qarel_threads_mutex_lock(function_calls_mutex);
        --terminates_pending;
        qarel_threads_mutex_unlock(function_calls_mutex);
    }
    // After the exit handler the references are left as they are: the
    // interpreter may no longer be entered.
    if (!interpreter_exiting) {
        PyGILState_STATE state = py_enter_interpreter();
        answer(call, result, &release);
        PyGILState_Release(state);
    }
    py_argument_free(call->args);
    py_argument_free(result);
    std::free(call);
}

// Ends only with a stop asked for and nothing left to run, so every call
// queued before "cleanup" runs; calls queued while no worker ran are run at
// once.
long execute_functions(void* predecessor) {
    // Started while the worker before it was ending: that one ends first,
    // so that calls still run one at a time.
    if (predecessor != nullptr) {
        auto* ending = static_cast<qarel_threads_thread_t*>(predecessor);
        qarel_threads_join(ending);
        qarel_threads_release(ending);
    }
    for (;;) {
        while (py_function_call* call = take_head()) run(call);
        {
            std::lock_guard<std::mutex> hold(worker_lock);
            if (stop_requested && nothing_to_run()) {
                worker_ended = true;
                return 0;
            }
        }
        qarel_threads_cond_wait_infinite(function_calls_available);
    }
}

// worker_lock held. Makes sure a worker runs and stays: a stop that
// "cleanup" asked for is withdrawn, and a worker that already ended gets a
// successor. False when none can run: the exit handler has begun, or no
// thread can be made.
bool keep_worker_locked() {
    if (shutting_down) return false;
    if (worker == nullptr || worker_ended) {
        qarel_threads_thread_t* next = qarel_threads_create(execute_functions, worker);
        if (next == nullptr) return false;
        worker = next;
        worker_ended = false;
    }
    stop_requested = false;
    return true;
}

// The SDK is initialised here, on the calling thread, and the worker (re)started
// after it, so that the calls queued while no worker ran find it initialised.
// Two cases queue the initialisation behind the calls queued so far instead,
// and return at once: a "terminate" queued before and not yet done would
// undo it; and on a data callable's thread a "terminate" queued (or the exit
// handler begun) by another thread just after the check below would hold the
// life-cycle lock and wait for this thread to end, while the initialisation
// waited for that lock. "startup" never waits for queued calls or their
// result callables.
PyObject* py_startup(PyObject*, PyObject*) {
    if (interpreter_exiting) Py_RETURN_NONE;
    Py_BEGIN_ALLOW_THREADS
    bool now = false;
    {
        std::lock_guard<std::mutex> hold(worker_lock);
        if (!shutting_down) {
            if (py_in_sdk_callback() || terminate_pending()) {
                if (keep_worker_locked()) enqueue(initialize_job, nullptr, nullptr);
            } else {
                now = true;
            }
        }
    }
    if (now) {
        initialize_sdk();
        std::lock_guard<std::mutex> hold(worker_lock);
        keep_worker_locked();
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* py_cleanup(PyObject*, PyObject*) {
    py_callbacks_cleanup();
    std::lock_guard<std::mutex> hold(worker_lock);
    if (worker != nullptr) {
        stop_requested = true;
        qarel_threads_cond_signal(function_calls_available);
    }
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
    Py_INCREF(callable);
    if (converted == nullptr || !enqueue(row->handler, converted, callable)) {
        PyErr_Clear();
        py_argument_release_callables(converted);
        py_argument_free(converted);
        Py_DECREF(callable);
        return Py_BuildValue("i", STATUS_INVALID_PARAMETER);
    }
    return Py_BuildValue("i", 0);
}

PyObject* py_get_ostrel_version(PyObject*, PyObject*) {
    // The version is an atomic flag and a constant: no lock, so that a data
    // callable may ask while "terminate" waits for its thread.
    QarelProSDKVersion version{};
    QarelProStatus status = qarel_pro_get_ol_api_version(&version);
    if (status != QAREL_PRO_STATUS_OK) return Py_BuildValue("(i)", status);
    char text[128];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", version.major, version.minor, version.revision, version.build);
    return Py_BuildValue("(i,s)", 0, text);
}

// Registered with atexit at import: runs before finalisation, while other
// threads may still take the interpreter lock. The worker runs the calls
// queued before the handler began (and their result callables), then a
// still initialised SDK is terminated, both with the lock released, so no
// SDK thread is left to enter a finalising interpreter, and the callables
// registered for it are let go. Calls queued since are dropped unanswered.
PyObject* py_at_exit(PyObject*, PyObject*) {
    bool terminated = false;
    Py_BEGIN_ALLOW_THREADS
    qarel_threads_thread_t* ending = nullptr;
    {
        std::lock_guard<std::mutex> hold(worker_lock);
        shutting_down = true;
        ending = worker;
        worker = nullptr;
        stop_requested = true;
        qarel_threads_mutex_lock(function_calls_mutex);
        last_call_to_run = calls_queued;
        qarel_threads_mutex_unlock(function_calls_mutex);
        qarel_threads_cond_signal(function_calls_available);
    }
    if (ending != nullptr) {
        qarel_threads_join(ending);
        qarel_threads_release(ending);
    }
    {
        std::lock_guard<std::mutex> hold(lifecycle_lock);
        terminated = qarel_pro_terminate() == QAREL_PRO_STATUS_OK;
        if (terminated) py_handles_clear();
        sdk_closed = true;
    }
    Py_END_ALLOW_THREADS
    // Before the queue is dropped: a callable's finaliser may queue calls.
    if (terminated) py_callbacks_drop();
    qarel_threads_mutex_lock(function_calls_mutex);
    py_function_call* dropped = take_queue();
    qarel_threads_mutex_unlock(function_calls_mutex);
    drop_calls(dropped);
    interpreter_exiting = true;
    Py_RETURN_NONE;
}

// Registered with os.register_at_fork at import: runs in a forked child
// under the interpreter lock, the child's only thread. The worker and the
// SDK's threads stayed in the parent, and any lock below may have been held
// by one of them: the child starts over with new ones (the old ones are
// abandoned, never destroyed), an empty queue, whose calls the parent runs,
// and no registrations. The SDK let go of the parent's state in the fork:
// the child's "startup" starts a worker and an SDK of its own.
PyObject* py_after_fork_in_child(PyObject*, PyObject*) {
    new (&worker_lock) std::mutex;
    new (&lifecycle_lock) std::mutex;
    if (qarel_threads_mutex_t* mutex = qarel_threads_mutex_create()) function_calls_mutex = mutex;
    if (qarel_threads_cond_t* cond = qarel_threads_cond_create()) function_calls_available = cond;
    drop_calls(take_queue());
    last_call_to_run = UINT64_MAX;
    worker = nullptr;
    stop_requested = worker_ended = shutting_down = sdk_closed = false;
    py_handles_after_fork();
    py_callbacks_after_fork();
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
PyMethodDef after_fork_method = {"_qarel_research_interop_after_fork", py_after_fork_in_child, METH_NOARGS,
                                 nullptr};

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

// module.function(method) with the handler as the keyword argument named
// keyword, or as the one positional argument when keyword is NULL.
bool register_handler(const char* module_name, const char* function, PyMethodDef* method, const char* keyword) {
    PyObject* module = PyImport_ImportModule(module_name);
    PyObject* register_function = module != nullptr ? PyObject_GetAttrString(module, function) : nullptr;
    PyObject* handler = register_function != nullptr ? PyCFunction_New(method, nullptr) : nullptr;
    PyObject* registered = nullptr;
    if (handler != nullptr && keyword == nullptr) {
        registered = PyObject_CallOneArg(register_function, handler);
    } else if (handler != nullptr) {
        PyObject* positional = PyTuple_New(0);
        PyObject* named = Py_BuildValue("{sO}", keyword, handler);
        if (positional != nullptr && named != nullptr) registered = PyObject_Call(register_function, positional, named);
        Py_XDECREF(positional);
        Py_XDECREF(named);
    }
    Py_XDECREF(registered);
    Py_XDECREF(handler);
    Py_XDECREF(register_function);
    Py_XDECREF(module);
    return registered != nullptr;
}

}  // namespace

void py_lifecycle_lock() { lifecycle_lock.lock(); }

void py_lifecycle_unlock() { lifecycle_lock.unlock(); }

bool py_interpreter_exiting() { return interpreter_exiting; }

void py_queue_job(py_operation job, py_argument* args) {
    if (!enqueue(job, args, nullptr)) py_argument_free(args);
}

PyMODINIT_FUNC PyInit_qarel_research_interop() {
    if (function_calls_mutex == nullptr) {
        function_calls_mutex = qarel_threads_mutex_create();
        function_calls_available = qarel_threads_cond_create();
        if (function_calls_mutex == nullptr || function_calls_available == nullptr) return PyErr_NoMemory();
    }
    PyObject* module = PyModule_Create(&qarel_research_interop_module);
    if (module == nullptr) return nullptr;
    if (PyModule_AddStringConstant(module, "__version__", "1.10.1") != 0 ||
        !register_handler("atexit", "register", &at_exit_method, nullptr) ||
        !register_handler("os", "register_at_fork", &after_fork_method, "after_in_child")) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
