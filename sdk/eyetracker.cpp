// One tracker record: identity, capabilities and status, its task thread,
// the periodic connection check and the call pattern on that thread.
#include "eyetracker.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "qarel.h"
#include "qarel_internal.h"
#include "qarel_pro_internal.h"
#include "subscription.h"

namespace {

struct call_record_t {
    QarelProEyeTracker* tracker;
    eyetracker_function_t function;
    eyetracker_no_context_function_t no_context_function;
    void* user_data;
    QarelProStatus status;
    bool free_on_completion;
};

}  // namespace

struct eyetracker_periodic_call_t {
    QarelProEyeTracker* tracker;
    eyetracker_function_t function;
    void* user_data;
    qarel_tasks_task_t* task;
};

namespace {

void queue_and_forget(QarelProEyeTracker* tracker, qarel_tasks_function_t fn, void* data) {
    qarel_tasks_task_t* task = qarel_tasks_task_add(tracker->context, fn, data);
    qarel_tasks_task_release(tracker->context, task);
}

// Runs fn on the task thread and waits for it.
void run_and_wait(QarelProEyeTracker* tracker, qarel_tasks_function_t fn, void* data) {
    qarel_tasks_task_t* task = qarel_tasks_task_add(tracker->context, fn, data);
    qarel_tasks_task_wait(task);
    qarel_tasks_task_release(tracker->context, task);
}

void destroy_eyetracker_context_task(void* data) {
    auto* tracker = static_cast<QarelProEyeTracker*>(data);
    // Going away: a request now would wait for a service that may have
    // stopped answering, and one that answers drops a closed link's
    // subscriptions itself. Nobody waits for the device to go.
    if (eyetracker_connect_closed(tracker)) {
        eyetracker_destroy_device(subscription_give_up_device(tracker));
    } else {
        subscription_destroy_context(tracker);
    }
}

void raise_notification(QarelProEyeTracker* tracker, QarelProNotificationType type) {
    QarelProNotification notification{};
    qarel_pro_get_system_time_stamp(&notification.system_time_stamp);
    notification.notification_type = type;
    report_notification(tracker, notification);
}

// A status that a failed attempt or a lost connection left.
bool failed(int status) { return status != QAREL_PRO_STATUS_OK && status != QAREL_PRO_STATUS_UNINITIALIZED; }

// The failure as the status it set, or 12 when it was superseded.
int published(QarelProEyeTracker* tracker, int failure, uint64_t asked) {
    return eyetracker_set_failure(tracker, failure, asked) ? failure : QAREL_PRO_STATUS_UNINITIALIZED;
}

// The log line, and the notification, of a check that connected or failed.
void report_check(QarelProEyeTracker* tracker, int before, int after, bool had_device) {
    std::string address = eyetracker_read_text(tracker, tracker->address);
    std::string serial = eyetracker_read_text(tracker, tracker->serial_number);
    std::string browser = eyetracker_read_text(tracker, tracker->browser_name);
    if (after == QAREL_PRO_STATUS_OK) {
        if (!browser.empty()) {
            log_message(QAREL_PRO_LOG_LEVEL_INFORMATION, "%s found and connected to %s (%s)", browser.c_str(),
                        address.c_str(), serial.c_str());
        } else {
            log_message(QAREL_PRO_LOG_LEVEL_INFORMATION, "Successfully connected to %s (%s)", address.c_str(),
                        serial.c_str());
        }
    } else if (before == QAREL_PRO_STATUS_UNINITIALIZED && !had_device) {
        if (!eyetracker_tell_failure(tracker)) return;
        if (!browser.empty()) {
            log_message(QAREL_PRO_LOG_LEVEL_ERROR, "%s failed to connect to eye tracker on %s Error: %s",
                        browser.c_str(), address.c_str(), convert_status_to_string(after));
        } else {
            log_message(QAREL_PRO_LOG_LEVEL_ERROR, "Failed to connect to %s Error: %s", address.c_str(),
                        convert_status_to_string(after));
        }
    } else if (tracker->lost == 0) {
        eyetracker_tell_failure(tracker);
        log_message(QAREL_PRO_LOG_LEVEL_ERROR, "Connection to eye tracker lost %s (%s) Error: %s", address.c_str(),
                    serial.c_str(), convert_status_to_string(after));
        raise_notification(tracker, QAREL_PRO_NOTIFICATION_CONNECTION_LOST);
    }
}

// The reads a connection check judges the device by, in order: each period
// it makes the first that the connection offers. Each reaches the device on
// every route, none is answered from a cache on the way, so a device that
// stops answering is found by the next check. The name comes first, for the
// record takes it; a device that offers none is asked for its gaze output
// frequency, which every legacy device's module lists, then its display
// area.
struct check_read_t {
    const char* what;  // as its refusal is told
    qarel_error_t (*read)(qarel_device_t* device, eyetracker_refresh_t* refresh);
};

qarel_error_t read_name(qarel_device_t* device, eyetracker_refresh_t* refresh) {
    return qarel_get_device_name(device, refresh->name);
}
qarel_error_t read_output_frequency(qarel_device_t* device, eyetracker_refresh_t*) {
    float hertz = 0;
    return qarel_get_output_frequency(device, &hertz);
}
qarel_error_t read_display_area(qarel_device_t* device, eyetracker_refresh_t*) {
    qarel_display_area_t area{};
    return qarel_get_display_area(device, &area);
}

constexpr size_t CHECK_READ_NAME = 0;
constexpr check_read_t CHECK_READS[] = {
    {"name", read_name},
    {"gaze output frequency", read_output_frequency},
    {"display area", read_display_area},
};
constexpr size_t CHECK_READ_COUNT = std::size(CHECK_READS);

// Told once for as long as the device refuses the check's read on one
// connection.
void report_read_refusal(QarelProEyeTracker* tracker, bool refused, size_t read) {
    if (refused && !tracker->check_read_refused) {
        std::string address = eyetracker_read_text(tracker, tracker->address);
        std::string serial = eyetracker_read_text(tracker, tracker->serial_number);
        log_message(QAREL_PRO_LOG_LEVEL_WARNING,
                    "Eye tracker %s (%s) refused to tell its %s; the connection stands and the %s is asked "
                    "again at each connection check",
                    address.c_str(), serial.c_str(), CHECK_READS[read].what, CHECK_READS[read].what);
    }
    tracker->check_read_refused = refused;
}

// Told once a connection: nothing the check could ask the device is offered
// on it.
void report_nothing_to_read(QarelProEyeTracker* tracker, size_t read) {
    if (read != CHECK_READ_COUNT || tracker->check_read == CHECK_READ_COUNT) return;
    std::string address = eyetracker_read_text(tracker, tracker->address);
    std::string serial = eyetracker_read_text(tracker, tracker->serial_number);
    log_message(QAREL_PRO_LOG_LEVEL_WARNING,
                "Eye tracker %s (%s) offers nothing the connection check can read on this connection; it stands, "
                "and a device that stops answering is found lost only when its link fails",
                address.c_str(), serial.c_str());
}

void check_connection(void* data) {
    auto* tracker = static_cast<QarelProEyeTracker*>(data);
    int before = eyetracker_get_status(tracker);
    // A connection this check found (it may have been asked for anew, or
    // found lost by the stream pump alone): failing now is its loss.
    qarel_device_t* device = tracker->device;
    bool had_device = device != nullptr;
    int after = eyetracker_update_device_info(tracker);
    // Superseded: the fresh attempt queued behind this check reports.
    if (after == QAREL_PRO_STATUS_UNINITIALIZED) return;
    // The device still answers on the connection it had, so what it refused
    // there may take now; a new connection has just asked for everything.
    if (after == QAREL_PRO_STATUS_OK && had_device && tracker->device == device) {
        subscription_retry_refused(tracker);
    }
    if (before != QAREL_PRO_STATUS_UNINITIALIZED && after == QAREL_PRO_STATUS_OK) return;
    // Nothing failed that is worth a line: the device answers through
    // another record, or the record is going away with the SDK.
    if (!eyetrackercache_is_retired(tracker) && !eyetracker_connect_closed(tracker)) {
        report_check(tracker, before, after, had_device);
    }
    if (after != QAREL_PRO_STATUS_OK && tracker->device != nullptr) {
        queue_and_forget(tracker, destroy_eyetracker_context_task, tracker);
    }
    tracker->lost = after;
}

void add_connection_check(QarelProEyeTracker* tracker) {
    tracker->connection_check =
        qarel_tasks_task_add_periodic(tracker->context, check_connection, tracker, EYETRACKER_CHECK_PERIOD_MS);
}

// Under the connection check mutex.
void remove_connection_check(QarelProEyeTracker* tracker) {
    if (tracker->connection_check == nullptr) return;
    qarel_tasks_task_remove(tracker->context, tracker->connection_check);
    qarel_tasks_task_wait(tracker->connection_check);
    qarel_tasks_task_release(tracker->context, tracker->connection_check);
    tracker->connection_check = nullptr;
}

void reset_connection_check_task(void* data) {
    auto* tracker = static_cast<QarelProEyeTracker*>(data);
    qarel_threads_mutex_lock(tracker->connection_check_mutex);
    if (!tracker->destroying) {
        remove_connection_check(tracker);
        add_connection_check(tracker);
    }
    qarel_threads_mutex_unlock(tracker->connection_check_mutex);
}

void eyetracker_call_task(void* data) {
    auto* call = static_cast<call_record_t*>(data);
    if (call->function != nullptr) {
        call->status = eyetracker_ensure_connected(call->tracker);
        if (call->status == QAREL_PRO_STATUS_OK) {
            call->status = call->function(call->tracker, &call->tracker->device, call->user_data);
        }
    } else {
        call->status = call->no_context_function(call->user_data);
    }
    if (call->free_on_completion) delete call;
}

QarelProStatus run_call(QarelProEyeTracker* tracker, call_record_t* call, int wait) {
    if (wait != 0 && on_callback_thread()) {
        delete call;
        return QAREL_PRO_STATUS_OL_CALLBACK_IN_PROGRESS;
    }
    call->free_on_completion = wait == 0;
    qarel_tasks_task_t* task = qarel_tasks_task_add(tracker->context, eyetracker_call_task, call);
    if (task == nullptr) {
        delete call;
        return QAREL_PRO_STATUS_FATAL_ERROR;
    }
    if (wait == 0) {
        qarel_tasks_task_release(tracker->context, task);
        return QAREL_PRO_STATUS_OK;
    }
    qarel_tasks_task_wait(task);
    qarel_tasks_task_release(tracker->context, task);
    QarelProStatus status = call->status;
    delete call;
    return status;
}

void periodic_call_task(void* data) {
    auto* call = static_cast<eyetracker_periodic_call_t*>(data);
    call->function(call->tracker, &call->tracker->device, call->user_data);
}

int protocol_of_address(const std::string& address) {
    if (address.find("prp") != std::string::npos) return EYETRACKER_PROTOCOL_PRP;
    if (address.find("tcp") != std::string::npos) return EYETRACKER_PROTOCOL_TCP;
    if (address.find("qtp") != std::string::npos) return EYETRACKER_PROTOCOL_QTP;
    return EYETRACKER_PROTOCOL_OTHER;
}

void copy_property(const std::string& value, char* buffer) {
    size_t length = value.size() < QAREL_PRO_PROPERTY_SIZE - 1 ? value.size() : QAREL_PRO_PROPERTY_SIZE - 1;
    std::memcpy(buffer, value.data(), length);
    buffer[length] = '\0';
}

// The capability bits in the order the device is asked; each question only
// while every one before succeeded.
enum class support_query { capability, stream, internal_stream, lens_writable };
struct capability_question_t {
    support_query query;
    int32_t selector;
    QarelProCapabilities bit;
};
constexpr capability_question_t CAPABILITY_QUESTIONS[] = {
    {support_query::capability, 0, QAREL_PRO_CAPABILITIES_CAN_SET_DISPLAY_AREA},
    {support_query::stream, 6, QAREL_PRO_CAPABILITIES_HAS_EXTERNAL_SIGNAL},
    {support_query::stream, 7, QAREL_PRO_CAPABILITIES_HAS_EYE_IMAGES},
    {support_query::stream, 5, QAREL_PRO_CAPABILITIES_HAS_GAZE_DATA},
    {support_query::stream, 10, QAREL_PRO_CAPABILITIES_HAS_HMD_GAZE_DATA},
    {support_query::stream, 9, QAREL_PRO_CAPABILITIES_HAS_HMD_GAZE_DATA},
    {support_query::capability, 1, QAREL_PRO_CAPABILITIES_CAN_DO_SCREEN_BASED_CALIBRATION},
    {support_query::capability, 4, QAREL_PRO_CAPABILITIES_CAN_DO_MONOCULAR_CALIBRATION},
    {support_query::capability, 2, QAREL_PRO_CAPABILITIES_CAN_DO_HMD_BASED_CALIBRATION},
    {support_query::internal_stream, 16, QAREL_PRO_CAPABILITIES_HAS_EYE_OPENNESS_DATA},
    {support_query::lens_writable, 0, QAREL_PRO_CAPABILITIES_HAS_HMD_LENS_CONFIG},
};

qarel_error_t ask(qarel_device_t* device, const capability_question_t& question, bool* yes) {
    qarel_supported_t supported = QAREL_NOT_SUPPORTED;
    int writable = 0;
    qarel_error_t error = QAREL_ERROR_NO_ERROR;
    switch (question.query) {
        case support_query::capability:
            error = qarel_capability_supported(device, question.selector, &supported);
            break;
        case support_query::stream:
            error = qarel_stream_supported(device, static_cast<qarel_stream_t>(question.selector), &supported);
            break;
        case support_query::internal_stream:
            error = qarel_internal_stream_supported(device, static_cast<qarel_internal_stream_t>(question.selector), &supported);
            break;
        case support_query::lens_writable:
            error = qarel_lens_configuration_writable(device, &writable);
            supported = writable != 0 ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED;
            break;
    }
    *yes = supported == QAREL_SUPPORTED;
    return error;
}


}  // namespace

