// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_services_drain && ./build-release/bench/bench_services_drain
//
// The services client's data path: head poses pushed by a raw-socket service
// on a thread of its own, drained by the client (socket read, frame
// reassembly, verification, decoding, callback) on this one. Also counts the
// client's allocations once its buffers have reached their working size:
// there should be none.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_api.h"
#include "services_internal.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr size_t kSamples = 200000;
constexpr int kRounds = 5;

void log_nothing(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}

void append(const uint8_t* frame, size_t size, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), frame, frame + size);
}

bool read_exactly(int fd, void* to, size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    for (size_t done = 0; done < n;) {
        const ssize_t got = recv(fd, p + done, n - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* from, size_t n) {
    const auto* p = static_cast<const uint8_t*>(from);
    for (size_t done = 0; done < n;) {
        const ssize_t put = send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Accepts one link and answers its handshake with the client id.
int accept_link(int listener, uint32_t client_id) {
    const int fd = accept(listener, nullptr, nullptr);
    uint8_t hello[8];
    if (fd < 0 || !read_exactly(fd, hello, sizeof hello) || !write_all(fd, &client_id, 4)) return -1;
    return fd;
}

struct service {
    int listener = -1;
    int command = -1;
    int subscription = -1;
    oxsp_context_t* ctx = nullptr;
    alignas(16) unsigned char memory[OXSP_CONTEXT_MIN_SIZE];

    bool listen_as(const std::string& name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return listener >= 0 &&
               bind(listener, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
               listen(listener, 4) == 0 &&
               oxsp_context_create(&ctx, memory, sizeof memory, nullptr, {log_nothing, nullptr, "bench", nullptr}) == 0;
    }

    // Both handshakes, then the initialise request answered with every feature.
    bool serve_set_up() {
        command = accept_link(listener, 1);
        subscription = accept_link(listener, 2);
        uint8_t header[12];
        if (command < 0 || subscription < 0 || !read_exactly(command, header, sizeof header)) return false;
        uint32_t n = 0;
        std::memcpy(&n, header + 4, 4);
        std::vector<uint8_t> body(n);
        if (!read_exactly(command, body.data(), n)) return false;
        oxsp_initialize_capabilities_t caps{};
        caps.supports_head_pose = 1;
        std::vector<uint8_t> reply;
        return oxsp_response_initialize(ctx, 1, 0, &caps, append, &reply) == 0 &&
               write_all(command, reply.data(), reply.size());
    }
};

struct counter {
    size_t poses = 0;
    uint64_t last = 0;
    static void on_headpose(void* user, const oxsp_op_subscription_headpose_t* pose) {
        auto* self = static_cast<counter*>(user);
        ++self->poses;
        self->last = pose->timestamp;
    }
};

}  // namespace

int main() {
    const std::string name = "services-drain-bench-" + std::to_string(getpid());
    service svc;
    if (!svc.listen_as(name)) return 1;
    services_internal::set_url(("qarel-oxsp://" + name).c_str());

    std::vector<uint8_t> stream;
    const float position[3] = {12.5f, -40.25f, 610.0f};
    const float rotation[3] = {0.1f, -0.2f, 0.05f};
    const uint32_t valid[3] = {1, 1, 1};
    for (size_t i = 0; i < kSamples; ++i)
        oxsp_subscription_headpose(svc.ctx, 0, static_cast<int64_t>(i), position, rotation, 1, valid, append, &stream);

    test_api api;
    services_t client{};
    std::thread set_up([&] { svc.serve_set_up(); });
    const services_error_t init = services_init(api.get(), &client, "qarel-qtp://bench", counter::on_headpose, nullptr);
    set_up.join();
    if (init != SERVICES_ERROR_NO_ERROR) {
        std::fprintf(stderr, "services_init: %u\n", init);
        return 1;
    }

    double best = 1e9;
    size_t steady_allocations = 0;
    for (int round = 0; round < kRounds; ++round) {
        counter seen;
        const int before = api.allocations;
        std::thread pusher([&] { write_all(svc.subscription, stream.data(), stream.size()); });
        const auto start = clock_type::now();
        while (seen.poses < kSamples) {
            bool timed_out = false;
            if (services_wait_for_subscriptions(&client, 1'000'000, &timed_out) != SERVICES_ERROR_NO_ERROR ||
                services_process_subscriptions(&client, &seen) != SERVICES_ERROR_NO_ERROR) {
                std::fprintf(stderr, "drain failed after %zu poses\n", seen.poses);
                return 1;
            }
        }
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
        pusher.join();
        if (round > 0) steady_allocations += static_cast<size_t>(api.allocations - before);
    }
    services_term(&client);
    close(svc.command);
    close(svc.subscription);
    close(svc.listener);
    oxsp_context_destroy(svc.ctx);

    std::printf("head poses drained through the subscription channel: %zu per round, %zu bytes each, best of %d\n",
                kSamples, stream.size() / kSamples, kRounds);
    std::printf("drain: %12.0f poses/s  %8.1f ns/pose\n", kSamples / best, best * 1e9 / kSamples);
    std::printf("client allocations after the first round: %zu\n", steady_allocations);
    return 0;
}
