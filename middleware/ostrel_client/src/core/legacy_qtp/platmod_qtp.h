// The operations only legacy devices offer, which the client library calls
// on the module directly; they answer with the client library's errors.
#pragma once

#include <cstdint>

#include "platmod.h"
#include "qarel.h"

// Queries.
qarel_error_t platmod_qtp_get_track_box(platmod_t* platmod, qarel_track_box_t* out);
// Each capability or stream query writes its answer through out, and the returned error reports
// whether the query succeeded.
qarel_error_t platmod_qtp_capability_supported_face_type(platmod_t* platmod, qarel_supported_t* out);
qarel_error_t platmod_qtp_capability_supported_combined_gaze_vr(platmod_t* platmod, qarel_supported_t* out);
qarel_error_t platmod_qtp_internal_capability_supported_eyeball_center(platmod_t* platmod, qarel_supported_t* out);
qarel_error_t platmod_qtp_stream_supported_absolute_eye_openness(platmod_t* platmod, qarel_supported_t* out);
qarel_error_t platmod_qtp_stream_supported_digital_syncport(platmod_t* platmod, qarel_supported_t* out);
// Answers only yes or no; unlike its neighbours it returns no error code.
bool platmod_qtp_supports_stream(platmod_t* platmod, qarel_stream_id_t stream);
qarel_error_t platmod_qtp_get_gaze_hid_enabled(platmod_t* platmod, qarel_gaze_hid_t* out);
// Unlogged: callers probe it on every device.
qarel_error_t platmod_qtp_get_display_info(platmod_t* platmod, qarel_display_info_t* out);
// The output is a pointer to a fixed 512-byte array, so its bound is part of the type. The key
// selects the entry read.
qarel_error_t platmod_qtp_get_configuration_key(platmod_t* platmod, uint8_t (*out)[512], const char* key);

// Device settings and enumerations; receivers run during the call.
qarel_error_t platmod_qtp_enumerate_illumination_modes(platmod_t* platmod, qarel_name_receiver_t receiver,
                                                       void* user_data);
qarel_error_t platmod_qtp_set_illumination_mode(platmod_t* platmod, const char* mode);
// The mode name is written into a caller-owned 64-character array passed by pointer, which bounds
// it by type.
qarel_error_t platmod_qtp_get_illumination_mode(platmod_t* platmod, char (*mode)[64]);
qarel_error_t platmod_qtp_enumerate_face_types(platmod_t* platmod, qarel_name_receiver_t receiver, void* user_data);
qarel_error_t platmod_qtp_set_face_type(platmod_t* platmod, const char* face_type);
// Like the illumination getter, writes into a caller-owned 64-character array.
qarel_error_t platmod_qtp_get_face_type(platmod_t* platmod, char (*face_type)[64]);
qarel_error_t platmod_qtp_enumerate_stream_types(platmod_t* platmod, qarel_stream_type_receiver_t receiver,
                                                 void* user_data);
// Enumerates the columns of the one stream named by stream, handing each to the receiver.
qarel_error_t platmod_qtp_enumerate_stream_type_columns(platmod_t* platmod, qarel_stream_id_t stream,
                                                        qarel_stream_type_column_receiver_t receiver, void* user_data);
qarel_error_t platmod_qtp_enumerate_extensions(platmod_t* platmod, qarel_extension_receiver_t receiver,
                                               void* user_data);
qarel_error_t platmod_qtp_enumerate_enabled_extensions(platmod_t* platmod, qarel_extension_receiver_t receiver,
                                                       void* user_data);
// Takes a single extension number per call.
qarel_error_t platmod_qtp_enable_extension(platmod_t* platmod, int32_t extension);
qarel_error_t platmod_qtp_diagnostics_dump_images(platmod_t* platmod, int32_t first, int32_t second);
// kind selects what is read; the receiver gets the data along with user_data.
qarel_error_t platmod_qtp_diagnostics_get_data(platmod_t* platmod, int32_t kind, qarel_data_receiver_t receiver,
                                               void* user_data);
// Texts of 256 characters or more are refused.
qarel_error_t platmod_qtp_send_statistics(platmod_t* platmod, const char* text_1, const char* text_2);

// Subscriptions: one subscriber each, kept across a reconnection.
qarel_error_t platmod_qtp_digital_syncport_subscribe(platmod_t* platmod, qarel_digital_syncport_callback_t callback,
                                                     void* user_data);
// Takes no callback, so it clears the stream's single subscriber, whichever one was set.
qarel_error_t platmod_qtp_digital_syncport_unsubscribe(platmod_t* platmod);
qarel_error_t platmod_qtp_gaze_raw_subscribe(platmod_t* platmod, qarel_gaze_raw_callback_t callback, void* user_data);
qarel_error_t platmod_qtp_gaze_raw_unsubscribe(platmod_t* platmod);
qarel_error_t platmod_qtp_foveated_rendering_gaze_point_subscribe(
    platmod_t* platmod, qarel_foveated_rendering_gaze_point_callback_t callback, void* user_data);
qarel_error_t platmod_qtp_foveated_rendering_gaze_point_unsubscribe(platmod_t* platmod);
// The image subscription has its own subscriber, separate from the clean-IR one below.
qarel_error_t platmod_qtp_image_subscribe(platmod_t* platmod, qarel_image_callback_t callback, void* user_data);
qarel_error_t platmod_qtp_image_unsubscribe(platmod_t* platmod);
qarel_error_t platmod_qtp_clean_ir_subscribe(platmod_t* platmod, qarel_clean_ir_image_callback_t callback,
                                             void* user_data);
qarel_error_t platmod_qtp_clean_ir_unsubscribe(platmod_t* platmod);
qarel_error_t platmod_qtp_notifications_subscribe(platmod_t* platmod, qarel_notification_callback_t callback,
                                                  void* user_data);
// Like the other unsubscribe calls, it clears the single subscriber for its stream.
qarel_error_t platmod_qtp_notifications_unsubscribe(platmod_t* platmod);
