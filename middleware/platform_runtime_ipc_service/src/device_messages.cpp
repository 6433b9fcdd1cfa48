// A service device's request processing and its three senders: queued
// requests are run against the platform module and their responses, stream
// packages and notifications go to the clients, serialised in service mode
// and as 24-byte records in embedded mode.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "device.h"
#include "device_commands.h"
#include "device_internal.h"
#include "device_properties.h"
#include "statistics.h"

namespace {

constexpr const char* OPERATION_NAMES[PRP_OPERATIONCOUNT] = {
    "PRP_OPERATION_ENUM_INVALID_OPERATION",
    "PRP_OPERATION_ENUM_STREAM_PACKAGE",
    "PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION",
    "PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST",
    "PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE",
    "PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST",
    "PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE",
    "PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST",
    "PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE",
    "PRP_OPERATION_ENUM_COMMAND_REQUEST",
    "PRP_OPERATION_ENUM_COMMAND_RESPONSE",
    "PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE",
};

// Known operations map straight to their table entry. Any other value is formatted into a
// per-thread buffer, so the returned pointer stays valid until the same thread formats another
// unknown value. For example, 0x20 yields "Undefined prp operation (0x20).".
const char* operation_name(prp_operation_enum_t operation) {
    // The buffer is thread_local so that two threads logging unknown operations at the same time
    // never overwrite each other's text.
    static thread_local char buffer[64];
    if (operation < PRP_OPERATIONCOUNT) {
        return OPERATION_NAMES[operation];
    }
    snprintf(buffer, sizeof(buffer), "Undefined prp operation (0x%x).", static_cast<uint32_t>(operation));
    return buffer;
}

platmod_t* platmod_of(device_t* device) { return device->pris->platmod; }
platmod_device_handle_t handle_of(device_t* device) { return device_state_get_device_handle(&device->state); }

// ---- Requests ------------------------------------------------------------------

void work_timesync_requests(device_t* device) {
    // Drains the timesync request ring and turns each entry's own message into its response in
    // place, so no pool message is taken. The entry, with its handle, moves to the response ring.
    // It is called between command requests and departures so that timestamp requests are not held
    // up behind them.
    client_message_t entry;
    while (circular_buffer_read(&device->timesync_request_ring, &entry)) {
        prp_message_t* message = entry.message;
        prp_command_response_t response{};
        response.command = PRP_COMMAND_ENUM_TIMESTAMP_GET;
        response.status = commands_timestamp_get(device, &response.response.timestamp_get);
        message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
        message->payload.command_response = response;
        // The same message and handle that came in go out. Releasing them is left to the timesync
        // sender.
        circular_buffer_write(&device->timesync_response_ring, &entry);
        // The sender is woken once per response, so a response never waits for the ring to drain.
        device_signal(device->pris->timesync_sender.send_event);
    }
}

// Only writable properties are routed to the platform module. Any other property, including
// read-only ones, is answered NOT_SUPPORTED without calling it.
prp_error_enum_t property_set(device_t* device, const prp_property_set_request_t& request) {
    platmod_t* p = platmod_of(device);
    platmod_device_handle_t h = handle_of(device);
    // The union member read in each case is the one matching request.property. A mismatched member
    // is never touched.
    const prp_property_union_t& v = request.value;
    switch (request.property) {
    case PRP_PROPERTY_ENUM_DISPLAY_AREA: return prp_property_set_display_area(p, h, &v.display_area);
    case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE: return prp_property_set_power_save_active(p, h, &v.power_save_active);
    case PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE:
        return prp_property_set_remote_wake_active(p, h, &v.remote_wake_active);
    case PRP_PROPERTY_ENUM_DEVICE_PAUSED: return prp_property_set_device_paused(p, h, &v.device_paused);
    case PRP_PROPERTY_ENUM_DEVICE_NAME: return prp_property_set_device_name(p, h, &v.device_name);
    case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY:
        return prp_property_set_advanced_gaze_output_frequency(p, h, &v.advanced_gaze_output_frequency);
    case PRP_PROPERTY_ENUM_LENS_CONFIGURATION:
        return prp_property_set_lens_configuration(p, h, &v.lens_configuration);
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS:
        return prp_property_set_face_id_parameters(p, h, &v.face_id_parameters);
    case PRP_PROPERTY_ENUM_ENABLED_EYE: return prp_property_set_enabled_eye(p, h, &v.enabled_eye);
    case PRP_PROPERTY_ENUM_DISPLAY_ID: return prp_property_set_display_id(p, h, &v.display_id);
    case PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED:
        return prp_property_set_lens_configuration_extended(p, h, &v.lens_configuration_extended);
    default: return PRP_ERROR_ENUM_NOT_SUPPORTED;
    }
}

// Fills only the union member that matches the requested property. The caller has already copied
// the property into the response, so the client can tell which member holds the value.
prp_error_enum_t property_get(device_t* device, prp_property_enum_t property, prp_property_union_t* v) {
    platmod_t* p = platmod_of(device);
    platmod_device_handle_t h = handle_of(device);
    switch (property) {
    case PRP_PROPERTY_ENUM_DISPLAY_AREA: return prp_property_get_display_area(p, h, &v->display_area);
    case PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE: return prp_property_get_power_save_active(p, h, &v->power_save_active);
    case PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE:
        return prp_property_get_remote_wake_active(p, h, &v->remote_wake_active);
    case PRP_PROPERTY_ENUM_DEVICE_PAUSED: return prp_property_get_device_paused(p, h, &v->device_paused);
    case PRP_PROPERTY_ENUM_EXCLUSIVE_MODE: return prp_property_get_exclusive_mode(p, h, &v->exclusive_mode);
    case PRP_PROPERTY_ENUM_CALIBRATION_ID: return prp_property_get_calibration_id(p, h, &v->calibration_id);
    case PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE:
        return prp_property_get_calibration_active(p, h, &v->calibration_active);
    case PRP_PROPERTY_ENUM_DEVICE_NAME: return prp_property_get_device_name(p, h, &v->device_name);
    case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY:
        return prp_property_get_advanced_gaze_output_frequency(p, h, &v->advanced_gaze_output_frequency);
    case PRP_PROPERTY_ENUM_LENS_CONFIGURATION:
        return prp_property_get_lens_configuration(p, h, &v->lens_configuration);
    case PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION:
        return prp_property_get_hardware_configuration(p, h, &v->hardware_configuration);
    case PRP_PROPERTY_ENUM_FACE_ID_STATE: return prp_property_get_face_id_state(p, h, &v->face_id_state);
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS:
        return prp_property_get_face_id_parameters(p, h, &v->face_id_parameters);
    case PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE:
        return prp_property_get_track_box_combined_gaze(p, h, &v->track_box_combined_gaze);
    case PRP_PROPERTY_ENUM_ENABLED_EYE: return prp_property_get_enabled_eye(p, h, &v->enabled_eye);
    case PRP_PROPERTY_ENUM_DISPLAY_ID: return prp_property_get_display_id(p, h, &v->display_id);
    case PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS:
        return prp_property_get_calibration_stimulus_points(p, h, &v->calibration_stimulus_points);
    case PRP_PROPERTY_ENUM_FAULTS: return prp_property_get_faults(p, h, &v->faults);
    case PRP_PROPERTY_ENUM_WARNINGS: return prp_property_get_warnings(p, h, &v->warnings);
    case PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED:
        return prp_property_get_lens_configuration_extended(p, h, &v->lens_configuration_extended);
    default: return PRP_ERROR_ENUM_NOT_SUPPORTED;
    }
}

void handle_property_set(device_t* device, pris_handle_t handle, const prp_message_t* request,
                         prp_message_t* response) {
    const prp_property_set_request_t& set = request->payload.property_set_request;
    prp_property_set_response_t& out = response->payload.property_set_response;
    response->operation = PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE;
    out.property = set.property;
    // A property above 25 that a device reported writable does not exist; the
    // check keeps the platform module out of it all the same.
    out.status = device_state_property_set_supported(&device->state, set.property) ? property_set(device, set)
                                                                                   : PRP_ERROR_ENUM_NOT_SUPPORTED;
    // Statistics count only property writes that the module accepted. Refused or unsupported
    // writes leave no trace there.
    if (out.status == PRP_ERROR_ENUM_NO_ERROR) {
        statistics_log_property_set(device->server, handle, set.property);
    }
}

void handle_property_get(device_t* device, pris_handle_t handle, const prp_message_t* request,
                         prp_message_t* response) {
    prp_property_enum_t property = request->payload.property_get_request.property;
    prp_property_get_response_t& out = response->payload.property_get_response;
    response->operation = PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE;
    out.property = property;
    // A property passes only if the device state lists it as readable and it is below
    // PRP_PROPERTYCOUNT - 1. Everything else is refused here, before the special cases below.
    if (!device_state_property_get_supported(&device->state, property) || property >= PRP_PROPERTYCOUNT - 1) {
        out.status = PRP_ERROR_ENUM_NOT_SUPPORTED;
    } else if (property == PRP_PROPERTY_ENUM_FIELD_OF_USE) {
        // The field of use is answered from the server's own record, not from the platform module,
        // so it is available whatever the device link state.
        out.value.field_of_use = static_cast<prp_field_of_use_t>(server_get_field_of_use(device->server));
        out.status = PRP_ERROR_ENUM_NO_ERROR;
    } else if (property == PRP_PROPERTY_ENUM_USER_PRESENCE || property == PRP_PROPERTY_ENUM_PRESENCE ||
               property == PRP_PROPERTY_ENUM_INVALID) {
        // These properties are refused even when the device state lists them as readable.
        out.status = PRP_ERROR_ENUM_NOT_SUPPORTED;
    } else {
        // The module's result goes through prp_error_for_device_link, which is given the pris
        // instance as well as the result, before it becomes the client's status.
        out.status = prp_error_for_device_link(device->pris, property_get(device, property, &out.value));
    }
    if (out.status == PRP_ERROR_ENUM_NO_ERROR) {
        statistics_log_property_get(device->server, handle, property);
    }
}

void handle_property_enumeration(device_t* device, pris_handle_t handle, const prp_message_t* request,
                                 prp_message_t* response) {
    prp_property_enum_t property = request->payload.property_enumeration_request.property;
    prp_property_enumeration_response_t& out = response->payload.property_enumeration_response;
    response->operation = PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE;
    out.property = property;
    // The count must be zero before enumerating, because the receiver uses it as the index for the
    // next value it appends.
    out.count = 0;
    if (!device_state_property_enumeration_supported(&device->state, property)) {
        out.status = PRP_ERROR_ENUM_NOT_SUPPORTED;
    } else if (property == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY) {
        // The module calls the receiver once per supported frequency, passing the response as its
        // payload. The values land directly in out.values.
        platmod_error_t result = platmod_property_advanced_gaze_output_frequency_enumerate(
            platmod_of(device), handle_of(device), enumeration_receiver_advanced_gaze_output_frequency, &out);
        out.status = prp_error_from_platmod_error(result);
        if (out.status == PRP_ERROR_ENUM_NO_ERROR) {
            statistics_log_property_enumeration(device->server, handle, property);
        }
    } else {
        // A property the device state lists as enumerable, other than the one handled above, is
        // NOT_SUPPORTED when it is at most PRP_PROPERTYCOUNT and INTERNAL when it is above.
        out.status = property <= PRP_PROPERTYCOUNT ? PRP_ERROR_ENUM_NOT_SUPPORTED : PRP_ERROR_ENUM_INTERNAL;
    }
}

// Picks the info or error format by status. Both formats take the client id followed by a name
// string.
void log_subscription_result(device_t* device, prp_error_enum_t status, int client_id, const char* success,
                             const char* failure, const char* name) {
    if (status == PRP_ERROR_ENUM_NO_ERROR) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, success, client_id, name);
    } else {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR, failure, client_id, name);
    }
}

