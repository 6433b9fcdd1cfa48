// Sleep, wide comparison and the atomic pointer exchange.
#include <unistd.h>

#include <cwchar>

#include "platform.h"

namespace pris_platform {

// The milliseconds are passed to usleep as microseconds, and usleep's return value, 0 or -1, is
// passed straight back.
int msleep(uint32_t milliseconds) { return usleep(static_cast<useconds_t>(milliseconds) * 1000u); }

int platform_string_compare(const wchar_t* first, const wchar_t* second, bool ignore_case) {
    return ignore_case ? wcscasecmp(first, second) : wcscmp(first, second);
}

bool atomic_compare_and_swap_pointer(void** target, void* new_value, void* expected) {
    // expected is the parameter's own copy, so on a mismatch the value read is discarded and the
    // caller sees only false.
    return __atomic_compare_exchange_n(target, &expected, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace pris_platform
