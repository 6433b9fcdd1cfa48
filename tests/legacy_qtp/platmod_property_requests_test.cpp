// Property operations that ask the device, over the fake tracker client:
// every tracker result mapped per operation, the requests the tracker saw,
// the values handed both ways, the enabled-eye gate and the frequencies.
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "platmod_fake_module.h"
#include "platmod_property_fixture.h"

namespace {

using fake_script::key_of;

// Results for tracker errors 1 to 10, then for 77.
using result_row = std::vector<platmod_error_t>;
// Short names for the module results the tables use. The log lines in these tests show
// PLATMOD_ERROR_NOT_SUPPORTED as 3 and PLATMOD_ERROR_OPERATION_FAILED as 0a, which match E3 and
// E10.
constexpr platmod_error_t E0 = PLATMOD_ERROR_NO_ERROR, E1 = PLATMOD_ERROR_INTERNAL,
                          E2 = PLATMOD_ERROR_INVALID_PARAMETER, E3 = PLATMOD_ERROR_NOT_SUPPORTED,
                          E7 = PLATMOD_ERROR_CONNECTION_FAILED, E8 = PLATMOD_ERROR_CALIBRATION_IN_PROGRESS,
                          E10 = PLATMOD_ERROR_OPERATION_FAILED;
// Entry i pairs with entry i of every result_row. There are eleven entries, the last a code
// outside the named ones.
const tracker_error_t TRACKER_RESULTS[] = {
    TRACKER_ERROR_INTERNAL,         TRACKER_ERROR_NOT_SUPPORTED,     TRACKER_ERROR_INVALID_PARAMETER,
    TRACKER_ERROR_CONNECTION_FAILED, TRACKER_ERROR_BUFFER_TOO_SMALL,  TRACKER_ERROR_ALLOCATION_FAILED,
    TRACKER_ERROR_OPERATION_FAILED, TRACKER_ERROR_FIRMWARE_NO_RESPONSE, TRACKER_ERROR_BAD_STATE,
    TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, static_cast<tracker_error_t>(77)};
// The common mapping. For example, INTERNAL, CONNECTION_FAILED and FIRMWARE_NO_RESPONSE all become
// CONNECTION_FAILED, OPERATION_FAILED stays OPERATION_FAILED, and the unknown 77 becomes INTERNAL.
const result_row DEFAULT{E7, E3, E2, E7, E1, E1, E10, E7, E1, E1, E1};
// Same as DEFAULT, except that BAD_STATE, the ninth entry, becomes CALIBRATION_IN_PROGRESS.
const result_row DISPLAY_AREA_SET{E7, E3, E2, E7, E1, E1, E10, E7, E8, E1, E1};
// Lens reads map INTERNAL, INVALID_PARAMETER and OPERATION_FAILED all to INTERNAL, where DEFAULT
// gives the connection, parameter and operation results.
const result_row LENS_GET{E1, E3, E1, E7, E1, E1, E1, E7, E1, E1, E1};
// Same as LENS_GET, except that BAD_STATE becomes CALIBRATION_IN_PROGRESS, as for the display area
// set.
const result_row LENS_SET{E1, E3, E1, E7, E1, E1, E1, E7, E8, E1, E1};
// Track box reads map INTERNAL, NOT_SUPPORTED and OPERATION_FAILED to INTERNAL. Only the
// parameter, connection and firmware results keep their own meaning.
const result_row TRACK_BOX{E1, E1, E2, E7, E1, E1, E1, E7, E1, E1, E1};
// Frequency sets report BAD_STATE, TOO_MANY_SUBSCRIBERS and the unknown 77 as OPERATION_FAILED,
// where DEFAULT gives INTERNAL.
const result_row FREQUENCY_SET{E7, E3, E2, E7, E1, E1, E10, E7, E10, E10, E10};

// The same numbers as the tracker records in ValuesCrossBothWays, so a byte compare there shows
// that the values pass unchanged both ways.
const platmod_display_area_t AREA{{-1.5f, 2, 3}, {4, 5, 6}, {7, 8, -9}};
const platmod_lens_configuration_t LENSES{{-32.5f, 0, 15}, {32.5f, 0, 15}};

// One device-backed operation: the call to make, the tracker function to fail, the mapped result
// for each tracker result, the tracker requests a successful call makes in order, and the protocol
// version to report.
struct operation_row {
    const char* name;
    const void* failing;  // the tracker function whose result is mapped
    std::function<platmod_error_t(platmod_t*)> call;
    result_row results;
    std::vector<std::string> requests;
    // 0x10008 takes the pair path for frequencies; rows that give 0x10005 take the
    // single-frequency path.
    uint32_t version = 0x10008;
};

// The two pair-path set rows differ only in which call fails: the set itself, or the listing it
// reads first. Both map their failures with FREQUENCY_SET.
const operation_row OPERATIONS[] = {
    {"device paused set 1", key_of(tracker_pause_device),
     [](platmod_t* p) { return platmod_property_device_paused_set(p, 0, 1); }, DEFAULT, {"tracker_pause_device"}},
    // Only exactly 1 is true.
    {"device paused set 2", key_of(tracker_resume_device),
     [](platmod_t* p) { return platmod_property_device_paused_set(p, 0, 2); }, DEFAULT, {"tracker_resume_device"}},
    {"device paused set 0", key_of(tracker_resume_device),
     [](platmod_t* p) { return platmod_property_device_paused_set(p, 0, 0); }, DEFAULT, {"tracker_resume_device"}},
    {"remote wake set 1", key_of(tracker_remote_wake_activate),
     [](platmod_t* p) { return platmod_property_remote_wake_active_set(p, 0, 1); }, DEFAULT,
     {"tracker_remote_wake_activate"}},
    {"remote wake set 0", key_of(tracker_remote_wake_deactivate),
     [](platmod_t* p) { return platmod_property_remote_wake_active_set(p, 0, 0); }, DEFAULT,
     {"tracker_remote_wake_deactivate"}},
    {"power save set 1", key_of(tracker_power_save_activate),
     [](platmod_t* p) { return platmod_property_power_save_active_set(p, 0, 1); }, DEFAULT,
     {"tracker_power_save_activate"}},
    {"power save set 0", key_of(tracker_power_save_deactivate),
     [](platmod_t* p) { return platmod_property_power_save_active_set(p, 0, 0); }, DEFAULT,
     {"tracker_power_save_deactivate"}},
    {"device name get", key_of(tracker_get_device_name),
     [](platmod_t* p) {
         // The record is only written into; the test checks the result and the requests, not the
         // value.
         platmod_device_name_t name;
         return platmod_property_device_name_get(p, 0, &name);
     },
     DEFAULT, {"tracker_get_device_name"}},
    {"device name set", key_of(tracker_set_device_name),
     [](platmod_t* p) {
         const platmod_device_name_t name = "Lab 3";
         return platmod_property_device_name_set(p, 0, &name);
     },
     DEFAULT, {"tracker_set_device_name"}},
    {"display area get", key_of(tracker_get_display_area),
     [](platmod_t* p) {
         platmod_display_area_t area;
         return platmod_property_display_area_get(p, 0, &area);
     },
     DEFAULT, {"tracker_get_display_area"}},
    {"display area set", key_of(tracker_set_display_area),
     [](platmod_t* p) { return platmod_property_display_area_set(p, 0, &AREA); }, DISPLAY_AREA_SET,
     {"tracker_set_display_area"}},
    {"lens configuration get", key_of(tracker_get_lens_configuration),
     [](platmod_t* p) {
         platmod_lens_configuration_t lenses;
         return platmod_property_lens_configuration_get(p, 0, &lenses);
     },
     LENS_GET, {"tracker_get_lens_configuration"}},
    {"lens configuration set", key_of(tracker_set_lens_configuration),
     [](platmod_t* p) { return platmod_property_lens_configuration_set(p, 0, &LENSES); }, LENS_SET,
     {"tracker_set_lens_configuration"}},
    {"track box get", key_of(tracker_get_track_box),
     [](platmod_t* p) {
         platmod_track_box_t box;
         return platmod_property_track_box_get(p, 0, &box);
     },
     TRACK_BOX, {"tracker_get_track_box"}},
    {"enabled eye get", key_of(tracker_get_enabled_eye),
     [](platmod_t* p) {
         platmod_enabled_eye_t eye;
         return platmod_property_enabled_eye_get(p, 0, &eye);
     },
     DEFAULT, {"tracker_get_enabled_eye"}},
    {"enabled eye set", key_of(tracker_set_enabled_eye),
     [](platmod_t* p) { return platmod_property_enabled_eye_set(p, 0, PLATMOD_ENABLED_EYE_RIGHT); }, DEFAULT,
     {"tracker_set_enabled_eye"}},
    {"frequency get, pairs", key_of(tracker_get_frequencies),
     [](platmod_t* p) {
         // The pair path first asks for the protocol version, then gets the frequency pair.
         float hertz;
         return platmod_property_advanced_gaze_output_frequency_get(p, 0, &hertz);
     },
     DEFAULT, {"tracker_get_protocol_version", "tracker_get_frequencies"}},
    {"frequency get, single", key_of(tracker_get_output_frequency),
     [](platmod_t* p) {
         // The same get at version 0x10005 asks for the single output frequency instead.
         float hertz;
         return platmod_property_advanced_gaze_output_frequency_get(p, 0, &hertz);
     },
     DEFAULT, {"tracker_get_protocol_version", "tracker_get_output_frequency"}, 0x10005},
    {"frequency set, pairs", key_of(tracker_set_frequencies),
     [](platmod_t* p) { return platmod_property_advanced_gaze_output_frequency_set(p, 0, 60.0f); }, FREQUENCY_SET,
     {"tracker_get_protocol_version", "tracker_enumerate_frequencies", "tracker_set_frequencies"}},
    {"frequency set, pairs, listing fails", key_of(tracker_enumerate_frequencies),
     [](platmod_t* p) { return platmod_property_advanced_gaze_output_frequency_set(p, 0, 60.0f); }, FREQUENCY_SET,
     {"tracker_get_protocol_version", "tracker_enumerate_frequencies", "tracker_set_frequencies"}},
    {"frequency set, single", key_of(tracker_set_output_frequency),
     [](platmod_t* p) { return platmod_property_advanced_gaze_output_frequency_set(p, 0, 60.0f); }, FREQUENCY_SET,
     {"tracker_get_protocol_version", "tracker_set_output_frequency"}, 0x10005},
    {"frequency enumerate, pairs", key_of(tracker_enumerate_frequencies),
     [](platmod_t* p) {
         // The callback drops each value; only the result and the requests are checked.
         return platmod_property_advanced_gaze_output_frequency_enumerate(p, 0, [](float, void*) {}, nullptr);
     },
     DEFAULT, {"tracker_get_protocol_version", "tracker_enumerate_frequencies"}},
    {"frequency enumerate, single", key_of(tracker_enumerate_output_frequencies),
     [](platmod_t* p) {
         return platmod_property_advanced_gaze_output_frequency_enumerate(p, 0, [](float, void*) {}, nullptr);
     },
     DEFAULT, {"tracker_get_protocol_version", "tracker_enumerate_output_frequencies"}, 0x10005},
};

// Each operation first succeeds with its listed requests and no error line. It then fails once for
// each tracker result, scripted on its own tracker function. Each failure must return the row's
// mapped result and log exactly one line carrying the module's prefix.
TEST_F(fake_module, DeviceBackedOperationsMapEveryTrackerResult) {
    start();
    // Every listing answers with the pair (60, 30), so each 60 Hz set finds a matching pair.
    fake_tracker::script_always(tracker_enumerate_frequencies,
                                fake_tracker::items({fake_tracker::frequency_pair(60, 30)}));
    for (const auto& row : OPERATIONS) {
        SCOPED_TRACE(row.name);
        // The version is set before the call, since the frequency rows choose their path from it.
        fake_tracker::set_protocol_version(row.version);
        mark();
        EXPECT_EQ(row.call(platmod), E0);
        EXPECT_EQ(requests(), row.requests);
        EXPECT_TRUE(new_errors().empty());
        for (size_t i = 0; i < std::size(TRACKER_RESULTS); ++i) {
            const tracker_error_t failure = TRACKER_RESULTS[i];
            SCOPED_TRACE(failure);
            // Only the row's own tracker function is scripted to fail; results[i] is the answer
            // expected for TRACKER_RESULTS[i].
            fake_tracker::table().script(row.failing, fake_tracker::fails(failure));
            mark();
            EXPECT_EQ(row.call(platmod), row.results[i]);
            const auto errors = new_errors();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("platmod_legacy("), std::string::npos) << errors[0];
        }
    }
}