// Same as log_subscription_result, but the formats take an unsigned number, such as a custom
// stream id, instead of a name.
void log_custom_result(device_t* device, prp_error_enum_t status, int client_id, const char* success,
                       const char* failure, uint32_t number) {
    if (status == PRP_ERROR_ENUM_NO_ERROR) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, success, client_id, number);
    } else {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR, failure, client_id, number);
    }
}

// A notification start answered without a first value is a start made all
// the same.
bool start_without_value(prp_command_enum_t command, prp_error_enum_t status) {
    return command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START && status == PRP_ERROR_ENUM_NOT_AVAILABLE;
}

// Starts or stops a stream or compound stream for a client's subscription
// connection, with the line that says how it went.
prp_error_enum_t switch_stream(device_t* device, pris_handle_t paired, int client_id, bool start,
                               subscription_type_t type, subscription_id_t id) {
    // The flag starts true and only subscribe may clear it. When it is cleared, no result line is
    // written here, and unsubscribe never clears it.
    bool said = true;
    prp_error_enum_t status =
        start ? subscribe(device, paired, type, id, &said) : unsubscribe(device, paired, type, id);
    if (!said) {
        return status;
    }
    log_subscription_result(device, status, client_id,
                            start ? "Client %d successfully subscribed to stream %s"
                                  : "Client %d successfully unsubscribed to stream %s",
                            start ? "Client %d failed to subscribe to stream %s"
                                  : "Client %d failed to unsubscribe to stream %s",
                            string_from_subscription(type, id));
    return status;
}

