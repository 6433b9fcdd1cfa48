// The first value of a fresh property notification on the service route,
// delivered once whatever the pump on another thread and a live change do
// while the start runs: the client library against prp-test-service on the
// fake legacy device, with the library's probe holding a start where its
// first value leaves the answer, and a second client changing the value, or
// the device sending a presence row.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "fake_qtp_device.h"
#include "internal_device.h"
#include "property.h"
#include "prp_client_internal.h"
#include "prp_test_service_process.h"
#include "service_device.h"

using namespace qarel_core;

namespace {

// Every wait below waits for an event; this only ends a wait for one that
// never comes.
constexpr auto WATCHDOG = std::chrono::seconds(30);
constexpr int FRESH_SUBSCRIPTIONS = 20;
constexpr char FAULTS[] = "lens cap on";
constexpr char WARNINGS[] = "room too warm";
// Beside the output frequency, the notification types the service offers for
// the fake legacy device, in the order of their numbers.
const std::vector<int> OTHER_NOTIFICATIONS{
    QAREL_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED, QAREL_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED,
    QAREL_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED,      QAREL_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED,
    QAREL_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED, QAREL_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED,
    QAREL_NOTIFICATION_TYPE_ENABLED_EYE_CHANGED,       QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED,
    QAREL_NOTIFICATION_TYPE_WARNINGS_CHANGED};

// What the callbacks of one subscription got, in order: the output
// frequencies, the user presence states, and the text of each other
// notification type.
struct heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<float> frequencies;
    std::vector<uint32_t> presences;
    std::vector<std::pair<int, std::string>> others;

    template <typename Done>
    bool wait(Done done) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, WATCHDOG, [&] { return done(); });
    }
    bool wait_for_frequency(float value) {
        return wait([&] { return std::find(frequencies.begin(), frequencies.end(), value) != frequencies.end(); });
    }
    std::vector<int> other_types() {
        std::vector<int> types;
        for (const auto& o : others) types.push_back(o.first);
        std::sort(types.begin(), types.end());
        return types;
    }
    std::string text_of(int type) {
        for (const auto& o : others) {
            if (o.first == type) return o.second;
        }
        return "";
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        frequencies.clear();
        presences.clear();
        others.clear();
    }
    static void on_notification(const qarel_notification_t* n, void* self) {
        auto* h = static_cast<heard*>(self);
        {
            std::lock_guard<std::mutex> hold(h->lock);
            if (n->type == QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED) {
                h->frequencies.push_back(n->value.float_value);
            } else {
                const bool text = n->value_type == QAREL_NOTIFICATION_VALUE_TYPE_STRING;
                h->others.emplace_back(n->type, text ? n->value.string : "");
            }
        }
        h->changed.notify_all();
    }
    static void on_frequency(float frequency, void* self) {
        auto* h = static_cast<heard*>(self);
        {
            std::lock_guard<std::mutex> hold(h->lock);
            h->frequencies.push_back(frequency);
        }
        h->changed.notify_all();
    }
    static void on_presence(uint32_t status, int64_t, void* self) {
        auto* h = static_cast<heard*>(self);
        {
            std::lock_guard<std::mutex> hold(h->lock);
            h->presences.push_back(status);
        }
        h->changed.notify_all();
    }
};

// The two requesters of a property notification.
enum requester { NOTIFICATIONS, FREQUENCY_SUBSCRIBER };

qarel_error_t subscribe(requester who, qarel_device_t* device, heard* to) {
    return who == NOTIFICATIONS ? qarel_notifications_subscribe(device, heard::on_notification, to)
                                : qarel_output_frequency_subscribe(device, heard::on_frequency, to);
}

qarel_error_t unsubscribe(requester who, qarel_device_t* device) {
    return who == NOTIFICATIONS ? qarel_notifications_unsubscribe(device) : qarel_output_frequency_unsubscribe(device);
}

// A pump thread as a user runs it, counting its processing steps.
struct pump_thread {
    qarel_device_t* device;
    std::mutex lock;
    std::condition_variable stepped;
    uint64_t steps = 0;
    bool stop = false;
    std::thread thread;

    explicit pump_thread(qarel_device_t* d) : device(d) {
        thread = std::thread([this] {
            for (;;) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    if (stop) return;
                }
                qarel_wait_for_callbacks(1, &device);
                qarel_device_process_callbacks(device);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    ++steps;
                }
                stepped.notify_all();
            }
        });
    }
    // Until a whole processing step has run after the call: the second step
    // to end did.
    bool wait_for_a_whole_step() {
        std::unique_lock<std::mutex> hold(lock);
        const uint64_t target = steps + 2;
        return stepped.wait_for(hold, WATCHDOG, [&] { return steps >= target; });
    }
    ~pump_thread() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        thread.join();
    }
};

