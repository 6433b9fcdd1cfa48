// Gaze, HMD gaze, user position guide and eye openness: each a registry over
// one device stream, with the conversion of the client library's records.
// A user position guide without a device stream of its own is derived from
// gaze data and shares the gaze registry and its one device subscription.
#include <new>

#include "data_streams.h"
#include "qarel_pro_internal.h"
#include "time_synchronization.h"

namespace {

// One registry: callbacks heads the entries, each filed under a callback id, and mutex guards
// them. Every stream function here is handed both together, so the mutex must exist from
// module_initialize until module_terminate.
struct module_t {
    stream_data_t* callbacks;
    qarel_threads_mutex_t* mutex;
};

// One registry per stream. User position guide subscribers of a tracker without its own guide
// stream are kept in gaze_data, not in user_position_guide.
module_t gaze_data{};
module_t user_position_guide{};
module_t hmd_gaze_data{};
module_t eye_openness{};

// The two formats take the tracker address, serial number and status text in that order, as the
// report functions below pass them. The other two fields go to report_stream_error when a
// subscribe fails.
constexpr stream_module_texts_t GAZE_TEXTS = {
    "Failed to subscribe to gaze data for eye tracker %s (%s) Error: %s",
    "Failed to subscribe to gaze data.",
    "Failed to unsubscribe from gaze data for eye tracker %s (%s) Error: %s",
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_GAZE_DATA,
};
constexpr stream_module_texts_t HMD_GAZE_TEXTS = {
    "Failed to subscribe to HMD gaze data for eye tracker %s (%s) Error: %s",
    "Failed to subscribe to HMD gaze data.",
    "Failed to unsubscribe from HMD gaze data for eye tracker %s (%s) Error: %s",
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_HMD_GAZE_DATA,
};
constexpr stream_module_texts_t USER_POSITION_GUIDE_TEXTS = {
    "Failed to subscribe to user position guide for eye tracker %s (%s) Error: %s",
    "Failed to subscribe to user position guide.",
    "Failed to unsubscribe from user position guide for eye tracker %s (%s) Error: %s",
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_USER_POSITION_GUIDE,
};
constexpr stream_module_texts_t EYE_OPENNESS_TEXTS = {
    "Failed to subscribe to eye openness for eye tracker %s (%s) Error: %s",
    "Failed to subscribe to eye openness.",
    "Failed to unsubscribe from eye openness for eye tracker %s (%s) Error: %s",
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_GAZE_DATA,
};

// Must run before any subscribe, unsubscribe or sink call on the module, since each of those
// passes this mutex along with the list.
void module_initialize(module_t& module) {
    module.callbacks = nullptr;
    module.mutex = qarel_threads_mutex_create();
}

// After the tracker cache is cleared every entry is normally gone already.
void module_terminate(module_t& module) {
    while (module.callbacks != nullptr) stream_data_remove(&module.callbacks, module.mutex, module.callbacks->callback_id);
    // The mutex is destroyed only once the loop has emptied the list, because each
    // stream_data_remove call above is handed it.
    qarel_threads_mutex_destroy(module.mutex);
    // Cleared so the module holds no dangling mutex until module_initialize creates a new one.
    module.mutex = nullptr;
}

// Copies the property out of a stack buffer of QAREL_PRO_PROPERTY_SIZE bytes into a string, so a
// caller's c_str() stays valid for the whole log call.
std::string property_of(QarelProEyeTracker* tracker, QarelProProperty property) {
    char buffer[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, property, buffer);
    return buffer;
}

void copy3(QarelProPoint3D& to, const float from[3]) { to = {from[0], from[1], from[2]}; }
void nan3(QarelProPoint3D& to) { to = {QAREL_PRO_NAN, QAREL_PRO_NAN, QAREL_PRO_NAN}; }
// Only validity 1 keeps the value; 0 or any other validity gives three NaNs, so no stale
// coordinates pass through.
void vec3_or_nan(QarelProPoint3D& to, const qarel_valid_vec3_t& from) {
    if (from.validity == 1) {
        copy3(to, from.value);
    } else {
        nan3(to);
    }
}

// Both gaze point positions follow the user-space point's validity alone, and both origin
// positions follow the user-space origin's validity; the display and track-box inputs are not
// checked on their own here.
void convert_gaze_eye(const qarel_gaze_data_eye_t& from, QarelProEyeData& to) {
    QarelProGazePoint& point = to.gaze_point;
    point.validity = static_cast<int>(from.gaze_point_user.validity);
    if (point.validity == 1) {
        copy3(point.position_in_user_coordinates, from.gaze_point_user.value);
        point.position_on_display_area = {from.gaze_point_display[0], from.gaze_point_display[1]};
    } else {
        nan3(point.position_in_user_coordinates);
        point.position_on_display_area = {QAREL_PRO_NAN, QAREL_PRO_NAN};
    }
    // A diameter of -1 is how a device says it has none.
    if (from.pupil_diameter.validity == 1 && from.pupil_diameter.value >= 0.0f) {
        // Pupil validity is set to 1 only on this branch: validity 1 with a value of -1.0 gives
        // {NaN, 0}, the same as an invalid reading.
        to.pupil_data = {from.pupil_diameter.value, 1};
    } else {
        to.pupil_data = {QAREL_PRO_NAN, 0};
    }
    QarelProGazeOrigin& origin = to.gaze_origin;
    origin.validity = static_cast<int>(from.gaze_origin_user.validity);
    if (origin.validity == 1) {
        copy3(origin.position_in_user_coordinates, from.gaze_origin_user.value);
        copy3(origin.position_in_track_box_coordinates, from.gaze_origin_trackbox.value);
    } else {
        nan3(origin.position_in_user_coordinates);
        nan3(origin.position_in_track_box_coordinates);
    }
}

// The derived guide is each eye's track-box gaze origin with the origin's validity. An invalid
// origin already holds NaNs from convert_gaze_eye, so nothing is rechecked.
QarelProUserPositionGuide guide_from_gaze(const QarelProGazeData& gaze) {
    QarelProUserPositionGuide guide{};
    guide.left_user_position = gaze.left_eye.gaze_origin.position_in_track_box_coordinates;
    guide.left_user_position_validity = gaze.left_eye.gaze_origin.validity;
    guide.right_user_position = gaze.right_eye.gaze_origin.position_in_track_box_coordinates;
    guide.right_user_position_validity = gaze.right_eye.gaze_origin.validity;
    return guide;
}

// Which kinds the tracker's gaze entry serves, as a bit per kind.
unsigned gaze_entry_kinds(int callback_id) {
    // Bit n stands for kind n; a gaze and a guide subscriber on one entry set both bits.
    unsigned kinds = 0;
    stream_cursor_t cursor{};
    stream_function_t function = nullptr;
    void* user_data = nullptr;
    stream_meta_data_t* meta = nullptr;
    // Walks every callback under callback_id in the gaze registry; each meta the walk hands out is
    // referenced and is released right after use.
    for (bool more = stream_get_first_callback_with_meta(&gaze_data.callbacks, gaze_data.mutex, callback_id, &cursor,
                                                         &function, &user_data, &meta);
         more; more = stream_get_next_callback_with_meta(gaze_data.mutex, &cursor, &function, &user_data, &meta)) {
        // An entry without metadata counts as gaze, as in gaze_data_stream_sink.
        kinds |= 1u << (meta != nullptr ? meta->kind : STREAM_META_KIND_GAZE);
        stream_unref_meta_data(meta, gaze_data.mutex);
    }
    return kinds;
}

// Drops the time stamp record first, then ends the device subscription; a failure is only logged,
// never sent as a stream error.
QarelProStatus gaze_device_unsubscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    time_synchronization_gaze_time_stamps_remove(callback_id);
    return stream_report_unsubscribe(tracker, GAZE_TEXTS,
                                     convert_ol_error_code(qarel_gaze_data_unsubscribe(device)));
}

