// The module's rings, pump, stream results, device set-up and reconnection
// over the fakes of the tracker and services clients: every result a
// client can give, rows handed to the callbacks by script.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_api.h"
#include "fake_services_client.h"
#include "fake_tracker_client.h"
#include "platmod_qtp.h"

namespace {

void ignore_log(void*, int32_t, const char*) {}

struct counting_allocator {
    int live = 0;
    bool fail = false;
    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<counting_allocator*>(user);
        if (self->fail) return nullptr;
        ++self->live;
        return std::malloc(size);
    }
    static void release(void* user, void* block) {
        if (block != nullptr) --static_cast<counting_allocator*>(user)->live;
        std::free(block);
    }
};

tracker_stream_type_t stream_type(tracker_stream_id_t id) {
    tracker_stream_type_t t{};
    t.stream_id = id;
    return t;
}

// Every subscriber of the pump writes its name here, in call order.
std::vector<std::string> delivered;

template <typename Record>
void note(const Record*, void* name) {
    delivered.push_back(static_cast<const char*>(name));
}

struct fake_pump : ::testing::Test {
    test_api api;
    counting_allocator allocator;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;

    void SetUp() override {
        fake_tracker::reset();
        fake_services::reset();
        delivered.clear();
        const platmod_create_config_t config{api.get(), &allocator, counting_allocator::alloc, counting_allocator::release,
                                             "qarel-qtp://fake", "device-22", memory, PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        fake_tracker::script(tracker_enumerate_stream_types,
                             fake_tracker::items({fake_tracker::bytes(stream_type(TRACKER_STREAM_ID_GAZE)),
                                                  fake_tracker::bytes(stream_type(TRACKER_STREAM_ID_WEARABLE)),
                                                  fake_tracker::bytes(stream_type(TRACKER_STREAM_ID_CUSTOM)),
                                                  fake_tracker::bytes(stream_type(TRACKER_STREAM_ID_IMAGE_COLLECTION))}));
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
        ASSERT_TRUE(platmod->services_connected);
        tracker = platmod->tracker;
    }
    void TearDown() override {
        platmod_stop(platmod);
        platmod_destroy(platmod);
        std::free(memory);
        EXPECT_EQ(allocator.live, 0);
    }
    tracker_t* tracker = nullptr;

    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
    void run(const fake_tracker::action_t& action) { fake_tracker::run(tracker, action); }
    size_t live_custom_entries() {
        const auto& ring = platmod->rings.custom;
        return (ring.write + 5 - ring.read) % 5;
    }
};

// A start met by a lost link counts as made (the set-up after the
// reconnection starts the stream again); one left unanswered while the link
// stands was not made, and fails as refused without a stop.
TEST_F(fake_pump, GazeStartResultsAndTheReferenceTheyLeave) {
    const struct {
        const char* name;
        tracker_error_t start;
        bool link_lost;
        platmod_error_t result;
        int references;
        size_t reports;  // stream-status reports the subscribe sent
    } rows[] = {
        {"made", TRACKER_ERROR_NO_ERROR, false, PLATMOD_ERROR_NO_ERROR, 1, 1},
        {"lost link", TRACKER_ERROR_CONNECTION_FAILED, true, PLATMOD_ERROR_NO_ERROR, 1, 0},
        {"unanswered, then the link found lost", TRACKER_ERROR_FIRMWARE_NO_RESPONSE, true, PLATMOD_ERROR_NO_ERROR, 1,
         0},
        {"unanswered, the link standing", TRACKER_ERROR_FIRMWARE_NO_RESPONSE, false, PLATMOD_ERROR_OPERATION_FAILED,
         0, 0},
        {"not supported", TRACKER_ERROR_NOT_SUPPORTED, false, PLATMOD_ERROR_NOT_SUPPORTED, 0, 0},
        {"too many", TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, false, PLATMOD_ERROR_OPERATION_FAILED, 0, 0},
        {"refused", TRACKER_ERROR_OPERATION_FAILED, false, PLATMOD_ERROR_INTERNAL, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platmod_stream_gaze_point_unsubscribe(platmod, 0);
        fake_tracker::reset();
        fake_services::reset();
        fake_tracker::set_link_lost(row.link_lost);
        fake_tracker::script(tracker_gaze_start, fake_tracker::fails(row.start));
        EXPECT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>,
                                                      const_cast<char*>("gaze point")),
                  row.result);
        EXPECT_EQ(platmod->gaze_references, row.references);
        EXPECT_EQ(fake_services::count(services_post_stream_status), row.reports);
        EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_GAZE_POINT].callback != nullptr, row.result == 0);
        EXPECT_EQ(fake_tracker::count(tracker_gaze_stop), 0u);
        // The next subscriber starts the stream only when no reference is left.
        fake_tracker::reset();
        ASSERT_EQ(platmod_stream_gaze_origin_subscribe(platmod, 0, note<platmod_stream_gaze_origin_t>,
                                                       const_cast<char*>("gaze origin")),
                  0);
        EXPECT_EQ(fake_tracker::count(tracker_gaze_start), row.references == 0 ? 1u : 0u);
        EXPECT_EQ(platmod_stream_gaze_origin_unsubscribe(platmod, 0), 0);
    }
}

TEST_F(fake_pump, StopResultsOfTheLastUnsubscribe) {
    const struct {
        tracker_error_t stop;
        platmod_error_t result;
    } rows[] = {
        {TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
        {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_NO_ERROR},
        {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_NO_ERROR},
        {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
        {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_INTERNAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stop);
        ASSERT_EQ(platmod_stream_eye_position_normalized_subscribe(
                      platmod, 0, note<platmod_stream_eye_position_normalized_t>, const_cast<char*>("eye")),
                  0);
        fake_tracker::reset();
        fake_services::reset();
        fake_tracker::script(tracker_gaze_stop, fake_tracker::fails(row.stop));
        EXPECT_EQ(platmod_stream_eye_position_normalized_unsubscribe(platmod, 0), row.result);
        EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_EYE_POSITION_NORMALIZED].callback, nullptr);
        // Stopped 3 is reported whatever the device said.
        const auto reports = fake_services::calls_of(services_post_stream_status);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].input_as<int32_t>(0), 0);
        EXPECT_EQ(reports[0].input_as<int32_t>(4), 1);
        EXPECT_EQ(reports[0].input_as<uint32_t>(8), OXSP_STREAM_EYE_POSITION_NORMALIZED);
    }
}