// UTF-32 to UTF-8, bounded by the text's own size and by out_size - 1 bytes;
// a character that would not fit whole ends the text. Returns the length.
size_t utf8_from_utf32(const void* text, uint64_t text_size, char* out, size_t out_size) {
    size_t length = 0;
    const auto* bytes = static_cast<const uint8_t*>(text);
    // Only whole 4-byte code units are read; trailing bytes of a size that is not a multiple of 4
    // are ignored. A null text yields an empty string of length 0.
    for (uint64_t offset = 0; text != nullptr && offset + 4 <= text_size; offset += 4) {
        uint32_t c;
        // memcpy reads the code unit without assuming the text is 4-byte aligned.
        memcpy(&c, bytes + offset, 4);
        if (c == 0) {
            break;
        }
        // Values above U+10FFFF and surrogates become U+FFFD, which encodes as 3 bytes. For
        // example, 0x110000 is written as EF BF BD.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        uint8_t encoded[4];
        size_t n;
        if (c < 0x80) {
            encoded[0] = static_cast<uint8_t>(c);
            n = 1;
        } else if (c < 0x800) {
            encoded[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
            encoded[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            encoded[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
            encoded[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
            encoded[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            encoded[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
            encoded[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
            encoded[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
            encoded[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            n = 4;
        }
        // One byte is always kept for the terminator. Example: with out_size 4 and the text A,
        // U+00E9, U+1F600, A takes 1 byte and é takes 2, for 3 bytes. The emoji would need 4 more,
        // 7 > 3, so the loop stops and 3 is returned.
        if (length + n > out_size - 1) {
            break;
        }
        memcpy(out + length, encoded, n);
        length += n;
    }
    out[length] = '\0';
    return length;
}

// Steps 8 of the handler; false drops the request and its client.
bool handle_command(device_t* device, pris_handle_t handle, const prp_message_t* request, prp_message_t* response) {
    // Answers a command request in the response message. Every refusal path still returns true, so
    // a response is sent. Only a client that vanished or a failed connect return false, which
    // drops the client.
    const prp_command_request_t& command = request->payload.command_request;
    prp_command_response_t& out = response->payload.command_response;
    response->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    out.command = command.command;
    // A command the device state does not list is refused before the client record is even looked
    // up.
    if (!device_state_command_supported(&device->state, command.command)) {
        out.status = PRP_ERROR_ENUM_NOT_SUPPORTED;
        return true;
    }
    int client_id = 0;
    pris_handle_t paired = PRIS_HANDLE_NONE;
    {
        // The client slot is held only inside this block, to read the record and store the process
        // name. It is released before any command runs.
        scoped_handle_wrapper_t<command_client_t> slot(device->server, handle);
        if (slot.record == nullptr) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Command from client failed, client has disconnected");
            // With no client record, there is nobody to answer. The caller drops the request and
            // destroys the command handle.
            return false;
        }
        client_id = slot.record->client_id;
        paired = slot.record->paired_subscription;
        if (command.command == PRP_COMMAND_ENUM_DEVICE_CONNECT && slot.record->handshake_complete) {
            // A second pairing would leave the first subscription client
            // paired to this one, and its subscriptions with no owner.
            DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
                       "Command client %d is connected already, its repeated connection request is refused", client_id);
            out.status = PRP_ERROR_ENUM_CONNECTION_FAILED;
            return true;
        }
        if (command.command == PRP_COMMAND_ENUM_DEVICE_CONNECT) {
            const auto& connect = command.request.device_connect;
            // The process name is stored on every first connect request, before
            // commands_device_connect runs, so it is kept even if the pairing then fails. Its
            // length excludes the terminator.
            slot.record->process_name_length = utf8_from_utf32(connect.process_name, connect.process_name_size,
                                                               slot.record->process_name,
                                                               sizeof(slot.record->process_name));
        }
    }
    // Commands numbered beyond the last known one are refused even when the device state lists
    // them as supported.
    if (command.command > PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE) {
        out.status = PRP_ERROR_ENUM_NOT_SUPPORTED;
        return true;
    }
    // A request whose payload copy failed is answered ALLOCATION_FAILED here, so no command ever
    // sees a NULL payload with a non-zero size.
    if (request_payload_lost(request)) {
        out.status = PRP_ERROR_ENUM_ALLOCATION_FAILED;
        return true;
    }
    const prp_command_request_union_t& r = command.request;
    prp_command_response_union_t& o = out.response;
    // Any command that falls through the switch without setting a status answers NOT_SUPPORTED.
    prp_error_enum_t status = PRP_ERROR_ENUM_NOT_SUPPORTED;
    switch (command.command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT:
        // On success this writes the paired subscription handle into paired. A false return sends
        // no response, and the caller drops the client.
        if (!commands_device_connect(device, client_id, handle, &paired, &r.device_connect, &o.device_connect,
                                     &status)) {
            return false;
        }
        // The field of use is recorded whenever pairing returns true, whatever status the connect
        // itself reports.
        set_field_of_use(device, handle, r.device_connect.field_of_use);
        break;
    case PRP_COMMAND_ENUM_CUSTOM:
        // The custom id is written both before and after the call. The client always gets back the
        // id it sent, even if commands_custom overwrites that field.
        o.custom.custom_id = r.custom.custom_id;
        status = commands_custom(device, &r.custom, &o.custom);
        o.custom.custom_id = r.custom.custom_id;
        break;
    case PRP_COMMAND_ENUM_STREAM_START:
    case PRP_COMMAND_ENUM_STREAM_STOP:
        // Stream commands echo the requested stream in the response.
        o.value = r.stream;
        status = switch_stream(device, paired, client_id, command.command == PRP_COMMAND_ENUM_STREAM_START,
                               SUBSCRIPTION_TYPE_STREAM, r.stream);
        break;
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START: {
        prp_property_enum_t property = r.property;
        o.property_notifications_start.property = property;
        const char* name = string_from_subscription(SUBSCRIPTION_TYPE_PROPERTY, property);
        // A start for the invalid property succeeds without subscribing, so nothing is logged or
        // cached.
        if (property == PRP_PROPERTY_ENUM_INVALID) {
            status = PRP_ERROR_ENUM_NO_ERROR;
            break;
        }
        bool said = true;
        // Subscriptions belong to the paired subscription client, not to the command client that
        // asked for them.
        status = subscribe(device, paired, SUBSCRIPTION_TYPE_PROPERTY, property, &said);
        if (status != PRP_ERROR_ENUM_NO_ERROR) {
            if (said) {
                DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR, "Client %d failed to subscribe to notification %s",
                           client_id, name);
            }
            // NOT_AVAILABLE on a start says it was made without a value (below);
            // a start the module refused so is a failed operation.
            if (status == PRP_ERROR_ENUM_NOT_AVAILABLE) status = PRP_ERROR_ENUM_OPERATION_FAILED;
            // The subscription failed, so no cached value is looked up and the status goes back as
            // it stands.
            break;
        }
        DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Client %d successfully subscribed to notification %s", client_id,
                   name);
        // Without a value to answer (the platform module holds none: a status
        // its device refused to tell), no stand-in is made up for the client
        // and the subscription stays: NOT_AVAILABLE answers that the start is
        // made with no first value, and the property's next value reaches
        // every subscriber as a notification, a later start's answer too.
        if (!property_cache_get_or_await(&device->property_cache, &o.property_notifications_start)) {
            // NOT_AVAILABLE from here counts as a made start, both in statistics
            // (start_without_value) and for the client.
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Client %d subscribed to notification %s, which has no value yet",
                       client_id, name);
            status = PRP_ERROR_ENUM_NOT_AVAILABLE;
        }
        break;
    }
    case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP:
        o.value = r.property;
        if (r.property == PRP_PROPERTY_ENUM_INVALID) {
            status = PRP_ERROR_ENUM_NO_ERROR;
            break;
        }
        status = unsubscribe(device, paired, SUBSCRIPTION_TYPE_PROPERTY, r.property);
        log_subscription_result(device, status, client_id, "Client %d successfully unsubscribed to notification %s",
                                "Client %d failed to unsubscribe to notification %s",
                                string_from_subscription(SUBSCRIPTION_TYPE_PROPERTY, r.property));
        break;
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_START:
    case PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP: {
        o.value = r.custom_stream_id;
        bool start = command.command == PRP_COMMAND_ENUM_CUSTOM_STREAM_START;
        bool said = true;
        status = start ? subscribe(device, paired, SUBSCRIPTION_TYPE_CUSTOM_STREAM, r.custom_stream_id, &said)
                       : unsubscribe(device, paired, SUBSCRIPTION_TYPE_CUSTOM_STREAM, r.custom_stream_id);
        if (!said) {
            break;
        }
        log_custom_result(device, status, client_id,
                          start ? "Client %d successfully subscribed to custom stream %u"
                                : "Client %d successfully unsubscribed to custom stream %u",
                          start ? "Client %d failed to subscribe to custom stream %u"
                                : "Client %d failed to unsubscribe to custom stream %u",
                          r.custom_stream_id);
        break;
    }
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_START:
    case PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP:
        o.value = r.compound_stream;
        status = switch_stream(device, paired, client_id, command.command == PRP_COMMAND_ENUM_COMPOUND_STREAM_START,
                               SUBSCRIPTION_TYPE_COMPOUND_STREAM, r.compound_stream);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_START:
        // The calibration owner recorded is the paired subscription handle. That handle's
        // departure is what stops it in drop_departed.
        status = commands_calibration_start(device, paired);
        // A client that left while its start ran found no calibration of its
        // own to stop (device_unsubscribe_all): its departure is told again.
        if (status == PRP_ERROR_ENUM_NO_ERROR && !subscriber_connected(device, paired)) {
            device_unsubscribe_all(device, paired);
        }
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_STOP: status = commands_calibration_stop(device); break;
    case PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D:
        status = commands_calibration_collect_data_2d(device, &r.calibration_collect_data_2d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_3D:
        status = commands_calibration_collect_data_3d(device, &r.calibration_collect_data_3d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_2D:
        status = commands_calibration_discard_data_2d(device, &r.calibration_discard_data_2d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_3D:
        status = commands_calibration_discard_data_3d(device, &r.calibration_discard_data_3d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_CLEAR: status = commands_calibration_clear(device); break;
    case PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY: status = commands_calibration_compute_and_apply(device); break;
    case PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE:
        status = commands_calibration_retrieve(device, &o.calibration_retrieve);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY: status = commands_calibration_apply(device, &r.calibration_apply); break;
    case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE:
        status = commands_diagnostic_images_retrieve(device, &o.diagnostic_images_retrieve);
        break;
    case PRP_COMMAND_ENUM_LOGS_RETRIEVE: status = commands_logs_retrieve(device, &o.logs_retrieve); break;
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL_CLEAR:
        status = commands_face_id_enroll_clear(device, &r.face_id_enroll_clear);
        break;
    case PRP_COMMAND_ENUM_FACE_ID_ENROLL:
        status = commands_face_id_enroll(device, &r.face_id_enroll, &o.face_id_enroll);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_PER_EYE_2D:
        status = commands_calibration_collect_data_per_eye_2d(device, &r.calibration_collect_data_per_eye_2d,
                                                              &o.calibration_collect_data_per_eye_2d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_DISCARD_DATA_PER_EYE_2D:
        status = commands_calibration_discard_data_per_eye_2d(device, &r.calibration_discard_data_per_eye_2d);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_COMPUTE_AND_APPLY_PER_EYE:
        status = commands_calibration_compute_and_apply_per_eye(device, &o.calibration_compute_and_apply_per_eye);
        break;
    case PRP_COMMAND_ENUM_FORCE_FRAME_SEQUENCE:
        status = commands_force_frame_sequence(device, &r.force_frame_sequence);
        break;
    case PRP_COMMAND_ENUM_SET_ALGO_BOX_MODE: status = commands_set_algo_box_mode(device, &r.set_algo_box_mode); break;
    // Timestamp requests are answered from the timesync ring by work_timesync_requests. One that
    // reaches this handler is answered INTERNAL.
    case PRP_COMMAND_ENUM_TIMESTAMP_GET: status = PRP_ERROR_ENUM_INTERNAL; break;
    default: status = PRP_ERROR_ENUM_NOT_SUPPORTED; break;
    }
    out.status = status;
    // Statistics count only successful commands, plus notification starts that were made without a
    // first value.
    if (status == PRP_ERROR_ENUM_NO_ERROR || start_without_value(command.command, status)) {
        statistics_log_commands(device->server, handle, &command);
    }
    return true;
}

// ---- Senders -------------------------------------------------------------------

const char* transport_error_text(transport_error_t error) {
    // Per-thread buffer, as in operation_name. The returned text lasts until the same thread
    // formats another error.
    static thread_local char buffer[64];
    return transport_error_name(error, buffer, sizeof(buffer));
}

// Returns every entry an embedded client did not take to the pool. handed[i] true means the client
// now owns that message and releases it itself. A null handed returns them all.
void return_messages(device_t* device, client_message_t* entries, int32_t count, const bool* handed) {
    for (int32_t i = 0; i < count; ++i) {
        if (handed == nullptr || !handed[i]) {
            message_pool_release_client_message(&device->pool, &entries[i]);
        }
    }
    // Freed messages may be what a stranded request was waiting for, so the command thread is
    // woken if one waits.
    device_signal_if_stranded(device);
}

device_embedded_record_t embedded_record(device_t* device, prp_message_t* message) {
    // The record carries the message pointer, the release callback and the device. With these, the
    // embedded client can give the message back to this device's pool.
    return device_embedded_record_t{message, release_embedded_message, device};
}

// Whom a message is for: the subscribers of one stream, custom stream,
// compound stream or property; or, for a loss of custom streams (counted
// together), every custom-stream subscriber. A property notification from
// the ring is bounded: it reaches only the subscriptions made before it was
// written (its sequence). Stream packages are not: a sample queued before a
// start is no stale value. Nor are the sender's own loss notices.
struct audience_t {
    // Subscription kind that must match an entry's type.
    subscription_type_t type;
    subscription_id_t id;
    // When set, the id is ignored and every subscription of the type matches. Only loss notices
    // for custom streams use this.
    bool any_id;
    // When set, only entries whose since is at or below sequence match (in_time).
    bool bounded;
    uint64_t sequence;
};

bool audience_of(const client_message_t& entry, audience_t* out) {
    // Any operation other than the three handled below returns false, and the caller drops the
    // message with a log line.
    const prp_message_t* message = entry.message;
    switch (message->operation) {
    case PRP_OPERATION_ENUM_STREAM_PACKAGE: {
        const prp_stream_package_t& package = message->payload.stream_package;
        *out = package.stream == PRP_STREAM_ENUM_CUSTOM
                   ? audience_t{SUBSCRIPTION_TYPE_CUSTOM_STREAM, package.data.custom.custom_stream_id, false, false, 0}
                   : audience_t{SUBSCRIPTION_TYPE_STREAM, package.stream, false, false, 0};
        return true;
    }
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
        *out = audience_t{SUBSCRIPTION_TYPE_PROPERTY, message->payload.property_notification.property, false, true,
                          entry.sequence};
        return true;
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        *out = audience_t{SUBSCRIPTION_TYPE_COMPOUND_STREAM, message->payload.compound_stream_package.stream, false,
                          false, 0};
        return true;
    default: return false;
    }
}

// Whether an entry of the table may get the message. A notification written
// before the entry was made is older than the value its start answered with:
// the client would hear it after that answer and keep it as the last value.
bool in_time(const subscription_entry_t& entry, const audience_t& audience) {
    // Example: a notification written at sequence 40 reaches an entry made with since 40 or lower,
    // but not one made with since 41.
    return !audience.bounded || entry.since <= audience.sequence;
}

bool reaches(const subscription_entry_t& entry, const audience_t& audience) {
    return entry.type == audience.type && (audience.any_id || entry.id == audience.id) && entry.handle.slot <= 1 &&
           in_time(entry, audience);
}

const char* package_name(const prp_message_t* message) {
    uint32_t word;
    // The first 32 bits of the payload are taken as the property, compound stream or stream id.
    // memcpy reads them without breaking aliasing rules.
    memcpy(&word, &message->payload, sizeof(word));
    switch (message->operation) {
    case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
        return string_from_subscription(SUBSCRIPTION_TYPE_PROPERTY, word);
    case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
        return string_from_subscription(SUBSCRIPTION_TYPE_COMPOUND_STREAM, word);
    default: return string_from_prp_stream_enum(static_cast<prp_stream_enum_t>(word));
    }
}

// Null by default. When set through device_set_subscription_turn_probe, it is called at fixed
// points of a subscription turn.
std::atomic<device_subscription_turn_probe_t> subscription_turn_probe{nullptr};

void probe_turn(device_t* device, device_turn_point_t point) {
    // The pointer is loaded once, so a probe cleared concurrently is never called through a null
    // pointer.
    if (const device_subscription_turn_probe_t probe = subscription_turn_probe.load()) {
        probe(device, point);
    }
}

// Whether the live table still holds the handle's subscription to the
// audience's item, made before the message was written: the turn's snapshot
// may predate a stop and a new start of that subscriber. The caller holds
// the table's mutex and the subscriber's slot. Holding the slot from this
// check to the end of the send keeps the send ahead of any later start's
// answer: subscribe acquires the slot (subscriber_connected) before it
// returns, and the answer is made after it returns.
bool still_subscribed(const device_t* device, pris_handle_t handle, const audience_t& audience) {
    // Searches the live table under the caller's lock, not the turn's snapshot. A stop made after
    // the snapshot is therefore seen here.
    for (uint32_t i = 0; i < device->subscription_count; ++i) {
        const subscription_entry_t& entry = device->subscriptions[i];
        if (pris_handle_equal(entry.handle, handle) && reaches(entry, audience)) {
            return true;
        }
    }
    return false;
}

// Sends to the subscriber whose slot the caller holds; true when the client
// took the data. A failed send ends the client.
bool send_on_slot(device_t* device, scoped_handle_wrapper_t<subscription_client_t>& slot, pris_handle_t handle,
                  const void* data, size_t size) {
    // A send blocks for at most DEVICE_SEND_TIMEOUT_US. It goes to the transport of the
    // subscription channel, addressed by the client id in the held slot.
    transport_error_t result = transport_server_send(device->server->channels[CLIENT_TYPE_SUBSCRIPTION].transport,
                                                     data, size, slot.record->client_id, DEVICE_SEND_TIMEOUT_US);
    if (result == TRANSPORT_ERROR_NO_ERROR) {
        return true;
    }
    DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Connection failed (client %d, reason: %s)", slot.record->client_id,
               transport_error_text(result));
    // The paired command handle is read before destroy_handle, because the record is not used
    // after the handle is destroyed.
    pris_handle_t paired = slot.record->paired_command;
    // Clears the field of use recorded for the paired command client, then ends both halves of the
    // pair and queues the drop of the subscriptions.
    set_field_of_use(device, paired, static_cast<prp_field_of_use_t>(0));
    slot.destroy_handle();
    device_unsubscribe_all(device, handle);
    server_destroy_handle(device->server, paired, CLIENT_TYPE_COMMAND);
    return false;
}

// Sends one package to one subscriber; true when the client took it. A
// bounded notification goes only to a subscription that is still live.
bool send_to_subscriber(device_t* device, const subscription_entry_t& entry, const audience_t& audience,
                        const void* data, size_t size) {
    // The slot stays held from the liveness check through the send. This is the ordering
    // still_subscribed relies on.
    scoped_handle_wrapper_t<subscription_client_t> slot(device->server, entry.handle);
    if (slot.record == nullptr) {
        return false;
    }
    if (audience.bounded) {
        // The table mutex is held only for the check, never across the send.
        sif_mutex_lock(device->subscription_mutex);
        const bool live = still_subscribed(device, entry.handle, audience);
        sif_mutex_unlock(device->subscription_mutex);
        if (!live) {
            return false;
        }
        probe_turn(device, DEVICE_TURN_LIVE_SEND);
    }
    return send_on_slot(device, slot, entry.handle, data, size);
}

// The first subscriber of the audience in the table snapshot that is still
// connected, for an embedded message: one client releases it, a second could
// only see it after the first gave it back.
const subscription_entry_t* embedded_subscriber(device_t* device, const prp_message_t* message,
                                                const audience_t& audience, uint32_t table_count) {
    // Walks the snapshot in order. Every further connected subscriber after the first causes one
    // warning line per message, and none of them gets it.
    const subscription_entry_t* chosen = nullptr;
    for (uint32_t s = 0; s < table_count; ++s) {
        const subscription_entry_t& entry = device->subscription_snapshot[s];
        if (!reaches(entry, audience)) {
            continue;
        }
        scoped_handle_wrapper_t<subscription_client_t> slot(device->server, entry.handle);
        // A subscriber whose handle can no longer be acquired is skipped. A later connected one
        // can then be chosen.
        if (slot.record == nullptr) {
            continue;
        }
        if (chosen == nullptr) {
            chosen = &entry;
            continue;
        }
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Embedded streams (%s) only supports 1 subscriber, dropping package",
                   package_name(message));
    }
    return chosen;
}

// Sends one message to its audience in the table snapshot: serialised once
// for every subscriber in service mode, as a record to the first one in
// embedded mode. True when an embedded client took the message (it gives the
// message back itself).
bool deliver(device_t* device, prp_message_t* message, const audience_t& audience, uint32_t table_count) {
    // Embedded mode (the pris instance is not threaded) hands over a pointer record instead of
    // serialised bytes.
    if (!device->pris->threaded) {
        const subscription_entry_t* entry = embedded_subscriber(device, message, audience, table_count);
        if (entry == nullptr) {
            return false;
        }
        const device_embedded_record_t record = embedded_record(device, message);
        // True only when the send succeeded. From then on the client owns the message.
        return send_to_subscriber(device, *entry, audience, &record, sizeof record);
    }
    size_t size = 0;
    // The message is serialised once into the subscription channel's outgoing buffer. That same
    // buffer is sent to every matching subscriber.
    if (!server_serialize(device->server, CLIENT_TYPE_SUBSCRIPTION, message, device->pris->prp_logging, &size)) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Failed to serialize stream package (%s), dropping it",
                   package_name(message));
        return false;
    }
    const void* data = device->server->channels[CLIENT_TYPE_SUBSCRIPTION].outgoing;
    for (uint32_t s = 0; s < table_count; ++s) {
        const subscription_entry_t& entry = device->subscription_snapshot[s];
        if (reaches(entry, audience)) {
            send_to_subscriber(device, entry, audience, data, size);
        }
    }
    // In service mode the bytes were copied out, so the message always stays with the caller to
    // release, whatever the sends did.
    return false;
}

// Checks the turn's snapshot only, without the mutex or slots. It decides whether a loss notice is
// worth a pool message.
bool has_audience(const device_t* device, const audience_t& audience, uint32_t table_count) {
    for (uint32_t s = 0; s < table_count; ++s) {
        if (reaches(device->subscription_snapshot[s], audience)) {
            return true;
        }
    }
    return false;
}

// The inverse of device_loss_index.
audience_t audience_of_loss(int index) {
    // Index layout follows device_loss_index: stream keys first (custom streams share the key at
    // PRP_STREAM_ENUM_CUSTOM), then compound streams, then properties. For example, if
    // DEVICE_LOSS_STREAMS were 10 and DEVICE_LOSS_COMPOUND_STREAMS 3, index 14 would map back to
    // property 1.
    if (index == PRP_STREAM_ENUM_CUSTOM) {
        return audience_t{SUBSCRIPTION_TYPE_CUSTOM_STREAM, 0, true, false, 0};
    }
    if (index < DEVICE_LOSS_STREAMS) {
        return audience_t{SUBSCRIPTION_TYPE_STREAM, static_cast<subscription_id_t>(index), false, false, 0};
    }
    index -= DEVICE_LOSS_STREAMS;
    if (index < DEVICE_LOSS_COMPOUND_STREAMS) {
        return audience_t{SUBSCRIPTION_TYPE_COMPOUND_STREAM, static_cast<subscription_id_t>(index), false, false, 0};
    }
    return audience_t{SUBSCRIPTION_TYPE_PROPERTY, static_cast<subscription_id_t>(index - DEVICE_LOSS_COMPOUND_STREAMS),
                      false, false, 0};
}

// One line per key with drops since the last turn, and one notice to that
// key's subscribers. A notice takes a message as a fill does, leaving the
// reserve to responses; one that finds none waits, with its count, for the
// next turn.
void report_losses(device_t* device, uint32_t table_count) {
    for (int index = 0; index < DEVICE_LOSS_KEYS; ++index) {
        // The counters only grow, so the difference from reported is the number of drops since the
        // last report. Example: dropped 12 and reported 9 gives a notice of 3 drops.
        const uint64_t dropped = __atomic_load_n(&device->dropped[index], __ATOMIC_RELAXED);
        if (dropped == device->reported[index]) {
            continue;
        }
        const audience_t audience = audience_of_loss(index);
        const bool stream = audience.type != SUBSCRIPTION_TYPE_PROPERTY;
        // The text is sized like the warnings value, so the memcpy below fills that field exactly.
        char text[sizeof(prp_property_warnings_t::value)];
        pris_format_loss_notice(text, sizeof text, dropped - device->reported[index], stream ? "stream" : "notification",
                                audience.any_id ? string_from_prp_stream_enum(PRP_STREAM_ENUM_CUSTOM)
                                                : string_from_subscription(audience.type, audience.id));
        if (has_audience(device, audience, table_count)) {
            client_message_t notice{};
            if (!message_pool_acquire_fill_message(&device->pool, &notice)) {
                // Without a fill message, this key and all later ones keep their reported counts.
                // Their drops are told, summed, on a later turn.
                return;
            }
            notice.message->operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
            notice.message->payload.property_notification.property = PRP_PROPERTY_ENUM_WARNINGS;
            memcpy(notice.message->payload.property_notification.value.warnings.value, text, sizeof text);
            // A notice the embedded client took is released by that client. Otherwise it goes back
            // to the pool here.
            if (!deliver(device, notice.message, audience, table_count)) {
                message_pool_release_client_message(&device->pool, &notice);
            }
        }
        // The log line and the new reported count happen even when the key has no subscribers, so
        // the drops are not told again.
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "%s", text);
        device->reported[index] = dropped;
    }
}

// The records of a pass bound for one embedded subscriber, sent in one
// piece: a run of messages to the same client costs one send, and its
// client one read. A local stream socket takes a send this small whole or
// not at all, so a failed send leaves every record of the batch with the
// service.
struct embedded_batch_t {
    // The one subscriber every record in the batch is addressed to.
    pris_handle_t handle;
    int32_t count;
    // Sized for a whole pass. A pass reads at most DEVICE_SEND_BATCH entries, so the batch cannot
    // overflow.
    device_embedded_record_t records[DEVICE_SEND_BATCH];
    int32_t places[DEVICE_SEND_BATCH];  // each record's message among the pass's entries
    audience_t audiences[DEVICE_SEND_BATCH];
};

// Drops from the batch the bounded notifications whose subscription is no
// longer live (still_subscribed); the caller holds the subscriber's slot.
// True when a bounded one is kept.
bool keep_live_records(device_t* device, embedded_batch_t* batch) {
    // Compacts the batch in place. kept never exceeds i, so each record is copied from a slot
    // already read.
    int32_t kept = 0;
    bool bounded = false;
    sif_mutex_lock(device->subscription_mutex);
    for (int32_t i = 0; i < batch->count; ++i) {
        // Unbounded records, such as stream packages, are always kept. Only bounded notifications
        // are checked against the live table.
        if (batch->audiences[i].bounded && !still_subscribed(device, batch->handle, batch->audiences[i])) {
            continue;
        }
        batch->records[kept] = batch->records[i];
        batch->places[kept] = batch->places[i];
        batch->audiences[kept] = batch->audiences[i];
        bounded = bounded || batch->audiences[i].bounded;
        ++kept;
    }
    sif_mutex_unlock(device->subscription_mutex);
    batch->count = kept;
    return bounded;
}

// What is not sent stays unhanded: the turn returns it to the pool.
void send_batch(device_t* device, embedded_batch_t* batch, bool* handed) {
    // An empty batch is a no-op. This lets the pass call it once more at the end without checking.
    if (batch->count == 0) return;
    scoped_handle_wrapper_t<subscription_client_t> slot(device->server, batch->handle);
    // Liveness is checked only while the slot is held. The probe fires only when a bounded record
    // survives.
    if (slot.record != nullptr && keep_live_records(device, batch)) probe_turn(device, DEVICE_TURN_LIVE_SEND);
    if (slot.record != nullptr && batch->count > 0) {
        const bool sent = send_on_slot(device, slot, batch->handle, batch->records,
                                       static_cast<size_t>(batch->count) * sizeof(device_embedded_record_t));
        // One send result marks every record at once. A failed send leaves all of them unhanded,
        // to be returned to the pool.
        for (int32_t i = 0; i < batch->count; ++i) handed[batch->places[i]] = sent;
    }
    // The batch is emptied even when the slot was gone, so its records fall back to the pool via
    // handed false.
    batch->count = 0;
}

}  // namespace

// Maps a subscription to its drop-counter key. Out-of-range ids give -1. All custom streams share
// the single key at PRP_STREAM_ENUM_CUSTOM.
int device_loss_index(subscription_type_t type, subscription_id_t id) {
    switch (type) {
    case SUBSCRIPTION_TYPE_STREAM: return id < PRP_STREAMCOUNT ? static_cast<int>(id) : -1;
    case SUBSCRIPTION_TYPE_CUSTOM_STREAM: return PRP_STREAM_ENUM_CUSTOM;
    case SUBSCRIPTION_TYPE_COMPOUND_STREAM:
        return id < PRP_COMPOUNDSTREAMCOUNT ? DEVICE_LOSS_STREAMS + static_cast<int>(id) : -1;
    case SUBSCRIPTION_TYPE_PROPERTY:
        return id < PRP_PROPERTYCOUNT ? DEVICE_LOSS_STREAMS + DEVICE_LOSS_COMPOUND_STREAMS + static_cast<int>(id) : -1;
    }
    return -1;
}

void device_count_dropped(device_t* device, subscription_type_t type, subscription_id_t id) {
    const int index = device_loss_index(type, id);
    // The index is computed before the null check, but it is used only after both checks pass.
    if (device == nullptr || index < 0) {
        return;
    }
    // A relaxed increment is enough for a counter read by report_losses. The subscription sender
    // is woken so the loss is reported even when no package follows.
    __atomic_add_fetch(&device->dropped[index], 1, __ATOMIC_RELAXED);
    if (device->pris != nullptr) {
        device_signal(device->pris->subscription_sender.send_event);
    }
}

uint64_t device_dropped_packages(const device_t* device, subscription_type_t type, subscription_id_t id) {
    const int index = device_loss_index(type, id);
    // Returns 0 for a null device or an unmapped subscription.
    return device == nullptr || index < 0 ? 0 : __atomic_load_n(&device->dropped[index], __ATOMIC_RELAXED);
}

void device_drop_command_pair(device_t* device, scoped_handle_wrapper_t<command_client_t>& slot) {
    // The paired handle is read before the command handle is destroyed, because the record is not
    // used afterwards.
    const pris_handle_t paired = slot.record->paired_subscription;
    slot.destroy_handle();
    server_destroy_handle(device->server, paired, CLIENT_TYPE_SUBSCRIPTION);
    device_unsubscribe_all(device, paired);
}

// Called by the platform module once per frequency value. Values beyond PRP_ENUMERATION_CAPACITY,
// or any value when count is negative, are dropped silently.
void enumeration_receiver_advanced_gaze_output_frequency(float frequency, void* response_payload) {
    auto* out = static_cast<prp_property_enumeration_response_t*>(response_payload);
    out->property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    if (out->count < 0 || out->count >= PRP_ENUMERATION_CAPACITY) {
        return;
    }
    // count advances only on a stored value, so it ends at the number of values kept.
    out->values[out->count++].advanced_gaze_output_frequency = frequency;
}

bool device_message_handler(const prp_message_t* request, device_t* device, pris_handle_t command_handle,
                            prp_message_t* response) {
    if (request == nullptr) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR, "Invalid message message");
        return false;
    }
    if (response == nullptr) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR, "Invalid response parameter");
        return false;
    }
    // The transaction id is copied first, so every response, including the invalid-operation
    // answers, matches its request.
    response->transaction_id = request->transaction_id;
    {
        scoped_handle_wrapper_t<command_client_t> slot(device->server, command_handle);
        if (slot.record == nullptr) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO,
                       "Failed to acquire handle to client, possibly due to disconnect. Dropping message and cleaning "
                       "up connection.");
            // The handle is destroyed here as well, because the client could not be looked up. A
            // false return then makes the caller drop the request.
            server_destroy_handle(device->server, command_handle, CLIENT_TYPE_COMMAND);
            return false;
        }
        bool connect = request->operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                       request->payload.command_request.command == PRP_COMMAND_ENUM_DEVICE_CONNECT;
        // Until the handshake completes, only a device-connect command is processed. Anything else
        // is answered without touching the device.
        if (!slot.record->handshake_complete && !connect) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Received message with op %s from client %d before finalizing handshake",
                       operation_name(request->operation), slot.record->client_id);
            response->operation = PRP_OPERATION_ENUM_INVALID_OPERATION;
            // The error code travels in the property field of the invalid-operation payload, as an
            // enum cast.
            response->payload.invalid_operation.property = static_cast<prp_property_enum_t>(PRP_ERROR_ENUM_OPERATION_FAILED);
            return true;
        }
    }
    switch (request->operation) {
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST: handle_property_set(device, command_handle, request, response); return true;
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST: handle_property_get(device, command_handle, request, response); return true;
    case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST:
        handle_property_enumeration(device, command_handle, request, response);
        return true;
    case PRP_OPERATION_ENUM_COMMAND_REQUEST: return handle_command(device, command_handle, request, response);
    default: {
        // The client id is looked up again only for the log line. A vanished client logs -1.
        int client_id = -1;
        {
            scoped_handle_wrapper_t<command_client_t> slot(device->server, command_handle);
            client_id = slot.record != nullptr ? slot.record->client_id : -1;
        }
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Unexpected incoming packet from client_id %d with op %s", client_id,
                   operation_name(request->operation));
        response->operation = PRP_OPERATION_ENUM_INVALID_OPERATION;
        response->payload.invalid_operation.property = static_cast<prp_property_enum_t>(PRP_ERROR_ENUM_UNKNOWN_OPERATION);
        return true;
    }
    }
}

