// Socket transport: results, wait objects that let one thread sleep on many
// links at once, and the wake-up signal another thread raises to end a wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"

enum transport_error_t : uint32_t {
    TRANSPORT_ERROR_NO_ERROR = 0,
    TRANSPORT_ERROR_INTERNAL = 1,
    TRANSPORT_ERROR_TIMED_OUT = 2,
    TRANSPORT_ERROR_INVALID_PARAMETER = 3,
    TRANSPORT_ERROR_CONNECTION_FAILED = 4,
    TRANSPORT_ERROR_BUFFER_TOO_SMALL = 5,
    TRANSPORT_ERROR_OPERATION_ABORTED = 6,
};

// Room for the longest name, "Undefined transport error (0xffffffff).".
constexpr size_t TRANSPORT_ERROR_NAME_SIZE = 48;

// The name of a result for log lines: "TRANSPORT_ERROR_INTERNAL" and so on for
// 1 to 6, "Undefined transport error (0x%x)." written into buffer for any
// other value (0 included, since success is never logged by name).
const char* transport_error_name(transport_error_t error, char* buffer, size_t size);

// Accepted by the local-socket operations; on Linux every abstract name is
// reachable from the whole machine, so it changes nothing.
enum transport_visibility_t : uint32_t {
    TRANSPORT_VISIBILITY_SYSTEM = 1,
    TRANSPORT_VISIBILITY_IN_PROCESS = 2,
};

// Called on the waiting thread between the short steps of a wait, so that a
// peer served by the same thread can answer.
using transport_pump_t = void (*)(void* user);

enum transport_wait_object_kind_t : uint32_t {
    TRANSPORT_WAIT_OBJECT_SIGNAL = 0,
    TRANSPORT_WAIT_OBJECT_CLIENT = 1,
    TRANSPORT_WAIT_OBJECT_SERVER = 2,
};

struct transport_signal_t;
struct transport_client_t;
struct transport_server_t;

// A signal and a client carry theirs at their very start, so their address is
// their wait object; a server carries one inside its record.
struct transport_wait_object_t {
    uint32_t kind;  // transport_wait_object_kind_t
    void* owner;
};

// Sleeps until any object is readable, at most timeout_us. 0 when one is: with
// ready_index given, it receives the position of the first ready object in
// array order, and that object, when it is a signal, is lowered. 2 on time-out
// or when a signal handler interrupted the wait (callers loop); 3 for a NULL
// array, a NULL element, a NULL owner or an unknown kind; 1 for any other
// failure, nothing to wait on included.
transport_error_t transport_wait(transport_wait_object_t* const* objects, int count,
                                 uint64_t timeout_us, int* ready_index);

// A wake-up signal: a non-blocking pipe whose read end is what waits watch.
// At most a few bytes are ever in it, because raising drains it first.
struct transport_signal_t {
    transport_wait_object_t wait_object;  // kind 0, pointing to the signal
    logging_setup logging;
    int read_fd;
    int write_fd;
};

constexpr size_t TRANSPORT_SIGNAL_MIN_SIZE = 56;
static_assert(sizeof(transport_signal_t) == TRANSPORT_SIGNAL_MIN_SIZE);

// Builds a signal in the caller's memory (at least 56 bytes): 3 for a NULL
// out or memory or a short block, 1 when the pipe cannot be made.
transport_error_t transport_signal_create(transport_signal_t** out, void* memory, size_t size,
                                          logging_setup logging);
// Closes both ends; the memory stays the caller's. 3 for NULL.
transport_error_t transport_signal_destroy(transport_signal_t* signal);
// The signal's own address as its wait object; NULL for NULL.
transport_wait_object_t* transport_signal_get_wait_object(transport_signal_t* signal);
// Safe from any thread while another waits. 3 for NULL, 4 when the pipe
// cannot be read or written.
transport_error_t transport_signal_raise(transport_signal_t* signal);
// Lowers the signal; lowering a lowered signal is fine. 3 for NULL, 4 when the
// pipe cannot be read.
transport_error_t transport_signal_reset(transport_signal_t* signal);
