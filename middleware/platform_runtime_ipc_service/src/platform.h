// The service's few operating-system dependencies. They live in a namespace
// of their own because the PRP client and the client library have helpers of
// the same names.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace pris_platform {

int msleep(uint32_t milliseconds);
int platform_string_compare(const wchar_t* first, const wchar_t* second, bool ignore_case);
// A full-barrier compare-and-exchange.
bool atomic_compare_and_swap_pointer(void** target, void* new_value, void* expected);

// The process's executable path; false when it cannot be read or does not fit.
bool get_process_path(char* out, size_t size, pid_t pid);
// The executable's base name, cut to size - 1 bytes; its length, 0 on failure.
size_t platform_get_process_name_utf8(pid_t pid, char* out, size_t size);
// The same as wide characters; 0 when it does not fit whole with its terminator.
size_t platform_get_process_name(pid_t pid, wchar_t* out, size_t size);
// Widens UTF-16 units one by one, at most count - 1, and terminates.
void convert_to_wchar(const uint16_t* text, wchar_t* out, size_t count);

}  // namespace pris_platform
