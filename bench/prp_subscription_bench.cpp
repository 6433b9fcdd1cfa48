// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_prp_subscriptions fake-prp-service &&
//   ./build-release/bench/bench_prp_subscriptions [PACKAGES]
//
// Advanced-gaze packages (stream 6, every field set) pushed as fast as it can
// by the fake-prp-service process, while this thread pumps a PRP client the
// way the client library does (acquire, wait, release, process). Beside it:
// the raw byte rate of the same push read from a bare subscription socket
// without decoding, and the rate of embedded records from a service on a
// thread of this process. Target: at least 100,000 packages per second, none
// lost.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "child_process.h"
#include "fake_prp_service.h"
#include "prp_client.h"
#include "transport.h"

namespace {

using clock_type = std::chrono::steady_clock;

void quiet(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}
constexpr logging_setup kLog{quiet, nullptr, "bench", nullptr};
void* heap_alloc(void*, size_t size) { return std::malloc(size); }
void heap_free(void*, void* block) { std::free(block); }

// Each pump or raw read stops after 120 seconds of wall time, so a lost package ends the run with
// a rate of 0 instead of waiting forever.
constexpr uint64_t kGiveUpUs = 120'000'000;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Encodes one sample advanced-gaze package from the same generator the service pushes from, so the
// raw read can turn a package count into an expected byte total.
size_t package_size() {
    prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_ADVANCED_GAZE, 1);
    uint8_t buffer[4096];
    size_t written = 0;
    prp_serialize(&m, sizeof buffer, buffer, &written, kLog);
    return written;
}

// Receive callback for the raw read: adds each chunk's size to the running total and returns true
// for every chunk.
bool count_bytes(const void*, size_t size, void* total) {
    *static_cast<size_t*>(total) += size;
    return true;
}

