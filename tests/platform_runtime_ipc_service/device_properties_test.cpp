// Property requests against the fake platform module: error translation,
// value translation both ways, and what reached the module.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "device_properties.h"
#include "fake_platmod.h"

namespace {

// Fixture for the property tests. Each test starts from a reset fake module and a new module
// created over the fixture's own 4096-byte buffer.
struct pris_properties : ::testing::Test {
    // Backing store handed to platmod_create. It is aligned to 16 bytes, zero-filled, and lives
    // exactly as long as the fixture that holds platmod.
    alignas(16) unsigned char memory[4096]{};
    platmod_t* platmod = nullptr;
    // Points into the fake module's stored values. Tests write here to choose what a get returns,
    // and read here to see what a set stored.
    fake_platmod_values_t* values = nullptr;

    void SetUp() override {
        // The reset runs before the module is created, so calls, forced results and values left by
        // an earlier test do not reach this one.
        fake_platmod_reset();
        platmod_create_config_t config{};
        config.memory = memory;
        config.memory_size = sizeof memory;
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        values = fake_platmod_values();
    }

    // Returns the newest entry of the fake's call log, which is the function name followed by the
    // argument it received. Returns an empty string when nothing has been called yet.
    std::string last_call() {
        std::vector<std::string> calls = fake_platmod_calls();
        return calls.empty() ? std::string() : calls.back();
    }
};

// Checks how module results translate into service errors, including values outside the known
// range: 12, 255 and -1 all fall to INTERNAL, while 5 and 6 count as success.
TEST(pris_error_table, platmod_results) {
    const struct {
        int32_t platmod;
        prp_error_enum_t prp;
    } rows[] = {
        {0, PRP_ERROR_ENUM_NO_ERROR},
        {1, PRP_ERROR_ENUM_INTERNAL},
        {2, PRP_ERROR_ENUM_INVALID_PARAMETER},
        {3, PRP_ERROR_ENUM_NOT_SUPPORTED},
        {4, PRP_ERROR_ENUM_NOT_AVAILABLE},
        {5, PRP_ERROR_ENUM_NO_ERROR},
        {6, PRP_ERROR_ENUM_NO_ERROR},
        {7, PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER},
        {8, PRP_ERROR_ENUM_CALIBRATION_INPROGRESS},
        {9, PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED},
        {10, PRP_ERROR_ENUM_OPERATION_FAILED},
        {11, PRP_ERROR_ENUM_UNAUTHORIZED},
        {12, PRP_ERROR_ENUM_INTERNAL},
        {255, PRP_ERROR_ENUM_INTERNAL},
        {-1, PRP_ERROR_ENUM_INTERNAL},
    };
    // The streamed row.platmod shows which input failed, since every row shares one EXPECT line.
    for (const auto& row : rows) {
        EXPECT_EQ(prp_error_from_platmod_error(static_cast<platmod_error_t>(row.platmod)), row.prp) << row.platmod;
    }
}

// Enabled eye is numbered differently on each side, so both directions are traced value by value.
TEST_F(pris_properties, enabled_eye_both_ways) {
    const struct {
        uint32_t prp;
        int platmod;
    } sets[] = {{1, 0}, {2, 1}, {0, 2}, {7, 2}};
    for (const auto& row : sets) {
        prp_property_enabled_eye_t value{row.prp};
        EXPECT_EQ(prp_property_set_enabled_eye(platmod, 0, &value), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(last_call(), "platmod_property_enabled_eye_set " + std::to_string(row.platmod));
    }
    const struct {
        int32_t platmod;
        uint32_t prp;
    } gets[] = {{0, 1}, {1, 2}, {2, 0}, {9, 77}};
    for (const auto& row : gets) {
        values->enabled_eye = static_cast<platmod_enabled_eye_t>(row.platmod);
        prp_property_enabled_eye_t out{77};
        EXPECT_EQ(prp_property_get_enabled_eye(platmod, 0, &out), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(out.value, row.prp) << row.platmod;
    }
}

// Module booleans are integers, and only exactly 1 reads as true, so 2 must come back false just
// like 0.
TEST_F(pris_properties, booleans_are_true_exactly_at_one) {
    const struct {
        int32_t platmod;
        bool prp;
    } rows[] = {{0, false}, {1, true}, {2, false}};
    for (const auto& row : rows) {
        values->power_save_active = row.platmod;
        values->remote_wake_active = row.platmod;
        values->device_paused = row.platmod;
        values->exclusive_mode = row.platmod;
        values->calibration_active = row.platmod;
        // Each output starts as the opposite of the expected value, so a get that skips its write
        // fails the check below.
        prp_property_bool_t out[5] = {{!row.prp}, {!row.prp}, {!row.prp}, {!row.prp}, {!row.prp}};
        EXPECT_EQ(prp_property_get_power_save_active(platmod, 0, &out[0]), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(prp_property_get_remote_wake_active(platmod, 0, &out[1]), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(prp_property_get_device_paused(platmod, 0, &out[2]), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(prp_property_get_exclusive_mode(platmod, 0, &out[3]), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(prp_property_get_calibration_active(platmod, 0, &out[4]), PRP_ERROR_ENUM_NO_ERROR);
        for (const auto& value : out) EXPECT_EQ(value.value, row.prp) << row.platmod;
    }
    // Sets go the other way: true reaches the module as 1 and false as 0, as the logged argument
    // shows.
    prp_property_bool_t on{true};
    prp_property_bool_t off{false};
    EXPECT_EQ(prp_property_set_power_save_active(platmod, 0, &on), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(last_call(), "platmod_property_power_save_active_set 1");
    EXPECT_EQ(prp_property_set_remote_wake_active(platmod, 0, &off), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(last_call(), "platmod_property_remote_wake_active_set 0");
    EXPECT_EQ(prp_property_set_device_paused(platmod, 0, &on), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(last_call(), "platmod_property_device_paused_set 1");
}

// Structured values must reach the module field by field and come back unchanged through the
// matching get.
TEST_F(pris_properties, values_copied_both_ways) {
    // Three xyz triples. The checks below show that the second lands in top_right and the third in
    // bottom_left.
    prp_property_display_area_t area{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    EXPECT_EQ(prp_property_set_display_area(platmod, 0, &area), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(values->display_area.top_right.y, 5.0f);
    EXPECT_EQ(values->display_area.bottom_left.z, 9.0f);
    prp_property_display_area_t area_out{};
    EXPECT_EQ(prp_property_get_display_area(platmod, 0, &area_out), PRP_ERROR_ENUM_NO_ERROR);
    // memcmp against the original proves that the get returns exactly what the set stored, byte
    // for byte.
    EXPECT_EQ(memcmp(&area, &area_out, sizeof area), 0);

    // Six floats. The module's right.x reading 4 shows that the last three form the right side.
    prp_property_lens_configuration_t lens{{1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(prp_property_set_lens_configuration(platmod, 0, &lens), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(values->lens_configuration.right.x, 4.0f);
    prp_property_lens_configuration_t lens_out{};
    EXPECT_EQ(prp_property_get_lens_configuration(platmod, 0, &lens_out), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(memcmp(&lens, &lens_out, sizeof lens), 0);

    prp_property_lens_configuration_extended_t extended{};
    // Values 0.5, 1.5 up to 11.5 are all distinct, so a shifted or partial copy would fail the
    // memcmp.
    for (int i = 0; i < 12; ++i) extended.values[i] = static_cast<float>(i) + 0.5f;
    EXPECT_EQ(prp_property_set_lens_configuration_extended(platmod, 0, &extended), PRP_ERROR_ENUM_NO_ERROR);
    prp_property_lens_configuration_extended_t extended_out{};
    EXPECT_EQ(prp_property_get_lens_configuration_extended(platmod, 0, &extended_out), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(memcmp(&extended, &extended_out, sizeof extended), 0);

    prp_property_advanced_gaze_output_frequency_t hz{120.0f};
    EXPECT_EQ(prp_property_set_advanced_gaze_output_frequency(platmod, 0, &hz), PRP_ERROR_ENUM_NO_ERROR);
    // The frequency reaches the module printed as 120, showing the float passes through unchanged.
    EXPECT_EQ(last_call(), "platmod_property_advanced_gaze_output_frequency_set 120");
    prp_property_advanced_gaze_output_frequency_t hz_out{};
    EXPECT_EQ(prp_property_get_advanced_gaze_output_frequency(platmod, 0, &hz_out), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(hz_out.value, 120.0f);

    // A bit pattern with both high and low bits set, checked after a round trip through the
    // module.
    prp_property_face_id_parameters_t parameters{0xA5A5};
    EXPECT_EQ(prp_property_set_face_id_parameters(platmod, 0, &parameters), PRP_ERROR_ENUM_NO_ERROR);
    prp_property_face_id_parameters_t parameters_out{};
    EXPECT_EQ(prp_property_get_face_id_parameters(platmod, 0, &parameters_out), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(parameters_out.value, 0xA5A5u);

    // Values the service only reads are planted straight into the fake's store before the get.
    values->calibration_id = 77;
    prp_property_calibration_id_t id{};
    EXPECT_EQ(prp_property_get_calibration_id(platmod, 0, &id), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(id.value, 77u);

    // Corner c holds (c, 2c, 3c), so corner 7 must read back as 7, 14 and 21. Checking the last
    // corner shows all eight are copied, in order.
    for (int c = 0; c < 8; ++c) values->track_box.corners[c] = platmod_xyz_t{1.0f * c, 2.0f * c, 3.0f * c};
    prp_property_track_box_combined_gaze_t box{};
    EXPECT_EQ(prp_property_get_track_box_combined_gaze(platmod, 0, &box), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(box.corners[7][0], 7.0f);
    EXPECT_EQ(box.corners[7][2], 21.0f);

    // Text lists arrive as the module's single text, commas included, with no splitting.
    snprintf(values->faults.text, sizeof values->faults.text, "fault-a,fault-b");
    snprintf(values->warnings.text, sizeof values->warnings.text, "warning-a");
    prp_property_faults_t faults{};
    prp_property_warnings_t warnings{};
    EXPECT_EQ(prp_property_get_faults(platmod, 0, &faults), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_property_get_warnings(platmod, 0, &warnings), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_STREQ(faults.value, "fault-a,fault-b");
    EXPECT_STREQ(warnings.value, "warning-a");
}

TEST_F(pris_properties, names_cut_and_terminated) {
    prp_property_device_name_t name{};
    // Fills the name with 'n' up to its last byte (or 300 bytes if the buffer is larger), leaving
    // the zero-initialized final byte as the terminator.
    memset(name.value, 'n', 300 < sizeof name.value ? 300 : sizeof name.value - 1);
    EXPECT_EQ(prp_property_set_device_name(platmod, 0, &name), PRP_ERROR_ENUM_NO_ERROR);
    // The module receives only 63 characters, because the set cuts the name to what the module's
    // field holds together with its terminator.
    EXPECT_EQ(last_call(), "platmod_property_device_name_set " + std::string(63, 'n'));
    EXPECT_EQ(std::string(values->device_name), std::string(63, 'n'));

    // A module name filling all 64 characters still arrives terminated.
    memset(values->device_name, 'm', sizeof values->device_name);
    prp_property_device_name_t name_out;
    // Prefilled with 'x' so that a missing terminator would show up as extra characters in the
    // string read below.
    memset(&name_out, 'x', sizeof name_out);
    EXPECT_EQ(prp_property_get_device_name(platmod, 0, &name_out), PRP_ERROR_ENUM_NO_ERROR);
    // All 64 'm' characters survive even though the module's copy has no terminator. So the output
    // field is longer than the module's, and the get terminates it itself.
    EXPECT_EQ(std::string(name_out.value), std::string(64, 'm'));

    memset(values->display_id.text, 'd', sizeof values->display_id.text);
    prp_property_display_id_t id_out;
    memset(&id_out, 'x', sizeof id_out);
    EXPECT_EQ(prp_property_get_display_id(platmod, 0, &id_out), PRP_ERROR_ENUM_NO_ERROR);
    // A display id filling the module's whole text comes back as 255 characters plus a terminator.
    EXPECT_EQ(std::string(id_out.value), std::string(255, 'd'));
}

// Face id state combines two module reads: values[0] takes the stored parameters, and values[1]
// takes the status, mapped by the rows below.
TEST_F(pris_properties, face_id_state) {
    const struct {
        int32_t status;
        uint32_t prp;
    } rows[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}, {-1, 0}};
    values->face_id_parameters.value = 42;
    for (const auto& row : rows) {
        values->face_id_status = row.status;
        prp_property_face_id_state_t out{};
        EXPECT_EQ(prp_property_get_face_id_state(platmod, 0, &out), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(out.values[0], 42u);
        EXPECT_EQ(out.values[1], row.prp) << row.status;
    }
    // Either read failing leaves the output untouched.
    for (const char* failing : {"platmod_property_face_id_status_get", "platmod_property_face_id_parameters_get"}) {
        // Resetting clears the result forced in the previous round, so exactly one of the two
        // reads fails each time.
        fake_platmod_reset();
        fake_platmod_set_result(failing, PLATMOD_ERROR_NOT_AVAILABLE);
        // Both words are preset to 9 so that any partial write after a failed read would show.
        prp_property_face_id_state_t out{{9, 9}};
        EXPECT_EQ(prp_property_get_face_id_state(platmod, 0, &out), PRP_ERROR_ENUM_NOT_AVAILABLE);
        EXPECT_EQ(out.values[0], 9u);
        EXPECT_EQ(out.values[1], 9u);
    }
}

// Setting the display id first reads the current one. The call log shows that order and, when the
// read fails, that the set is never issued.
TEST_F(pris_properties, display_id_set_reads_first) {
    fake_platmod_reset();
    prp_property_display_id_t id{};
    snprintf(id.value, sizeof id.value, "DISPLAY-2");
    EXPECT_EQ(prp_property_set_display_id(platmod, 0, &id), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(fake_platmod_calls(), (std::vector<std::string>{"platmod_property_display_id_get",
                                                              "platmod_property_display_id_set DISPLAY-2"}));

    fake_platmod_reset();
    // A failing read returns its translated error and stops before the set.
    fake_platmod_set_result("platmod_property_display_id_get", PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(prp_property_set_display_id(platmod, 0, &id), PRP_ERROR_ENUM_NOT_SUPPORTED);
    EXPECT_EQ(fake_platmod_calls(), (std::vector<std::string>{"platmod_property_display_id_get"}));
}

// Module counts larger than the service's arrays are reported unchanged, while only the entries
// that fit are copied.
TEST_F(pris_properties, counts_above_capacity_copy_only_up_to_it) {
    values->calibration_stimulus_points.count = 1000;
    values->calibration_stimulus_points.points[31].value_2 = 31;
    prp_property_calibration_stimulus_points_t points{};
    EXPECT_EQ(prp_property_get_calibration_stimulus_points(platmod, 0, &points), PRP_ERROR_ENUM_NO_ERROR);
    // The count of 1000 passes through as is, and index 31 still lies inside the copied range.
    EXPECT_EQ(points.count, 1000);
    EXPECT_EQ(points.points[31].value_2, 31u);

    platmod_hardware_configuration_t& hw = values->hardware_configuration;
    hw.unit_count = 9;
    hw.units[3].ids[2] = 33;
    // A list_count of 500 exceeds the list array, yet the entry at index 63 is copied, so the copy
    // runs to the array's capacity.
    hw.units[3].list_count = 500;
    hw.units[3].list[63] = 6.25;
    hw.units[3].values_e[6] = 7.5;
    hw.units[0].list_count = 2;
    hw.units[0].list[1] = 1.5;
    // Entry 2 of unit 0 lies past that unit's own count of 2, so the get leaves it zero in the
    // output.
    hw.units[0].list[2] = 99.0;  // beyond its own count
    hw.item_count = 41;
    hw.items[39][2] = 3.75;
    // The kind is renumbered, so module 2 becomes service 3. The loop below covers every row.
    hw.value = 2;
    prp_property_hardware_configuration_t out{};
    EXPECT_EQ(prp_property_get_hardware_configuration(platmod, 0, &out), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(out.unit_count, 9);
    EXPECT_EQ(out.units[3].ids[2], 33);
    EXPECT_EQ(out.units[3].list_count, 500);
    EXPECT_EQ(out.units[3].list[63], 6.25);
    EXPECT_EQ(out.units[3].values_e[6], 7.5);
    EXPECT_EQ(out.units[0].list[1], 1.5);
    EXPECT_EQ(out.units[0].list[2], 0.0);
    EXPECT_EQ(out.item_count, 41);
    EXPECT_EQ(out.items[39][2], 3.75);
    EXPECT_EQ(out.value, 3u);

    const struct {
        int32_t platmod;
        uint32_t prp;
    } kinds[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    for (const auto& row : kinds) {
        hw.value = row.platmod;
        EXPECT_EQ(prp_property_get_hardware_configuration(platmod, 0, &out), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(out.value, row.prp);
    }
}

// Each get with a failing module: the translated result, and the output as it was.
TEST_F(pris_properties, failure_leaves_output_untouched) {
    // Each row pairs the module function forced to fail with a get that reaches it. Every lambda
    // writes into one member of the union, so all rows can share the same before and after
    // buffers.
    const struct {
        const char* function;
        std::function<prp_error_enum_t(platmod_t*, prp_property_union_t*)> get;
    } rows[] = {
        {"platmod_property_display_area_get",
         [](platmod_t* p, prp_property_union_t* u) { return prp_property_get_display_area(p, 0, &u->display_area); }},
        {"platmod_property_power_save_active_get",
         [](platmod_t* p, prp_property_union_t* u) {
             return prp_property_get_power_save_active(p, 0, &u->power_save_active);
         }},
        {"platmod_property_calibration_id_get",
         [](platmod_t* p, prp_property_union_t* u) { return prp_property_get_calibration_id(p, 0, &u->calibration_id); }},
        {"platmod_property_device_name_get",
         [](platmod_t* p, prp_property_union_t* u) { return prp_property_get_device_name(p, 0, &u->device_name); }},
        {"platmod_property_enabled_eye_get",
         [](platmod_t* p, prp_property_union_t* u) { return prp_property_get_enabled_eye(p, 0, &u->enabled_eye); }},
        {"platmod_property_hardware_configuration_get",
         [](platmod_t* p, prp_property_union_t* u) {
             return prp_property_get_hardware_configuration(p, 0, &u->hardware_configuration);
         }},
        {"platmod_property_calibration_stimulus_points_get",
         [](platmod_t* p, prp_property_union_t* u) {
             return prp_property_get_calibration_stimulus_points(p, 0, &u->calibration_stimulus_points);
         }},
        {"platmod_property_faults_get",
         [](platmod_t* p, prp_property_union_t* u) { return prp_property_get_faults(p, 0, &u->faults); }},
    };
    for (const auto& row : rows) {
        fake_platmod_reset();
        // Fills the fake's values up to timestamp_us with 0x11, so a get that copied despite the
        // failure would write bytes other than 0x5A.
        memset(static_cast<void*>(values), 0x11, offsetof(fake_platmod_values_t, timestamp_us));
        fake_platmod_set_result(row.function, PLATMOD_ERROR_NOT_SUPPORTED);
        // The union is allocated on the heap and then filled with 0x5A, and after starts as a copy
        // of it.
        auto before = std::make_unique<prp_property_union_t>();
        memset(before.get(), 0x5A, sizeof *before);
        auto after = std::make_unique<prp_property_union_t>(*before);
        EXPECT_EQ(row.get(platmod, after.get()), PRP_ERROR_ENUM_NOT_SUPPORTED) << row.function;
        // Byte equality shows that the failing get wrote nothing into its output.
        EXPECT_EQ(memcmp(before.get(), after.get(), sizeof *before), 0) << row.function;
        // Exactly one module call is made per get: no retry and no other read.
        EXPECT_EQ(fake_platmod_calls(), std::vector<std::string>{row.function});
    }
    // Already and not subscribed count as success.
    fake_platmod_set_result("platmod_property_calibration_id_get", PLATMOD_ERROR_ALREADY_SUBSCRIBED);
    prp_property_calibration_id_t id{};
    EXPECT_EQ(prp_property_get_calibration_id(platmod, 0, &id), PRP_ERROR_ENUM_NO_ERROR);
    fake_platmod_set_result("platmod_property_enabled_eye_set", PLATMOD_ERROR_NOT_SUBSCRIBED);
    prp_property_enabled_eye_t eye{1};
    EXPECT_EQ(prp_property_set_enabled_eye(platmod, 0, &eye), PRP_ERROR_ENUM_NO_ERROR);
    // A result outside the known set, 12, comes back as INTERNAL, matching the error table above.
    fake_platmod_set_result("platmod_property_device_paused_set", static_cast<platmod_error_t>(12));
    prp_property_device_paused_t paused{true};
    EXPECT_EQ(prp_property_set_device_paused(platmod, 0, &paused), PRP_ERROR_ENUM_INTERNAL);
}

}  // namespace
