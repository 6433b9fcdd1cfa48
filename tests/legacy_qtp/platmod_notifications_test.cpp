// Device notifications through the fake tracker and the pump: what each type
// changes in the cache, whom the next pump tells, the presence entry of
// exclusive mode, and the legacy notification records.
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "platmod_fake_module.h"
#include "platmod_property_fixture.h"
#include "qarel.h"

namespace {

tracker_notification_t note(uint32_t type, uint32_t kind = TRACKER_NOTIFICATION_VALUE_KIND_NONE) {
    tracker_notification_t n{};
    n.type = type;
    n.value_kind = kind;
    return n;
}
tracker_notification_t note_float(uint32_t type, float value) {
    auto n = note(type, TRACKER_NOTIFICATION_VALUE_KIND_FLOAT);
    n.value.float_value = value;
    return n;
}
tracker_notification_t note_uint(uint32_t type, uint32_t kind, uint32_t value) {
    auto n = note(type, kind);
    n.value.uint_value = value;
    return n;
}
tracker_notification_t note_text(uint32_t type, const std::string& text) {
    auto n = note(type, TRACKER_NOTIFICATION_VALUE_KIND_TEXT);
    std::memcpy(n.value.text, text.data(), std::min(text.size(), sizeof(n.value.text)));
    return n;
}
tracker_notification_t note_area() {
    auto n = note(TRACKER_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED, TRACKER_NOTIFICATION_VALUE_KIND_POINTS);
    const float points[3][3] = {{-200, 150, 40}, {200, 150, 40}, {-200, 0, 0}};
    std::memcpy(n.value.points, points, sizeof(points));
    return n;
}

std::string describe(const qarel_notification_t* n) {
    std::string text = "legacy " + std::to_string(n->type) + "/" + std::to_string(n->value_type);
    switch (n->value_type) {
    case QAREL_NOTIFICATION_VALUE_TYPE_STATE: return text + "/" + std::to_string(n->value.state);
    case QAREL_NOTIFICATION_VALUE_TYPE_ENABLED_EYE: return text + "/" + std::to_string(n->value.enabled_eye);
    case QAREL_NOTIFICATION_VALUE_TYPE_STRING: {
        const size_t length = strnlen(n->value.string, sizeof(n->value.string));
        EXPECT_LT(length, sizeof(n->value.string));
        return text + "/" + std::string(n->value.string, length);
    }
    default: return text;
    }
}

// Every property slot and the legacy notification slot subscribed; what
// each receives is collected as "slot: value".
struct all_subscribers {
    std::map<std::string, received> by_slot;
    std::vector<std::string> legacy;
    std::vector<std::string> first_values;  // what the subscribes handed

