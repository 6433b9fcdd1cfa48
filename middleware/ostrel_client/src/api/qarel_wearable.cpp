// Wearable subscriptions, with the consumer and advanced subscribers served
// from the basic wearable compound stream when the device offers only that,
// and the plain and extended lens configuration.
#include <cstring>

#include "internal.h"
#include "property.h"
#include "qarel.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

// UNIT is the unit name that every error reported from this file carries in the log.
constexpr const char* UNIT = "qarel_wearable";

// Logs any result other than NO_ERROR at error level, with the given line and function, then
// returns the result unchanged so a caller can return the call's result directly.
qarel_error_t reported(const qarel_api_t* api, qarel_error_t result, int line, const char* function) {
    if (result != QAREL_ERROR_NO_ERROR) report_qarel_error(api, result, QAREL_LOG_LEVEL_ERROR, UNIT, line, function);
    return result;
}
// The macro logs the line and function where it is written. The helpers below take function as a
// parameter instead, so the log names the public entry point rather than the helper.
#define REPORTED(api, call) reported((api), (call), __LINE__, __func__)

// One of the two twins: its public stream, its compound stream and the other's.
struct wearable_kind {
    qarel_stream_t stream;
    // In the fallback, own names the callback slot where this twin's subscription is recorded.
    prp_compound_stream_enum_t own;
    // other is the twin's slot. The shared basic stream is stopped only when this slot is empty
    // too.
    prp_compound_stream_enum_t other;
};
// CONSUMER and ADVANCED mirror each other: each one's other is the twin's own.
constexpr wearable_kind CONSUMER{QAREL_STREAM_WEARABLE_CONSUMER_DATA, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER,
                                 PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED};
constexpr wearable_kind ADVANCED{QAREL_STREAM_WEARABLE_ADVANCED_DATA, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED,
                                 PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER};

