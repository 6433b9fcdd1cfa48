// Tagged argument values: construction, freeing, parsing by format and the
// two conversions to and from Python objects.
#include "py_argument.h"

#include <cassert>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// The node comes zeroed from calloc, so count is 0 and the value union is empty until the caller
// fills it; NULL when the allocation fails.
py_argument* make(py_argument_kind kind) {
    auto* value = static_cast<py_argument*>(std::calloc(1, sizeof(py_argument)));
    if (value != nullptr) value->kind = kind;
    return value;
}

// Copies length bytes into a buffer one byte longer and ends it with a zero, so a zero-terminated
// reader sees at most count bytes. With length 0 the buffer holds only the zero and data is not
// read. If the buffer cannot be had, the node is freed as well and NULL returned.
py_argument* make_copy(py_argument_kind kind, const char* data, size_t length) {
    py_argument* value = make(kind);
    if (value == nullptr) return nullptr;
    value->value.bytes = static_cast<char*>(std::malloc(length + 1));
    if (value->value.bytes == nullptr) {
        std::free(value);
        return nullptr;
    }
    if (length > 0) std::memcpy(value->value.bytes, data, length);
    value->value.bytes[length] = '\0';
    value->count = static_cast<int64_t>(length);
    return value;
}

// Only these three kinds own an items array; every other kind keeps its payload in the union
// itself or in a byte buffer.
bool has_children(const py_argument* value) {
    return value->kind == PY_ARGUMENT_TUPLE || value->kind == PY_ARGUMENT_LIST || value->kind == PY_ARGUMENT_DICT;
}

// A dict's count is in pairs but its items hold key and value side by side: a dict of 3 pairs has
// 6 entries to walk.
int64_t child_count(const py_argument* value) {
    return value->kind == PY_ARGUMENT_DICT ? 2 * value->count : value->count;
}

// Both integer kinds keep their value widened in value.integer, so either satisfies an integer
// letter.
bool is_integer(const py_argument* value) {
    return value->kind == PY_ARGUMENT_LONG || value->kind == PY_ARGUMENT_INT;
}

// A point: exactly a tuple of three floats, so that no unset or
// reinterpreted coordinate reaches the SDK.
bool parse_point(const py_argument* element, float* out) {
    if (element->kind != PY_ARGUMENT_TUPLE || element->count != 3) return false;
    for (int i = 0; i < 3; ++i) {
        if (element->value.items[i]->kind != PY_ARGUMENT_DOUBLE) return false;
    }
    // All three kinds are checked before anything is written, so on refusal out is left untouched.
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(element->value.items[i]->value.number);
    return true;
}

// A text for a zero-terminated reader: one with a zero byte inside would
// be read cut short.
bool is_whole_text(const py_argument* element) {
    // Only the count bytes of content are searched, not the terminating zero at index count:
    // "ab\0c" with count 4 is refused, "abc" with count 3 passes.
    return std::memchr(element->value.bytes, '\0', static_cast<size_t>(element->count)) == nullptr;
}

// Declared ahead because from_object and from_tuple call each other.
py_argument* from_object(PyObject* object, int depth);

// depth: how many tuples the tuple lies in. The conversion recurses, so a
// caller's nesting must not decide how deep.
py_argument* from_tuple(PyObject* tuple, int depth) {
    assert(PyTuple_Check(tuple));
    // The outer tuple comes in with depth 0 and each nested tuple adds one, so up to 32 tuples
    // inside the outer one pass and the 33rd level is refused before any allocation.
    if (depth > PY_ARGUMENT_MAX_NESTING) {
        PyErr_SetString(PyExc_ValueError, "arguments nested too deeply");
        return nullptr;
    }
    Py_ssize_t size = PyTuple_GET_SIZE(tuple);
    // The items come zeroed, so if a later element fails, the entries not yet filled are NULL,
    // which py_argument_free skips.
    py_argument* result = py_argument_create_empty_values(PY_ARGUMENT_TUPLE, static_cast<int>(size));
    if (result == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        // The depth is passed on unchanged: from_object adds one only when the element is itself a
        // tuple.
        py_argument* element = from_object(PyTuple_GET_ITEM(tuple, i), depth);
        if (element == nullptr) {
            // Callables already converted hold references that py_argument_free leaves alone, so
            // they are dropped first while the interpreter lock is still held.
            py_argument_release_callables(result);
            py_argument_free(result);
            return nullptr;
        }
        result->value.items[i] = element;
    }
    return result;
}

