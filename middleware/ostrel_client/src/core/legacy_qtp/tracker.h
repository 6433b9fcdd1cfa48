// The legacy tracker client: one connection to a QTP device in memory its
// creator supplies, with the device's streams handed to ten callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"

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

// The records handed to the callbacks. The stream decoders fill them column
// by column; until then a row reaches its callback as a zeroed record.
struct tracker_gaze_data_t {
    int64_t timestamp_us;
};
struct tracker_presence_data_t {
    int64_t timestamp_us;
};
struct tracker_image_t {
    int64_t timestamp_us;
};
struct tracker_clean_ir_t {
    int64_t timestamp_us;
};
struct tracker_wearable_data_t {
    int64_t timestamp_us;
};
struct tracker_diagnostics_image_t {
    int64_t timestamp_us;
};
struct tracker_digital_syncport_data_t {
    int64_t timestamp_us;
};
struct tracker_notification_t {
    uint32_t type;
};
struct tracker_image_collection_t {
    int64_t timestamp_us;
};
struct tracker_custom_data_t {
    uint32_t reserved;
    uint64_t data_size;
    const void* data;
};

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

// The version the device chose at connect; 0 for NULL.
uint32_t tracker_get_protocol_version(const tracker_t* tracker);
