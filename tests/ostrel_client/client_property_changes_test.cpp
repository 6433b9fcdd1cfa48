// A change the fake legacy device reports while a client's subscription
// reads its first value, through the client library on both legacy routes:
// prp-test-service in a process of its own in front of the device, and the
// embedded module in this process. Whoever subscribes, wherever the change
// lands and whichever thread pumps, the subscriber ends at the device's
// value and hears no change twice; on the service route the service's own
// value is the device's too, as a second client's start shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "fake_qtp_device.h"
#include "fake_qtp_property_changes.h"
#include "platmod.h"
#include "platmod_internal.h"
#include "prp_test_service_process.h"
#include "qarel_internal.h"

namespace {

// Every wait below waits for an event; this only ends a wait for one that
// never comes.
constexpr auto WATCHDOG = std::chrono::seconds(20);

enum class route { service, embedded };
enum class requester { notifications, frequency_subscriber };
// Where the change comes: right behind the device's answer to the read that
// is the first value, from the device on its own 0 to 300 us after the
// subscribe began (the device writes it behind any answer it owes), or right
// ahead of that answer, the read then answering the new value.
enum class arrival { behind_the_read, shortly_after, ahead_of_the_read };
// Who pumps the subscriber: its own thread once the subscribe returned, or a
// thread of the test's throughout.
enum class pumped_by { subscriber, another_thread };

constexpr auto FREQUENCY = QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED;

// The notification a subscriber gets for each property the device can
// change, by the name of its change.
struct notified_property {
    const char* name;
    qarel_notification_type_t type;
};
const notified_property NOTIFIED_PROPERTIES[] = {
    {"frequency pair", FREQUENCY},
    {"single output frequency", FREQUENCY},
    {"enabled eye", QAREL_NOTIFICATION_TYPE_ENABLED_EYE_CHANGED},
    {"calibration active", QAREL_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED},
    {"calibration id", QAREL_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED},
    {"exclusive mode", QAREL_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED},
    {"power save", QAREL_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED},
    {"device paused", QAREL_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED},
    {"display area", QAREL_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED},
    {"faults", QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED},
    {"warnings", QAREL_NOTIFICATION_TYPE_WARNINGS_CHANGED},
};

qarel_notification_type_t notified_as(const fake_qtp_property_change& change) {
    for (const notified_property& p : NOTIFIED_PROPERTIES)
        if (std::string(p.name) == change.name) return p.type;
    ADD_FAILURE() << "no notification type for " << change.name;
    return QAREL_NOTIFICATION_TYPE_TRACK_BOX_CHANGED;
}

// The requests with op_code the device has had.
size_t requests_for(fake_qtp_device& device, uint32_t op_code) {
    const std::vector<fake_qtp_request> all = device.requests();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const fake_qtp_request& q) { return q.op_code == op_code; }));
}

bool is_frequency(const fake_qtp_property_change& change) {
    return notified_as(change) == FREQUENCY;
}

// A notification's value in the form fake_qtp_property_change::value gives
// the device's.
std::string value_text(const qarel_notification_t& n) {
    switch (n.value_type) {
    case QAREL_NOTIFICATION_VALUE_TYPE_FLOAT: return fake_qtp_value_text(static_cast<uint64_t>(n.value.float_value));
    case QAREL_NOTIFICATION_VALUE_TYPE_STATE: return fake_qtp_value_text(n.value.state);
    case QAREL_NOTIFICATION_VALUE_TYPE_UINT: return fake_qtp_value_text(n.value.uint_value);
    case QAREL_NOTIFICATION_VALUE_TYPE_ENABLED_EYE:
        return fake_qtp_value_text(static_cast<uint32_t>(n.value.enabled_eye));
    case QAREL_NOTIFICATION_VALUE_TYPE_STRING: return n.value.string;
    case QAREL_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA: {
        const auto& a = n.value.display_area;
        const fake_qtp_device::xyz corners[3] = {{a.top_left[0], a.top_left[1], a.top_left[2]},
                                                 {a.top_right[0], a.top_right[1], a.top_right[2]},
                                                 {a.bottom_left[0], a.bottom_left[1], a.bottom_left[2]}};
        return fake_qtp_value_text(corners);
    }
    case QAREL_NOTIFICATION_VALUE_TYPE_NONE: break;
    }
    return "(no value)";
}

// What one requester heard of one property, as text, in order, and how
// many notifications of a second type (the notification subscriber's
// marker, see property_changes::marker) came.
struct heard {
    qarel_notification_type_t type;
    qarel_notification_type_t marker_type;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> values;
    size_t markers = 0;

    heard(qarel_notification_type_t t, qarel_notification_type_t m) : type(t), marker_type(m) {}
    void add(std::string value) {
        {
            std::lock_guard<std::mutex> hold(lock);
            values.push_back(std::move(value));
        }
        changed.notify_all();
    }
    static void on_notification(const qarel_notification_t* n, void* self) {
        auto* h = static_cast<heard*>(self);
        if (n->type == h->type) h->add(value_text(*n));
        if (n->type != h->marker_type) return;
        {
            std::lock_guard<std::mutex> hold(h->lock);
            ++h->markers;
        }
        h->changed.notify_all();
    }
    static void on_frequency(float hertz, void* self) {
        static_cast<heard*>(self)->add(fake_qtp_value_text(static_cast<uint64_t>(hertz)));
    }
    size_t marker_count() {
        std::lock_guard<std::mutex> hold(lock);
        return markers;
    }
    std::string text() {
        std::lock_guard<std::mutex> hold(lock);
        std::string all;
        for (const std::string& v : values) all += (all.empty() ? "" : ", ") + v;
        return "[" + all + "]";
    }
};

qarel_error_t subscribe(requester who, qarel_device_t* device, heard* to) {
    return who == requester::notifications ? qarel_notifications_subscribe(device, heard::on_notification, to)
                                           : qarel_output_frequency_subscribe(device, heard::on_frequency, to);
}

qarel_error_t unsubscribe(requester who, qarel_device_t* device) {
    return who == requester::notifications ? qarel_notifications_unsubscribe(device)
                                           : qarel_output_frequency_unsubscribe(device);
}

// Until done() holds, called holding got's lock: waiting for the pump on
// another thread, or pumping on this one.
bool until(qarel_device_t* device, pumped_by pump, heard* got, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(got->lock);
    if (pump == pumped_by::another_thread) return got->changed.wait_for(hold, WATCHDOG, done);
    const auto limit = std::chrono::steady_clock::now() + WATCHDOG;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        hold.unlock();
        qarel_wait_for_callbacks(1, &device);
        qarel_device_process_callbacks(device);
        hold.lock();
    }
    return true;
}

bool until_last_is(qarel_device_t* device, pumped_by pump, heard* got, const std::string& value) {
    return until(device, pump, got, [&] { return !got->values.empty() && got->values.back() == value; });
}


