// The message pool: exact capacity, zeroed reuse, payload release by kind,
// refused releases and the reserve kept for requests and responses.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "message_pool.h"
#include "service_fixtures.h"

namespace {

// Checks the whole prp_message_t byte by byte, padding included. The tests use it to confirm that
// a released message comes back fully cleared.
bool all_zero(const prp_message_t* message) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(message);
    for (size_t i = 0; i < sizeof *message; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

struct pool_fixture : testing::Test {
    // Each test gets a fresh pool named "device-7". Its lines go to the recorder, and payload
    // blocks come from the counting allocator, which tracks frees, live blocks and bad frees.
    std::unique_ptr<message_pool_t> pool = std::make_unique<message_pool_t>();
    pris_recorder_t log;
    counting_allocator_t heap;

    void SetUp() override { ASSERT_TRUE(message_pool_create(pool.get(), heap.alloc(), "device-7", log.sink())); }
    // TearDown destroys the pool even when messages are still lent. Destroy frees their payloads
    // itself, as the last pool test shows.
    void TearDown() override { message_pool_destroy(pool.get()); }

    // Acquires until the first refusal. Each call therefore adds exactly one failed acquire and
    // one error line to the pool's record.
    std::vector<client_message_t> take_all() {
        std::vector<client_message_t> taken;
        client_message_t m;
        while (message_pool_acquire_client_message(pool.get(), &m)) {
            taken.push_back(m);
        }
        return taken;
    }
};

TEST_F(pool_fixture, serves_192_then_fails_with_its_line_and_reuses_zeroed) {
    std::vector<client_message_t> taken = take_all();
    // 192 is the number of plain acquires the pool grants before refusing. After the fill-only
    // path is exhausted, the same total is split into fills and reserve.
    ASSERT_EQ(taken.size(), 192u);
    EXPECT_EQ(message_pool_free_count(pool.get()), 0);
    EXPECT_EQ(message_pool_failed_acquires(pool.get()), 1u);
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, PRIS_LOG_LEVEL_ERROR);
    // Each error line carries the pool's name and the calling thread's id as a prefix, followed by
    // the quoted text and the function name.
    EXPECT_NE(lines[0].text.find("[device-7] [ThreadID="), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("\"Failed to allocate message from message pool\" in function "
                                 "\"message_pool_acquire_client_message\""),
              std::string::npos)
        << lines[0].text;

    // The test gives message 5 a gaze point payload, which owns no heap memory, so the release
    // frees nothing (heap.frees stays 0). It also sets a handle, to see release overwrite it.
    taken[5].message->transaction_id = 99;
    taken[5].message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    taken[5].message->payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    taken[5].message->payload.stream_package.data.gaze_point.position[0] = 1.5f;
    taken[5].handle = pris_handle_t{3, 4};
    message_pool_release_client_message(pool.get(), &taken[5]);
    // Release overwrites the caller's copy of the handle with 0xFFFFFFFF in both fields.
    EXPECT_EQ(taken[5].handle.generation, 0xFFFFFFFFu);
    EXPECT_EQ(taken[5].handle.slot, 0xFFFFFFFFu);

    client_message_t again;
    ASSERT_TRUE(message_pool_acquire_client_message(pool.get(), &again));
    // Message 5's slot is the only free one, so the next acquire must return that very message.
    // all_zero then shows that release cleared every field set above.
    EXPECT_EQ(again.message, taken[5].message);
    EXPECT_TRUE(all_zero(again.message));
    EXPECT_EQ(heap.frees, 0u);
    // Storing again in taken[5] makes the loop below release each of the 192 messages exactly
    // once.
    taken[5] = again;
    for (client_message_t& m : taken) {
        message_pool_release_client_message(pool.get(), &m);
    }
    EXPECT_EQ(message_pool_free_count(pool.get()), 192);
    // Returning all 192 messages must fit the free list without an overflow line.
    EXPECT_EQ(log.count_containing("overflow"), 0u);
}

// One row per kind of message that owns heap memory, and some that own none.
struct release_row_t {
    // This label is streamed with each failing expectation so the row can be identified.
    const char* name;
    // Fills an acquired message with an operation and a payload. Every payload buffer comes from
    // the counting allocator's block().
    std::function<void(prp_message_t&, counting_allocator_t&)> fill;
    // The exact number of frees the release must make for this row.
    size_t frees;
};

// Sets the operation and the command selector. Release uses these to decide which payload union
// member owns memory.
void command_request(prp_message_t& m, prp_command_enum_t command) {
    m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    m.payload.command_request.command = command;
}

void command_response(prp_message_t& m, prp_command_enum_t command) {
    m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    m.payload.command_response.command = command;
}

void stream(prp_message_t& m, prp_stream_enum_t id) {
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.payload.stream_package.stream = id;
}

// The rows are built once and shared. Each row covers one kind of message and sizes every owned
// buffer at 16 so it counts as non-empty.
const std::vector<release_row_t>& release_rows() {
    static const std::vector<release_row_t> rows = {
        {"connect request, path and name",
         [](prp_message_t& m, counting_allocator_t& h) {
             command_request(m, PRP_COMMAND_ENUM_DEVICE_CONNECT);
             auto& r = m.payload.command_request.request.device_connect;
             r.process_path = h.block();
             r.process_path_size = 16;
             // Both path and name are set, so release makes two frees. The next row leaves the
             // name null and expects one.
             r.process_name = h.block();
             r.process_name_size = 16;
         },
         2},
        {"connect request, empty name",
         [](prp_message_t& m, counting_allocator_t& h) {
             command_request(m, PRP_COMMAND_ENUM_DEVICE_CONNECT);
             auto& r = m.payload.command_request.request.device_connect;
             r.process_path = h.block();
             r.process_path_size = 16;
         },
         1},
        {"custom request",
         [](prp_message_t& m, counting_allocator_t& h) {
             command_request(m, PRP_COMMAND_ENUM_CUSTOM);
             m.payload.command_request.request.custom = {5, h.block(), 16};
         },
         1},
        {"calibration apply request",
         [](prp_message_t& m, counting_allocator_t& h) {
             command_request(m, PRP_COMMAND_ENUM_CALIBRATION_APPLY);
             m.payload.command_request.request.calibration_apply = {h.block(), 16};
         },
         1},
        {"custom response",
         [](prp_message_t& m, counting_allocator_t& h) {
             command_response(m, PRP_COMMAND_ENUM_CUSTOM);
             m.payload.command_response.response.custom = {5, h.block(), 16};
         },
         1},
        {"calibration retrieve response",
         [](prp_message_t& m, counting_allocator_t& h) {
             command_response(m, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE);
             m.payload.command_response.response.calibration_retrieve = {h.block(), 16};
         },
         1},
        {"diagnostic images response, one of three empty",
         [](prp_message_t& m, counting_allocator_t& h) {
             command_response(m, PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
             auto& r = m.payload.command_response.response.diagnostic_images_retrieve;
             // count is 3 but images[1] is left zeroed. Only the two filled images are freed,
             // giving 2.
             r.count = 3;
             r.images[0] = {h.block(), 16, "a"};
             r.images[2] = {h.block(), 16, "c"};
         },
         2},
        {"logs response, one without size",
         [](prp_message_t& m, counting_allocator_t& h) {
             command_response(m, PRP_COMMAND_ENUM_LOGS_RETRIEVE);
             auto& r = m.payload.command_response.response.logs_retrieve;
             r.count = 2;
             r.logs[0].data = h.block();
             r.logs[0].data_size = 16;
             // A null pointer with a non-zero size is skipped. Only logs[0] is freed, giving one
             // free and no bad free.
             r.logs[1].data = nullptr;
             r.logs[1].data_size = 4;
         },
         1},
        {"custom stream",
         [](prp_message_t& m, counting_allocator_t& h) {
             stream(m, PRP_STREAM_ENUM_CUSTOM);
             m.payload.stream_package.data.custom = {1, h.block(), 16};
         },
         1},
        {"image collection",
         [](prp_message_t& m, counting_allocator_t& h) {
             stream(m, PRP_STREAM_ENUM_IMAGE_COLLECTION);
             m.payload.stream_package.data.image_collection.image_size = 16;
             m.payload.stream_package.data.image_collection.image_data = h.block();
         },
         1},
        {"wearable limited image, both buffers",
         [](prp_message_t& m, counting_allocator_t& h) {
             stream(m, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE);
             auto& d = m.payload.stream_package.data.wearable_limited_image;
             d.image_size = 16;
             d.image_data = h.block();
             d.second_size = 16;
             // Both buffers of the wearable limited image are owned, so release makes two frees.
             d.second_data = h.block();
         },
         2},
        {"diagnostics image",
         [](prp_message_t& m, counting_allocator_t& h) {
             stream(m, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE);
             m.payload.stream_package.data.diagnostics_image.image_size = 16;
             m.payload.stream_package.data.diagnostics_image.image_data = h.block();
         },
         1},
        {"secondary camera image",
         [](prp_message_t& m, counting_allocator_t& h) {
             stream(m, PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE);
             m.payload.stream_package.data.camera_image.image_size = 16;
             m.payload.stream_package.data.camera_image.image_data = h.block();
         },
         1},
        {"primary camera image",
         [](prp_message_t& m, counting_allocator_t& h) {
             stream(m, PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE);
             m.payload.stream_package.data.camera_image.image_size = 16;
             m.payload.stream_package.data.camera_image.image_data = h.block();
         },
         1},
        {"wearable diagnostics image",
         [](prp_message_t& m, counting_allocator_t& h) {
             stream(m, PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE);
             m.payload.stream_package.data.wearable_image.image_size = 16;
             m.payload.stream_package.data.wearable_image.image_data = h.block();
         },
         1},
        {"wearable image",
         [](prp_message_t& m, counting_allocator_t& h) {
             stream(m, PRP_STREAM_ENUM_WEARABLE_IMAGE);
             m.payload.stream_package.data.wearable_image.image_size = 16;
             m.payload.stream_package.data.wearable_image.image_data = h.block();
         },
         1},
        {"device log, three entries",
         [](prp_message_t& m, counting_allocator_t& h) {
             stream(m, PRP_STREAM_ENUM_DEVICE_LOG);
             auto& d = m.payload.stream_package.data.device_log;
             d.entry_count = 3;
             for (int i = 0; i < 3; ++i) {
                 // Each of the three entries' text comes from the heap, so release must make one
                 // free per entry, 3 in all.
                 d.entries[i] = {static_cast<uint64_t>(i), static_cast<const char*>(h.block())};
             }
         },
         3},
        {"gaze point owns nothing",
         [](prp_message_t& m, counting_allocator_t&) { stream(m, PRP_STREAM_ENUM_GAZE_POINT); }, 0},
        {"image collection of size 0",
         [](prp_message_t& m, counting_allocator_t&) {
             stream(m, PRP_STREAM_ENUM_IMAGE_COLLECTION);
             // The image size is 0 while the pointer is non-null and not from the allocator.
             // Release must not free it: 0 frees and no bad free.
             m.payload.stream_package.data.image_collection.image_data = reinterpret_cast<const void*>(0x10);
         },
         0},
        {"property notification owns nothing",
         [](prp_message_t& m, counting_allocator_t&) {
             m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
             m.payload.property_notification.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
         },
         0},
        {"timestamp response owns nothing",
         [](prp_message_t& m, counting_allocator_t&) { command_response(m, PRP_COMMAND_ENUM_TIMESTAMP_GET); }, 0},
    };
    return rows;
}

// For each row the test acquires one message, fills it and releases it. It then checks the exact
// free delta, the zeroed message and the reset handle. After all rows nothing may be live or freed
// twice.
TEST_F(pool_fixture, release_frees_each_payload_once_by_kind) {
    for (const release_row_t& row : release_rows()) {
        const size_t frees_before = heap.frees;
        client_message_t m;
        ASSERT_TRUE(message_pool_acquire_client_message(pool.get(), &m)) << row.name;
        row.fill(*m.message, heap);
        message_pool_release_client_message(pool.get(), &m);
        EXPECT_EQ(heap.frees - frees_before, row.frees) << row.name;
        EXPECT_TRUE(all_zero(m.message)) << row.name;
        EXPECT_EQ(m.handle.generation, 0xFFFFFFFFu) << row.name;
    }
    EXPECT_EQ(heap.live.size(), 0u);
    EXPECT_EQ(heap.bad_frees, 0u);
    EXPECT_EQ(message_pool_free_count(pool.get()), 192);
}

TEST_F(pool_fixture, double_and_foreign_releases_change_nothing) {
    client_message_t m;
    ASSERT_TRUE(message_pool_acquire_client_message(pool.get(), &m));
    command_response(*m.message, PRP_COMMAND_ENUM_CUSTOM);
    m.message->payload.command_response.response.custom = {1, heap.block(), 16};
    // The copy keeps the message pointer after m's handle is reset, so releasing it hits a message
    // already back in the pool.
    client_message_t copy = m;
    message_pool_release_client_message(pool.get(), &m);
    message_pool_release_client_message(pool.get(), &copy);  // the same message again

    // stranger lies outside the pool's array, so its release is refused.
    prp_message_t stranger{};
    client_message_t foreign{PRIS_HANDLE_NONE, &stranger};
    message_pool_release_client_message(pool.get(), &foreign);
    // This pointer lies inside the array but 4 bytes past the start of messages[3]. Being off an
    // element boundary, it is refused as well.
    client_message_t misaligned{PRIS_HANDLE_NONE,
                                reinterpret_cast<prp_message_t*>(reinterpret_cast<char*>(&pool->messages[3]) + 4)};
    message_pool_release_client_message(pool.get(), &misaligned);

    // Only the first, valid release frees the custom block. The three refused releases neither
    // free anything nor change the free count.
    EXPECT_EQ(heap.frees, 1u);
    EXPECT_EQ(heap.bad_frees, 0u);
    EXPECT_EQ(message_pool_free_count(pool.get()), 192);
    // The test expects one "not lent" line for the repeated release and two "not from this pool"
    // lines for the stranger and the misaligned pointer.
    EXPECT_EQ(log.count_containing("not lent"), 1u);
    EXPECT_EQ(log.count_containing("not from this pool"), 2u);
    EXPECT_EQ(log.count_containing("overflow"), 0u);
    EXPECT_EQ(take_all().size(), 192u);  // no message is handed out twice
}

// Fill acquires stop while MESSAGE_POOL_FILL_RESERVE messages remain free. Only plain acquires may
// take that reserve.
TEST_F(pool_fixture, fills_stop_16_short_and_requests_take_the_rest) {
    std::vector<client_message_t> taken;
    client_message_t m;
    while (message_pool_acquire_fill_message(pool.get(), &m)) {
        taken.push_back(m);
    }
    EXPECT_EQ(taken.size(), static_cast<size_t>(MESSAGE_POOL_SIZE - MESSAGE_POOL_FILL_RESERVE));
    EXPECT_EQ(message_pool_free_count(pool.get()), MESSAGE_POOL_FILL_RESERVE);
    // The loop's final refused fill is the single failed acquire.
    EXPECT_EQ(message_pool_failed_acquires(pool.get()), 1u);
    // Fills count and report their own drops: the pool writes no line.
    EXPECT_EQ(log.count_containing("Failed to allocate message from message pool"), 0u);

    // take_all gets exactly the reserve. Its last try fails and writes a line, which this test
    // does not check.
    const std::vector<client_message_t> rest = take_all();
    EXPECT_EQ(rest.size(), static_cast<size_t>(MESSAGE_POOL_FILL_RESERVE));
    EXPECT_EQ(message_pool_free_count(pool.get()), 0);
    for (client_message_t x : taken) {
        message_pool_release_client_message(pool.get(), &x);
    }
    for (client_message_t x : rest) {
        message_pool_release_client_message(pool.get(), &x);
    }
}

// Of three lent messages, c is returned. Destroy must free a's custom payload and report the two
// still lent (a and b).
TEST(message_pool, destroy_frees_payloads_of_lent_messages_and_counts_them) {
    auto pool = std::make_unique<message_pool_t>();
    pris_recorder_t log;
    counting_allocator_t heap;
    ASSERT_TRUE(message_pool_create(pool.get(), heap.alloc(), "device-8", log.sink()));
    client_message_t a, b, c;
    ASSERT_TRUE(message_pool_acquire_client_message(pool.get(), &a));
    ASSERT_TRUE(message_pool_acquire_client_message(pool.get(), &b));
    ASSERT_TRUE(message_pool_acquire_client_message(pool.get(), &c));
    stream(*a.message, PRP_STREAM_ENUM_CUSTOM);
    a.message->payload.stream_package.data.custom = {1, heap.block(), 16};
    message_pool_release_client_message(pool.get(), &c);
    message_pool_destroy(pool.get());
    EXPECT_EQ(heap.live.size(), 0u);
    EXPECT_EQ(heap.bad_frees, 0u);
    EXPECT_EQ(log.count_containing("with 2 messages still lent"), 1u);
}

// A null name makes creation fail, and the test expects that to happen before any line is written.
TEST(message_pool, a_null_name_fails_creation_without_a_line) {
    auto pool = std::make_unique<message_pool_t>();
    pris_recorder_t log;
    counting_allocator_t heap;
    EXPECT_FALSE(message_pool_create(pool.get(), heap.alloc(), nullptr, log.sink()));
    EXPECT_TRUE(log.snapshot().empty());
}

}  // namespace
