// The platform-runtime interface of the legacy platform module: one legacy
// tracker presented as the single device (handle 0) of a platform-runtime
// service, in memory its creator supplies.
#pragma once

#include <cstddef>
#include <cstdint>

struct qarel_api_t;
// Opaque here; the module's state lives in the memory its creator supplies through
// platmod_create_config_t.
struct platmod_t;

extern "C" {

// ---- Results, handles, flags -------------------------------------------------

enum platmod_error_t : int32_t {
    // Every call returns these. 3 (NOT_SUPPORTED) is what the properties and streams the legacy
    // module never serves return. When 7 (CONNECTION_FAILED) comes back, platmod_device_link_lost
    // and platmod_device_answered tell a lost link apart from a refusal by the device.
    PLATMOD_ERROR_NO_ERROR = 0,
    PLATMOD_ERROR_INTERNAL = 1,
    PLATMOD_ERROR_INVALID_PARAMETER = 2,
    PLATMOD_ERROR_NOT_SUPPORTED = 3,
    PLATMOD_ERROR_NOT_AVAILABLE = 4,
    PLATMOD_ERROR_ALREADY_SUBSCRIBED = 5,
    PLATMOD_ERROR_NOT_SUBSCRIBED = 6,
    PLATMOD_ERROR_CONNECTION_FAILED = 7,
    PLATMOD_ERROR_CALIBRATION_IN_PROGRESS = 8,
    PLATMOD_ERROR_CALIBRATION_NOT_STARTED = 9,
    PLATMOD_ERROR_OPERATION_FAILED = 10,
    PLATMOD_ERROR_UNAUTHORIZED = 11,
};

// Gets and callbacks deliver 0 or 1; sets take exactly 1 as true.
typedef int32_t platmod_bool_t;

// The module serves one device: 0 is valid, all bits set is the invalid one.
typedef uint64_t platmod_device_handle_t;

// PLATMOD_MEMORY_SIZE is the smallest memory_size platmod_create_config_t may give.
// embedded_create gives DEVICE_PLATMOD_MEMORY_SIZE, 245,760 bytes, which is 25,872 bytes above it.
enum { PLATMOD_MEMORY_SIZE = 219888, PLATMOD_API_VERSION = 58 };

// ---- Identifier spaces -----------------------------------------------------

enum platmod_property_t : int32_t {
    // The identifiers are not consecutive (there is no 15), so an array indexed by them needs a
    // slot or a check for the gap.
    PLATMOD_PROPERTY_DISPLAY_AREA = 0,
    PLATMOD_PROPERTY_TRACK_BOX = 1,
    PLATMOD_PROPERTY_DEVICE_PAUSED = 2,
    PLATMOD_PROPERTY_DEVICE_NAME = 3,
    PLATMOD_PROPERTY_LENS_CONFIGURATION = 4,
    PLATMOD_PROPERTY_CALIBRATION_ACTIVE = 5,
    PLATMOD_PROPERTY_CALIBRATION_ID = 6,
    PLATMOD_PROPERTY_REMOTE_WAKE_ACTIVE = 7,
    PLATMOD_PROPERTY_POWER_SAVE_ACTIVE = 8,
    PLATMOD_PROPERTY_ADVANCED_GAZE_OUTPUT_FREQUENCY = 9,
    PLATMOD_PROPERTY_HARDWARE_CONFIGURATION = 10,
    PLATMOD_PROPERTY_ENABLED_EYE = 11,
    PLATMOD_PROPERTY_FACE_ID_STATUS = 12,
    PLATMOD_PROPERTY_FACE_ID_PARAMETERS = 13,
    PLATMOD_PROPERTY_EXCLUSIVE_MODE = 14,
    PLATMOD_PROPERTY_DISPLAY_ID = 16,
    PLATMOD_PROPERTY_CALIBRATION_STIMULUS_POINTS = 17,
    PLATMOD_PROPERTY_PRESENCE = 18,
    PLATMOD_PROPERTY_FAULTS = 19,
    PLATMOD_PROPERTY_WARNINGS = 20,
    PLATMOD_PROPERTY_LENS_CONFIGURATION_EXTENDED = 21,
    PLATMOD_PROPERTY_AMBIENT_LIGHT_LEVEL = 22,
};

enum platmod_stream_t : int32_t {
    // The values run 0 to 20 and then jump to 33. Subscriptions to PLATMOD_STREAM_CUSTOM are
    // further told apart by the stream_index that platmod_stream_custom_subscribe takes.
    PLATMOD_STREAM_CUSTOM = 0,
    PLATMOD_STREAM_HEAD_POSE = 1,
    PLATMOD_STREAM_LOW_FREQ_HEAD_POSITION = 2,
    PLATMOD_STREAM_LOW_FREQ_HEAD_ROTATION = 3,
    PLATMOD_STREAM_GAZE_POINT = 4,
    PLATMOD_STREAM_GAZE_ORIGIN = 5,
    PLATMOD_STREAM_EYE_POSITION_NORMALIZED = 6,
    PLATMOD_STREAM_ADVANCED_GAZE = 7,
    PLATMOD_STREAM_USER_PRESENCE = 8,
    PLATMOD_STREAM_WEARABLE_PUPIL_DIAMETER = 9,
    PLATMOD_STREAM_WEARABLE_PUPIL_POSITION = 10,
    PLATMOD_STREAM_WEARABLE_EYE_OPENNESS = 11,
    PLATMOD_STREAM_WEARABLE_GAZE_PER_EYE = 12,
    PLATMOD_STREAM_WEARABLE_GAZE_COMBINED = 13,
    PLATMOD_STREAM_IMAGE_COLLECTION = 14,
    PLATMOD_STREAM_MULTIPLE_FACES = 15,
    PLATMOD_STREAM_USER_POSITION_GUIDE_XY = 16,
    PLATMOD_STREAM_USER_POSITION_GUIDE_Z = 17,
    PLATMOD_STREAM_WEARABLE_LIMITED_IMAGE = 18,
    PLATMOD_STREAM_DIAGNOSTICS_IMAGE = 19,
    PLATMOD_STREAM_WEARABLE_FOVEATED_GAZE = 20,
    PLATMOD_STREAM_ABSOLUTE_EYE_OPENNESS = 33,
};

enum platmod_compound_stream_t : int32_t {
    // A report names each compound stream through a platmod_compound_stream_entry_t, which lists
    // up to 32 plain stream identifiers as its members.
    PLATMOD_COMPOUND_STREAM_WEARABLE = 0,
    PLATMOD_COMPOUND_STREAM_USER_POSITION_GUIDE = 1,
    PLATMOD_COMPOUND_STREAM_WEARABLE_ADVANCED = 2,
    PLATMOD_COMPOUND_STREAM_WEARABLE_CONSUMER = 3,
};

enum platmod_command_t : int32_t {
    // Command identifiers skip 12 and 13, so they cannot index a dense table either.
    PLATMOD_COMMAND_CALIBRATION_RETRIEVE = 0,
    PLATMOD_COMMAND_CALIBRATION_APPLY = 1,
    PLATMOD_COMMAND_CALIBRATION_CLEAR = 2,
    PLATMOD_COMMAND_CALIBRATION_START = 3,
    PLATMOD_COMMAND_CALIBRATION_STOP = 4,
    PLATMOD_COMMAND_COLLECT_DATA_2D = 5,
    PLATMOD_COMMAND_DISCARD_DATA_2D = 6,
    PLATMOD_COMMAND_COLLECT_DATA_3D = 7,
    PLATMOD_COMMAND_DISCARD_DATA_3D = 8,
    PLATMOD_COMMAND_COMPUTE_AND_APPLY = 9,
    PLATMOD_COMMAND_CUSTOM_COMMAND = 10,
    PLATMOD_COMMAND_TIMESTAMP_GET = 11,
    PLATMOD_COMMAND_DIAGNOSTIC_IMAGES_RETRIEVE = 14,
    PLATMOD_COMMAND_LOG_FILES_RETRIEVE = 15,
    PLATMOD_COMMAND_FACE_ID_ENROLL_CLEAR = 16,
    PLATMOD_COMMAND_FACE_ID_ENROLL = 17,
    PLATMOD_COMMAND_COLLECT_DATA_PER_EYE_2D = 18,
    PLATMOD_COMMAND_DISCARD_DATA_PER_EYE_2D = 19,
    PLATMOD_COMMAND_COMPUTE_AND_APPLY_PER_EYE = 20,
    PLATMOD_COMMAND_FORCE_FRAME_SEQUENCE = 21,
    PLATMOD_COMMAND_SET_ALGO_BOX_MODE = 22,
};

// ---- Creation and life cycle -----------------------------------------------

typedef void* (*platmod_alloc_fn)(void* user_data, size_t size);
// The module receives alloc_user_data as the first argument of both. embedded_create passes the
// API there, with wrappers over internal_api_alloc and internal_api_free.
typedef void (*platmod_free_fn)(void* user_data, void* block);

// embedded_create passes the API both as api and as alloc_user_data, along with the device's URL
// and identifier and a block it allocated itself. When platmod_create fails, that caller frees the
// block at once.
struct platmod_create_config_t {
    qarel_api_t* api;
    void* alloc_user_data;
    platmod_alloc_fn alloc;
    platmod_free_fn free;
    const char* url;        // fewer than 256 characters
    const char* device_id;  // fewer than 256 characters
    // This block stays owned by the caller. embedded_destroy frees it only after platmod_destroy,
    // since the module is built in it until then.
    void* memory;
    size_t memory_size;  // at least PLATMOD_MEMORY_SIZE
};

typedef void (*platmod_log_fn)(void* user_data, int32_t level, const char* text);
typedef void (*platmod_log_file_fn)(void* user_data, const char* name, const void* data, size_t size);

struct platmod_logging_t {
    platmod_log_fn log;
    // Receives a named file as a pointer and a byte count; the log callback gets the level as a
    // plain int32.
    platmod_log_file_fn get_log_file;
    void* user_data;
};

enum { PLATMOD_ID_LIST_CAPACITY = 256, PLATMOD_COMPOUND_MEMBER_CAPACITY = 32 };

// A counted list of 1,028 bytes: only the first `count` of the 256 slots hold identifiers.
struct platmod_id_list_t {
    int32_t ids[PLATMOD_ID_LIST_CAPACITY];
    int32_t count;
};

struct platmod_compound_stream_entry_t {
    // One of the platmod_compound_stream_t values, stored as a plain int32; `stream_count` says
    // how many of the 32 member slots are filled.
    int32_t compound_stream;
    int32_t streams[PLATMOD_COMPOUND_MEMBER_CAPACITY];
    int32_t stream_count;
};

struct platmod_device_info_t {
    // Fixed-width text fields: 5 of 256 bytes, 7 of 128 bytes, and unused_2 holding four 128-byte
    // entries, 2,176 bytes in all.
    char serial_number[256];
    char model[256];
    char generation[256];
    char firmware_version[256];
    char unused_1[128];
    char property_key_0[256];
    char unused_2[4][128];
    char property_key_3[128];
    char property_key_4[128];
};

struct platmod_xyz_t {
    float x;
    float y;
    float z;
};

// The tracker's mounting geometry, value for value.
struct platmod_mounting_geometry_t {
    uint32_t value;
    float scalar_1;
    float scalar_2;
    platmod_xyz_t point_1;
    platmod_xyz_t point_2;
};

enum platmod_form_factor_t : int32_t {
    // Carried as the int32 form_factor of a device report.
    PLATMOD_FORM_FACTOR_OTHER = 0,
    PLATMOD_FORM_FACTOR_HEAD_MOUNTED = 1,
    PLATMOD_FORM_FACTOR_SCREEN_BASED = 2,
};

// What a report tells of its device. This module sends "added" once, as it
// starts, and "described again" after each reconnect: the device may offer
// more or less than on its last connection.
enum platmod_device_change_kind_t : int32_t {
    PLATMOD_DEVICE_CHANGE_ADDED = 0,
    PLATMOD_DEVICE_CHANGE_REMOVED = 1,
    PLATMOD_DEVICE_CHANGE_DESCRIBED_AGAIN = 2,
};

// A copy of this record takes 43,484 bytes: seven counted lists of 1,028 bytes, 256 compound
// entries of 132 bytes, 2,176 bytes of device information, and small fields for the rest. The
// callback gets it by pointer.
struct platmod_device_list_changed_data_t {
    // Holds a platmod_device_change_kind_t. After DESCRIBED_AGAIN, the lists describe the device
    // as it reconnected, and they may be longer or shorter than the last ones.
    int32_t change_kind;  // platmod_device_change_kind_t
    int32_t firmware_upgrading;
    char device_id[256];
    int32_t lists_valid;
    platmod_id_list_t readable_properties;
    platmod_id_list_t settable_properties;
    platmod_id_list_t subscribable_properties;
    platmod_id_list_t enumerable_properties;
    platmod_id_list_t streams;
    platmod_id_list_t commands;
    platmod_compound_stream_entry_t compound_streams[256];
    int32_t compound_stream_count;
    platmod_id_list_t spare;
    int32_t device_info_valid;
    platmod_device_info_t device_info;
    int32_t mounting_geometry_valid;
    platmod_mounting_geometry_t mounting_geometry;
    int32_t form_factor;
};

// Receives the module, the device's handle (0 for its single device) and the report; the comment
// on platmod_start sets how long the callback and its user data must last.
typedef void (*platmod_device_list_changed_fn)(platmod_t* platmod, platmod_device_handle_t handle,
                                               const platmod_device_list_changed_data_t* data,
                                               void* user_data);

// embedded_create zeroes the identifier buffer before platmod_get_uuid and treats a result of 0 as
// an internal error.
int platmod_get_api_version(void);
// Writes the build text into a buffer of 256 bytes.
platmod_error_t platmod_get_build_version(platmod_t* platmod, char* buffer);
// A fresh random identifier, cut to the buffer; always 1.
int platmod_get_uuid(char* buffer, size_t size);

// On success *out holds the module, and embedded_create keeps it in the device. On failure it
// returns the memory block and goes on without a module.
platmod_error_t platmod_create(platmod_t** out, const platmod_create_config_t* config);
// The callback hears the device's report before the start returns, and again
// within each successful platmod_reconnect: it and its user data must last
// until the module stops.
platmod_error_t platmod_start(platmod_t* platmod, platmod_device_list_changed_fn callback,
                              void* user_data, int unused, platmod_logging_t logging);
platmod_error_t platmod_stop(platmod_t* platmod);
// embedded_destroy calls this after destroying the service, and it frees the module's block only
// after this returns.
platmod_error_t platmod_destroy(platmod_t* platmod);
// The invalid handle has all 64 bits set (18,446,744,073,709,551,615); as the handle comment says,
// 0 is the only valid one.
platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t* platmod);
bool platmod_is_valid_device_handle(platmod_t* platmod, platmod_device_handle_t handle);