QarelProEyeTracker* eyetracker_create_from_browser(const char* address, const char* browser_name, int name_flag) {
    auto* tracker = new (std::nothrow) QarelProEyeTracker{};
    if (tracker == nullptr) return nullptr;
    tracker->address = address != nullptr ? address : "";
    tracker->browser_name = browser_name != nullptr ? browser_name : "";
    tracker->name_flag = name_flag;
    tracker->status = QAREL_PRO_STATUS_UNINITIALIZED;
    tracker->rearm_pause_ms = EYETRACKER_REARM_FIRST_PAUSE_MS;
    tracker->running_protocol = EYETRACKER_PROTOCOL_OTHER;
    tracker->context = qarel_tasks_context_create();
    tracker->data_mutex = qarel_threads_mutex_create();
    tracker->connection_check_mutex = qarel_threads_mutex_create();
    tracker->initialized = qarel_threads_cond_create();
    tracker->periodic_calls = qarel_linked_list_create();
    if (tracker->context == nullptr || tracker->data_mutex == nullptr || tracker->connection_check_mutex == nullptr ||
        tracker->initialized == nullptr || tracker->periodic_calls == nullptr) {
        qarel_tasks_context_destroy(tracker->context);
        qarel_threads_mutex_destroy(tracker->data_mutex);
        qarel_threads_mutex_destroy(tracker->connection_check_mutex);
        qarel_threads_cond_destroy(tracker->initialized);
        qarel_linked_list_destroy(tracker->periodic_calls);
        delete tracker;
        return nullptr;
    }
    qarel_threads_mutex_lock(tracker->connection_check_mutex);
    add_connection_check(tracker);
    qarel_threads_mutex_unlock(tracker->connection_check_mutex);
    return tracker;
}

