// The client end of the platform-runtime protocol: one object per device,
// in caller memory, talking to one service over a command, a subscription and
// a time-sync channel. It starts no thread; its callers pump it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"
#include "prp.h"

struct sif_ctx;
struct sif_mutex;
struct transport_client_t;
struct transport_wait_object_t;
struct prp_client_t;

using prp_client_keep_alive_t = void (*)(void* user);
using prp_client_on_stream_t = void (*)(prp_stream_enum_t stream, const prp_stream_union_t* data, void* user);
using prp_client_on_compound_stream_t = void (*)(prp_compound_stream_enum_t stream,
                                                 const prp_compound_stream_union_t* data, void* user);
using prp_client_on_notification_t = void (*)(const prp_property_notification_t* notification, void* user);
using prp_client_on_connected_t = void (*)(prp_client_t* client,
                                           const prp_command_device_connect_response_t* response, void* user);

// Copied whole into the client at creation.
struct prp_client_config_t {
    char url[256];
    uint32_t client_version[4];
    prp_client_keep_alive_t keep_alive;  // called while the client waits; NULL allowed
    void* keep_alive_user;
    prp_client_on_stream_t on_stream;
    void* on_stream_user;
    prp_client_on_compound_stream_t on_compound_stream;
    void* on_compound_stream_user;
    prp_client_on_notification_t on_notification;
    void* on_notification_user;
    prp_field_of_use_t field_of_use;
};

constexpr size_t PRP_CLIENT_MIN_SIZE = 36360;
constexpr size_t PRP_CLIENT_CHANNEL_SIZE = 4748;
constexpr size_t PRP_CLIENT_CONTEXT_SIZE = 800;
constexpr size_t PRP_CLIENT_INLINE_SEND_SIZE = 8192;
constexpr size_t PRP_CLIENT_URL_SIZE = 128;
// One embedded message record: message address, release function, its context.
constexpr size_t PRP_CLIENT_RECORD_SIZE = 24;

using prp_client_release_t = void (*)(prp_message_t* message, void* context);

// In caller memory of at least PRP_CLIENT_MIN_SIZE bytes, aligned for
// pointers. Fields are the client's own; callers use the functions below.
struct prp_client_t {
    prp_client_config_t config;
    prp_accumulator_t response_accumulator;
    prp_accumulator_t subscription_accumulator;
    prp_accumulator_t timesync_accumulator;
    char timesync_url[PRP_CLIENT_URL_SIZE];
    bool embedded;
    uint8_t subscription_staging[PRP_CLIENT_RECORD_SIZE];
    // The kernel id of the thread whose acquire holds the subscription wait
    // object, 0 while none does; read and written atomically, since a
    // release may come from any thread. It fills padding that the minimum
    // size leaves.
    uint32_t wait_object_holder;
    size_t subscription_staged;
    uint8_t response_staging[PRP_CLIENT_RECORD_SIZE];
    size_t response_staged;
    logging_setup log;
    prp_accumulator_alloc_t allocator;
    uint8_t inline_send_buffer[PRP_CLIENT_INLINE_SEND_SIZE];
    uint8_t* send_buffer;
    size_t send_capacity;
    sif_ctx* context;
    alignas(8) uint8_t context_memory[PRP_CLIENT_CONTEXT_SIZE];
    sif_mutex* request_lock;
    sif_mutex* subscription_lock;
    sif_mutex* timesync_lock;
    uint32_t timesync_counter;
    // Reconnects waiting for the subscription lock; atomic access only. It
    // fills padding, as wait_object_holder does.
    uint32_t reconnects_waiting;
    transport_client_t* timesync_channel;
    alignas(8) uint8_t timesync_channel_memory[PRP_CLIENT_CHANNEL_SIZE];
    uint32_t request_counter;
    transport_client_t* command_channel;
    alignas(8) uint8_t command_channel_memory[PRP_CLIENT_CHANNEL_SIZE];
    // Where on the subscription channel's stream of bytes the first message
    // not yet handed on begins, counted from the first link on and wrapping;
    // a reconnect moves it past everything the old link held. Read and
    // written atomically: the pump reads it without the lock a reconnect
    // holds. It fills padding that the minimum size leaves.
    uint32_t subscription_consumed;
    transport_client_t* subscription_channel;
    alignas(8) uint8_t subscription_channel_memory[PRP_CLIENT_CHANNEL_SIZE];
    bool subscriptions_failed;  // bytes that are no frame wait at the front until a reconnect
    // A package that did not decode inside a whole frame was skipped and
    // said so; later ones are skipped without a word until a reconnect.
    bool package_skip_told;
};
static_assert(sizeof(prp_client_t) <= PRP_CLIENT_MIN_SIZE);

