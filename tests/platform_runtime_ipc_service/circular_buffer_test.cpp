// The ring of message references: fill, drop of the oldest, reads and clear.
#include <gtest/gtest.h>

#include <vector>

#include "circular_buffer.h"

namespace {

// Each entry i carries generation i, slot 0 and a pointer to messages[i], so the address alone
// tells which write an entry came from. The 300 messages cover the largest run of writes.
struct ring_fixture : testing::Test {
    circular_buffer_t ring;
    prp_message_t messages[300];
    std::vector<prp_message_t*> discarded;
    std::vector<prp_message_t*> removed;
    // order records how the two callbacks interleave, so a drop can be shown to discard before it
    // removes.
    std::vector<char> order;  // 'd' discarded, 'r' removed

    static void on_removed(client_message_t* entry, void* user) {
        auto* self = static_cast<ring_fixture*>(user);
        self->removed.push_back(entry->message);
        self->order.push_back('r');
    }
    static void on_discarded(const client_message_t* entry, void* user) {
        auto* self = static_cast<ring_fixture*>(user);
        self->discarded.push_back(entry->message);
        self->order.push_back('d');
    }

    void init(bool with_removed = true) {
        // Without a removed callback, clear and drop have nothing to call on that side. discarded
        // is always supplied here.
        ASSERT_TRUE(circular_buffer_init(&ring, with_removed ? on_removed : nullptr, on_discarded, this));
    }
    void TearDown() override { circular_buffer_term(&ring); }

    client_message_t entry(int i) { return client_message_t{{static_cast<uint32_t>(i), 0}, &messages[i]}; }
    void write_range(int first, int count) {
        for (int i = first; i < first + count; ++i) {
            const client_message_t e = entry(i);
            circular_buffer_write(&ring, &e);
        }
    }
};

TEST_F(ring_fixture, holds_255_and_the_256th_write_drops_the_oldest_once) {
    init();
    write_range(0, 255);
    EXPECT_EQ(circular_buffer_count(&ring), 255);
    EXPECT_TRUE(discarded.empty());

    // The ring holds at most 255 entries, so the 256th write passes the oldest, messages[0], to
    // discarded and then to removed, and the count stays at 255.
    write_range(255, 1);
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(discarded[0], &messages[0]);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], &messages[0]);
    EXPECT_EQ(order, (std::vector<char>{'d', 'r'}));
    EXPECT_EQ(circular_buffer_count(&ring), 255);

    client_message_t all[300];
    ASSERT_EQ(circular_buffer_read_multiple(&ring, all, 300), 255);
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(all[i].message, &messages[i + 1]) << i;
    }
    // The last entry held is the 256th write, which has generation 255.
    EXPECT_EQ(all[254].handle.generation, 255u);
}

TEST_F(ring_fixture, reading_an_empty_ring_leaves_the_output_untouched) {
    init();
    // out is prefilled with 7, 8 and messages[3], so any write to it would show.
    client_message_t out{{7, 8}, &messages[3]};
    EXPECT_FALSE(circular_buffer_read(&ring, &out));
    EXPECT_EQ(out.handle.generation, 7u);
    EXPECT_EQ(out.handle.slot, 8u);
    EXPECT_EQ(out.message, &messages[3]);
    EXPECT_EQ(circular_buffer_read_multiple(&ring, &out, 4), 0);
    EXPECT_EQ(out.message, &messages[3]);
}

TEST_F(ring_fixture, read_multiple_counts) {
    struct row_t {
        const char* name;
        int held;
        int32_t asked;
        int32_t taken;
        int left;
    };
    const row_t rows[] = {
        {"zero", 5, 0, 0, 5},
        {"negative", 5, -1, 0, 5},
        {"fewer than held", 5, 3, 3, 2},
        {"exactly held", 5, 5, 5, 0},
        {"more than held", 5, 9, 5, 0},
    };
    init();
    for (const row_t& row : rows) {
        // Each row starts from an empty ring. No row holds more than 5 entries, so discarded is
        // never called.
        circular_buffer_clear(&ring);
        removed.clear();
        write_range(0, row.held);
        client_message_t out[16] = {};
        // Counts of zero or below take nothing. Counts above what is held take all of it: 9 asked
        // of 5 held takes 5 and leaves 0.
        EXPECT_EQ(circular_buffer_read_multiple(&ring, out, row.asked), row.taken) << row.name;
        for (int i = 0; i < row.taken; ++i) {
            EXPECT_EQ(out[i].message, &messages[i]) << row.name << " " << i;
        }
        EXPECT_EQ(circular_buffer_count(&ring), row.left) << row.name;
    }
}

