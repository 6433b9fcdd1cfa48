// The legacy-only operations over the fakes of the tracker and services
// clients: result tables and error lines, model groups, stream-id maps,
// the subscriptions and what the pump hands them.
#include "platmod_internal.h"
#include "platmod_qtp.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_api.h"
#include "fake_services_client.h"
#include "fake_tracker_client.h"

namespace {

// Discards the log text that platmod_start would otherwise print. The error lines the tests count
// are read back from api.log_entries(), not from this sink.
void ignore_log(void*, int32_t, const char*) {}

// Builds one serialized stream-type record for the fake's enumeration. The name is "stream <id>",
// and snprintf bounds it to the field, so stream 3 reads "stream 3". StreamIdMapsBothWays checks
// that name after the id has been mapped.
tracker_stream_type_t stream_type(uint32_t id) {
    tracker_stream_type_t t{};
    t.stream_id = static_cast<tracker_stream_id_t>(id);
    std::snprintf(t.name, sizeof t.name, "stream %u", id);
    return t;
}

// The fixture owns the test api and a 16-byte aligned block of PLATMOD_MEMORY_SIZE that is handed
// to platmod_create. It also holds the created platmod and the tracker handle taken from it after
// start.
struct fake_qtp : ::testing::Test {
    test_api api;
    // Allocated when the fixture is built and freed in TearDown only after the platmod on it has
    // been stopped and destroyed.
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    // Stays null until start succeeds. TearDown tests it, so a fixture whose start failed early
    // does not stop or destroy anything.
    platmod_t* platmod = nullptr;
    // Copied from platmod->tracker after start. run() needs it to deliver fake events to this
    // platmod.
    tracker_t* tracker = nullptr;

