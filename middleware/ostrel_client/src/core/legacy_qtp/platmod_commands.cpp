// The device commands: calibration, custom command, time stamp and the
// maintenance requests, forwarded to the tracker client with each command's
// own result table.
#include "platmod_internal.h"

// Implements the device command entry points by forwarding each one to the tracker client and
// turning the tracker result into a module error through that command's own result table. Each
// command checks its handle and pointers first, and calls the tracker only when those checks pass.
// The shared mapped helper logs every failure with the calling command's line and name.
// Calibration start and stop also record the calibration state under the state mutex. Eye values
// are shifted by one in each direction, and callback data reaches the caller through a
// receiver_adapter that exists only on the stack.
#define PLATMOD_HANDLE_ARGS platmod_t *platmod, platmod_device_handle_t

namespace {

// Tag that every log line from these commands carries, so their failures can be told apart in a
// shared log.
constexpr const char* UNIT = "platmod_legacy";

// Short aliases that keep each result table row to a single readable line.
constexpr platmod_error_t OK = PLATMOD_ERROR_NO_ERROR;
constexpr platmod_error_t INTERNAL = PLATMOD_ERROR_INTERNAL;
constexpr platmod_error_t PARAMETER = PLATMOD_ERROR_INVALID_PARAMETER;
constexpr platmod_error_t UNSUPPORTED = PLATMOD_ERROR_NOT_SUPPORTED;
constexpr platmod_error_t CONNECTION = PLATMOD_ERROR_CONNECTION_FAILED;
constexpr platmod_error_t IN_PROGRESS = PLATMOD_ERROR_CALIBRATION_IN_PROGRESS;
constexpr platmod_error_t NOT_STARTED = PLATMOD_ERROR_CALIBRATION_NOT_STARTED;
constexpr platmod_error_t FAILED = PLATMOD_ERROR_OPERATION_FAILED;

using command_map = platmod_tracker_map<platmod_error_t>;

// Columns: tracker errors 0 to 10, then any other.
constexpr command_map START_MAP{
    {OK, INTERNAL, INTERNAL, INTERNAL, CONNECTION, INTERNAL, INTERNAL, INTERNAL, CONNECTION, IN_PROGRESS, INTERNAL},
    INTERNAL};
// Stop differs from start only in column 9, which gives NOT_STARTED where start gives IN_PROGRESS.
constexpr command_map STOP_MAP{
    {OK, INTERNAL, INTERNAL, INTERNAL, CONNECTION, INTERNAL, INTERNAL, INTERNAL, CONNECTION, NOT_STARTED, INTERNAL},
    INTERNAL};
// A reference, not a copy: any edit to STOP_MAP also changes how calibration clear reports its
// results.
constexpr const command_map& CLEAR_MAP = STOP_MAP;
// Also used by compute_and_apply and the per-eye commands, so editing this row changes all of them
// together.
constexpr command_map POINT_MAP{
    {OK, INTERNAL, INTERNAL, PARAMETER, CONNECTION, INTERNAL, INTERNAL, FAILED, CONNECTION, NOT_STARTED, INTERNAL},
    INTERNAL};
// Unlike the calibration tables, columns 1 and 2 map to CONNECTION and UNSUPPORTED instead of
// INTERNAL.
constexpr command_map RETRIEVE_MAP{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, CONNECTION, INTERNAL, INTERNAL, FAILED, CONNECTION, INTERNAL, INTERNAL},
    INTERNAL};
// Column 9 gives IN_PROGRESS, as in START_MAP, instead of the NOT_STARTED used by the point table.
constexpr command_map APPLY_MAP{
    {OK, FAILED, INTERNAL, FAILED, CONNECTION, INTERNAL, INTERNAL, FAILED, CONNECTION, IN_PROGRESS, INTERNAL},
    INTERNAL};
// Identical to TIMESTAMP_MAP except column 6, which gives FAILED here and INTERNAL there.
constexpr command_map CUSTOM_MAP{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, CONNECTION, INTERNAL, FAILED, FAILED, CONNECTION, INTERNAL, INTERNAL},
    INTERNAL};