// The one device item of gaze and derived user position guide subscribers:
// both kinds register it under these two functions, so the last subscriber of
// either kind ends it, and a failure is told to each kind the entry serves.
QarelProStatus gaze_device_subscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    // The record is added before the device call, so it already exists if the sink runs for this
    // id as soon as the subscription starts.
    time_synchronization_gaze_time_stamps_add(callback_id, tracker);
    QarelProStatus status = convert_ol_error_code(
        qarel_gaze_data_subscribe(device, gaze_data_stream_sink, stream_callback_id_as_user_data(callback_id)));
    if (status == QAREL_PRO_STATUS_OK) return status;
    // The item stays unsubscribed, and each later attempt adds a record of its own.
    time_synchronization_gaze_time_stamps_remove(callback_id);
    // Returns unreported when stream_start_failure_told says no; by then status may have been
    // turned from OL_INTERNAL into OL_OPERATION_FAILED.
    if (!stream_start_failure_told(tracker, gaze_device_unsubscribe, &status)) return status;
    // The failure is told per kind the entry serves: a failed start shared by gaze and derived
    // guide subscribers logs and reports twice, once with each set of texts.
    unsigned kinds = gaze_entry_kinds(callback_id);
    // A walk that finds no kinds still reports under the gaze texts.
    if (kinds == 0 || (kinds & (1u << STREAM_META_KIND_GAZE)) != 0) stream_report_subscribe(tracker, GAZE_TEXTS, status);
    if ((kinds & (1u << STREAM_META_KIND_USER_POSITION_GUIDE)) != 0) {
        stream_report_subscribe(tracker, USER_POSITION_GUIDE_TEXTS, status);
    }
    return status;
}

