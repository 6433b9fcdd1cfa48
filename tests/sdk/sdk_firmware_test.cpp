// Firmware comparison and upgrade through copies of the stand-in library in
// temporary directories: where the library is looked for, every variant
// that lacks an entry point, the refused models, the version and code
// tables, and that the library is unloaded after every call.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "eyetracker.h"
#include "firmware_upgrade.h"
#include "sdk_firmware_fixture.h"

namespace {

// Set only in the child that BareNameThroughSearchPath starts. Its value is the library copy's
// directory, and its presence lets FirmwareChild.DISABLED_BareName run instead of skipping.
constexpr const char* CHILD_DIRECTORY_VARIABLE = "SDK_FIRMWARE_TEST_CHILD";

// Passes the package's bytes and length without a terminator. A null directory is accepted; it
// makes the SDK load the bare file name.
QarelProStatus check(QarelProEyeTracker* tracker, const std::string& package, QarelProFirmwareCompatibility* result,
                     const char* directory) {
    return qarel_pro_check_firmware_package_compatibility(tracker, package.data(), package.size(), result, directory);
}

// compare_versions is expected to compare dot-separated parts as numbers. For example, "1.10.0" is
// newer than "1.2.3" because 10 > 2, and "1.02.0" equals "1.2.0". Different part counts, such as
// "1.2" against "1.2.0", are not comparable, and identical texts count as the same even when they
// are not numbers.
TEST(FirmwareVersions, Compare) {
    const struct {
        const char* tracker;
        const char* package;
        int expected;
    } cases[] = {
        {"1.2.3", "1.10.0", QAREL_PRO_FIRMWARE_PACKAGE_NEWER},
        {"2.0.0", "1.9.9", QAREL_PRO_FIRMWARE_PACKAGE_OLDER},
        {"1.2", "1.2.0", QAREL_PRO_FIRMWARE_NOT_COMPARABLE},
        {"1.2.0", "1.2.0", QAREL_PRO_FIRMWARE_SAME_VERSION},
        {"1.02.0", "1.2.0", QAREL_PRO_FIRMWARE_SAME_VERSION},
        {"1.2.4", "1.2.3", QAREL_PRO_FIRMWARE_PACKAGE_OLDER},
        {"abc", "abc", QAREL_PRO_FIRMWARE_SAME_VERSION},
        {"abc", "1.2.3", QAREL_PRO_FIRMWARE_NOT_COMPARABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tracker) + " against " + c.package);
        EXPECT_EQ(compare_versions(c.tracker, c.package), c.expected);
    }
}

TEST(FirmwareCodes, Convert) {
    // Code 0 is success. Codes 1 to 11 map onto consecutive statuses starting at 400, so code 1
    // gives 400 and code 11 gives 410.
    EXPECT_EQ(convert_fwupgrade_error_code(0), QAREL_PRO_STATUS_OK);
    for (int code = 1; code <= 11; ++code) {
        EXPECT_EQ(convert_fwupgrade_error_code(code), 399 + code) << code;
    }
    // Just past the table (12) and below it (-1), the conversion falls back to the internal status
    // and prints the code on standard output, which is captured here to check the exact line.
    for (int code : {12, -1}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(convert_fwupgrade_error_code(code), QAREL_PRO_STATUS_FWUPGRADE_INTERNAL);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "unknown code in convert_fwupgrade_error_code: " + std::to_string(code) + "\n");
    }
}

