// A property change the fake legacy device reports, through the real
// tracker client, to its subscriber at the next pump, also when it overtakes
// the subscriber's first value.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "fake_qtp_property_changes.h"
#include "platmod_pump_thread.h"
#include "platmod_qtp.h"
#include "qarel.h"
#include "services_internal.h"
#include "test_api.h"

namespace {

// The device's notification that a calibration started.
constexpr uint32_t CALIBRATION_STARTED_OP = 1040;

void ignore_log(void*, int32_t, const char*) {}

struct device_module : ::testing::Test {
    fake_qtp_device device{{fake_qtp_unique_name("notify"), false, 0x10008}};
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;

    void SetUp() override {
        // A name nobody serves: the module runs without local services.
        services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
        ASSERT_TRUE(device.start());
        const std::string url = device.url();
        const platmod_create_config_t config{api.get(), nullptr, nullptr, nullptr, url.c_str(), "device-5",
                                             memory, PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
    }
    void TearDown() override {
        platmod_stop(platmod);
        platmod_destroy(platmod);
        std::free(memory);
        services_internal::set_url(nullptr);
        device.stop();
    }
};

// Subscribes to the calibration state, lets the given number of
// notification rows go by as if the subscription had lasted that long, and
// hears the device start a calibration.
void hears_a_calibration_start(fake_qtp_device& device, platmod_t* platmod, uint64_t rows_since_subscribed) {
    std::vector<platmod_bool_t> seen;
    auto keep = [](platmod_bool_t active, void* user) { static_cast<std::vector<platmod_bool_t>*>(user)->push_back(active); };
    ASSERT_EQ(platmod_property_calibration_active_subscribe(platmod, 0, keep, &seen), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(seen, std::vector<platmod_bool_t>{0});
    {
        platmod_lock data(platmod->data_mutex);
        platmod->notification_rows += rows_since_subscribed;
    }

    device.edit_device([](fake_qtp_device::device_state& d) { d.calibrating = true; });
    device.send_notification(CALIBRATION_STARTED_OP, {});
    // Pumps until the notification has come through the device link.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < 2 && std::chrono::steady_clock::now() < limit) {
        ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        if (seen.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, (std::vector<platmod_bool_t>{0, 1}));

    // The device's status lists the calibration state: the cache follows.
    platmod_bool_t active = -1;
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 1);
}

TEST_F(device_module, ACalibrationTheDeviceStartsArrivesAtTheNextPump) { hears_a_calibration_start(device, platmod, 0); }

// A subscription may last for ever: one that has seen more than 2^31 rows go
// by still hears its changes.
TEST_F(device_module, ASubscriptionThatOutlastsTwoToThe31RowsStillHearsItsChanges) {
    hears_a_calibration_start(device, platmod, (1ull << 31) + 1);
}

}  // namespace

namespace {

// What a property subscriber was handed, in order, as text; and whether the
// legacy notifications subscriber has heard the device's track box change,
// which the device sends behind a round's change.
struct heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> values;
    bool track_box = false;

    void add(std::string value) {
        std::lock_guard<std::mutex> hold(lock);
        values.push_back(std::move(value));
    }
    static void number(uint64_t value, void* self) { static_cast<heard*>(self)->add(fake_qtp_value_text(value)); }
    static void flag(platmod_bool_t value, void* self) { number(static_cast<uint64_t>(value), self); }
    static void id(int32_t value, void* self) { number(static_cast<uint32_t>(value), self); }
    static void hertz(uint32_t value, void* self) { number(value, self); }
    static void eye(platmod_enabled_eye_t value, void* self) { number(static_cast<uint64_t>(value), self); }
    static void area(const platmod_display_area_t* a, void* self) {
        const fake_qtp_device::xyz corners[3] = {{a->top_left.x, a->top_left.y, a->top_left.z},
                                                 {a->top_right.x, a->top_right.y, a->top_right.z},
                                                 {a->bottom_left.x, a->bottom_left.y, a->bottom_left.z}};
        static_cast<heard*>(self)->add(fake_qtp_value_text(corners));
    }
    static void faults(const platmod_faults_t* f, void* self) { static_cast<heard*>(self)->add(f->text); }
    static void warnings(const platmod_warnings_t* w, void* self) { static_cast<heard*>(self)->add(w->text); }
    static void legacy(const qarel_notification_t* n, void* self) {
        auto* h = static_cast<heard*>(self);
        if (n->type != QAREL_NOTIFICATION_TYPE_TRACK_BOX_CHANGED) return;
        {
            std::lock_guard<std::mutex> hold(h->lock);
            h->track_box = true;
        }
        h->changed.notify_all();
    }
};

std::string shown(const std::string& value) { return value.empty() ? "\"\"" : value; }

std::string listed(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& v : values) text += (text.empty() ? "" : ", ") + shown(v);
    return "[" + text + "]";
}

