// The services client's set-up, features, reconnection and tear-down against
// the fake services process, and the interface the platform module uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "hex_bytes.h"
#include "local_sockets.h"
#include "oxsp_test_support.h"
#include "services_fixtures.h"

namespace {

std::string le32(uint32_t value) { return hex_string(&value, 4); }

// What the platform module calls, with the shapes it calls them with.
static_assert(sizeof(oxsp_op_subscription_headpose_t) == 48);
static_assert(std::is_same_v<decltype(&services_init),
                             services_error_t (*)(qarel_api_t*, services_t*, const char*,
                                                  void (*)(void*, const oxsp_op_subscription_headpose_t*),
                                                  void (*)(void*, const engine_device_list_change_t*))>);
static_assert(std::is_same_v<decltype(&services_term), services_error_t (*)(services_t*)>);
static_assert(std::is_same_v<decltype(&services_reconnect), services_error_t (*)(services_t*)>);
static_assert(std::is_same_v<decltype(&services_supports_feature), bool (*)(const services_t*, services_feature_t)>);
static_assert(std::is_same_v<decltype(&services_headpose_start), services_error_t (*)(services_t*)>);
static_assert(std::is_same_v<decltype(&services_headpose_stop), services_error_t (*)(services_t*)>);
static_assert(std::is_same_v<decltype(&services_get_display_info),
                             services_error_t (*)(services_t*, services_display_info_t*)>);
static_assert(std::is_same_v<decltype(&services_notify_stream_status),
                             services_error_t (*)(services_t*, const oxsp_stream_t*, int, const oxsp_stream_t*, int)>);
static_assert(std::is_same_v<decltype(&services_send_statistics),
                             services_error_t (*)(services_t*, const char*, const char*)>);
static_assert(std::is_same_v<decltype(&services_acquire_subscription_transport),
                             transport_wait_object_t* (*)(services_t*)>);
static_assert(std::is_same_v<decltype(&services_release_subscription_transport), void (*)(services_t*)>);
static_assert(std::is_same_v<decltype(&services_process_subscriptions), services_error_t (*)(services_t*, void*)>);
static_assert(sizeof(services_display_info_t) == 72);
static_assert(sizeof(services_profile_t) == 68);
static_assert(offsetof(engine_device_list_change_t, device_url) == 8);
static_assert(SERVICES_FEATURE_HEAD_POSE == 0 && SERVICES_FEATURE_DISPLAY_INFO == 1 &&
              SERVICES_FEATURE_NOTIFY_STREAM_STATUS == 2 && SERVICES_FEATURE_LIST_DEVICES == 3 &&
              SERVICES_FEATURE_SET_FW_UPGRADE_ALLOWED == 4 && SERVICES_FEATURE_DEVICE_LIST_CHANGES == 5 &&
              SERVICES_FEATURE_SEND_STATISTICS == 6 && SERVICES_FEATURE_PROFILES == 7);
static_assert(OXSP_STREAM_GAZE_POINT == 1 && OXSP_STREAM_HEAD_POSE == 13);

using services_setup = services_fixture;

TEST_F(services_setup, handshakes_and_initialise_request_as_the_service_sees_them) {
    start_and_init();
    std::string command, subscription, request;
    // The command channel connects first and gets client id 1.
    ASSERT_TRUE(fake.wait_for("HELLO mode=10001", &command));
    ASSERT_TRUE(fake.wait_for("HELLO mode=10002", &subscription));
    const std::string pid = le32(static_cast<uint32_t>(getpid()));
    EXPECT_NE(command.find("bytes=11270000" + pid), std::string::npos) << command;
    EXPECT_NE(subscription.find("bytes=12270000" + pid + " client=2"), std::string::npos) << subscription;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The subscription channel's id travels in the initialise request.
    EXPECT_EQ(requests[0], "REQ 2 id=1 url=qarel-qtp://tracker-1 client=2");
    for (int f = 0; f < SERVICES_FEATURE_COUNT; ++f)
        EXPECT_TRUE(services_supports_feature(&client, static_cast<services_feature_t>(f))) << f;
}

// A framed response_initialize with id 1, status 0 and the one bool field
// `field` true, laid out by hand: message table, then the operation's vtable
// with `field` at offset 4 and every field before it absent.
std::vector<uint8_t> initialise_response_with_field(int field) {
    std::vector<uint8_t> b = hex_bytes(
        "10000000"
        "0a00 1000 0400 0c00 0800 0000"
        "0c000000 01000000 00000000 03 000000");  // 16: id 1, op offset filled below, op_type 3
    const size_t vtable_at = b.size();            // 32
    const size_t vtable_size = 4 + 2 * (field + 1);
    auto u16 = [&](size_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    u16(vtable_size);
    u16(8);  // the table: its vtable offset and one byte, padded
    for (int f = 0; f < field; ++f) u16(0);
    u16(4);
    while (b.size() % 4 != 0) b.push_back(0);
    const size_t table_at = b.size();
    const uint32_t back = static_cast<uint32_t>(table_at - vtable_at);
    const uint32_t op = static_cast<uint32_t>(table_at - 24);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(back >> (8 * i)));
    b.insert(b.end(), {1, 0, 0, 0});
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<uint8_t>(op >> (8 * i));
    return frame_of(b);
}

TEST_F(services_setup, each_feature_comes_from_its_own_field) {
    start_fake({"--features", "0"});
    // Field of the answer -> feature it sets, or -1 for a field no feature reads.
    const std::pair<int, int> cases[] = {{1, 0},  {2, 1},  {3, 2},  {4, -1},  {5, -1},  {6, -1},  {7, 7},  {8, 3},
                                         {9, 5},  {10, 4}, {11, -1}, {12, -1}, {13, 6}, {14, -1}, {15, -1}};
    for (const auto& [field, feature] : cases) {
        SCOPED_TRACE(field);
        ASSERT_TRUE(fake.command("script 2 raw " + hex_string(initialise_response_with_field(field))));
        services_t c{};
        ASSERT_EQ(services_init(api.get(), &c, kDeviceUrl, nullptr, nullptr), SERVICES_ERROR_NO_ERROR);
        for (int f = 0; f < SERVICES_FEATURE_COUNT; ++f)
            EXPECT_EQ(services_supports_feature(&c, static_cast<services_feature_t>(f)), f == feature) << f;
        services_term(&c);
    }
}

TEST_F(services_setup, a_hand_written_initialise_response_sets_the_features_it_names) {
    start_fake({"--features", "0"});
    // response_initialize, id 1, fields 1, 2, 4 and 13 true (4 is no feature).
    std::vector<uint8_t> body = hex_bytes(
        "10000000"
        "0a00 1000 0400 0c00 0800 0000"
        "0c000000 01000000 28000000 03 000000"
        "2000 0800"
        "0000 0400 0500 0000 0600"
        "0000 0000 0000 0000 0000 0000 0000 0000"
        "0700"
        "20000000 01 01 01 01");
    ASSERT_TRUE(fake.command("script 2 raw " + hex_string(frame_of(body))));
    ASSERT_EQ(init(), SERVICES_ERROR_NO_ERROR);
    const bool expected[SERVICES_FEATURE_COUNT] = {true, true, false, false, false, false, true, false};
    for (int f = 0; f < SERVICES_FEATURE_COUNT; ++f)
        EXPECT_EQ(services_supports_feature(&client, static_cast<services_feature_t>(f)), expected[f]) << f;
}

TEST_F(services_setup, feature_values_beyond_the_table_are_never_supported) {
    start_and_init();
    client.flags[SERVICES_FEATURE_COUNT] = true;
    EXPECT_FALSE(services_supports_feature(&client, static_cast<services_feature_t>(8)));
    EXPECT_FALSE(services_supports_feature(&client, static_cast<services_feature_t>(0xFFFFFFFF)));
    EXPECT_FALSE(services_supports_feature(nullptr, SERVICES_FEATURE_HEAD_POSE));
}

// The platform module asks for a feature from its operations while its
// reconnect may run on another thread. Meant for ThreadSanitizer.
TEST_F(services_setup, features_are_read_while_a_reconnect_rewrites_them) {
    start_and_init();
    std::atomic<bool> done{false};
    std::atomic<int> unsupported{0};
    std::thread reader([&] {
        while (!done)
            if (!services_supports_feature(&client, SERVICES_FEATURE_HEAD_POSE)) ++unsupported;
    });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
    done = true;
    reader.join();
    EXPECT_EQ(unsupported, 0);
}

struct failing_setup_case {
    const char* label;
    std::vector<std::string> fake_arguments;  // empty label "none": no service at all
    bool run_fake;
};

class services_setup_failure : public services_fixture,
                               public ::testing::WithParamInterface<failing_setup_case> {};

TEST_P(services_setup_failure, gives_2_and_leaves_the_client_torn_down) {
    if (GetParam().run_fake) start_fake(GetParam().fake_arguments);
    EXPECT_EQ(init(), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client.sif, nullptr);
    EXPECT_EQ(client.command_lock, nullptr);
    EXPECT_EQ(client.command.client, nullptr);
    EXPECT_EQ(client.subscription.client, nullptr);
    EXPECT_EQ(client.command.context, nullptr);
    EXPECT_EQ(api.live(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, services_setup_failure,
    ::testing::Values(failing_setup_case{"no_service", {}, false},
                      failing_setup_case{"no_client_id", {"--no-client-id"}, true},
                      failing_setup_case{"initialise_status_3", {"--init-status", "3"}, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(services_setup, a_failing_allocator_fails_the_protocol_context_with_2) {
    start_fake();
    api.fail_from = 0;
    EXPECT_EQ(init(), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client.sif, nullptr);
    // No handshake reached the service: the contexts come first.
    EXPECT_FALSE(fake.wait_for("HELLO", nullptr, 200));
}

TEST_F(services_setup, the_client_logs_through_the_api_context_as_legacy_service) {
    start_fake();
    api.fail_from = 0;
    ASSERT_EQ(init(), SERVICES_ERROR_CONNECTION_FAILED);
    const auto entries = api.log_entries();
    ASSERT_FALSE(entries.empty());
    // The library's source field holds ten characters of "legacy service".
    EXPECT_EQ(entries[0].source_tag, "legacy ser");
    EXPECT_NE(entries[0].text.find("OXSP_ERROR_ALLOCATION_FAILED"), std::string::npos) << entries[0].text;
}

// Mapped as the overflow uid in a user namespace of its own, the client
// sees the service's socket (its own user's) as that uid, as every unmapped
// user's: the link is refused, and since the refusal itself says nothing,
// the client says why, once however often it connects.
TEST_F(services_setup, a_service_shown_as_the_overflow_uid_is_refused_and_said_once) {
    start_fake();
    const int status = in_user_namespace(user_mapping_t::AS_OVERFLOW, [&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (init() != SERVICES_ERROR_CONNECTION_FAILED) return 1;
        }
        int said = 0;
        for (const api_log_entry& entry : api.log_entries()) {
            said += entry.text.find(TRANSPORT_UNMAPPED_REFUSED_OWN_TEXT) != std::string::npos ? 1 : 0;
        }
        return said == 1 ? 0 : 2;
    });
    if (status == 77) {
        GTEST_SKIP() << "no user namespace for this process: the machine forbids them, or the process runs "
                        "other threads (ThreadSanitizer's)";
    }
    EXPECT_EQ(status, 0) << "1: a link was made or failed otherwise; 2: not said once";
}

TEST_F(services_setup, term_is_safe_on_a_zeroed_client_and_twice) {
    EXPECT_EQ(services_term(&client), SERVICES_ERROR_NO_ERROR);
    start_and_init();
    EXPECT_EQ(services_term(&client), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_term(&client), SERVICES_ERROR_NO_ERROR);
    EXPECT_TRUE(fake.wait_for("CLOSED"));
    EXPECT_TRUE(fake.wait_for("CLOSED"));
}

// Restarts the fake under the same name, so a reconnect finds a fresh service.
void restart(fake_services_process& fake, const std::string& name) {
    fake.stop();
    ASSERT_TRUE(fake.start(name));
}

TEST_F(services_setup, reconnect_resends_initialise_then_head_pose_start_when_started) {
    start_and_init();
    ASSERT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
    restart(fake, name);
    ASSERT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.wait_for("REQ 4 "));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The counter survives the reconnect: ids go on from 2.
    EXPECT_EQ(requests[0].rfind("REQ 2 id=3 url=qarel-qtp://tracker-1 client=", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1], "REQ 4 id=4");
    EXPECT_EQ(services_headpose_stop(&client), SERVICES_ERROR_NO_ERROR);
}

TEST_F(services_setup, reconnect_after_a_head_pose_stop_sends_initialise_alone) {
    start_and_init();
    ASSERT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
    ASSERT_EQ(services_headpose_stop(&client), SERVICES_ERROR_NO_ERROR);
    restart(fake, name);
    ASSERT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.wait_for("REQ 2 "));
    EXPECT_FALSE(fake.wait_for("REQ 4", nullptr, 200));
    EXPECT_EQ(fake.requests().size(), 1u);
}

// A head-pose stop that cannot reach the service (2: its channels closed, or
// the service gone) still stops the subscription: the reconnect that follows
// sends initialise alone, and starts nothing for a subscriber that left.
TEST_F(services_setup, a_stop_that_cannot_reach_the_service_is_not_restarted_by_the_next_reconnect) {
    start_and_init();
    const struct {
        const char* name;
        std::function<void()> cut;      // the link, before the stop
        std::function<void()> restore;  // the service, before the reconnect
    } rows[] = {
        {"channels closed", [&] { ASSERT_TRUE(services_close_channels(&client)); }, [] {}},
        {"service gone", [&] { fake.stop(); }, [&] { ASSERT_TRUE(fake.start(name)); }},
    };
    const auto head_pose_starts = [&] {
        size_t n = 0;
        for (const std::string& line : fake.requests()) n += line.rfind("REQ 4 ", 0) == 0;
        return n;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
        row.cut();
        EXPECT_EQ(services_headpose_stop(&client), SERVICES_ERROR_CONNECTION_FAILED);
        EXPECT_FALSE(client.flags[SERVICES_FLAG_HEAD_POSE_STARTED]);
        row.restore();
        const size_t starts = head_pose_starts();
        ASSERT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
        // A request after it: the service logs requests in the order they came.
        services_display_info_t info{};
        ASSERT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
        ASSERT_TRUE(fake.wait_for("REQ 9 "));
        EXPECT_EQ(head_pose_starts(), starts);
    }
}

TEST_F(services_setup, reconnect_restarts_device_list_changes_and_fails_when_a_restart_is_refused) {
    start_and_init();
    ASSERT_EQ(services_device_list_change_start(&client), SERVICES_ERROR_NO_ERROR);
    restart(fake, name);
    ASSERT_TRUE(fake.command("script 33 status 1"));
    EXPECT_EQ(services_reconnect(&client), SERVICES_ERROR_CONNECTION_FAILED);
    ASSERT_TRUE(fake.wait_for("REQ 33 "));
    // Still recorded as started: the next reconnect tries again.
    ASSERT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.wait_for("REQ 33 "));
}

TEST_F(services_setup, every_entry_point_after_a_failed_reconnect_reports_the_missing_link) {
    start_and_init();
    fake.stop();
    ASSERT_EQ(services_reconnect(&client), SERVICES_ERROR_CONNECTION_FAILED);
    // The features keep the service's last answer.
    EXPECT_TRUE(services_supports_feature(&client, SERVICES_FEATURE_HEAD_POSE));
    const uint32_t counter = client.transaction_counter;
    services_display_info_t info{};
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(services_send_statistics(&client, "a", "b"), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(client.transaction_counter, counter);
    EXPECT_EQ(services_process_subscriptions(&client, &data), SERVICES_ERROR_CONNECTION_FAILED);
    bool timed_out = false;
    EXPECT_EQ(services_wait_for_subscriptions(&client, 1000, &timed_out), SERVICES_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(services_acquire_subscription_transport(&client), nullptr);
    services_release_subscription_transport(&client);
    // Nothing kept a lock: a request still takes it, and reconnecting works again.
    EXPECT_EQ(services_clear_callback_buffers(&client), 1);
    ASSERT_TRUE(fake.start(name));
    EXPECT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
    EXPECT_EQ(services_headpose_start(&client), SERVICES_ERROR_NO_ERROR);
}

// A restart the service leaves unanswered within the set-up's bound is not
// made, whether it never answers or answers once the bound has passed (the
// restart shares what is left of it, not a request's 3 s): the reconnect
// gives 2 and closes the link it opened, the subscription stays marked
// started, and the next reconnect asks again. The bound of 1 s and the
// answer 2 s after the request keep the rows apart on a loaded machine: it
// can only make the client later.
TEST_F(services_setup, a_restart_left_unanswered_fails_the_reconnect_and_the_next_asks_again) {
    start_and_init();
    const struct {
        const char* name;
        services_error_t (*start)(services_t*);
        int flag;
        std::string kind;    // the start's request kind
        std::string script;  // of its restart
    } rows[] = {
        {"head pose never answered", services_headpose_start, SERVICES_FLAG_HEAD_POSE_STARTED, "4", "silent"},
        {"device-list changes answered after the bound", services_device_list_change_start,
         SERVICES_FLAG_DEVICE_LIST_CHANGES_STARTED, "33", "delay 2000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string request = "REQ " + row.kind + " ";
        ASSERT_EQ(row.start(&client), SERVICES_ERROR_NO_ERROR);
        ASSERT_TRUE(fake.wait_for(request));
        ASSERT_TRUE(fake.command("script " + row.kind + " " + row.script));
        EXPECT_EQ(services_try_reconnect(&client, 1'000'000), SERVICES_ERROR_CONNECTION_FAILED);
        ASSERT_TRUE(fake.wait_for(request));
        EXPECT_TRUE(client.flags[row.flag]);
        // Both links closed: the old one by the reconnect, the new one after
        // its restart went unanswered.
        for (int link = 0; link < 4; ++link) ASSERT_TRUE(fake.wait_for("CLOSED")) << link;
        services_display_info_t info{};
        EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_CONNECTION_FAILED);
        EXPECT_EQ(services_process_subscriptions(&client, &data), SERVICES_ERROR_CONNECTION_FAILED);

        EXPECT_EQ(services_reconnect(&client), SERVICES_ERROR_NO_ERROR);
        ASSERT_TRUE(fake.wait_for(request));
        EXPECT_EQ(services_get_display_info(&client, &info), SERVICES_ERROR_NO_ERROR);
    }
}

// While another thread holds the link's channels the try-forms give 13
// (busy) at once, distinct from 11 (no answer), and change nothing: no new
// link, no report. Once the channels are free they go ahead.
TEST_F(services_setup, the_try_forms_are_busy_while_another_thread_holds_the_channels) {
    start_and_init();
    const oxsp_stream_t gaze_point[] = {OXSP_STREAM_GAZE_POINT};
    const auto post = [&] { return services_try_post_stream_status(&client, gaze_point, 1, nullptr, 0); };
    const auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const std::string& line : fake.requests()) n += line.rfind(prefix, 0) == 0;
        return n;
    };
    size_t reports = 0;
    const struct {
        const char* name;
        sif_mutex* services_t::*lock;
        services_error_t post;  // the post needs the command lock alone
    } rows[] = {
        {"a request's command lock", &services_t::command_lock, SERVICES_ERROR_BUSY},
        {"the subscription lock", &services_t::subscription_lock, SERVICES_ERROR_NO_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::promise<void> held, released;
        std::thread holder([&] {
            sif_mutex_lock(client.*row.lock);
            held.set_value();
            released.get_future().wait();
            sif_mutex_unlock(client.*row.lock);
        });
        held.get_future().wait();
        EXPECT_EQ(services_try_reconnect(&client, 300'000), SERVICES_ERROR_BUSY);
        EXPECT_EQ(post(), row.post);
        released.set_value();
        holder.join();
        // Whatever went out reached the service before this report.
        EXPECT_EQ(post(), SERVICES_ERROR_NO_ERROR);
        reports += row.post == SERVICES_ERROR_NO_ERROR ? 2 : 1;
        while (count("REQ 26 ") < reports) ASSERT_TRUE(fake.wait_for("REQ 26 "));
        EXPECT_EQ(count("REQ 26 "), reports);
        EXPECT_EQ(count("REQ 2 "), 1u);
    }
    EXPECT_EQ(services_try_reconnect(&client, 300'000), SERVICES_ERROR_NO_ERROR);
    ASSERT_TRUE(fake.wait_for("REQ 2 "));
}

// A child forked while another thread sets the URL starts with the URL's
// lock free, and can set it in turn. Each child has a deadline of its own.
TEST(services_url, a_child_forked_while_another_thread_sets_the_url_can_set_it) {
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        while (!stop.load()) services_internal::set_url("qarel-oxsp://setter");
    });
    int hung = 0;
    // Without the fork's care for the lock, most children would hang.
    for (int i = 0; i < 50 && hung == 0; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            services_internal::set_url("qarel-oxsp://child");
            _exit(0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ++hung;
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    stop = true;
    setter.join();
    services_internal::set_url(nullptr);
    EXPECT_EQ(hung, 0);
}

}  // namespace