    void subscribe(platmod_t* p) {
        ASSERT_EQ(platmod_property_device_paused_subscribe(p, 0, received::flag, &by_slot["paused"]), 0);
        ASSERT_EQ(platmod_property_display_area_subscribe(p, 0, received::area, &by_slot["area"]), 0);
        ASSERT_EQ(platmod_property_calibration_active_subscribe(p, 0, received::flag, &by_slot["calibrating"]), 0);
        ASSERT_EQ(platmod_property_calibration_id_subscribe(p, 0, received::number, &by_slot["calibration id"]), 0);
        ASSERT_EQ(platmod_property_power_save_active_subscribe(p, 0, received::flag, &by_slot["power save"]), 0);
        ASSERT_EQ(platmod_property_exclusive_mode_subscribe(p, 0, received::flag, &by_slot["exclusive"]), 0);
        ASSERT_EQ(platmod_property_track_box_subscribe(p, 0, received::box, &by_slot["track box"]), 0);
        ASSERT_EQ(platmod_property_enabled_eye_subscribe(p, 0, received::eye, &by_slot["eye"]), 0);
        ASSERT_EQ(platmod_property_advanced_gaze_output_frequency_subscribe(p, 0, received::hertz, &by_slot["hertz"]),
                  0);
        ASSERT_EQ(platmod_property_faults_subscribe(p, 0, received::faults, &by_slot["faults"]), 0);
        ASSERT_EQ(platmod_property_warnings_subscribe(p, 0, received::warnings, &by_slot["warnings"]), 0);
        // Its subscribe functions belong to the legacy-only operations.
        p->subscribers[PLATMOD_SLOT_LEGACY_NOTIFICATION] = {
            reinterpret_cast<void*>(+[](const qarel_notification_t* n, void* user) {
                static_cast<std::vector<std::string>*>(user)->push_back(describe(n));
            }),
            &legacy};
        first_values = take();
    }
    // Frees every property slot subscribe took; the legacy subscriber stays.
    void unsubscribe(platmod_t* p) {
        for (auto* stop : {platmod_property_device_paused_unsubscribe, platmod_property_display_area_unsubscribe,
                           platmod_property_calibration_active_unsubscribe, platmod_property_calibration_id_unsubscribe,
                           platmod_property_power_save_active_unsubscribe, platmod_property_exclusive_mode_unsubscribe,
                           platmod_property_track_box_unsubscribe, platmod_property_enabled_eye_unsubscribe,
                           platmod_property_advanced_gaze_output_frequency_unsubscribe,
                           platmod_property_faults_unsubscribe, platmod_property_warnings_unsubscribe})
            EXPECT_EQ(stop(p, 0), PLATMOD_ERROR_NO_ERROR);
    }
    // What arrived since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> all;
        for (auto& [slot, got] : by_slot) {
            for (const auto& v : got.values) all.push_back(slot + ": " + v);
            got.values.clear();
        }
        for (const auto& l : legacy) all.push_back(l);
        legacy.clear();
        return all;
    }
};

using S = tracker_device_status_t;

std::string cached(platmod_t* p, platmod_status_entry_t entry) {
    uint32_t value = 0;
    return platmod_cached_status(p, entry, &value) ? std::to_string(value) : "unknown";
}

struct notification_row {
    const char* name;
    tracker_notification_t notification;
    std::vector<std::string> delivered;
    std::function<std::string(platmod_t*)> cache;  // what the cache holds afterwards
    std::string cached_value;
};

std::function<std::string(platmod_t*)> status_of(platmod_status_entry_t entry) {
    return [entry](platmod_t* p) { return cached(p, entry); };
}
std::function<std::string(platmod_t*)> text_of(platmod_status_entry_t entry) {
    return [entry](platmod_t* p) {
        char text[512];
        return platmod_cached_status_text(p, entry, &text) ? std::string(text) : "unknown";
    };
}

const std::string NEW_AREA = "-200 150 40 | 200 150 40 | -200 0 0";

