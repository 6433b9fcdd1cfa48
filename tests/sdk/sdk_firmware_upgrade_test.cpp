// Firmware upgrades of a connected tracker through the stand-in library:
// each holds the tracker's task thread for its fixed pauses (4 s, 7 s with
// the probe that waits for the tracker to come back).
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sdk_firmware_fixture.h"

namespace {

// This process's only: SDKs of other processes that browse local sockets
// connect to the fake device too.
size_t connects(fake_device& device) {
    size_t n = 0;
    for (const fake_prp_request& r : device.service->requests()) {
        n += r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector == PRP_COMMAND_ENUM_DEVICE_CONNECT &&
             r.process_id == static_cast<uint32_t>(getpid());
    }
    return n;
}

QarelProStatus upgrade(QarelProEyeTracker* tracker, const std::string& package, const std::string& directory) {
    return qarel_pro_upgrade_firmware(tracker, package.data(), package.size(), directory.c_str());
}

// The probe connects once more after the upgrade; the library wrote the new
// version where the tracker's metadata lives.
TEST(FirmwareUpgrade, CompatiblePackageUpgradesAndProbes) {
    library_copy library(FWUPGRADE_FULL);
    connected_tracker connected("FW-2000");
    ASSERT_NE(connected.tracker, nullptr);
    size_t before = connects(connected.device);
    EXPECT_EQ(upgrade(connected.tracker, package_text("FW-ID-1", "FW-ID-2", "1.3.0", 0), library.slash()),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(connects(connected.device), before + 1);
    EXPECT_EQ(library.tracker_text(), package_text("FW-ID-1", "FW-ID-2", "1.3.0", 0));
    EXPECT_FALSE(library.loaded());
    EXPECT_TRUE(log_recorder::wait_for("fwupgrade stand-in: upgrade of " + connected.device.url()));
}

// A mismatch never reaches the library's upgrade; a failing upgrade returns
// its converted code without probing.
TEST(FirmwareUpgrade, MismatchAndLibraryFailure) {
    library_copy library(FWUPGRADE_FULL);
    connected_tracker connected("FW-2001");
    ASSERT_NE(connected.tracker, nullptr);
    size_t before = connects(connected.device);
    EXPECT_EQ(upgrade(connected.tracker, package_text("OTHER", "FW-ID-2", "1.3.0", 0), library.slash()),
              QAREL_PRO_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH);
    EXPECT_EQ(upgrade(connected.tracker, package_text("FW-ID-1", "FW-ID-2", "1.1.0", 11), library.slash()),
              QAREL_PRO_STATUS_FWUPGRADE_DOWNGRADE_NOT_SUPPORTED);
    EXPECT_EQ(connects(connected.device), before);
    EXPECT_EQ(library.tracker_text(), package_text("FW-ID-1", "FW-ID-2", "1.2.3", 0));
    EXPECT_FALSE(library.loaded());
    ASSERT_TRUE(log_recorder::wait_for("fwupgrade stand-in: context destroyed for", 2));
    EXPECT_EQ(log_recorder::count("fwupgrade stand-in: upgrade of"), 1u);
}

}  // namespace
