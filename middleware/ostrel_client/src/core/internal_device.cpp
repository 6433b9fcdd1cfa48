// Devices on the platform-runtime route: creation and connect, the copy of
// the connect response, clock synchronisation with the service, reconnect
// with the restart of what was subscribed, destruction.
#include "internal_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal_device_embedded.h"
#include "platmod_qtp.h"
#include "prp_client_internal.h"
#include "property.h"
#include "sif_posix.h"

namespace qarel_core {

namespace {

constexpr const char* UNIT = "internal_device";
constexpr uint32_t CLIENT_VERSION[4] = {4, 19, 0, 3};

constexpr const char* DEVICE_ERROR_NAMES[] = {
    "DEVICE_ERROR_NO_ERROR",          "DEVICE_ERROR_INTERNAL",
    "DEVICE_ERROR_NOT_SUPPORTED",     "DEVICE_ERROR_INVALID_PARAMETER",
    "DEVICE_ERROR_CONNECTION_FAILED", "DEVICE_ERROR_BUFFER_TOO_SMALL",
    "DEVICE_ERROR_ALLOCATION_FAILED", "DEVICE_ERROR_OPERATION_FAILED",
    "DEVICE_ERROR_CONNECTION_FAILED_DRIVER", "DEVICE_ERROR_TIMED_OUT",
    "DEVICE_ERROR_NOT_AVAILABLE",     "DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS",
};

thread_local char undefined_device_error[64];

constexpr const char* PLATFORM_RUNTIME_SCHEMES[] = {"qarel-prp://", "qprp-tcp://", "qarel-qvr-prp://",
                                                    "qarel-binders-prp://"};

struct timesync_error_map {
    prp_error_enum_t prp;
    device_error_t device;
};
constexpr timesync_error_map TIMESYNC_ERRORS[] = {
    {PRP_ERROR_ENUM_INTERNAL, DEVICE_ERROR_INTERNAL},
    {PRP_ERROR_ENUM_NOT_SUPPORTED, DEVICE_ERROR_NOT_SUPPORTED},
    {PRP_ERROR_ENUM_CONNECTION_FAILED, DEVICE_ERROR_CONNECTION_FAILED},
    {PRP_ERROR_ENUM_OPERATION_FAILED, DEVICE_ERROR_OPERATION_FAILED},
    {PRP_ERROR_ENUM_INVALID_PARAMETER, DEVICE_ERROR_INVALID_PARAMETER},
    {PRP_ERROR_ENUM_ALLOCATION_FAILED, DEVICE_ERROR_ALLOCATION_FAILED},
    {PRP_ERROR_ENUM_NOT_AVAILABLE, DEVICE_ERROR_NOT_AVAILABLE},
    {PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER, DEVICE_ERROR_CONNECTION_FAILED_DRIVER},
};

device_error_t device_error_from_timesync(prp_error_enum_t error) {
    for (const auto& row : TIMESYNC_ERRORS) {
        if (row.prp == error) return row.device;
    }
    return DEVICE_ERROR_INTERNAL;
}

device_error_t device_error_from_connect(prp_error_enum_t error) {
    switch (error) {
    case PRP_ERROR_ENUM_NO_ERROR: return DEVICE_ERROR_NO_ERROR;
    case PRP_ERROR_ENUM_CONNECTION_FAILED: return DEVICE_ERROR_CONNECTION_FAILED;
    case PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER: return DEVICE_ERROR_CONNECTION_FAILED_DRIVER;
    default: return DEVICE_ERROR_INTERNAL;
    }
}

void* client_alloc(void* api, size_t size) { return internal_api_alloc(static_cast<const qarel_api_t*>(api), size); }
void client_free(void* api, void* block) { internal_api_free(static_cast<const qarel_api_t*>(api), block); }

// Up to four exchanges after a connect, so that the clock offset every
// sample carries is set. An exchange answered wrongly, or whose link failed
// (the next opens it again), fails at once: the rest go on. One left
// unanswered held the connect for the whole wait for its reply, and so would
// each further one: the offset is then left to qarel_timesync, and
// estimated from arrival until an exchange is answered. A connect has one
// such wait in it at most: where the module's own exchanges at this
// connection's set-up went unanswered, none is made here.
void first_timesyncs(qarel_device_t* device) {
    const bool clock_offered = command_supported(device, PRP_COMMAND_ENUM_TIMESTAMP_GET);
    device_timesync_reset(&device->timesync, clock_offered);
    if (!clock_offered) return;
    if (device_is_embedded(device) && platmod_device_clock_unanswered(device_platmod(device))) return;
    const auto unanswered_us = static_cast<int64_t>(prp_client_internal::deadlines().timesync_us);
    for (int i = 0; i < DEVICE_CREATE_TIMESYNCS; ++i) {
        prp_client_timesync_data_t data{};
        const int64_t began = sif_get_timestamp_us(device->sif);
        if (device_timesync(device->api, &device->timesync, device->client, &data) == DEVICE_ERROR_NO_ERROR) continue;
        if (sif_get_timestamp_us(device->sif) - began >= unanswered_us) return;
    }
}

// A start the restart made: only a notification start may be made without
// a value; a stream start answered so was not made.
bool restart_made(prp_error_enum_t result, bool property) {
    return result == PRP_ERROR_ENUM_NO_ERROR || result == PRP_ERROR_ENUM_ALREADY_SUBSCRIBED ||
           (property && started_without_value(result));
}

// What one start's answer does to the restart. A start recorded on a lost
// link and never made is what its subscribe would have been with the link
// up: refused, its subscription ends and the restart goes on. Met by a lost
// link again, answered so or answered as made by the embedded module on its
// device's lost link, it stays recorded, as it was, for the next reconnect;
// and a start made before the loss that is not made again stops the restart
// there, the rest left recorded.
enum class restart_step { made, ends_it, stops };

restart_step restart_step_of(const qarel_device_t* device, prp_error_enum_t result, bool property, bool unmade) {
    if (restart_made(result, property)) {
        return embedded_start_met_lost_link(device) ? restart_step::stops : restart_step::made;
    }
    if (unmade && result != PRP_ERROR_ENUM_CONNECTION_FAILED) return restart_step::ends_it;
    return restart_step::stops;
}

// Said once, when the subscription ends.
void report_ended(const qarel_device_t* device, const char* subscription, const char* kind, uint32_t id,
                  prp_error_enum_t result) {
    internal_logf(device->api, LOGGING_LEVEL_ERROR,
                  "%s: the %s recorded while the connection was lost has ended: the device refused the start of "
                  "%s %u at the reconnection (\"%s\")",
                  UNIT, subscription, kind, static_cast<unsigned>(id),
                  string_from_qarel_error(qarel_error_from_prp_error_enum(result)));
}

struct restart_target {
    qarel_device_t* device;
    prp_property_enum_t property;
    uint32_t ticket;
};

// The first value of a restarted notification goes to each requester whose
// flag is set.
void restart_initial_value(const prp_property_union_t* value, void* user) {
    const auto* target = static_cast<const restart_target*>(user);
    qarel_device_t* device = target->device;
    const prp_property_enum_t property = target->property;
    if (device->subscriber_started[property]) add_initial_value(device, property, value, true, target->ticket);
    if (device->notification_started[property]) add_initial_value(device, property, value, false, target->ticket);
}

// The notification subscriber is one subscription over its properties: it
// was never made when one of its starts was not.
bool notifications_unmade(const qarel_device_t* device) {
    for (uint32_t p = 0; p < DEVICE_PROPERTY_SLOTS; ++p) {
        if (device->notification_started[p] && device->unmade[0][p]) return true;
    }
    return false;
}

// Restarts every property start that is recorded, in property order; false
// where the restart stops.
bool restart_properties(qarel_device_t* device) {
    const bool notifications_never_made = notifications_unmade(device);
    for (uint32_t p = 0; p < DEVICE_PROPERTY_SLOTS; ++p) {
        const bool notification = device->notification_started[p];
        const bool subscriber = device->subscriber_started[p];
        if (!notification && !subscriber) continue;
        const auto property = static_cast<prp_property_enum_t>(p);
        restart_target target{device, property,
                              notification_initial_values_buffer_ticket(&device->initial_values, property)};
        const prp_error_enum_t result =
            prp_client_property_notification_start(device->client, property, restart_initial_value, &target);
        // A notification subscriber that keeps what it could start was made
        // property by property.
        const bool notification_unmade =
            device->notification_keeps ? device->unmade[0][p] : notifications_never_made;
        const bool unmade = (!notification || notification_unmade) && (!subscriber || device->unmade[1][p]);
        switch (restart_step_of(device, result, true, unmade)) {
        case restart_step::made: device->unmade[0][p] = device->unmade[1][p] = false; break;
        case restart_step::ends_it:
            if (subscriber) {
                device->properties_ended |= uint32_t{1} << p;
                qarel_property_notification_forget(device, property, true);
                report_ended(device, "property subscription", "property", p, result);
            }
            if (notification && device->notification_keeps) {
                qarel_property_notification_forget(device, property, false);
                qarel_notification_refused(device, property, qarel_error_from_prp_error_enum(result), __func__);
            } else if (notification) {
                qarel_notifications_end(device, p);
                report_ended(device, "notification subscription", "property", p, result);
            }
            break;
        case restart_step::stops: return false;
        }
    }
    return true;
}

// Restarts the recorded stream slots (plain or compound) from `first` to
// `end`; false where the restart stops.
template <typename Start>
bool restart_stream_slots(qarel_device_t* device, uint32_t first, uint32_t end, const char* kind, Start start) {
    for (uint32_t s = first; s < end; ++s) {
        device_stream_slot_t& slot = device->streams[s];
        if (slot.callback == nullptr || stream_slot_ended(device, slot)) continue;
        const prp_error_enum_t result = start(slot.stream_id);
        switch (restart_step_of(device, result, false, slot.unmade)) {
        case restart_step::made: slot.unmade = false; break;
        case restart_step::ends_it:
            device->streams_ended |= uint64_t{1} << s;
            report_ended(device, "stream subscription", kind, slot.stream_id, result);
            break;
        case restart_step::stops: return false;
        }
    }
    return true;
}

bool restart_custom_streams(qarel_device_t* device) {
    for (uint32_t i = 0; i < device->custom_stream_count && i < DEVICE_CUSTOM_STREAMS; ++i) {
        device_custom_stream_t& entry = device->custom_streams[i];
        if (entry.callback == nullptr || entry.ended) continue;
        const prp_error_enum_t result = prp_client_custom_stream_start(device->client, entry.id);
        switch (restart_step_of(device, result, false, entry.unmade)) {
        case restart_step::made: entry.unmade = false; break;
        case restart_step::ends_it:
            entry.ended = true;
            device->custom_streams_ended = true;
            report_ended(device, "stream subscription", "custom stream", entry.id, result);
            break;
        case restart_step::stops: return false;
        }
    }
    return true;
}

// In the order properties, streams, compound streams, custom streams; false
// where the restart stopped short.
bool restart_subscriptions(qarel_device_t* device) {
    prp_client_t* client = device->client;
    return restart_properties(device) &&
           restart_stream_slots(device, 0, DEVICE_STREAM_SLOTS, "stream",
                                [&](uint32_t id) {
                                    return prp_client_stream_start(client, static_cast<prp_stream_enum_t>(id));
                                }) &&
           restart_stream_slots(device, DEVICE_STREAM_SLOTS, DEVICE_STREAM_SLOTS + DEVICE_COMPOUND_SLOTS,
                                "compound stream",
                                [&](uint32_t id) {
                                    return prp_client_compound_stream_start(
                                        client, static_cast<prp_compound_stream_enum_t>(id));
                                }) &&
           restart_custom_streams(device);
}

struct timesync_result_map {
    device_error_t device;
    qarel_error_t qarel;
};
constexpr timesync_result_map TIMESYNC_RESULTS[] = {
    {DEVICE_ERROR_NO_ERROR, QAREL_ERROR_NO_ERROR},
    {DEVICE_ERROR_INTERNAL, QAREL_ERROR_INTERNAL},
    {DEVICE_ERROR_NOT_SUPPORTED, QAREL_ERROR_NOT_SUPPORTED},
    {DEVICE_ERROR_CONNECTION_FAILED, QAREL_ERROR_CONNECTION_FAILED},
    {DEVICE_ERROR_CONNECTION_FAILED_DRIVER, QAREL_ERROR_CONNECTION_FAILED_DRIVER},
    {DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, QAREL_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS},
};

}  // namespace

bool listed(const uint32_t* list, int32_t count, int32_t capacity, uint32_t value) {
    if (count > capacity) count = capacity;
    for (int32_t i = 0; i < count; ++i) {
        if (list[i] == value) return true;
    }
    return false;
}

qarel_error_t qarel_error_from_timesync(device_error_t error) {
    for (const auto& row : TIMESYNC_RESULTS) {
        if (row.device == error) return row.qarel;
    }
    return QAREL_ERROR_INTERNAL;
}

const char* string_from_device_error(device_error_t error) {
    if (error < sizeof DEVICE_ERROR_NAMES / sizeof DEVICE_ERROR_NAMES[0]) return DEVICE_ERROR_NAMES[error];
    std::snprintf(undefined_device_error, sizeof undefined_device_error, "Undefined device error (0x%x).",
                  static_cast<unsigned>(error));
    return undefined_device_error;
}

void logged_error_ctx(const qarel_api_t* api, device_error_t error, qarel_log_level_t level, const char* function,
                      int line) {
    internal_logf(api, static_cast<logging_level>(level), "%s(%i): error \"%s\" (%08x) in function \"%s\"", UNIT,
                  line, string_from_device_error(error), static_cast<unsigned>(error), function);
}

#define DEVICE_REPORT(api, error, level) logged_error_ctx((api), (error), (level), __func__, __LINE__)

device_route_t device_route_of_url(const char* url) {
    for (const char* scheme : PLATFORM_RUNTIME_SCHEMES) {
        if (std::strncmp(url, scheme, std::strlen(scheme)) == 0) return DEVICE_ROUTE_PLATFORM_RUNTIME;
    }
    return DEVICE_ROUTE_LEGACY;
}

prp_field_of_use_t prp_field_of_use_from_qarel_field_of_use(qarel_field_of_use_t field_of_use) {
    switch (field_of_use) {
    case 1: return PRP_FIELD_OF_USE_1;
    case 2: return PRP_FIELD_OF_USE_2;
    default: return PRP_FIELD_OF_USE_NOT_SELECTED;
    }
}

void device_receive_on_connected(prp_client_t* client, const prp_command_device_connect_response_t* response,
                                 void* user) {
    auto* device = static_cast<qarel_device_t*>(user);
    // The device's own calls may run while the client is still being created.
    // A reconnect hands the same client again, which the pump reads without
    // a lock: it is written only when it changes.
    if (device->client != client) device->client = client;
    internal_logf(device->api, LOGGING_LEVEL_INFORMATION, "Connected to platform module with build version \"%.*s\"",
                  static_cast<int>(sizeof response->build_version), response->build_version);
    device->calibration_started = false;
    device->connect_response = *response;
}

device_error_t device_create(const qarel_api_t* api, qarel_device_t** out, const char* url,
                             qarel_field_of_use_t field_of_use) {
    if (api == nullptr || out == nullptr || url == nullptr || url[0] == '\0' ||
        strnlen(url, DEVICE_URL_SIZE) >= DEVICE_URL_SIZE) {
        return DEVICE_ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    void* block = internal_api_alloc(api, sizeof(qarel_device_t));
    if (block == nullptr) {
        DEVICE_REPORT(api, DEVICE_ERROR_ALLOCATION_FAILED, QAREL_LOG_LEVEL_ERROR);
        return DEVICE_ERROR_ALLOCATION_FAILED;
    }
    std::memset(block, 0, sizeof(qarel_device_t));
    auto* device = static_cast<qarel_device_t*>(block);
    device->api = api;
    std::memcpy(device->url, url, std::strlen(url) + 1);

    device->sif = sif_context_create(DEVICE_SIF_MUTEXES, DEVICE_SIF_EVENTS, 0, device->sif_memory,
                                     sizeof device->sif_memory);
    if (device->sif != nullptr) device->callback_mutex = sif_mutex_create(device->sif);
    if (device->callback_mutex != nullptr) device->api_mutex = sif_mutex_create(device->sif);
    if (device->api_mutex != nullptr) device->processing_mutex = sif_mutex_create(device->sif);
    if (device->processing_mutex != nullptr) device->reconnect_event = sif_event_create(device->sif, 1);
    if (device->reconnect_event == nullptr ||
        !notification_initial_values_buffer_create(&device->initial_values, device->sif)) {
        device_destroy(device);
        DEVICE_REPORT(api, DEVICE_ERROR_INTERNAL, QAREL_LOG_LEVEL_ERROR);
        return DEVICE_ERROR_INTERNAL;
    }

    prp_client_config_t config{};
    std::memcpy(config.url, device->url, sizeof config.url);
    // A legacy device is served by a module and a service of its own, which
    // the client reaches in memory and pumps while it waits for a response.
    if (device_route_of_url(url) == DEVICE_ROUTE_LEGACY) {
        char client_url[DEVICE_URL_SIZE];
        const device_error_t built = embedded_create(device, client_url);
        if (built != DEVICE_ERROR_NO_ERROR) {
            device_destroy(device);
            return built;
        }
        static_assert(sizeof config.url >= sizeof client_url);
        std::memcpy(config.url, client_url, sizeof client_url);
        config.keep_alive = custom_wait;
    }
    std::memcpy(config.client_version, CLIENT_VERSION, sizeof config.client_version);
    config.keep_alive_user = device;
    config.on_stream = receive_stream_prp;
    config.on_stream_user = device;
    config.on_compound_stream = receive_compound_stream_prp;
    config.on_compound_stream_user = device;
    config.on_notification = receive_notification_prp;
    config.on_notification_user = device;
    config.field_of_use = prp_field_of_use_from_qarel_field_of_use(field_of_use);
    prp_client_t* client = nullptr;
    const prp_error_enum_t connected =
        prp_client_create(&client, device->client_memory, sizeof device->client_memory, &config,
                          client_logging_setup(api), prp_accumulator_alloc_t{const_cast<qarel_api_t*>(api), client_alloc, client_free},
                          device_receive_on_connected, device);
    // A failed create has destroyed its client already.
    device->client = connected == PRP_ERROR_ENUM_NO_ERROR ? client : nullptr;
    if (device->client == nullptr) std::memset(&device->connect_response, 0, sizeof device->connect_response);

    first_timesyncs(device);

    const device_error_t result = device_error_from_connect(connected);
    if (result != DEVICE_ERROR_NO_ERROR) {
        device_destroy(device);
        DEVICE_REPORT(api, result, QAREL_LOG_LEVEL_ERROR);
        return result;
    }
    if (device->connect_response.flag) {
        device_destroy(device);
        DEVICE_REPORT(api, DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, QAREL_LOG_LEVEL_INFO);
        return DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS;
    }
    *out = device;
    return DEVICE_ERROR_NO_ERROR;
}

void device_destroy(qarel_device_t* device) {
    if (device == nullptr) return;
    if (device->client != nullptr) prp_client_destroy(device->client);
    embedded_destroy(device);
    if (device->callback_mutex != nullptr) sif_mutex_destroy(device->callback_mutex);
    if (device->api_mutex != nullptr) sif_mutex_destroy(device->api_mutex);
    if (device->processing_mutex != nullptr) sif_mutex_destroy(device->processing_mutex);
    if (device->reconnect_event != nullptr) sif_event_destroy(device->reconnect_event);
    notification_initial_values_buffer_destroy(&device->initial_values);
    if (device->sif != nullptr) sif_context_destroy(device->sif);
    internal_api_free(device->api, device);
}

void device_interrupt(qarel_device_t* device) {
    if (device->client != nullptr) prp_client_interrupt(device->client);
}

device_error_t device_reconnect(qarel_device_t* device) {
    const qarel_api_t* api = device->api;
    // The module has reconnected already; its service gets one turn to
    // notice the client's link going before the client reconnects.
    if (device_is_embedded(device)) custom_wait(device);
    if (device->client == nullptr ||
        prp_client_reconnect(device->client, device_receive_on_connected, device) != PRP_ERROR_ENUM_NO_ERROR) {
        DEVICE_REPORT(api, DEVICE_ERROR_CONNECTION_FAILED, QAREL_LOG_LEVEL_ERROR);
        return DEVICE_ERROR_CONNECTION_FAILED;
    }
    // A new link, not yet found lost. Reconnects run one at a time under the
    // API mutex, so only the lost bit can change beside this.
    device->link_state.store(device_link(device) + 2);
    first_timesyncs(device);
    if (device->connect_response.flag) {
        DEVICE_REPORT(api, DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS, QAREL_LOG_LEVEL_ERROR);
        return DEVICE_ERROR_FIRMWARE_UPGRADE_IN_PROGRESS;
    }
    // Without the callback mutex: every slot change runs under the API mutex
    // held here, and the pump delivers under the callback mutex while it holds
    // the client's subscription lock, which a request under the callback
    // mutex would turn into a lock cycle.
    if (!restart_subscriptions(device)) {
        // What the restart did not reach stays stopped: the new link counts
        // as lost, so that the pump keeps telling the user until a reconnect
        // restarts everything.
        device_mark_lost(device, device_link(device));
        DEVICE_REPORT(api, DEVICE_ERROR_CONNECTION_FAILED, QAREL_LOG_LEVEL_ERROR);
        return DEVICE_ERROR_CONNECTION_FAILED;
    }
    return DEVICE_ERROR_NO_ERROR;
}

reconnect_scope::reconnect_scope(qarel_device_t* device) : device_(device) {
    sif_adv_event_lock(device_->reconnect_event);
    device_->reconnecting = true;
    sif_adv_event_unlock(device_->reconnect_event, 0);
}

reconnect_scope::~reconnect_scope() {
    sif_adv_event_lock(device_->reconnect_event);
    device_->reconnecting = false;
    sif_adv_event_unlock(device_->reconnect_event, 1);
}

bool device_reconnecting(qarel_device_t* device) {
    sif_adv_event_lock(device->reconnect_event);
    const bool reconnecting = device->reconnecting;
    sif_adv_event_unlock(device->reconnect_event, 0);
    return reconnecting;
}

bool device_wait_for_reconnect(qarel_device_t* device, int64_t timeout_us) {
    sif_adv_event_lock(device->reconnect_event);
    bool ended = true;
    // The mark is read under the event's mutex, so an end signalled before
    // the wait starts cannot be missed; a signal left from an earlier
    // reconnect is dropped first.
    if (device->reconnecting && timeout_us > 0) {
        const auto bounded = static_cast<uint32_t>(std::min<int64_t>(timeout_us, UINT32_MAX));
        ended = sif_adv_event_timedwait(device->reconnect_event, 1, bounded) == 0;
    } else if (device->reconnecting) {
        ended = false;
    }
    sif_adv_event_unlock(device->reconnect_event, 0);
    return ended;
}

void device_timesync_reset(device_timesync_ring_t* ring, bool clock_offered) {
    ring->next = ring->oldest;
    // Counted first: a pump that finds the estimate set finds it empty.
    ring->connects.fetch_add(1);
    ring->estimating.store(clock_offered);
    if (!clock_offered) ring->clock_offset_us.store(0);
}

void device_arrival_note(qarel_device_t* device, int64_t receipt_us, int64_t gap_us) {
    device_arrival_t& a = device->arrival;
    const uint32_t connect = device->timesync.connects.load();
    if (a.connect != connect) a = {connect, 0, INT64_MAX, INT64_MAX, false};
    const int64_t age = receipt_us - a.window_start_us;
    if (a.current_us == INT64_MAX || age >= DEVICE_ARRIVAL_WINDOW_US) {
        a.previous_us = a.current_us != INT64_MAX && age < 2 * DEVICE_ARRIVAL_WINDOW_US ? a.current_us : INT64_MAX;
        a.current_us = gap_us;
        a.window_start_us = receipt_us;
    } else {
        a.current_us = std::min(a.current_us, gap_us);
    }
    if (a.told) return;
    a.told = true;
    internal_logf(device->api, LOGGING_LEVEL_WARNING,
                  "%s: the clock of %s has not answered in time on this connection: its system time stamps are "
                  "estimated from when its data arrives, late by the transport's delay, until it does",
                  UNIT, device->url);
}

bool device_arrival_known(const qarel_device_t* device) {
    const device_arrival_t& a = device->arrival;
    return a.connect == device->timesync.connects.load() && a.current_us != INT64_MAX;
}

int64_t device_clock_offset(const qarel_device_t* device) {
    if (device_estimating(device) && device_arrival_known(device)) {
        return std::min(device->arrival.current_us, device->arrival.previous_us);
    }
    return device->timesync.clock_offset_us.load();
}

bool device_timesync_take(device_timesync_ring_t* ring, const prp_client_timesync_data_t& data) {
    const int64_t request_us = data.system_request_time_us;
    const int64_t response_us = data.system_response_time_us;
    const auto device_us = static_cast<int64_t>(data.device_time_us);
    const int64_t round_trip = response_us - request_us;
    if (round_trip > DEVICE_TIMESYNC_MAX_ROUND_TRIP_US) return false;
    if (ring == nullptr) return true;
    const int64_t offset = (request_us + response_us) / 2 - device_us;
    ring->samples[ring->next] = {request_us, response_us, round_trip, device_us, offset};
    ring->next = (ring->next + 1) % DEVICE_TIMESYNC_RING;
    if (ring->next == ring->oldest) ring->oldest = (ring->oldest + 1) % DEVICE_TIMESYNC_RING;

    int64_t best_weight = round_trip;
    int64_t best_offset = offset;
    for (uint32_t i = ring->next; i != ring->oldest;) {
        i = (i + DEVICE_TIMESYNC_RING - 1) % DEVICE_TIMESYNC_RING;
        const device_timesync_t& sample = ring->samples[i];
        const int64_t age = response_us - sample.response_us;
        if (age > DEVICE_TIMESYNC_WINDOW_US) break;
        const int64_t weight = (age / DEVICE_TIMESYNC_AGE_STEP_US + 1) * sample.round_trip_us;
        if (weight < best_weight) {
            best_weight = weight;
            best_offset = sample.offset_us;
        }
    }
    // Stored before the estimate ends: a pump that finds it ended reads
    // this offset.
    ring->clock_offset_us.store(best_offset);
    ring->estimating.store(false);
    return true;
}

device_error_t device_timesync(const qarel_api_t* api, device_timesync_ring_t* ring, prp_client_t* client,
                               prp_client_timesync_data_t* data) {
    const prp_error_enum_t result = prp_client_timesync(client, data);
    if (result != PRP_ERROR_ENUM_NO_ERROR) {
        const device_error_t error = device_error_from_timesync(result);
        DEVICE_REPORT(api, error, QAREL_LOG_LEVEL_ERROR);
        return error;
    }
    // A discarded exchange is no failure: the offset stays as it was.
    device_timesync_take(ring, *data);
    return DEVICE_ERROR_NO_ERROR;
}

bool property_get_supported(const qarel_device_t* device, prp_property_enum_t property) {
    const auto& r = device->connect_response;
    return listed(reinterpret_cast<const uint32_t*>(r.property_get), r.property_get_count, 25, property);
}
bool property_set_supported(const qarel_device_t* device, prp_property_enum_t property) {
    const auto& r = device->connect_response;
    return listed(reinterpret_cast<const uint32_t*>(r.property_set), r.property_set_count, 25, property);
}
bool property_enumerate_supported(const qarel_device_t* device, prp_property_enum_t property) {
    const auto& r = device->connect_response;
    return listed(reinterpret_cast<const uint32_t*>(r.property_enumerate), r.property_enumerate_count, 25, property);
}
bool property_notification_supported(const qarel_device_t* device, prp_property_enum_t property) {
    // A legacy device's presence comes from its own presence stream.
    if (property == PRP_PROPERTY_ENUM_USER_PRESENCE && device_is_embedded(device)) {
        return platmod_qtp_supports_stream(device_platmod(device), QAREL_STREAM_ID_USER_PRESENCE);
    }
    const auto& r = device->connect_response;
    return listed(reinterpret_cast<const uint32_t*>(r.property_notify), r.property_notify_count, 25, property);
}
bool command_supported(const qarel_device_t* device, prp_command_enum_t command) {
    const auto& r = device->connect_response;
    return listed(reinterpret_cast<const uint32_t*>(r.commands), r.command_count, 33, command);
}

}  // namespace qarel_core
