// Property get and set requests of a service device: each translates between
// the protocol's value and the platform module's and calls the module.
#pragma once

#include "pr_ipc_service.h"

// Shared by property requests and device commands; values outside the
// module's results give PRP_ERROR_ENUM_INTERNAL.
prp_error_enum_t prp_error_from_platmod_error(platmod_error_t error);
// In the embedded service, a module's connection failure met while its
// device's link is gone is the client's own lost connection
// (PRP_ERROR_ENUM_CONNECTION_FAILED): the client pumps that module, sees
// the loss and reconnects, which starts what it recorded. A service in a
// process of its own keeps the module's answer: its client's link to it stands, so
// a start recorded as made would wait for a reconnection that may never
// come. With the link up the failure stays the device's refusal. Any other
// status is returned as it is.
prp_error_enum_t prp_error_for_device_link(const pris_t* pris, prp_error_enum_t status);

// A get writes its output only on success; a failure leaves it untouched.
#define PRP_PROPERTY_ARGS platmod_t *platmod, platmod_device_handle_t handle
prp_error_enum_t prp_property_get_display_area(PRP_PROPERTY_ARGS, prp_property_display_area_t* out);
prp_error_enum_t prp_property_get_power_save_active(PRP_PROPERTY_ARGS, prp_property_power_save_active_t* out);
prp_error_enum_t prp_property_get_remote_wake_active(PRP_PROPERTY_ARGS, prp_property_remote_wake_active_t* out);
prp_error_enum_t prp_property_get_device_paused(PRP_PROPERTY_ARGS, prp_property_device_paused_t* out);
prp_error_enum_t prp_property_get_exclusive_mode(PRP_PROPERTY_ARGS, prp_property_exclusive_mode_t* out);
prp_error_enum_t prp_property_get_calibration_id(PRP_PROPERTY_ARGS, prp_property_calibration_id_t* out);
prp_error_enum_t prp_property_get_calibration_active(PRP_PROPERTY_ARGS, prp_property_calibration_active_t* out);
prp_error_enum_t prp_property_get_device_name(PRP_PROPERTY_ARGS, prp_property_device_name_t* out);
prp_error_enum_t prp_property_get_advanced_gaze_output_frequency(PRP_PROPERTY_ARGS,
                                                                 prp_property_advanced_gaze_output_frequency_t* out);
prp_error_enum_t prp_property_get_lens_configuration(PRP_PROPERTY_ARGS, prp_property_lens_configuration_t* out);
prp_error_enum_t prp_property_get_hardware_configuration(PRP_PROPERTY_ARGS,
                                                         prp_property_hardware_configuration_t* out);
prp_error_enum_t prp_property_get_face_id_state(PRP_PROPERTY_ARGS, prp_property_face_id_state_t* out);
prp_error_enum_t prp_property_get_face_id_parameters(PRP_PROPERTY_ARGS, prp_property_face_id_parameters_t* out);
prp_error_enum_t prp_property_get_track_box_combined_gaze(PRP_PROPERTY_ARGS,
                                                          prp_property_track_box_combined_gaze_t* out);
prp_error_enum_t prp_property_get_enabled_eye(PRP_PROPERTY_ARGS, prp_property_enabled_eye_t* out);
prp_error_enum_t prp_property_get_display_id(PRP_PROPERTY_ARGS, prp_property_display_id_t* out);
prp_error_enum_t prp_property_get_calibration_stimulus_points(PRP_PROPERTY_ARGS,
                                                              prp_property_calibration_stimulus_points_t* out);
prp_error_enum_t prp_property_get_faults(PRP_PROPERTY_ARGS, prp_property_faults_t* out);
prp_error_enum_t prp_property_get_warnings(PRP_PROPERTY_ARGS, prp_property_warnings_t* out);
prp_error_enum_t prp_property_get_lens_configuration_extended(PRP_PROPERTY_ARGS,
                                                              prp_property_lens_configuration_extended_t* out);

prp_error_enum_t prp_property_set_display_area(PRP_PROPERTY_ARGS, const prp_property_display_area_t* value);
prp_error_enum_t prp_property_set_power_save_active(PRP_PROPERTY_ARGS, const prp_property_power_save_active_t* value);
prp_error_enum_t prp_property_set_remote_wake_active(PRP_PROPERTY_ARGS,
                                                     const prp_property_remote_wake_active_t* value);
prp_error_enum_t prp_property_set_device_paused(PRP_PROPERTY_ARGS, const prp_property_device_paused_t* value);
prp_error_enum_t prp_property_set_device_name(PRP_PROPERTY_ARGS, const prp_property_device_name_t* value);
prp_error_enum_t prp_property_set_advanced_gaze_output_frequency(
    PRP_PROPERTY_ARGS, const prp_property_advanced_gaze_output_frequency_t* value);
prp_error_enum_t prp_property_set_lens_configuration(PRP_PROPERTY_ARGS,
                                                     const prp_property_lens_configuration_t* value);
prp_error_enum_t prp_property_set_face_id_parameters(PRP_PROPERTY_ARGS,
                                                     const prp_property_face_id_parameters_t* value);
prp_error_enum_t prp_property_set_enabled_eye(PRP_PROPERTY_ARGS, const prp_property_enabled_eye_t* value);
// Reads the current id first; a failing read sets nothing.
prp_error_enum_t prp_property_set_display_id(PRP_PROPERTY_ARGS, const prp_property_display_id_t* value);
prp_error_enum_t prp_property_set_lens_configuration_extended(PRP_PROPERTY_ARGS,
                                                              const prp_property_lens_configuration_extended_t* value);
#undef PRP_PROPERTY_ARGS