const notification_row ROWS[] = {
    {"calibration started", note(TRACKER_NOTIFICATION_TYPE_CALIBRATION_STARTED), {"calibrating: 1"},
     status_of(PLATMOD_STATUS_CALIBRATION_ACTIVE), "1"},
    {"calibration stopped", note(TRACKER_NOTIFICATION_TYPE_CALIBRATION_STOPPED), {"calibrating: 0"},
     status_of(PLATMOD_STATUS_CALIBRATION_ACTIVE), "0"},
    {"eye value, first", note_uint(2, TRACKER_NOTIFICATION_VALUE_KIND_EYE, 1), {"eye: 0"}, nullptr, ""},
    {"eye value, second", note_uint(2, TRACKER_NOTIFICATION_VALUE_KIND_EYE, 2), {"eye: 1"}, nullptr, ""},
    {"eye value, other", note_uint(2, TRACKER_NOTIFICATION_VALUE_KIND_EYE, 9), {"eye: 2"}, nullptr, ""},
    {"exclusive mode on", note(TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON), {"exclusive: 1"},
     status_of(PLATMOD_STATUS_EXCLUSIVE_MODE), "1"},
    {"exclusive mode off", note(TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_OFF), {"exclusive: 0"},
     status_of(PLATMOD_STATUS_EXCLUSIVE_MODE), "0"},
    {"track box changed", note(TRACKER_NOTIFICATION_TYPE_TRACK_BOX_CHANGED), {"legacy 2/0"}, nullptr, ""},
    {"display area changed", note_area(), {"area: " + NEW_AREA},
     [](platmod_t* p) {
         platmod_display_area_t area = p->display_area;
         received got;
         received::area(&area, &got);
         return (p->display_area_valid ? "valid " : "invalid ") + got.values[0];
     },
     "valid " + NEW_AREA},
    {"frequency changed", note_float(TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED, 119.9f), {"hertz: 119"}, nullptr,
     ""},
    {"frequency NaN", note_float(TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED, std::numeric_limits<float>::quiet_NaN()),
     {"hertz: 0"}, nullptr, ""},
    {"frequency -1", note_float(TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED, -1.0f), {"hertz: 0"}, nullptr, ""},
    {"frequency 1e20", note_float(TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED, 1e20f), {"hertz: 4294967295"}, nullptr,
     ""},
    // The power-save and eye changes reach their property subscribers; the
    // legacy subscriber hears them only while those slots are free.
    {"power save on", note(TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON), {"power save: 1"},
     status_of(PLATMOD_STATUS_POWER_SAVE_ACTIVE), "1"},
    {"power save off", note(TRACKER_NOTIFICATION_TYPE_POWER_SAVE_OFF), {"power save: 0"},
     status_of(PLATMOD_STATUS_POWER_SAVE_ACTIVE), "0"},
    {"device paused", note(TRACKER_NOTIFICATION_TYPE_DEVICE_PAUSED), {"paused: 1"},
     status_of(PLATMOD_STATUS_DEVICE_PAUSED), "1"},
    {"device resumed", note(TRACKER_NOTIFICATION_TYPE_DEVICE_RESUMED), {"paused: 0"},
     status_of(PLATMOD_STATUS_DEVICE_PAUSED), "0"},
    {"eye selection, second",
     note_uint(TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED, TRACKER_NOTIFICATION_VALUE_KIND_EYE, 2),
     {"eye: 1"}, nullptr, ""},
    {"eye selection, both",
     note_uint(TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED, TRACKER_NOTIFICATION_VALUE_KIND_EYE, 3),
     {"eye: 2"}, nullptr, ""},
    {"calibration id", note_uint(TRACKER_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED, TRACKER_NOTIFICATION_VALUE_KIND_UINT, 42),
     {"calibration id: 42"}, status_of(PLATMOD_STATUS_CALIBRATION_ID), "42"},
    {"faults", note_text(TRACKER_NOTIFICATION_TYPE_FAULTS, "lamp hot"), {"faults: F:lamp hot"},
     text_of(PLATMOD_STATUS_FAULTS), "lamp hot"},
    {"warnings", note_text(TRACKER_NOTIFICATION_TYPE_WARNINGS, "lens dusty"), {"warnings: W:lens dusty"},
     text_of(PLATMOD_STATUS_WARNINGS), "lens dusty"},
    // A device text that fills all 512 bytes arrives cut to 511.
    {"unterminated faults", note_text(TRACKER_NOTIFICATION_TYPE_FAULTS, std::string(512, 'x')),
     {"faults: F:" + std::string(511, 'x')}, text_of(PLATMOD_STATUS_FAULTS), std::string(511, 'x')},
    {"face type", note_text(TRACKER_NOTIFICATION_TYPE_FACE_TYPE_CHANGED, "Child"), {"legacy 12/6/Child"}, nullptr, ""},
    {"unknown type", note(99), {}, nullptr, ""},
};

struct pumped_module : fake_module {
    // One pump step in which the tracker hands over these notifications.
    platmod_error_t pump(std::vector<tracker_notification_t> notifications, int64_t offset_us = 0) {
        std::vector<fake_script::action_t> actions;
        for (const auto& n : notifications) actions.push_back(fake_tracker::notification(n));
        fake_tracker::script(tracker_process_data, fake_tracker::during(actions));
        return platmod_process(platmod, offset_us);
    }
};

