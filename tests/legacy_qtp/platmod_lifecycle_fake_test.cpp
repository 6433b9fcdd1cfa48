// Start and stop of the platform module over the fakes of the tracker and
// services clients: every result of a failed connect, the services tries,
// the set-up's failure rules and what stop closes.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_api.h"
#include "fake_services_client.h"
#include "fake_tracker_client.h"

namespace {

// Discards the lines handed to the start's log argument; the tests read error lines from the test
// API's log instead.
void ignore_log(void*, int32_t, const char*) {}

// Each test creates a module over its own 16-byte aligned memory with the fake tracker URL;
// reports keeps a copy of every device-list report that reaches the start callback.
struct fake_module : ::testing::Test {
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;
    std::vector<platmod_device_list_changed_data_t> reports;

    // Resetting both fakes clears their scripts, call records and tracker from earlier tests, so
    // every count below starts at zero.
    void SetUp() override {
        fake_tracker::reset();
        fake_services::reset();
        const platmod_create_config_t config{api.get(),   nullptr, nullptr, nullptr, "qarel-qtp://fake", "device-3",
                                             memory, PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    }
    // Stop runs before destroy in every case; the tests show that stop on a module that never
    // connected, or was already stopped, returns no error.
    void TearDown() override {
        if (platmod != nullptr) {
            platmod_stop(platmod);
            platmod_destroy(platmod);
        }
        std::free(memory);
    }
    // The lambda captures nothing, so it converts to the plain callback pointer; the fixture
    // itself goes in as user data and each report is copied into reports by value.
    platmod_error_t start() {
        auto keep = [](platmod_t*, platmod_device_handle_t, const platmod_device_list_changed_data_t* r, void* user) {
            static_cast<fake_module*>(user)->reports.push_back(*r);
        };
        return platmod_start(platmod, keep, this, 0, {ignore_log, nullptr, nullptr});
    }
    // An error line is recognised by the text `): error "`, which precedes the quoted error name;
    // tests then search for that quoted name from platmod_error_name.
    std::vector<std::string> error_lines() {
        std::vector<std::string> lines;
        for (const auto& e : api.log_entries())
            if (e.text.find("): error \"") != std::string::npos) lines.push_back(e.text);
        return lines;
    }
};

// Only INVALID_PARAMETER, CONNECTION_FAILED and FIRMWARE_NO_RESPONSE map to their own module
// errors (the last to CONNECTION_FAILED); every other row, including the unknown value 77, gives
// INTERNAL.
TEST_F(fake_module, EachTrackerCreateResultMapsToTheModuleError) {
    const struct {
        tracker_error_t create;
        platmod_error_t start;
    } rows[] = {
        {TRACKER_ERROR_INTERNAL, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_NOT_SUPPORTED, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_INVALID_PARAMETER, PLATMOD_ERROR_INVALID_PARAMETER},
        {TRACKER_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_BUFFER_TOO_SMALL, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_ALLOCATION_FAILED, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_OPERATION_FAILED, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_FIRMWARE_NO_RESPONSE, PLATMOD_ERROR_CONNECTION_FAILED},
        {TRACKER_ERROR_BAD_STATE, PLATMOD_ERROR_INTERNAL},
        {TRACKER_ERROR_TOO_MANY_SUBSCRIBERS, PLATMOD_ERROR_INTERNAL},
        {static_cast<tracker_error_t>(77), PLATMOD_ERROR_INTERNAL},
    };
    // Both fakes and the reports are reset for each row so counts belong to that row alone; the
    // log is cleared at the row's end for the same reason.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.create);
        fake_tracker::reset();
        fake_services::reset();
        reports.clear();
        fake_tracker::script(tracker_create, fake_tracker::fails(row.create));
        EXPECT_EQ(start(), row.start);
        EXPECT_TRUE(reports.empty());
        // A failed create leaves no tracker and never reaches the services link, so
        // services_init_bounded is never called.
        EXPECT_EQ(platmod->tracker, nullptr);
        EXPECT_EQ(fake_services::count(services_init_bounded), 0u);
        // Stop after the failed start destroys nothing.
        EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(fake_tracker::count(tracker_destroy), 0u);
        EXPECT_EQ(fake_services::count(services_term), 0u);
        // A failed start logs exactly one error line, and that line carries the quoted name of the
        // error start returned.
        const auto errors = error_lines();
        ASSERT_EQ(errors.size(), 1u);
        char name[PLATMOD_ERROR_NAME_SIZE];
        EXPECT_NE(errors[0].find(std::string("\"") + platmod_error_name(row.start, name) + "\""), std::string::npos)
            << errors[0];
        api.clear_log();
    }
}

// A set-up that fails inside the create leaves a tracker the create has torn
// down: the module forgets it, and stop destroys nothing.
TEST_F(fake_module, AFailedSetUpForgetsTheTracker) {
    // One gaze stream type record; the last row repeats it 21 times, one more than the set-up
    // accepts.
    tracker_stream_type_t gaze{TRACKER_STREAM_ID_GAZE, 1, "gaze", ""};
    const struct {
        const char* name;
        const void* function;
        fake_tracker::reply_t reply;
        platmod_error_t start;
    } rows[] = {
        {"device information unreadable", fake_script::key_of(tracker_get_device_info),
         fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED), PLATMOD_ERROR_INTERNAL},
        {"device information unanswered", fake_script::key_of(tracker_get_device_info),
         fake_tracker::fails(TRACKER_ERROR_FIRMWARE_NO_RESPONSE), PLATMOD_ERROR_CONNECTION_FAILED},
        {"stream types unreadable", fake_script::key_of(tracker_enumerate_stream_types),
         fake_tracker::fails(TRACKER_ERROR_CONNECTION_FAILED), PLATMOD_ERROR_CONNECTION_FAILED},
        {"more than twenty stream types", fake_script::key_of(tracker_enumerate_stream_types),
         fake_tracker::items(std::vector<fake_tracker::bytes_t>(21, fake_tracker::bytes(gaze))),
         PLATMOD_ERROR_INTERNAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake_tracker::reset();
        fake_services::reset();
        reports.clear();
        // Rows name their function as a void* key from fake_script::key_of, so the reply is
        // scripted through the table rather than the typed script overload.
        fake_tracker::table().script(row.function, row.reply);
        EXPECT_EQ(start(), row.start);
        EXPECT_TRUE(reports.empty());
        // Both the module's pointer and the fake's last tracker are null, so the create tore the
        // tracker down and stop has nothing to destroy.
        EXPECT_EQ(platmod->tracker, nullptr);
        EXPECT_EQ(fake_tracker::last_tracker(), nullptr);
        EXPECT_EQ(fake_services::count(services_init_bounded), 0u);
        EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(fake_tracker::count(tracker_destroy), 0u);
    }
}

// Twenty stream types are accepted where twenty-one fail. Properties, status and capabilities that
// fail only leave their known flags false, and the start still sends one report.
TEST_F(fake_module, TwentyStreamTypesAndUnreadableStateStillConnect) {
    tracker_stream_type_t gaze{TRACKER_STREAM_ID_GAZE, 1, "gaze", ""};
    fake_tracker::script(tracker_enumerate_stream_types,
                         fake_tracker::items(std::vector<fake_tracker::bytes_t>(20, fake_tracker::bytes(gaze))));
    fake_tracker::script(tracker_get_properties, fake_tracker::fails(TRACKER_ERROR_NOT_SUPPORTED));
    fake_tracker::script(tracker_get_status, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
    fake_tracker::script(tracker_get_capabilities, fake_tracker::fails(TRACKER_ERROR_NOT_SUPPORTED));
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(platmod->device.stream_type_count, 20);
    EXPECT_FALSE(platmod->device.properties_known);
    EXPECT_FALSE(platmod->device.status_known);
    EXPECT_FALSE(platmod->device.capabilities_known);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(fake_module, SetUpReadsItsInputsInOrderAndDropsSamplesMeanwhile) {
    tracker_device_info_t info{};
    std::strcpy(info.serial_number, "MK560-0042");
    std::strcpy(info.generation, "KR3-b");
    fake_tracker::script(tracker_get_device_info, fake_tracker::output(info));
    tracker_notification_t notification{};
    notification.type = TRACKER_NOTIFICATION_TYPE_CALIBRATION_STARTED;
    tracker_gaze_data_t row{};
    // The enumerate reply delivers a notification and a gaze row while the call is still running,
    // so both callbacks land in the middle of the set-up.
    fake_tracker::reply_t types = fake_tracker::during({fake_tracker::notification(notification), fake_tracker::gaze(row)});
    fake_tracker::script(tracker_enumerate_stream_types, types);
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);

    // The set-up's reads from the device information on, whatever the
    // tracker was asked before it.
    const auto names = fake_tracker::call_names();
    const auto first = std::find(names.begin(), names.end(), "tracker_get_device_info");
    // At least seven calls must follow from the device information read on, or the slice below
    // would run past the end.
    ASSERT_GE(names.end() - first, 7);
    const std::vector<std::string> setup(first, first + 7);
    EXPECT_EQ(setup, (std::vector<std::string>{"tracker_get_device_info", "tracker_get_properties",
                                               "tracker_get_status", "tracker_get_capabilities",
                                               "tracker_enumerate_stream_types", "callback:notification",
                                               "callback:gaze"}));
    // Each callback delivered during the set-up, the notification and the gaze row alike, must
    // report a result of 1.
    for (const auto& call : fake_tracker::calls()) {
        if (call.function.rfind("callback:", 0) == 0) {
            EXPECT_EQ(call.result, 1) << call.function;
        }
    }
    EXPECT_STREQ(platmod->device.serial_number, "MK560-0042");
    EXPECT_EQ(platmod->presence_source, 0);  // "KR3" derives presence from gaze
    EXPECT_EQ(platmod->tracker, fake_tracker::last_tracker());

    // The tracker gets the module's URL, the "legacy-tracker" log bridge to the
    // API log, and no allocator when the module was given none.
    EXPECT_STREQ(fake_tracker::config_of(platmod->tracker)->url, "qarel-qtp://fake");
    // The user data the bridge receives is the API handle, which is how tracker lines reach the
    // API log.
    const logging_setup logging = fake_tracker::logging_of(platmod->tracker);
    EXPECT_STREQ(logging.source_tag, "legacy-tracker");
    EXPECT_EQ(logging.user_data, api.get());
    EXPECT_EQ(fake_tracker::allocator_of(platmod->tracker), nullptr);
}

// The tracker's lines reach the API log as their message alone: no stamp,
// tags or metadata, and a level outside 1 to 4 as 0 rather than dropped.
TEST_F(fake_module, TheTrackerLogBridgePassesTheMessageAlone) {
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    const logging_setup logging = fake_tracker::logging_of(platmod->tracker);
    logging_metadata metadata{};
    metadata.count = 1;
    metadata.pairs[0] = {"key", "value"};
    const logging_tag_list tags{1, {"tag"}};
    const struct {
        int given;
        int logged;
    } rows[] = {{LOGGING_LEVEL_ERROR, 0}, {LOGGING_LEVEL_WARNING, 1}, {LOGGING_LEVEL_TRACE, 4}, {5, 0}, {-1, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        api.clear_log();
        // The bridge is called directly with one tag and one metadata pair; only the message text
        // and the mapped level may reach the log.
        logging.log(static_cast<logging_level>(row.given), logging.user_data, logging.source_tag, "what happened",
                    tags, &metadata);
        const auto entries = api.log_entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, "what happened");
        EXPECT_EQ(entries[0].level, row.logged);
    }
}

// Wraps malloc and free and counts each call on the object passed as user data.
struct counted_allocator {
    int allocations = 0;
    int frees = 0;
    static void* alloc(void* user, size_t size) {
        ++static_cast<counted_allocator*>(user)->allocations;
        return std::malloc(size);
    }
    static void free(void* user, void* block) {
        ++static_cast<counted_allocator*>(user)->frees;
        std::free(block);
    }
};

// The module is created again over the fixture's memory, this time with the counting allocator.
// One alloc and one free through the tracker's allocator each raise their count once, so the
// tracker's calls reach the module's functions.
TEST_F(fake_module, TheTrackerAllocatorForwardsToTheModules) {
    counted_allocator counts;
    const platmod_create_config_t config{api.get(),   &counts, counted_allocator::alloc, counted_allocator::free,
                                         "qarel-qtp://fake", "device-3", memory, PLATMOD_MEMORY_SIZE};
    ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    const tracker_custom_alloc_t* alloc = fake_tracker::allocator_of(platmod->tracker);
    ASSERT_NE(alloc, nullptr);
    void* block = alloc->alloc_func(alloc->user_data, 16);
    alloc->free_func(alloc->user_data, block);
    EXPECT_EQ(counts.allocations, 1);
    EXPECT_EQ(counts.frees, 1);
}

// Three tries at the services link; a test observes them, never their pace.
TEST_F(fake_module, ServicesTriesThreeTimesAndLogsOnce) {
    // Each services error maps to the module error that is logged; BUFFER_TOO_SMALL is logged as
    // NOT_AVAILABLE, and the start itself still succeeds.
    const struct {
        services_error_t result;
        platmod_error_t logged;
    } rows[] = {
        {SERVICES_ERROR_BUFFER_TOO_SMALL, PLATMOD_ERROR_NOT_AVAILABLE},
        {SERVICES_ERROR_CONNECTION_FAILED, PLATMOD_ERROR_CONNECTION_FAILED},
        {SERVICES_ERROR_TIMED_OUT, PLATMOD_ERROR_CONNECTION_FAILED},
        {SERVICES_ERROR_ALLOCATION_FAILED, PLATMOD_ERROR_INTERNAL},
        {SERVICES_ERROR_INTERNAL, PLATMOD_ERROR_INTERNAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.result);
        fake_tracker::reset();
        fake_services::reset();
        api.clear_log();
        reports.clear();
        fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
        // script_always makes every try fail. The start still returns NO_ERROR, because a missing
        // services link only drops the head pose stream from the report.
        fake_services::script_always(services_init_bounded, fake_services::fails(row.result));
        ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
        // Three tries are made before the link is given up, and a single error line follows them,
        // not one per try.
        EXPECT_EQ(fake_services::count(services_init_bounded), 3u);
        EXPECT_FALSE(platmod->services_connected);
        const auto errors = error_lines();
        ASSERT_EQ(errors.size(), 1u);
        char name[PLATMOD_ERROR_NAME_SIZE];
        EXPECT_NE(errors[0].find(std::string("\"") + platmod_error_name(row.logged, name) + "\""),
                  std::string::npos)
            << errors[0];
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].streams.count, 1);  // custom only: no head pose without the link
        EXPECT_EQ(reports[0].streams.ids[0], PLATMOD_STREAM_CUSTOM);
        // Stop closes only the tracker link.
        EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(fake_services::count(services_term), 0u);
        EXPECT_EQ(fake_tracker::count(tracker_destroy), 1u);
    }
}