// Values read from the tracker reach the caller unchanged, and values set reach the tracker
// unchanged, for the name, display area, lenses and track box.
TEST_F(fake_module, ValuesCrossBothWays) {
    start();
    mark();
    platmod_device_name_t name;
    fake_script::reply_t named;
    // The device name comes back in a 64-byte text field.
    named.output = fake_tracker::fixed_text<64>("Lab 3");
    fake_tracker::script(tracker_get_device_name, named);
    ASSERT_EQ(platmod_property_device_name_get(platmod, 0, &name), E0);
    EXPECT_STREQ(name, "Lab 3");

    // 64 characters and no terminator: 63 reach the device.
    platmod_device_name_t long_name;
    // Fills all 64 bytes with 'n' and leaves no terminator. Only 63 characters reach the tracker,
    // so the module cuts and terminates the name before the call.
    std::memset(long_name, 'n', sizeof(long_name));
    ASSERT_EQ(platmod_property_device_name_set(platmod, 0, &long_name), E0);
    EXPECT_EQ(last_call("tracker_set_device_name").input_text(), std::string(63, 'n'));

    // The same numbers as AREA, including a negative fraction and a negative z, so signs and
    // fractions must survive the copy.
    const tracker_display_area_t device_area{{-1.5f, 2, 3}, {4, 5, 6}, {7, 8, -9}};
    fake_tracker::script(tracker_get_display_area, fake_tracker::output(device_area));
    platmod_display_area_t area;
    ASSERT_EQ(platmod_property_display_area_get(platmod, 0, &area), E0);
    EXPECT_EQ(std::memcmp(&area, &AREA, sizeof(area)), 0);
    ASSERT_EQ(platmod_property_display_area_set(platmod, 0, &AREA), E0);
    EXPECT_EQ(last_call("tracker_set_display_area").input_as<tracker_display_area_t>().bottom_left.z, -9.0f);
    // The whole input matches the tracker record byte for byte, not only the z checked above.
    EXPECT_EQ(std::memcmp(last_call("tracker_set_display_area").input.data(), &device_area, sizeof(device_area)), 0);

    const tracker_lens_configuration_t device_lenses{{-32.5f, 0, 15}, {32.5f, 0, 15}};
    fake_tracker::script(tracker_get_lens_configuration, fake_tracker::output(device_lenses));
    platmod_lens_configuration_t lenses;
    ASSERT_EQ(platmod_property_lens_configuration_get(platmod, 0, &lenses), E0);
    EXPECT_EQ(lenses.right.x, 32.5f);
    ASSERT_EQ(platmod_property_lens_configuration_set(platmod, 0, &LENSES), E0);
    EXPECT_EQ(std::memcmp(last_call("tracker_set_lens_configuration").input.data(), &device_lenses,
                          sizeof(device_lenses)),
              0);

    tracker_track_box_t device_box{};
    // Corner i becomes (i, -i, 100 i), so corners[7].z is 700 and corners[3].y is -3, which shows
    // that the points keep their order.
    for (int i = 0; i < 8; ++i) device_box.points[i] = {float(i), float(-i), float(100 * i)};
    fake_tracker::script(tracker_get_track_box, fake_tracker::output(device_box));
    platmod_track_box_t box;
    ASSERT_EQ(platmod_property_track_box_get(platmod, 0, &box), E0);
    EXPECT_EQ(box.corners[7].z, 700.0f);
    EXPECT_EQ(box.corners[3].y, -3.0f);

    // A failed get leaves the caller's record alone.
    platmod_display_area_t untouched = AREA;
    fake_tracker::script(tracker_get_display_area, fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED));
    // CONNECTION_FAILED maps to E7, as in DEFAULT.
    EXPECT_EQ(platmod_property_display_area_get(platmod, 0, &untouched), E7);
    EXPECT_EQ(std::memcmp(&untouched, &AREA, sizeof(AREA)), 0);
}

