// Property requests: the platform module's values in the protocol's terms.
#include "device_properties.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Serves protocol property gets and sets for one device handle by calling the platform module and
// translating values both ways. Module error codes become protocol errors through
// kErrorFromPlatmod, indexed by the code's numeric value. The table's order must therefore follow
// the module's codes, and the two subscription states count as success. Most gets go through
// get_and_store: it reads into a zero-initialised module value and writes the caller's output only
// when the translated result is no error. Sets build a module value from the protocol value and
// return the translated module result. Text and counted arrays are copied with lengths limited to
// fixed bounds.
constexpr prp_error_enum_t kErrorFromPlatmod[] = {
    PRP_ERROR_ENUM_NO_ERROR,                   // no error
    PRP_ERROR_ENUM_INTERNAL,                   // internal
    PRP_ERROR_ENUM_INVALID_PARAMETER,          // invalid parameter
    PRP_ERROR_ENUM_NOT_SUPPORTED,              // not supported
    PRP_ERROR_ENUM_NOT_AVAILABLE,              // not available
    PRP_ERROR_ENUM_NO_ERROR,                   // already subscribed
    PRP_ERROR_ENUM_NO_ERROR,                   // not subscribed
    PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER,   // connection failed
    PRP_ERROR_ENUM_CALIBRATION_INPROGRESS,     // calibration in progress
    PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED,    // calibration not started
    PRP_ERROR_ENUM_OPERATION_FAILED,           // operation failed
    PRP_ERROR_ENUM_UNAUTHORIZED,               // unauthorized
};

// Only exactly 1 reads as true; any other module value, for example 2, becomes false.
bool from_platmod_bool(platmod_bool_t value) { return value == 1; }
platmod_bool_t to_platmod_bool(bool value) { return value ? 1 : 0; }

// out must hold three floats, filled as x, y, z; to_xyz below is the reverse and reads the same
// three slots.
void copy_xyz(const platmod_xyz_t& in, float out[3]) {
    out[0] = in.x;
    out[1] = in.y;
    out[2] = in.z;
}
platmod_xyz_t to_xyz(const float in[3]) { return platmod_xyz_t{in[0], in[1], in[2]}; }

// Reads at most in_size bytes of in, stopping at its first NUL, and keeps at most N - 1 of them,
// so out always ends in a terminator. For example, N = 4 and a source "abcdef" give "abc". strnlen
// keeps the read within in_size even when the source holds no NUL.
template <size_t N>
void copy_text(char (&out)[N], const char* in, size_t in_size) {
    size_t length = strnlen(in, in_size);
    length = std::min(length, N - 1);
    memcpy(out, in, length);
    out[length] = '\0';
}

// The common shape of a get: translate the result; only a success writes.
template <typename Value, typename Get, typename Store>
prp_error_enum_t get_and_store(Get get, Store store) {
    // Value-initialised, so any field the module leaves unwritten reads as zero in the store step.
    Value value{};
    prp_error_enum_t result = prp_error_from_platmod_error(get(&value));
    if (result == PRP_ERROR_ENUM_NO_ERROR) store(value);
    return result;
}

// Adapts get_and_store for the boolean properties: the module flag passes through
// from_platmod_bool into out->value.
template <typename Get>
prp_error_enum_t get_bool(Get get, prp_property_bool_t* out) {
    return get_and_store<platmod_bool_t>(get, [out](platmod_bool_t v) { out->value = from_platmod_bool(v); });
}

// The fixed arrays are copied using the protocol field's size. The list is the one variable-length
// part.
void copy_hardware_unit(const platmod_hardware_unit_t& in, prp_hardware_unit_t* out) {
    memcpy(out->ids, in.ids, sizeof out->ids);
    memcpy(out->values_a, in.values_a, sizeof out->values_a);
    memcpy(out->values_b, in.values_b, sizeof out->values_b);
    memcpy(out->values_c, in.values_c, sizeof out->values_c);
    memcpy(out->values_d, in.values_d, sizeof out->values_d);
    memcpy(out->ids_2, in.ids_2, sizeof out->ids_2);
    // list_count is passed on as reported, but at most 64 doubles are copied and a negative count
    // copies none. For example, a count of 70 stores 70 and copies 64 entries (512 bytes). Entries
    // past the copied ones keep whatever out held.
    out->list_count = in.list_count;
    int32_t count = std::clamp(in.list_count, 0, 64);
    memcpy(out->list, in.list, sizeof(double) * static_cast<size_t>(count));
    memcpy(out->values_e, in.values_e, sizeof out->values_e);
}

}  // namespace

