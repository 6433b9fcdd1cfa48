// The platform module's record and the helpers its units share: the error
// names, the error line, and the tracker-to-module result tables.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
// The data, subscriber, state and gaze mutexes.
constexpr int PLATMOD_MUTEX_COUNT = 4;

static_assert(sif_context_size(PLATMOD_MUTEX_COUNT, 0, 0) <= PLATMOD_SIF_MEMORY_SIZE);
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

// One-euro low-pass filter of one gaze coordinate.
struct one_euro_filter_t {
    float frequency;
    float min_cutoff;
    float beta;
    float d_cutoff;
    float value;
    float previous_raw;
    bool has_value;
    float derivative;
    float raw_derivative;
    bool has_derivative;
    double last_time;
    float rate;
};

// What else the device offers, by the set-ups' last reads: the display
// area's setting, the name, the gaze stream's eye-openness columns and the
// mounting geometry. Kept for the module's life and added to by each
// set-up, as the embedded service adds each report's lists to its tables: a
// read the device refuses at one reconnect takes nothing a client may hold.
struct platmod_offers_t {
    bool display_area_settable;
    bool name_offered;
    bool eye_openness_columns;
    bool mounting_known;
    tracker_geometry_mounting_t mounting;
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
    // Only the ids of the device's stream types are ever asked for; the
    // whole records would not leave the presence history room.
    uint32_t stream_ids[PLATMOD_STREAM_TYPE_CAPACITY];
    int stream_type_count;
};

inline bool platmod_device_has_stream(const platmod_device_state_t& device, uint32_t tracker_stream_id) {
    for (int i = 0; i < device.stream_type_count && i < PLATMOD_STREAM_TYPE_CAPACITY; ++i)
        if (device.stream_ids[i] == tracker_stream_id) return true;
    return false;
}

// The eye validity of the recent gaze samples, for the presence derived from
// it: counts per millisecond of device time over the last 300 ms, which serve
// any rate a device offers (the gaze ring's 255 samples cover 300 ms only up
// to 850 Hz). A window (50 ms while away, 300 ms otherwise) is the run of
// whole milliseconds that ends with the newest sample's; it keeps running
// counts of the samples inside it, so a sample costs the same at every rate.
constexpr uint32_t PLATMOD_PRESENCE_BUCKETS = 300;

struct platmod_presence_bucket_t {
    // A millisecond holds at most 65,535 samples; more are not counted.
    uint16_t counted;
    uint16_t left_valid;
    uint16_t right_valid;
    uint16_t newest_us;  // the newest sample's microseconds within the millisecond
};

struct platmod_presence_window_t {
    int32_t counted;
    int32_t left_valid;
    int32_t right_valid;
    // The newest sample that has left the window, where a walk back through
    // it would end; none until one has since the history started.
    bool has_stop;
    int64_t stop_us;
};

enum platmod_presence_window_id_t : int { PLATMOD_WINDOW_AWAY = 0, PLATMOD_WINDOW_PRESENT = 1 };

struct platmod_presence_history_t {
    platmod_presence_bucket_t buckets[PLATMOD_PRESENCE_BUCKETS];  // millisecond m at m modulo 300
    bool started;       // false after a reset: the next sample starts it
    int64_t newest_ms;  // the newest sample's millisecond
    int64_t newest_us;
    int64_t first_us;   // the first sample since it started
    platmod_presence_window_t windows[2];
};

// Property slots of platmod_t::subscribers, the first of them.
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

// The property slots whose first value is a device read, for there is no
// cached value: the enabled eye and the output frequency. The read runs
// outside the subscriber mutex (the pump waits on it), with the slot
// reserved (platmod_t::slot_reserved) and its mark taken before it; a change
// the pump drains meanwhile is kept, the newest only, to follow the first
// value, and a device set-up counts the changes that came during its own
// read of them.
enum platmod_read_slot_t : int { PLATMOD_READ_SLOT_ENABLED_EYE, PLATMOD_READ_SLOT_FREQUENCY, PLATMOD_READ_SLOT_COUNT };

struct platmod_read_slot_state_t {
    uint32_t kept;      // the value, as the slot's callback takes it
    bool change_kept;
    uint32_t changes;   // rows of the slot's changes pushed, wrapping
};

// What a property slot's subscriber was last handed, as a fingerprint
// (platmod_fingerprint); none while its subscribe found no value to hand
// (a cached value the module does not hold), so that whatever the module
// learns next is news to it.
struct platmod_told_t {
    bool any;
    uint64_t fingerprint;
};
inline bool platmod_told_differs(const platmod_told_t& told, uint64_t fingerprint) {
    return !told.any || told.fingerprint != fingerprint;
}

