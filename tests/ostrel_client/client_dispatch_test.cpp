// Request dispatch, pumping and delivery against the fake platform-runtime
// service on a thread of its own: subscriptions and their slots, commands and
// the calibration classes, initial values, the records handed to callbacks,
// the callback rule and the entry points' edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "fake_prp_service.h"
#include "property.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

// Builds the connect response the fake service sends back, from raw numbers cast to the enums.
// Each list is appended in the order given and its count is bumped per entry, so offering({9, 10,
// 11}, {}, {}) offers three commands and nothing else. The build version text set here comes back
// from qarel_get_device_info as the platform module's build version, which EdgeCases checks.
prp_command_device_connect_response_t offering(std::initializer_list<uint32_t> commands,
                                               std::initializer_list<uint32_t> streams,
                                               std::initializer_list<uint32_t> notify,
                                               std::initializer_list<uint32_t> gettable = {}) {
    // Zero-initialised, so every count starts at 0 and each list, text and the device info are
    // empty unless a test fills them in.
    prp_command_device_connect_response_t r{};
    std::strcpy(r.build_version, "fake build 7.1");
    for (uint32_t c : commands) r.commands[r.command_count++] = static_cast<prp_command_enum_t>(c);
    for (uint32_t s : streams) r.streams[r.stream_count++] = static_cast<prp_stream_enum_t>(s);
    for (uint32_t p : notify) r.property_notify[r.property_notify_count++] = static_cast<prp_property_enum_t>(p);
    for (uint32_t p : gettable) r.property_get[r.property_get_count++] = static_cast<prp_property_enum_t>(p);
    return r;
}

// One device on a fresh fake service: its own counting API context, a service name made per
// fixture, the service object and the device handle that open() fills in. Tests reach into the
// device's fields, its mutexes, slots, clock offset and flags, to set up or check what the public
// calls cannot.
struct live_device {
    counting_api counted;
    // A new name per fixture, so the URL built from it names this fixture's service alone.
    std::string name = fake_prp_unique_name("dsp");
    std::unique_ptr<fake_prp_service> service;
    qarel_device_t* device = nullptr;

    // The URL the service serves and the device connects to; it depends only on name, so it stays
    // the same across service restarts.
    std::string url() const { return "qarel-prp://" + name; }
    // Makes a new service object on each call, which lets a test stop the old one, reset it and
    // start again under the same URL. The connect response has to be set before start(), since the
    // service answers the device's connect request with it.
    bool start_service(const prp_command_device_connect_response_t& offered) {
        service = std::make_unique<fake_prp_service>(fake_prp_service_options{url()});
        service->set_connect_response(offered);
        return service->start();
    }
    // The order matters: the API context first, then the service, then the device, whose creation
    // connects to the URL and so needs a running service. The ASSERTs here abort only this helper,
    // so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void open(const prp_command_device_connect_response_t& offered) {
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(start_service(offered));
        ASSERT_EQ(qarel_device_create(counted.api, url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
                  QAREL_ERROR_NO_ERROR);
    }
    // The device goes first and the service after it, so the device is not left connected to a
    // stopped peer while it is torn down.
    ~live_device() {
        if (device != nullptr) qarel_device_destroy(device);
        if (service) service->stop();
    }
    // Counts the command requests the service recorded on channel 0 with the given selector; each
    // match adds a bool, so a test sees how many times a command really reached the service, and
    // that refused calls sent nothing.
    size_t commands(uint32_t command) {
        size_t n = 0;
        for (const auto& r : service->requests()) {
            n += r.channel == 0 && r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector == command;
        }
        return n;
    }
    // Counts property get requests on any channel, whatever the property.
    size_t property_gets() {
        size_t n = 0;
        for (const auto& r : service->requests()) n += r.operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
        return n;
    }
    // Pumps as a caller would until done() or ten seconds have passed.
    template <typename Done>
    bool pump_until(Done done) {
        // Ten seconds from now; a done() that never turns true makes the pump return false instead
        // of hanging the test.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // A timed-out wait is an ordinary round here; any other failure of waiting or
            // processing ends the pump with false.
            const qarel_error_t waited = qarel_wait_for_callbacks(1, &device);
            if (waited != QAREL_ERROR_NO_ERROR && waited != QAREL_ERROR_TIMED_OUT) return false;
            if (qarel_device_process_callbacks(device) != QAREL_ERROR_NO_ERROR) return false;
        }
        return true;
    }
    // Queues one message, sent repeat times, and waits until the service reports its pushes done,
    // so the data is on its way before the test starts pumping.
    void push(const prp_message_t& m, size_t repeat = 1) {
        fake_prp_push p;
        p.messages.push_back(m);
        p.repeat = repeat;
        service->push(p);
        ASSERT_TRUE(service->wait_for_pushes());
    }
    // The notification callback and the requester flag, as the public
    // notification subscription sets them: the callback under the callback
    // mutex, the start under the API mutex alone.
    qarel_error_t start_notifications(prp_property_enum_t property, qarel_notification_callback_t callback,
                                      void* user) {
        // The API mutex is taken first and held across the start; the callback mutex is held only
        // while the callback pair is stored, and released before the start runs.
        sif_mutex_lock(device->api_mutex);
        sif_mutex_lock(device->callback_mutex);
        device->notification = {reinterpret_cast<device_callback_t>(callback), user};
        sif_mutex_unlock(device->callback_mutex);
        const qarel_error_t result = qarel_property_notification_start(device, property, false, false);
        sif_mutex_unlock(device->api_mutex);
        return result;
    }
};

// Collects a copy of each record a stream hands to its callback. on() is a plain static function,
// so it fits where a C callback is taken, and the mutex covers a pump running on another thread;
// tests read records directly once the pump has returned.
template <typename Record>
struct recorder {
    std::mutex lock;
    std::vector<Record> records;
    // Copies the record out, since the pointer it gets is valid only for the call.
    static void on(const void* record, void* self) {
        auto* r = static_cast<recorder*>(self);
        std::lock_guard<std::mutex> hold(r->lock);
        r->records.push_back(*static_cast<const Record*>(record));
    }
    // Locks before reading, since pumps may still be delivering while a test polls the count.
    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return records.size();
    }
};

// Starts from the fake service's sample gaze-point message with seed 1 and overwrites its data
// with the given device time, a valid flag and position {x, 0.5}; the delivery tests read back x
// and 0.5.
prp_message_t gaze_point(uint64_t timestamp_us, float x) {
    prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1);
    m.payload.stream_package.data.gaze_point = {timestamp_us, true, {x, 0.5f}};
    return m;
}

