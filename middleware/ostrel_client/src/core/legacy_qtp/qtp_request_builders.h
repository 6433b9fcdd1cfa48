// One builder per device operation: each lays a complete request packet
// ('Q', header, status word, the operation's fields) at the start of a caller
// buffer, ready to send on the device's main link.
//
// Every builder returns the packet's length (24 + payload length), or 0 when
// the packet does not fit the buffer (a buffer of exactly 25 bytes fits
// nothing) or an argument cannot be sent: a NULL text, a NULL blob or array
// with a non-zero length, or a length whose field would not fit the 32-bit
// wire length. Nothing is ever truncated. After a 0 the buffer may hold a
// partial packet that must not be sent. A buffer larger than 4 GiB is used as
// if it were 4 GiB - 1 bytes long, since no packet can be longer.
//
// Builders that take a definition fill it, when it is not NULL and the packet
// was built, with qtp_response_definition for their own op code.
//
// Calibration coordinates and corner and lens points are widened to double
// and sent as fixed22x42; the frame rate is sent as fixed16x16. Stream types
// are the small numbers 1 to 11 of qtp_stream_id_from_stream_type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qtp_response_definitions.h"

// The device's stream id for a stream type 1 to 11; any other type gives 0,
// which is sent as it is.
uint32_t qtp_stream_id_from_stream_type(uint32_t stream_type);

size_t qtp_upgrade_channel_protocol(uint32_t transaction_id, const uint32_t* protocol_versions,
                                    uint32_t count, uint8_t* buffer, size_t buffer_size,
                                    qtp_response_definition_t* definition);

size_t qtp_calibration_start(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size);
size_t qtp_calibration_start_enabled_eye(uint32_t transaction_id, uint32_t eye_selection,
                                         uint8_t* buffer, size_t buffer_size);
size_t qtp_calibration_stop(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size);
size_t qtp_calibration_add_point(uint32_t transaction_id, float x, float y, uint32_t eye_selection,
                                 uint8_t* buffer, size_t buffer_size);
size_t qtp_calibration_add_point_3d(uint32_t transaction_id, float x, float y, float z,
                                    uint32_t eye_selection, uint8_t* buffer, size_t buffer_size);
size_t qtp_calibration_add_point_per_eye(uint32_t transaction_id, float x, float y, uint32_t eye,
                                         uint8_t* buffer, size_t buffer_size);
size_t qtp_calibration_clear(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size);
size_t qtp_calibration_calculate_and_set(uint32_t transaction_id, uint8_t* buffer,
                                         size_t buffer_size);
size_t qtp_calibration_calculate_and_set_per_eye(uint32_t transaction_id, uint8_t* buffer,
                                                 size_t buffer_size);
size_t qtp_calibration_remove_point(uint32_t transaction_id, float x, float y,
                                    uint32_t eye_selection, uint8_t* buffer, size_t buffer_size);
size_t qtp_calibration_remove_point_3d(uint32_t transaction_id, float x, float y, float z,
                                       uint32_t eye_selection, uint8_t* buffer,
                                       size_t buffer_size);
size_t qtp_calibration_get_data(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                qtp_response_definition_t* definition);
size_t qtp_calibration_set_data(uint32_t transaction_id, const void* data, uint32_t length,
                                uint8_t* buffer, size_t buffer_size);

size_t qtp_xds_enumerate_stream_types(uint32_t transaction_id, uint8_t* buffer,
                                      size_t buffer_size, qtp_response_definition_t* definition);
size_t qtp_xds_enumerate_stream_type_columns(uint32_t transaction_id, uint32_t stream_type,
                                             uint8_t* buffer, size_t buffer_size,
                                             qtp_response_definition_t* definition);
// column_ids may be NULL when count is 0: an empty vector is sent.
size_t qtp_xds_subscribe(uint32_t transaction_id, uint32_t stream_type, const uint32_t* column_ids,
                         uint32_t count, uint8_t* buffer, size_t buffer_size);
size_t qtp_xds_unsubscribe(uint32_t transaction_id, uint32_t stream_type, uint8_t* buffer,
                           size_t buffer_size);

size_t qtp_config_get_key(uint32_t transaction_id, const char* key_name, uint8_t* buffer,
                          size_t buffer_size, qtp_response_definition_t* definition);
size_t qtp_config_get_properties(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                 qtp_response_definition_t* definition);
size_t qtp_get_capabilities(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                            qtp_response_definition_t* definition);

size_t qtp_info_get_head_movement_box(uint32_t transaction_id, uint8_t* buffer,
                                      size_t buffer_size, qtp_response_definition_t* definition);
size_t qtp_info_get_unit_information(uint32_t transaction_id, uint8_t* buffer,
                                     size_t buffer_size, qtp_response_definition_t* definition);
size_t qtp_xconfig_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                       qtp_response_definition_t* definition);
// The three corners are sent in argument order, then an empty list.
size_t qtp_xconfig_set(uint32_t transaction_id, float top_left_x, float top_left_y,
                       float top_left_z, float top_right_x, float top_right_y, float top_right_z,
                       float bottom_left_x, float bottom_left_y, float bottom_left_z,
                       uint8_t* buffer, size_t buffer_size);
