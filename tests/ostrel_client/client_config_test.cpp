// Configuration and calibration through the qarel_ entry points: against the
// fake platform-runtime service on a thread of its own, and the two local
// operations (blob parser, display area calculation) on hand-built input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service_device.h"

namespace {

// Commands the fake service offers for the calibration tests. The values match the commands the
// client sends below, for example 11 for a 2D collect and 28 and 29 for the per-eye collect and
// discard.
const offer CALIBRATION_OFFER{.commands = {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 28, 29, 30}};

// Appends v as four bytes, low byte first, and returns b so calls can be nested. For example,
// put_i32(put_i32(b, 0), 1) writes 00 00 00 00 01 00 00 00.
std::vector<uint8_t>& put_i32(std::vector<uint8_t>& b, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return b;
}
std::vector<uint8_t>& put_f32(std::vector<uint8_t>& b, float v) {
    // The float's bit pattern is copied with memcpy and written like an integer, so floats go out
    // in the same little-endian order.
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return put_i32(b, static_cast<int32_t>(u));
}
// A 40-byte point record: point, left sample, left status, 4 unread, right
// sample, right status, 4 unread.
void put_point(std::vector<uint8_t>& b, float base, int32_t left_status, int32_t right_status) {
    // The six floats are base to base + 5: position, then the left sample, then the right sample
    // after the status and filler. For example, base 10 gives position (10, 11), left (12, 13) and
    // right (14, 15).
    put_f32(b, base);
    put_f32(b, base + 1);
    put_f32(b, base + 2);
    put_f32(b, base + 3);
    put_i32(b, left_status);
    // Filler in the unread slots; the parsed results do not depend on it.
    put_i32(b, 0x5A5A5A5A);
    put_f32(b, base + 4);
    put_f32(b, base + 5);
    put_i32(b, right_status);
    put_i32(b, 0x5A5A5A5A);
}

struct points_seen {
    std::vector<qarel_calibration_point_t> points;
    // Copies each reported point into the vector, so the number of calls is the vector's size.
    static void on(const qarel_calibration_point_t* p, void* self) {
        static_cast<points_seen*>(self)->points.push_back(*p);
    }
};

TEST(CalibrationParse, HandBuiltBlobs) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    // Layout of the blobs below: a 32-bit header length H, H header bytes, a 32-bit point count N,
    // then N 40-byte points. H 0 and N 0 give the smallest blob, 8 bytes.
    std::vector<uint8_t> empty;
    put_i32(put_i32(empty, 0), 0);
    std::vector<uint8_t> negative_count;
    put_i32(put_i32(negative_count, 0), -1);
    // 4 + 3 + 4 + 2 × 40 = 91 bytes.
    std::vector<uint8_t> two_points;  // with a three-byte header
    put_i32(two_points, 3);
    two_points.insert(two_points.end(), {0xEE, 0xEE, 0xEE});
    put_i32(two_points, 2);
    put_point(two_points, 10, 1, -1);
    put_point(two_points, 20, 0, 7);
    std::vector<uint8_t> negative_header;
    put_i32(put_i32(negative_header, -4), 0);
    std::vector<uint8_t> header_past_end;
    // H of 100 points past the end of an 8-byte blob.
    put_i32(put_i32(header_past_end, 100), 0);
    std::vector<uint8_t> count_past_end;  // H = 1: the count would end at byte 9
    put_i32(put_i32(count_past_end, 1), 0);
    // 90 bytes, so the second point is cut one byte short.
    std::vector<uint8_t> short_point = two_points;
    short_point.pop_back();
    std::vector<uint8_t> huge_count;
    // 0x7FFFFFFF points of 40 bytes each is more than 32 bits can count, while only one point is
    // present.
    put_i32(put_i32(huge_count, 0), 0x7FFFFFFF);
    put_point(huge_count, 0, 0, 0);

