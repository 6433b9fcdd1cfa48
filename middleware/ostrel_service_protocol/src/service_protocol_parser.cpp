// The receiving half of OXSP: frames cut from the byte stream, each flatbuffer
// verified before any field is read, then decoded into one fixed record.
#include <cstring>

#include "service_protocol_generated.h"
#include "service_protocol_internal.h"
#include "text_copy.h"

namespace {

// Every log entry this file makes names this function, including entries made from the helpers
// below, so all parse failures share one function label.
constexpr const char* kFunction = "oxsp_parse_message";

using table_t = flatbuffers::Table;

// What one frame's decoding owns beyond the message: the profile of types 23
// and 24 and the arrays of types 17, 21 and 26, freed after the handler.
struct decode_state {
    // Gives make_array and release_arrays the allocator that blocks come from and go back to.
    oxsp_context_t* ctx;
    // Value-initialised with the rest of the state, so any field a converter does not write
    // reaches the handler as zero.
    oxsp_message_t message;
    // Backing record for the single profile of types 23 and 24. It lives here because the message
    // only holds a pointer to it.
    oxsp_profile_t profile;
    // Two slots are enough for the shown converters: type 26 takes two arrays (started and
    // stopped), and types 17 and 21 take one each.
    void* arrays[2];
    // Count of filled slots in arrays. make_array bumps it and release_arrays walks it.
    int array_count;

