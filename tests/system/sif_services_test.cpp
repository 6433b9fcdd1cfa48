// Clocks, millisecond sleep and random bytes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include "seccomp_filter.h"
#include "sif_posix.h"

namespace {

using namespace std::chrono_literals;

int64_t clock_now_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(SifClock, TimestampIsMonotonicMicrosecondsAndAdvancesAcrossASleep) {
    const int64_t t0 = sif_get_timestamp_us(nullptr);
    EXPECT_LT(std::llabs(t0 - clock_now_us(CLOCK_MONOTONIC)), 1'000'000);
    EXPECT_EQ(sif_msleep(20), 0);
    const int64_t t1 = sif_get_timestamp_us(nullptr);
    EXPECT_GE(t1 - t0, 20'000);
    EXPECT_EQ(sif_msleep(0), 0);
}

TEST(SifClock, DateIsMicrosecondsSinceTheEpoch) {
    const int64_t date = sif_get_date_us(nullptr);
    const int64_t now = static_cast<int64_t>(time(nullptr)) * 1'000'000;
    EXPECT_LT(std::llabs(date - now), 5'000'000);
}

extern "C" void ignore_signal(int) {}

// 4,294,968 ms is 4,294,968,000 us, which a 32-bit product wraps to 704 us.
// The sleeper is still asleep when looked at, and a signal then ends its
// sleep early.
TEST(SifSleep, LongSleepIsNotShortenedByWrapAround) {
    struct sigaction wake {}, old{};
    wake.sa_handler = ignore_signal;
    sigemptyset(&wake.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &wake, &old), 0);

    std::atomic<bool> done{false};
    int result = 0;
    std::thread sleeper([&] {
        result = sif_msleep(4'294'968);
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done.load());
    // Repeated in case the first signal lands before the sleep has begun.
    while (!done.load()) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(10ms);
    }
    sleeper.join();
    EXPECT_EQ(result, -1);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(SifRandom, FillsExactlyTheRequestedBytes) {
    uint8_t a[256 + 16], b[256 + 16];
    std::memset(a, 0x5A, sizeof(a));
    std::memset(b, 0x5A, sizeof(b));
    ASSERT_EQ(sif_get_random_data(nullptr, a, 256), 0);
    ASSERT_EQ(sif_get_random_data(nullptr, b, 256), 0);
    EXPECT_NE(std::memcmp(a, b, 256), 0);
    for (size_t i = 256; i < sizeof(a); ++i) EXPECT_EQ(a[i], 0x5A) << "byte " << i;

    uint8_t untouched[8];
    std::memset(untouched, 0x5A, sizeof(untouched));
    EXPECT_EQ(sif_get_random_data(nullptr, untouched, 0), 0);
    EXPECT_EQ(sif_get_random_data(nullptr, untouched, -5), 0);
    for (uint8_t byte : untouched) EXPECT_EQ(byte, 0x5A);
}

// The wait status of a child that readies itself (exit 77 when it cannot),
// then draws random bytes twice: exit 0 when both draws gave bytes and they
// differ.
int draw_in_child(const std::function<bool()>& ready) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!ready()) _exit(77);
        uint8_t a[32] = {}, b[32] = {};
        const bool drawn = sif_get_random_data(nullptr, a, sizeof a) == 0 && sif_get_random_data(nullptr, b, sizeof b) == 0;
        _exit(drawn && std::memcmp(a, b, sizeof a) != 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child ? status : -1;
}

// A root whose /dev/urandom gives nothing (a sandbox, a chroot without /dev)
// still gets random bytes: in a child of its own mount namespace, with
// /dev/null over /dev/urandom.
TEST(SifRandom, NeedsNoDeviceFile) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    const int status = draw_in_child([] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) == 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no random bytes without /dev/urandom";
}

// Where the kernel's pool is not ready yet (an older kernel early at boot),
// getrandom either waits for it or, asked not to, refuses with EAGAIN: the
// bytes then come from /dev/urandom at once. In a child whose filter stands
// for such a kernel: a call that would wait kills it, one that would not
// gets EAGAIN.
TEST(SifRandom, NeverWaitsForTheKernelsPool) {
    const int status = draw_in_child(install_unready_random_pool_filter);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the call waited for the pool (signal " << WTERMSIG(status) << ")";
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no random bytes from /dev/urandom";
}

}  // namespace