// Calibration commands are checked on the client before anything is sent: a collect outside a
// session and a second start are refused locally, so only the start, one collect and the stop
// reach the service.
TEST(Dispatch, CalibrationSequence) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({9, 10, 11}, {}, {})));
    // No session yet: refused, and no request is counted under selector 11.
    EXPECT_EQ(qarel_command(d.device, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, nullptr, nullptr, nullptr),
              QAREL_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(d.commands(11), 0u);
    EXPECT_EQ(qarel_command(d.device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              QAREL_ERROR_NO_ERROR);
    // The second start is refused on the client, so the count under selector 9 stays at one.
    EXPECT_EQ(qarel_command(d.device, PRP_COMMAND_ENUM_CALIBRATION_START, nullptr, nullptr, nullptr),
              QAREL_ERROR_CALIBRATION_ALREADY_STARTED);
    EXPECT_EQ(d.commands(9), 1u);
    EXPECT_EQ(qarel_command(d.device, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, nullptr, nullptr, nullptr),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_command(d.device, PRP_COMMAND_ENUM_CALIBRATION_STOP, nullptr, nullptr, nullptr),
              QAREL_ERROR_NO_ERROR);
    // After the stop the session is over and collect is refused again; the count under selector 11
    // is still the one collect sent inside the session.
    EXPECT_EQ(qarel_command(d.device, PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D, nullptr, nullptr, nullptr),
              QAREL_ERROR_CALIBRATION_NOT_STARTED);
    EXPECT_EQ(d.commands(11), 1u);
    // Not offered: refused before anything is sent.
    EXPECT_EQ(qarel_command(d.device, PRP_COMMAND_ENUM_CALIBRATION_CLEAR, nullptr, nullptr, nullptr),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.commands(15), 0u);
}

// A stream has one subscription slot: a second subscribe and a second unsubscribe are refused, and
// a refused call sends nothing.
TEST(Dispatch, StreamSlots) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {3}, {11})));
    recorder<qarel_gaze_point_t> points;
    EXPECT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(qarel_stream_unsubscribe(d.device, QAREL_STREAM_GAZE_POINT), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_stream_unsubscribe(d.device, QAREL_STREAM_GAZE_POINT), QAREL_ERROR_NOT_SUBSCRIBED);
    EXPECT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NO_ERROR);
    // Two starts from the two successful subscribes, one stop from the one successful unsubscribe;
    // the refused duplicates added no request.
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_STREAM_START), 2u);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_STREAM_STOP), 1u);
    // User presence is a property on this route.
    EXPECT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_USER_PRESENCE, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_INVALID_PARAMETER);
    // Gaze data is not in the offered streams, so it is refused before any request.
    EXPECT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_DATA, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, nullptr, &points),
              QAREL_ERROR_INVALID_PARAMETER);
    // The legacy platform module is not available on a device of this route.
    EXPECT_EQ(qarel_perform_with_legacy_qtp_platmod(
                  d.device, [](platmod_t*, void*) { return QAREL_ERROR_OPERATION_FAILED; }, nullptr),
              QAREL_ERROR_NOT_SUPPORTED);
}

// A subscription made while the service is down is kept and logged as a connection failure; the
// reconnect that finds the service again restarts it, together with a property subscription made
// meanwhile.
TEST(Dispatch, SubscribeWhileTheServiceIsDownStartsAtReconnect) {
    live_device d;
    const auto offered = offering({}, {3, 6}, {9});
    ASSERT_NO_FATAL_FAILURE(d.open(offered));
    // Stopping and resetting the service leaves the device with no peer; the service started later
    // is a new object, so its recorded requests cover only what came after it.
    d.service->stop();
    d.service.reset();
    // Cleared so the find below sees only what this subscribe logged.
    d.counted.clear();
    recorder<qarel_gaze_point_t> points;
    EXPECT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NO_ERROR);
    EXPECT_NE(d.counted.find("\"QAREL_ERROR_CONNECTION_FAILED\" (00000005) in function \"device_stream_subscribe\"").text,
              "");
    std::vector<float> frequencies;
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // reinterpret_cast below can take.
    auto on_frequency = +[](float f, void* self) { static_cast<std::vector<float>*>(self)->push_back(f); };
    EXPECT_EQ(qarel_property_subscribe(d.device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                       reinterpret_cast<device_callback_t>(on_frequency), &frequencies),
              QAREL_ERROR_NO_ERROR);
    // Still no service, so the reconnect fails and the subscriptions stay pending.
    EXPECT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_CONNECTION_FAILED);

    ASSERT_TRUE(d.start_service(offered));
    prp_property_union_t frequency{};
    frequency.advanced_gaze_output_frequency.value = 600.0f;
    // The value set here is what the restarted notification reports first: 600 in, 600 out.
    d.service->set_property(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, frequency);
    ASSERT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_NO_ERROR);
    // Restart order: notifications, then streams.
    std::vector<uint32_t> order;
    // Lists the command requests the new service received, in order, leaving out the connect
    // itself.
    for (const auto& r : d.service->requests()) {
        if (r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector != PRP_COMMAND_ENUM_DEVICE_CONNECT) {
            order.push_back(r.selector);
        }
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START,
                                            PRP_COMMAND_ENUM_STREAM_START}));
    // The subscriber alone gets the restarted notification's first value.
    ASSERT_TRUE(d.pump_until([&] { return !frequencies.empty(); }));
    EXPECT_EQ(frequencies, std::vector<float>{600.0f});
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(5, 0.25f)));
    ASSERT_TRUE(d.pump_until([&] { return points.size() == 1; }));
    EXPECT_EQ(points.records[0].position[0], 0.25f);
}

// Logs each delivery as text, so a test can compare who was called and in what order. The
// frequency is cast to int, so 120.0 shows as subscriber 120.
struct order_log {
    std::vector<std::string> calls;
    static void on_notification(const qarel_notification_t* n, void* self) {
        static_cast<order_log*>(self)->calls.push_back("notification " + std::to_string(n->type));
    }
    static void on_frequency(float f, void* self) {
        static_cast<order_log*>(self)->calls.push_back("subscriber " + std::to_string(static_cast<int>(f)));
    }
    static void on_text(const char* text, void* self) {
        static_cast<order_log*>(self)->calls.push_back(std::string("subscriber ") + text);
    }
};

// A notification requester and a property subscriber on the same property share one notification
// on the service: one start and one property get, with each value handed to both.
TEST(Dispatch, TwoRequestersShareOneNotification) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {9, 16})));
    prp_property_union_t frequency{};
    frequency.advanced_gaze_output_frequency.value = 120.0f;
    d.service->set_property(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, frequency);
    order_log log;
    ASSERT_EQ(d.start_notifications(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, order_log::on_notification, &log),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_property_subscribe(d.device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                       reinterpret_cast<device_callback_t>(order_log::on_frequency), &log),
              QAREL_ERROR_NO_ERROR);
    // Started once although two requesters asked.
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START), 1u);
    EXPECT_EQ(d.property_gets(), 1u);
    // One entry, two deliveries, the subscriber first; pending values end the wait at once.
    EXPECT_EQ(notification_initial_values_buffer_get_count(&d.device->initial_values), 1u);
    // Returns at once: the pending initial value counts as data to process.
    EXPECT_EQ(qarel_wait_for_callbacks(1, &d.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_device_process_callbacks(d.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"subscriber 120", "notification 4"}));

    // A live change: subscriber first again.
    log.calls.clear();
    prp_message_t change = fake_prp_sample_notification(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 1);
    change.payload.property_notification.value.advanced_gaze_output_frequency.value = 60.0f;
    ASSERT_NO_FATAL_FAILURE(d.push(change));
    ASSERT_TRUE(d.pump_until([&] { return log.calls.size() == 2; }));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"subscriber 60", "notification 4"}));

    // Stopping one requester keeps the service's notification; the second stops it.
    EXPECT_EQ(qarel_property_unsubscribe(d.device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY),
              QAREL_ERROR_NO_ERROR);
    // The subscriber is gone but the notification requester still holds the property, so no stop
    // is sent.
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP), 0u);
    // The stop is called with the API mutex held, as the fixture's start is; only this second
    // release sends the stop.
    sif_mutex_lock(d.device->api_mutex);
    EXPECT_EQ(qarel_property_notification_stop(d.device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, false),
              QAREL_ERROR_NO_ERROR);
    sif_mutex_unlock(d.device->api_mutex);
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP), 1u);
}