constexpr command_map TIMESTAMP_MAP{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, CONNECTION, INTERNAL, INTERNAL, FAILED, CONNECTION, INTERNAL, INTERNAL},
    INTERNAL};

// Works only where a variable named platmod is in scope, which is why every command checks platmod
// for null before its first LOGGED call.
#define LOGGED(error) PLATMOD_LOGGED(platmod, UNIT, (error))

// Maps a tracker result and logs a failure with the name of what is returned.
platmod_error_t mapped(platmod_t* platmod, const command_map& map, tracker_error_t error, int line,
                       const char* function) {
    // Receives the error that platmod_tracker_missing chooses when no tracker is available.
    platmod_error_t missing = OK;
    // The missing-tracker check comes before the success test, so a successful code is never
    // trusted when no tracker exists.
    if (platmod_tracker_missing(platmod, &missing, line, function)) return missing;
    // Success returns at once and logs nothing, so only failures reach the table lookup and the
    // log.
    if (error == TRACKER_ERROR_NO_ERROR) return OK;
    // Logs the mapped error, not the raw tracker code; for example, tracker error 4 through
    // START_MAP is logged and returned as CONNECTION.
    return platmod_logged(platmod, UNIT, map(error), line, function);
}
// Captures __LINE__ and __func__ at the call site, so the log names the command function rather
// than mapped itself.
#define MAPPED(map, error) mapped(platmod, (map), (error), __LINE__, __func__)

// Writes the flag under state_mutex so that readers of the device status never see it
// half-updated.
void set_calibration_active(platmod_t* platmod, uint32_t active) {
    platmod_lock state(platmod->state_mutex);
    platmod->device.status.calibration_active = active;
}

// Adds one to a module eye value; a value outside LEFT to BOTH gives false, and the caller then
// reports INTERNAL, not PARAMETER.
bool tracker_eye(platmod_enabled_eye_t eye, tracker_enabled_eye_t* out) {
    if (eye < PLATMOD_ENABLED_EYE_LEFT || eye > PLATMOD_ENABLED_EYE_BOTH) return false;
    *out = static_cast<tracker_enabled_eye_t>(eye + 1);
    return true;
}

// The eye the device answered with; false for a value outside 1 to 3.
bool module_eye(tracker_enabled_eye_t eye, platmod_enabled_eye_t* out) {
    if (eye < TRACKER_ENABLED_EYE_FIRST || eye > TRACKER_ENABLED_EYE_BOTH) return false;
    *out = static_cast<platmod_enabled_eye_t>(eye - 1);
    return true;
}

// Bundles the caller's receiver and context so they fit through the tracker's single user_data
// pointer.
struct receiver_adapter {
    platmod_data_receiver_t receiver;
    void* user_data;
};

// Trampoline passed to the tracker: it unpacks the adapter and hands the data and size on to the
// caller's receiver unchanged.
void hand_on(const void* data, size_t size, void* user_data) {
    const auto* adapter = static_cast<const receiver_adapter*>(user_data);
    adapter->receiver(data, size, adapter->user_data);
}

}  // namespace

