// The legacy-only queries, settings and enumerations the client library
// calls directly, with the client library's errors.
#include <cstring>
#include <initializer_list>

#include "platmod_internal.h"
#include "platmod_qtp.h"

namespace {

// Unit name logged with every error from these functions, so their log entries can be told apart
// from other modules'.
constexpr const char* UNIT = "platmod_legacy_qtp";

constexpr qarel_error_t OK = QAREL_ERROR_NO_ERROR;
constexpr qarel_error_t INTERNAL = QAREL_ERROR_INTERNAL;
constexpr qarel_error_t UNSUPPORTED = QAREL_ERROR_NOT_SUPPORTED;
constexpr qarel_error_t UNAVAILABLE = QAREL_ERROR_NOT_AVAILABLE;
constexpr qarel_error_t CONNECTION = QAREL_ERROR_CONNECTION_FAILED;
constexpr qarel_error_t ALLOCATION = QAREL_ERROR_ALLOCATION_FAILED;
constexpr qarel_error_t PARAMETER = QAREL_ERROR_INVALID_PARAMETER;
constexpr qarel_error_t SUBSCRIBED = QAREL_ERROR_ALREADY_SUBSCRIBED;
constexpr qarel_error_t NOT_SUBSCRIBED = QAREL_ERROR_NOT_SUBSCRIBED;
constexpr qarel_error_t FAILED = QAREL_ERROR_OPERATION_FAILED;
constexpr qarel_error_t BUSY = QAREL_ERROR_CALIBRATION_BUSY;

using qarel_map = platmod_tracker_map<qarel_error_t>;

// Columns: tracker errors 0 to 10, then any other.
constexpr qarel_map STANDARD{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, CONNECTION, INTERNAL, ALLOCATION, FAILED, CONNECTION, INTERNAL, INTERNAL},
    INTERNAL};
// Against STANDARD, only tracker errors 3 (parameter) and 4 and 8 (connection) keep a meaning of
// their own; every other failure, including 1, 2, 6 and 7, reports INTERNAL.
constexpr qarel_map TRACK_BOX{
    {OK, INTERNAL, INTERNAL, PARAMETER, CONNECTION, INTERNAL, INTERNAL, INTERNAL, CONNECTION, INTERNAL, INTERNAL},
    INTERNAL};
// Same as STANDARD except tracker error 9, which a face-type change reports as FAILED instead of
// INTERNAL.
constexpr qarel_map FACE_TYPE_SET{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, CONNECTION, INTERNAL, ALLOCATION, FAILED, CONNECTION, FAILED, INTERNAL},
    INTERNAL};
// Same as STANDARD except tracker error 9, which an image dump reports as CALIBRATION_BUSY.
constexpr qarel_map DUMP_IMAGES{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, CONNECTION, INTERNAL, ALLOCATION, FAILED, CONNECTION, BUSY, INTERNAL},
    INTERNAL};
// Here tracker error 2 maps to OK and errors 1 and 3 to INTERNAL; the face-type probe answers the
// tracker's NOT_SUPPORTED itself before this map is reached.
constexpr qarel_map CAPABILITIES{
    {OK, INTERNAL, OK, INTERNAL, CONNECTION, INTERNAL, INTERNAL, INTERNAL, CONNECTION, INTERNAL, INTERNAL},
    INTERNAL};

// When platmod_tracker_missing reports true, the error it writes wins over the tracker result.
// Success then returns OK unlogged, and any other result is looked up in the map, logged with the
// caller's line and function, and returned. For example tracker error 6 under STANDARD comes back
// as ALLOCATION.
qarel_error_t mapped(platmod_t* platmod, const qarel_map& map, tracker_error_t error, int line,
                     const char* function) {
    qarel_error_t missing = OK;
    if (platmod_tracker_missing(platmod, &missing, line, function)) return missing;
    if (error == TRACKER_ERROR_NO_ERROR) return OK;
    return platmod_qtp_log(platmod, map(error), line, function);
}
// Expands in the caller, so a variable named platmod must be in scope, and the log records the
// caller's __LINE__ and __func__, not those of mapped.
#define MAPPED(map, error) mapped(platmod, (map), (error), __LINE__, __func__)
#define LOGGED(error) PLATMOD_QTP_LOGGED(platmod, (error))

