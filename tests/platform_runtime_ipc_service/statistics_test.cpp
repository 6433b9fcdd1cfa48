// Usage reports to a recording sink: one row per case, with the lines the
// sink should receive, and the gates on the sink's functions.
#include "server_fixtures.h"

namespace {

// Each static function casts the user pointer back to the recorder and appends one text line per
// logger call. The logger built in the constructor holds this object's address, so a copy of the
// recorder would still report into the original's lines.
struct sink_recorder_t {
    std::vector<std::string> lines;
    pris_statistics_logger_t logger{};

    static sink_recorder_t* self(void* user) { return static_cast<sink_recorder_t*>(user); }
    static void connected(void* user, uint64_t key, const char* url, const char* process) {
        self(user)->lines.push_back("connected " + std::to_string(key) + " " + url + " " + process);
    }
    static void disconnected(void* user, uint64_t key) {
        self(user)->lines.push_back("disconnected " + std::to_string(key));
    }
    static void event(void* user, uint64_t key, const char* name, const char* value) {
        // Brackets keep an empty value visible, as in "event 1 ostrel.usages.client.disconnected
        // []".
        self(user)->lines.push_back("event " + std::to_string(key) + " " + name + " [" + value + "]");
    }
    static void value(void* user, const char* name, const char* text) {
        self(user)->lines.push_back(std::string("value ") + name + " " + text);
    }

    // Every function slot is filled here, so a test that clears one, as client_disconnected or
    // value below, is testing the server's check for that missing function.
    sink_recorder_t() { logger = pris_statistics_logger_t{this, connected, disconnected, event, value, 10}; }
};

// The statistics pointer is set before create() so the server it makes reports into this sink from
// its first call.
struct pris_statistics : server_fixture_t {
    sink_recorder_t sink;
    void SetUp() override {
        statistics = &sink.logger;
        ASSERT_TRUE(create());
    }
};

// A key is the handle's first field shifted 32 bits left and ORed with its second, so {0, 1} gives
// key 1.
constexpr pris_handle_t HANDLE{0, 1};  // key 1
const std::string PREFIX = "event 1 ostrel.usages.client.";

// The request is zeroed first; the property is filled in only for notification start and stop,
// which are the commands whose reports depend on it.
prp_command_request_t command(prp_command_enum_t id, prp_property_enum_t property = PRP_PROPERTY_ENUM_INVALID) {
    prp_command_request_t request{};
    request.command = id;
    if (id == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START || id == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP) {
        request.request.property = property;
    }
    return request;
}

// Each row names a call and the exact lines the sink must receive; a row with no lines checks that
// the call is filtered out entirely.
TEST_F(pris_statistics, reports_by_table) {
    struct row_t {
        const char* name;
        std::function<void(server_t*)> call;
        std::vector<std::string> expected;
    };
    const row_t rows[] = {
        {"connect field of use 1",
         [](server_t* s) { statistics_client_connected(s, HANDLE, "prp://dev", PRP_FIELD_OF_USE_1, "app"); },
         {"connected 1 prp://dev app", PREFIX + "connected [STORE_OR_TRANSFER_FALSE]"}},
        {"connect field of use 2",
         [](server_t* s) { statistics_client_connected(s, HANDLE, "prp://dev", PRP_FIELD_OF_USE_2, "app"); },
         {"connected 1 prp://dev app", PREFIX + "connected [STORE_OR_TRANSFER_TRUE]"}},
        {"connect field of use 0",
         [](server_t* s) {
             // The three fields of use map to STORE_OR_TRANSFER_FALSE, STORE_OR_TRANSFER_TRUE and
             // not_selected in the connected event.
             statistics_client_connected(s, HANDLE, "prp://dev", PRP_FIELD_OF_USE_NOT_SELECTED, "app");
         },
         {"connected 1 prp://dev app", PREFIX + "connected [not_selected]"}},
        {"disconnect", [](server_t* s) { statistics_client_disconnected(s, HANDLE); },
         {PREFIX + "disconnected []", "disconnected 1"}},
        {"gaze point subscribed",
         [](server_t* s) {
             // A stream subscription reports "<stream>_subscribed"; the advanced gaze row below
             // shows that some streams are not reported at all.
             statistics_log_subscription(s, HANDLE, STATISTICS_SUBSCRIPTION_STREAM, PRP_STREAM_ENUM_GAZE_POINT, true);
         },
         {PREFIX + "gazepoint_subscribed []"}},
        {"advanced gaze subscribed",
         [](server_t* s) {
             statistics_log_subscription(s, HANDLE, STATISTICS_SUBSCRIPTION_STREAM, PRP_STREAM_ENUM_ADVANCED_GAZE,
                                         true);
         },
         {}},
        {"display id notification unsubscribed",
         [](server_t* s) {
             // Passing false reports an unsubscription instead of a subscription.
             statistics_log_subscription(s, HANDLE, STATISTICS_SUBSCRIPTION_PROPERTY, PRP_PROPERTY_ENUM_DISPLAY_ID,
                                         false);
         },
         {PREFIX + "display_id_notification_unsubscribed []"}},
        {"compound user position guide",
         [](server_t* s) {
             statistics_log_subscription(s, HANDLE, STATISTICS_SUBSCRIPTION_COMPOUND_STREAM,
                                         PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, true);
         },
         {PREFIX + "compound_user_position_guide_subscribed []"}},
        {"custom stream", [](server_t* s) { statistics_log_subscription(s, HANDLE, STATISTICS_SUBSCRIPTION_CUSTOM_STREAM, 2, true); },
         {}},
        {"notifications start for property 1",
         [](server_t* s) {
             const prp_command_request_t r =
                 command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_PROPERTY_ENUM_DISPLAY_AREA);
             // Notifications start is reported for the display area property but not for user
             // presence in the next row, so the property decides whether this command is reported.
             statistics_log_commands(s, HANDLE, &r);
         },
         {PREFIX + "notifications_start []"}},
        {"notifications start for property 11",
         [](server_t* s) {
             const prp_command_request_t r =
                 command(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_PROPERTY_ENUM_USER_PRESENCE);
             statistics_log_commands(s, HANDLE, &r);
         },
         {}},
        {"calibration apply",
         [](server_t* s) {
             const prp_command_request_t r = command(PRP_COMMAND_ENUM_CALIBRATION_APPLY);
             statistics_log_commands(s, HANDLE, &r);
         },
         {PREFIX + "calibration_apply []"}},
        {"custom command",
         [](server_t* s) {
             const prp_command_request_t r = command(PRP_COMMAND_ENUM_CUSTOM);
             statistics_log_commands(s, HANDLE, &r);
         },
         {}},
        {"property set", [](server_t* s) { statistics_log_property_set(s, HANDLE, PRP_PROPERTY_ENUM_DEVICE_NAME); },
         {PREFIX + "set_device_name []"}},
        {"property get",
         [](server_t* s) { statistics_log_property_get(s, HANDLE, PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS); },
         {PREFIX + "get_calibration_stimulus_point []"}},
        {"stimulus points are never set",
         [](server_t* s) { statistics_log_property_set(s, HANDLE, PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS); },
         {}},
        {"enumeration of property 9",
         [](server_t* s) {
             statistics_log_property_enumeration(s, HANDLE, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);
         },
         {PREFIX + "enumerate_output_frequency []"}},
        {"enumeration of property 8",
         [](server_t* s) { statistics_log_property_enumeration(s, HANDLE, PRP_PROPERTY_ENUM_DEVICE_NAME); }, {}},
    };
    // The lines are cleared before every row, since all rows share one server and sink and earlier
    // output would otherwise fail the comparison.
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        sink.lines.clear();
        row.call(server);
        EXPECT_EQ(sink.lines, row.expected);
    }
}

