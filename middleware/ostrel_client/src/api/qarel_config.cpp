// Configuration and calibration: the enabled eye, the calibration commands,
// the local blob parser, the display area and its calculation from the
// mounting geometry, device name, output frequency, display id and stimulus
// points.
#include <cmath>
#include <cstring>

#include "internal.h"
#include "property.h"
#include "qarel.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

// Unit name passed with every error report from this file, together with the line and function of
// the public call that failed.
constexpr const char* UNIT = "qarel_config";

#define REPORT(api, error) report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, __func__)

// Sends every non-success result to the API's error log under this file's unit and returns the
// result unchanged, so a call can be wrapped and returned in one expression; success passes
// through silently.
qarel_error_t reported(const qarel_api_t* api, qarel_error_t result, int line, const char* function) {
    if (result != QAREL_ERROR_NO_ERROR) report_qarel_error(api, result, QAREL_LOG_LEVEL_ERROR, UNIT, line, function);
    return result;
}
// The dispatchers read the device's API context first, so an empty device
// never reaches them.
#define WRAP(device, call) \
    ((device) == nullptr ? QAREL_ERROR_INVALID_PARAMETER : reported((device)->api, (call), __LINE__, __func__))

// The wire counts eyes differently: API 0, 1, 2 travel as 1, 2, 0.
constexpr uint32_t PRP_EYE_OF_API[] = {1, 2, 0};
// Sentinel for an API eye value with no wire equivalent; the wire itself only uses 0 to 2, so it
// can never be mistaken for a real selection.
constexpr uint32_t NO_EYE = UINT32_MAX;

// Bounds-checked table lookup: for example eye 2 gives PRP_EYE_OF_API[2] = 0, while 3 or any
// negative value gives NO_EYE instead of reading past the table.
uint32_t prp_eye(qarel_enabled_eye_t eye) {
    return eye >= 0 && eye < 3 ? PRP_EYE_OF_API[eye] : NO_EYE;
}
// An answer outside 0 to 2 is no selection at all.
bool api_eye(uint32_t prp, qarel_enabled_eye_t* out) {
    // Inverse of prp_eye for the three wire values, so a value sent by the setters comes back as
    // the same API selection; out is written only on a match.
    switch (prp) {
    case 0: *out = QAREL_ENABLED_EYE_BOTH; return true;
    case 1: *out = QAREL_ENABLED_EYE_LEFT; return true;
    case 2: *out = QAREL_ENABLED_EYE_RIGHT; return true;
    default: return false;
    }
}

// Property receiver for the enabled-eye word only; it reads that member of the union, so it must
// not be passed for any other property.
void receive_word(const prp_property_union_t* value, void* out) {
    *static_cast<uint32_t*>(out) = value->enabled_eye.value;
}
// Command receiver that stores the eye result of a per-eye calibration response into a uint32_t,
// which eye_answer then maps back to an API eye.
void receive_result(const prp_command_response_union_t* response, void* out) {
    *static_cast<uint32_t*>(out) = response->calibration_collect_data_per_eye_2d.result;
}

// Shared path for commands that return nothing: a null device is rejected without a report because
// there is no API context to report to; otherwise the command runs with no response receiver and
// its result is reported against the caller's line and function.
qarel_error_t plain_command(qarel_device_t* device, prp_command_enum_t command, const prp_command_request_union_t* request,
                            int line, const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    return reported(device->api, qarel_command(device, command, request, nullptr, nullptr), line, function);
}
// Passes the caller's line and function so the log names the public entry point, not
// plain_command.
#define COMMAND(device, command, request) plain_command((device), (command), (request), __LINE__, __func__)

// The request union is zeroed first so bytes outside the 2D point never carry leftovers from the
// stack.
prp_command_request_union_t point_2d(float x, float y) {
    prp_command_request_union_t r{};
    r.calibration_collect_data_2d = {x, y};
    return r;
}
// Same zero-fill as point_2d, for a point with a z coordinate.
prp_command_request_union_t point_3d(float x, float y, float z) {
    prp_command_request_union_t r{};
    r.calibration_collect_data_3d = {x, y, z};
    return r;
}

