// Switching the device's streams on and off. The tracker keeps no record of
// what runs: every call sends its request and the device's answer decides.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

namespace {

// The protocol stream types the builders take; not the tracker's stream ids.
enum protocol_stream_t : uint32_t {
    GAZE = 1,
    IMAGE = 2,
    CLEAN_IR = 3,
    PRESENCE = 5,
    WEARABLE = 6,
    CUSTOM = 8,
    DIAGNOSTICS_IMAGE = 9,
    DIGITAL_SYNCPORT = 10,
    IMAGE_COLLECTION = 11,
};

// The exchange reports its own failures; these operations add none.
tracker_error_t subscribe(tracker_t* tracker, tracker_site_t site, protocol_stream_t stream) {
    // An empty column list: the device sends every column it has.
    return tracker_run_operation(
        tracker, site, {.op_code = 1220, .report_failed_exchange = false}, {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_xds_subscribe(id, stream, nullptr, 0, buffer, size);
        },
        tracker_take_nothing);
}

tracker_error_t unsubscribe(tracker_t* tracker, tracker_site_t site, protocol_stream_t stream) {
    return tracker_run_operation(
        tracker, site, {.op_code = 1230, .report_failed_exchange = false}, {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_xds_unsubscribe(id, stream, buffer, size);
        },
        tracker_take_nothing);
}

}  // namespace

tracker_error_t tracker_gaze_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, GAZE);
}
tracker_error_t tracker_gaze_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, GAZE);
}
tracker_error_t tracker_image_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, IMAGE);
}
tracker_error_t tracker_image_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, IMAGE);
}
tracker_error_t tracker_clean_ir_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, CLEAN_IR);
}
tracker_error_t tracker_clean_ir_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, CLEAN_IR);
}
tracker_error_t tracker_presence_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, PRESENCE);
}
tracker_error_t tracker_presence_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, PRESENCE);
}
tracker_error_t tracker_wearable_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, WEARABLE);
}
tracker_error_t tracker_wearable_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, WEARABLE);
}
tracker_error_t tracker_custom_stream_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, CUSTOM);
}
tracker_error_t tracker_custom_stream_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, CUSTOM);
}
tracker_error_t tracker_diagnostics_image_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, DIAGNOSTICS_IMAGE);
}
tracker_error_t tracker_diagnostics_image_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, DIAGNOSTICS_IMAGE);
}
tracker_error_t tracker_digital_syncport_data_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, DIGITAL_SYNCPORT);
}
tracker_error_t tracker_digital_syncport_data_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, DIGITAL_SYNCPORT);
}
tracker_error_t tracker_image_collection_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, IMAGE_COLLECTION);
}
tracker_error_t tracker_image_collection_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, IMAGE_COLLECTION);
}