    // Frees each held block and sets the count back to zero. The parser calls it once per frame,
    // after the handler or on a converter error.
    void release_arrays() {
        for (int i = 0; i < array_count; ++i) ctx->allocator.free(ctx->allocator.user_data, arrays[i]);
        array_count = 0;
    }
};

// Generated tables hide their Table base, so bodies travel as void pointers
// the way the generated union accessors hand them out.
template <class T>
const T* as(const void* table) {
    // A plain static_cast from void. The caller must pass a body of the matching table type, which
    // the kind table guarantees by pairing each wire kind with its converter.
    return static_cast<const T*>(table);
}

// Turns the accessor's bool into the 0/1 integers the records hold.
uint32_t flag_of(bool value) { return value ? 1 : 0; }
// Rebuilds the 64-bit value from its two wire halves. For example, high 1 and low 2 give
// 0x100000002, which is 4294967298.
uint64_t pair_of(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }
// Wire property 0 becomes 1 and wire 1 becomes 2. Anything else, for example 5, becomes 0. An
// absent field reads as wire 0 and so delivers 1.
uint32_t property_of(uint32_t property) { return property == 0 ? 1 : property == 1 ? 2 : 0; }
// Shifts wire streams 0..7 up by one, so 3 becomes 4. Values above 7 become 0.
uint32_t command_stream_of(uint32_t stream) { return stream <= 7 ? stream + 1 : 0; }

// Every status-only table keeps its status in field 0.
constexpr flatbuffers::voffset_t status_field = flatbuf::invalid_operation::VT_ERROR;
// Reads field 0 through the raw Table API, so one function serves every status-only kind without
// knowing its generated type.
uint32_t read_status(const void* op) {
    const auto* table = as<table_t>(op);
    // An absent body gives 0. A present value is passed through oxsp_wire_status, so 9 becomes 1
    // and 0..7 stay as sent.
    return table != nullptr ? oxsp_wire_status(table->GetField<uint32_t>(status_field, 0)) : 0;
}

// A string field into a fixed text; an absent one reads as "".
template <size_t N>
void copy_string(char (&to)[N], const flatbuffers::String* from) {
    // Passes the string's stored length along with its text, so an absent string reaches copy_text
    // as a null pointer with length 0.
    copy_text(to, from != nullptr ? from->c_str() : nullptr, from != nullptr ? from->size() : 0);
}

// Returns a pointer into the received frame rather than a copy. The handler can rely on it only
// while it runs, because the buffer is compacted or regrown afterwards.
const char* reference_of(const flatbuffers::String* text) { return text != nullptr ? text->c_str() : nullptr; }

oxsp_float3_t float3_of(const flatbuf::Float3* p) {
    // An absent struct yields the zero vector instead of failing the frame.
    return p != nullptr ? oxsp_float3_t{p->x(), p->y(), p->z()} : oxsp_float3_t{};
}
oxsp_float2_t float2_of(const flatbuf::Float2* p) { return p != nullptr ? oxsp_float2_t{p->x(), p->y()} : oxsp_float2_t{}; }
// Absent timestamp structs read as 0; present ones are joined the same way as in pair_of.
uint64_t timestamp_of(const flatbuf::TypeTimestamp* t) {
    return t != nullptr ? pair_of(t->timestamp_high(), t->timestamp_low()) : 0;
}

// A zeroed block of count records through the context's allocator, owned by
// the state until the handler has returned. Vectors beyond the cap are
// refused: each 4-byte slot can become a record of hundreds of bytes.
template <class Record>
oxsp_error_t make_array(decode_state& state, uint32_t count, Record** out) {
    *out = nullptr;
    // The cap is checked before the zero case. A vector over the cap returns INVALID_DATA, which
    // makes the parser drop everything it holds instead of retrying.
    if (count > OXSP_MAX_ARRAY_ELEMENTS) return OXSP_ERROR_INVALID_DATA;
    // An empty or absent vector allocates nothing, so the record's pointer stays null and its
    // count 0.
    if (count == 0) return OXSP_ERROR_NO_ERROR;
    const oxsp_custom_alloc_t& a = state.ctx->allocator;
    // The cap on count above bounds this product.
    void* block = a.alloc(a.user_data, count * sizeof(Record));
    if (block == nullptr) return OXSP_ERROR_ALLOCATION_FAILED;
    // Zeroing means an entry whose table is absent, or a field the converter skips, reads as 0.
    std::memset(block, 0, count * sizeof(Record));
    // Registers the block so that release_arrays frees it after the handler, or on an error in a
    // later conversion of the same frame.
    state.arrays[state.array_count++] = block;
    *out = static_cast<Record*>(block);
    // *out is written only on success. On each failure it stays null, because it was cleared
    // first.
    return OXSP_ERROR_NO_ERROR;
}

using convert_fn = oxsp_error_t (*)(decode_state&, const void*);

// Shared by every kind whose body is only a status. It writes the common status slot of the
// payload.
oxsp_error_t convert_status(decode_state& state, const void* op) {
    // Goes through read_status, so an absent body gives 0 and an out-of-range status gives 1.
    state.message.payload.status.status = read_status(op);
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves the URL null and the id 0.
oxsp_error_t convert_request_initialize(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::request_initialize>(op)) {
        auto& out = state.message.payload.request_initialize;
        // The URL points into the frame; see reference_of.
        out.device_url = reference_of(t->device_url());
        // The wire's subscription client id is delivered under the record's connection_id name.
        out.connection_id = t->subscription_client_id();
    }
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves the status and every capability at 0.
oxsp_error_t convert_response_initialize(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::response_initialize>(op)) {
        auto& out = state.message.payload.response_initialize;
        // Error codes above 7 arrive as 1, the same rule the builders apply when sending.
        out.status = oxsp_wire_status(t->error());
        // Flags 4, 5, 6 and 14 stay 0: they are carried on the wire but no
        // reader of this record has ever been given them.
        oxsp_initialize_capabilities_t& c = out.capabilities;
        // Each wire bool becomes 0 or 1 through flag_of.
        c.supports_head_pose = flag_of(t->supports_head_pose());
        c.supports_display_info = flag_of(t->supports_display_info());
        c.flag_15 = flag_of(t->supports_flag_15());
        c.supports_notify_stream_status = flag_of(t->supports_notify_stream_status());
        c.supports_profiles = flag_of(t->supports_profiles());
        c.supports_list_devices = flag_of(t->supports_list_devices());
        c.supports_device_list_changes = flag_of(t->supports_device_list_changes());
        c.supports_set_fw_upgrade_allowed = flag_of(t->supports_set_fw_upgrade_allowed());
        c.flag_11 = flag_of(t->supports_flag_11());
        c.flag_12 = flag_of(t->supports_flag_12());
        c.supports_send_statistics = flag_of(t->supports_send_statistics());
    }
    return OXSP_ERROR_NO_ERROR;
}

// Instantiated for both head-pose tables, kinds 8 and 49. Both land in the same
// subscription_headpose record.
template <class Table>
oxsp_error_t convert_headpose(decode_state& state, const void* op) {
    // The reference is taken before the null check, because the absent case also writes into the
    // record.
    auto& out = state.message.payload.subscription_headpose;
    const auto* t = as<Table>(op);
    // Only the four validities get a value here. The timestamp and coordinates stay at the state's
    // zeroes.
    if (t == nullptr) {
        // An absent body still carries the validities' default of 1.
        out.position_validity = out.rotation_x_validity = out.rotation_y_validity = out.rotation_z_validity = 1;
        // Returns success: a missing body is not treated as bad data.
        return OXSP_ERROR_NO_ERROR;
    }
    // The timestamp is assembled from its high and low words.
    out.timestamp = pair_of(t->timestamp_high(), t->timestamp_low());
    out.position_x = t->position_x();
    out.position_y = t->position_y();
    out.position_z = t->position_z();
    out.rotation_x = t->rotation_x();
    out.rotation_y = t->rotation_y();
    out.rotation_z = t->rotation_z();
    // Validities are copied as sent, without the clamping other records get.
    out.position_validity = t->position_validity();
    out.rotation_x_validity = t->rotation_x_validity();
    out.rotation_y_validity = t->rotation_y_validity();
    out.rotation_z_validity = t->rotation_z_validity();
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves status, name and values at 0 or null.
oxsp_error_t convert_display_info(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::response_get_display_info>(op)) {
        auto& out = state.message.payload.response_get_display_info;
        out.status = oxsp_wire_status(t->error());
        // The name points into the frame, like the initialize URL.
        out.name = reference_of(t->name());
        out.value_1 = t->value_1();
        out.value_2 = t->value_2();
    }
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves everything at 0, including validity.
oxsp_error_t convert_gaze_point(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::subscription_gaze_point>(op)) {
        auto& out = state.message.payload.subscription_gaze_point;
        // Only a wire validity of exactly 1 stays 1. For example, 2 becomes 0.
        out.validity = oxsp_wire_one_flag(t->validity());
        out.timestamp = pair_of(t->timestamp_high(), t->timestamp_low());
        out.x = t->x();
        out.y = t->y();
    }
    return OXSP_ERROR_NO_ERROR;
}

// Fills one zeroed array slot. A null entry in the device vector leaves the slot all zero.
void convert_device(oxsp_device_info_t& out, const flatbuf::device_info* t) {
    if (t == nullptr) return;
    // Strings are copied into fixed texts, so these fields outlive the frame, unlike reference_of
    // pointers.
    copy_string(out.url, t->url());
    copy_string(out.serial_number, t->serial_number());
    copy_string(out.model, t->model());
    copy_string(out.generation, t->generation());
    copy_string(out.firmware_version, t->firmware_version());
    copy_string(out.name, t->name());
    // Kinds 1..3 pass through; anything else, for example 4, reads as 0.
    out.kind = t->kind() >= 1 && t->kind() <= 3 ? t->kind() : 0;
    // An absent display table leaves the nested display record zeroed.
    if (const auto* d = t->display()) {
        copy_string(out.display.name, d->name());
        out.display.value_1 = d->value_1();
        out.display.value_2 = d->value_2();
        out.display.flag = oxsp_wire_one_flag(d->flag());
        // The area is filled only when present, with the four wire values in order.
        if (const auto* r = d->area()) out.display.area = {{r->value_0(), r->value_1(), r->value_2(), r->value_3()}};
    }
    // Readiness above 7 saturates to 7 rather than falling to 0. For example, 12 becomes 7.
    out.readiness = t->readiness() <= 7 ? t->readiness() : 7;
}

// An absent body leaves the status 0, the devices null and the count 0.
oxsp_error_t convert_list_devices(decode_state& state, const void* op) {
    const auto* t = as<flatbuf::response_list_devices>(op);
    if (t == nullptr) return OXSP_ERROR_NO_ERROR;
    auto& out = state.message.payload.response_list_devices;
    // The status is written before the array is made, so it is already set if allocation fails.
    out.status = oxsp_wire_status(t->error());
    // The vector is verified with the rest of the buffer before this point, so its size can be
    // trusted for indexing.
    const auto* devices = t->devices();
    // An absent vector counts as 0, which makes make_array succeed without allocating.
    const uint32_t count = devices != nullptr ? devices->size() : 0;
    // A failure returns before count is set, so the record never advertises slots it lacks.
    if (oxsp_error_t e = make_array(state, count, &out.devices)) return e;
    // Converts each entry into its zeroed slot; null entries stay zero.
    for (uint32_t i = 0; i < count; ++i) convert_device(out.devices[i], devices->Get(i));
    // The count is set only after every slot is filled.
    out.count = count;
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves the tool at 0.
oxsp_error_t convert_config_tool(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::request_launch_config_tool>(op))
        state.message.payload.request_launch_config_tool.tool = t->tool() <= 7 ? t->tool() : 3;
    return OXSP_ERROR_NO_ERROR;
}

// Shared by the list and the single-profile paths. A null entry leaves the record untouched.
void convert_profile(oxsp_profile_t& out, const flatbuf::profile_entry* t) {
    if (t == nullptr) return;
    copy_string(out.name, t->name());
    // Copied raw here. Only reduced_profile clamps it, so list entries keep whatever type the peer
    // sent.
    out.kind = t->type();
    // Also raw here; clamped only in reduced_profile.
    out.value_2 = t->value_2();
}

// Mirrors convert_list_devices: an absent body gives status 0, null profiles and count 0.
oxsp_error_t convert_list_profiles(decode_state& state, const void* op) {
    const auto* t = as<flatbuf::response_list_profiles>(op);
    if (t == nullptr) return OXSP_ERROR_NO_ERROR;
    auto& out = state.message.payload.response_list_profiles;
    out.status = oxsp_wire_status(t->error());
    const auto* profiles = t->profiles();
    const uint32_t count = profiles != nullptr ? profiles->size() : 0;
    // On failure, count stays 0 and the error travels back to the parser.
    if (oxsp_error_t e = make_array(state, count, &out.profiles)) return e;
    // A null entry keeps its zeroed slot.
    for (uint32_t i = 0; i < count; ++i) convert_profile(out.profiles[i], profiles->Get(i));
    // The count is set only after every slot is filled.
    out.count = count;
    return OXSP_ERROR_NO_ERROR;
}

// The single profile of types 23 and 24 always points at the state's zeroed
// record, whether or not the frame holds one.
const oxsp_profile_t* reduced_profile(decode_state& state, const flatbuf::profile_entry* t) {
    // Fills the state's own record, which starts zeroed, so an absent profile stays all zero.
    convert_profile(state.profile, t);
    // Kind and value_2 accept only 1 or 2. For example, 3 becomes 0.
    state.profile.kind = oxsp_wire_profile_value(state.profile.kind);
    state.profile.value_2 = oxsp_wire_profile_value(state.profile.value_2);
    // The pointer lives only as long as the decode state, which ends right after the handler.
    return &state.profile;
}

// The profile pointer is set even when the body is absent.
oxsp_error_t convert_current_profile(decode_state& state, const void* op) {
    const auto* t = as<flatbuf::response_get_current_profile>(op);
    auto& out = state.message.payload.response_get_current_profile;
    // An absent body gives status 0.
    out.status = t != nullptr ? oxsp_wire_status(t->error()) : 0;
    // An absent body or absent profile passes null, which yields the zeroed record.
    out.profile = reduced_profile(state, t != nullptr ? t->profile() : nullptr);
    return OXSP_ERROR_NO_ERROR;
}

// Like the response path, this always sets the profile pointer.
oxsp_error_t convert_set_current_profile(decode_state& state, const void* op) {
    const auto* t = as<flatbuf::request_set_current_profile>(op);
    // An absent body or absent profile yields the zeroed record.
    state.message.payload.request_set_current_profile.profile =
        reduced_profile(state, t != nullptr ? t->profile() : nullptr);
    return OXSP_ERROR_NO_ERROR;
}

// Writes the array pointer and its count through out-parameters, so the started and stopped lists
// share one routine.
oxsp_error_t convert_streams(decode_state& state, const flatbuffers::Vector<uint32_t>* from, oxsp_stream_t** to,
                             uint32_t* count) {
    // An absent vector gives n = 0 and no allocation.
    const uint32_t n = from != nullptr ? from->size() : 0;
    // On failure, *count is left as it was (zero from the state).
    if (oxsp_error_t e = make_array(state, n, to)) return e;
    // Each stream value is checked on its own.
    for (uint32_t i = 0; i < n; ++i) {
        // The vector was verified earlier, so Get(i) stays in bounds for i < n.
        const uint32_t v = from->Get(i);
        (*to)[i] = static_cast<oxsp_stream_t>(v >= 1 && v <= 14 ? v : 0);
    }
    *count = n;
    // The count is written only after every element is converted.
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves both lists null with count 0.
oxsp_error_t convert_notify_stream_status(decode_state& state, const void* op) {
    const auto* t = as<flatbuf::request_notify_stream_status>(op);
    if (t == nullptr) return OXSP_ERROR_NO_ERROR;
    auto& out = state.message.payload.request_notify_stream_status;
    // Started is converted first. If stopped then fails, the started array is already registered
    // and is freed by the parser's release_arrays.
    if (oxsp_error_t e = convert_streams(state, t->started(), &out.started, &out.started_count)) return e;
    // The second conversion's result, success or error, is returned as it is.
    return convert_streams(state, t->stopped(), &out.stopped, &out.stopped_count);
}

// An absent body leaves every field 0.
oxsp_error_t convert_legacy_wearable(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::subscription_wearable>(op)) {
        auto& out = state.message.payload.subscription_wearable;
        out.timestamp = pair_of(t->timestamp_high(), t->timestamp_low());
        // Each validity keeps only an exact 1.
        out.validity_1 = oxsp_wire_one_flag(t->validity_1());
        out.x_1 = t->x_1();
        out.y_1 = t->y_1();
        out.z_1 = t->z_1();
        out.validity_2 = oxsp_wire_one_flag(t->validity_2());
        out.x_2 = t->x_2();
        out.y_2 = t->y_2();
        out.z_2 = t->z_2();
    }
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves the URL empty and the fields 0.
oxsp_error_t convert_device_list_change(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::subscription_device_list_change>(op)) {
        auto& out = state.message.payload.subscription_device_list_change;
        out.timestamp = pair_of(t->timestamp_high(), t->timestamp_low());
        // Copied into a fixed text, so it stays valid after the frame is gone.
        copy_string(out.device_url, t->device_url());
        // Change values above 2 saturate to 2. For example, 5 becomes 2.
        out.change = t->change() <= 2 ? t->change() : 2;
        // Readiness saturates at 7, as in convert_device.
        out.readiness = t->readiness() <= 7 ? t->readiness() : 7;
    }
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves allowed at 0.
oxsp_error_t convert_fw_upgrade_allowed(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::request_set_fw_upgrade_allowed>(op))
        state.message.payload.request_set_fw_upgrade_allowed.allowed = flag_of(t->allowed());
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves the presence at 0.
oxsp_error_t convert_user_presence(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::subscription_user_presence>(op)) {
        auto& out = state.message.payload.subscription_user_presence;
        out.timestamp = pair_of(t->timestamp_high(), t->timestamp_low());
        // Presence keeps only 1 or 2. For example, 3 becomes 0.
        out.presence = oxsp_wire_presence(t->status());
    }
    return OXSP_ERROR_NO_ERROR;
}

// An absent body, or an absent string, leaves the texts empty.
oxsp_error_t convert_send_statistics(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::request_send_statistics>(op)) {
        auto& out = state.message.payload.request_send_statistics;
        copy_string(out.text_1, t->text_1());
        copy_string(out.text_2, t->text_2());
    }
    return OXSP_ERROR_NO_ERROR;
}

