// Round trip of a small request and its reply over a connected transport
// client and server on an abstract local socket, beside the same ping-pong
// over a raw socket pair, in one run; prints both medians and their ratio.
//
//   cmake --build build --target bench_transport_roundtrip && build/bench/bench_transport_roundtrip
//
// Optional arguments: round trips per measurement (default 20000), message
// size in bytes (default 64, at most 4096).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "transport.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint64_t STEP_US = 1'000'000;
constexpr int WARM_UP = 1000;

double median_us(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double percentile_us(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_transport_roundtrip: %s\n", what);
    std::exit(1);
}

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

// Blocking reads and writes on a socket pair, an echo thread at the far end:
// the least a round trip between two threads over a local socket costs.
std::vector<double> raw_round_trips(int count, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair failed");
    std::thread echo([fd = fds[1], size] {
        std::vector<char> buffer(size);
        while (read_exactly(fd, buffer.data(), size) && write_all(fd, buffer.data(), size)) {
        }
    });
    std::vector<char> request(size, 'q'), reply(size);
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = 0; i < WARM_UP + count; ++i) {
        clock_type::time_point start = clock_type::now();
        if (!write_all(fds[0], request.data(), size) || !read_exactly(fds[0], reply.data(), size))
            die("raw round trip failed");
        std::chrono::duration<double, std::micro> took = clock_type::now() - start;
        if (i >= WARM_UP) samples.push_back(took.count());
    }
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
    return samples;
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
std::vector<double> transport_round_trips(int count, size_t size) {
    logging_setup quiet{nullptr, nullptr, "bench", nullptr};
    echo_server echo;
    std::string url = "prp-embedded://bench-roundtrip-" + std::to_string(getpid());
    if (transport_server_create(&echo.server, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 2,
                                echo.server_memory.data(), echo.server_memory.size() * 8, quiet))
        die("transport_server_create failed");
    if (transport_signal_create(&echo.stop, echo.signal_memory, sizeof echo.signal_memory, quiet))
        die("transport_signal_create failed");
    std::thread server_thread([&echo] { echo.run(); });

    alignas(16) static unsigned char client_memory[4748];
    transport_client_t* client = nullptr;
    if (transport_client_create(&client, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, STEP_US, nullptr,
                                nullptr, nullptr, nullptr, client_memory, sizeof client_memory,
                                quiet) != TRANSPORT_ERROR_NO_ERROR)
        die("transport_client_create failed");

    transport_wait_object_t* wait = transport_client_get_wait_object(client);
    std::vector<char> request(size, 'q');
    reply_buffer reply{std::vector<char>(size)};
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = 0; i < WARM_UP + count; ++i) {
        clock_type::time_point start = clock_type::now();
        if (transport_client_send(client, request.data(), size, STEP_US)) die("send failed");
        reply.filled = 0;
        while (reply.filled < size) {
            if (transport_wait(&wait, 1, STEP_US, nullptr)) die("no reply");
            if (transport_client_receive(client, reply_buffer::take, &reply)) die("receive failed");
        }
        std::chrono::duration<double, std::micro> took = clock_type::now() - start;
        if (i >= WARM_UP) samples.push_back(took.count());
    }

    transport_client_destroy(client);
    echo.stopping = true;
    transport_signal_raise(echo.stop);
    server_thread.join();
    if (echo.failed) die("the server failed");
    transport_signal_destroy(echo.stop);
    transport_server_destroy(echo.server);
    return samples;
}

void report(const char* name, const std::vector<double>& samples) {
    std::printf("%-10s median %7.2f us   p10 %7.2f us   p90 %7.2f us\n", name, median_us(samples),
                percentile_us(samples, 0.1), percentile_us(samples, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    size_t size = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 64;
    if (count <= 0 || size == 0 || size > 4096) die("usage: [round trips > 0] [size 1..4096]");

    // Alternate the two so that a change in the machine's load falls on both.
    std::vector<double> raw, transport;
    for (int round = 0; round < 3; ++round) {
        std::vector<double> r = raw_round_trips(count / 3 + 1, size);
        std::vector<double> t = transport_round_trips(count / 3 + 1, size);
        raw.insert(raw.end(), r.begin(), r.end());
        transport.insert(transport.end(), t.begin(), t.end());
    }
    std::printf("%zu-byte request and reply, %zu round trips each\n", size, raw.size());
    report("raw", raw);
    report("transport", transport);
    std::printf("ratio      %.2f (transport median / raw median)\n",
                median_us(transport) / median_us(raw));
    return 0;
}
