// The device-list module: a ring of device reports filled by the platform
// module's callback and drained by the embedded pump or the manager thread.
#include "module.h"

#include <cstring>

#include "device.h"

namespace {

// Source tag written into every line this file logs.
constexpr const char* FILE_NAME = "module.c";

#define MODULE_LOG(module, level, tag, ...) PRIS_LOG(&(module)->log, (level), (tag), FILE_NAME, __VA_ARGS__)
// Every outcome of a report is logged under the handler's name.
#define CHANGE_LOG(module, level, ...)                                                                   \
    pris_logf(&(module)->log, (level), "GENERAL", FILE_NAME, "module_on_device_changed_handler", __LINE__, \
              __VA_ARGS__)

const char* yes_no(bool value) { return value ? "true" : "false"; }

// Runs when the ring overwrites its oldest report and, from module_destroy, for each report left
// undrained; it only logs the lost device's id.
void on_dropped_device_change(const device_list_change_data_t* entry, void* user) {
    auto* module = static_cast<module_t*>(user);
    MODULE_LOG(module, PRIS_LOG_LEVEL_WARNING, "MODULE", "Dropped device change package regarding device '%s'",
               entry->data.device_id);
}

// Search state for pris_walk_devices: the id sought and the device found, which stays null until a
// match.
struct find_device_t {
    const char* device_id;
    device_t* found;
};

// Records the device whose id equals the sought one and returns false for it, and returns true for
// every other device.
bool match_device_id(device_t* device, void* user) {
    auto* find = static_cast<find_device_t*>(user);
    if (strcmp(device->device_id, find->device_id) == 0) {
        find->found = device;
        return false;
    }
    return true;
}

// Applies one report. A report with the invalid handle is refused before any lookup. Then kind 0
// adds, kind 1 removes and PLATMOD_DEVICE_CHANGE_DESCRIBED_AGAIN refreshes, each handled
// differently for a known device and an unknown one.
void apply_change(module_t* module, const device_list_change_data_t* entry) {
    pris_t* pris = module->pris;
    const char* id = entry->data.device_id;
    platmod_device_handle_t invalid = platmod_get_invalid_device_handle(pris->platmod);
    if (entry->handle == invalid) {
        CHANGE_LOG(module, PRIS_LOG_LEVEL_ERROR, "Bad device '%s' change request, invalid handle", id);
        return;
    }
    find_device_t find{id, nullptr};
    pris_walk_devices(pris, device_link, match_device_id, &find);
    int32_t kind = entry->data.change_kind;
    bool upgrading = entry->data.firmware_upgrading == 1;
    if (find.found != nullptr) {
        device_t* device = find.found;
        // A known id whose stored handle is valid is a duplicate add and is refused; if the stored
        // handle is invalid, the device object is kept and reconnected with the new report.
        if (kind == 0) {
            if (device_state_get_device_handle(&device->state) != invalid) {
                CHANGE_LOG(module, PRIS_LOG_LEVEL_ERROR,
                           "Failed to add device '%s', device with same unique identifier already exists", id);
            } else {
                CHANGE_LOG(module, PRIS_LOG_LEVEL_INFO, "Device '%s' re-added (fw_upgrading : %s, pending_shutdown %s)",
                           id, yes_no(upgrading), yes_no(device_state_get_pending_shutdown(&device->state)));
                device_connected(device, entry);
            }
        } else if (kind == 1) {
            // Removal needs the report's handle to equal the stored one, so a report for another
            // connection of the same id leaves the device as it is.
            if (device_state_get_device_handle(&device->state) == entry->handle) {
                CHANGE_LOG(module, PRIS_LOG_LEVEL_INFO, "Device '%s' removed", id);
                device_reset(device);
            } else {
                CHANGE_LOG(module, PRIS_LOG_LEVEL_INFO, "Device '%s' removal failed, handle mismatch", id);
            }
        } else if (kind == PLATMOD_DEVICE_CHANGE_DESCRIBED_AGAIN) {
            // The module reconnected its device: clients, subscriptions and
            // cached values stay; a client's next connect is answered with
            // what the device offers now besides what it offered.
            if (device_state_get_device_handle(&device->state) == entry->handle) {
                CHANGE_LOG(module, PRIS_LOG_LEVEL_INFO, "Device '%s' described again", id);
                device_state_describe_again(&device->state, entry);
            } else {
                CHANGE_LOG(module, PRIS_LOG_LEVEL_INFO, "Device '%s' description failed, handle mismatch", id);
            }
        } else {
            // Any other kind is logged in hex and changes nothing.
            CHANGE_LOG(module, PRIS_LOG_LEVEL_WARNING, "Device '%s' reported unknown state (0x%x).", id,
                       static_cast<unsigned>(kind));
        }
        return;
    }
    // An unknown id can only be created by kind 0; a removal or redescription for it is only
    // logged.
    if (kind == 0) {
        if (device_create(pris, entry)) {
            CHANGE_LOG(module, PRIS_LOG_LEVEL_INFO, "Device '%s' added (fw_upgrading : %s)", id, yes_no(upgrading));
        } else {
            CHANGE_LOG(module, PRIS_LOG_LEVEL_ERROR, "Failed to add device '%s'", id);
        }
    } else if (kind == 1 || kind == PLATMOD_DEVICE_CHANGE_DESCRIBED_AGAIN) {
        CHANGE_LOG(module, PRIS_LOG_LEVEL_WARNING, "Device '%s' %s, but device was unknown to the runtime.", id,
                   kind == 1 ? "removed" : "described again");
    } else {
        CHANGE_LOG(module, PRIS_LOG_LEVEL_WARNING, "Device '%s' reported unknown state (0x%x).", id,
                   static_cast<unsigned>(kind));
    }
}

// Manager thread body. Each turn polls stop_event without waiting and carries on while the poll
// returns nonzero, then blocks on change_event and drains the ring. A stop signalled together with
// change_event therefore ends the loop after one more drain.
int device_changes_processing_thread_proc(sif_thread*, const char*, void* user_data) {
    auto* module = static_cast<module_t*>(user_data);
    MODULE_LOG(module, PRIS_LOG_LEVEL_INFO, "MODULE", "Device manager thread started");
    while (sif_simp_event_timedwait(module->stop_event, 0, 0) != 0) {
        // No reset: a report queued before this wait has already signalled.
        sif_simp_event_wait(module->change_event, 0);
        module_process_device_changes(module);
    }
    MODULE_LOG(module, PRIS_LOG_LEVEL_INFO, "MODULE", "Device manager thread shutting down");
    return 0;
}

}  // namespace

