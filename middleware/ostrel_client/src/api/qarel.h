// The low-level qarel_ interface of the eye-tracker client library: plain
// records and free functions, every call inside one API context.
#pragma once

#include <cstddef>
#include <cstdint>

// Errors, API context and devices.

enum qarel_error_t : uint32_t {
    // No enumerator has the value 2, so a table indexed by error value, or a switch that assumes a
    // dense range, must allow for the gap.
    QAREL_ERROR_NO_ERROR = 0,
    QAREL_ERROR_INTERNAL = 1,
    // Every legacy-only operation returns this on a platform-runtime device, as does
    // qarel_set_display_info and each sync port call on any device that is not legacy.
    QAREL_ERROR_NOT_SUPPORTED = 3,
    QAREL_ERROR_NOT_AVAILABLE = 4,
    // After qarel_device_interrupt, the request already waiting and each later one on that device
    // end with this value. Retrying is pointless; the device still has to be passed to
    // qarel_device_destroy.
    QAREL_ERROR_CONNECTION_FAILED = 5,
    // qarel_wait_for_callbacks returns this when its 100 ms pass with no data, so a pump loop can
    // treat it as an idle tick rather than a failure and simply call again.
    QAREL_ERROR_TIMED_OUT = 6,
    QAREL_ERROR_ALLOCATION_FAILED = 7,
    QAREL_ERROR_INVALID_PARAMETER = 8,
    QAREL_ERROR_CALIBRATION_ALREADY_STARTED = 9,
    QAREL_ERROR_CALIBRATION_NOT_STARTED = 10,
    QAREL_ERROR_ALREADY_SUBSCRIBED = 11,
    QAREL_ERROR_NOT_SUBSCRIBED = 12,
    QAREL_ERROR_OPERATION_FAILED = 13,
    QAREL_ERROR_CONFLICTING_API_INSTANCES = 14,
    QAREL_ERROR_CALIBRATION_BUSY = 15,
    // Every entry point returns this while a command, enumeration or data receiver runs inside its
    // library call. Such a receiver must not call into the library; it should copy what it needs
    // and act after the outer call returns.
    QAREL_ERROR_CALLBACK_IN_PROGRESS = 16,
    QAREL_ERROR_TOO_MANY_SUBSCRIBERS = 17,
    QAREL_ERROR_CONNECTION_FAILED_DRIVER = 18,
    QAREL_ERROR_UNAUTHORIZED = 19,
    QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS = 20,
};

// The levels run 0 to 4 without gaps, so a value outside that range names no level.
enum qarel_log_level_t : int32_t {
    QAREL_LOG_LEVEL_ERROR = 0,
    QAREL_LOG_LEVEL_WARN = 1,
    QAREL_LOG_LEVEL_INFO = 2,
    QAREL_LOG_LEVEL_DEBUG = 3,
    QAREL_LOG_LEVEL_TRACE = 4,
};

// Both functions are called from whichever thread calls the library.
struct qarel_custom_alloc_t {
    // Both function pointers take a context as their first parameter, so one allocator state can
    // back them. Because they run on whichever thread calls the library, that state must cope with
    // calls from several threads.
    void* context;
    void* (*malloc_func)(void* context, size_t size);
    void (*free_func)(void* context, void* block);
};

// The text is valid only during the call.
struct qarel_custom_log_t {
    // The log function gets this context first and a qarel_log_level_t second, so one sink can
    // filter by level without any global state.
    void* context;
    void (*log_func)(void* context, qarel_log_level_t level, const char* text);
};

// Four signed 32-bit parts, written through the out-parameter of qarel_get_api_version, which
// needs no API context.
struct qarel_api_version_t {
    int32_t major;
    int32_t minor;
    int32_t revision;
    int32_t build;
};

// No enumerator is 0, so a zero-initialised value names neither field of use. qarel_device_create
// takes one of these, and qarel_get_field_of_use and its subscription report it back.
enum qarel_field_of_use_t : uint32_t {
    QAREL_FIELD_OF_USE_INTERACTIVE = 1,
    QAREL_FIELD_OF_USE_ANALYTICAL = 2,
};

// Opaque handles: callers only ever hold pointers, which qarel_api_create and qarel_device_create
// fill through their double-pointer out-parameters. Each device is created from, and so belongs
// to, one API context.
struct qarel_api_t;
struct qarel_device_t;

// Receives one URL; the text is valid only during the call.
using qarel_device_url_receiver_t = void (*)(const char* url, void* user_data);

qarel_error_t qarel_api_create(qarel_api_t** api, const qarel_custom_alloc_t* custom_alloc,
                               const qarel_custom_log_t* custom_log);
qarel_error_t qarel_api_destroy(qarel_api_t* api);
qarel_error_t qarel_get_api_version(qarel_api_version_t* version);
// Total over every value; an undefined value's text lives in a buffer of the
// calling thread until that thread's next undefined value.
const char* qarel_error_message(qarel_error_t error);
// Writes a microsecond reading into time_stamp_us; it needs an API context but no device.
qarel_error_t qarel_system_clock(qarel_api_t* api, int64_t* time_stamp_us);

// Lists local sockets and probes the loopback address.
qarel_error_t qarel_enumerate_local_device_urls(qarel_api_t* api, qarel_device_url_receiver_t receiver,
                                                void* user_data);
// flags: 2 the direct-link address, 4 the loopback address, 8 local sockets.
qarel_error_t qarel_enumerate_local_device_urls_ex(qarel_api_t* api, qarel_device_url_receiver_t receiver,
                                                   void* user_data, int32_t flags);

// A url taken from an enumeration receiver must be copied inside that receiver, because its text
// is valid only during the call. The _ex flags are separate bits and combine: 4 | 8 = 12 asks for
// the loopback address and the local sockets, the two sources named for the plain enumeration, and
// 14 adds the direct-link address.
qarel_error_t qarel_device_create(qarel_api_t* api, const char* url, qarel_field_of_use_t field_of_use,
                                  qarel_device_t** device);
// A device stopped by qarel_device_interrupt still exists and must come here. The interrupt itself
// must not overlap this call.
qarel_error_t qarel_device_destroy(qarel_device_t* device);
// For an owner about to give the device up: from any thread, also while
// another waits in a request on it, that request and every later one fail
// with 5 rather than wait for a service that may never answer (on the
// legacy route once the module's own request to the device under way, if
// any, has met its deadline). The device stays to be destroyed. Not during
// a reconnect or the destruction.
qarel_error_t qarel_device_interrupt(qarel_device_t* device);
// qarel_device_interrupt must not be called while a reconnect on the same device is in progress.
qarel_error_t qarel_device_reconnect(qarel_device_t* device);
qarel_error_t qarel_update_timesync(qarel_device_t* device);

// One clock sample exchange with the device, all on the local monotonic clock
// but the device's own time.
struct qarel_timesync_data_t {
    // If the request is at 1 000 and the response at 1 400, the exchange took 400 µs, and the
    // device read device_time_us somewhere inside that window. The shorter the round trip, the
    // tighter the window that bounds any offset drawn from the sample.
    int64_t system_request_time_us;   // just before the request was sent
    int64_t system_response_time_us;  // when the response arrived
    // This is on the device's clock, not the local one, so it cannot be compared with the two
    // fields above without an offset.
    int64_t device_time_us;           // the time the response carried
};
// Also feeds the device's own clock model; fills data only on success.
qarel_error_t qarel_timesync(qarel_device_t* device, qarel_timesync_data_t* data);

// Notifications: what changed on the device, with the new value.

