// The initial-values buffer: a fixed list with one entry per property, taken
// from its end.
#include "notification_initial_values_buffer.h"

#include <cstring>

#include "internal.h"

namespace {

// Linear search over the first count entries only. Store reuses a found entry, so each property
// has at most one entry; null when the property has none.
notification_initial_values_buffer_entry_t* find(notification_initial_values_buffer_t* buffer,
                                                 prp_property_enum_t property) {
    for (uint32_t i = 0; i < buffer->count; ++i) {
        if (buffer->entries[i].property == property) return &buffer->entries[i];
    }
    return nullptr;
}

// The last entry takes the erased one's place.
void erase(notification_initial_values_buffer_t* buffer, notification_initial_values_buffer_entry_t* entry) {
    *entry = buffer->entries[--buffer->count];
    // The erased slot now holds the former last entry, so entry order changes. Zeroing the vacated
    // tail keeps every slot at or past count blank. When the erased entry was the last one, it is
    // copied onto itself and then zeroed.
    std::memset(&buffer->entries[buffer->count], 0, sizeof buffer->entries[0]);
}

// The live and held_back arrays have PRP_PROPERTYCOUNT slots. Larger property values are still
// buffered, but they get no ticket check and no hold.
bool counted(prp_property_enum_t property) { return property < PRP_PROPERTYCOUNT; }

// Keeps the value for the requester; the caller holds the mutex. A full
// buffer drops even an overwrite: the list stays fixed.
bool store(notification_initial_values_buffer_t* buffer, prp_property_enum_t property,
           const prp_property_union_t* value, bool for_subscriber) {
    if (buffer->count >= NOTIFICATION_INITIAL_VALUES_BUFFER_SIZE) return false;
    notification_initial_values_buffer_entry_t* entry = find(buffer, property);
    if (entry == nullptr) {
        // A new entry is zeroed so that the other requester's flag and value start cleared.
        entry = &buffer->entries[buffer->count++];
        std::memset(entry, 0, sizeof *entry);
        entry->property = property;
    }
    (for_subscriber ? entry->subscriber_value : entry->notification_value) = *value;
    (for_subscriber ? entry->for_subscriber : entry->for_notification) = true;
    return true;
}

}  // namespace

bool notification_initial_values_buffer_create(notification_initial_values_buffer_t* buffer, sif_ctx* sif) {
    if (buffer == nullptr || sif == nullptr) return false;
    // Zeroes the counters, holds and entries before the mutex exists. If mutex creation fails it
    // stays null and the call returns false.
    std::memset(buffer, 0, sizeof *buffer);
    buffer->mutex = sif_mutex_create(sif);
    return buffer->mutex != nullptr;
}

void notification_initial_values_buffer_destroy(notification_initial_values_buffer_t* buffer) {
    // A null mutex marks a buffer that was never created or was already destroyed, so a second
    // destroy does nothing.
    if (buffer == nullptr || buffer->mutex == nullptr) return;
    sif_mutex_destroy(buffer->mutex);
    buffer->mutex = nullptr;
}

uint32_t notification_initial_values_buffer_ticket(notification_initial_values_buffer_t* buffer,
                                                   prp_property_enum_t property) {
    held hold(buffer->mutex);
    // The ticket is the live-notification count at this moment; uncounted properties always get 0.
    return counted(property) ? buffer->live[property] : 0;
}

uint32_t notification_initial_values_buffer_hold_back(notification_initial_values_buffer_t* buffer,
                                                      prp_property_enum_t property) {
    held hold(buffer->mutex);
    if (!counted(property)) return 0;
    buffer->held_back[property] = true;
    // A new hold starts with no kept-aside value, so a value left from an earlier hold is never
    // kept.
    buffer->held_value_set = false;
    return buffer->live[property];
}

bool notification_initial_values_buffer_release(notification_initial_values_buffer_t* buffer,
                                                prp_property_enum_t property, bool keep_held_value,
                                                bool for_subscriber) {
    held hold(buffer->mutex);
    if (!counted(property)) return true;
    buffer->held_back[property] = false;
    // Keeps a value only if supersede set one during this hold, and only when the caller asks for
    // it.
    const bool keep = keep_held_value && buffer->held_value_set;
    buffer->held_value_set = false;
    // True when nothing is kept. False only when store finds the list full.
    return !keep || store(buffer, property, &buffer->held_value, for_subscriber);
}

notification_initial_value_fate_t notification_initial_values_buffer_add(notification_initial_values_buffer_t* buffer,
                                                                         prp_property_enum_t property,
                                                                         const prp_property_union_t* value,
                                                                         bool for_subscriber, uint32_t ticket) {
    held hold(buffer->mutex);
    if (counted(property)) {
        // Example: a start takes ticket 3, a live notification raises live to 4, and add then gets
        // 3: STALE. The hold stays on, so later notifications are still kept aside.
        if (buffer->live[property] != ticket) return NOTIFICATION_INITIAL_VALUE_STALE;
        // A kept value ends the hold for this property.
        buffer->held_back[property] = false;
    }
    return store(buffer, property, value, for_subscriber) ? NOTIFICATION_INITIAL_VALUE_KEPT
                                                          : NOTIFICATION_INITIAL_VALUE_NO_ROOM;
}

bool notification_initial_values_buffer_remove(notification_initial_values_buffer_t* buffer,
                                               prp_property_enum_t property, bool for_subscriber) {
    held hold(buffer->mutex);
    notification_initial_values_buffer_entry_t* entry = find(buffer, property);
    if (entry == nullptr) return false;
    bool& mark = for_subscriber ? entry->for_subscriber : entry->for_notification;
    const bool previous = mark;
    mark = false;
    // The entry goes once neither requester still wants it. Erase moves the last entry into this
    // slot, so any pointer into entries is invalid afterwards.
    if (!entry->for_subscriber && !entry->for_notification) erase(buffer, entry);
    return previous;
}

bool notification_initial_values_buffer_supersede(notification_initial_values_buffer_t* buffer,
                                                  prp_property_enum_t property, const prp_property_union_t* value) {
    held hold(buffer->mutex);
    if (!counted(property)) return false;
    // Raising the count makes every ticket taken before it stale in add.
    ++buffer->live[property];
    if (notification_initial_values_buffer_entry_t* entry = find(buffer, property)) erase(buffer, entry);
    // False tells the caller to deliver the notification itself.
    if (!buffer->held_back[property]) return false;
    // Only the latest held-back notification is kept; it overwrites an earlier one.
    buffer->held_value = *value;
    buffer->held_value_set = true;
    return true;
}

bool notification_initial_values_buffer_pop(notification_initial_values_buffer_t* buffer,
                                            notification_initial_values_buffer_entry_t* entry) {
    held hold(buffer->mutex);
    // Takes the last entry, so entries come out in reverse order of insertion, apart from
    // reordering by erase.
    if (buffer->count == 0) return false;
    --buffer->count;
    *entry = buffer->entries[buffer->count];
    std::memset(&buffer->entries[buffer->count], 0, sizeof buffer->entries[0]);
    return true;
}

uint32_t notification_initial_values_buffer_get_count(notification_initial_values_buffer_t* buffer) {
    held hold(buffer->mutex);
    return buffer->count;
}

void notification_initial_values_buffer_clear(notification_initial_values_buffer_t* buffer) {
    held hold(buffer->mutex);
    // Clears only the entries. Live counts, holds and any held-back value remain.
    std::memset(buffer->entries, 0, sizeof buffer->entries);
    buffer->count = 0;
}