struct platmod_t {
    qarel_api_t* api;
    char url[PLATMOD_TEXT_SIZE];
    char device_id[PLATMOD_TEXT_SIZE];
    platmod_logging_t logging;
    // Told the device report at the start and after each reconnect.
    platmod_device_list_changed_fn report_callback;
    void* report_user_data;
    void* alloc_user_data;
    platmod_alloc_fn alloc;
    platmod_free_fn free;

    sif_ctx* sif;
    alignas(16) unsigned char sif_memory[PLATMOD_SIF_MEMORY_SIZE];
    sif_mutex* data_mutex;
    sif_mutex* subscriber_mutex;
    sif_mutex* state_mutex;
    // Held by whoever takes, gives or stops the device's gaze stream, across
    // its start or stop (see platmod_gaze_reference_take); no callback takes
    // it, and a device set-up never waits for it.
    sif_mutex* gaze_mutex;

    tracker_t* tracker;
    alignas(16) unsigned char tracker_memory[PLATMOD_TRACKER_MEMORY_SIZE];

    // The gaze reference count and the slots that hold its references (bit
    // n for slot n), one each: under the data mutex, changed together.
    int gaze_references;
    uint32_t gaze_holders;
    int warm_up;
    int64_t time_offset_us;
    // The least of (host receipt time - device stamp) over the rows taken
    // since platmod_take_arrival last asked, and whether there were any;
    // under the data mutex.
    int64_t arrival_least_us;
    bool arrival_noted;
    // The caller took the arrival this step: platmod_process stamps from it.
    bool arrival_taken;
    int32_t derived_presence;
    int64_t last_presence_time_us;
    int32_t last_presence;
    uint64_t last_sync_signal;
    platmod_presence_history_t presence_history;

    platmod_display_area_t display_area;
    bool display_area_valid;
    float view_matrix[16];
    float tilt;
    one_euro_filter_t filters[4];
    float foveated_x;
    float foveated_y;

    int32_t presence_source;
    int32_t sync_port_source;

    services_t services;
    // The link is usable: set by a successful services_init or reconnect,
    // cleared when a drain fails or a post or any request answers 2
    // (platmod_services_checked); read on every caller's thread
    // (platmod_services_up).
    bool services_connected;
    // The client was set up and not yet terminated, whether or not its link
    // works: its locks exist, and stop must close it.
    bool services_initialised;
    // A reconnect or the pump is retrying the link (or telling a new one the
    // streams that run); the other leaves it alone. The two fields after it
    // are written only by whoever set it (the first is read atomically by
    // the pump without it).
    bool services_retrying;
    bool services_report_due;         // the pump made the link again and has yet to tell it
    int64_t services_retry_at_us;     // the pump's next try at a lost link, or at the reports it owes
    int64_t services_retry_pause_us;  // the pause that led up to it, 0 before the first
    // Streams (bit n for oxsp_stream_t n) whose report a post could not send
    // (7: the service reads nothing, its socket full): the pump reports each
    // again, as its slot now stands, once the service reads. Set on any
    // thread, taken by the pump, atomically; a new link forgets them.
    uint32_t services_owed;

    platmod_device_state_t device;
    platmod_offers_t offers;  // under the state mutex

    platmod_subscriber_t subscribers[PLATMOD_SUBSCRIBER_SLOTS];
    // Slots a subscribe has taken while it starts the device's stream.
    bool slot_reserved[PLATMOD_SUBSCRIBER_SLOTS];
    // A fingerprint (platmod_fingerprint) of what each property slot was last
    // handed, its first value or a change, and the slots handed nothing yet
    // (bit n for slot n), under the subscriber mutex: a set-up tells a held
    // slot where the state it read differs from it (platmod_told).
    uint64_t told[PLATMOD_PROPERTY_SLOT_COUNT];
    uint32_t told_nothing;
    // Raised by every device set-up as it drops the stream subscriptions and
    // clears the gaze reference count; written holding the subscriber and
    // data mutexes, read holding either.
    uint32_t setup_generation;
    platmod_rings_t rings;
    // Rows the notification ring has taken, and, for each property slot, the
    // ring's count when the slot's subscription began, taken before its first
    // value is read: a row taken before it is older than that value (the
    // state is written before a row is pushed, and a device read is asked
    // after the count), so it never reaches that subscriber, however late
    // the pump hands it out. The legacy subscriber's power-save and eye
    // records hang on it too: such a row goes to the legacy subscriber
    // unless the slot hears it. While the slot is held or being filled, a
    // row older than the mark is a record and one at or after it is the
    // slot's; while the slot is free, every row is a record. A subscription
    // may last for ever: the counts never wrap. Under the data mutex.
    uint64_t notification_rows;
    uint64_t slot_from_row[PLATMOD_PROPERTY_SLOT_COUNT];
    // The slots whose value is read from the device, not the cache (see
    // platmod_read_slot_t): written holding the subscriber and data mutexes,
    // read holding either.
    platmod_read_slot_state_t read_slots[PLATMOD_READ_SLOT_COUNT];
    // The newest eye change the legacy subscriber would have heard with the
    // eye's slot free (the device's own, not a set-up's), kept while an eye
    // subscribe reads the eye; and that change owed to the legacy subscriber
    // by a subscribe whose read failed. The slot, being filled, counted as
    // hearing it (slot_hears), and a failed read leaves the slot empty: the
    // next pump hands it to the legacy subscriber ahead of the rows still
    // queued, all newer than it. Under the subscriber and data mutexes.
    uint8_t legacy_eye_kept;
    bool legacy_eye_change_kept;
    uint8_t legacy_eye_owed;
    bool legacy_eye_change_owed;
    // The newest presence row a pump drained while a user presence subscribe
    // ran between the stream's start and its fill: the device tells presence
    // only when it changes, so the fill hands it on behind the first value.
    // No mark is needed, as the notification slots have: that first value
    // is "unknown", a constant and not a reading, so no row is older than
    // it, and the newest one drained is the user's state. Under the data
    // mutex (the pump, which writes them, holds the subscriber mutex too).
    platmod_presence_entry_t presence_kept;
    bool presence_kept_valid;
    // The cached values a notification changed since the running device
    // set-up began (bit n for platmod_status_entry_t n, and
    // PLATMOD_NOTIFIED_DISPLAY_AREA): such a change came with or behind the
    // answer of the set-up's own read of the value, so the set-up keeps it
    // rather than store what it read. Under the state mutex.
    uint32_t notified_since_setup;

