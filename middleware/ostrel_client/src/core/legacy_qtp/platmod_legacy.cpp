// The platform-runtime interface of the legacy module: creation, versions,
// device handles, identifiers and the error line.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platmod_internal.h"
#include "qarel.h"

namespace {

// Names are indexed by the numeric error code, so their order must match platmod_error_t;
// platmod_error_name formats any code outside this table as undefined instead of indexing.
const char* const PLATMOD_ERROR_NAMES[] = {
    "PLATMOD_ERROR_NO_ERROR",
    "PLATMOD_ERROR_INTERNAL",
    "PLATMOD_ERROR_INVALID_PARAMETER",
    "PLATMOD_ERROR_NOT_SUPPORTED",
    "PLATMOD_ERROR_NOT_AVAILABLE",
    "PLATMOD_ERROR_ALREADY_SUBSCRIBED",
    "PLATMOD_ERROR_NOT_SUBSCRIBED",
    "PLATMOD_ERROR_CONNECTION_FAILED",
    "PLATMOD_ERROR_CALIBRATION_IN_PROGRESS",
    "PLATMOD_ERROR_CALIBRATION_NOT_STARTED",
    "PLATMOD_ERROR_OPERATION_FAILED",
    "PLATMOD_ERROR_UNAUTHORIZED",
};

// Indexed by tracker_error_t value in the same way as the platmod names; codes past the end are
// printed in hex by name_from.
const char* const TRACKER_ERROR_NAMES[] = {
    "TRACKER_ERROR_NO_ERROR",
    "TRACKER_ERROR_INTERNAL",
    "TRACKER_ERROR_NOT_SUPPORTED",
    "TRACKER_ERROR_INVALID_PARAMETER",
    "TRACKER_ERROR_CONNECTION_FAILED",
    "TRACKER_ERROR_BUFFER_TOO_SMALL",
    "TRACKER_ERROR_ALLOCATION_FAILED",
    "TRACKER_ERROR_OPERATION_FAILED",
    "TRACKER_ERROR_FIRMWARE_NO_RESPONSE",
    "TRACKER_ERROR_BAD_STATE",
    "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS",
};

// Indexed by tracker_error_t.
const platmod_error_t FROM_TRACKER[] = {
    PLATMOD_ERROR_NO_ERROR,          PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_NOT_SUPPORTED,
    PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_INTERNAL,
    PLATMOD_ERROR_OPERATION_FAILED,  PLATMOD_ERROR_OPERATION_FAILED,  PLATMOD_ERROR_CONNECTION_FAILED,
    PLATMOD_ERROR_OPERATION_FAILED,
};

// The variant the property and stream operations start from.
const platmod_error_t FROM_TRACKER_OPERATION[] = {
    PLATMOD_ERROR_NO_ERROR,          PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_NOT_SUPPORTED,
    PLATMOD_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_INTERNAL,
    PLATMOD_ERROR_INTERNAL,          PLATMOD_ERROR_OPERATION_FAILED,  PLATMOD_ERROR_CONNECTION_FAILED,
};

// Any code at or past N maps to PLATMOD_ERROR_INTERNAL, including a negative code, which becomes a
// huge index on conversion to size_t; for example, with the ten-entry FROM_TRACKER, index 10 falls
// through to INTERNAL.
template <size_t N>
platmod_error_t map_from(const platmod_error_t (&table)[N], tracker_error_t error) {
    const size_t index = error;
    return index < N ? table[index] : PLATMOD_ERROR_INTERNAL;
}

// For an unknown code the text is written into the caller's buffer, which must hold
// PLATMOD_ERROR_NAME_SIZE bytes and be kept alive while the returned pointer is used; code -1
// prints as 0xffffffff.
template <size_t N>
const char* name_from(const char* const (&names)[N], int32_t code, const char* undefined_format,
                      char* buffer) {
    if (code >= 0 && static_cast<size_t>(code) < N) return names[code];
    snprintf(buffer, PLATMOD_ERROR_NAME_SIZE, undefined_format, static_cast<unsigned>(code));
    return buffer;
}

// Whether text fits a char[256] with its terminator.
bool fits_text(const char* text) {
    // strnlen stops at PLATMOD_TEXT_SIZE, so an unterminated input is never read past that bound;
    // a null pointer also fails.
    return text != nullptr && strnlen(text, PLATMOD_TEXT_SIZE) < PLATMOD_TEXT_SIZE;
}

// The version-4 shape from the kernel's random source only: the identifier
// names abstract sockets, so it must not be guessable, and the host
// program's own random generator is left alone.
void format_random_uuid(char* buffer, size_t size) {
    // Zero-initialised, so words the fallback does not overwrite are zero rather than
    // indeterminate.
    uint32_t r[5] = {};
    if (sif_get_random_data(nullptr, r, sizeof(r)) != 0) {
        // Without a random source, a per-process counter at least keeps
        // identifiers of one process apart.
        static uint32_t counter;
        r[0] = static_cast<uint32_t>(getpid());
        r[1] = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
        r[2] = static_cast<uint32_t>(sif_get_date_us(nullptr));
    }
    char text[40];
    // Groups are 8-4-4-4-12 hex digits: the version nibble is forced to 4 and the top two variant
    // bits to 10, and r[1] is split so its low half fills the second group and its high half the
    // last four digits, giving 36 characters.
    snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%08x%04x", r[0], r[1] & 0xffffu,
             (r[2] & 0x0fffu) | 0x4000u, (r[3] & 0x3fffu) | 0x8000u, r[4], (r[1] >> 16) & 0xffffu);
    const size_t length = strnlen(text, sizeof(text));
    // Truncates to size - 1 characters plus a terminator, so size must be nonzero; a size of 10
    // keeps the first 9 characters.
    const size_t kept = length < size - 1 ? length : size - 1;
    memcpy(buffer, text, kept);
    buffer[kept] = '\0';
}

}  // namespace

