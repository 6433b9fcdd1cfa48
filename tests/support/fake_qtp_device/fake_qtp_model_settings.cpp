// The fake device's named settings, extensions, custom commands, diagnostics,
// files and power, kept as state that writes change (their op codes listed in
// kModelWrites, fake_qtp_device.cpp).
#include <cstring>

#include "fake_qtp_device.h"

namespace {

// The request's fields after its status word, read in order; a field of
// another type or one that runs past the payload stops the reader.
struct request_reader {
    // Holds a reference, not a copy, so the payload must outlive the reader. Reading starts at
    // offset 2, past the status word. Each field is one type byte, a big-endian 4-byte length,
    // then that many value bytes.
    const fake_bytes& payload;
    size_t at = 2;
    bool ok = true;

    // Big-endian read of four bytes; callers check the bounds first.
    uint32_t be32(size_t offset) const {
        return uint32_t{payload[offset]} << 24 | uint32_t{payload[offset + 1]} << 16 |
               uint32_t{payload[offset + 2]} << 8 | payload[offset + 3];
    }
    // The value bytes of the next field of this type.
    bool next(uint8_t type, size_t* value_at, uint32_t* length) {
        // Once a read fails, `ok` stays false and every later read fails too, so one bad field
        // empties all the fields after it.
        if (!ok || at + 5 > payload.size() || payload[at] != type) return ok = false;
        *length = be32(at + 1);
        // The subtraction cannot wrap, because the check above already ensures `at + 5 <= size`.
        if (*length > payload.size() - at - 5) return ok = false;
        *value_at = at + 5;
        at += 5 + *length;
        return true;
    }
    uint32_t u32() {
        size_t value_at;
        uint32_t length;
        // A type-2 field whose length is not 4 is still stepped over but reads as 0. A missing or
        // wrong-typed field also gives 0.
        return next(2, &value_at, &length) && length == 4 ? be32(value_at) : 0;
    }
    int32_t s32() {
        size_t value_at;
        uint32_t length;
        // Signed fields are type 1. They are read like `u32` and reinterpreted as signed.
        return next(1, &value_at, &length) && length == 4 ? static_cast<int32_t>(be32(value_at)) : 0;
    }
    // Texts and blobs: a length word, then the bytes.
    fake_bytes sized(uint8_t type) {
        size_t value_at;
        uint32_t length;
        // The value must at least hold its own size word.
        if (!next(type, &value_at, &length) || length < 4) return {};
        uint32_t size = be32(value_at);
        // An inner size larger than the value reads as empty. For example, a length of 10 allows a
        // size of up to 6, which copies the value bytes from offset 4 to 10.
        if (size > length - 4) return {};
        return fake_bytes(payload.begin() + value_at + 4, payload.begin() + value_at + 4 + size);
    }
    std::string text() {
        // Texts are type 20 and blobs type 21.
        fake_bytes bytes = sized(20);
        return std::string(bytes.begin(), bytes.end());
    }
    fake_bytes blob() { return sized(21); }
};

}  // namespace

// Returns a copy taken under the lock.
fake_qtp_device::settings_model fake_qtp_device::settings() {
    std::lock_guard<std::mutex> guard(lock_);
    return settings_;
}

void fake_qtp_device::set_settings(const settings_model& settings) {
    std::lock_guard<std::mutex> guard(lock_);
    settings_ = settings;
}

// Returns false for op codes it does not handle. For reads it appends the answer fields to `f`.
// Writes change `settings_` in place and answer with no fields.
bool fake_qtp_device::settings_answer(uint32_t op_code, const fake_bytes& payload,
                                      fake_qtp_fields* f) {
    request_reader request{payload};
    settings_model& s = settings_;
    // Writes the count, then one 4-field 9000 record per extension, in the order of
    // `s.extensions`. An extension counts as enabled when its number appears in
    // `enabled_extensions`.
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
            // The first value is read into a local because the order in which function arguments
            // are evaluated is unspecified, and the two reads must happen in field order.
            int32_t first = static_cast<int32_t>(request.u32());
            s.image_dumps.emplace_back(first, static_cast<int32_t>(request.u32()));
            return true;
        }
        case 1510: {
            auto found = s.diagnostics.find(static_cast<int32_t>(request.u32()));
            // An unknown diagnostic id answers with an empty blob.
            f->blob(found != s.diagnostics.end() ? found->second : fake_bytes{});
            return true;
        }
        case 1700: f->str(s.device_name); return true;
        // A missing or malformed text field sets the name to empty.
        case 1710: s.device_name = request.text(); return true;
        case 1800: {
            // Records the number once, so repeats are ignored. It is not checked against
            // `s.extensions`.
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
            // The name is read first because the reader only moves forward. A later write with the
            // same name replaces the contents.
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
        // Erasing a name that is not held changes nothing.
        case 3090: s.files.erase(request.text()); return true;
        case 3300: f->str(s.face_type); return true;
        case 3310: s.face_type = request.text(); return true;
        case 3320: f->str_vector(s.face_types); return true;
        case 3360: {
            // Same evaluation-order reason as for 1500.
            int32_t first = request.s32();
            s.frame_sequence = {first, request.s32()};
            return true;
        }
        case 3361: s.algo_box_mode = request.s32(); return true;
        case 5000: {
            fake_bytes command = request.blob();
            // Echoes the command blob back unless a custom reply has been set.
            f->blob(s.custom_reply_set ? s.custom_reply : command);
            return true;
        }
        default: return false;
    }
}
