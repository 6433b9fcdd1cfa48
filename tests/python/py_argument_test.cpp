// Tagged values against a real interpreter embedded in the test: the
// conversions both ways, parsing by format and the shared helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "py_argument.h"

namespace {

// Fixture sharing one embedded interpreter across the suite: each test gets a fresh globals
// dictionary, released in TearDown, and any Python error a test left set is cleared so it cannot
// leak into the next test.
class PyArgumentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The interpreter is started only when nothing in the process has started it yet, and no
        // teardown here finalises it.
        if (!Py_IsInitialized()) Py_Initialize();
    }
    void SetUp() override { globals_ = PyDict_New(); }
    void TearDown() override {
        Py_XDECREF(globals_);
        PyErr_Clear();
    }

    // A new reference to what the Python expression evaluates to.
    PyObject* eval(const char* expression) {
        PyObject* builtins = PyEval_GetBuiltins();
        // Installs the builtins in the fresh dictionary so that names such as len and int in the
        // tested expressions resolve.
        PyDict_SetItemString(globals_, "__builtins__", builtins);
        PyObject* value = PyRun_String(expression, Py_eval_input, globals_, globals_);
        // EXPECT rather than ASSERT: a failed evaluation is reported, and null is still handed
        // back with the Python error set.
        EXPECT_NE(value, nullptr) << expression;
        return value;
    }

    // The tuple value made from a Python tuple expression.
    py_argument* from(const char* expression) {
        PyObject* tuple = eval(expression);
        py_argument* value = py_argument_from_py_object(tuple);
        // The tuple is dropped right after conversion, so the result has to stand without it;
        // tests that convert callables call py_argument_release_callables before py_argument_free.
        Py_DECREF(tuple);
        return value;
    }

    // Checks a value by round trip: converts it back to a Python object and returns that object's
    // repr, releasing both new references.
    std::string repr(py_argument* value) {
        PyObject* object = py_argument_to_py_object(value);
        EXPECT_NE(object, nullptr);
        PyObject* text = PyObject_Repr(object);
        std::string result = PyUnicode_AsUTF8(text);
        Py_DECREF(text);
        Py_DECREF(object);
        return result;
    }

    PyObject* globals_ = nullptr;
};

TEST_F(PyArgumentTest, ConversionFromPythonByRule) {
    py_argument* value = from("(True, [1], {'a': 1}, None, (1, ('x', 2.5)), b'b\\x00c', 'h\\u00e9llo', len, int)");
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->count, 9);
    // The nine children of the converted tuple, in the order of the Python expression.
    py_argument** items = value->value.items;
    EXPECT_EQ(items[0]->kind, PY_ARGUMENT_LONG);
    EXPECT_EQ(items[0]->value.integer, 1);
    // A list and a dict do not come through as containers: like None itself, both are expected as
    // NONE.
    EXPECT_EQ(items[1]->kind, PY_ARGUMENT_NONE);
    EXPECT_EQ(items[2]->kind, PY_ARGUMENT_NONE);
    EXPECT_EQ(items[3]->kind, PY_ARGUMENT_NONE);
    EXPECT_EQ(items[4]->kind, PY_ARGUMENT_TUPLE);
    // items[4] is (1, ('x', 2.5)): its element 1 is the inner tuple, whose element 1 holds the
    // float.
    EXPECT_EQ(items[4]->value.items[1]->value.items[1]->value.number, 2.5);
    EXPECT_EQ(items[5]->kind, PY_ARGUMENT_BYTES);
    // b'b\x00c' counts 3, so the zero byte in the middle is kept.
    EXPECT_EQ(items[5]->count, 3);
    EXPECT_EQ(items[6]->kind, PY_ARGUMENT_STRING);
    EXPECT_EQ(items[6]->count, 6);  // the é takes two bytes
    // A terminating zero follows the six counted bytes.
    EXPECT_EQ(items[6]->value.bytes[6], '\0');
    // Callables first: a class is one too.
    EXPECT_EQ(items[7]->kind, PY_ARGUMENT_CALLBACK);
    EXPECT_EQ(items[8]->kind, PY_ARGUMENT_CALLBACK);
    EXPECT_EQ(repr(items[4]), "(1, ('x', 2.5))");
    EXPECT_EQ(repr(items[6]), "'h\xc3\xa9llo'");
    // Callables are released before the value is freed, the same order every test here uses.
    py_argument_release_callables(value);
    py_argument_free(value);
}

