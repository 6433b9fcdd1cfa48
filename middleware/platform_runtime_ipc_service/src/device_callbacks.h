// The platform module's subscription callbacks of a service device: each
// turns one module record into a stream package, compound package or
// property notification on the device's subscription ring. The user data is
// always the device.
#pragma once

#include "device.h"
#include "statistics.h"

// The service's own property 17; device first.
void field_of_use_callback(device_t* device, prp_field_of_use_t field_of_use);

// Property callbacks take the new value first, by pointer for struct values and by value for
// scalars, with the device as the untyped user data last; field_of_use_callback is the one that
// takes a typed device first.
void display_area_changed_callback(const platmod_display_area_t* value, void* device);
void device_paused_changed_callback(platmod_bool_t value, void* device);
void calibration_id_callback(int32_t value, void* device);
void calibration_active_callback(platmod_bool_t value, void* device);
void power_save_active_callback(platmod_bool_t value, void* device);
void exclusive_mode_callback(platmod_bool_t value, void* device);
// The new frequency arrives as a plain count of hertz rather than as a module record.
void advanced_gaze_output_frequency_callback(uint32_t hertz, void* device);
void user_presence_callback(const platmod_stream_user_presence_t* value, void* device);
// Unlike the other property callbacks, this one takes two values, the face id status and a pointer
// to the current face id parameters, so both reach the device in one call.
void face_id_state_callback(platmod_face_id_status_t status, const platmod_face_id_parameters_t* parameters,
                            void* device);
// Face id parameters also have this callback of their own, which fires with just the parameters
// and no status.
void face_id_parameters_callback(const platmod_face_id_parameters_t* value, void* device);
void track_box_combined_gaze_callback(const platmod_track_box_t* value, void* device);
void enabled_eye_callback(platmod_enabled_eye_t value, void* device);
void display_id_callback(const platmod_display_id_t* value, void* device);
void presence_callback(const platmod_presence_t* value, void* device);
void faults_callback(const platmod_faults_t* value, void* device);
void warnings_callback(const platmod_warnings_t* value, void* device);
void ambient_light_level_callback(const platmod_ambient_light_level_t* value, void* device);

// Stream callbacks each take a const pointer to one record of that stream, named data rather than
// value, with the device as user data after it.
void custom_callback(const platmod_stream_custom_t* data, void* device);
void head_pose_callback(const platmod_stream_head_pose_t* data, void* device);
void gaze_point_callback(const platmod_stream_gaze_point_t* data, void* device);
void gaze_origin_callback(const platmod_stream_gaze_origin_t* data, void* device);
void eye_position_normalized_callback(const platmod_stream_eye_position_normalized_t* data, void* device);
void advanced_gaze_callback(const platmod_stream_advanced_gaze_t* data, void* device);
void image_collection_callback(const platmod_stream_image_collection_t* data, void* device);
void low_frequency_head_position_callback(const platmod_stream_head_position_t* data, void* device);
void low_frequency_head_rotation_callback(const platmod_stream_head_rotation_t* data, void* device);
void multiple_faces_callback(const platmod_stream_multiple_faces_t* data, void* device);
void wearable_limited_image_callback(const platmod_stream_wearable_limited_image_t* data, void* device);
void wearable_foveated_callback(const platmod_stream_wearable_foveated_gaze_t* data, void* device);
void diagnostics_image_callback(const platmod_stream_diagnostics_image_t* data, void* device);
void secondary_camera_image_callback(const platmod_stream_secondary_camera_image_t* data, void* device);
// Wearable and proximity stream callbacks follow the same pointer-then-device shape as the remote
// ones above.
void proximity_data_collection_callback(const platmod_stream_proximity_data_collection_t* data, void* device);
void wearable_entrance_pupil_position_callback(const platmod_stream_wearable_entrance_pupil_position_t* data,
                                               void* device);
void primary_camera_image_callback(const platmod_stream_primary_camera_image_t* data, void* device);
void responsive_gaze_point_callback(const platmod_stream_remote_gaze_point_responsive_combined_t* data,
                                    void* device);
void wearable_diagnostics_image_callback(const platmod_stream_wearable_diagnostics_image_t* data, void* device);
void wearable_image_callback(const platmod_stream_wearable_image_t* data, void* device);
// Device log records arrive as a group type rather than a single record.
void device_log_callback(const platmod_stream_device_log_group_t* data, void* device);
void absolute_eye_openness_callback(const platmod_stream_absolute_eye_openness_t* data, void* device);
// These four callbacks take compound stream records, which go out as compound packages rather than
// single stream packages.
void wearable_callback(const platmod_compound_stream_wearable_t* data, void* device);
void user_position_guide_callback(const platmod_compound_stream_user_position_guide_t* data, void* device);
void wearable_consumer_callback(const platmod_compound_stream_wearable_consumer_t* data, void* device);
void wearable_advanced_callback(const platmod_compound_stream_wearable_advanced_t* data, void* device);