// Tracker values 1, 2 and 3 read as LEFT, RIGHT and BOTH, and another value such as 7 reads as
// BOTH. Module values 0, 1 and 2 are sent as 1, 2 and 3, and the out-of-range 5 and -1 are sent as
// 3.
TEST_F(fake_module, EnabledEyeMapsBothWays) {
    start();
    const struct {
        uint32_t tracker;
        platmod_enabled_eye_t module;
    } gets[] = {{1, PLATMOD_ENABLED_EYE_LEFT}, {2, PLATMOD_ENABLED_EYE_RIGHT}, {3, PLATMOD_ENABLED_EYE_BOTH},
                {7, PLATMOD_ENABLED_EYE_BOTH}};
    for (const auto& g : gets) {
        fake_tracker::script(tracker_get_enabled_eye, fake_tracker::output(g.tracker));
        // -1 matches no expected eye, so a get that wrote nothing fails the compare.
        platmod_enabled_eye_t eye = static_cast<platmod_enabled_eye_t>(-1);
        EXPECT_EQ(platmod_property_enabled_eye_get(platmod, 0, &eye), E0);
        EXPECT_EQ(eye, g.module) << g.tracker;
    }
    const struct {
        int32_t module;
        uint32_t tracker;
    } sets[] = {{0, 1}, {1, 2}, {2, 3}, {5, 3}, {-1, 3}};
    for (const auto& s : sets) {
        EXPECT_EQ(platmod_property_enabled_eye_set(platmod, 0, static_cast<platmod_enabled_eye_t>(s.module)), E0);
        EXPECT_EQ(last_call("tracker_set_enabled_eye").input_as<uint32_t>(), s.tracker) << s.module;
    }
    // Subscribe hands over the eye read now.
    received got;
    // Tracker value 2 reads as RIGHT, which received::eye prints as "1".
    fake_tracker::script(tracker_get_enabled_eye, fake_tracker::output(uint32_t{2}));
    ASSERT_EQ(platmod_property_enabled_eye_subscribe(platmod, 0, received::eye, &got), E0);
    EXPECT_EQ(got.values, std::vector<std::string>{"1"});
    EXPECT_EQ(platmod_property_enabled_eye_unsubscribe(platmod, 0), E0);
}