// Enabled eye is asked for through the notification callback, display id and faults through
// subscribers. A change of a property implemented as one goes to its subscriber, and reaches the
// notification callback too only where the expectations show it, here for faults; enabled eye
// arrives with its value mapped.
TEST(Dispatch, ImplementedAsPropertyOnlyToItsSubscriberAndEnabledEyeMapped) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {16, 18, 21})));
    order_log log;
    ASSERT_EQ(d.start_notifications(PRP_PROPERTY_ENUM_ENABLED_EYE, order_log::on_notification, &log),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_property_subscribe(d.device, PRP_PROPERTY_ENUM_DISPLAY_ID,
                                       reinterpret_cast<device_callback_t>(order_log::on_text), &log),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_property_subscribe(d.device, PRP_PROPERTY_ENUM_FAULTS,
                                       reinterpret_cast<device_callback_t>(order_log::on_text), &log),
              QAREL_ERROR_NO_ERROR);
    // Waits for the three initial values, one per request made above, before clearing the log.
    ASSERT_TRUE(d.pump_until([&] { return log.calls.size() == 3; }));
    log.calls.clear();

    std::vector<qarel_notification_t> seen;
    // Replaces the stored notification callback so the changes pushed next are copied into seen.
    d.device->notification = {reinterpret_cast<device_callback_t>(+[](const qarel_notification_t* n, void* self) {
                                  static_cast<std::vector<qarel_notification_t>*>(self)->push_back(*n);
                              }),
                              &seen};
    prp_message_t eye = fake_prp_sample_notification(PRP_PROPERTY_ENUM_ENABLED_EYE, 1);
    eye.payload.property_notification.value.enabled_eye.value = 2;
    prp_message_t id = fake_prp_sample_notification(PRP_PROPERTY_ENUM_DISPLAY_ID, 1);
    std::strcpy(id.payload.property_notification.value.display_id.value, "screen-2");
    prp_message_t faults = fake_prp_sample_notification(PRP_PROPERTY_ENUM_FAULTS, 1);
    std::strcpy(faults.payload.property_notification.value.faults.value, "lens");
    fake_prp_push p;
    p.messages = {eye, id, faults};
    // The three changes are written together, in this order; the pump below processes them as they
    // arrive.
    d.service->push(p);
    ASSERT_TRUE(d.service->wait_for_pushes());
    ASSERT_TRUE(d.pump_until([&] { return seen.size() == 2; }));
    ASSERT_EQ(seen[0].type, QAREL_NOTIFICATION_TYPE_ENABLED_EYE_CHANGED);
    EXPECT_EQ(seen[0].value_type, QAREL_NOTIFICATION_VALUE_TYPE_ENABLED_EYE);
    // The service's enabled-eye value 2 arrives in the notification as 1.
    EXPECT_EQ(seen[0].value.enabled_eye, 1);
    EXPECT_EQ(seen[1].type, QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED);
    EXPECT_STREQ(seen[1].value.string, "lens");
    // The display id only to its subscriber; faults to both.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"subscriber screen-2", "subscriber lens"}));
}

// A property get goes to the service only for a gettable property with a receiver to hand its
// value to; a failed answer becomes OPERATION_FAILED.
TEST(Dispatch, PropertyResults) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {}, {6})));
    // Copies the calibration id out of the union into the uint32 the test passes as user data.
    auto receiver = +[](const prp_property_union_t* v, void* out) { *static_cast<uint32_t*>(out) = v->calibration_id.value; };
    uint32_t value = 0;
    fake_prp_script script;
    // The next answer of the service carries this status instead of a value.
    script.status = PRP_ERROR_ENUM_NOT_AVAILABLE;
    d.service->push_script(script);
    EXPECT_EQ(qarel_property_get(d.device, PRP_PROPERTY_ENUM_CALIBRATION_ID, receiver, &value),
              QAREL_ERROR_OPERATION_FAILED);
    prp_property_union_t id{};
    id.calibration_id.value = 77;
    d.service->set_property(PRP_PROPERTY_ENUM_CALIBRATION_ID, id);
    EXPECT_EQ(qarel_property_get(d.device, PRP_PROPERTY_ENUM_CALIBRATION_ID, receiver, &value), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(value, 77u);
    // No place for the value: refused before a request is sent.
    EXPECT_EQ(qarel_property_get(d.device, PRP_PROPERTY_ENUM_CALIBRATION_ID, receiver, nullptr),
              QAREL_ERROR_INVALID_PARAMETER);
    // The device name is not among the gettable properties offered, and set is not supported for
    // the calibration id, so neither call sends a request.
    EXPECT_EQ(qarel_property_get(d.device, PRP_PROPERTY_ENUM_DEVICE_NAME, receiver, &value), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qarel_property_set(d.device, PRP_PROPERTY_ENUM_CALIBRATION_ID, &id), QAREL_ERROR_NOT_SUPPORTED);
    // Two gets reached the service, the scripted failure and the one that returned 77; the three
    // refused calls sent nothing.
    EXPECT_EQ(d.property_gets(), 2u);
}

// A refused notification start must not leave the subscriber marked as started: the next
// subscription starts the notification again and then gets its first value and later changes.
TEST(Dispatch, RefusedStartLeavesNoFlagAndTheNextSubscriptionGetsChanges) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {9})));
    order_log log;
    fake_prp_script refused;
    refused.status = PRP_ERROR_ENUM_OPERATION_FAILED;
    d.service->push_script(refused);
    EXPECT_EQ(qarel_property_subscribe(d.device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                       reinterpret_cast<device_callback_t>(order_log::on_frequency), &log),
              QAREL_ERROR_OPERATION_FAILED);
    // The per-property flag stays false after the refused start.
    EXPECT_FALSE(d.device->subscriber_started[PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY]);
    EXPECT_EQ(qarel_property_subscribe(d.device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                       reinterpret_cast<device_callback_t>(order_log::on_frequency), &log),
              QAREL_ERROR_NO_ERROR);
    // Two starts: the refused one and the retry.
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START), 2u);
    ASSERT_TRUE(d.pump_until([&] { return log.calls.size() == 1; }));  // the first value
    prp_message_t change = fake_prp_sample_notification(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 1);
    change.payload.property_notification.value.advanced_gaze_output_frequency.value = 30.0f;
    ASSERT_NO_FATAL_FAILURE(d.push(change));
    ASSERT_TRUE(d.pump_until([&] { return log.calls.size() == 2; }));
    EXPECT_EQ(log.calls[1], "subscriber 30");
}

// A record's system time is its device time plus the device's clock offset: 1,000,000 + 250 =
// 1,000,250.
TEST(Delivery, TimeStampsCarryTheClockOffset) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {3}, {})));
    recorder<qarel_gaze_point_t> points;
    ASSERT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NO_ERROR);
    // The offset is set on the device directly, so the sum is known without a time sync.
    d.device->timesync.clock_offset_us = 250;
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(1'000'000, 0.75f)));
    ASSERT_TRUE(d.pump_until([&] { return points.size() == 1; }));
    EXPECT_EQ(points.records[0].system_time_stamp, 1'000'250);
    EXPECT_EQ(points.records[0].validity, 1u);
    EXPECT_EQ(points.records[0].position[0], 0.75f);
    EXPECT_EQ(points.records[0].position[1], 0.5f);
}

