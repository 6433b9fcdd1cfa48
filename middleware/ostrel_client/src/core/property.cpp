// Request dispatch and support queries: property reads and writes, stream,
// compound stream and property subscriptions, commands with the calibration
// bookkeeping, and the conversion tables they share.
#include "property.h"

#include <algorithm>
#include <iterator>

#include "internal_device_embedded.h"
#include "platmod_qtp.h"

#include "sif_posix.h"

using namespace qarel_core;

namespace {

constexpr const char* UNIT = "internal";

#define REPORT(api, error) report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, __func__)

// Indexed by prp_error_enum_t; 17 is not used.
constexpr qarel_error_t PRP_ERRORS[] = {
    QAREL_ERROR_NO_ERROR,          QAREL_ERROR_INTERNAL,           QAREL_ERROR_NOT_SUPPORTED,
    QAREL_ERROR_CONNECTION_FAILED, QAREL_ERROR_ALREADY_SUBSCRIBED, QAREL_ERROR_NOT_SUBSCRIBED,
    QAREL_ERROR_INTERNAL,          QAREL_ERROR_OPERATION_FAILED,   QAREL_ERROR_INVALID_PARAMETER,
    QAREL_ERROR_INTERNAL,          QAREL_ERROR_ALLOCATION_FAILED,  QAREL_ERROR_NOT_AVAILABLE,
    QAREL_ERROR_INTERNAL,          QAREL_ERROR_INTERNAL,           QAREL_ERROR_CALIBRATION_BUSY,
    QAREL_ERROR_CALIBRATION_NOT_STARTED, QAREL_ERROR_TOO_MANY_SUBSCRIBERS, QAREL_ERROR_INTERNAL,
    QAREL_ERROR_CONNECTION_FAILED_DRIVER, QAREL_ERROR_UNAUTHORIZED,
};

// Indexed by qarel_stream_t.
constexpr uint32_t PUBLIC_STREAMS[] = {3, 4, 5, PRP_STREAM_NONE, 2, 6, PRP_STREAM_NONE, 22,
                                       PRP_STREAM_NONE, PRP_STREAM_NONE, PRP_STREAM_NONE, 19, 29};
constexpr uint32_t COMPOUND_STREAMS[] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 4, 0, 0};
// Indexed by qarel_internal_stream_t.
constexpr uint32_t INTERNAL_STREAMS[] = {PRP_STREAM_NONE, PRP_STREAM_NONE, 1, 9, 8, 10, 7, 11, 23,
                                         26, 27, 28, PRP_STREAM_NONE, 30, 31, 32, 33};
// Indexed by qarel_stream_t: the legacy stream the embedded route asks its
// module about.
constexpr int32_t LEGACY_STREAMS[] = {
    QAREL_STREAM_ID_GAZE,               // gaze point
    QAREL_STREAM_ID_GAZE,               // gaze origin
    QAREL_STREAM_ID_GAZE,               // eye position normalized
    QAREL_STREAM_ID_USER_PRESENCE,      // user presence
    QAREL_STREAM_ID_HEAD_POSE,          // head pose
    QAREL_STREAM_ID_GAZE,               // gaze data
    QAREL_STREAM_ID_DIGITAL_SYNCPORT,   // digital sync port
    QAREL_STREAM_ID_DIAGNOSTICS_IMAGE,  // diagnostics image
    LEGACY_STREAM_NONE,                 // user position guide
    QAREL_STREAM_ID_WEARABLE,           // wearable consumer data
    LEGACY_STREAM_NONE,                 // wearable advanced data
    LEGACY_STREAM_NONE,                 // wearable foveated gaze
    QAREL_STREAM_ID_GAZE,               // responsive gaze point
};

template <typename T, size_t N>
T lookup(const T (&table)[N], int64_t index, T none) {
    return index >= 0 && static_cast<uint64_t>(index) < N ? table[index] : none;
}

bool refused_in_callback(const qarel_api_t* api) { return is_callback_in_progress(api); }

device_stream_slot_t& stream_slot(qarel_device_t* device, prp_stream_enum_t stream) {
    return device->streams[stream];
}

bool stream_offered(const qarel_device_t* device, prp_stream_enum_t stream) {
    const auto& r = device->connect_response;
    return listed(reinterpret_cast<const uint32_t*>(r.streams), r.stream_count, 34, stream);
}

// How many times a start held back by live notifications asks for its
// value: the last answer is kept whatever came beside it.
constexpr int INITIAL_VALUE_ASKS = 4;

struct initial_value_target {
    qarel_device_t* device;
    prp_property_enum_t property;
    bool for_subscriber;
    uint32_t ticket;
    bool last_ask;
    bool kept;
};