// A command that answers a prp eye selection: mapped back into out, which
// an unexpected answer leaves as it was.
qarel_error_t eye_answer(qarel_device_t* device, prp_command_enum_t command, const prp_command_request_union_t* request,
                         qarel_enabled_eye_t* out, int line, const char* function) {
    // Callers have already rejected a null device; this helper dereferences it directly.
    const qarel_api_t* api = device->api;
    // Starting at NO_EYE means a response that never reaches receive_result still fails the
    // mapping below instead of yielding a stale selection.
    uint32_t answer = NO_EYE;
    const qarel_error_t result = qarel_command(device, command, request, receive_result, &answer);
    if (result != QAREL_ERROR_NO_ERROR) return reported(api, result, line, function);
    // A successful command whose answer is outside 0 to 2 is turned into an internal error,
    // leaving the caller's out value untouched.
    if (!api_eye(answer, out)) return reported(api, QAREL_ERROR_INTERNAL, line, function);
    return QAREL_ERROR_NO_ERROR;
}

// Bundles the caller's receiver and user data behind the single void pointer that qarel_command
// hands to its response receiver.
struct retrieve_target {
    qarel_calibration_data_receiver_t receiver;
    void* user_data;
};
// Forwards the retrieved calibration blob's pointer and size from the response straight to the
// caller's receiver, converting the size to size_t.
void receive_blob(const prp_command_response_union_t* response, void* user) {
    const auto* target = static_cast<const retrieve_target*>(user);
    const prp_command_data_t& blob = response->calibration_retrieve;
    target->receiver(blob.data, static_cast<size_t>(blob.data_size), target->user_data);
}

// memcpy reads four bytes at any alignment without breaking aliasing rules; the bytes are taken in
// the host's byte order.
int32_t read_i32(const uint8_t* at) {
    int32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
// Same unaligned read as read_i32, reinterpreting the four bytes as a float.
float read_f32(const uint8_t* at) {
    float v;
    std::memcpy(&v, at, 4);
    return v;
}
// Maps a point status to the validity handed to the caller: 0 becomes 1, 1 becomes 2, and every
// other value becomes 0.
int32_t validity_of_status(int32_t status) { return status == 0 ? 1 : status == 1 ? 2 : 0; }

// Stride of one point record in a calibration blob; qarel_calibration_parse reads offsets 0 to 35
// of each record and skips the bytes at 20 and 36.
constexpr uint64_t CALIBRATION_POINT_SIZE = 40;

// A plain byte copy into the caller's struct; the static_assert keeps the two types the same size,
// and the copy relies on their fields being laid out alike.
void receive_display_area(const prp_property_union_t* value, void* out) {
    static_assert(sizeof(qarel_display_area_t) == sizeof(prp_property_display_area_t));
    std::memcpy(out, &value->display_area, sizeof value->display_area);
}

// copy_text is given both the caller's buffer size and the size of the property field, so neither
// side bounds the copy alone.
void receive_device_name(const prp_property_union_t* value, void* out) {
    copy_text(static_cast<char*>(out), QAREL_DEVICE_NAME_SIZE, value->device_name.value, sizeof value->device_name.value);
}
void receive_display_id(const prp_property_union_t* value, void* out) {
    copy_text(static_cast<char*>(out), QAREL_DISPLAY_ID_SIZE, value->display_id.value, sizeof value->display_id.value);
}
void receive_frequency(const prp_property_union_t* value, void* out) {
    *static_cast<float*>(out) = value->advanced_gaze_output_frequency.value;
}
// Copies into the caller's fixed array after clamping the count: a count of -3 gives 0, and one
// above QAREL_CALIBRATION_STIMULUS_POINTS_CAPACITY copies only that many points, so the array is
// never overrun.
void receive_stimulus_points(const prp_property_union_t* value, void* out) {
    static_assert(sizeof(qarel_calibration_stimulus_point_t) == sizeof(prp_calibration_stimulus_point_t));
    const prp_property_calibration_stimulus_points_t& p = value->calibration_stimulus_points;
    auto* points = static_cast<qarel_calibration_stimulus_points_t*>(out);
    const int32_t count = p.count < 0 ? 0 : std::min<int32_t>(p.count, QAREL_CALIBRATION_STIMULUS_POINTS_CAPACITY);
    points->count = count;
    std::memcpy(points->points, p.points, count * sizeof p.points[0]);
}

// A text setter: at most 255 characters reach the property value.
qarel_error_t set_text(qarel_device_t* device, prp_property_enum_t property, const char* text, int line,
                       const char* function) {
    // Serves both text properties: any property other than the device name writes into the display
    // id field.
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (text == nullptr) return reported(device->api, QAREL_ERROR_INVALID_PARAMETER, line, function);
    // The zeroed union leaves the byte after the copied text as zero, so the value stays
    // terminated even when the text is cut.
    prp_property_union_t value{};
    // Because both fields are the same size, the one length bound below is correct for either
    // property.
    static_assert(sizeof value.device_name.value == sizeof value.display_id.value);
    char* field = property == PRP_PROPERTY_ENUM_DEVICE_NAME ? value.device_name.value : value.display_id.value;
    std::memcpy(field, text, strnlen(text, sizeof value.device_name.value - 1));
    return reported(device->api, qarel_property_set(device, property, &value), line, function);
}

// Carries the enumeration receiver and its user data through the client's single void pointer.
struct frequency_target {
    qarel_output_frequency_receiver_t receiver;
    void* user_data;
};
// Runs once for each enumerated value, passing that frequency on to the caller's receiver.
void receive_enumerated(const prp_enumerable_property_union_t* value, void* user) {
    const auto* target = static_cast<const frequency_target*>(user);
    target->receiver(value->advanced_gaze_output_frequency, target->user_data);
}

}  // namespace

