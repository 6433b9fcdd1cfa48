// The tracker's and the services client's data callbacks: each only queues
// what it is handed in the module's rings, for the pump to deliver.
#include <cstring>
#include <initializer_list>

#include "platmod_internal.h"

namespace {

constexpr const char* UNIT = "platmod_legacy_qtp";
constexpr uint64_t IMAGE_SLOTS = 5;

platmod_t* module_of(void* user_data) { return static_cast<platmod_t*>(user_data); }

// Yields null both when no allocator is set and when the size does not fit in size_t, so callers
// treat the two the same way, as a failed allocation.
void* allocate(platmod_t* platmod, uint64_t size) {
    if (platmod->alloc == nullptr || size > SIZE_MAX) return nullptr;
    return platmod->alloc(platmod->alloc_user_data, static_cast<size_t>(size));
}

// Drops every queued entry by moving read up to write. It frees no payloads, so a ring whose
// entries own memory must have them released first, as platmod_empty_rings does.
template <typename Entry, uint32_t N>
void empty_ring(platmod_ring_t<Entry, N>& ring) {
    ring.read = ring.write;
}

// Copies one frame into its slot of the ring's pixel buffer. The buffer
// holds five frames of one size: a new size drops every queued frame and
// makes a new buffer. The caller holds the data mutex.
bool keep_frame(platmod_t* platmod, platmod_ring_t<platmod_image_entry_t, 5>& ring, void*& pixels,
                uint64_t& frame_size, platmod_image_entry_t entry, const void* data) {
    // A new buffer is made when the frame size changes, or when a nonzero size finds no buffer.
    // For example, 307200-byte frames allocate 1536000 bytes once, and later frames of that size
    // reuse it. A 614400-byte frame then replaces the buffer.
    if ((pixels == nullptr && entry.size != 0) || frame_size != entry.size) {
        platmod_release(platmod, pixels);
        frame_size = entry.size;
        // The queued entries index slots of the buffer just released, so they cannot be delivered.
        empty_ring(ring);
        if (entry.size != 0) {
            // Five frames in 64 bits: a size from the device must not wrap.
            const bool fits = entry.size <= UINT64_MAX / IMAGE_SLOTS;
            // Without this check, the product entry.size * 5 could wrap to a small allocation that
            // the memcpy below would overrun.
            pixels = fits ? allocate(platmod, entry.size * IMAGE_SLOTS) : nullptr;
            if (pixels == nullptr) {
                // With frame_size reset to 0, the next nonzero frame differs from it and tries the
                // allocation again. The false result makes the callback return 0, and the entry is
                // not queued.
                frame_size = 0;
                PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_INTERNAL);
                return false;
            }
        }
    }
    // The pixels go into slot ring.write before the push advances it, so the entry at index i
    // pairs with bytes i * size onward. With null data or size 0, the entry is still queued and
    // its slot keeps what it held.
    if (entry.size != 0 && data != nullptr)
        memcpy(static_cast<unsigned char*>(pixels) + ring.write * entry.size, data, static_cast<size_t>(entry.size));
    platmod_ring_push(ring, entry);
    return true;
}

// Header values are stored in list order. Positions past the list stay zero from the
// value-initialised entry.
platmod_image_entry_t image_entry(int64_t timestamp_us, std::initializer_list<uint32_t> header, uint64_t size) {
    platmod_image_entry_t e{};
    e.timestamp_us = timestamp_us;
    uint32_t i = 0;
    for (uint32_t value : header) e.header[i++] = value;
    e.size = size;
    return e;
}

}  // namespace

// The caller's pointer is cleared even when no free function is set. A later release, or
// keep_frame's null check, then sees no buffer.
void platmod_release(platmod_t* platmod, void*& block) {
    if (block != nullptr && platmod->free != nullptr) platmod->free(platmod->alloc_user_data, block);
    block = nullptr;
}

void platmod_note_arrival(platmod_t* platmod, int64_t timestamp_us) {
    // Unsigned: a stamp from the wire may be anything.
    const auto gap = static_cast<int64_t>(static_cast<uint64_t>(sif_get_timestamp_us(platmod->sif)) -
                                          static_cast<uint64_t>(timestamp_us));
    // Keeps the smallest gap since arrival_noted was last cleared (forget_device clears it). The
    // first sample after that sets the gap whatever its value.
    if (!platmod->arrival_noted || gap < platmod->arrival_least_us) platmod->arrival_least_us = gap;
    platmod->arrival_noted = true;
}

void platmod_push_presence(platmod_t* platmod, int64_t timestamp_us, int32_t state) {
    platmod_ring_push(platmod->rings.presence, platmod_presence_entry_t{timestamp_us, state});
}