TEST_F(fake_module, ALaterServicesTryConnectsAndStopClosesBothLinks) {
    fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
    // Only the first try is scripted to fail; the second gets the fake's default success, so there
    // are two calls and no error line.
    fake_services::script(services_init_bounded, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_services::count(services_init_bounded), 2u);
    EXPECT_TRUE(platmod->services_connected);
    EXPECT_TRUE(error_lines().empty());
    // The client keeps the URL pointer: it is the module's own copy.
    EXPECT_EQ(platmod->services.device_url, platmod->url);
    // The second recorded call is the one that connected; it received the module's URL as its
    // input text.
    EXPECT_EQ(fake_services::calls_of(services_init_bounded)[1].input_text(), "qarel-qtp://fake");
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].streams.count, 2);
    EXPECT_EQ(reports[0].streams.ids[1], PLATMOD_STREAM_HEAD_POSE);

    tracker_t* tracker = platmod->tracker;
    EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
    // Stop closes both links: one services_term and one tracker_destroy that returned no error.
    // The module and the fake both forget the tracker, the services flag goes false and sif is
    // null.
    EXPECT_EQ(fake_services::count(services_term), 1u);
    const auto destroyed = fake_tracker::calls_of(tracker_destroy);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].result, TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(fake_tracker::last_tracker(), nullptr);
    EXPECT_NE(tracker, nullptr);
    EXPECT_EQ(platmod->tracker, nullptr);
    EXPECT_FALSE(platmod->services_connected);
    EXPECT_EQ(platmod->sif, nullptr);

    // A second stop has nothing left to close.
    EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_services::count(services_term), 1u);
    EXPECT_EQ(fake_tracker::count(tracker_destroy), 1u);
}

