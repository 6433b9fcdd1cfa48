// The low-level qarel_ interface of the eye-tracker client library: plain
// records and free functions, every call inside one API context.
#pragma once

#include <cstddef>
#include <cstdint>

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
