// The OXSP context: creation checks and their log entries, the send buffer's
// growth, the frame header, the allocation callback and the thread-local
// allocation hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "oxsp_test_support.h"
#include "service_protocol_internal.h"

namespace {

// Each row changes one input from a valid create call and gives the expected result and number of
// log entries. The first two rows show that the log function is checked before the out pointer:
// with both null, nothing is logged at all.
TEST(OxspContextCreate, ChecksInOrderAndLogsAllButTheMissingSink) {
    counting_allocator allocator;
    const oxsp_custom_alloc_t good = allocator.record();
    const oxsp_custom_alloc_t no_free{&allocator, counting_allocator::alloc, nullptr};
    const oxsp_custom_alloc_t no_alloc{&allocator, nullptr, counting_allocator::release};
    struct row {
        const char* name;
        bool null_out;
        bool null_memory;
        size_t size;
        const oxsp_custom_alloc_t* alloc;
        bool null_log;
        oxsp_error_t result;
        size_t entries;
    };
    const row rows[] = {
        {"null log function, all else valid", false, false, 496, &good, true, OXSP_ERROR_INVALID_PARAMETER, 0},
        {"null log function and null out", true, false, 496, &good, true, OXSP_ERROR_INVALID_PARAMETER, 0},
        {"null out pointer", true, false, 496, &good, false, OXSP_ERROR_INVALID_PARAMETER, 1},
        {"null memory", false, true, 496, &good, false, OXSP_ERROR_INVALID_PARAMETER, 1},
        {"495 bytes", false, false, 495, &good, false, OXSP_ERROR_INVALID_PARAMETER, 1},
        {"allocator without free", false, false, 496, &no_free, false, OXSP_ERROR_INVALID_PARAMETER, 1},
        {"allocator without alloc", false, false, 496, &no_alloc, false, OXSP_ERROR_INVALID_PARAMETER, 1},
        {"496 bytes", false, false, 496, &good, false, OXSP_ERROR_NO_ERROR, 0},
        {"heap allocator", false, false, 496, nullptr, false, OXSP_ERROR_NO_ERROR, 0},
    };
    // Each row gets a fresh log, memory block and null ctx, so entries and the ctx check belong to
    // that row alone.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        recording_log log;
        logging_setup setup = log.setup();
        // With the sink removed the call still fails, but it has nowhere to write, which is why
        // those rows expect zero entries.
        if (r.null_log) setup.log = nullptr;
        context_memory memory;
        oxsp_context_t* ctx = nullptr;
        // The 495/496 rows fix the smallest accepted memory size at 496 bytes; one byte less is
        // refused like a null pointer.
        const oxsp_error_t result = oxsp_context_create(r.null_out ? nullptr : &ctx, r.null_memory ? nullptr : memory.bytes,
                                                        r.size, r.alloc, setup);
        EXPECT_EQ(result, r.result);
        const auto lines = log.snapshot();
        ASSERT_EQ(lines.size(), r.entries);
        // Every refused check logs exactly one error entry tagged OXSP, carrying a source-location
        // item and the function name.
        if (r.entries == 1) {
            EXPECT_EQ(lines[0].level, LOGGING_LEVEL_ERROR);
            EXPECT_EQ(lines[0].message, "OXSP_ERROR_INVALID_PARAMETER (00000002)");
            EXPECT_EQ(lines[0].tags, std::vector<std::string>{"OXSP"});
            ASSERT_EQ(lines[0].metadata.size(), 2u);
            // rfind with position 0 is a prefix test: the first metadata value must begin with the
            // source file name and an opening parenthesis.
            EXPECT_EQ(lines[0].metadata[0].second.rfind("service_protocol.cpp(", 0), 0u);
            EXPECT_EQ(lines[0].meta("Function"), "oxsp_context_create");
        }
        if (result == OXSP_ERROR_NO_ERROR) {
            // On success the context lives inside the caller's memory block rather than in
            // allocator memory, so ctx equals the block's address.
            EXPECT_EQ(static_cast<void*>(ctx), static_cast<void*>(memory.bytes));
            EXPECT_EQ(oxsp_context_destroy(ctx), OXSP_ERROR_NO_ERROR);
        } else {
            // Every failing row must leave ctx untouched at null, so callers never see a
            // half-built context.
            EXPECT_EQ(ctx, nullptr);
        }
    }
    // Checked after the loop: failed creates and destroyed contexts together must return every
    // block the counting allocator handed out.
    EXPECT_EQ(allocator.live(), 0);
}