enum qarel_notification_type_t : uint32_t {
    // The numbering skips 7. The type says what changed, and value_type says which union member
    // carries the new value, so the two must be read together.
    QAREL_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED = 0,
    QAREL_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED = 1,
    QAREL_NOTIFICATION_TYPE_TRACK_BOX_CHANGED = 2,
    QAREL_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED = 3,
    QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED = 4,
    QAREL_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED = 5,
    QAREL_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED = 6,
    QAREL_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED = 8,
    QAREL_NOTIFICATION_TYPE_ENABLED_EYE_CHANGED = 9,
    QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED = 10,
    QAREL_NOTIFICATION_TYPE_WARNINGS_CHANGED = 11,
    QAREL_NOTIFICATION_TYPE_EYE_TRACKING_MODE_CHANGED = 12,
};

// Which member of the notification's value is set.
enum qarel_notification_value_type_t : uint32_t {
    // NONE means no member holds data. Read only the member selected here: FLOAT float_value,
    // STATE state, DISPLAY_AREA display_area, UINT uint_value, ENABLED_EYE enabled_eye, STRING
    // string. All the members share the same bytes.
    QAREL_NOTIFICATION_VALUE_TYPE_NONE = 0,
    QAREL_NOTIFICATION_VALUE_TYPE_FLOAT = 1,
    QAREL_NOTIFICATION_VALUE_TYPE_STATE = 2,
    QAREL_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA = 3,
    QAREL_NOTIFICATION_VALUE_TYPE_UINT = 4,
    QAREL_NOTIFICATION_VALUE_TYPE_ENABLED_EYE = 5,
    QAREL_NOTIFICATION_VALUE_TYPE_STRING = 6,
};

// The string member is the largest in the union, so this size fixes the size of the whole record
// checked below.
constexpr size_t QAREL_NOTIFICATION_STRING_SIZE = 512;

struct qarel_notification_t {
    qarel_notification_type_t type;
    qarel_notification_value_type_t value_type;
    union {
        float float_value;
        uint32_t state;  // 0 or 1
        struct {
            // The same three corners, in the same order, as qarel_display_area_t, so one can be
            // copied field by field into the other.
            float top_left[3];
            float top_right[3];
            float bottom_left[3];
        } display_area;  // millimetres
        uint32_t uint_value;
        // The same numbering as qarel_enabled_eye_t.
        int32_t enabled_eye;  // 0 left, 1 right, 2 both
        char string[QAREL_NOTIFICATION_STRING_SIZE];  // terminated
    } value;
};
// Two 4-byte enums plus a union the size of its 512-byte string give 4 + 4 + 512 = 520. The build
// stops here if a member grows past 512 bytes or padding appears.
static_assert(sizeof(qarel_notification_t) == 520);

typedef void (*qarel_notification_callback_t)(const qarel_notification_t* notification, void* user_data);

// ---- Streams, pumping and device queries ------------------------------------

enum qarel_stream_t : int32_t {
    // These are the numbers qarel_stream_supported takes. Number 5, gaze data, is the stream the
    // advanced section serves on either route.
    QAREL_STREAM_GAZE_POINT = 0,
    QAREL_STREAM_GAZE_ORIGIN = 1,
    QAREL_STREAM_EYE_POSITION_NORMALIZED = 2,
    QAREL_STREAM_USER_PRESENCE = 3,
    QAREL_STREAM_HEAD_POSE = 4,
    QAREL_STREAM_GAZE_DATA = 5,
    QAREL_STREAM_DIGITAL_SYNCPORT = 6,
    QAREL_STREAM_DIAGNOSTICS_IMAGE = 7,
    QAREL_STREAM_USER_POSITION_GUIDE = 8,
    QAREL_STREAM_WEARABLE_CONSUMER_DATA = 9,
    QAREL_STREAM_WEARABLE_ADVANCED_DATA = 10,
    QAREL_STREAM_WEARABLE_FOVEATED_GAZE = 11,
    QAREL_STREAM_RESPONSIVE_GAZE_POINT = 12,
};

// Every stream callback (typed, with its subscription) gets its record and
// the user data; the record lives only during the call. T system is the
// device time plus the device's clock offset; a validity holds 0 or 1; a
// value whose validity is 0 is 0.

struct qarel_valid_vec2_t {
    // The value is 0 whenever validity is 0, so a reading of 0 is a measurement only when validity
    // is 1. Test validity before using the value.
    uint32_t validity;
    float value[2];
};
struct qarel_valid_vec3_t {
    uint32_t validity;
    float value[3];
};
struct qarel_valid_float_t {
    uint32_t validity;
    float value;
};

struct qarel_custom_stream_data_t {
    // data_size is 64-bit, and size_t may be narrower on a 32-bit build, so check that it fits
    // before using it as a copy length. custom_stream_id tells which of up to 256 subscribed ids
    // the data came from.
    uint32_t custom_stream_id;
    uint64_t data_size;
    const void* data;
};

struct qarel_head_pose_t {
    int64_t system_time_stamp;
    // One validity covers the whole position, while rotation has one per axis. A pose can
    // therefore have a valid position with only some of its angles usable.
    uint32_t position_validity;
    float position[3];
    uint32_t rotation_validity[3];
    float rotation[3];
};

// Gaze point and responsive gaze point.
struct qarel_gaze_point_t {
    // Following the stream rule above, a device time of 5 000 000 with a clock offset of 1 200
    // gives a system_time_stamp of 5 001 200.
    int64_t system_time_stamp;
    uint32_t validity;
    float position[2];
};

// Gaze origin and eye position (normalised).
struct qarel_eye_pair_t {
    // Shared by the gaze origin and normalised eye position callbacks. Each eye has its own
    // validity, so one eye can carry data while the other reads 0.
    int64_t system_time_stamp;
    qarel_valid_vec3_t left;
    qarel_valid_vec3_t right;
};

struct qarel_gaze_data_eye_t {
    qarel_valid_vec3_t gaze_origin_user;
    qarel_valid_vec3_t gaze_origin_trackbox;
    qarel_valid_vec3_t gaze_point_user;
    // Unlike the members around it, this pair has no validity of its own.
    float gaze_point_display[2];
    qarel_valid_float_t scalar_1;
    uint32_t extra[2];
    qarel_valid_float_t pupil_diameter;
};

struct qarel_gaze_data_t {
    // Both stamps are carried, so the offset in use can be recovered as system minus device: 5 001
    // 200 − 5 000 000 = 1 200.
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    qarel_gaze_data_eye_t left;
    qarel_gaze_data_eye_t right;
};

struct qarel_image_collection_t {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    uint32_t header[6];
    // region_count and item_count sit beside arrays of 10 and 64 rows. Any loop driven by a count
    // should also be bounded by those capacities.
    int32_t region_count;
    uint32_t regions[10][9];
    uint32_t frame[5];
    int32_t item_count;
    uint32_t items[64][4];
    uint64_t image_size;
    const void* image_data;
};

// Low-frequency head position and rotation.
struct qarel_low_frequency_head_t {
    int64_t system_time_stamp;
    qarel_valid_vec3_t sample;
};

struct qarel_face_t {
    float box[4];
    uint32_t value;
    uint32_t kind;  // 0, 1 or 2
};
struct qarel_multiple_faces_t {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    uint32_t validity;
    // faces holds at most 64 entries, so bound face_count by 64 before using it as a loop limit.
    int32_t face_count;
    qarel_face_t faces[64];
};