py_argument* from_object(PyObject* object, int depth) {
    py_argument* value = nullptr;
    // The order of the checks decides the kind: any callable object becomes a callback before its
    // type is looked at, a bool passes PyLong_Check and becomes a long 0 or 1, and anything
    // matched by no branch, a list or dict included, becomes NONE.
    if (PyCallable_Check(object)) {
        value = py_argument_create_callback(object);
    } else if (PyBytes_Check(object)) {
        value = py_argument_create_bytes(PyBytes_AsString(object), static_cast<size_t>(PyBytes_Size(object)));
    } else if (PyUnicode_Check(object)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &length);
        // The conversion has already set the Python error (a str with no UTF-8 form), so no
        // MemoryError is raised over it.
        if (text == nullptr) return nullptr;
        value = py_argument_create_string(text, static_cast<size_t>(length));
    } else if (PyLong_Check(object)) {
        long long integer = PyLong_AsLongLong(object);
        // -1 together with a pending error means the int lies outside 64 bits; the OverflowError
        // raised by the conversion is kept.
        if (integer == -1 && PyErr_Occurred()) return nullptr;
        value = py_argument_create_long(integer);
    } else if (PyFloat_Check(object)) {
        value = py_argument_create_double(PyFloat_AsDouble(object));
    } else if (PyTuple_Check(object)) {
        // Returned at once because from_tuple sets its own error on each failure path.
        return from_tuple(object, depth + 1);
    } else {
        value = py_argument_create_none();
    }
    // By this point the only way to NULL is a failed allocation in a create function.
    if (value == nullptr) PyErr_NoMemory();
    return value;
}

}  // namespace

py_argument* py_argument_create_double(double value) {
    py_argument* result = make(PY_ARGUMENT_DOUBLE);
    if (result != nullptr) result->value.number = value;
    return result;
}

py_argument* py_argument_create_nan() { return py_argument_create_double(std::nan("")); }

py_argument* py_argument_create_string(const char* text, size_t length) {
    return make_copy(PY_ARGUMENT_STRING, text, length);
}

py_argument* py_argument_create_bytes(const char* data, size_t length) {
    return make_copy(PY_ARGUMENT_BYTES, data, length);
}

py_argument* py_argument_create_long(int64_t value) {
    py_argument* result = make(PY_ARGUMENT_LONG);
    if (result != nullptr) result->value.integer = value;
    return result;
}

// Kept in the same int64_t field as a long; only the kind records that it was 32-bit.
py_argument* py_argument_create_int(int32_t value) {
    py_argument* result = make(PY_ARGUMENT_INT);
    if (result != nullptr) result->value.integer = value;
    return result;
}

py_argument* py_argument_create_empty_values(py_argument_kind kind, int count) {
    py_argument* result = make(kind);
    if (result == nullptr) return nullptr;
    // One spare zeroed entry follows the children; a dict of 2 pairs gets 5 slots, and count still
    // records 2.
    size_t slots = static_cast<size_t>(kind == PY_ARGUMENT_DICT ? 2 * count : count) + 1;
    result->value.items = static_cast<py_argument**>(std::calloc(slots, sizeof(py_argument*)));
    if (result->value.items == nullptr) {
        std::free(result);
        return nullptr;
    }
    result->count = count;
    return result;
}

py_argument* py_argument_create_callback(PyObject* callable) {
    py_argument* result = make(PY_ARGUMENT_CALLBACK);
    if (result == nullptr) return nullptr;
    // The reference taken here outlives py_argument_free and is dropped only by
    // py_argument_release_callables.
    py_incref(callable);
    result->value.callable = callable;
    return result;
}

py_argument* py_argument_create_none() { return make(PY_ARGUMENT_NONE); }

