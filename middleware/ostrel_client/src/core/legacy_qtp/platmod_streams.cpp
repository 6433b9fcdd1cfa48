// Stream subscriptions of the platform-runtime interface: the device stream
// each one starts, the gaze reference count, the stream-status reports to
// the local services process, and the streams this module never serves.
#include <initializer_list>

#include "platmod_internal.h"

namespace {

// Unit name that every log line written by this file carries.
constexpr const char* UNIT = "platmod_legacy";

// Maps one tracker result for one stream operation. Each row lists the codes
// that map to its result; `logged` says whether that result is logged.
struct result_row {
    // Codes compared one by one against the result. When a code appears in two rows of a table,
    // the first row in order wins.
    std::initializer_list<uint32_t> codes;
    platmod_error_t result;
    bool logged;
};

// Rows are searched in order. `other` is the result for any code that no row lists, and that
// result is always logged.
struct result_table {
    std::initializer_list<result_row> rows;
    platmod_error_t other;
};

// Walks the rows in order and returns the first row that lists `code`, logging only where that row
// says so. An unlisted code falls through to `other` and is logged. Example: 4 against
// TRACKER_STOP gives NO_ERROR with no line, while 6 gives INTERNAL with an error line.
platmod_error_t map_result(platmod_t* platmod, uint32_t code, const result_table& table) {
    for (const result_row& row : table.rows) {
        for (uint32_t c : row.codes) {
            if (c != code) continue;
            if (row.logged) PLATMOD_LOG_ERROR(platmod, UNIT, row.result);
            return row.result;
        }
    }
    PLATMOD_LOG_ERROR(platmod, UNIT, table.other);
    return table.other;
}

// A tracker start's or stop's result.
platmod_error_t map_tracker_result(platmod_t* platmod, tracker_error_t code, const result_table& table) {
    // When platmod_tracker_missing returns true, the value it left here is returned and the table
    // is never consulted.
    platmod_error_t missing = PLATMOD_ERROR_NO_ERROR;
    if (platmod_tracker_missing(platmod, &missing, __LINE__, __func__)) return missing;
    return map_result(platmod, code, table);
}

// A start's: one left unanswered while the link stands is the device's
// refusal (platmod_start_unanswered); a start table's 8 is the lost link's.
platmod_error_t map_start_result(platmod_t* platmod, tracker_error_t code, const result_table& table) {
    // Runs before the tracker-missing check and the table. A no-response while the link still
    // stands therefore becomes a logged OPERATION_FAILED, whatever row the table gives that code.
    if (platmod_start_unanswered(platmod, code)) {
        PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_OPERATION_FAILED);
        return PLATMOD_ERROR_OPERATION_FAILED;
    }
    return map_tracker_result(platmod, code, table);
}

// Tracker stream starts of the gaze-derived streams and of presence, and
// the stops every stream shares. A stop left unanswered (8) ends the
// subscription here all the same: its caller has let it go, the rows of a
// stream the device keeps sending reach no subscriber, and a later start
// of it starts nothing more.
const result_table GAZE_START{{{{0, 4, 8}, PLATMOD_ERROR_NO_ERROR, false},
                               {{2}, PLATMOD_ERROR_NOT_SUPPORTED, true},
                               {{10}, PLATMOD_ERROR_OPERATION_FAILED, true}},
                              PLATMOD_ERROR_INTERNAL};
// Used for each tracker stop in this file: gaze-derived slots, device streams, user presence and
// wearable. Any code it does not list, 3 for example, becomes a logged INTERNAL.
const result_table TRACKER_STOP{{{{0, 4, 8}, PLATMOD_ERROR_NO_ERROR, false},
                                 {{2}, PLATMOD_ERROR_NOT_SUPPORTED, true}},
                                PLATMOD_ERROR_INTERNAL};
// Stricter than GAZE_START: only 0 succeeds. 4 and 8 become CONNECTION_FAILED, and only the 8 case
// leaves no log line.
const result_table CUSTOM_START{{{{0}, PLATMOD_ERROR_NO_ERROR, false},
                                 {{1, 4}, PLATMOD_ERROR_CONNECTION_FAILED, true},
                                 {{8}, PLATMOD_ERROR_CONNECTION_FAILED, false},
                                 {{2}, PLATMOD_ERROR_NOT_SUPPORTED, true},
                                 {{3}, PLATMOD_ERROR_INVALID_PARAMETER, true},
                                 {{7, 10}, PLATMOD_ERROR_OPERATION_FAILED, true}},
                                PLATMOD_ERROR_INTERNAL};
