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

// ---- Notifications ---------------------------------------------------------

typedef enum qarel_notification_type_t {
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
} qarel_notification_type_t;

// Which member of the notification's value is set.
typedef enum qarel_notification_value_type_t {
    QAREL_NOTIFICATION_VALUE_TYPE_NONE = 0,
    QAREL_NOTIFICATION_VALUE_TYPE_FLOAT = 1,
    QAREL_NOTIFICATION_VALUE_TYPE_STATE = 2,
    QAREL_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA = 3,
    QAREL_NOTIFICATION_VALUE_TYPE_UINT = 4,
    QAREL_NOTIFICATION_VALUE_TYPE_ENABLED_EYE = 5,
    QAREL_NOTIFICATION_VALUE_TYPE_STRING = 6,
} qarel_notification_value_type_t;

enum { QAREL_NOTIFICATION_STRING_SIZE = 512 };

typedef struct qarel_notification_t {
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
} qarel_notification_t;

typedef void (*qarel_notification_callback_t)(const qarel_notification_t* notification, void* user_data);
