// The services client's operations against the fake services process: each
// request as the service reads it, each answer's outputs and results, and
// the answers a misbehaving service gives.
#include <gtest/gtest.h>

#include <functional>

#include "hex_bytes.h"
#include "oxsp_test_support.h"
#include "services_fixtures.h"

namespace {

using services_requests = services_fixture;

// One client call paired with the feature it depends on and the line the fake should report for
// it. Two tests walk the same list: one expects every call to succeed and send exactly `request`,
// the other runs against a fake with no features and expects each call to fail without sending
// anything.
struct operation_case {
    const char* label;
    services_feature_t feature;
    std::function<services_error_t(services_t*)> call;
    // This is compared with without_id() of the fake's line, so it holds the opcode and arguments
    // only, for example "REQ 26 started=1,13 stopped=7".
    std::string request;  // the fake's line, id excluded
};

// These are the arrays passed to notify_stream_status; the expected request lists the started and
// stopped streams in the same order as the arrays.
const oxsp_stream_t kStarted[] = {OXSP_STREAM_GAZE_POINT, OXSP_STREAM_HEAD_POSE};
const oxsp_stream_t kStopped[] = {OXSP_STREAM_USER_PRESENCE};

// The order matters: the first test expects consecutive request ids, so case k must carry id k+2
// (id 1 is init's request).
std::vector<operation_case> operation_cases() {
    return {
        {"headpose_start", SERVICES_FEATURE_HEAD_POSE, services_headpose_start, "REQ 4"},
        {"headpose_stop", SERVICES_FEATURE_HEAD_POSE, services_headpose_stop, "REQ 6"},
        {"device_list_change_start", SERVICES_FEATURE_DEVICE_LIST_CHANGES, services_device_list_change_start,
         "REQ 33"},
        {"device_list_change_stop", SERVICES_FEATURE_DEVICE_LIST_CHANGES, services_device_list_change_stop,
         "REQ 35"},
        {"get_display_info", SERVICES_FEATURE_DISPLAY_INFO,
         [](services_t* c) {
             // The record is zeroed so the call has valid storage to write into; only the result
             // code is checked here.
             services_display_info_t info{};
             return services_get_display_info(c, &info);
         },
         "REQ 9"},
        {"notify_stream_status", SERVICES_FEATURE_NOTIFY_STREAM_STATUS,
         [](services_t* c) { return services_notify_stream_status(c, kStarted, 2, kStopped, 1); },
         "REQ 26 started=1,13 stopped=7"},
        {"list_devices", SERVICES_FEATURE_LIST_DEVICES,
         [](services_t* c) { return services_list_devices(c, nullptr, nullptr); }, "REQ 16"},
        {"set_fw_upgrade_allowed", SERVICES_FEATURE_SET_FW_UPGRADE_ALLOWED,
         [](services_t* c) { return services_set_fw_upgrade_allowed(c, true); }, "REQ 38 allowed=1"},
        {"send_statistics", SERVICES_FEATURE_SEND_STATISTICS,
         [](services_t* c) { return services_send_statistics(c, "first", "second"); },
         "REQ 50 text1=first text2=second"},
        {"profile_enumerate", SERVICES_FEATURE_PROFILES,
         [](services_t* c) {
             // The capacity of 2 matches the array size, and count starts at -1 so a write to it
             // can be seen.
             int count = -1;
             services_profile_t profiles[2];
             return services_profile_enumerate(c, &count, profiles, 2);
         },
         "REQ 20"},
        {"profile_set_active", SERVICES_FEATURE_PROFILES,
         [](services_t* c) {
             // Zero-initialising gives every field not set below the value 0, which is why the
             // expected line ends with "value2=0".
             services_profile_t p{};
             std::memset(p.name, 'x', sizeof p.name);  // unterminated: the request carries 63 of them
             p.kind = 5;                                // travels as 0
             return services_profile_set_active(c, &p);
         },
         std::string("REQ 24 name=").append(63, 'x').append(" kind=0 value2=0")},
        {"profile_get_active", SERVICES_FEATURE_PROFILES,
         [](services_t* c) {
             // This only needs somewhere to write the answer; the request line is what the test
             // compares.
             services_profile_t p{};
             return services_profile_get_active(c, &p);
         },
         "REQ 22"},
    };
}

// The request line without its id: "REQ 26 id=2 started=..." -> "REQ 26 started=...".
std::string without_id(const std::string& line) {
    // For "REQ 26 id=2 started=1,13 stopped=7", `at` is 6 and `end` is 11, so the result is "REQ
    // 26" joined with " started=1,13 stopped=7".
    const size_t at = line.find(" id=");
    // A line without an id comes back unchanged.
    if (at == std::string::npos) return line;
    const size_t end = line.find(' ', at + 1);
    // When the id is the last token, as in "REQ 4 id=3", `end` is npos and only "REQ 4" is kept.
    return line.substr(0, at) + (end == std::string::npos ? "" : line.substr(end));
}

// start_and_init already took init's "REQ 2 " line, so each wait_for("REQ ") here takes the line
// the current call produced.
TEST_F(services_requests, each_operation_sends_its_request_and_takes_its_answer) {
    start_and_init();
    // init's request used id 1; the pre-increment makes the first case expect id 2 and the last of
    // the twelve expect id 13.
    uint32_t id = 1;
    for (const operation_case& c : operation_cases()) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(&client), SERVICES_ERROR_NO_ERROR);
        std::string line;
        ASSERT_TRUE(fake.wait_for("REQ ", &line));
        EXPECT_EQ(without_id(line), c.request);
        EXPECT_NE(line.find(" id=" + std::to_string(++id)), std::string::npos) << line;
    }
}

