// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_prp_client && ./build-release/bench/bench_prp_client
//
// Latency of one PRP property get through the client, over a serialising and
// an embedded link, against a lean responder on a thread of its own that
// sends replies encoded once with the request's transaction id written in.
// The baseline is the bare loop of the same exchange: a transport client
// sends the encoded request to a responder of its own and waits for the
// reply's bytes. The two take turns, one exchange each, in the same loop.
// Target: the client's median within 2x of the bare loop's, so its encoding,
// decoding, locks and 50 ms wait steps add little. Beside each: the calling
// thread's CPU per request and its share of the median, and the responder
// thread's CPU per request.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "prp_client.h"
#include "transport.h"

namespace {

using clock_type = std::chrono::steady_clock;

void quiet(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}
constexpr logging_setup kLog{quiet, nullptr, "bench", nullptr};
void* heap_alloc(void*, size_t size) { return ::operator new(size); }
void heap_free(void*, void* block) { ::operator delete(block); }

constexpr prp_property_enum_t kProperty = PRP_PROPERTY_ENUM_CALIBRATION_ID;
// The frame header, then the header block's length word: the transaction id
// and the operation follow.
constexpr size_t kIdAt = PRP_FRAME_HEADER_SIZE + 4;
constexpr size_t kOperationAt = kIdAt + 4;

double thread_cpu_us(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

std::string unique(const char* tag) {
    static int count = 0;
    return std::string("bench-prp-") + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(count++);
}

std::vector<uint8_t> encode(const prp_message_t& m) {
    std::vector<uint8_t> bytes(4096);
    size_t written = 0;
    if (prp_serialize(&m, bytes.size(), bytes.data(), &written, kLog) != PRP_ERROR_NO_ERROR) return {};
    bytes.resize(written);
    return bytes;
}

prp_message_t message(prp_operation_enum_t operation) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = operation;
    return m;
}

std::vector<uint8_t> property_get_request() {
    prp_message_t m = message(PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST);
    m.transaction_id = 1;
    m.payload.property_get_request.property = kProperty;
    return encode(m);
}

// A platform-runtime service cut down to what the connection sequence and a
// property get need. Serialised, each reply is a copy of bytes encoded once
// with the request's transaction id written in; embedded, a record of one
// of two messages built once, with the id set.
class lean_responder {
public:
    explicit lean_responder(bool embedded) : embedded_(embedded) {
        std::string name = unique(embedded ? "lean-embedded" : "lean");
        const char* scheme = embedded ? "prp-embedded://" : "prp-internal://";
        command_url_ = scheme + name;
        subscription_url_ = command_url_ + "-sub";
        timesync_url_ = command_url_ + "-ts";
        connect_ = message(PRP_OPERATION_ENUM_COMMAND_RESPONSE);
        connect_.payload.command_response.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
        property_ = message(PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
        property_.payload.property_get_response.property = kProperty;
        property_.payload.property_get_response.value.calibration_id.value = 7;
        connect_bytes_ = encode(connect_);
        property_bytes_ = encode(property_);
    }
    ~lean_responder() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        for (transport_server_t* s : servers_) {
            if (s != nullptr) transport_server_destroy(s);
        }
    }

