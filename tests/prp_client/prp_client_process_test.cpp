// The client against a service in another process (the fake-prp-service
// executable): the identity it sends, the packages it pushes, and the
// embedded link's refusal of side channels that another process serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "child_process.h"
#include "client_fixture.h"
#include "transport.h"

namespace {

struct service_process {
    std::string name = fake_prp_unique_name("exe");
    child_process child;

    bool start(const std::string& scheme, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"fake-prp-service", "--url", scheme + name};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // True only once the child has printed READY, so its sockets are listening before a client
        // connects.
        return child.start(FAKE_PRP_SERVICE_PATH, argv) && child.line_with("READY") == "READY";
    }
    std::string subscription_url() const { return "prp-internal://" + name + "-sub"; }
    std::string timesync_url() const { return "prp-internal://" + name + "-ts"; }
    ~service_process() { child.say("quit"); }
};

TEST(ServiceInAnotherProcess, ReceivesThisProcessIdentity) {
    service_process exe;
    ASSERT_TRUE(exe.start("qarel-prp://"));
    auto memory = std::make_unique<client_memory>();
    counting_allocator allocator;
    prp_client_config_t config = client_config("qarel-prp://" + exe.name);
    prp_client_t* client = nullptr;
    ASSERT_EQ(prp_client_create(&client, memory.get(), sizeof(client_memory), &config, silent_log(),
                                allocator.record(), nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    // channel, transaction, operation 9, command 1, pid, name
    EXPECT_EQ(exe.child.line_with("REQUEST"),
              "REQUEST 0 1 9 1 " + std::to_string(getpid()) + " prp_client_process_test");
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(client, &data), PRP_ERROR_ENUM_NO_ERROR);
    // The timesync request arrives on channel 2 with its own transaction count at 1, command 22, a
    // zero pid and no name.
    EXPECT_EQ(exe.child.line_with("REQUEST"), "REQUEST 2 1 9 22 0 ");
    prp_client_destroy(client);
}

void count_gaze_points(prp_stream_enum_t stream, const prp_stream_union_t* data, void* seen) {
    auto* timestamps = static_cast<std::vector<uint64_t>*>(seen);
    if (stream == PRP_STREAM_ENUM_GAZE_POINT) timestamps->push_back(data->gaze_point.timestamp_us);
}

TEST(ServiceInAnotherProcess, ItsPushesReachTheStreamCallback) {
    service_process exe;
    ASSERT_TRUE(exe.start("qarel-prp://"));
    auto memory = std::make_unique<client_memory>();
    counting_allocator allocator;
    std::vector<uint64_t> seen;
    prp_client_config_t config = client_config("qarel-prp://" + exe.name);
    // The stream callback and its user pointer are passed in through the config.
    config.on_stream = count_gaze_points;
    config.on_stream_user = &seen;
    prp_client_t* client = nullptr;
    ASSERT_EQ(prp_client_create(&client, memory.get(), sizeof(client_memory), &config, silent_log(),
                                allocator.record(), nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    // The child is told to push stream packages; the loop below expects 200 gaze points from them.
    exe.child.say("push stream 3 200 100");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits a bounded time on the client's wait object, then processes whatever subscriptions
    // arrived, until 200 points are seen or 10 seconds pass.
    while (seen.size() < 200 && std::chrono::steady_clock::now() < end) {
        // The wait object may be null; subscriptions are processed either way, and each acquire is
        // paired with a release.
        if (transport_wait_object_t* wo = prp_client_acquire_wait_object(client)) {
            transport_wait(&wo, 1, 20'000, nullptr);
            prp_client_release_wait_object(client);
        }
        ASSERT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);
    }
    ASSERT_EQ(seen.size(), 200u);
    prp_message_t sample = fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1);
    // Every point carries the timestamp of the service's sample 1.
    for (uint64_t t : seen) EXPECT_EQ(t, sample.payload.stream_package.data.gaze_point.timestamp_us);
    prp_client_destroy(client);
}

// Tells when a request of its client waits for the response: the client
// calls its keep-alive only then (and while it connects).
struct waiting_flag {
    std::atomic<bool> waiting{false};
    static void keep_alive(void* self) { static_cast<waiting_flag*>(self)->waiting = true; }
    bool wait() {
        // Polls every millisecond for up to 20 seconds; false means no request started waiting.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!waiting && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return waiting;
    }
};

struct named_client {
    std::unique_ptr<client_memory> memory = std::make_unique<client_memory>();
    counting_allocator allocator;
    waiting_flag flag;
    prp_client_t* client = nullptr;

    ~named_client() {
        if (client != nullptr) prp_client_destroy(client);
    }
    prp_error_enum_t create(const std::string& url) {
        prp_client_config_t config = client_config(url, waiting_flag::keep_alive, &flag);
        const prp_error_enum_t result = prp_client_create(&client, memory.get(), sizeof(client_memory), &config,
                                                          silent_log(), allocator.record(), nullptr, nullptr);
        // The keep-alive also fires while connecting, so the flag is cleared after create in order
        // to notice only later requests.
        flag.waiting = false;
        return result;
    }
    // The device name; "" when the request failed.
    std::string name(prp_error_enum_t* result) {
        std::string name;
        *result = prp_client_property_get(
            client, PRP_PROPERTY_ENUM_DEVICE_NAME,
            [](const prp_property_union_t* value, void* user) {
                *static_cast<std::string*>(user) = value->device_name.value;
            },
            &name);
        return name;
    }
    std::future<prp_error_enum_t> name_later() {
        // Cleared before the async request starts, so a later wait sees this request's keep-alive
        // and not an older one.
        flag.waiting = false;
        return std::async(std::launch::async, [this] {
            prp_error_enum_t result;
            name(&result);
            return result;
        });
    }
};

// An owner that gives a client up interrupts it from another thread while
// its request waits on a service that has stopped (SIGSTOP): the request
// ends before the request of another client that waited there first, and
// every later one fails at once, also once the service goes on, where the
// other client, never interrupted, is answered as before.
TEST(ServiceInAnotherProcess, AnInterruptedClientStopsWaitingAndLeavesAnotherUntouched) {
    service_process exe;
    ASSERT_TRUE(exe.start("qarel-prp://", {"--name", "Stalled device"}));
    const std::string url = "qarel-prp://" + exe.name;
    named_client kept;
    named_client given_up;
    ASSERT_EQ(kept.create(url), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(given_up.create(url), PRP_ERROR_ENUM_NO_ERROR);

    // Stopping the child makes every request block with no answer.
    ASSERT_EQ(kill(exe.child.pid, SIGSTOP), 0);
    int status = 0;
    // WUNTRACED lets waitpid return once the child has stopped, so the requests below are sure to
    // meet a stopped service.
    ASSERT_EQ(waitpid(exe.child.pid, &status, WUNTRACED), exe.child.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    std::future<prp_error_enum_t> kept_request = kept.name_later();
    // kept's request is already waiting before given_up's starts, so kept waited there first.
    const bool kept_waits = kept.flag.wait();
    std::future<prp_error_enum_t> given_up_request = given_up.name_later();
    const bool given_up_waits = given_up.flag.wait();
    EXPECT_EQ(prp_client_interrupt(given_up.client), PRP_ERROR_ENUM_NO_ERROR);
    const prp_error_enum_t given_up_result = given_up_request.get();
    // A zero wait reads whether kept's request is still pending at the moment given_up's has
    // ended.
    const bool kept_still_waits = kept_request.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    prp_error_enum_t later = PRP_ERROR_ENUM_NO_ERROR;
    // Made after the interrupt, this request must fail at once.
    given_up.name(&later);
    // Resumed before any ASSERT can leave the test, so the child is not left stopped when the
    // destructor tells it to quit.
    kill(exe.child.pid, SIGCONT);
    ASSERT_TRUE(kept_waits);
    ASSERT_TRUE(given_up_waits);
    EXPECT_EQ(given_up_result, PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_TRUE(kept_still_waits) << "the interrupted request ended only at its deadline";
    EXPECT_EQ(later, PRP_ERROR_ENUM_CONNECTION_FAILED);

    // Once the child runs again, the kept client's waiting request is answered.
    EXPECT_EQ(kept_request.get(), PRP_ERROR_ENUM_NO_ERROR);
    prp_error_enum_t result = PRP_ERROR_ENUM_INTERNAL;
    EXPECT_EQ(kept.name(&result), "Stalled device");
    EXPECT_EQ(result, PRP_ERROR_ENUM_NO_ERROR);
    // The interrupted client still fails after the service is back.
    EXPECT_EQ(given_up.name(&result), "");
    EXPECT_EQ(result, PRP_ERROR_ENUM_CONNECTION_FAILED);
}

// An in-process service on "prp-embedded://" whose handshake names a side
// channel that the executable serves.
struct embedded_pointing_away {
    service_process exe;
    std::unique_ptr<client_setup> s;

    bool start(bool subscription) {
        if (!exe.start("prp-internal://")) return false;
        fake_prp_service_options options;
        (subscription ? options.subscription_url : options.timesync_url) =
            subscription ? exe.subscription_url() : exe.timesync_url();
        s = std::make_unique<client_setup>("prp-embedded://" + fake_prp_unique_name("away"), service_run::thread,
                                           options);
        return s->started;
    }
};

TEST(EmbeddedSideChannels, ASubscriptionChannelOfAnotherProcessIsRefused) {
    embedded_pointing_away e;
    ASSERT_TRUE(e.start(true));
    // A subscription channel served by another process fails creation as a whole.
    EXPECT_EQ(e.s->create(), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(e.s->client, nullptr);
}

TEST(EmbeddedSideChannels, ATimesyncChannelOfAnotherProcessIsRefused) {
    embedded_pointing_away e;
    ASSERT_TRUE(e.start(false));
    // A timesync channel served elsewhere does not stop creation; the refusal comes at the first
    // timesync and leaves no channel.
    ASSERT_EQ(e.s->create(), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(e.s->client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    EXPECT_EQ(e.s->client->timesync_channel, nullptr);
}

TEST(EmbeddedSideChannels, AForeignUrlIsRefused) {
    // Neither URL uses an internal scheme, so the embedded handshake is refused at creation.
    for (const char* url : {"qarel-qtp://elsewhere", "qet-tcp://127.0.0.1"}) {
        SCOPED_TRACE(url);
        fake_prp_service_options options;
        options.timesync_url = url;
        client_setup s("prp-embedded://" + fake_prp_unique_name("foreign"), service_run::thread, options);
        ASSERT_TRUE(s.started);
        EXPECT_EQ(s.create(), PRP_ERROR_ENUM_CONNECTION_FAILED);
    }
}

TEST(SerialisedSideChannels, MayBeServedByAnotherProcess) {
    service_process exe;
    ASSERT_TRUE(exe.start("prp-internal://"));
    fake_prp_service_options options;
    options.timesync_url = exe.timesync_url();
    client_setup s("qarel-prp://" + fake_prp_unique_name("near"), service_run::thread, options);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(s.client, &data), PRP_ERROR_ENUM_NO_ERROR);
}

}  // namespace