struct qarel_wearable_limited_image_t {
    int64_t system_time_stamp;
    uint32_t info_1;
    uint32_t info_2[2];
    // Two separate blobs, each with its own 64-bit size next to its pointer.
    uint64_t image_size;
    const void* image_data;
    uint32_t info_3[2];
    uint64_t second_size;
    const void* second_data;
};

struct qarel_wearable_foveated_gaze_t {
    int64_t system_time_stamp;
    // This validity has three values, unlike the 0 or 1 of most stream records, so a test against
    // 1 alone would miss records marked 2.
    uint32_t validity;  // 0, 1 or 2
    float direction[3];
};

struct qarel_diagnostics_image_t {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    uint32_t image_info;
    uint32_t image_extra;
    // The bound matches the four rows of regions, so a count within it never indexes past the
    // array.
    int32_t region_count;  // at most 4
    uint32_t regions[4][7];
    uint32_t kind;  // 0, 1 or 2
    uint64_t image_size;
    const void* image_data;
};

// Secondary and primary camera images.
struct qarel_camera_image_t {
    // Shared by the primary and secondary camera image subscriptions, which take the same callback
    // type. A callback serving both cannot tell them apart from the record; its user_data can.
    int64_t system_time_stamp;
    uint32_t image_info[4];
    uint64_t image_size;
    const void* image_data;
};

struct qarel_proximity_data_t {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    uint32_t values[2];
    uint32_t third;  // the package's third value bit for bit
    uint32_t reserved;  // 0
};

struct qarel_wearable_entrance_pupil_t {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    qarel_valid_vec3_t left;
    qarel_valid_vec3_t right;
};

// Wearable diagnostics image and wearable image.
struct qarel_wearable_image_t {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    uint32_t image_info;
    uint32_t image_extra;
    int32_t region_count;  // at most 4
    uint32_t regions[4][5];
    uint64_t image_size;
    const void* image_data;
};

struct qarel_device_log_entry_t {
    int64_t system_time_stamp;
    const char* text;
};
struct qarel_device_log_t {
    // entry_count is the length of entries. Each entry's text pointer belongs to the record, so it
    // lasts no longer than the call.
    uint32_t entry_count;
    const qarel_device_log_entry_t* entries;
};

struct qarel_absolute_eye_openness_t {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    qarel_valid_float_t left;
    qarel_valid_float_t right;
};

struct qarel_user_position_guide_t {
    int64_t system_time_stamp;
    qarel_valid_vec3_t left;
    qarel_valid_vec3_t right;
};

struct qarel_wearable_consumer_data_t {
    int64_t system_time_stamp;
    qarel_valid_vec2_t section_1_left;
    qarel_valid_vec2_t section_1_right;
    uint32_t flags_1[2];
    qarel_valid_vec2_t section_2_left;
    qarel_valid_vec2_t section_2_right;
    uint32_t flags_2[2];
    qarel_valid_vec3_t combined_1;
    qarel_valid_vec3_t combined_2;
    qarel_valid_float_t combined_scalar;
    uint32_t flags_3[2];
};

struct qarel_wearable_advanced_eye_t {
    qarel_valid_vec3_t vector_1;
    qarel_valid_vec3_t vector_2;
    qarel_valid_float_t scalar;
    qarel_valid_vec2_t point_1;
    qarel_valid_vec2_t point_2;
    uint32_t flags[2];
};
struct qarel_wearable_advanced_data_t {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    qarel_wearable_advanced_eye_t left;
    qarel_wearable_advanced_eye_t right;
    qarel_valid_vec3_t combined_1;
    qarel_valid_vec3_t combined_2;
    qarel_valid_float_t combined_scalar;
    uint32_t flags[2];
};

// Six 256-byte and four 128-byte texts give 6 × 256 + 4 × 128 = 2 048 bytes per record.
enum { QAREL_DEVICE_INFO_TEXT_SIZE = 256, QAREL_DEVICE_INFO_SHORT_TEXT_SIZE = 128 };
struct qarel_device_info_t {
    char serial_number[QAREL_DEVICE_INFO_TEXT_SIZE];
    char model[QAREL_DEVICE_INFO_TEXT_SIZE];
    char generation[QAREL_DEVICE_INFO_TEXT_SIZE];
    char firmware_version[QAREL_DEVICE_INFO_TEXT_SIZE];
    char text_6[QAREL_DEVICE_INFO_SHORT_TEXT_SIZE];
    char text_7[QAREL_DEVICE_INFO_SHORT_TEXT_SIZE];
    char text_8[QAREL_DEVICE_INFO_SHORT_TEXT_SIZE];
    char text_9[QAREL_DEVICE_INFO_SHORT_TEXT_SIZE];
    char text_5[QAREL_DEVICE_INFO_TEXT_SIZE];
    char platform_module_build_version[QAREL_DEVICE_INFO_TEXT_SIZE];
};

// The eight corners of the volume the device tracks in, in the device's order.
struct qarel_track_box_t {
    // 8 corners × 3 floats × 4 bytes = 96 bytes. qarel_get_combined_gaze_hid_track_box fills this
    // same record.
    float corners[8][3];
};

enum qarel_state_t : int32_t {
    // The three qarel_get_state_* getters take these; the getters differ only in the type of value
    // they write.
    QAREL_STATE_POWER_SAVE_ACTIVE = 0,
    QAREL_STATE_REMOTE_WAKE_ACTIVE = 1,
    QAREL_STATE_DEVICE_PAUSED = 2,
    QAREL_STATE_EXCLUSIVE_MODE = 3,
    QAREL_STATE_FAULTS = 4,
    QAREL_STATE_WARNINGS = 5,
    QAREL_STATE_CALIBRATION_ID = 6,
    QAREL_STATE_CALIBRATION_ACTIVE = 7,
};

// Written by every *_supported query through its out-parameter.
enum qarel_supported_t : uint32_t { QAREL_NOT_SUPPORTED = 0, QAREL_SUPPORTED = 1 };

// The size of the buffer that qarel_get_state_string writes into.
enum { QAREL_STATE_STRING_SIZE = 512 };

// Waits up to 100 ms for data of any of the devices, all of one API context;
// 6 when nothing came.
qarel_error_t qarel_wait_for_callbacks(int32_t device_count, qarel_device_t** devices);
// Runs the device's callbacks on this thread.
qarel_error_t qarel_device_process_callbacks(qarel_device_t* device);
// Drops what is buffered without calling anyone.
qarel_error_t qarel_device_clear_callback_buffers(qarel_device_t* device);
qarel_error_t qarel_get_device_info(qarel_device_t* device, qarel_device_info_t* info);
qarel_error_t qarel_get_track_box(qarel_device_t* device, qarel_track_box_t* track_box);
qarel_error_t qarel_get_state_bool(qarel_device_t* device, qarel_state_t state, uint32_t* value);
qarel_error_t qarel_get_state_uint32(qarel_device_t* device, qarel_state_t state, uint32_t* value);
// An array parameter decays to a pointer, so the compiler does not check its length; the caller
// must pass at least 512 bytes. The same holds for every sized array parameter further down.
qarel_error_t qarel_get_state_string(qarel_device_t* device, qarel_state_t state,
                                     char value[QAREL_STATE_STRING_SIZE]);
// Takes a plain int32 capability, while qarel_internal_capability_supported takes the
// qarel_internal_capability_t enum.
qarel_error_t qarel_capability_supported(qarel_device_t* device, int32_t capability, qarel_supported_t* supported);
qarel_error_t qarel_stream_supported(qarel_device_t* device, qarel_stream_t stream, qarel_supported_t* supported);
// Legacy-only operations: the records the legacy device's own queries,
// enumerations and streams hand to the caller.

