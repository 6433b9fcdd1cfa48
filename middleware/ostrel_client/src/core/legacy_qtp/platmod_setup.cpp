// The device set-up the tracker client runs after each connection: what the
// device report and the cached gets are built from.
#include <cstring>

#include "platmod_internal.h"

namespace {

constexpr const char* UNIT = "platmod_legacy";

struct stream_type_list {
    uint32_t ids[PLATMOD_STREAM_TYPE_CAPACITY];
    int stored;
    int seen;
};

void keep_stream_type(const tracker_stream_type_t* type, void* user_data) {
    auto* list = static_cast<stream_type_list*>(user_data);
    if (list->stored < PLATMOD_STREAM_TYPE_CAPACITY) list->ids[list->stored++] = type->stream_id;
    ++list->seen;
}

struct setup_inputs {
    platmod_device_state_t device;
    int32_t presence_source;
    int32_t sync_port_source;
};

// Steps 4 to 7 read into locals: the tracker dispatches notifications on
// this thread into a callback that takes the state mutex, so no lock may be
// held across a request.
tracker_error_t read_device(platmod_t* platmod, tracker_t* tracker, setup_inputs* in) {
    platmod_device_state_t& d = in->device;
    tracker_device_info_t info{};
    const tracker_error_t error = platmod_setup_read(tracker, [&] { return tracker_get_device_info(tracker, &info); });
    if (error != TRACKER_ERROR_NO_ERROR) {
        char name[PLATMOD_ERROR_NAME_SIZE];
        platmod_log_error(platmod, UNIT, __LINE__, platmod_tracker_error_name(error, name), error,
                          "setup_device_info");
        return error;
    }
    platmod_copy_text(d.serial_number, info.serial_number);
    platmod_copy_text(d.model, info.model);
    platmod_copy_text(d.generation, info.generation);
    platmod_copy_text(d.firmware_version, info.firmware_version);

    tracker_device_properties_t properties{};
    if (platmod_setup_read(tracker, [&] { return tracker_get_properties(tracker, &properties); }) ==
        TRACKER_ERROR_NO_ERROR) {
        d.key_0_present = properties.key_0_present != 0;
        d.key_3_present = properties.key_3_present != 0;
        d.key_4_present = properties.key_4_present != 0;
        if (d.key_0_present) platmod_copy_text(d.key_0_text, properties.key_0_text);
        if (d.key_3_present) platmod_copy_text(d.key_3_text, properties.key_3_text);
        if (d.key_4_present) platmod_copy_text(d.key_4_text, properties.key_4_text);
        d.gaze_hid = properties.key_5_flag == 1;
        d.gaze_hid_present = properties.key_5_present != 0;
        d.properties_known = true;
    }

    if (platmod_setup_read(tracker, [&] { return tracker_get_status(tracker, &d.status); }) == TRACKER_ERROR_NO_ERROR) {
        d.status_known = true;
    } else {
        memset(&d.status, 0, sizeof(d.status));
    }

    tracker_capabilities_t capabilities{};
    if (platmod_setup_read(tracker, [&] { return tracker_get_capabilities(tracker, &capabilities); }) ==
        TRACKER_ERROR_NO_ERROR) {
        d.capabilities_known = true;
        d.enabled_eye_supported = capabilities.capability_0 == 1 || capabilities.capability_2 == 1;
        d.combined_gaze = capabilities.capability_2 == 1;
        d.per_eye_calibration = capabilities.capability_3 == 1;
    }
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t read_stream_types(tracker_t* tracker, setup_inputs* in) {
    platmod_device_state_t& d = in->device;
    in->presence_source = platmod_starts_with(d.generation, "KR3") ? 0 : 2;
    in->sync_port_source = platmod_starts_with(d.serial_number, "MK540") ? 0 : 2;

    stream_type_list list{};
    const tracker_error_t error = platmod_setup_read(tracker, [&] {
        list = {};
        return tracker_enumerate_stream_types(tracker, keep_stream_type, &list);
    });
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    if (list.seen > PLATMOD_STREAM_TYPE_CAPACITY) return TRACKER_ERROR_INTERNAL;
    for (int i = 0; i < list.stored; ++i) {
        d.stream_ids[i] = list.ids[i];
        if (list.ids[i] == TRACKER_STREAM_ID_PRESENCE) in->presence_source = 1;
        if (list.ids[i] == TRACKER_STREAM_ID_DIGITAL_SYNCPORT) in->sync_port_source = 1;
    }
    d.stream_type_count = list.stored;
    return TRACKER_ERROR_NO_ERROR;
}

// Steps 2 and 3: what the last connection left is forgotten before the new
// one is read. The pump may run on another thread meanwhile, so what it
// reads changes under the data mutex too. The view matrix stays until the
// new display area replaces it: head poses keep arriving meanwhile, and a
// cleared matrix would send each one to w = 0. Queued notifications go with
// the rings; what they would have told a property subscriber, the set-up
// tells it from what it reads (queue_status_changes).
void forget_device(platmod_t* platmod) {
    platmod_lock state(platmod->state_mutex);
    platmod_lock data(platmod->data_mutex);
    memset(static_cast<void*>(&platmod->device), 0, sizeof(platmod->device));
    platmod->notified_since_setup = 0;
    platmod->display_area = {};
    platmod->display_area_valid = false;
    platmod_empty_rings(platmod);
    platmod->gaze_written = 0;
    platmod->presence_history = {};
    platmod->last_presence_time_us = 0;
    platmod->last_presence = 1;
    platmod->time_offset_us = 0;
    platmod->arrival_noted = false;
    platmod->last_sync_signal = 0;
    platmod->sync_signal_pushed = false;
}

// Flag properties and the notifications that tell their subscribers 1 and 0:
// power save's are the set-up's own, since the device's also reach the
// legacy subscriber.
struct flag_property {
    platmod_property_slot_t slot;
    platmod_status_entry_t entry;
    uint32_t on;
    uint32_t off;
};
const flag_property FLAG_PROPERTIES[] = {
    {PLATMOD_PROPERTY_SLOT_CALIBRATION_ACTIVE, PLATMOD_STATUS_CALIBRATION_ACTIVE,
     TRACKER_NOTIFICATION_TYPE_CALIBRATION_STARTED, TRACKER_NOTIFICATION_TYPE_CALIBRATION_STOPPED},
    {PLATMOD_PROPERTY_SLOT_DEVICE_PAUSED, PLATMOD_STATUS_DEVICE_PAUSED, TRACKER_NOTIFICATION_TYPE_DEVICE_PAUSED,
     TRACKER_NOTIFICATION_TYPE_DEVICE_RESUMED},
    {PLATMOD_PROPERTY_SLOT_EXCLUSIVE_MODE, PLATMOD_STATUS_EXCLUSIVE_MODE, TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON,
     TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_OFF},
    {PLATMOD_PROPERTY_SLOT_POWER_SAVE_ACTIVE, PLATMOD_STATUS_POWER_SAVE_ACTIVE, PLATMOD_NOTIFICATION_TYPE_POWER_SAVE_ON,
     PLATMOD_NOTIFICATION_TYPE_POWER_SAVE_OFF},
};

struct text_property {
    platmod_property_slot_t slot;
    platmod_status_entry_t entry;
    uint32_t type;
};
const text_property TEXT_PROPERTIES[] = {
    {PLATMOD_PROPERTY_SLOT_FAULTS, PLATMOD_STATUS_FAULTS, TRACKER_NOTIFICATION_TYPE_FAULTS},
    {PLATMOD_PROPERTY_SLOT_WARNINGS, PLATMOD_STATUS_WARNINGS, TRACKER_NOTIFICATION_TYPE_WARNINGS},
};

// Queues, for the next pump, the notifications that tell each held property
// slot where the state a set-up read differs from what the slot was last
// handed; changes is given which slots are held and what each was handed.
// A set-up that fails after this leaves the slots as they were, so the next
// one finds the same differences, whatever the rings lost meanwhile.
template <typename Changes>
void queue_changes(platmod_t* platmod, Changes changes) {
    bool held[PLATMOD_PROPERTY_SLOT_COUNT];
    platmod_told_t told[PLATMOD_PROPERTY_SLOT_COUNT];
    {
        platmod_lock subscribers(platmod->subscriber_mutex);
        for (int slot = 0; slot < PLATMOD_PROPERTY_SLOT_COUNT; ++slot) {
            held[slot] = platmod->subscribers[slot].callback != nullptr;
            told[slot] = platmod_told(platmod, slot);
        }
    }
    tracker_notification_t queued[PLATMOD_PROPERTY_SLOT_COUNT];
    int count = 0;
    {
        platmod_lock state(platmod->state_mutex);
        changes(held, told, [&](const tracker_notification_t& n) { queued[count++] = n; });
    }
    platmod_lock data(platmod->data_mutex);
    for (int i = 0; i < count; ++i) platmod_push_notification(platmod, queued[i]);
}

// The status a set-up stored, against what the subscribers were handed; a
// subscriber handed nothing yet is told whatever was read. A value the read
// did not give tells nothing: the subscribers keep what they have.
void queue_status_changes(platmod_t* platmod) {
    queue_changes(platmod, [&](const bool* held, const platmod_told_t* told, auto queue) {
        const tracker_device_status_t& status = platmod->device.status;
        const bool known = platmod->device.status_known;
        for (const flag_property& p : FLAG_PROPERTIES) {
            uint32_t now = 0;
            if (!held[p.slot] || !platmod_status_value(status, known, p.entry, &now) ||
                !platmod_told_differs(told[p.slot], platmod_fingerprint(now)))
                continue;
            tracker_notification_t n{};
            n.type = now != 0 ? p.on : p.off;
            queue(n);
        }
        uint32_t id = 0;
        if (held[PLATMOD_PROPERTY_SLOT_CALIBRATION_ID] &&
            platmod_status_value(status, known, PLATMOD_STATUS_CALIBRATION_ID, &id) &&
            platmod_told_differs(told[PLATMOD_PROPERTY_SLOT_CALIBRATION_ID], platmod_fingerprint(id))) {
            tracker_notification_t n{};
            n.type = TRACKER_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED;
            n.value.uint_value = id;
            queue(n);
        }
        for (const text_property& p : TEXT_PROPERTIES) {
            tracker_notification_t n{};
            if (!held[p.slot] || !platmod_status_text(status, known, p.entry, &n.value.text) ||
                !platmod_told_differs(told[p.slot], platmod_fingerprint(n.value.text)))
                continue;
            n.type = p.type;
            queue(n);
        }
    });
}

// The display area the set-up read, against what its subscriber was handed.
void queue_display_area_change(platmod_t* platmod) {
    queue_changes(platmod, [&](const bool* held, const platmod_told_t* told, auto queue) {
        const platmod_display_area_t& now = platmod->display_area;
        if (!held[PLATMOD_PROPERTY_SLOT_DISPLAY_AREA] || !platmod->display_area_valid ||
            !platmod_told_differs(told[PLATMOD_PROPERTY_SLOT_DISPLAY_AREA], platmod_fingerprint(now)))
            return;
        tracker_notification_t n{};
        n.type = TRACKER_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED;
        const platmod_xyz_t* corners[3] = {&now.top_left, &now.top_right, &now.bottom_left};
        for (int i = 0; i < 3; ++i) {
            n.value.points[i][0] = corners[i]->x;
            n.value.points[i][1] = corners[i]->y;
            n.value.points[i][2] = corners[i]->z;
        }
        queue(n);
    });
}

// The eye and the frequency are not cached: for a read slot held, or being
// filled, the set-up reads them again, and queues the value where it differs
// from what a held slot was handed (a slot being filled is handed it behind
// its first value). A change the device reports during the read tells the
// slot something at least as new, which the read's own value would follow:
// then nothing is queued. A failed read queues nothing.
void queue_read_changes(platmod_t* platmod) {
    for (const platmod_property_slot_t slot :
         {PLATMOD_PROPERTY_SLOT_ENABLED_EYE, PLATMOD_PROPERTY_SLOT_ADVANCED_GAZE_OUTPUT_FREQUENCY}) {
        platmod_read_slot_state_t& state = platmod->read_slots[platmod_read_slot(slot)];
        bool held = false;
        platmod_told_t told{};
        uint32_t changes = 0;
        {
            platmod_lock subscribers(platmod->subscriber_mutex);
            held = platmod->subscribers[slot].callback != nullptr;
            if (!held && !platmod->slot_reserved[slot]) continue;
            told = platmod_told(platmod, slot);
            platmod_lock data(platmod->data_mutex);
            changes = state.changes;
        }
        uint32_t value = 0;
        if (platmod_read_slot_value(platmod, slot, &value) != PLATMOD_ERROR_NO_ERROR) continue;
        platmod_lock data(platmod->data_mutex);
        if (state.changes != changes || (held && !platmod_told_differs(told, platmod_fingerprint(value)))) continue;
        platmod_push_notification(platmod, platmod_read_slot_change(slot, value));
    }
}

// A status value a notification changed since the set-up began came with or
// behind the answer of the set-up's status read: it is kept, and the rest of
// what was read stored around it.
void store_device(platmod_t* platmod, const setup_inputs& in) {
    platmod_lock state(platmod->state_mutex);
    platmod_lock data(platmod->data_mutex);
    const tracker_device_status_t notified = platmod->device.status;
    const uint32_t changed = platmod->notified_since_setup;
    platmod->device = in.device;
    for (int entry = 0; entry <= PLATMOD_STATUS_WARNINGS; ++entry)
        if (changed & (1u << entry))
            platmod_status_copy(&platmod->device.status, notified, static_cast<platmod_status_entry_t>(entry));
    platmod->presence_source = in.presence_source;
    platmod->sync_port_source = in.sync_port_source;
}

tracker_error_t read_display_area(platmod_t* platmod, tracker_t* tracker) {
    tracker_display_area_t area{};
    const tracker_error_t error = platmod_setup_read(tracker, [&] { return tracker_get_display_area(tracker, &area); });
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    const platmod_display_area_t stored{{area.top_left.x, area.top_left.y, area.top_left.z},
                                        {area.top_right.x, area.top_right.y, area.top_right.z},
                                        {area.bottom_left.x, area.bottom_left.y, area.bottom_left.z}};
    // A change notified during the read came with or behind its answer.
    platmod_lock state(platmod->state_mutex);
    if (platmod->notified_since_setup & PLATMOD_NOTIFIED_DISPLAY_AREA) return TRACKER_ERROR_NO_ERROR;
    platmod->display_area = stored;
    platmod->display_area_valid = true;
    platmod_update_view_transform(platmod, stored);
    return TRACKER_ERROR_NO_ERROR;
}

// The clock is the time-sync link's alone: the main link answered every
// read before this step, so no exchange here fails the connection. A device
// without a time-sync link (7) still serves its streams; one whose clock
// leaves an exchange unanswered (4, after its three waits) is left to the
// client's later exchanges, since each further one would hold the set-up as
// long.
void synchronise_clocks(tracker_t* tracker) {
    for (int i = 0; i < 4; ++i) {
        tracker_timesync_t sample{};
        if (tracker_timesync(tracker, &sample) == TRACKER_ERROR_CONNECTION_FAILED) return;
    }
}

// Steps 11, 13 and 14: filter parameters, the presence entry that starts the
// new connection, and the stream subscriptions a reconnection drops. The
// generation tells a subscribe still under way that it was overtaken.
void restart_streams_state(platmod_t* platmod) {
    platmod_lock subscribers(platmod->subscriber_mutex);
    platmod_lock data(platmod->data_mutex);
    for (one_euro_filter_t& filter : platmod->filters) platmod_one_euro_configure(&filter);
    platmod_push_presence(platmod, platmod->last_presence_time_us + 1, 0);
    platmod->gaze_references = 0;
    ++platmod->setup_generation;
    for (int slot = PLATMOD_SLOT_FIRST_STREAM; slot <= PLATMOD_SLOT_LAST_STREAM; ++slot)
        platmod->subscribers[slot] = {};
}

}  // namespace

tracker_error_t platmod_device_setup(tracker_t* tracker, void* user_data) {
    auto* platmod = static_cast<platmod_t*>(user_data);
    // The same tracker on every reconnection; the pump reads the pointer.
    if (platmod->tracker != tracker) platmod->tracker = tracker;
    tracker_process_data(tracker);
    forget_device(platmod);

    setup_inputs in{};
    tracker_error_t error = read_device(platmod, tracker, &in);
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    error = read_stream_types(tracker, &in);
    store_device(platmod, in);
    queue_status_changes(platmod);
    if (error != TRACKER_ERROR_NO_ERROR) return error;

    error = read_display_area(platmod, tracker);
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    queue_display_area_change(platmod);
    queue_read_changes(platmod);
    synchronise_clocks(tracker);
    restart_streams_state(platmod);
    platmod_legacy_restart_streams(platmod);
    return TRACKER_ERROR_NO_ERROR;
}
