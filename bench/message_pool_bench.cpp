// Run (Release): cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
//   cmake --build build-release --target bench_message_pool && ./build-release/bench/bench_message_pool
//
// The embedded service's message path without the platform module: a stream
// fill takes a pooled message, passes it through a ring and gives it back,
// first on one thread, then with a producer and a consumer thread. Prints
// messages per second, the free count at the end and the failed acquires.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "message_pool.h"

namespace {

constexpr uint32_t kMessages = 2'000'000;

void quiet(void*, pris_log_level_t, const char*) {}
void* heap_alloc(void*, size_t size) { return malloc(size); }
void heap_free(void*, void* block) { free(block); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fill(client_message_t& m, uint32_t seq) {
    m.message->transaction_id = seq;
    m.message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.message->payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
}

}  // namespace

int main() {
    auto pool = std::make_unique<message_pool_t>();
    auto ring = std::make_unique<circular_buffer_t>();
    if (!message_pool_create(pool.get(), pris_custom_alloc_t{nullptr, heap_alloc, heap_free}, "bench",
                             pris_log_t{quiet, nullptr, nullptr}) ||
        !circular_buffer_init(ring.get(), nullptr, nullptr, nullptr)) {
        return 1;
    }
    printf("message record: %zu bytes, pool: %zu bytes\n", sizeof(prp_message_t), sizeof(message_pool_t));

    auto start = std::chrono::steady_clock::now();
    for (uint32_t seq = 0; seq < kMessages; ++seq) {
        client_message_t m;
        if (!message_pool_acquire_fill_message(pool.get(), &m)) {
            return 1;
        }
        fill(m, seq);
        circular_buffer_write(ring.get(), &m);
        circular_buffer_read(ring.get(), &m);
        message_pool_release_client_message(pool.get(), &m);
    }
    printf("one thread: %.0f messages/s\n", kMessages / seconds_since(start));

    start = std::chrono::steady_clock::now();
    std::thread producer([&] {
        for (uint32_t seq = 0; seq < kMessages; ++seq) {
            client_message_t m;
            while (!message_pool_acquire_fill_message(pool.get(), &m)) {
                std::this_thread::yield();
            }
            fill(m, seq);
            circular_buffer_write(ring.get(), &m);
        }
    });
    uint32_t received = 0;
    client_message_t batch[64];
    while (received < kMessages) {
        const int32_t n = circular_buffer_read_multiple(ring.get(), batch, 64);
        for (int32_t i = 0; i < n; ++i) {
            message_pool_release_client_message(pool.get(), &batch[i]);
        }
        received += static_cast<uint32_t>(n);
        if (n == 0) {
            std::this_thread::yield();
        }
    }
    producer.join();
    printf("producer and consumer: %.0f messages/s, free at end %d, failed acquires %llu\n",
           kMessages / seconds_since(start), message_pool_free_count(pool.get()),
           static_cast<unsigned long long>(message_pool_failed_acquires(pool.get())));
    circular_buffer_term(ring.get());
    message_pool_destroy(pool.get());
    return 0;
}
