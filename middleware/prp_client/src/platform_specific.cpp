// What the client learns from the operating system: the process identity it
// sends when it connects, and the platform-runtime services listening on
// local sockets of this machine.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "log_builder.h"
#include "prp_client_internal.h"

namespace prp_client_platform {

namespace {

constexpr size_t CMDLINE_READ_SIZE = 4096;
constexpr char SERVICE_PREFIX[] = "QARELPRP-";
constexpr char SERVICE_SCHEME[] = "qarel-prp://";
constexpr size_t URL_LIMIT = 255;
constexpr char LISTENING_FLAGS[] = "00010000";

// The part behind the last '/', trailing slashes dropped first.
void base_name(const char* text, size_t size, size_t* start, size_t* length) {
    while (size > 1 && text[size - 1] == '/') --size;
    size_t from = size;
    while (from > 0 && text[from - 1] != '/') --from;
    if (from == size && size > 0) from = size - 1;  // the name is "/" itself
    *start = from;
    *length = size - from;
}

// Bytes a sequence starting with lead takes.
size_t sequence_length(uint8_t lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0x20) == 0) return 2;
    return 3;
}

void log_scan_failure(logging_setup log, int line, prp_error_t result) {
    log_builder(log, LOGGING_LEVEL_ERROR, create_tags(0, "prp", nullptr), nullptr, log_file_base_name(__FILE__),
                "platform_enumerate_devices", line, "%s (%08x)", prp_error_text(result),
                static_cast<unsigned>(result));
}

// The fourth space-separated field of a socket-table line.
bool listening(const char* line) {
    char copy[256];
    std::snprintf(copy, sizeof copy, "%s", line);
    char* save = nullptr;
    char* field = strtok_r(copy, " ", &save);
    for (int i = 1; field != nullptr && i < 4; ++i) field = strtok_r(nullptr, " ", &save);
    return field != nullptr && std::strcmp(field, LISTENING_FLAGS) == 0;
}

}  // namespace

pid_t platform_get_pid() { return getpid(); }

bool process_name_from_cmdline(const char* bytes, size_t size, void* name, size_t name_capacity,
                               size_t* name_size) {
    if (bytes == nullptr || size == 0 || name == nullptr || name_size == nullptr || name_capacity < 4) return false;
    const void* nul = std::memchr(bytes, '\0', size);
    size_t used = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
    if (used > CMDLINE_READ_SIZE - 1) used = CMDLINE_READ_SIZE - 1;
    size_t start = 0;
    size_t length = 0;
    base_name(bytes, used, &start, &length);
    const auto* in = reinterpret_cast<const uint8_t*>(bytes + start);

    size_t limit = name_capacity / 4 - 1;
    size_t count = 0;
    for (size_t i = 0; i < length && count < limit;) {
        size_t n = sequence_length(in[i]);
        // A sequence cut off by the end of the name ends the name: its
        // continuation bytes would lie beyond it.
        if (n > length - i) break;
        uint32_t c = 0;
        if (n == 1) c = in[i];
        else if (n == 2) c = ((in[i] & 0x1Fu) << 6) | (in[i + 1] & 0x3Fu);
        else c = ((in[i] & 0x0Fu) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3Fu);
        c &= 0xFFFFu;
        std::memcpy(static_cast<uint8_t*>(name) + 4 * count, &c, 4);
        ++count;
        i += n;
    }
    const uint32_t zero = 0;
    std::memcpy(static_cast<uint8_t*>(name) + 4 * count, &zero, 4);
    *name_size = (count + 1) * 4;
    return true;
}

bool platform_get_process_name(void* name, size_t name_capacity, size_t* name_size, void*, size_t,
                               size_t* path_size) {
    std::FILE* file = std::fopen("/proc/self/cmdline", "rb");
    if (file == nullptr) return false;
    char bytes[CMDLINE_READ_SIZE];
    size_t size = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    if (size == 0) return false;
    if (!process_name_from_cmdline(bytes, size, name, name_capacity, name_size)) return false;
    if (path_size != nullptr) *path_size = 0;
    return true;
}

prp_error_t platform_enumerate_qvr_devices(logging_setup, found_t, void*) { return PRP_ERROR_NO_ERROR; }
prp_error_t platform_enumerate_binders_devices(logging_setup, found_t, void*) { return PRP_ERROR_NO_ERROR; }

prp_error_t enumerate_devices_in(const char* table_path, logging_setup log, found_t found, void* user) {
    platform_enumerate_qvr_devices(log, found, user);
    platform_enumerate_binders_devices(log, found, user);
    std::FILE* table = std::fopen(table_path, "r");
    if (table == nullptr) return PRP_ERROR_NO_ERROR;
    char line[URL_LIMIT + 1];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        const char* at = std::strstr(line, SERVICE_PREFIX);
        if (at == nullptr) continue;
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        const char* name = at + sizeof SERVICE_PREFIX - 1;
        if (std::strlen(name) + sizeof SERVICE_SCHEME - 1 > URL_LIMIT) {
            log_scan_failure(log, __LINE__, PRP_ERROR_INTERNAL);
            std::fclose(table);
            return PRP_ERROR_INTERNAL;
        }
        char url[URL_LIMIT + 1];
        std::snprintf(url, sizeof url, "%s%s", SERVICE_SCHEME, name);
        if (listening(line)) found(url, user);
    }
    std::fclose(table);
    return PRP_ERROR_NO_ERROR;
}

prp_error_t platform_enumerate_devices(logging_setup log, found_t found, void* user) {
    return enumerate_devices_in("/proc/net/unix", log, found, user);
}

}  // namespace prp_client_platform
