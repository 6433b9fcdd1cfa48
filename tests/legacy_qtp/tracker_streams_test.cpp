// Stream subscriptions and the device's rows and notifications end to end:
// a tracker connected to the fake device over a real socket, pumped on the
// test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "decoder_rows.h"
#include "tracker_fixtures.h"

namespace {

using namespace std::chrono_literals;

// A stream's start and stop operations and the id the device sees for it in requests and rows.
struct stream_case {
    const char* name;
    tracker_error_t (*start)(tracker_t*);
    tracker_error_t (*stop)(tracker_t*);
    uint32_t wire_id;
};

// The tests go through this table in order, so image_collection, the last entry, is the last
// record seen by EachStreamReachesItsCallbackAfterItsStart.
const stream_case kStreams[] = {
    {"gaze", tracker_gaze_start, tracker_gaze_stop, 1280},
    {"image", tracker_image_start, tracker_image_stop, 1281},
    {"clean_ir", tracker_clean_ir_start, tracker_clean_ir_stop, 1282},
    {"presence", tracker_presence_start, tracker_presence_stop, 1284},
    {"wearable", tracker_wearable_start, tracker_wearable_stop, 1285},
    {"custom", tracker_custom_stream_start, tracker_custom_stream_stop, 6000},
    {"diagnostics_image", tracker_diagnostics_image_start, tracker_diagnostics_image_stop, 1286},
    {"digital_syncport", tracker_digital_syncport_data_start, tracker_digital_syncport_data_stop,
     1287},
    {"image_collection", tracker_image_collection_start, tracker_image_collection_stop, 1288},
};

// Eight uppercase hex digits, most significant first, so in hex_bytes the id becomes four
// big-endian bytes: 1280 gives "00000500".
std::string be32(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// seen is installed in the tracker's config during setup, so every stream callback is counted in
// seen.calls and the last record is kept.
struct streams : ::testing::Test {
    connected_tracker t;
    captured_record seen;

    void SetUp() override {
        ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
        seen.install(t.tracker->config);
    }
    // The client's wait object; pump_until waits on it before each processing step.
    transport_wait_object_t* link() { return transport_client_get_wait_object(t.tracker->client); }
    // Pump steps on this thread until done() or 20 s.
    bool pump_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // Each step waits on the link with a bound of 50'000, then processes whatever arrived, so
        // the loop also moves forward when nothing comes.
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            transport_wait_object_t* objects[] = {link()};
            transport_wait(objects, 1, 50'000, nullptr);
            tracker_process_data(t.tracker);
        }
        // Checked once more, so a condition reached on the last step before the deadline still
        // counts.
        return done();
    }
    // The device's recorded requests with this op code, in the order they came, including those
    // from earlier loop passes.
    std::vector<fake_qtp_request> requests_with(uint32_t op_code) {
        std::vector<fake_qtp_request> found;
        for (const fake_qtp_request& r : t.device.requests())
            if (r.op_code == op_code) found.push_back(r);
        return found;
    }
};

TEST_F(streams, StartAndStopSendTheWireStreamIdWithAnEmptyColumnList) {
    for (const stream_case& s : kStreams) {
        SCOPED_TRACE(s.name);
        // Each call sends one request and takes the next transaction id, so start gets before + 1
        // and stop gets before + 2.
        uint32_t before = t.tracker->transaction_id;
        ASSERT_EQ(s.start(t.tracker), TRACKER_ERROR_NO_ERROR);
        ASSERT_EQ(s.stop(t.tracker), TRACKER_ERROR_NO_ERROR);
        // back() picks this pass's request, because the device keeps every request from earlier
        // streams.
        auto starts = requests_with(1220);
        auto stops = requests_with(1230);
        ASSERT_FALSE(starts.empty());
        ASSERT_FALSE(stops.empty());
        EXPECT_EQ(starts.back().transaction_id, before + 1);
        EXPECT_EQ(stops.back().transaction_id, before + 2);
        // The start payload is the stop payload followed by an empty column list; the wire id goes
        // in as four big-endian bytes.
        EXPECT_EQ(hex_string(starts.back().payload),
                  hex_string(hex_bytes("0000 02 00000004" + be32(s.wire_id) + "17 00000004 00000000")));
        EXPECT_EQ(hex_string(stops.back().payload),
                  hex_string(hex_bytes("0000 02 00000004" + be32(s.wire_id))));
    }
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(streams, NothingIsRememberedAndTheDeviceDecides) {
    // A start goes out even with no gaze callback set.
    t.tracker->config.gaze_callback = nullptr;
    ASSERT_EQ(tracker_gaze_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    // The tracker keeps no subscription state: a second start and a stop of a stream never started
    // each send a request.
    ASSERT_EQ(tracker_gaze_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_presence_stop(t.tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(requests_with(1220).size(), 2u);
    EXPECT_EQ(requests_with(1230).size(), 1u);

    fake_qtp_script refuse;
    refuse.protocol_error = 0x20000500;  // a protocol error in the reply
    t.device.set_script(1220, refuse);
    // With the start's reply carrying a protocol error, the result is the one
    // tracker_error_from_parser_result maps 9 to.
    tracker_error_t refused = tracker_wearable_start(t.tracker);
    EXPECT_NE(refused, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(refused, tracker_error_from_parser_result(9));
    // Reported by the exchange, not again by the operation.
    EXPECT_TRUE(t.errors_in("tracker_wearable_start").empty());
    EXPECT_TRUE(t.errors_in("subscribe").empty());

    fake_qtp_script silent;
    // The device never answers stop requests from here on.
    silent.never = true;
    t.device.set_script(1230, silent);
    EXPECT_EQ(tracker_custom_stream_stop(t.tracker), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);

    // With the device gone and the reconnect refused, both a stop and a start fail as
    // CONNECTION_FAILED.
    t.device.stop();
    ASSERT_NE(tracker_reconnect(t.tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_gaze_stop(t.tracker), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker_image_collection_start(t.tracker), TRACKER_ERROR_CONNECTION_FAILED);
}

// Every stream, after its start, with every column of its table.
TEST_F(streams, EachStreamReachesItsCallbackAfterItsStart) {
    // Rows are stamped from 5'000'000, one step apart; the gaze burst test shows the second
    // argument is the step between rows.
    t.device.set_stream_clock(5'000'000, 1);
    for (const stream_case& s : kStreams) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.start(t.tracker), TRACKER_ERROR_NO_ERROR);
        // The burst is sent only after the device has marked the stream running.
        ASSERT_TRUE(t.device.wait_for_stream(s.wire_id, true));
        // Reset for each stream, so each pass waits for exactly its own one row.
        seen.calls = 0;
        t.device.send_stream_burst(s.wire_id, 1);
        ASSERT_TRUE(pump_until([&] { return seen.calls == 1; }));
        ASSERT_EQ(s.stop(t.tracker), TRACKER_ERROR_NO_ERROR);
        // After the stop, the device no longer has the stream running.
        EXPECT_FALSE(t.device.stream_running(s.wire_id));
    }
    // The last record of each kind was checked as it came; spot-check the
    // wire forms that differ most: the image collection's lists and pixels.
    auto c = seen.as<tracker_image_collection_t>();
    EXPECT_EQ(c.region_group_count, 2u);
    EXPECT_EQ(c.region_groups[1].value_1, 0u + 8 + 1);
    EXPECT_EQ(c.region_groups[1].value_3, 10.0f);
    EXPECT_EQ(c.led_configuration_count, 2u);
    EXPECT_EQ(c.led_configurations[0].value_2, 15u);
    EXPECT_EQ(c.led_configurations[1].value_4, 15.0f);
    EXPECT_EQ(c.column_13, 13u);
    EXPECT_EQ(c.data_size, 16u);
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(streams, WearableRowsTravelAsPointsOfFixedPointNumbers) {
    ASSERT_EQ(tracker_wearable_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    // Rows built from seed 100; the expected floats show each field as the seed plus its column
    // number and its index.
    t.device.set_stream_rows(1285, [](uint64_t, int64_t stamp) {
        return fake_qtp_stream_row(1285, stamp, 100);
    });
    t.device.send_stream_burst(1285, 1);
    ASSERT_TRUE(pump_until([&] { return seen.calls == 1; }));
    auto w = seen.as<tracker_wearable_data_t>();
    EXPECT_EQ(w.eye[1].point3d_2[0], 110.0f);
    EXPECT_EQ(w.eye[1].point3d_2[2], 112.0f);
    EXPECT_EQ(w.eye[0].point2d[1], 117.0f);
    EXPECT_EQ(w.column_20.present, 1);
    EXPECT_EQ(w.column_20.validity, 121u);
    EXPECT_EQ(w.column_18.point[0], 118.0f);
    EXPECT_EQ(w.column_15, 115u);
    EXPECT_EQ(w.column_14, 114u);
}

struct gaze_log {
    std::vector<tracker_gaze_data_t> rows;
    // Copies each row, because only the pointer's target during the call is used.
    static int take(void* user, const tracker_gaze_data_t* row) {
        static_cast<gaze_log*>(user)->rows.push_back(*row);
        return 1;
    }
};

TEST_F(streams, BurstOfFullGazeRowsArrivesCompleteAndInOrder) {
    constexpr size_t kRows = 5000;
    gaze_log got;
    t.tracker->config.user_data = &got;
    t.tracker->config.gaze_callback = gaze_log::take;
    // With rows stamped from 1'000'000 in steps of 1000, row i is stamped 1'000'000 + 1000 × i;
    // for example, row 3 is stamped 1'003'000.
    t.device.set_stream_clock(1'000'000, 1000);
    ASSERT_EQ(tracker_gaze_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    t.device.send_stream_burst(FAKE_QTP_STREAM_GAZE, kRows);
    // Waits for at least kRows and then checks for exactly kRows, so both a lost row and an extra
    // row fail.
    ASSERT_TRUE(pump_until([&] { return got.rows.size() >= kRows; })) << got.rows.size();
    ASSERT_EQ(got.rows.size(), kRows);
    // ASSERT stops at the first row that is out of order or wrong, and prints its index.
    for (size_t i = 0; i < kRows; ++i) {
        const tracker_gaze_data_t& g = got.rows[i];
        ASSERT_EQ(g.timestamp_us, 1'000'000 + static_cast<int64_t>(i) * 1000) << i;
        uint32_t seed = static_cast<uint32_t>(i);
        ASSERT_EQ(g.eye[1].gaze_point[1], static_cast<float>(seed + 11 + 1)) << i;
        ASSERT_EQ(g.eye_openness[1].validity, seed + 44) << i;
        ASSERT_EQ(g.column_24.value[2], static_cast<float>(seed + 24 + 2)) << i;
    }
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(streams, LargeImageRowAcrossManyReads) {
    // 307200 bytes, far more than one read, so the row has to be put together across many reads.
    constexpr size_t kSize = 300 * 1024;
    struct image_seen {
        int calls = 0;
        uint64_t size = 0;
        bool bytes_match = false;
    } got;
    t.tracker->config.user_data = &got;
    t.tracker->config.image_callback = [](void* u, const tracker_image_t* record, const void* pixels) {
        auto* g = static_cast<image_seen*>(u);
        ++g->calls;
        g->size = record->data_size;
        const auto* p = static_cast<const uint8_t*>(pixels);
        g->bytes_match = true;
        // Pixel byte i must be (7 + i) mod 256, from seed 7; bytes_match is reset on each call, so
        // the last of the two rows decides it.
        for (size_t i = 0; i < record->data_size; ++i)
            if (p[i] != static_cast<uint8_t>(7 + i)) g->bytes_match = false;
        return 1;
    };
    t.device.set_stream_rows(1281, [](uint64_t, int64_t stamp) {
        return fake_qtp_stream_row(1281, stamp, 7, kSize);
    });
    ASSERT_EQ(tracker_image_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    t.device.send_stream_burst(1281, 2);
    ASSERT_TRUE(pump_until([&] { return got.calls == 2; }));
    EXPECT_EQ(got.size, kSize);
    EXPECT_TRUE(got.bytes_match);
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(streams, RowsSentBeforeTheStartsReplyAreDeliveredDuringIt) {
    fake_qtp_script early;
    // The device writes these two rows before it replies to the start.
    early.before = {fake_qtp_stream_row(1284, 10, 1), fake_qtp_stream_row(1284, 20, 2)};
    t.device.set_script(1220, early);
    ASSERT_EQ(tracker_presence_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    // Both rows reach the callback while the start waits for its reply, with no pumping, and the
    // later row arrives last.
    EXPECT_EQ(seen.calls, 2);
    auto p = seen.as<tracker_presence_data_t>();
    EXPECT_EQ(p.timestamp_us, 20);
    EXPECT_EQ(p.presence, 4);
}

TEST_F(streams, PacedRowsFlowFromTheStartUntilTheStop) {
    t.device.set_stream_rate(1287, 500);
    ASSERT_EQ(tracker_digital_syncport_data_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    // Waits for 20 rows, so the paced rows are known to be flowing before the stop.
    ASSERT_TRUE(pump_until([&] { return seen.calls >= 20; }));
    ASSERT_EQ(tracker_digital_syncport_data_stop(t.tracker), TRACKER_ERROR_NO_ERROR);
    // Read after the stop, this is the device's final count, and the second pump waits until every
    // row it wrote has arrived.
    uint64_t written = t.device.rows_written(1287);
    ASSERT_TRUE(pump_until([&] { return static_cast<uint64_t>(seen.calls) == written; }));
    auto s = seen.as<tracker_digital_syncport_data_t>();
    // Rows are seeded by their index from 0, so the last row written has seed written - 1.
    uint32_t seed = static_cast<uint32_t>(written - 1);
    EXPECT_EQ(s.column_3, seed + 3);
    EXPECT_EQ(s.column_2, seed + 2u);
}

// ---- Notifications from the device --------------------------------------------------

struct notification_log {
    std::vector<tracker_notification_t> seen;
    static int take(void* user, const tracker_notification_t* n) {
        static_cast<notification_log*>(user)->seen.push_back(*n);
        return 1;
    }
};

TEST_F(streams, NotificationsArriveTyped) {
    notification_log got;
    t.tracker->config.user_data = &got;
    t.tracker->config.notification_callback = notification_log::take;
    // Each case holds the notification's op code, its field bytes, and the type and value_kind
    // expected.
    const uint64_t one = 1ull << 42;  // 1.0 in the wire's 22.42 form
    struct {
        uint32_t op;
        fake_bytes fields;
        uint32_t type;
        uint32_t kind;
    } cases[] = {
        {1040, {}, 0, 2},
        {1050, {}, 1, 2},
        {1271, {}, 3, 2},
        {1272, {}, 4, 2},
        {1410, {}, 5, 0},
        {1450, fake_qtp_fields{}.point3d(one, 2 * one, 3 * one).point3d(0, 0, 0).point3d(one, one, one).bytes, 6, 3},
        {1640, fake_qtp_fields{}.f16(60u << 16).bytes, 7, 1},
        {1680, fake_qtp_fields{}.prolog(11000, 2).u32(3).u32(90).bytes, 7, 1},
        {3020, {}, 8, 2},
        {3030, {}, 9, 2},
        {3110, fake_qtp_fields{}.u32(0).bytes, 10, 2},
        {3110, fake_qtp_fields{}.u32(1).bytes, 11, 2},
        {3180, fake_qtp_fields{}.u32(0).bytes, 12, 5},
        {3220, fake_qtp_fields{}.u32(77).bytes, 13, 4},
        {3200, fake_qtp_fields{}.str("fault").bytes, 14, 6},
        {3210, fake_qtp_fields{}.str("warning").bytes, 15, 6},
        {3330, fake_qtp_fields{}.str("face").bytes, 16, 6},
    };
    // Sent in the order of cases, and checked in that order, index for index.
    for (const auto& c : cases) t.device.send_notification(c.op, c.fields);
    ASSERT_TRUE(pump_until([&] { return got.seen.size() >= std::size(cases); }));
    ASSERT_EQ(got.seen.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].op);
        EXPECT_EQ(got.seen[i].type, cases[i].type);
        EXPECT_EQ(got.seen[i].value_kind, cases[i].kind);
    }
    // Index 5 is the 1450 case: the 22.42 points come through as 2.0 and 1.0.
    EXPECT_EQ(got.seen[5].value.points[0][1], 2.0f);
    EXPECT_EQ(got.seen[5].value.points[2][2], 1.0f);
    // Index 6: 60u << 16 comes through as 60.0, so this field is read with 16 fraction bits.
    EXPECT_EQ(got.seen[6].value.float_value, 60.0f);
    EXPECT_EQ(got.seen[7].value.float_value, 90.0f);
    // 3110 with 1 gives type 11 and bool_value 1, while with 0 it gives type 10.
    EXPECT_EQ(got.seen[11].value.bool_value, 1);
    EXPECT_EQ(got.seen[12].value.eye, 3u);
    EXPECT_EQ(got.seen[13].value.uint_value, 77u);
    EXPECT_STREQ(got.seen[16].value.text, "face");
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(streams, MalformedAndUnknownNotificationsDeliverNothing) {
    notification_log got;
    t.tracker->config.user_data = &got;
    t.tracker->config.notification_callback = notification_log::take;
    // Six notifications are sent, and only the long warning is expected to arrive.
    t.device.send_notification(1240, fake_qtp_fields{}.u32(1).bytes);  // nobody takes it
    t.device.send_notification(4242, fake_qtp_fields{}.u32(1).bytes);  // unknown operation
    t.device.send_notification(3110, fake_qtp_fields{}.u32(2).bytes);  // no such pause state
    t.device.send_notification(3200, fake_qtp_fields{}.u32(0x41414141).bytes);  // a number, not text
    t.device.send_notification(1450, fake_qtp_fields{}.u32(1).bytes);  // no points
    std::string long_text(600, 'w');
    t.device.send_notification(3210, fake_qtp_fields{}.str(long_text).bytes);
    // The warning is the last one sent, so once it arrives the ones before it have been handled.
    ASSERT_TRUE(pump_until([&] { return !got.seen.empty(); }));
    ASSERT_EQ(got.seen.size(), 1u);
    EXPECT_EQ(got.seen[0].type, TRACKER_NOTIFICATION_TYPE_WARNINGS);
    // 600 characters arrive cut to 511.
    EXPECT_EQ(std::string(got.seen[0].value.text), std::string(511, 'w'));
    // Three refused, each reported once by the dispatch; the dropped ones not.
    auto reports = t.errors_in("parse_all_added_data");
    ASSERT_EQ(reports.size(), 3u);
    for (const recorded_log_line& line : reports)
        EXPECT_EQ(line.message.rfind("TRACKER_ERROR_INTERNAL", 0), 0u) << line.message;
}

}  // namespace