py_argument* py_argument_create_tuple(const char* format, ...) {
    // One element per letter. 'n' and unknown letters read no argument, and an unknown letter
    // leaves its slot NULL.
    int count = static_cast<int>(std::strlen(format));
    py_argument* result = py_argument_create_empty_values(PY_ARGUMENT_TUPLE, count);
    va_list arguments;
    va_start(arguments, format);
    for (int i = 0; i < count; ++i) {
        py_argument* element = nullptr;
        switch (format[i]) {
            // Variadic arguments are read by type: 'L' needs a real int64_t from the caller, while
            // 'f' reads a double because a float is promoted when passed.
            case 'L': element = py_argument_create_long(va_arg(arguments, int64_t)); break;
            case 'i': element = py_argument_create_int(va_arg(arguments, int)); break;
            case 'f': element = py_argument_create_double(va_arg(arguments, double)); break;
            case 'n': element = py_argument_create_nan(); break;
            case 's':
            case 'b': {
                const char* text = va_arg(arguments, const char*);
                // Both read up to the first zero, so 'b' cannot carry data that contains a zero
                // byte.
                element = format[i] == 's' ? py_argument_create_string(text, std::strlen(text))
                                           : py_argument_create_bytes(text, std::strlen(text));
                break;
            }
            case 'O': element = va_arg(arguments, py_argument*); break;
            default: break;
        }
        if (result != nullptr) {
            result->value.items[i] = element;
        } else {
            // When the tuple itself could not be made, every argument is still read and each
            // element, 'O' values taken over included, is freed so that nothing leaks.
            py_argument_free(element);
        }
    }
    va_end(arguments);
    return result;
}

py_argument* py_argument_create_dict(int count, ...) {
    py_argument* result = py_argument_create_empty_values(PY_ARGUMENT_DICT, count);
    va_list arguments;
    va_start(arguments, count);
    for (int i = 0; i < count; ++i) {
        const char* key = va_arg(arguments, const char*);
        py_argument* value = va_arg(arguments, py_argument*);
        if (result != nullptr) {
            // The key is copied into a fresh string node; the value node is taken over as it is.
            result->value.items[2 * i] = py_argument_create_string(key, std::strlen(key));
            result->value.items[2 * i + 1] = value;
        } else {
            py_argument_free(value);
        }
    }
    va_end(arguments);
    return result;
}

void py_argument_free(py_argument* value) {
    if (value == nullptr) return;
    if (has_children(value)) {
        // NULL children, left by a failed fill, are skipped by the early return at the top.
        for (int64_t i = 0; i < child_count(value); ++i) py_argument_free(value->value.items[i]);
        std::free(value->value.items);
    } else if (value->kind == PY_ARGUMENT_STRING || value->kind == PY_ARGUMENT_BYTES) {
        std::free(value->value.bytes);
    }
    std::free(value);
}

int py_argument_parse(py_argument* args, const char* format, ...) {
    // Anything but a tuple is refused before a single output pointer is read.
    if (args == nullptr || args->kind != PY_ARGUMENT_TUPLE) return 0;
    va_list outputs;
    va_start(outputs, format);
    int ok = 1;
    for (int64_t i = 0; format[i] != '\0'; ++i) {
        // More letters than elements fails; fewer letters than elements is accepted.
        if (i >= args->count) {
            ok = 0;
            break;
        }
        py_argument* element = args->value.items[i];
        switch (format[i]) {
            case 's':
            case 'b':
                ok = element->kind == (format[i] == 's' ? PY_ARGUMENT_STRING : PY_ARGUMENT_BYTES) &&
                     is_whole_text(element);
                // The pointer aims into the tree's own buffer, so it is valid only while args
                // lives.
                if (ok) *va_arg(outputs, const char**) = element->value.bytes;
                break;
            case 'f':
                // An integer element is refused for 'f'; only a DOUBLE passes.
                ok = element->kind == PY_ARGUMENT_DOUBLE;
                if (ok) *va_arg(outputs, float*) = static_cast<float>(element->value.number);
                break;
            case 'i':
                ok = is_integer(element);
                if (ok) *va_arg(outputs, int32_t*) = static_cast<int32_t>(element->value.integer);
                break;
            case 'L':
                ok = is_integer(element);
                if (ok) *va_arg(outputs, int64_t*) = element->value.integer;
                break;
            // The output pointer is read even when the point is refused, so the arguments stay in
            // step with the format.
            case 'F': ok = parse_point(element, va_arg(outputs, float*)); break;
            case 'O': *va_arg(outputs, py_argument**) = element; break;
            default: ok = 0; break;
        }
        // Outputs already written for earlier letters stay written when a later letter fails: "sf"
        // over ("a", 2) writes the text and then returns 0.
        if (!ok) break;
    }
    va_end(outputs);
    return ok;
}