prp_error_enum_t prp_error_from_platmod_error(platmod_error_t error) {
    // The unsigned cast turns a negative code into a large index, so it falls to the internal
    // error. For example, -1 becomes 4294967295, which is beyond the table.
    auto index = static_cast<uint32_t>(error);
    if (index >= std::size(kErrorFromPlatmod)) return PRP_ERROR_ENUM_INTERNAL;
    return kErrorFromPlatmod[index];
}

prp_error_enum_t prp_error_for_device_link(const pris_t* pris, prp_error_enum_t status) {
    // The conditions short-circuit: pris is only dereferenced, and the module only asked about the
    // link, when the status is the driver's connection failure.
    if (status == PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER && !pris->threaded && platmod_device_link_lost(pris->platmod)) {
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }
    return status;
}

// The header undefines this macro at its end, so it is defined again here with the parameter pair
// every property function takes.
#define PRP_PROPERTY_ARGS platmod_t *platmod, platmod_device_handle_t handle

prp_error_enum_t prp_property_get_display_area(PRP_PROPERTY_ARGS, prp_property_display_area_t* out) {
    return get_and_store<platmod_display_area_t>(
        [&](platmod_display_area_t* v) { return platmod_property_display_area_get(platmod, handle, v); },
        [out](const platmod_display_area_t& v) {
            // Only three corners travel in either direction; the set below builds the module value
            // from the same three.
            copy_xyz(v.top_left, out->top_left);
            copy_xyz(v.top_right, out->top_right);
            copy_xyz(v.bottom_left, out->bottom_left);
        });
}

prp_error_enum_t prp_property_get_power_save_active(PRP_PROPERTY_ARGS, prp_property_power_save_active_t* out) {
    return get_bool([&](platmod_bool_t* v) { return platmod_property_power_save_active_get(platmod, handle, v); },
                    out);
}

prp_error_enum_t prp_property_get_remote_wake_active(PRP_PROPERTY_ARGS, prp_property_remote_wake_active_t* out) {
    return get_bool([&](platmod_bool_t* v) { return platmod_property_remote_wake_active_get(platmod, handle, v); },
                    out);
}

prp_error_enum_t prp_property_get_device_paused(PRP_PROPERTY_ARGS, prp_property_device_paused_t* out) {
    return get_bool([&](platmod_bool_t* v) { return platmod_property_device_paused_get(platmod, handle, v); }, out);
}

prp_error_enum_t prp_property_get_exclusive_mode(PRP_PROPERTY_ARGS, prp_property_exclusive_mode_t* out) {
    return get_bool([&](platmod_bool_t* v) { return platmod_property_exclusive_mode_get(platmod, handle, v); }, out);
}

prp_error_enum_t prp_property_get_calibration_id(PRP_PROPERTY_ARGS, prp_property_calibration_id_t* out) {
    // The signed module id is cast to unsigned, so -1 would arrive as 4294967295.
    return get_and_store<int32_t>(
        [&](int32_t* v) { return platmod_property_calibration_id_get(platmod, handle, v); },
        [out](int32_t v) { out->value = static_cast<uint32_t>(v); });
}

prp_error_enum_t prp_property_get_calibration_active(PRP_PROPERTY_ARGS, prp_property_calibration_active_t* out) {
    return get_bool([&](platmod_bool_t* v) { return platmod_property_calibration_active_get(platmod, handle, v); },
                    out);
}

prp_error_enum_t prp_property_get_device_name(PRP_PROPERTY_ARGS, prp_property_device_name_t* out) {
    // Not routed through get_and_store, but with the same rule: out is written only on success.
    // The copy is bounded by the module buffer and truncated to the protocol buffer.
    platmod_device_name_t name{};
    prp_error_enum_t result = prp_error_from_platmod_error(platmod_property_device_name_get(platmod, handle, &name));
    if (result == PRP_ERROR_ENUM_NO_ERROR) copy_text(out->value, name, sizeof name);
    return result;
}