// ---- Pump and wait objects -------------------------------------------------

struct transport_wait_object_t;

// Filled by platmod_get_wait_objects. services_wait stays NULL when there is no services link, so
// any code that waits on it must check for NULL first.
struct platmod_transports_t {
    transport_wait_object_t* client_wait;
    transport_wait_object_t* call_pending_wait;
    transport_wait_object_t* call_done_wait;
    transport_wait_object_t* data_arrived_wait;
    transport_wait_object_t* services_wait;  // NULL without a services link
    bool lock_taken;
};

// The offset a caller estimating from arrival gives while it has no row yet.
constexpr int64_t PLATMOD_OFFSET_UNKNOWN = INT64_MAX;
// Takes what the device sent and hands the rows to their subscribers, their
// system stamps the device's plus time_offset_us. After platmod_take_arrival
// in the same step, the offset is an estimate from arrival: rows that come in
// between are stamped by the least of it and their own (host receipt time -
// device stamp), and PLATMOD_OFFSET_UNKNOWN, no estimate yet, takes theirs
// alone; otherwise it stands for 0.
platmod_error_t platmod_process(platmod_t* platmod, int64_t time_offset_us);
int platmod_data_in_buffer(platmod_t* platmod);
void platmod_clear_buffers(platmod_t* platmod);
int platmod_get_wait_objects(platmod_t* platmod, platmod_transports_t* transports);
void platmod_release_wait_objects(platmod_t* platmod);
// When it succeeds, the platmod_start callback hears the device again with DESCRIBED_AGAIN;
// platmod_device_link_lost points to this call as the way to restore a lost link.
platmod_error_t platmod_reconnect(platmod_t* platmod);
// Whether the device's link is gone (see tracker_main_link_lost): a request
// that failed with PLATMOD_ERROR_CONNECTION_FAILED while it is gone failed
// for the link, not by the device's refusal, and a reconnect is what mends
// it. Takes no lock; true for a NULL module.
bool platmod_device_link_lost(const platmod_t* platmod);
// Whether the device answered the last request made of it, where the
// calling thread made it (see tracker_answered_last_request): a request that
// failed with PLATMOD_ERROR_CONNECTION_FAILED while it did was the device's
// refusal, not a device that stopped answering nor a lost link. Takes no
// lock; false for a NULL module.
bool platmod_device_answered(const platmod_t* platmod);
// Whether the device's clock left the last exchange made of it unanswered
// (see tracker_clock_unanswered): the set-up's own at a connection, or a
// client's since. Takes no lock; false for a NULL module.
bool platmod_device_clock_unanswered(const platmod_t* platmod);
// Lets the tracker client process what is pending, then gives the least of
// (host receipt time - device stamp) over the rows stamped by the device's
// clock that the module took since the last call: false when it took none.
// What a clock that has not answered is estimated from; called where
// platmod_process would be, before it, with the estimate then given to it.
bool platmod_take_arrival(platmod_t* platmod, int64_t* least_gap_us);

