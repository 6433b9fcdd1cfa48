// The last known value of every device property that reached a service
// device through a notification: it answers notification-start commands and
// holds back the value the platform module reports at subscription.
#pragma once

#include "prp.h"
#include "sif_posix.h"

// One slot per property 1 to 24, each the size of its own value.
struct prp_property_cache_storage_t {
    prp_property_display_area_t display_area;
    prp_property_power_save_active_t power_save_active;
    prp_property_remote_wake_active_t remote_wake_active;
    prp_property_device_paused_t device_paused;
    prp_property_exclusive_mode_t exclusive_mode;
    prp_property_calibration_id_t calibration_id;
    prp_property_calibration_active_t calibration_active;
    prp_property_device_name_t device_name;
    prp_property_advanced_gaze_output_frequency_t advanced_gaze_output_frequency;
    prp_property_lens_configuration_t lens_configuration;
    prp_property_user_presence_t user_presence;
    prp_property_hardware_configuration_t hardware_configuration;
    prp_property_face_id_state_t face_id_state;
    prp_property_face_id_parameters_t face_id_parameters;
    prp_property_track_box_combined_gaze_t track_box_combined_gaze;
    prp_property_enabled_eye_t enabled_eye;
    prp_field_of_use_t field_of_use;
    prp_property_display_id_t display_id;
    prp_property_calibration_stimulus_points_t calibration_stimulus_points;
    prp_property_presence_t presence;
    prp_property_faults_t faults;
    prp_property_warnings_t warnings;
    prp_property_lens_configuration_extended_t lens_configuration_extended;
    prp_property_ambient_light_level_t ambient_light_level;
};

// Copy one property's value out of or into its slot; ids without a slot copy nothing.
void prp_property_cache_storage_get(const prp_property_cache_storage_t* storage, prp_property_enum_t property,
                                    prp_property_union_t* out);
void prp_property_cache_storage_set(prp_property_cache_storage_t* storage, prp_property_enum_t property,
                                    const prp_property_union_t* value);

constexpr int PROPERTY_CACHE_SLOTS = PRP_PROPERTYCOUNT - 1;

struct property_cache_t {
    sif_mutex* mutex;  // NULL: the operations run without locking
    prp_property_cache_storage_t values;
    bool initialized[PROPERTY_CACHE_SLOTS];  // index: property id - 1
    // A start was answered without a value (the platform module held none to
    // report): the property's next update is the first its subscribers hear,
    // so it is sent, not held back as the start's. Index as initialized.
    bool awaited[PROPERTY_CACHE_SLOTS];
};

bool property_cache_create(sif_ctx* ctx, property_cache_t* cache);
void property_cache_destroy(property_cache_t* cache);
// These two take no lock: they serve the operations below.
bool property_cache_get_initialized(const property_cache_t* cache, prp_property_enum_t property);
void property_cache_set_initialized(property_cache_t* cache, prp_property_enum_t property, bool value);
// True, with the value copied into the response, when the named property has one.
bool property_cache_get(property_cache_t* cache, prp_command_property_notifications_start_response_t* response);
// A start's first value: as property_cache_get; where the property has none,
// its next update is marked to be sent, under the same hold of the mutex, so
// that no update falls between the answer and the mark.
bool property_cache_get_or_await(property_cache_t* cache,
                                 prp_command_property_notifications_start_response_t* response);
// Stores the value; true when it is the one the platform module reports at
// its subscription, which the start's answer carries: the property had none
// before and no start awaits it.
bool property_cache_update(property_cache_t* cache, const prp_property_notification_t* notification);
void property_cache_remove(property_cache_t* cache, prp_property_enum_t property);
void property_cache_remove_all(property_cache_t* cache);