// With "--features 0" the fake advertises no features, so every call should be refused locally.
TEST_F(services_requests, a_feature_the_service_lacks_gives_5_and_sends_nothing) {
    start_and_init({"--features", "0"});
    for (const operation_case& c : operation_cases()) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(&client), SERVICES_ERROR_NOT_SUPPORTED);
    }
    // A counter of 1 means only init consumed an id; none of the twelve refused calls took one.
    EXPECT_EQ(client.transaction_counter, 1u);
    // The 200 ms wait looks for any new request line; init's line was already taken, so finding
    // one would mean a refused call still reached the fake.
    EXPECT_FALSE(fake.wait_for("REQ ", nullptr, 200));
}

TEST_F(services_requests, subscription_flags_follow_successful_starts_and_stops_only) {
    start_and_init();
    ASSERT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
    // The flag is set only because the start was answered with success.
    EXPECT_TRUE(client.flags[SERVICES_FLAG_HEAD_POSE_STARTED]);
    // A failed stop forgets nothing.
    ASSERT_TRUE(fake.command("script 6 status 5"));
    EXPECT_EQ(services_headpose_stop(&client), SERVICES_ERROR_NOT_SUBSCRIBED);
    EXPECT_TRUE(client.flags[SERVICES_FLAG_HEAD_POSE_STARTED]);
    EXPECT_EQ(services_headpose_stop(&client), SERVICES_ERROR_NO_ERROR);
    EXPECT_FALSE(client.flags[SERVICES_FLAG_HEAD_POSE_STARTED]);
    // Status 4 maps to ALREADY_SUBSCRIBED; the failed start must leave the flag clear, and the
    // retry sets it.
    ASSERT_TRUE(fake.command("script 33 status 4"));
    EXPECT_EQ(services_device_list_change_start(&client), SERVICES_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_FALSE(client.flags[SERVICES_FLAG_DEVICE_LIST_CHANGES_STARTED]);
    EXPECT_EQ(services_device_list_change_start(&client), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(client.flags[SERVICES_FLAG_DEVICE_LIST_CHANGES_STARTED]);
}

// This is a plain test with no fake: it checks the status-to-result function directly. Two
// statuses map to NOT_SUPPORTED (2 and 6) and two to INTERNAL (1 and 8).
TEST(services_status_table, every_response_status_maps_to_its_result) {
    const services_error_t expected[] = {
        SERVICES_ERROR_NO_ERROR,        SERVICES_ERROR_INTERNAL,        SERVICES_ERROR_NOT_SUPPORTED,
        SERVICES_ERROR_CONNECTION_FAILED, SERVICES_ERROR_ALREADY_SUBSCRIBED, SERVICES_ERROR_NOT_SUBSCRIBED,
        SERVICES_ERROR_NOT_SUPPORTED,   SERVICES_ERROR_OPERATION_FAILED, SERVICES_ERROR_INTERNAL,
    };
    // std::size gives 9 here, so statuses 0 through 8 are checked, and the streamed `s` names any
    // status that fails.
    for (uint32_t s = 0; s < std::size(expected); ++s) EXPECT_EQ(services_error_from_oxsp_op_error(s), expected[s]) << s;
    // Statuses beyond the table, such as 12 or the largest uint32_t, fall back to INTERNAL.
    EXPECT_EQ(services_error_from_oxsp_op_error(12), SERVICES_ERROR_INTERNAL);
    EXPECT_EQ(services_error_from_oxsp_op_error(0xFFFFFFFF), SERVICES_ERROR_INTERNAL);
}

TEST_F(services_requests, answered_statuses_reach_the_caller_mapped) {
    start_and_init();
    // Statuses above 7 travel as 1 (the builders' rule), so 12 arrives as 1 and gives 7.
    const std::pair<uint32_t, services_error_t> cases[] = {
        {1, SERVICES_ERROR_INTERNAL},          {2, SERVICES_ERROR_NOT_SUPPORTED},
        {3, SERVICES_ERROR_CONNECTION_FAILED}, {4, SERVICES_ERROR_ALREADY_SUBSCRIBED},
        {5, SERVICES_ERROR_NOT_SUBSCRIBED},    {6, SERVICES_ERROR_NOT_SUPPORTED},
        {7, SERVICES_ERROR_OPERATION_FAILED},  {12, SERVICES_ERROR_INTERNAL},
    };
    // Each status is scripted for one head-pose start, and that start's result is checked before
    // the next status is scripted.
    for (const auto& [status, result] : cases) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(fake.command("script 4 status " + std::to_string(status)));
        EXPECT_EQ(services_headpose_start(&client), result);
    }
    // The same for the statistics answer and an output answer.
    ASSERT_TRUE(fake.command("script 50 status 7"));
    // The statistics answer carries no output, yet its status is still mapped: 7 gives
    // OPERATION_FAILED.
    EXPECT_EQ(services_send_statistics(&client, "a", "b"), SERVICES_ERROR_OPERATION_FAILED);
    // This display answer would carry output, but status 2 turns the call into NOT_SUPPORTED.
    ASSERT_TRUE(fake.command("script 9 status 2"));
    services_display_info_t info{};
    EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NOT_SUPPORTED);
}