// A subscribe that cannot read the current eye returns the read's mapped result, the same as the
// first ten entries of DEFAULT. It calls nothing and leaves the slot empty, so the unsubscribe
// that follows finds no subscriber.
TEST_F(fake_module, EnabledEyeReadFailureStoresNoSubscriber) {
    start();
    const struct {
        tracker_error_t failure;
        platmod_error_t result;
    } rows[] = {{TRACKER_ERROR_INTERNAL, E7},         {TRACKER_ERROR_NOT_SUPPORTED, E3}, {TRACKER_ERROR_INVALID_PARAMETER, E2},
                {TRACKER_ERROR_CONNECTION_FAILED, E7}, {TRACKER_ERROR_BUFFER_TOO_SMALL, E1},
                {TRACKER_ERROR_ALLOCATION_FAILED, E1}, {TRACKER_ERROR_OPERATION_FAILED, E10},
                {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, E7}, {TRACKER_ERROR_BAD_STATE, E1},
                {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, E1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failure);
        received got;
        fake_tracker::script(tracker_get_enabled_eye, fake_tracker::fails(r.failure));
        EXPECT_EQ(platmod_property_enabled_eye_subscribe(platmod, 0, received::eye, &got), r.result);
        EXPECT_TRUE(got.values.empty());
        EXPECT_EQ(platmod->subscribers[PLATMOD_PROPERTY_SLOT_ENABLED_EYE].callback, nullptr);
        EXPECT_EQ(platmod_property_enabled_eye_unsubscribe(platmod, 0), PLATMOD_ERROR_NOT_SUBSCRIBED);
    }
}

