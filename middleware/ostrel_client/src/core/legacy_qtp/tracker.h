// The legacy tracker client: one connection to a QTP device in memory its
// creator supplies, with the device's streams handed to ten callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"
#include "transport.h"

enum tracker_error_t : uint32_t {
    TRACKER_ERROR_NO_ERROR = 0,
    TRACKER_ERROR_INTERNAL = 1,
    TRACKER_ERROR_NOT_SUPPORTED = 2,
    TRACKER_ERROR_INVALID_PARAMETER = 3,
    TRACKER_ERROR_CONNECTION_FAILED = 4,
    TRACKER_ERROR_BUFFER_TOO_SMALL = 5,
    TRACKER_ERROR_ALLOCATION_FAILED = 6,
    TRACKER_ERROR_OPERATION_FAILED = 7,
    TRACKER_ERROR_FIRMWARE_NO_RESPONSE = 8,
    TRACKER_ERROR_BAD_STATE = 9,
    TRACKER_ERROR_TOO_MANY_SUBSCRIBERS = 10,
};

// The name of 0 to 10; any other value gives "Undefined tracker error (0x..)."
// in a buffer of the calling thread, valid until its next undefined value.
const char* tracker_string_from_error(tracker_error_t error);

enum tracker_stream_id_t : uint32_t {
    TRACKER_STREAM_ID_GAZE = 1,
    TRACKER_STREAM_ID_IMAGE = 2,
    TRACKER_STREAM_ID_CLEAN_IR = 3,
    TRACKER_STREAM_ID_PRESENCE = 4,
    TRACKER_STREAM_ID_WEARABLE = 5,
    TRACKER_STREAM_ID_CUSTOM = 7,
    TRACKER_STREAM_ID_DIAGNOSTICS_IMAGE = 8,
    TRACKER_STREAM_ID_DIGITAL_SYNCPORT = 9,
    TRACKER_STREAM_ID_IMAGE_COLLECTION = 11,
    TRACKER_STREAM_ID_OTHER = 13,
};

// The identifier of a protocol stream type as the device lists it, and the
// protocol stream type of an identifier (0 for none).
uint32_t tracker_stream_id_from_protocol(uint32_t protocol_stream_type);
uint32_t tracker_protocol_from_stream_id(uint32_t stream_id);

// The records handed to the callbacks, filled column by column from a row;
// a column the row lacks leaves 0, or a present flag of 0 where there is one.
// Records live on the decoder's stack: callbacks copy what they keep.
struct tracker_optional_uint32_t {
    int32_t present;
    uint32_t value;
};
struct tracker_optional_point3d_t {
    int32_t present;
    float value[3];
};

// The second eye takes the same roles from columns 8 to 13.
struct tracker_gaze_eye_t {
    float gaze_origin[3];              // 2
    float eye_position_normalized[3];  // 3
    float point3d[3];                  // 4
    float gaze_point[2];               // 5
    float value;                       // 6
    uint32_t validity;                 // 7: below 2 is a valid eye
};
struct tracker_eye_openness_t {
    float value;        // 41, 43
    uint32_t validity;  // 42, 44
};
// Columns 28/27 and 22/21 stand in the device's own order, not by number.
struct tracker_gaze_data_t {
    int64_t timestamp_us;  // 1
    tracker_gaze_eye_t eye[2];
    float column_28[2];
    uint32_t column_27;
    tracker_optional_uint32_t syncport;  // 14
    tracker_optional_uint32_t unfilled_1;
    tracker_optional_uint32_t unfilled_2;
    tracker_optional_uint32_t column_17;
    tracker_optional_uint32_t unfilled_3;
    tracker_optional_uint32_t unfilled_4;
    tracker_optional_uint32_t column_20;
    tracker_optional_uint32_t column_22;
    tracker_optional_uint32_t column_21;
    tracker_optional_point3d_t column_23;
    tracker_optional_point3d_t column_24;
    tracker_eye_openness_t eye_openness[2];
};

// The second eye takes the same roles from columns 8 to 13 and 17.
struct tracker_wearable_eye_t {
    float point3d_1[3];           // 2
    uint32_t point3d_1_validity;  // 3
    float point3d_2[3];           // 4
    uint32_t point3d_2_validity;  // 5
    float value_1;                // 6
    float value_2;                // 7
    float point2d[2];             // 16
};
// present follows the point column alone: a validity may come without it.
struct tracker_wearable_optional_point_t {
    int32_t present;
    uint32_t validity;
    float point[3];
};
// 15 before 14, and the 20/21 block before 18/19: the device's order.
struct tracker_wearable_data_t {
    int64_t timestamp_us;  // 1
    uint32_t column_15;
    uint32_t column_14;
    tracker_wearable_eye_t eye[2];
    tracker_wearable_optional_point_t column_20;  // point 20, validity 21
    tracker_wearable_optional_point_t column_18;  // point 18, validity 19
};

