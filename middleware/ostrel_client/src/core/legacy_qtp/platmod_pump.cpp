// The data pump: drains the rings in a fixed order into the subscribers, and
// the helpers of the caller's wait loop, buffer clearing and reconnection.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platmod_internal.h"

namespace {

// Tag for errors logged by the pump, the data call and the wait-object release; reconnection
// failures are logged under INTERFACE_UNIT.
constexpr const char* UNIT = "platmod_legacy_qtp";
constexpr const char* INTERFACE_UNIT = "platmod_legacy";

// Hands every unread entry of a ring to `deliver`, oldest first, then marks
// the ring read.
template <typename Entry, uint32_t N, typename Deliver>
void drain(platmod_ring_t<Entry, N>& ring, Deliver deliver) {
    // Reading stops where read equals write, so an equal pair is an empty ring and nothing is
    // delivered. Entries are passed by reference, so a deliverer may change them in place.
    for (uint32_t i = ring.read; i != ring.write; i = platmod_ring_next<N>(i)) deliver(ring.entries[i]);
    // The read index moves once, after the whole batch, so every entry between the old read and
    // write is consumed even when the deliverer drops it.
    ring.read = ring.write;
}

// The same, with each entry's number: the count of rows the ring had taken
// before it (rows is the count after the newest).
template <typename Entry, uint32_t N, typename Deliver>
void drain_numbered(platmod_ring_t<Entry, N>& ring, uint64_t rows, Deliver deliver) {
    // The unread count is (write + N - read) % N. For example, with N = 8, read 6, write 2 and
    // rows 100, that gives 4 unread rows, numbered 96, 97, 98 and 99.
    uint64_t row = rows - (ring.write + N - ring.read) % N;
    drain(ring, [&](Entry& e) { deliver(e, row++); });
}

// Writes the wearable record's fields in order into its zeroed 256 bytes.
struct record_writer {
    // Cursor into the output bytes, advanced by the size of each field written or skipped.
    uint8_t* at;
    template <typename T>
    record_writer& put(T value) {
        // memcpy stores the value whatever the alignment of the cursor.
        memcpy(at, &value, sizeof(value));
        at += sizeof(value);
        return *this;
    }
    record_writer& skip(size_t bytes) {
        at += bytes;
        return *this;
    }
    // A 32-bit flag of 1 or 0 followed by the three coordinates.
    record_writer& xyz(bool valid, const float p[3]) { return put<int32_t>(valid).put(p[0]).put(p[1]).put(p[2]); }
};

void fill_wearable(const tracker_wearable_data_t& w, platmod_compound_stream_wearable_t* out) {
    // Zeroing first leaves the skipped gaps and any bytes past the last field at zero.
    memset(out, 0, sizeof(*out));
    record_writer r{out->bytes};
    // Column 15 is written before column 14.
    r.put(w.timestamp_us).put(w.column_15).put(w.column_14);
    for (const tracker_wearable_eye_t& eye : w.eye) {
        r.xyz(eye.point3d_1_validity != 0, eye.point3d_1);
        r.xyz(eye.point3d_2_validity != 0, eye.point3d_2);
        // No validity field is read here: a negative value counts as invalid, and the value is
        // still written.
        r.put<int32_t>(eye.value_1 >= 0.0f).put(eye.value_1);
        r.put<int32_t>(eye.value_2 >= 0.0f).put(eye.value_2);
        // The 2D point counts as valid only when both coordinates are non-negative.
        r.put<int32_t>(eye.point2d[0] >= 0.0f && eye.point2d[1] >= 0.0f).put(eye.point2d[0]).put(eye.point2d[1]);
        // Twelve zeroed bytes follow each eye's fields.
        r.skip(12);
    }
    // Column 20 comes before column 18.
    r.xyz(w.column_20.validity != 0, w.column_20.point);
    r.xyz(w.column_18.validity != 0, w.column_18.point);
}

void fill_image_collection(const platmod_image_collection_entry_t& e, platmod_stream_image_collection_t* out) {
    const tracker_image_collection_t& row = e.row;
    *out = {};
    out->timestamp_us = row.timestamp_us;
    const uint32_t header[6] = {row.column_2, row.column_3, row.column_4, row.column_5, row.column_6, row.column_7};
    memcpy(out->header, header, sizeof(header));
    // The copy is capped at the capacity. For example, a count of 5 against a capacity of 4 copies
    // 4 groups, while region_count still carries the row's own count.
    const uint32_t regions = row.region_group_count < TRACKER_REGION_GROUP_CAPACITY ? row.region_group_count
                                                                                     : TRACKER_REGION_GROUP_CAPACITY;
    out->region_count = static_cast<int32_t>(row.region_group_count);
    // The raw byte copy depends on both layouts having the same size, which this checks at compile
    // time.
    static_assert(sizeof(platmod_image_region_t) == sizeof(tracker_region_group_t));
    memcpy(out->regions, row.region_groups, regions * sizeof(tracker_region_group_t));
    const uint32_t further[5] = {row.column_9, row.column_10, row.column_11, row.column_12, row.column_13};
    memcpy(out->further, further, sizeof(further));
    const uint32_t leds = row.led_configuration_count < TRACKER_LED_CONFIGURATION_CAPACITY
                              ? row.led_configuration_count
                              : TRACKER_LED_CONFIGURATION_CAPACITY;
    out->led_entry_count = static_cast<int32_t>(row.led_configuration_count);
    static_assert(sizeof(platmod_led_configuration_t) == sizeof(tracker_led_configuration_t));
    memcpy(out->led_entries, row.led_configurations, leds * sizeof(tracker_led_configuration_t));
    out->payload_size = row.data_size;
    // Only the pointer is handed on. The caller releases the payload right after the callback
    // returns, so a subscriber may use it only during the call.
    out->payload = e.payload;
}

void fill_diagnostics_image(const platmod_image_entry_t& e, const void* pixels,
                            platmod_stream_diagnostics_image_t* out) {
    *out = {};
    const uint32_t bits = e.header[0];
    const uint64_t width = e.header[1];
    const uint64_t height = e.header[2];
    const uint64_t pixel_count = width * height;
    // The bits per pixel implied by the byte size, minus the stated depth. For example, 640×480
    // pixels in 614400 bytes imply 16 bits; with a depth of 10, that leaves 6 spare bits. An image
    // with no pixels gets 0 spare bits and no division.
    const int64_t spare = pixel_count == 0 ? 0 : static_cast<int64_t>(e.size * 8 / pixel_count) - bits;
    out->timestamp_us = e.timestamp_us;
    out->bits_per_pixel = static_cast<int32_t>(bits);
    out->spare_bits_per_pixel = pixel_count == 0 ? 0 : static_cast<int32_t>(spare);
    out->region_count = 1;
    // Continuing the example, 640 × ((10 + 6) / 8) gives 1280 bytes per row.
    const int64_t row_bytes = static_cast<int64_t>(width) * ((bits + out->spare_bits_per_pixel) / 8);
    const int32_t region[7] = {static_cast<int32_t>(e.header[4]), 0, 0, static_cast<int32_t>(width),
                               static_cast<int32_t>(height), static_cast<int32_t>(row_bytes), 0};
    memcpy(out->regions[0].values, region, sizeof(region));
    // Only a header value of 1 maps to type 1; every other value maps to 0.
    out->image_type = e.header[3] == 1 ? 1 : 0;
    out->image_size = static_cast<uint32_t>(e.size);
    out->pixels = pixels;
}

// Drains every ring in a fixed order under both locks that platmod_process holds. Each subscriber
// is looked up once per ring before that ring is drained.
void deliver_rings(platmod_t* platmod) {
    platmod_rings_t& r = platmod->rings;

    // The gaze steps of one sample walk back from it through the ring.
    for (uint32_t i = r.gaze.read; i != r.gaze.write; i = platmod_ring_next<256>(i)) platmod_deliver_gaze(platmod, i);
    r.gaze.read = r.gaze.write;

    auto head_pose = platmod_subscriber<platmod_stream_head_pose_callback_t>(platmod, PLATMOD_SLOT_HEAD_POSE);
    drain(r.head_pose, [&](const oxsp_op_subscription_headpose_t& p) {
        // With no subscriber, the rows are still marked read and are lost.
        if (head_pose == nullptr) return;
        // A validity flag is true only for a raw value of exactly 1.
        const platmod_stream_head_pose_t record{
            static_cast<int64_t>(p.timestamp),
            p.position_validity == 1,
            {p.position_x, p.position_y, p.position_z},
            {p.rotation_x_validity == 1, p.rotation_y_validity == 1, p.rotation_z_validity == 1},
            {p.rotation_x, p.rotation_y, p.rotation_z}};
        head_pose(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_HEAD_POSE));
    });

