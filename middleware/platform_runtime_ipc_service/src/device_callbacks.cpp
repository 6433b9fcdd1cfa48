// Device callbacks: one template moves every platform-module record into a
// pooled message and onto the device's subscription ring.
#include "device_callbacks.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Unit tag carried on every log line this file writes, next to the device's id.
constexpr const char* UNIT = "device_callbacks";

// Logs through the device's own log, tagged with its device_id and UNIT. The device expression is
// evaluated twice, so pass a plain pointer and not a call.
#define DEVICE_LOG(device, level, ...) PRIS_LOG(&(device)->log, (level), (device)->device_id, UNIT, __VA_ARGS__)

// A fill writes one platform-module record into the pooled message's payload. A false return has
// the message released rather than queued. Record is taken by value, so callers pass pointers or
// small values, or bundle two arguments into a struct as face_id_state_t does.
template <typename Record>
using fill_fn = bool (*)(device_t* device, client_message_t* message, Record record);

// type and id say what the package is for, so that a drop is counted
// against it. A custom stream package is counted as stream 1.
template <typename Record>
void perform_subscription_callback(device_t* device, subscription_type_t type, subscription_id_t id,
                                   fill_fn<Record> fill, Record record) {
    // With no device there is no pool to draw from and no counter to charge, so the record is
    // dropped without being counted.
    if (device == nullptr) return;
    // Taken from the type before the fill runs. It chooses whether the filled message passes
    // through the property cache before it reaches the ring.
    const bool property = type == SUBSCRIPTION_TYPE_PROPERTY;
    // Value-initialised so that the release on a failed fill and the drop check both start from an
    // empty client message.
    client_message_t message{};
    // Fills leave the pool's reserve to requests and responses. A drop is
    // counted, not logged: the sender reports each pass's drops in one line
    // and one notice per stream, where a line per sample would cost most on
    // the pump that is already behind.
    if (!message_pool_acquire_fill_message(&device->pool, &message)) {
        // Charged to the key of type and id; device_loss_index maps them, and every custom stream
        // shares one key. No log line is written here, so a burst of drops costs only a counter
        // bump and a wake of the sender.
        device_count_dropped(device, type, id);
        return;
    }
    // A fill fails only on a payload copy that could not be allocated, or on a record it rejects
    // (the wearable's improvement count). The message goes back to the pool, and the pool frees
    // any copies already attached. This is not counted as a drop, which counts only a missing pool
    // message.
    if (!fill(device, &message, record)) {
        message_pool_release_client_message(&device->pool, &message);
        return;
    }
    // Every filled property notification updates the cache before it could be queued, whether or
    // not anyone subscribes, so a later subscription start can be answered with the current value.
    // When property_cache_update returns true, the message is released and nothing reaches the
    // ring for this notification.
    if (property && property_cache_update(&device->property_cache, &message.message->payload.property_notification)) {
        message_pool_release_client_message(&device->pool, &message);
        return;
    }
    // The message passes to the ring here, and the sender takes it from there. Each write advances
    // the ring's write count, which subscription_entry_t::since is compared against, so a
    // notification written before a subscription began never reaches that subscription.
    circular_buffer_write(&device->subscription_ring, &message);
    // The wake-up is signalled only when the service and its sender event exist. Without them the
    // message is still on the ring, but nothing is signalled for it.
    if (device->pris != nullptr && device->pris->subscription_sender.send_event != nullptr) {
        sif_simp_event_signal(device->pris->subscription_sender.send_event);
    }
}

// ---- Member rules ----------------------------------------------------------

bool valid(platmod_bool_t value) { return value == 1; }  // V
bool flag(uint32_t value) { return value != 0; }         // F

// Writes the record's x, y and z into the three floats in that order.
void copy_xyz(const platmod_xyz_t& in, float out[3]) {
    out[0] = in.x;
    out[1] = in.y;
    out[2] = in.z;
}

// The validity rule defaults to valid, meaning exactly 1. The entrance pupil fill passes flag_rule
// so that any nonzero validity counts.
prp_valid_vec3_t vec3(const platmod_eye_xyz_t& in, bool (*rule)(platmod_bool_t) = valid) {
    return prp_valid_vec3_t{rule(in.validity), {in.x, in.y, in.z}};
}
// The 2-vector and scalar helpers always apply the exactly-1 rule. No caller can choose the flag
// rule for them.
prp_valid_vec2_t vec2(const platmod_valid_xy_t& in) { return prp_valid_vec2_t{valid(in.validity), {in.x, in.y}}; }
prp_valid_value_t scalar(const platmod_valid_value_t& in) { return prp_valid_value_t{valid(in.validity), in.value}; }
// Adapts flag to the platmod_bool_t parameter type, so it can be passed as vec3's rule.
bool flag_rule(platmod_bool_t value) { return flag(static_cast<uint32_t>(value)); }

// ---- Message heads ---------------------------------------------------------

prp_property_union_t* notification(client_message_t* message, prp_property_enum_t property) {
    // Each message head sets the operation and the item id, then returns the payload union member
    // that the fill writes through. Callers must not set the operation themselves.
    message->message->operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    message->message->payload.property_notification.property = property;
    return &message->message->payload.property_notification.value;
}

// Stream head: marks the message a stream package for stream id and returns its data union.
prp_stream_union_t* stream(client_message_t* message, prp_stream_enum_t id) {
    message->message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    message->message->payload.stream_package.stream = id;
    return &message->message->payload.stream_package.data;
}