struct tracker_presence_data_t {
    int64_t timestamp_us;  // 1
    int32_t presence;      // 2
};

// The image records carry the pixel count's factors and the byte count; the
// pixels come beside the record, valid during the callback.
struct tracker_image_t {
    int64_t timestamp_us;  // 1
    uint32_t column_2;     // bits per pixel
    uint32_t column_3;     // width and height, in either order
    uint32_t column_4;
    uint64_t data_size;  // 5
};
struct tracker_clean_ir_t {
    int64_t timestamp_us;  // 1
    uint32_t column_2;
    uint32_t column_3;
    uint32_t column_4;
    uint64_t data_size;  // 5
    uint8_t column_6;    // the low 8 bits of column 6
};
struct tracker_diagnostics_image_t {
    int64_t timestamp_us;  // 1
    uint32_t column_2;
    uint32_t column_3;
    uint32_t column_4;
    uint32_t column_5;
    uint32_t column_6;
    uint64_t data_size;  // 7
};

// Column 3 before column 2, which is widened.
struct tracker_digital_syncport_data_t {
    int64_t timestamp_us;  // 1
    uint32_t column_3;
    uint64_t column_2;
};

struct tracker_region_group_t {
    uint32_t value_1;
    float value_2;
    float value_3;
    uint32_t value_4;
    uint32_t value_5;
    uint32_t value_6;
    uint32_t value_7;
    uint32_t value_8;
    uint32_t value_9;
};
struct tracker_led_configuration_t {
    uint32_t value_1;
    uint32_t value_2;
    uint32_t value_3;
    float value_4;
};
constexpr uint32_t TRACKER_REGION_GROUP_CAPACITY = 10;
constexpr uint32_t TRACKER_LED_CONFIGURATION_CAPACITY = 64;
// A longer list is cut to its array; its count is then the cut count.
struct tracker_image_collection_t {
    int64_t timestamp_us;  // 1
    uint32_t column_2;
    uint32_t column_3;
    uint32_t column_4;
    uint32_t column_5;
    uint32_t column_6;
    uint32_t column_7;
    uint32_t region_group_count;  // 8
    tracker_region_group_t region_groups[TRACKER_REGION_GROUP_CAPACITY];
    uint32_t column_9;
    uint32_t column_10;
    uint32_t column_11;
    uint32_t column_12;
    uint32_t column_13;
    uint32_t led_configuration_count;  // 14
    tracker_led_configuration_t led_configurations[TRACKER_LED_CONFIGURATION_CAPACITY];
    uint64_t data_size;  // 15
};

// Column 1's bytes, valid during the callback; NULL and 0 without it.
struct tracker_custom_data_t {
    uint32_t reserved;
    uint64_t data_size;
    const void* data;
};

enum tracker_notification_type_t : uint32_t {
    TRACKER_NOTIFICATION_TYPE_CALIBRATION_STARTED = 0,
    TRACKER_NOTIFICATION_TYPE_CALIBRATION_STOPPED = 1,
    TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON = 3,
    TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_OFF = 4,
    TRACKER_NOTIFICATION_TYPE_TRACK_BOX_CHANGED = 5,
    TRACKER_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED = 6,
    TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED = 7,
    TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON = 8,
    TRACKER_NOTIFICATION_TYPE_POWER_SAVE_OFF = 9,
    TRACKER_NOTIFICATION_TYPE_DEVICE_RESUMED = 10,
    TRACKER_NOTIFICATION_TYPE_DEVICE_PAUSED = 11,
    TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED = 12,
    TRACKER_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED = 13,
    TRACKER_NOTIFICATION_TYPE_FAULTS = 14,
    TRACKER_NOTIFICATION_TYPE_WARNINGS = 15,
    TRACKER_NOTIFICATION_TYPE_FACE_TYPE_CHANGED = 16,
};

