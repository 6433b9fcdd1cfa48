// The device commands over the fake tracker client: each command's result
// table and error line, the checks that send nothing, the per-eye values
// and the cached calibration state a start and stop leave.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_api.h"
#include "fake_services_client.h"
#include "fake_tracker_client.h"

namespace {

// Discards every message it is given; it is passed as the logging callback to platmod_start so the
// fixture need not handle those messages, while error_lines reads the lines recorded by test_api
// instead.
void ignore_log(void*, int32_t, const char*) {}

// Gives each test a module that is already created and started over freshly reset fakes. TearDown
// stops and destroys it before freeing the block, so the module never outlives its memory.
struct fake_commands : ::testing::Test {
    test_api api;
    // The module's whole block, owned by the fixture: it is handed to platmod_create and released
    // with std::free only after platmod_destroy in TearDown.
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;

    void SetUp() override {
        // Both fakes are reset first so scripts and recorded calls left by an earlier test cannot
        // answer or be counted here.
        fake_tracker::reset();
        fake_services::reset();
        // Field order is api, three unused pointers left null, url, device id, memory and its
        // size.
        const platmod_create_config_t config{api.get(), nullptr, nullptr, nullptr, "qarel-qtp://fake", "device-24", memory,
                                             PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        tracker_device_status_t status{};
        // Only the presence flag is set; the zero-initialized active value is what
        // StartAndStopSetCalibrationActiveBeforeAnyNotification later reads back as 0 before any
        // calibration start.
        status.calibration_active_present = 1;
        fake_tracker::script(tracker_get_status, fake_tracker::output(status));
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
        // A second reset drops the calls start made and its status script, so requests() and
        // calls_of in the tests count only their own commands.
        fake_tracker::reset();
    }
    void TearDown() override {
        platmod_stop(platmod);
        platmod_destroy(platmod);
        std::free(memory);
    }
    // Keeps the log texts that have the shape platmod_log_error writes, such as
    // platmod_legacy(12): error "..." .... It returns every such line logged so far, so tests take
    // the size before a command and compare it afterwards.
    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
    // Counts recorded tracker calls whose names do not start with "callback:"; rfind with position
    // 0 is a starts-with test. A result of 0 means the command sent nothing to the device.
    size_t requests() {
        size_t n = 0;
        for (const auto& name : fake_tracker::call_names())
            if (name.rfind("callback:", 0) != 0) ++n;
        return n;
    }
};

// Receiver used by retrieve and custom commands: it replaces the vector's contents with the
// delivered bytes instead of appending, so after several deliveries only the last remains, and a
// size of 0 leaves it empty.
void keep(const void* data, size_t size, void* user_data) {
    auto* blob = static_cast<std::vector<uint8_t>*>(user_data);
    blob->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}

// File-scope outputs so the lambdas in the tables can name them without captures; the values
// written are not checked where these are used.
platmod_enabled_eye_t out_eye;
int64_t out_time;
std::vector<uint8_t> received;

// Returns a function that scripts the given tracker call to fail with the table's result. Rows
// with result 0 go through fails(0) as well and expect PLATMOD_ERROR_NO_ERROR.
template <typename F>
std::function<void(int)> scripter(F* function) {
    return [function](int result) { fake_tracker::script(function, fake_tracker::fails(result)); };
}

// One command under test: how to script its tracker call, how to run it, and its table of results.
struct command_case {
    const char* command;
    std::function<void(int)> script;
    std::function<platmod_error_t(platmod_t*)> run;
    std::vector<std::pair<int, platmod_error_t>> results;  // tracker result -> returned
    // Whether a failing result writes an error line; the frame sequence and algo box rows return
    // their errors without logging.
    bool logged;
};

// Three bytes used as input by apply and custom; ReceiversAndTheTimeStamp checks that custom sends
// exactly these bytes.
const uint8_t BLOB[3] = {1, 2, 3};

std::vector<command_case> command_cases() {
    using P = platmod_error_t;
    const P OK = PLATMOD_ERROR_NO_ERROR, INT = PLATMOD_ERROR_INTERNAL, PAR = PLATMOD_ERROR_INVALID_PARAMETER,
            UNS = PLATMOD_ERROR_NOT_SUPPORTED, CON = PLATMOD_ERROR_CONNECTION_FAILED,
            BUSY = PLATMOD_ERROR_CALIBRATION_IN_PROGRESS, NST = PLATMOD_ERROR_CALIBRATION_NOT_STARTED,
            FAIL = PLATMOD_ERROR_OPERATION_FAILED;
    // Table shared by the 2d and 3d point commands, compute and the per-eye discard. Its last row
    // checks that a result not listed elsewhere comes back as PLATMOD_ERROR_INTERNAL.
    const std::vector<std::pair<int, P>> point{{0, OK},  {1, INT}, {3, PAR},  {4, CON},  {7, FAIL},
                                               {8, CON}, {9, NST}, {10, INT}, {42, INT}};
    // Each command keeps its own mapping, so one tracker result can give different errors: 9 gives
    // CALIBRATION_IN_PROGRESS for start and apply but CALIBRATION_NOT_STARTED for stop, clear and
    // the point table, and 3 gives INTERNAL for start and clear but INVALID_PARAMETER for the
    // point table.
    return {
        {"start", scripter(tracker_calibration_start), [](platmod_t* p) { return platmod_command_calibration_start(p, 0); },
         {{0, OK}, {1, INT}, {4, CON}, {8, CON}, {9, BUSY}, {3, INT}}, true},
        {"stop", scripter(tracker_calibration_stop), [](platmod_t* p) { return platmod_command_calibration_stop(p, 0); },
         {{0, OK}, {4, CON}, {8, CON}, {9, NST}, {7, INT}}, true},
        {"clear", scripter(tracker_calibration_clear), [](platmod_t* p) { return platmod_command_calibration_clear(p, 0); },
         {{0, OK}, {4, CON}, {8, CON}, {9, NST}, {3, INT}}, true},
        {"collect 2d", scripter(tracker_calibration_add_point),
         [](platmod_t* p) { return platmod_command_calibration_collect_data_2d(p, 0, 0.5f, 0.5f); }, point, true},
        {"discard 2d", scripter(tracker_calibration_remove_point),
         [](platmod_t* p) { return platmod_command_calibration_discard_data_2d(p, 0, 0.5f, 0.5f); }, point, true},
        {"collect 3d", scripter(tracker_calibration_add_point_3d),
         [](platmod_t* p) { return platmod_command_calibration_collect_data_3d(p, 0, 1, 2, 3); }, point, true},
        {"discard 3d", scripter(tracker_calibration_remove_point_3d),
         [](platmod_t* p) { return platmod_command_calibration_discard_data_3d(p, 0, 1, 2, 3); }, point, true},
        {"compute", scripter(tracker_calibration_compute_and_apply),
         [](platmod_t* p) { return platmod_command_calibration_compute_and_apply(p, 0); }, point, true},
        {"discard per eye", scripter(tracker_calibration_remove_point_per_eye),
         [](platmod_t* p) {
             // Passes a valid eye so the call reaches the tracker; the out-of-range eyes are
             // checked in ChecksThatSendNothing.
             return platmod_command_calibration_discard_data_per_eye_2d(p, 0, PLATMOD_ENABLED_EYE_RIGHT, 0.1f, 0.2f);
         },
         point, true},
        {"retrieve", scripter(tracker_calibration_retrieve),
         [](platmod_t* p) { return platmod_command_calibration_retrieve(p, 0, keep, &received); },
         {{0, OK}, {1, CON}, {2, UNS}, {3, PAR}, {4, CON}, {5, INT}, {6, INT}, {7, FAIL}, {8, CON}, {10, INT}}, true},
        {"apply", scripter(tracker_calibration_apply),
         [](platmod_t* p) { return platmod_command_calibration_apply(p, 0, BLOB, sizeof BLOB); },
         {{0, OK}, {1, FAIL}, {2, INT}, {3, FAIL}, {4, CON}, {5, INT}, {6, INT}, {7, FAIL}, {8, CON}, {9, BUSY}, {10, INT}},
         true},
        {"custom", scripter(tracker_send_custom_command),
         [](platmod_t* p) { return platmod_command_custom_command(p, 0, 0, BLOB, sizeof BLOB, keep, &received); },
         {{0, OK}, {1, CON}, {2, UNS}, {3, PAR}, {4, CON}, {5, INT}, {6, FAIL}, {7, FAIL}, {8, CON}, {9, INT}}, true},
        {"timestamp", scripter(tracker_timesync),
         [](platmod_t* p) { return platmod_command_timestamp_get(p, 0, &out_time); },
         {{0, OK}, {1, CON}, {2, UNS}, {3, PAR}, {4, CON}, {6, INT}, {7, FAIL}, {8, CON}, {9, INT}}, true},
        {"frame sequence", scripter(tracker_force_frame_sequence),
         [](platmod_t* p) { return platmod_command_force_frame_sequence(p, 0, 1, 2); },
         {{0, OK}, {1, CON}, {2, UNS}, {3, PAR}, {6, FAIL}, {9, FAIL}}, false},
        {"algo box", scripter(tracker_set_algo_box_mode),
         [](platmod_t* p) { return platmod_command_set_algo_box_mode(p, 0, 1); },
         {{0, OK}, {4, CON}, {5, INT}, {7, FAIL}}, false},
    };
}

// Runs every row of every table against one module, re-scripting before each call, so each command
// must return its mapped error and leave the module usable for the next row.
TEST_F(fake_commands, ResultTablesAndTheirErrorLines) {
    for (const command_case& c : command_cases()) {
        for (const auto& [tracker_result, expected] : c.results) {
            // Names the command and tracker result in any failure message, such as "stop 9".
            SCOPED_TRACE(std::string(c.command) + " " + std::to_string(tracker_result));
            c.script(tracker_result);
            const size_t before = error_lines().size();
            EXPECT_EQ(c.run(platmod), expected);
            const auto lines = error_lines();
            // A success, or a failure from an unlogged command, must add no error line at all.
            if (expected == PLATMOD_ERROR_NO_ERROR || !c.logged) {
                EXPECT_EQ(lines.size(), before);
                continue;
            }
            // The custom command's allocation failure says so on a line of its own first.
            const size_t extra = std::string(c.command) == "custom" && tracker_result == 6 ? 1 : 0;
            // Each logged failure adds exactly one line, and two for custom with result 6.
            ASSERT_EQ(lines.size(), before + 1 + extra);
            if (extra != 0) {
                EXPECT_NE(lines[before].find("error \"ALLOCATION FAILED\" in function \"platmod_command_custom_command\""),
                          std::string::npos)
                    << lines[before];
            }
            // platmod_error_name writes the name into this buffer and returns it, so it can be
            // used inline.
            char name[PLATMOD_ERROR_NAME_SIZE];
            // The last line quotes the name of the error the command returned, not the tracker's
            // result; for stop with 9 that is the name of PLATMOD_ERROR_CALIBRATION_NOT_STARTED.
            EXPECT_NE(lines.back().find(std::string("\"") + platmod_error_name(expected, name) + "\""),
                      std::string::npos)
                << lines.back();
            // The line must start with the "platmod_legacy(" prefix, meaning platmod_legacy is
            // logged as the source.
            EXPECT_EQ(lines.back().rfind("platmod_legacy(", 0), 0u) << lines.back();
        }
    }
}

// Each row is refused by an argument check or an unsupported command before anything is sent, so
// requests() must stay 0. Only the rows marked logged may add one error line.
TEST_F(fake_commands, ChecksThatSendNothing) {
    const struct {
        const char* what;
        std::function<platmod_error_t(platmod_t*)> run;
        platmod_error_t result;
        bool logged;
    } rows[] = {
        {"retrieve without receiver",
         [](platmod_t* p) { return platmod_command_calibration_retrieve(p, 0, nullptr, nullptr); },
         PLATMOD_ERROR_INVALID_PARAMETER, true},
        {"apply of nothing", [](platmod_t* p) { return platmod_command_calibration_apply(p, 0, BLOB, 0); },
         PLATMOD_ERROR_INVALID_PARAMETER, true},
        {"apply of NULL", [](platmod_t* p) { return platmod_command_calibration_apply(p, 0, nullptr, 3); },
         PLATMOD_ERROR_INVALID_PARAMETER, true},
        {"collect for eye 3",
         [](platmod_t* p) {
             // Valid eyes are 0 to 2, as PerEyeValuesBothWays shows, so 3 and -1 are out of range
             // and return INTERNAL with one line logged.
             return platmod_command_calibration_collect_data_per_eye_2d(p, 0, static_cast<platmod_enabled_eye_t>(3),
                                                                        &out_eye, 0.5f, 0.5f);
         },
         PLATMOD_ERROR_INTERNAL, true},
        {"discard for eye -1",
         [](platmod_t* p) {
             return platmod_command_calibration_discard_data_per_eye_2d(p, 0, static_cast<platmod_enabled_eye_t>(-1),
                                                                        0.5f, 0.5f);
         },
         PLATMOD_ERROR_INTERNAL, true},
        {"custom command 1",
         [](platmod_t* p) { return platmod_command_custom_command(p, 0, 1, BLOB, sizeof BLOB, keep, &received); },
         PLATMOD_ERROR_NOT_SUPPORTED, true},
        {"diagnostic images",
         [](platmod_t* p) { return platmod_command_diagnostic_images_retrieve(p, 0, nullptr, nullptr); },
         PLATMOD_ERROR_NOT_SUPPORTED, true},
        {"log files", [](platmod_t* p) { return platmod_command_log_files_retrieve(p, 0, nullptr, nullptr); },
         PLATMOD_ERROR_NOT_SUPPORTED, true},
        {"face id enroll clear", [](platmod_t* p) { return platmod_command_face_id_enroll_clear(p, 0, nullptr); },
         PLATMOD_ERROR_NOT_SUPPORTED, false},
        {"face id enroll",
         [](platmod_t* p) {
             uint32_t status = 0;
             return platmod_command_face_id_enroll(p, 0, 1, &status);
         },
         PLATMOD_ERROR_NOT_SUPPORTED, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Resetting per row makes requests() count only this row's calls.
        fake_tracker::reset();
        const size_t before = error_lines().size();
        EXPECT_EQ(row.run(platmod), row.result);
        EXPECT_EQ(requests(), 0u);
        EXPECT_EQ(error_lines().size(), before + (row.logged ? 1 : 0));
    }
}

// For each eye e from 0 to 2, the module must send e + 1 and turn the tracker's answer a back into
// a - 1. The answer is 3 - e, reversed from the input, so echoing the input back would fail: for e
// = 0 it sends 1, gets 3 and returns 2.
TEST_F(fake_commands, PerEyeValuesBothWays) {
    for (int eye = 0; eye < 3; ++eye) {
        SCOPED_TRACE(eye);
        fake_tracker::reset();
        const tracker_enabled_eye_t answered = static_cast<tracker_enabled_eye_t>(3 - eye);
        fake_tracker::script(tracker_calibration_add_point_per_eye, fake_tracker::output(answered));
        // Starts at -1 so a call that leaves out unwritten fails the check below.
        platmod_enabled_eye_t out = static_cast<platmod_enabled_eye_t>(-1);
        ASSERT_EQ(platmod_command_calibration_collect_data_per_eye_2d(platmod, 0, static_cast<platmod_enabled_eye_t>(eye),
                                                                      &out, 0.25f, 0.75f),
                  PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(out, 2 - eye);
        const auto calls = fake_tracker::calls_of(tracker_calibration_add_point_per_eye);
        ASSERT_EQ(calls.size(), 1u);
        // The request is checked by byte offset: x as a float at 0, y as a float at 4 and the eye
        // as a uint32_t at 8.
        EXPECT_EQ(calls[0].input_as<float>(0), 0.25f);
        EXPECT_EQ(calls[0].input_as<float>(4), 0.75f);
        EXPECT_EQ(calls[0].input_as<uint32_t>(8), static_cast<uint32_t>(eye + 1));

        // The per-eye compute call must map its answered eye the same way, using the same scripted
        // answer.
        fake_tracker::script(tracker_calibration_compute_and_apply_per_eye, fake_tracker::output(answered));
        ASSERT_EQ(platmod_command_calibration_compute_and_apply_per_eye(platmod, 0, &out), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(out, 2 - eye);
    }
    // An eye the device should never answer with.
    const tracker_enabled_eye_t unknown = static_cast<tracker_enabled_eye_t>(7);
    fake_tracker::script(tracker_calibration_add_point_per_eye, fake_tracker::output(unknown));
    fake_tracker::script(tracker_calibration_compute_and_apply_per_eye, fake_tracker::output(unknown));
    const size_t before = error_lines().size();
    EXPECT_EQ(platmod_command_calibration_collect_data_per_eye_2d(platmod, 0, PLATMOD_ENABLED_EYE_LEFT, &out_eye, 0, 0),
              PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(platmod_command_calibration_compute_and_apply_per_eye(platmod, 0, &out_eye), PLATMOD_ERROR_INTERNAL);
    const auto lines = error_lines();
    // Each call logs its own line, two in all, and the last one names PLATMOD_ERROR_INTERNAL.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_NE(lines.back().find("PLATMOD_ERROR_INTERNAL"), std::string::npos);
}

// The cached flag changes when the start or stop command returns, without waiting for a device
// notification; it is 0 at first because of the status the fixture scripted for platmod_start.
TEST_F(fake_commands, StartAndStopSetCalibrationActiveBeforeAnyNotification) {
    // 7 is neither 0 nor 1, so a get that wrote nothing would fail.
    platmod_bool_t active = 7;
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 0);
    // Nothing is scripted for this call; it is expected to succeed.
    ASSERT_EQ(platmod_command_calibration_start(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 1);
    // A refused stop leaves it.
    fake_tracker::script(tracker_calibration_stop, fake_tracker::fails(TRACKER_ERROR_BAD_STATE));
    // The refused stop maps to CALIBRATION_NOT_STARTED and must leave the flag at 1; the next,
    // unscripted stop succeeds and clears it.
    EXPECT_EQ(platmod_command_calibration_stop(platmod, 0), PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 1);
    ASSERT_EQ(platmod_command_calibration_stop(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 0);
}

// Because keep replaces rather than appends, received equal to all 13000 bytes shows the whole
// blob arrived in a single receiver call.
TEST_F(fake_commands, ReceiversAndTheTimeStamp) {
    const std::vector<uint8_t> blob(13000, 0x5a);
    fake_tracker::script(tracker_calibration_retrieve, fake_tracker::items({blob}));
    received.clear();
    ASSERT_EQ(platmod_command_calibration_retrieve(platmod, 0, keep, &received), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(received, blob);

    fake_tracker::script(tracker_send_custom_command, fake_tracker::items({{9, 8, 7}}));
    received.clear();
    ASSERT_EQ(platmod_command_custom_command(platmod, 0, 0, BLOB, sizeof BLOB, keep, &received),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(received, (std::vector<uint8_t>{9, 8, 7}));
    const auto sent = fake_tracker::calls_of(tracker_send_custom_command);
    ASSERT_EQ(sent.size(), 1u);
    // The custom command's input is BLOB unchanged, and its reply bytes go to the receiver as they
    // came.
    EXPECT_EQ(sent[0].input, (fake_tracker::bytes_t{1, 2, 3}));

    // Only the third field comes back: device_time must equal 123456789, and one tracker_timesync
    // call is made per request.
    const tracker_timesync_t sample{100, 200, 123456789};
    fake_tracker::script(tracker_timesync, fake_tracker::output(sample));
    int64_t device_time = 0;
    ASSERT_EQ(platmod_command_timestamp_get(platmod, 0, &device_time), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(device_time, 123456789);
    EXPECT_EQ(fake_tracker::count(tracker_timesync), 1u);
}

}  // namespace