    // The device the set-up finds, on every connection.
    void device(const char* serial, std::vector<uint32_t> streams, const char* generation = "KR5") {
        tracker_device_info_t info{};
        std::strcpy(info.serial_number, serial);
        std::strcpy(info.generation, generation);
        // Scripted with script_always, not script, so every later connection reads the same serial
        // and generation, reconnections included. The strcpy calls above need both strings to fit
        // their fields.
        fake_tracker::script_always(tracker_get_device_info, fake_tracker::output(info));
        std::vector<fake_tracker::bytes_t> types;
        // Each id becomes one stream-type record, and the fake lists them in the order given. The
        // "supports stream" answers are then judged against exactly this list.
        for (uint32_t id : streams) types.push_back(fake_tracker::bytes(stream_type(id)));
        fake_tracker::script_always(tracker_enumerate_stream_types, fake_tracker::items(types));
    }
    void start(const char* serial = "MK520-1", std::vector<uint32_t> streams = {1, 2, 3}) {
        // Both fakes are reset first, so scripts and call logs from a previous run or restart
        // cannot leak into this connection.
        fake_tracker::reset();
        fake_services::reset();
        // The head-pose feature is offered so that the services link comes up with it.
        // SupportsStreamFollowsTheDevice relies on this when it toggles services_connected.
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        device(serial, streams);
        // Allocation goes through malloc and free via captureless lambdas, and the fixture's own
        // block and size are passed as the platmod's memory.
        const platmod_create_config_t config{api.get(),
                                             nullptr,
                                             [](void*, size_t size) { return std::malloc(size); },
                                             [](void*, void* block) { std::free(block); },
                                             "qarel-qtp://fake",
                                             "device-24",
                                             memory,
                                             PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        // The log callback is ignore_log with null context and extra fields; the remaining start
        // arguments are null or zero.
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
        // Every result table starts from a standing services link. Rows that expect the link to
        // drop set it back themselves.
        ASSERT_TRUE(platmod->services_connected);
        tracker = platmod->tracker;
    }
    // The default device: serial "MK520-1" with tracker streams 1, 2 and 3. fake_qtp_streams
    // overrides this so that each stream test opens its own device.
    void SetUp() override { start(); }
    void TearDown() override {
        if (platmod != nullptr) {
            // Stop comes before destroy, matching the order restart() uses.
            platmod_stop(platmod);
            platmod_destroy(platmod);
        }
        std::free(memory);
    }
    // Tears the current platmod down and starts again with another serial and stream list. This
    // re-runs the set-up reads that decide stream support and the sync-port source.
    void restart(const char* serial, std::vector<uint32_t> streams) {
        platmod_stop(platmod);
        platmod_destroy(platmod);
        // Cleared before start, so that if start's assertions abort, TearDown does not stop or
        // destroy the already destroyed platmod a second time.
        platmod = nullptr;
        start(serial, streams);
    }
    // Returns every log entry so far whose text contains `): error "`, which is the shape checked
    // later: a "platmod_legacy_qtp(" prefix and a quoted error name. The whole history is
    // returned, so callers compare counts taken before and after a call.
    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
    // Counts the calls the fake tracker recorded, leaving out names that begin with "callback:".
    // The rfind(..., 0) == 0 form is a prefix test. A result of 0 after an operation means it
    // answered or refused without asking the device.
    size_t requests() {
        size_t n = 0;
        for (const auto& name : fake_tracker::call_names())
            if (name.rfind("callback:", 0) != 0) ++n;
        return n;
    }
    // Delivers a scripted device event through this platmod's tracker handle. The stream tests
    // show subscribers see it only at the next platmod_process.
    void run(const fake_tracker::action_t& action) { fake_tracker::run(tracker, action); }
};

// Wraps a tracker function in a closure that scripts that function's next reply with the given
// result. A table row can then fix which function fails while each row entry supplies a different
// result. Result 0 scripts a success, as the {0, OK} rows show.
template <typename F>
std::function<void(int)> tracker_fails(F* function) {
    return [function](int result) { fake_tracker::script(function, fake_tracker::fails(result)); };
}
// The same wrapper for the services client's fake.
template <typename F>
std::function<void(int)> services_fails(F* function) {
    return [function](int result) { fake_services::script(function, fake_services::fails(result)); };
}

// No-op item callbacks for the enumerations in the table, where only the returned error is
// checked.
void ignore_name(const char*, void*) {}
void ignore_extension(const qarel_extension_t*, void*) {}
void ignore_blob(const void*, size_t, void*) {}

// Output targets live at namespace scope so the captureless lambdas in operation_cases can write
// to them without a capture. name_64 and value_512 are passed as pointers to whole arrays, so
// their sizes are part of the argument type.
qarel_track_box_t box;
qarel_supported_t supported;
qarel_display_info_t display;
char name_64[64];
uint8_t value_512[512];

// One row of the result tables: an operation's label, how to make its client call fail, and how to
// call it. results pairs a client result with the qarel error expected for it. logged says whether
// a failure adds the operation's own error line.
struct operation_case {
    const char* operation;
    std::function<void(int)> script;
    std::function<qarel_error_t(platmod_t*)> run;
    // Each operation lists only the results it checks. For example, "get face type" is checked for
    // client results 1 and 6 only.
    std::vector<std::pair<int, qarel_error_t>> results;
    bool logged;
    bool services = false;  // a services request: 2 also drops the link, with a line of its own
};

std::vector<operation_case> operation_cases() {
    using Q = qarel_error_t;
    // Short aliases keep the table rows on one line each.
    const Q OK = QAREL_ERROR_NO_ERROR, INT = QAREL_ERROR_INTERNAL, UNS = QAREL_ERROR_NOT_SUPPORTED,
            CON = QAREL_ERROR_CONNECTION_FAILED, ALLOC = QAREL_ERROR_ALLOCATION_FAILED,
            PAR = QAREL_ERROR_INVALID_PARAMETER, FAIL = QAREL_ERROR_OPERATION_FAILED;
    // The mapping shared by the configuration-key and illumination-mode rows. For example, client
    // result 4 gives CON and 9 gives INT. Other operations map some of the same results
    // differently: "set face type" turns 9 into FAIL, and "dump images" turns 9 into
    // CALIBRATION_BUSY.
    const std::vector<std::pair<int, Q>> standard{{0, OK},   {1, CON},  {2, UNS}, {3, PAR},  {4, CON},  {5, INT},
                                                  {6, ALLOC}, {7, FAIL}, {8, CON}, {9, INT}, {10, INT}, {11, INT}};
    return {
        {"track box", tracker_fails(tracker_get_track_box), [](platmod_t* p) { return platmod_qtp_get_track_box(p, &box); },
         {{0, OK}, {1, INT}, {2, INT}, {3, PAR}, {4, CON}, {7, INT}, {8, CON}}, true},
        {"face type capability", tracker_fails(tracker_get_capabilities),
         [](platmod_t* p) { return platmod_qtp_capability_supported_face_type(p, &supported); },
         {{0, OK}, {1, INT}, {4, CON}, {8, CON}, {6, INT}}, true},
        {"configuration key", tracker_fails(tracker_get_configuration_key),
         [](platmod_t* p) { return platmod_qtp_get_configuration_key(p, &value_512, "key"); }, standard, true},
        {"illumination modes", tracker_fails(tracker_enumerate_illumination_modes),
         [](platmod_t* p) { return platmod_qtp_enumerate_illumination_modes(p, ignore_name, nullptr); }, standard, true},
        {"set face type", tracker_fails(tracker_set_face_type),
         [](platmod_t* p) { return platmod_qtp_set_face_type(p, "adult"); },
         {{0, OK}, {2, UNS}, {7, FAIL}, {9, FAIL}, {10, INT}}, true},
        {"get face type", tracker_fails(tracker_get_face_type),
         [](platmod_t* p) { return platmod_qtp_get_face_type(p, &name_64); }, {{1, CON}, {6, ALLOC}}, true},
        {"extensions", tracker_fails(tracker_enumerate_extensions),
         [](platmod_t* p) { return platmod_qtp_enumerate_extensions(p, ignore_extension, nullptr); },
         {{3, PAR}, {8, CON}}, true},
        {"enable extension", tracker_fails(tracker_enable_extension),
         [](platmod_t* p) { return platmod_qtp_enable_extension(p, 4); }, {{0, OK}, {7, FAIL}}, true},
        {"dump images", tracker_fails(tracker_diagnostics_dump_images),
         [](platmod_t* p) { return platmod_qtp_diagnostics_dump_images(p, 1, 2); },
         {{0, OK}, {9, QAREL_ERROR_CALIBRATION_BUSY}, {4, CON}}, true},
        {"diagnostics data", tracker_fails(tracker_diagnostics_get_data),
         [](platmod_t* p) { return platmod_qtp_diagnostics_get_data(p, 1, ignore_blob, nullptr); }, {{6, ALLOC}}, true},
        {"display info", services_fails(services_get_display_info),
         [](platmod_t* p) { return platmod_qtp_get_display_info(p, &display); },
         {{0, OK},
          {1, CON},
          {2, CON},
          {3, CON},
          {4, CON},
          {5, UNS},
          {6, CON},
          {7, CON},
          {8, QAREL_ERROR_ALREADY_SUBSCRIBED},
          {9, QAREL_ERROR_NOT_SUBSCRIBED},
          {10, FAIL},
          {11, CON},
          {12, INT},
          {13, INT}},
         false, true},
        {"statistics", services_fails(services_send_statistics),
         [](platmod_t* p) { return platmod_qtp_send_statistics(p, "a", "b"); },
         {{0, OK}, {1, QAREL_ERROR_NOT_AVAILABLE}, {5, UNS}, {2, INT}, {10, INT}}, true, true},
    };
}

// Runs every row of every operation in one fixture, so state a row leaves behind carries into the
// next. That is why the link flag is restored before each call.
TEST_F(fake_qtp, ResultTablesAndTheirErrorLines) {
    for (const operation_case& c : operation_cases()) {
        for (const auto& [client_result, expected] : c.results) {
            SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(client_result));
            // Only the next call of the operation's client function is scripted. The operation is
            // then run once against it.
            c.script(client_result);
            platmod->services_connected = true;  // as a row before may have left it
            // Error lines are counted before the call, so the checks below measure only what this
            // call logged.
            const size_t before = error_lines().size();
            EXPECT_EQ(c.run(platmod), expected);
            const auto lines = error_lines();
            // A lost link is expected only for services operations whose client result equals
            // SERVICES_ERROR_CONNECTION_FAILED. Example: "display info" with result 2 returns CON,
            // clears services_connected and adds exactly one line for the lost link. Its own
            // failure is not logged.
            const size_t lost = c.services && client_result == SERVICES_ERROR_CONNECTION_FAILED ? 1 : 0;
            // Every other row must leave the link standing, whatever error it returns.
            EXPECT_EQ(platmod->services_connected, lost == 0);
            // Successes, and failures of operations marked not logged, may add nothing except the
            // lost-link line.
            if (expected == QAREL_ERROR_NO_ERROR || !c.logged) {
                EXPECT_EQ(lines.size(), before + lost);
                continue;
            }
            // A logged failure adds one line of its own after any lost-link line. For example,
            // "statistics" with result 2 returns INT and adds two lines in all.
            ASSERT_EQ(lines.size(), before + lost + 1);
            // The operation's line is the last one. It starts with "platmod_legacy_qtp(" and
            // carries the returned error's name from string_from_qarel_error, in quotes.
            EXPECT_EQ(lines.back().rfind("platmod_legacy_qtp(", 0), 0u) << lines.back();
            EXPECT_NE(lines.back().find(std::string("\"") + string_from_qarel_error(expected) + "\""),
                      std::string::npos)
                << lines.back();
        }
    }
}

TEST_F(fake_qtp, ValuesComeOutAsTheDeviceGaveThem) {
    tracker_track_box_t device_box{};
    // Each corner gets distinct coordinates (i, i + 0.5, -i), so a copy from the wrong point or
    // axis would show. Corner 7 must read (7, 7.5, -7).
    for (int i = 0; i < 8; ++i) device_box.points[i] = {float(i), float(i) + 0.5f, float(-i)};
    fake_tracker::script(tracker_get_track_box, fake_tracker::output(device_box));
    ASSERT_EQ(platmod_qtp_get_track_box(platmod, &box), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(box.corners[7][0], 7.0f);
    EXPECT_EQ(box.corners[7][1], 7.5f);
    EXPECT_EQ(box.corners[7][2], -7.0f);

    tracker_capabilities_t capabilities{};
    // With capability_4 set to 1 and a success result, the face type is reported as supported.
    capabilities.capability_4 = 1;
    fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities));
    ASSERT_EQ(platmod_qtp_capability_supported_face_type(platmod, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_SUPPORTED);
    // An old device: no face types, and no error.
    fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities, TRACKER_ERROR_NOT_SUPPORTED));
    ASSERT_EQ(platmod_qtp_capability_supported_face_type(platmod, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_NOT_SUPPORTED);

    services_display_info_t info{};
    std::strcpy(info.name, "DELL U2415");
    // Both numeric fields and the name must come out unchanged in the qarel display info.
    info.value_1 = 1920;
    info.value_2 = 1200;
    fake_services::script(services_get_display_info, fake_services::output(info));
    ASSERT_EQ(platmod_qtp_get_display_info(platmod, &display), QAREL_ERROR_NO_ERROR);
    EXPECT_STREQ(display.name, "DELL U2415");
    EXPECT_EQ(display.value_1, 1920u);
    EXPECT_EQ(display.value_2, 1200u);

    std::vector<uint8_t> value(512);
    // A byte pattern that wraps mod 256: index 40 gives 280, stored as 24. All 512 bytes are
    // compared, so any truncation or shift of the value shows.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
    // A reply with result 0, the value bytes as output, and no items or text.
    fake_tracker::script(tracker_get_configuration_key, fake_tracker::reply_t{0, value, {}, {}});
    ASSERT_EQ(platmod_qtp_get_configuration_key(platmod, &value_512, "serial.key"), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(std::vector<uint8_t>(value_512, value_512 + 512), value);
    // The key text reaches the device exactly as passed, as the first text input of the first
    // recorded call.
    EXPECT_EQ(fake_tracker::calls_of(tracker_get_configuration_key)[0].input_text(0), "serial.key");

    // The fields 3, 4, "ext" and 5 must reach the subscriber's value_1, value_2, name and value_3
    // in that order.
    tracker_extension_t extension{3, 4, "ext", 5};
    fake_tracker::script(tracker_enumerate_extensions, fake_tracker::items({fake_tracker::bytes(extension)}));
    std::vector<qarel_extension_t> extensions;
    ASSERT_EQ(platmod_qtp_enumerate_extensions(
                  platmod,
                  [](const qarel_extension_t* e, void* user) {
                      static_cast<std::vector<qarel_extension_t>*>(user)->push_back(*e);
                  },
                  &extensions),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_EQ(extensions[0].value_1, 3u);
    EXPECT_EQ(extensions[0].value_2, 4u);
    EXPECT_STREQ(extensions[0].name, "ext");
    EXPECT_EQ(extensions[0].value_3, 5u);

    // Gaze HID: only what the set-up read.
    platmod->device.properties_known = true;
    platmod->device.gaze_hid_present = true;
    platmod->device.gaze_hid = true;
    qarel_gaze_hid_t hid{};
    ASSERT_EQ(platmod_qtp_get_gaze_hid_enabled(platmod, &hid), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(hid.enabled, 1);
    // gaze_hid is still true, but once gaze_hid_present is false the call is refused as not
    // supported and logs one error line.
    platmod->device.gaze_hid_present = false;
    const size_t before = error_lines().size();
    EXPECT_EQ(platmod_qtp_get_gaze_hid_enabled(platmod, &hid), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(error_lines().size(), before + 1);
}

// A global, because note_name is passed as a plain function pointer with a null user pointer.
std::vector<std::string> names_seen;
void note_name(const char* name, void*) { names_seen.push_back(name); }

// Writing the stored serial directly changes the model group without reconnecting. The group is
// therefore judged from platmod->device.serial_number at each call.
TEST_F(fake_qtp, ModelGroups) {
    for (const char* serial : {"MK570-1", "MK560-2", "MK580-3", "MK590-4"}) {
        SCOPED_TRACE(serial);
        std::strcpy(platmod->device.serial_number, serial);
        // Reset per serial, so requests() and the call counts below cover only this serial's
        // calls.
        fake_tracker::reset();
        names_seen.clear();
        // In this group the two mode names are answered locally, without any request to the
        // device.
        ASSERT_EQ(platmod_qtp_enumerate_illumination_modes(platmod, note_name, nullptr), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(names_seen, (std::vector<std::string>{"Default", "LOWBLINK"}));
        EXPECT_EQ(requests(), 0u);
        // "LOWBLINK" sets the low-blink mode to 1. Any other name, here "Bright", which is not in
        // the list, is accepted and sets it to 0.
        ASSERT_EQ(platmod_qtp_set_illumination_mode(platmod, "LOWBLINK"), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_qtp_set_illumination_mode(platmod, "Bright"), QAREL_ERROR_NO_ERROR);
        const auto sets = fake_tracker::calls_of(tracker_set_lowblinkmode);
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0].input_as<uint32_t>(), 1u);
        EXPECT_EQ(sets[1].input_as<uint32_t>(), 0u);
        const unsigned int on = 1;
        // Only the first read is scripted, as on. It names "LOWBLINK", and the following
        // unscripted read names "Default".
        fake_tracker::script(tracker_get_lowblinkmode, fake_tracker::output(on));
        ASSERT_EQ(platmod_qtp_get_illumination_mode(platmod, &name_64), QAREL_ERROR_NO_ERROR);
        EXPECT_STREQ(name_64, "LOWBLINK");
        ASSERT_EQ(platmod_qtp_get_illumination_mode(platmod, &name_64), QAREL_ERROR_NO_ERROR);
        EXPECT_STREQ(name_64, "Default");
        // Neither the reads nor the sets go through the device's illumination-mode calls in this
        // group.
        EXPECT_EQ(fake_tracker::count(tracker_get_illumination_mode), 0u);
    }

    // Elsewhere the names go to the device, except "LOWBLINK".
    std::strcpy(platmod->device.serial_number, "MK520-1");
    fake_tracker::reset();
    size_t before = error_lines().size();
    // "LOWBLINK" is refused locally with one error line, before any request.
    EXPECT_EQ(platmod_qtp_set_illumination_mode(platmod, "LOWBLINK"), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(error_lines().size(), before + 1);
    EXPECT_EQ(requests(), 0u);
    ASSERT_EQ(platmod_qtp_set_illumination_mode(platmod, "Bright"), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(fake_tracker::count(tracker_set_illumination_mode), 1u);
    EXPECT_EQ(fake_tracker::calls_of(tracker_set_illumination_mode)[0].input_text(0), "Bright");
    // The enumeration now lists only what the device returns, not the local two names.
    fake_tracker::script(tracker_enumerate_illumination_modes, fake_tracker::items({fake_tracker::text("Bright")}));
    names_seen.clear();
    ASSERT_EQ(platmod_qtp_enumerate_illumination_modes(platmod, note_name, nullptr), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(names_seen, (std::vector<std::string>{"Bright"}));

    // No camera on MK510, whatever the device lists.
    std::strcpy(platmod->device.serial_number, "MK510-9");
    fake_tracker::reset();
    before = error_lines().size();
    EXPECT_EQ(platmod_qtp_image_subscribe(platmod, [](const qarel_image_t*, void*) {}, nullptr),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_qtp_clean_ir_subscribe(platmod, [](const qarel_clean_ir_image_t*, void*) {}, nullptr),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(error_lines().size(), before + 2);
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_IMAGE));
    EXPECT_FALSE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_CLEAN_IR));
    EXPECT_TRUE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_GAZE));

    // Configuration keys: refused only for a generation of exactly "KR3".
    for (const char* generation : {"KR3", "KR3-b", "KR"}) {
        SCOPED_TRACE(generation);
        std::strcpy(platmod->device.generation, generation);
        fake_tracker::reset();
        const bool refused = std::strcmp(generation, "KR3") == 0;
        EXPECT_EQ(platmod_qtp_get_configuration_key(platmod, &value_512, "key"),
                  refused ? QAREL_ERROR_NOT_SUPPORTED : QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(fake_tracker::count(tracker_get_configuration_key), refused ? 0u : 1u);
    }
}

TEST_F(fake_qtp, StreamIdMapsBothWays) {
    // Pairs of client id and tracker id. Most ids map to themselves, but 12 maps to 7 and 15 to
    // 13. 10, 13, 14, 16 and ~0u have no tracker stream and map to 0.
    const uint32_t to_tracker[][2] = {{0, 0}, {1, 1}, {2, 2},  {3, 3},  {4, 4},  {5, 5},   {6, 6},  {7, 7}, {8, 8},
                                      {9, 9}, {10, 0}, {11, 11}, {12, 7}, {13, 0}, {14, 0}, {15, 13}, {16, 0}, {~0u, 0}};
    for (const auto& row : to_tracker) EXPECT_EQ(platmod_tracker_stream_from_client(row[0]), row[1]) << row[0];
    // The reverse direction: tracker 12 and 13 map to client 14 and 15, while tracker 14 and ~0u
    // map to 0. Client 15 therefore goes to tracker 13 and back to 15.
    const uint32_t to_client[][2] = {{0, 0}, {1, 1}, {9, 9}, {10, 10}, {11, 11}, {12, 14}, {13, 15}, {14, 0}, {~0u, 0}};
    for (const auto& row : to_client) EXPECT_EQ(platmod_client_stream_from_tracker(row[0]), row[1]) << row[0];

    // Column enumeration refuses ids without a tracker stream, unasked.
    for (uint32_t id : {10u, 13u, 14u, 0u, 16u}) {
        SCOPED_TRACE(id);
        fake_tracker::reset();
        const size_t before = error_lines().size();
        EXPECT_EQ(platmod_qtp_enumerate_stream_type_columns(platmod, static_cast<qarel_stream_id_t>(id),
                                                            [](const qarel_stream_type_column_t*, void*) {}, nullptr),
                  QAREL_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(requests(), 0u);
        EXPECT_EQ(error_lines().size(), before + 1);
    }
    // Column id 23 with description "centre". Both must come out unchanged.
    tracker_stream_type_column_t column{23, 1, 2, "eyeball", "centre"};
    fake_tracker::script(tracker_enumerate_stream_type_columns, fake_tracker::items({fake_tracker::bytes(column)}));
    std::vector<qarel_stream_type_column_t> columns;
    // Client id 12 is asked for, and the device must be asked for tracker stream 7, per the map.
    ASSERT_EQ(platmod_qtp_enumerate_stream_type_columns(
                  platmod, static_cast<qarel_stream_id_t>(12),
                  [](const qarel_stream_type_column_t* c, void* user) {
                      static_cast<std::vector<qarel_stream_type_column_t>*>(user)->push_back(*c);
                  },
                  &columns),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::calls_of(tracker_enumerate_stream_type_columns)[0].input_as<uint32_t>(), 7u);
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0].column_id, 23u);
    EXPECT_STREQ(columns[0].description, "centre");

    // Stream types come out with the client's ids.
    fake_tracker::script(tracker_enumerate_stream_types,
                         fake_tracker::items({fake_tracker::bytes(stream_type(12)), fake_tracker::bytes(stream_type(13)),
                                              fake_tracker::bytes(stream_type(3))}));
    std::vector<qarel_stream_type_t> types;
    ASSERT_EQ(platmod_qtp_enumerate_stream_types(
                  platmod,
                  [](const qarel_stream_type_t* t, void* user) {
                      static_cast<std::vector<qarel_stream_type_t>*>(user)->push_back(*t);
                  },
                  &types),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0].stream_id, 14u);
    EXPECT_EQ(types[1].stream_id, 15u);
    EXPECT_EQ(types[2].stream_id, 3u);
    EXPECT_STREQ(types[2].name, "stream 3");
}

