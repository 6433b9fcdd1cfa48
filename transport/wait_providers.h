// How transport_wait reaches the descriptors of each kind of wait object:
// one pair of functions per kind, adding descriptors to a list and saying,
// after the poll, whether any of them is ready.
#pragma once

#include "transport.h"
#include "wait_list.h"

// The get-functions give 3 for a NULL object, 1 when the list is full.
transport_error_t internal_signal_get_wait_objects(transport_signal_t* signal,
                                                   transport_wait_list_t* list);
bool internal_signal_is_ready(transport_signal_t* signal, const transport_wait_list_t* list);

transport_error_t internal_client_get_wait_objects(transport_client_t* client,
                                                   transport_wait_list_t* list);
bool internal_client_is_ready(transport_client_t* client, const transport_wait_list_t* list);

transport_error_t internal_server_get_wait_objects(transport_server_t* server,
                                                   transport_wait_list_t* list);
bool internal_server_is_ready(transport_server_t* server, const transport_wait_list_t* list);