// Builds the client in memory and connects: 0 and *out; 8 for less than
// PRP_CLIENT_MIN_SIZE bytes (nothing written); 1 when the context, a lock or
// an accumulator cannot be made; 3 when the connection fails, whatever the
// reason. On failure the partly built client is destroyed and *out untouched.
prp_error_enum_t prp_client_create(prp_client_t** out, void* memory, size_t memory_size,
                                   const prp_client_config_t* config, logging_setup log,
                                   prp_accumulator_alloc_t allocator, prp_client_on_connected_t on_connected,
                                   void* user);
// Closes every channel and releases what the client holds. Safe on a partly
// built client; always 0. On an embedded link every whole record still queued
// on the command and subscription channels is released first, unread, so the
// service whose functions they name must still be there.
prp_error_enum_t prp_client_destroy(prp_client_t* client);
// Waits for a running subscription pass (or a held wait object), then for a
// running request and time sync (a request from a subscription callback may
// run meanwhile); no pass starts while it waits. Releases queued records as
// destroy does, drops every buffered byte and connects again. 0, or 3 with no
// channel open; the client stays valid for destroy and a further reconnect.
prp_error_enum_t prp_client_reconnect(prp_client_t* client, prp_client_on_connected_t on_connected, void* user);
// From any thread, also while another waits in a request: ends the command
// channel's receiving direction, so that the request waiting, and every
// later one, fails at once with 3 instead of waiting for a service that may
// never answer. For an owner giving the client up; not during create,
// reconnect or destroy, which replace the channel. 3 for NULL or without
// the channel.
prp_error_enum_t prp_client_interrupt(prp_client_t* client);

// Requests. Each is synchronous: it waits for its response at most 30 s,
// calling keep_alive at least every 50 ms. A request must not be issued on
// the same client from inside a callback that runs under one (a per-request
// callback or keep_alive): the request lock is not recursive.
using prp_client_property_callback_t = void (*)(const prp_property_union_t* value, void* user);
using prp_client_enumeration_callback_t = void (*)(const prp_enumerable_property_union_t* value, void* user);
using prp_client_command_callback_t = void (*)(const prp_command_response_union_t* response, void* user);

prp_error_enum_t prp_client_stream_start(prp_client_t* client, prp_stream_enum_t stream);
prp_error_enum_t prp_client_stream_stop(prp_client_t* client, prp_stream_enum_t stream);
prp_error_enum_t prp_client_compound_stream_start(prp_client_t* client, prp_compound_stream_enum_t stream);
prp_error_enum_t prp_client_compound_stream_stop(prp_client_t* client, prp_compound_stream_enum_t stream);
prp_error_enum_t prp_client_custom_stream_start(prp_client_t* client, uint32_t custom_stream_id);
prp_error_enum_t prp_client_custom_stream_stop(prp_client_t* client, uint32_t custom_stream_id);
// The callback, when given, receives the property's current value. A
// service that holds no value of the property answers NOT_AVAILABLE: the
// start is made all the same, the callback is not called, and the value
// comes later as a notification.
prp_error_enum_t prp_client_property_notification_start(prp_client_t* client, prp_property_enum_t property,
                                                        prp_client_property_callback_t callback, void* user);
prp_error_enum_t prp_client_property_notification_stop(prp_client_t* client, prp_property_enum_t property);
// Whether the last request the calling thread made on this client got no
// response by its deadline, its link not found failing meanwhile: its 3
// then says that the service did not answer, not that the link was lost,
// and the service may still carry the request out (a later request passes
// its late response over). Asked right after the request, on the thread
// that made it: false after any other outcome, a link closed or failing
// included, and once the thread has made a request on another client.
bool prp_client_last_request_unanswered(const prp_client_t* client);

