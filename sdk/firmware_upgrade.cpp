// Firmware upgrade through "libqarel_firmware_upgrade.so": the library is
// loaded, used on the tracker's task thread and unloaded within each
// operation, so nothing of it outlives a call.
#include "firmware_upgrade.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "eyetracker.h"
#include "firmware_upgrade_library.h"
#include "qarel_pro_internal.h"
#include "qarel_threads.h"

namespace {

// Each entry is compared only against the start of the serial number, so any serial that begins
// with a listed prefix is refused, whatever follows it.
constexpr const char* not_supported_serial_prefixes[] = {
    "MK520", "MK530", "MK540", "MK550", "MK560", "MK570", "MK510", "MK580", "MK590", "OKTOC",
};

// This pause, in milliseconds, is taken before an upgrade of a connected tracker, after the
// library's upgrade step, and again after the reconnection probe.
constexpr int FWUPGRADE_PAUSE_MS = 2000;
// There are at most 20 probes, one per interval. The wait after a restart is therefore bounded at
// about 20 seconds plus the pauses, and the result is returned whether or not the tracker
// answered.
constexpr int FWUPGRADE_PROBE_ATTEMPTS = 20;
constexpr int FWUPGRADE_PROBE_INTERVAL_MS = 1000;
// The library code used when the identities differ. convert_fwupgrade_error_code maps code 6 to
// fwupgrade_statuses[5], which is QAREL_PRO_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH, so a refusal
// made here reads the same as the library's own mismatch code.
constexpr int FWUPGRADE_MISMATCH = 6;

// Every context_create receives this log hook. Its context pointer is null, and each text the
// library logs goes to fwupgrade_log_callback.
const qarel_fwupgrade_log_t fwupgrade_log = {nullptr, fwupgrade_log_callback};

// Library codes 1..11 in order.
constexpr QarelProStatus fwupgrade_statuses[] = {
    QAREL_PRO_STATUS_FWUPGRADE_INTERNAL,
    QAREL_PRO_STATUS_FWUPGRADE_NOT_SUPPORTED,
    QAREL_PRO_STATUS_FWUPGRADE_UNKNOWN_FIRMWARE_VERSION,
    QAREL_PRO_STATUS_FWUPGRADE_CONNECTION_FAILED,
    QAREL_PRO_STATUS_FWUPGRADE_INVALID_PARAMETER,
    QAREL_PRO_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH,
    QAREL_PRO_STATUS_FWUPGRADE_PARSE_RESPONSE,
    QAREL_PRO_STATUS_FWUPGRADE_OPERATION_FAILED,
    QAREL_PRO_STATUS_FWUPGRADE_ALLOCATION_FAILED,
    QAREL_PRO_STATUS_FWUPGRADE_FIRMWARE_NO_RESPONSE,
    QAREL_PRO_STATUS_FWUPGRADE_DOWNGRADE_NOT_SUPPORTED,
};

// load_library fills these pointers, and they stay usable only until that operation frees the
// library. upgrade_firmware stays null for a compatibility check, which never calls it.
struct fwupgrade_functions_t {
    qarel_fwupgrade_context_create_t context_create;
    qarel_fwupgrade_context_destroy_t context_destroy;
    qarel_fwupgrade_upgrade_firmware_t upgrade_firmware;
    qarel_fwupgrade_get_eye_tracker_metadata_t get_eye_tracker_metadata;
    qarel_fwupgrade_get_package_metadata_t get_package_metadata;
};

// This record carries everything a task-thread callback needs and is passed as its user_data.
// new_call allocates it, and the public function deletes it once the tracker call has returned.
struct fwupgrade_call_t {
    // The address is copied on the caller's thread, so the callbacks never read the tracker's
    // properties themselves.
    char address[QAREL_PRO_PROPERTY_SIZE];
    const void* package;
    size_t package_size;
    // This pointer is null for an upgrade. upgrade_callback writes its comparison into a local
    // record instead.
    QarelProFirmwareCompatibility* result;  // the comparison's caller record
    fwupgrade_functions_t functions;
};

// Only a connected tracker is refused: only then is its serial number known
// to be that of the device at its address.
bool is_tracker_supported(QarelProEyeTracker* tracker) {
    // A tracker that is not connected gets no prefix test at all, so an uninitialised tracker
    // always goes on to the library.
    if (eyetracker_get_status(tracker) != QAREL_PRO_STATUS_OK) return true;
    char serial[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER, serial);
    for (const char* prefix : not_supported_serial_prefixes) {
        // strncmp stops at the prefix's own length, so only the leading characters of the serial
        // take part in the comparison.
        if (std::strncmp(serial, prefix, std::strlen(prefix)) == 0) return false;
    }
    return true;
}

// The symbol address is cast to the typed function pointer and the pointer is stored. The function
// reports whether the symbol was found, and the out pointer is written even when the lookup fails.
template <typename T>
bool look_up(qarel_lib_t* lib, const char* name, T* function) {
    *function = reinterpret_cast<T>(qarel_lib_function(lib, name));
    return *function != nullptr;
}

// Every entry point the operation needs is looked up before any is called.
QarelProStatus load_library(const char* directory, bool with_upgrade, qarel_lib_t** lib,
                            fwupgrade_functions_t* functions) {
    // The directory is joined to the library name with no separator added, so it must end with
    // one: "/opt/lib/" gives "/opt/lib/libqarel_firmware_upgrade.so". A null directory passes the
    // bare name to qarel_lib_load.
    std::string path = directory != nullptr ? std::string(directory) + QAREL_FWUPGRADE_LIBRARY_NAME
                                            : std::string(QAREL_FWUPGRADE_LIBRARY_NAME);
    *lib = qarel_lib_load(path.c_str());
    // A library that fails to load gives INVALID_OPERATION, while a loaded library missing an
    // entry point gives FATAL_ERROR, so callers can tell the two cases apart.
    if (*lib == nullptr) {
        log_message(QAREL_PRO_LOG_LEVEL_ERROR, "Failed to load the firmware upgrade library %s.", path.c_str());
        return QAREL_PRO_STATUS_INVALID_OPERATION;
    }
    *functions = {};
    // && stops at the first missing symbol. The upgrade entry point is required only when
    // with_upgrade is set, so a library without it can still serve compatibility checks.
    bool found = look_up(*lib, "qarel_fwupgrade_context_create", &functions->context_create) &&
                 look_up(*lib, "qarel_fwupgrade_context_destroy", &functions->context_destroy) &&
                 look_up(*lib, "qarel_fwupgrade_get_eye_tracker_metadata", &functions->get_eye_tracker_metadata) &&
                 look_up(*lib, "qarel_fwupgrade_get_package_metadata", &functions->get_package_metadata) &&
                 (!with_upgrade || look_up(*lib, "qarel_fwupgrade_upgrade_firmware", &functions->upgrade_firmware));
    if (!found) {
        log_message(QAREL_PRO_LOG_LEVEL_ERROR, "The firmware upgrade library %s lacks an entry point.", path.c_str());
        // On failure the library is freed here and *lib is cleared, so callers free it only after
        // an OK result.
        qarel_lib_free(*lib);
        *lib = nullptr;
        return QAREL_PRO_STATUS_FATAL_ERROR;
    }
    return QAREL_PRO_STATUS_OK;
}

// The last of the 512 bytes is overwritten with a terminator, which bounds any later strcmp or
// copy to that buffer.
void terminate_text(char* text) { text[QAREL_FWUPGRADE_TEXT_SIZE - 1] = '\0'; }

void terminate_texts(qarel_fwupgrade_metadata_t* metadata) {
    terminate_text(metadata->identity_1);
    terminate_text(metadata->identity_2);
    terminate_text(metadata->firmware_version);
}

// A library code, not a status.
int check_package_compatibility(fwupgrade_call_t* call, qarel_fwupgrade_context_t* context,
                                QarelProFirmwareCompatibility* result) {
    // Both records are zero-initialised, so bytes the library leaves unwritten read as empty text.
    qarel_fwupgrade_metadata_t tracker{};
    qarel_fwupgrade_metadata_t package{};
    // Each metadata call returns a library code, and the first non-zero one is passed back
    // unconverted. The package is read only after the tracker's metadata has succeeded.
    if (int code = call->functions.get_eye_tracker_metadata(context, &tracker); code != 0) return code;
    if (int code = call->functions.get_package_metadata(call->package, call->package_size, &package); code != 0) {
        return code;
    }
    terminate_texts(&tracker);
    terminate_texts(&package);
    // Both versions are copied before the identity test, so the caller sees them even when the
    // package does not fit the tracker.
    std::memcpy(result->current_firmware_version, tracker.firmware_version, QAREL_PRO_FIRMWARE_VERSION_SIZE);
    std::memcpy(result->package_firmware_version, package.firmware_version, QAREL_PRO_FIRMWARE_VERSION_SIZE);
    // Both identity texts must match exactly. Any difference marks the package as incompatible and
    // skips the version comparison.
    if (std::strcmp(tracker.identity_1, package.identity_1) != 0 ||
        std::strcmp(tracker.identity_2, package.identity_2) != 0) {
        result->compatible = 0;
        result->version_comparison = QAREL_PRO_FIRMWARE_NOT_COMPARABLE;
    } else {
        result->compatible = 1;
        // Worked example: a tracker at "1.2.3" and a package at "1.3.0" give
        // QAREL_PRO_FIRMWARE_PACKAGE_NEWER.
        result->version_comparison = compare_versions(tracker.firmware_version, package.firmware_version);
    }
    return 0;
}

// The callback creates a context for the address, checks the package against the tracker, and
// upgrades only when the check says compatible. Every path after a successful create destroys the
// context.
QarelProStatus upgrade_callback(void* user_data) {
    auto* call = static_cast<fwupgrade_call_t*>(user_data);
    qarel_fwupgrade_context_t* context = nullptr;
    int code = call->functions.context_create(&context, call->address, 0, &fwupgrade_log);
    if (code != 0) return convert_fwupgrade_error_code(code);
    QarelProFirmwareCompatibility compatibility{};
    code = check_package_compatibility(call, context, &compatibility);
    if (code != 0) {
        call->functions.context_destroy(context);
        return convert_fwupgrade_error_code(code);
    }
    // An incompatible package never reaches upgrade_firmware. FWUPGRADE_MISMATCH takes the place
    // of the library code, and it converts to the package-device mismatch status.
    code = compatibility.compatible ? call->functions.upgrade_firmware(context, call->package, call->package_size, 0)
                                    : FWUPGRADE_MISMATCH;
    // This pause is taken after the upgrade attempt and before the context is destroyed, whether
    // or not upgrade_firmware ran.
    sleep_ms(FWUPGRADE_PAUSE_MS);
    call->functions.context_destroy(context);
    return convert_fwupgrade_error_code(code);
}

// The tracker restarts after an upgrade; the probe only waits for it to come
// back, its outcome does not change the result.
QarelProStatus upgrade_connected(QarelProEyeTracker*, qarel_device_t**, void* user_data) {
    auto* call = static_cast<fwupgrade_call_t*>(user_data);
    // The tracker and device arguments go unused. Only the call record drives the upgrade, which
    // runs after an initial pause.
    sleep_ms(FWUPGRADE_PAUSE_MS);
    QarelProStatus status = upgrade_callback(call);
    // A failed upgrade returns at once, with no wait for a restart.
    if (status != QAREL_PRO_STATUS_OK) return status;
    // Each attempt creates a device at the same address and destroys it as soon as it opens. The
    // loop stops at the first success, and failed attempts are ignored.
    for (int attempt = 0; attempt < FWUPGRADE_PROBE_ATTEMPTS; ++attempt) {
        sleep_ms(FWUPGRADE_PROBE_INTERVAL_MS);
        qarel_device_t* probe = nullptr;
        if (qarel_device_create(ol_api_context, call->address, QAREL_FIELD_OF_USE_ANALYTICAL, &probe) ==
            QAREL_ERROR_NO_ERROR) {
            qarel_device_destroy(probe);
            break;
        }
    }
    sleep_ms(FWUPGRADE_PAUSE_MS);
    return status;
}

// The comparison is written straight into the caller's record. The context is destroyed before the
// library code is converted to a status.
QarelProStatus compatibility_callback(void* user_data) {
    auto* call = static_cast<fwupgrade_call_t*>(user_data);
    qarel_fwupgrade_context_t* context = nullptr;
    int code = call->functions.context_create(&context, call->address, 0, &fwupgrade_log);
    if (code != 0) return convert_fwupgrade_error_code(code);
    code = check_package_compatibility(call, context, call->result);
    call->functions.context_destroy(context);
    return convert_fwupgrade_error_code(code);
}

fwupgrade_call_t* new_call(QarelProEyeTracker* tracker, const void* package, size_t package_size,
                           QarelProFirmwareCompatibility* result) {
    // Allocation uses nothrow, so failure gives null, which both callers turn into FATAL_ERROR.
    // Value-initialisation leaves every function pointer null until load_library runs.
    auto* call = new (std::nothrow) fwupgrade_call_t{};
    if (call == nullptr) return nullptr;
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, call->address);
    call->package = package;
    call->package_size = package_size;
    call->result = result;
    return call;
}

}  // namespace

