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

// Calls from inside a callback. Every callback of the SDK (data, eye image,
// time synchronisation, notification, stream error, log) runs on a thread
// that holds what a tracker's task thread may need next. There, subscribing
// and unsubscribing data streams work as anywhere else; every entry point
// that waits for a task thread (the device operations, stream-error
// subscriptions, qarel_pro_get_eyetracker, the diagnostics package, firmware
// operations and qarel_pro_terminate) returns
// QAREL_PRO_STATUS_OL_CALLBACK_IN_PROGRESS at once instead of waiting on the
// callback it was called from.

// Data streams: gaze, HMD gaze, user position guide, eye openness, external
// signal, notifications and eye images. Every record lives only during the
// callback. An invalid float is the quiet NaN 0x7fc00000; system time stamps
// are device time stamps mapped by the SDK's clock model.

struct QarelProNormalizedPoint2D {
    float x;
    float y;
};

struct QarelProGazePoint {
    QarelProNormalizedPoint2D position_on_display_area;
    QarelProPoint3D position_in_user_coordinates;
    int validity;
};

struct QarelProPupilData {
    float diameter;
    int validity;
};

struct QarelProGazeOrigin {
    QarelProPoint3D position_in_user_coordinates;
    QarelProPoint3D position_in_track_box_coordinates;
    int validity;
};

struct QarelProEyeData {
    QarelProGazePoint gaze_point;
    QarelProPupilData pupil_data;
    QarelProGazeOrigin gaze_origin;
};

struct QarelProGazeData {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    QarelProEyeData left_eye;
    QarelProEyeData right_eye;
};

struct QarelProHMDEyeData {
    QarelProPoint3D gaze_direction_unit_vector;
    int gaze_direction_validity;
    QarelProPoint3D gaze_origin_position_in_hmd_coordinates;
    int gaze_origin_validity;
    float pupil_diameter;
    int pupil_validity;
    QarelProNormalizedPoint2D pupil_position_in_tracking_area;
    int pupil_position_validity;
};

struct QarelProHMDGazeData {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    QarelProHMDEyeData left_eye;
    QarelProHMDEyeData right_eye;
};

// No time stamps.
struct QarelProUserPositionGuide {
    QarelProPoint3D left_user_position;
    int left_user_position_validity;
    QarelProPoint3D right_user_position;
    int right_user_position_validity;
};

struct QarelProEyeOpennessData {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    int left_eye_validity;
    float left_eye_openness_value;
    int right_eye_validity;
    float right_eye_openness_value;
};

enum QarelProExternalSignalChangeType : int {
    QAREL_PRO_EXTERNAL_SIGNAL_VALUE_CHANGED = 0,
    QAREL_PRO_EXTERNAL_SIGNAL_INITIAL_VALUE = 1,
    QAREL_PRO_EXTERNAL_SIGNAL_CONNECTION_RESTORED = 2,
};

struct QarelProExternalSignalData {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    uint32_t value;
    QarelProExternalSignalChangeType change_type;
};

enum QarelProEyeImageType : int {
    QAREL_PRO_EYE_IMAGE_TYPE_FULL = 0,
    QAREL_PRO_EYE_IMAGE_TYPE_CROPPED = 1,
    QAREL_PRO_EYE_IMAGE_TYPE_MULTI_ROI = 2,
    QAREL_PRO_EYE_IMAGE_TYPE_UNKNOWN = 3,
};

// One region of one image; rows packed without gaps, data_size =
// width x height x bytes per pixel.
struct QarelProEyeImage {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    int bits_per_pixel;
    int padding_per_pixel;
    int width;
    int height;
    QarelProEyeImageType type;
    int camera_id;
    uint64_t data_size;
    const void* data;
    int region_id;
    int top;
    int left;
};

// One region as a grey-scale GIF87a file of data_size bytes.
struct QarelProEyeImageGif {
    int64_t device_time_stamp;
    int64_t system_time_stamp;
    QarelProEyeImageType type;
    int camera_id;
    uint64_t data_size;
    const void* data;
    int region_id;
    int top;
    int left;
};