TEST_F(fake_pump, RefusedStreamsReturnThreeLoggedOrNot) {
    auto lines = [&] { return error_lines().size(); };
    size_t before = lines();
    EXPECT_EQ(platmod_stream_multiple_faces_subscribe(platmod, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_wearable_image_unsubscribe(platmod, 0), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_compound_stream_user_position_guide_subscribe(platmod, 0, nullptr, nullptr),
              PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(lines(), before + 3);
    before = lines();
    EXPECT_EQ(platmod_stream_device_log_subscribe(platmod, 0, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_compound_stream_wearable_advanced_subscribe(platmod, 0, nullptr, nullptr),
              PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(platmod_stream_remote_gaze_point_responsive_combined_unsubscribe(platmod, 0),
              PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(lines(), before);
    // Diagnostics image unsubscribe without a subscriber is the one that says so.
    EXPECT_EQ(platmod_stream_diagnostics_image_unsubscribe(platmod, 0), PLATMOD_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(platmod_stream_custom_subscribe(platmod, 0, 1, nullptr, nullptr), PLATMOD_ERROR_NOT_SUPPORTED);
}

// A start that reached no service (2) or went unanswered (11) fails with 7
// and leaves the slot empty; the first also loses the link. 8 is a success
// without a report.
TEST_F(fake_pump, HeadPoseResultsAndReports) {
    const struct {
        services_error_t start;
        platmod_error_t result;
        size_t reports;
        bool link_lost;
    } rows[] = {
        {SERVICES_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, 1, false},
        {SERVICES_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED, 0, true},
        {SERVICES_ERROR_ALREADY_SUBSCRIBED, PLATMOD_ERROR_NO_ERROR, 0, false},
        {SERVICES_ERROR_TIMED_OUT, PLATMOD_ERROR_CONNECTION_FAILED, 0, false},
        {SERVICES_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED, 0, false},
        {SERVICES_ERROR_BUFFER_TOO_SMALL, PLATMOD_ERROR_NOT_AVAILABLE, 0, false},
        {SERVICES_ERROR_INTERNAL, PLATMOD_ERROR_INTERNAL, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.start);
        platmod_stream_head_pose_unsubscribe(platmod, 0);
        fake_services::reset();
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        platmod->services_connected = true;
        fake_services::script(services_headpose_start, fake_services::fails(row.start));
        EXPECT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, note<platmod_stream_head_pose_t>,
                                                     const_cast<char*>("head pose")),
                  row.result);
        EXPECT_EQ(platmod_slot_held(platmod, PLATMOD_SLOT_HEAD_POSE), row.result == PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(fake_services::count(services_post_stream_status), row.reports);
        EXPECT_EQ(platmod->services_connected, !row.link_lost);
        EXPECT_EQ(fake_services::count(services_close_channels), row.link_lost ? 1u : 0u);
    }
    // Without the services link: 3 before any request.
    platmod_stream_head_pose_unsubscribe(platmod, 0);
    fake_services::reset();
    platmod->services_connected = false;
    EXPECT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, note<platmod_stream_head_pose_t>, nullptr),
              PLATMOD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(fake_services::count(services_headpose_start), 0u);
    platmod->services_connected = true;
}

TEST_F(fake_pump, EveryRingDrainsInThePumpOrder) {
    auto tag = [](const char* name) { return const_cast<char*>(name); };
    // The set-up's presence entry goes first, before any subscriber.
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_stream_diagnostics_image_subscribe(platmod, 0, note<platmod_stream_diagnostics_image_t>,
                                                         tag("diagnostics image")),
              0);
    ASSERT_EQ(platmod_stream_image_collection_subscribe(platmod, 0, note<platmod_stream_image_collection_t>,
                                                        tag("image collection")),
              0);
    ASSERT_EQ(platmod_stream_custom_subscribe(platmod, 0, 0, note<platmod_stream_custom_t>, tag("custom")), 0);
    ASSERT_EQ(platmod_compound_stream_wearable_subscribe(platmod, 0, note<platmod_compound_stream_wearable_t>,
                                                         tag("wearable")),
              0);
    ASSERT_EQ(platmod_stream_user_presence_subscribe(platmod, 0, note<platmod_stream_user_presence_t>,
                                                     tag("presence")),
              0);
    ASSERT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, note<platmod_stream_head_pose_t>, tag("head pose")), 0);
    ASSERT_EQ(platmod_stream_absolute_eye_openness_subscribe(platmod, 0,
                                                             note<platmod_stream_absolute_eye_openness_t>,
                                                             tag("eye openness")),
              0);
    ASSERT_EQ(platmod_stream_advanced_gaze_subscribe(platmod, 0, note<platmod_stream_advanced_gaze_t>,
                                                     tag("advanced gaze")),
              0);
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>, tag("gaze point")),
              0);
    ASSERT_EQ(delivered, std::vector<std::string>{"presence"});  // {0, 0} at once
    delivered.clear();

    // Queued in the reverse of the pump's order.
    tracker_diagnostics_image_t diagnostics{};
    diagnostics.data_size = 4;
    run(fake_tracker::diagnostics_image(diagnostics, {1, 2, 3, 4}));
    tracker_image_collection_t collection{};
    collection.data_size = 3;
    run(fake_tracker::image_collection(collection, {5, 6, 7}));
    run(fake_tracker::custom({8, 9}));
    run(fake_tracker::wearable(tracker_wearable_data_t{}));
    run(fake_tracker::presence(tracker_presence_data_t{10, 2}));
    fake_services::run(&platmod->services, fake_services::head_pose(oxsp_op_subscription_headpose_t{}), platmod);
    tracker_gaze_data_t gaze{};
    gaze.timestamp_us = 20;
    run(fake_tracker::gaze(gaze));
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(delivered, (std::vector<std::string>{"gaze point", "advanced gaze", "eye openness", "head pose",
                                                   "presence", "wearable", "custom", "image collection",
                                                   "diagnostics image"}));
    EXPECT_EQ(platmod_data_in_buffer(platmod), 0);
    // The payload copies went back after their callbacks; the pixel buffer stays.
    EXPECT_EQ(allocator.live, 1);
}

TEST_F(fake_pump, OneNotificationIsDataInTheBuffer) {
    EXPECT_EQ(platmod_data_in_buffer(platmod), 1);  // the set-up's presence entry
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_data_in_buffer(platmod), 0);
    run(fake_tracker::notification(tracker_notification_t{}));
    EXPECT_EQ(platmod_data_in_buffer(platmod), 1);
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod_data_in_buffer(platmod), 0);
}

TEST_F(fake_pump, ABrokenTrackerLinkGivesSevenBeforeAnySubscriber) {
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>,
                                                  const_cast<char*>("gaze point")),
              0);
    run(fake_tracker::gaze(tracker_gaze_data_t{}));
    fake_tracker::script(tracker_process_data, fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED));
    EXPECT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(error_lines().size(), 1u);
    // The rings kept the sample for the next pump.
    EXPECT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(delivered, std::vector<std::string>{"gaze point"});
}

// The services link is optional: whatever ends it, the device's data is
// delivered, the pump gives the tracker's result, one line says so, and the
// link is closed. The pump tries it again once a second, silently, never
// waiting for a busy link, and tells a link made again the streams that run;
// a reconnect tries it at once and logs a failure.
TEST_F(fake_pump, AFailingServicesLinkIsClosedAndTriedAgainWhileTheDeviceGoesOn) {
    const services_error_t failures[] = {SERVICES_ERROR_CONNECTION_FAILED, SERVICES_ERROR_UNEXPECTED_MESSAGE,
                                         SERVICES_ERROR_NOT_SUPPORTED};
    for (services_error_t failure : failures) {
        SCOPED_TRACE(failure);
        ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
        ASSERT_TRUE(platmod->services_connected);
        ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>,
                                                      const_cast<char*>("gaze point")),
                  0);
        delivered.clear();
        fake_services::reset();
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        api.clear_log();
        run(fake_tracker::gaze(tracker_gaze_data_t{}));
        fake_services::script(services_process_subscriptions, fake_services::fails(failure));
        EXPECT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(delivered, std::vector<std::string>{"gaze point"});
        EXPECT_FALSE(platmod->services_connected);
        ASSERT_EQ(error_lines().size(), 1u);
        EXPECT_NE(error_lines()[0].find("PLATMOD_ERROR_CONNECTION_FAILED"), std::string::npos);
        EXPECT_EQ(fake_services::count(services_close_channels), 1u);

        // A link marked down is neither drained nor waited on. The pump's try
        // at it (due at once here) logs nothing, and the next waits a second.
        platmod->services_retry_at_us = 0;
        fake_services::script_always(services_try_reconnect, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
        for (int i = 0; i < 2; ++i) {
            run(fake_tracker::gaze(tracker_gaze_data_t{}));
            EXPECT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        }
        EXPECT_EQ(delivered.size(), 3u);
        EXPECT_EQ(fake_services::count(services_process_subscriptions), 1u);
        EXPECT_EQ(fake_services::count(services_try_reconnect), 1u);
        platmod_transports_t transports{};
        ASSERT_EQ(platmod_get_wait_objects(platmod, &transports), 0);
        EXPECT_EQ(transports.services_wait, nullptr);
        platmod_release_wait_objects(platmod);
        EXPECT_EQ(error_lines().size(), 1u);
        // Head pose is unavailable without the link.
        EXPECT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, note<platmod_stream_head_pose_t>, nullptr),
                  PLATMOD_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(fake_services::count(services_headpose_start), 0u);

        // A reconnect gives the tracker's result; a failed retry of the link
        // is logged, and the next one brings it back.
        fake_services::script(services_reconnect, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
        EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_FALSE(platmod->services_connected);
        EXPECT_EQ(error_lines().size(), 3u);  // the link, the refused head pose, the failed retry
        EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_TRUE(platmod->services_connected);
        EXPECT_EQ(fake_services::count(services_reconnect), 2u);
        EXPECT_EQ(fake_services::count(services_init_bounded), 0u);
    }

    // The pump's own try, once due, while another thread holds the link's
    // channels: nothing happens until they are free. Then the link is made
    // again, and at the next pump told the streams that run, also only once
    // the command lock is free.
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>,
                                                  const_cast<char*>("gaze point")),
              0);
    fake_services::reset();
    fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
    fake_services::script(services_process_subscriptions, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
    EXPECT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_FALSE(platmod->services_connected);
    platmod->services_retry_at_us = 0;
    fake_services::script(services_try_reconnect, fake_services::fails(SERVICES_ERROR_BUSY));
    fake_services::script(services_try_post_stream_status, fake_services::fails(SERVICES_ERROR_BUSY));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(platmod->services_connected);
    EXPECT_EQ(fake_services::count(services_try_reconnect), 2u);
    const auto told = fake_services::calls_of(services_try_post_stream_status);
    ASSERT_EQ(told.size(), 2u);
    const oxsp_stream_t gaze_point[] = {OXSP_STREAM_GAZE_POINT};
    EXPECT_EQ(told[1].input, fake_script::pack(int32_t{1}, fake_script::block_t{gaze_point, sizeof gaze_point},
                                               int32_t{0}, fake_script::block_t{nullptr, 0}));
    EXPECT_EQ(fake_services::count(services_process_subscriptions), 3u);
    EXPECT_EQ(error_lines().size(), 4u);
}

