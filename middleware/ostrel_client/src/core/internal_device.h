// The device core: one connected eye tracker, its PRP client, the copy of
// what the service offered at connect, and its clock offset to the service.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal.h"
#include "notification_initial_values_buffer.h"
#include "prp_client.h"

struct sif_mutex;

enum device_error_t : uint32_t {
    DEVICE_ERROR_NO_ERROR = 0,
    DEVICE_ERROR_INTERNAL = 1,
    DEVICE_ERROR_NOT_SUPPORTED = 2,
    DEVICE_ERROR_INVALID_PARAMETER = 3,
    DEVICE_ERROR_CONNECTION_FAILED = 4,
    DEVICE_ERROR_BUFFER_TOO_SMALL = 5,
    DEVICE_ERROR_ALLOCATION_FAILED = 6,
    DEVICE_ERROR_OPERATION_FAILED = 7,
    DEVICE_ERROR_CONNECTION_FAILED_DRIVER = 8,
    DEVICE_ERROR_TIMED_OUT = 9,
    DEVICE_ERROR_NOT_AVAILABLE = 10,
    DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS = 11,
};

constexpr size_t DEVICE_URL_SIZE = 256;
constexpr size_t DEVICE_SIF_MEMORY_SIZE = 1224;
// The callback, API, processing and initial-values mutexes; the reconnect's event.
constexpr int DEVICE_SIF_MUTEXES = 4;
constexpr int DEVICE_SIF_EVENTS = 1;
constexpr size_t DEVICE_CLIENT_MEMORY_SIZE = 36864;
constexpr uint32_t DEVICE_TIMESYNC_RING = 11;
// Longer round trips say nothing useful about the offset.
constexpr int64_t DEVICE_TIMESYNC_MAX_ROUND_TRIP_US = 6000;
constexpr int64_t DEVICE_TIMESYNC_WINDOW_US = 30'000'000;
// A sample's round trip weighs one more for every 30 ms of its age.
constexpr int64_t DEVICE_TIMESYNC_AGE_STEP_US = 30'000;
constexpr int DEVICE_CREATE_TIMESYNCS = 4;
// While a connection's clock has not answered, its offset is estimated from
// arrival over the current window of this length and the one before it: a
// device clock that runs slow is followed within two windows, and a row that
// came early by a fluke rules no longer than that.
constexpr int64_t DEVICE_ARRIVAL_WINDOW_US = 5'000'000;
constexpr uint32_t DEVICE_PROPERTY_SLOTS = PRP_PROPERTYCOUNT;
constexpr uint32_t DEVICE_STREAM_SLOTS = 34;
constexpr uint32_t DEVICE_COMPOUND_SLOTS = 5;
constexpr uint32_t DEVICE_CUSTOM_STREAMS = 256;

static_assert(sizeof(prp_client_t) <= DEVICE_CLIENT_MEMORY_SIZE);
// One bit each in the ended marks of qarel_device_t.
static_assert(DEVICE_PROPERTY_SLOTS <= 32);
static_assert(DEVICE_STREAM_SLOTS + DEVICE_COMPOUND_SLOTS <= 64);
static_assert(sif_context_size(DEVICE_SIF_MUTEXES, DEVICE_SIF_EVENTS, 0) <= DEVICE_SIF_MEMORY_SIZE);

struct device_timesync_t {
    int64_t request_us;   // local time before the request
    int64_t response_us;  // local time at the response
    int64_t round_trip_us;
    int64_t device_us;
    int64_t offset_us;  // local clock minus device clock
};

// Keeps the ten newest samples: one entry stays free between next and oldest.
struct device_timesync_ring_t {
    device_timesync_t samples[DEVICE_TIMESYNC_RING];
    uint32_t oldest;
    uint32_t next;
    // Written under the API mutex by the exchanges (and by the creation
    // before any other thread has the device), read by the pumping thread
    // under the processing mutex: the two never share a lock.
    std::atomic<int64_t> clock_offset_us;
    // Set by each connect whose device offers the clock, cleared by the
    // first exchange of that connection whose sample is taken: until then
    // clock_offset_us tells nothing of this connection's clock, and the
    // offset in use is estimated from arrival (device_clock_offset). An
    // exchange answered too slowly to be taken leaves it set, since it
    // gives no offset. Written as clock_offset_us is.
    std::atomic<bool> estimating;
    // Counts the connects: the estimate, kept by the pumping thread, starts
    // over when it finds another count.
    std::atomic<uint32_t> connects;
};

