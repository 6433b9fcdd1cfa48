// The device operations of display area and lens, calibration, frequencies,
// track box and mounting and device state, as tables over all of them:
// version gates, argument checks and their order, the requests on the wire
// (read back with the field decoders), and answers of the wrong shape.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sbuff.h"
#include "tracker_fixtures.h"
#include "tree.h"

namespace {

using call_t = std::function<tracker_error_t(tracker_t*)>;

// Fixture for every test here: each test gets its own connected tracker, a fake device that
// records every request it receives, and a log. SetUp must succeed before any case runs.
// negotiated() then overwrites the version agreed at connect, so one connection can be driven
// through every version gate in turn.
struct device_ops : ::testing::Test {
    // Bundles the tracker under test, the fake device that answers it, and the captured log. The
    // tests reach these as t.tracker, t.device and t.log, and query them with t.errors_in.
    connected_tracker t;

    // This is an ASSERT inside SetUp, so a failed connect ends the test before its body runs. No
    // case is ever judged against a tracker that is not connected.
    void SetUp() override { ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR); }

    // Pretends the device chose this version at connect.
    void negotiated(uint32_t version) { t.tracker->protocol_version = version; }

    // Returns every recorded request except the first. The tests use it after connect, so an empty
    // result means none of the test's own calls reached the device.
    std::vector<fake_qtp_request> operation_requests() {
        // Copies the whole request history. The copy means the slice below does not depend on
        // later traffic.
        auto all = t.device.requests();
        return std::vector<fake_qtp_request>(all.begin() + 1, all.end());
    }
    // The fields of the last request, after its status word.
    fake_qtp_request last_request() { return t.device.requests().back(); }
};

// Output records that any row may write into.
struct outputs {
    // Filled by the display area reads, and also handed to tracker_set_display_area as its input.
    tracker_display_area_t area{};
    // Serves as both the lens reads' output and the lens setter's input.
    tracker_lens_configuration_t lenses{};
    // Shared by both writable queries and by tracker_get_frequencies, which writes its first value
    // here.
    uint32_t u32 = 0;
    // The second output of tracker_get_frequencies.
    uint32_t u32_b = 0;
    float rate = 0;
    // Written by the per-eye calibration calls and by tracker_get_enabled_eye.
    tracker_enabled_eye_t eye{};
    tracker_track_box_t box{};
    tracker_geometry_mounting_t mounting{};
    tracker_device_properties_t properties{};
    tracker_device_status_t status{};
    tracker_capabilities_t capabilities{};
    // Sized to the full configuration value area that tracker_get_configuration_key fills.
    unsigned char value[TRACKER_CONFIGURATION_VALUE_SIZE] = {};
    // Only the count_* receivers increment this field. Because it lives inside the poisoned
    // record, a byte comparison of the record also proves that no receiver ran.
    int receiver_calls = 0;
};

// Kept at namespace scope so the captureless lambdas in the tables can name it. It outlives each
// test, so any test that compares its bytes poisons it first.
outputs out;

// Each receiver casts its user pointer back to outputs. Callers must therefore pass &out, which
// every row does. The receivers only count their calls and ignore the values.
void count_blob(const void*, size_t, void* user) { ++static_cast<outputs*>(user)->receiver_calls; }
void count_pair(uint32_t, uint32_t, void* user) { ++static_cast<outputs*>(user)->receiver_calls; }
void count_rate(float, void* user) { ++static_cast<outputs*>(user)->receiver_calls; }

// Four bytes of calibration data for tracker_calibration_apply. The rows pass sizeof kBlob, which
// is 4, as the length.
const unsigned char kBlob[4] = {1, 2, 3, 4};

// ---- Version gates ----------------------------------------------------------------

TEST_F(device_ops, EachGateRefusesAtItsVersionAndSendsOneAbove) {
    // Each row gives the highest version that must still refuse the call (gate) and the op code
    // the call must send one version above it. For example, lens get refuses at 0x10003 and sends
    // 1480 at 0x10004.
    const struct {
        const char* name;
        uint32_t gate;
        uint32_t op_code;
        call_t call;
    } cases[] = {
        {"display area writable", 0x10000, 1460,
         [](tracker_t* tr) { return tracker_display_area_writable(tr, &out.u32); }},
        {"lens get", 0x10003, 1480,
         [](tracker_t* tr) { return tracker_get_lens_configuration(tr, &out.lenses); }},
        {"lens set", 0x10003, 1470,
         [](tracker_t* tr) { return tracker_set_lens_configuration(tr, &out.lenses); }},
        {"lens writable", 0x10003, 1485,
         [](tracker_t* tr) { return tracker_lens_configuration_writable(tr, &out.u32); }},
        {"add point 3d", 0x10003, 1031,
         [](tracker_t* tr) { return tracker_calibration_add_point_3d(tr, 0.5f, 0.5f, 600.0f); }},
        {"remove point 3d", 0x10003, 1081,
         [](tracker_t* tr) { return tracker_calibration_remove_point_3d(tr, 0.5f, 0.5f, 600.0f); }},
        {"add point per eye", 0x10007, 1032,
         [](tracker_t* tr) {
             // Asks for the first eye and passes out.eye so that the eye output is non-null and
             // only the gate decides the result.
             return tracker_calibration_add_point_per_eye(tr, 0.5f, 0.5f, TRACKER_ENABLED_EYE_FIRST,
                                                          &out.eye);
         }},
        {"remove point per eye", 0x10007, 1080,
         [](tracker_t* tr) {
             // Takes no eye output, so the call itself carries no pointer argument for the null
             // check to catch.
             return tracker_calibration_remove_point_per_eye(tr, 0.5f, 0.5f,
                                                             TRACKER_ENABLED_EYE_FIRST);
         }},
        {"compute and apply per eye", 0x10007, 1071,
         [](tracker_t* tr) { return tracker_calibration_compute_and_apply_per_eye(tr, &out.eye); }},
        {"mounting", 0x10001, 2110,
         [](tracker_t* tr) { return tracker_get_geometry_mounting(tr, &out.mounting); }},
        {"properties", 0x10003, 1330,
         [](tracker_t* tr) { return tracker_get_properties(tr, &out.properties); }},
        {"status", 0x10003, 1490, [](tracker_t* tr) { return tracker_get_status(tr, &out.status); }},
        {"capabilities", 0x10006, 1350,
         [](tracker_t* tr) { return tracker_get_capabilities(tr, &out.capabilities); }},
        {"enabled eye get", 0x10006, 3170,
         [](tracker_t* tr) { return tracker_get_enabled_eye(tr, &out.eye); }},
        {"enabled eye set", 0x10006, 3160,
         [](tracker_t* tr) { return tracker_set_enabled_eye(tr, TRACKER_ENABLED_EYE_SECOND); }},
        {"pause", 0x10003, 3100, [](tracker_t* tr) { return tracker_pause_device(tr); }},
        {"resume", 0x10003, 3100, [](tracker_t* tr) { return tracker_resume_device(tr); }},
    };
    // Each row is run twice: first exactly at its gate, then one step above it. Requests
    // accumulate across rows, so each check counts from a baseline.
    for (const auto& c : cases) {
        // Sets the version to the gate itself, the last version that must still refuse.
        negotiated(c.gate);
        // Cleared so that the empty-log check below sees only this row's lines.
        t.log.clear();
        // The history keeps growing across rows, so the row measures from this count rather than
        // from zero.
        size_t before = t.device.requests().size();
        EXPECT_EQ(c.call(t.tracker), TRACKER_ERROR_NOT_SUPPORTED) << c.name;
        // The refusal happens before anything is sent. The request count must not move.
        EXPECT_EQ(t.device.requests().size(), before) << c.name;
        // A version refusal is silent. It returns NOT_SUPPORTED without writing a log line.
        EXPECT_TRUE(t.log.snapshot().empty()) << c.name;

        // One version above the gate, the same call must reach the device.
        negotiated(c.gate + 1);
        c.call(t.tracker);  // the model may refuse the step: only the request counts
        ASSERT_EQ(t.device.requests().size(), before + 1) << c.name;
        // Pause and resume both expect 3100. They share an op code and differ only in the field
        // they send, which the wire test below checks as 1 and 0.
        EXPECT_EQ(last_request().op_code, c.op_code) << c.name;
    }
}

