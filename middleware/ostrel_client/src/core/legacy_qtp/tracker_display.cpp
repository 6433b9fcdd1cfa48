// Where things lie in the device's coordinate system: the display area, the
// lenses of a head-mounted device, the track box and the mounting geometry.
// The values are moved as they are; their meaning is the caller's.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

namespace {

// Reads x, y and z, in that order, from positions 0, 4 and 8 of one slot, so a point slot holds
// three consecutive 4-byte floats; every point in this file is unpacked here.
tracker_xyz_t xyz_of(const qtp_value_t& slot) {
    return {tracker_slot_value<float>(slot, 0), tracker_slot_value<float>(slot, 4),
            tracker_slot_value<float>(slot, 8)};
}

// Takes the first response slot as an unsigned 32-bit value and always reports success; both
// writable queries use it.
tracker_error_t take_u32(const qtp_package_t& response, uint32_t* out) {
    *out = tracker_slot_value<uint32_t>(response.values[0]);
    return TRACKER_ERROR_NO_ERROR;
}

// Short name for the 3D-point slot type, used only to keep the value lists below on one line.
constexpr qtp_value_type_t P3 = QTP_VALUE_POINT3D;

}  // namespace

tracker_error_t tracker_get_display_area(tracker_t* tracker, tracker_display_area_t* area) {
    // The values list declares three point slots and the take lambda reads slots 0, 1 and 2, so
    // changing one side means changing the other; the braced initialiser fills the area's members
    // in declaration order, matching the top_left, top_right, bottom_left order the setter sends.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1430, .values = {P3, P3, P3}}, {tracker_needs(area)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            // The request carries no caller data, so this build lambda captures nothing and passes
            // nullptr for the builder's last argument.
            return qtp_xconfig_get(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            *area = {xyz_of(response.values[0]), xyz_of(response.values[1]),
                     xyz_of(response.values[2])};
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_set_display_area(tracker_t* tracker, const tracker_display_area_t* area) {
    // There is no values list and tracker_take_nothing takes the reply, so only the exchange's own
    // result comes back; tracker_needs(area) is the only guard before the build lambda
    // dereferences area.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1440, .report_failed_exchange = false},
        {tracker_needs(area)},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            const tracker_display_area_t& a = *area;
            // Sends the three corners as nine separate floats, top_left then top_right then
            // bottom_left, each as x, y, z.
            return qtp_xconfig_set(id, a.top_left.x, a.top_left.y, a.top_left.z, a.top_right.x,
                                   a.top_right.y, a.top_right.z, a.bottom_left.x, a.bottom_left.y,
                                   a.bottom_left.z, buffer, size);
        },
        tracker_take_nothing);
}

tracker_error_t tracker_display_area_writable(tracker_t* tracker, uint32_t* writable) {
    // Unlike the display-area get and set, this query carries gate 0x10000, while the three lens
    // operations share 0x10003.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1460, .gate = 0x10000, .values = {QTP_VALUE_U32}},
        {tracker_needs(writable)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_info_xconfig_get_writable(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) { return take_u32(response, writable); });
}

tracker_error_t tracker_get_lens_configuration(tracker_t* tracker,
                                               tracker_lens_configuration_t* lenses) {
    // Slots 0 and 1 fill the configuration's first two members in declaration order, matching the
    // left-then-right order the setter sends.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1480, .gate = 0x10003, .values = {P3, P3}},
        {tracker_needs(lenses)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_lens_configuration_get(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            *lenses = {xyz_of(response.values[0]), xyz_of(response.values[1])};
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_set_lens_configuration(tracker_t* tracker,
                                               const tracker_lens_configuration_t* lenses) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1470, .gate = 0x10003, .report_failed_exchange = false},
        {tracker_needs(lenses)},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            const tracker_lens_configuration_t& l = *lenses;
            // Six floats go out: left x, y, z, then right x, y, z.
            return qtp_lens_configuration_set(id, l.left.x, l.left.y, l.left.z, l.right.x,
                                              l.right.y, l.right.z, buffer, size);
        },
        tracker_take_nothing);
}

tracker_error_t tracker_lens_configuration_writable(tracker_t* tracker, uint32_t* writable) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1485, .gate = 0x10003, .values = {QTP_VALUE_U32}},
        {tracker_needs(writable)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_info_lens_configuration_get_writable(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) { return take_u32(response, writable); });
}

tracker_error_t tracker_get_track_box(tracker_t* tracker, tracker_track_box_t* box) {
    // Eight point slots are declared and the take lambda copies exactly eight, so this list, the
    // loop bound and the size of points must stay in agreement.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1400, .values = {P3, P3, P3, P3, P3, P3, P3, P3}},
        {tracker_needs(box)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_info_get_head_movement_box(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            // Copies slot i into points[i] for i from 0 to 7, keeping the device's order; unlike
            // the mounting query, this one has no gate.
            for (int i = 0; i < 8; ++i) box->points[i] = xyz_of(response.values[i]);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_get_geometry_mounting(tracker_t* tracker,
                                              tracker_geometry_mounting_t* mounting) {
    // The first slot is an unsigned 32-bit value, the next two are FIXED16X16 slots read with
    // tracker_slot_value<float>, and the last two are points; the braced initialiser assigns them
    // to the mounting's five members in declaration order.
    return tracker_run_operation(
        tracker, TRACKER_HERE,
        {.op_code = 2110,
         .gate = 0x10001,
         .values = {QTP_VALUE_U32, QTP_VALUE_FIXED16X16, QTP_VALUE_FIXED16X16, P3, P3}},
        {tracker_needs(mounting)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_geometry_mounting_get(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            *mounting = {tracker_slot_value<uint32_t>(response.values[0]),
                         tracker_slot_value<float>(response.values[1]),
                         tracker_slot_value<float>(response.values[2]),
                         xyz_of(response.values[3]), xyz_of(response.values[4])};
            return TRACKER_ERROR_NO_ERROR;
        });
}
