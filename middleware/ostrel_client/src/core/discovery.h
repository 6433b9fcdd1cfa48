// Local device discovery: legacy devices on listening local sockets of this
// user or of root and on TCP port 4455 of the loopback and direct-link
// addresses, reported as URLs.
#pragma once

#include <cstdint>

enum discovery_error_t : int32_t {
    DISCOVERY_ERROR_NO_ERROR = 0,
    DISCOVERY_ERROR_INTERNAL = 1,
};

enum discovery_log_level_t : int32_t {
    DISCOVERY_LOG_LEVEL_ERROR = 0,
    DISCOVERY_LOG_LEVEL_WARN = 1,
    DISCOVERY_LOG_LEVEL_INFO = 2,
    DISCOVERY_LOG_LEVEL_DEBUG = 3,
    DISCOVERY_LOG_LEVEL_TRACE = 4,
};

struct discovery_custom_log_t {
    void* context;
    void (*log_func)(void* context, discovery_log_level_t level, const char* text);
};

// Discovery kinds, bits of the flags argument.
constexpr int32_t DISCOVERY_DIRECT_LINK_TCP = 2;
constexpr int32_t DISCOVERY_LOOPBACK_TCP = 4;
constexpr int32_t DISCOVERY_LOCAL_SOCKETS = 8;

// The fixed link-local address of a directly attached device.
constexpr const char* DISCOVERY_DIRECT_LINK_ADDRESS = "169.254.6.21";
constexpr const char* DISCOVERY_TCP_PORT = "4455";

using discovery_receiver_t = void (*)(const char* url, void* user_data);

struct local_listeners_t;

// The legacy devices of local, a reading of the local listeners, then the TCP
// probes.
discovery_error_t discovery_enumerate_devices(const discovery_custom_log_t* log, const local_listeners_t* local,
                                              discovery_receiver_t receiver, void* user_data, int32_t flags);
const char* string_from_discovery_error(discovery_error_t error);

// printf-style line of at most 255 characters to the discovery's sink.
void discovery_logf(const discovery_custom_log_t* log, discovery_log_level_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The client library's sink for the discovery: context is the qarel_api_t.
void discovery_log(void* context, discovery_log_level_t level, const char* text);
