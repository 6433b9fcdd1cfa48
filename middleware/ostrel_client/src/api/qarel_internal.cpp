// Internal and custom streams, the internal capability queries, the
// maintenance properties and the device commands: thin wrappers over the
// request dispatch, with the converters from PRP records to public ones.
#include "qarel_internal.h"

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "internal_device_embedded.h"
#include "platmod_qtp.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

constexpr const char* UNIT = "qarel_internal";

// Logs the error at error level under this file's unit name, stamped with the line and function
// where the macro is written; here it is used only where the error is reported without being
// returned through it.
#define REPORT(api, error) report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, __func__)

// Passes any result straight through and logs only a failure, so a call's result can be wrapped
// without branching; a success leaves the log untouched.
qarel_error_t reported(const qarel_api_t* api, qarel_error_t error, int line, const char* function) {
    if (error != QAREL_ERROR_NO_ERROR) report_qarel_error(api, error, QAREL_LOG_LEVEL_ERROR, UNIT, line, function);
    return error;
}
// Expands at the call site, so the log names the public entry point and its line rather than this
// helper.
#define RETURN_REPORTED(api, error) return reported((api), (error), __LINE__, __func__)

// A count read from a response, as an index bound: negative is 0.
int32_t clamped(int32_t count, int32_t capacity) { return std::clamp(count, 0, capacity); }

}  // namespace

// ---- Converters and adapters ------------------------------------------------

void get_qarel_hardware_configuration_from_prp_hardware_configuration(
    qarel_hardware_configuration_t* target, const prp_property_hardware_configuration_t* source) {
    // Bounds the unit count to the four slots in the target: a count of 7 copies four units, and a
    // negative count copies none. The stored count is the bounded one, so readers never index past
    // what was copied.
    const int32_t units = clamped(source->unit_count, 4);
    target->unit_count = units;
    for (int32_t u = 0; u < units; ++u) {
        const prp_hardware_unit_t& from = source->units[u];
        qarel_hardware_unit_t& to = target->units[u];
        // Fails the build if the two id blocks ever differ in size, since the whole block is
        // copied in one piece.
        static_assert(sizeof to.ids == sizeof from.ids);
        std::memcpy(&to.ids, from.ids, sizeof to.ids);
        std::memcpy(to.values_a, from.values_a, sizeof to.values_a);
        std::memcpy(to.values_b, from.values_b, sizeof to.values_b);
        std::memcpy(to.values_c, from.values_c, sizeof to.values_c);
        std::memcpy(to.values_d, from.values_d, sizeof to.values_d);
        std::memcpy(to.ids_2, from.ids_2, sizeof to.ids_2);
        // Each unit's list is bounded the same way, to 64 entries; a list count of 100 copies 64
        // and records 64.
        const int32_t entries = clamped(from.list_count, 64);
        to.list_count = entries;
        std::copy_n(from.list, entries, to.list);
        std::memcpy(to.values_e, from.values_e, sizeof to.values_e);
    }
    // Each item is three values laid out in one row, so the rows are copied as one flat run: 40
    // items copy 120 values, and 0 copies nothing.
    const int32_t items = clamped(source->item_count, 40);
    target->item_count = items;
    std::copy_n(&source->items[0][0], items * 3, &target->items[0][0]);
    // A kind the service has not defined reads as the first one.
    target->value = source->value == 2 ? 1 : source->value == 3 ? 2 : 0;
}

// Copies at most QAREL_FAULTS_SIZE - 1 characters and always writes a terminator, so the output is
// a valid string even when the source text fills its field without one.
void qarel_fault_text_from_prp(char out[QAREL_FAULTS_SIZE], const prp_property_text_512_t* text) {
    const size_t n = strnlen(text->value, QAREL_FAULTS_SIZE - 1);
    std::memcpy(out, text->value, n);
    out[n] = '\0';
}

// Device states 2 to 5 map to public states 1 to 4 (3 becomes 2); any other state becomes 0. The
// second word is passed through unchanged.
qarel_face_id_state_t qarel_face_id_state_from_prp(const prp_property_face_id_state_t* state) {
    const uint32_t s = state->values[0];
    return {s >= 2 && s <= 5 ? static_cast<int32_t>(s - 1) : 0, state->values[1]};
}

// Only PRP_FIELD_OF_USE_2 reads as analytical; every other value, including ones not yet defined,
// reads as interactive.
qarel_field_of_use_t qarel_field_of_use_from_prp(prp_field_of_use_t field_of_use) {
    return field_of_use == PRP_FIELD_OF_USE_2 ? QAREL_FIELD_OF_USE_ANALYTICAL : QAREL_FIELD_OF_USE_INTERACTIVE;
}

