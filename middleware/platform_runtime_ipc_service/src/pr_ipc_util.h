// Small helpers of the service: the thread id of its log lines, the
// two-mutex lock of a device insertion, the identifiers of the per-device
// servers and the one bounded text copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sif_posix.h"

namespace pr_ipc_util {

unsigned long get_current_thread_id();

// Locks first, then second; unlocks in the reverse order.
struct scoped_multilock_t {
    scoped_multilock_t(sif_mutex* first, sif_mutex* second);
    ~scoped_multilock_t();
    scoped_multilock_t(const scoped_multilock_t&) = delete;
    scoped_multilock_t& operator=(const scoped_multilock_t&) = delete;

    sif_mutex* first;
    sif_mutex* second;
};

// The kernel's random UUID text when the buffer holds it and its NUL (37
// bytes or more); otherwise a text of the same shape cut to the buffer.
// Always true.
bool get_uuid(char* buffer, size_t size);
// The kernel file read by get_uuid; tests point it elsewhere.
void set_uuid_source(const char* path);

// Copies at most size characters, pads with NULs and always terminates;
// nothing is written for size 0.
char* terminated_strncpy(char* destination, const char* source, size_t size);

}  // namespace pr_ipc_util