    // Streams and pump: gaze samples pushed since the last device set-up
    // (bounds the walks back through the gaze ring), the frame size of each
    // image ring's pixel buffer, and whether a sync-port signal was pushed.
    uint64_t gaze_written;
    uint64_t camera_frame_size;
    uint64_t clean_ir_frame_size;
    uint64_t diagnostics_frame_size;
    bool sync_signal_pushed;
};

static_assert(sizeof(platmod_t) <= PLATMOD_MEMORY_SIZE);
static_assert(PLATMOD_PROPERTY_SLOT_COUNT <= 32, "platmod_t::told_nothing has a bit per property slot");

// Records what a property slot was handed, or that it was handed nothing;
// and reads it back. The caller holds the subscriber mutex.
inline void platmod_tell(platmod_t* platmod, int slot, uint64_t fingerprint) {
    platmod->told[slot] = fingerprint;
    platmod->told_nothing &= ~(1u << slot);
}
inline void platmod_tell_nothing(platmod_t* platmod, int slot) { platmod->told_nothing |= 1u << slot; }
inline platmod_told_t platmod_told(const platmod_t* platmod, int slot) {
    return {(platmod->told_nothing & (1u << slot)) == 0, platmod->told[slot]};
}

// Counts the notifications queued so far as queued before the property
// slot's subscription: called, holding the subscriber mutex, as the slot is
// filled or reserved, before its first value is read. Takes the data mutex.
void platmod_mark_subscription_start(platmod_t* platmod, int slot);
// Tests only: called by a read slot's subscribe between its read and the
// fill, and by the user presence subscribe between the stream's start and
// the fill, on the subscriber's thread with no module mutex held. NULL (the
// default) for none. One for the whole process, every module's subscribes
// included: a test that sets it resets it to NULL before it ends.
using platmod_first_value_probe_t = void (*)(platmod_t* platmod, int slot);
void platmod_set_first_value_probe(platmod_first_value_probe_t probe);
void platmod_probe_first_value(platmod_t* platmod, int slot);
// A read slot's value as its subscriber takes it, read from the device now
// (outside the module's mutexes); the read's error where it fails, *value
// then left as it was.
platmod_error_t platmod_read_slot_value(platmod_t* platmod, int slot, uint32_t* value);
// The notification that tells a read slot that value: what a set-up queues.
tracker_notification_t platmod_read_slot_change(int slot, uint32_t value);
// The read slot of a property slot, or -1.
constexpr int platmod_read_slot(int slot) {
    return slot == PLATMOD_PROPERTY_SLOT_ENABLED_EYE                       ? PLATMOD_READ_SLOT_ENABLED_EYE
           : slot == PLATMOD_PROPERTY_SLOT_ADVANCED_GAZE_OUTPUT_FREQUENCY ? PLATMOD_READ_SLOT_FREQUENCY
                                                                          : -1;
}
// Whether a notification, numbered by the ring's count before it, was
// queued after the property slot's subscription began; under the data mutex.
inline bool platmod_row_for_slot(const platmod_t* platmod, int slot, uint64_t row) {
    return row >= platmod->slot_from_row[slot];
}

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

// Logs an error line from unit and returns the error.
platmod_error_t platmod_logged(const platmod_t* platmod, const char* unit, platmod_error_t error, int line,
                               const char* function);
#define PLATMOD_LOGGED(platmod, unit, error) platmod_logged((platmod), (unit), (error), __LINE__, __func__)

