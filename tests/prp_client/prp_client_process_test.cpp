// The client against a service in another process (the fake-prp-service
// executable): the identity it sends, the packages it pushes, and the
// embedded link's refusal of side channels that another process serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include "child_process.h"
#include "client_fixture.h"
#include "transport.h"

namespace {

struct service_process {
    std::string name = fake_prp_unique_name("exe");
    child_process child;

    bool start(const std::string& scheme) {
        return child.start(FAKE_PRP_SERVICE_PATH, {"fake-prp-service", "--url", scheme + name}) &&
               child.line_with("READY") == "READY";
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
    config.on_stream = count_gaze_points;
    config.on_stream_user = &seen;
    prp_client_t* client = nullptr;
    ASSERT_EQ(prp_client_create(&client, memory.get(), sizeof(client_memory), &config, silent_log(),
                                allocator.record(), nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    exe.child.say("push stream 3 200 100");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < 200 && std::chrono::steady_clock::now() < end) {
        if (transport_wait_object_t* wo = prp_client_acquire_wait_object(client)) {
            transport_wait(&wo, 1, 20'000, nullptr);
            prp_client_release_wait_object(client);
        }
        ASSERT_EQ(prp_client_process_subscriptions(client), PRP_ERROR_ENUM_NO_ERROR);
    }
    ASSERT_EQ(seen.size(), 200u);
    prp_message_t sample = fake_prp_sample_stream(PRP_STREAM_ENUM_GAZE_POINT, 1);
    for (uint64_t t : seen) EXPECT_EQ(t, sample.payload.stream_package.data.gaze_point.timestamp_us);
    prp_client_destroy(client);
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
    EXPECT_EQ(e.s->create(), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(e.s->client, nullptr);
}

TEST(EmbeddedSideChannels, ATimesyncChannelOfAnotherProcessIsRefused) {
    embedded_pointing_away e;
    ASSERT_TRUE(e.start(false));
    ASSERT_EQ(e.s->create(), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(e.s->client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    EXPECT_EQ(e.s->client->timesync_channel, nullptr);
}

TEST(EmbeddedSideChannels, AForeignUrlIsRefused) {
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
