// OXSP, the message protocol between the services client and the local
// services process: a context in caller memory, one builder per message kind
// that frames its message for a receiver, and a verifying stream parser that
// decodes every frame into one fixed record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"

enum oxsp_error_t : int32_t {
    OXSP_ERROR_NO_ERROR = 0,
    OXSP_ERROR_NEED_MORE_DATA = 1,
    OXSP_ERROR_INVALID_PARAMETER = 2,
    OXSP_ERROR_INVALID_DATA = 3,
    // A buffer, an array or the message builder's memory could not be had.
    OXSP_ERROR_ALLOCATION_FAILED = 4,
};

// The name written into log entries, or "" for a value outside the enumeration.
const char* oxsp_string_from_error(oxsp_error_t error);

// Status carried in response tables; builders write any value above 7 as 1.
enum oxsp_op_error_t : uint32_t {
    OXSP_OP_ERROR_NO_ERROR = 0,
    OXSP_OP_ERROR_INTERNAL = 1,
    OXSP_OP_ERROR_NOT_SUPPORTED = 2,
    OXSP_OP_ERROR_INVALID_PARAMETER = 3,
    OXSP_OP_ERROR_ALREADY_SUBSCRIBED = 4,
    OXSP_OP_ERROR_NOT_SUBSCRIBED = 5,
    OXSP_OP_ERROR_NOT_AVAILABLE = 6,
    OXSP_OP_ERROR_OPERATION_FAILED = 7,
};

// Stream numbers of a stream-status report; anything outside 1 to 14 travels as 0.
enum oxsp_stream_t : uint32_t {
    OXSP_STREAM_NONE = 0,
    OXSP_STREAM_GAZE_POINT = 1,
    OXSP_STREAM_GAZE_ORIGIN = 2,
    OXSP_STREAM_EYE_POSITION_NORMALIZED = 3,
    OXSP_STREAM_ADVANCED_GAZE = 4,
    OXSP_STREAM_FOVEATED_GAZE_POINT = 5,
    OXSP_STREAM_RAW_GAZE = 6,
    OXSP_STREAM_USER_PRESENCE = 7,
    OXSP_STREAM_CAMERA_IMAGE = 8,
    OXSP_STREAM_CLEAN_IR_IMAGE = 9,
    OXSP_STREAM_WEARABLE = 10,
    OXSP_STREAM_DIAGNOSTICS_IMAGE = 11,
    OXSP_STREAM_SYNC_PORT = 12,
    OXSP_STREAM_HEAD_POSE = 13,
    OXSP_STREAM_LAST = 14,
};

// The caller's allocator; user_data is passed back to both functions. Blocks
// are aligned as malloc's: received flatbuffers are read in place from them.
struct oxsp_custom_alloc_t {
    void* user_data;
    void* (*alloc)(void* user_data, size_t size);
    void (*free)(void* user_data, void* block);
};

// One protocol context, laid out at the start of caller memory of at least
// OXSP_CONTEXT_MIN_SIZE pointer-aligned bytes; the handle is that address.
struct oxsp_context_t;
constexpr size_t OXSP_CONTEXT_MIN_SIZE = 496;

// Frames announcing more than this are refused: real messages are a few KB,
// and an unchecked size lets a peer make the client buffer gigabytes. The
// builders keep to it too, so that no frame is sent that a parser refuses.
constexpr uint32_t OXSP_MAX_FRAME_PAYLOAD = 4u << 20;
// Vectors the parser turns into records are refused beyond this many elements.
constexpr uint32_t OXSP_MAX_ARRAY_ELEMENTS = 4096;

// The sink of one finished frame, called inside the builder; the bytes are
// valid only during the call.
using oxsp_data_receiver_t = void (*)(const uint8_t* frame, size_t size, void* user_data);

