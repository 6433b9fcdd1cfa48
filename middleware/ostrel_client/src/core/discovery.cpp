// Local discovery: listening "QAREL-" sockets from the socket table, TCP
// probes of port 4455, and the URL enumeration entry points that put the
// platform-runtime services' URLs beside them.
#include "discovery.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal.h"
#include "prp_client.h"

namespace {

constexpr size_t URL_LIMIT = 255;
constexpr char SOCKET_PREFIX[] = "QAREL-";
constexpr char QTP_SCHEME[] = "qarel-qtp://";
constexpr char TCP_SCHEME[] = "qet-tcp://";
constexpr char PRP_SCHEME[] = "qarel-prp://";
constexpr char LISTENING[] = "00010000";
constexpr int PROBE_SLEEP_US = 200'000;
constexpr int MAX_PROBES = 2;

thread_local char undefined_discovery_error[64];

void report(const discovery_custom_log_t* log, discovery_error_t error, int line, const char* function) {
    discovery_logf(log, DISCOVERY_LOG_LEVEL_ERROR, "discovery(%i): error \"%s\" (%08x) in function \"%s\"", line,
                   string_from_discovery_error(error), static_cast<unsigned>(error), function);
}

// The fourth blank-separated field of a socket-table line is its flags.
bool listening(const char* line) {
    char copy[256];
    std::strncpy(copy, line, sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    char* rest = nullptr;
    char* field = strtok_r(copy, " ", &rest);
    for (int i = 1; field != nullptr && i < 4; ++i) field = strtok_r(nullptr, " ", &rest);
    return field != nullptr && std::strcmp(field, LISTENING) == 0;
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

discovery_error_t discovery_enumerate_socket_table(FILE* table, const discovery_custom_log_t* log,
                                                   discovery_receiver_t receiver, void* user_data) {
    char line[URL_LIMIT + 1];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        const char* name = std::strstr(line, SOCKET_PREFIX);
        if (name == nullptr) continue;
        const size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
        name += sizeof SOCKET_PREFIX - 1;
        char url[URL_LIMIT + 1];
        if (std::strlen(QTP_SCHEME) + std::strlen(name) > URL_LIMIT) {
            report(log, DISCOVERY_ERROR_INTERNAL, __LINE__, __func__);
            return DISCOVERY_ERROR_INTERNAL;
        }
        std::snprintf(url, sizeof url, "%s%s", QTP_SCHEME, name);
        if (listening(line)) receiver(url, user_data);
    }
    return DISCOVERY_ERROR_NO_ERROR;
}

discovery_error_t discovery_enumerate_devices(const discovery_custom_log_t* log, discovery_receiver_t receiver,
                                              void* user_data, int32_t flags) {
    if (flags & DISCOVERY_LOCAL_SOCKETS) {
        // Without a readable socket table there is nothing to list, which is no error.
        if (FILE* table = std::fopen("/proc/net/unix", "re")) {
            const discovery_error_t result = discovery_enumerate_socket_table(table, log, receiver, user_data);
            std::fclose(table);
            if (result != DISCOVERY_ERROR_NO_ERROR) return result;
        }
    }
    return probe_tcp(log, receiver, user_data, flags);
}

namespace {

struct enumeration_t {
    const qarel_api_t* api;
    qarel_device_url_receiver_t receiver;
    void* user_data;
};

struct same_name_t {
    const char* name;
    bool found;
};

void match_prp_name(const char* url, void* user) {
    auto* match = static_cast<same_name_t*>(user);
    if (std::strncmp(url, PRP_SCHEME, sizeof PRP_SCHEME - 1) == 0 &&
        std::strcmp(url + sizeof PRP_SCHEME - 1, match->name) == 0) {
        match->found = true;
    }
}

// A legacy device that a platform-runtime service of this machine already
// serves under the same name is reached through that service.
void receive_local_url(const char* url, void* user) {
    auto* e = static_cast<enumeration_t*>(user);
    if (std::strncmp(url, QTP_SCHEME, sizeof QTP_SCHEME - 1) == 0) {
        same_name_t match{url + sizeof QTP_SCHEME - 1, false};
        prp_client_enumerate_devices(client_logging_setup(e->api), match_prp_name, &match);
        if (match.found) return;
    }
    e->receiver(url, e->user_data);
}

discovery_error_t internal_enumerate_devices(const qarel_api_t* api, discovery_receiver_t receiver, void* user_data,
                                             int32_t flags) {
    const discovery_custom_log_t log{const_cast<qarel_api_t*>(api), discovery_log};
    callback_scope flag(api);
    return discovery_enumerate_devices(&log, receiver, user_data, flags);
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
    enumeration_t enumeration{api, receiver, user_data};
    if (internal_enumerate_devices(api, receive_local_url, &enumeration, flags) != DISCOVERY_ERROR_NO_ERROR) {
        QAREL_REPORT(api, QAREL_ERROR_INTERNAL, "discovery");
        return QAREL_ERROR_INTERNAL;
    }
    const prp_error_t listed = prp_client_enumerate_devices(client_logging_setup(api), receiver, user_data);
    return listed >= PRP_ERROR_INTERNAL && listed <= PRP_ERROR_BUFFER_TOO_SMALL ? QAREL_ERROR_INTERNAL
                                                                                 : QAREL_ERROR_NO_ERROR;
}
