// The research SDK's qarel_pro_ function family: statuses, tracker handles,
// logging, stream errors and the life cycle. Every entry point returns a
// QarelProStatus.
#pragma once

#include <cstddef>
#include <cstdint>

enum QarelProStatus : int {
    QAREL_PRO_STATUS_OK = 0,
    QAREL_PRO_STATUS_FATAL_ERROR = 1,
    QAREL_PRO_STATUS_INITIALIZE_FAILED = 2,
    QAREL_PRO_STATUS_TERMINATE_FAILED = 3,
    QAREL_PRO_STATUS_LOCALBROWSER_CREATE_FAILED = 4,
    QAREL_PRO_STATUS_LOCALBROWSER_POLL_FAILED = 5,
    QAREL_PRO_STATUS_ZEROCONFBROWSER_CREATE_FAILED = 6,
    QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED = 7,
    QAREL_PRO_STATUS_FILEBROWSER_CREATE_FAILED = 8,
    QAREL_PRO_STATUS_FILEBROWSER_POLL_FAILED = 9,
    QAREL_PRO_STATUS_INVALID_PARAMETER = 10,
    QAREL_PRO_STATUS_INVALID_OPERATION = 11,
    QAREL_PRO_STATUS_UNINITIALIZED = 12,
    QAREL_PRO_STATUS_OUT_OF_BOUNDS = 13,
    QAREL_PRO_STATUS_DISPLAY_AREA_NOT_VALID = 14,
    QAREL_PRO_STATUS_BUFFER_TOO_SMALL = 15,
    QAREL_PRO_STATUS_NOT_INITIALIZED = 16,
    QAREL_PRO_STATUS_ALREADY_INITIALIZED = 17,
    QAREL_PRO_STATUS_OL_INTERNAL = 200,
    QAREL_PRO_STATUS_OL_NOT_SUPPORTED = 202,
    QAREL_PRO_STATUS_OL_NOT_AVAILABLE = 203,
    QAREL_PRO_STATUS_OL_CONNECTION_FAILED = 204,
    QAREL_PRO_STATUS_OL_TIMED_OUT = 205,
    QAREL_PRO_STATUS_OL_ALLOCATION_FAILED = 206,
    QAREL_PRO_STATUS_OL_ALREADY_INITIALIZED = 207,
    QAREL_PRO_STATUS_OL_NOT_INITIALIZED = 208,
    QAREL_PRO_STATUS_OL_INVALID_PARAMETER = 209,
    QAREL_PRO_STATUS_OL_CALIBRATION_ALREADY_STARTED = 210,
    QAREL_PRO_STATUS_OL_CALIBRATION_NOT_STARTED = 211,
    QAREL_PRO_STATUS_OL_ALREADY_SUBSCRIBED = 212,
    QAREL_PRO_STATUS_OL_NOT_SUBSCRIBED = 213,
    QAREL_PRO_STATUS_OL_OPERATION_FAILED = 214,
    QAREL_PRO_STATUS_OL_CONFLICTING_API_INSTANCES = 215,
    QAREL_PRO_STATUS_OL_CALIBRATION_BUSY = 216,
    QAREL_PRO_STATUS_OL_CALLBACK_IN_PROGRESS = 217,
    QAREL_PRO_STATUS_OL_TOO_MANY_SUBSCRIBERS = 218,
    QAREL_PRO_STATUS_FWUPGRADE_INTERNAL = 400,
    QAREL_PRO_STATUS_FWUPGRADE_NOT_SUPPORTED = 401,
    QAREL_PRO_STATUS_FWUPGRADE_UNKNOWN_FIRMWARE_VERSION = 402,
    QAREL_PRO_STATUS_FWUPGRADE_CONNECTION_FAILED = 403,
    QAREL_PRO_STATUS_FWUPGRADE_INVALID_PARAMETER = 404,
    QAREL_PRO_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH = 405,
    QAREL_PRO_STATUS_FWUPGRADE_PARSE_RESPONSE = 406,
    QAREL_PRO_STATUS_FWUPGRADE_OPERATION_FAILED = 407,
    QAREL_PRO_STATUS_FWUPGRADE_ALLOCATION_FAILED = 408,
    QAREL_PRO_STATUS_FWUPGRADE_FIRMWARE_NO_RESPONSE = 409,
    QAREL_PRO_STATUS_FWUPGRADE_DOWNGRADE_NOT_SUPPORTED = 410,
};

struct QarelProSDKVersion {
    int major;
    int minor;
    int revision;
    int build;
};

enum QarelProLogSource : int {
    QAREL_PRO_LOG_SOURCE_OSTREL = 0,
    QAREL_PRO_LOG_SOURCE_SDK = 1,
    QAREL_PRO_LOG_SOURCE_FIRMWARE_UPGRADE = 2,
};

