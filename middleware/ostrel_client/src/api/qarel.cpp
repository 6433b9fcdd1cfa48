// The library's entry points for devices and the clock: null checks, the
// callback rule, the device core, and its result converted and reported.
#include "qarel.h"

#include <cstring>
#include <initializer_list>

#include "internal.h"
#include "internal_device.h"
#include "internal_device_embedded.h"
#include "platmod.h"
#include "platmod_qtp.h"
#include "property.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

// Unit name passed with every error report from this file.
constexpr const char* UNIT = "qarel";

// Reports at error level with the line and function of the macro's own use, so each report names
// the statement that raised it.
#define REPORT(api, error) report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, __func__)

// One row pairs an error from the device core with the API error it becomes.
struct error_map {
    device_error_t device;
    qarel_error_t qarel;
};

// A linear scan where the first matching row wins; an error with no row becomes
// QAREL_ERROR_INTERNAL. For example, DEVICE_ERROR_NOT_AVAILABLE passed with PROCESS_ERRORS finds
// no row and comes back as internal.
qarel_error_t convert(device_error_t error, const error_map* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].device == error) return rows[i].qarel;
    }
    return QAREL_ERROR_INTERNAL;
}

// Mapping for device_create. Unlike PROCESS_ERRORS, it passes on invalid parameter and not
// available.
constexpr error_map CREATE_ERRORS[] = {
    {DEVICE_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR},
    {DEVICE_ERROR_INTERNAL, QAREL_ERROR_INTERNAL},
    {DEVICE_ERROR_INVALID_PARAMETER, QAREL_ERROR_INVALID_PARAMETER},
    {DEVICE_ERROR_CONNECTION_FAILED, QAREL_ERROR_CONNECTION_FAILED},
    {DEVICE_ERROR_ALLOCATION_FAILED, QAREL_ERROR_ALLOCATION_FAILED},
    {DEVICE_ERROR_CONNECTION_FAILED_DRIVER, QAREL_ERROR_CONNECTION_FAILED_DRIVER},
    {DEVICE_ERROR_NOT_AVAILABLE, QAREL_ERROR_NOT_AVAILABLE},
    {DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS},
};

// Mapping for process_callbacks. Invalid parameter and not available have no row here, so they
// turn into QAREL_ERROR_INTERNAL.
constexpr error_map PROCESS_ERRORS[] = {
    {DEVICE_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR},
    {DEVICE_ERROR_INTERNAL, QAREL_ERROR_INTERNAL},
    {DEVICE_ERROR_CONNECTION_FAILED, QAREL_ERROR_CONNECTION_FAILED},
    {DEVICE_ERROR_ALLOCATION_FAILED, QAREL_ERROR_ALLOCATION_FAILED},
    {DEVICE_ERROR_CONNECTION_FAILED_DRIVER, QAREL_ERROR_CONNECTION_FAILED_DRIVER},
    {DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS},
};

// Takes the row count from the array type, so a caller cannot pass a count that disagrees with the
// table.
template <size_t N>
qarel_error_t convert(device_error_t error, const error_map (&rows)[N]) {
    return convert(error, rows, N);
}

}  // namespace

