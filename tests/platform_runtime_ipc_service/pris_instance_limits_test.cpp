// The embedded instance at its limits: the wait list's fourteen listening
// devices, and a command turn with nothing to serve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "device.h"
#include "fake_platmod.h"
#include "module.h"
#include "server_fixtures.h"

namespace {

struct instance_limits : ::testing::Test {
    pris_recorder_t log;
    refusing_allocator_t allocator;
    std::vector<uint8_t> platmod_memory = std::vector<uint8_t>(1 << 16);
    platmod_t* platmod = nullptr;
    pris_t* pris = nullptr;

    void SetUp() override {
        fake_platmod_reset();
        platmod_create_config_t config{};
        config.memory = platmod_memory.data();
        config.memory_size = platmod_memory.size();
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        const std::string base = "prp-embedded://limits-" + std::to_string(getpid()) + "-";
        ASSERT_EQ(pris_internal_create(&pris, platmod, log.sink(), allocator.alloc(), nullptr, false, base.c_str()),
                  PRIS_ERROR_NO_ERROR);
    }
    void TearDown() override {
        EXPECT_EQ(pris_destroy(pris), PRIS_ERROR_NO_ERROR);
        EXPECT_EQ(allocator.live(), 0u) << "a block was not given back";
    }
};

TEST_F(instance_limits, AFifteenthDeviceIsLoggedAndNotListenedOn) {
    // The start reported one device; fourteen more fill the module's ring.
    for (int i = 1; i < 15; ++i) {
        platmod_device_list_changed_data_t report{};
        fake_platmod_build_report(FAKE_PLATMOD_PROFILE_LEGACY, &report);
        snprintf(report.device_id, sizeof report.device_id, "extra-%02d", i);
        ASSERT_TRUE(fake_platmod_push_report(static_cast<platmod_device_handle_t>(i), report));
    }
    pris_embedded_manually_receive_and_process_commands(pris);
    int listening = 0;
    std::vector<std::string> silent;
    for (device_t* device = pris->devices; device != nullptr; device = device->link.next) {
        if (device->server->listening) {
            ++listening;
        } else {
            silent.push_back(device->device_id);
        }
    }
    EXPECT_EQ(listening, PRIS_MAX_LISTENING_DEVICES);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(log.count_containing("Too many devices, device '" + silent[0] + "' is not listened on"), 1u);
}

TEST_F(instance_limits, AnIdleCommandTurnWaitsItsWholeTimeOut) {
    pris_embedded_manually_receive_and_process_commands(pris);
    ASSERT_NE(pris->devices, nullptr);
    ASSERT_TRUE(fake_platmod_push_removed());
    // The removal raises the wake signal: this turn applies it and ends early.
    pris_embedded_manually_receive_and_process_commands(pris);
    ASSERT_FALSE(pris->devices->server->listening);
    // Nothing listens and nothing wakes the turn: only the time-out ends it.
    // A wait may run long under load, never short, so only the lower bound is checked.
    const auto start = std::chrono::steady_clock::now();
    pris_embedded_manually_receive_and_process_commands(pris);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(waited).count(),
              static_cast<int64_t>(PRIS_INCOMING_WAIT_US));
}

}  // namespace
