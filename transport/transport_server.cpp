// The transport server record's side of waiting: the listening socket and
// every connected slot of its socket object, reached through the record.
#include "transport_records.h"
#include "wait_providers.h"

transport_error_t internal_server_get_wait_objects(transport_server_t* server,
                                                   transport_wait_list_t* list) {
    if (!server || !server->server) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return server->server->GetWaitObjects(list);
}

bool internal_server_is_ready(transport_server_t* server, const transport_wait_list_t* list) {
    return server && server->server && server->server->IsReady(list);
}
