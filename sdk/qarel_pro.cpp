// The qarel_pro_ life cycle, the argument check every entry point makes and
// the global queries: versions, system time, tracker lookup, properties,
// logging and stream errors.
#include "qarel_pro.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "data_streams.h"
#include "diagnostics.h"
#include "eyetracker.h"
#include "eyetrackerbrowser.h"
#include "firmware_upgrade.h"
#include "qarel_pro_internal.h"
#include "settings.h"
#include "stream.h"
#include "time_synchronization.h"

// Set by initialize, read by other modules such as the local browser's enumeration, and reset to
// null by terminate before the jobs close and in a forked child; it is also null while initialised
// when the API could not be created.
std::atomic<qarel_api_t*> ol_api_context = nullptr;

namespace {

// Atomic: log lines of other threads read it for their time stamps.
std::atomic<int> qarel_pro_initialized = 0;
// Milliseconds from get_time_ms taken at the end of the last initialize; find_all_eyetrackers
// measures its discovery grace period from it.
uint64_t initialize_time = 0;
// Set in a forked child of a process that initialised the SDK: the SDK's
// threads stayed in the parent and any of its locks may have been held by
// one of them at the fork. The child neither uses nor terminates that SDK;
// its own initialisation lets go of it first and starts afresh.
std::atomic<bool> inherited{false};

// Copied as it is by qarel_pro_get_sdk_version, in the same major, minor, revision, build order
// that get_ol_api_version fills.
constexpr QarelProSDKVersion SDK_VERSION = {1, 10, 1, 25};
// How long after initialize find_all_eyetrackers holds back its answer.
constexpr uint64_t DISCOVERY_GRACE_MS = 2000;
// Passed to qarel_api_create so that the client library's log output goes through
// ostrel_log_callback.
const qarel_custom_log_t custom_log = {nullptr, ostrel_log_callback};

// 10 when the record or one of the first count pointers is NULL.
QarelProStatus check_eyetracker(const QarelProEyeTracker* tracker, int count, ...) {
    // A null record fails before the variadic list is opened, so the pointers are then not read at
    // all.
    if (tracker == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    va_list pointers;
    va_start(pointers, count);
    QarelProStatus status = QAREL_PRO_STATUS_OK;
    // All count arguments are read even after one failed, so va_arg and va_end stay matched to
    // what was passed; callers must pass exactly count pointers already converted to const void*,
    // as check_device_call and as_pointer do.
    for (int i = 0; i < count; ++i) {
        if (va_arg(pointers, const void*) == nullptr) status = QAREL_PRO_STATUS_INVALID_PARAMETER;
    }
    va_end(pointers);
    return status;
}

// Runs in the child inside fork: it only sets flags.
void after_fork_in_child() {
    // With the flag at 0 every entry point answers not initialised in the child, and the child's
    // own initialize runs instead of answering already initialised.
    qarel_pro_initialized = 0;
    ol_api_context = nullptr;
    inherited = true;
}

// Called only by initialize, in a child that inherited an SDK, before any module is opened again.
void forget_inherited_sdk() {
    eyetracker_jobs_forget();
    eyetrackercache_forget();
    eye_image_stream_forget();
    external_signal_stream_forget();
    time_synchronization_forget();
    time_synchronization_data_stream_forget();
    qarel_pro_internal_forget();
    stream_pump_forget();
    subscription_forget();
}

}  // namespace

QarelProStatus qarel_pro_initialize() {
    // The static local registers the fork handler once per process, on the first call, whatever
    // that call returns afterwards; the result is kept only to make the registration run once.
    static const bool fork_handled = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    (void)fork_handled;
    // A second initialize without terminate changes nothing; in a forked child the handler cleared
    // the flag, so the call goes on.
    if (qarel_pro_initialized != 0) return QAREL_PRO_STATUS_ALREADY_INITIALIZED;
    // exchange reads and clears the flag in one step, so only the first initialize in the child
    // forgets the inherited state.
    if (inherited.exchange(false)) forget_inherited_sdk();
    qarel_api_t* api = nullptr;
    qarel_error_t created = qarel_api_create(&api, nullptr, &custom_log);
    // A failed create leaves the context null, yet every module below is still opened and the SDK
    // is marked initialised; the failure shows only in the returned status.
    if (created != QAREL_ERROR_NO_ERROR) api = nullptr;
    ol_api_context = api;
    // The job module receives the same context; at terminate eyetracker_jobs_close returns the
    // status of destroying it.
    eyetracker_jobs_open(api);
    eyetrackercache_open();
    // Stream modules and time synchronisation come before the internals,
    // the pump, diagnostics and subscription registries and discovery after.
    // Data stream and eye image modules.
    gaze_data_stream_initialize();
    user_position_guide_stream_initialize();
    hmd_gaze_data_stream_initialize();
    external_signal_stream_initialize();
    notification_stream_initialize();
    eye_image_stream_initialize();
    eye_openness_stream_initialize();
    time_synchronization_initialize();
    time_synchronization_data_stream_initialize();
    qarel_pro_internal_initialize();
    stream_pump_initialize();
    diagnostics_initialize();
    subscription_initialize();
    // Discovery last: what it finds needs everything above.
    eyetrackerbrowser_initialize();
    // Taken after discovery has started, so the grace period in find_all_eyetrackers counts from
    // the moment the browsers are running.
    initialize_time = get_time_ms();
    // Set last, so an entry point that reads 1 comes after every module above was opened.
    qarel_pro_initialized = 1;
    // 0 on success; otherwise the converted client-library error, although the SDK now counts as
    // initialised and terminate is needed before another initialize.
    return convert_ol_error_code(created);
}

QarelProStatus qarel_pro_terminate() {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    // It joins the very threads that call back.
    if (on_callback_thread()) return QAREL_PRO_STATUS_OL_CALLBACK_IN_PROGRESS;
    // Discovery first: it would fill the cache again as it is cleared.
    eyetrackerbrowser_terminate();
    // The cache is cleared before any stream module terminates, which is what lets the stream
    // modules below assume every tracker has released its entries.
    eyetrackercache_clear();
    // Data stream and eye image modules: every tracker has released its entries.
    gaze_data_stream_terminate();
    user_position_guide_stream_terminate();
    hmd_gaze_data_stream_terminate();
    external_signal_stream_terminate();
    notification_stream_terminate();
    eye_image_stream_terminate();
    eye_openness_stream_terminate();
    // Subscriptions go before the stream pump and diagnostics; the two time synchronisation
    // modules close after them in the reverse of their opening order, data stream first.
    subscription_terminate();
    stream_pump_terminate();
    diagnostics_terminate();
    time_synchronization_data_stream_terminate();
    time_synchronization_terminate();
    // Stream error callbacks are dropped here, so a later initialize starts without any.
    clear_stream_error_callbacks();
    // Jobs that the records gave up (connects, devices being destroyed) may
    // still run in the API context: the last of them destroys it.
    ol_api_context = nullptr;
    // The status of destroying the API context, which terminate hands back after the remaining
    // steps.
    qarel_error_t destroyed = eyetracker_jobs_close();
    // The internals close after the jobs, although initialize opened them before the pump and the
    // other registries.
    qarel_pro_internal_terminate();
    // Cleared last, so a concurrent initialize keeps answering already initialised until every
    // module has closed.
    qarel_pro_initialized = 0;
    return convert_ol_error_code(destroyed);
}

// Works without initialize: it copies the constant only.
QarelProStatus qarel_pro_get_sdk_version(QarelProSDKVersion* version) {
    if (version == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    *version = SDK_VERSION;
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus qarel_pro_get_ol_api_version(QarelProSDKVersion* version) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    if (version == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    // ol starts zeroed and *version is written whatever the call returns, so the numbers mean
    // something only when the returned status is 0.
    qarel_api_version_t ol{};
    qarel_error_t error = qarel_get_api_version(&ol);
    *version = {ol.major, ol.minor, ol.revision, ol.build};
    return convert_ol_error_code(error);
}

QarelProStatus qarel_pro_get_system_time_stamp(int64_t* time_stamp_us) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    if (time_stamp_us == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    // The clock is read through ol_api_context, in microseconds as the parameter name gives.
    return convert_ol_error_code(qarel_system_clock(ol_api_context, time_stamp_us));
}

QarelProStatus qarel_pro_find_all_eyetrackers(QarelProEyeTracker** eyetrackers, size_t capacity,
                                             uint64_t* count) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    // Only count is required; eyetrackers and capacity go to the cache as they are given.
    if (count == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    // The first polls of discovery and the first connection checks get
    // their time before anyone is told what was found.
    uint64_t since = get_time_ms() - initialize_time;
    // since is unsigned: a call 500 ms after initialize sleeps 2000 - 500 = 1500 ms, while a call
    // 2000 ms or more after it does not wait at all.
    if (since < DISCOVERY_GRACE_MS) sleep_ms(static_cast<int>(DISCOVERY_GRACE_MS - since));
    // Once past the checks the call answers OK; how many trackers there are comes back in count.
    eyetrackercache_get_eyetrackers(eyetrackers, capacity, count);
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus qarel_pro_get_eyetracker(const char* address, QarelProEyeTracker** eyetracker) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    if (address == nullptr || eyetracker == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    *eyetracker = nullptr;
    // No address is longer; the record could never be found again.
    if (strnlen(address, QAREL_PRO_PROPERTY_SIZE) > QAREL_PRO_PROPERTY_SIZE - 1) {
        // strnlen stops at the size, so the length exceeds size minus one only when no terminator
        // lies within the first QAREL_PRO_PROPERTY_SIZE bytes; an address of size minus one
        // characters still passes with its terminator.
        return QAREL_PRO_STATUS_INVALID_PARAMETER;
    }
    // Tested after the argument checks, so bad arguments are reported as such even from a callback
    // thread.
    if (on_callback_thread()) return QAREL_PRO_STATUS_OL_CALLBACK_IN_PROGRESS;
    // A record that meets its device's own record at another address leaves
    // the cache for it; the address then answers with that record, and so
    // does this lookup, as every later one would.
    constexpr int ROUNDS = 2;
    // Each round overwrites status; if the second round also finds the record retired, the loop
    // ends with that round's status and *eyetracker left null.
    int status = QAREL_PRO_STATUS_FATAL_ERROR;
    for (int round = 0; round < ROUNDS; ++round) {
        QarelProEyeTracker* tracker = nullptr;
        // Holding the record keeps it in the cache while it is brought up; any failure to hold is
        // returned at once, with *eyetracker still null.
        if (QarelProStatus held = eyetrackercache_hold(address, &tracker); held != QAREL_PRO_STATUS_OK) return held;
        // Resetting the status before ensure_initialized makes the status read next come from this
        // attempt rather than from an earlier lookup of the same record.
        eyetracker_set_status(tracker, QAREL_PRO_STATUS_UNINITIALIZED);
        eyetracker_ensure_initialized(tracker);
        status = eyetracker_get_status(tracker);
        // Letting go reports what became of the record while it was held: closed by terminate,
        // retired in favour of its device's other record, or still cached.
        eyetrackercache_held_t held = eyetrackercache_let_go(tracker);
        // Terminate frees the record once nobody waits on it.
        if (held == EYETRACKERCACHE_CLOSED) return QAREL_PRO_STATUS_NOT_INITIALIZED;
        // Retired: the second round holds the same address again, which now answers with the
        // device's other record.
        if (held == EYETRACKERCACHE_RETIRED) continue;
        // A record answering 0 has connected and so is never retired.
        if (status == QAREL_PRO_STATUS_OK) *eyetracker = tracker;
        // Any status other than retired ends the lookup; only status 0 hands the record to the
        // caller.
        break;
    }
    return static_cast<QarelProStatus>(status);
}

QarelProStatus qarel_pro_get_property(QarelProEyeTracker* eyetracker, QarelProProperty property, char* value) {
    // Only properties 0 to 5 are accepted; value must have room for whatever
    // eyetracker_get_property writes.
    if (eyetracker == nullptr || value == nullptr || property < 0 || property > 5) {
        return QAREL_PRO_STATUS_INVALID_PARAMETER;
    }
    eyetracker_get_property(eyetracker, property, value);
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus qarel_pro_get_capabilities(QarelProEyeTracker* eyetracker, QarelProCapabilities* capabilities) {
    if (eyetracker == nullptr || capabilities == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    // The record fills the capabilities itself, so once both pointers are given the answer is
    // always OK.
    eyetracker_get_capabilities(eyetracker, capabilities);
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus qarel_pro_logging_subscribe(QarelProLoggingCallback callback) {
    if (callback == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    // Returns set_logger's own status.
    return set_logger(callback);
}

QarelProStatus qarel_pro_logging_unsubscribe() {
    // Clearing goes through set_logger with null, which subscribe refuses; its status is not
    // passed on.
    set_logger(nullptr);
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus qarel_pro_report_stream_error(QarelProEyeTracker* eyetracker, const char* message) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    // One pointer to check: the message.
    if (QarelProStatus status = check_eyetracker(eyetracker, 1, message); status != QAREL_PRO_STATUS_OK) return status;
    // A user report goes out with status OK and the user source.
    report_stream_error(eyetracker, QAREL_PRO_STATUS_OK, QAREL_PRO_STREAM_ERROR_SOURCE_USER, message);
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus qarel_pro_subscribe_to_stream_errors(QarelProEyeTracker* eyetracker,
                                                    QarelProStreamErrorCallback callback, void* user_data) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    // The callback is converted to const void* only so that check_eyetracker can test it for null.
    if (QarelProStatus status = check_eyetracker(eyetracker, 1, reinterpret_cast<const void*>(callback));
        status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // Callbacks are kept per tracker; clear_stream_error_callbacks drops all of them at terminate.
    return add_stream_error_callback(eyetracker, callback, user_data);
}

QarelProStatus qarel_pro_unsubscribe_from_stream_errors(QarelProEyeTracker* eyetracker,
                                                        QarelProStreamErrorCallback callback) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    if (QarelProStatus status = check_eyetracker(eyetracker, 1, reinterpret_cast<const void*>(callback));
        status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // Unsubscribing needs the callback too, so a null callback fails before the registry is
    // searched.
    return remove_stream_error_callback(eyetracker, callback);
}

// Time synchronisation data.

QarelProStatus qarel_pro_subscribe_to_time_synchronization_data(QarelProEyeTracker* eyetracker,
                                                                QarelProTimeSynchronizationDataCallback callback,
                                                                void* user_data) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    if (QarelProStatus status = check_eyetracker(eyetracker, 1, reinterpret_cast<const void*>(callback));
        status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // Time synchronisation data goes to its own stream module, which terminate closes before time
    // synchronisation itself.
    return time_synchronization_data_stream_subscribe(eyetracker, callback, user_data);
}

QarelProStatus qarel_pro_unsubscribe_from_time_synchronization_data(QarelProEyeTracker* eyetracker,
                                                                    QarelProTimeSynchronizationDataCallback callback) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    if (QarelProStatus status = check_eyetracker(eyetracker, 1, reinterpret_cast<const void*>(callback));
        status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return time_synchronization_data_stream_unsubscribe(eyetracker, callback);
}

// Data streams and eye images: each subscription is recorded at once and made
// on the device later, on the tracker's task thread.

namespace {

// Unlike check_device_call it always tests exactly one pointer, the callback; user_data is never
// checked.
QarelProStatus check_subscription(const QarelProEyeTracker* tracker, const void* callback) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    return check_eyetracker(tracker, 1, callback);
}

template <typename Callback>
const void* as_pointer(Callback callback) {
    // Turns any callback type into const void*, the type check_eyetracker reads from its variadic
    // list.
    return reinterpret_cast<const void*>(callback);
}

}  // namespace

QarelProStatus qarel_pro_subscribe_to_gaze_data(QarelProEyeTracker* eyetracker, QarelProGazeDataCallback callback,
                                                void* user_data) {
    // The plain form subscribes with null meta data and leaves all checks to the _full form.
    return qarel_pro_subscribe_to_gaze_data_full(eyetracker, callback, user_data, nullptr);
}

QarelProStatus qarel_pro_subscribe_to_gaze_data_full(QarelProEyeTracker* eyetracker,
                                                     QarelProGazeDataCallback callback, void* user_data,
                                                     const QarelProSubscriptionMetaData* meta_data) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // Meta data may be null and is passed on unchecked.
    return gaze_data_stream_subscribe(eyetracker, callback, user_data, meta_data);
}

QarelProStatus qarel_pro_unsubscribe_from_gaze_data(QarelProEyeTracker* eyetracker,
                                                    QarelProGazeDataCallback callback) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // Unsubscribing checks the callback for null as well, so a null callback fails here before the
    // stream module is asked.
    return gaze_data_stream_unsubscribe(eyetracker, callback);
}

QarelProStatus qarel_pro_subscribe_to_user_position_guide(QarelProEyeTracker* eyetracker,
                                                          QarelProUserPositionGuideCallback callback,
                                                          void* user_data) {
    // Same pattern as gaze data: null meta data, with the checks done in the _full form.
    return qarel_pro_subscribe_to_user_position_guide_full(eyetracker, callback, user_data, nullptr);
}

QarelProStatus qarel_pro_subscribe_to_user_position_guide_full(QarelProEyeTracker* eyetracker,
                                                               QarelProUserPositionGuideCallback callback,
                                                               void* user_data,
                                                               const QarelProSubscriptionMetaData* meta_data) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return user_position_guide_stream_subscribe(eyetracker, callback, user_data, meta_data);
}

QarelProStatus qarel_pro_unsubscribe_from_user_position_guide(QarelProEyeTracker* eyetracker,
                                                              QarelProUserPositionGuideCallback callback) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return user_position_guide_stream_unsubscribe(eyetracker, callback);
}

QarelProStatus qarel_pro_subscribe_to_hmd_gaze_data(QarelProEyeTracker* eyetracker,
                                                    QarelProHMDGazeDataCallback callback, void* user_data) {
    // Same pattern again: the plain form adds null meta data.
    return qarel_pro_subscribe_to_hmd_gaze_data_full(eyetracker, callback, user_data, nullptr);
}

QarelProStatus qarel_pro_subscribe_to_hmd_gaze_data_full(QarelProEyeTracker* eyetracker,
                                                         QarelProHMDGazeDataCallback callback, void* user_data,
                                                         const QarelProSubscriptionMetaData* meta_data) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return hmd_gaze_data_stream_subscribe(eyetracker, callback, user_data, meta_data);
}

QarelProStatus qarel_pro_unsubscribe_from_hmd_gaze_data(QarelProEyeTracker* eyetracker,
                                                        QarelProHMDGazeDataCallback callback) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return hmd_gaze_data_stream_unsubscribe(eyetracker, callback);
}

QarelProStatus qarel_pro_subscribe_to_eye_openness(QarelProEyeTracker* eyetracker,
                                                   QarelProEyeOpennessDataCallback callback, void* user_data) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // Eye openness, external signals, notifications and eye images have no _full form and take no
    // meta data.
    return eye_openness_stream_subscribe(eyetracker, callback, user_data);
}

QarelProStatus qarel_pro_unsubscribe_from_eye_openness(QarelProEyeTracker* eyetracker,
                                                       QarelProEyeOpennessDataCallback callback) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return eye_openness_stream_unsubscribe(eyetracker, callback);
}