// Compound head: marks the message a compound stream package and returns its data union.
prp_compound_stream_union_t* compound(client_message_t* message, prp_compound_stream_enum_t id) {
    message->message->operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
    message->message->payload.compound_stream_package.stream = id;
    return &message->message->payload.compound_stream_package.data;
}

// ---- Payload copies --------------------------------------------------------

// The copy belongs to the message: the pool frees it at release. The two
// texts differ by a trailing blank, as the two families always logged them.
bool duplicate(device_t* device, const void* data, uint64_t size, const void** out, const char* failure_text,
               const char* function) {
    // Copies are taken from the pool's own allocator, so the pool can free them with the same
    // allocator when the message is released. A missing malloc_func is handled like a failed
    // allocation.
    const pris_custom_alloc_t& alloc = device->pool.allocator;
    void* copy = alloc.malloc_func == nullptr ? nullptr : alloc.malloc_func(alloc.user_data, size);
    if (copy == nullptr) {
        // The caller's function name is logged, so the line names the callback. __LINE__ is this
        // line's.
        pris_logf(&device->log, PRIS_LOG_LEVEL_ERROR, device->device_id, UNIT, function, __LINE__, "%s",
                  failure_text);
        return false;
    }
    // Copies all size bytes. *out is written only on success, so a failure leaves whatever the
    // caller set beforehand.
    memcpy(copy, data, size);
    *out = copy;
    return true;
}

// Text used by custom, image collection, limited, diagnostics and wearable image fills.
constexpr const char* kAllocationFailed = "MEMORY ALLOCATION FAILED";
// Text used by the camera image fills and by device log strings.
constexpr const char* kAllocationFailedBlank = "MEMORY ALLOCATION FAILED ";

// Nothing to copy without data or without bytes: an empty block from the
// allocator could be NULL and read as a failure.
bool duplicate_image(device_t* device, const void* data, uint64_t size, const void** out, const char* text,
                     const char* function) {
    *out = nullptr;
    // With no data, or data of zero bytes, the fill succeeds and the payload pointer stays null;
    // nothing is allocated and nothing is logged.
    if (size == 0 || data == nullptr) return true;
    return duplicate(device, data, size, out, text, function);
}

// A null text is copied as an empty string, so a reader of the message always finds a terminated
// string. The copy includes the terminator, for strlen + 1 bytes.
bool str_dup_pris_malloc(device_t* device, const char* text, const char** out) {
    if (text == nullptr) text = "";
    const void* copy = nullptr;
    if (!duplicate(device, text, strlen(text) + 1, &copy, kAllocationFailedBlank, __func__)) return false;
    *out = static_cast<const char*>(copy);
    return true;
}

// ---- Property fills --------------------------------------------------------

bool fill_display_area(device_t*, client_message_t* m, const platmod_display_area_t* v) {
    // Only the top-left, top-right and bottom-left corners are carried.
    prp_property_display_area_t& out = notification(m, PRP_PROPERTY_ENUM_DISPLAY_AREA)->display_area;
    copy_xyz(v->top_left, out.top_left);
    copy_xyz(v->top_right, out.top_right);
    copy_xyz(v->bottom_left, out.bottom_left);
    return true;
}

// One template serves the device-paused, calibration-active, power-save and exclusive-mode
// properties. Each one writes through the power_save_active member, and its value is true only
// when the record is exactly 1.
template <prp_property_enum_t Property>
bool fill_bool(device_t*, client_message_t* m, platmod_bool_t v) {
    notification(m, Property)->power_save_active.value = valid(v);
    return true;
}

bool fill_calibration_id(device_t*, client_message_t* m, int32_t v) {
    // The signed id is reinterpreted as unsigned, so -1 arrives as 4294967295.
    notification(m, PRP_PROPERTY_ENUM_CALIBRATION_ID)->calibration_id.value = static_cast<uint32_t>(v);
    return true;
}

bool fill_frequency(device_t*, client_message_t* m, uint32_t hertz) {
    // The integer rate is sent as a float, so 120 Hz arrives as 120.0.
    notification(m, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY)->advanced_gaze_output_frequency.value =
        static_cast<float>(hertz);
    return true;
}

bool fill_user_presence(device_t* device, client_message_t* m, const platmod_stream_user_presence_t* v) {
    prp_property_timed_value_t& out = notification(m, PRP_PROPERTY_ENUM_USER_PRESENCE)->user_presence;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    // Statuses 0 to 2 are shifted up by one to 1 to 3. An unknown status is sent as 1, the same as
    // status 0, with a warning. For example 2 becomes 3 and 7 becomes 1.
    if (v->presence >= 0 && v->presence <= 2) {
        out.value = static_cast<uint32_t>(v->presence) + 1;
    } else {
        out.value = 1;
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Received unknown presence status ");
    }
    return true;
}

uint32_t face_id_status_value(platmod_face_id_status_t status) {
    // Statuses 0 to 4 become 1 to 5. Anything else becomes 0, so 4 gives 5 and -1 gives 0.
    return (status >= 0 && status <= 4) ? static_cast<uint32_t>(status) + 1 : 0;
}

// Bundles the two arguments of the face id state callback into the single Record that fill_fn
// takes.
struct face_id_state_t {
    platmod_face_id_status_t status;
    const platmod_face_id_parameters_t* parameters;
};

bool fill_face_id_state(device_t*, client_message_t* m, face_id_state_t v) {
    prp_property_face_id_state_t& out = notification(m, PRP_PROPERTY_ENUM_FACE_ID_STATE)->face_id_state;
    // Parameters may be absent, in which case the first value is 0. The second value holds the
    // mapped status.
    out.values[0] = v.parameters == nullptr ? 0 : v.parameters->value;
    out.values[1] = face_id_status_value(v.status);
    return true;
}