// The checks run in sequence on one link, so each misdirected answer must leave the link fit for
// the next request.
TEST_F(services_requests, answers_of_the_wrong_id_or_kind) {
    start_and_init();
    services_display_info_t info{};
    // An answer whose id is not the request's gives UNEXPECTED_TRANSACTION.
    ASSERT_TRUE(fake.command("script 4 wrong-id"));
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_UNEXPECTED_TRANSACTION);
    // The fake answers with message kind 1 in place of the head-pose answer, and the client
    // reports NOT_SUPPORTED for it.
    ASSERT_TRUE(fake.command("script 4 wrong-type 1"));
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NOT_SUPPORTED);
    // A current-profile answer to a display request must not be written
    // through the display record.
    std::memcpy(info.name, "kept", 5);
    ASSERT_TRUE(fake.command("script 9 wrong-type 23"));
    EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_UNEXPECTED_MESSAGE);
    EXPECT_STREQ(info.name, "kept");
    // An output answer to a request without output.
    ASSERT_TRUE(fake.command("script 4 wrong-type 10"));
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_UNEXPECTED_MESSAGE);
    // A kind no request of this client is answered with.
    ASSERT_TRUE(fake.command("script 4 wrong-type 12"));
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_UNEXPECTED_MESSAGE);
    // And the link still serves the next request.
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