// Rows with valid eyes through the tracker's callback and the pump: the gaze
// point is the filtered mean of both eyes, as the device rows give them.
TEST_F(fake_pump, ValidEyesGiveAFilteredGazePoint) {
    std::vector<platmod_stream_gaze_point_t> points;
    auto keep = [](const platmod_stream_gaze_point_t* p, void* user) {
        static_cast<std::vector<platmod_stream_gaze_point_t>*>(user)->push_back(*p);
    };
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, keep, &points), 0);
    const float xs[] = {0.30f, 0.60f};
    for (int i = 0; i < 2; ++i) {
        tracker_gaze_data_t row{};
        row.timestamp_us = 1'000'000 + i * 8'333;
        row.eye[0].validity = 0;
        row.eye[1].validity = 1;
        row.eye[0].gaze_point[0] = xs[i] - 0.02f;
        row.eye[1].gaze_point[0] = xs[i] + 0.02f;
        row.eye[0].gaze_point[1] = row.eye[1].gaze_point[1] = 0.5f;
        run(fake_tracker::gaze(row));
    }
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(points.size(), 2u);
    for (const auto& p : points) EXPECT_EQ(p.validity, 1);
    // The first sample starts each filter at its value; the second moves
    // part of the way towards the new one.
    EXPECT_NEAR(points[0].x, 0.30f, 1e-6);
    EXPECT_GT(points[1].x, 0.30f);
    EXPECT_LT(points[1].x, 0.60f);
    EXPECT_NEAR(points[1].y, 0.5f, 1e-6);
}

// A caller estimating its clock offset from arrival takes the arrival before
// the step, which reads again: a row that comes in the step itself is stamped
// by its own arrival where that is less than the estimate given, and by its
// own alone while the caller has none. Without the take, the offset given
// stands, and an unknown one is 0.
TEST_F(fake_pump, RowsThatComeAfterTheArrivalWasTakenAreStampedByTheirOwn) {
    std::vector<int64_t> stamps;
    ASSERT_EQ(platmod_qtp_foveated_rendering_gaze_point_subscribe(
                  platmod,
                  [](const qarel_foveated_rendering_gaze_point_t* p, void* user) {
                      static_cast<std::vector<int64_t>*>(user)->push_back(p->timestamp_us);
                  },
                  &stamps),
              0);
    constexpr int64_t LATE_US = 1'000'000;  // the row's stamp behind the host's clock
    constexpr int64_t FROM_ARRIVAL = -1;
    const struct {
        const char* name;
        bool taken;
        int64_t given;
        int64_t offset;  // the one stamped with, or FROM_ARRIVAL
    } rows[] = {
        {"no estimate yet", true, PLATMOD_OFFSET_UNKNOWN, FROM_ARRIVAL},
        {"an estimate above its arrival", true, 1'000'000'000, FROM_ARRIVAL},
        {"an estimate below its arrival", true, 500, 500},
        {"an offset given, not estimated", false, 1'000'000'000, 1'000'000'000},
        {"no offset, not estimated", false, PLATMOD_OFFSET_UNKNOWN, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        stamps.clear();
        int64_t gap_us = 0;
        if (row.taken) {
            EXPECT_FALSE(platmod_take_arrival(platmod, &gap_us));
        }
        tracker_gaze_data_t gaze{};
        const int64_t before_us = sif_get_timestamp_us(platmod->sif);
        gaze.timestamp_us = before_us - LATE_US;
        gaze.eye[1].validity = 1;
        fake_tracker::script(tracker_process_data, fake_tracker::during({fake_tracker::gaze(gaze)}));
        ASSERT_EQ(platmod_process(platmod, row.given), PLATMOD_ERROR_NO_ERROR);
        const int64_t after_us = sif_get_timestamp_us(platmod->sif);
        ASSERT_EQ(stamps.size(), 1u);
        if (row.offset == FROM_ARRIVAL) {
            EXPECT_GE(stamps[0], before_us);
            EXPECT_LE(stamps[0], after_us);
        } else {
            EXPECT_EQ(stamps[0], gaze.timestamp_us + row.offset);
        }
        // The next take has the row.
        EXPECT_TRUE(platmod_take_arrival(platmod, &gap_us));
        EXPECT_GE(gap_us, LATE_US);
        platmod_process(platmod, 0);
    }
}

// Head poses keep arriving while a set-up runs: the view matrix of the last
// display area stands until the new one replaces it, so no pose comes out
// NaN; a pose without a finite image is marked invalid instead.
TEST_F(fake_pump, HeadPosesDuringASetUpStayFinite) {
    std::vector<platmod_stream_head_pose_t> poses;
    auto keep = [](const platmod_stream_head_pose_t* p, void* user) {
        static_cast<std::vector<platmod_stream_head_pose_t>*>(user)->push_back(*p);
    };
    ASSERT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, keep, &poses), 0);
    oxsp_op_subscription_headpose_t pose{};
    pose.position_x = 1.5f;
    pose.position_y = 2.5f;
    pose.position_z = 3.5f;
    pose.position_validity = 1;
    float expected[3];
    ASSERT_TRUE(platmod_transform_point(platmod->view_matrix, &pose.position_x, expected));
    // A pump on another thread delivers a pose after the set-up has forgotten
    // the last connection and before it reads the display area.
    const fake_script::action_t pumped = [&](void*, void*) {
        fake_services::script(services_process_subscriptions, fake_services::during({fake_services::head_pose(pose)}));
        EXPECT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    };
    fake_tracker::script(tracker_get_capabilities, fake_tracker::during({pumped}));
    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].position_validity, 1);
    EXPECT_FLOAT_EQ(poses[0].position.x, expected[0]);
    EXPECT_FLOAT_EQ(poses[0].position.y, expected[1]);
    EXPECT_FLOAT_EQ(poses[0].position.z, expected[2]);

    poses.clear();
    ASSERT_EQ(platmod_stream_head_pose_subscribe(platmod, 0, keep, &poses), 0);
    std::memset(platmod->view_matrix, 0, sizeof(platmod->view_matrix));
    fake_services::run(&platmod->services, fake_services::head_pose(pose), platmod);
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].position_validity, 0);
    EXPECT_EQ(poses[0].position.x, 0.0f);
    EXPECT_TRUE(std::isfinite(poses[0].position.y) && std::isfinite(poses[0].position.z));
}

// Runs an action while the fake tracker client carries out the start it
// is given.
using hook = std::function<void(fake_script::action_t)>;
template <class Start>
hook during_tracker(Start* start) {
    return [start](fake_script::action_t a) { fake_tracker::script(start, fake_tracker::during({std::move(a)})); };
}

// The rows of the subscribe tables below: a subscribe or unsubscribe call,
// and the tag each subscribe hands over.
using call = std::function<int()>;
char subscriber[] = "subscriber";

// A stream-status post that finds the link gone drops it as the pump would:
// marked down, one line, its channels closed, and no later post sent to it.
// A post that only went unanswered leaves the link up.
TEST_F(fake_pump, AStreamStatusPostThatFindsTheLinkGoneDropsIt) {
    const struct {
        services_error_t post;
        bool lost;
    } rows[] = {{SERVICES_ERROR_CONNECTION_FAILED, true}, {SERVICES_ERROR_TIMED_OUT, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.post);
        ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
        ASSERT_TRUE(platmod->services_connected);
        fake_services::reset();
        api.clear_log();
        fake_services::script(services_post_stream_status, fake_services::fails(row.post));
        EXPECT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>, subscriber), 0);
        EXPECT_EQ(platmod->services_connected, !row.lost);
        EXPECT_EQ(fake_services::count(services_close_channels), row.lost ? 1u : 0u);
        EXPECT_EQ(error_lines().size(), row.lost ? 1u : 0u);
        EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), 0);
        EXPECT_EQ(fake_services::count(services_post_stream_status), row.lost ? 1u : 2u);
    }
}

