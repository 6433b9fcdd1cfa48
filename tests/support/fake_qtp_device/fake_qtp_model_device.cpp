// The fake device's model of its display area, lenses, calibration,
// frequencies, geometry and state: answers from the model, requests that
// change it (their op codes listed in kModelWrites, fake_qtp_device.cpp), and
// the notifications a device sends when its state changes.
#include <cmath>
#include <cstring>
#include <string>

#include "fake_qtp_device.h"

namespace {

// Protocol status codes an answer can report; zero means success. Each case below sets at most one
// of them.
constexpr uint32_t kOutOfOrder = 0x20000508;
constexpr uint32_t kNotOffered = 0x20000509;
constexpr uint32_t kNotAllowed = 0x20000502;

// Scales by 2^42 and rounds to the nearest integer; the signed cast keeps negatives as two's
// complement. Example: 1.5 becomes 1.5 * 4398046511104 = 6597069766656.
uint64_t fixed22x42(double value) {
    return static_cast<uint64_t>(static_cast<int64_t>(std::llround(value * 4398046511104.0)));
}
// Scales by 65536 and truncates toward zero, so 29.97 becomes 1964113.92, stored as 1964113.
// Request 1620 compares values converted this way, so a rate only matches if the client sends the
// same truncated value.
uint32_t fixed16x16(double value) {
    return static_cast<uint32_t>(static_cast<int32_t>(value * 65536.0));
}

// Reads request fields in order; any field of another type or past the end
// makes the reader fail and read zeros from then on.
struct field_reader {
    const fake_bytes& bytes;
    size_t at = 2;  // behind the status word
    bool ok = true;

    // Big-endian read of width bytes: bytes 0x01 0x02 give 258. Once ok is false, nothing more is
    // consumed and every later field reads as zero.
    uint64_t be(size_t width) {
        uint64_t value = 0;
        if (!ok || at + width > bytes.size()) {
            ok = false;
            return 0;
        }
        for (size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
        at += width;
        return value;
    }
    // The value's length, once the field's type matched.
    uint32_t head(uint8_t type) {
        // The length word is read even after a type mismatch, so the position still moves past the
        // header.
        if (be(1) != type) ok = false;
        return static_cast<uint32_t>(be(4));
    }
    // The declared length must be exactly 4; any other length fails the reader without consuming
    // the value.
    uint32_t u32() { return head(2) == 4 ? static_cast<uint32_t>(be(4)) : fail(); }
    uint32_t f16() { return head(3) == 4 ? static_cast<uint32_t>(be(4)) : fail(); }
    // Inverse of fixed22x42: an 8-byte signed value divided by 2^42.
    double f22() {
        if (head(4) != 8) return fail();
        return static_cast<double>(static_cast<int64_t>(be(8))) / 4398046511104.0;
    }
    uint32_t prolog() { return head(5) == 4 ? static_cast<uint32_t>(be(4)) : fail(); }
    fake_qtp_device::xyz point3d() {
        // The prolog must hold 3 in its upper 16 bits and 8001 in its lower; any other prolog
        // fails the reader, but the three coordinates are still attempted.
        if (prolog() != (3u << 16 | 8001)) ok = false;
        double x = f22(), y = f22(), z = f22();
        return {x, y, z};
    }
    std::string str() {
        uint32_t length = head(20);
        uint32_t count = static_cast<uint32_t>(be(4));
        // The declared length counts the 4-byte count word plus the text, so "abc" needs length 7
        // and count 3. A mismatch or a short buffer fails the reader and yields an empty string.
        if (!ok || count + 4 != length || at + count > bytes.size()) return fail(), std::string();
        std::string text(bytes.begin() + at, bytes.begin() + at + count);
        at += count;
        return text;
    }
    fake_bytes blob() {
        uint32_t length = head(21);
        uint32_t count = static_cast<uint32_t>(be(4));
        // Same layout rule as str, with type 21 instead of 20.
        if (!ok || count + 4 != length || at + count > bytes.size()) return fail(), fake_bytes();
        fake_bytes data(bytes.begin() + at, bytes.begin() + at + count);
        at += count;
        return data;
    }
    uint32_t fail() {
        ok = false;
        return 0;
    }
};

fake_qtp_fields& put_point(fake_qtp_fields& f, const fake_qtp_device::xyz& p) {
    return f.point3d(fixed22x42(p.x), fixed22x42(p.y), fixed22x42(p.z));
}

fake_qtp_fields& put_key_values(fake_qtp_fields& f,
                                const std::vector<fake_qtp_device::key_text>& entries) {
    // Each entry is a two-field prolog tagged 10000, followed by the key and its text.
    for (const auto& [key, text] : entries) f.prolog(10000, 2).u32(key).str(text);
    return f;
}

fake_bytes notification(uint32_t op_code, const fake_bytes& fields = {}) {
    return fake_qtp_packet(FAKE_QTP_KIND_NOTIFICATION, 0, op_code, fields);
}

// Only 1 and 2 pass through; every other value, 0 or 7 alike, becomes 3.
uint32_t wire_eye(uint32_t eye) { return eye == 1 || eye == 2 ? eye : 3; }

// The "calibration": the points it was computed from, in the layout the
// client library reads a calibration's points from (a header length, no
// header, the count, then 40 bytes a point: the position, each eye's
// sample on the target with status 1, valid and used, where the point was
// collected for that eye, else -1, invalid).
template <typename Points>
fake_bytes calibration_blob(const Points& points) {
    // Unlike the request fields, these values are copied in host byte order, four bytes each.
    fake_bytes blob;
    auto put = [&blob](const void* value) {
        const auto* bytes = static_cast<const uint8_t*>(value);
        blob.insert(blob.end(), bytes, bytes + 4);
    };
    auto put_i32 = [&put](int32_t value) { put(&value); };
    auto put_f32 = [&put](double value) {
        const float narrowed = static_cast<float>(value);
        put(&narrowed);
    };
    // The header length is 0, and the point count follows it directly.
    put_i32(0);
    put_i32(static_cast<int32_t>(points.size()));
    for (const auto& p : points) {
        put_f32(p.x);
        put_f32(p.y);
        // Each point takes 2 floats plus 2 eyes of 4 words each: 10 words, 40 bytes.
        for (uint32_t eye = 1; eye <= 2; ++eye) {
            put_f32(p.x);
            put_f32(p.y);
            // A point stored for eye 1 marks eye 1 with 1 and eye 2 with -1. A point for eye 3 (or
            // 0, which maps to 3) marks both eyes with 1.
            put_i32(wire_eye(p.eye) == 3 || wire_eye(p.eye) == eye ? 1 : -1);
            put_i32(0);
        }
    }
    return blob;
}

}  // namespace

fake_qtp_device::device_state fake_qtp_device::device_snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy taken under the lock, so later changes to the model do not show in it.
    return device_;
}

