// The service instance: creation in embedded or service mode, the
// incoming-data step with its transport event handlers, the embedded pumps,
// the service-mode threads and the descriptor entry points.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "device.h"
#include "module.h"
#include "pr_ipc_service.h"

namespace {

// Module name given to every log line of this file, both through INSTANCE_LOG and through the
// direct PRIS_LOG calls made before an instance exists.
constexpr const char* FILE_NAME = "pr_ipc_service";

#define INSTANCE_LOG(pris, level, ...) PRIS_LOG(&(pris)->log, (level), "GENERAL", FILE_NAME, __VA_ARGS__)

// Allocator of pris_create: the user pointer is ignored and the C library heap serves every block.
void* default_malloc(void*, size_t size) { return malloc(size); }
void default_free(void*, void* block) { free(block); }

// The accumulator receives &pris->allocator as its user pointer, so these forwarders route its
// blocks through the same caller-supplied functions as the instance itself.
void* accumulator_alloc(void* user, size_t size) {
    auto* alloc = static_cast<pris_custom_alloc_t*>(user);
    return alloc->malloc_func(alloc->user_data, size);
}
void accumulator_free(void* user, void* block) {
    auto* alloc = static_cast<pris_custom_alloc_t*>(user);
    alloc->free_func(alloc->user_data, block);
}

// Every device, in list order.
template <typename F>
void for_each_device(pris_t* pris, F&& f) {
    // The lambda's address travels as the walk's void* user and the non-capturing wrapper casts it
    // back; returning true from every call keeps the walk from stopping early.
    pris_walk_devices(
        pris, device_link,
        [](device_t* device, void* user) {
            (*static_cast<F*>(user))(device);
            return true;
        },
        &f);
}

// In embedded mode the records on these channels carry this process's
// addresses: a client from another process gets no id, hence nothing else.
bool peer_is_this_process(device_t* device, client_type_t type, int client) {
    // Service mode admits any peer here. In embedded mode a client whose credentials cannot be
    // read is refused, as is one from another process.
    if (device->pris->threaded) {
        return true;
    }
    transport_peer_credentials_t credentials{};
    return server_get_client_credentials(device->server, type, client, &credentials) &&
           transport_peer_is_this_process(credentials);
}

// Shared handler of all three channels, with the channel's client type supplied by the wrappers
// below. Data is decoded only on the command and timesync channels and is refused on the
// subscription channel. A disconnect always reaches the device; only command and subscription
// disconnects also drop every subscription of the handle the device returns as paired with that
// client.
transport_callback_result_t on_transport_event(device_t* device, client_type_t type,
                                               const transport_server_event_t* event, transport_handshake_data_t* item) {
    switch (event->type) {
    case TRANSPORT_SERVER_EVENT_DATA:
        if (type == CLIENT_TYPE_COMMAND) {
            device_deserialize_incoming_data_command(device, event->data.client, event->data.data, event->data.size);
        } else if (type == CLIENT_TYPE_TIMESYNC) {
            device_deserialize_incoming_data_timesync(device, event->data.client, event->data.data, event->data.size);
        } else {
            return TRANSPORT_CALLBACK_REFUSE;
        }
        return TRANSPORT_CALLBACK_ACCEPT;
    case TRANSPORT_SERVER_EVENT_CONNECTED:
        device_on_client_connected(device, type, event->connected.client, static_cast<int>(event->connected.pid));
        return TRANSPORT_CALLBACK_ACCEPT;
    case TRANSPORT_SERVER_EVENT_DISCONNECTED: {
        pris_handle_t paired = device_on_client_disconnected(device, type, event->disconnected.client);
        if (type != CLIENT_TYPE_TIMESYNC) {
            device_unsubscribe_all(device, paired);
        }
        return TRANSPORT_CALLBACK_ACCEPT;
    }
    case TRANSPORT_SERVER_EVENT_ITEM_WANTED:
        // The client id handed out is the transport's own client number, and only after both the
        // process check and the server's admission pass.
        if (item->kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
            if (!peer_is_this_process(device, type, event->item.client) ||
                !server_admit_client(device->server, type, event->item.client)) {
                return TRANSPORT_CALLBACK_REFUSE;
            }
            item->value.client_id = static_cast<uint32_t>(event->item.client);
            return TRANSPORT_CALLBACK_ACCEPT;
        }
        if (type != CLIENT_TYPE_COMMAND) {
            // The transport reads a text for every string item: an unset
            // one would be whatever the item's union held before.
            item->value.text = "";
            return TRANSPORT_CALLBACK_ACCEPT;
        }
        // A command client learns the addresses of the other two channels from its handshake: the
        // first string is the subscription URL, the second the timesync URL.
        if (item->kind == TRANSPORT_HANDSHAKE_FIRST_STRING) {
            item->value.text = device->subscription_url;
            return TRANSPORT_CALLBACK_ACCEPT;
        }
        if (item->kind == TRANSPORT_HANDSHAKE_SECOND_STRING) {
            item->value.text = device->timesync_url;
            return TRANSPORT_CALLBACK_ACCEPT;
        }
        // Any other item kind wanted on the command channel is logged and refused.
        INSTANCE_LOG(device->pris, PRIS_LOG_LEVEL_ERROR, "Unrecognizable handshake from client %d\n",
                     event->item.client);
        return TRANSPORT_CALLBACK_REFUSE;
    // Event types not handled above are accepted with no action.
    default: return TRANSPORT_CALLBACK_ACCEPT;
    }
}

// The device arrives as the user pointer that pris_process_incoming_data passes to
// transport_server_process.
transport_callback_result_t on_command_transport_event(const transport_server_event_t* event,
                                                       transport_handshake_data_t* item, void* user) {
    return on_transport_event(static_cast<device_t*>(user), CLIENT_TYPE_COMMAND, event, item);
}
transport_callback_result_t on_subscription_transport_event(const transport_server_event_t* event,
                                                            transport_handshake_data_t* item, void* user) {
    return on_transport_event(static_cast<device_t*>(user), CLIENT_TYPE_SUBSCRIPTION, event, item);
}
transport_callback_result_t on_timesync_transport_event(const transport_server_event_t* event,
                                                        transport_handshake_data_t* item, void* user) {
    return on_transport_event(static_cast<device_t*>(user), CLIENT_TYPE_TIMESYNC, event, item);
}

// module_process_device_changes runs first, then each device's queued commands, in list order.
void process_queued_commands(pris_t* pris) {
    module_process_device_changes(pris->module);
    for_each_device(pris, [](device_t* device) { device_process_commands(device); });
}

// One row per service-mode send thread; sender is a member pointer that picks the instance's
// pris_sender_t for that row, so the same table drives creation, the thread body and shutdown.
struct send_thread_t {
    const char* name;
    const char* started;
    const char* stopping;
    const char* failed;
    pris_sender_t pris_t::*sender;
    void (*send)(device_t* device);
};

const send_thread_t SEND_THREADS[] = {
    {"pris serialize_and_send_command thread", "Send command thread started", "Send command thread shutting down",
     "Failed to create serialize and send command thread", &pris_t::command_sender,
     device_serialize_and_send_command_responses},
    {"pris serialize_and_send_subscription thread", "Send subscription thread started",
     "Send subscription thread shutting down", "Failed to create serialize and send subscription thread",
     &pris_t::subscription_sender, device_serialize_and_send_subscriptions},
    {"pris serialize_and_send_timesync thread", "Send timesync thread started", "Send timesync thread shutting down",
     "Failed to create serialize and send timesync thread", &pris_t::timesync_sender,
     device_serialize_and_send_timesync_responses},
};

struct send_thread_user_t {
    pris_t* pris;
    const send_thread_t* kind;
};

// Index is a template argument so that each procedure is a plain function pointer for
// sif_thread_create that finds its own table row, with only the instance as user data. The loop
// polls the stop event with a zero timeout and ends once that poll returns 0; otherwise it blocks
// on send_event, then runs the row's send function over every device. pris_destroy signals stop
// before send, so a thread blocked in the wait wakes into a poll that ends the loop.
template <int Index>
int send_thread_proc(sif_thread*, const char*, void* user_data) {
    auto* pris = static_cast<pris_t*>(user_data);
    const send_thread_t& kind = SEND_THREADS[Index];
    pris_sender_t& sender = pris->*kind.sender;
    INSTANCE_LOG(pris, PRIS_LOG_LEVEL_INFO, "%s", kind.started);
    while (sif_simp_event_timedwait(sender.stop_event, 0, 0) != 0) {
        sif_simp_event_wait(sender.send_event, 0);
        void (*send)(device_t* device) = kind.send;
        for_each_device(pris, [send](device_t* device) { send(device); });
    }
    INSTANCE_LOG(pris, PRIS_LOG_LEVEL_INFO, "%s", kind.stopping);
    return 0;
}

// Entry i must be send_thread_proc<i>, since pris_internal_create pairs SEND_THREAD_PROCS[i] with
// SEND_THREADS[i].
constexpr sif_thread_proc SEND_THREAD_PROCS[] = {send_thread_proc<0>, send_thread_proc<1>, send_thread_proc<2>};

// Each pass blocks for at most PRIS_INCOMING_WAIT_US in transport_wait, which bounds how long a
// signalled stop event goes unseen, plus the processing of that pass.
int client_thread_proc(sif_thread*, const char*, void* user_data) {
    auto* pris = static_cast<pris_t*>(user_data);
    INSTANCE_LOG(pris, PRIS_LOG_LEVEL_INFO, "Process client thread started");
    while (sif_simp_event_timedwait(pris->client_thread_stop_event, 0, 0) != 0) {
        pris_process_incoming_data(pris);
    }
    return 0;
}

}  // namespace