// Serial-number prefixes tested by platmod_is_low_blink_model. These devices get their
// illumination modes from the device's low-blink flag instead of its mode list.
constexpr const char* LOW_BLINK_MODELS[] = {"MK570", "MK560", "MK580", "MK590"};
constexpr const char* NO_CAMERA_MODEL = "MK510";
// Both mode names are compared exactly, case included, by platmod_qtp_set_illumination_mode.
constexpr const char* LOW_BLINK_MODE = "LOWBLINK";
constexpr const char* DEFAULT_MODE = "Default";
// Devices of this generation keep no configuration keys.
constexpr const char* NO_CONFIGURATION_GENERATION = "KR3";
// Each statistics text must be shorter than this, so at most 255 characters before the terminator.
constexpr size_t STATISTICS_TEXT_LIMIT = 256;

// Indexed by client stream id; 0 where the device has no stream of its own.
constexpr uint32_t TRACKER_FROM_CLIENT[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 11, 7, 0, 0, 13};
// Indexed by tracker stream id.
constexpr uint32_t CLIENT_FROM_TRACKER[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15};

// Columns of a tracker stream, noted by the enumeration of the capability probes.
struct column_set {
    // One flag per column id 0 to 31. Value-initialising the set (column_set set{}) starts every
    // flag false.
    bool seen[32];
};

// Enumeration callback. Column ids of 32 or more are dropped, so they can never count as present.
void note_column(const tracker_stream_type_column_t* column, void* user_data) {
    auto* set = static_cast<column_set*>(user_data);
    if (column->column_id < 32) set->seen[column->column_id] = true;
}

// True only if the device lists the stream type, its columns enumerate without error, and every
// requested column was seen. Any failure reads as false rather than as an error. Each requested
// column must be below 32, since it indexes seen directly.
bool stream_has_columns(platmod_t* platmod, uint32_t tracker_stream, std::initializer_list<uint32_t> columns) {
    if (!platmod_has_stream_type(platmod, tracker_stream)) return false;
    column_set set{};
    if (tracker_enumerate_stream_type_columns(platmod->tracker, static_cast<tracker_stream_id_t>(tracker_stream),
                                              note_column, &set) != TRACKER_ERROR_NO_ERROR)
        return false;
    for (uint32_t column : columns)
        if (!set.seen[column]) return false;
    return true;
}

// Receivers of the client's record types, fed from the tracker's.
template <typename Receiver>
struct converting {
    // Pairs a client receiver with its own user_data. Each trampoline below recovers it from its
    // user_data, so the template argument it casts to must match the one the calling enumerate
    // function built on its stack.
    Receiver receiver;
    void* user_data;
};

// The stream id is translated back through CLIENT_FROM_TRACKER, so a tracker id of 14 or more
// reaches the client as 0. The record starts zeroed, so no field is left unset.
void stream_type_to_client(const tracker_stream_type_t* type, void* user_data) {
    const auto* c = static_cast<const converting<qarel_stream_type_receiver_t>*>(user_data);
    qarel_stream_type_t record{};
    record.stream_id = static_cast<qarel_stream_id_t>(platmod_client_stream_from_tracker(type->stream_id));
    record.value = type->value;
    platmod_copy_text(record.name, type->name);
    platmod_copy_text(record.description, type->description);
    c->receiver(&record, c->user_data);
}

// Copies each column field into a zeroed client record. The column id passes through untranslated,
// unlike stream ids.
void column_to_client(const tracker_stream_type_column_t* column, void* user_data) {
    const auto* c = static_cast<const converting<qarel_stream_type_column_receiver_t>*>(user_data);
    qarel_stream_type_column_t record{};
    record.column_id = column->column_id;
    record.value_1 = column->value_1;
    record.value_2 = column->value_2;
    platmod_copy_text(record.name, column->name);
    platmod_copy_text(record.description, column->description);
    c->receiver(&record, c->user_data);
}

// Extensions are copied field by field, the same way as columns, with the name truncated or padded
// by platmod_copy_text.
void extension_to_client(const tracker_extension_t* extension, void* user_data) {
    const auto* c = static_cast<const converting<qarel_extension_receiver_t>*>(user_data);
    qarel_extension_t record{};
    record.value_1 = extension->value_1;
    record.value_2 = extension->value_2;
    platmod_copy_text(record.name, extension->name);
    record.value_3 = extension->value_3;
    c->receiver(&record, c->user_data);
}

}  // namespace

