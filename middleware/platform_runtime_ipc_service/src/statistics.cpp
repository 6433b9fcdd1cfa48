// Usage reports: the event tables for subscriptions, commands and property
// requests, and the gates on the sink's functions.
#include "statistics.h"

#include <cstdio>
#include <iterator>

// This value is shared by every server in the process, not kept per device.
std::atomic<int64_t> g_last_logged_headpose_us{0};

namespace {

// Longer names are cut short by snprintf. For example, PREFIX followed by "headpose" and
// "_subscribed" gives "ostrel.usages.client.headpose_subscribed".
constexpr size_t NAME_SIZE = 512;
constexpr const char* PREFIX = "ostrel.usages.client.";

struct subscription_row_t {
    statistics_subscription_kind_t kind;
    uint32_t id;
    const char* suffix;
};

// Rows are matched on kind and id together, because ids of different kinds collide. Stream 2 (head
// pose) and compound stream 2 (user position guide) are both 2.
// STATISTICS_SUBSCRIPTION_CUSTOM_STREAM has no row, so it never reports.
constexpr subscription_row_t SUBSCRIPTIONS[] = {
    {STATISTICS_SUBSCRIPTION_STREAM, PRP_STREAM_ENUM_HEADPOSE, "headpose"},
    {STATISTICS_SUBSCRIPTION_STREAM, PRP_STREAM_ENUM_GAZE_POINT, "gazepoint"},
    {STATISTICS_SUBSCRIPTION_STREAM, PRP_STREAM_ENUM_GAZE_ORIGIN, "gazeorigin"},
    {STATISTICS_SUBSCRIPTION_STREAM, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED, "eye_position_normalized"},
    {STATISTICS_SUBSCRIPTION_STREAM, PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT, "responsive_gazepoint"},
    {STATISTICS_SUBSCRIPTION_STREAM, PRP_STREAM_ENUM_WEARABLE_IMAGE, "wearable_image"},
    {STATISTICS_SUBSCRIPTION_STREAM, PRP_STREAM_ENUM_DEVICE_LOG, "device_log"},
    {STATISTICS_SUBSCRIPTION_COMPOUND_STREAM, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
     "compound_user_position_guide"},
    {STATISTICS_SUBSCRIPTION_PROPERTY, PRP_PROPERTY_ENUM_USER_PRESENCE, "user_presence"},
    {STATISTICS_SUBSCRIPTION_PROPERTY, PRP_PROPERTY_ENUM_DISPLAY_ID, "display_id_notification"},
    {STATISTICS_SUBSCRIPTION_PROPERTY, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
     "output_frequency_notification"},
};

struct command_row_t {
    prp_command_enum_t command;
    const char* suffix;
};

// A command without a row here, such as device connect or stream start, reports nothing.
constexpr command_row_t COMMANDS[] = {
    {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, "notifications_start"},
    {PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, "notifications_stop"},
    {PRP_COMMAND_ENUM_CALIBRATION_START, "calibration_start"},
    {PRP_COMMAND_ENUM_CALIBRATION_STOP, "calibration_stop"},
    {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, "calibration_collect_data_2d"},
    {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D, "calibration_collect_data_3d"},
    {PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D, "calibration_discard_data_2d"},
    {PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D, "calibration_discard_data_3d"},
    {PRP_COMMAND_ENUM_CALIBRATION_CLEAR, "calibration_clear"},
    {PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY, "calibration_compute_and_apply"},
    {PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, "calibration_retrieve"},
    {PRP_COMMAND_ENUM_CALIBRATION_APPLY, "calibration_apply"},
    {PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, "calibration_collect_data_per_eye_2d"},
    {PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D, "calibration_discard_data_per_eye_2d"},
    {PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, "calibration_compute_and_apply_per_eye"},
};

// Notifications of these properties start and stop without a report.
constexpr prp_property_enum_t UNREPORTED_NOTIFICATIONS[] = {
    PRP_PROPERTY_ENUM_USER_PRESENCE,  PRP_PROPERTY_ENUM_FACE_ID_STATE, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS,
    PRP_PROPERTY_ENUM_FIELD_OF_USE,   PRP_PROPERTY_ENUM_DISPLAY_ID,    PRP_PROPERTY_ENUM_PRESENCE,
    PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL,
};

struct property_row_t {
    prp_property_enum_t property;
    const char* get_suffix;
    const char* set_suffix;  // NULL: not reported
};

// A nullptr set_suffix makes report_event skip the set report. Only the calibration stimulus
// points row has one.
constexpr property_row_t PROPERTIES[] = {
    {PRP_PROPERTY_ENUM_DISPLAY_AREA, "get_display_area", "set_display_area"},
    {PRP_PROPERTY_ENUM_DEVICE_NAME, "get_device_name", "set_device_name"},
    {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, "get_output_frequency", "set_output_frequency"},
    {PRP_PROPERTY_ENUM_ENABLED_EYE, "get_enabled_eye", "set_enabled_eye"},
    {PRP_PROPERTY_ENUM_DISPLAY_ID, "get_display_id", "set_display_id"},
    {PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS, "get_calibration_stimulus_point", nullptr},
};

// The sink when it has the three client functions every report needs.
const pris_statistics_logger_t* sink_of(const server_t* server) {
    if (server == nullptr || server->statistics == nullptr) {
        return nullptr;
    }
    const pris_statistics_logger_t* sink = server->statistics;
    // The value function is not required here; only log_statistics_headpose needs it.
    if (sink->client_connected == nullptr || sink->client_disconnected == nullptr || sink->event == nullptr) {
        return nullptr;
    }
    return sink;
}

// The event name is PREFIX + suffix + tail, and its value is always "". For example, suffix
// "calibration_start" with the default tail gives "ostrel.usages.client.calibration_start". A null
// suffix or missing sink sends nothing.
void report_event(const server_t* server, pris_handle_t handle, const char* suffix, const char* tail = "") {
    const pris_statistics_logger_t* sink = sink_of(server);
    if (sink == nullptr || suffix == nullptr) {
        return;
    }
    char name[NAME_SIZE];
    snprintf(name, sizeof name, "%s%s%s", PREFIX, suffix, tail);
    sink->event(sink->user_data, statistics_client_key(handle), name, "");
}

// This is a linear scan that returns the first row whose property matches, or nullptr if none
// does.
const property_row_t* property_row(prp_property_enum_t property) {
    for (const property_row_t& row : PROPERTIES) {
        if (row.property == property) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Only the two selected fields of use get their own text. NOT_SELECTED and any unknown value give
// "not_selected".
const char* statistics_field_of_view_value_from(prp_field_of_use_t field_of_use) {
    switch (field_of_use) {
    case PRP_FIELD_OF_USE_1: return "STORE_OR_TRANSFER_FALSE";
    case PRP_FIELD_OF_USE_2: return "STORE_OR_TRANSFER_TRUE";
    default: return "not_selected";
    }
}

void statistics_client_connected(server_t* server, pris_handle_t handle, const char* url,
                                 prp_field_of_use_t field_of_use, const char* process_name) {
    const pris_statistics_logger_t* sink = sink_of(server);
    if (sink == nullptr) {
        return;
    }
    const uint64_t key = statistics_client_key(handle);
    // The key is registered with client_connected before the "connected" event names it. A null
    // url or process name is passed as "".
    sink->client_connected(sink->user_data, key, url != nullptr ? url : "", process_name != nullptr ? process_name : "");
    char name[NAME_SIZE];
    snprintf(name, sizeof name, "%sconnected", PREFIX);
    sink->event(sink->user_data, key, name, statistics_field_of_view_value_from(field_of_use));
}

void statistics_client_disconnected(server_t* server, pris_handle_t handle) {
    const pris_statistics_logger_t* sink = sink_of(server);
    if (sink == nullptr) {
        return;
    }
    // The "disconnected" event is sent while the key is still registered, before
    // client_disconnected releases it.
    report_event(server, handle, "disconnected");
    sink->client_disconnected(sink->user_data, statistics_client_key(handle));
}

void statistics_log_subscription(server_t* server, pris_handle_t handle, statistics_subscription_kind_t kind,
                                 uint32_t id, bool subscribed) {
    for (const subscription_row_t& row : SUBSCRIPTIONS) {
        if (row.kind == kind && row.id == id) {
            report_event(server, handle, row.suffix, subscribed ? "_subscribed" : "_unsubscribed");
            return;
        }
    }
}

void statistics_log_commands(server_t* server, pris_handle_t handle, const prp_command_request_t* request) {
    if (request == nullptr) {
        return;
    }
    // A start or stop for a listed property returns here with no report. Any other property falls
    // through to the table and is reported without naming the property. For example, notifications
    // for the display area give "notifications_start".
    if (request->command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START ||
        request->command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP) {
        for (prp_property_enum_t property : UNREPORTED_NOTIFICATIONS) {
            if (request->request.property == property) {
                return;
            }
        }
    }
    for (const command_row_t& row : COMMANDS) {
        if (row.command == request->command) {
            report_event(server, handle, row.suffix);
            return;
        }
    }
}

void statistics_log_property_get(server_t* server, pris_handle_t handle, prp_property_enum_t property) {
    const property_row_t* row = property_row(property);
    if (row != nullptr) {
        report_event(server, handle, row->get_suffix);
    }
}

void statistics_log_property_set(server_t* server, pris_handle_t handle, prp_property_enum_t property) {
    const property_row_t* row = property_row(property);
    if (row != nullptr) {
        report_event(server, handle, row->set_suffix);
    }
}

// Only the output frequency property is reported for enumeration.
void statistics_log_property_enumeration(server_t* server, pris_handle_t handle, prp_property_enum_t property) {
    if (property == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) {
        report_event(server, handle, "enumerate_output_frequency");
    }
}

void log_statistics_headpose(const pris_statistics_logger_t* logger, const platmod_stream_head_pose_t* pose) {
    // Unlike sink_of, this also needs the value function, and it takes the logger directly rather
    // than through a server.
    if (logger == nullptr || pose == nullptr || logger->client_connected == nullptr ||
        logger->client_disconnected == nullptr || logger->event == nullptr || logger->value == nullptr) {
        return;
    }
    // Seconds are converted to microseconds in 64 bits: an interval of 10 gives 10,000,000. A time
    // stamp earlier than the last report also makes the difference fall short.
    const int64_t interval_us = static_cast<int64_t>(logger->interval) * 1'000'000;
    int64_t last = g_last_logged_headpose_us.load(std::memory_order_relaxed);
    // With the last report at 0, an interval of 10 skips a pose at 5,000,000 µs and reports one at
    // 10,000,000. The next report then needs 20,000,000 or later.
    if (pose->timestamp_us - last < interval_us) return;
    // Several devices may report at once: one of them wins the interval.
    if (!g_last_logged_headpose_us.compare_exchange_strong(last, pose->timestamp_us, std::memory_order_relaxed)) {
        return;
    }
    // A component is printed only when its validity is exactly 1, otherwise as 0.000. Each
    // rotation axis is checked on its own flag.
    const bool position_valid = pose->position_validity == 1;
    char text[64];
    snprintf(text, sizeof text, "%.3f,%.3f,%.3f", position_valid ? pose->position.x : 0.0f,
             position_valid ? pose->position.y : 0.0f, position_valid ? pose->position.z : 0.0f);
    logger->value(logger->user_data, "headpose.position", text);
    snprintf(text, sizeof text, "%.3f,%.3f,%.3f", pose->rotation_validity[0] == 1 ? pose->rotation.x : 0.0f,
             pose->rotation_validity[1] == 1 ? pose->rotation.y : 0.0f,
             pose->rotation_validity[2] == 1 ? pose->rotation.z : 0.0f);
    logger->value(logger->user_data, "headpose.rotation", text);
}
