// The API context: its life cycle, allocator, clock and callback-in-progress
// flag, and the error texts every report line uses.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sif_posix.h"

namespace {

struct error_text {
    const char* name;
    const char* message;
};

// Indexed by value; 2 is not used and counts as undefined.
constexpr error_text ERROR_TEXTS[] = {
    {"QAREL_ERROR_NO_ERROR", "No error."},
    {"QAREL_ERROR_INTERNAL", "Internal error. Not recoverable. Please contact support."},
    {nullptr, nullptr},
    {"QAREL_ERROR_NOT_SUPPORTED", "Attempt to use a feature which is not supported."},
    {"QAREL_ERROR_NOT_AVAILABLE", "No device is available."},
    {"QAREL_ERROR_CONNECTION_FAILED", "Connection to the eye tracker was lost or could not be established."},
    {"QAREL_ERROR_TIMED_OUT", "The wait timed out after the specified time period."},
    {"QAREL_ERROR_ALLOCATION_FAILED", "Memory could not be allocated."},
    {"QAREL_ERROR_INVALID_PARAMETER", "API usage error: Invalid parameter."},
    {"QAREL_ERROR_CALIBRATION_ALREADY_STARTED", "API usage error: Calibration already started."},
    {"QAREL_ERROR_CALIBRATION_NOT_STARTED", "API usage error: Calibration not started."},
    {"QAREL_ERROR_ALREADY_SUBSCRIBED", "API usage error: Already subscribed."},
    {"QAREL_ERROR_NOT_SUBSCRIBED", "API usage error: Not subscribed."},
    {"QAREL_ERROR_OPERATION_FAILED", "Operation failed."},
    {"QAREL_ERROR_CONFLICTING_API_INSTANCES", "API usage error: Conflicting API instances."},
    {"QAREL_ERROR_CALIBRATION_BUSY", "Another client is currently calibrating the device."},
    {"QAREL_ERROR_CALLBACK_IN_PROGRESS", "API usage error: An API function was called from within an API callback."},
    {"QAREL_ERROR_TOO_MANY_SUBSCRIBERS", "Too many subscribers for requested stream."},
    {"QAREL_ERROR_CONNECTION_FAILED_DRIVER", "A connection failure occurred in the platform runtime driver."},
    {"QAREL_ERROR_UNAUTHORIZED", "Insufficient permissions when using a restricted feature."},
    {"QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS", "Tracker firmware upgrade is in progress."},
};
// The table holds 21 entries, so values 21 and above count as undefined.
constexpr uint32_t ERROR_COUNT = sizeof ERROR_TEXTS / sizeof ERROR_TEXTS[0];

// Returns the table entry only when the value indexes into the table and that entry has a name; 2
// and anything from ERROR_COUNT upward give nullptr.
const error_text* defined(qarel_error_t error) {
    return error < ERROR_COUNT && ERROR_TEXTS[error].name != nullptr ? &ERROR_TEXTS[error] : nullptr;
}

// One buffer per thread and text: a shared static buffer would be written by
// two threads reporting undefined values at once.
thread_local char undefined_message[64];
thread_local char undefined_name[64];

// Without a custom allocator, the context and every later allocation go through malloc and free,
// and the user data pointer is ignored.
void* default_malloc(void*, size_t size) { return std::malloc(size); }
void default_free(void*, void* block) { std::free(block); }
// Without a custom log, every line is dropped.
void default_log(void*, qarel_log_level_t, const char*) {}

constexpr qarel_api_version_t API_VERSION = {4, 19, 0, 3};

// The key has no destructor, and each thread's value starts as null, so the flag reads false on
// any thread that never set it.
bool create_tls_callback_in_progress(pthread_key_t* key) { return pthread_key_create(key, nullptr) == 0; }
void destroy_tls_callback_in_progress(pthread_key_t key) { pthread_key_delete(key); }

}  // namespace

// A defined value returns its static message. Any other value is formatted into this thread's
// buffer, for example 2 gives "Undefined error (0x2). Please contact support.", and that text is
// overwritten by the thread's next undefined call.
const char* qarel_error_message(qarel_error_t error) {
    if (const error_text* t = defined(error)) return t->message;
    std::snprintf(undefined_message, sizeof undefined_message, "Undefined error (0x%x). Please contact support.",
                  static_cast<unsigned>(error));
    return undefined_message;
}

// Works the same way as qarel_error_message, but returns the name and uses its own per-thread
// buffer.
const char* string_from_qarel_error(qarel_error_t error) {
    if (const error_text* t = defined(error)) return t->name;
    std::snprintf(undefined_name, sizeof undefined_name, "Undefined qarel error (0x%x).",
                  static_cast<unsigned>(error));
    return undefined_name;
}