// For {7, 1} the key is 7 × 2^32 + 1 = 30064771073.
TEST_F(pris_statistics, client_key) {
    EXPECT_EQ(statistics_client_key(pris_handle_t{7, 1}), (uint64_t{7} << 32) | 1u);
    statistics_client_disconnected(server, pris_handle_t{7, 1});
    // A disconnection sends the usage event first and the disconnected call second, so the
    // disconnected line is at index 1.
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[1], "disconnected " + std::to_string((uint64_t{7} << 32) | 1u));
}

TEST_F(pris_statistics, sink_without_disconnected_receives_nothing) {
    // With client_disconnected cleared, the connected report, the property get and a head pose
    // that is due are all suppressed.
    sink.logger.client_disconnected = nullptr;
    statistics_client_connected(server, HANDLE, "u", PRP_FIELD_OF_USE_1, "p");
    statistics_log_property_get(server, HANDLE, PRP_PROPERTY_ENUM_DISPLAY_AREA);
    // The last-logged time is a global that outlives tests, so it is reset to make the pose at 100
    // s clearly due.
    g_last_logged_headpose_us = 0;
    const platmod_stream_head_pose_t pose{100'000'000, 1, {1, 2, 3}, {1, 1, 1}, {1, 2, 3}};
    log_statistics_headpose(&sink.logger, &pose);
    EXPECT_TRUE(sink.lines.empty());
}