// Building both frames with the library's own response builders makes each frame well formed on
// its own, so only their ids differ.
TEST_F(services_requests, a_wrong_id_ahead_of_the_right_one_in_one_read_gives_3) {
    start_and_init();
    // Two frames in one write: one never issued (id 1002), then the answer.
    frame_sink frames;
    // The context runs inside caller-supplied memory of at least OXSP_CONTEXT_MIN_SIZE bytes,
    // aligned here to 16.
    alignas(16) unsigned char memory[OXSP_CONTEXT_MIN_SIZE];
    oxsp_context_t* ctx = nullptr;
    recording_log log;
    ASSERT_EQ(oxsp_context_create(&ctx, memory, sizeof memory, nullptr, log.setup()), OXSP_ERROR_NO_ERROR);
    // Id 1002 was never issued by the client.
    ASSERT_EQ(oxsp_response_headpose_start(ctx, 1002, 0, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    // Id 2 is the head-pose start's own id, because init used id 1.
    ASSERT_EQ(oxsp_response_headpose_start(ctx, 2, 0, frame_sink::receive, &frames), OXSP_ERROR_NO_ERROR);
    oxsp_context_destroy(ctx);
    // Both frames go as one raw hex string, so the client receives them in a single write.
    ASSERT_TRUE(fake.command("script 4 raw " + hex_string(concat(frames.frames[0], frames.frames[1]))));
    // The unknown id ahead of the matching answer already decides the result, even though the
    // right answer follows it.
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_UNEXPECTED_TRANSACTION);
}

TEST_F(services_requests, display_information_and_its_name_limits) {
    start_and_init();
    services_display_info_t info{};
    // The fake's "display" command sets the name and both values of its next display answer.
    ASSERT_TRUE(fake.command("display Screen-1 2560 1440"));
    ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Screen-1");
    EXPECT_EQ(info.value_1, 2560u);
    EXPECT_EQ(info.value_2, 1440u);

    // A name of 63 characters still fits the field with its terminator; the next case shows that
    // 64 do not.
    ASSERT_TRUE(fake.command("display-name-length 63"));
    ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(info.name), std::string(63, 'n'));

    services_display_info_t before{};
    std::memcpy(before.name, "before", 7);
    before.value_1 = 7;
    // `info` is reset to known values so the refused answer can be shown to leave every field as
    // it was.
    info = before;
    ASSERT_TRUE(fake.command("display-name-length 64"));
    EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(info.name, "before");
    EXPECT_EQ(info.value_1, 7u);
}

// The hand-built body below is wrapped by frame_of and sent raw as the answer to the display
// request.
TEST_F(services_requests, a_display_answer_without_a_name_gives_an_empty_name) {
    start_and_init();
    // response_get_display_info, id 2, with its status field alone.
    const std::vector<uint8_t> body = hex_bytes(
        "10000000"
        "0a00 1000 0400 0c00 0800 0000"
        "0c000000 02000000 10000000 0a 000000"  // id 2, op -> 40, op_type 10
        "0600 0800 0400 0000"                   // vtable: error@4
        "08000000 00000000");                   // status 0
    ASSERT_TRUE(fake.command("script 9 raw " + hex_string(frame_of(body))));
    services_display_info_t info{};
    // The record is prefilled so the check can show that a missing name clears it and value_1
    // returns to 0.
    std::memcpy(info.name, "old", 4);
    info.value_1 = 9;
    ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "");
    EXPECT_EQ(info.value_1, 0u);
}

// This collects a copy of each device passed to the list callback, in the order the calls arrive.
struct device_seen {
    std::vector<services_enumerated_device_t> devices;
    static void take(const services_enumerated_device_t* device, void* user) {
        static_cast<device_seen*>(user)->devices.push_back(*device);
    }
};