// Checks, in order: NULL log function (2, no entry); NULL out pointer, NULL
// memory, size below 496, an allocator record with a NULL function (2, one
// entry each). A failed buffer allocation gives 4 and leaves no context.
oxsp_error_t oxsp_context_create(oxsp_context_t** context, void* memory, size_t memory_size,
                                 const oxsp_custom_alloc_t* allocator, logging_setup log);
oxsp_error_t oxsp_context_destroy(oxsp_context_t* context);

// The calling thread's allocator slot and the four allocation functions
// routed through it, for a flatbuffer runtime configured to use them. Blocks
// carry their size in 8 bytes in front of the returned address.
bool oxsp_flatcc_set_custom_alloc_tls(const oxsp_custom_alloc_t* allocator);
void* oxsp_flatcc_malloc_wrapper(size_t size);
void oxsp_flatcc_free_wrapper(void* pointer);
void* oxsp_flatcc_realloc_wrapper(void* pointer, size_t size);
void* oxsp_flatcc_calloc_wrapper(size_t count, size_t size);

// The buffer descriptor and kinds of the builder allocation callback.
struct oxsp_alloc_buffer_t {
    void* pointer;
    size_t length;
};
enum oxsp_alloc_kind_t : int32_t {
    OXSP_ALLOC_KIND_DATA_STACK = 1,
    OXSP_ALLOC_KIND_FRAME_STACK = 4,
    OXSP_ALLOC_KIND_HASH_TABLE = 5,
    OXSP_ALLOC_KIND_USER_STACK = 7,
};
// Grows, keeps or releases (request 0) one builder buffer through the
// allocator record given as allocation context: sizes are powers of two from
// a minimum per kind, and a block is kept until it is more than twice the
// size needed. 0, or -1 with the buffer unchanged when allocation fails.
int alloc_func(void* allocation_context, oxsp_alloc_buffer_t* buffer, size_t request, int zero_fill,
               int kind);

// ---- Records: builder inputs and decoded payloads ----

struct oxsp_rectangle_t {
    uint32_t values[4];
};

struct oxsp_display_info_t {
    char name[64];
    uint32_t value_1;
    uint32_t value_2;
    uint32_t flag;
    oxsp_rectangle_t area;
};

// The six texts, the kind and the display are carried, never acted on.
struct oxsp_device_info_t {
    char url[256];
    char serial_number[128];
    char model[64];
    char generation[64];
    char firmware_version[128];
    char name[120];
    uint32_t kind;
    oxsp_display_info_t display;
    uint32_t readiness;
};
static_assert(sizeof(oxsp_device_info_t) == 860);

struct oxsp_profile_t {
    char name[64];
    uint32_t kind;
    uint32_t value_2;
};

// The capability flags in the order of the record (fields 1, 2, 15, 4, 5, 3,
// 6, 7 ... 14 of the response table); each 0 or 1 when decoded.
struct oxsp_initialize_capabilities_t {
    uint32_t supports_head_pose;             // field 1
    uint32_t supports_display_info;          // field 2
    uint32_t flag_15;
    uint32_t flag_4;
    uint32_t flag_5;
    uint32_t supports_notify_stream_status;  // field 3
    uint32_t flag_6;
    uint32_t supports_profiles;              // field 7
    uint32_t supports_list_devices;          // field 8
    uint32_t supports_device_list_changes;   // field 9
    uint32_t supports_set_fw_upgrade_allowed;  // field 10
    uint32_t flag_11;
    uint32_t flag_12;
    uint32_t supports_send_statistics;       // field 13
    uint32_t flag_14;
};

struct oxsp_op_status_t {
    uint32_t status;
};

struct oxsp_op_request_initialize_t {
    const char* device_url;  // inside the received frame; NULL when absent
    uint32_t connection_id;
};

struct oxsp_op_response_initialize_t {
    uint32_t status;
    oxsp_initialize_capabilities_t capabilities;
};

