// The data stream modules: their sinks fed client records built by hand on a
// tracker of the fake platform-runtime service, the texts of failed device
// subscriptions, and the one device subscription that gaze and a derived
// user position guide share.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "data_stream_helpers.h"
#include "data_streams.h"
#include "eyetracker.h"
#include "fake_prp_service.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"
#include "subscription.h"

namespace {

struct SdkDataStreams : ::testing::Test {
    sdk_session session;
    fake_device device{"sdk-data", "SN-DATA-1"};
    QarelProEyeTracker* tracker = nullptr;
    stream_errors errors;
    int64_t next_time = 0;

    void SetUp() override {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        ASSERT_TRUE(start_device(device, {PRP_STREAM_ENUM_ADVANCED_GAZE}));
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
    }
    void TearDown() override { qarel_pro_terminate(); }

    // Device times on the device's clock (the host's here), 100 ms apart: the
    // SDK's clock model maps them with a fit that a synchronisation may
    // renew between two samples, and far from the samples it was fitted on
    // a renewed fit could map a later time below an earlier one, which the
    // order checks drop.
    int64_t tick() {
        int64_t now = 0;
        EXPECT_EQ(qarel_pro_get_system_time_stamp(&now), QAREL_PRO_STATUS_OK);
        next_time = std::max(next_time + 100'000, now);
        return next_time;
    }
};

qarel_gaze_data_eye_t valid_eye() {
    qarel_gaze_data_eye_t eye{};
    eye.gaze_origin_user = {1, {1.0f, 2.0f, 3.0f}};
    eye.gaze_origin_trackbox = {1, {0.1f, 0.2f, 0.3f}};
    eye.gaze_point_user = {1, {4.0f, 5.0f, 6.0f}};
    eye.gaze_point_display[0] = 0.25f;
    eye.gaze_point_display[1] = 0.75f;
    eye.scalar_1 = {1, 9.0f};
    eye.pupil_diameter = {1, 3.5f};
    return eye;
}

struct gaze_case {
    const char* name;
    void (*change)(qarel_gaze_data_eye_t& eye);
    int point_validity;  // the five point floats NaN when 0
    float pupil;         // NaN: expect the SDK's NaN
    int pupil_validity;
    int origin_validity;  // the six origin floats NaN when 0
};

TEST_F(SdkDataStreams, GazeSinkConvertsByValidity) {
    recorder<QarelProGazeData> gaze;
    recorder<QarelProUserPositionGuide> guide;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, recorder<QarelProGazeData>::on, &gaze), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_user_position_guide(tracker, recorder<QarelProUserPositionGuide>::on, &guide),
              QAREL_PRO_STATUS_OK);
    // Without a device stream of its own the guide rides on the gaze entry.
    int id = gaze_data_stream_callback_id(tracker);
    ASSERT_NE(id, -1);
    EXPECT_EQ(user_position_guide_stream_callback_id(tracker), -1);
    flush_task_thread(tracker);