QarelProStatus qarel_pro_subscribe_to_external_signal_data(QarelProEyeTracker* eyetracker,
                                                           QarelProExternalSignalDataCallback callback,
                                                           void* user_data) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return external_signal_stream_subscribe(eyetracker, callback, user_data);
}

QarelProStatus qarel_pro_unsubscribe_from_external_signal_data(QarelProEyeTracker* eyetracker,
                                                               QarelProExternalSignalDataCallback callback) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return external_signal_stream_unsubscribe(eyetracker, callback);
}

QarelProStatus qarel_pro_subscribe_to_notifications(QarelProEyeTracker* eyetracker,
                                                    QarelProNotificationCallback callback, void* user_data) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return notification_stream_subscribe(eyetracker, callback, user_data);
}

QarelProStatus qarel_pro_unsubscribe_from_notifications(QarelProEyeTracker* eyetracker,
                                                        QarelProNotificationCallback callback) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return notification_stream_unsubscribe(eyetracker, callback);
}

QarelProStatus qarel_pro_subscribe_to_eye_image(QarelProEyeTracker* eyetracker, QarelProEyeImageCallback callback,
                                                void* user_data) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return eye_image_stream_subscribe(eyetracker, callback, user_data);
}

QarelProStatus qarel_pro_unsubscribe_from_eye_image(QarelProEyeTracker* eyetracker,
                                                    QarelProEyeImageCallback callback) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return eye_image_stream_unsubscribe(eyetracker, callback);
}