bool fill_face_id_parameters(device_t*, client_message_t* m, const platmod_face_id_parameters_t* v) {
    notification(m, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS)->face_id_parameters.value = v->value;
    return true;
}

bool fill_track_box(device_t*, client_message_t* m, const platmod_track_box_t* v) {
    prp_property_track_box_combined_gaze_t& out =
        notification(m, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE)->track_box_combined_gaze;
    // All eight corners are copied, each as x, y and z.
    for (int i = 0; i < 8; ++i) copy_xyz(v->corners[i], out.corners[i]);
    return true;
}

bool fill_enabled_eye(device_t*, client_message_t* m, platmod_enabled_eye_t v) {
    // Left gives 1 and right gives 2. Any other setting, both eyes included, gives 0.
    notification(m, PRP_PROPERTY_ENUM_ENABLED_EYE)->enabled_eye.value =
        v == PLATMOD_ENABLED_EYE_LEFT ? 1 : v == PLATMOD_ENABLED_EYE_RIGHT ? 2 : 0;
    return true;
}

// The value passes through unchanged. Only field_of_use_callback uses this fill, and no platform
// record is involved.
bool fill_field_of_use(device_t*, client_message_t* m, prp_field_of_use_t v) {
    notification(m, PRP_PROPERTY_ENUM_FIELD_OF_USE)->field_of_use = v;
    return true;
}

bool fill_display_id(device_t*, client_message_t* m, const platmod_display_id_t* v) {
    prp_property_display_id_t& out = notification(m, PRP_PROPERTY_ENUM_DISPLAY_ID)->display_id;
    // Readers take the id as a C string: a full 256-character id keeps 255.
    memcpy(out.value, v->text, sizeof out.value - 1);
    // Exactly sizeof out.value - 1 bytes are read from the record's text, whatever its length, and
    // the final byte is then forced to the terminator.
    out.value[sizeof out.value - 1] = '\0';
    return true;
}

// Presence and ambient light level share this fill and both write through the presence member.
// Unlike user presence, values 0 to 2 are not shifted: 2 stays 2, while 3 becomes 0 and a warning
// is logged. The warning text is chosen by property.
template <prp_property_enum_t Property, typename Record>
bool fill_timed_state(device_t* device, client_message_t* m, const Record* v) {
    prp_property_timed_value_t& out = notification(m, Property)->presence;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    if (v->value >= 0 && v->value <= 2) {
        out.value = static_cast<uint32_t>(v->value);
    } else {
        out.value = 0;
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "%s",
                   Property == PRP_PROPERTY_ENUM_PRESENCE ? "Received unknown presence status"
                                                          : "Received unknown ambient light level status");
    }
    return true;
}

// Faults and warnings share this fill through the faults member. strnlen stops at one byte short
// of the buffer, so a text of any length is cut to fit and is always terminated.
template <prp_property_enum_t Property, typename Record>
bool fill_text_512(device_t*, client_message_t* m, const Record* v) {
    prp_property_text_512_t& out = notification(m, Property)->faults;
    size_t length = strnlen(v->text, sizeof out.value - 1);
    memcpy(out.value, v->text, length);
    out.value[length] = '\0';
    return true;
}

// ---- Stream fills ----------------------------------------------------------

template <prp_stream_enum_t Stream>
bool fill_gaze_point(device_t*, client_message_t* m, const platmod_stream_gaze_point_t* v) {
    // Shared by the gaze point and responsive gaze point streams. Because Record is deduced from
    // both the fill and the record, the responsive callback's record type must be this same type
    // for the call to compile.
    prp_stream_gaze_point_t& out = stream(m, Stream)->gaze_point;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    out.valid = valid(v->validity);
    out.position[0] = v->x;
    out.position[1] = v->y;
    return true;
}

template <prp_stream_enum_t Stream>
bool fill_eye_positions(device_t*, client_message_t* m, const platmod_stream_gaze_origin_t* v) {
    // Shared by gaze origin and normalised eye position, whose record types must therefore be the
    // same. Each eye is valid only when its validity is exactly 1.
    prp_stream_eye_positions_t& out = stream(m, Stream)->eye_positions;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    out.left = vec3(v->left);
    out.right = vec3(v->right);
    return true;
}

bool fill_entrance_pupil(device_t*, client_message_t* m, const platmod_stream_wearable_entrance_pupil_position_t* v) {
    prp_stream_eye_positions_t& out = stream(m, PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION)->eye_positions;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    // This is the only stream fill that applies the nonzero rule to its eye validities.
    out.left = vec3(v->left, flag_rule);
    out.right = vec3(v->right, flag_rule);
    return true;
}

void fill_advanced_eye(const platmod_advanced_gaze_eye_t& in, prp_advanced_gaze_eye_t* out) {
    // All three vectors of an eye use the exactly-1 rule, and the display gaze point travels
    // without a validity.
    out->gaze_origin_user = vec3(in.gaze_origin);
    out->gaze_origin_trackbox = vec3(in.eye_position_normalized);
    out->gaze_point_user = vec3(in.gaze_point_user);
    out->gaze_point_display[0] = in.gaze_point_display_x;
    out->gaze_point_display[1] = in.gaze_point_display_y;
    // The eyeball centre travels as a validity and three floats in the
    // places of scalar_1 and the two words behind it.
    out->scalar_1 = prp_valid_value_t{valid(in.eyeball_centre.validity), in.eyeball_centre.x};
    // memcpy keeps the bit patterns of the two floats, whatever the declared type of extra.
    memcpy(&out->extra[0], &in.eyeball_centre.y, sizeof(float));
    memcpy(&out->extra[1], &in.eyeball_centre.z, sizeof(float));
    // The pupil diameter has its own validity, separate from the eyeball centre's.
    out->pupil_diameter = prp_valid_value_t{valid(in.pupil_validity), in.pupil_diameter};
}

