// Tagged argument values: the plain, self-owned value trees in which
// arguments, results and callback data cross between Python and threads that
// hold no interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

enum py_argument_kind : int {
    PY_ARGUMENT_DOUBLE = 0,
    PY_ARGUMENT_STRING = 1,
    PY_ARGUMENT_BYTES = 2,
    PY_ARGUMENT_LONG = 3,
    PY_ARGUMENT_INT = 4,
    PY_ARGUMENT_TUPLE = 5,
    PY_ARGUMENT_LIST = 6,
    PY_ARGUMENT_DICT = 7,
    PY_ARGUMENT_CALLBACK = 8,
    PY_ARGUMENT_NONE = 9,
};

struct py_argument {
    py_argument_kind kind;
    int64_t count;
    union {
        double number;
        int64_t integer;
        char* bytes;            // string, bytes: count bytes plus a zero byte
        py_argument** items;    // tuple, list: count; dict: 2 x count (key, value, ...); plus an empty entry
        PyObject* callable;     // a reference taken when the value was made
    } value;
};

py_argument* py_argument_create_double(double value);
py_argument* py_argument_create_nan();
py_argument* py_argument_create_string(const char* text, size_t length);
py_argument* py_argument_create_bytes(const char* data, size_t length);
py_argument* py_argument_create_long(int64_t value);
py_argument* py_argument_create_int(int32_t value);
// count empty children (plus the terminating entry) that the caller fills.
py_argument* py_argument_create_empty_values(py_argument_kind kind, int count);
// Interpreter lock held.
py_argument* py_argument_create_callback(PyObject* callable);
py_argument* py_argument_create_none();
// Letters: L int64, i int, f double, n NaN (no argument), s text, b bytes
// from a zero-terminated text, O a ready value that the tuple takes over.
py_argument* py_argument_create_tuple(const char* format, ...);
// count pairs of (const char* key, py_argument* value); values are taken over.
py_argument* py_argument_create_dict(int count, ...);

// Frees the tree; a callable's reference is left alone (see
// py_argument_release_callables). NULL is ignored.
void py_argument_free(py_argument* value);

// Reads a tuple value by format into one output pointer per letter:
// s, b const char* (refused when a zero byte lies inside, which the reader
// would take for the end); f float; i int32_t; L int64_t; F float[3]
// (exactly a tuple of three floats); O py_argument*. Elements beyond the
// format are ignored. 1 on success, 0 on failure.
int py_argument_parse(py_argument* args, const char* format, ...);

// Interpreter lock held. A new reference; NULL with the Python error set
// when a conversion fails, and for a callable value.
PyObject* py_argument_to_py_object(py_argument* value);
// Tuples nested deeper than this inside the converted tuple are refused.
constexpr int PY_ARGUMENT_MAX_NESTING = 32;
// Interpreter lock held. The object is a tuple. NULL with the Python error
// set when an element can't be converted (a str without UTF-8 form, an int
// outside 64 bits, nesting past PY_ARGUMENT_MAX_NESTING); nothing is then
// left referenced.
py_argument* py_argument_from_py_object(PyObject* tuple);
// Interpreter lock held. Drops the reference of every callable still in the
// tree, which nobody took over, and empties those values.
void py_argument_release_callables(py_argument* value);

// Helpers shared by the operations.
py_argument* as_py_argument(int status);
void py_incref(PyObject* object);
void py_decref(PyObject* object);
// Rounded to six decimal places through text: 23.976f gives 23.976.
double py_to_double(float value);
// One capability name per set bit, rising; bits above 0x200 ignored.
py_argument* py_capabilities_as_tuple(unsigned bits);