QarelProStatus qarel_pro_subscribe_to_eye_image_as_gif(QarelProEyeTracker* eyetracker,
                                                       QarelProEyeImageAsGifCallback callback, void* user_data) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // The GIF subscription is a separate entry in the eye image module from the plain one, with
    // its own unsubscribe.
    return eye_image_stream_subscribe_as_gif(eyetracker, callback, user_data);
}

QarelProStatus qarel_pro_unsubscribe_from_eye_image_as_gif(QarelProEyeTracker* eyetracker,
                                                           QarelProEyeImageAsGifCallback callback) {
    if (QarelProStatus status = check_subscription(eyetracker, as_pointer(callback)); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return eye_image_stream_unsubscribe_as_gif(eyetracker, callback);
}

// Device settings and calibration: the check, then one step on the
// tracker's task thread.

namespace {

template <typename... Pointers>
QarelProStatus check_device_call(const QarelProEyeTracker* tracker, Pointers... pointers) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    // The number of pointers becomes the count: check_device_call(t, count) turns into
    // check_eyetracker(t, 1, count), and check_device_call(t) into check_eyetracker(t, 0), which
    // tests the record only.
    return check_eyetracker(tracker, static_cast<int>(sizeof...(pointers)), static_cast<const void*>(pointers)...);
}

}  // namespace

