// The services client: two OXSP channels to the local services process, one
// for requests and their responses, one on which the service pushes head
// poses and device-list changes. Requests run one at a time and wait for
// their answers, except stream-status posts, whose answers the owner's pump
// reads (or the next post or request); the pump drains the subscription
// channel too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"
#include "service_protocol.h"
#include "sif_posix.h"
#include "transport.h"

struct qarel_api_t;

enum services_feature_t : uint32_t {
    SERVICES_FEATURE_HEAD_POSE = 0,
    SERVICES_FEATURE_DISPLAY_INFO = 1,
    SERVICES_FEATURE_NOTIFY_STREAM_STATUS = 2,
    SERVICES_FEATURE_LIST_DEVICES = 3,
    SERVICES_FEATURE_SET_FW_UPGRADE_ALLOWED = 4,
    SERVICES_FEATURE_DEVICE_LIST_CHANGES = 5,
    SERVICES_FEATURE_SEND_STATISTICS = 6,
    SERVICES_FEATURE_PROFILES = 7,
};
constexpr int SERVICES_FEATURE_COUNT = 8;

enum services_error_t : uint32_t {
    SERVICES_ERROR_NO_ERROR = 0,
    SERVICES_ERROR_BUFFER_TOO_SMALL = 1,
    SERVICES_ERROR_CONNECTION_FAILED = 2,
    SERVICES_ERROR_UNEXPECTED_TRANSACTION = 3,
    SERVICES_ERROR_UNEXPECTED_MESSAGE = 4,
    SERVICES_ERROR_NOT_SUPPORTED = 5,
    SERVICES_ERROR_INVALID_DATA = 6,
    SERVICES_ERROR_INTERNAL = 7,
    SERVICES_ERROR_ALREADY_SUBSCRIBED = 8,
    SERVICES_ERROR_NOT_SUBSCRIBED = 9,
    SERVICES_ERROR_OPERATION_FAILED = 10,
    SERVICES_ERROR_TIMED_OUT = 11,
    SERVICES_ERROR_ALLOCATION_FAILED = 12,
    // Another thread holds the channels: only the try-forms give it.
    SERVICES_ERROR_BUSY = 13,
};

// The result for a response status: 0 stays 0, anything above 7 is 7.
services_error_t services_error_from_oxsp_op_error(uint32_t status);

struct services_display_info_t {
    char name[64];
    uint32_t value_1;
    uint32_t value_2;
};

struct services_enumerated_device_t {
    char url[256];
    char serial_number[128];
    char model[64];
    char generation[64];
    char firmware_version[128];
    char name[120];
    uint32_t readiness;  // 0 to 7
};

struct services_profile_t {
    char name[64];
    uint32_t kind;  // 1, 2, or 0 for anything else
};

struct engine_device_list_change_t {
    uint64_t timestamp;
    char device_url[256];
    uint32_t change;     // 1, 2, or 0 for anything else
    uint32_t readiness;  // 0 to 7
};

using services_headpose_callback_t = void (*)(void* user_data, const oxsp_op_subscription_headpose_t* pose);
using services_device_list_change_callback_t = void (*)(void* user_data,
                                                        const engine_device_list_change_t* change);
using services_device_callback_t = void (*)(const services_enumerated_device_t* device, void* user_data);

// Frames up to this size are sent in one call: a local stream socket queues
// a write of up to half its send buffer (never below 4,608 bytes) whole or
// not at all. Every frame this client sends but statistics is far smaller.
constexpr size_t SERVICES_WHOLE_FRAME_SIZE = 2048;

// Sizes of the blocks inside the record; each is checked against what it holds.
constexpr size_t SERVICES_SIF_MEMORY_SIZE = 664;
constexpr size_t SERVICES_CONTEXT_MEMORY_SIZE = 512;
constexpr size_t SERVICES_CHANNEL_MEMORY_SIZE = 4748;

static_assert(sif_context_size(2, 0, 0) <= SERVICES_SIF_MEMORY_SIZE);
static_assert(OXSP_CONTEXT_MIN_SIZE <= SERVICES_CONTEXT_MEMORY_SIZE);
static_assert(TRANSPORT_CLIENT_MIN_SIZE <= SERVICES_CHANNEL_MEMORY_SIZE);

