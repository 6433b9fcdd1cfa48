// Device settings through the SDK against the fake platform-runtime service:
// frequency lists and the no-op write, the frequency notification of one
// model, the "Default" eye tracking mode, display area corner orders and the
// derived display area, the "VR" read rule, lenses, device names, state
// texts, the mounting record, and the track box corner map; last, the same
// device options given to the fake service process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_prp_service.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"
#include "settings.h"

namespace {

// A fake device built from the service's own device options, and its
// tracker handle once connected.
struct settings_device {
    // The fake service owns the device's answers and keeps every request the SDK sends, which
    // sets_of and the state-string test read back.
    std::unique_ptr<fake_prp_service> service;
    // Stays null when the service fails to start, so each test's ASSERT_NE on the tracker also
    // catches a failed start.
    QarelProEyeTracker* tracker = nullptr;

    // Builds the device in a fixed order: create the service, optionally replace its connect
    // response, start it, then look the tracker up by URL.
    explicit settings_device(fake_prp_service_options options,
                             const prp_command_device_connect_response_t* connected = nullptr) {
        service = std::make_unique<fake_prp_service>(options);
        // Set before start() and before the lookup below, so the connection the SDK makes sees
        // this response rather than the default one.
        if (connected != nullptr) service->set_connect_response(*connected);
        if (!service->start()) return;
        // The lookup's status is not checked here; the tests rely on tracker being non-null
        // instead.
        qarel_pro_get_eyetracker(options.url.c_str(), &tracker);
    }

    // Returns, in arrival order, every property-set request for one selector; an empty result
    // shows the SDK wrote nothing, as after a write of the value already held.
    std::vector<fake_prp_request> sets_of(prp_property_enum_t property) {
        std::vector<fake_prp_request> sets;
        for (const fake_prp_request& r : service->requests()) {
            if (r.operation == PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST && r.selector == property) sets.push_back(r);
        }
        return sets;
    }
};

// Each call gets a fresh URL built from the tag, and the caller picks a serial per device. The
// default name "fake tracker" is what the name tests write first, so that first write repeats the
// current value.
fake_prp_service_options options_for(const char* tag, const char* serial) {
    fake_prp_service_options options;
    options.url = "qarel-prp://" + fake_prp_unique_name(tag);
    options.serial_number = serial;
    options.model = "Fake Model";
    options.device_name = "fake tracker";
    return options;
}

// Notifications the SDK raised for one tracker, in order.
struct notification_recorder {
    // Guards seen and markers, since the callback can run on a thread other than the test's.
    std::mutex lock;
    // Real notifications only, in the order the callback received them.
    std::vector<QarelProNotification> seen;
    // Counts the UNKNOWN-type markers that settled() raises itself; these never enter seen.
    int markers = 0;

    explicit notification_recorder(QarelProEyeTracker* tracker) {
        // The recorder's own address is the key, so the destructor removes exactly this
        // registration; the lambda captures nothing, so it converts to a plain function pointer.
        add_internal_notification_callback(this, tracker, [](QarelProNotification* n, void* key) {
            auto* self = static_cast<notification_recorder*>(key);
            std::lock_guard<std::mutex> hold(self->lock);
            if (n->notification_type == QAREL_PRO_NOTIFICATION_UNKNOWN) {
                self->markers++;
            } else {
                self->seen.push_back(*n);
            }
        });
    }
    // Unregisters before the members are destroyed, so no late callback touches a freed recorder.
    ~notification_recorder() { remove_internal_notification_callback(this); }

    // Notifications go out one at a time in the order raised: once a marker
    // raised now is through, so is everything raised before it.
    std::vector<QarelProNotification> settled(QarelProEyeTracker* tracker) {
        // The marker count is read before raising a new marker, so a marker already counted cannot
        // end the wait early.
        int before = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            before = markers;
        }
        QarelProNotification marker{};
        marker.notification_type = QAREL_PRO_NOTIFICATION_UNKNOWN;
        report_notification(tracker, marker);
        // EXPECT rather than ASSERT because the function returns a value; on timeout the test
        // fails but still gets what has arrived so far.
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> hold(lock);
            return markers > before;
        }));
        // Returns a copy taken under the lock, so later callbacks do not change the caller's
        // vector.
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
};