// The offset estimated from arrival: the least of (host receipt time -
// device stamp) over the rows of the current window and of the one before,
// which is the offset of the fastest row's arrival, late by the transport's
// delay. Under the processing mutex.
struct device_arrival_t {
    uint32_t connect;  // of device_timesync_ring_t::connects
    int64_t window_start_us;
    int64_t current_us;   // INT64_MAX while the window has no row
    int64_t previous_us;  // INT64_MAX when there was none
    bool told;            // that this connection's stamps are estimated
};

// Callback slots: subscribed while the callback is not null and the slot is
// not marked ended (qarel_device_t::streams_ended and the like). Their types
// come with the subscriptions that fill them. A stream slot or custom entry
// that is unmade holds a start recorded and never made (see
// qarel_device_t::unmade); that mark, and a custom entry's ended, live under
// the API mutex.
using device_callback_t = void (*)();
struct device_callback_slot_t {
    device_callback_t callback;
    void* user_data;
};
struct device_stream_slot_t {
    device_callback_t callback;
    void* user_data;
    uint32_t stream_id;
    bool unmade;
};
struct device_custom_stream_t {
    uint32_t id;
    device_callback_t callback;
    void* user_data;
    bool unmade;
    bool ended;
};

struct qarel_device_t {
    const qarel_api_t* api;
    sif_ctx* sif;
    alignas(8) uint8_t sif_memory[DEVICE_SIF_MEMORY_SIZE];
    // Lock order, outermost first: API mutex, processing mutex, callback
    // mutex; and processing mutex, the PRP client's subscription lock,
    // callback mutex (the pump delivers inside the client's subscription
    // processing). The initial-values mutex and the reconnect event's mutex
    // are innermost and held over nothing else. A reconnect takes, in order:
    // the API mutex, for its length; on the legacy route the platform
    // module's own locks while the module reconnects, and the embedded
    // service's while it takes the commands waiting for it; the PRP client's
    // subscription lock, request lock and time-sync lock for the connect
    // (the embedded service is pumped under them); the time-sync lock for
    // the first clock samples; and the request lock for each subscription it
    // restarts and each stop it sends for a notification subscriber it ends
    // (on the legacy route also the module's own locks, to drop that
    // subscriber there). It never takes the processing mutex or the callback
    // mutex, so it marks a subscription it ends instead of emptying its slot:
    // a pump held in what it hands out outside the client's subscription
    // pass (a property's initial value, a step's report to the user's log)
    // does not hold it up, and such a callback may wait for the reconnect to
    // end. Stream packages and notifications are handed out inside that
    // pass, under the subscription lock the reconnect waits for: their
    // callbacks must not wait for a reconnect.
    sif_mutex* callback_mutex;
    sif_mutex* api_mutex;
    void* platmod;  // the embedded route's
    void* service;
    char url[DEVICE_URL_SIZE];
    prp_client_t* client;
    alignas(16) uint8_t client_memory[DEVICE_CLIENT_MEMORY_SIZE];
    prp_command_device_connect_response_t connect_response;
    notification_initial_values_buffer_t initial_values;
    bool notification_started[DEVICE_PROPERTY_SLOTS];
    bool subscriber_started[DEVICE_PROPERTY_SLOTS];
    // For each requester (indexed as notification_horizon), the properties
    // whose start was recorded and never made: sent while the client held
    // its link lost, or answered with a lost link. A reconnect's restart
    // makes such a start as its subscribe would have with the link up: where
    // the device refuses it, that subscription ends (the notification
    // subscriber as a whole, as its subscribe fails whole, unless it keeps
    // what it could start: then that property waits) and the restart goes
    // on, where a start made before the loss stops the restart. Under the
    // API mutex, as the started flags.
    bool unmade[2][DEVICE_PROPERTY_SLOTS];
    // The subscriptions such a restart ended. A reconnect takes no callback
    // mutex (see above), so it cannot empty their slots: it marks them here,
    // every delivery passes a marked slot by, and the next subscription
    // change empties the marked slots under the callback mutex as it takes
    // the API mutex (subscription_change). Bit p of properties_ended marks
    // properties[p], bit s of streams_ended streams[s]. A custom stream
    // entry carries its own mark, custom_streams_ended says some entry does:
    // nothing is sent for a custom stream whose start was refused, so no
    // delivery needs to look. Written under the API mutex only.
    std::atomic<bool> notification_ended;
    std::atomic<uint32_t> properties_ended;
    std::atomic<uint64_t> streams_ended;
    bool custom_streams_ended;
    // A notification subscriber made by the subscribe that keeps what it
    // could start (qarel_notifications_subscribe_keeping) holds the
    // properties whose start the device refused while its link stood as
    // waiting (one it does not support it leaves out): neither started nor
    // recorded, they are asked again only by
    // qarel_notifications_retry_waiting, never by a reconnect. Such a
    // subscriber's start recorded on a lost link and refused so at the
    // reconnect waits too, instead of ending the subscriber. Under the API
    // mutex.
    bool notification_keeps;
    bool notification_waiting[DEVICE_PROPERTY_SLOTS];
    // Properties whose notifications this device stopped at the service: one
    // sent before the stop may still wait, unread, on the subscription link,
    // or still be on its way out of a service that had not yet written it.
    bool notification_stopped[DEVICE_PROPERTY_SLOTS];
    // For each requester (0 the notification subscriber, 1 the property's
    // subscriber), where on the subscription link its last start of each
    // property was sent, while the link has not yet been read past it: a
    // notification of the property that begins before it was sent before
    // that start, and that requester does not hear it. A start that starts
    // the property at the service marks it for both (the service sent
    // nothing of it since the stop ahead of it); one that finds the other
    // requester holding it, for its own requester only. Under the processing
    // mutex: a start sets it, the pass reads it, and each step clears those
    // it has passed, before the link's offsets, which wrap, could come round
    // to them.
    uint32_t notification_horizon[2][DEVICE_PROPERTY_SLOTS];
    bool notification_horizon_set[2][DEVICE_PROPERTY_SLOTS];
    bool calibration_started;
    device_timesync_ring_t timesync;
    device_callback_slot_t notification;
    device_callback_slot_t properties[DEVICE_PROPERTY_SLOTS];
    device_stream_slot_t streams[DEVICE_STREAM_SLOTS + DEVICE_COMPOUND_SLOTS];
    device_custom_stream_t custom_streams[DEVICE_CUSTOM_STREAMS];
    uint32_t custom_stream_count;
    // The link and whether it is lost: the count of successful reconnects
    // shifted left by one, with bit 0 set when processing met that link lost
    // (a dead socket stays readable, so the wait leaves a lost device out)
    // or when the reconnect that made it could not restart everything;
    // processing on a link so marked reports it lost.
    // A step marks only the link it started on, so a reconnect that ends
    // while the step still reports the loss is not undone by its late mark.
    // The pump works on it without the API mutex a reconnect holds.
    std::atomic<uint64_t> link_state;
    // Held for every processing step, the pump's and a clear's: the module,
    // the service's subscription pump and the deliveries run on one thread
    // at a time.
    sif_mutex* processing_mutex;
    device_arrival_t arrival;
    // Raised when a reconnect ends; reconnecting is set for its length. Both
    // live under the event's own mutex. A wait that finds the subscription
    // wait object taken by a reconnect sleeps on it instead of spinning.
    sif_event* reconnect_event;
    bool reconnecting;
    // Set when the service told of packages it dropped; processing reports it
    // as its failure once.
    std::atomic<bool> packages_lost;
    // Embedded legacy route: the block the module lives in (taken from the
    // API allocator, given back after the module is destroyed) and the
    // identifier the module reports its device under.
    void* platmod_memory;
    char device_id[128];
};

