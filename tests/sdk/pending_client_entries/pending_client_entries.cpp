// Stand-ins for the client-library entry points the tracker records call
// that the client library does not define yet, built on its dispatch and
// support tests. They go when the library defines them.
#include <cstring>

#include "ol_pending_entries.h"
#include "property.h"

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
