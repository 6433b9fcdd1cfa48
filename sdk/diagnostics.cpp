// Collecting a tracker's diagnostics package on its task thread, and the
// held packages that carry a first call's result over to the second call.
#include "diagnostics.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "data_streams.h"
#include "diag_archive.h"
#include "eyetracker.h"
#include "qarel_pro_internal.h"
#include "qarel_threads.h"

namespace {

// A first call's package that did not fit the caller's buffer, kept under the tracker's address
// until a later call takes it.
struct held_package_t {
    std::string address;
    std::vector<uint8_t> data;
};

// Holds held_package_t elements. It exists only between diagnostics_initialize and
// diagnostics_terminate.
qarel_linked_list_t* stored_data_objects = nullptr;
// Finding a held package and unlinking it are one step.
qarel_threads_mutex_t* stored_data_mutex = nullptr;

struct log_entry_t {
    std::string name;
    std::vector<uint8_t> data;
};

// Shared between get_diagnostics_package and the collection running on the task thread. total
// counts the archive header plus each received entry's header and data, which is exactly the
// archive's size.
struct diagnostics_call_t {
    QarelProDiagnosticsPackage* package;
    bool second_call;                // the size field was not 0 on entry
    // Set only on a second call whose buffer cannot take the result. collect then returns
    // QAREL_PRO_STATUS_BUFFER_TOO_SMALL whatever the collection's own status.
    bool too_small;
    std::vector<uint8_t> held_copy;  // a first call's package, for the next call
    std::vector<log_entry_t> logs;
    std::vector<log_entry_t> images;  // name: the image's short name, used as extension
    size_t total;
};

// The gaze subscriber that one model needs while it collects diagnostics.
void ignore_gaze_data(QarelProGazeData*, void*) {}

void free_held_package(void* element) { delete static_cast<held_package_t*>(element); }

int held_for_address(const void* element, const void* address) {
    // Compares text, since std::string == const char* compares contents. It is non-zero on a
    // match.
    return static_cast<const held_package_t*>(element)->address == static_cast<const char*>(address);
}

// The element is unlinked but not freed: the caller owns it and must delete it. Returns null when
// nothing is held for the address.
held_package_t* take_held_package(const char* address) {
    qarel_threads_mutex_lock(stored_data_mutex);
    auto* held = static_cast<held_package_t*>(qarel_linked_list_get(stored_data_objects, held_for_address, address));
    if (held != nullptr) qarel_linked_list_remove_dont_free(stored_data_objects, held);
    qarel_threads_mutex_unlock(stored_data_mutex);
    return held;
}

// A newer first call for the address replaces what an older one left.
void hold_package(const char* address, std::vector<uint8_t> data) {
    // Deleting null does nothing when nothing was held. If allocation fails the package is simply
    // not held, and a later call finds nothing and collects afresh.
    delete take_held_package(address);
    auto* held = new (std::nothrow) held_package_t{address, std::move(data)};
    if (held == nullptr) return;
    qarel_threads_mutex_lock(stored_data_mutex);
    qarel_linked_list_add(stored_data_objects, held, free_held_package);
    qarel_threads_mutex_unlock(stored_data_mutex);
}

// There are three outcomes. It is copied when it fits. A second call whose buffer is too short
// only flags too_small. A first call keeps a copy for the next call. package->size always reports
// the full size, so with capacity 0 and 5000 bytes on a first call the caller learns 5000 and the
// bytes wait in held_copy.
void hand_over(diagnostics_call_t* call, const void* data, size_t size) {
    QarelProDiagnosticsPackage* package = call->package;
    if (package->capacity >= size) {
        if (size != 0) std::memcpy(package->buffer, data, size);
    } else if (call->second_call) {
        call->too_small = true;
    } else {
        const auto* bytes = static_cast<const uint8_t*>(data);
        call->held_copy.assign(bytes, bytes + size);
    }
    package->size = size;
}

void receive_log_file(const qarel_log_file_t* file, void* user_data) {
    auto* call = static_cast<diagnostics_call_t*>(user_data);
    const auto* bytes = static_cast<const uint8_t*>(file->data);
    // A null name is stored as "". Adding the entry header to total lets build_archive size its
    // block exactly before writing.
    call->logs.push_back({file->name != nullptr ? file->name : "", {bytes, bytes + file->size}});
    call->total += file->size + DIAGAR_ENTRY_HEADER_SIZE;
}

void receive_images(int32_t count, const qarel_diagnostic_image_entry_t* images, void* user_data) {
    auto* call = static_cast<diagnostics_call_t*>(user_data);
    for (int32_t i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const uint8_t*>(images[i].data);
        call->images.push_back({images[i].name, {bytes, bytes + images[i].size}});
        // Each image adds its data plus one entry header to total, just as a log file does.
        call->total += images[i].size + DIAGAR_ENTRY_HEADER_SIZE;
    }
}

// The result of each write is not checked. The block was sized from total to hold every entry, and
// the status field is always 0.
void write_entry(diagar_buffer_t* archive, const char* name, const std::vector<uint8_t>& data) {
    diagar_file_t file;
    if (diagar_create_file(archive, &file) != 0) return;
    diagar_file_write_name(&file, name);
    diagar_file_write_size(&file, static_cast<uint32_t>(data.size()));
    diagar_file_write_status(&file, 0);
    diagar_file_append_data(&file, data.data(), data.size());
}

// Logs are retrieved before images, and their entries keep that order. Any retrieval error returns
// before an archive is built, so no package is handed over.
QarelProStatus build_archive(diagnostics_call_t* call, qarel_device_t* device, bool images, bool logs) {
    call->total = DIAGAR_HEADER_SIZE;
    if (logs) {
        if (qarel_error_t error = qarel_logs_retrieve(device, receive_log_file, call); error != QAREL_ERROR_NO_ERROR) {
            return convert_ol_error_code(error);
        }
    }
    if (images) {
        if (qarel_error_t error = qarel_diagnostic_images_retrieve(device, receive_images, call);
            error != QAREL_ERROR_NO_ERROR) {
            return convert_ol_error_code(error);
        }
    }
    std::vector<uint8_t> block(call->total);
    diagar_buffer_t archive;
    diagar_buffer_init(&archive, block.data(), block.size());
    diagar_create_header(&archive);
    for (const log_entry_t& log : call->logs) write_entry(&archive, log.name.c_str(), log.data);
    for (size_t i = 0; i < call->images.size(); ++i) {
        char name[DIAGAR_NAME_SIZE];
        // Images are numbered by position, with their short name as extension: the third image
        // named "png" becomes "images/2.png". snprintf keeps the name within the 255-byte field.
        std::snprintf(name, sizeof name, "images/%zu.%s", i, call->images[i].name.c_str());
        write_entry(&archive, name, call->images[i].data);
    }
    // Scrambled before hand_over, so the caller and any held copy get the finished archive.
    diagar_finalize(&archive);
    hand_over(call, block.data(), diagar_buffer_get_size(&archive));
    return QAREL_PRO_STATUS_OK;
}

void receive_legacy_data(const void* data, size_t size, void* user_data) {
    // Legacy data skips the archive and goes through the same size handling as an archive.
    hand_over(static_cast<diagnostics_call_t*>(user_data), data, size);
}

// The device's own diagnostics data, through the client library's legacy-only
// entry points (a platform-runtime device answers not supported); a non-zero
// kind asks for an image dump first.
QarelProStatus collect_legacy(diagnostics_call_t* call, qarel_device_t* device) {
    const QarelProDiagnosticsPackage* package = call->package;
    // A zero kind requests the data directly. Otherwise a failed image dump ends the call before
    // any data is requested.
    if (package->data_kind != 0) {
        qarel_error_t error =
            qarel_diagnostics_dump_images(device, package->image_dump_first, package->image_dump_second);
        if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
    }
    return convert_ol_error_code(qarel_diagnostics_get_data(device, package->data_kind, receive_legacy_data, call));
}

// Runs on the task thread. Both capability queries must succeed. If either capability is supported
// an archive is built, otherwise the legacy path is taken.
QarelProStatus collect(QarelProEyeTracker*, qarel_device_t** device, void* user_data) {
    auto* call = static_cast<diagnostics_call_t*>(user_data);
    qarel_supported_t images = QAREL_NOT_SUPPORTED;
    qarel_supported_t logs = QAREL_NOT_SUPPORTED;
    qarel_error_t error = qarel_internal_capability_supported(*device, QAREL_INTERNAL_CAPABILITY_DIAGNOSTIC_IMAGES,
                                                              &images);
    if (error == QAREL_ERROR_NO_ERROR) {
        error = qarel_internal_capability_supported(*device, QAREL_INTERNAL_CAPABILITY_LOG_FILES, &logs);
    }
    if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
    bool with_images = images == QAREL_SUPPORTED;
    bool with_logs = logs == QAREL_SUPPORTED;
    QarelProStatus status = with_images || with_logs ? build_archive(call, *device, with_images, with_logs)
                                                     : collect_legacy(call, *device);
    return call->too_small ? QAREL_PRO_STATUS_BUFFER_TOO_SMALL : status;
}

}  // namespace