// Both 7 and 10 are operation failures here. 3, which CUSTOM_START maps to INVALID_PARAMETER,
// falls through to INTERNAL.
const result_table DIAGNOSTICS_START{{{{0, 4, 8}, PLATMOD_ERROR_NO_ERROR, false},
                                      {{7, 10}, PLATMOD_ERROR_OPERATION_FAILED, true},
                                      {{2}, PLATMOD_ERROR_NOT_SUPPORTED, true}},
                                     PLATMOD_ERROR_INTERNAL};
// 8 (already started) is a success; a start that reached no service (2) or
// went unanswered (11) is not, whatever the first table of the link said:
// its subscriber would wait for head poses that never come.
const result_table HEAD_POSE_START{{{{0, 8}, PLATMOD_ERROR_NO_ERROR, false},
                                    {{2, 11}, PLATMOD_ERROR_CONNECTION_FAILED, true},
                                    {{5}, PLATMOD_ERROR_NOT_SUPPORTED, true},
                                    {{1}, PLATMOD_ERROR_NOT_AVAILABLE, true}},
                                   PLATMOD_ERROR_INTERNAL};
// Services codes. 2 and 11 fail a head-pose start, but here they count as a stopped stream with no
// log line, so the unsubscribe still reports success.
const result_table HEAD_POSE_STOP{{{{0, 2, 9, 11}, PLATMOD_ERROR_NO_ERROR, false},
                                   {{5}, PLATMOD_ERROR_NOT_SUPPORTED, true},
                                   {{1}, PLATMOD_ERROR_NOT_AVAILABLE, true}},
                                  PLATMOD_ERROR_INTERNAL};

// Returned when the slot's reservation fails, before anything is started.
platmod_error_t already_subscribed(platmod_t* platmod) {
    PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
}

// Logging form of NOT_SUPPORTED. The refused-stream macro returns the bare code when its `logged`
// flag is false.
platmod_error_t not_supported(platmod_t* platmod) {
    PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_NOT_SUPPORTED);
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

// Whether presence comes from the device's own stream; a set-up on another
// thread rewrites the source under the data mutex.
bool device_presence(platmod_t* platmod) {
    platmod_lock data(platmod->data_mutex);
    return platmod->presence_source == 1;
}

// A subscribe a device set-up overtook (platmod_slot_reservation::fill has
// undone its start): the connection it started on is lost.
platmod_error_t overtaken(platmod_t* platmod) {
    PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_CONNECTION_FAILED);
    return PLATMOD_ERROR_CONNECTION_FAILED;
}

// The gaze-derived streams share one shape; `stream` is 0 for the ones the
// service is not told about.
platmod_error_t gaze_subscribe(platmod_t* platmod, int slot, oxsp_stream_t stream, void* callback,
                               void* user_data) {
    // Reserving first makes a second subscriber fail before any start is issued. On every return,
    // the destructor releases the reserved flag if this object set it.
    platmod_slot_reservation reserved(platmod, slot);
    if (!reserved) return already_subscribed(platmod);
    // If gaze already runs for another slot, this only counts the slot. Otherwise it starts the
    // gaze stream.
    const tracker_error_t started = platmod_gaze_reference_take(platmod, slot);
    const platmod_error_t result = map_start_result(platmod, started, GAZE_START);
    if (result != PLATMOD_ERROR_NO_ERROR) return result;
    // The lambda is the undo that fill runs when a set-up overtook this subscribe: it gives the
    // gaze reference back, which stops gaze if no other slot holds one.
    if (!reserved.fill(callback, user_data, [&] { platmod_gaze_reference_give_back(platmod, slot); }))
        return overtaken(platmod);
    // Only a start that returned NO_ERROR is reported. A start mapped to success from another code
    // (4 or 8 in GAZE_START) keeps the subscriber but tells the service nothing.
    if (stream != OXSP_STREAM_NONE && started == TRACKER_ERROR_NO_ERROR)
        platmod_report_stream_status(platmod, stream, true);
    return PLATMOD_ERROR_NO_ERROR;
}