// An image collection with too many regions or items is not handed to the callback, and the
// rejection is logged as an internal error. By the cases below, 10 regions and 64 items pass, 11
// regions or 65 items do not.
TEST(Delivery, ImageCollectionWithElevenRegionsIsReportedNotDelivered) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {})));
    int calls = 0;
    // A slot holds the callback, its user data and the stream it serves; filling it here skips the
    // subscribe, and receive_stream_prp is called directly without the service.
    d.device->streams[PRP_STREAM_ENUM_IMAGE_COLLECTION] = {
        reinterpret_cast<device_callback_t>(+[](const void*, void* n) { ++*static_cast<int*>(n); }), &calls,
        PRP_STREAM_ENUM_IMAGE_COLLECTION};
    prp_stream_union_t data{};
    data.image_collection.region_count = 11;
    // Cleared so the find sees the rejection logged by the call below.
    d.counted.clear();
    receive_stream_prp(PRP_STREAM_ENUM_IMAGE_COLLECTION, &data, d.device);
    EXPECT_EQ(calls, 0);
    EXPECT_NE(d.counted.find("\"QAREL_ERROR_INTERNAL\" (00000001)").text, "");
    data.image_collection.region_count = 10;
    data.image_collection.item_count = 65;
    receive_stream_prp(PRP_STREAM_ENUM_IMAGE_COLLECTION, &data, d.device);
    EXPECT_EQ(calls, 0);
    data.image_collection.item_count = 64;
    receive_stream_prp(PRP_STREAM_ENUM_IMAGE_COLLECTION, &data, d.device);
    EXPECT_EQ(calls, 1);
}

// Device log entries get the clock offset added to their times, a null text is handed over as an
// empty string, and the entry count is clamped into range. The counting API's live count is one
// higher during the callback and back where it was after it.
TEST(Delivery, DeviceLogBlockGivenBackAndCountsClamped) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {})));
    struct seen_log {
        std::vector<std::pair<int64_t, std::string>> entries;
        uint32_t count = 0;
        int live_during = 0;
        counting_api* counted;
    } seen;
    seen.counted = &d.counted;
    // Offset 10: times 100 and 200 arrive as 110 and 210.
    d.device->timesync.clock_offset_us = 10;
    d.device->streams[PRP_STREAM_ENUM_DEVICE_LOG] = {
        reinterpret_cast<device_callback_t>(+[](const void* record, void* self) {
            auto* s = static_cast<seen_log*>(self);
            const auto* log = static_cast<const qarel_device_log_t*>(record);
            s->count = log->entry_count;
            // Taken inside the callback, to compare with the count after the call returns.
            s->live_during = s->counted->live;
            s->entries.clear();
            // Copies at most three entries, whatever count the record claims.
            for (uint32_t i = 0; i < log->entry_count && i < 3; ++i) {
                s->entries.emplace_back(log->entries[i].system_time_stamp, log->entries[i].text);
            }
        }),
        &seen, PRP_STREAM_ENUM_DEVICE_LOG};
    prp_stream_union_t data{};
    data.device_log.entry_count = 2;
    data.device_log.entries[0] = {100, "first"};
    // No text at all for this entry; the callback sees an empty string.
    data.device_log.entries[1] = {200, nullptr};
    const int live = d.counted.live;
    receive_stream_prp(PRP_STREAM_ENUM_DEVICE_LOG, &data, d.device);
    EXPECT_EQ(seen.count, 2u);
    EXPECT_EQ(seen.entries, (std::vector<std::pair<int64_t, std::string>>{{110, "first"}, {210, ""}}));
    EXPECT_EQ(seen.live_during, live + 1);
    EXPECT_EQ(d.counted.live, live);
    // Counts out of range: -5 arrives as 0 and 500 as 100, and the live count is back each time.
    for (const auto& [count, expected] : std::vector<std::pair<int32_t, uint32_t>>{{-5, 0}, {500, 100}}) {
        data.device_log.entry_count = count;
        receive_stream_prp(PRP_STREAM_ENUM_DEVICE_LOG, &data, d.device);
        EXPECT_EQ(seen.count, expected) << count;
        EXPECT_EQ(d.counted.live, live);
    }
}

// One wearable compound package feeds two slots, the consumer slot first and the advanced slot
// second. Each record gets the system time, device time plus offset, and per-eye values with their
// validity and flags.
TEST(Delivery, WearablePackageFeedsConsumerFirstThenAdvanced) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {})));
    std::vector<std::string> order;
    qarel_wearable_consumer_data_t consumer{};
    qarel_wearable_advanced_data_t advanced{};
    struct sinks {
        std::vector<std::string>* order;
        qarel_wearable_consumer_data_t* consumer;
        qarel_wearable_advanced_data_t* advanced;
    } s{&order, &consumer, &advanced};
    // Compound streams have their slots after the plain ones, starting at DEVICE_STREAM_SLOTS and
    // indexed by the compound stream's enum.
    device_stream_slot_t* slots = &d.device->streams[DEVICE_STREAM_SLOTS];
    // The advanced slot is filled first, so the order recorded comes from the delivery and not
    // from how the slots were set up.
    slots[PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED] = {
        reinterpret_cast<device_callback_t>(+[](const void* r, void* self) {
            auto* x = static_cast<sinks*>(self);
            x->order->push_back("advanced");
            *x->advanced = *static_cast<const qarel_wearable_advanced_data_t*>(r);
        }),
        &s, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED};
    slots[PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER] = {
        reinterpret_cast<device_callback_t>(+[](const void* r, void* self) {
            auto* x = static_cast<sinks*>(self);
            x->order->push_back("consumer");
            *x->consumer = *static_cast<const qarel_wearable_consumer_data_t*>(r);
        }),
        &s, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER};
    // A negative offset: device time 5000 becomes system time 4900.
    d.device->timesync.clock_offset_us = -100;
    prp_compound_stream_union_t data{};
    auto& w = data.wearable;
    w.timestamp_us = 5000;
    w.left.vector_1 = {true, {1, 2, 3}};
    w.left.scalar_1 = {true, 4};
    w.left.scalar_2 = {true, 0.0f};
    w.left.point_1 = {true, {5, 6}};
    w.left.point_2 = {false, {7, 8}};
    w.right.scalar_2 = {false, 0.5f};
    w.right.point_1 = {true, {9, 10}};
    w.combined_1 = {true, {11, 12, 13}};
    w.extra_scalar = {true, 14};
    w.flag_1 = false;
    w.flag_2 = true;
    // Called directly with the package; no service or pump is involved.
    receive_compound_stream_prp(PRP_COMPOUND_STREAM_ENUM_WEARABLE, &data, d.device);
    EXPECT_EQ(order, (std::vector<std::string>{"consumer", "advanced"}));
    EXPECT_EQ(consumer.system_time_stamp, 4900);
    EXPECT_EQ(consumer.section_1_left.validity, 1u);
    EXPECT_EQ(consumer.section_1_left.value[1], 6.0f);
    // The right eye's scalar is marked invalid, so its validity stays 0 although its value is 0.5.
    EXPECT_EQ(consumer.section_1_right.validity, 0u);
    EXPECT_EQ(consumer.flags_1[0], 1u);
    EXPECT_EQ(consumer.flags_1[1], 1u);  // exactly 0.0
    EXPECT_EQ(consumer.section_2_left.value[0], 9.0f);
    EXPECT_EQ(consumer.flags_2[0], 0u);
    EXPECT_EQ(consumer.flags_2[1], 0u);
    EXPECT_EQ(consumer.combined_1.value[2], 13.0f);
    EXPECT_EQ(consumer.combined_scalar.value, 14.0f);
    // These two follow flag_1 false and flag_2 true of the package.
    EXPECT_EQ(consumer.flags_3[0], 0u);
    EXPECT_EQ(consumer.flags_3[1], 1u);
    // The advanced record keeps the device time 5000 beside the system time 4900.
    EXPECT_EQ(advanced.device_time_stamp, 5000);
    EXPECT_EQ(advanced.system_time_stamp, 4900);
    EXPECT_EQ(advanced.left.vector_1.value[0], 1.0f);
    EXPECT_EQ(advanced.left.scalar.value, 4.0f);
    EXPECT_EQ(advanced.left.flags[0], 1u);
    EXPECT_EQ(advanced.left.flags[1], 1u);
    EXPECT_EQ(advanced.right.flags[0], 0u);
    EXPECT_EQ(advanced.right.flags[1], 0u);
    EXPECT_EQ(advanced.combined_scalar.value, 14.0f);
    EXPECT_EQ(advanced.flags[1], 1u);
}

