// A device on a platform-runtime service in another process: created,
// synchronised and destroyed, as the SDK uses it.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "child_process.h"
#include "fake_prp_service.h"
#include "internal_device.h"

namespace {

TEST(DeviceInAnotherProcess, CreatedSynchronisedAndDestroyed) {
    const std::string name = fake_prp_unique_name("proc");
    child_process peer;
    // The peer runs with a clock offset of -2000000 us, which the time sync below must measure.
    ASSERT_TRUE(peer.start(FAKE_PRP_SERVICE_PATH, {"fake-prp-service", "--url", "qarel-prp://" + name, "--commands",
                                                   "22", "--clock-offset-us", "-2000000"}));
    ASSERT_EQ(peer.line_with("READY"), "READY");
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(qarel_device_create(counted.api, ("qarel-prp://" + name).c_str(), QAREL_FIELD_OF_USE_INTERACTIVE,
                                  &device),
              QAREL_ERROR_NO_ERROR);
    // channel 0, transaction 1, operation 9, command 1: the connect; then four time syncs on channel 2.
    EXPECT_EQ(peer.line_with("REQUEST 0 ").rfind("REQUEST 0 1 9 1 ", 0), 0u);
    // Four time-sync requests on channel 2, with transactions 1 to 4, each checked as a prefix of
    // the peer's logged line.
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(peer.line_with("REQUEST 2 ").rfind("REQUEST 2 " + std::to_string(i) + " 9 22 ", 0), 0u);
    // Calls the update up to 500 times until next differs from oldest.
    for (int i = 0; i < 500 && device->timesync.next == device->timesync.oldest; ++i) {
        ASSERT_EQ(qarel_update_timesync(device), QAREL_ERROR_NO_ERROR);
    }
    ASSERT_NE(device->timesync.next, device->timesync.oldest);
    // A peer offset of -2000000 us must appear as +2000000 us on the device, within one maximum
    // round trip either way.
    EXPECT_GE(device->timesync.clock_offset_us, 2'000'000 - DEVICE_TIMESYNC_MAX_ROUND_TRIP_US);
    EXPECT_LE(device->timesync.clock_offset_us, 2'000'000 + DEVICE_TIMESYNC_MAX_ROUND_TRIP_US);
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(counted.live, 1);
    peer.say("quit");
}

}  // namespace
