// Pumping and callback delivery: the wait over the devices' subscription
// channels, the processing step, and the conversion of every PRP package,
// compound package and property notification into the record handed to the
// user's callback.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>

#include "internal_device_embedded.h"
#include "platmod.h"
#include "pr_ipc_service.h"
#include "property.h"
#include "sif_posix.h"
#include "transport.h"

namespace qarel_core {

namespace {

// Every report from this file names the device core's unit, and the REPORT macro adds the line and
// function of the call site.
constexpr const char* UNIT = "internal_device";

#define REPORT(api, error) report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, __func__)

// The device stamp plus the offset in use, added as unsigned: a stamp from
// the wire may be anything.
int64_t system_time(const qarel_device_t* device, uint64_t device_us) {
    // A negative offset cast to unsigned wraps, and the sum wraps back. For example, stamp
    // 1'000'000 with offset -250 gives 999'750. Unsigned wrap is defined, so a stamp of any size
    // cannot overflow as signed.
    return static_cast<int64_t>(device_us + static_cast<uint64_t>(device_clock_offset(device)));
}

// A row of the device's streams, stamped by its clock: while the clock has
// not answered, the row's arrival joins the estimate before it is stamped.
// Head poses come from the local services' clock, and a device log's
// entries and the notifications tell times of other events: they stay out.
int64_t row_time(qarel_device_t* device, uint64_t device_us) {
    // Only rows stamped by the device clock pass through here. While the connection has no
    // answered clock sample, each such row feeds the arrival estimate before its own stamp is
    // converted, so the row can already be stamped with an offset that counts it.
    if (device_estimating(device)) {
        const int64_t now = sif_get_timestamp_us(device->sif);
        // The gap is receipt time minus stamp, taken in unsigned and then read as signed. For
        // example, receipt 5'000'300 and stamp 5'000'000 give 300, and a stamp ahead of receipt
        // gives a negative gap without overflow.
        device_arrival_note(device, now, static_cast<int64_t>(static_cast<uint64_t>(now) - device_us));
    }
    return system_time(device, device_us);
}

// Maps the wire's valid flag to the 1/0 validity field of the user records.
uint32_t validity(bool valid) { return valid ? 1 : 0; }

// A count from a package, clamped to its record's array; negative counts are 0.
int32_t clamped(int32_t count, int32_t capacity) { return std::clamp(count, 0, capacity); }

// Copies the validity and all three components, whatever the validity.
qarel_valid_vec3_t vec3(const prp_valid_vec3_t& v) {
    return {validity(v.valid), {v.value[0], v.value[1], v.value[2]}};
}
qarel_valid_vec2_t vec2(const prp_valid_vec2_t& v) { return {validity(v.valid), {v.value[0], v.value[1]}}; }
qarel_valid_float_t scalar(const prp_valid_value_t& v) { return {validity(v.valid), v.value}; }

using record_callback = void (*)(const void*, void*);

// Delivery runs under the callback mutex, so a subscription change on
// another thread waits for the running callback. A slot a reconnect ended
// keeps its callback until the next subscription change: it hears nothing.
void deliver(qarel_device_t* device, const device_stream_slot_t& slot, const void* record) {
    // The callback mutex is held across the user's callback, so a subscription change on another
    // thread cannot empty the slot mid-call.
    held hold(device->callback_mutex);
    // A slot whose subscription a reconnect ended keeps its callback pointer until the next
    // subscription change empties it, so the ended mark must be checked here as well as the null
    // callback.
    if (slot.callback != nullptr && !stream_slot_ended(device, slot)) {
        reinterpret_cast<record_callback>(slot.callback)(record, slot.user_data);
    }
}

// The record is zero-initialised, so any field not copied below reaches the user as zero.
qarel_gaze_data_eye_t gaze_eye(const prp_advanced_gaze_eye_t& e) {
    qarel_gaze_data_eye_t out{};
    out.gaze_origin_user = vec3(e.gaze_origin_user);
    out.gaze_origin_trackbox = vec3(e.gaze_origin_trackbox);
    out.gaze_point_user = vec3(e.gaze_point_user);
    out.gaze_point_display[0] = e.gaze_point_display[0];
    out.gaze_point_display[1] = e.gaze_point_display[1];
    out.scalar_1 = scalar(e.scalar_1);
    out.extra[0] = e.extra[0];
    out.extra[1] = e.extra[1];
    out.pupil_diameter = scalar(e.pupil_diameter);
    return out;
}

// Keeps a wire value from 0 to highest and turns anything above it into 0. With highest 2, for
// example, 3 becomes 0.
uint32_t kept_or_zero(uint32_t value, uint32_t highest) { return value <= highest ? value : 0; }

void deliver_device_log(qarel_device_t* device, const device_stream_slot_t& slot, const prp_stream_device_log_t& p) {
    // At most 100 entries are taken, and a negative count from the wire becomes 0.
    const auto count = static_cast<uint32_t>(clamped(p.entry_count, 100));
    auto* entries = static_cast<qarel_device_log_entry_t*>(
        internal_api_alloc(device->api, count * sizeof(qarel_device_log_entry_t) + 1));
    // An allocation failure drops the whole log package after reporting it, and the callback hears
    // nothing.
    if (entries == nullptr) {
        REPORT(device->api, QAREL_ERROR_ALLOCATION_FAILED);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Log entry stamps use system_time, not row_time, so they never feed the arrival estimate.
        // A null text is handed out as an empty string.
        entries[i] = {system_time(device, p.entries[i].stamp), p.entries[i].text != nullptr ? p.entries[i].text : ""};
    }
    const qarel_device_log_t record{count, entries};
    deliver(device, slot, &record);
    // The entries are freed right after the callback returns, so the record and its array are
    // valid only for the length of that call.
    internal_api_free(device->api, entries);
}

}  // namespace

// Handles one plain PRP stream package: it converts the package into the user record for its
// stream kind and delivers it to that stream's slot.
void receive_stream_prp(prp_stream_enum_t stream, const prp_stream_union_t* data, void* user) {
    auto* device = static_cast<qarel_device_t*>(user);
    // Only plain stream kinds below DEVICE_STREAM_SLOTS are handled. That keeps the index inside
    // the plain slots and away from the compound slots that follow them.
    if (stream <= PRP_STREAM_ENUM_INVALID || stream >= DEVICE_STREAM_SLOTS) return;
    const device_stream_slot_t& slot = device->streams[stream];
    switch (stream) {
    // Custom packages bypass the custom slot in streams. They are matched by id against the custom
    // entries, and only the first entry with that id and a callback hears the package.
    case PRP_STREAM_ENUM_CUSTOM: {
        const prp_stream_custom_t& p = data->custom;
        const qarel_custom_stream_data_t record{p.custom_stream_id, p.data_size, p.data};
        // The custom table is read under the callback mutex because subscription changes rewrite
        // it under that mutex. The count is capped at the table's capacity.
        held hold(device->callback_mutex);
        const uint32_t count = std::min(device->custom_stream_count, DEVICE_CUSTOM_STREAMS);
        for (uint32_t i = 0; i < count; ++i) {
            const device_custom_stream_t& entry = device->custom_streams[i];
            if (entry.id == p.custom_stream_id && entry.callback != nullptr) {
                reinterpret_cast<record_callback>(entry.callback)(&record, entry.user_data);
                break;
            }
        }
        return;
    }
    // A head pose is stamped by the local services' clock, so it uses system_time and never feeds
    // the arrival estimate.
    case PRP_STREAM_ENUM_HEADPOSE: {
        const prp_stream_head_pose_t& p = data->head_pose;
        qarel_head_pose_t record{};
        record.system_time_stamp = system_time(device, p.timestamp_us);
        record.position_validity = validity(p.position_valid);
        // Position and each rotation component are copied only when valid. Otherwise they stay
        // zero from the record's initialisation.
        if (p.position_valid) std::memcpy(record.position, p.position, sizeof record.position);
        for (int i = 0; i < 3; ++i) {
            record.rotation_validity[i] = validity(p.rotation_valid[i]);
            if (p.rotation_valid[i]) record.rotation[i] = p.rotation[i];
        }
        deliver(device, slot, &record);
        return;
    }
    // Both gaze point kinds share one wire layout and one record type. Each is delivered to its
    // own slot.
    case PRP_STREAM_ENUM_GAZE_POINT:
    case PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT: {
        const prp_stream_gaze_point_t& p = data->gaze_point;
        const qarel_gaze_point_t record{row_time(device, p.timestamp_us), validity(p.valid),
                                        {p.position[0], p.position[1]}};
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_GAZE_ORIGIN:
    case PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED: {
        const prp_stream_eye_positions_t& p = data->eye_positions;
        const qarel_eye_pair_t record{row_time(device, p.timestamp_us), vec3(p.left), vec3(p.right)};
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_ADVANCED_GAZE: {
        const prp_stream_advanced_gaze_t& p = data->advanced_gaze;
        // The advanced gaze record carries the raw device stamp next to the converted system
        // stamp.
        const qarel_gaze_data_t record{static_cast<int64_t>(p.timestamp_us), row_time(device, p.timestamp_us),
                                       gaze_eye(p.left), gaze_eye(p.right)};
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_IMAGE_COLLECTION: {
        const prp_stream_image_collection_t& p = data->image_collection;
        // A package claiming more regions or items than the record can hold is reported as an
        // internal error and dropped whole. The clamps below only turn negative counts into 0.
        if (p.region_count > 10 || p.item_count > 64) {
            REPORT(device->api, QAREL_ERROR_INTERNAL);
            return;
        }
        qarel_image_collection_t record{};
        record.device_time_stamp = static_cast<int64_t>(p.timestamp_us);
        record.system_time_stamp = row_time(device, p.timestamp_us);
        std::memcpy(record.header, p.header, sizeof record.header);
        record.region_count = clamped(p.region_count, 10);
        std::memcpy(record.regions, p.regions, sizeof record.regions);
        std::memcpy(record.frame, p.frame, sizeof record.frame);
        record.item_count = clamped(p.item_count, 64);
        std::memcpy(record.items, p.items, sizeof record.items);
        record.image_size = p.image_size;
        record.image_data = p.image_data;
        deliver(device, slot, &record);
        return;
    }
    // Both low-frequency head kinds use system_time, not row_time, so their stamps stay out of the
    // arrival estimate.
    case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION:
    case PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION: {
        const prp_stream_low_frequency_head_t& p = data->low_frequency_head;
        const qarel_low_frequency_head_t record{system_time(device, p.timestamp_us), vec3(p.sample)};
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_MULTIPLE_FACES: {
        const prp_stream_multiple_faces_t& p = data->multiple_faces;
        qarel_multiple_faces_t record{};
        record.device_time_stamp = static_cast<int64_t>(p.timestamp_us);
        record.system_time_stamp = row_time(device, p.timestamp_us);
        record.validity = validity(p.valid);
        // At most 64 faces are copied. Each wire face row gives the box from its leading values,
        // the value from index 4, and the kind from index 5, kept only when it is 0 to 2.
        record.face_count = clamped(p.face_count, 64);
        for (int32_t i = 0; i < record.face_count; ++i) {
            std::memcpy(record.faces[i].box, p.faces[i], sizeof record.faces[i].box);
            record.faces[i].value = p.faces[i][4];
            record.faces[i].kind = kept_or_zero(p.faces[i][5], 2);
        }
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE: {
        const prp_stream_wearable_limited_image_t& p = data->wearable_limited_image;
        const qarel_wearable_limited_image_t record{row_time(device, p.timestamp_us),
                                                    p.info_1,
                                                    {p.info_2[0], p.info_2[1]},
                                                    p.image_size,
                                                    p.image_data,
                                                    {p.info_3[0], p.info_3[1]},
                                                    p.second_size,
                                                    p.second_data};
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_WEARABLE_FOVEATED: {
        const prp_stream_wearable_foveated_t& p = data->wearable_foveated;
        // Only 1 or 2 pass through as the validity. Any other wire value becomes 0.
        const uint32_t valid = p.value_1 == 1 || p.value_1 == 2 ? p.value_1 : 0;
        const qarel_wearable_foveated_gaze_t record{row_time(device, p.timestamp_us), valid,
                                                    {p.vector_3[0], p.vector_3[1], p.vector_3[2]}};
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE: {
        const prp_stream_diagnostics_image_t& p = data->diagnostics_image;
        qarel_diagnostics_image_t record{};
        record.device_time_stamp = static_cast<int64_t>(p.timestamp_us);
        record.system_time_stamp = row_time(device, p.timestamp_us);
        record.image_info = p.image_info;
        record.image_extra = p.image_extra;
        record.region_count = clamped(p.region_count, 4);
        // Only the clamped number of regions is copied, at most 4. The rest of the array stays
        // zero.
        std::memcpy(record.regions, p.regions, record.region_count * sizeof record.regions[0]);
        // Maps the image trailer: wire 2 becomes 1, wire 3 becomes 2, and anything else becomes 0.
        record.kind = p.image_trailer == 2 ? 1 : p.image_trailer == 3 ? 2 : 0;
        record.image_size = p.image_size;
        record.image_data = p.image_data;
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE:
    case PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE: {
        const prp_stream_camera_image_t& p = data->camera_image;
        qarel_camera_image_t record{};
        record.system_time_stamp = row_time(device, p.timestamp_us);
        std::memcpy(record.image_info, p.image_info, sizeof record.image_info);
        record.image_size = p.image_size;
        record.image_data = p.image_data;
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION: {
        const prp_stream_proximity_data_collection_t& p = data->proximity_data_collection;
        // The last field of the proximity record is always 0 here.
        const qarel_proximity_data_t record{static_cast<int64_t>(p.timestamp_us), row_time(device, p.timestamp_us),
                                            {p.values[0], p.values[1]}, p.values[2], 0};
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION: {
        // The entrance pupil package reuses the eye-positions member of the wire union.
        const prp_stream_eye_positions_t& p = data->eye_positions;
        const qarel_wearable_entrance_pupil_t record{static_cast<int64_t>(p.timestamp_us),
                                                     row_time(device, p.timestamp_us), vec3(p.left), vec3(p.right)};
        deliver(device, slot, &record);
        return;
    }
    // Both wearable image kinds share the wire layout and record type. Each goes to its own slot.
    case PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE:
    case PRP_STREAM_ENUM_WEARABLE_IMAGE: {
        const prp_stream_wearable_image_t& p = data->wearable_image;
        qarel_wearable_image_t record{};
        record.device_time_stamp = static_cast<int64_t>(p.timestamp_us);
        record.system_time_stamp = row_time(device, p.timestamp_us);
        record.image_info = p.image_info;
        record.image_extra = p.image_extra;
        record.region_count = clamped(p.region_count, 4);
        std::memcpy(record.regions, p.regions, record.region_count * sizeof record.regions[0]);
        record.image_size = p.image_size;
        record.image_data = p.image_data;
        deliver(device, slot, &record);
        return;
    }
    case PRP_STREAM_ENUM_DEVICE_LOG:
        deliver_device_log(device, slot, data->device_log);
        return;
    case PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS: {
        const prp_stream_absolute_eye_openness_t& p = data->absolute_eye_openness;
        const qarel_absolute_eye_openness_t record{static_cast<int64_t>(p.timestamp_us),
                                                   row_time(device, p.timestamp_us), scalar(p.left), scalar(p.right)};
        deliver(device, slot, &record);
        return;
    }
    // Stream kinds with no case here are dropped without a report.
    default:
        return;
    }
}

namespace {

// Gives 1 when the value is exactly 0.0f, whether or not the value is marked valid.
uint32_t exactly_zero(const prp_valid_value_t& v) { return v.value == 0.0f ? 1 : 0; }

// For the combined wearable package's eyes: the flag pair is the second scalar's validity and
// whether that scalar is exactly zero.
qarel_wearable_advanced_eye_t advanced_eye(const prp_wearable_eye_t& e) {
    return {vec3(e.vector_1), vec3(e.vector_2), scalar(e.scalar_1), vec2(e.point_1), vec2(e.point_2),
            {validity(e.scalar_2.valid), exactly_zero(e.scalar_2)}};
}

// For the advanced wearable package's eyes: the flag pair comes straight from the package's two
// flags.
qarel_wearable_advanced_eye_t advanced_eye(const prp_wearable_advanced_eye_t& e) {
    return {vec3(e.vector_1), vec3(e.vector_2), scalar(e.scalar), vec2(e.point_1), vec2(e.point_2),
            {validity(e.flags[0]), validity(e.flags[1])}};
}

}  // namespace

// Handles one compound stream package: it converts the package into its user record and delivers
// it to the compound slot of that kind.
void receive_compound_stream_prp(prp_compound_stream_enum_t stream, const prp_compound_stream_union_t* data,
                                 void* user) {
    auto* device = static_cast<qarel_device_t*>(user);
    // Compound slots sit directly behind the DEVICE_STREAM_SLOTS plain slots. Only the enum values
    // with a case below index them.
    const device_stream_slot_t* slots = &device->streams[DEVICE_STREAM_SLOTS];
    switch (stream) {
    case PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ: {
        const auto& p = data->user_position_guide;
        const qarel_user_position_guide_t record{row_time(device, p.timestamp_us), vec3(p.left), vec3(p.right)};
        deliver(device, slots[stream], &record);
        return;
    }
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER: {
        const auto& p = data->wearable_consumer;
        const qarel_wearable_consumer_data_t record{
            row_time(device, p.timestamp_us),
            vec2(p.section_1_left),
            vec2(p.section_1_right),
            {validity(p.flags_1[0]), validity(p.flags_1[1])},
            vec2(p.section_2_left),
            vec2(p.section_2_right),
            {validity(p.flags_2[0]), validity(p.flags_2[1])},
            vec3(p.combined_1),
            vec3(p.combined_2),
            scalar(p.combined_scalar),
            {validity(p.flags_3[0]), validity(p.flags_3[1])}};
        deliver(device, slots[stream], &record);
        return;
    }
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED: {
        const auto& p = data->wearable_advanced;
        const qarel_wearable_advanced_data_t record{static_cast<int64_t>(p.timestamp_us),
                                                    row_time(device, p.timestamp_us),
                                                    advanced_eye(p.left),
                                                    advanced_eye(p.right),
                                                    vec3(p.combined_1),
                                                    vec3(p.combined_2),
                                                    scalar(p.combined_scalar),
                                                    {validity(p.flags[0]), validity(p.flags[1])}};
        deliver(device, slots[stream], &record);
        return;
    }
    // The combined wearable package has no slot of its own. It is split into the consumer record
    // and the advanced record, built from the same eye data.
    case PRP_COMPOUND_STREAM_ENUM_WEARABLE: {
        // One package feeds both wearable subscribers, the consumer first.
        const auto& p = data->wearable;
        const qarel_wearable_consumer_data_t consumer{
            row_time(device, p.timestamp_us),
            vec2(p.left.point_1),
            vec2(p.left.point_2),
            {validity(p.left.scalar_2.valid), exactly_zero(p.left.scalar_2)},
            vec2(p.right.point_1),
            vec2(p.right.point_2),
            {validity(p.right.scalar_2.valid), exactly_zero(p.right.scalar_2)},
            vec3(p.combined_1),
            vec3(p.combined_2),
            scalar(p.extra_scalar),
            {validity(p.flag_1), validity(p.flag_2)}};
        // Each delivery checks its own slot, so either subscriber may hear the package alone.
        deliver(device, slots[PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER], &consumer);
        const qarel_wearable_advanced_data_t advanced{static_cast<int64_t>(p.timestamp_us),
                                                      row_time(device, p.timestamp_us),
                                                      advanced_eye(p.left),
                                                      advanced_eye(p.right),
                                                      vec3(p.combined_1),
                                                      vec3(p.combined_2),
                                                      scalar(p.extra_scalar),
                                                      {validity(p.flag_1), validity(p.flag_2)}};
        deliver(device, slots[PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED], &advanced);
        return;
    }
    // Other compound kinds are dropped without a report.
    default:
        return;
    }
}

namespace {

// Pairs a property with the notification type and value type it is reported under.
struct notification_row {
    prp_property_enum_t property;
    qarel_notification_type_t type;
    qarel_notification_value_type_t value_type;
};

// Lists the properties that become user notifications. A property not listed here never reaches
// the notification callback.
constexpr notification_row NOTIFICATIONS[] = {
    {PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, QAREL_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED,
     QAREL_NOTIFICATION_VALUE_TYPE_STATE},
    {PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, QAREL_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED,
     QAREL_NOTIFICATION_VALUE_TYPE_STATE},
    {PRP_PROPERTY_ENUM_DISPLAY_AREA, QAREL_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED,
     QAREL_NOTIFICATION_VALUE_TYPE_DISPLAY_AREA},
    {PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED,
     QAREL_NOTIFICATION_VALUE_TYPE_FLOAT},
    {PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, QAREL_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED,
     QAREL_NOTIFICATION_VALUE_TYPE_STATE},
    {PRP_PROPERTY_ENUM_DEVICE_PAUSED, QAREL_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED,
     QAREL_NOTIFICATION_VALUE_TYPE_STATE},
    {PRP_PROPERTY_ENUM_CALIBRATION_ID, QAREL_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED,
     QAREL_NOTIFICATION_VALUE_TYPE_UINT},
    {PRP_PROPERTY_ENUM_ENABLED_EYE, QAREL_NOTIFICATION_TYPE_ENABLED_EYE_CHANGED,
     QAREL_NOTIFICATION_VALUE_TYPE_ENABLED_EYE},
    {PRP_PROPERTY_ENUM_FAULTS, QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED, QAREL_NOTIFICATION_VALUE_TYPE_STRING},
    {PRP_PROPERTY_ENUM_WARNINGS, QAREL_NOTIFICATION_TYPE_WARNINGS_CHANGED, QAREL_NOTIFICATION_VALUE_TYPE_STRING},
};

// Lists the properties whose notifications reach only the property's own subscriber and never the
// notification callback.
constexpr prp_property_enum_t IMPLEMENTED_AS_PROPERTY[] = {
    PRP_PROPERTY_ENUM_USER_PRESENCE, PRP_PROPERTY_ENUM_FACE_ID_STATE, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS,
    PRP_PROPERTY_ENUM_FIELD_OF_USE,  PRP_PROPERTY_ENUM_DISPLAY_ID,    PRP_PROPERTY_ENUM_PRESENCE,
    PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL,
};

// Keeps 1 or 2 and turns any other wire value into 0.
uint32_t timed_value(uint32_t value) { return value == 1 || value == 2 ? value : 0; }

using frequency_callback = void (*)(float, void*);
using presence_callback = void (*)(uint32_t, int64_t, void*);
using pointer_callback = void (*)(const void*, void*);
using value_callback = void (*)(uint32_t, void*);

// The property's own subscriber with the arguments of its property; the
// caller holds the callback mutex.
void call_subscriber(qarel_device_t* device, prp_property_enum_t property, const prp_property_union_t& v) {
    // An empty slot, or one a reconnect ended, hears nothing. The caller's callback mutex keeps
    // the slot stable for the call.
    const device_callback_slot_t& slot = device->properties[property];
    if (slot.callback == nullptr || property_slot_ended(device, property)) return;
    void* user = slot.user_data;
    switch (property) {
    case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY:
        reinterpret_cast<frequency_callback>(slot.callback)(v.advanced_gaze_output_frequency.value, user);
        return;
    case PRP_PROPERTY_ENUM_USER_PRESENCE: {
        const uint32_t p = v.user_presence.value;
        // Maps the wire presence 1, 2, 3 to 0, 1, 2. Any other wire value also becomes 0, so it
        // reads the same as wire 1.
        const uint32_t status = p == 1 ? 0 : p == 2 ? 1 : p == 3 ? 2 : 0;
        reinterpret_cast<presence_callback>(slot.callback)(status, system_time(device, v.user_presence.timestamp_us),
                                                           user);
        return;
    }
    case PRP_PROPERTY_ENUM_FACE_ID_STATE: {
        const uint32_t s = v.face_id_state.values[0];
        // Maps a wire state from 2 to 5 down by one, so 2 becomes 1 and 5 becomes 4; any other
        // value becomes 0. The second value passes unchanged, and the callback receives the
        // two-value array.
        const uint32_t state[2] = {s >= 2 && s <= 5 ? s - 1 : 0, v.face_id_state.values[1]};
        reinterpret_cast<pointer_callback>(slot.callback)(state, user);
        return;
    }
    case PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS:
        reinterpret_cast<pointer_callback>(slot.callback)(&v.face_id_parameters.value, user);
        return;
    case PRP_PROPERTY_ENUM_FIELD_OF_USE:
        // Only PRP_FIELD_OF_USE_2 maps to 2. Every other wire value reports 1.
        reinterpret_cast<value_callback>(slot.callback)(v.field_of_use == PRP_FIELD_OF_USE_2 ? 2 : 1, user);
        return;
    case PRP_PROPERTY_ENUM_DISPLAY_ID: {
        char text[sizeof v.display_id.value];
        // The text is copied into a local buffer of the wire field's size. The pointer handed out
        // is valid only during the callback.
        copy_text(text, sizeof text, v.display_id.value, sizeof v.display_id.value);
        reinterpret_cast<pointer_callback>(slot.callback)(text, user);
        return;
    }
    case PRP_PROPERTY_ENUM_PRESENCE:
    case PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL: {
        // Presence and ambient light both arrive through the union's presence member as a timed
        // value. Their stamps use system_time, so they never feed the arrival estimate.
        const prp_property_timed_value_t& t = v.presence;
        struct {
            int64_t time_stamp;
            uint32_t value;
        } record{system_time(device, t.timestamp_us), timed_value(t.value)};
        reinterpret_cast<pointer_callback>(slot.callback)(&record, user);
        return;
    }
    case PRP_PROPERTY_ENUM_FAULTS:
    case PRP_PROPERTY_ENUM_WARNINGS: {
        char text[sizeof v.faults.value];
        copy_text(text, sizeof text, v.faults.value, sizeof v.faults.value);
        reinterpret_cast<pointer_callback>(slot.callback)(text, user);
        return;
    }
    default:
        return;
    }
}

// Names the properties that are both in the notification table and handled by call_subscriber.
// Their subscriber is called before the notification callback.
bool subscriber_first(prp_property_enum_t property) {
    return property == PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY || property == PRP_PROPERTY_ENUM_FAULTS ||
           property == PRP_PROPERTY_ENUM_WARNINGS;
}

}  // namespace

// A linear search of the table.
bool qarel_notification_is_implemented_as_property(prp_property_enum_t property) {
    return std::find(std::begin(IMPLEMENTED_AS_PROPERTY), std::end(IMPLEMENTED_AS_PROPERTY), property) !=
           std::end(IMPLEMENTED_AS_PROPERTY);
}

bool qarel_notification_from_prp(prp_property_enum_t property, const prp_property_union_t* v,
                                 qarel_notification_t* out) {
    const notification_row* row = nullptr;
    for (const auto& r : NOTIFICATIONS) {
        // The table has one row per property, so the row found is that property's own.
        if (r.property == property) row = &r;
    }
    if (row == nullptr) return false;
    // The record is zeroed first, so the union bytes its value type leaves unused reach the user
    // as zero.
    std::memset(out, 0, sizeof *out);
    out->type = row->type;
    out->value_type = row->value_type;
    switch (property) {
    case PRP_PROPERTY_ENUM_DISPLAY_AREA:
        std::memcpy(out->value.display_area.top_left, v->display_area.top_left, sizeof v->display_area.top_left);
        std::memcpy(out->value.display_area.top_right, v->display_area.top_right, sizeof v->display_area.top_right);
        std::memcpy(out->value.display_area.bottom_left, v->display_area.bottom_left,
                    sizeof v->display_area.bottom_left);
        break;
    case PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY:
        out->value.float_value = v->advanced_gaze_output_frequency.value;
        break;
    case PRP_PROPERTY_ENUM_CALIBRATION_ID: out->value.uint_value = v->calibration_id.value; break;
    case PRP_PROPERTY_ENUM_ENABLED_EYE: {
        const uint32_t e = v->enabled_eye.value;
        // Maps the enabled-eye value: wire 1 becomes 0, wire 2 becomes 1, and any other value
        // becomes 2.
        out->value.enabled_eye = e == 1 ? 0 : e == 2 ? 1 : 2;
        break;
    }
    case PRP_PROPERTY_ENUM_FAULTS:
    case PRP_PROPERTY_ENUM_WARNINGS:
        copy_text(out->value.string, sizeof out->value.string, v->faults.value, sizeof v->faults.value);
        break;
    // The state rows read their value through the power_save_active member of the union, and any
    // nonzero value becomes 1.
    default: out->value.state = v->power_save_active.value ? 1 : 0; break;
    }
    return true;
}

namespace {

// The service's loss notice rides on the warnings property: a loss on the
// data path, not a warning of the device.
bool loss_notice(const prp_property_notification_t* n) {
    // A notice counts only on the warnings property, and only when its text holds at least one
    // loss notice.
    return n->property == PRP_PROPERTY_ENUM_WARNINGS &&
           pris_loss_notice_count(n->value.warnings.value, sizeof n->value.warnings.value) > 0;
}

// An optional hook, null unless set, called around each buffered initial value. It is atomic
// because it can be set from any thread.
std::atomic<initial_value_probe_t> initial_value_probe{nullptr};

// Offsets of the subscription link wrap; two that lie less than 2 GiB apart
// compare by the sign of their difference.
bool before(uint32_t offset, uint32_t mark) { return static_cast<int32_t>(offset - mark) < 0; }

// The notification being handed on began on the link before the requester's
// last start of the property was sent.
bool sent_before_start(const qarel_device_t* device, prp_property_enum_t property, bool for_subscriber) {
    const int requester = for_subscriber ? 1 : 0;
    // Compares the link position of the notification currently being handed out with the
    // requester's recorded start. Without a recorded start, nothing is held back.
    return device->notification_horizon_set[requester][property] &&
           before(prp_client_subscription_position(), device->notification_horizon[requester][property]);
}

// A pass reads at most a few hundred KiB, so a step clears each horizon long
// before the link's offsets could come round to it.
void forget_passed_horizons(qarel_device_t* device) {
    // A device without a client has no link whose horizons could be passed.
    if (device->client == nullptr) return;
    // The position the link has been read up to. Each horizon at or behind it is cleared, since no
    // later notification can have begun before it.
    const uint32_t consumed = prp_client_subscription_consumed(device->client);
    for (int requester = 0; requester < 2; ++requester) {
        for (uint32_t p = 0; p < DEVICE_PROPERTY_SLOTS; ++p) {
            if (device->notification_horizon_set[requester][p] &&
                !before(consumed, device->notification_horizon[requester][p])) {
                device->notification_horizon_set[requester][p] = false;
            }
        }
    }
}

}  // namespace

// Delivers one notification to the requesters the caller chose. It does no horizon filtering of
// its own, so buffered initial values and filtered live notifications both come through here.
void receive_notification_prp(const prp_property_notification_t* n, bool for_subscriber, bool for_notification,
                              qarel_device_t* device) {
    const prp_property_enum_t property = n->property;
    // Out-of-range properties are dropped here, because they would index past the slot and horizon
    // arrays.
    if (property >= DEVICE_PROPERTY_SLOTS) return;
    if (loss_notice(n)) {
        // A loss notice reaches no callback. It is logged and flagged, and the next processing
        // step turns the flag into its failure.
        internal_logf(device->api, LOGGING_LEVEL_WARNING, "The service %s", n->value.warnings.value);
        device->packages_lost = true;
        return;
    }
    // Both the subscriber and the notification callback run under one hold of the callback mutex.
    held hold(device->callback_mutex);
    // These properties go only to their own subscriber. There is no notification record for them.
    if (qarel_notification_is_implemented_as_property(property)) {
        if (for_subscriber) call_subscriber(device, property, n->value);
        return;
    }
    qarel_notification_t record;
    // A property without a table row ends here, so it reaches neither requester.
    if (!qarel_notification_from_prp(property, &n->value, &record)) return;
    if (for_subscriber && subscriber_first(property)) call_subscriber(device, property, n->value);
    // The notification callback is skipped while its slot is empty or marked ended by a reconnect.
    if (for_notification && device->notification.callback != nullptr && !device->notification_ended.load()) {
        reinterpret_cast<qarel_notification_callback_t>(device->notification.callback)(&record,
                                                                                       device->notification.user_data);
    }
}

// A live notification reaches both requesters. One sent before a requester
// last started the property reaches not that requester: it asked for
// nothing older than that start's value. Sent before both starts (the
// service sent it before it last stopped the property), it reaches none. The
// answer of a start still on its way, or its value still buffered, is no
// newer than a live one: delivered after it, it would leave the callbacks a
// stale value, so the buffer drops it; one that reaches a single requester
// drops only that requester's value, and leaves the other's start, asked for
// after it was sent, alone. A property held back while its start runs hears
// nothing of it now: the start's value, or this one if the start gets none,
// is its first.
void receive_notification_prp(const prp_property_notification_t* notification, void* user) {
    auto* device = static_cast<qarel_device_t*>(user);
    const prp_property_enum_t property = notification->property;
    bool to_subscriber = true;
    bool to_notification = true;
    // Loss notices and out-of-range properties skip the horizon filter and go on with both flags
    // set.
    if (!loss_notice(notification) && property < DEVICE_PROPERTY_SLOTS) {
        to_subscriber = !sent_before_start(device, property, true);
        to_notification = !sent_before_start(device, property, false);
        // Sent before both requesters' starts, the notification reaches no one.
        if (!to_subscriber && !to_notification) return;
        if (to_subscriber != to_notification) {
            // It reaches one requester only, so only that requester's buffered initial value is
            // dropped as older.
            notification_initial_values_buffer_remove(&device->initial_values, property, to_subscriber);
        } else if (notification_initial_values_buffer_supersede(&device->initial_values, property,
                                                                &notification->value)) {
            return;
        }
    }
    // Goes on to the delivering overload with the requesters left after filtering.
    receive_notification_prp(notification, to_subscriber, to_notification, device);
}

namespace {

// Logs at warning level. The value is lost, and no error is returned to the caller.
void report_no_room(qarel_device_t* device, prp_property_enum_t property) {
    internal_logf(device->api, LOGGING_LEVEL_WARNING, "Initial value of property %u dropped: the buffer is full",
                  static_cast<unsigned>(property));
}

}  // namespace

// Adds a start's initial value to the buffer and returns whether it was kept. A full buffer is
// logged but still counts as kept; only a value the buffer judges stale returns false.
bool add_initial_value(qarel_device_t* device, prp_property_enum_t property, const prp_property_union_t* value,
                       bool for_subscriber, uint32_t ticket) {
    // The probe is read once, so both of its calls go to the same probe, even if it is replaced
    // meanwhile.
    const initial_value_probe_t probe = initial_value_probe.load();
    if (probe != nullptr) probe(device, property, false);
    const notification_initial_value_fate_t fate =
        notification_initial_values_buffer_add(&device->initial_values, property, value, for_subscriber, ticket);
    if (fate == NOTIFICATION_INITIAL_VALUE_NO_ROOM) report_no_room(device, property);
    if (probe != nullptr) probe(device, property, true);
    return fate != NOTIFICATION_INITIAL_VALUE_STALE;
}

void end_initial_value_hold(qarel_device_t* device, prp_property_enum_t property, bool value_missing,
                            bool for_subscriber) {
    // A release that finds no room is reported just like a dropped initial value.
    if (!notification_initial_values_buffer_release(&device->initial_values, property, value_missing, for_subscriber)) {
        report_no_room(device, property);
    }
}

// Replaces the probe for every device. Null turns it off.
void set_initial_value_probe(initial_value_probe_t probe) { initial_value_probe.store(probe); }

namespace {

// What one wait holds of a legacy device's module: its wait objects, taken
// once at the start and again after a call-done, and whether they still
// have to be given back.
struct module_wait {
    // The legacy device whose module objects these are. They are given back through its module
    // when the wait ends.
    qarel_device_t* device;
    platmod_transports_t objects;
    // Whether the module's objects are currently held and must be released at the end of the wait.
    bool taken;
};

// Tells the wait loop what a ready object means: the PRP channel, a pending module call, a
// finished module call, or other module activity.
enum wait_role { WAIT_PRP, WAIT_MODULE_CALL_PENDING, WAIT_MODULE_CALL_DONE, WAIT_MODULE_OTHER };

// True when a device already has work that a wait would not see: buffered initial values, or
// module data on an embedded device whose link is not lost.
bool pending_anywhere(int32_t count, qarel_device_t* const* devices) {
    for (int32_t i = 0; i < count; ++i) {
        qarel_device_t* device = devices[i];
        if (notification_initial_values_buffer_get_count(&device->initial_values) > 0) return true;
        if (device_is_embedded(device) && !device_connection_lost(device) &&
            platmod_data_in_buffer(device_platmod(device)) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Waits until one of the devices has something to process. It returns 1 when the time-out passed
// and 0 otherwise, including polls, buffered data, and transport errors.
int wait_for_callbacks(int32_t count, qarel_device_t* const* devices, int64_t timeout_us, const qarel_api_t* api) {
    // Caps the devices waited on. Devices past the 64th PRP object are left out of the wait.
    constexpr int32_t MOST = 64;
    transport_wait_object_t* prp_objects[MOST];
    qarel_device_t* owners[MOST];
    int prp_count = 0;
    module_wait modules[MOST];
    int module_count = 0;
    // A device whose wait object a reconnect holds: with nothing else to
    // wait on, the wait sleeps until that reconnect ends.
    qarel_device_t* reconnecting = nullptr;
    for (int32_t i = 0; i < count && prp_count < MOST; ++i) {
        qarel_device_t* device = devices[i];
        // A device with no client, or with its link lost, adds neither a PRP object nor module
        // objects.
        if (device->client == nullptr || device_connection_lost(device)) continue;
        // The object is null while a reconnect holds it.
        transport_wait_object_t* object = prp_client_acquire_wait_object(device->client);
        if (object != nullptr) {
            prp_objects[prp_count] = object;
            owners[prp_count++] = device;
        } else if (reconnecting == nullptr && device_reconnecting(device)) {
            // Only the first such device is remembered for the sleep below.
            reconnecting = device;
        }
        // A module that refuses is still waited on through the PRP object.
        if (device_is_embedded(device) && module_count < MOST) {
            module_wait& m = modules[module_count];
            m = {device, {}, false};
            // A zero result means the objects were taken. Otherwise the entry is not counted and
            // is overwritten by the next module.
            if (platmod_get_wait_objects(device_platmod(device), &m.objects) == 0) {
                m.taken = true;
                ++module_count;
            }
        }
    }

    // Buffered data is looked at only once the module's objects are held:
    // rows a request thread read before then lie in its rings and raise
    // nothing the wait would see. A lost link stays readable and a failed
    // module pump keeps its rings full: a lost device adds neither its
    // objects nor its buffered data, or the wait would return at once until
    // the device is reconnected.
    const bool buffered = pending_anywhere(count, devices);

    // Stays 0 unless the wait ends on its time-out.
    int result = 0;
    int64_t now = 0;
    internal_system_clock(api, &now);
    // The deadline is fixed once, so retries after early returns wait only for the remainder.
    const int64_t end = now + timeout_us;
    transport_wait_object_t* objects[MOST * 4];
    wait_role roles[MOST * 4];
    int of_module[MOST * 4];
    // The object list is rebuilt each round, because a module changes which objects it offers
    // after giving up its call lock.
    for (;;) {
        int n = 0;
        for (int i = 0; i < prp_count; ++i) {
            objects[n] = prp_objects[i];
            roles[n] = WAIT_PRP;
            of_module[n++] = -1;
        }
        for (int m = 0; m < module_count; ++m) {
            const platmod_transports_t& t = modules[m].objects;
            // Each object records its role and the module it belongs to, so a ready index can be
            // traced back.
            auto add = [&](transport_wait_object_t* object, wait_role role) {
                objects[n] = object;
                roles[n] = role;
                of_module[n++] = m;
            };
            // While the call lock is held, the module offers its client, call-pending and optional
            // services objects. Once the lock is released, it offers data-arrived and call-done
            // instead. A module missing a required object adds nothing this round.
            if (t.lock_taken) {
                if (t.client_wait == nullptr || t.call_pending_wait == nullptr) continue;
                add(t.client_wait, WAIT_MODULE_OTHER);
                add(t.call_pending_wait, WAIT_MODULE_CALL_PENDING);
                if (t.services_wait != nullptr) add(t.services_wait, WAIT_MODULE_OTHER);
            } else {
                if (t.data_arrived_wait == nullptr || t.call_done_wait == nullptr) continue;
                add(t.data_arrived_wait, WAIT_MODULE_OTHER);
                add(t.call_done_wait, WAIT_MODULE_CALL_DONE);
            }
        }
        // A negative time-out only polls, and buffered data returns at once. Both end with 0 after
        // collecting the objects, which are then released.
        if (timeout_us < 0 || buffered) break;
        if (n == 0 && reconnecting != nullptr) {
            // Only returns 1 when the reconnect did not end within the remaining time.
            result = device_wait_for_reconnect(reconnecting, end - now) ? 0 : 1;
            break;
        }
        // With no objects and no reconnect to wait for, the wait returns 0 at once, unless every
        // device is lost. An empty device list counts as not all lost.
        if (n == 0) {
            bool all_lost = count > 0;
            for (int32_t i = 0; i < count; ++i) all_lost = all_lost && device_connection_lost(devices[i]);
            if (all_lost) {
                // Only lost devices: sleep the time-out rather than spin the caller's pump.
                struct timespec pause{timeout_us / 1'000'000, (timeout_us % 1'000'000) * 1000};
                // For example, a time-out of 2'500'000 microseconds sleeps 2 seconds and
                // 500'000'000 nanoseconds. A negative time-out never gets here, because it ends
                // the loop earlier.
                nanosleep(&pause, nullptr);
                result = 1;
            }
            break;
        }
        int ready = -1;
        // A deadline already passed gives a zero-length wait.
        const transport_error_t waited =
            transport_wait(objects, n, static_cast<uint64_t>(end > now ? end - now : 0), &ready);
        // A time-out before the deadline, judged by the API clock, waits again for the remainder.
        if (waited == TRANSPORT_ERROR_TIMED_OUT) {
            internal_system_clock(api, &now);
            if (now >= end) {
                result = 1;
                break;
            }
            continue;
        }
        // A transport error or a ready index out of range ends the wait with 0.
        if (waited != TRANSPORT_ERROR_NO_ERROR || ready < 0 || ready >= n) break;
        if (roles[ready] == WAIT_MODULE_CALL_PENDING) {
            // Another thread wants the tracker: the pump gives the call lock
            // up and watches that device's data and the call's end instead.
            module_wait& m = modules[of_module[ready]];
            platmod_release_wait_objects(device_platmod(m.device));
            m.taken = false;
            // Clearing lock_taken makes the next round watch this module's data-arrived and
            // call-done objects in place of its call-pending one.
            m.objects.lock_taken = false;
            // Releasing the lock can expose module data that a request thread buffered meanwhile.
            // That data ends the wait at once.
            if (pending_anywhere(count, devices)) break;
            internal_system_clock(api, &now);
            if (now >= end) {
                result = 1;
                break;
            }
            continue;
        }
        if (roles[ready] == WAIT_MODULE_CALL_DONE) {
            module_wait& m = modules[of_module[ready]];
            // Retakes the module's objects after the call, so they are released correctly at the
            // end. The wait still returns, so the caller pumps what the call left.
            if (!m.taken && platmod_get_wait_objects(device_platmod(m.device), &m.objects) == 0) m.taken = true;
        }
        break;
    }
    // Every acquired PRP object and every module still held is given back before returning,
    // whatever ended the wait.
    for (int i = 0; i < prp_count; ++i) prp_client_release_wait_object(owners[i]->client);
    for (int m = 0; m < module_count; ++m) {
        if (modules[m].taken) platmod_release_wait_objects(device_platmod(modules[m].device));
    }
    return result;
}

namespace {

// One processing step; the caller holds the processing mutex.
device_error_t process_step(qarel_device_t* device) {
    const qarel_api_t* api = device->api;
    // Read before any work: the reports below reach the user's sink, and a
    // reconnect may end on another thread while one of them runs.
    const uint64_t link = device_link(device);
    // A lost module still answers subscriptions from its cache, and their
    // initial values are handed out below all the same: left in the buffer
    // they would end every wait at once until the device came back.
    device_error_t result = DEVICE_ERROR_NO_ERROR;
    // A module failure still lets the buffered initial values below be handed out, but it skips
    // the PRP subscription pass.
    if (device_is_embedded(device) && embedded_process(device) != DEVICE_ERROR_NO_ERROR) {
        result = DEVICE_ERROR_CONNECTION_FAILED;
    }
    {
        callback_scope flag(api);
        notification_initial_values_buffer_entry_t entry;
        // An entry may carry a value for each requester. The subscriber's value is delivered
        // first, and each goes only to its own requester without horizon filtering.
        while (notification_initial_values_buffer_pop(&device->initial_values, &entry)) {
            if (entry.for_subscriber) {
                const prp_property_notification_t n{entry.property, entry.subscriber_value};
                receive_notification_prp(&n, true, false, device);
            }
            if (entry.for_notification) {
                const prp_property_notification_t n{entry.property, entry.notification_value};
                receive_notification_prp(&n, false, true, device);
            }
        }
        if (result == DEVICE_ERROR_NO_ERROR && device->client != nullptr) {
            // Maps the client's result: both connection failures keep their kind, and any other
            // failure becomes an internal error.
            const prp_error_enum_t processed = prp_client_process_subscriptions(device->client);
            if (processed == PRP_ERROR_ENUM_CONNECTION_FAILED) {
                result = DEVICE_ERROR_CONNECTION_FAILED;
            } else if (processed == PRP_ERROR_ENUM_CONNECTION_FAILED_DRIVER) {
                result = DEVICE_ERROR_CONNECTION_FAILED_DRIVER;
            } else if (processed != PRP_ERROR_ENUM_NO_ERROR) {
                result = DEVICE_ERROR_INTERNAL;
            }
            // Horizons are cleared after the pass has advanced the link, so the next pass filters
            // only against starts not yet passed.
            forget_passed_horizons(device);
            // The service's notice of packages it dropped fails this pass once.
            if (device->packages_lost.exchange(false) && result == DEVICE_ERROR_NO_ERROR) {
                result = DEVICE_ERROR_INTERNAL;
            }
            // The module's failure is reported where it arose.
            if (result != DEVICE_ERROR_NO_ERROR) logged_error_ctx(api, result, QAREL_LOG_LEVEL_ERROR, __func__, __LINE__);
        }
    }
    if (result == DEVICE_ERROR_CONNECTION_FAILED || result == DEVICE_ERROR_CONNECTION_FAILED_DRIVER) {
        // The mark names the link read at the start of the step. For example, with link 4 a
        // failure sets 5, but if a reconnect has meanwhile made it 6, the compare-exchange fails
        // and 6 stays.
        device_mark_lost(device, link);
    } else if (result == DEVICE_ERROR_NO_ERROR && device->link_state.load() == (link | 1)) {
        // A link stays lost until a reconnect replaces it, also where it
        // still carries data: a reconnect whose restart stopped short leaves
        // its new link marked so.
        result = DEVICE_ERROR_CONNECTION_FAILED;
    }
    return result;
}

}  // namespace

// One step under the processing mutex, so module, service pump and deliveries run on one thread at
// a time.
device_error_t process_callbacks(qarel_device_t* device) {
    held hold(device->processing_mutex);
    return process_step(device);
}

// Runs under the processing mutex from the first step to the last: a pump
// on another thread neither delivers to the callbacks set aside here nor
// runs the module beside the clear.
void clear_callback_buffers(qarel_device_t* device) {
    // The processing mutex is taken before the callback mutex, in the declared lock order.
    held processing(device->processing_mutex);
    // Drops the module's buffered data before the step below, so the step has less left to
    // discard.
    if (device_is_embedded(device)) platmod_clear_buffers(device_platmod(device));
    device_callback_slot_t notification;
    device_callback_slot_t properties[DEVICE_PROPERTY_SLOTS];
    device_stream_slot_t streams[DEVICE_STREAM_SLOTS + DEVICE_COMPOUND_SLOTS];
    device_custom_stream_t custom[DEVICE_CUSTOM_STREAMS];
    {
        held hold(device->callback_mutex);
        notification = device->notification;
        std::memcpy(properties, device->properties, sizeof properties);
        std::memcpy(streams, device->streams, sizeof streams);
        std::memcpy(custom, device->custom_streams, sizeof custom);
        // Only the callbacks are emptied. The notification slot is cleared whole, and the saved
        // copies restore all fields below.
        device->notification = {};
        for (auto& p : device->properties) p.callback = nullptr;
        for (auto& s : device->streams) s.callback = nullptr;
        for (auto& c : device->custom_streams) c.callback = nullptr;
    }
    // Runs one step with every callback empty, so buffered initial values and waiting packages are
    // consumed and dropped. Its result is ignored.
    process_step(device);
    // The saved slots are put back under the callback mutex, still inside the processing hold, so
    // no step can run between the clear and the restore.
    held hold(device->callback_mutex);
    device->notification = notification;
    std::memcpy(device->properties, properties, sizeof properties);
    std::memcpy(device->streams, streams, sizeof streams);
    std::memcpy(device->custom_streams, custom, sizeof custom);
}

}  // namespace qarel_core