// Logs the error's name and numeric value under UNIT at the caller's position, then hands the
// error back, so callers can write return platmod_qtp_log(...).
qarel_error_t platmod_qtp_log(const platmod_t* platmod, qarel_error_t error, int line, const char* function) {
    platmod_log_error(platmod, UNIT, line, string_from_qarel_error(error), static_cast<int32_t>(error), function);
    return error;
}

// Prefix test on the serial number, read under state_mutex because device set-up writes device.
// For example, a serial starting "MK580" matches.
bool platmod_is_low_blink_model(platmod_t* platmod) {
    platmod_lock state(platmod->state_mutex);
    for (const char* model : LOW_BLINK_MODELS)
        if (platmod_starts_with(platmod->device.serial_number, model)) return true;
    return false;
}

bool platmod_is_no_camera_model(platmod_t* platmod) {
    platmod_lock state(platmod->state_mutex);
    return platmod_starts_with(platmod->device.serial_number, NO_CAMERA_MODEL);
}

// Takes a tracker stream id, not a client one, and reads the device's stream set under
// state_mutex.
bool platmod_has_stream_type(platmod_t* platmod, uint32_t tracker_stream_id) {
    platmod_lock state(platmod->state_mutex);
    return platmod_device_has_stream(platmod->device, tracker_stream_id);
}

// Translates through TRACKER_FROM_CLIENT, where 0 means no device stream. For example, client 12
// gives tracker 7, clients 0, 10, 13 and 14 give 0, and any id of 16 or more gives 0 from the
// bound check.
uint32_t platmod_tracker_stream_from_client(uint32_t client_stream_id) {
    return client_stream_id < sizeof(TRACKER_FROM_CLIENT) / sizeof(TRACKER_FROM_CLIENT[0])
               ? TRACKER_FROM_CLIENT[client_stream_id]
               : 0;
}

// Not an exact inverse of the table above: tracker 7 gives client 7, never 12, and trackers 12 and
// 13 give clients 14 and 15. Ids of 14 or more give 0.
uint32_t platmod_client_stream_from_tracker(uint32_t tracker_stream_id) {
    return tracker_stream_id < sizeof(CLIENT_FROM_TRACKER) / sizeof(CLIENT_FROM_TRACKER[0])
               ? CLIENT_FROM_TRACKER[tracker_stream_id]
               : 0;
}

// Guarded by data_mutex, not by the state_mutex that guards the device fields.
int32_t platmod_sync_port_source(platmod_t* platmod) {
    platmod_lock data(platmod->data_mutex);
    return platmod->sync_port_source;
}

// ---- Queries ----

qarel_error_t platmod_qtp_get_track_box(platmod_t* platmod, qarel_track_box_t* out) {
    // On any failure out is left as it was: the eight corners are copied only once the mapped
    // result is OK, each tracker point becoming one x, y, z row of corners.
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    tracker_track_box_t box{};
    const qarel_error_t result = MAPPED(TRACK_BOX, tracker_get_track_box(platmod->tracker, &box));
    if (result != OK) return result;
    for (int i = 0; i < 8; ++i) {
        out->corners[i][0] = box.points[i].x;
        out->corners[i][1] = box.points[i].y;
        out->corners[i][2] = box.points[i].z;
    }
    return OK;
}

qarel_error_t platmod_qtp_capability_supported_face_type(platmod_t* platmod, qarel_supported_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    tracker_capabilities_t capabilities{};
    // out is written before the error is judged, so after a failure the caller still holds
    // NOT_SUPPORTED. Support needs both success and capability_4 equal to 1.
    const tracker_error_t error = tracker_get_capabilities(platmod->tracker, &capabilities);
    *out = error == TRACKER_ERROR_NO_ERROR && capabilities.capability_4 == 1 ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    // A device too old to list capabilities has no face types: that is an answer.
    if (error == TRACKER_ERROR_NOT_SUPPORTED) return OK;
    return MAPPED(CAPABILITIES, error);
}

qarel_error_t platmod_qtp_capability_supported_combined_gaze_vr(platmod_t* platmod, qarel_supported_t* out) {
    // Supported only when the wearable stream lists columns 18 to 21. A failed check answers
    // NOT_SUPPORTED, and this call itself always returns OK.
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    *out = stream_has_columns(platmod, TRACKER_STREAM_ID_WEARABLE, {18, 19, 20, 21}) ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return OK;
}

qarel_error_t platmod_qtp_internal_capability_supported_eyeball_center(platmod_t* platmod, qarel_supported_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    *out = stream_has_columns(platmod, TRACKER_STREAM_ID_GAZE, {23, 24}) ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return OK;
}