// Which member of the value is set; the other bytes mean nothing.
enum tracker_notification_value_kind_t : uint32_t {
    TRACKER_NOTIFICATION_VALUE_KIND_NONE = 0,
    TRACKER_NOTIFICATION_VALUE_KIND_FLOAT = 1,
    TRACKER_NOTIFICATION_VALUE_KIND_BOOL = 2,
    TRACKER_NOTIFICATION_VALUE_KIND_POINTS = 3,
    TRACKER_NOTIFICATION_VALUE_KIND_UINT = 4,
    TRACKER_NOTIFICATION_VALUE_KIND_EYE = 5,
    TRACKER_NOTIFICATION_VALUE_KIND_TEXT = 6,
};

constexpr size_t TRACKER_NOTIFICATION_TEXT_SIZE = 512;

struct tracker_notification_t {
    uint32_t type;        // tracker_notification_type_t
    uint32_t value_kind;  // tracker_notification_value_kind_t
    union {
        float float_value;
        int32_t bool_value;    // 0 or 1
        float points[3][3];    // three corners, x y z each
        uint32_t uint_value;
        uint32_t eye;          // tracker_enabled_eye_t
        char text[TRACKER_NOTIFICATION_TEXT_SIZE];  // at most 511 characters
    } value;
};

// The platform module copies these whole.
static_assert(sizeof(tracker_gaze_data_t) == 248);
static_assert(sizeof(tracker_wearable_data_t) == 152);
static_assert(sizeof(tracker_digital_syncport_data_t) == 24);
static_assert(sizeof(tracker_notification_t) == 520);

// Each returns 1 when it took the record; any other result is a refusal.
using tracker_gaze_callback_t = int (*)(void* user_data, const tracker_gaze_data_t* record);
using tracker_presence_callback_t = int (*)(void* user_data, const tracker_presence_data_t* record);
using tracker_image_callback_t = int (*)(void* user_data, const tracker_image_t* record,
                                         const void* data);
using tracker_clean_ir_callback_t = int (*)(void* user_data, const tracker_clean_ir_t* record,
                                            const void* data);
using tracker_wearable_callback_t = int (*)(void* user_data, const tracker_wearable_data_t* record);
using tracker_diagnostics_image_callback_t =
    int (*)(void* user_data, const tracker_diagnostics_image_t* record, const void* data);
using tracker_digital_syncport_callback_t =
    int (*)(void* user_data, const tracker_digital_syncport_data_t* record);
using tracker_notification_callback_t = int (*)(void* user_data,
                                                const tracker_notification_t* record);
using tracker_image_collection_callback_t =
    int (*)(void* user_data, const tracker_image_collection_t* record, const void* data);
using tracker_custom_callback_t = int (*)(void* user_data, const tracker_custom_data_t* record);

constexpr size_t TRACKER_URL_SIZE = 256;

// A NULL callback means the stream is not wanted.
struct tracker_config_t {
    char url[TRACKER_URL_SIZE];  // "qarel-qtp://NAME" or "qet-tcp://ADDRESS"
    void* user_data;
    tracker_gaze_callback_t gaze_callback;
    tracker_presence_callback_t presence_callback;
    tracker_image_callback_t image_callback;
    tracker_clean_ir_callback_t clean_ir_callback;
    tracker_wearable_callback_t wearable_callback;
    tracker_diagnostics_image_callback_t diagnostics_image_callback;
    tracker_digital_syncport_callback_t digital_syncport_callback;
    tracker_notification_callback_t notification_callback;
    tracker_image_collection_callback_t image_collection_callback;
    tracker_custom_callback_t custom_callback;
};

// Optional; when given, both functions are required.
struct tracker_custom_alloc_t {
    void* user_data;
    void* (*alloc_func)(void* user_data, size_t size);
    void (*free_func)(void* user_data, void* block);
};

// Every function below that takes a tracker returns 1 for a NULL tracker,
// before it looks at anything else and without a report.
struct tracker_t;

// Runs on the connecting thread once the protocol version is known; tracker
// operations made inside it run without taking the call mutex. Non-zero
// fails the connect.
using tracker_post_connect_t = tracker_error_t (*)(tracker_t* tracker, void* user_data);

// Callers size their block by this figure; the tracker uses no more of it.
constexpr size_t TRACKER_MEMORY_SIZE = 35920;