// On the embedded route a read slot's fill waits until the pump on the
// other thread has drained the module's rows: a change parsed behind the
// read's answer is then handed out while the slot is still empty, which is
// where a pump on its own thread (as the service's always is) may take it.
std::atomic<int> fills_unheld{0};
void drained_before_fill(platmod_t* platmod, int) {
    const auto limit = std::chrono::steady_clock::now() + WATCHDOG;
    while (platmod_data_in_buffer(platmod) != 0) {
        if (std::chrono::steady_clock::now() > limit) {
            ++fills_unheld;
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// The device's change as it makes it on its own: the model moves, then the
// notification goes out.
void change_now(fake_qtp_device& device, const fake_qtp_property_change& change) {
    std::vector<fake_bytes> notes;
    device.edit_device([&](fake_qtp_device::device_state& d) { notes = change.change(d); });
    for (const fake_bytes& note : notes) device.send(note);
}

struct route_row {
    route way;
    const fake_qtp_property_change* change;
    requester who;
    arrival how;
    pumped_by pump;
};

// Every notification subscriber row, and the frequency subscriber's for the
// two frequency properties; behind the read only where the first value is a
// device read. One row has the change ahead of the read's answer, which no
// other row sends: the frequency subscriber's, pumped by another thread,
// which may hand the change out before the subscribe fills its slot.
std::vector<route_row> route_rows() {
    std::vector<route_row> rows;
    for (const route way : {route::service, route::embedded})
        for (const fake_qtp_property_change& change : fake_qtp_property_changes())
            for (const requester who : {requester::notifications, requester::frequency_subscriber}) {
                if (who == requester::frequency_subscriber && !is_frequency(change)) continue;
                for (const arrival how : {arrival::behind_the_read, arrival::shortly_after}) {
                    if (how == arrival::behind_the_read && change.read_op == 0) continue;
                    for (const pumped_by pump : {pumped_by::subscriber, pumped_by::another_thread})
                        rows.push_back({way, &change, who, how, pump});
                }
            }
    for (const fake_qtp_property_change& change : fake_qtp_property_changes())
        if (std::string(change.name) == "frequency pair")
            rows.push_back({route::embedded, &change, requester::frequency_subscriber, arrival::ahead_of_the_read,
                            pumped_by::another_thread});
    return rows;
}

std::string row_name(const route_row& r) {
    std::string name = std::string(r.way == route::service ? "service_" : "embedded_") + r.change->name +
                       (r.who == requester::notifications ? "_notifications" : "_frequency_subscriber") +
                       (r.how == arrival::behind_the_read    ? "_behind_the_read"
                        : r.how == arrival::ahead_of_the_read ? "_ahead_of_the_read"
                                                              : "_shortly_after") +
                       (r.pump == pumped_by::subscriber ? "_pumped_by_the_subscriber" : "_pumped_by_another_thread");
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

void PrintTo(const route_row& r, std::ostream* out) { *out << row_name(r); }

struct property_changes : ::testing::TestWithParam<route_row> {
    const route_row& row = GetParam();
    const fake_qtp_property_change& change = *row.change;
    fake_qtp_device device{{fake_qtp_unique_name("routes"), false, row.change->version}};
    std::unique_ptr<prp_test_service_process> service;
    counting_api counted;
    qarel_device_t* subscriber = nullptr;
    qarel_device_t* second = nullptr;  // the service route's second client

    void SetUp() override {
        ASSERT_TRUE(device.start());
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        std::string url = device.url();
        if (row.way == route::service) {
            service = prp_test_service_started(device.url());
            ASSERT_NE(service, nullptr);
            url = service->url;
            ASSERT_EQ(create_device_retrying(counted.api, url, &second), QAREL_ERROR_NO_ERROR);
        }
        ASSERT_EQ(create_device_retrying(counted.api, url, &subscriber), QAREL_ERROR_NO_ERROR);
        if (row.way == route::embedded && row.pump == pumped_by::another_thread)
            platmod_set_first_value_probe(drained_before_fill);
    }
    void TearDown() override {
        platmod_set_first_value_probe(nullptr);
        if (subscriber != nullptr) qarel_device_destroy(subscriber);
        if (second != nullptr) qarel_device_destroy(second);
        if (service) service->stop(SIGKILL);
        device.stop();
    }
    std::string device_value() { return change.value(device.device_snapshot()); }
    // A change of another property, made behind the round's: on a legacy
    // device the notification subscriber could hear the eye and power save
    // both from the module's own notifications and, later, from the
    // service's; once it heard the marker, which comes the service's way,
    // every copy of the round's changes was handed on.
    const fake_qtp_property_change& marker = change_named(
        std::string(row.change->name) == "calibration id" ? "device paused" : "calibration id");
    static const fake_qtp_property_change& change_named(const std::string& name) {
        for (const fake_qtp_property_change& c : fake_qtp_property_changes())
            if (name == c.name) return c;
        throw std::invalid_argument("no change named " + name);
    }

    // One subscription with the device's change meeting its start; it ends
    // with the subscription stopped.
    void round(std::minstd_rand& delays);
    // The second client starts the property while the subscriber holds it:
    // its first value, the service's, is the device's.
    void second_client_hears(const std::string& value);
};

void property_changes::round(std::minstd_rand& delays) {
    const std::string before = device_value();
    size_t reads_before = 0;
    heard got(notified_as(change), notified_as(marker));
    std::thread device_side;
    if (row.how == arrival::behind_the_read) {
        device.change_behind_next_answer(change.read_op, change.change);
    } else if (row.how == arrival::ahead_of_the_read) {
        fake_qtp_script ahead;
        device.edit_device([&](fake_qtp_device::device_state& d) { ahead.before = change.change(d); });
        ahead.times = 1;
        device.set_script(change.read_op, ahead);
        reads_before = requests_for(device, change.read_op);
    } else {
        const auto delay = std::chrono::microseconds(delays() % 300);
        device_side = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            change_now(device, change);
        });
    }
    const qarel_error_t subscribed = subscribe(row.who, subscriber, &got);
    if (device_side.joinable()) device_side.join();
    ASSERT_EQ(subscribed, QAREL_ERROR_NO_ERROR);
    if (row.how == arrival::ahead_of_the_read) {
        ASSERT_GT(requests_for(device, change.read_op), reads_before)
            << "the subscribe read no first value: nothing went ahead";
    }
    const std::string now = device_value();
    ASSERT_NE(now, before) << "the device did not change: its read was not asked during the subscribe";
    // A legacy device's notification subscriber is handed no first value: a
    // change from the device that lands before its start is not its to hear.
    const bool first_value = row.way == route::service || row.who == requester::frequency_subscriber;
    if (first_value || row.how != arrival::shortly_after) {
        ASSERT_TRUE(until_last_is(subscriber, row.pump, &got, now))
            << "device at " << now << "; subscriber heard " << got.text();
    }
    if (row.way == route::service) {
        ASSERT_NO_FATAL_FAILURE(second_client_hears(now));
    }
    // A later change, made once the subscription stands; the frequency
    // subscriber hears every change on one path, so a copy of the round's
    // comes before it, while the notification subscriber waits for the
    // marker behind it too.
    change_now(device, change);
    const std::string later = device_value();
    ASSERT_TRUE(until_last_is(subscriber, row.pump, &got, later))
        << "device at " << later << "; subscriber heard " << got.text();
    if (row.who == requester::notifications) {
        const size_t markers = got.marker_count();
        change_now(device, marker);
        ASSERT_TRUE(until(subscriber, row.pump, &got, [&] { return got.markers > markers; }))
            << "the change of " << marker.name << " was not heard";
    }
    // Each change heard once and in order, behind the first value unless
    // the round's change overtook it; a repeat or a value heard again after
    // a newer one fails. One repeat passes where the requester is handed a
    // first value: a change that reaches the service (prp-test-service, or
    // the one the embedded route runs in this process) after it subscribed
    // the module and before it read its value for the start's answer is in
    // that answer and is also sent to the new subscriber as a change, and the
    // client library hands it on twice, as the first two values.
    std::vector<std::vector<std::string>> expected{{now, later}};
    if (first_value && row.how != arrival::ahead_of_the_read) expected.push_back({before, now, later});
    if (!first_value && row.how == arrival::shortly_after) expected.push_back({later});
    std::vector<std::string> values;
    {
        std::lock_guard<std::mutex> hold(got.lock);
        values = got.values;
    }
    if (first_value && values.size() >= 2 && values[0] == now && values[1] == now) values.erase(values.begin());
    EXPECT_NE(std::find(expected.begin(), expected.end(), values), expected.end())
        << "the device went from " << before << " to " << now << " and " << later << "; subscriber heard "
        << got.text();
    ASSERT_EQ(unsubscribe(row.who, subscriber), QAREL_ERROR_NO_ERROR);
}

void property_changes::second_client_hears(const std::string& value) {
    heard got(notified_as(change), notified_as(marker));
    ASSERT_EQ(subscribe(row.who, second, &got), QAREL_ERROR_NO_ERROR);
    const bool first = until(second, pumped_by::subscriber, &got, [&] { return !got.values.empty(); });
    ASSERT_EQ(unsubscribe(row.who, second), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(first) << "the second client heard no first value";
    std::lock_guard<std::mutex> hold(got.lock);
    EXPECT_EQ(got.values.front(), value) << "the second client's first value is not the device's";
}

// Rounds of each row: the change behind the read lands in one place every
// time; the one from the device on its own sweeps the start.
TEST_P(property_changes, TheSubscriberEndsAtTheDevicesValueAndHearsEachChangeOnce) {
    std::minstd_rand delays(84);
    std::unique_ptr<device_pump_thread> pump;
    if (row.pump == pumped_by::another_thread) pump = std::make_unique<device_pump_thread>(subscriber);
    const int rounds = row.how == arrival::shortly_after ? 8 : 3;
    for (int n = 0; n < rounds; ++n) {
        SCOPED_TRACE("round " + std::to_string(n + 1));
        ASSERT_NO_FATAL_FAILURE(round(delays));
    }
    EXPECT_EQ(fills_unheld.load(), 0) << "the pump on the other thread never drained the change before a fill";
}

INSTANTIATE_TEST_SUITE_P(client_property_changes, property_changes, ::testing::ValuesIn(route_rows()),
                         [](const ::testing::TestParamInfo<route_row>& info) { return row_name(info.param); });

// The fake legacy device, alone or behind prp-test-service, and an API
// context; url is where a client reaches the device. Clients are declared
// after it (route_client), so that they go before the service and the
// device do.
struct legacy_route {
    fake_qtp_device device;
    counting_api counted;
    std::unique_ptr<prp_test_service_process> service;
    std::string url;

    legacy_route(const char* name, uint32_t version) : device({fake_qtp_unique_name(name), false, version}) {}
    ~legacy_route() {
        if (service) service->stop(SIGKILL);
        device.stop();
    }
    void start(route way) {
        ASSERT_TRUE(device.start());
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        url = device.url();
        if (way == route::service) {
            service = prp_test_service_started(url);
            ASSERT_NE(service, nullptr);
            url = service->url;
        }
    }
};

struct route_client {
    qarel_device_t* device = nullptr;
    ~route_client() {
        if (device != nullptr) qarel_device_destroy(device);
    }
};

// The device refuses one read of its frequency (an error status; its link
// stays up) while a requester starts it. No requester is handed a value the
// device does not have: the start is refused as the device's failure, the
// requester hears nothing of it, and the starts made after it, a second
// client's and the requester's own again, hear the device's value; a change
// then follows it. At the service that start leaves nothing behind that a
// later start would be answered from.
TEST(property_changes_refused_read, NoRequesterHearsAFrequencyTheDeviceDoesNotHave) {
    const fake_qtp_property_change& pair = property_changes::change_named("frequency pair");
    for (const route way : {route::service, route::embedded})
        for (const requester who : {requester::notifications, requester::frequency_subscriber})
            for (const uint32_t status : {1u, 3u}) {
                SCOPED_TRACE(std::string(way == route::service ? "service" : "embedded") +
                             (who == requester::notifications ? ", notifications" : ", frequency subscriber") +
                             ", status " + std::to_string(status));
                legacy_route r("refused", pair.version);
                ASSERT_NO_FATAL_FAILURE(r.start(way));
                fake_qtp_device& device = r.device;
                route_client first;
                route_client second;
                ASSERT_EQ(create_device_retrying(r.counted.api, r.url, &first.device), QAREL_ERROR_NO_ERROR);
                const std::string value = pair.value(device.device_snapshot());
                fake_qtp_script refused;
                refused.protocol_error = status;
                refused.times = 1;
                device.set_script(pair.read_op, refused);
                heard got(FREQUENCY, FREQUENCY);
                EXPECT_EQ(subscribe(who, first.device, &got), QAREL_ERROR_CONNECTION_FAILED_DRIVER);
                if (way == route::service) {
                    ASSERT_EQ(create_device_retrying(r.counted.api, r.url, &second.device), QAREL_ERROR_NO_ERROR);
                    heard other(FREQUENCY, FREQUENCY);
                    ASSERT_EQ(subscribe(who, second.device, &other), QAREL_ERROR_NO_ERROR);
                    const bool heard_first =
                        until(second.device, pumped_by::subscriber, &other, [&] { return !other.values.empty(); });
                    EXPECT_TRUE(heard_first) << "the second client heard no first value";
                    EXPECT_EQ(other.text(), "[" + value + "]") << "the second client's first value";
                    ASSERT_EQ(unsubscribe(who, second.device), QAREL_ERROR_NO_ERROR);
                }
                ASSERT_EQ(subscribe(who, first.device, &got), QAREL_ERROR_NO_ERROR) << "the refused start was kept";
                change_now(device, pair);
                const std::string later = pair.value(device.device_snapshot());
                ASSERT_TRUE(until_last_is(first.device, pumped_by::subscriber, &got, later)) << got.text();
                // A legacy device's notification subscriber is handed no first value.
                const bool first_value = way == route::service || who == requester::frequency_subscriber;
                EXPECT_EQ(got.text(), first_value ? "[" + value + ", " + later + "]" : "[" + later + "]");
                ASSERT_EQ(unsubscribe(who, first.device), QAREL_ERROR_NO_ERROR);
            }
}

// A subscription the device's refused read meets at a reconnect: the
// reconnect restarts it with a read of the device, and where the device
// refuses that read the reconnect fails, as it does for any start it cannot
// make, and hands the subscriber nothing. What the restart did not reach
// stays stopped (gaze, started after the properties), so the device counts
// as lost: the pump says so on every step, while what was restarted before
// the refusal (the notifications of the properties ahead of the frequency)
// flows. The subscription stays recorded: the next reconnect, its read
// answered, restarts everything, the pump reports no loss, gaze comes again,
// and the frequency subscriber hears the device's value and a change.
TEST(property_changes_refused_read, AReconnectWhoseReadTheDeviceRefusesFailsAndTheNextRestoresIt) {
    const fake_qtp_property_change& pair = property_changes::change_named("frequency pair");
    const fake_qtp_property_change& marker = property_changes::change_named("calibration id");
    for (const route way : {route::service, route::embedded}) {
        SCOPED_TRACE(way == route::service ? "service" : "embedded");
        legacy_route r("reread", pair.version);
        r.device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t stamp) {
            return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index));
        });
        r.device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 300);
        ASSERT_NO_FATAL_FAILURE(r.start(way));
        route_client client;
        ASSERT_EQ(create_device_retrying(r.counted.api, r.url, &client.device), QAREL_ERROR_NO_ERROR);
        qarel_device_t* device = client.device;
        const std::string value = pair.value(r.device.device_snapshot());
        heard got(FREQUENCY, FREQUENCY);
        ASSERT_EQ(subscribe(requester::frequency_subscriber, device, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(until_last_is(device, pumped_by::subscriber, &got, value)) << got.text();
        heard marks(notified_as(marker), notified_as(marker));
        ASSERT_EQ(qarel_notifications_subscribe(device, heard::on_notification, &marks), QAREL_ERROR_NO_ERROR);
        std::atomic<size_t> rows{0};
        const qarel_gaze_point_callback_t on_gaze = [](const qarel_gaze_point_t*, void* count) {
            ++*static_cast<std::atomic<size_t>*>(count);
        };
        ASSERT_EQ(qarel_gaze_point_subscribe(device, on_gaze, &rows), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(until(device, pumped_by::subscriber, &got, [&] { return rows > 0; })) << "no gaze came";

        fake_qtp_script refused;
        refused.protocol_error = 1;
        r.device.set_script(pair.read_op, refused);
        EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_CONNECTION_FAILED);
        r.device.clear_script(pair.read_op);
        const size_t rows_then = rows;
        EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_CONNECTION_FAILED);
        // The calibration id's notifications were restarted ahead of the
        // refusal: once its change is heard, every gaze row the device sent
        // before it has been handed out, and there was none to hand.
        change_now(r.device, marker);
        const std::string marked = marker.value(r.device.device_snapshot());
        ASSERT_TRUE(until_last_is(device, pumped_by::subscriber, &marks, marked)) << marks.text();
        EXPECT_EQ(rows, rows_then) << "gaze came after a restart that stopped before it";
        EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(got.text(), "[" + value + "]") << "after the failed reconnect";

        ASSERT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_NO_ERROR);
        const size_t rows_restored = rows;
        ASSERT_TRUE(until(device, pumped_by::subscriber, &got, [&] { return rows > rows_restored; }))
            << "gaze did not come back";
        change_now(r.device, pair);
        const std::string later = pair.value(r.device.device_snapshot());
        ASSERT_TRUE(until_last_is(device, pumped_by::subscriber, &got, later)) << got.text();
        // The restart's first value comes again, as at every reconnect.
        EXPECT_EQ(got.text(), "[" + value + ", " + value + ", " + later + "]");
        EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_NO_ERROR);
    }
}