// Whether what a subscriber heard follows the device: path is the device's
// value as the subscribe began, then each value a change moved it to. The
// subscriber may miss values, and may hear one again in place (a change
// queued behind a read that already saw it is still handed on), but never
// one the device had left, nor one it never held, and it ends at the
// device's value.
::testing::AssertionResult follows_the_device(heard& got, const std::vector<std::string>& path) {
    std::lock_guard<std::mutex> hold(got.lock);
    const std::string what = "heard " + listed(got.values) + " along the device's " + listed(path);
    if (got.values.empty()) return ::testing::AssertionFailure() << what << ": nothing";
    size_t at = 0;
    for (const std::string& value : got.values) {
        const auto found = std::find(path.begin() + static_cast<std::ptrdiff_t>(at), path.end(), value);
        if (found == path.end()) {
            const bool left = std::find(path.begin(), path.end(), value) != path.end();
            return ::testing::AssertionFailure() << what << ": " << shown(value)
                                                 << (left ? " after the device had left it" : ", never the device's");
        }
        at = static_cast<size_t>(found - path.begin());
    }
    if (got.values.back() != path.back())
        return ::testing::AssertionFailure() << what << ": it ends short of " << shown(path.back());
    return ::testing::AssertionSuccess();
}

// The module's subscribe and unsubscribe of each property the device can
// change, by the name of its change.
struct module_property {
    const char* name;
    platmod_error_t (*subscribe)(platmod_t* platmod, heard* to);
    platmod_error_t (*unsubscribe)(platmod_t* platmod);
};

