// The device commands of a service device: each calls the platform module
// and translates its result; data-returning commands copy what the module
// hands their receivers into the response with the service's allocator.
#pragma once

#include "device.h"

prp_error_enum_t commands_custom(device_t* device, const prp_command_custom_request_t* request,
                                 prp_command_custom_response_t* response);
// On success the owner (the caller's subscription handle) owns the calibration.
prp_error_enum_t commands_calibration_start(device_t* device, pris_handle_t owner);
prp_error_enum_t commands_calibration_stop(device_t* device);
prp_error_enum_t commands_calibration_collect_data_2d(device_t* device,
                                                      const prp_command_calibration_collect_data_2d_request_t* request);
prp_error_enum_t commands_calibration_collect_data_3d(device_t* device,
                                                      const prp_command_calibration_collect_data_3d_request_t* request);
prp_error_enum_t commands_calibration_discard_data_2d(device_t* device,
                                                      const prp_command_calibration_discard_data_2d_request_t* request);
prp_error_enum_t commands_calibration_discard_data_3d(device_t* device,
                                                      const prp_command_calibration_discard_data_3d_request_t* request);
prp_error_enum_t commands_calibration_clear(device_t* device);
prp_error_enum_t commands_calibration_compute_and_apply(device_t* device);
prp_error_enum_t commands_calibration_retrieve(device_t* device, prp_command_calibration_retrieve_response_t* response);
prp_error_enum_t commands_calibration_apply(device_t* device, const prp_command_calibration_apply_request_t* request);
prp_error_enum_t commands_diagnostic_images_retrieve(device_t* device,
                                                     prp_command_diagnostic_images_retrieve_response_t* response);
prp_error_enum_t commands_timestamp_get(device_t* device, prp_command_timestamp_get_response_t* response);
prp_error_enum_t commands_logs_retrieve(device_t* device, prp_command_logs_retrieve_response_t* response);
prp_error_enum_t commands_face_id_enroll_clear(device_t* device, const prp_command_face_id_enroll_clear_request_t* request);
prp_error_enum_t commands_face_id_enroll(device_t* device, const prp_command_face_id_enroll_request_t* request,
                                         prp_command_face_id_enroll_response_t* response);
prp_error_enum_t commands_calibration_collect_data_per_eye_2d(
    device_t* device, const prp_command_calibration_collect_data_per_eye_2d_request_t* request,
    prp_command_calibration_collect_data_per_eye_2d_response_t* response);
prp_error_enum_t commands_calibration_discard_data_per_eye_2d(
    device_t* device, const prp_command_calibration_discard_data_per_eye_2d_request_t* request);
prp_error_enum_t commands_calibration_compute_and_apply_per_eye(
    device_t* device, prp_command_calibration_compute_and_apply_per_eye_response_t* response);
prp_error_enum_t commands_force_frame_sequence(device_t* device,
                                               const prp_command_force_frame_sequence_request_t* request);
prp_error_enum_t commands_set_algo_box_mode(device_t* device, const prp_command_set_algo_box_mode_request_t* request);

// Pairs the command client with the subscription client that the request
// names, when that one is unpaired and from the same process. False: no
// response is sent and the client is disconnected.
bool commands_device_connect(device_t* device, int command_client_id, pris_handle_t command_handle,
                             pris_handle_t* subscription_handle, const prp_command_device_connect_request_t* request,
                             prp_command_device_connect_response_t* response, prp_error_enum_t* status);
