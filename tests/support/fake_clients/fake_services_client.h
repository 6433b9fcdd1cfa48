// A link-time fake of the services client: every function of services.h
// under its own name, answering from a script and keeping a call log. Link
// the platform module's objects with qarel_fake_services_client in place of
// qarel_services. Scripting works as in fake_tracker_client.h (same
// fake_script::reply_t, a queue per function and a standing reply):
//
//   fake_services::script(services_init, fake_services::fails(SERVICES_ERROR_CONNECTION_FAILED));
//   fake_services::offer({SERVICES_FEATURE_HEAD_POSE});
//
// Per function:
// - services_init: a non-zero result fails and leaves the record as it was
//   given. 0 fills api, device_url (the caller's pointer, as the real client
//   keeps it), the two callbacks and the feature flags of offer(), then runs
//   the actions. Logged input: the device URL as text.
// - services_init_bounded: as services_init; logged input: the device URL as
//   text, then the uint64_t bound.
// - services_reconnect and services_try_reconnect: 0 sets the feature flags
//   of offer() again. Logged input of the second: the uint64_t bound.
// - services_close_channels: true unless a non-zero result is scripted.
// - services_supports_feature reads the record's flags, as the real one: not
//   scripted, not logged.
// - Output records (get_display_info, profile_get_active): output holds the
//   record's bytes. profile_enumerate: each item is a services_profile_t, at
//   most capacity are written, *count is the number written. list_devices:
//   each item is a services_enumerated_device_t handed to the callback.
// - services_wait_for_subscriptions: output, when given, is one byte, the
//   timed_out to report; without it the fake waits up to the time-out on its
//   subscription signal (raise_subscription()) and reports whether it came.
// - services_acquire_subscription_transport: a non-zero result gives NULL;
//   0 the fake's subscription signal's wait object.
// - services_process_subscriptions: the actions run with the caller's
//   user_data, as head poses and device-list changes reach their callbacks
//   there in the real client. In any other request they run with NULL
//   user_data.
// - services_clear_callback_buffers gives 1, as the real one, unless a
//   non-zero result is scripted.
// Logged inputs: notify_stream_status, post_stream_status and
// try_post_stream_status pack (int32_t
// started_count, the started streams, int32_t stopped_count, the stopped
// streams);
// set_fw_upgrade_allowed a bool; send_statistics both texts;
// profile_set_active the profile record; wait_for_subscriptions the time-out.
// Callback deliveries are logged as "callback:head_pose" and
// "callback:device_list_change" (result 0, or -1 without a callback).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "fake_script.h"
#include "services.h"

namespace fake_services {

using fake_script::action_t;
using fake_script::bytes;
using fake_script::bytes_t;
using fake_script::call_t;
using fake_script::reply_t;
using fake_script::text;

fake_script::table_t& table();

template <class F>
void script(F* function, reply_t reply) {
    table().script(fake_script::key_of(function), std::move(reply));
}
template <class F>
void script_always(F* function, reply_t reply) {
    table().script_always(fake_script::key_of(function), std::move(reply));
}
template <class F>
std::vector<call_t> calls_of(F* function) {
    return table().calls_of(fake_script::key_of(function));
}
template <class F>
size_t count(F* function) {
    return calls_of(function).size();
}
inline std::vector<call_t> calls() { return table().calls(); }
std::vector<std::string> call_names();
inline size_t pending() { return table().pending(); }
// Forgets every script, the log and the offered features.
void reset();

inline reply_t fails(int result) {
    reply_t reply;
    reply.result = result;
    return reply;
}
template <class T>
reply_t output(const T& record, int result = 0) {
    reply_t reply;
    reply.result = result;
    reply.output = bytes(record);
    return reply;
}
inline reply_t items(std::vector<bytes_t> list, int result = 0) {
    reply_t reply;
    reply.result = result;
    reply.items = std::move(list);
    return reply;
}
inline reply_t during(std::vector<action_t> actions, int result = 0) {
    reply_t reply;
    reply.result = result;
    reply.during = std::move(actions);
    return reply;
}

// The features the next successful init or reconnect reports; none at first.
void offer(std::initializer_list<services_feature_t> features);

// Actions that hand a pushed message to the callback the client was
// initialised with.
action_t head_pose(const oxsp_op_subscription_headpose_t& pose);
action_t device_list_change(const engine_device_list_change_t& change);

// Runs an action now on this thread, with the given user data.
void run(services_t* client, const action_t& action, void* user_data);

// Wakes a wait on the client's subscription wait object.
void raise_subscription(services_t* client);

}  // namespace fake_services