// Destroying a null context is refused with an error code instead of being ignored.
TEST(OxspContextDestroy, NullGivesInvalidParameter) { EXPECT_EQ(oxsp_context_destroy(nullptr), OXSP_ERROR_INVALID_PARAMETER); }

TEST(OxspContextCreate, FailedBufferAllocationLeavesNothingBehind) {
    // fail_only picks which allocator call fails: 0 is the first (send buffer), 1 the second
    // (receive buffer).
    for (int failing_call : {0, 1}) {
        SCOPED_TRACE(failing_call == 0 ? "send buffer" : "receive buffer");
        counting_allocator allocator;
        allocator.fail_only = failing_call;
        const oxsp_custom_alloc_t record = allocator.record();
        recording_log log;
        context_memory memory;
        oxsp_context_t* ctx = nullptr;
        EXPECT_EQ(oxsp_context_create(&ctx, memory.bytes, sizeof memory.bytes, &record, log.setup()),
                  OXSP_ERROR_ALLOCATION_FAILED);
        EXPECT_EQ(ctx, nullptr);
        // When the second allocation fails, the first buffer must already be freed again, so
        // nothing is live in either case.
        EXPECT_EQ(allocator.live(), 0);
        const auto lines = log.snapshot();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "OXSP_ERROR_ALLOCATION_FAILED (00000004)");
    }
}

