// A service device over real transport clients and the fake platform module:
// intake in both modes, refusals, stranded requests, the subscription table,
// the message handler and the senders.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_callbacks.h"
#include "device_service_fixtures.h"
#include "hex_bytes.h"

namespace {

// Drives a service device end to end: requests go in through connected transport clients, then the
// pump or the device's processing and sender functions run one step at a time, and the tests read
// the request, response, subscription and invalid-handle rings, the server's client records and
// the platform module's call log. Helpers build property-get and command requests, serialize them
// to wire bytes, or wrap them as embedded records that point at the caller's message. Tests call
// make before touching device, with true for serialized service intake and false for embedded
// records. Tests that loop over settings call destroy before the next make. DeviceTest adds probes
// into client records and a one-request path through device_message_handler; CalibrationOwnerTest
// adds the ways a pair of clients can leave.
prp_message_t property_get(uint32_t id, prp_property_enum_t property) {
    prp_message_t m{};
    m.transaction_id = id;
    m.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    m.payload.property_get_request.property = property;
    return m;
}

// Builds a command request whose payload is zeroed apart from the command selector, so each test
// fills in only the request fields it checks.
prp_message_t command(uint32_t id, prp_command_enum_t which) {
    prp_message_t m{};
    m.transaction_id = id;
    m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    m.payload.command_request.command = which;
    return m;
}

// Logging callback that drops every message, handed to prp_serialize so building the expected
// bytes writes nothing anywhere.
void quiet(logging_level, void*, const char*, const char*, logging_tag_list, logging_metadata*) {}

// Serializes into a 65536-byte scratch buffer and trims it to the length the serializer reports. A
// serializer error fails the current test through EXPECT_EQ, but the function still returns
// whatever length was reported as written.
std::vector<uint8_t> serialized(const prp_message_t& m) {
    std::vector<uint8_t> out(1 << 16);
    size_t written = 0;
    EXPECT_EQ(prp_serialize(&m, out.size(), out.data(), &written, logging_setup{quiet, nullptr, "test", nullptr}),
              PRP_ERROR_NO_ERROR);
    out.resize(written);
    return out;
}

// The record carries only the message pointer, with null context and release. The embedded intake
// tests check that the queued request does not depend on the caller's message once the device has
// taken it.
device_embedded_record_t record_of(prp_message_t* m) { return device_embedded_record_t{m, nullptr, nullptr}; }

// True when at least one recorded log line contains the given text anywhere in it.
bool logged(pris_recorder_t& log, const char* text) { return log.count_containing(text) > 0; }

}  // namespace

struct DeviceTest : device_fixture_t {
    // Bytes held in the command client's partial-frame accumulator. Reads 0 when the handle no
    // longer opens a record, so after a departure it cannot be told apart from an empty
    // accumulator.
    uint64_t accumulated(pris_handle_t handle) {
        // The wrapper opens the record for as long as slot lives. record is null when the handle
        // names no client.
        scoped_handle_wrapper_t<command_client_t> slot(device->server, handle);
        return slot.record != nullptr ? slot.record->accumulator.used : 0;
    }
    // True once the server no longer holds a command client under this handle, which is how the
    // tests see a disconnect.
    bool command_gone(pris_handle_t handle) {
        scoped_handle_wrapper_t<command_client_t> slot(device->server, handle);
        return slot.record == nullptr;
    }
    // The same check for the subscription side of a pair; the tests expect it to go whenever its
    // command client goes.
    bool subscription_gone(pris_handle_t handle) {
        scoped_handle_wrapper_t<subscription_client_t> slot(device->server, handle);
        return slot.record == nullptr;
    }
    // One request through the handler, as the command processing runs it.
    prp_message_t handle_one(const prp_message_t& request, pris_handle_t handle, bool* result = nullptr) {
        // Takes the response slot from the device's own pool, so this helper cannot be used while
        // a test holds every pooled message.
        client_message_t response{};
        EXPECT_TRUE(message_pool_acquire_client_message(&device->pool, &response));
        // The handler fills response.message in place. Its return value goes to result for the
        // tests that check whether the client is kept.
        bool ok = device_message_handler(&request, device, handle, response.message);
        if (result != nullptr) {
            *result = ok;
        }
        // Copies the answer before releasing the slot, because after release the pool may hand the
        // same message out again. Pointers inside the copy are not followed any further.
        prp_message_t copy = *response.message;
        message_pool_release_client_message(&device->pool, &response);
        return copy;
    }
    // Reads what a client received until it holds size bytes.
    std::vector<uint8_t> receive(prp_test_client_t& client, size_t size) {
        std::vector<uint8_t> bytes;
        // Caps the wait at 20 s. If the deadline passes, the result holds fewer bytes than asked,
        // and callers compare its size or contents.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
            transport_wait_object_t* object = transport_client_get_wait_object(client.client);
            // Blocks on the client's wait object before each receive so the loop does not spin
            // while no data has arrived.
            transport_wait(&object, 1, 20'000, nullptr);
            // Every chunk the transport delivers is appended through the callback, so several
            // small deliveries build up one buffer.
            transport_client_receive(
                client.client,
                [](const void* data, size_t n, void* user) {
                    auto* out = static_cast<std::vector<uint8_t>*>(user);
                    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
                    return true;
                },
                &bytes);
        }
        return bytes;
    }
    // Puts a stream package straight into the subscription ring, as the platform callbacks do, so
    // the senders can run without a platform report. ASSERT_TRUE here returns only from this
    // helper: the caller keeps running after a failed acquire, though gtest records the failure.
    void queue_package(prp_stream_enum_t stream, uint32_t id) {
        client_message_t entry{};
        ASSERT_TRUE(message_pool_acquire_fill_message(&device->pool, &entry));
        entry.message->transaction_id = id;
        entry.message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        entry.message->payload.stream_package.stream = stream;
        circular_buffer_write(&device->subscription_ring, &entry);
    }
};

// ---- Intake, embedded ---------------------------------------------------------

TEST_F(DeviceTest, EmbeddedRecordWaitsForItsLastByteAndTwoRecordsQueueTwo) {
    // Embedded mode: the client sends device_embedded_record_t structs, not serialized frames.
    make(false);
    pair_t pair;
    connect_pair(&pair);
    prp_message_t first = property_get(7, PRP_PROPERTY_ENUM_DEVICE_NAME);
    const prp_message_t before = first;
    device_embedded_record_t record = record_of(&first);
    // Sends all but the last byte. The split assumes a 24-byte record, 23 bytes now and 1 below,
    // and nothing may be queued until the record is whole.
    ASSERT_TRUE(send(pair.command, &record, 23));
    ASSERT_TRUE(pump_until([&] { return accumulated(pair.command_handle) == 23; }));
    EXPECT_EQ(queued(&device->command_request_ring), 0);
    // The final byte completes the record, which must then become exactly one queued request.
    ASSERT_TRUE(send(pair.command, reinterpret_cast<uint8_t*>(&record) + 23, 1));
    ASSERT_TRUE(pump_until([&] { return queued(&device->command_request_ring) == 1; }));

    prp_message_t second = property_get(8, PRP_PROPERTY_ENUM_DISPLAY_ID);
    prp_message_t third = property_get(9, PRP_PROPERTY_ENUM_FAULTS);
    device_embedded_record_t two[2] = {record_of(&second), record_of(&third)};
    // Two records in one send must become two requests, with nothing left over. The accumulator
    // reading 0 afterwards shows no remainder was kept.
    ASSERT_TRUE(send(pair.command, two, sizeof two));
    ASSERT_TRUE(pump_until([&] { return queued(&device->command_request_ring) == 3; }));
    EXPECT_EQ(accumulated(pair.command_handle), 0u);
    // Compares the caller's message byte for byte with the snapshot taken before sending, so any
    // write by the device into it fails here.
    EXPECT_EQ(memcmp(&first, &before, sizeof first), 0) << "the client's message belongs to the client";

    // Requests come out in arrival order: the split record (7), then 8, then 9.
    std::vector<prp_message_t> requests = drain(&device->command_request_ring);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].transaction_id, 7u);
    EXPECT_EQ(requests[1].payload.property_get_request.property, PRP_PROPERTY_ENUM_DISPLAY_ID);
    EXPECT_EQ(requests[2].transaction_id, 9u);
}

