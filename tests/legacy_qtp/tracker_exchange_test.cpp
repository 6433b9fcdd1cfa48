// One request and its response on a connected tracker, with the fake device
// scripted to send rows, notifications, late, split, doubled or broken
// packets around the reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tracker_fixtures.h"

namespace {

constexpr uint32_t OP_UNIT_INFORMATION = 1420;
constexpr uint32_t OP_CALIBRATION_STOP = 1020;
constexpr uint32_t OP_CALIBRATION_GET_DATA = 1100;

fake_bytes notification(uint32_t op, uint32_t transaction_id = 0) {
    return fake_qtp_packet(FAKE_QTP_KIND_NOTIFICATION, transaction_id, op, {});
}

// A row of stream 1283, which nothing decodes.
fake_bytes undecodable_row() {
    return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, 1283,
                           fake_qtp_fields{}.row(1).column(1).s64(5).bytes);
}

const fake_bytes kIdentity =
    fake_qtp_fields{}.str("SN-0042").str("Model X").str("gen 5").str("1.2.3").bytes;

std::string text_value(const qtp_package_t& response, int index) {
    const char* text;
    std::memcpy(&text, response.values[index].value, sizeof text);
    return text;
}

bool signal_raised(transport_signal_t* signal) {
    transport_wait_object_t* objects[] = {transport_signal_get_wait_object(signal)};
    return transport_wait(objects, 1, 0, nullptr) == TRANSPORT_ERROR_NO_ERROR;
}

struct exchange : ::testing::Test {
    connected_tracker t;
    qtp_package_t response{};

    void SetUp() override {
        t.device.set_answer(OP_UNIT_INFORMATION, kIdentity);
        ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
        transport_signal_reset(t.tracker->data_arrived_signal);
    }
    tracker_error_t unit_information(int64_t timeout_us = TRACKER_DEFAULT_TIMEOUT_US) {
        return t.exchange(build_unit_information, &response, timeout_us);
    }
    void payloads_above_the_limit_are_not_kept();
    void expect_identity() {
        ASSERT_EQ(validate_package(t.tracker, &response, QTP_VALUE_STRING, QTP_VALUE_STRING,
                                   QTP_VALUE_STRING, QTP_VALUE_STRING),
                  TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(text_value(response, 0), "SN-0042");
        EXPECT_EQ(text_value(response, 3), "1.2.3");
    }
};

TEST_F(exchange, RowsAndANotificationBeforeTheReplyReachTheirCallbacksFirst) {
    fake_qtp_script script;
    script.before = {fake_qtp_gaze_row(1000, 1), notification(1040), fake_qtp_gaze_row(2000, 2)};
    t.device.set_script(OP_UNIT_INFORMATION, script);
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.callbacks.calls, (std::vector<std::string>{"gaze", "notification 0", "gaze"}));
    EXPECT_TRUE(signal_raised(t.tracker->data_arrived_signal));
    expect_identity();
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(exchange, EveryDecodedStreamReachesItsOwnCallback) {
    // Image rows are delivered only with pixels: they carry their blob column.
    const struct {
        uint32_t stream_id;
        const char* callback;
        uint32_t pixels_column;
    } streams[] = {{1280, "gaze", 0},     {1281, "image", 5},          {1282, "clean_ir", 5},
                   {1284, "presence", 0}, {1285, "wearable", 0},       {6000, "custom", 0},
                   {1286, "diagnostics_image", 7}, {1287, "digital_syncport", 0},
                   {1288, "image_collection", 15}};
    fake_qtp_script script;
    std::vector<std::string> expected;
    for (const auto& s : streams) {
        fake_qtp_fields row;
        if (s.pixels_column == 0) row.row(0);
        else row.row(1).column(s.pixels_column).blob({1, 2, 3});
        script.before.push_back(fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, s.stream_id, row.bytes));
        expected.push_back(s.callback);
    }
    t.device.set_script(OP_UNIT_INFORMATION, script);
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.callbacks.calls, expected);
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(exchange, MissingCallbackIsARefusal) {
    t.tracker->config.gaze_callback = nullptr;
    fake_qtp_script script;
    script.before = {fake_qtp_gaze_row(1, 1)};
    t.device.set_script(OP_UNIT_INFORMATION, script);
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(signal_raised(t.tracker->data_arrived_signal));
    auto dispatch = t.errors_in("parse_all_added_data");
    ASSERT_EQ(dispatch.size(), 1u);
    EXPECT_EQ(dispatch[0].message.rfind("TRACKER_ERROR_OPERATION_FAILED", 0), 0u);
}