TEST(OxspContext, EveryBlockGoesThroughTheAllocatorAndComesBack) {
    counting_allocator allocator;
    const oxsp_custom_alloc_t record = allocator.record();
    context_memory memory;
    oxsp_context_t* ctx = nullptr;
    recording_log log;
    ASSERT_EQ(oxsp_context_create(&ctx, memory.bytes, sizeof memory.bytes, &record, log.setup()), OXSP_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.allocations, 2);  // send and receive buffer
    frame_sink frames;
    // The 5000-byte URL outgrows the initial buffers, so the first request must allocate beyond
    // the two create-time blocks.
    const std::string url(5000, 'u');  // makes the builder and the send buffer grow
    ASSERT_EQ(oxsp_request_initialize(ctx, 1, url.c_str(), 2, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    const int after_first = allocator.allocations;
    EXPECT_GT(after_first, 2);
    // The builder keeps its memory between messages: a second message of the
    // same size allocates nothing.
    ASSERT_EQ(oxsp_request_initialize(ctx, 2, url.c_str(), 2, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.allocations, after_first);
    ASSERT_EQ(oxsp_context_destroy(ctx), OXSP_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.live(), 0);
    // A run with no errors writes nothing to the log.
    EXPECT_TRUE(log.snapshot().empty());
}

TEST(OxspFrameWriter, HeaderIsMagicSizeAndCheckWord) {
    counting_allocator allocator;
    const oxsp_custom_alloc_t record = allocator.record();
    context_memory memory;
    oxsp_context_t* ctx = nullptr;
    recording_log log;
    ASSERT_EQ(oxsp_context_create(&ctx, memory.bytes, sizeof memory.bytes, &record, log.setup()), OXSP_ERROR_NO_ERROR);
    // A five-byte body keeps the expected frame short enough to compare as one hex string.
    const std::vector<uint8_t> body = hex_bytes("01 02 03 04 05");
    frame_sink frames;
    ASSERT_EQ(oxsp_write_frame(ctx, body.data(), body.size(), frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(frames.frames.size(), 1u);
    // "oxsp", N = 5, N ^ magic = 0x7073786a
    EXPECT_EQ(hex_string(frames.frames[0]), "6f787370" "05000000" "6a787370" "0102030405");
    oxsp_context_destroy(ctx);
}

// Every frame here is a 12-byte header plus body, so body size is frame_size - 12.
TEST(OxspFrameWriter, SendBufferGrowsToDoubleOrToTheFrame) {
    counting_allocator allocator;
    const oxsp_custom_alloc_t record = allocator.record();
    context_memory memory;
    oxsp_context_t* ctx = nullptr;
    recording_log log;
    ASSERT_EQ(oxsp_context_create(&ctx, memory.bytes, sizeof memory.bytes, &record, log.setup()), OXSP_ERROR_NO_ERROR);
    struct row {
        size_t frame_size;
        size_t capacity_after;
    };
    // In order: each row starts from the capacity the previous one left.
    const row rows[] = {{4096, 4096}, {4097, 8192}, {8000, 8192}, {20000, 20000}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.frame_size);
        const std::vector<uint8_t> body(r.frame_size - 12, 0xab);
        frame_sink frames;
        ASSERT_EQ(oxsp_write_frame(ctx, body.data(), body.size(), frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
        ASSERT_EQ(frames.frames.size(), 1u);
        EXPECT_EQ(frames.frames[0].size(), r.frame_size);
        EXPECT_EQ(ctx->send_capacity, r.capacity_after);
    }
    // Growth that fails: nothing is delivered and the old buffer stays.
    allocator.fail_from = allocator.calls;
    // 50000 bytes exceeds the 20000 capacity, forcing a growth attempt that must fail.
    const std::vector<uint8_t> big(50000);
    frame_sink frames;
    EXPECT_EQ(oxsp_write_frame(ctx, big.data(), big.size(), frame_sink::receive, &frames), OXSP_ERROR_ALLOCATION_FAILED);
    EXPECT_TRUE(frames.frames.empty());
    EXPECT_EQ(ctx->send_capacity, 20000u);
    oxsp_context_destroy(ctx);
    EXPECT_EQ(allocator.live(), 0);
}

// The fixture supplies the ctx and frames used below.
class OxspFrameCap : public oxsp_fixture {};

TEST_F(OxspFrameCap, TheWriterFramesUpToTheParsersCapOnly) {
    // One byte over the cap is refused before anything reaches the sink; the exact cap is accepted
    // and framed with the 12-byte header.
    std::vector<uint8_t> body(OXSP_MAX_FRAME_PAYLOAD + 1, 0xab);
    EXPECT_EQ(oxsp_write_frame(ctx, body.data(), body.size(), frame_sink::receive, &frames), OXSP_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(frames.frames.empty());
    EXPECT_EQ(oxsp_write_frame(ctx, body.data(), body.size() - 1, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    ASSERT_EQ(frames.frames.size(), 1u);
    EXPECT_EQ(frames.frames[0].size(), OXSP_MAX_FRAME_PAYLOAD + 12u);
}

TEST(OxspAllocFunc, RoundsUpKeepsAndReleases) {
    counting_allocator allocator;
    oxsp_custom_alloc_t record = allocator.record();

    // Trace: 300 bytes into an empty buffer gives a 512-byte block; with the fourth argument set
    // to 1 the last byte is expected to be zero.
    oxsp_alloc_buffer_t empty{nullptr, 0};
    ASSERT_EQ(alloc_func(&record, &empty, 300, 1, OXSP_ALLOC_KIND_DATA_STACK), 0);
    EXPECT_EQ(empty.length, 512u);
    EXPECT_EQ(static_cast<uint8_t*>(empty.pointer)[511], 0);

    void* kept = empty.pointer;
    ASSERT_EQ(alloc_func(&record, &empty, 100, 0, OXSP_ALLOC_KIND_DATA_STACK), 0);
    EXPECT_EQ(empty.pointer, kept);
    EXPECT_EQ(empty.length, 512u);  // half of 512 is not below 256

    // The block comes straight from the counting allocator, so alloc_func must treat caller-made
    // blocks of odd length the same way. Asked for 100, it keeps the same pointer and reports 256.
    oxsp_alloc_buffer_t held{allocator.alloc(&allocator, 300), 300};
    void* block = held.pointer;
    ASSERT_EQ(alloc_func(&record, &held, 100, 0, OXSP_ALLOC_KIND_DATA_STACK), 0);
    EXPECT_EQ(held.pointer, block);
    EXPECT_EQ(held.length, 256u);

    struct kind_row {
        int kind;
        size_t request;
        size_t length;
    };
    // Each kind has its own sizing: 1 becomes 288 for the frame stack, hash tables get exactly
    // what is asked, and user-stack and kind-2 requests of 65 and 33 become 128 and 64.
    for (const kind_row& k : {kind_row{OXSP_ALLOC_KIND_FRAME_STACK, 1, 288}, kind_row{OXSP_ALLOC_KIND_HASH_TABLE, 100, 100},
                              kind_row{OXSP_ALLOC_KIND_USER_STACK, 65, 128}, kind_row{2, 33, 64}}) {
        oxsp_alloc_buffer_t b{nullptr, 0};
        ASSERT_EQ(alloc_func(&record, &b, k.request, 0, k.kind), 0);
        EXPECT_EQ(b.length, k.length) << "kind " << k.kind;
        // A zero-byte request releases the block, so each row leaves nothing live.
        ASSERT_EQ(alloc_func(&record, &b, 0, 0, k.kind), 0);
    }

    // A failed allocation leaves the buffer as it was.
    allocator.fail_from = allocator.calls;
    const oxsp_alloc_buffer_t before = held;
    // Failure returns -1, and the buffer keeps its old pointer and length, so the caller still
    // owns the old block.
    EXPECT_EQ(alloc_func(&record, &held, 5000, 0, OXSP_ALLOC_KIND_DATA_STACK), -1);
    EXPECT_EQ(held.pointer, before.pointer);
    EXPECT_EQ(held.length, before.length);

    // Zero-size requests free both remaining buffers, and the emptied buffer goes back to a null
    // pointer with length 0.
    ASSERT_EQ(alloc_func(&record, &held, 0, 0, 1), 0);
    ASSERT_EQ(alloc_func(&record, &empty, 0, 0, 1), 0);
    EXPECT_EQ(empty.pointer, nullptr);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_EQ(allocator.live(), 0);
}

TEST(OxspAllocationHooks, RouteThroughTheThreadsAllocator) {
    counting_allocator allocator;
    const oxsp_custom_alloc_t record = allocator.record();

    // With no thread allocator set, the hooks have nowhere to allocate: malloc returns null and
    // freeing null does nothing.
    ASSERT_TRUE(oxsp_flatcc_set_custom_alloc_tls(nullptr));
    EXPECT_EQ(oxsp_flatcc_malloc_wrapper(16), nullptr);
    oxsp_flatcc_free_wrapper(nullptr);

    ASSERT_TRUE(oxsp_flatcc_set_custom_alloc_tls(&record));
    auto* a = static_cast<char*>(oxsp_flatcc_malloc_wrapper(5));
    ASSERT_NE(a, nullptr);
    std::memcpy(a, "abcde", 5);
    // Shrinking to 3 copies only the first 3 bytes; growing to 10 then keeps those 3.
    auto* b = static_cast<char*>(oxsp_flatcc_realloc_wrapper(a, 3));  // copies the smaller size
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b, 3), "abc");
    auto* c = static_cast<char*>(oxsp_flatcc_realloc_wrapper(b, 10));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c, 3), "abc");
    auto* d = static_cast<unsigned char*>(oxsp_flatcc_calloc_wrapper(4, 4));
    ASSERT_NE(d, nullptr);
    // All 4 * 4 = 16 bytes from the calloc hook must read as zero.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(d[i], 0);
    void* e = oxsp_flatcc_realloc_wrapper(nullptr, 8);  // realloc of NULL allocates
    ASSERT_NE(e, nullptr);

    // Sizes whose header or product overflow are refused before any allocation.
    const int calls = allocator.calls;
    EXPECT_EQ(oxsp_flatcc_malloc_wrapper(SIZE_MAX - 4), nullptr);
    // (SIZE_MAX / 2) * 3 exceeds SIZE_MAX, so the product check refuses it.
    EXPECT_EQ(oxsp_flatcc_calloc_wrapper(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(allocator.calls, calls);

    // A failing allocation leaves the old block to its owner.
    allocator.fail_from = allocator.calls;
    // The failed realloc returns null but does not free c, which stays readable and is freed
    // below.
    EXPECT_EQ(oxsp_flatcc_realloc_wrapper(c, 100), nullptr);
    EXPECT_EQ(std::string(c, 3), "abc");
    EXPECT_EQ(oxsp_flatcc_calloc_wrapper(1, 1), nullptr);

    oxsp_flatcc_free_wrapper(c);
    oxsp_flatcc_free_wrapper(d);
    oxsp_flatcc_free_wrapper(e);
    oxsp_flatcc_free_wrapper(nullptr);
    EXPECT_EQ(allocator.live(), 0);
    // Reset so the thread no longer points at this test's local record and allocator once they go
    // out of scope.
    oxsp_flatcc_set_custom_alloc_tls(nullptr);
}

}  // namespace