// Streams by the client's numbering; ids the device does not name keep their number.
enum qarel_stream_id_t : uint32_t {
    // The numbering skips 6 and 12 to 14. A stream_id of 0 in qarel_stream_type_t marks a device
    // stream that has none of these.
    QAREL_STREAM_ID_GAZE = 1,
    QAREL_STREAM_ID_IMAGE = 2,
    QAREL_STREAM_ID_CLEAN_IR = 3,
    QAREL_STREAM_ID_USER_PRESENCE = 4,
    QAREL_STREAM_ID_WEARABLE = 5,
    QAREL_STREAM_ID_CUSTOM = 7,
    QAREL_STREAM_ID_DIAGNOSTICS_IMAGE = 8,
    QAREL_STREAM_ID_DIGITAL_SYNCPORT = 9,
    QAREL_STREAM_ID_HEAD_POSE = 10,
    QAREL_STREAM_ID_IMAGE_COLLECTION = 11,
    QAREL_STREAM_ID_OTHER = 15,
};

struct qarel_point_2d_t {
    float x;
    float y;
};
struct qarel_point_3d_t {
    float x;
    float y;
    float z;
};

struct qarel_gaze_hid_t {
    int32_t enabled;  // 0 or 1
};

struct qarel_stream_type_t {
    qarel_stream_id_t stream_id;  // 0 for a device stream the client does not number
    uint32_t value;               // as the device gives it
    char name[64];
    char description[64];
};
struct qarel_stream_type_column_t {
    uint32_t column_id;
    uint32_t value_1;
    uint32_t value_2;
    char name[64];
    char description[64];
};
struct qarel_extension_t {
    uint32_t value_1;
    uint32_t value_2;
    char name[64];
    uint32_t value_3;
};
struct qarel_display_info_t {
    char name[64];
    uint32_t value_1;
    uint32_t value_2;
};

struct qarel_gaze_raw_eye_t {
    qarel_point_3d_t gaze_origin;
    qarel_point_3d_t eye_position;
    qarel_point_3d_t gaze_point;
    qarel_point_2d_t display_point;
    float pupil_diameter;
    uint32_t validity;  // the device's word as it came
};
// present is 1 only when the device's word is exactly 1.
struct qarel_gaze_raw_value_t {
    // A device word of 2, or anything other than 1, gives present 0, so a non-zero word alone does
    // not mean present.
    int32_t present;
    uint32_t value;
};
struct qarel_gaze_raw_point_t {
    int32_t present;
    qarel_point_3d_t point;
};
// The sample as the device sent it, time stamp in device microseconds.
struct qarel_gaze_raw_t {
    int64_t timestamp_us;
    qarel_gaze_raw_eye_t left;
    qarel_gaze_raw_eye_t right;
    qarel_point_2d_t combined_gaze_point;
    uint32_t combined_validity;
    qarel_gaze_raw_value_t values[9];  // [0]: the sync port's presence and signal
    qarel_gaze_raw_point_t left_eyeball_centre;
    qarel_gaze_raw_point_t right_eyeball_centre;
    uint8_t reserved[20];  // zero
};
// 8 for the stamp; 2 × 52 for the eyes (three 12-byte points, an 8-byte point, a float and a
// word); 8 + 4 for the combined point and its validity; 9 × 8 for values; 2 × 16 for the eyeball
// centres; and 20 reserved. That gives 8 + 104 + 12 + 72 + 32 + 20 = 248.
static_assert(sizeof(qarel_gaze_raw_t) == 248);

// Time stamp in the caller's clock. The point holds still under moves of
// 0.02 or less.
struct qarel_foveated_rendering_gaze_point_t {
    // With y unchanged, x moving from 0.500 to 0.515, a step of 0.015, leaves the reported point
    // at 0.500. A step to 0.530, which is 0.03, moves it.
    int64_t timestamp_us;
    int32_t validity;  // 1 when an eye was valid
    float x;
    float y;
};

// Pixels valid only during the callback; time stamp in the caller's clock.
struct qarel_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    int32_t spare_bits_per_pixel;  // 0 for a frame with a zero dimension
    uint32_t width;
    uint32_t height;
    const void* data;
};
struct qarel_clean_ir_image_t {
    int64_t timestamp_us;
    uint32_t bits_per_pixel;
    int32_t spare_bits_per_pixel;
    uint32_t width;
    uint32_t height;
    const void* data;
    uint8_t flag;
};

// The signal comes with both the device and the system time, so a caller can line it up with
// samples stamped on either clock.
typedef void (*qarel_digital_syncport_callback_t)(uint32_t signal, int64_t device_time_us, int64_t system_time_us,
                                                  void* user_data);
typedef void (*qarel_gaze_raw_callback_t)(const qarel_gaze_raw_t* gaze, void* user_data);
typedef void (*qarel_foveated_rendering_gaze_point_callback_t)(const qarel_foveated_rendering_gaze_point_t* point,
                                                               void* user_data);
typedef void (*qarel_image_callback_t)(const qarel_image_t* image, void* user_data);
typedef void (*qarel_clean_ir_image_callback_t)(const qarel_clean_ir_image_t* image, void* user_data);
typedef void (*qarel_name_receiver_t)(const char* name, void* user_data);
typedef void (*qarel_stream_type_receiver_t)(const qarel_stream_type_t* type, void* user_data);
typedef void (*qarel_stream_type_column_receiver_t)(const qarel_stream_type_column_t* column, void* user_data);
typedef void (*qarel_extension_receiver_t)(const qarel_extension_t* extension, void* user_data);
// The size here is size_t, while qarel_custom_command_receiver_t uses uint64_t.
typedef void (*qarel_data_receiver_t)(const void* data, size_t size, void* user_data);


// ---- Public stream subscriptions, wearable streams, configuration and calibration ----

typedef void (*qarel_gaze_point_callback_t)(const qarel_gaze_point_t* gaze_point, void* user_data);
// Gaze origin and normalised eye position deliver the same qarel_eye_pair_t, so a single function
// can serve both through this type and the next.
typedef void (*qarel_gaze_origin_callback_t)(const qarel_eye_pair_t* gaze_origin, void* user_data);
typedef void (*qarel_eye_position_normalized_callback_t)(const qarel_eye_pair_t* eye_position, void* user_data);
typedef void (*qarel_user_presence_callback_t)(uint32_t status, int64_t system_time_stamp, void* user_data);
typedef void (*qarel_head_pose_callback_t)(const qarel_head_pose_t* head_pose, void* user_data);
typedef void (*qarel_user_position_guide_callback_t)(const qarel_user_position_guide_t* guide, void* user_data);
typedef void (*qarel_camera_image_callback_t)(const qarel_camera_image_t* image, void* user_data);
typedef void (*qarel_wearable_consumer_data_callback_t)(const qarel_wearable_consumer_data_t* data, void* user_data);
typedef void (*qarel_wearable_advanced_data_callback_t)(const qarel_wearable_advanced_data_t* data, void* user_data);
typedef void (*qarel_wearable_foveated_gaze_callback_t)(const qarel_wearable_foveated_gaze_t* data, void* user_data);
typedef void (*qarel_output_frequency_callback_t)(float output_frequency, void* user_data);
// The text is terminated and valid only during the call.
typedef void (*qarel_display_id_callback_t)(const char* display_id, void* user_data);