// Handed to the registry as the release step; it drops the entry under callback_id from the gaze
// registry.
void gaze_release(int callback_id) { stream_data_remove(&gaze_data.callbacks, gaze_data.mutex, callback_id); }

// The callback id is unused because the guide stream keeps no time stamp record.
QarelProStatus guide_device_unsubscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int) {
    return stream_report_unsubscribe(tracker, USER_POSITION_GUIDE_TEXTS,
                                     convert_ol_error_code(qarel_user_position_guide_unsubscribe(device)));
}

// Unlike gaze, no time stamp record is made here, and the guide sink does no order check.
QarelProStatus guide_device_subscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    return stream_report_start(
        tracker, USER_POSITION_GUIDE_TEXTS, guide_device_unsubscribe,
        convert_ol_error_code(qarel_user_position_guide_subscribe(device, user_position_guide_stream_sink,
                                                                  stream_callback_id_as_user_data(callback_id))));
}

void guide_release(int callback_id) {
    stream_data_remove(&user_position_guide.callbacks, user_position_guide.mutex, callback_id);
}

QarelProStatus hmd_device_unsubscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    time_synchronization_gaze_time_stamps_remove(callback_id);
    return stream_report_unsubscribe(tracker, HMD_GAZE_TEXTS,
                                     convert_ol_error_code(qarel_wearable_advanced_data_unsubscribe(device)));
}

// Same order as gaze: record first, then the device call, and the record is dropped again on
// failure before the report. HMD uses the gaze time stamp functions, keyed by callback id.
QarelProStatus hmd_device_subscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    time_synchronization_gaze_time_stamps_add(callback_id, tracker);
    QarelProStatus status = convert_ol_error_code(qarel_wearable_advanced_data_subscribe(
        device, hmd_gaze_data_stream_sink, stream_callback_id_as_user_data(callback_id)));
    if (status != QAREL_PRO_STATUS_OK) time_synchronization_gaze_time_stamps_remove(callback_id);
    return stream_report_start(tracker, HMD_GAZE_TEXTS, hmd_device_unsubscribe, status);
}