bool fill_advanced_gaze(device_t*, client_message_t* m, const platmod_stream_advanced_gaze_t* v) {
    prp_stream_advanced_gaze_t& out = stream(m, PRP_STREAM_ENUM_ADVANCED_GAZE)->advanced_gaze;
    // Both eyes are filled by the same helper, so their layout and validity rules match.
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    fill_advanced_eye(v->left, &out.left);
    fill_advanced_eye(v->right, &out.right);
    return true;
}

bool fill_head_pose(device_t*, client_message_t* m, const platmod_stream_head_pose_t* v) {
    prp_stream_head_pose_t& out = stream(m, PRP_STREAM_ENUM_HEADPOSE)->head_pose;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    // The position is copied only when valid, so an invalid position leaves the payload's position
    // as the pooled message already held it.
    out.position_valid = valid(v->position_validity);
    if (out.position_valid) copy_xyz(v->position, out.position);
    // Each rotation axis carries its own validity. The rotation floats are copied whatever those
    // validities are.
    for (int i = 0; i < 3; ++i) out.rotation_valid[i] = valid(v->rotation_validity[i]);
    copy_xyz(v->rotation, out.rotation);
    return true;
}

// One template serves both low-frequency head streams. The if constexpr branch reads position for
// the position stream and rotation otherwise, so each record needs only the member its own branch
// names.
template <prp_stream_enum_t Stream, typename Record>
bool fill_low_frequency_head(device_t*, client_message_t* m, const Record* v) {
    prp_stream_low_frequency_head_t& out = stream(m, Stream)->low_frequency_head;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    out.sample.valid = valid(v->validity);
    if constexpr (Stream == PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION) {
        copy_xyz(v->position, out.sample.value);
    } else {
        copy_xyz(v->rotation, out.sample.value);
    }
    return true;
}

bool fill_absolute_eye_openness(device_t*, client_message_t* m, const platmod_stream_absolute_eye_openness_t* v) {
    prp_stream_absolute_eye_openness_t& out = stream(m, PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS)->absolute_eye_openness;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    // Each eye's openness is paired with its own validity, using the exactly-1 rule.
    out.left = prp_valid_value_t{valid(v->left_validity), v->left_openness};
    out.right = prp_valid_value_t{valid(v->right_validity), v->right_openness};
    return true;
}

bool fill_proximity(device_t*, client_message_t* m, const platmod_stream_proximity_data_collection_t* v) {
    prp_stream_proximity_data_collection_t& out =
        stream(m, PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION)->proximity_data_collection;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    // The copy length comes from the message's array, so the record must offer at least that many
    // bytes.
    memcpy(out.values, v->values, sizeof out.values);
    return true;
}

bool fill_multiple_faces(device_t*, client_message_t* m, const platmod_stream_multiple_faces_t* v) {
    prp_stream_multiple_faces_t& out = stream(m, PRP_STREAM_ENUM_MULTIPLE_FACES)->multiple_faces;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    out.valid = valid(v->validity);
    // The count is clamped to 0..64 before it indexes faces: 70 gives 64, -3 gives 0. The clamped
    // count is what is sent, so readers never see more faces than were copied.
    const int32_t count = std::clamp(v->face_count, 0, 64);
    out.face_count = count;
    for (int32_t i = 0; i < count; ++i) {
        const platmod_face_t& face = v->faces[i];
        // The box fills the leading words of each face row, the value goes in word 4 and the state
        // in word 5. A state outside 0..2 is sent as 0.
        memcpy(&out.faces[i][0], face.box, sizeof face.box);
        out.faces[i][4] = face.value;
        out.faces[i][5] = (face.state >= 0 && face.state <= 2) ? static_cast<uint32_t>(face.state) : 0;
    }
    return true;
}

bool fill_foveated(device_t* device, client_message_t* m, const platmod_stream_wearable_foveated_gaze_t* v) {
    prp_stream_wearable_foveated_t& out = stream(m, PRP_STREAM_ENUM_WEARABLE_FOVEATED)->wearable_foveated;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    // Tracking states 0 to 2 pass unchanged. Anything else is sent as 0 with a warning, so an
    // unknown state reads like state 0.
    if (v->tracking_state >= 0 && v->tracking_state <= 2) {
        out.value_1 = static_cast<uint32_t>(v->tracking_state);
    } else {
        out.value_1 = 0;
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Received unknown wearable foveated tracking state ");
    }
    memcpy(out.vector_1, v->vector_1, sizeof out.vector_1);
    memcpy(out.vector_2, v->vector_2, sizeof out.vector_2);
    memcpy(out.vector_3, v->vector_3, sizeof out.vector_3);
    out.value_2 = v->value;
    return true;
}

bool fill_custom(device_t* device, client_message_t* m, const platmod_stream_custom_t* v) {
    prp_stream_custom_t& out = stream(m, PRP_STREAM_ENUM_CUSTOM)->custom;
    // The platform's stream index becomes custom_stream_id inside the payload. The package itself
    // is always tagged as the custom stream, which is also the one key its drops are counted
    // against.
    out.custom_stream_id = static_cast<uint32_t>(v->stream_index);
    out.data_size = v->payload_size;
    // data_size is already set, so a null payload gives a null data pointer next to its stated
    // size. A failed copy fails the fill and releases the message.
    return duplicate_image(device, v->payload, v->payload_size, &out.data, kAllocationFailed, "custom_callback");
}

