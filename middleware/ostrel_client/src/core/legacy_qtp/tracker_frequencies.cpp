// The device's frequencies, in both generations of its requests: pairs of
// integers, which travel second number first, and the older single gaze
// output frequency in 16.16 fixed point. Which values are acceptable is the
// device's decision.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

namespace {

// One entry of a list of pairs, as it travels.
struct wire_pair_t {
    // The device sends the second number of each pair ahead of the first, so this record's field
    // order follows the wire, not the callers' order.
    uint32_t second;
    uint32_t first;
};

}  // namespace

// Calls receiver once per pair, in list order, as (first, second), while the call guard is still
// held; an empty list makes no calls and returns no error. A null receiver is reported as
// TRACKER_ERROR_INVALID_PARAMETER before anything is locked or sent.
tracker_error_t tracker_enumerate_frequencies(tracker_t* tracker,
                                              tracker_frequency_pair_receiver_t receiver,
                                              void* user_data) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1670, .values = {QTP_VALUE_U32_PAIR_LIST}},
        {tracker_require(receiver != nullptr, TRACKER_ERROR_INVALID_PARAMETER)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_frequencies_enumerate(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            for (const wire_pair_t& pair : list_of<wire_pair_t>(response.values[0]))
                receiver(pair.first, pair.second, user_data);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_get_frequencies(tracker_t* tracker, uint32_t* first, uint32_t* second) {
    // Both numbers share one slot in wire order, so first is read at byte offset 4 and second at
    // offset 0. The outputs are written only when the answer holds exactly one pair; on any
    // failure they keep their values. The first pointer is checked before the second.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1650, .values = {QTP_VALUE_U32_PAIR}},
        {tracker_needs(first, TRACKER_ERROR_INVALID_PARAMETER),
         tracker_needs(second, TRACKER_ERROR_INVALID_PARAMETER)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_frequencies_get(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            *first = tracker_slot_value<uint32_t>(response.values[0], 4);
            *second = tracker_slot_value<uint32_t>(response.values[0], 0);
            return TRACKER_ERROR_NO_ERROR;
        });
}

// No checks and nothing read: success is the exchange's own result, and a failed exchange is
// returned without a report from this site.
tracker_error_t tracker_set_frequencies(tracker_t* tracker, uint32_t first, uint32_t second) {
    // The builder puts the pair in the device's order.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1660, .report_failed_exchange = false}, {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_frequencies_set(id, first, second, buffer, size);
        },
        tracker_take_nothing);
}

// The receiver gets each rate as a float, one call per value. A null receiver is reported as
// TRACKER_ERROR_INVALID_PARAMETER before anything is locked.
tracker_error_t tracker_enumerate_output_frequencies(tracker_t* tracker,
                                                     tracker_output_frequency_receiver_t receiver,
                                                     void* user_data) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1630, .values = {QTP_VALUE_FIXED16X16_ARRAY}},
        {tracker_require(receiver != nullptr, TRACKER_ERROR_INVALID_PARAMETER)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_framerate_enumerate(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            // The decoder keeps at most ten; the bound holds whatever it kept.
            auto rates = list_of<float>(response.values[0]);
            // The count is read from the slot itself. Clamping it keeps the loop within the
            // records the decoder kept, so a count of 12 delivers only the first capacity-many
            // rates.
            if (rates.count > QTP_VALUE_FIXED16X16_ARRAY_CAPACITY) rates.count = QTP_VALUE_FIXED16X16_ARRAY_CAPACITY;
            for (float rate : rates) receiver(rate, user_data);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_get_output_frequency(tracker_t* tracker, float* frequency) {
    // Unlike the pair operations, a null frequency returns the default TRACKER_ERROR_INTERNAL,
    // reported.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1610, .values = {QTP_VALUE_FIXED16X16}},
        {tracker_needs(frequency)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_framerate_get(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            *frequency = tracker_slot_value<float>(response.values[0]);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_set_output_frequency(tracker_t* tracker, float frequency) {
    // The float goes to the builder as the caller gave it. As with the pair setter, a failed
    // exchange is returned unreported here.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1620, .report_failed_exchange = false}, {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_framerate_set(id, frequency, buffer, size);
        },
        tracker_take_nothing);
}