// Each tuple converts len first, then meets an element with no converted form: a lone surrogate
// with no UTF-8 encoding, 2**64 above the 64-bit range, and -2**63 - 1 just below it inside a
// nested tuple.
TEST_F(PyArgumentTest, UnconvertibleElementsFailWithoutKeepingReferences) {
    PyObject* marker = eval("len");
    // Taken after eval's own reference, so the failed conversions must leave the count exactly
    // here.
    Py_ssize_t before = Py_REFCNT(marker);
    for (const char* expression : {"(len, '\\ud800')", "(len, 2 ** 64)", "(len, (1, -2 ** 63 - 1))"}) {
        EXPECT_EQ(from(expression), nullptr) << expression;
        EXPECT_NE(PyErr_Occurred(), nullptr);
        PyErr_Clear();
    }
    EXPECT_EQ(Py_REFCNT(marker), before);
    Py_DECREF(marker);
}

// A callable inside tuples nested levels deep within the argument tuple.
TEST_F(PyArgumentTest, NestingIsBounded) {
    PyObject* marker = eval("len");
    Py_ssize_t before = Py_REFCNT(marker);
    // 100,000: a conversion that recursed without a bound would not survive.
    for (int levels : {PY_ARGUMENT_MAX_NESTING, PY_ARGUMENT_MAX_NESTING + 1, 100'000}) {
        // The innermost tuple holds len; each pass of the loop wraps the chain once more, so
        // levels counts the wrappers, e.g. 2 gives (((len,),),).
        PyObject* nested = PyTuple_Pack(1, marker);
        // The null check stops wrapping if a pack fails; the ASSERT below then reports it.
        for (int i = 0; i < levels && nested != nullptr; ++i) {
            PyObject* outer = PyTuple_Pack(1, nested);
            Py_DECREF(nested);
            nested = outer;
        }
        ASSERT_NE(nested, nullptr);
        py_argument* value = py_argument_from_py_object(nested);
        Py_DECREF(nested);
        // The bound is exact: PY_ARGUMENT_MAX_NESTING wrappers convert, one more fails with
        // ValueError.
        if (levels <= PY_ARGUMENT_MAX_NESTING) {
            EXPECT_NE(value, nullptr) << levels;
            py_argument_release_callables(value);
            py_argument_free(value);
        } else {
            EXPECT_EQ(value, nullptr) << levels;
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError)) << levels;
            PyErr_Clear();
        }
    }
    // Both the freed results and the rejected chains have let go of len.
    EXPECT_EQ(Py_REFCNT(marker), before);
    Py_DECREF(marker);
}

TEST_F(PyArgumentTest, ConversionToPython) {
    // An empty format gives the empty tuple.
    py_argument* empty = py_argument_create_tuple("");
    EXPECT_EQ(repr(empty), "()");
    py_argument_free(empty);

    // Even with zero length the text carries a terminating zero at index 0.
    py_argument* text = py_argument_create_string("", 0);
    EXPECT_EQ(text->count, 0);
    EXPECT_EQ(text->value.bytes[0], '\0');
    EXPECT_EQ(repr(text), "''");
    py_argument_free(text);

    py_argument* dict = py_argument_create_dict(2, "b", py_argument_create_int(1), "a", py_argument_create_none());
    // Two key and value pairs; the repr shows the order given is kept, 'b' before 'a'.
    EXPECT_EQ(repr(dict), "{'b': 1, 'a': None}");
    py_argument_free(dict);

    // Six letters but five arguments: n takes none and yields nan, as the repr shows; -5 is passed
    // as int64_t so its width matches what L reads from the variable arguments.
    py_argument* tuple = py_argument_create_tuple("Lifnsb", int64_t{-5}, 7, 0.5, "t", "u");
    EXPECT_EQ(repr(tuple), "(-5, 7, 0.5, nan, 't', b'u')");
    py_argument_free(tuple);

    // A text cut inside a UTF-8 sequence still arrives, its broken tail replaced.
    py_argument* cut = py_argument_create_string("ab\xc3", 3);
    // 0xc3 opens a two-byte UTF-8 sequence with nothing after it; EF BF BD is the UTF-8 form of
    // U+FFFD, the replacement character.
    EXPECT_EQ(repr(cut), "'ab\xef\xbf\xbd'");
    py_argument_free(cut);

    py_argument* callable = py_argument_create_none();
    // Built as none with only its kind changed, so no Python callable is involved; a callback has
    // no Python form going this way, so conversion returns null with an error set.
    callable->kind = PY_ARGUMENT_CALLBACK;
    EXPECT_EQ(py_argument_to_py_object(callable), nullptr);
    PyErr_Clear();
    py_argument_free(callable);
}

// name labels failures, tuple is Python source for the arguments, ok says whether parsing should
// succeed.
struct parse_case {
    const char* name;
    const char* tuple;
    const char* format;
    bool ok;
};

