// Every start of a subscription on the platform-runtime route against the
// fake service on a thread of its own, the client's deadline shortened for
// the request left unanswered: a start the service leaves unanswered while
// the link stands is not made and not recorded (a reconnect does not start
// it), a start met by a closed link stays recorded for the reconnect, and
// a start the service made late is found "already subscribed" when asked
// again, which makes it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "client_fixture.h"
#include "qarel_internal.h"
#include "service_device.h"

namespace {

// Long enough for the answered starts a subscription makes in the same
// call (the notification subscriber's other property), however loaded the
// machine; the answered requests outside it keep the full wait.
constexpr uint64_t SHORT_WAIT_US = 500'000;

using calls_t = std::atomic<int>;

template <typename Record>
void counted(const Record*, void* calls) {
    ++*static_cast<calls_t*>(calls);
}

void presence_counted(uint32_t, int64_t, void* calls) { ++*static_cast<calls_t*>(calls); }

qarel_error_t keeping_subscribe(qarel_device_t* device, calls_t* calls) {
    bool waiting = false;
    return qarel_notifications_subscribe_keeping(device, counted<qarel_notification_t>, calls, &waiting);
}

// One kind of start, with what its device offers, the start and stop it
// sends (their word: the stream, compound stream, custom stream or
// property), how a subscriber asks again and what the service pushes.
struct start_kind {
    const char* name;
    prp_command_device_connect_response_t offered;
    uint32_t start;
    uint32_t stop;
    uint32_t word;
    qarel_error_t (*subscribe)(qarel_device_t* device, calls_t* calls);
    qarel_error_t (*ask_again)(qarel_device_t* device, calls_t* calls);
    qarel_error_t (*unsubscribe)(qarel_device_t* device);
    // A subscription that keeps what it could start answers its first start
    // left unanswered with 0 and leaves the property waiting for ask_again.
    qarel_error_t first_unanswered;
    prp_message_t (*package)();
};

qarel_error_t gaze_point(qarel_device_t* device, calls_t* calls) {
    return qarel_gaze_point_subscribe(device, counted<qarel_gaze_point_t>, calls);
}
qarel_error_t guide(qarel_device_t* device, calls_t* calls) {
    return qarel_user_position_guide_subscribe(device, counted<qarel_user_position_guide_t>, calls);
}
qarel_error_t custom(qarel_device_t* device, calls_t* calls) {
    return qarel_custom_stream_subscribe(device, counted<void>, 42, calls);
}
qarel_error_t custom_stop(qarel_device_t* device) { return qarel_custom_stream_unsubscribe(device, 42); }
qarel_error_t wearable(qarel_device_t* device, calls_t* calls) {
    return qarel_wearable_consumer_data_subscribe(device, counted<qarel_wearable_consumer_data_t>, calls);
}
qarel_error_t presence(qarel_device_t* device, calls_t* calls) {
    return qarel_user_presence_subscribe(device, presence_counted, calls);
}
qarel_error_t notifications(qarel_device_t* device, calls_t* calls) {
    return qarel_notifications_subscribe(device, counted<qarel_notification_t>, calls);
}
qarel_error_t retry_waiting(qarel_device_t* device, calls_t*) { return qarel_notifications_retry_waiting(device); }

prp_message_t custom_package() {
    prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_CUSTOM, 1);
    m.payload.stream_package.data.custom.custom_stream_id = 42;
    return m;
}