TEST_F(DeviceTest, EmbeddedCopiesOfCommandPayloadsOutliveTheClientsBuffers) {
    make(false);
    pair_t pair;
    connect_pair(&pair);
    // Three payloads of different sizes (40, 300 and 1000 bytes), so each copy has to follow its
    // own size field.
    std::vector<uint8_t> path(40, 'p'), data(300, 'd'), calibration(1000, 'c');
    // The name is in 32-bit units with a terminator, so its byte size below is 5 × 4 = 20.
    std::vector<uint32_t> name = {'n', 'a', 'm', 'e', 0};
    prp_message_t connect = command(1, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    auto& c = connect.payload.command_request.request.device_connect;
    c.process_path = path.data();
    c.process_path_size = path.size();
    c.process_name = name.data();
    c.process_name_size = name.size() * 4;
    prp_message_t custom = command(2, PRP_COMMAND_ENUM_CUSTOM);
    custom.payload.command_request.request.custom.data = data.data();
    custom.payload.command_request.request.custom.data_size = data.size();
    prp_message_t apply = command(3, PRP_COMMAND_ENUM_CALIBRATION_APPLY);
    apply.payload.command_request.request.calibration_apply.data = calibration.data();
    apply.payload.command_request.request.calibration_apply.data_size = calibration.size();
    device_embedded_record_t records[3] = {record_of(&connect), record_of(&custom), record_of(&apply)};
    ASSERT_TRUE(send(pair.command, records, sizeof records));
    // Waits until all three are queued, which is when the device has taken them from the link.
    ASSERT_TRUE(pump_until([&] { return queued(&device->command_request_ring) == 3; }));

    // Keeps copies, then zeroes the client's buffers. The memcmp checks below can only pass if the
    // queued messages point at the device's own copies.
    const std::vector<uint8_t> path_copy = path, data_copy = data, calibration_copy = calibration;
    const std::vector<uint32_t> name_copy = name;
    std::fill(path.begin(), path.end(), 0);
    std::fill(data.begin(), data.end(), 0);
    std::fill(calibration.begin(), calibration.end(), 0);
    std::fill(name.begin(), name.end(), 0);

    client_message_t entry;
    // Entries come off the ring in sending order: connect, then custom, then calibration apply.
    ASSERT_TRUE(circular_buffer_read(&device->command_request_ring, &entry));
    const auto& qc = entry.message->payload.command_request.request.device_connect;
    EXPECT_EQ(memcmp(qc.process_path, path_copy.data(), path_copy.size()), 0);
    EXPECT_EQ(memcmp(qc.process_name, name_copy.data(), name_copy.size() * 4), 0);
    // Each entry is returned to the pool once checked, so the fixture's teardown finds the pool as
    // it left it.
    message_pool_release_client_message(&device->pool, &entry);
    ASSERT_TRUE(circular_buffer_read(&device->command_request_ring, &entry));
    EXPECT_EQ(memcmp(entry.message->payload.command_request.request.custom.data, data_copy.data(), data_copy.size()),
              0);
    message_pool_release_client_message(&device->pool, &entry);
    ASSERT_TRUE(circular_buffer_read(&device->command_request_ring, &entry));
    EXPECT_EQ(memcmp(entry.message->payload.command_request.request.calibration_apply.data, calibration_copy.data(),
                     calibration_copy.size()),
              0);
    message_pool_release_client_message(&device->pool, &entry);
}

TEST_F(DeviceTest, PayloadThatCannotBeCopiedIsAnsweredWithAllocationFailureWithoutPlatformCall) {
    make(false);
    pair_t pair;
    connect_pair(&pair);
    // Only a request for exactly 777 bytes is refused, which is this payload's size, so only its
    // copy fails.
    allocator.refuse = [](size_t size) { return size == 777; };
    std::vector<uint8_t> data(777, 'x');
    prp_message_t custom = command(5, PRP_COMMAND_ENUM_CUSTOM);
    custom.payload.command_request.request.custom.custom_id = 4;
    custom.payload.command_request.request.custom.data = data.data();
    custom.payload.command_request.request.custom.data_size = data.size();
    device_embedded_record_t record = record_of(&custom);
    ASSERT_TRUE(send(pair.command, &record, sizeof record));
    // The request is still queued even though its copy failed; it is answered when the commands
    // are processed.
    ASSERT_TRUE(pump_until([&] { return queued(&device->command_request_ring) == 1; }));
    // Processing answers with ALLOCATION_FAILED under the request's transaction id (5).
    device_process_commands(device);
    std::vector<prp_message_t> responses = drain(&device->command_response_ring);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].transaction_id, 5u);
    EXPECT_EQ(responses[0].operation, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    EXPECT_EQ(responses[0].payload.command_response.status, PRP_ERROR_ENUM_ALLOCATION_FAILED);
    // No platform call whose name contains custom was made, so the request never reached the
    // module.
    for (const std::string& call : fake_platmod_calls()) {
        EXPECT_EQ(call.find("custom"), std::string::npos) << call;
    }
}

// ---- Intake, service ------------------------------------------------------------

TEST_F(DeviceTest, ServiceRequestSplitAtEveryPositionYieldsOneRequest) {
    // Service mode: the client sends serialized frames that the device must reassemble.
    make(true);
    pair_t pair;
    connect_pair(&pair);
    // Property get of the device name (8), transaction 0xabcdef, as on the wire.
    const std::vector<uint8_t> bytes = hex_bytes(
        "51 50 52 50 | 20 00 00 00 | 71 50 52 50 |"
        "0c 00 00 00  ef cd ab 00  05 00 00 00  04 00 00 00 |"
        "08 00 00 00  08 00 00 00  04 00 00 00  00 00 00 00");
    // Pins the hand-written bytes to what prp_serialize produces, so the split loop feeds the
    // device the same frame the serializer makes.
    ASSERT_EQ(bytes, serialized(property_get(0xabcdef, PRP_PROPERTY_ENUM_DEVICE_NAME)));
    // Tries every split from 1 to size − 1. The first part must sit in the accumulator with
    // nothing queued, and the second must complete exactly one request. Each round drains the ring
    // so the next one starts from zero.
    for (size_t split = 1; split < bytes.size(); ++split) {
        ASSERT_TRUE(send(pair.command, bytes.data(), split));
        ASSERT_TRUE(pump_until([&] { return accumulated(pair.command_handle) == split; }));
        EXPECT_EQ(queued(&device->command_request_ring), 0);
        ASSERT_TRUE(send(pair.command, bytes.data() + split, bytes.size() - split));
        // Streams the split position into the failure message, so a failing round names where the
        // frame was cut.
        ASSERT_TRUE(pump_until([&] { return queued(&device->command_request_ring) == 1; })) << split;
        std::vector<prp_message_t> requests = drain(&device->command_request_ring);
        EXPECT_EQ(requests[0].transaction_id, 0xabcdefu);
        EXPECT_EQ(requests[0].payload.property_get_request.property, PRP_PROPERTY_ENUM_DEVICE_NAME);
    }
}

TEST_F(DeviceTest, ServiceGarbageDisconnectsTheCommandClientAndItsSubscriptionClient) {
    make(true);
    pair_t pair;
    connect_pair(&pair);
    // Stream 1 keeps its entry without a platform call.
    EXPECT_EQ(subscribe(device, pair.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_CUSTOM),
              PRP_ERROR_ENUM_INTERNAL);
    // The table holds one entry for the subscription client before the disconnect, so the count
    // after processing shows whether it was removed.
    ASSERT_EQ(device->subscription_count, 1u);
    // Sixteen bytes that the device cannot read as a frame header.
    const uint8_t garbage[16] = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e', '!', 1, 2, 3, 4};
    ASSERT_TRUE(send(pair.command, garbage, sizeof garbage));
    // Bad input drops the command client, and its paired subscription client goes with it.
    ASSERT_TRUE(pump_until([&] { return command_gone(pair.command_handle); }));
    EXPECT_TRUE(subscription_gone(pair.subscription_handle));
    EXPECT_TRUE(logged(log, "Error occured while trying to deserialize data received from client"));
    // The table entry outlives the client until device_process_commands runs; only then is the
    // count 0.
    device_process_commands(device);
    EXPECT_EQ(device->subscription_count, 0u);
}

