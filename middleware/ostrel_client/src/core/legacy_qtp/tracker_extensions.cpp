// Optional device extensions and the mode switches that pass straight to the
// device: low-blink mode (behind extension 1), forced frame sequences and the
// algorithm-box mode.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

namespace {

using build_list_t = size_t (*)(uint32_t, uint8_t*, size_t, qtp_response_definition_t*);

// Shared by both extension lists: op_code and the builder choose which list the device returns,
// and a null receiver is rejected by the checks.
tracker_error_t enumerate(tracker_t* tracker, tracker_site_t site, uint32_t op_code,
                          build_list_t build, tracker_extension_receiver_t receiver,
                          void* user_data) {
    // The builder is a plain function pointer, wrapped in a lambda that passes nullptr for its
    // last argument.
    return tracker_run_operation(
        tracker, site, {.op_code = op_code, .values = {QTP_VALUE_EXTENSION_LIST}},
        {tracker_require(receiver != nullptr)},
        [&](uint32_t id, uint8_t* buffer, size_t size) { return build(id, buffer, size, nullptr); },
        [&](const qtp_package_t& response) {
            // Counted once: the records stay in the response area however
            // many the receiver looks at.
            for (const qtp_extension_record_t& entry : list_of<qtp_extension_record_t>(response.values[0])) {
                // Value-initialised, so any field not copied below starts at zero; a fresh copy is
                // made for each record.
                tracker_extension_t extension{};
                extension.value_1 = entry.value_1;
                extension.value_2 = entry.value_2;
                tracker_copy_text(extension.name, entry.name);
                extension.value_3 = entry.value_3;
                // The receiver gets a pointer to a local that ends with this iteration, so it must
                // copy anything it keeps; the call's result is ignored and the loop visits every
                // record.
                receiver(&extension, user_data);
            }
            // Success is reported even for an empty list, and nothing the receiver does can change
            // the result.
            return TRACKER_ERROR_NO_ERROR;
        });
}

// Operations whose answer is the device's verdict alone, reported by the
// exchange only.
template <typename Build>
tracker_error_t pass_through(tracker_t* tracker, tracker_site_t site, uint32_t op_code,
                             Build build) {
    // No checks and no values list: the caller's lambda builds the request, and the only result is
    // the exchange's own.
    return tracker_run_operation(tracker, site,
                                 {.op_code = op_code, .report_failed_exchange = false}, {}, build,
                                 tracker_take_nothing);
}

constexpr unsigned int kLowBlinkExtension = 1;

}  // namespace

tracker_error_t tracker_enumerate_extensions(tracker_t* tracker,
                                             tracker_extension_receiver_t receiver,
                                             void* user_data) {
    // The enabled list below differs from this one only in op code and builder.
    return enumerate(tracker, TRACKER_HERE, 1810, qtp_extension_enumerate_available, receiver,
                     user_data);
}

tracker_error_t tracker_enumerate_enabled_extensions(tracker_t* tracker,
                                                     tracker_extension_receiver_t receiver,
                                                     void* user_data) {
    return enumerate(tracker, TRACKER_HERE, 1820, qtp_extension_enumerate_enabled, receiver,
                     user_data);
}

tracker_error_t tracker_enable_extension(tracker_t* tracker, unsigned int extension) {
    return pass_through(tracker, TRACKER_HERE, 1800, [&](uint32_t id, uint8_t* buffer, size_t size) {
        // No gate and no checks; any extension number goes to the device as given.
        return qtp_extension_enable(id, extension, buffer, size);
    });
}

// The enable and the read are two holds of the call mutex: the pump or
// another operation may run between them.
tracker_error_t tracker_get_lowblinkmode(tracker_t* tracker, unsigned int* mode) {
    // A null tracker returns without a report because the logging sink lives in the tracker
    // itself; a null mode is reported through it.
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (mode == nullptr) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    // The extension is enabled on every call, before each read; a failed enable is reported again
    // and returned, and the read is then not attempted.
    tracker_error_t enabled = tracker_enable_extension(tracker, kLowBlinkExtension);
    if (enabled != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(tracker->logging, enabled);
    // The checks list is empty because mode was already tested above.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1920, .values = {QTP_VALUE_U32}}, {},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_lowblinkmode_get(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            *mode = tracker_slot_value<uint32_t>(response.values[0]);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_set_lowblinkmode(tracker_t* tracker, unsigned int mode) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    // mode is passed by value, so only the tracker needs a null test; as in the getter, the
    // extension is enabled before each set.
    tracker_error_t enabled = tracker_enable_extension(tracker, kLowBlinkExtension);
    if (enabled != TRACKER_ERROR_NO_ERROR) return TRACKER_REPORT(tracker->logging, enabled);
    return pass_through(tracker, TRACKER_HERE, 1930, [&](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_lowblinkmode_set(id, mode, buffer, size);
    });
}

tracker_error_t tracker_force_frame_sequence(tracker_t* tracker, int first, int second) {
    // first and second reach the device unchanged, with no range check on this side.
    return pass_through(tracker, TRACKER_HERE, 3360, [&](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_force_frame_sequence(id, first, second, buffer, size);
    });
}

tracker_error_t tracker_set_algo_box_mode(tracker_t* tracker, int mode) {
    // mode is passed through unchecked, like the frame-sequence arguments.
    return pass_through(tracker, TRACKER_HERE, 3361, [&](uint32_t id, uint8_t* buffer, size_t size) {
        return qtp_set_algo_box_mode(id, mode, buffer, size);
    });
}
