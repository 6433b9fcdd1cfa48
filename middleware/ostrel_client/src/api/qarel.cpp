// The library's entry points for devices and the clock: null checks, the
// callback rule, the device core, and its result converted and reported.
#include "qarel.h"

#include "internal.h"
#include "internal_device.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

constexpr const char* UNIT = "qarel";

#define REPORT(api, error) report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, __func__)

struct error_map {
    device_error_t device;
    qarel_error_t qarel;
};

qarel_error_t convert(device_error_t error, const error_map* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].device == error) return rows[i].qarel;
    }
    return QAREL_ERROR_INTERNAL;
}

constexpr error_map CREATE_ERRORS[] = {
    {DEVICE_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR},
    {DEVICE_ERROR_INTERNAL, QAREL_ERROR_INTERNAL},
    {DEVICE_ERROR_INVALID_PARAMETER, QAREL_ERROR_INVALID_PARAMETER},
    {DEVICE_ERROR_CONNECTION_FAILED, QAREL_ERROR_CONNECTION_FAILED},
    {DEVICE_ERROR_ALLOCATION_FAILED, QAREL_ERROR_ALLOCATION_FAILED},
    {DEVICE_ERROR_CONNECTION_FAILED_DRIVER, QAREL_ERROR_CONNECTION_FAILED_DRIVER},
    {DEVICE_ERROR_NOT_AVAILABLE, QAREL_ERROR_NOT_AVAILABLE},
    {DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS},
};

constexpr error_map TIMESYNC_ERRORS[] = {
    {DEVICE_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR},
    {DEVICE_ERROR_INTERNAL, QAREL_ERROR_INTERNAL},
    {DEVICE_ERROR_NOT_SUPPORTED, QAREL_ERROR_NOT_SUPPORTED},
    {DEVICE_ERROR_CONNECTION_FAILED, QAREL_ERROR_CONNECTION_FAILED},
    {DEVICE_ERROR_CONNECTION_FAILED_DRIVER, QAREL_ERROR_CONNECTION_FAILED_DRIVER},
    {DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS},
};

template <size_t N>
qarel_error_t convert(device_error_t error, const error_map (&rows)[N]) {
    return convert(error, rows, N);
}

}  // namespace

qarel_error_t qarel_device_create(qarel_api_t* api, const char* url, qarel_field_of_use_t field_of_use,
                                  qarel_device_t** device) {
    if (api == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (device == nullptr || (field_of_use != QAREL_FIELD_OF_USE_INTERACTIVE &&
                              field_of_use != QAREL_FIELD_OF_USE_ANALYTICAL)) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    if (is_callback_in_progress(api)) {
        REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    const qarel_error_t result = convert(device_create(api, device, url, field_of_use), CREATE_ERRORS);
    if (result != QAREL_ERROR_NO_ERROR) {
        report_qarel_error(api, result,
                           result == QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS ? QAREL_LOG_LEVEL_INFO
                                                                              : QAREL_LOG_LEVEL_ERROR,
                           UNIT, __LINE__, __func__);
    }
    return result;
}

qarel_error_t qarel_device_destroy(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(device->api)) {
        REPORT(device->api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    device_destroy(device);
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_device_reconnect(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (is_callback_in_progress(api)) {
        REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    sif_mutex_lock(device->api_mutex);
    const device_error_t error = device_reconnect(device);
    sif_mutex_unlock(device->api_mutex);
    if (error == DEVICE_ERROR_NO_ERROR) return QAREL_ERROR_NO_ERROR;
    const qarel_error_t result = error == DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS
                                     ? QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS
                                     : QAREL_ERROR_CONNECTION_FAILED;
    REPORT(api, result);
    return result;
}

qarel_error_t qarel_update_timesync(qarel_device_t* device) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (is_callback_in_progress(api)) {
        REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    if (!command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET)) {
        REPORT(api, QAREL_ERROR_NOT_SUPPORTED);
        return QAREL_ERROR_NOT_SUPPORTED;
    }
    sif_mutex_lock(device->api_mutex);
    prp_client_timesync_data_t data{};
    const device_error_t error = device_timesync(api, &device->timesync, device->client, &data);
    sif_mutex_unlock(device->api_mutex);
    const qarel_error_t result = convert(error, TIMESYNC_ERRORS);
    if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
    return result;
}

qarel_error_t qarel_system_clock(qarel_api_t* api, int64_t* time_stamp_us) {
    if (api == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (time_stamp_us == nullptr) {
        REPORT(api, QAREL_ERROR_INVALID_PARAMETER);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    internal_system_clock(api, time_stamp_us);
    return QAREL_ERROR_NO_ERROR;
}
