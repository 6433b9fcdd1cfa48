// The device-list module: the platform module's device reports are queued
// here from any thread and applied to the service's device list by one pump.
#pragma once

#include "pr_ipc_service.h"
#include "transport.h"

constexpr int MODULE_RING_CAPACITY = 16;  // one slot stays free: 15 reports
constexpr size_t MODULE_SIF_MEMORY_SIZE = sif_context_size(1, 2, 1);
constexpr size_t MODULE_RING_SIF_MEMORY_SIZE = sif_context_size(1, 0, 0);

using module_drop_callback_t = void (*)(const device_list_change_data_t* entry, void* user);

// Zeroed from the instance's allocator.
struct module_t {
    // Ring: written by the module's callback on any thread.
    alignas(sif_ctx) uint8_t ring_sif_memory[MODULE_RING_SIF_MEMORY_SIZE];
    sif_ctx* ring_sif;
    sif_mutex* ring_mutex;
    device_list_change_data_t ring[MODULE_RING_CAPACITY];
    uint32_t capacity;
    uint32_t read_index;
    uint32_t write_index;
    module_drop_callback_t on_dropped;
    void* on_dropped_user;
    pris_t* pris;
    pris_log_t log;
    logging_setup logging;
    sif_ctx* sif;
    sif_event* change_event;
    sif_event* stop_event;
    sif_thread* manager_thread;  // service mode only
    alignas(sif_ctx) uint8_t sif_memory[MODULE_SIF_MEMORY_SIZE];
    transport_signal_t* wake;
    alignas(8) uint8_t wake_memory[TRANSPORT_SIGNAL_MIN_SIZE];
};

bool module_create(pris_t* pris, module_t** out, bool threaded);
// Joins the service-mode manager thread, which creates and resets devices;
// reports that arrive later stay queued until module_destroy drops them.
void module_stop(module_t* module);
void module_destroy(module_t* module);
void module_process_device_changes(module_t* module);
void platmod_device_list_change_callback(platmod_t* platmod, platmod_device_handle_t device_handle,
                                         const platmod_device_list_changed_data_t* report, void* user);
