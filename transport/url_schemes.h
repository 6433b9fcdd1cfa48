// What a URL's scheme means to both ends of a link: the socket, the abstract
// name, the handshake, the fixed ports of "qet-tcp://", and the handshake
// constants the client and server sides share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "socket_classes.h"
#include "transport.h"

enum transport_handshake_family_t : uint32_t {
    TRANSPORT_FAMILY_OXSP = 0,  // "qarel-oxsp://", "qarel-mwsp://"
    TRANSPORT_FAMILY_PRP = 1,   // the prp schemes
    TRANSPORT_FAMILY_QTP = 2,   // "qarel-qtp://": one mode byte, no answer
    TRANSPORT_FAMILY_TCP = 3,   // "qet-tcp://": IPv4, no handshake
    TRANSPORT_FAMILY_REFUSED = 4,  // known schemes this platform does not offer
};

struct transport_scheme_t {
    const char* prefix;
    transport_handshake_family_t family;
    const char* name_prefix;  // put in front of the rest of the URL
    bool name_limited;        // the built name may not pass TRANSPORT_NAME_MAX
    transport_visibility_t visibility;
    // The server's links carry raw addresses within one process, so both ends
    // must be this process.
    bool same_process;
};

// Built and copied names; the socket address holds fewer still (107), so a
// name between the two fails when binding or connecting.
constexpr size_t TRANSPORT_NAME_MAX = 255;

// The scheme url starts with, compared byte for byte; NULL for any other.
const transport_scheme_t* transport_find_scheme(const char* url);

// The peer's abstract name for the rest of a URL: the scheme's prefix and the
// rest in name, or the rest itself when the scheme puts nothing in front and
// checks nothing. 1 when a limited name passes 255 characters.
transport_error_t transport_socket_name(const transport_scheme_t* scheme, const char* rest,
                                        char (&name)[TRANSPORT_NAME_MAX + 1], const char** out);

struct transport_mode_info_t {
    transport_mode_t mode;
    const char* port;  // "qet-tcp://" port, "0" for none
    protocol_t protocol;
};

// NULL for a mode that transport_client_create does not accept.
const transport_mode_info_t* transport_find_mode(uint32_t mode);

// Both handshakes: every number is unsigned 32-bit in host byte order, and
// every handshake message is at most 256 bytes.
constexpr size_t TRANSPORT_HANDSHAKE_MESSAGE_MAX = 256;
constexpr uint32_t TRANSPORT_OXSP_MODE_FIRST = 10001;
constexpr uint32_t TRANSPORT_OXSP_MODE_LAST = 10004;
constexpr uint32_t TRANSPORT_PRP_HELLO_TAG = 1;  // first number of the hello
constexpr uint32_t TRANSPORT_PRP_HELLO_ANSWER = 1;
inline uint32_t transport_get_u32(const void* at) {
    uint32_t value;
    memcpy(&value, at, sizeof(value));
    return value;
}

inline void transport_put_u32(uint8_t* at, uint32_t value) { memcpy(at, &value, sizeof(value)); }

// The qtp steps wait this long whatever time-out the caller gives.
constexpr int TRANSPORT_QTP_STEP_MS = 3000;
