// Device notifications: the cached device state they change and the
// property subscribers they reach.
#include "platmod_internal.h"

void platmod_notification_cache(platmod_t*, const tracker_notification_t*) {}

void platmod_notification_deliver(platmod_t*, const tracker_notification_t*) {}
