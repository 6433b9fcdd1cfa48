/*
 * A table of named property changes, each pairing a change to `device_state` with the notification
 * packets that announce it, plus a function giving the new value as text. `fake_qtp_make_change`
 * applies a change through `edit_device` and sends its notes only after the edit returns. Lookup
 * by name aborts the process when the name is unknown. The file also holds helpers that build bare
 * notifications, presence rows and value texts.
 */
#include "fake_qtp_property_changes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// With the default empty fields, the packet carries only the op code.
fake_bytes notification(uint32_t op_code, const fake_bytes& fields = {}) {
    return fake_qtp_packet(FAKE_QTP_KIND_NOTIFICATION, 0, op_code, fields);
}

// Scales by 2^42 into 22.42 fixed point, so 1.0 becomes `1 << 42`. Going through `int64_t` keeps
// negatives as two's complement.
uint64_t fixed22x42(double value) {
    return static_cast<uint64_t>(static_cast<int64_t>(std::llround(value * 4398046511104.0)));
}

// The next entry of a list after the current one, round the list.
template <typename T>
T next_after(const std::vector<T>& list, const T& current) {
    auto at = std::find(list.begin(), list.end(), current);
    // With the list {a, b, c}, the value after c is a; a current value not in the list also gives
    // a.
    return at == list.end() || at + 1 == list.end() ? list.front() : *(at + 1);
}

// Toggles first, then announces the new value with the on or the off op.
std::vector<fake_bytes> flag(bool& value, uint32_t on_op, uint32_t off_op) {
    value = !value;
    return {notification(value ? on_op : off_op)};
}

std::string number(uint64_t value) { return fake_qtp_value_text(value); }

const std::vector<fake_qtp_property_change> CHANGES = {
    {"frequency pair", 1650, 0x10008,
     [](fake_qtp_device::device_state& d) {
         // Cycles through the offered pairs.
         d.frequency_pair = next_after(d.frequency_pairs, d.frequency_pair);
         // The pair travels second first.
         return std::vector<fake_bytes>{notification(
             1680, fake_qtp_fields{}.prolog(11000, 2).u32(d.frequency_pair.second).u32(d.frequency_pair.first).bytes)};
     },
     [](const fake_qtp_device::device_state& d) { return number(d.frequency_pair.first); }},
    {"single output frequency", 1610, 0x10005,
     [](fake_qtp_device::device_state& d) {
         d.output_frequency = next_after(d.output_frequencies, d.output_frequency);
         // Truncates to 16.16, so 29.97 becomes 0x001DF851.
         const auto fixed = static_cast<uint32_t>(d.output_frequency * 65536.0);
         return std::vector<fake_bytes>{notification(1640, fake_qtp_fields{}.f16(fixed).bytes)};
     },
     [](const fake_qtp_device::device_state& d) { return number(static_cast<uint64_t>(d.output_frequency)); }},
    {"enabled eye", 3170, 0x10008,
     [](fake_qtp_device::device_state& d) {
         // Cycles 1→2→3→1.
         d.enabled_eye = d.enabled_eye % 3 + 1;
         return std::vector<fake_bytes>{notification(3180, fake_qtp_fields{}.u32(d.enabled_eye).bytes)};
     },
     // As the module hands it: the device's 1, 2 and 3 are 0, 1 and 2.
     [](const fake_qtp_device::device_state& d) { return number(d.enabled_eye - 1); }},
    {"calibration active", 0, 0x10008,
     [](fake_qtp_device::device_state& d) { return flag(d.calibrating, 1040, 1050); },
     [](const fake_qtp_device::device_state& d) { return number(d.calibrating); }},
    {"calibration id", 0, 0x10008,
     [](fake_qtp_device::device_state& d) {
         ++d.calibration_id;
         return std::vector<fake_bytes>{notification(3220, fake_qtp_fields{}.u32(d.calibration_id).bytes)};
     },
     [](const fake_qtp_device::device_state& d) { return number(d.calibration_id); }},
    {"exclusive mode", 0, 0x10008,
     [](fake_qtp_device::device_state& d) { return flag(d.exclusive_mode, 1271, 1272); },
     [](const fake_qtp_device::device_state& d) { return number(d.exclusive_mode); }},
    {"power save", 0, 0x10008,
     [](fake_qtp_device::device_state& d) { return flag(d.power_save, 3020, 3030); },
     [](const fake_qtp_device::device_state& d) { return number(d.power_save); }},
    {"device paused", 0, 0x10008,
     [](fake_qtp_device::device_state& d) {
         d.paused = !d.paused;
         return std::vector<fake_bytes>{notification(3110, fake_qtp_fields{}.u32(d.paused ? 1 : 0).bytes)};
     },
     [](const fake_qtp_device::device_state& d) { return number(d.paused); }},
    {"display area", 0, 0x10008,
     [](fake_qtp_device::device_state& d) {
         // Moved 8 mm nearer at each change: whole numbers, exact in a float.
         fake_qtp_fields points;
         for (fake_qtp_device::xyz& p : d.display_area) {
             // Each corner is sent as a 22.42 point after its move.
             p.z += 8.0;
             points.point3d(fixed22x42(p.x), fixed22x42(p.y), fixed22x42(p.z));
         }
         return std::vector<fake_bytes>{notification(1450, points.bytes)};
     },
     [](const fake_qtp_device::device_state& d) {
         // Copies the first three corners into an array to match the `fake_qtp_value_text`
         // overload.
         const fake_qtp_device::xyz corners[3] = {d.display_area[0], d.display_area[1], d.display_area[2]};
         return fake_qtp_value_text(corners);
     }},
    {"faults", 0, 0x10008,
     [](fake_qtp_device::device_state& d) {
         // Alternates between the two texts; any other starting text becomes "fault A".
         d.faults = d.faults == "fault A" ? "fault B" : "fault A";
         return std::vector<fake_bytes>{notification(3200, fake_qtp_fields{}.str(d.faults).bytes)};
     },
     [](const fake_qtp_device::device_state& d) { return d.faults; }},
    {"warnings", 0, 0x10008,
     [](fake_qtp_device::device_state& d) {
         d.warnings = d.warnings == "warning A" ? "warning B" : "warning A";
         return std::vector<fake_bytes>{notification(3210, fake_qtp_fields{}.str(d.warnings).bytes)};
     },
     [](const fake_qtp_device::device_state& d) { return d.warnings; }},
};

}  // namespace