// Enabled eye is served only when the capabilities were read and capability 0 or 2 is set. The
// first row sets both but leaves them unread, and it is refused. A refused call makes no tracker
// request and logs one error line.
TEST_F(fake_module, EnabledEyeNeedsTheCapability) {
    const struct {
        const char* name;
        bool read;
        tracker_capabilities_t capabilities;
        bool served;
    } rows[] = {
        {"capabilities unread", false, {1, 0, 1, 0, 0, 0}, false},
        {"neither capability", true, {0, 1, 0, 1, 1, 1}, false},
        {"capability 0", true, {1, 0, 0, 0, 0, 0}, true},
        {"capability 2", true, {0, 0, 1, 0, 0, 0}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // TearDown frees the memory, so a new block is allocated before SetUp builds a fresh
        // module.
        TearDown();
        memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
        SetUp();
        capabilities = r.capabilities;
        // With the capabilities read scripted to fail, the capabilities stay unread.
        if (!r.read) fake_tracker::script(tracker_get_capabilities, fake_tracker::fails(TRACKER_ERROR_NOT_SUPPORTED));
        fake_tracker::script(tracker_get_status, fake_tracker::output(status));
        if (r.read) fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities));
        // The status and capabilities scripts are in place before start.
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}), E0);
        mark();
        // The get, the set and the subscribe all give the same answer.
        const platmod_error_t expected = r.served ? E0 : E3;
        platmod_enabled_eye_t eye;
        received got;
        EXPECT_EQ(platmod_property_enabled_eye_get(platmod, 0, &eye), expected);
        EXPECT_EQ(platmod_property_enabled_eye_set(platmod, 0, PLATMOD_ENABLED_EYE_LEFT), expected);
        EXPECT_EQ(platmod_property_enabled_eye_subscribe(platmod, 0, received::eye, &got), expected);
        if (r.served) {
            // When served, the subscribe reads the eye again after the set.
            EXPECT_EQ(requests(), (std::vector<std::string>{"tracker_get_enabled_eye", "tracker_set_enabled_eye",
                                                            "tracker_get_enabled_eye"}));
            EXPECT_TRUE(new_errors().empty());
        } else {
            // Three refused calls: no tracker request and three error lines, one per call.
            EXPECT_TRUE(requests().empty());
            const auto errors = new_errors();
            ASSERT_EQ(errors.size(), 3u);
            for (const auto& e : errors) EXPECT_NE(e.find("\"PLATMOD_ERROR_NOT_SUPPORTED\""), std::string::npos) << e;
        }
    }
}

