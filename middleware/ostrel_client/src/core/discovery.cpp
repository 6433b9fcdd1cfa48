// Local discovery: listening "QAREL-" sockets of this user or of root, TCP
// probes of port 4455, and the URL enumeration entry points that put the
// platform-runtime services' URLs beside them, read off the same listing.
#include "discovery.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "local_listeners.h"
#include "transport.h"

namespace {

constexpr size_t URL_LIMIT = 255;
constexpr char SOCKET_PREFIX[] = "QAREL-";
constexpr char SERVICE_PREFIX[] = "QARELPRP-";
constexpr char QTP_SCHEME[] = "qarel-qtp://";
constexpr char TCP_SCHEME[] = "qet-tcp://";
constexpr char PRP_SCHEME[] = "qarel-prp://";
constexpr int PROBE_SLEEP_US = 200'000;
constexpr int MAX_PROBES = 2;

thread_local char undefined_discovery_error[64];

void report(const discovery_custom_log_t* log, discovery_error_t error, int line, const char* function) {
    discovery_logf(log, DISCOVERY_LOG_LEVEL_ERROR, "discovery(%i): error \"%s\" (%08x) in function \"%s\"", line,
                   string_from_discovery_error(error), static_cast<unsigned>(error), function);
}

struct probe_t {
    const char* address;
    int fd;
};

int start_probe(const char* address) {
    addrinfo* found = nullptr;
    if (getaddrinfo(address, DISCOVERY_TCP_PORT, nullptr, &found) != 0 || found == nullptr) return -1;
    // Close-on-exec: a probe must not leak into a child the host starts meanwhile.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) (void)connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return fd;
}

discovery_error_t probe_tcp(const discovery_custom_log_t* log, discovery_receiver_t receiver, void* user_data,
                            int32_t flags) {
    probe_t probes[MAX_PROBES];
    int count = 0;
    if (flags & DISCOVERY_LOOPBACK_TCP) probes[count++] = {"127.0.0.1", -1};
    if (flags & DISCOVERY_DIRECT_LINK_TCP) probes[count++] = {DISCOVERY_DIRECT_LINK_ADDRESS, -1};
    if (count == 0) return DISCOVERY_ERROR_NO_ERROR;
    for (int i = 0; i < count; ++i) probes[i].fd = start_probe(probes[i].address);
    usleep(PROBE_SLEEP_US);
    // One readiness check for every probe; poll, since a descriptor beyond
    // FD_SETSIZE cannot be put into a select set.
    pollfd ready[MAX_PROBES];
    for (int i = 0; i < count; ++i) ready[i] = {probes[i].fd, POLLOUT, 0};
    if (poll(ready, static_cast<nfds_t>(count), 0) < 0) {
        for (int i = 0; i < count; ++i) ready[i].revents = 0;
    }
    discovery_error_t result = DISCOVERY_ERROR_NO_ERROR;
    for (int i = 0; i < count; ++i) {
        if (probes[i].fd < 0) continue;
        int error = -1;
        socklen_t size = sizeof error;
        if (result == DISCOVERY_ERROR_NO_ERROR && (ready[i].revents & POLLOUT) &&
            getsockopt(probes[i].fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
            char url[URL_LIMIT + 1];
            const int n = std::snprintf(url, sizeof url, "%s%s", TCP_SCHEME, probes[i].address);
            if (n < 0 || static_cast<size_t>(n) > URL_LIMIT) {
                report(log, DISCOVERY_ERROR_INTERNAL, __LINE__, __func__);
                result = DISCOVERY_ERROR_INTERNAL;
            } else {
                receiver(url, user_data);
            }
        }
        close(probes[i].fd);
    }
    return result;
}

}  // namespace

const char* string_from_discovery_error(discovery_error_t error) {
    if (error == DISCOVERY_ERROR_INTERNAL) return "DISCOVERY_ERROR_INTERNAL";
    std::snprintf(undefined_discovery_error, sizeof undefined_discovery_error, "Undefined qarel error (0x%x).",
                  static_cast<unsigned>(error));
    return undefined_discovery_error;
}

discovery_error_t discovery_enumerate_devices(const discovery_custom_log_t* log, const local_listeners_t* local,
                                              discovery_receiver_t receiver, void* user_data, int32_t flags) {
    if (flags & DISCOVERY_LOCAL_SOCKETS) {
        // Names as the kernel holds them, of this user's and root's sockets
        // only: what the connection refuses is not listed. A name holds at
        // most 107 bytes, so every URL made of one fits.
        local_listeners_each(local, SOCKET_PREFIX, QTP_SCHEME, receiver, user_data);
    }
    return probe_tcp(log, receiver, user_data, flags);
}

namespace {

void* api_alloc(void* api, size_t size) { return internal_api_alloc(static_cast<const qarel_api_t*>(api), size); }
void api_free(void* api, void* block) { internal_api_free(static_cast<const qarel_api_t*>(api), block); }

struct enumeration_t {
    qarel_device_url_receiver_t receiver;
    void* user_data;
    const local_listeners_t* local;
};

// A legacy device that a platform-runtime service of this machine already
// serves under the same name is reached through that service. The services
// listed are those of this user and of root, the owners a connection takes:
// the decision needs no handshake, so a twin that never answers costs the
// enumeration nothing, and another user's twin hides nothing.
void receive_local_url(const char* url, void* user) {
    const auto* e = static_cast<const enumeration_t*>(user);
    if (std::strncmp(url, QTP_SCHEME, sizeof QTP_SCHEME - 1) == 0) {
        // Room for any rest behind the scheme: a longer name than a socket
        // can hold is no twin, rather than cut short into another's.
        char twin[sizeof SERVICE_PREFIX + URL_LIMIT];
        std::snprintf(twin, sizeof twin, "%s%s", SERVICE_PREFIX, url + sizeof QTP_SCHEME - 1);
        if (local_listeners_has(e->local, twin)) return;
    }
    e->receiver(url, e->user_data);
}

// Once in the process, where the kernel would not tell who listens locally
// or its list could not be read whole; and once where a local device or
// service was left out for being shown as the overflow uid.
void tell_refusal(const qarel_api_t* api) {
    if (local_listeners_refusal_to_tell()) {
        internal_logf(api, LOGGING_LEVEL_WARNING, "%s", LOCAL_LISTENERS_REFUSED_TEXT);
    }
    if (const char* text = transport_unmapped_refusal_to_tell()) {
        internal_logf(api, LOGGING_LEVEL_WARNING, "%s", text);
    }
}

discovery_error_t internal_enumerate_devices(const qarel_api_t* api, const local_listeners_t* local,
                                             discovery_receiver_t receiver, void* user_data, int32_t flags) {
    const discovery_custom_log_t log{const_cast<qarel_api_t*>(api), discovery_log};
    callback_scope flag(api);
    return discovery_enumerate_devices(&log, local, receiver, user_data, flags);
}

}  // namespace

qarel_error_t qarel_enumerate_local_device_urls(qarel_api_t* api, qarel_device_url_receiver_t receiver,
                                                void* user_data) {
    // Every kind but the direct-link probe.
    return qarel_enumerate_local_device_urls_ex(api, receiver, user_data, -4);
}

qarel_error_t qarel_enumerate_local_device_urls_ex(qarel_api_t* api, qarel_device_url_receiver_t receiver,
                                                   void* user_data, int32_t flags) {
    if (api == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (receiver == nullptr || flags == 0) {
        QAREL_REPORT(api, QAREL_ERROR_INVALID_PARAMETER, "discovery");
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    // One reading of the local listeners serves the legacy devices, their
    // twins and the services alike: a service that restarts meanwhile leaves
    // its device under one URL or the other, never under neither. The
    // services are listed whatever the flags.
    local_listeners_t local{{api, api_alloc, api_free}, nullptr, 0, 0};
    const char* const prefixes[] = {SOCKET_PREFIX, SERVICE_PREFIX};
    local_listeners_read(&local, prefixes, 2);
    enumeration_t enumeration{receiver, user_data, &local};
    const discovery_error_t found = internal_enumerate_devices(api, &local, receive_local_url, &enumeration, flags);
    if (found == DISCOVERY_ERROR_NO_ERROR) {
        local_listeners_each(&local, SERVICE_PREFIX, PRP_SCHEME, receiver, user_data);
    }
    local_listeners_release(&local);
    tell_refusal(api);
    if (found != DISCOVERY_ERROR_NO_ERROR) {
        QAREL_REPORT(api, QAREL_ERROR_INTERNAL, "discovery");
        return QAREL_ERROR_INTERNAL;
    }
    return QAREL_ERROR_NO_ERROR;
}