TEST_F(pumped_module, EachNotificationChangesTheCacheAndReachesItsSubscriberAtThePump) {
    capabilities.capability_0 = 1;
    start();
    all_subscribers subscribers;
    subscribers.subscribe(platmod);
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        // Stage one runs as the tracker hands the notification over...
        fake_tracker::run(platmod->tracker, fake_tracker::notification(row.notification));
        if (row.cache) {
            EXPECT_EQ(row.cache(platmod), row.cached_value);
        }
        // ...and only the pump tells the subscribers.
        EXPECT_TRUE(subscribers.take().empty());
        ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(subscribers.take(), row.delivered);
    }
    EXPECT_TRUE(error_lines().empty());
}

// What runs between a read slot's read and its fill, in the running test.
std::function<void()> between_read_and_fill;
void run_between_read_and_fill(platmod_t*, int) {
    if (between_read_and_fill) between_read_and_fill();
}

// A power-save or eye change reaches either its property slot or the legacy
// subscriber, never both and never neither: the slot where it holds a
// subscriber, or is reading the eye for one, and the change was queued after
// the slot's subscription began; the legacy subscriber everywhere else, a
// change queued just before the slot's subscribe (such as one the device
// sent while another property's first value was read) too, which the slot's
// first value already holds, and one pumped while an eye read that the
// device then refuses was in flight, at the next pump.
TEST_F(pumped_module, PowerSaveAndEyeChangesReachTheLegacySubscriberWhereTheirSlotDoesNotHearThem) {
    capabilities.capability_0 = 1;
    start();
    std::vector<std::string> legacy;
    platmod->subscribers[PLATMOD_SLOT_LEGACY_NOTIFICATION] = {
        reinterpret_cast<void*>(+[](const qarel_notification_t* n, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back(describe(n));
        }),
        &legacy};
    // Where the change's row meets the slot.
    enum class slot_at_row { free, held, reading_the_eye, reading_the_eye_refused, subscribed_behind_it };
    const struct {
        const char* name;
        bool eye;
        slot_at_row slot;
        std::vector<std::string> legacy;
        std::vector<std::string> heard;  // by the slot's subscriber, its first value included
    } rows[] = {
        {"power save, slot free", false, slot_at_row::free, {"legacy 5/2/1"}, {}},
        {"power save, slot held", false, slot_at_row::held, {}, {"0", "1"}},
        {"power save, queued before the slot's subscribe", false, slot_at_row::subscribed_behind_it,
         {"legacy 5/2/1"}, {"1"}},
        {"eye, slot free", true, slot_at_row::free, {"legacy 9/5/0"}, {}},
        {"eye, slot held", true, slot_at_row::held, {}, {"2", "0"}},
        {"eye, pumped while the subscribe reads the eye", true, slot_at_row::reading_the_eye, {}, {"2", "0"}},
        {"eye, pumped while a read the device refuses is in flight", true, slot_at_row::reading_the_eye_refused,
         {"legacy 9/5/0"}, {}},
        {"eye, queued before the slot's subscribe", true, slot_at_row::subscribed_behind_it, {"legacy 9/5/0"},
         {"0"}},
    };
    platmod_set_first_value_probe(run_between_read_and_fill);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(pump({note(TRACKER_NOTIFICATION_TYPE_POWER_SAVE_OFF)}), PLATMOD_ERROR_NO_ERROR);
        legacy.clear();
        const tracker_notification_t change =
            r.eye ? note_uint(TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED, TRACKER_NOTIFICATION_VALUE_KIND_EYE, 1)
                  : note(TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON);
        // The eye read: both eyes, or the change's eye where the change came first.
        const uint32_t eye_read = r.slot == slot_at_row::subscribed_behind_it ? 1 : 3;
        // Standing: a row whose slot reads no eye leaves nothing queued for the next.
        fake_tracker::script_always(tracker_get_enabled_eye, r.slot == slot_at_row::reading_the_eye_refused
                                                                 ? fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED)
                                                                 : fake_tracker::output(eye_read));
        received heard;
        const auto subscribe = [&] {
            return r.eye ? platmod_property_enabled_eye_subscribe(platmod, 0, received::eye, &heard)
                         : platmod_property_power_save_active_subscribe(platmod, 0, received::flag, &heard);
        };
        switch (r.slot) {
        case slot_at_row::free: ASSERT_EQ(pump({change}), PLATMOD_ERROR_NO_ERROR); break;
        case slot_at_row::held:
            ASSERT_EQ(subscribe(), PLATMOD_ERROR_NO_ERROR);
            ASSERT_EQ(pump({change}), PLATMOD_ERROR_NO_ERROR);
            break;
        case slot_at_row::reading_the_eye:
        case slot_at_row::reading_the_eye_refused:
            between_read_and_fill = [&] { EXPECT_EQ(pump({change}), PLATMOD_ERROR_NO_ERROR); };
            EXPECT_EQ(subscribe() == PLATMOD_ERROR_NO_ERROR, r.slot == slot_at_row::reading_the_eye);
            between_read_and_fill = nullptr;
            EXPECT_TRUE(legacy.empty()) << "handed on before a pump";
            ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
            break;
        case slot_at_row::subscribed_behind_it:
            fake_tracker::run(platmod->tracker, fake_tracker::notification(change));
            ASSERT_EQ(subscribe(), PLATMOD_ERROR_NO_ERROR);
            ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
            break;
        }
        EXPECT_EQ(legacy, r.legacy);
        EXPECT_EQ(heard.values, r.heard);
        ASSERT_EQ(platmod_property_power_save_active_unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        platmod_property_enabled_eye_unsubscribe(platmod, 0);
    }
    platmod_set_first_value_probe(nullptr);
}