// ---- Frequencies ----

std::vector<fake_script::bytes_t> pairs(std::initializer_list<std::pair<uint32_t, uint32_t>> list) {
    // Builds one listing item for each (first, second) pair.
    std::vector<fake_script::bytes_t> items;
    for (const auto& p : list) items.push_back(fake_tracker::frequency_pair(p.first, p.second));
    return items;
}

// A set drops the fraction as platmod_hertz_from_float does and sends the first listed pair whose
// first member matches. 119.9 looks for 119 and sends (119, 2). 120 sends (120, 1), not the later
// (120, 3). NaN and -1 send (0, 7). 1e20 saturates to UINT32_MAX and sends (UINT32_MAX, 8).
TEST_F(fake_module, FrequencySetLooksForTheValueWithoutItsFraction) {
    start();
    const struct {
        const char* name;
        float value;
        uint32_t first;
        uint32_t second;
    } rows[] = {
        {"119.9 looks for 119", 119.9f, 119, 2},
        {"120 is the first listed pair of 120", 120.0f, 120, 1},
        {"NaN looks for 0", std::numeric_limits<float>::quiet_NaN(), 0, 7},
        {"-1 looks for 0", -1.0f, 0, 7},
        {"1e20 looks for the largest", 1e20f, UINT32_MAX, 8},
    };
    fake_tracker::script_always(tracker_enumerate_frequencies,
                                fake_tracker::items(pairs({{120, 1}, {119, 2}, {120, 3}, {0, 7}, {UINT32_MAX, 8}})));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        mark();
        EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(platmod, 0, r.value), E0);
        const auto set = last_call("tracker_set_frequencies");
        // The pair's first member is at byte offset 0 of the input and its second at offset 4.
        EXPECT_EQ(set.input_as<uint32_t>(0), r.first);
        EXPECT_EQ(set.input_as<uint32_t>(4), r.second);
    }
    // A value no pair starts with: refused before any set.
    fake_tracker::script_always(tracker_enumerate_frequencies, fake_tracker::items(pairs({{120, 1}, {60, 1}})));
    mark();
    // No pair starts with 90, so the set returns INVALID_PARAMETER. Only the version query and the
    // listing are requested, and one error line is logged.
    EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(platmod, 0, 90.0f), E2);
    EXPECT_EQ(requests(), (std::vector<std::string>{"tracker_get_protocol_version", "tracker_enumerate_frequencies"}));
    ASSERT_EQ(new_errors().size(), 1u);
    EXPECT_NE(new_errors()[0].find("\"PLATMOD_ERROR_INVALID_PARAMETER\""), std::string::npos);
}