// Builds the tracker in memory (at least TRACKER_MEMORY_SIZE bytes, aligned
// for pointers), connects to config->url, negotiates the protocol version and
// runs the callback. On success *out = memory. 3 for NULL out, config or
// memory, unaligned memory or an allocator with a NULL function; 5 for a
// short block (*out untouched in both); 4 when the device cannot be reached;
// 8 when it does not answer the version request.
tracker_error_t tracker_create(tracker_t** out, const tracker_config_t* config,
                               const tracker_custom_alloc_t* alloc, logging_setup logging,
                               void* memory, size_t memory_size, tracker_post_connect_t callback,
                               void* user_data);

// Closes the links and connects again with the same configuration. Must not
// be called from a tracker callback: the call mutex is not recursive.
tracker_error_t tracker_reconnect(tracker_t* tracker, tracker_post_connect_t callback,
                                  void* user_data);

// Releases everything the tracker holds; the memory stays the caller's. 1
// for NULL. Must not overlap any other call on the same tracker.
tracker_error_t tracker_destroy(tracker_t* tracker);

// ---- Call serialisation and the data pump -----------------------------------

// The wait objects a caller's wait loop borrows between acquire and release.
struct tracker_transports_t {
    transport_wait_object_t* client_wait;  // the main link
    transport_wait_object_t* call_pending_wait;
    transport_wait_object_t* call_done_wait;
    transport_wait_object_t* data_arrived_wait;
    bool lock_taken;  // this thread now holds the call mutex
};

// One pump step: hands what has arrived on the main link to the callbacks, on
// this thread. Returns 0 at once inside the post-connect callback or while
// another thread holds the call mutex; 4 when not connected (not reported),
// and 4 (reported) when the link failed or its bytes could not be parsed. A
// row or notification that fails is reported and the step goes on.
tracker_error_t tracker_process_data(tracker_t* tracker);

// Waits duration_us on the main link, handing what arrives to the callbacks
// on this thread, as a request's wait does; holds the call mutex throughout,
// as a request does (inside the post-connect callback it takes none). 0 once
// the time has passed; 4 at once, the link marked lost, where the link fails
// or was gone.
tracker_error_t tracker_pause_on_link(tracker_t* tracker, int64_t duration_us);

// Fills the four wait objects. When the call mutex is free and no operation
// is pending, keeps it for this thread until release (lock_taken true): wait
// on client_wait and call_pending_wait. Otherwise lock_taken is false: wait on
// data_arrived_wait and call_done_wait. 7 when the mutex is already kept, 4
// when not connected; neither is reported.
tracker_error_t tracker_acquire_transports(tracker_t* tracker, tracker_transports_t* transports);
// Gives a kept call mutex back; always 0.
tracker_error_t tracker_release_transports(tracker_t* tracker);

// ---- Time synchronisation -------------------------------------------------------

// One clock sample, all in microseconds: host monotonic time before the first
// send and after the reply, and the device's time stamp.
struct tracker_timesync_t {
    int64_t system_request_time;
    int64_t system_response_time;
    int64_t device_time;
};

// One exchange on the time-sync link, opened on first use and closed after
// any failure. Takes no lock, so it never waits for a device operation; must
// not overlap another tracker_timesync, tracker_reconnect or tracker_destroy.
// 1 for NULL sample; 7 when the link cannot be opened or the exchange fails,
// also when the transport's owner rule, asked again during the exchange
// (after each unanswered wait, and once the reply is in), refuses the link
// (logged once for each cause until a sample is taken); 4 when three waits
// of 1 s bring no reply. Each exchange takes a random id.
tracker_error_t tracker_timesync(tracker_t* tracker, tracker_timesync_t* sample);

// ---- Device information and stream catalogue --------------------------------------

// Texts cut to their width - 1 characters, zero-filled.
struct tracker_device_info_t {
    char serial_number[128];
    char model[64];
    char generation[64];
    char firmware_version[128];
};

struct tracker_stream_type_t {
    tracker_stream_id_t stream_id;  // 13 for a protocol type without its own id
    uint32_t value;                 // as the device sent it
    char name[64];
    char description[64];
};

struct tracker_stream_type_column_t {
    uint32_t column_id;  // as the stream's rows number it
    uint32_t value_1;    // as the device sent them
    uint32_t value_2;
    char name[64];
    char description[64];
};

static_assert(sizeof(tracker_device_info_t) == 384);
static_assert(sizeof(tracker_stream_type_t) == 136);
static_assert(sizeof(tracker_stream_type_column_t) == 140);

