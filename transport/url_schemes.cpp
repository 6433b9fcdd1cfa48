// The scheme and mode tables that the transport client and server read.
#include "url_schemes.h"

#include <string.h>

namespace {

// transport_find_scheme takes the first entry, in this order, whose prefix starts the URL, so a
// prefix that begins another entry's prefix must come after that entry.
constexpr transport_scheme_t SCHEMES[] = {
    {"qarel-qtp://", TRANSPORT_FAMILY_QTP, "QAREL-", true, TRANSPORT_VISIBILITY_SYSTEM, false},
    {"qet-tcp://", TRANSPORT_FAMILY_TCP, "", false, TRANSPORT_VISIBILITY_SYSTEM, false},
    {"qarel-oxsp://", TRANSPORT_FAMILY_OXSP, "", false, TRANSPORT_VISIBILITY_SYSTEM, false},
    {"qarel-mwsp://", TRANSPORT_FAMILY_OXSP, "", false, TRANSPORT_VISIBILITY_SYSTEM, false},
    {"qarel-prp://", TRANSPORT_FAMILY_PRP, "QARELPRP-", true, TRANSPORT_VISIBILITY_SYSTEM, false},
    {"prp-internal://", TRANSPORT_FAMILY_PRP, "", true, TRANSPORT_VISIBILITY_IN_PROCESS, false},
    {"prp-embedded://", TRANSPORT_FAMILY_PRP, "", true, TRANSPORT_VISIBILITY_IN_PROCESS, true},
    {"qarel-qvr-prp://", TRANSPORT_FAMILY_REFUSED, "", true, TRANSPORT_VISIBILITY_SYSTEM, false},
    {"qarel-binders-prp://", TRANSPORT_FAMILY_REFUSED, "", true, TRANSPORT_VISIBILITY_SYSTEM,
     false},
};

// transport_find_mode returns the first entry with an equal mode, so a later duplicate of a mode
// would never be reached.
constexpr transport_mode_info_t MODES[] = {
    {TRANSPORT_MODE_DEVICE_MAIN, "4455", PROTOCOL_TCP},
    {TRANSPORT_MODE_DEVICE_TIMESYNC, "4457", PROTOCOL_UDP},
    {TRANSPORT_MODE_DEVICE_OTHER, "4459", PROTOCOL_TCP},
    {TRANSPORT_MODE_SERVICES_COMMAND, "0", PROTOCOL_TCP},
    {TRANSPORT_MODE_SERVICES_SUBSCRIPTION, "0", PROTOCOL_TCP},
    {TRANSPORT_MODE_SERVICES_OTHER_1, "0", PROTOCOL_TCP},
    {TRANSPORT_MODE_SERVICES_OTHER_2, "0", PROTOCOL_TCP},
    {TRANSPORT_MODE_PRP_COMMAND, "4453", PROTOCOL_TCP},
    {TRANSPORT_MODE_PRP_SUBSCRIPTION, "4454", PROTOCOL_TCP},
    {TRANSPORT_MODE_PRP_TIMESYNC, "0", PROTOCOL_TCP},
};

}  // namespace

const transport_scheme_t* transport_find_scheme(const char* url) {
    for (const transport_scheme_t& scheme : SCHEMES)
        if (strncmp(url, scheme.prefix, strlen(scheme.prefix)) == 0) return &scheme;
    return nullptr;
}

transport_error_t transport_socket_name(const transport_scheme_t* scheme, const char* rest,
                                        char (&name)[TRANSPORT_NAME_MAX + 1], const char** out) {
    // Only a scheme that neither limits nor prefixes skips the copy, leaving out pointing into the
    // caller's URL; prp-internal and prp-embedded have no prefix but are limited, so they are
    // still checked and copied.
    if (!scheme->name_limited && scheme->name_prefix[0] == '\0') {
        *out = rest;
        return TRANSPORT_ERROR_NO_ERROR;
    }
    size_t prefix_length = strlen(scheme->name_prefix);
    // strnlen stops at 256, so an overlong rest is not scanned any further yet still fails the
    // check below.
    size_t rest_length = strnlen(rest, TRANSPORT_NAME_MAX + 1);
    if (prefix_length + rest_length > TRANSPORT_NAME_MAX) return TRANSPORT_ERROR_INTERNAL;
    memcpy(name, scheme->name_prefix, prefix_length);
    memcpy(name + prefix_length, rest, rest_length);
    name[prefix_length + rest_length] = '\0';
    *out = name;
    return TRANSPORT_ERROR_NO_ERROR;
}

const transport_mode_info_t* transport_find_mode(uint32_t mode) {
    for (const transport_mode_info_t& info : MODES)
        if (info.mode == mode) return &info;
    return nullptr;
}
