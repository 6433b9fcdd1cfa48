// Device notifications: the cached device state they change and the
// property subscribers they reach.
#include <cstring>

#include "platmod_internal.h"
#include "qarel.h"

namespace {

using S = tracker_device_status_t;

// Notifications that turn one cached status flag on or off.
struct status_change {
    uint32_t type;
    uint32_t S::*value;
    uint32_t set_to;
    platmod_status_entry_t entry;
};

const status_change STATUS_CHANGES[] = {
    {TRACKER_NOTIFICATION_TYPE_CALIBRATION_STARTED, &S::calibration_active, 1, PLATMOD_STATUS_CALIBRATION_ACTIVE},
    {TRACKER_NOTIFICATION_TYPE_CALIBRATION_STOPPED, &S::calibration_active, 0, PLATMOD_STATUS_CALIBRATION_ACTIVE},
    {TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON, &S::exclusive_mode, 1, PLATMOD_STATUS_EXCLUSIVE_MODE},
    {TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_OFF, &S::exclusive_mode, 0, PLATMOD_STATUS_EXCLUSIVE_MODE},
    {TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON, &S::power_save_active, 1, PLATMOD_STATUS_POWER_SAVE_ACTIVE},
    {TRACKER_NOTIFICATION_TYPE_POWER_SAVE_OFF, &S::power_save_active, 0, PLATMOD_STATUS_POWER_SAVE_ACTIVE},
    {TRACKER_NOTIFICATION_TYPE_DEVICE_RESUMED, &S::device_paused, 0, PLATMOD_STATUS_DEVICE_PAUSED},
    {TRACKER_NOTIFICATION_TYPE_DEVICE_PAUSED, &S::device_paused, 1, PLATMOD_STATUS_DEVICE_PAUSED},
};

constexpr uint32_t bit(platmod_status_entry_t entry) { return 1u << entry; }

// Notifications that reach a flag property's subscriber.
struct flag_delivery {
    uint32_t type;
    platmod_property_slot_t slot;
    platmod_bool_t value;
};

const flag_delivery FLAG_DELIVERIES[] = {
    {TRACKER_NOTIFICATION_TYPE_CALIBRATION_STARTED, PLATMOD_PROPERTY_SLOT_CALIBRATION_ACTIVE, 1},
    {TRACKER_NOTIFICATION_TYPE_CALIBRATION_STOPPED, PLATMOD_PROPERTY_SLOT_CALIBRATION_ACTIVE, 0},
    {TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON, PLATMOD_PROPERTY_SLOT_EXCLUSIVE_MODE, 1},
    {TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_OFF, PLATMOD_PROPERTY_SLOT_EXCLUSIVE_MODE, 0},
    {TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON, PLATMOD_PROPERTY_SLOT_POWER_SAVE_ACTIVE, 1},
    {TRACKER_NOTIFICATION_TYPE_POWER_SAVE_OFF, PLATMOD_PROPERTY_SLOT_POWER_SAVE_ACTIVE, 0},
    {PLATMOD_NOTIFICATION_TYPE_POWER_SAVE_ON, PLATMOD_PROPERTY_SLOT_POWER_SAVE_ACTIVE, 1},
    {PLATMOD_NOTIFICATION_TYPE_POWER_SAVE_OFF, PLATMOD_PROPERTY_SLOT_POWER_SAVE_ACTIVE, 0},
    {TRACKER_NOTIFICATION_TYPE_DEVICE_RESUMED, PLATMOD_PROPERTY_SLOT_DEVICE_PAUSED, 0},
    {TRACKER_NOTIFICATION_TYPE_DEVICE_PAUSED, PLATMOD_PROPERTY_SLOT_DEVICE_PAUSED, 1},
};

// Hands a change to a property slot's subscriber, if any and if the change
// was queued after its subscription began, and records what the slot was
// handed.
template <typename Callback, typename... Args>
void call_slot(platmod_t* platmod, uint64_t row, platmod_property_slot_t slot, uint64_t fingerprint, Args... args) {
    const platmod_subscriber_t& subscriber = platmod->subscribers[slot];
    if (subscriber.callback == nullptr || !platmod_row_for_slot(platmod, slot, row)) return;
    platmod_tell(platmod, slot, fingerprint);
    reinterpret_cast<Callback>(subscriber.callback)(args..., subscriber.user_data);
}

// The same for a read slot, whose subscribe may be reading the first value:
// a change queued after its mark is kept, the newest only, for the fill to
// hand on behind that value. One the legacy subscriber would hear with the
// slot free (for_legacy) is kept for it too: where the read fails, the slot
// never hears it, and the subscribe owes it to the legacy subscriber.
template <typename Callback, typename Value>
void call_read_slot(platmod_t* platmod, uint64_t row, platmod_property_slot_t slot, Value value,
                    bool for_legacy = false) {
    if (platmod->subscribers[slot].callback == nullptr && platmod->slot_reserved[slot] &&
        platmod_row_for_slot(platmod, slot, row)) {
        platmod_read_slot_state_t& read = platmod->read_slots[platmod_read_slot(slot)];
        read.kept = static_cast<uint32_t>(value);
        read.change_kept = true;
        if (for_legacy) {
            platmod->legacy_eye_kept = static_cast<uint8_t>(value);
            platmod->legacy_eye_change_kept = true;
        }
        return;
    }
    call_slot<Callback>(platmod, row, slot, platmod_fingerprint(static_cast<uint32_t>(value)), value);
}

uint64_t fnv1a(const void* bytes, size_t size) {
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const uint8_t*>(bytes)[i]) * 1099511628211ull;
    return hash;
}