// The tracker client's log function: the message alone reaches the API
// context's sink (user_data), at levels 1 to 4 as given and any other as 0;
// nothing while a platmod_tracker_quiet lives on the calling thread.
void platmod_tracker_log(logging_level level, void* user_data, const char* source_tag, const char* message,
                         logging_tag_list tags, logging_metadata* metadata);

// Holds back the tracker's lines on this thread while it lives: a set-up
// asking again a read the device refused would repeat the first ask's lines,
// and says itself what the refusal costs.
class platmod_tracker_quiet {
public:
    platmod_tracker_quiet();
    ~platmod_tracker_quiet();
    platmod_tracker_quiet(const platmod_tracker_quiet&) = delete;
    platmod_tracker_quiet& operator=(const platmod_tracker_quiet&) = delete;
};

// The module's one bounded text copy: at most to_size - 1 characters of from,
// read up to its terminator and never beyond from_size bytes, then zeros to
// the end of to.
inline void platmod_copy_text(char* to, size_t to_size, const char* from, size_t from_size) {
    if (to_size == 0) return;
    const size_t length = from != nullptr ? strnlen(from, from_size < to_size - 1 ? from_size : to_size - 1) : 0;
    if (length != 0) memcpy(to, from, length);
    memset(to + length, 0, to_size - length);
}
template <size_t N, size_t M>
void platmod_copy_text(char (&to)[N], const char (&from)[M]) {
    platmod_copy_text(to, N, from, M);
}

inline bool platmod_starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The services link flag, read and written on any thread: a link that comes
// up publishes the client set up before it.
inline bool platmod_services_up(const platmod_t* platmod) {
    return std::atomic_ref<bool>(const_cast<bool&>(platmod->services_connected)).load(std::memory_order_acquire);
}
inline void platmod_set_services_up(platmod_t* platmod, bool up) {
    std::atomic_ref<bool>(platmod->services_connected).store(up, std::memory_order_release);
}
inline bool platmod_services_initialised(const platmod_t* platmod) {
    return std::atomic_ref<bool>(const_cast<bool&>(platmod->services_initialised)).load(std::memory_order_acquire);
}

// The table operations without their own pass a tracker result on with, and
// the variant the property and stream operations start from.
platmod_error_t platmod_from_tracker_error(tracker_error_t error);
platmod_error_t platmod_from_tracker_operation_error(tracker_error_t error);

// A result table over tracker errors: one result for each of 0 to 10, and
// the result of every other value.
template <typename Result>
struct platmod_tracker_map {
    Result by_error[11];
    Result other;

    constexpr Result operator()(tracker_error_t error) const {
        return error < sizeof(by_error) / sizeof(by_error[0]) ? by_error[error] : other;
    }
};

// The tracker client's post-connect callback; user_data is the module.
tracker_error_t platmod_device_setup(tracker_t* tracker, void* user_data);

// Fills the report from what the last device set-up read.
void platmod_build_report(platmod_t* platmod, platmod_device_list_changed_data_t* report);
// Builds the report and tells it to the start's callback, if any, as kind:
// 1 where the report cannot be allocated (logged), else 0.
platmod_error_t platmod_tell_report(platmod_t* platmod, platmod_device_change_kind_t kind);

// Results of a failed tracker_create and of the last failed services_init.
platmod_error_t platmod_from_tracker_create_error(tracker_error_t error);
platmod_error_t platmod_from_services_init_error(services_error_t error);

// Stream-status reports to the local services process, only while the link
// is up: one stream's start or stop, and every stream a subscriber holds as
// started (a new link's first report). They only inform the service: they
// are posted without waiting for its answer, and a service that has stopped
// reading holds up a subscribe no longer than the post's wait for room in
// the socket, 20 ms. A post that finds the service gone loses the link; one
// that finds no room is owed (platmod_t::services_owed), and the pump
// reports its streams again.
void platmod_report_stream_status(platmod_t* platmod, oxsp_stream_t stream, bool started);
void platmod_report_started_streams(platmod_t* platmod);

// The start's tries at the services link, and platmod_reconnect's retry of it.
void platmod_connect_services(platmod_t* platmod);
void platmod_retry_services(platmod_t* platmod);
// A services request's result, passed on. 2 (no channel, or the service gone
// from it) loses the link first, so that the pump makes it again: the loss of
// that link alone, and the device goes on; it is marked down, logged once and
// closed.
services_error_t platmod_services_checked(platmod_t* platmod, services_error_t result);
// The pump's step for the link: an up link is drained of what the service
// pushed and of the answers to earlier posts (a drain that fails, or finds
// either channel closed, loses it), and sent the reports it is owed, again
// while they find no room; a lost one is closed and tried again, each try
// within a short bound and only while no other thread holds its channels,
// and a link made again is told the streams that run. The pause between
// tries doubles from a second to about ten (a reconnect starts it afresh).
// Never waits for another thread.
void platmod_services_tend(platmod_t* platmod);

