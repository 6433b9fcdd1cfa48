// Research entry points beyond the consumer streams: one explicit clock
// exchange with the device, which also feeds the device's own clock model.
#include "internal.h"
#include "internal_device.h"
#include "qarel.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

constexpr const char* UNIT = "qarel_advanced";

#define REPORT(api, error) report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, __func__)

struct timesync_error_row {
    device_error_t device;
    qarel_error_t qarel;
};

constexpr timesync_error_row TIMESYNC_ERRORS[] = {
    {DEVICE_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR},
    {DEVICE_ERROR_INTERNAL, QAREL_ERROR_INTERNAL},
    {DEVICE_ERROR_NOT_SUPPORTED, QAREL_ERROR_NOT_SUPPORTED},
    {DEVICE_ERROR_CONNECTION_FAILED, QAREL_ERROR_CONNECTION_FAILED},
    {DEVICE_ERROR_CONNECTION_FAILED_DRIVER, QAREL_ERROR_CONNECTION_FAILED_DRIVER},
    {DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS},
};

qarel_error_t qarel_error_from_timesync(device_error_t error) {
    for (const auto& row : TIMESYNC_ERRORS) {
        if (row.device == error) return row.qarel;
    }
    return QAREL_ERROR_INTERNAL;
}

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
    if (!command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET)) {
        REPORT(api, QAREL_ERROR_NOT_SUPPORTED);
        return QAREL_ERROR_NOT_SUPPORTED;
    }
    sif_mutex_lock(device->api_mutex);
    prp_client_timesync_data_t exchange{};
    const qarel_error_t result =
        qarel_error_from_timesync(device_timesync(api, &device->timesync, device->client, &exchange));
    if (result == QAREL_ERROR_NO_ERROR) {
        *data = {exchange.system_request_time_us, exchange.system_response_time_us,
                 static_cast<int64_t>(exchange.device_time_us)};
    } else {
        REPORT(api, result);
    }
    sif_mutex_unlock(device->api_mutex);
    return result;
}