void call_legacy(platmod_t* platmod, const qarel_notification_t& record) {
    const platmod_subscriber_t& subscriber = platmod->subscribers[PLATMOD_SLOT_LEGACY_NOTIFICATION];
    if (subscriber.callback != nullptr)
        reinterpret_cast<platmod_legacy_notification_callback_t>(subscriber.callback)(&record, subscriber.user_data);
}

// Whether a property slot hears the row itself, in order with its first
// value: it holds a subscriber, or is being filled, and the row was queued
// after the slot's mark. An older row is in the slot's first value, or was
// read before it: the slot never hears it. A slot being filled counts as
// hearing the row before its read ends: where that read fails, the subscribe
// hands the row on to the legacy subscriber through the next pump
// (call_read_slot, platmod_deliver_owed_legacy).
bool slot_hears(const platmod_t* platmod, platmod_property_slot_t slot, uint64_t row) {
    return (platmod->subscribers[slot].callback != nullptr || platmod->slot_reserved[slot]) &&
           platmod_row_for_slot(platmod, slot, row);
}

qarel_notification_t eye_record(platmod_enabled_eye_t eye) {
    qarel_notification_t record{};
    record.type = QAREL_NOTIFICATION_TYPE_ENABLED_EYE_CHANGED;
    record.value_type = QAREL_NOTIFICATION_VALUE_TYPE_ENABLED_EYE;
    record.value.enabled_eye = eye;
    return record;
}

// The power-save and eye changes reach the legacy subscriber only where
// their property slot does not hear them: whoever subscribes to both (the
// client library on a legacy device) would otherwise hear each change twice,
// and one the slot does not hear (a row older than its mark, such as one
// the device sent while another property's first value was read) would
// otherwise reach neither.
void deliver_legacy(platmod_t* platmod, const tracker_notification_t* notification, uint64_t row) {
    if (platmod->subscribers[PLATMOD_SLOT_LEGACY_NOTIFICATION].callback == nullptr) return;
    qarel_notification_t record{};
    switch (notification->type) {
    case TRACKER_NOTIFICATION_TYPE_TRACK_BOX_CHANGED:
        record.type = QAREL_NOTIFICATION_TYPE_TRACK_BOX_CHANGED;
        record.value_type = QAREL_NOTIFICATION_VALUE_TYPE_NONE;
        break;
    case TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON:
    case TRACKER_NOTIFICATION_TYPE_POWER_SAVE_OFF:
        if (slot_hears(platmod, PLATMOD_PROPERTY_SLOT_POWER_SAVE_ACTIVE, row)) return;
        record.type = QAREL_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED;
        record.value_type = QAREL_NOTIFICATION_VALUE_TYPE_STATE;
        record.value.state = notification->type == TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON ? 1 : 0;
        break;
    case TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED:
        if (slot_hears(platmod, PLATMOD_PROPERTY_SLOT_ENABLED_EYE, row)) return;
        record = eye_record(platmod_enabled_eye_from_tracker(notification->value.eye));
        break;
    case TRACKER_NOTIFICATION_TYPE_FACE_TYPE_CHANGED:
        record.type = QAREL_NOTIFICATION_TYPE_EYE_TRACKING_MODE_CHANGED;
        record.value_type = QAREL_NOTIFICATION_VALUE_TYPE_STRING;
        static_assert(sizeof(record.value.string) == TRACKER_NOTIFICATION_TEXT_SIZE);
        platmod_copy_text(record.value.string, notification->value.text);
        break;
    default: return;
    }
    call_legacy(platmod, record);
}

}  // namespace

int platmod_read_slot_changed_by(uint32_t type) {
    switch (type) {
    case PLATMOD_NOTIFICATION_TYPE_ENABLED_EYE:
    case TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED: return PLATMOD_READ_SLOT_ENABLED_EYE;
    case TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED: return PLATMOD_READ_SLOT_FREQUENCY;
    default: return -1;
    }
}

uint64_t platmod_fingerprint(const char (&text)[TRACKER_NOTIFICATION_TEXT_SIZE]) {
    return fnv1a(text, strnlen(text, sizeof text));
}

uint64_t platmod_fingerprint(const platmod_display_area_t& area) {
    static_assert(sizeof(platmod_display_area_t) == 9 * sizeof(float), "no padding bytes to hash");
    return fnv1a(&area, sizeof area);
}

