// The callback registry: Python callables registered per subscription kind
// and tracker, the SDK subscriptions made for them, and the sinks that turn
// the SDK's records into dictionaries and call the callables.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "py_qarelpro_internal.h"

namespace {

// A registration is known to the SDK by its index and a generation that no
// other registration shares, so a delivery already under way for a removed
// slot never reaches the slot that reuses its index, and subscriptions made
// before "cleanup" never reach slots made after it.
struct py_callback_slot {
    int kind;
    int64_t tracker;
    PyObject* callable;
    uint32_t generation;
    // When an exception the callable raised was last reported: a callable
    // that raises on every sample reports once a second.
    std::chrono::steady_clock::time_point reported;
};

constexpr std::chrono::seconds REPORT_INTERVAL{1};

constexpr int GROWTH = 10;
constexpr int STREAM_ERRORS = 4;

// Guarded by the interpreter lock.
py_callback_slot** callbacks = nullptr;
int callbacks_size = 0;
int log_callback_index = -1;
uint32_t last_generation = 0;

std::atomic<uint64_t> sink_calls[PY_CALLBACK_KINDS];

thread_local bool in_sdk_callback = false;

void* user_data_of(int index, uint32_t generation) {
    return reinterpret_cast<void*>((static_cast<uintptr_t>(generation) << 32) | static_cast<uint32_t>(index));
}

int index_of(void* user_data) { return static_cast<int>(reinterpret_cast<uintptr_t>(user_data) & 0xffffffffu); }

uint32_t generation_of(void* user_data) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user_data) >> 32); }

// Interpreter lock held.
py_callback_slot* slot_at(int index) {
    if (index < 0 || index >= callbacks_size) return nullptr;
    return callbacks[index];
}

bool is_live(int index, uint32_t generation) {
    py_callback_slot* slot = slot_at(index);
    return slot != nullptr && slot->generation == generation;
}