// Every stream row: one package from the service's sample, one call to the
// slot's callback with the package's device time and the system time beside it.
TEST(Delivery, EveryStreamRowReachesItsSlotWithBothTimes) {
    // Each stream row is fed one sample package directly; the record handed on starts either with
    // the system time, or with the device time followed by the system time. With the offset of
    // 1000, a device time of 5,000 shows as 6,000.
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {})));
    d.device->timesync.clock_offset_us = 1000;
    struct seen_record {
        int calls = 0;
        int64_t first = 0;
        int64_t second = 0;
    };
    // Reads the record's first two 8-byte words, where the times are expected.
    auto on = +[](const void* r, void* self) {
        auto* s = static_cast<seen_record*>(self);
        ++s->calls;
        std::memcpy(&s->first, r, 8);
        std::memcpy(&s->second, static_cast<const uint8_t*>(r) + 8, 8);
    };
    // stream, whether the record starts with the device time
    const std::pair<uint32_t, bool> streams[] = {
        {2, false}, {3, false}, {4, false}, {5, false},  {6, true},   {7, true},   {8, false},  {9, false},
        {10, true}, {11, false}, {19, false}, {22, true}, {23, false}, {26, true}, {27, true}, {28, false},
        {29, false}, {30, true}, {31, true},  {33, true}};
    // Each row gets a fresh counter and its own slot, set and cleared around the one package.
    for (const auto& [stream, device_first] : streams) {
        seen_record seen;
        d.device->streams[stream] = {reinterpret_cast<device_callback_t>(on), &seen, stream};
        const prp_message_t m = fake_prp_sample_stream(static_cast<prp_stream_enum_t>(stream), 3);
        const prp_stream_union_t& data = m.payload.stream_package.data;
        uint64_t timestamp;
        // The package's device time is taken from its first 8 bytes.
        std::memcpy(&timestamp, &data, 8);
        // Row 7 is passed on as the image collection stream, whose counts the sample sets from its
        // seed; 3 regions and 4 items lie within the limits shown above.
        if (stream == 7) {
            // The sample's counts are whatever its seed gave: keep them in range.
            prp_stream_union_t in_range = data;
            in_range.image_collection.region_count = 3;
            in_range.image_collection.item_count = 4;
            receive_stream_prp(PRP_STREAM_ENUM_IMAGE_COLLECTION, &in_range, d.device);
        } else {
            receive_stream_prp(static_cast<prp_stream_enum_t>(stream), &data, d.device);
        }
        EXPECT_EQ(seen.calls, 1) << stream;
        const auto device_us = static_cast<int64_t>(timestamp);
        // System time is device time plus 1000, in the first word or, where the device time leads,
        // in the second.
        EXPECT_EQ(device_first ? seen.second : seen.first, device_us + 1000) << stream;
        if (device_first) {
            EXPECT_EQ(seen.first, device_us) << stream;
        }
        // Emptied so the next row's package cannot reach this one's counter.
        d.device->streams[stream] = {};
    }
    // An empty slot drops the package; an unknown stream is ignored.
    const prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 3);
    // With the gaze-point slot empty and stream 40 not a known stream, both calls only have to
    // return; nothing is expected of them.
    receive_stream_prp(PRP_STREAM_ENUM_GAZE_POINT, &m.payload.stream_package.data, d.device);
    receive_stream_prp(static_cast<prp_stream_enum_t>(40), &m.payload.stream_package.data, d.device);

    // The compound rows, with the same two layouts, reached through the slots after
    // DEVICE_STREAM_SLOTS.
    for (const auto& [compound, device_first] : std::vector<std::pair<uint32_t, bool>>{{2, false}, {3, false}, {4, true}}) {
        seen_record seen;
        d.device->streams[DEVICE_STREAM_SLOTS + compound] = {reinterpret_cast<device_callback_t>(on), &seen, compound};
        const prp_message_t c = fake_prp_sample_compound_stream(static_cast<prp_compound_stream_enum_t>(compound), 3);
        uint64_t timestamp;
        std::memcpy(&timestamp, &c.payload.compound_stream_package.data, 8);
        receive_compound_stream_prp(static_cast<prp_compound_stream_enum_t>(compound),
                                    &c.payload.compound_stream_package.data, d.device);
        EXPECT_EQ(seen.calls, 1) << compound;
        EXPECT_EQ(device_first ? seen.second : seen.first, static_cast<int64_t>(timestamp) + 1000) << compound;
        d.device->streams[DEVICE_STREAM_SLOTS + compound] = {};
    }
}

// Head pose values are written to the record only where their validity is set; the rest stay zero.
TEST(Delivery, HeadPoseWritesOnlyValidValues) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {})));
    qarel_head_pose_t pose{};
    d.device->streams[PRP_STREAM_ENUM_HEADPOSE] = {
        reinterpret_cast<device_callback_t>(+[](const void* r, void* out) {
            *static_cast<qarel_head_pose_t*>(out) = *static_cast<const qarel_head_pose_t*>(r);
        }),
        &pose, PRP_STREAM_ENUM_HEADPOSE};
    prp_stream_union_t data{};
    // Position invalid with {1, 2, 3}, rotation validity {true, false, true} with {4, 5, 6}: the
    // record gets position 0 and rotation {4, 0, 6}.
    data.head_pose = {7, false, {1, 2, 3}, {true, false, true}, {4, 5, 6}};
    receive_stream_prp(PRP_STREAM_ENUM_HEADPOSE, &data, d.device);
    EXPECT_EQ(pose.position_validity, 0u);
    EXPECT_EQ(pose.position[0], 0.0f);
    EXPECT_EQ(pose.rotation_validity[0], 1u);
    EXPECT_EQ(pose.rotation[0], 4.0f);
    EXPECT_EQ(pose.rotation[1], 0.0f);
    EXPECT_EQ(pose.rotation[2], 6.0f);
}

// Clearing the callback buffers drops what is already waiting without calling anyone, and leaves
// the subscription in place for data that comes later.
TEST(Pump, ClearDeliversNothingAndLaterDataReachesTheSameCallbacks) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {3}, {})));
    recorder<qarel_gaze_point_t> points;
    ASSERT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NO_ERROR);
    // Five copies, so the wait below has data in the socket to report.
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(1, 0.1f), 5));
    // What the service wrote is in the socket; the clear drains it.
    EXPECT_EQ(qarel_wait_for_callbacks(1, &d.device), QAREL_ERROR_NO_ERROR);
    // Drains the five packages; the recorder stays empty.
    EXPECT_EQ(qarel_device_clear_callback_buffers(d.device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(points.size(), 0u);
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(2, 0.2f)));
    ASSERT_TRUE(d.pump_until([&] { return points.size() >= 1; }));
    // The last delivery is the package pushed after the clear.
    EXPECT_EQ(points.records.back().position[0], 0.2f);
}