// Flags and values are copied unclamped. An absent eye table leaves its slot zeroed.
void convert_advanced_gaze_eye(oxsp_advanced_gaze_eye_t& out, const flatbuf::TypeAdvancedGazeEye* t) {
    if (t == nullptr) return;
    out.flag_0 = t->flag_0();
    // Each absent point reads as the zero vector through float3_of.
    out.point_1 = float3_of(t->point_1());
    out.point_2 = float3_of(t->point_2());
    out.flag_3 = t->flag_3();
    out.point_4 = float3_of(t->point_4());
    out.pair_5 = float2_of(t->pair_5());
    out.flag_6 = t->flag_6();
    out.point_7 = float3_of(t->point_7());
    out.flag_8 = t->flag_8();
    out.value_9 = t->value_9();
}

// Same pattern as the advanced-gaze eye: raw flags, and zero vectors for absent structs.
void convert_wearable_eye(oxsp_wearable_eye_t& out, const flatbuf::TypeWearableEye* t) {
    if (t == nullptr) return;
    out.flag_0 = t->flag_0();
    out.point_1 = float3_of(t->point_1());
    out.flag_2 = t->flag_2();
    out.point_3 = float3_of(t->point_3());
    out.flag_4 = t->flag_4();
    out.value_5 = t->value_5();
    out.flag_8 = t->flag_8();
    // The pair goes through float2_of, so an absent pair reads as zero.
    out.pair_9 = float2_of(t->pair_9());
}

