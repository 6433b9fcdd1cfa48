// The diagnostics package: an archive of the device's log files and
// diagnostic images built by the SDK, or the client library's own
// diagnostics data for devices without them; held per address between the
// two calls of the size protocol.
#pragma once

#include "qarel_pro.h"

void diagnostics_initialize();
// Releases every held package.
void diagnostics_terminate();
QarelProStatus get_diagnostics_package(QarelProEyeTracker* tracker, QarelProDiagnosticsPackage* package);
