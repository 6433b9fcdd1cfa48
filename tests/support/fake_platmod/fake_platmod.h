// A scripted platform module: its start hands the device-list callback a
// report built from a profile, tests push further reports through the same
// callback, and every call is logged by name.
#pragma once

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