using QarelProGazeDataCallback = void (*)(QarelProGazeData* data, void* user_data);
using QarelProHMDGazeDataCallback = void (*)(QarelProHMDGazeData* data, void* user_data);
using QarelProUserPositionGuideCallback = void (*)(QarelProUserPositionGuide* data, void* user_data);
using QarelProEyeOpennessDataCallback = void (*)(QarelProEyeOpennessData* data, void* user_data);
using QarelProExternalSignalDataCallback = void (*)(QarelProExternalSignalData* data, void* user_data);
using QarelProNotificationCallback = void (*)(QarelProNotification* notification, void* user_data);
using QarelProEyeImageCallback = void (*)(QarelProEyeImage* image, void* user_data);
using QarelProEyeImageAsGifCallback = void (*)(QarelProEyeImageGif* image, void* user_data);

// For the _full forms: the subscriber is registered (and unsubscribed) under
// function, while the callback given to subscribe is the one called; release
// gets the user data once the subscriber goes away and needs a non-NULL user
// data.
struct QarelProSubscriptionMetaData {
    void (*function)();
    void (*release)(void* user_data);
};

QarelProStatus qarel_pro_subscribe_to_gaze_data(QarelProEyeTracker* eyetracker, QarelProGazeDataCallback callback,
                                                void* user_data);
QarelProStatus qarel_pro_subscribe_to_gaze_data_full(QarelProEyeTracker* eyetracker,
                                                     QarelProGazeDataCallback callback, void* user_data,
                                                     const QarelProSubscriptionMetaData* meta_data);
QarelProStatus qarel_pro_unsubscribe_from_gaze_data(QarelProEyeTracker* eyetracker,
                                                    QarelProGazeDataCallback callback);
// Served by the device's own stream when it offers one, else derived from
// gaze data (the track box gaze origins), sharing the gaze subscription.
QarelProStatus qarel_pro_subscribe_to_user_position_guide(QarelProEyeTracker* eyetracker,
                                                          QarelProUserPositionGuideCallback callback,
                                                          void* user_data);
QarelProStatus qarel_pro_subscribe_to_user_position_guide_full(QarelProEyeTracker* eyetracker,
                                                               QarelProUserPositionGuideCallback callback,
                                                               void* user_data,
                                                               const QarelProSubscriptionMetaData* meta_data);
QarelProStatus qarel_pro_unsubscribe_from_user_position_guide(QarelProEyeTracker* eyetracker,
                                                              QarelProUserPositionGuideCallback callback);
QarelProStatus qarel_pro_subscribe_to_hmd_gaze_data(QarelProEyeTracker* eyetracker,
                                                    QarelProHMDGazeDataCallback callback, void* user_data);
QarelProStatus qarel_pro_subscribe_to_hmd_gaze_data_full(QarelProEyeTracker* eyetracker,
                                                         QarelProHMDGazeDataCallback callback, void* user_data,
                                                         const QarelProSubscriptionMetaData* meta_data);
QarelProStatus qarel_pro_unsubscribe_from_hmd_gaze_data(QarelProEyeTracker* eyetracker,
                                                        QarelProHMDGazeDataCallback callback);
QarelProStatus qarel_pro_subscribe_to_eye_openness(QarelProEyeTracker* eyetracker,
                                                   QarelProEyeOpennessDataCallback callback, void* user_data);
QarelProStatus qarel_pro_unsubscribe_from_eye_openness(QarelProEyeTracker* eyetracker,
                                                       QarelProEyeOpennessDataCallback callback);
// The first sample after subscribing carries change type 1, the first after a
// restored connection 2.
QarelProStatus qarel_pro_subscribe_to_external_signal_data(QarelProEyeTracker* eyetracker,
                                                           QarelProExternalSignalDataCallback callback,
                                                           void* user_data);
QarelProStatus qarel_pro_unsubscribe_from_external_signal_data(QarelProEyeTracker* eyetracker,
                                                               QarelProExternalSignalDataCallback callback);
// Delivered from the stream pump or, for what the SDK raises itself, from the
// SDK's own thread.
QarelProStatus qarel_pro_subscribe_to_notifications(QarelProEyeTracker* eyetracker,
                                                    QarelProNotificationCallback callback, void* user_data);
QarelProStatus qarel_pro_unsubscribe_from_notifications(QarelProEyeTracker* eyetracker,
                                                        QarelProNotificationCallback callback);
// Raw and GIF subscribers share one device subscription; each region of an
// image is one call.
QarelProStatus qarel_pro_subscribe_to_eye_image(QarelProEyeTracker* eyetracker, QarelProEyeImageCallback callback,
                                                void* user_data);
