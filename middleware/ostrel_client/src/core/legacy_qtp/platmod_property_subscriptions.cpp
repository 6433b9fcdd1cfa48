// Property subscriptions: one slot per property, each subscriber handed a
// first value at once and later the changes the device reports.
#include "platmod_internal.h"

#define PLATMOD_HANDLE_ARGS platmod_t *platmod, platmod_device_handle_t
#define PLATMOD_UNUSED_ARGS platmod_t*, platmod_device_handle_t

namespace {

constexpr const char* UNIT = "platmod_legacy";

std::atomic<platmod_first_value_probe_t> first_value_probe{nullptr};

enum class taken_slot { logged, silent };

// Stores the subscriber in its empty slot and, still holding the subscriber
// mutex, hands it its first value, read from the cache after the slot's mark:
// a change the pump delivers next can then only follow it. Where the module
// holds no value, first_value hands nothing (platmod_tell_nothing).
template <typename Callback, typename First>
platmod_error_t subscribe(platmod_t* platmod, platmod_property_slot_t slot, Callback callback, void* user_data,
                          taken_slot taken, First first_value, int line, const char* function) {
    if (platmod == nullptr || callback == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    platmod_subscriber_t& subscriber = platmod->subscribers[slot];
    {
        platmod_lock subscribers(platmod->subscriber_mutex);
        if (subscriber.callback == nullptr) {
            subscriber = {reinterpret_cast<void*>(callback), user_data};
            platmod_mark_subscription_start(platmod, slot);
            first_value(callback, user_data);
            return PLATMOD_ERROR_NO_ERROR;
        }
    }
    if (taken == taken_slot::logged) platmod_logged(platmod, UNIT, PLATMOD_ERROR_ALREADY_SUBSCRIBED, line, function);
    return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
}
#define SUBSCRIBE(slot, taken, first_value) \
    subscribe(platmod, (slot), callback, user_data, (taken), (first_value), __LINE__, __func__)

// The same for a read slot, whose first value is a device read that must
// not run under the subscriber mutex (the pump waits on it) and that a
// change can overtake: the slot is reserved and its mark taken before the
// read, so that a change queued after the mark reaches the subscriber behind
// the first value whichever thread pumps. One the pump drains meanwhile is
// kept (call_read_slot) and handed on by the fill; one still queued then
// follows at the next pump. A second subscribe finds the slot taken. A
// failed read refuses the subscribe with its error and leaves the slot
// empty: no value is made up for the subscriber, nor for whoever answers
// later subscribers from what this one was handed. A change kept meanwhile
// then reached no one: the slot counted as hearing it (slot_hears), so the
// legacy subscriber did not. The pump owes it to the legacy subscriber
// where the slot being free would have given it to it.
template <typename Value>
platmod_error_t subscribe_read(platmod_t* platmod, platmod_property_slot_t slot, void (*callback)(Value, void*),
                               void* user_data, int line, const char* function) {
    if (platmod == nullptr || callback == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    platmod_subscriber_t& subscriber = platmod->subscribers[slot];
    platmod_read_slot_state_t& state = platmod->read_slots[platmod_read_slot(slot)];
    bool reserved = false;
    {
        platmod_lock subscribers(platmod->subscriber_mutex);
        if (subscriber.callback == nullptr && !platmod->slot_reserved[slot]) {
            platmod->slot_reserved[slot] = true;
            platmod_mark_subscription_start(platmod, slot);
            platmod_lock data(platmod->data_mutex);
            state.change_kept = false;
            if (slot == PLATMOD_PROPERTY_SLOT_ENABLED_EYE) platmod->legacy_eye_change_kept = false;
            reserved = true;
        }
    }
    if (!reserved) return platmod_logged(platmod, UNIT, PLATMOD_ERROR_ALREADY_SUBSCRIBED, line, function);
    uint32_t first = 0;
    const platmod_error_t result = platmod_read_slot_value(platmod, slot, &first);
    platmod_probe_first_value(platmod, slot);
    platmod_lock subscribers(platmod->subscriber_mutex);
    platmod->slot_reserved[slot] = false;
    bool kept = false;
    uint32_t newest = 0;
    {
        platmod_lock data(platmod->data_mutex);
        kept = state.change_kept;
        newest = state.kept;
        state.change_kept = false;
        if (slot == PLATMOD_PROPERTY_SLOT_ENABLED_EYE) {
            if (result != PLATMOD_ERROR_NO_ERROR && platmod->legacy_eye_change_kept) {
                platmod->legacy_eye_owed = platmod->legacy_eye_kept;
                platmod->legacy_eye_change_owed = true;
            }
            platmod->legacy_eye_change_kept = false;
        }
    }
    if (result != PLATMOD_ERROR_NO_ERROR) return result;
    subscriber = {reinterpret_cast<void*>(callback), user_data};
    platmod_tell(platmod, slot, platmod_fingerprint(first));
    callback(static_cast<Value>(first), user_data);
    if (kept && platmod_fingerprint(newest) != platmod->told[slot]) {
        platmod_tell(platmod, slot, platmod_fingerprint(newest));
        callback(static_cast<Value>(newest), user_data);
    }
    return PLATMOD_ERROR_NO_ERROR;
}
#define SUBSCRIBE_READ(slot) subscribe_read(platmod, (slot), callback, user_data, __LINE__, __func__)

enum class empty_slot { accepted, refused };

platmod_error_t unsubscribe(platmod_t* platmod, platmod_property_slot_t slot, empty_slot empty, int line,
                            const char* function) {
    if (platmod == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    platmod_subscriber_t& subscriber = platmod->subscribers[slot];
    bool held = false;
    {
        platmod_lock subscribers(platmod->subscriber_mutex);
        held = subscriber.callback != nullptr;
        subscriber = {};
    }
    if (held || empty == empty_slot::accepted) return PLATMOD_ERROR_NO_ERROR;
    return platmod_logged(platmod, UNIT, PLATMOD_ERROR_NOT_SUBSCRIBED, line, function);
}
#define UNSUBSCRIBE(slot, empty) unsubscribe(platmod, (slot), (empty), __LINE__, __func__)

// A cached property's first value is what the cached get would answer.
// Where the module holds none (the status read failed, or did not list the
// value; a display area not read yet), the subscriber is handed nothing: a
// stand-in such as "paused" or "no faults" would reach the user as the
// device's value, and nothing would correct it while the device does not
// change. The slot notes that it was told nothing; the next set-up that
// reads the value, or the device's next change of it, tells it. The texts
// (subscribe_text) and the display area follow the same rule.
template <typename Callback>
platmod_error_t subscribe_bool(platmod_t* platmod, platmod_property_slot_t slot, platmod_status_entry_t entry,
                               Callback callback, void* user_data, int line, const char* function) {
    return subscribe(platmod, slot, callback, user_data, taken_slot::logged,
                     [&](Callback call, void* user) {
                         uint32_t first = 0;
                         if (!platmod_cached_status(platmod, entry, &first))
                             return platmod_tell_nothing(platmod, slot);
                         platmod_tell(platmod, slot, platmod_fingerprint(first));
                         call(first, user);
                     },
                     line, function);
}
#define SUBSCRIBE_CACHED(slot, entry) \
    subscribe_bool(platmod, (slot), (entry), callback, user_data, __LINE__, __func__)

template <typename Record, typename Callback>
platmod_error_t subscribe_text(platmod_t* platmod, platmod_property_slot_t slot, platmod_status_entry_t entry,
                               Callback callback, void* user_data, int line, const char* function) {
    return subscribe(platmod, slot, callback, user_data, taken_slot::logged,
                     [&](Callback call, void* user) {
                         Record record;
                         if (!platmod_cached_status_text(platmod, entry, &record.text))
                             return platmod_tell_nothing(platmod, slot);
                         platmod_tell(platmod, slot, platmod_fingerprint(record.text));
                         call(&record, user);
                     },
                     line, function);
}

}  // namespace

platmod_error_t platmod_read_slot_value(platmod_t* platmod, int slot, uint32_t* value) {
    if (slot == PLATMOD_PROPERTY_SLOT_ENABLED_EYE) {
        platmod_enabled_eye_t eye = PLATMOD_ENABLED_EYE_BOTH;
        const platmod_error_t read = platmod_property_enabled_eye_get(platmod, 0, &eye);
        if (read == PLATMOD_ERROR_NO_ERROR) *value = static_cast<uint32_t>(eye);
        return read;
    }
    float hertz = 0.0f;
    const platmod_error_t read = platmod_property_advanced_gaze_output_frequency_get(platmod, 0, &hertz);
    if (read == PLATMOD_ERROR_NO_ERROR) *value = platmod_hertz_from_float(hertz);
    return read;
}

tracker_notification_t platmod_read_slot_change(int slot, uint32_t value) {
    tracker_notification_t change{};
    if (slot == PLATMOD_PROPERTY_SLOT_ENABLED_EYE) {
        change.type = PLATMOD_NOTIFICATION_TYPE_ENABLED_EYE;
        // The tracker's eyes 1, 2 and 3 are the module's 0, 1 and 2.
        change.value.eye = value + 1;
    } else {
        change.type = TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED;
        change.value.float_value = static_cast<float>(value);
    }
    return change;
}

void platmod_set_first_value_probe(platmod_first_value_probe_t probe) { first_value_probe.store(probe); }

void platmod_probe_first_value(platmod_t* platmod, int slot) {
    if (const platmod_first_value_probe_t probe = first_value_probe.load()) probe(platmod, slot);
}

extern "C" {

platmod_error_t platmod_property_device_paused_subscribe(PLATMOD_HANDLE_ARGS, platmod_bool_callback_t callback,
                                                         void* user_data) {
    return SUBSCRIBE_CACHED(PLATMOD_PROPERTY_SLOT_DEVICE_PAUSED, PLATMOD_STATUS_DEVICE_PAUSED);
}

platmod_error_t platmod_property_device_paused_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_DEVICE_PAUSED, empty_slot::accepted);
}

platmod_error_t platmod_property_calibration_active_subscribe(PLATMOD_HANDLE_ARGS, platmod_bool_callback_t callback,
                                                              void* user_data) {
    return SUBSCRIBE_CACHED(PLATMOD_PROPERTY_SLOT_CALIBRATION_ACTIVE, PLATMOD_STATUS_CALIBRATION_ACTIVE);
}

platmod_error_t platmod_property_calibration_active_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_CALIBRATION_ACTIVE, empty_slot::accepted);
}