// A report the service had no room for (7) is owed, and the pump's next
// round reports the stream again as its slot stands then: started while
// subscribed, stopped after. A busy lock leaves the debt to the round after,
// another 7 to a second later (the pump waits out its pace, not a busy loop),
// and a new link forgets it, its first report telling every stream.
TEST_F(fake_pump, AReportWithoutRoomIsOwedUntilThePumpSendsIt) {
    const oxsp_stream_t gaze_point[] = {OXSP_STREAM_GAZE_POINT};
    const fake_script::bytes_t started = fake_script::pack(
        int32_t{1}, fake_script::block_t{gaze_point, sizeof gaze_point}, int32_t{0}, fake_script::block_t{nullptr, 0});
    const fake_script::bytes_t stopped = fake_script::pack(
        int32_t{0}, fake_script::block_t{nullptr, 0}, int32_t{1}, fake_script::block_t{gaze_point, sizeof gaze_point});
    const auto pump = [&] { ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR); };
    const auto tries = [] { return fake_services::calls_of(services_try_post_stream_status); };
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    fake_services::reset();
    fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
    platmod->services_retry_at_us = 0;

    fake_services::script(services_post_stream_status, fake_services::fails(SERVICES_ERROR_INTERNAL));
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>, subscriber), 0);
    fake_services::script(services_try_post_stream_status, fake_services::fails(SERVICES_ERROR_BUSY));
    fake_services::script(services_try_post_stream_status, fake_services::fails(SERVICES_ERROR_INTERNAL));
    pump();  // busy
    pump();  // no room again: the next try a second later
    pump();
    ASSERT_EQ(tries().size(), 2u);
    for (const auto& call : tries()) EXPECT_EQ(call.input, started);
    platmod->services_retry_at_us = 0;  // that second has passed
    pump();
    pump();  // paid: nothing more
    ASSERT_EQ(tries().size(), 3u);
    EXPECT_EQ(tries()[2].input, started);
    EXPECT_TRUE(platmod->services_connected);
    EXPECT_EQ(error_lines().size(), 0u);

    // A stop report without room is owed as a stop.
    fake_services::script(services_post_stream_status, fake_services::fails(SERVICES_ERROR_INTERNAL));
    ASSERT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), 0);
    pump();
    ASSERT_EQ(tries().size(), 4u);
    EXPECT_EQ(tries()[3].input, stopped);

    // A link made again forgets the debt.
    fake_services::script(services_post_stream_status, fake_services::fails(SERVICES_ERROR_INTERNAL));
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>, subscriber), 0);
    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    const size_t posts = fake_services::count(services_post_stream_status);
    pump();
    EXPECT_EQ(tries().size(), 4u);
    EXPECT_EQ(fake_services::count(services_post_stream_status), posts);
    EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), 0);
}

// The pump's tries, at a lost link or at reports the service had no room
// for, come at a pause that doubles from a second to ten while they fail;
// each try is made due here by hand, and a pump before it is due tries
// nothing. A try later than it was due by the cap or more (the link stood,
// or the reports went, in between) starts the pause afresh, and so does a
// reconnect, which tries the link itself.
TEST_F(fake_pump, FailingTriesComeAtAPauseThatDoublesToItsCap) {
    constexpr int64_t kSecond = 1'000'000;
    constexpr int64_t kCap = 10 * kSecond;
    const struct {
        const char* name;
        std::function<void()> fail;  // from now on every try fails
        std::function<size_t()> tries;
    } rows[] = {
        {"lost link",
         [&] {
             fake_services::script(services_process_subscriptions,
                                   fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
             fake_services::script_always(services_try_reconnect,
                                          fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
         },
         [] { return fake_services::count(services_try_reconnect); }},
        {"no room",
         [&] {
             fake_services::script(services_post_stream_status, fake_services::fails(SERVICES_ERROR_INTERNAL));
             ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>, subscriber),
                       0);
             fake_services::script_always(services_try_post_stream_status,
                                          fake_services::fails(SERVICES_ERROR_INTERNAL));
         },
         [] { return fake_services::count(services_try_post_stream_status); }},
    };
    // When each try is due, after the one before (0: at once), and the pause
    // it leaves before the next.
    const struct {
        int64_t late_us;
        int64_t pause_us;
    } tries[] = {{kCap, kSecond},    {0, 2 * kSecond}, {0, 4 * kSecond}, {0, 8 * kSecond},
                 {0, 10 * kSecond}, {0, 10 * kSecond}, {kCap, kSecond}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake_services::reset();
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        ASSERT_NO_FATAL_FAILURE(row.fail());
        ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        for (const auto& t : tries) {
            SCOPED_TRACE(t.pause_us);
            const size_t before = row.tries();
            platmod->services_retry_at_us = sif_get_timestamp_us(platmod->sif) - t.late_us;
            ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
            ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
            EXPECT_EQ(row.tries(), before + 1);
            EXPECT_EQ(platmod->services_retry_pause_us, t.pause_us);
        }
        EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(platmod->services_retry_pause_us, kSecond);
        EXPECT_GT(platmod->services_retry_at_us, sif_get_timestamp_us(platmod->sif));
        EXPECT_EQ(platmod_stream_gaze_point_unsubscribe(platmod, 0), 0);
    }
}

// Two subscribers of one stream on two threads: the second, arriving while
// the first starts the device's stream, finds the slot taken, so one
// unsubscribe leaves no reference and no stream behind.
TEST_F(fake_pump, ASubscriberArrivingDuringTheStartFindsTheSlotTaken) {
    const hook gaze_start = during_tracker(tracker_gaze_start);
    const struct {
        const char* name;
        hook during_start;
        call subscribe;
        call unsubscribe;
        int taken;
        int references;  // while subscribed
    } rows[] = {
        {"gaze point", gaze_start,
         [&] { return platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>, subscriber); },
         [&] { return platmod_stream_gaze_point_unsubscribe(platmod, 0); }, PLATMOD_ERROR_ALREADY_SUBSCRIBED, 1},
        {"advanced gaze", gaze_start,
         [&] { return platmod_stream_advanced_gaze_subscribe(platmod, 0, note<platmod_stream_advanced_gaze_t>, subscriber); },
         [&] { return platmod_stream_advanced_gaze_unsubscribe(platmod, 0); }, PLATMOD_ERROR_ALREADY_SUBSCRIBED, 1},
        {"presence", gaze_start,
         [&] { return platmod_stream_user_presence_subscribe(platmod, 0, note<platmod_stream_user_presence_t>, subscriber); },
         [&] { return platmod_stream_user_presence_unsubscribe(platmod, 0); }, PLATMOD_ERROR_ALREADY_SUBSCRIBED, 1},
        {"head pose",
         [](fake_script::action_t a) {
             fake_services::script(services_headpose_start, fake_services::during({std::move(a)}));
         },
         [&] { return platmod_stream_head_pose_subscribe(platmod, 0, note<platmod_stream_head_pose_t>, subscriber); },
         [&] { return platmod_stream_head_pose_unsubscribe(platmod, 0); }, PLATMOD_ERROR_ALREADY_SUBSCRIBED, 0},
        {"wearable", during_tracker(tracker_wearable_start),
         [&] {
             return platmod_compound_stream_wearable_subscribe(platmod, 0, note<platmod_compound_stream_wearable_t>,
                                                               subscriber);
         },
         [&] { return platmod_compound_stream_wearable_unsubscribe(platmod, 0); }, PLATMOD_ERROR_ALREADY_SUBSCRIBED, 0},
        {"custom", during_tracker(tracker_custom_stream_start),
         [&] { return platmod_stream_custom_subscribe(platmod, 0, 0, note<platmod_stream_custom_t>, subscriber); },
         [&] { return platmod_stream_custom_unsubscribe(platmod, 0, 0); }, PLATMOD_ERROR_ALREADY_SUBSCRIBED, 0},
        {"image collection", during_tracker(tracker_image_collection_start),
         [&] {
             return platmod_stream_image_collection_subscribe(platmod, 0, note<platmod_stream_image_collection_t>,
                                                              subscriber);
         },
         [&] { return platmod_stream_image_collection_unsubscribe(platmod, 0); }, PLATMOD_ERROR_ALREADY_SUBSCRIBED, 0},
        {"diagnostics image", during_tracker(tracker_diagnostics_image_start),
         [&] {
             return platmod_stream_diagnostics_image_subscribe(platmod, 0, note<platmod_stream_diagnostics_image_t>,
                                                               subscriber);
         },
         [&] { return platmod_stream_diagnostics_image_unsubscribe(platmod, 0); }, PLATMOD_ERROR_ALREADY_SUBSCRIBED, 0},
        {"raw gaze", gaze_start,
         [&] {
             return static_cast<int>(platmod_qtp_gaze_raw_subscribe(
                 platmod, [](const qarel_gaze_raw_t*, void*) {}, nullptr));
         },
         [&] { return static_cast<int>(platmod_qtp_gaze_raw_unsubscribe(platmod)); },
         QAREL_ERROR_ALREADY_SUBSCRIBED, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake_tracker::reset();
        fake_services::reset();
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        int second = -1;
        row.during_start([&](void*, void*) { second = row.subscribe(); });
        EXPECT_EQ(row.subscribe(), 0);
        EXPECT_EQ(second, row.taken);
        EXPECT_EQ(platmod->gaze_references, row.references);
        EXPECT_EQ(row.unsubscribe(), 0);
        EXPECT_EQ(platmod->gaze_references, 0);
        // The slot is free again.
        EXPECT_EQ(row.subscribe(), 0);
        EXPECT_EQ(row.unsubscribe(), 0);
    }
}