// The cases pin down the rules: extra elements are ignored, missing ones fail, int and float never
// stand in for each other, str and bytes are not interchangeable, s and b reject an embedded zero
// byte, F takes only a tuple of exactly three floats, an empty format succeeds and an unknown
// letter fails.
const parse_case PARSE_CASES[] = {
    {"L from an int", "(5,)", "L", true},
    {"L ignores extra elements", "(5, 'x')", "L", true},
    {"Lf missing element", "(5,)", "Lf", false},
    {"f from an int", "(60,)", "f", false},
    {"L from a float", "(1.0,)", "L", false},
    {"s from bytes", "(b'x',)", "s", false},
    {"b from a str", "('x',)", "b", false},
    {"s with a zero byte inside", "('ab\\x00cd',)", "s", false},
    {"b with a zero byte inside", "(b'ab\\x00cd',)", "b", false},
    {"F from three floats", "((1.0, 2.0, 3.0),)", "F", true},
    {"F from a list", "([1.0, 2.0, 3.0],)", "F", false},
    {"F from ints", "((1, 2, 3),)", "F", false},
    {"F from two floats", "((1.0, 2.0),)", "F", false},
    {"F from four floats", "((1.0, 2.0, 3.0, 4.0),)", "F", false},
    {"F missing", "()", "F", false},
    {"empty format", "(1, 2)", "", true},
    {"unknown letter", "(1,)", "x", false},
};

TEST_F(PyArgumentTest, ParseByFormat) {
    for (const parse_case& c : PARSE_CASES) {
        py_argument* args = from(c.tuple);
        ASSERT_NE(args, nullptr) << c.name;
        int ok = 0;
        int64_t integer = 0;
        float number = 0, point[3] = {};
        const char* text = nullptr;
        // Outputs are chosen by the first letter to match what each format writes; an empty format
        // has '\0' first and takes the default branch, whose pointer goes unused.
        switch (c.format[0]) {
            case 'L': ok = std::strlen(c.format) == 1 ? py_argument_parse(args, c.format, &integer)
                                                      : py_argument_parse(args, c.format, &integer, &number);
                break;
            case 'f': ok = py_argument_parse(args, c.format, &number); break;
            case 's':
            case 'b': ok = py_argument_parse(args, c.format, &text); break;
            case 'F': ok = py_argument_parse(args, c.format, point); break;
            default: ok = py_argument_parse(args, c.format, &integer); break;
        }
        EXPECT_EQ(ok != 0, c.ok) << c.name;
        py_argument_free(args);
    }
}

TEST_F(PyArgumentTest, ParseOutputs) {
    // 4294967297 is 2**32 + 1: i keeps only the low 32 bits, giving 1, while L keeps the whole
    // value.
    py_argument* args = from("(4294967297, 4294967297, 0.1, 'name', (1.0, 2.0, 3.0), b'\\x01')");
    int32_t low = 0;
    int64_t full = 0;
    // point[3] is a guard that F must leave at 42.
    float number = 0, point[4] = {0, 0, 0, 42};
    const char* text = nullptr;
    py_argument* rest = nullptr;
    ASSERT_TRUE(py_argument_parse(args, "iLfsFO", &low, &full, &number, &text, point, &rest));
    EXPECT_EQ(low, 1);
    EXPECT_EQ(full, 4294967297);
    // 0.1 is narrowed to float, so it is compared with 0.1f.
    EXPECT_EQ(number, 0.1f);
    EXPECT_STREQ(text, "name");
    EXPECT_EQ(point[0], 1.0f);
    EXPECT_EQ(point[2], 3.0f);
    EXPECT_EQ(point[3], 42.0f);  // nothing written past the three floats
    EXPECT_EQ(rest->kind, PY_ARGUMENT_BYTES);
    py_argument_free(args);
}

TEST_F(PyArgumentTest, Helpers) {
    // Widening 0.1f directly gives 0.100000001490116..., which is not 0.1; the helper instead
    // yields the double of the float's short decimal value.
    EXPECT_EQ(py_to_double(23.976f), 23.976);
    EXPECT_EQ(py_to_double(0.1f), 0.1);
    py_argument* capabilities = py_capabilities_as_tuple(0x209 | 0x400);
    EXPECT_EQ(repr(capabilities),
              "('capability_can_set_display_area', 'capability_has_gaze_data', 'capability_has_eye_openness_data')");
    py_argument_free(capabilities);
    // A zero mask gives the empty tuple.
    py_argument* none = py_capabilities_as_tuple(0);
    EXPECT_EQ(repr(none), "()");
    py_argument_free(none);
    // A single status value becomes a one-element tuple.
    py_argument* status = as_py_argument(16);
    EXPECT_EQ(repr(status), "(16,)");
    py_argument_free(status);
    py_argument* nan = py_argument_create_nan();
    EXPECT_TRUE(std::isnan(nan->value.number));
    py_argument_free(nan);
}

}  // namespace