// Version 0x10005 uses the single-frequency calls and 0x10006 the pair calls.
TEST_F(fake_module, FrequencyVersionGate) {
    start();
    const struct {
        uint32_t version;
        const char* get;
        const char* set;
    } rows[] = {{0x10005, "tracker_get_output_frequency", "tracker_set_output_frequency"},
                {0x10006, "tracker_get_frequencies", "tracker_set_frequencies"}};
    fake_tracker::script_always(tracker_enumerate_frequencies, fake_tracker::items(pairs({{60, 2}})));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.version);
        fake_tracker::set_protocol_version(r.version);
        mark();
        float hertz = 0;
        EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_get(platmod, 0, &hertz), E0);
        EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(platmod, 0, 60.5f), E0);
        const auto seen = requests();
        // seen[0] is the version query, so the get is the second request and the set the last.
        EXPECT_EQ(seen[1], r.get);
        EXPECT_EQ(seen.back(), r.set);
    }
    // The single frequency goes as given; the pair path looked for 60.
    EXPECT_EQ(fake_tracker::calls_of(tracker_set_output_frequency).back().input_as<float>(), 60.5f);
    // 60.5 without its fraction is 60, which matches the listed pair (60, 2).
    EXPECT_EQ(fake_tracker::calls_of(tracker_set_frequencies).back().input_as<uint32_t>(), 60u);

    // A version that cannot be read is a lost connection.
    fake_tracker::script(tracker_get_protocol_version, fake_tracker::fails(TRACKER_ERROR_INTERNAL));
    mark();
    float hertz = 0;
    EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_get(platmod, 0, &hertz), E7);
    EXPECT_NE(new_errors().at(0).find("\"PLATMOD_ERROR_CONNECTION_FAILED\""), std::string::npos);
}

// The device's refusal (9) fails the set on both paths, reported in the
// words of each: the pair set as the tracker's operation failure, the single
// frequency set as the module's.
TEST_F(fake_module, FrequencySetRefusedOnEachPath) {
    start();
    fake_tracker::script_always(tracker_enumerate_frequencies, fake_tracker::items(pairs({{60, 2}})));
    const struct {
        uint32_t version;
        const void* failing;
        const char* logged;
    } rows[] = {{0x10006, key_of(tracker_set_frequencies), "\"TRACKER_ERROR_OPERATION_FAILED\" (00000007)"},
                {0x10005, key_of(tracker_set_output_frequency), "\"PLATMOD_ERROR_OPERATION_FAILED\" (0000000a)"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.version);
        fake_tracker::set_protocol_version(r.version);
        // BAD_STATE is scripted on each path's own set call. Both paths return E10 but log
        // different words.
        fake_tracker::table().script(r.failing, fake_tracker::fails(TRACKER_ERROR_BAD_STATE));
        mark();
        EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_set(platmod, 0, 60.0f), E10);
        const auto errors = new_errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(r.logged), std::string::npos) << errors[0];
    }
}

