// A service device's subscription table: the first subscriber of an item
// subscribes the platform module, the last one to leave unsubscribes it.
#include <cstdio>

#include "device.h"
#include "device_callbacks.h"
#include "device_internal.h"
#include "device_properties.h"
#include "statistics.h"

namespace {

using platform_subscribe_fn = platmod_error_t (*)(platmod_t* platmod, platmod_device_handle_t handle, void* device);
using platform_unsubscribe_fn = platmod_error_t (*)(platmod_t* platmod, platmod_device_handle_t handle);

// One item's platform subscribe and unsubscribe functions. NO_ITEM's null pair marks an item that
// has no platform function.
struct platform_item_t {
    platform_subscribe_fn subscribe;
    platform_unsubscribe_fn unsubscribe;
};

// Captureless lambdas, so they convert to the plain function pointers of platform_item_t. The
// subscribe side hands the device pointer to the platform call together with the item's callback.
#define PLATFORM_ITEM(stem, callback)                                                              \
    platform_item_t {                                                                              \
        [](platmod_t* platmod, platmod_device_handle_t handle, void* device) {                     \
            return platmod_##stem##_subscribe(platmod, handle, callback, device);                  \
        },                                                                                         \
            [](platmod_t* platmod, platmod_device_handle_t handle) {                               \
                return platmod_##stem##_unsubscribe(platmod, handle);                              \
            }                                                                                      \
    }
constexpr platform_item_t NO_ITEM{nullptr, nullptr};

// Indexed by prp_stream_enum_t; stream 1 (custom) is subscribed by number.
const platform_item_t STREAM_ITEMS[PRP_STREAMCOUNT] = {
    NO_ITEM,
    NO_ITEM,
    PLATFORM_ITEM(stream_head_pose, head_pose_callback),
    PLATFORM_ITEM(stream_gaze_point, gaze_point_callback),
    PLATFORM_ITEM(stream_gaze_origin, gaze_origin_callback),
    PLATFORM_ITEM(stream_eye_position_normalized, eye_position_normalized_callback),
    PLATFORM_ITEM(stream_advanced_gaze, advanced_gaze_callback),
    PLATFORM_ITEM(stream_image_collection, image_collection_callback),
    PLATFORM_ITEM(stream_low_freq_head_position, low_frequency_head_position_callback),
    PLATFORM_ITEM(stream_low_freq_head_rotation, low_frequency_head_rotation_callback),
    PLATFORM_ITEM(stream_multiple_faces, multiple_faces_callback),
    PLATFORM_ITEM(stream_wearable_limited_image, wearable_limited_image_callback),
    NO_ITEM, NO_ITEM, NO_ITEM, NO_ITEM, NO_ITEM, NO_ITEM, NO_ITEM,  // 12 to 18
    PLATFORM_ITEM(stream_wearable_foveated_gaze, wearable_foveated_callback),
    NO_ITEM,
    NO_ITEM,
    PLATFORM_ITEM(stream_diagnostics_image, diagnostics_image_callback),
    PLATFORM_ITEM(stream_secondary_camera_image, secondary_camera_image_callback),
    NO_ITEM,
    NO_ITEM,
    PLATFORM_ITEM(stream_proximity_data_collection, proximity_data_collection_callback),
    PLATFORM_ITEM(stream_wearable_entrance_pupil_position, wearable_entrance_pupil_position_callback),
    PLATFORM_ITEM(stream_primary_camera_image, primary_camera_image_callback),
    PLATFORM_ITEM(stream_remote_gaze_point_responsive_combined, responsive_gaze_point_callback),
    PLATFORM_ITEM(stream_wearable_diagnostics_image, wearable_diagnostics_image_callback),
    PLATFORM_ITEM(stream_wearable_image, wearable_image_callback),
    PLATFORM_ITEM(stream_device_log, device_log_callback),
    PLATFORM_ITEM(stream_absolute_eye_openness, absolute_eye_openness_callback),
};

// Indexed by prp_compound_stream_enum_t.
const platform_item_t COMPOUND_ITEMS[PRP_COMPOUNDSTREAMCOUNT] = {
    NO_ITEM,
    PLATFORM_ITEM(compound_stream_wearable, wearable_callback),
    PLATFORM_ITEM(compound_stream_user_position_guide, user_position_guide_callback),
    PLATFORM_ITEM(compound_stream_wearable_consumer, wearable_consumer_callback),
    PLATFORM_ITEM(compound_stream_wearable_advanced, wearable_advanced_callback),
};

// Indexed by prp_property_enum_t; 17 (field of use) is the service's own.
const platform_item_t PROPERTY_ITEMS[PRP_PROPERTYCOUNT] = {
    NO_ITEM,
    PLATFORM_ITEM(property_display_area, display_area_changed_callback),
    PLATFORM_ITEM(property_power_save_active, power_save_active_callback),
    NO_ITEM,
    PLATFORM_ITEM(property_device_paused, device_paused_changed_callback),
    PLATFORM_ITEM(property_exclusive_mode, exclusive_mode_callback),
    PLATFORM_ITEM(property_calibration_id, calibration_id_callback),
    PLATFORM_ITEM(property_calibration_active, calibration_active_callback),
    NO_ITEM,
    PLATFORM_ITEM(property_advanced_gaze_output_frequency, advanced_gaze_output_frequency_callback),
    NO_ITEM,
    PLATFORM_ITEM(stream_user_presence, user_presence_callback),
    NO_ITEM,
    PLATFORM_ITEM(property_face_id_status, face_id_state_callback),
    PLATFORM_ITEM(property_face_id_parameters, face_id_parameters_callback),
    PLATFORM_ITEM(property_track_box, track_box_combined_gaze_callback),
    PLATFORM_ITEM(property_enabled_eye, enabled_eye_callback),
    NO_ITEM,
    PLATFORM_ITEM(property_display_id, display_id_callback),
    NO_ITEM,
    PLATFORM_ITEM(property_presence, presence_callback),
    PLATFORM_ITEM(property_faults, faults_callback),
    PLATFORM_ITEM(property_warnings, warnings_callback),
    NO_ITEM,
    PLATFORM_ITEM(property_ambient_light_level, ambient_light_level_callback),
};
#undef PLATFORM_ITEM

// One entry more than the enumeration, so an id equal to PRP_COMPOUNDSTREAMCOUNT also has a name,
// as the check in string_from_subscription allows.
constexpr const char* COMPOUND_NAMES[PRP_COMPOUNDSTREAMCOUNT + 1] = {
    "PRP_COMPOUND_STREAM_ENUM_INVALID",        "PRP_COMPOUND_STREAM_ENUM_WEARABLE",
    "PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ", "PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER",
    "PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED", "PRP_COMPOUNDSTREAMCOUNT",
};

// Returns null for out-of-range ids and for types without a table, custom streams among them. A
// non-null result may still be NO_ITEM, whose functions are null.
const platform_item_t* platform_item(subscription_type_t type, subscription_id_t id) {
    switch (type) {
    case SUBSCRIPTION_TYPE_STREAM: return id < PRP_STREAMCOUNT ? &STREAM_ITEMS[id] : nullptr;
    case SUBSCRIPTION_TYPE_COMPOUND_STREAM: return id < PRP_COMPOUNDSTREAMCOUNT ? &COMPOUND_ITEMS[id] : nullptr;
    case SUBSCRIPTION_TYPE_PROPERTY: return id < PRP_PROPERTYCOUNT ? &PROPERTY_ITEMS[id] : nullptr;
    default: return nullptr;
    }
}

// Read from the device state on every call, so a handle taken on a reconnect is used at once.
platmod_device_handle_t device_handle(device_t* device) { return device_state_get_device_handle(&device->state); }

const char* platmod_error_text(platmod_error_t error) { return string_from_platmod_error(error); }

// Lines name clients: entries handed to DEVICE_DEPARTED_SUBSCRIBERS had
// theirs written when they were handed over.
void log_statistics(device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id,
                    bool subscribed) {
    if (pris_handle_equal(handle, DEVICE_DEPARTED_SUBSCRIBERS)) {
        return;
    }
    statistics_log_subscription(device->server, handle, static_cast<statistics_subscription_kind_t>(type), id,
                                subscribed);
}

// Whether a subscriber other than handle, a departed one included, holds the
// item. The caller holds the table's mutex.
bool held_by_another(const device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id) {
    // Scans the whole table; entries of handle itself do not count, while departed entries do.
    for (uint32_t i = 0; i < device->subscription_count; ++i) {
        const subscription_entry_t& entry = device->subscriptions[i];
        if (entry.type == type && entry.id == id && !pris_handle_equal(entry.handle, handle)) {
            return true;
        }
    }
    return false;
}

platmod_error_t platform_subscribe(device_t* device, subscription_type_t type, subscription_id_t id) {
    platmod_t* platmod = device->pris->platmod;
    // Custom streams go to the platform by number, with no table lookup.
    if (type == SUBSCRIPTION_TYPE_CUSTOM_STREAM) {
        return platmod_stream_custom_subscribe(platmod, device_handle(device), static_cast<int32_t>(id),
                                               custom_callback, device);
    }
    // The invalid property subscribes nothing but still answers success.
    if (type == SUBSCRIPTION_TYPE_PROPERTY && id == PRP_PROPERTY_ENUM_INVALID) {
        return PLATMOD_ERROR_NO_ERROR;
    }
    if (type == SUBSCRIPTION_TYPE_PROPERTY && id == PRP_PROPERTY_ENUM_FIELD_OF_USE) {
        // Field of use has no platform subscription; the device's flag stands for it. It is set
        // under its own mutex, so only the first subscriber gets NO_ERROR.
        sif_mutex_lock(device->field_of_use_mutex);
        bool already = device->field_of_use_notifications;
        device->field_of_use_notifications = true;
        sif_mutex_unlock(device->field_of_use_mutex);
        if (already) {
            return PLATMOD_ERROR_ALREADY_SUBSCRIBED;
        }
        // The current value is sent once, straight away and outside the mutex, so a new subscriber
        // starts with it instead of waiting for a change.
        field_of_use_callback(device, static_cast<prp_field_of_use_t>(server_get_field_of_use(device->server)));
        return PLATMOD_ERROR_NO_ERROR;
    }
    const platform_item_t* item = platform_item(type, id);
    if (item == nullptr || item->subscribe == nullptr) {
        // Items marked NO_ITEM, and ids outside the tables, answer not supported without any
        // platform call.
        return PLATMOD_ERROR_NOT_SUPPORTED;
    }
    return item->subscribe(platmod, device_handle(device), device);
}

enum unsubscribe_result_kind_t { UNSUBSCRIBE_PLATFORM, UNSUBSCRIBE_FIXED };

// kind says which member holds the result: a platform error that the caller still interprets, or a
// platform-runtime error returned unchanged.
struct unsubscribe_outcome_t {
    unsubscribe_result_kind_t kind;
    platmod_error_t platform;  // UNSUBSCRIBE_PLATFORM
    prp_error_enum_t fixed;    // UNSUBSCRIBE_FIXED
};

// The platform side of a last unsubscription.
unsubscribe_outcome_t platform_unsubscribe(device_t* device, subscription_type_t type, subscription_id_t id) {
    platmod_t* platmod = device->pris->platmod;
    auto fixed = [](prp_error_enum_t status) { return unsubscribe_outcome_t{UNSUBSCRIBE_FIXED, {}, status}; };
    auto platform = [](platmod_error_t error) { return unsubscribe_outcome_t{UNSUBSCRIBE_PLATFORM, error, {}}; };
    // Items with no platform function are logged and answered as not supported.
    auto no_function = [&]() {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Device failed to unsubscribe to %s, no matching platmod function",
                   string_from_subscription(type, id));
        return fixed(PRP_ERROR_ENUM_NOT_SUPPORTED);
    };
    switch (type) {
    case SUBSCRIPTION_TYPE_STREAM:
        // Ids outside the enumeration are stopped here, before STREAM_ITEMS is indexed.
        if (id == PRP_STREAM_ENUM_INVALID || id >= PRP_STREAMCOUNT) {
            return fixed(PRP_ERROR_ENUM_NOT_SUPPORTED);
        }
        // A custom stream subscribed through the stream type never reached the platform, since
        // subscribe answers INTERNAL for it, so there is nothing to undo.
        if (id == PRP_STREAM_ENUM_CUSTOM) {
            return fixed(PRP_ERROR_ENUM_INTERNAL);
        }
        if (STREAM_ITEMS[id].unsubscribe == nullptr) {
            return no_function();
        }
        return platform(STREAM_ITEMS[id].unsubscribe(platmod, device_handle(device)));
    case SUBSCRIPTION_TYPE_CUSTOM_STREAM:
        return platform(platmod_stream_custom_unsubscribe(platmod, device_handle(device), static_cast<int32_t>(id)));
    case SUBSCRIPTION_TYPE_COMPOUND_STREAM:
        if (id == PRP_COMPOUND_STREAM_ENUM_INVALID || id >= PRP_COMPOUNDSTREAMCOUNT) {
            return fixed(PRP_ERROR_ENUM_NOT_SUPPORTED);
        }
        // Each id that gets this far has a PLATFORM_ITEM in COMPOUND_ITEMS, so no null check is
        // made.
        return platform(COMPOUND_ITEMS[id].unsubscribe(platmod, device_handle(device)));
    case SUBSCRIPTION_TYPE_PROPERTY: {
        if (id == PRP_PROPERTY_ENUM_INVALID || id == PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS ||
            id >= PRP_PROPERTYCOUNT) {
            return fixed(PRP_ERROR_ENUM_NOT_SUPPORTED);
        }
        platmod_error_t result;
        if (id == PRP_PROPERTY_ENUM_FIELD_OF_USE) {
            sif_mutex_lock(device->field_of_use_mutex);
            // Clearing a flag that was already clear gives NOT_SUBSCRIBED, the same answer the
            // platform gives for other items.
            result = device->field_of_use_notifications ? PLATMOD_ERROR_NO_ERROR : PLATMOD_ERROR_NOT_SUBSCRIBED;
            device->field_of_use_notifications = false;
            sif_mutex_unlock(device->field_of_use_mutex);
        } else if (PROPERTY_ITEMS[id].unsubscribe == nullptr) {
            return no_function();
        } else {
            result = PROPERTY_ITEMS[id].unsubscribe(platmod, device_handle(device));
        }
        // The cached value is dropped whatever the unsubscribe returned.
        property_cache_remove(&device->property_cache, static_cast<prp_property_enum_t>(id));
        return platform(result);
    }
    }
    // Reached only for a subscription type outside the cases above.
    return fixed(PRP_ERROR_ENUM_INTERNAL);
}