void receive_initial_value(const prp_property_union_t* value, void* user) {
    auto* target = static_cast<initial_value_target*>(user);
    if (target->last_ask) target->ticket = notification_initial_values_buffer_ticket(&target->device->initial_values,
                                                                                      target->property);
    target->kept = add_initial_value(target->device, target->property, value, target->for_subscriber, target->ticket);
}

}  // namespace

qarel_error_t qarel_error_from_prp_error_enum(prp_error_enum_t error) {
    return lookup(PRP_ERRORS, error, QAREL_ERROR_INTERNAL);
}

qarel_error_t qarel_property_map_error(qarel_error_t error) {
    switch (error) {
    case QAREL_ERROR_NO_ERROR:
    case QAREL_ERROR_INTERNAL:
    case QAREL_ERROR_NOT_SUPPORTED:
    case QAREL_ERROR_CONNECTION_FAILED:
    case QAREL_ERROR_INVALID_PARAMETER:
    case QAREL_ERROR_OPERATION_FAILED:
    case QAREL_ERROR_CALIBRATION_BUSY:
    case QAREL_ERROR_CALLBACK_IN_PROGRESS:
    case QAREL_ERROR_UNAUTHORIZED: return error;
    case QAREL_ERROR_NOT_AVAILABLE: return QAREL_ERROR_OPERATION_FAILED;
    case QAREL_ERROR_CONNECTION_FAILED_DRIVER: return QAREL_ERROR_CONNECTION_FAILED;
    default: return QAREL_ERROR_INTERNAL;
    }
}

prp_stream_enum_t prp_stream_enum_from_stream(qarel_stream_t stream) {
    return static_cast<prp_stream_enum_t>(lookup(PUBLIC_STREAMS, stream, PRP_STREAM_NONE));
}
prp_compound_stream_enum_t prp_compound_stream_enum_from_stream(qarel_stream_t stream) {
    return static_cast<prp_compound_stream_enum_t>(lookup(COMPOUND_STREAMS, stream, PRP_COMPOUND_STREAM_NONE));
}
prp_stream_enum_t prp_stream_enum_from_internal_stream(qarel_internal_stream_t stream) {
    return static_cast<prp_stream_enum_t>(lookup(INTERNAL_STREAMS, stream, PRP_STREAM_NONE));
}
int32_t legacy_stream_from_stream(qarel_stream_t stream) { return lookup(LEGACY_STREAMS, stream, LEGACY_STREAM_NONE); }