// The eye is mapped and checked before anything is sent, so an invalid value never reaches the
// device.
qarel_error_t qarel_set_enabled_eye(qarel_device_t* device, qarel_enabled_eye_t enabled_eye) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const uint32_t prp = prp_eye(enabled_eye);
    if (prp == NO_EYE) {
        REPORT(device->api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    prp_property_union_t value{};
    value.enabled_eye.value = prp;
    return WRAP(device, qarel_property_set(device, PRP_PROPERTY_ENUM_ENABLED_EYE, &value));
}

// Null checks come before the property read so the result can be written only into a real output.
qarel_error_t qarel_get_enabled_eye(qarel_device_t* device, qarel_enabled_eye_t* enabled_eye) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (enabled_eye == nullptr) {
        REPORT(device->api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    // Starting at 0 means a read that delivers no value maps to both eyes rather than leaving the
    // output unset.
    uint32_t prp = 0;
    const qarel_error_t result =
        WRAP(device, qarel_property_get(device, PRP_PROPERTY_ENUM_ENABLED_EYE, receive_word, &prp));
    if (result != QAREL_ERROR_NO_ERROR) return result;
    // Any selection the device does not name counts as both eyes.
    if (!api_eye(prp, enabled_eye)) *enabled_eye = QAREL_ENABLED_EYE_BOTH;
    return QAREL_ERROR_NO_ERROR;
}

// Like the other argument-free calibration commands below, this is one plain command with no
// request body and no response data.
qarel_error_t qarel_calibration_start(qarel_device_t* device) {
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr);
}
qarel_error_t qarel_calibration_stop(qarel_device_t* device) {
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_STOP, nullptr);
}
// The request is built on this frame and handed to the command by address for the duration of the
// call.
qarel_error_t qarel_calibration_collect_data_2d(qarel_device_t* device, float x, float y) {
    const prp_command_request_union_t request = point_2d(x, y);
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, &request);
}
qarel_error_t qarel_calibration_collect_data_3d(qarel_device_t* device, float x, float y, float z) {
    const prp_command_request_union_t request = point_3d(x, y, z);
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D, &request);
}
qarel_error_t qarel_calibration_discard_data_2d(qarel_device_t* device, float x, float y) {
    const prp_command_request_union_t request = point_2d(x, y);
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D, &request);
}
qarel_error_t qarel_calibration_discard_data_3d(qarel_device_t* device, float x, float y, float z) {
    const prp_command_request_union_t request = point_3d(x, y, z);
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D, &request);
}
qarel_error_t qarel_calibration_clear(qarel_device_t* device) {
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr);
}
qarel_error_t qarel_calibration_compute_and_apply(qarel_device_t* device) {
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY, nullptr);
}