// Receivers get a record in the operation's frame, valid during the call;
// they run with the call mutex held and must not call the tracker.
using tracker_stream_type_receiver_t = void (*)(const tracker_stream_type_t* type, void* user_data);
using tracker_stream_type_column_receiver_t = void (*)(const tracker_stream_type_column_t* column,
                                                       void* user_data);

// 1 for a NULL record or receiver; otherwise the exchange's error, or 1 for
// an answer of the wrong shape. On failure nothing is written or delivered.
tracker_error_t tracker_get_device_info(tracker_t* tracker, tracker_device_info_t* info);
tracker_error_t tracker_enumerate_stream_types(tracker_t* tracker,
                                               tracker_stream_type_receiver_t receiver,
                                               void* user_data);
// An id without a protocol stream type (10) asks for wire stream 0: the
// device decides.
tracker_error_t tracker_enumerate_stream_type_columns(tracker_t* tracker,
                                                      tracker_stream_id_t stream_id,
                                                      tracker_stream_type_column_receiver_t receiver,
                                                      void* user_data);

// Whether the main link is gone: never made or closed by a failed reconnect,
// or its last exchange or pump step failed for the link (4), and no awaited
// answer has been read from it since (rows and notifications do not count).
// A request that failed while it is gone failed for the link; one that
// failed with it up was answered by the device (its error status) or went
// unanswered (8). Takes no lock, callbacks included.
bool tracker_main_link_lost(const tracker_t* tracker);

// Whether the device answered the last request made on the main link, where
// the calling thread made it: true only when it did, by the calling thread,
// with or without its error status, and the link has not been found lost
// since. A request left unanswered (8), one the link failed under or was
// gone for, and any other thread's request since give false. Tells a
// refusal from a device that stopped answering, which the lost-link mark
// cannot: both leave that mark as it was. Takes no lock.
bool tracker_answered_last_request(const tracker_t* tracker);

// Whether the device's clock left the last exchange unanswered through all
// its tries (tracker_timesync's 4), until an exchange is answered. Takes no
// lock; false for a NULL tracker.
bool tracker_clock_unanswered(const tracker_t* tracker);

// The version the device chose at the last connect; takes no lock, so it may
// be called anywhere, callbacks included. 1 for a NULL output.
tracker_error_t tracker_get_protocol_version(const tracker_t* tracker, uint32_t* version);

// Which eye or eyes an operation concerns; the wire uses the same numbers.
enum tracker_enabled_eye_t : uint32_t {
    TRACKER_ENABLED_EYE_FIRST = 1,
    TRACKER_ENABLED_EYE_SECOND = 2,
    TRACKER_ENABLED_EYE_BOTH = 3,
};

// ---- Named settings, extensions and modes, custom commands, diagnostics, files and power ----

// Receivers run on the calling thread with the call mutex held and must not
// call the tracker; what they are handed is valid only during the call.
using tracker_name_receiver_t = void (*)(const char* name, void* user_data);
using tracker_blob_receiver_t = void (*)(const void* data, size_t size, void* user_data);

// One extension as the device lists it; the numbers are passed through.
struct tracker_extension_t {
    uint32_t value_1;
    uint32_t value_2;
    char name[64];  // at most 63 characters, zero-filled
    uint32_t value_3;
};
static_assert(sizeof(tracker_extension_t) == 76);

using tracker_extension_receiver_t = void (*)(const tracker_extension_t* extension,
                                              void* user_data);

// Reads keep the first 63 characters and zero-fill the rest. A NULL buffer or
// name is 1, a NULL receiver of an enumeration 3; enumerations hand over at
// most 10 names (a longer list fails as 1). A write's failure is reported by
// the exchange only.
tracker_error_t tracker_get_device_name(tracker_t* tracker, char (*name)[64]);
tracker_error_t tracker_set_device_name(tracker_t* tracker, const char* name);
tracker_error_t tracker_get_illumination_mode(tracker_t* tracker, char (*name)[64]);
tracker_error_t tracker_set_illumination_mode(tracker_t* tracker, const char* name);
tracker_error_t tracker_enumerate_illumination_modes(tracker_t* tracker,
                                                     tracker_name_receiver_t receiver,
                                                     void* user_data);
tracker_error_t tracker_get_face_type(tracker_t* tracker, char (*name)[64]);
tracker_error_t tracker_set_face_type(tracker_t* tracker, const char* name);
tracker_error_t tracker_enumerate_face_types(tracker_t* tracker, tracker_name_receiver_t receiver,
                                             void* user_data);

