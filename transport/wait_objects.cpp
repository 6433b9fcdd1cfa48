// transport_wait: one poll over the descriptors of many signals, clients and
// servers, reporting the first ready object in the caller's order.
#include <errno.h>

#include "wait_providers.h"

namespace {

transport_error_t add_wait_objects(transport_wait_object_t* object, transport_wait_list_t* list) {
    switch (object->kind) {
        case TRANSPORT_WAIT_OBJECT_SIGNAL:
            return internal_signal_get_wait_objects(static_cast<transport_signal_t*>(object->owner),
                                                    list);
        case TRANSPORT_WAIT_OBJECT_CLIENT:
            return internal_client_get_wait_objects(static_cast<transport_client_t*>(object->owner),
                                                    list);
        case TRANSPORT_WAIT_OBJECT_SERVER:
            return internal_server_get_wait_objects(static_cast<transport_server_t*>(object->owner),
                                                    list);
        default: return TRANSPORT_ERROR_INVALID_PARAMETER;
    }
}

bool is_ready(transport_wait_object_t* object, const transport_wait_list_t* list) {
    switch (object->kind) {
        case TRANSPORT_WAIT_OBJECT_SIGNAL:
            return internal_signal_is_ready(static_cast<transport_signal_t*>(object->owner), list);
        case TRANSPORT_WAIT_OBJECT_CLIENT:
            return internal_client_is_ready(static_cast<transport_client_t*>(object->owner), list);
        case TRANSPORT_WAIT_OBJECT_SERVER:
            return internal_server_is_ready(static_cast<transport_server_t*>(object->owner), list);
        default: return false;
    }
}

}  // namespace

transport_error_t transport_wait(transport_wait_object_t* const* objects, int count,
                                 uint64_t timeout_us, int* ready_index) {
    if (!objects) return TRANSPORT_ERROR_INVALID_PARAMETER;
    if (count <= 0) return TRANSPORT_ERROR_INTERNAL;

    transport_wait_list_t list;
    transport_wait_list_clear(&list);
    for (int i = 0; i < count; ++i) {
        transport_wait_object_t* object = objects[i];
        if (!object || object->kind > TRANSPORT_WAIT_OBJECT_SERVER || !object->owner)
            return TRANSPORT_ERROR_INVALID_PARAMETER;
        transport_error_t error = add_wait_objects(object, &list);
        if (error) return error;
    }
    if (list.count == 0) return TRANSPORT_ERROR_INTERNAL;

    // Interruptions are not retried here: every caller loops on 2 anyway and
    // may want to look at why it was woken.
    timespec timeout{static_cast<time_t>(timeout_us / 1000000),
                     static_cast<long>(timeout_us % 1000000 * 1000)};
    int ready = transport_wait_list_poll(&list, &timeout);
    if (ready < 0) return errno == EINTR ? TRANSPORT_ERROR_TIMED_OUT : TRANSPORT_ERROR_INTERNAL;
    if (ready == 0) return TRANSPORT_ERROR_TIMED_OUT;
    if (!ready_index) return TRANSPORT_ERROR_NO_ERROR;

    // Only the first ready object is reported and only it is lowered; the
    // others stay ready, so the next wait returns at once.
    for (int i = 0; i < count; ++i) {
        if (!is_ready(objects[i], &list)) continue;
        if (objects[i]->kind == TRANSPORT_WAIT_OBJECT_SIGNAL)
            transport_signal_reset(static_cast<transport_signal_t*>(objects[i]->owner));
        *ready_index = i;
        return TRANSPORT_ERROR_NO_ERROR;
    }
    return TRANSPORT_ERROR_INTERNAL;
}
