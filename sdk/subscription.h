// The tracker's stream subscriptions as the tracker records see them.
#pragma once

#include "qarel_pro.h"

struct QarelProEyeTracker;

// After a (re)connect on the task thread: starts every recorded subscription.
QarelProStatus subscription_subscribe_all(QarelProEyeTracker* tracker);
// On the task thread: stops every subscription and destroys the device.
QarelProStatus subscription_destroy_context(QarelProEyeTracker* tracker);
// Frees the tracker's subscription records.
void subscription_destroy(QarelProEyeTracker* tracker);