TEST_F(services_requests, devices_reach_the_callback_in_order_with_readiness_capped) {
    start_and_init();
    device_seen seen;
    // With no devices registered, the call still succeeds and the callback is never called.
    ASSERT_EQ(services_list_devices(&client, device_seen::take, &seen), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(seen.devices.empty());

    ASSERT_TRUE(fake.command("device qarel-qtp://a 2"));
    ASSERT_TRUE(fake.command("device qarel-qtp://b 9"));
    // A 300-character URL is registered to test the cut at the field size.
    ASSERT_TRUE(fake.command("device " + std::string(300, 'u') + " 0"));
    ASSERT_EQ(services_list_devices(&client, device_seen::take, &seen), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(seen.devices.size(), 3u);
    EXPECT_STREQ(seen.devices[0].url, "qarel-qtp://a");
    // The fake derives the serial number and name from the URL; model, generation and firmware are
    // fixed texts.
    EXPECT_STREQ(seen.devices[0].serial_number, "SN-qarel-qtp://a");
    EXPECT_STREQ(seen.devices[0].model, "Model");
    EXPECT_STREQ(seen.devices[0].generation, "Gen");
    EXPECT_STREQ(seen.devices[0].firmware_version, "1.2.3");
    EXPECT_STREQ(seen.devices[0].name, "Name-qarel-qtp://a");
    EXPECT_EQ(seen.devices[0].readiness, 2u);
    EXPECT_STREQ(seen.devices[1].url, "qarel-qtp://b");
    // A readiness of 9 arrives as 7.
    EXPECT_EQ(seen.devices[1].readiness, 7u);
    // Texts longer than their field arrive cut, terminated.
    EXPECT_EQ(std::string(seen.devices[2].url), std::string(255, 'u'));
    EXPECT_EQ(seen.devices[2].readiness, 0u);
}

TEST_F(services_requests, profiles_against_the_capacity_and_the_active_profile) {
    start_and_init();
    ASSERT_TRUE(fake.command("profile first 1"));
    ASSERT_TRUE(fake.command("profile second 9"));
    services_profile_t profiles[3]{};
    int count = -1;
    ASSERT_EQ(services_profile_enumerate(&client, &count, profiles, 3), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(profiles[0].name, "first");
    EXPECT_EQ(profiles[0].kind, 1u);
    EXPECT_STREQ(profiles[1].name, "second");
    // A kind of 9 arrives as 0.
    EXPECT_EQ(profiles[1].kind, 0u);

    // Three profiles against a capacity of 3 are refused, and on refusal neither `count` nor the
    // array is written.
    ASSERT_TRUE(fake.command("profile third 2"));
    services_profile_t untouched[3]{};
    count = -1;
    EXPECT_EQ(services_profile_enumerate(&client, &count, untouched, 3), SERVICES_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, -1);
    EXPECT_STREQ(untouched[0].name, "");

    // This sets what the fake returns for the active-profile request.
    ASSERT_TRUE(fake.command("current-profile active 2"));
    services_profile_t active{};
    ASSERT_EQ(services_profile_get_active(&client, &active), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(active.name, "active");
    EXPECT_EQ(active.kind, 2u);
}

TEST_F(services_requests, an_empty_stream_report_travels_as_empty_lists) {
    start_and_init();
    // A null list with a count of 0 is accepted and travels as an empty "started=" field.
    EXPECT_EQ(services_notify_stream_status(&client, nullptr, 0, kStopped, 1), SERVICES_ERROR_NO_ERROR);
    std::string line;
    ASSERT_TRUE(fake.wait_for("REQ 26", &line));
    EXPECT_EQ(without_id(line), "REQ 26 started= stopped=7");
}

TEST_F(services_requests, a_request_that_cannot_be_built_gives_7_and_sends_nothing) {
    start_and_init();
    // A null first text cannot be built into a request, so the call fails with INTERNAL before
    // anything is sent; the next call shows the client still works.
    EXPECT_EQ(services_send_statistics(&client, nullptr, "second"), SERVICES_ERROR_INTERNAL);
    EXPECT_FALSE(fake.wait_for("REQ ", nullptr, 200));
    EXPECT_EQ(services_send_statistics(&client, "first", "second"), SERVICES_ERROR_NO_ERROR);
}

TEST_F(services_requests, an_answer_the_parser_has_no_memory_for_gives_12) {
    start_and_init();
    ASSERT_TRUE(fake.command("device qarel-qtp://a 1"));
    device_seen seen;
    // Every allocation from here on fails: the device array of the answer.
    api.fail_from = api.calls.load();
    // The allocation fails while the answer is being parsed, so the callback is never reached.
    EXPECT_EQ(services_list_devices(&client, device_seen::take, &seen), SERVICES_ERROR_ALLOCATION_FAILED);
    EXPECT_TRUE(seen.devices.empty());
    // Setting -1 turns off the failing allocations.
    api.fail_from = -1;
    // The held answer is an older one now: dropped, and the next request is answered.
    EXPECT_EQ(services_list_devices(&client, device_seen::take, &seen), SERVICES_ERROR_NO_ERROR);
    // Exactly one device is reported: the answer to the new request, not the dropped older one.
    EXPECT_EQ(seen.devices.size(), 1u);
}

TEST_F(services_requests, profiles_without_storage_never_fit) {
    start_and_init();
    ASSERT_TRUE(fake.command("profile only 1"));
    int count = -1;
    // A null array is refused even though the capacity of 4 is nonzero.
    EXPECT_EQ(services_profile_enumerate(&client, &count, nullptr, 4), SERVICES_ERROR_BUFFER_TOO_SMALL);
    services_profile_t profiles[4];
    // A null count is refused too, and the earlier `count` stays -1.
    EXPECT_EQ(services_profile_enumerate(&client, nullptr, profiles, 4), SERVICES_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, -1);
}

// ---- A service that misbehaves on the wire ----

TEST_F(services_requests, a_split_answer_is_put_together_without_an_error_entry) {
    start_and_init();
    ASSERT_TRUE(fake.command("display Split 1 2"));
    // The fake splits its next display answer so the client receives it in two reads.
    ASSERT_TRUE(fake.command("script 9 split 100"));
    services_display_info_t info{};
    ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    EXPECT_STREQ(info.name, "Split");
    // The user's log sink sees nothing of a frame that came in two reads.
    EXPECT_TRUE(api.log_entries().empty());
}

// A frame far larger than the socket's buffer, the service not reading for a
// while: the frame is finished, answered, and the link goes on serving.
TEST_F(services_requests, a_frame_the_service_stalls_on_is_finished_and_answered) {
    start_and_init();
    // At one million characters, the request is far larger than the socket buffer the comment
    // above refers to.
    const std::string text(1'000'000, 's');
    ASSERT_TRUE(fake.command("stall 300"));
    EXPECT_EQ(services_send_statistics(&client, text.c_str(), "b"), SERVICES_ERROR_NO_ERROR);
    std::string line;
    ASSERT_TRUE(fake.wait_for("REQ 50 ", &line));
    // The fake reports the length of the long text rather than echoing it.
    EXPECT_EQ(without_id(line), "REQ 50 text1=<1000000 characters> text2=b");
    // These three further starts show the link still works after the stalled frame.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR) << i;
}

TEST_F(services_requests, a_request_above_the_frame_cap_gives_7_and_sends_nothing) {
    start_and_init();
    // Five MiB of text, that is 5,242,880 characters, is above the frame cap.
    const std::string text(5u << 20, 's');
    EXPECT_EQ(services_send_statistics(&client, text.c_str(), "b"), SERVICES_ERROR_INTERNAL);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
    // The head-pose start is the first thing the service read after initialise.
    ASSERT_TRUE(fake.wait_for("REQ 4 "));
    // requests() re-reads all "REQ " lines, including those already taken, so exactly two lines
    // means the oversized request never reached the fake.
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("REQ 2 ", 0), 0u);
    // With a zero timeout, wait_for checks only lines already read, which requests() just
    // refreshed; an "ERR" line would mean the fake could not read something sent to it.
    EXPECT_FALSE(fake.wait_for("ERR", nullptr, 0));
}

TEST_F(services_requests, a_doubled_answer_leaves_the_next_request_unharmed) {
    start_and_init();
    ASSERT_TRUE(fake.command("script 4 double"));
    // This start succeeds on the first copy of its answer; the second copy stays queued.
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
    // The copy arrives ahead of the next answer, as an answer to an older id.
    EXPECT_EQ(services_headpose_stop(&client), SERVICES_ERROR_NO_ERROR);
    // This further start also succeeds, showing the extra copy did not displace any later answer.
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

TEST_F(services_requests, a_delayed_answer_within_the_deadline_is_waited_for) {
    start_and_init();
    // The 300 ms delay is within the client's deadline, so the call waits and succeeds.
    ASSERT_TRUE(fake.command("script 4 delay 300"));
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

TEST_F(services_requests, unreadable_answer_bytes_give_6) {
    start_and_init();
    // These bytes are not a readable answer frame.
    ASSERT_TRUE(fake.command("script 4 raw 0102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_INVALID_DATA);
    // The link recovers: the next start is answered normally.
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

TEST_F(services_requests, a_service_that_closes_the_link_gives_2_and_frees_the_lock) {
    start_and_init();
    ASSERT_TRUE(fake.command("script 4 close"));
    // The fake closes the link instead of answering.
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_CONNECTION_FAILED);
    // The next request finds no peer.
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_CONNECTION_FAILED);
    // This returns 1 here, the same value the zeroed client gives below.
    EXPECT_EQ(services_clear_callback_buffers(&client), 1);
    // And reconnecting brings it back.
    EXPECT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

TEST_F(services_requests, calls_on_a_null_or_unset_client_fail_without_harm) {
    // The fixture's fake is never started and init() is never called, so `client` stays zeroed
    // throughout.
    services_display_info_t info{};
    EXPECT_EQ(services_headpose_start(nullptr), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(services_get_display_info(nullptr, &info), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(services_reconnect(nullptr), SERVICES_ERROR_CONNECTION_FAILED);
    // Terminating a null client reports success.
    EXPECT_EQ(services_term(nullptr), SERVICES_ERROR_NO_ERROR);
    // A zeroed client has no features, no channels and no locks to reconnect under.
    EXPECT_EQ(services_reconnect(&client), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(services_process_subscriptions(&client, nullptr), SERVICES_ERROR_NO_ERROR);
    // A zeroed client has no subscription transport to hand out.
    EXPECT_EQ(services_acquire_subscription_transport(&client), nullptr);
    EXPECT_EQ(services_clear_callback_buffers(&client), 1);
}

}  // namespace
