// The service instance over the fake platform module: creation and its
// failures, the first embedded pump turn, service-mode threads and their
// order at destruction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "fake_platmod.h"
#include "module.h"
#include "prp_client.h"
#include "server_fixtures.h"

namespace {

// Each test gets a fresh fake platform module over 65536 bytes (1 << 16) and a counting allocator,
// but creates the instance itself, so pris stays null whenever creation is meant to fail and
// TearDown then checks only the allocator.
struct instance_fixture : ::testing::Test {
    pris_recorder_t log;
    refusing_allocator_t allocator;
    std::vector<uint8_t> platmod_memory = std::vector<uint8_t>(1 << 16);
    platmod_t* platmod = nullptr;
    pris_t* pris = nullptr;

    // Starts the instance in service mode under a base name of its own and
    // waits for the first device URL it lists.
    void start_in_service_mode(const char* tag, std::string& url) {
        const std::string base = std::string("qarel-prp://") + tag + std::to_string(getpid()) + "-";
        ASSERT_EQ(pris_internal_create(&pris, platmod, log.sink(), allocator.alloc(), nullptr, true, base.c_str()),
                  PRIS_ERROR_NO_ERROR);
        ASSERT_EQ(pris_start(pris), PRIS_ERROR_NO_ERROR);
        // Polls at most 20000 times with a 1 ms sleep, so about 20 s or more; the callback
        // overwrites url with each URL it is handed, so with several devices the last one listed
        // is kept.
        for (int i = 0; i < 20000 && url.empty(); ++i) {
            pris_enumerate_device_urls(
                pris, [](const char* found, void* user) { *static_cast<std::string*>(user) = found; }, &url);
            usleep(1000);
        }
        // An empty url here means no device was listed before the polling ran out.
        ASSERT_FALSE(url.empty());
    }

    void SetUp() override {
        fake_platmod_reset();
        platmod_create_config_t config{};
        config.memory = platmod_memory.data();
        config.memory_size = platmod_memory.size();
        // Only the module is created here, so a test can still change the fake's API version or
        // start result before it creates the instance.
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    }

    void TearDown() override {
        // Null when the test destroyed the instance itself or creation failed;
        // pris_destroy(nullptr) returns PRIS_ERROR_INVALID_PARAMETER, as NullArguments checks.
        if (pris != nullptr) {
            EXPECT_EQ(pris_destroy(pris), PRIS_ERROR_NO_ERROR);
        }
        EXPECT_EQ(allocator.live(), 0u) << "a block was not given back";
        // Besides leaks, counts frees of blocks this allocator never handed out.
        EXPECT_EQ(allocator.counting.bad_frees, 0u);
    }

    // Names of their own: tests run side by side in other processes.
    static std::string unique_base() {
        static int counter = 0;
        return "prp-embedded://i" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-";
    }

    pris_error_t create_embedded(const std::string& base = unique_base()) {
        return pris_internal_create(&pris, platmod, log.sink(), allocator.alloc(), nullptr, false, base.c_str());
    }