// The slot is cleared under the gaze mutex. A slot with no subscriber returns success, and nothing
// is reported.
platmod_error_t gaze_unsubscribe(platmod_t* platmod, int slot, oxsp_stream_t stream) {
    tracker_error_t stopped = TRACKER_ERROR_NO_ERROR;
    // `stopped` stays NO_ERROR when other slots still hold references, so the mapping below then
    // yields NO_ERROR.
    if (!platmod_gaze_slot_clear(platmod, slot, &stopped)) return PLATMOD_ERROR_NO_ERROR;
    // Reported before the stop's result is mapped, so the service hears of the stop even when that
    // result is an error.
    if (stream != OXSP_STREAM_NONE) platmod_report_stream_status(platmod, stream, false);
    return map_tracker_result(platmod, stopped, TRACKER_STOP);
}

// A device stream of its own, started and stopped with the slot.
struct device_stream {
    int slot;
    tracker_error_t (*start)(tracker_t*);
    tracker_error_t (*stop)(tracker_t*);
    const result_table& start_results;
};

// The caller holds the slot's reservation.
platmod_error_t device_subscribe(platmod_t* platmod, platmod_slot_reservation& reserved, const device_stream& s,
                                 void* callback, void* user_data) {
    // The caller has already checked the reservation. No stream status is reported for these
    // streams.
    const platmod_error_t result = map_start_result(platmod, s.start(platmod->tracker), s.start_results);
    if (result != PLATMOD_ERROR_NO_ERROR) return result;
    // The undo stops the device stream that was just started.
    if (!reserved.fill(callback, user_data, [&] { s.stop(platmod->tracker); })) return overtaken(platmod);
    return PLATMOD_ERROR_NO_ERROR;
}

// An empty slot returns success without calling stop. Otherwise the stop's code is mapped through
// TRACKER_STOP.
platmod_error_t device_unsubscribe(platmod_t* platmod, const device_stream& s) {
    if (!platmod_slot_clear(platmod, s.slot)) return PLATMOD_ERROR_NO_ERROR;
    return map_tracker_result(platmod, s.stop(platmod->tracker), TRACKER_STOP);
}

// Image collection maps its start through GAZE_START rather than a table of its own.
const device_stream IMAGE_COLLECTION{PLATMOD_SLOT_IMAGE_COLLECTION, tracker_image_collection_start,
                                     tracker_image_collection_stop, GAZE_START};
const device_stream CUSTOM{PLATMOD_SLOT_CUSTOM, tracker_custom_stream_start, tracker_custom_stream_stop,
                           CUSTOM_START};
const device_stream DIAGNOSTICS_IMAGE{PLATMOD_SLOT_DIAGNOSTICS_IMAGE, tracker_diagnostics_image_start,
                                      tracker_diagnostics_image_stop, DIAGNOSTICS_START};

}  // namespace

// A connection failure always counts as a lost link. A no-response counts only once the device
// link is lost.
bool platmod_start_met_lost_link(const platmod_t* platmod, tracker_error_t error) {
    return error == TRACKER_ERROR_CONNECTION_FAILED ||
           (error == TRACKER_ERROR_FIRMWARE_NO_RESPONSE && platmod_device_link_lost(platmod));
}

// The counterpart of the check above: a no-response counts as unanswered only while the link
// stands. The two split a no-response by the link's state.
bool platmod_start_unanswered(const platmod_t* platmod, tracker_error_t error) {
    return error == TRACKER_ERROR_FIRMWARE_NO_RESPONSE && !platmod_device_link_lost(platmod);
}

// Under the subscriber mutex, this fails if the slot has a callback or another caller's
// reservation. On success it records the set-up generation current at the moment of reservation.
platmod_slot_reservation::platmod_slot_reservation(platmod_t* platmod, int slot)
    : platmod_(platmod), slot_(slot), reserved_(false), generation_(0) {
    platmod_lock subscribers(platmod->subscriber_mutex);
    if (platmod->subscribers[slot].callback != nullptr || platmod->slot_reserved[slot]) return;
    platmod->slot_reserved[slot] = true;
    reserved_ = true;
    generation_ = platmod->setup_generation;
}

// Only a reservation this object made is released. A failed one leaves the other caller's flag
// untouched.
platmod_slot_reservation::~platmod_slot_reservation() {
    if (!reserved_) return;
    platmod_lock subscribers(platmod_->subscriber_mutex);
    platmod_->slot_reserved[slot_] = false;
}

// Held means a callback is stored. A slot that is reserved but not yet filled reads as not held.
bool platmod_slot_held(platmod_t* platmod, int slot) {
    platmod_lock subscribers(platmod->subscriber_mutex);
    return platmod->subscribers[slot].callback != nullptr;
}

