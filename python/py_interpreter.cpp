// Entering the interpreter from threads Python did not make (the call worker
// and the SDK's threads), and the one way the module calls a Python callable
// with tagged data.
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

}  // namespace

PyGILState_STATE py_enter_interpreter() {
    PyGILState_STATE state = PyGILState_Ensure();
    if (!keeper.kept) {
        keeper.state = PyGILState_Ensure();
        keeper.kept = true;
    }
    return state;
}

void py_call_with(PyObject* callable, py_argument* data) {
    // A reference of its own keeps the callable alive through the call: the
    // callable may drop every other one ("cleanup", "unsubscribe_from"), and
    // so may another Python thread meanwhile.
    Py_INCREF(callable);
    PyObject* converted = py_argument_to_py_object(data);
    PyObject* arguments = converted != nullptr ? Py_BuildValue("(N)", converted) : nullptr;
    if (arguments != nullptr) {
        PyObject* returned = PyObject_Call(callable, arguments, nullptr);
        Py_XDECREF(returned);
        Py_DECREF(arguments);
    }
    PyErr_Clear();
    Py_DECREF(callable);
}
