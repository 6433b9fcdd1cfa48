// The wake-up signal: a non-blocking pipe that another thread writes one byte
// into to end the owner's wait.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "wait_providers.h"

namespace {

// Raising drains first, so a few bytes at most are ever waiting.
constexpr size_t SIGNAL_DRAIN_SIZE = 32;

}  // namespace

transport_error_t transport_signal_create(transport_signal_t** out, void* memory, size_t size,
                                          logging_setup logging) {
    if (!out || !memory || size < TRANSPORT_SIGNAL_MIN_SIZE)
        return TRANSPORT_ERROR_INVALID_PARAMETER;
    memset(memory, 0, TRANSPORT_SIGNAL_MIN_SIZE);
    auto* signal = static_cast<transport_signal_t*>(memory);
    signal->wait_object = transport_wait_object_t{TRANSPORT_WAIT_OBJECT_SIGNAL, signal};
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

transport_error_t transport_signal_reset(transport_signal_t* signal) {
    if (!signal) return TRANSPORT_ERROR_INVALID_PARAMETER;
    uint8_t drain[SIGNAL_DRAIN_SIZE];
    if (read(signal->read_fd, drain, sizeof(drain)) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return TRANSPORT_ERROR_CONNECTION_FAILED;
    return TRANSPORT_ERROR_NO_ERROR;
}

transport_error_t transport_signal_raise(transport_signal_t* signal) {
    transport_error_t error = transport_signal_reset(signal);
    if (error) return error;
    const uint8_t raised = 1;
    if (write(signal->write_fd, &raised, 1) != 1) return TRANSPORT_ERROR_CONNECTION_FAILED;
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
