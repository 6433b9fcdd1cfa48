// The changes another client can make to the fake legacy device's
// properties, each as the device makes it: its model moves to a new value
// and it sends the notification of that change. Tests of the path from a
// device change to a subscriber take one row per property.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_qtp_device.h"

struct fake_qtp_property_change {
    const char* name;
    // The device read a subscriber's first value comes from where it is not
    // cached (0 where it is), and the protocol version the device speaks so
    // that the read is that one.
    uint32_t read_op;
    uint32_t version;
    // Moves the model to a value other than its own and returns the
    // device's notification of the change.
    std::vector<fake_bytes> (*change)(fake_qtp_device::device_state& d);
    // The model's value as text, in the form value_text gives a subscriber's.
    std::string (*value)(const fake_qtp_device::device_state& d);
};

// Every property a subscriber can start that the device can change: the
// output frequency as a pair (1680) and as a single rate (1640), the
// enabled eye, and the cached ones.
const std::vector<fake_qtp_property_change>& fake_qtp_property_changes();
// The change of that name; the process ends where there is none.
const fake_qtp_property_change& fake_qtp_property_change_named(const std::string& name);
// The device makes the change now: its model moves and the notification
// goes to every open main link, as send() queues it.
void fake_qtp_make_change(fake_qtp_device& device, const fake_qtp_property_change& change);

// What a subscriber was handed, as text: a number, a text as it is, a
// display area as its nine coordinates.
std::string fake_qtp_value_text(uint64_t number);
std::string fake_qtp_value_text(const fake_qtp_device::xyz (&corners)[3]);

// A notification the device sends that no property subscriber hears (the
// track box changed): behind a change, it is heard once the change has been
// handed out.
fake_bytes fake_qtp_track_box_changed();

// A row of the device's presence stream: the state as a subscriber hears it
// (0 unknown, 1 away, 2 present).
fake_bytes fake_qtp_presence_row(int64_t timestamp_us, int32_t state);