    struct row {
        const char* name;
        const std::vector<uint8_t>* blob;
        size_t size;
        qarel_error_t result;
        size_t calls;
    };
    // A size below the 8-byte minimum is a parameter error, as in "size 7". A blob large enough
    // whose contents don't fit gives OPERATION_FAILED. Every failing row must report no points,
    // even "one byte short", whose first point is whole.
    const row rows[] = {
        {"H 0, N 0", &empty, empty.size(), QAREL_ERROR_NO_ERROR, 0},
        {"N -1", &negative_count, negative_count.size(), QAREL_ERROR_OPERATION_FAILED, 0},
        {"two points", &two_points, two_points.size(), QAREL_ERROR_NO_ERROR, 2},
        {"size 7", &empty, 7, QAREL_ERROR_INVALID_PARAMETER, 0},
        {"H negative", &negative_header, negative_header.size(), QAREL_ERROR_OPERATION_FAILED, 0},
        {"H past the end", &header_past_end, header_past_end.size(), QAREL_ERROR_OPERATION_FAILED, 0},
        {"count past the end", &count_past_end, count_past_end.size(), QAREL_ERROR_OPERATION_FAILED, 0},
        {"one byte short", &short_point, short_point.size(), QAREL_ERROR_OPERATION_FAILED, 0},
        {"count beyond 32 bits of bytes", &huge_count, huge_count.size(), QAREL_ERROR_OPERATION_FAILED, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        points_seen seen;
        // r.size can differ from the vector's size: "size 7" passes the 8-byte blob but claims
        // only 7 bytes.
        EXPECT_EQ(qarel_calibration_parse(counted.api, r.blob->data(), r.size, points_seen::on, &seen), r.result);
        EXPECT_EQ(seen.points.size(), r.calls);
    }

    points_seen seen;
    ASSERT_EQ(qarel_calibration_parse(counted.api, two_points.data(), two_points.size(), points_seen::on, &seen),
              QAREL_ERROR_NO_ERROR);
    const qarel_calibration_point_t& first = seen.points[0];
    EXPECT_EQ(first.position[0], 10.0f);
    EXPECT_EQ(first.position[1], 11.0f);
    EXPECT_EQ(first.left_sample[0], 12.0f);
    EXPECT_EQ(first.left_sample[1], 13.0f);
    EXPECT_EQ(first.right_sample[0], 14.0f);
    EXPECT_EQ(first.right_sample[1], 15.0f);
    // The statuses map to validities as follows. For the first point, left status 1 gives 2 and
    // right status −1 gives 0. For the second point, left 0 gives 1 and right 7 gives 0.
    EXPECT_EQ(first.left_validity, 2);
    EXPECT_EQ(first.right_validity, 0);
    EXPECT_EQ(seen.points[1].left_validity, 1);
    EXPECT_EQ(seen.points[1].right_validity, 0);
    EXPECT_EQ(seen.points[1].position[0], 20.0f);

    // A null context, blob or receiver is refused.
    EXPECT_EQ(qarel_calibration_parse(nullptr, empty.data(), empty.size(), points_seen::on, &seen),
              QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calibration_parse(counted.api, nullptr, 8, points_seen::on, &seen), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calibration_parse(counted.api, empty.data(), empty.size(), nullptr, &seen),
              QAREL_ERROR_INVALID_PARAMETER);
}

TEST(DisplayAreaCalculation, FlatUprightAndTilted) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    // A zeroed mounting: no angle and no offsets.
    qarel_geometry_mounting_t mounting{};
    qarel_display_area_t area{};
    // Width 0.5 and height 0.3, centred on x. x runs from −0.25 to 0.25, the top edge is at y 0.3
    // and the bottom at 0, all with z 0.
    ASSERT_EQ(qarel_calculate_display_area_basic(counted.api, &mounting, &area, 0.5f, 0.3f, 0), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(std::vector<float>(area.top_left, area.top_left + 3), (std::vector<float>{-0.25f, 0.3f, 0}));
    EXPECT_EQ(std::vector<float>(area.top_right, area.top_right + 3), (std::vector<float>{0.25f, 0.3f, 0}));
    EXPECT_EQ(std::vector<float>(area.bottom_left, area.bottom_left + 3), (std::vector<float>{-0.25f, 0, 0}));

    // At 90 degrees the top edge turns from y 0.3 into z 0.3, since 0.3 cos 90 = 0 and 0.3 sin 90
    // = 0.3. The bottom edge stays at the origin.
    mounting.angle_degrees = 90;
    ASSERT_EQ(qarel_calculate_display_area_basic(counted.api, &mounting, &area, 0.5f, 0.3f, 0), QAREL_ERROR_NO_ERROR);
    EXPECT_NEAR(area.top_left[1], 0, 1e-6);
    EXPECT_NEAR(area.top_left[2], 0.3, 1e-6);
    EXPECT_NEAR(area.top_right[1], 0, 1e-6);
    EXPECT_NEAR(area.top_right[2], 0.3, 1e-6);
    EXPECT_NEAR(area.bottom_left[2], 0, 1e-6);

    // 30 degrees, both offsets and a horizontal offset, worked by hand:
    // TL before rotation (-0.26, 0.28, -0.03); y' = 0.28 cos + 0.03 sin + 0.2,
    // z' = 0.28 sin - 0.03 cos + 0.3.
    mounting = {0, 0, 30, {0.01f, 0.02f, 0.03f}, {0.1f, 0.2f, 0.3f}};
    // The mounting fields in order are value, extra, angle, offset before and offset after, as
    // read back in DisplayAreaGeometryAndStimulusPoints.
    ASSERT_EQ(qarel_calculate_display_area_basic(counted.api, &mounting, &area, 0.5f, 0.3f, 0.05f),
              QAREL_ERROR_NO_ERROR);
    EXPECT_NEAR(area.top_left[0], -0.21, 1e-6);
    EXPECT_NEAR(area.top_left[1], 0.45748711, 1e-6);
    EXPECT_NEAR(area.top_left[2], 0.41401924, 1e-6);
    // x is not tilted: top right sits the 0.5 width to the right of top left.
    EXPECT_NEAR(area.top_right[0], 0.29, 1e-6);
    EXPECT_NEAR(area.top_right[1], 0.45748711, 1e-6);
    EXPECT_NEAR(area.top_right[2], 0.41401924, 1e-6);
    EXPECT_NEAR(area.bottom_left[0], -0.21, 1e-6);
    // Bottom left before rotation is (−0.26, −0.02, −0.03). Then y' = −0.02 cos 30 + 0.03 sin 30 +
    // 0.2 = −0.01732 + 0.015 + 0.2 = 0.19768, and z' = −0.02 sin 30 − 0.03 cos 30 + 0.3 = −0.01 −
    // 0.02598 + 0.3 = 0.26402.
    EXPECT_NEAR(area.bottom_left[1], 0.19767949, 1e-6);
    EXPECT_NEAR(area.bottom_left[2], 0.26401924, 1e-6);

    // A null context, mounting or output area is refused.
    EXPECT_EQ(qarel_calculate_display_area_basic(nullptr, &mounting, &area, 1, 1, 0), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calculate_display_area_basic(counted.api, nullptr, &area, 1, 1, 0), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calculate_display_area_basic(counted.api, &mounting, nullptr, 1, 1, 0),
              QAREL_ERROR_INVALID_PARAMETER);
}

struct blob_copy {
    std::vector<uint8_t> bytes;
    // Keeps its own copy of the reported bytes for comparison after the call.
    static void on(const void* data, size_t size, void* self) {
        const auto* b = static_cast<const uint8_t*>(data);
        static_cast<blob_copy*>(self)->bytes.assign(b, b + size);
    }
};

TEST(Calibration, WholeFlow) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering(CALIBRATION_OFFER)));
    std::vector<uint8_t> stored;
    // A stored calibration of one point with both statuses 1, which parse reports as left validity
    // 2.
    put_i32(put_i32(stored, 0), 1);
    put_point(stored, 0.5f, 1, 1);
    prp_command_response_union_t retrieved{};
    retrieved.calibration_retrieve = {stored.data(), stored.size()};
    // The fake service answers a retrieve with these bytes.
    d.service->set_command_response(PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, retrieved);

    // Collecting before start is refused with CALIBRATION_NOT_STARTED. The command order below
    // shows nothing was sent for it or for the second start.
    EXPECT_EQ(qarel_calibration_collect_data_2d(d.device, 0.1f, 0.2f), QAREL_ERROR_CALIBRATION_NOT_STARTED);
    ASSERT_EQ(qarel_calibration_start(d.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_calibration_start(d.device), QAREL_ERROR_CALIBRATION_ALREADY_STARTED);
    EXPECT_EQ(qarel_calibration_collect_data_2d(d.device, 0.1f, 0.2f), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_calibration_collect_data_3d(d.device, 1, 2, 3), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_calibration_discard_data_2d(d.device, 0.1f, 0.2f), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_calibration_discard_data_3d(d.device, 1, 2, 3), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_calibration_collect_data_2d(d.device, 0.9f, 0.8f), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_calibration_compute_and_apply(d.device), QAREL_ERROR_NO_ERROR);
    blob_copy blob;
    ASSERT_EQ(qarel_calibration_retrieve(d.device, blob_copy::on, &blob), QAREL_ERROR_NO_ERROR);
    // The blob comes back byte for byte.
    EXPECT_EQ(blob.bytes, stored);
    points_seen seen;
    ASSERT_EQ(qarel_calibration_parse(d.counted.api, blob.bytes.data(), blob.bytes.size(), points_seen::on, &seen),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(seen.points.size(), 1u);
    EXPECT_EQ(seen.points[0].left_validity, 2);
    ASSERT_EQ(qarel_calibration_apply(d.device, blob.bytes.data(), blob.bytes.size()), QAREL_ERROR_NO_ERROR);
    // apply sends the blob to the service unchanged.
    EXPECT_EQ(d.service->requests().back().blob, stored);
    EXPECT_EQ(qarel_calibration_clear(d.device), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_calibration_stop(d.device), QAREL_ERROR_NO_ERROR);
    // After stop the session is closed again, so clear is refused.
    EXPECT_EQ(qarel_calibration_clear(d.device), QAREL_ERROR_CALIBRATION_NOT_STARTED);

    // What went out, in order, with the points.
    std::vector<uint32_t> order;
    for (const auto& m : d.sent()) order.push_back(m.payload.command_request.command);
    // The eleven commands match, in order, the eleven calls that returned NO_ERROR: start 9,
    // collect 2D 11, collect 3D 12, discard 2D 13, discard 3D 14, collect 2D 11, compute and apply
    // 16, retrieve 17, apply 18, clear 15, stop 10.
    EXPECT_EQ(order, (std::vector<uint32_t>{9, 11, 12, 13, 14, 11, 16, 17, 18, 15, 10}));
    const auto collected = d.commands(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D);
    // collected[1] is the second 2D collect, the one made with (0.9, 0.8).
    EXPECT_EQ(collected[1].payload.command_request.request.calibration_collect_data_2d.x, 0.9f);
    EXPECT_EQ(collected[1].payload.command_request.request.calibration_collect_data_2d.y, 0.8f);
    EXPECT_EQ(d.commands(12)[0].payload.command_request.request.calibration_collect_data_3d.z, 3.0f);

    // Invalid arguments must be refused before anything reaches the service, so the sent count
    // must not change.
    const size_t before = d.sent().size();
    EXPECT_EQ(qarel_calibration_apply(d.device, blob.bytes.data(), 0), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calibration_apply(d.device, nullptr, 8), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calibration_retrieve(d.device, nullptr, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calibration_start(nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.sent().size(), before);
    // The refused calls are logged with a "qarel_config(" prefix. Four calls are refused here, and
    // at least three such lines are expected.
    EXPECT_GE(d.lines_with("qarel_config("), 3u);
}

TEST(Calibration, PerEyeSelectionsBothWays) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering(CALIBRATION_OFFER)));
    // The per-eye commands below run inside a started calibration.
    ASSERT_EQ(qarel_calibration_start(d.device), QAREL_ERROR_NO_ERROR);
    // API selection, its wire value
    const std::pair<qarel_enabled_eye_t, uint32_t> requests[] = {
        {QAREL_ENABLED_EYE_LEFT, 1}, {QAREL_ENABLED_EYE_RIGHT, 2}, {QAREL_ENABLED_EYE_BOTH, 0}};
    // For each selection, the last per-eye collect (28) and discard (29) sent must carry its wire
    // value: left 1, right 2, both 0.
    for (const auto& [eye, wire] : requests) {
        qarel_enabled_eye_t out = QAREL_ENABLED_EYE_BOTH;
        ASSERT_EQ(qarel_calibration_collect_data_per_eye_2d(d.device, 0.5f, 0.25f, eye, &out), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(qarel_calibration_discard_data_per_eye_2d(d.device, 0.5f, 0.25f, eye), QAREL_ERROR_NO_ERROR);
        const auto collect = d.commands(28).back().payload.command_request.request.calibration_collect_data_per_eye_2d;
        EXPECT_EQ(collect.eye, wire);
        EXPECT_EQ(collect.x, 0.5f);
        EXPECT_EQ(collect.y, 0.25f);
        EXPECT_EQ(d.commands(29).back().payload.command_request.request.calibration_discard_data_per_eye_2d.eye, wire);
    }
    const size_t before = d.sent().size();
    qarel_enabled_eye_t out = QAREL_ENABLED_EYE_RIGHT;
    const auto three = static_cast<qarel_enabled_eye_t>(3);
    // Selection 3 and a null out pointer are refused, and nothing is sent.
    EXPECT_EQ(qarel_calibration_collect_data_per_eye_2d(d.device, 0, 0, three, &out), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calibration_discard_data_per_eye_2d(d.device, 0, 0, three), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calibration_collect_data_per_eye_2d(d.device, 0, 0, QAREL_ENABLED_EYE_LEFT, nullptr),
              QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_calibration_compute_and_apply_per_eye(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.sent().size(), before);

    // Device answer, what out becomes; an answer outside 0 to 2 is an internal
    // error and leaves out as it was.
    const std::pair<uint32_t, qarel_enabled_eye_t> answers[] = {
        {1, QAREL_ENABLED_EYE_LEFT}, {2, QAREL_ENABLED_EYE_RIGHT}, {0, QAREL_ENABLED_EYE_BOTH}};
    // The same response value is installed for both per-eye commands. out is preset to 3 so the
    // test sees that each call writes it.
    for (const auto& [answer, expected] : answers) {
        SCOPED_TRACE(answer);
        prp_command_response_union_t response{};
        response.calibration_collect_data_per_eye_2d.result = answer;
        d.service->set_command_response(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, response);
        d.service->set_command_response(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, response);
        out = three;
        EXPECT_EQ(qarel_calibration_collect_data_per_eye_2d(d.device, 0, 0, QAREL_ENABLED_EYE_BOTH, &out),
                  QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(out, expected);
        out = three;
        EXPECT_EQ(qarel_calibration_compute_and_apply_per_eye(d.device, &out), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(out, expected);
    }
    // A device answer of 3 matches no selection, so both calls give INTERNAL and leave out as
    // RIGHT.
    prp_command_response_union_t odd{};
    odd.calibration_collect_data_per_eye_2d.result = 3;
    d.service->set_command_response(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D, odd);
    d.service->set_command_response(PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE, odd);
    out = QAREL_ENABLED_EYE_RIGHT;
    EXPECT_EQ(qarel_calibration_collect_data_per_eye_2d(d.device, 0, 0, QAREL_ENABLED_EYE_BOTH, &out),
              QAREL_ERROR_INTERNAL);
    EXPECT_EQ(out, QAREL_ENABLED_EYE_RIGHT);
    EXPECT_EQ(qarel_calibration_compute_and_apply_per_eye(d.device, &out), QAREL_ERROR_INTERNAL);
    EXPECT_EQ(out, QAREL_ENABLED_EYE_RIGHT);
    // A failing command: its status, out unchanged.
    d.script(PRP_ERROR_ENUM_OPERATION_FAILED);
    EXPECT_EQ(qarel_calibration_compute_and_apply_per_eye(d.device, &out), QAREL_ERROR_OPERATION_FAILED);
    EXPECT_EQ(out, QAREL_ENABLED_EYE_RIGHT);
}

TEST(Config, EnabledEyeBothWays) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.gettable = {16}, .settable = {16}})));
    const std::pair<qarel_enabled_eye_t, uint32_t> sets[] = {
        {QAREL_ENABLED_EYE_LEFT, 1}, {QAREL_ENABLED_EYE_RIGHT, 2}, {QAREL_ENABLED_EYE_BOTH, 0}};
    for (const auto& [eye, wire] : sets) {
        // Each selection is sent as its wire value: left 1, right 2, both 0.
        ASSERT_EQ(qarel_set_enabled_eye(d.device, eye), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(d.sent().back().payload.property_set_request.value.enabled_eye.value, wire);
    }
    const size_t before = d.sent().size();
    // Values outside the enum, 3 and −1, are refused with nothing sent.
    EXPECT_EQ(qarel_set_enabled_eye(d.device, static_cast<qarel_enabled_eye_t>(3)), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_set_enabled_eye(d.device, static_cast<qarel_enabled_eye_t>(-1)), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.sent().size(), before);

    const std::pair<uint32_t, qarel_enabled_eye_t> gets[] = {
        {1, QAREL_ENABLED_EYE_LEFT}, {2, QAREL_ENABLED_EYE_RIGHT}, {0, QAREL_ENABLED_EYE_BOTH}, {7, QAREL_ENABLED_EYE_BOTH}};
    // Wire value 7 is not a known value and reads back as BOTH. eye is preset to 9 so that each
    // read must overwrite it.
    for (const auto& [wire, expected] : gets) {
        prp_property_union_t value{};
        value.enabled_eye.value = wire;
        d.service->set_property(PRP_PROPERTY_ENUM_ENABLED_EYE, value);
        qarel_enabled_eye_t eye = static_cast<qarel_enabled_eye_t>(9);
        ASSERT_EQ(qarel_get_enabled_eye(d.device, &eye), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(eye, expected) << wire;
    }
    EXPECT_EQ(qarel_get_enabled_eye(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
}

TEST(Config, DisplayAreaGeometryAndStimulusPoints) {
    service_device d;
    prp_command_device_connect_response_t offered = offering({.gettable = {1, 19}, .settable = {1}});
    // Nine floats are copied into the platform values and read back below as the mounting: value,
    // extra, angle, offset before (1, 2, 3) and offset after (4, 5, 6).
    const float mounting_values[9] = {0, 2.5f, 30, 1, 2, 3, 4, 5, 6};
    std::memcpy(offered.platform_values, mounting_values, sizeof mounting_values);
    // The first slot is then set to 77, which comes back as mounting.value 77.
    offered.platform_values[0] = 77;
    ASSERT_NO_FATAL_FAILURE(d.open(offered));

    prp_property_union_t value{};
    // The three corners hold 1 to 3, 4 to 6 and 7 to 9, so each checked coordinate points to its
    // own slot. For example, top_right[1] is 5.
    for (int i = 0; i < 3; ++i) {
        value.display_area.top_left[i] = 1.0f + i;
        value.display_area.top_right[i] = 4.0f + i;
        value.display_area.bottom_left[i] = 7.0f + i;
    }
    d.service->set_property(PRP_PROPERTY_ENUM_DISPLAY_AREA, value);
    qarel_display_area_t area{};
    ASSERT_EQ(qarel_get_display_area(d.device, &area), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(area.top_left[0], 1.0f);
    EXPECT_EQ(area.top_right[1], 5.0f);
    EXPECT_EQ(area.bottom_left[2], 9.0f);
    const qarel_display_area_t written{{-1, -2, -3}, {-4, -5, -6}, {-7, -8, -9}};
    // The written corners are the negatives, checked on the outgoing set request.
    ASSERT_EQ(qarel_set_display_area(d.device, &written), QAREL_ERROR_NO_ERROR);
    const auto wire = d.sent().back().payload.property_set_request.value.display_area;
    EXPECT_EQ(wire.top_left[0], -1.0f);
    EXPECT_EQ(wire.top_right[1], -5.0f);
    EXPECT_EQ(wire.bottom_left[2], -9.0f);
    EXPECT_EQ(qarel_set_display_area(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_get_display_area(nullptr, &area), QAREL_ERROR_INVALID_PARAMETER);

    qarel_geometry_mounting_t mounting{};
    ASSERT_EQ(qarel_get_geometry_mounting(d.device, &mounting), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(mounting.value, 77u);
    EXPECT_EQ(mounting.extra, 2.5f);
    EXPECT_EQ(mounting.angle_degrees, 30.0f);
    EXPECT_EQ(mounting.offset_before[2], 3.0f);
    EXPECT_EQ(mounting.offset_after[0], 4.0f);
    EXPECT_EQ(qarel_get_geometry_mounting(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    // Even a read of the mounting values is refused inside a callback.
    EXPECT_EQ(d.inside_callback([&] { return qarel_get_geometry_mounting(d.device, &mounting); }),
              QAREL_ERROR_CALLBACK_IN_PROGRESS);

    prp_property_union_t points{};
    points.calibration_stimulus_points.count = 2;
    // Only point 1 is filled; a count of 2 makes it part of the reported points.
    points.calibration_stimulus_points.points[1] = {{1, 2, 3}, 4, {5, 6}, 7, {8, 9}};
    d.service->set_property(PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS, points);
    qarel_calibration_stimulus_points_t got{};
    ASSERT_EQ(qarel_calibration_stimulus_points_get(d.device, &got), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(got.points[1].position[2], 3.0f);
    EXPECT_EQ(got.points[1].value_1, 4u);
    EXPECT_EQ(got.points[1].value_2, 7u);
    EXPECT_EQ(got.points[1].point_2[1], 9.0f);
}

TEST(Config, TextsAreBounded) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.gettable = {8, 18}, .settable = {8, 18}})));
    // stored length, what a get gives back
    const std::pair<size_t, size_t> names[] = {{63, 63}, {64, 63}, {255, 63}};
    for (const auto& [stored, expected] : names) {
        prp_property_union_t value{};
        std::memset(value.device_name.value, 'n', stored);
        d.service->set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, value);
        char name[QAREL_DEVICE_NAME_SIZE + 8];
        // Filling with 'x' first shows where writing stopped, and the byte at
        // QAREL_DEVICE_NAME_SIZE must still be 'x'.
        std::memset(name, 'x', sizeof name);
        ASSERT_EQ(qarel_get_device_name(d.device, name), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(std::string(name), std::string(expected, 'n')) << stored;
        EXPECT_EQ(name[QAREL_DEVICE_NAME_SIZE], 'x');  // nothing written past the buffer
    }
    prp_property_union_t id{};
    std::memset(id.display_id.value, 'd', 256);  // no terminator on the wire
    d.service->set_property(PRP_PROPERTY_ENUM_DISPLAY_ID, id);
    char display[QAREL_DISPLAY_ID_SIZE];
    ASSERT_EQ(qarel_get_display_id(d.device, display), QAREL_ERROR_NO_ERROR);
    // 256 unterminated bytes read back as 255 characters plus a terminator.
    EXPECT_EQ(std::string(display), std::string(255, 'd'));

    // A 64-character name is sent whole.
    ASSERT_EQ(qarel_set_device_name(d.device, std::string(64, 'a').c_str()), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(d.sent().back().payload.property_set_request.value.device_name.value), std::string(64, 'a'));
    // A 300-character display id goes out cut to 255 characters, with a terminator at index 255.
    ASSERT_EQ(qarel_set_display_id(d.device, std::string(300, 'b').c_str()), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(d.sent().back().payload.property_set_request.value.display_id.value, 255),
              std::string(255, 'b'));
    EXPECT_EQ(d.sent().back().payload.property_set_request.value.display_id.value[255], '\0');
    EXPECT_EQ(qarel_set_device_name(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_set_display_id(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_get_device_name(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
}

TEST(Config, OutputFrequency) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.notify = {9, 18}, .gettable = {9}, .settable = {9}, .enumerable = {9}})));
    // A negative frequency is refused before anything is sent, while 0 is accepted and sent as 0.
    EXPECT_EQ(qarel_set_output_frequency(d.device, -1), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.sent().empty());
    ASSERT_EQ(qarel_set_output_frequency(d.device, 0), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(d.sent().size(), 1u);
    EXPECT_EQ(d.sent()[0].payload.property_set_request.value.advanced_gaze_output_frequency.value, 0.0f);
    ASSERT_EQ(qarel_set_output_frequency(d.device, 120), QAREL_ERROR_NO_ERROR);
    float frequency = 0;
    ASSERT_EQ(qarel_get_output_frequency(d.device, &frequency), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(frequency, 120.0f);

    // The listed frequencies must come back in the order the service gives them.
    d.service->set_enumeration({30, 60, 120, 250});
    std::vector<float> listed;
    ASSERT_EQ(qarel_enumerate_output_frequencies(
                  d.device, [](float f, void* self) { static_cast<std::vector<float>*>(self)->push_back(f); }, &listed),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(listed, (std::vector<float>{30, 60, 120, 250}));
    EXPECT_EQ(qarel_enumerate_output_frequencies(d.device, nullptr, nullptr), QAREL_ERROR_INVALID_PARAMETER);

    // A receiver that calls back into the device is refused, not left hanging.
    struct reentry {
        qarel_device_t* device;
        std::vector<qarel_error_t> results;
    } r{d.device, {}};
    // Each of the four reports calls back into the device and must get CALLBACK_IN_PROGRESS, one
    // result per reported frequency.
    ASSERT_EQ(qarel_enumerate_output_frequencies(
                  d.device,
                  [](float, void* self) {
                      auto* x = static_cast<reentry*>(self);
                      float f;
                      x->results.push_back(qarel_get_output_frequency(x->device, &f));
                  },
                  &r),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(r.results, std::vector<qarel_error_t>(4, QAREL_ERROR_CALLBACK_IN_PROGRESS));
    // The flag is gone afterwards.
    EXPECT_EQ(qarel_get_output_frequency(d.device, &frequency), QAREL_ERROR_NO_ERROR);

    struct changes {
        std::vector<float> frequencies;
        std::vector<std::string> ids;
    } c;
    // The frequency and display-id subscriptions share one receiver object, c.
    ASSERT_EQ(qarel_output_frequency_subscribe(
                  d.device, [](float f, void* self) { static_cast<changes*>(self)->frequencies.push_back(f); }, &c),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_display_id_subscribe(
                  d.device, [](const char* id, void* self) { static_cast<changes*>(self)->ids.push_back(id); }, &c),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_display_id_subscribe(d.device, nullptr, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    // A pushed display-id change; its text is filled in after the notification is built.
    prp_message_t change = fake_prp_sample_notification(PRP_PROPERTY_ENUM_DISPLAY_ID, 1);
    std::strcpy(change.payload.property_notification.value.display_id.value, "screen-2");
    ASSERT_NO_FATAL_FAILURE(d.push(change));
    // No frequency change is pushed, yet the first frequency reported must be 120, the value set
    // above. The id list waits for two entries, and the pushed change must be the last.
    ASSERT_TRUE(d.pump_until([&] { return !c.frequencies.empty() && c.ids.size() >= 2; }));
    EXPECT_EQ(c.frequencies[0], 120.0f);
    EXPECT_EQ(c.ids.back(), "screen-2");
    EXPECT_EQ(qarel_output_frequency_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_display_id_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
    // A second unsubscribe finds no subscription.
    EXPECT_EQ(qarel_display_id_unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);

    service_device plain;
    // This device is offered nothing, so enumerating frequencies is refused with NOT_SUPPORTED and
    // nothing is sent.
    ASSERT_NO_FATAL_FAILURE(plain.open(offering({})));
    EXPECT_EQ(qarel_enumerate_output_frequencies(
                  plain.device, [](float, void*) {}, nullptr),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(plain.sent().empty());
}

}  // namespace