// Dispatches on the union tag carried inside the package table, not on the outer wire kind.
oxsp_error_t convert_stream_package(decode_state& state, const void* op) {
    const auto* t = as<flatbuf::StreamPackage>(op);
    // An absent body is treated as tag NONE, which takes the last branch.
    const auto kind = t != nullptr ? t->stream_type() : flatbuf::StreamUnion_NONE;
    // The reference is taken up front because both decoded branches write into it.
    auto& out = state.message.payload.stream_package;
    // The stream_kind is set before the body is read. A tagged but null stream still reports its
    // kind, with zeroed data.
    if (kind == flatbuf::StreamUnion_StreamAdvancedGaze) {
        out.stream_kind = OXSP_STREAM_KIND_ADVANCED_GAZE;
        // The typed union accessor yields null unless the tag matches, which the branch has just
        // checked.
        if (const auto* s = t->stream_as_StreamAdvancedGaze()) {
            // Either timestamp reads as 0 when its struct is absent.
            out.advanced_gaze.timestamp_1 = timestamp_of(s->timestamp_1());
            out.advanced_gaze.timestamp_2 = timestamp_of(s->timestamp_2());
            // Eyes go to slots 0 and 1 in wire order.
            convert_advanced_gaze_eye(out.advanced_gaze.eyes[0], s->eye_1());
            convert_advanced_gaze_eye(out.advanced_gaze.eyes[1], s->eye_2());
        }
    } else if (kind == flatbuf::StreamUnion_StreamWearable) {
        // Same order as above: the kind is set first, then the body is filled when present.
        out.stream_kind = OXSP_STREAM_KIND_WEARABLE;
        // The typed accessor is null unless the tag is the wearable stream.
        if (const auto* s = t->stream_as_StreamWearable()) {
            // This record takes its single timestamp from the package's timestamp_1.
            out.wearable.timestamp = timestamp_of(s->timestamp_1());
            convert_wearable_eye(out.wearable.eyes[0], s->eye_1());
            // The second eye fills slot 1.
            convert_wearable_eye(out.wearable.eyes[1], s->eye_2());
            // The remaining flags and points are copied raw, with zero vectors for absent points.
            out.wearable.flag_6 = s->flag_6();
            out.wearable.point_7 = float3_of(s->point_7());
            // Copied raw, like flag_6.
            out.wearable.flag_8 = s->flag_8();
            // Absent reads as the zero vector.
            out.wearable.point_9 = float3_of(s->point_9());
        }
    } else {
        // Streams this system does not decode arrive as an invalid-operation
        // signal with status 0.
        state.message.type = OXSP_MESSAGE_TYPE_INVALID_OPERATION;
        // This overwrites the type that the kind table set for kind 54, so the handler sees an
        // invalid-operation message.
        state.message.payload.status.status = 0;
    }
    // Even an undecoded stream returns success, so the frame is still delivered.
    return OXSP_ERROR_NO_ERROR;
}