TEST_F(exchange, AResponseAloneDoesNotRaiseDataArrived) {
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    EXPECT_FALSE(signal_raised(t.tracker->data_arrived_signal));
}

// In an earlier write than the reply, so that the failures arrive in an
// earlier read: they are reported, and the wait goes on for the answer.
TEST_F(exchange, RefusedAndUndecodableRowsDoNotEndTheWait) {
    t.callbacks.accept = 0;
    fake_qtp_script script;
    script.before = {fake_qtp_gaze_row(1000, 1), undecodable_row()};
    script.separate_writes = true;
    t.device.set_script(OP_UNIT_INFORMATION, script);
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    expect_identity();
    EXPECT_EQ(t.callbacks.calls, std::vector<std::string>{"gaze"});
    auto dispatch = t.errors_in("parse_all_added_data");
    ASSERT_EQ(dispatch.size(), 2u);
    EXPECT_EQ(dispatch[0].message.rfind("TRACKER_ERROR_OPERATION_FAILED", 0), 0u);
    EXPECT_EQ(dispatch[1].message.rfind("TRACKER_ERROR_INTERNAL", 0), 0u);
    EXPECT_EQ(t.errors_in("process_until_response").size(), 0u);
}

TEST_F(exchange, NotificationTaggedWithTheAwaitedIdIsNotTheAnswer) {
    fake_qtp_script script;
    script.before = {notification(1040, t.tracker->transaction_id + 1)};
    t.device.set_script(OP_UNIT_INFORMATION, script);
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    expect_identity();
    EXPECT_EQ(t.callbacks.calls, std::vector<std::string>{"notification 0"});
}

