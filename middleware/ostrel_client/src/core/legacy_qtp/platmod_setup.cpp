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

// Pauses between the asks of a read the device refuses, after one ask again
// at once; and what one set-up may pause in all, so that a device refusing
// several reads still connects well inside a caller's connect limit (the
// research SDK's is 5 s, of which a silent clock takes up to 3 s).
constexpr int64_t SETUP_PAUSES_US[] = {100'000, 200'000, 300'000, 400'000};
constexpr int64_t SETUP_PAUSE_BUDGET_US = 1'000'000;
static_assert(SETUP_PAUSES_US[0] + SETUP_PAUSES_US[1] + SETUP_PAUSES_US[2] + SETUP_PAUSES_US[3] ==
                  SETUP_PAUSE_BUDGET_US,
              "one read refused throughout may take the whole budget");

// The reads of one set-up, whose answers stand for the whole connection:
// what the device has, or whether it is served at all.
struct setup_reads {
    platmod_t* platmod;
    tracker_t* tracker;
    int64_t pause_left_us;
    bool link_lost;
};

// The device's refusal by its status while its link stood: not "not
// supported", nor a read left unanswered (8) or met by a lost link (4).
bool refused(tracker_t* tracker, tracker_error_t error) {
    return error != TRACKER_ERROR_NO_ERROR && error != TRACKER_ERROR_NOT_SUPPORTED &&
           tracker_answered_last_request(tracker);
}

// A refusal is asked again, once at once and then after each pause while
// the set-up's budget lasts: a device busy for a moment, or refusing a few
// times in a row, takes nothing from the connection and fails none. A pause
// watches the link and ends at its loss; it holds none of the module's
// mutexes, and the pump's step meanwhile returns at once (the connect holds
// the tracker's call mutex). The tracker's lines of the asks again are held
// back: the first ask's say the refusal. read() makes the request on this
// thread and starts from an empty result each time.
template <typename Read>
tracker_error_t setup_read(setup_reads& reads, Read read) {
    tracker_error_t error = read();
    if (!refused(reads.tracker, error)) return error;
    platmod_tracker_quiet quiet;
    error = read();
    for (const int64_t pause : SETUP_PAUSES_US) {
        if (!refused(reads.tracker, error) || reads.pause_left_us <= 0) break;
        const int64_t paused = pause < reads.pause_left_us ? pause : reads.pause_left_us;
        reads.pause_left_us -= paused;
        const tracker_error_t waited = tracker_pause_on_link(reads.tracker, paused);
        if (waited != TRACKER_ERROR_NO_ERROR) return waited;
        error = read();
    }
    return error;
}

// A read the connection can go without, and what it goes without then.
struct offered_read {
    const char* what;
    const char* without;
};
constexpr offered_read PROPERTIES_READ{"its properties", "its property texts (its form factor among them) and its "
                                                        "gaze HID state"};
constexpr offered_read STATUS_READ{"its status", "its faults, warnings, device paused, calibration active, "
                                                 "calibration id, remote wake, power save and exclusive mode"};
constexpr offered_read CAPABILITIES_READ{"its capabilities", "the enabled eye and the per-eye calibration"};
constexpr offered_read WRITABLE_READ{"whether its display area may be set", "setting the display area"};
constexpr offered_read NAME_READ{"its name", "the device name"};
constexpr offered_read COLUMNS_READ{"its gaze columns", "eye openness"};
constexpr offered_read MOUNTING_READ{"its mounting", "the mounting geometry"};

// True where the read gave its answer. One the device refused through every
// ask, or left unanswered, is said once, at warning level, unless an earlier
// connection's answer still stands for it (kept); "not supported" goes
// without it quietly. A lost link fails the set-up (link_lost), as it does
// at every other read: no later read is made.
template <typename Read>
bool setup_offered(setup_reads& reads, const offered_read& offer, bool kept, Read read) {
    if (reads.link_lost) return false;
    const tracker_error_t error = setup_read(reads, read);
    if (error == TRACKER_ERROR_NO_ERROR) return true;
    if (error == TRACKER_ERROR_CONNECTION_FAILED) {
        reads.link_lost = true;
    } else if (kept) {
        // An earlier connection's answer still stands for it.
    } else if (refused(reads.tracker, error)) {
        internal_logf(reads.platmod->api, LOGGING_LEVEL_WARNING,
                      "%s: the device at %s refused to tell %s each time it was asked as it connected: this "
                      "connection goes without %s; a reconnect asks again",
                      UNIT, reads.platmod->url, offer.what, offer.without);
    } else if (error == TRACKER_ERROR_FIRMWARE_NO_RESPONSE) {
        // Silence is no answer: asked again it would hold the connect as
        // long once more, so the connection goes without, and says so.
        internal_logf(reads.platmod->api, LOGGING_LEVEL_WARNING,
                      "%s: the device at %s left unanswered its read of %s as it connected: this connection goes "
                      "without %s; a reconnect asks again",
                      UNIT, reads.platmod->url, offer.what, offer.without);
    }
    return false;
}

