// Calibration steps: the device keeps the calibration and its state and
// judges every step; the client only sends the steps, the points and the
// opaque calibration blob, and maps eye values both ways.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

namespace {

// Every add or remove call that takes no eye argument sends this value, so the point is recorded
// for both eyes. The per-eye variants send the caller's eye through tracker_map_eye instead.
constexpr uint32_t kBothEyes = TRACKER_ENABLED_EYE_BOTH;

// Steps without output: the device's verdict is the exchange's, reported by
// the exchange alone.
template <typename Build>
tracker_error_t run_step(tracker_t* tracker, tracker_site_t site, uint32_t op_code,
                         uint32_t gate, Build build) {
    // The build lambda receives the request id, the send buffer and its capacity, and returns
    // whatever the qtp builder returns. The requirement list is empty and tracker_take_nothing
    // ignores the response, so the error code is the only result.
    return tracker_run_operation(
        tracker, site, {.op_code = op_code, .gate = gate, .report_failed_exchange = false}, {},
        build, tracker_take_nothing);
}

// Steps whose answer names the eye or eyes the device used.
template <typename Build>
tracker_error_t run_eye_step(tracker_t* tracker, tracker_site_t site, uint32_t op_code,
                             tracker_enabled_eye_t* device_eye, Build build) {
    // The response must carry exactly one U32 slot. tracker_needs(device_eye) makes the output
    // pointer a precondition of the call. The taker reads slot 0 and maps it back through
    // tracker_map_eye, the same mapping used for outgoing eye values.
    return tracker_run_operation(
        tracker, site, {.op_code = op_code, .gate = 0x10007, .values = {QTP_VALUE_U32}},
        {tracker_needs(device_eye)}, build, [&](const qtp_package_t& response) {
            *device_eye = tracker_map_eye(tracker_slot_value<uint32_t>(response.values[0]));
            return TRACKER_ERROR_NO_ERROR;
        });
}

}  // namespace

tracker_error_t tracker_calibration_start(tracker_t* tracker) {
    return run_step(tracker, TRACKER_HERE, 1010, 0, [](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_calibration_start(id, buffer, size);
    });
}

tracker_error_t tracker_calibration_start_ex(tracker_t* tracker, tracker_enabled_eye_t eye) {
    // The lambda captures eye by reference. It is only invoked inside run_step, while the
    // parameter is still alive.
    return run_step(tracker, TRACKER_HERE, 1011, 0, [&](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_calibration_start_enabled_eye(id, tracker_map_eye(eye), buffer, size);
    });
}

tracker_error_t tracker_calibration_stop(tracker_t* tracker) {
    return run_step(tracker, TRACKER_HERE, 1020, 0, [](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_calibration_stop(id, buffer, size);
    });
}

tracker_error_t tracker_calibration_clear(tracker_t* tracker) {
    return run_step(tracker, TRACKER_HERE, 1060, 0, [](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_calibration_clear(id, buffer, size);
    });
}

tracker_error_t tracker_calibration_add_point(tracker_t* tracker, float x, float y) {
    // x and y are captured by reference and passed unchanged to the builder together with the
    // both-eyes mask.
    return run_step(tracker, TRACKER_HERE, 1030, 0, [&](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_calibration_add_point(id, x, y, kBothEyes, buffer, size);
    });
}

tracker_error_t tracker_calibration_add_point_3d(tracker_t* tracker, float x, float y, float z) {
    // Both 3-D variants pass 0x10003 as the gate where the 2-D add and remove pass 0, so the
    // runner sees a different gate for them.
    return run_step(tracker, TRACKER_HERE, 1031, 0x10003,
                    [&](uint32_t id, uint8_t* buffer, size_t size) {
                        return qtp_calibration_add_point_3d(id, x, y, z, kBothEyes, buffer, size);
                    });
}

tracker_error_t tracker_calibration_remove_point(tracker_t* tracker, float x, float y) {
    return run_step(tracker, TRACKER_HERE, 1080, 0, [&](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_calibration_remove_point(id, x, y, kBothEyes, buffer, size);
    });
}