namespace {

// What a departed subscriber leaves to the command thread: the platform
// module's unsubscriptions and the stop of a calibration it owns.
void drop_departed(device_t* device, pris_handle_t handle) {
    // Runs on the command thread. The module unsubscriptions for the departed handle come first,
    // then the calibration it owns is ended.
    unsubscribe_all(device, handle);
    bool calibrating = false;
    bool owner = false;
    sif_mutex_lock(device->calibration_mutex);
    // Ownership and progress are read and cleared under the calibration mutex, so only one
    // departure sees itself as owner.
    if (pris_handle_equal(device->calibration_owner, handle)) {
        owner = true;
        calibrating = device->calibration_in_progress;
        device->calibration_owner = PRIS_HANDLE_NONE;
        device->calibration_in_progress = false;
    }
    sif_mutex_unlock(device->calibration_mutex);
    // The module stop is called outside the mutex, and only when the departed handle owned a
    // calibration still in progress.
    if (owner && calibrating) {
        platmod_command_calibration_stop(platmod_of(device), handle_of(device));
    }
    // Timestamp requests are drained after each departure, as after each command.
    work_timesync_requests(device);
}

}  // namespace

void device_process_commands(device_t* device) {
    // Stranded requests are decoded before the ring is read, so a request that waited for a pool
    // message is queued again first.
    device_decode_stranded_requests(device);
    work_timesync_requests(device);
    client_message_t request;
    while (circular_buffer_read(&device->command_request_ring, &request)) {
        client_message_t response{};
        // A request is answered only when a response message can be taken. Otherwise the request
        // is released and the loop stops, leaving later requests in the ring.
        if (!message_pool_acquire_client_message(&device->pool, &response)) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Failed to allocate message (command_response) from message pool");
            message_pool_release_client_message(&device->pool, &request);
            break;
        }
        if (device_message_handler(request.message, device, request.handle, response.message)) {
            // Releasing the request clears its handle: the response takes it first.
            response.handle = request.handle;
            // The request message goes back to the pool before the response is queued. The
            // response keeps the client handle.
            message_pool_release_client_message(&device->pool, &request);
            circular_buffer_write(&device->command_response_ring, &response);
            device_signal(device->pris->command_sender.send_event);
        } else {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
                       "Error occured while executing command request with op %s. Dropping request and disconnecting "
                       "client",
                       operation_name(request.message->operation));
            // server_destroy_handle returns the handle whose subscriptions are to be dropped. That
            // handle goes straight to device_unsubscribe_all.
            device_unsubscribe_all(device, server_destroy_handle(device->server, request.handle, CLIENT_TYPE_COMMAND));
            message_pool_release_client_message(&device->pool, &request);
            message_pool_release_client_message(&device->pool, &response);
        }
        work_timesync_requests(device);
    }
    client_message_t invalid;
    // Handles the server marked invalid are processed as departures, after all queued commands.
    while (circular_buffer_read(&device->invalid_handle_ring, &invalid)) {
        drop_departed(device, invalid.handle);
    }
    // The exchange reads and clears the flag in one step, so a departure flagged during the drop
    // is seen on the next call.
    if (std::atomic_ref<bool>(device->departures_pending).exchange(false, std::memory_order_acq_rel)) {
        drop_departed(device, DEVICE_DEPARTED_SUBSCRIBERS);
    }
}