// The two stages of a device notification. The first runs in the tracker's
// notification callback, before the notification is queued: it updates the
// cached device state, taking the state mutex itself (and the data mutex
// inside it for the presence entry of type 3), so it is called with no module
// mutex held. The second runs in the pump's notification step, with the
// subscriber and data mutexes held, and hands changes to the property and
// legacy-notification subscribers.
void platmod_notification_cache(platmod_t* platmod, const tracker_notification_t* notification);
void platmod_notification_deliver(platmod_t* platmod, const tracker_notification_t* notification, uint64_t row);
// The pump's notification step begins with the eye change a failed read's
// subscribe owes the legacy subscriber (platmod_t::legacy_eye_owed), holding
// the same mutexes.
void platmod_deliver_owed_legacy(platmod_t* platmod);
// The read slot (platmod_read_slot_t) a notification type changes, or -1.
int platmod_read_slot_changed_by(uint32_t type);
// The notification types a device set-up queues to tell the enabled-eye and
// power-save slots a change. The tracker never makes them, so such a row is
// the slot's only: the legacy notifications subscriber, whom the device's
// own eye-selection and power-save changes reach where their slot does not
// hear them, is not told it, and a slot whose subscription starts again
// behind the row (a client's restart after a reconnect) is told its value
// once, by its first value.
constexpr uint32_t PLATMOD_NOTIFICATION_TYPE_ENABLED_EYE = 2;
constexpr uint32_t PLATMOD_NOTIFICATION_TYPE_POWER_SAVE_ON = 17;
constexpr uint32_t PLATMOD_NOTIFICATION_TYPE_POWER_SAVE_OFF = 18;
static_assert(PLATMOD_NOTIFICATION_TYPE_POWER_SAVE_ON > TRACKER_NOTIFICATION_TYPE_FACE_TYPE_CHANGED &&
                  PLATMOD_NOTIFICATION_TYPE_POWER_SAVE_OFF > TRACKER_NOTIFICATION_TYPE_FACE_TYPE_CHANGED,
              "beyond every type the tracker makes");

// Identifier of the module (platmod_get_uuid): the kernel's 36 characters
// when its file gave them all (got is read's result), else the random form.
void platmod_uuid_from_kernel_text(char* buffer, size_t size, const char* text, long got);

// ---- Streams, gaze processing, rings, pump, device set-up and reconnect ----

// Subscriber slots of the streams. 0 to 10 and 27 belong to the property and
// legacy-notification subscribers.
enum platmod_slot_t : int {
    PLATMOD_SLOT_HEAD_POSE = 11,
    PLATMOD_SLOT_WEARABLE = 12,
    PLATMOD_SLOT_CUSTOM = 13,
    PLATMOD_SLOT_IMAGE_COLLECTION = 14,
    PLATMOD_SLOT_DIAGNOSTICS_IMAGE = 15,
    PLATMOD_SLOT_USER_PRESENCE = 16,
    PLATMOD_SLOT_GAZE_POINT = 17,
    PLATMOD_SLOT_GAZE_ORIGIN = 18,
    PLATMOD_SLOT_EYE_POSITION_NORMALIZED = 19,
    PLATMOD_SLOT_ADVANCED_GAZE = 20,
    PLATMOD_SLOT_ABSOLUTE_EYE_OPENNESS = 21,
    // Legacy-only subscriptions, kept across a reconnection.
    PLATMOD_SLOT_SYNC_PORT = 22,
    PLATMOD_SLOT_RAW_GAZE = 23,
    PLATMOD_SLOT_FOVEATED_GAZE_POINT = 24,
    PLATMOD_SLOT_CAMERA_IMAGE = 25,
    PLATMOD_SLOT_CLEAN_IR = 26,
};
// The slots a device set-up clears.
constexpr int PLATMOD_SLOT_FIRST_STREAM = PLATMOD_SLOT_HEAD_POSE;
constexpr int PLATMOD_SLOT_LAST_STREAM = PLATMOD_SLOT_ABSOLUTE_EYE_OPENNESS;
constexpr int PLATMOD_WARM_UP_SAMPLES = 25;

// Holds a module mutex for a scope; a NULL mutex (module not started) is
// not taken.
struct platmod_lock {
    sif_mutex* mutex;
    explicit platmod_lock(sif_mutex* m) : mutex(m) {
        if (mutex != nullptr) sif_mutex_lock(mutex);
    }
    ~platmod_lock() {
        if (mutex != nullptr) sif_mutex_unlock(mutex);
    }
    platmod_lock(const platmod_lock&) = delete;
    platmod_lock& operator=(const platmod_lock&) = delete;
};

template <uint32_t N>
constexpr uint32_t platmod_ring_next(uint32_t index) {
    return index + 1 == N ? 0 : index + 1;
}