    const float nan = std::nanf("");
    const gaze_case cases[] = {
        {"all valid", [](qarel_gaze_data_eye_t&) {}, 1, 3.5f, 1, 1},
        {"pupil -1", [](qarel_gaze_data_eye_t& e) { e.pupil_diameter = {1, -1.0f}; }, 1, nan, 0, 1},
        {"pupil not valid", [](qarel_gaze_data_eye_t& e) { e.pupil_diameter = {0, 2.0f}; }, 1, nan, 0, 1},
        {"pupil 0", [](qarel_gaze_data_eye_t& e) { e.pupil_diameter = {1, 0.0f}; }, 1, 0.0f, 1, 1},
        {"gaze point not valid", [](qarel_gaze_data_eye_t& e) { e.gaze_point_user.validity = 0; }, 0, 3.5f, 1, 1},
        {"origin not valid", [](qarel_gaze_data_eye_t& e) { e.gaze_origin_user.validity = 0; }, 1, 3.5f, 1, 0},
        {"track box validity not looked at", [](qarel_gaze_data_eye_t& e) { e.gaze_origin_trackbox.validity = 0; }, 1,
         3.5f, 1, 1},
    };
    for (const gaze_case& c : cases) {
        SCOPED_TRACE(c.name);
        qarel_gaze_data_t sample{};
        sample.device_time_stamp = tick();
        sample.system_time_stamp = sample.device_time_stamp;
        sample.left = valid_eye();
        c.change(sample.left);
        sample.right = valid_eye();
        size_t before = gaze.size();
        gaze_data_stream_sink(&sample, stream_callback_id_as_user_data(id));
        ASSERT_EQ(gaze.size(), before + 1);
        ASSERT_EQ(guide.size(), before + 1);
        QarelProGazeData g = gaze.last();
        EXPECT_EQ(g.device_time_stamp, sample.device_time_stamp);
        EXPECT_NE(g.system_time_stamp, 0);
        const QarelProEyeData& left = g.left_eye;

        EXPECT_EQ(left.gaze_point.validity, c.point_validity);
        const float point[5] = {left.gaze_point.position_on_display_area.x, left.gaze_point.position_on_display_area.y,
                                left.gaze_point.position_in_user_coordinates.x,
                                left.gaze_point.position_in_user_coordinates.y,
                                left.gaze_point.position_in_user_coordinates.z};
        const float valid_point[5] = {0.25f, 0.75f, 4.0f, 5.0f, 6.0f};
        for (int i = 0; i < 5; ++i) {
            if (c.point_validity == 1) {
                EXPECT_EQ(point[i], valid_point[i]);
            } else {
                EXPECT_TRUE(sdk_nan(point[i])) << i;
            }
        }
        EXPECT_EQ(left.pupil_data.validity, c.pupil_validity);
        if (std::isnan(c.pupil)) {
            EXPECT_TRUE(sdk_nan(left.pupil_data.diameter));
        } else {
            EXPECT_EQ(left.pupil_data.diameter, c.pupil);
        }
        EXPECT_EQ(left.gaze_origin.validity, c.origin_validity);
        const QarelProPoint3D& user = left.gaze_origin.position_in_user_coordinates;
        const QarelProPoint3D& box = left.gaze_origin.position_in_track_box_coordinates;
        const float origin[6] = {user.x, user.y, user.z, box.x, box.y, box.z};
        const float valid_origin[6] = {1.0f, 2.0f, 3.0f, 0.1f, 0.2f, 0.3f};
        for (int i = 0; i < 6; ++i) {
            if (c.origin_validity == 1) {
                EXPECT_EQ(origin[i], valid_origin[i]);
            } else {
                EXPECT_TRUE(sdk_nan(origin[i])) << i;
            }
        }
        // The derived guide: the track box origins, with the client's validity.
        QarelProUserPositionGuide u = guide.last();
        EXPECT_EQ(u.left_user_position_validity, c.origin_validity);
        if (c.origin_validity == 1) {
            EXPECT_EQ(u.left_user_position.x, 0.1f);
            EXPECT_EQ(u.left_user_position.z, 0.3f);
        } else {
            EXPECT_TRUE(sdk_nan(u.left_user_position.x) && sdk_nan(u.left_user_position.y) &&
                        sdk_nan(u.left_user_position.z));
        }
        EXPECT_EQ(u.right_user_position_validity, 1);
        EXPECT_EQ(u.right_user_position.y, 0.2f);
        EXPECT_EQ(g.right_eye.gaze_point.position_in_user_coordinates.z, 6.0f);
    }

    // Out of order: dropped for both kinds.
    qarel_gaze_data_t late{};
    late.device_time_stamp = next_time - 50'000;
    late.system_time_stamp = late.device_time_stamp;
    size_t before = gaze.size();
    gaze_data_stream_sink(&late, stream_callback_id_as_user_data(id));
    EXPECT_EQ(gaze.size(), before);
    EXPECT_EQ(guide.size(), before);
    // An id no tracker holds: dropped.
    late.device_time_stamp = tick();
    gaze_data_stream_sink(&late, stream_callback_id_as_user_data(id + 1000));
    EXPECT_EQ(gaze.size(), before);
}

// Three advanced gaze samples of the device's clock, pushed at once.
void push_gaze(fake_device& device, const std::vector<int64_t>& device_times) {
    fake_prp_push push;
    for (int64_t t : device_times) {
        prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_ADVANCED_GAZE, 1);
        m.payload.stream_package.data.advanced_gaze.timestamp_us = uint64_t(t);
        push.messages.push_back(m);
    }
    device.service->push(push);
    ASSERT_TRUE(device.service->wait_for_pushes());
}

TEST_F(SdkDataStreams, GazeFromTheDeviceReachesGazeAndDerivedGuide) {
    recorder<QarelProGazeData> gaze;
    recorder<QarelProUserPositionGuide> guide;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, recorder<QarelProGazeData>::on, &gaze), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_user_position_guide(tracker, recorder<QarelProUserPositionGuide>::on, &guide),
              QAREL_PRO_STATUS_OK);
    // Once the task thread has made the device subscription, the client takes samples.
    flush_task_thread(tracker);
    ASSERT_EQ(stream_commands(device, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE), 1u);
    // The first samples after the stream start, pushed once.
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {tick(), tick(), tick()}));
    ASSERT_TRUE(wait_until([&] { return gaze.size() == 3 && guide.size() == 3; }))
        << gaze.size() << " gaze, " << guide.size() << " guide, " << device.service->packages_written()
        << " written";
    std::vector<QarelProGazeData> all = gaze.all();
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].device_time_stamp, all[i].device_time_stamp);
    EXPECT_EQ(all.back().device_time_stamp, next_time);
}