// Looks up the error's name, then writes a single formatted line through internal_logf at the
// given level.
void report_qarel_error(const qarel_api_t* api, qarel_error_t error, qarel_log_level_t level, const char* unit,
                        int line, const char* function) {
    internal_logf(api, static_cast<logging_level>(level), "%s(%i): error \"%s\" (%08x) in function \"%s\"", unit,
                  line, string_from_qarel_error(error), static_cast<unsigned>(error), function);
}

// A custom allocator must supply both functions and a custom log must supply its function; a null
// table selects the default.
qarel_error_t qarel_api_create(qarel_api_t** api, const qarel_custom_alloc_t* custom_alloc,
                               const qarel_custom_log_t* custom_log) {
    if (api == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (custom_alloc != nullptr && (custom_alloc->malloc_func == nullptr || custom_alloc->free_func == nullptr)) {
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    if (custom_log != nullptr && custom_log->log_func == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    return internal_api_context_create(api, custom_alloc, custom_log);
}

// *out is cleared first, so every failure leaves it null. The allocator is copied into the context
// so that destruction frees with the same functions. On a failed sif context or key, whatever was
// made is undone, the block is freed, and INTERNAL is returned.
qarel_error_t internal_api_context_create(qarel_api_t** out, const qarel_custom_alloc_t* alloc,
                                          const qarel_custom_log_t* log) {
    *out = nullptr;
    qarel_custom_alloc_t allocator = alloc != nullptr ? *alloc : qarel_custom_alloc_t{nullptr, default_malloc, default_free};
    void* block = allocator.malloc_func(allocator.context, sizeof(qarel_api_t));
    if (block == nullptr) return QAREL_ERROR_ALLOCATION_FAILED;
    // Value-initialises the record in the allocated block, zeroing every field before it is filled
    // in.
    auto* api = new (block) qarel_api_t{};
    api->alloc = allocator;
    api->log = log != nullptr ? *log : qarel_custom_log_t{nullptr, default_log};
    api->sif = sif_context_create(0, 0, 0, api->sif_memory, sizeof api->sif_memory);
    if (api->sif == nullptr || !create_tls_callback_in_progress(&api->callback_in_progress)) {
        if (api->sif != nullptr) sif_context_destroy(api->sif);
        allocator.free_func(allocator.context, block);
        return QAREL_ERROR_INTERNAL;
    }
    *out = api;
    return QAREL_ERROR_NO_ERROR;
}

// Refused on a thread whose callback flag is set, so a callback cannot destroy the context it is
// running under.
qarel_error_t qarel_api_destroy(qarel_api_t* api) {
    if (api == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (is_callback_in_progress(api)) {
        QAREL_REPORT(api, QAREL_ERROR_CALLBACK_IN_PROGRESS, "qarel");
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    return internal_api_context_destroy(api);
}

// The allocator is copied out before the destructor runs, because the record's own memory is what
// gets freed.
qarel_error_t internal_api_context_destroy(qarel_api_t* api) {
    sif_context_destroy(api->sif);
    destroy_tls_callback_in_progress(api->callback_in_progress);
    const qarel_custom_alloc_t allocator = api->alloc;
    api->~qarel_api_t();
    allocator.free_func(allocator.context, api);
    return QAREL_ERROR_NO_ERROR;
}

qarel_error_t qarel_get_api_version(qarel_api_version_t* version) {
    if (version == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    *version = API_VERSION;
    return QAREL_ERROR_NO_ERROR;
}

void* internal_api_alloc(const qarel_api_t* api, size_t size) { return api->alloc.malloc_func(api->alloc.context, size); }

void internal_api_free(const qarel_api_t* api, void* block) { api->alloc.free_func(api->alloc.context, block); }

// Writes the sif timestamp in microseconds to *out and also returns it.
int64_t internal_system_clock(const qarel_api_t* api, int64_t* out) {
    *out = sif_get_timestamp_us(api->sif);
    return *out;
}

// Reads this thread's value for the key; any non-null value means a callback is running on this
// thread.
bool is_callback_in_progress(const qarel_api_t* api) { return pthread_getspecific(api->callback_in_progress) != nullptr; }

// The address of the static int serves only as a non-null marker; passing false stores null.
void set_callback_in_progress(const qarel_api_t* api, bool in_progress) {
    static const int one = 1;
    pthread_setspecific(api->callback_in_progress, in_progress ? &one : nullptr);
}

// Requires size of at least 1. It copies up to min(size - 1, in_size) characters, stopping early
// at a terminator, and then terminates the output. For example, size 8 with "hello world" and
// in_size 20 gives "hello w", while in_size 3 gives "hel".
void copy_text(char* out, size_t size, const char* in, size_t in_size) {
    const size_t n = strnlen(in, std::min(size - 1, in_size));
    std::memcpy(out, in, n);
    out[n] = '\0';
}