// Words 1 to 4 map to enum values 0 to 3 (1 becomes 0); 0 and anything above 4 give the unknown
// result.
qarel_face_id_enroll_result_t qarel_face_id_enroll_result_from_prp(uint32_t word) {
    return word >= 1 && word <= 4 ? static_cast<qarel_face_id_enroll_result_t>(word - 1)
                                  : QAREL_FACE_ID_ENROLL_RESULT_UNKNOWN;
}

// Builds the public entries in a stack array and calls the receiver once, so the array pointer the
// receiver gets is valid only during that call. The data pointers are taken from the response, not
// copied.
void qarel_diagnostic_images_adapter(const prp_command_response_union_t* response, void* user_data) {
    const auto* target = static_cast<const qarel_diagnostic_images_target*>(user_data);
    const prp_command_diagnostic_images_retrieve_response_t& r = response->diagnostic_images_retrieve;
    qarel_diagnostic_image_entry_t images[32];
    // The receiver is called even when the count is 0 or negative, with a count of 0; a count
    // above 32 is cut to 32.
    const int32_t count = clamped(r.count, 32);
    for (int32_t i = 0; i < count; ++i) {
        images[i].size = r.images[i].data_size;
        images[i].data = r.images[i].data;
        // Names are cut to fit the public field minus one byte and then terminated, so an
        // unterminated device name still yields a string.
        const size_t n = strnlen(r.images[i].name, sizeof images[i].name - 1);
        std::memcpy(images[i].name, r.images[i].name, n);
        images[i].name[n] = '\0';
    }
    target->receiver(count, images, target->user_data);
}

// Unlike the image adapter, this one calls the receiver once per file, up to 16 files, with no
// call at all when the count is 0 or less.
void qarel_log_files_adapter(const prp_command_response_union_t* response, void* user_data) {
    const auto* target = static_cast<const qarel_log_files_target*>(user_data);
    const prp_command_logs_retrieve_response_t& r = response->logs_retrieve;
    const int32_t count = clamped(r.count, 16);
    for (int32_t i = 0; i < count; ++i) {
        const prp_log_file_t& file = r.logs[i];
        // The name is handed out where it lies unless it fills its field,
        // which would leave the receiver reading past it.
        char cut[sizeof file.name];
        const char* name = file.name;
        // No terminator anywhere in the field means the name fills it; the copy then keeps all but
        // the last byte and ends it there.
        if (std::memchr(file.name, '\0', sizeof file.name) == nullptr) {
            std::memcpy(cut, file.name, sizeof cut - 1);
            cut[sizeof cut - 1] = '\0';
            name = cut;
        }
        // The record may point at the stack copy, so the name is valid only until the receiver
        // returns for this file.
        const qarel_log_file_t record{name, file.data, file.data_size};
        target->receiver(&record, target->user_data);
    }
}

// ---- Internal streams -------------------------------------------------------

namespace {

// A null device returns without a log entry, since its api is the only report sink. Unsubscribing
// ignores any callback and user data, which is why the macro passes null for both.
qarel_error_t internal_pair(qarel_device_t* device, qarel_internal_stream_t stream, qarel_stream_callback_t callback,
                            void* user_data, bool subscribe, int line, const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_error_t result = subscribe ? qarel_internal_stream_subscribe(device, stream, callback, user_data)
                                           : qarel_internal_stream_unsubscribe(device, stream);
    return reported(device->api, result, line, function);
}

}  // namespace

// Each use defines a public subscribe and unsubscribe pair for one internal stream; __func__
// inside the generated bodies is the generated function's own name, so reports name the public
// call.
#define INTERNAL_STREAM_PAIR(name, stream)                                                                  \
    qarel_error_t qarel_##name##_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,       \
                                           void* user_data) {                                               \
        return internal_pair(device, stream, callback, user_data, true, __LINE__, __func__);                \
    }                                                                                                       \
    qarel_error_t qarel_##name##_unsubscribe(qarel_device_t* device) {                                      \
        return internal_pair(device, stream, nullptr, nullptr, false, __LINE__, __func__);                  \
    }