qarel_error_t platmod_qtp_stream_supported_absolute_eye_openness(platmod_t* platmod, qarel_supported_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    // Reads a flag that set-up recorded in offers; the device is not asked.
    platmod_lock state(platmod->state_mutex);
    *out = platmod->offers.eye_openness_columns ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return OK;
}

qarel_error_t platmod_qtp_stream_supported_digital_syncport(platmod_t* platmod, qarel_supported_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    *out = platmod_sync_port_source(platmod) != 2 ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return OK;
}

bool platmod_qtp_supports_stream(platmod_t* platmod, qarel_stream_id_t stream) {
    // Head pose is judged by the services connection, and the sync port by its source. Every other
    // stream needs a tracker id, and the camera image and clean IR streams are refused on the
    // no-camera model even when the device lists them.
    if (platmod == nullptr) return false;
    if (stream == QAREL_STREAM_ID_HEAD_POSE)
        return platmod_services_up(platmod) &&
               services_supports_feature(&platmod->services, static_cast<services_feature_t>(0));
    if (stream == QAREL_STREAM_ID_DIGITAL_SYNCPORT) return platmod_sync_port_source(platmod) != 2;
    const uint32_t tracker_stream = platmod_tracker_stream_from_client(stream);
    if (tracker_stream == 0) return false;
    if ((tracker_stream == TRACKER_STREAM_ID_IMAGE || tracker_stream == TRACKER_STREAM_ID_CLEAN_IR) &&
        platmod_is_no_camera_model(platmod))
        return false;
    return platmod_has_stream_type(platmod, tracker_stream);
}

qarel_error_t platmod_qtp_get_gaze_hid_enabled(platmod_t* platmod, qarel_gaze_hid_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    // Both flags are read under one lock, so known and enabled come from the same device state,
    // and the lock is released before logging. A device whose properties are unknown, or that has
    // no gaze HID, reports UNSUPPORTED.
    bool known = false;
    bool enabled = false;
    {
        platmod_lock state(platmod->state_mutex);
        known = platmod->device.properties_known && platmod->device.gaze_hid_present;
        enabled = platmod->device.gaze_hid;
    }
    if (!known) return LOGGED(UNSUPPORTED);
    out->enabled = enabled ? 1 : 0;
    return OK;
}

qarel_error_t platmod_qtp_get_display_info(platmod_t* platmod, qarel_display_info_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    // A services link that is down returns UNAVAILABLE here without a log entry, unlike in
    // send_statistics.
    if (!platmod_services_up(platmod)) return UNAVAILABLE;
    services_display_info_t info{};
    // Indexed by services_error_t, every value; nothing is logged. A request
    // that waits for the lock is never busy (13).
    static constexpr qarel_error_t FROM_SERVICES[] = {OK,         CONNECTION, CONNECTION, CONNECTION, CONNECTION,
                                                      UNSUPPORTED, CONNECTION, CONNECTION, SUBSCRIBED, NOT_SUBSCRIBED,
                                                      FAILED,     CONNECTION, INTERNAL,   INTERNAL};
    // Keeps the table in step with the services error list: a value added after
    // SERVICES_ERROR_BUSY fails the build until the table grows. Results outside the table still
    // read as INTERNAL.
    static_assert(sizeof(FROM_SERVICES) / sizeof(FROM_SERVICES[0]) == SERVICES_ERROR_BUSY + 1);
    const services_error_t error =
        platmod_services_checked(platmod, services_get_display_info(&platmod->services, &info));
    const uint32_t index = error;
    const qarel_error_t result =
        index < sizeof(FROM_SERVICES) / sizeof(FROM_SERVICES[0]) ? FROM_SERVICES[index] : INTERNAL;
    // The name and both values are copied only on success, so out is unchanged on any error.
    if (result != OK) return result;
    platmod_copy_text(out->name, info.name);
    out->value_1 = info.value_1;
    out->value_2 = info.value_2;
    return OK;
}