struct oxsp_op_subscription_headpose_t {
    uint64_t timestamp;
    float position_x, position_y, position_z;
    float rotation_x, rotation_y, rotation_z;
    uint32_t position_validity;
    uint32_t rotation_x_validity;
    uint32_t rotation_y_validity;
    uint32_t rotation_z_validity;
};
static_assert(sizeof(oxsp_op_subscription_headpose_t) == 48);

struct oxsp_op_response_get_display_info_t {
    uint32_t status;
    const char* name;  // inside the received frame; NULL when absent
    uint32_t value_1;
    uint32_t value_2;
};

struct oxsp_op_subscription_gaze_point_t {
    uint32_t validity;
    uint64_t timestamp;
    float x, y;
};

struct oxsp_op_response_list_devices_t {
    uint32_t status;
    oxsp_device_info_t* devices;
    uint32_t count;
};

struct oxsp_op_request_launch_config_tool_t {
    uint32_t tool;
};

struct oxsp_op_response_list_profiles_t {
    uint32_t status;
    oxsp_profile_t* profiles;
    uint32_t count;
};

struct oxsp_op_response_get_current_profile_t {
    uint32_t status;
    const oxsp_profile_t* profile;
};

struct oxsp_op_request_set_current_profile_t {
    const oxsp_profile_t* profile;
};

struct oxsp_op_request_notify_stream_status_t {
    oxsp_stream_t* started;
    uint32_t started_count;
    oxsp_stream_t* stopped;
    uint32_t stopped_count;
};

struct oxsp_op_subscription_wearable_t {
    uint64_t timestamp;
    uint32_t validity_1;
    float x_1, y_1, z_1;
    uint32_t validity_2;
    float x_2, y_2, z_2;
};

struct oxsp_op_subscription_device_list_change_t {
    uint64_t timestamp;
    char device_url[256];
    uint32_t change;
    uint32_t readiness;
};

struct oxsp_op_request_set_fw_upgrade_allowed_t {
    uint32_t allowed;
};

struct oxsp_op_subscription_user_presence_t {
    uint64_t timestamp;
    uint32_t presence;
};

struct oxsp_op_request_send_statistics_t {
    char text_1[256];
    char text_2[256];
};

struct oxsp_float2_t {
    float x, y;
};
struct oxsp_float3_t {
    float x, y, z;
};

struct oxsp_advanced_gaze_eye_t {
    bool flag_0;
    oxsp_float3_t point_1;
    uint32_t unused;  // carried in the sample record, never written
    oxsp_float3_t point_2;
    bool flag_3;
    oxsp_float3_t point_4;
    oxsp_float2_t pair_5;
    bool flag_6;
    oxsp_float3_t point_7;
    bool flag_8;
    float value_9;
};

// The advanced-gaze sample, as built and as decoded.
struct oxsp_advanced_gaze_t {
    uint64_t timestamp_1;
    uint64_t timestamp_2;
    oxsp_advanced_gaze_eye_t eyes[2];
};

struct oxsp_wearable_eye_t {
    bool flag_0;
    oxsp_float3_t point_1;
    bool flag_2;
    oxsp_float3_t point_3;
    bool flag_4;
    float value_5;
    bool flag_8;
    oxsp_float2_t pair_9;
};

// The wearable stream as decoded (the second time stamp, the two values and
// each eye's fields 6 and 7 are not read).
struct oxsp_wearable_t {
    uint64_t timestamp;
    oxsp_wearable_eye_t eyes[2];
    bool flag_6;
    oxsp_float3_t point_7;
    bool flag_8;
    oxsp_float3_t point_9;
};

// The wearable sample a builder is given: every field of the stream table.
struct oxsp_wearable_sample_eye_t {
    bool flag_0;
    oxsp_float3_t point_1;
    bool flag_2;
    oxsp_float3_t point_3;
    bool flag_4;
    float value_5;
    bool flag_6;
    float value_7;
    bool flag_8;
    oxsp_float2_t pair_9;
};
struct oxsp_wearable_sample_t {
    int64_t timestamp_1;
    int64_t timestamp_2;
    uint32_t value_2;
    uint32_t value_3;
    oxsp_wearable_sample_eye_t eyes[2];
    bool flag_6;
    oxsp_float3_t point_7;
    bool flag_8;
    oxsp_float3_t point_9;
};