// Each subscribe pairs with an unsubscribe that takes only the device and names no callback. The
// error list has values named for a repeated subscription (11) and for a missing one (12).
qarel_error_t qarel_gaze_point_subscribe(qarel_device_t* device, qarel_gaze_point_callback_t callback,
                                         void* user_data);
qarel_error_t qarel_gaze_point_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_gaze_origin_subscribe(qarel_device_t* device, qarel_gaze_origin_callback_t callback,
                                          void* user_data);
qarel_error_t qarel_gaze_origin_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_eye_position_normalized_subscribe(qarel_device_t* device,
                                                      qarel_eye_position_normalized_callback_t callback,
                                                      void* user_data);
qarel_error_t qarel_eye_position_normalized_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_user_presence_subscribe(qarel_device_t* device, qarel_user_presence_callback_t callback,
                                            void* user_data);
qarel_error_t qarel_user_presence_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_head_pose_subscribe(qarel_device_t* device, qarel_head_pose_callback_t callback, void* user_data);
qarel_error_t qarel_head_pose_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_user_position_guide_subscribe(qarel_device_t* device, qarel_user_position_guide_callback_t callback,
                                                  void* user_data);
qarel_error_t qarel_user_position_guide_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_primary_camera_image_subscribe(qarel_device_t* device, qarel_camera_image_callback_t callback,
                                                   void* user_data);
qarel_error_t qarel_primary_camera_image_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_secondary_camera_image_subscribe(qarel_device_t* device, qarel_camera_image_callback_t callback,
                                                     void* user_data);
qarel_error_t qarel_secondary_camera_image_unsubscribe(qarel_device_t* device);
// Reuses the gaze point callback type and record, so one callback can serve both gaze point
// streams.
qarel_error_t qarel_responsive_gaze_point_subscribe(qarel_device_t* device, qarel_gaze_point_callback_t callback,
                                                    void* user_data);
qarel_error_t qarel_responsive_gaze_point_unsubscribe(qarel_device_t* device);

// Starts the notification of every property the device can notify.
qarel_error_t qarel_notifications_subscribe(qarel_device_t* device, qarel_notification_callback_t callback,
                                            void* user_data);
qarel_error_t qarel_notifications_unsubscribe(qarel_device_t* device);

// Served from the basic wearable compound stream when the device offers only that.
qarel_error_t qarel_wearable_consumer_data_subscribe(qarel_device_t* device,
                                                     qarel_wearable_consumer_data_callback_t callback, void* user_data);
qarel_error_t qarel_wearable_consumer_data_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_wearable_advanced_data_subscribe(qarel_device_t* device,
                                                     qarel_wearable_advanced_data_callback_t callback, void* user_data);
qarel_error_t qarel_wearable_advanced_data_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_wearable_foveated_gaze_subscribe(qarel_device_t* device,
                                                     qarel_wearable_foveated_gaze_callback_t callback, void* user_data);
qarel_error_t qarel_wearable_foveated_gaze_unsubscribe(qarel_device_t* device);

// Three floats per eye. The extended form carries twelve values passed through in order and has
// its own get, set and writable calls.
struct qarel_lens_configuration_t {
    float left[3];
    float right[3];
};
// Passed through in order.
struct qarel_lens_configuration_extended_t {
    float values[12];
};

qarel_error_t qarel_get_lens_configuration(qarel_device_t* device, qarel_lens_configuration_t* lens_configuration);
qarel_error_t qarel_set_lens_configuration(qarel_device_t* device, const qarel_lens_configuration_t* lens_configuration);
// writable is an int out-parameter separate from the error code, so a call can succeed and still
// report that the configuration cannot be written.
qarel_error_t qarel_lens_configuration_writable(qarel_device_t* device, int* writable);
qarel_error_t qarel_get_lens_configuration_extended(qarel_device_t* device,
                                                    qarel_lens_configuration_extended_t* lens_configuration);
qarel_error_t qarel_set_lens_configuration_extended(qarel_device_t* device,
                                                    const qarel_lens_configuration_extended_t* lens_configuration);
qarel_error_t qarel_lens_configuration_extended_writable(qarel_device_t* device, int* writable);

// This numbering is also used by the enabled_eye member of qarel_notification_t and by the eye,
// collected and calibrated arguments of the per-eye calibration calls.
enum qarel_enabled_eye_t : int32_t {
    QAREL_ENABLED_EYE_LEFT = 0,
    QAREL_ENABLED_EYE_RIGHT = 1,
    QAREL_ENABLED_EYE_BOTH = 2,
};

struct qarel_display_area_t {
    float top_left[3];
    float top_right[3];
    float bottom_left[3];
};

// A point is shifted by offset_before, rotated by angle_degrees and then shifted by offset_after.
// Swapping the two offsets can change the result whenever the angle is not 0.
struct qarel_geometry_mounting_t {
    uint32_t value;
    float extra;
    float angle_degrees;
    float offset_before[3];  // applied before the rotation
    float offset_after[3];   // applied after it
};

// Validity: 0 invalid, 1 valid but not used, 2 valid and used.
struct qarel_calibration_point_t {
    // The two eyes carry separate validities, so one eye's sample can be used while the other is
    // 0. qarel_calibration_parse hands these out from a retrieved blob, one per callback.
    float position[2];
    int32_t left_validity;
    float left_sample[2];
    int32_t right_validity;
    float right_sample[2];
};

// count shares the record with a 32-entry array, so bound it by this capacity before indexing.
enum { QAREL_CALIBRATION_STIMULUS_POINTS_CAPACITY = 32 };
struct qarel_calibration_stimulus_point_t {
    float position[3];
    uint32_t value_1;
    float point_1[2];
    uint32_t value_2;
    float point_2[2];
};
struct qarel_calibration_stimulus_points_t {
    int32_t count;
    qarel_calibration_stimulus_point_t points[QAREL_CALIBRATION_STIMULUS_POINTS_CAPACITY];
};

// These are the buffer sizes qarel_get_device_name and qarel_get_display_id write into. As array
// parameters they decay, so the caller must supply them at full size.
enum { QAREL_DEVICE_NAME_SIZE = 64, QAREL_DISPLAY_ID_SIZE = 256 };

// The blob is valid only during the call.
typedef void (*qarel_calibration_data_receiver_t)(const void* data, size_t size, void* user_data);
typedef void (*qarel_calibration_point_callback_t)(const qarel_calibration_point_t* point, void* user_data);
typedef void (*qarel_output_frequency_receiver_t)(float output_frequency, void* user_data);

qarel_error_t qarel_set_enabled_eye(qarel_device_t* device, qarel_enabled_eye_t enabled_eye);
qarel_error_t qarel_get_enabled_eye(qarel_device_t* device, qarel_enabled_eye_t* enabled_eye);
// Error values 9, 10 and 15 are named for calibration states: already started, not started and
// busy.
qarel_error_t qarel_calibration_start(qarel_device_t* device);
qarel_error_t qarel_calibration_stop(qarel_device_t* device);
qarel_error_t qarel_calibration_collect_data_2d(qarel_device_t* device, float x, float y);
qarel_error_t qarel_calibration_collect_data_3d(qarel_device_t* device, float x, float y, float z);
// collected: the eyes that collected the point.
qarel_error_t qarel_calibration_collect_data_per_eye_2d(qarel_device_t* device, float x, float y,
                                                        qarel_enabled_eye_t eye, qarel_enabled_eye_t* collected);
