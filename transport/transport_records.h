// The client and server records that the transport builds in its callers'
// memory around a socket object; transport_wait reaches the socket objects
// through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging.h"
#include "socket_classes.h"
#include "transport.h"

struct transport_client_t {
    transport_wait_object_t wait_object;  // kind 1, first: the record's address is its wait object
    logging_setup logging;
    QarelTransport::IClient* client;  // points at client_posix once it is built
    alignas(QarelTransport::ClientPosix)
        unsigned char client_posix[sizeof(QarelTransport::ClientPosix)];
};
static_assert(sizeof(transport_client_t) <= TRANSPORT_CLIENT_MIN_SIZE);

struct transport_handshake_slot_t {
    uint32_t state;
    uint32_t flag;
    uint32_t mode;
};
static_assert(sizeof(transport_handshake_slot_t) == TRANSPORT_SERVER_HANDSHAKE_SLOT_SIZE);

// Followed in the same block by the handshake slots, then the POSIX server's
// client slots.
struct transport_server_t {
    QarelTransport::IServer* server;  // points at server_posix once it is built
    alignas(QarelTransport::ServerPosix)
        unsigned char server_posix[sizeof(QarelTransport::ServerPosix)];
    transport_wait_object_t wait_object;  // kind 2
    uint32_t family;        // transport_handshake_family_t: oxsp or prp
    uint32_t same_process;  // clients of other processes are closed at once
    transport_handshake_slot_t* handshake_slots;
    int32_t max_clients;
    logging_setup logging;
};
static_assert(sizeof(transport_server_t) <= TRANSPORT_SERVER_HEADER_SIZE);
static_assert(TRANSPORT_SERVER_CLIENT_SIZE ==
              TRANSPORT_SERVER_HANDSHAKE_SLOT_SIZE + qarel_server_posix::SERVER_SLOT_SIZE);
