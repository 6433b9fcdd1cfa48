// The kernel's socket diagnostics over netlink: one request, its answer read
// message by message.
//
// A dump is not a snapshot. The kernel fills a long answer one datagram at a
// time and resumes each by position (for local sockets: hash slot and index
// in it, with no flag that says the table changed), so a socket that another
// process opens or closes between two datagrams shifts the rest: a socket
// that listened throughout can be left out, or sent twice. A dump that came
// in one datagram was read in one pass of the kernel.
#pragma once

#include <linux/netlink.h>
#include <sys/types.h>

#include <cstddef>

// Takes one message of the answer, a record of the request's family whole;
// false ends the reading.
using sock_diag_visit_t = bool (*)(const nlmsghdr* message, void* user);

enum sock_diag_result_t : int {
    // Read to its end: a dump's closing message with no error in it, an exact
    // lookup's one record, or a visit that ended it.
    SOCK_DIAG_READ = 0,
    // The kernel knows no such socket (an exact lookup) or has no
    // diagnostics for the request's family: it answered "no such entry".
    SOCK_DIAG_NONE = 1,
    // Refused otherwise, failed (a dump whose closing message carries an
    // error), broke off, or could not be read whole: what visit was given by
    // then is not all there is.
    SOCK_DIAG_UNREADABLE = 2,
};

// Sends a SOCK_DIAG_BY_FAMILY request with body as its payload, a dump when
// dump is set, and hands each message of the answer to visit. *datagrams
// (when given) is set to the number of datagrams the answer came in. Short
// of SOCK_DIAG_READ, errno says why: the kernel's error code, that of the
// netlink socket call that failed, or EIO for an answer that broke off or
// did not fit.
sock_diag_result_t sock_diag_request(const void* body, size_t body_size, bool dump, sock_diag_visit_t visit,
                                     void* user, size_t* datagrams);

// For tests: answers every request in the kernel's place while set (null
// gives the kernel back). Called with the request (its header, the body
// behind it) and the number of datagrams of the answer read so far; fills
// buffer with the next datagram and returns its length, or -1 when the read
// fails.
using sock_diag_stand_in_t = ssize_t (*)(const nlmsghdr* request, size_t datagram, void* buffer, size_t size,
                                         void* user);
void sock_diag_set_stand_in_for_tests(sock_diag_stand_in_t stand_in, void* user);