// Pushes one entry; when the ring was full the oldest entry is dropped and,
// when asked, copied out so that what it owns can be released.
template <typename Entry, uint32_t N>
bool platmod_ring_push(platmod_ring_t<Entry, N>& ring, const Entry& entry, Entry* dropped = nullptr) {
    ring.entries[ring.write] = entry;
    ring.write = platmod_ring_next<N>(ring.write);
    if (ring.write != ring.read) return false;
    if (dropped != nullptr) *dropped = ring.entries[ring.read];
    ring.read = platmod_ring_next<N>(ring.read);
    return true;
}

// The tracker's data callbacks (user data = the module) and the services
// client's head-pose callback.
int platmod_take_gaze(void* user_data, const tracker_gaze_data_t* sample);
int platmod_take_presence(void* user_data, const tracker_presence_data_t* row);
int platmod_take_image(void* user_data, const tracker_image_t* row, const void* pixels);
int platmod_take_clean_ir(void* user_data, const tracker_clean_ir_t* row, const void* pixels);
int platmod_take_wearable(void* user_data, const tracker_wearable_data_t* row);
int platmod_take_diagnostics_image(void* user_data, const tracker_diagnostics_image_t* row, const void* pixels);
int platmod_take_syncport(void* user_data, const tracker_digital_syncport_data_t* row);
int platmod_take_notification(void* user_data, const tracker_notification_t* notification);
int platmod_take_image_collection(void* user_data, const tracker_image_collection_t* row, const void* payload);
int platmod_take_custom(void* user_data, const tracker_custom_data_t* row);
void platmod_take_head_pose(void* user_data, const oxsp_op_subscription_headpose_t* pose);

// One subscriber per stream slot: a subscribe reserves its slot under the
// subscriber mutex before it starts the device's stream, so that a second
// subscriber meanwhile gets 5 rather than a second start. The reservation
// becomes the subscriber (fill), or is given back when it goes out of scope.
// A device set-up that runs meanwhile (a reconnect on another thread) drops
// the stream subscriptions and restarts the legacy-only ones from their
// slots, a reserved one not among them: the stream this subscribe started
// may have gone with the old link, so fill then refuses and undoes the
// start, and the subscribe fails as a lost connection would.
class platmod_slot_reservation {
public:
    platmod_slot_reservation(platmod_t* platmod, int slot);
    ~platmod_slot_reservation();
    platmod_slot_reservation(const platmod_slot_reservation&) = delete;
    platmod_slot_reservation& operator=(const platmod_slot_reservation&) = delete;

    explicit operator bool() const { return reserved_; }
    // Stores the subscriber, then runs first (if any) under the same hold of
    // the subscriber mutex: a first value the pump's deliveries must follow.
    // False, with the slot left empty, when a set-up ran since the
    // reservation; undo has then stopped what the subscribe started (run
    // after the mutex is given back: it asks the device or the service).
    template <typename First, typename Undo>
    [[nodiscard]] bool fill(void* callback, void* user_data, First first, Undo undo) {
        {
            platmod_lock subscribers(platmod_->subscriber_mutex);
            platmod_->slot_reserved[slot_] = false;
            reserved_ = false;
            if (platmod_->setup_generation == generation_) {
                platmod_->subscribers[slot_] = {callback, user_data};
                first();
                return true;
            }
        }
        undo();
        return false;
    }
    template <typename Undo>
    [[nodiscard]] bool fill(void* callback, void* user_data, Undo undo) {
        return fill(callback, user_data, [] {}, undo);
    }

private:
    platmod_t* platmod_;
    int slot_;
    bool reserved_;
    uint32_t generation_;
};
// A subscriber's callback as a slot keeps it.
template <typename Callback>
void* platmod_callback_pointer(Callback callback) {
    return reinterpret_cast<void*>(callback);
}

// Whether a slot holds a subscriber; emptying it answers whether it did.
bool platmod_slot_held(platmod_t* platmod, int slot);
bool platmod_slot_clear(platmod_t* platmod, int slot);

// A slot's callback as its stream's type, and its user data.
template <typename Callback>
Callback platmod_subscriber(const platmod_t* platmod, int slot) {
    return reinterpret_cast<Callback>(platmod->subscribers[slot].callback);
}
inline void* platmod_subscriber_data(const platmod_t* platmod, int slot) {
    return platmod->subscribers[slot].user_data;
}

// Hands a block to the module's free function and forgets it.
void platmod_release(platmod_t* platmod, void*& block);

