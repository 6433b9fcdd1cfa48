// Switching the device's streams on and off. The tracker keeps no record of
// what runs: every call sends its request and the device's answer decides.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

namespace {

// The exchange reports its own failures; these operations add none.
tracker_error_t subscribe(tracker_t* tracker, tracker_site_t site,
                          tracker_protocol_stream_t stream) {
    // An empty column list: the device sends every column it has.
    return tracker_run_operation(
        tracker, site, {.op_code = 1220, .report_failed_exchange = false}, {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            // The nullptr and 0 are the column pointer and its count. Passing a list would narrow
            // what the device sends.
            return qtp_xds_subscribe(id, stream, nullptr, 0, buffer, size);
        },
        tracker_take_nothing);
}

// Uses the same exchange shape as subscribe, with its own operation code and no column list.
// Stopping a stream the device is not sending still goes out as a request.
tracker_error_t unsubscribe(tracker_t* tracker, tracker_site_t site,
                            tracker_protocol_stream_t stream) {
    return tracker_run_operation(
        tracker, site, {.op_code = 1230, .report_failed_exchange = false}, {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_xds_unsubscribe(id, stream, buffer, size);
        },
        tracker_take_nothing);
}

}  // namespace

// Each start and stop pair names the same stream constant. A caller that changes one of the two
// must change the other, or stop would end a different stream than start began.
tracker_error_t tracker_gaze_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_GAZE);
}
tracker_error_t tracker_gaze_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_GAZE);
}
tracker_error_t tracker_image_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_IMAGE);
}
tracker_error_t tracker_image_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_IMAGE);
}
// As with every pair here, a start sent twice reaches the device twice. No count or flag on the
// tracker side stops it.
tracker_error_t tracker_clean_ir_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_CLEAN_IR);
}
tracker_error_t tracker_clean_ir_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_CLEAN_IR);
}
tracker_error_t tracker_presence_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_PRESENCE);
}
tracker_error_t tracker_presence_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_PRESENCE);
}
tracker_error_t tracker_wearable_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_WEARABLE);
}
tracker_error_t tracker_wearable_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_WEARABLE);
}
// The custom stream takes an empty column list like the others, so it too asks for every column
// the device offers.
tracker_error_t tracker_custom_stream_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_CUSTOM);
}
tracker_error_t tracker_custom_stream_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_CUSTOM);
}
tracker_error_t tracker_diagnostics_image_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_DIAGNOSTICS_IMAGE);
}
tracker_error_t tracker_diagnostics_image_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_DIAGNOSTICS_IMAGE);
}
// Only the stream constant differs from the pairs above. Any columns or options would have to be
// passed through subscribe.
tracker_error_t tracker_digital_syncport_data_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_DIGITAL_SYNCPORT);
}
tracker_error_t tracker_digital_syncport_data_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_DIGITAL_SYNCPORT);
}
// The last pair follows the same pattern. A new stream needs only a constant and two wrappers like
// these.
tracker_error_t tracker_image_collection_start(tracker_t* tracker) {
    return subscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_IMAGE_COLLECTION);
}
tracker_error_t tracker_image_collection_stop(tracker_t* tracker) {
    return unsubscribe(tracker, TRACKER_HERE, TRACKER_PROTOCOL_STREAM_IMAGE_COLLECTION);
}
