// The device's named persistent files (read, write, erase, list) and its two
// power features. Names travel as text fields: the host opens nothing.
#include "qtp_request_builders.h"
#include "tracker_internal.h"

namespace {

// The four file operations share kFilesGate and the four power switches share kPowerGate.
constexpr uint32_t kFilesGate = 0x10003;
constexpr uint32_t kPowerGate = 0x10002;

using build_power_t = size_t (*)(uint32_t, uint8_t*, size_t);

// Power switches send only the request itself, have no argument checks and read nothing back, so
// only the builder and op code differ between them.
tracker_error_t switch_power(tracker_t* tracker, tracker_site_t site, uint32_t op_code,
                             build_power_t build) {
    return tracker_run_operation(tracker, site, {.op_code = op_code, .gate = kPowerGate}, {}, build,
                                 tracker_take_nothing);
}

// Checks on names and data come ahead of the version gate.
tracker_check_t before_gate(bool failed) { return {.failed = failed, .before_gate = true}; }

}  // namespace

tracker_error_t tracker_persistent_file_read(tracker_t* tracker, const char* name,
                                             tracker_blob_receiver_t receiver, void* user_data) {
    // The name and the receiver are both checked ahead of the gate.
    return tracker_run_operation(
        tracker, TRACKER_HERE,
        {.op_code = 3080, .gate = kFilesGate, .values = {QTP_VALUE_STRING, QTP_VALUE_BLOB}},
        {before_gate(name == nullptr), before_gate(receiver == nullptr)},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_persistent_file_read(id, name, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            // Only the blob in slot 1 is handed on; the string in slot 0 is not passed to the
            // receiver.
            tracker_blob_t blob = blob_of(response.values[1]);
            // Called once per successful read, with the blob's data and size.
            receiver(blob.data, blob.size, user_data);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_persistent_file_write(tracker_t* tracker, const char* name,
                                              const void* data, size_t size) {
    // payload_size tells the operation how large the request will be; a null data pointer or a
    // zero size is rejected, so an empty file cannot be written through this call, and the
    // builder's limit is named capacity to keep it apart from the file size.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 3070, .gate = kFilesGate, .payload_size = size},
        {before_gate(name == nullptr), before_gate(data == nullptr || size == 0)},
        [&](uint32_t id, uint8_t* buffer, size_t capacity) {
            // The grown buffer bounds size to a 32-bit length word.
            return qtp_persistent_file_write(id, name, data, static_cast<uint32_t>(size), buffer,
                                             capacity, nullptr);
        },
        tracker_take_nothing);
}

tracker_error_t tracker_persistent_file_erase(tracker_t* tracker, const char* name) {
    // Only the name is checked, and nothing is read back.
    return tracker_run_operation(
        tracker, TRACKER_HERE, {.op_code = 3090, .gate = kFilesGate},
        {before_gate(name == nullptr)},
        [&](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_persistent_file_erase(id, name, buffer, size, nullptr);
        },
        tracker_take_nothing);
}

tracker_error_t tracker_persistent_file_enumerate(tracker_t* tracker,
                                                  tracker_name_receiver_t receiver,
                                                  void* user_data) {
    // No checks are listed, so a null receiver does not stop the operation: the list is still
    // fetched and the call succeeds with the names dropped, unlike the extension lists, which
    // reject a null receiver.
    return tracker_run_operation(
        tracker, TRACKER_HERE,
        {.op_code = 3060, .gate = kFilesGate, .values = {QTP_VALUE_STRING_ARRAY}}, {},
        [](uint32_t id, uint8_t* buffer, size_t size) {
            return qtp_persistent_file_list(id, buffer, size, nullptr);
        },
        [&](const qtp_package_t& response) {
            if (receiver == nullptr) return TRACKER_ERROR_NO_ERROR;
            // Names reach the receiver one at a time, in the order the list holds them.
            for (const char* name : list_of<const char*>(response.values[0])) receiver(name, user_data);
            return TRACKER_ERROR_NO_ERROR;
        });
}

tracker_error_t tracker_power_save_activate(tracker_t* tracker) {
    // Op codes 3000 and 3010 turn power saving on and off; 3040 and 3050 do the same for remote
    // wake.
    return switch_power(tracker, TRACKER_HERE, 3000, qtp_power_save_activate);
}

tracker_error_t tracker_power_save_deactivate(tracker_t* tracker) {
    return switch_power(tracker, TRACKER_HERE, 3010, qtp_power_save_deactivate);
}

tracker_error_t tracker_remote_wake_activate(tracker_t* tracker) {
    return switch_power(tracker, TRACKER_HERE, 3040, qtp_remote_wake_activate);
}

tracker_error_t tracker_remote_wake_deactivate(tracker_t* tracker) {
    return switch_power(tracker, TRACKER_HERE, 3050, qtp_remote_wake_deactivate);
}