// Under the API mutex: a reconnect replaces the compound list the choice reads.
bool ordinary_path(const qarel_device_t* device, const wearable_kind& kind) {
    // The fallback is chosen only when the kind's own stream is missing and the basic wearable
    // stream is listed. For example, a device listing only WEARABLE gives false || !true, so the
    // fallback is used. A device listing neither gives false || true, so the ordinary path is
    // used.
    return supports_compound_stream_internal(device, kind.own) ||
           !supports_compound_stream_internal(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
}

// The fallback: both twins on the basic wearable stream. It runs under the
// API mutex, the start and stop outside the callback mutex, as every
// subscription request does (see the dispatchers).
qarel_error_t fallback_subscribe(qarel_device_t* device, const wearable_kind& kind, qarel_stream_callback_t callback,
                                 void* user_data) {
    // A callback already present in this twin's own slot means this twin is already subscribed
    // through the fallback.
    device_stream_slot_t& slot = compound_slot(device, kind.own);
    {
        held hold_callbacks(device->callback_mutex);
        // The lock is released after this check, so the start request below runs outside the
        // callback mutex.
        if (slot.callback != nullptr) return QAREL_ERROR_ALREADY_SUBSCRIBED;
    }
    // ALREADY_SUBSCRIBED is also the device's answer when the other
    // subscriber has started the stream already.
    const bool held_lost = device_connection_lost(device);
    const start_answer_t answer = start_answer(
        device, held_lost, prp_client_compound_stream_start(device->client, PRP_COMPOUND_STREAM_ENUM_WEARABLE));
    // If the answer is not recorded, its error is returned and the slot stays empty.
    if (!answer.recorded) return answer.error;
    held hold_callbacks(device->callback_mutex);
    // The slot stores the callback cast to the device's generic type, the basic stream actually
    // read, and answer.unmade, which fallback_unsubscribe later passes to stop_result.
    slot = {reinterpret_cast<device_callback_t>(callback), user_data, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
            answer.unmade};
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t fallback_unsubscribe(qarel_device_t* device, const wearable_kind& kind) {
    bool other_set;
    bool unmade;
    {
        held hold_callbacks(device->callback_mutex);
        device_stream_slot_t& slot = compound_slot(device, kind.own);
        if (slot.callback == nullptr) return QAREL_ERROR_NOT_SUBSCRIBED;
        unmade = slot.unmade;
        slot = {};
        other_set = compound_slot(device, kind.other).callback != nullptr;
    }
    // The other subscriber still reads the basic stream.
    if (other_set) return QAREL_ERROR_NO_ERROR;
    const prp_error_enum_t prp = prp_client_compound_stream_stop(device->client, PRP_COMPOUND_STREAM_ENUM_WEARABLE);
    // A failed connection counts as a successful stop, since the slot is already cleared.
    if (prp == PRP_ERROR_ENUM_CONNECTION_FAILED) return QAREL_ERROR_NO_ERROR;
    // stop_result combines the device's answer with the unmade flag stored at subscribe.
    return stop_result(prp, unmade);
}

qarel_error_t wearable_subscribe(qarel_device_t* device, const wearable_kind& kind, qarel_stream_callback_t callback,
                                 void* user_data, const char* function) {
    // A null device returns without logging, since there is no api to log to.
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (callback == nullptr) return reported(api, QAREL_ERROR_INVALID_PARAMETER, __LINE__, function);
    // Subscribing is refused while a callback of this api is running.
    if (is_callback_in_progress(api)) return reported(api, QAREL_ERROR_CALLBACK_IN_PROGRESS, __LINE__, function);
    qarel_error_t result;
    {
        // The path choice and the request share one subscription_change scope, so the compound
        // list that ordinary_path reads is the one the request acts on.
        subscription_change change(device);
        // The ordinary path subscribes to the kind's public stream.
        result = ordinary_path(device, kind) ? compound_stream_subscribe_held(device, kind.stream, callback, user_data)
                                             : fallback_subscribe(device, kind, callback, user_data);
    }
    return reported(api, result, __LINE__, function);
}

qarel_error_t wearable_unsubscribe(qarel_device_t* device, const wearable_kind& kind, const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (is_callback_in_progress(api)) return reported(api, QAREL_ERROR_CALLBACK_IN_PROGRESS, __LINE__, function);
    qarel_error_t result;
    {
        subscription_change change(device);
        // The path is chosen again here. It matches the one taken at subscribe as long as the
        // device's compound list has not changed in between.
        result = ordinary_path(device, kind) ? compound_stream_unsubscribe_held(device, kind.stream)
                                             : fallback_unsubscribe(device, kind);
    }
    return reported(api, result, __LINE__, function);
}

void receive_lens(const prp_property_union_t* value, void* out) {
    // Copies the whole values array into out. out must hold that many bytes, which the
    // static_assert below ties to the public struct.
    std::memcpy(out, value->lens_configuration.values, sizeof value->lens_configuration.values);
}
void receive_lens_extended(const prp_property_union_t* value, void* out) {
    std::memcpy(out, value->lens_configuration_extended.values, sizeof value->lens_configuration_extended.values);
}

// These asserts keep the byte counts of the memcpy calls in the getters and setters equal to the
// public struct sizes.
static_assert(sizeof(qarel_lens_configuration_t) == sizeof(prp_property_lens_configuration_t));
static_assert(sizeof(qarel_lens_configuration_extended_t) == sizeof(prp_property_lens_configuration_extended_t));

// Stores 1 or 0 depending on whether the device supports setting the property. On any error, out
// is left untouched.
qarel_error_t writable(qarel_device_t* device, prp_property_enum_t property, int* out, const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (out == nullptr) return reported(api, QAREL_ERROR_INVALID_PARAMETER, __LINE__, function);
    if (is_callback_in_progress(api)) return reported(api, QAREL_ERROR_CALLBACK_IN_PROGRESS, __LINE__, function);
    // The supported-property list is read under the API mutex.
    held hold(device->api_mutex);
    *out = property_set_supported(device, property) ? 1 : 0;
    return QAREL_ERROR_NO_ERROR;
}

}  // namespace

// The typed callback is cast to the generic stream callback. CONSUMER selects the consumer slots
// and streams.
qarel_error_t qarel_wearable_consumer_data_subscribe(qarel_device_t* device,
                                                     qarel_wearable_consumer_data_callback_t callback, void* user_data) {
    return wearable_subscribe(device, CONSUMER, reinterpret_cast<qarel_stream_callback_t>(callback), user_data,
                              __func__);
}
qarel_error_t qarel_wearable_consumer_data_unsubscribe(qarel_device_t* device) {
    return wearable_unsubscribe(device, CONSUMER, __func__);
}
qarel_error_t qarel_wearable_advanced_data_subscribe(qarel_device_t* device,
                                                     qarel_wearable_advanced_data_callback_t callback, void* user_data) {
    return wearable_subscribe(device, ADVANCED, reinterpret_cast<qarel_stream_callback_t>(callback), user_data,
                              __func__);
}
qarel_error_t qarel_wearable_advanced_data_unsubscribe(qarel_device_t* device) {
    return wearable_unsubscribe(device, ADVANCED, __func__);
}

qarel_error_t qarel_wearable_foveated_gaze_subscribe(qarel_device_t* device,
                                                     qarel_wearable_foveated_gaze_callback_t callback, void* user_data) {
    // Foveated gaze uses the generic stream subscription, with no fallback.
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    return REPORTED(device->api, qarel_stream_subscribe(device, QAREL_STREAM_WEARABLE_FOVEATED_GAZE,
                                                        reinterpret_cast<qarel_stream_callback_t>(callback), user_data));
}
qarel_error_t qarel_wearable_foveated_gaze_unsubscribe(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    return REPORTED(device->api, qarel_stream_unsubscribe(device, QAREL_STREAM_WEARABLE_FOVEATED_GAZE));
}

qarel_error_t qarel_get_lens_configuration(qarel_device_t* device, qarel_lens_configuration_t* lens_configuration) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    // qarel_property_get passes the device's value to receive_lens, which fills
    // lens_configuration.
    return REPORTED(device->api,
                    qarel_property_get(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, receive_lens, lens_configuration));
}