// A property's slot functions, by their name's stem, and how a subscriber
// of it keeps what it is handed.
#define MODULE_PROPERTY(name, stem, record)                                                 \
    module_property {                                                                       \
        name,                                                                               \
            [](platmod_t* p, heard* to) {                                                   \
                return platmod_property_##stem##_subscribe(p, 0, heard::record, to);        \
            },                                                                              \
            [](platmod_t* p) { return platmod_property_##stem##_unsubscribe(p, 0); }        \
    }
const module_property MODULE_PROPERTIES[] = {
    MODULE_PROPERTY("frequency pair", advanced_gaze_output_frequency, hertz),
    MODULE_PROPERTY("single output frequency", advanced_gaze_output_frequency, hertz),
    MODULE_PROPERTY("enabled eye", enabled_eye, eye),
    MODULE_PROPERTY("calibration active", calibration_active, flag),
    MODULE_PROPERTY("calibration id", calibration_id, id),
    MODULE_PROPERTY("exclusive mode", exclusive_mode, flag),
    MODULE_PROPERTY("power save", power_save_active, flag),
    MODULE_PROPERTY("device paused", device_paused, flag),
    MODULE_PROPERTY("display area", display_area, area),
    MODULE_PROPERTY("faults", faults, faults),
    MODULE_PROPERTY("warnings", warnings, warnings),
};
#undef MODULE_PROPERTY

const module_property* module_property_named(const char* name) {
    for (const module_property& p : MODULE_PROPERTIES)
        if (std::string(p.name) == name) return &p;
    return nullptr;
}

// Calls body with each property whose first value is a device read (the
// eye, the frequency as a pair and as a single rate) and its slot functions.
template <typename Body>
void for_each_read_property(Body body) {
    for (const fake_qtp_property_change& change : fake_qtp_property_changes()) {
        if (change.read_op == 0) continue;
        const module_property* property = module_property_named(change.name);
        ASSERT_NE(property, nullptr) << change.name;
        body(change, *property);
    }
}

// Where the change comes: right behind the device's answer to the read that
// is the first value (the read's own receive parses it), or from the device
// on its own, 0 to 300 us after the subscribe began.
enum class arrival { behind_the_read, shortly_after };
// Who pumps: the subscriber's thread once the subscribe returned, or a thread
// of the caller's own throughout, either as it comes (a change may still be
// queued when the subscribe fills its slot, or drained before) or with the
// first-value probe holding the fill until that thread has drained the
// change.
enum class pumped_by { subscriber, another_thread, another_thread_before_the_fill };

const char* pumped_by_name(pumped_by pump) {
    switch (pump) {
    case pumped_by::subscriber: return "pumped by the subscriber";
    case pumped_by::another_thread: return "pumped by another thread";
    case pumped_by::another_thread_before_the_fill: return "pumped by another thread before the fill";
    }
    return "";
}
constexpr pumped_by EVERY_PUMP[] = {pumped_by::subscriber, pumped_by::another_thread,
                                    pumped_by::another_thread_before_the_fill};

// What the first-value probe does in the running test.
std::function<void(platmod_t*)> between_read_and_fill;
void first_value_probe(platmod_t* platmod, int) {
    if (between_read_and_fill) between_read_and_fill(platmod);
}

// Until a pump on another thread has handed out every queued row.
void wait_until_drained(platmod_t* platmod) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platmod_data_in_buffer(platmod) != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

struct change_round_fixture {
    fake_qtp_device device;
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;
    heard sentinel;
    std::unique_ptr<module_pump_thread> pump_thread;

    explicit change_round_fixture(uint32_t version) : device({fake_qtp_unique_name("changes"), false, version}) {}
    // Starts the device, then, after before_module, the module on it.
    bool start(const std::function<void()>& before_module = [] {}) {
        if (!device.start()) return false;
        before_module();
        const std::string url = device.url();
        const platmod_create_config_t config{api.get(), nullptr, nullptr, nullptr, url.c_str(), "device-84",
                                             memory, PLATMOD_MEMORY_SIZE};
        return platmod_create(&platmod, &config) == PLATMOD_ERROR_NO_ERROR &&
               platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}) == PLATMOD_ERROR_NO_ERROR &&
               platmod_qtp_notifications_subscribe(platmod, heard::legacy, &sentinel) == QAREL_ERROR_NO_ERROR;
    }
    ~change_round_fixture() {
        platmod_set_first_value_probe(nullptr);
        between_read_and_fill = nullptr;
        pump_thread.reset();
        if (platmod != nullptr) {
            platmod_stop(platmod);
            platmod_destroy(platmod);
        }
        std::free(memory);
        device.stop();
    }
    // Pumps as pump says: on a thread of its own from now on, unless the
    // subscriber pumps; before the fill, a subscribe whose first value is
    // read, or whose stream was started, fills its slot only once that thread
    // has handed out every row it was given meanwhile.
    void pump_as(pumped_by pump) {
        if (pump == pumped_by::subscriber) return;
        pump_thread = std::make_unique<module_pump_thread>(platmod);
        if (pump != pumped_by::another_thread_before_the_fill) return;
        between_read_and_fill = wait_until_drained;
        platmod_set_first_value_probe(first_value_probe);
    }
    // Sends the track box change behind whatever the device sent, and waits
    // until the legacy subscriber hears it: every row before it has then been
    // handed out.
    bool settle(pumped_by pump) {
        {
            std::lock_guard<std::mutex> hold(sentinel.lock);
            sentinel.track_box = false;
        }
        device.send(fake_qtp_track_box_changed());
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::unique_lock<std::mutex> hold(sentinel.lock);
        while (!sentinel.track_box) {
            if (std::chrono::steady_clock::now() > limit) return false;
            if (pump == pumped_by::subscriber) {
                hold.unlock();
                platmod_process(platmod, 0);
                hold.lock();
            } else {
                sentinel.changed.wait_for(hold, std::chrono::milliseconds(10));
            }
        }
        return true;
    }
};