// The device core shares the embedded service's function names, so it lives
// in a namespace of its own.
namespace qarel_core {

enum device_route_t { DEVICE_ROUTE_PLATFORM_RUNTIME, DEVICE_ROUTE_LEGACY };
device_route_t device_route_of_url(const char* url);

device_error_t device_create(const qarel_api_t* api, qarel_device_t** out, const char* url,
                             qarel_field_of_use_t field_of_use);
void device_destroy(qarel_device_t* device);
device_error_t device_reconnect(qarel_device_t* device);
// See qarel_device_interrupt.
void device_interrupt(qarel_device_t* device);
// The link a processing step starts on; lost marks name it.
inline uint64_t device_link(const qarel_device_t* device) { return device->link_state.load() & ~uint64_t{1}; }
inline bool device_connection_lost(const qarel_device_t* device) { return (device->link_state.load() & 1) != 0; }
// Marks link lost unless a reconnect has replaced it meanwhile.
inline void device_mark_lost(qarel_device_t* device, uint64_t link) {
    uint64_t current = link;
    device->link_state.compare_exchange_strong(current, link | 1);
}
// Marks the device as reconnecting for the scope's life; its end wakes a
// wait that found the device's wait object taken meanwhile.
class reconnect_scope {
public:
    explicit reconnect_scope(qarel_device_t* device);
    ~reconnect_scope();
    reconnect_scope(const reconnect_scope&) = delete;
    reconnect_scope& operator=(const reconnect_scope&) = delete;

private:
    qarel_device_t* device_;
};
// Whether a reconnect of the device is under way.
bool device_reconnecting(qarel_device_t* device);
// Sleeps until the device's reconnect has ended or timeout_us has passed;
// false on the time-out. Returns at once when no reconnect runs.
bool device_wait_for_reconnect(qarel_device_t* device, int64_t timeout_us);
// One exchange; ring may be null, the raw values are then only in data.
device_error_t device_timesync(const qarel_api_t* api, device_timesync_ring_t* ring, prp_client_t* client,
                               prp_client_timesync_data_t* data);
// One exchange's values: false when its round trip is too long to use;
// otherwise the sample joins the ring (when there is one) and the ring's
// clock offset becomes the best-of choice.
bool device_timesync_take(device_timesync_ring_t* ring, const prp_client_timesync_data_t& data);
// A new connection: no sample yet, and its offset estimated from arrival
// where its device offers the clock. Without the clock the device's stamps
// are the host's: the offset is 0. Where the clock is offered, the offset of
// an earlier connection stays, for a module row delivered before any row has
// arrived on this one.
void device_timesync_reset(device_timesync_ring_t* ring, bool clock_offered);
// Whether the connection's offset is estimated from arrival (see
// device_timesync_ring_t::estimating).
inline bool device_estimating(const qarel_device_t* device) { return device->timesync.estimating.load(); }
// While estimating: a row stamped by the device's clock arrived at
// receipt_us, gap_us after its stamp (host receipt time - device stamp). It
// joins the estimate; the connection's first says once, at warning level,
// that its stamps are estimated. Under the processing mutex.
void device_arrival_note(qarel_device_t* device, int64_t receipt_us, int64_t gap_us);
// While estimating: whether a row of this connection has joined the
// estimate. Under the processing mutex.
bool device_arrival_known(const qarel_device_t* device);
// The offset in use, which every system time stamp of the device adds to
// its device stamp: the answered clock's, else the estimate from arrival.
// Under the processing mutex.
int64_t device_clock_offset(const qarel_device_t* device);
void device_receive_on_connected(prp_client_t* client, const prp_command_device_connect_response_t* response,
                                 void* device);
prp_field_of_use_t prp_field_of_use_from_qarel_field_of_use(qarel_field_of_use_t field_of_use);

// Whether value is among the first count entries of a list that holds
// capacity; a count from the wire above the capacity is clamped.
bool listed(const uint32_t* list, int32_t count, int32_t capacity, uint32_t value);
// Whether a reconnect ended the slot's subscription (see
// qarel_device_t::streams_ended).
inline bool property_slot_ended(const qarel_device_t* device, uint32_t property) {
    return ((device->properties_ended.load() >> property) & 1) != 0;
}
inline bool stream_slot_ended(const qarel_device_t* device, const device_stream_slot_t& slot) {
    return ((device->streams_ended.load() >> (&slot - device->streams)) & 1) != 0;
}
// Compound streams have the slots behind the plain streams.
inline device_stream_slot_t& compound_slot(qarel_device_t* device, prp_compound_stream_enum_t stream) {
    return device->streams[DEVICE_STREAM_SLOTS + stream];
}
// A time-sync exchange's device error as the entry points hand it on.
qarel_error_t qarel_error_from_timesync(device_error_t error);

bool property_get_supported(const qarel_device_t* device, prp_property_enum_t property);
bool property_set_supported(const qarel_device_t* device, prp_property_enum_t property);
bool property_enumerate_supported(const qarel_device_t* device, prp_property_enum_t property);
bool property_notification_supported(const qarel_device_t* device, prp_property_enum_t property);
bool command_supported(const qarel_device_t* device, prp_command_enum_t command);

const char* string_from_device_error(device_error_t error);
void logged_error_ctx(const qarel_api_t* api, device_error_t error, qarel_log_level_t level, const char* function,
                      int line);

}  // namespace qarel_core