QarelProStatus qarel_pro_unsubscribe_from_eye_image(QarelProEyeTracker* eyetracker,
                                                    QarelProEyeImageCallback callback);
QarelProStatus qarel_pro_subscribe_to_eye_image_as_gif(QarelProEyeTracker* eyetracker,
                                                       QarelProEyeImageAsGifCallback callback, void* user_data);
QarelProStatus qarel_pro_unsubscribe_from_eye_image_as_gif(QarelProEyeTracker* eyetracker,
                                                           QarelProEyeImageAsGifCallback callback);

// Encodes width x height 8-bit grey values (each dimension cut to 16 bits) as
// a GIF87a file in a new buffer that the caller frees with free(). 10 for a
// NULL pointer or no pixels, 1 when memory runs out.
QarelProStatus qarel_create_gray_scale_gif(const uint8_t* pixels, int width, int height, uint8_t** data,
                                           size_t* size);
// Device settings and calibration. Each call runs on the tracker's own
// thread and waits for the device's answer.

struct QarelProDisplayAreaCoordinates {
    QarelProPoint3D top_left;
    QarelProPoint3D bottom_left;
    QarelProPoint3D top_right;
};

struct QarelProTrackBox {
    QarelProPoint3D back_lower_left;
    QarelProPoint3D back_lower_right;
    QarelProPoint3D back_upper_left;
    QarelProPoint3D back_upper_right;
    QarelProPoint3D front_lower_left;
    QarelProPoint3D front_lower_right;
    QarelProPoint3D front_upper_left;
    QarelProPoint3D front_upper_right;
};

struct QarelProHMDLensConfiguration {
    QarelProPoint3D left;
    QarelProPoint3D right;
};

// The device's mounting record as it sent it when it connected: an unsigned
// value, two floats (the second the mounting angle in degrees), a point
// applied before the rotation and one applied after it.
struct QarelProGeometryMounting {
    uint32_t value;
    float extra;
    float angle_degrees;
    float offset_before[3];
    float offset_after[3];
};
static_assert(sizeof(QarelProGeometryMounting) == 36);

// Names of up to 63 characters, each in a slot of its own.
constexpr size_t QAREL_PRO_EYE_TRACKING_MODE_SIZE = 64;
using QarelProEyeTrackingMode = char[QAREL_PRO_EYE_TRACKING_MODE_SIZE];
// What a device without modes of its own lists and accepts.
constexpr const char* QAREL_PRO_DEFAULT_EYE_TRACKING_MODE = "Default";

enum QarelProDeviceState : int {
    QAREL_PRO_DEVICE_STATE_FAULTS = 0,
    QAREL_PRO_DEVICE_STATE_WARNINGS = 1,
};
constexpr size_t QAREL_PRO_STATE_STRING_SIZE = 512;

// The eyes of a monocular calibration, in and out.
enum QarelProSelectedEye : int {
    QAREL_PRO_SELECTED_EYE_LEFT = 0,
    QAREL_PRO_SELECTED_EYE_RIGHT = 1,
    QAREL_PRO_SELECTED_EYE_BOTH = 2,
};

enum QarelProCalibrationEyeValidity : int {
    QAREL_PRO_CALIBRATION_EYE_VALIDITY_INVALID_AND_NOT_USED = -1,
    QAREL_PRO_CALIBRATION_EYE_VALIDITY_VALID_BUT_NOT_USED = 0,
    QAREL_PRO_CALIBRATION_EYE_VALIDITY_VALID_AND_USED = 1,
    QAREL_PRO_CALIBRATION_EYE_VALIDITY_UNKNOWN = 2,
};

struct QarelProCalibrationPoint {
    QarelProNormalizedPoint2D position_on_display_area;
    QarelProNormalizedPoint2D left_sample_position_on_display_area;
    QarelProCalibrationEyeValidity left_validity;
    QarelProNormalizedPoint2D right_sample_position_on_display_area;
    QarelProCalibrationEyeValidity right_validity;
};

// Lists: with no array only the count is reported; an array too small gives
// QAREL_PRO_STATUS_BUFFER_TOO_SMALL, with the full count all the same.
QarelProStatus qarel_pro_get_all_gaze_output_frequencies(QarelProEyeTracker* eyetracker, float* frequencies,
                                                         int capacity, int* count);
