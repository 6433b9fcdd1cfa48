// Descriptor lists and the deadline-bounded polls of every transport wait.
#include "wait_list.h"

#include <errno.h>

#include <algorithm>

namespace {

constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;

// Expects a non-negative count, which remaining_ns guarantees: 5,500,000,000 ns becomes 5 s and
// 500,000,000 ns, keeping tv_nsec below one second.
timespec to_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / NS_PER_S), static_cast<long>(ns % NS_PER_S)};
}

// Clamped at zero so a deadline already passed gives ppoll a zero time-out, one immediate check,
// rather than a negative one.
int64_t remaining_ns(int64_t deadline_ns) {
    return std::max<int64_t>(0, deadline_ns - transport_monotonic_ns());
}

}  // namespace

void transport_wait_list_clear(transport_wait_list_t* list) {
    list->count = 0;
}

transport_error_t transport_wait_list_add(transport_wait_list_t* list, int fd, short events) {
    if (fd < 0) return TRANSPORT_ERROR_NO_ERROR;
    if (list->count >= TRANSPORT_WAIT_LIST_CAPACITY) return TRANSPORT_ERROR_INTERNAL;
    list->fds[list->count++] = pollfd{fd, events, 0};
    return TRANSPORT_ERROR_NO_ERROR;
}

bool transport_wait_list_is_ready(const transport_wait_list_t* list, int fd) {
    if (fd < 0) return false;
    for (int i = 0; i < list->count; ++i)
        if (list->fds[i].fd == fd && (list->fds[i].revents & ~POLLNVAL) != 0) return true;
    return false;
}

int transport_wait_list_poll(transport_wait_list_t* list, const timespec* timeout) {
    // Cleared first so is_ready never sees events left over from an earlier poll when this one
    // fails.
    for (int i = 0; i < list->count; ++i) list->fds[i].revents = 0;
    int ready = ppoll(list->fds, static_cast<nfds_t>(list->count), timeout, nullptr);
    if (ready <= 0) return ready;
    for (int i = 0; i < list->count; ++i) {
        if (list->fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    }
    return ready;
}

int64_t transport_monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

int64_t transport_deadline_after_ms(int timeout_ms) {
    // Multiplying by the 64-bit constant widens the int first, so even INT32_MAX ms does not
    // overflow.
    return transport_monotonic_ns() + std::max(0, timeout_ms) * NS_PER_MS;
}

int transport_wait_list_poll_until(transport_wait_list_t* list, int64_t deadline_ns) {
    for (;;) {
        timespec timeout = to_timespec(remaining_ns(deadline_ns));
        int ready = transport_wait_list_poll(list, &timeout);
        // Each retry recomputes the time-out from the fixed deadline, so interruptions never
        // lengthen the total wait.
        if (ready < 0 && errno == EINTR) continue;
        return ready;
    }
}

int transport_wait_list_poll_pumped(transport_wait_list_t* list, int timeout_ms,
                                    transport_pump_t pump, void* user) {
    int64_t deadline = transport_deadline_after_ms(timeout_ms);
    if (!pump) return transport_wait_list_poll_until(list, deadline);

    // The steps are cut from one deadline rather than counted down, so a pump
    // that takes longer than a step shortens the wait instead of stretching
    // it; with a quick pump the steps come out as 5, 5, ..., and the rest.
    for (;;) {
        pump(user);
        int64_t step = std::min(remaining_ns(deadline), TRANSPORT_PUMP_STEP_MS * NS_PER_MS);
        timespec timeout = to_timespec(step);
        int ready = transport_wait_list_poll(list, &timeout);
        // An interruption skips the deadline check and goes straight to another pump call and
        // step.
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) return ready;
        // A 0 may only mean a step ran out; with a quick pump a 12 ms time-out polls 5, 5 and 2 ms
        // before this returns 0.
        if (transport_monotonic_ns() >= deadline) return 0;
    }
}
