// A service device: the service's view of one device of the platform module,
// with its pool, rings, subscription table, state, property cache and servers.
#pragma once

#include <cstdint>

#include "circular_buffer.h"
#include "device_state.h"
#include "message_pool.h"
#include "property_cache.h"
#include "server.h"

enum subscription_type_t : uint32_t {
    SUBSCRIPTION_TYPE_PROPERTY = 0,
    SUBSCRIPTION_TYPE_STREAM = 1,
    SUBSCRIPTION_TYPE_CUSTOM_STREAM = 2,
    SUBSCRIPTION_TYPE_COMPOUND_STREAM = 3,
};

// The property, stream, custom stream number or compound stream, by type.
using subscription_id_t = uint32_t;

struct subscription_entry_t {
    pris_handle_t handle;  // a subscription-channel client, or DEVICE_DEPARTED_SUBSCRIBERS
    subscription_type_t type;
    subscription_id_t id;
    // The subscription ring's count of writes when the entry was made. A
    // property notification written before it is older than the cached value
    // the start was answered with, and never reaches this entry.
    uint64_t since;
};

// Holds, in the subscription table, the items whose last subscribers left
// while the invalid-handle ring was full: their entries went at once, and the
// platform module's unsubscription waits for the command thread under this
// handle. No server slot has its index, so nothing is ever sent to it.
constexpr pris_handle_t DEVICE_DEPARTED_SUBSCRIBERS{0xFFFFFFFFu, 0xFFFFFFFEu};

// What a dropped package was for: one key per stream, compound stream and
// property; custom streams share stream 1's, whatever their number.
constexpr int DEVICE_LOSS_STREAMS = PRP_STREAMCOUNT;
constexpr int DEVICE_LOSS_COMPOUND_STREAMS = PRP_COMPOUNDSTREAMCOUNT;
constexpr int DEVICE_LOSS_KEYS = DEVICE_LOSS_STREAMS + DEVICE_LOSS_COMPOUND_STREAMS + PRP_PROPERTYCOUNT;

constexpr int DEVICE_SUBSCRIPTION_CAPACITY = 144;
constexpr size_t DEVICE_STRING_SIZE = 256;
constexpr size_t DEVICE_SIF_MEMORY_SIZE = 1024;
static_assert(sif_context_size(6, 2, 1) <= DEVICE_SIF_MEMORY_SIZE);

// Zeroed from the instance's allocator.
struct device_t {
    message_pool_t pool;
    circular_buffer_t subscription_ring;  // outgoing streams and notifications
    circular_buffer_t command_request_ring;
    circular_buffer_t command_response_ring;
    circular_buffer_t timesync_request_ring;
    circular_buffer_t timesync_response_ring;
    circular_buffer_t invalid_handle_ring;  // handles whose subscriptions are to be dropped
    sif_mutex* subscription_mutex;
    subscription_entry_t subscriptions[DEVICE_SUBSCRIPTION_CAPACITY];
    uint32_t subscription_count;
    subscription_entry_t subscription_snapshot[DEVICE_SUBSCRIPTION_CAPACITY];  // the sender's
    // The subscriptions whose failure was said, until they are made or their
    // subscriber goes (device_unsubscribe_all): a client that asks a refused
    // item again at every connection check adds no line. When it is full, a
    // failure is said each time. Under subscription_mutex; `since` unused.
    subscription_entry_t failures_said[DEVICE_SUBSCRIPTION_CAPACITY];
    uint32_t failures_said_count;
    device_state_t state;
    property_cache_t property_cache;
    sif_mutex* calibration_mutex;
    // The subscription handle of the client that started the running
    // calibration, none while none runs: a client's departure is told by that
    // handle, whichever of its two connections went first, and its command
    // handle, numbered by the other channel, may equal another client's.
    pris_handle_t calibration_owner;
    bool calibration_in_progress;
    sif_mutex* field_of_use_mutex;
    bool field_of_use_notifications;  // property 17 subscribed
    pris_t* pris;
    server_t* server;
    char command_url[DEVICE_STRING_SIZE];
    char timesync_url[DEVICE_STRING_SIZE];
    char subscription_url[DEVICE_STRING_SIZE];
    char device_id[DEVICE_STRING_SIZE];  // tag of every line
    sif_ctx* sif;
    sif_event* command_event;
    sif_event* stop_event;
    sif_thread* command_thread;  // service mode only
    alignas(sif_ctx) uint8_t sif_memory[DEVICE_SIF_MEMORY_SIZE];
    pris_log_t log;
    pris_device_link_t link;
    // Intake and processing: set when a request was left in a client's
    // accumulator because the pool was empty; the next processing decodes it
    // again, since a waiting client sends nothing more. Atomic access only.
    bool stranded_requests;
    // Set when entries were handed to DEVICE_DEPARTED_SUBSCRIBERS; the command
    // processing clears it and unsubscribes them. Atomic access only.
    bool departures_pending;
    // Packages the callbacks dropped for want of a pool message, since
    // creation, by device_loss_index (atomic access only), and how many of
    // them the subscription sender has reported (its own).
    uint64_t dropped[DEVICE_LOSS_KEYS];
    uint64_t reported[DEVICE_LOSS_KEYS];
};