bool fill_image_collection(device_t* device, client_message_t* m, const platmod_stream_image_collection_t* v) {
    prp_stream_image_collection_t& out = stream(m, PRP_STREAM_ENUM_IMAGE_COLLECTION)->image_collection;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    memcpy(out.header, v->header, sizeof out.header);
    // Regions are clamped to 0..10 and LED entries to 0..64. Only that many entries are copied,
    // and the clamped counts are sent. For example 12 regions copy and report 10.
    const int32_t regions = std::clamp(v->region_count, 0, 10);
    out.region_count = regions;
    memcpy(out.regions, v->regions, sizeof out.regions[0] * static_cast<size_t>(regions));
    memcpy(out.frame, v->further, sizeof out.frame);
    const int32_t items = std::clamp(v->led_entry_count, 0, 64);
    out.item_count = items;
    memcpy(out.items, v->led_entries, sizeof out.items[0] * static_cast<size_t>(items));
    // The image is copied last, after every fixed part is in place. A failed copy releases the
    // whole message.
    out.image_size = v->payload_size;
    return duplicate_image(device, v->payload, v->payload_size, &out.image_data, kAllocationFailed,
                           "image_collection_callback");
}

bool fill_wearable_limited_image(device_t* device, client_message_t* m,
                                 const platmod_stream_wearable_limited_image_t* v) {
    prp_stream_wearable_limited_image_t& out =
        stream(m, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE)->wearable_limited_image;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    out.info_1 = v->info_1;
    memcpy(out.info_2, v->info_2, sizeof out.info_2);
    memcpy(out.info_3, v->info_3, sizeof out.info_3);
    out.image_size = v->image_size;
    out.second_size = v->second_size;
    // The second buffer is copied only if the first copy succeeded. If the second copy fails, the
    // first is already in the message and is freed when the message is released.
    return duplicate_image(device, v->image_data, v->image_size, &out.image_data, kAllocationFailed,
                           "wearable_limited_image_callback") &&
           duplicate_image(device, v->second_data, v->second_size, &out.second_data, kAllocationFailed,
                           "wearable_limited_image_callback");
}

bool fill_diagnostics_image(device_t* device, client_message_t* m, const platmod_stream_diagnostics_image_t* v) {
    prp_stream_diagnostics_image_t& out = stream(m, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE)->diagnostics_image;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    out.image_info = static_cast<uint32_t>(v->bits_per_pixel);
    out.image_extra = static_cast<uint32_t>(v->spare_bits_per_pixel);
    // Regions are clamped to 0..4, and only the regions kept are copied.
    const int32_t regions = std::clamp(v->region_count, 0, 4);
    out.region_count = regions;
    memcpy(out.regions, v->regions, sizeof out.regions[0] * static_cast<size_t>(regions));
    // Image types 0 to 2 are shifted up to 1 to 3. Anything else becomes 0 with a warning, so 2
    // gives 3 and 5 gives 0.
    if (v->image_type >= 0 && v->image_type <= 2) {
        out.image_trailer = static_cast<uint32_t>(v->image_type) + 1;
    } else {
        out.image_trailer = 0;
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "Received unknown diagnostics image type");
    }
    out.image_size = v->image_size;
    return duplicate_image(device, v->pixels, v->image_size, &out.image_data, kAllocationFailed,
                           "diagnostics_image_callback");
}

// Shared by the wearable image and wearable diagnostics image streams, whose record types must
// therefore match. The stream decides the function name logged on a failed copy.
template <prp_stream_enum_t Stream>
bool fill_wearable_image(device_t* device, client_message_t* m, const platmod_stream_wearable_image_t* v) {
    prp_stream_wearable_image_t& out = stream(m, Stream)->wearable_image;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    out.image_info = v->image_info;
    out.image_extra = v->image_extra;
    const int32_t regions = std::clamp(v->region_count, 0, 4);
    out.region_count = regions;
    memcpy(out.regions, v->regions, sizeof out.regions[0] * static_cast<size_t>(regions));
    out.image_size = v->image_size;
    return duplicate_image(device, v->image_data, v->image_size, &out.image_data, kAllocationFailed,
                           Stream == PRP_STREAM_ENUM_WEARABLE_IMAGE ? "wearable_image_callback"
                                                                    : "wearable_diagnostics_image_callback");
}

// Shared by the primary and secondary camera streams, whose record types must match. These fills
// log the allocation text with the trailing blank.
template <prp_stream_enum_t Stream>
bool fill_camera_image(device_t* device, client_message_t* m, const platmod_stream_camera_image_t* v) {
    prp_stream_camera_image_t& out = stream(m, Stream)->camera_image;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    memcpy(out.image_info, v->image_info, sizeof out.image_info);
    out.image_size = v->image_size;
    return duplicate_image(device, v->image_data, v->image_size, &out.image_data, kAllocationFailedBlank,
                           Stream == PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE ? "primary_camera_image_callback"
                                                                          : "secondary_camera_image_callback");
}

// A partial fill keeps the texts copied so far in the message, so that its
// release frees them.
bool fill_device_log(device_t* device, client_message_t* m, const platmod_stream_device_log_group_t* v) {
    prp_stream_device_log_t& out = stream(m, PRP_STREAM_ENUM_DEVICE_LOG)->device_log;
    // Entries are clamped to 0..100. entry_count rises only after each text is copied, so if
    // copying entry 3 fails, the count is 3 and the release frees texts 0 to 2 and nothing more.
    const int32_t count = std::clamp(v->entry_count, 0, 100);
    out.entry_count = 0;
    for (int32_t i = 0; i < count; ++i) {
        out.entries[i].stamp = v->entries[i].stamp;
        if (!str_dup_pris_malloc(device, v->entries[i].text, &out.entries[i].text)) return false;
        out.entry_count = i + 1;
    }
    return true;
}

