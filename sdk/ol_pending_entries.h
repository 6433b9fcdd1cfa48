// Client-library entry points the tracker records call that the client
// library does not declare yet (internal stream support, lens configuration
// writable, device name). This header goes once qarel.h carries them.
#pragma once

#include <cstdint>

#include "qarel.h"

enum qarel_internal_stream_t : int32_t;

qarel_error_t qarel_internal_stream_supported(qarel_device_t* device, qarel_internal_stream_t stream,
                                              qarel_supported_t* supported);
qarel_error_t qarel_lens_configuration_writable(qarel_device_t* device, int* writable);
// The name holds 64 characters.
qarel_error_t qarel_get_device_name(qarel_device_t* device, char* name);