// Identical strings count as the same version even when they cannot be parsed: "beta" against
// "beta" gives QAREL_PRO_FIRMWARE_SAME_VERSION. Otherwise each string must parse as three
// integers, or the result is not comparable.
int compare_versions(const char* tracker_version, const char* package_version) {
    if (std::strcmp(tracker_version, package_version) == 0) return QAREL_PRO_FIRMWARE_SAME_VERSION;
    int tracker[3];
    int package[3];
    // sscanf ignores text after the third number, so "1.2.3-rc" parses as 1.2.3 and, against
    // "1.2.3", reaches the final return as the same version.
    if (std::sscanf(tracker_version, "%d.%d.%d", &tracker[0], &tracker[1], &tracker[2]) != 3 ||
        std::sscanf(package_version, "%d.%d.%d", &package[0], &package[1], &package[2]) != 3) {
        return QAREL_PRO_FIRMWARE_NOT_COMPARABLE;
    }
    // The first field that differs decides. Tracker 2.0.9 against package 2.1.0 differ at field 1,
    // where 0 < 1, which gives PACKAGE_NEWER.
    for (int i = 0; i < 3; ++i) {
        if (tracker[i] != package[i]) {
            return tracker[i] > package[i] ? QAREL_PRO_FIRMWARE_PACKAGE_OLDER : QAREL_PRO_FIRMWARE_PACKAGE_NEWER;
        }
    }
    return QAREL_PRO_FIRMWARE_SAME_VERSION;
}