QarelProEyeTracker* eyetracker_create(const char* address) { return eyetracker_create_from_browser(address, "", 1); }

void eyetracker_stop(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return;
    // A connect that never ends would hold the check removed below.
    eyetracker_abandon_connect(tracker);
    qarel_threads_mutex_lock(tracker->connection_check_mutex);
    tracker->destroying = true;
    remove_connection_check(tracker);
    qarel_threads_mutex_unlock(tracker->connection_check_mutex);
    run_and_wait(tracker, destroy_eyetracker_context_task, tracker);
}

void eyetracker_destroy(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return;
    eyetracker_stop(tracker);
    subscription_destroy(tracker);
    while (auto* call = static_cast<eyetracker_periodic_call_t*>(qarel_linked_list_get_first(tracker->periodic_calls))) {
        eyetracker_periodic_call_remove(tracker, call);
    }
    // A stream-error report may be walking the registry right now.
    remove_stream_error_callbacks_of(tracker);
    qarel_tasks_context_destroy(tracker->context);
    qarel_threads_mutex_destroy(tracker->data_mutex);
    qarel_threads_mutex_destroy(tracker->connection_check_mutex);
    qarel_threads_cond_destroy(tracker->initialized);
    qarel_linked_list_destroy(tracker->periodic_calls);
    delete tracker;
}

