// A property change the fake legacy device reports, through the real
// tracker client, to its subscriber at the next pump.
#include "platmod_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_api.h"
#include "fake_qtp_device.h"
#include "services_internal.h"

namespace {

// The device's notification that a calibration started.
constexpr uint32_t CALIBRATION_STARTED_OP = 1040;

void ignore_log(void*, int32_t, const char*) {}

struct device_module : ::testing::Test {
    fake_qtp_device device{{fake_qtp_unique_name("notify"), false, 0x10008}};
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;

    void SetUp() override {
        // A name nobody serves: the module runs without local services.
        services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
        ASSERT_TRUE(device.start());
        const std::string url = device.url();
        const platmod_create_config_t config{api.get(), nullptr, nullptr, nullptr, url.c_str(), "device-5",
                                             memory, PLATMOD_MEMORY_SIZE};
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        ASSERT_EQ(platmod_start(platmod, nullptr, nullptr, 0, {ignore_log, nullptr, nullptr}), PLATMOD_ERROR_NO_ERROR);
    }
    void TearDown() override {
        platmod_stop(platmod);
        platmod_destroy(platmod);
        std::free(memory);
        services_internal::set_url(nullptr);
        device.stop();
    }
};

// Subscribes to the calibration state, lets the given number of
// notification rows go by as if the subscription had lasted that long, and
// hears the device start a calibration.
void hears_a_calibration_start(fake_qtp_device& device, platmod_t* platmod, uint64_t rows_since_subscribed) {
    std::vector<platmod_bool_t> seen;
    auto keep = [](platmod_bool_t active, void* user) { static_cast<std::vector<platmod_bool_t>*>(user)->push_back(active); };
    ASSERT_EQ(platmod_property_calibration_active_subscribe(platmod, 0, keep, &seen), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(seen, std::vector<platmod_bool_t>{0});
    {
        platmod_lock data(platmod->data_mutex);
        platmod->notification_rows += rows_since_subscribed;
    }

    device.edit_device([](fake_qtp_device::device_state& d) { d.calibrating = true; });
    device.send_notification(CALIBRATION_STARTED_OP, {});
    // Pumps until the notification has come through the device link.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < 2 && std::chrono::steady_clock::now() < limit) {
        ASSERT_EQ(platmod_process(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        if (seen.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, (std::vector<platmod_bool_t>{0, 1}));

    // The device's status lists the calibration state: the cache follows.
    platmod_bool_t active = -1;
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 1);
}

TEST_F(device_module, ACalibrationTheDeviceStartsArrivesAtTheNextPump) { hears_a_calibration_start(device, platmod, 0); }

// A subscription may last for ever: one that has seen more than 2^31 rows go
// by still hears its changes.
TEST_F(device_module, ASubscriptionThatOutlastsTwoToThe31RowsStillHearsItsChanges) {
    hears_a_calibration_start(device, platmod, (1ull << 31) + 1);
}

}  // namespace
