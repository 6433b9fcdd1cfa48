// Device information and the stream catalogue against the fake device's
// model: text cuts, stream id maps both ways, the request bytes, answers of
// the wrong shape and missing outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tracker_fixtures.h"

namespace {

struct info : ::testing::Test {
    connected_tracker t;

    // An ASSERT in SetUp stops the test before its body runs whenever connect returns anything but
    // TRACKER_ERROR_NO_ERROR.
    void SetUp() override { ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR); }

    // The requests after the version request.
    std::vector<fake_qtp_request> operation_requests() {
        // Takes the fake device's whole request log and drops its first entry unchecked. Slicing
        // from begin() + 1 relies on connect in SetUp having recorded at least that one request.
        auto all = t.device.requests();
        return std::vector<fake_qtp_request>(all.begin() + 1, all.end());
    }
};

// Collects every stream type the client reports. The captureless lambda converts to the plain
// function pointer the C call takes, and the vector travels as the user pointer. The status goes
// out through result, so a test can check an empty list and the error separately.
std::vector<tracker_stream_type_t> stream_types(tracker_t* tracker, tracker_error_t* result) {
    std::vector<tracker_stream_type_t> got;
    *result = tracker_enumerate_stream_types(
        tracker,
        [](const tracker_stream_type_t* type, void* user) {
            static_cast<std::vector<tracker_stream_type_t>*>(user)->push_back(*type);
        },
        &got);
    return got;
}

// Same collection scheme as stream_types, for the columns of one stream id. Each record is copied
// into the vector during the callback.
std::vector<tracker_stream_type_column_t> columns(tracker_t* tracker, tracker_stream_id_t id,
                                                  tracker_error_t* result) {
    std::vector<tracker_stream_type_column_t> got;
    *result = tracker_enumerate_stream_type_columns(
        tracker, id,
        [](const tracker_stream_type_column_t* column, void* user) {
            static_cast<std::vector<tracker_stream_type_column_t>*>(user)->push_back(*column);
        },
        &got);
    return got;
}

// Every byte of the field: the text, then zeros to its end.
void expect_field(const char* field, size_t width, const std::string& text) {
    // The text must be strictly shorter than the field, so at least one terminator byte is left. A
    // failed ASSERT returns only from this helper, but gtest still marks the test failed.
    ASSERT_LT(text.size(), width);
    EXPECT_EQ(std::string(field, text.size()), text);
    // Each trailing byte must be zero. This catches bytes left over from a caller's fill pattern,
    // not only a missing terminator.
    for (size_t i = text.size(); i < width; ++i) ASSERT_EQ(field[i], '\0') << "byte " << i;
}

TEST_F(info, DeviceInfoTextsAreCutToTheirFieldsAndZeroFilled) {
    // 200 characters against the 128-byte serial field: only the first 127 are kept, followed by
    // one zero.
    const std::string long_serial(200, 's');
    // Exactly 64 characters for a 64-byte field. The final 'M' must be the character dropped, so
    // the cut keeps the leading 63 and leaves room for the terminator.
    const std::string model_64 = std::string(63, 'm') + "M";
    // The 127-character firmware text fits its 128-byte field exactly, so it passes through
    // without a cut.
    t.device.set_identity({long_serial, model_64, "gen", std::string(127, 'f')});
    tracker_device_info_t record;
    // Filling with 0x5A means any byte the call fails to write shows up as nonzero in
    // expect_field.
    std::memset(&record, 0x5A, sizeof record);
    ASSERT_EQ(tracker_get_device_info(t.tracker, &record), TRACKER_ERROR_NO_ERROR);
    expect_field(record.serial_number, 128, std::string(127, 's'));
    expect_field(record.model, 64, std::string(63, 'm'));
    expect_field(record.generation, 64, "gen");
    expect_field(record.firmware_version, 128, std::string(127, 'f'));

    auto requests = operation_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].op_code, 1420u);
    // The only operation after connect carries transaction id 2 and an empty payload.
    EXPECT_EQ(requests[0].transaction_id, 2u);
    EXPECT_TRUE(requests[0].payload.empty());
    // Cutting an over-long text is silent: nothing is logged.
    EXPECT_TRUE(t.log.snapshot().empty());
}

