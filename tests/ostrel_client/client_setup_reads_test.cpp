// What a connection on the embedded route offers (its properties, streams,
// commands, device information and mounting), against the fake legacy
// device: a read that the module's set-up makes of the device as it
// connects, refused by the device's status for a while, takes nothing from
// the connection and fails none; one refused through every ask is said once
// and read again by a reconnect; an unanswered read and "not supported" keep
// their meaning, and a read that meets a lost link fails the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "fake_qtp_device.h"
#include "internal_device.h"

namespace {

constexpr uint32_t DEVICE_INFO = 1420, PROPERTIES = 1330, STATUS = 1490, CAPABILITIES = 1350, STREAM_TYPES = 1200,
                   DISPLAY_AREA = 1430, DISPLAY_AREA_WRITABLE = 1460, GAZE_COLUMNS = 1210, NAME = 1700,
                   MOUNTING = 2110;
constexpr uint32_t REFUSED = 1;  // a status without a closer meaning
constexpr uint32_t NOT_SUPPORTED = 0x20000500;
// What the module says of a read the device refused through every ask, and
// the client library's line of each refused answer it is told.
constexpr const char* REFUSED_THROUGHOUT = "refused to tell";
constexpr const char* LEFT_UNANSWERED = "left unanswered its read of";
constexpr const char* REFUSED_ANSWER = "QTP protocol error";

struct offered {
    std::vector<uint32_t> get, set, notify, enumerate, streams, commands, mounting;
    std::string device_info;
    bool operator==(const offered&) const = default;
};

// Sorted: what a list holds, not where, is what it offers.
template <typename T>
std::vector<uint32_t> listed(const T* list, int32_t count) {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < count; ++i) out.push_back(static_cast<uint32_t>(list[i]));
    std::sort(out.begin(), out.end());
    return out;
}

offered offered_by(const qarel_device_t* device) {
    const prp_command_device_connect_response_t& r = device->connect_response;
    offered o{listed(r.property_get, r.property_get_count),
              listed(r.property_set, r.property_set_count),
              listed(r.property_notify, r.property_notify_count),
              listed(r.property_enumerate, r.property_enumerate_count),
              listed(r.streams, r.stream_count),
              listed(r.commands, r.command_count),
              listed(r.platform_values, 9),
              std::string(reinterpret_cast<const char*>(&r.device_info), sizeof r.device_info)};
    return o;
}

// A fresh fake device whose requests of op follow a script; a device of the
// client library connected to it.
struct scripted_connect {
    fake_qtp_device device{{fake_qtp_unique_name("setup-reads"), false, 0x10008}};
    counting_api counted;
    qarel_device_t* connected = nullptr;
    qarel_error_t created = QAREL_ERROR_INTERNAL;
    uint32_t op = 0;

    void start(uint32_t scripted_op, const fake_qtp_script& script) {
        op = scripted_op;
        device.set_identity({"SN-SETUP-READS", "Fake screen-based tracker", "SB1", "1.0.0"});
        if (op != 0) device.set_script(op, script);
        ASSERT_TRUE(device.start());
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    }
    void connect(uint32_t scripted_op, const fake_qtp_script& script) {
        ASSERT_NO_FATAL_FAILURE(start(scripted_op, script));
        create();
    }
    // Its requests of the op answered with status, the first `times` of them.
    void connect(uint32_t scripted_op, uint32_t status, int times) {
        fake_qtp_script script;
        script.protocol_error = status;
        script.times = times;
        connect(scripted_op, script);
    }
    // A connect that failed before it asked the scripted read (a handshake
    // step or a read before it missing its time on a loaded machine) says
    // nothing of that read: it is made again, three times in all.
    void create() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const size_t before = asked(op);
            created =
                qarel_device_create(counted.api, device.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &connected);
            if (created != QAREL_ERROR_CONNECTION_FAILED || (op != 0 && asked(op) != before)) return;
        }
    }
    // The device answers the scripted read plainly from now on.
    void forget_script() {
        device.clear_script(op);
        op = 0;
    }
    size_t asked(uint32_t code) {
        size_t n = 0;
        for (const fake_qtp_request& request : device.requests()) n += request.op_code == code;
        return n;
    }
    std::vector<std::string> warned(const char* text) {
        std::vector<std::string> found;
        for (const sink_line& line : counted.snapshot())
            if (line.level == QAREL_LOG_LEVEL_WARN && line.text.find(text) != std::string::npos)
                found.push_back(line.text);
        return found;
    }
    size_t error_lines(const char* text) {
        size_t n = 0;
        for (const sink_line& line : counted.snapshot())
            n += line.level == QAREL_LOG_LEVEL_ERROR && line.text.find(text) != std::string::npos;
        return n;
    }
    ~scripted_connect() {
        if (connected != nullptr) qarel_device_destroy(connected);
        device.stop();
    }
};