// ---- Property values -------------------------------------------------------

struct platmod_display_area_t {
    // Three corners, each an x, y, z triple of floats; the enumeration identifies this property as
    // PLATMOD_PROPERTY_DISPLAY_AREA.
    platmod_xyz_t top_left;
    platmod_xyz_t top_right;
    platmod_xyz_t bottom_left;
};

struct platmod_track_box_t {
    platmod_xyz_t corners[8];
};

struct platmod_lens_configuration_t {
    platmod_xyz_t left;
    platmod_xyz_t right;
};

enum platmod_enabled_eye_t : int32_t {
    // The per-eye calibration commands take one of these values, and some of them also write one
    // back through out_eye.
    PLATMOD_ENABLED_EYE_LEFT = 0,
    PLATMOD_ENABLED_EYE_RIGHT = 1,
    PLATMOD_ENABLED_EYE_BOTH = 2,
};

struct platmod_faults_t {
    // Fixed 512-byte texts; the get calls fill them, and the subscription callbacks receive them
    // by pointer.
    char text[512];
};
struct platmod_warnings_t {
    char text[512];
};

// platmod_device_name_t* points to the whole 64-byte array, so callers pass the address of the
// array itself to get and set.
typedef char platmod_device_name_t[64];

// Records of properties the legacy module never serves; the embedded service
// copies them member by member in this order, up to these capacities.
struct platmod_hardware_unit_t {
    int32_t ids[3];
    double values_a[3];
    double values_b[6];
    double values_c[6];
    double values_d[3];
    int32_t ids_2[3];
    // Says how many of the 64 entries in list hold values.
    int32_t list_count;
    double list[64];
    double values_e[7];
};
struct platmod_hardware_configuration_t {
    // unit_count counts the filled slots among units (at most 4), and item_count counts the filled
    // triples among items (at most 40).
    int32_t unit_count;
    platmod_hardware_unit_t units[4];
    int32_t item_count;
    double items[40][3];
    int32_t value;  // 0, 1 or 2
};