TEST_F(ring_fixture, clear_without_removed_callback_calls_nothing) {
    init(false);
    write_range(0, 10);
    circular_buffer_clear(&ring);
    EXPECT_EQ(circular_buffer_count(&ring), 0);
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(discarded.empty());
}

TEST_F(ring_fixture, clear_hands_every_entry_to_removed_oldest_first) {
    init();
    write_range(0, 10);
    client_message_t skipped;
    // The entry already read is no longer held, so clear hands over only the 9 that remain,
    // starting at messages[1].
    ASSERT_TRUE(circular_buffer_read(&ring, &skipped));
    circular_buffer_clear(&ring);
    ASSERT_EQ(removed.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(removed[i], &messages[i + 1]);
    }
    EXPECT_EQ(circular_buffer_count(&ring), 0);
    EXPECT_TRUE(discarded.empty());
}

TEST_F(ring_fixture, read_keeping_leaves_the_reserve) {
    init();
    write_range(0, 3);
    client_message_t out;
    // With 3 held and 2 to keep, one read succeeds and the next is refused, leaving 2 held.
    EXPECT_TRUE(circular_buffer_read_keeping(&ring, &out, 2));
    EXPECT_EQ(out.message, &messages[0]);
    EXPECT_FALSE(circular_buffer_read_keeping(&ring, &out, 2));
    EXPECT_EQ(circular_buffer_count(&ring), 2);
}

// The sequence counts writes: the subscription sender orders notifications
// against subscriptions by it, so it never restarts, whatever was dropped,
// read or cleared, and a refused write takes none.
TEST_F(ring_fixture, each_write_takes_the_count_of_writes_before_it) {
    init();
    EXPECT_EQ(circular_buffer_writes(&ring), 0u);
    // 300 writes into 255 places drop 300 - 255 = 45, so the sequences held run from 45 to 299.
    write_range(0, 300);  // wraps, and drops the oldest 45
    EXPECT_EQ(circular_buffer_writes(&ring), 300u);
    client_message_t all[300];
    ASSERT_EQ(circular_buffer_read_multiple(&ring, all, 300), 255);
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(all[i].sequence, static_cast<uint64_t>(45 + i)) << i;
    }
    write_range(0, 255);
    client_message_t refused = entry(7);
    // The caller's sequence of 7 does not survive: the write stamps its own, 555 when read back
    // below.
    refused.sequence = 7;
    EXPECT_FALSE(circular_buffer_write_unless_full(&ring, &refused));
    // The ring is full, so the refused write leaves the count at 300 + 255 = 555.
    EXPECT_EQ(circular_buffer_writes(&ring), 555u);
    circular_buffer_clear(&ring);
    // After clear the same entry is accepted and takes 555, the number of writes before it.
    ASSERT_TRUE(circular_buffer_write_unless_full(&ring, &refused));
    client_message_t out{};
    ASSERT_TRUE(circular_buffer_read(&ring, &out));
    EXPECT_EQ(out.message, &messages[7]);
    EXPECT_EQ(out.sequence, 555u);
}

TEST(ring, null_arguments_are_inert) {
    client_message_t out{};
    // With a null ring, reads return false or 0, write and clear do nothing, and writes reports 0.
    EXPECT_FALSE(circular_buffer_read(nullptr, &out));
    EXPECT_EQ(circular_buffer_read_multiple(nullptr, &out, 1), 0);
    circular_buffer_write(nullptr, &out);
    circular_buffer_clear(nullptr);
    EXPECT_EQ(circular_buffer_writes(nullptr), 0u);
}

}  // namespace