    // rfind at position 0 is a prefix test, so an entry that only starts with name, such as
    // "platmod_stop returned", is counted as well.
    size_t calls_of(const std::string& name) {
        size_t n = 0;
        for (const auto& call : fake_platmod_calls()) {
            n += call.rfind(name, 0) == 0 ? 1 : 0;
        }
        return n;
    }
};

TEST_F(instance_fixture, WrongModuleVersionIsRefusedBeforeAnyAllocation) {
    // The service expects version 58, as the logged message shows; 57 is one below it.
    fake_platmod_set_api_version(57);
    EXPECT_EQ(create_embedded(), PRIS_ERROR_INTERNAL);
    EXPECT_EQ(log.count_containing(
                  "Incompatible platmod API versions, please update module implementation ( Service=58, Module=57 )"),
              1u);
    // The version check comes before any block is taken from the allocator.
    EXPECT_EQ(allocator.counting.allocations, 0u);
    EXPECT_TRUE(pris == nullptr);
}

TEST_F(instance_fixture, UrlBaseOf63IsAcceptedAnd64Refused) {
    // A base of 63 characters is the longest accepted; one more fails before anything is
    // allocated, and the accepted one is kept whole in url_base.
    EXPECT_EQ(create_embedded(std::string(64, 'u')), PRIS_ERROR_INTERNAL);
    EXPECT_EQ(allocator.counting.allocations, 0u);
    EXPECT_EQ(create_embedded(std::string(63, 'u')), PRIS_ERROR_NO_ERROR);
    ASSERT_NE(pris, nullptr);
    EXPECT_EQ(std::string(pris->url_base), std::string(63, 'u'));
}

TEST_F(instance_fixture, MissingAllocatorFunctionAllocatesNothing) {
    // Pass 0 clears malloc_func and pass 1 clears free_func; each must fail alone, so the reason
    // is logged twice and pris stays null both times.
    for (int missing = 0; missing < 2; ++missing) {
        pris_custom_alloc_t alloc = allocator.alloc();
        if (missing == 0) {
            alloc.malloc_func = nullptr;
        } else {
            alloc.free_func = nullptr;
        }
        EXPECT_EQ(pris_internal_create(&pris, platmod, log.sink(), alloc, nullptr, false, "prp-embedded://"),
                  PRIS_ERROR_INTERNAL);
        EXPECT_TRUE(pris == nullptr);
    }
    EXPECT_EQ(log.count_containing("Failed to create PRP (reason : PRP_ERROR_INVALID_PARAMETER)"), 2u);
    EXPECT_EQ(allocator.counting.allocations, 0u);
}

TEST_F(instance_fixture, FailingModuleStartIsNotStopped) {
    fake_platmod_set_start_result(PLATMOD_ERROR_INTERNAL);
    EXPECT_EQ(create_embedded(), PRIS_ERROR_INTERNAL);
    EXPECT_EQ(log.count_containing("platmod_start with API version 58 failed"), 1u);
    // A module whose start failed is never stopped.
    EXPECT_EQ(calls_of("platmod_stop"), 0u);
    EXPECT_TRUE(pris == nullptr);
}

TEST_F(instance_fixture, NullArguments) {
    EXPECT_EQ(pris_destroy(nullptr), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pris_internal_create(nullptr, platmod, log.sink(), allocator.alloc(), nullptr, false, "x"),
              PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pris_internal_create(&pris, nullptr, log.sink(), allocator.alloc(), nullptr, false, "x"),
              PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pris_start(nullptr), PRIS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pris_stop(nullptr), PRIS_ERROR_INVALID_PARAMETER);
}

TEST_F(instance_fixture, FirstEmbeddedTurnCreatesTheDeviceAndListens) {
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    // Starting from 0 shows the call wrote -1 itself; an embedded instance gives no descriptor for
    // this name.
    int fd = 0;
    EXPECT_EQ(pris_get_fd(pris, "x_command_request", &fd, false), PRIS_ERROR_NO_ERROR);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(pris->devices == nullptr) << "the report waits for the first turn";
    // In embedded mode nothing runs between calls: the fake's first device report is taken only by
    // this turn.
    pris_embedded_manually_receive_and_process_commands(pris);
    ASSERT_NE(pris->devices, nullptr);
    EXPECT_EQ(std::string(pris->devices->device_id), FAKE_PLATMOD_DEVICE_ID);
    EXPECT_TRUE(pris->devices->server->listening);
    std::vector<std::string> urls;
    pris_enumerate_device_urls(
        pris, [](const char* url, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(url); },
        &urls);
    ASSERT_EQ(urls.size(), 1u);
    // The device URL starts with the instance's base.
    EXPECT_EQ(urls[0].rfind(pris->url_base, 0), 0u);
    char url[256] = {};
    // With one device the tracker URL is that device's URL.
    pris_retrieve_tracker_url(pris, url, sizeof url);
    EXPECT_EQ(urls[0], url);
    // Destroyed here so the single platmod_stop can be checked; the null keeps TearDown from
    // destroying it again.
    EXPECT_EQ(pris_destroy(pris), PRIS_ERROR_NO_ERROR);
    pris = nullptr;
    EXPECT_EQ(calls_of("platmod_stop"), 1u);
}

// A client of the embedded internal channels: true when its handshake ended
// with an id.
bool internal_client_connects(const char* url, transport_mode_t mode) {
    prp_test_client_t client;
    // The callback sleeps 1 ms per wait step of the handshake; only a handshake that ends with an
    // id returns no error.
    transport_error_t result = transport_client_create(
        &client.client, url, mode, HANDSHAKE_TIMEOUT_US, nullptr, nullptr, [](void*) { usleep(1000); }, nullptr,
        client.memory, sizeof client.memory, logging_setup{nullptr, nullptr, "test", nullptr});
    return result == TRANSPORT_ERROR_NO_ERROR;
}

TEST_F(instance_fixture, EmbeddedInternalChannelsServeThisProcessOnly) {
    ASSERT_EQ(create_embedded(), PRIS_ERROR_NO_ERROR);
    pris_embedded_manually_receive_and_process_commands(pris);
    ASSERT_NE(pris->devices, nullptr);
    device_t* device = pris->devices;
    struct channel_t {
        const char* url;
        transport_mode_t mode;
        client_type_t type;
    };
    const channel_t channels[] = {{device->subscription_url, TRANSPORT_MODE_PRP_SUBSCRIPTION, CLIENT_TYPE_SUBSCRIPTION},
                                  {device->timesync_url, TRANSPORT_MODE_PRP_TIMESYNC, CLIENT_TYPE_TIMESYNC}};
    for (const channel_t& channel : channels) {
        SCOPED_TRACE(channel.url);
        // The child is another process: its exit code is 1 if it was handed an id, 0 if it was
        // refused.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            _exit(internal_client_connects(channel.url, channel.mode) ? 1 : 0);
        }
        int status = 0;
        // WNOHANG polls without blocking, since in embedded mode the child's handshake is answered
        // only by these turns.
        while (waitpid(child, &status, WNOHANG) == 0) {
            pris_embedded_manually_receive_and_process_commands(pris);
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "another process was handed an id";
        pris_handle_t handle;
        // Ids 0 to 3 of this channel's client type must all be free after the refusal.
        for (int id = 0; id < 4; ++id) {
            EXPECT_FALSE(server_find_client_handle_by_id(device->server, channel.type, id, &handle));
        }

        // The slot is free again: a thread of ours connects.
        std::atomic<bool> done{false};
        bool connected = false;
        // A thread shares this process, so the same channel accepts it; done is atomic so the pump
        // loop sees it, and connected is read only after the join.
        std::thread ours([&] {
            connected = internal_client_connects(channel.url, channel.mode);
            done = true;
        });
        while (!done) {
            pris_embedded_manually_receive_and_process_commands(pris);
        }
        ours.join();
        EXPECT_TRUE(connected);
    }
}

TEST_F(instance_fixture, ServiceModeChannelsServeOtherProcesses) {
    std::string url;
    ASSERT_NO_FATAL_FAILURE(start_in_service_mode("p", url));
    std::string subscription;
    // Keeps the subscription URL of the device the walk visits; the child connects to it.
    pris_walk_devices(
        pris, device_link,
        [](device_t* device, void* user) {
            *static_cast<std::string*>(user) = device->subscription_url;
            return false;
        },
        &subscription);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The servers listen from the client thread's next turn.
        for (int attempt = 0; attempt < 2000; ++attempt) {
            if (internal_client_connects(subscription.c_str(), TRANSPORT_MODE_PRP_SUBSCRIPTION)) {
                _exit(0);
            }
            usleep(5000);
        }
        _exit(1);
    }
    int status = 0;
    // A blocking wait is enough here: the service threads serve the child, not this thread.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a local process is refused in service mode";
    // Only stopped here; TearDown destroys the instance.
    EXPECT_EQ(pris_stop(pris), PRIS_ERROR_NO_ERROR);
}

