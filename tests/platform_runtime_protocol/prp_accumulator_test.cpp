// The receive accumulator: the inline area, growth to the announced size,
// refused growth, consumption, the life cycle, and a receiver's loop over
// messages that arrive in pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "prp.h"
#include "prp_wire.h"
#include "recording_log.h"

namespace {

// Counts what the accumulator asks of its holder; can refuse.
struct counting_allocator {
    // Every size requested, in order, including requests that are then refused; tests compare it
    // with the exact sequence of growths they expect.
    std::vector<size_t> sizes;
    // Blocks handed out and not yet released; release checks membership so a double or foreign
    // free fails, and TearDown requires this to be empty so any leaked block is caught.
    std::set<void*> live;
    int frees = 0;
    // When set, alloc still records the size but returns nullptr, so a test can make growth fail
    // without changing anything else.
    bool refuse = false;

    // The user pointer is the counting_allocator packed by record(); the size is recorded before
    // the refuse check, so refused attempts still show up in sizes.
    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<counting_allocator*>(user);
        self->sizes.push_back(size);
        if (self->refuse) return nullptr;
        void* block = std::malloc(size);
        self->live.insert(block);
        return block;
    }
    static void release(void* user, void* block) {
        auto* self = static_cast<counting_allocator*>(user);
        // erase returns 1 only for a block this object produced and has not yet seen freed, so a
        // second free of the same block fails here.
        EXPECT_EQ(self->live.erase(block), 1u) << "freed a block it was not given";
        ++self->frees;
        std::free(block);
    }
    // Packs this object as the user pointer with both callbacks; the counting_allocator must
    // outlive every accumulator initialised with the result.
    prp_accumulator_alloc_t record() { return {this, alloc, release}; }
};

class Accumulator : public testing::Test {
protected:
    counting_allocator allocator;
    // Initialised in SetUp, not here; until then its fields carry no meaning.
    std::unique_ptr<prp_accumulator_t> acc = std::make_unique<prp_accumulator_t>();

    void SetUp() override { ASSERT_EQ(prp_accumulator_init(acc.get(), allocator.record()), PRP_ERROR_NO_ERROR); }
    void TearDown() override {
        // Term leaves data null (LifeCycle checks this), and a second term returns
        // PRP_ERROR_INVALID_PARAMETER, so the guard skips it for a test that terminated and did
        // not re-initialise.
        if (acc->data != nullptr) prp_accumulator_term(acc.get());
        // Every grown block must be back by now, freed either by a later growth or by term.
        EXPECT_TRUE(allocator.live.empty());
    }
};

// A frame header announcing payload bytes, then filler up to size bytes.
std::vector<uint8_t> announcing(uint32_t payload, size_t size, uint32_t magic = PRP_MAGIC) {
    // The header is three 32-bit words in host byte order: magic, payload length, and the payload
    // length XOR PRP_MAGIC as a check word; 0x5C fills the rest, so size must be at least 12.
    // Passing another magic makes a header whose length must not be trusted.
    std::vector<uint8_t> bytes(size, 0x5C);
    uint32_t header[3] = {magic, payload, payload ^ PRP_MAGIC};
    std::memcpy(bytes.data(), header, sizeof header);
    return bytes;
}

TEST_F(Accumulator, InitStartsInline) {
    EXPECT_EQ(acc->data, acc->inline_buffer);
    EXPECT_EQ(acc->capacity, 4096u);
    EXPECT_EQ(acc->used, 0u);
}

// 4096 bytes exactly fill the inline area with no allocation; the 4097th byte forces one growth,
// which doubles 4096 to 8192 and must carry the first 4096 bytes across, as the memcmp checks.
TEST_F(Accumulator, FourKilobytesFitInlineAndOneMoreByteGrowsTo8192) {
    std::vector<uint8_t> bytes(4097);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), bytes.data(), 4096), PRP_ERROR_NO_ERROR);
    EXPECT_TRUE(allocator.sizes.empty());
    EXPECT_EQ(acc->data, acc->inline_buffer);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), bytes.data() + 4096, 1), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.sizes, std::vector<size_t>{8192});
    EXPECT_EQ(acc->capacity, 8192u);
    EXPECT_EQ(acc->used, 4097u);
    EXPECT_EQ(std::memcmp(acc->data, bytes.data(), 4097), 0);
}

