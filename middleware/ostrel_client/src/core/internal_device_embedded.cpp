// Devices on the embedded legacy route: the module's block and the service
// built at creation, the pumps the client library drives, and destruction.
#include "internal_device_embedded.h"

#include <cstring>

#include "platmod.h"
#include "pr_ipc_service.h"
#include "sif_posix.h"

namespace qarel_core {

namespace {

constexpr char CLIENT_SCHEME[] = "prp-embedded://";

#define DEVICE_REPORT(api, error, level) logged_error_ctx((api), (error), (level), __func__, __LINE__)

void* module_alloc(void* api, size_t size) { return internal_api_alloc(static_cast<const qarel_api_t*>(api), size); }
void module_free(void* api, void* block) { internal_api_free(static_cast<const qarel_api_t*>(api), block); }

// The service hands its level over as an enumeration; the client library's
// sink takes the plain value.
void service_log(void* context, pris_log_level_t level, const char* text) { pris_log(context, level, text); }

void* service_alloc(void* context, size_t size) {
    const auto* alloc = static_cast<const qarel_custom_alloc_t*>(context);
    return alloc->malloc_func(alloc->context, size);
}
void service_free(void* context, void* block) {
    const auto* alloc = static_cast<const qarel_custom_alloc_t*>(context);
    alloc->free_func(alloc->context, block);
}

}  // namespace

device_error_t embedded_create(qarel_device_t* device, char (&client_url)[DEVICE_URL_SIZE]) {
    const qarel_api_t* api = device->api;
    std::memset(device->device_id, 0, sizeof device->device_id);
    if (platmod_get_uuid(device->device_id, sizeof device->device_id) == 0) {
        DEVICE_REPORT(api, DEVICE_ERROR_INTERNAL, QAREL_LOG_LEVEL_ERROR);
        return DEVICE_ERROR_INTERNAL;
    }
    std::memset(client_url, 0, sizeof client_url);
    std::memcpy(client_url, CLIENT_SCHEME, sizeof CLIENT_SCHEME - 1);
    std::strncat(client_url, device->device_id, sizeof client_url - sizeof CLIENT_SCHEME);

    device->platmod_memory = internal_api_alloc(api, DEVICE_PLATMOD_MEMORY_SIZE);
    if (device->platmod_memory != nullptr) {
        const platmod_create_config_t config{const_cast<qarel_api_t*>(api), const_cast<qarel_api_t*>(api),
                                             module_alloc, module_free, device->url, device->device_id,
                                             device->platmod_memory, DEVICE_PLATMOD_MEMORY_SIZE};
        platmod_t* platmod = nullptr;
        if (platmod_create(&platmod, &config) == PLATMOD_ERROR_NO_ERROR) {
            device->platmod = platmod;
        } else {
            // A block the module refused holds nothing: it goes back at once.
            internal_api_free(api, device->platmod_memory);
            device->platmod_memory = nullptr;
        }
    }

    // The service's sink and allocator point into the API context, which
    // outlives every device made with it.
    const pris_log_t log{service_log, nullptr, const_cast<qarel_custom_log_t*>(&api->log)};
    const pris_custom_alloc_t alloc{const_cast<qarel_custom_alloc_t*>(&api->alloc), service_alloc, service_free};
    pris_t* service = nullptr;
    if (pris_embedded_create(&service, device_platmod(device), log, alloc) != PRIS_ERROR_NO_ERROR) {
        embedded_destroy(device);
        DEVICE_REPORT(api, DEVICE_ERROR_CONNECTION_FAILED, QAREL_LOG_LEVEL_ERROR);
        return DEVICE_ERROR_CONNECTION_FAILED;
    }
    device->service = service;
    // The module reported its device while it started; this turn makes the
    // service's device and opens the endpoints the client connects to.
    pris_embedded_manually_receive_and_process_commands(service);
    return DEVICE_ERROR_NO_ERROR;
}

void custom_wait(void* device) {
    if (device == nullptr) return;
    auto* d = static_cast<qarel_device_t*>(device);
    if (d->service != nullptr) pris_embedded_manually_receive_and_process_commands(static_cast<pris_t*>(d->service));
}

bool embedded_start_met_lost_link(const qarel_device_t* device) {
    return device_is_embedded(device) && platmod_device_link_lost(device_platmod(device));
}

void embedded_destroy(qarel_device_t* device) {
    if (device->service != nullptr) pris_destroy(static_cast<pris_t*>(device->service));
    device->service = nullptr;
    if (device->platmod != nullptr) platmod_destroy(device_platmod(device));
    device->platmod = nullptr;
    if (device->platmod_memory != nullptr) internal_api_free(device->api, device->platmod_memory);
    device->platmod_memory = nullptr;
}

device_error_t embedded_process(qarel_device_t* device) {
    const qarel_api_t* api = device->api;
    platmod_t* platmod = device_platmod(device);
    platmod_error_t processed;
    {
        callback_scope flag(api);
        // The module stamps its own streams' rows with the offset it is
        // given: what it has received is estimated from first, and what it
        // receives in the step by its own arrival where that is less.
        int64_t offset_us = device_clock_offset(device);
        if (device_estimating(device)) {
            int64_t gap_us = 0;
            if (platmod_take_arrival(platmod, &gap_us)) {
                device_arrival_note(device, sif_get_timestamp_us(device->sif), gap_us);
            }
            offset_us = device_arrival_known(device) ? device_clock_offset(device) : PLATMOD_OFFSET_UNKNOWN;
        }
        processed = platmod_process(platmod, offset_us);
    }
    if (processed != PLATMOD_ERROR_NO_ERROR) {
        DEVICE_REPORT(api, DEVICE_ERROR_CONNECTION_FAILED, QAREL_LOG_LEVEL_ERROR);
        return DEVICE_ERROR_CONNECTION_FAILED;
    }
    pris_embedded_manually_process_subscriptions(static_cast<pris_t*>(device->service));
    return DEVICE_ERROR_NO_ERROR;
}

}  // namespace qarel_core
