// The embedded legacy route: a legacy platform module and an in-process
// platform-runtime service built inside a device record, which the device's
// PRP client reaches in memory and which nothing but the client library pumps.
#pragma once

#include "internal_device.h"

struct platmod_t;

namespace qarel_core {

constexpr size_t DEVICE_PLATMOD_MEMORY_SIZE = 245760;

inline bool device_is_embedded(const qarel_device_t* device) { return device->platmod != nullptr; }
inline platmod_t* device_platmod(const qarel_device_t* device) { return static_cast<platmod_t*>(device->platmod); }

// Builds the module and the service for the device's URL and runs the
// service's first command turn; client_url receives "prp-embedded://" and
// the device identifier. On failure whatever was built is given back.
device_error_t embedded_create(qarel_device_t* device, char (&client_url)[DEVICE_URL_SIZE]);
// The PRP client's keep-alive: one command turn of the device's service.
// Every request of the client reaches it, so it runs under the device's API
// mutex (or inside creation, before anyone else has the device).
void custom_wait(void* device);
// The service, then the module, then the module's block; after the client.
void embedded_destroy(qarel_device_t* device);
// The module's part of processing: its pump with the device's clock offset
// under the callback-in-progress flag, then the service's subscription pump.
device_error_t embedded_process(qarel_device_t* device);

}  // namespace qarel_core