void platmod_notification_cache(platmod_t* platmod, const tracker_notification_t* notification) {
    if (platmod == nullptr || notification == nullptr) return;
    const uint32_t type = notification->type;
    tracker_device_status_t& status = platmod->device.status;
    // Values change, their known marks do not: a value the device never
    // listed stays unreadable until the next set-up reads it.
    platmod_lock state(platmod->state_mutex);
    for (const status_change& change : STATUS_CHANGES) {
        if (change.type != type) continue;
        status.*change.value = change.set_to;
        platmod->notified_since_setup |= bit(change.entry);
    }
    switch (type) {
    case TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON: {
        // Presence counts as absent from the moment exclusive mode begins,
        // on the caller's clock. The derived state starts over with it: a
        // user who never left is reported present again once the eyes say
        // so, rather than never, as an unchanged state would have it.
        platmod_lock data(platmod->data_mutex);
        const int64_t now = sif_get_timestamp_us(platmod->sif) - platmod->time_offset_us;
        platmod->last_presence_time_us = now;
        platmod_push_presence(platmod, now, 0);
        platmod->derived_presence = 0;
        break;
    }
    case TRACKER_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED: {
        const auto& p = notification->value.points;
        platmod->display_area = {{p[0][0], p[0][1], p[0][2]}, {p[1][0], p[1][1], p[1][2]}, {p[2][0], p[2][1], p[2][2]}};
        platmod->display_area_valid = true;
        platmod_update_view_transform(platmod, platmod->display_area);
        platmod->notified_since_setup |= PLATMOD_NOTIFIED_DISPLAY_AREA;
        break;
    }
    case TRACKER_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED:
        status.calibration_id = notification->value.uint_value;
        platmod->notified_since_setup |= bit(PLATMOD_STATUS_CALIBRATION_ID);
        break;
    case TRACKER_NOTIFICATION_TYPE_FAULTS:
        platmod_copy_text(status.faults, notification->value.text);
        platmod->notified_since_setup |= bit(PLATMOD_STATUS_FAULTS);
        break;
    case TRACKER_NOTIFICATION_TYPE_WARNINGS:
        platmod_copy_text(status.warnings, notification->value.text);
        platmod->notified_since_setup |= bit(PLATMOD_STATUS_WARNINGS);
        break;
    default: break;
    }
}

void platmod_notification_deliver(platmod_t* platmod, const tracker_notification_t* notification, uint64_t row) {
    if (platmod == nullptr || notification == nullptr) return;
    const uint32_t type = notification->type;
    for (const flag_delivery& delivery : FLAG_DELIVERIES)
        if (delivery.type == type)
            call_slot<platmod_bool_callback_t>(platmod, row, delivery.slot, platmod_fingerprint(delivery.value),
                                               delivery.value);
    switch (type) {
    case PLATMOD_NOTIFICATION_TYPE_ENABLED_EYE:
    case TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED:
        call_read_slot<platmod_enabled_eye_callback_t>(platmod, row, PLATMOD_PROPERTY_SLOT_ENABLED_EYE,
                                                       platmod_enabled_eye_from_tracker(notification->value.eye),
                                                       type == TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED);
        if (type == TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED) deliver_legacy(platmod, notification, row);
        break;
    case TRACKER_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED: {
        const auto& p = notification->value.points;
        const platmod_display_area_t area{
            {p[0][0], p[0][1], p[0][2]}, {p[1][0], p[1][1], p[1][2]}, {p[2][0], p[2][1], p[2][2]}};
        call_slot<platmod_display_area_callback_t>(platmod, row, PLATMOD_PROPERTY_SLOT_DISPLAY_AREA,
                                                   platmod_fingerprint(area), &area);
        break;
    }
    case TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED:
        call_read_slot<platmod_frequency_callback_t>(platmod, row, PLATMOD_PROPERTY_SLOT_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                                     platmod_hertz_from_float(notification->value.float_value));
        break;
    case TRACKER_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED:
        call_slot<platmod_int_callback_t>(platmod, row, PLATMOD_PROPERTY_SLOT_CALIBRATION_ID,
                                          platmod_fingerprint(notification->value.uint_value),
                                          static_cast<int32_t>(notification->value.uint_value));
        break;
    case TRACKER_NOTIFICATION_TYPE_FAULTS: {
        platmod_faults_t faults;
        platmod_copy_text(faults.text, notification->value.text);
        call_slot<platmod_faults_callback_t>(platmod, row, PLATMOD_PROPERTY_SLOT_FAULTS, platmod_fingerprint(faults.text),
                                             &faults);
        break;
    }
    case TRACKER_NOTIFICATION_TYPE_WARNINGS: {
        platmod_warnings_t warnings;
        platmod_copy_text(warnings.text, notification->value.text);
        call_slot<platmod_warnings_callback_t>(platmod, row, PLATMOD_PROPERTY_SLOT_WARNINGS,
                                               platmod_fingerprint(warnings.text), &warnings);
        break;
    }
    default: deliver_legacy(platmod, notification, row); break;
    }
}

void platmod_deliver_owed_legacy(platmod_t* platmod) {
    if (!platmod->legacy_eye_change_owed) return;
    platmod->legacy_eye_change_owed = false;
    call_legacy(platmod, eye_record(static_cast<platmod_enabled_eye_t>(platmod->legacy_eye_owed)));
}
