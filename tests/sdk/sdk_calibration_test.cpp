// Calibration through the SDK against the fake platform-runtime service: the
// display-area check on entering, notifications 2 and 3, the commands and
// their arguments on the wire, the two-call blob read, and calibration points
// parsed from hand-built blobs in byte-wise order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_prp_service.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"

namespace {

// One fake service plus the SDK's tracker handle on its URL. tracker stays nullptr when the
// service fails to start, which every test checks with ASSERT_NE before going on.
struct calibration_device {
    std::unique_ptr<fake_prp_service> service;
    QarelProEyeTracker* tracker = nullptr;

    explicit calibration_device(const fake_prp_service_options& options) {
        service = std::make_unique<fake_prp_service>(options);
        if (!service->start()) return;
        qarel_pro_get_eyetracker(options.url.c_str(), &tracker);
    }

    // The command requests the tests compare. Selectors below calibration start are left out, and
    // so are timestamp reads, so the SDK's clock traffic cannot shift the indices the tests check.
    std::vector<fake_prp_request> commands() {
        std::vector<fake_prp_request> out;
        for (const fake_prp_request& r : service->requests()) {
            if (r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector >= PRP_COMMAND_ENUM_CALIBRATION_START &&
                r.selector != PRP_COMMAND_ENUM_TIMESTAMP_GET) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::vector<uint32_t> command_ids() {
        std::vector<uint32_t> ids;
        for (const fake_prp_request& r : commands()) ids.push_back(r.selector);
        return ids;
    }
};

// Serial numbers differ per device: a known serial under a new address would
// move the first handle there.
fake_prp_service_options calibration_options(const char* tag) {
    // The counter is shared by every call in the test binary, so devices get serials IS5-CAL-1,
    // IS5-CAL-2 and so on, with none repeated.
    static int serial = 0;
    fake_prp_service_options options;
    options.url = "qarel-prp://" + fake_prp_unique_name(tag);
    options.serial_number = "IS5-CAL-" + std::to_string(++serial);
    options.calibration = true;
    return options;
}

// Notifications the SDK raised for one tracker; a marker raised afterwards
// shows that all before it were delivered.
struct notification_recorder {
    // Guards types and markers, which the callback writes and settled reads.
    std::mutex lock;
    std::vector<int> types;
    int markers = 0;

    // this is the key for both registering and removing, so each recorder sees only its own
    // registration.
    explicit notification_recorder(QarelProEyeTracker* tracker) {
        add_internal_notification_callback(this, tracker, [](QarelProNotification* n, void* key) {
            auto* self = static_cast<notification_recorder*>(key);
            std::lock_guard<std::mutex> hold(self->lock);
            // Markers are counted apart from the rest, so types holds only what the SDK raised
            // itself.
            if (n->notification_type == QAREL_PRO_NOTIFICATION_UNKNOWN) {
                self->markers++;
            } else {
                self->types.push_back(n->notification_type);
            }
        });
    }
    // Removing the callback before the members go keeps a late notification from reaching a
    // destroyed recorder.
    ~notification_recorder() { remove_internal_notification_callback(this); }

    // Takes the marker count, raises one more marker for the tracker, and waits for the count to
    // rise. It then returns a copy of types, taken under the lock.
    std::vector<int> settled(QarelProEyeTracker* tracker) {
        int before = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            before = markers;
        }
        QarelProNotification marker{};
        marker.notification_type = QAREL_PRO_NOTIFICATION_UNKNOWN;
        report_notification(tracker, marker);
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> hold(lock);
            return markers > before;
        }));
        std::lock_guard<std::mutex> hold(lock);
        return types;
    }
};

// A calibration blob as the device keeps it: header length, header, point
// count, then 40 bytes per point, little-endian.
struct blob_point {
    // Eight 4-byte fields. make_blob adds a 4-byte filler after each status, which makes 40 bytes
    // per point.
    float x, y;
    float left_x, left_y;
    int32_t left_status;
    float right_x, right_y;
    int32_t right_status;
};