// A device set-up (a reconnect on another thread) runs while a subscribe
// starts its stream: it drops the stream subscriptions and clears the gaze
// references, so the subscribe undoes its start and fails as a lost
// connection, its slot empty. The next subscribe starts afresh, and its
// unsubscribe stops what it started. The rows run in the real client's
// order: the start waits for the tracker lock the reconnect holds through
// the set-up, so the set-up is complete before the start returns, and the
// stream it started on the new link is stopped (no gaze reference counts it
// there).
TEST_F(fake_pump, ASubscribeASetUpOvertakesFailsAndLeavesNothingBehind) {
    const struct {
        const char* name;
        hook during_start;
        call subscribe;
        call unsubscribe;
        int slot;
        int overtaken;
        size_t undone;  // stops the failed subscribe sent
        bool gaze;      // takes a gaze reference
    } rows[] = {
        {"gaze point", during_tracker(tracker_gaze_start),
         [&] { return platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>, subscriber); },
         [&] { return platmod_stream_gaze_point_unsubscribe(platmod, 0); }, PLATMOD_SLOT_GAZE_POINT,
         PLATMOD_ERROR_CONNECTION_FAILED, 1, true},
        {"presence", during_tracker(tracker_gaze_start),
         [&] { return platmod_stream_user_presence_subscribe(platmod, 0, note<platmod_stream_user_presence_t>, subscriber); },
         [&] { return platmod_stream_user_presence_unsubscribe(platmod, 0); }, PLATMOD_SLOT_USER_PRESENCE,
         PLATMOD_ERROR_CONNECTION_FAILED, 1, true},
        {"head pose",
         [](fake_script::action_t a) {
             fake_services::script(services_headpose_start, fake_services::during({std::move(a)}));
         },
         [&] { return platmod_stream_head_pose_subscribe(platmod, 0, note<platmod_stream_head_pose_t>, subscriber); },
         [&] { return platmod_stream_head_pose_unsubscribe(platmod, 0); }, PLATMOD_SLOT_HEAD_POSE,
         PLATMOD_ERROR_CONNECTION_FAILED, 1, false},
        {"wearable", during_tracker(tracker_wearable_start),
         [&] {
             return platmod_compound_stream_wearable_subscribe(platmod, 0, note<platmod_compound_stream_wearable_t>,
                                                               subscriber);
         },
         [&] { return platmod_compound_stream_wearable_unsubscribe(platmod, 0); }, PLATMOD_SLOT_WEARABLE,
         PLATMOD_ERROR_CONNECTION_FAILED, 1, false},
        {"custom", during_tracker(tracker_custom_stream_start),
         [&] { return platmod_stream_custom_subscribe(platmod, 0, 0, note<platmod_stream_custom_t>, subscriber); },
         [&] { return platmod_stream_custom_unsubscribe(platmod, 0, 0); }, PLATMOD_SLOT_CUSTOM,
         PLATMOD_ERROR_CONNECTION_FAILED, 1, false},
        {"raw gaze", during_tracker(tracker_gaze_start),
         [&] {
             return static_cast<int>(platmod_qtp_gaze_raw_subscribe(
                 platmod, [](const qarel_gaze_raw_t*, void*) {}, nullptr));
         },
         [&] { return static_cast<int>(platmod_qtp_gaze_raw_unsubscribe(platmod)); }, PLATMOD_SLOT_RAW_GAZE,
         QAREL_ERROR_CONNECTION_FAILED, 1, true},
        {"foveated gaze point", during_tracker(tracker_gaze_start),
         [&] {
             return static_cast<int>(platmod_qtp_foveated_rendering_gaze_point_subscribe(
                 platmod, [](const qarel_foveated_rendering_gaze_point_t*, void*) {}, nullptr));
         },
         [&] { return static_cast<int>(platmod_qtp_foveated_rendering_gaze_point_unsubscribe(platmod)); },
         PLATMOD_SLOT_FOVEATED_GAZE_POINT, QAREL_ERROR_CONNECTION_FAILED, 1, true},
    };
    const auto stops = [] {
        return fake_tracker::count(tracker_gaze_stop) + fake_tracker::count(tracker_wearable_stop) +
               fake_tracker::count(tracker_custom_stream_stop) + fake_services::count(services_headpose_stop);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake_tracker::reset();
        fake_services::reset();
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        fake_tracker::script(tracker_enumerate_stream_types,
                             fake_tracker::items({fake_tracker::bytes(stream_type(TRACKER_STREAM_ID_GAZE)),
                                                  fake_tracker::bytes(stream_type(TRACKER_STREAM_ID_WEARABLE)),
                                                  fake_tracker::bytes(stream_type(TRACKER_STREAM_ID_CUSTOM))}));
        row.during_start([&](void*, void*) { EXPECT_EQ(platmod_device_setup(tracker, platmod), 0); });
        EXPECT_EQ(row.subscribe(), row.overtaken);
        EXPECT_FALSE(platmod_slot_held(platmod, row.slot));
        EXPECT_EQ(platmod->gaze_references, 0);
        EXPECT_EQ(stops(), row.undone);

        EXPECT_EQ(row.subscribe(), 0);
        EXPECT_EQ(platmod->gaze_references, row.gaze ? 1 : 0);
        EXPECT_EQ(row.unsubscribe(), 0);
        EXPECT_EQ(platmod->gaze_references, 0);
        EXPECT_EQ(stops(), row.undone + 1);
    }
}

// An overtaken gaze subscribe leaves the gaze stream running when the new
// link counts a reference for it: a legacy-only subscriber whose restart the
// device refused at an earlier set-up (it holds its slot without one) and
// which the set-up during the start restarts; or a subscriber on another
// thread, which waits for the start under way and then takes its reference
// before or after the overtaken subscribe gives its own back.
TEST_F(fake_pump, AnOvertakenGazeSubscribeLeavesTheStreamToItsHolders) {
    const auto set_up = [&] { EXPECT_EQ(platmod_device_setup(tracker, platmod), 0); };
    std::thread later;
    const struct {
        const char* name;
        std::function<void()> before;
        std::vector<std::function<void()>> during;  // while the overtaken start runs
        std::function<void()> unsubscribe;         // the holder's
    } rows[] = {
        {"raw gaze kept by the set-up",
         [&] {
             ASSERT_EQ(platmod_qtp_gaze_raw_subscribe(platmod, [](const qarel_gaze_raw_t*, void*) {}, nullptr), 0);
             fake_tracker::script(tracker_gaze_start, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
             set_up();
             ASSERT_EQ(platmod->gaze_references, 0);
             fake_tracker::reset();
         },
         {set_up}, [&] { EXPECT_EQ(platmod_qtp_gaze_raw_unsubscribe(platmod), 0); }},
        {"gaze origin after the set-up", [] {},
         {set_up,
          [&] {
              later = std::thread([&] {
                  EXPECT_EQ(platmod_stream_gaze_origin_subscribe(platmod, 0, note<platmod_stream_gaze_origin_t>,
                                                                 subscriber),
                            0);
              });
          }},
         [&] { EXPECT_EQ(platmod_stream_gaze_origin_unsubscribe(platmod, 0), 0); }},
    };
    // The last start or stop the module asked of the device's gaze stream.
    const auto last_gaze_call = [] {
        std::string last;
        for (const std::string& name : fake_tracker::call_names())
            if (name == "tracker_gaze_start" || name == "tracker_gaze_stop") last = name;
        return last;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake_tracker::reset();
        ASSERT_NO_FATAL_FAILURE(row.before());
        fake_tracker::script(tracker_gaze_start, fake_tracker::during({[&](void*, void*) {
                                 for (const auto& step : row.during) step();
                             }}));
        EXPECT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>, subscriber),
                  PLATMOD_ERROR_CONNECTION_FAILED);
        if (later.joinable()) later.join();
        EXPECT_EQ(platmod->gaze_references, 1);
        EXPECT_EQ(last_gaze_call(), "tracker_gaze_start");
        row.unsubscribe();
        EXPECT_EQ(platmod->gaze_references, 0);
        EXPECT_EQ(platmod->gaze_holders, 0u);
        EXPECT_EQ(last_gaze_call(), "tracker_gaze_stop");
    }
}

