// Device settings and calibration through the SDK on a legacy device (the
// fake legacy device process behind the embedded route): its illumination
// modes listed, read and changed, its track box in the SDK's corner names,
// its display area, frequencies and a calibration round.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_prp_service.h"
#include "sdk_fixture.h"

namespace {

// The device process prints its URL once it listens; the SDK's handle to it.
struct legacy_device {
    // Runs the fake device executable; it is the source of the URL line.
    child_process process;
    QarelProEyeTracker* tracker = nullptr;

    // If the process cannot start, or no URL line is found, tracker stays null. Each test catches
    // this with ASSERT_NE before using the device.
    explicit legacy_device(const char* serial) {
        if (!process.start(FAKE_QTP_DEVICE_PATH, {"fake-qtp-device", "--name", fake_prp_unique_name("legacy"),
                                                  "--serial", serial})) {
            return;
        }
        std::string url = process.line_with("qarel-qtp://");
        // An empty line means no URL was printed, and no lookup is made.
        if (!url.empty()) qarel_pro_get_eyetracker(url.c_str(), &tracker);
    }
};

// Lists into a fixed array of 8 and hands the call's status back through status. The loop is
// capped at 8, so a reported count above the buffer size reads no further than the array.
std::vector<std::string> listed_modes(QarelProEyeTracker* tracker, QarelProStatus* status) {
    QarelProEyeTrackingMode modes[8] = {};
    int count = 0;
    *status = qarel_pro_get_all_eye_tracking_modes(tracker, modes, 8, &count);
    std::vector<std::string> names;
    for (int i = 0; i < count && i < 8; ++i) names.emplace_back(modes[i]);
    return names;
}

TEST(SdkLegacySettings, IlluminationModesAreListedReadAndChanged) {
    sdk_session session;
    legacy_device device("LEG-0001");
    ASSERT_NE(device.tracker, nullptr);

    // Primed with -1 so the following check proves the call wrote the count.
    int count = -1;
    // A null buffer of size 0 still yields the full count of 3 with status OK.
    EXPECT_EQ(qarel_pro_get_all_eye_tracking_modes(device.tracker, nullptr, 0, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 3);
    QarelProEyeTrackingMode two[2] = {};
    // A buffer of 2 gets BUFFER_TOO_SMALL. The count still reports all 3 modes, and the two slots
    // are filled, as two[1] shows.
    EXPECT_EQ(qarel_pro_get_all_eye_tracking_modes(device.tracker, two, 2, &count), QAREL_PRO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(two[1], "Bright pupil");
    // Primed with a failure value so the OK check proves listed_modes stored the real status.
    QarelProStatus status = QAREL_PRO_STATUS_FATAL_ERROR;
    EXPECT_EQ(listed_modes(device.tracker, &status),
              (std::vector<std::string>{"Default", "Bright pupil", "Dark pupil"}));
    EXPECT_EQ(status, QAREL_PRO_STATUS_OK);

    char mode[QAREL_PRO_EYE_TRACKING_MODE_SIZE] = {};
    EXPECT_EQ(qarel_pro_get_eye_tracking_mode(device.tracker, mode), QAREL_PRO_STATUS_OK);
    EXPECT_STREQ(mode, "Default");
    EXPECT_EQ(qarel_pro_set_eye_tracking_mode(device.tracker, "Dark pupil"), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_get_eye_tracking_mode(device.tracker, mode), QAREL_PRO_STATUS_OK);
    EXPECT_STREQ(mode, "Dark pupil");
    // Setting the mode already in force succeeds as well.
    EXPECT_EQ(qarel_pro_set_eye_tracking_mode(device.tracker, "Dark pupil"), QAREL_PRO_STATUS_OK);
    // A face type is no illumination mode.
    EXPECT_EQ(qarel_pro_set_eye_tracking_mode(device.tracker, "Adult"), QAREL_PRO_STATUS_INVALID_PARAMETER);
    // The refused set left the previous mode in place.
    EXPECT_EQ(qarel_pro_get_eye_tracking_mode(device.tracker, mode), QAREL_PRO_STATUS_OK);
    EXPECT_STREQ(mode, "Dark pupil");
}

TEST(SdkLegacySettings, TrackBoxDisplayAreaAndFrequenciesOfTheDevice) {
    sdk_session session;
    legacy_device device("LEG-0002");
    ASSERT_NE(device.tracker, nullptr);

    // The device lists its corners in this order; the SDK names them.
    QarelProTrackBox box{};
    // The rows below compare each named field to the corner the device lists in that position; for
    // example, front_upper_right is expected at (-150, 100, 500).
    ASSERT_EQ(qarel_pro_get_track_box(device.tracker, &box), QAREL_PRO_STATUS_OK);
    struct row {
        const char* name;
        // A reference into box, so each row reads the value the call above filled in.
        const QarelProPoint3D& corner;
        QarelProPoint3D device_corner;
    };
    const row rows[] = {
        {"front_upper_right", box.front_upper_right, {-150, 100, 500}},
        {"front_upper_left", box.front_upper_left, {150, 100, 500}},
        {"front_lower_left", box.front_lower_left, {-150, -100, 500}},
        {"front_lower_right", box.front_lower_right, {150, -100, 500}},
        {"back_upper_right", box.back_upper_right, {-200, 150, 800}},
        {"back_upper_left", box.back_upper_left, {200, 150, 800}},
        {"back_lower_left", box.back_lower_left, {-200, -150, 800}},
        {"back_lower_right", box.back_lower_right, {200, -150, 800}},
    };
    // SCOPED_TRACE names the corner in any failure message.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.corner.x, r.device_corner.x);
        EXPECT_EQ(r.corner.y, r.device_corner.y);
        EXPECT_EQ(r.corner.z, r.device_corner.z);
    }

    QarelProDisplayArea area{};
    ASSERT_EQ(qarel_pro_get_display_area(device.tracker, &area), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(area.top_left.x, -256.0f);
    EXPECT_EQ(area.top_right.x, 256.0f);
    EXPECT_EQ(area.bottom_left.y, 10.25f);
    // Width is 512, the distance from x = -256 to x = 256.
    EXPECT_EQ(area.width, 512.0f);
    // Height is expected to be the length of an offset of 150.25 on one axis and 30 on another,
    // about 153.22. Because it comes from a square root, it is compared with float tolerance.
    EXPECT_FLOAT_EQ(area.height, std::sqrt(150.25f * 150.25f + 30.0f * 30.0f));

    float frequencies[3] = {};
    int count = 0;
    // A buffer of exactly 3 holds every frequency, so the status is OK and not BUFFER_TOO_SMALL.
    EXPECT_EQ(qarel_pro_get_all_gaze_output_frequencies(device.tracker, frequencies, 3, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::vector<float>(frequencies, frequencies + 3), (std::vector<float>{60.0f, 120.0f, 250.0f}));
    // 120 Hz is one of the listed frequencies, and the read-back below returns it exactly.
    EXPECT_EQ(qarel_pro_set_gaze_output_frequency(device.tracker, 120.0f), QAREL_PRO_STATUS_OK);
    float frequency = 0;
    EXPECT_EQ(qarel_pro_get_gaze_output_frequency(device.tracker, &frequency), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(frequency, 120.0f);
}

TEST(SdkLegacySettings, CalibrationRoundOnTheDevice) {
    sdk_session session;
    legacy_device device("LEG-0003");
    ASSERT_NE(device.tracker, nullptr);

    // Each step must succeed in this order: enter, collect two points, discard one of them, then
    // leave.
    ASSERT_EQ(qarel_pro_calibration_enter_calibration_mode(device.tracker), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_screen_based_calibration_collect_data(device.tracker, 0.5f, 0.5f), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_screen_based_calibration_collect_data(device.tracker, 0.1f, 0.1f), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_screen_based_calibration_discard_data(device.tracker, 0.1f, 0.1f), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_calibration_leave_calibration_mode(device.tracker), QAREL_PRO_STATUS_OK);
}

}  // namespace