QarelProStatus qarel_pro_get_all_gaze_output_frequencies(QarelProEyeTracker* eyetracker, float* frequencies,
                                                         int capacity, int* count) {
    // Only count is checked; frequencies may come with any capacity and is passed on as given.
    if (QarelProStatus status = check_device_call(eyetracker, count); status != QAREL_PRO_STATUS_OK) return status;
    *count = 0;
    // count was set to 0 just before, and the settings module writes the final number.
    return settings_get_all_gaze_output_frequencies(eyetracker, frequencies, capacity, count);
}

QarelProStatus qarel_pro_get_gaze_output_frequency(QarelProEyeTracker* eyetracker, float* frequency) {
    if (QarelProStatus status = check_device_call(eyetracker, frequency); status != QAREL_PRO_STATUS_OK) return status;
    return settings_get_gaze_output_frequency(eyetracker, frequency);
}

QarelProStatus qarel_pro_set_gaze_output_frequency(QarelProEyeTracker* eyetracker, float frequency) {
    // Only the tracker is checked; the frequency is passed on unchecked.
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    return settings_set_gaze_output_frequency(eyetracker, frequency);
}

QarelProStatus qarel_pro_get_all_eye_tracking_modes(QarelProEyeTracker* eyetracker, QarelProEyeTrackingMode* modes,
                                                    int capacity, int* count) {
    if (QarelProStatus status = check_device_call(eyetracker, count); status != QAREL_PRO_STATUS_OK) return status;
    *count = 0;
    return settings_get_all_eye_tracking_modes(eyetracker, modes, capacity, count);
}