// The face-identification calls return 3 on this module, so these values only ever come from a
// device route that serves them.
typedef int32_t platmod_face_id_status_t;  // 0 to 4
struct platmod_face_id_parameters_t {
    uint32_t value;
};

struct platmod_display_id_t {
    char text[256];
};

// Property notifications that carry a time and a state of 0, 1 or 2.
struct platmod_presence_t {
    int64_t timestamp_us;
    int32_t value;
};
struct platmod_ambient_light_level_t {
    int64_t timestamp_us;
    int32_t value;
};

struct platmod_lens_configuration_extended_t {
    float values[12];
};

struct platmod_calibration_stimulus_point_t {
    float position[3];
    uint32_t value_1;
    float point_1[2];
    uint32_t value_2;
    float point_2[2];
};
struct platmod_calibration_stimulus_points_t {
    // Says how many of the 32 points are filled.
    int32_t count;
    platmod_calibration_stimulus_point_t points[32];
};

// Boolean callbacks receive 0 or 1, as platmod_bool_t promises. The frequency callback receives
// whole hertz as uint32, while the frequency receiver, get and set use float.
typedef void (*platmod_bool_callback_t)(platmod_bool_t value, void* user_data);
typedef void (*platmod_int_callback_t)(int32_t value, void* user_data);
typedef void (*platmod_display_area_callback_t)(const platmod_display_area_t* value, void* user_data);
typedef void (*platmod_track_box_callback_t)(const platmod_track_box_t* value, void* user_data);
typedef void (*platmod_enabled_eye_callback_t)(platmod_enabled_eye_t value, void* user_data);
typedef void (*platmod_frequency_callback_t)(uint32_t hertz, void* user_data);
typedef void (*platmod_faults_callback_t)(const platmod_faults_t* value, void* user_data);
typedef void (*platmod_warnings_callback_t)(const platmod_warnings_t* value, void* user_data);
typedef void (*platmod_frequency_receiver_t)(float hertz, void* user_data);
typedef void (*platmod_data_receiver_t)(const void* data, size_t size, void* user_data);
typedef void (*platmod_face_id_state_callback_t)(platmod_face_id_status_t status,
                                                 const platmod_face_id_parameters_t* parameters, void* user_data);
typedef void (*platmod_face_id_parameters_callback_t)(const platmod_face_id_parameters_t* value, void* user_data);
typedef void (*platmod_display_id_callback_t)(const platmod_display_id_t* value, void* user_data);
typedef void (*platmod_presence_callback_t)(const platmod_presence_t* value, void* user_data);
typedef void (*platmod_ambient_light_level_callback_t)(const platmod_ambient_light_level_t* value, void* user_data);

// Every per-device call begins with the module and the device's handle; the macro is undefined
// after the last command.
#define PLATMOD_HANDLE_ARGS platmod_t *platmod, platmod_device_handle_t handle

// The get, set, subscribe and unsubscribe calls follow one pattern. A get writes *out. A set takes
// the value. A subscribe registers a callback with its user data, and an unsubscribe names only
// the property. Not every property offers all four.
platmod_error_t platmod_property_display_area_get(PLATMOD_HANDLE_ARGS, platmod_display_area_t* out);
platmod_error_t platmod_property_display_area_set(PLATMOD_HANDLE_ARGS, const platmod_display_area_t* value);
platmod_error_t platmod_property_display_area_subscribe(PLATMOD_HANDLE_ARGS, platmod_display_area_callback_t callback, void* user_data);
platmod_error_t platmod_property_display_area_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_track_box_get(PLATMOD_HANDLE_ARGS, platmod_track_box_t* out);
platmod_error_t platmod_property_track_box_subscribe(PLATMOD_HANDLE_ARGS, platmod_track_box_callback_t callback, void* user_data);
platmod_error_t platmod_property_track_box_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_device_paused_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out);
platmod_error_t platmod_property_device_paused_set(PLATMOD_HANDLE_ARGS, platmod_bool_t value);
platmod_error_t platmod_property_device_paused_subscribe(PLATMOD_HANDLE_ARGS, platmod_bool_callback_t callback, void* user_data);
platmod_error_t platmod_property_device_paused_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_device_name_get(PLATMOD_HANDLE_ARGS, platmod_device_name_t* out);
platmod_error_t platmod_property_device_name_set(PLATMOD_HANDLE_ARGS, const platmod_device_name_t* value);