// ---- Compound fills --------------------------------------------------------

// The 256-byte wearable record of the platform module, member by member.
struct platmod_wearable_eye_layout_t {
    // Both gaze vectors of an eye carry a validity word with their three floats.
    platmod_eye_xyz_t gaze_origin;
    platmod_eye_xyz_t gaze_direction;
    platmod_valid_value_t pupil_diameter;
    platmod_valid_value_t eye_openness;
    platmod_valid_xy_t pupil_position;
    platmod_valid_xy_t spare;
};
struct platmod_wearable_layout_t {
    // The signed timestamp is converted to unsigned when it is sent.
    int64_t timestamp_us;
    uint32_t header[2];
    platmod_wearable_eye_layout_t left;
    platmod_wearable_eye_layout_t right;
    platmod_eye_xyz_t combined_origin;
    platmod_eye_xyz_t combined_direction;
    platmod_valid_value_t extra_scalar;
    // Room for ten improvements. improvement_count says how many are in use, and fill_wearable
    // rejects more than ten.
    uint32_t improvements[10];
    int32_t improvement_count;
    platmod_bool_t validity_1;
    platmod_bool_t validity_2;
};
// These asserts pin the layout to the platform record. The left eye starts at 16, after the 8-byte
// timestamp and the 8-byte header. Right at 88 therefore holds each eye layout, with any padding,
// to 72 bytes. A change to a member type breaks the build here and does not misread bytes.
static_assert(sizeof(platmod_wearable_layout_t) <= sizeof(platmod_compound_stream_wearable_t));
static_assert(offsetof(platmod_wearable_layout_t, right) == 88);
static_assert(offsetof(platmod_wearable_layout_t, improvement_count) == 240);

// Both eyes' vectors, scalars and points all use the exactly-1 rule.
void fill_wearable_eye(const platmod_wearable_eye_layout_t& in, prp_wearable_eye_t* out) {
    out->vector_1 = vec3(in.gaze_origin);
    out->vector_2 = vec3(in.gaze_direction);
    out->scalar_1 = scalar(in.pupil_diameter);
    out->scalar_2 = scalar(in.eye_openness);
    out->point_1 = vec2(in.pupil_position);
    out->point_2 = vec2(in.spare);
}

bool fill_wearable(device_t* device, client_message_t* m, const platmod_compound_stream_wearable_t* v) {
    platmod_wearable_layout_t in;
    // The record's raw bytes are copied into the local layout, so the members are read through
    // their declared types without aliasing the platform buffer.
    memcpy(&in, v->bytes, sizeof in);
    // A count over ten would index past improvements. The fill fails instead, so the message is
    // released and the package is neither sent nor counted as a drop.
    if (in.improvement_count > 10) {
        DEVICE_LOG(device, PRIS_LOG_LEVEL_WARNING, "No of tracking improvements are bigger than the array size");
        return false;
    }
    prp_compound_stream_wearable_t& out = compound(m, PRP_COMPOUND_STREAM_ENUM_WEARABLE)->wearable;
    out.timestamp_us = static_cast<uint64_t>(in.timestamp_us);
    memcpy(out.header, in.header, sizeof out.header);
    fill_wearable_eye(in.left, &out.left);
    fill_wearable_eye(in.right, &out.right);
    out.combined_1 = vec3(in.combined_origin);
    out.combined_2 = vec3(in.combined_direction);
    out.extra_count = in.improvement_count;
    for (int32_t i = 0; i < in.improvement_count; ++i) {
        // Improvement codes 0 to 4 become 1 to 5, and larger codes become 0. For example 3 gives 4
        // and 9 gives 0.
        out.extra_values[i] = in.improvements[i] <= 4 ? in.improvements[i] + 1 : 0;
    }
    out.extra_scalar = scalar(in.extra_scalar);
    out.flag_1 = valid(in.validity_1);
    out.flag_2 = valid(in.validity_2);
    return true;
}

bool fill_user_position_guide(device_t*, client_message_t* m, const platmod_compound_stream_user_position_guide_t* v) {
    prp_compound_stream_user_position_guide_t& out =
        compound(m, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ)->user_position_guide;
    // The user position guide needs no helper: each eye is one validity-tagged vector.
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    out.left = vec3(v->left);
    out.right = vec3(v->right);
    return true;
}

bool fill_wearable_consumer(device_t*, client_message_t* m, const platmod_compound_stream_wearable_consumer_t* v) {
    prp_compound_stream_wearable_consumer_t& out =
        compound(m, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER)->wearable_consumer;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    // Section points use the exactly-1 rule, while the per-eye flags count as set when nonzero.
    out.section_1_left = vec2(v->left.section_1);
    out.section_1_right = vec2(v->right.section_1);
    out.flags_1[0] = flag(v->left.flag_1);
    out.flags_1[1] = flag(v->right.flag_1);
    out.section_2_left = vec2(v->left.section_2);
    out.section_2_right = vec2(v->right.section_2);
    out.flags_2[0] = flag(v->left.flag_2);
    out.flags_2[1] = flag(v->right.flag_2);
    out.combined_1 = vec3(v->combined_1);
    out.combined_2 = vec3(v->combined_2);
    out.combined_scalar = scalar(v->combined_scalar);
    // The two overall validities use the exactly-1 rule, unlike the per-eye flags above.
    out.flags_3[0] = valid(v->validity_1);
    out.flags_3[1] = valid(v->validity_2);
    return true;
}