// The pair listing reports each distinct first member once, in order of first appearance, up to 64
// values. The single listing reports every value as listed, repeats included.
TEST_F(fake_module, FrequencyEnumerationListsDistinctFirstMembers) {
    start();
    std::vector<float> got;
    auto keep = [](float hertz, void* user) { static_cast<std::vector<float>*>(user)->push_back(hertz); };

    fake_tracker::script(tracker_enumerate_frequencies, fake_tracker::items(pairs({{120, 1}, {120, 2}, {60, 1}})));
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_enumerate(platmod, 0, keep, &got), E0);
    // (120, 1), (120, 2), (60, 1) give 120 and 60; the second 120 is dropped.
    EXPECT_EQ(got, (std::vector<float>{120, 60}));

    // At most 64 values.
    std::vector<fake_script::bytes_t> many;
    for (uint32_t i = 1; i <= 70; ++i) many.push_back(fake_tracker::frequency_pair(i, 1));
    fake_tracker::script(tracker_enumerate_frequencies, fake_tracker::items(many));
    got.clear();
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_enumerate(platmod, 0, keep, &got), E0);
    ASSERT_EQ(got.size(), 64u);
    // Pairs 1 to 70 stop at the 64th, whose first member is 64.
    EXPECT_EQ(got.back(), 64.0f);

    // Old devices: each listed frequency as it comes.
    fake_tracker::set_protocol_version(0x10005);
    const float listed[] = {30.0f, 59.94f, 30.0f};
    fake_tracker::script(tracker_enumerate_output_frequencies,
                         fake_tracker::items({fake_script::bytes(listed[0]), fake_script::bytes(listed[1]),
                                              fake_script::bytes(listed[2])}));
    got.clear();
    ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_enumerate(platmod, 0, keep, &got), E0);
    EXPECT_EQ(got, (std::vector<float>{30.0f, 59.94f, 30.0f}));
}

// A get that fails hands no value: the subscribe is refused with the get's
// error, and the slot stays free for the next subscribe.
TEST_F(fake_module, FrequencySubscriberGetsWholeHertzFirst) {
    start();
    const struct {
        const char* name;
        uint32_t version;
        fake_script::reply_t reply;
        const void* key;
        platmod_error_t result;
        std::vector<std::string> first;
    } rows[] = {
        {"pair", 0x10008, fake_tracker::output(std::array<uint32_t, 2>{120, 1}), key_of(tracker_get_frequencies), E0,
         {"120"}},
        {"119.9", 0x10005, fake_tracker::output(119.9f), key_of(tracker_get_output_frequency), E0, {"119"}},
        {"NaN", 0x10005, fake_tracker::output(std::numeric_limits<float>::quiet_NaN()),
         key_of(tracker_get_output_frequency), E0, {"0"}},
        {"-1", 0x10005, fake_tracker::output(-1.0f), key_of(tracker_get_output_frequency), E0, {"0"}},
        {"1e20", 0x10005, fake_tracker::output(1e20f), key_of(tracker_get_output_frequency), E0, {"4294967295"}},
        {"get fails", 0x10005, fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED),
         key_of(tracker_get_output_frequency), PLATMOD_ERROR_CONNECTION_FAILED, {}},
        {"pair get fails", 0x10008, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED),
         key_of(tracker_get_frequencies), PLATMOD_ERROR_OPERATION_FAILED, {}},
        {"after a failed get", 0x10008, fake_tracker::output(std::array<uint32_t, 2>{60, 1}),
         key_of(tracker_get_frequencies), E0, {"60"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fake_tracker::set_protocol_version(r.version);
        // The reply is scripted on the get that this row's version uses.
        fake_tracker::table().script(r.key, r.reply);
        received got;
        EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_subscribe(platmod, 0, received::hertz, &got),
                  r.result);
        EXPECT_EQ(got.values, r.first);
        // The unsubscribe returns no error even after a refused subscribe, unlike the enabled eye
        // slot.
        EXPECT_EQ(platmod_property_advanced_gaze_output_frequency_unsubscribe(platmod, 0), E0);
    }
}

}  // namespace