void hmd_release(int callback_id) { stream_data_remove(&hmd_gaze_data.callbacks, hmd_gaze_data.mutex, callback_id); }

QarelProStatus openness_device_unsubscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    time_synchronization_eye_openness_time_stamps_remove(callback_id);
    return stream_report_unsubscribe(tracker, EYE_OPENNESS_TEXTS,
                                     convert_ol_error_code(qarel_absolute_eye_openness_unsubscribe(device)));
}

// Same pattern with the eye openness time stamp functions, whose record the openness sink checks.
QarelProStatus openness_device_subscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    time_synchronization_eye_openness_time_stamps_add(callback_id, tracker);
    QarelProStatus status = convert_ol_error_code(qarel_absolute_eye_openness_subscribe(
        device, eye_openness_stream_sink, stream_callback_id_as_user_data(callback_id)));
    if (status != QAREL_PRO_STATUS_OK) time_synchronization_eye_openness_time_stamps_remove(callback_id);
    return stream_report_start(tracker, EYE_OPENNESS_TEXTS, openness_device_unsubscribe, status);
}

void openness_release(int callback_id) {
    stream_data_remove(&eye_openness.callbacks, eye_openness.mutex, callback_id);
}

// Rejects a null tracker or function, builds the metadata and key, then registers the entry
// together with the device subscribe, unsubscribe and release functions; a metadata failure
// returns before anything is registered.
template <typename Callback>
QarelProStatus add_with_kind(module_t& module, QarelProEyeTracker* tracker, Callback function, void* user_data,
                             const QarelProSubscriptionMetaData* caller, int kind, subscription_function_t subscribe,
                             subscription_function_t unsubscribe, subscription_release_t release) {
    if (tracker == nullptr || function == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    stream_meta_data_t* meta = nullptr;
    stream_function_t key = nullptr;
    QarelProStatus status = stream_make_meta_data(reinterpret_cast<stream_function_t>(function), user_data, caller,
                                                  kind, &meta, &key);
    if (status != QAREL_PRO_STATUS_OK) return status;
    return stream_subscription_add_with_meta_data(&module.callbacks, module.mutex, tracker, key, subscribe,
                                                  unsubscribe, release, user_data, meta);
}

// Matches the entry with the function as key. An entry added with a caller-supplied function in
// its metadata was keyed by that one (see stream_make_meta_data), so that is the value to pass.
template <typename Callback>
QarelProStatus remove_function(module_t& module, QarelProEyeTracker* tracker, Callback function,
                               subscription_function_t unsubscribe) {
    return stream_subscription_remove(&module.callbacks, module.mutex, tracker,
                                      reinterpret_cast<stream_function_t>(function), unsubscribe);
}

}  // namespace

// OK passes straight through; otherwise logs with address and serial number, raises a stream error
// with the module's source, and returns the status unchanged.
QarelProStatus stream_report_subscribe(QarelProEyeTracker* tracker, const stream_module_texts_t& texts,
                                       QarelProStatus status) {
    if (status == QAREL_PRO_STATUS_OK) return status;
    log_message(QAREL_PRO_LOG_LEVEL_ERROR, texts.subscribe_failed,
                property_of(tracker, QAREL_PRO_PROPERTY_ADDRESS).c_str(),
                property_of(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER).c_str(), convert_status_to_string(status));
    report_stream_error(tracker, status, texts.source, texts.stream_error);
    return status;
}