// The client library's levels.
enum QarelProLogLevel : int {
    QAREL_PRO_LOG_LEVEL_ERROR = 0,
    QAREL_PRO_LOG_LEVEL_WARNING = 1,
    QAREL_PRO_LOG_LEVEL_INFORMATION = 2,
    QAREL_PRO_LOG_LEVEL_DEBUG = 3,
    QAREL_PRO_LOG_LEVEL_TRACE = 4,
};

// Called on the SDK's own thread, one line at a time, in the order raised;
// the text is valid only during the call.
using QarelProLoggingCallback = void (*)(int64_t system_time_stamp, QarelProLogSource source,
                                         QarelProLogLevel level, const char* message);

enum QarelProStreamError : int {
    QAREL_PRO_STREAM_ERROR_CONNECTION_LOST = 0,
    QAREL_PRO_STREAM_ERROR_NOT_SUPPORTED = 2,
    QAREL_PRO_STREAM_ERROR_TOO_MANY_SUBSCRIBERS = 3,
    QAREL_PRO_STREAM_ERROR_INTERNAL_ERROR = 4,
    QAREL_PRO_STREAM_ERROR_USER_ERROR = 5,
};

enum QarelProStreamErrorSource : int {
    QAREL_PRO_STREAM_ERROR_SOURCE_USER = 0,
    QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP = 1,
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_GAZE_DATA = 2,
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EXTERNAL_SIGNAL = 3,
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_TIME_SYNCHRONIZATION_DATA = 4,
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EYE_IMAGE = 5,
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION = 6,
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_HMD_GAZE_DATA = 7,
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_USER_POSITION_GUIDE = 8,
};

// The message is valid only during the callback.
struct QarelProStreamErrorData {
    int64_t system_time_stamp;
    QarelProStreamError error;
    QarelProStreamErrorSource source;
    const char* message;
};

using QarelProStreamErrorCallback = void (*)(QarelProStreamErrorData* data, void* user_data);

// A tracker handle; valid until terminate (or until its device shows up
// under an address that another handle already holds).
struct QarelProEyeTracker;

enum QarelProProperty : int {
    QAREL_PRO_PROPERTY_ADDRESS = 0,
    QAREL_PRO_PROPERTY_DEVICE_NAME = 1,
    QAREL_PRO_PROPERTY_SERIAL_NUMBER = 2,
    QAREL_PRO_PROPERTY_MODEL = 3,
    QAREL_PRO_PROPERTY_FIRMWARE_VERSION = 4,
    QAREL_PRO_PROPERTY_RUNTIME_VERSION = 5,
};

constexpr size_t QAREL_PRO_PROPERTY_SIZE = 256;

using QarelProCapabilities = uint32_t;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_NONE = 0;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_CAN_SET_DISPLAY_AREA = 0x1;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_HAS_EXTERNAL_SIGNAL = 0x2;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_HAS_EYE_IMAGES = 0x4;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_HAS_GAZE_DATA = 0x8;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_HAS_HMD_GAZE_DATA = 0x10;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_CAN_DO_SCREEN_BASED_CALIBRATION = 0x20;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_CAN_DO_HMD_BASED_CALIBRATION = 0x40;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_HAS_HMD_LENS_CONFIG = 0x80;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_CAN_DO_MONOCULAR_CALIBRATION = 0x100;
constexpr QarelProCapabilities QAREL_PRO_CAPABILITIES_HAS_EYE_OPENNESS_DATA = 0x200;

struct QarelProPoint3D {
    float x;
    float y;
    float z;
};

struct QarelProDisplayArea {
    QarelProPoint3D bottom_left;
    QarelProPoint3D bottom_right;
    float height;
    QarelProPoint3D top_left;
    QarelProPoint3D top_right;
    float width;
};

enum QarelProNotificationType : int {
    QAREL_PRO_NOTIFICATION_CONNECTION_LOST = 0,
    QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED = 1,
    QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_ENTERED = 2,
    QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_LEFT = 3,
    QAREL_PRO_NOTIFICATION_CALIBRATION_CHANGED = 4,
    QAREL_PRO_NOTIFICATION_TRACK_BOX_CHANGED = 5,
    QAREL_PRO_NOTIFICATION_DISPLAY_AREA_CHANGED = 6,
    QAREL_PRO_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED = 7,
    QAREL_PRO_NOTIFICATION_EYE_TRACKING_MODE_CHANGED = 8,
    QAREL_PRO_NOTIFICATION_DEVICE_FAULTS = 9,
    QAREL_PRO_NOTIFICATION_DEVICE_WARNINGS = 10,
    QAREL_PRO_NOTIFICATION_UNKNOWN = 11,  // not delivered
};

struct QarelProNotification {
    int64_t system_time_stamp;
    QarelProNotificationType notification_type;
    union {
        QarelProDisplayArea display_area;
        float output_frequency;
        char text[512];
        unsigned char raw[516];
    } value;
};
static_assert(sizeof(QarelProNotification) == 528);