// Removes the handle's entries of one item; true when other subscribers remain.
bool remove_entries(device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id,
                    bool* removed) {
    *removed = false;
    bool others = false;
    sif_mutex_lock(device->subscription_mutex);
    // Removal swaps in the last entry, so the table keeps no order, and i is not advanced so the
    // moved entry is checked too. Every entry of handle for the item goes. The function takes the
    // mutex itself, so callers must not hold it.
    for (uint32_t i = 0; i < device->subscription_count;) {
        subscription_entry_t& entry = device->subscriptions[i];
        if (entry.type != type || entry.id != id) {
            ++i;
            continue;
        }
        if (pris_handle_equal(entry.handle, handle)) {
            entry = device->subscriptions[--device->subscription_count];
            *removed = true;
            continue;
        }
        others = true;
        ++i;
    }
    sif_mutex_unlock(device->subscription_mutex);
    return others;
}

// Where the handle's failure of the item is recorded as said, or -1. The
// caller holds the table's mutex.
int failure_said_at(const device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id) {
    // Linear search over the records of failures already said.
    for (uint32_t i = 0; i < device->failures_said_count; ++i) {
        const subscription_entry_t& said = device->failures_said[i];
        if (said.type == type && said.id == id && pris_handle_equal(said.handle, handle)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The handle's subscription to the item was made, or ended: its next
// failure is news again.
void forget_failure(device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id) {
    sif_mutex_lock(device->subscription_mutex);
    const int at = failure_said_at(device, handle, type, id);
    if (at >= 0) {
        // The last record replaces the removed one, so records keep no order.
        device->failures_said[at] = device->failures_said[--device->failures_said_count];
    }
    sif_mutex_unlock(device->subscription_mutex);
}

// Whether a failure of the handle's subscription to the item is to be said:
// the first since it was last made, which is then recorded. A subscriber
// that went while its request ran is forgotten again, as its departure
// forgot what it had.
bool failure_news(device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id) {
    sif_mutex_lock(device->subscription_mutex);
    const bool news = failure_said_at(device, handle, type, id) < 0;
    // When the record table is full the failure is not recorded, so every later failure of that
    // item still counts as news.
    if (news && device->failures_said_count < DEVICE_SUBSCRIPTION_CAPACITY) {
        device->failures_said[device->failures_said_count++] = subscription_entry_t{handle, type, id, 0};
    }
    sif_mutex_unlock(device->subscription_mutex);
    // Checked after the mutex is released, since acquiring the subscriber's slot may wait for a
    // send in progress.
    if (news && !subscriber_connected(device, handle)) {
        forget_failure(device, handle, type, id);
    }
    return news;
}

}  // namespace

void forget_failures_said(device_t* device, pris_handle_t handle) {
    sif_mutex_lock(device->subscription_mutex);
    // Drops every record of the handle; i stays put after a removal so the record swapped in is
    // checked.
    for (uint32_t i = 0; i < device->failures_said_count;) {
        if (pris_handle_equal(device->failures_said[i].handle, handle)) {
            device->failures_said[i] = device->failures_said[--device->failures_said_count];
            continue;
        }
        ++i;
    }
    sif_mutex_unlock(device->subscription_mutex);
}

const char* string_from_subscription(subscription_type_t type, subscription_id_t id) {
    // Shared by all branches on one thread; the text stays valid until that thread's next call.
    static thread_local char buffer[64];
    switch (type) {
    case SUBSCRIPTION_TYPE_PROPERTY:
        if (id == PRP_PROPERTYCOUNT) {
            return "PRP_PROPERTYCOUNT";
        }
        return string_from_prp_property_enum(static_cast<prp_property_enum_t>(id));
    case SUBSCRIPTION_TYPE_STREAM:
        if (id == PRP_STREAMCOUNT) {
            return "PRP_STREAMCOUNT";
        }
        return string_from_prp_stream_enum(static_cast<prp_stream_enum_t>(id));
    case SUBSCRIPTION_TYPE_CUSTOM_STREAM: snprintf(buffer, sizeof(buffer), "custom stream id %u", id); return buffer;
    case SUBSCRIPTION_TYPE_COMPOUND_STREAM:
        // Ids up to the count have names; larger ones are formatted in hex.
        if (id <= PRP_COMPOUNDSTREAMCOUNT) {
            return COMPOUND_NAMES[id];
        }
        snprintf(buffer, sizeof(buffer), "Undefined prp stream (0x%x).", id);
        return buffer;
    }
    snprintf(buffer, sizeof(buffer), "Undefined subscription (0x%x).", static_cast<uint32_t>(type));
    return buffer;
}

prp_error_enum_t subscribe(device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id,
                           bool* said) {
    // said may be null, in which case news writes to a local. It starts true, so returns that
    // decide nothing about failures, such as a null device or ALREADY_SUBSCRIBED, leave it true.
    bool unread = true;
    bool& news = said != nullptr ? *said : unread;
    news = true;
    if (device == nullptr) {
        return PRP_ERROR_ENUM_INVALID_PARAMETER;
    }
    bool others = false;
    sif_mutex_lock(device->subscription_mutex);
    // A second start by the same handle is refused without touching the table. Entries of other
    // handles for the item mean the platform side is already subscribed.
    for (uint32_t i = 0; i < device->subscription_count; ++i) {
        const subscription_entry_t& entry = device->subscriptions[i];
        if (entry.type == type && entry.id == id) {
            if (pris_handle_equal(entry.handle, handle)) {
                sif_mutex_unlock(device->subscription_mutex);
                return PRP_ERROR_ENUM_ALREADY_SUBSCRIBED;
            }
            others = true;
        }
    }
    // With a full table the failure is logged only the first time for this handle and item.
    if (device->subscription_count >= DEVICE_SUBSCRIPTION_CAPACITY) {
        sif_mutex_unlock(device->subscription_mutex);
        news = failure_news(device, handle, type, id);
        if (news) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_ERROR, "Failed to subscribe to stream/property, too many subscribers");
        }
        return PRP_ERROR_ENUM_TOO_MANY_SUBSCRIBERS;
    }
    // Read before the start's answer takes the cached value, and before the
    // platform module's subscription, whose first report must reach this entry.
    const uint64_t since = circular_buffer_writes(&device->subscription_ring);
    device->subscriptions[device->subscription_count++] = subscription_entry_t{handle, type, id, since};
    sif_mutex_unlock(device->subscription_mutex);
    // A subscriber that left while this request ran found no entry to queue
    // (device_unsubscribe_all): the entry is taken back here, or it would stay.
    // Acquiring its slot also waits for a send to it in progress, which the
    // subscription sender checked against the table before this entry: that
    // send ends before this start is answered (still_subscribed).
    if (!subscriber_connected(device, handle)) {
        // Removing the entry again keeps it from outliving a subscriber that has already left.
        bool removed = false;
        remove_entries(device, handle, type, id, &removed);
        return PRP_ERROR_ENUM_CONNECTION_FAILED;
    }

    // Another subscriber already holds the item, so the platform subscription is shared and no
    // platform call is made.
    if (others) {
        forget_failure(device, handle, type, id);
        log_statistics(device, handle, type, id, true);
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    // Custom streams must come as SUBSCRIPTION_TYPE_CUSTOM_STREAM; through the stream type they
    // answer INTERNAL.
    if (type == SUBSCRIPTION_TYPE_STREAM && id == PRP_STREAM_ENUM_CUSTOM) {
        news = failure_news(device, handle, type, id);
        return PRP_ERROR_ENUM_INTERNAL;
    }
    platmod_error_t result = platform_subscribe(device, type, id);
    if (result == PLATMOD_ERROR_NO_ERROR) {
        forget_failure(device, handle, type, id);
        DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Device subscribed to %s", string_from_subscription(type, id));
        log_statistics(device, handle, type, id, true);
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    // The platform being already subscribed counts as success: the entry stays, no failure is
    // recorded, and the warning is still logged.
    if (result == PLATMOD_ERROR_ALREADY_SUBSCRIBED) {
        forget_failure(device, handle, type, id);
    } else {
        news = failure_news(device, handle, type, id);
    }
    if (news) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Failed to subscribe to %s with error %s",
                   string_from_subscription(type, id), platmod_error_text(result));
    }
    if (result == PLATMOD_ERROR_ALREADY_SUBSCRIBED) {
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    bool removed = false;
    // On failure the entry is taken out again, and the platform error is mapped to a
    // platform-runtime error that prp_error_for_device_link may then adjust.
    remove_entries(device, handle, type, id, &removed);
    return prp_error_for_device_link(device->pris, prp_error_from_platmod_error(result));
}

prp_error_enum_t unsubscribe(device_t* device, pris_handle_t handle, subscription_type_t type, subscription_id_t id) {
    if (device == nullptr) {
        return PRP_ERROR_ENUM_INTERNAL;
    }
    // Forgotten first, so the first failure after this stop is reported again, even when the
    // handle held no entry.
    forget_failure(device, handle, type, id);
    bool removed = false;
    bool others = remove_entries(device, handle, type, id, &removed);
    if (!removed) {
        return PRP_ERROR_ENUM_NOT_SUBSCRIBED;
    }
    // Acquiring the subscriber's slot waits for a send to it in progress,
    // which found the entry live before it went: that send is written before
    // this stop is answered. Every subscription link is a local stream
    // socket (the service serves no TCP, and the subscription address it
    // hands out is always its own local one), so the client holds that send
    // before it reads the answer, and so before its next start. A link over
    // TCP would keep no order with the command link: it would need a marker
    // in the subscription stream.
    subscriber_connected(device, handle);
    // Other subscribers still hold the item, so the platform subscription stays.
    if (others) {
        log_statistics(device, handle, type, id, false);
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    unsubscribe_outcome_t outcome = platform_unsubscribe(device, type, id);
    if (outcome.kind == UNSUBSCRIBE_FIXED) {
        return outcome.fixed;
    }
    // The platform not being subscribed counts as stopped, with a warning.
    if (outcome.platform == PLATMOD_ERROR_NOT_SUBSCRIBED) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Attempt to unsubscribe from %s while not subscribed",
                   string_from_subscription(type, id));
        return PRP_ERROR_ENUM_NO_ERROR;
    }
    if (outcome.platform != PLATMOD_ERROR_NO_ERROR) {
        return prp_error_from_platmod_error(outcome.platform);
    }
    DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Device unsubscribed to %s", string_from_subscription(type, id));
    log_statistics(device, handle, type, id, false);
    return PRP_ERROR_ENUM_NO_ERROR;
}