const std::vector<fake_qtp_property_change>& fake_qtp_property_changes() { return CHANGES; }

const fake_qtp_property_change& fake_qtp_property_change_named(const std::string& name) {
    for (const fake_qtp_property_change& change : CHANGES) {
        if (name == change.name) return change;
    }
    // An unknown name stops the test run with a message rather than returning nothing.
    std::fprintf(stderr, "no property change named %s\n", name.c_str());
    std::abort();
}

void fake_qtp_make_change(fake_qtp_device& device, const fake_qtp_property_change& change) {
    std::vector<fake_bytes> notes;
    // The notes are collected inside the edit and sent once `edit_device` has returned, in the
    // order the change produced them.
    device.edit_device([&](fake_qtp_device::device_state& d) { notes = change.change(d); });
    for (const fake_bytes& note : notes) device.send(note);
}

std::string fake_qtp_value_text(uint64_t number) { return std::to_string(number); }

std::string fake_qtp_value_text(const fake_qtp_device::xyz (&corners)[3]) {
    std::string text;
    for (const fake_qtp_device::xyz& p : corners) {
        char point[96];
        // `%g` prints whole numbers without a fraction, so (1, 2, 3) becomes "(1 2 3)". The points
        // are joined with no separator.
        std::snprintf(point, sizeof point, "(%g %g %g)", p.x, p.y, p.z);
        text += point;
    }
    return text;
}

fake_bytes fake_qtp_track_box_changed() { return notification(1410); }

fake_bytes fake_qtp_presence_row(int64_t timestamp_us, int32_t state) {
    fake_qtp_fields f;
    // A presence row has two columns: the timestamp, then the signed state.
    f.row(2).column(1).s64(timestamp_us).column(2).s32(state);
    return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, FAKE_QTP_STREAM_PRESENCE, f.bytes);
}
