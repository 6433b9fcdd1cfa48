// The device report: what the module serves, from the state the device
// set-up read; it asks the device nothing.
#include <cstring>
#include <initializer_list>

#include "platmod_internal.h"

namespace {

// Appends while there is room. Ids beyond PLATMOD_ID_LIST_CAPACITY are dropped without notice, so
// a full list silently loses later entries.
void add(platmod_id_list_t& list, int32_t id) {
    if (list.count < PLATMOD_ID_LIST_CAPACITY) list.ids[list.count++] = id;
}

// Serial prefixes of screen-based devices.
const char* const SCREEN_BASED_SERIALS[] = {"MK540", "MK560", "MK570", "MK550", "MK520", "MK610",
                                            "MK530", "MK510", "MK590", "MK580", "MK630"};

void build_property_lists(const platmod_device_state_t& d, const platmod_offers_t& offers,
                          platmod_device_list_changed_data_t* r) {
    // The presence flags in the status are consulted only when status_known is set; otherwise only
    // properties that do not depend on the status appear.
    const tracker_device_status_t& s = d.status;
    // Advanced gaze output frequency is the one property placed in all four lists, whatever the
    // device state.
    for (platmod_id_list_t* list : {&r->readable_properties, &r->settable_properties,
                                    &r->subscribable_properties, &r->enumerable_properties})
        add(*list, PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY);
    if (d.status_known) {
        if (s.faults_present) {
            add(r->readable_properties, PLATMOD_PROPERTY_FAULTS);
            add(r->subscribable_properties, PLATMOD_PROPERTY_FAULTS);
        }
        if (s.warnings_present) {
            add(r->readable_properties, PLATMOD_PROPERTY_WARNINGS);
            add(r->subscribable_properties, PLATMOD_PROPERTY_WARNINGS);
        }
    }
    // Display area is always readable and subscribable; set-up decides through offers whether it
    // is also settable.
    add(r->readable_properties, PLATMOD_PROPERTY_DISPLAY_AREA);
    add(r->subscribable_properties, PLATMOD_PROPERTY_DISPLAY_AREA);
    if (offers.display_area_settable) add(r->settable_properties, PLATMOD_PROPERTY_DISPLAY_AREA);
    if (d.status_known && s.device_paused_present) {
        add(r->readable_properties, PLATMOD_PROPERTY_DEVICE_PAUSED);
        add(r->settable_properties, PLATMOD_PROPERTY_DEVICE_PAUSED);
        add(r->subscribable_properties, PLATMOD_PROPERTY_DEVICE_PAUSED);
    }
    if (offers.name_offered) {
        add(r->readable_properties, PLATMOD_PROPERTY_DEVICE_NAME);
        add(r->settable_properties, PLATMOD_PROPERTY_DEVICE_NAME);
    }
    // Calibration active is subscribable either way, but readable only when the status is known
    // and reports it.
    if (!d.status_known) {
        add(r->subscribable_properties, PLATMOD_PROPERTY_CALIBRATION_ACTIVE);
    } else {
        if (s.calibration_active_present) add(r->readable_properties, PLATMOD_PROPERTY_CALIBRATION_ACTIVE);
        add(r->subscribable_properties, PLATMOD_PROPERTY_CALIBRATION_ACTIVE);
        if (s.calibration_id_present) {
            add(r->subscribable_properties, PLATMOD_PROPERTY_CALIBRATION_ID);
            add(r->readable_properties, PLATMOD_PROPERTY_CALIBRATION_ID);
        }
        if (s.remote_wake_active_present) {
            add(r->readable_properties, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE);
            add(r->settable_properties, PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE);
        }
        if (s.power_save_active_present) {
            add(r->readable_properties, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE);
            add(r->settable_properties, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE);
            add(r->subscribable_properties, PLATMOD_PROPERTY_POWER_SAVE_ACTIVE);
        }
        if (s.exclusive_mode_present) {
            add(r->readable_properties, PLATMOD_PROPERTY_EXCLUSIVE_MODE);
            add(r->settable_properties, PLATMOD_PROPERTY_EXCLUSIVE_MODE);
            add(r->subscribable_properties, PLATMOD_PROPERTY_EXCLUSIVE_MODE);
        }
    }
    // Prefix test: any generation starting "VR" gets the lens configuration property. The same
    // test picks the 3D collect and discard commands.
    if (platmod_starts_with(d.generation, "VR")) {
        add(r->readable_properties, PLATMOD_PROPERTY_LENS_CONFIGURATION);
        add(r->settable_properties, PLATMOD_PROPERTY_LENS_CONFIGURATION);
    }
    // Both capabilities_known and the enabled-eye flag are needed; with either missing, the
    // property is absent from all lists.
    if (d.capabilities_known && d.enabled_eye_supported) {
        add(r->readable_properties, PLATMOD_PROPERTY_ENABLED_EYE);
        add(r->settable_properties, PLATMOD_PROPERTY_ENABLED_EYE);
        add(r->subscribable_properties, PLATMOD_PROPERTY_ENABLED_EYE);
    }
}

void build_stream_lists(platmod_t* platmod, const platmod_device_state_t& d, const platmod_offers_t& offers,
                        int32_t presence_source, platmod_device_list_changed_data_t* r) {
    // The custom stream is always listed. Head pose depends on the services link, not on the
    // tracker's stream list.
    add(r->streams, PLATMOD_STREAM_CUSTOM);
    if (platmod_services_up(platmod) &&
        services_supports_feature(&platmod->services, static_cast<services_feature_t>(0)))
        add(r->streams, PLATMOD_STREAM_HEAD_POSE);
    if (platmod_device_has_stream(d, TRACKER_STREAM_ID_GAZE)) {
        for (int32_t id : {PLATMOD_STREAM_GAZE_POINT, PLATMOD_STREAM_GAZE_ORIGIN,
                           PLATMOD_STREAM_EYE_POSITION_NORMALIZED, PLATMOD_STREAM_ADVANCED_GAZE})
            add(r->streams, id);
        if (offers.eye_openness_columns) add(r->streams, PLATMOD_STREAM_ABSOLUTE_EYE_OPENNESS);
        // presence_source picks where user presence is listed: 0 with the gaze stream, 1 with the
        // presence stream, and any other value with neither. So it appears at most once.
        if (presence_source == 0) add(r->streams, PLATMOD_STREAM_USER_PRESENCE);
    }
    if (platmod_device_has_stream(d, TRACKER_STREAM_ID_PRESENCE) && presence_source == 1)
        add(r->streams, PLATMOD_STREAM_USER_PRESENCE);
    if (platmod_device_has_stream(d, TRACKER_STREAM_ID_IMAGE_COLLECTION))
        add(r->streams, PLATMOD_STREAM_IMAGE_COLLECTION);
    if (platmod_device_has_stream(d, TRACKER_STREAM_ID_DIAGNOSTICS_IMAGE))
        add(r->streams, PLATMOD_STREAM_DIAGNOSTICS_IMAGE);

    if (platmod_device_has_stream(d, TRACKER_STREAM_ID_WEARABLE)) {
        // Only the first compound entry is used. It lists every id from PUPIL_DIAMETER through
        // GAZE_COMBINED inclusive, so those ids must stay contiguous. Without a wearable stream
        // the count stays 0 from the memset.
        platmod_compound_stream_entry_t& wearable = r->compound_streams[0];
        wearable.compound_stream = PLATMOD_COMPOUND_STREAM_WEARABLE;
        for (int32_t id = PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER; id <= PLATMOD_STREAM_WEARABLE_GAZE_COMBINED; ++id)
            wearable.streams[wearable.stream_count++] = id;
        r->compound_stream_count = 1;
    }
}

void build_command_list(const platmod_device_state_t& d, platmod_id_list_t& commands) {
    add(commands, PLATMOD_COMMAND_CUSTOM_COMMAND);
    add(commands, PLATMOD_COMMAND_TIMESTAMP_GET);
    // Exact match: only a generation of exactly "Dorazuze" loses the calibration range, the
    // collect and discard pair and compute-and-apply.
    if (strcmp(d.generation, "Dorazuze") != 0) {
        for (int32_t id = PLATMOD_COMMAND_CALIBRATION_RETRIEVE; id <= PLATMOD_COMMAND_CALIBRATION_STOP; ++id)
            add(commands, id);
        const bool vr = platmod_starts_with(d.generation, "VR");
        add(commands, vr ? PLATMOD_COMMAND_COLLECT_DATA_3D : PLATMOD_COMMAND_COLLECT_DATA_2D);
        add(commands, vr ? PLATMOD_COMMAND_DISCARD_DATA_3D : PLATMOD_COMMAND_DISCARD_DATA_2D);
        add(commands, PLATMOD_COMMAND_COMPUTE_AND_APPLY);
    }
    // Per-eye calibration commands need both capabilities_known and the per-eye flag.
    if (d.capabilities_known && d.per_eye_calibration) {
        add(commands, PLATMOD_COMMAND_COLLECT_DATA_PER_EYE_2D);
        add(commands, PLATMOD_COMMAND_DISCARD_DATA_PER_EYE_2D);
        add(commands, PLATMOD_COMMAND_COMPUTE_AND_APPLY_PER_EYE);
    }
    // Exact generation match, unlike the serial prefixes used for the form factor.
    if (strcmp(d.generation, "MK630") == 0) {
        add(commands, PLATMOD_COMMAND_FORCE_FRAME_SEQUENCE);
        add(commands, PLATMOD_COMMAND_SET_ALGO_BOX_MODE);
    }
}

}  // namespace