// Empties every ring and releases the payload copies they hold; the caller
// holds the data mutex.
void platmod_empty_rings(platmod_t* platmod);
// Hands every unread frame of an image ring to deliver(entry, its pixels),
// oldest first, then marks the ring read; the caller holds the data mutex.
template <typename Deliver>
void platmod_drain_frames(platmod_ring_t<platmod_image_entry_t, 5>& ring, const void* pixels, Deliver deliver) {
    for (uint32_t i = ring.read; i != ring.write; i = platmod_ring_next<5>(i)) {
        const platmod_image_entry_t& e = ring.entries[i];
        deliver(e, static_cast<const unsigned char*>(pixels) + i * e.size);
    }
    ring.read = ring.write;
}
// A row stamped by the device's clock arrived now; the caller holds the
// data mutex.
void platmod_note_arrival(platmod_t* platmod, int64_t timestamp_us);
// Queues a presence state, or a device notification; the caller holds the
// data mutex.
void platmod_push_presence(platmod_t* platmod, int64_t timestamp_us, int32_t state);
void platmod_push_notification(platmod_t* platmod, const tracker_notification_t& notification);
// Stores the display area's view matrix and tilt under the data mutex (the
// caller may hold the state mutex, never the data mutex).
void platmod_update_view_transform(platmod_t* platmod, const platmod_display_area_t& area);

// View transform and filters of the gaze path. A point without a finite
// image (w = 0, or a non-finite input) is not transformed: false, out zeroed.
void platmod_view_transform(const platmod_display_area_t& area, float matrix[16], float* tilt);
void platmod_identity_transform(float matrix[16]);
bool platmod_transform_point(const float matrix[16], const float in[3], float out[3]);
float platmod_one_euro_step(one_euro_filter_t* filter, float x);
void platmod_one_euro_configure(one_euro_filter_t* filter);

// The gaze steps of the pump for the sample at ring index `index`, and the
// derived presence the gaze callback runs on each new sample. The caller
// holds the subscriber and data mutexes (the pump) or the data mutex.
void platmod_deliver_gaze(platmod_t* platmod, uint32_t index);
void platmod_derive_presence(platmod_t* platmod, const tracker_gaze_data_t& sample);
// Hands a presence row to the user presence subscriber unless it repeats the
// state last handed; while a subscribe is between its start and its fill,
// keeps it for the fill instead. The caller holds the subscriber and data
// mutexes.
void platmod_deliver_presence(platmod_t* platmod, const platmod_presence_entry_t& entry);

// Whether a stream start the tracker answered with `error` was met by a
// lost link: 4, or 8 where the link was found lost. Such a start counts as
// made: the set-up after the reconnection makes it again. A start left
// unanswered (8) while the link stands was not made, whatever the device
// does with it later: it may drop or refuse it, or start the stream after
// the tracker gave up waiting, and its late answer is dropped. Its
// subscriber fails as refused, so that whoever keeps the subscription asks
// again on this link; a second start of a stream the device did start
// starts nothing more.
bool platmod_start_met_lost_link(const platmod_t* platmod, tracker_error_t error);
bool platmod_start_unanswered(const platmod_t* platmod, tracker_error_t error);

// The gaze reference count. Take gives the slot a reference: where none is
// held, it starts the tracker's gaze stream first, and a start that failed
// other than on a lost link (platmod_start_met_lost_link) gives none. It
// returns the tracker's result (0 when no request was made). Takes, gives
// and stops hold the gaze mutex across the start or stop, so a second taker
// waits for the first's start and, where it failed, starts the stream itself,
// and a take never meets a stop still on its way. A set-up overtaking a start
// counts afresh: the reference is not held on the new link.
//
// A set-up holds the tracker's call mutex, which a start or stop waits for,
// so it never waits for the gaze mutex: its restart of a legacy-only
// subscriber takes the reference without it (platmod_gaze_reference_restart).
// A stop that waited for such a set-up starts the stream again for the
// references it took (their restart may have reached the device before the
// stop did).
//
// Give_back undoes the take of a subscribe a set-up overtook (see
// platmod_slot_reservation): the start may have waited for that set-up and
// run on the new link, so the stream is stopped unless a reference is held
// there. platmod_gaze_slot_clear empties a slot and gives back the reference
// it holds, if any (a legacy-only subscriber whose restart the device refused
// keeps its slot without one), stopping the stream where none is left; the
// stop's result goes to `stopped` (0 when no request was made). False where
// the slot held no subscriber.
tracker_error_t platmod_gaze_reference_take(platmod_t* platmod, int slot);
tracker_error_t platmod_gaze_reference_restart(platmod_t* platmod, int slot);
void platmod_gaze_reference_give_back(platmod_t* platmod, int slot);
bool platmod_gaze_slot_clear(platmod_t* platmod, int slot, tracker_error_t* stopped);