TEST_F(fake_qtp, SupportsStreamFollowsTheDevice) {
    // A device listing only tracker streams 1, 2 and 11, on a different serial.
    restart("MK540-1", {1, 2, 11});
    const struct {
        uint32_t id;
        bool supported;
    } rows[] = {{1, true},   {2, true},   {3, false}, {4, false}, {9, true},  {10, true}, {11, true},
                {12, false}, {13, false}, {14, false}, {15, false}, {0, false}, {16, false}};
    for (const auto& row : rows)
        EXPECT_EQ(platmod_qtp_supports_stream(platmod, static_cast<qarel_stream_id_t>(row.id)), row.supported)
            << row.id;
    // Head pose needs the link's feature; the sync port a source.
    platmod->services_connected = false;
    EXPECT_FALSE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_HEAD_POSE));
    platmod->services_connected = true;
    // With the source that this serial's set-up chose, the sync port reports supported.
    qarel_supported_t sync{};
    ASSERT_EQ(platmod_qtp_stream_supported_digital_syncport(platmod, &sync), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(sync, QAREL_SUPPORTED);
    // Source 2 turns both the stream query and the sync-port capability to not supported;
    // NoSyncPortSourceRefusesUnasked shows a device where set-up itself chooses 2. The capability
    // call still returns no error.
    platmod->sync_port_source = 2;
    EXPECT_FALSE(platmod_qtp_supports_stream(platmod, QAREL_STREAM_ID_DIGITAL_SYNCPORT));
    ASSERT_EQ(platmod_qtp_stream_supported_digital_syncport(platmod, &sync), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(sync, QAREL_NOT_SUPPORTED);
}

TEST_F(fake_qtp, DisplayInfoWithoutTheLinkAndStatisticsLengths) {
    // Without the link, display info is refused silently. Statistics returns the same error but
    // logs one line.
    platmod->services_connected = false;
    size_t before = error_lines().size();
    EXPECT_EQ(platmod_qtp_get_display_info(platmod, &display), QAREL_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(error_lines().size(), before);
    EXPECT_EQ(platmod_qtp_send_statistics(platmod, "a", "b"), QAREL_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(error_lines().size(), before + 1);
    platmod->services_connected = true;

    const std::string text_255(255, 'x');
    const std::string text_256(256, 'x');
    // The reset clears the services call log, so the single call counted next is the 255-character
    // one.
    fake_services::reset();
    // 255 characters are accepted and forwarded whole.
    EXPECT_EQ(platmod_qtp_send_statistics(platmod, text_255.c_str(), text_255.c_str()), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(fake_services::count(services_send_statistics), 1u);
    EXPECT_EQ(fake_services::calls_of(services_send_statistics)[0].input_text(0), text_255);
    before = error_lines().size();
    // 256 characters in either argument are refused as invalid, with one error line each, and
    // never reach the services client: the count stays 1.
    EXPECT_EQ(platmod_qtp_send_statistics(platmod, text_256.c_str(), "b"), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_qtp_send_statistics(platmod, "a", text_256.c_str()), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(error_lines().size(), before + 2);
    EXPECT_EQ(fake_services::count(services_send_statistics), 1u);
}

// What the legacy-only subscribers were handed, in order.
struct seen_t {
    // One vector per legacy subscription, in arrival order. image_pixels holds a copy of each
    // image's bytes taken during the callback.
    std::vector<qarel_gaze_raw_t> raw;
    std::vector<qarel_foveated_rendering_gaze_point_t> foveated;
    std::vector<std::array<int64_t, 3>> sync;  // signal, device time, system time
    std::vector<qarel_image_t> images;
    std::vector<std::vector<uint8_t>> image_pixels;
    std::vector<qarel_clean_ir_image_t> clean_ir;
} seen;

void take_raw(const qarel_gaze_raw_t* g, void*) { seen.raw.push_back(*g); }
void take_foveated(const qarel_foveated_rendering_gaze_point_t* p, void*) { seen.foveated.push_back(*p); }
// The signal is stored first, then device time, then system time, widened to int64_t so they fit
// one array.
void take_sync(uint32_t signal, int64_t device_time, int64_t system_time, void*) {
    seen.sync.push_back({signal, device_time, system_time});
}
void take_image(const qarel_image_t* image, void*) {
    seen.images.push_back(*image);
    // One byte per pixel is copied, widened to size_t before multiplying. A 4 x 2 frame gives 8
    // bytes, although the frame sent carries 16.
    const size_t size = static_cast<size_t>(image->width) * image->height;
    const auto* bytes = static_cast<const uint8_t*>(image->data);
    seen.image_pixels.emplace_back(bytes, bytes + size);
}
void take_clean_ir(const qarel_clean_ir_image_t* image, void*) { seen.clean_ir.push_back(*image); }

// A gaze sample with only a timestamp and the sync-port word set. sync_present becomes the
// presence word and signal the value.
tracker_gaze_data_t gaze_sample(int64_t t, uint32_t sync_present, uint32_t signal) {
    tracker_gaze_data_t s{};
    s.timestamp_us = t;
    s.syncport = {static_cast<int32_t>(sync_present), signal};
    return s;
}

struct fake_qtp_streams : fake_qtp {
    // Only clears what earlier tests recorded and does not start, so each test opens the device
    // and stream list it needs. TearDown is inherited.
    void SetUp() override { seen = {}; }
    void open(const char* serial, std::vector<uint32_t> streams) { start(serial, streams); }
};

TEST_F(fake_qtp_streams, SyncPortFromTheDeviceStream) {
    open("MK520-1", {1, 9});
    // The device lists tracker stream 9, so subscribing starts the dedicated sync-port stream and
    // not gaze.
    ASSERT_EQ(platmod_qtp_digital_syncport_subscribe(platmod, take_sync, nullptr), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_digital_syncport_data_start), 1u);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_start), 0u);
    // A second subscribe is refused while the slot is held.
    EXPECT_EQ(platmod_qtp_digital_syncport_subscribe(platmod, take_sync, nullptr), QAREL_ERROR_ALREADY_SUBSCRIBED);
    tracker_digital_syncport_data_t row{1000, 1, 0xabcd};
    run(fake_tracker::digital_syncport(row));
    // The pump's argument is added to device time to give system time: 1000 + 250 = 1250. The
    // signal and device time pass through unchanged.
    ASSERT_EQ(platmod_process(platmod, 250), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(seen.sync.size(), 1u);
    EXPECT_EQ(seen.sync[0], (std::array<int64_t, 3>{0xabcd, 1000, 1250}));
    // Unsubscribing stops the dedicated stream once. A second unsubscribe is refused with one
    // error line.
    ASSERT_EQ(platmod_qtp_digital_syncport_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_digital_syncport_data_stop), 1u);
    const size_t before = error_lines().size();
    EXPECT_EQ(platmod_qtp_digital_syncport_unsubscribe(platmod), QAREL_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(error_lines().size(), before + 1);
}

TEST_F(fake_qtp_streams, SyncPortInsideGazePushesOnlyChanges) {
    // This serial with no stream 9 gets sync-port source 0, so the sync port rides on the gaze
    // stream.
    open("MK540-7", {1});
    ASSERT_EQ(platmod->sync_port_source, 0);
    // The subscription starts gaze and holds one gaze reference, as any gaze subscriber does.
    ASSERT_EQ(platmod_qtp_digital_syncport_subscribe(platmod, take_sync, nullptr), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_start), 1u);
    EXPECT_EQ(platmod->gaze_references, 1);
    run(fake_tracker::gaze(gaze_sample(10, 1, 5)));
    run(fake_tracker::gaze(gaze_sample(20, 1, 5)));  // unchanged
    run(fake_tracker::gaze(gaze_sample(30, 0, 9)));  // no sync word
    run(fake_tracker::gaze(gaze_sample(40, 2, 6)));  // any non-zero presence word counts
    run(fake_tracker::gaze(gaze_sample(50, 1, 6)));
    run(fake_tracker::gaze(gaze_sample(60, 1, 5)));
    // With offset -5, only changes of the signal are pushed: 5 at 10, then 6 at 40, then 5 at 60.
    // The sample at 30 lacks the word and is skipped without resetting the last signal, so 40
    // still counts as a change, and 50 repeats 6 and is dropped.
    ASSERT_EQ(platmod_process(platmod, -5), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(seen.sync, (std::vector<std::array<int64_t, 3>>{{5, 10, 5}, {6, 40, 35}, {5, 60, 55}}));
    // Dropping the only gaze reference stops gaze.
    ASSERT_EQ(platmod_qtp_digital_syncport_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_stop), 1u);
    EXPECT_EQ(platmod->gaze_references, 0);
}

TEST_F(fake_qtp_streams, NoSyncPortSourceRefusesUnasked) {
    open("MK520-1", {1});
    // This device has no sync-port source, and the subscription is refused before any request,
    // leaving the slot empty.
    ASSERT_EQ(platmod->sync_port_source, 2);
    fake_tracker::reset();
    const size_t before = error_lines().size();
    EXPECT_EQ(platmod_qtp_digital_syncport_subscribe(platmod, take_sync, nullptr), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(error_lines().size(), before + 1);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_SYNC_PORT].callback, nullptr);
}

TEST_F(fake_qtp_streams, StartResultsOfTheLegacySubscriptions) {
    open("MK520-1", {1, 2, 3});
    // 8 where the link was found lost counts as made, as 4 does; left
    // unanswered while the link stands, the start was not made.
    const struct {
        int start;
        qarel_error_t gaze;
        qarel_error_t image;
        bool link_lost = false;
    } rows[] = {
        {0, QAREL_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR},
        {4, QAREL_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR, true},
        {8, QAREL_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR, true},
        {8, QAREL_ERROR_OPERATION_FAILED, QAREL_ERROR_OPERATION_FAILED},
        {1, QAREL_ERROR_INTERNAL, QAREL_ERROR_CONNECTION_FAILED},
        {2, QAREL_ERROR_NOT_SUPPORTED, QAREL_ERROR_NOT_SUPPORTED},
        {3, QAREL_ERROR_INTERNAL, QAREL_ERROR_INVALID_PARAMETER},
        {6, QAREL_ERROR_INTERNAL, QAREL_ERROR_ALLOCATION_FAILED},
        {7, QAREL_ERROR_INTERNAL, QAREL_ERROR_OPERATION_FAILED},
        {9, QAREL_ERROR_INTERNAL, QAREL_ERROR_INTERNAL},
        {10, QAREL_ERROR_TOO_MANY_SUBSCRIBERS, QAREL_ERROR_TOO_MANY_SUBSCRIBERS},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.start << (row.link_lost ? ", the link lost" : ""));
        // Decides whether the fake reports the link as lost, which the two rows for 8 depend on.
        fake_tracker::set_link_lost(row.link_lost);
        const size_t stops = fake_tracker::count(tracker_gaze_stop);
        // The same result is scripted for all three starts, so one row covers raw gaze, camera
        // images and clean IR.
        fake_tracker::script(tracker_gaze_start, fake_tracker::fails(row.start));
        fake_tracker::script(tracker_image_start, fake_tracker::fails(row.start));
        fake_tracker::script(tracker_clean_ir_start, fake_tracker::fails(row.start));
        const size_t before = error_lines().size();
        EXPECT_EQ(platmod_qtp_gaze_raw_subscribe(platmod, take_raw, nullptr), row.gaze);
        EXPECT_EQ(platmod_qtp_image_subscribe(platmod, take_image, nullptr), row.image);
        EXPECT_EQ(platmod_qtp_clean_ir_subscribe(platmod, take_clean_ir, nullptr), row.image);
        // In every row, gaze and images succeed or fail together. The slots are filled only on
        // success, and each failed subscribe logs one line, three in all.
        const bool stored = row.gaze == QAREL_ERROR_NO_ERROR;
        EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_RAW_GAZE].callback != nullptr, stored);
        EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_CAMERA_IMAGE].callback != nullptr, stored);
        EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_CLEAN_IR].callback != nullptr, stored);
        EXPECT_EQ(error_lines().size(), before + (stored ? 0 : 3));
        // A failed start leaves no reference behind.
        EXPECT_EQ(platmod->gaze_references, stored ? 1 : 0);
        // A failed start never calls stop.
        EXPECT_EQ(fake_tracker::count(tracker_gaze_stop), stops);
        // Unsubscribing empties the slots so the next row's subscribes are not refused as already
        // subscribed.
        if (stored) {
            EXPECT_EQ(platmod_qtp_gaze_raw_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
            EXPECT_EQ(platmod_qtp_image_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
            EXPECT_EQ(platmod_qtp_clean_ir_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
        }
    }
    // Stops: 0, 4, 8 are fine; the slot is empty whatever the device says.
    const struct {
        int stop;
        qarel_error_t gaze;
        qarel_error_t image;
    } stops[] = {{4, QAREL_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR},
                 {2, QAREL_ERROR_NOT_SUPPORTED, QAREL_ERROR_NOT_SUPPORTED},
                 {1, QAREL_ERROR_INTERNAL, QAREL_ERROR_CONNECTION_FAILED},
                 {7, QAREL_ERROR_INTERNAL, QAREL_ERROR_OPERATION_FAILED},
                 {10, QAREL_ERROR_INTERNAL, QAREL_ERROR_INTERNAL}};
    for (const auto& row : stops) {
        SCOPED_TRACE(row.stop);
        // The slots must subscribe afresh in every row. That works only because each unsubscribe
        // below empties its slot whatever the stop returned.
        ASSERT_EQ(platmod_qtp_gaze_raw_subscribe(platmod, take_raw, nullptr), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_qtp_image_subscribe(platmod, take_image, nullptr), QAREL_ERROR_NO_ERROR);
        fake_tracker::script(tracker_gaze_stop, fake_tracker::fails(row.stop));
        fake_tracker::script(tracker_image_stop, fake_tracker::fails(row.stop));
        // The stop result is mapped like the start result: 4 passes, and 1 gives INTERNAL for gaze
        // but CONNECTION_FAILED for images.
        EXPECT_EQ(platmod_qtp_gaze_raw_unsubscribe(platmod), row.gaze);
        EXPECT_EQ(platmod_qtp_image_unsubscribe(platmod), row.image);
        EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_RAW_GAZE].callback, nullptr);
        EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_CAMERA_IMAGE].callback, nullptr);
    }
}