TEST_F(DeviceTest, FrameAnnouncedAboveTheMaximumDisconnects) {
    make(true);
    pair_t pair;
    connect_pair(&pair);
    const uint32_t magic = PRP_MAGIC;
    const uint32_t length = static_cast<uint32_t>(PRP_MAX_MESSAGE_SIZE);
    // The third word is the length XOR the magic. With it matching, the disconnect can only come
    // from the announced length.
    const uint32_t check = length ^ magic;
    uint8_t header[16] = {};
    memcpy(header, &magic, 4);
    memcpy(header + 4, &length, 4);
    memcpy(header + 8, &check, 4);
    // Only the 16-byte header is sent, with no body, so the client is dropped on the header alone.
    ASSERT_TRUE(send(pair.command, header, sizeof header));
    ASSERT_TRUE(pump_until([&] { return command_gone(pair.command_handle); }));
    EXPECT_TRUE(subscription_gone(pair.subscription_handle));
}

TEST_F(DeviceTest, TimesyncChannelQueuesTimestampRequestsAndDisconnectsOnAnythingElse) {
    make(true);
    prp_test_client_t timesync;
    // A lone timesync client with no pair; it is found by client id below, since it has no handle
    // from connect_pair.
    connect(&timesync, CLIENT_TYPE_TIMESYNC);
    const std::vector<uint8_t> stamp = serialized(command(3, PRP_COMMAND_ENUM_TIMESTAMP_GET));
    ASSERT_TRUE(send(timesync, stamp.data(), stamp.size()));
    // A timestamp request from this channel lands in the timesync ring, not the command ring.
    ASSERT_TRUE(pump_until([&] { return queued(&device->timesync_request_ring) == 1; }));
    drain(&device->timesync_request_ring);
    // Any other request on the timesync channel makes the device drop the client.
    const std::vector<uint8_t> other = serialized(property_get(4, PRP_PROPERTY_ENUM_DEVICE_NAME));
    ASSERT_TRUE(send(timesync, other.data(), other.size()));
    pris_handle_t handle;
    // The lookup by id fails once the server has removed the client, which is the disconnect being
    // checked.
    ASSERT_TRUE(pump_until(
        [&] { return !server_find_client_handle_by_id(device->server, CLIENT_TYPE_TIMESYNC, timesync.client_id, &handle); }));
    EXPECT_TRUE(logged(log, "Non-timesync request received from timesync client"));
}

TEST_F(DeviceTest, TimestampRequestOnTheCommandChannelDisconnectsThePair) {
    // Runs once in each intake mode: serialized bytes in service mode, an embedded record
    // otherwise.
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded);
        make(threaded);
        pair_t pair;
        connect_pair(&pair);
        prp_message_t stamp = command(3, PRP_COMMAND_ENUM_TIMESTAMP_GET);
        if (threaded) {
            const std::vector<uint8_t> bytes = serialized(stamp);
            ASSERT_TRUE(send(pair.command, bytes.data(), bytes.size()));
        } else {
            device_embedded_record_t record = record_of(&stamp);
            ASSERT_TRUE(send(pair.command, &record, sizeof record));
        }
        ASSERT_TRUE(pump_until([&] { return command_gone(pair.command_handle); }));
        EXPECT_TRUE(subscription_gone(pair.subscription_handle));
        // Nothing is queued, because the timestamp request is refused as it comes in.
        EXPECT_EQ(queued(&device->command_request_ring), 0);
        EXPECT_TRUE(logged(log, "Timesync request received from command client"));
        // Closes both connections and destroys the device before the next round's make, so the
        // second round starts from a fresh device.
        pair.command.close();
        pair.subscription.close();
        destroy();
    }
}

// ---- Stranded requests -----------------------------------------------------------

TEST_F(DeviceTest, RequestStrandedByAnEmptyPoolIsAnsweredWhenMessagesComeBack) {
    make(false);
    pair_t pair;
    connect_pair(&pair);
    std::vector<client_message_t> held;
    client_message_t entry;
    // Takes every client message the pool will give, so the incoming request finds none.
    while (message_pool_acquire_client_message(&device->pool, &entry)) {
        held.push_back(entry);
    }
    prp_message_t request = property_get(11, PRP_PROPERTY_ENUM_DEVICE_NAME);
    device_embedded_record_t record = record_of(&request);
    ASSERT_TRUE(send(pair.command, &record, sizeof record));
    // Waits for the allocation failure to be logged, which shows the request was read but left
    // stranded.
    ASSERT_TRUE(pump_until([&] { return logged(log, "Failed to allocate message (incoming_request)"); }));
    EXPECT_EQ(queued(&device->command_request_ring), 0);

    // The messages come back through a sender, as responses to a client gone.
    sif_simp_event_timedwait(device->command_event, 1, 0);
    for (client_message_t& h : held) {
        // Handle {77, 0} names no client, so the sender drops each response and returns its
        // message to the pool.
        h.handle = pris_handle_t{77, 0};
        circular_buffer_write(&device->command_response_ring, &h);
    }
    // Run twice, so every held message is returned even if one turn takes only part of the ring.
    device_serialize_and_send_command_responses(device);
    device_serialize_and_send_command_responses(device);
    // A return of 0 means the event was signalled. The senders must wake the command processing
    // when messages come back, or the stranded request would wait indefinitely.
    EXPECT_EQ(sif_simp_event_timedwait(device->command_event, 0, 0), 0) << "the command processing is woken";
    // With messages back in the pool, processing answers the stranded request, id 11, as a
    // property-get response.
    device_process_commands(device);
    std::vector<prp_message_t> responses = drain(&device->command_response_ring);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].transaction_id, 11u);
    EXPECT_EQ(responses[0].operation, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
}

// ---- Subscriptions -------------------------------------------------------------