PyObject* py_argument_to_py_object(py_argument* value) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_SystemError, "missing value");
        return nullptr;
    }
    switch (value->kind) {
        case PY_ARGUMENT_DOUBLE: return PyFloat_FromDouble(value->value.number);
        // Texts may be cut inside a UTF-8 sequence (log lines are), so a
        // broken tail is replaced rather than failing the whole delivery.
        case PY_ARGUMENT_STRING:
            return PyUnicode_DecodeUTF8(value->value.bytes, static_cast<Py_ssize_t>(value->count), "replace");
        case PY_ARGUMENT_BYTES:
            return PyBytes_FromStringAndSize(value->value.bytes, static_cast<Py_ssize_t>(value->count));
        case PY_ARGUMENT_LONG:
        case PY_ARGUMENT_INT: return PyLong_FromLongLong(value->value.integer);
        case PY_ARGUMENT_TUPLE:
        case PY_ARGUMENT_LIST: {
            bool tuple = value->kind == PY_ARGUMENT_TUPLE;
            PyObject* result = tuple ? PyTuple_New(value->count) : PyList_New(value->count);
            if (result == nullptr) return nullptr;
            for (int64_t i = 0; i < value->count; ++i) {
                PyObject* element = py_argument_to_py_object(value->value.items[i]);
                if (element == nullptr) {
                    Py_DECREF(result);
                    return nullptr;
                }
                // SET_ITEM steals the element's reference, and any slot left unfilled when the
                // tuple or list is released on failure is still NULL, which the interpreter
                // accepts.
                if (tuple) PyTuple_SET_ITEM(result, i, element);
                else PyList_SET_ITEM(result, i, element);
            }
            return result;
        }
        case PY_ARGUMENT_DICT: {
            PyObject* result = PyDict_New();
            if (result == nullptr) return nullptr;
            for (int64_t i = 0; i < value->count; ++i) {
                PyObject* key = py_argument_to_py_object(value->value.items[2 * i]);
                PyObject* item = key != nullptr ? py_argument_to_py_object(value->value.items[2 * i + 1]) : nullptr;
                // PyDict_SetItem takes its own references, so key and item are dropped either way;
                // a failed conversion leaves stored at -1 and the error already set.
                int stored = item != nullptr ? PyDict_SetItem(result, key, item) : -1;
                Py_XDECREF(key);
                Py_XDECREF(item);
                if (stored != 0) {
                    Py_DECREF(result);
                    return nullptr;
                }
            }
            return result;
        }
        case PY_ARGUMENT_NONE: Py_RETURN_NONE;
        // Falls through to the error below: a callable is never handed back to Python.
        case PY_ARGUMENT_CALLBACK: break;
    }
    PyErr_SetString(PyExc_SystemError, "a callable can't be returned");
    return nullptr;
}

// The outermost tuple starts the nesting count at 0.
py_argument* py_argument_from_py_object(PyObject* tuple) { return from_tuple(tuple, 0); }

void py_argument_release_callables(py_argument* value) {
    if (value == nullptr) return;
    if (value->kind == PY_ARGUMENT_CALLBACK) {
        py_decref(value->value.callable);
        // Emptying the pointer leaves the tree no longer naming an object whose reference has been
        // given back.
        value->value.callable = nullptr;
    } else if (has_children(value)) {
        for (int64_t i = 0; i < child_count(value); ++i) py_argument_release_callables(value->value.items[i]);
    }
}
