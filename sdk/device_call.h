// One device step on a tracker's task thread, written as a lambda: the
// settings and calibration operations each read as their own few lines.
#pragma once

#include "eyetracker.h"
#include "qarel_pro_internal.h"

// Runs step(tracker, device) on the tracker's task thread once the tracker
// is connected, and waits for its status.
template <typename Step>
QarelProStatus eyetracker_call_step(QarelProEyeTracker* tracker, Step step) {
    auto trampoline = [](QarelProEyeTracker* t, qarel_device_t** device, void* user_data) -> QarelProStatus {
        return (*static_cast<Step*>(user_data))(t, *device);
    };
    return eyetracker_call(tracker, trampoline, &step, 1);
}

// Delivered later on the execution context, stamped with the system clock now.
inline void raise_tracker_notification(QarelProEyeTracker* tracker, QarelProNotification notification) {
    qarel_pro_get_system_time_stamp(&notification.system_time_stamp);
    report_notification(tracker, notification);
}