// Empties the slot whatever it holds and returns whether a callback was there. Callers turn false
// into a quiet success.
bool platmod_slot_clear(platmod_t* platmod, int slot) {
    platmod_lock subscribers(platmod->subscriber_mutex);
    const bool held = platmod->subscribers[slot].callback != nullptr;
    platmod->subscribers[slot] = {};
    return held;
}

namespace {

// gaze_holders is a 32-bit mask with one bit per slot, so the slot count must fit in 32.
static_assert(PLATMOD_SUBSCRIBER_SLOTS <= 32, "a bit of gaze_holders for each slot");
constexpr uint32_t holder_bit(int slot) { return 1u << slot; }

// The caller holds the data mutex.
void hold_reference(platmod_t* platmod, int slot) {
    if ((platmod->gaze_holders & holder_bit(slot)) != 0) return;
    platmod->gaze_holders |= holder_bit(slot);
    ++platmod->gaze_references;
}
// False where the slot held none.
bool drop_reference(platmod_t* platmod, int slot) {
    if ((platmod->gaze_holders & holder_bit(slot)) == 0) return false;
    platmod->gaze_holders &= ~holder_bit(slot);
    --platmod->gaze_references;
    return true;
}

// The caller holds the gaze mutex, or is the set-up.
tracker_error_t take_reference(platmod_t* platmod, int slot) {
    uint32_t counted_in = 0;
    {
        platmod_lock data(platmod->data_mutex);
        if (platmod->gaze_references != 0) {
            hold_reference(platmod, slot);
            return TRACKER_ERROR_NO_ERROR;
        }
        // A set-up that runs during the start changes setup_generation. The comparison after the
        // start then skips counting this slot.
        counted_in = platmod->setup_generation;
        // Reset before each fresh start, never when an already running stream is only counted.
        platmod->warm_up = PLATMOD_WARM_UP_SAMPLES;
    }
    // Outside the data mutex: the start delivers rows to the callbacks, which
    // take it.
    const tracker_error_t started = tracker_gaze_start(platmod->tracker);
    // A start that met a lost link still keeps its reference. Later stops and set-ups then treat
    // the slot as a holder.
    if (started == TRACKER_ERROR_NO_ERROR || platmod_start_met_lost_link(platmod, started)) {
        platmod_lock data(platmod->data_mutex);
        if (platmod->setup_generation == counted_in) hold_reference(platmod, slot);
    }
    return started;
}

// The caller holds the gaze mutex, and no reference is left. References
// found after the stop were taken by a set-up that ran meanwhile, whose
// start the stop may have undone: each is taken again, which starts the
// stream anew. A slot whose start fails then holds none, as after a restart
// the device refused: it keeps its subscriber, a line tells it, and the next
// set-up starts it again.
tracker_error_t stop_gaze(platmod_t* platmod) {
    // Stops first, then empties the mask and the count together under the data mutex. Any holder
    // seen at that point was counted after the caller found zero.
    const tracker_error_t stopped = tracker_gaze_stop(platmod->tracker);
    uint32_t holders = 0;
    {
        platmod_lock data(platmod->data_mutex);
        holders = platmod->gaze_holders;
        platmod->gaze_holders = 0;
        platmod->gaze_references = 0;
    }
    // Slots are taken again in ascending order. The first one that succeeds restarts gaze and the
    // later ones are only counted. If a start fails without a lost link, the count stays zero, so
    // the next slot tries to start again.
    for (int slot = 0; slot < PLATMOD_SUBSCRIBER_SLOTS; ++slot) {
        if ((holders & holder_bit(slot)) == 0) continue;
        const tracker_error_t restarted = take_reference(platmod, slot);
        // Restart failures are only logged. The caller gets the stop's result.
        if (restarted != TRACKER_ERROR_NO_ERROR) PLATMOD_LOG_TRACKER_ERROR(platmod, UNIT, restarted);
    }
    return stopped;
}

}  // namespace

// The gaze mutex keeps this from interleaving with a give-back or slot clear, so two callers never
// both see zero references and both start.
tracker_error_t platmod_gaze_reference_take(platmod_t* platmod, int slot) {
    platmod_lock changes(platmod->gaze_mutex);
    return take_reference(platmod, slot);
}

// Takes no gaze mutex, for the set-up named in take_reference's precondition.
tracker_error_t platmod_gaze_reference_restart(platmod_t* platmod, int slot) { return take_reference(platmod, slot); }