    // Presence always goes through platmod_deliver_presence, which can keep a row for a reserved
    // slot that has no subscriber yet.
    drain(r.presence, [&](const platmod_presence_entry_t& e) { platmod_deliver_presence(platmod, e); });

    auto wearable = platmod_subscriber<platmod_compound_stream_wearable_callback_t>(platmod, PLATMOD_SLOT_WEARABLE);
    drain(r.wearable, [&](const tracker_wearable_data_t& w) {
        if (wearable == nullptr) return;
        platmod_compound_stream_wearable_t record;
        fill_wearable(w, &record);
        wearable(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_WEARABLE));
    });

    auto custom = platmod_subscriber<platmod_stream_custom_callback_t>(platmod, PLATMOD_SLOT_CUSTOM);
    drain(r.custom, [&](platmod_custom_entry_t& e) {
        if (custom != nullptr) {
            const platmod_stream_custom_t record{e.stream_index, e.size, e.payload};
            custom(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_CUSTOM));
        }
        // The payload is released whether or not anyone subscribed, and only after the callback.
        platmod_release(platmod, e.payload);
    });

    auto collection =
        platmod_subscriber<platmod_stream_image_collection_callback_t>(platmod, PLATMOD_SLOT_IMAGE_COLLECTION);
    drain(r.image_collection, [&](platmod_image_collection_entry_t& e) {
        if (collection != nullptr) {
            platmod_stream_image_collection_t record;
            fill_image_collection(e, &record);
            collection(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_IMAGE_COLLECTION));
        }
        platmod_release(platmod, e.payload);
    });

    // Owed legacy deliveries are made before the notification rows.
    platmod_deliver_owed_legacy(platmod);
    drain_numbered(r.notification, platmod->notification_rows, [&](const tracker_notification_t& n, uint64_t row) {
        platmod_notification_deliver(platmod, &n, row);
    });

    // The sync-port ring is marked read even when nobody subscribes, so its rows do not pile up.
    if (platmod->subscribers[PLATMOD_SLOT_SYNC_PORT].callback != nullptr) platmod_legacy_deliver_sync_port(platmod);
    r.sync_port.read = r.sync_port.write;
    platmod_legacy_deliver_camera_image(platmod);

    auto diagnostics =
        platmod_subscriber<platmod_stream_diagnostics_image_callback_t>(platmod, PLATMOD_SLOT_DIAGNOSTICS_IMAGE);
    platmod_drain_frames(r.diagnostics_image, r.diagnostics_pixels,
                         [&](const platmod_image_entry_t& e, const void* pixels) {
                             if (diagnostics == nullptr) return;
                             platmod_stream_diagnostics_image_t record;
                             fill_diagnostics_image(e, pixels, &record);
                             diagnostics(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_DIAGNOSTICS_IMAGE));
                         });

    platmod_legacy_deliver_clean_ir(platmod);
}