TEST(FirmwareCallPattern, ArgumentsChecked) {
    QarelProFirmwareCompatibility result{};
    const char package[] = "p";
    // This is a non-null, aligned pointer that no SDK call produced. With no session, both calls
    // must answer NOT_INITIALIZED, so that check comes before the tracker is used.
    auto* stale = reinterpret_cast<QarelProEyeTracker*>(alignof(QarelProEyeTracker));
    EXPECT_EQ(qarel_pro_upgrade_firmware(stale, package, 1, nullptr), QAREL_PRO_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(qarel_pro_check_firmware_package_compatibility(stale, package, 1, &result, nullptr),
              QAREL_PRO_STATUS_NOT_INITIALIZED);
    sdk_session session;
    // A cache entry for an address no device serves is enough here, because each call rejects bad
    // arguments before reaching a device. A null tracker, null package, zero size or null result
    // each gives INVALID_PARAMETER, while a null directory is accepted.
    QarelProEyeTracker* tracker = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-fw-nobody");
    EXPECT_EQ(qarel_pro_upgrade_firmware(nullptr, package, 1, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_upgrade_firmware(tracker, nullptr, 1, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_upgrade_firmware(tracker, package, 0, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_check_firmware_package_compatibility(nullptr, package, 1, &result, nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_check_firmware_package_compatibility(tracker, nullptr, 1, &result, nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_check_firmware_package_compatibility(tracker, package, 0, &result, nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_pro_check_firmware_package_compatibility(tracker, package, 1, nullptr, nullptr),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
}

TEST(FirmwareCompatibility, DirectoryWithSlashComparesAndLogsAtSource2) {
    // One connection and one library copy serve every case. The last two cases show that a
    // differing first or second identifier makes the package incompatible and leaves the
    // comparison NOT_COMPARABLE, even when the versions could be ordered.
    library_copy library(FWUPGRADE_FULL);
    connected_tracker connected("FW-1000");
    ASSERT_NE(connected.tracker, nullptr);
    const struct {
        const char* tracker_version;
        std::string package;
        int compatible;
        int comparison;
    } cases[] = {
        {"1.2.3", package_text("FW-ID-1", "FW-ID-2", "1.10.0", 0), 1, QAREL_PRO_FIRMWARE_PACKAGE_NEWER},
        {"2.0.0", package_text("FW-ID-1", "FW-ID-2", "1.9.9", 0), 1, QAREL_PRO_FIRMWARE_PACKAGE_OLDER},
        {"1.2", package_text("FW-ID-1", "FW-ID-2", "1.2.0", 0), 1, QAREL_PRO_FIRMWARE_NOT_COMPARABLE},
        {"1.2.0", package_text("FW-ID-1", "FW-ID-2", "1.2.0", 0), 1, QAREL_PRO_FIRMWARE_SAME_VERSION},
        {"1.2.3", package_text("FW-ID-1", "OTHER", "1.10.0", 0), 0, QAREL_PRO_FIRMWARE_NOT_COMPARABLE},
        {"1.2.3", package_text("OTHER", "FW-ID-2", "1.2.3", 0), 0, QAREL_PRO_FIRMWARE_NOT_COMPARABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        library.set_tracker("FW-ID-1", "FW-ID-2", c.tracker_version);
        QarelProFirmwareCompatibility result{};
        EXPECT_EQ(check(connected.tracker, c.package, &result, library.slash().c_str()), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(result.compatible, c.compatible);
        EXPECT_EQ(result.version_comparison, c.comparison);
        EXPECT_STREQ(result.current_firmware_version, c.tracker_version);
        // RTLD_NOLOAD inside loaded() finds no handle, so the library was closed before the call
        // returned.
        EXPECT_FALSE(library.loaded());
    }
    std::string line = "fwupgrade stand-in: tracker metadata of " + connected.device.url();
    ASSERT_TRUE(log_recorder::wait_for(line, std::size(cases)));
    for (const recorded_line& recorded : log_recorder::lines()) {
        if (recorded.text.find("fwupgrade stand-in") == std::string::npos) continue;
        EXPECT_EQ(recorded.source, QAREL_PRO_LOG_SOURCE_FIRMWARE_UPGRADE);
        EXPECT_EQ(recorded.level, QAREL_PRO_LOG_LEVEL_INFORMATION);
    }
}

// Without a final "/" the file name is appended to the directory text's last
// component as it stands.
TEST(FirmwareCompatibility, DirectoryWithoutSlashIsAPrefix) {
    library_copy library(FWUPGRADE_FULL, "vendor-");
    connected_tracker connected("FW-1001");
    ASSERT_NE(connected.tracker, nullptr);
    QarelProFirmwareCompatibility result{};
    // For a directory "/tmp/sdk-firmware-XXXXXX/" this gives ".../vendor-", and appending the
    // library name yields the file the copy was made under. Version 1.2.4 against the default
    // 1.2.3 is newer.
    std::string prefix = library.slash() + "vendor-";
    std::string package = package_text("FW-ID-1", "FW-ID-2", "1.2.4", 0);
    EXPECT_EQ(check(connected.tracker, package, &result, prefix.c_str()), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(result.version_comparison, QAREL_PRO_FIRMWARE_PACKAGE_NEWER);
    EXPECT_STREQ(result.package_firmware_version, "1.2.4");
    // The plain directory names a file that is not there.
    EXPECT_EQ(check(connected.tracker, package, &result, library.slash().c_str()),
              QAREL_PRO_STATUS_INVALID_OPERATION);
    EXPECT_FALSE(library.loaded());
}

TEST(FirmwareCompatibility, MissingLibraryAndMissingEntryPoints) {
    connected_tracker connected("FW-1002");
    ASSERT_NE(connected.tracker, nullptr);
    std::string package = package_text("FW-ID-1", "FW-ID-2", "1.2.4", 0);
    QarelProFirmwareCompatibility result{};
    // This is an empty directory with its slash. The library file is absent, so both calls give
    // INVALID_OPERATION.
    std::string nowhere = make_temporary_directory() + "/";
    EXPECT_EQ(check(connected.tracker, package, &result, nowhere.c_str()), QAREL_PRO_STATUS_INVALID_OPERATION);
    EXPECT_EQ(qarel_pro_upgrade_firmware(connected.tracker, package.data(), package.size(), nowhere.c_str()),
              QAREL_PRO_STATUS_INVALID_OPERATION);
    fs::remove(nowhere);
    const struct {
        const char* variant;
        QarelProStatus compatibility;
        QarelProStatus upgrade;
    } cases[] = {
        {FWUPGRADE_NO_UPGRADE, QAREL_PRO_STATUS_OK, QAREL_PRO_STATUS_FATAL_ERROR},
        {FWUPGRADE_NO_TRACKER_METADATA, QAREL_PRO_STATUS_FATAL_ERROR, QAREL_PRO_STATUS_FATAL_ERROR},
        {FWUPGRADE_NO_PACKAGE_METADATA, QAREL_PRO_STATUS_FATAL_ERROR, QAREL_PRO_STATUS_FATAL_ERROR},
    };
    // Each variant lacks one entry point. Without the upgrade entry, the check still succeeds and
    // only the upgrade fails; without either metadata entry, both calls fail. Each call must
    // unload the library, and the unchanged tracker.txt shows no upgrade wrote to it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        library_copy library(c.variant);
        EXPECT_EQ(check(connected.tracker, package, &result, library.slash().c_str()), c.compatibility);
        EXPECT_FALSE(library.loaded());
        EXPECT_EQ(qarel_pro_upgrade_firmware(connected.tracker, package.data(), package.size(),
                                             library.slash().c_str()),
                  c.upgrade);
        EXPECT_FALSE(library.loaded());
        EXPECT_EQ(library.tracker_text(), package_text("FW-ID-1", "FW-ID-2", "1.2.3", 0));
    }
}

// The library's texts are terminated at byte 511 whatever it wrote; a
// failing context comes back converted.
TEST(FirmwareCompatibility, LongTextsAndLibraryCodes) {
    library_copy library(FWUPGRADE_FULL);
    connected_tracker connected("FW-1003");
    ASSERT_NE(connected.tracker, nullptr);
    QarelProFirmwareCompatibility result{};
    // 600 characters go in, but the result field holds 511 and a terminator. Against tracker
    // version 1.2.3, the long text is not comparable.
    std::string long_version(600, '7');
    EXPECT_EQ(check(connected.tracker, package_text("FW-ID-1", "FW-ID-2", long_version, 0), &result,
                    library.slash().c_str()),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(std::string(result.package_firmware_version), std::string(511, '7'));
    EXPECT_EQ(result.version_comparison, QAREL_PRO_FIRMWARE_NOT_COMPARABLE);
    library.set_tracker("FW-ID-1", "FW-ID-2", "1.2.3", 3);
    EXPECT_EQ(check(connected.tracker, package_text("FW-ID-1", "FW-ID-2", "1.2.4", 0), &result,
                    library.slash().c_str()),
              QAREL_PRO_STATUS_FWUPGRADE_UNKNOWN_FIRMWARE_VERSION);
    // A one-line package gets the same status, so the context fails before the package is parsed.
    // Once code 0 is restored, that package gives PARSE_RESPONSE.
    EXPECT_EQ(check(connected.tracker, "one line only", &result, library.slash().c_str()),
              QAREL_PRO_STATUS_FWUPGRADE_UNKNOWN_FIRMWARE_VERSION);
    library.set_tracker("FW-ID-1", "FW-ID-2", "1.2.3");
    EXPECT_EQ(check(connected.tracker, "one line only", &result, library.slash().c_str()),
              QAREL_PRO_STATUS_FWUPGRADE_PARSE_RESPONSE);
    EXPECT_FALSE(library.loaded());
}

// Refused before anything is loaded: the directory holds no library, which
// would otherwise give 11.
TEST(FirmwareModels, RefusedSerialPrefixes) {
    // Serials starting with MK550, MK510 or OKTOC are refused by both calls with NOT_SUPPORTED,
    // even though /nonexistent/ holds no library, so the model check comes before any load.
    for (const char* serial : {"MK550-0001", "MK510-0001", "OKTOC-1"}) {
        SCOPED_TRACE(serial);
        connected_tracker connected(serial);
        ASSERT_NE(connected.tracker, nullptr);
        QarelProFirmwareCompatibility result{};
        std::string package = package_text("FW-ID-1", "FW-ID-2", "1.2.4", 0);
        EXPECT_EQ(check(connected.tracker, package, &result, "/nonexistent/"),
                  QAREL_PRO_STATUS_FWUPGRADE_NOT_SUPPORTED);
        EXPECT_EQ(qarel_pro_upgrade_firmware(connected.tracker, package.data(), package.size(), "/nonexistent/"),
                  QAREL_PRO_STATUS_FWUPGRADE_NOT_SUPPORTED);
    }
    // MK5 is not a refused prefix, so the call goes on to look for the library and fails with
    // INVALID_OPERATION.
    connected_tracker allowed("MK5-0001");
    ASSERT_NE(allowed.tracker, nullptr);
    QarelProFirmwareCompatibility result{};
    EXPECT_EQ(check(allowed.tracker, "x", &result, "/nonexistent/"), QAREL_PRO_STATUS_INVALID_OPERATION);
}

// The bare file name goes through the loader's search path, which a process
// takes from LD_LIBRARY_PATH when it starts: the check runs in a child.
TEST(FirmwareCompatibility, BareNameThroughSearchPath) {
    library_copy library(FWUPGRADE_FULL);
    library.set_tracker("FW-ID-1", "FW-ID-2", "3.0.0");
    // The child sets LD_LIBRARY_PATH and then re-executes this binary, because the loader reads
    // that variable only at start-up. The filter and flag run just the disabled child test. If
    // execl returns, _exit(127) ends the child without running this test's remaining code.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("LD_LIBRARY_PATH", library.directory.c_str(), 1);
        setenv(CHILD_DIRECTORY_VARIABLE, library.directory.c_str(), 1);
        execl("/proc/self/exe", "sdk_firmware_test", "--gtest_also_run_disabled_tests",
              "--gtest_filter=FirmwareChild.DISABLED_BareName", nullptr);
        _exit(127);
    }
    int status = 0;
    // The child's exit status is its test run's result; zero means the child test did not fail.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run only as the child of BareNameThroughSearchPath.
TEST(FirmwareChild, DISABLED_BareName) {
    // Without the variable the library is not on the search path, for example when disabled tests
    // are run directly, so the test skips.
    if (getenv(CHILD_DIRECTORY_VARIABLE) == nullptr) GTEST_SKIP() << "run by FirmwareCompatibility.BareNameThroughSearchPath";
    connected_tracker connected("FW-1004");
    ASSERT_NE(connected.tracker, nullptr);
    QarelProFirmwareCompatibility result{};
    // The null directory means the library is found only through LD_LIBRARY_PATH. Version 2.9.9
    // against the tracker's 3.0.0 is older.
    EXPECT_EQ(check(connected.tracker, package_text("FW-ID-1", "FW-ID-2", "2.9.9", 0), &result, nullptr),
              QAREL_PRO_STATUS_OK);
    EXPECT_STREQ(result.current_firmware_version, "3.0.0");
    EXPECT_EQ(result.version_comparison, QAREL_PRO_FIRMWARE_PACKAGE_OLDER);
    // With RTLD_NOLOAD, dlopen returns null when the library is not loaded, showing that the SDK
    // closed it after the check.
    EXPECT_FALSE(dlopen(LIBRARY, RTLD_NOW | RTLD_NOLOAD));
}

}  // namespace