// Every property the device can change, its change arriving while its
// subscription reads the first value: right behind the answer to the
// device read where the first value is one, and from the device on its own
// a little after the subscribe began; pumped on the subscriber's thread, on
// another as it comes, and on another that drains the change before the
// subscribe fills its slot. The subscriber hears the device's values in
// order, never an older one after a newer, and ends at the device's value.
// follows_the_device lets a value be heard again in place anywhere along
// the path, so this table does not check that no change is heard twice: the
// client library's route table does (client_property_changes_test.cpp).
TEST(property_changes, ASubscriberEndsAtTheDevicesValueWhereverAChangeOvertakesItsFirstValue) {
    ASSERT_EQ(fake_qtp_no_strangers(), nullptr);
    services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    std::minstd_rand delays(84);
    for (const fake_qtp_property_change& change : fake_qtp_property_changes()) {
        const module_property* property = module_property_named(change.name);
        ASSERT_NE(property, nullptr) << change.name;
        for (const arrival how : {arrival::behind_the_read, arrival::shortly_after}) {
            if (how == arrival::behind_the_read && change.read_op == 0) continue;
            for (const pumped_by pump : EVERY_PUMP) {
                const std::string row = std::string(change.name) +
                                        (how == arrival::behind_the_read ? ", behind the read, " : ", shortly after, ") +
                                        pumped_by_name(pump);
                SCOPED_TRACE(row);
                change_round_fixture f(change.version);
                ASSERT_TRUE(f.start());
                f.pump_as(pump);
                const int rounds = how == arrival::behind_the_read ? 3 : 12;
                for (int round = 0; round < rounds; ++round) {
                    SCOPED_TRACE("round " + std::to_string(round + 1));
                    heard got;
                    const std::string before = change.value(f.device.device_snapshot());
                    std::thread device_side;
                    if (how == arrival::behind_the_read) {
                        f.device.change_behind_next_answer(change.read_op, change.change);
                    } else {
                        const auto delay = std::chrono::microseconds(delays() % 300);
                        device_side = std::thread([&f, &change, delay] {
                            std::this_thread::sleep_for(delay);
                            std::vector<fake_bytes> notes;
                            f.device.edit_device([&](fake_qtp_device::device_state& d) { notes = change.change(d); });
                            for (const fake_bytes& note : notes) f.device.send(note);
                        });
                    }
                    const platmod_error_t subscribed = property->subscribe(f.platmod, &got);
                    if (device_side.joinable()) device_side.join();
                    ASSERT_EQ(subscribed, PLATMOD_ERROR_NO_ERROR);
                    ASSERT_TRUE(f.settle(pump)) << "the device's notifications never came through";
                    EXPECT_TRUE(follows_the_device(got, {before, change.value(f.device.device_snapshot())}));
                    ASSERT_EQ(property->unsubscribe(f.platmod), PLATMOD_ERROR_NO_ERROR);
                }
            }
        }
    }
    services_internal::set_url(nullptr);
}

// The device tells presence only when it changes: its first row, right
// behind its answer to the stream's start, reaches the subscriber behind the
// first value ("unknown"), whichever thread pumps, also when a pump on
// another thread drains it before the subscribe has filled its slot.
TEST(property_changes, APresenceRowRightBehindTheStreamsStartReachesTheSubscriber) {
    ASSERT_EQ(fake_qtp_no_strangers(), nullptr);
    services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    constexpr int32_t PRESENT = 2;
    for (const pumped_by pump : EVERY_PUMP) {
        SCOPED_TRACE(pumped_by_name(pump));
        change_round_fixture f(0x10008);
        ASSERT_TRUE(f.start());
        f.pump_as(pump);
        f.device.change_behind_next_answer(FAKE_QTP_OP_STREAM_SUBSCRIBE, [](fake_qtp_device::device_state&) {
            return std::vector<fake_bytes>{fake_qtp_presence_row(2'000'000, PRESENT)};
        });
        heard got;
        auto keep = [](const platmod_stream_user_presence_t* p, void* self) {
            heard::number(static_cast<uint64_t>(p->presence), self);
        };
        ASSERT_EQ(platmod_stream_user_presence_subscribe(f.platmod, 0, keep, &got), PLATMOD_ERROR_NO_ERROR);
        platmod_set_first_value_probe(nullptr);
        between_read_and_fill = nullptr;
        ASSERT_TRUE(f.settle(pump)) << "the device's notifications never came through";
        // Where this thread pumps, the set-up's own "unknown" row may come
        // between them.
        EXPECT_TRUE(follows_the_device(got, {"0", "2"}));
        std::lock_guard<std::mutex> hold(got.lock);
        ASSERT_FALSE(got.values.empty());
        EXPECT_EQ(got.values.front(), "0") << "the first value";
    }
    services_internal::set_url(nullptr);
}

