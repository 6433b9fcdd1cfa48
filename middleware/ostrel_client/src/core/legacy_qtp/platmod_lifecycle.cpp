// Start and stop of the platform module: its locks, the tracker connection,
// the local services link and the device report.
#include <array>
#include <cfloat>
#include <cstring>

#include "platmod_internal.h"

namespace {

constexpr const char* UNIT = "platmod_legacy";

// Forwards the tracker's allocations to the caller's allocator. The user_data here is the platmod
// placed in the tracker_custom_alloc_t that connect_tracker builds, so both hooks reach
// alloc_user_data through it.
void* forward_alloc(void* user_data, size_t size) {
    auto* platmod = static_cast<platmod_t*>(user_data);
    return platmod->alloc(platmod->alloc_user_data, size);
}

void forward_free(void* user_data, void* block) {
    auto* platmod = static_cast<platmod_t*>(user_data);
    platmod->free(platmod->alloc_user_data, block);
}

}  // namespace

// Maps a tracker create failure to the module's errors. A firmware that does not respond counts as
// a failed connection, like a refused link, and any code not listed becomes an internal error.
platmod_error_t platmod_from_tracker_create_error(tracker_error_t error) {
    switch (error) {
    case TRACKER_ERROR_INVALID_PARAMETER: return PLATMOD_ERROR_INVALID_PARAMETER;
    case TRACKER_ERROR_CONNECTION_FAILED:
    case TRACKER_ERROR_FIRMWARE_NO_RESPONSE: return PLATMOD_ERROR_CONNECTION_FAILED;
    default: return PLATMOD_ERROR_INTERNAL;
    }
}

// Does the same for the services link. A buffer too small reports the service as not available, a
// time-out as a failed connection, and anything else as internal.
platmod_error_t platmod_from_services_init_error(services_error_t error) {
    switch (error) {
    case SERVICES_ERROR_BUFFER_TOO_SMALL: return PLATMOD_ERROR_NOT_AVAILABLE;
    case SERVICES_ERROR_CONNECTION_FAILED:
    case SERVICES_ERROR_TIMED_OUT: return PLATMOD_ERROR_CONNECTION_FAILED;
    default: return PLATMOD_ERROR_INTERNAL;
    }
}

namespace {

// Every mutex of the module, each from its context's pool.
std::array<sif_mutex**, PLATMOD_MUTEX_COUNT> module_mutexes(platmod_t* platmod) {
    return {&platmod->data_mutex, &platmod->subscriber_mutex, &platmod->state_mutex, &platmod->gaze_mutex};
}

// Builds the lock context inside the module's own sif_memory, sized for PLATMOD_MUTEX_COUNT
// mutexes, then one mutex for each entry of module_mutexes. On a failure it returns false and
// leaves any mutexes already made in place; platmod_stop destroys every one that is not null.
bool make_locks(platmod_t* platmod) {
    platmod->sif =
        sif_context_create(PLATMOD_MUTEX_COUNT, 0, 0, platmod->sif_memory, sizeof(platmod->sif_memory));
    if (platmod->sif == nullptr) return false;
    for (sif_mutex** mutex : module_mutexes(platmod)) {
        *mutex = sif_mutex_create(platmod->sif);
        if (*mutex == nullptr) return false;
    }
    return true;
}

platmod_error_t connect_tracker(platmod_t* platmod) {
    tracker_config_t config{};
    memcpy(config.url, platmod->url, sizeof(config.url));
    config.user_data = platmod;
    config.gaze_callback = platmod_take_gaze;
    config.presence_callback = platmod_take_presence;
    config.image_callback = platmod_take_image;
    config.clean_ir_callback = platmod_take_clean_ir;
    config.wearable_callback = platmod_take_wearable;
    config.diagnostics_image_callback = platmod_take_diagnostics_image;
    config.digital_syncport_callback = platmod_take_syncport;
    config.notification_callback = platmod_take_notification;
    config.image_collection_callback = platmod_take_image_collection;
    config.custom_callback = platmod_take_custom;
    const tracker_custom_alloc_t alloc{platmod, forward_alloc, forward_free};
    // The caller's allocator is used only when both hooks are set. With either one missing, null
    // is passed and the tracker allocates on its own.
    const bool has_allocator = platmod->alloc != nullptr && platmod->free != nullptr;
    const logging_setup logging{platmod_tracker_log, nullptr, "legacy-tracker", platmod->api};

    tracker_t* tracker = nullptr;
    // The tracker keeps its state in the module's tracker_memory buffer. platmod_device_setup is
    // handed to the create together with the module as its argument.
    const tracker_error_t error =
        tracker_create(&tracker, &config, has_allocator ? &alloc : nullptr, logging, platmod->tracker_memory,
                       sizeof(platmod->tracker_memory), platmod_device_setup, platmod);
    if (error == TRACKER_ERROR_NO_ERROR) {
        platmod->tracker = tracker;
        return PLATMOD_ERROR_NO_ERROR;
    }
    // The post-connect callback may have kept a pointer to a tracker that the
    // failed create has already torn down; stop must not close it again.
    platmod->tracker = nullptr;
    const platmod_error_t result = platmod_from_tracker_create_error(error);
    PLATMOD_LOG_ERROR(platmod, UNIT, result);
    return result;
}

// The platmod_tracker_quiet scopes alive on this thread.
thread_local int tracker_quiet_depth = 0;

}  // namespace