// The eye's vectors, scalar and points use the exactly-1 rule. Its two flags are set when nonzero.
void fill_wearable_advanced_eye(const platmod_wearable_advanced_eye_t& in, prp_wearable_advanced_eye_t* out) {
    out->vector_1 = vec3(in.vector_1);
    out->vector_2 = vec3(in.vector_2);
    out->scalar = scalar(in.scalar);
    out->point_1 = vec2(in.point_1);
    out->point_2 = vec2(in.point_2);
    out->flags[0] = flag(in.flag_1);
    out->flags[1] = flag(in.flag_2);
}

bool fill_wearable_advanced(device_t*, client_message_t* m, const platmod_compound_stream_wearable_advanced_t* v) {
    prp_compound_stream_wearable_advanced_t& out =
        compound(m, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED)->wearable_advanced;
    out.timestamp_us = static_cast<uint64_t>(v->timestamp_us);
    fill_wearable_advanced_eye(v->left, &out.left);
    fill_wearable_advanced_eye(v->right, &out.right);
    out.combined_1 = vec3(v->combined_1);
    out.combined_2 = vec3(v->combined_2);
    // The combined scalar carries its own validity, separate from the combined vectors.
    out.combined_scalar = scalar(v->combined_scalar);
    out.flags[0] = valid(v->validity_1);
    out.flags[1] = valid(v->validity_2);
    return true;
}

// Each of the three wrappers casts the registration context back to the device and tags the
// package with its subscription type. The enum id converts to subscription_id_t for the drop key.
template <typename Record>
void property_callback(void* device, prp_property_enum_t property, fill_fn<Record> fill, Record record) {
    perform_subscription_callback(static_cast<device_t*>(device), SUBSCRIPTION_TYPE_PROPERTY, property, fill, record);
}
template <typename Record>
void stream_callback(void* device, prp_stream_enum_t stream, fill_fn<Record> fill, Record record) {
    perform_subscription_callback(static_cast<device_t*>(device), SUBSCRIPTION_TYPE_STREAM, stream, fill, record);
}
template <typename Record>
void compound_callback(void* device, prp_compound_stream_enum_t stream, fill_fn<Record> fill, Record record) {
    perform_subscription_callback(static_cast<device_t*>(device), SUBSCRIPTION_TYPE_COMPOUND_STREAM, stream, fill,
                                  record);
}

}  // namespace

// This one takes the device typed, not as a void* context. Its property notification passes
// through the property cache like any other.
void field_of_use_callback(device_t* device, prp_field_of_use_t field_of_use) {
    perform_subscription_callback(device, SUBSCRIPTION_TYPE_PROPERTY, PRP_PROPERTY_ENUM_FIELD_OF_USE, fill_field_of_use,
                                  field_of_use);
}
void display_area_changed_callback(const platmod_display_area_t* value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_DISPLAY_AREA, fill_display_area, value);
}
void device_paused_changed_callback(platmod_bool_t value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_DEVICE_PAUSED, fill_bool<PRP_PROPERTY_ENUM_DEVICE_PAUSED>, value);
}
// The platform's signed id is forwarded as is, and fill_calibration_id reinterprets it.
void calibration_id_callback(int32_t value, void* device) { property_callback(device, PRP_PROPERTY_ENUM_CALIBRATION_ID, fill_calibration_id, value); }
void calibration_active_callback(platmod_bool_t value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, fill_bool<PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE>, value);
}
void power_save_active_callback(platmod_bool_t value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, fill_bool<PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE>, value);
}
void exclusive_mode_callback(platmod_bool_t value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, fill_bool<PRP_PROPERTY_ENUM_EXCLUSIVE_MODE>, value);
}
void advanced_gaze_output_frequency_callback(uint32_t hertz, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY, fill_frequency, hertz);
}
void user_presence_callback(const platmod_stream_user_presence_t* value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_USER_PRESENCE, fill_user_presence, value);
}
// The status and the parameters travel together as one face_id_state_t, so that a single fill sees
// both.
void face_id_state_callback(platmod_face_id_status_t status, const platmod_face_id_parameters_t* parameters,
                            void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_FACE_ID_STATE, fill_face_id_state, face_id_state_t{status, parameters});
}
void face_id_parameters_callback(const platmod_face_id_parameters_t* value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, fill_face_id_parameters, value);
}
void track_box_combined_gaze_callback(const platmod_track_box_t* value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, fill_track_box, value);
}
void enabled_eye_callback(platmod_enabled_eye_t value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_ENABLED_EYE, fill_enabled_eye, value);
}
void display_id_callback(const platmod_display_id_t* value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_DISPLAY_ID, fill_display_id, value);
}
void presence_callback(const platmod_presence_t* value, void* device) {
    // The presence instance of the shared timed-state fill. Its values are not shifted, unlike
    // user presence.
    property_callback(device, PRP_PROPERTY_ENUM_PRESENCE, fill_timed_state<PRP_PROPERTY_ENUM_PRESENCE, platmod_presence_t>, value);
}
void faults_callback(const platmod_faults_t* value, void* device) {
    // Faults and warnings use the same bounded text fill, each under its own property.
    property_callback(device, PRP_PROPERTY_ENUM_FAULTS, fill_text_512<PRP_PROPERTY_ENUM_FAULTS, platmod_faults_t>, value);
}
void warnings_callback(const platmod_warnings_t* value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_WARNINGS, fill_text_512<PRP_PROPERTY_ENUM_WARNINGS, platmod_warnings_t>, value);
}
void ambient_light_level_callback(const platmod_ambient_light_level_t* value, void* device) {
    property_callback(device, PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL, fill_timed_state<PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL, platmod_ambient_light_level_t>,
                      value);
}