void unsubscribe_all(device_t* device, pris_handle_t handle) {
    if (device == nullptr) {
        return;
    }
    // Takes a snapshot under the mutex, then works without it so platform calls do not hold the
    // table. remove_entries checks again, so an entry removed in the meantime yields removed false
    // and is skipped.
    subscription_entry_t items[DEVICE_SUBSCRIPTION_CAPACITY];
    uint32_t count = 0;
    sif_mutex_lock(device->subscription_mutex);
    for (uint32_t i = 0; i < device->subscription_count; ++i) {
        if (pris_handle_equal(device->subscriptions[i].handle, handle)) {
            items[count++] = device->subscriptions[i];
        }
    }
    sif_mutex_unlock(device->subscription_mutex);
    for (uint32_t i = 0; i < count; ++i) {
        subscription_type_t type = items[i].type;
        subscription_id_t id = items[i].id;
        bool removed = false;
        if (remove_entries(device, handle, type, id, &removed)) {
            log_statistics(device, handle, type, id, false);
            continue;
        }
        if (!removed) {
            continue;
        }
        // Invalid and custom stream entries never reached the platform, so only the table entry is
        // removed.
        if (type == SUBSCRIPTION_TYPE_STREAM && (id == PRP_STREAM_ENUM_INVALID || id == PRP_STREAM_ENUM_CUSTOM)) {
            continue;
        }
        unsubscribe_outcome_t outcome = platform_unsubscribe(device, type, id);
        // Fixed outcomes are dropped, since no request waits for an answer here.
        if (outcome.kind != UNSUBSCRIBE_PLATFORM) {
            continue;
        }
        if (outcome.platform == PLATMOD_ERROR_NOT_SUBSCRIBED) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Attempt to unsubscribe from %s while not subscribed",
                       string_from_subscription(type, id));
        } else if (outcome.platform == PLATMOD_ERROR_NO_ERROR) {
            DEVICE_LOG(device, PRIS_LOG_LEVEL_INFO, "Device unsubscribed to %s", string_from_subscription(type, id));
            log_statistics(device, handle, type, id, false);
        }
    }
}