// The quiet scopes nest. Each one raises a per-thread counter and its end lowers it, so tracker
// messages on this thread are dropped while any scope lives, and other threads keep logging.
platmod_tracker_quiet::platmod_tracker_quiet() { ++tracker_quiet_depth; }
platmod_tracker_quiet::~platmod_tracker_quiet() { --tracker_quiet_depth; }

void platmod_tracker_log(logging_level level, void* user_data, const char*, const char* message, logging_tag_list,
                         logging_metadata*) {
    if (tracker_quiet_depth > 0) return;
    // Levels in the range WARNING to TRACE pass unchanged, and any level outside it is logged as
    // an error. A null message is logged as an empty string.
    const logging_level kept = level >= LOGGING_LEVEL_WARNING && level <= LOGGING_LEVEL_TRACE ? level
                                                                                             : LOGGING_LEVEL_ERROR;
    internal_logf(static_cast<const qarel_api_t*>(user_data), kept, "%s", message != nullptr ? message : "");
}

platmod_error_t platmod_tell_report(platmod_t* platmod, platmod_device_change_kind_t kind) {
    // With no report callback, no report is built and the call succeeds.
    if (platmod->report_callback == nullptr) return PLATMOD_ERROR_NO_ERROR;
    // 44 KB: kept off the caller's stack.
    auto* report = static_cast<platmod_device_list_changed_data_t*>(
        internal_api_alloc(platmod->api, sizeof(platmod_device_list_changed_data_t)));
    if (report == nullptr) {
        PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_INTERNAL);
        return PLATMOD_ERROR_INTERNAL;
    }
    platmod_build_report(platmod, report);
    report->change_kind = kind;
    // The report is freed as soon as the callback returns, so a callback must copy anything it
    // wants to keep.
    platmod->report_callback(platmod, 0, report, platmod->report_user_data);
    internal_api_free(platmod->api, report);
    return PLATMOD_ERROR_NO_ERROR;
}

extern "C" {

platmod_error_t platmod_start(platmod_t* platmod, platmod_device_list_changed_fn callback, void* user_data,
                              int, platmod_logging_t logging) {
    // Logging is required because every failure below is reported through it.
    if (platmod == nullptr || logging.log == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    platmod->logging = logging;
    if (!make_locks(platmod)) {
        PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_INTERNAL);
        return PLATMOD_ERROR_INTERNAL;
    }
    platmod->last_presence = 0;
    // Starting at FLT_MAX puts the first valid gaze point beyond the foveated hysteresis, so that
    // point is always taken.
    platmod->foveated_x = FLT_MAX;
    platmod->foveated_y = FLT_MAX;
    // Until a display area has been read, positions pass unchanged rather
    // than through a zero matrix.
    platmod_identity_transform(platmod->view_matrix);

    platmod->report_callback = callback;
    platmod->report_user_data = user_data;
    const platmod_error_t connected = connect_tracker(platmod);
    // A failed connection returns before the services link is made, and no report is sent. The
    // locks stay until platmod_stop.
    if (connected != PLATMOD_ERROR_NO_ERROR) return connected;
    // The result of the services link is not looked at: the device is reported as added either
    // way.
    platmod_connect_services(platmod);
    return platmod_tell_report(platmod, PLATMOD_DEVICE_CHANGE_ADDED);
}

// Each resource is released only if it is present, and its pointer is then cleared. A second stop,
// or a stop after a failed start, therefore finds nothing left to release.
platmod_error_t platmod_stop(platmod_t* platmod) {
    if (platmod == nullptr) return PLATMOD_ERROR_NO_ERROR;
    // A link marked down still has its channels to close.
    if (platmod_services_initialised(platmod)) services_term(&platmod->services);
    platmod->services_initialised = false;
    platmod_set_services_up(platmod, false);
    if (platmod->tracker != nullptr) tracker_destroy(platmod->tracker);
    platmod->tracker = nullptr;

    // data_mutex is null when make_locks failed before creating it. In that case the rings are
    // emptied without the lock.
    if (platmod->data_mutex != nullptr) sif_mutex_lock(platmod->data_mutex);
    platmod_empty_rings(platmod);
    if (platmod->data_mutex != nullptr) sif_mutex_unlock(platmod->data_mutex);
    platmod_release(platmod, platmod->rings.camera_pixels);
    platmod_release(platmod, platmod->rings.clean_ir_pixels);
    platmod_release(platmod, platmod->rings.diagnostics_pixels);

    // The mutexes are destroyed after the rings are emptied under data_mutex. They also go before
    // the context, whose pool they came from.
    for (sif_mutex** mutex : module_mutexes(platmod)) {
        if (*mutex != nullptr) sif_mutex_destroy(*mutex);
        *mutex = nullptr;
    }
    if (platmod->sif != nullptr) sif_context_destroy(platmod->sif);
    platmod->sif = nullptr;
    return PLATMOD_ERROR_NO_ERROR;
}

}  // extern "C"
