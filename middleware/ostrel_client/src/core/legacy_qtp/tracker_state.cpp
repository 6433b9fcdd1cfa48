// The device's own state: its property, status and capability lists read
// into fixed records, the eye used for combined gaze, one configuration
// value, and its pause state.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "qtp_request_builders.h"
#include "tracker_internal.h"

namespace {

// How an entry of a key/text list is stored.
enum entry_kind_t : uint8_t {
    ENTRY_TEXT,    // copied, cut to the field
    ENTRY_FLAG,    // exactly "true" or "false", else the scan fails
    ENTRY_NUMBER,  // read as strtoul with base 0 reads it, low 32 bits kept
    ENTRY_NOT_BOOL,  // has no field; "true" or "false" fails the scan
};

// One known key of a list: where its value and its present flag lie.
struct key_field_t {
    uint32_t key;
    entry_kind_t kind;
    // KEY fills in this offset, the width and present_offset with offsetof and sizeof. The
    // ENTRY_NOT_BOOL row sets all three to zero, and scan never writes through them.
    size_t value_offset;
    size_t width;  // of the value's field
    size_t present_offset;
};

// Builds a row from member names. Because width is sizeof the value member, text copies stop at
// the length the record declares for that field.
#define KEY(record, key, kind, value, present) \
    {key, kind, offsetof(record, value), sizeof(record::value), offsetof(record, present)}

using P = tracker_device_properties_t;
// Keys 2 and 6 have no row, so scan passes over them like any key it does not know. A reply
// carrying key 6 leaves the record untouched for that entry.
constexpr key_field_t kPropertyKeys[] = {
    KEY(P, 0, ENTRY_TEXT, key_0_text, key_0_present),
    KEY(P, 1, ENTRY_FLAG, key_1_flag, key_1_present),
    KEY(P, 3, ENTRY_TEXT, key_3_text, key_3_present),
    KEY(P, 4, ENTRY_TEXT, key_4_text, key_4_present),
    KEY(P, 5, ENTRY_FLAG, key_5_flag, key_5_present),
    KEY(P, 7, ENTRY_FLAG, key_7_flag, key_7_present),
    KEY(P, 8, ENTRY_TEXT, key_8_text, key_8_present),
    KEY(P, 9, ENTRY_TEXT, key_9_text, key_9_present),
    KEY(P, 10, ENTRY_TEXT, key_10_text, key_10_present),
    KEY(P, 11, ENTRY_TEXT, key_11_text, key_11_present),
};

using S = tracker_device_status_t;
// Key 4 has no field in the status record. Its row only makes the scan fail when the text is
// "true" or "false", and it never sets a present flag.
constexpr key_field_t kStatusKeys[] = {
    KEY(S, 0, ENTRY_FLAG, remote_wake_active, remote_wake_active_present),
    KEY(S, 1, ENTRY_FLAG, power_save_active, power_save_active_present),
    KEY(S, 2, ENTRY_FLAG, exclusive_mode, exclusive_mode_present),
    KEY(S, 3, ENTRY_FLAG, device_paused, device_paused_present),
    {4, ENTRY_NOT_BOOL, 0, 0, 0},
    KEY(S, 5, ENTRY_TEXT, faults, faults_present),
    KEY(S, 6, ENTRY_TEXT, warnings, warnings_present),
    KEY(S, 7, ENTRY_NUMBER, calibration_id, calibration_id_present),
    KEY(S, 8, ENTRY_FLAG, calibration_active, calibration_active_present),
};

#undef KEY

// Writes the value at a byte offset inside the record through memcpy. T must match the member's
// type, and every call here passes uint32_t.
template <typename T>
void store(void* record, size_t offset, T value) {
    std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}

using key_values_t = tracker_list_t<qtp_key_value_record_t>;

// Takes the entries in list order; unknown keys are passed over. A failing
// entry ends the scan and leaves what was stored before it.
template <size_t N>
tracker_error_t scan(void* record, const key_field_t (&fields)[N], key_values_t list) {
    for (const qtp_key_value_record_t& entry : list) {
        const key_field_t* field = nullptr;
        // The search has no break, so if a key appeared twice in a table the last row would win.
        // The two tables hold distinct keys. Duplicate keys in the reply are taken in turn, so the
        // later value overwrites the earlier one.
        for (const key_field_t& f : fields)
            if (f.key == entry.key) field = &f;
        if (field == nullptr) continue;
        // The result is computed for every entry but read only by the FLAG and NOT_BOOL cases.
        // Negative means the text is neither boolean word.
        int flag = tracker_bool_from_text(entry.text);
        switch (field->kind) {
            case ENTRY_TEXT:
                tracker_copy_text(static_cast<char*>(record) + field->value_offset, field->width,
                                  entry.text);
                break;
            case ENTRY_FLAG:
                if (flag < 0) return TRACKER_ERROR_INTERNAL;
                store<uint32_t>(record, field->value_offset, static_cast<uint32_t>(flag));
                break;
            case ENTRY_NUMBER:
                // Base 0 lets the text choose the base: "0x1F" gives 31 and "017" gives 15. Text
                // with no number gives 0 and still marks the key present. The cast keeps only the
                // low 32 bits.
                store<uint32_t>(record, field->value_offset,
                                static_cast<uint32_t>(std::strtoul(entry.text, nullptr, 0)));
                break;
            case ENTRY_NOT_BOOL:
                if (flag >= 0) return TRACKER_ERROR_INTERNAL;
                continue;
        }
        // This is reached only after a value has been stored. The NOT_BOOL case skips it through
        // continue, and the failing cases return before it.
        store<uint32_t>(record, field->present_offset, 1);
    }
    return TRACKER_ERROR_NO_ERROR;
}

}  // namespace