size_t qtp_info_xconfig_get_writable(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                     qtp_response_definition_t* definition);
size_t qtp_lens_configuration_set(uint32_t transaction_id, float left_x, float left_y,
                                  float left_z, float right_x, float right_y, float right_z,
                                  uint8_t* buffer, size_t buffer_size);
size_t qtp_lens_configuration_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                  qtp_response_definition_t* definition);
size_t qtp_info_lens_configuration_get_writable(uint32_t transaction_id, uint8_t* buffer,
                                                size_t buffer_size,
                                                qtp_response_definition_t* definition);
size_t qtp_info_get_status(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                           qtp_response_definition_t* definition);

size_t qtp_diagnostics_dump_images(uint32_t transaction_id, uint32_t first_value,
                                   uint32_t second_value, uint8_t* buffer, size_t buffer_size);
size_t qtp_diagnostics_get_diag(uint32_t transaction_id, uint32_t value, uint8_t* buffer,
                                size_t buffer_size, qtp_response_definition_t* definition);

size_t qtp_framerate_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                         qtp_response_definition_t* definition);
size_t qtp_framerate_set(uint32_t transaction_id, float rate, uint8_t* buffer, size_t buffer_size);
size_t qtp_framerate_enumerate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                               qtp_response_definition_t* definition);
size_t qtp_frequencies_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                           qtp_response_definition_t* definition);
// The device's pair node carries the two numbers the other way round: second
// travels as the node's first number, first as its second.
size_t qtp_frequencies_set(uint32_t transaction_id, uint32_t first, uint32_t second,
                           uint8_t* buffer, size_t buffer_size);
size_t qtp_frequencies_enumerate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                 qtp_response_definition_t* definition);

size_t qtp_name_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                    qtp_response_definition_t* definition);
size_t qtp_name_set(uint32_t transaction_id, const char* name, uint8_t* buffer,
                    size_t buffer_size);

size_t qtp_extension_enable(uint32_t transaction_id, uint32_t extension_id, uint8_t* buffer,
                            size_t buffer_size);
size_t qtp_extension_enumerate_available(uint32_t transaction_id, uint8_t* buffer,
                                         size_t buffer_size,
                                         qtp_response_definition_t* definition);
size_t qtp_extension_enumerate_enabled(uint32_t transaction_id, uint8_t* buffer,
                                       size_t buffer_size, qtp_response_definition_t* definition);
size_t qtp_lowblinkmode_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                            qtp_response_definition_t* definition);
size_t qtp_lowblinkmode_set(uint32_t transaction_id, uint32_t mode, uint8_t* buffer,
                            size_t buffer_size);

size_t qtp_diode_config_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                            qtp_response_definition_t* definition);
size_t qtp_diode_config_set(uint32_t transaction_id, const char* configuration_name,
                            uint8_t* buffer, size_t buffer_size);
size_t qtp_diode_config_enumerate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                  qtp_response_definition_t* definition);
size_t qtp_geometry_mounting_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                 qtp_response_definition_t* definition);

size_t qtp_power_save_activate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size);
size_t qtp_power_save_deactivate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size);
size_t qtp_remote_wake_activate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size);
size_t qtp_remote_wake_deactivate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size);

size_t qtp_persistent_file_list(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                qtp_response_definition_t* definition);
size_t qtp_persistent_file_write(uint32_t transaction_id, const char* file_name, const void* data,
                                 uint32_t length, uint8_t* buffer, size_t buffer_size,
                                 qtp_response_definition_t* definition);
size_t qtp_persistent_file_read(uint32_t transaction_id, const char* file_name, uint8_t* buffer,
                                size_t buffer_size, qtp_response_definition_t* definition);
size_t qtp_persistent_file_erase(uint32_t transaction_id, const char* file_name, uint8_t* buffer,
                                 size_t buffer_size, qtp_response_definition_t* definition);

size_t qtp_set_tracker_pause_state(uint32_t transaction_id, uint32_t state, uint8_t* buffer,
                                   size_t buffer_size);
size_t qtp_combined_gaze_eye_selection_set(uint32_t transaction_id, uint32_t selection,
                                           uint8_t* buffer, size_t buffer_size);
size_t qtp_combined_gaze_eye_selection_get(uint32_t transaction_id, uint8_t* buffer,
                                           size_t buffer_size,
                                           qtp_response_definition_t* definition);

size_t qtp_face_type_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                         qtp_response_definition_t* definition);
size_t qtp_face_type_set(uint32_t transaction_id, const char* face_type, uint8_t* buffer,
                         size_t buffer_size);
size_t qtp_face_type_enumerate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                               qtp_response_definition_t* definition);

size_t qtp_force_frame_sequence(uint32_t transaction_id, int32_t first_value, int32_t second_value,
                                uint8_t* buffer, size_t buffer_size);
size_t qtp_set_algo_box_mode(uint32_t transaction_id, int32_t mode, uint8_t* buffer,
                             size_t buffer_size);

size_t qtp_custom_command(uint32_t transaction_id, const void* data, uint32_t length,
                          uint8_t* buffer, size_t buffer_size,
                          qtp_response_definition_t* definition);