prp_error_enum_t prp_property_get_advanced_gaze_output_frequency(PRP_PROPERTY_ARGS,
                                                                 prp_property_advanced_gaze_output_frequency_t* out) {
    return get_and_store<float>(
        [&](float* v) { return platmod_property_advanced_gaze_output_frequency_get(platmod, handle, v); },
        [out](float v) { out->value = v; });
}

prp_error_enum_t prp_property_get_lens_configuration(PRP_PROPERTY_ARGS, prp_property_lens_configuration_t* out) {
    return get_and_store<platmod_lens_configuration_t>(
        [&](platmod_lens_configuration_t* v) { return platmod_property_lens_configuration_get(platmod, handle, v); },
        [out](const platmod_lens_configuration_t& v) {
            // The protocol side is one flat array: left fills values[0..2] and right fills
            // values[3..5].
            copy_xyz(v.left, &out->values[0]);
            copy_xyz(v.right, &out->values[3]);
        });
}

prp_error_enum_t prp_property_get_hardware_configuration(PRP_PROPERTY_ARGS,
                                                         prp_property_hardware_configuration_t* out) {
    return get_and_store<platmod_hardware_configuration_t>(
        [&](platmod_hardware_configuration_t* v) {
            return platmod_property_hardware_configuration_get(platmod, handle, v);
        },
        [out](const platmod_hardware_configuration_t& v) {
            // unit_count is passed on as reported, while at most four units are copied; a negative
            // count copies none.
            out->unit_count = v.unit_count;
            for (int32_t i = 0; i < std::clamp(v.unit_count, 0, 4); ++i) copy_hardware_unit(v.units[i], &out->units[i]);
            // item_count follows the same rule with a bound of 40 items.
            out->item_count = v.item_count;
            memcpy(out->items, v.items, sizeof(v.items[0]) * static_cast<size_t>(std::clamp(v.item_count, 0, 40)));
            // Module values 0 to 2 shift up by one to 1 to 3, and anything else becomes 0. For
            // example, 2 gives 3 and -1 gives 0.
            out->value = (v.value >= 0 && v.value <= 2) ? static_cast<uint32_t>(v.value) + 1 : 0;
        });
}

prp_error_enum_t prp_property_get_face_id_state(PRP_PROPERTY_ARGS, prp_property_face_id_state_t* out) {
    // Two module reads, status first. Either failure returns before any write, so out is untouched
    // unless both succeed.
    platmod_face_id_status_t status = 0;
    prp_error_enum_t result =
        prp_error_from_platmod_error(platmod_property_face_id_status_get(platmod, handle, &status));
    if (result != PRP_ERROR_ENUM_NO_ERROR) return result;
    platmod_face_id_parameters_t parameters{};
    result = prp_error_from_platmod_error(platmod_property_face_id_parameters_get(platmod, handle, &parameters));
    if (result != PRP_ERROR_ENUM_NO_ERROR) return result;
    out->values[0] = parameters.value;
    // Status 0 to 4 maps to 1 to 5, and any other value to 0. For example, status 4 gives 5.
    out->values[1] = (status >= 0 && status <= 4) ? static_cast<uint32_t>(status) + 1 : 0;
    return result;
}

prp_error_enum_t prp_property_get_face_id_parameters(PRP_PROPERTY_ARGS, prp_property_face_id_parameters_t* out) {
    return get_and_store<platmod_face_id_parameters_t>(
        [&](platmod_face_id_parameters_t* v) { return platmod_property_face_id_parameters_get(platmod, handle, v); },
        [out](const platmod_face_id_parameters_t& v) { out->value = v.value; });
}

prp_error_enum_t prp_property_get_track_box_combined_gaze(PRP_PROPERTY_ARGS,
                                                          prp_property_track_box_combined_gaze_t* out) {
    return get_and_store<platmod_track_box_t>(
        [&](platmod_track_box_t* v) { return platmod_property_track_box_get(platmod, handle, v); },
        [out](const platmod_track_box_t& v) {
            // The track box has eight corners, copied in the module's order.
            for (int i = 0; i < 8; ++i) copy_xyz(v.corners[i], out->corners[i]);
        });
}