// A NULL receiver or mode is 1. The low-blink operations enable extension 1
// in an exchange of their own first; when that fails, its error is returned
// and the low-blink request is not sent.
tracker_error_t tracker_enumerate_extensions(tracker_t* tracker,
                                             tracker_extension_receiver_t receiver,
                                             void* user_data);
tracker_error_t tracker_enumerate_enabled_extensions(tracker_t* tracker,
                                                     tracker_extension_receiver_t receiver,
                                                     void* user_data);
tracker_error_t tracker_enable_extension(tracker_t* tracker, unsigned int extension);
tracker_error_t tracker_get_lowblinkmode(tracker_t* tracker, unsigned int* mode);
tracker_error_t tracker_set_lowblinkmode(tracker_t* tracker, unsigned int mode);
tracker_error_t tracker_force_frame_sequence(tracker_t* tracker, int first, int second);
tracker_error_t tracker_set_algo_box_mode(tracker_t* tracker, int mode);

// Not offered up to version 0x10001 (2, checked before the arguments); NULL
// data or receiver is 1. The send buffer grows to size + 1024 bytes and
// keeps that size; 6 when it cannot. Waits 15 s for the reply blob.
tracker_error_t tracker_send_custom_command(tracker_t* tracker, const void* data, size_t size,
                                            tracker_blob_receiver_t receiver, void* user_data);
// No deadline of the device's: the call mutex is held, and the pump stalled,
// until the answer comes or the link fails. The ints travel as unsigned
// words of the same bits. A NULL receiver is 1.
tracker_error_t tracker_diagnostics_dump_images(tracker_t* tracker, int first, int second);
tracker_error_t tracker_diagnostics_get_data(tracker_t* tracker, int kind,
                                             tracker_blob_receiver_t receiver, void* user_data);

// File operations are offered above version 0x10003, power above 0x10002;
// a refused version is 2, sent and logged nowhere. NULL names, data or
// receivers of read and write, and a write of 0 bytes, are 1 whatever the
// version. The list's receiver may be NULL: the call then only asks whether
// the device answers. A write grows the send buffer to size + 1024 bytes.
tracker_error_t tracker_persistent_file_read(tracker_t* tracker, const char* name,
                                             tracker_blob_receiver_t receiver, void* user_data);
tracker_error_t tracker_persistent_file_write(tracker_t* tracker, const char* name,
                                              const void* data, size_t size);
tracker_error_t tracker_persistent_file_erase(tracker_t* tracker, const char* name);
tracker_error_t tracker_persistent_file_enumerate(tracker_t* tracker,
                                                  tracker_name_receiver_t receiver,
                                                  void* user_data);
tracker_error_t tracker_power_save_activate(tracker_t* tracker);
tracker_error_t tracker_power_save_deactivate(tracker_t* tracker);
tracker_error_t tracker_remote_wake_activate(tracker_t* tracker);
tracker_error_t tracker_remote_wake_deactivate(tracker_t* tracker);
// ---- Stream subscriptions ---------------------------------------------------------

// Each sends one subscribe (start, for every column) or unsubscribe (stop)
// request and returns the exchange's result: the device decides, nothing is
// remembered. Rows that arrive meanwhile, the new stream's first ones among
// them, reach their callbacks on the calling thread. Allowed in the
// post-connect callback, never in a data callback.
tracker_error_t tracker_gaze_start(tracker_t* tracker);
tracker_error_t tracker_gaze_stop(tracker_t* tracker);
tracker_error_t tracker_image_start(tracker_t* tracker);
tracker_error_t tracker_image_stop(tracker_t* tracker);
tracker_error_t tracker_clean_ir_start(tracker_t* tracker);
tracker_error_t tracker_clean_ir_stop(tracker_t* tracker);
tracker_error_t tracker_presence_start(tracker_t* tracker);
tracker_error_t tracker_presence_stop(tracker_t* tracker);
tracker_error_t tracker_wearable_start(tracker_t* tracker);
tracker_error_t tracker_wearable_stop(tracker_t* tracker);
tracker_error_t tracker_custom_stream_start(tracker_t* tracker);
tracker_error_t tracker_custom_stream_stop(tracker_t* tracker);
tracker_error_t tracker_diagnostics_image_start(tracker_t* tracker);
tracker_error_t tracker_diagnostics_image_stop(tracker_t* tracker);
tracker_error_t tracker_digital_syncport_data_start(tracker_t* tracker);
tracker_error_t tracker_digital_syncport_data_stop(tracker_t* tracker);
tracker_error_t tracker_image_collection_start(tracker_t* tracker);
tracker_error_t tracker_image_collection_stop(tracker_t* tracker);
// ---- Display area, lens, calibration, frequencies, track box, device state --------