enum oxsp_stream_kind_t : uint32_t {
    OXSP_STREAM_KIND_WEARABLE = 6,
    OXSP_STREAM_KIND_ADVANCED_GAZE = 8,
};

struct oxsp_op_stream_package_t {
    uint32_t stream_kind;
    union {
        oxsp_advanced_gaze_t advanced_gaze;
        oxsp_wearable_t wearable;
    };
};

enum oxsp_property_kind_t : uint32_t {
    OXSP_PROPERTY_NONE = 0,
    OXSP_PROPERTY_DISPLAY_INFO = 1,
    OXSP_PROPERTY_DISPLAY_AREA = 2,
};

struct oxsp_property_display_info_t {
    char name[256];
    uint32_t value_1;
    uint32_t value_2;
};

// Three corner points, in the order the area is given.
struct oxsp_property_display_area_t {
    oxsp_float3_t corners[3];
};

union oxsp_property_payload_t {
    oxsp_property_display_info_t display_info;
    oxsp_property_display_area_t display_area;
};

struct oxsp_property_value_t {
    uint32_t kind;  // oxsp_property_kind_t
    oxsp_property_payload_t value;
};

struct oxsp_op_property_set_response_t {
    uint32_t status;
    uint32_t property;  // oxsp_property_kind_t
};

struct oxsp_op_property_get_request_t {
    uint32_t property;  // oxsp_property_kind_t
};

struct oxsp_op_property_get_response_t {
    uint32_t status;
    oxsp_property_value_t value;
};

enum oxsp_command_kind_t : uint32_t {
    OXSP_COMMAND_NONE = 0,
    OXSP_COMMAND_STREAM_START = 1,
    OXSP_COMMAND_STREAM_STOP = 2,
};

// stream: the stream number plus one (1 to 8), 0 for none.
struct oxsp_command_t {
    uint32_t kind;  // oxsp_command_kind_t
    uint32_t stream;
};

struct oxsp_op_command_response_t {
    uint32_t status;
    oxsp_command_t command;
};