extern "C" {

platmod_error_t platmod_command_calibration_start(PLATMOD_HANDLE_ARGS) {
    // A null platmod returns PARAMETER without a log entry, because logging needs the platmod it
    // would be reporting on.
    if (platmod == nullptr) return PARAMETER;
    const platmod_error_t result = MAPPED(START_MAP, tracker_calibration_start(platmod->tracker));
    // Set here, not by the notification that follows: a caller may ask at once.
    if (result == OK) set_calibration_active(platmod, 1);
    return result;
}

platmod_error_t platmod_command_calibration_stop(PLATMOD_HANDLE_ARGS) {
    if (platmod == nullptr) return PARAMETER;
    const platmod_error_t result = MAPPED(STOP_MAP, tracker_calibration_stop(platmod->tracker));
    // Clears the flag only on success; a failed stop leaves calibration marked active.
    if (result == OK) set_calibration_active(platmod, 0);
    return result;
}

platmod_error_t platmod_command_calibration_clear(PLATMOD_HANDLE_ARGS) {
    if (platmod == nullptr) return PARAMETER;
    return MAPPED(CLEAR_MAP, tracker_calibration_clear(platmod->tracker));
}

platmod_error_t platmod_command_calibration_collect_data_2d(PLATMOD_HANDLE_ARGS, float x, float y) {
    if (platmod == nullptr) return PARAMETER;
    return MAPPED(POINT_MAP, tracker_calibration_add_point(platmod->tracker, x, y));
}

platmod_error_t platmod_command_calibration_discard_data_2d(PLATMOD_HANDLE_ARGS, float x, float y) {
    if (platmod == nullptr) return PARAMETER;
    return MAPPED(POINT_MAP, tracker_calibration_remove_point(platmod->tracker, x, y));
}

platmod_error_t platmod_command_calibration_collect_data_3d(PLATMOD_HANDLE_ARGS, float x, float y, float z) {
    if (platmod == nullptr) return PARAMETER;
    return MAPPED(POINT_MAP, tracker_calibration_add_point_3d(platmod->tracker, x, y, z));
}

platmod_error_t platmod_command_calibration_discard_data_3d(PLATMOD_HANDLE_ARGS, float x, float y, float z) {
    if (platmod == nullptr) return PARAMETER;
    return MAPPED(POINT_MAP, tracker_calibration_remove_point_3d(platmod->tracker, x, y, z));
}

platmod_error_t platmod_command_calibration_compute_and_apply(PLATMOD_HANDLE_ARGS) {
    if (platmod == nullptr) return PARAMETER;
    return MAPPED(POINT_MAP, tracker_calibration_compute_and_apply(platmod->tracker));
}

platmod_error_t platmod_command_calibration_collect_data_per_eye_2d(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_t eye,
                                                                    platmod_enabled_eye_t* out_eye, float x,
                                                                    float y) {
    if (platmod == nullptr) return PARAMETER;
    // Checked before the tracker call, so a command that cannot report its eye is never sent.
    if (out_eye == nullptr) return LOGGED(PARAMETER);
    tracker_enabled_eye_t sent;
    if (!tracker_eye(eye, &sent)) return LOGGED(INTERNAL);
    // Starts at BOTH, so if the tracker leaves it unchanged, module_eye maps it back to the
    // module's BOTH value.
    tracker_enabled_eye_t answered = TRACKER_ENABLED_EYE_BOTH;
    const platmod_error_t result =
        MAPPED(POINT_MAP, tracker_calibration_add_point_per_eye(platmod->tracker, x, y, sent, &answered));
    if (result != OK) return result;
    // A successful tracker call still fails with INTERNAL when the answered eye is outside the
    // accepted range.
    if (!module_eye(answered, out_eye)) return LOGGED(INTERNAL);
    return OK;
}

platmod_error_t platmod_command_calibration_discard_data_per_eye_2d(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_t eye,
                                                                    float x, float y) {
    if (platmod == nullptr) return PARAMETER;
    tracker_enabled_eye_t sent;
    if (!tracker_eye(eye, &sent)) return LOGGED(INTERNAL);
    return MAPPED(POINT_MAP, tracker_calibration_remove_point_per_eye(platmod->tracker, x, y, sent));
}

platmod_error_t platmod_command_calibration_compute_and_apply_per_eye(PLATMOD_HANDLE_ARGS,
                                                                      platmod_enabled_eye_t* out_eye) {
    if (platmod == nullptr) return PARAMETER;
    if (out_eye == nullptr) return LOGGED(PARAMETER);
    tracker_enabled_eye_t answered = TRACKER_ENABLED_EYE_BOTH;
    const platmod_error_t result =
        MAPPED(POINT_MAP, tracker_calibration_compute_and_apply_per_eye(platmod->tracker, &answered));
    if (result != OK) return result;
    if (!module_eye(answered, out_eye)) return LOGGED(INTERNAL);
    return OK;
}

platmod_error_t platmod_command_calibration_retrieve(PLATMOD_HANDLE_ARGS, platmod_data_receiver_t receiver,
                                                     void* user_data) {
    if (platmod == nullptr) return PARAMETER;
    if (receiver == nullptr) return LOGGED(PARAMETER);
    // Lives on this call's stack, so it is valid only until the command returns.
    receiver_adapter adapter{receiver, user_data};
    return MAPPED(RETRIEVE_MAP, tracker_calibration_retrieve(platmod->tracker, hand_on, &adapter));
}

platmod_error_t platmod_command_calibration_apply(PLATMOD_HANDLE_ARGS, const void* data, size_t size) {
    if (platmod == nullptr) return PARAMETER;
    // Empty or null calibration data is refused with PARAMETER before the tracker is contacted.
    if (data == nullptr || size == 0) return LOGGED(PARAMETER);
    return MAPPED(APPLY_MAP, tracker_calibration_apply(platmod->tracker, data, size));
}

platmod_error_t platmod_command_custom_command(PLATMOD_HANDLE_ARGS, int32_t command, const void* data, size_t size,
                                               platmod_data_receiver_t receiver, void* user_data) {
    if (platmod == nullptr) return PARAMETER;
    // Only command 0 is accepted; any other number is logged and refused before the receiver is
    // checked.
    if (command != 0) return LOGGED(UNSUPPORTED);
    if (receiver == nullptr) return LOGGED(PARAMETER);
    receiver_adapter adapter{receiver, user_data};
    const tracker_error_t error = tracker_send_custom_command(platmod->tracker, data, size, hand_on, &adapter);
    // Adds a line naming the allocation failure itself, and MAPPED then logs the mapped error as
    // well, so this case produces two log lines.
    if (error == TRACKER_ERROR_ALLOCATION_FAILED)
        internal_logf(platmod->api, LOGGING_LEVEL_ERROR, "%s(%i): error \"%s\" in function \"%s\"", UNIT, __LINE__,
                      "ALLOCATION FAILED", __func__);
    return MAPPED(CUSTOM_MAP, error);
}

platmod_error_t platmod_command_timestamp_get(PLATMOD_HANDLE_ARGS, int64_t* out_us) {
    if (platmod == nullptr) return PARAMETER;
    if (out_us == nullptr) return LOGGED(PARAMETER);
    tracker_timesync_t sample{};
    const platmod_error_t result = MAPPED(TIMESTAMP_MAP, tracker_timesync(platmod->tracker, &sample));
    // out_us is written only on success; on any error the caller's value is left untouched.
    if (result == OK) *out_us = sample.device_time;
    return result;
}

platmod_error_t platmod_command_force_frame_sequence(PLATMOD_HANDLE_ARGS, int32_t first, int32_t second) {
    if (platmod == nullptr) return PARAMETER;
    // Uses the general converter instead of a table, so neither the missing-tracker check nor
    // mapped's logging applies here.
    return platmod_from_tracker_error(tracker_force_frame_sequence(platmod->tracker, first, second));
}

platmod_error_t platmod_command_set_algo_box_mode(PLATMOD_HANDLE_ARGS, int32_t mode) {
    if (platmod == nullptr) return PARAMETER;
    return platmod_from_tracker_error(tracker_set_algo_box_mode(platmod->tracker, mode));
}

platmod_error_t platmod_command_diagnostic_images_retrieve(PLATMOD_HANDLE_ARGS, platmod_diagnostic_images_receiver_t,
                                                          void*) {
    if (platmod == nullptr) return PARAMETER;
    // The receiver and user data are never used; after the null check, every call is logged and
    // refused.
    return LOGGED(UNSUPPORTED);
}

platmod_error_t platmod_command_log_files_retrieve(PLATMOD_HANDLE_ARGS, platmod_log_files_receiver_t, void*) {
    if (platmod == nullptr) return PARAMETER;
    return LOGGED(UNSUPPORTED);
}

// Face identification is a feature of other device families: callers ask
// every device, so the refusal is not an error worth a line.
platmod_error_t platmod_command_face_id_enroll_clear(platmod_t*, platmod_device_handle_t, const uint32_t*) { return UNSUPPORTED; }

// Like enroll_clear, this skips the null check, so it returns UNSUPPORTED even when platmod is
// null.
platmod_error_t platmod_command_face_id_enroll(platmod_t*, platmod_device_handle_t, uint32_t, uint32_t*) { return UNSUPPORTED; }

}  // extern "C"