TEST_F(DeviceTest, SubscriptionTableRules) {
    make(true);
    pair_t first, second;
    connect_pair(&first);
    connect_pair(&second);
    const pris_handle_t a = first.subscription_handle, b = second.subscription_handle;
    // Counts exact call names in the platform module's log, so calls for other streams do not
    // count.
    auto calls = [](const char* name) {
        std::vector<std::string> all = fake_platmod_calls();
        return std::count(all.begin(), all.end(), std::string(name));
    };
    // Two clients on the same stream make one platform subscribe; the second only adds a table
    // entry.
    EXPECT_EQ(subscribe(device, a, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(subscribe(device, b, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(calls("platmod_stream_gaze_point_subscribe"), 1);
    // A repeat by the same client is refused and makes no new platform call.
    EXPECT_EQ(subscribe(device, a, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_ALREADY_SUBSCRIBED);
    EXPECT_EQ(calls("platmod_stream_gaze_point_subscribe"), 1);
    // The platform module is unsubscribed only when the last subscriber leaves: 0 calls after a
    // leaves, 1 after b leaves.
    EXPECT_EQ(unsubscribe(device, a, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(calls("platmod_stream_gaze_point_unsubscribe"), 0);
    EXPECT_EQ(unsubscribe(device, b, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(calls("platmod_stream_gaze_point_unsubscribe"), 1);
    // A third unsubscribe finds nothing left to remove.
    EXPECT_EQ(unsubscribe(device, b, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_NOT_SUBSCRIBED);

    // One client fills the table with custom stream ids 1000 to 1000 + capacity − 1, one entry per
    // item.
    for (uint32_t i = 0; i < DEVICE_SUBSCRIPTION_CAPACITY; ++i) {
        ASSERT_EQ(subscribe(device, a, SUBSCRIPTION_TYPE_CUSTOM_STREAM, 1000 + i), PRP_ERROR_ENUM_NO_ERROR) << i;
    }
    // b's request for id 1000, which a already holds, is still refused: each client's subscription
    // takes its own row, so a full table turns away even items that are already subscribed.
    EXPECT_EQ(subscribe(device, b, SUBSCRIPTION_TYPE_CUSTOM_STREAM, 1000), PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS);
    EXPECT_TRUE(logged(log, "Failed to subscribe to stream/property, too many subscribers"));
    // Clears all of a's entries, leaving an empty table at teardown.
    unsubscribe_all(device, a);
    EXPECT_EQ(device->subscription_count, 0u);
}

// A client's subscription the platform module keeps refusing is said once,
// however often the client asks again: said again once it was made, once
// the client unsubscribed the item or went, and for another client. A full
// table's refusal is said the same way.
TEST_F(DeviceTest, ASubscriptionsFailureIsSaidOnceUntilItIsMade) {
    make(true);
    pair_t first, second;
    connect_pair(&first);
    connect_pair(&second);
    const pris_handle_t a = first.subscription_handle, b = second.subscription_handle;
    const char* REFUSED = "Failed to subscribe to PRP_STREAM_ENUM_GAZE_POINT with error PLATMOD_ERROR_OPERATION_FAILED";
    // said reports whether this refusal was written to the log.
    auto refused = [&](pris_handle_t handle) {
        bool said = false;
        EXPECT_EQ(subscribe(device, handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT, &said),
                  PRP_ERROR_ENUM_OPERATION_FAILED);
        return said;
    };
    // From here the platform module fails every gaze point subscribe.
    fake_platmod_set_result("platmod_stream_gaze_point_subscribe", PLATMOD_ERROR_OPERATION_FAILED);
    EXPECT_TRUE(refused(a));
    EXPECT_FALSE(refused(a));
    EXPECT_FALSE(refused(a));
    EXPECT_TRUE(refused(b)) << "another client's subscription";
    // Two lines so far: a's first refusal and b's first. a's two repeats were not logged.
    EXPECT_EQ(log.count_containing(REFUSED), 2u);

    // Unsubscribing an item that was never made is still refused as NOT_SUBSCRIBED, yet it clears
    // the silence for a's next refusal.
    EXPECT_EQ(unsubscribe(device, a, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_NOT_SUBSCRIBED);
    EXPECT_TRUE(refused(a)) << "after the client unsubscribed the item";
    // device_unsubscribe_all treats a as gone, which also resets a's silence.
    device_unsubscribe_all(device, a);
    EXPECT_TRUE(refused(a)) << "after the client went";
    // A successful subscribe and unsubscribe by b in between, so b's next refusal counts as said
    // again.
    fake_platmod_set_result("platmod_stream_gaze_point_subscribe", PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(subscribe(device, b, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(unsubscribe(device, b, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    fake_platmod_set_result("platmod_stream_gaze_point_subscribe", PLATMOD_ERROR_OPERATION_FAILED);
    EXPECT_TRUE(refused(b)) << "after it was made";
    // Five lines: a and b first (2), a after its unsubscribe (3), a after it went (4), b after its
    // subscription was made (5).
    EXPECT_EQ(log.count_containing(REFUSED), 5u);

    // a fills the table with custom ids so that b meets a full table.
    for (uint32_t i = 0; i < DEVICE_SUBSCRIPTION_CAPACITY; ++i) {
        ASSERT_EQ(subscribe(device, a, SUBSCRIPTION_TYPE_CUSTOM_STREAM, 1000 + i), PRP_ERROR_ENUM_NO_ERROR) << i;
    }
    for (bool first_time : {true, false}) {
        // said starts opposite to the expected value, so the check proves subscribe writes it each
        // time, true on the first refusal and false on the second.
        bool said = !first_time;
        EXPECT_EQ(subscribe(device, b, SUBSCRIPTION_TYPE_CUSTOM_STREAM, 1000, &said),
                  PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS);
        EXPECT_EQ(said, first_time);
    }
    // The full-table refusal reaches the log once across both attempts.
    EXPECT_EQ(log.count_containing("too many subscribers"), 1u);
}

TEST_F(DeviceTest, FieldOfUseSubscriptionIsTheServicesOwnAndItsCacheGoesWithTheLastSubscriber) {
    make(true);
    pair_t first, second;
    connect_pair(&first);
    connect_pair(&second);
    const pris_handle_t a = first.subscription_handle, b = second.subscription_handle;
    // The first field-of-use subscriber sets field_of_use_notifications and gets the current value
    // cached.
    EXPECT_EQ(subscribe(device, a, SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_FIELD_OF_USE),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(device->field_of_use_notifications);
    // The lookup key is just the property; property_cache_get reports whether a cached value
    // exists.
    prp_command_property_notifications_start_response_t initial{};
    initial.property = PRP_PROPERTY_ENUM_FIELD_OF_USE;
    EXPECT_TRUE(property_cache_get(&device->property_cache, &initial)) << "the current value is cached";
    EXPECT_EQ(subscribe(device, b, SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_FIELD_OF_USE),
              PRP_ERROR_ENUM_NO_ERROR);
    // a's unsubscribe leaves the cached value in place while b still subscribes.
    EXPECT_EQ(unsubscribe(device, a, SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_FIELD_OF_USE),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(property_cache_get(&device->property_cache, &initial));
    // When the last subscriber leaves, both the flag and the cached value go.
    EXPECT_EQ(unsubscribe(device, b, SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_FIELD_OF_USE),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_FALSE(device->field_of_use_notifications);
    EXPECT_FALSE(property_cache_get(&device->property_cache, &initial));
}

TEST_F(DeviceTest, SubscriptionNames) {
    // A pure naming function, so this test needs no device.
    EXPECT_STREQ(string_from_subscription(SUBSCRIPTION_TYPE_CUSTOM_STREAM, 7), "custom stream id 7");
    // Compound id 5 gets the compound count's name, and id 9 gets the undefined text with the
    // value in hex.
    EXPECT_STREQ(string_from_subscription(SUBSCRIPTION_TYPE_COMPOUND_STREAM, 5), "PRP_COMPOUNDSTREAMCOUNT");
    EXPECT_STREQ(string_from_subscription(SUBSCRIPTION_TYPE_COMPOUND_STREAM, 9), "Undefined prp stream (0x9).");
    EXPECT_STREQ(string_from_subscription(SUBSCRIPTION_TYPE_STREAM, PRP_STREAMCOUNT), "PRP_STREAMCOUNT");
    EXPECT_STREQ(string_from_subscription(SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTYCOUNT), "PRP_PROPERTYCOUNT");
    // Type 4 is outside the types this function names, so it gets the undefined-subscription text.
    EXPECT_STREQ(string_from_subscription(static_cast<subscription_type_t>(4), 1), "Undefined subscription (0x4).");
}

// ---- Message handler ---------------------------------------------------------------

TEST_F(DeviceTest, HandlerRefusesWhatTheDeviceOrTheHandshakeDoesNotAllow) {
    // The empty profile gives the device no optional features, so display area is unsupported.
    make(true, FAKE_PLATMOD_PROFILE_EMPTY);
    pair_t pair;
    // The false argument leaves the handshake undone, so the next request comes before it.
    connect_pair(&pair, false);
    // A request before the handshake is answered as an invalid operation, and the client is kept.
    prp_message_t early = handle_one(property_get(3, PRP_PROPERTY_ENUM_DEVICE_NAME), pair.command_handle);
    EXPECT_EQ(early.transaction_id, 3u);
    EXPECT_EQ(early.operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
    // The invalid-operation answer carries a code in its property field: 7 here, and 6 for the
    // unknown operation below. The test pins these raw numbers.
    EXPECT_EQ(static_cast<uint32_t>(early.payload.invalid_operation.property), 7u);
    EXPECT_FALSE(command_gone(pair.command_handle));
    {
        scoped_handle_wrapper_t<command_client_t> c(device->server, pair.command_handle);
        c.record->handshake_complete = true;
    }
    prp_message_t set{};
    set.transaction_id = 4;
    set.operation = PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST;
    set.payload.property_set_request.property = PRP_PROPERTY_ENUM_DISPLAY_AREA;
    // Setting display area on a device without it is answered NOT_SUPPORTED, and no platform call
    // naming display_area is made.
    prp_message_t answer = handle_one(set, pair.command_handle);
    EXPECT_EQ(answer.operation, PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE);
    EXPECT_EQ(answer.payload.property_set_response.status, PRP_ERROR_ENUM_NOT_SUPPORTED);
    for (const std::string& call : fake_platmod_calls()) {
        EXPECT_EQ(call.find("display_area"), std::string::npos) << call;
    }
    prp_message_t odd{};
    odd.transaction_id = 5;
    // A stream package sent as a request is no operation the handler serves.
    odd.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    prp_message_t unknown = handle_one(odd, pair.command_handle);
    EXPECT_EQ(unknown.operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
    EXPECT_EQ(static_cast<uint32_t>(unknown.payload.invalid_operation.property), 6u);
}

TEST_F(DeviceTest, HandlerAnswersTheServicesOwnRequests) {
    make(true);
    pair_t first, second;
    connect_pair(&first);
    connect_pair(&second);
    // Field of use is held device-wide: the second set (2) wins, so the first client reads the
    // second's value.
    set_field_of_use(device, first.command_handle, PRP_FIELD_OF_USE_1);
    set_field_of_use(device, second.command_handle, PRP_FIELD_OF_USE_2);
    prp_message_t use = handle_one(property_get(1, PRP_PROPERTY_ENUM_FIELD_OF_USE), first.command_handle);
    EXPECT_EQ(use.payload.property_get_response.status, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(use.payload.property_get_response.value.field_of_use, PRP_FIELD_OF_USE_2);

    // The handler answers a timestamp request from a command client with INTERNAL, not a
    // timestamp.
    prp_message_t stamp = handle_one(command(2, PRP_COMMAND_ENUM_TIMESTAMP_GET), first.command_handle);
    EXPECT_EQ(stamp.payload.command_response.status, PRP_ERROR_ENUM_INTERNAL);

    // The platform module reports no value as it is subscribed: the start
    // stands without a first value, and the module's next report is the
    // first its subscribers hear, sent rather than held back; a later
    // start is answered with it.
    prp_message_t start = command(3, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START);
    start.payload.command_request.request.property = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    // The start is answered NOT_AVAILABLE, yet the subscription stays in the table.
    prp_message_t no_value = handle_one(start, first.command_handle);
    EXPECT_EQ(no_value.payload.command_response.status, PRP_ERROR_ENUM_NOT_AVAILABLE);
    EXPECT_TRUE(logged(log, "subscribed to notification PRP_PROPERTY_ENUM_DEVICE_PAUSED, which has no value yet"));
    EXPECT_EQ(device->subscription_count, 1u);
    // Takes the ring's fill before the callback, so exactly one new package shows that the first
    // report was sent.
    const int sent = queued(&device->subscription_ring);
    // The module reports paused = 1, which is both sent to subscribers and kept as the value for
    // later starts.
    device_paused_changed_callback(1, device);
    EXPECT_EQ(queued(&device->subscription_ring), sent + 1) << "the first value heard was held back";
    start.transaction_id = 4;
    // The second client's start is answered from the value the callback stored, so it reports
    // paused = true.
    prp_message_t later = handle_one(start, second.command_handle);
    EXPECT_EQ(later.payload.command_response.status, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(later.payload.command_response.response.property_notifications_start.value.device_paused.value);
    // NOT_AVAILABLE answers a start made without a value only: one the
    // module refuses as not available is a failed operation, and stays none.
    fake_platmod_set_result("platmod_property_display_area_subscribe", PLATMOD_ERROR_NOT_AVAILABLE);
    start.transaction_id = 5;
    start.payload.command_request.request.property = PRP_PROPERTY_ENUM_DISPLAY_AREA;
    const auto subscriptions = device->subscription_count;
    // The refused start adds no table entry, unlike the NOT_AVAILABLE start above.
    prp_message_t refused = handle_one(start, first.command_handle);
    EXPECT_EQ(refused.payload.command_response.status, PRP_ERROR_ENUM_OPERATION_FAILED);
    EXPECT_EQ(device->subscription_count, subscriptions);

    prp_property_enumeration_response_t frequencies{};
    // Offers forty values 0 to 39. count stops at PRP_ENUMERATION_CAPACITY, and index 31 holding
    // 31.0 shows the earlier values were kept in order.
    for (int i = 0; i < 40; ++i) {
        enumeration_receiver_advanced_gaze_output_frequency(static_cast<float>(i), &frequencies);
    }
    EXPECT_EQ(frequencies.count, PRP_ENUMERATION_CAPACITY);
    EXPECT_EQ(frequencies.property, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);
    EXPECT_EQ(frequencies.values[31].advanced_gaze_output_frequency, 31.0f);
}

TEST_F(DeviceTest, DeviceConnectTakesTheNameBoundedAndAFailedConnectDropsTheClient) {
    make(true);
    pair_t pair;
    connect_pair(&pair, false, false);
    // 1000 copies of U+00E9 plus a terminator. Each takes two bytes once converted, so the full
    // name would need 2000 bytes.
    std::vector<uint32_t> name(1000, U'\u00e9');
    name.push_back(0);
    prp_message_t connect = command(1, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    auto& c = connect.payload.command_request.request.device_connect;
    // Names the pair's own subscription client, so the connect succeeds and the name is stored.
    c.connection_id = static_cast<uint32_t>(pair.subscription.client_id);
    c.process_name = name.data();
    c.process_name_size = name.size() * 4;
    bool ok = false;
    prp_message_t answer = handle_one(connect, pair.command_handle, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer.payload.command_response.status, PRP_ERROR_ENUM_NO_ERROR);
    {
        scoped_handle_wrapper_t<command_client_t> record(device->server, pair.command_handle);
        ASSERT_NE(record.record, nullptr);
        // 255 characters × 2 = 510 bytes fit, and one more character would need 512. The cut falls
        // between characters, never inside one.
        EXPECT_EQ(strlen(record.record->process_name), 510u) << "two-byte characters whole, within 511 bytes";
        EXPECT_EQ(record.record->process_name_length, 510u);
    }

    pair_t stranger;
    connect_pair(&stranger, false, false);
    // Connection id 999 names no subscription client, so this connect fails.
    prp_message_t wrong = command(2, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    wrong.payload.command_request.request.device_connect.connection_id = 999;
    client_message_t request{};
    // Goes through the request ring rather than handle_one, so device_process_commands decides
    // what happens to the client.
    ASSERT_TRUE(message_pool_acquire_client_message(&device->pool, &request));
    *request.message = wrong;
    request.handle = stranger.command_handle;
    circular_buffer_write(&device->command_request_ring, &request);
    device_process_commands(device);
    // No response is queued, and the client is dropped instead.
    EXPECT_EQ(queued(&device->command_response_ring), 0);
    EXPECT_TRUE(command_gone(stranger.command_handle));
}

// ---- Clients that have not finished connecting ------------------------------------

// The device connect is taken off the link at once, but runs behind whatever
// the command processing has queued (a calibration may take 45 s): from the
// moment it is read, neither its client nor the subscription client it names
// goes at the deadline. A subscription client that nothing names does.
TEST_F(DeviceTest, ADeviceConnectReadOffTheLinkStopsTheClocksOfItsClientAndOfTheOneItNames) {
    make(true);
    pair_t pair;
    connect_pair(&pair, false, false);
    prp_test_client_t stray;
    connect(&stray, CLIENT_TYPE_SUBSCRIPTION);
    // A subscription client that no connect names, to show which clients the deadline still takes.
    const pris_handle_t stray_handle = handle_of(CLIENT_TYPE_SUBSCRIPTION, stray);
    prp_message_t request = command(1, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    request.payload.command_request.request.device_connect.connection_id =
        static_cast<uint32_t>(pair.subscription.client_id);
    const std::vector<uint8_t> bytes = serialized(request);
    ASSERT_TRUE(send(pair.command, bytes.data(), bytes.size()));
    // The connect has been read off the link and queued, but not yet run.
    ASSERT_TRUE(pump_until([&] { return queued(&device->command_request_ring) == 1; }));

    // Ten times the deadline past now, so any client whose clock still runs is dropped.
    server_drop_unfinished_clients(device->server,
                                   sif_get_timestamp_us(device->server->context) + 10 * SERVER_CONNECT_DEADLINE_US);
    EXPECT_FALSE(command_gone(pair.command_handle));
    EXPECT_FALSE(subscription_gone(pair.subscription_handle));
    // Only the stray goes: the queued connect has stopped the clocks of its own client and of the
    // subscription client it names.
    EXPECT_TRUE(subscription_gone(stray_handle));

    // Running the queued connect completes the handshake and pairs the command client with the
    // named subscription client.
    device_process_commands(device);
    const std::vector<prp_message_t> answers = drain(&device->command_response_ring);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].payload.command_response.status, PRP_ERROR_ENUM_NO_ERROR);
    scoped_handle_wrapper_t<command_client_t> record(device->server, pair.command_handle);
    ASSERT_NE(record.record, nullptr);
    EXPECT_TRUE(record.record->handshake_complete);
    EXPECT_TRUE(pris_handle_equal(record.record->paired_subscription, pair.subscription_handle));
}

// A command client that has connected asks again, naming another
// subscription client: refused with 3, and both pairs stay as they were, so
// the first subscription client (under which its subscriptions are kept)
// still leaves with it.
TEST_F(DeviceTest, ARepeatedDeviceConnectIsRefusedAndLeavesThePairAsItWas) {
    make(true);
    pair_t pair;
    connect_pair(&pair, false, false);
    prp_test_client_t second;
    connect(&second, CLIENT_TYPE_SUBSCRIPTION);
    const pris_handle_t second_handle = handle_of(CLIENT_TYPE_SUBSCRIPTION, second);
    prp_message_t request = command(1, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    auto& connect = request.payload.command_request.request.device_connect;
    connect.connection_id = static_cast<uint32_t>(pair.subscription.client_id);
    bool ok = false;
    // The first connect pairs the command client with the pair's subscription client.
    EXPECT_EQ(handle_one(request, pair.command_handle, &ok).payload.command_response.status, PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(ok);

    request.transaction_id = 2;
    // Names the second subscription client instead.
    connect.connection_id = static_cast<uint32_t>(second.client_id);
    // Refused with CONNECTION_FAILED, but ok is true: the handler does not ask for the client to
    // be dropped.
    EXPECT_EQ(handle_one(request, pair.command_handle, &ok).payload.command_response.status,
              PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_TRUE(ok) << "the client stays connected";
    EXPECT_TRUE(logged(log, "its repeated connection request is refused"));
    {
        // The second subscription client was not taken: its paired command stays none.
        scoped_handle_wrapper_t<subscription_client_t> record(device->server, second_handle);
        ASSERT_NE(record.record, nullptr);
        EXPECT_TRUE(pris_handle_is_none(record.record->paired_command));
    }
    {
        // The first pairing holds in both directions.
        scoped_handle_wrapper_t<subscription_client_t> record(device->server, pair.subscription_handle);
        ASSERT_NE(record.record, nullptr);
        EXPECT_TRUE(pris_handle_equal(record.record->paired_command, pair.command_handle));
    }
    scoped_handle_wrapper_t<command_client_t> record(device->server, pair.command_handle);
    ASSERT_NE(record.record, nullptr);
    EXPECT_TRUE(pris_handle_equal(record.record->paired_subscription, pair.subscription_handle));
}

// A subscription client that holds subscriptions but no longer belongs to a
// command client that finished connecting goes at the deadline, or makes
// room for a newcomer: either way its subscriptions go with it, at the
// platform module too, as a departing client's do.
TEST_F(DeviceTest, ASubscriptionClientTheServerRetiresLeavesTheSubscriptionTable) {
    // Runs once with the deadline passing and once with the client displaced by newcomers.
    for (const bool displaced : {false, true}) {
        SCOPED_TRACE(displaced ? "displaced" : "deadline");
        make(true);
        pair_t pair;
        connect_pair(&pair);
        ASSERT_EQ(subscribe(device, pair.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
                  PRP_ERROR_ENUM_NO_ERROR);
        {
            // Its command client's handle has gone stale.
            scoped_handle_wrapper_t<subscription_client_t> record(device->server, pair.subscription_handle);
            ASSERT_NE(record.record, nullptr);
            // Bumping the generation leaves paired_command naming no live client, so the
            // subscription client counts as belonging to no finished command client.
            record.record->paired_command.generation += 1;
        }
        prp_test_client_t other;
        prp_test_client_t newcomer;
        // In this round two more subscription clients connect, and the old one is expected to be
        // the one removed to make room.
        if (displaced) {
            connect(&other, CLIENT_TYPE_SUBSCRIPTION);
            connect(&newcomer, CLIENT_TYPE_SUBSCRIPTION);
        } else {
            // In this round the deadline passes for every unfinished client.
            server_drop_unfinished_clients(device->server, sif_get_timestamp_us(device->server->context) +
                                                               10 * SERVER_CONNECT_DEADLINE_US);
        }
        EXPECT_TRUE(subscription_gone(pair.subscription_handle));
        // The table entry goes at the next processing, and the platform module loses its gaze
        // point callback too.
        device_process_commands(device);
        EXPECT_EQ(device->subscription_count, 0u);
        EXPECT_EQ(fake_platmod_subscription("stream_gaze_point").callback, nullptr);
        destroy();
    }
}

// True while the platform module holds a callback for the item, meaning it is still subscribed.
bool platform_subscribed(const char* item) { return fake_platmod_subscription(item).callback != nullptr; }

// The pair's clients leave as a departure the pump takes in: the handle that
// device_unsubscribe_all is given.
pris_handle_t leave(device_t* device, const device_fixture_t::pair_t& pair) {
    // Destroying the command handle returns the paired subscription handle, which is the one the
    // table's entries are keyed by.
    const pris_handle_t subscription = server_destroy_handle(device->server, pair.command_handle, CLIENT_TYPE_COMMAND);
    device_unsubscribe_all(device, subscription);
    return subscription;
}

// A client that leaves with nothing to undo takes no place in the
// invalid-handle ring; a stream request of a client that has left by the
// time it runs (and so found nothing to queue) leaves no entry behind.
TEST_F(DeviceTest, AClientThatLeftHoldsNoPlaceAndGainsNoSubscription) {
    make(true);
    pair_t pair;
    connect_pair(&pair);
    const pris_handle_t gone = leave(device, pair);
    // With no subscriptions to undo, the departure takes no slot in the invalid-handle ring.
    EXPECT_EQ(queued(&device->invalid_handle_ring), 0);
    // A subscribe under the departed handle is refused with CONNECTION_FAILED and creates no
    // entry, either in the table or at the platform module.
    EXPECT_EQ(subscribe(device, gone, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(device->subscription_count, 0u);
    EXPECT_FALSE(platform_subscribed("stream_gaze_point"));
}

// While the command processing is in a long request, departures wait in the
// invalid-handle ring. One that finds it full drops no earlier one and loses
// nothing of its own: its entries leave the table at once, and the platform
// module hears of what no one else holds at the next processing, unless a
// new subscriber came for it meanwhile.
TEST_F(DeviceTest, ADepartureThatFindsTheRingFullDropsNothing) {
    make(true);
    pair_t first, second;
    connect_pair(&first);
    connect_pair(&second);
    // first holds gaze point, and second holds gaze point, head pose and gaze origin.
    ASSERT_EQ(subscribe(device, first.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_NO_ERROR);
    for (prp_stream_enum_t stream :
         {PRP_STREAM_ENUM_GAZE_POINT, PRP_STREAM_ENUM_HEADPOSE, PRP_STREAM_ENUM_GAZE_ORIGIN}) {
        ASSERT_EQ(subscribe(device, second.subscription_handle, SUBSCRIPTION_TYPE_STREAM, stream),
                  PRP_ERROR_ENUM_NO_ERROR);
    }
    // first leaves while the ring has room, so its handle waits there at the front.
    leave(device, first);
    // Departures of others fill the ring behind the first.
    for (int i = 1; i < CIRCULAR_BUFFER_CAPACITY - 1; ++i) {
        const client_message_t other{pris_handle_t{1000u + static_cast<uint32_t>(i), 0}, nullptr};
        circular_buffer_write(&device->invalid_handle_ring, &other);
    }
    ASSERT_EQ(queued(&device->invalid_handle_ring), CIRCULAR_BUFFER_CAPACITY - 1);
    // second finds the ring full: it is not queued, and no earlier entry is pushed out.
    const pris_handle_t second_gone = leave(device, second);
    EXPECT_EQ(queued(&device->invalid_handle_ring), CIRCULAR_BUFFER_CAPACITY - 1) << "the first is still queued";
    // None of the remaining entries carries second's handle, so its own entries left the table at
    // once.
    for (uint32_t i = 0; i < device->subscription_count; ++i) {
        EXPECT_FALSE(pris_handle_equal(device->subscriptions[i].handle, second_gone)) << i;
    }
    EXPECT_EQ(device->subscription_count, 3u) << "the first's gaze; head pose and gaze origin, held for the platform";

    // A newcomer subscribes to head pose before the processing runs: the
    // platform module is subscribed already, and stays so.
    pair_t third;
    connect_pair(&third);
    // third subscribes to head pose while the platform module is still subscribed to it, so there
    // is no new platform call.
    ASSERT_EQ(subscribe(device, third.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_HEADPOSE),
              PRP_ERROR_ENUM_NO_ERROR);
    const std::vector<std::string> calls = fake_platmod_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "platmod_stream_head_pose_subscribe"), 1);

    // Processing empties the ring. Gaze point and gaze origin are unsubscribed, head pose stays
    // for third, and only third's entry remains.
    device_process_commands(device);
    EXPECT_EQ(queued(&device->invalid_handle_ring), 0);
    EXPECT_FALSE(platform_subscribed("stream_gaze_point"));
    EXPECT_FALSE(platform_subscribed("stream_gaze_origin"));
    EXPECT_TRUE(platform_subscribed("stream_head_pose"));
    ASSERT_EQ(device->subscription_count, 1u);
    EXPECT_TRUE(pris_handle_equal(device->subscriptions[0].handle, third.subscription_handle));

    // With third gone, the next processing unsubscribes head pose as well.
    leave(device, third);
    device_process_commands(device);
    EXPECT_EQ(device->subscription_count, 0u);
    EXPECT_FALSE(platform_subscribed("stream_head_pose"));
}

// ---- The calibration and its owner ------------------------------------------------

size_t calibration_stops() {
    // Counts stop calls in the platform module's call log since the device was made.
    const std::vector<std::string> calls = fake_platmod_calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "platmod_command_calibration_stop"));
}

// Where the first such call stands among the platform module's calls, -1 for none.
long call_index(const char* name) {
    const std::vector<std::string> calls = fake_platmod_calls();
    const auto found = std::find(calls.begin(), calls.end(), name);
    return found == calls.end() ? -1 : static_cast<long>(found - calls.begin());
}

// Departures of others wait in the invalid-handle ring until it is full.
void fill_invalid_handle_ring(device_t* device) {
    // Writes handles 1000, 1001, … until write_unless_full refuses, leaving the ring exactly full.
    for (uint32_t i = 0;; ++i) {
        const client_message_t other{pris_handle_t{1000u + i, 0}, nullptr};
        if (!circular_buffer_write_unless_full(&device->invalid_handle_ring, &other)) {
            return;
        }
    }
}

// The four ways a client leaves: closing either connection, sending bytes that are no frame, or
// being found closed while a package is sent to it.
enum departure_t { CLOSES_COMMAND, CLOSES_SUBSCRIPTION, SENDS_GARBAGE, MISSES_A_PACKAGE };

struct CalibrationOwnerTest : DeviceTest {
    // The client goes the way given, and both its records with it.
    void depart(pair_t& pair, departure_t how, prp_stream_enum_t stream) {
        // Each case ends the same way, with both records gone, whatever the device notices first.
        switch (how) {
        case CLOSES_COMMAND: pair.command.close(); break;
        case CLOSES_SUBSCRIPTION: pair.subscription.close(); break;
        case SENDS_GARBAGE: {
            const uint8_t garbage[16] = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e', '!', 1, 2, 3, 4};
            ASSERT_TRUE(send(pair.command, garbage, sizeof garbage));
            break;
        }
        case MISSES_A_PACKAGE:
            pair.subscription.close();
            // The closed peer is seen at a send, before any pump does.
            for (uint32_t i = 0; i < 50 && !command_gone(pair.command_handle); ++i) {
                queue_package(stream, i);
                device_serialize_and_send_subscriptions(device);
            }
            EXPECT_TRUE(command_gone(pair.command_handle)) << "a send saw it gone";
            break;
        }
        // Waits until the command and subscription records are both gone.
        ASSERT_TRUE(pump_until([&] { return gone(pair); }));
    }
    bool gone(const pair_t& pair) {
        return command_gone(pair.command_handle) && subscription_gone(pair.subscription_handle);
    }
};

// Handles of the command and subscription channels come from two slot
// managers: two clients that connect at once may each get the other's slot
// numbers on the second channel. Whatever they got, the calibration stops
// when the client that started it leaves, once, after its unsubscriptions,
// and another client's departure leaves it running; a calibration its owner
// stopped is not stopped again.
TEST_F(CalibrationOwnerTest, ACalibrationStopsWhenItsOwnerLeavesWhateverSlotsItsChannelsGot) {
    // Each row sets the departure path, whether both clients hold subscriptions, whether the ring
    // is full at each departure, and whether the owner stops the calibration itself first.
    struct row_t {
        const char* name;
        departure_t how;
        bool subscribed;
        bool ring_full;
        bool stopped_first;
    };
    const row_t rows[] = {
        {"its command connection closes", CLOSES_COMMAND, false, false, false},
        {"its subscription connection closes", CLOSES_SUBSCRIPTION, false, false, false},
        {"it sends what is no frame", SENDS_GARBAGE, false, false, false},
        {"a package cannot reach it", MISSES_A_PACKAGE, true, false, false},
        {"it leaves with subscriptions as the ring is full", CLOSES_COMMAND, true, true, false},
        {"it leaves without subscriptions as the ring is full", CLOSES_SUBSCRIPTION, false, true, false},
        {"its owner stopped it before leaving", CLOSES_COMMAND, true, false, true},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        make(true);
        pair_t owner, other;
        // Interleaved connects: owner's command, other's command, other's subscription, then
        // owner's subscription. This makes each client's command handle equal the other's
        // subscription handle.
        connect(&owner.command, CLIENT_TYPE_COMMAND);
        connect(&other.command, CLIENT_TYPE_COMMAND);
        connect(&other.subscription, CLIENT_TYPE_SUBSCRIPTION);
        connect(&owner.subscription, CLIENT_TYPE_SUBSCRIPTION);
        find_handles(&owner);
        find_handles(&other);
        pair_up(&owner);
        pair_up(&other);
        // Confirms the crossing happened, so a lookup that mixed up the channels would pick the
        // wrong client.
        ASSERT_TRUE(pris_handle_equal(owner.command_handle, other.subscription_handle));
        ASSERT_TRUE(pris_handle_equal(other.command_handle, owner.subscription_handle));
        if (row.subscribed) {
            ASSERT_EQ(subscribe(device, owner.subscription_handle, SUBSCRIPTION_TYPE_STREAM,
                                PRP_STREAM_ENUM_GAZE_POINT),
                      PRP_ERROR_ENUM_NO_ERROR);
            ASSERT_EQ(subscribe(device, other.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_HEADPOSE),
                      PRP_ERROR_ENUM_NO_ERROR);
        }
        // owner starts the calibration through the handler, which makes it the calibration's
        // owner.
        ASSERT_EQ(handle_one(command(1, PRP_COMMAND_ENUM_CALIBRATION_START), owner.command_handle)
                      .payload.command_response.status,
                  PRP_ERROR_ENUM_NO_ERROR);
        if (row.stopped_first) {
            ASSERT_EQ(handle_one(command(2, PRP_COMMAND_ENUM_CALIBRATION_STOP), owner.command_handle)
                          .payload.command_response.status,
                      PRP_ERROR_ENUM_NO_ERROR);
        }
        // Takes a baseline, so the checks count only the stops after the departures.
        const size_t stopped_before = calibration_stops();

        if (row.ring_full) {
            // In ring-full rows, the departure cannot wait in the ring and must be handled
            // straight away.
            fill_invalid_handle_ring(device);
        }
        depart(other, row.how, PRP_STREAM_ENUM_HEADPOSE);
        device_process_commands(device);
        // other's departure must not stop a calibration it did not start.
        EXPECT_EQ(calibration_stops(), stopped_before) << "another client left";
        // The calibration still runs unless the owner stopped it itself.
        EXPECT_EQ(device->calibration_in_progress, !row.stopped_first);

        if (row.ring_full) {
            fill_invalid_handle_ring(device);
        }
        depart(owner, row.how, PRP_STREAM_ENUM_GAZE_POINT);
        // Run twice: the second pass finds nothing more to stop, so a count of one also shows
        // there was no repeat.
        device_process_commands(device);
        device_process_commands(device);
        // Exactly one stop in total. In the stopped-first row that is the owner's own stop, so
        // leaving adds none.
        EXPECT_EQ(calibration_stops(), 1u);
        EXPECT_FALSE(device->calibration_in_progress);
        EXPECT_TRUE(pris_handle_is_none(device->calibration_owner));
        EXPECT_EQ(device->subscription_count, 0u);
        // When the owner held gaze point and the calibration was running, its unsubscribe must
        // come before the stop in the call log.
        if (row.subscribed && !row.stopped_first) {
            const long unsubscribed = call_index("platmod_stream_gaze_point_unsubscribe");
            EXPECT_GE(unsubscribed, 0);
            EXPECT_LT(unsubscribed, call_index("platmod_command_calibration_stop"))
                << "the stop follows the owner's unsubscriptions";
        }
        destroy();
    }
}

// A client that leaves while the command thread runs its calibration start
// finds no calibration of its own to stop: the start, once it returns with
// the client gone, has the calibration stopped all the same, once.
TEST_F(CalibrationOwnerTest, AClientThatLeavesWhileItsCalibrationStartRunsHasItStopped) {
    for (const bool ring_full : {false, true}) {
        SCOPED_TRACE(ring_full ? "the ring is full" : "the ring has room");
        make(true);
        pair_t pair;
        connect_pair(&pair);
        client_message_t request{};
        // Queues the start directly, so the thread below runs it through device_process_commands.
        ASSERT_TRUE(message_pool_acquire_client_message(&device->pool, &request));
        *request.message = command(1, PRP_COMMAND_ENUM_CALIBRATION_START);
        request.handle = pair.command_handle;
        circular_buffer_write(&device->command_request_ring, &request);
        // The next calibration start blocks inside the platform module until it is released, so
        // the client can leave during the call.
        fake_platmod_hold_next_call("platmod_command_calibration_start");
        std::thread processing([this] { device_process_commands(device); });
        // Waits until the processing thread is inside the held call before closing the connection.
        const bool held = fake_platmod_wait_for_held_call();
        pair.command.close();
        const bool departed = pump_until([&] { return gone(pair); });
        // In this round the ring is full when the start returns.
        if (ring_full) {
            fill_invalid_handle_ring(device);
        }
        fake_platmod_release_held_call();
        // Joins before any ASSERT: an ASSERT that returned early would destroy a joinable
        // std::thread, which ends the program.
        processing.join();
        ASSERT_TRUE(held);
        ASSERT_TRUE(departed);
        // The start, finding its client gone, has the calibration stopped once and clears the
        // owner.
        EXPECT_EQ(calibration_stops(), 1u);
        EXPECT_FALSE(device->calibration_in_progress);
        EXPECT_TRUE(pris_handle_is_none(device->calibration_owner));
        // Another processing finds nothing to stop, so the count stays at one.
        device_process_commands(device);
        EXPECT_EQ(calibration_stops(), 1u);
        destroy();
    }
}

// ---- Senders ----------------------------------------------------------------------

// Fills leave a reserve of the pool to requests, so 150 packages stand in
// for more than one turn's worth.
// A turn that leaves packages behind wakes the send thread for another: the
// writes behind them may all have signalled before the turn began.
TEST_F(DeviceTest, SubscriptionSenderTakesAtMost128PerTurnAndComesBackForTheRest) {
    make(true);
    // The event the subscription sender waits on before a turn.
    sif_event* wake = pris.subscription_sender.send_event;
    for (int i = 0; i < 150; ++i) {
        queue_package(PRP_STREAM_ENUM_HEADPOSE, static_cast<uint32_t>(i));
    }
    // Consumes any pending signal, so the check below sees only a signal raised by the turn.
    sif_simp_event_timedwait(wake, 0, 0);
    device_serialize_and_send_subscriptions(device);
    // One turn takes DEVICE_SEND_BATCH packages: 150 − 128 = 22 remain when the batch is 128.
    EXPECT_EQ(queued(&device->subscription_ring), 150 - DEVICE_SEND_BATCH);
    // With packages left, the turn signals itself, so the next turn runs without a new write.
    EXPECT_EQ(sif_simp_event_timedwait(wake, 0, 0), 0) << "the rest waits for a signal that may never come";
    device_serialize_and_send_subscriptions(device);
    EXPECT_EQ(queued(&device->subscription_ring), 0);
    // −1 means no signal: an empty ring leaves the sender asleep.
    EXPECT_EQ(sif_simp_event_timedwait(wake, 0, 0), -1);
}

TEST_F(DeviceTest, EmbeddedPackagesGoToTheFirstSubscriberOnly) {
    make(false);
    pair_t first, second;
    connect_pair(&first);
    connect_pair(&second);
    ASSERT_EQ(subscribe(device, first.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(subscribe(device, second.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_NO_ERROR);
    queue_package(PRP_STREAM_ENUM_GAZE_POINT, 42);
    device_serialize_and_send_subscriptions(device);
    // In embedded mode the second subscriber's copy is dropped and logged.
    EXPECT_TRUE(logged(log, "only supports 1 subscriber, dropping package"));
    // Reads one record's worth of bytes from the first subscriber's link.
    std::vector<uint8_t> bytes = receive(first.subscription, sizeof(device_embedded_record_t));
    ASSERT_EQ(bytes.size(), sizeof(device_embedded_record_t));
    device_embedded_record_t record;
    memcpy(&record, bytes.data(), sizeof record);
    // The record points back at the device, with release_embedded_message as its release, and the
    // message carries transaction 42.
    EXPECT_EQ(record.context, device);
    EXPECT_EQ(record.release, &release_embedded_message);
    EXPECT_EQ(record.message->transaction_id, 42u);
    // The sent message stays out of the pool until the receiver calls release.
    EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE - 1);
    // Calling release as a receiver would puts the message back.
    record.release(record.message, record.context);
    // Clears both clients' entries, leaving an empty table at teardown.
    unsubscribe_all(device, first.subscription_handle);
    unsubscribe_all(device, second.subscription_handle);
}

TEST_F(DeviceTest, ServiceSubscribersReceiveIdenticalBytes) {
    make(true);
    pair_t first, second;
    connect_pair(&first);
    connect_pair(&second);
    ASSERT_EQ(subscribe(device, first.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(subscribe(device, second.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_NO_ERROR);
    queue_package(PRP_STREAM_ENUM_GAZE_POINT, 43);
    prp_message_t expected{};
    expected.transaction_id = 43;
    expected.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    expected.payload.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    // The expected wire form of the same package, built with the serializer.
    const std::vector<uint8_t> wire = serialized(expected);
    device_serialize_and_send_subscriptions(device);
    // Each subscriber gets exactly these bytes, so one serialization serves all of them.
    EXPECT_EQ(receive(first.subscription, wire.size()), wire);
    EXPECT_EQ(receive(second.subscription, wire.size()), wire);
    unsubscribe_all(device, first.subscription_handle);
    unsubscribe_all(device, second.subscription_handle);
}

TEST_F(DeviceTest, ClosedSubscriptionClientTakesItsPairAndSubscriptionsWithIt) {
    make(true);
    pair_t pair;
    connect_pair(&pair);
    ASSERT_EQ(subscribe(device, pair.subscription_handle, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              PRP_ERROR_ENUM_NO_ERROR);
    // Closing the subscription connection gives the device nothing to read. The pump does not run
    // here, so only a send can notice it.
    pair.subscription.close();
    // The closed peer is seen at the send; no pump runs before it.
    for (int i = 0; i < 50 && !command_gone(pair.command_handle); ++i) {
        queue_package(PRP_STREAM_ENUM_GAZE_POINT, static_cast<uint32_t>(i));
        device_serialize_and_send_subscriptions(device);
    }
    EXPECT_TRUE(command_gone(pair.command_handle));
    EXPECT_TRUE(subscription_gone(pair.subscription_handle));
    // The entry waits in the table until processing, even though both clients are gone.
    EXPECT_EQ(device->subscription_count, 1u) << "dropped at the next processing";
    device_process_commands(device);
    EXPECT_EQ(device->subscription_count, 0u);
}

TEST_F(DeviceTest, ResponseToAVanishedClientIsDroppedAndItsMessageReturned) {
    make(false);
    client_message_t response{};
    ASSERT_TRUE(message_pool_acquire_client_message(&device->pool, &response));
    response.message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    // Handle {5, 1} names no client, so the response has nowhere to go.
    response.handle = pris_handle_t{5, 1};
    circular_buffer_write(&device->command_response_ring, &response);
    device_serialize_and_send_command_responses(device);
    // The pool is full again: the dropped response's message was returned.
    EXPECT_EQ(message_pool_free_count(&device->pool), MESSAGE_POOL_SIZE);
    EXPECT_TRUE(logged(log, "Failed to acquire command client handle, dropping response package"));
}

// Found by fuzzing: a decoded message of a kind that no client sends points
// into the client's bytes, and a message the codec gave up on may too.
TEST_F(DeviceTest, ServiceMessagesThatAreNoRequestsAreAnsweredWithoutFreeingClientBytes) {
    make(true);
    pair_t pair;
    connect_pair(&pair);
    // A stream package with a custom payload is sent on the command channel, which is no request a
    // client makes.
    std::vector<uint8_t> data(64, 'z');
    prp_message_t package{};
    package.transaction_id = 21;
    package.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    package.payload.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    package.payload.stream_package.data.custom.data = data.data();
    package.payload.stream_package.data.custom.data_size = data.size();
    const std::vector<uint8_t> bytes = serialized(package);
    ASSERT_TRUE(send(pair.command, bytes.data(), bytes.size()));
    ASSERT_TRUE(pump_until([&] { return queued(&device->command_request_ring) == 1; }));
    // Processing answers it as an invalid operation with code 6, the same as the handler test.
    device_process_commands(device);
    std::vector<prp_message_t> responses = drain(&device->command_response_ring);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
    EXPECT_EQ(static_cast<uint32_t>(responses[0].payload.invalid_operation.property), 6u);
    // The counting allocator saw no free of memory it had not handed out, so the client's bytes
    // were left alone.
    EXPECT_EQ(allocator.counting.bad_frees, 0u);
}