TEST_F(Accumulator, GrowsStraightToTheAnnouncedMessage) {
    // A payload of 10000 - 12 makes the whole frame 10000 bytes once the 12-byte header is
    // counted; only the first 20 bytes arrive here, which still fit inline.
    std::vector<uint8_t> head = announcing(10000 - 12, 20);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), head.data(), head.size()), PRP_ERROR_NO_ERROR);
    std::vector<uint8_t> more(5000, 0x33);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), more.data(), more.size()), PRP_ERROR_NO_ERROR);
    // Reaching 5020 bytes needs growth, and with a sound header it goes at once to a size that
    // holds the announced 10000 bytes: 16384, not 8192 with a second growth later.
    EXPECT_EQ(allocator.sizes, std::vector<size_t>{16384});
    EXPECT_EQ(acc->capacity, 16384u);
    EXPECT_EQ(acc->used, 5020u);
    // The rest of the message then needs no further growth.
    std::vector<uint8_t> rest(10000 - 5020, 0x44);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), rest.data(), rest.size()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.sizes.size(), 1u);
}

TEST_F(Accumulator, AnnouncedSizeIsTrustedOnlyBehindAValidHeader) {
    // Same lengths, but magic 0x12345678 makes the header unsound, so growth ignores the announced
    // size and doubles to 8192 as for bytes without a header.
    std::vector<uint8_t> head = announcing(10000 - 12, 20, 0x12345678);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), head.data(), head.size()), PRP_ERROR_NO_ERROR);
    std::vector<uint8_t> more(5000, 0x33);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), more.data(), more.size()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.sizes, std::vector<size_t>{8192});
}

TEST_F(Accumulator, HostileAndOversizedLengthsAreRefusedWithNothingChanged) {
    const struct {
        const char* name;
        uint32_t payload;
    } cases[] = {
        {"wraps_32_bits", 0xfffffff8},
        {"one_above_the_maximum", uint32_t(PRP_MAX_MESSAGE_SIZE - 12 + 1)},
    };
    std::vector<uint8_t> more(5000, 0x33);
    // 0xfffffff8 plus the 12 header bytes passes 2^32; the second case is one byte over
    // PRP_MAX_MESSAGE_SIZE. The 20-byte head fits inline and succeeds; the refusal comes only when
    // the next add needs growth and reads the announced size.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prp_accumulator_clear(acc.get());
        std::vector<uint8_t> head = announcing(c.payload, 20);
        ASSERT_EQ(prp_accumulator_add_data(acc.get(), head.data(), head.size()), PRP_ERROR_NO_ERROR);
        EXPECT_EQ(prp_accumulator_add_data(acc.get(), more.data(), more.size()), PRP_ERROR_INTERNAL);
        EXPECT_EQ(acc->data, acc->inline_buffer);
        EXPECT_EQ(acc->capacity, 4096u);
        EXPECT_EQ(acc->used, 20u);
        EXPECT_EQ(std::memcmp(acc->data, head.data(), 20), 0);
    }
    // Neither hostile length led to even an attempt to allocate.
    EXPECT_TRUE(allocator.sizes.empty());

    // Exactly the maximum is allowed.
    prp_accumulator_clear(acc.get());
    std::vector<uint8_t> head = announcing(uint32_t(PRP_MAX_MESSAGE_SIZE - 12), 20);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), head.data(), head.size()), PRP_ERROR_NO_ERROR);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), more.data(), more.size()), PRP_ERROR_NO_ERROR);
    // The announced size is used as it stands: one block of exactly PRP_MAX_MESSAGE_SIZE.
    EXPECT_EQ(allocator.sizes, std::vector<size_t>{PRP_MAX_MESSAGE_SIZE});

    // A piece that would take the buffer past the maximum is refused before
    // anything is read from it.
    prp_accumulator_clear(acc.get());
    uint8_t byte = 0;
    // Only one byte is readable at &byte, so the call must fail on the length alone; sizes keeps
    // the single allocation from the case above.
    EXPECT_EQ(prp_accumulator_add_data(acc.get(), &byte, SIZE_MAX), PRP_ERROR_INTERNAL);
    EXPECT_EQ(allocator.sizes.size(), 1u);
}

