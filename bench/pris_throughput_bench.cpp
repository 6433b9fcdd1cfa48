// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_pris_throughput &&
//   ./build-release/bench/bench_pris_throughput [PACKAGES]
//
// The embedded service's data path: gaze points from the (fake) platform
// module's callback to the PRP client's dispatch and release.
// Embedded: 128 points a turn on one thread, pumped as the client library
// pumps a legacy device, beside 128 24-byte records a turn through a raw
// socket pair. Service mode: serialised over "qarel-prp://" to a client
// thread, a burst of 128 as soon as the last has arrived, beside the same
// bytes through a raw socket pair to a reader thread. Target: at least
// 100,000 packages/s in each mode, none lost. Then an unpaced producer in
// service mode, 100,000 points/s by the clock whatever the pool holds:
// target, every point delivered or told to the client as lost, with a
// bounded number of log lines.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "fake_platmod.h"
#include "message_pool.h"
#include "pr_ipc_service.h"
#include "prp_client.h"
#include "transport.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kBurst = 128;
constexpr double kGiveUpSeconds = 120;

void quiet_pris(void*, pris_log_level_t, const char*) {}
std::atomic<uint64_t> g_pris_lines{0};
void counting_pris(void*, pris_log_level_t, const char*) { g_pris_lines.fetch_add(1, std::memory_order_relaxed); }
void quiet(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}
constexpr logging_setup kLog{quiet, nullptr, "bench", nullptr};
void* heap_alloc(void*, size_t size) { return std::malloc(size); }
void heap_free(void*, void* block) { std::free(block); }

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// What reached the client: a count, whether the stamps came 1, 2, 3, ...
// (in_order) or at least rose (rising), and how many packages it was told
// were lost.
struct received {
    std::atomic<uint64_t> packages{0};
    std::atomic<bool> in_order{true};
    std::atomic<bool> rising{true};
    std::atomic<uint64_t> told_lost{0};
    uint64_t last_stamp = 0;  // the client's pump thread only
};

void on_stream(prp_stream_enum_t stream, const prp_stream_union_t* data, void* user) {
    auto* r = static_cast<received*>(user);
    const uint64_t stamp = static_cast<uint64_t>(data->gaze_point.timestamp_us);
    if (stream != PRP_STREAM_ENUM_GAZE_POINT || stamp <= r->last_stamp) r->rising = false;
    if (stream != PRP_STREAM_ENUM_GAZE_POINT || stamp != r->last_stamp + 1) r->in_order = false;
    r->last_stamp = stamp;
    r->packages.fetch_add(1, std::memory_order_release);
}

void on_notification(const prp_property_notification_t* notification, void* user) {
    auto* r = static_cast<received*>(user);
    if (notification->property == PRP_PROPERTY_ENUM_WARNINGS) {
        r->told_lost.fetch_add(pris_loss_notice_count(notification->value.warnings.value,
                                                      sizeof notification->value.warnings.value),
                               std::memory_order_release);
    }
}

void emit(uint64_t first, int count) {
    for (int i = 0; i < count; ++i) {
        const platmod_stream_gaze_point_t point{static_cast<int64_t>(first + i), 1, 0.5f, 0.5f};
        fake_platmod_emit<platmod_stream_gaze_point_callback_t>("stream_gaze_point", &point);
    }
}

struct platform {
    std::vector<uint8_t> memory = std::vector<uint8_t>(1 << 16);
    platmod_t* platmod = nullptr;
    bool create() {
        fake_platmod_reset();
        platmod_create_config_t config{};
        config.memory = memory.data();
        config.memory_size = memory.size();
        return platmod_create(&platmod, &config) == PLATMOD_ERROR_NO_ERROR;
    }
};

prp_client_t* connect(const char* url, void* memory, received* got, prp_client_keep_alive_t keep_alive, void* user) {
    prp_client_config_t config;
    std::memset(&config, 0, sizeof config);
    std::snprintf(config.url, sizeof config.url, "%s", url);
    config.keep_alive = keep_alive;
    config.keep_alive_user = user;
    config.on_stream = on_stream;
    config.on_stream_user = got;
    config.on_notification = on_notification;
    config.on_notification_user = got;
    config.field_of_use = PRP_FIELD_OF_USE_1;
    prp_client_t* client = nullptr;
    if (prp_client_create(&client, memory, PRP_CLIENT_MIN_SIZE, &config, kLog, {nullptr, heap_alloc, heap_free},
                          nullptr, nullptr) != PRP_ERROR_ENUM_NO_ERROR) {
        return nullptr;
    }
    return client;
}