// The head pose is reported by device time, at most once per interval, the
// first time once a whole interval has passed since time 0.
TEST_F(pris_statistics, head_pose_needs_the_value_function_and_waits_an_interval) {
    // Interval 1 here, against pose timestamps in microseconds, means one report per 1'000'000 us
    // of device time in the steps below.
    sink.logger.interval = 1;
    g_last_logged_headpose_us = 0;
    platmod_stream_head_pose_t pose{500'000, 1, {1.5f, 2.25f, -3}, {1, 0, 1}, {0.1f, 0.2f, 0.3f}};
    // At 0.5 s, less than one interval has passed since time 0, so nothing is reported.
    log_statistics_headpose(&sink.logger, &pose);
    EXPECT_TRUE(sink.lines.empty());

    pose.timestamp_us = 10'000'000;
    sink.logger.value = nullptr;
    // At 10 s a report is due, but without a value function nothing is sent; the next call at the
    // same time does report, so the skipped call did not count as logged.
    log_statistics_headpose(&sink.logger, &pose);
    EXPECT_TRUE(sink.lines.empty());
    sink.logger.value = sink_recorder_t::value;
    log_statistics_headpose(&sink.logger, &pose);
    // At 10.999999 s, less than one interval after the last report at 10 s, so still only the two
    // lines from 10 s.
    pose.timestamp_us += 999'999;
    log_statistics_headpose(&sink.logger, &pose);
    // The middle rotation component is printed as 0.000 because its validity flag in the pose is
    // 0, while 0.1 and 0.3 keep theirs; values print with three decimals.
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"value headpose.position 1.500,2.250,-3.000",
                                                   "value headpose.rotation 0.100,0.000,0.300"}));

    pose.timestamp_us = 11'000'000;
    pose.position_validity = 0;
    log_statistics_headpose(&sink.logger, &pose);
    ASSERT_EQ(sink.lines.size(), 4u);
    EXPECT_EQ(sink.lines[2], "value headpose.position 0.000,0.000,0.000");
}

// A pair that goes reports its disconnection under the key its command
// client was reported connected with, whichever side goes first and however;
// a client never reported connected reports nothing.
TEST_F(pris_statistics, a_departing_pair_is_reported_under_its_command_key) {
    struct handles_t {
        pris_handle_t command;
        pris_handle_t subscription;
    };
    struct row_t {
        const char* name;
        bool paired;
        std::function<void(server_t*, handles_t)> depart;
        bool reported;
    };
    const row_t rows[] = {
        {"command first", true,
         [](server_t* s, handles_t h) { server_destroy_handle(s, h.command, CLIENT_TYPE_COMMAND); }, true},
        {"subscription first", true,
         [](server_t* s, handles_t h) { server_destroy_handle(s, h.subscription, CLIENT_TYPE_SUBSCRIPTION); }, true},
        {"subscription send failure", true,
         [](server_t* s, handles_t h) {
             // This mirrors a failed subscription send: the subscription is destroyed from inside
             // its held slot, then its paired command is destroyed by handle.
             scoped_handle_wrapper_t<subscription_client_t> held(s, h.subscription);
             const pris_handle_t paired = held.record->paired_command;
             held.destroy_handle();
             server_destroy_handle(s, paired, CLIENT_TYPE_COMMAND);
         },
         true},
        {"command send failure", true,
         [](server_t* s, handles_t h) {
             // Only the command is destroyed here, yet the row still expects the disconnection
             // report under its key.
             scoped_handle_wrapper_t<command_client_t> held(s, h.command);
             held.destroy_handle();
         },
         true},
        {"unpaired subscription", false,
         [](server_t* s, handles_t h) { server_destroy_handle(s, h.subscription, CLIENT_TYPE_SUBSCRIPTION); }, false},
        {"command that never finished connecting", false,
         [](server_t* s, handles_t h) { server_destroy_handle(s, h.command, CLIENT_TYPE_COMMAND); }, false},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a new server, so the pairing and departures of one row cannot
        // affect the next.
        server_destroy(server);
        ASSERT_TRUE(create());
        // The pair's command client in slot 1: its key differs from the
        // subscription client's, which takes slot 0.
        ASSERT_TRUE(server_on_client_connected(server, CLIENT_TYPE_COMMAND, 0, 1));
        // The command client in slot 0 stays unpaired; only slot 1 forms the pair.
        ASSERT_TRUE(server_on_client_connected(server, CLIENT_TYPE_COMMAND, 1, 1));
        ASSERT_TRUE(server_on_client_connected(server, CLIENT_TYPE_SUBSCRIPTION, 0, 1));
        handles_t h{};
        ASSERT_TRUE(find(CLIENT_TYPE_COMMAND, 1, &h.command));
        ASSERT_TRUE(find(CLIENT_TYPE_SUBSCRIPTION, 0, &h.subscription));
        const uint64_t key = statistics_client_key(h.command);
        // Distinct keys let the expected lines show which client's key the departure was reported
        // under.
        ASSERT_NE(key, statistics_client_key(h.subscription));
        if (row.paired) {
            pair(h.command, h.subscription);
        }
        sink.lines.clear();
        row.depart(server, h);
        // Paired rows expect the event and the disconnected call once each under the command's
        // key; unpaired rows expect no lines, since no connection was reported.
        const std::vector<std::string> expected =
            row.reported ? std::vector<std::string>{"event " + std::to_string(key) +
                                                        " ostrel.usages.client.disconnected []",
                                                    "disconnected " + std::to_string(key)}
                         : std::vector<std::string>{};
        EXPECT_EQ(sink.lines, expected);
        // This runs after each row, before the server is destroyed and replaced at the top of the
        // next one.
        server_cleanup_pending_clients(server);
    }
}

}  // namespace
