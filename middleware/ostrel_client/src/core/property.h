// Request dispatch: the operations behind the entry points that check the
// callback rule and the device's support, take the device's locks, call the
// PRP client and convert its result; the support tests and the conversion
// tables.
#pragma once

#include "internal_device.h"

struct platmod_t;

// The dispatchers' one form of a stream callback: the typed public ones are
// stored as this and called with their record.
typedef void (*qarel_stream_callback_t)(const void* record, void* user_data);
// Property subscribers' callbacks differ per property; they are stored as
// device_callback_t and called with the arguments of their property.
using qarel_property_callback_t = device_callback_t;
using qarel_property_value_receiver_t = void (*)(const prp_property_union_t* value, void* user_data);
using qarel_command_response_receiver_t = void (*)(const prp_command_response_union_t* response, void* user_data);
using qarel_legacy_qtp_platmod_function_t = qarel_error_t (*)(platmod_t* platmod, void* user_data);


constexpr uint32_t PRP_STREAM_NONE = 0;
constexpr uint32_t PRP_COMPOUND_STREAM_NONE = 0;
constexpr int32_t LEGACY_STREAM_NONE = -1;

qarel_error_t qarel_error_from_prp_error_enum(prp_error_enum_t error);
qarel_error_t qarel_property_map_error(qarel_error_t error);
// PRP_STREAM_NONE / PRP_COMPOUND_STREAM_NONE when the stream has no such id.
prp_stream_enum_t prp_stream_enum_from_stream(qarel_stream_t stream);
prp_compound_stream_enum_t prp_compound_stream_enum_from_stream(qarel_stream_t stream);
prp_stream_enum_t prp_stream_enum_from_internal_stream(qarel_internal_stream_t stream);
// The legacy stream the embedded route asks its module about; LEGACY_STREAM_NONE when none.
int32_t legacy_stream_from_stream(qarel_stream_t stream);

qarel_error_t qarel_property_get(qarel_device_t* device, prp_property_enum_t property,
                                 qarel_property_value_receiver_t receiver, void* user_data);
qarel_error_t qarel_property_set(qarel_device_t* device, prp_property_enum_t property,
                                 const prp_property_union_t* value);
qarel_error_t qarel_stream_subscribe(qarel_device_t* device, qarel_stream_t stream, qarel_stream_callback_t callback,
                                     void* user_data);
qarel_error_t qarel_stream_unsubscribe(qarel_device_t* device, qarel_stream_t stream);
qarel_error_t qarel_internal_stream_subscribe(qarel_device_t* device, qarel_internal_stream_t stream,
                                              qarel_stream_callback_t callback, void* user_data);
qarel_error_t qarel_internal_stream_unsubscribe(qarel_device_t* device, qarel_internal_stream_t stream);
qarel_error_t qarel_compound_stream_subscribe(qarel_device_t* device, qarel_stream_t stream,
                                              qarel_stream_callback_t callback, void* user_data);
qarel_error_t qarel_compound_stream_unsubscribe(qarel_device_t* device, qarel_stream_t stream);
// Before a requester's callback is in place, under the API mutex: from then
// on a processing step may hand it what the link holds, so a property the
// requester has not started drops for it from here on what was sent before.
void qarel_property_notification_prepare(qarel_device_t* device, prp_property_enum_t property, bool for_subscriber);
qarel_error_t qarel_property_notification_start(qarel_device_t* device, prp_property_enum_t property,
                                                bool for_subscriber, bool no_initial_value);
qarel_error_t qarel_property_notification_stop(qarel_device_t* device, prp_property_enum_t property,
                                               bool for_subscriber);
qarel_error_t qarel_property_subscribe(qarel_device_t* device, prp_property_enum_t property,
                                       qarel_property_callback_t callback, void* user_data);
qarel_error_t qarel_property_unsubscribe(qarel_device_t* device, prp_property_enum_t property);
qarel_error_t qarel_command(qarel_device_t* device, prp_command_enum_t command, const prp_command_request_union_t* request,
                            qarel_command_response_receiver_t receiver, void* user_data);