// Parameters, URL length and module API version are checked before *out is touched, so those
// failures leave it as the caller had it; every later failure leaves it null.
pris_error_t pris_internal_create(pris_t** out, platmod_t* platmod, pris_log_t log, pris_custom_alloc_t alloc,
                                  pris_statistics_logger_t* statistics, bool threaded, const char* url_base) {
    if (out == nullptr || platmod == nullptr || url_base == nullptr) {
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    // The longest accepted URL base is PRIS_URL_BASE_SIZE - 1 characters; the zeroed instance then
    // supplies its NUL after the strncpy below.
    if (strlen(url_base) >= PRIS_URL_BASE_SIZE) {
        return PRIS_ERROR_INTERNAL;
    }
    if (platmod_get_api_version() != PRIS_PLATMOD_API_VERSION) {
        PRIS_LOG(&log, PRIS_LOG_LEVEL_ERROR, "GENERAL", FILE_NAME,
                 "Incompatible platmod API versions, please update module implementation ( Service=%d, Module=%d )",
                 PRIS_PLATMOD_API_VERSION, platmod_get_api_version());
        return PRIS_ERROR_INTERNAL;
    }
    *out = nullptr;
    // Both functions are checked before the first is called, so a missing
    // free function cannot strand the block.
    if (alloc.malloc_func == nullptr || alloc.free_func == nullptr) {
        PRIS_LOG(&log, PRIS_LOG_LEVEL_ERROR, "GENERAL", FILE_NAME, "Failed to create PRP (reason : %s)",
                 prp_error_name(PRP_ERROR_INVALID_PARAMETER));
        return PRIS_ERROR_INTERNAL;
    }
    auto* pris = static_cast<pris_t*>(alloc.malloc_func(alloc.user_data, sizeof(pris_t)));
    if (pris == nullptr) {
        PRIS_LOG(&log, PRIS_LOG_LEVEL_ERROR, "GENERAL", FILE_NAME, "Failed to allocate memory for pris_t (size : %d)",
                 static_cast<int>(sizeof(pris_t)));
        return PRIS_ERROR_ALLOCATION_FAILED;
    }
    // Zeroing makes every handle null, which is how pris_destroy tells the parts that were created
    // from those that were not, and it terminates url_base after the strncpy.
    memset(pris, 0, sizeof(*pris));
    pris->log = log;
    pris->allocator = alloc;
    pris->threaded = threaded;
    pris->statistics = statistics;
    strncpy(pris->url_base, url_base, sizeof(pris->url_base) - 1);
    // Both logging setups carry the instance as their user data.
    pris->logging = logging_setup{common_log_to_pris_log, nullptr, "pris", pris};
    pris->prp_logging = logging_setup{prp_log_to_pris_log, nullptr, "prp", pris};
    prp_error_t accumulator =
        prp_accumulator_init(&pris->accumulator, prp_accumulator_alloc_t{&pris->allocator, accumulator_alloc,
                                                                          accumulator_free});
    // Nothing beyond the block exists yet, so it is freed directly instead of through
    // pris_destroy.
    if (accumulator != PRP_ERROR_NO_ERROR) {
        INSTANCE_LOG(pris, PRIS_LOG_LEVEL_ERROR, "Failed to create PRP (reason : %s)", prp_error_text(accumulator));
        alloc.free_func(alloc.user_data, pris);
        return PRIS_ERROR_INTERNAL;
    }
    // Each later step runs only while failure is null; the first failure's text is logged once and
    // pris_destroy releases whatever had been made, relying on its null check of each member.
    const char* failure = nullptr;
    // The context's memory is the instance's own sif_memory array, so it lives and dies with the
    // block.
    pris->sif = sif_context_create(1, 7, 4, pris->sif_memory, sizeof(pris->sif_memory));
    if (pris->sif == nullptr) {
        failure = "Failed to create sif context";
    } else if ((pris->list_mutex = sif_mutex_create(pris->sif)) == nullptr) {
        failure = "Failed to create sif mutex";
    } else {
        // The seven events are made in this order and the first failure stops the loop, leaving
        // the rest null for pris_destroy to skip; pris_destroy destroys the same seven.
        sif_event** events[] = {&pris->command_sender.send_event,      &pris->subscription_sender.send_event,
                                &pris->timesync_sender.send_event,     &pris->command_sender.stop_event,
                                &pris->subscription_sender.stop_event, &pris->timesync_sender.stop_event,
                                &pris->client_thread_stop_event};
        for (sif_event** event : events) {
            if ((*event = sif_event_create(pris->sif, 1)) == nullptr) {
                failure = "Failed to create sif event";
                break;
            }
        }
    }
    if (failure == nullptr && !module_create(pris, &pris->module, threaded)) {
        failure = "Failed to create module server";
    }
    if (failure != nullptr) {
        INSTANCE_LOG(pris, PRIS_LOG_LEVEL_ERROR, "%s", failure);
        pris_destroy(pris);
        return PRIS_ERROR_INTERNAL;
    }
    // pris->platmod stays null until here, so a pris_destroy on any failure above skips
    // platmod_stop.
    pris->platmod = platmod;
    // The landed module's log-file hook has another shape than
    // pm_get_pris_log and is never called by it: none is given.
    platmod_error_t started = platmod_start(platmod, platmod_device_list_change_callback, pris->module, 6,
                                            platmod_logging_t{platmod_log_to_pris_log, nullptr, pris});
    if (started != PLATMOD_ERROR_NO_ERROR) {
        INSTANCE_LOG(pris, PRIS_LOG_LEVEL_ERROR, "platmod_start with API version %d failed (reason : %s)",
                     PRIS_PLATMOD_API_VERSION, string_from_platmod_error(started));
        // The module did not start: destruction must not stop it.
        pris->platmod = nullptr;
        pris_destroy(pris);
        return PRIS_ERROR_INTERNAL;
    }
    // Service mode only: embedded callers send through the manual pump functions instead. A failed
    // thread destroys the whole instance, and pris_destroy signals and joins the send threads
    // already running.
    if (threaded) {
        for (int i = 0; i < 3; ++i) {
            pris_sender_t& sender = pris->*SEND_THREADS[i].sender;
            sender.thread = sif_thread_create(pris->sif, SEND_THREAD_PROCS[i], nullptr, SEND_THREADS[i].name, pris);
            if (sender.thread == nullptr) {
                INSTANCE_LOG(pris, PRIS_LOG_LEVEL_ERROR, "%s", SEND_THREADS[i].failed);
                pris_destroy(pris);
                return PRIS_ERROR_INTERNAL;
            }
        }
    }
    *out = pris;
    return PRIS_ERROR_NO_ERROR;
}

// Embedded mode: the caller's allocator, no statistics logger, no threads and the embedded URL
// base.
pris_error_t pris_embedded_create(pris_t** out, platmod_t* platmod, pris_log_t log, pris_custom_alloc_t alloc) {
    return pris_internal_create(out, platmod, log, alloc, nullptr, false, "prp-embedded://");
}

// Service mode: the C heap, the caller's statistics logger, the three send threads and the service
// URL base.
pris_error_t pris_create(pris_t** out, platmod_t* platmod, pris_statistics_logger_t* statistics, pris_log_t log) {
    return pris_internal_create(out, platmod, log, pris_custom_alloc_t{nullptr, default_malloc, default_free},
                                statistics, true, "qarel-prp://");
}

// Each step checks for null, so a partly built instance from pris_internal_create is torn down by
// the same path as a running one.
pris_error_t pris_destroy(pris_t* pris) {
    if (pris == nullptr) {
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    // Every thread that may call the platform module ends before the module
    // stops: a command thread in the middle of an unsubscribe would write to
    // the module's descriptors while they close (and their numbers may name
    // other files by then). The client thread goes first, so that no client
    // event queues work behind the command threads; the manager thread, so
    // that no device is created or reset behind this walk.
    if (pris->client_thread_stop_event != nullptr) {
        sif_simp_event_signal(pris->client_thread_stop_event);
    }
    if (pris->client_thread != nullptr) {
        sif_thread_join(pris->client_thread);
        pris->client_thread = nullptr;
    }
    module_stop(pris->module);
    if (pris->list_mutex != nullptr) {
        // The command threads of every device stop before any device is reset, so no command
        // thread is still running while devices are reset.
        for_each_device(pris, [](device_t* device) { device_stop_command_thread(device); });
        for_each_device(pris, [](device_t* device) { device_reset(device); });
    }
    if (pris->platmod != nullptr) {
        platmod_stop(pris->platmod);
    }
    // Stop is signalled before send, so a thread woken from its wait on the send event finds the
    // stop event set and leaves its loop before the join. In embedded mode the threads are null
    // and only the events are signalled.
    for (const send_thread_t& kind : SEND_THREADS) {
        pris_sender_t& sender = pris->*kind.sender;
        if (sender.stop_event != nullptr) {
            sif_simp_event_signal(sender.stop_event);
        }
        if (sender.send_event != nullptr) {
            sif_simp_event_signal(sender.send_event);
        }
        if (sender.thread != nullptr) {
            sif_thread_join(sender.thread);
            sender.thread = nullptr;
        }
    }
    // The list is detached under the mutex and destroyed outside it; device_destroy's result
    // becomes the next device, so the loop ends at a null.
    if (pris->list_mutex != nullptr) {
        sif_mutex_lock(pris->list_mutex);
        device_t* device = pris->devices;
        pris->devices = nullptr;
        sif_mutex_unlock(pris->list_mutex);
        while (device != nullptr) {
            device = device_destroy(device);
        }
    }
    module_destroy(pris->module);
    if (pris->sif != nullptr) {
        // The events and the mutex go before the context they were created from.
        sif_event* events[] = {pris->command_sender.send_event,      pris->subscription_sender.send_event,
                               pris->timesync_sender.send_event,     pris->command_sender.stop_event,
                               pris->subscription_sender.stop_event, pris->timesync_sender.stop_event,
                               pris->client_thread_stop_event};
        for (sif_event* event : events) {
            if (event != nullptr) {
                sif_event_destroy(event);
            }
        }
        if (pris->list_mutex != nullptr) {
            sif_mutex_destroy(pris->list_mutex);
        }
        sif_context_destroy(pris->sif);
    }
    prp_accumulator_term(&pris->accumulator);
    // The allocator is copied out first because it lives inside the block being freed.
    pris_custom_alloc_t alloc = pris->allocator;
    alloc.free_func(alloc.user_data, pris);
    return PRIS_ERROR_NO_ERROR;
}

// Slot 0 of the wait list is the module's wake signal, so the module can cut the wait short; each
// listening device then adds one wait object per client type, e.g. two listening devices add 2 ×
// CLIENT_TYPE_COUNT objects after it. A device flagged for shutdown has its server shut down
// whether or not it also listens, and one whose server fails to listen is skipped for this pass.
void pris_process_incoming_data(pris_t* pris) {
    if (pris == nullptr) {
        return;
    }
    struct wait_list_t {
        pris_t* pris;
        transport_wait_object_t* objects[1 + 3 * PRIS_MAX_LISTENING_DEVICES];
        device_t* devices[PRIS_MAX_LISTENING_DEVICES];
        int object_count;
        int device_count;
    } list{};
    list.pris = pris;
    list.objects[list.object_count++] = transport_signal_get_wait_object(pris->module->wake);
    platmod_device_handle_t invalid = platmod_get_invalid_device_handle(pris->platmod);
    for_each_device(pris, [&list, invalid](device_t* device) {
        bool listen = false;
        bool shutdown = false;
        device_state_check_states(&device->state, invalid, &listen, &shutdown);
        if (shutdown) {
            server_shutdown(device->server);
        }
        if (!listen) {
            return;
        }
        // Devices past PRIS_MAX_LISTENING_DEVICES are logged and left out of this pass; the
        // objects array has room for three objects per device up to that limit.
        if (list.device_count == PRIS_MAX_LISTENING_DEVICES) {
            INSTANCE_LOG(list.pris, PRIS_LOG_LEVEL_ERROR, "Too many devices, device '%s' is not listened on",
                         device->device_id);
            return;
        }
        if (!server_listen(device->server)) {
            return;
        }
        for (int type = 0; type < CLIENT_TYPE_COUNT; ++type) {
            list.objects[list.object_count++] =
                transport_server_get_wait_object(device->server->channels[type].transport);
        }
        list.devices[list.device_count++] = device;
    });
    // Returns after at most PRIS_INCOMING_WAIT_US; the wake signal is reset afterwards so the next
    // pass blocks again until a new wake.
    transport_wait(list.objects, list.object_count, PRIS_INCOMING_WAIT_US, nullptr);
    transport_signal_reset(pris->module->wake);
    // Every listed device processes all three channels, whichever object ended the wait, then
    // passes the current time to server_drop_unfinished_clients and cleans up its pending clients.
    for (int i = 0; i < list.device_count; ++i) {
        device_t* device = list.devices[i];
        server_t* server = device->server;
        transport_server_process(server->channels[CLIENT_TYPE_COMMAND].transport, on_command_transport_event, device);
        transport_server_process(server->channels[CLIENT_TYPE_SUBSCRIPTION].transport,
                                 on_subscription_transport_event, device);
        transport_server_process(server->channels[CLIENT_TYPE_TIMESYNC].transport, on_timesync_transport_event,
                                 device);
        server_drop_unfinished_clients(server, sif_get_timestamp_us(server->context));
        server_cleanup_pending_clients(server);
    }
}

// Queued commands run both before and after receiving, so commands decoded in this call are
// processed before the responses below are serialized; timesync responses go out before command
// responses, and subscriptions have their own pump.
void pris_embedded_manually_receive_and_process_commands(pris_t* pris) {
    if (pris == nullptr) {
        return;
    }
    process_queued_commands(pris);
    pris_process_incoming_data(pris);
    process_queued_commands(pris);
    for_each_device(pris, [](device_t* device) {
        device_serialize_and_send_timesync_responses(device);
        device_serialize_and_send_command_responses(device);
    });
}

void pris_embedded_manually_process_subscriptions(pris_t* pris) {
    if (pris == nullptr) {
        return;
    }
    for_each_device(pris, [](device_t* device) { device_serialize_and_send_subscriptions(device); });
}

// Embedded mode blocks the calling thread, one pass after another, until a poll of the stop event
// returns 0, which pris_stop's signal brings about. In service mode the passes move to the client
// thread, and a failure to create it destroys the instance, so the pointer must not be used after
// that error.
pris_error_t pris_start(pris_t* pris) {
    if (pris == nullptr) {
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    if (!pris->threaded) {
        while (sif_simp_event_timedwait(pris->client_thread_stop_event, 0, 0) != 0) {
            pris_process_incoming_data(pris);
        }
        return PRIS_ERROR_NO_ERROR;
    }
    pris->client_thread = sif_thread_create(pris->sif, client_thread_proc, nullptr, "pris client thread", pris);
    if (pris->client_thread == nullptr) {
        INSTANCE_LOG(pris, PRIS_LOG_LEVEL_ERROR, "Failed to create pris client thread");
        pris_destroy(pris);
        return PRIS_ERROR_INTERNAL;
    }
    return PRIS_ERROR_NO_ERROR;
}

// In embedded mode only the signal matters: there is no client thread, and the loop in pris_start
// ends at its next poll.
pris_error_t pris_stop(pris_t* pris) {
    if (pris == nullptr) {
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    sif_simp_event_signal(pris->client_thread_stop_event);
    if (pris->client_thread != nullptr) {
        sif_thread_join(pris->client_thread);
        pris->client_thread = nullptr;
    }
    return PRIS_ERROR_NO_ERROR;
}

pris_error_t pris_get_fd(pris_t* pris, const char* name, int* fd, bool restart) {
    if (pris == nullptr || fd == nullptr) {
        return PRIS_ERROR_INVALID_PARAMETER;
    }
    // Restarting applies only when restart is set and name ends with the 16-character SUFFIX: for
    // "dev_command_request" (19 characters) strstr finds it at index 3, which is 19 - 16.
    constexpr const char* SUFFIX = "_command_request";
    constexpr size_t SUFFIX_LENGTH = 16;
    bool restarting = restart && name != nullptr && strlen(name) >= SUFFIX_LENGTH &&
                      strstr(name, SUFFIX) == name + strlen(name) - SUFFIX_LENGTH;
    struct search_t {
        pris_t* pris;
        const char* name;
        int* fd;
        bool restarting;
        pris_error_t result;
        bool found;
    } search{pris, name, fd, restarting, PRIS_ERROR_NO_ERROR, false};
    // The walk stops at the first device whose server knows the name. When restarting, every
    // device visited up to and including that one has its client processing stopped, its server
    // shut down and listened again if it was listening, and processing started again; a failing
    // stop or start ends the walk with its error.
    pris_walk_devices(
        pris, device_link,
        [](device_t* device, void* user) {
            auto* s = static_cast<search_t*>(user);
            if (s->restarting) {
                if ((s->result = pris_stop(s->pris)) != PRIS_ERROR_NO_ERROR) {
                    return false;
                }
                if (device->server->listening) {
                    server_shutdown(device->server);
                    server_listen(device->server);
                }
                if ((s->result = pris_start(s->pris)) != PRIS_ERROR_NO_ERROR) {
                    return false;
                }
            }
            s->found = server_get_fd(device->server, s->name, s->fd);
            return !s->found;
        },
        &search);
    if (search.result != PRIS_ERROR_NO_ERROR) {
        return search.result;
    }
    // An unknown name is not an error: fd is set to -1 and NO_ERROR returned.
    if (!search.found) {
        *fd = -1;
    }
    return PRIS_ERROR_NO_ERROR;
}

pris_error_t pris_release_fd(pris_t* pris, int fd) {
    if (pris == nullptr) {
        return PRIS_ERROR_NO_ERROR;
    }
    // The walk stops at the first server that releases the descriptor; a null instance also
    // returns NO_ERROR.
    pris_walk_devices(
        pris, device_link,
        [](device_t* device, void* user) { return !server_release_fd(device->server, *static_cast<int*>(user)); },
        &fd);
    return PRIS_ERROR_NO_ERROR;
}

pris_error_t pris_enumerate_device_urls(pris_t* pris, void (*receiver)(const char* url, void* user), void* user) {
    if (pris == nullptr || receiver == nullptr) {
        return PRIS_ERROR_NO_ERROR;
    }
    // Each device's command URL goes to receiver in list order; a null instance or receiver
    // reports nothing yet returns NO_ERROR.
    for_each_device(pris, [receiver, user](device_t* device) { receiver(device->command_url, user); });
    return PRIS_ERROR_NO_ERROR;
}

// Only the list head's command URL is copied, with its NUL, and only when it is non-empty and
// fits: a 20-character URL needs a capacity of at least 21. Otherwise the destination is left
// untouched; an empty list returns without a log.
void pris_retrieve_tracker_url(pris_t* pris, char* destination, size_t capacity) {
    if (pris == nullptr || destination == nullptr) {
        return;
    }
    sif_mutex_lock(pris->list_mutex);
    device_t* device = pris->devices;
    sif_mutex_unlock(pris->list_mutex);
    if (device == nullptr) {
        return;
    }
    size_t length = strlen(device->command_url);
    if (length != 0 && capacity >= length + 1) {
        memcpy(destination, device->command_url, length + 1);
    } else {
        INSTANCE_LOG(pris, PRIS_LOG_LEVEL_ERROR, "Failed to retrieve tracker url for android enumeration via binders");
    }
}