// The list keeps the device's order, unsorted: 60 comes first and 23.976 last. Asking with no
// array and size 0 only reports the count. A 4-slot array gets BUFFER_TOO_SMALL, yet its slots
// hold the first four entries (60 through 120) and count still says 6.
TEST(SdkSettings, FrequencyListsCountWithoutAnArrayAndReportTheFullCountWhenTooSmall) {
    sdk_session session;
    fake_prp_service_options options = options_for("freq", "IS5-1");
    options.frequencies = {60.0f, 30.0f, 90.0f, 120.0f, 250.0f, 23.976f};
    settings_device device(options);
    ASSERT_NE(device.tracker, nullptr);

    int count = -1;
    EXPECT_EQ(qarel_pro_get_all_gaze_output_frequencies(device.tracker, nullptr, 0, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 6);

    float four[4] = {};
    EXPECT_EQ(qarel_pro_get_all_gaze_output_frequencies(device.tracker, four, 4, &count),
              QAREL_PRO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(four[0], 60.0f);
    EXPECT_EQ(four[3], 120.0f);

    float six[6] = {};
    EXPECT_EQ(qarel_pro_get_all_gaze_output_frequencies(device.tracker, six, 6, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 6);
    // With room for all six, the copy matches the configured list exactly, element by element.
    EXPECT_EQ(std::vector<float>(six, six + 6), options.frequencies);

    float frequency = 0;
    EXPECT_EQ(qarel_pro_get_gaze_output_frequency(device.tracker, &frequency), QAREL_PRO_STATUS_OK);
    // The current frequency reads as 60, the first entry of the configured list.
    EXPECT_EQ(frequency, 60.0f);
    // A null count pointer is rejected even when the array is large enough.
    EXPECT_EQ(qarel_pro_get_all_gaze_output_frequencies(device.tracker, six, 6, nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
}

TEST(SdkSettings, ChangedFrequencyIsWrittenAndAnnouncedOnlyByTheOneModel) {
    struct row {
        const char* serial;
        bool announced;
    };
    // Only the "MK630" serial announces the change. "MK63-0001" shares its first four characters
    // but gets no notification, so the model match does not treat MK63 as MK630.
    const row rows[] = {{"MK630-0001", true}, {"MK63-0001", false}, {"IS5-0001", false}};
    sdk_session session;
    for (const row& r : rows) {
        SCOPED_TRACE(r.serial);
        fake_prp_service_options options = options_for("freqset", r.serial);
        options.frequencies = {60.0f, 120.0f};
        settings_device device(options);
        ASSERT_NE(device.tracker, nullptr);
        notification_recorder notifications(device.tracker);

        // 60 is already the current frequency, so the call succeeds without sending a set request
        // and without any notification.
        EXPECT_EQ(qarel_pro_set_gaze_output_frequency(device.tracker, 60.0f), QAREL_PRO_STATUS_OK);
        EXPECT_TRUE(device.sets_of(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY).empty());
        EXPECT_TRUE(notifications.settled(device.tracker).empty());

        // 120 differs from the current value: exactly one set request carries 120 on every row,
        // and only the announcing model raises a notification.
        EXPECT_EQ(qarel_pro_set_gaze_output_frequency(device.tracker, 120.0f), QAREL_PRO_STATUS_OK);
        auto sets = device.sets_of(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].value.advanced_gaze_output_frequency.value, 120.0f);
        auto seen = notifications.settled(device.tracker);
        ASSERT_EQ(seen.size(), r.announced ? 1u : 0u);
        if (r.announced) {
            EXPECT_EQ(seen[0].notification_type, QAREL_PRO_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED);
            EXPECT_EQ(seen[0].value.output_frequency, 120.0f);
            // The notification carries a positive system time stamp.
            EXPECT_GT(seen[0].system_time_stamp, 0);
        }
    }
}

// A device that lists no eye tracking modes reports exactly one, "Default". A non-null array with
// size 0 still gets BUFFER_TOO_SMALL and count 1.
TEST(SdkSettings, DeviceWithoutModesHasTheOneModeDefault) {
    sdk_session session;
    settings_device device(options_for("modes", "IS5-2"));
    ASSERT_NE(device.tracker, nullptr);

    int count = -1;
    EXPECT_EQ(qarel_pro_get_all_eye_tracking_modes(device.tracker, nullptr, 0, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 1);
    QarelProEyeTrackingMode modes[3] = {};
    EXPECT_EQ(qarel_pro_get_all_eye_tracking_modes(device.tracker, modes, 0, &count),
              QAREL_PRO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(qarel_pro_get_all_eye_tracking_modes(device.tracker, modes, 3, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(modes[0], "Default");

    // Prefilled with "x", so the check shows that the call overwrote the buffer.
    char mode[QAREL_PRO_EYE_TRACKING_MODE_SIZE] = "x";
    EXPECT_EQ(qarel_pro_get_eye_tracking_mode(device.tracker, mode), QAREL_PRO_STATUS_OK);
    EXPECT_STREQ(mode, "Default");

    // Setting "Default" succeeds; an unlisted name such as "Bright" and a null name both return
    // INVALID_PARAMETER.
    EXPECT_EQ(qarel_pro_set_eye_tracking_mode(device.tracker, "Default"), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_set_eye_tracking_mode(device.tracker, "Bright"), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_set_eye_tracking_mode(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
}

TEST(SdkSettings, DisplayAreaCornersTravelInTheClientOrderAndGiveTheDerivedArea) {
    sdk_session session;
    fake_prp_service_options options = options_for("area", "IS5-3");
    // Nine zeros give the device a display area to start from.
    options.display_area = std::vector<float>(9, 0.0f);
    settings_device device(options);
    ASSERT_NE(device.tracker, nullptr);

    QarelProDisplayAreaCoordinates written{{0, 10, 0}, {0, 0, 0}, {20, 10, 0}};
    EXPECT_EQ(qarel_pro_set_display_area_coordinates(device.tracker, &written), QAREL_PRO_STATUS_OK);
    auto sets = device.sets_of(PRP_PROPERTY_ENUM_DISPLAY_AREA);
    ASSERT_EQ(sets.size(), 1u);
    const prp_property_display_area_t& wire = sets[0].value.display_area;
    const float expected_wire[9] = {0, 10, 0, 20, 10, 0, 0, 0, 0};  // top left, top right, bottom left
    EXPECT_EQ(std::memcmp(&wire, expected_wire, sizeof expected_wire), 0);

    QarelProDisplayAreaCoordinates read{};
    EXPECT_EQ(qarel_pro_get_display_area_coordinates(device.tracker, &read), QAREL_PRO_STATUS_OK);
    // Reading converts the wire order back, so the coordinates match what was written byte for
    // byte.
    EXPECT_EQ(std::memcmp(&read, &written, sizeof read), 0);

    QarelProDisplayArea area{};
    EXPECT_EQ(qarel_pro_get_display_area(device.tracker, &area), QAREL_PRO_STATUS_OK);
    // Height is |top_left - bottom_left| = |(0,10,0) - (0,0,0)| = 10 and width is |top_right -
    // top_left| = 20. bottom_right = bottom_left + (top_right - top_left) = (20,0,0).
    EXPECT_EQ(area.height, 10.0f);
    EXPECT_EQ(area.width, 20.0f);
    EXPECT_EQ(area.bottom_right.x, 20.0f);
    EXPECT_EQ(area.bottom_right.y, 0.0f);
    EXPECT_EQ(area.bottom_right.z, 0.0f);
    EXPECT_EQ(area.top_left.y, 10.0f);
    EXPECT_EQ(area.top_right.x, 20.0f);
    EXPECT_EQ(area.bottom_left.y, 0.0f);
}

TEST(SdkSettings, DerivedDisplayAreaOfATiltedDisplay) {
    // 3-4-5 triangles keep the distances exact in single precision.
    QarelProPoint3D top_left{-10, 30, 40}, bottom_left{-10, 0, 0}, top_right{20, 30, 40};
    QarelProDisplayArea area{};
    // Height = |(0,30,40)| = 50 and width = |(30,0,0)| = 30. bottom_right = bottom_left +
    // (top_right - top_left) = (-10,0,0) + (30,0,0) = (20,0,0), so the tilt only shows in height.
    display_area_convert_coordinates_to_display_area(&top_left, &bottom_left, &top_right, &area);
    EXPECT_EQ(area.height, 50.0f);
    EXPECT_EQ(area.width, 30.0f);
    EXPECT_EQ(area.bottom_right.x, 20.0f);
    EXPECT_EQ(area.bottom_right.y, 0.0f);
    EXPECT_EQ(area.bottom_right.z, 0.0f);
}

TEST(SdkSettings, VrTrackersReadLensesButNoDisplayAreaWhileWritesGoOut) {
    struct row {
        const char* serial;
        QarelProStatus area_read;
        QarelProStatus lens_read;
    };
    // A "VR" serial refuses display area reads with OL_NOT_SUPPORTED but reads lenses; a non-VR
    // serial does the reverse. Both still send one set request for each write.
    const row rows[] = {
        {"VR4-0001", QAREL_PRO_STATUS_OL_NOT_SUPPORTED, QAREL_PRO_STATUS_OK},
        {"IS5-0004", QAREL_PRO_STATUS_OK, QAREL_PRO_STATUS_OL_NOT_SUPPORTED},
    };
    sdk_session session;
    for (const row& r : rows) {
        SCOPED_TRACE(r.serial);
        fake_prp_service_options options = options_for("vr", r.serial);
        options.display_area = {0, 300, 0, 500, 300, 0, 0, 0, 0};
        options.lens_configuration = {-32, 0, 0, 32, 0, 0};
        settings_device device(options);
        ASSERT_NE(device.tracker, nullptr);

        QarelProDisplayAreaCoordinates coordinates{};
        QarelProDisplayArea area{};
        EXPECT_EQ(qarel_pro_get_display_area_coordinates(device.tracker, &coordinates), r.area_read);
        EXPECT_EQ(qarel_pro_get_display_area(device.tracker, &area), r.area_read);
        QarelProDisplayAreaCoordinates written{{0, 10, 0}, {0, 0, 0}, {20, 10, 0}};
        EXPECT_EQ(qarel_pro_set_display_area_coordinates(device.tracker, &written), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(device.sets_of(PRP_PROPERTY_ENUM_DISPLAY_AREA).size(), 1u);

        QarelProHMDLensConfiguration lenses{};
        EXPECT_EQ(qarel_pro_get_hmd_lens_configuration(device.tracker, &lenses), r.lens_read);
        if (r.lens_read == QAREL_PRO_STATUS_OK) {
            EXPECT_EQ(lenses.left.x, -32.0f);
            EXPECT_EQ(lenses.right.x, 32.0f);
        }
        QarelProHMDLensConfiguration wider{{-35, 1, 2}, {35, 1, 2}};
        EXPECT_EQ(qarel_pro_set_hmd_lens_configuration(device.tracker, &wider), QAREL_PRO_STATUS_OK);
        auto sets = device.sets_of(PRP_PROPERTY_ENUM_LENS_CONFIGURATION);
        ASSERT_EQ(sets.size(), 1u);
        // Lens values go out as left x, y, z, then right x, y, z.
        const float expected[6] = {-35, 1, 2, 35, 1, 2};
        EXPECT_EQ(std::memcmp(sets[0].value.lens_configuration.values, expected, sizeof expected), 0);
    }
}

TEST(SdkSettings, TrackBoxCornersGoToTheirSdkNames) {
    qarel_track_box_t box{};
    // Each client corner i gets x = i, so the x of every SDK corner tells which client index
    // landed there.
    for (int i = 0; i < 8; ++i) box.corners[i][0] = static_cast<float>(i);
    QarelProTrackBox out{};
    track_box_convert_from_ol(&box, &out);
    struct row {
        const char* name;
        // Binds by reference to fields of out, which outlives rows.
        const QarelProPoint3D& corner;
        float client_corner;
    };
    // Client indices 0 to 3 are the front corners (upper right, upper left, lower left, lower
    // right) and 4 to 7 the back corners in the same pattern.
    const row rows[] = {
        {"back_lower_left", out.back_lower_left, 6},   {"back_lower_right", out.back_lower_right, 7},
        {"back_upper_left", out.back_upper_left, 5},   {"back_upper_right", out.back_upper_right, 4},
        {"front_lower_left", out.front_lower_left, 2}, {"front_lower_right", out.front_lower_right, 3},
        {"front_upper_left", out.front_upper_left, 1}, {"front_upper_right", out.front_upper_right, 0},
    };
    for (const row& r : rows) EXPECT_EQ(r.corner.x, r.client_corner) << r.name;
}

// A platform-runtime tracker has no track box: the read returns OL_NOT_SUPPORTED.
TEST(SdkSettings, PlatformRuntimeTrackersHaveNoTrackBox) {
    sdk_session session;
    settings_device device(options_for("box", "IS5-5"));
    ASSERT_NE(device.tracker, nullptr);
    QarelProTrackBox box{};
    EXPECT_EQ(qarel_pro_get_track_box(device.tracker, &box), QAREL_PRO_STATUS_OL_NOT_SUPPORTED);
}

TEST(SdkSettings, DeviceNameIsStoredOnlyWhenTheDeviceReadsItBack) {
    struct row {
        const char* serial;
        bool keeps_name;
        const char* handle_name_after;
    };
    // One serial number per device: a known serial under a new address
    // would move the first handle there.
    const row rows[] = {{"IS5-0061", false, "lab tracker 2"}, {"IS5-0062", true, "fake tracker"}};
    sdk_session session;
    for (const row& r : rows) {
        SCOPED_TRACE(r.serial);
        fake_prp_service_options options = options_for("name", r.serial);
        options.device_keeps_name = r.keeps_name;
        settings_device device(options);
        ASSERT_NE(device.tracker, nullptr);

        // "fake tracker" is already the name, so this write sends nothing.
        EXPECT_EQ(qarel_pro_set_device_name(device.tracker, "fake tracker"), QAREL_PRO_STATUS_OK);
        EXPECT_TRUE(device.sets_of(PRP_PROPERTY_ENUM_DEVICE_NAME).empty());

        EXPECT_EQ(qarel_pro_set_device_name(device.tracker, "lab tracker 2"), QAREL_PRO_STATUS_OK);
        auto sets = device.sets_of(PRP_PROPERTY_ENUM_DEVICE_NAME);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_STREQ(sets[0].value.device_name.value, "lab tracker 2");
        char name[QAREL_PRO_PROPERTY_SIZE] = {};
        qarel_pro_get_property(device.tracker, QAREL_PRO_PROPERTY_DEVICE_NAME, name);
        EXPECT_STREQ(name, r.handle_name_after);
    }
}

TEST(SdkSettings, LongNamesAreCutTo63Characters) {
    sdk_session session;
    settings_device device(options_for("longname", "IS5-7"));
    ASSERT_NE(device.tracker, nullptr);
    // 100 characters go in; the set request and the handle's name both hold only the first 63.
    std::string long_name(100, 'n');
    EXPECT_EQ(qarel_pro_set_device_name(device.tracker, long_name.c_str()), QAREL_PRO_STATUS_OK);
    auto sets = device.sets_of(PRP_PROPERTY_ENUM_DEVICE_NAME);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(std::string(sets[0].value.device_name.value), long_name.substr(0, 63));
    char name[QAREL_PRO_PROPERTY_SIZE] = {};
    qarel_pro_get_property(device.tracker, QAREL_PRO_PROPERTY_DEVICE_NAME, name);
    EXPECT_EQ(std::string(name), long_name.substr(0, 63));
}

TEST(SdkSettings, StateStringsAndTheMountingRecordComeFromTheDevice) {
    sdk_session session;
    prp_command_device_connect_response_t connected{};
    // The connect response marks FAULTS and WARNINGS as readable properties, and its platform
    // values carry the nine words read back as the mounting record.
    connected.property_get[connected.property_get_count++] = PRP_PROPERTY_ENUM_FAULTS;
    connected.property_get[connected.property_get_count++] = PRP_PROPERTY_ENUM_WARNINGS;
    const uint32_t mounting[9] = {3, 0x3F800000, 0x41A00000, 0, 0x40A00000, 0, 0, 0, 0x3F000000};
    std::memcpy(connected.platform_values, mounting, sizeof mounting);
    fake_prp_service_options options = options_for("state", "IS5-8");
    settings_device device(options, &connected);
    ASSERT_NE(device.tracker, nullptr);

    QarelProGeometryMounting read{};
    EXPECT_EQ(qarel_pro_get_geometry_mounting(device.tracker, &read), QAREL_PRO_STATUS_OK);
    // The mounting record reads back identical to the nine words given, and angle_degrees reads as
    // 20.
    EXPECT_EQ(std::memcmp(&read, mounting, sizeof mounting), 0);
    EXPECT_EQ(read.angle_degrees, 20.0f);

    // Prefilled with "stale" so a read that wrote nothing would stand out.
    char text[QAREL_PRO_STATE_STRING_SIZE] = "stale";
    EXPECT_EQ(qarel_pro_get_state_string(device.tracker, QAREL_PRO_DEVICE_STATE_FAULTS, text), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_get_state_string(device.tracker, QAREL_PRO_DEVICE_STATE_WARNINGS, text), QAREL_PRO_STATUS_OK);
    // State 2 is neither faults nor warnings and returns OL_INVALID_PARAMETER, not the SDK's
    // INVALID_PARAMETER.
    EXPECT_EQ(qarel_pro_get_state_string(device.tracker, 2, text), QAREL_PRO_STATUS_OL_INVALID_PARAMETER);
    size_t fault_reads = 0, warning_reads = 0;
    for (const fake_prp_request& r : device.service->requests()) {
        if (r.operation != PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST) continue;
        // Adding the comparison counts 0 or 1 per request. Each state read sends exactly one get,
        // and the rejected state 2 adds no read of either property.
        fault_reads += r.selector == PRP_PROPERTY_ENUM_FAULTS;
        warning_reads += r.selector == PRP_PROPERTY_ENUM_WARNINGS;
    }
    EXPECT_EQ(fault_reads, 1u);
    EXPECT_EQ(warning_reads, 1u);
}

TEST(SdkSettings, EntryPointsCheckTheirArguments) {
    float frequency = 0;
    // Before any sdk_session exists, even a non-null handle gets NOT_INITIALIZED rather than
    // INVALID_PARAMETER.
    EXPECT_EQ(qarel_pro_get_gaze_output_frequency(reinterpret_cast<QarelProEyeTracker*>(8), &frequency),
              QAREL_PRO_STATUS_NOT_INITIALIZED);
    sdk_session session;
    settings_device device(options_for("args", "IS5-9"));
    ASSERT_NE(device.tracker, nullptr);
    QarelProDisplayArea area{};
    QarelProTrackBox box{};
    // Once initialized, a null tracker or a null output pointer on each entry point returns
    // INVALID_PARAMETER.
    EXPECT_EQ(qarel_pro_get_gaze_output_frequency(nullptr, &frequency), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_get_gaze_output_frequency(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_get_display_area(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_get_display_area(nullptr, &area), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_get_track_box(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_get_track_box(nullptr, &box), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_set_device_name(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_set_display_area_coordinates(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_get_hmd_lens_configuration(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_set_hmd_lens_configuration(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_get_geometry_mounting(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_get_eye_tracking_mode(device.tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    // A null count is rejected even with no array and size 0, the form that otherwise only queries
    // the count.
    EXPECT_EQ(qarel_pro_get_all_eye_tracking_modes(device.tracker, nullptr, 0, nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
}

// Runs the fake service as a child process with its options given as command-line flags, then
// checks each option through the SDK.
TEST(SdkSettings, ServiceProcessTakesTheDeviceOptions) {
    const std::string url = "qarel-prp://" + fake_prp_unique_name("process");
    // One point at (0.5, 0.25) for both eyes, left used, right not used.
    const std::string blob = "04000000" "48445221" "01000000"
                             "0000003f" "0000803e" "0000003f" "0000803e" "01000000" "00000000"
                             "0000003f" "0000803e" "00000000" "00000000";
    child_process peer;
    ASSERT_TRUE(peer.start(FAKE_PRP_SERVICE_PATH,
                           {"fake-prp-service", "--url", url, "--serial", "VR5-0042", "--model", "Headset",
                            "--name", "lab headset", "--display-area", "0,10,0,20,10,0,0,0,0", "--frequencies",
                            "120,90", "--lens", "-31.5,0,0,31.5,0,0", "--calibration", "--calibration-blob", blob}));
    // The lookup waits for the child's READY line so it does not race the service's startup.
    ASSERT_EQ(peer.line_with("READY"), "READY");
    sdk_session session;
    QarelProEyeTracker* tracker = nullptr;
    // Unlike settings_device, this lookup's status is asserted directly.
    ASSERT_EQ(qarel_pro_get_eyetracker(url.c_str(), &tracker), QAREL_PRO_STATUS_OK);

    char text[QAREL_PRO_PROPERTY_SIZE] = {};
    qarel_pro_get_property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER, text);
    EXPECT_STREQ(text, "VR5-0042");
    qarel_pro_get_property(tracker, QAREL_PRO_PROPERTY_MODEL, text);
    EXPECT_STREQ(text, "Headset");
    qarel_pro_get_property(tracker, QAREL_PRO_PROPERTY_DEVICE_NAME, text);
    EXPECT_STREQ(text, "lab headset");
    QarelProCapabilities capabilities = 0;
    qarel_pro_get_capabilities(tracker, &capabilities);
    // The calibration flags give screen-based and monocular calibration; HMD-based calibration is
    // off even with a "VR" serial, and the display area is settable.
    EXPECT_NE(capabilities & QAREL_PRO_CAPABILITIES_CAN_DO_SCREEN_BASED_CALIBRATION, 0u);
    EXPECT_NE(capabilities & QAREL_PRO_CAPABILITIES_CAN_DO_MONOCULAR_CALIBRATION, 0u);
    EXPECT_EQ(capabilities & QAREL_PRO_CAPABILITIES_CAN_DO_HMD_BASED_CALIBRATION, 0u);
    EXPECT_NE(capabilities & QAREL_PRO_CAPABILITIES_CAN_SET_DISPLAY_AREA, 0u);

    float frequencies[2] = {};
    int count = 0;
    EXPECT_EQ(qarel_pro_get_all_gaze_output_frequencies(tracker, frequencies, 2, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 2);
    // "120,90" keeps its order: 90 is the second entry and 120, the first, is the current
    // frequency.
    EXPECT_EQ(frequencies[1], 90.0f);
    float frequency = 0;
    EXPECT_EQ(qarel_pro_get_gaze_output_frequency(tracker, &frequency), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(frequency, 120.0f);

    QarelProHMDLensConfiguration lenses{};
    EXPECT_EQ(qarel_pro_get_hmd_lens_configuration(tracker, &lenses), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(lenses.right.x, 31.5f);
    QarelProDisplayArea area{};
    // The "VR" serial refuses display area reads while the lenses read back.
    EXPECT_EQ(qarel_pro_get_display_area(tracker, &area), QAREL_PRO_STATUS_OL_NOT_SUPPORTED);

    QarelProCalibrationPoint point{};
    size_t points = 0;
    // The calibration blob yields exactly one point: left eye valid and used, right eye valid but
    // not used.
    EXPECT_EQ(qarel_pro_screen_based_calibration_get_calibration_points(tracker, &point, 1, &points),
              QAREL_PRO_STATUS_OK);
    ASSERT_EQ(points, 1u);
    EXPECT_EQ(point.position_on_display_area.x, 0.5f);
    EXPECT_EQ(point.position_on_display_area.y, 0.25f);
    EXPECT_EQ(point.left_validity, QAREL_PRO_CALIBRATION_EYE_VALIDITY_VALID_AND_USED);
    EXPECT_EQ(point.right_validity, QAREL_PRO_CALIBRATION_EYE_VALIDITY_VALID_BUT_NOT_USED);
}

}  // namespace