// A point as the device gives it, in its own coordinate system.
struct tracker_xyz_t {
    float x;
    float y;
    float z;
};

struct tracker_display_area_t {
    tracker_xyz_t top_left;
    tracker_xyz_t top_right;
    tracker_xyz_t bottom_left;
};

struct tracker_lens_configuration_t {
    tracker_xyz_t left;
    tracker_xyz_t right;
};

// The eight corners of the volume the device can track in, in the order the
// device lists them.
struct tracker_track_box_t {
    tracker_xyz_t points[8];
};

// What the numbers mean is the device's.
struct tracker_geometry_mounting_t {
    uint32_t value;
    float scalar_1;
    float scalar_2;
    tracker_xyz_t point_1;
    tracker_xyz_t point_2;
};

// Each value is followed by its present flag, 1 when the key was listed.
struct tracker_device_properties_t {
    char key_0_text[120];
    uint32_t key_0_present;
    uint32_t key_1_flag;
    uint32_t key_1_present;
    char key_3_text[120];
    uint32_t key_3_present;
    char key_4_text[120];
    uint32_t key_4_present;
    uint32_t key_5_flag;  // the device's gaze HID state
    uint32_t key_5_present;
    uint32_t key_7_flag;
    uint32_t key_7_present;
    char key_8_text[65];
    uint32_t key_8_present;
    char key_9_text[65];
    uint32_t key_9_present;
    char key_10_text[145];
    uint32_t key_10_present;
    char key_11_text[145];
    uint32_t key_11_present;
};

struct tracker_device_status_t {
    uint32_t power_save_active;
    uint32_t power_save_active_present;
    uint32_t remote_wake_active;
    uint32_t remote_wake_active_present;
    uint32_t device_paused;
    uint32_t device_paused_present;
    uint32_t exclusive_mode;
    uint32_t exclusive_mode_present;
    uint32_t calibration_active;
    uint32_t calibration_active_present;
    uint32_t calibration_id;
    uint32_t calibration_id_present;
    char faults[512];
    uint32_t faults_present;
    char warnings[512];
    uint32_t warnings_present;
};

// 1 where the device's text for the key is exactly "true"; capability 4 is
// whether the device offers face types.
struct tracker_capabilities_t {
    uint32_t capability_0;
    uint32_t capability_1;
    uint32_t capability_2;
    uint32_t capability_3;
    uint32_t capability_4;
    uint32_t capability_5;
};

constexpr size_t TRACKER_CONFIGURATION_VALUE_SIZE = 512;

// Receivers run with the call mutex held and must not call the tracker; the
// data they get is valid only during the call.
using tracker_calibration_data_receiver_t = void (*)(const void* data, size_t size,
                                                     void* user_data);
using tracker_frequency_pair_receiver_t = void (*)(uint32_t first, uint32_t second,
                                                   void* user_data);
using tracker_output_frequency_receiver_t = void (*)(float frequency, void* user_data);

// Every operation below returns 2, with nothing sent or logged, when the
// negotiated protocol version is not above its gate (given as "above X").
// Reading operations report a failed exchange once more; on any failure the
// output is not written (the property and status scans excepted, see there).

// Display area and lens configuration. NULL record or output: 1. The set
// operations leave it to the device to refuse.
tracker_error_t tracker_get_display_area(tracker_t* tracker, tracker_display_area_t* area);
tracker_error_t tracker_set_display_area(tracker_t* tracker, const tracker_display_area_t* area);
// Above 0x10000; the device's answer as it is (non-zero: writable).
tracker_error_t tracker_display_area_writable(tracker_t* tracker, uint32_t* writable);
// The three lens operations: above 0x10003.
tracker_error_t tracker_get_lens_configuration(tracker_t* tracker,
                                               tracker_lens_configuration_t* lenses);
tracker_error_t tracker_set_lens_configuration(tracker_t* tracker,
                                               const tracker_lens_configuration_t* lenses);
tracker_error_t tracker_lens_configuration_writable(tracker_t* tracker, uint32_t* writable);

