// The property cache of a service device.
#include "property_cache.h"

#include <cstddef>
#include <cstring>

namespace {

// Byte offset and size of one member of prp_property_cache_storage_t, which is all get and set
// need to copy a property's value to or from the union.
struct slot_t {
    size_t offset;
    size_t size;
};

#define SLOT(member) slot_t{offsetof(prp_property_cache_storage_t, member), sizeof(prp_property_cache_storage_t::member)}

// Indexed by property id - 1, in the order of prp_property_enum_t.
constexpr slot_t SLOTS[PROPERTY_CACHE_SLOTS] = {
    SLOT(display_area),
    SLOT(power_save_active),
    SLOT(remote_wake_active),
    SLOT(device_paused),
    SLOT(exclusive_mode),
    SLOT(calibration_id),
    SLOT(calibration_active),
    SLOT(device_name),
    SLOT(advanced_gaze_output_frequency),
    SLOT(lens_configuration),
    SLOT(user_presence),
    SLOT(hardware_configuration),
    SLOT(face_id_state),
    SLOT(face_id_parameters),
    SLOT(track_box_combined_gaze),
    SLOT(enabled_eye),
    SLOT(field_of_use),
    SLOT(display_id),
    SLOT(calibration_stimulus_points),
    SLOT(presence),
    SLOT(faults),
    SLOT(warnings),
    SLOT(lens_configuration_extended),
    SLOT(ambient_light_level),
};
#undef SLOT

// The upper bound keeps property - 1 at most PRP_PROPERTYCOUNT - 2, the last index of SLOTS and of
// both flag arrays, since PROPERTY_CACHE_SLOTS is PRP_PROPERTYCOUNT - 1.
bool has_slot(prp_property_enum_t property) {
    return property > PRP_PROPERTY_ENUM_INVALID && property < PRP_PROPERTYCOUNT;
}

// Holds the cache's mutex for the rest of the enclosing scope, which covers every early return of
// the function that declares it.
struct cache_lock_t {
    explicit cache_lock_t(property_cache_t* cache) : mutex(cache->mutex) { sif_mutex_lock(mutex); }
    ~cache_lock_t() { sif_mutex_unlock(mutex); }
    cache_lock_t(const cache_lock_t&) = delete;
    cache_lock_t& operator=(const cache_lock_t&) = delete;
    sif_mutex* mutex;
};

}  // namespace

void prp_property_cache_storage_get(const prp_property_cache_storage_t* storage, prp_property_enum_t property,
                                    prp_property_union_t* out) {
    if (storage == nullptr || out == nullptr || !has_slot(property)) {
        return;
    }
    // Only the slot's own size is copied, so the bytes of out past the member's size are left as
    // they were.
    const slot_t& slot = SLOTS[property - 1];
    memcpy(out, reinterpret_cast<const char*>(storage) + slot.offset, slot.size);
}

void prp_property_cache_storage_set(prp_property_cache_storage_t* storage, prp_property_enum_t property,
                                    const prp_property_union_t* value) {
    if (storage == nullptr || value == nullptr || !has_slot(property)) {
        return;
    }
    // Reads only as many bytes of the union as the slot holds.
    const slot_t& slot = SLOTS[property - 1];
    memcpy(reinterpret_cast<char*>(storage) + slot.offset, value, slot.size);
}

// Creates only the mutex; false on a null cache or a failed create.
bool property_cache_create(sif_ctx* ctx, property_cache_t* cache) {
    if (cache == nullptr) {
        return false;
    }
    cache->mutex = sif_mutex_create(ctx);
    return cache->mutex != nullptr;
}

// Nulling the mutex makes a second destroy do nothing.
void property_cache_destroy(property_cache_t* cache) {
    if (cache != nullptr && cache->mutex != nullptr) {
        sif_mutex_destroy(cache->mutex);
        cache->mutex = nullptr;
    }
}

bool property_cache_get_initialized(const property_cache_t* cache, prp_property_enum_t property) {
    return cache != nullptr && has_slot(property) && cache->initialized[property - 1];
}

void property_cache_set_initialized(property_cache_t* cache, prp_property_enum_t property, bool value) {
    if (cache != nullptr && has_slot(property)) {
        cache->initialized[property - 1] = value;
    }
}

namespace {

// What get does when the property has no value: leave the flags alone, or mark the property
// awaited.
enum class without_value { left, awaited };

// The check and the mark happen under one hold of the mutex; the response's value is written only
// when true is returned.
bool get(property_cache_t* cache, prp_command_property_notifications_start_response_t* response,
         without_value without) {
    if (cache == nullptr || response == nullptr) {
        return false;
    }
    cache_lock_t lock(cache);
    const prp_property_enum_t property = response->property;
    if (!property_cache_get_initialized(cache, property)) {
        if (without == without_value::awaited && has_slot(property)) {
            cache->awaited[property - 1] = true;
        }
        return false;
    }
    prp_property_cache_storage_get(&cache->values, property, &response->value);
    return true;
}

}  // namespace

bool property_cache_get(property_cache_t* cache, prp_command_property_notifications_start_response_t* response) {
    return get(cache, response, without_value::left);
}

bool property_cache_get_or_await(property_cache_t* cache,
                                 prp_command_property_notifications_start_response_t* response) {
    return get(cache, response, without_value::awaited);
}

// Both flags are read before the store overwrites them, then awaited is cleared. Traced: no value
// and not awaited gives true; no value but awaited gives false, so that update is sent; a property
// that already had a value gives false.
bool property_cache_update(property_cache_t* cache, const prp_property_notification_t* notification) {
    if (cache == nullptr || notification == nullptr || !has_slot(notification->property)) {
        return false;
    }
    cache_lock_t lock(cache);
    const prp_property_enum_t property = notification->property;
    const bool had_value = property_cache_get_initialized(cache, property);
    const bool awaited = cache->awaited[property - 1];
    prp_property_cache_storage_set(&cache->values, property, &notification->value);
    property_cache_set_initialized(cache, property, true);
    cache->awaited[property - 1] = false;
    return !had_value && !awaited;
}

// The value's bytes stay in storage but cannot be read, since get checks initialized first; an id
// without a slot changes nothing.
void property_cache_remove(property_cache_t* cache, prp_property_enum_t property) {
    if (cache == nullptr) {
        return;
    }
    cache_lock_t lock(cache);
    property_cache_set_initialized(cache, property, false);
    if (has_slot(property)) {
        cache->awaited[property - 1] = false;
    }
}

// Clears every flag under one lock; stored values are kept but unreadable until updated again.
void property_cache_remove_all(property_cache_t* cache) {
    if (cache == nullptr) {
        return;
    }
    cache_lock_t lock(cache);
    memset(cache->initialized, 0, sizeof cache->initialized);
    memset(cache->awaited, 0, sizeof cache->awaited);
}