// Drops this slot's reference. Gaze is stopped once the count reads zero afterwards.
void platmod_gaze_reference_give_back(platmod_t* platmod, int slot) {
    platmod_lock changes(platmod->gaze_mutex);
    {
        platmod_lock data(platmod->data_mutex);
        drop_reference(platmod, slot);
        if (platmod->gaze_references != 0) return;
    }
    stop_gaze(platmod);
}

// Returns false, with `stopped` left at NO_ERROR, when the slot had no subscriber. `stopped` gets
// the stop's result only when this slot's reference was the last one.
bool platmod_gaze_slot_clear(platmod_t* platmod, int slot, tracker_error_t* stopped) {
    *stopped = TRACKER_ERROR_NO_ERROR;
    // Under the gaze mutex, so that a new subscriber of the slot takes its
    // reference only once this one is given back.
    platmod_lock changes(platmod->gaze_mutex);
    if (!platmod_slot_clear(platmod, slot)) return false;
    {
        platmod_lock data(platmod->data_mutex);
        // A slot with a subscriber but no reference, such as one whose restart failed in
        // stop_gaze, returns true without stopping a stream that other slots may hold.
        if (!drop_reference(platmod, slot) || platmod->gaze_references != 0) return true;
    }
    *stopped = stop_gaze(platmod);
    return true;
}

extern "C" {

// The device handle parameter is unnamed and unused by every function here.
#define PLATMOD_HANDLE_ARGS platmod_t *platmod, platmod_device_handle_t

// Reported to the service as OXSP_STREAM_GAZE_POINT on a clean start and on unsubscribe.
platmod_error_t platmod_stream_gaze_point_subscribe(PLATMOD_HANDLE_ARGS,
                                                    platmod_stream_gaze_point_callback_t callback, void* user_data) {
    return gaze_subscribe(platmod, PLATMOD_SLOT_GAZE_POINT, OXSP_STREAM_GAZE_POINT, platmod_callback_pointer(callback),
                          user_data);
}
platmod_error_t platmod_stream_gaze_point_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return gaze_unsubscribe(platmod, PLATMOD_SLOT_GAZE_POINT, OXSP_STREAM_GAZE_POINT);
}

platmod_error_t platmod_stream_gaze_origin_subscribe(PLATMOD_HANDLE_ARGS,
                                                     platmod_stream_gaze_origin_callback_t callback,
                                                     void* user_data) {
    return gaze_subscribe(platmod, PLATMOD_SLOT_GAZE_ORIGIN, OXSP_STREAM_GAZE_ORIGIN,
                          platmod_callback_pointer(callback), user_data);
}
platmod_error_t platmod_stream_gaze_origin_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return gaze_unsubscribe(platmod, PLATMOD_SLOT_GAZE_ORIGIN, OXSP_STREAM_GAZE_ORIGIN);
}

platmod_error_t platmod_stream_eye_position_normalized_subscribe(
    PLATMOD_HANDLE_ARGS, platmod_stream_eye_position_normalized_callback_t callback, void* user_data) {
    return gaze_subscribe(platmod, PLATMOD_SLOT_EYE_POSITION_NORMALIZED, OXSP_STREAM_EYE_POSITION_NORMALIZED,
                          platmod_callback_pointer(callback), user_data);
}
platmod_error_t platmod_stream_eye_position_normalized_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return gaze_unsubscribe(platmod, PLATMOD_SLOT_EYE_POSITION_NORMALIZED, OXSP_STREAM_EYE_POSITION_NORMALIZED);
}

platmod_error_t platmod_stream_advanced_gaze_subscribe(PLATMOD_HANDLE_ARGS,
                                                       platmod_stream_advanced_gaze_callback_t callback,
                                                       void* user_data) {
    // OXSP_STREAM_NONE: neither the subscribe nor the unsubscribe of advanced gaze reports a
    // stream status.
    return gaze_subscribe(platmod, PLATMOD_SLOT_ADVANCED_GAZE, OXSP_STREAM_NONE, platmod_callback_pointer(callback),
                          user_data);
}
platmod_error_t platmod_stream_advanced_gaze_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return gaze_unsubscribe(platmod, PLATMOD_SLOT_ADVANCED_GAZE, OXSP_STREAM_NONE);
}

platmod_error_t platmod_stream_absolute_eye_openness_subscribe(
    PLATMOD_HANDLE_ARGS, platmod_stream_absolute_eye_openness_callback_t callback, void* user_data) {
    // Like advanced gaze, absolute eye openness reports no stream status.
    return gaze_subscribe(platmod, PLATMOD_SLOT_ABSOLUTE_EYE_OPENNESS, OXSP_STREAM_NONE,
                          platmod_callback_pointer(callback), user_data);
}
platmod_error_t platmod_stream_absolute_eye_openness_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return gaze_unsubscribe(platmod, PLATMOD_SLOT_ABSOLUTE_EYE_OPENNESS, OXSP_STREAM_NONE);
}

