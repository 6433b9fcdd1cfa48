// The entry points of the run-time loaded firmware-upgrade library, as this
// SDK calls them. The library is not part of this project: these declarations
// are the SDK's side of the contract, and a stand-in under tests/ builds
// against them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* QAREL_FWUPGRADE_LIBRARY_NAME = "libqarel_firmware_upgrade.so";
constexpr size_t QAREL_FWUPGRADE_TEXT_SIZE = 512;

struct qarel_fwupgrade_context_t;

// The library's texts are not trusted to be terminated: the SDK terminates
// each at its last byte before reading it.
struct qarel_fwupgrade_metadata_t {
    char identity_1[QAREL_FWUPGRADE_TEXT_SIZE];
    char identity_2[QAREL_FWUPGRADE_TEXT_SIZE];
    char firmware_version[QAREL_FWUPGRADE_TEXT_SIZE];  // "major.minor.revision"
};

struct qarel_fwupgrade_log_t {
    void* log_context;
    void (*log_function)(void* log_context, const char* text);
};

extern "C" {
using qarel_fwupgrade_context_create_t = int (*)(qarel_fwupgrade_context_t** context, const char* address,
                                                 int reserved, const qarel_fwupgrade_log_t* log);
using qarel_fwupgrade_context_destroy_t = void (*)(qarel_fwupgrade_context_t* context);
using qarel_fwupgrade_upgrade_firmware_t = int (*)(qarel_fwupgrade_context_t* context, const void* package,
                                                   size_t package_size, int reserved);
using qarel_fwupgrade_get_eye_tracker_metadata_t = int (*)(qarel_fwupgrade_context_t* context,
                                                           qarel_fwupgrade_metadata_t* metadata);
using qarel_fwupgrade_get_package_metadata_t = int (*)(const void* package, size_t package_size,
                                                       qarel_fwupgrade_metadata_t* metadata);
}
