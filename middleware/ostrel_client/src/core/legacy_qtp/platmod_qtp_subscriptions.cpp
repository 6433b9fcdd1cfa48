// The legacy-only subscriptions: one subscriber per stream, kept across a
// reconnection, with the device streams they need.
#include "platmod_internal.h"
#include "platmod_qtp.h"

namespace {

constexpr qarel_error_t OK = QAREL_ERROR_NO_ERROR;
constexpr qarel_error_t INTERNAL = QAREL_ERROR_INTERNAL;
constexpr qarel_error_t UNSUPPORTED = QAREL_ERROR_NOT_SUPPORTED;
constexpr qarel_error_t CONNECTION = QAREL_ERROR_CONNECTION_FAILED;
constexpr qarel_error_t ALLOCATION = QAREL_ERROR_ALLOCATION_FAILED;
constexpr qarel_error_t PARAMETER = QAREL_ERROR_INVALID_PARAMETER;
constexpr qarel_error_t FAILED = QAREL_ERROR_OPERATION_FAILED;
constexpr qarel_error_t TOO_MANY = QAREL_ERROR_TOO_MANY_SUBSCRIBERS;

// A start met by a lost link (4, or 8 where the link was found lost) keeps
// the subscription: the set-up of the next connection starts the stream
// again. One left unanswered while the link stands does not (started).
using qarel_map = platmod_tracker_map<qarel_error_t>;

// Columns: tracker errors 0 to 10, then any other.
constexpr qarel_map GAZE_START{
    {OK, INTERNAL, UNSUPPORTED, INTERNAL, OK, INTERNAL, INTERNAL, INTERNAL, OK, INTERNAL, TOO_MANY}, INTERNAL};
// Same as GAZE_START except tracker error 10, which a stop reports as INTERNAL instead of
// TOO_MANY.
constexpr qarel_map GAZE_STOP{
    {OK, INTERNAL, UNSUPPORTED, INTERNAL, OK, INTERNAL, INTERNAL, INTERNAL, OK, INTERNAL, INTERNAL}, INTERNAL};
// Image streams give tracker errors 1, 3, 6 and 7 client errors of their own where the gaze maps
// say INTERNAL. Errors 4 and 8 still keep the subscription.
constexpr qarel_map IMAGE_START{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, OK, INTERNAL, ALLOCATION, FAILED, OK, INTERNAL, TOO_MANY}, INTERNAL};
// Stop variant, where tracker error 10 reads as INTERNAL.
constexpr qarel_map IMAGE_STOP{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, OK, INTERNAL, ALLOCATION, FAILED, OK, INTERNAL, INTERNAL}, INTERNAL};

// Success is not tested apart from the map: every result goes through it, and those it maps to OK,
// such as the lost-link 4 and 8, return unlogged. An error from platmod_tracker_missing takes
// precedence.
qarel_error_t mapped(platmod_t* platmod, const qarel_map& map, tracker_error_t error, int line,
                     const char* function) {
    qarel_error_t missing = OK;
    if (platmod_tracker_missing(platmod, &missing, line, function)) return missing;
    const qarel_error_t result = map(error);
    return result == OK ? OK : platmod_qtp_log(platmod, result, line, function);
}
#define MAPPED(map, error) mapped(platmod, (map), (error), __LINE__, __func__)

// A start's result: one left unanswered while the link stands is the
// device's refusal (platmod_start_unanswered); the map's 8 is the lost link's.
qarel_error_t started(platmod_t* platmod, const qarel_map& map, tracker_error_t error, int line,
                      const char* function) {
    // The unanswered-start test runs first, so a start it flags reports FAILED whatever the map
    // says about the same tracker error.
    if (platmod_start_unanswered(platmod, error)) return platmod_qtp_log(platmod, FAILED, line, function);
    return mapped(platmod, map, error, line, function);
}
#define LOGGED(error) PLATMOD_QTP_LOGGED(platmod, (error))

// The slot is reserved before the request and filled after it: a failed
// start leaves it empty. A start a device set-up overtook (see
// platmod_slot_reservation) is undone by the fill and fails as a lost
// connection.
template <typename Start, typename Undo>
qarel_error_t subscribe(platmod_t* platmod, int slot, void* callback, void* user_data, const qarel_map& map,
                        Start start, Undo undo, int line, const char* function) {
    // The null checks come before the reservation, so a bad call never touches the slot.
    if (platmod == nullptr || callback == nullptr) return PARAMETER;
    // Reserving first makes a second subscribe to a held slot fail ALREADY_SUBSCRIBED before it
    // can send a second start.
    platmod_slot_reservation reserved(platmod, slot);
    if (!reserved) return platmod_qtp_log(platmod, QAREL_ERROR_ALREADY_SUBSCRIBED, line, function);
    // A mapped OK includes a start met by a lost link, so such a start still fills the slot and is
    // restarted by the next connection's set-up.
    const qarel_error_t result = started(platmod, map, start(), line, function);
    // fill is reached only on OK. When it returns false, the start was overtaken, the fill has run
    // undo, and the caller gets CONNECTION.
    if (result != OK || reserved.fill(callback, user_data, undo)) return result;
    return platmod_qtp_log(platmod, CONNECTION, line, function);
}