platmod_error_t platmod_property_lens_configuration_get(PLATMOD_HANDLE_ARGS, platmod_lens_configuration_t* out);
platmod_error_t platmod_property_lens_configuration_set(PLATMOD_HANDLE_ARGS, const platmod_lens_configuration_t* value);

platmod_error_t platmod_property_calibration_active_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out);
platmod_error_t platmod_property_calibration_active_subscribe(PLATMOD_HANDLE_ARGS, platmod_bool_callback_t callback, void* user_data);
platmod_error_t platmod_property_calibration_active_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_calibration_id_get(PLATMOD_HANDLE_ARGS, int32_t* out);
platmod_error_t platmod_property_calibration_id_subscribe(PLATMOD_HANDLE_ARGS, platmod_int_callback_t callback, void* user_data);
platmod_error_t platmod_property_calibration_id_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_remote_wake_active_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out);
platmod_error_t platmod_property_remote_wake_active_set(PLATMOD_HANDLE_ARGS, platmod_bool_t value);

platmod_error_t platmod_property_power_save_active_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out);
platmod_error_t platmod_property_power_save_active_set(PLATMOD_HANDLE_ARGS, platmod_bool_t value);
platmod_error_t platmod_property_power_save_active_subscribe(PLATMOD_HANDLE_ARGS, platmod_bool_callback_t callback, void* user_data);
platmod_error_t platmod_property_power_save_active_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_advanced_gaze_output_frequency_get(PLATMOD_HANDLE_ARGS, float* out);
platmod_error_t platmod_property_advanced_gaze_output_frequency_set(PLATMOD_HANDLE_ARGS, float value);
// Hands each frequency to the receiver as a float, together with the given user data.
platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(PLATMOD_HANDLE_ARGS, platmod_frequency_receiver_t receiver, void* user_data);
platmod_error_t platmod_property_advanced_gaze_output_frequency_subscribe(PLATMOD_HANDLE_ARGS, platmod_frequency_callback_t callback, void* user_data);
platmod_error_t platmod_property_advanced_gaze_output_frequency_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_hardware_configuration_get(PLATMOD_HANDLE_ARGS, platmod_hardware_configuration_t* out);

platmod_error_t platmod_property_enabled_eye_get(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_t* out);
platmod_error_t platmod_property_enabled_eye_set(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_t value);
platmod_error_t platmod_property_enabled_eye_subscribe(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_callback_t callback, void* user_data);
platmod_error_t platmod_property_enabled_eye_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_exclusive_mode_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out);
platmod_error_t platmod_property_exclusive_mode_set(PLATMOD_HANDLE_ARGS, platmod_bool_t value);
platmod_error_t platmod_property_exclusive_mode_subscribe(PLATMOD_HANDLE_ARGS, platmod_bool_callback_t callback, void* user_data);
platmod_error_t platmod_property_exclusive_mode_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_faults_get(PLATMOD_HANDLE_ARGS, platmod_faults_t* out);
platmod_error_t platmod_property_faults_subscribe(PLATMOD_HANDLE_ARGS, platmod_faults_callback_t callback, void* user_data);
platmod_error_t platmod_property_faults_unsubscribe(PLATMOD_HANDLE_ARGS);

platmod_error_t platmod_property_warnings_get(PLATMOD_HANDLE_ARGS, platmod_warnings_t* out);
platmod_error_t platmod_property_warnings_subscribe(PLATMOD_HANDLE_ARGS, platmod_warnings_callback_t callback, void* user_data);
platmod_error_t platmod_property_warnings_unsubscribe(PLATMOD_HANDLE_ARGS);

// Properties the legacy module never serves: they return 3.
platmod_error_t platmod_property_lens_configuration_extended_get(PLATMOD_HANDLE_ARGS, platmod_lens_configuration_extended_t* out);
platmod_error_t platmod_property_lens_configuration_extended_set(PLATMOD_HANDLE_ARGS, const platmod_lens_configuration_extended_t* value);
platmod_error_t platmod_property_face_id_status_get(PLATMOD_HANDLE_ARGS, platmod_face_id_status_t* out);
platmod_error_t platmod_property_face_id_status_subscribe(PLATMOD_HANDLE_ARGS, platmod_face_id_state_callback_t callback, void* user_data);
platmod_error_t platmod_property_face_id_status_unsubscribe(PLATMOD_HANDLE_ARGS);
platmod_error_t platmod_property_face_id_parameters_get(PLATMOD_HANDLE_ARGS, platmod_face_id_parameters_t* out);
platmod_error_t platmod_property_face_id_parameters_set(PLATMOD_HANDLE_ARGS, const platmod_face_id_parameters_t* value);
platmod_error_t platmod_property_face_id_parameters_subscribe(PLATMOD_HANDLE_ARGS, platmod_face_id_parameters_callback_t callback, void* user_data);
platmod_error_t platmod_property_face_id_parameters_unsubscribe(PLATMOD_HANDLE_ARGS);
platmod_error_t platmod_property_display_id_get(PLATMOD_HANDLE_ARGS, platmod_display_id_t* out);
platmod_error_t platmod_property_display_id_set(PLATMOD_HANDLE_ARGS, const platmod_display_id_t* value);
platmod_error_t platmod_property_display_id_subscribe(PLATMOD_HANDLE_ARGS, platmod_display_id_callback_t callback, void* user_data);
platmod_error_t platmod_property_display_id_unsubscribe(PLATMOD_HANDLE_ARGS);
platmod_error_t platmod_property_calibration_stimulus_points_get(PLATMOD_HANDLE_ARGS, platmod_calibration_stimulus_points_t* out);
platmod_error_t platmod_property_presence_subscribe(PLATMOD_HANDLE_ARGS, platmod_presence_callback_t callback, void* user_data);
platmod_error_t platmod_property_presence_unsubscribe(PLATMOD_HANDLE_ARGS);
platmod_error_t platmod_property_ambient_light_level_subscribe(PLATMOD_HANDLE_ARGS, platmod_ambient_light_level_callback_t callback, void* user_data);
platmod_error_t platmod_property_ambient_light_level_unsubscribe(PLATMOD_HANDLE_ARGS);