TEST_F(fake_qtp_streams, GazeReferencesAreSharedWithThePlatformStreams) {
    open("MK520-1", {1});
    fake_tracker::reset();
    // A platform gaze-point subscriber, a raw-gaze one and a foveated one share one gaze start and
    // count three references.
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, [](const platmod_stream_gaze_point_t*, void*) {}, nullptr),
              PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_gaze_raw_subscribe(platmod, take_raw, nullptr), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_foveated_rendering_gaze_point_subscribe(platmod, take_foveated, nullptr), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_start), 1u);
    EXPECT_EQ(platmod->gaze_references, 3);
    ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    // Gaze is stopped only when the last of the three references goes.
    ASSERT_EQ(platmod_qtp_gaze_raw_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_stop), 0u);
    ASSERT_EQ(platmod_qtp_foveated_rendering_gaze_point_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_stop), 1u);
    EXPECT_EQ(platmod->gaze_references, 0);

    // A failed start, then a retry that starts.
    fake_tracker::reset();
    // A failed gaze start returns INTERNAL and leaves the reference count at 0, so the retry below
    // starts gaze again.
    fake_tracker::script(tracker_gaze_start, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
    EXPECT_EQ(platmod_qtp_foveated_rendering_gaze_point_subscribe(platmod, take_foveated, nullptr),
              QAREL_ERROR_INTERNAL);
    EXPECT_EQ(platmod->gaze_references, 0);
    ASSERT_EQ(platmod_qtp_foveated_rendering_gaze_point_subscribe(platmod, take_foveated, nullptr), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_start), 2u);
    EXPECT_EQ(platmod->gaze_references, 1);
    // The next subscriber shares the running stream.
    ASSERT_EQ(platmod_stream_gaze_origin_subscribe(platmod, 0, [](const platmod_stream_gaze_origin_t*, void*) {}, nullptr),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_start), 2u);
}

