// The fixed-capacity descriptor list that every transport wait hands to
// ppoll, and the waits built on it: bounded by a monotonic deadline, retried
// when a signal handler interrupts them, optionally stepped with a pump.
#pragma once

#include <poll.h>
#include <time.h>

#include <cstdint>

#include "transport.h"

// select's descriptor set cannot hold a descriptor of 1024 or more, and a
// Python host easily has that many open, so waits poll a list instead. The
// capacity covers one server's listening socket and all its slots (servers
// refuse more slots than fit) and the dozens of links one thread pumps.
constexpr int TRANSPORT_WAIT_LIST_CAPACITY = 128;

struct transport_wait_list_t {
    pollfd fds[TRANSPORT_WAIT_LIST_CAPACITY];
    int count;
};

// A pumped wait calls the pump at least this often.
constexpr int TRANSPORT_PUMP_STEP_MS = 5;

void transport_wait_list_clear(transport_wait_list_t* list);
// 1 when the list is full; nothing is allocated. A negative fd (no socket)
// adds nothing.
transport_error_t transport_wait_list_add(transport_wait_list_t* list, int fd, short events);
// Whether fd is in the list and the last poll reported anything for it.
bool transport_wait_list_is_ready(const transport_wait_list_t* list, int fd);

// One ppoll: the number of ready descriptors, 0 on time-out, -1 with errno set
// on failure. A descriptor that is not open fails with EBADF, as select did.
int transport_wait_list_poll(transport_wait_list_t* list, const timespec* timeout);

// A caller's time-out in microseconds as the whole milliseconds the socket
// classes take, truncated, and capped where an int ends.
inline int transport_whole_ms(uint64_t timeout_us) {
    uint64_t ms = timeout_us / 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

int64_t transport_monotonic_ns();
// Now plus timeout_ms on the monotonic clock; negative time-outs count as 0.
int64_t transport_deadline_after_ms(int timeout_ms);

// Polls until deadline_ns on the monotonic clock, retrying with the time that
// remains when a signal handler interrupts the wait. Results as above.
int transport_wait_list_poll_until(transport_wait_list_t* list, int64_t deadline_ns);

// Without a pump: one wait of timeout_ms. With a pump: steps of at most 5 ms,
// each calling pump(user) first and then polling for what remains of the
// deadline, until something is ready or the deadline has passed; 0 ms is one
// pump call and one poll. Negative time-outs count as 0. Results as above.
int transport_wait_list_poll_pumped(transport_wait_list_t* list, int timeout_ms,
                                    transport_pump_t pump, void* user);
