// A scripted platform module: its start hands the device-list callback a
// report built from a profile, tests push further reports through the same
// callback, and every call is logged by name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platmod.h"

enum fake_platmod_profile_t {
    FAKE_PLATMOD_PROFILE_EMPTY,           // every list empty
    FAKE_PLATMOD_PROFILE_LEGACY,          // what the legacy module reports for a screen-based tracker
    FAKE_PLATMOD_PROFILE_VOCABULARY,      // every property, stream, command and compound kind
    FAKE_PLATMOD_PROFILE_OVERLONG,        // every list at its capacity of 256
    FAKE_PLATMOD_PROFILE_COMPOUND_KINDS,  // compound kinds 0 to 3, each with its own members
};

constexpr const char* FAKE_PLATMOD_DEVICE_ID = "fake-device-0001";

// Back to the defaults: API version 58, start succeeds with the legacy
// profile, build version "fake-platmod 1.0", empty call log.
void fake_platmod_reset();
void fake_platmod_set_api_version(int version);
void fake_platmod_set_start_result(platmod_error_t result);
void fake_platmod_set_profile(fake_platmod_profile_t profile);
void fake_platmod_set_build_version(const char* text);

// The report a profile yields, with change kind 0 (added).
void fake_platmod_build_report(fake_platmod_profile_t profile, platmod_device_list_changed_data_t* out);

// Reports pushed through the callback given to the last platmod_start, on
// the calling thread; false before any start.
bool fake_platmod_push_report(platmod_device_handle_t handle, const platmod_device_list_changed_data_t& report);
bool fake_platmod_push_added(fake_platmod_profile_t profile);
bool fake_platmod_push_removed();
bool fake_platmod_push_unknown_kind(int32_t kind);
bool fake_platmod_push_invalid_handle();

std::vector<std::string> fake_platmod_calls();

// The next call of the named function (e.g. "platmod_stream_gaze_point_unsubscribe")
// is logged, then waits until released; once it returns, "<name> returned" is
// logged too. The wait for it gives false after 20 s without one.
void fake_platmod_hold_next_call(const char* function);
bool fake_platmod_wait_for_held_call();
void fake_platmod_release_held_call();

// ---- Properties, streams and commands ----------------------------------------

// What the property and command functions answer. Gets copy out of these on
// success and sets store into them, so a set followed by a get round-trips.
struct fake_platmod_values_t {
    platmod_display_area_t display_area;
    platmod_bool_t power_save_active;
    platmod_bool_t remote_wake_active;
    platmod_bool_t device_paused;
    platmod_bool_t exclusive_mode;
    int32_t calibration_id;
    platmod_bool_t calibration_active;
    platmod_device_name_t device_name;
    float advanced_gaze_output_frequency;
    platmod_lens_configuration_t lens_configuration;
    platmod_hardware_configuration_t hardware_configuration;
    platmod_face_id_status_t face_id_status;
    platmod_face_id_parameters_t face_id_parameters;
    platmod_track_box_t track_box;
    platmod_enabled_eye_t enabled_eye;
    platmod_display_id_t display_id;
    platmod_calibration_stimulus_points_t calibration_stimulus_points;
    platmod_faults_t faults;
    platmod_warnings_t warnings;
    platmod_lens_configuration_extended_t lens_configuration_extended;
    // Commands.
    int64_t timestamp_us;
    platmod_enabled_eye_t per_eye_result;  // collect and compute-and-apply per eye
    uint32_t enroll_status;
    bool custom_calls_receiver;  // false: the custom command succeeds silently
    std::vector<uint8_t> custom_response;
    bool custom_response_null;  // hand the receiver NULL with the response's size
    std::vector<uint8_t> custom_request;  // the last custom request's data
    std::vector<uint8_t> calibration;     // retrieved, and stored by apply
    platmod_diagnostic_image_list_t diagnostic_images;
    platmod_log_file_list_t log_files;
};

// Zeroed by fake_platmod_reset, but custom_calls_receiver is true.
fake_platmod_values_t* fake_platmod_values();

// Every function answers 0 until given another result by its name, e.g.
// "platmod_property_enabled_eye_get".
void fake_platmod_set_result(const char* function, platmod_error_t result);

// The callback and user data of the last successful subscribe of an item, by
// the stem between "platmod_" and "_subscribe" ("property_display_area",
// "stream_gaze_point", "stream_custom" for every custom stream); an
// unsubscribe empties the slot.
struct fake_platmod_subscription_t {
    void* callback;
    void* user_data;
};
fake_platmod_subscription_t fake_platmod_subscription(const char* item);

// Calls the item's callback with the record and its user data on the calling
// thread; false when the item is not subscribed. Callback is the item's
// callback type, e.g. platmod_display_area_callback_t.
template <typename Callback, typename... Args>
bool fake_platmod_emit(const char* item, Args... args) {
    fake_platmod_subscription_t slot = fake_platmod_subscription(item);
    if (slot.callback == nullptr) {
        return false;
    }
    reinterpret_cast<Callback>(slot.callback)(args..., slot.user_data);
    return true;
}

// Runs after every successful subscribe of an item (by its stem, as above),
// on the subscribing thread before the subscribe returns: a real module
// reports a property's current value at once. None after a reset.
void fake_platmod_on_subscribe(std::function<void(const char* item)> report);

// Runs emit from a thread of the fake's own, per_second times a second,
// until stopped. One emitter at a time.
void fake_platmod_start_emitter(std::function<void()> emit, int per_second);
void fake_platmod_stop_emitter();