platmod_error_t platmod_property_calibration_id_subscribe(PLATMOD_HANDLE_ARGS, platmod_int_callback_t callback,
                                                          void* user_data) {
    return SUBSCRIBE_CACHED(PLATMOD_PROPERTY_SLOT_CALIBRATION_ID, PLATMOD_STATUS_CALIBRATION_ID);
}

platmod_error_t platmod_property_calibration_id_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_CALIBRATION_ID, empty_slot::accepted);
}

platmod_error_t platmod_property_power_save_active_subscribe(PLATMOD_HANDLE_ARGS, platmod_bool_callback_t callback,
                                                             void* user_data) {
    return SUBSCRIBE_CACHED(PLATMOD_PROPERTY_SLOT_POWER_SAVE_ACTIVE, PLATMOD_STATUS_POWER_SAVE_ACTIVE);
}

platmod_error_t platmod_property_power_save_active_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_POWER_SAVE_ACTIVE, empty_slot::accepted);
}

platmod_error_t platmod_property_exclusive_mode_subscribe(PLATMOD_HANDLE_ARGS, platmod_bool_callback_t callback,
                                                          void* user_data) {
    return SUBSCRIBE_CACHED(PLATMOD_PROPERTY_SLOT_EXCLUSIVE_MODE, PLATMOD_STATUS_EXCLUSIVE_MODE);
}