template <typename Entry, uint32_t N>
bool unread(const platmod_ring_t<Entry, N>& ring) {
    return ring.read != ring.write;
}

}  // namespace

void platmod_deliver_presence(platmod_t* platmod, const platmod_presence_entry_t& e) {
    auto presence = platmod_subscriber<platmod_stream_user_presence_callback_t>(platmod, PLATMOD_SLOT_USER_PRESENCE);
    if (presence == nullptr) {
        if (platmod->slot_reserved[PLATMOD_SLOT_USER_PRESENCE]) {
            platmod->presence_kept = e;
            platmod->presence_kept_valid = true;
        }
        return;
    }
    // Only a change is delivered, so a repeated presence value is dropped. last_presence is
    // updated only on delivery, not when a row is kept for later.
    if (e.presence == platmod->last_presence) return;
    platmod->last_presence = e.presence;
    // Any value other than 1 or 2 is reported as 0.
    const platmod_stream_user_presence_t record{e.timestamp_us, e.presence == 2 ? 2 : e.presence == 1 ? 1 : 0};
    presence(&record, platmod_subscriber_data(platmod, PLATMOD_SLOT_USER_PRESENCE));
}

extern "C" {

platmod_error_t platmod_process(platmod_t* platmod, int64_t time_offset_us) {
    if (platmod == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    {
        platmod_lock data(platmod->data_mutex);
        // An unknown offset is stored as 0.
        platmod->time_offset_us = time_offset_us == PLATMOD_OFFSET_UNKNOWN ? 0 : time_offset_us;
    }
    // A missing tracker and a failed processing step both end the call before anything is
    // delivered.
    if (platmod->tracker == nullptr || tracker_process_data(platmod->tracker) != TRACKER_ERROR_NO_ERROR) {
        PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_CONNECTION_FAILED);
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    // The services link is optional: its failure is its own loss, logged
    // once, and the device's data is delivered all the same.
    platmod_services_tend(platmod);
    // Subscribers are locked before data, and both are held through the whole delivery.
    platmod_lock subscribers(platmod->subscriber_mutex);
    platmod_lock data(platmod->data_mutex);
    // Rows taken since the caller's estimate are in no estimate yet: where
    // they came faster, theirs rules, and the caller's next take has them.
    if (std::exchange(platmod->arrival_taken, false) && platmod->arrival_noted) {
        platmod->time_offset_us = std::min(time_offset_us, platmod->arrival_least_us);
    }
    deliver_rings(platmod);
    return PLATMOD_ERROR_NO_ERROR;
}

int platmod_data_in_buffer(platmod_t* platmod) {
    if (platmod == nullptr) return 0;
    platmod_lock data(platmod->data_mutex);
    const platmod_rings_t& r = platmod->rings;
    // Returns 1 when any ring holds unread rows; the order of the checks does not change the
    // answer.
    return unread(r.gaze) || unread(r.wearable) || unread(r.camera_image) || unread(r.clean_ir) ||
                   unread(r.head_pose) || unread(r.diagnostics_image) || unread(r.sync_port) ||
                   unread(r.image_collection) || unread(r.presence) || unread(r.notification) ||
                   unread(r.custom)
               ? 1
               : 0;
}

void platmod_clear_buffers(platmod_t* platmod) {
    if (platmod == nullptr) return;
    // Processing first moves rows that have already arrived into the rings, so they are emptied as
    // well. The result of this step is ignored.
    if (platmod->tracker != nullptr) tracker_process_data(platmod->tracker);
    platmod_lock data(platmod->data_mutex);
    platmod_empty_rings(platmod);
}

int platmod_get_wait_objects(platmod_t* platmod, platmod_transports_t* transports) {
    // Returns 0 on success and 1 on any failure.
    if (platmod == nullptr || transports == nullptr || platmod->tracker == nullptr) return 1;
    tracker_transports_t t{};
    if (tracker_acquire_transports(platmod->tracker, &t) != TRACKER_ERROR_NO_ERROR) return 1;
    transports->client_wait = t.client_wait;
    transports->call_pending_wait = t.call_pending_wait;
    transports->call_done_wait = t.call_done_wait;
    transports->data_arrived_wait = t.data_arrived_wait;
    transports->lock_taken = t.lock_taken;
    // A link marked down is no longer drained: its wait object would wake
    // the caller for nothing.
    transports->services_wait =
        platmod_services_up(platmod) ? services_acquire_subscription_transport(&platmod->services) : nullptr;
    return 0;
}

void platmod_release_wait_objects(platmod_t* platmod) {
    if (platmod == nullptr || platmod->tracker == nullptr) return;
    const tracker_error_t error = tracker_release_transports(platmod->tracker);
    // A failed release is logged but not returned.
    if (error != TRACKER_ERROR_NO_ERROR) PLATMOD_LOG_TRACKER_ERROR(platmod, UNIT, error);
    // Also after the link went down since the acquire: the lock this thread
    // took must go back. The release does nothing where it took none.
    if (platmod_services_initialised(platmod)) services_release_subscription_transport(&platmod->services);
}

platmod_error_t platmod_reconnect(platmod_t* platmod) {
    if (platmod == nullptr) return PLATMOD_ERROR_INVALID_PARAMETER;
    if (platmod->tracker == nullptr) {
        PLATMOD_LOG_ERROR(platmod, INTERFACE_UNIT, PLATMOD_ERROR_CONNECTION_FAILED);
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    const tracker_error_t error = tracker_reconnect(platmod->tracker, platmod_device_setup, platmod);
    // Only these two tracker errors count as a lost connection; every other error is reported as
    // internal.
    if (error == TRACKER_ERROR_CONNECTION_FAILED || error == TRACKER_ERROR_FIRMWARE_NO_RESPONSE) {
        PLATMOD_LOG_ERROR(platmod, INTERFACE_UNIT, PLATMOD_ERROR_CONNECTION_FAILED);
        return PLATMOD_ERROR_CONNECTION_FAILED;
    }
    if (error != TRACKER_ERROR_NO_ERROR) {
        PLATMOD_LOG_ERROR(platmod, INTERFACE_UNIT, PLATMOD_ERROR_INTERNAL);
        return PLATMOD_ERROR_INTERNAL;
    }
    // The device is back whatever the services link does: a failed retry is
    // logged, and the next reconnect (or the pump) tries again.
    platmod_retry_services(platmod);
    // Started streams are reported before the re-description change is told.
    platmod_report_started_streams(platmod);
    // The set-up read everything again: what the device refused or lacked on
    // an earlier connection it may give on this one.
    return platmod_tell_report(platmod, PLATMOD_DEVICE_CHANGE_DESCRIBED_AGAIN);
}

bool platmod_device_link_lost(const platmod_t* platmod) {
    // A null module counts as a lost link.
    return platmod == nullptr || tracker_main_link_lost(platmod->tracker);
}

bool platmod_take_arrival(platmod_t* platmod, int64_t* least_gap_us) {
    if (platmod == nullptr || least_gap_us == nullptr) return false;
    // Its failure is the next process step's to report.
    if (platmod->tracker != nullptr) tracker_process_data(platmod->tracker);
    platmod_lock data(platmod->data_mutex);
    *least_gap_us = platmod->arrival_least_us;
    // The next platmod_process consumes this flag and may lower its stored offset to this least
    // gap.
    platmod->arrival_taken = true;
    return std::exchange(platmod->arrival_noted, false);
}

bool platmod_device_clock_unanswered(const platmod_t* platmod) {
    // Unlike platmod_device_link_lost, a null module gives false here and in
    // platmod_device_answered.
    return platmod != nullptr && tracker_clock_unanswered(platmod->tracker);
}

bool platmod_device_answered(const platmod_t* platmod) {
    return platmod != nullptr && tracker_answered_last_request(platmod->tracker);
}

}  // extern "C"
