// Listening abstract local sockets of this user or of root, by name, from
// the kernel's socket diagnostics.
#include "local_listeners.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sock_diag.h"
#include "socket_classes.h"

namespace {

constexpr size_t NAME_LIMIT = sizeof(sockaddr_un::sun_path);
constexpr size_t URL_LIMIT = 255;
static_assert(LOCAL_LISTENER_NAME_SIZE == NAME_LIMIT);
// Readings of a dump that came in more than one datagram, the first included.
constexpr int READINGS_MAX = 4;

std::atomic<bool> refusal_seen{false};
std::atomic<bool> refusal_told{false};

struct reading_t {
    local_listeners_t* list;
    const char* const* prefixes;
    size_t prefix_count;
    transport_own_user_t own;
    bool owners_unknown;
    bool room_lacking;
};

// Whether the name begins with one of the prefixes and holds only printable
// bytes: a line break, a zero byte or another control character would let a
// name pass for something else.
bool wanted(const char* name, size_t length, const reading_t& reading) {
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    for (size_t i = 0; i < reading.prefix_count; ++i) {
        const size_t prefix_length = std::strlen(reading.prefixes[i]);
        if (length >= prefix_length && std::memcmp(name, reading.prefixes[i], prefix_length) == 0) return true;
    }
    return false;
}

bool add_name(local_listeners_t* list, const char* name, size_t length) {
    if (list->count == list->capacity) {
        const size_t capacity = list->capacity == 0 ? 16 : list->capacity * 2;
        auto* grown = static_cast<char(*)[LOCAL_LISTENER_NAME_SIZE]>(
            list->allocator.alloc(list->allocator.user, capacity * LOCAL_LISTENER_NAME_SIZE));
        if (grown == nullptr) return false;
        if (list->count > 0) std::memcpy(grown, list->names, list->count * LOCAL_LISTENER_NAME_SIZE);
        if (list->names != nullptr) list->allocator.free(list->allocator.user, list->names);
        list->names = grown;
        list->capacity = capacity;
    }
    std::memcpy(list->names[list->count], name, length);
    list->names[list->count][length] = '\0';
    ++list->count;
    return true;
}

// One listening socket of the dump, with its name and its owner.
bool take_record(const nlmsghdr* message, void* user) {
    auto& reading = *static_cast<reading_t*>(user);
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return true;
    }
    const auto* record = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
    if (record->udiag_family != AF_UNIX || record->udiag_state != TCP_LISTEN) return true;
    const char* path = nullptr;
    size_t path_size = 0;
    bool owner_told = false;
    uint32_t owner = 0;
    auto length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof *record)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(record) +
                                                            NLMSG_ALIGN(sizeof *record));
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == UNIX_DIAG_NAME) {
            path = static_cast<const char*>(RTA_DATA(attribute));
            path_size = RTA_PAYLOAD(attribute);
        } else if (attribute->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(attribute) >= sizeof owner) {
            std::memcpy(&owner, RTA_DATA(attribute), sizeof owner);
            owner_told = true;
        }
    }
    if (!owner_told) {
        reading.owners_unknown = true;
        return true;
    }
    // An abstract name is the path behind a leading zero byte. The owner is
    // judged for wanted names only: a refusal of one whose owner cannot be
    // told is noted for the process, and the sockets of other programs are
    // none of discovery's.
    if (path == nullptr || path_size < 1 || path_size > NAME_LIMIT || path[0] != '\0' ||
        !wanted(path + 1, path_size - 1, reading) || !transport_local_owner_trusted(owner, reading.own))
        return true;
    if (!add_name(reading.list, path + 1, path_size - 1)) reading.room_lacking = true;
    return true;
}

int compare_names(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Sorts the names from index from on and drops their repeats.
void sort_names(local_listeners_t* list, size_t from) {
    const size_t count = list->count - from;
    if (count < 2) return;
    std::qsort(list->names[from], count, LOCAL_LISTENER_NAME_SIZE, compare_names);
    size_t kept = from + 1;
    for (size_t i = from + 1; i < list->count; ++i) {
        if (std::strcmp(list->names[i], list->names[kept - 1]) == 0) continue;
        if (i != kept) std::memcpy(list->names[kept], list->names[i], LOCAL_LISTENER_NAME_SIZE);
        ++kept;
    }
    list->count = kept;
}

// Whether the count names from index a on are those from index b on.
bool same_names(const local_listeners_t* list, size_t a, size_t b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (std::strcmp(list->names[a + i], list->names[b + i]) != 0) return false;
    }
    return true;
}

}  // namespace

bool local_listeners_read(local_listeners_t* list, const char* const* prefixes, size_t prefix_count) {
    reading_t reading{list, prefixes, prefix_count, transport_own_user(), false, false};
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = 1u << TCP_LISTEN;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    bool whole = true;
    // The names of the reading before this one: list->names[before, from).
    size_t before = list->count;
    for (int n = 0; n < READINGS_MAX; ++n) {
        const size_t from = list->count;
        size_t datagrams = 0;
        const sock_diag_result_t read =
            sock_diag_request(&request, sizeof request, true, take_record, &reading, &datagrams);
        sort_names(list, from);
        if (read != SOCK_DIAG_READ || reading.owners_unknown || reading.room_lacking) {
            whole = false;
            break;
        }
        // Another user can make a socket of this one's be skipped at a
        // datagram's edge, though hardly twice alike.
        if (datagrams <= 1) break;
        if (n > 0 && from - before == list->count - from && same_names(list, before, from, from - before)) break;
        before = from;
    }
    sort_names(list, 0);
    if (!whole) refusal_seen = true;
    return whole;
}

bool local_listeners_has(const local_listeners_t* list, const char* name) {
    return list->count > 0 &&
           std::bsearch(name, list->names, list->count, LOCAL_LISTENER_NAME_SIZE, compare_names) != nullptr;
}

void local_listeners_each(const local_listeners_t* list, const char* prefix, const char* scheme,
                          local_listener_found_t found, void* user) {
    const size_t prefix_length = std::strlen(prefix);
    for (size_t i = 0; i < list->count; ++i) {
        if (std::strncmp(list->names[i], prefix, prefix_length) != 0) continue;
        char url[URL_LIMIT + 1];
        std::snprintf(url, sizeof url, "%s%s", scheme, list->names[i] + prefix_length);
        found(url, user);
    }
}

void local_listeners_release(local_listeners_t* list) {
    if (list->names != nullptr) list->allocator.free(list->allocator.user, list->names);
    list->names = nullptr;
    list->count = 0;
    list->capacity = 0;
}

bool local_listeners_refusal_to_tell() { return refusal_seen.load() && !refusal_told.exchange(true); }