prp_error_enum_t prp_property_get_enabled_eye(PRP_PROPERTY_ARGS, prp_property_enabled_eye_t* out) {
    return get_and_store<platmod_enabled_eye_t>(
        [&](platmod_enabled_eye_t* v) { return platmod_property_enabled_eye_get(platmod, handle, v); },
        [out](platmod_enabled_eye_t v) {
            // Left maps to 1, right to 2 and both to 0. An unlisted module value leaves out->value
            // as it was, even though the call reports success.
            switch (v) {
                case PLATMOD_ENABLED_EYE_LEFT: out->value = 1; break;
                case PLATMOD_ENABLED_EYE_RIGHT: out->value = 2; break;
                case PLATMOD_ENABLED_EYE_BOTH: out->value = 0; break;
                default: break;
            }
        });
}

prp_error_enum_t prp_property_get_display_id(PRP_PROPERTY_ARGS, prp_property_display_id_t* out) {
    // The id text is truncated to the protocol buffer and always terminated.
    return get_and_store<platmod_display_id_t>(
        [&](platmod_display_id_t* v) { return platmod_property_display_id_get(platmod, handle, v); },
        [out](const platmod_display_id_t& v) { copy_text(out->value, v.text, sizeof v.text); });
}

prp_error_enum_t prp_property_get_calibration_stimulus_points(PRP_PROPERTY_ARGS,
                                                              prp_property_calibration_stimulus_points_t* out) {
    // Points are copied as raw bytes between the two struct types, so their sizes must agree; this
    // assertion stops the build otherwise.
    static_assert(sizeof(platmod_calibration_stimulus_point_t) == sizeof(prp_calibration_stimulus_point_t));
    return get_and_store<platmod_calibration_stimulus_points_t>(
        [&](platmod_calibration_stimulus_points_t* v) {
            return platmod_property_calibration_stimulus_points_get(platmod, handle, v);
        },
        [out](const platmod_calibration_stimulus_points_t& v) {
            // count is passed on as reported; at most 32 points are copied and a negative count
            // copies none.
            out->count = v.count;
            memcpy(out->points, v.points, sizeof(v.points[0]) * static_cast<size_t>(std::clamp(v.count, 0, 32)));
        });
}

prp_error_enum_t prp_property_get_faults(PRP_PROPERTY_ARGS, prp_property_faults_t* out) {
    // Fault text is truncated to the protocol buffer and always terminated.
    return get_and_store<platmod_faults_t>(
        [&](platmod_faults_t* v) { return platmod_property_faults_get(platmod, handle, v); },
        [out](const platmod_faults_t& v) { copy_text(out->value, v.text, sizeof v.text); });
}

prp_error_enum_t prp_property_get_warnings(PRP_PROPERTY_ARGS, prp_property_warnings_t* out) {
    // Warning text is truncated and terminated the same way as faults.
    return get_and_store<platmod_warnings_t>(
        [&](platmod_warnings_t* v) { return platmod_property_warnings_get(platmod, handle, v); },
        [out](const platmod_warnings_t& v) { copy_text(out->value, v.text, sizeof v.text); });
}

prp_error_enum_t prp_property_get_lens_configuration_extended(PRP_PROPERTY_ARGS,
                                                              prp_property_lens_configuration_extended_t* out) {
    // A raw copy sized by the protocol field, with no per-element translation.
    return get_and_store<platmod_lens_configuration_extended_t>(
        [&](platmod_lens_configuration_extended_t* v) {
            return platmod_property_lens_configuration_extended_get(platmod, handle, v);
        },
        [out](const platmod_lens_configuration_extended_t& v) { memcpy(out->values, v.values, sizeof out->values); });
}

prp_error_enum_t prp_property_set_display_area(PRP_PROPERTY_ARGS, const prp_property_display_area_t* value) {
    // Aggregate order must match the module struct's field order: top left, top right, bottom
    // left.
    platmod_display_area_t area{to_xyz(value->top_left), to_xyz(value->top_right), to_xyz(value->bottom_left)};
    return prp_error_from_platmod_error(platmod_property_display_area_set(platmod, handle, &area));
}