// Operations without a gate go out on the oldest version.
TEST_F(device_ops, UngatedOperationsGoOutOnTheOldestVersion) {
    // 0x10000 is the lowest version used anywhere in this file. Every row must pass it without a
    // gate.
    negotiated(0x10000);
    const struct {
        uint32_t op_code;
        call_t call;
    } cases[] = {
        {1430, [](tracker_t* tr) { return tracker_get_display_area(tr, &out.area); }},
        {1440, [](tracker_t* tr) { return tracker_set_display_area(tr, &out.area); }},
        {1400, [](tracker_t* tr) { return tracker_get_track_box(tr, &out.box); }},
        {1010, [](tracker_t* tr) { return tracker_calibration_start(tr); }},
        {1011, [](tracker_t* tr) { return tracker_calibration_start_ex(tr, TRACKER_ENABLED_EYE_BOTH); }},
        {1030, [](tracker_t* tr) { return tracker_calibration_add_point(tr, 0.1f, 0.1f); }},
        {1080, [](tracker_t* tr) { return tracker_calibration_remove_point(tr, 0.1f, 0.1f); }},
        {1060, [](tracker_t* tr) { return tracker_calibration_clear(tr); }},
        {1070, [](tracker_t* tr) { return tracker_calibration_compute_and_apply(tr); }},
        {1020, [](tracker_t* tr) { return tracker_calibration_stop(tr); }},
        {1110, [](tracker_t* tr) { return tracker_calibration_apply(tr, kBlob, sizeof kBlob); }},
        {1100, [](tracker_t* tr) { return tracker_calibration_retrieve(tr, count_blob, &out); }},
        {1670, [](tracker_t* tr) { return tracker_enumerate_frequencies(tr, count_pair, &out); }},
        {1650, [](tracker_t* tr) { return tracker_get_frequencies(tr, &out.u32, &out.u32_b); }},
        {1660, [](tracker_t* tr) { return tracker_set_frequencies(tr, 120, 40); }},
        {1630, [](tracker_t* tr) { return tracker_enumerate_output_frequencies(tr, count_rate, &out); }},
        {1610, [](tracker_t* tr) { return tracker_get_output_frequency(tr, &out.rate); }},
        {1620, [](tracker_t* tr) { return tracker_set_output_frequency(tr, 60.0f); }},
        {1310, [](tracker_t* tr) { return tracker_get_configuration_key(tr, out.value, "gaze.filter"); }},
    };
    // The result only has to differ from NOT_SUPPORTED, because the device may refuse a step on
    // its own. What matters is that exactly one request with the row's op code goes out.
    for (const auto& c : cases) {
        size_t before = t.device.requests().size();
        EXPECT_NE(c.call(t.tracker), TRACKER_ERROR_NOT_SUPPORTED) << c.op_code;
        ASSERT_EQ(t.device.requests().size(), before + 1) << c.op_code;
        // Both remove point calls use op 1080. The plain call here shares it with
        // tracker_calibration_remove_point_per_eye from the gate table.
        EXPECT_EQ(last_request().op_code, c.op_code);
    }
}

// ---- Argument checks and their order ------------------------------------------------