// Calibration. The device keeps its state and refuses steps out of order with
// an error status. Eyes sent and received are mapped: 1 and 2 stay, anything
// else is both (3); the 2-D and 3-D point operations send 3.
tracker_error_t tracker_calibration_start(tracker_t* tracker);
tracker_error_t tracker_calibration_start_ex(tracker_t* tracker, tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_stop(tracker_t* tracker);
tracker_error_t tracker_calibration_clear(tracker_t* tracker);
tracker_error_t tracker_calibration_add_point(tracker_t* tracker, float x, float y);
// Above 0x10003.
tracker_error_t tracker_calibration_add_point_3d(tracker_t* tracker, float x, float y, float z);
tracker_error_t tracker_calibration_remove_point(tracker_t* tracker, float x, float y);
// Above 0x10003.
tracker_error_t tracker_calibration_remove_point_3d(tracker_t* tracker, float x, float y,
                                                    float z);
// The three per-eye operations: above 0x10007. A NULL eye output: 1.
tracker_error_t tracker_calibration_add_point_per_eye(tracker_t* tracker, float x, float y,
                                                      tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t* device_eye);
tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t* tracker, float x, float y,
                                                         tracker_enabled_eye_t eye);
tracker_error_t tracker_calibration_compute_and_apply(tracker_t* tracker);
tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t* tracker,
                                                              tracker_enabled_eye_t* device_eye);
// Sends the blob as it is (size 0: an empty blob); the send buffer grows to
// size + 1,024 bytes when smaller and keeps that size. NULL data: 1; a
// buffer that cannot grow: 6, with the old one kept.
tracker_error_t tracker_calibration_apply(tracker_t* tracker, const void* data, size_t size);
// One receiver call with the device's blob. NULL receiver: 1.
tracker_error_t tracker_calibration_retrieve(tracker_t* tracker,
                                             tracker_calibration_data_receiver_t receiver,
                                             void* user_data);

// Frequencies, on every version: the device decides. A pair is (first,
// second) here and travels the other way round.
// NULL receiver: 3.
tracker_error_t tracker_enumerate_frequencies(tracker_t* tracker,
                                              tracker_frequency_pair_receiver_t receiver,
                                              void* user_data);
// NULL first, then NULL second output: 3.
tracker_error_t tracker_get_frequencies(tracker_t* tracker, uint32_t* first, uint32_t* second);
tracker_error_t tracker_set_frequencies(tracker_t* tracker, uint32_t first, uint32_t second);
// At most ten calls. NULL receiver: 3.
tracker_error_t tracker_enumerate_output_frequencies(tracker_t* tracker,
                                                     tracker_output_frequency_receiver_t receiver,
                                                     void* user_data);
// NULL output: 1.
tracker_error_t tracker_get_output_frequency(tracker_t* tracker, float* frequency);
// Sent as 16.16 fixed point, truncated toward zero.
tracker_error_t tracker_set_output_frequency(tracker_t* tracker, float frequency);

// Track box and mounting geometry. NULL output: 1. Mounting: above 0x10001.
tracker_error_t tracker_get_track_box(tracker_t* tracker, tracker_track_box_t* box);
tracker_error_t tracker_get_geometry_mounting(tracker_t* tracker,
                                              tracker_geometry_mounting_t* mounting);

// Device state. Properties and status: above 0x10003. The property scan
// clears the present flags, not the values; the status scan clears nothing,
// so absent keys keep what the caller put there. A flag key whose text is
// neither exactly "true" nor "false" (or status key 4 with either) fails
// with 1, and what was stored before it stays. Properties: NULL record 1,
// after the gate; status: NULL record 3, after the gate.
tracker_error_t tracker_get_properties(tracker_t* tracker, tracker_device_properties_t* properties);
tracker_error_t tracker_get_status(tracker_t* tracker, tracker_device_status_t* status);
// Above 0x10006. NULL record: 3, not logged, before the gate.
tracker_error_t tracker_get_capabilities(tracker_t* tracker, tracker_capabilities_t* capabilities);
// Above 0x10006. Get: NULL output 3, before the gate. Set reports a failed
// exchange only once.
tracker_error_t tracker_get_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t* eye);
tracker_error_t tracker_set_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t eye);
// Copies the whole 512-byte value area of the key. NULL value, then NULL
// name: 3. No gate.
tracker_error_t tracker_get_configuration_key(tracker_t* tracker, unsigned char* value,
                                              const char* key_name);
// Above 0x10003.
tracker_error_t tracker_pause_device(tracker_t* tracker);
tracker_error_t tracker_resume_device(tracker_t* tracker);