prp_error_enum_t prp_property_set_power_save_active(PRP_PROPERTY_ARGS, const prp_property_power_save_active_t* value) {
    // true is sent as 1 and false as 0, the inverse of the get side.
    return prp_error_from_platmod_error(
        platmod_property_power_save_active_set(platmod, handle, to_platmod_bool(value->value)));
}

prp_error_enum_t prp_property_set_remote_wake_active(PRP_PROPERTY_ARGS,
                                                     const prp_property_remote_wake_active_t* value) {
    return prp_error_from_platmod_error(
        platmod_property_remote_wake_active_set(platmod, handle, to_platmod_bool(value->value)));
}

prp_error_enum_t prp_property_set_device_paused(PRP_PROPERTY_ARGS, const prp_property_device_paused_t* value) {
    return prp_error_from_platmod_error(
        platmod_property_device_paused_set(platmod, handle, to_platmod_bool(value->value)));
}

prp_error_enum_t prp_property_set_device_name(PRP_PROPERTY_ARGS, const prp_property_device_name_t* value) {
    // The zeroed buffer plus copy_text keeps the name terminated and truncated to fit the module
    // buffer.
    platmod_device_name_t name{};
    copy_text(name, value->value, sizeof value->value);
    return prp_error_from_platmod_error(platmod_property_device_name_set(platmod, handle, &name));
}

prp_error_enum_t prp_property_set_advanced_gaze_output_frequency(
    PRP_PROPERTY_ARGS, const prp_property_advanced_gaze_output_frequency_t* value) {
    return prp_error_from_platmod_error(
        platmod_property_advanced_gaze_output_frequency_set(platmod, handle, value->value));
}

prp_error_enum_t prp_property_set_lens_configuration(PRP_PROPERTY_ARGS,
                                                     const prp_property_lens_configuration_t* value) {
    // The same flat layout as the get: values[0..2] is left and values[3..5] is right.
    platmod_lens_configuration_t lens{to_xyz(&value->values[0]), to_xyz(&value->values[3])};
    return prp_error_from_platmod_error(platmod_property_lens_configuration_set(platmod, handle, &lens));
}

prp_error_enum_t prp_property_set_face_id_parameters(PRP_PROPERTY_ARGS,
                                                     const prp_property_face_id_parameters_t* value) {
    platmod_face_id_parameters_t parameters{value->value};
    return prp_error_from_platmod_error(platmod_property_face_id_parameters_set(platmod, handle, &parameters));
}

prp_error_enum_t prp_property_set_enabled_eye(PRP_PROPERTY_ARGS, const prp_property_enabled_eye_t* value) {
    // 1 means left and 2 means right; anything else, such as 0 or 7, sends both eyes. This mirrors
    // the get's mapping.
    platmod_enabled_eye_t eye = value->value == 1   ? PLATMOD_ENABLED_EYE_LEFT
                                : value->value == 2 ? PLATMOD_ENABLED_EYE_RIGHT
                                                    : PLATMOD_ENABLED_EYE_BOTH;
    return prp_error_from_platmod_error(platmod_property_enabled_eye_set(platmod, handle, eye));
}

prp_error_enum_t prp_property_set_display_id(PRP_PROPERTY_ARGS, const prp_property_display_id_t* value) {
    platmod_display_id_t current{};
    prp_error_enum_t result = prp_error_from_platmod_error(platmod_property_display_id_get(platmod, handle, &current));
    if (result != PRP_ERROR_ENUM_NO_ERROR) return result;
    // The new id starts zeroed, and its text is truncated to the module buffer with a terminator.
    platmod_display_id_t id{};
    copy_text(id.text, value->value, sizeof value->value);
    return prp_error_from_platmod_error(platmod_property_display_id_set(platmod, handle, &id));
}

prp_error_enum_t prp_property_set_lens_configuration_extended(PRP_PROPERTY_ARGS,
                                                              const prp_property_lens_configuration_extended_t* value) {
    // Zeroed first, then filled with a copy sized by the module field.
    platmod_lens_configuration_extended_t lens{};
    memcpy(lens.values, value->values, sizeof lens.values);
    return prp_error_from_platmod_error(platmod_property_lens_configuration_extended_set(platmod, handle, &lens));
}