TEST_F(fake_qtp_streams, AReconnectionKeepsTheSlotsAndRestartsTheirStreams) {
    open("MK520-1", {1, 2, 3, 9});
    ASSERT_EQ(platmod_qtp_digital_syncport_subscribe(platmod, take_sync, nullptr), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_gaze_raw_subscribe(platmod, take_raw, nullptr), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_foveated_rendering_gaze_point_subscribe(platmod, take_foveated, nullptr), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_image_subscribe(platmod, take_image, nullptr), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_clean_ir_subscribe(platmod, take_clean_ir, nullptr), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_notifications_subscribe(platmod, [](const qarel_notification_t*, void*) {}, nullptr),
              QAREL_ERROR_NO_ERROR);
    // The reset also drops the always-scripted device, so it is scripted again before
    // reconnecting.
    fake_tracker::reset();
    device("MK520-1", {1, 2, 3, 9});
    // One restart fails: it is logged and the others still run.
    fake_tracker::script(tracker_image_start, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
    const size_t before = error_lines().size();
    // The reconnection succeeds although the image restart fails. Each stream is started once
    // again: the dedicated sync port, one shared gaze, images and clean IR.
    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_digital_syncport_data_start), 1u);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_start), 1u);
    EXPECT_EQ(fake_tracker::count(tracker_image_start), 1u);
    EXPECT_EQ(fake_tracker::count(tracker_clean_ir_start), 1u);
    // Two references, raw and foveated. The sync port uses its own stream here because stream 9 is
    // listed.
    EXPECT_EQ(platmod->gaze_references, 2);
    const auto lines = error_lines();
    ASSERT_EQ(lines.size(), before + 1);
    // The restart's line names the tracker's own error.
    EXPECT_NE(lines.back().find("TRACKER_ERROR_OPERATION_FAILED"), std::string::npos) << lines.back();
    // All six slots survive the reconnection, including the camera slot whose restart failed.
    for (int slot : std::initializer_list<int>{PLATMOD_SLOT_SYNC_PORT, PLATMOD_SLOT_RAW_GAZE, PLATMOD_SLOT_FOVEATED_GAZE_POINT,
                     PLATMOD_SLOT_CAMERA_IMAGE, PLATMOD_SLOT_CLEAN_IR, PLATMOD_SLOT_LEGACY_NOTIFICATION})
        EXPECT_NE(platmod->subscribers[slot].callback, nullptr) << slot;
    // The last of the two gaze subscribers stops gaze.
    ASSERT_EQ(platmod_qtp_gaze_raw_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_stop), 0u);
    ASSERT_EQ(platmod_qtp_foveated_rendering_gaze_point_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_stop), 1u);
    ASSERT_EQ(platmod_qtp_notifications_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_qtp_notifications_unsubscribe(platmod), QAREL_ERROR_NOT_SUBSCRIBED);
}