qarel_error_t qarel_calibration_discard_data_2d(qarel_device_t* device, float x, float y);
qarel_error_t qarel_calibration_discard_data_3d(qarel_device_t* device, float x, float y, float z);
qarel_error_t qarel_calibration_discard_data_per_eye_2d(qarel_device_t* device, float x, float y,
                                                        qarel_enabled_eye_t eye);
qarel_error_t qarel_calibration_clear(qarel_device_t* device);
qarel_error_t qarel_calibration_compute_and_apply(qarel_device_t* device);
// calibrated: the eyes that were calibrated.
qarel_error_t qarel_calibration_compute_and_apply_per_eye(qarel_device_t* device, qarel_enabled_eye_t* calibrated);
// Can take a blob received by qarel_calibration_retrieve. That blob is valid only inside the
// receiver, so the receiver must copy both the bytes and the size before returning if this call is
// to use them later.
qarel_error_t qarel_calibration_apply(qarel_device_t* device, const void* data, size_t size);
qarel_error_t qarel_calibration_retrieve(qarel_device_t* device, qarel_calibration_data_receiver_t receiver,
                                         void* user_data);
// One callback per point of the blob; no device, may run anywhere.
qarel_error_t qarel_calibration_parse(qarel_api_t* api, const void* data, size_t size,
                                      qarel_calibration_point_callback_t callback, void* user_data);
qarel_error_t qarel_get_display_area(qarel_device_t* device, qarel_display_area_t* display_area);
qarel_error_t qarel_set_display_area(qarel_device_t* device, const qarel_display_area_t* display_area);
// No device, may run anywhere.
qarel_error_t qarel_calculate_display_area_basic(qarel_api_t* api, const qarel_geometry_mounting_t* mounting,
                                                 qarel_display_area_t* display_area, float width, float height,
                                                 float offset);
// The record read here can be passed to qarel_calculate_display_area_basic, which needs only the
// API context.
qarel_error_t qarel_get_geometry_mounting(qarel_device_t* device, qarel_geometry_mounting_t* mounting);
qarel_error_t qarel_get_device_name(qarel_device_t* device, char name[QAREL_DEVICE_NAME_SIZE]);
qarel_error_t qarel_set_device_name(qarel_device_t* device, const char* name);
// The receiver gets one frequency per call.
qarel_error_t qarel_enumerate_output_frequencies(qarel_device_t* device, qarel_output_frequency_receiver_t receiver,
                                                 void* user_data);
qarel_error_t qarel_set_output_frequency(qarel_device_t* device, float output_frequency);
qarel_error_t qarel_get_output_frequency(qarel_device_t* device, float* output_frequency);
// Has the same signature as qarel_output_frequency_receiver_t but is a distinct typedef, so the
// two are not interchangeable without a cast.
qarel_error_t qarel_output_frequency_subscribe(qarel_device_t* device, qarel_output_frequency_callback_t callback,
                                               void* user_data);
qarel_error_t qarel_output_frequency_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_get_display_id(qarel_device_t* device, char display_id[QAREL_DISPLAY_ID_SIZE]);
qarel_error_t qarel_set_display_id(qarel_device_t* device, const char* display_id);
qarel_error_t qarel_display_id_subscribe(qarel_device_t* device, qarel_display_id_callback_t callback,
                                         void* user_data);
qarel_error_t qarel_display_id_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_calibration_stimulus_points_get(qarel_device_t* device,
                                                    qarel_calibration_stimulus_points_t* points);

// ---- Internal streams and capabilities, maintenance properties and device commands ----

enum qarel_internal_stream_t : int32_t {
    // These values, 0 to 16, are what qarel_internal_stream_supported takes, in a numbering
    // separate from qarel_stream_t.
    QAREL_INTERNAL_STREAM_CAMERA_IMAGE = 0,
    QAREL_INTERNAL_STREAM_CLEAN_IR_IMAGE = 1,
    QAREL_INTERNAL_STREAM_CUSTOM = 2,
    QAREL_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_ROTATION = 3,
    QAREL_INTERNAL_STREAM_LOW_FREQUENCY_HEAD_POSITION = 4,
    QAREL_INTERNAL_STREAM_MULTIPLE_FACES = 5,
    QAREL_INTERNAL_STREAM_IMAGE_COLLECTION = 6,
    QAREL_INTERNAL_STREAM_WEARABLE_LIMITED_IMAGE = 7,
    QAREL_INTERNAL_STREAM_SECONDARY_CAMERA_IMAGE = 8,
    QAREL_INTERNAL_STREAM_PROXIMITY_DATA_COLLECTION = 9,
    QAREL_INTERNAL_STREAM_WEARABLE_ENTRANCE_PUPIL_POSITION = 10,
    QAREL_INTERNAL_STREAM_PRIMARY_CAMERA_IMAGE = 11,
    QAREL_INTERNAL_STREAM_UNUSED_12 = 12,  // names no stream
    QAREL_INTERNAL_STREAM_WEARABLE_DIAGNOSTICS_IMAGE = 13,
    QAREL_INTERNAL_STREAM_WEARABLE_IMAGE = 14,
    QAREL_INTERNAL_STREAM_DEVICE_LOG = 15,
    QAREL_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS = 16,
};

enum qarel_internal_capability_t : int32_t {
    // These values, 0 to 9, are what qarel_internal_capability_supported takes.
    QAREL_INTERNAL_CAPABILITY_EYEBALL_CENTER = 0,
    QAREL_INTERNAL_CAPABILITY_DIAGNOSTIC_IMAGES = 1,
    QAREL_INTERNAL_CAPABILITY_REMOTE_WAKE = 2,
    QAREL_INTERNAL_CAPABILITY_POWER_SAVE = 3,
    QAREL_INTERNAL_CAPABILITY_FACE_ID = 4,
    QAREL_INTERNAL_CAPABILITY_LOG_FILES = 5,
    QAREL_INTERNAL_CAPABILITY_PRESENCE_NOTIFICATIONS = 6,
    QAREL_INTERNAL_CAPABILITY_FAULTS_NOTIFICATIONS = 7,
    QAREL_INTERNAL_CAPABILITY_WARNINGS_NOTIFICATIONS = 8,
    QAREL_INTERNAL_CAPABILITY_AMBIENT_LIGHT_LEVEL_NOTIFICATIONS = 9,
};

// 256 matches the custom stream limit per device. 512 fits a fault or warning text of at most 511
// characters plus its terminator.
enum { QAREL_CUSTOM_STREAMS_MAX = 256, QAREL_FAULTS_SIZE = 512 };

struct qarel_face_id_state_t {
    int32_t state;  // 0 to 4
    uint32_t value;
};
struct qarel_face_id_parameters_t {
    uint32_t value;
};

struct qarel_hardware_unit_t {
    struct {
        int32_t id;
        float values[2];
    } ids;
    double values_a[3];
    double values_b[6];
    double values_c[6];
    double values_d[3];
    int32_t ids_2[3];
    int32_t list_count;  // 0 to 64
    double list[64];
    double values_e[7];
};
// Units, list entries and items past their counts are left as the caller had them.
struct qarel_hardware_configuration_t {
    // Entries past the counts keep the caller's data, so zero the whole record before the call if
    // stale rows must not pass as fresh. For example, a unit_count of 2 leaves units[2] and
    // units[3] untouched.
    int32_t unit_count;  // 0 to 4
    qarel_hardware_unit_t units[4];
    int32_t item_count;  // 0 to 40
    double items[40][3];
    uint32_t value;  // kind: 0, 1 or 2
};

