// Research entry points beyond the consumer streams: the full gaze data
// stream, the legacy device's digital sync port, and one explicit clock
// exchange with the device, which also feeds the device's own clock model.
#include "internal.h"
#include "internal_device.h"
#include "platmod_qtp.h"
#include "property.h"
#include "qarel.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

constexpr const char* UNIT = "qarel_advanced";

#define REPORT(api, error) report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, __func__)

}  // namespace

qarel_error_t qarel_timesync(qarel_device_t* device, qarel_timesync_data_t* data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (data == nullptr) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    if (is_callback_in_progress(api)) {
        REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    qarel_error_t result;
    {
        // The support test reads the command list, which a reconnect replaces
        // under this mutex: it is made under it, not before it.
        held hold(device->api_mutex);
        prp_client_timesync_data_t exchange{};
        if (!command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET)) {
            result = QAREL_ERROR_NOT_SUPPORTED;
        } else {
            result = qarel_error_from_timesync(device_timesync(api, &device->timesync, device->client, &exchange));
        }
        if (result == QAREL_ERROR_NO_ERROR) {
            *data = {exchange.system_request_time_us, exchange.system_response_time_us,
                     static_cast<int64_t>(exchange.device_time_us)};
        }
    }
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

qarel_error_t qarel_gaze_data_subscribe(qarel_device_t* device, qarel_gaze_data_callback_t callback, void* user_data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_error_t result = qarel_stream_subscribe(
        device, QAREL_STREAM_GAZE_DATA, reinterpret_cast<qarel_stream_callback_t>(callback), user_data);
    if (result != QAREL_ERROR_NO_ERROR) REPORT(device->api, result);
    return result;
}

qarel_error_t qarel_gaze_data_unsubscribe(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_error_t result = qarel_stream_unsubscribe(device, QAREL_STREAM_GAZE_DATA);
    if (result != QAREL_ERROR_NO_ERROR) REPORT(device->api, result);
    return result;
}

namespace {

struct syncport_subscription {
    qarel_digital_syncport_callback_t callback;
    void* user_data;
};

// The support test runs before the callback rule and without a lock: the
// answer comes from what the module learnt at connect, and a platform-runtime
// device has no sync port at all.
bool syncport_supported(const qarel_device_t* device) {
    return supports_stream(device, QAREL_STREAM_DIGITAL_SYNCPORT);
}

}  // namespace

qarel_error_t qarel_digital_syncport_subscribe(qarel_device_t* device, qarel_digital_syncport_callback_t callback,
                                               void* user_data) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (callback == nullptr) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    if (!syncport_supported(device)) {
        REPORT(api, QAREL_ERROR_NOT_SUPPORTED);
        return QAREL_ERROR_NOT_SUPPORTED;
    }
    syncport_subscription subscription{callback, user_data};
    const qarel_error_t result = qarel_perform_with_legacy_qtp_platmod(
        device,
        [](platmod_t* platmod, void* user) {
            const auto* s = static_cast<const syncport_subscription*>(user);
            return platmod_qtp_digital_syncport_subscribe(platmod, s->callback, s->user_data);
        },
        &subscription);
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

qarel_error_t qarel_digital_syncport_unsubscribe(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (!syncport_supported(device)) {
        REPORT(api, QAREL_ERROR_NOT_SUPPORTED);
        return QAREL_ERROR_NOT_SUPPORTED;
    }
    const qarel_error_t result = qarel_perform_with_legacy_qtp_platmod(
        device, [](platmod_t* platmod, void*) { return platmod_qtp_digital_syncport_unsubscribe(platmod); }, nullptr);
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}
