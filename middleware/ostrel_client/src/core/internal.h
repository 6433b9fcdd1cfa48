// The API context record and what the client library's units share of it:
// error names, the report line and the callback-in-progress flag.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "internal_api.h"
#include "qarel.h"
#include "sif_posix.h"

constexpr size_t QAREL_API_SIF_MEMORY_SIZE = 256;

struct qarel_api_t {
    qarel_custom_alloc_t alloc;  // the user's, or the system library's
    qarel_custom_log_t log;      // the user's, or a sink that drops everything
    alignas(8) uint8_t sif_memory[QAREL_API_SIF_MEMORY_SIZE];
    sif_ctx* sif;
    pthread_key_t callback_in_progress;
};

qarel_error_t internal_api_context_create(qarel_api_t** out, const qarel_custom_alloc_t* alloc,
                                          const qarel_custom_log_t* log);
qarel_error_t internal_api_context_destroy(qarel_api_t* api);
int64_t internal_system_clock(const qarel_api_t* api, int64_t* out);

bool is_callback_in_progress(const qarel_api_t* api);
void set_callback_in_progress(const qarel_api_t* api, bool in_progress);

// Marks this thread as inside a library callback for the scope's life, then
// puts back what was there: a scope opened inside another (a URL enumeration
// from a stream callback) must leave the running delivery marked, or the
// callback's next call would re-lock the mutexes its delivery holds.
class callback_scope {
public:
    explicit callback_scope(const qarel_api_t* api) : api_(api), outer_(is_callback_in_progress(api)) {
        set_callback_in_progress(api_, true);
    }
    ~callback_scope() { set_callback_in_progress(api_, outer_); }
    callback_scope(const callback_scope&) = delete;
    callback_scope& operator=(const callback_scope&) = delete;

private:
    const qarel_api_t* api_;
    bool outer_;
};

// Holds one of a device's mutexes for a scope. Nothing is written to the
// user's log sink while the callback mutex is held: the sink is the user's
// code, and may wait for a thread that waits for a delivery.
class held {
public:
    explicit held(sif_mutex* mutex) : mutex_(mutex) { sif_mutex_lock(mutex_); }
    ~held() { sif_mutex_unlock(mutex_); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;

private:
    sif_mutex* mutex_;
};

// At most size - 1 characters of a text field of in_size bytes that may lack
// its terminator, terminated.
void copy_text(char* out, size_t size, const char* in, size_t in_size);

// Names for report lines; an undefined value's text lives in a per-thread buffer.
const char* string_from_qarel_error(qarel_error_t error);

// "unit(line): error "NAME" (code) in function "function"" at the given level.
void report_qarel_error(const qarel_api_t* api, qarel_error_t error, qarel_log_level_t level, const char* unit,
                        int line, const char* function);

// The text handed straight to the API context's sink.
void internal_api_log(const qarel_api_t* api, qarel_log_level_t level, const char* text);

// The logging_setup the client library hands the middleware: internal_log,
// source "OLC", the API context.
logging_setup client_logging_setup(const qarel_api_t* api);

// Log function of the embedded service's sink: context is &api->log.
void pris_log(const void* context, int32_t level, const char* text);
// Builds one formatted entry and hands it to the sink (only internal_log uses it).
void format_and_print_log_entry(const qarel_api_t* api, logging_level level, const char* source,
                                const char* message, logging_tag_list tags, const logging_metadata* metadata);

#define QAREL_REPORT(api, error, unit) report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, (unit), __LINE__, __func__)