enum services_flag_t : int {
    SERVICES_FLAG_HEAD_POSE_STARTED = 8,
    SERVICES_FLAG_DEVICE_LIST_CHANGES_STARTED = 9,
    SERVICES_FLAG_SUBSCRIPTION_TAKEN = 10,
    // A request went out whose answer has not been read: while it is set the
    // owner's pump reads the command channel too (services_process_subscriptions).
    SERVICES_FLAG_ANSWER_OWED = 11,
    SERVICES_FLAG_COUNT = 12,
};

// One channel with the protocol context that reassembles its frames: each
// channel parses into its own receive buffer, so a partial frame on one is
// never completed with the other's bytes.
struct services_channel_t {
    transport_client_t* client;
    oxsp_context_t* context;
    alignas(16) unsigned char context_memory[SERVICES_CONTEXT_MEMORY_SIZE];
    alignas(16) unsigned char client_memory[SERVICES_CHANNEL_MEMORY_SIZE];
};

// The caller's memory, zero-filled before the first services_init.
struct services_t {
    qarel_api_t* api;
    const char* device_url;  // the caller's; resent after every reconnect
    logging_setup logging;
    oxsp_custom_alloc_t allocator;
    sif_ctx* sif;
    alignas(16) unsigned char sif_memory[SERVICES_SIF_MEMORY_SIZE];
    sif_mutex* command_lock;
    sif_mutex* subscription_lock;
    uint32_t transaction_counter;
    services_channel_t command;
    services_channel_t subscription;
    bool flags[SERVICES_FLAG_COUNT];  // [0] to [7] the features; see services_flag_t
    // The thread whose acquire holds the subscription lock, 0 for none; read
    // and written atomically, since a release may come from any thread.
    uintptr_t subscription_holder;
    services_headpose_callback_t headpose_callback;
    services_device_list_change_callback_t device_list_change_callback;
    uint64_t setup_timeout_us;  // services_init_bounded's bound, 0 for none
};

// 0 connected and initialised; 12 the system-interface context or a lock
// cannot be made; 2 a protocol context cannot be made or the service cannot
// be reached or initialised. After a failure the client is torn down.
services_error_t services_init(qarel_api_t* api, services_t* client, const char* device_url,
                               services_headpose_callback_t headpose_callback,
                               services_device_list_change_callback_t device_list_change_callback);
// services_init for an owner that runs without the service when it is slow to
// answer: the link's set-up, here and in every services_reconnect, gives up
// once setup_timeout_us have passed (both handshakes and the initialise answer
// share them). 0 keeps services_init's waits: 1 s per handshake, 3 s for the
// answer.
services_error_t services_init_bounded(qarel_api_t* api, services_t* client, const char* device_url,
                                       services_headpose_callback_t headpose_callback,
                                       services_device_list_change_callback_t device_list_change_callback,
                                       uint64_t setup_timeout_us);
// Closes whatever exists; safe on a client whose set-up failed part way. 0.
services_error_t services_term(services_t* client);
// Reopens both channels, sends initialise again, then restarts the
// subscriptions that were started. 0 or 2; after 2 the client has no
// channels until the next reconnect, and every request and drain gives 2.
// A restart that is refused, or left unanswered, gives 2: its subscription
// stays marked started, and the next reconnect tries again. With a set-up
// bound (services_init_bounded) the restarts share it with the link's set-up.
services_error_t services_reconnect(services_t* client);
// services_reconnect for a thread that must not wait for another (an owner's
// data pump): 13 at once, with nothing changed, while another thread holds
// the channels (a request, a drain, an acquired subscription channel); else
// as services_reconnect, with setup_timeout_us bounding this set-up alone.
services_error_t services_try_reconnect(services_t* client, uint64_t setup_timeout_us);
// Closes both channels of a link its owner has given up on, so that the
// service sees it end rather than writing into a socket nobody reads; every
// request and drain then gives 2 until a reconnect. False, with nothing
// closed, while another thread holds the channels; true also when none was
// open.
bool services_close_channels(services_t* client);
// The feature as the service last reported it; false above 7. Any thread may
// ask, also while a reconnect on another rewrites the features.
bool services_supports_feature(const services_t* client, services_feature_t feature);