TEST_F(fake_pump, ANewFrameSizeDropsTheQueuedFrames) {
    tracker_image_t image{};
    image.data_size = 16;
    run(fake_tracker::image(image, fake_tracker::bytes_t(16, 1)));
    run(fake_tracker::image(image, fake_tracker::bytes_t(16, 2)));
    EXPECT_EQ((platmod->rings.camera_image.write + 5 - platmod->rings.camera_image.read) % 5, 2u);
    EXPECT_EQ(allocator.live, 1);
    image.data_size = 32;
    run(fake_tracker::image(image, fake_tracker::bytes_t(32, 3)));
    EXPECT_EQ((platmod->rings.camera_image.write + 5 - platmod->rings.camera_image.read) % 5, 1u);
    EXPECT_EQ(allocator.live, 1);
    EXPECT_EQ(platmod->camera_frame_size, 32u);
    const auto* pixels = static_cast<const uint8_t*>(platmod->rings.camera_pixels);
    EXPECT_EQ(pixels[platmod->rings.camera_image.read * 32], 3);
    // Five frames of a size that would wrap 64 bits are refused, not wrapped.
    image.data_size = UINT64_MAX / 4;
    run(fake_tracker::image(image, {}));
    EXPECT_EQ(platmod->rings.camera_image.read, platmod->rings.camera_image.write);
    EXPECT_EQ(allocator.live, 0);
    ASSERT_EQ(error_lines().size(), 1u);
    EXPECT_NE(error_lines()[0].find("\"PLATMOD_ERROR_INTERNAL\""), std::string::npos);
}

TEST_F(fake_pump, OverflowingPayloadRingsReleaseTheDroppedCopies) {
    for (uint8_t i = 0; i < 8; ++i) run(fake_tracker::custom({i, i, i}));
    EXPECT_EQ(live_custom_entries(), 4u);
    EXPECT_EQ(allocator.live, 4);
    tracker_image_collection_t collection{};
    collection.data_size = 2;
    for (int i = 0; i < 25; ++i) run(fake_tracker::image_collection(collection, {1, 2}));
    EXPECT_EQ(allocator.live, 4 + 19);
    // Without subscribers the pump marks them read and releases the copies.
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.live, 0);
    // Queued copies are released by a clearing too.
    run(fake_tracker::custom({1}));
    EXPECT_EQ(allocator.live, 1);
    platmod_clear_buffers(platmod);
    EXPECT_EQ(allocator.live, 0);
}

TEST_F(fake_pump, AFailedPayloadCopyIsLoggedAndRefused) {
    allocator.fail = true;
    run(fake_tracker::custom({1, 2, 3}));
    tracker_image_collection_t collection{};
    collection.data_size = 2;
    run(fake_tracker::image_collection(collection, {1, 2}));
    tracker_image_t image{};
    image.data_size = 8;
    run(fake_tracker::image(image, fake_tracker::bytes_t(8, 0)));
    size_t refused = 0;
    for (const auto& call : fake_tracker::calls())
        if (call.function.rfind("callback:", 0) == 0 && call.result == 0) ++refused;
    EXPECT_EQ(refused, 3u);
    const auto lines = error_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("platmod_legacy_qtp("), std::string::npos) << line;
        EXPECT_NE(line.find("\"PLATMOD_ERROR_INTERNAL\""), std::string::npos) << line;
    }
}

// Each set-up request hands a notification to the module while it runs, as
// the real client does: the set-up holds no module lock across a request.
TEST_F(fake_pump, ANotificationDuringEverySetupRequestDoesNotHang) {
    tracker_notification_t n{};
    n.type = TRACKER_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED;
    const auto with_notification = [&] { return fake_tracker::during({fake_tracker::notification(n)}); };
    fake_tracker::script(tracker_get_properties, with_notification());
    fake_tracker::script(tracker_get_device_info, with_notification());
    fake_tracker::script(tracker_get_status, with_notification());
    fake_tracker::script(tracker_get_capabilities, with_notification());
    fake_tracker::script(tracker_enumerate_stream_types, with_notification());
    fake_tracker::script(tracker_get_display_area, with_notification());
    for (int i = 0; i < 4; ++i) fake_tracker::script(tracker_timesync, with_notification());
    ASSERT_EQ(platmod_device_setup(tracker, platmod), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::pending(), 0u);
    EXPECT_EQ((platmod->rings.notification.write + 16 - platmod->rings.notification.read) % 16, 10u);
}

TEST_F(fake_pump, EachFailingSetupStepGivesItsResult) {
    // Steps whose failure ends the set-up, with the result it returns.
    {
        fake_tracker::script(tracker_get_device_info, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
        EXPECT_EQ(platmod_device_setup(tracker, platmod), TRACKER_ERROR_OPERATION_FAILED);
        const auto lines = error_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("\"TRACKER_ERROR_OPERATION_FAILED\" (00000007) in function \"setup_device_info\""),
                  std::string::npos)
            << lines.back();
    }
    fake_tracker::script(tracker_enumerate_stream_types, fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED));
    EXPECT_EQ(platmod_device_setup(tracker, platmod), TRACKER_ERROR_CONNECTION_FAILED);
    {
        std::vector<fake_tracker::bytes_t> many(21, fake_tracker::bytes(stream_type(TRACKER_STREAM_ID_GAZE)));
        fake_tracker::script(tracker_enumerate_stream_types, fake_tracker::items(many));
        EXPECT_EQ(platmod_device_setup(tracker, platmod), TRACKER_ERROR_INTERNAL);
    }
    fake_tracker::script(tracker_get_display_area, fake_tracker::fails(TRACKER_ERROR_NOT_SUPPORTED));
    EXPECT_EQ(platmod_device_setup(tracker, platmod), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(platmod->display_area_valid);
    // Steps whose failure is only remembered. A clock exchange left
    // unanswered (4) ends the set-up's exchanges, not the set-up.
    fake_tracker::script(tracker_timesync, fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED));
    fake_tracker::script(tracker_timesync, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
    EXPECT_EQ(platmod_device_setup(tracker, platmod), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::pending(), 1u) << "asked the clock again behind an exchange left unanswered";
    fake_tracker::reset();
    fake_tracker::script(tracker_get_properties, fake_tracker::fails(TRACKER_ERROR_INTERNAL));
    fake_tracker::script(tracker_get_status, fake_tracker::fails(TRACKER_ERROR_INTERNAL));
    fake_tracker::script(tracker_get_capabilities, fake_tracker::fails(TRACKER_ERROR_INTERNAL));
    for (int i = 0; i < 4; ++i) fake_tracker::script(tracker_timesync, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
    EXPECT_EQ(platmod_device_setup(tracker, platmod), TRACKER_ERROR_NO_ERROR);
    EXPECT_FALSE(platmod->device.properties_known);
    EXPECT_FALSE(platmod->device.status_known);
    EXPECT_FALSE(platmod->device.capabilities_known);
    EXPECT_TRUE(platmod->display_area_valid);
}

TEST_F(fake_pump, ReconnectReportsTheStreamsLeftInOrder) {
    ASSERT_EQ(platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>,
                                                  const_cast<char*>("gaze point")),
              0);
    // Legacy-only subscribers stay across a reconnection.
    int marker = 0;
    platmod->subscribers[PLATMOD_SLOT_CLEAN_IR] = {&marker, nullptr};
    platmod->subscribers[PLATMOD_SLOT_SYNC_PORT] = {&marker, nullptr};
    fake_tracker::reset();
    fake_services::reset();
    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::count(tracker_reconnect), 1u);
    EXPECT_EQ(fake_tracker::count(tracker_gaze_start), 0u);
    EXPECT_EQ(fake_services::count(services_reconnect), 1u);
    EXPECT_EQ(platmod->subscribers[PLATMOD_SLOT_GAZE_POINT].callback, nullptr);
    EXPECT_EQ(platmod->gaze_references, 0);
    const auto reports = fake_services::calls_of(services_post_stream_status);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].input_as<int32_t>(0), 2);
    EXPECT_EQ(reports[0].input_as<uint32_t>(4), OXSP_STREAM_SYNC_PORT);
    EXPECT_EQ(reports[0].input_as<uint32_t>(8), OXSP_STREAM_CLEAN_IR_IMAGE);
    EXPECT_EQ(reports[0].input_as<int32_t>(12), 0);
    platmod->subscribers[PLATMOD_SLOT_CLEAN_IR] = {};
    platmod->subscribers[PLATMOD_SLOT_SYNC_PORT] = {};

    // Nothing left: no report.
    fake_services::reset();
    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_services::count(services_post_stream_status), 0u);

    // The result is the tracker's alone; the services link is retried once
    // the device is back, and its failure only takes the link down.
    const struct {
        tracker_error_t tracker;
        services_error_t services;
        platmod_error_t result;
        size_t retries;
        bool services_up;
    } rows[] = {
        {TRACKER_ERROR_CONNECTION_FAILED, SERVICES_ERROR_NO_ERROR, PLATMOD_ERROR_CONNECTION_FAILED, 0, true},
        {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, SERVICES_ERROR_NO_ERROR, PLATMOD_ERROR_CONNECTION_FAILED, 0, true},
        {TRACKER_ERROR_INTERNAL, SERVICES_ERROR_NO_ERROR, PLATMOD_ERROR_INTERNAL, 0, true},
        {TRACKER_ERROR_OPERATION_FAILED, SERVICES_ERROR_NO_ERROR, PLATMOD_ERROR_INTERNAL, 0, true},
        {TRACKER_ERROR_NO_ERROR, SERVICES_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_NO_ERROR, 1, false},
        {TRACKER_ERROR_NO_ERROR, SERVICES_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR, 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tracker);
        fake_tracker::reset();
        fake_services::reset();
        fake_tracker::script(tracker_reconnect, fake_tracker::fails(row.tracker));
        fake_services::script(services_reconnect, fake_services::fails(row.services));
        EXPECT_EQ(platmod_reconnect(platmod), row.result);
        EXPECT_EQ(fake_services::count(services_reconnect), row.retries);
        EXPECT_EQ(platmod->services_connected, row.services_up);
    }
}

