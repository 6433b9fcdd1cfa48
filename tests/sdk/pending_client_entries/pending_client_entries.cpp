// Stand-ins for the client-library entry points the tracker records call
// that the client library does not define yet: device information and the
// support queries read the connect-response copy, the device name is a real
// property read. They go when the library defines them.
#include <cstring>
#include <initializer_list>

#include "internal_device.h"
#include "ol_pending_entries.h"

namespace {

template <typename T, size_t N>
bool listed(const T (&list)[N], int32_t count, int32_t value) {
    for (int32_t i = 0; i < count && i < static_cast<int32_t>(N); ++i) {
        if (static_cast<int32_t>(list[i]) == value) return true;
    }
    return false;
}

bool offers_commands(const qarel_device_t* device, std::initializer_list<int32_t> commands) {
    const auto& r = device->connect_response;
    for (int32_t c : commands) {
        if (!listed(r.commands, r.command_count, c)) return false;
    }
    return true;
}

void copy_text(char* to, size_t size, const char* from) {
    size_t length = strnlen(from, size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

}  // namespace

qarel_error_t qarel_get_device_info(qarel_device_t* device, qarel_device_info_t* info) {
    if (device == nullptr || info == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const prp_type_device_info_t& d = device->connect_response.device_info;
    copy_text(info->serial_number, sizeof info->serial_number, d.text_1);
    copy_text(info->model, sizeof info->model, d.text_2);
    copy_text(info->generation, sizeof info->generation, d.text_3);
    copy_text(info->firmware_version, sizeof info->firmware_version, d.text_4);
    copy_text(info->text_5, sizeof info->text_5, d.text_5);
    copy_text(info->platform_build_version, sizeof info->platform_build_version,
              device->connect_response.build_version);
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_capability_supported(qarel_device_t* device, qarel_capability_t capability,
                                         qarel_supported_t* supported) {
    if (device == nullptr || supported == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const auto& r = device->connect_response;
    bool yes = false;
    switch (capability) {
        case 0: yes = listed(r.property_set, r.property_set_count, PRP_PROPERTY_ENUM_DISPLAY_AREA); break;
        case 1: yes = offers_commands(device, {11, 13, 9, 10, 16}); break;
        case 2: yes = offers_commands(device, {12, 14, 9, 10, 16}); break;
        case 4: yes = offers_commands(device, {28, 29, 9, 10, 30}); break;
        default: break;
    }
    *supported = yes ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_stream_supported(qarel_device_t* device, qarel_stream_t stream, qarel_supported_t* supported) {
    if (device == nullptr || supported == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const auto& r = device->connect_response;
    // Public stream to prp stream, for the streams the records ask about.
    int32_t prp = stream == 5 ? 6 : stream == 7 ? 22 : -1;
    *supported = prp >= 0 && listed(r.streams, r.stream_count, prp) ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_internal_stream_supported(qarel_device_t* device, qarel_internal_stream_t stream,
                                              qarel_supported_t* supported) {
    if (device == nullptr || supported == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const auto& r = device->connect_response;
    *supported = stream == 16 && listed(r.streams, r.stream_count, 33) ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_lens_configuration_writable(qarel_device_t* device, int* writable) {
    if (device == nullptr || writable == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const auto& r = device->connect_response;
    *writable = listed(r.property_set, r.property_set_count, PRP_PROPERTY_ENUM_LENS_CONFIGURATION) ? 1 : 0;
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_get_device_name(qarel_device_t* device, char* name) {
    if (device == nullptr || name == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const auto& r = device->connect_response;
    if (!listed(r.property_get, r.property_get_count, PRP_PROPERTY_ENUM_DEVICE_NAME)) return QAREL_ERROR_NOT_SUPPORTED;
    prp_error_enum_t error = prp_client_property_get(
        device->client, PRP_PROPERTY_ENUM_DEVICE_NAME,
        [](const prp_property_union_t* value, void* out) { copy_text(static_cast<char*>(out), 64, value->device_name.value); },
        name);
    switch (error) {
        case PRP_ERROR_ENUM_NO_ERROR: return QAREL_ERROR_NO_ERROR;
        case PRP_ERROR_ENUM_NOT_SUPPORTED: return QAREL_ERROR_NOT_SUPPORTED;
        case PRP_ERROR_ENUM_CONNECTION_FAILED: return QAREL_ERROR_CONNECTION_FAILED;
        default: return QAREL_ERROR_INTERNAL;
    }
}