template <typename Stop>
qarel_error_t unsubscribe(platmod_t* platmod, int slot, const qarel_map& map, Stop stop, int line,
                          const char* function) {
    if (platmod == nullptr) return PARAMETER;
    // The slot is cleared before the stop is sent. An empty slot answers NOT_SUBSCRIBED without
    // any request, and a failing stop still leaves the slot empty.
    if (!platmod_slot_clear(platmod, slot)) return platmod_qtp_log(platmod, QAREL_ERROR_NOT_SUBSCRIBED, line, function);
    return mapped(platmod, map, stop(), line, function);
}
// A slot that may hold a gaze reference gives back only the one it holds
// (platmod_gaze_slot_clear).
qarel_error_t gaze_unsubscribe(platmod_t* platmod, int slot, int line, const char* function) {
    if (platmod == nullptr) return PARAMETER;
    // Stays NO_ERROR unless platmod_gaze_slot_clear writes a stop result, and GAZE_STOP maps
    // NO_ERROR to OK.
    tracker_error_t stopped = TRACKER_ERROR_NO_ERROR;
    if (!platmod_gaze_slot_clear(platmod, slot, &stopped))
        return platmod_qtp_log(platmod, QAREL_ERROR_NOT_SUBSCRIBED, line, function);
    return mapped(platmod, GAZE_STOP, stopped, line, function);
}
// Needs platmod and user_data in the caller's scope, and turns the typed callback into a plain
// pointer with platmod_callback_pointer.
#define SUBSCRIBE(slot, callback, map, start, undo)                                                             \
    subscribe(platmod, (slot), platmod_callback_pointer(callback), user_data, (map), (start), (undo), __LINE__, \
              __func__)
#define UNSUBSCRIBE(slot, map, stop) unsubscribe(platmod, (slot), (map), (stop), __LINE__, __func__)
#define GAZE_UNSUBSCRIBE(slot) gaze_unsubscribe(platmod, (slot), __LINE__, __func__)

// Camera and clean IR need the device's stream, and a model with a camera.
bool image_stream_offered(platmod_t* platmod, uint32_t tracker_stream) {
    // Called before subscribing, so a stream that is not offered answers UNSUPPORTED without
    // reserving its slot.
    return !platmod_is_no_camera_model(platmod) && platmod_has_stream_type(platmod, tracker_stream);
}

}  // namespace

qarel_error_t platmod_qtp_digital_syncport_subscribe(platmod_t* platmod, qarel_digital_syncport_callback_t callback,
                                                     void* user_data) {
    if (platmod == nullptr || callback == nullptr) return PARAMETER;
    // The source is read once and both lambdas capture it, so the undo always matches the kind of
    // start made. Source 1 starts the device's own sync-port stream, and any other accepted source
    // takes a gaze reference for this slot. GAZE_START maps either result.
    const int32_t source = platmod_sync_port_source(platmod);
    if (source == 2) return LOGGED(UNSUPPORTED);
    constexpr int slot = PLATMOD_SLOT_SYNC_PORT;
    return SUBSCRIBE(
        slot, callback, GAZE_START,
        [&] {
            return source == 1 ? tracker_digital_syncport_data_start(platmod->tracker)
                               : platmod_gaze_reference_take(platmod, slot);
        },
        [&] {
            if (source == 1) tracker_digital_syncport_data_stop(platmod->tracker);
            else platmod_gaze_reference_give_back(platmod, slot);
        });
}

// The sync port found inside gaze holds a gaze reference; the device's own
// stream holds none.
qarel_error_t platmod_qtp_digital_syncport_unsubscribe(platmod_t* platmod) {
    if (platmod == nullptr) return PARAMETER;
    // The source is read again here: only source 1 stops the device stream, and every other value
    // gives back this slot's gaze reference.
    if (platmod_sync_port_source(platmod) != 1) return GAZE_UNSUBSCRIBE(PLATMOD_SLOT_SYNC_PORT);
    return UNSUBSCRIBE(PLATMOD_SLOT_SYNC_PORT, GAZE_STOP,
                       [&] { return tracker_digital_syncport_data_stop(platmod->tracker); });
}