// Steps 4 to 7 read into locals: the tracker dispatches notifications on
// this thread into a callback that takes the state mutex, so no lock may be
// held across a request.
tracker_error_t read_device(setup_reads& reads, setup_inputs* in) {
    platmod_device_state_t& d = in->device;
    tracker_t* tracker = reads.tracker;
    tracker_device_info_t info{};
    const tracker_error_t error = setup_read(reads, [&] { return tracker_get_device_info(tracker, &info); });
    if (error != TRACKER_ERROR_NO_ERROR) {
        char name[PLATMOD_ERROR_NAME_SIZE];
        platmod_log_error(reads.platmod, UNIT, __LINE__, platmod_tracker_error_name(error, name), error,
                          "setup_device_info");
        return error;
    }
    platmod_copy_text(d.serial_number, info.serial_number);
    platmod_copy_text(d.model, info.model);
    platmod_copy_text(d.generation, info.generation);
    platmod_copy_text(d.firmware_version, info.firmware_version);

    tracker_device_properties_t properties{};
    if (setup_offered(reads, PROPERTIES_READ, false, [&] {
            properties = {};
            return tracker_get_properties(tracker, &properties);
        })) {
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

    // The status scan keeps what a failed ask stored before it failed.
    if (setup_offered(reads, STATUS_READ, false, [&] {
            d.status = {};
            return tracker_get_status(tracker, &d.status);
        })) {
        d.status_known = true;
    } else {
        memset(&d.status, 0, sizeof(d.status));
    }

    tracker_capabilities_t capabilities{};
    if (setup_offered(reads, CAPABILITIES_READ, false,
                      [&] { return tracker_get_capabilities(tracker, &capabilities); })) {
        d.capabilities_known = true;
        d.enabled_eye_supported = capabilities.capability_0 == 1 || capabilities.capability_2 == 1;
        d.combined_gaze = capabilities.capability_2 == 1;
        d.per_eye_calibration = capabilities.capability_3 == 1;
    }
    return reads.link_lost ? TRACKER_ERROR_CONNECTION_FAILED : TRACKER_ERROR_NO_ERROR;
}

tracker_error_t read_stream_types(setup_reads& reads, setup_inputs* in) {
    platmod_device_state_t& d = in->device;
    in->presence_source = platmod_starts_with(d.generation, "KR3") ? 0 : 2;
    in->sync_port_source = platmod_starts_with(d.serial_number, "MK540") ? 0 : 2;

    stream_type_list list{};
    const tracker_error_t error = setup_read(reads, [&] {
        list = {};
        return tracker_enumerate_stream_types(reads.tracker, keep_stream_type, &list);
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

struct column_probe {
    bool seen[4];  // columns 41 to 44
};

void note_column(const tracker_stream_type_column_t* column, void* user_data) {
    auto* probe = static_cast<column_probe*>(user_data);
    if (column->column_id >= 41 && column->column_id <= 44) probe->seen[column->column_id - 41] = true;
}

// Step 10's sequel: what else the device offers, which only decides what
// the report lists. Read at every connection, so that a reconnect offers
// what the device refused or lacked before; added to what it offered (see
// platmod_offers_t), a mounting read replacing the last one.
tracker_error_t read_offers(setup_reads& reads) {
    tracker_t* tracker = reads.tracker;
    platmod_t* platmod = reads.platmod;
    const platmod_device_state_t& d = platmod->device;
    // Only set-ups write it, on this thread.
    platmod_offers_t& kept = platmod->offers;
    platmod_offers_t offers{};
    if (platmod_starts_with(d.serial_number, "MK560")) {
        offers.display_area_settable = true;
    } else if (!platmod_starts_with(d.serial_number, "MK570") && !platmod_starts_with(d.serial_number, "MK550")) {
        uint32_t writable = 0;
        offers.display_area_settable =
            setup_offered(reads, WRITABLE_READ, kept.display_area_settable,
                          [&] { return tracker_display_area_writable(tracker, &writable); }) &&
            writable != 0;
    }
    char name[64];
    offers.name_offered = setup_offered(reads, NAME_READ, kept.name_offered,
                                        [&] { return tracker_get_device_name(tracker, &name); });
    if (platmod_device_has_stream(d, TRACKER_STREAM_ID_GAZE)) {
        column_probe probe{};
        offers.eye_openness_columns = setup_offered(reads, COLUMNS_READ, kept.eye_openness_columns,
                                                    [&] {
                                                        probe = {};
                                                        return tracker_enumerate_stream_type_columns(
                                                            tracker, TRACKER_STREAM_ID_GAZE, note_column, &probe);
                                                    }) &&
                                      probe.seen[0] && probe.seen[1] && probe.seen[2] && probe.seen[3];
    }
    offers.mounting_known = setup_offered(reads, MOUNTING_READ, kept.mounting_known,
                                          [&] { return tracker_get_geometry_mounting(tracker, &offers.mounting); });
    if (reads.link_lost) return TRACKER_ERROR_CONNECTION_FAILED;
    platmod_lock state(platmod->state_mutex);
    kept.display_area_settable |= offers.display_area_settable;
    kept.name_offered |= offers.name_offered;
    kept.eye_openness_columns |= offers.eye_openness_columns;
    if (offers.mounting_known) {
        kept.mounting_known = true;
        kept.mounting = offers.mounting;
    }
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
    platmod->arrival_taken = false;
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

tracker_error_t read_display_area(setup_reads& reads) {
    platmod_t* platmod = reads.platmod;
    tracker_display_area_t area{};
    const tracker_error_t error = setup_read(reads, [&] { return tracker_get_display_area(reads.tracker, &area); });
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
    platmod->gaze_holders = 0;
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

    setup_reads reads{platmod, tracker, SETUP_PAUSE_BUDGET_US, false};
    setup_inputs in{};
    tracker_error_t error = read_device(reads, &in);
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    error = read_stream_types(reads, &in);
    store_device(platmod, in);
    queue_status_changes(platmod);
    if (error != TRACKER_ERROR_NO_ERROR) return error;

    error = read_display_area(reads);
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    queue_display_area_change(platmod);
    error = read_offers(reads);
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    queue_read_changes(platmod);
    synchronise_clocks(tracker);
    restart_streams_state(platmod);
    return platmod_legacy_restart_streams(platmod);
}
