// Small helpers every operation shares: the status-only result, reference
// counting, rounding through text and the capability names.
#include <cstdio>
#include <cstring>

#include "py_argument.h"

namespace {

// Position in this table is the bit number in a capability mask: bit 0 names
// "capability_can_set_display_area" and bit 3 names "capability_has_gaze_data".
constexpr const char* CAPABILITY_NAMES[] = {
    "capability_can_set_display_area",
    "capability_has_external_signal",
    "capability_has_eye_images",
    "capability_has_gaze_data",
    "capability_has_hmd_gaze_data",
    "capability_can_do_screen_based_calibration",
    "capability_can_do_hmd_based_calibration",
    "capability_has_hmd_lens_config",
    "capability_can_do_monocular_calibration",
    "capability_has_eye_openness_data",
};
constexpr int CAPABILITY_COUNT = sizeof CAPABILITY_NAMES / sizeof CAPABILITY_NAMES[0];

}  // namespace

// The status-only result is a one-item tuple; on success the operations build longer tuples that
// also start with 0.
py_argument* as_py_argument(int status) { return py_argument_create_tuple("i", status); }

void py_incref(PyObject* object) { Py_XINCREF(object); }

void py_decref(PyObject* object) { Py_XDECREF(object); }

// The value goes through "%f" text, which keeps six decimals, so float 0.1f becomes "0.100000" and
// reads back as the double 0.1. If the scan fails, the result is 0.0.
double py_to_double(float value) {
    char text[256];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    double result = 0.0;
    std::sscanf(text, "%lf", &result);
    return result;
}

py_argument* py_capabilities_as_tuple(unsigned bits) {
    int count = 0;
    // Only the first CAPABILITY_COUNT bits are counted; higher bits are ignored. For example, bits
    // 0b1001 give a count of 2.
    for (int bit = 0; bit < CAPABILITY_COUNT; ++bit) count += (bits >> bit) & 1u;
    py_argument* result = py_argument_create_empty_values(PY_ARGUMENT_TUPLE, count);
    if (result == nullptr) return nullptr;
    int at = 0;
    for (int bit = 0; bit < CAPABILITY_COUNT; ++bit) {
        if (((bits >> bit) & 1u) == 0) continue;
        const char* name = CAPABILITY_NAMES[bit];
        // Names follow the order of the bits, so 0b1001 gives ("capability_can_set_display_area",
        // "capability_has_gaze_data").
        result->value.items[at++] = py_argument_create_string(name, std::strlen(name));
    }
    return result;
}