// The read that completes a message of the largest size may carry the start
// of the next one; the bytes then pass the maximum by that read, and only
// once the receiver has taken the message at the front is more taken in.
TEST_F(Accumulator, TheLargestMessageWithTheStartOfTheNextInOneRead) {
    // A frame announcing the largest payload, of which all but its last 100 bytes arrive; the
    // first growth goes straight to PRP_MAX_MESSAGE_SIZE.
    std::vector<uint8_t> first = announcing(uint32_t(PRP_MAX_MESSAGE_SIZE - 12), PRP_MAX_MESSAGE_SIZE - 100);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), first.data(), first.size()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.sizes, std::vector<size_t>{PRP_MAX_MESSAGE_SIZE});
    // Only the accumulator's copy of this large frame is needed from here on.
    first.clear();
    first.shrink_to_fit();

    // The last 100 bytes of the message, then 60 of the next.
    std::vector<uint8_t> read(100, 0x77);
    std::vector<uint8_t> next = announcing(48, 60);
    read.insert(read.end(), next.begin(), next.end());
    // 160 bytes arrive where only 100 fit; instead of refusing, the accumulator grows to exactly
    // used plus the read, PRP_MAX_MESSAGE_SIZE + 60, and frees the previous block.
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), read.data(), read.size()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc->used, PRP_MAX_MESSAGE_SIZE + 60);
    EXPECT_EQ(acc->capacity, PRP_MAX_MESSAGE_SIZE + 60);
    EXPECT_EQ(allocator.frees, 1);

    // Nothing more before the message at the front is taken.
    const uint8_t byte = 0x33;
    // With used already past the maximum, any further add is refused and nothing is appended.
    EXPECT_EQ(prp_accumulator_add_data(acc.get(), &byte, 1), PRP_ERROR_INTERNAL);
    EXPECT_EQ(acc->used, PRP_MAX_MESSAGE_SIZE + 60);

    // Taking the whole first frame moves the 60 bytes of the next frame to the front.
    ASSERT_EQ(prp_accumulator_consume_data(acc.get(), PRP_MAX_MESSAGE_SIZE), PRP_ERROR_NO_ERROR);
    ASSERT_EQ(acc->used, 60u);
    EXPECT_EQ(std::memcmp(acc->data, next.data(), next.size()), 0);
    // The max + 60 capacity now has room, so this byte needs no allocation and sizes stays at its
    // two entries.
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), &byte, 1), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc->used, 61u);
    EXPECT_EQ(allocator.sizes.size(), 2u);
}

TEST_F(Accumulator, FailedGrowthKeepsEverything) {
    std::vector<uint8_t> bytes(4000, 0x21);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), bytes.data(), bytes.size()), PRP_ERROR_NO_ERROR);
    allocator.refuse = true;
    // The second 4000 bytes need 8000 > 4096; the allocation is asked for and returns null, and
    // data, capacity, used and contents must stay exactly as before.
    EXPECT_EQ(prp_accumulator_add_data(acc.get(), bytes.data(), bytes.size()), PRP_ERROR_INTERNAL);
    EXPECT_EQ(acc->data, acc->inline_buffer);
    EXPECT_EQ(acc->capacity, 4096u);
    EXPECT_EQ(acc->used, 4000u);
    allocator.refuse = false;
    // With allocation allowed again, the same add succeeds, so the failed attempt left the
    // accumulator usable.
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), bytes.data(), bytes.size()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc->used, 8000u);
}

TEST_F(Accumulator, SecondGrowthReleasesTheFirstBlockAndTermTheLast) {
    std::vector<uint8_t> bytes(5000, 0x21);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), bytes.data(), bytes.size()), PRP_ERROR_NO_ERROR);
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), bytes.data(), bytes.size()), PRP_ERROR_NO_ERROR);
    // 5000 bytes grow 4096 to 8192; 10000 then exceed that and double to 16384, releasing the 8192
    // block.
    EXPECT_EQ(allocator.sizes, (std::vector<size_t>{8192, 16384}));
    EXPECT_EQ(allocator.frees, 1);
    // The buffer never shrinks.
    ASSERT_EQ(prp_accumulator_clear(acc.get()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc->used, 0u);
    EXPECT_EQ(acc->capacity, 16384u);
    ASSERT_EQ(prp_accumulator_term(acc.get()), PRP_ERROR_NO_ERROR);
    // Term releases the last block, the 16384 one.
    EXPECT_EQ(allocator.frees, 2);
}

TEST_F(Accumulator, ConsumeMovesTheRestToTheFront) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(prp_accumulator_add_data(acc.get(), bytes, 5), PRP_ERROR_NO_ERROR);
    // Consuming more than used is rejected and leaves the bytes alone; consuming 0 is allowed and
    // changes nothing.
    EXPECT_EQ(prp_accumulator_consume_data(acc.get(), 6), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(acc->used, 5u);
    ASSERT_EQ(prp_accumulator_consume_data(acc.get(), 0), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc->used, 5u);
    // Taking 2 of 1..5 leaves 3, 4, 5 at the front.
    ASSERT_EQ(prp_accumulator_consume_data(acc.get(), 2), PRP_ERROR_NO_ERROR);
    ASSERT_EQ(acc->used, 3u);
    EXPECT_EQ(acc->data[0], 3);
    EXPECT_EQ(acc->data[2], 5);
    ASSERT_EQ(prp_accumulator_consume_data(acc.get(), 3), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc->used, 0u);
}