QarelProStatus qarel_pro_get_gaze_output_frequency(QarelProEyeTracker* eyetracker, float* frequency);
// Setting the current frequency again writes nothing.
QarelProStatus qarel_pro_set_gaze_output_frequency(QarelProEyeTracker* eyetracker, float frequency);
QarelProStatus qarel_pro_get_all_eye_tracking_modes(QarelProEyeTracker* eyetracker, QarelProEyeTrackingMode* modes,
                                                    int capacity, int* count);
// mode holds QAREL_PRO_EYE_TRACKING_MODE_SIZE characters.
QarelProStatus qarel_pro_get_eye_tracking_mode(QarelProEyeTracker* eyetracker, char* mode);
// A name the device does not list gives QAREL_PRO_STATUS_INVALID_PARAMETER.
QarelProStatus qarel_pro_set_eye_tracking_mode(QarelProEyeTracker* eyetracker, const char* mode);
QarelProStatus qarel_pro_get_display_area(QarelProEyeTracker* eyetracker, QarelProDisplayArea* display_area);
QarelProStatus qarel_pro_get_display_area_coordinates(QarelProEyeTracker* eyetracker,
                                                      QarelProDisplayAreaCoordinates* coordinates);
QarelProStatus qarel_pro_set_display_area_coordinates(QarelProEyeTracker* eyetracker,
                                                      const QarelProDisplayAreaCoordinates* coordinates);
QarelProStatus qarel_pro_get_track_box(QarelProEyeTracker* eyetracker, QarelProTrackBox* track_box);
QarelProStatus qarel_pro_get_hmd_lens_configuration(QarelProEyeTracker* eyetracker,
                                                    QarelProHMDLensConfiguration* lens_configuration);
QarelProStatus qarel_pro_set_hmd_lens_configuration(QarelProEyeTracker* eyetracker,
                                                    const QarelProHMDLensConfiguration* lens_configuration);
// At most 63 characters are sent; the handle's name changes once the device
// reads it back.
QarelProStatus qarel_pro_set_device_name(QarelProEyeTracker* eyetracker, const char* name);
// text holds QAREL_PRO_STATE_STRING_SIZE characters; state a QarelProDeviceState.
QarelProStatus qarel_pro_get_state_string(QarelProEyeTracker* eyetracker, int state, char* text);
QarelProStatus qarel_pro_get_geometry_mounting(QarelProEyeTracker* eyetracker, QarelProGeometryMounting* mounting);

// Calibration. Points are on the display area (screen based) or in HMD
// coordinates in millimetres (HMD based); eyes are QarelProSelectedEye.
QarelProStatus qarel_pro_calibration_enter_calibration_mode(QarelProEyeTracker* eyetracker);
QarelProStatus qarel_pro_calibration_leave_calibration_mode(QarelProEyeTracker* eyetracker);
QarelProStatus qarel_pro_calibration_compute_and_apply(QarelProEyeTracker* eyetracker);
QarelProStatus qarel_pro_monocular_calibration_compute_and_apply(QarelProEyeTracker* eyetracker, int* calibrated_eyes);
QarelProStatus qarel_pro_screen_based_calibration_collect_data(QarelProEyeTracker* eyetracker, float x, float y);
QarelProStatus qarel_pro_screen_based_calibration_discard_data(QarelProEyeTracker* eyetracker, float x, float y);
QarelProStatus qarel_pro_screen_based_monocular_calibration_collect_data(QarelProEyeTracker* eyetracker,
                                                                         int selected_eye, int* collected_eyes,
                                                                         float x, float y);
QarelProStatus qarel_pro_screen_based_monocular_calibration_discard_data(QarelProEyeTracker* eyetracker,
                                                                         int selected_eye, float x, float y);
QarelProStatus qarel_pro_hmd_based_calibration_collect_data(QarelProEyeTracker* eyetracker, float x, float y,
                                                            float z);
// Sorted by the bytes of their position; count is not checked for NULL.
QarelProStatus qarel_pro_screen_based_calibration_get_calibration_points(QarelProEyeTracker* eyetracker,
                                                                         QarelProCalibrationPoint* points,
                                                                         size_t capacity, size_t* count);
// The calibration blob: capacity 0 asks for its size; size 0 means the
// device holds no calibration.
QarelProStatus qarel_pro_retrieve_calibration_data(QarelProEyeTracker* eyetracker, void* buffer, size_t capacity,
                                                   size_t* size);
QarelProStatus qarel_pro_apply_calibration_data(QarelProEyeTracker* eyetracker, const void* data, size_t size);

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
