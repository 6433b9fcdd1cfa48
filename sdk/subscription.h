// The tracker's stream subscriptions as the tracker records see them.
#pragma once

#include "qarel.h"
#include "qarel_pro.h"

struct QarelProEyeTracker;

// After a (re)connect on the task thread: starts every recorded subscription.
QarelProStatus subscription_subscribe_all(QarelProEyeTracker* tracker);
// From the connection check on the task thread, once it found the device
// answering on the connection it had: asks again every item the device
// refused on it, and every part of an item it refused. Nothing is asked
// while nothing is refused.
void subscription_retry_refused(QarelProEyeTracker* tracker);
// On the task thread: stops every subscription and destroys the device.
QarelProStatus subscription_destroy_context(QarelProEyeTracker* tracker);
// On the task thread: the device goes to the caller to destroy, or to
// whoever it is lent to, and may still be in a request. Every subscription
// is marked stopped without a request to it and the pump stops; the record
// holds no device after. NULL when it held none.
qarel_device_t* subscription_give_up_device(QarelProEyeTracker* tracker);
// Frees the tracker's subscription records.
void subscription_destroy(QarelProEyeTracker* tracker);
