// Names of transport results for log lines.
#include <stdio.h>

#include "transport.h"

// Known codes return fixed string literals and leave buffer untouched. Only an unknown code is
// formatted into buffer, so that result lives only as long as buffer does.
const char* transport_error_name(transport_error_t error, char* buffer, size_t size) {
    switch (error) {
        case TRANSPORT_ERROR_INTERNAL: return "TRANSPORT_ERROR_INTERNAL";
        case TRANSPORT_ERROR_TIMED_OUT: return "TRANSPORT_ERROR_TIMED_OUT";
        case TRANSPORT_ERROR_INVALID_PARAMETER: return "TRANSPORT_ERROR_INVALID_PARAMETER";
        case TRANSPORT_ERROR_CONNECTION_FAILED: return "TRANSPORT_ERROR_CONNECTION_FAILED";
        case TRANSPORT_ERROR_BUFFER_TOO_SMALL: return "TRANSPORT_ERROR_BUFFER_TOO_SMALL";
        case TRANSPORT_ERROR_OPERATION_ABORTED: return "TRANSPORT_ERROR_OPERATION_ABORTED";
        default: break;
    }
    // With no room to write, an unknown code gives a literal rather than null.
    if (!buffer || size == 0) return "";
    // snprintf cuts the text to fit and always ends it with a NUL: a size of 10 keeps just
    // "Undefined".
    snprintf(buffer, size, "Undefined transport error (0x%x).", static_cast<unsigned>(error));
    return buffer;
}