TEST_F(device_ops, MissingArgumentsGiveEachOperationsOwnErrorAndSendNothing) {
    // Only the last row uses this buffer, through a capturing lambda, so that the missing name is
    // the only null argument.
    unsigned char buffer[TRACKER_CONFIGURATION_VALUE_SIZE];
    // Declared static so the captureless lambda in the "second output" row can name it. That row
    // then passes a valid first output and a null second one.
    static uint32_t first;
    // For each row: the version to set, the expected result, and whether exactly one log line
    // appears. When one does, its "Function" metadata must equal function. An empty function marks
    // a row that logs nothing.
    const struct {
        const char* name;
        const char* function;  // where the report is, if any
        uint32_t version;
        call_t call;
        tracker_error_t expected;
        bool reported;
    } cases[] = {
        {"display area get", "tracker_get_display_area", 0x10000,
         [](tracker_t* tr) { return tracker_get_display_area(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"display area set", "tracker_set_display_area", 0x10000,
         [](tracker_t* tr) { return tracker_set_display_area(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"display writable at its gate", "", 0x10000,
         [](tracker_t* tr) { return tracker_display_area_writable(tr, nullptr); },
         TRACKER_ERROR_NOT_SUPPORTED, false},
        {"display writable above", "tracker_display_area_writable", 0x10001,
         [](tracker_t* tr) { return tracker_display_area_writable(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"lens get at 0x10003", "", 0x10003,
         [](tracker_t* tr) { return tracker_get_lens_configuration(tr, nullptr); },
         TRACKER_ERROR_NOT_SUPPORTED, false},
        {"lens set at 0x10003", "", 0x10003,
         [](tracker_t* tr) { return tracker_set_lens_configuration(tr, nullptr); },
         TRACKER_ERROR_NOT_SUPPORTED, false},
        {"lens writable at 0x10003", "", 0x10003,
         [](tracker_t* tr) { return tracker_lens_configuration_writable(tr, nullptr); },
         TRACKER_ERROR_NOT_SUPPORTED, false},
        {"lens get at 0x10004", "tracker_get_lens_configuration", 0x10004,
         [](tracker_t* tr) { return tracker_get_lens_configuration(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"lens set at 0x10004", "tracker_set_lens_configuration", 0x10004,
         [](tracker_t* tr) { return tracker_set_lens_configuration(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"lens writable at 0x10004", "tracker_lens_configuration_writable", 0x10004,
         [](tracker_t* tr) { return tracker_lens_configuration_writable(tr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"add point per eye at its gate", "", 0x10007,
         [](tracker_t* tr) {
             return tracker_calibration_add_point_per_eye(tr, 0, 0, TRACKER_ENABLED_EYE_FIRST, nullptr);
         },
         TRACKER_ERROR_NOT_SUPPORTED, false},
        {"add point per eye", "tracker_calibration_add_point_per_eye", 0x10008,
         [](tracker_t* tr) {
             return tracker_calibration_add_point_per_eye(tr, 0, 0, TRACKER_ENABLED_EYE_FIRST, nullptr);
         },
         TRACKER_ERROR_INTERNAL, true},
        {"compute per eye", "tracker_calibration_compute_and_apply_per_eye", 0x10008,
         [](tracker_t* tr) { return tracker_calibration_compute_and_apply_per_eye(tr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"apply", "tracker_calibration_apply", 0x10000,
         [](tracker_t* tr) { return tracker_calibration_apply(tr, nullptr, 10); }, TRACKER_ERROR_INTERNAL, true},
        {"retrieve", "tracker_calibration_retrieve", 0x10000,
         [](tracker_t* tr) { return tracker_calibration_retrieve(tr, nullptr, nullptr); },
         TRACKER_ERROR_INTERNAL, true},
        {"enumerate frequencies", "tracker_enumerate_frequencies", 0x10000,
         [](tracker_t* tr) { return tracker_enumerate_frequencies(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"frequencies, both outputs", "tracker_get_frequencies", 0x10000,
         [](tracker_t* tr) { return tracker_get_frequencies(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"frequencies, second output", "tracker_get_frequencies", 0x10000,
         [](tracker_t* tr) { return tracker_get_frequencies(tr, &first, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"enumerate output frequencies", "tracker_enumerate_output_frequencies", 0x10000,
         [](tracker_t* tr) { return tracker_enumerate_output_frequencies(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"output frequency", "tracker_get_output_frequency", 0x10000,
         [](tracker_t* tr) { return tracker_get_output_frequency(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"track box", "tracker_get_track_box", 0x10000,
         [](tracker_t* tr) { return tracker_get_track_box(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"mounting at 0x10001", "", 0x10001,
         [](tracker_t* tr) { return tracker_get_geometry_mounting(tr, nullptr); },
         TRACKER_ERROR_NOT_SUPPORTED, false},
        {"mounting at 0x10002", "tracker_get_geometry_mounting", 0x10002,
         [](tracker_t* tr) { return tracker_get_geometry_mounting(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"properties at its gate", "", 0x10003,
         [](tracker_t* tr) { return tracker_get_properties(tr, nullptr); }, TRACKER_ERROR_NOT_SUPPORTED, false},
        {"properties", "tracker_get_properties", 0x10008,
         [](tracker_t* tr) { return tracker_get_properties(tr, nullptr); }, TRACKER_ERROR_INTERNAL, true},
        {"status at its gate", "", 0x10003,
         [](tracker_t* tr) { return tracker_get_status(tr, nullptr); }, TRACKER_ERROR_NOT_SUPPORTED, false},
        {"status", "tracker_get_status", 0x10008,
         [](tracker_t* tr) { return tracker_get_status(tr, nullptr); }, TRACKER_ERROR_INVALID_PARAMETER, true},
        {"capabilities below its gate", "", 0x10006,
         [](tracker_t* tr) { return tracker_get_capabilities(tr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, false},
        {"capabilities", "", 0x10008,
         [](tracker_t* tr) { return tracker_get_capabilities(tr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, false},
        {"enabled eye below its gate", "tracker_get_enabled_eye", 0x10006,
         [](tracker_t* tr) { return tracker_get_enabled_eye(tr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"configuration key, both", "tracker_get_configuration_key", 0x10000,
         [](tracker_t* tr) { return tracker_get_configuration_key(tr, nullptr, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
        {"configuration key, name", "tracker_get_configuration_key", 0x10000,
         [&](tracker_t* tr) { return tracker_get_configuration_key(tr, buffer, nullptr); },
         TRACKER_ERROR_INVALID_PARAMETER, true},
    };
    // At a row's own gate, a null argument still returns NOT_SUPPORTED without a report, so the
    // version check runs first. Above the gate, each operation's null check returns its own error:
    // INTERNAL for most, INVALID_PARAMETER for the frequency, status, enabled eye and key calls.
    // The capabilities rows and the enabled eye row at 0x10006 return INVALID_PARAMETER at
    // versions the gate table refuses.
    for (const auto& c : cases) {
        negotiated(c.version);
        t.log.clear();
        // The row's error must come back unchanged. The expected code differs by operation, as the
        // table lists.
        EXPECT_EQ(c.call(t.tracker), c.expected) << c.name;
        auto lines = t.log.snapshot();
        // A row with reported set must produce exactly one line. A row without it must produce
        // none.
        ASSERT_EQ(lines.size(), c.reported ? 1u : 0u) << c.name;
        if (c.reported) {
            EXPECT_EQ(lines[0].meta("Function"), c.function) << c.name;
            // Calling rfind with position 0 can only match at the start of the string. This checks
            // that the message begins with the text of the returned error.
            EXPECT_EQ(lines[0].message.rfind(tracker_string_from_error(c.expected), 0), 0u) << c.name;
        }
    }
    // No row reached the device. Only connect's request stays in the history.
    EXPECT_TRUE(operation_requests().empty());
    // After all these early returns, the tracker's pending_calls counter must read zero.
    EXPECT_EQ(t.tracker->pending_calls, 0u);
}

// ---- Requests on the wire -----------------------------------------------------------

// Reads a request's fields with the codec's field decoders.
struct request_fields {
    // Kept as a member so that the read buffer below keeps pointing into live bytes for as long as
    // this object exists.
    fake_bytes payload;
    sbuff_t sb{};
    // Skips the first two payload bytes and reads the rest as fields. The EXPECT reports a payload
    // too short to hold them.
    explicit request_fields(const fake_qtp_request& request) : payload(request.payload) {
        EXPECT_GE(payload.size(), 2u);
        // Each decoder below advances this one buffer. The fields must therefore be read in the
        // order they were sent.
        sbuff_init_rd(&sb, payload.data() + 2, static_cast<uint32_t>(payload.size() - 2));
    }
    // Decodes the next field as a u32 and reports a decoder failure. On failure it returns 0.
    uint32_t u32() {
        uint32_t v = 0;
        EXPECT_EQ(field_decode_u32(&sb, &v), 0);
        return v;
    }
    // Decodes the next field as a 22.42 fixed-point number into a double. The tests compare the
    // result exactly with values such as 0.25 and 650.5.
    double f22() {
        double v = 0;
        EXPECT_EQ(field_decode_fixed22x42(&sb, &v), 0);
        return v;
    }
    // The raw 16.16 number: every such value is exact as a float.
    int64_t f16_raw() {
        float v = 0;
        EXPECT_EQ(field_decode_fixed16x16(&sb, &v), 0);
        // Scales the decoded float back by 65536 to recover the raw 16.16 integer. For example,
        // 60.0 becomes 3932160.
        return static_cast<int64_t>(static_cast<double>(v) * 65536.0);
    }
    // Decodes one 3D point from the tree encoding, using the same decoder the tracker reads
    // answers with.
    etp_point3d_t point() {
        etp_point3d_t p{};
        EXPECT_EQ(tree_decode_point3d(&sb, &p), 0);
        return p;
    }
    // True only when every byte has been consumed. A check with done() therefore also fails on any
    // extra field after the expected ones.
    bool done() const { return sb.available == 0; }
};

TEST_F(device_ops, RequestsCarryTheirFieldsInTheDevicesOrder) {
    // 0x10008 lies above every gate used in this file (the highest is 0x10007), so no call here is
    // refused for its version.
    negotiated(0x10008);
    // Adds the pair (120, 40) and the rate 29.97 to the device's lists. The setters below pass
    // these values and expect NO_ERROR.
    t.device.edit_device([](fake_qtp_device::device_state& d) {
        d.frequency_pairs.push_back({120, 40});
        d.output_frequencies.push_back(29.97);
    });

    // The request for (120, 40) is decoded as a u32 pair with first 40 and second 120. The two
    // values go out in reverse order.
    ASSERT_EQ(tracker_set_frequencies(t.tracker, 120, 40), TRACKER_ERROR_NO_ERROR);
    {
        request_fields f(last_request());
        etp_u32_pair_t pair{};
        ASSERT_EQ(tree_decode_u32_pair(&f.sb, &pair), 0);
        EXPECT_EQ(pair.first, 40u);
        EXPECT_EQ(pair.second, 120u);
        EXPECT_TRUE(f.done());
    }
    // 60.0f × 65536 is exactly 3932160. 29.97f × 65536 is about 1964113.9, and the expected
    // 1964113 shows that the fraction is cut off rather than rounded up.
    const struct {
        float rate;
        int64_t fixed;
    } rates[] = {{60.0f, 3932160}, {29.97f, 1964113}};
    for (const auto& r : rates) {
        ASSERT_EQ(tracker_set_output_frequency(t.tracker, r.rate), TRACKER_ERROR_NO_ERROR) << r.rate;
        request_fields f(last_request());
        EXPECT_EQ(last_request().op_code, 1620u);
        EXPECT_EQ(f.f16_raw(), r.fixed) << r.rate;
        EXPECT_TRUE(f.done());
    }

    // Every coordinate is distinct and several are negative, so a swapped corner, a swapped axis
    // or a lost sign would change a decoded value.
    const tracker_display_area_t area{{-1.5f, 2.25f, 3.0f}, {4.0f, -5.5f, 6.0f}, {7.0f, 8.0f, -9.75f}};
    ASSERT_EQ(tracker_set_display_area(t.tracker, &area), TRACKER_ERROR_NO_ERROR);
    {
        EXPECT_EQ(last_request().op_code, 1440u);
        request_fields f(last_request());
        // The corners go out as top left, top right, bottom left. An empty list follows them, and
        // nothing comes after the list.
        for (const tracker_xyz_t& corner : {area.top_left, area.top_right, area.bottom_left}) {
            etp_point3d_t p = f.point();
            EXPECT_EQ(p.x, corner.x);
            EXPECT_EQ(p.y, corner.y);
            EXPECT_EQ(p.z, corner.z);
        }
        // Preset to a nonzero value so that a decoder which left count untouched cannot pass as an
        // empty list.
        uint32_t count = 99;
        uint32_t element_type = 0;
        EXPECT_EQ(tree_decode_list(&f.sb, &count, &element_type), 0);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(f.done());
    }

    // The two lenses differ in the sign of x. Reading left, then right, therefore also checks
    // their order.
    const tracker_lens_configuration_t lenses{{-30.5f, 1.0f, 2.0f}, {30.5f, 1.0f, 2.0f}};
    ASSERT_EQ(tracker_set_lens_configuration(t.tracker, &lenses), TRACKER_ERROR_NO_ERROR);
    {
        EXPECT_EQ(last_request().op_code, 1470u);
        request_fields f(last_request());
        // Each call to point() consumes one point. Only x is compared, and the left lens must come
        // first.
        EXPECT_EQ(f.point().x, -30.5);
        EXPECT_EQ(f.point().x, 30.5);
        EXPECT_TRUE(f.done());
    }

    // Eye values and point steps, during a calibration so the device accepts them.
    ASSERT_EQ(tracker_calibration_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    // Plain add point sends x and y as 22.42 numbers followed by the eye value 3. The eye table
    // below shows that start_ex sends that same 3 for both eyes.
    ASSERT_EQ(tracker_calibration_add_point(t.tracker, 0.25f, 0.75f), TRACKER_ERROR_NO_ERROR);
    {
        request_fields f(last_request());
        EXPECT_EQ(last_request().op_code, 1030u);
        EXPECT_EQ(f.f22(), 0.25);
        EXPECT_EQ(f.f22(), 0.75);
        EXPECT_EQ(f.u32(), 3u);
        EXPECT_TRUE(f.done());
    }
    // The 3D variant sends three 22.42 coordinates followed by the same eye value 3.
    ASSERT_EQ(tracker_calibration_add_point_3d(t.tracker, 1.0f, 2.0f, 650.5f), TRACKER_ERROR_NO_ERROR);
    {
        request_fields f(last_request());
        EXPECT_EQ(f.f22(), 1.0);
        EXPECT_EQ(f.f22(), 2.0);
        EXPECT_EQ(f.f22(), 650.5);
        EXPECT_EQ(f.u32(), 3u);
    }
    // Remove per eye goes out under 1080, the same op as plain remove point. It sends 2 for the
    // second eye.
    ASSERT_EQ(tracker_calibration_remove_point_per_eye(t.tracker, 0.25f, 0.75f, TRACKER_ENABLED_EYE_SECOND),
              TRACKER_ERROR_NO_ERROR);
    {
        request_fields f(last_request());
        EXPECT_EQ(last_request().op_code, 1080u);
        EXPECT_EQ(f.f22(), 0.25);
        EXPECT_EQ(f.f22(), 0.75);
        EXPECT_EQ(f.u32(), 2u);
        EXPECT_TRUE(f.done());
    }
    // Stopped before the eye table, because its start_ex rows start a calibration of their own.
    ASSERT_EQ(tracker_calibration_stop(t.tracker), TRACKER_ERROR_NO_ERROR);

    // Eye arguments outside 1 and 2 go out as both eyes.
    const struct {
        const char* name;
        uint32_t op_code;
        call_t call;
        uint32_t wire;
    } eyes[] = {
        {"start, eye 0", 1011,
         [](tracker_t* tr) { return tracker_calibration_start_ex(tr, static_cast<tracker_enabled_eye_t>(0)); }, 3},
        {"start, eye 7", 1011,
         [](tracker_t* tr) { return tracker_calibration_start_ex(tr, static_cast<tracker_enabled_eye_t>(7)); }, 3},
        {"start, eye 1", 1011,
         [](tracker_t* tr) { return tracker_calibration_start_ex(tr, TRACKER_ENABLED_EYE_FIRST); }, 1},
        {"enabled eye 0", 3160,
         [](tracker_t* tr) { return tracker_set_enabled_eye(tr, static_cast<tracker_enabled_eye_t>(0)); }, 3},
        {"enabled eye 2", 3160,
         [](tracker_t* tr) { return tracker_set_enabled_eye(tr, TRACKER_ENABLED_EYE_SECOND); }, 2},
        {"pause", 3100, [](tracker_t* tr) { return tracker_pause_device(tr); }, 1},
        {"resume", 3100, [](tracker_t* tr) { return tracker_resume_device(tr); }, 0},
    };
    // The result of each call is not checked. Only the request that went out is decoded.
    for (const auto& e : eyes) {
        e.call(t.tracker);
        // Each start_ex row is followed at once by stop. No calibration is left open for the next
        // start_ex row.
        if (e.op_code == 1011) tracker_calibration_stop(t.tracker);
        // Searches the history instead of calling last_request. After the stop, the last request
        // is the stop, not the 1011 being checked.
        auto requests = t.device.requests();
        const fake_qtp_request* sent = nullptr;
        // The last match wins, so a 1011 or 3160 from an earlier row is passed over for this row's
        // own request.
        for (const auto& r : requests)
            if (r.op_code == e.op_code) sent = &r;
        ASSERT_NE(sent, nullptr) << e.name;
        request_fields f(*sent);
        // The single field must be the row's wire value: 3 for eyes 0 and 7, the eye itself for 1
        // and 2, 1 for pause and 0 for resume.
        EXPECT_EQ(f.u32(), e.wire) << e.name;
        EXPECT_TRUE(f.done()) << e.name;
    }

    // With length 0, apply still sends one blob field, whose length is zero. It does not send an
    // empty payload.
    ASSERT_EQ(tracker_calibration_apply(t.tracker, kBlob, 0), TRACKER_ERROR_NO_ERROR);
    {
        request_fields f(last_request());
        EXPECT_EQ(last_request().op_code, 1110u);
        const uint8_t* data = nullptr;
        // Preset to 99 so that the decoder must actually write the zero length.
        uint32_t length = 99;
        EXPECT_EQ(field_decode_blob(&f.sb, &data, &length), 0);
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(f.done());
    }

    unsigned char value[TRACKER_CONFIGURATION_VALUE_SIZE];
    // The request carries the key name as a string field.
    ASSERT_EQ(tracker_get_configuration_key(t.tracker, value, "gaze.filter"), TRACKER_ERROR_NO_ERROR);
    {
        request_fields f(last_request());
        const char* name = nullptr;
        ASSERT_EQ(field_decode_string(&f.sb, &name), 0);
        EXPECT_STREQ(name, "gaze.filter");
    }

    // Reads carry no fields.
    const struct {
        uint32_t op_code;
        call_t call;
    } reads[] = {
        {1430, [](tracker_t* tr) { return tracker_get_display_area(tr, &out.area); }},
        {1400, [](tracker_t* tr) { return tracker_get_track_box(tr, &out.box); }},
        {1650, [](tracker_t* tr) { return tracker_get_frequencies(tr, &out.u32, &out.u32_b); }},
    };
    // Each read must succeed and send its op with a completely empty payload. Not even the two
    // bytes that request_fields skips are present.
    for (const auto& r : reads) {
        EXPECT_EQ(r.call(t.tracker), TRACKER_ERROR_NO_ERROR) << r.op_code;
        EXPECT_EQ(last_request().op_code, r.op_code);
        EXPECT_TRUE(last_request().payload.empty()) << r.op_code;
    }
}

// ---- Answers --------------------------------------------------------------------

// Every byte of the outputs, padding included, set to a pattern; receivers
// not yet called.
void poison(outputs& o) {
    // Poisons every byte, padding included, so that bytes_of sees any write to any member. The
    // cast to void* hands memset the struct as raw memory.
    std::memset(static_cast<void*>(&o), 0x5A, sizeof o);
    // Reset after the memset so that the receivers' counter starts from zero, not from the
    // pattern.
    o.receiver_calls = 0;
}
// Copies the record byte for byte. Two copies compare equal only if nothing in the record changed.
std::vector<unsigned char> bytes_of(const outputs& o) {
    const auto* p = reinterpret_cast<const unsigned char*>(&o);
    return std::vector<unsigned char>(p, p + sizeof o);
}

TEST_F(device_ops, AnswerOfAnotherOpLeavesOutputsAndReceiversAlone) {
    // 0x10008 clears every gate, so each row reaches the device and gets the scripted answer.
    negotiated(0x10008);
    // Builds three answer bodies: a single string field, two 3D points and three 3D points. The
    // rows reuse them as bodies for answers of the wrong op.
    const fake_bytes one_string = fake_qtp_fields{}.str("x").bytes;
    fake_qtp_fields two_points;
    two_points.point3d(1, 2, 3).point3d(4, 5, 6);
    fake_qtp_fields three_points;
    three_points.point3d(1, 2, 3).point3d(4, 5, 6).point3d(7, 8, 9);
    // In each row, the device answers op_code under reply_op with the given body. The display area
    // read gets the two-point body, and the lens read gets the three-point body.
    const struct {
        const char* function;
        uint32_t op_code;
        uint32_t reply_op;
        fake_bytes fields;
        call_t call;
    } cases[] = {
        {"tracker_get_display_area", 1430, 1480, two_points.bytes,
         [](tracker_t* tr) { return tracker_get_display_area(tr, &out.area); }},
        {"tracker_get_lens_configuration", 1480, 1430, three_points.bytes,
         [](tracker_t* tr) { return tracker_get_lens_configuration(tr, &out.lenses); }},
        {"tracker_display_area_writable", 1460, 1700, one_string,
         [](tracker_t* tr) { return tracker_display_area_writable(tr, &out.u32); }},
        {"tracker_lens_configuration_writable", 1485, 1700, one_string,
         [](tracker_t* tr) { return tracker_lens_configuration_writable(tr, &out.u32); }},
        {"tracker_get_track_box", 1400, 1430, three_points.bytes,
         [](tracker_t* tr) { return tracker_get_track_box(tr, &out.box); }},
        {"tracker_get_geometry_mounting", 2110, 1430, three_points.bytes,
         [](tracker_t* tr) { return tracker_get_geometry_mounting(tr, &out.mounting); }},
        {"tracker_calibration_add_point_per_eye", 1032, 1700, one_string,
         [](tracker_t* tr) {
             return tracker_calibration_add_point_per_eye(tr, 0, 0, TRACKER_ENABLED_EYE_FIRST, &out.eye);
         }},
        {"tracker_calibration_compute_and_apply_per_eye", 1071, 1700, one_string,
         [](tracker_t* tr) { return tracker_calibration_compute_and_apply_per_eye(tr, &out.eye); }},
        {"tracker_calibration_retrieve", 1100, 1700, one_string,
         [](tracker_t* tr) { return tracker_calibration_retrieve(tr, count_blob, &out); }},
        {"tracker_enumerate_frequencies", 1670, 1650, fake_qtp_fields{}.prolog(11000, 2).u32(1).u32(2).bytes,
         [](tracker_t* tr) { return tracker_enumerate_frequencies(tr, count_pair, &out); }},
        {"tracker_get_frequencies", 1650, 1700, one_string,
         [](tracker_t* tr) { return tracker_get_frequencies(tr, &out.u32, &out.u32_b); }},
        {"tracker_enumerate_output_frequencies", 1630, 1610, fake_qtp_fields{}.f16(60 << 16).bytes,
         [](tracker_t* tr) { return tracker_enumerate_output_frequencies(tr, count_rate, &out); }},
        {"tracker_get_output_frequency", 1610, 1700, one_string,
         [](tracker_t* tr) { return tracker_get_output_frequency(tr, &out.rate); }},
        {"tracker_get_properties", 1330, 1700, one_string,
         [](tracker_t* tr) { return tracker_get_properties(tr, &out.properties); }},
        {"tracker_get_status", 1490, 1700, one_string,
         [](tracker_t* tr) { return tracker_get_status(tr, &out.status); }},
        {"tracker_get_capabilities", 1350, 1700, one_string,
         [](tracker_t* tr) { return tracker_get_capabilities(tr, &out.capabilities); }},
        {"tracker_get_enabled_eye", 3170, 1700, one_string,
         [](tracker_t* tr) { return tracker_get_enabled_eye(tr, &out.eye); }},
        {"tracker_get_configuration_key", 1310, 1700, one_string,
         [](tracker_t* tr) { return tracker_get_configuration_key(tr, out.value, "gaze.filter"); }},
    };
    // Installs the wrong answer only for this row's op. It poisons the outputs, clears the log,
    // and then checks the result, the output bytes and the logged errors.
    for (const auto& c : cases) {
        fake_qtp_script other;
        // The answer carries a different op code from the request it replies to.
        other.reply_op = c.reply_op;
        other.wrong_fields = true;
        other.fields = c.fields;
        // The script is bound to the op code, so every other operation still gets the device's
        // normal answer.
        t.device.set_script(c.op_code, other);
        poison(out);
        const auto before = bytes_of(out);
        t.log.clear();

        // An answer of the wrong op is rejected with INTERNAL, whatever its body.
        EXPECT_EQ(c.call(t.tracker), TRACKER_ERROR_INTERNAL) << c.function;
        // No output byte changed and no receiver ran, because receiver_calls is part of the
        // compared bytes.
        EXPECT_EQ(bytes_of(out), before) << c.function;
        // The request did go out with the row's op. The rejection happens on the answer.
        EXPECT_EQ(last_request().op_code, c.op_code) << c.function;
        // Exactly one error comes from validate_package_types, and exactly one from the operation
        // itself.
        EXPECT_EQ(t.errors_in("validate_package_types").size(), 1u) << c.function;
        EXPECT_EQ(t.errors_in(c.function).size(), 1u) << c.function;
        // Removes the script so the op answers normally again for later rows.
        t.device.clear_script(c.op_code);
    }
}

TEST_F(device_ops, ReadingOperationsReportAFailedExchangeAgainAndSettersDoNot) {
    // Set above every gate, so the scripted refusal is what ends each call.
    negotiated(0x10008);
    const struct {
        const char* function;
        uint32_t op_code;
        call_t call;
        bool again;
    } cases[] = {
        {"tracker_get_display_area", 1430,
         [](tracker_t* tr) { return tracker_get_display_area(tr, &out.area); }, true},
        {"tracker_set_display_area", 1440,
         [](tracker_t* tr) { return tracker_set_display_area(tr, &out.area); }, false},
        {"tracker_set_lens_configuration", 1470,
         [](tracker_t* tr) { return tracker_set_lens_configuration(tr, &out.lenses); }, false},
        {"tracker_calibration_start", 1010, [](tracker_t* tr) { return tracker_calibration_start(tr); }, false},
        {"tracker_calibration_add_point", 1030,
         [](tracker_t* tr) { return tracker_calibration_add_point(tr, 0, 0); }, false},
        {"tracker_calibration_compute_and_apply_per_eye", 1071,
         [](tracker_t* tr) { return tracker_calibration_compute_and_apply_per_eye(tr, &out.eye); }, true},
        {"tracker_calibration_apply", 1110,
         [](tracker_t* tr) { return tracker_calibration_apply(tr, kBlob, sizeof kBlob); }, false},
        {"tracker_calibration_retrieve", 1100,
         [](tracker_t* tr) { return tracker_calibration_retrieve(tr, count_blob, &out); }, true},
        {"tracker_set_frequencies", 1660, [](tracker_t* tr) { return tracker_set_frequencies(tr, 60, 30); }, false},
        {"tracker_get_frequencies", 1650,
         [](tracker_t* tr) { return tracker_get_frequencies(tr, &out.u32, &out.u32_b); }, true},
        {"tracker_set_output_frequency", 1620,
         [](tracker_t* tr) { return tracker_set_output_frequency(tr, 60.0f); }, false},
        {"tracker_get_track_box", 1400, [](tracker_t* tr) { return tracker_get_track_box(tr, &out.box); }, true},
        {"tracker_set_enabled_eye", 3160,
         [](tracker_t* tr) { return tracker_set_enabled_eye(tr, TRACKER_ENABLED_EYE_FIRST); }, false},
        {"tracker_pause_device", 3100, [](tracker_t* tr) { return tracker_pause_device(tr); }, true},
        {"tracker_get_status", 1490, [](tracker_t* tr) { return tracker_get_status(tr, &out.status); }, true},
    };
    // Each row scripts the device to answer its op with a protocol error. The call must return
    // INVALID_PARAMETER, write no output, and log once in send_and_retrieve_response.
    for (const auto& c : cases) {
        fake_qtp_script refusing;
        // The same protocol error is scripted for every row. The test asserts only the tracker
        // error it maps to.
        refusing.protocol_error = 0x20000509;
        t.device.set_script(c.op_code, refusing);
        poison(out);
        const auto before = bytes_of(out);
        t.log.clear();
        EXPECT_EQ(c.call(t.tracker), TRACKER_ERROR_INVALID_PARAMETER) << c.function;
        // The comparison also covers receiver_calls, so the retrieve row proves its receiver never
        // ran.
        EXPECT_EQ(bytes_of(out), before) << c.function;
        EXPECT_EQ(t.errors_in("send_and_retrieve_response").size(), 1u) << c.function;
        // Rows marked again must add a second line under the operation's own name. The other rows
        // must add none.
        EXPECT_EQ(t.errors_in(c.function).size(), c.again ? 1u : 0u) << c.function;
        t.device.clear_script(c.op_code);
    }
}

// Collects the enumerated pairs in the order the receiver is called. The call's result goes back
// through result.
std::vector<std::pair<uint32_t, uint32_t>> pairs_of(tracker_t* tracker, tracker_error_t* result) {
    std::vector<std::pair<uint32_t, uint32_t>> got;
    *result = tracker_enumerate_frequencies(
        tracker,
        [](uint32_t first, uint32_t second, void* user) {
            static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(user)->push_back({first, second});
        },
        &got);
    return got;
}

// Collects the enumerated rates in delivery order. The result goes back the same way as in
// pairs_of.
std::vector<float> rates_of(tracker_t* tracker, tracker_error_t* result) {
    std::vector<float> got;
    *result = tracker_enumerate_output_frequencies(
        tracker, [](float rate, void* user) { static_cast<std::vector<float>*>(user)->push_back(rate); },
        &got);
    return got;
}

// Casts the device's values to float and compares them exactly. The tracker's conversion must give
// the same float as a plain cast.
void expect_xyz(const tracker_xyz_t& got, const fake_qtp_device::xyz& want, const std::string& what) {
    EXPECT_EQ(got.x, static_cast<float>(want.x)) << what;
    EXPECT_EQ(got.y, static_cast<float>(want.y)) << what;
    EXPECT_EQ(got.z, static_cast<float>(want.z)) << what;
}

TEST_F(device_ops, ReadsCopyTheDevicesValuesInResponseOrder) {
    // Set above every gate, so every read below is allowed.
    negotiated(0x10008);
    // The device answers with these values. Each one differs from a zero-initialised output, so
    // the copies below can be told from untouched fields.
    t.device.edit_device([](fake_qtp_device::device_state& d) {
        d.display_area_writable = 2;
        d.lens_writable = 2;
        d.frequency_pair = {120, 40};
        d.frequency_pairs = {{60, 30}, {120, 40}, {250, 50}};
        d.output_frequencies = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        d.output_frequency = 29.5;
        d.mounting_value = 7;
        d.mounting_scalar_1 = 1.5;
        d.mounting_scalar_2 = -0.25;
        // Eight distinct corners, compared index by index below. A reordering would fail at the
        // first moved corner.
        d.track_box = {{9, 9, 9}, {-1, -1, -1}, {5, 0, 0}, {0, 5, 0},
                       {0, 0, 5}, {100, 1, 1}, {-100, 1, 1}, {0.5, 0.5, 0.5}};
    });
    // Snapshot taken after the edit. Values not set here, such as the display area, lenses and
    // mounting points, are compared with whatever the device holds.
    const fake_qtp_device::device_state d = t.device.device_snapshot();

    tracker_display_area_t area{};
    ASSERT_EQ(tracker_get_display_area(t.tracker, &area), TRACKER_ERROR_NO_ERROR);
    expect_xyz(area.top_left, d.display_area[0], "top left");
    expect_xyz(area.top_right, d.display_area[1], "top right");
    expect_xyz(area.bottom_left, d.display_area[2], "bottom left");

    tracker_lens_configuration_t lenses{};
    ASSERT_EQ(tracker_get_lens_configuration(t.tracker, &lenses), TRACKER_ERROR_NO_ERROR);
    expect_xyz(lenses.left, d.lenses[0], "left lens");
    expect_xyz(lenses.right, d.lenses[1], "right lens");

    uint32_t writable = 0;
    ASSERT_EQ(tracker_display_area_writable(t.tracker, &writable), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(writable, 2u);
    writable = 0;
    ASSERT_EQ(tracker_lens_configuration_writable(t.tracker, &writable), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(writable, 2u);

    tracker_track_box_t box{};
    ASSERT_EQ(tracker_get_track_box(t.tracker, &box), TRACKER_ERROR_NO_ERROR);
    for (size_t i = 0; i < 8; ++i) expect_xyz(box.points[i], d.track_box[i], "corner " + std::to_string(i));

    tracker_geometry_mounting_t mounting{};
    ASSERT_EQ(tracker_get_geometry_mounting(t.tracker, &mounting), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(mounting.value, 7u);
    EXPECT_EQ(mounting.scalar_1, 1.5f);
    EXPECT_EQ(mounting.scalar_2, -0.25f);
    expect_xyz(mounting.point_1, d.mounting_point_1, "mounting point 1");
    expect_xyz(mounting.point_2, d.mounting_point_2, "mounting point 2");

    // The device's pair travels as (40, 120).
    uint32_t first = 0, second = 0;
    // The reversal is undone on read: the tracker returns (120, 40) as first and second.
    ASSERT_EQ(tracker_get_frequencies(t.tracker, &first, &second), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(first, 120u);
    EXPECT_EQ(second, 40u);
    tracker_error_t result;
    auto pairs = pairs_of(t.tracker, &result);
    EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);
    // Pairs arrive in the device's list order, and each pair is returned in its stored
    // orientation.
    EXPECT_EQ(pairs, d.frequency_pairs);

    // Twelve on the wire, ten delivered.
    auto rates = rates_of(t.tracker, &result);
    EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);
    // The first ten rates arrive in device order. The enumeration still returns NO_ERROR.
    EXPECT_EQ(rates, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    float rate = 0;
    ASSERT_EQ(tracker_get_output_frequency(t.tracker, &rate), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(rate, 29.5f);

    // The configuration value's whole area: a number, then zeros.
    unsigned char value[TRACKER_CONFIGURATION_VALUE_SIZE];
    // Pre-filled with the pattern so that the zero check below proves the call wrote the zeros.
    std::memset(value, 0x5A, sizeof value);
    ASSERT_EQ(tracker_get_configuration_key(t.tracker, value, "gaze.filter"), TRACKER_ERROR_NO_ERROR);
    uint32_t number = 0;
    // The first four bytes hold the key's numeric value, read here in host byte order.
    std::memcpy(&number, value, 4);
    EXPECT_EQ(number, 2u);
    for (size_t i = 4; i < sizeof value; ++i) ASSERT_EQ(value[i], 0) << i;
    // A string-valued key fills the area with a terminated string, so it can be compared as a C
    // string.
    ASSERT_EQ(tracker_get_configuration_key(t.tracker, value, "device.region"), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<const char*>(value), "EU");
    // A name the device does not know makes the call return INVALID_PARAMETER.
    EXPECT_EQ(tracker_get_configuration_key(t.tracker, value, "no.such.key"), TRACKER_ERROR_INVALID_PARAMETER);
}

TEST_F(device_ops, EyeAnswersOutsideOneAndTwoReadAsBothEyes) {
    // Set above the 0x10007 per-eye gate, so all three ops are sent.
    negotiated(0x10008);
    const struct {
        uint32_t op_code;
        call_t call;
    } ops[] = {
        {1032,
         [](tracker_t* tr) {
             return tracker_calibration_add_point_per_eye(tr, 0, 0, TRACKER_ENABLED_EYE_FIRST, &out.eye);
         }},
        {1071, [](tracker_t* tr) { return tracker_calibration_compute_and_apply_per_eye(tr, &out.eye); }},
        {3170, [](tracker_t* tr) { return tracker_get_enabled_eye(tr, &out.eye); }},
    };
    // Eye answers of 0, 7 and 9 all map to BOTH. Only 1 and 2 map to the single eyes.
    const struct {
        uint32_t answer;
        tracker_enabled_eye_t expected;
    } answers[] = {{0, TRACKER_ENABLED_EYE_BOTH}, {9, TRACKER_ENABLED_EYE_BOTH}, {7, TRACKER_ENABLED_EYE_BOTH},
                   {1, TRACKER_ENABLED_EYE_FIRST}, {2, TRACKER_ENABLED_EYE_SECOND}};
    for (const auto& op : ops) {
        for (const auto& a : answers) {
            // Replaces the device's answer for this op with one u32 field carrying the eye value.
            t.device.set_answer(op.op_code, fake_qtp_fields{}.u32(a.answer).bytes);
            // Preloaded with a pattern that matches no expected eye, so a call that does not write
            // the output fails the comparison.
            out.eye = static_cast<tracker_enabled_eye_t>(0x5A5A5A5A);
            // Every combination of op and answer must succeed. An out-of-range eye is mapped, not
            // rejected.
            EXPECT_EQ(op.call(t.tracker), TRACKER_ERROR_NO_ERROR) << op.op_code << " " << a.answer;
            EXPECT_EQ(out.eye, a.expected) << op.op_code << " " << a.answer;
        }
    }
}

}  // namespace