QarelProStatus convert_fwupgrade_error_code(int code) {
    if (code == 0) return QAREL_PRO_STATUS_OK;
    // Codes 1 to 11 index the table at code minus 1: code 4 gives
    // QAREL_PRO_STATUS_FWUPGRADE_CONNECTION_FAILED. Zero and every code outside that range have
    // been handled before or after this line.
    if (code >= 1 && code <= static_cast<int>(std::size(fwupgrade_statuses))) return fwupgrade_statuses[code - 1];
    std::printf("unknown code in convert_fwupgrade_error_code: %d\n", code);
    std::fflush(stdout);
    return QAREL_PRO_STATUS_FWUPGRADE_INTERNAL;
}

QarelProStatus firmware_upgrade_do_upgrade(QarelProEyeTracker* tracker, const void* package, size_t package_size,
                                           const char* library_directory) {
    // The refusal test runs before anything is allocated or loaded.
    if (!is_tracker_supported(tracker)) return QAREL_PRO_STATUS_FWUPGRADE_NOT_SUPPORTED;
    fwupgrade_call_t* call = new_call(tracker, package, package_size, nullptr);
    if (call == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    qarel_lib_t* lib = nullptr;
    QarelProStatus status = load_library(library_directory, true, &lib, &call->functions);
    if (status == QAREL_PRO_STATUS_OK) {
        // An uninitialised tracker is upgraded through upgrade_callback with no device context and
        // no wait for a restart. Any other status goes through upgrade_connected, which pauses,
        // upgrades and then probes for the tracker's return.
        status = eyetracker_get_status(tracker) == QAREL_PRO_STATUS_UNINITIALIZED
                     ? eyetracker_call_no_context(tracker, upgrade_callback, call, 1)
                     : eyetracker_call(tracker, upgrade_connected, call, 1);
        // The library is freed only after the tracker call has returned, because the callback
        // calls through call->functions until then.
        qarel_lib_free(lib);
    }
    // The record is deleted on every path after new_call succeeds, including a failed library
    // load.
    delete call;
    return status;
}

QarelProStatus firmware_upgrade_check_package_compatibility(QarelProEyeTracker* tracker, const void* package,
                                                            size_t package_size,
                                                            QarelProFirmwareCompatibility* result,
                                                            const char* library_directory) {
    if (!is_tracker_supported(tracker)) return QAREL_PRO_STATUS_FWUPGRADE_NOT_SUPPORTED;
    fwupgrade_call_t* call = new_call(tracker, package, package_size, result);
    if (call == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    qarel_lib_t* lib = nullptr;
    QarelProStatus status = load_library(library_directory, false, &lib, &call->functions);
    if (status == QAREL_PRO_STATUS_OK) {
        // A comparison always runs with no device context, whatever the tracker's status. The
        // refusal test above is the only step that depends on the connection.
        status = eyetracker_call_no_context(tracker, compatibility_callback, call, 1);
        qarel_lib_free(lib);
    }
    delete call;
    return status;
}