platmod_error_t platmod_property_exclusive_mode_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_EXCLUSIVE_MODE, empty_slot::accepted);
}

platmod_error_t platmod_property_display_area_subscribe(PLATMOD_HANDLE_ARGS,
                                                        platmod_display_area_callback_t callback, void* user_data) {
    constexpr platmod_property_slot_t slot = PLATMOD_PROPERTY_SLOT_DISPLAY_AREA;
    return SUBSCRIBE(slot, taken_slot::logged, [&](platmod_display_area_callback_t call, void* user) {
        platmod_display_area_t area{};
        bool valid = false;
        {
            platmod_lock state(platmod->state_mutex);
            valid = platmod->display_area_valid;
            if (valid) area = platmod->display_area;
        }
        if (!valid) return platmod_tell_nothing(platmod, slot);
        platmod_tell(platmod, slot, platmod_fingerprint(area));
        call(&area, user);
    });
}

platmod_error_t platmod_property_display_area_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_DISPLAY_AREA, empty_slot::accepted);
}

// The track box is not cached: its subscriber starts from a zeroed box.
platmod_error_t platmod_property_track_box_subscribe(PLATMOD_HANDLE_ARGS, platmod_track_box_callback_t callback,
                                                     void* user_data) {
    return SUBSCRIBE(PLATMOD_PROPERTY_SLOT_TRACK_BOX, taken_slot::silent,
                     [](platmod_track_box_callback_t call, void* user) {
                         const platmod_track_box_t box{};
                         call(&box, user);
                     });
}

