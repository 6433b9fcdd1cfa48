// Context block sizes, placement of the pools in the block, and the pools'
// first-free hand-out, exhaustion and reuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "sif_posix.h"

namespace {

// Each row's bytes is checked against sif_context_size and then used as the exact block size. For
// client_device (3, 2, 0) that is 128 + 3·56 + 2·112 = 520.
struct size_row {
    const char* name;
    int mutexes, events, threads;
    uint64_t bytes;  // worked out by hand: 128 + 56 M + 112 E + 72 T
};

// The middleware's own configurations plus one of each slot alone.
const size_row kSizes[] = {
    {"empty", 0, 0, 0, 128},
    {"one_mutex", 1, 0, 0, 184},
    {"one_event", 0, 1, 0, 240},
    {"one_thread", 0, 0, 1, 200},
    {"services_client", 2, 0, 0, 240},
    {"tracker", 1, 1, 0, 296},
    {"prp_client", 3, 0, 0, 296},
    {"client_device", 3, 2, 0, 520},
    {"device_list_module", 1, 2, 1, 480},
    {"service_device", 6, 2, 1, 760},
    {"service_instance", 1, 7, 4, 1256},
};

// Caller memory aligned like any heap block, filled with a marker so that
// writes outside the context's bytes show.
std::vector<uint64_t> marked_block(uint64_t bytes) {
    // For these rows, all multiples of 8, bytes/8 + 8 words leave 64 marker bytes past the
    // context. For empty, 24 words give 192 bytes.
    std::vector<uint64_t> block(bytes / 8 + 8);
    std::memset(block.data(), 0xAB, block.size() * 8);
    return block;
}

// Checks the half-open range [from, to); an empty range counts as intact.
bool marker_intact(const uint8_t* from, const uint8_t* to) {
    for (const uint8_t* p = from; p < to; ++p) {
        if (*p != 0xAB) return false;
    }
    return true;
}

class SifContextSize : public testing::TestWithParam<size_row> {};

TEST_P(SifContextSize, ExactBlockAcceptedOneByteShortRefusedHeapBlockMatches) {
    const size_row& row = GetParam();
    EXPECT_EQ(sif_context_size(row.mutexes, row.events, row.threads), row.bytes);

    std::vector<uint64_t> block = marked_block(row.bytes);
    uint8_t* base = reinterpret_cast<uint8_t*>(block.data());
    uint8_t* end = base + block.size() * 8;

    // A block one byte short must be refused before anything is written, so the whole block is
    // checked, not only its tail.
    EXPECT_EQ(sif_context_create(row.mutexes, row.events, row.threads, base, row.bytes - 1), nullptr);
    EXPECT_TRUE(marker_intact(base, end)) << "a refused block was written";

    sif_ctx* ctx = sif_context_create(row.mutexes, row.events, row.threads, base, row.bytes);
    // With caller memory, the context header sits at the block's start.
    ASSERT_EQ(static_cast<void*>(ctx), static_cast<void*>(base));
    EXPECT_EQ(sif_context_get_size(ctx), row.bytes);
    EXPECT_EQ(ctx->self_allocated, 0);
    EXPECT_EQ(sif_get_cpu_count(ctx), sysconf(_SC_NPROCESSORS_ONLN));
    // Pools follow the 128-byte header in the order mutexes, events, threads. For service_device
    // (6, 2, 1), events start at 128 + 336 = 464 and threads at 464 + 224 = 688.
    const uint8_t* mutexes = base + 128;
    const uint8_t* events = mutexes + 56 * row.mutexes;
    const uint8_t* threads = events + 112 * row.events;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(ctx->mutexes), mutexes);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(ctx->events), events);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(ctx->threads), threads);
    // Only bytes from row.bytes onward are checked, since the context may use all of its own.
    EXPECT_TRUE(marker_intact(base + row.bytes, end)) << "the context wrote past its size";
    EXPECT_EQ(sif_context_destroy(ctx), 0);

    // Leak checking in the sanitizer build shows whether destroy frees it.
    sif_ctx* heap = sif_context_create(row.mutexes, row.events, row.threads, nullptr, 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(sif_context_get_size(heap), row.bytes);
    EXPECT_EQ(heap->self_allocated, 1);
    EXPECT_EQ(sif_context_destroy(heap), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SifContextSize, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<size_row>& info) { return info.param.name; });

TEST(SifContext, RefusesNegativeCountsAndMisalignedBlocks) {
    std::vector<uint64_t> block = marked_block(1024);
    // A negative count is refused even where the block is large enough for the other counts.
    EXPECT_EQ(sif_context_create(-1, 0, 0, block.data(), 1024), nullptr);
    EXPECT_EQ(sif_context_create(0, -1, 0, nullptr, 0), nullptr);
    EXPECT_EQ(sif_context_create(0, 0, -1, nullptr, 0), nullptr);
    // The vector's data is 8-aligned, so +4 lands 4 bytes past a boundary. Since 1000 bytes exceed
    // the 368 that (1, 1, 1) needs, only the alignment can cause the refusal.
    uint8_t* odd = reinterpret_cast<uint8_t*>(block.data()) + 4;
    EXPECT_EQ(sif_context_create(1, 1, 1, odd, 1000), nullptr);
}