int device_command_processing_thread_proc(sif_thread*, const char*, void* user_data) {
    auto* device = static_cast<device_t*>(user_data);
    DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Command processing thread started");
    // A zero-timeout check of the stop event. It returns non-zero while stop is not set, so stop
    // is tested once per wake before waiting again.
    while (sif_simp_event_timedwait(device->stop_event, 0, 0) != 0) {
        sif_simp_event_wait(device->command_event, 0);
        device_process_commands(device);
    }
    DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Command processing thread shutting down");
    return 0;
}

// Sends up to DEVICE_SEND_BATCH queued command responses. A client whose response cannot be sent
// loses both its command and subscription halves.
void device_serialize_and_send_command_responses(device_t* device) {
    client_message_t entries[DEVICE_SEND_BATCH];
    // All flags start false, so any response not taken by an embedded client returns to the pool.
    bool handed[DEVICE_SEND_BATCH] = {};
    int32_t count = circular_buffer_read_multiple(&device->command_response_ring, entries, DEVICE_SEND_BATCH);
    bool embedded = !device->pris->threaded;
    server_channel_t& channel = device->server->channels[CLIENT_TYPE_COMMAND];
    for (int32_t i = 0; i < count; ++i) {
        prp_message_t* response = entries[i].message;
        scoped_handle_wrapper_t<command_client_t> slot(device->server, entries[i].handle);
        if (slot.record == nullptr) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO,
                       "Failed to acquire command client handle, dropping response package (%s) with transaction id %d",
                       operation_name(response->operation), static_cast<int>(response->transaction_id));
            // The client is gone, so its response is only returned to the pool at the end.
            continue;
        }
        transport_error_t result;
        if (embedded) {
            device_embedded_record_t record = embedded_record(device, response);
            result = transport_server_send(channel.transport, &record, sizeof(record), slot.record->client_id,
                                           DEVICE_SEND_TIMEOUT_US);
            // Only a successful send hands the message to the embedded client.
            handed[i] = result == TRANSPORT_ERROR_NO_ERROR;
        } else {
            size_t size = 0;
            if (!server_serialize(device->server, CLIENT_TYPE_COMMAND, response, slot.record->logging, &size)) {
                DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
                           "Failed to serialize response to request to client %d with op %s. Dropping request and "
                           "disconnecting client",
                           slot.record->client_id, operation_name(response->operation));
                // A serialise failure drops the whole pair. The response is returned to the pool
                // with the rest.
                device_drop_command_pair(device, slot);
                continue;
            }
            result = transport_server_send(channel.transport, channel.outgoing, size, slot.record->client_id,
                                           DEVICE_SEND_TIMEOUT_US);
        }
        // Reached by both modes. A failed send also drops the pair.
        if (result != TRANSPORT_ERROR_NO_ERROR) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Connection to client %d failed while trying to send response with op %s",
                       slot.record->client_id, operation_name(response->operation));
            device_drop_command_pair(device, slot);
        }
    }
    return_messages(device, entries, count, handed);
}