qarel_error_t qarel_perform_with_legacy_qtp_platmod(qarel_device_t* device, qarel_legacy_qtp_platmod_function_t function,
                                                    void* user_data);

namespace qarel_core {

// What a start's answer makes of the subscription that sent it. Asked right
// after the start, on the thread that sent it; held_lost is the client's
// mark of a lost link, read before the start went.
struct start_answer_t {
    // Kept: made, or met by a lost link and left to the next reconnect.
    bool recorded;
    // Recorded but never made: sent while the client held its link lost
    // (held_lost), answered with a lost link, or answered as made on the
    // embedded route while the module held its device's link lost
    // (embedded_start_met_lost_link), also when no pump step has told the
    // client of the loss yet. A start the device made just before its link
    // went counts so too, which is no loss: the reconnect starts it again
    // either way, and only a refusal then tells the two apart.
    bool unmade;
    // What the subscribe answers: 0 for a start made, 5 for one met by a
    // lost link (recorded), else the failure, nothing recorded. "Already
    // subscribed" is made: a start is sent only for what the connection
    // holds none of, so the service holds one that an earlier request left
    // unanswered made or kept. A start the service left unanswered past the
    // client's deadline while the link stood is 6 (timed out) and not
    // recorded: no reconnect comes to make it, so the owner asks again.
    qarel_error_t error;
};
start_answer_t start_answer(const qarel_device_t* device, bool held_lost, prp_error_enum_t result);
// A stop's answer: "not subscribed" is no failure of the stop of a start that
// was never made; anything else converted. Such a stop is still sent: the
// service holds nothing of a start it answered with a lost link, but keeps
// one it answered as made (a gaze start the embedded module took on its
// device's lost link), which a later subscribe would find "already
// subscribed"; the module's stop of it on that link answers 0.
qarel_error_t stop_result(prp_error_enum_t result, bool unmade);

// Gives up one requester's start of the property without a word to the
// service: its flag, its unmade mark and its pending first value.
void qarel_property_notification_forget(qarel_device_t* device, prp_property_enum_t property, bool for_subscriber);
// Ends the notification subscriber, as a subscribe that failed undoes itself:
// its callback is marked ended (the module's goes, on the embedded route),
// every property it holds is stopped, those from sent_below on only
// forgotten (a restart that ends it has not sent their starts on the new
// link yet), and none waits any more. Takes no callback mutex, so a
// reconnect may call it.
void qarel_notifications_end(qarel_device_t* device, uint32_t sent_below);
// A property of a notification subscriber that keeps what it could start,
// whose start the device answered with `result` while its link stood: left
// waiting (see qarel_device_t::notification_waiting), or, answered "not
// supported", left out of the subscription. Said once in the log, naming
// the function that met the answer.
void qarel_notification_refused(qarel_device_t* device, prp_property_enum_t property, qarel_error_t result,
                                const char* function);
// Held by every call that changes a subscription, for its length: the API
// mutex, which keeps a subscription's check and change together and a
// reconnect out, taken with the slots a reconnect marked ended emptied
// under the callback mutex. A reconnect takes no callback mutex and only
// marks what it ends (see qarel_device_t::streams_ended); with the marks
// settled here, no subscription change meets an ended slot as taken.
class subscription_change {
public:
    explicit subscription_change(qarel_device_t* device);
    subscription_change(const subscription_change&) = delete;
    subscription_change& operator=(const subscription_change&) = delete;

private:
    held api_;
};
// Removes the custom stream entry at `at` under the callback mutex; the last
// entry fills the gap.
void custom_stream_remove(qarel_device_t* device, uint32_t at);

// The device operations behind the stream dispatchers, under a subscription_change.
qarel_error_t device_stream_subscribe(qarel_device_t* device, prp_stream_enum_t stream, qarel_stream_callback_t callback,
                                      void* user_data);
qarel_error_t device_stream_unsubscribe(qarel_device_t* device, prp_stream_enum_t stream);
qarel_error_t device_compound_stream_subscribe(qarel_device_t* device, prp_compound_stream_enum_t stream,
                                               qarel_stream_callback_t callback, void* user_data);
qarel_error_t device_compound_stream_unsubscribe(qarel_device_t* device, prp_compound_stream_enum_t stream);

// The compound-stream dispatchers' steps under a subscription_change
// (support, id, the device operation, a report line for a failure), for a
// caller that has checked the callback and the callback rule and chose its
// path under the API mutex that change holds.
qarel_error_t compound_stream_subscribe_held(qarel_device_t* device, qarel_stream_t stream,
                                             qarel_stream_callback_t callback, void* user_data);
qarel_error_t compound_stream_unsubscribe_held(qarel_device_t* device, qarel_stream_t stream);

bool supports_stream(const qarel_device_t* device, qarel_stream_t stream);
bool supports_internal_stream(const qarel_device_t* device, qarel_internal_stream_t stream);
bool supports_compound_stream_internal(const qarel_device_t* device, prp_compound_stream_enum_t stream);
// The compound record of that kind lists the stream.
bool compound_lists_stream(const qarel_device_t* device, prp_compound_stream_enum_t kind, prp_stream_enum_t stream);

// 8.105: the pump (internal_device_callbacks.cpp).
constexpr int64_t WAIT_FOR_CALLBACKS_TIMEOUT_US = 100'000;
// 0 when data may be there (or the wait ended otherwise), 1 on time-out.
int wait_for_callbacks(int32_t count, qarel_device_t* const* devices, int64_t timeout_us, const qarel_api_t* api);
device_error_t process_callbacks(qarel_device_t* device);
void clear_callback_buffers(qarel_device_t* device);
void receive_stream_prp(prp_stream_enum_t stream, const prp_stream_union_t* data, void* device);
void receive_compound_stream_prp(prp_compound_stream_enum_t stream, const prp_compound_stream_union_t* data,
                                 void* device);
void receive_notification_prp(const prp_property_notification_t* notification, void* device);
void receive_notification_prp(const prp_property_notification_t* notification, bool for_subscriber,
                              bool for_notification, qarel_device_t* device);
// What a property notification becomes; false for a property without a type.
bool qarel_notification_from_prp(prp_property_enum_t property, const prp_property_union_t* value,
                                 qarel_notification_t* out);
bool qarel_notification_is_implemented_as_property(prp_property_enum_t property);
// A notification start the service made without a first value to answer
// (NOT_AVAILABLE: it holds none, such as a status its legacy device would
// not tell; ALREADY_SUBSCRIBED: this connection holds the property started
// already, by a start whose answer never came): the start stands, nothing
// is handed, and the property's next value comes as a live notification.
constexpr bool started_without_value(prp_error_enum_t result) {
    return result == PRP_ERROR_ENUM_NOT_AVAILABLE || result == PRP_ERROR_ENUM_ALREADY_SUBSCRIBED;
}
// Adds a started notification's first value for one requester; ticket is
// the buffer's, taken before the start was sent. False when a live
// notification made the value stale.
bool add_initial_value(qarel_device_t* device, prp_property_enum_t property, const prp_property_union_t* value,
                       bool for_subscriber, uint32_t ticket);
// Ends the hold a start put on the property's live notifications; a start
// that got no value (value_missing) has the last one held back as its
// requester's first.
void end_initial_value_hold(qarel_device_t* device, prp_property_enum_t property, bool value_missing,
                            bool for_subscriber);

// Runs on the requesting thread where a start's first value leaves its
// answer: before it is buffered (buffered false) and after. Lets tests hold a
// start there while the pump and the service move; not part of the
// library's interface.
using initial_value_probe_t = void (*)(qarel_device_t* device, prp_property_enum_t property, bool buffered);
void set_initial_value_probe(initial_value_probe_t probe);

}  // namespace qarel_core
