// The fake device's named settings, extensions, custom commands, diagnostics,
// files and power, kept as state that writes change; and an answer of the
// right shape, from a screen-based device's defaults, for every request op
// code that no other part of the model answers.
#include <cstring>

#include "fake_qtp_device.h"

namespace {

// The request's fields after its status word, read in order; a field of
// another type or one that runs past the payload stops the reader.
struct request_reader {
    const fake_bytes& payload;
    size_t at = 2;
    bool ok = true;

    uint32_t be32(size_t offset) const {
        return uint32_t{payload[offset]} << 24 | uint32_t{payload[offset + 1]} << 16 |
               uint32_t{payload[offset + 2]} << 8 | payload[offset + 3];
    }
    // The value bytes of the next field of this type.
    bool next(uint8_t type, size_t* value_at, uint32_t* length) {
        if (!ok || at + 5 > payload.size() || payload[at] != type) return ok = false;
        *length = be32(at + 1);
        if (*length > payload.size() - at - 5) return ok = false;
        *value_at = at + 5;
        at += 5 + *length;
        return true;
    }
    uint32_t u32() {
        size_t value_at;
        uint32_t length;
        return next(2, &value_at, &length) && length == 4 ? be32(value_at) : 0;
    }
    int32_t s32() {
        size_t value_at;
        uint32_t length;
        return next(1, &value_at, &length) && length == 4 ? static_cast<int32_t>(be32(value_at)) : 0;
    }
    // Texts and blobs: a length word, then the bytes.
    fake_bytes sized(uint8_t type) {
        size_t value_at;
        uint32_t length;
        if (!next(type, &value_at, &length) || length < 4) return {};
        uint32_t size = be32(value_at);
        if (size > length - 4) return {};
        return fake_bytes(payload.begin() + value_at + 4, payload.begin() + value_at + 4 + size);
    }
    std::string text() {
        fake_bytes bytes = sized(20);
        return std::string(bytes.begin(), bytes.end());
    }
    fake_bytes blob() { return sized(21); }
};

// Whole millimetres as fixed22x42, negative ones included.
uint64_t mm(int64_t value) { return static_cast<uint64_t>(value * (int64_t{1} << 42)); }

uint32_t hz(uint32_t value) { return value << 16; }

void key_value(fake_qtp_fields* f, uint32_t key, const std::string& text) {
    f->prolog(10000, 2).u32(key).str(text);
}

void f16_vector(fake_qtp_fields* f, const std::vector<uint32_t>& fixed) {
    f->field(24, static_cast<uint32_t>(4 * fixed.size() + 4)).be(fixed.size(), 4);
    for (uint32_t value : fixed) f->be(value, 4);
}

// What a screen-based device of this model answers to the requests that the
// settings model does not keep state for.
bool default_answer(uint32_t op_code, request_reader& request, fake_qtp_fields* f) {
    switch (op_code) {
        case 1032:  // calibration point per eye: the eye it was taken for
        case 1071:  // compute and apply per eye: the eyes calibrated
            f->u32(3);
            return true;
        case 1100: f->blob({0x01, 0x02, 0x03, 0x04}); return true;
        case 1310:  // a configuration key: its name and an empty text
            f->prolog(6000, 5).str(request.text()).u32(0).u32(0).u32(0).str("");
            return true;
        case 1330:  // properties
            key_value(f, 0, "Fake screen-based tracker");
            key_value(f, 1, "false");
            key_value(f, 3, "");
            key_value(f, 4, "");
            key_value(f, 5, "false");
            return true;
        case 1350:  // capabilities: none of keys 0 to 5
            f->list(6, 10000);
            for (uint32_t key = 0; key < 6; ++key) key_value(f, key, "false");
            return true;
        case 1400:  // track box: near, then far, corners
            for (int64_t z : {450, 850})
                for (int64_t y : {150, -150})
                    for (int64_t x : {-200, 200}) f->point3d(mm(x), mm(y + 150), mm(z));
            return true;
        case 1430:  // display area of a 24-inch screen: top left, top right, bottom left
            f->point3d(mm(-265), mm(315), mm(40)).point3d(mm(265), mm(315), mm(40));
            f->point3d(mm(-265), mm(17), mm(-15));
            return true;
        case 1460: f->u32(1); return true;  // display area writable
        case 1480: f->point3d(mm(-32), 0, 0).point3d(mm(32), 0, 0); return true;
        case 1485: f->u32(0); return true;  // lens configuration not writable
        case 1490:  // status: nothing active, calibration id 1
            key_value(f, 0, "false");
            key_value(f, 1, "false");
            key_value(f, 2, "false");
            key_value(f, 3, "false");
            key_value(f, 5, "");
            key_value(f, 6, "");
            key_value(f, 7, "1");
            key_value(f, 8, "false");
            return true;
        case 1610: f->f16(hz(60)); return true;
        case 1630: f16_vector(f, {hz(60), hz(120)}); return true;
        case 1650: f->prolog(11000, 2).u32(60).u32(60); return true;
        case 1670:
            f->list(2, 11000);
            f->prolog(11000, 2).u32(60).u32(60).prolog(11000, 2).u32(120).u32(120);
            return true;
        case 2110:  // mounting geometry
            f->u32(1).f16(hz(25)).f16(0).point3d(0, mm(-10), mm(20)).point3d(0, 0, 0);
            return true;
        case 3170: f->u32(3); return true;  // combined gaze from both eyes
        default: return false;
    }
}

}  // namespace