TEST_F(Accumulator, LifeCycle) {
    const uint8_t byte = 1;
    // A null pointer and a zero length are both invalid parameters.
    EXPECT_EQ(prp_accumulator_add_data(acc.get(), nullptr, 1), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_add_data(acc.get(), &byte, 0), PRP_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(prp_accumulator_term(acc.get()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(acc->data, nullptr);
    EXPECT_EQ(acc->capacity, 0u);
    EXPECT_EQ(acc->allocator.alloc, nullptr);
    // After term, add returns PRP_ERROR_INTERNAL rather than invalid parameter, while a second
    // term is an invalid parameter.
    EXPECT_EQ(prp_accumulator_add_data(acc.get(), &byte, 1), PRP_ERROR_INTERNAL);
    EXPECT_EQ(prp_accumulator_term(acc.get()), PRP_ERROR_INVALID_PARAMETER);
    // Init works again on a terminated accumulator.
    ASSERT_EQ(prp_accumulator_init(acc.get(), allocator.record()), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(prp_accumulator_add_data(acc.get(), &byte, 1), PRP_ERROR_NO_ERROR);
}

TEST(AccumulatorArguments, MissingPiecesAreInvalidParameters) {
    auto acc = std::make_unique<prp_accumulator_t>();
    // All bytes zero, the same null data, zero capacity and null alloc that term leaves.
    std::memset(acc.get(), 0, sizeof *acc);
    counting_allocator allocator;
    prp_accumulator_alloc_t no_free = allocator.record();
    no_free.free = nullptr;
    prp_accumulator_alloc_t no_alloc = allocator.record();
    no_alloc.alloc = nullptr;
    // Init needs both callbacks and an accumulator; each missing piece is refused.
    EXPECT_EQ(prp_accumulator_init(acc.get(), no_free), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_init(acc.get(), no_alloc), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_init(nullptr, allocator.record()), PRP_ERROR_INVALID_PARAMETER);
    // Never initialised: nothing to terminate, nothing to add to.
    EXPECT_EQ(prp_accumulator_term(acc.get()), PRP_ERROR_INVALID_PARAMETER);
    const uint8_t byte = 1;
    // A zeroed accumulator rejects add with the same PRP_ERROR_INTERNAL as a terminated one; only
    // a null accumulator pointer gives PRP_ERROR_INVALID_PARAMETER.
    EXPECT_EQ(prp_accumulator_add_data(acc.get(), &byte, 1), PRP_ERROR_INTERNAL);
    EXPECT_EQ(prp_accumulator_term(nullptr), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_add_data(nullptr, &byte, 1), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_consume_data(nullptr, 0), PRP_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prp_accumulator_clear(nullptr), PRP_ERROR_INVALID_PARAMETER);
}

TEST_F(Accumulator, ReceiverLoopDecodesMessagesArrivingInPieces) {
    recording_log log;
    // A small message, one of 10,000 bytes, another small one.
    std::vector<uint8_t> stream;
    std::vector<uint8_t> big(10000 - 64, 0xEE);
    // Each message is a calibration apply request; only message 2 fills the apply block's two
    // words with the blob's size and the value w.bytes returns for it, while 1 and 3 keep zeros.
    for (uint32_t id : {1u, 2u, 3u}) {
        prp_wire w(id, PRP_OPERATION_ENUM_COMMAND_REQUEST);
        w.block({PRP_COMMAND_ENUM_CALIBRATION_APPLY});
        size_t at = w.block({0, 0});
        if (id == 2) {
            w.words[at + 1] = uint32_t(big.size());
            w.words[at + 2] = w.bytes(big.data(), big.size());
        }
        std::vector<uint8_t> bytes = w.finish();
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint32_t> seen;
    // Pieces of 7 bytes, which is not a multiple of 4, split headers, words and blocks across
    // adds.
    for (size_t at = 0; at < stream.size(); at += 7) {
        size_t n = std::min<size_t>(7, stream.size() - at);
        ASSERT_EQ(prp_accumulator_add_data(acc.get(), stream.data() + at, n), PRP_ERROR_NO_ERROR);
        // Drains every complete message now buffered, since one add can finish one message and
        // start the next; NEED_MORE_DATA ends the drain until the next piece.
        for (;;) {
            prp_message_t message;
            size_t consumed = 0;
            // Decodes straight from the accumulator's bytes; the payload is checked before
            // consume_data moves the remaining bytes to the front.
            prp_error_t result = prp_deserialize(acc->data, acc->used, &message, &consumed, log.setup());
            if (result == PRP_ERROR_NEED_MORE_DATA) break;
            ASSERT_EQ(result, PRP_ERROR_NO_ERROR);
            seen.push_back(message.transaction_id);
            const auto& apply = message.payload.command_request.request.calibration_apply;
            if (message.transaction_id == 2) {
                ASSERT_EQ(apply.data_size, big.size());
                EXPECT_EQ(std::memcmp(apply.data, big.data(), big.size()), 0);
            }
            ASSERT_EQ(prp_accumulator_consume_data(acc.get(), consumed), PRP_ERROR_NO_ERROR);
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(acc->used, 0u);
    // The announced size made one growth enough.
    EXPECT_EQ(allocator.sizes, std::vector<size_t>{16384});
}

}  // namespace