TEST_F(info, StreamTypesMapProtocolTypesToIdsAndCutTheirTexts) {
    // Protocol type 1280 is 0x500 and 1284 is 0x504, the same wire ids the column requests below
    // carry for gaze and presence. 1299 matches no id but must still be reported.
    t.device.set_stream_types({
        {1280, "Gaze", "gaze data", 11},
        {1283, "Four", "protocol type 4", 12},
        {1284, "Presence", std::string(70, 'd'), 13},
        {1288, std::string(64, 'n'), "collection", 14},
        {1299, "Unknown", "no protocol type", 15},
    });
    // Rows follow the device's order. The value passes through unchanged while the protocol type
    // becomes a stream id, e.g. 1283 gives 13 and 1288 gives 11, and 1299 gives 0. The
    // 70-character description and 64-character name both come back as 63 characters.
    const struct {
        uint32_t id;
        uint32_t value;
        std::string name;
        std::string description;
    } expected[] = {
        {1, 11, "Gaze", "gaze data"},
        {13, 12, "Four", "protocol type 4"},
        {4, 13, "Presence", std::string(63, 'd')},
        {11, 14, std::string(63, 'n'), "collection"},
        {0, 15, "Unknown", "no protocol type"},
    };
    tracker_error_t result;
    auto got = stream_types(t.tracker, &result);
    ASSERT_EQ(result, TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].stream_id, expected[i].id) << i;
        EXPECT_EQ(got[i].value, expected[i].value) << i;
        expect_field(got[i].name, 64, expected[i].name);
        expect_field(got[i].description, 64, expected[i].description);
    }
    // The catalogue is read with op code 1200 as the first request after connect.
    EXPECT_EQ(operation_requests().at(0).op_code, 1200u);
}

TEST_F(info, EmptyStreamTypeListCallsNobody) {
    // An empty list still succeeds and the callback is never invoked.
    t.device.set_stream_types({});
    tracker_error_t result;
    EXPECT_TRUE(stream_types(t.tracker, &result).empty());
    EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);
}

TEST_F(info, ColumnRequestsCarryTheWireStreamOfTheId) {
    const struct {
        tracker_stream_id_t id;
        const char* payload;  // status word, then the wire stream id
    } cases[] = {
        {TRACKER_STREAM_ID_GAZE, "0000 02 00000004 00000500"},
        {TRACKER_STREAM_ID_PRESENCE, "0000 02 00000004 00000504"},
        {static_cast<tracker_stream_id_t>(10), "0000 02 00000004 00000000"},
        {TRACKER_STREAM_ID_OTHER, "0000 02 00000004 00000000"},
    };
    // Every call appends a request, so back() is the one this iteration sent. Ids without a wire
    // stream, here 10 and TRACKER_STREAM_ID_OTHER, send wire id 0 and still succeed.
    for (const auto& c : cases) {
        tracker_error_t result;
        columns(t.tracker, c.id, &result);
        EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR) << c.id;
        auto requests = operation_requests();
        EXPECT_EQ(requests.back().op_code, 1210u);
        // Both sides go through hex_string so a mismatch prints as readable hex.
        EXPECT_EQ(hex_string(requests.back().payload), hex_string(hex_bytes(c.payload))) << c.id;
    }
}

TEST_F(info, ColumnsArriveInOrderWithTheirValues) {
    // The columns are set on wire stream 1284, which TRACKER_STREAM_ID_PRESENCE maps to. The
    // 80-character description must come back as 63 characters, and 0xFFFFFFFF shows that value_1
    // keeps all 32 bits.
    t.device.set_columns(1284, {{7, "timestamp", std::string(80, 'x'), 1, 2},
                                {3, std::string(63, 'p'), "presence", 0xFFFFFFFF, 4}});
    tracker_error_t result;
    auto got = columns(t.tracker, TRACKER_STREAM_ID_PRESENCE, &result);
    ASSERT_EQ(result, TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(got.size(), 2u);
    // Records keep the device's order rather than being sorted by column_id: 7 comes before 3.
    EXPECT_EQ(got[0].column_id, 7u);
    EXPECT_EQ(got[0].value_1, 1u);
    EXPECT_EQ(got[0].value_2, 2u);
    expect_field(got[0].name, 64, "timestamp");
    expect_field(got[0].description, 64, std::string(63, 'x'));
    EXPECT_EQ(got[1].column_id, 3u);
    EXPECT_EQ(got[1].value_1, 0xFFFFFFFFu);
    expect_field(got[1].name, 64, std::string(63, 'p'));

    // A stream the device lists no columns for.
    EXPECT_TRUE(columns(t.tracker, TRACKER_STREAM_ID_WEARABLE, &result).empty());
    EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);
}

TEST_F(info, EyeOpennessColumnsFollowTheModel) {
    // Sends a fresh column request on each call, so the lists before and after the switch come
    // from separate exchanges.
    auto column_ids = [&] {
        tracker_error_t result;
        std::vector<uint32_t> ids;
        for (const auto& c : columns(t.tracker, TRACKER_STREAM_ID_GAZE, &result))
            ids.push_back(c.column_id);
        EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);
        return ids;
    };
    EXPECT_EQ(column_ids(), fake_qtp_gaze_column_ids());
    t.device.set_eye_openness_columns(false);
    auto without = column_ids();
    // Turning eye openness off drops exactly four columns, and no remaining id lies in 41 to 44.
    EXPECT_EQ(without.size(), fake_qtp_gaze_column_ids().size() - 4);
    for (uint32_t id : without) EXPECT_TRUE(id < 41 || id > 44) << id;
}