namespace qarel_core {

bool compound_lists_stream(const qarel_device_t* device, prp_compound_stream_enum_t kind, prp_stream_enum_t stream) {
    const auto& r = device->connect_response;
    const int32_t count = r.compound_count < 5 ? r.compound_count : 5;
    for (int32_t i = 0; i < count; ++i) {
        const auto& record = r.compound_streams[i];
        if (record.stream != kind) continue;
        if (listed(reinterpret_cast<const uint32_t*>(record.components), record.component_count, 34, stream)) {
            return true;
        }
    }
    return false;
}

bool supports_compound_stream_internal(const qarel_device_t* device, prp_compound_stream_enum_t stream) {
    if (stream == PRP_COMPOUND_STREAM_ENUM_INVALID) return false;
    const auto& r = device->connect_response;
    const int32_t count = r.compound_count < 5 ? r.compound_count : 5;
    for (int32_t i = 0; i < count; ++i) {
        if (r.compound_streams[i].stream == stream) return true;
    }
    return false;
}

namespace {

bool module_supports(const qarel_device_t* device, int32_t legacy_stream) {
    return legacy_stream != LEGACY_STREAM_NONE &&
           platmod_qtp_supports_stream(device_platmod(device), static_cast<qarel_stream_id_t>(legacy_stream));
}

// The embedded route: the module answers for the legacy stream a public
// stream stands on.
bool supports_legacy_stream(const qarel_device_t* device, qarel_stream_t stream) {
    return module_supports(device, legacy_stream_from_stream(stream));
}

bool supports_internal_legacy_stream(const qarel_device_t* device, qarel_internal_stream_t stream) {
    switch (stream) {
    case QAREL_INTERNAL_STREAM_CAMERA_IMAGE: return module_supports(device, QAREL_STREAM_ID_IMAGE);
    case QAREL_INTERNAL_STREAM_CLEAN_IR_IMAGE: return module_supports(device, QAREL_STREAM_ID_CLEAN_IR);
    case QAREL_INTERNAL_STREAM_CUSTOM:
        return module_supports(device, QAREL_STREAM_ID_CUSTOM) || module_supports(device, 12);
    case QAREL_INTERNAL_STREAM_IMAGE_COLLECTION: return module_supports(device, QAREL_STREAM_ID_IMAGE_COLLECTION);
    case QAREL_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS: {
        qarel_supported_t supported = QAREL_NOT_SUPPORTED;
        return platmod_qtp_stream_supported_absolute_eye_openness(device_platmod(device), &supported) ==
                   QAREL_ERROR_NO_ERROR &&
               supported == QAREL_SUPPORTED;
    }
    default: return false;
    }
}

}  // namespace

bool supports_stream(const qarel_device_t* device, qarel_stream_t stream) {
    if (device_is_embedded(device)) return supports_legacy_stream(device, stream);
    if (stream == QAREL_STREAM_USER_PRESENCE) {
        return property_notification_supported(device, PRP_PROPERTY_ENUM_USER_PRESENCE);
    }
    const prp_stream_enum_t id = prp_stream_enum_from_stream(stream);
    if (id != PRP_STREAM_NONE && stream_offered(device, id)) return true;
    const prp_compound_stream_enum_t compound = prp_compound_stream_enum_from_stream(stream);
    if (compound != PRP_COMPOUND_STREAM_NONE && supports_compound_stream_internal(device, compound)) return true;
    return (stream == QAREL_STREAM_WEARABLE_CONSUMER_DATA || stream == QAREL_STREAM_WEARABLE_ADVANCED_DATA) &&
           supports_compound_stream_internal(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
}

bool supports_internal_stream(const qarel_device_t* device, qarel_internal_stream_t stream) {
    if (device_is_embedded(device)) return supports_internal_legacy_stream(device, stream);
    const prp_stream_enum_t id = prp_stream_enum_from_internal_stream(stream);
    return id != PRP_STREAM_NONE && stream_offered(device, id);
}

// Slots are checked and changed under the callback mutex, but the request
// between runs without it: the pump holds the client's subscription lock
// while it delivers under the callback mutex, and a reconnect takes the
// request lock before the subscription lock, so a request under the callback
// mutex would close a cycle. Every slot change runs under the API mutex,
// which keeps the check and the change of one subscription together.
namespace {

bool slot_taken(qarel_device_t* device, const device_stream_slot_t& slot) {
    held hold(device->callback_mutex);
    return slot.callback != nullptr;
}

void fill_slot(qarel_device_t* device, device_stream_slot_t& slot, device_stream_slot_t value) {
    held hold(device->callback_mutex);
    slot = value;
}

// Emptied before the stop is sent; false when it was empty. unmade receives
// the slot's mark.
bool empty_slot(qarel_device_t* device, device_stream_slot_t& slot, bool* unmade) {
    held hold(device->callback_mutex);
    if (slot.callback == nullptr) return false;
    *unmade = slot.unmade;
    slot = {};
    return true;
}

}  // namespace

qarel_error_t device_stream_subscribe(qarel_device_t* device, prp_stream_enum_t stream, qarel_stream_callback_t callback,
                                      void* user_data) {
    device_stream_slot_t& slot = stream_slot(device, stream);
    if (slot_taken(device, slot)) return QAREL_ERROR_ALREADY_SUBSCRIBED;
    const bool held_lost = device_connection_lost(device);
    const start_answer_t answer = start_answer(device, held_lost, prp_client_stream_start(device->client, stream));
    if (!answer.recorded) return answer.error;
    if (answer.error != QAREL_ERROR_NO_ERROR) REPORT(device->api, answer.error);
    fill_slot(device, slot, {reinterpret_cast<device_callback_t>(callback), user_data, stream, answer.unmade});
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t device_stream_unsubscribe(qarel_device_t* device, prp_stream_enum_t stream) {
    bool unmade = false;
    if (!empty_slot(device, stream_slot(device, stream), &unmade)) return QAREL_ERROR_NOT_SUBSCRIBED;
    const prp_error_enum_t result = prp_client_stream_stop(device->client, stream);
    if (result == PRP_ERROR_ENUM_CONNECTION_FAILED) {
        REPORT(device->api, QAREL_ERROR_CONNECTION_FAILED);
        return QAREL_ERROR_NO_ERROR;
    }
    return stop_result(result, unmade);
}

qarel_error_t device_compound_stream_subscribe(qarel_device_t* device, prp_compound_stream_enum_t stream,
                                               qarel_stream_callback_t callback, void* user_data) {
    device_stream_slot_t& slot = compound_slot(device, stream);
    if (slot_taken(device, slot)) return QAREL_ERROR_ALREADY_SUBSCRIBED;
    const bool held_lost = device_connection_lost(device);
    const start_answer_t answer =
        start_answer(device, held_lost, prp_client_compound_stream_start(device->client, stream));
    if (!answer.recorded) return answer.error;
    fill_slot(device, slot, {reinterpret_cast<device_callback_t>(callback), user_data, stream, answer.unmade});
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t device_compound_stream_unsubscribe(qarel_device_t* device, prp_compound_stream_enum_t stream) {
    bool unmade = false;
    if (!empty_slot(device, compound_slot(device, stream), &unmade)) return QAREL_ERROR_NOT_SUBSCRIBED;
    const prp_error_enum_t result = prp_client_compound_stream_stop(device->client, stream);
    if (result == PRP_ERROR_ENUM_CONNECTION_FAILED) return QAREL_ERROR_NO_ERROR;
    return stop_result(result, unmade);
}

start_answer_t start_answer(const qarel_device_t* device, bool held_lost, prp_error_enum_t result) {
    const bool lost_link = held_lost || embedded_start_met_lost_link(device);
    if (result == PRP_ERROR_ENUM_CONNECTION_FAILED && !lost_link && !device_connection_lost(device) &&
        prp_client_last_request_unanswered(device->client)) {
        return {false, false, QAREL_ERROR_TIMED_OUT};
    }
    switch (result) {
    case PRP_ERROR_ENUM_NO_ERROR:
    case PRP_ERROR_ENUM_ALREADY_SUBSCRIBED: return {true, lost_link, QAREL_ERROR_NO_ERROR};
    case PRP_ERROR_ENUM_CONNECTION_FAILED: return {true, true, QAREL_ERROR_CONNECTION_FAILED};
    default: return {false, false, qarel_error_from_prp_error_enum(result)};
    }
}

qarel_error_t stop_result(prp_error_enum_t result, bool unmade) {
    if (unmade && result == PRP_ERROR_ENUM_NOT_SUBSCRIBED) return QAREL_ERROR_NO_ERROR;
    return qarel_error_from_prp_error_enum(result);
}

namespace {

// The caller holds the callback mutex.
void remove_custom_stream_held(qarel_device_t* device, uint32_t at) {
    device->custom_streams[at] = device->custom_streams[--device->custom_stream_count];
    device->custom_streams[device->custom_stream_count] = {};
}

// Empties the slots a reconnect marked ended; the caller holds the API mutex.
void settle_ended(qarel_device_t* device) {
    const bool notification = device->notification_ended.load();
    const uint32_t properties = device->properties_ended.load();
    const uint64_t streams = device->streams_ended.load();
    if (!notification && properties == 0 && streams == 0 && !device->custom_streams_ended) return;
    held hold(device->callback_mutex);
    if (notification) device->notification = {};
    for (uint32_t p = 0; p < DEVICE_PROPERTY_SLOTS; ++p) {
        if (((properties >> p) & 1) != 0) device->properties[p] = {};
    }
    for (uint32_t s = 0; s < DEVICE_STREAM_SLOTS + DEVICE_COMPOUND_SLOTS; ++s) {
        if (((streams >> s) & 1) != 0) device->streams[s] = {};
    }
    for (uint32_t i = 0; device->custom_streams_ended && i < device->custom_stream_count;) {
        if (device->custom_streams[i].ended) {
            remove_custom_stream_held(device, i);
        } else {
            ++i;
        }
    }
    device->notification_ended = false;
    device->properties_ended = 0;
    device->streams_ended = 0;
    device->custom_streams_ended = false;
}

}  // namespace

void custom_stream_remove(qarel_device_t* device, uint32_t at) {
    held hold(device->callback_mutex);
    remove_custom_stream_held(device, at);
}

subscription_change::subscription_change(qarel_device_t* device) : api_(device->api_mutex) { settle_ended(device); }

}  // namespace qarel_core

qarel_error_t qarel_property_get(qarel_device_t* device, prp_property_enum_t property,
                                 qarel_property_value_receiver_t receiver, void* user_data) {
    const qarel_api_t* api = device->api;
    qarel_error_t result = QAREL_ERROR_NO_ERROR;
    if (receiver == nullptr || user_data == nullptr) {
        result = QAREL_ERROR_INVALID_PARAMETER;
    } else if (refused_in_callback(api)) {
        result = QAREL_ERROR_CALLBACK_IN_PROGRESS;
    } else {
        held hold(device->api_mutex);
        if (!property_get_supported(device, property)) {
            result = QAREL_ERROR_NOT_SUPPORTED;
        } else {
            result = qarel_property_map_error(
                qarel_error_from_prp_error_enum(prp_client_property_get(device->client, property, receiver, user_data)));
        }
    }
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

qarel_error_t qarel_property_set(qarel_device_t* device, prp_property_enum_t property,
                                 const prp_property_union_t* value) {
    const qarel_api_t* api = device->api;
    qarel_error_t result = QAREL_ERROR_NO_ERROR;
    if (value == nullptr) {
        result = QAREL_ERROR_INVALID_PARAMETER;
    } else if (refused_in_callback(api)) {
        result = QAREL_ERROR_CALLBACK_IN_PROGRESS;
    } else {
        held hold(device->api_mutex);
        if (!property_set_supported(device, property)) {
            result = QAREL_ERROR_NOT_SUPPORTED;
        } else {
            result = qarel_property_map_error(
                qarel_error_from_prp_error_enum(prp_client_property_set(device->client, property, value)));
        }
    }
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

namespace {

// The steps of a stream dispatcher under the API mutex: support, id, the
// device operation.
template <typename Check, typename Operation>
qarel_error_t dispatch_held(Check supported, uint32_t id, Operation operation) {
    if (!supported()) return QAREL_ERROR_NOT_SUPPORTED;
    if (id == 0) return QAREL_ERROR_INVALID_PARAMETER;
    return operation(id);
}

// The shared shape of the six stream dispatchers: argument, callback rule,
// then the steps above under the API mutex. The report line names the
// dispatcher that was called.
template <typename Check, typename Operation>
qarel_error_t dispatch_stream(qarel_device_t* device, bool callback_missing, Check supported, uint32_t id,
                              Operation operation, const char* function) {
    const qarel_api_t* api = device->api;
    qarel_error_t result = QAREL_ERROR_NO_ERROR;
    if (callback_missing) {
        result = QAREL_ERROR_INVALID_PARAMETER;
    } else if (refused_in_callback(api)) {
        result = QAREL_ERROR_CALLBACK_IN_PROGRESS;
    } else {
        subscription_change change(device);
        result = dispatch_held(supported, id, operation);
    }
    if (result != QAREL_ERROR_NO_ERROR) report_qarel_error(api, result, QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, function);
    return result;
}

qarel_error_t compound_subscribe_operation(qarel_device_t* device, uint32_t id, qarel_stream_callback_t callback,
                                           void* user_data) {
    return device_compound_stream_subscribe(device, static_cast<prp_compound_stream_enum_t>(id), callback, user_data);
}

qarel_error_t compound_unsubscribe_operation(qarel_device_t* device, uint32_t id) {
    return device_compound_stream_unsubscribe(device, static_cast<prp_compound_stream_enum_t>(id));
}

}  // namespace

qarel_error_t qarel_core::compound_stream_subscribe_held(qarel_device_t* device, qarel_stream_t stream,
                                                         qarel_stream_callback_t callback, void* user_data) {
    const qarel_error_t result = dispatch_held(
        [&] { return supports_stream(device, stream); }, prp_compound_stream_enum_from_stream(stream),
        [&](uint32_t id) { return compound_subscribe_operation(device, id, callback, user_data); });
    if (result != QAREL_ERROR_NO_ERROR) {
        report_qarel_error(device->api, result, QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, "qarel_compound_stream_subscribe");
    }
    return result;
}

qarel_error_t qarel_core::compound_stream_unsubscribe_held(qarel_device_t* device, qarel_stream_t stream) {
    const qarel_error_t result =
        dispatch_held([&] { return supports_stream(device, stream); }, prp_compound_stream_enum_from_stream(stream),
                      [&](uint32_t id) { return compound_unsubscribe_operation(device, id); });
    if (result != QAREL_ERROR_NO_ERROR) {
        report_qarel_error(device->api, result, QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__,
                           "qarel_compound_stream_unsubscribe");
    }
    return result;
}

qarel_error_t qarel_stream_subscribe(qarel_device_t* device, qarel_stream_t stream, qarel_stream_callback_t callback,
                                     void* user_data) {
    return dispatch_stream(
        device, callback == nullptr, [&] { return supports_stream(device, stream); }, prp_stream_enum_from_stream(stream),
        [&](uint32_t id) {
            return device_stream_subscribe(device, static_cast<prp_stream_enum_t>(id), callback, user_data);
        },
        __func__);
}

qarel_error_t qarel_stream_unsubscribe(qarel_device_t* device, qarel_stream_t stream) {
    return dispatch_stream(
        device, false, [&] { return supports_stream(device, stream); }, prp_stream_enum_from_stream(stream),
        [&](uint32_t id) { return device_stream_unsubscribe(device, static_cast<prp_stream_enum_t>(id)); },
        __func__);
}

qarel_error_t qarel_internal_stream_subscribe(qarel_device_t* device, qarel_internal_stream_t stream,
                                              qarel_stream_callback_t callback, void* user_data) {
    return dispatch_stream(
        device, callback == nullptr, [&] { return supports_internal_stream(device, stream); },
        prp_stream_enum_from_internal_stream(stream), [&](uint32_t id) {
            return device_stream_subscribe(device, static_cast<prp_stream_enum_t>(id), callback, user_data);
        },
        __func__);
}

qarel_error_t qarel_internal_stream_unsubscribe(qarel_device_t* device, qarel_internal_stream_t stream) {
    return dispatch_stream(
        device, false, [&] { return supports_internal_stream(device, stream); },
        prp_stream_enum_from_internal_stream(stream),
        [&](uint32_t id) { return device_stream_unsubscribe(device, static_cast<prp_stream_enum_t>(id)); },
        __func__);
}

qarel_error_t qarel_compound_stream_subscribe(qarel_device_t* device, qarel_stream_t stream,
                                              qarel_stream_callback_t callback, void* user_data) {
    return dispatch_stream(
        device, callback == nullptr, [&] { return supports_stream(device, stream); },
        prp_compound_stream_enum_from_stream(stream),
        [&](uint32_t id) { return compound_subscribe_operation(device, id, callback, user_data); }, __func__);
}

qarel_error_t qarel_compound_stream_unsubscribe(qarel_device_t* device, qarel_stream_t stream) {
    return dispatch_stream(
        device, false, [&] { return supports_stream(device, stream); }, prp_compound_stream_enum_from_stream(stream),
        [&](uint32_t id) { return compound_unsubscribe_operation(device, id); }, __func__);
}

// Nothing of a property is sent between its stop at the service and its next
// start, so a notification of it already on the link when the start is sent
// is one the service sent before that stop: older than the start's value
// whenever it is read, in this processing step or a later one; the horizon
// is marked for both requesters. A requester that starts a property the
// other one holds started asks for its value: a notification already on the
// link then is live for the other requester, but no newer than that answer;
// the horizon is marked for this requester only. The pass drops, for each
// requester marked, every notification that begins before it. The
// processing mutex keeps the pass out while the horizon is read; a
// reconnect, under the API mutex the caller holds, cannot run beside it.
void qarel_property_notification_prepare(qarel_device_t* device, prp_property_enum_t property, bool for_subscriber) {
    const int own = for_subscriber ? 1 : 0;
    const bool started[2] = {device->notification_started[property], device->subscriber_started[property]};
    if (started[own]) return;
    held processing(device->processing_mutex);
    uint32_t horizon = 0;
    if (prp_client_subscription_horizon(device->client, &horizon) != PRP_ERROR_ENUM_NO_ERROR) return;
    for (int requester = 0; requester < 2; ++requester) {
        if (requester != own && started[1 - own]) continue;
        device->notification_horizon[requester][property] = horizon;
        device->notification_horizon_set[requester][property] = true;
    }
}

qarel_error_t qarel_property_notification_start(qarel_device_t* device, prp_property_enum_t property,
                                                bool for_subscriber, bool no_initial_value) {
    bool& flag = for_subscriber ? device->subscriber_started[property] : device->notification_started[property];
    const int own = for_subscriber ? 1 : 0;
    const bool held_lost = device_connection_lost(device);
    notification_initial_values_buffer_t* buffer = &device->initial_values;
    // Marked again as the start is sent: what came since the requester's
    // preparation was sent before the start too.
    qarel_property_notification_prepare(device, property, for_subscriber);
    const bool starts = !device->subscriber_started[property] && !device->notification_started[property];
    // A start after a stop on this link: what the link held when the start
    // was sent is dropped by the horizon, but a service may write after that
    // a notification it had queued before the stop. So a live notification
    // that comes while the start runs is held back, and the value asked for
    // again until an answer comes with none beside it.
    // Only a property the device lists as readable can be asked for again;
    // the others keep the rule of a first start: a live change is the first
    // value and the start's is dropped. Where the service still answers no
    // ask (it answers none for presence, whatever a device lists), the last
    // change held back is the first value: never nothing.
    const bool hold_back = starts && !no_initial_value && device->notification_stopped[property] &&
                           property_get_supported(device, property);
    initial_value_target target{device, property, for_subscriber,
                                hold_back ? notification_initial_values_buffer_hold_back(buffer, property)
                                          : notification_initial_values_buffer_ticket(buffer, property),
                                false, false};
    prp_error_enum_t prp = PRP_ERROR_ENUM_NO_ERROR;
    if (!starts) {
        if (!no_initial_value) prp = prp_client_property_get(device->client, property, receive_initial_value, &target);
        // The property runs on this link for the other requester already: a
        // value the service cannot read now (a status its legacy device
        // would not tell) is no failure of this requester's subscription,
        // which starts without a first value, as a start may.
        if (prp == PRP_ERROR_ENUM_NOT_SUPPORTED) prp = PRP_ERROR_ENUM_NO_ERROR;
    } else {
        prp = prp_client_property_notification_start(device->client, property,
                                                     no_initial_value ? nullptr : receive_initial_value, &target);
        // A start made without a value is, where live notifications are held
        // back, as one whose value went stale: the value is asked for again,
        // and where none comes the live notification held back is the first.
        if (started_without_value(prp)) prp = PRP_ERROR_ENUM_NO_ERROR;
    }
    for (int ask = 1; hold_back && prp == PRP_ERROR_ENUM_NO_ERROR && !target.kept && ask < INITIAL_VALUE_ASKS; ++ask) {
        target.ticket = notification_initial_values_buffer_ticket(buffer, property);
        target.last_ask = ask + 1 == INITIAL_VALUE_ASKS;
        if (prp_client_property_get(device->client, property, receive_initial_value, &target) !=
            PRP_ERROR_ENUM_NO_ERROR) {
            break;
        }
    }
    if (hold_back) {
        end_initial_value_hold(device, property, prp == PRP_ERROR_ENUM_NO_ERROR && !target.kept, for_subscriber);
    }
    // Only a start its callers record sets the flag: a flag left set after a
    // refusal would make the next subscription skip its start. One that joins
    // the other requester's start shares whether that one was made.
    const start_answer_t answer = start_answer(device, held_lost, prp);
    if (answer.recorded) {
        flag = true;
        device->unmade[own][property] = answer.unmade || (!starts && device->unmade[1 - own][property]);
    }
    if (answer.error != QAREL_ERROR_NO_ERROR) REPORT(device->api, answer.error);
    return answer.error;
}

qarel_error_t qarel_property_notification_stop(qarel_device_t* device, prp_property_enum_t property,
                                               bool for_subscriber) {
    const bool unmade = device->unmade[for_subscriber ? 1 : 0][property];
    (for_subscriber ? device->subscriber_started[property] : device->notification_started[property]) = false;
    const bool other = for_subscriber ? device->notification_started[property] : device->subscriber_started[property];
    qarel_error_t result = QAREL_ERROR_NO_ERROR;
    if (!other) {
        device->notification_stopped[property] = true;
        result = stop_result(prp_client_property_notification_stop(device->client, property), unmade);
    }
    qarel_property_notification_forget(device, property, for_subscriber);
    if (result != QAREL_ERROR_NO_ERROR) REPORT(device->api, result);
    return result;
}

void qarel_core::qarel_property_notification_forget(qarel_device_t* device, prp_property_enum_t property,
                                                   bool for_subscriber) {
    (for_subscriber ? device->subscriber_started[property] : device->notification_started[property]) = false;
    device->unmade[for_subscriber ? 1 : 0][property] = false;
    notification_initial_values_buffer_remove(&device->initial_values, property, for_subscriber);
}

void qarel_core::qarel_notifications_end(qarel_device_t* device, uint32_t sent_below) {
    device->notification_ended = true;
    std::fill(std::begin(device->notification_waiting), std::end(device->notification_waiting), false);
    if (device_is_embedded(device)) {
        const qarel_error_t undone = platmod_qtp_notifications_unsubscribe(device_platmod(device));
        if (undone != QAREL_ERROR_NO_ERROR) REPORT(device->api, undone);
    }
    for (uint32_t p = 0; p < DEVICE_PROPERTY_SLOTS; ++p) {
        if (!device->notification_started[p]) continue;
        const auto property = static_cast<prp_property_enum_t>(p);
        if (p < sent_below) {
            qarel_property_notification_stop(device, property, false);
        } else {
            qarel_property_notification_forget(device, property, false);
        }
    }
}

void qarel_core::qarel_notification_refused(qarel_device_t* device, prp_property_enum_t property,
                                            qarel_error_t result, const char* function) {
    const bool waits = result != QAREL_ERROR_NOT_SUPPORTED;
    device->notification_waiting[property] = waits;
    internal_logf(device->api, LOGGING_LEVEL_WARNING,
                  "%s: %s: the device answered the start of property %u with \"%s\" while its link stood; the "
                  "notification subscription keeps the other properties%s",
                  UNIT, function, static_cast<unsigned>(property), string_from_qarel_error(result),
                  waits ? ", and this one waits to be asked again" : " and goes on without this one");
}

qarel_error_t qarel_property_subscribe(qarel_device_t* device, prp_property_enum_t property,
                                       qarel_property_callback_t callback, void* user_data) {
    const qarel_api_t* api = device->api;
    qarel_error_t result = QAREL_ERROR_NO_ERROR;
    if (callback == nullptr) {
        result = QAREL_ERROR_INVALID_PARAMETER;
    } else if (refused_in_callback(api)) {
        result = QAREL_ERROR_CALLBACK_IN_PROGRESS;
    } else if (property >= DEVICE_PROPERTY_SLOTS) {
        result = QAREL_ERROR_NOT_SUPPORTED;
    } else {
        subscription_change change(device);
        if (!property_notification_supported(device, property)) {
            result = QAREL_ERROR_NOT_SUPPORTED;
        } else {
            device_callback_slot_t& slot = device->properties[property];
            qarel_property_notification_prepare(device, property, true);
            bool taken;
            {
                held hold_callbacks(device->callback_mutex);
                taken = slot.callback != nullptr;
                // Filled before the start: a pump on another thread may take
                // the first value, or a live change, from the moment the
                // answer is in.
                if (!taken) slot = {callback, user_data};
            }
            if (taken) {
                result = QAREL_ERROR_ALREADY_SUBSCRIBED;
            } else {
                // The start runs outside the callback mutex, as the stream starts do.
                result = qarel_property_notification_start(device, property, true, false);
                if (result == QAREL_ERROR_CONNECTION_FAILED) result = QAREL_ERROR_NO_ERROR;
                if (result != QAREL_ERROR_NO_ERROR) {
                    held hold_callbacks(device->callback_mutex);
                    slot = {};
                }
            }
        }
    }
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

qarel_error_t qarel_property_unsubscribe(qarel_device_t* device, prp_property_enum_t property) {
    const qarel_api_t* api = device->api;
    qarel_error_t result = QAREL_ERROR_NO_ERROR;
    if (refused_in_callback(api)) {
        result = QAREL_ERROR_CALLBACK_IN_PROGRESS;
    } else if (property >= DEVICE_PROPERTY_SLOTS) {
        result = QAREL_ERROR_NOT_SUPPORTED;
    } else {
        subscription_change change(device);
        if (!property_notification_supported(device, property)) {
            result = QAREL_ERROR_NOT_SUPPORTED;
        } else {
            device_callback_slot_t& slot = device->properties[property];
            bool was_set;
            {
                held hold_callbacks(device->callback_mutex);
                was_set = slot.callback != nullptr;
                slot = {};
            }
            if (!was_set) {
                result = QAREL_ERROR_NOT_SUBSCRIBED;
            } else {
                result = qarel_property_notification_stop(device, property, true);
                if (result == QAREL_ERROR_CONNECTION_FAILED) result = QAREL_ERROR_NO_ERROR;
            }
        }
    }
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

namespace {

enum command_class { PLAIN, NEEDS_CALIBRATION, STARTS_CALIBRATION };

command_class class_of(prp_command_enum_t command) {
    if ((command >= 11 && command <= 16) || (command >= 28 && command <= 30)) return NEEDS_CALIBRATION;
    if (command == PRP_COMMAND_ENUM_CALIBRATION_START) return STARTS_CALIBRATION;
    return PLAIN;
}

}  // namespace

qarel_error_t qarel_command(qarel_device_t* device, prp_command_enum_t command, const prp_command_request_union_t* request,
                            qarel_command_response_receiver_t receiver, void* user_data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    qarel_error_t result = QAREL_ERROR_NO_ERROR;
    if (refused_in_callback(api)) {
        result = QAREL_ERROR_CALLBACK_IN_PROGRESS;
    } else {
        // Support is tested under the mutex: a reconnect replaces the list.
        held hold(device->api_mutex);
        const command_class kind = class_of(command);
        if (!command_supported(device, command)) {
            result = QAREL_ERROR_NOT_SUPPORTED;
        } else if (kind == NEEDS_CALIBRATION && !device->calibration_started) {
            result = QAREL_ERROR_CALIBRATION_NOT_STARTED;
        } else if (kind == STARTS_CALIBRATION && device->calibration_started) {
            result = QAREL_ERROR_CALIBRATION_ALREADY_STARTED;
        } else {
            prp_error_enum_t prp;
            {
                callback_scope flag(api);
                prp = prp_client_command(device->client, command, request, receiver, user_data);
            }
            if (prp == PRP_ERROR_ENUM_NO_ERROR && command == PRP_COMMAND_ENUM_CALIBRATION_START) {
                device->calibration_started = true;
            }
            if (prp == PRP_ERROR_ENUM_NO_ERROR && command == PRP_COMMAND_ENUM_CALIBRATION_STOP) {
                device->calibration_started = false;
            }
            result = qarel_error_from_prp_error_enum(prp);
        }
    }
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

qarel_error_t qarel_perform_with_legacy_qtp_platmod(qarel_device_t* device, qarel_legacy_qtp_platmod_function_t function,
                                                    void* user_data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (function == nullptr) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    if (refused_in_callback(api)) {
        REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    held hold(device->api_mutex);
    if (device->platmod != nullptr) return function(static_cast<platmod_t*>(device->platmod), user_data);
    REPORT(api, QAREL_ERROR_NOT_SUPPORTED);
    return QAREL_ERROR_NOT_SUPPORTED;
}