struct qarel_presence_t {
    int64_t system_time_stamp;
    // 0 means unknown, so only 1 or 2 carry a reading; the ambient light level below follows the
    // same rule.
    uint32_t presence;  // 0 unknown, 1 or 2
};
struct qarel_ambient_light_level_t {
    int64_t system_time_stamp;
    uint32_t level;  // 0 unknown, 1 or 2
};

typedef void (*qarel_face_id_state_callback_t)(const qarel_face_id_state_t* state, void* user_data);
typedef void (*qarel_face_id_parameters_callback_t)(const qarel_face_id_parameters_t* parameters, void* user_data);
typedef void (*qarel_field_of_use_callback_t)(qarel_field_of_use_t field_of_use, void* user_data);
typedef void (*qarel_presence_callback_t)(const qarel_presence_t* presence, void* user_data);
typedef void (*qarel_ambient_light_level_callback_t)(const qarel_ambient_light_level_t* level, void* user_data);
// Faults and warnings: a terminated text of at most 511 characters.
typedef void (*qarel_text_callback_t)(const char* text, void* user_data);

// What a receiver of a command gets lives in the response and only during the call.
struct qarel_diagnostic_image_entry_t {
    uint64_t size;
    const void* data;
    // Ten bytes hold up to 9 characters plus the terminator.
    char name[10];  // at most 9 characters, terminated
};
struct qarel_log_file_t {
    const char* name;
    const void* data;
    uint64_t size;
};
// Results 0 to 3 are numbered only, and 4 marks an unknown result.
enum qarel_face_id_enroll_result_t : int32_t {
    QAREL_FACE_ID_ENROLL_RESULT_0 = 0,
    QAREL_FACE_ID_ENROLL_RESULT_1 = 1,
    QAREL_FACE_ID_ENROLL_RESULT_2 = 2,
    QAREL_FACE_ID_ENROLL_RESULT_3 = 3,
    QAREL_FACE_ID_ENROLL_RESULT_UNKNOWN = 4,
};
struct qarel_device_info_internal_t {
    char text_1[128];
    char text_2[128];
};
// Refers to the record defined among the legacy records. qarel_set_display_info takes it but
// answers 3.
struct qarel_display_info_t;

// The size is 64-bit, like the sizes in the diagnostic image and log file records.
typedef void (*qarel_custom_command_receiver_t)(const void* data, uint64_t size, void* user_data);
// images holds count entries, each living only during the receiver call.
typedef void (*qarel_diagnostic_images_receiver_t)(int32_t count, const qarel_diagnostic_image_entry_t* images,
                                                   void* user_data);
typedef void (*qarel_log_file_receiver_t)(const qarel_log_file_t* file, void* user_data);

// Internal stream pairs and the diagnostics image pair. Their callbacks take
// the stream's record as the pump hands it over.
typedef void (*qarel_stream_callback_t)(const void* record, void* user_data);
// The callback receives a const void*, which must be cast to the record the stream delivers, for
// example qarel_low_frequency_head_t for both low-frequency head streams. A wrong cast compiles
// without complaint.
qarel_error_t qarel_low_frequency_head_rotation_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                                          void* user_data);
qarel_error_t qarel_low_frequency_head_rotation_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_low_frequency_head_position_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                                          void* user_data);
qarel_error_t qarel_low_frequency_head_position_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_multiple_faces_subscribe(qarel_device_t* device, qarel_stream_callback_t callback, void* user_data);
qarel_error_t qarel_multiple_faces_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_image_collection_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                               void* user_data);
qarel_error_t qarel_image_collection_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_wearable_limited_image_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                                     void* user_data);
qarel_error_t qarel_wearable_limited_image_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_proximity_data_collection_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                                        void* user_data);
qarel_error_t qarel_proximity_data_collection_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_wearable_entrance_pupil_position_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                                               void* user_data);
qarel_error_t qarel_wearable_entrance_pupil_position_unsubscribe(qarel_device_t* device);
// The wearable diagnostics image and wearable image callbacks both receive a
// qarel_wearable_image_t, per that record's comment.
qarel_error_t qarel_wearable_diagnostics_image_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                                         void* user_data);
qarel_error_t qarel_wearable_diagnostics_image_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_wearable_image_subscribe(qarel_device_t* device, qarel_stream_callback_t callback, void* user_data);
qarel_error_t qarel_wearable_image_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_device_log_subscribe(qarel_device_t* device, qarel_stream_callback_t callback, void* user_data);
qarel_error_t qarel_device_log_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_absolute_eye_openness_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                                    void* user_data);
qarel_error_t qarel_absolute_eye_openness_unsubscribe(qarel_device_t* device);
// Its callback receives a qarel_diagnostics_image_t through the const void*.
qarel_error_t qarel_diagnostics_image_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                                void* user_data);
qarel_error_t qarel_diagnostics_image_unsubscribe(qarel_device_t* device);

// Custom streams: up to 256 ids per device; each gets qarel_custom_stream_data_t.
qarel_error_t qarel_custom_stream_subscribe(qarel_device_t* device, qarel_stream_callback_t callback,
                                            int32_t custom_stream_id, void* user_data);
// Unlike every other stream, unsubscribing needs the id, because one device can hold subscriptions
// for several custom ids at once.
qarel_error_t qarel_custom_stream_unsubscribe(qarel_device_t* device, int32_t custom_stream_id);

// Takes the internal stream numbering, not qarel_stream_t; the two share values such as 0 for
// different streams.
qarel_error_t qarel_internal_stream_supported(qarel_device_t* device, qarel_internal_stream_t stream,
                                              qarel_supported_t* supported);
qarel_error_t qarel_internal_capability_supported(qarel_device_t* device, qarel_internal_capability_t capability,
                                                  qarel_supported_t* supported);

// Maintenance properties.
qarel_error_t qarel_power_save_activate(qarel_device_t* device);
qarel_error_t qarel_power_save_deactivate(qarel_device_t* device);
qarel_error_t qarel_remote_wake_activate(qarel_device_t* device);
qarel_error_t qarel_remote_wake_deactivate(qarel_device_t* device);
qarel_error_t qarel_pause_device(qarel_device_t* device);
qarel_error_t qarel_resume_device(qarel_device_t* device);
qarel_error_t qarel_set_face_id_parameters(qarel_device_t* device, const qarel_face_id_parameters_t* parameters);

qarel_error_t qarel_hardware_configuration_get(qarel_device_t* device, qarel_hardware_configuration_t* configuration);
qarel_error_t qarel_get_face_id_state(qarel_device_t* device, qarel_face_id_state_t* state);
qarel_error_t qarel_get_face_id_parameters(qarel_device_t* device, qarel_face_id_parameters_t* parameters);
// A device without the property gets a default box and 0.
qarel_error_t qarel_get_combined_gaze_hid_track_box(qarel_device_t* device, qarel_track_box_t* track_box);
qarel_error_t qarel_get_field_of_use(qarel_device_t* device, qarel_field_of_use_t* field_of_use);
// The faults and warnings buffers are 512 bytes, the same bound the fault and warning callback
// texts keep.
qarel_error_t qarel_get_faults(qarel_device_t* device, char faults[QAREL_FAULTS_SIZE]);
qarel_error_t qarel_get_warnings(qarel_device_t* device, char warnings[QAREL_FAULTS_SIZE]);

// Each callback gets the value current at subscription first, then the changes.
qarel_error_t qarel_face_id_state_subscribe(qarel_device_t* device, qarel_face_id_state_callback_t callback,
                                            void* user_data);
