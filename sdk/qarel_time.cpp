// Monotonic time for scheduling and time-outs.
#include <ctime>

#include "qarel_threads.h"

namespace {

timespec monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

}  // namespace

uint64_t get_time_ms() {
    timespec now = monotonic_now();
    // Truncates: 12 s and 345,678,901 ns give 12,345 ms.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

uint64_t get_time_us() {
    timespec now = monotonic_now();
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

void sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
    // An interrupted nanosleep writes the time left into left, so the loop sleeps only the
    // remainder. Zero or negative ms returns at once.
    while (nanosleep(&left, &left) != 0) {
    }
}
