// The device set-up the tracker client runs after each connection: what the
// device report and the cached gets are built from.
#include <cstring>

#include "platmod_internal.h"

namespace {

constexpr const char* UNIT = "platmod_legacy";

// Copies a terminated text of at most size - 1 characters, zero-filled.
template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
    static_assert(N > 0);
    memset(to, 0, N);
    const size_t length = strnlen(from, M);
    memcpy(to, from, length < N - 1 ? length : N - 1);
}

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

struct stream_type_list {
    tracker_stream_type_t types[PLATMOD_STREAM_TYPE_CAPACITY];
    int stored;
    int seen;
};

void keep_stream_type(const tracker_stream_type_t* type, void* user_data) {
    auto* list = static_cast<stream_type_list*>(user_data);
    if (list->stored < PLATMOD_STREAM_TYPE_CAPACITY) list->types[list->stored++] = *type;
    ++list->seen;
}

struct setup_inputs {
    platmod_device_state_t device;
    int32_t presence_source;
    int32_t sync_port_source;
};

void log_setup_error(platmod_t* platmod, tracker_error_t error, const char* function) {
    char name[PLATMOD_ERROR_NAME_SIZE];
    platmod_log_error(platmod, UNIT, __LINE__, platmod_tracker_error_name(error, name), error, function);
}

// Steps 4 to 7 read into locals: the tracker dispatches notifications on
// this thread into a callback that takes the state mutex, so no lock may be
// held across a request.
tracker_error_t read_device(platmod_t* platmod, tracker_t* tracker, setup_inputs* in) {
    platmod_device_state_t& d = in->device;
    tracker_device_info_t info{};
    const tracker_error_t error = tracker_get_device_info(tracker, &info);
    if (error != TRACKER_ERROR_NO_ERROR) {
        log_setup_error(platmod, error, "setup_device_info");
        return error;
    }
    copy_text(d.serial_number, info.serial_number);
    copy_text(d.model, info.model);
    copy_text(d.generation, info.generation);
    copy_text(d.firmware_version, info.firmware_version);

    tracker_device_properties_t properties{};
    if (tracker_get_properties(tracker, &properties) == TRACKER_ERROR_NO_ERROR) {
        d.key_0_present = properties.key_0_present != 0;
        d.key_3_present = properties.key_3_present != 0;
        d.key_4_present = properties.key_4_present != 0;
        if (d.key_0_present) copy_text(d.key_0_text, properties.key_0_text);
        if (d.key_3_present) copy_text(d.key_3_text, properties.key_3_text);
        if (d.key_4_present) copy_text(d.key_4_text, properties.key_4_text);
        d.gaze_hid = properties.key_5_flag == 1;
        d.gaze_hid_present = properties.key_5_present != 0;
        d.properties_known = true;
    }

    if (tracker_get_status(tracker, &d.status) == TRACKER_ERROR_NO_ERROR) {
        d.status_known = true;
    } else {
        memset(&d.status, 0, sizeof(d.status));
    }

    tracker_capabilities_t capabilities{};
    if (tracker_get_capabilities(tracker, &capabilities) == TRACKER_ERROR_NO_ERROR) {
        d.capabilities_known = true;
        d.enabled_eye_supported = capabilities.capability_0 == 1 || capabilities.capability_2 == 1;
        d.combined_gaze = capabilities.capability_2 == 1;
        d.per_eye_calibration = capabilities.capability_3 == 1;
    }
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t read_stream_types(tracker_t* tracker, setup_inputs* in) {
    platmod_device_state_t& d = in->device;
    in->presence_source = starts_with(d.generation, "KR3") ? 0 : 2;
    in->sync_port_source = starts_with(d.serial_number, "MK540") ? 0 : 2;

    stream_type_list list{};
    const tracker_error_t error = tracker_enumerate_stream_types(tracker, keep_stream_type, &list);
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    if (list.seen > PLATMOD_STREAM_TYPE_CAPACITY) return TRACKER_ERROR_INTERNAL;
    for (int i = 0; i < list.stored; ++i) {
        d.stream_types[i] = list.types[i];
        if (list.types[i].stream_id == TRACKER_STREAM_ID_PRESENCE) in->presence_source = 1;
        if (list.types[i].stream_id == TRACKER_STREAM_ID_DIGITAL_SYNCPORT) in->sync_port_source = 1;
    }
    d.stream_type_count = list.stored;
    return TRACKER_ERROR_NO_ERROR;
}

// Steps 2 and 3: what the last connection left is forgotten before the new
// one is read. The pump may run on another thread meanwhile, so what it
// reads changes under the data mutex too.
void forget_device(platmod_t* platmod) {
    platmod_lock state(platmod->state_mutex);
    platmod_lock data(platmod->data_mutex);
    memset(&platmod->device, 0, sizeof(platmod->device));
    platmod->display_area = {};
    platmod->display_area_valid = false;
    platmod_empty_rings(platmod);
    platmod->gaze_written = 0;
    memset(platmod->view_matrix, 0, sizeof(platmod->view_matrix));
    platmod->tilt = 0.0f;
    platmod->derived_presence_time_us = 0;
    platmod->last_presence = 1;
    platmod->time_offset_us = 0;
    platmod->last_sync_signal = 0;
    platmod->sync_signal_pushed = false;
}

void store_device(platmod_t* platmod, const setup_inputs& in) {
    platmod_lock state(platmod->state_mutex);
    platmod_lock data(platmod->data_mutex);
    platmod->device = in.device;
    platmod->presence_source = in.presence_source;
    platmod->sync_port_source = in.sync_port_source;
}

tracker_error_t read_display_area(platmod_t* platmod, tracker_t* tracker) {
    tracker_display_area_t area{};
    const tracker_error_t error = tracker_get_display_area(tracker, &area);
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    const platmod_display_area_t stored{{area.top_left.x, area.top_left.y, area.top_left.z},
                                        {area.top_right.x, area.top_right.y, area.top_right.z},
                                        {area.bottom_left.x, area.bottom_left.y, area.bottom_left.z}};
    platmod_lock state(platmod->state_mutex);
    platmod->display_area = stored;
    platmod->display_area_valid = true;
    platmod_update_view_transform(platmod, stored);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t synchronise_clocks(tracker_t* tracker) {
    for (int i = 0; i < 4; ++i) {
        tracker_timesync_t sample{};
        const tracker_error_t error = tracker_timesync(tracker, &sample);
        // A device without a time-sync link still serves its streams.
        if (error != TRACKER_ERROR_NO_ERROR && error != TRACKER_ERROR_OPERATION_FAILED) return error;
    }
    return TRACKER_ERROR_NO_ERROR;
}

// Steps 11, 13 and 14: filter parameters, the presence entry that starts the
// new connection, and the stream subscriptions a reconnection drops.
void restart_streams_state(platmod_t* platmod) {
    {
        platmod_lock data(platmod->data_mutex);
        for (one_euro_filter_t& filter : platmod->filters) platmod_one_euro_configure(&filter);
        platmod_push_presence(platmod, platmod->derived_presence_time_us + 1, 0);
        platmod->gaze_references = 0;
    }
    platmod_lock subscribers(platmod->subscriber_mutex);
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
    if (error != TRACKER_ERROR_NO_ERROR) return error;

    error = read_display_area(platmod, tracker);
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    error = synchronise_clocks(tracker);
    if (error != TRACKER_ERROR_NO_ERROR) return error;
    restart_streams_state(platmod);
    platmod_legacy_restart_streams(platmod);
    return TRACKER_ERROR_NO_ERROR;
}
