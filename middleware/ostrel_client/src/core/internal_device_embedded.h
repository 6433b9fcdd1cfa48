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
// Whether a start the service answered as made met the device's lost link.
// Asked right after the answer: on the embedded route the module answers
// most stream starts whose device link is gone (gaze-derived, presence,
// wearable, diagnostics images) as made, and the loss may come before any
// pump step told the client of it, so the module's mark is what says so.
// False on the service route, whose service answers a lost link itself.
bool embedded_start_met_lost_link(const qarel_device_t* device);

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
