// Subscriptions end to end against the fake platform-runtime service: the
// registry shares one device subscription per tracker, items wait for a
// connection and come back after one, the pump reports a dropped link once,
// and time synchronisation maps the device clock and publishes its samples.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "eyetracker.h"
#include "fake_prp_service.h"
#include "sdk_fixture.h"
#include "subscription.h"
#include "test_gaze_module.h"
#include "time_synchronization.h"

namespace {

using namespace std::chrono_literals;

// The fixture's fake device, also offering gaze points and the clock sample
// command, its clock running at the host's plus an offset.
bool start_gaze_device(fake_device& device, int64_t clock_offset_us = 0) {
    // The service is replaced on each call, which lets restart_peer_and_look_up bring the same URL
    // and serial back after device.stop(). The connect response lists one readable property, the
    // gaze stream and the timestamp command. Each count is bumped as its entry is written, so
    // index and count stay in step.
    device.service = std::make_unique<fake_prp_service>(fake_prp_service_options{device.url()});
    prp_command_device_connect_response_t connected{};
    std::strcpy(connected.build_version, "fake runtime 1.2");
    // Copying at most the buffer size minus one leaves the last byte as the zero from
    // value-initialisation, so a long serial is cut short but stays terminated.
    std::strncpy(connected.device_info.text_1, device.serial.c_str(), sizeof connected.device_info.text_1 - 1);
    std::strcpy(connected.device_info.text_2, "Fake Model");
    connected.property_get[connected.property_get_count++] = PRP_PROPERTY_ENUM_DEVICE_NAME;
    connected.streams[connected.stream_count++] = PRP_STREAM_ENUM_GAZE_POINT;
    connected.commands[connected.command_count++] = PRP_COMMAND_ENUM_TIMESTAMP_GET;
    device.service->set_connect_response(connected);
    prp_property_union_t name{};
    std::strcpy(name.device_name.value, "fake tracker");
    device.service->set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, name);
    // The device clock runs at the host's plus this many microseconds. The default of zero keeps
    // device time near host time. The time-sync test passes billions to tell two devices apart.
    device.service->set_clock_follows_host(clock_offset_us);
    // The result of starting the service is returned, and every caller asserts on it.
    return device.service->start();
}

// Device times 100 ms apart and far above zero: the library's system time
// stamp is the device time plus its clock offset, which may sit a few
// milliseconds below zero and moves with every clock exchange of the time
// synchronisation, and the order check drops a sample whose system time stamp
// falls below 0 or below the previous one.
void push_gaze(fake_device& device, const std::vector<uint64_t>& device_times) {
    fake_prp_push push;
    for (uint64_t t : device_times) {
        prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1);
        // Only the device time differs between samples, and the recorders keep only the system
        // time stamp the library derives from it.
        m.payload.stream_package.data.gaze_point = {t, true, {0.5f, 0.5f}};
        push.messages.push_back(m);
    }
    // All samples go in one push, and wait_for_pushes blocks until the service has sent them. An
    // ASSERT here only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    device.service->push(push);
    ASSERT_TRUE(device.service->wait_for_pushes());
}

// Collects the system time stamp of each delivered gaze point. The mutex guards the vector between
// the callback and the test thread polling size() through wait_until.
struct gaze_recorder {
    std::mutex lock;
    std::vector<int64_t> stamps;
    size_t size() {
        std::lock_guard hold(lock);
        return stamps.size();
    }
    // Static with a void* context so it fits a plain C callback. self must be the gaze_recorder
    // passed at subscription.
    static void on(const qarel_gaze_point_t* point, void* self) {
        auto* r = static_cast<gaze_recorder*>(self);
        std::lock_guard hold(r->lock);
        r->stamps.push_back(point->system_time_stamp);
    }
};

// A second function for the same recorder: the registry keys on the function.
void on_gaze_too(const qarel_gaze_point_t* point, void* self) { gaze_recorder::on(point, self); }

