// The legacy-only streams' places in the gaze path, the pump and the device
// set-up. They deliver nothing yet: the legacy-only subscriptions that fill
// their slots come with the legacy-only operations.
#include "platmod_internal.h"

void platmod_legacy_deliver_gaze(platmod_t*, const tracker_gaze_data_t*) {}

void platmod_legacy_gaze_sync_port(platmod_t*, const tracker_gaze_data_t*) {}

void platmod_legacy_deliver_sync_port(platmod_t*) {}

void platmod_legacy_deliver_camera_image(platmod_t*) {}

void platmod_legacy_deliver_clean_ir(platmod_t*) {}

void platmod_legacy_restart_streams(platmod_t*) {}