qarel_error_t platmod_qtp_gaze_raw_subscribe(platmod_t* platmod, qarel_gaze_raw_callback_t callback, void* user_data) {
    // Raw gaze holds a gaze reference under its own slot, so unsubscribing gives back only that
    // slot's reference.
    constexpr int slot = PLATMOD_SLOT_RAW_GAZE;
    return SUBSCRIBE(
        slot, callback, GAZE_START, [&] { return platmod_gaze_reference_take(platmod, slot); },
        [&] { platmod_gaze_reference_give_back(platmod, slot); });
}

qarel_error_t platmod_qtp_gaze_raw_unsubscribe(platmod_t* platmod) { return GAZE_UNSUBSCRIBE(PLATMOD_SLOT_RAW_GAZE); }

qarel_error_t platmod_qtp_foveated_rendering_gaze_point_subscribe(
    platmod_t* platmod, qarel_foveated_rendering_gaze_point_callback_t callback, void* user_data) {
    // Like raw gaze, but holds its reference under the foveated slot.
    constexpr int slot = PLATMOD_SLOT_FOVEATED_GAZE_POINT;
    return SUBSCRIBE(
        slot, callback, GAZE_START, [&] { return platmod_gaze_reference_take(platmod, slot); },
        [&] { platmod_gaze_reference_give_back(platmod, slot); });
}

qarel_error_t platmod_qtp_foveated_rendering_gaze_point_unsubscribe(platmod_t* platmod) {
    return GAZE_UNSUBSCRIBE(PLATMOD_SLOT_FOVEATED_GAZE_POINT);
}

qarel_error_t platmod_qtp_image_subscribe(platmod_t* platmod, qarel_image_callback_t callback, void* user_data) {
    if (platmod == nullptr || callback == nullptr) return PARAMETER;
    // The camera model and the device's stream list are both checked before the slot is reserved.
    if (!image_stream_offered(platmod, TRACKER_STREAM_ID_IMAGE)) return LOGGED(UNSUPPORTED);
    return SUBSCRIBE(
        PLATMOD_SLOT_CAMERA_IMAGE, callback, IMAGE_START, [&] { return tracker_image_start(platmod->tracker); },
        [&] { tracker_image_stop(platmod->tracker); });
}

qarel_error_t platmod_qtp_image_unsubscribe(platmod_t* platmod) {
    // Neither the model nor the stream list is checked on the way out; an empty slot answers
    // NOT_SUBSCRIBED before any stop is sent.
    return UNSUBSCRIBE(PLATMOD_SLOT_CAMERA_IMAGE, IMAGE_STOP, [&] { return tracker_image_stop(platmod->tracker); });
}

qarel_error_t platmod_qtp_clean_ir_subscribe(platmod_t* platmod, qarel_clean_ir_image_callback_t callback,
                                             void* user_data) {
    if (platmod == nullptr || callback == nullptr) return PARAMETER;
    if (!image_stream_offered(platmod, TRACKER_STREAM_ID_CLEAN_IR)) return LOGGED(UNSUPPORTED);
    return SUBSCRIBE(
        PLATMOD_SLOT_CLEAN_IR, callback, IMAGE_START, [&] { return tracker_clean_ir_start(platmod->tracker); },
        [&] { tracker_clean_ir_stop(platmod->tracker); });
}

qarel_error_t platmod_qtp_clean_ir_unsubscribe(platmod_t* platmod) {
    return UNSUBSCRIBE(PLATMOD_SLOT_CLEAN_IR, IMAGE_STOP, [&] { return tracker_clean_ir_stop(platmod->tracker); });
}

qarel_error_t platmod_qtp_notifications_subscribe(platmod_t* platmod, qarel_notification_callback_t callback,
                                                  void* user_data) {
    if (platmod == nullptr || callback == nullptr) return PARAMETER;
    // Notifications only fill a slot under subscriber_mutex. No device request is made, so there
    // is no start map or reservation, and the check and the store happen under one lock.
    platmod_lock subscribers(platmod->subscriber_mutex);
    platmod_subscriber_t& slot = platmod->subscribers[PLATMOD_SLOT_LEGACY_NOTIFICATION];
    if (slot.callback != nullptr) return LOGGED(QAREL_ERROR_ALREADY_SUBSCRIBED);
    slot = {platmod_callback_pointer(callback), user_data};
    return OK;
}

qarel_error_t platmod_qtp_notifications_unsubscribe(platmod_t* platmod) {
    if (platmod == nullptr) return PARAMETER;
    platmod_lock subscribers(platmod->subscriber_mutex);
    platmod_subscriber_t& slot = platmod->subscribers[PLATMOD_SLOT_LEGACY_NOTIFICATION];
    if (slot.callback == nullptr) return LOGGED(QAREL_ERROR_NOT_SUBSCRIBED);
    // Resetting the slot to empty lets a later subscribe succeed.
    slot = {};
    return OK;
}
