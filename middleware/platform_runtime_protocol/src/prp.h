// The platform-runtime protocol: its shared vocabulary, the one decoded
// message record, the wire codec and the receive accumulator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"

// ---------------------------------------------------------------------------
// Vocabulary. Every enumeration travels as an unsigned 32-bit word.

enum prp_operation_enum_t : uint32_t {
    PRP_OPERATION_ENUM_INVALID_OPERATION = 0,
    PRP_OPERATION_ENUM_STREAM_PACKAGE = 1,
    PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION = 2,
    PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST = 3,
    PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE = 4,
    PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST = 5,
    PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE = 6,
    PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST = 7,
    PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE = 8,
    PRP_OPERATION_ENUM_COMMAND_REQUEST = 9,
    PRP_OPERATION_ENUM_COMMAND_RESPONSE = 10,
    PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE = 11,
    PRP_OPERATIONCOUNT = 12,
};

// The status that every response carries.
enum prp_error_enum_t : uint32_t {
    PRP_ERROR_ENUM_NO_ERROR = 0,
    PRP_ERROR_ENUM_INTERNAL = 1,
    PRP_ERROR_ENUM_NOT_SUPPORTED = 2,
    PRP_ERROR_ENUM_CONNECTION_FAILED = 3,
    PRP_ERROR_ENUM_ALREADY_SUBSCRIBED = 4,
    PRP_ERROR_ENUM_NOT_SUBSCRIBED = 5,
    PRP_ERROR_ENUM_UNKNOWN_OPERATION = 6,
    PRP_ERROR_ENUM_OPERATION_FAILED = 7,
    PRP_ERROR_ENUM_INVALID_PARAMETER = 8,
    PRP_ERROR_ENUM_VERSION_MISMATCH = 9,
    PRP_ERROR_ENUM_ALLOCATION_FAILED = 10,
    PRP_ERROR_ENUM_NOT_AVAILABLE = 11,
    PRP_ERROR_ENUM_UNKNOWN_DEVICE_URL = 12,
    PRP_ERROR_ENUM_ALREADY_CREATED = 13,
    PRP_ERROR_ENUM_CALIBRATION_INPROGRESS = 14,
    PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED = 15,
    PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS = 16,
    // 17 is produced by no participant.
    PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER = 18,
    PRP_ERROR_ENUM_UNAUTHORIZED = 19,
};

// Result of every codec and accumulator operation.
enum prp_error_t : uint32_t {
    PRP_ERROR_NO_ERROR = 0,
    PRP_ERROR_INTERNAL = 1,           // content without an encoding, failed allocation
    PRP_ERROR_NEED_MORE_DATA = 2,     // the bytes do not yet hold a whole message
    PRP_ERROR_INVALID_PARAMETER = 3,  // a required pointer or function is missing
    PRP_ERROR_INVALID_DATA = 4,       // malformed bytes
    PRP_ERROR_BUFFER_TOO_SMALL = 5,   // the output buffer cannot hold the message
};

enum prp_stream_enum_t : uint32_t {
    PRP_STREAM_ENUM_INVALID = 0,
    PRP_STREAM_ENUM_CUSTOM = 1,
    PRP_STREAM_ENUM_HEADPOSE = 2,
    PRP_STREAM_ENUM_GAZE_POINT = 3,
    PRP_STREAM_ENUM_GAZE_ORIGIN = 4,
    PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED = 5,
    PRP_STREAM_ENUM_ADVANCED_GAZE = 6,
    PRP_STREAM_ENUM_IMAGE_COLLECTION = 7,
    PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION = 8,
    PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION = 9,
    PRP_STREAM_ENUM_MULTIPLE_FACES = 10,
    PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE = 11,
    PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER = 12,
    PRP_STREAM_ENUM_WEARABLE_PUPIL_POSITION = 13,
    PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS = 14,
    PRP_STREAM_ENUM_WEARABLE_3D_GAZE_PER_EYE = 15,
    PRP_STREAM_ENUM_WEARABLE_3D_GAZE_COMBINED = 16,
    PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY = 17,
    PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z = 18,
    PRP_STREAM_ENUM_WEARABLE_FOVEATED = 19,
    PRP_STREAM_ENUM_WEARABLE_TRACKING_IMPROVEMENTS = 20,
    PRP_STREAM_ENUM_WEARABLE_CONVERGENCE_DISTANCE = 21,
    PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE = 22,
    PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE = 23,
    PRP_STREAM_ENUM_WEARABLE_IMPROVE_USER_POSITION_HMD = 24,
    PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF = 25,
    PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION = 26,
    PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION = 27,
    PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE = 28,
    PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT = 29,
    PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE = 30,
    PRP_STREAM_ENUM_WEARABLE_IMAGE = 31,
    PRP_STREAM_ENUM_DEVICE_LOG = 32,
    PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS = 33,
    PRP_STREAMCOUNT = 34,
};

