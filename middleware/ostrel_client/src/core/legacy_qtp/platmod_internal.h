// The platform module's record and the helpers its units share: the error
// names, the error line, and the tracker-to-module result tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal_api.h"
#include "platmod.h"
#include "services.h"
#include "sif_posix.h"
#include "tracker.h"

constexpr size_t PLATMOD_TEXT_SIZE = 256;
constexpr size_t PLATMOD_SIF_MEMORY_SIZE = 2048;
constexpr size_t PLATMOD_TRACKER_MEMORY_SIZE = 40000;
constexpr int PLATMOD_STREAM_TYPE_CAPACITY = 20;
constexpr int PLATMOD_SUBSCRIBER_SLOTS = 28;
constexpr size_t PLATMOD_ERROR_NAME_SIZE = 64;

static_assert(sif_context_size(3, 0, 0) <= PLATMOD_SIF_MEMORY_SIZE);
static_assert(TRACKER_MEMORY_SIZE <= PLATMOD_TRACKER_MEMORY_SIZE);

// A ring of N entries; empty when read == write, one slot always kept free.
template <typename Entry, uint32_t N>
struct platmod_ring_t {
    Entry entries[N];
    uint32_t read;
    uint32_t write;
};

struct platmod_image_entry_t {
    int64_t timestamp_us;
    uint32_t header[6];
    uint64_t size;
    uint32_t flag;
};

struct platmod_syncport_entry_t {
    int64_t timestamp_us;
    uint32_t signal;
    uint32_t kind;
    uint64_t reserved;
};

struct platmod_image_collection_entry_t {
    tracker_image_collection_t row;
    void* payload;
};

struct platmod_presence_entry_t {
    int64_t timestamp_us;
    int32_t presence;
};

struct platmod_custom_entry_t {
    int32_t stream_index;
    uint32_t size;
    void* payload;
};

struct platmod_rings_t {
    platmod_ring_t<tracker_gaze_data_t, 256> gaze;
    platmod_ring_t<tracker_wearable_data_t, 256> wearable;
    platmod_ring_t<platmod_image_entry_t, 5> camera_image;
    platmod_ring_t<platmod_image_entry_t, 5> clean_ir;
    platmod_ring_t<oxsp_op_subscription_headpose_t, 256> head_pose;
    platmod_ring_t<platmod_image_entry_t, 5> diagnostics_image;
    platmod_ring_t<platmod_syncport_entry_t, 256> sync_port;
    platmod_ring_t<platmod_image_collection_entry_t, 20> image_collection;
    platmod_ring_t<platmod_presence_entry_t, 10> presence;
    platmod_ring_t<tracker_notification_t, 16> notification;
    platmod_ring_t<platmod_custom_entry_t, 5> custom;
    // One pixel buffer of five frames per image ring.
    void* camera_pixels;
    void* clean_ir_pixels;
    void* diagnostics_pixels;
};

struct platmod_subscriber_t {
    void* callback;
    void* user_data;
};

struct platmod_one_euro_t {
    float rate;
    float last_time;
    float last_value;
    float last_derivative;
    bool primed;
};

// What the device set-up reads after each connection, kept for the report,
// the cached gets and the stream decisions.
struct platmod_device_state_t {
    char serial_number[PLATMOD_TEXT_SIZE];
    char model[PLATMOD_TEXT_SIZE];
    char generation[PLATMOD_TEXT_SIZE];
    char firmware_version[PLATMOD_TEXT_SIZE];
    // Only the keys the report and the gaze path use: the whole property
    // record would not leave the rings room in the caller's block.
    char key_0_text[120];
    char key_3_text[120];
    char key_4_text[120];
    bool key_0_present;
    bool key_3_present;
    bool key_4_present;
    bool gaze_hid;
    bool gaze_hid_present;
    bool properties_known;
    tracker_device_status_t status;
    bool status_known;
    bool capabilities_known;
    bool enabled_eye_supported;
    bool combined_gaze;
    bool per_eye_calibration;
    tracker_stream_type_t stream_types[PLATMOD_STREAM_TYPE_CAPACITY];
    int stream_type_count;
};

struct platmod_t {
    qarel_api_t* api;
    char url[PLATMOD_TEXT_SIZE];
    char device_id[PLATMOD_TEXT_SIZE];
    platmod_logging_t logging;
    void* alloc_user_data;
    platmod_alloc_fn alloc;
    platmod_free_fn free;

    sif_ctx* sif;
    alignas(16) unsigned char sif_memory[PLATMOD_SIF_MEMORY_SIZE];
    sif_mutex* data_mutex;
    sif_mutex* subscriber_mutex;
    sif_mutex* state_mutex;

    tracker_t* tracker;
    alignas(16) unsigned char tracker_memory[PLATMOD_TRACKER_MEMORY_SIZE];

    int gaze_references;
    int warm_up;
    int64_t time_offset_us;
    int32_t derived_presence;
    int64_t derived_presence_time_us;
    int32_t last_presence;
    uint64_t last_sync_signal;

    tracker_geometry_mounting_t mounting;
    platmod_display_area_t display_area;
    bool display_area_valid;
    float view_matrix[16];
    float tilt;
    platmod_one_euro_t filters[4];
    float foveated_x;
    float foveated_y;

    int32_t presence_source;
    int32_t sync_port_source;
    int32_t eye_openness_support;

    services_t services;
    bool services_connected;

    platmod_device_state_t device;

    platmod_subscriber_t subscribers[PLATMOD_SUBSCRIBER_SLOTS];
    platmod_rings_t rings;

    // Properties: one subscriber per property slot (platmod_property_slot_t)
    // and the legacy notification subscriber, under the subscriber mutex.
    platmod_subscriber_t property_subscribers[11];
    platmod_subscriber_t legacy_notification_subscriber;
};