    bool start() {
        const char* urls[2] = {command_url_.c_str(), subscription_url_.c_str()};
        const transport_mode_t modes[2] = {TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_MODE_PRP_SUBSCRIPTION};
        for (int i = 0; i < 2; ++i) {
            memory_[i].resize(transport_server_memory_size(2));
            if (transport_server_create(&servers_[i], urls[i], modes[i], 2, memory_[i].data(), memory_[i].size(),
                                        kLog) != TRANSPORT_ERROR_NO_ERROR) {
                return false;
            }
        }
        running_ = true;
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    const std::string& url() const { return command_url_; }
    size_t reply_size() const { return property_bytes_.size(); }

    // The responder thread's CPU, in microseconds.
    double cpu_us() const { return thread_cpu_us(cpu_clock_.load()); }

private:
    void serve() {
        clockid_t clock;
        pthread_getcpuclockid(pthread_self(), &clock);
        cpu_clock_ = clock;
        transport_wait_object_t* objects[2] = {transport_server_get_wait_object(servers_[0]),
                                               transport_server_get_wait_object(servers_[1])};
        while (running_) {
            if (transport_wait(objects, 2, 10'000, nullptr) != TRANSPORT_ERROR_NO_ERROR) continue;
            transport_server_process(servers_[0], on_event, this);
            transport_server_process(servers_[1], on_event, this);
        }
    }

    static transport_callback_result_t on_event(const transport_server_event_t* event,
                                                        transport_handshake_data_t* item, void* self) {
        auto* r = static_cast<lean_responder*>(self);
        if (event->type == TRANSPORT_SERVER_EVENT_ITEM_WANTED) {
            if (event->item.kind == TRANSPORT_HANDSHAKE_CLIENT_ID) item->value.client_id = 1;
            if (event->item.kind == TRANSPORT_HANDSHAKE_FIRST_STRING) item->value.text = r->subscription_url_.c_str();
            if (event->item.kind == TRANSPORT_HANDSHAKE_SECOND_STRING) item->value.text = r->timesync_url_.c_str();
        } else if (event->type == TRANSPORT_SERVER_EVENT_DATA) {
            const auto* bytes = static_cast<const uint8_t*>(event->data.data);
            r->pending_.insert(r->pending_.end(), bytes, bytes + event->data.size);
            if (r->embedded_) {
                r->answer_records(event->data.client);
            } else {
                r->answer_frames(event->data.client);
            }
        } else if (event->type == TRANSPORT_SERVER_EVENT_DISCONNECTED) {
            r->pending_.clear();
        }
        return TRANSPORT_CALLBACK_ACCEPT;
    }

    void answer_frames(int client) {
        size_t at = 0;
        size_t size = 0;
        while (prp_peek_message_size(pending_.data() + at, pending_.size() - at, &size) == PRP_ERROR_NO_ERROR &&
               size <= pending_.size() - at) {
            uint32_t operation;
            std::memcpy(&operation, pending_.data() + at + kOperationAt, 4);
            std::vector<uint8_t>& reply =
                operation == PRP_OPERATION_ENUM_COMMAND_REQUEST ? connect_bytes_ : property_bytes_;
            std::memcpy(reply.data() + kIdAt, pending_.data() + at + kIdAt, 4);
            transport_server_send(servers_[0], reply.data(), reply.size(), client, 1'000'000);
            at += size;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
    }

    static void release(prp_message_t*, void*) {}

    void answer_records(int client) {
        size_t at = 0;
        for (; pending_.size() - at >= PRP_CLIENT_RECORD_SIZE; at += PRP_CLIENT_RECORD_SIZE) {
            const prp_message_t* request;
            std::memcpy(&request, pending_.data() + at, sizeof request);
            prp_message_t* reply = request->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST ? &connect_ : &property_;
            reply->transaction_id = request->transaction_id;
            const void* record[3] = {reply, reinterpret_cast<const void*>(&release), nullptr};
            transport_server_send(servers_[0], record, sizeof record, client, 1'000'000);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
    }

    bool embedded_;
    std::string command_url_;
    std::string subscription_url_;
    std::string timesync_url_;
    prp_message_t connect_;
    prp_message_t property_;
    std::vector<uint8_t> connect_bytes_;
    std::vector<uint8_t> property_bytes_;
    std::vector<uint8_t> pending_;
    transport_server_t* servers_[2] = {nullptr, nullptr};
    std::vector<uint8_t> memory_[2];
    std::atomic<bool> running_{false};
    std::atomic<clockid_t> cpu_clock_{CLOCK_THREAD_CPUTIME_ID};
    std::thread thread_;
};

// Samples of one kind of exchange: wall time each, and the CPU of the
// calling thread and of the responder summed.
class exchange_samples {
public:
    exchange_samples() { wall_us_.reserve(1 << 17); }

    template <typename F>
    void time(const lean_responder& responder, F&& exchange) {
        double responder_before = responder.cpu_us();
        double cpu_before = thread_cpu_us(CLOCK_THREAD_CPUTIME_ID);
        auto start = clock_type::now();
        exchange();
        wall_us_.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
        cpu_us_ += thread_cpu_us(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
        responder_cpu_us_ += responder.cpu_us() - responder_before;
    }

    double median_us() {
        if (wall_us_.empty()) return 0;
        auto middle = wall_us_.begin() + static_cast<long>(wall_us_.size() / 2);
        std::nth_element(wall_us_.begin(), middle, wall_us_.end());
        return *middle;
    }
    double cpu_us() const { return wall_us_.empty() ? 0 : cpu_us_ / static_cast<double>(wall_us_.size()); }
    double responder_cpu_us() const {
        return wall_us_.empty() ? 0 : responder_cpu_us_ / static_cast<double>(wall_us_.size());
    }

private:
    std::vector<double> wall_us_;
    double cpu_us_ = 0;
    double responder_cpu_us_ = 0;
};

struct result_t {
    double median_us = 0;
    double cpu_us = 0;            // the calling thread's, per request
    double responder_cpu_us = 0;  // per request
};

result_t summary(exchange_samples& samples) {
    return {samples.median_us(), samples.cpu_us(), samples.responder_cpu_us()};
}

// Each run: the bare loop, and the client over one kind of link.
struct run_t {
    result_t bare;
    result_t client;
};

run_t g_serialised;
run_t g_embedded;

bool take_all(const void*, size_t size, void* left) {
    auto* n = static_cast<size_t*>(left);
    *n -= std::min(*n, size);
    return *n > 0;
}

// The exchange without the client: the encoded request out, the reply's
// bytes in, over a transport client of its own.
class bare_loop {
public:
    explicit bare_loop(const lean_responder& responder)
        : responder_(responder), request_(property_get_request()), memory_(PRP_CLIENT_CHANNEL_SIZE) {
        if (transport_client_create(&client_, responder.url().c_str(), TRANSPORT_MODE_PRP_COMMAND, 1'000'000,
                                    nullptr, nullptr, nullptr, nullptr, memory_.data(), memory_.size(),
                                    kLog) != TRANSPORT_ERROR_NO_ERROR) {
            client_ = nullptr;
        }
    }
    ~bare_loop() {
        if (client_ != nullptr) transport_client_destroy(client_);
    }
    bool connected() const { return client_ != nullptr; }

    bool exchange() {
        if (transport_client_send(client_, request_.data(), request_.size(), 1'000'000) != TRANSPORT_ERROR_NO_ERROR) {
            return false;
        }
        transport_wait_object_t* wo = transport_client_get_wait_object(client_);
        size_t left = responder_.reply_size();
        while (left > 0) {
            if (transport_wait(&wo, 1, 1'000'000, nullptr) != TRANSPORT_ERROR_NO_ERROR ||
                transport_client_receive(client_, take_all, &left) != TRANSPORT_ERROR_NO_ERROR) {
                return left == 0;
            }
        }
        return true;
    }

private:
    const lean_responder& responder_;
    std::vector<uint8_t> request_;
    std::vector<uint8_t> memory_;
    transport_client_t* client_ = nullptr;
};

void on_value(const prp_property_union_t* value, void* sink) {
    benchmark::DoNotOptimize(value->calibration_id.value);
    benchmark::DoNotOptimize(sink);
}

// The bare loop and the client's property get take turns, one exchange each
// per iteration, so that both see the same load on a shared machine.
void property_gets(benchmark::State& state, bool embedded, run_t* run) {
    lean_responder bare_responder(false);
    lean_responder responder(embedded);
    if (!bare_responder.start() || !responder.start()) {
        state.SkipWithError("responder");
        return;
    }
    bare_loop bare(bare_responder);
    prp_client_config_t config;
    std::memset(&config, 0, sizeof config);
    std::snprintf(config.url, sizeof config.url, "%s", responder.url().c_str());
    const uint32_t version[4] = {4, 19, 0, 3};
    std::memcpy(config.client_version, version, sizeof version);
    auto memory = std::make_unique<uint8_t[]>(36864);
    prp_client_t* client = nullptr;
    if (!bare.connected() || prp_client_create(&client, memory.get(), 36864, &config, kLog,
                                               {nullptr, heap_alloc, heap_free}, nullptr,
                                               nullptr) != PRP_ERROR_ENUM_NO_ERROR) {
        state.SkipWithError("connect");
        return;
    }
    exchange_samples bare_samples;
    exchange_samples client_samples;
    bool failed = false;
    for (auto _ : state) {
        bare_samples.time(bare_responder, [&] { failed |= !bare.exchange(); });
        client_samples.time(responder, [&] {
            failed |= prp_client_property_get(client, kProperty, on_value, nullptr) != PRP_ERROR_ENUM_NO_ERROR;
        });
        if (failed) {
            state.SkipWithError("exchange");
            break;
        }
    }
    prp_client_destroy(client);
    run->bare = summary(bare_samples);
    run->client = summary(client_samples);
    state.counters["bare_median_us"] = run->bare.median_us;
    state.counters["client_median_us"] = run->client.median_us;
    state.counters["vs_bare"] = run->bare.median_us > 0 ? run->client.median_us / run->bare.median_us : 0;
    state.counters["client_cpu_us"] = run->client.cpu_us;
    state.counters["bare_cpu_us"] = run->bare.cpu_us;
}

void BM_PropertyGetSerialised(benchmark::State& state) { property_gets(state, false, &g_serialised); }
void BM_PropertyGetEmbedded(benchmark::State& state) { property_gets(state, true, &g_embedded); }

BENCHMARK(BM_PropertyGetSerialised)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PropertyGetEmbedded)->UseRealTime()->MinTime(2.0);

void print_row(const char* name, const result_t& r, const result_t& bare) {
    std::printf("  %-10s median %5.1f us (%.2fx)  CPU %5.1f us (%2.0f%% of its median, %+.1f us over the bare "
                "loop's)  responder CPU %5.1f us\n",
                name, r.median_us, bare.median_us > 0 ? r.median_us / bare.median_us : 0, r.cpu_us,
                r.median_us > 0 ? 100 * r.cpu_us / r.median_us : 0, r.cpu_us - bare.cpu_us, r.responder_cpu_us);
}

void print(const char* name, const run_t& run) {
    if (run.bare.median_us <= 0) return;
    std::printf("property get %s, per request:\n", name);
    print_row("bare loop", run.bare, run.bare);
    print_row("client", run.client, run.bare);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("against a lean responder, the client's median beside the bare loop's (target: within 2x)\n");
    print("serialised", g_serialised);
    print("embedded", g_embedded);
    return 0;
}