qarel_error_t platmod_qtp_get_configuration_key(platmod_t* platmod, uint8_t (*out)[512], const char* key) {
    if (platmod == nullptr || out == nullptr || key == nullptr) return PARAMETER;
    bool refused = false;
    {
        platmod_lock state(platmod->state_mutex);
        // Exact comparison, not a prefix: a generation of exactly "KR3" is refused, but one that
        // only starts with it is not.
        refused = std::strcmp(platmod->device.generation, NO_CONFIGURATION_GENERATION) == 0;
    }
    if (refused) return LOGGED(UNSUPPORTED);
    static_assert(sizeof(*out) == TRACKER_CONFIGURATION_VALUE_SIZE);
    // The value is read into a local buffer and copied out only on OK, so a failed read leaves the
    // caller's buffer untouched. The static_assert above keeps the 512-byte parameter equal to the
    // tracker's value size.
    unsigned char value[TRACKER_CONFIGURATION_VALUE_SIZE] = {};
    const qarel_error_t result = MAPPED(STANDARD, tracker_get_configuration_key(platmod->tracker, value, key));
    if (result == OK) std::memcpy(*out, value, sizeof value);
    return result;
}

// ---- Settings and enumerations ----

qarel_error_t platmod_qtp_enumerate_illumination_modes(platmod_t* platmod, qarel_name_receiver_t receiver,
                                                       void* user_data) {
    if (platmod == nullptr || receiver == nullptr) return PARAMETER;
    // Low-blink models answer from fixed names without asking the device, Default first and then
    // LOWBLINK. Other models pass the client receiver straight to the tracker, unconverted.
    if (platmod_is_low_blink_model(platmod)) {
        receiver(DEFAULT_MODE, user_data);
        receiver(LOW_BLINK_MODE, user_data);
        return OK;
    }
    return MAPPED(STANDARD, tracker_enumerate_illumination_modes(platmod->tracker, receiver, user_data));
}

qarel_error_t platmod_qtp_set_illumination_mode(platmod_t* platmod, const char* mode) {
    if (platmod == nullptr || mode == nullptr) return PARAMETER;
    // On a low-blink model the mode only sets the low-blink flag: LOWBLINK turns it on, and any
    // other text, such as "Default" or an unknown name, turns it off. On other models LOWBLINK is
    // refused, and other names go to the device as given.
    const bool low_blink = std::strcmp(mode, LOW_BLINK_MODE) == 0;
    if (platmod_is_low_blink_model(platmod))
        return MAPPED(STANDARD, tracker_set_lowblinkmode(platmod->tracker, low_blink ? 1 : 0));
    if (low_blink) return LOGGED(UNSUPPORTED);
    return MAPPED(STANDARD, tracker_set_illumination_mode(platmod->tracker, mode));
}

qarel_error_t platmod_qtp_get_illumination_mode(platmod_t* platmod, char (*mode)[64]) {
    if (platmod == nullptr || mode == nullptr) return PARAMETER;
    if (platmod_is_low_blink_model(platmod)) {
        // The flag is turned back into text, but mode is written only if the read succeeded, so a
        // failed read leaves it as it was.
        unsigned int low_blink = 0;
        const qarel_error_t result = MAPPED(STANDARD, tracker_get_lowblinkmode(platmod->tracker, &low_blink));
        const char* text = low_blink != 0 ? LOW_BLINK_MODE : DEFAULT_MODE;
        if (result == OK) platmod_copy_text(*mode, sizeof *mode, text, sizeof *mode);
        return result;
    }
    // On other models the tracker writes the 64-byte mode buffer itself.
    return MAPPED(STANDARD, tracker_get_illumination_mode(platmod->tracker, mode));
}

qarel_error_t platmod_qtp_enumerate_face_types(platmod_t* platmod, qarel_name_receiver_t receiver, void* user_data) {
    if (platmod == nullptr || receiver == nullptr) return PARAMETER;
    return MAPPED(STANDARD, tracker_enumerate_face_types(platmod->tracker, receiver, user_data));
}

qarel_error_t platmod_qtp_set_face_type(platmod_t* platmod, const char* face_type) {
    if (platmod == nullptr || face_type == nullptr) return PARAMETER;
    // FACE_TYPE_SET differs from STANDARD only for tracker error 9.
    return MAPPED(FACE_TYPE_SET, tracker_set_face_type(platmod->tracker, face_type));
}

qarel_error_t platmod_qtp_get_face_type(platmod_t* platmod, char (*face_type)[64]) {
    if (platmod == nullptr || face_type == nullptr) return PARAMETER;
    return MAPPED(STANDARD, tracker_get_face_type(platmod->tracker, face_type));
}