// The module's own answer, which the embedded route's stream checks take.
bool eye_openness_supported(qarel_device_t* device) {
    qarel_supported_t supported = QAREL_NOT_SUPPORTED;
    return qarel_internal_stream_supported(device, QAREL_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS, &supported) ==
               QAREL_ERROR_NO_ERROR &&
           supported == QAREL_SUPPORTED;
}

offered offered_without_refusals() {
    scripted_connect plain;
    plain.connect(0, 0, 0);
    EXPECT_EQ(plain.created, QAREL_ERROR_NO_ERROR);
    return plain.connected != nullptr ? offered_by(plain.connected) : offered{};
}

struct read_case {
    const char* name;
    uint32_t op;
    const char* told;  // what the warning names, for a read the connection can go without
};
constexpr read_case READS[] = {
    {"device_information", DEVICE_INFO, nullptr},
    {"properties", PROPERTIES, "its properties"},
    {"status", STATUS, "its status"},
    {"capabilities", CAPABILITIES, "its capabilities"},
    {"stream_types", STREAM_TYPES, nullptr},
    {"display_area", DISPLAY_AREA, nullptr},
    {"display_area_writable", DISPLAY_AREA_WRITABLE, "whether its display area may be set"},
    {"gaze_columns", GAZE_COLUMNS, "its gaze columns"},
    {"name", NAME, "its name"},
    {"mounting", MOUNTING, "its mounting"},
};

std::string read_name(const ::testing::TestParamInfo<read_case>& info) { return info.param.name; }
void PrintTo(const read_case& row, std::ostream* out) { *out << row.name; }

TEST(SetUpReads, OneRefusalTakesNothingFromTheConnection) {
    const offered all = offered_without_refusals();
    ASSERT_FALSE(all.get.empty());
    for (const read_case& row : READS) {
        SCOPED_TRACE(row.name);
        scripted_connect made;
        ASSERT_NO_FATAL_FAILURE(made.connect(row.op, REFUSED, 1));
        EXPECT_EQ(made.created, QAREL_ERROR_NO_ERROR);
        if (made.connected != nullptr) {
            EXPECT_TRUE(offered_by(made.connected) == all) << "the connection offers less";
        }
    }
}

struct SetUpRead : ::testing::TestWithParam<read_case> {};

// Refused twice in a row, or for half a second (longer than a round trip),
// each read is asked until the device answers: the connection offers all
// it would have, and nothing is said.
TEST_P(SetUpRead, RefusedForAWhileTakesNothingAndSaysNothing) {
    const read_case& row = GetParam();
    const offered all = offered_without_refusals();
    fake_qtp_script twice;
    twice.protocol_error = REFUSED;
    twice.times = 2;
    fake_qtp_script spell;
    spell.protocol_error = REFUSED;
    spell.for_ms = 500;
    for (const auto& [name, script] : {std::pair{"twice", twice}, std::pair{"for half a second", spell}}) {
        SCOPED_TRACE(name);
        scripted_connect made;
        ASSERT_NO_FATAL_FAILURE(made.connect(row.op, script));
        EXPECT_EQ(made.created, QAREL_ERROR_NO_ERROR);
        EXPECT_GE(made.asked(row.op), 3u);
        if (made.connected != nullptr) {
            EXPECT_TRUE(offered_by(made.connected) == all) << "the connection offers less";
        }
        EXPECT_EQ(made.warned(REFUSED_THROUGHOUT), std::vector<std::string>{});
    }
}