void fake_qtp_device::change_behind_next_answer(uint32_t op_code, model_change change) {
    std::lock_guard<std::mutex> guard(lock_);
    // Keyed by op code: a second change for the same op code replaces the first.
    changes_behind_answers_[op_code] = std::move(change);
}

bool fake_qtp_device::device_model_answer(uint32_t op_code, const fake_bytes& payload,
                                          fake_bytes* fields, fake_qtp_script* script) {
    // d aliases the live model, so each case edits it in place. Changes already made stay in the
    // model even when the answer later reports an error.
    device_state& d = device_;
    fake_qtp_fields f;
    field_reader in{payload};
    uint32_t status = 0;
    // Notifications are collected here and only queued onto the script if status is still zero at
    // the end.
    std::vector<fake_bytes> notes;
    // Rejects a calibration step with kOutOfOrder unless a calibration is running. The return
    // value tells the caller whether to go on.
    auto calibrating_step = [&] {
        if (!d.calibrating) status = kOutOfOrder;
        return d.calibrating;
    };
    // Every new or replaced calibration bumps the id and announces the new id with op 3220.
    auto calibration_changed = [&] {
        ++d.calibration_id;
        notes.push_back(notification(3220, fake_qtp_fields{}.u32(d.calibration_id).bytes));
    };

    switch (op_code) {
        // Display area and lenses.
        case 1430:
            for (const xyz& p : d.display_area) put_point(f, p);
            break;
        case 1440: {
            // A braced list evaluates its elements left to right, so the three corners are read in
            // request order.
            std::vector<xyz> corners{in.point3d(), in.point3d(), in.point3d()};
            uint32_t list = in.prolog();  // the closing empty list
            in.u32();
            // A malformed request is rejected before the write permission is checked.
            if (!in.ok || list != (1u << 16 | 256)) {
                status = kNotOffered;
            } else if (d.display_area_writable == 0) {
                status = kNotAllowed;
            } else {
                d.display_area = corners;
                fake_qtp_fields changed;
                for (const xyz& p : corners) put_point(changed, p);
                notes.push_back(notification(1450, changed.bytes));
            }
            break;
        }
        case 1460: f.u32(d.display_area_writable); break;
        case 1480:
            for (const xyz& p : d.lenses) put_point(f, p);
            break;
        case 1470: {
            std::vector<xyz> lenses{in.point3d(), in.point3d()};
            if (!in.ok) {
                status = kNotOffered;
            } else if (d.lens_writable == 0) {
                status = kNotAllowed;
            } else {
                d.lenses = lenses;
            }
            break;
        }
        case 1485: f.u32(d.lens_writable); break;

        // Calibration: start, the points, compute, stop; the data blob can be
        // read and replaced at any time.
        case 1010:
        case 1011:
            // The extra word of 1011 is read but not used. Its read can fail without failing the
            // request, because the reader's state is not checked here.
            if (op_code == 1011) in.u32();
            // A fresh start drops any points left from an earlier calibration.
            if (d.calibrating) {
                status = kOutOfOrder;
            } else {
                d.calibrating = true;
                d.points.clear();
                notes.push_back(notification(1040));
            }
            break;
        case 1020:
            // Stopping what is not running is no fault: there is nothing to
            // announce either.
            if (d.calibrating) {
                d.calibrating = false;
                notes.push_back(notification(1050));
            }
            break;
        case 1030:
        case 1031:
        case 1032: {
            // Only 1031 carries z; 1030 and 1032 store 0.0. Separate declarators are initialised
            // in order, so x, y, z and eye are read in sequence.
            double x = in.f22(), y = in.f22(), z = op_code == 1031 ? in.f22() : 0.0;
            uint32_t eye = in.u32();
            if (!in.ok) {
                status = kNotOffered;
            } else if (calibrating_step()) {
                d.points.push_back({op_code, x, y, z, eye});
                if (op_code == 1032) f.u32(wire_eye(eye));
            }
            break;
        }
        case 1080:
        case 1081: {
            double x = in.f22(), y = in.f22(), z = op_code == 1081 ? in.f22() : 0.0;
            uint32_t eye = in.u32();
            if (!in.ok) {
                status = kNotOffered;
            } else if (calibrating_step()) {
                // Matching uses exact double equality. Eye 3 removes matching points for any eye;
                // any other eye removes only points stored with that same eye value. A two-value
                // request (z 0.0) also matches points added by 1031 with z 0.
                std::erase_if(d.points, [&](const calibration_point& p) {
                    return p.x == x && p.y == y && p.z == z && (eye == 3 || p.eye == eye);
                });
            }
            break;
        }
        case 1060:
            if (calibrating_step()) d.points.clear();
            break;
        case 1070:
        case 1071:
            if (!calibrating_step()) break;
            // Computing with no points is out of order; the blob and the id stay as they were.
            if (d.points.empty()) {
                status = kOutOfOrder;
                break;
            }
            d.calibration_data = calibration_blob(d.points);
            calibration_changed();
            if (op_code == 1071) f.u32(3);
            break;
        // The answer is an empty blob until a calibration is computed or set.
        case 1100: f.blob(d.calibration_data); break;
        case 1110: {
            fake_bytes data = in.blob();
            if (!in.ok) {
                status = kNotOffered;
            } else {
                d.calibration_data = std::move(data);
                calibration_changed();
            }
            break;
        }

        // Frequencies: pairs travel second first.
        case 1670:
            // A list header with the pair count and the element tag 11000, then each pair.
            // Example: the pair {first 1, second 2} travels as 2 then 1.
            f.list(static_cast<uint32_t>(d.frequency_pairs.size()), 11000);
            for (const auto& [first, second] : d.frequency_pairs)
                f.prolog(11000, 2).u32(second).u32(first);
            break;
        case 1650: f.prolog(11000, 2).u32(d.frequency_pair.second).u32(d.frequency_pair.first); break;
        case 1660: {
            in.prolog();
            uint32_t second = in.u32();
            uint32_t first = in.u32();
            // Rebuilt in stored order (first, second) so it can be compared with the offered
            // pairs.
            std::pair<uint32_t, uint32_t> wanted{first, second};
            bool offered = false;
            for (const auto& pair : d.frequency_pairs) offered = offered || pair == wanted;
            if (!in.ok || !offered) {
                status = kNotOffered;
            } else {
                d.frequency_pair = wanted;
                notes.push_back(
                    notification(1680, fake_qtp_fields{}.prolog(11000, 2).u32(second).u32(first).bytes));
            }
            break;
        }
        case 1630:
            // Type 24, with a length that covers the count word plus one 4-byte value per rate:
            // two rates give length 12.
            f.field(24, static_cast<uint32_t>(4 + 4 * d.output_frequencies.size()))
                .be(d.output_frequencies.size(), 4);
            for (double rate : d.output_frequencies) f.be(fixed16x16(rate), 4);
            break;
        case 1610: f.f16(fixed16x16(d.output_frequency)); break;
        case 1620: {
            uint32_t wanted = in.f16();
            bool offered = false;
            // Matching uses the fixed-point form. If two rates convert to the same value, the last
            // one in the list becomes the current rate.
            for (double rate : d.output_frequencies) {
                if (fixed16x16(rate) == wanted) {
                    offered = true;
                    d.output_frequency = rate;
                }
            }
            if (!in.ok || !offered) {
                status = kNotOffered;
            } else {
                // The notification echoes the requested fixed-point value, not a fresh conversion
                // of the stored double.
                notes.push_back(notification(1640, fake_qtp_fields{}.f16(wanted).bytes));
            }
            break;
        }

        // Geometry.
        case 1400:
            for (const xyz& p : d.track_box) put_point(f, p);
            break;
        case 2110:
            // Answer order: the value, the two scalars as 16.16 numbers, then the two points.
            f.u32(d.mounting_value).f16(fixed16x16(d.mounting_scalar_1)).f16(fixed16x16(d.mounting_scalar_2));
            put_point(f, d.mounting_point_1);
            put_point(f, d.mounting_point_2);
            break;

        // State.
        case 1330: put_key_values(f, d.properties); break;
        case 1490:
            // The override replaces the whole derived list, including the calibration id and flag.
            if (d.has_status_override) {
                put_key_values(f, d.status_override);
            } else {
                auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
                // Flags travel as the text "true" or "false", and the calibration id as decimal
                // text. Key 4 is not sent.
                put_key_values(f, {{0, flag(d.remote_wake)},
                                   {1, flag(d.power_save)},
                                   {2, flag(d.exclusive_mode)},
                                   {3, flag(d.paused)},
                                   {5, d.faults},
                                   {6, d.warnings},
                                   {7, std::to_string(d.calibration_id)},
                                   {8, flag(d.calibrating)}});
            }
            break;
        case 1350:
            // The list header carries the entry count and the tag 10000, and matches the prolog of
            // each entry.
            f.list(static_cast<uint32_t>(d.capabilities.size()), 10000);
            put_key_values(f, d.capabilities);
            break;
        case 3170: f.u32(d.enabled_eye); break;
        case 3160: {
            uint32_t eye = in.u32();
            // Only 1, 2 and 3 are accepted.
            if (!in.ok || eye < 1 || eye > 3) {
                status = kNotOffered;
            } else {
                d.enabled_eye = eye;
                notes.push_back(notification(3180, fake_qtp_fields{}.u32(eye).bytes));
            }
            break;
        }
        case 1310: {
            std::string name = in.str();
            // A key node: name, three numbers, then the value.
            if (auto n = d.number_keys.find(name); n != d.number_keys.end()) {
                f.prolog(6000, 5).str(name).u32(1).u32(2).u32(3).u32(n->second);
            } else if (auto t = d.text_keys.find(name); t != d.text_keys.end()) {
                f.prolog(6000, 5).str(name).u32(1).u32(2).u32(3).str(t->second);
            } else {
                status = kNotOffered;
            }
            break;
        }
        case 3100: {
            uint32_t state = in.u32();
            // Only 0 and 1 are valid. Asking for the state already in force succeeds without a
            // notification.
            if (!in.ok || state > 1) {
                status = kNotOffered;
            } else if ((state == 1) != d.paused) {
                d.paused = state == 1;
                notes.push_back(notification(3110, fake_qtp_fields{}.u32(state).bytes));
            }
            break;
        }
        // An unknown op code leaves fields and script untouched and tells the caller the model did
        // not handle it.
        default: return false;
    }

    // The first error recorded on the script is kept; later answers do not overwrite it.
    if (script->protocol_error == 0) script->protocol_error = status;
    if (status == 0) script->after.insert(script->after.end(), notes.begin(), notes.end());
    *fields = status == 0 ? f.bytes : fake_bytes{};
    return true;
}
