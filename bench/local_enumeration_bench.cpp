// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_local_enumeration &&
//   ./build-release/bench/bench_local_enumeration
//
// Local enumeration beside ten legacy device listeners with 0, 1 and 10
// platform-runtime twins that accept and never answer, and beside the same
// with the device process stopped: the median time of one enumeration, over
// the baseline of a bare socket-diagnostics dump of the same sockets written
// here by hand. Target: under 50 ms in every case; the exit status is 1
// when it is missed.
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qarel.h"

namespace {

constexpr int kRuns = 50;
constexpr int kDevices = 10;

// A listening abstract socket that never accepts: a peer that says nothing.
int silent_listener(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0) {
        std::perror("listener");
        std::exit(1);
    }
    return fd;
}

// The kernel's list of listening local sockets with their names and owners,
// read to the end: what any enumeration of local listeners has to ask.
bool bare_dump() {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = 1u << 10;  // listening
    query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    bool done = send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query);
    alignas(nlmsghdr) char buffer[32768];
    while (done) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        auto* message = reinterpret_cast<nlmsghdr*>(buffer);
        int left = static_cast<int>(got);
        for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                close(fd);
                return message->nlmsg_type == NLMSG_DONE;
            }
        }
    }
    close(fd);
    return false;
}

void count_url(const char*, void* user) { ++*static_cast<int*>(user); }

template <class Run>
double median_ms(Run run) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + kRuns / 2, times.end());
    return times[kRuns / 2];
}

void quiet(void*, qarel_log_level_t, const char*) {}

}  // namespace

int main() {
    qarel_api_t* api = nullptr;
    const qarel_custom_log_t log{nullptr, quiet};
    if (qarel_api_create(&api, nullptr, &log) != QAREL_ERROR_NO_ERROR) return 1;
    const std::string base = "bench-enum-" + std::to_string(getpid()) + "-";
    std::vector<int> devices;
    for (int i = 0; i < kDevices; ++i) devices.push_back(silent_listener("QAREL-" + base + std::to_string(i)));

    bool met = true;
    std::printf("one local enumeration, median of %d, beside %d silent legacy device listeners\n", kRuns, kDevices);
    for (const int twins : {0, 1, 10}) {
        std::vector<int> twin_sockets;
        for (int i = 0; i < twins; ++i) twin_sockets.push_back(silent_listener("QARELPRP-" + base + std::to_string(i)));
        int urls = 0;
        const double enumeration = median_ms([&] {
            urls = 0;
            qarel_enumerate_local_device_urls_ex(api, count_url, &urls, 8);
        });
        const double baseline = median_ms(bare_dump);
        std::printf("  %2d silent twins: %6.3f ms (%d URLs)  bare dump %6.3f ms  ratio %5.1f\n", twins, enumeration,
                    urls, baseline, enumeration / baseline);
        met = met && enumeration < 50.0;
        for (int fd : twin_sockets) close(fd);
    }

    // A twin whose process is stopped: its socket stays listed and silent.
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t stopped = fork();
    if (stopped == 0) {
        silent_listener("QARELPRP-" + base + "0");
        const char one = 1;
        if (write(ready[1], &one, 1) != 1) _exit(1);
        for (;;) pause();
    }
    char one = 0;
    if (read(ready[0], &one, 1) != 1) return 1;
    kill(stopped, SIGSTOP);
    int urls = 0;
    const double enumeration = median_ms([&] {
        urls = 0;
        qarel_enumerate_local_device_urls_ex(api, count_url, &urls, 8);
    });
    const double baseline = median_ms(bare_dump);
    std::printf("  a stopped twin: %6.3f ms (%d URLs)  bare dump %6.3f ms  ratio %5.1f\n", enumeration, urls, baseline,
                enumeration / baseline);
    met = met && enumeration < 50.0;
    kill(stopped, SIGKILL);
    waitpid(stopped, nullptr, 0);

    for (int fd : devices) close(fd);
    qarel_api_destroy(api);
    std::printf("target: under 50 ms in every case: %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
