// Start and stop of the platform module against the fake device, with no
// local services process to reach.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_qtp_device.h"
#include "platmod_qtp.h"
#include "services_internal.h"
#include "test_api.h"

namespace {

void ignore_log(void*, int32_t, const char*) {}

std::vector<int32_t> ids(const platmod_id_list_t& list) { return {list.ids, list.ids + list.count}; }

// Each test gets its own fake device under a fresh name, a block of module memory, and a record of
// every device list report the module makes.
struct module_fixture : ::testing::Test {
    fake_qtp_device device{{fake_qtp_unique_name("platmod"), false, 0x10008}};
    test_api api;
    // The module's storage, allocated with 16-byte alignment; it is freed in TearDown only after
    // the module is stopped and destroyed.
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    // Null means nothing to stop or destroy: a test that destroys the module itself sets this back
    // to null so TearDown does not do it a second time.
    platmod_t* platmod = nullptr;
    // One copy per device list callback, in the order the module made them; a start that fails
    // before reporting leaves this empty.
    std::vector<platmod_device_list_changed_data_t> reports;

    void SetUp() override {
        // A name nobody serves: the services link cannot be made.
        services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    }
    // The order matters: stop and destroy run while the memory they use is still allocated, and
    // the services URL is reset so the next test's SetUp starts clean.
    void TearDown() override {
        if (platmod != nullptr) {
            platmod_stop(platmod);
            platmod_destroy(platmod);
        }
        std::free(memory);
        services_internal::set_url(nullptr);
        device.stop();
    }