// A link the start could not make is tried again, afresh, by each reconnect
// until it comes up; a failed try is logged and leaves the reconnect's
// result alone.
TEST_F(fake_module, AReconnectTriesALinkTheStartCouldNotMake) {
    fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
    // Every try fails: the start makes three. The reconnect then adds a single try, giving four
    // calls in all, and one more error line.
    fake_services::script_always(services_init_bounded, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    ASSERT_FALSE(platmod->services_connected);
    const size_t errors = error_lines().size();
    EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_FALSE(platmod->services_connected);
    EXPECT_EQ(error_lines().size(), errors + 1);
    EXPECT_EQ(fake_services::count(services_init_bounded), 4u);

    // Resetting the fake drops the always-failing script, so the next reconnect's first init
    // succeeds; services_reconnect is not called, since no link existed yet.
    fake_services::reset();
    fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
    EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_TRUE(platmod->services_connected);
    EXPECT_EQ(fake_services::count(services_init_bounded), 1u);
    EXPECT_EQ(fake_services::count(services_reconnect), 0u);
    EXPECT_EQ(platmod->services.device_url, platmod->url);
    // Once made, the link is the client's to reconnect, and stop's to close.
    EXPECT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_services::count(services_reconnect), 1u);
    EXPECT_EQ(platmod_stop(platmod), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(fake_services::count(services_term), 1u);
}

TEST_F(fake_module, StreamStatusIsReportedOnlyWhileConnected) {
    // Three scripted failures use up all of the start's tries, so the status report below posts
    // nothing.
    fake_services::script(services_init_bounded, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
    fake_services::script(services_init_bounded, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
    fake_services::script(services_init_bounded, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    platmod_report_stream_status(platmod, OXSP_STREAM_GAZE_POINT, true);
    EXPECT_EQ(fake_services::count(services_post_stream_status), 0u);
    platmod_stop(platmod);

    // After stop, fresh fakes let the next start connect on its first try, so one post is
    // recorded.
    fake_services::reset();
    ASSERT_EQ(start(), PLATMOD_ERROR_NO_ERROR);
    platmod_report_stream_status(platmod, OXSP_STREAM_USER_PRESENCE, false);
    const auto notified = fake_services::calls_of(services_post_stream_status);
    ASSERT_EQ(notified.size(), 1u);
    // The posted input holds 0 and 1 as 32-bit words at byte offsets 0 and 4, then the stream id
    // at offset 8, for a report made with false.
    EXPECT_EQ(notified[0].input_as<int32_t>(0), 0);
    EXPECT_EQ(notified[0].input_as<int32_t>(4), 1);
    EXPECT_EQ(notified[0].input_as<uint32_t>(8), static_cast<uint32_t>(OXSP_STREAM_USER_PRESENCE));
}

}  // namespace
