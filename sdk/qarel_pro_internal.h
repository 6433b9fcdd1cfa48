// What every unit of the research SDK reports through: status conversions
// and names, logging, stream errors, internal notifications, and the
// execution context that delivers them one at a time in the order raised.
#pragma once

#include <atomic>
#include <cstdint>

#include "qarel.h"
#include "qarel_pro.h"
#include "qarel_threads.h"

// Global state of the SDK (life cycle unit). Atomic: a connect that terminate
// gave up may still log, and log lines read the clock through it.
extern std::atomic<qarel_api_t*> ol_api_context;

QarelProStatus convert_ol_error_code(int ol_error);
int convert_pro_state_to_ol_state(int state);
int convert_ol_eye_image_type(int type);
int convert_ol_calibration_eye_validity(int validity);
const char* convert_status_to_string(int status);
const char* convert_eye_image_type_to_string(int type);
const char* convert_calibration_eye_validity_to_string(int validity);

constexpr size_t LOG_MESSAGE_SIZE = 1024;

// Source 1, printf-style, cut to 1023 characters.
void log_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ostrel_log_callback(void* user_data, qarel_log_level_t level, const char* text);
void fwupgrade_log_callback(void* user_data, const char* text);
void internal_log_message(int source, int level, const char* text);
// 0, or 11 when a logger is installed and function is not NULL.
QarelProStatus set_logger(QarelProLoggingCallback function);

// The tracker's address and serial number are copied when the report is
// raised: terminate destroys the records before the last reports go out.
void report_stream_error(QarelProEyeTracker* tracker, int status, int source, const char* message);
QarelProStatus add_stream_error_callback(QarelProEyeTracker* tracker, QarelProStreamErrorCallback function,
                                         void* user_data);
QarelProStatus remove_stream_error_callback(QarelProEyeTracker* tracker, QarelProStreamErrorCallback function);
// Every callback registered on this very record; for a record about to be freed.
void remove_stream_error_callbacks_of(QarelProEyeTracker* tracker);
void clear_stream_error_callbacks();

using internal_notification_function_t = void (*)(QarelProNotification* notification, void* key);
void add_internal_notification_callback(void* key, QarelProEyeTracker* tracker,
                                        internal_notification_function_t function);
void remove_internal_notification_callback(void* key);
void report_notification(QarelProEyeTracker* tracker, QarelProNotification notification);
void clear_internal_notification_callbacks();

// The SDK's callback threads (a stream pump while it processes, a
// time-synchronisation delivery, the execution context's worker) call users
// while they hold what a tracker's task thread may need next: an entry point
// that waits for a task thread refuses there with 217 rather than wait on the
// callback it is called from.
bool on_callback_thread();

// Sets a per-thread flag for the scope's life and puts back what it was.
class thread_flag_scope {
public:
    explicit thread_flag_scope(bool& flag) : flag_(flag), outer_(flag) { flag = true; }
    ~thread_flag_scope() { flag_ = outer_; }
    thread_flag_scope(const thread_flag_scope&) = delete;
    thread_flag_scope& operator=(const thread_flag_scope&) = delete;

private:
    bool& flag_;
    bool outer_;
};

class callback_thread_scope : thread_flag_scope {
public:
    callback_thread_scope();
};

// While one is open on a thread, the client library's log lines from that
// thread are dropped (the SDK's own lines still go out). A device
// subscription asked again after a refusal already told would otherwise
// repeat the same lines, every layer's, at every connection check for as
// long as the device refuses; on every route the client library, and on the
// embedded route the in-process service and device module under it, log a
// request's failure on the thread that made it.
class client_library_quiet_scope : thread_flag_scope {
public:
    client_library_quiet_scope();
};

void qarel_pro_internal_initialize();
// Waits until every line, report and notification queued before has gone out.
void qarel_pro_internal_terminate();
// In a forked child, before its own initialisation: lets go of what the
// parent's SDK left here without joining, freeing or unlocking any of it.
void qarel_pro_internal_forget();