// Delivered message types; 47, 49, 54, 55 and 58 upward are never delivered.
enum oxsp_message_type_t : uint32_t {
    OXSP_MESSAGE_TYPE_NONE = 0,
    OXSP_MESSAGE_TYPE_INVALID_OPERATION = 1,
    OXSP_MESSAGE_TYPE_REQUEST_INITIALIZE = 2,
    OXSP_MESSAGE_TYPE_RESPONSE_INITIALIZE = 3,
    OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_START = 4,
    OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START = 5,
    OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_STOP = 6,
    OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP = 7,
    OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE = 8,
    OXSP_MESSAGE_TYPE_REQUEST_GET_DISPLAY_INFO = 9,
    OXSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO = 10,
    OXSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_START = 11,
    OXSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START = 12,
    OXSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_STOP = 13,
    OXSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP = 14,
    OXSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT = 15,
    OXSP_MESSAGE_TYPE_REQUEST_LIST_DEVICES = 16,
    OXSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES = 17,
    OXSP_MESSAGE_TYPE_REQUEST_LAUNCH_CONFIG_TOOL = 18,
    OXSP_MESSAGE_TYPE_RESPONSE_LAUNCH_CONFIG_TOOL = 19,
    OXSP_MESSAGE_TYPE_REQUEST_LIST_PROFILES = 20,
    OXSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES = 21,
    OXSP_MESSAGE_TYPE_REQUEST_GET_CURRENT_PROFILE = 22,
    OXSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE = 23,
    OXSP_MESSAGE_TYPE_REQUEST_SET_CURRENT_PROFILE = 24,
    OXSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE = 25,
    OXSP_MESSAGE_TYPE_REQUEST_NOTIFY_STREAM_STATUS = 26,
    OXSP_MESSAGE_TYPE_RESPONSE_NOTIFY_STREAM_STATUS = 27,
    OXSP_MESSAGE_TYPE_REQUEST_WEARABLE_START = 28,
    OXSP_MESSAGE_TYPE_RESPONSE_WEARABLE_START = 29,
    OXSP_MESSAGE_TYPE_REQUEST_WEARABLE_STOP = 30,
    OXSP_MESSAGE_TYPE_RESPONSE_WEARABLE_STOP = 31,
    OXSP_MESSAGE_TYPE_SUBSCRIPTION_WEARABLE = 32,
    OXSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_START = 33,
    OXSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START = 34,
    OXSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_STOP = 35,
    OXSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_STOP = 36,
    OXSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE = 37,
    OXSP_MESSAGE_TYPE_REQUEST_SET_FW_UPGRADE_ALLOWED = 38,
    OXSP_MESSAGE_TYPE_RESPONSE_SET_FW_UPGRADE_ALLOWED = 39,
    OXSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_START = 40,
    OXSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START = 41,
    OXSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_STOP = 42,
    OXSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_STOP = 43,
    OXSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE = 44,
    OXSP_MESSAGE_TYPE_REQUEST_SEND_STATISTICS = 45,
    OXSP_MESSAGE_TYPE_RESPONSE_SEND_STATISTICS = 46,
    OXSP_MESSAGE_TYPE_STREAM_PACKAGE = 48,
    OXSP_MESSAGE_TYPE_PROPERTY_SET_REQUEST = 50,
    OXSP_MESSAGE_TYPE_PROPERTY_SET_RESPONSE = 51,
    OXSP_MESSAGE_TYPE_PROPERTY_GET_REQUEST = 52,
    OXSP_MESSAGE_TYPE_PROPERTY_GET_RESPONSE = 53,
    OXSP_MESSAGE_TYPE_COMMAND_REQUEST = 56,
    OXSP_MESSAGE_TYPE_COMMAND_RESPONSE = 57,
};

// One decoded frame. Members a conversion does not write read as zero; the
// message and everything it points to live only during the handler call.
struct oxsp_message_t {
    uint32_t transaction_id;
    oxsp_message_type_t type;
    union {
        oxsp_op_status_t status;  // every status-only type
        oxsp_op_request_initialize_t request_initialize;
        oxsp_op_response_initialize_t response_initialize;
        oxsp_op_subscription_headpose_t subscription_headpose;
        oxsp_op_response_get_display_info_t response_get_display_info;
        oxsp_op_subscription_gaze_point_t subscription_gaze_point;
        oxsp_op_response_list_devices_t response_list_devices;
        oxsp_op_request_launch_config_tool_t request_launch_config_tool;
        oxsp_op_response_list_profiles_t response_list_profiles;
        oxsp_op_response_get_current_profile_t response_get_current_profile;
        oxsp_op_request_set_current_profile_t request_set_current_profile;
        oxsp_op_request_notify_stream_status_t request_notify_stream_status;
        oxsp_op_subscription_wearable_t subscription_wearable;
        oxsp_op_subscription_device_list_change_t subscription_device_list_change;
        oxsp_op_request_set_fw_upgrade_allowed_t request_set_fw_upgrade_allowed;
        oxsp_op_subscription_user_presence_t subscription_user_presence;
        oxsp_op_request_send_statistics_t request_send_statistics;
        oxsp_op_stream_package_t stream_package;
        oxsp_property_value_t property_set_request;
        oxsp_op_property_set_response_t property_set_response;
        oxsp_op_property_get_request_t property_get_request;
        oxsp_op_property_get_response_t property_get_response;
        oxsp_command_t command_request;
        oxsp_op_command_response_t command_response;
    } payload;
};

