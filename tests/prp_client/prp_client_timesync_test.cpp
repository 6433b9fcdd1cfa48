// Clock samples on the time-sync channel: opened on first use, the reply's
// time stamp and the two local times, and every way an exchange fails.
#include <gtest/gtest.h>

#include <thread>

#include "client_fixture.h"

namespace {

using namespace std::chrono_literals;

const link_case kLinks[] = {
    {"serialised_thread", "qarel-prp://", service_run::thread},
    {"embedded_pumped", "prp-embedded://", service_run::pumped},
};

// Fixture that gives every test a started service and a created client, on whichever link the
// current parameter names.
class Timesync : public testing::TestWithParam<link_case> {
protected:
    void SetUp() override {
        // The service name is the link's scheme plus a name from fake_prp_unique_name("ts"), and
        // the parameter's run mode decides whether the service runs on a thread or must be pumped.
        s = std::make_unique<client_setup>(GetParam().scheme + fake_prp_unique_name("ts"), GetParam().run);
        // ASSERT in SetUp ends the test before its body when the service did not start or client
        // creation failed.
        ASSERT_TRUE(s->started);
        ASSERT_EQ(s->create(), PRP_ERROR_ENUM_NO_ERROR);
    }
    std::unique_ptr<client_setup> s;
};

TEST_P(Timesync, OpensTheChannelOnFirstUseAndSamplesTheClock) {
    // create() does not open the time-sync channel, and the service sees no time-sync client until
    // the first exchange.
    EXPECT_EQ(s->client->timesync_channel, nullptr);
    EXPECT_EQ(s->service->connected_clients(TRANSPORT_MODE_PRP_TIMESYNC), 0u);
    s->service->set_clock_us(0x123456789AB);
    prp_client_timesync_data_t data{};
    ASSERT_EQ(prp_client_timesync(s->client, &data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_NE(s->client->timesync_channel, nullptr);
    // The clock was set just before the exchange, so the device time must match it exactly.
    EXPECT_EQ(data.device_time_us, 0x123456789ABu);
    EXPECT_GT(data.system_request_time_us, 0);
    // Both local times are stamped around the exchange, so the request time cannot be after the
    // response time.
    EXPECT_LE(data.system_request_time_us, data.system_response_time_us);

    auto requests = s->service->requests();
    const fake_prp_request& r = requests.back();
    EXPECT_EQ(r.channel, 2);
    EXPECT_EQ(r.selector, PRP_COMMAND_ENUM_TIMESTAMP_GET);
    // The second exchange below expects id 2, so ids count up with each exchange on this channel.
    EXPECT_EQ(r.transaction_id, 1u);

    ASSERT_EQ(prp_client_timesync(s->client, &data), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(data.device_time_us, 0x123456789ABu + 1000);
    EXPECT_EQ(s->service->requests().back().transaction_id, 2u);
    // Still one connection after two exchanges: the channel is reused, not reopened.
    EXPECT_EQ(s->service->connected_clients(TRANSPORT_MODE_PRP_TIMESYNC), 1u);
}

TEST_P(Timesync, RefusedRepliesLeaveTheDataUntouched) {
    // Distinct non-zero values, so a partial write to any one field would show.
    const prp_client_timesync_data_t untouched{-5, -6, 7};
    // One reply with a failing status and one carrying a transaction id that matches no request;
    // both must fail without writing the output.
    for (fake_timesync_reply action : {fake_timesync_reply::status_2, fake_timesync_reply::wrong_id}) {
        s->service->push_timesync_script({action, 0});
        prp_client_timesync_data_t data = untouched;
        EXPECT_EQ(prp_client_timesync(s->client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
        EXPECT_EQ(data.system_request_time_us, untouched.system_request_time_us);
        EXPECT_EQ(data.system_response_time_us, untouched.system_response_time_us);
        EXPECT_EQ(data.device_time_us, untouched.device_time_us);
        // The channel stays open and the next exchange is fine.
        EXPECT_EQ(prp_client_timesync(s->client, &data), PRP_ERROR_ENUM_NO_ERROR);
    }
}

TEST_P(Timesync, ALateReplyIsDrainedByTheNextExchange) {
    short_deadlines shorter(30'000'000, 100'000);
    s->service->push_timesync_script({fake_timesync_reply::late, 300});
    prp_client_timesync_data_t data{};
    // The write count from before the exchange lets the loop below notice when the late reply has
    // been sent.
    size_t writes = s->service->writes();
    EXPECT_EQ(prp_client_timesync(s->client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    // Wait until the late reply is out (the pumped service needs turns).
    for (int i = 0; i < 500 && s->service->writes() == writes; ++i) {
        // In pumped mode the service only makes progress when pump() is called.
        if (s->pumped) s->service->pump();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(s->service->writes(), writes);
    std::this_thread::sleep_for(20ms);
    s->service->set_clock_us(42);
    ASSERT_EQ(prp_client_timesync(s->client, &data), PRP_ERROR_ENUM_NO_ERROR);
    // 42 can only come from the fresh reply, which proves the stale one was skipped rather than
    // read as the answer.
    EXPECT_EQ(data.device_time_us, 42u);
}

TEST_P(Timesync, NoReplyFailsAndTheServiceGoneTearsTheChannelDown) {
    short_deadlines shorter(30'000'000, 100'000);
    s->service->push_timesync_script({fake_timesync_reply::ignore, 0});
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(s->client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    // A timeout alone leaves the channel open.
    EXPECT_NE(s->client->timesync_channel, nullptr);

    s->service.reset();
    EXPECT_EQ(prp_client_timesync(s->client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
    // Once the service is gone, the failed exchange also clears the client's channel.
    EXPECT_EQ(s->client->timesync_channel, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Links, Timesync, testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimesyncChannel, AForeignPartialReplyDoesNotPoisonLaterExchanges) {
    client_setup s("qarel-prp://" + fake_prp_unique_name("partial"), service_run::thread);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data{};
    ASSERT_EQ(prp_client_timesync(s.client, &data), PRP_ERROR_ENUM_NO_ERROR);
    // Leftovers of an abandoned exchange: the start of a frame.
    const uint8_t partial[] = {0x51, 0x50, 0x52, 0x50, 0x40, 0, 0, 0};
    // The bytes go straight into the client's time-sync accumulator, so the next exchange starts
    // with them still buffered.
    ASSERT_EQ(prp_accumulator_add_data(&s.client->timesync_accumulator, partial, sizeof partial),
              PRP_ERROR_NO_ERROR);
    EXPECT_EQ(prp_client_timesync(s.client, &data), PRP_ERROR_ENUM_NO_ERROR);
}

}  // namespace
