// The one bounded text copy of the protocol library and the services client:
// texts go into fixed fields, cut to fit and always terminated.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies from into to up to the first NUL, at most length characters and at
// most N - 1, then terminates it; NULL gives "". Characters of to behind the
// terminator are left as they were. A caller's fixed field may lack its
// terminator, so from is never read beyond length or N - 1 characters.
template <size_t N>
void copy_text(char (&to)[N], const char* from, size_t length = SIZE_MAX) {
    static_assert(N > 0);
    size_t n = 0;
    if (from != nullptr)
        while (n + 1 < N && n < length && from[n] != '\0') ++n;
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
    to[n] = '\0';
}