// A restarted start the device leaves unanswered while the link stands
// fails the reconnection, as a set-up read left unanswered does, and the
// starts behind it are not made; the slots stay, and the next reconnection
// starts each stream. Counted as made, the subscriber would have kept its
// slot without its stream for the connection's life.
TEST_F(fake_qtp_streams, ARestartLeftUnansweredFailsTheReconnectionAndTheNextOneMakesIt) {
    open("MK520-1", {1, 2, 3});
    ASSERT_EQ(platmod_qtp_gaze_raw_subscribe(platmod, take_raw, nullptr), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_image_subscribe(platmod, take_image, nullptr), QAREL_ERROR_NO_ERROR);
    fake_tracker::reset();
    device("MK520-1", {1, 2, 3});
    // With no firmware response on the gaze restart, the reconnection fails with a connection
    // error. The image start behind it is never made, gaze is never stopped and no reference is
    // kept, but both slots stay.
    fake_tracker::script(tracker_gaze_start, fake_tracker::fails(TRACKER_ERROR_FIRMWARE_NO_RESPONSE));
    EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_start), 1u);
    EXPECT_EQ(fake_tracker::count(tracker_image_start), 0u);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_stop), 0u);
    EXPECT_EQ(platmod->gaze_references, 0);
    EXPECT_NE(platmod->subscribers[PLATMOD_SLOT_RAW_GAZE].callback, nullptr);
    EXPECT_NE(platmod->subscribers[PLATMOD_SLOT_CAMERA_IMAGE].callback, nullptr);

    fake_tracker::reset();
    device("MK520-1", {1, 2, 3});
    // The next reconnection starts both streams and takes one gaze reference again.
    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_start), 1u);
    EXPECT_EQ(fake_tracker::count(tracker_image_start), 1u);
    EXPECT_EQ(platmod->gaze_references, 1);
}