// Tells whether a start failure should be reported: not supported and connection failed are
// reported at once; OL_INTERNAL is rewritten to OL_OPERATION_FAILED through the pointer before
// subscription_refused decides the rest.
bool stream_start_failure_told(QarelProEyeTracker* tracker, subscription_function_t unsubscribe,
                               QarelProStatus* status) {
    if (*status == QAREL_PRO_STATUS_OL_NOT_SUPPORTED || *status == QAREL_PRO_STATUS_OL_CONNECTION_FAILED) return true;
    if (*status == QAREL_PRO_STATUS_OL_INTERNAL) *status = QAREL_PRO_STATUS_OL_OPERATION_FAILED;
    return subscription_refused(tracker, unsubscribe);
}

// Used by the single-kind modules; the gaze module runs these steps itself so it can report once
// per kind.
QarelProStatus stream_report_start(QarelProEyeTracker* tracker, const stream_module_texts_t& texts,
                                   subscription_function_t unsubscribe, QarelProStatus status) {
    if (status == QAREL_PRO_STATUS_OK || !stream_start_failure_told(tracker, unsubscribe, &status)) return status;
    return stream_report_subscribe(tracker, texts, status);
}

// Only logs; unlike a subscribe failure, no stream error is raised.
QarelProStatus stream_report_unsubscribe(QarelProEyeTracker* tracker, const stream_module_texts_t& texts,
                                         QarelProStatus status) {
    if (status == QAREL_PRO_STATUS_OK) return status;
    log_message(QAREL_PRO_LOG_LEVEL_ERROR, texts.unsubscribe_failed,
                property_of(tracker, QAREL_PRO_PROPERTY_ADDRESS).c_str(),
                property_of(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER).c_str(), convert_status_to_string(status));
    return status;
}

// The stored function is always the callback itself, while the key is the caller's function when
// one is given; with caller null, the key is function and release is null.
QarelProStatus stream_make_meta_data(stream_function_t function, void* user_data,
                                     const QarelProSubscriptionMetaData* caller, int kind,
                                     stream_meta_data_t** meta, stream_function_t* key) {
    stream_release_t release = caller != nullptr ? caller->release : nullptr;
    // A release function without user_data is refused before anything is allocated.
    if (release != nullptr && user_data == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    *key = caller != nullptr && caller->function != nullptr ? caller->function : function;
    *meta = new (std::nothrow) stream_meta_data_t{0, function, release, user_data, kind};
    // Allocation uses nothrow, so running out of memory comes back as FATAL_ERROR rather than an
    // exception.
    return *meta != nullptr ? QAREL_PRO_STATUS_OK : QAREL_PRO_STATUS_FATAL_ERROR;
}

// Gaze data.

void gaze_data_stream_initialize() { module_initialize(gaze_data); }
void gaze_data_stream_terminate() { module_terminate(gaze_data); }

QarelProStatus gaze_data_stream_subscribe(QarelProEyeTracker* tracker, QarelProGazeDataCallback function,
                                          void* user_data, const QarelProSubscriptionMetaData* meta) {
    // Gaze subscribers carry kind gaze so the shared sink sends them QarelProGazeData.
    return add_with_kind(gaze_data, tracker, function, user_data, meta, STREAM_META_KIND_GAZE, gaze_device_subscribe,
                         gaze_device_unsubscribe, gaze_release);
}

// Ends only this function's entry; gaze_device_unsubscribe is given for the device side.
QarelProStatus gaze_data_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProGazeDataCallback function) {
    return remove_function(gaze_data, tracker, function, gaze_device_unsubscribe);
}