// ---- Stream records --------------------------------------------------------

struct platmod_stream_gaze_point_t {
    int64_t timestamp_us;
    // A platmod_bool_t, so 0 or 1 as delivered.
    platmod_bool_t validity;
    float x;
    float y;
};

struct platmod_eye_xyz_t {
    // Each eye's validity comes with its own coordinates, 16 bytes per eye.
    platmod_bool_t validity;
    float x;
    float y;
    float z;
};

struct platmod_stream_gaze_origin_t {
    int64_t timestamp_us;
    platmod_eye_xyz_t left;
    platmod_eye_xyz_t right;
};
// Eye positions share the gaze-origin layout: the stamp, then the left eye, then the right eye.
typedef platmod_stream_gaze_origin_t platmod_stream_eye_position_normalized_t;

struct platmod_advanced_gaze_eye_t {
    // 80 bytes per eye (four validated triples, a display point and the pupil pair), which makes
    // 168 bytes per record.
    platmod_eye_xyz_t gaze_origin;
    platmod_eye_xyz_t eye_position_normalized;
    platmod_eye_xyz_t gaze_point_user;
    float gaze_point_display_x;
    float gaze_point_display_y;
    platmod_eye_xyz_t eyeball_centre;
    platmod_bool_t pupil_validity;
    float pupil_diameter;
};

struct platmod_stream_advanced_gaze_t {
    int64_t timestamp_us;
    platmod_advanced_gaze_eye_t left;
    platmod_advanced_gaze_eye_t right;
};

struct platmod_stream_absolute_eye_openness_t {
    int64_t timestamp_us;
    platmod_bool_t left_validity;
    float left_openness;
    platmod_bool_t right_validity;
    float right_openness;
};

struct platmod_stream_user_presence_t {
    int64_t timestamp_us;
    int32_t presence;  // 0 undetermined, 1 away, 2 present
};

struct platmod_stream_head_pose_t {
    int64_t timestamp_us;
    platmod_bool_t position_validity;
    platmod_xyz_t position;
    // The position has one validity flag, while the rotation has a flag for each of its three
    // components.
    platmod_bool_t rotation_validity[3];
    platmod_xyz_t rotation;
};

// 256 bytes, zeroed before filling.
struct platmod_compound_stream_wearable_t {
    uint8_t bytes[256];
};

struct platmod_stream_custom_t {
    // The index given at platmod_stream_custom_subscribe; payload_size gives the byte count at
    // payload.
    int32_t stream_index;
    uint32_t payload_size;
    const void* payload;
};

struct platmod_image_region_t {
    int32_t values[9];
};

struct platmod_led_configuration_t {
    int32_t values[4];
};

// 1,464 bytes: the tracker's image-collection row, then the payload.
struct platmod_stream_image_collection_t {
    // The row takes 1,444 bytes; 4 bytes of padding follow so that payload_size sits at offset
    // 1448, and payload sits at 1456.
    int64_t timestamp_us;
    int32_t header[6];
    int32_t region_count;
    platmod_image_region_t regions[10];
    int32_t further[5];
    int32_t led_entry_count;
    platmod_led_configuration_t led_entries[64];
    uint64_t payload_size;
    const void* payload;
};

struct platmod_diagnostics_image_region_t {
    int32_t values[7];
};

struct platmod_stream_diagnostics_image_t {
    int64_t timestamp_us;
    int32_t bits_per_pixel;
    int32_t spare_bits_per_pixel;
    // Says how many of the 4 region slots are used; image_size gives the byte count at pixels.
    int32_t region_count;
    platmod_diagnostics_image_region_t regions[4];
    int32_t image_type;
    uint32_t image_size;
    const void* pixels;
};

// Records of streams the legacy module never serves, in the order the
// embedded service copies them, with its capacities.
struct platmod_valid_xy_t {
    platmod_bool_t validity;
    float x;
    float y;
};
struct platmod_valid_value_t {
    platmod_bool_t validity;
    float value;
};

struct platmod_stream_head_position_t {
    int64_t timestamp_us;
    platmod_bool_t validity;
    platmod_xyz_t position;
};
struct platmod_stream_head_rotation_t {
    int64_t timestamp_us;
    platmod_bool_t validity;
    platmod_xyz_t rotation;
};

struct platmod_stream_proximity_data_collection_t {
    int64_t timestamp_us;
    uint32_t values[3];
};

struct platmod_face_t {
    float box[4];
    uint32_t value;
    int32_t state;  // 0, 1 or 2
};
struct platmod_stream_multiple_faces_t {
    int64_t timestamp_us;
    platmod_bool_t validity;
    // Says how many of the 64 face slots are filled.
    int32_t face_count;
    platmod_face_t faces[64];
};

struct platmod_stream_wearable_limited_image_t {
    int64_t timestamp_us;
    uint32_t info_1;
    uint32_t info_2[2];
    uint64_t image_size;
    const void* image_data;
    uint32_t info_3[2];
    uint64_t second_size;
    const void* second_data;
};

struct platmod_stream_wearable_foveated_gaze_t {
    int64_t timestamp_us;
    int32_t tracking_state;  // 0, 1 or 2
    float vector_1[3];
    float vector_2[3];
    float vector_3[3];
    uint32_t value;
};