// The awaited id, but the answer of another op: one string.
TEST_F(info, AnswerOfAnotherShapeTouchesNothing) {
    // Each of the three ops is answered with reply op 1700 and a single string field, a shape none
    // of them accepts.
    fake_qtp_script other;
    other.reply_op = 1700;
    other.wrong_fields = true;
    other.fields = fake_qtp_fields{}.str("x").bytes;
    for (uint32_t op : {1420u, 1200u, 1210u}) t.device.set_script(op, other);

    tracker_device_info_t record;
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(tracker_get_device_info(t.tracker, &record), TRACKER_ERROR_INTERNAL);
    // Every byte must still be 0x5A: the answer is rejected before any field of the record is
    // written.
    for (size_t i = 0; i < sizeof record; ++i)
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&record)[i], 0x5A) << i;
    // The mismatch is logged once where the package types are checked and once more by the
    // operation that made the call.
    EXPECT_EQ(t.errors_in("validate_package_types").size(), 1u);
    EXPECT_EQ(t.errors_in("tracker_get_device_info").size(), 1u);

    tracker_error_t result;
    // The same wrong answer makes both enumerations fail with TRACKER_ERROR_INTERNAL without
    // calling back.
    EXPECT_TRUE(stream_types(t.tracker, &result).empty());
    EXPECT_EQ(result, TRACKER_ERROR_INTERNAL);
    EXPECT_TRUE(columns(t.tracker, TRACKER_STREAM_ID_GAZE, &result).empty());
    EXPECT_EQ(result, TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(t.errors_in("tracker_enumerate_stream_types").size(), 1u);
    EXPECT_EQ(t.errors_in("tracker_enumerate_stream_type_columns").size(), 1u);
}

TEST_F(info, FailedExchangeIsReportedAgainByTheOperation) {
    fake_qtp_script failing;
    // Per this test, a protocol error on op 1420 surfaces from the operation as
    // TRACKER_ERROR_NOT_SUPPORTED.
    failing.protocol_error = 0x20000500;
    t.device.set_script(1420, failing);
    tracker_device_info_t record{};
    tracker_error_t result = tracker_get_device_info(t.tracker, &record);
    EXPECT_EQ(result, TRACKER_ERROR_NOT_SUPPORTED);
    auto again = t.errors_in("tracker_get_device_info");
    ASSERT_EQ(again.size(), 1u);
    // rfind at position 0 is a prefix test: the operation's log line must begin with the text for
    // its own result code.
    EXPECT_EQ(again[0].message.rfind(tracker_string_from_error(result), 0), 0u);
    // The exchange layer logs the failure as well, so it appears once at each level.
    EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 1u);
}

TEST_F(info, MissingOutputsAreInternalErrorsAndSendNothing) {
    const struct {
        const char* function;
        // Captureless lambdas fill the function pointers, letting one loop drive every call with a
        // null output.
        tracker_error_t (*call)(tracker_t*);
    } cases[] = {
        {"tracker_get_device_info",
         [](tracker_t* tr) { return tracker_get_device_info(tr, nullptr); }},
        {"tracker_enumerate_stream_types",
         [](tracker_t* tr) { return tracker_enumerate_stream_types(tr, nullptr, nullptr); }},
        {"tracker_enumerate_stream_type_columns",
         [](tracker_t* tr) {
             return tracker_enumerate_stream_type_columns(tr, TRACKER_STREAM_ID_GAZE, nullptr,
                                                          nullptr);
         }},
        {"tracker_get_protocol_version",
         [](tracker_t* tr) { return tracker_get_protocol_version(tr, nullptr); }},
    };
    for (const auto& c : cases) {
        // Clearing before each case holds every call to exactly one log line, tagged with its own
        // function name.
        t.log.clear();
        EXPECT_EQ(c.call(t.tracker), TRACKER_ERROR_INTERNAL) << c.function;
        auto lines = t.log.snapshot();
        ASSERT_EQ(lines.size(), 1u) << c.function;
        EXPECT_EQ(lines[0].meta("Function"), c.function);
    }
    // After all four cases, none of the calls with null outputs has reached the device.
    EXPECT_TRUE(operation_requests().empty());
}

TEST_F(info, ProtocolVersionTakesNoLock) {
    // Held by another thread: the version still answers at once.
    sif_mutex_lock(t.tracker->mutex);
    uint32_t version = 0;
    EXPECT_EQ(tracker_get_protocol_version(t.tracker, &version), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(version, 0x10008u);
    // Released so the fixture can use the tracker again when it tears down.
    sif_mutex_unlock(t.tracker->mutex);
}

}  // namespace