// A gaze start the service leaves unanswered past the client's deadline
// while the link stands was not made: the SDK asks again at once, says so
// once where that goes unanswered too and asks again at the next check, and
// gaze comes once a start is answered. The rows run one after the other on
// the one device, each from a fresh subscription.
TEST_F(SdkDataStreams, AGazeStartLeftUnansweredIsAskedAgainUntilGazeComes) {
    const struct {
        const char* name;
        int unanswered;  // starts in a row the service leaves unanswered
        size_t told;     // stream errors of the gaze subscription
    } cases[] = {
        {"once: asked again at once", 1, 0},
        {"twice: asked again at a check", 2, 1},
    };
    // Long enough for the answered requests beside the starts (the
    // connection check's reads), however loaded the machine.
    short_deadlines shorter(2'000'000, prp_client_internal::TIMESYNC_REPLY_WAIT_US);
    terminate_at_exit terminate;
    size_t starts = 0;
    size_t told = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.unanswered; ++i) {
            device.service->push_script({.never = true, .for_command = PRP_COMMAND_ENUM_STREAM_START});
        }
        recorder<QarelProGazeData> gaze;
        ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, recorder<QarelProGazeData>::on, &gaze),
                  QAREL_PRO_STATUS_OK);
        starts += static_cast<size_t>(c.unanswered) + 1;
        ASSERT_TRUE(wait_until([&] {
            return stream_commands(device, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE) == starts;
        })) << stream_commands(device, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE) << " starts";
        flush_task_thread(tracker);
        ASSERT_NO_FATAL_FAILURE(push_gaze(device, {tick(), tick(), tick()}));
        EXPECT_TRUE(wait_until([&] { return gaze.size() == 3; })) << gaze.size() << " gaze";
        told += c.told;
        EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_GAZE_DATA, ""), told);
        ASSERT_EQ(qarel_pro_unsubscribe_from_gaze_data(tracker, recorder<QarelProGazeData>::on), QAREL_PRO_STATUS_OK);
        flush_task_thread(tracker);
    }
    EXPECT_EQ(stream_commands(device, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE), starts);
}

// Another application on the machine connected to the same device (as every
// SDK's discovery does with each local device it lists) takes nothing from
// this one's subscribers.
TEST(SdkDataStreamsShared, FirstSamplesArriveWhileAnotherProcessHoldsTheDevice) {
    fake_device device{"sdk-data-shared", "SN-DATA-2"};
    qarel_api_t* api = nullptr;
    qarel_device_t* held = nullptr;
    other_process other(
        [&] {
            return qarel_api_create(&api, nullptr, nullptr) == QAREL_ERROR_NO_ERROR &&
                   qarel_device_create(api, device.url().c_str(), QAREL_FIELD_OF_USE_ANALYTICAL, &held) ==
                       QAREL_ERROR_NO_ERROR;
        },
        [&] {
            qarel_device_destroy(held);
            qarel_api_destroy(api);
        });
    sdk_session session;
    ASSERT_TRUE(start_device(device, {PRP_STREAM_ENUM_ADVANCED_GAZE}));
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    recorder<QarelProGazeData> gaze;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, recorder<QarelProGazeData>::on, &gaze), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    ASSERT_TRUE(other.run()) << "the other process connects its own device";
    int64_t now = 0;
    ASSERT_EQ(qarel_pro_get_system_time_stamp(&now), QAREL_PRO_STATUS_OK);
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {now, now + 100'000, now + 200'000}));
    ASSERT_TRUE(wait_until([&] { return gaze.size() == 3; })) << gaze.size() << " of 3";
}

// Gaze and a derived guide share one device subscription: whichever kind
// leaves last stops it.
TEST_F(SdkDataStreams, LastOfGazeOrDerivedGuideStopsTheGazeStream) {
    recorder<QarelProGazeData> gaze;
    recorder<QarelProUserPositionGuide> guide;
    terminate_at_exit terminate;
    auto stops = [&] { return stream_commands(device, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_ADVANCED_GAZE); };
    auto starts = [&] {
        return stream_commands(device, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE);
    };
    for (bool gaze_first : {true, false}) {
        SCOPED_TRACE(gaze_first ? "gaze leaves first" : "guide leaves first");
        size_t stopped = stops();
        ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, recorder<QarelProGazeData>::on, &gaze),
                  QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_user_position_guide(tracker, recorder<QarelProUserPositionGuide>::on, &guide),
                  QAREL_PRO_STATUS_OK);
        flush_task_thread(tracker);
        ASSERT_EQ(starts(), stopped + 1);
        if (gaze_first) {
            ASSERT_EQ(qarel_pro_unsubscribe_from_gaze_data(tracker, recorder<QarelProGazeData>::on),
                      QAREL_PRO_STATUS_OK);
        } else {
            ASSERT_EQ(qarel_pro_unsubscribe_from_user_position_guide(tracker, recorder<QarelProUserPositionGuide>::on),
                      QAREL_PRO_STATUS_OK);
        }
        flush_task_thread(tracker);
        EXPECT_EQ(stops(), stopped);
        EXPECT_TRUE(has_subscriptions(tracker));
        if (gaze_first) {
            ASSERT_EQ(qarel_pro_unsubscribe_from_user_position_guide(tracker, recorder<QarelProUserPositionGuide>::on),
                      QAREL_PRO_STATUS_OK);
        } else {
            ASSERT_EQ(qarel_pro_unsubscribe_from_gaze_data(tracker, recorder<QarelProGazeData>::on),
                      QAREL_PRO_STATUS_OK);
        }
        flush_task_thread(tracker);
        EXPECT_EQ(stops(), stopped + 1);
        EXPECT_FALSE(has_subscriptions(tracker));
        EXPECT_EQ(gaze_data_stream_callback_id(tracker), -1);
    }
}

