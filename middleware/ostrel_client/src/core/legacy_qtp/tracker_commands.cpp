// Requests whose contents the tracker does not interpret: the custom command
// with its reply blob, and the two diagnostics requests, which wait for the
// device however long it takes.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

tracker_error_t tracker_send_custom_command(tracker_t* tracker, const void* data, size_t size,
                                            tracker_blob_receiver_t receiver, void* user_data) {
    return tracker_run_operation(
        tracker, TRACKER_HERE,
        // The payload size makes the runner grow the send buffer first; it
        // refuses sizes whose length word would not fit, so the cast below
        // keeps every bit.
        {.op_code = 5000, .gate = 0x10001, .values = {QTP_VALUE_BLOB}, .payload_size = size},
        {tracker_needs(data), tracker_require(receiver != nullptr)},
        [&](uint32_t id, uint8_t* buffer, size_t capacity) {
            return qtp_custom_command(id, data, static_cast<uint32_t>(size), buffer, capacity,
                                      nullptr);
        },
        [&](const qtp_package_t& response) {
            tracker_blob_t blob = blob_of(response.values[0]);
            receiver(blob.data, blob.size, user_data);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_diagnostics_dump_images(tracker_t* tracker, int first, int second) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1500}, {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_diagnostics_dump_images(id, static_cast<uint32_t>(first),
                                               static_cast<uint32_t>(second), buffer, size);
        },
        tracker_take_nothing);
}

tracker_error_t tracker_diagnostics_get_data(tracker_t* tracker, int kind,
                                             tracker_blob_receiver_t receiver, void* user_data) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1510, .values = {QTP_VALUE_BLOB}},
        {tracker_require(receiver != nullptr)},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_diagnostics_get_diag(id, static_cast<uint32_t>(kind), buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            tracker_blob_t blob = blob_of(response.values[0]);
            receiver(blob.data, blob.size, user_data);
            return TRACKER_ERROR_NO_ERROR;
        });
}
