// The pool under load: a producer fills numbered stream messages into a ring,
// a consumer checks their order and gives them back, and a third thread takes
// and returns messages from the reserve, as a request and its response do.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "message_pool.h"

namespace {

// One million numbered stream messages pass through the ring. The producer stores each sequence
// number in transaction_id, and the consumer compares it with its own running count.
constexpr uint32_t MESSAGES = 1'000'000;

// These counters are file-scope atomics because the pool and ring callbacks may run on any of the
// three threads. The test resets them after creating the pool.
std::atomic<uint64_t> error_lines{0};
std::atomic<uint64_t> discards{0};

// This log sink counts error-level lines only. At the end the test expects that count to equal the
// failed reserve acquires, since failed fills write no line.
void count_line(void*, pris_log_level_t level, const char*) {
    if (level == PRIS_LOG_LEVEL_ERROR) {
        error_lines.fetch_add(1, std::memory_order_relaxed);
    }
}

// The ring calls this when it drops a message. The test requires that this never happens, so all
// one million writes must reach the consumer.
void on_discarded(const client_message_t*, void*) { discards.fetch_add(1, std::memory_order_relaxed); }

void* heap_alloc(void*, size_t size) { return malloc(size); }
void heap_free(void*, void* block) { free(block); }

TEST(message_pool_stress, a_million_messages_arrive_once_in_order_and_all_come_back) {
    auto pool = std::make_unique<message_pool_t>();
    ASSERT_TRUE(message_pool_create(pool.get(), pris_custom_alloc_t{nullptr, heap_alloc, heap_free}, "stress",
                                    pris_log_t{count_line, nullptr, nullptr}));
    auto queue = std::make_unique<circular_buffer_t>();
    ASSERT_TRUE(circular_buffer_init(queue.get(), nullptr, on_discarded, nullptr));
    // The counters are reset after pool creation and ring init, so lines written during setup are
    // not counted against reserve_failures.
    error_lines = 0;
    discards = 0;

    // Only produced is shared while the threads run. Each other counter is written by one thread
    // and read by the main thread only after all joins.
    std::atomic<bool> produced{false};
    uint64_t producer_failures = 0;
    uint64_t reserve_failures = 0;
    uint64_t reserve_rounds = 0;
    uint32_t received = 0;
    bool in_order = true;

    std::thread producer([&] {
        for (uint32_t seq = 0; seq < MESSAGES; ++seq) {
            client_message_t m;
            // A fill acquire may fail while the consumer and reserve thread hold messages. The
            // producer yields and retries, and counts each failure for the check on
            // failed_acquires.
            while (!message_pool_acquire_fill_message(pool.get(), &m)) {
                ++producer_failures;
                std::this_thread::yield();
            }
            m.message->transaction_id = seq;
            m.message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
            m.message->payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
            circular_buffer_write(queue.get(), &m);
        }
        produced = true;
    });
    std::thread consumer([&] {
        client_message_t batch[64];
        while (received < MESSAGES) {
            const int32_t n = circular_buffer_read_multiple(queue.get(), batch, 64);
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            for (int32_t i = 0; i < n; ++i) {
                // in_order turns false for good at the first mismatch. For example, if message 5
                // arrives when received is 4, it stays false.
                in_order = in_order && batch[i].message->transaction_id == received;
                ++received;
                // The id is read before the release, because release zeroes the message, as
                // message_pool_test shows.
                message_pool_release_client_message(pool.get(), &batch[i]);
            }
        }
    });
    std::thread reserve([&] {
        while (!produced) {
            client_message_t held[4];
            int taken = 0;
            // The reserve thread takes up to four messages, as a request and its response do, and
            // stops at the first failure. Only the messages actually taken (taken of them) are
            // released below.
            for (; taken < 4; ++taken) {
                if (!message_pool_acquire_client_message(pool.get(), &held[taken])) {
                    ++reserve_failures;
                    break;
                }
                held[taken].message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
            }
            for (int i = 0; i < taken; ++i) {
                message_pool_release_client_message(pool.get(), &held[i]);
            }
            ++reserve_rounds;
            std::this_thread::yield();
        }
    });
    producer.join();
    consumer.join();
    reserve.join();

    EXPECT_EQ(received, MESSAGES);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(discards.load(), 0u);
    // Every message has been returned once all three threads finish, so the free count is back to
    // the full pool size.
    EXPECT_EQ(message_pool_free_count(pool.get()), MESSAGE_POOL_SIZE);
    // The pool counts every failed acquire once, whether it was a fill or a plain acquire.
    EXPECT_EQ(message_pool_failed_acquires(pool.get()), producer_failures + reserve_failures);
    // A fill that fails writes no line: its caller counts and reports it.
    EXPECT_EQ(error_lines.load(), reserve_failures);
    EXPECT_GT(reserve_rounds, 0u);

    // The ring is terminated before the pool is destroyed, so nothing still refers to pool
    // messages when destroy checks for lent ones.
    circular_buffer_term(queue.get());
    message_pool_destroy(pool.get());
    EXPECT_EQ(error_lines.load(), reserve_failures);  // nothing was still lent
}

}  // namespace