// Every line below adds two public functions bound to one internal stream id.
INTERNAL_STREAM_PAIR(low_frequency_head_rotation, QAREL_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_ROTATION)
INTERNAL_STREAM_PAIR(low_frequency_head_position, QAREL_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_POSITION)
INTERNAL_STREAM_PAIR(multiple_faces, QAREL_INTERNAL_STREAM_MULTIPLE_FACES)
INTERNAL_STREAM_PAIR(image_collection, QAREL_INTERNAL_STREAM_IMAGE_COLLECTION)
INTERNAL_STREAM_PAIR(wearable_limited_image, QAREL_INTERNAL_STREAM_WEARABLE_LIMITED_IMAGE)
INTERNAL_STREAM_PAIR(proximity_data_collection, QAREL_INTERNAL_STREAM_PROXIMITY_DATA_COLLECTION)
INTERNAL_STREAM_PAIR(wearable_entrance_pupil_position, QAREL_INTERNAL_STREAM_WEARABLE_ENTRANCE_PUPIL_POSITION)
INTERNAL_STREAM_PAIR(wearable_diagnostics_image, QAREL_INTERNAL_STREAM_WEARABLE_DIAGNOSTICS_IMAGE)
INTERNAL_STREAM_PAIR(wearable_image, QAREL_INTERNAL_STREAM_WEARABLE_IMAGE)
INTERNAL_STREAM_PAIR(device_log, QAREL_INTERNAL_STREAM_DEVICE_LOG)
INTERNAL_STREAM_PAIR(absolute_eye_openness, QAREL_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS)

qarel_error_t qarel_diagnostics_image_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                                void* user_data) {
    // This stream goes through the public stream dispatch rather than the internal one, but
    // reports in the same way.
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    RETURN_REPORTED(device->api,
                    qarel_stream_subscribe(device, QAREL_STREAM_DIAGNOSTICS_IMAGE, callback, user_data));
}

qarel_error_t qarel_diagnostics_image_unsubscribe(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    RETURN_REPORTED(device->api, qarel_stream_unsubscribe(device, QAREL_STREAM_DIAGNOSTICS_IMAGE));
}

// ---- Custom streams ---------------------------------------------------------

namespace {

// Under the callback mutex; DEVICE_CUSTOM_STREAMS when absent.
uint32_t find_custom_stream(const qarel_device_t* device, uint32_t id) {
    // Only the filled slots are searched, bounded by the array size. Capacity is returned as the
    // not-found marker because it is never a valid index.
    const uint32_t count = std::min(device->custom_stream_count, DEVICE_CUSTOM_STREAMS);
    for (uint32_t i = 0; i < count; ++i) {
        if (device->custom_streams[i].id == id) return i;
    }
    return DEVICE_CUSTOM_STREAMS;
}

}  // namespace

// Starts a device-side custom stream and records it only after the device accepted it. The checks
// run in order: callback, callback context, support, duplicate and capacity, and then the device
// start.
qarel_error_t qarel_custom_stream_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                            int32_t custom_stream_id, void* user_data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    // A null callback is refused before any state is read or changed.
    if (callback == nullptr) RETURN_REPORTED(api, QAREL_ERROR_INVALID_PARAMETER);
    // Refused from inside a callback, where changing subscriptions would interfere with the
    // delivery in progress.
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    // The id keeps its bits as unsigned, so -1 is looked up and sent as 4294967295.
    const auto id = static_cast<uint32_t>(custom_stream_id);
    // Kept for the rest of the function, so every later return, refused or not, passes through its
    // lifetime.
    subscription_change change(device);
    if (!supports_internal_stream(device, QAREL_INTERNAL_STREAM_CUSTOM)) RETURN_REPORTED(api, QAREL_ERROR_NOT_SUPPORTED);
    // Reports are written after the callback mutex is released: the sink is the user's.
    qarel_error_t refused = QAREL_ERROR_NO_ERROR;
    {
        held hold_callbacks(device->callback_mutex);
        // Re-subscribing an id already in the table is refused rather than replacing its callback.
        if (find_custom_stream(device, id) != DEVICE_CUSTOM_STREAMS) {
            refused = QAREL_ERROR_ALREADY_SUBSCRIBED;
        } else if (device->custom_stream_count >= DEVICE_CUSTOM_STREAMS) {
            refused = QAREL_ERROR_TOO_MANY_SUBSCRIBERS;
        }
    }
    // The refusal is logged only here, outside the callback mutex block above.
    if (refused != QAREL_ERROR_NO_ERROR) RETURN_REPORTED(api, refused);
    // The start runs without the callback mutex so the pump can deliver
    // meanwhile; the API mutex keeps the count from changing under us.
    const bool held_lost = device_connection_lost(device);
    const start_answer_t answer = start_answer(device, held_lost, prp_client_custom_stream_start(device->client, id));
    // A start that was not recorded leaves the table untouched and returns the error start_answer
    // chose.
    if (!answer.recorded) RETURN_REPORTED(api, answer.error);
    held hold_callbacks(device->callback_mutex);
    // The callback is stored in the shared untyped form; the unmade flag from the start answer is
    // kept with the entry so that unsubscribe can pass it to stop_result.
    device->custom_streams[device->custom_stream_count++] = {id, reinterpret_cast<device_callback_t>(callback),
                                                             user_data, answer.unmade};
    return QAREL_ERROR_NO_ERROR;
}