QarelProStatus qarel_pro_get_eye_tracking_mode(QarelProEyeTracker* eyetracker, char* mode) {
    // mode receives the current mode as text; only the pointer is checked here.
    if (QarelProStatus status = check_device_call(eyetracker, mode); status != QAREL_PRO_STATUS_OK) return status;
    return settings_get_eye_tracking_mode(eyetracker, mode);
}

QarelProStatus qarel_pro_set_eye_tracking_mode(QarelProEyeTracker* eyetracker, const char* mode) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    return settings_set_eye_tracking_mode(eyetracker, mode);
}

QarelProStatus qarel_pro_get_display_area(QarelProEyeTracker* eyetracker, QarelProDisplayArea* display_area) {
    if (QarelProStatus status = check_device_call(eyetracker, display_area); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // The display area is read on the tracker's task thread like every settings call below.
    return settings_get_display_area(eyetracker, display_area);
}

QarelProStatus qarel_pro_get_display_area_coordinates(QarelProEyeTracker* eyetracker,
                                                      QarelProDisplayAreaCoordinates* coordinates) {
    if (QarelProStatus status = check_device_call(eyetracker, coordinates); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return settings_get_display_area_coordinates(eyetracker, coordinates);
}

QarelProStatus qarel_pro_set_display_area_coordinates(QarelProEyeTracker* eyetracker,
                                                      const QarelProDisplayAreaCoordinates* coordinates) {
    if (QarelProStatus status = check_device_call(eyetracker, coordinates); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // Both the tracker and the new coordinates must be given; their values are left to the
    // settings module.
    return settings_set_display_area_coordinates(eyetracker, coordinates);
}

QarelProStatus qarel_pro_get_track_box(QarelProEyeTracker* eyetracker, QarelProTrackBox* track_box) {
    if (QarelProStatus status = check_device_call(eyetracker, track_box); status != QAREL_PRO_STATUS_OK) return status;
    return settings_get_track_box(eyetracker, track_box);
}

QarelProStatus qarel_pro_get_hmd_lens_configuration(QarelProEyeTracker* eyetracker,
                                                    QarelProHMDLensConfiguration* lens_configuration) {
    if (QarelProStatus status = check_device_call(eyetracker, lens_configuration); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return settings_get_hmd_lens_configuration(eyetracker, lens_configuration);
}

QarelProStatus qarel_pro_set_hmd_lens_configuration(QarelProEyeTracker* eyetracker,
                                                    const QarelProHMDLensConfiguration* lens_configuration) {
    if (QarelProStatus status = check_device_call(eyetracker, lens_configuration); status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // Both the tracker and the configuration must be given before the settings module is asked.
    return settings_set_hmd_lens_configuration(eyetracker, lens_configuration);
}

QarelProStatus qarel_pro_set_device_name(QarelProEyeTracker* eyetracker, const char* name) {
    // name must be given; its length is left to the settings module.
    if (QarelProStatus status = check_device_call(eyetracker, name); status != QAREL_PRO_STATUS_OK) return status;
    return settings_set_device_name(eyetracker, name);
}

QarelProStatus qarel_pro_get_state_string(QarelProEyeTracker* eyetracker, int state, char* text) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    // Only the tracker is checked; state and text are passed through as they are.
    return settings_get_state_string(eyetracker, state, text);
}

QarelProStatus qarel_pro_get_geometry_mounting(QarelProEyeTracker* eyetracker, QarelProGeometryMounting* mounting) {
    if (QarelProStatus status = check_device_call(eyetracker, mounting); status != QAREL_PRO_STATUS_OK) return status;
    return settings_get_geometry_mounting(eyetracker, mounting);
}

QarelProStatus qarel_pro_calibration_enter_calibration_mode(QarelProEyeTracker* eyetracker) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    // Entering calibration mode is one step on the tracker's task thread, like the settings calls.
    return calibration_enter_calibration_mode(eyetracker);
}

QarelProStatus qarel_pro_calibration_leave_calibration_mode(QarelProEyeTracker* eyetracker) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    return calibration_leave_calibration_mode(eyetracker);
}

QarelProStatus qarel_pro_calibration_compute_and_apply(QarelProEyeTracker* eyetracker) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    return calibration_compute_and_apply(eyetracker);
}

QarelProStatus qarel_pro_monocular_calibration_compute_and_apply(QarelProEyeTracker* eyetracker, int* calibrated_eyes) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    // calibrated_eyes is passed through as it is.
    return calibration_monocular_compute_and_apply(eyetracker, calibrated_eyes);
}