// The service tells of packages it dropped with a warnings notification of
// its own text: processing fails once for it, the client library logs it,
// and the warnings subscriber hears only the device's warnings.
TEST(Pump, AServiceLossNoticeFailsOneProcessingAndIsNoDeviceWarning) {
    // The stream and the warnings property are offered; the warnings subscriber's initial value is
    // consumed first, so the log afterwards holds only what the pushed warnings deliver.
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {3}, {22})));
    recorder<qarel_gaze_point_t> points;
    ASSERT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NO_ERROR);
    order_log warnings;
    ASSERT_EQ(qarel_property_subscribe(d.device, PRP_PROPERTY_ENUM_WARNINGS,
                                       reinterpret_cast<device_callback_t>(order_log::on_text), &warnings),
              QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(d.pump_until([&] { return warnings.calls.size() == 1; }));  // the initial value
    warnings.calls.clear();

    prp_message_t notice = fake_prp_sample_notification(PRP_PROPERTY_ENUM_WARNINGS, 1);
    std::strcpy(notice.payload.property_notification.value.warnings.value,
                "dropped 124 packages of stream PRP_STREAM_ENUM_GAZE_POINT");
    prp_message_t device_warning = fake_prp_sample_notification(PRP_PROPERTY_ENUM_WARNINGS, 1);
    std::strcpy(device_warning.payload.property_notification.value.warnings.value, "dropped the lens cap");
    fake_prp_push p;
    // Two gaze points around the service's loss notice, then a device warning.
    p.messages = {gaze_point(1, 0.1f), notice, gaze_point(126, 0.2f), device_warning};
    d.service->push(p);
    ASSERT_TRUE(d.service->wait_for_pushes());
    std::vector<qarel_error_t> results;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Pumps until both points and a warning have arrived, keeping each processing result.
    while (points.size() < 2 || warnings.calls.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        qarel_wait_for_callbacks(1, &d.device);
        results.push_back(qarel_device_process_callbacks(d.device));
    }
    // One more round after the loop, which must succeed: the failure belongs to the one processing
    // that met the notice.
    results.push_back(qarel_device_process_callbacks(d.device));
    // Exactly one processing failed, with INTERNAL; all others returned no error.
    EXPECT_EQ(std::count(results.begin(), results.end(), QAREL_ERROR_INTERNAL), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), QAREL_ERROR_NO_ERROR),
              static_cast<long>(results.size()) - 1);
    EXPECT_EQ(results.back(), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(warnings.calls, std::vector<std::string>{"subscriber dropped the lens cap"});
    EXPECT_NE(d.counted.find("The service dropped 124 packages of stream PRP_STREAM_ENUM_GAZE_POINT").text, "");
}

// Nothing was pushed, so the wait times out, and processing with nothing pending still succeeds.
TEST(Pump, WaitTimesOutWithoutData) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {}, {})));
    EXPECT_EQ(qarel_wait_for_callbacks(1, &d.device), QAREL_ERROR_TIMED_OUT);
    EXPECT_EQ(qarel_device_process_callbacks(d.device), QAREL_ERROR_NO_ERROR);
}

// Inside a stream callback the device's entry points are refused with CALLBACK_IN_PROGRESS,
// waiting and processing included, while the API-level system clock still answers. The offered
// command lets update_timesync succeed outside the callback, so its refusal here comes from the
// rule.
TEST(CallbackRule, EntryPointsInsideAStreamCallback) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({22}, {3}, {})));
    struct inside {
        qarel_device_t* device;
        std::vector<qarel_error_t> results;
        int64_t clock = 0;
    } in{d.device, {}, 0};
    auto callback = +[](const void*, void* self) {
        auto* s = static_cast<inside*>(self);
        // Only the first delivery tries the calls; later ones return at once.
        if (!s->results.empty()) return;
        qarel_supported_t supported;
        uint32_t state = 0;
        s->results = {qarel_stream_unsubscribe(s->device, QAREL_STREAM_GAZE_POINT),
                      qarel_update_timesync(s->device),
                      qarel_stream_supported(s->device, QAREL_STREAM_GAZE_POINT, &supported),
                      qarel_get_state_bool(s->device, QAREL_STATE_DEVICE_PAUSED, &state),
                      qarel_device_process_callbacks(s->device),
                      qarel_wait_for_callbacks(1, &s->device),
                      qarel_system_clock(const_cast<qarel_api_t*>(s->device->api), &s->clock)};
    };
    // The user data is the struct itself, so the callback can reach the device and store its
    // results.
    ASSERT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, callback, &in), QAREL_ERROR_NO_ERROR);
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(1, 0.1f)));
    ASSERT_TRUE(d.pump_until([&] { return !in.results.empty(); }));
    const qarel_error_t refused = QAREL_ERROR_CALLBACK_IN_PROGRESS;
    EXPECT_EQ(in.results, (std::vector<qarel_error_t>{refused, refused, refused, refused, refused, refused,
                                                      QAREL_ERROR_NO_ERROR}));
    // The system clock call did its work: it wrote a time.
    EXPECT_GT(in.clock, 0);
    // Outside the callback the same calls work.
    EXPECT_EQ(qarel_update_timesync(d.device), QAREL_ERROR_NO_ERROR);
}

// The URL enumeration is exempt from the rule and marks this thread for its
// own local part; inside a delivery it leaves the delivery's mark as it was.
TEST(CallbackRule, AUrlEnumerationInsideACallbackLeavesTheRuleInForce) {
    // A URL enumeration called from a delivery's callback succeeds, and afterwards the device's
    // entry points are still refused: get_device_info is refused before and after it, and so are
    // unsubscribe and destroy.
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {3}, {})));
    struct inside {
        qarel_device_t* device;
        std::vector<qarel_error_t> results;
    } in{d.device, {}};
    // Records only on the first delivery, in call order.
    auto callback = +[](const void*, void* self) {
        auto* s = static_cast<inside*>(self);
        if (!s->results.empty()) return;
        qarel_device_info_t info;
        s->results.push_back(qarel_get_device_info(s->device, &info));
        // Flag 1 is passed with a receiver that does nothing.
        s->results.push_back(qarel_enumerate_local_device_urls_ex(const_cast<qarel_api_t*>(s->device->api),
                                                                  [](const char*, void*) {}, nullptr, 1));
        s->results.push_back(qarel_get_device_info(s->device, &info));
        // Without the rule these would take the mutexes this delivery holds,
        // or free the device under it: they are tried only while it holds.
        if (s->results.back() != QAREL_ERROR_CALLBACK_IN_PROGRESS) return;
        s->results.push_back(qarel_stream_unsubscribe(s->device, QAREL_STREAM_GAZE_POINT));
        s->results.push_back(qarel_device_destroy(s->device));
    };
    ASSERT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, callback, &in), QAREL_ERROR_NO_ERROR);
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(1, 0.1f)));
    ASSERT_TRUE(d.pump_until([&] { return !in.results.empty(); }));
    const qarel_error_t refused = QAREL_ERROR_CALLBACK_IN_PROGRESS;
    // Refused, enumeration allowed, refused again, then unsubscribe and destroy refused as well.
    EXPECT_EQ(in.results, (std::vector<qarel_error_t>{refused, QAREL_ERROR_NO_ERROR, refused, refused, refused}));
    // The flag is this thread's again once the delivery is over.
    qarel_device_info_t info;
    // Outside the delivery the same call is accepted.
    EXPECT_EQ(qarel_get_device_info(d.device, &info), QAREL_ERROR_NO_ERROR);
}