template <typename Record>
struct keep_last {
    Record record{};
    std::vector<uint8_t> payload;  // a copy of what the record pointed to
    size_t calls = 0;
};

template <typename T>
T at(const platmod_compound_stream_wearable_t& w, size_t offset) {
    T value;
    memcpy(&value, w.bytes + offset, sizeof(T));
    return value;
}

TEST_F(fake_pump, TheWearableRecordIsLaidOutFieldByField) {
    static keep_last<platmod_compound_stream_wearable_t> kept;
    auto take = [](const platmod_compound_stream_wearable_t* r, void*) {
        kept.record = *r;
        ++kept.calls;
    };
    ASSERT_EQ(platmod_compound_stream_wearable_subscribe(platmod, 0, take, nullptr), 0);
    tracker_wearable_data_t w{};
    w.timestamp_us = 0x0102030405060708;
    w.column_15 = 15;
    w.column_14 = 14;
    w.eye[0] = {{1, 2, 3}, 5, {4, 5, 6}, 0, -1.0f, 0.5f, {0.1f, -0.2f}};
    w.eye[1] = {{7, 8, 9}, 0, {10, 11, 12}, 1, 2.5f, -0.5f, {0.3f, 0.4f}};
    w.column_20 = {1, 2, {13, 14, 15}};
    w.column_18 = {0, 0, {16, 17, 18}};
    run(fake_tracker::wearable(w));
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(kept.calls, 1u);
    const auto& r = kept.record;
    static_assert(sizeof(platmod_compound_stream_wearable_t) == 256);
    EXPECT_EQ(at<int64_t>(r, 0), w.timestamp_us);
    EXPECT_EQ(at<uint32_t>(r, 8), 15u);
    EXPECT_EQ(at<uint32_t>(r, 12), 14u);
    // (offset, validity) of each eye's validity words, then the combined pair.
    const struct {
        size_t offset;
        int32_t validity;
    } validities[] = {{16, 1},  {32, 0},  {48, 0},  {56, 1},  {64, 0},  // left
                      {88, 0},  {104, 1}, {120, 1}, {128, 0}, {136, 1},  // right
                      {160, 1}, {176, 0}};
    for (const auto& v : validities) EXPECT_EQ(at<int32_t>(r, v.offset), v.validity) << v.offset;
    const struct {
        size_t offset;
        float value;
    } values[] = {{20, 1},    {28, 3},    {44, 6},    {52, -1},   {60, 0.5f}, {68, 0.1f}, {72, -0.2f},
                  {92, 7},    {116, 12},  {124, 2.5f}, {132, -0.5f}, {140, 0.3f}, {144, 0.4f},
                  {164, 13},  {172, 15},  {180, 16},  {188, 18}};
    for (const auto& v : values) EXPECT_EQ(at<float>(r, v.offset), v.value) << v.offset;
    for (size_t zero : {76u, 80u, 84u, 148u, 152u, 156u})
        EXPECT_EQ(at<uint32_t>(r, zero), 0u) << zero;
    for (size_t offset = 192; offset < 256; ++offset) EXPECT_EQ(r.bytes[offset], 0) << offset;
}

TEST_F(fake_pump, TheDiagnosticsImageRecordDescribesItsOneRegion) {
    static keep_last<platmod_stream_diagnostics_image_t> kept;
    auto take = [](const platmod_stream_diagnostics_image_t* r, void*) {
        kept.record = *r;
        kept.payload.assign(static_cast<const uint8_t*>(r->pixels), static_cast<const uint8_t*>(r->pixels) + r->image_size);
        ++kept.calls;
    };
    ASSERT_EQ(platmod_stream_diagnostics_image_subscribe(platmod, 0, take, nullptr), 0);
    // 8 bits a pixel, 4 by 2, two bytes a pixel sent: 8 spare bits.
    tracker_diagnostics_image_t row{77, 8, 4, 2, 1, 42, 16};
    fake_tracker::bytes_t pixels(16);
    for (uint8_t i = 0; i < 16; ++i) pixels[i] = static_cast<uint8_t>(100 + i);
    run(fake_tracker::diagnostics_image(row, pixels));
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(kept.calls, 1u);
    const auto& r = kept.record;
    EXPECT_EQ(r.timestamp_us, 77);
    EXPECT_EQ(r.bits_per_pixel, 8);
    EXPECT_EQ(r.spare_bits_per_pixel, 8);
    EXPECT_EQ(r.region_count, 1);
    const int32_t region[7] = {42, 0, 0, 4, 2, 8, 0};
    EXPECT_EQ(memcmp(r.regions[0].values, region, sizeof(region)), 0);
    for (int i = 1; i < 4; ++i)
        for (int32_t v : r.regions[i].values) EXPECT_EQ(v, 0);
    EXPECT_EQ(r.image_type, 1);
    EXPECT_EQ(r.image_size, 16u);
    EXPECT_EQ(kept.payload, pixels);
    // A row without width or height has no spare bits.
    row = {78, 8, 0, 2, 0, 1, 16};
    run(fake_tracker::diagnostics_image(row, pixels));
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(kept.record.spare_bits_per_pixel, 0);
    EXPECT_EQ(kept.record.image_type, 0);
}

TEST_F(fake_pump, TheImageCollectionRecordCarriesTheRowAndItsPayload) {
    static keep_last<platmod_stream_image_collection_t> kept;
    auto take = [](const platmod_stream_image_collection_t* r, void*) {
        kept.record = *r;
        kept.payload.assign(static_cast<const uint8_t*>(r->payload),
                            static_cast<const uint8_t*>(r->payload) + r->payload_size);
        ++kept.calls;
    };
    static_assert(sizeof(platmod_stream_image_collection_t) == 1464);
    ASSERT_EQ(platmod_stream_image_collection_subscribe(platmod, 0, take, nullptr), 0);
    tracker_image_collection_t row{};
    row.timestamp_us = 99;
    row.column_2 = 2;
    row.column_7 = 7;
    row.region_group_count = 2;
    row.region_groups[1] = {1, 2.5f, 3.5f, 4, 5, 6, 7, 8, 9};
    row.column_9 = 9;
    row.column_13 = 13;
    row.led_configuration_count = 1;
    row.led_configurations[0] = {1, 2, 3, 4.5f};
    row.data_size = 3;
    run(fake_tracker::image_collection(row, {7, 8, 9}));
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(kept.calls, 1u);
    const auto& r = kept.record;
    EXPECT_EQ(r.timestamp_us, 99);
    EXPECT_EQ(r.header[0], 2);
    EXPECT_EQ(r.header[5], 7);
    EXPECT_EQ(r.region_count, 2);
    EXPECT_EQ(r.regions[1].values[0], 1);
    float second;
    memcpy(&second, &r.regions[1].values[1], 4);
    EXPECT_EQ(second, 2.5f);
    EXPECT_EQ(r.regions[1].values[8], 9);
    EXPECT_EQ(r.further[0], 9);
    EXPECT_EQ(r.further[4], 13);
    EXPECT_EQ(r.led_entry_count, 1);
    EXPECT_EQ(r.led_entries[0].values[2], 3);
    EXPECT_EQ(r.payload_size, 3u);
    EXPECT_EQ(kept.payload, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(allocator.live, 0);
}

TEST_F(fake_pump, DeviceStreamStartResults) {
    const struct {
        const char* name;
        tracker_error_t (*start)(tracker_t*);
        tracker_error_t result;
        platmod_error_t expected;
        bool link_lost = false;  // 8 where the link was found lost
    } rows[] = {
        {"custom 0", tracker_custom_stream_start, TRACKER_ERROR_NO_ERROR, PLATMOD_ERROR_NO_ERROR},
        {"custom 4", tracker_custom_stream_start, TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
        {"custom 8", tracker_custom_stream_start, TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_OPERATION_FAILED},
        {"custom 8, lost", tracker_custom_stream_start, TRACKER_ERROR_FIRMWARE_NO_RESPONSE,
         PLATMOD_ERROR_CONNECTION_FAILED, true},
        {"custom 3", tracker_custom_stream_start, TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {"custom 7", tracker_custom_stream_start, TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_OPERATION_FAILED},
        {"custom 9", tracker_custom_stream_start, TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_INTERNAL},
        {"collection 8", tracker_image_collection_start, TRACKER_ERROR_FIRMWARE_NO_RESPONSE,
         PLATMOD_ERROR_OPERATION_FAILED},
        {"collection 8, lost", tracker_image_collection_start, TRACKER_ERROR_FIRMWARE_NO_RESPONSE,
         PLATMOD_ERROR_NO_ERROR, true},
        {"collection 10", tracker_image_collection_start, TRACKER_ERROR_TOO_MANY_SUBSCRIBERS,
         PLATMOD_ERROR_OPERATION_FAILED},
        {"diagnostics 7", tracker_diagnostics_image_start, TRACKER_ERROR_OPERATION_FAILED,
         PLATMOD_ERROR_OPERATION_FAILED},
        {"diagnostics 2", tracker_diagnostics_image_start, TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_NOT_SUPPORTED},
        {"diagnostics 8", tracker_diagnostics_image_start, TRACKER_ERROR_FIRMWARE_NO_RESPONSE,
         PLATMOD_ERROR_OPERATION_FAILED},
        {"wearable 8", tracker_wearable_start, TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_OPERATION_FAILED},
        {"wearable 8, lost", tracker_wearable_start, TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_NO_ERROR,
         true},
        {"wearable 4", tracker_wearable_start, TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_NO_ERROR},
        {"wearable 10", tracker_wearable_start, TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, PLATMOD_ERROR_OPERATION_FAILED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platmod_stream_custom_unsubscribe(platmod, 0, 0);
        platmod_stream_image_collection_unsubscribe(platmod, 0);
        if (platmod->subscribers[PLATMOD_SLOT_DIAGNOSTICS_IMAGE].callback != nullptr)
            platmod_stream_diagnostics_image_unsubscribe(platmod, 0);
        platmod_compound_stream_wearable_unsubscribe(platmod, 0);
        fake_tracker::reset();
        fake_services::reset();
        fake_tracker::set_link_lost(row.link_lost);
        fake_tracker::script(row.start, fake_tracker::fails(row.result));
        platmod_error_t got = PLATMOD_ERROR_INTERNAL;
        if (row.start == tracker_custom_stream_start)
            got = platmod_stream_custom_subscribe(platmod, 0, 0, note<platmod_stream_custom_t>, nullptr);
        else if (row.start == tracker_image_collection_start)
            got = platmod_stream_image_collection_subscribe(platmod, 0, note<platmod_stream_image_collection_t>, nullptr);
        else if (row.start == tracker_diagnostics_image_start)
            got = platmod_stream_diagnostics_image_subscribe(platmod, 0, note<platmod_stream_diagnostics_image_t>,
                                                              nullptr);
        else
            got = platmod_compound_stream_wearable_subscribe(platmod, 0, note<platmod_compound_stream_wearable_t>,
                                                              nullptr);
        EXPECT_EQ(got, row.expected);
        // Only a wearable start of 0 is reported to the service.
        EXPECT_EQ(fake_services::count(services_post_stream_status), 0u);
    }
}

TEST_F(fake_pump, StreamStatusReportsFollowTheServiceTable) {
    using action = std::function<platmod_error_t()>;
    char* tag = const_cast<char*>("subscriber");
    const struct {
        const char* name;
        action subscribe;
        action unsubscribe;
        oxsp_stream_t stream;  // NONE: never reported
    } rows[] = {
        {"gaze point", [&] { return platmod_stream_gaze_point_subscribe(platmod, 0, note<platmod_stream_gaze_point_t>, tag); },
         [&] { return platmod_stream_gaze_point_unsubscribe(platmod, 0); }, OXSP_STREAM_GAZE_POINT},
        {"gaze origin", [&] { return platmod_stream_gaze_origin_subscribe(platmod, 0, note<platmod_stream_gaze_origin_t>, tag); },
         [&] { return platmod_stream_gaze_origin_unsubscribe(platmod, 0); }, OXSP_STREAM_GAZE_ORIGIN},
        {"eye position",
         [&] { return platmod_stream_eye_position_normalized_subscribe(platmod, 0, note<platmod_stream_eye_position_normalized_t>, tag); },
         [&] { return platmod_stream_eye_position_normalized_unsubscribe(platmod, 0); }, OXSP_STREAM_EYE_POSITION_NORMALIZED},
        {"presence", [&] { return platmod_stream_user_presence_subscribe(platmod, 0, note<platmod_stream_user_presence_t>, tag); },
         [&] { return platmod_stream_user_presence_unsubscribe(platmod, 0); }, OXSP_STREAM_USER_PRESENCE},
        {"wearable", [&] { return platmod_compound_stream_wearable_subscribe(platmod, 0, note<platmod_compound_stream_wearable_t>, tag); },
         [&] { return platmod_compound_stream_wearable_unsubscribe(platmod, 0); }, OXSP_STREAM_WEARABLE},
        {"head pose", [&] { return platmod_stream_head_pose_subscribe(platmod, 0, note<platmod_stream_head_pose_t>, tag); },
         [&] { return platmod_stream_head_pose_unsubscribe(platmod, 0); }, OXSP_STREAM_HEAD_POSE},
        {"advanced gaze", [&] { return platmod_stream_advanced_gaze_subscribe(platmod, 0, note<platmod_stream_advanced_gaze_t>, tag); },
         [&] { return platmod_stream_advanced_gaze_unsubscribe(platmod, 0); }, OXSP_STREAM_NONE},
        {"eye openness",
         [&] { return platmod_stream_absolute_eye_openness_subscribe(platmod, 0, note<platmod_stream_absolute_eye_openness_t>, tag); },
         [&] { return platmod_stream_absolute_eye_openness_unsubscribe(platmod, 0); }, OXSP_STREAM_NONE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake_services::reset();
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        ASSERT_EQ(row.subscribe(), 0);
        ASSERT_EQ(row.unsubscribe(), 0);
        const auto reports = fake_services::calls_of(services_post_stream_status);
        if (row.stream == OXSP_STREAM_NONE) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 2u);
        // started count, started streams, stopped count, stopped streams
        EXPECT_EQ(reports[0].input_as<int32_t>(0), 1);
        EXPECT_EQ(reports[0].input_as<uint32_t>(4), row.stream);
        EXPECT_EQ(reports[0].input_as<int32_t>(8), 0);
        EXPECT_EQ(reports[1].input_as<int32_t>(0), 0);
        EXPECT_EQ(reports[1].input_as<int32_t>(4), 1);
        EXPECT_EQ(reports[1].input_as<uint32_t>(8), row.stream);
    }
}

}  // namespace