// How the device's link stands when a requester starts the frequency. The
// last: up again after a loss and a reconnection, and the read refused.
enum class link_at_start { lost_before, drops_at_the_read, refused_with_the_link_up, refused_after_a_reconnection };

// Who starts it: besides the two requesters, the frequency subscriber that
// joins a notification subscriber made while the link stood, whose start is
// a read of the value alone.
enum class starter { notifications, frequency_subscriber, frequency_beside_notifications };

struct lost_link_row {
    route way;
    bool eye;  // the device offers the enabled eye, which a notification subscription reads as it starts it
    starter who;
    link_at_start link;
};

std::vector<lost_link_row> lost_link_rows() {
    std::vector<lost_link_row> rows;
    for (const bool eye : {false, true})
        for (const starter who : {starter::notifications, starter::frequency_subscriber})
            rows.push_back({route::embedded, eye, who, link_at_start::lost_before});
    rows.push_back({route::embedded, true, starter::frequency_beside_notifications, link_at_start::lost_before});
    for (const route way : {route::embedded, route::service})
        for (const starter who : {starter::notifications, starter::frequency_subscriber})
            rows.push_back({way, true, who, link_at_start::drops_at_the_read});
    for (const starter who : {starter::notifications, starter::frequency_subscriber})
        for (const link_at_start link :
             {link_at_start::refused_with_the_link_up, link_at_start::refused_after_a_reconnection})
            rows.push_back({route::embedded, true, who, link});
    return rows;
}

