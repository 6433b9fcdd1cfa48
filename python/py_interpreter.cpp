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

// Interpreter lock held, a SystemExit pending: the status a script ends
// with when it raises it. Its code None is 0, an int is itself, and anything
// else goes to sys.stderr and is 1. The exception is cleared.
int system_exit_status() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* code = value;
    Py_XINCREF(code);
    if (value != nullptr && PyExceptionInstance_Check(value)) {
        if (PyObject* attribute = PyObject_GetAttrString(value, "code")) {
            Py_DECREF(code);
            code = attribute;
        }
        PyErr_Clear();
    }
    int status = 0;
    if (code == nullptr || code == Py_None) {
        status = 0;
    } else if (PyLong_Check(code)) {
        // Past a long it is -1, as a script's would be.
        status = static_cast<int>(PyLong_AsLong(code));
        PyErr_Clear();
    } else {
        PyObject* stream = PySys_GetObject("stderr");
        if (stream != nullptr && stream != Py_None) {
            PyFile_WriteObject(code, stream, Py_PRINT_RAW);
            PyFile_WriteString("\n", stream);
        }
        PyErr_Clear();
        status = 1;
    }
    Py_XDECREF(code);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return status;
}

void flush_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);
    if (stream == nullptr || stream == Py_None) return;
    PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
    Py_XDECREF(flushed);
    PyErr_Clear();
}

// Interpreter lock held, in a process forked inside a callable: what this
// thread would return into (an SDK loop reading the parent's device sockets,
// or the call worker's wait) is the parent's. The child ends here as a
// child forked in a Python thread does: with the code of a SystemExit, else
// with status 1 after printing another exception, else with status 0. It
// flushes sys.stdout and sys.stderr and leaves with _exit: the exit
// handlers and finalisers it shares with the parent are the parent's (a
// temporary directory the parent holds would be removed), and the parent's
// threads it would join are not in the child.
[[noreturn]] void end_forked_child() {
    int status = 0;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        status = system_exit_status();
    } else if (PyErr_Occurred()) {
        PyErr_Print();
        status = 1;
    }
    flush_stream("stdout");
    flush_stream("stderr");
    _exit(status);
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