TEST_F(instance_fixture, ServiceModeThreadsStartAndStop) {
    std::string base = "qarel-prp://i" + std::to_string(getpid()) + "-";
    ASSERT_EQ(pris_internal_create(&pris, platmod, log.sink(), allocator.alloc(), nullptr, true, base.c_str()),
              PRIS_ERROR_NO_ERROR);
    ASSERT_EQ(pris_start(pris), PRIS_ERROR_NO_ERROR);
    // Waits up to about 20 s for the manager thread to log the fake's device.
    for (int i = 0; i < 20000 && log.count_containing("Device '" + std::string(FAKE_PLATMOD_DEVICE_ID) + "' added") == 0;
         ++i) {
        usleep(1000);
    }
    EXPECT_EQ(log.count_containing("Device '" + std::string(FAKE_PLATMOD_DEVICE_ID) + "' added"), 1u);
    EXPECT_EQ(pris_stop(pris), PRIS_ERROR_NO_ERROR);
    EXPECT_EQ(pris_destroy(pris), PRIS_ERROR_NO_ERROR);
    pris = nullptr;
    // After stop and destroy, each thread's start or shutdown line appears exactly once.
    for (const char* line : {"Send command thread started", "Send subscription thread shutting down",
                             "Process client thread started", "Device manager thread shutting down"}) {
        EXPECT_EQ(log.count_containing(line), 1u) << line;
    }
}

