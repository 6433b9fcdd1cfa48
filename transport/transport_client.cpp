// The transport client record's side of waiting: its socket object's
// descriptors, reached through the record.
#include "transport_records.h"
#include "wait_providers.h"

transport_error_t internal_client_get_wait_objects(transport_client_t* client,
                                                   transport_wait_list_t* list) {
    if (!client || !client->client) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return client->client->GetWaitObjects(list);
}

bool internal_client_is_ready(transport_client_t* client, const transport_wait_list_t* list) {
    return client && client->client && client->client->IsReady(list);
}