TEST_F(exchange, LateAndDoubledRepliesAreIgnored) {
    fake_qtp_script late;
    late.late_previous = true;
    late.twice = true;
    late.times = 1;
    t.device.set_script(OP_UNIT_INFORMATION, late);
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    expect_identity();

    // The doubled reply arrives during the next exchange, which still waits
    // for its own id.
    t.device.set_answer(OP_CALIBRATION_GET_DATA, fake_qtp_fields{}.blob({1, 2, 3}).bytes);
    ASSERT_EQ(t.exchange(build_calibration_get_data, &response), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(validate_package(t.tracker, &response, QTP_VALUE_BLOB), TRACKER_ERROR_NO_ERROR);
}

TEST_F(exchange, ReplyAfterATimeOutIsDroppedByTheNextExchange) {
    fake_qtp_script slow;
    slow.delay_ms = 400;
    slow.times = 1;
    t.device.set_script(OP_UNIT_INFORMATION, slow);
    EXPECT_EQ(unit_information(200'000), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    EXPECT_TRUE(tracker_is_connected(t.tracker));
    EXPECT_EQ(t.errors_in("process_until_response").size(), 1u);
    t.device.set_answer(OP_CALIBRATION_GET_DATA, fake_qtp_fields{}.blob({9}).bytes);
    fake_qtp_script after_late;
    after_late.delay_ms = 500;
    t.device.set_script(OP_CALIBRATION_GET_DATA, after_late);
    ASSERT_EQ(t.exchange(build_calibration_get_data, &response), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(validate_package(t.tracker, &response, QTP_VALUE_BLOB), TRACKER_ERROR_NO_ERROR);
}

// With ids wrapped to 0 the cleared response record carries the awaited id:
// only a received answer may end the wait.
TEST_F(exchange, WrappedIdZeroStillWaitsForItsAnswer) {
    t.tracker->transaction_id = UINT32_MAX;
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.device.requests().back().transaction_id, 0u);
    expect_identity();

    t.tracker->transaction_id = UINT32_MAX;
    fake_qtp_script never;
    never.never = true;
    t.device.set_script(OP_UNIT_INFORMATION, never);
    EXPECT_EQ(unit_information(200'000), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
}

TEST_F(exchange, ReplyInOneBytePieces) {
    fake_qtp_script pieces;
    pieces.split = 1;
    pieces.before = {fake_qtp_gaze_row(5, 5)};
    t.device.set_script(OP_UNIT_INFORMATION, pieces);
    // Some thousand writes: a deadline that a loaded machine cannot miss.
    ASSERT_EQ(unit_information(60'000'000), TRACKER_ERROR_NO_ERROR);
    expect_identity();
    EXPECT_EQ(t.callbacks.calls, std::vector<std::string>{"gaze"});
}

TEST_F(exchange, ValuesStayIntactAfterLaterPackets) {
    fake_qtp_script script;
    script.after = {fake_qtp_gaze_row(1, 1), fake_qtp_gaze_row(2, 2)};
    t.device.set_script(OP_UNIT_INFORMATION, script);
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    // The rows behind the reply were parsed into the same arena after it.
    EXPECT_EQ(t.callbacks.calls.size(), 2u);
    expect_identity();

    fake_bytes small(300), large(20000);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i);
    for (const fake_bytes* blob : {&small, &large, &small, &large}) {
        t.device.set_answer(OP_CALIBRATION_GET_DATA, fake_qtp_fields{}.blob(*blob).bytes);
        fake_qtp_script rows_after;
        rows_after.after = {fake_qtp_gaze_row(4, 4)};
        t.device.set_script(OP_CALIBRATION_GET_DATA, rows_after);
        ASSERT_EQ(t.exchange(build_calibration_get_data, &response), TRACKER_ERROR_NO_ERROR);
        ASSERT_EQ(validate_package(t.tracker, &response, QTP_VALUE_BLOB), TRACKER_ERROR_NO_ERROR);
        uint64_t size;
        const uint8_t* data;
        std::memcpy(&size, response.values[0].value, sizeof size);
        std::memcpy(&data, response.values[0].value + 8, sizeof data);
        ASSERT_EQ(size, blob->size());
        EXPECT_EQ(std::memcmp(data, blob->data(), size), 0);
        EXPECT_EQ(data == t.tracker->large_blob_buffer, blob == &large);
    }
    EXPECT_EQ(t.tracker->large_blob_buffer_size, 20000u);
}

TEST_F(exchange, DeviceErrorsBecomeTheVerdictWithEveryReport) {
    const struct {
        uint32_t word;
        tracker_error_t expected;
    } cases[] = {
        {0x20000509, TRACKER_ERROR_INVALID_PARAMETER},
        {0x20000516, TRACKER_ERROR_TOO_MANY_SUBSCRIBERS},
        {0x20000500, TRACKER_ERROR_NOT_SUPPORTED},
        {0x20000508, TRACKER_ERROR_BAD_STATE},
        {0x20000407, TRACKER_ERROR_OPERATION_FAILED},
        {0x20000402, TRACKER_ERROR_INTERNAL},
        {0x2000ffff, TRACKER_ERROR_INTERNAL},
    };
    for (const auto& c : cases) {
        t.log.clear();
        fake_qtp_script refused;
        refused.protocol_error = c.word;
        t.device.set_script(OP_CALIBRATION_STOP, refused);
        EXPECT_EQ(t.exchange(build_calibration_stop, &response), c.expected) << std::hex << c.word;
        auto lines = t.log.snapshot();
        ASSERT_EQ(lines.size(), 5u) << std::hex << c.word;
        EXPECT_EQ(lines[0].tags, std::vector<std::string>{"qtp"});
        const char* functions[] = {"parse_all_added_data", "on_response_data",
                                   "process_until_response", "send_and_retrieve_response"};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i + 1].meta("Function"), functions[i]);
    }
    EXPECT_TRUE(tracker_is_connected(t.tracker));
}

TEST_F(exchange, UnreadablePacketEndsTheWait) {
    // A response whose status word is not 0: the parser cannot read it, and
    // it may have been the answer.
    fake_bytes bad_status = hex_bytes("00000052 00000000 00000000 000003FC 00000000 00000002 0001");
    fake_qtp_script never;
    never.never = true;
    t.device.set_script(OP_CALIBRATION_STOP, never);
    t.device.send(bad_status);
    EXPECT_EQ(t.exchange(build_calibration_stop, &response), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(t.errors_in("process_until_response").size(), 1u);
}

// A length word the link can never deliver, or whose payload the tracker
// cannot hold, ends the exchange as a broken link, so that the owner
// reconnects; afterwards the link serves again.
TEST_F(exchange, LengthWordsTheLinkCannotDeliverEndIt) {
    auto header = [](uint32_t length) {
        return joined(hex_bytes("00000052 00000000 00000000 000006A4 00000000"), fake_qtp_fields{}.be(length, 4).bytes);
    };
    // Each case is found broken at once, well before the request's deadline
    // (half of it is a bound for a loaded machine); the starved one, which
    // only the deadline can tell, is broken there.
    auto expect_broken_then_served = [&](int64_t timeout_us, bool at_once = true) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(unit_information(timeout_us), TRACKER_ERROR_CONNECTION_FAILED);
        if (at_once) {
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::microseconds(timeout_us / 2));
        }
        t.alloc.fail = false;
        EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 1u);
        ASSERT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
        ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
        expect_identity();
    };
    const struct {
        const char* name;
        fake_bytes before;  // ahead of the reply, in the same write
        bool no_memory;
    } cases[] = {
        {"above the parser's maximum", joined(header(0x7FFFFFF0), fake_bytes(16, 0xEE)), false},
        // Whole, with the reply behind it.
        {"no buffer for the payload", joined(header(5000), fake_bytes(5000, 0)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.log.clear();
        fake_qtp_script script;
        script.before = {c.before};
        script.times = 1;
        t.device.set_script(OP_UNIT_INFORMATION, script);
        t.alloc.fail = c.no_memory;
        expect_broken_then_served(TRACKER_DEFAULT_TIMEOUT_US);
    }

    SCOPED_TRACE("starved in the middle of a payload");
    t.log.clear();
    t.device.send(joined(header(65536), fake_bytes(100, 0xEE)));
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!qtp_parser_in_packet(t.tracker->parser) && std::chrono::steady_clock::now() < until) {
        transport_wait_object_t* link[] = {transport_client_get_wait_object(t.tracker->client)};
        transport_wait(link, 1, 50'000, nullptr);
        ASSERT_EQ(tracker_process_data(t.tracker), TRACKER_ERROR_NO_ERROR);
    }
    ASSERT_TRUE(qtp_parser_in_packet(t.tracker->parser));
    fake_qtp_script silent;
    silent.never = true;
    silent.times = 1;
    t.device.set_script(OP_UNIT_INFORMATION, silent);
    expect_broken_then_served(1'500'000, false);
}

// A large row half read when the request's deadline passes, its rest on its
// way (a slow link): the device is late, not the link broken. The row comes
// whole after, and the link serves on.
TEST_F(exchange, ARowStillOnItsWayAtTheDeadlineIsNotABrokenLink) {
    fake_qtp_fields image;
    image.row(2).column(1).s64(77).column(5).blob(fake_bytes(65'000, 0x5A));
    const fake_bytes row = fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, FAKE_QTP_STREAM_IMAGE, image.bytes);
    const size_t half = row.size() / 2;
    fake_qtp_script silent;
    silent.never = true;
    silent.times = 1;
    t.device.set_script(OP_UNIT_INFORMATION, silent);
    // Half the row 600 ms into the 1 s wait, the rest 700 ms later.
    std::thread link([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        t.device.send(fake_bytes(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(half)));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        t.device.send(fake_bytes(row.begin() + static_cast<std::ptrdiff_t>(half), row.end()));
    });
    EXPECT_EQ(unit_information(1'000'000), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    link.join();
    EXPECT_EQ(t.errors_in("process_until_response").size(), 1u);
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    expect_identity();
    EXPECT_EQ(t.callbacks.calls, std::vector<std::string>{"image"});
}

// What a device sizes stays only while it is read: a 20 MB camera image and
// a 2 MiB calibration blob leave nothing behind, a gaze row's block is kept
// for the next row, and a reconnect lets that go too.
TEST_F(exchange, PayloadsAboveTheLimitAreNotKept) { payloads_above_the_limit_are_not_kept(); }

// The same while a foreign process probes the device every 50 ms, as another
// SDK process on the machine would: it holds neither the device nor the test
// up.
TEST_F(exchange, PayloadsAboveTheLimitAreNotKeptBesideAForeignProber) {
    if (const char* why = fake_qtp_no_strangers()) GTEST_SKIP() << why;
    fake_qtp_foreign_probe probe;
    ASSERT_TRUE(probe.start(FOREIGN_QTP_PROBE_PATH));
    // A few of its rounds before the test's work begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    payloads_above_the_limit_are_not_kept();
}

void exchange::payloads_above_the_limit_are_not_kept() {
    const int connected = t.alloc.live();
    // Written by the device's stream thread while this one reads.
    t.device.set_stream_rows(FAKE_QTP_STREAM_IMAGE, [](uint64_t, int64_t stamp) {
        fake_qtp_fields image;
        image.row(2).column(1).s64(stamp).column(5).blob(fake_bytes(20'000'000, 0x5A));
        return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, FAKE_QTP_STREAM_IMAGE, image.bytes);
    });
    // Pump steps until that many rows came, a minute at most.
    auto pump_until = [&](size_t rows) {
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (t.callbacks.calls.size() < rows && std::chrono::steady_clock::now() < until) {
            transport_wait_object_t* link[] = {transport_client_get_wait_object(t.tracker->client)};
            transport_wait(link, 1, 50'000, nullptr);
            EXPECT_EQ(tracker_process_data(t.tracker), TRACKER_ERROR_NO_ERROR);
        }
    };
    t.device.send_stream_burst(FAKE_QTP_STREAM_IMAGE, 1);
    pump_until(1);
    ASSERT_EQ(t.callbacks.calls, std::vector<std::string>{"image"});
    EXPECT_EQ(t.alloc.live(), connected);

    const fake_bytes blob(2 << 20, 0x3C);
    t.device.edit_device([&](fake_qtp_device::device_state& d) { d.calibration_data = blob; });
    size_t received = 0;
    auto count = [](const void*, size_t size, void* user) { *static_cast<size_t*>(user) = size; };
    ASSERT_EQ(tracker_calibration_retrieve(t.tracker, count, &received), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(received, blob.size());
    EXPECT_EQ(t.alloc.live(), connected);

    t.device.send(fake_qtp_gaze_row(1, 1));
    pump_until(2);
    ASSERT_EQ(t.callbacks.calls.size(), 2u);
    EXPECT_EQ(t.alloc.live(), connected + 1) << "the row's block is kept";
    ASSERT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(t.alloc.live(), connected);
}

TEST_F(exchange, LinkClosedDuringTheWait) {
    fake_qtp_script close;
    close.close = true;
    t.device.set_script(OP_CALIBRATION_STOP, close);
    EXPECT_EQ(t.exchange(build_calibration_stop, &response), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(t.errors_in("process_until_response").size(), 1u);
    EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 1u);
}

TEST_F(exchange, RequestThatDidNotFitOrNoLink) {
    EXPECT_EQ(send_and_retrieve_response(t.tracker, t.tracker->send_buffer, 0, &response,
                                         TRACKER_DEFAULT_TIMEOUT_US),
              TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(t.device.requests().size(), 1u);
    EXPECT_EQ(t.log.snapshot().size(), 1u);
    EXPECT_EQ(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    t.log.clear();

    tracker_error_t verdict = TRACKER_ERROR_NO_ERROR;
    transport_client_t* client = t.tracker->client;
    t.tracker->client = nullptr;
    EXPECT_EQ(process_until_response(t.tracker, 1000, 1, &response, &verdict),
              TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(t.log.snapshot().empty());
    EXPECT_EQ(unit_information(), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(t.log.snapshot().size(), 1u);
    t.tracker->client = client;
}

TEST_F(exchange, ValidatePackageCountsAndTypes) {
    ASSERT_EQ(unit_information(), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(validate_package(t.tracker, &response, QTP_VALUE_STRING, QTP_VALUE_STRING,
                               QTP_VALUE_STRING),
              TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(validate_package(t.tracker, &response, QTP_VALUE_STRING, QTP_VALUE_STRING,
                               QTP_VALUE_U32, QTP_VALUE_STRING),
              TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(t.log.snapshot().size(), 2u);
}

// Time-out 0 (the diagnostics requests) waits past the default 3 s.
TEST_F(exchange, NoDeadlineWaitsForASlowAnswer) {
    fake_qtp_script slow;
    slow.delay_ms = 3500;
    t.device.set_script(OP_UNIT_INFORMATION, slow);
    ASSERT_EQ(unit_information(0), TRACKER_ERROR_NO_ERROR);
    expect_identity();
}

TEST(TrackerTimeouts, TableOfOperations) {
    const struct {
        uint32_t op;
        int64_t timeout_us;
    } cases[] = {{1000, 3'000'000}, {1020, 3'000'000},  {1030, 15'000'000}, {1031, 10'000'000},
                 {1032, 10'000'000}, {1070, 30'000'000}, {1071, 30'000'000}, {1100, 45'000'000},
                 {1110, 15'000'000}, {1500, 0},          {1510, 0},          {5000, 15'000'000}};
    for (const auto& c : cases) EXPECT_EQ(tracker_timeout_for_op(c.op), c.timeout_us) << c.op;
}

}  // namespace