platmod_error_t platmod_stream_user_presence_subscribe(PLATMOD_HANDLE_ARGS,
                                                       platmod_stream_user_presence_callback_t callback,
                                                       void* user_data) {
    // The flag is cleared before the start, so the first step of fill delivers only a presence row
    // kept after this point.
    platmod_slot_reservation reserved(platmod, PLATMOD_SLOT_USER_PRESENCE);
    if (!reserved) return already_subscribed(platmod);
    {
        platmod_lock data(platmod->data_mutex);
        platmod->presence_kept_valid = false;
    }
    // Read once, so the undo below stops the same source that this call started.
    const bool from_device = device_presence(platmod);
    const tracker_error_t started = from_device ? tracker_presence_start(platmod->tracker)
                                                : platmod_gaze_reference_take(platmod, PLATMOD_SLOT_USER_PRESENCE);
    // Both sources map their start through GAZE_START.
    const platmod_error_t result = map_start_result(platmod, started, GAZE_START);
    if (result != PLATMOD_ERROR_NO_ERROR) return result;
    {
        platmod_lock data(platmod->data_mutex);
        // Reset to -1 only after a start that mapped to success, before the first value is probed.
        platmod->last_presence = -1;
        platmod->derived_presence = -1;
    }
    platmod_probe_first_value(platmod, PLATMOD_SLOT_USER_PRESENCE);
    // A row a pump on another thread drained since the start, the device's
    // first word on presence perhaps, follows the first value.
    const bool filled = reserved.fill(
        platmod_callback_pointer(callback), user_data,
        [&] {
            // The new callback receives a {0, 0} value first, and only then any row kept since the
            // start.
            const platmod_stream_user_presence_t first{0, 0};
            if (callback != nullptr) callback(&first, user_data);
            platmod_lock data(platmod->data_mutex);
            // The flag is cleared under the data mutex before delivery, so a kept row is delivered
            // at most once.
            if (!platmod->presence_kept_valid) return;
            platmod->presence_kept_valid = false;
            platmod_deliver_presence(platmod, platmod->presence_kept);
        },
        [&] {
            // The undo matches `from_device`: it stops the device's presence stream or gives the
            // gaze reference back.
            if (from_device) tracker_presence_stop(platmod->tracker);
            else platmod_gaze_reference_give_back(platmod, PLATMOD_SLOT_USER_PRESENCE);
        });
    if (!filled) return overtaken(platmod);
    // As with the gaze streams, only a start that returned NO_ERROR is reported.
    if (started == TRACKER_ERROR_NO_ERROR) platmod_report_stream_status(platmod, OXSP_STREAM_USER_PRESENCE, true);
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_stream_user_presence_unsubscribe(PLATMOD_HANDLE_ARGS) {
    // Presence derived from gaze holds a gaze reference; the device's own
    // stream holds none.
    tracker_error_t stopped = TRACKER_ERROR_NO_ERROR;
    // This is used for both sources. Device presence holds no gaze reference, so drop_reference
    // fails and no gaze stop runs.
    if (!platmod_gaze_slot_clear(platmod, PLATMOD_SLOT_USER_PRESENCE, &stopped)) return PLATMOD_ERROR_NO_ERROR;
    platmod_report_stream_status(platmod, OXSP_STREAM_USER_PRESENCE, false);
    // For device presence, the presence stop's result replaces the NO_ERROR left by the slot
    // clear.
    if (device_presence(platmod)) stopped = tracker_presence_stop(platmod->tracker);
    return map_tracker_result(platmod, stopped, TRACKER_STOP);
}

platmod_error_t platmod_stream_head_pose_subscribe(PLATMOD_HANDLE_ARGS, platmod_stream_head_pose_callback_t callback,
                                                   void* user_data) {
    // Head pose runs through the services process, not the tracker. The services must be up and
    // offer the feature before any start.
    platmod_slot_reservation reserved(platmod, PLATMOD_SLOT_HEAD_POSE);
    if (!reserved) return already_subscribed(platmod);
    if (!platmod_services_up(platmod) || !services_supports_feature(&platmod->services, SERVICES_FEATURE_HEAD_POSE))
        return not_supported(platmod);
    const services_error_t started =
        platmod_services_checked(platmod, services_headpose_start(&platmod->services));
    // Mapped directly, with no tracker-missing or unanswered check, since the code is a services
    // result.
    const platmod_error_t result = map_result(platmod, started, HEAD_POSE_START);
    if (result != PLATMOD_ERROR_NO_ERROR) return result;
    const bool filled = reserved.fill(platmod_callback_pointer(callback), user_data, [&] {
        // The undo stops the service only when this call's start returned NO_ERROR. An
        // already-started stream (8) is left running.
        if (started == SERVICES_ERROR_NO_ERROR)
            platmod_services_checked(platmod, services_headpose_stop(&platmod->services));
    });
    if (!filled) return overtaken(platmod);
    if (started == SERVICES_ERROR_NO_ERROR) platmod_report_stream_status(platmod, OXSP_STREAM_HEAD_POSE, true);
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_stream_head_pose_unsubscribe(PLATMOD_HANDLE_ARGS) {
    // Once a subscriber is cleared, the stop is always issued, and its services code is mapped
    // through HEAD_POSE_STOP.
    if (!platmod_slot_clear(platmod, PLATMOD_SLOT_HEAD_POSE)) return PLATMOD_ERROR_NO_ERROR;
    platmod_report_stream_status(platmod, OXSP_STREAM_HEAD_POSE, false);
    return map_result(platmod, platmod_services_checked(platmod, services_headpose_stop(&platmod->services)),
                      HEAD_POSE_STOP);
}

platmod_error_t platmod_compound_stream_wearable_subscribe(PLATMOD_HANDLE_ARGS,
                                                           platmod_compound_stream_wearable_callback_t callback,
                                                           void* user_data) {
    platmod_slot_reservation reserved(platmod, PLATMOD_SLOT_WEARABLE);
    if (!reserved) return already_subscribed(platmod);
    // Checked after the reservation, so a device without the stream answers ALREADY_SUBSCRIBED for
    // a held slot and NOT_SUPPORTED otherwise.
    if (!platmod_has_stream_type(platmod, TRACKER_STREAM_ID_WEARABLE)) return not_supported(platmod);
    const tracker_error_t started = tracker_wearable_start(platmod->tracker);
    const platmod_error_t result = map_start_result(platmod, started, GAZE_START);
    if (result != PLATMOD_ERROR_NO_ERROR) return result;
    // The undo stops the wearable stream that was just started.
    if (!reserved.fill(platmod_callback_pointer(callback), user_data, [&] { tracker_wearable_stop(platmod->tracker); }))
        return overtaken(platmod);
    if (started == TRACKER_ERROR_NO_ERROR) platmod_report_stream_status(platmod, OXSP_STREAM_WEARABLE, true);
    return PLATMOD_ERROR_NO_ERROR;
}
platmod_error_t platmod_compound_stream_wearable_unsubscribe(PLATMOD_HANDLE_ARGS) {
    // An empty slot returns success without stopping or reporting.
    if (!platmod_slot_clear(platmod, PLATMOD_SLOT_WEARABLE)) return PLATMOD_ERROR_NO_ERROR;
    platmod_report_stream_status(platmod, OXSP_STREAM_WEARABLE, false);
    return map_tracker_result(platmod, tracker_wearable_stop(platmod->tracker), TRACKER_STOP);
}

platmod_error_t platmod_stream_custom_subscribe(PLATMOD_HANDLE_ARGS, int32_t stream_index,
                                                platmod_stream_custom_callback_t callback, void* user_data) {
    platmod_slot_reservation reserved(platmod, PLATMOD_SLOT_CUSTOM);
    if (!reserved) return already_subscribed(platmod);
    if (!platmod_has_stream_type(platmod, TRACKER_STREAM_ID_CUSTOM)) return not_supported(platmod);
    // Only index 0 is served. The checks run in order: reservation, stream type, then index.
    if (stream_index != 0) return not_supported(platmod);
    return device_subscribe(platmod, reserved, CUSTOM, platmod_callback_pointer(callback), user_data);
}
platmod_error_t platmod_stream_custom_unsubscribe(PLATMOD_HANDLE_ARGS, int32_t stream_index) {
    // Checked before the index, so a non-zero index with no subscriber returns success.
    if (!platmod_slot_held(platmod, PLATMOD_SLOT_CUSTOM)) return PLATMOD_ERROR_NO_ERROR;
    if (stream_index != 0) return not_supported(platmod);
    return device_unsubscribe(platmod, CUSTOM);
}

platmod_error_t platmod_stream_image_collection_subscribe(PLATMOD_HANDLE_ARGS,
                                                          platmod_stream_image_collection_callback_t callback,
                                                          void* user_data) {
    platmod_slot_reservation reserved(platmod, PLATMOD_SLOT_IMAGE_COLLECTION);
    if (!reserved) return already_subscribed(platmod);
    // The device must offer the image-collection stream. Diagnostics images are subscribed without
    // such a check.
    if (!platmod_has_stream_type(platmod, TRACKER_STREAM_ID_IMAGE_COLLECTION)) return not_supported(platmod);
    return device_subscribe(platmod, reserved, IMAGE_COLLECTION, platmod_callback_pointer(callback), user_data);
}
platmod_error_t platmod_stream_image_collection_unsubscribe(PLATMOD_HANDLE_ARGS) {
    // No held check here: device_unsubscribe's clear turns an empty slot into success.
    return device_unsubscribe(platmod, IMAGE_COLLECTION);
}

platmod_error_t platmod_stream_diagnostics_image_subscribe(PLATMOD_HANDLE_ARGS,
                                                           platmod_stream_diagnostics_image_callback_t callback,
                                                           void* user_data) {
    platmod_slot_reservation reserved(platmod, PLATMOD_SLOT_DIAGNOSTICS_IMAGE);
    if (!reserved) return already_subscribed(platmod);
    return device_subscribe(platmod, reserved, DIAGNOSTICS_IMAGE, platmod_callback_pointer(callback), user_data);
}
platmod_error_t platmod_stream_diagnostics_image_unsubscribe(PLATMOD_HANDLE_ARGS) {
    // Unlike the other unsubscribes, an empty diagnostics slot is a logged NOT_SUBSCRIBED rather
    // than a quiet success.
    if (!platmod_slot_held(platmod, PLATMOD_SLOT_DIAGNOSTICS_IMAGE)) {
        PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_NOT_SUBSCRIBED);
        return PLATMOD_ERROR_NOT_SUBSCRIBED;
    }
    return device_unsubscribe(platmod, DIAGNOSTICS_IMAGE);
}

// Streams the legacy device never offers; `logged` says whether a call
// leaves an error line.
#define PLATMOD_REFUSED_STREAM(name, logged)                                                              \
    platmod_error_t platmod_##name##_subscribe(PLATMOD_HANDLE_ARGS, platmod_##name##_callback_t, void*) { \
        return (logged) ? not_supported(platmod) : PLATMOD_ERROR_NOT_SUPPORTED;                           \
    }                                                                                                     \
    platmod_error_t platmod_##name##_unsubscribe(PLATMOD_HANDLE_ARGS) {                                   \
        return (logged) ? not_supported(platmod) : PLATMOD_ERROR_NOT_SUPPORTED;                           \
    }