// A client's unsubscribe is inside the platform module when the instance is
// destroyed: the command thread that carries it out ends before the module
// stops, so no call runs in a module being taken apart. The held call is let
// go once destruction has stopped the manager thread (it does so before it
// joins the command threads) or has stopped the module (as it once did before
// it joined them).
TEST_F(instance_fixture, DestroyJoinsACommandThreadInTheModuleBeforeStoppingIt) {
    std::string url;
    ASSERT_NO_FATAL_FAILURE(start_in_service_mode("d", url));
    prp_client_config_t config{};
    snprintf(config.url, sizeof config.url, "%s", url.c_str());
    alignas(16) uint8_t memory[PRP_CLIENT_MIN_SIZE];
    prp_client_t* client = nullptr;
    prp_error_enum_t created = PRP_ERROR_ENUM_CONNECTION_FAILED;
    // The servers listen from the client thread's next turn.
    for (int attempt = 0; attempt < 200 && created != PRP_ERROR_ENUM_NO_ERROR; ++attempt) {
        created = prp_client_create(&client, memory, sizeof memory, &config,
                                    logging_setup{nullptr, nullptr, "test", nullptr},
                                    prp_accumulator_alloc_t{nullptr, [](void*, size_t n) { return malloc(n); },
                                                            [](void*, void* block) { free(block); }},
                                    nullptr, nullptr);
        if (created != PRP_ERROR_ENUM_NO_ERROR) usleep(10'000);
    }
    ASSERT_EQ(created, PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);

    // The fake keeps the next unsubscribe inside the module until it is released.
    fake_platmod_hold_next_call("platmod_stream_gaze_point_unsubscribe");
    std::thread unsubscribing([client] { prp_client_stream_stop(client, PRP_STREAM_ENUM_GAZE_POINT); });
    // Checked only after cleanup, so an ASSERT never returns while the threads are still running.
    const bool held = fake_platmod_wait_for_held_call();
    std::thread destroying([this] { pris_destroy(pris); });
    // Releases once the manager thread logs its shutdown or platmod_stop is recorded, or after
    // about 20 s; destruction is blocked on the command thread until then.
    for (int i = 0; i < 20000 && log.count_containing("Device manager thread shutting down") == 0 &&
                    calls_of("platmod_stop") == 0;
         ++i) {
        usleep(1000);
    }
    fake_platmod_release_held_call();
    destroying.join();
    // The destroying thread already destroyed the instance, so TearDown must not.
    pris = nullptr;
    unsubscribing.join();
    prp_client_destroy(client);
    ASSERT_TRUE(held);

    const std::vector<std::string> calls = fake_platmod_calls();
    const auto returned = std::find(calls.begin(), calls.end(), "platmod_stream_gaze_point_unsubscribe returned");
    const auto stopped = std::find(calls.begin(), calls.end(), "platmod_stop");
    ASSERT_NE(returned, calls.end());
    ASSERT_NE(stopped, calls.end());
    // The held unsubscribe must have returned before platmod_stop is recorded.
    EXPECT_LT(returned - calls.begin(), stopped - calls.begin()) << "the module stopped under a call";
}

}  // namespace