// The same push read from a bare subscription socket: bytes per second.
double raw_rate(child_process& service, const std::string& name, size_t packages, size_t size) {
    // Static so this block, sized PRP_CLIENT_CHANNEL_SIZE and 8-byte aligned, is not on the stack;
    // it is the transport client's only memory.
    alignas(8) static uint8_t memory[PRP_CLIENT_CHANNEL_SIZE];
    transport_client_t* raw = nullptr;
    std::string url = "prp-internal://" + name + "-sub";
    if (transport_client_create(&raw, url.c_str(), TRANSPORT_MODE_PRP_SUBSCRIPTION, 1'000'000, nullptr, nullptr,
                                nullptr, nullptr, memory, sizeof memory, kLog) != TRANSPORT_ERROR_NO_ERROR) {
        if (raw != nullptr) transport_client_destroy(raw);
        return 0;
    }
    // For example, 1,000,000 packages of 400 bytes each gives 400,000,000 bytes; the loop ends
    // once that many have been counted or the time limit passes.
    size_t want = packages * size;
    size_t total = 0;
    // The push is requested only after the subscription socket is created, so this reader is there
    // from the first package.
    service.say("push stream 6 " + std::to_string(packages));
    auto start = clock_type::now();
    transport_wait_object_t* wo = transport_client_get_wait_object(raw);
    while (total < want && seconds_since(start) * 1e6 < kGiveUpUs) {
        // A wait that times out or fails only re-checks the deadline; only a failed receive ends
        // the loop early.
        if (transport_wait(&wo, 1, 100'000, nullptr) != TRANSPORT_ERROR_NO_ERROR) continue;
        if (transport_client_receive(raw, count_bytes, &total) != TRANSPORT_ERROR_NO_ERROR) break;
    }
    double took = seconds_since(start);
    transport_client_destroy(raw);
    // A rate is returned only for an exact byte match; any other total gives 0.
    return total == want ? static_cast<double>(total) / took : 0;
}

// Tally kept by on_stream for one run: how many packages arrived, the last timestamp, and whether
// every package was advanced gaze.
struct counter {
    size_t packages = 0;
    uint64_t last_timestamp = 0;
    bool all_stream_6 = true;
};

void on_stream(prp_stream_enum_t stream, const prp_stream_union_t* data, void* user) {
    auto* c = static_cast<counter*>(user);
    ++c->packages;
    // Once any other stream is seen, the flag stays false.
    c->all_stream_6 &= stream == PRP_STREAM_ENUM_ADVANCED_GAZE;
    c->last_timestamp = data->advanced_gaze.timestamp_us;
}

// Pumps until count packages have arrived; packages per second, 0 when some
// were lost or the link failed.
double pump_rate(prp_client_t* client, counter* got, size_t count, void (*start_push)(void*), void* user) {
    // The push is started before the clock, so the time spent asking for it is not counted.
    start_push(user);
    auto start = clock_type::now();
    while (got->packages < count && seconds_since(start) * 1e6 < kGiveUpUs) {
        // The wait object is acquired and released around each wait, as the client library does;
        // if acquire returns null, the loop goes straight to processing.
        if (transport_wait_object_t* wo = prp_client_acquire_wait_object(client)) {
            transport_wait(&wo, 1, 100'000, nullptr);
            prp_client_release_wait_object(client);
        }
        // Any processing error abandons the run with a rate of 0.
        if (prp_client_process_subscriptions(client) != PRP_ERROR_ENUM_NO_ERROR) return 0;
    }
    double took = seconds_since(start);
    // A rate is reported only when exactly count packages arrived and all were stream 6.
    return got->packages == count && got->all_stream_6 ? static_cast<double>(count) / took : 0;
}

// Builds a client whose stream callback counts into got, in PRP_CLIENT_MIN_SIZE bytes of caller
// memory; returns null when creation fails.
prp_client_t* make_client(const std::string& url, counter* got, void* memory) {
    prp_client_config_t config;
    std::memset(&config, 0, sizeof config);
    std::snprintf(config.url, sizeof config.url, "%s", url.c_str());
    config.on_stream = on_stream;
    config.on_stream_user = got;
    prp_client_t* client = nullptr;
    if (prp_client_create(&client, memory, PRP_CLIENT_MIN_SIZE, &config, kLog, {nullptr, heap_alloc, heap_free},
                          nullptr, nullptr) != PRP_ERROR_ENUM_NO_ERROR) {
        return nullptr;
    }
    return client;
}

// Context for the serialised run's start_push: the child service is told to push by a text
// command.
struct process_push {
    child_process* service;
    size_t count;
};

// Context for the embedded run's start_push: the push goes to the service running on a thread of
// this process.
struct thread_push {
    fake_prp_service* service;
    size_t count;
};

}  // namespace

int main(int argc, char** argv) {
    // With no argument, each run pushes 1,000,000 packages; a non-numeric argument parses as 0.
    size_t packages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    size_t size = package_size();
    // The process id in the name keeps the URLs of concurrent runs apart.
    std::string name = "bench-prp-sub-" + std::to_string(getpid());

    child_process service;
    // Nothing is measured until the child prints READY.
    if (!service.start(FAKE_PRP_SERVICE_PATH, {"fake-prp-service", "--url", "qarel-prp://" + name}) ||
        service.line_with("READY") != "READY") {
        std::fprintf(stderr, "cannot start %s\n", FAKE_PRP_SERVICE_PATH);
        return 1;
    }
    // The raw read uses the same child service as the serialised client run that follows.
    double raw_bytes = raw_rate(service, name, packages, size);

    auto memory = std::make_unique<uint8_t[]>(PRP_CLIENT_MIN_SIZE + 64);
    counter serialised;
    prp_client_t* client = make_client("qarel-prp://" + name, &serialised, memory.get());
    double serialised_rate = 0;
    if (client != nullptr) {
        process_push p{&service, packages};
        serialised_rate = pump_rate(
            client, &serialised, packages,
            [](void* u) {
                auto* p = static_cast<process_push*>(u);
                p->service->say("push stream 6 " + std::to_string(p->count));
            },
            &p);
        prp_client_destroy(client);
    }
    // The child is told to quit before the embedded run, so the two services never run together.
    service.say("quit");

    fake_prp_service_options options;
    options.url = "prp-embedded://" + name + "-embedded";
    fake_prp_service in_process(options);
    counter embedded;
    double embedded_rate = 0;
    if (in_process.start()) {
        auto embedded_memory = std::make_unique<uint8_t[]>(PRP_CLIENT_MIN_SIZE + 64);
        if (prp_client_t* e = make_client(options.url, &embedded, embedded_memory.get())) {
            thread_push p{&in_process, packages};
            embedded_rate = pump_rate(
                e, &embedded, packages,
                [](void* u) {
                    auto* p = static_cast<thread_push*>(u);
                    fake_prp_push push;
                    // One sample message, repeated count times.
                    push.messages = {fake_prp_sample_stream(PRP_STREAM_ENUM_ADVANCED_GAZE, 1)};
                    push.repeat = p->count;
                    p->service->push(push);
                },
                &p);
            prp_client_destroy(e);
        }
        in_process.stop();
    }

    std::printf("advanced gaze package: %zu bytes, %zu packages per run\n", size, packages);
    std::printf("raw socket read:      %8.1f MB/s (%10.0f packages/s equivalent)\n", raw_bytes / 1e6,
                raw_bytes / static_cast<double>(size));
    std::printf("serialised, decoded:  %10.0f packages/s (%zu of %zu arrived)\n", serialised_rate,
                serialised.packages, packages);
    // Records released against records sent shows whether the client handed back every embedded
    // record.
    std::printf("embedded records:     %10.0f packages/s (%zu of %zu arrived, %zu of %zu released)\n", embedded_rate,
                embedded.packages, packages, in_process.records_released(), in_process.records_sent());
    // Only the two decoded runs count toward the target, not the raw read; if it is missed, the
    // exit status is 1.
    bool met = serialised_rate >= 100'000 && embedded_rate >= 100'000;
    std::printf("target: at least 100000 packages/s, none lost: %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