// Entry point from the client library for both the gaze and the derived guide subscribers of one
// tracker.
void gaze_data_stream_sink(const qarel_gaze_data_t* sample, void* user_data) {
    int callback_id = stream_callback_id_from_user_data(user_data);
    QarelProEyeTracker* tracker = stream_get_callback_eyetracker(&gaze_data.callbacks, gaze_data.mutex, callback_id);
    // A sample for an id with no entry left, such as one arriving after the last unsubscribe, is
    // dropped.
    if (tracker == nullptr) return;
    QarelProGazeData gaze{};
    gaze.device_time_stamp = sample->device_time_stamp;
    // The library's device and system stamps are turned into this tracker's system time stamp by
    // time synchronization.
    gaze.system_time_stamp =
        time_synchronization_calculate_system_time_stamp(tracker, sample->device_time_stamp, sample->system_time_stamp);
    // Samples whose stamps are out of order for this id are dropped before any conversion work.
    if (time_synchronization_gaze_time_stamps_are_in_wrong_order(callback_id, gaze.device_time_stamp,
                                                                 gaze.system_time_stamp) != 0) {
        return;
    }
    convert_gaze_eye(sample->left, gaze.left_eye);
    convert_gaze_eye(sample->right, gaze.right_eye);
    // Derived once per sample, after conversion, so its NaNs follow the gaze origins.
    QarelProUserPositionGuide guide = guide_from_gaze(gaze);

    stream_cursor_t cursor{};
    stream_function_t function = nullptr;
    void* data = nullptr;
    stream_meta_data_t* meta = nullptr;
    for (bool more = stream_get_first_callback_with_meta(&gaze_data.callbacks, gaze_data.mutex, callback_id, &cursor,
                                                         &function, &data, &meta);
         more; more = stream_get_next_callback_with_meta(gaze_data.mutex, &cursor, &function, &data, &meta)) {
        // Missing metadata means gaze; kinds other than gaze and guide get nothing, but their
        // reference is still released.
        int kind = meta != nullptr ? meta->kind : STREAM_META_KIND_GAZE;
        if (kind == STREAM_META_KIND_GAZE) {
            reinterpret_cast<QarelProGazeDataCallback>(function)(&gaze, data);
        } else if (kind == STREAM_META_KIND_USER_POSITION_GUIDE) {
            reinterpret_cast<QarelProUserPositionGuideCallback>(function)(&guide, data);
        }
        stream_unref_meta_data(meta, gaze_data.mutex);
    }
}

// The id of the tracker's gaze entry, which also carries derived guide subscribers.
int gaze_data_stream_callback_id(QarelProEyeTracker* tracker) {
    return stream_get_callback_id(&gaze_data.callbacks, gaze_data.mutex, tracker);
}

// User position guide.

void user_position_guide_stream_initialize() { module_initialize(user_position_guide); }
void user_position_guide_stream_terminate() { module_terminate(user_position_guide); }

