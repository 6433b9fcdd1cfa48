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

template <typename Function, typename Expected>
constexpr bool has_signature = std::is_same_v<Function, Expected>;

#define SIGNATURE(function, ...) \
    static_assert(has_signature<decltype(&function), tracker_error_t (*)(__VA_ARGS__)>, #function)

// ---- Life cycle, pump, time sync ---------------------------------------------------

SIGNATURE(tracker_create, tracker_t**, const tracker_config_t*, const tracker_custom_alloc_t*,
          logging_setup, void*, size_t, tracker_post_connect_t, void*);
SIGNATURE(tracker_destroy, tracker_t*);
SIGNATURE(tracker_reconnect, tracker_t*, tracker_post_connect_t, void*);
SIGNATURE(tracker_process_data, tracker_t*);
SIGNATURE(tracker_acquire_transports, tracker_t*, tracker_transports_t*);
SIGNATURE(tracker_release_transports, tracker_t*);
SIGNATURE(tracker_get_protocol_version, const tracker_t*, uint32_t*);
SIGNATURE(tracker_timesync, tracker_t*, tracker_timesync_t*);
static_assert(std::is_same_v<tracker_post_connect_t, tracker_error_t (*)(tracker_t*, void*)>);

// ---- Device information and stream catalogue -----------------------------------------

SIGNATURE(tracker_get_device_info, tracker_t*, tracker_device_info_t*);
SIGNATURE(tracker_enumerate_stream_types, tracker_t*,
          void (*)(const tracker_stream_type_t*, void*), void*);
SIGNATURE(tracker_enumerate_stream_type_columns, tracker_t*, tracker_stream_id_t,
          void (*)(const tracker_stream_type_column_t*, void*), void*);

// ---- Named settings, extensions and modes ------------------------------------------------

using name_receiver = void (*)(const char*, void*);
using blob_receiver = void (*)(const void*, size_t, void*);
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
SIGNATURE(tracker_enable_extension, tracker_t*, unsigned int);
SIGNATURE(tracker_get_lowblinkmode, tracker_t*, unsigned int*);
SIGNATURE(tracker_set_lowblinkmode, tracker_t*, unsigned int);
SIGNATURE(tracker_force_frame_sequence, tracker_t*, int, int);
SIGNATURE(tracker_set_algo_box_mode, tracker_t*, int);

// ---- Custom commands, diagnostics, power -----------------------------------------------

SIGNATURE(tracker_send_custom_command, tracker_t*, const void*, size_t, blob_receiver, void*);
SIGNATURE(tracker_diagnostics_dump_images, tracker_t*, int, int);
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
static_assert(TRACKER_STREAM_ID_GAZE == 1 && TRACKER_STREAM_ID_IMAGE == 2 &&
              TRACKER_STREAM_ID_CLEAN_IR == 3 && TRACKER_STREAM_ID_PRESENCE == 4 &&
              TRACKER_STREAM_ID_WEARABLE == 5 && TRACKER_STREAM_ID_CUSTOM == 7 &&
              TRACKER_STREAM_ID_DIAGNOSTICS_IMAGE == 8 && TRACKER_STREAM_ID_DIGITAL_SYNCPORT == 9 &&
              TRACKER_STREAM_ID_IMAGE_COLLECTION == 11 && TRACKER_STREAM_ID_OTHER == 13);
static_assert(TRACKER_ENABLED_EYE_FIRST == 1 && TRACKER_ENABLED_EYE_SECOND == 2 &&
              TRACKER_ENABLED_EYE_BOTH == 3);

// The module's block holds a tracker.
constexpr size_t kModuleTrackerBytes = 40'000;
static_assert(TRACKER_MEMORY_SIZE <= kModuleTrackerBytes);

// Device URL, user data, then the ten callbacks in the module's order.
static_assert(sizeof(tracker_config_t::url) == 256 && offsetof(tracker_config_t, url) == 0);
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
static_assert(sizeof(tracker_config_t) == 344);

static_assert(offsetof(tracker_custom_alloc_t, user_data) == 0 &&
              offsetof(tracker_custom_alloc_t, alloc_func) == 8 &&
              offsetof(tracker_custom_alloc_t, free_func) == 16);
static_assert(offsetof(tracker_transports_t, client_wait) == 0 &&
              offsetof(tracker_transports_t, call_pending_wait) == 8 &&
              offsetof(tracker_transports_t, call_done_wait) == 16 &&
              offsetof(tracker_transports_t, data_arrived_wait) == 24 &&
              offsetof(tracker_transports_t, lock_taken) == 32);

static_assert(sizeof(tracker_device_info_t) == 384 &&
              offsetof(tracker_device_info_t, model) == 128 &&
              offsetof(tracker_device_info_t, generation) == 192 &&
              offsetof(tracker_device_info_t, firmware_version) == 256);
static_assert(sizeof(tracker_stream_type_t) == 136 && offsetof(tracker_stream_type_t, name) == 8 &&
              offsetof(tracker_stream_type_t, description) == 72);
static_assert(sizeof(tracker_stream_type_column_t) == 140 &&
              offsetof(tracker_stream_type_column_t, name) == 12 &&
              offsetof(tracker_stream_type_column_t, description) == 76);
static_assert(sizeof(tracker_extension_t) == 76 && offsetof(tracker_extension_t, name) == 8 &&
              offsetof(tracker_extension_t, value_3) == 72);
static_assert(sizeof(tracker_timesync_t) == 24 &&
              offsetof(tracker_timesync_t, system_request_time) == 0 &&
              offsetof(tracker_timesync_t, system_response_time) == 8 &&
              offsetof(tracker_timesync_t, device_time) == 16);

// ---- A tracker in the module's block ---------------------------------------------------------

// What the post-connect callback managed to read, as the module's set-up reads it.
struct set_up {
    tracker_error_t failed = TRACKER_ERROR_NO_ERROR;
    tracker_device_info_t info{};
    std::vector<tracker_stream_type_t> stream_types;
    int samples = 0;
    char device_name[64] = {};
    unsigned int lowblinkmode = 99;

    tracker_error_t step(tracker_error_t result) {
        if (failed == TRACKER_ERROR_NO_ERROR) failed = result;
        return result;
    }
};

tracker_error_t set_up_device(tracker_t* tracker, void* user) {
    auto* s = static_cast<set_up*>(user);
    s->step(tracker_get_device_info(tracker, &s->info));
    s->step(tracker_enumerate_stream_types(
        tracker,
        [](const tracker_stream_type_t* type, void* u) {
            static_cast<set_up*>(u)->stream_types.push_back(*type);
        },
        s));
    for (int i = 0; i < 4; ++i) {
        tracker_timesync_t sample{};
        if (s->step(tracker_timesync(tracker, &sample)) == TRACKER_ERROR_NO_ERROR) ++s->samples;
    }
    // Operations of this unit run unlocked here, as every operation does.
    s->step(tracker_get_device_name(tracker, &s->device_name));
    s->step(tracker_get_lowblinkmode(tracker, &s->lowblinkmode));
    return s->failed;
}

TEST(tracker_interface, TrackerInTheModulesBlockServesTheModulesCalls) {
    fake_qtp_device device({fake_qtp_unique_name("interface"), false, 0x10008});
    ASSERT_TRUE(device.start());
    std::vector<uint64_t> block(kModuleTrackerBytes / sizeof(uint64_t));
    tracker_config_t config{};
    std::snprintf(config.url, sizeof config.url, "%s", device.url().c_str());
    logging_setup silent{nullptr, nullptr, "platmod", nullptr};

    set_up s;
    tracker_t* tracker = nullptr;
    ASSERT_EQ(tracker_create(&tracker, &config, nullptr, silent, block.data(), kModuleTrackerBytes,
                             set_up_device, &s),
              TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(static_cast<void*>(tracker), static_cast<void*>(block.data()));
    EXPECT_EQ(s.failed, TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(s.info.serial_number, "FAKE-0001");
    EXPECT_FALSE(s.stream_types.empty());
    EXPECT_EQ(s.samples, 4);
    EXPECT_STREQ(s.device_name, "Fake device");
    EXPECT_EQ(s.lowblinkmode, 0u);

    // And from the caller's thread, under the call mutex.
    unsigned int version = 0;
    EXPECT_EQ(tracker_get_protocol_version(tracker, &version), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(version, 0x10008u);
    EXPECT_EQ(tracker_set_device_name(tracker, "Lab 2"), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_power_save_activate(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(device.settings().device_name, "Lab 2");
    EXPECT_TRUE(device.settings().power_save);
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
}

}  // namespace