// Interpreter lock held. The SDK user data of each slot of a kind and
// tracker, in the order they were registered; the log's one slot for kind 0.
std::vector<void*> registered(int kind, int64_t tracker) {
    std::vector<std::pair<uint32_t, int>> found;  // generation, index
    for (int i = 0; i < callbacks_size; ++i) {
        py_callback_slot* slot = callbacks[i];
        if (slot != nullptr && slot->kind == kind && (kind == 0 || slot->tracker == tracker)) {
            found.emplace_back(slot->generation, i);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<void*> user_data;
    for (auto [generation, index] : found) user_data.push_back(user_data_of(index, generation));
    return user_data;
}

// Interpreter lock held. The lowest free index, growing the array by ten
// entries when none is free; -1 when out of memory.
int free_index() {
    for (int i = 0; i < callbacks_size; ++i) {
        if (callbacks[i] == nullptr) return i;
    }
    auto** grown = static_cast<py_callback_slot**>(std::calloc(callbacks_size + GROWTH, sizeof(py_callback_slot*)));
    if (grown == nullptr) return -1;
    if (callbacks_size > 0) std::memcpy(grown, callbacks, callbacks_size * sizeof(py_callback_slot*));
    std::free(callbacks);
    callbacks = grown;
    callbacks_size += GROWTH;
    return callbacks_size - GROWTH;
}

// Interpreter lock held; the slot's reference on its callable goes with it.
PyObject* take_slot(int index) {
    py_callback_slot* slot = callbacks[index];
    callbacks[index] = nullptr;
    PyObject* callable = slot->callable;
    std::free(slot);
    return callable;
}

// Interpreter lock held: every slot out of the registry, which is left empty.
py_callback_slot** take_registry(int* size) {
    py_callback_slot** taken = callbacks;
    *size = callbacks_size;
    callbacks = nullptr;
    callbacks_size = 0;
    log_callback_index = -1;
    return taken;
}

// Interpreter lock held: frees slots taken out of the registry. References
// go last: a callable's finaliser may run Python code that registers again.
void free_slots(py_callback_slot** dropped, int dropped_size) {
    for (int i = 0; i < dropped_size; ++i) {
        if (dropped[i] == nullptr) continue;
        PyObject* callable = dropped[i]->callable;
        std::free(dropped[i]);
        Py_DECREF(callable);
    }
    std::free(dropped);
}

// ---- Sinks --------------------------------------------------------------

template <int N>
const char* text_of(const char* const (&table)[N], int value) {
    if (value < 0 || value >= N || table[value] == nullptr) return "unknown";
    return table[value];
}

constexpr const char* notification_strings[] = {
    "eyetracker_notification_connection_lost",
    "eyetracker_notification_connection_restored",
    "eyetracker_notification_calibration_mode_entered",
    "eyetracker_notification_calibration_mode_left",
    "eyetracker_notification_calibration_changed",
    "eyetracker_notification_track_box_changed",
    "eyetracker_notification_display_area_changed",
    "eyetracker_notification_gaze_output_frequency_changed",
    "eyetracker_notification_eye_tracking_mode_changed",
    "eyetracker_notification_device_faults",
    "eyetracker_notification_device_warnings",
};

constexpr const char* change_type_strings[] = {
    "external_signal_change_type_value_changed",
    "external_signal_change_type_initial_value",
    "external_signal_change_type_connection_restored",
};

constexpr const char* level_strings[] = {"Error", "Warning", "Information", "Debug", "Trace"};

constexpr const char* log_source_strings[] = {"Ostrel", "SDK", "FirmwareUpgrade"};

constexpr const char* error_strings[] = {
    "stream_error_connection_lost", nullptr, "stream_error_not_supported", "stream_error_too_many_subscribers",
    "stream_error_internal_error", "stream_error_user_error",
};

constexpr const char* stream_error_source_strings[] = {
    "stream_error_source_user",
    "stream_error_source_stream_pump",
    "stream_error_source_subscription_gaze_data",
    "stream_error_source_subscription_external_signal",
    "stream_error_source_subscription_time_synchronization_data",
    "stream_error_source_subscription_eye_image",
    "stream_error_source_subscription_notification",
    "stream_error_source_subscription_hmd_gaze_data",
    "stream_error_source_subscription_user_position_guide",
    // The system's own spelling.
    "stream_error_sourse_subscription_eye_openness_data",
};

constexpr const char* image_types[] = {"eye_image_type_full", "eye_image_type_cropped", "eye_image_type_multi_roi",
                                       "eye_image_type_unknown"};

py_argument* text(const char* value) { return py_argument_create_string(value, std::strlen(value)); }

py_argument* bounded_text(const char* value, size_t limit) {
    return py_argument_create_string(value, value != nullptr ? strnlen(value, limit) : 0);
}

// Interpreter lock held. Whether what the callable of a registration
// (its user data) raised is reported now: once a second per registration;
// always when the callable removed its own registration before it raised.
bool report_due(void* user_data) {
    py_callback_slot* slot = slot_at(index_of(user_data));
    if (slot == nullptr || slot->generation != generation_of(user_data)) return true;
    auto now = std::chrono::steady_clock::now();
    if (slot->reported != std::chrono::steady_clock::time_point{} && now - slot->reported < REPORT_INTERVAL) {
        return false;
    }
    slot->reported = now;
    return true;
}

// The common tail of every sink: the dictionary was built without the
// interpreter lock; under it, find picks the registration (or none, as -1)
// whose callable receives it.
template <typename Find>
void hand_over(int kind, py_argument* data, Find find) {
    sink_calls[kind].fetch_add(1, std::memory_order_relaxed);
    if (data == nullptr) return;
    if (!py_interpreter_exiting()) {
        PyGILState_STATE state = py_enter_interpreter();
        int index = find();
        if (py_callback_slot* slot = slot_at(index)) {
            bool outer = in_sdk_callback;
            in_sdk_callback = true;
            py_call_with(slot->callable, data, report_due, user_data_of(index, slot->generation));
            in_sdk_callback = outer;
        }
        PyGILState_Release(state);
    }
    py_argument_free(data);
}

// Kinds 1 to 9: the slot the SDK was given, while it is still registered.
void hand_to_registration(int kind, void* user_data, py_argument* data) {
    hand_over(kind, data, [kind, user_data]() -> int {
        py_callback_slot* slot = slot_at(index_of(user_data));
        bool live = slot != nullptr && slot->generation == generation_of(user_data) && slot->kind == kind;
        return live ? index_of(user_data) : -1;
    });
}

void log_callback(int64_t system_time_stamp, QarelProLogSource source, QarelProLogLevel level, const char* message) {
    py_argument* data = py_argument_create_dict(
        4, "system_time_stamp", py_argument_create_long(system_time_stamp), "source",
        text(text_of(log_source_strings, source)), "level", text(text_of(level_strings, level)), "message",
        bounded_text(message, SIZE_MAX));
    hand_over(0, data, []() -> int {
        py_callback_slot* slot = slot_at(log_callback_index);
        return slot != nullptr && slot->kind == 0 ? log_callback_index : -1;
    });
}

void time_synchronization_data_callback(QarelProTimeSynchronizationData* record, void* user_data) {
    hand_to_registration(3, user_data,
            py_argument_create_dict(3, "system_request_time_stamp",
                                    py_argument_create_long(record->system_request_time_stamp), "device_time_stamp",
                                    py_argument_create_long(record->device_time_stamp), "system_response_time_stamp",
                                    py_argument_create_long(record->system_response_time_stamp)));
}

void stream_error_callback(QarelProStreamErrorData* record, void* user_data) {
    hand_to_registration(4, user_data,
            py_argument_create_dict(4, "system_time_stamp", py_argument_create_long(record->system_time_stamp),
                                    "error", text(text_of(error_strings, record->error)), "source",
                                    text(text_of(stream_error_source_strings, record->source)), "message",
                                    bounded_text(record->message, SIZE_MAX)));
}

py_argument* integer(int value) { return py_argument_create_int(value); }

py_argument* stamp(int64_t value) { return py_argument_create_long(value); }

void gaze_data_callback(QarelProGazeData* record, void* user_data) {
    const QarelProEyeData& l = record->left_eye;
    const QarelProEyeData& r = record->right_eye;
    hand_to_registration(1, user_data,
            py_argument_create_dict(
                18, "device_time_stamp", stamp(record->device_time_stamp), "system_time_stamp",
                stamp(record->system_time_stamp), "left_gaze_point_on_display_area",
                py_point(l.gaze_point.position_on_display_area), "left_gaze_point_in_user_coordinate_system",
                py_point(l.gaze_point.position_in_user_coordinates), "left_gaze_point_validity",
                integer(l.gaze_point.validity), "left_pupil_diameter", py_float(l.pupil_data.diameter),
                "left_pupil_validity", integer(l.pupil_data.validity), "left_gaze_origin_in_user_coordinate_system",
                py_point(l.gaze_origin.position_in_user_coordinates), "left_gaze_origin_in_trackbox_coordinate_system",
                py_point(l.gaze_origin.position_in_track_box_coordinates), "left_gaze_origin_validity",
                integer(l.gaze_origin.validity), "right_gaze_point_on_display_area",
                py_point(r.gaze_point.position_on_display_area), "right_gaze_point_in_user_coordinate_system",
                py_point(r.gaze_point.position_in_user_coordinates), "right_gaze_point_validity",
                integer(r.gaze_point.validity), "right_pupil_diameter", py_float(r.pupil_data.diameter),
                "right_pupil_validity", integer(r.pupil_data.validity), "right_gaze_origin_in_user_coordinate_system",
                py_point(r.gaze_origin.position_in_user_coordinates), "right_gaze_origin_in_trackbox_coordinate_system",
                py_point(r.gaze_origin.position_in_track_box_coordinates), "right_gaze_origin_validity",
                integer(r.gaze_origin.validity)));
}

void hmd_gaze_data_callback(QarelProHMDGazeData* record, void* user_data) {
    const QarelProHMDEyeData& l = record->left_eye;
    const QarelProHMDEyeData& r = record->right_eye;
    hand_to_registration(7, user_data,
            py_argument_create_dict(
                18, "device_time_stamp", stamp(record->device_time_stamp), "system_time_stamp",
                stamp(record->system_time_stamp), "left_gaze_direction_unit_vector",
                py_point(l.gaze_direction_unit_vector), "left_gaze_direction_validity",
                integer(l.gaze_direction_validity), "left_gaze_origin_position_in_hmd_coordinates",
                py_point(l.gaze_origin_position_in_hmd_coordinates), "left_gaze_origin_validity",
                integer(l.gaze_origin_validity), "left_pupil_diameter", py_float(l.pupil_diameter),
                "left_pupil_validity", integer(l.pupil_validity), "left_pupil_position_in_tracking_area",
                py_point(l.pupil_position_in_tracking_area), "left_pupil_position_validity",
                integer(l.pupil_position_validity), "right_gaze_direction_unit_vector",
                py_point(r.gaze_direction_unit_vector), "right_gaze_direction_validity",
                integer(r.gaze_direction_validity), "right_gaze_origin_position_in_hmd_coordinates",
                py_point(r.gaze_origin_position_in_hmd_coordinates), "right_gaze_origin_validity",
                integer(r.gaze_origin_validity), "right_pupil_diameter", py_float(r.pupil_diameter),
                "right_pupil_validity", integer(r.pupil_validity), "right_pupil_position_in_tracking_area",
                py_point(r.pupil_position_in_tracking_area), "right_pupil_position_validity",
                integer(r.pupil_position_validity)));
}

void user_position_guide_callback(QarelProUserPositionGuide* record, void* user_data) {
    hand_to_registration(8, user_data,
            py_argument_create_dict(4, "left_user_position", py_point(record->left_user_position),
                                    "left_user_position_validity", integer(record->left_user_position_validity),
                                    "right_user_position", py_point(record->right_user_position),
                                    "right_user_position_validity", integer(record->right_user_position_validity)));
}

void eye_openness_data_callback(QarelProEyeOpennessData* record, void* user_data) {
    hand_to_registration(9, user_data,
            py_argument_create_dict(6, "device_time_stamp", stamp(record->device_time_stamp), "system_time_stamp",
                                    stamp(record->system_time_stamp), "left_eye_validity",
                                    integer(record->left_eye_validity), "left_eye_openness_value",
                                    py_float(record->left_eye_openness_value), "right_eye_validity",
                                    integer(record->right_eye_validity), "right_eye_openness_value",
                                    py_float(record->right_eye_openness_value)));
}

void external_signal_callback(QarelProExternalSignalData* record, void* user_data) {
    // The port's unsigned value is handed on as a signed 32-bit int.
    hand_to_registration(2, user_data,
            py_argument_create_dict(4, "value", integer(static_cast<int32_t>(record->value)), "change_type",
                                    text(text_of(change_type_strings, record->change_type)), "device_time_stamp",
                                    stamp(record->device_time_stamp), "system_time_stamp",
                                    stamp(record->system_time_stamp)));
}

void eye_image_callback(QarelProEyeImageGif* record, void* user_data) {
    hand_to_registration(6, user_data,
            py_argument_create_dict(
                8, "device_time_stamp", stamp(record->device_time_stamp), "system_time_stamp",
                stamp(record->system_time_stamp), "camera_id", integer(record->camera_id), "top", integer(record->top),
                "left", integer(record->left), "region_id", integer(record->region_id), "image_type",
                text(text_of(image_types, record->type)), "image_data",
                py_argument_create_bytes(static_cast<const char*>(record->data), record->data_size)));
}

void notifications_callback(QarelProNotification* record, void* user_data) {
    const char* type = text_of(notification_strings, record->notification_type);
    py_argument* time_stamp = stamp(record->system_time_stamp);
    py_argument* data = nullptr;
    switch (record->notification_type) {
        case QAREL_PRO_NOTIFICATION_DISPLAY_AREA_CHANGED:
            data = py_argument_create_dict(3, "notification_type", text(type), "system_time_stamp", time_stamp,
                                           "display_area", py_display_area_dictionary(record->value.display_area));
            break;
        case QAREL_PRO_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED:
            data = py_argument_create_dict(3, "notification_type", text(type), "system_time_stamp", time_stamp,
                                           "gaze_output_frequency", py_float(record->value.output_frequency));
            break;
        case QAREL_PRO_NOTIFICATION_DEVICE_FAULTS:
        case QAREL_PRO_NOTIFICATION_DEVICE_WARNINGS:
            data = py_argument_create_dict(
                3, "notification_type", text(type), "system_time_stamp", time_stamp,
                record->notification_type == QAREL_PRO_NOTIFICATION_DEVICE_FAULTS ? "faults" : "warnings",
                bounded_text(record->value.text, sizeof record->value.text));
            break;
        default:
            data = py_argument_create_dict(2, "notification_type", text(type), "system_time_stamp", time_stamp);
            break;
    }
    hand_to_registration(5, user_data, data);
}

// ---- Kinds --------------------------------------------------------------

struct py_callback_kind_row {
    QarelProStatus (*subscribe)(QarelProEyeTracker* tracker, void* user_data);
    QarelProStatus (*unsubscribe)(QarelProEyeTracker* tracker);
};

template <auto subscribe, auto unsubscribe, auto sink>
constexpr py_callback_kind_row kind_row() {
    return {[](QarelProEyeTracker* tracker, void* user_data) { return subscribe(tracker, sink, user_data); },
            [](QarelProEyeTracker* tracker) { return unsubscribe(tracker, sink); }};
}

// Kind 0, the log, has no tracker and is handled on its own.
const py_callback_kind_row kinds[PY_CALLBACK_KINDS] = {
    {nullptr, nullptr},
    kind_row<qarel_pro_subscribe_to_gaze_data, qarel_pro_unsubscribe_from_gaze_data, gaze_data_callback>(),
    kind_row<qarel_pro_subscribe_to_external_signal_data, qarel_pro_unsubscribe_from_external_signal_data,
             external_signal_callback>(),
    kind_row<qarel_pro_subscribe_to_time_synchronization_data, qarel_pro_unsubscribe_from_time_synchronization_data,
             time_synchronization_data_callback>(),
    kind_row<qarel_pro_subscribe_to_stream_errors, qarel_pro_unsubscribe_from_stream_errors, stream_error_callback>(),
    kind_row<qarel_pro_subscribe_to_notifications, qarel_pro_unsubscribe_from_notifications, notifications_callback>(),
    kind_row<qarel_pro_subscribe_to_eye_image_as_gif, qarel_pro_unsubscribe_from_eye_image_as_gif,
             eye_image_callback>(),
    kind_row<qarel_pro_subscribe_to_hmd_gaze_data, qarel_pro_unsubscribe_from_hmd_gaze_data, hmd_gaze_data_callback>(),
    kind_row<qarel_pro_subscribe_to_user_position_guide, qarel_pro_unsubscribe_from_user_position_guide,
             user_position_guide_callback>(),
    kind_row<qarel_pro_subscribe_to_eye_openness, qarel_pro_unsubscribe_from_eye_openness,
             eye_openness_data_callback>(),
};

bool is_tracker_kind(int kind) { return kind >= 1 && kind < PY_CALLBACK_KINDS; }

// The SDK subscription of a kind for a tracker, with the user data that
// identifies a slot.
QarelProStatus subscribe_sdk(int kind, int64_t handle, void* user_data) {
    if (kind == 0) return qarel_pro_logging_subscribe(log_callback);
    QarelProEyeTracker* tracker = is_tracker_kind(kind) ? py_known_tracker(handle) : nullptr;
    if (tracker == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    return kinds[kind].subscribe(tracker, user_data);
}

// The SDK removal of a kind for a tracker, times times (stream errors keep
// one node per subscription and remove one per call, the newest first).
QarelProStatus unsubscribe_sdk(int kind, int64_t handle, size_t times) {
    if (kind == 0) return qarel_pro_logging_unsubscribe();
    QarelProEyeTracker* tracker = is_tracker_kind(kind) ? py_known_tracker(handle) : nullptr;
    if (tracker == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    QarelProStatus status = QAREL_PRO_STATUS_OK;
    for (size_t i = 0; i < times; ++i) status = kinds[kind].unsubscribe(tracker);
    return status;
}

// A job on the worker, queued by "cleanup": one (kind, tracker, count) tuple
// per pair of the slots it dropped. Their SDK subscriptions always go. A
// slot registered since for the same pair answered 0 although the SDK kept
// the subscription it had, with the dropped slot's identity: it is
// subscribed again, so that the SDK's calls find it.
py_argument* remove_dropped(py_argument* args, py_release_slot*) {
    for (int64_t i = 0; i < args->count; ++i) {
        int kind = 0;
        int64_t tracker = 0;
        int count = 0;
        if (!py_argument_parse(args->value.items[i], "iLi", &kind, &tracker, &count)) continue;
        PyGILState_STATE state = py_enter_interpreter();
        std::vector<void*> since = registered(kind, tracker);
        PyGILState_Release(state);
        unsubscribe_sdk(kind, tracker, kind == STREAM_ERRORS ? static_cast<size_t>(count) + since.size() : 1);
        for (void* user_data : since) subscribe_sdk(kind, tracker, user_data);
    }
    return nullptr;
}

}  // namespace

bool py_in_sdk_callback() { return in_sdk_callback; }

QarelProStatus py_add_callback(int kind, int64_t tracker, PyObject* callable, py_release_slot* release) {
    QarelProEyeTracker* record = py_known_tracker(tracker);
    PyGILState_STATE state = py_enter_interpreter();
    QarelProStatus status = QAREL_PRO_STATUS_OK;
    if (kind != 0 && (!is_tracker_kind(kind) || record == nullptr)) status = QAREL_PRO_STATUS_INVALID_PARAMETER;
    else if (kind == 0 && log_callback_index != -1) status = QAREL_PRO_STATUS_INVALID_OPERATION;
    // The SDK keeps one subscription of a kind per tracker and sink: a second
    // callable would never hear anything. Stream errors keep one per
    // subscription, and every callable hears each.
    else if (kind != 0 && kind != STREAM_ERRORS && !registered(kind, tracker).empty())
        status = QAREL_PRO_STATUS_INVALID_OPERATION;
    int index = status == QAREL_PRO_STATUS_OK ? free_index() : -1;
    auto* slot = index >= 0 ? static_cast<py_callback_slot*>(std::calloc(1, sizeof(py_callback_slot))) : nullptr;
    if (status == QAREL_PRO_STATUS_OK && slot == nullptr) status = QAREL_PRO_STATUS_FATAL_ERROR;
    if (status != QAREL_PRO_STATUS_OK) {
        PyGILState_Release(state);
        release->objects.push_back(callable);
        return status;
    }
    *slot = {kind, tracker, callable, ++last_generation, {}};
    uint32_t generation = slot->generation;
    callbacks[index] = slot;
    // Log lines raised as soon as the logger is in find their callable.
    if (kind == 0) log_callback_index = index;
    PyGILState_Release(state);

    status = subscribe_sdk(kind, tracker, user_data_of(index, generation));

    if (status != QAREL_PRO_STATUS_OK) {
        state = PyGILState_Ensure();
        // "cleanup" may have dropped the slot (and its reference) meanwhile.
        if (is_live(index, generation)) {
            if (kind == 0) log_callback_index = -1;
            release->objects.push_back(take_slot(index));
        }
        PyGILState_Release(state);
    }
    return status;
}

QarelProStatus py_remove_callback(int kind, int64_t tracker, py_release_slot* release) {
    int freed = 0;
    PyGILState_STATE state = py_enter_interpreter();
    for (int i = 0; i < callbacks_size; ++i) {
        // The log's tracker is only stored: its one slot goes whatever it is.
        if (callbacks[i] != nullptr && callbacks[i]->kind == kind && (kind == 0 || callbacks[i]->tracker == tracker)) {
            release->objects.push_back(take_slot(i));
            ++freed;
        }
    }
    if (kind == 0) log_callback_index = -1;
    PyGILState_Release(state);
    return unsubscribe_sdk(kind, tracker, freed > 0 ? freed : 1);
}

void py_callbacks_cleanup() {
    int dropped_size = 0;
    py_callback_slot** dropped = take_registry(&dropped_size);

    // One (kind, tracker, count) per pair, for the worker to unsubscribe.
    py_argument* pairs = py_argument_create_empty_values(PY_ARGUMENT_TUPLE, dropped_size);
    int pair_count = 0;
    for (int i = 0; i < dropped_size; ++i) {
        py_callback_slot* slot = dropped[i];
        if (slot == nullptr || pairs == nullptr) continue;
        py_argument* same = nullptr;
        for (int p = 0; p < pair_count; ++p) {
            py_argument** items = pairs->value.items[p]->value.items;
            if (items[0]->value.integer == slot->kind && items[1]->value.integer == slot->tracker) same = items[2];
        }
        if (same != nullptr) ++same->value.integer;
        else pairs->value.items[pair_count++] = py_argument_create_tuple("iLi", slot->kind, slot->tracker, 1);
    }
    if (pairs != nullptr) {
        pairs->count = pair_count;
        if (pair_count > 0) py_queue_job(remove_dropped, pairs);
        else py_argument_free(pairs);
    }
    free_slots(dropped, dropped_size);
}

void py_callbacks_drop() {
    int dropped_size = 0;
    py_callback_slot** dropped = take_registry(&dropped_size);
    free_slots(dropped, dropped_size);
}

void py_callbacks_after_fork() {
    // The child's one thread may have forked from inside a delivery.
    in_sdk_callback = false;
    py_callbacks_drop();
}

uint64_t py_callbacks_sink_calls(int kind) {
    if (kind < 0 || kind >= PY_CALLBACK_KINDS) return 0;
    return sink_calls[kind].load(std::memory_order_relaxed);
}

py_argument* py_streams_subscribe_to(py_argument* args, py_release_slot* release) {
    int kind = 0;
    int64_t tracker = 0;
    py_argument* callable = nullptr;
    if (!py_argument_parse(args, "iLO", &kind, &tracker, &callable) || callable->kind != PY_ARGUMENT_CALLBACK) {
        return as_py_argument(QAREL_PRO_STATUS_INVALID_PARAMETER);
    }
    // The reference taken when the call was queued moves to the registry
    // or the release slot.
    PyObject* object = callable->value.callable;
    callable->value.callable = nullptr;
    callable->kind = PY_ARGUMENT_NONE;
    return as_py_argument(py_add_callback(kind, tracker, object, release));
}

py_argument* py_streams_unsubscribe_from(py_argument* args, py_release_slot* release) {
    int kind = 0;
    int64_t tracker = 0;
    if (!py_argument_parse(args, "iL", &kind, &tracker)) return as_py_argument(QAREL_PRO_STATUS_INVALID_PARAMETER);
    return as_py_argument(py_remove_callback(kind, tracker, release));
}