// *out is nulled as soon as out is known to be valid, so every later failure leaves the caller
// holding null.
bool module_create(pris_t* pris, module_t** out, bool threaded) {
    if (pris == nullptr) {
        return false;
    }
    if (out == nullptr) {
        PRIS_LOG(&pris->log, PRIS_LOG_LEVEL_ERROR, "GENERAL", FILE_NAME, "Invalid parameter (module)");
        return false;
    }
    *out = nullptr;
    auto* module = static_cast<module_t*>(pris->allocator.malloc_func(pris->allocator.user_data, sizeof(module_t)));
    if (module == nullptr) {
        PRIS_LOG(&pris->log, PRIS_LOG_LEVEL_ERROR, "GENERAL", FILE_NAME, "Failed to allocate data for module! (size : %d)",
                 static_cast<int>(sizeof(module_t)));
        return false;
    }
    // Zeroing lets module_destroy, called on any later failure, skip each event, context, mutex,
    // signal and thread not yet created.
    memset(module, 0, sizeof(*module));
    module->pris = pris;
    module->log = pris->log;
    module->logging = pris->logging;

    // Each step runs only while failure is still null, so only the first failing step's text is
    // logged.
    const char* failure = nullptr;
    module->sif = sif_context_create(1, 2, 1, module->sif_memory, sizeof(module->sif_memory));
    if (module->sif == nullptr) {
        failure = "Failed to create sif context";
    }
    if (failure == nullptr) {
        module->change_event = sif_event_create(module->sif, 1);
        module->stop_event = sif_event_create(module->sif, 1);
        if (module->change_event == nullptr || module->stop_event == nullptr) {
            failure = "Failed to create sif_event when creating module";
        }
    }
    if (failure == nullptr) {
        module->capacity = MODULE_RING_CAPACITY;
        // The ring mutex lives in its own sif context backed by its own memory, apart from the
        // events and the thread.
        module->ring_sif = sif_context_create(1, 0, 0, module->ring_sif_memory, sizeof(module->ring_sif_memory));
        module->ring_mutex = module->ring_sif != nullptr ? sif_mutex_create(module->ring_sif) : nullptr;
        if (module->ring_mutex == nullptr) {
            failure = "Failed to create device_list_change buffer";
        }
    }
    if (failure == nullptr) {
        // on_dropped is kept as a field so the callback and module_destroy report lost reports the
        // same way.
        module->on_dropped = on_dropped_device_change;
        module->on_dropped_user = module;
        if (transport_signal_create(&module->wake, module->wake_memory, sizeof(module->wake_memory),
                                    module->logging) != TRANSPORT_ERROR_NO_ERROR) {
            // Cleared so module_destroy does not try to destroy a signal that was never created.
            module->wake = nullptr;
            failure = "Failed to create device_list_change event";
        }
    }
    // Without threaded no manager thread exists, and the ring is drained only when
    // module_process_device_changes is called from elsewhere.
    if (failure == nullptr && threaded) {
        module->manager_thread = sif_thread_create(module->sif, device_changes_processing_thread_proc, nullptr,
                                                   "device manager thread", module);
        if (module->manager_thread == nullptr) {
            failure = "Failed to create device manager thread";
        }
    }
    if (failure != nullptr) {
        // Logged before module_destroy because that call frees the module whose log is used.
        MODULE_LOG(module, PRIS_LOG_LEVEL_ERROR, "MODULE", "%s", failure);
        module_destroy(module);
        return false;
    }
    *out = module;
    return true;
}

