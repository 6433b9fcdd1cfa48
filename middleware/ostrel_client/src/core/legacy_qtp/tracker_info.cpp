// What device the tracker talks to: its identity texts, its stream types and
// their columns, and the protocol version chosen at connect.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

// The four strings arrive in order as serial number, model, generation and firmware version. Each
// is copied into its fixed-width field and cut to width - 1 characters with a terminating zero; a
// NULL text leaves the field empty. Nothing in info changes unless the answer holds exactly four
// strings.
tracker_error_t tracker_get_device_info(tracker_t* tracker, tracker_device_info_t* info) {
    return tracker_run_operation(
        tracker, TRACKER_HERE,
        {.op_code = 1420,
         .values = {QTP_VALUE_STRING, QTP_VALUE_STRING, QTP_VALUE_STRING, QTP_VALUE_STRING}},
        {tracker_needs(info)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_info_get_unit_information(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            tracker_copy_text(info->serial_number, tracker_slot_value<const char*>(response.values[0]));
            tracker_copy_text(info->model, tracker_slot_value<const char*>(response.values[1]));
            tracker_copy_text(info->generation, tracker_slot_value<const char*>(response.values[2]));
            tracker_copy_text(info->firmware_version,
                              tracker_slot_value<const char*>(response.values[3]));
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_enumerate_stream_types(tracker_t* tracker,
                                               tracker_stream_type_receiver_t receiver,
                                               void* user_data) {
    // A null receiver fails with the default TRACKER_ERROR_INTERNAL, reported, not
    // TRACKER_ERROR_INVALID_PARAMETER.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1200, .values = {QTP_VALUE_STREAM_TYPE_LIST}},
        {tracker_require(receiver != nullptr)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_xds_enumerate_stream_types(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            for (const qtp_stream_type_record_t& entry : list_of<qtp_stream_type_record_t>(response.values[0])) {
                // A fresh, zeroed record is made on each pass, so fields the loop does not set
                // stay zero. Because the record lives only in the loop body, the pointer handed to
                // receiver is valid only during that call.
                tracker_stream_type_t type{};
                // The record carries the tracker's stream id, converted from the protocol stream
                // type that the answer lists; the two numberings differ.
                type.stream_id =
                    static_cast<tracker_stream_id_t>(tracker_stream_id_from_protocol(entry.stream_type));
                type.value = entry.value;
                tracker_copy_text(type.name, entry.name);
                tracker_copy_text(type.description, entry.description);
                receiver(&type, user_data);
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_enumerate_stream_type_columns(tracker_t* tracker,
                                                      tracker_stream_id_t stream_id,
                                                      tracker_stream_type_column_receiver_t receiver,
                                                      void* user_data) {
    // An id without a protocol type is sent as 0 all the same: the device's
    // answer decides.
    uint32_t protocol_type = tracker_protocol_from_stream_id(stream_id);
    // protocol_type is worked out before the guard and captured by reference, so build sends the
    // value computed above.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1210, .values = {QTP_VALUE_COLUMN_LIST}},
        {tracker_require(receiver != nullptr)},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_xds_enumerate_stream_type_columns(id, protocol_type, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            for (const qtp_column_record_t& entry : list_of<qtp_column_record_t>(response.values[0])) {
                // As with stream types, each column record is zeroed, filled from one list entry
                // and valid only for the duration of its receiver call. Names and descriptions are
                // cut to their fields' widths.
                tracker_stream_type_column_t column{};
                column.column_id = entry.column_id;
                column.value_1 = entry.value_1;
                column.value_2 = entry.value_2;
                tracker_copy_text(column.name, entry.name);
                tracker_copy_text(column.description, entry.description);
                receiver(&column, user_data);
            }
            return TRACKER_ERROR_NO_ERROR;
        });
}