// Validities here are flags: any value but 0 is valid.
struct platmod_stream_wearable_entrance_pupil_position_t {
    int64_t timestamp_us;
    platmod_eye_xyz_t left;
    platmod_eye_xyz_t right;
};

struct platmod_stream_camera_image_t {
    int64_t timestamp_us;
    uint32_t image_info[4];
    uint64_t image_size;
    const void* image_data;
};
typedef platmod_stream_camera_image_t platmod_stream_primary_camera_image_t;
typedef platmod_stream_camera_image_t platmod_stream_secondary_camera_image_t;

struct platmod_wearable_image_region_t {
    uint32_t values[5];
};
struct platmod_stream_wearable_image_t {
    int64_t timestamp_us;
    uint32_t image_info;
    uint32_t image_extra;
    int32_t region_count;
    platmod_wearable_image_region_t regions[4];
    uint64_t image_size;
    const void* image_data;
};
typedef platmod_stream_wearable_image_t platmod_stream_wearable_diagnostics_image_t;

typedef platmod_stream_gaze_point_t platmod_stream_remote_gaze_point_responsive_combined_t;

struct platmod_device_log_entry_t {
    uint64_t stamp;
    const char* text;
};
struct platmod_stream_device_log_group_t {
    // Says how many of the 100 entries are filled; each carries its stamp and a pointer to its
    // text.
    int32_t entry_count;
    platmod_device_log_entry_t entries[100];
};

struct platmod_compound_stream_user_position_guide_t {
    int64_t timestamp_us;
    platmod_eye_xyz_t left;
    platmod_eye_xyz_t right;
};

struct platmod_wearable_consumer_eye_t {
    platmod_valid_xy_t section_1;
    platmod_valid_xy_t section_2;
    uint32_t flag_1;
    uint32_t flag_2;
};
struct platmod_compound_stream_wearable_consumer_t {
    int64_t timestamp_us;
    platmod_wearable_consumer_eye_t left;
    platmod_wearable_consumer_eye_t right;
    platmod_eye_xyz_t combined_1;
    platmod_eye_xyz_t combined_2;
    platmod_valid_value_t combined_scalar;
    platmod_bool_t validity_1;
    platmod_bool_t validity_2;
};

struct platmod_wearable_advanced_eye_t {
    platmod_eye_xyz_t vector_1;
    platmod_eye_xyz_t vector_2;
    platmod_valid_value_t scalar;
    platmod_valid_xy_t point_1;
    platmod_valid_xy_t point_2;
    uint32_t flag_1;
    uint32_t flag_2;
};
struct platmod_compound_stream_wearable_advanced_t {
    int64_t timestamp_us;
    platmod_wearable_advanced_eye_t left;
    platmod_wearable_advanced_eye_t right;
    platmod_eye_xyz_t combined_1;
    platmod_eye_xyz_t combined_2;
    platmod_valid_value_t combined_scalar;
    platmod_bool_t validity_1;
    platmod_bool_t validity_2;
};

// Each use declares three things from one family name: stream_head_pose gives
// platmod_stream_head_pose_callback_t, platmod_stream_head_pose_subscribe and
// platmod_stream_head_pose_unsubscribe. The macro is undefined after its last use.
#define PLATMOD_STREAM_FAMILY(name, record)                                                         \
    typedef void (*platmod_##name##_callback_t)(const record* data, void* user_data);               \
    platmod_error_t platmod_##name##_subscribe(PLATMOD_HANDLE_ARGS, platmod_##name##_callback_t callback, \
                                               void* user_data);                                     \
    platmod_error_t platmod_##name##_unsubscribe(PLATMOD_HANDLE_ARGS);

// Every family below passes its record to the callback by pointer together with the subscriber's
// user data.
PLATMOD_STREAM_FAMILY(stream_gaze_point, platmod_stream_gaze_point_t)
PLATMOD_STREAM_FAMILY(stream_gaze_origin, platmod_stream_gaze_origin_t)
PLATMOD_STREAM_FAMILY(stream_eye_position_normalized, platmod_stream_eye_position_normalized_t)
PLATMOD_STREAM_FAMILY(stream_advanced_gaze, platmod_stream_advanced_gaze_t)
PLATMOD_STREAM_FAMILY(stream_absolute_eye_openness, platmod_stream_absolute_eye_openness_t)
PLATMOD_STREAM_FAMILY(stream_user_presence, platmod_stream_user_presence_t)
PLATMOD_STREAM_FAMILY(stream_head_pose, platmod_stream_head_pose_t)
PLATMOD_STREAM_FAMILY(compound_stream_wearable, platmod_compound_stream_wearable_t)
PLATMOD_STREAM_FAMILY(stream_image_collection, platmod_stream_image_collection_t)
PLATMOD_STREAM_FAMILY(stream_diagnostics_image, platmod_stream_diagnostics_image_t)
// Streams the legacy module never serves: they return 3.
PLATMOD_STREAM_FAMILY(stream_low_freq_head_position, platmod_stream_head_position_t)
PLATMOD_STREAM_FAMILY(stream_low_freq_head_rotation, platmod_stream_head_rotation_t)
PLATMOD_STREAM_FAMILY(stream_proximity_data_collection, platmod_stream_proximity_data_collection_t)
PLATMOD_STREAM_FAMILY(stream_multiple_faces, platmod_stream_multiple_faces_t)
PLATMOD_STREAM_FAMILY(stream_wearable_limited_image, platmod_stream_wearable_limited_image_t)
PLATMOD_STREAM_FAMILY(stream_wearable_foveated_gaze, platmod_stream_wearable_foveated_gaze_t)
PLATMOD_STREAM_FAMILY(stream_wearable_entrance_pupil_position, platmod_stream_wearable_entrance_pupil_position_t)
PLATMOD_STREAM_FAMILY(stream_primary_camera_image, platmod_stream_primary_camera_image_t)
PLATMOD_STREAM_FAMILY(stream_secondary_camera_image, platmod_stream_secondary_camera_image_t)
PLATMOD_STREAM_FAMILY(stream_wearable_diagnostics_image, platmod_stream_wearable_diagnostics_image_t)
PLATMOD_STREAM_FAMILY(stream_wearable_image, platmod_stream_wearable_image_t)
PLATMOD_STREAM_FAMILY(stream_remote_gaze_point_responsive_combined, platmod_stream_remote_gaze_point_responsive_combined_t)
PLATMOD_STREAM_FAMILY(stream_device_log, platmod_stream_device_log_group_t)
PLATMOD_STREAM_FAMILY(compound_stream_user_position_guide, platmod_compound_stream_user_position_guide_t)
PLATMOD_STREAM_FAMILY(compound_stream_wearable_consumer, platmod_compound_stream_wearable_consumer_t)
PLATMOD_STREAM_FAMILY(compound_stream_wearable_advanced, platmod_compound_stream_wearable_advanced_t)
#undef PLATMOD_STREAM_FAMILY

