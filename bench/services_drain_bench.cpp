// The services client's data path: bursts of head poses pushed by a
// raw-socket service on a thread of its own, drained by the client (wait,
// socket read, frame reassembly, verification, decoding, callback) on this
// one. Beside it, in the same run, the hand-built round trip as the
// baseline: the same bursts through a socket pair, read with poll and recv in
// 4 KiB pieces and cut into frames by hand. The client's time over the
// baseline's is the counter vs_raw; allocations counts the client's
// allocations after the first burst (expect 0).
//
//   cmake --build build-release --target bench_services_drain && build-release/bench/bench_services_drain
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "baseline_ratio.h"
#include "services_internal.h"
#include "test_api.h"

namespace {

constexpr size_t kBurst = 20000;  // head poses per iteration
constexpr int kRepetitions = 5;
constexpr uint32_t kMagic = 0x7073786f;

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

// One burst of head-pose frames, built once.
const std::vector<uint8_t>& burst() {
    static const std::vector<uint8_t> bytes = [] {
        alignas(16) unsigned char memory[OXSP_CONTEXT_MIN_SIZE];
        oxsp_context_t* ctx = nullptr;
        std::vector<uint8_t> out;
        if (oxsp_context_create(&ctx, memory, sizeof memory, nullptr, {log_nothing, nullptr, "bench", nullptr}) != 0)
            return out;
        const float position[3] = {12.5f, -40.25f, 610.0f};
        const float rotation[3] = {0.1f, -0.2f, 0.05f};
        const uint32_t valid[3] = {1, 1, 1};
        for (size_t i = 0; i < kBurst; ++i)
            oxsp_subscription_headpose(ctx, 0, static_cast<int64_t>(i), position, rotation, 1, valid, append, &out);
        oxsp_context_destroy(ctx);
        return out;
    }();
    return bytes;
}

// Writes one burst to fd each time it is asked, on a thread of its own.
class pusher {
public:
    explicit pusher(int fd) : thread_([this, fd] {
        for (;;) {
            go_.acquire();
            if (stop_) return;
            if (!write_all(fd, burst().data(), burst().size())) failed_ = true;
        }
    }) {}
    ~pusher() {
        stop_ = true;
        go_.release();
        thread_.join();
    }
    void push() { go_.release(); }
    bool failed() const { return failed_; }

private:
    std::binary_semaphore go_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

baseline_times raw_times;

void BM_RawSocketDrain(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // The writer blocks; the reader does not, as the client's socket.
    const int writer = fds[1];
    fcntl(writer, F_SETFL, 0);
    std::vector<uint8_t> buffer(2 * 4096 + 256);
    uint64_t check = 0;
    const char* error = nullptr;
    {
        pusher push(writer);
        iteration_timer timer;
        for (auto _ : state) {
            push.push();
            size_t frames = 0, held = 0;
            while (frames < kBurst && error == nullptr) {
                pollfd p{fds[0], POLLIN, 0};
                if (poll(&p, 1, 1000) <= 0) error = "no data";
                ssize_t got;
                while (error == nullptr && (got = recv(fds[0], buffer.data() + held, 4096, 0)) > 0) {
                    held += static_cast<size_t>(got);
                    size_t read = 0;
                    while (held - read >= 12) {
                        uint32_t words[3];
                        std::memcpy(words, buffer.data() + read, 12);
                        if (words[0] != kMagic || words[2] != (words[1] ^ kMagic)) {
                            error = "bad frame";
                            break;
                        }
                        if (held - read < 12 + size_t{words[1]}) break;
                        uint64_t first;
                        std::memcpy(&first, buffer.data() + read + 12, 8);
                        check += first;
                        read += 12 + words[1];
                        ++frames;
                    }
                    std::memmove(buffer.data(), buffer.data() + read, held - read);
                    held -= read;
                }
            }
            if (error != nullptr) break;
        }
        raw_times.add(0, timer.seconds_per_iteration(state));
        // A pusher still writing must not be left blocked.
        if (error != nullptr) shutdown(fds[0], SHUT_RDWR);
        if (push.failed() && error == nullptr) error = "push failed";
    }
    if (error != nullptr) state.SkipWithError(error);
    benchmark::DoNotOptimize(check);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
    close(fds[0]);
    close(fds[1]);
}

// Accepts one link and answers its handshake with the client id.
int accept_link(int listener, uint32_t client_id) {
    const int fd = accept(listener, nullptr, nullptr);
    uint8_t hello[8];
    if (fd < 0 || !read_exactly(fd, hello, sizeof hello) || !write_all(fd, &client_id, 4)) return -1;
    return fd;
}

// The service's side: a listener, both links, the initialise answer.
struct raw_service {
    int listener = -1;
    int command = -1;
    int subscription = -1;

