// Round trip of a small request and its reply over a connected transport
// client and server on an abstract local socket, beside the same ping-pong
// over a raw socket pair as the baseline, in one run; the transport's time
// over the raw one is the counter vs_raw (target: within 1.3).
//
//   cmake --build build --target bench_transport_roundtrip && build/bench/bench_transport_roundtrip
//
// The argument of each benchmark is the message size in bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "baseline_ratio.h"
#include "transport.h"

namespace {

constexpr uint64_t STEP_US = 1'000'000;
constexpr int REPETITIONS = 5;

bool read_exactly(int fd, char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const char* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = write(fd, data + sent, size - sent);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

baseline_times raw_times;

// Blocking reads and writes on a socket pair, an echo thread at the far end:
// the least a round trip between two threads over a local socket costs.
void BM_RawRoundTrip(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = fds[1], size] {
        std::vector<char> buffer(size);
        while (read_exactly(fd, buffer.data(), size) && write_all(fd, buffer.data(), size)) {
        }
    });
    std::vector<char> request(size, 'q'), reply(size);
    iteration_timer timer;
    for (auto _ : state) {
        if (!write_all(fds[0], request.data(), size) || !read_exactly(fds[0], reply.data(), size)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
    raw_times.add(state.range(0), timer.seconds_per_iteration(state));
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
}

// The server's thread: waits on the server and a stop signal, and answers
// every chunk with the same bytes.
struct echo_server {
    std::vector<uint64_t> server_memory =
        std::vector<uint64_t>(transport_server_memory_size(2) / 8 + 1);
    alignas(16) unsigned char signal_memory[TRANSPORT_SIGNAL_MIN_SIZE]{};
    transport_server_t* server = nullptr;
    transport_signal_t* stop = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};

    static transport_callback_result_t on_event(const transport_server_event_t* event,
                                                transport_handshake_data_t*, void* user) {
        auto* self = static_cast<echo_server*>(user);
        if (event->type == TRANSPORT_SERVER_EVENT_DATA &&
            transport_server_send(self->server, event->data.data, event->data.size,
                                  event->data.client, STEP_US) != TRANSPORT_ERROR_NO_ERROR)
            self->failed = true;
        if (event->type == TRANSPORT_SERVER_EVENT_DISCONNECTED)
            transport_server_disconnect_client(self->server, event->disconnected.client);
        return TRANSPORT_CALLBACK_ACCEPT;
    }

    void run() {
        transport_wait_object_t* objects[] = {transport_server_get_wait_object(server),
                                              transport_signal_get_wait_object(stop)};
        while (!stopping) {
            transport_error_t waited = transport_wait(objects, 2, STEP_US, nullptr);
            if (waited != TRANSPORT_ERROR_NO_ERROR && waited != TRANSPORT_ERROR_TIMED_OUT) {
                failed = true;
                return;
            }
            transport_server_process(server, on_event, this);
        }
    }
};

struct reply_buffer {
    std::vector<char> bytes;
    size_t filled = 0;

    static bool take(const void* data, size_t size, void* user) {
        auto* self = static_cast<reply_buffer*>(user);
        if (self->filled + size > self->bytes.size()) return false;
        std::copy_n(static_cast<const char*>(data), size, self->bytes.data() + self->filled);
        self->filled += size;
        return true;
    }
};

// The same ping-pong through the transport as its users drive it: the client
// sends, waits on its wait object and receives; the server thread waits,
// processes and answers from its data event.
void BM_TransportRoundTrip(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    logging_setup quiet{nullptr, nullptr, "bench", nullptr};
    echo_server echo;
    static int run = 0;
    std::string url = "prp-embedded://bench-roundtrip-" + std::to_string(getpid()) + "-" +
                      std::to_string(run++);
    if (transport_server_create(&echo.server, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 2,
                                echo.server_memory.data(), echo.server_memory.size() * 8, quiet) ||
        transport_signal_create(&echo.stop, echo.signal_memory, sizeof echo.signal_memory,
                                quiet)) {
        state.SkipWithError("server set-up failed");
        return;
    }
    std::thread server_thread([&echo] { echo.run(); });

    alignas(16) static unsigned char client_memory[4748];
    transport_client_t* client = nullptr;
    transport_error_t created =
        transport_client_create(&client, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, STEP_US, nullptr,
                                nullptr, nullptr, nullptr, client_memory, sizeof client_memory,
                                quiet);
    transport_wait_object_t* wait = client ? transport_client_get_wait_object(client) : nullptr;
    std::vector<char> request(size, 'q');
    reply_buffer reply{std::vector<char>(size)};
    iteration_timer timer;
    for (auto _ : state) {
        if (created != TRANSPORT_ERROR_NO_ERROR ||
            transport_client_send(client, request.data(), size, STEP_US)) {
            state.SkipWithError("connect or send failed");
            break;
        }
        reply.filled = 0;
        while (reply.filled < size) {
            if (transport_wait(&wait, 1, STEP_US, nullptr) ||
                transport_client_receive(client, reply_buffer::take, &reply)) {
                state.SkipWithError("no reply");
                break;
            }
        }
    }
    raw_times.report_ratio(state, "vs_raw", state.range(0), timer.seconds_per_iteration(state));

    if (client) transport_client_destroy(client);
    echo.stopping = true;
    transport_signal_raise(echo.stop);
    server_thread.join();
    if (echo.failed) state.SkipWithError("the server failed");
    transport_signal_destroy(echo.stop);
    transport_server_destroy(echo.server);
}

// Time is taken on the wall clock: both sides spend most of it waiting.
BENCHMARK(BM_RawRoundTrip)->Arg(64)->Arg(4096)->UseRealTime()->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TransportRoundTrip)->Arg(64)->Arg(4096)->UseRealTime()->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);

}  // namespace
