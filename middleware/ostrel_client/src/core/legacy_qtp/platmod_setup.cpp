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

// Reads everything before the state lock is taken, so that the gets never
// wait for a device exchange.
tracker_error_t read_inputs(platmod_t* platmod, tracker_t* tracker, setup_inputs* in) {
    platmod_device_state_t& d = in->device;
    tracker_device_info_t info{};
    tracker_error_t error = tracker_get_device_info(tracker, &info);
    if (error != TRACKER_ERROR_NO_ERROR) {
        char name[PLATMOD_ERROR_NAME_SIZE];
        platmod_log_error(platmod, UNIT, __LINE__, platmod_tracker_error_name(error, name), error,
                          "setup_device_info");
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

    in->presence_source = starts_with(d.generation, "KR3") ? 0 : 2;
    in->sync_port_source = starts_with(d.serial_number, "MK540") ? 0 : 2;

    stream_type_list list{};
    error = tracker_enumerate_stream_types(tracker, keep_stream_type, &list);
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

}  // namespace

tracker_error_t platmod_device_setup(tracker_t* tracker, void* user_data) {
    auto* platmod = static_cast<platmod_t*>(user_data);
    platmod->tracker = tracker;
    setup_inputs in{};
    const tracker_error_t error = read_inputs(platmod, tracker, &in);
    if (error != TRACKER_ERROR_NO_ERROR) return error;

    sif_mutex_lock(platmod->state_mutex);
    platmod->device = in.device;
    platmod->presence_source = in.presence_source;
    platmod->sync_port_source = in.sync_port_source;
    platmod->time_offset_us = 0;
    platmod->last_presence = 1;
    platmod->derived_presence_time_us = 0;
    platmod->last_sync_signal = 0;
    sif_mutex_unlock(platmod->state_mutex);
    return TRACKER_ERROR_NO_ERROR;
}