// Each line defines a subscribe and an unsubscribe that ignore their arguments. Those marked true
// log the refusal, and those marked false only return NOT_SUPPORTED.
PLATMOD_REFUSED_STREAM(stream_low_freq_head_position, true)
PLATMOD_REFUSED_STREAM(stream_low_freq_head_rotation, true)
PLATMOD_REFUSED_STREAM(stream_proximity_data_collection, true)
PLATMOD_REFUSED_STREAM(stream_multiple_faces, true)
PLATMOD_REFUSED_STREAM(stream_wearable_limited_image, true)
PLATMOD_REFUSED_STREAM(stream_wearable_foveated_gaze, true)
PLATMOD_REFUSED_STREAM(stream_wearable_entrance_pupil_position, true)
PLATMOD_REFUSED_STREAM(stream_primary_camera_image, true)
PLATMOD_REFUSED_STREAM(stream_secondary_camera_image, true)
PLATMOD_REFUSED_STREAM(stream_wearable_diagnostics_image, true)
PLATMOD_REFUSED_STREAM(stream_wearable_image, true)
PLATMOD_REFUSED_STREAM(compound_stream_user_position_guide, true)
PLATMOD_REFUSED_STREAM(stream_remote_gaze_point_responsive_combined, false)
PLATMOD_REFUSED_STREAM(stream_device_log, false)
PLATMOD_REFUSED_STREAM(compound_stream_wearable_consumer, false)
PLATMOD_REFUSED_STREAM(compound_stream_wearable_advanced, false)
#undef PLATMOD_REFUSED_STREAM
#undef PLATMOD_HANDLE_ARGS

}  // extern "C"
