// Listening abstract local sockets by name: the kernel's socket diagnostics
// first, the /proc/net/unix table where those are refused.
#include "local_listeners.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t NAME_LIMIT = sizeof(sockaddr_un::sun_path);
constexpr char TABLE_PATH[] = "/proc/net/unix";
// Longer than any line the kernel writes: a name is at most 108 bytes.
constexpr size_t TABLE_LINE_LIMIT = 512;
constexpr uint32_t DUMP_SEQUENCE = 1;
constexpr size_t URL_LIMIT = 255;

struct scan_target {
    const char* prefix;
    const char* scheme;
    local_listener_found_t found;
    void* user;
};

// Reports the name's URL when the name begins with the prefix and its rest
// holds only printable bytes: a line break, a zero byte or another control
// character would let a name pass for something else.
void report_name(const char* name, size_t length, const scan_target& target) {
    const size_t prefix_length = std::strlen(target.prefix);
    if (length < prefix_length || std::memcmp(name, target.prefix, prefix_length) != 0) return;
    char rest[NAME_LIMIT + 1];
    size_t n = 0;
    for (size_t i = prefix_length; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f) return;
        rest[n++] = name[i];
    }
    rest[n] = '\0';
    char url[URL_LIMIT + 1];
    std::snprintf(url, sizeof url, "%s%s", target.scheme, rest);
    target.found(url, target.user);
}

enum scan_result { SCAN_DONE, SCAN_REFUSED };

// One socket of the dump.
void report_record(const nlmsghdr* header, const scan_target& target) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return;
    const auto* record = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (record->udiag_family != AF_UNIX || record->udiag_state != TCP_LISTEN) return;
    auto length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *record));
    for (auto* attribute = reinterpret_cast<const rtattr*>(record + 1); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type != UNIX_DIAG_NAME) continue;
        const auto* path = static_cast<const char*>(RTA_DATA(attribute));
        const size_t size = RTA_PAYLOAD(attribute);
        // An abstract name is the path behind a leading zero byte.
        if (size >= 1 && size <= NAME_LIMIT && path[0] == '\0') report_name(path + 1, size - 1, target);
        return;
    }
}

scan_result scan_diagnostics(const scan_target& target) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return SCAN_REFUSED;
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = DUMP_SEQUENCE;
    request.body.sdiag_family = AF_UNIX;
    request.body.udiag_states = 1u << TCP_LISTEN;
    request.body.udiag_show = UDIAG_SHOW_NAME;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return SCAN_REFUSED;
    }
    scan_result result = SCAN_DONE;
    bool any = false;
    bool going = true;  // until the dump's end
    alignas(nlmsghdr) char buffer[16384];
    while (going) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        // MSG_TRUNC gives a datagram's whole length: one the buffer cut short
        // ends the scan rather than being read in part.
        const ssize_t got =
            recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || static_cast<size_t>(got) > sizeof buffer) {
            if (!any) result = SCAN_REFUSED;
            break;
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        auto length = static_cast<int>(got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); going && NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != DUMP_SEQUENCE) continue;
            if (header->nlmsg_type == NLMSG_DONE) {
                going = false;
            } else if (header->nlmsg_type == NLMSG_ERROR) {
                // Without the unix diagnostics module the dump is refused at once.
                if (!any) result = SCAN_REFUSED;
                going = false;
            } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                any = true;
                report_record(header, target);
            }
        }
    }
    close(fd);
    return result;
}

// Reads hex digits, at least min and at most max of them.
bool hex_field(const char*& at, size_t min, size_t max) {
    size_t n = 0;
    while (n < max && std::isxdigit(static_cast<unsigned char>(at[n])) != 0) ++n;
    if (n < min) return false;
    at += n;
    return true;
}

bool blank(const char*& at) {
    if (*at != ' ') return false;
    ++at;
    return true;
}

// One line of the table, whole: "ADDRESS: REFCOUNT PROTOCOL FLAGS TYPE ST
// INODE" in the kernel's widths, then, for a socket with an address, one
// blank and the address, which is the last field. The name of a listening
// abstract socket goes to name.
bool listening_abstract_name(const char* line, size_t size, const char** name, size_t* name_size) {
    const char* at = line;
    const char* end = line + size;
    if (!hex_field(at, 1, 16) || *at++ != ':') return false;
    if (!blank(at) || !hex_field(at, 8, 8) || !blank(at) || !hex_field(at, 8, 8)) return false;
    if (!blank(at)) return false;
    const char* flags = at;
    if (!hex_field(at, 8, 8) || std::strncmp(flags, "00010000", 8) != 0) return false;
    if (!blank(at) || !hex_field(at, 4, 4) || !blank(at) || !hex_field(at, 2, 2)) return false;
    if (!blank(at)) return false;
    while (*at == ' ') ++at;  // the inode is right-aligned in five columns
    const char* inode = at;
    while (*at >= '0' && *at <= '9') ++at;
    if (at == inode || !blank(at) || *at != '@') return false;
    *name = at + 1;
    *name_size = static_cast<size_t>(end - *name);
    return *name_size <= NAME_LIMIT;
}

void scan_table(std::FILE* table, const scan_target& target) {
    char line[TABLE_LINE_LIMIT];
    bool cut = false;  // the rest of a line longer than any the kernel writes
    while (std::fgets(line, sizeof line, table) != nullptr) {
        size_t size = std::strlen(line);
        const bool whole = size > 0 && line[size - 1] == '\n';
        if (cut || (!whole && size == sizeof line - 1)) {
            cut = !whole;
            continue;
        }
        if (whole) line[--size] = '\0';
        const char* name = nullptr;
        size_t name_size = 0;
        if (listening_abstract_name(line, size, &name, &name_size)) report_name(name, name_size, target);
    }
}

}  // namespace

void local_listeners_scan_table(std::FILE* table, const char* prefix, const char* scheme, local_listener_found_t found,
                                void* user) {
    scan_table(table, {prefix, scheme, found, user});
}

void local_listeners_scan(const char* prefix, const char* scheme, local_listener_found_t found, void* user) {
    const scan_target target{prefix, scheme, found, user};
    if (scan_diagnostics(target) == SCAN_DONE) return;
    // Without a readable table there is nothing to list, which is no error.
    if (std::FILE* table = std::fopen(TABLE_PATH, "re")) {
        scan_table(table, target);
        std::fclose(table);
    }
}