// Any other tag leaves out.kind and the value at the state's zeroes.
void convert_property_value(oxsp_property_value_t& out, flatbuf::PropertyUnion kind, const void* value) {
    // Request and response paths both call this, so both read property values the same way.
    if (kind == flatbuf::PropertyUnion_PropertyDisplayInfo) {
        out.kind = OXSP_PROPERTY_DISPLAY_INFO;
        // The void body matches the checked tag, so the cast is to the table that tag names.
        if (const auto* t = static_cast<const flatbuf::PropertyDisplayInfo*>(value)) {
            // Copied into a fixed text, so the name outlives the frame.
            copy_string(out.value.display_info.name, t->name());
            out.value.display_info.value_1 = t->value_1();
            out.value.display_info.value_2 = t->value_2();
        }
    } else if (kind == flatbuf::PropertyUnion_PropertyDisplayArea) {
        // The kind is set before the body, so a null body still reports the area kind with zero
        // corners.
        out.kind = OXSP_PROPERTY_DISPLAY_AREA;
        // Cast to the table the checked tag names.
        if (const auto* t = static_cast<const flatbuf::PropertyDisplayArea*>(value)) {
            // An absent corner reads as the zero vector.
            out.value.display_area.corners[0] = float3_of(t->corner_1());
            out.value.display_area.corners[1] = float3_of(t->corner_2());
            out.value.display_area.corners[2] = float3_of(t->corner_3());
        }
    }
}

// An absent body leaves the property value's kind and contents at 0.
oxsp_error_t convert_property_set_request(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::PropertySetRequest>(op))
        convert_property_value(state.message.payload.property_set_request, t->value_type(), t->value());
    return OXSP_ERROR_NO_ERROR;
}

// Writes both fields even when the body is absent.
oxsp_error_t convert_property_set_response(decode_state& state, const void* op) {
    const auto* t = as<flatbuf::PropertySetResponse>(op);
    auto& out = state.message.payload.property_set_response;
    // An absent body gives status 0.
    out.status = t != nullptr ? oxsp_wire_status(t->error()) : 0;
    // An absent body still delivers property 1, because wire 0 maps to 1 in property_of.
    out.property = property_of(t != nullptr ? t->property() : 0);
    return OXSP_ERROR_NO_ERROR;
}

// The same holds here: an absent body delivers property 1.
oxsp_error_t convert_property_get_request(decode_state& state, const void* op) {
    const auto* t = as<flatbuf::PropertyGetRequest>(op);
    // The wire property goes through property_of.
    state.message.payload.property_get_request.property = property_of(t != nullptr ? t->property() : 0);
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves the status and value zeroed.
oxsp_error_t convert_property_get_response(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::PropertyGetResponse>(op)) {
        auto& out = state.message.payload.property_get_response;
        // Statuses above 7 arrive as 1.
        out.status = oxsp_wire_status(t->error());
        // The value's tag and body are decoded by the shared property routine.
        convert_property_value(out.value, t->value_type(), t->value());
    }
    return OXSP_ERROR_NO_ERROR;
}

// Stream start and stop tables of both directions keep the stream in field 0.
constexpr flatbuffers::voffset_t stream_field = flatbuf::CommandStreamStartRequest::VT_STREAM;

// The tag is taken as a raw byte, so request and response unions can share this one decoder.
void convert_command(oxsp_command_t& out, uint8_t kind, const void* value) {
    // The decoder compares only against the request constants. This check makes sure the response
    // tags carry the same numbers.
    static_assert(int{flatbuf::CommandRequestUnion_CommandStreamStartRequest} ==
                      int{flatbuf::CommandResponseUnion_CommandStreamStartResponse} &&
                  int{flatbuf::CommandRequestUnion_CommandStreamStopRequest} ==
                      int{flatbuf::CommandResponseUnion_CommandStreamStopResponse});
    // Start is recognised by its tag value.
    if (kind == flatbuf::CommandRequestUnion_CommandStreamStartRequest) {
        // The command kind is recorded here.
        out.kind = OXSP_COMMAND_STREAM_START;
    } else if (kind == flatbuf::CommandRequestUnion_CommandStreamStopRequest) {
        // Stop is recognised the same way.
        out.kind = OXSP_COMMAND_STREAM_STOP;
    } else {
        // Other tags leave the command record all zero, stream included.
        return;
    }
    // Read through the raw Table API, so the start and stop tables share one field read.
    const auto* table = as<table_t>(value);
    // An absent table reads as wire stream 0, which delivers stream 1.
    out.stream = command_stream_of(table != nullptr ? table->GetField<uint32_t>(stream_field, 0) : 0);
}