// callback NULL: 8, nothing sent.
prp_error_enum_t prp_client_property_get(prp_client_t* client, prp_property_enum_t property,
                                         prp_client_property_callback_t callback, void* user);
// value NULL: 8, nothing sent.
prp_error_enum_t prp_client_property_set(prp_client_t* client, prp_property_enum_t property,
                                         const prp_property_union_t* value);
// Only property 9 enumerates: another gives 2, a NULL callback 1, nothing
// sent; a response for another property gives 1.
prp_error_enum_t prp_client_property_enumerate(prp_client_t* client, prp_property_enum_t property,
                                               prp_client_enumeration_callback_t callback, void* user);
// request NULL sends a zeroed request member.
prp_error_enum_t prp_client_command(prp_client_t* client, prp_command_enum_t command,
                                    const prp_command_request_union_t* request,
                                    prp_client_command_callback_t callback, void* user);

// Subscriptions. The owner's pump acquires the wait object, waits on it with
// its other wait objects, releases it on the same thread, then processes.
// Stream packages, compound stream packages and property notifications go to
// the configuration's callbacks, on the processing thread with the
// subscription lock held; what they are given is valid only during the call.
// A callback may issue requests (they run under another lock) but must not
// process, acquire, release or reconnect this client.

// Hands every whole message waiting on the subscription channel to its
// callback (at most 64 reads a pass; what is left keeps the wait object
// ready): 0, also when another thread holds the subscription lock or a
// reconnect waits for it (nothing is done then); 3 when the link is closed
// or fails, there is no channel, or the channel carried bytes that are no
// message (then every pass gives 3 until a reconnect). An embedded client is
// processed as by the call below.
prp_error_enum_t prp_client_process_subscriptions(prp_client_t* client);
// The same over 24-byte records; each record's message is released once it
// has been handed on. 8 for a client that is not embedded.
prp_error_enum_t prp_client_process_subscriptions_embedded(prp_client_t* client);
// Offsets on the subscription channel's stream of bytes. They wrap: compare
// two by the sign of their difference taken as int32_t, which holds while
// they lie less than 2 GiB apart.
// Where the message being handed to the subscription callback that runs on
// the calling thread begins, whichever client's pass runs it; valid only
// during that callback.
uint32_t prp_client_subscription_position();
// Where the first message not yet handed on begins: a pass moves it on.
uint32_t prp_client_subscription_consumed(const prp_client_t* client);
// The horizon of the subscription channel: every message the service has
// written to it so far, read or not, begins before it, and every later one
// at it or after, on this link and on any link a reconnect makes. The caller
// keeps passes and reconnects out meanwhile: a pass moves bytes from the
// channel into the client. 0 and *out; 3 without a channel or when its
// queue cannot be read (nothing written then); 8 for NULL arguments.
prp_error_enum_t prp_client_subscription_horizon(prp_client_t* client, uint32_t* out);
// The subscription channel's wait object, with the subscription lock kept
// until the release; NULL, keeping nothing, when the lock is held elsewhere, a
// reconnect waits for it, or there is no channel (after a failed reconnect).
transport_wait_object_t* prp_client_acquire_wait_object(prp_client_t* client);
// Gives back what this thread's acquire took; nothing on another thread or
// without a taken wait object.
void prp_client_release_wait_object(prp_client_t* client);

// One clock sample of the service, on the time-sync channel (opened on first
// use). data is written only on success.
struct prp_client_timesync_data_t {
    int64_t system_request_time_us;   // monotonic clock just before the request was sent
    int64_t system_response_time_us;  // the same clock once the reply was decoded
    uint64_t device_time_us;          // the service's clock
};

// 0; 1 when the request cannot be encoded; 7 when the channel cannot be
// opened, the send fails, no whole reply comes within 1 s, or the reply is
// for another exchange, carries a non-zero status or cannot be decoded.
prp_error_enum_t prp_client_timesync(prp_client_t* client, prp_client_timesync_data_t* data);

// Reports every platform-runtime service listening on a local socket of this
// machine as a "qarel-prp://" URL. 0, or PRP_ERROR_INVALID_PARAMETER for a
// NULL found: where the local sockets cannot be read nothing is listed, and
// that is no failure of the scan.
prp_error_t prp_client_enumerate_devices(logging_setup log, void (*found)(const char* url, void* user),
                                         void* user);