void module_stop(module_t* module) {
    if (module == nullptr || module->manager_thread == nullptr) {
        return;
    }
    // stop_event is signalled before change_event so the woken thread finds the stop on its next
    // poll. manager_thread is nulled after the join so a second stop, such as the one in
    // module_destroy, returns early.
    sif_simp_event_signal(module->stop_event);
    sif_simp_event_signal(module->change_event);
    sif_thread_join(module->manager_thread);
    module->manager_thread = nullptr;
}

void module_destroy(module_t* module) {
    if (module == nullptr) {
        return;
    }
    // The thread is stopped first so no drain runs while the events and contexts are destroyed.
    module_stop(module);
    if (module->change_event != nullptr) {
        sif_event_destroy(module->change_event);
    }
    if (module->stop_event != nullptr) {
        sif_event_destroy(module->stop_event);
    }
    if (module->sif != nullptr) {
        sif_context_destroy(module->sif);
    }
    if (module->ring_mutex != nullptr) {
        // Reports still queued after the join go to on_dropped oldest first, so none disappears
        // without a line.
        while (module->read_index != module->write_index) {
            module->on_dropped(&module->ring[module->read_index], module->on_dropped_user);
            module->read_index = (module->read_index + 1) % MODULE_RING_CAPACITY;
        }
        sif_mutex_destroy(module->ring_mutex);
    }
    if (module->ring_sif != nullptr) {
        sif_context_destroy(module->ring_sif);
    }
    if (module->wake != nullptr) {
        transport_signal_destroy(module->wake);
    }
    pris_t* pris = module->pris;
    // The module goes back through the pris allocator that module_create took it from.
    pris->allocator.free_func(pris->allocator.user_data, module);
}

void platmod_device_list_change_callback(platmod_t*, platmod_device_handle_t device_handle,
                                         const platmod_device_list_changed_data_t* report, void* user) {
    auto* module = static_cast<module_t*>(user);
    if (module == nullptr || report == nullptr) {
        return;
    }
    // The report is copied by value into the ring entry, so the caller's report need not outlive
    // the call.
    device_list_change_data_t entry;
    entry.handle = device_handle;
    entry.data = *report;
    // The oldest report is copied out under the mutex: once released, the
    // next callback may overwrite its slot.
    device_list_change_data_t dropped;
    bool full = false;
    sif_mutex_lock(module->ring_mutex);
    module->ring[module->write_index] = entry;
    module->write_index = (module->write_index + 1) % MODULE_RING_CAPACITY;
    // If write lands on read after advancing, the ring was full, and the oldest report is dropped
    // by moving read one past it. With a capacity of 4, read 0 and write 3, this write moves write
    // to 0, so slot 0 is copied out and read becomes 1.
    if (module->write_index == module->read_index) {
        full = true;
        dropped = module->ring[module->read_index];
        module->read_index = (module->write_index + 1) % MODULE_RING_CAPACITY;
    }
    sif_mutex_unlock(module->ring_mutex);
    if (full) {
        // on_dropped runs after the unlock so its logging does not hold up the drain.
        module->on_dropped(&dropped, module->on_dropped_user);
    }
    // change_event is signalled for every report, waking the manager thread if there is one.
    sif_simp_event_signal(module->change_event);
}

void module_process_device_changes(module_t* module) {
    if (module == nullptr) {
        return;
    }
    for (;;) {
        device_list_change_data_t entry;
        sif_mutex_lock(module->ring_mutex);
        if (module->read_index == module->write_index) {
            sif_mutex_unlock(module->ring_mutex);
            return;
        }
        entry = module->ring[module->read_index];
        // The slot is zeroed as it is taken and read advances under the mutex, so the callback may
        // refill that slot at once.
        memset(&module->ring[module->read_index], 0, sizeof(entry));
        module->read_index = (module->read_index + 1) % MODULE_RING_CAPACITY;
        sif_mutex_unlock(module->ring_mutex);
        // apply_change runs outside the mutex so the callback is not blocked while devices are
        // created, reconnected or reset.
        if (module->pris != nullptr) {
            apply_change(module, &entry);
        }
        // wake is raised once for each report taken from the ring, whether or not pris was set.
        transport_signal_raise(module->wake);
    }
}