bool holds_subscriptions(device_t* device, pris_handle_t handle) {
    bool holds = false;
    sif_mutex_lock(device->subscription_mutex);
    // Stops at the first entry of handle.
    for (uint32_t i = 0; i < device->subscription_count && !holds; ++i) {
        holds = pris_handle_equal(device->subscriptions[i].handle, handle);
    }
    sif_mutex_unlock(device->subscription_mutex);
    return holds;
}

bool subscriber_connected(device_t* device, pris_handle_t handle) {
    // Holding the wrapper acquires the subscriber's slot. record is null when handle no longer
    // names a subscription client, and the slot is released when the wrapper goes out of scope.
    scoped_handle_wrapper_t<subscription_client_t> slot(device->server, handle);
    return slot.record != nullptr;
}

void hand_subscriptions_to_departed(device_t* device, pris_handle_t handle) {
    subscription_entry_t items[DEVICE_SUBSCRIPTION_CAPACITY];
    uint32_t count = 0;
    sif_mutex_lock(device->subscription_mutex);
    // Each entry of the leaving handle is dropped when another subscriber holds the item;
    // otherwise it is relabelled DEVICE_DEPARTED_SUBSCRIBERS, so the item's platform subscription
    // stays held.
    for (uint32_t i = 0; i < device->subscription_count;) {
        subscription_entry_t& entry = device->subscriptions[i];
        if (!pris_handle_equal(entry.handle, handle)) {
            ++i;
            continue;
        }
        // Copied before removal or relabelling, so the statistics lines below still name the
        // leaving handle.
        items[count++] = entry;
        if (held_by_another(device, handle, entry.type, entry.id)) {
            // The last entry is swapped in and i is not advanced, so that entry is checked too.
            entry = device->subscriptions[--device->subscription_count];
            continue;
        }
        entry.handle = DEVICE_DEPARTED_SUBSCRIBERS;
        ++i;
    }
    sif_mutex_unlock(device->subscription_mutex);
    // Logged after the mutex is released, one line for each item the handle held.
    for (uint32_t i = 0; i < count; ++i) {
        log_statistics(device, handle, items[i].type, items[i].id, false);
    }
}