using oxsp_message_handler_t = void (*)(const oxsp_message_t* message, void* user_data);

// Appends the bytes to the receive buffer and delivers every whole frame in
// it. 0: nothing held; 1: part of a frame held (the normal state of a stream,
// not logged); 2: missing argument; 3: a frame was rejected and everything
// held dropped; 4: an allocation failed (nothing delivered for the frame
// concerned, the bytes held before the call kept). Results 2 to 4 are logged.
// The handler may build messages on the context but must not parse.
oxsp_error_t oxsp_parse_message(oxsp_context_t* context, const void* bytes, size_t size,
                                oxsp_message_handler_t handler, void* user_data);

// ---- Builders: each frames one message and hands it to the receiver ----
// 0 delivered; 2 missing argument, or a message above OXSP_MAX_FRAME_PAYLOAD
// (nothing sent); 4 the message could not be built (nothing sent, the context
// stays usable).

#define OXSP_BUILDER(name, ...)                                                          \
    oxsp_error_t name(oxsp_context_t* context, uint32_t transaction_id __VA_OPT__(, ) \
                          __VA_ARGS__,                                                   \
                      oxsp_data_receiver_t receiver, void* user_data)

OXSP_BUILDER(oxsp_signal_invalid_operation, uint32_t error);
OXSP_BUILDER(oxsp_request_initialize, const char* device_url, uint32_t subscription_client_id);
OXSP_BUILDER(oxsp_response_initialize, uint32_t error, const oxsp_initialize_capabilities_t* capabilities);
OXSP_BUILDER(oxsp_request_headpose_start);
OXSP_BUILDER(oxsp_response_headpose_start, uint32_t error);
OXSP_BUILDER(oxsp_request_headpose_stop);
OXSP_BUILDER(oxsp_response_headpose_stop, uint32_t error);
OXSP_BUILDER(oxsp_subscription_headpose, int64_t timestamp, const float position[3], const float rotation[3],
             uint32_t position_validity, const uint32_t rotation_validity[3]);
OXSP_BUILDER(oxsp_request_get_display_info);
OXSP_BUILDER(oxsp_response_get_display_info, uint32_t error, const char* name, uint32_t value_1, uint32_t value_2);
OXSP_BUILDER(oxsp_request_gaze_point_start);
OXSP_BUILDER(oxsp_response_gaze_point_start, uint32_t error);
OXSP_BUILDER(oxsp_request_gaze_point_stop);
OXSP_BUILDER(oxsp_response_gaze_point_stop, uint32_t error);
OXSP_BUILDER(oxsp_subscription_gaze_point, uint32_t validity, int64_t timestamp, float x, float y);
OXSP_BUILDER(oxsp_request_list_devices);
OXSP_BUILDER(oxsp_response_list_devices, uint32_t error, const oxsp_device_info_t* devices, int32_t count);
OXSP_BUILDER(oxsp_request_launch_config_tool, uint32_t tool);
OXSP_BUILDER(oxsp_response_launch_config_tool, uint32_t error);
OXSP_BUILDER(oxsp_request_list_profiles);
OXSP_BUILDER(oxsp_response_list_profiles, uint32_t error, const oxsp_profile_t* profiles, int32_t count);
OXSP_BUILDER(oxsp_request_get_current_profile);
OXSP_BUILDER(oxsp_response_get_current_profile, uint32_t error, const oxsp_profile_t* profile);
OXSP_BUILDER(oxsp_request_set_current_profile, const oxsp_profile_t* profile);
OXSP_BUILDER(oxsp_response_set_current_profile, uint32_t error);
OXSP_BUILDER(oxsp_request_notify_stream_status, const oxsp_stream_t* started, int32_t started_count,
             const oxsp_stream_t* stopped, int32_t stopped_count);