QarelProStatus qarel_pro_screen_based_calibration_collect_data(QarelProEyeTracker* eyetracker, float x, float y) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    // The point is passed as given; no range check is made here.
    return screen_based_calibration_collect_data(eyetracker, x, y);
}

QarelProStatus qarel_pro_screen_based_calibration_discard_data(QarelProEyeTracker* eyetracker, float x, float y) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    return screen_based_calibration_discard_data(eyetracker, x, y);
}

QarelProStatus qarel_pro_screen_based_monocular_calibration_collect_data(QarelProEyeTracker* eyetracker,
                                                                         int selected_eye, int* collected_eyes,
                                                                         float x, float y) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    // selected_eye, collected_eyes and the point are passed through as they are.
    return screen_based_monocular_calibration_collect_data(eyetracker, selected_eye, collected_eyes, x, y);
}

QarelProStatus qarel_pro_screen_based_monocular_calibration_discard_data(QarelProEyeTracker* eyetracker,
                                                                         int selected_eye, float x, float y) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    return screen_based_monocular_calibration_discard_data(eyetracker, selected_eye, x, y);
}

QarelProStatus qarel_pro_hmd_based_calibration_collect_data(QarelProEyeTracker* eyetracker, float x, float y,
                                                            float z) {
    if (QarelProStatus status = check_device_call(eyetracker); status != QAREL_PRO_STATUS_OK) return status;
    // The HMD form takes a three-dimensional point; x, y and z go on as given.
    return hmd_based_calibration_collect_data(eyetracker, x, y, z);
}