void platmod_push_notification(platmod_t* platmod, const tracker_notification_t& notification) {
    platmod_ring_push(platmod->rings.notification, notification);
    // Counts every notification queued. platmod_mark_subscription_start records this count as the
    // row where a slot's subscription begins.
    ++platmod->notification_rows;
    const int read_slot = platmod_read_slot_changed_by(notification.type);
    // A negative slot means the type changes no read slot. The change counter lets
    // queue_read_changes see that a notification arrived while it was reading, and skip its own
    // stale value.
    if (read_slot >= 0) ++platmod->read_slots[read_slot].changes;
}

void platmod_mark_subscription_start(platmod_t* platmod, int slot) {
    platmod_lock data(platmod->data_mutex);
    platmod->slot_from_row[slot] = platmod->notification_rows;
}

// The caller holds the data mutex. The image-collection and custom rings own heap copies, so each
// live entry from read to write is released before the indices are reset; after the reset that
// range would be empty.
void platmod_empty_rings(platmod_t* platmod) {
    platmod_rings_t& r = platmod->rings;
    for (uint32_t i = r.image_collection.read; i != r.image_collection.write; i = platmod_ring_next<20>(i))
        platmod_release(platmod, r.image_collection.entries[i].payload);
    for (uint32_t i = r.custom.read; i != r.custom.write; i = platmod_ring_next<5>(i))
        platmod_release(platmod, r.custom.entries[i].payload);
    empty_ring(r.gaze);
    empty_ring(r.wearable);
    empty_ring(r.camera_image);
    empty_ring(r.clean_ir);
    empty_ring(r.head_pose);
    empty_ring(r.diagnostics_image);
    empty_ring(r.sync_port);
    empty_ring(r.image_collection);
    empty_ring(r.presence);
    empty_ring(r.notification);
    empty_ring(r.custom);
}

int platmod_take_gaze(void* user_data, const tracker_gaze_data_t* sample) {
    platmod_t* platmod = module_of(user_data);
    platmod_lock data(platmod->data_mutex);
    platmod_note_arrival(platmod, sample->timestamp_us);
    platmod_ring_push(platmod->rings.gaze, *sample);
    ++platmod->gaze_written;
    // A presence_source of 0 is the set-up's choice for a device whose presence comes from its
    // gaze samples, not from rows of its own.
    if (platmod->presence_source == 0) platmod_derive_presence(platmod, *sample);
    platmod_legacy_gaze_sync_port(platmod, sample);
    return 1;
}

int platmod_take_presence(void* user_data, const tracker_presence_data_t* row) {
    platmod_t* platmod = module_of(user_data);
    platmod_lock data(platmod->data_mutex);
    platmod_note_arrival(platmod, row->timestamp_us);
    // restart_streams_state pushes a presence of 0 one microsecond after this stamp to mark a new
    // connection.
    platmod->last_presence_time_us = row->timestamp_us;
    platmod_push_presence(platmod, row->timestamp_us, row->presence);
    return 1;
}

int platmod_take_wearable(void* user_data, const tracker_wearable_data_t* row) {
    platmod_t* platmod = module_of(user_data);
    platmod_lock data(platmod->data_mutex);
    platmod_note_arrival(platmod, row->timestamp_us);
    platmod_ring_push(platmod->rings.wearable, *row);
    return 1;
}

int platmod_take_syncport(void* user_data, const tracker_digital_syncport_data_t* row) {
    platmod_t* platmod = module_of(user_data);
    platmod_lock data(platmod->data_mutex);
    platmod_note_arrival(platmod, row->timestamp_us);
    platmod_syncport_entry_t entry{};
    entry.timestamp_us = row->timestamp_us;
    entry.signal = static_cast<uint32_t>(row->column_2);
    entry.kind = row->column_3;
    platmod_ring_push(platmod->rings.sync_port, entry);
    return 1;
}

int platmod_take_notification(void* user_data, const tracker_notification_t* notification) {
    platmod_t* platmod = module_of(user_data);
    platmod_notification_cache(platmod, notification);
    platmod_lock data(platmod->data_mutex);
    platmod_push_notification(platmod, *notification);
    return 1;
}

int platmod_take_image(void* user_data, const tracker_image_t* row, const void* pixels) {
    platmod_t* platmod = module_of(user_data);
    platmod_lock data(platmod->data_mutex);
    platmod_note_arrival(platmod, row->timestamp_us);
    const platmod_image_entry_t entry =
        image_entry(row->timestamp_us, {row->column_2, row->column_3, row->column_4}, row->data_size);
    // Returns 0 when the frame could not be kept because its buffer could not be allocated.
    return keep_frame(platmod, platmod->rings.camera_image, platmod->rings.camera_pixels,
                      platmod->camera_frame_size, entry, pixels) ? 1 : 0;
}