enum prp_compound_stream_enum_t : uint32_t {
    PRP_COMPOUND_STREAM_ENUM_INVALID = 0,
    PRP_COMPOUND_STREAM_ENUM_WEARABLE = 1,
    PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ = 2,
    PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER = 3,
    PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED = 4,
    PRP_COMPOUNDSTREAMCOUNT = 5,
};

enum prp_property_enum_t : uint32_t {
    PRP_PROPERTY_ENUM_INVALID = 0,
    PRP_PROPERTY_ENUM_DISPLAY_AREA = 1,
    PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE = 2,
    PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE = 3,
    PRP_PROPERTY_ENUM_DEVICE_PAUSED = 4,
    PRP_PROPERTY_ENUM_EXCLUSIVE_MODE = 5,
    PRP_PROPERTY_ENUM_CALIBRATION_ID = 6,
    PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE = 7,
    PRP_PROPERTY_ENUM_DEVICE_NAME = 8,
    PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY = 9,
    PRP_PROPERTY_ENUM_LENS_CONFIGURATION = 10,
    PRP_PROPERTY_ENUM_USER_PRESENCE = 11,
    PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION = 12,
    PRP_PROPERTY_ENUM_FACE_ID_STATE = 13,
    PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS = 14,
    PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE = 15,
    PRP_PROPERTY_ENUM_ENABLED_EYE = 16,
    PRP_PROPERTY_ENUM_FIELD_OF_USE = 17,
    PRP_PROPERTY_ENUM_DISPLAY_ID = 18,
    PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS = 19,
    PRP_PROPERTY_ENUM_PRESENCE = 20,
    PRP_PROPERTY_ENUM_FAULTS = 21,
    PRP_PROPERTY_ENUM_WARNINGS = 22,
    PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED = 23,
    PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL = 24,
    PRP_PROPERTYCOUNT = 25,
};

// Value 0 means no command; 19 and 20 are not used; 33 and above are invalid.
enum prp_command_enum_t : uint32_t {
    PRP_COMMAND_ENUM_INVALID = 0,
    PRP_COMMAND_ENUM_DEVICE_CONNECT = 1,
    PRP_COMMAND_ENUM_CUSTOM = 2,
    PRP_COMMAND_ENUM_STREAM_START = 3,
    PRP_COMMAND_ENUM_STREAM_STOP = 4,
    PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START = 5,
    PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP = 6,
    PRP_COMMAND_ENUM_CUSTOM_STREAM_START = 7,
    PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP = 8,
    PRP_COMMAND_ENUM_CALIBRATION_START = 9,
    PRP_COMMAND_ENUM_CALIBRATION_STOP = 10,
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D = 11,
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D = 12,
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D = 13,
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D = 14,
    PRP_COMMAND_ENUM_CALIBRATION_CLEAR = 15,
    PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY = 16,
    PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE = 17,
    PRP_COMMAND_ENUM_CALIBRATION_APPLY = 18,
    PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE = 21,
    PRP_COMMAND_ENUM_TIMESTAMP_GET = 22,
    PRP_COMMAND_ENUM_COMPOUND_STREAM_START = 23,
    PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP = 24,
    PRP_COMMAND_ENUM_LOGS_RETRIEVE = 25,
    PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR = 26,
    PRP_COMMAND_ENUM_FACE_ID_ENROLL = 27,
    PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D = 28,
    PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D = 29,
    PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE = 30,
    PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE = 31,
    PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE = 32,
    PRP_COMMANDCOUNT = 33,
};

