// Creating, connecting, reconnecting and destroying a PRP client against the
// scripted service: the connect request on the wire, the handshake's URLs,
// the ways a connection fails and what a failure leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "client_fixture.h"
#include "hex_bytes.h"
#include "prp_wire.h"

namespace {

using namespace std::chrono_literals;

// The test runs as this executable, so this is the name the client sends.
constexpr char kOwnName[] = "prp_client_connection_test";

// Drives a PRP client through creation, reconnection and destruction against a fake PRP service
// running on a thread in this process. client_setup bundles the service, client memory, recording
// log and counting allocator. Tests create the client, then check the requests the service
// recorded, the client's fields and channels, the log lines and the open allocations. Failures are
// table-driven: each case scripts the service's handshake, and every one must end in
// CONNECTION_FAILED with a null client, no channel open and no block allocated. eventually polls
// every 10 ms for about five seconds.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// True when any recorded log line equals the message exactly.
bool logged(recording_log& log, const std::string& message) {
    for (const auto& line : log.snapshot()) {
        if (line.message == message) return true;
    }
    return false;
}

TEST(PrpClientConnection, ConnectRequestOnTheWire) {
    client_setup s("qarel-prp://" + fake_prp_unique_name("wire"), service_run::thread);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    auto requests = s.service->requests();
    ASSERT_EQ(requests.size(), 1u);
    const fake_prp_request& r = requests[0];

    // Header block, command block, the connect block (16 words), its link
    // past the name, the name as 32-bit characters with its zero, the end.
    const uint32_t n = sizeof kOwnName - 1;
    // This executable's name has 26 characters, so the name with its zero takes 4 * 27 = 108 bytes
    // and the final link is 4 + 108 = 112.
    std::vector<uint32_t> payload = {12, 1, 9, 4,  //
                                     8,  1, 4,     //
                                     64, r.connection_id, 0, 0, 0, 0, 4, 19, 0, 3,
                                     0,  0,  // an empty path: size and offset zero
                                     4 * (n + 1), 4, static_cast<uint32_t>(getpid()), 1,
                                     4 + 4 * (n + 1)};
    // Each character is widened through uint8_t, so a byte above 0x7F cannot sign-extend into the
    // 32-bit word.
    for (uint32_t i = 0; i < n; ++i) payload.push_back(static_cast<uint8_t>(kOwnName[i]));
    payload.push_back(0);
    payload.push_back(0);
    // The frames are compared as hex strings so that a mismatch prints readable bytes.
    EXPECT_EQ(hex_string(r.raw), hex_string(prp_wire::frame(payload)));
    // The connection id the service saw must not have all bits set.
    EXPECT_NE(r.connection_id, 0xFFFFFFFFu);
    // The connect request is the client's first request, so the counter stands at one.
    EXPECT_EQ(s.client->request_counter, 1u);
}

TEST(PrpClientConnection, LearnsTheUrlsAndCallsOnConnectedFirst) {
    std::string name = fake_prp_unique_name("urls");
    client_setup s("prp-internal://" + name, service_run::thread);
    ASSERT_TRUE(s.started);
    prp_command_response_union_t connected;
    std::memset(&connected, 0, sizeof connected);
    std::strcpy(connected.device_connect.build_version, "9.8.7");
    // The service answers the connect command with this response, so the build version reaching
    // the callback proves the callback got the handshake's reply.
    s.service->set_command_response(PRP_COMMAND_ENUM_DEVICE_CONNECT, connected);

    struct seen_t {
        std::string build;
        prp_client_t* client = nullptr;
        int calls = 0;
    } seen;
    prp_client_config_t config = client_config(s.service->options().url);
    // A captureless lambda converts to the plain function pointer that create takes; state travels
    // through the user pointer.
    auto on_connected = [](prp_client_t* c, const prp_command_device_connect_response_t* r, void* user) {
        auto* seen = static_cast<seen_t*>(user);
        seen->build = r->build_version;
        seen->client = c;
        ++seen->calls;
    };
    ASSERT_EQ(prp_client_create(&s.client, s.memory.get(), sizeof(client_memory), &config, s.log.setup(),
                                s.allocator.record(), on_connected, &seen),
              PRP_ERROR_ENUM_NO_ERROR);
    // The callback runs exactly once, and it has already run when create returns.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.build, "9.8.7");
    EXPECT_EQ(seen.client, s.client);
    // The side-channel URL comes from the handshake: the service's name with "-ts" appended.
    EXPECT_STREQ(s.client->timesync_url, ("prp-internal://" + name + "-ts").c_str());
    EXPECT_FALSE(s.client->embedded);
    // The subscription channel is already open once creation returns.
    EXPECT_EQ(s.service->connected_clients(TRANSPORT_MODE_PRP_SUBSCRIPTION), 1u);
}

TEST(PrpClientConnection, EmbeddedOnlyForTheEmbeddedScheme) {
    client_setup embedded("prp-embedded://" + fake_prp_unique_name("emb"), service_run::thread);
    ASSERT_TRUE(embedded.started);
    ASSERT_EQ(embedded.create(), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(embedded.client->embedded);

    // One slash short is another, unknown scheme: no connection at all.
    client_setup s("prp-internal://" + fake_prp_unique_name("emb2"), service_run::thread);
    prp_client_config_t config = client_config("prp-embedded:/" + fake_prp_unique_name("x"));
    EXPECT_EQ(prp_client_create(&s.client, s.memory.get(), sizeof(client_memory), &config, s.log.setup(),
                                s.allocator.record(), nullptr, nullptr),
              PRP_ERROR_ENUM_CONNECTION_FAILED);
    // A failed create leaves the out-pointer null.
    EXPECT_EQ(s.client, nullptr);
}

TEST(PrpClientConnection, MemoryBelowTheMinimumIsRefusedUntouched) {
    auto memory = std::make_unique<client_memory>();
    std::memset(memory->bytes, 0xCD, sizeof memory->bytes);
    prp_client_t* client = nullptr;
    prp_client_config_t config = client_config("qarel-prp://nobody-listens-here");
    counting_allocator allocator;
    // 36359 is one byte under the minimum the next call shows, and the call is refused before
    // anything is written into the memory.
    EXPECT_EQ(prp_client_create(&client, memory.get(), 36359, &config, silent_log(), allocator.record(), nullptr,
                                nullptr),
              PRP_ERROR_ENUM_INVALID_PARAMETER);
    EXPECT_EQ(client, nullptr);
    // Every byte keeps the 0xCD fill, so nothing was written.
    for (uint8_t b : memory->bytes) ASSERT_EQ(b, 0xCD);
    // With exactly the minimum it proceeds to connect (and fails: nobody there).
    EXPECT_EQ(prp_client_create(&client, memory.get(), 36360, &config, silent_log(), allocator.record(), nullptr,
                                nullptr),
              PRP_ERROR_ENUM_CONNECTION_FAILED);
    // Neither call leaves an allocated block behind.
    EXPECT_EQ(allocator.blocks, 0);
}

// One scripted handshake fault: script edits the service options, given the unique service name.
struct failure_case {
    const char* name;
    std::function<void(fake_prp_service_options&, const std::string& service_name)> script;
    const char* logged;  // a line the failure writes, or nullptr
};

const failure_case kFailures[] = {
    {"no_client_id", [](fake_prp_service_options& o, const std::string&) { o.no_client_id = true; }, nullptr},
    {"status_19",
     [](fake_prp_service_options& o, const std::string&) { o.connect_status = PRP_ERROR_ENUM_UNAUTHORIZED; },
     "PRP_ERROR_ENUM_UNAUTHORIZED (00000013)"},
    {"subscription_url_of_128_characters",
     [](fake_prp_service_options& o, const std::string& name) {
         o.subscription_url = "prp-internal://" + name + "-sub";
         // Pads the URL with 'x' to exactly 128 characters.
         o.subscription_url += std::string(128 - o.subscription_url.size(), 'x');
     },
     nullptr},
    {"timesync_url_of_200_characters",
     [](fake_prp_service_options& o, const std::string&) { o.timesync_url = "prp-internal://" + std::string(185, 't'); },
     nullptr},
    {"foreign_subscription_url",
     [](fake_prp_service_options& o, const std::string&) { o.subscription_url = "qarel-qtp://somebody"; }, nullptr},
    {"foreign_timesync_url",
     [](fake_prp_service_options& o, const std::string&) { o.timesync_url = "qet-tcp://127.0.0.1"; }, nullptr},
    {"empty_subscription_url", [](fake_prp_service_options& o, const std::string&) { o.subscription_url.assign(1, '-'); },
     nullptr},
};

class ConnectionFailure : public testing::TestWithParam<failure_case> {};

TEST_P(ConnectionFailure, FailsWithThreeAndLeavesNoChannelOpen) {
    std::string name = fake_prp_unique_name("fail");
    fake_prp_service_options options;
    // The script runs before client_setup starts the service, so the fault is in place for the
    // first handshake.
    GetParam().script(options, name);
    client_setup s("qarel-prp://" + name, service_run::thread, options);
    ASSERT_TRUE(s.started);
    EXPECT_EQ(s.create(), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(s.client, nullptr);
    // Every failure logs the CONNECTION_FAILED line, whose code 3 is printed as eight hex digits.
    EXPECT_TRUE(logged(s.log, "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"));
    if (GetParam().logged != nullptr) {
        EXPECT_TRUE(logged(s.log, GetParam().logged));
    }
    // The service notices closed channels on its own thread, so the counts are polled rather than
    // read once.
    EXPECT_TRUE(eventually([&] {
        return s.service->connected_clients(TRANSPORT_MODE_PRP_COMMAND) == 0 &&
               s.service->connected_clients(TRANSPORT_MODE_PRP_SUBSCRIPTION) == 0;
    }));
    EXPECT_EQ(s.allocator.blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Copies the device name out of the property union into the std::string that the user pointer
// names.
void read_device_name(const prp_property_union_t* value, void* user) {
    *static_cast<std::string*>(user) = value->device_name.value;
}

TEST(PrpClientConnection, ReconnectAfterTheServiceRestartsKeepsCountingAndDropsOldBytes) {
    std::string url = "qarel-prp://" + fake_prp_unique_name("restart");
    client_setup s(url, service_run::thread);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    std::string name;
    // A first successful get shows the link works before the fault.
    ASSERT_EQ(prp_client_property_get(s.client, PRP_PROPERTY_ENUM_DEVICE_NAME, read_device_name, &name),
              PRP_ERROR_ENUM_NO_ERROR);

    // Half a reply, then the link closes: those bytes sit in the accumulator.
    fake_prp_script half;
    half.close_mid_frame = true;
    s.service->push_script(half);
    EXPECT_EQ(prp_client_property_get(s.client, PRP_PROPERTY_ENUM_DEVICE_NAME, read_device_name, &name),
              PRP_ERROR_ENUM_CONNECTION_FAILED);
    // The partial reply stays buffered after the failure; this is what reconnect must drop.
    EXPECT_GT(s.client->response_accumulator.used, 0u);

    s.service.reset();
    // With the service gone, stream_start fails too, and the counter is read after it so the
    // expected ids account for every attempt.
    EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    uint32_t counter = s.client->request_counter;

    fake_prp_service_options options;
    options.url = url;
    s.service = std::make_unique<fake_prp_service>(options);
    // The new service starts with an empty request log, so it records only the requests made after
    // reconnect.
    ASSERT_TRUE(s.service->start());
    prp_property_union_t value;
    std::memset(&value, 0, sizeof value);
    std::strcpy(value.device_name.value, "after");
    s.service->set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, value);
    ASSERT_EQ(prp_client_reconnect(s.client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    // Reconnect emptied the accumulator, so the old half frame cannot be read as part of a new
    // reply.
    EXPECT_EQ(s.client->response_accumulator.used, 0u);
    ASSERT_EQ(prp_client_property_get(s.client, PRP_PROPERTY_ENUM_DEVICE_NAME, read_device_name, &name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(name, "after");
    auto requests = s.service->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].selector, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    // Counting continues from before the restart: the connect request takes counter + 1, and the
    // following get takes counter + 2.
    EXPECT_EQ(requests[0].transaction_id, counter + 1);
    EXPECT_EQ(requests[1].transaction_id, counter + 2);
}

TEST(PrpClientConnection, AFailedReconnectLeavesNoChannelAndStartsTheCountAgain) {
    std::string url = "qarel-prp://" + fake_prp_unique_name("gone");
    client_setup s(url, service_run::thread);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    s.service.reset();
    // With the service gone, reconnect fails and, as the checks show, closes both channels and
    // resets the counter to zero.
    EXPECT_EQ(prp_client_reconnect(s.client, nullptr, nullptr), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_EQ(s.client->command_channel, nullptr);
    EXPECT_EQ(s.client->subscription_channel, nullptr);
    EXPECT_EQ(s.client->request_counter, 0u);
    // With no channels, a stream start fails as a connection failure, while timesync fails as an
    // operation failure.
    EXPECT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(s.client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);

    fake_prp_service_options options;
    options.url = url;
    s.service = std::make_unique<fake_prp_service>(options);
    ASSERT_TRUE(s.service->start());
    ASSERT_EQ(prp_client_reconnect(s.client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(s.service->requests().at(0).transaction_id, 2u);  // the failed request counted one
}

TEST(PrpClientConnection, ReconnectKeepsCountingWhenTheServiceStays) {
    client_setup s("qarel-prp://" + fake_prp_unique_name("again"), service_run::thread);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.create(), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(s.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_reconnect(s.client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    auto requests = s.service->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].selector, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    // create took id 1 and stream_start took 2, so reconnect's connect request takes 3 on the same
    // service.
    EXPECT_EQ(requests[2].transaction_id, 3u);
}

TEST(PrpClientConnection, DestroyIsSafeOnAZeroedBlock) {
    auto memory = std::make_unique<client_memory>();
    std::memset(memory->bytes, 0, sizeof memory->bytes);
    // An all-zero block passed as a client is destroyed without error.
    EXPECT_EQ(prp_client_destroy(reinterpret_cast<prp_client_t*>(memory->bytes)), PRP_ERROR_ENUM_NO_ERROR);
}

}  // namespace
