// What the client's own units and its tests share beyond the public header:
// the wait deadlines (which the client library's connect reads too) and the
// platform helpers, kept in a namespace of this library because the embedded
// service has helpers of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "logging.h"
#include "prp.h"

struct prp_client_t;

namespace prp_client_internal {

// How long a request waits for its response and a time sync for its reply.
constexpr uint64_t RESPONSE_DEADLINE_US = 30'000'000;
constexpr uint64_t TIMESYNC_REPLY_WAIT_US = 1'000'000;

struct deadlines_t {
    uint64_t response_us;
    uint64_t timesync_us;
};

deadlines_t deadlines();
// Lets tests shorten the waits; not part of the library's interface.
void set_deadlines(deadlines_t deadlines);
// Lets tests start the subscription link's count where they choose, short
// of its wrap say: where the first message not yet handed on begins. Not
// part of the library's interface; only before a horizon is handed out,
// which the new count would move.
void set_subscription_consumed(prp_client_t* client, uint32_t consumed);

}  // namespace prp_client_internal

namespace prp_client_platform {

using found_t = void (*)(const char* url, void* user);

pid_t platform_get_pid();

// Whether the process pid (as this process sees it) runs in another pid
// namespace than this process: as its pid shows here, one inside this one,
// where this process has no pid. False where either namespace cannot be read.
bool platform_pid_namespace_inside_ours(pid_t pid);

// The calling process's name (the base name of its first argument) as 32-bit
// characters with a terminating zero: at most name_capacity / 4 - 1 of them,
// *name_size the bytes written. The path is not read: *path_size = 0.
bool platform_get_process_name(void* name, size_t name_capacity, size_t* name_size, void* path,
                               size_t path_capacity, size_t* path_size);
// The same from the bytes of a command line, for tests.
bool process_name_from_cmdline(const char* bytes, size_t size, void* name, size_t name_capacity,
                               size_t* name_size);

prp_error_t platform_enumerate_devices(logging_setup log, found_t found, void* user);
prp_error_t platform_enumerate_qvr_devices(logging_setup log, found_t found, void* user);
prp_error_t platform_enumerate_binders_devices(logging_setup log, found_t found, void* user);

}  // namespace prp_client_platform