    // Only makes the module over the fixture's memory with the id "device-7"; nothing is connected
    // until start.
    void create(const std::string& url) {
        const platmod_create_config_t config{api.get(),    nullptr, nullptr, nullptr, url.c_str(), "device-7",
                                             memory, PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    }
    // Returns the error rather than asserting so that tests can expect a failed start; the
    // callback gets the fixture through the user pointer and appends each report.
    platmod_error_t start() {
        auto keep = [](platmod_t*, platmod_device_handle_t handle, const platmod_device_list_changed_data_t* r,
                       void* user) {
            // Only one device sits behind the module, so every report should carry handle 0.
            EXPECT_EQ(handle, 0u);
            static_cast<module_fixture*>(user)->reports.push_back(*r);
        };
        return platmod_start(platmod, keep, this, 0, {ignore_log, nullptr, nullptr});
    }
    // Picks from the test API's log the lines that carry `): error "`, the form an error line
    // takes, so tests can count how often a failure was told.
    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
};

// A good start makes exactly one report (change kind 0) carrying the configured id, the device's
// identity, and the stream, command and property lists worked out from it.
TEST_F(module_fixture, StartReportsTheDeviceIdentity) {
    device.set_identity({"MK560-0042", "Fake model", "KR3-b", "2.1.0"});
    device.set_stream_types({{FAKE_QTP_STREAM_GAZE, "gaze", "gaze data"}});
    ASSERT_TRUE(device.start());
    create(device.url());
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    ASSERT_NE(platmod->tracker, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    const auto& r = reports[0];
    // Change kind 0 is what this first report carries.
    EXPECT_EQ(r.change_kind, 0);
    EXPECT_STREQ(r.device_id, "device-7");
    EXPECT_EQ(r.lists_valid, 1);
    EXPECT_EQ(r.device_info_valid, 1);
    EXPECT_STREQ(r.device_info.serial_number, "MK560-0042");
    EXPECT_STREQ(r.device_info.model, "Fake model");
    EXPECT_STREQ(r.device_info.generation, "KR3-b");
    EXPECT_STREQ(r.device_info.firmware_version, "2.1.0");
    EXPECT_EQ(r.form_factor, PLATMOD_FORM_FACTOR_SCREEN_BASED);
    // No services link: no head pose; "KR3" derives presence from gaze.
    EXPECT_EQ(ids(r.streams), (std::vector<int32_t>{0, 4, 5, 6, 7, 33, 8}));
    EXPECT_EQ(r.compound_stream_count, 0);
    // The command ids in the order the module lists them, not in numeric order.
    EXPECT_EQ(ids(r.commands), (std::vector<int32_t>{10, 11, 0, 1, 2, 3, 4, 5, 6, 9}));
    EXPECT_EQ(ids(r.enumerable_properties), (std::vector<int32_t>{9}));
    // "MK560" has its display area settable without asking the device.
    const auto settable = ids(r.settable_properties);
    EXPECT_NE(std::find(settable.begin(), settable.end(), 0), settable.end());

    // Three tries at the services link, one line for them all.
    const auto errors = error_lines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("platmod_legacy("), std::string::npos);
    // The error text is followed by its code in eight hex digits: 7 prints as 00000007.
    EXPECT_NE(errors[0].find("\"PLATMOD_ERROR_CONNECTION_FAILED\" (00000007)"), std::string::npos) << errors[0];
    EXPECT_FALSE(platmod->services_connected);

    // Stop releases the tracker and the services interface and closes every main link the device
    // had open.
    EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod->tracker, nullptr);
    EXPECT_EQ(platmod->sif, nullptr);
    EXPECT_TRUE(device.wait_for_open_main_links(0));
    // Destroy must leave the whole memory block zeroed; the byte index is printed on the first
    // non-zero byte.
    EXPECT_EQ(platmod_destroy(platmod), PLATMOD_ERROR_NO_ERROR);
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (size_t i = 0; i < PLATMOD_MEMORY_SIZE; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // Already destroyed above, so TearDown must skip it.
    platmod = nullptr;
}

// The URL names a device that was never started, so the connect fails before any report is made.
TEST_F(module_fixture, NoDeviceFailsTheStartWithoutAReport) {
    create("qarel-qtp://" + fake_qtp_unique_name("absent"));
    EXPECT_EQ(start(), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(platmod->tracker, nullptr);
    const auto errors = error_lines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("\"PLATMOD_ERROR_CONNECTION_FAILED\""), std::string::npos) << errors[0];
    // Stop after a failed start releases the locks and closes nothing else.
    EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
    // The services interface stays null after the failed start, just as after a normal stop.
    EXPECT_EQ(platmod->sif, nullptr);
}

// A set-up that fails inside the connect leaves the module without a tracker:
// the failed create has torn it down already, so stop must not touch it.
TEST_F(module_fixture, FailedSetUpForgetsTheTracker) {
    // Each row names the failure for SCOPED_TRACE and sets up the local device to cause it before
    // the device starts.
    struct row {
        const char* name;
        std::function<void(fake_qtp_device&)> arrange;
    } rows[] = {
        {"device information unreadable",
         [](fake_qtp_device& d) {
             fake_qtp_script failure;
             // The fake device answers the unit-information request with this protocol error
             // instead of data.
             failure.protocol_error = 0x20000502;
             d.set_script(FAKE_QTP_OP_UNIT_INFORMATION, failure);
         }},
        {"more than twenty stream types",
         [](fake_qtp_device& d) {
             // One stream type more than TwentyStreamTypesAreAccepted shows still works.
             d.set_stream_types(std::vector<fake_qtp_stream_type>(21, {FAKE_QTP_STREAM_GAZE, "gaze", "gaze", 0}));
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A device of its own per row, under a fresh name, so one row's failure cannot affect the
        // next; the fixture's device is never started here.
        fake_qtp_device local{{fake_qtp_unique_name("setup"), false, 0x10008}};
        r.arrange(local);
        ASSERT_TRUE(local.start());
        create(local.url());
        // Reports are cleared per row so that each row's check sees only its own start.
        reports.clear();
        EXPECT_NE(start(), PLATMOD_ERROR_NO_ERROR);
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(platmod->tracker, nullptr);
        // Even after the failed start, stop succeeds, and the device ends with no open main links.
        EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_TRUE(local.wait_for_open_main_links(0));
        local.stop();
    }
}

// Twenty stream types is the most accepted: the start succeeds and the module records all twenty.
TEST_F(module_fixture, TwentyStreamTypesAreAccepted) {
    device.set_stream_types(std::vector<fake_qtp_stream_type>(20, {FAKE_QTP_STREAM_GAZE, "gaze", "gaze", 0}));
    ASSERT_TRUE(device.start());
    create(device.url());
    EXPECT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod->device.stream_type_count, 20);
}

// Operations that ask the device, on a module without a tracker: each gives
// the not-connected error of its own interface, logged, and sends nothing.
// (Those that first look the device's streams or capabilities up in the
// module's copy answer from it, as they do on a started module.)
struct device_call {
    const char* name;
    // A lambda with no captures, stored as a plain function pointer, that makes the call and
    // returns its result as int.
    int (*run)(platmod_t*);
    bool legacy_only;  // a client-library error rather than a platform-module one
    // False only for UNLOGGED_CALL rows, whose call must add no log line.
    bool logged = true;
};
// The call's source text becomes the row's name for failure messages; inside it, p is the lambda's
// module parameter.
#define MODULE_CALL(call) {#call, [](platmod_t* p) -> int { return call; }, false}
#define LEGACY_CALL(call) {#call, [](platmod_t* p) -> int { return call; }, true}
// The maintenance commands pass the tracker's result through the general
// table, which logs nothing.
#define UNLOGGED_CALL(call) {#call, [](platmod_t* p) -> int { return call; }, false, false}
// One row per operation that needs the device, each called in turn by expect_not_connected.
const device_call kDeviceCalls[] = {
    MODULE_CALL(platmod_command_calibration_start(p, 0)),
    MODULE_CALL(platmod_command_calibration_stop(p, 0)),
    MODULE_CALL(platmod_command_calibration_clear(p, 0)),
    MODULE_CALL(platmod_command_calibration_collect_data_2d(p, 0, 0.5f, 0.5f)),
    MODULE_CALL(platmod_command_calibration_discard_data_2d(p, 0, 0.5f, 0.5f)),
    MODULE_CALL(platmod_command_calibration_collect_data_3d(p, 0, 1, 2, 3)),
    MODULE_CALL(platmod_command_calibration_discard_data_3d(p, 0, 1, 2, 3)),
    MODULE_CALL(platmod_command_calibration_compute_and_apply(p, 0)),
    MODULE_CALL([](platmod_t* q) {
        // The inner lambda is called at once with p so the out parameter has a local to point to
        // while the row stays one expression.
        platmod_enabled_eye_t eye;
        return platmod_command_calibration_collect_data_per_eye_2d(q, 0, PLATMOD_ENABLED_EYE_BOTH, &eye, 0, 0);
    }(p)),
    MODULE_CALL(platmod_command_calibration_discard_data_per_eye_2d(p, 0, PLATMOD_ENABLED_EYE_BOTH, 0, 0)),
    MODULE_CALL([](platmod_t* q) {
        platmod_enabled_eye_t eye;
        return platmod_command_calibration_compute_and_apply_per_eye(q, 0, &eye);
    }(p)),
    MODULE_CALL(platmod_command_calibration_retrieve(p, 0, [](const void*, size_t, void*) {}, nullptr)),
    MODULE_CALL(platmod_command_calibration_apply(p, 0, "calibration", 11)),
    MODULE_CALL(platmod_command_custom_command(p, 0, 0, "x", 1, [](const void*, size_t, void*) {}, nullptr)),
    MODULE_CALL([](platmod_t* q) {
        int64_t stamp;
        return platmod_command_timestamp_get(q, 0, &stamp);
    }(p)),
    UNLOGGED_CALL(platmod_command_force_frame_sequence(p, 0, 1, 2)),
    UNLOGGED_CALL(platmod_command_set_algo_box_mode(p, 0, 1)),
    MODULE_CALL(platmod_property_device_paused_set(p, 0, 1)),
    MODULE_CALL(platmod_property_remote_wake_active_set(p, 0, 1)),
    MODULE_CALL(platmod_property_power_save_active_set(p, 0, 0)),
    MODULE_CALL([](platmod_t* q) {
        platmod_device_name_t name;
        return platmod_property_device_name_get(q, 0, &name);
    }(p)),
    MODULE_CALL([](platmod_t* q) {
        const platmod_device_name_t name = "renamed";
        return platmod_property_device_name_set(q, 0, &name);
    }(p)),
    MODULE_CALL([](platmod_t* q) {
        platmod_display_area_t area;
        return platmod_property_display_area_get(q, 0, &area);
    }(p)),
    MODULE_CALL([](platmod_t* q) {
        const platmod_display_area_t area{};
        return platmod_property_display_area_set(q, 0, &area);
    }(p)),
    MODULE_CALL([](platmod_t* q) {
        platmod_lens_configuration_t lenses;
        return platmod_property_lens_configuration_get(q, 0, &lenses);
    }(p)),
    MODULE_CALL([](platmod_t* q) {
        const platmod_lens_configuration_t lenses{};
        return platmod_property_lens_configuration_set(q, 0, &lenses);
    }(p)),
    MODULE_CALL([](platmod_t* q) {
        platmod_track_box_t box;
        return platmod_property_track_box_get(q, 0, &box);
    }(p)),
    MODULE_CALL([](platmod_t* q) {
        float hertz;
        return platmod_property_advanced_gaze_output_frequency_get(q, 0, &hertz);
    }(p)),
    MODULE_CALL(platmod_property_advanced_gaze_output_frequency_set(p, 0, 60)),
    MODULE_CALL(platmod_property_advanced_gaze_output_frequency_enumerate(p, 0, [](float, void*) {}, nullptr)),
    MODULE_CALL(platmod_stream_gaze_point_subscribe(p, 0, [](const platmod_stream_gaze_point_t*, void*) {}, nullptr)),
    MODULE_CALL(platmod_stream_user_presence_subscribe(p, 0, [](const platmod_stream_user_presence_t*, void*) {},
                                                       nullptr)),
    MODULE_CALL(platmod_stream_diagnostics_image_subscribe(
        p, 0, [](const platmod_stream_diagnostics_image_t*, void*) {}, nullptr)),
    LEGACY_CALL([](platmod_t* q) {
        qarel_track_box_t box;
        return platmod_qtp_get_track_box(q, &box);
    }(p)),
    LEGACY_CALL([](platmod_t* q) {
        qarel_supported_t supported;
        return platmod_qtp_capability_supported_face_type(q, &supported);
    }(p)),
    LEGACY_CALL([](platmod_t* q) {
        uint8_t value[512];
        // The value buffer is passed as a pointer to the whole 512-byte array.
        return platmod_qtp_get_configuration_key(q, &value, "gaze.filter");
    }(p)),
    LEGACY_CALL(platmod_qtp_enumerate_illumination_modes(p, [](const char*, void*) {}, nullptr)),
    LEGACY_CALL(platmod_qtp_set_illumination_mode(p, "Default")),
    LEGACY_CALL([](platmod_t* q) {
        char mode[64];
        return platmod_qtp_get_illumination_mode(q, &mode);
    }(p)),
    LEGACY_CALL(platmod_qtp_enumerate_face_types(p, [](const char*, void*) {}, nullptr)),
    LEGACY_CALL(platmod_qtp_set_face_type(p, "Adult")),
    LEGACY_CALL([](platmod_t* q) {
        char face_type[64];
        return platmod_qtp_get_face_type(q, &face_type);
    }(p)),
    LEGACY_CALL(platmod_qtp_enumerate_stream_types(p, [](const qarel_stream_type_t*, void*) {}, nullptr)),
    LEGACY_CALL(platmod_qtp_enumerate_stream_type_columns(p, static_cast<qarel_stream_id_t>(1),
                                                          [](const qarel_stream_type_column_t*, void*) {}, nullptr)),
    LEGACY_CALL(platmod_qtp_enumerate_extensions(p, [](const qarel_extension_t*, void*) {}, nullptr)),
    LEGACY_CALL(platmod_qtp_enumerate_enabled_extensions(p, [](const qarel_extension_t*, void*) {}, nullptr)),
    LEGACY_CALL(platmod_qtp_enable_extension(p, 1)),
    LEGACY_CALL(platmod_qtp_diagnostics_dump_images(p, 0, 1)),
    LEGACY_CALL(platmod_qtp_diagnostics_get_data(p, 0, [](const void*, size_t, void*) {}, nullptr)),
    LEGACY_CALL(platmod_qtp_digital_syncport_subscribe(p, [](uint32_t, int64_t, int64_t, void*) {}, nullptr)),
    LEGACY_CALL(platmod_qtp_gaze_raw_subscribe(p, [](const auto*, void*) {}, nullptr)),
    LEGACY_CALL(platmod_qtp_foveated_rendering_gaze_point_subscribe(p, [](const auto*, void*) {}, nullptr)),
};
#undef MODULE_CALL
#undef LEGACY_CALL
#undef UNLOGGED_CALL

// The log size is read around each call so that earlier lines do not count; the expected error
// comes from the client library for legacy rows and from the module for all others.
void expect_not_connected(platmod_t* platmod, test_api& api) {
    for (const device_call& call : kDeviceCalls) {
        const size_t lines = api.log_entries().size();
        const int expected = call.legacy_only ? static_cast<int>(QAREL_ERROR_CONNECTION_FAILED)
                                              : static_cast<int>(PLATMOD_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(call.run(platmod), expected) << call.name;
        EXPECT_EQ(api.log_entries().size(), lines + (call.logged ? 1 : 0)) << call.name;
    }
}

// Three ways to lack a tracker are checked in turn: never started, a start that failed, and a stop
// after a good start.
TEST_F(module_fixture, DeviceCallsWithoutATrackerAreNotConnected) {
    {
        SCOPED_TRACE("created, not started");
        create("qarel-qtp://" + fake_qtp_unique_name("never-started"));
        expect_not_connected(platmod, api);
    }
    {
        SCOPED_TRACE("after a failed start");
        EXPECT_EQ(start(), PLATMOD_ERROR_CONNECTION_FAILED);
        expect_not_connected(platmod, api);
        // The failed module is torn down by hand so the next block can create a fresh one over the
        // same memory; null keeps TearDown away from it.
        platmod_stop(platmod);
        platmod_destroy(platmod);
        platmod = nullptr;
    }
    {
        SCOPED_TRACE("after the stop");
        ASSERT_TRUE(device.start());
        create(device.url());
        ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
        // The device's request count taken before the stop must be unchanged after all the calls,
        // so none of them reached the device.
        const size_t before = device.requests().size();
        EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
        expect_not_connected(platmod, api);
        EXPECT_EQ(device.requests().size(), before);
    }
}

// A null log function is rejected before anything else happens: no services interface is made and
// nothing is logged, so the unused URL is never tried.
TEST_F(module_fixture, StartNeedsALogFunction) {
    create("qarel-qtp://unused");
    EXPECT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {nullptr, nullptr, nullptr}),
              PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod->sif, nullptr);
    EXPECT_TRUE(api.log_entries().empty());
}

}  // namespace