fake_qtp_device::settings_model fake_qtp_device::settings() {
    std::lock_guard<std::mutex> guard(lock_);
    return settings_;
}

void fake_qtp_device::set_settings(const settings_model& settings) {
    std::lock_guard<std::mutex> guard(lock_);
    settings_ = settings;
}

bool fake_qtp_device::settings_answer(uint32_t op_code, const fake_bytes& payload,
                                      fake_qtp_fields* f) {
    request_reader request{payload};
    settings_model& s = settings_;
    auto extension_list = [&](bool enabled_only) {
        std::vector<const settings_model::extension*> listed;
        for (const auto& e : s.extensions) {
            bool enabled = false;
            for (uint32_t number : s.enabled_extensions) enabled |= number == e.number;
            if (!enabled_only || enabled) listed.push_back(&e);
        }
        f->list(static_cast<uint32_t>(listed.size()), 9000);
        for (const auto* e : listed)
            f->prolog(9000, 4).u32(e->number).u32(e->value_2).str(e->name).u32(e->value_3);
    };
    switch (op_code) {
        case 1500: {
            int32_t first = static_cast<int32_t>(request.u32());
            s.image_dumps.emplace_back(first, static_cast<int32_t>(request.u32()));
            return true;
        }
        case 1510: {
            auto found = s.diagnostics.find(static_cast<int32_t>(request.u32()));
            f->blob(found != s.diagnostics.end() ? found->second : fake_bytes{});
            return true;
        }
        case 1700: f->str(s.device_name); return true;
        case 1710: s.device_name = request.text(); return true;
        case 1800: {
            uint32_t number = request.u32();
            bool known = false;
            for (uint32_t enabled : s.enabled_extensions) known |= enabled == number;
            if (!known) s.enabled_extensions.push_back(number);
            return true;
        }
        case 1810: extension_list(false); return true;
        case 1820: extension_list(true); return true;
        case 1920: f->u32(s.lowblinkmode); return true;
        case 1930: s.lowblinkmode = request.u32(); return true;
        case 2010: f->str(s.illumination_mode); return true;
        case 2020: s.illumination_mode = request.text(); return true;
        case 2030: f->str_vector(s.illumination_modes); return true;
        case 3000: s.power_save = true; return true;
        case 3010: s.power_save = false; return true;
        case 3040: s.remote_wake = true; return true;
        case 3050: s.remote_wake = false; return true;
        case 3060: {
            std::vector<std::string> names;
            for (const auto& [name, contents] : s.files) names.push_back(name);
            f->str_vector(names);
            return true;
        }
        case 3070: {
            std::string name = request.text();
            s.files[name] = request.blob();
            return true;
        }
        case 3080: {
            // A file the device does not hold reads as empty.
            std::string name = request.text();
            auto found = s.files.find(name);
            f->str(name).blob(found != s.files.end() ? found->second : fake_bytes{});
            return true;
        }
        case 3090: s.files.erase(request.text()); return true;
        case 3300: f->str(s.face_type); return true;
        case 3310: s.face_type = request.text(); return true;
        case 3320: f->str_vector(s.face_types); return true;
        case 3360: {
            int32_t first = request.s32();
            s.frame_sequence = {first, request.s32()};
            return true;
        }
        case 3361: s.algo_box_mode = request.s32(); return true;
        case 5000: {
            fake_bytes command = request.blob();
            f->blob(s.custom_reply_set ? s.custom_reply : command);
            return true;
        }
        default: return default_answer(op_code, request, f);
    }
}