qarel_error_t qarel_set_lens_configuration(qarel_device_t* device, const qarel_lens_configuration_t* lens_configuration) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (lens_configuration == nullptr) return REPORTED(device->api, QAREL_ERROR_INVALID_PARAMETER);
    // The union is zero-initialised, so any bytes beyond the lens member are sent as zero.
    prp_property_union_t value{};
    std::memcpy(value.lens_configuration.values, lens_configuration, sizeof value.lens_configuration.values);
    return REPORTED(device->api, qarel_property_set(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, &value));
}

// Reports whether the device accepts setting the plain lens configuration.
qarel_error_t qarel_lens_configuration_writable(qarel_device_t* device, int* out) {
    return writable(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION, out, __func__);
}

qarel_error_t qarel_get_lens_configuration_extended(qarel_device_t* device,
                                                    qarel_lens_configuration_extended_t* lens_configuration) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    // The extended getter works like the plain one, with its own property and receiver.
    return REPORTED(device->api, qarel_property_get(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED,
                                                    receive_lens_extended, lens_configuration));
}

qarel_error_t qarel_set_lens_configuration_extended(qarel_device_t* device,
                                                    const qarel_lens_configuration_extended_t* lens_configuration) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (lens_configuration == nullptr) return REPORTED(device->api, QAREL_ERROR_INVALID_PARAMETER);
    // Zero-initialised for the same reason as the plain setter's union.
    prp_property_union_t value{};
    std::memcpy(value.lens_configuration_extended.values, lens_configuration,
                sizeof value.lens_configuration_extended.values);
    return REPORTED(device->api, qarel_property_set(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED, &value));
}

qarel_error_t qarel_lens_configuration_extended_writable(qarel_device_t* device, int* out) {
    // Reports whether the device accepts setting the extended lens configuration.
    return writable(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED, out, __func__);
}