// Hooks of the legacy-only operations: the gaze steps after the eye
// position (raw gaze, foveated gaze point), the sync port the gaze callback
// finds in a sample, the deliveries of their own rings (the image rings are
// drained whether or not they have a subscriber), and the set-up's restart of
// the legacy-only streams, whose result fails the set-up: 8 where a start was
// left unanswered while the link stands, else 0.
void platmod_legacy_deliver_gaze(platmod_t* platmod, const tracker_gaze_data_t* sample);
void platmod_legacy_gaze_sync_port(platmod_t* platmod, const tracker_gaze_data_t* sample);
void platmod_legacy_deliver_sync_port(platmod_t* platmod);
void platmod_legacy_deliver_camera_image(platmod_t* platmod);
void platmod_legacy_deliver_clean_ir(platmod_t* platmod);
tracker_error_t platmod_legacy_restart_streams(platmod_t* platmod);


// ---- Properties: subscriber slots, cached device status, value conversions
// The property slots lie below the stream slots; the legacy notification
// slot is the last.
static_assert(PLATMOD_PROPERTY_SLOT_COUNT <= PLATMOD_SLOT_FIRST_STREAM);
constexpr int PLATMOD_SLOT_LEGACY_NOTIFICATION = PLATMOD_SUBSCRIBER_SLOTS - 1;
static_assert(PLATMOD_SLOT_LEGACY_NOTIFICATION > PLATMOD_SLOT_CLEAN_IR);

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
// platmod_t::notified_since_setup's bit of the display area, beside the
// status entries' bits.
constexpr uint32_t PLATMOD_NOTIFIED_DISPLAY_AREA = 1u << 8;
static_assert(PLATMOD_STATUS_WARNINGS < 8);

// False unless the status was read and the device listed the entry. Flags
// come out as 0 or 1; texts whole, terminated. The cached forms read the
// module's status under the state mutex.
bool platmod_status_value(const tracker_device_status_t& status, bool status_known, platmod_status_entry_t entry,
                          uint32_t* value);
bool platmod_status_text(const tracker_device_status_t& status, bool status_known, platmod_status_entry_t entry,
                         char (*text)[TRACKER_NOTIFICATION_TEXT_SIZE]);
// Copies one entry's value (or text) of from into *into; its present mark
// is left as it is.
void platmod_status_copy(tracker_device_status_t* into, const tracker_device_status_t& from,
                         platmod_status_entry_t entry);
bool platmod_cached_status(platmod_t* platmod, platmod_status_entry_t entry, uint32_t* value);
bool platmod_cached_status_text(platmod_t* platmod, platmod_status_entry_t entry,
                                char (*text)[TRACKER_NOTIFICATION_TEXT_SIZE]);

// What a property slot was handed, as platmod_t::told keeps it: a flag or id
// as itself, a text or a display area by an FNV-1a hash of its bytes (the
// texts themselves would not leave the rings room). Recorded, holding the
// subscriber mutex, wherever a slot is handed a value.
constexpr uint64_t platmod_fingerprint(uint32_t value) { return value; }
uint64_t platmod_fingerprint(const char (&text)[TRACKER_NOTIFICATION_TEXT_SIZE]);
uint64_t platmod_fingerprint(const platmod_display_area_t& area);

// Hertz as an unsigned integer, fraction dropped. Device and caller choose
// the float: NaN and negatives give 0, values beyond the range the largest.
uint32_t platmod_hertz_from_float(float hertz);

// Tracker eye values (1 first, 2 second, else both) as platmod_enabled_eye_t.
platmod_enabled_eye_t platmod_enabled_eye_from_tracker(uint32_t eye);

// ---- Legacy-only operations: their error line, model groups and stream ids
// One line with the client library's error name (unit "platmod_legacy_qtp");
// returns the error.
qarel_error_t platmod_qtp_log(const platmod_t* platmod, qarel_error_t error, int line, const char* function);
#define PLATMOD_QTP_LOGGED(platmod, error) platmod_qtp_log((platmod), (error), __LINE__, __func__)

// Without a tracker (before a start, after a failed one and after the stop)
// the tracker refuses the NULL and nothing reaches the device. True then,
// with *result the caller's connection failure, logged at its line: the
// module's error, or the client library's for the legacy-only operations.
bool platmod_tracker_missing(const platmod_t* platmod, platmod_error_t* result, int line, const char* function);
bool platmod_tracker_missing(const platmod_t* platmod, qarel_error_t* result, int line, const char* function);

// Model groups by the serial number the set-up read.
bool platmod_is_low_blink_model(platmod_t* platmod);
bool platmod_is_no_camera_model(platmod_t* platmod);
// Whether the set-up found a device stream type of the tracker id.
bool platmod_has_stream_type(platmod_t* platmod, uint32_t tracker_stream_id);
// Tracker stream id of a client stream id, 0 for none; and back (0 for none).
uint32_t platmod_tracker_stream_from_client(uint32_t client_stream_id);
uint32_t platmod_client_stream_from_tracker(uint32_t tracker_stream_id);
// The sync-port source the set-up chose (0 inside gaze, 1 device stream, 2 none).
int32_t platmod_sync_port_source(platmod_t* platmod);