// A second subscribe to the eye or the frequency, made while the first reads
// its value, finds the slot taken: it is refused and the first subscriber
// alone holds the slot, at the device's value.
TEST(property_changes, ASubscribeWhileAnotherReadsTheFirstValueFindsTheSlotTaken) {
    ASSERT_EQ(fake_qtp_no_strangers(), nullptr);
    services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    for_each_read_property([](const fake_qtp_property_change& change, const module_property& property) {
        SCOPED_TRACE(change.name);
        change_round_fixture f(change.version);
        ASSERT_TRUE(f.start());
        heard first;
        heard second;
        platmod_error_t second_result = PLATMOD_ERROR_NO_ERROR;
        bool tried = false;
        between_read_and_fill = [&](platmod_t* platmod) {
            if (tried) return;
            tried = true;
            second_result = property.subscribe(platmod, &second);
        };
        platmod_set_first_value_probe(first_value_probe);
        f.device.change_behind_next_answer(change.read_op, change.change);
        const std::string before = change.value(f.device.device_snapshot());
        ASSERT_EQ(property.subscribe(f.platmod, &first), PLATMOD_ERROR_NO_ERROR);
        ASSERT_TRUE(tried);
        EXPECT_EQ(second_result, PLATMOD_ERROR_ALREADY_SUBSCRIBED);
        ASSERT_TRUE(f.settle(pumped_by::subscriber)) << "the device's notifications never came through";
        EXPECT_TRUE(follows_the_device(first, {before, change.value(f.device.device_snapshot())}));
        std::lock_guard<std::mutex> hold(second.lock);
        EXPECT_TRUE(second.values.empty());
    });
    services_internal::set_url(nullptr);
}

// A cached value changes right behind the device's answer to the set-up's
// own read of it (the status, or the display area), when the module starts
// and when it reconnects with a subscriber: the change came after what was
// read, and both the cache and the subscriber end at the device's value,
// the subscriber never back at the value read once it heard the change.
TEST(property_changes, AChangeBehindTheSetUpsReadOfACachedValueIsKept) {
    ASSERT_EQ(fake_qtp_no_strangers(), nullptr);
    services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    constexpr uint32_t STATUS_READ = 1490;
    constexpr uint32_t DISPLAY_AREA_READ = 1430;
    for (const fake_qtp_property_change& change : fake_qtp_property_changes()) {
        if (change.read_op != 0) continue;
        const module_property* property = module_property_named(change.name);
        ASSERT_NE(property, nullptr) << change.name;
        const uint32_t setup_read = std::string(change.name) == "display area" ? DISPLAY_AREA_READ : STATUS_READ;
        for (const bool at_reconnect : {false, true}) {
            SCOPED_TRACE(std::string(change.name) + (at_reconnect ? ", at a reconnect" : ", at the start"));
            change_round_fixture f(change.version);
            auto arm = [&] { f.device.change_behind_next_answer(setup_read, change.change); };
            ASSERT_TRUE(f.start(at_reconnect ? [] {} : std::function<void()>(arm)));
            heard got;
            // At the start the device changed before the subscribe: its path
            // begins at the new value.
            std::vector<std::string> path{change.value(f.device.device_snapshot())};
            ASSERT_EQ(property->subscribe(f.platmod, &got), PLATMOD_ERROR_NO_ERROR);
            if (at_reconnect) {
                f.device.close_main_links();
                arm();
                ASSERT_EQ(platmod_reconnect(f.platmod), PLATMOD_ERROR_NO_ERROR);
                path.push_back(change.value(f.device.device_snapshot()));
            }
            ASSERT_TRUE(f.settle(pumped_by::subscriber)) << "the device's notifications never came through";
            EXPECT_TRUE(follows_the_device(got, path));
            // What a subscriber that comes now is handed: the cache.
            heard later;
            ASSERT_EQ(property->unsubscribe(f.platmod), PLATMOD_ERROR_NO_ERROR);
            ASSERT_EQ(property->subscribe(f.platmod, &later), PLATMOD_ERROR_NO_ERROR);
            EXPECT_TRUE(follows_the_device(later, {change.value(f.device.device_snapshot())}))
                << "the cache holds what was read";
        }
    }
    services_internal::set_url(nullptr);
}