// Keeps a copy of each error and its message as a std::string, so both can be inspected after the
// callback has returned. The two vectors are appended together under one lock, so equal indices
// belong to the same error.
struct stream_error_recorder {
    std::mutex lock;
    std::vector<QarelProStreamErrorData> errors;
    std::vector<std::string> messages;
    static void on(QarelProStreamErrorData* data, void* self) {
        auto* r = static_cast<stream_error_recorder*>(self);
        std::lock_guard hold(r->lock);
        r->errors.push_back(*data);
        r->messages.emplace_back(data->message);
    }
    // Counts the messages that contain the text anywhere, so a fixed prefix also matches a message
    // with more after it.
    size_t count(const std::string& message) {
        std::lock_guard hold(lock);
        size_t n = 0;
        for (const std::string& m : messages) n += m.find(message) != std::string::npos;
        return n;
    }
};

// Waits until everything queued on the tracker's task thread so far has run.
void flush_task_thread(QarelProEyeTracker* tracker) {
    // The lambda captures nothing, so it converts to a plain function pointer. Only the return of
    // the call matters here, not its status.
    eyetracker_call_no_context(tracker, [](void*) { return QAREL_PRO_STATUS_OK; }, nullptr, 1);
}

// Each test starts with an initialised session, reset gaze module state, a running fake device and
// the tracker for its URL. TearDown terminates the library before terminating the test gaze
// module.
struct SdkStream : ::testing::Test {
    sdk_session session;
    fake_device device{"sdk-stream", "SN-STREAM-1"};
    QarelProEyeTracker* tracker = nullptr;