// ---- Life cycle, intake, subscriptions, request processing and senders ----

constexpr int DEVICE_SEND_BATCH = 128;
constexpr uint64_t DEVICE_SEND_TIMEOUT_US = 15000;

// The 24-byte record that carries a message between an embedded client and
// the service, in both directions.
struct device_embedded_record_t {
    prp_message_t* message;
    void (*release)(prp_message_t* message, void* context);
    void* context;
};
static_assert(sizeof(device_embedded_record_t) == 24);

bool device_create(pris_t* pris, const device_list_change_data_t* entry);
// The former next device of the list.
device_t* device_destroy(device_t* device);
// Joins the service-mode command thread, the one thread of a device that
// calls the platform module; nothing without one.
void device_stop_command_thread(device_t* device);
void device_reset(device_t* device);
void device_connected(device_t* device, const device_list_change_data_t* entry);
bool device_on_client_connected(device_t* device, client_type_t type, int client_id, int peer_pid);
// The handle of the paired subscription client that went too, or none.
pris_handle_t device_on_client_disconnected(device_t* device, client_type_t type, int client_id);
void device_deserialize_incoming_data_command(device_t* device, int client_id, const void* data, size_t size);
void device_deserialize_incoming_data_timesync(device_t* device, int client_id, const void* data, size_t size);
// Queues the dropping of every subscription of the handle, and the stop of a
// calibration it owns, for the command processing; none is ignored, nor is
// one ever dropped.
void device_unsubscribe_all(device_t* device, pris_handle_t handle);
void set_field_of_use(device_t* device, pris_handle_t command_handle, prp_field_of_use_t field_of_use);
// The release function of every record sent in embedded mode; context is the device.
void release_embedded_message(prp_message_t* message, void* context);
pris_device_link_t* device_link(device_t* device);

// `said`, when given, tells the caller whether to say the result: false for
// a failure of a subscription whose failure was said already, which the
// subscribe did not say either.
prp_error_enum_t subscribe(device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id,
                           bool* said = nullptr);
prp_error_enum_t unsubscribe(device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id);
void unsubscribe_all(device_t* device, pris_handle_t handle);
// Whether the handle holds an entry of the table (under its mutex).
bool holds_subscriptions(device_t* device, pris_handle_t handle);
// Whether the subscription client's handle is still live.
bool subscriber_connected(device_t* device, pris_handle_t handle);
// Takes the handle's entries out of the table at once; of an item it was the
// last subscriber of, one entry stays under DEVICE_DEPARTED_SUBSCRIBERS.
void hand_subscriptions_to_departed(device_t* device, pris_handle_t handle);
// Forgets the failures said of the handle's subscriptions: its subscriber went.
void forget_failures_said(device_t* device, pris_handle_t handle);
// Formatted names go into a buffer of the calling thread, valid until its next call.
const char* string_from_subscription(subscription_type_t type, subscription_id_t id);

// -1 for a type or id outside the tables.
int device_loss_index(subscription_type_t type, subscription_id_t id);
// Counts one package dropped for want of a pool message and wakes the
// subscription sender, which reports the count at the end of its turn.
void device_count_dropped(device_t* device, subscription_type_t type, subscription_id_t id);
// Dropped since creation, reported or not.
uint64_t device_dropped_packages(const device_t* device, subscription_type_t type, subscription_id_t id);

void device_process_commands(device_t* device);
bool device_message_handler(const prp_message_t* request, device_t* device, pris_handle_t command_handle,
                            prp_message_t* response);
void device_serialize_and_send_command_responses(device_t* device);
void device_serialize_and_send_timesync_responses(device_t* device);
void device_serialize_and_send_subscriptions(device_t* device);
// Runs on the subscription sender's thread in each turn: between its read of
// the ring and its copy of the table, and again before each write that
// holds a notification bound to its subscription, once that subscription
// was found live (the subscriber's slot held). Lets tests start or stop a
// subscription there; not part of the service's interface.
enum device_turn_point_t { DEVICE_TURN_READ, DEVICE_TURN_LIVE_SEND };
using device_subscription_turn_probe_t = void (*)(device_t* device, device_turn_point_t point);
void device_set_subscription_turn_probe(device_subscription_turn_probe_t probe);
int device_command_processing_thread_proc(sif_thread* thread, const char* name, void* user_data);
void enumeration_receiver_advanced_gaze_output_frequency(float frequency, void* response_payload);