// In service mode the device's URL exists before its servers listen (the
// client thread opens them on its next turn): connects are tried again.
prp_client_t* connect_service(pris_t* pris, void* memory, received* got) {
    char url[256] = {};
    const auto start = clock_type::now();
    while (url[0] == '\0' && seconds_since(start) < 10) {
        pris_retrieve_tracker_url(pris, url, sizeof url);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    prp_client_t* client = nullptr;
    while (url[0] != '\0' && client == nullptr && seconds_since(start) < 10) {
        client = connect(url, memory, got, nullptr, nullptr);
        if (client == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return client;
}

// The client's pump in service mode, on a thread of its own until stopped.
struct client_pump {
    prp_client_t* client;
    std::atomic<bool> stop{false};
    std::atomic<bool> link_lost{false};  // the service let the client go
    std::thread thread;
    explicit client_pump(prp_client_t* c) : client(c) {
        thread = std::thread([this] {
            while (!stop) {
                if (transport_wait_object_t* object = prp_client_acquire_wait_object(client)) {
                    transport_wait(&object, 1, 10'000, nullptr);
                    prp_client_release_wait_object(client);
                }
                if (prp_client_process_subscriptions(client) != PRP_ERROR_ENUM_NO_ERROR) {
                    link_lost = true;
                    break;
                }
            }
        });
    }
    ~client_pump() {
        stop = true;
        thread.join();
    }
};

struct result {
    double rate = 0;  // packages per second
    uint64_t received = 0;
    bool in_order = false;
    uint64_t failed_acquires = 0;
    int free_at_end = 0;
};

// A service in service mode on the fake module and one client subscribed
// to gaze points, pumped on a thread of its own until the client is closed.
struct service_session {
    platform p;
    pris_t* pris = nullptr;
    std::unique_ptr<uint8_t[]> memory = std::make_unique<uint8_t[]>(PRP_CLIENT_MIN_SIZE + 64);
    received got;
    prp_client_t* client = nullptr;
    std::unique_ptr<client_pump> pump;

    bool open(pris_log_function_t log) {
        if (!p.create() || pris_create(&pris, p.platmod, nullptr, {log, nullptr, nullptr}) != PRIS_ERROR_NO_ERROR) {
            return false;
        }
        if (pris_start(pris) != PRIS_ERROR_NO_ERROR) {
            pris = nullptr;  // a failed start destroys the service
            return false;
        }
        client = connect_service(pris, memory.get(), &got);
        if (client == nullptr || prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT) != PRP_ERROR_ENUM_NO_ERROR) {
            return false;
        }
        pump = std::make_unique<client_pump>(client);
        return true;
    }
    void close_client() {
        pump.reset();
        if (client != nullptr) {
            prp_client_stream_stop(client, PRP_STREAM_ENUM_GAZE_POINT);
            prp_client_destroy(client);
            client = nullptr;
        }
    }
    ~service_session() {
        close_client();
        if (pris != nullptr) {
            pris_stop(pris);
            pris_destroy(pris);
        }
    }
};

// One thread: 128 points, one subscription pump turn, one client pass.
result embedded_run(uint64_t packages) {
    result r;
    platform p;
    pris_t* pris = nullptr;
    if (!p.create() || pris_embedded_create(&pris, p.platmod, {quiet_pris, nullptr, nullptr},
                                            {nullptr, heap_alloc, heap_free}) != PRIS_ERROR_NO_ERROR) {
        return r;
    }
    pris_embedded_manually_receive_and_process_commands(pris);
    char url[256] = {};
    pris_retrieve_tracker_url(pris, url, sizeof url);
    auto memory = std::make_unique<uint8_t[]>(PRP_CLIENT_MIN_SIZE + 64);
    received got;
    prp_client_t* client = connect(
        url, memory.get(), &got,
        [](void* user) { pris_embedded_manually_receive_and_process_commands(static_cast<pris_t*>(user)); }, pris);
    if (client != nullptr && prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT) == PRP_ERROR_ENUM_NO_ERROR) {
        const auto start = clock_type::now();
        uint64_t emitted = 0;
        while (emitted < packages && seconds_since(start) < kGiveUpSeconds) {
            const int n = static_cast<int>(std::min<uint64_t>(kBurst, packages - emitted));
            emit(emitted + 1, n);
            emitted += static_cast<uint64_t>(n);
            pris_embedded_manually_process_subscriptions(pris);
            // Records that did not fit one read are taken by the next pass.
            for (int pass = 0; pass < 4 && got.packages < emitted; ++pass) {
                if (prp_client_process_subscriptions_embedded(client) != PRP_ERROR_ENUM_NO_ERROR) break;
            }
        }
        const double took = seconds_since(start);
        r.received = got.packages;
        r.in_order = got.in_order && r.received == packages;
        r.rate = static_cast<double>(r.received) / took;
        r.failed_acquires = message_pool_failed_acquires(&pris->devices->pool);
        prp_client_stream_stop(client, PRP_STREAM_ENUM_GAZE_POINT);
    }
    if (client != nullptr) prp_client_destroy(client);
    pris_embedded_manually_receive_and_process_commands(pris);
    pris_embedded_manually_process_subscriptions(pris);
    r.free_at_end = message_pool_free_count(&pris->devices->pool);
    pris_destroy(pris);
    return r;
}

// 128 24-byte records a turn written to one end of a socket pair and read
// from the other, on one thread: packages per second.
double raw_records_rate(uint64_t packages) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    uint8_t out[kBurst * 24];
    uint8_t in[kBurst * 24];
    std::memset(out, 0x5a, sizeof out);
    uint64_t sum = 0;
    const auto start = clock_type::now();
    for (uint64_t done = 0; done < packages; done += kBurst) {
        if (write(fds[0], out, sizeof out) != static_cast<ssize_t>(sizeof out)) break;
        size_t got = 0;
        while (got < sizeof in) {
            const ssize_t n = read(fds[1], in + got, sizeof in - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        for (int i = 0; i < kBurst; ++i) sum += in[i * 24];  // one touch per record, as a dispatch would
    }
    const double took = seconds_since(start);
    close(fds[0]);
    close(fds[1]);
    return sum == 0 ? 0 : static_cast<double>(packages) / took;
}

size_t serialised_gaze_size() {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.payload.stream_package.data.gaze_point = {1, true, {0.5f, 0.5f}};
    uint8_t buffer[256];
    size_t written = 0;
    return prp_serialize(&m, sizeof buffer, buffer, &written, kLog) == PRP_ERROR_NO_ERROR ? written : 0;
}

// Service mode: this thread emits a burst once the client thread has taken
// the last one.
result service_run(uint64_t packages) {
    result r;
    service_session session;
    if (!session.open(quiet_pris)) return r;
    received& got = session.got;
    message_pool_t* pool = &session.pris->devices->pool;
    const auto start = clock_type::now();
    uint64_t emitted = 0;
    // The client can hold a burst before the send thread has given its
    // messages back, so the next burst also waits for the pool: two
    // bursts do not fit its 176 stream messages at once. A loss ends the wait.
    auto settled = [&] {
        return (got.packages.load(std::memory_order_acquire) >= emitted &&
                message_pool_free_count(pool) == MESSAGE_POOL_SIZE) ||
               !got.in_order || message_pool_failed_acquires(pool) != 0 || seconds_since(start) > kGiveUpSeconds;
    };
    while (emitted < packages && got.in_order && message_pool_failed_acquires(pool) == 0) {
        while (!settled()) std::this_thread::yield();
        const int n = static_cast<int>(std::min<uint64_t>(kBurst, packages - emitted));
        emit(emitted + 1, n);
        emitted += static_cast<uint64_t>(n);
    }
    while (!settled()) std::this_thread::yield();
    const double took = seconds_since(start);
    session.close_client();
    r.received = got.packages;
    r.in_order = got.in_order && r.received == packages;
    r.rate = static_cast<double>(r.received) / took;
    r.failed_acquires = message_pool_failed_acquires(pool);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the service's threads take the departure in
    r.free_at_end = message_pool_free_count(pool);
    return r;
}

// The same bytes as the serialised run, in bursts of 128 packages through a
// socket pair to a reader thread that counts them.
double raw_bytes_rate(uint64_t packages, size_t size) {
    int fds[2];
    if (size == 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    std::atomic<uint64_t> bytes{0};
    std::thread reader([&] {
        uint8_t in[4096];
        for (;;) {
            const ssize_t n = read(fds[1], in, sizeof in);
            if (n <= 0) return;
            bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
        }
    });
    std::vector<uint8_t> burst(size * kBurst, 0x5a);
    const auto start = clock_type::now();
    uint64_t sent = 0;
    for (uint64_t done = 0; done < packages; done += kBurst) {
        while (bytes.load(std::memory_order_acquire) < sent) std::this_thread::yield();
        if (write(fds[0], burst.data(), burst.size()) != static_cast<ssize_t>(burst.size())) break;
        sent += burst.size();
    }
    while (bytes.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    const double took = seconds_since(start);
    shutdown(fds[0], SHUT_RDWR);
    reader.join();
    close(fds[0]);
    close(fds[1]);
    return static_cast<double>(sent / size) / took;
}

bool report(const char* mode, const result& r, double baseline, uint64_t packages) {
    const bool none_lost = r.received == packages && r.in_order && r.failed_acquires == 0 &&
                           r.free_at_end == MESSAGE_POOL_SIZE;
    std::printf("%-9s %10.0f packages/s %8.1f ns/package  baseline %10.0f packages/s  ratio %5.2f  lost %llu%s%s "
                "(failed acquires %llu, %d of %d free at the end)\n",
                mode, r.rate, r.rate > 0 ? 1e9 / r.rate : 0.0, baseline, r.rate > 0 ? baseline / r.rate : 0.0,
                static_cast<unsigned long long>(packages - std::min(packages, r.received)),
                r.in_order ? "" : ", out of order", none_lost ? "" : " !",
                static_cast<unsigned long long>(r.failed_acquires), r.free_at_end, MESSAGE_POOL_SIZE);
    return none_lost && r.rate >= 100'000;
}

struct unpaced_result {
    uint64_t emitted = 0;
    uint64_t received = 0;
    uint64_t told_lost = 0;
    bool rising = false;
    uint64_t log_lines = 0;
    bool link_lost = false;  // a send to the client timed out and the service let it go
};

// Service mode, the producer paced by the clock alone: rate points/s in
// steps of one millisecond, whatever the pool holds. Ends once every point
// has arrived or been told lost, or after a while.
unpaced_result service_unpaced_run(uint64_t packages, uint64_t rate) {
    unpaced_result r;
    service_session session;
    if (!session.open(counting_pris)) return r;
    const received& got = session.got;
    const uint64_t lines_before = g_pris_lines.load();
    const uint64_t per_step = std::max<uint64_t>(1, rate / 1000);
    auto due = clock_type::now();
    while (r.emitted < packages) {
        const int n = static_cast<int>(std::min(per_step, packages - r.emitted));
        emit(r.emitted + 1, n);
        r.emitted += static_cast<uint64_t>(n);
        due += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(due);
    }
    const auto start = clock_type::now();
    while (got.packages.load() + got.told_lost.load() < r.emitted && !session.pump->link_lost &&
           seconds_since(start) < 30) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.link_lost = session.pump->link_lost;
    session.close_client();
    r.received = got.packages;
    r.told_lost = got.told_lost;
    r.rising = got.rising;
    r.log_lines = g_pris_lines.load() - lines_before;
    return r;
}

bool report_unpaced(const unpaced_result& r, uint64_t rate) {
    const uint64_t lost = r.emitted - std::min(r.emitted, r.received);
    // A client the service let go was told so by its link.
    const bool none_silent = r.emitted > 0 && r.rising && (r.received + r.told_lost == r.emitted || r.link_lost);
    // Lines come per sender turn that saw drops, never per package.
    const bool lines_bounded = r.log_lines <= 64 + lost / 32;
    std::printf("unpaced   %llu points at %llu/s in service mode: %llu delivered, %llu lost (%.1f%%), %llu told "
                "lost, %llu log lines%s%s\n",
                static_cast<unsigned long long>(r.emitted), static_cast<unsigned long long>(rate),
                static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(lost),
                r.emitted > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(r.emitted) : 0.0,
                static_cast<unsigned long long>(r.told_lost), static_cast<unsigned long long>(r.log_lines),
                r.link_lost ? ", then the link was lost" : "", none_silent && lines_bounded ? "" : " !");
    return none_silent && lines_bounded;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t packages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    std::printf("%llu gaze-point packages per run, bursts of %d\n", static_cast<unsigned long long>(packages), kBurst);
    const result embedded = embedded_run(packages);
    const double records = raw_records_rate(packages);
    const bool embedded_met = report("embedded", embedded, records, packages);
    const size_t size = serialised_gaze_size();
    const result service = service_run(packages);
    const double bytes = raw_bytes_rate(packages, size);
    const bool service_met = report("service", service, bytes, packages);
    std::printf("(serialised package: %zu bytes; ratio = baseline rate over the service's)\n", size);
    constexpr uint64_t kUnpacedRate = 100'000;
    const bool unpaced_met = report_unpaced(service_unpaced_run(packages, kUnpacedRate), kUnpacedRate);
    const bool met = embedded_met && service_met && unpaced_met;
    std::printf("target: at least 100000 packages/s in each mode, none lost; unpaced, none lost without the client "
                "being told: %s\n",
                met ? "met" : "NOT met");
    return met ? 0 : 1;
}