    void SetUp() override {
        // A fatal assertion in SetUp skips the test body, so no test runs on a failed
        // initialisation.
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        test_gaze_initialize();
        ASSERT_TRUE(start_gaze_device(device));
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    }
    void TearDown() override {
        qarel_pro_terminate();
        test_gaze_terminate();
    }
    // Kills the peer and waits until the tracker has let its device go.
    void kill_peer() {
        device.stop();
        // wait_until gives false if the condition never holds, which fails the calling test
        // instead of hanging it.
        ASSERT_TRUE(wait_until([&] { return device_released(tracker); }));
    }
    // Stream errors into errors, gaze into r, and the first point seen.
    void subscribe_and_see_one_point(stream_error_recorder* errors, gaze_recorder* r) {
        // Stream errors are subscribed before gaze, so the error recorder is already in place when
        // points begin to flow.
        ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_error_recorder::on, errors), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(test_gaze_subscribe(tracker, gaze_recorder::on, r), QAREL_PRO_STATUS_OK);
        // The device subscription is awaited before pushing, so the pushed point has a subscriber
        // to reach.
        ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
        ASSERT_NO_FATAL_FAILURE(push_gaze(device, {100'000}));
        ASSERT_TRUE(wait_until([&] { return r->size() == 1; }));
    }
    void restart_peer_and_look_up() {
        // The service is new, but the URL and serial are the same. The lookup must return the same
        // tracker pointer, which shows the record and its subscriptions outlived the peer.
        ASSERT_TRUE(start_gaze_device(device));
        QarelProEyeTracker* again = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &again), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(again, tracker);
    }
};

TEST_F(SdkStream, TwoFunctionsShareOneCallbackIdAndOneDeviceSubscription) {
    gaze_recorder a;
    gaze_recorder b;
    terminate_at_exit terminate;
    // The first subscription creates the registry entry and gives it the id read next.
    EXPECT_EQ(test_gaze_subscribe(tracker, gaze_recorder::on, &a), QAREL_PRO_STATUS_OK);
    int id = test_gaze_callback_id(tracker);
    EXPECT_GT(id, 0);
    EXPECT_EQ(test_gaze_subscribe(tracker, on_gaze_too, &b), QAREL_PRO_STATUS_OK);
    // Subscribing the same function again is accepted and changes nothing: the id, the
    // subscribe_calls count and the delivery counts all stay as they were.
    EXPECT_EQ(test_gaze_subscribe(tracker, gaze_recorder::on, &a), QAREL_PRO_STATUS_OK) << "same function again";
    EXPECT_EQ(test_gaze_callback_id(tracker), id);
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
    // The flush makes sure any extra device subscribe request has run before subscribe_calls is
    // checked.
    flush_task_thread(tracker);
    EXPECT_EQ(test_gaze.subscribe_calls.load(), 1);

    // Three points reach both recorders, so one device subscription feeds every function in the
    // entry.
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {100'000, 200'000, 300'000}));
    ASSERT_TRUE(wait_until([&] { return a.size() == 3 && b.size() == 3; }));

    // Unsubscribing names only the function, not its context.
    EXPECT_EQ(test_gaze_unsubscribe(tracker, gaze_recorder::on), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    // on_gaze_too is still registered, so the device subscription must stay.
    EXPECT_EQ(test_gaze.unsubscribed.load(), 0) << "one subscriber left";
    EXPECT_TRUE(has_subscriptions(tracker));
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {400'000}));
    ASSERT_TRUE(wait_until([&] { return b.size() == 4; }));
    EXPECT_EQ(a.size(), 3u);

    EXPECT_EQ(test_gaze_unsubscribe(tracker, on_gaze_too), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    EXPECT_EQ(test_gaze.unsubscribed.load(), 1);
    EXPECT_FALSE(has_subscriptions(tracker)) << "the last stream stops pump and time synchronisation";
    // An id of -1 means the entry is gone once its last function has left.
    EXPECT_EQ(test_gaze_callback_id(tracker), -1);

    // A fresh entry gets a fresh id: ids are never reused.
    EXPECT_EQ(test_gaze_subscribe(tracker, gaze_recorder::on, &a), QAREL_PRO_STATUS_OK);
    // With ids never reused, the new id must be above the old one, not equal to it.
    EXPECT_GT(test_gaze_callback_id(tracker), id);
}

// Counts release calls on the meta data. It is atomic because release may run on a library thread
// while the test reads it.
struct meta_counter {
    std::atomic<int> released{0};
    static void release(void* self) { static_cast<meta_counter*>(self)->released++; }
};

stream_meta_data_t* make_meta(meta_counter* counter, test_gaze_callback_t function) {
    // The gaze callback is cast to the generic stream function type. The object is allocated here
    // and never deleted by the test, so the release count shows whether the library let it go.
    return new stream_meta_data_t{0, reinterpret_cast<stream_function_t>(function), meta_counter::release, counter, 0};
}

TEST_F(SdkStream, MetaDataCallsItsFunctionAndIsReleasedExactlyOnce) {
    gaze_recorder through_meta;
    meta_counter first;
    meta_counter duplicate;
    terminate_at_exit terminate;
    // Registered under one function, called through the meta data's.
    EXPECT_EQ(test_gaze_subscribe(tracker, on_gaze_too, &through_meta, make_meta(&first, gaze_recorder::on)),
              QAREL_PRO_STATUS_OK);
    // A repeat subscription with fresh meta data is a no-op, and that fresh meta data must be
    // released at once (see the next check).
    EXPECT_EQ(test_gaze_subscribe(tracker, on_gaze_too, &through_meta, make_meta(&duplicate, gaze_recorder::on)),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(duplicate.released.load(), 1) << "the no-op's meta data goes at once";
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {100'000, 200'000}));
    // Both points reach through_meta, which was the context given with the first meta data.
    ASSERT_TRUE(wait_until([&] { return through_meta.size() == 2; }));
    EXPECT_EQ(first.released.load(), 0);
    EXPECT_EQ(test_gaze_unsubscribe(tracker, on_gaze_too), QAREL_PRO_STATUS_OK);
    // The release happens inside the unsubscribe call itself, before any flush. The later checks
    // show the flush does not release it a second time.
    EXPECT_EQ(first.released.load(), 1);
    flush_task_thread(tracker);
    EXPECT_EQ(first.released.load(), 1);
    EXPECT_EQ(duplicate.released.load(), 1);
}

// Subscribers that unsubscribe during delivery: one itself, one another.
struct removal_case {
    QarelProEyeTracker* tracker;
    std::atomic<int> self_calls{0};
    std::atomic<int> remover_calls{0};
    std::atomic<int> victim_calls{0};
};
// A global, because these subscribers get a null context and reach the case only through this
// pointer.
std::atomic<removal_case*> removal{nullptr};

void removes_itself(const qarel_gaze_point_t*, void*) {
    removal_case* c = removal.load();
    c->self_calls++;
    // Unsubscribes from inside its own callback, so it runs only for the first point.
    test_gaze_unsubscribe(c->tracker, removes_itself);
}
void victim(const qarel_gaze_point_t*, void*) { removal.load()->victim_calls++; }
void removes_victim(const qarel_gaze_point_t*, void*) {
    removal_case* c = removal.load();
    c->remover_calls++;
    // Unsubscribes a subscriber that has not yet run for this point. The next check shows it never
    // runs.
    test_gaze_unsubscribe(c->tracker, victim);
}

TEST_F(SdkStream, SubscribersRemovingThemselvesOrOthersDuringDelivery) {
    removal_case c;
    terminate_at_exit terminate;
    c.tracker = tracker;
    removal = &c;
    // Newest first: removes_victim runs before victim, removes_itself before both.
    EXPECT_EQ(test_gaze_subscribe(tracker, victim, nullptr), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(test_gaze_subscribe(tracker, removes_victim, nullptr), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(test_gaze_subscribe(tracker, removes_itself, nullptr), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
    // Over three points, removes_itself runs once, removes_victim runs three times and victim
    // never runs, so remover_calls reaches 3.
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {100'000, 200'000, 300'000}));
    // On failure, the written package count and the wrong-order log lines help tell a sample that
    // never arrived from one the order check dropped.
    ASSERT_TRUE(wait_until([&] { return c.remover_calls.load() == 3; }))
        << "remover calls " << c.remover_calls.load() << ", packages written " << device.service->packages_written()
        << ", wrong-order lines " << log_recorder::count("wrong order");
    EXPECT_EQ(c.self_calls.load(), 1);
    EXPECT_EQ(c.victim_calls.load(), 0) << "the cursor moved past the removed subscriber";
    // removes_victim stays registered, so the device subscription is never dropped.
    EXPECT_EQ(test_gaze.unsubscribed.load(), 0);
}

TEST_F(SdkStream, NotConnectedTrackerSubscribesAtConnectionAndRefusalRetriesAtTheNext) {
    ASSERT_NO_FATAL_FAILURE(kill_peer());
    gaze_recorder r;
    terminate_at_exit terminate;
    // With refuse set, the device subscribe at the first reconnection is refused. The counts below
    // show the next reconnection succeeds.
    test_gaze.refuse = 1;
    // Subscribing while the device is gone still succeeds, and the item is kept for later.
    EXPECT_EQ(test_gaze_subscribe(tracker, gaze_recorder::on, &r), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    EXPECT_TRUE(has_subscriptions(tracker));
    EXPECT_EQ(test_gaze.subscribe_calls.load(), 0) << "no device call without a device";

    ASSERT_NO_FATAL_FAILURE(restart_peer_and_look_up());
    flush_task_thread(tracker);
    // The reconnection sent exactly one subscribe request.
    EXPECT_EQ(test_gaze.subscribe_calls.load(), 1);
    EXPECT_EQ(test_gaze.subscribed.load(), 0) << "refused: stays unsubscribed until the next connection";

    ASSERT_NO_FATAL_FAILURE(kill_peer());
    // A second loss and return of the device gives the kept item its retry.
    ASSERT_NO_FATAL_FAILURE(restart_peer_and_look_up());
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
    // Two requests in all: the refused one and this one.
    EXPECT_EQ(test_gaze.subscribe_calls.load(), 2);
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {100'000}));
    ASSERT_TRUE(wait_until([&] { return r.size() == 1; }));
}

TEST_F(SdkStream, SubscribeThenUnsubscribeAreAppliedInThatOrder) {
    gaze_recorder r;
    terminate_at_exit terminate;
    EXPECT_EQ(test_gaze_subscribe(tracker, gaze_recorder::on, &r), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(test_gaze_unsubscribe(tracker, gaze_recorder::on), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    // Both requests were queued and the flush has run them. The module records subscribe as 1 and
    // unsubscribe as 2, in the order they reached it.
    ASSERT_EQ(test_gaze.order_count.load(), 2);
    EXPECT_EQ(test_gaze.order[0].load(), 1);
    EXPECT_EQ(test_gaze.order[1].load(), 2);
    EXPECT_FALSE(has_subscriptions(tracker));
}

// The service tells of gaze points it dropped: stream-error subscribers hear
// of it once, from the stream pump, and the stream goes on.
TEST_F(SdkStream, PackagesTheServiceDroppedGiveOneStreamError) {
    stream_error_recorder errors;
    gaze_recorder r;
    terminate_at_exit terminate;
    ASSERT_NO_FATAL_FAILURE(subscribe_and_see_one_point(&errors, &r));

    // A warnings property notification carries the service's drop report.
    prp_message_t notice = fake_prp_sample_notification(PRP_PROPERTY_ENUM_WARNINGS, 1);
    std::strcpy(notice.payload.property_notification.value.warnings.value,
                "dropped 3 packages of stream PRP_STREAM_ENUM_GAZE_POINT");
    fake_prp_push push;
    push.messages = {notice};
    device.service->push(push);
    ASSERT_TRUE(device.service->wait_for_pushes());
    // The later point shows that delivery goes on after the report.
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {500'000}));
    const std::string pump_message = "Stream pump failed to process callbacks.";
    ASSERT_TRUE(wait_until([&] { return r.size() == 2 && errors.count(pump_message) >= 1; }));
    // Listening stops before the errors are inspected, so the list can no longer grow while it is
    // checked.
    qarel_pro_unsubscribe_from_stream_errors(tracker, stream_error_recorder::on);
    {
        std::lock_guard hold(errors.lock);
        // Exactly one error, though the library may report the drop in other ways too.
        ASSERT_EQ(errors.errors.size(), 1u);
        EXPECT_EQ(errors.errors[0].error, QAREL_PRO_STREAM_ERROR_INTERNAL_ERROR);
        EXPECT_EQ(errors.errors[0].source, QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP);
    }
    EXPECT_EQ(log_recorder::count("The service dropped 3 packages of stream PRP_STREAM_ENUM_GAZE_POINT"), 1u);
    // A drop report alone does not set the connection-failed status.
    EXPECT_NE(eyetracker_get_status(tracker), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
}

TEST_F(SdkStream, DroppedLinkGivesOneStreamErrorAndSubscribersResumeAfterReconnection) {
    stream_error_recorder errors;
    gaze_recorder r;
    terminate_at_exit terminate;
    ASSERT_NO_FATAL_FAILURE(subscribe_and_see_one_point(&errors, &r));

    const std::string pump_message = "Stream pump failed to process callbacks.";
    // The link dies while the gaze subscription is active.
    device.stop();
    // The connection check lets the device go only after the pump has failed many cycles.
    ASSERT_TRUE(wait_until([] { return test_gaze.unsubscribed.load() == 1; }));
    ASSERT_TRUE(wait_until([&] { return errors.count(pump_message) >= 1; }));
    qarel_pro_unsubscribe_from_stream_errors(tracker, stream_error_recorder::on);
    // The pump fails over many cycles, yet subscribers hear of it only once.
    EXPECT_EQ(errors.count(pump_message), 1u);
    {
        std::lock_guard hold(errors.lock);
        // errors and messages were filled together, so index i names the same error in both.
        for (size_t i = 0; i < errors.errors.size(); ++i) {
            if (errors.messages[i].find(pump_message) == std::string::npos) continue;
            EXPECT_EQ(errors.errors[i].error, QAREL_PRO_STREAM_ERROR_CONNECTION_LOST);
            EXPECT_EQ(errors.errors[i].source, QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP);
        }
    }
    EXPECT_EQ(log_recorder::count("Error in stream pump for eye tracker"), 1u);
    EXPECT_EQ(eyetracker_get_status(tracker), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);

    ASSERT_NO_FATAL_FAILURE(restart_peer_and_look_up());
    // A count of 2 means the kept item was subscribed again on the new connection.
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 2; }));
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {200'000, 300'000}));
    // One point from before the loss plus two after it makes three.
    ASSERT_TRUE(wait_until([&] { return r.size() == 3; }));
}

// Globals, because the slow subscriber is registered with a null context.
std::atomic<int> slow_entered{0};
std::atomic<int> slow_left{0};
void slow_subscriber(const qarel_gaze_point_t*, void*) {
    slow_entered++;
    // The 300 ms sleep keeps the subscriber inside its call while the test unsubscribes.
    std::this_thread::sleep_for(300ms);
    slow_left++;
}

TEST_F(SdkStream, StoppingAPumpWhoseSubscriberIsStillRunning) {
    slow_entered = 0;
    slow_left = 0;
    EXPECT_EQ(test_gaze_subscribe(tracker, slow_subscriber, nullptr), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {100'000}));
    ASSERT_TRUE(wait_until([] { return slow_entered.load() == 1; }));
    // The unsubscribe is issued while slow_subscriber is still sleeping in its delivery.
    EXPECT_EQ(test_gaze_unsubscribe(tracker, slow_subscriber), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    // Once the flush has returned, the subscriber must have finished.
    EXPECT_EQ(slow_left.load(), 1) << "the pump stops after its subscriber returned";
    EXPECT_FALSE(has_subscriptions(tracker));
}

TEST_F(SdkStream, GazeSampleOlderThanTheLastIsDroppedWithOneLine) {
    gaze_recorder r;
    terminate_at_exit terminate;
    EXPECT_EQ(test_gaze_subscribe(tracker, gaze_recorder::on, &r), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
    // Device times of 1.0 s, 2.0 s, 1.5 s and 3.0 s. The 1.5 s sample falls below the 2.0 s one
    // before it, so the order check drops it and three are delivered.
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {1'000'000, 2'000'000, 1'500'000, 3'000'000}));
    ASSERT_TRUE(wait_until([&] { return r.size() == 3; }));
    // The log line may appear later than the deliveries, so the test waits for it before counting.
    ASSERT_TRUE(log_recorder::wait_for("Gaze sample arrived in wrong order for tracker"));
    EXPECT_EQ(log_recorder::count("Gaze sample arrived in wrong order for tracker"), 1u);
    for (const recorded_line& line : log_recorder::lines()) {
        if (line.text.find("wrong order") != std::string::npos) {
            EXPECT_EQ(line.level, QAREL_PRO_LOG_LEVEL_DEBUG);
        }
    }
    // The delivered stamps must rise strictly, with no dropped sample between them.
    std::lock_guard hold(r.lock);
    EXPECT_LT(r.stamps[0], r.stamps[1]);
    EXPECT_LT(r.stamps[1], r.stamps[2]);
}

// A device given up (its record going away, or a refresh that timed out)
// is left without a request, yet its items forget their order checks as an
// unsubscription does: kept, one would stay per give-up until terminate,
// naming a record that may be gone.
TEST_F(SdkStream, AGivenUpDeviceLeavesNoOrderCheckBehind) {
    gaze_recorder r;
    terminate_at_exit terminate;
    EXPECT_EQ(test_gaze_subscribe(tracker, gaze_recorder::on, &r), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([] { return test_gaze.subscribed.load() == 1; }));
    // The id is read while the item still exists, so it can be used to query the order check after
    // the give-up.
    const int id = test_gaze_callback_id(tracker);
    ASSERT_NO_FATAL_FAILURE(push_gaze(device, {1'000'000}));
    ASSERT_TRUE(wait_until([&] { return r.size() == 1; }));
    // On the record's task thread, as its refresh and its destruction do.
    eyetracker_call_no_context(
        tracker,
        [](void* record) {
            // The device returned by the give-up is destroyed here, in the same task on the
            // record's thread.
            eyetracker_destroy_device(subscription_give_up_device(static_cast<QarelProEyeTracker*>(record)));
            return QAREL_PRO_STATUS_OK;
        },
        tracker, 1);
    // A zero result is taken to mean the item has no order check left; the message says what a
    // non-zero result would mean.
    EXPECT_EQ(time_synchronization_gaze_time_stamps_are_in_wrong_order(id, 1, 1), 0)
        << "the given-up item's order check is still there";
    EXPECT_EQ(test_gaze.unsubscribed.load(), 0) << "no request went to the device";
}

// Copies each time synchronisation package under a lock, so the test can inspect them after the
// callback has returned.
struct package_recorder {
    std::mutex lock;
    std::vector<QarelProTimeSynchronizationData> packages;
    size_t size() {
        std::lock_guard hold(lock);
        return packages.size();
    }
    static void on(QarelProTimeSynchronizationData* data, void* self) {
        auto* r = static_cast<package_recorder*>(self);
        std::lock_guard hold(r->lock);
        r->packages.push_back(*data);
    }
};

TEST_F(SdkStream, TimeSyncPackagesCarryTheDeviceClockAndMapItToSystemTime) {
    // Offsets in microseconds: 5 s and 9 s ahead of the host, far enough apart that a package
    // mapped with the wrong tracker's clock would fail the bounds.
    constexpr int64_t OFFSET_A = 5'000'000'000;
    constexpr int64_t OFFSET_B = 9'000'000'000;
    // This changes the clock of the fixture device's running service, without a restart.
    device.service->set_clock_follows_host(OFFSET_A);
    fake_device other{"sdk-stream-b", "SN-STREAM-2"};
    ASSERT_TRUE(start_gaze_device(other, OFFSET_B));
    QarelProEyeTracker* second = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(other.url().c_str(), &second), QAREL_PRO_STATUS_OK);

    package_recorder a;
    package_recorder b;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_time_synchronization_data(tracker, package_recorder::on, &a), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_time_synchronization_data(second, package_recorder::on, &b), QAREL_PRO_STATUS_OK);
    // Waiting for three packages from each tracker means the exchanges have repeated.
    ASSERT_TRUE(wait_until([&] { return a.size() >= 3 && b.size() >= 3; }));

    auto check = [](package_recorder& r, int64_t offset) {
        std::lock_guard hold(r.lock);
        for (const QarelProTimeSynchronizationData& p : r.packages) {
            // A device stamp taken during an exchange lies between request and response shifted by
            // the offset. For example, with offset 5e9, a request at 100 and a response at 120,
            // the device stamp must be in [5000000100, 5000000120].
            EXPECT_LE(p.system_request_time_stamp, p.system_response_time_stamp);
            EXPECT_GE(p.device_time_stamp, p.system_request_time_stamp + offset);
            EXPECT_LE(p.device_time_stamp, p.system_response_time_stamp + offset);
        }
    };
    check(a, OFFSET_A);
    check(b, OFFSET_B);

    // The fit maps a device time near the system time of that moment.
    QarelProTimeSynchronizationData last;
    {
        std::lock_guard hold(a.lock);
        last = a.packages.back();
    }
    int64_t mapped = time_synchronization_calculate_system_time_stamp(tracker, last.device_time_stamp, -1);
    // The fitted mapping must land within 20000 µs of the device time minus its offset.
    EXPECT_NEAR(static_cast<double>(mapped), static_cast<double>(last.device_time_stamp - OFFSET_A), 20000.0);
    ASSERT_EQ(time_synchronization_set_global_option("disable_time_sync", "1"), QAREL_PRO_STATUS_OK);
    // With synchronisation disabled, the mapping gives -1.
    EXPECT_EQ(time_synchronization_calculate_system_time_stamp(tracker, last.device_time_stamp, -1), -1);
    // The option is global, so it is set back before later steps or tests run.
    ASSERT_EQ(time_synchronization_set_global_option("disable_time_sync", "0"), QAREL_PRO_STATUS_OK);

    EXPECT_EQ(qarel_pro_unsubscribe_from_time_synchronization_data(tracker, package_recorder::on), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    EXPECT_FALSE(has_subscriptions(tracker));
    // A null tracker is rejected as an invalid parameter.
    EXPECT_EQ(qarel_pro_subscribe_to_time_synchronization_data(nullptr, package_recorder::on, &a),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
}

std::atomic<int> slow_packages_entered{0};
std::atomic<int> slow_packages_left{0};
void slow_package_subscriber(QarelProTimeSynchronizationData*, void*) {
    slow_packages_entered++;
    std::this_thread::sleep_for(250ms);  // longer than the synchronisation interval
    slow_packages_left++;
}

TEST_F(SdkStream, SlowTimeSyncSubscriberAndTerminateWhileADeliveryRuns) {
    slow_packages_entered = 0;
    slow_packages_left = 0;
    ASSERT_EQ(qarel_pro_subscribe_to_time_synchronization_data(tracker, slow_package_subscriber, nullptr),
              QAREL_PRO_STATUS_OK);
    // Two completed deliveries show that the synchronisation is repeating.
    ASSERT_TRUE(wait_until([] { return slow_packages_left.load() >= 2; }));
    int before = slow_packages_entered.load();
    // Waiting for a newer delivery to start means terminate is probably called while one is
    // sleeping.
    ASSERT_TRUE(wait_until([&] { return slow_packages_entered.load() > before; }));
    qarel_pro_terminate();
    // Equal counts mean that no delivery was left unfinished when terminate returned.
    EXPECT_EQ(slow_packages_left.load(), slow_packages_entered.load()) << "terminate waited for every delivery";
}

}  // namespace