// The device's eye or frequency changes while its link is down, and tells
// no one: a reconnect's set-up reads it again for a subscriber that holds
// the property, or whose subscribe is reading its first value from the old
// link, and the subscriber follows the device's values, in order, to the
// device's value; also where the value changes again right behind the
// set-up's read.
TEST(property_changes, AChangeWhileTheLinkWasDownReachesASubscriberThroughTheReconnect) {
    ASSERT_EQ(fake_qtp_no_strangers(), nullptr);
    services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    struct reconnect_row {
        const char* name;
        bool during_the_read;
        bool again_behind_the_setups_read;
    };
    const reconnect_row rows[] = {{"held", false, false},
                                  {"held, changed again behind the set-up's read", false, true},
                                  {"reconnected during the first value's read", true, false}};
    for (const fake_qtp_property_change& change : fake_qtp_property_changes()) {
        if (change.read_op == 0) continue;
        const module_property* property = module_property_named(change.name);
        ASSERT_NE(property, nullptr) << change.name;
        for (const reconnect_row& row : rows) {
            SCOPED_TRACE(std::string(change.name) + ", " + row.name);
            const bool during_the_read = row.during_the_read;
            change_round_fixture f(change.version);
            ASSERT_TRUE(f.start());
            std::vector<std::string> path{change.value(f.device.device_snapshot())};
            auto change_unannounced_and_reconnect = [&](platmod_t* platmod) {
                f.device.close_main_links();
                f.device.edit_device([&](fake_qtp_device::device_state& d) {
                    change.change(d);
                    path.push_back(change.value(d));
                });
                if (row.again_behind_the_setups_read) f.device.change_behind_next_answer(change.read_op, change.change);
                EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
                if (row.again_behind_the_setups_read) path.push_back(change.value(f.device.device_snapshot()));
            };
            heard got;
            if (during_the_read) {
                between_read_and_fill = change_unannounced_and_reconnect;
                platmod_set_first_value_probe(first_value_probe);
            }
            ASSERT_EQ(property->subscribe(f.platmod, &got), PLATMOD_ERROR_NO_ERROR);
            platmod_set_first_value_probe(nullptr);
            between_read_and_fill = nullptr;
            if (!during_the_read) change_unannounced_and_reconnect(f.platmod);
            ASSERT_TRUE(f.settle(pumped_by::subscriber)) << "the device's notifications never came through";
            EXPECT_TRUE(follows_the_device(got, path));
        }
    }
    services_internal::set_url(nullptr);
}

// A read slot's first value is the device's answer: where the device
// refuses the read (an error status), the subscribe is refused with the
// read's error, nothing is handed to the subscriber and the slot stays
// free; the next subscribe, its read answered, hears the device's value.
TEST(property_changes, AReadTheDeviceRefusesIsTheSubscribesFailure) {
    ASSERT_EQ(fake_qtp_no_strangers(), nullptr);
    services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
    for_each_read_property([](const fake_qtp_property_change& change, const module_property& property) {
        for (const uint32_t status : {1u, 3u}) {
            SCOPED_TRACE(std::string(change.name) + ", status " + std::to_string(status));
            change_round_fixture f(change.version);
            ASSERT_TRUE(f.start());
            fake_qtp_script refused;
            refused.protocol_error = status;
            refused.times = 1;
            f.device.set_script(change.read_op, refused);
            heard got;
            EXPECT_EQ(property.subscribe(f.platmod, &got), PLATMOD_ERROR_CONNECTION_FAILED)
                << "the read's error, as its get gives it";
            EXPECT_EQ(got.values, std::vector<std::string>{});
            ASSERT_EQ(property.subscribe(f.platmod, &got), PLATMOD_ERROR_NO_ERROR) << "the slot was left taken";
            ASSERT_TRUE(f.settle(pumped_by::subscriber)) << "the device's notifications never came through";
            EXPECT_EQ(got.values, std::vector<std::string>{change.value(f.device.device_snapshot())});
            ASSERT_EQ(property.unsubscribe(f.platmod), PLATMOD_ERROR_NO_ERROR);
        }
    });
    services_internal::set_url(nullptr);
}

}  // namespace