// got is the read result, so -1 means the kernel file could not be opened or read.
void platmod_uuid_from_kernel_text(char* buffer, size_t size, const char* text, long got) {
    // Zeroing first means the 36 copied characters are followed by a terminator, since size is
    // greater than 36.
    memset(buffer, 0, size);
    // A short read would leave a guessable tail: take the fallback instead.
    if (got == 36 && size > 36) {
        memcpy(buffer, text, 36);
        return;
    }
    format_random_uuid(buffer, size);
}

const char* platmod_error_name(int32_t error, char* buffer) {
    return name_from(PLATMOD_ERROR_NAMES, error, "Undefined platmod error (0x%x).", buffer);
}

const char* platmod_tracker_error_name(int32_t error, char* buffer) {
    return name_from(TRACKER_ERROR_NAMES, error, "Undefined tracker error (0x%x).", buffer);
}

void platmod_log_error(const platmod_t* platmod, const char* file, int line, const char* name,
                       int32_t code, const char* function) {
    internal_logf(platmod != nullptr ? platmod->api : nullptr, LOGGING_LEVEL_ERROR,
                  "%s(%i): error \"%s\" (%08x) in function \"%s\"", file, line, name,
                  static_cast<unsigned>(code), function);
}

// Returns the same error so a caller can log and return it in one expression.
platmod_error_t platmod_logged(const platmod_t* platmod, const char* unit, platmod_error_t error, int line,
                               const char* function) {
    char name[PLATMOD_ERROR_NAME_SIZE];
    platmod_log_error(platmod, unit, line, platmod_error_name(error, name), error, function);
    return error;
}

// platmod must be non-null because it is dereferenced; on false, result is left untouched.
bool platmod_tracker_missing(const platmod_t* platmod, platmod_error_t* result, int line, const char* function) {
    if (platmod->tracker != nullptr) return false;
    *result = platmod_logged(platmod, "platmod_legacy", PLATMOD_ERROR_CONNECTION_FAILED, line, function);
    return true;
}