// A device with a user position guide stream of its own serves the guide.
TEST(SdkUserPositionGuide, DeviceStreamServesTheGuide) {
    sdk_session session;
    fake_device device{"sdk-guide", "SN-GUIDE-1"};
    ASSERT_TRUE(start_device(device, {PRP_STREAM_ENUM_ADVANCED_GAZE}, true));
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(eyetracker_get_user_position_guide_stream_support(tracker), 1);
    recorder<QarelProUserPositionGuide> guide;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_user_position_guide(tracker, recorder<QarelProUserPositionGuide>::on, &guide),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(gaze_data_stream_callback_id(tracker), -1);
    int id = user_position_guide_stream_callback_id(tracker);
    ASSERT_NE(id, -1);
    flush_task_thread(tracker);
    EXPECT_EQ(compound_stream_commands(device, PRP_COMMAND_ENUM_COMPOUND_STREAM_START,
                                       PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ),
              1u);
    qarel_user_position_guide_t sample{};
    sample.left = {1, {0.4f, 0.5f, 0.6f}};
    sample.right = {0, {0.0f, 0.0f, 0.0f}};
    user_position_guide_stream_sink(&sample, stream_callback_id_as_user_data(id));
    ASSERT_EQ(guide.size(), 1u);
    QarelProUserPositionGuide g = guide.last();
    EXPECT_EQ(g.left_user_position_validity, 1);
    EXPECT_EQ(g.left_user_position.y, 0.5f);
    EXPECT_EQ(g.right_user_position_validity, 0);
    EXPECT_TRUE(sdk_nan(g.right_user_position.x) && sdk_nan(g.right_user_position.y) &&
                sdk_nan(g.right_user_position.z));
    ASSERT_EQ(qarel_pro_unsubscribe_from_user_position_guide(tracker, recorder<QarelProUserPositionGuide>::on),
              QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    EXPECT_EQ(compound_stream_commands(device, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP,
                                       PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ),
              1u);
    EXPECT_FALSE(has_subscriptions(tracker));
}

std::atomic<int> released_user_data{0};
void count_release(void* user_data) {
    if (user_data != nullptr) released_user_data++;
}
void registered_key() {}

TEST_F(SdkDataStreams, FullFormRegistersUnderTheMetaFunction) {
    recorder<QarelProGazeData> gaze;
    terminate_at_exit terminate;
    released_user_data = 0;
    QarelProSubscriptionMetaData meta{registered_key, count_release};
    EXPECT_EQ(qarel_pro_subscribe_to_gaze_data_full(tracker, recorder<QarelProGazeData>::on, nullptr, &meta),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data_full(tracker, recorder<QarelProGazeData>::on, &gaze, &meta),
              QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    qarel_gaze_data_t sample{};
    sample.device_time_stamp = tick();
    sample.system_time_stamp = sample.device_time_stamp;
    gaze_data_stream_sink(&sample, stream_callback_id_as_user_data(gaze_data_stream_callback_id(tracker)));
    EXPECT_EQ(gaze.size(), 1u);  // the user's function is the one called
    // Unsubscribing the user's function finds nothing; the key does.
    ASSERT_EQ(qarel_pro_unsubscribe_from_gaze_data(tracker, recorder<QarelProGazeData>::on), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(released_user_data, 0);
    ASSERT_EQ(qarel_pro_unsubscribe_from_gaze_data(tracker, reinterpret_cast<QarelProGazeDataCallback>(registered_key)),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(released_user_data, 1);
    EXPECT_EQ(qarel_pro_subscribe_to_gaze_data_full(tracker, nullptr, nullptr, nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
}

struct hmd_case {
    const char* name;
    void (*change)(qarel_wearable_advanced_eye_t& eye);
    int direction, origin, pupil, position;  // expected validities; NaN floats where 0
};

TEST_F(SdkDataStreams, HmdGroupsEachFollowTheirOwnValidity) {
    recorder<QarelProHMDGazeData> hmd;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_hmd_gaze_data(tracker, recorder<QarelProHMDGazeData>::on, &hmd),
              QAREL_PRO_STATUS_OK);
    int id = hmd_gaze_data_stream_callback_id(tracker);
    flush_task_thread(tracker);
    // This device has no wearable stream: the failure is the module's own.
    ASSERT_TRUE(wait_until([&] {
        return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_HMD_GAZE_DATA, "Failed to subscribe to HMD gaze data.");
    }));
    const hmd_case cases[] = {
        {"all valid", [](qarel_wearable_advanced_eye_t&) {}, 1, 1, 1, 1},
        {"direction", [](qarel_wearable_advanced_eye_t& e) { e.vector_2.validity = 0; }, 0, 1, 1, 1},
        {"origin", [](qarel_wearable_advanced_eye_t& e) { e.vector_1.validity = 0; }, 1, 0, 1, 1},
        {"pupil diameter", [](qarel_wearable_advanced_eye_t& e) { e.scalar.validity = 0; }, 1, 1, 0, 1},
        {"pupil position", [](qarel_wearable_advanced_eye_t& e) { e.point_1.validity = 0; }, 1, 1, 1, 0},
    };
    for (const hmd_case& c : cases) {
        SCOPED_TRACE(c.name);
        qarel_wearable_advanced_data_t sample{};
        sample.device_time_stamp = tick();
        sample.system_time_stamp = sample.device_time_stamp;
        qarel_wearable_advanced_eye_t eye{};
        eye.vector_1 = {1, {1.0f, 2.0f, 3.0f}};
        eye.vector_2 = {1, {0.0f, 0.6f, 0.8f}};
        eye.scalar = {1, 4.5f};
        eye.point_1 = {1, {0.3f, 0.4f}};
        eye.point_2 = {1, {9.0f, 9.0f}};
        sample.right = eye;
        c.change(eye);
        sample.left = eye;
        size_t before = hmd.size();
        hmd_gaze_data_stream_sink(&sample, stream_callback_id_as_user_data(id));
        ASSERT_EQ(hmd.size(), before + 1);
        const QarelProHMDEyeData left = hmd.last().left_eye;
        EXPECT_EQ(left.gaze_direction_validity, c.direction);
        EXPECT_EQ(left.gaze_origin_validity, c.origin);
        EXPECT_EQ(left.pupil_validity, c.pupil);
        EXPECT_EQ(left.pupil_position_validity, c.position);
        EXPECT_EQ(c.direction ? left.gaze_direction_unit_vector.y == 0.6f : sdk_nan(left.gaze_direction_unit_vector.y),
                  true);
        EXPECT_EQ(c.origin ? left.gaze_origin_position_in_hmd_coordinates.z == 3.0f
                           : sdk_nan(left.gaze_origin_position_in_hmd_coordinates.z),
                  true);
        EXPECT_EQ(c.pupil ? left.pupil_diameter == 4.5f : sdk_nan(left.pupil_diameter), true);
        EXPECT_EQ(c.position ? left.pupil_position_in_tracking_area.x == 0.3f
                             : sdk_nan(left.pupil_position_in_tracking_area.x),
                  true);
        EXPECT_EQ(hmd.last().right_eye.pupil_diameter, 4.5f);
    }
}

TEST_F(SdkDataStreams, EyeOpennessFailureAndSink) {
    recorder<QarelProEyeOpennessData> openness;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_eye_openness(tracker, recorder<QarelProEyeOpennessData>::on, &openness),
              QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until(
        [&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_GAZE_DATA, "Failed to subscribe to eye openness."); }));
    ASSERT_TRUE(log_recorder::wait_for("Failed to subscribe to eye openness for eye tracker " + device.url() +
                                       " (SN-DATA-1) Error: QAREL_PRO_STATUS_OL_NOT_SUPPORTED"));
    // Still recorded: the sink serves it.
    qarel_absolute_eye_openness_t sample{};
    sample.device_time_stamp = tick();
    sample.system_time_stamp = sample.device_time_stamp;
    sample.left = {1, 0.5f};
    sample.right = {0, 0.7f};
    eye_openness_stream_sink(&sample, stream_callback_id_as_user_data(eye_openness_stream_callback_id(tracker)));
    ASSERT_EQ(openness.size(), 1u);
    QarelProEyeOpennessData o = openness.last();
    EXPECT_EQ(o.device_time_stamp, sample.device_time_stamp);
    EXPECT_EQ(o.left_eye_validity, 1);
    EXPECT_EQ(o.left_eye_openness_value, 0.5f);
    EXPECT_EQ(o.right_eye_validity, 0);
    EXPECT_TRUE(sdk_nan(o.right_eye_openness_value));
}

TEST_F(SdkDataStreams, ExternalSignalChangeTypes) {
    recorder<QarelProNotification> notifications;
    recorder<QarelProExternalSignalData> signal;
    terminate_at_exit terminate;
    // Subscribed before the external signal module's own listener, so the
    // module has seen a notification by the time this recorder has.
    ASSERT_EQ(qarel_pro_subscribe_to_notifications(tracker, recorder<QarelProNotification>::on, &notifications),
              QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_external_signal_data(tracker, recorder<QarelProExternalSignalData>::on, &signal),
              QAREL_PRO_STATUS_OK);
    // A platform-runtime device has no sync port.
    ASSERT_TRUE(wait_until([&] {
        return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EXTERNAL_SIGNAL,
                          "Failed to subscribe to external signal.");
    }));
    int id = external_signal_stream_callback_id(tracker);
    auto feed = [&](uint32_t value) {
        int64_t t = tick();
        external_signal_stream_sink(value, t, t, stream_callback_id_as_user_data(id));
        return signal.last();
    };
    QarelProExternalSignalData first = feed(5);
    EXPECT_EQ(first.change_type, QAREL_PRO_EXTERNAL_SIGNAL_INITIAL_VALUE);
    EXPECT_EQ(first.value, 5u);
    EXPECT_EQ(first.device_time_stamp, next_time);
    EXPECT_EQ(feed(6).change_type, QAREL_PRO_EXTERNAL_SIGNAL_VALUE_CHANGED);

    // The device goes away and comes back at a lookup.
    device.stop();
    ASSERT_TRUE(wait_until([&] {
        for (const QarelProNotification& n : notifications.all()) {
            if (n.notification_type == QAREL_PRO_NOTIFICATION_CONNECTION_LOST) return true;
        }
        return false;
    }));
    ASSERT_TRUE(wait_until([&] { return eyetracker_get_status(tracker) == QAREL_PRO_STATUS_OL_CONNECTION_FAILED; }));
    flush_task_thread(tracker);
    ASSERT_TRUE(start_device(device, {PRP_STREAM_ENUM_ADVANCED_GAZE}));
    QarelProEyeTracker* again = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &again), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] {
        for (const QarelProNotification& n : notifications.all()) {
            if (n.notification_type == QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED) return true;
        }
        return false;
    }));
    EXPECT_EQ(feed(7).change_type, QAREL_PRO_EXTERNAL_SIGNAL_CONNECTION_RESTORED);
    EXPECT_EQ(feed(8).change_type, QAREL_PRO_EXTERNAL_SIGNAL_VALUE_CHANGED);

    // The last subscriber takes the module's notification listener with it.
    ASSERT_EQ(qarel_pro_unsubscribe_from_external_signal_data(tracker, recorder<QarelProExternalSignalData>::on),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(external_signal_stream_callback_id(tracker), -1);
    ASSERT_EQ(qarel_pro_unsubscribe_from_notifications(tracker, recorder<QarelProNotification>::on),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(notification_stream_callback_id(tracker), -1);
}

// The record's task thread held from inside a task, so that only the stream
// pump can find a loss, and a lookup made from another thread meanwhile;
// released and joined however the test leaves (declared after the test's
// terminate_at_exit, which needs the task thread).
struct held_task_thread {
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::atomic<int> answer{-1};
    std::thread lookup;

    static QarelProStatus run(void* self) {
        auto* held = static_cast<held_task_thread*>(self);
        held->holding = true;
        while (!held->released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return QAREL_PRO_STATUS_OK;
    }
    // Gaze subscribed beforehand, so a pump runs: holds the task thread,
    // stops the device and waits for the pump to find the loss.
    bool lose(QarelProEyeTracker* tracker, fake_device& device) {
        flush_task_thread(tracker);
        if (eyetracker_call_no_context(tracker, run, this, 0) != QAREL_PRO_STATUS_OK) return false;
        if (!wait_until([&] { return holding.load(); })) return false;
        device.stop();
        return wait_until([&] { return eyetracker_get_status(tracker) == QAREL_PRO_STATUS_OL_CONNECTION_FAILED; });
    }
    // True once the lookup has asked for a fresh attempt.
    bool look_up(QarelProEyeTracker* tracker, const std::string& url) {
        lookup = std::thread([this, url] {
            QarelProEyeTracker* again = nullptr;
            answer = qarel_pro_get_eyetracker(url.c_str(), &again);
        });
        return wait_until([&] { return eyetracker_get_status(tracker) == QAREL_PRO_STATUS_UNINITIALIZED; });
    }
    void release() {
        released = true;
        if (lookup.joinable()) lookup.join();
    }
    ~held_task_thread() { release(); }
};

// Until the task thread gets to a lost connection, the stream pump keeps
// finding the loss. A lookup made once the device is back asks for a fresh
// attempt, and that attempt answers it, not the pump's next finding, on a new
// connection rather than the one found lost.
TEST_F(SdkDataStreams, ALookupAfterALossIsAnsweredByAFreshAttempt) {
    recorder<QarelProGazeData> gaze;
    terminate_at_exit terminate;
    held_task_thread held;
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, recorder<QarelProGazeData>::on, &gaze), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(held.lose(tracker, device));
    ASSERT_TRUE(start_device(device, {PRP_STREAM_ENUM_ADVANCED_GAZE}));
    ASSERT_TRUE(held.look_up(tracker, device.url()));
    const std::string pump_finding = "in function \"qarel_device_process_callbacks\"";
    size_t findings = log_recorder::count(pump_finding);
    bool pump_went_on = log_recorder::wait_for(pump_finding, findings + 2);
    EXPECT_EQ(held.answer.load(), -1);
    held.release();
    EXPECT_TRUE(pump_went_on);
    EXPECT_EQ(held.answer.load(), QAREL_PRO_STATUS_OK);
    // On a connection of its own, with the gaze stream started again.
    EXPECT_EQ(stream_commands(device, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_ADVANCED_GAZE), 1u);
}

// A loss that only the stream pump found, with a lookup asking for a fresh
// attempt before any check ran: when that attempt fails, the loss is still
// reported once, not taken for a first connection that failed.
TEST_F(SdkDataStreams, ALossFoundByThePumpAloneIsReportedWhenTheLookupFails) {
    recorder<QarelProGazeData> gaze;
    recorder<QarelProNotification> notifications;
    terminate_at_exit terminate;
    held_task_thread held;
    ASSERT_EQ(qarel_pro_subscribe_to_notifications(tracker, recorder<QarelProNotification>::on, &notifications),
              QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, recorder<QarelProGazeData>::on, &gaze), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(held.lose(tracker, device));
    ASSERT_TRUE(held.look_up(tracker, device.url()));
    held.release();
    EXPECT_EQ(held.answer.load(), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
    const std::string lost = "Connection to eye tracker lost " + device.url();
    EXPECT_TRUE(log_recorder::wait_for(lost));
    EXPECT_TRUE(wait_until([&] {
        for (const QarelProNotification& n : notifications.all()) {
            if (n.notification_type == QAREL_PRO_NOTIFICATION_CONNECTION_LOST) return true;
        }
        return false;
    }));
    EXPECT_EQ(log_recorder::count("Failed to connect to " + device.url()), 0u);
    EXPECT_EQ(log_recorder::count(lost), 1u);
}

struct notification_case {
    const char* name;
    qarel_notification_type_t type;
    uint32_t value;  // state or unsigned value
    int expected;    // -1: not delivered
};

qarel_notification_t client_notification(qarel_notification_type_t type, uint32_t value) {
    qarel_notification_t n{};
    n.type = type;
    n.value.uint_value = value;
    return n;
}

qarel_notification_t display_area_notification(float top_left_y) {
    qarel_notification_t n{};
    n.type = QAREL_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED;
    n.value_type = QAREL_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA;
    const float corners[9] = {0, top_left_y, 0, 20, 10, 0, 0, 0, 0};  // top left, top right, bottom left
    std::memcpy(&n.value.display_area, corners, sizeof corners);
    return n;
}

TEST_F(SdkDataStreams, NotificationConversionTable) {
    recorder<QarelProNotification> notifications;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_notifications(tracker, recorder<QarelProNotification>::on, &notifications),
              QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    int id = notification_stream_callback_id(tracker);
    ASSERT_EQ(eyetracker_running_protocol(tracker), EYETRACKER_PROTOCOL_PRP);
    auto feed = [&](const qarel_notification_t& n) {
        size_t before = notifications.size();
        notification_stream_sink(&n, stream_callback_id_as_user_data(id));
        return notifications.size() - before;
    };

    const notification_case cases[] = {
        {"calibration state 1", QAREL_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED, 1,
         QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_ENTERED},
        {"calibration state 0", QAREL_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED, 0,
         QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_LEFT},
        {"exclusive mode", QAREL_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED, 1, -1},
        {"track box", QAREL_NOTIFICATION_TYPE_TRACK_BOX_CHANGED, 0, QAREL_PRO_NOTIFICATION_TRACK_BOX_CHANGED},
        {"power save", QAREL_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED, 1, -1},
        {"device paused", QAREL_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED, 1, -1},
        {"calibration id", QAREL_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED, 77,
         QAREL_PRO_NOTIFICATION_CALIBRATION_CHANGED},
        {"calibration id again", QAREL_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED, 77, -1},
        {"enabled eye", QAREL_NOTIFICATION_TYPE_ENABLED_EYE_CHANGED, 2, -1},
        {"eye tracking mode", QAREL_NOTIFICATION_TYPE_EYE_TRACKING_MODE_CHANGED, 0,
         QAREL_PRO_NOTIFICATION_EYE_TRACKING_MODE_CHANGED},
        {"type 7", static_cast<qarel_notification_type_t>(7), 0, -1},
    };
    for (const notification_case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t delivered = feed(client_notification(c.type, c.value));
        ASSERT_EQ(delivered, c.expected < 0 ? 0u : 1u);
        if (c.expected < 0) continue;
        QarelProNotification n = notifications.last();
        EXPECT_EQ(n.notification_type, c.expected);
        EXPECT_NE(n.system_time_stamp, 0);
    }
    // "enabled eye" (9) is no type the SDK knows either: two lines in all.
    ASSERT_TRUE(log_recorder::wait_for("Unknown notification type (7) received from ostrel!"));
    ASSERT_TRUE(log_recorder::wait_for("Unknown notification type (9) received from ostrel!"));
    EXPECT_EQ(log_recorder::count("Unknown notification type (7) received from ostrel!"), 1u);

    qarel_notification_t frequency{};
    frequency.type = QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED;
    frequency.value.float_value = 60.0f;
    ASSERT_EQ(feed(frequency), 1u);
    EXPECT_EQ(notifications.last().notification_type, QAREL_PRO_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED);
    EXPECT_EQ(notifications.last().value.output_frequency, 60.0f);

    for (auto [type, expected] : {std::pair{QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED, QAREL_PRO_NOTIFICATION_DEVICE_FAULTS},
                                  std::pair{QAREL_NOTIFICATION_TYPE_WARNINGS_CHANGED,
                                            QAREL_PRO_NOTIFICATION_DEVICE_WARNINGS}}) {
        qarel_notification_t text{};
        text.type = type;
        std::memset(text.value.string, 'w', sizeof text.value.string - 1);
        ASSERT_EQ(feed(text), 1u);
        QarelProNotification n = notifications.last();
        EXPECT_EQ(n.notification_type, expected);
        EXPECT_EQ(std::strlen(n.value.text), 511u);
    }

    // Display area: the three corners with the derived size and fourth corner.
    ASSERT_EQ(feed(display_area_notification(10)), 1u);
    QarelProDisplayArea area = notifications.last().value.display_area;
    EXPECT_EQ(notifications.last().notification_type, QAREL_PRO_NOTIFICATION_DISPLAY_AREA_CHANGED);
    EXPECT_EQ(area.height, 10.0f);
    EXPECT_EQ(area.width, 20.0f);
    EXPECT_EQ(area.bottom_right.x, 20.0f);
    EXPECT_EQ(area.bottom_right.y, 0.0f);
    EXPECT_EQ(area.bottom_right.z, 0.0f);
    EXPECT_EQ(area.top_right.x, 20.0f);
    EXPECT_EQ(area.bottom_left.y, 0.0f);
    // Equal corners once more: nothing new on a "prp" tracker, twice on a "qtp" one.
    EXPECT_EQ(feed(display_area_notification(10)), 0u);
    EXPECT_EQ(feed(display_area_notification(11)), 1u);
    set_protocol(tracker, EYETRACKER_PROTOCOL_QTP);
    EXPECT_EQ(feed(display_area_notification(11)), 1u);
    EXPECT_EQ(feed(display_area_notification(11)), 1u);
    EXPECT_EQ(feed(client_notification(QAREL_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED, 77)), 1u);
    set_protocol(tracker, EYETRACKER_PROTOCOL_PRP);

    // What the SDK raises itself comes through the execution context, stamped.
    QarelProNotification raised{};
    raised.notification_type = QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_ENTERED;
    size_t before = notifications.size();
    report_notification(tracker, raised);
    ASSERT_TRUE(wait_until([&] { return notifications.size() == before + 1; }));
    EXPECT_EQ(notifications.last().notification_type, QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_ENTERED);
    EXPECT_NE(notifications.last().system_time_stamp, 0);

    // The last subscriber gone, SDK notifications find no callback of the id.
    ASSERT_EQ(qarel_pro_unsubscribe_from_notifications(tracker, recorder<QarelProNotification>::on),
              QAREL_PRO_STATUS_OK);
    report_notification(tracker, raised);
    flush_task_thread(tracker);
    EXPECT_EQ(notifications.size(), before + 1);
}

TEST_F(SdkDataStreams, SubscriptionArgumentsAreChecked) {
    EXPECT_EQ(qarel_pro_subscribe_to_notifications(tracker, nullptr, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_subscribe_to_external_signal_data(nullptr, recorder<QarelProExternalSignalData>::on, nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_subscribe_to_eye_image_as_gif(tracker, nullptr, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_unsubscribe_from_user_position_guide(tracker, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(has_subscriptions(tracker));
    qarel_pro_terminate();
    EXPECT_EQ(qarel_pro_subscribe_to_hmd_gaze_data(tracker, recorder<QarelProHMDGazeData>::on, nullptr),
              QAREL_PRO_STATUS_NOT_INITIALIZED);
}

}  // namespace