QarelProStatus qarel_pro_screen_based_calibration_get_calibration_points(QarelProEyeTracker* eyetracker,
                                                                         QarelProCalibrationPoint* points,
                                                                         size_t capacity, size_t* count) {
    // The count is checked too: the caller learns it from the first call.
    if (QarelProStatus status = check_device_call(eyetracker, count); status != QAREL_PRO_STATUS_OK) return status;
    *count = 0;
    // count was set to 0 just before; points and capacity go to the calibration module as given.
    return calibration_get_calibration_result(eyetracker, points, capacity, count);
}

QarelProStatus qarel_pro_retrieve_calibration_data(QarelProEyeTracker* eyetracker, void* buffer, size_t capacity,
                                                   size_t* size) {
    // Only size must be given; buffer and capacity are passed on as they are.
    if (QarelProStatus status = check_device_call(eyetracker, size); status != QAREL_PRO_STATUS_OK) return status;
    *size = 0;
    // size starts at 0 and the calibration module writes the final value.
    return calibration_retrieve(eyetracker, buffer, capacity, size);
}

QarelProStatus qarel_pro_apply_calibration_data(QarelProEyeTracker* eyetracker, const void* data, size_t size) {
    // data must be given; size is passed on without a check.
    if (QarelProStatus status = check_device_call(eyetracker, data); status != QAREL_PRO_STATUS_OK) return status;
    return calibration_apply(eyetracker, data, size);
}