std::string lost_link_row_name(const lost_link_row& r) {
    static const char* const STARTERS[] = {"notifications", "frequency_subscriber", "frequency_beside_notifications"};
    static const char* const LINKS[] = {"lost_before", "drops_at_the_read", "refused_with_the_link_up",
                                        "refused_after_a_reconnection"};
    return std::string(r.way == route::service ? "service_" : "embedded_") + (r.eye ? "eye_" : "no_eye_") +
           STARTERS[static_cast<int>(r.who)] + "_" + LINKS[static_cast<int>(r.link)];
}

void PrintTo(const lost_link_row& r, std::ostream* out) { *out << lost_link_row_name(r); }

// Pumps until a step reports the lost link.
bool pumped_until_lost(qarel_device_t* device) {
    const auto limit = std::chrono::steady_clock::now() + WATCHDOG;
    while (std::chrono::steady_clock::now() < limit) {
        qarel_wait_for_callbacks(1, &device);
        if (qarel_device_process_callbacks(device) == QAREL_ERROR_CONNECTION_FAILED) return true;
    }
    return false;
}

struct lost_link : ::testing::TestWithParam<lost_link_row> {};

// On the embedded route, a start the device's lost link fails, lost before
// it or at its read, is the client's lost connection, not the subscription's
// failure: the subscribe succeeds and hands nothing, the pump reports the
// loss, and the reconnection starts the subscription, which then hears the
// device's value and its change, and nothing else. A read the device
// refuses while its link stands is the subscription's failure, also on the
// link a reconnection made once it answered: nothing is recorded, and the
// reconnection asks the device for nothing. Through a
// service the client's own link stands whatever became of the device's: the
// service answers the module's failure as it is, and the client records
// nothing, which the reconnection after the service went away shows.
TEST_P(lost_link, AStartOnALostLinkIsMadeAndTheReconnectionStartsIt) {
    const lost_link_row& row = GetParam();
    const fake_qtp_property_change& pair = property_changes::change_named("frequency pair");
    legacy_route r("lost", pair.version);
    if (!row.eye) {
        r.device.edit_device(
            [](fake_qtp_device::device_state& d) { d.capabilities = {{0, "false"}, {1, "true"}, {4, "false"}}; });
    }
    ASSERT_NO_FATAL_FAILURE(r.start(row.way));
    route_client client;
    ASSERT_EQ(create_device_retrying(r.counted.api, r.url, &client.device), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = client.device;
    const std::string value = pair.value(r.device.device_snapshot());
    heard got(FREQUENCY, FREQUENCY);
    heard beside(FREQUENCY, FREQUENCY);
    if (row.who == starter::frequency_beside_notifications) {
        ASSERT_EQ(subscribe(requester::notifications, device, &beside), QAREL_ERROR_NO_ERROR);
    }
    fake_qtp_script script;
    script.times = 1;
    switch (row.link) {
    case link_at_start::lost_before:
        r.device.close_main_links();
        ASSERT_TRUE(pumped_until_lost(device));
        break;
    case link_at_start::drops_at_the_read: script.close = true; break;
    case link_at_start::refused_after_a_reconnection:
        // The reconnection's link counts as lost until its first answer, and
        // an answer clears that: the refusal below is the device's.
        r.device.close_main_links();
        ASSERT_TRUE(pumped_until_lost(device));
        ASSERT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        [[fallthrough]];
    case link_at_start::refused_with_the_link_up: script.protocol_error = 1; break;
    }
    if (row.link != link_at_start::lost_before) r.device.set_script(pair.read_op, script);
    const size_t reads = requests_for(r.device, pair.read_op);
    const qarel_error_t subscribed = subscribe(
        row.who == starter::notifications ? requester::notifications : requester::frequency_subscriber, device, &got);

    if (row.link == link_at_start::refused_with_the_link_up ||
        row.link == link_at_start::refused_after_a_reconnection || row.way == route::service) {
        EXPECT_EQ(subscribed, QAREL_ERROR_CONNECTION_FAILED_DRIVER);
        if (row.way == route::service) {
            // The service ends with its device's link; one started again
            // serves the reconnection.
            ASSERT_TRUE(pumped_until_lost(device));
            r.service->stop();
            r.service = prp_test_service_started(r.device.url());
            ASSERT_NE(r.service, nullptr);
        }
        ASSERT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        if (row.way == route::embedded) {
            EXPECT_EQ(requests_for(r.device, pair.read_op), reads + 1) << "the reconnection read the frequency";
        }
        EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(got.text(), "[]");
        return;
    }
    EXPECT_EQ(subscribed, QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(pumped_until_lost(device));
    EXPECT_EQ(got.text(), "[]") << "handed out before the reconnection";
    ASSERT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(until_last_is(device, pumped_by::subscriber, &got, value)) << got.text();
    change_now(r.device, pair);
    const std::string later = pair.value(r.device.device_snapshot());
    ASSERT_TRUE(until_last_is(device, pumped_by::subscriber, &got, later)) << got.text();
    EXPECT_EQ(got.text(), "[" + value + ", " + later + "]");
    EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_NO_ERROR);
    if (!row.eye) {
        EXPECT_EQ(requests_for(r.device, property_changes::change_named("enabled eye").read_op), 0u)
            << "the eye was read on a device without it";
    }
}

INSTANTIATE_TEST_SUITE_P(client_property_changes, lost_link, ::testing::ValuesIn(lost_link_rows()),
                         [](const ::testing::TestParamInfo<lost_link_row>& info) {
                             return lost_link_row_name(info.param);
                         });

// Everything a notification subscriber, or a faults or warnings subscriber,
// heard, as (type, value) in order; a text subscriber's as its property's
// notification type.
struct everything_heard {
    std::mutex lock;
    std::vector<std::pair<qarel_notification_type_t, std::string>> values;

    void add(qarel_notification_type_t type, std::string value) {
        std::lock_guard<std::mutex> hold(lock);
        values.emplace_back(type, std::move(value));
    }
    static void on_notification(const qarel_notification_t* n, void* self) {
        static_cast<everything_heard*>(self)->add(n->type, value_text(*n));
    }
    static void on_faults(const char* text, void* self) {
        static_cast<everything_heard*>(self)->add(QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED, text);
    }
    static void on_warnings(const char* text, void* self) {
        static_cast<everything_heard*>(self)->add(QAREL_NOTIFICATION_TYPE_WARNINGS_CHANGED, text);
    }
    static void on_frequency(float hertz, void* self) {
        static_cast<everything_heard*>(self)->add(FREQUENCY, fake_qtp_value_text(static_cast<uint64_t>(hertz)));
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(lock);
        return values.size();
    }
    // The values of one type heard from the index from on, up to to.
    std::vector<std::string> of(qarel_notification_type_t type, size_t from = 0, size_t to = SIZE_MAX) {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        for (size_t i = from; i < values.size() && i < to; ++i)
            if (values[i].first == type) out.push_back(values[i].second);
        return out;
    }
};

// The device's values of the properties its status read tells (their
// notification types), as a subscriber hears them.
std::vector<std::pair<qarel_notification_type_t, std::string>> status_values(fake_qtp_device& device) {
    std::vector<std::pair<qarel_notification_type_t, std::string>> out;
    for (const char* name :
         {"calibration active", "calibration id", "exclusive mode", "power save", "device paused", "faults", "warnings"}) {
        const fake_qtp_property_change& change = property_changes::change_named(name);
        out.emplace_back(notified_as(change), change.value(device.device_snapshot()));
    }
    return out;
}

// The device's read of its status.
constexpr uint32_t STATUS_READ = 1490;
// The device's basic wearable stream and its custom stream.
constexpr uint32_t WEARABLE_STREAM = 1285;
constexpr uint32_t CUSTOM_STREAM = 6000;

// A client of the route, and its notification subscriber.
void subscribe_a_client(legacy_route& r, route_client* client, everything_heard* heard) {
    ASSERT_EQ(create_device_retrying(r.counted.api, r.url, &client->device), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_notifications_subscribe(client->device, everything_heard::on_notification, heard),
              QAREL_ERROR_NO_ERROR);
}

// Changes the device's frequency and pumps until the subscriber heard it:
// what the subscriber was owed before it has been handed out by then.
bool frequency_changed_and_heard(fake_qtp_device& device, qarel_device_t* client, everything_heard* all) {
    const fake_qtp_property_change& pair = property_changes::change_named("frequency pair");
    change_now(device, pair);
    const std::string now = pair.value(device.device_snapshot());
    return pump_until(client, [&] {
        const auto heard = all->of(QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED);
        return !heard.empty() && heard.back() == now;
    });
}

// A reconnect whose status read the device refuses (an error status, its
// link up) finds no status to tell: the reconnect and the restart of every
// subscription succeed, and no subscriber is handed a stand-in ("paused",
// "no faults") as the device's value; each keeps what it heard. A warnings
// subscription made then, the notification subscriber holding warnings,
// succeeds and hears nothing yet. The next reconnect, its status read
// answered, ends each subscriber at the device's values, the notification
// subscriber told none of them twice. The device never changes its status
// here, so every value heard of it is the device's. Only the embedded route
// sets the device up again for a client's reconnect: a service sets up its
// device itself.
TEST(property_changes_refused_read, AReconnectWhoseStatusReadTheDeviceRefusesHandsNoStandIn) {
    legacy_route r("status", 0x10008);
    r.device.edit_device([](fake_qtp_device::device_state& d) {
        d.faults = "fault A";
        d.warnings = "warning B";
        d.calibration_id = 7;
    });
    ASSERT_NO_FATAL_FAILURE(r.start(route::embedded));
    route_client client;
    everything_heard notified;
    everything_heard faults;
    ASSERT_NO_FATAL_FAILURE(subscribe_a_client(r, &client, &notified));
    ASSERT_EQ(qarel_faults_subscribe(client.device, everything_heard::on_faults, &faults), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(frequency_changed_and_heard(r.device, client.device, &notified));
    EXPECT_EQ(faults.of(QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED), std::vector<std::string>{"fault A"});

    r.device.close_main_links();
    // The set-up asks a refused read again for a while: refused throughout,
    // the status stays unread for this connection.
    fake_qtp_script refused;
    refused.protocol_error = 1;
    r.device.set_script(STATUS_READ, refused);
    const size_t notified_before = notified.count();
    ASSERT_EQ(qarel_device_reconnect(client.device), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(frequency_changed_and_heard(r.device, client.device, &notified));
    ASSERT_TRUE(r.device.wait_for_requests(STATUS_READ, 2)) << "the reconnect read no status";
    EXPECT_EQ(faults.count(), 1u) << "the faults subscriber heard something the device did not tell";
    everything_heard warnings;
    ASSERT_EQ(qarel_warnings_subscribe(client.device, everything_heard::on_warnings, &warnings), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(frequency_changed_and_heard(r.device, client.device, &notified));
    EXPECT_EQ(warnings.count(), 0u);

    r.device.clear_script(STATUS_READ);
    const size_t notified_refused = notified.count();
    ASSERT_EQ(qarel_device_reconnect(client.device), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(frequency_changed_and_heard(r.device, client.device, &notified));
    EXPECT_EQ(faults.of(QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED), (std::vector<std::string>{"fault A", "fault A"}));
    EXPECT_EQ(warnings.of(QAREL_NOTIFICATION_TYPE_WARNINGS_CHANGED), std::vector<std::string>{"warning B"});
    for (const auto& [type, value] : status_values(r.device)) {
        SCOPED_TRACE("notification type " + std::to_string(type) + ", the device's value " + value);
        for (const std::string& heard : notified.of(type)) EXPECT_EQ(heard, value);
        EXPECT_EQ(notified.of(type, notified_before, notified_refused), std::vector<std::string>{})
            << "heard at the reconnect whose status read was refused";
        EXPECT_FALSE(notified.of(type, notified_refused).empty()) << "not told the device's value again";
    }
    // The restart's first values tell them; the set-up's row for a slot that
    // the restart starts again is that slot's only.
    std::vector<std::pair<qarel_notification_type_t, std::string>> told;
    {
        std::lock_guard<std::mutex> hold(notified.lock);
        told.assign(notified.values.begin() + static_cast<std::ptrdiff_t>(notified_refused), notified.values.end());
    }
    std::sort(told.begin(), told.end());
    const auto twice = std::adjacent_find(told.begin(), told.end());
    if (twice != told.end())
        ADD_FAILURE() << "notification type " << twice->first << " heard twice as " << twice->second
                      << " after the reconnect";
}

// A device whose status read is always refused still connects, and a
// notification subscription on it succeeds. Calibration active, listed for
// it without a status to read it from, is handed no stand-in: its
// subscribers hear nothing of it until the device starts a calibration, and
// then that. Through the service a second client that starts it meanwhile
// hears the same, and a start made after the change is answered with it.
TEST(property_changes_refused_read, ADeviceThatNeverTellsItsStatusHandsNoStandIn) {
    constexpr uint32_t CALIBRATION_STARTED = 1040;
    constexpr auto CALIBRATION = QAREL_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED;
    for (const route way : {route::service, route::embedded}) {
        SCOPED_TRACE(way == route::service ? "service" : "embedded");
        legacy_route r("no-status", 0x10008);
        fake_qtp_script refused;
        refused.protocol_error = 1;
        r.device.set_script(STATUS_READ, refused);
        ASSERT_NO_FATAL_FAILURE(r.start(way));
        route_client first;
        route_client second;
        everything_heard heard_first;
        everything_heard heard_second;
        ASSERT_NO_FATAL_FAILURE(subscribe_a_client(r, &first, &heard_first));
        if (way == route::service) {
            ASSERT_NO_FATAL_FAILURE(subscribe_a_client(r, &second, &heard_second));
            ASSERT_TRUE(frequency_changed_and_heard(r.device, second.device, &heard_second));
        }
        ASSERT_TRUE(frequency_changed_and_heard(r.device, first.device, &heard_first));
        EXPECT_TRUE(heard_first.of(CALIBRATION).empty());
        EXPECT_TRUE(heard_second.of(CALIBRATION).empty());

        r.device.edit_device([](fake_qtp_device::device_state& d) { d.calibrating = true; });
        r.device.send_notification(CALIBRATION_STARTED, {});
        // Heard the calibration start, and nothing else of calibration active.
        auto calibrating = [&](qarel_device_t* device, everything_heard& h) {
            EXPECT_TRUE(pump_until(device, [&] { return !h.of(CALIBRATION).empty(); }));
            EXPECT_EQ(h.of(CALIBRATION), std::vector<std::string>{"1"});
        };
        calibrating(first.device, heard_first);
        if (way == route::embedded) continue;
        calibrating(second.device, heard_second);
        ASSERT_EQ(qarel_notifications_unsubscribe(second.device), QAREL_ERROR_NO_ERROR);
        everything_heard again;
        ASSERT_EQ(qarel_notifications_subscribe(second.device, everything_heard::on_notification, &again),
                  QAREL_ERROR_NO_ERROR);
        SCOPED_TRACE("a start made after the change");
        calibrating(second.device, again);
    }
}

// The device changes a property right behind its answer to the frequency's
// read, which a notification subscription makes after it started power save
// and before it starts the eye: the subscriber hears that change, then a
// later one, each once and in order. On a legacy device, where the
// notification subscriber is handed no first values, the module tells the
// eye's change from its own notifications, since the eye's slot, started
// after it, does not hear it; power save's slot, held already, does.
TEST(property_changes_behind_another_read, ANotificationSubscriberHearsAChangeMadeWhileAnotherPropertyStarts) {
    const fake_qtp_property_change& frequency = property_changes::change_named("frequency pair");
    const fake_qtp_property_change& marker = property_changes::change_named("calibration id");
    for (const route way : {route::service, route::embedded})
        for (const char* name : {"enabled eye", "power save"}) {
            SCOPED_TRACE(std::string(way == route::service ? "service, " : "embedded, ") + name);
            const fake_qtp_property_change& change = property_changes::change_named(name);
            legacy_route r("behind", frequency.version);
            ASSERT_NO_FATAL_FAILURE(r.start(way));
            fake_qtp_device& device = r.device;
            route_client client;
            ASSERT_EQ(create_device_retrying(r.counted.api, r.url, &client.device), QAREL_ERROR_NO_ERROR);
            qarel_device_t* subscriber = client.device;
            heard got(notified_as(change), notified_as(marker));
            const std::string before = change.value(device.device_snapshot());
            device.change_behind_next_answer(frequency.read_op, change.change);
            const qarel_error_t subscribed = qarel_notifications_subscribe(subscriber, heard::on_notification, &got);
            const std::string now = change.value(device.device_snapshot());
            change_now(device, change);
            const std::string later = change.value(device.device_snapshot());
            // Through the service the marker's start hands its first value too.
            const bool first_values = way == route::service;
            const size_t markers = first_values ? 2 : 1;
            change_now(device, marker);
            const bool settled = until(subscriber, pumped_by::subscriber, &got, [&] { return got.markers >= markers; });
            EXPECT_EQ(subscribed, QAREL_ERROR_NO_ERROR);
            EXPECT_TRUE(settled) << "the marker's change never came";
            const std::string heard_now = got.text();
            EXPECT_TRUE(heard_now == "[" + now + ", " + later + "]" ||
                        (first_values && heard_now == "[" + before + ", " + now + ", " + later + "]"))
                << "the device went from " << before << " to " << now << " and " << later << "; heard " << heard_now;
            EXPECT_EQ(qarel_notifications_unsubscribe(subscriber), QAREL_ERROR_NO_ERROR);
        }
}

// What the reconnection meets of a start, and how that start was made.
enum class at_reconnection {
    refused,                       // recorded on the lost link; the device refuses it from then on
    refused_unseen,                // as refused, recorded before any pump step met the lost link
    answered,                      // recorded on the lost link; the device answers it
    link_ends_at_the_read,         // recorded on the lost link; the reconnection's read meets a closed link once
    stopped_before,                // recorded on the lost link, then stopped before the reconnection
    running_refused_once,          // made before the loss; refused through the first reconnection
    refused_after_a_reconnection,  // made with the link up after a loss and a reconnection, refused once
};

// The wearable subscriber reads the device's basic wearable stream, the
// only compound stream a legacy device offers.
enum class start_of { notifications, frequency_subscriber, gaze, presence, wearable, custom };

struct reconnection_row {
    start_of who;
    at_reconnection what;
};

std::vector<reconnection_row> reconnection_rows() {
    std::vector<reconnection_row> rows;
    for (const start_of who :
         {start_of::notifications, start_of::frequency_subscriber, start_of::gaze, start_of::presence,
          start_of::wearable, start_of::custom})
        for (const at_reconnection what :
             {at_reconnection::refused, at_reconnection::refused_unseen, at_reconnection::answered,
              at_reconnection::link_ends_at_the_read, at_reconnection::stopped_before,
              at_reconnection::running_refused_once, at_reconnection::refused_after_a_reconnection})
            rows.push_back({who, what});
    return rows;
}

std::string reconnection_row_name(const reconnection_row& r) {
    static const char* const WHO[] = {"notifications", "frequency_subscriber", "gaze",
                                      "presence",      "wearable",             "custom"};
    static const char* const WHAT[] = {"refused",
                                       "refused_unseen",
                                       "answered",
                                       "link_ends_at_the_read",
                                       "stopped_before",
                                       "running_refused_once",
                                       "refused_after_a_reconnection"};
    return std::string(WHO[static_cast<int>(r.who)]) + "_" + WHAT[static_cast<int>(r.what)];
}

void PrintTo(const reconnection_row& r, std::ostream* out) { *out << reconnection_row_name(r); }

struct start_at_reconnection : ::testing::TestWithParam<reconnection_row> {};

// On the embedded route, a start recorded on the lost link and never made
// (the notification subscriber, the frequency subscriber, gaze, presence,
// the wearable subscriber, a custom stream) is at the reconnection what its
// subscribe would have been with the link up. Where the device refuses it,
// that subscription alone ends, said once in the log: the reconnection
// returns 0, what was made before the loss flows again (gaze, or beside a
// stream row a frequency subscriber) with every pump step 0, the ended
// requester hears nothing, its stop is "not subscribed" and a new subscribe
// is the device's to answer. So too where the start went before any pump
// step met the loss: the module answers a gaze, presence or wearable start
// on its device's lost link as made. A recorded start the device answers is
// made; one whose link ends again at the reconnection's start, answered as
// made there too by the module, stays recorded for the next reconnection;
// one stopped before is never asked for. A start made before the loss keeps
// the reconnection's rule: refused, the reconnection fails and the pump says
// so until a reconnection restarts everything. A start refused with the link
// up after a reconnection fails at once and leaves nothing recorded: the
// tracker's lost mark was cleared by an answer.
TEST_P(start_at_reconnection, ARefusedStartRecordedOnALostLinkEndsOnlyItself) {
    const reconnection_row& row = GetParam();
    const fake_qtp_property_change& pair = property_changes::change_named("frequency pair");
    // Every stream the device starts by one op: beside a stream row runs a
    // frequency subscriber, which the refusal leaves alone.
    const bool stream = row.who != start_of::notifications && row.who != start_of::frequency_subscriber;
    const uint32_t op = stream ? FAKE_QTP_OP_STREAM_SUBSCRIBE : pair.read_op;
    // A gaze-derived, presence or wearable start the device refuses reaches
    // the client as the module's internal error; a read or a custom start as
    // the device's failure.
    const qarel_error_t refusal = stream && row.who != start_of::custom ? QAREL_ERROR_INTERNAL
                                                                        : QAREL_ERROR_CONNECTION_FAILED_DRIVER;
    legacy_route r("recorded", pair.version);
    r.device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t stamp) {
        return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index));
    });
    r.device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 60);
    // The user comes and goes with every row: each one is a change its subscriber hears.
    r.device.set_stream_rows(FAKE_QTP_STREAM_PRESENCE, [](uint64_t index, int64_t stamp) {
        return fake_qtp_presence_row(stamp, index % 2 == 0 ? 2 : 1);
    });
    r.device.set_stream_rate(FAKE_QTP_STREAM_PRESENCE, 60);
    if (row.who == start_of::wearable) {
        r.device.add_stream_type({WEARABLE_STREAM, "Wearable", "Wearable data", 0});
        r.device.set_stream_rate(WEARABLE_STREAM, 60);
    }
    if (row.who == start_of::custom) {
        r.device.add_stream_type({CUSTOM_STREAM, "Custom", "Custom data", 0});
        r.device.set_stream_rate(CUSTOM_STREAM, 60);
    }
    ASSERT_NO_FATAL_FAILURE(r.start(route::embedded));
    route_client client;
    ASSERT_EQ(create_device_retrying(r.counted.api, r.url, &client.device), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = client.device;

    std::atomic<size_t> rows{0};
    std::atomic<size_t> presences{0};
    std::atomic<size_t> wearables{0};
    std::atomic<size_t> customs{0};
    const qarel_gaze_point_callback_t on_gaze = [](const qarel_gaze_point_t*, void* count) {
        ++*static_cast<std::atomic<size_t>*>(count);
    };
    const qarel_user_presence_callback_t on_presence = [](uint32_t, int64_t, void* count) {
        ++*static_cast<std::atomic<size_t>*>(count);
    };
    const qarel_wearable_consumer_data_callback_t on_wearable = [](const qarel_wearable_consumer_data_t*,
                                                                   void* count) {
        ++*static_cast<std::atomic<size_t>*>(count);
    };
    const qarel_stream_callback_t on_custom = [](const void*, void* count) {
        ++*static_cast<std::atomic<size_t>*>(count);
    };
    // What the row's stream subscriber was handed.
    std::atomic<size_t>* own_rows = row.who == start_of::presence   ? &presences
                                    : row.who == start_of::wearable ? &wearables
                                    : row.who == start_of::custom   ? &customs
                                                                    : &rows;
    everything_heard own;   // the row's notification or frequency subscriber
    everything_heard rest;  // beside a stream row, a frequency subscriber made with the link up
    auto start = [&] {
        switch (row.who) {
        case start_of::notifications:
            return qarel_notifications_subscribe(device, everything_heard::on_notification, &own);
        case start_of::frequency_subscriber:
            return qarel_output_frequency_subscribe(device, everything_heard::on_frequency, &own);
        case start_of::gaze: return qarel_gaze_point_subscribe(device, on_gaze, &rows);
        case start_of::presence: return qarel_user_presence_subscribe(device, on_presence, &presences);
        case start_of::wearable: return qarel_wearable_consumer_data_subscribe(device, on_wearable, &wearables);
        case start_of::custom: return qarel_custom_stream_subscribe(device, on_custom, 0, &customs);
        }
        return QAREL_ERROR_INTERNAL;
    };
    auto stop = [&] {
        switch (row.who) {
        case start_of::notifications: return qarel_notifications_unsubscribe(device);
        case start_of::frequency_subscriber: return qarel_output_frequency_unsubscribe(device);
        case start_of::gaze: return qarel_gaze_point_unsubscribe(device);
        case start_of::presence: return qarel_user_presence_unsubscribe(device);
        case start_of::wearable: return qarel_wearable_consumer_data_unsubscribe(device);
        case start_of::custom: return qarel_custom_stream_unsubscribe(device, 0);
        }
        return QAREL_ERROR_INTERNAL;
    };
    // Pumped on this thread, every step answering 0.
    auto rows_of = [&](std::atomic<size_t>* handed, size_t count) {
        const size_t from = *handed;
        return pump_until(device, [&] { return *handed >= from + count; });
    };
    auto own_flows = [&] {
        return stream ? rows_of(own_rows, 20) : frequency_changed_and_heard(r.device, device, &own);
    };
    auto rest_flows = [&] {
        return stream ? frequency_changed_and_heard(r.device, device, &rest) : rows_of(&rows, 20);
    };
    // The device's value, handed as the restart's first value, then the change own_flows made.
    auto value_then_change = [&](const std::string& value) {
        const std::vector<std::string> heard = own.of(FREQUENCY);
        return heard.size() == 2 && heard.front() == value;
    };
    auto ended_lines = [&] {
        size_t n = 0;
        for (const auto& line : r.counted.snapshot()) n += line.text.find("has ended") != std::string::npos;
        return n;
    };

    if (stream) {
        ASSERT_EQ(qarel_output_frequency_subscribe(device, everything_heard::on_frequency, &rest),
                  QAREL_ERROR_NO_ERROR);
    } else {
        ASSERT_EQ(qarel_gaze_point_subscribe(device, on_gaze, &rows), QAREL_ERROR_NO_ERROR);
    }
    ASSERT_TRUE(rest_flows());
    if (row.what == at_reconnection::running_refused_once) {
        ASSERT_EQ(start(), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(own_flows());
    }
    r.device.close_main_links();
    if (row.what != at_reconnection::refused_unseen) {
        ASSERT_TRUE(pumped_until_lost(device));
    }
    if (row.what != at_reconnection::running_refused_once &&
        row.what != at_reconnection::refused_after_a_reconnection) {
        ASSERT_EQ(start(), QAREL_ERROR_NO_ERROR) << "recorded on the lost link";
    }
    fake_qtp_script script;
    script.protocol_error = 1;
    const std::string value = pair.value(r.device.device_snapshot());
    switch (row.what) {
    case at_reconnection::refused:
    case at_reconnection::refused_unseen: {
        r.device.set_script(op, script);
        EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(rest_flows()) << "what was made before the loss did not come back";
        EXPECT_EQ(ended_lines(), 1u);
        EXPECT_EQ(own.count(), 0u) << "the ended subscription heard something";
        if (stream) {
            EXPECT_EQ(own_rows->load(), 0u) << "the ended stream subscription was handed rows";
        }
        EXPECT_EQ(stop(), QAREL_ERROR_NOT_SUBSCRIBED);
        EXPECT_EQ(start(), refusal) << "a new subscribe is the device's to answer";
        r.device.clear_script(op);
        ASSERT_EQ(start(), QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(own_flows());
        break;
    }
    case at_reconnection::answered:
        EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(own_flows());
        EXPECT_TRUE(stream || value_then_change(value)) << "heard " << own.of(FREQUENCY).size() << " frequencies";
        EXPECT_TRUE(rest_flows());
        break;
    case at_reconnection::link_ends_at_the_read:
        script.protocol_error = 0;
        script.close = true;
        script.times = 1;
        r.device.set_script(op, script);
        EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_CONNECTION_FAILED);
        EXPECT_TRUE(pumped_until_lost(device));
        EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(own_flows());
        EXPECT_TRUE(stream || value_then_change(value)) << "heard " << own.of(FREQUENCY).size() << " frequencies";
        EXPECT_TRUE(rest_flows());
        break;
    case at_reconnection::stopped_before: {
        EXPECT_EQ(stop(), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(stop(), QAREL_ERROR_NOT_SUBSCRIBED);
        const size_t asked = requests_for(r.device, op);
        EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(rest_flows());
        EXPECT_EQ(requests_for(r.device, op), asked) << "the reconnection started what was stopped";
        break;
    }
    case at_reconnection::running_refused_once:
        // Refused through the whole reconnection: the module's set-up may read it too.
        r.device.set_script(op, script);
        EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_CONNECTION_FAILED);
        r.device.clear_script(op);
        EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(own_flows());
        EXPECT_TRUE(rest_flows());
        break;
    case at_reconnection::refused_after_a_reconnection: {
        ASSERT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(rest_flows());
        script.times = 1;
        r.device.set_script(op, script);
        EXPECT_EQ(start(), refusal);
        EXPECT_TRUE(rest_flows());
        EXPECT_EQ(stop(), QAREL_ERROR_NOT_SUBSCRIBED) << "the refused start was recorded";
        const size_t asked = requests_for(r.device, op);
        EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(rest_flows());
        EXPECT_EQ(requests_for(r.device, op), asked) << "the reconnection started the refused start";
        break;
    }
    }
    if (row.what != at_reconnection::refused && row.what != at_reconnection::refused_unseen) {
        EXPECT_EQ(ended_lines(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(client_property_changes, start_at_reconnection, ::testing::ValuesIn(reconnection_rows()),
                         [](const ::testing::TestParamInfo<reconnection_row>& info) {
                             return reconnection_row_name(info.param);
                         });

// A notification subscriber recorded on the lost link ends at the
// reconnection where the device refuses the eye, which it alone holds;
// the frequency, restarted ahead of the eye for it and for a frequency
// subscriber made before the loss, goes on for that subscriber alone: the
// ended notification subscriber hears none of its changes.
TEST(start_at_reconnection_beside, AnEndedNotificationSubscriberHearsNothingOfAPropertyStillHeldBeside) {
    const fake_qtp_property_change& pair = property_changes::change_named("frequency pair");
    const fake_qtp_property_change& eye = property_changes::change_named("enabled eye");
    legacy_route r("beside", pair.version);
    ASSERT_NO_FATAL_FAILURE(r.start(route::embedded));
    route_client client;
    ASSERT_EQ(create_device_retrying(r.counted.api, r.url, &client.device), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = client.device;
    everything_heard frequency;
    everything_heard notified;
    ASSERT_EQ(qarel_output_frequency_subscribe(device, everything_heard::on_frequency, &frequency),
              QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(frequency_changed_and_heard(r.device, device, &frequency));
    r.device.close_main_links();
    ASSERT_TRUE(pumped_until_lost(device));
    ASSERT_EQ(qarel_notifications_subscribe(device, everything_heard::on_notification, &notified),
              QAREL_ERROR_NO_ERROR);
    fake_qtp_script refused;
    refused.protocol_error = 1;
    r.device.set_script(eye.read_op, refused);
    EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(frequency_changed_and_heard(r.device, device, &frequency));
    EXPECT_TRUE(frequency_changed_and_heard(r.device, device, &frequency));
    EXPECT_EQ(notified.count(), 0u) << "the ended notification subscriber heard something";
    EXPECT_EQ(qarel_notifications_unsubscribe(device), QAREL_ERROR_NOT_SUBSCRIBED);
}

}  // namespace

// The research SDK's notification subscriber keeps what the device lets it
// start: the device refusing its frequency read for good (an error status,
// its link up), the public subscribe is refused and undone as ever, while
// the keeping one succeeds with the frequency waiting. The other properties'
// changes are heard; the frequency's is not, and nothing of it is asked
// until the retry asks it, once a call; a reconnect restarts what was
// started and asks nothing of what waits. Once the device answers, the
// retry starts it, its change is heard, and a later retry asks nothing. The
// stop forgets what waits: a retry after it asks nothing either.
TEST(property_changes_refused_read, AKeepingNotificationSubscriberHoldsWhatTheDeviceLetItStart) {
    const fake_qtp_property_change& pair = property_changes::change_named("frequency pair");
    const fake_qtp_property_change& marker = property_changes::change_named("calibration id");
    for (const route way : {route::service, route::embedded}) {
        SCOPED_TRACE(way == route::service ? "service" : "embedded");
        legacy_route r("keeping", pair.version);
        ASSERT_NO_FATAL_FAILURE(r.start(way));
        route_client client;
        ASSERT_EQ(create_device_retrying(r.counted.api, r.url, &client.device), QAREL_ERROR_NO_ERROR);
        qarel_device_t* device = client.device;
        fake_qtp_script refused;
        refused.protocol_error = 1;
        r.device.set_script(pair.read_op, refused);
        everything_heard all;
        EXPECT_EQ(qarel_notifications_subscribe(device, everything_heard::on_notification, &all),
                  QAREL_ERROR_CONNECTION_FAILED_DRIVER);
        bool waiting = false;
        ASSERT_EQ(qarel_notifications_subscribe_keeping(device, everything_heard::on_notification, &all, &waiting),
                  QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(waiting);
        // The frequency's change goes out ahead of the marker's.
        const auto marker_after_frequency = [&] {
            change_now(r.device, pair);
            change_now(r.device, marker);
            const std::string marked = marker.value(r.device.device_snapshot());
            return pump_until(device, [&] {
                const auto heard = all.of(notified_as(marker));
                return !heard.empty() && heard.back() == marked;
            });
        };
        ASSERT_TRUE(marker_after_frequency()) << "another property's change was not heard";
        EXPECT_TRUE(all.of(FREQUENCY).empty()) << "heard a frequency the subscriber does not hold";

        const size_t asked = requests_for(r.device, pair.read_op);
        EXPECT_EQ(qarel_notifications_retry_waiting(device), QAREL_ERROR_CONNECTION_FAILED_DRIVER);
        EXPECT_EQ(requests_for(r.device, pair.read_op), asked + 1);
        ASSERT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(requests_for(r.device, pair.read_op), asked + 1) << "the reconnect asked what waits";
        ASSERT_TRUE(marker_after_frequency()) << "another property's change was not heard after the reconnect";
        EXPECT_TRUE(all.of(FREQUENCY).empty());

        r.device.clear_script(pair.read_op);
        EXPECT_EQ(qarel_notifications_retry_waiting(device), QAREL_ERROR_NO_ERROR);
        const size_t started = requests_for(r.device, pair.read_op);
        EXPECT_EQ(started, asked + 2);
        ASSERT_TRUE(marker_after_frequency());
        EXPECT_TRUE(frequency_changed_and_heard(r.device, device, &all)) << "the started frequency was not heard";
        EXPECT_EQ(qarel_notifications_retry_waiting(device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(requests_for(r.device, pair.read_op), started) << "a retry asked what no longer waits";
        ASSERT_EQ(qarel_notifications_unsubscribe(device), QAREL_ERROR_NO_ERROR);

        r.device.set_script(pair.read_op, refused);
        everything_heard again;
        ASSERT_EQ(qarel_notifications_subscribe_keeping(device, everything_heard::on_notification, &again, &waiting),
                  QAREL_ERROR_NO_ERROR);
        EXPECT_TRUE(waiting);
        ASSERT_EQ(qarel_notifications_unsubscribe(device), QAREL_ERROR_NO_ERROR);
        const size_t stopped = requests_for(r.device, pair.read_op);
        EXPECT_EQ(qarel_notifications_retry_waiting(device), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(requests_for(r.device, pair.read_op), stopped) << "a retry after the stop asked the device";
        r.device.clear_script(pair.read_op);
        ASSERT_EQ(qarel_notifications_subscribe_keeping(device, everything_heard::on_notification, &again, &waiting),
                  QAREL_ERROR_NO_ERROR);
        EXPECT_FALSE(waiting);
        EXPECT_TRUE(frequency_changed_and_heard(r.device, device, &again));
    }
}
