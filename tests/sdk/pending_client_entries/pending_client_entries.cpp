// Stand-ins for the client-library entry points the tracker records call
// that the client library does not define yet, built on its dispatch and
// support tests. They go when the library defines them.
#include <cstring>

#include "ol_pending_entries.h"
#include "internal_device.h"
#include "property.h"
#include "sif_posix.h"

qarel_error_t qarel_internal_stream_supported(qarel_device_t* device, qarel_internal_stream_t stream,
                                              qarel_supported_t* supported) {
    if (device == nullptr || supported == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    *supported = qarel_core::supports_internal_stream(device, stream) ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_lens_configuration_writable(qarel_device_t* device, int* writable) {
    if (device == nullptr || writable == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    *writable = qarel_core::property_set_supported(device, PRP_PROPERTY_ENUM_LENS_CONFIGURATION) ? 1 : 0;
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_get_device_name(qarel_device_t* device, char* name) {
    if (device == nullptr || name == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    return qarel_property_get(
        device, PRP_PROPERTY_ENUM_DEVICE_NAME,
        [](const prp_property_union_t* value, void* out) {
            size_t length = strnlen(value->device_name.value, 63);
            std::memcpy(out, value->device_name.value, length);
            static_cast<char*>(out)[length] = '\0';
        },
        name);
}

// Time synchronisation: the device's exchange under its API mutex. The
// device's own clock ring is left out: the pump reads its offset under the
// callback mutex only, so feeding it from the SDK's task thread would race.
qarel_error_t qarel_timesync(qarel_device_t* device, qarel_timesync_data_t* data) {
    if (device == nullptr || data == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    sif_mutex_lock(device->api_mutex);
    prp_client_timesync_data_t exchange{};
    const device_error_t error = qarel_core::device_timesync(device->api, nullptr, device->client, &exchange);
    sif_mutex_unlock(device->api_mutex);
    switch (error) {
    case DEVICE_ERROR_NO_ERROR:
        *data = {exchange.system_request_time_us, exchange.system_response_time_us,
                 static_cast<int64_t>(exchange.device_time_us)};
        return QAREL_ERROR_NO_ERROR;
    case DEVICE_ERROR_NOT_SUPPORTED: return QAREL_ERROR_NOT_SUPPORTED;
    case DEVICE_ERROR_CONNECTION_FAILED: return QAREL_ERROR_CONNECTION_FAILED;
    case DEVICE_ERROR_CONNECTION_FAILED_DRIVER: return QAREL_ERROR_CONNECTION_FAILED_DRIVER;
    case DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS: return QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS;
    default: return QAREL_ERROR_INTERNAL;
    }
}