// count_override replaces the count written after the header, and 0 means points.size(). With no
// points and -1, for example, the blob is 12 bytes claiming -1 points. Four points give 12 + 4 *
// 40 = 172 bytes.
fake_prp_bytes make_blob(const std::vector<blob_point>& points, int32_t count_override = 0) {
    fake_prp_bytes blob;
    auto put = [&](const void* value, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(value);
        blob.insert(blob.end(), bytes, bytes + size);
    };
    const int32_t header_length = 4;
    // The header length of 4 followed by the 4 header bytes puts the count at offset 8 and the
    // first point at offset 12.
    put(&header_length, 4);
    put("HDR!", 4);
    const int32_t count = count_override != 0 ? count_override : static_cast<int32_t>(points.size());
    put(&count, 4);
    for (const blob_point& p : points) {
        // The filler put after each status. No field the tests compare comes from it.
        const uint32_t unread = 0xEEEEEEEE;
        put(&p.x, 4);
        put(&p.y, 4);
        put(&p.left_x, 4);
        put(&p.left_y, 4);
        put(&p.left_status, 4);
        put(&unread, 4);
        put(&p.right_x, 4);
        put(&p.right_y, 4);
        put(&p.right_status, 4);
        put(&unread, 4);
    }
    return blob;
}

TEST(SdkCalibration, EnteringChecksTheDisplayAreaUnlessTheTrackerIsHeadMounted) {
    struct row {
        const char* name;
        std::vector<float> display_area;
        bool hmd;
        QarelProStatus status;
    };
    // Coordinates all within ±10 are refused, while a single one at 10.5 or -10.5 is enough to
    // pass. A head-mounted tracker skips the check even with an all-zero area, and an area the
    // service cannot give does not block entering.
    const row rows[] = {
        {"every coordinate within 10", {10, -10, 0, -10, 10, 10, 0, 0, -10}, false,
         QAREL_PRO_STATUS_DISPLAY_AREA_NOT_VALID},
        {"one coordinate of 10.5", {0, 0, 0, 0, 0, 0, 0, 10.5f, 0}, false, QAREL_PRO_STATUS_OK},
        {"one of -10.5", {0, 0, 0, 0, 0, -10.5f, 0, 0, 0}, false, QAREL_PRO_STATUS_OK},
        {"head mounted, all zero", std::vector<float>(9, 0.0f), true, QAREL_PRO_STATUS_OK},
        {"display area not readable", {}, false, QAREL_PRO_STATUS_OK},
    };
    // One session spans all rows. Each row still gets its own service, serial and tracker.
    sdk_session session;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_prp_service_options options = calibration_options("enter");
        options.display_area = r.display_area;
        options.hmd_calibration = r.hmd;
        calibration_device device(options);
        ASSERT_NE(device.tracker, nullptr);
        notification_recorder notifications(device.tracker);

        EXPECT_EQ(qarel_pro_calibration_enter_calibration_mode(device.tracker), r.status);
        if (r.status == QAREL_PRO_STATUS_OK) {
            // On success the device sees command 9 then 15 and the SDK raises notification 2. On
            // refusal no command reaches the device and nothing is raised.
            EXPECT_EQ(device.command_ids(), (std::vector<uint32_t>{9, 15}));
            EXPECT_EQ(notifications.settled(device.tracker), std::vector<int>{2});
        } else {
            EXPECT_TRUE(device.command_ids().empty());
            EXPECT_TRUE(notifications.settled(device.tracker).empty());
        }
    }
}