// Removes the entry before asking the device to stop, so no further deliveries reach the callback
// even when the stop fails.
qarel_error_t qarel_custom_stream_unsubscribe(qarel_device_t* device, int32_t custom_stream_id) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    // Like subscribe, refused inside a callback.
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    const auto id = static_cast<uint32_t>(custom_stream_id);
    subscription_change change(device);
    if (!supports_internal_stream(device, QAREL_INTERNAL_STREAM_CUSTOM)) RETURN_REPORTED(api, QAREL_ERROR_NOT_SUPPORTED);
    uint32_t at;
    {
        held hold_callbacks(device->callback_mutex);
        at = find_custom_stream(device, id);
    }
    // An id not in the table is reported as not subscribed, and the device is not contacted.
    if (at == DEVICE_CUSTOM_STREAMS) RETURN_REPORTED(api, QAREL_ERROR_NOT_SUBSCRIBED);
    // Entries change only under the API mutex held here.
    const bool unmade = device->custom_streams[at].unmade;
    // Removal comes before the stop request, so the entry is gone whatever the device answers.
    custom_stream_remove(device, at);
    const prp_error_enum_t stopped = prp_client_custom_stream_stop(device->client, id);
    // A lost connection counts as success, since the local entry is already removed; it is also
    // not logged.
    if (stopped == PRP_ERROR_ENUM_CONNECTION_FAILED) return QAREL_ERROR_NO_ERROR;
    // The stop result is interpreted together with whether the stream's start was unmade.
    RETURN_REPORTED(api, stop_result(stopped, unmade));
}

// ---- Support queries --------------------------------------------------------

