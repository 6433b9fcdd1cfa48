// Settings a device keeps by name: its own name, the illumination mode and
// the face type, each read into 64 characters, written as text, and for the
// two modes listed as the names the device accepts.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

namespace {

using build_read_t = size_t (*)(uint32_t, uint8_t*, size_t, qtp_response_definition_t*);
using build_write_t = size_t (*)(uint32_t, const char*, uint8_t*, size_t);

// Runs one exchange whose reply must carry a single string value. The builder gets the exchange id
// and the request buffer, and nullptr where it could take a response definition. A null name fails
// the operation through tracker_needs with its default error, because no error is passed here.
tracker_error_t read_name(tracker_t* tracker, tracker_site_t site, uint32_t op_code,
                          build_read_t build, char (*name)[64]) {
    return tracker_run_operation(
        tracker, site, {.op_code = op_code, .values = {QTP_VALUE_STRING}}, {tracker_needs(name)},
        [&](uint32_t id, uint8_t* buffer, size_t size) { return build(id, buffer, size, nullptr); },
        [&](const qtp_package_t& response) {
            // The two-argument tracker_copy_text takes the array itself, so the bound of 64
            // characters comes from the array's type rather than from a passed width.
            tracker_copy_text(*name, tracker_slot_value<const char*>(response.values[0]));
            return TRACKER_ERROR_NO_ERROR;
        });
}

// The device's verdict is reported by the exchange alone.
tracker_error_t write_name(tracker_t* tracker, tracker_site_t site, uint32_t op_code,
                           build_write_t build, const char* name) {
    // Sends the caller's text inside the request and expects no values back, so
    // tracker_take_nothing is given as the reply handler.
    return tracker_run_operation(
        tracker, site, {.op_code = op_code, .report_failed_exchange = false},
        {tracker_needs(name)},
        [&](uint32_t id, uint8_t* buffer, size_t size) { return build(id, name, buffer, size); },
        tracker_take_nothing);
}

// Unlike the read and write helpers, a null receiver is refused with
// TRACKER_ERROR_INVALID_PARAMETER before anything is sent. The reply must hold one string array.
tracker_error_t enumerate_names(tracker_t* tracker, tracker_site_t site, uint32_t op_code,
                                build_read_t build, tracker_name_receiver_t receiver,
                                void* user_data) {
    return tracker_run_operation(
        tracker, site, {.op_code = op_code, .values = {QTP_VALUE_STRING_ARRAY}},
        {tracker_require(receiver != nullptr, TRACKER_ERROR_INVALID_PARAMETER)},
        [&](uint32_t id, uint8_t* buffer, size_t size) { return build(id, buffer, size, nullptr); },
        [&](const qtp_package_t& response) {
            // Calls the receiver once per name, in the reply's order, and passes user_data on
            // unchanged. An empty array makes no calls and still returns success.
            for (const char* name : list_of<const char*>(response.values[0])) receiver(name, user_data);
            return TRACKER_ERROR_NO_ERROR;
        });
}

}  // namespace

// Each public getter and setter only binds an operation code and a request builder to one of the
// three helpers above, and passes TRACKER_HERE as the site.
tracker_error_t tracker_get_device_name(tracker_t* tracker, char (*name)[64]) {
    return read_name(tracker, TRACKER_HERE, 1700, qtp_name_get, name);
}

tracker_error_t tracker_set_device_name(tracker_t* tracker, const char* name) {
    return write_name(tracker, TRACKER_HERE, 1710, qtp_name_set, name);
}

tracker_error_t tracker_get_illumination_mode(tracker_t* tracker, char (*name)[64]) {
    return read_name(tracker, TRACKER_HERE, 2010, qtp_diode_config_get, name);
}

tracker_error_t tracker_set_illumination_mode(tracker_t* tracker, const char* name) {
    return write_name(tracker, TRACKER_HERE, 2020, qtp_diode_config_set, name);
}

// The names listed here are the ones tracker_set_illumination_mode can be given. Any validation of
// a name is left to the device.
tracker_error_t tracker_enumerate_illumination_modes(tracker_t* tracker,
                                                     tracker_name_receiver_t receiver,
                                                     void* user_data) {
    return enumerate_names(tracker, TRACKER_HERE, 2030, qtp_diode_config_enumerate, receiver,
                           user_data);
}

tracker_error_t tracker_get_face_type(tracker_t* tracker, char (*name)[64]) {
    return read_name(tracker, TRACKER_HERE, 3300, qtp_face_type_get, name);
}

tracker_error_t tracker_set_face_type(tracker_t* tracker, const char* name) {
    return write_name(tracker, TRACKER_HERE, 3310, qtp_face_type_set, name);
}

tracker_error_t tracker_enumerate_face_types(tracker_t* tracker, tracker_name_receiver_t receiver,
                                             void* user_data) {
    return enumerate_names(tracker, TRACKER_HERE, 3320, qtp_face_type_enumerate, receiver,
                           user_data);
}