// Like the command sender, but always serialised. A failure destroys only the timesync client's
// handle.
void device_serialize_and_send_timesync_responses(device_t* device) {
    client_message_t entries[DEVICE_SEND_BATCH];
    int32_t count = circular_buffer_read_multiple(&device->timesync_response_ring, entries, DEVICE_SEND_BATCH);
    server_channel_t& channel = device->server->channels[CLIENT_TYPE_TIMESYNC];
    for (int32_t i = 0; i < count; ++i) {
        prp_message_t* response = entries[i].message;
        scoped_handle_wrapper_t<timesync_client_t> slot(device->server, entries[i].handle);
        if (slot.record == nullptr) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO,
                       "Failed to acquire timesync client handle, dropping response package (%s) with transaction id %d",
                       operation_name(response->operation), static_cast<int>(response->transaction_id));
            continue;
        }
        size_t size = 0;
        bool failed = false;
        if (!server_serialize(device->server, CLIENT_TYPE_TIMESYNC, response, slot.record->logging, &size)) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING,
                       "Failed to serialize response to request to client %d with op %s. Dropping request and "
                       "disconnecting client",
                       slot.record->client_id, operation_name(response->operation));
            failed = true;
        } else if (transport_server_send(channel.transport, channel.outgoing, size, slot.record->client_id,
                                         DEVICE_SEND_TIMEOUT_US) != TRANSPORT_ERROR_NO_ERROR) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO,
                       "Connection to timesync client %d failed while trying to send timesync response",
                       slot.record->client_id);
            failed = true;
        }
        if (failed) {
            slot.destroy_handle();
        }
    }
    // Timesync responses are always copied out, so every message goes back to the pool.
    return_messages(device, entries, count, nullptr);
}