// Where the probe holds a start, and what it does there. The probe is a plain
// function: it finds the plan of the running test here.
struct hold_plan {
    prp_property_enum_t property;
    bool buffered;             // after the first value is buffered, or before
    std::function<bool()> act;  // false: the awaited event never came
    int held = 0;
    int failed = 0;
};
hold_plan* plan = nullptr;

void probe(qarel_device_t*, prp_property_enum_t property, bool buffered) {
    if (plan == nullptr || property != plan->property || buffered != plan->buffered) return;
    ++plan->held;
    if (!plan->act()) ++plan->failed;
}

// Once armed, a processing step on another thread while a start of the
// property is held, its answer in but its first value not yet buffered.
hold_plan step_during_start(prp_property_enum_t property, qarel_device_t* device, bool* armed) {
    return {property, false, [=] {
                if (!*armed) return true;
                *armed = false;
                std::thread([=] { qarel_device_process_callbacks(device); }).join();
                return true;
            }};
}

struct service_route : ::testing::Test {
    std::string name = fake_qtp_unique_name("initial");
    fake_qtp_device device{{name, false, 0x10008}};
    std::unique_ptr<prp_test_service_process> service;
    counting_api counted;
    qarel_device_t* subscriber = nullptr;
    qarel_device_t* changer = nullptr;  // a second client of the service, which sets the frequency
    std::vector<float> offered;         // the output frequencies, three at least