bool platmod_tracker_missing(const platmod_t* platmod, qarel_error_t* result, int line, const char* function) {
    if (platmod->tracker != nullptr) return false;
    *result = platmod_qtp_log(platmod, QAREL_ERROR_CONNECTION_FAILED, line, function);
    return true;
}

platmod_error_t platmod_from_tracker_error(tracker_error_t error) { return map_from(FROM_TRACKER, error); }

// This table has nine entries, so tracker codes from 9 upward come out as PLATMOD_ERROR_INTERNAL.
platmod_error_t platmod_from_tracker_operation_error(tracker_error_t error) {
    return map_from(FROM_TRACKER_OPERATION, error);
}

extern "C" {

int platmod_get_api_version(void) { return PLATMOD_API_VERSION; }

// The buffer is assumed to hold PLATMOD_TEXT_SIZE bytes; a null buffer still reports success.
platmod_error_t platmod_get_build_version(platmod_t*, char* buffer) {
    if (buffer != nullptr) snprintf(buffer, PLATMOD_TEXT_SIZE, "Legacy QTP (%d.%d.%d/%d)", 4, 19, 0, 3);
    return PLATMOD_ERROR_NO_ERROR;
}

// Returns 1 on every path, including a null buffer or zero size, so the result does not tell
// whether the kernel identifier was used.
int platmod_get_uuid(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 1;
    memset(buffer, 0, size);
    // The kernel's text is exactly 36 characters; a smaller buffer takes the
    // formatted identifier cut to fit.
    if (size <= 36) {
        format_random_uuid(buffer, size);
        return 1;
    }
    char text[36];
    ssize_t got = -1;
    // O_CLOEXEC keeps the descriptor from passing to a program started by exec between open and
    // close.
    const int fd = open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Only 36 bytes are requested, so the kernel's trailing newline is not read.
        got = read(fd, text, sizeof(text));
        close(fd);
    }
    platmod_uuid_from_kernel_text(buffer, size, text, got);
    return 1;
}

// No allocation happens here: the handle lives at the start of the caller's memory block, which
// must be at least PLATMOD_MEMORY_SIZE bytes and outlive the handle.
platmod_error_t platmod_create(platmod_t** out, const platmod_create_config_t* config) {
    if (out == nullptr || config == nullptr || config->memory == nullptr ||
        config->memory_size < PLATMOD_MEMORY_SIZE || !fits_text(config->url) ||
        !fits_text(config->device_id))
        return PLATMOD_ERROR_INVALID_PARAMETER;
    // Zeroing leaves every field not set below, such as the tracker, at zero, so
    // platmod_tracker_missing reports it missing until it is set.
    memset(config->memory, 0, PLATMOD_MEMORY_SIZE);
    auto* platmod = static_cast<platmod_t*>(config->memory);
    platmod->api = config->api;
    platmod->alloc_user_data = config->alloc_user_data;
    platmod->alloc = config->alloc;
    platmod->free = config->free;
    // fits_text has already bounded each string below PLATMOD_TEXT_SIZE, so the copy, terminator
    // included, is at most that many bytes.
    memcpy(platmod->url, config->url, strlen(config->url) + 1);
    memcpy(platmod->device_id, config->device_id, strlen(config->device_id) + 1);
    *out = platmod;
    return PLATMOD_ERROR_NO_ERROR;
}

platmod_error_t platmod_destroy(platmod_t* platmod) {
    // The caller's memory is only cleared, not freed, and a null handle is accepted.
    if (platmod != nullptr) memset(static_cast<void*>(platmod), 0, PLATMOD_MEMORY_SIZE);
    return PLATMOD_ERROR_NO_ERROR;
}

// All bits set, whatever the width of the handle type.
platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t*) { return ~platmod_device_handle_t{0}; }

bool platmod_is_valid_device_handle(platmod_t*, platmod_device_handle_t handle) { return handle == 0; }

}  // extern "C"
