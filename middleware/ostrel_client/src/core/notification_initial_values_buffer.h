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
    prp_property_union_t value;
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
};

bool notification_initial_values_buffer_create(notification_initial_values_buffer_t* buffer, sif_ctx* sif);
void notification_initial_values_buffer_destroy(notification_initial_values_buffer_t* buffer);
// What a start takes before it is sent and gives to add with its value.
uint32_t notification_initial_values_buffer_ticket(notification_initial_values_buffer_t* buffer,
                                                   prp_property_enum_t property);
// Keeps the value for the requester until the next processing step, unless a
// live notification of the property came since the ticket was taken: that one
// is no older and has reached the callbacks already, so the value is dropped
// (true all the same). False when the buffer is full: the value is dropped.
bool notification_initial_values_buffer_add(notification_initial_values_buffer_t* buffer, prp_property_enum_t property,
                                            const prp_property_union_t* value, bool for_subscriber, uint32_t ticket);
// A live notification of the property, before it is delivered: counted, and
// the property's buffered value, which is no newer, dropped.
void notification_initial_values_buffer_supersede(notification_initial_values_buffer_t* buffer,
                                                  prp_property_enum_t property);
// The requester's previous mark.
bool notification_initial_values_buffer_remove(notification_initial_values_buffer_t* buffer,
                                               prp_property_enum_t property, bool for_subscriber);
bool notification_initial_values_buffer_pop(notification_initial_values_buffer_t* buffer,
                                            notification_initial_values_buffer_entry_t* entry);
uint32_t notification_initial_values_buffer_get_count(notification_initial_values_buffer_t* buffer);
void notification_initial_values_buffer_clear(notification_initial_values_buffer_t* buffer);