tracker_error_t tracker_calibration_remove_point_3d(tracker_t* tracker, float x, float y,
                                                    float z) {
    return run_step(tracker, TRACKER_HERE, 1081, 0x10003,
                    [&](uint32_t id, uint8_t* buffer, size_t size) {
                        return qtp_calibration_remove_point_3d(id, x, y, z, kBothEyes, buffer,
                                                               size);
                    });
}

tracker_error_t tracker_calibration_add_point_per_eye(tracker_t* tracker, float x, float y,
                                                      tracker_enabled_eye_t eye,
                                                      tracker_enabled_eye_t* device_eye) {
    return run_eye_step(tracker, TRACKER_HERE, 1032, device_eye,
                        [&](uint32_t id, uint8_t* buffer, size_t size) {
                            return qtp_calibration_add_point_per_eye(id, x, y, tracker_map_eye(eye),
                                                                     buffer, size);
                        });
}

// The device has no request of its own for this: the 2-D removal carries the
// eye.
tracker_error_t tracker_calibration_remove_point_per_eye(tracker_t* tracker, float x, float y,
                                                         tracker_enabled_eye_t eye) {
    // Uses the 2-D removal op code 1080 and builder, but with the gate 0x10007 also used by
    // run_eye_step. The caller's mapped eye replaces kBothEyes. Unlike add_point_per_eye, nothing
    // about the device's eye comes back.
    return run_step(tracker, TRACKER_HERE, 1080, 0x10007,
                    [&](uint32_t id, uint8_t* buffer, size_t size) {
                        return qtp_calibration_remove_point(id, x, y, tracker_map_eye(eye), buffer,
                                                            size);
                    });
}

tracker_error_t tracker_calibration_compute_and_apply(tracker_t* tracker) {
    // Takes no eye and returns nothing. The per-eye variant below uses op code 1071 and reports
    // through device_eye which eye or eyes the device used.
    return run_step(tracker, TRACKER_HERE, 1070, 0, [](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_calibration_calculate_and_set(id, buffer, size);
    });
}

tracker_error_t tracker_calibration_compute_and_apply_per_eye(tracker_t* tracker,
                                                              tracker_enabled_eye_t* device_eye) {
    return run_eye_step(tracker, TRACKER_HERE, 1071, device_eye,
                        [](uint32_t id, uint8_t* buffer, size_t size) {
                            return qtp_calibration_calculate_and_set_per_eye(id, buffer, size);
                        });
}

tracker_error_t tracker_calibration_apply(tracker_t* tracker, const void* data, size_t size) {
    // Sizes the wire cannot carry are refused by the send-buffer growth.
    return tracker_run_operation(
        tracker, TRACKER_HERE,
        {.op_code = 1110, .payload_size = size, .report_failed_exchange = false},
        {tracker_needs(data)},
        [&](uint32_t id, uint8_t* buffer, size_t capacity) {
            // The size is narrowed to the 32-bit length the builder takes, and the data bytes are
            // passed unread.
            return qtp_calibration_set_data(id, data, static_cast<uint32_t>(size), buffer,
                                            capacity);
        },
        tracker_take_nothing);
}

tracker_error_t tracker_calibration_retrieve(tracker_t* tracker,
                                             tracker_calibration_data_receiver_t receiver,
                                             void* user_data) {
    // A null receiver fails the requirement check. The response must hold exactly one blob slot.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1100, .values = {QTP_VALUE_BLOB}},
        {tracker_require(receiver != nullptr)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_calibration_get_data(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            tracker_blob_t blob = blob_of(response.values[0]);
            // The receiver is called from inside the taker, before tracker_calibration_retrieve
            // returns, with user_data passed through unchanged.
            receiver(blob.data, static_cast<size_t>(blob.size), user_data);
            return TRACKER_ERROR_NO_ERROR;
        });
}