static_assert(sizeof(platmod_t) <= PLATMOD_MEMORY_SIZE);

// Names of platmod_error_t and tracker_error_t values; a code outside the
// table is written into the caller's buffer of PLATMOD_ERROR_NAME_SIZE bytes.
const char* platmod_error_name(int32_t error, char* buffer);
const char* platmod_tracker_error_name(int32_t error, char* buffer);

// One error line through the API log, naming the unit, line and function.
void platmod_log_error(const platmod_t* platmod, const char* file, int line, const char* name,
                       int32_t code, const char* function);
#define PLATMOD_LOG_ERROR(platmod, file, error)                                        \
    do {                                                                               \
        char name_buffer_[PLATMOD_ERROR_NAME_SIZE];                                    \
        platmod_log_error((platmod), (file), __LINE__,                                 \
                          platmod_error_name((error), name_buffer_), (error), __func__); \
    } while (0)
#define PLATMOD_LOG_TRACKER_ERROR(platmod, file, error)                                        \
    do {                                                                                       \
        char name_buffer_[PLATMOD_ERROR_NAME_SIZE];                                            \
        platmod_log_error((platmod), (file), __LINE__,                                         \
                          platmod_tracker_error_name((error), name_buffer_), (error), __func__); \
    } while (0)

// The table operations without their own pass a tracker result on with, and
// the variant the property and stream operations start from.
platmod_error_t platmod_from_tracker_error(tracker_error_t error);
platmod_error_t platmod_from_tracker_operation_error(tracker_error_t error);

// The tracker client's post-connect callback; user_data is the module.
tracker_error_t platmod_device_setup(tracker_t* tracker, void* user_data);

// Fills the report from the state of the last device set-up and the probes.
void platmod_build_report(platmod_t* platmod, platmod_device_list_changed_data_t* report);

// Results of a failed tracker_create and of the last failed services_init.
platmod_error_t platmod_from_tracker_create_error(tracker_error_t error);
platmod_error_t platmod_from_services_init_error(services_error_t error);

// One stream-status report to the local services process, only while the
// link is connected.
void platmod_report_stream_status(platmod_t* platmod, oxsp_stream_t stream, bool started);

// The two stages of a device notification. The first runs in the tracker's
// notification callback, before the notification is queued: it updates the
// cached device state. The second runs in the pump's notification step and
// hands changes to the property and legacy-notification subscribers.
void platmod_notification_cache(platmod_t* platmod, const tracker_notification_t* notification);
void platmod_notification_deliver(platmod_t* platmod, const tracker_notification_t* notification);

// ---- Properties: subscriber slots, cached device status, value conversions
enum platmod_property_slot_t : int {
    PLATMOD_PROPERTY_SLOT_DEVICE_PAUSED,
    PLATMOD_PROPERTY_SLOT_DISPLAY_AREA,
    PLATMOD_PROPERTY_SLOT_CALIBRATION_ACTIVE,
    PLATMOD_PROPERTY_SLOT_CALIBRATION_ID,
    PLATMOD_PROPERTY_SLOT_POWER_SAVE_ACTIVE,
    PLATMOD_PROPERTY_SLOT_EXCLUSIVE_MODE,
    PLATMOD_PROPERTY_SLOT_TRACK_BOX,
    PLATMOD_PROPERTY_SLOT_ENABLED_EYE,
    PLATMOD_PROPERTY_SLOT_ADVANCED_GAZE_OUTPUT_FREQUENCY,
    PLATMOD_PROPERTY_SLOT_FAULTS,
    PLATMOD_PROPERTY_SLOT_WARNINGS,
    PLATMOD_PROPERTY_SLOT_COUNT
};
static_assert(PLATMOD_PROPERTY_SLOT_COUNT ==
              sizeof(platmod_t::property_subscribers) / sizeof(platmod_subscriber_t));

// The legacy notification slot's callback: the record lives during the call.
struct qarel_notification_t;
typedef void (*platmod_legacy_notification_callback_t)(const qarel_notification_t* notification,
                                                       void* user_data);

// The values of the device status the set-up reads and notifications change.
enum platmod_status_entry_t : int {
    PLATMOD_STATUS_CALIBRATION_ACTIVE,
    PLATMOD_STATUS_CALIBRATION_ID,
    PLATMOD_STATUS_DEVICE_PAUSED,
    PLATMOD_STATUS_POWER_SAVE_ACTIVE,
    PLATMOD_STATUS_REMOTE_WAKE_ACTIVE,
    PLATMOD_STATUS_EXCLUSIVE_MODE,
    PLATMOD_STATUS_FAULTS,
    PLATMOD_STATUS_WARNINGS,
};

// Under the state mutex: false unless the status was read and the device
// listed the entry. Flags come out as 0 or 1; texts whole, terminated.
bool platmod_cached_status(platmod_t* platmod, platmod_status_entry_t entry, uint32_t* value);
bool platmod_cached_status_text(platmod_t* platmod, platmod_status_entry_t entry,
                                char (*text)[TRACKER_NOTIFICATION_TEXT_SIZE]);

// Hertz as an unsigned integer, fraction dropped. Device and caller choose
// the float: NaN and negatives give 0, values beyond the range the largest.
uint32_t platmod_hertz_from_float(float hertz);

// Tracker eye values (1 first, 2 second, else both) as platmod_enabled_eye_t.
platmod_enabled_eye_t platmod_enabled_eye_from_tracker(uint32_t eye);

// Of the two notification stages declared above: stage one takes the state
// mutex itself (and the data mutex inside it for the presence entry of type
// 3): call it with no module mutex held. Stage two runs with the subscriber
// and data mutexes held by the pump.