// Life cycle and global queries.
QarelProStatus qarel_pro_initialize();
QarelProStatus qarel_pro_terminate();
QarelProStatus qarel_pro_get_sdk_version(QarelProSDKVersion* version);
QarelProStatus qarel_pro_get_ol_api_version(QarelProSDKVersion* version);
QarelProStatus qarel_pro_get_system_time_stamp(int64_t* time_stamp_us);
// Connected trackers only; no earlier than 2000 ms after initialise.
QarelProStatus qarel_pro_find_all_eyetrackers(QarelProEyeTracker** eyetrackers, size_t capacity,
                                             uint64_t* count);
QarelProStatus qarel_pro_get_eyetracker(const char* address, QarelProEyeTracker** eyetracker);
// The buffer holds QAREL_PRO_PROPERTY_SIZE characters.
QarelProStatus qarel_pro_get_property(QarelProEyeTracker* eyetracker, QarelProProperty property, char* value);
QarelProStatus qarel_pro_get_capabilities(QarelProEyeTracker* eyetracker, QarelProCapabilities* capabilities);
QarelProStatus qarel_pro_logging_subscribe(QarelProLoggingCallback callback);
QarelProStatus qarel_pro_logging_unsubscribe();
QarelProStatus qarel_pro_report_stream_error(QarelProEyeTracker* eyetracker, const char* message);

// Stream errors of a tracker reach every callback registered on a record
// with the same address.
QarelProStatus qarel_pro_subscribe_to_stream_errors(QarelProEyeTracker* eyetracker,
                                                    QarelProStreamErrorCallback callback, void* user_data);
QarelProStatus qarel_pro_unsubscribe_from_stream_errors(QarelProEyeTracker* eyetracker,
                                                        QarelProStreamErrorCallback callback);

// Time synchronisation data: one clock sample exchange with the device, in
// microseconds. Delivered on a short-lived thread per synchronisation, so two
// deliveries may overlap or arrive out of order.
struct QarelProTimeSynchronizationData {
    int64_t system_request_time_stamp;
    int64_t device_time_stamp;
    int64_t system_response_time_stamp;
};

using QarelProTimeSynchronizationDataCallback = void (*)(QarelProTimeSynchronizationData* data, void* user_data);

QarelProStatus qarel_pro_subscribe_to_time_synchronization_data(QarelProEyeTracker* eyetracker,
                                                                QarelProTimeSynchronizationDataCallback callback,
                                                                void* user_data);
QarelProStatus qarel_pro_unsubscribe_from_time_synchronization_data(QarelProEyeTracker* eyetracker,
                                                                    QarelProTimeSynchronizationDataCallback callback);

// Diagnostics package and firmware upgrade.

// Sized in two calls: a first call with capacity 0 reports the size (and the
// SDK holds the package it built for the next call on the same address); a
// second call with enough capacity gets those very bytes. The dump arguments
// and the data kind matter only for devices without log or image retrieval.
struct QarelProDiagnosticsPackage {
    int image_dump_first;
    int image_dump_second;
    int data_kind;
    void* buffer;
    size_t capacity;
    size_t size;  // 0 on a first call; always set to the package's size
};

QarelProStatus qarel_pro_get_diagnostics_package(QarelProEyeTracker* eyetracker, QarelProDiagnosticsPackage* package);

constexpr size_t QAREL_PRO_FIRMWARE_VERSION_SIZE = 512;

enum QarelProFirmwareVersionComparison : int {
    QAREL_PRO_FIRMWARE_PACKAGE_NEWER = 0,
    QAREL_PRO_FIRMWARE_PACKAGE_OLDER = 1,
    QAREL_PRO_FIRMWARE_SAME_VERSION = 2,
    QAREL_PRO_FIRMWARE_NOT_COMPARABLE = 3,
};

struct QarelProFirmwareCompatibility {
    int compatible;
    char current_firmware_version[QAREL_PRO_FIRMWARE_VERSION_SIZE];
    char package_firmware_version[QAREL_PRO_FIRMWARE_VERSION_SIZE];
    int version_comparison;  // QarelProFirmwareVersionComparison
};

// The library is "libqarel_firmware_upgrade.so", loaded for the call from
// library_directory as given (the caller supplies any trailing "/"), or
// through the system's search path when it is NULL. An upgrade holds the
// tracker's task thread for several seconds.
QarelProStatus qarel_pro_upgrade_firmware(QarelProEyeTracker* eyetracker, const void* package, size_t package_size,
                                          const char* library_directory);
QarelProStatus qarel_pro_check_firmware_package_compatibility(QarelProEyeTracker* eyetracker, const void* package,
                                                              size_t package_size,
                                                              QarelProFirmwareCompatibility* result,
                                                              const char* library_directory);