// Both the output pointer and the eye are checked before any request is built; the device reports
// which eye it actually collected for through collected.
qarel_error_t qarel_calibration_collect_data_per_eye_2d(qarel_device_t* device, float x, float y,
                                                        qarel_enabled_eye_t eye, qarel_enabled_eye_t* collected) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const uint32_t prp = prp_eye(eye);
    if (collected == nullptr || prp == NO_EYE) {
        REPORT(device->api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    prp_command_request_union_t request{};
    // The request carries the wire eye value, not the API one.
    request.calibration_collect_data_per_eye_2d = {prp, x, y};
    return eye_answer(device, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, &request, collected, __LINE__,
                      __func__);
}

// An eye with no wire value is refused before any request is built, like the other per-eye calls.
qarel_error_t qarel_calibration_discard_data_per_eye_2d(qarel_device_t* device, float x, float y,
                                                        qarel_enabled_eye_t eye) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const uint32_t prp = prp_eye(eye);
    if (prp == NO_EYE) return QAREL_ERROR_INVALID_PARAMETER;
    prp_command_request_union_t request{};
    request.calibration_discard_data_per_eye_2d = {prp, x, y};
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D, &request);
}

// No request body; the device's answer says which eye or eyes the calibration was applied to.
qarel_error_t qarel_calibration_compute_and_apply_per_eye(qarel_device_t* device, qarel_enabled_eye_t* calibrated) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (calibrated == nullptr) {
        REPORT(device->api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    return eye_answer(device, PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, nullptr, calibrated, __LINE__,
                      __func__);
}

// An empty blob is refused here; the request only records the caller's pointer and size.
qarel_error_t qarel_calibration_apply(qarel_device_t* device, const void* data, size_t size) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (data == nullptr || size == 0) {
        REPORT(device->api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    prp_command_request_union_t request{};
    request.calibration_apply = {data, size};
    return COMMAND(device, PRP_COMMAND_ENUM_CALIBRATION_APPLY, &request);
}

// The receiver is checked up front because receive_blob calls it without a check.
qarel_error_t qarel_calibration_retrieve(qarel_device_t* device, qarel_calibration_data_receiver_t receiver,
                                         void* user_data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (receiver == nullptr) {
        REPORT(device->api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    // The target lives on this frame for the duration of the command call.
    retrieve_target target{receiver, user_data};
    return WRAP(device, qarel_command(device, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, nullptr, receive_blob, &target));
}

// The blob's own lengths are checked against size before the first call, so
// a short or lying blob delivers nothing.
qarel_error_t qarel_calibration_parse(qarel_api_t* api, const void* data, size_t size,
                                      qarel_calibration_point_callback_t callback, void* user_data) {
    // Eight bytes is the smallest blob that can hold the header length and the point count.
    if (api == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (data == nullptr || size < 8 || callback == nullptr) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    const auto* blob = static_cast<const uint8_t*>(data);
    // The four-byte value is widened to 64 bits so the bounds arithmetic below cannot wrap.
    const int64_t header = read_i32(blob);
    // The count lies at 4 + H and needs four bytes of its own.
    if (header < 0 || static_cast<uint64_t>(header) + 8 > size) {
        REPORT(api, QAREL_ERROR_OPERATION_FAILED);
        return QAREL_ERROR_OPERATION_FAILED;
    }
    // The count is read only after the header check has proved its four bytes lie inside the blob.
    const int64_t count = read_i32(blob + 4 + header);
    // Example: header 12 and count 2 need 8 + 12 + 2 * 40 = 100 bytes; any smaller size fails
    // before the first callback, so no partial output is delivered.
    if (count < 0 || 8 + static_cast<uint64_t>(header) + CALIBRATION_POINT_SIZE * static_cast<uint64_t>(count) > size) {
        REPORT(api, QAREL_ERROR_OPERATION_FAILED);
        return QAREL_ERROR_OPERATION_FAILED;
    }
    // Records start right after the count, at 8 + header.
    const uint8_t* at = blob + 8 + header;
    for (int64_t i = 0; i < count; ++i, at += CALIBRATION_POINT_SIZE) {
        // Per record, two floats at 0 and 4, validity from the status at 16, two floats at 8 and
        // 12, validity from the status at 32, then two floats at 24 and 28.
        const qarel_calibration_point_t point{{read_f32(at), read_f32(at + 4)},
                                              validity_of_status(read_i32(at + 16)),
                                              {read_f32(at + 8), read_f32(at + 12)},
                                              validity_of_status(read_i32(at + 32)),
                                              {read_f32(at + 24), read_f32(at + 28)}};
        // The point lives on this frame, so the callback must copy anything it wants to keep.
        callback(&point, user_data);
    }
    return QAREL_ERROR_NO_ERROR;
}

// WRAP rejects a null device; the output pointer is passed straight to the property read.
qarel_error_t qarel_get_display_area(qarel_device_t* device, qarel_display_area_t* display_area) {
    return WRAP(device, qarel_property_get(device, PRP_PROPERTY_ENUM_DISPLAY_AREA, receive_display_area, display_area));
}

// The caller's struct is byte-copied into a zeroed union, the reverse of receive_display_area.
qarel_error_t qarel_set_display_area(qarel_device_t* device, const qarel_display_area_t* display_area) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (display_area == nullptr) {
        REPORT(device->api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    prp_property_union_t value{};
    std::memcpy(&value.display_area, display_area, sizeof value.display_area);
    return WRAP(device, qarel_property_set(device, PRP_PROPERTY_ENUM_DISPLAY_AREA, &value));
}

// Sine and cosine are taken in double and narrowed to float, the corners
// computed in float: the results match the device's own to the bit.
qarel_error_t qarel_calculate_display_area_basic(qarel_api_t* api, const qarel_geometry_mounting_t* mounting,
                                                 qarel_display_area_t* out, float width, float height, float offset) {
    // Works only on the caller's values, so it needs the API context only for reporting, not a
    // device.
    if (api == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (mounting == nullptr || out == nullptr) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    const float* a = mounting->offset_before;
    const float* b = mounting->offset_after;
    // Degrees are converted by multiplying by pi/180 in double precision.
    const double radians = static_cast<double>(mounting->angle_degrees) * 0.017453292519943295;
    const auto sine = static_cast<float>(std::sin(radians));
    const auto cosine = static_cast<float>(std::cos(radians));
    // Example with angle 0, width 0.5, height 0.3, and offset and both mounting offsets zero:
    // top_left is (-0.25, 0.3, 0), top_right (0.25, 0.3, 0), bottom_left (-0.25, 0, 0).
    const float half = width / 2;
    const float corners[3][3] = {{-half - a[0], height - a[1], -a[2]},
                                 {half - a[0], height - a[1], -a[2]},
                                 {-half - a[0], -a[1], -a[2]}};
    float* targets[3] = {out->top_left, out->top_right, out->bottom_left};
    // Each corner is shifted by x, rotated about the x axis in its y and z coordinates, then moved
    // by the after-offset; offset moves only x.
    for (int i = 0; i < 3; ++i) {
        const float y = corners[i][1];
        const float z = corners[i][2];
        targets[i][0] = corners[i][0] - offset + b[0];
        targets[i][1] = y * cosine - z * sine + b[1];
        targets[i][2] = y * sine + z * cosine + b[2];
    }
    return QAREL_ERROR_NO_ERROR;
}

// Answers from the connect response already held for the device, without a request to the device.
qarel_error_t qarel_get_geometry_mounting(qarel_device_t* device, qarel_geometry_mounting_t* mounting) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (mounting == nullptr) {
        REPORT(device->api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    // The API mutex is not recursive, so the call is refused while a callback is running instead
    // of taking the mutex a second time.
    if (is_callback_in_progress(device->api)) {
        REPORT(device->api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    // The static_assert ties the output struct's size to the stored platform values, so the copy
    // below can neither over-read nor leave part of the output unset.
    static_assert(sizeof(qarel_geometry_mounting_t) == sizeof device->connect_response.platform_values);
    held hold(device->api_mutex);
    std::memcpy(mounting, device->connect_response.platform_values, sizeof *mounting);
    return QAREL_ERROR_NO_ERROR;
}

// The caller's buffer must hold QAREL_DEVICE_NAME_SIZE bytes; receive_device_name writes into it
// up to that size.
qarel_error_t qarel_get_device_name(qarel_device_t* device, char name[QAREL_DEVICE_NAME_SIZE]) {
    return WRAP(device, qarel_property_get(device, PRP_PROPERTY_ENUM_DEVICE_NAME, receive_device_name, name));
}

// set_text does the null checks, the zeroed value and the length cut.
qarel_error_t qarel_set_device_name(qarel_device_t* device, const char* name) {
    return set_text(device, PRP_PROPERTY_ENUM_DEVICE_NAME, name, __LINE__, __func__);
}

// The receiver runs under the API mutex and the client's request lock,
// neither of them recursive: with the callback flag set, a call back into
// the device is refused with 16 instead of hanging.
qarel_error_t qarel_enumerate_output_frequencies(qarel_device_t* device, qarel_output_frequency_receiver_t receiver,
                                                 void* user_data) {
    // Validation order: device, receiver, then the callback flag, all before the mutex is taken.
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (receiver == nullptr) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    if (is_callback_in_progress(api)) {
        REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    frequency_target target{receiver, user_data};
    prp_error_enum_t prp;
    {
        // The early return below releases the mutex through the holder's destructor.
        held hold(device->api_mutex);
        // A reconnect replaces the device's lists under this mutex.
        if (!property_enumerate_supported(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY)) {
            REPORT(api, QAREL_ERROR_NOT_SUPPORTED);
            return QAREL_ERROR_NOT_SUPPORTED;
        }
        // The flag stays set only while the enumeration runs, so a receiver that calls back into
        // the device fails fast.
        callback_scope flag(api);
        prp = prp_client_property_enumerate(device->client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                            receive_enumerated, &target);
    }
    // The error is converted and reported after the mutex is released.
    const qarel_error_t result = qarel_error_from_prp_error_enum(prp);
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

// Negative rates are refused locally; zero and positive values are left to the device to judge.
qarel_error_t qarel_set_output_frequency(qarel_device_t* device, float output_frequency) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (output_frequency < 0) {
        REPORT(device->api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    prp_property_union_t value{};
    value.advanced_gaze_output_frequency.value = output_frequency;
    return WRAP(device, qarel_property_set(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, &value));
}

// WRAP rejects a null device; the output pointer is passed straight to the property read.
qarel_error_t qarel_get_output_frequency(qarel_device_t* device, float* output_frequency) {
    return WRAP(device, qarel_property_get(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, receive_frequency,
                                           output_frequency));
}

// The typed callback is cast to the generic property callback type that the property layer stores.
qarel_error_t qarel_output_frequency_subscribe(qarel_device_t* device, qarel_output_frequency_callback_t callback,
                                               void* user_data) {
    return WRAP(device, qarel_property_subscribe(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                                 reinterpret_cast<qarel_property_callback_t>(callback), user_data));
}
// Only the output frequency subscription is removed; other property subscriptions stay in place.
qarel_error_t qarel_output_frequency_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_property_unsubscribe(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY));
}

// The caller's buffer must hold QAREL_DISPLAY_ID_SIZE bytes, the bound receive_display_id copies
// to.
qarel_error_t qarel_get_display_id(qarel_device_t* device, char display_id[QAREL_DISPLAY_ID_SIZE]) {
    return WRAP(device, qarel_property_get(device, PRP_PROPERTY_ENUM_DISPLAY_ID, receive_display_id, display_id));
}

// Shares set_text with the device name; the property value decides which union field is filled.
qarel_error_t qarel_set_display_id(qarel_device_t* device, const char* display_id) {
    return set_text(device, PRP_PROPERTY_ENUM_DISPLAY_ID, display_id, __LINE__, __func__);
}

// Same cast as the output frequency subscription, for the display id property.
qarel_error_t qarel_display_id_subscribe(qarel_device_t* device, qarel_display_id_callback_t callback,
                                         void* user_data) {
    return WRAP(device, qarel_property_subscribe(device, PRP_PROPERTY_ENUM_DISPLAY_ID,
                                                 reinterpret_cast<qarel_property_callback_t>(callback), user_data));
}
// Removes only the display id subscription.
qarel_error_t qarel_display_id_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_property_unsubscribe(device, PRP_PROPERTY_ENUM_DISPLAY_ID));
}

// receive_stimulus_points clamps the count the device reports, so points never exceeds its fixed
// capacity.
qarel_error_t qarel_calibration_stimulus_points_get(qarel_device_t* device,
                                                    qarel_calibration_stimulus_points_t* points) {
    return WRAP(device, qarel_property_get(device, PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS,
                                           receive_stimulus_points, points));
}