// Carried in the connect request and as property 17.
enum prp_field_of_use_t : uint32_t {
    PRP_FIELD_OF_USE_NOT_SELECTED = 0,
    PRP_FIELD_OF_USE_1 = 1,
    PRP_FIELD_OF_USE_2 = 2,
};

// ---------------------------------------------------------------------------
// Message model. Plain records in declaration order with natural alignment;
// every union starts on an 8-byte boundary. Pointers refer to memory that the
// message does not own: a decoded message points into the bytes it was
// decoded from.

struct prp_valid_value_t {
    bool valid;
    float value;
};

struct prp_valid_vec2_t {
    bool valid;
    float value[2];
};

struct prp_valid_vec3_t {
    bool valid;
    float value[3];
};

// Streams.

struct prp_stream_custom_t {
    uint32_t custom_stream_id;
    const void* data;
    uint64_t data_size;
};

struct prp_stream_head_pose_t {
    uint64_t timestamp_us;
    bool position_valid;
    float position[3];
    bool rotation_valid[3];
    float rotation[3];
};

struct prp_stream_gaze_point_t {
    uint64_t timestamp_us;
    bool valid;
    float position[2];
};

struct prp_stream_eye_positions_t {
    uint64_t timestamp_us;
    prp_valid_vec3_t left;
    prp_valid_vec3_t right;
};

struct prp_advanced_gaze_eye_t {
    prp_valid_vec3_t gaze_origin_user;      // user coordinate system
    prp_valid_vec3_t gaze_origin_trackbox;  // normalised track box
    prp_valid_vec3_t gaze_point_user;
    float gaze_point_display[2];  // valid when gaze_point_user is
    prp_valid_value_t scalar_1;
    uint32_t extra[2];
    prp_valid_value_t pupil_diameter;
};

struct prp_stream_advanced_gaze_t {
    uint64_t timestamp_us;
    prp_advanced_gaze_eye_t left;
    prp_advanced_gaze_eye_t right;
};

struct prp_stream_image_collection_t {
    uint64_t timestamp_us;
    uint32_t header[6];
    int32_t region_count;
    uint32_t regions[10][9];
    uint32_t frame[5];
    int32_t item_count;
    uint32_t items[64][4];
    uint64_t image_size;
    const void* image_data;
};

struct prp_stream_low_frequency_head_t {
    uint64_t timestamp_us;
    prp_valid_vec3_t sample;
};

struct prp_stream_multiple_faces_t {
    uint64_t timestamp_us;
    bool valid;
    int32_t face_count;
    uint32_t faces[64][6];
};

struct prp_stream_wearable_limited_image_t {
    uint64_t timestamp_us;
    uint32_t info_1;
    uint32_t info_2[2];
    uint64_t image_size;
    const void* image_data;
    uint32_t info_3[2];
    uint64_t second_size;
    const void* second_data;
};

struct prp_stream_wearable_foveated_t {
    uint64_t timestamp_us;
    uint32_t value_1;
    float vector_1[3];
    float vector_2[3];
    float vector_3[3];
    uint32_t value_2;
};

struct prp_stream_diagnostics_image_t {
    uint64_t timestamp_us;
    uint32_t image_info;
    uint32_t image_extra;
    int32_t region_count;
    uint32_t regions[4][7];
    uint32_t image_trailer;
    uint64_t image_size;
    const void* image_data;
};

struct prp_stream_camera_image_t {
    uint64_t timestamp_us;
    uint32_t image_info[4];
    uint64_t image_size;
    const void* image_data;
};

struct prp_stream_proximity_data_collection_t {
    uint64_t timestamp_us;
    uint32_t values[3];
};

struct prp_stream_wearable_image_t {
    uint64_t timestamp_us;
    uint32_t image_info;
    uint32_t image_extra;
    int32_t region_count;
    uint32_t regions[4][5];
    uint64_t image_size;
    const void* image_data;
};

struct prp_device_log_entry_t {
    uint64_t stamp;
    const char* text;  // NUL-terminated; a writer sends "" for NULL
};

struct prp_stream_device_log_t {
    int32_t entry_count;
    prp_device_log_entry_t entries[100];
};

struct prp_stream_absolute_eye_openness_t {
    uint64_t timestamp_us;
    prp_valid_value_t left;
    prp_valid_value_t right;
};