// Refused through every ask, a read the connection can go without is said
// once, naming it, and the connection is made without it; the asks again
// add no lines to the first ask's. A reconnect once the device answers again
// offers it. One the connection is served from fails the connect, and a
// later connect is made.
TEST_P(SetUpRead, RefusedThroughoutIsToldOnceAndAReconnectReadsItAgain) {
    const read_case& row = GetParam();
    const offered all = offered_without_refusals();
    scripted_connect made;
    ASSERT_NO_FATAL_FAILURE(made.connect(row.op, REFUSED, -1));
    // Once, once more at once, then after each of four pauses.
    EXPECT_EQ(made.asked(row.op), 6u);
    made.forget_script();
    if (row.told == nullptr) {
        EXPECT_EQ(made.created, QAREL_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(made.warned(REFUSED_THROUGHOUT), std::vector<std::string>{});
        made.create();
        ASSERT_EQ(made.created, QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(offered_by(made.connected) == all);
        return;
    }
    ASSERT_EQ(made.created, QAREL_ERROR_NO_ERROR);
    EXPECT_FALSE(offered_by(made.connected) == all) << "nothing went";
    const std::vector<std::string> told = made.warned(REFUSED_THROUGHOUT);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(row.told), std::string::npos) << told[0];
    EXPECT_NE(told[0].find(made.device.url()), std::string::npos) << told[0];
    EXPECT_EQ(made.error_lines(REFUSED_ANSWER), 1u) << "the asks again were told";

    made.device.close_main_links();
    ASSERT_EQ(qarel_device_reconnect(made.connected), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(offered_by(made.connected) == all) << "the reconnect does not offer what the device gives again";
    EXPECT_TRUE(eye_openness_supported(made.connected));
    EXPECT_EQ(made.warned(REFUSED_THROUGHOUT).size(), 1u);
}

// The link closed instead of an answer fails the connect, whichever read
// meets it: what the set-up and the report read stands for the connection.
// A later connect is made, whole.
TEST_P(SetUpRead, ALinkClosedAtTheReadFailsTheConnect) {
    const read_case& row = GetParam();
    const offered all = offered_without_refusals();
    scripted_connect made;
    fake_qtp_script closing;
    closing.close = true;
    closing.times = 1;
    ASSERT_NO_FATAL_FAILURE(made.connect(row.op, closing));
    EXPECT_EQ(made.created, QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(made.connected, nullptr);
    made.create();
    ASSERT_EQ(made.created, QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(offered_by(made.connected) == all);
}

INSTANTIATE_TEST_SUITE_P(Reads, SetUpRead, ::testing::ValuesIn(READS), read_name);

// The pauses between asks are the connection's, not each read's: a device
// refusing every read it can go without waits out one budget, and the reads
// behind the first are asked once more at once only.
TEST(SetUpReads, ReadsRefusedTogetherShareOnePauseBudget) {
    scripted_connect made;
    fake_qtp_script refused;
    refused.protocol_error = REFUSED;
    for (uint32_t op : {STATUS, CAPABILITIES, DISPLAY_AREA_WRITABLE, GAZE_COLUMNS, NAME, MOUNTING})
        made.device.set_script(op, refused);
    ASSERT_NO_FATAL_FAILURE(made.connect(PROPERTIES, refused));
    EXPECT_EQ(made.created, QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(made.asked(PROPERTIES), 6u);
    for (uint32_t op : {STATUS, CAPABILITIES, DISPLAY_AREA_WRITABLE, GAZE_COLUMNS, NAME, MOUNTING}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(made.asked(op), 2u);
    }
    EXPECT_EQ(made.warned(REFUSED_THROUGHOUT).size(), 7u);
}

// A link lost while a refused read is asked again fails the connect, as at
// any read: the asks end there. A later connect is made, whole.
TEST(SetUpReads, ALinkLostWhileARefusalIsAskedAgainFailsTheConnect) {
    const offered all = offered_without_refusals();
    scripted_connect made;
    fake_qtp_script refused;
    refused.protocol_error = REFUSED;
    ASSERT_NO_FATAL_FAILURE(made.start(STATUS, refused));
    std::thread closer([&] {
        if (made.device.wait_for_requests(STATUS, 2)) made.device.close_main_links();
    });
    made.create();
    closer.join();
    EXPECT_EQ(made.created, QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(made.warned(REFUSED_THROUGHOUT), std::vector<std::string>{});
    made.forget_script();
    made.create();
    ASSERT_EQ(made.created, QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(offered_by(made.connected) == all);
}

// A reconnect whose read the device refuses throughout takes nothing the
// device offered on an earlier connection: a client may hold it. Only what
// this connection cannot know is said: the status's values are unknown until
// a later set-up reads them; the name and eye openness stand from before,
// unsaid.
TEST(SetUpReads, AReadRefusedAtAReconnectTakesNothingOfferedBefore) {
    const offered all = offered_without_refusals();
    const struct {
        const char* name;
        uint32_t op;
        size_t told;
    } cases[] = {
        {"status", STATUS, 1},
        {"name", NAME, 0},
        {"gaze columns", GAZE_COLUMNS, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        scripted_connect made;
        ASSERT_NO_FATAL_FAILURE(made.connect(0, {}));
        ASSERT_EQ(made.created, QAREL_ERROR_NO_ERROR);
        fake_qtp_script refused;
        refused.protocol_error = REFUSED;
        made.device.set_script(row.op, refused);
        const size_t asked = made.asked(row.op);
        made.device.close_main_links();
        ASSERT_EQ(qarel_device_reconnect(made.connected), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(made.asked(row.op), asked + 6) << "the reconnect did not ask again";
        EXPECT_TRUE(offered_by(made.connected) == all) << "the reconnect took what the device offered";
        EXPECT_TRUE(eye_openness_supported(made.connected));
        EXPECT_EQ(made.warned(REFUSED_THROUGHOUT).size(), row.told);
    }
}

// Only a refusal is asked again: "not supported" is the device's answer for
// the connection, and a read left unanswered its silence. Each goes without
// what the read tells, said by no refusal line; the silence is said once.
TEST(SetUpReads, NotSupportedAndUnansweredKeepTheirMeaning) {
    const offered all = offered_without_refusals();
    fake_qtp_script unsupported;
    unsupported.protocol_error = NOT_SUPPORTED;
    fake_qtp_script unanswered;
    unanswered.never = true;
    unanswered.times = 1;
    const struct {
        const char* name;
        uint32_t op;
        fake_qtp_script script;
        size_t told_unanswered;
    } cases[] = {
        {"name not supported", NAME, unsupported, 0},
        {"status unanswered", STATUS, unanswered, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        scripted_connect made;
        ASSERT_NO_FATAL_FAILURE(made.connect(row.op, row.script));
        EXPECT_EQ(made.created, QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(made.asked(row.op), 1u);
        if (made.connected != nullptr) {
            EXPECT_FALSE(offered_by(made.connected) == all) << "nothing went";
        }
        EXPECT_EQ(made.warned(REFUSED_THROUGHOUT), std::vector<std::string>{});
        EXPECT_EQ(made.warned(LEFT_UNANSWERED).size(), row.told_unanswered);
    }
}

}  // namespace
