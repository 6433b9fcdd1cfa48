// Firmware upgrade and package comparison through the run-time loaded
// firmware-upgrade library, with the SDK's refusal list, version comparison
// and the wait for the tracker to come back.
#pragma once

#include <cstddef>

#include "qarel_pro.h"

QarelProStatus firmware_upgrade_do_upgrade(QarelProEyeTracker* tracker, const void* package, size_t package_size,
                                           const char* library_directory);
QarelProStatus firmware_upgrade_check_package_compatibility(QarelProEyeTracker* tracker, const void* package,
                                                            size_t package_size,
                                                            QarelProFirmwareCompatibility* result,
                                                            const char* library_directory);

// 0 package newer, 1 package older, 2 same, 3 not comparable.
int compare_versions(const char* tracker_version, const char* package_version);
// Library codes 0 and 1..11 to 0 and 400..410; any other code writes a line
// to standard output and gives 400.
QarelProStatus convert_fwupgrade_error_code(int code);
