// Calibration, a custom command and the legacy-only streams against the
// fake legacy device, through the real tracker client.
#include "platmod_internal.h"
#include "platmod_qtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_api.h"
#include "fake_qtp_device.h"
#include "services_internal.h"

namespace {

void ignore_log(void*, int32_t, const char*) {}

void keep(const void* data, size_t size, void* user_data) {
    auto* blob = static_cast<std::vector<uint8_t>*>(user_data);
    blob->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}

struct device_qtp : ::testing::Test {
    fake_qtp_device device{{fake_qtp_unique_name("qtp"), false, 0x10008}};
    test_api api;
    void* memory = std::aligned_alloc(16, PLATMOD_MEMORY_SIZE);
    platmod_t* platmod = nullptr;

    void SetUp() override {
        // A name nobody serves: the module runs without local services.
        services_internal::set_url(("qarel-oxsp://" + fake_qtp_unique_name("no-services")).c_str());
        ASSERT_TRUE(device.start());
        const std::string url = device.url();
        const platmod_create_config_t config{api.get(),
                                             nullptr,
                                             [](void*, size_t size) { return std::malloc(size); },
                                             [](void*, void* block) { std::free(block); },
                                             url.c_str(),
                                             "device-24",
                                             memory,
                                             PLATMOD_MEMORY_SIZE};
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
    // Pumps until done() holds or the device has had ample time.
    bool pump_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            if (platmod_process(platmod, 0) != PLATMOD_ERROR_NO_ERROR) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

TEST_F(device_qtp, ACalibrationFromStartToStop) {
    ASSERT_EQ(platmod_command_calibration_start(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    platmod_bool_t active = 0;
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 1);
    // The device refuses a second start.
    EXPECT_EQ(platmod_command_calibration_start(platmod, 0), PLATMOD_ERROR_CALIBRATION_IN_PROGRESS);

    ASSERT_EQ(platmod_command_calibration_collect_data_2d(platmod, 0, 0.1f, 0.1f), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_command_calibration_collect_data_2d(platmod, 0, 0.9f, 0.9f), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_command_calibration_discard_data_2d(platmod, 0, 0.9f, 0.9f), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_command_calibration_compute_and_apply(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    std::vector<uint8_t> computed;
    ASSERT_EQ(platmod_command_calibration_retrieve(platmod, 0, keep, &computed), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(computed, device.device_snapshot().calibration_data);
    EXPECT_FALSE(computed.empty());

    // A blob larger than one default packet, both ways.
    std::vector<uint8_t> large(12'345);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 31 + 7);
    device.edit_device([&](fake_qtp_device::device_state& d) { d.calibration_data = large; });
    std::vector<uint8_t> retrieved;
    ASSERT_EQ(platmod_command_calibration_retrieve(platmod, 0, keep, &retrieved), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(retrieved, large);
    retrieved[0] ^= 0xff;
    retrieved.push_back(0x42);
    ASSERT_EQ(platmod_command_calibration_apply(platmod, 0, retrieved.data(), retrieved.size()),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(device.device_snapshot().calibration_data, retrieved);

    ASSERT_EQ(platmod_command_calibration_stop(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_property_calibration_active_get(platmod, 0, &active), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(active, 0);
    // Points outside a calibration are out of order on the device.
    EXPECT_EQ(platmod_command_calibration_collect_data_2d(platmod, 0, 0.5f, 0.5f),
              PLATMOD_ERROR_CALIBRATION_NOT_STARTED);
}

TEST_F(device_qtp, ACustomCommandRoundTrip) {
    const std::vector<uint8_t> command{0x10, 0x00, 0xff, 0x7f, 0x01};
    std::vector<uint8_t> reply;
    ASSERT_EQ(platmod_command_custom_command(platmod, 0, 0, command.data(), command.size(), keep, &reply),
              PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(reply, command);  // the fake device echoes

    device.set_clock_us(5'000'000);
    int64_t device_time = 0;
    ASSERT_EQ(platmod_command_timestamp_get(platmod, 0, &device_time), PLATMOD_ERROR_NO_ERROR);
    EXPECT_GE(device_time, 5'000'000);
}

TEST_F(device_qtp, RawGazeAndImagesStillComeAfterAReconnection) {
    std::vector<qarel_gaze_raw_t> raw;
    std::vector<qarel_image_t> images;
    ASSERT_EQ(platmod_qtp_gaze_raw_subscribe(
                  platmod, [](const qarel_gaze_raw_t* g, void* user) {
                      static_cast<std::vector<qarel_gaze_raw_t>*>(user)->push_back(*g);
                  },
                  &raw),
              QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_image_subscribe(
                  platmod, [](const qarel_image_t* i, void* user) {
                      static_cast<std::vector<qarel_image_t>*>(user)->push_back(*i);
                  },
                  &images),
              QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, true));
    ASSERT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_IMAGE, true));
    device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 200);
    device.set_stream_rate(FAKE_QTP_STREAM_IMAGE, 50);
    ASSERT_TRUE(pump_until([&] { return raw.size() >= 3 && images.size() >= 2; }));
    EXPECT_EQ(images.back().spare_bits_per_pixel,
              images.back().width * images.back().height == 0
                  ? 0
                  : static_cast<int32_t>(16 * 8 / (images.back().width * images.back().height)) -
                        static_cast<int32_t>(images.back().bits_per_pixel));

    auto starts = [&] {
        size_t n = 0;
        for (const fake_qtp_request& r : device.requests()) n += r.op_code == 1220 ? 1 : 0;
        return n;
    };
    const size_t starts_before = starts();
    ASSERT_EQ(platmod_reconnect(platmod), PLATMOD_ERROR_NO_ERROR);
    // The set-up started both streams again on the new connection.
    EXPECT_EQ(starts(), starts_before + 2);
    raw.clear();
    images.clear();
    ASSERT_TRUE(pump_until([&] { return raw.size() >= 3 && images.size() >= 2; }));
    EXPECT_TRUE(device.stream_running(FAKE_QTP_STREAM_GAZE));
    EXPECT_TRUE(device.stream_running(FAKE_QTP_STREAM_IMAGE));

    ASSERT_EQ(platmod_qtp_gaze_raw_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(platmod_qtp_image_unsubscribe(platmod), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_GAZE, false));
    EXPECT_TRUE(device.wait_for_stream(FAKE_QTP_STREAM_IMAGE, false));
}

}  // namespace