// Selected by the package's stream; streams 12 to 18, 20, 21, 24 and 25
// travel only inside compound packages.
union prp_stream_union_t {
    prp_stream_custom_t custom;
    prp_stream_head_pose_t head_pose;
    prp_stream_gaze_point_t gaze_point;  // also 29
    prp_stream_eye_positions_t eye_positions;  // 4, 5, 27
    prp_stream_advanced_gaze_t advanced_gaze;
    prp_stream_image_collection_t image_collection;
    prp_stream_low_frequency_head_t low_frequency_head;  // 8, 9
    prp_stream_multiple_faces_t multiple_faces;
    prp_stream_wearable_limited_image_t wearable_limited_image;
    prp_stream_wearable_foveated_t wearable_foveated;
    prp_stream_diagnostics_image_t diagnostics_image;
    prp_stream_camera_image_t camera_image;  // 23, 28
    prp_stream_proximity_data_collection_t proximity_data_collection;
    prp_stream_wearable_image_t wearable_image;  // 30, 31
    prp_stream_device_log_t device_log;
    prp_stream_absolute_eye_openness_t absolute_eye_openness;
};

// Compound streams.

struct prp_wearable_eye_t {
    prp_valid_vec3_t vector_1;
    prp_valid_vec3_t vector_2;
    prp_valid_value_t scalar_1;
    prp_valid_value_t scalar_2;
    prp_valid_vec2_t point_1;
    prp_valid_vec2_t point_2;
};

struct prp_compound_stream_wearable_t {
    uint64_t timestamp_us;
    uint32_t header[2];
    prp_wearable_eye_t left;
    prp_wearable_eye_t right;
    prp_valid_vec3_t combined_1;
    prp_valid_vec3_t combined_2;
    uint32_t extra_values[10];
    int32_t extra_count;
    prp_valid_value_t extra_scalar;
    bool flag_1;
    bool flag_2;
};

struct prp_compound_stream_user_position_guide_t {
    uint64_t timestamp_us;
    prp_valid_vec3_t left;
    prp_valid_vec3_t right;
};

struct prp_compound_stream_wearable_consumer_t {
    uint64_t timestamp_us;
    prp_valid_vec2_t section_1_left;
    prp_valid_vec2_t section_1_right;
    bool flags_1[2];
    prp_valid_vec2_t section_2_left;
    prp_valid_vec2_t section_2_right;
    bool flags_2[2];
    prp_valid_vec3_t combined_1;
    prp_valid_vec3_t combined_2;
    prp_valid_value_t combined_scalar;
    bool flags_3[2];
};

struct prp_wearable_advanced_eye_t {
    prp_valid_vec3_t vector_1;
    prp_valid_vec3_t vector_2;
    prp_valid_value_t scalar;
    prp_valid_vec2_t point_1;
    prp_valid_vec2_t point_2;
    bool flags[2];
};

struct prp_compound_stream_wearable_advanced_t {
    uint64_t timestamp_us;
    prp_wearable_advanced_eye_t left;
    prp_wearable_advanced_eye_t right;
    prp_valid_vec3_t combined_1;
    prp_valid_vec3_t combined_2;
    prp_valid_value_t combined_scalar;
    bool flags[2];
};

union prp_compound_stream_union_t {
    prp_compound_stream_wearable_t wearable;
    prp_compound_stream_user_position_guide_t user_position_guide;
    prp_compound_stream_wearable_consumer_t wearable_consumer;
    prp_compound_stream_wearable_advanced_t wearable_advanced;
};

// Properties.

struct prp_property_display_area_t {
    float top_left[3];
    float top_right[3];
    float bottom_left[3];
};

struct prp_property_bool_t {
    bool value;
};
using prp_property_power_save_active_t = prp_property_bool_t;
using prp_property_remote_wake_active_t = prp_property_bool_t;
using prp_property_device_paused_t = prp_property_bool_t;
using prp_property_exclusive_mode_t = prp_property_bool_t;
using prp_property_calibration_active_t = prp_property_bool_t;

struct prp_property_calibration_id_t {
    uint32_t value;
};

struct prp_property_device_name_t {
    char value[256];
};

struct prp_property_advanced_gaze_output_frequency_t {
    float value;
};

struct prp_property_lens_configuration_t {
    float values[6];
};