// Since the first callback carries the current value, a subscriber needs no separate get call to
// learn the starting state.
qarel_error_t qarel_face_id_state_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_face_id_parameters_subscribe(qarel_device_t* device, qarel_face_id_parameters_callback_t callback,
                                                 void* user_data);
qarel_error_t qarel_face_id_parameters_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_field_of_use_subscribe(qarel_device_t* device, qarel_field_of_use_callback_t callback,
                                           void* user_data);
qarel_error_t qarel_field_of_use_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_presence_subscribe(qarel_device_t* device, qarel_presence_callback_t callback, void* user_data);
qarel_error_t qarel_presence_unsubscribe(qarel_device_t* device);
// Faults and warnings share qarel_text_callback_t, so in a shared callback only user_data tells
// them apart.
qarel_error_t qarel_faults_subscribe(qarel_device_t* device, qarel_text_callback_t callback, void* user_data);
qarel_error_t qarel_faults_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_warnings_subscribe(qarel_device_t* device, qarel_text_callback_t callback, void* user_data);
qarel_error_t qarel_warnings_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_ambient_light_level_subscribe(qarel_device_t* device, qarel_ambient_light_level_callback_t callback,
                                                  void* user_data);
qarel_error_t qarel_ambient_light_level_unsubscribe(qarel_device_t* device);

// Device commands: receivers run on the caller's thread inside the call, where
// every entry point of the library answers 16.
qarel_error_t qarel_send_custom_command(qarel_device_t* device, int32_t command, const void* data, uint64_t size,
                                        qarel_custom_command_receiver_t receiver, void* user_data);
// The receiver gets the count and the entry pointer together, and both are valid only inside this
// call.
qarel_error_t qarel_diagnostic_images_retrieve(qarel_device_t* device, qarel_diagnostic_images_receiver_t receiver,
                                               void* user_data);
qarel_error_t qarel_logs_retrieve(qarel_device_t* device, qarel_log_file_receiver_t receiver, void* user_data);
// value is read through a const pointer, and result is written through its own pointer.
qarel_error_t qarel_face_id_enroll(qarel_device_t* device, const int32_t* value, qarel_face_id_enroll_result_t* result);
qarel_error_t qarel_face_id_enroll_clear(qarel_device_t* device, const int32_t* value);
qarel_error_t qarel_force_frame_sequence(qarel_device_t* device, int32_t value_1, int32_t value_2);
qarel_error_t qarel_set_algo_box_mode(qarel_device_t* device, int32_t mode);
qarel_error_t qarel_get_device_info_internal(qarel_device_t* device, qarel_device_info_internal_t* info);
// Not supported by this library: 3.
qarel_error_t qarel_set_display_info(qarel_device_t* device, const qarel_display_info_t* info);
// Takes the API context rather than a device.
qarel_error_t qarel_set_fw_upgrade_allowed(qarel_api_t* api, uint32_t allowed);

// ---- Advanced operations: gaze data and the digital sync port ----
// Gaze data: public stream 5 on either route. The sync port is a legacy
// device's only (3 elsewhere); its subscriber lives in the platform module
// and survives the module's reconnections.
typedef void (*qarel_gaze_data_callback_t)(const qarel_gaze_data_t* gaze_data, void* user_data);
// Its record carries both the device and the system stamp, and its left and right eye parts share
// one layout.
qarel_error_t qarel_gaze_data_subscribe(qarel_device_t* device, qarel_gaze_data_callback_t callback, void* user_data);
qarel_error_t qarel_gaze_data_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_digital_syncport_subscribe(qarel_device_t* device, qarel_digital_syncport_callback_t callback,
                                               void* user_data);
qarel_error_t qarel_digital_syncport_unsubscribe(qarel_device_t* device);

// ---- Legacy-only operations: a legacy device's own module answers them ----
// Every one gives 3 on a platform-runtime device. Enumeration and data
// receivers run inside the call, where every entry point of the library
// answers 16; stream callbacks run on the pumping thread.
qarel_error_t qarel_enumerate_stream_types(qarel_device_t* device, qarel_stream_type_receiver_t receiver,
                                           void* user_data);
// stream_type is a client id such as QAREL_STREAM_ID_GAZE. The receiver gets one column per call,
// inside this call.
qarel_error_t qarel_enumerate_stream_type_columns(qarel_device_t* device, qarel_stream_id_t stream_type,
                                                  qarel_stream_type_column_receiver_t receiver, void* user_data);
qarel_error_t qarel_enumerate_extensions(qarel_device_t* device, qarel_extension_receiver_t receiver, void* user_data);
qarel_error_t qarel_enumerate_enabled_extensions(qarel_device_t* device, qarel_extension_receiver_t receiver,
                                                 void* user_data);
qarel_error_t qarel_enable_extension(qarel_device_t* device, int32_t extension);
// Image callbacks run on the pumping thread, the one calling qarel_device_process_callbacks, and
// not inside this call.
qarel_error_t qarel_image_subscribe(qarel_device_t* device, qarel_image_callback_t callback, void* user_data);
qarel_error_t qarel_image_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_clean_ir_subscribe(qarel_device_t* device, qarel_clean_ir_image_callback_t callback,
                                       void* user_data);
qarel_error_t qarel_clean_ir_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_diagnostics_dump_images(qarel_device_t* device, int32_t first, int32_t second);
qarel_error_t qarel_diagnostics_get_data(qarel_device_t* device, int32_t kind, qarel_data_receiver_t receiver,
                                         void* user_data);
// Its stamps are in device microseconds, unlike the foveated point and the images, which use the
// caller's clock.
qarel_error_t qarel_gaze_raw_subscribe(qarel_device_t* device, qarel_gaze_raw_callback_t callback, void* user_data);
qarel_error_t qarel_gaze_raw_unsubscribe(qarel_device_t* device);
qarel_error_t qarel_get_display_info(qarel_device_t* device, qarel_display_info_t* display_info);
qarel_error_t qarel_get_gaze_hid_enabled(qarel_device_t* device, qarel_gaze_hid_t* gaze_hid);
qarel_error_t qarel_foveated_rendering_gaze_point_subscribe(qarel_device_t* device,
                                                            qarel_foveated_rendering_gaze_point_callback_t callback,
                                                            void* user_data);
qarel_error_t qarel_foveated_rendering_gaze_point_unsubscribe(qarel_device_t* device);
// value is a 512-byte uint8_t array rather than a char buffer. As an array parameter it decays, so
// the caller must supply it at full size.
qarel_error_t qarel_get_configuration_key(qarel_device_t* device, uint8_t value[512], const char* key);
qarel_error_t qarel_send_statistics(qarel_device_t* device, const char* text_1, const char* text_2);
// Each name arrives in its own receiver call inside this call. A name meant for
// qarel_set_illumination_mode must be copied there.
qarel_error_t qarel_enumerate_illumination_modes(qarel_device_t* device, qarel_name_receiver_t receiver,
                                                 void* user_data);
qarel_error_t qarel_set_illumination_mode(qarel_device_t* device, const char* mode);
// Writes into 64 bytes, the same size as the name texts in the stream type and extension records.
qarel_error_t qarel_get_illumination_mode(qarel_device_t* device, char mode[64]);
// Face types follow the illumination mode pattern: enumerate the names, set one by name and read
// the current one into 64 bytes.
qarel_error_t qarel_enumerate_face_types(qarel_device_t* device, qarel_name_receiver_t receiver, void* user_data);
qarel_error_t qarel_set_face_type(qarel_device_t* device, const char* face_type);
qarel_error_t qarel_get_face_type(qarel_device_t* device, char face_type[64]);