platmod_error_t platmod_property_track_box_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_TRACK_BOX, empty_slot::accepted);
}

platmod_error_t platmod_property_enabled_eye_subscribe(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_callback_t callback,
                                                       void* user_data) {
    return SUBSCRIBE_READ(PLATMOD_PROPERTY_SLOT_ENABLED_EYE);
}

platmod_error_t platmod_property_enabled_eye_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_ENABLED_EYE, empty_slot::refused);
}

// A frequency of 0 Hz would read as a device that sends no gaze: a failed
// read is the subscribe's failure, as for the eye. Only the embedded service
// tells a read the device refused from one on a lost link
// (platmod_device_link_lost, prp_error_for_device_link): there the latter is
// its client's lost connection, a start that client's next reconnection
// makes. A service in a process of its own answers both as the failure.
platmod_error_t platmod_property_advanced_gaze_output_frequency_subscribe(PLATMOD_HANDLE_ARGS,
                                                                          platmod_frequency_callback_t callback,
                                                                          void* user_data) {
    return SUBSCRIBE_READ(PLATMOD_PROPERTY_SLOT_ADVANCED_GAZE_OUTPUT_FREQUENCY);
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_ADVANCED_GAZE_OUTPUT_FREQUENCY, empty_slot::accepted);
}

platmod_error_t platmod_property_faults_subscribe(PLATMOD_HANDLE_ARGS, platmod_faults_callback_t callback,
                                                  void* user_data) {
    return subscribe_text<platmod_faults_t>(platmod, PLATMOD_PROPERTY_SLOT_FAULTS, PLATMOD_STATUS_FAULTS, callback,
                                            user_data, __LINE__, __func__);
}

platmod_error_t platmod_property_faults_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_FAULTS, empty_slot::accepted);
}

platmod_error_t platmod_property_warnings_subscribe(PLATMOD_HANDLE_ARGS, platmod_warnings_callback_t callback,
                                                    void* user_data) {
    return subscribe_text<platmod_warnings_t>(platmod, PLATMOD_PROPERTY_SLOT_WARNINGS, PLATMOD_STATUS_WARNINGS,
                                              callback, user_data, __LINE__, __func__);
}

platmod_error_t platmod_property_warnings_unsubscribe(PLATMOD_HANDLE_ARGS) {
    return UNSUBSCRIBE(PLATMOD_PROPERTY_SLOT_WARNINGS, empty_slot::accepted);
}

// ---- Properties this module never serves ----

platmod_error_t platmod_property_face_id_status_subscribe(PLATMOD_UNUSED_ARGS, platmod_face_id_state_callback_t, void*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_face_id_status_unsubscribe(PLATMOD_UNUSED_ARGS) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_face_id_parameters_subscribe(PLATMOD_UNUSED_ARGS, platmod_face_id_parameters_callback_t,
                                                              void*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_face_id_parameters_unsubscribe(PLATMOD_UNUSED_ARGS) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_display_id_subscribe(PLATMOD_UNUSED_ARGS, platmod_display_id_callback_t, void*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_display_id_unsubscribe(PLATMOD_UNUSED_ARGS) { return PLATMOD_ERROR_NOT_SUPPORTED; }
platmod_error_t platmod_property_presence_subscribe(PLATMOD_UNUSED_ARGS, platmod_presence_callback_t, void*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_presence_unsubscribe(PLATMOD_UNUSED_ARGS) { return PLATMOD_ERROR_NOT_SUPPORTED; }
platmod_error_t platmod_property_ambient_light_level_subscribe(PLATMOD_UNUSED_ARGS, platmod_ambient_light_level_callback_t,
                                                              void*) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}
platmod_error_t platmod_property_ambient_light_level_unsubscribe(PLATMOD_UNUSED_ARGS) {
    return PLATMOD_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