// An unsubscribe from another thread is not refused: it returns only after the running callback
// has returned, and no delivery follows it.
TEST(CallbackRule, UnsubscribeOnAnotherThreadWaitsForTheRunningCallback) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {3}, {})));
    struct shared {
        std::atomic<int> calls{0};
        std::atomic<bool> release{false};
        std::atomic<bool> unsubscribed{false};
        std::atomic<bool> unsubscribed_during_call{false};
    } s;
    // Counts the call, then holds the delivery open until released; the unsubscribed flag seen
    // afterwards would mean the unsubscribe returned while the callback was still running.
    auto callback = +[](const void*, void* self) {
        auto* x = static_cast<shared*>(self);
        ++x->calls;
        while (!x->release) std::this_thread::yield();
        if (x->unsubscribed) x->unsubscribed_during_call = true;
    };
    ASSERT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, callback, &s), QAREL_ERROR_NO_ERROR);
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(1, 0.1f), 3));
    // This thread pumps until the unsubscribe has returned.
    std::thread pump([&] { d.pump_until([&] { return s.unsubscribed.load(); }); });
    while (s.calls == 0) std::this_thread::yield();
    std::thread other([&] {
        // Another thread is not refused; it waits for the callback to return.
        EXPECT_EQ(qarel_stream_unsubscribe(d.device, QAREL_STREAM_GAZE_POINT), QAREL_ERROR_NO_ERROR);
        s.unsubscribed = true;
    });
    // Gives the other thread time to reach the unsubscribe while the callback is still held open.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.release = true;
    other.join();
    pump.join();
    // The count once the unsubscribe is done; pushes after it must not raise it.
    const int calls = s.calls;
    EXPECT_FALSE(s.unsubscribed_during_call);
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(2, 0.2f), 3));
    // Three pump rounds over the new packages; none reaches the removed callback.
    for (int i = 0; i < 3; ++i) {
        qarel_wait_for_callbacks(1, &d.device);
        qarel_device_process_callbacks(d.device);
    }
    EXPECT_EQ(s.calls, calls);
}

// A reconnect restarts the property notification and the stream; the restarted notification's
// first value goes to the subscriber alone, and a refused restart of the notification ends the
// restart before any stream is started.
TEST(Reconnect, OnlyTheSubscriberGetsTheInitialValueAndTheFirstFailureStops) {
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {3}, {9})));
    order_log log;
    ASSERT_EQ(qarel_property_subscribe(d.device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                                       reinterpret_cast<device_callback_t>(order_log::on_frequency), &log),
              QAREL_ERROR_NO_ERROR);
    recorder<qarel_gaze_point_t> points;
    ASSERT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(d.pump_until([&] { return log.calls.size() == 1; }));
    // The notification callback is set but never asked for this property.
    d.device->notification = {reinterpret_cast<device_callback_t>(order_log::on_notification), &log};
    ASSERT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(d.pump_until([&] { return log.calls.size() == 2; }));
    // The service never had the frequency set, so both values read 0: one from the subscribe, one
    // from the reconnect.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"subscriber 0", "subscriber 0"}));
    // Two stream starts: the subscribe and the reconnect's restart.
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_STREAM_START), 2u);

    // A refused restart of the notification ends the restart: no stream start follows.
    fake_prp_script refused;
    refused.status = PRP_ERROR_ENUM_OPERATION_FAILED;
    // The empty script answers the connect, so the refusal falls on the notification start that
    // follows it.
    d.service->push_script({});  // the connect
    d.service->push_script(refused);
    // The internal device_reconnect is called with the API mutex held, as the public calls hold
    // it.
    sif_mutex_lock(d.device->api_mutex);
    EXPECT_EQ(device_reconnect(d.device), DEVICE_ERROR_CONNECTION_FAILED);
    sif_mutex_unlock(d.device->api_mutex);
    // Still two: the refused notification start ended the restart before the stream.
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_STREAM_START), 2u);
    // Three: the subscribe, the first reconnect and the refused one.
    EXPECT_EQ(d.commands(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START), 3u);
}

// Polls done() every millisecond for up to twenty seconds; false when the time runs out.
template <typename Done>
bool eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A reconnect holds the client's subscription channel from before its
// connect request until the answer: a wait meanwhile sleeps (here for its
// whole time, the answer being slow) instead of returning at once to a
// pump that would turn on it.
TEST(Reconnect, AWaitDuringAReconnectSleeps) {
    // The service answers the reconnect's connect request one second late; a wait started while it
    // is pending sleeps until it times out instead of returning for data.
    live_device d;
    ASSERT_NO_FATAL_FAILURE(d.open(offering({}, {3}, {})));
    fake_prp_script slow;
    slow.delay_ms = 1000;
    d.service->push_script(slow);
    // The connect count before the reconnect, to tell when its request has reached the service.
    const size_t connects = d.commands(PRP_COMMAND_ENUM_DEVICE_CONNECT);
    std::thread reconnect([&] { EXPECT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_NO_ERROR); });
    ASSERT_TRUE(eventually([&] { return d.commands(PRP_COMMAND_ENUM_DEVICE_CONNECT) > connects; }));
    // Started while the answer is pending: the wait finds nothing to process and times out.
    EXPECT_EQ(qarel_wait_for_callbacks(1, &d.device), QAREL_ERROR_TIMED_OUT);
    reconnect.join();
    // After it, data flows to the same subscriptions.
    recorder<qarel_gaze_point_t> points;
    ASSERT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NO_ERROR);
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(1, 0.1f)));
    EXPECT_TRUE(d.pump_until([&] { return points.size() == 1; }));
}

// Reconnects while one thread pumps and another sends requests that test
// the device's command and compound lists, which every connect replaces.
// Run under ThreadSanitizer, as every test with threads.
TEST(Reconnect, WhileAnotherThreadPumpsAndAThirdRequests) {
    // Five reconnects while one thread pumps and another keeps calling timesync, calibration and
    // wearable subscription entry points; every call in both threads has to succeed throughout.
    live_device d;
    prp_command_device_connect_response_t offered =
        offering({PRP_COMMAND_ENUM_CALIBRATION_START, PRP_COMMAND_ENUM_CALIBRATION_STOP,
                  PRP_COMMAND_ENUM_TIMESTAMP_GET},
                 {3}, {});
    // Adds the wearable compound stream to the offer, so the consumer-data subscribe in the
    // request thread is supported.
    offered.compound_streams[offered.compound_count++].stream = PRP_COMPOUND_STREAM_ENUM_WEARABLE;
    ASSERT_NO_FATAL_FAILURE(d.open(offered));
    recorder<qarel_gaze_point_t> points;
    ASSERT_EQ(qarel_stream_subscribe(d.device, QAREL_STREAM_GAZE_POINT, recorder<qarel_gaze_point_t>::on, &points),
              QAREL_ERROR_NO_ERROR);
    std::atomic<bool> stopping{false};
    std::atomic<int> pump_failures{0};
    // Any wait failure other than a timeout, and any processing failure, is counted.
    std::thread pump([&] {
        while (!stopping) {
            const qarel_error_t waited = qarel_wait_for_callbacks(1, &d.device);
            if (waited != QAREL_ERROR_NO_ERROR && waited != QAREL_ERROR_TIMED_OUT) ++pump_failures;
            if (qarel_device_process_callbacks(d.device) != QAREL_ERROR_NO_ERROR) ++pump_failures;
        }
    });
    std::vector<qarel_error_t> refused;
    std::mutex refused_lock;
    std::thread requests([&] {
        // Keeps every result other than no error, under the lock, for the report at the end.
        auto note = [&](qarel_error_t result) {
            if (result == QAREL_ERROR_NO_ERROR) return;
            std::lock_guard<std::mutex> hold(refused_lock);
            refused.push_back(result);
        };
        auto on_consumer = [](const qarel_wearable_consumer_data_t*, void*) {};
        while (!stopping) {
            qarel_timesync_data_t data{};
            note(qarel_timesync(d.device, &data));
            note(qarel_update_timesync(d.device));
            note(qarel_calibration_start(d.device));
            note(qarel_calibration_stop(d.device));
            note(qarel_wearable_consumer_data_subscribe(d.device, on_consumer, nullptr));
            note(qarel_wearable_consumer_data_unsubscribe(d.device));
        }
    });
    // Each reconnect replaces the command and compound lists the other thread's requests are
    // checked against.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_NO_ERROR);
    ASSERT_NO_FATAL_FAILURE(d.push(gaze_point(1, 0.1f)));
    // Data still reaches the subscription made before the reconnects.
    EXPECT_TRUE(eventually([&] { return points.size() >= 1; }));
    stopping = true;
    requests.join();
    pump.join();
    EXPECT_EQ(pump_failures, 0);
    EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first " << refused.front();
}