// An absent body leaves the command zeroed.
oxsp_error_t convert_command_request(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::CommandRequest>(op))
        convert_command(state.message.payload.command_request, t->command_type(), t->command());
    return OXSP_ERROR_NO_ERROR;
}

// An absent body leaves the status and command at 0.
oxsp_error_t convert_command_response(decode_state& state, const void* op) {
    if (const auto* t = as<flatbuf::CommandResponse>(op)) {
        auto& out = state.message.payload.command_response;
        // Statuses above 7 arrive as 1.
        out.status = oxsp_wire_status(t->error());
        // The nested command uses the same decoder as requests.
        convert_command(out.command, t->command_type(), t->command());
    }
    return OXSP_ERROR_NO_ERROR;
}

// One row of the dispatch table: the type handed to the handler, and the converter that fills its
// payload.
struct kind_entry {
    // Wire kinds 45..48 reuse the head-pose types of 4..7. Wire kinds 52, 53, 55, 60 and 61
    // deliver NONE.
    oxsp_message_type_t type;
    convert_fn convert;  // NULL: nothing beyond the type
};

// Operation kind on the wire -> delivered type and conversion.
constexpr kind_entry kKinds[64] = {
    /*  0 */ {OXSP_MESSAGE_TYPE_NONE, nullptr},
    /*  1 */ {OXSP_MESSAGE_TYPE_INVALID_OPERATION, convert_status},
    /*  2 */ {OXSP_MESSAGE_TYPE_REQUEST_INITIALIZE, convert_request_initialize},
    /*  3 */ {OXSP_MESSAGE_TYPE_RESPONSE_INITIALIZE, convert_response_initialize},
    /*  4 */ {OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_START, nullptr},
    /*  5 */ {OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START, convert_status},
    /*  6 */ {OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_STOP, nullptr},
    /*  7 */ {OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP, convert_status},
    /*  8 */ {OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE, convert_headpose<flatbuf::subscription_headpose>},
    /*  9 */ {OXSP_MESSAGE_TYPE_REQUEST_GET_DISPLAY_INFO, nullptr},
    /* 10 */ {OXSP_MESSAGE_TYPE_RESPONSE_GET_DISPLAY_INFO, convert_display_info},
    /* 11 */ {OXSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_START, nullptr},
    /* 12 */ {OXSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_START, convert_status},
    /* 13 */ {OXSP_MESSAGE_TYPE_REQUEST_GAZE_POINT_STOP, nullptr},
    /* 14 */ {OXSP_MESSAGE_TYPE_RESPONSE_GAZE_POINT_STOP, convert_status},
    /* 15 */ {OXSP_MESSAGE_TYPE_SUBSCRIPTION_GAZE_POINT, convert_gaze_point},
    /* 16 */ {OXSP_MESSAGE_TYPE_REQUEST_LIST_DEVICES, nullptr},
    /* 17 */ {OXSP_MESSAGE_TYPE_RESPONSE_LIST_DEVICES, convert_list_devices},
    /* 18 */ {OXSP_MESSAGE_TYPE_REQUEST_LAUNCH_CONFIG_TOOL, convert_config_tool},
    /* 19 */ {OXSP_MESSAGE_TYPE_RESPONSE_LAUNCH_CONFIG_TOOL, convert_status},
    /* 20 */ {OXSP_MESSAGE_TYPE_REQUEST_LIST_PROFILES, nullptr},
    /* 21 */ {OXSP_MESSAGE_TYPE_RESPONSE_LIST_PROFILES, convert_list_profiles},
    /* 22 */ {OXSP_MESSAGE_TYPE_REQUEST_GET_CURRENT_PROFILE, nullptr},
    /* 23 */ {OXSP_MESSAGE_TYPE_RESPONSE_GET_CURRENT_PROFILE, convert_current_profile},
    /* 24 */ {OXSP_MESSAGE_TYPE_REQUEST_SET_CURRENT_PROFILE, convert_set_current_profile},
    /* 25 */ {OXSP_MESSAGE_TYPE_RESPONSE_SET_CURRENT_PROFILE, nullptr},
    /* 26 */ {OXSP_MESSAGE_TYPE_REQUEST_NOTIFY_STREAM_STATUS, convert_notify_stream_status},
    /* 27 */ {OXSP_MESSAGE_TYPE_RESPONSE_NOTIFY_STREAM_STATUS, nullptr},
    /* 28 */ {OXSP_MESSAGE_TYPE_REQUEST_WEARABLE_START, nullptr},
    /* 29 */ {OXSP_MESSAGE_TYPE_RESPONSE_WEARABLE_START, convert_status},
    /* 30 */ {OXSP_MESSAGE_TYPE_REQUEST_WEARABLE_STOP, nullptr},
    /* 31 */ {OXSP_MESSAGE_TYPE_RESPONSE_WEARABLE_STOP, convert_status},
    /* 32 */ {OXSP_MESSAGE_TYPE_SUBSCRIPTION_WEARABLE, convert_legacy_wearable},
    /* 33 */ {OXSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_START, nullptr},
    /* 34 */ {OXSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_START, convert_status},
    /* 35 */ {OXSP_MESSAGE_TYPE_REQUEST_DEVICE_LIST_CHANGES_STOP, nullptr},
    /* 36 */ {OXSP_MESSAGE_TYPE_RESPONSE_DEVICE_LIST_CHANGES_STOP, convert_status},
    /* 37 */ {OXSP_MESSAGE_TYPE_SUBSCRIPTION_DEVICE_LIST_CHANGE, convert_device_list_change},
    /* 38 */ {OXSP_MESSAGE_TYPE_REQUEST_SET_FW_UPGRADE_ALLOWED, convert_fw_upgrade_allowed},
    /* 39 */ {OXSP_MESSAGE_TYPE_RESPONSE_SET_FW_UPGRADE_ALLOWED, convert_status},
    /* 40 */ {OXSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_START, nullptr},
    /* 41 */ {OXSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_START, convert_status},
    /* 42 */ {OXSP_MESSAGE_TYPE_REQUEST_USER_PRESENCE_STOP, nullptr},
    /* 43 */ {OXSP_MESSAGE_TYPE_RESPONSE_USER_PRESENCE_STOP, convert_status},
    /* 44 */ {OXSP_MESSAGE_TYPE_SUBSCRIPTION_USER_PRESENCE, convert_user_presence},
    /* 45 */ {OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_START, nullptr},
    /* 46 */ {OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_START, convert_status},
    /* 47 */ {OXSP_MESSAGE_TYPE_REQUEST_HEADPOSE_STOP, nullptr},
    /* 48 */ {OXSP_MESSAGE_TYPE_RESPONSE_HEADPOSE_STOP, convert_status},
    /* 49 */ {OXSP_MESSAGE_TYPE_SUBSCRIPTION_HEADPOSE, convert_headpose<flatbuf::subscription_head_pose_v2>},
    /* 50 */ {OXSP_MESSAGE_TYPE_REQUEST_SEND_STATISTICS, convert_send_statistics},
    /* 51 */ {OXSP_MESSAGE_TYPE_RESPONSE_SEND_STATISTICS, convert_status},
    /* 52 */ {OXSP_MESSAGE_TYPE_NONE, nullptr},
    /* 53 */ {OXSP_MESSAGE_TYPE_NONE, nullptr},
    /* 54 */ {OXSP_MESSAGE_TYPE_STREAM_PACKAGE, convert_stream_package},
    /* 55 */ {OXSP_MESSAGE_TYPE_NONE, nullptr},
    /* 56 */ {OXSP_MESSAGE_TYPE_PROPERTY_SET_REQUEST, convert_property_set_request},
    /* 57 */ {OXSP_MESSAGE_TYPE_PROPERTY_SET_RESPONSE, convert_property_set_response},
    /* 58 */ {OXSP_MESSAGE_TYPE_PROPERTY_GET_REQUEST, convert_property_get_request},
    /* 59 */ {OXSP_MESSAGE_TYPE_PROPERTY_GET_RESPONSE, convert_property_get_response},
    /* 60 */ {OXSP_MESSAGE_TYPE_NONE, nullptr},
    /* 61 */ {OXSP_MESSAGE_TYPE_NONE, nullptr},
    /* 62 */ {OXSP_MESSAGE_TYPE_COMMAND_REQUEST, convert_command_request},
    /* 63 */ {OXSP_MESSAGE_TYPE_COMMAND_RESPONSE, convert_command_response},
};

