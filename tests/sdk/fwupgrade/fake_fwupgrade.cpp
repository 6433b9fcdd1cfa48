// A stand-in for the firmware-upgrade library. A package is text of four
// lines: two identity fields, a version and the library code the upgrade
// answers. The tracker's metadata lives in "tracker.txt" beside the library
// (identity fields, version, and an optional code that context creation and
// the tracker query answer), so nothing is kept in the library across an
// unload; a successful upgrade writes the package's version there.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware_upgrade_library.h"

struct qarel_fwupgrade_context_t {
    char address[256];
    qarel_fwupgrade_log_t log;
};

namespace {

constexpr const char* TRACKER_FILE = "tracker.txt";

// One byte more than a metadata text, so a line may fill a text whole.
struct fields_t {
    char lines[4][QAREL_FWUPGRADE_TEXT_SIZE + 1];
    int count;
};

void split_lines(const char* text, size_t size, fields_t* fields) {
    std::memset(fields, 0, sizeof *fields);
    size_t at = 0;
    for (size_t i = 0; i < size && fields->count < 4; ++i) {
        if (text[i] == '\n') {
            fields->count++;
            at = 0;
        } else if (at < QAREL_FWUPGRADE_TEXT_SIZE) {
            fields->lines[fields->count][at++] = text[i];
        }
    }
    if (at != 0 && fields->count < 4) fields->count++;
}

// The directory this very copy of the library was loaded from.
bool tracker_file_path(char* path, size_t size) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&split_lines), &info) == 0 || info.dli_fname == nullptr) return false;
    const char* slash = std::strrchr(info.dli_fname, '/');
    int directory = slash != nullptr ? static_cast<int>(slash - info.dli_fname + 1) : 0;
    return std::snprintf(path, size, "%.*s%s", directory, info.dli_fname, TRACKER_FILE) < static_cast<int>(size);
}

bool read_tracker(fields_t* fields) {
    char path[4096];
    if (!tracker_file_path(path, sizeof path)) return false;
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char text[4 * QAREL_FWUPGRADE_TEXT_SIZE];
    size_t size = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    split_lines(text, size, fields);
    return fields->count >= 3;
}

[[maybe_unused]] void write_tracker(const fields_t& fields, const char* version) {
    char path[4096];
    if (!tracker_file_path(path, sizeof path)) return;
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) return;
    std::fprintf(file, "%s\n%s\n%s\n%s\n", fields.lines[0], fields.lines[1], version, fields.lines[3]);
    std::fclose(file);
}

int tracker_code(const fields_t& fields) { return fields.count >= 4 ? std::atoi(fields.lines[3]) : 0; }

// A line of 512 characters or more fills its text with no terminator: the
// caller must terminate at byte 511 itself.
void fill_metadata(const fields_t& fields, qarel_fwupgrade_metadata_t* metadata) {
    std::memcpy(metadata->identity_1, fields.lines[0], QAREL_FWUPGRADE_TEXT_SIZE);
    std::memcpy(metadata->identity_2, fields.lines[1], QAREL_FWUPGRADE_TEXT_SIZE);
    std::memcpy(metadata->firmware_version, fields.lines[2], QAREL_FWUPGRADE_TEXT_SIZE);
}

void log_line(const qarel_fwupgrade_context_t* context, const char* operation) {
    if (context == nullptr || context->log.log_function == nullptr) return;
    char line[512];
    std::snprintf(line, sizeof line, "fwupgrade stand-in: %s %s", operation, context->address);
    context->log.log_function(context->log.log_context, line);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int qarel_fwupgrade_context_create(qarel_fwupgrade_context_t** context,
                                                                          const char* address, int reserved,
                                                                          const qarel_fwupgrade_log_t* log) {
    if (context == nullptr || address == nullptr || reserved != 0 || log == nullptr) return 5;
    fields_t tracker;
    if (!read_tracker(&tracker)) return 4;
    if (int code = tracker_code(tracker); code != 0) return code;
    auto* made = new qarel_fwupgrade_context_t{};
    std::snprintf(made->address, sizeof made->address, "%s", address);
    made->log = *log;
    log_line(made, "context created for");
    *context = made;
    return 0;
}

__attribute__((visibility("default"))) void qarel_fwupgrade_context_destroy(qarel_fwupgrade_context_t* context) {
    log_line(context, "context destroyed for");
    delete context;
}

#ifndef FWUPGRADE_WITHOUT_UPGRADE
__attribute__((visibility("default"))) int qarel_fwupgrade_upgrade_firmware(qarel_fwupgrade_context_t* context,
                                                                            const void* package, size_t package_size,
                                                                            int reserved) {
    if (context == nullptr || package == nullptr || reserved != 0) return 5;
    fields_t fields;
    split_lines(static_cast<const char*>(package), package_size, &fields);
    if (fields.count < 4) return 7;
    int code = std::atoi(fields.lines[3]);
    log_line(context, "upgrade of");
    fields_t tracker;
    if (code == 0 && read_tracker(&tracker)) write_tracker(tracker, fields.lines[2]);
    return code;
}
#endif

#ifndef FWUPGRADE_WITHOUT_TRACKER_METADATA
__attribute__((visibility("default"))) int qarel_fwupgrade_get_eye_tracker_metadata(
    qarel_fwupgrade_context_t* context, qarel_fwupgrade_metadata_t* metadata) {
    if (context == nullptr || metadata == nullptr) return 5;
    fields_t tracker;
    if (!read_tracker(&tracker)) return 4;
    log_line(context, "tracker metadata of");
    fill_metadata(tracker, metadata);
    return 0;
}
#endif

#ifndef FWUPGRADE_WITHOUT_PACKAGE_METADATA
__attribute__((visibility("default"))) int qarel_fwupgrade_get_package_metadata(const void* package,
                                                                                size_t package_size,
                                                                                qarel_fwupgrade_metadata_t* metadata) {
    if (package == nullptr || metadata == nullptr) return 5;
    fields_t fields;
    split_lines(static_cast<const char*>(package), package_size, &fields);
    if (fields.count < 3) return 7;
    fill_metadata(fields, metadata);
    return 0;
}
#endif
}
