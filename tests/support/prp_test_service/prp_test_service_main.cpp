// A platform-runtime service in a process of its own: the real legacy
// platform module on a legacy device, served by the embedded service in its
// service mode at "qarel-prp://ID", for tests that need a real service peer.
// It tells how many blocks its service has out, for tests of what clients
// leave behind.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "pr_ipc_service.h"
#include "prp_client.h"
#include "prp_service_listed.h"
#include "qarel.h"
#include "server.h"
#include "statistics.h"
#include "transport.h"

namespace {

constexpr size_t MODULE_MEMORY_SIZE = 245760;
constexpr uint64_t PUMP_WAIT_US = 100000;
constexpr int READY_ATTEMPTS = 1000;  // 10 ms apart
constexpr int EXIT_DEVICE_LOST = 3;

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --device qarel-qtp://NAME [--id ID] [--statistics FILE] [--log FILE] "
                 "[--connect-deadline-ms N]\n",
                 program);
}

void log_to_stderr(void*, qarel_log_level_t level, const char* text) {
    std::fprintf(stderr, "[api %d] %s\n", static_cast<int>(level), text);
}

// One flushed line per call, so a test can read the file while we run.
struct line_file {
    std::FILE* file = nullptr;
    std::mutex mutex;

    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::lock_guard<std::mutex> lock(mutex);
        va_list args;
        va_start(args, format);
        std::vfprintf(file, format, args);
        va_end(args);
        std::fputc('\n', file);
        std::fflush(file);
    }
};

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The service's lines go to the file of --log when there is one, so that a
// test can count them; else to the standard error.
void pris_log_line(void* user, pris_log_level_t level, const char* text) {
    auto* file = static_cast<line_file*>(user);
    if (file->file == nullptr) {
        std::fprintf(stderr, "[pris %d] %s\n", static_cast<int>(level), text);
        return;
    }
    file->line("[pris %d] %s", static_cast<int>(level), text);
}

pris_statistics_logger_t statistics_sink(line_file* out) {
    pris_statistics_logger_t sink{};
    sink.user_data = out;
    sink.client_connected = [](void* user, uint64_t key, const char* url, const char* process) {
        static_cast<line_file*>(user)->line("connected %llu %s %s", static_cast<unsigned long long>(key),
                                                  text_or_empty(url), text_or_empty(process));
    };
    sink.client_disconnected = [](void* user, uint64_t key) {
        static_cast<line_file*>(user)->line("disconnected %llu", static_cast<unsigned long long>(key));
    };
    sink.event = [](void* user, uint64_t key, const char* name, const char* value) {
        static_cast<line_file*>(user)->line("event %llu %s %s", static_cast<unsigned long long>(key),
                                                  text_or_empty(name), text_or_empty(value));
    };
    sink.value = [](void* user, const char* name, const char* text) {
        static_cast<line_file*>(user)->line("value %s %s", text_or_empty(name), text_or_empty(text));
    };
    sink.interval = 1;
    return sink;
}

// The host's side of the module's data path, as the client library pumps a
// legacy device: wait on the module's objects, give the tracker up when
// another thread asks for it, then process.
struct module_pump {
    platmod_t* platmod;
    transport_signal_t* stop = nullptr;
    alignas(8) unsigned char stop_memory[TRANSPORT_SIGNAL_MIN_SIZE];
    std::atomic<bool> stopping{false};
    int lost_fd;  // written once when the device link breaks
    std::thread thread;

    void wait_once() {
        transport_wait_object_t* stop_object = transport_signal_get_wait_object(stop);
        platmod_transports_t t{};
        if (platmod_get_wait_objects(platmod, &t) != 0) {
            // A request or a reconnect holds the tracker: nothing of ours to wait on.
            transport_wait(&stop_object, 1, 1000, nullptr);
            return;
        }
        bool held = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(PUMP_WAIT_US);
        bool lock_taken = t.lock_taken;
        for (;;) {
            transport_wait_object_t* objects[4];
            int count = 0;
            int pending_at = -1;
            if (lock_taken) {
                objects[count++] = t.client_wait;
                pending_at = count;
                objects[count++] = t.call_pending_wait;
                if (t.services_wait != nullptr) objects[count++] = t.services_wait;
            } else {
                objects[count++] = t.data_arrived_wait;
                objects[count++] = t.call_done_wait;
            }
            objects[count++] = stop_object;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            int ready = -1;
            if (transport_wait(objects, count, static_cast<uint64_t>(left.count()), &ready) != 0) break;
            if (ready == pending_at) {
                // Another thread wants the tracker: give it up and wait for its call to end.
                platmod_release_wait_objects(platmod);
                held = false;
                lock_taken = false;
                if (platmod_data_in_buffer(platmod) != 0) break;
                continue;
            }
            // Data, the end of another thread's call, or the stop signal.
            break;
        }
        if (held) platmod_release_wait_objects(platmod);
    }

    void run() {
        while (!stopping.load()) {
            wait_once();
            if (platmod_process(platmod, 0) != PLATMOD_ERROR_NO_ERROR && !stopping.load()) {
                const char lost = 'x';
                (void)!write(lost_fd, &lost, 1);
                return;
            }
        }
    }

    bool start() {
        if (transport_signal_create(&stop, stop_memory, sizeof stop_memory,
                                    logging_setup{nullptr, nullptr, "pump", nullptr}) != TRANSPORT_ERROR_NO_ERROR) {
            return false;
        }
        thread = std::thread([this] { run(); });
        return true;
    }

    void finish() {
        if (!thread.joinable()) return;
        stopping = true;
        transport_signal_raise(stop);
        thread.join();
        transport_signal_destroy(stop);
    }
};