// Drops everything held: the rest of the chunk cannot be trusted to start at a
// frame boundary once one frame has been rejected.
oxsp_error_t reject(oxsp_context_t* ctx, int line) {
    // Clears the whole capacity, not just the held bytes, and empties the buffer. Frames queued
    // after the bad one are discarded too.
    std::memset(ctx->receive_buffer, 0, ctx->receive_capacity);
    // Held drops to zero, so the next call starts fresh at offset 0.
    ctx->receive_held = 0;
    // Logs INVALID_DATA under this file's name with kFunction and the caller-supplied line, then
    // returns INVALID_DATA.
    return oxsp_report(ctx->log, OXSP_ERROR_INVALID_DATA, log_file_base_name(__FILE__), kFunction, line);
}

}  // namespace

// Appends the bytes to the context's receive buffer, then delivers every complete frame to the
// handler in order. Partial bytes are kept for the next call.
oxsp_error_t oxsp_parse_message(oxsp_context_t* context, const void* bytes, size_t size,
                                oxsp_message_handler_t handler, void* user_data) {
    // A null context cannot be logged, because the log lives inside it.
    if (context == nullptr) return OXSP_ERROR_INVALID_PARAMETER;
    if (bytes == nullptr || size == 0) return OXSP_REPORT(context->log, OXSP_ERROR_INVALID_PARAMETER, kFunction);
    // A null handler is refused before any bytes are buffered, so nothing is held on this failure.
    if (handler == nullptr) return OXSP_REPORT(context->log, OXSP_ERROR_INVALID_PARAMETER, kFunction);
    // Hands the context's allocator to oxsp_flatcc_set_custom_alloc_tls before any frame is
    // decoded.
    oxsp_flatcc_set_custom_alloc_tls(&context->allocator);
    // Everything below uses ctx and never re-reads context.
    oxsp_context_t* ctx = context;

    // This grows the buffer only when the new bytes do not fit after the ones already held.
    if (size > ctx->receive_capacity - ctx->receive_held) {
        // The new capacity must hold the old bytes plus the new ones.
        const size_t need = ctx->receive_held + size;
        // Guards against wraparound. For example, 10 held plus SIZE_MAX - 5 new wraps to 4, which
        // is below size.
        if (need < size) return OXSP_REPORT(ctx->log, OXSP_ERROR_ALLOCATION_FAILED, kFunction);
        // Doubles or takes the need, whichever is larger. For example, capacity 4096, 4000 held
        // and 200 new give need 4200 and capacity 8192. On first use, capacity 0 gives exactly
        // size.
        const size_t capacity = need > 2 * ctx->receive_capacity ? need : 2 * ctx->receive_capacity;
        // The buffer comes from the context's allocator, so reject and compact work on memory the
        // caller owns.
        auto* grown = static_cast<uint8_t*>(ctx->allocator.alloc(ctx->allocator.user_data, capacity));
        // On allocation failure the held bytes stay untouched and the new bytes are not taken.
        if (grown == nullptr) return OXSP_REPORT(ctx->log, OXSP_ERROR_ALLOCATION_FAILED, kFunction);
        // Only the held bytes are copied; bytes past them carry no meaning.
        std::memcpy(grown, ctx->receive_buffer, ctx->receive_held);
        // The old block goes back to the same allocator before the pointer is replaced.
        ctx->allocator.free(ctx->allocator.user_data, ctx->receive_buffer);
        // The grown block becomes the receive buffer.
        ctx->receive_buffer = grown;
        // The new capacity is recorded alongside it.
        ctx->receive_capacity = capacity;
    }
    // The new bytes always land directly after the held ones.
    std::memcpy(ctx->receive_buffer + ctx->receive_held, bytes, size);
    // Held now counts the old bytes plus the new ones.
    ctx->receive_held += size;

    // Frames are consumed from a read position and the tail moved to the
    // buffer's start once, when the call ends; a frame whose flatbuffer would
    // not start 4-aligned is moved there before it is read.
    size_t at = 0;
    // Slides the unread tail to offset 0 and resets at. Each early return calls it, so a later
    // call appends after the kept bytes.
    auto compact = [&] {
        // Nothing is consumed yet, so nothing needs moving.
        if (at == 0) return;
        // memmove, because the source and destination can overlap.
        std::memmove(ctx->receive_buffer, ctx->receive_buffer + at, ctx->receive_held - at);
        // Held shrinks by the consumed bytes.
        ctx->receive_held -= at;
        // Reading restarts at the buffer's start.
        at = 0;
    };

    // Needs more than a bare header. So a zero-payload frame, exactly 12 bytes, waits for further
    // bytes before it is read.
    while (ctx->receive_held - at > OXSP_FRAME_HEADER_SIZE) {
        // The header begins at the current read position.
        const uint8_t* header = ctx->receive_buffer + at;
        // The header is the magic at offset 0, the payload length at 4, and the length XOR the
        // magic at 8. For example, n = 100 needs 100 ^ OXSP_MAGIC in the third word.
        const uint32_t n = oxsp_get_u32(header + 4);
        // A bad magic, a mismatched check word or an oversized length drops everything held.
        if (oxsp_get_u32(header) != OXSP_MAGIC || oxsp_get_u32(header + 8) != (n ^ OXSP_MAGIC) ||
            n > OXSP_MAX_FRAME_PAYLOAD)
            return reject(ctx, __LINE__);
        // A frame split across reads is the normal state of a stream socket,
        // not a failure: no entry, or a large frame would log one per read.
        if (uint64_t{n} + OXSP_FRAME_HEADER_SIZE > ctx->receive_held - at) {
            // The partial frame is moved to the start so the next call's bytes follow it.
            compact();
            // Returns without logging and without calling the handler.
            return OXSP_ERROR_NEED_MORE_DATA;
        }
        // Since the header is 12 bytes, this tests whether at is 4-aligned. For example, after a
        // 5-byte payload, at is 17 and 29 % 4 is 1, so the frame moves to offset 0 and its data
        // starts at 12.
        if ((at + OXSP_FRAME_HEADER_SIZE) % alignof(uint32_t) != 0) compact();
        // After a possible compact, at is 0 and the pointer is recomputed from it.
        const uint8_t* data = ctx->receive_buffer + at + OXSP_FRAME_HEADER_SIZE;

        // Bounds the verifier to this frame's n bytes, so no field can read into the next frame.
        flatbuffers::Verifier verifier(data, n);
        // Verification must pass before any accessor below touches the buffer.
        if (!flatbuf::VerifymessageBuffer(verifier)) return reject(ctx, __LINE__);

        // Reading the root is done only after verification succeeds.
        const flatbuf::message* root = flatbuf::Getmessage(data);
        // Value-initialisation zeroes the message, the profile and the array count.
        decode_state state{};
        // Gives make_array and release_arrays access to the allocator.
        state.ctx = ctx;
        // The transaction id is delivered for every frame, including kinds the table does not
        // know.
        state.message.transaction_id = root->id();
        // The wire kind is a single byte.
        const uint8_t kind = root->op_type();
        // Kinds 64 and above skip the table. The handler still receives the frame with the type
        // left at its zeroed value.
        if (kind < std::size(kKinds)) {
            // The table entry supplies the type and the converter.
            const kind_entry& entry = kKinds[kind];
            // The type is set before the converter runs, and a converter may override it (see
            // stream packages).
            state.message.type = entry.type;
            // Entries without a converter deliver only the type and transaction id.
            if (entry.convert != nullptr) {
                // root->op() is the union body, possibly null; each converter handles null itself.
                const oxsp_error_t e = entry.convert(state, root->op());
                if (e != OXSP_ERROR_NO_ERROR) {
                    // Arrays made before the failure are freed first.
                    state.release_arrays();
                    // An oversized vector is treated like a corrupt frame.
                    if (e == OXSP_ERROR_INVALID_DATA) return reject(ctx, __LINE__);
                    // The frame stays held so that a later call can deliver it.
                    compact();
                    // On allocation failure this frame, and any bytes after it, stay at the
                    // buffer's start. Held is then nonzero.
                    return OXSP_REPORT(ctx->log, e, kFunction);
                }
            }
        }
        // Pointers in the message, such as arrays, the profile and frame strings, are valid only
        // during this call.
        handler(&state.message, user_data);
        // Arrays are freed right after the handler returns, so a handler that needs them later
        // must copy them.
        state.release_arrays();
        // Advances past the header and payload. The next frame may now start unaligned; the check
        // above handles that.
        at += OXSP_FRAME_HEADER_SIZE + n;
    }
    // Moves any leftover partial bytes to the start for the next call.
    compact();
    // Any leftover byte, even a lone 12-byte header, reports NEED_MORE_DATA.
    return ctx->receive_held == 0 ? OXSP_ERROR_NO_ERROR : OXSP_ERROR_NEED_MORE_DATA;
}

// Reports how many bytes wait for a later call. No null check is made.
size_t oxsp_receive_held(const oxsp_context_t* context) { return context->receive_held; }

// Discards the held bytes without freeing the buffer, so its capacity is kept for the next call.
void oxsp_drop_received(oxsp_context_t* context) { context->receive_held = 0; }