qarel_error_t qarel_internal_stream_supported(qarel_device_t* device, qarel_internal_stream_t stream,
                                              qarel_supported_t* supported) {
    // Writes supported or not supported and returns success; errors mean the question itself was
    // refused.
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    // A negative stream id is refused as a parameter error rather than answered as not supported.
    if (supported == nullptr || stream < 0) RETURN_REPORTED(api, QAREL_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    // The support table is read under the API mutex, so it is not read while a subscription change
    // holds that mutex.
    held hold(device->api_mutex);
    *supported = supports_internal_stream(device, stream) ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return QAREL_ERROR_NO_ERROR;
}

namespace {

// Maps each capability to the commands and properties it needs. Face ID is supported only when all
// five of its operations are, and unknown values give false.
bool capability_of(const qarel_device_t* device, qarel_internal_capability_t capability) {
    switch (capability) {
    case QAREL_INTERNAL_CAPABILITY_DIAGNOSTIC_IMAGES:
        return command_supported(device, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
    case QAREL_INTERNAL_CAPABILITY_REMOTE_WAKE:
        return property_set_supported(device, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE);
    case QAREL_INTERNAL_CAPABILITY_POWER_SAVE:
        return property_set_supported(device, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE);
    case QAREL_INTERNAL_CAPABILITY_FACE_ID:
        // Enroll, clear, setting and reading the parameters, and reading the state must all be
        // offered; one missing operation makes the whole capability unsupported.
        return command_supported(device, PRP_COMMAND_ENUM_FACE_ID_ENROLL) &&
               command_supported(device, PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR) &&
               property_set_supported(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS) &&
               property_get_supported(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS) &&
               property_get_supported(device, PRP_PROPERTY_ENUM_FACE_ID_STATE);
    case QAREL_INTERNAL_CAPABILITY_LOG_FILES: return command_supported(device, PRP_COMMAND_ENUM_LOGS_RETRIEVE);
    case QAREL_INTERNAL_CAPABILITY_PRESENCE_NOTIFICATIONS:
        return property_notification_supported(device, PRP_PROPERTY_ENUM_PRESENCE);
    case QAREL_INTERNAL_CAPABILITY_FAULTS_NOTIFICATIONS:
        return property_notification_supported(device, PRP_PROPERTY_ENUM_FAULTS);
    case QAREL_INTERNAL_CAPABILITY_WARNINGS_NOTIFICATIONS:
        return property_notification_supported(device, PRP_PROPERTY_ENUM_WARNINGS);
    case QAREL_INTERNAL_CAPABILITY_AMBIENT_LIGHT_LEVEL_NOTIFICATIONS:
        return property_notification_supported(device, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL);
    // The eyeball-centre value also lands here, but the caller answers it before this switch is
    // reached.
    default: return false;
    }
}

}  // namespace

// Answers from the device's command and property tables, except for the eyeball centre, which only
// the module answers.
qarel_error_t qarel_internal_capability_supported(qarel_device_t* device, qarel_internal_capability_t capability,
                                                  qarel_supported_t* supported) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    // A negative capability is a parameter error, in the same way as for streams.
    if (supported == nullptr || capability < 0) RETURN_REPORTED(api, QAREL_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    held hold(device->api_mutex);
    // Only a legacy device's module knows the eyeball centre; its answer,
    // failure included, is the query's.
    if (capability == QAREL_INTERNAL_CAPABILITY_EYEBALL_CENTER) {
        // A device without a module cannot answer this query, so it is reported as unsupported
        // rather than answered as not supported.
        if (device->platmod == nullptr) RETURN_REPORTED(api, QAREL_ERROR_NOT_SUPPORTED);
        // The module writes the answer into supported itself, and its error, if any, is logged and
        // returned unchanged.
        RETURN_REPORTED(api, platmod_qtp_internal_capability_supported_eyeball_center(
                                 static_cast<platmod_t*>(device->platmod), supported));
    }
    *supported = capability_of(device, capability) ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return QAREL_ERROR_NO_ERROR;
}

// ---- Maintenance properties -------------------------------------------------

namespace {

// Writes the boolean into a zeroed property union and sends it under the given property id; a null
// device returns without a log entry.
qarel_error_t set_bool(qarel_device_t* device, prp_property_enum_t property, bool value, int line,
                       const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    prp_property_union_t union_value;
    // Zeroing first means the bytes the value does not cover are sent as zero.
    std::memset(&union_value, 0, sizeof union_value);
    union_value.power_save_active.value = value;
    return reported(device->api, qarel_property_set(device, property, &union_value), line, function);
}

// The record travels as the dispatch's untyped output pointer, which the converter casts back; the
// template only keeps the caller's pointer type at the call site.
template <typename Record>
qarel_error_t get_into(qarel_device_t* device, prp_property_enum_t property, Record* record,
                       qarel_property_value_receiver_t convert, int line, const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    return reported(device->api, qarel_property_get(device, property, convert, record), line, function);
}

// The typed public callback is stored in the shared untyped form; the dispatch is responsible for
// calling it with the property's record.
template <typename Callback>
qarel_error_t subscribe_property(qarel_device_t* device, prp_property_enum_t property, Callback callback,
                                 void* user_data, int line, const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    return reported(device->api,
                    qarel_property_subscribe(device, property, reinterpret_cast<device_callback_t>(callback), user_data),
                    line, function);
}

// Also checks the device here, so that a null device never reaches the api read.
qarel_error_t unsubscribe_property(qarel_device_t* device, prp_property_enum_t property, int line,
                                   const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    return reported(device->api, qarel_property_unsubscribe(device, property), line, function);
}

// Returned when the device has no combined gaze track box of its own: four corners at 450 in the
// third coordinate and four wider ones at 900.
constexpr qarel_track_box_t DEFAULT_TRACK_BOX = {{
    {150, 100, 450},
    {-150, 100, 450},
    {-150, -100, 450},
    {150, -100, 450},
    {275, 200, 900},
    {-275, 200, 900},
    {-275, -200, 900},
    {275, -200, 900},
}};

}  // namespace

// Each activate and deactivate pair sends the same property, differing only in the boolean.
qarel_error_t qarel_power_save_activate(qarel_device_t* device) {
    return set_bool(device, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, true, __LINE__, __func__);
}
qarel_error_t qarel_power_save_deactivate(qarel_device_t* device) {
    return set_bool(device, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, false, __LINE__, __func__);
}
qarel_error_t qarel_remote_wake_activate(qarel_device_t* device) {
    return set_bool(device, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, true, __LINE__, __func__);
}
qarel_error_t qarel_remote_wake_deactivate(qarel_device_t* device) {
    return set_bool(device, PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE, false, __LINE__, __func__);
}
// Pausing and resuming set one property, true for paused and false for running.
qarel_error_t qarel_pause_device(qarel_device_t* device) {
    return set_bool(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, true, __LINE__, __func__);
}
qarel_error_t qarel_resume_device(qarel_device_t* device) {
    return set_bool(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, false, __LINE__, __func__);
}

// The parameters are copied into a zeroed union, so only their value field carries data.
qarel_error_t qarel_set_face_id_parameters(qarel_device_t* device, const qarel_face_id_parameters_t* parameters) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (parameters == nullptr) RETURN_REPORTED(device->api, QAREL_ERROR_INVALID_PARAMETER);
    prp_property_union_t value;
    std::memset(&value, 0, sizeof value);
    value.face_id_parameters.value = parameters->value;
    RETURN_REPORTED(device->api, qarel_property_set(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, &value));
}

// The converter bounds every count it copies, so the output stays within its arrays whatever the
// device sends.
qarel_error_t qarel_hardware_configuration_get(qarel_device_t* device, qarel_hardware_configuration_t* configuration) {
    return get_into(
        device, PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION, configuration,
        [](const prp_property_union_t* v, void* out) {
            get_qarel_hardware_configuration_from_prp_hardware_configuration(
                static_cast<qarel_hardware_configuration_t*>(out), &v->hardware_configuration);
        },
        __LINE__, __func__);
}

// The state is converted through qarel_face_id_state_from_prp, so unknown device states read as 0.
qarel_error_t qarel_get_face_id_state(qarel_device_t* device, qarel_face_id_state_t* state) {
    return get_into(
        device, PRP_PROPERTY_ENUM_FACE_ID_STATE, state,
        [](const prp_property_union_t* v, void* out) {
            *static_cast<qarel_face_id_state_t*>(out) = qarel_face_id_state_from_prp(&v->face_id_state);
        },
        __LINE__, __func__);
}

// The value is copied as it stands, with no mapping.
qarel_error_t qarel_get_face_id_parameters(qarel_device_t* device, qarel_face_id_parameters_t* parameters) {
    return get_into(
        device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, parameters,
        [](const prp_property_union_t* v, void* out) {
            static_cast<qarel_face_id_parameters_t*>(out)->value = v->face_id_parameters.value;
        },
        __LINE__, __func__);
}

// Reads the device's combined gaze box and falls back to the default box when the property is
// unsupported.
qarel_error_t qarel_get_combined_gaze_hid_track_box(qarel_device_t* device, qarel_track_box_t* track_box) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_error_t result = qarel_property_get(
        device, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE,
        [](const prp_property_union_t* v, void* out) {
            // Only the corners are copied, and they are copied whole.
            std::memcpy(static_cast<qarel_track_box_t*>(out)->corners, v->track_box_combined_gaze.corners,
                        sizeof v->track_box_combined_gaze.corners);
        },
        track_box);
    // The dispatch has reported the 3 already; a device without its own box uses the common one.
    if (result == QAREL_ERROR_NOT_SUPPORTED) {
        *track_box = DEFAULT_TRACK_BOX;
        // Success here hides the unsupported result from the caller; the fallback box is what they
        // get.
        return QAREL_ERROR_NO_ERROR;
    }
    // Any other failure, or success, is passed through reported, so only real errors are logged
    // here.
    RETURN_REPORTED(device->api, result);
}