int platmod_take_clean_ir(void* user_data, const tracker_clean_ir_t* row, const void* pixels) {
    platmod_t* platmod = module_of(user_data);
    platmod_lock data(platmod->data_mutex);
    platmod_note_arrival(platmod, row->timestamp_us);
    platmod_image_entry_t entry =
        image_entry(row->timestamp_us, {row->column_2, row->column_3, row->column_4}, row->data_size);
    // Clean IR entries also carry column 6 as their flag.
    entry.flag = row->column_6;
    return keep_frame(platmod, platmod->rings.clean_ir, platmod->rings.clean_ir_pixels,
                      platmod->clean_ir_frame_size, entry, pixels) ? 1 : 0;
}

int platmod_take_diagnostics_image(void* user_data, const tracker_diagnostics_image_t* row, const void* pixels) {
    platmod_t* platmod = module_of(user_data);
    platmod_lock data(platmod->data_mutex);
    platmod_note_arrival(platmod, row->timestamp_us);
    const platmod_image_entry_t entry = image_entry(
        row->timestamp_us, {row->column_2, row->column_3, row->column_4, row->column_5, row->column_6},
        row->data_size);
    return keep_frame(platmod, platmod->rings.diagnostics_image, platmod->rings.diagnostics_pixels,
                      platmod->diagnostics_frame_size, entry, pixels) ? 1 : 0;
}

int platmod_take_custom(void* user_data, const tracker_custom_data_t* row) {
    platmod_t* platmod = module_of(user_data);
    void* copy = nullptr;
    // The copy is made before the data mutex is taken, so allocation and copying never hold up the
    // pump. A size of 0 queues a null payload, while a nonzero size with null data fails as an
    // allocation would.
    if (row->data_size != 0) {
        copy = row->data != nullptr ? allocate(platmod, row->data_size) : nullptr;
        if (copy == nullptr) {
            PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_INTERNAL);
            return 0;
        }
        memcpy(copy, row->data, static_cast<size_t>(row->data_size));
    }
    platmod_custom_entry_t entry{static_cast<int32_t>(row->reserved), static_cast<uint32_t>(row->data_size), copy};
    platmod_custom_entry_t dropped{};
    platmod_lock data(platmod->data_mutex);
    // A push that displaces the oldest entry hands it back in dropped. The ring owned its payload,
    // so it is freed here.
    if (platmod_ring_push(platmod->rings.custom, entry, &dropped)) platmod_release(platmod, dropped.payload);
    return 1;
}

int platmod_take_image_collection(void* user_data, const tracker_image_collection_t* row, const void* payload) {
    platmod_t* platmod = module_of(user_data);
    void* copy = nullptr;
    if (row->data_size != 0) {
        copy = payload != nullptr ? allocate(platmod, row->data_size) : nullptr;
        if (copy == nullptr) {
            PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_INTERNAL);
            return 0;
        }
        memcpy(copy, payload, static_cast<size_t>(row->data_size));
    }
    // The whole row is stored along with the copy. Its arrival is noted only under the lock, after
    // the copy was made.
    platmod_image_collection_entry_t entry{*row, copy};
    platmod_image_collection_entry_t dropped{};
    platmod_lock data(platmod->data_mutex);
    platmod_note_arrival(platmod, row->timestamp_us);
    if (platmod_ring_push(platmod->rings.image_collection, entry, &dropped))
        platmod_release(platmod, dropped.payload);
    return 1;
}

void platmod_take_head_pose(void* user_data, const oxsp_op_subscription_headpose_t* pose) {
    platmod_t* platmod = module_of(user_data);
    // Unlike the tracker callbacks, this one returns nothing and ignores a null module or pose.
    if (platmod == nullptr || pose == nullptr) return;
    platmod_lock data(platmod->data_mutex);
    oxsp_op_subscription_headpose_t entry = *pose;
    const float position[3] = {pose->position_x, pose->position_y, pose->position_z};
    float moved[3];
    // A pose whose position the view matrix cannot map is still queued, but with its position
    // marked invalid.
    if (!platmod_transform_point(platmod->view_matrix, position, moved)) entry.position_validity = 0;
    entry.position_x = moved[0];
    entry.position_y = moved[1];
    entry.position_z = moved[2];
    platmod_ring_push(platmod->rings.head_pose, entry);
}