qarel_error_t platmod_qtp_enumerate_stream_types(platmod_t* platmod, qarel_stream_type_receiver_t receiver,
                                                 void* user_data) {
    if (platmod == nullptr || receiver == nullptr) return PARAMETER;
    // Lives on this stack for the length of the call; stream_type_to_client turns each tracker
    // record into a client one.
    converting<qarel_stream_type_receiver_t> c{receiver, user_data};
    return MAPPED(STANDARD, tracker_enumerate_stream_types(platmod->tracker, stream_type_to_client, &c));
}

qarel_error_t platmod_qtp_enumerate_stream_type_columns(platmod_t* platmod, qarel_stream_id_t stream,
                                                        qarel_stream_type_column_receiver_t receiver,
                                                        void* user_data) {
    if (platmod == nullptr || receiver == nullptr) return PARAMETER;
    // Ids without a device stream would ask the device for wire stream 0.
    const uint32_t tracker_stream = platmod_tracker_stream_from_client(stream);
    // For example, client ids 0, 10, 13 and 14, and any id of 16 or more, end here with no request
    // sent.
    if (tracker_stream == 0) return LOGGED(UNSUPPORTED);
    converting<qarel_stream_type_column_receiver_t> c{receiver, user_data};
    return MAPPED(STANDARD, tracker_enumerate_stream_type_columns(
                                platmod->tracker, static_cast<tracker_stream_id_t>(tracker_stream), column_to_client, &c));
}

qarel_error_t platmod_qtp_enumerate_extensions(platmod_t* platmod, qarel_extension_receiver_t receiver,
                                               void* user_data) {
    if (platmod == nullptr || receiver == nullptr) return PARAMETER;
    converting<qarel_extension_receiver_t> c{receiver, user_data};
    return MAPPED(STANDARD, tracker_enumerate_extensions(platmod->tracker, extension_to_client, &c));
}

qarel_error_t platmod_qtp_enumerate_enabled_extensions(platmod_t* platmod, qarel_extension_receiver_t receiver,
                                                       void* user_data) {
    if (platmod == nullptr || receiver == nullptr) return PARAMETER;
    converting<qarel_extension_receiver_t> c{receiver, user_data};
    return MAPPED(STANDARD, tracker_enumerate_enabled_extensions(platmod->tracker, extension_to_client, &c));
}

qarel_error_t platmod_qtp_enable_extension(platmod_t* platmod, int32_t extension) {
    if (platmod == nullptr) return PARAMETER;
    // The signed id is converted to unsigned as given, so -1 reaches the tracker as 4294967295.
    return MAPPED(STANDARD, tracker_enable_extension(platmod->tracker, static_cast<unsigned int>(extension)));
}

qarel_error_t platmod_qtp_diagnostics_dump_images(platmod_t* platmod, int32_t first, int32_t second) {
    if (platmod == nullptr) return PARAMETER;
    return MAPPED(DUMP_IMAGES, tracker_diagnostics_dump_images(platmod->tracker, first, second));
}

qarel_error_t platmod_qtp_diagnostics_get_data(platmod_t* platmod, int32_t kind, qarel_data_receiver_t receiver,
                                               void* user_data) {
    if (platmod == nullptr || receiver == nullptr) return PARAMETER;
    return MAPPED(STANDARD, tracker_diagnostics_get_data(platmod->tracker, kind, receiver, user_data));
}

qarel_error_t platmod_qtp_send_statistics(platmod_t* platmod, const char* text_1, const char* text_2) {
    if (platmod == nullptr) return PARAMETER;
    // Null texts and texts of 256 characters or more are refused before the services link is
    // checked. strnlen stops at the limit, so no more than 256 bytes of either text are read.
    if (text_1 == nullptr || text_2 == nullptr || strnlen(text_1, STATISTICS_TEXT_LIMIT) >= STATISTICS_TEXT_LIMIT ||
        strnlen(text_2, STATISTICS_TEXT_LIMIT) >= STATISTICS_TEXT_LIMIT)
        return LOGGED(PARAMETER);
    if (!platmod_services_up(platmod)) return LOGGED(UNAVAILABLE);
    const services_error_t error =
        platmod_services_checked(platmod, services_send_statistics(&platmod->services, text_1, text_2));
    if (error == SERVICES_ERROR_NO_ERROR) return OK;
    // Services error 1 reads as UNAVAILABLE and 5 as UNSUPPORTED, and every other failure becomes
    // INTERNAL. Unlike display info, each is logged.
    return LOGGED(error == 1 ? UNAVAILABLE : error == 5 ? UNSUPPORTED : INTERNAL);
}