TEST_F(pumped_module, ASetChangesTheCacheOnlyThroughTheNotification) {
    start();
    platmod_bool_t paused = -1;
    ASSERT_EQ(platmod_property_device_paused_set(platmod, 0, 1), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_property_device_paused_get(platmod, 0, &paused), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(paused, 0);
    ASSERT_EQ(pump({note(TRACKER_NOTIFICATION_TYPE_DEVICE_PAUSED)}), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_property_device_paused_get(platmod, 0, &paused), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(paused, 1);
}

// Notifications change values, never the marks: a value the status read did
// not list stays unknown, and a subscriber is handed nothing for it until
// the device's next change.
TEST_F(pumped_module, NotificationsLeaveUnlistedValuesUnknown) {
    status.power_save_active_present = 0;
    start();
    ASSERT_EQ(pump({note(TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON)}), PLATMOD_ERROR_NO_ERROR);
    platmod_bool_t on = -1;
    EXPECT_EQ(platmod_property_power_save_active_get(platmod, 0, &on), PLATMOD_ERROR_NOT_SUPPORTED);
    received got;
    ASSERT_EQ(platmod_property_power_save_active_subscribe(platmod, 0, received::flag, &got), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(got.values.empty());
    ASSERT_EQ(pump({note(TRACKER_NOTIFICATION_TYPE_POWER_SAVE_OFF)}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(got.values, std::vector<std::string>{"0"});
}

TEST_F(pumped_module, ExclusiveModeQueuesAnAbsentPresence) {
    start();
    std::vector<platmod_stream_user_presence_t> seen;
    auto keep = [](const platmod_stream_user_presence_t* p, void* user) {
        static_cast<std::vector<platmod_stream_user_presence_t>*>(user)->push_back(*p);
    };
    ASSERT_EQ(platmod_stream_user_presence_subscribe(platmod, 0, keep, &seen), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    tracker_presence_data_t present{};
    present.timestamp_us = 1000;
    present.presence = 2;
    fake_tracker::script(tracker_process_data, fake_tracker::during({fake_tracker::presence(present)}));
    ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().presence, 2);
    seen.clear();

    const int64_t offset = 5'000'000;
    const int64_t before = sif_get_timestamp_us(nullptr);
    ASSERT_EQ(pump({note(TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON)}, offset), PLATMOD_ERROR_NO_ERROR);
    const int64_t after = sif_get_timestamp_us(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].presence, 0);
    EXPECT_GE(seen[0].timestamp_us, before - offset);
    EXPECT_LE(seen[0].timestamp_us, after - offset);
    EXPECT_EQ(platmod->last_presence_time_us, seen[0].timestamp_us);

    // The last reported presence is already 0: nothing more to report.
    seen.clear();
    ASSERT_EQ(pump({note(TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON)}, offset), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(seen.empty());
}

// A user who never left is reported present again once the eyes say so:
// exclusive mode's absent entry starts the derived state over.
TEST_F(pumped_module, PresenceComesBackAfterExclusiveModeForAUserWhoStayed) {
    tracker_device_info_t info{};
    std::strcpy(info.generation, "KR3");
    fake_tracker::script(tracker_get_device_info, fake_tracker::output(info));
    start();
    ASSERT_EQ(platmod->presence_source, 0);
    std::vector<platmod_stream_user_presence_t> seen;
    auto keep = [](const platmod_stream_user_presence_t* p, void* user) {
        static_cast<std::vector<platmod_stream_user_presence_t>*>(user)->push_back(*p);
    };
    ASSERT_EQ(platmod_stream_user_presence_subscribe(platmod, 0, keep, &seen), PLATMOD_ERROR_NO_ERROR);
    int64_t t = 1'000'000;
    // One pump in which the tracker hands over n samples, 120 a second, both eyes valid.
    auto valid_eyes = [&](int n) {
        std::vector<fake_script::action_t> rows;
        for (int i = 0; i < n; ++i, t += 8'333) {
            tracker_gaze_data_t s{};
            s.timestamp_us = t;
            rows.push_back(fake_tracker::gaze(s));
        }
        fake_tracker::script(tracker_process_data, fake_tracker::during(rows));
        return platmod_process(platmod, 0);
    };
    ASSERT_EQ(valid_eyes(70), PLATMOD_ERROR_NO_ERROR);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().presence, 2);

    ASSERT_EQ(pump({note(TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON)}), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(seen.back().presence, 0);
    const int64_t absent_at = seen.back().timestamp_us;
    seen.clear();
    ASSERT_EQ(valid_eyes(1), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].presence, 2);
    // Stamped no earlier than the absent report it follows, though its
    // window reaches 300 ms back.
    EXPECT_EQ(seen[0].timestamp_us, absent_at);
    // Leaving exclusive mode changes nothing for a user still there.
    ASSERT_EQ(pump({note(TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_OFF)}), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(valid_eyes(5), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(seen.size(), 1u);
}

// What changed while the link was down reaches the property subscribers at
// the first pump after the set-up, as the notifications the device would
// have sent; what did not change reaches nobody.
TEST_F(pumped_module, SubscribersLearnWhatChangedWhileTheLinkWasDown) {
    capabilities.capability_0 = 1;
    status.calibration_active = 1;
    std::strcpy(status.faults, "lamp hot");
    start();
    all_subscribers subscribers;
    subscribers.subscribe(platmod);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(subscribers.take().empty());

    // The device restarted meanwhile: no calibration, paused, a new
    // calibration id, its fault gone, power save on, the display moved.
    tracker_device_status_t restarted = status;
    restarted.calibration_active = 0;
    restarted.device_paused = 1;
    restarted.calibration_id = 6;
    restarted.faults[0] = '\0';
    restarted.power_save_active = 1;
    tracker_display_area_t moved = display_area;
    moved.top_left.z = 40;
    auto reconnect = [&](const fake_tracker::reply_t& status_read) {
        fake_tracker::script(tracker_get_status, status_read);
        fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities));
        fake_tracker::script(tracker_get_display_area, fake_tracker::output(moved));
        return platmod_reconnect(platmod);
    };
    ASSERT_EQ(reconnect(fake_tracker::output(restarted)), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(subscribers.take().empty());
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(subscribers.take(), (std::vector<std::string>{"area: -256 160.5 40 | 256 160.5 30 | -256 10.25 0",
                                                            "calibrating: 0", "calibration id: 6", "faults: F:",
                                                            "paused: 1", "power save: 1"}));
    uint32_t active = 1;
    ASSERT_TRUE(platmod_cached_status(platmod, PLATMOD_STATUS_CALIBRATION_ACTIVE, &active));
    EXPECT_EQ(active, 0u);

    // The same state again: nothing to tell. A status the set-up could not
    // read tells nothing either: the subscribers keep what they have.
    ASSERT_EQ(reconnect(fake_tracker::output(restarted)), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(subscribers.take().empty());
    ASSERT_EQ(reconnect(fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED)), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(subscribers.take().empty());
}

// Subscribes made while the module holds no cached value hand nothing of
// it: after a set-up whose status read the device refused, and after one
// that ended at the display area's read. The next set-up that reads them
// tells each such subscriber the device's value at the next pump, and
// nobody anything twice; one whose status read fails again tells nothing.
TEST_F(pumped_module, ASubscriberHandedNothingLearnsTheValueFromTheNextSetUpThatReadsIt) {
    capabilities.capability_0 = 1;
    status.calibration_id = 6;
    std::strcpy(status.faults, "lamp hot");
    start();
    auto reconnect = [&](bool status_read, bool area_read) {
        fake_tracker::script(tracker_get_status, status_read ? fake_tracker::output(status)
                                                             : fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
        fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities));
        fake_tracker::script(tracker_get_display_area, area_read ? fake_tracker::output(display_area)
                                                                 : fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED));
        return platmod_reconnect(platmod);
    };
    ASSERT_EQ(reconnect(false, false), PLATMOD_ERROR_CONNECTION_FAILED);
    all_subscribers subscribers;
    subscribers.subscribe(platmod);
    EXPECT_EQ(subscribers.first_values, (std::vector<std::string>{"eye: 2", "hertz: 0", "track box: zero box"}));

    ASSERT_EQ(reconnect(false, true), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(subscribers.take(), std::vector<std::string>{"area: -256 160.5 30 | 256 160.5 30 | -256 10.25 0"});
    ASSERT_EQ(reconnect(true, true), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(subscribers.take(),
              (std::vector<std::string>{"calibrating: 0", "calibration id: 6", "exclusive: 0", "faults: F:lamp hot",
                                        "paused: 0", "power save: 0", "warnings: W:"}));
    ASSERT_EQ(reconnect(false, true), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(reconnect(true, true), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(subscribers.take().empty());
}

// A set-up's row for a property slot is that slot's only. Where the slot's
// subscription starts again after the set-up queued the row (as a client's
// restart does after a reconnect), the first value tells the subscriber the
// set-up's value and the row tells no one: not the slot again, nor the
// legacy subscriber, whom the device's own power-save and eye changes reach
// where their slots do not hear them. Every kind of row a set-up queues: the
// status read's for slots told nothing before (its last read refused), the
// display area's and the eye's for values that changed.
TEST_F(pumped_module, ASetUpsRowForASlotStartedAgainReachesNoOne) {
    capabilities.capability_0 = 1;
    status.calibration_id = 6;
    std::strcpy(status.faults, "lamp hot");
    start();
    tracker_display_area_t moved = display_area;
    moved.top_left.z = 40;
    auto reconnect = [&](bool status_read, const tracker_display_area_t& area, uint32_t eye) {
        fake_tracker::script(tracker_get_status, status_read ? fake_tracker::output(status)
                                                             : fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
        fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities));
        fake_tracker::script(tracker_get_display_area, fake_tracker::output(area));
        fake_tracker::script_always(tracker_get_enabled_eye, fake_tracker::output(eye));
        return platmod_reconnect(platmod);
    };
    ASSERT_EQ(reconnect(false, display_area, 3), PLATMOD_ERROR_NO_ERROR);
    all_subscribers subscribers;
    subscribers.subscribe(platmod);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(subscribers.take().empty());

    ASSERT_EQ(reconnect(true, moved, 1), PLATMOD_ERROR_NO_ERROR);
    subscribers.unsubscribe(platmod);
    subscribers.subscribe(platmod);
    EXPECT_EQ(subscribers.first_values,
              (std::vector<std::string>{"area: -256 160.5 40 | 256 160.5 30 | -256 10.25 0", "calibrating: 0",
                                        "calibration id: 6", "exclusive: 0", "eye: 0", "faults: F:lamp hot",
                                        "hertz: 0", "paused: 0", "power save: 0", "track box: zero box",
                                        "warnings: W:"}));
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(subscribers.take(), std::vector<std::string>{});
}

// A set-up that fails after it read the status, and one that fails before:
// what their subscribers hold is what they were last handed, and the set-up
// that succeeds tells them where the device differs, whatever the failed
// ones queued or forgot.
TEST_F(pumped_module, ASetUpThatFailsMidwayLosesNoChange) {
    status.calibration_active = 0;
    start();
    all_subscribers subscribers;
    subscribers.subscribe(platmod);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    ASSERT_TRUE(subscribers.take().empty());
    auto reconnect = [&](bool calibrating, bool area_read) {
        tracker_device_status_t now = status;
        now.calibration_active = calibrating ? 1 : 0;
        fake_tracker::script(tracker_get_status, fake_tracker::output(now));
        fake_tracker::script(tracker_get_capabilities, fake_tracker::output(capabilities));
        fake_tracker::script(tracker_get_display_area,
                             area_read ? fake_tracker::output(display_area)
                                       : fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED));
        return platmod_reconnect(platmod);
    };
    // The device comes back calibrating and ends the link at the display
    // area; the next set-up finds it so.
    ASSERT_EQ(reconnect(true, false), PLATMOD_ERROR_CONNECTION_FAILED);
    ASSERT_EQ(reconnect(true, true), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(subscribers.take(), std::vector<std::string>{"calibrating: 1"});

    // A set-up that ends before anything is read, and the device back idle.
    fake_tracker::script(tracker_get_device_info, fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED));
    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_CONNECTION_FAILED);
    ASSERT_EQ(reconnect(false, true), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(pump({}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(subscribers.take(), std::vector<std::string>{"calibrating: 0"});
}

TEST_F(pumped_module, ADisplayAreaNotificationRenewsTheViewTransform) {
    start();
    ASSERT_EQ(pump({note_area()}), PLATMOD_ERROR_NO_ERROR);
    float matrix[16];
    float tilt = 0;
    platmod_view_transform(platmod->display_area, matrix, &tilt);
    EXPECT_EQ(std::memcmp(platmod->view_matrix, matrix, sizeof(matrix)), 0);
    EXPECT_EQ(platmod->tilt, tilt);
    // Top left above bottom left and 40 mm nearer: a tilted display.
    EXPECT_NE(tilt, 0.0f);
    // The next subscriber starts from the new area.
    received got;
    ASSERT_EQ(platmod_property_display_area_subscribe(platmod, 0, received::area, &got), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(got.values, std::vector<std::string>{NEW_AREA});
}

// Stage two runs on whatever the ring holds: a notification whose value does
// not match its type is still delivered without reading past its record.
TEST_F(pumped_module, MismatchedValuesAreDeliveredSafely) {
    start();
    all_subscribers subscribers;
    subscribers.subscribe(platmod);
    tracker_notification_t n = note(TRACKER_NOTIFICATION_TYPE_WARNINGS, TRACKER_NOTIFICATION_VALUE_KIND_FLOAT);
    std::memset(n.value.text, 'w', sizeof(n.value.text));
    ASSERT_EQ(pump({n}), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(subscribers.take(), std::vector<std::string>{std::string("warnings: W:").append(511, 'w')});
}

}  // namespace