void diagnostics_initialize() {
    stored_data_objects = qarel_linked_list_create();
    stored_data_mutex = qarel_threads_mutex_create();
}

void diagnostics_terminate() {
    // Each held package goes with the list through free_held_package, which was registered with
    // it.
    qarel_linked_list_destroy(stored_data_objects);
    stored_data_objects = nullptr;
    qarel_threads_mutex_destroy(stored_data_mutex);
    stored_data_mutex = nullptr;
}

// The size protocol. A call with non-zero capacity first serves a package held for this address,
// deleting it whether or not it fits, so a retry with a buffer that is still too small collects
// afresh. Otherwise the package is collected on the task thread.
QarelProStatus get_diagnostics_package(QarelProEyeTracker* tracker, QarelProDiagnosticsPackage* package) {
    char address[QAREL_PRO_PROPERTY_SIZE];
    char serial[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, address);
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER, serial);
    if (package->capacity != 0) {
        if (held_package_t* held = take_held_package(address); held != nullptr) {
            QarelProStatus status = QAREL_PRO_STATUS_BUFFER_TOO_SMALL;
            package->size = held->data.size();
            if (package->capacity >= held->data.size()) {
                std::memcpy(package->buffer, held->data.data(), held->data.size());
                status = QAREL_PRO_STATUS_OK;
            }
            delete held;
            return status;
        }
    }
    // This model answers for its diagnostics only while its gaze stream runs;
    // the subscription's device work is queued on the task thread ahead of
    // the collection.
    bool keep_gaze = std::strncmp(serial, "MK510", 5) == 0;
    // Subscribes before queuing the collection and unsubscribes after it, whatever its status. A
    // failed subscription ends the call with that status.
    if (keep_gaze) {
        if (QarelProStatus status = gaze_data_stream_subscribe(tracker, ignore_gaze_data, nullptr, nullptr);
            status != QAREL_PRO_STATUS_OK) {
            return status;
        }
    }
    // A non-zero size on entry marks the second call of the protocol, so a result too large for it
    // is reported and not held.
    diagnostics_call_t call{package, package->size != 0, false, {}, {}, {}, 0};
    QarelProStatus status = eyetracker_call(tracker, collect, &call, 1);
    if (keep_gaze) gaze_data_stream_unsubscribe(tracker, ignore_gaze_data);
    // Only a successful first call that did not fit leaves a package behind. A newer one for the
    // same address replaces the older.
    if (status == QAREL_PRO_STATUS_OK && !call.held_copy.empty()) hold_package(address, std::move(call.held_copy));
    return status;
}