// Edge cases of the entry points: capability and stream support read from the connect response,
// state getters with the wrong type or state, device info texts that do not fit, and the wait's
// checks of its arguments and API contexts.
TEST(EntryPoints, EdgeCases) {
    live_device d;
    // Five commands, one stream, no notifiable property and one gettable property.
    prp_command_device_connect_response_t offered = offering({9, 10, 11, 13, 16}, {11}, {}, {2});
    // One compound stream with one component; the user position guide stream counts as supported
    // through it.
    offered.compound_streams[0].stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    offered.compound_streams[0].components[0] = PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z;
    offered.compound_streams[0].component_count = 1;
    offered.compound_count = 1;
    std::strcpy(offered.device_info.text_1, "SN-1");
    std::strcpy(offered.device_info.text_5, "five");
    ASSERT_NO_FATAL_FAILURE(d.open(offered));
    // Each selector is checked against the supported value listed beside it.
    qarel_supported_t supported = QAREL_SUPPORTED;
    // selector, supported
    const std::pair<int32_t, qarel_supported_t> capabilities[] = {
        {0, QAREL_NOT_SUPPORTED}, {1, QAREL_SUPPORTED},     {2, QAREL_NOT_SUPPORTED}, {3, QAREL_NOT_SUPPORTED},
        {7, QAREL_NOT_SUPPORTED}, {8, QAREL_SUPPORTED},     {9, QAREL_SUPPORTED},     {10, QAREL_NOT_SUPPORTED},
        {19, QAREL_NOT_SUPPORTED}};
    for (const auto& [selector, expected] : capabilities) {
        EXPECT_EQ(qarel_capability_supported(d.device, selector, &supported), QAREL_ERROR_NO_ERROR) << selector;
        EXPECT_EQ(supported, expected) << selector;
    }
    // A negative selector and a null result are refused as invalid.
    EXPECT_EQ(qarel_capability_supported(d.device, -1, &supported), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_capability_supported(d.device, 0, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_stream_supported(d.device, QAREL_STREAM_USER_POSITION_GUIDE, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_SUPPORTED);
    EXPECT_EQ(qarel_stream_supported(d.device, QAREL_STREAM_GAZE_POINT, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_NOT_SUPPORTED);

    qarel_track_box_t box;
    EXPECT_EQ(qarel_get_track_box(d.device, &box), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qarel_get_track_box(nullptr, nullptr), QAREL_ERROR_INVALID_PARAMETER);

    const size_t before = d.service->requests().size();
    // Not supported with this offer, and refused before any request: the service's request count
    // is unchanged.
    EXPECT_EQ(qarel_update_timesync(d.device), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.service->requests().size(), before);

    uint32_t value = 5;
    // The wrong getter for this state is refused, and the count stays at 1, so it sent no property
    // get.
    EXPECT_EQ(qarel_get_state_uint32(d.device, QAREL_STATE_POWER_SAVE_ACTIVE, &value), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.property_gets(), 1u);
    EXPECT_EQ(qarel_get_state_uint32(d.device, QAREL_STATE_FAULTS, &value), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(d.property_gets(), 1u);
    prp_property_union_t on{};
    on.power_save_active.value = true;
    d.service->set_property(PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, on);
    // The boolean getter sends the get and reads the true value the service holds as 1.
    EXPECT_EQ(qarel_get_state_bool(d.device, QAREL_STATE_POWER_SAVE_ACTIVE, &value), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(qarel_get_state_bool(d.device, static_cast<qarel_state_t>(8), &value), QAREL_ERROR_INVALID_PARAMETER);
    char text[QAREL_STATE_STRING_SIZE];
    // The calibration id is refused by the string getter as invalid, faults as not supported; the
    // text is left empty.
    EXPECT_EQ(qarel_get_state_string(d.device, QAREL_STATE_CALIBRATION_ID, text), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_get_state_string(d.device, QAREL_STATE_FAULTS, text), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_STREQ(text, "");

    qarel_device_info_t info;
    EXPECT_EQ(qarel_get_device_info(d.device, &info), QAREL_ERROR_NO_ERROR);
    // The serial number comes from the response's first text, text_5 comes through as it is, and
    // the build version is the one offering() set.
    EXPECT_STREQ(info.serial_number, "SN-1");
    EXPECT_STREQ(info.text_5, "five");
    EXPECT_STREQ(info.platform_module_build_version, "fake build 7.1");
    // A text as long as its field does not fit (it needs its terminator): nothing is copied.
    std::memset(d.device->connect_response.device_info.text_6, 'x', sizeof d.device->connect_response.device_info.text_6);
    // A pattern in every byte, to show that the failing call below copied nothing.
    std::memset(&info, 0x55, sizeof info);
    EXPECT_EQ(qarel_get_device_info(d.device, &info), QAREL_ERROR_INTERNAL);
    EXPECT_EQ(info.serial_number[0], 0x55);
    EXPECT_EQ(qarel_get_device_info(d.device, nullptr), QAREL_ERROR_INVALID_PARAMETER);

    // Wait: argument checks and API contexts.
    counting_api other;
    ASSERT_EQ(other.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* foreign = nullptr;
    ASSERT_EQ(qarel_device_create(other.api, d.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &foreign),
              QAREL_ERROR_NO_ERROR);
    // Two devices on the same URL, each made through a different API context.
    qarel_device_t* both[] = {d.device, foreign};
    d.counted.clear();
    // One wait over devices of two contexts is refused and logged.
    EXPECT_EQ(qarel_wait_for_callbacks(2, both), QAREL_ERROR_CONFLICTING_API_INSTANCES);
    EXPECT_NE(d.counted.find("QAREL_ERROR_CONFLICTING_API_INSTANCES").text, "");
    EXPECT_EQ(qarel_wait_for_callbacks(0, both), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_wait_for_callbacks(1, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    qarel_device_t* with_null[] = {d.device, nullptr};
    // A null entry in the array is refused as well as a zero count or a null array.
    EXPECT_EQ(qarel_wait_for_callbacks(2, with_null), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_device_destroy(foreign), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_device_process_callbacks(nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_device_clear_callback_buffers(nullptr), QAREL_ERROR_INVALID_PARAMETER);
}

}  // namespace