struct prp_property_timed_value_t {
    uint64_t timestamp_us;
    uint32_t value;
};
using prp_property_user_presence_t = prp_property_timed_value_t;
using prp_property_presence_t = prp_property_timed_value_t;
using prp_property_ambient_light_level_t = prp_property_timed_value_t;

struct prp_hardware_unit_t {
    int32_t ids[3];
    double values_a[3];
    double values_b[6];
    double values_c[6];
    double values_d[3];
    int32_t ids_2[3];
    int32_t list_count;
    double list[64];
    double values_e[7];
};

struct prp_property_hardware_configuration_t {
    int32_t unit_count;
    prp_hardware_unit_t units[4];
    int32_t item_count;
    double items[40][3];
    uint32_t value;
};

struct prp_property_face_id_state_t {
    uint32_t values[2];
};

struct prp_property_face_id_parameters_t {
    uint32_t value;
};

struct prp_property_track_box_combined_gaze_t {
    float corners[8][3];
};

struct prp_property_enabled_eye_t {
    uint32_t value;
};

struct prp_property_display_id_t {
    char value[256];
};

struct prp_calibration_stimulus_point_t {
    float position[3];
    uint32_t value_1;
    float point_1[2];
    uint32_t value_2;
    float point_2[2];
};

struct prp_property_calibration_stimulus_points_t {
    int32_t count;
    prp_calibration_stimulus_point_t points[32];
};

struct prp_property_text_512_t {
    char value[512];
};
using prp_property_faults_t = prp_property_text_512_t;
using prp_property_warnings_t = prp_property_text_512_t;

struct prp_property_lens_configuration_extended_t {
    float values[12];
};