// The service's allocator: the blocks it has out, so that a test can see
// whether clients that came and went left any behind.
struct counting_allocator {
    std::atomic<long> live{0};

    static void* allocate(void* user, size_t size) {
        void* block = std::malloc(size);
        if (block != nullptr) ++static_cast<counting_allocator*>(user)->live;
        return block;
    }
    static void release(void* user, void* block) {
        if (block == nullptr) return;
        --static_cast<counting_allocator*>(user)->live;
        std::free(block);
    }
};

// Until SIGTERM, SIGINT, the end of standard input or a lost device link.
// A line "live" on standard input is answered with "LIVE N", the blocks the
// service has out.
int wait_for_end(int signal_fd, int lost_fd, const counting_allocator& allocator) {
    pollfd fds[3] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {lost_fd, POLLIN, 0}};
    std::string input;
    for (;;) {
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[0].revents != 0) return 0;
        if (fds[2].revents != 0) return EXIT_DEVICE_LOST;
        if (fds[1].revents != 0) {
            char chunk[256];
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) return 0;
            input.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
                if (input.compare(0, end, "live") == 0) {
                    std::printf("LIVE %ld\n", allocator.live.load());
                    std::fflush(stdout);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string device_url;
    std::string id;
    const char* statistics_path = nullptr;
    const char* log_path = nullptr;
    int deadline_ms = 0;  // 0: the service's own
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--device") device_url = value;
        else if (arg == "--id") id = value;
        else if (arg == "--statistics") statistics_path = value;
        else if (arg == "--log") log_path = value;
        else if (arg == "--connect-deadline-ms") deadline_ms = std::atoi(value);
        else {
            usage(argv[0]);
            return 2;
        }
    }
    const std::string scheme = "qarel-qtp://";
    if (device_url.rfind(scheme, 0) != 0 || device_url.size() == scheme.size()) {
        usage(argv[0]);
        return 2;
    }
    if (id.empty()) id = device_url.substr(scheme.size());
    if (deadline_ms > 0) {
        // A test that waits out the connection deadline need not wait 5 s.
        server_connect_timing_t timing = server_connect_timing();
        timing.deadline_us = int64_t{deadline_ms} * 1000;
        server_set_connect_timing(timing);
    }
    const std::string service_url = "qarel-prp://" + id;

    // Every thread inherits the mask, so the signals reach only the descriptor.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    int lost[2];
    if (signal_fd < 0 || pipe2(lost, O_CLOEXEC) != 0) return 1;

    line_file statistics;
    pris_statistics_logger_t sink{};
    if (statistics_path != nullptr) {
        statistics.file = std::fopen(statistics_path, "w");
        if (statistics.file == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", statistics_path);
            return 1;
        }
        sink = statistics_sink(&statistics);
    }
    line_file log_lines;
    if (log_path != nullptr) {
        log_lines.file = std::fopen(log_path, "w");
        if (log_lines.file == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", log_path);
            return 1;
        }
    }

    const qarel_custom_log_t api_log{nullptr, log_to_stderr};
    qarel_api_t* api = nullptr;
    if (qarel_api_create(&api, nullptr, &api_log) != QAREL_ERROR_NO_ERROR) return 1;
    void* module_memory = std::aligned_alloc(16, MODULE_MEMORY_SIZE);
    const platmod_create_config_t config{api,
                                         nullptr,
                                         [](void*, size_t size) { return std::malloc(size); },
                                         [](void*, void* block) { std::free(block); },
                                         device_url.c_str(),
                                         id.c_str(),
                                         module_memory,
                                         MODULE_MEMORY_SIZE};
    platmod_t* platmod = nullptr;
    // The service is made as pris_create makes it, but for this allocator.
    counting_allocator allocator;
    pris_t* pris = nullptr;
    int status = 1;
    module_pump pump{};
    if (platmod_create(&platmod, &config) != PLATMOD_ERROR_NO_ERROR) {
        std::fprintf(stderr, "cannot create the platform module for %s\n", device_url.c_str());
    } else if (pris_internal_create(&pris, platmod, pris_log_t{pris_log_line, nullptr, &log_lines},
                                    pris_custom_alloc_t{&allocator, counting_allocator::allocate,
                                                        counting_allocator::release},
                                    statistics_path != nullptr ? &sink : nullptr, true,
                                    "qarel-prp://") != PRIS_ERROR_NO_ERROR) {
        std::fprintf(stderr, "cannot serve %s (is the device there?)\n", device_url.c_str());
    } else if (pris_start(pris) != PRIS_ERROR_NO_ERROR) {
        pris = nullptr;  // a failed start destroys the instance
        std::fprintf(stderr, "cannot start the service\n");
    } else {
        pump.platmod = platmod;
        pump.lost_fd = lost[1];
        if (pump.start()) {
            int attempt = 0;
            while (attempt < READY_ATTEMPTS && !prp_service_listed(service_url)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ++attempt;
            }
            if (attempt < READY_ATTEMPTS) {
                std::printf("READY %s\n", service_url.c_str());
                std::fflush(stdout);
                status = wait_for_end(signal_fd, lost[0], allocator);
            } else {
                std::fprintf(stderr, "%s never listed\n", service_url.c_str());
            }
        }
    }

    pump.finish();
    if (pris != nullptr) {
        pris_stop(pris);
        pris_destroy(pris);
    }
    if (platmod != nullptr) platmod_destroy(platmod);
    std::free(module_memory);
    qarel_api_destroy(api);
    if (statistics.file != nullptr) std::fclose(statistics.file);
    if (log_lines.file != nullptr) std::fclose(log_lines.file);
    return status;
}
