// What the client learns from the operating system: the process identity it
// sends when it connects, and the platform-runtime services listening on
// local sockets of this machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "local_listeners.h"
#include "log_builder.h"
#include "prp_client_internal.h"
#include "transport.h"

namespace prp_client_platform {

namespace {

constexpr size_t CMDLINE_READ_SIZE = 4096;
constexpr char SERVICE_PREFIX[] = "QARELPRP-";
constexpr char SERVICE_SCHEME[] = "qarel-prp://";

void* plain_alloc(void*, size_t size) { return std::malloc(size); }
void plain_free(void*, void* block) { std::free(block); }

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

}  // namespace

pid_t platform_get_pid() { return getpid(); }

bool platform_pid_namespace_inside_ours(pid_t pid) {
    if (pid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/pid", static_cast<int>(pid));
    char theirs[64];
    char ours[64];
    const ssize_t their_size = readlink(path, theirs, sizeof theirs);
    const ssize_t our_size = readlink("/proc/self/ns/pid", ours, sizeof ours);
    if (their_size <= 0 || our_size <= 0) return false;
    return their_size != our_size || std::memcmp(theirs, ours, static_cast<size_t>(our_size)) != 0;
}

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

// Names come byte for byte from the kernel, each with its owner: a service
// of another user is not listed, since the connection refuses it. A name
// holds at most 107 bytes, so every URL made of one fits. The scan takes no
// allocator of the caller's, so its list lives in blocks of the C library's.
prp_error_t platform_enumerate_devices(logging_setup log, found_t found, void* user) {
    platform_enumerate_qvr_devices(log, found, user);
    platform_enumerate_binders_devices(log, found, user);
    local_listeners_t services{{nullptr, plain_alloc, plain_free}, nullptr, 0, 0};
    const char* const prefixes[] = {SERVICE_PREFIX};
    local_listeners_read(&services, prefixes, 1);
    local_listeners_each(&services, SERVICE_PREFIX, SERVICE_SCHEME, found, user);
    local_listeners_release(&services);
    if (local_listeners_refusal_to_tell()) {
        log_builder(log, LOGGING_LEVEL_WARNING, create_tags(0, "prp-client", nullptr), nullptr,
                    log_file_base_name(__FILE__), __func__, __LINE__, "%s", LOCAL_LISTENERS_REFUSED_TEXT);
    }
    if (const char* text = transport_unmapped_refusal_to_tell()) {
        log_builder(log, LOGGING_LEVEL_WARNING, create_tags(0, "prp-client", nullptr), nullptr,
                    log_file_base_name(__FILE__), __func__, __LINE__, "%s", text);
    }
    return PRP_ERROR_NO_ERROR;
}

}  // namespace prp_client_platform