    ~raw_service() {
        for (int fd : {command, subscription, listener})
            if (fd >= 0) close(fd);
    }

    bool listen_as(const std::string& name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return listener >= 0 &&
               bind(listener, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
               listen(listener, 4) == 0;
    }

    // Both handshakes, then the initialise request answered with head pose.
    bool serve_set_up() {
        command = accept_link(listener, 1);
        subscription = accept_link(listener, 2);
        uint8_t header[12];
        if (command < 0 || subscription < 0 || !read_exactly(command, header, sizeof header)) return false;
        uint32_t n = 0;
        std::memcpy(&n, header + 4, 4);
        std::vector<uint8_t> body(n);
        if (!read_exactly(command, body.data(), n)) return false;
        alignas(16) unsigned char memory[OXSP_CONTEXT_MIN_SIZE];
        oxsp_context_t* ctx = nullptr;
        if (oxsp_context_create(&ctx, memory, sizeof memory, nullptr, {log_nothing, nullptr, "bench", nullptr}) != 0)
            return false;
        oxsp_initialize_capabilities_t caps{};
        caps.supports_head_pose = 1;
        std::vector<uint8_t> reply;
        const bool built = oxsp_response_initialize(ctx, 1, 0, &caps, append, &reply) == 0;
        oxsp_context_destroy(ctx);
        return built && write_all(command, reply.data(), reply.size());
    }
};

struct counter {
    size_t poses = 0;
    uint64_t check = 0;
    static void on_headpose(void* user, const oxsp_op_subscription_headpose_t* pose) {
        auto* self = static_cast<counter*>(user);
        ++self->poses;
        self->check += pose->timestamp;
    }
};

void BM_ServicesDrain(benchmark::State& state) {
    static int run = 0;
    const std::string name = "services-drain-bench-" + std::to_string(getpid()) + "-" + std::to_string(run++);
    raw_service service;
    if (!service.listen_as(name)) {
        state.SkipWithError("listen");
        return;
    }
    services_internal::set_url(("qarel-oxsp://" + name).c_str());
    test_api api;
    services_t client{};
    std::thread set_up([&] { service.serve_set_up(); });
    const services_error_t init = services_init(api.get(), &client, "qarel-qtp://bench", counter::on_headpose, nullptr);
    set_up.join();
    services_internal::set_url(nullptr);
    if (init != SERVICES_ERROR_NO_ERROR) {
        state.SkipWithError("services_init");
        return;
    }
    int warm = 0;
    bool first = true;
    counter seen;
    const char* error = nullptr;
    {
        pusher push(service.subscription);
        iteration_timer timer;
        for (auto _ : state) {
            push.push();
            seen.poses = 0;
            while (seen.poses < kBurst && error == nullptr) {
                bool timed_out = false;
                if (services_wait_for_subscriptions(&client, 1'000'000, &timed_out) != SERVICES_ERROR_NO_ERROR ||
                    timed_out || services_process_subscriptions(&client, &seen) != SERVICES_ERROR_NO_ERROR)
                    error = "drain failed";
            }
            if (error != nullptr) break;
            if (first) warm = api.allocations, first = false;
        }
        raw_times.report_ratio(state, "vs_raw", 0, timer.seconds_per_iteration(state));
        // A pusher still writing must not be left blocked.
        if (error != nullptr) shutdown(service.subscription, SHUT_RDWR);
        if (push.failed() && error == nullptr) error = "push failed";
    }
    if (error != nullptr) state.SkipWithError(error);
    benchmark::DoNotOptimize(seen.check);
    state.counters["allocations"] = static_cast<double>(api.allocations - warm);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
    services_term(&client);
}

// Wall-clock time: both sides spend part of it waiting for the other.
BENCHMARK(BM_RawSocketDrain)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServicesDrain)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace
