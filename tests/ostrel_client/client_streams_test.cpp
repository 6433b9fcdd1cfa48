// Public stream and notification subscriptions, wearable streams and lens
// configuration through the qarel_ entry points, against the fake
// platform-runtime service on a thread of its own.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "service_device.h"
#include "sif_posix.h"

namespace {

// One row of the public stream table, with what makes the device offer it.
struct stream_row {
    const char* subscribe_name;
    // Called with with_callback false it passes a null callback, so one pointer type can drive
    // every row's refusal checks.
    qarel_error_t (*subscribe)(qarel_device_t* device, bool with_callback);
    qarel_error_t (*unsubscribe)(qarel_device_t* device);
    // The connect response built from this row's offer, used to open a device that supports the
    // row.
    prp_command_device_connect_response_t offered;
};

// Gives subscribe_row a non-null function pointer of whichever callback type a row needs.
void ignore() {}

// Binds one typed subscribe function into the common row signature; the user data passed is always
// null.
template <typename Callback, qarel_error_t (*Subscribe)(qarel_device_t*, Callback, void*)>
qarel_error_t subscribe_row(qarel_device_t* device, bool with_callback) {
    return Subscribe(device, with_callback ? reinterpret_cast<Callback>(&ignore) : nullptr, nullptr);
}

// The row keeps the device's answer, not the offer: an offer's lists name
// arrays that last only as long as the expression that wrote them.
#define ROW(name, callback, ...) \
    stream_row { #name "_subscribe", subscribe_row<callback, name##_subscribe>, name##_unsubscribe, \
                 offering(offer __VA_ARGS__) }

// Nine rows: most are offered by a stream id, user presence by notifiable property 11 and the user
// position guide by compound stream 2.
const stream_row STREAM_ROWS[] = {
    ROW(qarel_gaze_point, qarel_gaze_point_callback_t, {.streams = {3}}),
    ROW(qarel_gaze_origin, qarel_gaze_origin_callback_t, {.streams = {4}}),
    ROW(qarel_eye_position_normalized, qarel_eye_position_normalized_callback_t, {.streams = {5}}),
    ROW(qarel_user_presence, qarel_user_presence_callback_t, {.notify = {11}}),
    ROW(qarel_head_pose, qarel_head_pose_callback_t, {.streams = {2}}),
    ROW(qarel_user_position_guide, qarel_user_position_guide_callback_t, {.compounds = {2}}),
    ROW(qarel_primary_camera_image, qarel_camera_image_callback_t, {.streams = {28}}),
    ROW(qarel_secondary_camera_image, qarel_camera_image_callback_t, {.streams = {23}}),
    ROW(qarel_responsive_gaze_point, qarel_gaze_point_callback_t, {.streams = {29}}),
};

// Each row runs first against a device offering nothing, then against one offering the row,
// walking through argument, callback-context and subscription-state refusals before one real start
// and stop.
TEST(PublicStreams, EveryRowChecksAndReportsAsTheWrapper) {
    for (const stream_row& row : STREAM_ROWS) {
        SCOPED_TRACE(row.subscribe_name);
        {
            service_device bare;
            ASSERT_NO_FATAL_FAILURE(bare.open(offering({})));
            // With nothing offered the subscribe refuses with NOT_SUPPORTED and writes the report
            // lines counted below.
            EXPECT_EQ(row.subscribe(bare.device, true), QAREL_ERROR_NOT_SUPPORTED);
            // The dispatcher's line and the wrapper's own.
            EXPECT_EQ(bare.lines_with("\"QAREL_ERROR_NOT_SUPPORTED\""), 2u);
            // Exactly one report line comes from qarel_streams and one names the public function,
            // so the wrapper's own name reaches the report.
            EXPECT_EQ(bare.lines_with(std::string("qarel_streams(") ), 1u);
            EXPECT_EQ(bare.lines_with(std::string("in function \"") + row.subscribe_name + "\""), 1u);
        }
        service_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(row.offered));
        // The row's own offer is present, so the null callback alone causes this refusal.
        EXPECT_EQ(row.subscribe(d.device, false), QAREL_ERROR_INVALID_PARAMETER);
        // Clearing here leaves the null-device refusals below as the only calls that could reach
        // the counted record, which must stay empty.
        d.counted.clear();
        EXPECT_EQ(row.subscribe(nullptr, true), QAREL_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(row.unsubscribe(nullptr), QAREL_ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(d.counted.snapshot().empty());
        // Both calls are refused while a callback is in progress, before any message reaches the
        // service.
        EXPECT_EQ(d.inside_callback([&] { return row.subscribe(d.device, true); }), QAREL_ERROR_CALLBACK_IN_PROGRESS);
        EXPECT_EQ(d.inside_callback([&] { return row.unsubscribe(d.device); }), QAREL_ERROR_CALLBACK_IN_PROGRESS);
        // None of the refusals so far sent anything to the service.
        EXPECT_TRUE(d.sent().empty());
        EXPECT_EQ(row.unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
        EXPECT_EQ(row.subscribe(d.device, true), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(row.subscribe(d.device, true), QAREL_ERROR_ALREADY_SUBSCRIBED);
        EXPECT_EQ(row.unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(row.unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
        // The start from the first good subscribe and the stop from the first good unsubscribe;
        // the duplicate subscribe and the second unsubscribe send nothing.
        EXPECT_EQ(d.sent().size(), 2u);  // one start, one stop
    }
}

TEST(PublicStreams, TypedCallbacksGetTheirRecords) {
    service_device d;
    // Gaze point and head pose come on streams 3 and 2, user presence through notifiable property
    // 11.
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.streams = {3, 2}, .notify = {11}})));
    struct seen {
        std::vector<float> x;
        std::vector<uint32_t> presence;
        std::vector<uint32_t> head_validity;
    } s;
    ASSERT_EQ(qarel_gaze_point_subscribe(
                  d.device, [](const qarel_gaze_point_t* p, void* self) { static_cast<seen*>(self)->x.push_back(p->position[0]); },
                  &s),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_head_pose_subscribe(
                  d.device,
                  [](const qarel_head_pose_t* p, void* self) {
                      static_cast<seen*>(self)->head_validity.push_back(p->position_validity);
                  },
                  &s),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_user_presence_subscribe(
                  d.device, [](uint32_t status, int64_t, void* self) { static_cast<seen*>(self)->presence.push_back(status); },
                  &s),
              QAREL_ERROR_NO_ERROR);
    prp_message_t gaze = fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1);
    // Only position[0] is read back, so 0.25 must reach the callback unchanged.
    gaze.payload.stream_package.data.gaze_point = {1000, true, {0.25f, 0.5f}};
    ASSERT_NO_FATAL_FAILURE(d.push(gaze));
    prp_message_t head = fake_prp_sample_stream(PRP_STREAM_ENUM_HEADPOSE, 2);
    // Only the validity flag is set; true must arrive as position_validity 1.
    head.payload.stream_package.data.head_pose.position_valid = true;
    ASSERT_NO_FATAL_FAILURE(d.push(head));
    prp_message_t presence = fake_prp_sample_notification(PRP_PROPERTY_ENUM_USER_PRESENCE, 3);
    // Presence is delivered twice, the initial value and this change, so the wait asks for two
    // entries; the pushed status 2 is expected as 1 in the callback.
    presence.payload.property_notification.value.user_presence = {2000, 2};
    ASSERT_NO_FATAL_FAILURE(d.push(presence));
    ASSERT_TRUE(d.pump_until([&] { return !s.x.empty() && !s.head_validity.empty() && s.presence.size() >= 2; }));
    EXPECT_EQ(s.x, std::vector<float>{0.25f});
    EXPECT_EQ(s.head_validity, std::vector<uint32_t>{1});
    // The initial value first (the service holds none: 0), then the change.
    EXPECT_EQ(s.presence.back(), 1u);
}

// Callbacks may run on a pumping thread, so types is guarded by lock, and size reads under the
// same lock.
struct notification_log {
    std::mutex lock;
    std::vector<qarel_notification_type_t> types;
    static void on(const qarel_notification_t* n, void* self) {
        auto* log = static_cast<notification_log*>(self);
        std::lock_guard<std::mutex> hold(log->lock);
        log->types.push_back(n->type);
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return types.size();
    }
};

// No notifiable property is offered, yet subscribe succeeds and records the subscriber, while
// neither it nor the unsubscribe sends a message.
TEST(Notifications, EmptyListRecordsTheSubscriberWithoutRequests) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({})));
    notification_log log;
    EXPECT_EQ(qarel_notifications_subscribe(nullptr, notification_log::on, &log), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_notifications_subscribe(d.device, nullptr, &log), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.inside_callback([&] { return qarel_notifications_subscribe(d.device, notification_log::on, &log); }),
              QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(qarel_notifications_unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(qarel_notifications_subscribe(d.device, notification_log::on, &log), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_notifications_subscribe(d.device, notification_log::on, &log), QAREL_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_TRUE(d.sent().empty());
    EXPECT_EQ(qarel_notifications_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_notifications_unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
    EXPECT_TRUE(d.sent().empty());
}

TEST(Notifications, StartsEveryNotifiablePropertyAndDelivers) {
    service_device d;
    // 11 and 18 are served as properties; 0 is an empty entry.
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.notify = {1, 11, 0, 9, 18, 16}})));
    notification_log log;
    ASSERT_EQ(qarel_notifications_subscribe(d.device, notification_log::on, &log), QAREL_ERROR_NO_ERROR);
    // Only 1, 9 and 16 are started, in offer order; 11, 18 and the empty 0 are skipped.
    EXPECT_EQ(d.notification_properties(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START),
              (std::vector<uint32_t>{1, 9, 16}));
    // The three first values, then a change.
    ASSERT_TRUE(d.pump_until([&] { return log.size() == 3; }));
    // A change of this property must arrive as a gaze-output-frequency notification, the fourth
    // entry.
    prp_message_t change = fake_prp_sample_notification(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 1);
    ASSERT_NO_FATAL_FAILURE(d.push(change));
    ASSERT_TRUE(d.pump_until([&] { return log.size() == 4; }));
    EXPECT_EQ(log.types.back(), QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED);

    // An unsubscribe from within a callback is refused and leaves the subscription in place, so
    // the next call still succeeds.
    EXPECT_EQ(d.inside_callback([&] { return qarel_notifications_unsubscribe(d.device); }),
              QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(qarel_notifications_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
    // The stops name the same three properties in the same order as the starts.
    EXPECT_EQ(d.notification_properties(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP),
              (std::vector<uint32_t>{1, 9, 16}));
}

// For each case the first two starts succeed and the third fails; that start's status decides the
// result: OPERATION_FAILED passes through while NOT_SUPPORTED becomes INTERNAL.
TEST(Notifications, AFailingStartStopsTheEarlierOnesAndRecordsNothing) {
    // prp status of the third start, the result
    const std::pair<prp_error_enum_t, qarel_error_t> cases[] = {
        {PRP_ERROR_ENUM_OPERATION_FAILED, QAREL_ERROR_OPERATION_FAILED},
        {PRP_ERROR_ENUM_NOT_SUPPORTED, QAREL_ERROR_INTERNAL},
    };
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        service_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(offering({.notify = {1, 9, 16, 2}})));
        // The scripted replies answer the next start requests in order; once the three are used
        // up, the starts of the later subscription succeed.
        d.script(PRP_ERROR_ENUM_NO_ERROR);
        d.script(PRP_ERROR_ENUM_NO_ERROR);
        d.script(status);
        notification_log log;
        EXPECT_EQ(qarel_notifications_subscribe(d.device, notification_log::on, &log), expected);
        // Property 2 is never started, as the sequence stops at the failing third start.
        EXPECT_EQ(d.notification_properties(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START),
                  (std::vector<uint32_t>{1, 9, 16}));
        // The rollback stops only the two properties whose starts succeeded.
        EXPECT_EQ(d.notification_properties(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP),
                  (std::vector<uint32_t>{1, 9}));
        // Nothing recorded: not subscribed, and a new subscription starts afresh.
        EXPECT_EQ(qarel_notifications_unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
        EXPECT_EQ(qarel_notifications_subscribe(d.device, notification_log::on, &log), QAREL_ERROR_NO_ERROR);
        // Three starts from the failed attempt plus four fresh ones for 1, 9, 16 and 2 give 7.
        EXPECT_EQ(d.notification_properties(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START).size(), 7u);
    }
}

// A connection failure in mid-sequence does not abort the subscription: every start is still sent
// and kept, so a reconnect sends them all again.
TEST(Notifications, ALostConnectionKeepsEveryStartForTheReconnect) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.notify = {1, 9, 16}})));
    d.script(PRP_ERROR_ENUM_NO_ERROR);
    // The second start, for property 9, gets CONNECTION_FAILED.
    d.script(PRP_ERROR_ENUM_CONNECTION_FAILED);
    notification_log log;
    // The failure is not reported to the caller and nothing is rolled back, unlike a refused
    // start.
    EXPECT_EQ(qarel_notifications_subscribe(d.device, notification_log::on, &log), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(d.notification_properties(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START),
              (std::vector<uint32_t>{1, 9, 16}));
    EXPECT_TRUE(d.notification_properties(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP).empty());
    EXPECT_EQ(qarel_notifications_subscribe(d.device, notification_log::on, &log), QAREL_ERROR_ALREADY_SUBSCRIBED);

    // The reconnect sends the three starts again after the first three, giving 1, 9, 16 twice.
    ASSERT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(d.notification_properties(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START),
              (std::vector<uint32_t>{1, 9, 16, 1, 9, 16}));
}

// ---- Wearable streams -------------------------------------------------------

struct wearable_log {
    // consumer records system_time_stamp and advanced records device_time_stamp, so each list
    // shows which timestamp its record carries.
    std::vector<int64_t> consumer;
    std::vector<int64_t> advanced;
    static void on_consumer(const qarel_wearable_consumer_data_t* r, void* self) {
        static_cast<wearable_log*>(self)->consumer.push_back(r->system_time_stamp);
    }
    static void on_advanced(const qarel_wearable_advanced_data_t* r, void* self) {
        static_cast<wearable_log*>(self)->advanced.push_back(r->device_time_stamp);
    }
};

// Only compound stream 1 is offered, so both wearable streams share it: each subscription sends
// its own start, and the stop waits for the last subscriber.
TEST(Wearable, FallbackOnTheBasicCompoundStream) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.compounds = {1}})));
    wearable_log log;
    EXPECT_EQ(qarel_wearable_consumer_data_unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(qarel_wearable_consumer_data_subscribe(d.device, nullptr, &log), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.inside_callback([&] {
                  return qarel_wearable_consumer_data_subscribe(d.device, wearable_log::on_consumer, &log);
              }),
              QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_TRUE(d.sent().empty());

    ASSERT_EQ(qarel_wearable_consumer_data_subscribe(d.device, wearable_log::on_consumer, &log), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_wearable_consumer_data_subscribe(d.device, wearable_log::on_consumer, &log),
              QAREL_ERROR_ALREADY_SUBSCRIBED);
    // The service answers the second start as already subscribed, and the advanced subscription
    // still succeeds.
    d.script(PRP_ERROR_ENUM_ALREADY_SUBSCRIBED);
    ASSERT_EQ(qarel_wearable_advanced_data_subscribe(d.device, wearable_log::on_advanced, &log), QAREL_ERROR_NO_ERROR);
    const auto starts = d.commands(PRP_COMMAND_ENUM_COMPOUND_STREAM_START);
    ASSERT_EQ(starts.size(), 2u);
    for (const auto& m : starts) EXPECT_EQ(m.payload.command_request.request.compound_stream, 1u);
    // Slot DEVICE_STREAM_SLOTS + 3 holds the consumer subscription and + 4 the advanced one; both
    // name compound stream 1.
    EXPECT_EQ(d.device->streams[DEVICE_STREAM_SLOTS + 3].stream_id, 1u);
    EXPECT_EQ(d.device->streams[DEVICE_STREAM_SLOTS + 4].stream_id, 1u);

    // Both records from one package.
    prp_message_t package = fake_prp_sample_compound_stream(PRP_COMPOUND_STREAM_ENUM_WEARABLE, 4);
    package.payload.compound_stream_package.data.wearable.timestamp_us = 7000;
    ASSERT_NO_FATAL_FAILURE(d.push(package));
    ASSERT_TRUE(d.pump_until([&] { return !log.consumer.empty() && !log.advanced.empty(); }));
    // timestamp_us 7000 arrives as the advanced record's device_time_stamp; the consumer record's
    // value is not checked.
    EXPECT_EQ(log.advanced, std::vector<int64_t>{7000});
    EXPECT_EQ(log.consumer.size(), 1u);

    // The stream keeps running for the advanced subscriber.
    EXPECT_EQ(qarel_wearable_consumer_data_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
    // The consumer leaves first; with the advanced subscriber still present no stop is sent.
    EXPECT_TRUE(d.commands(PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP).empty());
    EXPECT_EQ(qarel_wearable_consumer_data_unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
    // The last subscriber's unsubscribe sends the single stop, for compound stream 1.
    EXPECT_EQ(qarel_wearable_advanced_data_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
    const auto stops = d.commands(PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].payload.command_request.request.compound_stream, 1u);
}

// A refused start is reported and leaves the advanced slot empty, while a CONNECTION_FAILED reply
// counts as success for both subscribe and unsubscribe.
TEST(Wearable, FallbackRefusalAndLostConnection) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.compounds = {1}})));
    wearable_log log;
    d.script(PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS);
    EXPECT_EQ(qarel_wearable_advanced_data_subscribe(d.device, wearable_log::on_advanced, &log),
              QAREL_ERROR_TOO_MANY_SUBSCRIBERS);
    // One report line carries the qarel_wearable( prefix.
    EXPECT_EQ(d.lines_with("qarel_wearable("), 1u);
    // A null callback in slot + 4 shows nothing was recorded for the refused subscription.
    EXPECT_EQ(d.device->streams[DEVICE_STREAM_SLOTS + 4].callback, nullptr);
    // A lost connection counts as made, both ways.
    d.script(PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(qarel_wearable_advanced_data_subscribe(d.device, wearable_log::on_advanced, &log), QAREL_ERROR_NO_ERROR);
    d.script(PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(qarel_wearable_advanced_data_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
    // The callback check comes first: with no subscription left the result is still
    // CALLBACK_IN_PROGRESS, not NOT_SUBSCRIBED.
    EXPECT_EQ(d.inside_callback([&] { return qarel_wearable_advanced_data_unsubscribe(d.device); }),
              QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(qarel_wearable_advanced_data_subscribe(nullptr, wearable_log::on_advanced, &log),
              QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_wearable_advanced_data_unsubscribe(nullptr), QAREL_ERROR_INVALID_PARAMETER);
}

TEST(Wearable, OwnCompoundStreamTakesTheOrdinaryPath) {
    service_device d;
    // With compound 3 offered alongside 1, the consumer subscription uses 3 alone and no start for
    // 1 is sent.
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.streams = {19}, .compounds = {1, 3}})));
    wearable_log log;
    ASSERT_EQ(qarel_wearable_consumer_data_subscribe(d.device, wearable_log::on_consumer, &log), QAREL_ERROR_NO_ERROR);
    const auto starts = d.commands(PRP_COMMAND_ENUM_COMPOUND_STREAM_START);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].payload.command_request.request.compound_stream, 3u);
    EXPECT_EQ(d.device->streams[DEVICE_STREAM_SLOTS + 3].stream_id, 3u);
    EXPECT_EQ(qarel_wearable_consumer_data_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP)[0].payload.command_request.request.compound_stream, 3u);

    // Neither compound stream offered: the ordinary path refuses.
    service_device none;
    // Without compound 1 or 3 the advanced subscription has no stream to use and refuses,
    // reporting under its own function name.
    ASSERT_NO_FATAL_FAILURE(none.open(offering({})));
    EXPECT_EQ(qarel_wearable_advanced_data_subscribe(none.device, wearable_log::on_advanced, &log),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(none.lines_with("in function \"qarel_wearable_advanced_data_subscribe\""), 1u);

    std::vector<uint32_t> validity;
    // Foveated gaze goes through the first device, whose offer includes stream 19.
    ASSERT_EQ(qarel_wearable_foveated_gaze_subscribe(
                  d.device,
                  [](const qarel_wearable_foveated_gaze_t* r, void* self) {
                      static_cast<std::vector<uint32_t>*>(self)->push_back(r->validity);
                  },
                  &validity),
              QAREL_ERROR_NO_ERROR);
    prp_message_t foveated = fake_prp_sample_stream(PRP_STREAM_ENUM_WEARABLE_FOVEATED, 5);
    // value_1 of the pushed package must reach the callback as validity 2.
    foveated.payload.stream_package.data.wearable_foveated.value_1 = 2;
    ASSERT_NO_FATAL_FAILURE(d.push(foveated));
    ASSERT_TRUE(d.pump_until([&] { return !validity.empty(); }));
    EXPECT_EQ(validity, std::vector<uint32_t>{2});
    EXPECT_EQ(qarel_wearable_foveated_gaze_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_wearable_foveated_gaze_unsubscribe(d.device), QAREL_ERROR_NOT_SUBSCRIBED);
}

// Reads both lens layouts from values stored in the service, writes the basic one, and checks the
// refusals and the writable flags.
TEST(Lens, ValuesBothWaysAndWritable) {
    service_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({.gettable = {10, 23}, .settable = {10}})));
    prp_property_union_t stored{};
    // Six floats: the getter must split them into left 1.5, -2.0, 3.25 and right -4.5, 5.0, 6.75.
    const float six[6] = {1.5f, -2.0f, 3.25f, -4.5f, 5.0f, 6.75f};
    std::memcpy(stored.lens_configuration.values, six, sizeof six);
    d.service->set_property(PRP_PROPERTY_ENUM_LENS_CONFIGURATION, stored);
    // Twelve values from -5.5 to 5.5 in steps of 1: index 0 gives -5.5 and index 11 gives 5.5.
    for (int i = 0; i < 12; ++i) stored.lens_configuration_extended.values[i] = static_cast<float>(i) - 5.5f;
    d.service->set_property(PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED, stored);

    qarel_lens_configuration_t lens{};
    ASSERT_EQ(qarel_get_lens_configuration(d.device, &lens), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(lens.left[0], 1.5f);
    EXPECT_EQ(lens.left[2], 3.25f);
    EXPECT_EQ(lens.right[0], -4.5f);
    EXPECT_EQ(lens.right[2], 6.75f);
    qarel_lens_configuration_extended_t extended{};
    ASSERT_EQ(qarel_get_lens_configuration_extended(d.device, &extended), QAREL_ERROR_NO_ERROR);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(extended.values[i], static_cast<float>(i) - 5.5f) << i;

    // Left then right: the wire must carry 10, 11, 12, 13, 14, 15 in that order.
    const qarel_lens_configuration_t written{{10, 11, 12}, {13, 14, 15}};
    ASSERT_EQ(qarel_set_lens_configuration(d.device, &written), QAREL_ERROR_NO_ERROR);
    const auto sets = d.sent();
    ASSERT_EQ(sets.back().operation, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST);
    const float* wire = sets.back().payload.property_set_request.value.lens_configuration.values;
    EXPECT_EQ(std::vector<float>(wire, wire + 6), (std::vector<float>{10, 11, 12, 13, 14, 15}));

    // Every refusal below must leave the sent count where it was.
    const size_t before = d.sent().size();
    EXPECT_EQ(qarel_set_lens_configuration(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_set_lens_configuration_extended(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_get_lens_configuration(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_set_lens_configuration(nullptr, &written), QAREL_ERROR_INVALID_PARAMETER);
    // Property 23 is not settable here.
    EXPECT_EQ(qarel_set_lens_configuration_extended(d.device, &extended), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.sent().size(), before);

    // Starts at -1 so each check sees a written value; only 10 is settable, giving 1 for the basic
    // layout and 0 for the extended one.
    int writable = -1;
    EXPECT_EQ(qarel_lens_configuration_writable(d.device, &writable), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(writable, 1);
    EXPECT_EQ(qarel_lens_configuration_extended_writable(d.device, &writable), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(writable, 0);
    EXPECT_EQ(qarel_lens_configuration_writable(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_lens_configuration_writable(nullptr, &writable), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.inside_callback([&] { return qarel_lens_configuration_writable(d.device, &writable); }),
              QAREL_ERROR_CALLBACK_IN_PROGRESS);
}

// ---- Reports and the callback mutex ----------------------------------------

// A sink that tries the device's callback mutex on every line: the sink is
// the user's code, so no line is written while that mutex is held.
struct mutex_probe {
    qarel_device_t* device = nullptr;
    int lines = 0;
    int under_callback_mutex = 0;
    // Called for every report line; a failed try_lock counts the line as written while the
    // callback mutex was held.
    static void on_log(void* self, qarel_log_level_t, const char*) {
        auto* p = static_cast<mutex_probe*>(self);
        // Lines written before the device exists, or while it is being destroyed, are skipped, as
        // there is no mutex to try then.
        if (p->device == nullptr) return;
        ++p->lines;
        // sif_mutex_try_lock returns 1 when it got the mutex, which is given back at once.
        if (sif_mutex_try_lock(p->device->callback_mutex) == 1) {
            sif_mutex_unlock(p->device->callback_mutex);
        } else {
            ++p->under_callback_mutex;
        }
    }
};

// Each subscription pair ends in ALREADY_SUBSCRIBED and NOT_SUBSCRIBED refusals that write
// reports, and none of those lines may be written while the callback mutex is held.
TEST(Reports, RefusedSubscriptionsAreReportedWithTheCallbackMutexFree) {
    mutex_probe probe;
    const qarel_custom_log_t log{&probe, mutex_probe::on_log};
    qarel_api_t* api = nullptr;
    ASSERT_EQ(qarel_api_create(&api, nullptr, &log), QAREL_ERROR_NO_ERROR);
    const std::string url = "qarel-prp://" + fake_prp_unique_name("probe");
    fake_prp_service service(fake_prp_service_options{url});
    // Offering compound 1 lets the wearable consumer subscription succeed through the shared
    // compound stream.
    service.set_connect_response(offering({.compounds = {1}}));
    ASSERT_TRUE(service.start());
    ASSERT_EQ(qarel_device_create(api, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &probe.device),
              QAREL_ERROR_NO_ERROR);
    auto on_notification = [](const qarel_notification_t*, void*) {};
    auto on_consumer = [](const qarel_wearable_consumer_data_t*, void*) {};
    EXPECT_EQ(qarel_notifications_subscribe(probe.device, on_notification, nullptr), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_notifications_subscribe(probe.device, on_notification, nullptr), QAREL_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(qarel_notifications_unsubscribe(probe.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_notifications_unsubscribe(probe.device), QAREL_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(qarel_wearable_consumer_data_subscribe(probe.device, on_consumer, nullptr), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_wearable_consumer_data_subscribe(probe.device, on_consumer, nullptr),
              QAREL_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(qarel_wearable_consumer_data_unsubscribe(probe.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_wearable_consumer_data_unsubscribe(probe.device), QAREL_ERROR_NOT_SUBSCRIBED);
    // The four refusals write at least one line each.
    EXPECT_GE(probe.lines, 4);
    EXPECT_EQ(probe.under_callback_mutex, 0);
    // Clearing probe.device before destroy keeps on_log from touching the device's mutex while the
    // device is torn down.
    qarel_device_t* device = probe.device;
    probe.device = nullptr;
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_api_destroy(api), QAREL_ERROR_NO_ERROR);
    service.stop();
}

}  // namespace