// Any field of use other than PRP_FIELD_OF_USE_2 is returned as interactive.
qarel_error_t qarel_get_field_of_use(qarel_device_t* device, qarel_field_of_use_t* field_of_use) {
    return get_into(
        device, PRP_PROPERTY_ENUM_FIELD_OF_USE, field_of_use,
        [](const prp_property_union_t* v, void* out) {
            *static_cast<qarel_field_of_use_t*>(out) = qarel_field_of_use_from_prp(v->field_of_use);
        },
        __LINE__, __func__);
}

// The caller's buffer must hold QAREL_FAULTS_SIZE bytes; the text written there is always
// terminated.
qarel_error_t qarel_get_faults(qarel_device_t* device, char faults[QAREL_FAULTS_SIZE]) {
    return get_into(
        device, PRP_PROPERTY_ENUM_FAULTS, faults,
        [](const prp_property_union_t* v, void* out) { qarel_fault_text_from_prp(static_cast<char*>(out), &v->faults); },
        __LINE__, __func__);
}

// Warnings use the same bounded text copy as faults.
qarel_error_t qarel_get_warnings(qarel_device_t* device, char warnings[QAREL_FAULTS_SIZE]) {
    return get_into(
        device, PRP_PROPERTY_ENUM_WARNINGS, warnings,
        [](const prp_property_union_t* v, void* out) {
            qarel_fault_text_from_prp(static_cast<char*>(out), &v->warnings);
        },
        __LINE__, __func__);
}

// Defines a typed subscribe and unsubscribe pair for one notified property; the callback type
// differs per property while the body stays shared.
#define PROPERTY_PAIR(name, property, callback_type)                                                         \
    qarel_error_t qarel_##name##_subscribe(qarel_device_t* device, callback_type callback, void* user_data) { \
        return subscribe_property(device, property, callback, user_data, __LINE__, __func__);                \
    }                                                                                                        \
    qarel_error_t qarel_##name##_unsubscribe(qarel_device_t* device) {                                       \
        return unsubscribe_property(device, property, __LINE__, __func__);                                   \
    }

