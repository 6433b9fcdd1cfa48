// A link-time fake of the legacy tracker client: every function of tracker.h
// under its own name, answering from a script and keeping a call log, so the
// platform module can be tested without a device. Link the module's objects
// (qarel_platmod_objects) with qarel_fake_tracker_client in place of
// qarel_tracker.
//
// Scripting. Each function has a queue of replies (script) used one per call
// in order, and a standing reply (script_always) used when its queue is
// empty; without either a call returns 0 and writes nothing. A reply
// (fake_script::reply_t) gives the result, the bytes of the output record,
// the items handed to a receiver, and actions run during the call:
//
//   fake_tracker::script(tracker_get_device_info, fake_tracker::output(info));
//   fake_tracker::script(tracker_get_status, fake_tracker::fails(TRACKER_ERROR_OPERATION_FAILED));
//   fake_tracker::reply_t types = fake_tracker::items({fake_tracker::bytes(gaze_type)});
//   types.during.push_back(fake_tracker::notification(n));  // arrives while the request runs
//   fake_tracker::script(tracker_enumerate_stream_types, types);
//
// What a reply means per kind of function:
// - Output records (get_*, *_writable, timesync, calibration_compute_and_apply_per_eye,
//   calibration_add_point_per_eye's device eye, get_protocol_version): output holds
//   the record's bytes exactly. get_frequencies takes bytes of two uint32_t
//   (first, second): frequency_pair(). get_device_name, get_illumination_mode and
//   get_face_type take 64 bytes: fixed_text<64>(). get_configuration_key takes
//   TRACKER_CONFIGURATION_VALUE_SIZE bytes.
// - Receivers: each item is one receiver call. Record receivers (stream types,
//   columns, extensions) take the record's bytes; name receivers a text
//   (text()); blob and calibration-data receivers the bytes as data and size;
//   the frequency-pair receiver frequency_pair(); the output-frequency
//   receiver a float's bytes.
// - tracker_acquire_transports: output, when given, is one byte, the
//   lock_taken to report (default 1); the wait objects are the fake's own
//   signals (see raise()).
// - tracker_get_protocol_version without a scripted output writes the
//   version of set_protocol_version() (default 0x10008).
// - tracker_create: a non-zero result fails before anything is built or the
//   post-connect callback runs (*out stays NULL); 0 builds the fake tracker in
//   the caller's memory, runs the actions, then the post-connect callback on
//   the calling thread. A callback's non-zero result fails the create with
//   that result, and the fake tracker is torn down as the real one is. The
//   real argument checks (3 for NULL or unaligned, 5 for a short block) come
//   first and override the script.
// - tracker_reconnect: a non-zero result fails without calling back; 0 runs
//   the actions and then the callback, whose result is returned.
// - Actions (during) run on the calling thread before the output is written
//   and the result returned, as rows and notifications that arrive during a
//   request reach their callbacks in the real client. They also run from
//   tracker_process_data's reply: that is how a pump is fed.
//
// The call log lists every call in order: the function's name, its input
// arguments after the tracker packed by fake_script::pack (scalars and
// records by their bytes in argument order, texts with their terminator,
// data blocks by their bytes), and its result. Callback deliveries made by
// actions are logged too, named "callback:gaze", "callback:notification",
// ... with the callback's return value as their result (-1 when the
// configuration has no such callback).
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fake_script.h"
#include "tracker.h"

namespace fake_tracker {

using fake_script::action_t;
using fake_script::bytes;
using fake_script::bytes_t;
using fake_script::call_t;
using fake_script::reply_t;
using fake_script::text;

// The one script table of the tracker fake.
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
// The names of the calls in order, deliveries included.
std::vector<std::string> call_names();
// Queued replies not used yet.
inline size_t pending() { return table().pending(); }
// Forgets every script and the log, and restores the protocol version and
// the standing link.
void reset();

// Reply helpers.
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
inline bytes_t frequency_pair(uint32_t first, uint32_t second) {
    const uint32_t pair[2] = {first, second};
    return bytes(pair);
}
// A text in a zero-filled field of N bytes, cut to N - 1 characters.
template <size_t N>
bytes_t fixed_text(const std::string& value) {
    bytes_t out(N, 0);
    std::memcpy(out.data(), value.data(), value.size() < N - 1 ? value.size() : N - 1);
    return out;
}

// Actions that hand one row or notification to the callback the tracker was
// configured with, as the real client's decoders do. Image-like rows carry
// their pixel bytes beside the record.
action_t gaze(const tracker_gaze_data_t& row);
action_t presence(const tracker_presence_data_t& row);
action_t wearable(const tracker_wearable_data_t& row);
action_t digital_syncport(const tracker_digital_syncport_data_t& row);
action_t notification(const tracker_notification_t& row);
action_t image(const tracker_image_t& row, bytes_t pixels);
action_t clean_ir(const tracker_clean_ir_t& row, bytes_t pixels);
action_t diagnostics_image(const tracker_diagnostics_image_t& row, bytes_t pixels);
action_t image_collection(const tracker_image_collection_t& row, bytes_t pixels);
// The record's data and data_size point to the given bytes.
action_t custom(bytes_t data);

// Runs an action now on this thread, outside any request (a test standing in
// for a pump step). Nothing for a NULL tracker.
void run(tracker_t* tracker, const action_t& action);

// The tracker the last successful create built; NULL after its destroy.
tracker_t* last_tracker();
// The configuration a fake tracker keeps.
const tracker_config_t* config_of(const tracker_t* tracker);
// Whether a create's custom allocator was given, and its copy.
const tracker_custom_alloc_t* allocator_of(const tracker_t* tracker);
// The logging set-up the create was given.
logging_setup logging_of(const tracker_t* tracker);

// The version get_protocol_version reports when no output is scripted.
void set_protocol_version(uint32_t version);
// What tracker_main_link_lost answers until the next reset: false, a link
// that stands, by default.
void set_link_lost(bool lost);

// The fake's wait objects as acquire_transports hands them out: raising one
// wakes a caller waiting on it.
enum wait_t { WAIT_CLIENT = 0, WAIT_CALL_PENDING = 1, WAIT_CALL_DONE = 2, WAIT_DATA_ARRIVED = 3 };
void raise(tracker_t* tracker, wait_t which);

}  // namespace fake_tracker