// Requests. Each gives 5 when the service does not offer its feature (nothing
// sent), 2 without a channel or when sending finds no peer, or waiting or
// reading fails, 7 for other send failures and for a request above the
// protocol's frame cap (nothing sent), 3 for an answer to a request never
// made, 4 for an answer of the wrong kind, 6 for unreadable bytes, the mapped
// status of the answer, 11 after 3 s without one. A frame of up to
// SERVICES_WHOLE_FRAME_SIZE bytes goes out whole or not at all (a service
// that takes nothing within 20 ms fails the request, and the channel stays
// usable); a larger one whose frame went out only in part closes the command
// channel: every later request gives 2 until services_reconnect.
// A subscription start that succeeds marks it started, for every reconnect to
// start again; a stop that succeeds, or cannot reach the service (2), marks it
// stopped.
services_error_t services_headpose_start(services_t* client);
services_error_t services_headpose_stop(services_t* client);
services_error_t services_device_list_change_start(services_t* client);
services_error_t services_device_list_change_stop(services_t* client);
// 1 for a name of 64 characters or more; the record is then left as it was.
services_error_t services_get_display_info(services_t* client, services_display_info_t* info);
services_error_t services_notify_stream_status(services_t* client, const oxsp_stream_t* started, int started_count,
                                               const oxsp_stream_t* stopped, int stopped_count);
// The same report without waiting for its answer: 0 once it has gone out,
// else what the request gives before its wait (5, 2, 7). It first reads,
// without waiting, the answers the command channel holds (those of earlier
// posts among them), so that they never pile up unread until the service
// can write no more: 2, with nothing sent, when that read finds the service
// gone.
services_error_t services_post_stream_status(services_t* client, const oxsp_stream_t* started, int started_count,
                                             const oxsp_stream_t* stopped, int stopped_count);
// services_post_stream_status for a thread that must not wait for another's
// request: 13 at once, with nothing sent, while the command lock is held.
services_error_t services_try_post_stream_status(services_t* client, const oxsp_stream_t* started,
                                                 int started_count, const oxsp_stream_t* stopped,
                                                 int stopped_count);
// The callback runs once per device, in the service's order, on this thread.
services_error_t services_list_devices(services_t* client, services_device_callback_t callback, void* user_data);
services_error_t services_set_fw_upgrade_allowed(services_t* client, bool allowed);
services_error_t services_send_statistics(services_t* client, const char* text_1, const char* text_2);
// 1, with nothing written, when the service lists capacity profiles or more.
services_error_t services_profile_enumerate(services_t* client, int* count, services_profile_t* profiles,
                                            int capacity);
services_error_t services_profile_set_active(services_t* client, const services_profile_t* profile);
services_error_t services_profile_get_active(services_t* client, services_profile_t* profile);

// The subscription channel's wait object, with the subscription lock kept by
// this thread until services_release_subscription_transport; NULL (and no
// lock kept) when the lock is busy or there is no channel.
transport_wait_object_t* services_acquire_subscription_transport(services_t* client);
// Gives the lock back; does nothing unless this thread's acquire took it.
void services_release_subscription_transport(services_t* client);
// The owner's pump step. Reads and dispatches whatever has arrived on the
// subscription channel, calling the callbacks with user_data; then, while an
// answer is owed, reads the command channel and drops the answers there (to
// posts nobody waits for), so that they never fill the socket once the
// posting threads have gone quiet. A channel another thread holds is left
// alone: 0 when both are. 2 when the peer has gone from either, a read fails
// or the pushed bytes cannot be parsed; 4 or 5 when a message of an
// unexpected kind arrived (the last one wins). The callbacks run
// here with the subscription lock held: they must not make requests,
// reconnect or tear down (a reconnect holds the command lock while it waits
// for this one).
services_error_t services_process_subscriptions(services_t* client, void* user_data);
// Waits at most timeout_us for the subscription channel: 0 (with *timed_out
// set when nothing came), or 2.
services_error_t services_wait_for_subscriptions(services_t* client, uint64_t timeout_us, bool* timed_out);
// Returns once no request is in progress. Always 1.
int services_clear_callback_buffers(services_t* client);