// Every line below adds two public functions for one property notification.
PROPERTY_PAIR(face_id_state, PRP_PROPERTY_ENUM_FACE_ID_STATE, qarel_face_id_state_callback_t)
PROPERTY_PAIR(face_id_parameters, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, qarel_face_id_parameters_callback_t)
PROPERTY_PAIR(field_of_use, PRP_PROPERTY_ENUM_FIELD_OF_USE, qarel_field_of_use_callback_t)
PROPERTY_PAIR(presence, PRP_PROPERTY_ENUM_PRESENCE, qarel_presence_callback_t)
PROPERTY_PAIR(faults, PRP_PROPERTY_ENUM_FAULTS, qarel_text_callback_t)
PROPERTY_PAIR(warnings, PRP_PROPERTY_ENUM_WARNINGS, qarel_text_callback_t)
PROPERTY_PAIR(ambient_light_level, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL, qarel_ambient_light_level_callback_t)

// ---- Device commands --------------------------------------------------------

namespace {

// Callers have already checked the device for null; this only forwards the request and logs a
// failed result under the caller's line and function.
qarel_error_t command(qarel_device_t* device, prp_command_enum_t id, const prp_command_request_union_t* request,
                      qarel_command_response_receiver_t adapter, void* context, int line, const char* function) {
    return reported(device->api, qarel_command(device, id, request, adapter, context), line, function);
}

// Returns a fully zeroed request, so every union member that a command does not set reaches the
// dispatch as zero.
prp_command_request_union_t zeroed_request() {
    prp_command_request_union_t request;
    std::memset(&request, 0, sizeof request);
    return request;
}

// Bundles the receiver and its user data behind the single context pointer that the dispatch hands
// to the adapter.
struct custom_target {
    qarel_custom_command_receiver_t receiver;
    void* user_data;
};

}  // namespace

// Sends the caller's bytes as a custom command and passes the response's bytes to the receiver. A
// null buffer, a zero size or a null receiver is refused before anything is sent.
qarel_error_t qarel_send_custom_command(qarel_device_t* device, int32_t command_number, const void* data,
                                        uint64_t size, qarel_custom_command_receiver_t receiver, void* user_data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (data == nullptr || size == 0 || receiver == nullptr) {
        RETURN_REPORTED(device->api, QAREL_ERROR_INVALID_PARAMETER);
    }
    prp_command_request_union_t request = zeroed_request();
    // The request holds the caller's pointer, not a copy, so the buffer must stay valid for the
    // whole call.
    request.custom = {static_cast<uint32_t>(command_number), data, size};
    // The target lives on this stack frame, which is enough because the adapter is handed it
    // within the command call.
    custom_target target{receiver, user_data};
    return command(
        device, PRP_COMMAND_ENUM_CUSTOM, &request,
        [](const prp_command_response_union_t* response, void* context) {
            const auto* t = static_cast<const custom_target*>(context);
            // The receiver gets the response's data pointer and size as they stand.
            t->receiver(response->custom.data, response->custom.data_size, t->user_data);
        },
        &target, __LINE__, __func__);
}

// A null receiver is refused, since the adapter would call it.
qarel_error_t qarel_diagnostic_images_retrieve(qarel_device_t* device, qarel_diagnostic_images_receiver_t receiver,
                                               void* user_data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (receiver == nullptr) RETURN_REPORTED(device->api, QAREL_ERROR_INVALID_PARAMETER);
    qarel_diagnostic_images_target target{receiver, user_data};
    // The command carries no request payload, so null is passed instead of a zeroed request.
    return command(device, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE, nullptr, qarel_diagnostic_images_adapter,
                   &target, __LINE__, __func__);
}

// Works like the image retrieval, but its adapter calls the receiver once per file.
qarel_error_t qarel_logs_retrieve(qarel_device_t* device, qarel_log_file_receiver_t receiver, void* user_data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (receiver == nullptr) RETURN_REPORTED(device->api, QAREL_ERROR_INVALID_PARAMETER);
    qarel_log_files_target target{receiver, user_data};
    return command(device, PRP_COMMAND_ENUM_LOGS_RETRIEVE, nullptr, qarel_log_files_adapter, &target, __LINE__,
                   __func__);
}