OXSP_BUILDER(oxsp_response_notify_stream_status);
OXSP_BUILDER(oxsp_request_wearable_start);
OXSP_BUILDER(oxsp_response_wearable_start, uint32_t error);
OXSP_BUILDER(oxsp_request_wearable_stop);
OXSP_BUILDER(oxsp_response_wearable_stop, uint32_t error);
OXSP_BUILDER(oxsp_legacy_subscription_wearable, int64_t timestamp, uint32_t validity_1, const float point_1[3],
             uint32_t validity_2, const float point_2[3]);
OXSP_BUILDER(oxsp_request_device_list_changes_start);
OXSP_BUILDER(oxsp_response_device_list_changes_start, uint32_t error);
OXSP_BUILDER(oxsp_request_device_list_changes_stop);
OXSP_BUILDER(oxsp_response_device_list_changes_stop, uint32_t error);
// The one builder whose time stamp comes before the transaction id.
oxsp_error_t oxsp_subscription_device_list_change(oxsp_context_t* context, int64_t timestamp,
                                                  uint32_t transaction_id, const char* device_url,
                                                  uint32_t change, uint32_t readiness,
                                                  oxsp_data_receiver_t receiver, void* user_data);
OXSP_BUILDER(oxsp_request_set_fw_upgrade_allowed, int32_t allowed);
OXSP_BUILDER(oxsp_response_set_fw_upgrade_allowed, uint32_t error);
OXSP_BUILDER(oxsp_request_user_presence_start);
OXSP_BUILDER(oxsp_response_user_presence_start, uint32_t error);
OXSP_BUILDER(oxsp_request_user_presence_stop);
OXSP_BUILDER(oxsp_response_user_presence_stop, uint32_t error);
OXSP_BUILDER(oxsp_subscription_user_presence, int64_t timestamp, uint32_t status);
OXSP_BUILDER(oxsp_request_head_pose_v2_start);
OXSP_BUILDER(oxsp_response_head_pose_v2_start, uint32_t error);
OXSP_BUILDER(oxsp_request_head_pose_v2_stop);
OXSP_BUILDER(oxsp_response_head_pose_v2_stop, uint32_t error);
OXSP_BUILDER(oxsp_subscription_head_pose_v2, int64_t timestamp, const float position[3], const float rotation[3],
             uint32_t position_validity, const uint32_t rotation_validity[3]);
OXSP_BUILDER(oxsp_request_send_statistics, const char* text_1, const char* text_2);
OXSP_BUILDER(oxsp_response_send_statistics, uint32_t error);
OXSP_BUILDER(oxsp_subscription_wearable, const oxsp_wearable_sample_t* sample);
OXSP_BUILDER(oxsp_subscription_advanced_gaze, const oxsp_advanced_gaze_t* sample);
// property_type: 1 display information, 2 display area; anything else gives 2.
OXSP_BUILDER(oxsp_request_property_set, uint32_t property_type, const oxsp_property_payload_t* value);
// property: 1 display information, 2 display area; anything else travels as -1.
OXSP_BUILDER(oxsp_response_property_set, uint32_t error, uint32_t property);
OXSP_BUILDER(oxsp_request_property_get, uint32_t property);
OXSP_BUILDER(oxsp_response_property_get, uint32_t error, uint32_t property_type,
             const oxsp_property_payload_t* value);
OXSP_BUILDER(oxsp_response_property_get_display_area, uint32_t error, const float area[9]);
// stream: 1 to 8 travel as 0 to 7, anything else as -1.
OXSP_BUILDER(oxsp_request_command_stream_start, uint32_t stream);
OXSP_BUILDER(oxsp_response_command_stream_start, uint32_t error, uint32_t stream);
OXSP_BUILDER(oxsp_request_command_stream_stop, uint32_t stream);
OXSP_BUILDER(oxsp_response_command_stream_stop, uint32_t error, uint32_t stream);

#undef OXSP_BUILDER
