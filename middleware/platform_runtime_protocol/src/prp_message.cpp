// The message record's one operation and the names of the statuses and codec results.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "prp.h"

namespace {

// Indexed by status value, so the order must follow the enum; the empty slot at 17 makes that
// value read as undefined.
constexpr const char* kStatusNames[] = {
    "PRP_ERROR_ENUM_NO_ERROR",
    "PRP_ERROR_ENUM_INTERNAL",
    "PRP_ERROR_ENUM_NOT_SUPPORTED",
    "PRP_ERROR_ENUM_CONNECTION_FAILED",
    "PRP_ERROR_ENUM_ALREADY_SUBSCRIBED",
    "PRP_ERROR_ENUM_NOT_SUBSCRIBED",
    "PRP_ERROR_ENUM_UNKNOWN_OPERATION",
    "PRP_ERROR_ENUM_OPERATION_FAILED",
    "PRP_ERROR_ENUM_INVALID_PARAMETER",
    "PRP_ERROR_ENUM_VERSION_MISMATCH",
    "PRP_ERROR_ENUM_ALLOCATION_FAILED",
    "PRP_ERROR_ENUM_NOT_AVAILABLE",
    "PRP_ERROR_ENUM_UNKNOWN_DEVICE_URL",
    "PRP_ERROR_ENUM_ALREADY_CREATED",
    "PRP_ERROR_ENUM_CALIBRATION_INPROGRESS",
    "PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED",
    "PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS",
    nullptr,  // 17: produced by no participant
    "PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER",
    "PRP_ERROR_ENUM_UNAUTHORIZED",
};

}  // namespace

// Zeroes the whole record; a null pointer returns INVALID_PARAMETER and writes nothing.
prp_error_t prp_init_message(prp_message_t* message) {
    if (message == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    std::memset(message, 0, sizeof *message);
    return PRP_ERROR_NO_ERROR;
}

const char* string_from_prp_error_enum(prp_error_enum_t status) {
    // A value past the table or at its empty slot falls through to the formatted text.
    if (status < std::size(kStatusNames) && kStatusNames[status] != nullptr) return kStatusNames[status];
    // Requests and subscription processing log from different threads at once.
    thread_local char undefined[64];
    // Status 0x20, for example, reads "Undefined prp_enum error (0x20).". The buffer is per
    // thread, so the next call on the same thread overwrites the text returned before.
    std::snprintf(undefined, sizeof undefined, "Undefined prp_enum error (0x%x).", static_cast<unsigned>(status));
    return undefined;
}

const char* prp_error_text(prp_error_t result) {
    // A result without a name gets the same kind of per-thread text, overwritten by that thread's
    // next call.
    if (const char* name = prp_error_name(result)) return name;
    thread_local char undefined[64];
    std::snprintf(undefined, sizeof undefined, "Undefined prp error (0x%x).", static_cast<unsigned>(result));
    return undefined;
}
