// Client-library entry points the tracker records call that the client
// library does not declare yet (device information, support queries, device
// name). This header goes once qarel.h carries them.
#pragma once

#include <cstdint>

#include "qarel.h"

struct qarel_device_info_t {
    char serial_number[256];
    char model[256];
    char generation[256];
    char firmware_version[256];
    char text_6[128];
    char text_7[128];
    char text_8[128];
    char text_9[128];
    char text_5[256];
    char platform_build_version[256];
};

enum qarel_supported_t : int32_t {
    QAREL_NOT_SUPPORTED = 0,
    QAREL_SUPPORTED = 1,
};

using qarel_stream_t = int32_t;
using qarel_capability_t = int32_t;
using qarel_internal_stream_t = int32_t;

qarel_error_t qarel_get_device_info(qarel_device_t* device, qarel_device_info_t* info);
qarel_error_t qarel_capability_supported(qarel_device_t* device, qarel_capability_t capability,
                                         qarel_supported_t* supported);
qarel_error_t qarel_stream_supported(qarel_device_t* device, qarel_stream_t stream, qarel_supported_t* supported);
qarel_error_t qarel_internal_stream_supported(qarel_device_t* device, qarel_internal_stream_t stream,
                                              qarel_supported_t* supported);
qarel_error_t qarel_lens_configuration_writable(qarel_device_t* device, int* writable);
// The name holds 64 characters.
qarel_error_t qarel_get_device_name(qarel_device_t* device, char* name);