const start_kind KINDS[] = {
    {"stream", offering({.streams = {3}}), PRP_COMMAND_ENUM_STREAM_START, PRP_COMMAND_ENUM_STREAM_STOP, 3, gaze_point,
     gaze_point, qarel_gaze_point_unsubscribe, QAREL_ERROR_TIMED_OUT,
     [] { return fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1); }},
    {"compound_stream", offering({.compounds = {2}}), PRP_COMMAND_ENUM_COMPOUND_STREAM_START,
     PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, 2, guide, guide, qarel_user_position_guide_unsubscribe,
     QAREL_ERROR_TIMED_OUT,
     [] { return fake_prp_sample_compound_stream(PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, 1); }},
    {"custom_stream", offering({.streams = {1}}), PRP_COMMAND_ENUM_CUSTOM_STREAM_START,
     PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP, 42, custom, custom, custom_stop, QAREL_ERROR_TIMED_OUT, custom_package},
    {"wearable_on_the_basic_stream", offering({.compounds = {1}}), PRP_COMMAND_ENUM_COMPOUND_STREAM_START,
     PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP, 1, wearable, wearable, qarel_wearable_consumer_data_unsubscribe,
     QAREL_ERROR_TIMED_OUT,
     [] { return fake_prp_sample_compound_stream(PRP_COMPOUND_STREAM_ENUM_WEARABLE, 1); }},
    {"property_subscriber", offering({.notify = {11}}), PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START,
     PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, 11, presence, presence, qarel_user_presence_unsubscribe,
     QAREL_ERROR_TIMED_OUT, [] { return fake_prp_sample_notification(PRP_PROPERTY_ENUM_USER_PRESENCE, 1); }},
    {"notification_subscriber", offering({.notify = {9, 16}}), PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START,
     PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, 9, notifications, notifications, qarel_notifications_unsubscribe,
     QAREL_ERROR_TIMED_OUT,
     [] { return fake_prp_sample_notification(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 1); }},
    {"keeping_notification_subscriber", offering({.notify = {9, 16}}), PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START,
     PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP, 9, keeping_subscribe, retry_waiting,
     qarel_notifications_unsubscribe, QAREL_ERROR_NO_ERROR,
     [] { return fake_prp_sample_notification(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 1); }},
};

// The requests of this command that carried this word.
size_t asked(service_device& d, uint32_t command, uint32_t word) {
    size_t n = 0;
    for (const prp_message_t& m : d.commands(command)) n += m.payload.command_request.request.custom_stream_id == word;
    return n;
}

fake_prp_script scripted(void (*set)(fake_prp_script& script)) {
    fake_prp_script script;
    set(script);
    return script;
}

// The first start goes unanswered; a reconnect leaves it alone. Asked
// again, it goes unanswered once more, and its answer comes late, just ahead
// of the answer to the next ask: "already subscribed", as the service that
// made it late says. That ask makes it: the stream comes, and the
// unsubscribe stops it at the service.
TEST(UnansweredStarts, AreNotRecordedAndAMadeOneIsFoundAlreadySubscribed) {
    for (const start_kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        service_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(kind.offered));
        calls_t calls{0};

        d.service->push_script(scripted([](fake_prp_script& s) { s.never = true; }));
        {
            short_deadlines shorter(SHORT_WAIT_US);
            EXPECT_EQ(kind.subscribe(d.device, &calls), kind.first_unanswered);
        }
        ASSERT_EQ(asked(d, kind.start, kind.word), 1u);
        ASSERT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(asked(d, kind.start, kind.word), 1u) << "the reconnect made the start left unanswered";

        d.service->push_script(scripted([](fake_prp_script& s) { s.late = true; }));
        {
            short_deadlines shorter(SHORT_WAIT_US);
            EXPECT_EQ(kind.ask_again(d.device, &calls), QAREL_ERROR_TIMED_OUT);
        }
        d.service->push_script(scripted([](fake_prp_script& s) { s.status = PRP_ERROR_ENUM_ALREADY_SUBSCRIBED; }));
        ASSERT_EQ(kind.ask_again(d.device, &calls), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(asked(d, kind.start, kind.word), 3u);

        ASSERT_NO_FATAL_FAILURE(d.push(kind.package()));
        EXPECT_TRUE(d.pump_until([&] { return calls > 0; })) << "nothing came";
        EXPECT_EQ(kind.unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(asked(d, kind.stop, kind.word), 1u);
    }
}

// A start whose link the service closes before it answers stays recorded,
// and the reconnect makes it.
TEST(UnansweredStarts, AStartMetByAClosedLinkIsMadeByTheReconnect) {
    for (const start_kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        service_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(kind.offered));
        calls_t calls{0};
        d.service->push_script(scripted([](fake_prp_script& s) { s.close_mid_frame = true; }));
        EXPECT_EQ(kind.subscribe(d.device, &calls), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(asked(d, kind.start, kind.word), 2u);
        ASSERT_NO_FATAL_FAILURE(d.push(kind.package()));
        EXPECT_TRUE(d.pump_until([&] { return calls > 0; })) << "nothing came";
    }
}

}  // namespace
