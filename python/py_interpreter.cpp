// Entering the interpreter from threads Python did not make (the call worker
// and the SDK's threads), and the one way the module calls a Python callable
// with tagged data.
#include <unistd.h>

#include "py_qarelpro_internal.h"

namespace {

// A thread without a Python thread state gets a new one from each
// PyGILState_Ensure and loses it at the matching release: at a pump
// thread's rate that costs more than the delivery itself. Each thread keeps
// the first one it gets until it ends.
struct thread_state_keeper {
    bool kept = false;
    PyGILState_STATE state;

    ~thread_state_keeper() {
        if (!kept || py_interpreter_exiting()) return;
        PyGILState_STATE now = PyGILState_Ensure();
        PyGILState_Release(state);
        PyGILState_Release(now);
    }
};

thread_local thread_state_keeper keeper;

// Interpreter lock held, in a process forked inside a callable: what this
// thread would return into (an SDK loop reading the parent's device sockets,
// or the call worker's wait) is the parent's. The child ends here as a
// script ends: a SystemExit with its code, another exception printed with
// status 1, else status 0, each through the interpreter's own exit (threads
// joined, exit handlers run, output flushed).
[[noreturn]] void end_forked_child() {
    if (PyErr_Occurred()) {
        // A SystemExit does not come back from here.
        PyErr_Print();
        Py_Exit(1);
    }
    Py_Exit(0);
}

}  // namespace

PyGILState_STATE py_enter_interpreter() {
    PyGILState_STATE state = PyGILState_Ensure();
    if (!keeper.kept) {
        keeper.state = PyGILState_Ensure();
        keeper.kept = true;
    }
    return state;
}

void py_call_with(PyObject* callable, py_argument* data, py_report_gate gate, void* context) {
    // Taken at this thread's first call: a process forked inside a callable
    // gives the thread another pid when the callable returns.
    static thread_local const pid_t process = getpid();
    // A reference of its own keeps the callable alive through the call: the
    // callable may drop every other one ("cleanup", "unsubscribe_from"), and
    // so may another Python thread meanwhile.
    Py_INCREF(callable);
    PyObject* converted = py_argument_to_py_object(data);
    PyObject* arguments = converted != nullptr ? Py_BuildValue("(N)", converted) : nullptr;
    PyObject* returned = arguments != nullptr ? PyObject_Call(callable, arguments, nullptr) : nullptr;
    Py_XDECREF(returned);
    Py_XDECREF(arguments);
    if (getpid() != process) end_forked_child();
    if (returned == nullptr && PyErr_Occurred()) {
        // Nobody called the callable who could catch what it raised: it goes
        // where the interpreter sends exceptions it cannot raise to a caller.
        if (gate == nullptr || gate(context)) PyErr_WriteUnraisable(callable);
        else PyErr_Clear();
    }
    Py_DECREF(callable);
}