// The present flag of every known key is cleared before the scan, so flags from an earlier call do
// not survive for keys this reply leaves out.
tracker_error_t tracker_get_properties(tracker_t* tracker, tracker_device_properties_t* properties) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1330, .gate = 0x10003, .values = {QTP_VALUE_KEY_VALUES}},
        {tracker_needs(properties)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_config_get_properties(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            // Values of absent keys stay as the caller left them; their flags
            // say they are absent.
            for (const key_field_t& field : kPropertyKeys)
                store<uint32_t>(properties, field.present_offset, 0);
            return scan(properties, kPropertyKeys, list_of<qtp_key_value_record_t>(response.values[0]));
        });
}

// Unlike the property read, no present flag is cleared first. For keys missing from the reply,
// both values and flags stay as the caller left them. A null status fails with
// TRACKER_ERROR_INVALID_PARAMETER.
tracker_error_t tracker_get_status(tracker_t* tracker, tracker_device_status_t* status) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1490, .gate = 0x10003, .values = {QTP_VALUE_KEY_VALUES}},
        {tracker_needs(status, TRACKER_ERROR_INVALID_PARAMETER)},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_info_get_status(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            return scan(status, kStatusKeys, list_of<qtp_key_value_record_t>(response.values[0]));
        });
}

// The null check runs before the gate and is not reported. The whole record is overwritten on
// success.
tracker_error_t tracker_get_capabilities(tracker_t* tracker, tracker_capabilities_t* capabilities) {
    return tracker_run_operation(
        tracker, TRACKER_HERE,
        {.op_code = 1350, .gate = 0x10006, .values = {QTP_VALUE_KEY_VALUE_LIST}},
        {{.failed = capabilities == nullptr,
          .error = TRACKER_ERROR_INVALID_PARAMETER,
          .reported = false,
          .before_gate = true}},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_get_capabilities(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            uint32_t flags[6] = {};
            for (const qtp_key_value_record_t& entry : list_of<qtp_key_value_record_t>(response.values[0])) {
                // A flag is 1 only when the text reads as true. Other text, missing keys and keys
                // of 6 or more leave it at 0. With duplicate keys, the last entry wins.
                if (entry.key < 6) flags[entry.key] = tracker_bool_from_text(entry.text) == 1;
            }
            *capabilities = {flags[0], flags[1], flags[2], flags[3], flags[4], flags[5]};
            return TRACKER_ERROR_NO_ERROR;
        });
}

// tracker_map_eye turns the reply's number into the caller's enum. The setter at 405 calls the
// same name in the other direction.
tracker_error_t tracker_get_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t* eye) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 3170, .gate = 0x10006, .values = {QTP_VALUE_U32}},
        {{.failed = eye == nullptr, .error = TRACKER_ERROR_INVALID_PARAMETER, .before_gate = true}},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_combined_gaze_eye_selection_get(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            *eye = tracker_map_eye(tracker_slot_value<uint32_t>(response.values[0]));
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_set_enabled_eye(tracker_t* tracker, tracker_enabled_eye_t eye) {
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 3160, .gate = 0x10006, .report_failed_exchange = false},
        {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_combined_gaze_eye_selection_set(id, tracker_map_eye(eye), buffer, size);
        },
        tracker_take_nothing);
}

tracker_error_t tracker_get_configuration_key(tracker_t* tracker, unsigned char* value,
                                              const char* key_name) {
    // Ties the caller's buffer size to the protocol's value area. The memcpy below always copies
    // the whole area, however much of it the value fills.
    static_assert(TRACKER_CONFIGURATION_VALUE_SIZE == QTP_VALUE_AREA_SIZE);
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 1310, .values = {QTP_VALUE_CONFIG_KEY}},
        {tracker_needs(value, TRACKER_ERROR_INVALID_PARAMETER),
         tracker_needs(key_name, TRACKER_ERROR_INVALID_PARAMETER)},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_config_get_key(id, key_name, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            std::memcpy(value, response.values[0].value, TRACKER_CONFIGURATION_VALUE_SIZE);
            return TRACKER_ERROR_NO_ERROR;
        });
}

namespace {

// Pause passes 1 and resume passes 0. Unlike the eye setter and the stream calls,
// report_failed_exchange is left at its default here.
tracker_error_t set_pause_state(tracker_t* tracker, tracker_site_t site, uint32_t state) {
    return tracker_run_operation(
        tracker, site, {.op_code = 3100, .gate = 0x10003}, {},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_set_tracker_pause_state(id, state, buffer, size);
        },
        tracker_take_nothing);
}

}  // namespace

tracker_error_t tracker_pause_device(tracker_t* tracker) {
    return set_pause_state(tracker, TRACKER_HERE, 1);
}

tracker_error_t tracker_resume_device(tracker_t* tracker) {
    return set_pause_state(tracker, TRACKER_HERE, 0);
}
