// The kernel's socket diagnostics over netlink: one request, its answer read
// message by message.
#pragma once

#include <linux/netlink.h>

#include <cstddef>

// Takes one message of the answer, a record of the request's family whole;
// false ends the reading.
using sock_diag_visit_t = bool (*)(const nlmsghdr* message, void* user);

// Sends a SOCK_DIAG_BY_FAMILY request with body as its payload, a dump when
// dump is set, and hands each message of the answer to visit. True when the
// answer was read to its end: a dump's closing message, an exact lookup's one
// record, or a visit that ended it. False when the kernel refuses the request
// (an exact lookup that finds no socket too) or the answer breaks off or
// cannot be read whole: what visit was given by then is not all there is.
bool sock_diag_request(const void* body, size_t body_size, bool dump, sock_diag_visit_t visit, void* user);
