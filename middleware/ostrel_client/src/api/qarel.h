// The low-level qarel_ interface of the eye-tracker client library: plain
// records and free functions, every call inside one API context.
#pragma once

#include <cstddef>
#include <cstdint>

// Errors, API context and devices.

enum qarel_error_t : uint32_t {
    QAREL_ERROR_NO_ERROR = 0,
    QAREL_ERROR_INTERNAL = 1,
    QAREL_ERROR_NOT_SUPPORTED = 3,
    QAREL_ERROR_NOT_AVAILABLE = 4,
    QAREL_ERROR_CONNECTION_FAILED = 5,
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
    QAREL_ERROR_CALLBACK_IN_PROGRESS = 16,
    QAREL_ERROR_TOO_MANY_SUBSCRIBERS = 17,
    QAREL_ERROR_CONNECTION_FAILED_DRIVER = 18,
    QAREL_ERROR_UNAUTHORIZED = 19,
    QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS = 20,
};

enum qarel_log_level_t : int32_t {
    QAREL_LOG_LEVEL_ERROR = 0,
    QAREL_LOG_LEVEL_WARN = 1,
    QAREL_LOG_LEVEL_INFO = 2,
    QAREL_LOG_LEVEL_DEBUG = 3,
    QAREL_LOG_LEVEL_TRACE = 4,
};

// Both functions are called from whichever thread calls the library.
struct qarel_custom_alloc_t {
    void* context;
    void* (*malloc_func)(void* context, size_t size);
    void (*free_func)(void* context, void* block);
};

// The text is valid only during the call.
struct qarel_custom_log_t {
    void* context;
    void (*log_func)(void* context, qarel_log_level_t level, const char* text);
};

struct qarel_api_version_t {
    int32_t major;
    int32_t minor;
    int32_t revision;
    int32_t build;
};

enum qarel_field_of_use_t : uint32_t {
    QAREL_FIELD_OF_USE_INTERACTIVE = 1,
    QAREL_FIELD_OF_USE_ANALYTICAL = 2,
};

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
qarel_error_t qarel_system_clock(qarel_api_t* api, int64_t* time_stamp_us);

// Lists local sockets and probes the loopback address.
qarel_error_t qarel_enumerate_local_device_urls(qarel_api_t* api, qarel_device_url_receiver_t receiver,
                                                void* user_data);
// flags: 2 the direct-link address, 4 the loopback address, 8 local sockets.
qarel_error_t qarel_enumerate_local_device_urls_ex(qarel_api_t* api, qarel_device_url_receiver_t receiver,
                                                   void* user_data, int32_t flags);

qarel_error_t qarel_device_create(qarel_api_t* api, const char* url, qarel_field_of_use_t field_of_use,
                                  qarel_device_t** device);
qarel_error_t qarel_device_destroy(qarel_device_t* device);
qarel_error_t qarel_device_reconnect(qarel_device_t* device);
qarel_error_t qarel_update_timesync(qarel_device_t* device);

// Notifications: what changed on the device, with the new value.

enum qarel_notification_type_t : uint32_t {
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
    QAREL_NOTIFICATION_VALUE_TYPE_NONE = 0,
    QAREL_NOTIFICATION_VALUE_TYPE_FLOAT = 1,
    QAREL_NOTIFICATION_VALUE_TYPE_STATE = 2,
    QAREL_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA = 3,
    QAREL_NOTIFICATION_VALUE_TYPE_UINT = 4,
    QAREL_NOTIFICATION_VALUE_TYPE_ENABLED_EYE = 5,
    QAREL_NOTIFICATION_VALUE_TYPE_STRING = 6,
};

constexpr size_t QAREL_NOTIFICATION_STRING_SIZE = 512;

struct qarel_notification_t {
    qarel_notification_type_t type;
    qarel_notification_value_type_t value_type;
    union {
        float float_value;
        uint32_t state;  // 0 or 1
        struct {
            float top_left[3];
            float top_right[3];
            float bottom_left[3];
        } display_area;  // millimetres
        uint32_t uint_value;
        int32_t enabled_eye;  // 0 left, 1 right, 2 both
        char string[QAREL_NOTIFICATION_STRING_SIZE];  // terminated
    } value;
};
static_assert(sizeof(qarel_notification_t) == 520);

typedef void (*qarel_notification_callback_t)(const qarel_notification_t* notification, void* user_data);

// Legacy-only operations: the records the legacy device's own queries,
// enumerations and streams hand to the caller.

// Streams by the client's numbering; ids the device does not name keep their number.
enum qarel_stream_id_t : uint32_t {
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

// The eight corners of the volume the device tracks in, in the device's order.
struct qarel_track_box_t {
    qarel_point_3d_t points[8];
};
struct qarel_supported_t {
    int32_t supported;  // 0 or 1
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
static_assert(sizeof(qarel_gaze_raw_t) == 248);

// Time stamp in the caller's clock. The point holds still under moves of
// 0.02 or less.
struct qarel_foveated_rendering_gaze_point_t {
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
typedef void (*qarel_data_receiver_t)(const void* data, size_t size, void* user_data);