TEST(SdkCalibration, LeavingRaisesNotificationThreeAndASecondStartRaisesNothing) {
    sdk_session session;
    fake_prp_service_options options = calibration_options("leave");
    // Coordinates of 300 and 500 lie outside ±10, so entering passes the display-area check.
    options.display_area = {0, 300, 0, 500, 300, 0, 0, 0, 0};
    calibration_device device(options);
    ASSERT_NE(device.tracker, nullptr);
    notification_recorder notifications(device.tracker);

    // The second enter is refused by the SDK without a command, so the list below holds 9 and 15
    // only once, followed by 10 for leaving.
    EXPECT_EQ(qarel_pro_calibration_enter_calibration_mode(device.tracker), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_calibration_enter_calibration_mode(device.tracker),
              QAREL_PRO_STATUS_OL_CALIBRATION_ALREADY_STARTED);
    EXPECT_EQ(qarel_pro_calibration_leave_calibration_mode(device.tracker), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(notifications.settled(device.tracker), (std::vector<int>{2, 3}));
    EXPECT_EQ(device.command_ids(), (std::vector<uint32_t>{9, 15, 10}));
}

TEST(SdkCalibration, CollectDiscardAndComputeCarryTheirPointsAndEyes) {
    sdk_session session;
    fake_prp_service_options options = calibration_options("collect");
    options.display_area = {0, 300, 0, 500, 300, 0, 0, 0, 0};
    options.hmd_calibration = true;
    calibration_device device(options);
    ASSERT_NE(device.tracker, nullptr);
    prp_command_response_union_t right{};
    // The fake's answers decide the eyes reported back. Collect answers 2, which the SDK reports
    // as RIGHT although LEFT was asked for, and compute answers 1, reported as LEFT.
    right.calibration_collect_data_per_eye_2d.result = 2;  // the device's "right"
    device.service->set_command_response(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, right);
    prp_command_response_union_t left{};
    left.calibration_compute_and_apply_per_eye.result = 1;  // the device's "left"
    device.service->set_command_response(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, left);

    // Outside calibration mode the client refuses before the device is asked.
    EXPECT_EQ(qarel_pro_screen_based_calibration_collect_data(device.tracker, 0.5f, 0.5f),
              QAREL_PRO_STATUS_OL_CALIBRATION_NOT_STARTED);

    ASSERT_EQ(qarel_pro_calibration_enter_calibration_mode(device.tracker), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_screen_based_calibration_collect_data(device.tracker, 0.5f, 0.25f), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_screen_based_calibration_discard_data(device.tracker, 0.75f, 0.125f), QAREL_PRO_STATUS_OK);
    int collected = -1;
    EXPECT_EQ(qarel_pro_screen_based_monocular_calibration_collect_data(device.tracker, QAREL_PRO_SELECTED_EYE_LEFT,
                                                                        &collected, 0.1f, 0.9f),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(collected, QAREL_PRO_SELECTED_EYE_RIGHT);
    EXPECT_EQ(qarel_pro_screen_based_monocular_calibration_discard_data(device.tracker, QAREL_PRO_SELECTED_EYE_RIGHT,
                                                                        0.1f, 0.9f),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_hmd_based_calibration_collect_data(device.tracker, 1.5f, -2.5f, 40.0f), QAREL_PRO_STATUS_OK);
    int calibrated = -1;
    EXPECT_EQ(qarel_pro_monocular_calibration_compute_and_apply(device.tracker, &calibrated), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(calibrated, QAREL_PRO_SELECTED_EYE_LEFT);
    EXPECT_EQ(qarel_pro_calibration_compute_and_apply(device.tracker), QAREL_PRO_STATUS_OK);
    // An eye outside the selection is refused by the client and leaves the out value alone.
    collected = 77;
    EXPECT_EQ(qarel_pro_screen_based_monocular_calibration_collect_data(device.tracker, 3, &collected, 0.1f, 0.9f),
              QAREL_PRO_STATUS_OL_INVALID_PARAMETER);
    EXPECT_EQ(collected, 77);

    std::vector<fake_prp_request> sent = device.commands();
    // Nine commands: 9 and 15 from entering, then one for each of the seven accepted calls. The
    // call before entering and the one with eye 3 add none.
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[2].selector, 11u);
    EXPECT_EQ(sent[2].command.calibration_collect_data_2d.x, 0.5f);
    EXPECT_EQ(sent[2].command.calibration_collect_data_2d.y, 0.25f);
    EXPECT_EQ(sent[3].selector, 13u);
    EXPECT_EQ(sent[3].command.calibration_discard_data_2d.x, 0.75f);
    EXPECT_EQ(sent[3].command.calibration_discard_data_2d.y, 0.125f);
    EXPECT_EQ(sent[4].selector, 28u);
    EXPECT_EQ(sent[4].command.calibration_collect_data_per_eye_2d.eye, 1u);  // the device's "left"
    EXPECT_EQ(sent[4].command.calibration_collect_data_per_eye_2d.x, 0.1f);
    EXPECT_EQ(sent[5].selector, 29u);
    EXPECT_EQ(sent[5].command.calibration_discard_data_per_eye_2d.eye, 2u);  // the device's "right"
    EXPECT_EQ(sent[6].selector, 12u);
    EXPECT_EQ(sent[6].command.calibration_collect_data_3d.x, 1.5f);
    EXPECT_EQ(sent[6].command.calibration_collect_data_3d.y, -2.5f);
    EXPECT_EQ(sent[6].command.calibration_collect_data_3d.z, 40.0f);
    EXPECT_EQ(sent[7].selector, 30u);
    EXPECT_EQ(sent[8].selector, 16u);
}

// A capacity below the blob's size gives BUFFER_TOO_SMALL with the full size and no copy. Blobs of
// 8 bytes or less report size 0 even when a buffer with room receives the bytes, as the six-byte
// row shows.
TEST(SdkCalibration, RetrieveReportsTheSizeAndTreatsEightBytesOrLessAsNone) {
    struct row {
        const char* name;
        size_t blob_size;
        size_t capacity;
        QarelProStatus status;
        size_t size;
        bool copied;
    };
    const row rows[] = {
        {"size query", 100, 0, QAREL_PRO_STATUS_OK, 100, false},
        {"one byte", 100, 1, QAREL_PRO_STATUS_BUFFER_TOO_SMALL, 100, false},
        {"one byte short", 100, 99, QAREL_PRO_STATUS_BUFFER_TOO_SMALL, 100, false},
        {"exact", 100, 100, QAREL_PRO_STATUS_OK, 100, true},
        {"room to spare", 100, 200, QAREL_PRO_STATUS_OK, 100, true},
        {"six bytes", 6, 0, QAREL_PRO_STATUS_OK, 0, false},
        {"six bytes with room", 6, 16, QAREL_PRO_STATUS_OK, 0, true},
        {"eight bytes", 8, 0, QAREL_PRO_STATUS_OK, 0, false},
        {"nine bytes", 9, 0, QAREL_PRO_STATUS_OK, 9, false},
        {"no blob", 0, 0, QAREL_PRO_STATUS_OK, 0, false},
    };
    sdk_session session;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_prp_service_options options = calibration_options("retrieve");
        // The bytes run 1, 8, 15 and so on, so a copy can be told from a buffer never written.
        for (size_t i = 0; i < r.blob_size; ++i) options.calibration_blob.push_back(static_cast<uint8_t>(i * 7 + 1));
        calibration_device device(options);
        ASSERT_NE(device.tracker, nullptr);

        // One byte past the capacity, all 0xAA, so a write beyond the blob shows up at
        // buffer[blob_size].
        std::vector<uint8_t> buffer(r.capacity + 1, 0xAA);
        // 12345 matches no expected size, so each row proves the call wrote size.
        size_t size = 12345;
        // A capacity of 0 goes with a null buffer: the size-only query.
        EXPECT_EQ(qarel_pro_retrieve_calibration_data(device.tracker, r.capacity != 0 ? buffer.data() : nullptr,
                                                      r.capacity, &size),
                  r.status);
        EXPECT_EQ(size, r.size);
        if (r.copied) {
            EXPECT_TRUE(std::equal(options.calibration_blob.begin(), options.calibration_blob.end(), buffer.begin()));
            EXPECT_EQ(buffer[r.blob_size], 0xAA);
        } else {
            EXPECT_EQ(buffer[0], 0xAA);
        }
    }
}

TEST(SdkCalibration, AppliedBlobGoesOutWholeAndComesBack) {
    sdk_session session;
    calibration_device device(calibration_options("apply"));
    ASSERT_NE(device.tracker, nullptr);
    fake_prp_bytes blob = make_blob({{0.5f, 0.5f, 0.4f, 0.6f, 1, 0.6f, 0.4f, 1}});

    // The apply command carries the blob unchanged. The fake then hands the same bytes back on
    // retrieve, through the size query first and the copy second.
    EXPECT_EQ(qarel_pro_apply_calibration_data(device.tracker, blob.data(), blob.size()), QAREL_PRO_STATUS_OK);
    std::vector<fake_prp_request> sent = device.commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].selector, 18u);
    EXPECT_EQ(sent[0].blob, blob);

    size_t size = 0;
    ASSERT_EQ(qarel_pro_retrieve_calibration_data(device.tracker, nullptr, 0, &size), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(size, blob.size());
    std::vector<uint8_t> read(size);
    EXPECT_EQ(qarel_pro_retrieve_calibration_data(device.tracker, read.data(), read.size(), &size),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(read, blob);

    // A null blob and a zero length are refused with two different statuses, INVALID_PARAMETER for
    // the first and OL_INVALID_PARAMETER for the second.
    EXPECT_EQ(qarel_pro_apply_calibration_data(device.tracker, nullptr, 4), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_apply_calibration_data(device.tracker, blob.data(), 0), QAREL_PRO_STATUS_OL_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_retrieve_calibration_data(device.tracker, read.data(), read.size(), nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
}

TEST(SdkCalibration, PointsComeInTheByteOrderOfTheirPositions) {
    // Little-endian bytes of the positions: A 00 00 80 3E | CD CC CC 3D,
    // B 00 00 00 3F | CD CC CC 3D, C CD CC CC 3D | 66 66 66 3F,
    // D 00 00 00 3F | CD CC 4C 3D. Byte order D, B, A, C; numeric order
    // would be C, A, D, B.
    const blob_point a{0.25f, 0.1f, 0.26f, 0.11f, 0, 0.24f, 0.09f, 1};
    const blob_point b{0.5f, 0.1f, 0.51f, 0.11f, 1, 0.49f, 0.09f, 5};
    const blob_point c{0.1f, 0.9f, 0.11f, 0.91f, -1, 0.09f, 0.89f, 0};
    const blob_point d{0.5f, 0.05f, 0.52f, 0.06f, 2, 0.48f, 0.04f, 1};
    sdk_session session;
    fake_prp_service_options options = calibration_options("points");
    options.calibration_blob = make_blob({a, b, c, d});
    calibration_device device(options);
    ASSERT_NE(device.tracker, nullptr);

    // 99 matches no real count, so each call is seen to overwrite it.
    size_t count = 99;
    EXPECT_EQ(qarel_pro_screen_based_calibration_get_calibration_points(device.tracker, nullptr, 0, &count),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 4u);
    QarelProCalibrationPoint points[4] = {};
    count = 99;
    // Two slots for four points: the call reports the full count and leaves the array untouched,
    // so the first x keeps its zero.
    EXPECT_EQ(qarel_pro_screen_based_calibration_get_calibration_points(device.tracker, points, 2, &count),
              QAREL_PRO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(points[0].position_on_display_area.x, 0.0f);

    EXPECT_EQ(qarel_pro_screen_based_calibration_get_calibration_points(device.tracker, points, 4, &count),
              QAREL_PRO_STATUS_OK);
    ASSERT_EQ(count, 4u);
    struct expected_point {
        const blob_point& from;
        int left_validity;
        int right_validity;
    };
    // Device status 0 is valid but not used, 1 valid and used, anything else invalid.
    const expected_point expected[] = {{d, -1, 1}, {b, 1, -1}, {a, 0, 1}, {c, -1, 0}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const QarelProCalibrationPoint& p = points[i];
        EXPECT_EQ(p.position_on_display_area.x, expected[i].from.x);
        EXPECT_EQ(p.position_on_display_area.y, expected[i].from.y);
        EXPECT_EQ(p.left_sample_position_on_display_area.x, expected[i].from.left_x);
        EXPECT_EQ(p.left_sample_position_on_display_area.y, expected[i].from.left_y);
        EXPECT_EQ(p.right_sample_position_on_display_area.x, expected[i].from.right_x);
        EXPECT_EQ(p.right_sample_position_on_display_area.y, expected[i].from.right_y);
        EXPECT_EQ(p.left_validity, expected[i].left_validity);
        EXPECT_EQ(p.right_validity, expected[i].right_validity);
    }
    EXPECT_EQ(qarel_pro_screen_based_calibration_get_calibration_points(device.tracker, points, 4, nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
    // A capacity without an array asks for the count only.
    EXPECT_EQ(qarel_pro_screen_based_calibration_get_calibration_points(device.tracker, nullptr, 4, &count),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 4u);
    size_t size = 0;
    // A null buffer with capacity 4 is also a size query. It reports the whole 172-byte blob.
    EXPECT_EQ(qarel_pro_retrieve_calibration_data(device.tracker, nullptr, 4, &size), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(size, options.calibration_blob.size());
}

TEST(SdkCalibration, TrackersWithoutCalibrationHaveNoPoints) {
    struct row {
        const char* name;
        fake_prp_bytes blob;
        QarelProStatus status;
    };
    // Eight zero bytes: exactly the largest blob that the retrieve test treats as none.
    fake_prp_bytes eight(8, 0);
    // Every row, even the refused negative count, must leave count at 0, which the 99 sentinel
    // below makes visible.
    const row rows[] = {
        {"no blob", {}, QAREL_PRO_STATUS_OK},
        {"six bytes", {1, 2, 3, 4, 5, 6}, QAREL_PRO_STATUS_OK},
        {"eight bytes", eight, QAREL_PRO_STATUS_OK},
        {"header and no points", make_blob({}), QAREL_PRO_STATUS_OK},
        {"negative count", make_blob({}, -1), QAREL_PRO_STATUS_OL_OPERATION_FAILED},
    };
    sdk_session session;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_prp_service_options options = calibration_options("nopoints");
        options.calibration_blob = r.blob;
        calibration_device device(options);
        ASSERT_NE(device.tracker, nullptr);
        // Both the count-only form and the form with room for two points are checked, and each
        // must give the same status and zero points.
        QarelProCalibrationPoint points[2] = {};
        size_t count = 99;
        EXPECT_EQ(qarel_pro_screen_based_calibration_get_calibration_points(device.tracker, nullptr, 0, &count),
                  r.status);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(qarel_pro_screen_based_calibration_get_calibration_points(device.tracker, points, 2, &count),
                  r.status);
        EXPECT_EQ(count, 0u);
    }
}

}  // namespace