typedef void (*platmod_stream_custom_callback_t)(const platmod_stream_custom_t* data, void* user_data);
// Subscription and unsubscription both take stream_index, so several custom streams under
// PLATMOD_STREAM_CUSTOM are kept apart.
platmod_error_t platmod_stream_custom_subscribe(PLATMOD_HANDLE_ARGS, int32_t stream_index,
                                                platmod_stream_custom_callback_t callback, void* user_data);
platmod_error_t platmod_stream_custom_unsubscribe(PLATMOD_HANDLE_ARGS, int32_t stream_index);

// ---- Commands --------------------------------------------------------------

// The lists the retrieve commands hand to their receivers, valid during the
// call; the embedded service copies each entry's data.
struct platmod_diagnostic_image_t {
    const void* data;
    uint64_t data_size;
    // 9 characters plus the terminator; a list holds up to 32 images.
    char name[10];  // at most 9 characters
};
struct platmod_diagnostic_image_list_t {
    int32_t count;
    platmod_diagnostic_image_t images[32];
};
struct platmod_log_file_t {
    // 255 characters plus the terminator; a list holds up to 16 files.
    char name[256];  // at most 255 characters
    const void* data;
    uint64_t data_size;
};
struct platmod_log_file_list_t {
    int32_t count;
    platmod_log_file_t logs[16];
};
typedef void (*platmod_diagnostic_images_receiver_t)(const platmod_diagnostic_image_list_t* list, void* user_data);
typedef void (*platmod_log_files_receiver_t)(const platmod_log_file_list_t* list, void* user_data);

// The point commands give 2D points as (x, y) and 3D points as (x, y, z) floats, with collect and
// discard taking the same form.
platmod_error_t platmod_command_calibration_start(PLATMOD_HANDLE_ARGS);
platmod_error_t platmod_command_calibration_stop(PLATMOD_HANDLE_ARGS);
platmod_error_t platmod_command_calibration_clear(PLATMOD_HANDLE_ARGS);
platmod_error_t platmod_command_calibration_collect_data_2d(PLATMOD_HANDLE_ARGS, float x, float y);
platmod_error_t platmod_command_calibration_discard_data_2d(PLATMOD_HANDLE_ARGS, float x, float y);
platmod_error_t platmod_command_calibration_collect_data_3d(PLATMOD_HANDLE_ARGS, float x, float y, float z);
platmod_error_t platmod_command_calibration_discard_data_3d(PLATMOD_HANDLE_ARGS, float x, float y, float z);
platmod_error_t platmod_command_calibration_compute_and_apply(PLATMOD_HANDLE_ARGS);
// The eye to collect for goes in, and out_eye receives a platmod_enabled_eye_t from the module.
platmod_error_t platmod_command_calibration_collect_data_per_eye_2d(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_t eye,
                                                                    platmod_enabled_eye_t* out_eye, float x, float y);
platmod_error_t platmod_command_calibration_discard_data_per_eye_2d(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_t eye,
                                                                    float x, float y);
platmod_error_t platmod_command_calibration_compute_and_apply_per_eye(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_t* out_eye);
// Retrieval hands bytes to a platmod_data_receiver_t along with its user data; apply takes a
// pointer and a byte count.
platmod_error_t platmod_command_calibration_retrieve(PLATMOD_HANDLE_ARGS, platmod_data_receiver_t receiver, void* user_data);
platmod_error_t platmod_command_calibration_apply(PLATMOD_HANDLE_ARGS, const void* data, size_t size);
// Sends the command number with a block of `size` bytes, and any answer arrives through the
// receiver.
platmod_error_t platmod_command_custom_command(PLATMOD_HANDLE_ARGS, int32_t command, const void* data, size_t size,
                                               platmod_data_receiver_t receiver, void* user_data);
// Writes the device's time, in microseconds, to *out_us.
platmod_error_t platmod_command_timestamp_get(PLATMOD_HANDLE_ARGS, int64_t* out_us);
platmod_error_t platmod_command_force_frame_sequence(PLATMOD_HANDLE_ARGS, int32_t first, int32_t second);
platmod_error_t platmod_command_set_algo_box_mode(PLATMOD_HANDLE_ARGS, int32_t mode);
platmod_error_t platmod_command_diagnostic_images_retrieve(PLATMOD_HANDLE_ARGS, platmod_diagnostic_images_receiver_t receiver,
                                                          void* user_data);
platmod_error_t platmod_command_log_files_retrieve(PLATMOD_HANDLE_ARGS, platmod_log_files_receiver_t receiver, void* user_data);
platmod_error_t platmod_command_face_id_enroll_clear(PLATMOD_HANDLE_ARGS, const uint32_t* value);
// Writes the result of the enrollment through out_status; like the face-identification properties,
// it answers on the device's own terms.
platmod_error_t platmod_command_face_id_enroll(PLATMOD_HANDLE_ARGS, uint32_t value, uint32_t* out_status);

#undef PLATMOD_HANDLE_ARGS

}  // extern "C"