union prp_property_union_t {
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

// Only property 9 can be enumerated; property 0 has no content.
union prp_enumerable_property_union_t {
    float advanced_gaze_output_frequency;
};

// Command requests.

struct prp_command_device_connect_request_t {
    uint32_t connection_id;  // the subscription channel's
    uint32_t client_version[4];
    uint32_t process_id;
    const void* process_path;
    uint64_t process_path_size;
    const void* process_name;    // 32-bit characters
    uint64_t process_name_size;  // bytes, the terminating zero included
    prp_field_of_use_t field_of_use;
};

struct prp_command_custom_request_t {
    uint32_t custom_id;
    const void* data;
    uint64_t data_size;
};

struct prp_command_point_2d_t {
    float x;
    float y;
};
using prp_command_calibration_collect_data_2d_request_t = prp_command_point_2d_t;
using prp_command_calibration_discard_data_2d_request_t = prp_command_point_2d_t;

struct prp_command_point_3d_t {
    float x;
    float y;
    float z;
};
using prp_command_calibration_collect_data_3d_request_t = prp_command_point_3d_t;
using prp_command_calibration_discard_data_3d_request_t = prp_command_point_3d_t;

struct prp_command_data_t {
    const void* data;
    uint64_t data_size;
};
using prp_command_calibration_apply_request_t = prp_command_data_t;

struct prp_command_word_t {
    uint32_t value;
};
using prp_command_face_id_enroll_clear_request_t = prp_command_word_t;
using prp_command_face_id_enroll_request_t = prp_command_word_t;
using prp_command_set_algo_box_mode_request_t = prp_command_word_t;

struct prp_command_per_eye_point_2d_t {
    uint32_t eye;  // the values of property 16
    float x;
    float y;
};
using prp_command_calibration_collect_data_per_eye_2d_request_t = prp_command_per_eye_point_2d_t;
using prp_command_calibration_discard_data_per_eye_2d_request_t = prp_command_per_eye_point_2d_t;

struct prp_command_force_frame_sequence_request_t {
    uint32_t values[2];
};

union prp_command_request_union_t {
    prp_command_device_connect_request_t device_connect;
    prp_command_custom_request_t custom;
    prp_stream_enum_t stream;                    // 3, 4
    prp_property_enum_t property;                // 5, 6
    uint32_t custom_stream_id;                   // 7, 8
    prp_compound_stream_enum_t compound_stream;  // 23, 24
    prp_command_calibration_collect_data_2d_request_t calibration_collect_data_2d;
    prp_command_calibration_collect_data_3d_request_t calibration_collect_data_3d;
    prp_command_calibration_discard_data_2d_request_t calibration_discard_data_2d;
    prp_command_calibration_discard_data_3d_request_t calibration_discard_data_3d;
    prp_command_calibration_apply_request_t calibration_apply;
    prp_command_face_id_enroll_clear_request_t face_id_enroll_clear;
    prp_command_face_id_enroll_request_t face_id_enroll;
    prp_command_calibration_collect_data_per_eye_2d_request_t calibration_collect_data_per_eye_2d;
    prp_command_calibration_discard_data_per_eye_2d_request_t calibration_discard_data_per_eye_2d;
    prp_command_force_frame_sequence_request_t force_frame_sequence;
    prp_command_set_algo_box_mode_request_t set_algo_box_mode;
};

struct prp_command_request_t {
    prp_command_enum_t command;
    prp_command_request_union_t request;
};

// Command responses.

struct prp_type_device_info_t {
    char text_1[256];
    char text_2[256];
    char text_3[256];
    char text_4[256];
    char text_5[256];
    char text_6[128];  // text_6 to text_9 travel from protocol version 1
    char text_7[128];
    char text_8[128];
    char text_9[128];
};

struct prp_type_device_info_internal_t {
    char text_1[128];
    char text_2[128];
};

struct prp_compound_stream_components_t {
    prp_compound_stream_enum_t stream;
    prp_stream_enum_t components[34];
    int32_t component_count;
};

struct prp_command_device_connect_response_t {
    char build_version[256];
    bool flag;
    prp_property_enum_t property_get[25];
    int32_t property_get_count;
    prp_property_enum_t property_set[25];
    int32_t property_set_count;
    // Entry p holds p when property p can be notified, else 0.
    prp_property_enum_t property_notify[25];
    int32_t property_notify_count;
    prp_property_enum_t property_enumerate[25];
    int32_t property_enumerate_count;
    prp_stream_enum_t streams[34];
    int32_t stream_count;
    prp_command_enum_t commands[33];
    int32_t command_count;
    prp_compound_stream_components_t compound_streams[5];
    int32_t compound_count;
    prp_type_device_info_t device_info;
    prp_type_device_info_internal_t device_info_internal;
    uint32_t platform_values[9];
};

using prp_command_custom_response_t = prp_command_custom_request_t;

// With status NOT_AVAILABLE the start is made but the service holds no value
// of the property: value carries nothing, and the property's next value
// reaches the subscriber as a notification.
struct prp_command_property_notifications_start_response_t {
    prp_property_enum_t property;
    prp_property_union_t value;  // the property's current value
};

using prp_command_calibration_retrieve_response_t = prp_command_data_t;

struct prp_diagnostic_image_t {
    const void* data;
    uint64_t data_size;
    char name[10];
};

struct prp_command_diagnostic_images_retrieve_response_t {
    int32_t count;
    prp_diagnostic_image_t images[32];
};

struct prp_command_timestamp_get_response_t {
    uint64_t timestamp_us;  // the device clock
};

struct prp_log_file_t {
    char name[256];
    const void* data;
    uint64_t data_size;
};

struct prp_command_logs_retrieve_response_t {
    int32_t count;
    prp_log_file_t logs[16];
};

struct prp_command_result_t {
    uint32_t result;
};
using prp_command_face_id_enroll_response_t = prp_command_result_t;
using prp_command_calibration_collect_data_per_eye_2d_response_t = prp_command_result_t;
using prp_command_calibration_compute_and_apply_per_eye_response_t = prp_command_result_t;

union prp_command_response_union_t {
    prp_command_device_connect_response_t device_connect;
    prp_command_custom_response_t custom;
    uint32_t value;  // 3, 4, 6, 7, 8, 23, 24; the client does not read it
    prp_command_property_notifications_start_response_t property_notifications_start;
    prp_command_calibration_retrieve_response_t calibration_retrieve;
    prp_command_diagnostic_images_retrieve_response_t diagnostic_images_retrieve;
    prp_command_timestamp_get_response_t timestamp_get;
    prp_command_logs_retrieve_response_t logs_retrieve;
    prp_command_face_id_enroll_response_t face_id_enroll;
    prp_command_calibration_collect_data_per_eye_2d_response_t calibration_collect_data_per_eye_2d;
    prp_command_calibration_compute_and_apply_per_eye_response_t calibration_compute_and_apply_per_eye;
};

struct prp_command_response_t {
    prp_error_enum_t status;
    prp_command_enum_t command;
    prp_command_response_union_t response;
};

// Operation members.

struct prp_property_request_t {
    prp_property_enum_t property;
};

struct prp_stream_package_t {
    prp_stream_enum_t stream;
    prp_stream_union_t data;
};

struct prp_property_notification_t {
    prp_property_enum_t property;
    prp_property_union_t value;
};

struct prp_property_set_request_t {
    prp_property_enum_t property;
    prp_property_union_t value;
};

struct prp_property_set_response_t {
    prp_error_enum_t status;
    prp_property_enum_t property;
};

struct prp_property_get_response_t {
    prp_error_enum_t status;
    prp_property_enum_t property;
    prp_property_union_t value;
};

constexpr int PRP_ENUMERATION_CAPACITY = 32;

struct prp_property_enumeration_response_t {
    prp_error_enum_t status;
    prp_property_enum_t property;
    prp_enumerable_property_union_t values[PRP_ENUMERATION_CAPACITY];
    int32_t count;
};

struct prp_compound_stream_package_t {
    prp_compound_stream_enum_t stream;
    prp_compound_stream_union_t data;
};

union prp_operation_union_t {
    prp_property_request_t invalid_operation;  // one word, carried like a property id
    prp_stream_package_t stream_package;
    prp_property_notification_t property_notification;
    prp_property_set_request_t property_set_request;
    prp_property_set_response_t property_set_response;
    prp_property_request_t property_get_request;
    prp_property_get_response_t property_get_response;
    prp_property_request_t property_enumeration_request;
    prp_property_enumeration_response_t property_enumeration_response;
    prp_command_request_t command_request;
    prp_command_response_t command_response;
    prp_compound_stream_package_t compound_stream_package;
};

struct prp_message_t {
    uint32_t transaction_id;  // a response repeats its request's number
    prp_operation_enum_t operation;
    prp_operation_union_t payload;
};

static_assert(offsetof(prp_message_t, payload) == 8);
static_assert(offsetof(prp_stream_package_t, data) == 8);
static_assert(offsetof(prp_compound_stream_package_t, data) == 8);
static_assert(offsetof(prp_property_notification_t, value) == 8);
static_assert(offsetof(prp_property_get_response_t, value) == 8);
static_assert(offsetof(prp_command_request_t, request) == 8);
static_assert(offsetof(prp_command_response_t, response) == 8);
static_assert(offsetof(prp_command_property_notifications_start_response_t, value) == 8);
static_assert(sizeof(prp_enumerable_property_union_t) == 4);
static_assert(sizeof(bool) == 1);

// Zeroes the whole record. NULL: PRP_ERROR_INVALID_PARAMETER.
prp_error_t prp_init_message(prp_message_t* message);

// The name of a status; values above 19 (and the unused 17) are formatted as
// "Undefined prp_enum error (0x%x)." into a buffer of the calling thread,
// valid until that thread's next call.
const char* string_from_prp_error_enum(prp_error_enum_t status);

// The name of a codec result as it appears in log lines; NULL for a value
// outside the table (see prp_error_text).
constexpr const char* prp_error_name(prp_error_t result) {
    switch (result) {
    case PRP_ERROR_NO_ERROR: return "PRP_ERROR_NO_ERROR";
    case PRP_ERROR_INTERNAL: return "PRP_ERROR_INTERNAL";
    case PRP_ERROR_NEED_MORE_DATA: return "PRP_ERROR_NEED_MORE_DATA";
    case PRP_ERROR_INVALID_PARAMETER: return "PRP_ERROR_INVALID_PARAMETER";
    case PRP_ERROR_INVALID_DATA: return "PRP_ERROR_INVALID_DATA";
    case PRP_ERROR_BUFFER_TOO_SMALL: return "PRP_ERROR_BUFFER_TOO_SMALL";
    }
    return nullptr;
}

// What a log line shows for a codec result: its name, or "Undefined prp error
// (0x%x)." formatted into a buffer of the calling thread, valid until that
// thread's next call.
const char* prp_error_text(prp_error_t result);

// ---------------------------------------------------------------------------
// Wire codec. A message is a 12-byte frame header (magic "QPRP", payload
// length N, N XOR magic) and a payload of N bytes.

constexpr uint32_t PRP_MAGIC = 0x50525051;
constexpr size_t PRP_FRAME_HEADER_SIZE = 12;
// The largest whole message (frame header included) that the writer
// produces and the reader accepts. An accumulator holds at most twice it:
// a message of this size and the piece behind it.
constexpr size_t PRP_MAX_MESSAGE_SIZE = size_t{64} << 20;
// The layouts with every word that this system knows.
constexpr int PRP_PROTOCOL_VERSION_LATEST = 2147483647;

// Encodes the message at the given protocol version; *written = N + 12. The
// buffer needs 4 bytes beyond the message: PRP_ERROR_BUFFER_TOO_SMALL asks
// for a larger one, PRP_ERROR_INTERNAL refuses content without an encoding
// or a message above PRP_MAX_MESSAGE_SIZE.
prp_error_t prp_serialize_version(int version, const prp_message_t* message, size_t buffer_size, void* buffer,
                                  size_t* written, logging_setup log);
prp_error_t prp_serialize(const prp_message_t* message, size_t buffer_size, void* buffer, size_t* written,
                          logging_setup log);

// Decodes the first message of data[0..size); *consumed = N + 12, or 0 when
// nothing was decoded. The message's blobs and device-log texts point into
// data: handle it before those bytes are consumed or overwritten.
prp_error_t prp_deserialize_version(int version, const void* data, size_t size, prp_message_t* message,
                                    size_t* consumed, logging_setup log);
prp_error_t prp_deserialize(const void* data, size_t size, prp_message_t* message, size_t* consumed,
                            logging_setup log);

// The whole size (N + 12) of the frame at the front of data, checked as the
// reader checks a frame before it reads the payload: PRP_ERROR_NEED_MORE_DATA
// until the frame is whole, PRP_ERROR_INVALID_DATA where the magic, the check
// word or the length is wrong, so that where the next frame begins is not
// known. A whole frame whose payload does not decode still has its size here.
// Logs nothing.
prp_error_t prp_frame_size(const void* data, size_t size, size_t* out);

// The whole size that the frame header at data announces (N + 12), without
// checking the magic; PRP_ERROR_NEED_MORE_DATA for 12 bytes or fewer.
prp_error_t prp_peek_message_size(const void* data, size_t size, size_t* out);

// ---------------------------------------------------------------------------
// Receive accumulator: collects one link's bytes until whole messages can be
// decoded from its front. Messages up to 4096 bytes never allocate.

struct prp_accumulator_alloc_t {
    void* user;
    void* (*alloc)(void* user, size_t size);
    void (*free)(void* user, void* block);
};

constexpr size_t PRP_ACCUMULATOR_INLINE_SIZE = 4096;

struct prp_accumulator_t {
    uint8_t* data;      // inline_buffer or a block from alloc
    uint64_t capacity;  // 0 after term
    uint64_t used;      // buffered bytes, all at the front of data
    prp_accumulator_alloc_t allocator;
    uint8_t inline_buffer[PRP_ACCUMULATOR_INLINE_SIZE];
};

prp_error_t prp_accumulator_init(prp_accumulator_t* acc, prp_accumulator_alloc_t allocator);
prp_error_t prp_accumulator_term(prp_accumulator_t* acc);
// Grows to the next power of two that holds the buffered bytes, the new ones
// and the message announced at the front; past PRP_MAX_MESSAGE_SIZE, to
// exactly the bytes. While at most PRP_MAX_MESSAGE_SIZE bytes are buffered a
// piece of up to that size is taken, so the bytes may reach twice it (a
// message of the largest size and the piece that follows it).
// PRP_ERROR_INTERNAL (nothing changed) when the allocation fails, the front
// announces more than PRP_MAX_MESSAGE_SIZE, the piece is larger than that, or
// the buffered bytes have already passed it.
prp_error_t prp_accumulator_add_data(prp_accumulator_t* acc, const void* bytes, size_t length);
prp_error_t prp_accumulator_consume_data(prp_accumulator_t* acc, size_t count);
prp_error_t prp_accumulator_clear(prp_accumulator_t* acc);