TEST_F(fake_qtp_streams, RawGazeFieldByField) {
    open("MK520-1", {1});
    ASSERT_EQ(platmod_qtp_gaze_raw_subscribe(platmod, take_raw, nullptr), QAREL_ERROR_NO_ERROR);
    // Every value differs: a field read from the wrong place shows.
    tracker_gaze_data_t s{};
    float next = 1.0f;
    s.timestamp_us = 123456789;
    // Twelve values per eye: 3 origin, 3 normalized position, 3 for point3d, 2 for gaze_point and
    // 1 value. Eye 0 gets 1..12 and eye 1 gets 13..24, which leaves next at 25.
    for (auto& eye : s.eye) {
        for (float& v : eye.gaze_origin) v = next++;
        for (float& v : eye.eye_position_normalized) v = next++;
        for (float& v : eye.point3d) v = next++;
        for (float& v : eye.gaze_point) v = next++;
        eye.value = next++;
    }
    s.eye[0].validity = 0x11;
    s.eye[1].validity = 0x22;
    // 25 and 26 become the combined gaze point.
    s.column_28[0] = next++;
    s.column_28[1] = next++;
    s.column_27 = 0x33;
    tracker_optional_uint32_t* words[9] = {&s.syncport,  &s.unfilled_1, &s.unfilled_2, &s.column_17, &s.unfilled_3,
                                           &s.unfilled_4, &s.column_20,  &s.column_22,  &s.column_21};
    // Words where i is 0, 3 or 6 have presence 1, and the others a larger non-zero word; each
    // value is 100 + i. Each word must land in values[i], in this array's order.
    for (int i = 0; i < 9; ++i) *words[i] = {i % 3 == 0 ? 1 : 2 + i, static_cast<uint32_t>(100 + i)};
    // Eyeball centres 27..29 with presence 1, and 30..32 with presence 3.
    s.column_23 = {1, {next, next + 1, next + 2}};
    s.column_24 = {3, {next + 3, next + 4, next + 5}};
    run(fake_tracker::gaze(s));
    ASSERT_EQ(platmod_process(platmod, 1000), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(seen.raw.size(), 1u);
    const qarel_gaze_raw_t& r = seen.raw[0];
    EXPECT_EQ(r.timestamp_us, 123456789);  // device time, no offset
    const qarel_gaze_raw_eye_t* eyes[2] = {&r.left, &r.right};
    for (int e = 0; e < 2; ++e) {
        SCOPED_TRACE(e);
        // Per eye the mapping is: origin to gaze_origin, normalized position to eye_position,
        // point3d to gaze_point, gaze_point to display_point, and value to pupil_diameter.
        // Example: the right eye's pupil diameter is 13 + 11 = 24.
        const float base = 1.0f + 12.0f * e;
        EXPECT_EQ(eyes[e]->gaze_origin.x, base);
        EXPECT_EQ(eyes[e]->gaze_origin.z, base + 2);
        EXPECT_EQ(eyes[e]->eye_position.x, base + 3);
        EXPECT_EQ(eyes[e]->eye_position.z, base + 5);
        EXPECT_EQ(eyes[e]->gaze_point.x, base + 6);
        EXPECT_EQ(eyes[e]->gaze_point.z, base + 8);
        EXPECT_EQ(eyes[e]->display_point.x, base + 9);
        EXPECT_EQ(eyes[e]->display_point.y, base + 10);
        EXPECT_EQ(eyes[e]->pupil_diameter, base + 11);
    }
    EXPECT_EQ(r.left.validity, 0x11u);
    EXPECT_EQ(r.right.validity, 0x22u);
    EXPECT_EQ(r.combined_gaze_point.x, 25.0f);
    EXPECT_EQ(r.combined_gaze_point.y, 26.0f);
    EXPECT_EQ(r.combined_validity, 0x33u);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        // Only presence 1 reads as present, unlike the gaze-carried sync port, where any non-zero
        // word counts.
        EXPECT_EQ(r.values[i].present, i % 3 == 0 ? 1 : 0);
        EXPECT_EQ(r.values[i].value, static_cast<uint32_t>(100 + i));
    }
    EXPECT_EQ(r.left_eyeball_centre.present, 1);
    EXPECT_EQ(r.left_eyeball_centre.point.x, 27.0f);
    EXPECT_EQ(r.left_eyeball_centre.point.z, 29.0f);
    EXPECT_EQ(r.right_eyeball_centre.present, 0);  // only exactly 1 counts
    EXPECT_EQ(r.right_eyeball_centre.point.y, 31.0f);
    // Every reserved byte must be zero.
    for (uint8_t b : r.reserved) EXPECT_EQ(b, 0);
}

// The eyes sit 0.01 either side of x, so both eyes average to (x, y). The left eye alone gives x -
// 0.01 and the right alone x + 0.01. Validity is 0 or 1 for a valid eye and 4 for an invalid one.
tracker_gaze_data_t looking_at(int64_t t, float x, float y, bool left_valid = true, bool right_valid = true) {
    tracker_gaze_data_t s{};
    s.timestamp_us = t;
    s.eye[0].gaze_point[0] = x - 0.01f;
    s.eye[0].gaze_point[1] = y;
    s.eye[1].gaze_point[0] = x + 0.01f;
    s.eye[1].gaze_point[1] = y;
    s.eye[0].validity = left_valid ? 0 : 4;
    s.eye[1].validity = right_valid ? 1 : 4;
    return s;
}