TEST(SifContext, PriorityTableSpansTheFifoRange) {
    sif_ctx* ctx = sif_context_create(0, 0, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> table(ctx->priorities, ctx->priorities + SIF_PRIORITY_COUNT);
    // Seven priorities from 1 to 99, in steps of 16 or 17, read straight out of the context.
    EXPECT_EQ(table, (std::vector<int32_t>{1, 17, 34, 50, 67, 83, 99}));
    sif_context_destroy(ctx);
}

// Thread body that returns at once, so the thread pool's release, a join, does not block.
int return_at_once(sif_thread*, const char*, void*) { return 0; }

// One pool seen through its create and its release, so that one test covers
// all three.
struct pool_row {
    const char* name;
    uint64_t first_offset;  // in a (3, 3, 3) context
    uint64_t stride;
    void* (*create)(sif_ctx*);
    int (*release)(void*);
    sif_ctx* (*owner)(void*);
};

// First offsets in a (3, 3, 3) context: mutexes at 128, events at 128 + 168 = 296, threads at 296
// + 336 = 632.
const pool_row kPools[] = {
    {"mutex", 128, 56, [](sif_ctx* c) -> void* { return sif_mutex_create(c); },
     [](void* s) { return sif_mutex_destroy(static_cast<sif_mutex*>(s)); },
     [](void* s) { return sif_mutex_get_context(static_cast<sif_mutex*>(s)); }},
    {"event", 128 + 3 * 56, 112, [](sif_ctx* c) -> void* { return sif_event_create(c, 1); },
     [](void* s) { return sif_event_destroy(static_cast<sif_event*>(s)); },
     [](void* s) { return sif_event_get_context(static_cast<sif_event*>(s)); }},
    {"thread", 128 + 3 * 56 + 3 * 112, 72,
     [](sif_ctx* c) -> void* { return sif_thread_create(c, return_at_once, nullptr, "pool", nullptr); },
     [](void* s) { return sif_thread_join(static_cast<sif_thread*>(s)); },
     [](void* s) { return sif_thread_get_context(static_cast<sif_thread*>(s)); }},
};

class SifPool : public testing::TestWithParam<pool_row> {};

TEST_P(SifPool, HandsOutFirstFreeUntilExhaustedAndReusesAFreedSlot) {
    const pool_row& pool = GetParam();
    sif_ctx* ctx = sif_context_create(3, 3, 3, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    uint8_t* base = reinterpret_cast<uint8_t*>(ctx);

    void* slots[3] = {};
    for (int i = 0; i < 3; ++i) {
        slots[i] = pool.create(ctx);
        // Slots come out in address order, with slot i lying i strides past the pool's first slot.
        ASSERT_EQ(slots[i], base + pool.first_offset + i * pool.stride) << "slot " << i;
        EXPECT_EQ(pool.owner(slots[i]), ctx);
    }
    // Once the third slot is taken, the pool is full and create gives null instead of reaching
    // into the next pool.
    EXPECT_EQ(pool.create(ctx), nullptr);

    EXPECT_EQ(pool.release(slots[1]), 0);
    // The freed middle slot is handed out again, and the pool is full once more.
    EXPECT_EQ(pool.create(ctx), slots[1]);
    EXPECT_EQ(pool.create(ctx), nullptr);
    EXPECT_EQ(pool.release(slots[0]), 0);
    EXPECT_EQ(pool.release(slots[2]), 0);
    // Slots 0 and 2 come back in that order after both were freed.
    EXPECT_EQ(pool.create(ctx), slots[0]);
    EXPECT_EQ(pool.create(ctx), slots[2]);
    // All three slots are in use again here, so each is released once before the context goes.
    for (void* slot : slots) EXPECT_EQ(pool.release(slot), 0);
    EXPECT_EQ(sif_context_destroy(ctx), 0);

    sif_ctx* none = sif_context_create(0, 0, 0, nullptr, 0);
    ASSERT_NE(none, nullptr);
    // A pool of zero slots gives null rather than a slot outside the block.
    EXPECT_EQ(pool.create(none), nullptr);
    sif_context_destroy(none);
}

INSTANTIATE_TEST_SUITE_P(Table, SifPool, testing::ValuesIn(kPools),
                         [](const testing::TestParamInfo<pool_row>& info) { return info.param.name; });

TEST(SifPool, EventThresholdZeroTakesNoSlot) {
    sif_ctx* ctx = sif_context_create(0, 1, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    // Threshold 0 is refused and must not leave slot 0 marked in use, or the valid create after it
    // would find the one-slot pool full.
    EXPECT_EQ(sif_event_create(ctx, 0), nullptr);
    EXPECT_EQ(ctx->events[0].in_use, 0);
    sif_event* event = sif_event_create(ctx, 1);
    EXPECT_EQ(event, &ctx->events[0]);
    sif_event_destroy(event);
    sif_context_destroy(ctx);
}

// Destroying the context tears down what its owner left in use; the sanitizer
// build would report the heap block otherwise.
TEST(SifPool, ContextDestroyReleasesSlotsStillInUse) {
    sif_ctx* ctx = sif_context_create(2, 2, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    sif_mutex* mutex = sif_mutex_create(ctx);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(sif_event_create(ctx, 3), nullptr);
    // The mutex and event are still in use here; destroy must still succeed, and the sanitizer
    // build shows whether it frees the block.
    EXPECT_EQ(sif_context_destroy(ctx), 0);
}

TEST(SifMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    sif_ctx* ctx = sif_context_create(1, 0, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    sif_mutex* mutex = sif_mutex_create(ctx);
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(sif_mutex_lock(mutex), 0);
    int busy = -1;
    // try_lock gives 0 while the mutex is held and 1 when it takes it. Trying from another thread
    // makes the holder a different thread.
    std::thread([&] { busy = sif_mutex_try_lock(mutex); }).join();
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(sif_mutex_unlock(mutex), 0);
    int taken = -1;
    std::thread([&] {
        taken = sif_mutex_try_lock(mutex);
        if (taken == 1) sif_mutex_unlock(mutex);
    }).join();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(sif_mutex_destroy(mutex), 0);
    sif_context_destroy(ctx);
}

}  // namespace