QarelProStatus user_position_guide_stream_subscribe(QarelProEyeTracker* tracker,
                                                    QarelProUserPositionGuideCallback function, void* user_data,
                                                    const QarelProSubscriptionMetaData* meta) {
    // Checked here because the support query needs the tracker before add_with_kind's own check
    // runs.
    if (tracker == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    // A tracker with its own guide stream gets a separate device subscription. Unsubscribe makes
    // the same test to find the registry, so the answer must not change in between.
    if (eyetracker_get_user_position_guide_stream_support(tracker) != 0) {
        return add_with_kind(user_position_guide, tracker, function, user_data, meta,
                             STREAM_META_KIND_USER_POSITION_GUIDE, guide_device_subscribe, guide_device_unsubscribe,
                             guide_release);
    }
    // Otherwise the subscriber joins the gaze registry under kind guide and shares the one gaze
    // device subscription.
    return add_with_kind(gaze_data, tracker, function, user_data, meta, STREAM_META_KIND_USER_POSITION_GUIDE,
                         gaze_device_subscribe, gaze_device_unsubscribe, gaze_release);
}

// Looks in the same registry the subscribe chose, using the same support test.
QarelProStatus user_position_guide_stream_unsubscribe(QarelProEyeTracker* tracker,
                                                      QarelProUserPositionGuideCallback function) {
    if (tracker == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    if (eyetracker_get_user_position_guide_stream_support(tracker) != 0) {
        return remove_function(user_position_guide, tracker, function, guide_device_unsubscribe);
    }
    return remove_function(gaze_data, tracker, function, gaze_device_unsubscribe);
}

// Has no time stamps to convert or order-check; it only needs the entry to still exist.
void user_position_guide_stream_sink(const qarel_user_position_guide_t* record, void* user_data) {
    int callback_id = stream_callback_id_from_user_data(user_data);
    if (stream_get_callback_eyetracker(&user_position_guide.callbacks, user_position_guide.mutex, callback_id) ==
        nullptr) {
        return;
    }
    QarelProUserPositionGuide guide{};
    vec3_or_nan(guide.left_user_position, record->left);
    // Validity is copied as given, while positions are NaN unless validity is 1.
    guide.left_user_position_validity = static_cast<int>(record->left.validity);
    vec3_or_nan(guide.right_user_position, record->right);
    guide.right_user_position_validity = static_cast<int>(record->right.validity);
    // Each callback under this id gets the same guide record.
    stream_deliver(&user_position_guide.callbacks, user_position_guide.mutex, callback_id,
                   [&](stream_function_t function, void* data) {
                       reinterpret_cast<QarelProUserPositionGuideCallback>(function)(&guide, data);
                   });
}

int user_position_guide_stream_callback_id(QarelProEyeTracker* tracker) {
    return stream_get_callback_id(&user_position_guide.callbacks, user_position_guide.mutex, tracker);
}

// HMD gaze data.

void hmd_gaze_data_stream_initialize() { module_initialize(hmd_gaze_data); }
void hmd_gaze_data_stream_terminate() { module_terminate(hmd_gaze_data); }

QarelProStatus hmd_gaze_data_stream_subscribe(QarelProEyeTracker* tracker, QarelProHMDGazeDataCallback function,
                                              void* user_data, const QarelProSubscriptionMetaData* meta) {
    // Stored as kind gaze, but the HMD sink delivers to every entry without reading the kind.
    return add_with_kind(hmd_gaze_data, tracker, function, user_data, meta, STREAM_META_KIND_GAZE,
                         hmd_device_subscribe, hmd_device_unsubscribe, hmd_release);
}

QarelProStatus hmd_gaze_data_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProHMDGazeDataCallback function) {
    return remove_function(hmd_gaze_data, tracker, function, hmd_device_unsubscribe);
}

namespace {

// vector_2 feeds the gaze direction, vector_1 the origin, scalar the pupil diameter and point_1
// the pupil position. A negative diameter with validity 1 is passed on, unlike in
// convert_gaze_eye.
void convert_hmd_eye(const qarel_wearable_advanced_eye_t& from, QarelProHMDEyeData& to) {
    vec3_or_nan(to.gaze_direction_unit_vector, from.vector_2);
    to.gaze_direction_validity = static_cast<int>(from.vector_2.validity);
    vec3_or_nan(to.gaze_origin_position_in_hmd_coordinates, from.vector_1);
    to.gaze_origin_validity = static_cast<int>(from.vector_1.validity);
    to.pupil_diameter = from.scalar.validity == 1 ? from.scalar.value : QAREL_PRO_NAN;
    to.pupil_validity = static_cast<int>(from.scalar.validity);
    if (from.point_1.validity == 1) {
        to.pupil_position_in_tracking_area = {from.point_1.value[0], from.point_1.value[1]};
    } else {
        to.pupil_position_in_tracking_area = {QAREL_PRO_NAN, QAREL_PRO_NAN};
    }
    to.pupil_position_validity = static_cast<int>(from.point_1.validity);
}

}  // namespace

// Same steps as the gaze sink: find the tracker, derive the system time stamp, drop out-of-order
// samples, then convert and deliver.
void hmd_gaze_data_stream_sink(const qarel_wearable_advanced_data_t* record, void* user_data) {
    int callback_id = stream_callback_id_from_user_data(user_data);
    QarelProEyeTracker* tracker =
        stream_get_callback_eyetracker(&hmd_gaze_data.callbacks, hmd_gaze_data.mutex, callback_id);
    if (tracker == nullptr) return;
    QarelProHMDGazeData gaze{};
    gaze.device_time_stamp = record->device_time_stamp;
    gaze.system_time_stamp =
        time_synchronization_calculate_system_time_stamp(tracker, record->device_time_stamp, record->system_time_stamp);
    if (time_synchronization_gaze_time_stamps_are_in_wrong_order(callback_id, gaze.device_time_stamp,
                                                                 gaze.system_time_stamp) != 0) {
        return;
    }
    convert_hmd_eye(record->left, gaze.left_eye);
    convert_hmd_eye(record->right, gaze.right_eye);
    stream_deliver(&hmd_gaze_data.callbacks, hmd_gaze_data.mutex, callback_id,
                   [&](stream_function_t function, void* data) {
                       reinterpret_cast<QarelProHMDGazeDataCallback>(function)(&gaze, data);
                   });
}

int hmd_gaze_data_stream_callback_id(QarelProEyeTracker* tracker) {
    return stream_get_callback_id(&hmd_gaze_data.callbacks, hmd_gaze_data.mutex, tracker);
}

// Eye openness.

void eye_openness_stream_initialize() { module_initialize(eye_openness); }
void eye_openness_stream_terminate() { module_terminate(eye_openness); }

QarelProStatus eye_openness_stream_subscribe(QarelProEyeTracker* tracker, QarelProEyeOpennessDataCallback function,
                                             void* user_data) {
    // Takes no caller metadata, so the key is always the callback and there is no release
    // function.
    return add_with_kind(eye_openness, tracker, function, user_data, nullptr, STREAM_META_KIND_EYE_OPENNESS,
                         openness_device_subscribe, openness_device_unsubscribe, openness_release);
}

QarelProStatus eye_openness_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProEyeOpennessDataCallback function) {
    return remove_function(eye_openness, tracker, function, openness_device_unsubscribe);
}

