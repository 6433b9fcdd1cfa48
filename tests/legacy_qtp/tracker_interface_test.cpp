// The tracker client as the platform module sees it: every function it calls
// named with its signature, the records it copies with their sizes and field
// order, and a tracker built in the module's 40,000 bytes that serves the
// module's calls, from inside the post-connect callback as well as after it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "fake_qtp_device.h"
#include "tracker.h"

namespace {

// True only for an exact type match, so a changed parameter, an added or dropped const, or a
// different return type all fail.
template <typename Function, typename Expected>
constexpr bool has_signature = std::is_same_v<Function, Expected>;

// Compares the type of the function's address with a pointer to a function returning
// tracker_error_t over the listed parameters. On a mismatch the assertion message is the
// stringified function name, so the build error points straight at the call that changed.
#define SIGNATURE(function, ...) \
    static_assert(has_signature<decltype(&function), tracker_error_t (*)(__VA_ARGS__)>, #function)

// ---- Life cycle, pump, time sync ---------------------------------------------------

SIGNATURE(tracker_create, tracker_t**, const tracker_config_t*, const tracker_custom_alloc_t*,
          logging_setup, void*, size_t, tracker_post_connect_t, void*);
SIGNATURE(tracker_destroy, tracker_t*);
// Reconnect takes the same post-connect hook and user pointer as tracker_create.
SIGNATURE(tracker_reconnect, tracker_t*, tracker_post_connect_t, void*);
SIGNATURE(tracker_process_data, tracker_t*);
SIGNATURE(tracker_acquire_transports, tracker_t*, tracker_transports_t*);
SIGNATURE(tracker_release_transports, tracker_t*);
// The only call here that takes a const tracker_t*, so it can be used on a tracker the caller
// holds as read-only.
SIGNATURE(tracker_get_protocol_version, const tracker_t*, uint32_t*);
SIGNATURE(tracker_timesync, tracker_t*, tracker_timesync_t*);
// The post-connect hook receives the tracker and the user pointer and returns its own status.
static_assert(std::is_same_v<tracker_post_connect_t, tracker_error_t (*)(tracker_t*, void*)>);

// ---- Device information and stream catalogue -----------------------------------------

SIGNATURE(tracker_get_device_info, tracker_t*, tracker_device_info_t*);
// Enumerations take a callback plus an opaque pointer that is handed back unchanged to every
// invocation.
SIGNATURE(tracker_enumerate_stream_types, tracker_t*,
          void (*)(const tracker_stream_type_t*, void*), void*);
SIGNATURE(tracker_enumerate_stream_type_columns, tracker_t*, tracker_stream_id_t,
          void (*)(const tracker_stream_type_column_t*, void*), void*);

// ---- Stream subscriptions ---------------------------------------------------------------

SIGNATURE(tracker_gaze_start, tracker_t*);
SIGNATURE(tracker_gaze_stop, tracker_t*);
SIGNATURE(tracker_presence_start, tracker_t*);
SIGNATURE(tracker_presence_stop, tracker_t*);
SIGNATURE(tracker_image_start, tracker_t*);
SIGNATURE(tracker_image_stop, tracker_t*);
SIGNATURE(tracker_clean_ir_start, tracker_t*);
SIGNATURE(tracker_clean_ir_stop, tracker_t*);
SIGNATURE(tracker_wearable_start, tracker_t*);
SIGNATURE(tracker_wearable_stop, tracker_t*);
SIGNATURE(tracker_custom_stream_start, tracker_t*);
SIGNATURE(tracker_custom_stream_stop, tracker_t*);
SIGNATURE(tracker_image_collection_start, tracker_t*);
SIGNATURE(tracker_image_collection_stop, tracker_t*);
SIGNATURE(tracker_diagnostics_image_start, tracker_t*);
SIGNATURE(tracker_diagnostics_image_stop, tracker_t*);
SIGNATURE(tracker_digital_syncport_data_start, tracker_t*);
SIGNATURE(tracker_digital_syncport_data_stop, tracker_t*);

// ---- Calibration -----------------------------------------------------------------------

SIGNATURE(tracker_calibration_start, tracker_t*);
// The _ex form names which eye to calibrate, using the tracker_enabled_eye_t values asserted
// below.
SIGNATURE(tracker_calibration_start_ex, tracker_t*, tracker_enabled_eye_t);
SIGNATURE(tracker_calibration_stop, tracker_t*);
SIGNATURE(tracker_calibration_clear, tracker_t*);
SIGNATURE(tracker_calibration_add_point, tracker_t*, float, float);
SIGNATURE(tracker_calibration_remove_point, tracker_t*, float, float);
SIGNATURE(tracker_calibration_add_point_3d, tracker_t*, float, float, float);
SIGNATURE(tracker_calibration_remove_point_3d, tracker_t*, float, float, float);
// Adds a point for the eye passed by value and reports through the pointer.
SIGNATURE(tracker_calibration_add_point_per_eye, tracker_t*, float, float, tracker_enabled_eye_t,
          tracker_enabled_eye_t*);
SIGNATURE(tracker_calibration_remove_point_per_eye, tracker_t*, float, float,
          tracker_enabled_eye_t);
SIGNATURE(tracker_calibration_compute_and_apply, tracker_t*);
SIGNATURE(tracker_calibration_compute_and_apply_per_eye, tracker_t*, tracker_enabled_eye_t*);
// The calibration comes back as a byte block with its size through the callback, and
// tracker_calibration_apply takes the same pair back.
SIGNATURE(tracker_calibration_retrieve, tracker_t*, void (*)(const void*, size_t, void*), void*);
SIGNATURE(tracker_calibration_apply, tracker_t*, const void*, size_t);

// ---- Display area, lens, track box, mounting -----------------------------------------------

SIGNATURE(tracker_get_display_area, tracker_t*, tracker_display_area_t*);
SIGNATURE(tracker_set_display_area, tracker_t*, const tracker_display_area_t*);
// The writable query reports through a uint32_t pointer instead of the return value, which stays a
// status.
SIGNATURE(tracker_display_area_writable, tracker_t*, uint32_t*);
SIGNATURE(tracker_get_lens_configuration, tracker_t*, tracker_lens_configuration_t*);
SIGNATURE(tracker_set_lens_configuration, tracker_t*, const tracker_lens_configuration_t*);
SIGNATURE(tracker_lens_configuration_writable, tracker_t*, uint32_t*);
SIGNATURE(tracker_get_track_box, tracker_t*, tracker_track_box_t*);
SIGNATURE(tracker_get_geometry_mounting, tracker_t*, tracker_geometry_mounting_t*);

// ---- Eye, frequencies, device state ------------------------------------------------------

SIGNATURE(tracker_get_enabled_eye, tracker_t*, tracker_enabled_eye_t*);
SIGNATURE(tracker_set_enabled_eye, tracker_t*, tracker_enabled_eye_t);
// Getter and setter take the two frequencies as a pair of uint32_t values.
SIGNATURE(tracker_get_frequencies, tracker_t*, uint32_t*, uint32_t*);
SIGNATURE(tracker_set_frequencies, tracker_t*, uint32_t, uint32_t);
SIGNATURE(tracker_enumerate_frequencies, tracker_t*, void (*)(uint32_t, uint32_t, void*), void*);
SIGNATURE(tracker_get_output_frequency, tracker_t*, float*);
SIGNATURE(tracker_set_output_frequency, tracker_t*, float);
// Output frequencies are floats, unlike the uint32_t pairs of tracker_enumerate_frequencies.
SIGNATURE(tracker_enumerate_output_frequencies, tracker_t*, void (*)(float, void*), void*);
SIGNATURE(tracker_get_properties, tracker_t*, tracker_device_properties_t*);
SIGNATURE(tracker_get_status, tracker_t*, tracker_device_status_t*);
SIGNATURE(tracker_get_capabilities, tracker_t*, tracker_capabilities_t*);
SIGNATURE(tracker_get_configuration_key, tracker_t*, unsigned char*, const char*);
SIGNATURE(tracker_pause_device, tracker_t*);
SIGNATURE(tracker_resume_device, tracker_t*);

// ---- Named settings, extensions and modes ------------------------------------------------

using name_receiver = void (*)(const char*, void*);
using blob_receiver = void (*)(const void*, size_t, void*);
// Name getters take a pointer to a 64-char array, so the compiler rejects a buffer of any other
// size at the call site.
SIGNATURE(tracker_get_device_name, tracker_t*, char (*)[64]);
SIGNATURE(tracker_set_device_name, tracker_t*, const char*);
SIGNATURE(tracker_get_illumination_mode, tracker_t*, char (*)[64]);
SIGNATURE(tracker_set_illumination_mode, tracker_t*, const char*);
SIGNATURE(tracker_enumerate_illumination_modes, tracker_t*, name_receiver, void*);
SIGNATURE(tracker_get_face_type, tracker_t*, char (*)[64]);
SIGNATURE(tracker_set_face_type, tracker_t*, const char*);
SIGNATURE(tracker_enumerate_face_types, tracker_t*, name_receiver, void*);
SIGNATURE(tracker_enumerate_extensions, tracker_t*, void (*)(const tracker_extension_t*, void*),
          void*);
SIGNATURE(tracker_enumerate_enabled_extensions, tracker_t*,
          void (*)(const tracker_extension_t*, void*), void*);
// An extension is enabled by an unsigned int argument, not by its record.
SIGNATURE(tracker_enable_extension, tracker_t*, unsigned int);
SIGNATURE(tracker_get_lowblinkmode, tracker_t*, unsigned int*);
SIGNATURE(tracker_set_lowblinkmode, tracker_t*, unsigned int);
SIGNATURE(tracker_force_frame_sequence, tracker_t*, int, int);
SIGNATURE(tracker_set_algo_box_mode, tracker_t*, int);

// ---- Custom commands, diagnostics, power -----------------------------------------------

SIGNATURE(tracker_send_custom_command, tracker_t*, const void*, size_t, blob_receiver, void*);
SIGNATURE(tracker_diagnostics_dump_images, tracker_t*, int, int);
// Diagnostics data likewise arrives through a blob_receiver callback.
SIGNATURE(tracker_diagnostics_get_data, tracker_t*, int, blob_receiver, void*);
SIGNATURE(tracker_power_save_activate, tracker_t*);
SIGNATURE(tracker_power_save_deactivate, tracker_t*);
SIGNATURE(tracker_remote_wake_activate, tracker_t*);
SIGNATURE(tracker_remote_wake_deactivate, tracker_t*);

// ---- Records -------------------------------------------------------------------------

static_assert(TRACKER_ERROR_NO_ERROR == 0 && TRACKER_ERROR_INTERNAL == 1 &&
              TRACKER_ERROR_NOT_SUPPORTED == 2 && TRACKER_ERROR_INVALID_PARAMETER == 3 &&
              TRACKER_ERROR_CONNECTION_FAILED == 4 && TRACKER_ERROR_BUFFER_TOO_SMALL == 5 &&
              TRACKER_ERROR_ALLOCATION_FAILED == 6 && TRACKER_ERROR_OPERATION_FAILED == 7 &&
              TRACKER_ERROR_FIRMWARE_NO_RESPONSE == 8 && TRACKER_ERROR_BAD_STATE == 9 &&
              TRACKER_ERROR_TOO_MANY_SUBSCRIBERS == 10);
// Ids 6, 10 and 12 have no name. The info tests expect id 10, like TRACKER_STREAM_ID_OTHER, to be
// sent as wire stream 0.
static_assert(TRACKER_STREAM_ID_GAZE == 1 && TRACKER_STREAM_ID_IMAGE == 2 &&
              TRACKER_STREAM_ID_CLEAN_IR == 3 && TRACKER_STREAM_ID_PRESENCE == 4 &&
              TRACKER_STREAM_ID_WEARABLE == 5 && TRACKER_STREAM_ID_CUSTOM == 7 &&
              TRACKER_STREAM_ID_DIAGNOSTICS_IMAGE == 8 && TRACKER_STREAM_ID_DIGITAL_SYNCPORT == 9 &&
              TRACKER_STREAM_ID_IMAGE_COLLECTION == 11 && TRACKER_STREAM_ID_OTHER == 13);
// BOTH equals FIRST | SECOND: 1 | 2 = 3.
static_assert(TRACKER_ENABLED_EYE_FIRST == 1 && TRACKER_ENABLED_EYE_SECOND == 2 &&
              TRACKER_ENABLED_EYE_BOTH == 3);

// The callbacks take the user data first and return 1 when they took the record.
static_assert(std::is_same_v<tracker_gaze_callback_t, int (*)(void*, const tracker_gaze_data_t*)>);
// Notification and image callbacks follow the same user-data-first, int-returning pattern as gaze.
static_assert(std::is_same_v<tracker_notification_callback_t,
                             int (*)(void*, const tracker_notification_t*)>);
// The image callback gets the record and a separate pointer as its third argument.
static_assert(std::is_same_v<tracker_image_callback_t,
                             int (*)(void*, const tracker_image_t*, const void*)>);

// Copied whole by the module.
static_assert(sizeof(tracker_gaze_data_t) == 248 && offsetof(tracker_gaze_data_t, eye) == 8);
// Sizes are fixed because the module copies these records whole.
static_assert(sizeof(tracker_wearable_data_t) == 152);
static_assert(sizeof(tracker_digital_syncport_data_t) == 24);
// type and value_kind take four bytes each, then the value at 8. Its 512-byte text gives 8 + 512 =
// 520.
static_assert(sizeof(tracker_notification_t) == 520 && offsetof(tracker_notification_t, type) == 0 &&
              offsetof(tracker_notification_t, value_kind) == 4 &&
              offsetof(tracker_notification_t, value) == 8 &&
              sizeof(tracker_notification_t::value.text) == 512);
// Value kinds are numbered 0 to 6 in this order.
static_assert(TRACKER_NOTIFICATION_VALUE_KIND_NONE == 0 && TRACKER_NOTIFICATION_VALUE_KIND_FLOAT == 1 &&
              TRACKER_NOTIFICATION_VALUE_KIND_BOOL == 2 && TRACKER_NOTIFICATION_VALUE_KIND_POINTS == 3 &&
              TRACKER_NOTIFICATION_VALUE_KIND_UINT == 4 && TRACKER_NOTIFICATION_VALUE_KIND_EYE == 5 &&
              TRACKER_NOTIFICATION_VALUE_KIND_TEXT == 6);

// The module's block holds a tracker.
constexpr size_t kModuleTrackerBytes = 40'000;
// The tracker must fit in the module's block; the test below hands tracker_create exactly this
// many bytes.
static_assert(TRACKER_MEMORY_SIZE <= kModuleTrackerBytes);

// Device URL, user data, then the ten callbacks in the module's order.
static_assert(sizeof(tracker_config_t::url) == 256 && offsetof(tracker_config_t, url) == 0);
// The 256-byte URL ends where user_data begins. Each member after it takes 8 bytes, so the ten
// callbacks run from 264 up to 344.
static_assert(offsetof(tracker_config_t, user_data) == 256);
static_assert(offsetof(tracker_config_t, gaze_callback) == 264);
static_assert(offsetof(tracker_config_t, presence_callback) == 272);
static_assert(offsetof(tracker_config_t, image_callback) == 280);
static_assert(offsetof(tracker_config_t, clean_ir_callback) == 288);
static_assert(offsetof(tracker_config_t, wearable_callback) == 296);
static_assert(offsetof(tracker_config_t, diagnostics_image_callback) == 304);
static_assert(offsetof(tracker_config_t, digital_syncport_callback) == 312);
static_assert(offsetof(tracker_config_t, notification_callback) == 320);
static_assert(offsetof(tracker_config_t, image_collection_callback) == 328);
static_assert(offsetof(tracker_config_t, custom_callback) == 336);
// 344 = 264 + 10 × 8, leaving no trailing padding after the last callback.
static_assert(sizeof(tracker_config_t) == 344);

// Three 8-byte members in order: user data, alloc function, free function.
static_assert(offsetof(tracker_custom_alloc_t, user_data) == 0 &&
              offsetof(tracker_custom_alloc_t, alloc_func) == 8 &&
              offsetof(tracker_custom_alloc_t, free_func) == 16);
// Four waits at 8-byte steps, then lock_taken at 32.
static_assert(offsetof(tracker_transports_t, client_wait) == 0 &&
              offsetof(tracker_transports_t, call_pending_wait) == 8 &&
              offsetof(tracker_transports_t, call_done_wait) == 16 &&
              offsetof(tracker_transports_t, data_arrived_wait) == 24 &&
              offsetof(tracker_transports_t, lock_taken) == 32);

// Fields of 128, 64, 64 and 128 bytes sit back to back: 128 + 64 + 64 + 128 = 384. These are the
// widths the info tests check the cuts against.
static_assert(sizeof(tracker_device_info_t) == 384 &&
              offsetof(tracker_device_info_t, model) == 128 &&
              offsetof(tracker_device_info_t, generation) == 192 &&
              offsetof(tracker_device_info_t, firmware_version) == 256);
// 8 bytes of numbers come before a 64-byte name and a 64-byte description: 8 + 64 + 64 = 136.
static_assert(sizeof(tracker_stream_type_t) == 136 && offsetof(tracker_stream_type_t, name) == 8 &&
              offsetof(tracker_stream_type_t, description) == 72);
// 12 bytes of numbers come before the two texts: 12 + 64 + 64 = 140.
static_assert(sizeof(tracker_stream_type_column_t) == 140 &&
              offsetof(tracker_stream_type_column_t, name) == 12 &&
              offsetof(tracker_stream_type_column_t, description) == 76);
// The 64-byte name spans 8 to 72, and value_3 fills the last four bytes up to 76.
static_assert(sizeof(tracker_extension_t) == 76 && offsetof(tracker_extension_t, name) == 8 &&
              offsetof(tracker_extension_t, value_3) == 72);
// Three 8-byte times: system request, system response, then device time.
static_assert(sizeof(tracker_timesync_t) == 24 &&
              offsetof(tracker_timesync_t, system_request_time) == 0 &&
              offsetof(tracker_timesync_t, system_response_time) == 8 &&
              offsetof(tracker_timesync_t, device_time) == 16);

// Each property value followed by its present flag, in key order; texts of
// 120, 65 and 145 characters.
static_assert(offsetof(tracker_device_properties_t, key_0_text) == 0 &&
              sizeof(tracker_device_properties_t::key_0_text) == 120 &&
              offsetof(tracker_device_properties_t, key_0_present) == 120 &&
              offsetof(tracker_device_properties_t, key_1_flag) == 124 &&
              offsetof(tracker_device_properties_t, key_1_present) == 128 &&
              offsetof(tracker_device_properties_t, key_3_text) == 132 &&
              offsetof(tracker_device_properties_t, key_3_present) == 252 &&
              offsetof(tracker_device_properties_t, key_4_text) == 256 &&
              offsetof(tracker_device_properties_t, key_4_present) == 376 &&
              offsetof(tracker_device_properties_t, key_5_flag) == 380 &&
              offsetof(tracker_device_properties_t, key_5_present) == 384 &&
              offsetof(tracker_device_properties_t, key_7_flag) == 388 &&
              offsetof(tracker_device_properties_t, key_7_present) == 392 &&
              offsetof(tracker_device_properties_t, key_8_text) == 396 &&
              sizeof(tracker_device_properties_t::key_8_text) == 65 &&
              offsetof(tracker_device_properties_t, key_8_present) == 464 &&
              offsetof(tracker_device_properties_t, key_9_text) == 468 &&
              offsetof(tracker_device_properties_t, key_9_present) == 536 &&
              offsetof(tracker_device_properties_t, key_10_text) == 540 &&
              sizeof(tracker_device_properties_t::key_10_text) == 145 &&
              offsetof(tracker_device_properties_t, key_10_present) == 688 &&
              offsetof(tracker_device_properties_t, key_11_text) == 692 &&
              offsetof(tracker_device_properties_t, key_11_present) == 840 &&
              sizeof(tracker_device_properties_t) == 844);

// (value, present) pairs: five flags and the calibration id, then the two
// 512-character texts.
static_assert(offsetof(tracker_device_status_t, power_save_active) == 0 &&
              offsetof(tracker_device_status_t, power_save_active_present) == 4 &&
              offsetof(tracker_device_status_t, remote_wake_active) == 8 &&
              offsetof(tracker_device_status_t, remote_wake_active_present) == 12 &&
              offsetof(tracker_device_status_t, device_paused) == 16 &&
              offsetof(tracker_device_status_t, device_paused_present) == 20 &&
              offsetof(tracker_device_status_t, exclusive_mode) == 24 &&
              offsetof(tracker_device_status_t, exclusive_mode_present) == 28 &&
              offsetof(tracker_device_status_t, calibration_active) == 32 &&
              offsetof(tracker_device_status_t, calibration_active_present) == 36 &&
              offsetof(tracker_device_status_t, calibration_id) == 40 &&
              offsetof(tracker_device_status_t, calibration_id_present) == 44 &&
              offsetof(tracker_device_status_t, faults) == 48 &&
              sizeof(tracker_device_status_t::faults) == 512 &&
              offsetof(tracker_device_status_t, faults_present) == 560 &&
              offsetof(tracker_device_status_t, warnings) == 564 &&
              sizeof(tracker_device_status_t::warnings) == 512 &&
              offsetof(tracker_device_status_t, warnings_present) == 1076 &&
              sizeof(tracker_device_status_t) == 1080);

// Six unsigned flags for capability keys 0 to 5.
static_assert(offsetof(tracker_capabilities_t, capability_0) == 0 &&
              offsetof(tracker_capabilities_t, capability_1) == 4 &&
              offsetof(tracker_capabilities_t, capability_2) == 8 &&
              offsetof(tracker_capabilities_t, capability_3) == 12 &&
              offsetof(tracker_capabilities_t, capability_4) == 16 &&
              offsetof(tracker_capabilities_t, capability_5) == 20 &&
              sizeof(tracker_capabilities_t) == 24);
// The capability flags must be exactly uint32_t, not merely four bytes wide.
static_assert(std::is_same_v<decltype(tracker_capabilities_t::capability_0), uint32_t>);

// Three point3d of floats: top left, top right, bottom left.
static_assert(sizeof(tracker_xyz_t) == 12 && offsetof(tracker_xyz_t, y) == 4 &&
              offsetof(tracker_xyz_t, z) == 8 &&
              std::is_same_v<decltype(tracker_xyz_t::x), float>);
// Three 12-byte points back to back: 3 × 12 = 36.
static_assert(offsetof(tracker_display_area_t, top_left) == 0 &&
              offsetof(tracker_display_area_t, top_right) == 12 &&
              offsetof(tracker_display_area_t, bottom_left) == 24 &&
              sizeof(tracker_display_area_t) == 36);
// Two 12-byte triples, with the right one starting at 12.
static_assert(sizeof(tracker_lens_configuration_t) == 24 &&
              offsetof(tracker_lens_configuration_t, right) == 12);
// Eight 12-byte points, 96 bytes in all.
static_assert(sizeof(tracker_track_box_t) == 8 * 12);
// A four-byte member at offset 0 comes first, then two scalars, then two 12-byte points at 12 and
// 24.
static_assert(offsetof(tracker_geometry_mounting_t, scalar_1) == 4 &&
              offsetof(tracker_geometry_mounting_t, scalar_2) == 8 &&
              offsetof(tracker_geometry_mounting_t, point_1) == 12 &&
              offsetof(tracker_geometry_mounting_t, point_2) == 24);
// Configuration values are 512 bytes.
static_assert(TRACKER_CONFIGURATION_VALUE_SIZE == 512);

// ---- A tracker in the module's block ---------------------------------------------------------

// What the post-connect callback managed to read, as the module's set-up reads it.
struct set_up {
    // Holds the first failing status only; later steps still run but cannot replace it.
    tracker_error_t failed = TRACKER_ERROR_NO_ERROR;
    tracker_device_info_t info{};
    std::vector<tracker_stream_type_t> stream_types;
    // Counts only the timesync calls that succeeded.
    int samples = 0;
    char device_name[64] = {};
    // Starts at 99 so the 0 the test expects can only have been written by the call.
    unsigned int lowblinkmode = 99;
    tracker_capabilities_t capabilities{};

    // Returns result unchanged, so a call site can record it and branch on it at once, as the
    // timesync loop does.
    tracker_error_t step(tracker_error_t result) {
        if (failed == TRACKER_ERROR_NO_ERROR) failed = result;
        return result;
    }
};

// Used as the post-connect callback of tracker_create, with user pointing at the test's set_up.
// Each call's status is fed through step, and the first failure, or TRACKER_ERROR_NO_ERROR, is
// returned.
tracker_error_t set_up_device(tracker_t* tracker, void* user) {
    auto* s = static_cast<set_up*>(user);
    s->step(tracker_get_device_info(tracker, &s->info));
    s->step(tracker_enumerate_stream_types(
        tracker,
        [](const tracker_stream_type_t* type, void* u) {
            static_cast<set_up*>(u)->stream_types.push_back(*type);
        },
        s));
    // Four samples, each counted only on success; the test expects all four.
    for (int i = 0; i < 4; ++i) {
        tracker_timesync_t sample{};
        if (s->step(tracker_timesync(tracker, &sample)) == TRACKER_ERROR_NO_ERROR) ++s->samples;
    }
    // Operations of this unit run unlocked here, as every operation does.
    s->step(tracker_get_device_name(tracker, &s->device_name));
    s->step(tracker_get_lowblinkmode(tracker, &s->lowblinkmode));
    s->step(tracker_get_capabilities(tracker, &s->capabilities));
    return s->failed;
}

TEST(tracker_interface, TrackerInTheModulesBlockServesTheModulesCalls) {
    // The fake device gets a name unique to this test and protocol version 0x10008, which is read
    // back below.
    fake_qtp_device device({fake_qtp_unique_name("interface"), false, 0x10008});
    ASSERT_TRUE(device.start());
    // uint64_t elements keep the block 8-byte aligned, and 40,000 / 8 = 5,000 elements give
    // exactly kModuleTrackerBytes.
    std::vector<uint64_t> block(kModuleTrackerBytes / sizeof(uint64_t));
    tracker_config_t config{};
    // snprintf with "%s" copies at most 255 characters and always terminates within the 256-byte
    // url.
    std::snprintf(config.url, sizeof config.url, "%s", device.url().c_str());
    logging_setup silent{nullptr, nullptr, "platmod", nullptr};

    set_up s;
    tracker_t* tracker = nullptr;
    // No custom allocator is passed. The tracker is built inside the block, and set_up_device runs
    // before tracker_create returns, so s is already filled when the checks below run.
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, silent, block.data(), kModuleTrackerBytes,
                             set_up_device, &s),
              TRACKER_ERROR_NO_ERROR);
    // The tracker handle is the start of the module's block itself.
    EXPECT_EQ(static_cast<void*>(tracker), static_cast<void*>(block.data()));
    EXPECT_EQ(s.failed, TRACKER_ERROR_NO_ERROR);
    // These are the values the fake device reports by default, read through each call inside the
    // callback.
    EXPECT_STREQ(s.info.serial_number, "FAKE-0001");
    EXPECT_FALSE(s.stream_types.empty());
    EXPECT_EQ(s.samples, 4);
    EXPECT_STREQ(s.device_name, "Fake device");
    EXPECT_EQ(s.lowblinkmode, 0u);
    EXPECT_EQ(s.capabilities.capability_0, 1u);

    // And from the caller's thread, under the call mutex.
    unsigned int version = 0;
    EXPECT_EQ(tracker_get_protocol_version(tracker, &version), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(version, 0x10008u);
    EXPECT_EQ(tracker_set_device_name(tracker, "Lab 2"), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_power_save_activate(tracker), TRACKER_ERROR_NO_ERROR);
    // Starts as FIRST so that reading BOTH shows the call wrote the value.
    tracker_enabled_eye_t eye = TRACKER_ENABLED_EYE_FIRST;
    EXPECT_EQ(tracker_get_enabled_eye(tracker, &eye), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(eye, TRACKER_ENABLED_EYE_BOTH);
    // Between start and stop the fake device must see its gaze stream running.
    EXPECT_EQ(tracker_gaze_start(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_TRUE(device.stream_running(FAKE_QTP_STREAM_GAZE));
    EXPECT_EQ(tracker_gaze_stop(tracker), TRACKER_ERROR_NO_ERROR);
    // The device-side settings are checked only after a process_data pass.
    EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(device.settings().device_name, "Lab 2");
    EXPECT_TRUE(device.settings().power_save);
    // Destroyed while the block vector is still alive, since the tracker lives in its storage.
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
}

}  // namespace