void custom_callback(const platmod_stream_custom_t* data, void* device) {
    // Every custom stream number is reported under the one custom stream id, so drops for all of
    // them share a single key.
    stream_callback(device, PRP_STREAM_ENUM_CUSTOM, fill_custom, data);
}
void head_pose_callback(const platmod_stream_head_pose_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_HEADPOSE, fill_head_pose, data);
    auto* d = static_cast<device_t*>(device);
    // Statistics are logged after the queue attempt, whether the package was queued, dropped or
    // released. They are skipped only when no device or server is present.
    if (d != nullptr && d->server != nullptr) log_statistics_headpose(d->server->statistics, data);
}
void gaze_point_callback(const platmod_stream_gaze_point_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_GAZE_POINT, fill_gaze_point<PRP_STREAM_ENUM_GAZE_POINT>, data);
}
void gaze_origin_callback(const platmod_stream_gaze_origin_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_GAZE_ORIGIN, fill_eye_positions<PRP_STREAM_ENUM_GAZE_ORIGIN>, data);
}
void eye_position_normalized_callback(const platmod_stream_eye_position_normalized_t* data, void* device) {
    // Requires platmod_stream_eye_position_normalized_t to be the gaze origin record type, since
    // both share one fill.
    stream_callback(device, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED, fill_eye_positions<PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED>, data);
}
void advanced_gaze_callback(const platmod_stream_advanced_gaze_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_ADVANCED_GAZE, fill_advanced_gaze, data);
}
void image_collection_callback(const platmod_stream_image_collection_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_IMAGE_COLLECTION, fill_image_collection, data);
}
void low_frequency_head_position_callback(const platmod_stream_head_position_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION, fill_low_frequency_head<PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION, platmod_stream_head_position_t>,
                    data);
}
void low_frequency_head_rotation_callback(const platmod_stream_head_rotation_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION, fill_low_frequency_head<PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION, platmod_stream_head_rotation_t>,
                    data);
}
void multiple_faces_callback(const platmod_stream_multiple_faces_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_MULTIPLE_FACES, fill_multiple_faces, data);
}
void wearable_limited_image_callback(const platmod_stream_wearable_limited_image_t* data, void* device) {
    // A failed copy of either image buffer releases the whole package.
    stream_callback(device, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE, fill_wearable_limited_image, data);
}
void wearable_foveated_callback(const platmod_stream_wearable_foveated_gaze_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_WEARABLE_FOVEATED, fill_foveated, data);
}
void diagnostics_image_callback(const platmod_stream_diagnostics_image_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, fill_diagnostics_image, data);
}
void secondary_camera_image_callback(const platmod_stream_secondary_camera_image_t* data, void* device) {
    // Secondary instance of the camera fill. Its failure line names the secondary callback.
    stream_callback(device, PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE, fill_camera_image<PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE>, data);
}
void proximity_data_collection_callback(const platmod_stream_proximity_data_collection_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION, fill_proximity, data);
}
void wearable_entrance_pupil_position_callback(const platmod_stream_wearable_entrance_pupil_position_t* data,
                                               void* device) {
    // The only stream callback whose eye validities count any nonzero value as valid.
    stream_callback(device, PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION, fill_entrance_pupil, data);
}
void primary_camera_image_callback(const platmod_stream_primary_camera_image_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE, fill_camera_image<PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE>, data);
}
void responsive_gaze_point_callback(const platmod_stream_remote_gaze_point_responsive_combined_t* data,
                                    void* device) {
    // Responsive gaze shares the plain gaze point fill, differing only in the stream id it tags.
    stream_callback(device, PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT, fill_gaze_point<PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT>, data);
}
void wearable_diagnostics_image_callback(const platmod_stream_wearable_diagnostics_image_t* data, void* device) {
    // The diagnostics instance of the wearable image fill. Its failure line names the diagnostics
    // callback.
    stream_callback(device, PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE, fill_wearable_image<PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE>, data);
}
void wearable_image_callback(const platmod_stream_wearable_image_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_WEARABLE_IMAGE, fill_wearable_image<PRP_STREAM_ENUM_WEARABLE_IMAGE>, data);
}
void device_log_callback(const platmod_stream_device_log_group_t* data, void* device) {
    // On a failed string copy the package is released with the texts copied so far. It is not
    // counted as a drop.
    stream_callback(device, PRP_STREAM_ENUM_DEVICE_LOG, fill_device_log, data);
}
void absolute_eye_openness_callback(const platmod_stream_absolute_eye_openness_t* data, void* device) {
    stream_callback(device, PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS, fill_absolute_eye_openness, data);
}
void wearable_callback(const platmod_compound_stream_wearable_t* data, void* device) {
    // The only compound fill that can reject a record, when more than ten improvements are
    // claimed.
    compound_callback(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE, fill_wearable, data);
}
void user_position_guide_callback(const platmod_compound_stream_user_position_guide_t* data, void* device) {
    compound_callback(device, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, fill_user_position_guide, data);
}
void wearable_consumer_callback(const platmod_compound_stream_wearable_consumer_t* data, void* device) {
    compound_callback(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, fill_wearable_consumer, data);
}
void wearable_advanced_callback(const platmod_compound_stream_wearable_advanced_t* data, void* device) {
    // Wearable advanced compound stream: both eyes go through fill_wearable_advanced_eye, so their
    // rules match.
    compound_callback(device, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, fill_wearable_advanced, data);
}