    void SetUp() override {
        device.edit_device([](fake_qtp_device::device_state& d) {
            d.faults = FAULTS;
            d.warnings = WARNINGS;
        });
        ASSERT_TRUE(device.start());
        service = prp_test_service_started(device.url());
        ASSERT_NE(service, nullptr);
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(create_device_retrying(counted.api, service->url, &subscriber), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(create_device_retrying(counted.api, service->url, &changer), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(qarel_enumerate_output_frequencies(
                      changer, [](float f, void* list) { static_cast<std::vector<float>*>(list)->push_back(f); },
                      &offered),
                  QAREL_ERROR_NO_ERROR);
        ASSERT_GE(offered.size(), 3u);
        set_initial_value_probe(probe);
    }
    void TearDown() override {
        set_initial_value_probe(nullptr);
        plan = nullptr;
        if (changer != nullptr) qarel_device_destroy(changer);
        if (subscriber != nullptr) qarel_device_destroy(subscriber);
        if (service) service->stop(SIGKILL);
        device.stop();
    }
    float frequency() {
        float value = 0;
        EXPECT_EQ(qarel_get_output_frequency(changer, &value), QAREL_ERROR_NO_ERROR);
        return value;
    }
    // The output frequency the device offers after this one, round the list.
    float next_after(float value) {
        const auto at = std::find(offered.begin(), offered.end(), value);
        return at == offered.end() || at + 1 == offered.end() ? offered.front() : *(at + 1);
    }
};

// The frequencies of one round: the device's at the subscription, a change
// left unread at its stop, the one set while it is stopped, and a later one.
struct unread_round {
    float first;
    float old_change;
    float now;
    float later;
};

struct initial_values : service_route, ::testing::WithParamInterface<requester> {
    // Subscribes, hears the device's value, leaves the next change unread
    // and stops; the round's other values are not set yet.
    void leave_a_change_unread(requester who, heard* got, unread_round* round);
    // Once subscribed again: hears exactly the value set while stopped, then
    // the later change, and stops.
    void hear_exactly_now_then_later(requester who, heard* got, const unread_round& round);
};

// A processing step runs after each start's first value is buffered, before
// the subscription call returns: the last start of a notification
// subscription, which follows every other one, or the frequency subscriber's
// only one. The first values are all delivered, each once: a live change
// made after the subscription comes behind them and nothing else does.
TEST_P(initial_values, EachOfTwentyFreshSubscriptionsGetsEveryFirstValueOnce) {
    const requester who = GetParam();
    pump_thread pump(subscriber);
    hold_plan held{who == NOTIFICATIONS ? PRP_PROPERTY_ENUM_WARNINGS : PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                   true, [&] { return pump.wait_for_a_whole_step(); }};
    plan = &held;
    heard got;
    for (int round = 0; round < FRESH_SUBSCRIPTIONS; ++round) {
        SCOPED_TRACE("subscription " + std::to_string(round + 1));
        const float first = frequency();
        const float changed = next_after(first);
        got.clear();
        ASSERT_EQ(subscribe(who, subscriber, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(held.failed, 0) << "no processing step ran while the start was held";
        ASSERT_EQ(qarel_set_output_frequency(changer, changed), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(got.wait_for_frequency(changed)) << "the live change never came";
        ASSERT_EQ(unsubscribe(who, subscriber), QAREL_ERROR_NO_ERROR);
        std::lock_guard<std::mutex> hold(got.lock);
        EXPECT_EQ(got.frequencies, (std::vector<float>{first, changed}));
        if (who == NOTIFICATIONS) {
            EXPECT_EQ(got.other_types(), OTHER_NOTIFICATIONS);
            EXPECT_EQ(got.text_of(QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED), FAULTS);
            EXPECT_EQ(got.text_of(QAREL_NOTIFICATION_TYPE_WARNINGS_CHANGED), WARNINGS);
        }
    }
    EXPECT_EQ(held.held, FRESH_SUBSCRIPTIONS);
}

// Makes a live change of the property (change: false when it could not),
// then waits until the subscriber's client has read it, whether it
// delivered it or held it back.
bool change_and_wait_until_read(qarel_device_t* device, prp_property_enum_t property,
                                const std::function<bool()>& change) {
    const uint32_t seen = notification_initial_values_buffer_ticket(&device->initial_values, property);
    if (!change()) return false;
    const auto until = std::chrono::steady_clock::now() + WATCHDOG;
    while (notification_initial_values_buffer_ticket(&device->initial_values, property) == seen) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Until the device has data to process, unprocessed.
bool wait_for_data(qarel_device_t* device) {
    const auto until = std::chrono::steady_clock::now() + WATCHDOG;
    while (qarel_wait_for_callbacks(1, &device) != QAREL_ERROR_NO_ERROR) {
        if (std::chrono::steady_clock::now() > until) return false;
    }
    return true;
}

// Processing steps on this thread until done() holds, or the watchdog.
bool pump_until(qarel_device_t* device, heard* got, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + WATCHDOG;
    while (std::chrono::steady_clock::now() < until) {
        qarel_wait_for_callbacks(1, &device);
        qarel_device_process_callbacks(device);
        std::lock_guard<std::mutex> hold(got->lock);
        if (done()) return true;
    }
    return false;
}

// Processing steps on this thread until the frequency is heard, or the watchdog.
bool pump_until_heard(qarel_device_t* device, heard* got, float value) {
    return pump_until(device, got, [&] {
        return std::find(got->frequencies.begin(), got->frequencies.end(), value) != got->frequencies.end();
    });
}

// The frequency changes while its start runs: the service answered with the
// old value, the live change is read before that answer is buffered. The
// callback hears the new value once and never the old one after it; a later
// change to a third value comes behind. The first subscription is the link's
// first start of the frequency, the later ones follow a stop.
TEST_P(initial_values, AChangeThatOvertakesTheStartsAnswerIsTheFirstValue) {
    const requester who = GetParam();
    pump_thread pump(subscriber);
    heard got;
    float changed = 0;
    bool armed = false;
    int changes = 0;
    hold_plan held{PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, false, [&] {
                       if (!armed) return true;
                       armed = false;
                       ++changes;
                       return change_and_wait_until_read(
                           subscriber, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                           [&] { return qarel_set_output_frequency(changer, changed) == QAREL_ERROR_NO_ERROR; });
                   }};
    plan = &held;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("subscription " + std::to_string(round + 1));
        changed = next_after(frequency());
        const float later = next_after(changed);
        got.clear();
        armed = true;
        ASSERT_EQ(subscribe(who, subscriber, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(held.failed, 0) << "a live change during the start was not read";
        ASSERT_EQ(qarel_set_output_frequency(changer, later), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(got.wait_for_frequency(later));
        ASSERT_EQ(unsubscribe(who, subscriber), QAREL_ERROR_NO_ERROR);
        std::lock_guard<std::mutex> hold(got.lock);
        EXPECT_EQ(got.frequencies, (std::vector<float>{changed, later}));
    }
    EXPECT_EQ(changes, 3);
}

// Where a change left unread by the last subscription is read: by a
// processing step on another thread while the next start runs, or by the
// subscriber's own steps once it has returned, as an application that
// pumps on the thread it subscribes from does.
void initial_values::leave_a_change_unread(requester who, heard* got, unread_round* round) {
    round->first = frequency();
    round->old_change = next_after(round->first);
    round->now = next_after(round->old_change);
    round->later = next_after(round->now);
    got->clear();
    ASSERT_EQ(subscribe(who, subscriber, got), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until_heard(subscriber, got, round->first));
    ASSERT_EQ(qarel_set_output_frequency(changer, round->old_change), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(wait_for_data(subscriber)) << "the change never came";
    ASSERT_EQ(unsubscribe(who, subscriber), QAREL_ERROR_NO_ERROR);
}

void initial_values::hear_exactly_now_then_later(requester who, heard* got, const unread_round& round) {
    EXPECT_TRUE(pump_until_heard(subscriber, got, round.now));
    ASSERT_EQ(qarel_set_output_frequency(changer, round.later), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(pump_until_heard(subscriber, got, round.later));
    ASSERT_EQ(unsubscribe(who, subscriber), QAREL_ERROR_NO_ERROR);
    std::lock_guard<std::mutex> hold(got->lock);
    EXPECT_EQ(got->frequencies, (std::vector<float>{round.now, round.later}));
}

struct unread_change_row {
    const char* name;
    bool read_during_start;
    // The start during which a processing step runs: the frequency's own, or
    // one the notification subscriber makes before it, its callback in place.
    prp_property_enum_t held;
};
const unread_change_row UNREAD_CHANGE_ROWS[] = {
    {"read during the next start", true, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY},
    {"read after the next start, on the subscriber's thread", false, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY},
    {"read during the start of a property started before it", true, PRP_PROPERTY_ENUM_DISPLAY_AREA},
};

// A change notified while subscribed is still unread when the subscription
// ends; the value changes again. The next subscription hears the value the
// device has, once, never the old one, and then a later change: it ends at
// the device's value.
TEST_P(initial_values, AChangeLeftUnreadByTheLastSubscriptionIsNotTheNextOnesValue) {
    const requester who = GetParam();
    heard got;
    bool armed = false;
    for (const unread_change_row& row : UNREAD_CHANGE_ROWS) {
        if (who == FREQUENCY_SUBSCRIBER && row.held != PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) continue;
        hold_plan held = step_during_start(row.held, subscriber, &armed);
        plan = &held;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", subscription " + std::to_string(round + 1));
            unread_round values{};
            ASSERT_NO_FATAL_FAILURE(leave_a_change_unread(who, &got, &values));
            ASSERT_EQ(qarel_set_output_frequency(changer, values.now), QAREL_ERROR_NO_ERROR);
            got.clear();
            armed = row.read_during_start;
            ASSERT_EQ(subscribe(who, subscriber, &got), QAREL_ERROR_NO_ERROR);
            ASSERT_FALSE(armed) << "the start was not held";
            ASSERT_NO_FATAL_FAILURE(hear_exactly_now_then_later(who, &got, values));
        }
        plan = nullptr;
    }
}

// What the subscription link holds and has handed on, by the client's count.
uint32_t link_horizon(qarel_device_t* device) {
    uint32_t horizon = 0;
    EXPECT_EQ(prp_client_subscription_horizon(device->client, &horizon), PRP_ERROR_ENUM_NO_ERROR);
    return horizon;
}

// The other requester keeps the property started at the service: this one
// leaves a change unread at its stop, the value changes again while it is
// stopped, and it starts again (a get, the service's subscription going on).
// Both changes are live for the other requester and are still on the link,
// but older than this start's value: it hears the device's value, once,
// and then a later change.
TEST_P(initial_values, AChangeLeftUnreadIsNotTheNextValueWhileTheOtherRequesterKeepsThePropertyStarted) {
    const requester who = GetParam();
    const requester other = who == NOTIFICATIONS ? FREQUENCY_SUBSCRIBER : NOTIFICATIONS;
    heard kept;
    heard got;
    ASSERT_EQ(subscribe(other, subscriber, &kept), QAREL_ERROR_NO_ERROR);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("subscription " + std::to_string(round + 1));
        unread_round values{};
        ASSERT_NO_FATAL_FAILURE(leave_a_change_unread(who, &got, &values));
        const uint32_t before_now = link_horizon(subscriber);
        ASSERT_EQ(qarel_set_output_frequency(changer, values.now), QAREL_ERROR_NO_ERROR);
        const auto until = std::chrono::steady_clock::now() + WATCHDOG;
        while (link_horizon(subscriber) == before_now && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(link_horizon(subscriber), before_now) << "the other requester's change never came";
        got.clear();
        ASSERT_EQ(subscribe(who, subscriber, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_NO_FATAL_FAILURE(hear_exactly_now_then_later(who, &got, values));
    }
    ASSERT_EQ(unsubscribe(other, subscriber), QAREL_ERROR_NO_ERROR);
    std::lock_guard<std::mutex> hold(kept.lock);
    ASSERT_FALSE(kept.frequencies.empty());
    EXPECT_EQ(kept.frequencies.back(), frequency()) << "the other requester ends at the device's value";
}

// A presence row of the device: the state as the subscriber hears it (0
// unknown, 1 away, 2 present).
fake_bytes presence_row(int64_t timestamp_us, int32_t state) {
    fake_qtp_fields f;
    f.row(2).column(1).s64(timestamp_us).column(2).s32(state);
    return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, FAKE_QTP_STREAM_PRESENCE, f.bytes);
}

// Until the service's module has handed on the "unknown" presence it queues
// at the device's set-up. Its pump drains that entry in its own time, and a
// subscription made before then hears it behind its first value, as a live
// change of its own: a row the second client hears came behind it, so it is
// gone by then. The second client stops again, and the service's module with
// it.
void drain_the_setup_presence(qarel_device_t* client, fake_qtp_device& device, int64_t timestamp_us,
                              int32_t state) {
    heard kept;
    ASSERT_EQ(qarel_user_presence_subscribe(client, heard::on_presence, &kept), QAREL_ERROR_NO_ERROR);
    {
        pump_thread keeper(client);
        device.send(presence_row(timestamp_us, state));
        ASSERT_TRUE(kept.wait([&] { return !kept.presences.empty() && kept.presences.back() == uint32_t(state); }))
            << "the second client never heard the row";
    }
    ASSERT_EQ(qarel_user_presence_unsubscribe(client), QAREL_ERROR_NO_ERROR);
}

// User presence changes while its start runs, and the service answers no
// get of it: the legacy device tells presence only when it changes, so that
// change is the subscription's first value and the only one that says the
// user's state until the next change. The first subscription is the link's
// first start of the property, the later ones follow a stop; each hears the
// device's state once, then a later change.
TEST_F(service_route, APresenceChangeDuringTheStartIsTheFirstValueAfterAStopToo) {
    constexpr int32_t PRESENT = 2;
    constexpr int32_t AWAY = 1;
    int64_t stamp = 1'000'000;
    // The probe below waits for any live presence the subscriber's client
    // reads: the set-up's entry, still queued, would be the one.
    ASSERT_NO_FATAL_FAILURE(drain_the_setup_presence(changer, device, stamp += 1000, AWAY));
    pump_thread pump(subscriber);
    heard got;
    bool armed = false;
    int changes = 0;
    hold_plan held{PRP_PROPERTY_ENUM_USER_PRESENCE, false, [&] {
                       if (!armed) return true;
                       armed = false;
                       ++changes;
                       return change_and_wait_until_read(subscriber, PRP_PROPERTY_ENUM_USER_PRESENCE, [&] {
                           device.send(presence_row(stamp += 1000, PRESENT));
                           return true;
                       });
                   }};
    plan = &held;
    const char* const rounds[] = {"first start on the link", "after a stop", "again after a stop"};
    for (const char* round : rounds) {
        SCOPED_TRACE(round);
        got.clear();
        armed = true;
        ASSERT_EQ(qarel_user_presence_subscribe(subscriber, heard::on_presence, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(held.failed, 0) << "the device's change during the start was not read";
        ASSERT_FALSE(armed) << "the start was not held";
        ASSERT_TRUE(got.wait([&] { return !got.presences.empty(); })) << "no first value";
        device.send(presence_row(stamp += 1000, AWAY));
        ASSERT_TRUE(got.wait([&] { return got.presences.size() >= 2; })) << "the later change never came";
        ASSERT_EQ(qarel_user_presence_unsubscribe(subscriber), QAREL_ERROR_NO_ERROR);
        std::lock_guard<std::mutex> hold(got.lock);
        EXPECT_EQ(got.presences, (std::vector<uint32_t>{PRESENT, AWAY}));
    }
    EXPECT_EQ(changes, 3);
}

// Where a presence row left unread is read: the presence subscription starts
// no other property, so only during its own start or after it returned.
struct unread_row_case {
    const char* name;
    bool read_during_start;
};
const unread_row_case UNREAD_PRESENCE_ROWS[] = {
    {"read during the next start", true},
    {"read after the next start, on the subscriber's thread", false},
};

// A presence row left unread when the subscription ends; the user goes away
// while it is unsubscribed, and a second client, subscribed throughout, keeps
// the device's presence going to the service. The next subscription hears
// that the user is away, never the old row, whether it is read while the
// start runs or after it returned, and then a later row: it ends at the
// device's state.
TEST_F(service_route, APresenceRowLeftUnreadByTheLastSubscriptionIsNotTheNextOnesValue) {
    constexpr int32_t UNKNOWN = 0;
    constexpr int32_t AWAY = 1;
    constexpr int32_t PRESENT = 2;
    heard kept;
    ASSERT_EQ(qarel_user_presence_subscribe(changer, heard::on_presence, &kept), QAREL_ERROR_NO_ERROR);
    pump_thread keeper(changer);
    int64_t stamp = 1'000'000;
    // The device's row, once the second client has heard it: the service
    // has taken it by then.
    auto row_heard = [&](int32_t state) {
        const size_t before = [&] {
            std::lock_guard<std::mutex> hold(kept.lock);
            return kept.presences.size();
        }();
        device.send(presence_row(stamp += 1000, state));
        return kept.wait([&] { return kept.presences.size() > before && kept.presences.back() == uint32_t(state); });
    };
    ASSERT_TRUE(row_heard(AWAY));
    heard got;
    bool armed = false;
    hold_plan held = step_during_start(PRP_PROPERTY_ENUM_USER_PRESENCE, subscriber, &armed);
    plan = &held;
    for (const unread_row_case& row : UNREAD_PRESENCE_ROWS) {
        SCOPED_TRACE(row.name);
        got.clear();
        ASSERT_EQ(qarel_user_presence_subscribe(subscriber, heard::on_presence, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(pump_until(subscriber, &got, [&] { return !got.presences.empty(); })) << "no first value";
        ASSERT_TRUE(row_heard(PRESENT));
        ASSERT_TRUE(wait_for_data(subscriber)) << "the row never came";
        ASSERT_EQ(qarel_user_presence_unsubscribe(subscriber), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(row_heard(AWAY));
        got.clear();
        armed = row.read_during_start;
        ASSERT_EQ(qarel_user_presence_subscribe(subscriber, heard::on_presence, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_FALSE(armed) << "the start was not held";
        ASSERT_TRUE(row_heard(UNKNOWN));
        EXPECT_TRUE(pump_until(subscriber, &got, [&] { return !got.presences.empty() && got.presences.back() == UNKNOWN; }));
        ASSERT_EQ(qarel_user_presence_unsubscribe(subscriber), QAREL_ERROR_NO_ERROR);
        {
            std::lock_guard<std::mutex> hold(got.lock);
            EXPECT_EQ(got.presences, (std::vector<uint32_t>{AWAY, UNKNOWN}));
        }
        ASSERT_TRUE(row_heard(AWAY));
    }
    ASSERT_EQ(qarel_user_presence_unsubscribe(changer), QAREL_ERROR_NO_ERROR);
}

prp_property_union_t frequency_value(float hz) {
    prp_property_union_t v{};
    v.advanced_gaze_output_frequency.value = hz;
    return v;
}

// A live change of the output frequency, as the scripted service sends it.
prp_message_t frequency_change(float hz) {
    prp_message_t m = fake_prp_sample_notification(PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, 1);
    m.payload.property_notification.value = frequency_value(hz);
    return m;
}

// A message's bytes on a serialising link.
fake_prp_bytes encoded(const prp_message_t& m) {
    fake_prp_bytes out(256);
    size_t written = 0;
    EXPECT_EQ(prp_serialize(&m, out.size(), out.data(), &written, quiet_log()), PRP_ERROR_NO_ERROR);
    out.resize(written);
    return out;
}

// A change of the output frequency that overtakes a start after a stop, on
// a scripted service: a device that lists the frequency as readable has it
// asked for again, and when the service answers no ask the change held back
// is the first value; a device that does not list it has no ask sent, and
// the change is delivered as it comes. Either way the subscriber hears the
// change once, then a later one.
TEST(ScriptedService, AChangeDuringAStartAfterAStopIsHeardWhateverTheServiceAnswers) {
    struct row {
        const char* name;
        bool readable;
    } rows[] = {{"listed as readable, the ask again refused", true}, {"not listed as readable", false}};
    constexpr auto FREQUENCY = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        service_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(r.readable ? offering({.notify = {FREQUENCY}, .gettable = {FREQUENCY}})
                                                  : offering({.notify = {FREQUENCY}})));
        d.service->set_property(FREQUENCY, frequency_value(30));
        heard got;
        ASSERT_EQ(qarel_output_frequency_subscribe(d.device, heard::on_frequency, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(d.pump_until([&] { return got.frequencies.size() == 1; }));
        ASSERT_EQ(qarel_output_frequency_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
        got.clear();

        pump_thread pump(d.device);
        auto live = [&](float hz) { d.push(frequency_change(hz)); };
        bool armed = true;
        hold_plan held{FREQUENCY, false, [&] {
                           if (!armed) return true;
                           armed = false;
                           return change_and_wait_until_read(d.device, FREQUENCY, [&] {
                               live(60);
                               if (r.readable) d.script(PRP_ERROR_ENUM_NOT_SUPPORTED);
                               return true;
                           });
                       }};
        plan = &held;
        set_initial_value_probe(probe);
        const qarel_error_t subscribed = qarel_output_frequency_subscribe(d.device, heard::on_frequency, &got);
        set_initial_value_probe(nullptr);
        plan = nullptr;
        ASSERT_EQ(subscribed, QAREL_ERROR_NO_ERROR);
        ASSERT_FALSE(armed) << "the start was not held";
        ASSERT_EQ(held.failed, 0) << "the change during the start was not read";
        ASSERT_TRUE(got.wait([&] { return !got.frequencies.empty(); })) << "no first value";
        live(90);
        ASSERT_TRUE(got.wait_for_frequency(90));
        {
            std::lock_guard<std::mutex> hold(got.lock);
            EXPECT_EQ(got.frequencies, (std::vector<float>{60, 90}));
        }
        size_t asks = 0;
        for (const prp_message_t& m : d.sent()) {
            asks += m.operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST &&
                    m.payload.property_get_request.property == FREQUENCY;
        }
        EXPECT_EQ(asks, r.readable ? 1u : 0u);
    }
}

// A start after a stop marks what its link held then as sent before it; a
// reconnect drops that link, unread, and the mark never reaches into the
// next one: the subscription, restarted there, hears the first change the
// service sends on it, and never the one the old link held, whether the
// change lay whole on the link at the stop or half its frame was already
// read into the client, which counts those bytes as the old link's too.
TEST(ScriptedService, AReconnectLeavesBehindWhatTheOldLinkHeld) {
    constexpr auto FREQUENCY = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    const struct {
        const char* name;
        bool half_held;
    } rows[] = {{"a whole change left unread at the stop", false},
                {"half a change's frame read into the client at the stop", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(offering({.notify = {FREQUENCY}})));
        d.service->set_property(FREQUENCY, frequency_value(30));
        heard got;
        ASSERT_EQ(qarel_output_frequency_subscribe(d.device, heard::on_frequency, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_TRUE(d.pump_until([&] { return got.frequencies.size() == 1; }));
        if (row.half_held) {
            const fake_prp_bytes stale = encoded(frequency_change(40));
            const size_t half = stale.size() / 2;
            ASSERT_NO_FATAL_FAILURE(d.push_bytes({stale.begin(), stale.begin() + half}));
            // A step takes the half into the client and hands nothing on.
            const prp_accumulator_t& held = d.device->client->subscription_accumulator;
            ASSERT_TRUE(d.pump_until([&] { return held.used == half; }));
        } else {
            ASSERT_NO_FATAL_FAILURE(d.push(frequency_change(40)));
            ASSERT_TRUE(wait_for_data(d.device)) << "the change never came";
        }
        ASSERT_EQ(qarel_output_frequency_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
        d.service->set_property(FREQUENCY, frequency_value(45));
        ASSERT_EQ(qarel_output_frequency_subscribe(d.device, heard::on_frequency, &got), QAREL_ERROR_NO_ERROR);
        ASSERT_EQ(qarel_device_reconnect(d.device), QAREL_ERROR_NO_ERROR);
        ASSERT_NO_FATAL_FAILURE(d.push(frequency_change(50)));
        EXPECT_TRUE(d.pump_until([&] { return std::find(got.frequencies.begin(), got.frequencies.end(), 50) != got.frequencies.end(); }))
            << "the change on the new link was not heard";
        std::lock_guard<std::mutex> hold(got.lock);
        EXPECT_EQ(got.frequencies, (std::vector<float>{30, 45, 50}));
    }
}

// A change sent before the subscription's stop is still on the link when the
// next start is sent: whole and unread, or half its frame read into the
// client and the rest still to come. It is older than the start's value and
// never heard, wherever the link's count stands: from 0, or 16 bytes short
// of its wrap, where the change (a longer frame) begins before the wrap and
// the start's horizon after it. The subscriber hears exactly the start's
// value, then a later change.
TEST(ScriptedService, AChangeSentBeforeTheStopIsNotHeardWhereverTheLinksCountStands) {
    constexpr auto FREQUENCY = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    const struct {
        const char* name;
        uint32_t count;
    } starts[] = {{"the count from 0", 0}, {"the count from 2^32 - 16", 0xFFFFFFF0u}};
    const struct {
        const char* name;
        bool half_read;
    } rows[] = {{"a whole change left unread at the stop", false},
                {"half a frame on the link at the start, completed after it", true}};
    for (const auto& start : starts) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(start.name) + ", " + row.name);
            service_device d;
            ASSERT_NO_FATAL_FAILURE(d.open(offering({.notify = {FREQUENCY}})));
            prp_client_internal::set_subscription_consumed(d.device->client, start.count);
            ASSERT_EQ(link_horizon(d.device), start.count);
            d.service->set_property(FREQUENCY, frequency_value(30));
            heard got;
            ASSERT_EQ(qarel_output_frequency_subscribe(d.device, heard::on_frequency, &got), QAREL_ERROR_NO_ERROR);
            ASSERT_TRUE(d.pump_until([&] { return got.frequencies.size() == 1; }));
            const fake_prp_bytes stale = encoded(frequency_change(40));
            const size_t before_start = row.half_read ? stale.size() / 2 : stale.size();
            ASSERT_GT(before_start, 16u) << "what is on the link at the start must reach past the wrap";
            ASSERT_NO_FATAL_FAILURE(d.push_bytes({stale.begin(), stale.begin() + before_start}));
            if (row.half_read) {
                // A step takes the half into the client and hands nothing on.
                const prp_accumulator_t& held = d.device->client->subscription_accumulator;
                ASSERT_TRUE(d.pump_until([&] { return held.used == before_start; }));
            }
            ASSERT_EQ(qarel_output_frequency_unsubscribe(d.device), QAREL_ERROR_NO_ERROR);
            d.service->set_property(FREQUENCY, frequency_value(50));
            got.clear();
            ASSERT_EQ(qarel_output_frequency_subscribe(d.device, heard::on_frequency, &got), QAREL_ERROR_NO_ERROR);
            if (row.half_read) {
                ASSERT_NO_FATAL_FAILURE(d.push_bytes({stale.begin() + before_start, stale.end()}));
            }
            ASSERT_NO_FATAL_FAILURE(d.push(frequency_change(60)));
            EXPECT_TRUE(d.pump_until([&] { return !got.frequencies.empty() && got.frequencies.back() == 60; }))
                << "the later change was not heard";
            std::lock_guard<std::mutex> hold(got.lock);
            EXPECT_EQ(got.frequencies, (std::vector<float>{50, 60}));
        }
    }
}

// Both requesters of the frequency start it with no processing step between
// the starts, while it changes twice around them. Each hears first the value
// its own start read, then only the changes sent after that start: the
// first requester's start read an older value than the second's, and the
// changes between the two starts are live for it. Both end at the device's
// value.
TEST(ScriptedService, TwoRequestersStartedInOneStepEachHearTheirOwnStartsValueFirst) {
    constexpr auto FREQUENCY = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    const struct {
        const char* name;
        requester first;
        int changes_between;  // of the two; the rest come after the second start
    } rows[] = {
        {"notifications first, both changes between the starts", NOTIFICATIONS, 2},
        {"notifications first, one change between the starts and one after", NOTIFICATIONS, 1},
        {"frequency subscriber first, both changes between the starts", FREQUENCY_SUBSCRIBER, 2},
        {"frequency subscriber first, one change between the starts and one after", FREQUENCY_SUBSCRIBER, 1},
    };
    const std::vector<float> values{30, 40, 50, 60};  // the device's at the first start, two changes, a later one
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service_device d;
        ASSERT_NO_FATAL_FAILURE(d.open(offering({.notify = {FREQUENCY}})));
        auto change_to = [&](float hz) {
            d.service->set_property(FREQUENCY, frequency_value(hz));
            d.push(frequency_change(hz));
        };
        d.service->set_property(FREQUENCY, frequency_value(values[0]));
        const requester second = row.first == NOTIFICATIONS ? FREQUENCY_SUBSCRIBER : NOTIFICATIONS;
        heard got[2];
        ASSERT_EQ(subscribe(row.first, d.device, &got[row.first]), QAREL_ERROR_NO_ERROR);
        for (int i = 1; i <= row.changes_between; ++i) change_to(values[i]);
        ASSERT_EQ(subscribe(second, d.device, &got[second]), QAREL_ERROR_NO_ERROR);
        for (size_t i = row.changes_between + 1; i < values.size(); ++i) change_to(values[i]);
        EXPECT_TRUE(d.pump_until([&] {
            return !got[0].frequencies.empty() && got[0].frequencies.back() == values.back() &&
                   !got[1].frequencies.empty() && got[1].frequencies.back() == values.back();
        })) << "the later change was not heard by both";
        EXPECT_EQ(got[row.first].frequencies, values);
        EXPECT_EQ(got[second].frequencies, std::vector<float>(values.begin() + row.changes_between, values.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(requesters, initial_values, ::testing::Values(NOTIFICATIONS, FREQUENCY_SUBSCRIBER),
                         [](const ::testing::TestParamInfo<requester>& info) {
                             return info.param == NOTIFICATIONS ? "notifications" : "frequency_subscriber";
                         });

}  // namespace
