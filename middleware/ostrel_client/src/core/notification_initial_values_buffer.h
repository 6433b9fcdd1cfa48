// The first values of property notifications, kept from the request that
// started them until the next processing step hands them to the requesters,
// or until a live notification of the property makes them stale.
#pragma once

#include <cstdint>

#include "prp.h"

struct sif_ctx;
struct sif_mutex;

constexpr uint32_t NOTIFICATION_INITIAL_VALUES_BUFFER_SIZE = 25;
constexpr uint32_t notification_initial_values_buffer_required_mutexes_count = 1;

struct notification_initial_values_buffer_entry_t {
    prp_property_enum_t property;
    // Each requester's own start's value: two starts in one processing step
    // may read different values, and the live changes that follow each
    // requester's first value are those sent after its own start.
    prp_property_union_t subscriber_value;
    prp_property_union_t notification_value;
    bool for_subscriber;
    bool for_notification;
};

struct notification_initial_values_buffer_t {
    sif_mutex* mutex;
    notification_initial_values_buffer_entry_t entries[NOTIFICATION_INITIAL_VALUES_BUFFER_SIZE];
    uint32_t count;
    // Live notifications seen of each property: a start's value, whose answer
    // comes on another channel than the notifications, is stale once one of
    // them came after the start was sent.
    uint32_t live[PRP_PROPERTYCOUNT];
    // Properties whose live notifications are held back while a start runs:
    // on a link that stopped the property before, such a notification may be
    // one the service sent before that stop, older than the start's value.
    bool held_back[PRP_PROPERTYCOUNT];
    // The last live notification held back. Starts run one at a time under
    // the device's API mutex, so one property at most is held back at once.
    bool held_value_set;
    prp_property_union_t held_value;
};

enum notification_initial_value_fate_t {
    NOTIFICATION_INITIAL_VALUE_KEPT,
    // A live notification came since the ticket: the value was dropped.
    NOTIFICATION_INITIAL_VALUE_STALE,
    NOTIFICATION_INITIAL_VALUE_NO_ROOM,
};

bool notification_initial_values_buffer_create(notification_initial_values_buffer_t* buffer, sif_ctx* sif);
void notification_initial_values_buffer_destroy(notification_initial_values_buffer_t* buffer);
// What a start takes before it is sent and gives to add with its value.
uint32_t notification_initial_values_buffer_ticket(notification_initial_values_buffer_t* buffer,
                                                   prp_property_enum_t property);
// The ticket, with the property's live notifications held back from now
// until a value is kept or the hold is released.
uint32_t notification_initial_values_buffer_hold_back(notification_initial_values_buffer_t* buffer,
                                                      prp_property_enum_t property);
// Ends the hold. A start left without a value (a live notification made its
// answer stale and the service answered no ask again) keeps the last live
// notification held back as the requester's first value: it is the newest
// the link told, and a later one is delivered in its place. False when that
// one was dropped for want of room.
bool notification_initial_values_buffer_release(notification_initial_values_buffer_t* buffer,
                                                prp_property_enum_t property, bool keep_held_value,
                                                bool for_subscriber);
// Keeps the value for the requester until the next processing step, and ends
// a hold, unless a live notification of the property came since the ticket
// was taken: delivered, that one is no older; held back, it may be older, so
// the requester asks for the value again, and keeps the held-back one when
// the service answers no ask (release).
notification_initial_value_fate_t notification_initial_values_buffer_add(notification_initial_values_buffer_t* buffer,
                                                                         prp_property_enum_t property,
                                                                         const prp_property_union_t* value,
                                                                         bool for_subscriber, uint32_t ticket);
// A live notification of the property, before it is delivered: counted, and
// the property's buffered value, which is no newer, dropped. True when the
// property is held back: the notification is kept aside, not delivered.
bool notification_initial_values_buffer_supersede(notification_initial_values_buffer_t* buffer,
                                                  prp_property_enum_t property, const prp_property_union_t* value);
// The requester's previous mark.
bool notification_initial_values_buffer_remove(notification_initial_values_buffer_t* buffer,
                                               prp_property_enum_t property, bool for_subscriber);
bool notification_initial_values_buffer_pop(notification_initial_values_buffer_t* buffer,
                                            notification_initial_values_buffer_entry_t* entry);
uint32_t notification_initial_values_buffer_get_count(notification_initial_values_buffer_t* buffer);
void notification_initial_values_buffer_clear(notification_initial_values_buffer_t* buffer);
