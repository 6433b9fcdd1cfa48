// Device subscriptions of a tracker. No stream is recorded yet, so a
// connect starts nothing and tearing down only destroys the device.
#include "subscription.h"

#include "eyetracker.h"

QarelProStatus subscription_subscribe_all(QarelProEyeTracker*) { return QAREL_PRO_STATUS_OK; }

QarelProStatus subscription_destroy_context(QarelProEyeTracker* tracker) {
    if (tracker->device != nullptr) qarel_device_destroy(tracker->device);
    tracker->device = nullptr;
    return QAREL_PRO_STATUS_OK;
}

void subscription_destroy(QarelProEyeTracker*) {}
