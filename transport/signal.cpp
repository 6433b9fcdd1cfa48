// The wake-up signal: a non-blocking pipe that another thread writes one byte
// into to end the owner's wait, and a flag that keeps a raised signal from
// being written again.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "wait_providers.h"

namespace {

// Only a race between a raise and a lowering leaves a byte behind a lowered
// flag; the next lowering takes it, so a few bytes at most are ever waiting.
constexpr size_t SIGNAL_DRAIN_SIZE = 32;

std::atomic_ref<uint32_t> raised_flag(transport_signal_t* signal) {
    return std::atomic_ref<uint32_t>(signal->wait_object.signal_raised);
}

}  // namespace

transport_error_t transport_signal_create(transport_signal_t** out, void* memory, size_t size,
                                          logging_setup logging) {
    if (!out || !memory || size < TRANSPORT_SIGNAL_MIN_SIZE)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    memset(memory, 0, TRANSPORT_SIGNAL_MIN_SIZE);
    auto* signal = static_cast<transport_signal_t*>(memory);
    signal->wait_object = transport_wait_object_t{TRANSPORT_WAIT_OBJECT_SIGNAL, 0, signal};
    signal->logging = logging;
    // Zeroed memory would name descriptor 0, the host's standard input.
    signal->read_fd = -1;
    signal->write_fd = -1;

    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return TRANSPORT_ERROR_INTERNAL;
    signal->read_fd = fds[0];
    signal->write_fd = fds[1];
    *out = signal;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_signal_destroy(transport_signal_t* signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (signal->write_fd != -1) close(signal->write_fd);
    if (signal->read_fd != -1) close(signal->read_fd);
    signal->write_fd = -1;
    signal->read_fd = -1;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_wait_object_t* transport_signal_get_wait_object(transport_signal_t* signal) {
    return signal ? &signal->wait_object : nullptr;
}

// The pipe is drained before the flag is lowered: a raise that finds the
// flag still up came before the lowering, and its waker reads what it
// published (the exchanges pair up); a raise after the lowering writes
// anew. The other order would let a raise write between the lowering and
// the drain, and the drain take its byte: a raised flag over an empty pipe,
// and every later raise lost.
transport_error_t transport_signal_reset(transport_signal_t* signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    uint8_t drain[SIGNAL_DRAIN_SIZE];
    const bool failed = read(signal->read_fd, drain, sizeof(drain)) < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    raised_flag(signal).exchange(0, std::memory_order_acq_rel);
    return failed ? TRANSPORT_ERROR_CONNECTION_FAILED : TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_signal_raise(transport_signal_t* signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (raised_flag(signal).exchange(1, std::memory_order_acq_rel) != 0) return TRANSPORT_ERROR_NO_ERROR;
    const uint8_t raised = 1;
    if (write(signal->write_fd, &raised, 1) != 1) {
        // Nothing reached the pipe: the next raise tries again.
        raised_flag(signal).store(0, std::memory_order_release);
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t internal_signal_get_wait_objects(transport_signal_t* signal,
                                                   transport_wait_list_t* list) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return transport_wait_list_add(list, signal->read_fd, POLLIN);
}

bool internal_signal_is_ready(transport_signal_t* signal, const transport_wait_list_t* list) {
    return signal && transport_wait_list_is_ready(list, signal->read_fd);
}
