// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_prp_client && ./build-release/bench/bench_prp_client
//
// Latency of one PRP property get that the service answers at once, over a
// serialising link (service on its own thread) and over an embedded link
// (service pumped from the client's keep-alive), beside a bare transport
// round trip of the same size in the same run. Target: each median within
// 2x of the round trip's, so the client's 50 ms wait steps add nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fake_prp_service.h"
#include "prp_client.h"
#include "transport.h"

namespace {

using clock_type = std::chrono::steady_clock;

void quiet(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}
constexpr logging_setup kLog{quiet, nullptr, "bench", nullptr};
void* heap_alloc(void*, size_t size) { return ::operator new(size); }
void heap_free(void*, void* block) { ::operator delete(block); }

double g_round_trip_us = 0;
double g_serialised_us = 0;
double g_embedded_us = 0;

double median_us(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

std::string unique(const char* tag) { return std::string("bench-prp-") + tag + "-" + std::to_string(getpid()); }

// Times each iteration of body and reports the median as a counter.
template <typename F>
double timed_loop(benchmark::State& state, F&& body) {
    std::vector<double> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        auto start = clock_type::now();
        body();
        samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    double median = median_us(samples);
    state.counters["median_us"] = median;
    return median;
}

// ---- Bare transport round trip -------------------------------------------

transport_callback_result_t echo(const transport_server_event_t* event, transport_handshake_data_t* item,
                                 void* server) {
    if (event->type == TRANSPORT_SERVER_EVENT_ITEM_WANTED) {
        if (event->item.kind == TRANSPORT_HANDSHAKE_CLIENT_ID) item->value.client_id = 1;
        else item->value.text = "";
    } else if (event->type == TRANSPORT_SERVER_EVENT_DATA) {
        transport_server_send(static_cast<transport_server_t*>(server), event->data.data, event->data.size,
                              event->data.client, 1'000'000);
    }
    return TRANSPORT_CALLBACK_ACCEPT;
}

bool take_all(const void*, size_t size, void* left) {
    auto* n = static_cast<size_t*>(left);
    *n -= std::min(*n, size);
    return *n > 0;
}

void BM_TransportRoundTrip(benchmark::State& state) {
    std::string url = "prp-internal://" + unique("echo");
    std::vector<uint8_t> server_memory(transport_server_memory_size(1));
    transport_server_t* server = nullptr;
    if (transport_server_create(&server, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 1, server_memory.data(),
                                server_memory.size(), kLog) != TRANSPORT_ERROR_NO_ERROR) {
        state.SkipWithError("server");
        return;
    }
    std::atomic<bool> running{true};
    std::thread serving([&] {
        transport_wait_object_t* wo = transport_server_get_wait_object(server);
        while (running) {
            if (transport_wait(&wo, 1, 10'000, nullptr) == TRANSPORT_ERROR_NO_ERROR) {
                transport_server_process(server, echo, server);
            }
        }
    });
    alignas(8) static uint8_t client_memory[PRP_CLIENT_CHANNEL_SIZE];
    transport_client_t* client = nullptr;
    auto pump = [](void*) {};
    if (transport_client_create(&client, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 1'000'000, nullptr, nullptr,
                                pump, nullptr, client_memory, sizeof client_memory, kLog) == TRANSPORT_ERROR_NO_ERROR) {
        // About the size of a property get request and its answer.
        std::vector<uint8_t> message(64, 0x5A);
        transport_wait_object_t* wo = transport_client_get_wait_object(client);
        g_round_trip_us = timed_loop(state, [&] {
            transport_client_send(client, message.data(), message.size(), 1'000'000);
            size_t left = message.size();
            while (left > 0) {
                transport_wait(&wo, 1, 1'000'000, nullptr);
                transport_client_receive(client, take_all, &left);
            }
        });
    } else {
        state.SkipWithError("client");
    }
    if (client != nullptr) transport_client_destroy(client);
    running = false;
    serving.join();
    transport_server_destroy(server);
}

// ---- Property get through the client ---------------------------------------

void on_value(const prp_property_union_t* value, void* sink) {
    benchmark::DoNotOptimize(value->calibration_id.value);
    benchmark::DoNotOptimize(sink);
}

void property_gets(benchmark::State& state, const std::string& url, bool pumped, double* result) {
    fake_prp_service_options options;
    options.url = url;
    fake_prp_service service(options);
    if (!(pumped ? service.listen() : service.start())) {
        state.SkipWithError("service");
        return;
    }
    prp_client_config_t config;
    std::memset(&config, 0, sizeof config);
    std::snprintf(config.url, sizeof config.url, "%s", url.c_str());
    const uint32_t version[4] = {4, 19, 0, 3};
    std::memcpy(config.client_version, version, sizeof version);
    if (pumped) {
        config.keep_alive = fake_prp_service::pump_callback;
        config.keep_alive_user = &service;
    }
    auto memory = std::make_unique<uint8_t[]>(36864);
    prp_client_t* client = nullptr;
    if (prp_client_create(&client, memory.get(), 36864, &config, kLog, {nullptr, heap_alloc, heap_free}, nullptr,
                          nullptr) != PRP_ERROR_ENUM_NO_ERROR) {
        state.SkipWithError("connect");
        return;
    }
    *result = timed_loop(state, [&] {
        if (prp_client_property_get(client, PRP_PROPERTY_ENUM_CALIBRATION_ID, on_value, nullptr) != 0) {
            state.SkipWithError("property get");
        }
    });
    prp_client_destroy(client);
}

void BM_PropertyGetSerialised(benchmark::State& state) {
    property_gets(state, "qarel-prp://" + unique("serialised"), false, &g_serialised_us);
}

void BM_PropertyGetEmbedded(benchmark::State& state) {
    property_gets(state, "prp-embedded://" + unique("embedded"), true, &g_embedded_us);
}

BENCHMARK(BM_TransportRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PropertyGetSerialised)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PropertyGetEmbedded)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_round_trip_us > 0) {
        std::printf("median us: transport round trip %.1f, property get serialised %.1f (%.2fx), embedded %.1f "
                    "(%.2fx); target within 2x\n",
                    g_round_trip_us, g_serialised_us, g_serialised_us / g_round_trip_us, g_embedded_us,
                    g_embedded_us / g_round_trip_us);
    }
    return 0;
}