std::string eyetracker_read_text(QarelProEyeTracker* tracker, const std::string& field) {
    qarel_threads_mutex_lock(tracker->data_mutex);
    std::string copy = field;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return copy;
}

void eyetracker_store_identity(QarelProEyeTracker* tracker, const eyetracker_identity_t& identity) {
    qarel_threads_mutex_lock(tracker->data_mutex);
    tracker->device_name = identity.device_name;
    tracker->serial_number = identity.serial_number;
    tracker->model = identity.model;
    tracker->firmware_version = identity.firmware_version;
    tracker->runtime_version = identity.runtime_version;
    tracker->name_flag = identity.name_flag;
    tracker->capabilities = identity.capabilities;
    tracker->rearm_pause_ms = 0;
    tracker->failure_told = false;
    eyetracker_set_status(tracker, QAREL_PRO_STATUS_OK);
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

int eyetracker_get_status(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    qarel_threads_mutex_lock(tracker->data_mutex);
    int status = tracker->status;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return status;
}

void eyetracker_set_status(QarelProEyeTracker* tracker, int status) {
    if (tracker == nullptr) return;
    qarel_threads_mutex_lock(tracker->data_mutex);
    int before = tracker->status;
    tracker->status = status;
    if (failed(status) && !failed(before)) {
        // A failure after an attempt, or a connection found lost: the
        // pause until discovery asks for the next attempt grows with each
        // failure in a row.
        tracker->rearm_due_ms = get_time_ms() + static_cast<uint64_t>(tracker->rearm_pause_ms);
        tracker->rearm_pause_ms = std::clamp(2 * tracker->rearm_pause_ms, EYETRACKER_REARM_FIRST_PAUSE_MS,
                                             EYETRACKER_REARM_PAUSE_CAP_MS);
    }
    if (status != QAREL_PRO_STATUS_UNINITIALIZED) {
        qarel_threads_cond_signal(tracker->initialized);
    } else if (before != QAREL_PRO_STATUS_UNINITIALIZED) {
        // Asking for 12 asks for a connection attempt now, not in 2 s.
        ++tracker->attempts_asked;
        if (before != QAREL_PRO_STATUS_OK) tracker->device_stale = true;
        qarel_threads_cond_is_signaled(tracker->initialized);
        queue_and_forget(tracker, reset_connection_check_task, tracker);
    }
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

void eyetracker_rearm(QarelProEyeTracker* tracker, bool lookup) {
    qarel_threads_mutex_lock(tracker->data_mutex);
    if (failed(tracker->status)) {
        if (lookup) tracker->rearm_pause_ms = EYETRACKER_REARM_FIRST_PAUSE_MS;
        if (lookup || get_time_ms() >= tracker->rearm_due_ms) {
            eyetracker_set_status(tracker, QAREL_PRO_STATUS_UNINITIALIZED);
        }
    }
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

bool eyetracker_failure_told(QarelProEyeTracker* tracker) {
    qarel_threads_mutex_lock(tracker->data_mutex);
    bool told = tracker->failure_told;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return told;
}

bool eyetracker_tell_failure(QarelProEyeTracker* tracker) {
    qarel_threads_mutex_lock(tracker->data_mutex);
    bool told = std::exchange(tracker->failure_told, true);
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return !told;
}

uint64_t eyetracker_attempts_asked(QarelProEyeTracker* tracker) {
    qarel_threads_mutex_lock(tracker->data_mutex);
    uint64_t asked = tracker->attempts_asked;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return asked;
}

bool eyetracker_set_failure(QarelProEyeTracker* tracker, int status, uint64_t asked) {
    qarel_threads_mutex_lock(tracker->data_mutex);
    bool superseded = tracker->status == QAREL_PRO_STATUS_UNINITIALIZED && tracker->attempts_asked != asked;
    if (!superseded) eyetracker_set_status(tracker, status);
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return !superseded;
}

void eyetracker_ensure_initialized(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return;
    // Bounded waits: two callers waiting on one record share one sticky flag,
    // and the one that loses it still sees the status change.
    while (eyetracker_get_status(tracker) == QAREL_PRO_STATUS_UNINITIALIZED) {
        qarel_threads_cond_wait(tracker->initialized, EYETRACKER_INITIALIZED_POLL_MS);
    }
}

void eyetracker_get_property(QarelProEyeTracker* tracker, int property, char* buffer) {
    if (buffer == nullptr) return;
    buffer[0] = '\0';
    if (tracker == nullptr) return;
    const std::string* fields[] = {&tracker->address,       &tracker->device_name,      &tracker->serial_number,
                                   &tracker->model,         &tracker->firmware_version, &tracker->runtime_version};
    if (property < 0 || property > 5) return;
    qarel_threads_mutex_lock(tracker->data_mutex);
    copy_property(*fields[property], buffer);
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

void eyetracker_get_capabilities(QarelProEyeTracker* tracker, QarelProCapabilities* capabilities) {
    if (tracker == nullptr || capabilities == nullptr) return;
    qarel_threads_mutex_lock(tracker->data_mutex);
    *capabilities = tracker->capabilities;
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

void eyetracker_set_device_name(QarelProEyeTracker* tracker, const char* name) {
    if (tracker == nullptr || name == nullptr) return;
    qarel_threads_mutex_lock(tracker->data_mutex);
    tracker->device_name = name;
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

int eyetracker_set_address(QarelProEyeTracker* tracker, const char* address) {
    if (tracker == nullptr || address == nullptr) return 1;
    qarel_threads_mutex_lock(tracker->data_mutex);
    tracker->address = address;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    qarel_tasks_task_t* task = qarel_tasks_task_add(tracker->context, destroy_eyetracker_context_task, tracker);
    if (task == nullptr) return 1;
    qarel_tasks_task_release(tracker->context, task);
    return 0;
}

int eyetracker_get_user_position_guide_stream_support(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return 0;
    qarel_threads_mutex_lock(tracker->data_mutex);
    int supported = tracker->user_position_guide_supported;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return supported;
}

int eyetracker_get_calibration_id(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return 0;
    qarel_threads_mutex_lock(tracker->data_mutex);
    int id = tracker->calibration_id;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return id;
}

void eyetracker_set_calibration_id(QarelProEyeTracker* tracker, int id) {
    if (tracker == nullptr) return;
    qarel_threads_mutex_lock(tracker->data_mutex);
    tracker->calibration_id = id;
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

int eyetracker_get_calibration_state(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return 0;
    qarel_threads_mutex_lock(tracker->data_mutex);
    int state = tracker->calibration_state;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return state;
}

void eyetracker_set_calibration_state(QarelProEyeTracker* tracker, int state) {
    if (tracker == nullptr) return;
    qarel_threads_mutex_lock(tracker->data_mutex);
    tracker->calibration_state = state;
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

void eyetracker_get_display_area(QarelProEyeTracker* tracker, float corners[9]) {
    if (tracker == nullptr || corners == nullptr) return;
    qarel_threads_mutex_lock(tracker->data_mutex);
    std::memcpy(corners, tracker->display_area, sizeof tracker->display_area);
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

void eyetracker_set_display_area(QarelProEyeTracker* tracker, const float corners[9]) {
    if (tracker == nullptr || corners == nullptr) return;
    qarel_threads_mutex_lock(tracker->data_mutex);
    std::memcpy(tracker->display_area, corners, sizeof tracker->display_area);
    qarel_threads_mutex_unlock(tracker->data_mutex);
}

int eyetracker_running_protocol(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return EYETRACKER_PROTOCOL_OTHER;
    qarel_threads_mutex_lock(tracker->data_mutex);
    int protocol = tracker->running_protocol;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return protocol;
}

QarelProStatus eyetracker_call(QarelProEyeTracker* tracker, eyetracker_function_t function, void* user_data,
                               int wait) {
    if (tracker == nullptr || function == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    auto* call = new (std::nothrow) call_record_t{tracker, function, nullptr, user_data, QAREL_PRO_STATUS_OK, false};
    if (call == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    return run_call(tracker, call, wait);
}

QarelProStatus eyetracker_call_no_context(QarelProEyeTracker* tracker, eyetracker_no_context_function_t function,
                                          void* user_data, int wait) {
    if (tracker == nullptr || function == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    auto* call = new (std::nothrow) call_record_t{tracker, nullptr, function, user_data, QAREL_PRO_STATUS_OK, false};
    if (call == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    return run_call(tracker, call, wait);
}

QarelProStatus eyetracker_periodic_call_add(QarelProEyeTracker* tracker, eyetracker_function_t function,
                                            void* user_data, int period_ms, eyetracker_periodic_call_t** handle) {
    if (tracker == nullptr || function == nullptr || handle == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    auto* call = new (std::nothrow) eyetracker_periodic_call_t{tracker, function, user_data, nullptr};
    if (call == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    call->task = qarel_tasks_task_add_periodic(tracker->context, periodic_call_task, call, period_ms);
    if (call->task == nullptr) {
        delete call;
        return QAREL_PRO_STATUS_FATAL_ERROR;
    }
    qarel_linked_list_add(tracker->periodic_calls, call, nullptr);
    *handle = call;
    return QAREL_PRO_STATUS_OK;
}

void eyetracker_periodic_call_remove(QarelProEyeTracker* tracker, eyetracker_periodic_call_t* handle) {
    if (tracker == nullptr || handle == nullptr) return;
    qarel_linked_list_remove_dont_free(tracker->periodic_calls, handle);
    qarel_tasks_task_remove(tracker->context, handle->task);
    qarel_tasks_task_wait(handle->task);
    qarel_tasks_task_release(tracker->context, handle->task);
    delete handle;
}

QarelProStatus eyetracker_ensure_connected(QarelProEyeTracker* tracker) {
    // Going away: its device, if it still has one, fails every request.
    if (eyetracker_connect_closed(tracker)) return QAREL_PRO_STATUS_OL_CONNECTION_FAILED;
    int status = eyetracker_get_status(tracker);
    if (status != QAREL_PRO_STATUS_OK && status != QAREL_PRO_STATUS_UNINITIALIZED) {
        return static_cast<QarelProStatus>(status);
    }
    qarel_threads_mutex_lock(tracker->data_mutex);
    bool stale = std::exchange(tracker->device_stale, false);
    qarel_threads_mutex_unlock(tracker->data_mutex);
    // The connection a failure was found on, which the stream pump may have
    // found lost before any check did.
    if (stale) subscription_destroy_context(tracker);
    if (tracker->device != nullptr) return QAREL_PRO_STATUS_OK;
    std::string address = eyetracker_read_text(tracker, tracker->address);
    if (address.empty()) return QAREL_PRO_STATUS_OL_CONNECTION_FAILED;
    QarelProStatus result = convert_ol_error_code(eyetracker_connect(tracker, address));
    if (result != QAREL_PRO_STATUS_OK) return result;
    // A refusal on the new connection is news again, and what it offers is
    // asked afresh.
    tracker->check_read = 0;
    tracker->check_read_refused = false;
    tracker->name_taken_on_connection = false;
    subscription_subscribe_all(tracker);
    // Gone away meanwhile, its requests cut short: nothing was restored.
    if (eyetracker_connect_closed(tracker)) return QAREL_PRO_STATUS_OL_CONNECTION_FAILED;
    if (tracker->lost != 0) {
        std::string serial = eyetracker_read_text(tracker, tracker->serial_number);
        log_message(QAREL_PRO_LOG_LEVEL_INFORMATION, "Connection to eye tracker restored %s (%s)", address.c_str(),
                    serial.c_str());
        raise_notification(tracker, QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED);
        tracker->lost = 0;
    }
    return QAREL_PRO_STATUS_OK;
}

void eyetracker_read_device(qarel_device_t* device, size_t first_read, bool quiet, eyetracker_refresh_t* refresh) {
    *refresh = eyetracker_refresh_t{};
    qarel_error_t error = qarel_get_device_info(device, &refresh->info);
    for (const capability_question_t& question : CAPABILITY_QUESTIONS) {
        if (error != QAREL_ERROR_NO_ERROR) break;
        bool yes = false;
        error = ask(device, question, &yes);
        if (yes) refresh->capabilities |= question.bit;
    }
    refresh->error = error;
    if (error != QAREL_ERROR_NO_ERROR) return;
    qarel_supported_t guide = QAREL_NOT_SUPPORTED;
    qarel_stream_supported(device, QAREL_STREAM_USER_POSITION_GUIDE, &guide);
    refresh->user_position_guide = guide == QAREL_SUPPORTED;
    // The name is asked whether or not the record takes it (it may copy
    // another record's), which only the cache can tell and a refresh's
    // thread must not ask: the cache goes at process exit.
    refresh->name_error = QAREL_ERROR_NOT_SUPPORTED;
    size_t at = first_read;
    for (; at < CHECK_READ_COUNT; ++at) {
        auto read = [&] {
            refresh->check_error = CHECK_READS[at].read(device, refresh);
            // Right after the read, on its thread: the client library answers
            // for this thread's last request alone.
            refresh->check_refused = refresh->check_error != QAREL_ERROR_NO_ERROR &&
                                     refresh->check_error != QAREL_ERROR_NOT_SUPPORTED &&
                                     qarel_device_last_answer(device) == QAREL_DEVICE_ANSWERED;
        };
        // A read in the name's stead is the check's alone: its failures are
        // the check's to tell, never the client library's at each period.
        if (quiet || at != CHECK_READ_NAME) {
            client_library_quiet_scope hold_back;
            read();
        } else {
            read();
        }
        if (at == CHECK_READ_NAME) refresh->name_error = refresh->check_error;
        if (refresh->check_error != QAREL_ERROR_NOT_SUPPORTED) break;
    }
    refresh->check_read = at;
    // Nothing offered to read: nothing judged either.
    if (at == CHECK_READ_COUNT) refresh->check_error = QAREL_ERROR_NO_ERROR;
    refresh->name[EYETRACKER_DEVICE_NAME_SIZE - 1] = '\0';
}

int eyetracker_update_device_info(QarelProEyeTracker* tracker) {
    // A caller who asks for a fresh attempt while this one runs, or just
    // after it read a failure it would only repeat, is answered by that
    // fresh attempt, never by this one's failure.
    uint64_t asked = eyetracker_attempts_asked(tracker);
    QarelProStatus connected = eyetracker_ensure_connected(tracker);
    if (connected != QAREL_PRO_STATUS_OK) return published(tracker, connected, asked);
    eyetracker_refresh_t read{};
    qarel_error_t error = eyetracker_refresh(tracker, &read);

    std::string address = eyetracker_read_text(tracker, tracker->address);
    qarel_threads_mutex_lock(tracker->data_mutex);
    int stored_flag = tracker->name_flag;
    tracker->running_protocol = protocol_of_address(address);
    if (error == QAREL_ERROR_NO_ERROR) tracker->user_position_guide_supported = read.user_position_guide ? 1 : 0;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    eyetracker_identity_t identity{{}, read.info.serial_number, read.info.model, read.info.firmware_version,
                                   read.info.platform_module_build_version, stored_flag, read.capabilities};
    bool refused = false;
    if (error == QAREL_ERROR_NO_ERROR) {
        // The device answered the check's read, or refused it while its link
        // stood: it is there. Unanswered, or its link gone, the connection is
        // lost. On the service route nothing can say which, so every failed
        // read is taken for that.
        refused = read.check_refused;
        if (read.check_error != QAREL_ERROR_NO_ERROR && !refused) error = read.check_error;
    }
    if (error == QAREL_ERROR_NO_ERROR) {
        int known_flag = 0;
        bool known = eyetrackercache_known_serial(read.info.serial_number, &identity.device_name, &known_flag);
        if (!known || known_flag == 1 || !tracker->name_taken_on_connection) {
            if (read.name_error == QAREL_ERROR_NO_ERROR) {
                identity.device_name = read.name;
                identity.name_flag = 1;
            } else if (read.name_error == QAREL_ERROR_NOT_SUPPORTED) {
                // A device without a name still connects, with an empty one.
                identity.device_name.clear();
                identity.name_flag = 0;
            } else {
                // Refused: its connection stands with the name the record has
                // ("" on a first connection), and the flag says to read the
                // name again at the next check, which a record made by
                // discovery would otherwise never do.
                identity.device_name = eyetracker_read_text(tracker, tracker->device_name);
                identity.name_flag = 1;
            }
        }
    }

    if (error == QAREL_ERROR_NO_ERROR) {
        std::string stored_serial = eyetracker_read_text(tracker, tracker->serial_number);
        if (stored_serial == identity.serial_number) {
            eyetracker_store_identity(tracker, identity);
        } else if (!stored_serial.empty()) {
            // Another device answers at this address now: it gets a record of its own.
            std::string browser = eyetracker_read_text(tracker, tracker->browser_name);
            eyetracker_set_address(tracker, "");
            eyetrackercache_create_or_get_by_address_from_browser(address.c_str(), browser.c_str(), stored_flag);
            error = QAREL_ERROR_CONNECTION_FAILED;
        } else if (eyetrackercache_claim_serial(tracker, identity, address) != EYETRACKERCACHE_NO_CLASH) {
            // A known device under another address: one record, the known one.
            error = QAREL_ERROR_CONNECTION_FAILED;
        }
    }
    if (error != QAREL_ERROR_NO_ERROR) return published(tracker, convert_ol_error_code(error), asked);
    tracker->name_taken_on_connection = true;
    report_nothing_to_read(tracker, read.check_read);
    tracker->check_read = read.check_read;
    report_read_refusal(tracker, refused, read.check_read);
    return QAREL_PRO_STATUS_OK;
}