// Both pointers are required: the value is read from one and the mapped result is written into the
// other.
qarel_error_t qarel_face_id_enroll(qarel_device_t* device, const int32_t* value, qarel_face_id_enroll_result_t* result) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (value == nullptr || result == nullptr) RETURN_REPORTED(device->api, QAREL_ERROR_INVALID_PARAMETER);
    prp_command_request_union_t request = zeroed_request();
    // A negative value is sent with its bits kept as unsigned.
    request.face_id_enroll.value = static_cast<uint32_t>(*value);
    return command(
        device, PRP_COMMAND_ENUM_FACE_ID_ENROLL, &request,
        [](const prp_command_response_union_t* response, void* out) {
            *static_cast<qarel_face_id_enroll_result_t*>(out) =
                qarel_face_id_enroll_result_from_prp(response->face_id_enroll.result);
        },
        result, __LINE__, __func__);
}

// No response is read, so no adapter or context is passed.
qarel_error_t qarel_face_id_enroll_clear(qarel_device_t* device, const int32_t* value) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (value == nullptr) RETURN_REPORTED(device->api, QAREL_ERROR_INVALID_PARAMETER);
    prp_command_request_union_t request = zeroed_request();
    request.face_id_enroll_clear.value = static_cast<uint32_t>(*value);
    return command(device, PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR, &request, nullptr, nullptr, __LINE__, __func__);
}

// The two values are sent in order, each with its bits kept as unsigned.
qarel_error_t qarel_force_frame_sequence(qarel_device_t* device, int32_t value_1, int32_t value_2) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    prp_command_request_union_t request = zeroed_request();
    request.force_frame_sequence = {{static_cast<uint32_t>(value_1), static_cast<uint32_t>(value_2)}};
    return command(device, PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE, &request, nullptr, nullptr, __LINE__, __func__);
}

// The mode is sent with its bits kept as unsigned; the dispatch's result is the only outcome.
qarel_error_t qarel_set_algo_box_mode(qarel_device_t* device, int32_t mode) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    prp_command_request_union_t request = zeroed_request();
    request.set_algo_box_mode.value = static_cast<uint32_t>(mode);
    return command(device, PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE, &request, nullptr, nullptr, __LINE__, __func__);
}

// Copies the two texts stored from the connect response into the caller's record, under the API
// mutex.
qarel_error_t qarel_get_device_info_internal(qarel_device_t* device, qarel_device_info_internal_t* info) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (info == nullptr) RETURN_REPORTED(api, QAREL_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    held hold(device->api_mutex);
    const prp_type_device_info_internal_t& d = device->connect_response.device_info_internal;
    // The lengths are bounded by the source fields, so an unterminated field reads as exactly its
    // full size.
    const size_t n1 = strnlen(d.text_1, sizeof d.text_1);
    const size_t n2 = strnlen(d.text_2, sizeof d.text_2);
    // Each text needs room for its terminator: with a 32-byte public field, 31 characters fit and
    // 32 are refused. The check comes before any write, so a refused call leaves the record as it
    // was.
    if (n1 >= sizeof info->text_1 || n2 >= sizeof info->text_2) RETURN_REPORTED(api, QAREL_ERROR_INTERNAL);
    // Zeroing the record supplies both terminators and clears every byte the texts do not cover.
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->text_1, d.text_1, n1);
    std::memcpy(info->text_2, d.text_2, n2);
    return QAREL_ERROR_NO_ERROR;
}

// Checks its arguments and the callback context, then reports every valid call as unsupported.
qarel_error_t qarel_set_display_info(qarel_device_t* device, const qarel_display_info_t* info) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (info == nullptr) RETURN_REPORTED(api, QAREL_ERROR_INVALID_PARAMETER);
    if (is_callback_in_progress(api)) RETURN_REPORTED(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    RETURN_REPORTED(api, QAREL_ERROR_NOT_SUPPORTED);
}

// The api may be null, in which case nothing is logged; the result is unsupported either way.
qarel_error_t qarel_set_fw_upgrade_allowed(qarel_api_t* api, uint32_t /*allowed*/) {
    if (api != nullptr) REPORT(api, QAREL_ERROR_NOT_SUPPORTED);
    return QAREL_ERROR_NOT_SUPPORTED;
}

// ---- What the device did with a request ---------------------------------------

qarel_device_answer_t qarel_device_last_answer(const qarel_device_t* device) {
    // On the embedded route the module's request is made on the thread that
    // asked the client, which pumps the in-process service while it waits.
    if (device == nullptr || !device_is_embedded(device)) return QAREL_DEVICE_ANSWER_NOT_KNOWN;
    // A null or non-embedded device gives not known; otherwise the module says whether the device
    // answered the last request.
    return platmod_device_answered(device_platmod(device)) ? QAREL_DEVICE_ANSWERED : QAREL_DEVICE_NOT_ANSWERED;
}