void platmod_build_report(platmod_t* platmod, platmod_device_list_changed_data_t* r) {
    // Zeroing first leaves every list count, every valid flag and compound_stream_count at 0
    // unless set below.
    memset(r, 0, sizeof(*r));
    // A copy: after a reconnect the pump may be changing the status beside
    // this, from the device's notifications.
    platmod_device_state_t d;
    platmod_offers_t offers;
    int32_t presence_source;
    {
        // The device state, offers and presence_source are taken under one lock so all lists
        // describe the same moment. The lists are then built without holding it.
        platmod_lock state(platmod->state_mutex);
        d = platmod->device;
        offers = platmod->offers;
        presence_source = platmod->presence_source;
    }
    memcpy(r->device_id, platmod->device_id, sizeof(r->device_id));
    r->lists_valid = 1;
    build_property_lists(d, offers, r);
    build_stream_lists(platmod, d, offers, presence_source, r);
    build_command_list(d, r->commands);

    r->device_info_valid = 1;
    platmod_copy_text(r->device_info.serial_number, d.serial_number);
    platmod_copy_text(r->device_info.model, d.model);
    platmod_copy_text(r->device_info.generation, d.generation);
    platmod_copy_text(r->device_info.firmware_version, d.firmware_version);
    platmod_copy_text(r->device_info.property_key_0, d.key_0_text);
    platmod_copy_text(r->device_info.property_key_3, d.key_3_text);
    platmod_copy_text(r->device_info.property_key_4, d.key_4_text);

    // Copied byte for byte only when set-up knew the mounting; otherwise the geometry stays zeroed
    // and mounting_geometry_valid stays 0.
    if (offers.mounting_known) {
        static_assert(sizeof(offers.mounting) == sizeof(r->mounting_geometry));
        memcpy(&r->mounting_geometry, &offers.mounting, sizeof(r->mounting_geometry));
        r->mounting_geometry_valid = 1;
    }

    // The screen-based serial prefixes are tested afterwards and override this. For example, a
    // serial starting "MK540" reports screen-based even if key_0_text starts with "HMD".
    r->form_factor =
        platmod_starts_with(d.key_0_text, "HMD") ? PLATMOD_FORM_FACTOR_HEAD_MOUNTED : PLATMOD_FORM_FACTOR_OTHER;
    for (const char* prefix : SCREEN_BASED_SERIALS)
        if (platmod_starts_with(d.serial_number, prefix)) r->form_factor = PLATMOD_FORM_FACTOR_SCREEN_BASED;
}