// Checks run in a fixed order: the API, then the out pointer and field of use, then the callback
// rule, and only then device_create. Any failure after the API check is reported through that API.
qarel_error_t qarel_device_create(qarel_api_t* api, const char* url, qarel_field_of_use_t field_of_use,
                                  qarel_device_t** device) {
    // Without an API there is nothing to report through, so this returns without a report.
    if (api == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    // Only the interactive and analytical fields of use are accepted; any other value is refused
    // like a null out pointer.
    if (device == nullptr || (field_of_use != QAREL_FIELD_OF_USE_INTERACTIVE &&
                              field_of_use != QAREL_FIELD_OF_USE_ANALYTICAL)) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    if (is_callback_in_progress(api)) {
        REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    // The core's error passes through CREATE_ERRORS; an error with no row there becomes internal.
    const qarel_error_t result = convert(device_create(api, device, url, field_of_use), CREATE_ERRORS);
    if (result != QAREL_ERROR_NO_ERROR) {
        // A firmware upgrade in progress is reported at info level; every other failure is
        // reported at error level.
        report_qarel_error(api, result,
                           result == QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS ? QAREL_LOG_LEVEL_INFO
                                                                              : QAREL_LOG_LEVEL_ERROR,
                           UNIT, __LINE__, __func__);
    }
    return result;
}

// Refused while a callback is in progress. device_destroy is called without taking the API mutex
// here.
qarel_error_t qarel_device_destroy(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) {
        REPORT(device->api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    device_destroy(device);
    return QAREL_ERROR_NO_ERROR;
}

// Takes neither the callback check nor the API mutex, so it can run while another call on the
// device is busy.
qarel_error_t qarel_device_interrupt(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    // Without the API mutex, which the request it cuts short holds.
    device_interrupt(device);
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_device_reconnect(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (is_callback_in_progress(api)) {
        REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    // Set on both branches inside the block, and read only after the mutex and reconnect scope are
    // released.
    device_error_t error;
    {
        // The mutex and the reconnect scope last for the whole block and are released before any
        // report is made.
        held hold(device->api_mutex);
        reconnect_scope reconnecting(device);
        // A legacy device's own link comes back first: the service behind the
        // client only answers for what its module can reach.
        if (device_is_embedded(device) && platmod_reconnect(device_platmod(device)) != PLATMOD_ERROR_NO_ERROR) {
            // When the module's own reconnect fails, device_reconnect is not tried at all.
            error = DEVICE_ERROR_CONNECTION_FAILED;
        } else {
            error = device_reconnect(device);
        }
    }
    if (error == DEVICE_ERROR_NO_ERROR) return QAREL_ERROR_NO_ERROR;
    // Every failure other than a firmware upgrade collapses to connection failed, whatever the
    // core returned.
    const qarel_error_t result = error == DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS
                                     ? QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS
                                     : QAREL_ERROR_CONNECTION_FAILED;
    REPORT(api, result);
    return result;
}

// Returns not supported when the device's command list lacks the timestamp command; the check and
// the sync share one hold of the API mutex.
qarel_error_t qarel_update_timesync(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (is_callback_in_progress(api)) {
        REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    qarel_error_t result;
    {
        // A reconnect replaces the command list under this mutex.
        held hold(device->api_mutex);
        if (!command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET)) {
            result = QAREL_ERROR_NOT_SUPPORTED;
        } else {
            prp_client_timesync_data_t data{};
            // The core's timesync result is converted by qarel_error_from_timesync and then
            // reported after the mutex is released.
            result = qarel_error_from_timesync(device_timesync(api, &device->timesync, device->client, &data));
        }
    }
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

// Has no callback check and takes no device mutex; it only needs the API to read the clock.
qarel_error_t qarel_system_clock(qarel_api_t* api, int64_t* time_stamp_us) {
    if (api == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (time_stamp_us == nullptr) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    internal_system_clock(api, time_stamp_us);
    return QAREL_ERROR_NO_ERROR;
}

namespace {

// Reports only failures and returns the error unchanged, so RETURN_REPORTED returns success
// silently. The line and function belong to the caller.
qarel_error_t reported(const qarel_api_t* api, qarel_error_t error, int line, const char* function) {
    if (error != QAREL_ERROR_NO_ERROR) report_qarel_error(api, error, QAREL_LOG_LEVEL_ERROR, UNIT, line, function);
    return error;
}
#define RETURN_REPORTED(api, error) return reported((api), (error), __LINE__, __func__)

// Indexed by qarel_state_t; PRP_PROPERTY_ENUM_INVALID for the text states.
constexpr prp_property_enum_t STATE_PROPERTIES[] = {
    PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, PRP_PROPERTY_ENUM_DEVICE_PAUSED,
    PRP_PROPERTY_ENUM_EXCLUSIVE_MODE,    PRP_PROPERTY_ENUM_INVALID,            PRP_PROPERTY_ENUM_INVALID,
    PRP_PROPERTY_ENUM_CALIBRATION_ID,    PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE,
};

// A negative state or one past the eight table entries gives INVALID. The two text states also
// give INVALID through the table, so get_state refuses them. For example, state 4 gives INVALID,
// which get_state turns into an invalid parameter error.
prp_property_enum_t prp_property_from_qarel_state(qarel_state_t state) {
    if (state < 0 || static_cast<size_t>(state) >= sizeof STATE_PROPERTIES / sizeof STATE_PROPERTIES[0]) {
        return PRP_PROPERTY_ENUM_INVALID;
    }
    return STATE_PROPERTIES[state];
}

// Carries the request into the property callback and brings back whether the stored value was of
// the other kind.
struct state_read {
    qarel_state_t state;
    bool want_uint;
    uint32_t* out;
    bool wrong_kind;
};

// Only the calibration id is read as a number; every other state is read as a flag through the
// union's power_save_active member and stored as 0 or 1. On a kind mismatch, out is left
// untouched. For example, asking for QAREL_STATE_CALIBRATION_ID through the bool getter sets
// wrong_kind.
void receive_state(const prp_property_union_t* value, void* user) {
    auto* read = static_cast<state_read*>(user);
    const bool is_uint = read->state == QAREL_STATE_CALIBRATION_ID;
    if (is_uint != read->want_uint) {
        read->wrong_kind = true;
        return;
    }
    *read->out = is_uint ? value->calibration_id.value : (value->power_save_active.value ? 1u : 0u);
}

// A null device returns unreported. A bad out pointer or state is reported with the public
// getter's line and function, which are passed down.
qarel_error_t get_state(qarel_device_t* device, qarel_state_t state, uint32_t* out, bool want_uint, int line,
                        const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    const prp_property_enum_t property = prp_property_from_qarel_state(state);
    if (out == nullptr || property == PRP_PROPERTY_ENUM_INVALID) {
        return reported(api, QAREL_ERROR_INVALID_PARAMETER, line, function);
    }
    state_read read{state, want_uint, out, false};
    qarel_error_t result = qarel_property_get(device, property, receive_state, &read);
    // A kind mismatch overrides the property read's result, even a success.
    if (read.wrong_kind) result = QAREL_ERROR_INVALID_PARAMETER;
    return reported(api, result, line, function);
}

// True only when every listed command is supported; an empty list gives true.
bool offers_commands(const qarel_device_t* device, std::initializer_list<prp_command_enum_t> commands) {
    for (prp_command_enum_t c : commands) {
        if (!command_supported(device, c)) return false;
    }
    return true;
}

// Asks whether the wearable compound stream lists the given stream number, which is cast to a
// stream enum.
bool wearable_lists(const qarel_device_t* device, uint32_t stream) {
    return compound_lists_stream(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE, static_cast<prp_stream_enum_t>(stream));
}

// The platform-runtime route's answer for one capability selector.
bool capability_of(const qarel_device_t* device, int32_t selector) {
    // Index is selector minus 10: selector 10 asks for stream 12, and selector 18 asks for stream
    // 25.
    constexpr uint32_t WEARABLE_MEMBERS[] = {12, 13, 14, 15, 17, 20, 21, 24, 25};  // selectors 10 to 18
    // Selectors 3 and 6, and any selector above 18, fall to the default and give false.
    switch (selector) {
    case 0: return property_set_supported(device, PRP_PROPERTY_ENUM_DISPLAY_AREA);
    case 1: return offers_commands(device, {static_cast<prp_command_enum_t>(11), static_cast<prp_command_enum_t>(13),
                                            PRP_COMMAND_ENUM_CALIBRATION_START, PRP_COMMAND_ENUM_CALIBRATION_STOP,
                                            static_cast<prp_command_enum_t>(16)});
    case 2: return offers_commands(device, {static_cast<prp_command_enum_t>(12), static_cast<prp_command_enum_t>(14),
                                            PRP_COMMAND_ENUM_CALIBRATION_START, PRP_COMMAND_ENUM_CALIBRATION_STOP,
                                            static_cast<prp_command_enum_t>(16)});
    case 4: return offers_commands(device, {static_cast<prp_command_enum_t>(28), static_cast<prp_command_enum_t>(29),
                                            PRP_COMMAND_ENUM_CALIBRATION_START, PRP_COMMAND_ENUM_CALIBRATION_STOP,
                                            static_cast<prp_command_enum_t>(30)});
    case 5: return wearable_lists(device, 16);
    case 7: return compound_lists_stream(device, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
                                         PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY);
    case 8: return compound_lists_stream(device, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
                                         PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z);
    case 9: {
        const auto& r = device->connect_response;
        // Only the first 34 entries are scanned, however large stream_count is; a negative count
        // scans nothing.
        const int32_t count = r.stream_count < 34 ? r.stream_count : 34;
        for (int32_t i = 0; i < count; ++i) {
            if (r.streams[i] == PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE) return true;
        }
        return false;
    }
    default:
        if (selector >= 10 && selector <= 18) return wearable_lists(device, WEARABLE_MEMBERS[selector - 10]);
        return false;
    }
}

// strnlen stops at in_size, so an unterminated source is read no further than its array. A text
// needing N or more characters is refused, which keeps room for the terminator. With N = 16, 15
// characters fit and 16 do not; on refusal, out is untouched.
template <size_t N>
bool copy_checked(char (&out)[N], const char* in, size_t in_size) {
    const size_t n = strnlen(in, in_size);
    if (n >= N) return false;
    std::memcpy(out, in, n);
    out[n] = '\0';
    return true;
}

}  // namespace

// Every pointer is checked before any API is read. All devices must share the first device's API,
// and conflicts are reported through that API.
qarel_error_t qarel_wait_for_callbacks(int32_t device_count, qarel_device_t** devices) {
    if (device_count < 1 || devices == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    for (int32_t i = 0; i < device_count; ++i) {
        if (devices[i] == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    }
    const qarel_api_t* api = devices[0]->api;
    for (int32_t i = 1; i < device_count; ++i) {
        if (devices[i]->api != api) RETURN_REPORTED(api, QAREL_ERROR_CONFLICTING_API_INSTANCES);
    }
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    // A core result of 0 means done and 1 means timed out; a timeout is returned unreported, and
    // any other value is reported as internal.
    switch (wait_for_callbacks(device_count, devices, WAIT_FOR_CALLBACKS_TIMEOUT_US, api)) {
    case 0: return QAREL_ERROR_NO_ERROR;
    case 1: return QAREL_ERROR_TIMED_OUT;
    default: RETURN_REPORTED(api, QAREL_ERROR_INTERNAL);
    }
}

qarel_error_t qarel_device_process_callbacks(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    // Runs without the API mutex; the result goes through PROCESS_ERRORS and is reported when it
    // is not success.
    RETURN_REPORTED(api, convert(process_callbacks(device), PROCESS_ERRORS));
}

qarel_error_t qarel_device_clear_callback_buffers(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    // Clearing runs under the API mutex, which keeps it apart from calls that take the mutex.
    held hold(device->api_mutex);
    clear_callback_buffers(device);
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_get_device_info(qarel_device_t* device, qarel_device_info_t* info) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (info == nullptr) RETURN_REPORTED(api, QAREL_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    held hold(device->api_mutex);
    // The connect response is read while the mutex is held, since a reconnect replaces it.
    const prp_command_device_connect_response_t& r = device->connect_response;
    const prp_type_device_info_t& d = r.device_info;
    // Every text must fit before any is copied: a partial record is never handed out.
    qarel_device_info_t copy{};
    // The && chain stops at the first text that does not fit, and the caller's info is left
    // unchanged.
    const bool fits = copy_checked(copy.serial_number, d.text_1, sizeof d.text_1) &&
                      copy_checked(copy.model, d.text_2, sizeof d.text_2) &&
                      copy_checked(copy.generation, d.text_3, sizeof d.text_3) &&
                      copy_checked(copy.firmware_version, d.text_4, sizeof d.text_4) &&
                      copy_checked(copy.text_6, d.text_6, sizeof d.text_6) &&
                      copy_checked(copy.text_7, d.text_7, sizeof d.text_7) &&
                      copy_checked(copy.text_8, d.text_8, sizeof d.text_8) &&
                      copy_checked(copy.text_9, d.text_9, sizeof d.text_9) &&
                      copy_checked(copy.text_5, d.text_5, sizeof d.text_5) &&
                      copy_checked(copy.platform_module_build_version, r.build_version, sizeof r.build_version);
    // A device text too long for the public record is treated as an internal error.
    if (!fits) RETURN_REPORTED(api, QAREL_ERROR_INTERNAL);
    *info = copy;
    return QAREL_ERROR_NO_ERROR;
}

// A null record is reported when there is a device to report through; a null device is never
// reported.
qarel_error_t qarel_get_track_box(qarel_device_t* device, qarel_track_box_t* track_box) {
    if (track_box == nullptr) {
        if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
        RETURN_REPORTED(device->api, QAREL_ERROR_INVALID_PARAMETER);
    }
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    // Only a legacy device's module knows its track box; on a platform-runtime
    // device the dispatcher refuses before calling it.
    const qarel_error_t result = qarel_perform_with_legacy_qtp_platmod(
        device,
        [](platmod_t* platmod, void* out) {
            // The dispatcher passes the caller's record back as void*, and it is restored to its
            // type here.
            return platmod_qtp_get_track_box(platmod, static_cast<qarel_track_box_t*>(out));
        },
        track_box);
    RETURN_REPORTED(device->api, result);
}

// Reads a flag state as 0 or 1; the calibration id is refused with invalid parameter.
qarel_error_t qarel_get_state_bool(qarel_device_t* device, qarel_state_t state, uint32_t* value) {
    return get_state(device, state, value, false, __LINE__, __func__);
}

// Reads the calibration id; flag states are refused with invalid parameter.
qarel_error_t qarel_get_state_uint32(qarel_device_t* device, qarel_state_t state, uint32_t* value) {
    return get_state(device, state, value, true, __LINE__, __func__);
}

qarel_error_t qarel_get_state_string(qarel_device_t* device, qarel_state_t state,
                                     char value[QAREL_STATE_STRING_SIZE]) {
    // Only the faults and warnings states are served here; every other state is refused.
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (value == nullptr || (state != QAREL_STATE_FAULTS && state != QAREL_STATE_WARNINGS)) {
        RETURN_REPORTED(api, QAREL_ERROR_INVALID_PARAMETER);
    }
    // The caller gets a terminated text whatever the result: empty on failure.
    char text[QAREL_STATE_STRING_SIZE] = {};
    const qarel_error_t result =
        state == QAREL_STATE_FAULTS ? qarel_get_faults(device, text) : qarel_get_warnings(device, text);
    // The whole local buffer is copied, so the caller's array is fully written even when the read
    // fails.
    std::memcpy(value, text, sizeof text);
    // Termination is forced in case the callee filled every byte.
    value[QAREL_STATE_STRING_SIZE - 1] = '\0';
    RETURN_REPORTED(api, result);
}

// A negative capability is refused. The answer is preset to not supported, so a module failure
// still leaves a defined value behind.
qarel_error_t qarel_capability_supported(qarel_device_t* device, int32_t capability, qarel_supported_t* supported) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (supported == nullptr || capability < 0) RETURN_REPORTED(api, QAREL_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    held hold(device->api_mutex);
    *supported = QAREL_NOT_SUPPORTED;
    // Combined gaze for head-mounted use and face types: a legacy device's
    // module answers, and its failure is the query's.
    if (device_is_embedded(device) && (capability == 5 || capability == 6)) {
        platmod_t* platmod = device_platmod(device);
        // On a legacy device, capabilities 5 and 6 come only from the module, and its error
        // becomes the call's result. On any other device, 5 asks about wearable stream 16 and 6
        // gives not supported.
        RETURN_REPORTED(api, capability == 5 ? platmod_qtp_capability_supported_combined_gaze_vr(platmod, supported)
                                             : platmod_qtp_capability_supported_face_type(platmod, supported));
    }
    *supported = capability_of(device, capability) ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_stream_supported(qarel_device_t* device, qarel_stream_t stream, qarel_supported_t* supported) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (supported == nullptr || stream < 0) RETURN_REPORTED(api, QAREL_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    held hold(device->api_mutex);
    *supported = supports_stream(device, stream) ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return QAREL_ERROR_NO_ERROR;
}