void device_set_subscription_turn_probe(device_subscription_turn_probe_t probe) {
    subscription_turn_probe.store(probe);
}

void device_serialize_and_send_subscriptions(device_t* device) {
    // The ring is read before the table is copied: a subscription made after
    // the read has a since above the sequence of every notification read,
    // none of which is for it (in_time), and one made before the read is in
    // the copy unless it has gone again (still_subscribed). Copied first, a
    // start made between the copy and the read would miss the changes after
    // it that the read takes, with nothing to correct its answer.
    client_message_t entries[DEVICE_SEND_BATCH];
    bool handed[DEVICE_SEND_BATCH] = {};
    // The ring is read first, for the reason given above.
    int32_t count = circular_buffer_read_multiple(&device->subscription_ring, entries, DEVICE_SEND_BATCH);

    // Marks the point between the ring read and the table copy.
    probe_turn(device, DEVICE_TURN_READ);
    sif_mutex_lock(device->subscription_mutex);
    // The snapshot is copied under the mutex. Sends then run without it, except for the short
    // liveness checks.
    uint32_t table_count = device->subscription_count;
    memcpy(device->subscription_snapshot, device->subscriptions, table_count * sizeof(subscription_entry_t));
    sif_mutex_unlock(device->subscription_mutex);

    const bool embedded = !device->pris->threaded;
    embedded_batch_t batch;
    batch.count = 0;
    for (int32_t i = 0; i < count; ++i) {
        prp_message_t* message = entries[i].message;
        audience_t audience;
        // Messages with no subscription audience are dropped here and returned to the pool at the
        // end.
        if (!audience_of(entries[i], &audience)) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Non-subscription package in subscription buffer (%s), dropping it",
                       package_name(message));
            continue;
        }
        if (!embedded) {
            // In service mode deliver never hands a message over, so handed stays false and every
            // message is returned.
            deliver(device, message, audience, table_count);
            continue;
        }
        // A run of records for one client goes out as one send.
        const subscription_entry_t* entry = embedded_subscriber(device, message, audience, table_count);
        // No connected subscriber means the message is not batched and is returned to the pool.
        if (entry == nullptr) {
            continue;
        }
        // A change of subscriber flushes the batch. Runs addressed to one client go out as one
        // send, in ring order.
        if (batch.count > 0 && !pris_handle_equal(batch.handle, entry->handle)) {
            send_batch(device, &batch, handed);
        }
        batch.handle = entry->handle;
        batch.records[batch.count] = embedded_record(device, message);
        // Remembers which pass entry each record came from, so send_batch can set handed.
        batch.places[batch.count] = i;
        batch.audiences[batch.count++] = audience;
    }
    // Flushes the last run before the messages are returned.
    send_batch(device, &batch, handed);
    // The messages are returned before losses are reported, so fills released this turn can carry
    // the notices.
    return_messages(device, entries, count, handed);
    // With the messages of this turn back in the pool.
    report_losses(device, table_count);
    // The send thread waits for a signal, and the writes behind what is
    // left may all have come before this turn: it takes the rest without one.
    if (circular_buffer_count(&device->subscription_ring) > 0) {
        // Entries written during this turn may not signal again. Re-signalling here makes the
        // sender take them on its next pass.
        device_signal(device->pris->subscription_sender.send_event);
    }
}