TEST_F(fake_qtp_streams, FoveatedPointHoldsUnderSmallMoves) {
    open("MK520-1", {1});
    // Starting at FLT_MAX puts any first point far from the held one, so it is always taken.
    ASSERT_EQ(platmod->foveated_x, FLT_MAX);
    ASSERT_EQ(platmod_qtp_foveated_rendering_gaze_point_subscribe(platmod, take_foveated, nullptr), QAREL_ERROR_NO_ERROR);
    run(fake_tracker::gaze(looking_at(100, 0.5f, 0.5f)));           // first: always taken
    run(fake_tracker::gaze(looking_at(200, 0.515f, 0.5f)));         // 0.015: held
    run(fake_tracker::gaze(looking_at(300, 0.5f, 0.519f)));         // 0.019: held
    run(fake_tracker::gaze(looking_at(400, 0.53f, 0.5f)));          // 0.03: taken
    run(fake_tracker::gaze(looking_at(500, 0.9f, 0.9f, false, false)));  // no eye: last point, invalid
    run(fake_tracker::gaze(looking_at(600, 0.3f, 0.2f, true, false)));   // left eye only
    run(fake_tracker::gaze(looking_at(700, 0.7f, 0.6f, false, true)));   // right eye only
    // Offset +50 is added to each timestamp. The held point is reported again while moves stay
    // small: 0.015 and 0.019 are held and 0.03 is taken. With no valid eye, the last point is
    // repeated with validity 0. One valid eye gives its own point: 0.3 - 0.01 = 0.29 and 0.7 +
    // 0.01 = 0.71.
    ASSERT_EQ(platmod_process(platmod, 50), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(seen.foveated.size(), 7u);
    const struct {
        int64_t t;
        int32_t validity;
        float x, y;
    } expected[] = {{150, 1, 0.5f, 0.5f},   {250, 1, 0.5f, 0.5f},   {350, 1, 0.5f, 0.5f}, {450, 1, 0.53f, 0.5f},
                    {550, 0, 0.53f, 0.5f},  {650, 1, 0.29f, 0.2f},  {750, 1, 0.71f, 0.6f}};
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.foveated[i].timestamp_us, expected[i].t);
        EXPECT_EQ(seen.foveated[i].validity, expected[i].validity);
        EXPECT_NEAR(seen.foveated[i].x, expected[i].x, 1e-6);
        EXPECT_NEAR(seen.foveated[i].y, expected[i].y, 1e-6);
    }
}

TEST_F(fake_qtp_streams, ImagesWithTheirOffsetAndAZeroWidthFrame) {
    open("MK520-1", {1, 2, 3});
    ASSERT_EQ(platmod_qtp_image_subscribe(platmod, take_image, nullptr), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_clean_ir_subscribe(platmod, take_clean_ir, nullptr), QAREL_ERROR_NO_ERROR);
    // 4 x 2 pixels in 16 bytes: 16 bits per pixel, 10 of them used.
    tracker_image_t image{1000, 10, 4, 2, 16};
    run(fake_tracker::image(image, fake_tracker::bytes_t(16, 7)));
    image.timestamp_us = 2000;
    run(fake_tracker::image(image, fake_tracker::bytes_t(16, 9)));
    // A zero-width frame is still delivered, but with 0 spare bits rather than 16 - 8.
    tracker_image_t empty{3000, 8, 0, 5, 16};
    run(fake_tracker::image(empty, fake_tracker::bytes_t(16, 1)));
    tracker_clean_ir_t clean{4000, 8, 2, 2, 4, 0xfe};
    run(fake_tracker::clean_ir(clean, {1, 2, 3, 4}));
    // A zero-height clean-IR frame also reaches its subscriber.
    tracker_clean_ir_t clean_empty{5000, 8, 3, 0, 4, 1};
    run(fake_tracker::clean_ir(clean_empty, {1, 2, 3, 4}));
    // Offset -100: 1000 becomes 900, 2000 becomes 1900, and the first clean-IR frame at 4000
    // becomes 3900.
    ASSERT_EQ(platmod_process(platmod, -100), PLATMOD_ERROR_NO_ERROR);

    ASSERT_EQ(seen.images.size(), 3u);
    EXPECT_EQ(seen.images[0].timestamp_us, 900);
    EXPECT_EQ(seen.images[0].bits_per_pixel, 10u);
    EXPECT_EQ(seen.images[0].spare_bits_per_pixel, 6);
    EXPECT_EQ(seen.images[0].width, 4u);
    EXPECT_EQ(seen.images[0].height, 2u);
    EXPECT_EQ(seen.image_pixels[0], std::vector<uint8_t>(8, 7));
    EXPECT_EQ(seen.images[1].timestamp_us, 1900);
    EXPECT_EQ(seen.image_pixels[1], std::vector<uint8_t>(8, 9));
    EXPECT_EQ(seen.images[2].width, 0u);
    EXPECT_EQ(seen.images[2].spare_bits_per_pixel, 0);
    ASSERT_EQ(seen.clean_ir.size(), 2u);
    // The first clean-IR frame keeps its flag and its data bytes, and reports 0 spare bits.
    EXPECT_EQ(seen.clean_ir[0].timestamp_us, 3900);
    EXPECT_EQ(seen.clean_ir[0].spare_bits_per_pixel, 0);
    EXPECT_EQ(seen.clean_ir[0].flag, 0xfe);
    EXPECT_EQ(static_cast<const uint8_t*>(seen.clean_ir[0].data)[3], 4);
    EXPECT_EQ(seen.clean_ir[1].height, 0u);
    EXPECT_EQ(seen.clean_ir[1].spare_bits_per_pixel, 0);
}

TEST_F(fake_qtp_streams, LegacyNotificationsReachTheirSubscriberAtThePump) {
    open("MK520-1", {1});
    fake_tracker::reset();
    std::vector<qarel_notification_t> notes;
    ASSERT_EQ(platmod_qtp_notifications_subscribe(
                  platmod,
                  [](const qarel_notification_t* n, void* user) {
                      static_cast<std::vector<qarel_notification_t>*>(user)->push_back(*n);
                  },
                  &notes),
              QAREL_ERROR_NO_ERROR);
    // Subscribing makes no request, and a second subscribe is refused while the slot is held.
    EXPECT_EQ(platmod_qtp_notifications_subscribe(platmod, [](const qarel_notification_t*, void*) {}, nullptr),
              QAREL_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(requests(), 0u);
    tracker_notification_t started{};
    started.type = TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON;
    run(fake_tracker::notification(started));
    // The notification is only queued here. The subscriber sees it at the next platmod_process.
    EXPECT_TRUE(notes.empty());  // not before the pump
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(notes.size(), 1u);
    // Power-save on becomes a state-change notification with state 1.
    EXPECT_EQ(notes[0].type, QAREL_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED);
    EXPECT_EQ(notes[0].value_type, QAREL_NOTIFICATION_VALUE_TYPE_STATE);
    EXPECT_EQ(notes[0].value.state, 1u);
    ASSERT_EQ(platmod_qtp_notifications_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    // After unsubscribing, a notification pumped later reaches no one, so the count stays 1.
    run(fake_tracker::notification(started));
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(notes.size(), 1u);
}

}  // namespace