// Diagnostics package and firmware upgrade.

QarelProStatus qarel_pro_get_diagnostics_package(QarelProEyeTracker* eyetracker, QarelProDiagnosticsPackage* package) {
    // Unlike the device calls above, this one checks the package pointer with check_eyetracker
    // directly.
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    if (QarelProStatus status = check_eyetracker(eyetracker, 1, static_cast<const void*>(package));
        status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    return get_diagnostics_package(eyetracker, package);
}

QarelProStatus qarel_pro_upgrade_firmware(QarelProEyeTracker* eyetracker, const void* package, size_t package_size,
                                          const char* library_directory) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    // A package of no bytes counts as missing.
    if (QarelProStatus status = check_eyetracker(eyetracker, 2, package, package_size != 0 ? package : nullptr);
        status != QAREL_PRO_STATUS_OK) {
        // Either null pointer, or a size of 0, answers invalid parameter.
        return status;
    }
    // library_directory is passed on unchecked, null included.
    return firmware_upgrade_do_upgrade(eyetracker, package, package_size, library_directory);
}

QarelProStatus qarel_pro_check_firmware_package_compatibility(QarelProEyeTracker* eyetracker, const void* package,
                                                              size_t package_size,
                                                              QarelProFirmwareCompatibility* result,
                                                              const char* library_directory) {
    if (qarel_pro_initialized == 0) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    // Three pointers: package, package again or null when the size is 0, and result; a package
    // given with size 0 becomes check_eyetracker(t, 3, package, nullptr, result), which answers
    // invalid parameter.
    if (QarelProStatus status = check_eyetracker(eyetracker, 3, package, package_size != 0 ? package : nullptr,
                                                 static_cast<const void*>(result));
        status != QAREL_PRO_STATUS_OK) {
        return status;
    }
    // library_directory is passed on unchecked, as for the upgrade.
    return firmware_upgrade_check_package_compatibility(eyetracker, package, package_size, result,
                                                        library_directory);
}
