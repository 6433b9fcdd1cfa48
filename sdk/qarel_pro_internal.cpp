// Status conversions and names, logging, stream errors and internal
// notifications of the research SDK, all delivered on the execution context.
#include "qarel_pro_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "eyetracker.h"

namespace {

struct status_name_t {
    int status;
    const char* name;
};

// Sparse lookup table read by convert_status_to_string with a linear search. Codes fall in three
// groups, 0 to 17, 200 to 218 and 400 to 410, and 201 is absent, so asking for 201 yields
// "QAREL_PRO_STATUS_UNKNOWN".
constexpr status_name_t STATUS_NAMES[] = {
    {0, "QAREL_PRO_STATUS_OK"},
    {1, "QAREL_PRO_STATUS_FATAL_ERROR"},
    {2, "QAREL_PRO_STATUS_INITIALIZE_FAILED"},
    {3, "QAREL_PRO_STATUS_TERMINATE_FAILED"},
    {4, "QAREL_PRO_STATUS_LOCALBROWSER_CREATE_FAILED"},
    {5, "QAREL_PRO_STATUS_LOCALBROWSER_POLL_FAILED"},
    {6, "QAREL_PRO_STATUS_ZEROCONFBROWSER_CREATE_FAILED"},
    {7, "QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED"},
    {8, "QAREL_PRO_STATUS_FILEBROWSER_CREATE_FAILED"},
    {9, "QAREL_PRO_STATUS_FILEBROWSER_POLL_FAILED"},
    {10, "QAREL_PRO_STATUS_INVALID_PARAMETER"},
    {11, "QAREL_PRO_STATUS_INVALID_OPERATION"},
    {12, "QAREL_PRO_STATUS_UNINITIALIZED"},
    {13, "QAREL_PRO_STATUS_OUT_OF_BOUNDS"},
    {14, "QAREL_PRO_STATUS_DISPLAY_AREA_NOT_VALID"},
    {15, "QAREL_PRO_STATUS_BUFFER_TOO_SMALL"},
    {16, "QAREL_PRO_STATUS_NOT_INITIALIZED"},
    {17, "QAREL_PRO_STATUS_ALREADY_INITIALIZED"},
    {200, "QAREL_PRO_STATUS_OL_INTERNAL"},
    {202, "QAREL_PRO_STATUS_OL_NOT_SUPPORTED"},
    {203, "QAREL_PRO_STATUS_OL_NOT_AVAILABLE"},
    {204, "QAREL_PRO_STATUS_OL_CONNECTION_FAILED"},
    {205, "QAREL_PRO_STATUS_OL_TIMED_OUT"},
    {206, "QAREL_PRO_STATUS_OL_ALLOCATION_FAILED"},
    {207, "QAREL_PRO_STATUS_OL_ALREADY_INITIALIZED"},
    {208, "QAREL_PRO_STATUS_OL_NOT_INITIALIZED"},
    {209, "QAREL_PRO_STATUS_OL_INVALID_PARAMETER"},
    {210, "QAREL_PRO_STATUS_OL_CALIBRATION_ALREADY_STARTED"},
    {211, "QAREL_PRO_STATUS_OL_CALIBRATION_NOT_STARTED"},
    {212, "QAREL_PRO_STATUS_OL_ALREADY_SUBSCRIBED"},
    {213, "QAREL_PRO_STATUS_OL_NOT_SUBSCRIBED"},
    {214, "QAREL_PRO_STATUS_OL_OPERATION_FAILED"},
    {215, "QAREL_PRO_STATUS_OL_CONFLICTING_API_INSTANCES"},
    {216, "QAREL_PRO_STATUS_OL_CALIBRATION_BUSY"},
    {217, "QAREL_PRO_STATUS_OL_CALLBACK_IN_PROGRESS"},
    {218, "QAREL_PRO_STATUS_OL_TOO_MANY_SUBSCRIBERS"},
    {400, "QAREL_PRO_STATUS_FWUPGRADE_INTERNAL"},
    {401, "QAREL_PRO_STATUS_FWUPGRADE_NOT_SUPPORTED"},
    {402, "QAREL_PRO_STATUS_FWUPGRADE_UNKNOWN_FIRMWARE_VERSION"},
    {403, "QAREL_PRO_STATUS_FWUPGRADE_CONNECTION_FAILED"},
    {404, "QAREL_PRO_STATUS_FWUPGRADE_INVALID_PARAMETER"},
    {405, "QAREL_PRO_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH"},
    {406, "QAREL_PRO_STATUS_FWUPGRADE_PARSE_RESPONSE"},
    {407, "QAREL_PRO_STATUS_FWUPGRADE_OPERATION_FAILED"},
    {408, "QAREL_PRO_STATUS_FWUPGRADE_ALLOCATION_FAILED"},
    {409, "QAREL_PRO_STATUS_FWUPGRADE_FIRMWARE_NO_RESPONSE"},
    {410, "QAREL_PRO_STATUS_FWUPGRADE_DOWNGRADE_NOT_SUPPORTED"},
};

// Client errors 0..20; -1 marks a value without a status (2, 19).
constexpr int OL_ERROR_TO_STATUS[] = {0,   200, -1,  202, 203, 204, 205, 206, 209, 210, 211,
                                      212, 213, 214, 215, 216, 217, 218, 204, -1,  409};

// Indexed by the kind chosen in report_stream_error_handler, which is only ever 0, 2, 3, 4 or 5,
// so entry 1 is never selected there.
constexpr const char* STREAM_ERROR_NAMES[] = {"Connection Lost", "", "Not Supported", "Too Many Subscribers",
                                              "Internal Error", "User Error"};
// Nine names indexed by stream error source. The handler clamps the source into 0..8 before
// indexing, so an out-of-range source is printed as "User".
constexpr const char* STREAM_ERROR_SOURCE_NAMES[] = {"User",
                                                     "Stream Pump",
                                                     "Gaze Data Subscription",
                                                     "External Signal Subscription",
                                                     "Time Synchronization Data Subscription",
                                                     "Eye Image Subscription",
                                                     "Notification Subscription",
                                                     "HMD Gaze Data Subscription",
                                                     "User Position Guide Subscription"};

// Used by the convert_* functions to print an unrecognised input to stdout, flushing at once so
// the line is not held in the buffer. The caller still returns its own fallback value.
void unknown_code(const char* function, int value) {
    std::printf("unknown code in %s: %d\n", function, value);
    std::fflush(stdout);
}

// Per-thread flag, set while a handler runs on the execution context and read by
// on_callback_thread.
thread_local bool callback_thread = false;
// Per-thread switch. While set, ostrel_log_callback drops messages coming from the client library
// on that thread.
thread_local bool client_library_quiet = false;

// Replaced only under execution_gate, in initialize and terminate, so queue_on_execution_context
// never adds a task while the pointer is being swapped.
qarel_tasks_context_t* execution_context = nullptr;
// Guarded by set_log_mutex. It holds at most one logger, and set_logger refuses to overwrite one
// that is not null.
QarelProLoggingCallback custom_logger = nullptr;
// Guards reads and writes of custom_logger. It is only held briefly, never across the logger call
// itself.
qarel_threads_mutex_t* set_log_mutex = nullptr;
// Held across the whole user logger call in log_handler, so terminate can wait out an in-flight
// log call before clearing the logger.
qarel_threads_mutex_t* call_log_mutex = nullptr;
qarel_threads_mutex_t* stream_error_callback_mutex = nullptr;
qarel_threads_mutex_t* notification_callbacks_mutex = nullptr;

// Node of a singly linked list of stream error subscribers, prepended on add. Duplicates are not
// rejected, so the same function can be registered twice for one tracker.
struct stream_error_node_t {
    QarelProEyeTracker* tracker;
    QarelProStreamErrorCallback function;
    void* user_data;
    stream_error_node_t* next;
};
// List head, read and changed only under stream_error_callback_mutex. Nodes are owned by the list
// and freed on removal or clear.
stream_error_node_t* stream_error_callbacks = nullptr;

// Node of the internal notification list. key is both the identity used for add and remove and the
// second argument passed to function.
struct notification_node_t {
    void* key;
    QarelProEyeTracker* tracker;
    internal_notification_function_t function;
    notification_node_t* next;
};
// Head of the notification list, guarded by notification_callbacks_mutex. Keys are unique within
// it because add skips a key that is already present.
notification_node_t* notification_callbacks = nullptr;

// Log entry queued to the execution context. text is an owned copy, so the caller's buffer may be
// gone by the time log_handler runs.
struct log_record_t {
    int64_t system_time_stamp;
    int source;
    int level;
    std::string text;
};

// Stream error captured at report time. Address and serial number are copied then, because the
// handler later matches subscribers by address string rather than by tracker pointer.
struct stream_error_report_t {
    int status;
    int source;
    std::string message;
    int64_t system_time_stamp;
    std::string address;
    std::string serial_number;
};

// Notification queued for report_notification_handler, which frees it after dispatch.
struct notification_record_t {
    QarelProEyeTracker* tracker;
    QarelProNotification notification;
};

// Returns 0 instead of failing when the system clock query does not succeed, so records still
// carry some time stamp.
int64_t system_time_stamp_now() {
    int64_t now = 0;
    if (qarel_pro_get_system_time_stamp(&now) != QAREL_PRO_STATUS_OK) return 0;
    return now;
}

// A connect that terminate gave up may still log through the client library
// while the execution context is taken down: queueing and the teardown take
// turns.
std::mutex execution_gate;

// Fire and forget: the task owns the record; false when it could not be queued.
bool queue_on_execution_context(qarel_tasks_function_t handler, void* record) {
    // Serialises with the context swap in initialize and terminate.
    std::lock_guard gate(execution_gate);
    // The task handle is released at once and the task itself owns record. If adding fails, the
    // caller keeps ownership and deletes the record.
    qarel_tasks_task_t* task = qarel_tasks_task_add(execution_context, handler, record);
    if (task == nullptr) return false;
    qarel_tasks_task_release(execution_context, task);
    return true;
}

// Runs on the execution context. Lock order is call_log_mutex, then set_log_mutex.
void log_handler(void* data) {
    callback_thread_scope marked;
    auto* record = static_cast<log_record_t*>(data);
    qarel_threads_mutex_lock(call_log_mutex);
    qarel_threads_mutex_lock(set_log_mutex);
    // Copies the logger and drops set_log_mutex before calling it, so a logger that calls
    // set_logger does not deadlock on that mutex.
    QarelProLoggingCallback logger = custom_logger;
    qarel_threads_mutex_unlock(set_log_mutex);
    if (logger != nullptr) {
        logger(record->system_time_stamp, static_cast<QarelProLogSource>(record->source),
               static_cast<QarelProLogLevel>(record->level), record->text.c_str());
    }
    qarel_threads_mutex_unlock(call_log_mutex);
    delete record;
}

// Builds one message text for all matching subscribers, then calls each one whose tracker address
// equals the reported address.
void report_stream_error_handler(void* data) {
    callback_thread_scope marked;
    auto* report = static_cast<stream_error_report_t*>(data);
    // Kind defaults to 4 ("Internal Error"). Source 0 forces 5 ("User Error") whatever the status.
    // Otherwise three OL statuses pick 0, 2 or 3. For example, status 218 from source 2 gives kind
    // 3, "Too Many Subscribers".
    int kind = 4;
    if (report->source == 0) {
        kind = 5;
    } else if (report->status == QAREL_PRO_STATUS_OL_CONNECTION_FAILED) {
        kind = 0;
    } else if (report->status == QAREL_PRO_STATUS_OL_NOT_SUPPORTED) {
        kind = 2;
    } else if (report->status == QAREL_PRO_STATUS_OL_TOO_MANY_SUBSCRIBERS) {
        kind = 3;
    }
    // Clamp used only for the name lookup. The callback data still receives the unclamped
    // report->source.
    int source = report->source >= 0 && report->source <= 8 ? report->source : 0;
    // Leaves 512 bytes beyond the message for the labels, address and serial number. snprintf
    // truncates anything longer, and the trailing zeros are ignored because only c_str() is passed
    // on.
    std::string text(report->message.size() + 512, '\0');
    if (report->source == 0) {
        std::snprintf(text.data(), text.size(), "%s: %s\nEye Tracker Address: %s\nEye Tracker Serial Number: %s\nMessage: %s",
                      "User", "User Error", report->address.c_str(), report->serial_number.c_str(),
                      report->message.c_str());
    } else {
        std::snprintf(text.data(), text.size(),
                      "%s: %s\nEye Tracker Address: %s\nEye Tracker Serial Number: %s\nError: %s\nMessage: %s",
                      STREAM_ERROR_SOURCE_NAMES[source], STREAM_ERROR_NAMES[kind], report->address.c_str(),
                      report->serial_number.c_str(), convert_status_to_string(report->status),
                      report->message.c_str());
    }
    // The mutex is held while user callbacks run, so the list cannot change under the loop.
    qarel_threads_mutex_lock(stream_error_callback_mutex);
    for (stream_error_node_t* node = stream_error_callbacks; node != nullptr; node = node->next) {
        char address[QAREL_PRO_PROPERTY_SIZE];
        eyetracker_get_property(node->tracker, QAREL_PRO_PROPERTY_ADDRESS, address);
        // Subscribers are matched by current address string, so every node whose tracker reports
        // the same address receives the error, even through a different tracker pointer.
        if (report->address != address) continue;
        QarelProStreamErrorData error{report->system_time_stamp, static_cast<QarelProStreamError>(kind),
                                      static_cast<QarelProStreamErrorSource>(report->source), text.c_str()};
        node->function(&error, node->user_data);
    }
    qarel_threads_mutex_unlock(stream_error_callback_mutex);
    delete report;
}

// Delivers to the first node registered for the tracker only. The loop breaks after one call, so
// further nodes for the same tracker are not reached.
void report_notification_handler(void* data) {
    callback_thread_scope marked;
    auto* record = static_cast<notification_record_t*>(data);
    qarel_threads_mutex_lock(notification_callbacks_mutex);
    for (notification_node_t* node = notification_callbacks; node != nullptr; node = node->next) {
        if (node->tracker == record->tracker) {
            node->function(&record->notification, node->key);
            break;
        }
    }
    qarel_threads_mutex_unlock(notification_callbacks_mutex);
    delete record;
}

// Parameter block passed through eyetracker_call_no_context to the add or remove step. node is
// filled only for add.
struct stream_error_registration_t {
    QarelProEyeTracker* tracker;
    QarelProStreamErrorCallback function;
    stream_error_node_t* node;
};

// Prepends the already-allocated node. Ownership passes to the list only when this step actually
// runs.
QarelProStatus add_stream_error_callback_step(void* data) {
    auto* registration = static_cast<stream_error_registration_t*>(data);
    qarel_threads_mutex_lock(stream_error_callback_mutex);
    registration->node->next = stream_error_callbacks;
    stream_error_callbacks = registration->node;
    qarel_threads_mutex_unlock(stream_error_callback_mutex);
    return QAREL_PRO_STATUS_OK;
}

// Removes the first node whose function matches and whose tracker has the same address. Any other
// duplicates stay in the list. It reports OK even when nothing matched.
QarelProStatus remove_stream_error_callback_step(void* data) {
    auto* registration = static_cast<stream_error_registration_t*>(data);
    char address[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(registration->tracker, QAREL_PRO_PROPERTY_ADDRESS, address);
    qarel_threads_mutex_lock(stream_error_callback_mutex);
    for (stream_error_node_t** link = &stream_error_callbacks; *link != nullptr; link = &(*link)->next) {
        char node_address[QAREL_PRO_PROPERTY_SIZE];
        eyetracker_get_property((*link)->tracker, QAREL_PRO_PROPERTY_ADDRESS, node_address);
        if ((*link)->function == registration->function && std::strcmp(address, node_address) == 0) {
            stream_error_node_t* node = *link;
            *link = node->next;
            delete node;
            break;
        }
    }
    qarel_threads_mutex_unlock(stream_error_callback_mutex);
    return QAREL_PRO_STATUS_OK;
}

}  // namespace

// True only on a thread currently inside a handler wrapped in callback_thread_scope.
bool on_callback_thread() { return callback_thread; }

// Binds thread_flag_scope to callback_thread for the lifetime of the scope object.
callback_thread_scope::callback_thread_scope() : thread_flag_scope(callback_thread) {}

// Same pattern for client_library_quiet, used to silence client-library logging on the current
// thread.
client_library_quiet_scope::client_library_quiet_scope() : thread_flag_scope(client_library_quiet) {}

// Maps a client error index through the table. For example, 18 gives 204 and 20 gives 409.
// Negative, too-large or -1-marked inputs such as 2 or 19 are printed and become
// QAREL_PRO_STATUS_OL_INTERNAL (200).
QarelProStatus convert_ol_error_code(int ol_error) {
    int count = static_cast<int>(sizeof OL_ERROR_TO_STATUS / sizeof OL_ERROR_TO_STATUS[0]);
    if (ol_error >= 0 && ol_error < count && OL_ERROR_TO_STATUS[ol_error] >= 0) {
        return static_cast<QarelProStatus>(OL_ERROR_TO_STATUS[ol_error]);
    }
    unknown_code("convert_ol_error_code", ol_error);
    return QAREL_PRO_STATUS_OL_INTERNAL;
}

// Only two states are known: 0 becomes 4 and 1 becomes 5. Anything else is printed and returns -1.
int convert_pro_state_to_ol_state(int state) {
    if (state == 0) return 4;
    if (state == 1) return 5;
    unknown_code("convert_pro_state_to_ol_state", state);
    return -1;
}

// Values 0..2 pass through unchanged. Anything else becomes 3, which
// convert_eye_image_type_to_string names as UNKNOWN.
int convert_ol_eye_image_type(int type) {
    if (type >= 0 && type <= 2) return type;
    unknown_code("convert_ol_eye_image_type", type);
    return 3;
}

// Shifts 0..2 down to -1..1. The fallback 2 lies outside that range, so
// convert_calibration_eye_validity_to_string maps it to the UNKNOWN name.
int convert_ol_calibration_eye_validity(int validity) {
    if (validity >= 0 && validity <= 2) return validity - 1;
    unknown_code("convert_ol_calibration_eye_validity", validity);
    return 2;
}

// Linear search of STATUS_NAMES. It never returns null.
const char* convert_status_to_string(int status) {
    for (const status_name_t& entry : STATUS_NAMES) {
        if (entry.status == status) return entry.name;
    }
    return "QAREL_PRO_STATUS_UNKNOWN";
}

const char* convert_eye_image_type_to_string(int type) {
    constexpr const char* NAMES[] = {"QAREL_PRO_EYE_IMAGE_TYPE_FULL", "QAREL_PRO_EYE_IMAGE_TYPE_CROPPED",
                                     "QAREL_PRO_EYE_IMAGE_TYPE_MULTI_ROI", "QAREL_PRO_EYE_IMAGE_TYPE_UNKNOWN"};
    // Out-of-range types, including the fallback 3, select the UNKNOWN entry.
    return NAMES[type >= 0 && type <= 2 ? type : 3];
}

const char* convert_calibration_eye_validity_to_string(int validity) {
    constexpr const char* NAMES[] = {"QAREL_PRO_CALIBRATION_EYE_VALIDITY_INVALID_AND_NOT_USED",
                                     "QAREL_PRO_CALIBRATION_EYE_VALIDITY_VALID_BUT_NOT_USED",
                                     "QAREL_PRO_CALIBRATION_EYE_VALIDITY_VALID_AND_USED",
                                     "QAREL_PRO_CALIBRATION_EYE_VALIDITY_UNKNOWN"};
    // Shifts -1..1 to indices 0..2. For example, 1 gives "VALID_AND_USED", and 2 or -2 give
    // UNKNOWN.
    return NAMES[validity >= -1 && validity <= 1 ? validity + 1 : 3];
}

// Formats into a fixed LOG_MESSAGE_SIZE buffer, so longer messages are truncated, then queues the
// result as an SDK-source log entry.
void log_message(int level, const char* format, ...) {
    char text[LOG_MESSAGE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    internal_log_message(QAREL_PRO_LOG_SOURCE_SDK, level, text);
}

// Bridge for client-library logging. It is suppressed on threads inside a
// client_library_quiet_scope.
void ostrel_log_callback(void*, qarel_log_level_t level, const char* text) {
    if (client_library_quiet) return;
    internal_log_message(QAREL_PRO_LOG_SOURCE_OSTREL, level, text);
}

// Firmware-upgrade output is always logged at information level.
void fwupgrade_log_callback(void*, const char* text) {
    internal_log_message(QAREL_PRO_LOG_SOURCE_FIRMWARE_UPGRADE, QAREL_PRO_LOG_LEVEL_INFORMATION, text);
}

// Null text is ignored. Allocation or queueing failure drops the message silently, and the caller
// never learns whether it was delivered.
void internal_log_message(int source, int level, const char* text) {
    if (text == nullptr) return;
    auto* record = new (std::nothrow) log_record_t{system_time_stamp_now(), source, level, text};
    if (record == nullptr) return;
    if (!queue_on_execution_context(log_handler, record)) delete record;
}

// Null always succeeds and clears the logger. A non-null logger is accepted only when none is set.
// For example, setting A works, setting B then gives INVALID_OPERATION, and clearing with null
// lets B be set.
QarelProStatus set_logger(QarelProLoggingCallback function) {
    QarelProStatus status = QAREL_PRO_STATUS_OK;
    qarel_threads_mutex_lock(set_log_mutex);
    if (custom_logger == nullptr || function == nullptr) {
        custom_logger = function;
    } else {
        status = QAREL_PRO_STATUS_INVALID_OPERATION;
    }
    qarel_threads_mutex_unlock(set_log_mutex);
    return status;
}

// Reads address and serial number on the calling thread and copies them into the report. A null
// message is stored as an empty string.
void report_stream_error(QarelProEyeTracker* tracker, int status, int source, const char* message) {
    char address[QAREL_PRO_PROPERTY_SIZE];
    char serial_number[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, address);
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER, serial_number);
    auto* report = new (std::nothrow)
        stream_error_report_t{status, source, message != nullptr ? message : "", system_time_stamp_now(), address,
                              serial_number};
    if (report == nullptr) return;
    if (!queue_on_execution_context(report_stream_error_handler, report)) delete report;
}

// Allocates before the call so the step cannot fail. If the tracker call does not return OK, the
// node never reached the list and is freed here.
QarelProStatus add_stream_error_callback(QarelProEyeTracker* tracker, QarelProStreamErrorCallback function,
                                         void* user_data) {
    auto* node = new (std::nothrow) stream_error_node_t{tracker, function, user_data, nullptr};
    if (node == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    stream_error_registration_t registration{tracker, function, node};
    // The step runs through eyetracker_call_no_context, so adding is subject to whatever that call
    // requires of the tracker.
    QarelProStatus status = eyetracker_call_no_context(tracker, add_stream_error_callback_step, &registration, 1);
    if (status != QAREL_PRO_STATUS_OK) delete node;
    return status;
}

// No node is passed because removal looks the entry up by function and tracker address.
QarelProStatus remove_stream_error_callback(QarelProEyeTracker* tracker, QarelProStreamErrorCallback function) {
    stream_error_registration_t registration{tracker, function, nullptr};
    // 0 whether or not the callback was registered; not when the step never ran.
    return eyetracker_call_no_context(tracker, remove_stream_error_callback_step, &registration, 1);
}

// Removes every node registered with this exact tracker pointer. Unlike the by-function removal,
// it compares pointers rather than addresses.
void remove_stream_error_callbacks_of(QarelProEyeTracker* tracker) {
    qarel_threads_mutex_lock(stream_error_callback_mutex);
    // The link only advances when the current node is kept, so consecutive matches are all
    // unlinked.
    for (stream_error_node_t** link = &stream_error_callbacks; *link != nullptr;) {
        stream_error_node_t* node = *link;
        if (node->tracker == tracker) {
            *link = node->next;
            delete node;
        } else {
            link = &node->next;
        }
    }
    qarel_threads_mutex_unlock(stream_error_callback_mutex);
}

// Frees all stream error subscribers under the mutex.
void clear_stream_error_callbacks() {
    qarel_threads_mutex_lock(stream_error_callback_mutex);
    while (stream_error_callbacks != nullptr) {
        stream_error_node_t* node = stream_error_callbacks;
        stream_error_callbacks = node->next;
        delete node;
    }
    qarel_threads_mutex_unlock(stream_error_callback_mutex);
}

// Ignores a key that is already present, keeping keys unique. An allocation failure also leaves
// the list unchanged, with no error reported.
void add_internal_notification_callback(void* key, QarelProEyeTracker* tracker,
                                        internal_notification_function_t function) {
    qarel_threads_mutex_lock(notification_callbacks_mutex);
    bool known = false;
    for (notification_node_t* node = notification_callbacks; node != nullptr; node = node->next) {
        if (node->key == key) known = true;
    }
    if (!known) {
        auto* node = new (std::nothrow) notification_node_t{key, tracker, function, notification_callbacks};
        if (node != nullptr) notification_callbacks = node;
    }
    qarel_threads_mutex_unlock(notification_callbacks_mutex);
}

// Removes the node with this key, of which there is at most one. An unknown key does nothing.
void remove_internal_notification_callback(void* key) {
    qarel_threads_mutex_lock(notification_callbacks_mutex);
    for (notification_node_t** link = &notification_callbacks; *link != nullptr; link = &(*link)->next) {
        if ((*link)->key == key) {
            notification_node_t* node = *link;
            *link = node->next;
            delete node;
            break;
        }
    }
    qarel_threads_mutex_unlock(notification_callbacks_mutex);
}

// Fire and forget. The record is dropped if it cannot be allocated or queued.
void report_notification(QarelProEyeTracker* tracker, QarelProNotification notification) {
    auto* record = new (std::nothrow) notification_record_t{tracker, notification};
    if (record == nullptr) return;
    if (!queue_on_execution_context(report_notification_handler, record)) delete record;
}

// Frees every notification node.
void clear_internal_notification_callbacks() {
    qarel_threads_mutex_lock(notification_callbacks_mutex);
    while (notification_callbacks != nullptr) {
        notification_node_t* node = notification_callbacks;
        notification_callbacks = node->next;
        delete node;
    }
    qarel_threads_mutex_unlock(notification_callbacks_mutex);
}

// Creates the mutexes before the context exists, because handlers queued on the context lock them.
void qarel_pro_internal_initialize() {
    stream_error_callback_mutex = qarel_threads_mutex_create();
    set_log_mutex = qarel_threads_mutex_create();
    call_log_mutex = qarel_threads_mutex_create();
    notification_callbacks_mutex = qarel_threads_mutex_create();
    std::lock_guard gate(execution_gate);
    execution_context = qarel_tasks_context_create();
}

// Drops all state without freeing nodes or destroying the context, so nothing owned by the parent
// is touched in the child. The gate is rebuilt in place because it may have been held at fork
// time.
void qarel_pro_internal_forget() {
    new (&execution_gate) std::mutex;
    execution_context = nullptr;
    custom_logger = nullptr;
    stream_error_callbacks = nullptr;
    notification_callbacks = nullptr;
    // The child's one thread forked from wherever the parent called fork.
    callback_thread = false;
    client_library_quiet = false;
}

void qarel_pro_internal_terminate() {
    // Queues a no-op task and blocks until it has run before detaching the context.
    qarel_tasks_task_t* flush = qarel_tasks_task_add(execution_context, [](void*) {}, nullptr);
    qarel_tasks_task_wait(flush);
    qarel_tasks_task_release(execution_context, flush);
    qarel_tasks_context_t* ending = nullptr;
    {
        // After this block, queue_on_execution_context sees a null context. Destruction happens
        // outside the gate so it does not block queueing callers.
        std::lock_guard gate(execution_gate);
        ending = execution_context;
        execution_context = nullptr;
    }
    qarel_tasks_context_destroy(ending);
    // Taking call_log_mutex waits for any logger call still in progress before the logger is
    // cleared.
    qarel_threads_mutex_lock(call_log_mutex);
    set_logger(nullptr);
    qarel_threads_mutex_unlock(call_log_mutex);
    clear_internal_notification_callbacks();
    // Mutexes are destroyed last, after the context that ran handlers using them is gone, and
    // their pointers are reset so initialize can run again.
    qarel_threads_mutex_destroy(stream_error_callback_mutex);
    qarel_threads_mutex_destroy(set_log_mutex);
    qarel_threads_mutex_destroy(call_log_mutex);
    qarel_threads_mutex_destroy(notification_callbacks_mutex);
    stream_error_callback_mutex = nullptr;
    set_log_mutex = nullptr;
    call_log_mutex = nullptr;
    notification_callbacks_mutex = nullptr;
}