void eye_openness_stream_sink(const void* record, void* user_data) {
    // The record arrives untyped and is read as an absolute eye openness sample.
    const auto* sample = static_cast<const qarel_absolute_eye_openness_t*>(record);
    int callback_id = stream_callback_id_from_user_data(user_data);
    QarelProEyeTracker* tracker =
        stream_get_callback_eyetracker(&eye_openness.callbacks, eye_openness.mutex, callback_id);
    if (tracker == nullptr) return;
    QarelProEyeOpennessData openness{};
    openness.device_time_stamp = sample->device_time_stamp;
    openness.system_time_stamp =
        time_synchronization_calculate_system_time_stamp(tracker, sample->device_time_stamp, sample->system_time_stamp);
    // Ordered against the eye openness time stamp record, not the gaze one.
    if (time_synchronization_eye_openness_time_stamps_are_in_wrong_order(callback_id, openness.device_time_stamp,
                                                                         openness.system_time_stamp) != 0) {
        return;
    }
    openness.left_eye_validity = static_cast<int>(sample->left.validity);
    // A value is kept only with validity 1 and is NaN otherwise, while the validity itself is
    // copied as given.
    openness.left_eye_openness_value = sample->left.validity == 1 ? sample->left.value : QAREL_PRO_NAN;
    openness.right_eye_validity = static_cast<int>(sample->right.validity);
    openness.right_eye_openness_value = sample->right.validity == 1 ? sample->right.value : QAREL_PRO_NAN;
    stream_deliver(&eye_openness.callbacks, eye_openness.mutex, callback_id,
                   [&](stream_function_t function, void* data) {
                       reinterpret_cast<QarelProEyeOpennessDataCallback>(function)(&openness, data);
                   });
}

// The id of the tracker's eye openness entry.
int eye_openness_stream_callback_id(QarelProEyeTracker* tracker) {
    return stream_get_callback_id(&eye_openness.callbacks, eye_openness.mutex, tracker);
}
