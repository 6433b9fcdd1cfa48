// The device report for a table of device profiles, each served by the fake
// device; no local services process is reachable.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "test_api.h"
#include "fake_qtp_device.h"
#include "services_internal.h"

namespace {

// Wire stream ids of the device's stream types.
constexpr uint32_t WIRE_GAZE = 1280;
constexpr uint32_t WIRE_PRESENCE = 1284;
constexpr uint32_t WIRE_WEARABLE = 1285;
constexpr uint32_t WIRE_DIAGNOSTICS_IMAGE = 1286;
constexpr uint32_t WIRE_IMAGE_COLLECTION = 1288;

using id_list = std::vector<int32_t>;

// Copies the first count entries into a vector, in order, so gtest can compare whole lists and
// print both sides; the expectations in the table are therefore order-sensitive.
id_list ids(const platmod_id_list_t& list) { return {list.ids, list.ids + list.count}; }
// Linear search over the first count entries; a list with count 0 always gives false.
bool has(const platmod_id_list_t& list, int32_t id) {
    return std::find(list.ids, list.ids + list.count, id) != list.ids + list.count;
}

// Log sink that drops every message, so log output never affects a result.
void ignore_log(void*, int32_t, const char*) {}

// One table row: identity, wire_streams, edit and eye_openness_columns configure the fake device
// in report_for, and streams, commands and check are what ProfileTable compares against.
struct profile {
    const char* name;
    fake_qtp_identity identity;
    std::vector<uint32_t> wire_streams;
    // Runs on the device state after identity and stream types are set, so it can override them;
    // may be null.
    std::function<void(fake_qtp_device::device_state&)> edit;
    bool eye_openness_columns;
    id_list streams;  // empty: not checked
    id_list commands;  // empty: not checked
    // Extra assertions for the row; may be null.
    std::function<void(const platmod_device_list_changed_data_t&)> check;
};

// Starts a configured fake device, runs platmod against its URL and returns a copy of the last
// device report the callback saw; failing_ops lists device operations that should answer with an
// error instead of succeeding.
platmod_device_list_changed_data_t report_for(const profile& p, const std::vector<uint32_t>& failing_ops = {}) {
    fake_qtp_device device{{fake_qtp_unique_name("report"), false, 0x10008}};
    device.set_identity(p.identity);
    std::vector<fake_qtp_stream_type> types;
    // Every advertised stream gets the same placeholder name and description; only the wire id
    // differs between them.
    for (uint32_t wire : p.wire_streams) types.push_back({wire, "stream", "a stream", 0});
    device.set_stream_types(types);
    device.set_eye_openness_columns(p.eye_openness_columns);
    if (p.edit) device.edit_device(p.edit);
    // The same scripted protocol error is installed for each failing op; an empty failing_ops list
    // leaves every operation answering normally.
    fake_qtp_script failure;
    failure.protocol_error = 0x20000502;
    for (uint32_t op : failing_ops) device.set_script(op, failure);
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in void functions; if the
    // device fails to start, the failure is recorded and the function carries on.
    EXPECT_TRUE(device.start());

    test_api api;
    // This block is handed to platmod through the config and must outlive the instance, so it is
    // freed only after platmod_destroy.
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    // Held in a named string so url.c_str() stays valid while config points at it.
    const std::string url = device.url();
    const platmod_create_config_t config{api.get(), nullptr, nullptr, nullptr, url.c_str(), "id", memory,
                                         PLATMOD_MEMORY_SIZE};
    platmod_t* platmod = nullptr;
    platmod_device_list_changed_data_t report{};
    // Preset to -1 so that if the callback never runs, the callers' ASSERT_EQ(lists_valid, 1)
    // fails instead of passing or failing on a zeroed struct.
    report.lists_valid = -1;
    EXPECT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    // Copies each report into the struct behind user; a later report overwrites an earlier one, so
    // only the last survives.
    auto keep = [](platmod_t*, platmod_device_handle_t, const platmod_device_list_changed_data_t* r, void* user) {
        *static_cast<platmod_device_list_changed_data_t*>(user) = *r;
    };
    // platmod_stop follows directly, so only reports delivered by the time platmod_start returns
    // reach report.
    EXPECT_EQ(platmod_start(platmod, keep, &report, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
    // Teardown runs in reverse order of setup: platmod is stopped and destroyed before its memory
    // is freed, and the fake device is stopped last.
    platmod_stop(platmod);
    platmod_destroy(platmod);
    std::free(memory);
    device.stop();
    return report;
}

// Points the services URL at a freshly generated name for each test, matching the file header's
// statement that no services process is reachable; TearDown clears it with nullptr.
struct no_services : ::testing::Test {
    void SetUp() override {
        services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    }
    void TearDown() override { services_internal::set_url(nullptr); }
};

// Model and firmware stay fixed, so rows differ only in serial and generation.
fake_qtp_identity with(const char* serial, const char* generation) {
    return {serial, "Model", generation, "1.2.3"};
}

auto writable(uint32_t value) {
    return [value](fake_qtp_device::device_state& d) { d.display_area_writable = value; };
}
// Display area is expected to be readable and subscribable in every case; only settability depends
// on the row.
auto display_area_settable(bool expected) {
    return [expected](const platmod_device_list_changed_data_t& r) {
        EXPECT_EQ(has(r.settable_properties, PLATMOD_PROPERTY_DISPLAY_AREA), expected);
        EXPECT_TRUE(has(r.readable_properties, PLATMOD_PROPERTY_DISPLAY_AREA));
        EXPECT_TRUE(has(r.subscribable_properties, PLATMOD_PROPERTY_DISPLAY_AREA));
    };
}
auto form_factor(int32_t expected) {
    return [expected](const platmod_device_list_changed_data_t& r) { EXPECT_EQ(r.form_factor, expected); };
}
// Rewrites the text of any existing key-0 property; if the state has no key-0 entry, nothing
// changes.
auto key_0(const char* text) {
    return [text](fake_qtp_device::device_state& d) {
        for (auto& property : d.properties)
            if (property.first == 0) property.second = text;
    };
}

// Stream list expected for gaze with eye-openness columns: the same as without, {0, 4, 5, 6, 7},
// plus 33.
const id_list ALL_GAZE = {0, 4, 5, 6, 7, 33};
const id_list SCREEN_COMMANDS = {10, 11, 0, 1, 2, 3, 4, 5, 6, 9};

// Each row is compared only where it asks: an empty streams or commands list skips that
// comparison, so for example the Dorazuze rows check commands and not streams. The display-area
// rows show serials overriding the device flag: MK560 is settable with writable 0, MK570 and MK550
// are never settable with writable 1, and serial S1 follows the flag.
TEST_F(no_services, ProfileTable) {
    const profile rows[] = {
        {"no stream types", with("S1", "fake"), {}, nullptr, true, {0}, {}, [](const auto& r) {
             // Even with no wire streams, the expected stream list is {0}.
             EXPECT_EQ(r.compound_stream_count, 0);
         }},
        {"gaze without eye-openness columns", with("S1", "fake"), {WIRE_GAZE}, nullptr, false, {0, 4, 5, 6, 7}, {},
         nullptr},
        {"gaze with eye-openness columns", with("S1", "fake"), {WIRE_GAZE}, nullptr, true, ALL_GAZE, {}, nullptr},
        {"KR3 derives presence from gaze", with("S1", "KR3a"), {WIRE_GAZE}, nullptr, true,
         {0, 4, 5, 6, 7, 33, 8}, {}, nullptr},
        {"presence stream", with("S1", "KR3a"), {WIRE_GAZE, WIRE_PRESENCE}, nullptr, true,
         {0, 4, 5, 6, 7, 33, 8}, {}, nullptr},
        {"presence stream without gaze", with("S1", "fake"), {WIRE_PRESENCE}, nullptr, true, {0, 8}, {}, nullptr},
        {"wearable", with("S1", "fake"), {WIRE_WEARABLE}, nullptr, true, {0}, {}, [](const auto& r) {
             // ASSERT so compound_streams[0] is never read when the count is 0.
             ASSERT_EQ(r.compound_stream_count, 1);
             EXPECT_EQ(r.compound_streams[0].compound_stream, 0);
             // Compares exactly the first five member ids; stream_count is checked separately, so
             // a longer or shorter list also fails.
             EXPECT_EQ(id_list(r.compound_streams[0].streams, r.compound_streams[0].streams + 5),
                       (id_list{9, 10, 11, 12, 13}));
             EXPECT_EQ(r.compound_streams[0].stream_count, 5);
         }},
        {"image collection and diagnostics image", with("S1", "fake"),
         {WIRE_IMAGE_COLLECTION, WIRE_DIAGNOSTICS_IMAGE}, nullptr, true, {0, 14, 19}, {}, nullptr},
        {"Dorazuze", with("S1", "Dorazuze"), {}, nullptr, true, {}, {10, 11}, nullptr},
        {"Dorazuze with per-eye calibration", with("S1", "Dorazuze"), {},
         [](auto& d) { d.capabilities.push_back({3, "true"}); }, true, {}, {10, 11, 18, 19, 20}, nullptr},
        {"MK630", with("S1", "MK630"), {}, nullptr, true, {}, {10, 11, 0, 1, 2, 3, 4, 5, 6, 9, 21, 22}, nullptr},
        {"VR", with("S1", "VR2"), {}, nullptr, true, {}, {10, 11, 0, 1, 2, 3, 4, 7, 8, 9}, [](const auto& r) {
             EXPECT_TRUE(has(r.readable_properties, PLATMOD_PROPERTY_LENS_CONFIGURATION));
             EXPECT_TRUE(has(r.settable_properties, PLATMOD_PROPERTY_LENS_CONFIGURATION));
         }},
        {"MK560 settable without asking", with("MK560-1", "fake"), {}, writable(0), true, {}, SCREEN_COMMANDS,
         display_area_settable(true)},
        {"MK570 never settable", with("MK570-1", "fake"), {}, writable(1), true, {}, {},
         display_area_settable(false)},
        {"MK550 never settable", with("MK550-1", "fake"), {}, writable(1), true, {}, {},
         display_area_settable(false)},
        {"other serial, device says writable", with("S1", "fake"), {}, writable(1), true, {}, {},
         display_area_settable(true)},
        {"other serial, device says read-only", with("S1", "fake"), {}, writable(0), true, {}, {},
         display_area_settable(false)},
        {"head-mounted by key 0", with("S1", "fake"), {}, key_0("HMD unit"), true, {}, {},
         form_factor(PLATMOD_FORM_FACTOR_HEAD_MOUNTED)},
        {"screen-based serial wins over key 0", with("MK540-9", "fake"), {}, key_0("HMD unit"), true, {}, {},
         form_factor(PLATMOD_FORM_FACTOR_SCREEN_BASED)},
        {"other form factor", with("S1", "fake"), {}, nullptr, true, {}, {}, form_factor(PLATMOD_FORM_FACTOR_OTHER)},
    };
    for (const profile& p : rows) {
        // Names the row in any failure message, because all rows share one test.
        SCOPED_TRACE(p.name);
        const auto r = report_for(p);
        // An ASSERT failure here ends the whole test, so later rows are not checked.
        ASSERT_EQ(r.lists_valid, 1);
        if (!p.streams.empty()) {
            EXPECT_EQ(ids(r.streams), p.streams);
        }
        if (!p.commands.empty()) {
            EXPECT_EQ(ids(r.commands), p.commands);
        }
        // Checked for every row regardless of the row's other expectations: enumerable properties
        // are exactly {9}, and no head-pose stream appears.
        EXPECT_EQ(ids(r.enumerable_properties), id_list{9});
        EXPECT_FALSE(has(r.streams, PLATMOD_STREAM_HEAD_POSE));
        if (p.check) p.check(r);
    }
}

TEST_F(no_services, InformationAndGeometryFieldByField) {
    profile p{"identity", {"MK560-0042", "Model X", "KR3-b", "2.1.0"}, {WIRE_GAZE},
              [](fake_qtp_device::device_state& d) {
                  d.properties = {{0, "screen unit"}, {3, "third"}, {4, "fourth"}};
                  d.mounting_value = 7;
                  d.mounting_scalar_1 = 12.5;
                  d.mounting_scalar_2 = -0.25;
                  d.mounting_point_1 = {1.0, 2.0, 3.0};
                  d.mounting_point_2 = {-4.0, 5.5, 0.0};
              },
              true, {}, {}, nullptr};
    const auto r = report_for(p);
    // device_id is expected to be the "id" string passed in the create config.
    EXPECT_EQ(r.change_kind, 0);
    EXPECT_EQ(r.firmware_upgrading, 0);
    EXPECT_STREQ(r.device_id, "id");
    EXPECT_EQ(r.device_info_valid, 1);
    EXPECT_STREQ(r.device_info.serial_number, "MK560-0042");
    EXPECT_STREQ(r.device_info.model, "Model X");
    EXPECT_STREQ(r.device_info.generation, "KR3-b");
    EXPECT_STREQ(r.device_info.firmware_version, "2.1.0");
    EXPECT_STREQ(r.device_info.property_key_0, "screen unit");
    EXPECT_STREQ(r.device_info.property_key_3, "third");
    EXPECT_STREQ(r.device_info.property_key_4, "fourth");
    // Expected to be empty for this profile.
    EXPECT_EQ(r.spare.count, 0);
    ASSERT_EQ(r.mounting_geometry_valid, 1);
    EXPECT_EQ(r.mounting_geometry.value, 7u);
    EXPECT_FLOAT_EQ(r.mounting_geometry.scalar_1, 12.5f);
    EXPECT_FLOAT_EQ(r.mounting_geometry.scalar_2, -0.25f);
    EXPECT_FLOAT_EQ(r.mounting_geometry.point_1.z, 3.0f);
    EXPECT_FLOAT_EQ(r.mounting_geometry.point_2.y, 5.5f);
    // Expected to be screen-based here, with serial MK560-0042 and key 0 set to "screen unit".
    EXPECT_EQ(r.form_factor, PLATMOD_FORM_FACTOR_SCREEN_BASED);
}

// Builds three reports from one profile: one with every op answering, one with only the status op
// failing and one with only the capabilities op failing. Each comparison therefore shows which
// entries depend on which operation.
TEST_F(no_services, FailedStatusOrCapabilitiesShortenTheLists) {
    constexpr uint32_t OP_STATUS = 1490;
    constexpr uint32_t OP_CAPABILITIES = 1350;
    const profile device{"status and capabilities", with("S1", "fake"), {}, [](auto& d) {
                             // Capability key 3 set to "true" is also what the Dorazuze row uses
                             // to gain its per-eye calibration commands.
                             d.capabilities = {{0, "true"}, {3, "true"}};
                             d.faults = "fault";
                             d.warnings = "warning";
                         },
                         true, {}, {}, nullptr};

    const auto full = report_for(device);
    EXPECT_TRUE(has(full.readable_properties, PLATMOD_PROPERTY_DEVICE_PAUSED));
    EXPECT_TRUE(has(full.readable_properties, PLATMOD_PROPERTY_ENABLED_EYE));
    EXPECT_TRUE(has(full.commands, PLATMOD_COMMAND_COMPUTE_AND_APPLY_PER_EYE));

    const auto no_status = report_for(device, {OP_STATUS});
    EXPECT_TRUE(has(no_status.readable_properties, PLATMOD_PROPERTY_DISPLAY_AREA));
    EXPECT_TRUE(has(no_status.subscribable_properties, PLATMOD_PROPERTY_DISPLAY_AREA));
    // Calibration active stays subscribable even though it is expected to be absent from the
    // readable list below.
    EXPECT_TRUE(has(no_status.subscribable_properties, PLATMOD_PROPERTY_CALIBRATION_ACTIVE));
    for (int32_t id : {PLATMOD_PROPERTY_FAULTS, PLATMOD_PROPERTY_WARNINGS, PLATMOD_PROPERTY_DEVICE_PAUSED,
                       PLATMOD_PROPERTY_CALIBRATION_ACTIVE, PLATMOD_PROPERTY_CALIBRATION_ID,
                       PLATMOD_PROPERTY_POWER_SAVE_ACTIVE, PLATMOD_PROPERTY_EXCLUSIVE_MODE}) {
        // Streaming id makes the failure message show which property was still readable.
        EXPECT_FALSE(has(no_status.readable_properties, id)) << id;
    }
    EXPECT_TRUE(has(no_status.readable_properties, PLATMOD_PROPERTY_ENABLED_EYE));

    const auto no_capabilities = report_for(device, {OP_CAPABILITIES});
    // Without capabilities the enabled-eye property and per-eye command go away, while device
    // paused, which came from status, stays readable.
    EXPECT_FALSE(has(no_capabilities.readable_properties, PLATMOD_PROPERTY_ENABLED_EYE));
    EXPECT_FALSE(has(no_capabilities.commands, PLATMOD_COMMAND_COMPUTE_AND_APPLY_PER_EYE));
    EXPECT_TRUE(has(no_capabilities.readable_properties, PLATMOD_PROPERTY_DEVICE_PAUSED));
}

}  // namespace
