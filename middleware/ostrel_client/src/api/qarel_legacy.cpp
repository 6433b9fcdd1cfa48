// The legacy-only entry points: each gathers its arguments in a record on
// its stack and hands the dispatch an adapter to its platform-module
// operation; the module's result comes back unchanged, reported once more.
#include "internal.h"
#include "internal_device.h"
#include "platmod_qtp.h"
#include "property.h"
#include "qarel.h"

namespace {

// Reports from the members below name one of these two units: the stream, extension, diagnostic,
// display, configuration and statistics members use INTERNAL, the illumination and face-type
// members use ADVANCED.
constexpr const char* INTERNAL = "qarel_internal";
constexpr const char* ADVANCED = "qarel_advanced";

// Where a report points: the unit, the public member's name and a line inside it.
struct member {
    const char* unit;
    const char* name;
    int line;
};

// Expands at the call site, so __func__ and __LINE__ are those of the public entry point, not of
// refused or perform.
#define MEMBER(unit) member{(unit), __func__, __LINE__}

// A null required pointer: 8, with the member's line when the device is known.
qarel_error_t refused(qarel_device_t* device, const member& m) {
    // Without a device there is no API context to report through, so the refusal goes unlogged but
    // is still returned.
    if (device != nullptr) {
        report_qarel_error(device->api, QAREL_ERROR_INVALID_PARAMETER, QAREL_LOG_LEVEL_ERROR, m.unit, m.line, m.name);
    }
    return QAREL_ERROR_INVALID_PARAMETER;
}

// The adapter and its record travel together through the dispatch's one
// user-data pointer.
template <typename Record>
struct adapted {
    // Both fields point into the caller's stack frame, so the dispatch must run the adapter before
    // it returns.
    qarel_error_t (*adapter)(platmod_t*, Record*);
    Record* record;
};

template <typename Record>
qarel_error_t run_adapted(platmod_t* platmod, void* user) {
    // The dispatch hands back the very pointer perform gave it, so this cast recovers an adapted
    // of the same Record type.
    const auto* call = static_cast<const adapted<Record>*>(user);
    return call->adapter(platmod, call->record);
}

template <typename Record>
qarel_error_t perform(qarel_device_t* device, const member& m, qarel_error_t (*adapter)(platmod_t*, Record*),
                      Record* record) {
    // Lives on this frame for the length of the dispatch call only.
    adapted<Record> call{adapter, record};
    const qarel_error_t result = qarel_perform_with_legacy_qtp_platmod(device, run_adapted<Record>, &call);
    // A null device still goes to the dispatch, whose refusal comes back unreported here for want
    // of an API context.
    if (device == nullptr || result == QAREL_ERROR_NO_ERROR) return result;
    // The member's own line, captured by MEMBER in the entry point, not this one, so the log shows
    // where the call came in.
    report_qarel_error(device->api, result, QAREL_LOG_LEVEL_ERROR, m.unit, m.line, m.name);
    return result;
}

// Members without arguments: the operation itself is the record.
struct operation_only {
    // The argument-free module call, carried as the record so the generic perform can reach it.
    qarel_error_t (*operation)(platmod_t*);
};

// For operations taking only the module, such as the unsubscribes, whose module function is passed
// as it stands.
qarel_error_t perform(qarel_device_t* device, const member& m, qarel_error_t (*operation)(platmod_t*)) {
    operation_only record{operation};
    // A lambda without captures converts to the plain function pointer perform needs; the real
    // operation travels in the record instead.
    return perform<operation_only>(
        device, m, [](platmod_t* p, operation_only* o) { return o->operation(p); }, &record);
}

// Receivers that run inside the call do so under the device's API mutex,
// which is not recursive: inside a callback_scope, a receiver calling back
// into the device gets 16 instead of hanging for ever.
template <typename Receiver>
struct receiver_args {
    // Copied out before the dispatch, because the adapter sees only the module and the record;
    // null when the device is null.
    const qarel_api_t* api;
    Receiver receiver;
    void* user_data;
};

template <typename Callback>
struct callback_args {
    // The subscribes open no callback_scope, so unlike receiver_args this record carries no API
    // context.
    Callback callback;
    void* user_data;
};

}  // namespace

qarel_error_t qarel_enumerate_stream_types(qarel_device_t* device, qarel_stream_type_receiver_t receiver,
                                           void* user_data) {
    // Checked before any dispatch; with a null device as well this returns 8 without a report.
    if (receiver == nullptr) return refused(device, MEMBER(INTERNAL));
    using args = receiver_args<qarel_stream_type_receiver_t>;
    // device->api is read only when a device is there; otherwise the dispatch gets a null api and
    // deals with the null device itself.
    args record{device != nullptr ? device->api : nullptr, receiver, user_data};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        // The flag lasts until the module call returns, so it covers every receiver invocation
        // made inside it.
        callback_scope flag(a->api);
        return platmod_qtp_enumerate_stream_types(p, a->receiver, a->user_data);
    }, &record);
}

qarel_error_t qarel_enumerate_stream_type_columns(qarel_device_t* device, qarel_stream_id_t stream_type,
                                                  qarel_stream_type_column_receiver_t receiver, void* user_data) {
    if (receiver == nullptr) return refused(device, MEMBER(INTERNAL));
    // As receiver_args, plus the stream type the module needs.
    struct args {
        const qarel_api_t* api;
        qarel_stream_id_t stream_type;
        qarel_stream_type_column_receiver_t receiver;
        void* user_data;
    } record{device != nullptr ? device->api : nullptr, stream_type, receiver, user_data};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        callback_scope flag(a->api);
        return platmod_qtp_enumerate_stream_type_columns(p, a->stream_type, a->receiver, a->user_data);
    }, &record);
}

qarel_error_t qarel_enumerate_extensions(qarel_device_t* device, qarel_extension_receiver_t receiver, void* user_data) {
    if (receiver == nullptr) return refused(device, MEMBER(INTERNAL));
    using args = receiver_args<qarel_extension_receiver_t>;
    args record{device != nullptr ? device->api : nullptr, receiver, user_data};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        callback_scope flag(a->api);
        // Same pattern as the stream-type enumeration: refuse a null receiver, then run the module
        // under callback_scope.
        return platmod_qtp_enumerate_extensions(p, a->receiver, a->user_data);
    }, &record);
}

qarel_error_t qarel_enumerate_enabled_extensions(qarel_device_t* device, qarel_extension_receiver_t receiver,
                                                 void* user_data) {
    if (receiver == nullptr) return refused(device, MEMBER(INTERNAL));
    using args = receiver_args<qarel_extension_receiver_t>;
    args record{device != nullptr ? device->api : nullptr, receiver, user_data};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        callback_scope flag(a->api);
        return platmod_qtp_enumerate_enabled_extensions(p, a->receiver, a->user_data);
    }, &record);
}

qarel_error_t qarel_enable_extension(qarel_device_t* device, int32_t extension) {
    // The by-value parameter itself serves as the record; with no pointer argument nothing is
    // refused beforehand.
    return perform<int32_t>(device, MEMBER(INTERNAL), [](platmod_t* p, int32_t* id) {
        return platmod_qtp_enable_extension(p, *id);
    }, &extension);
}

qarel_error_t qarel_image_subscribe(qarel_device_t* device, qarel_image_callback_t callback, void* user_data) {
    // The null check comes first so a missing callback never reaches the module.
    if (callback == nullptr) return refused(device, MEMBER(INTERNAL));
    using args = callback_args<qarel_image_callback_t>;
    args record{callback, user_data};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        return platmod_qtp_image_subscribe(p, a->callback, a->user_data);
    }, &record);
}

qarel_error_t qarel_image_unsubscribe(qarel_device_t* device) {
    // The module function is passed directly, so its type must be qarel_error_t(platmod_t*).
    return perform(device, MEMBER(INTERNAL), platmod_qtp_image_unsubscribe);
}

qarel_error_t qarel_clean_ir_subscribe(qarel_device_t* device, qarel_clean_ir_image_callback_t callback,
                                       void* user_data) {
    if (callback == nullptr) return refused(device, MEMBER(INTERNAL));
    using args = callback_args<qarel_clean_ir_image_callback_t>;
    args record{callback, user_data};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        return platmod_qtp_clean_ir_subscribe(p, a->callback, a->user_data);
    }, &record);
}

qarel_error_t qarel_clean_ir_unsubscribe(qarel_device_t* device) {
    return perform(device, MEMBER(INTERNAL), platmod_qtp_clean_ir_unsubscribe);
}

// Two plain integers and no pointer, so there is nothing to refuse before the dispatch.
qarel_error_t qarel_diagnostics_dump_images(qarel_device_t* device, int32_t first, int32_t second) {
    struct args {
        int32_t first;
        int32_t second;
    } record{first, second};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        return platmod_qtp_diagnostics_dump_images(p, a->first, a->second);
    }, &record);
}

qarel_error_t qarel_diagnostics_get_data(qarel_device_t* device, int32_t kind, qarel_data_receiver_t receiver,
                                         void* user_data) {
    // Reported under INTERNAL with this member's name, like every refusal in the internal set.
    if (receiver == nullptr) return refused(device, MEMBER(INTERNAL));
    struct args {
        const qarel_api_t* api;
        int32_t kind;
        qarel_data_receiver_t receiver;
        void* user_data;
    } record{device != nullptr ? device->api : nullptr, kind, receiver, user_data};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        // The data receiver runs under the device's API mutex, so this scope turns a call back
        // into the device into 16.
        callback_scope flag(a->api);
        return platmod_qtp_diagnostics_get_data(p, a->kind, a->receiver, a->user_data);
    }, &record);
}

qarel_error_t qarel_gaze_raw_subscribe(qarel_device_t* device, qarel_gaze_raw_callback_t callback, void* user_data) {
    if (callback == nullptr) return refused(device, MEMBER(INTERNAL));
    using args = callback_args<qarel_gaze_raw_callback_t>;
    args record{callback, user_data};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        return platmod_qtp_gaze_raw_subscribe(p, a->callback, a->user_data);
    }, &record);
}

qarel_error_t qarel_gaze_raw_unsubscribe(qarel_device_t* device) {
    return perform(device, MEMBER(INTERNAL), platmod_qtp_gaze_raw_unsubscribe);
}

qarel_error_t qarel_get_display_info(qarel_device_t* device, qarel_display_info_t* display_info) {
    if (display_info == nullptr) return refused(device, MEMBER(INTERNAL));
    // The module's getter already has the shape qarel_error_t(platmod_t*, Record*), so it serves
    // as its own adapter and the caller's struct is the record.
    return perform<qarel_display_info_t>(device, MEMBER(INTERNAL), platmod_qtp_get_display_info, display_info);
}

qarel_error_t qarel_get_gaze_hid_enabled(qarel_device_t* device, qarel_gaze_hid_t* gaze_hid) {
    if (gaze_hid == nullptr) return refused(device, MEMBER(INTERNAL));
    return perform<qarel_gaze_hid_t>(device, MEMBER(INTERNAL), platmod_qtp_get_gaze_hid_enabled, gaze_hid);
}

qarel_error_t qarel_foveated_rendering_gaze_point_subscribe(qarel_device_t* device,
                                                            qarel_foveated_rendering_gaze_point_callback_t callback,
                                                            void* user_data) {
    if (callback == nullptr) return refused(device, MEMBER(INTERNAL));
    using args = callback_args<qarel_foveated_rendering_gaze_point_callback_t>;
    args record{callback, user_data};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        return platmod_qtp_foveated_rendering_gaze_point_subscribe(p, a->callback, a->user_data);
    }, &record);
}

qarel_error_t qarel_foveated_rendering_gaze_point_unsubscribe(qarel_device_t* device) {
    return perform(device, MEMBER(INTERNAL), platmod_qtp_foveated_rendering_gaze_point_unsubscribe);
}

qarel_error_t qarel_get_configuration_key(qarel_device_t* device, uint8_t value[512], const char* key) {
    // Each argument gets its own check and its own MEMBER, so the report shows which of the two
    // pointers was null.
    if (value == nullptr) return refused(device, MEMBER(INTERNAL));
    if (key == nullptr) return refused(device, MEMBER(INTERNAL));
    struct args {
        uint8_t (*value)[512];
        const char* key;
    } record{reinterpret_cast<uint8_t (*)[512]>(value), key};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        return platmod_qtp_get_configuration_key(p, a->value, a->key);
    }, &record);
}

qarel_error_t qarel_send_statistics(qarel_device_t* device, const char* text_1, const char* text_2) {
    if (text_1 == nullptr) return refused(device, MEMBER(INTERNAL));
    // As with the configuration key, a null second text reports its own line, not the first
    // check's.
    if (text_2 == nullptr) return refused(device, MEMBER(INTERNAL));
    struct args {
        const char* text_1;
        const char* text_2;
    } record{text_1, text_2};
    return perform<args>(device, MEMBER(INTERNAL), [](platmod_t* p, args* a) {
        return platmod_qtp_send_statistics(p, a->text_1, a->text_2);
    }, &record);
}

qarel_error_t qarel_enumerate_illumination_modes(qarel_device_t* device, qarel_name_receiver_t receiver,
                                                 void* user_data) {
    // From here on reports name the ADVANCED unit.
    if (receiver == nullptr) return refused(device, MEMBER(ADVANCED));
    using args = receiver_args<qarel_name_receiver_t>;
    args record{device != nullptr ? device->api : nullptr, receiver, user_data};
    return perform<args>(device, MEMBER(ADVANCED), [](platmod_t* p, args* a) {
        callback_scope flag(a->api);
        return platmod_qtp_enumerate_illumination_modes(p, a->receiver, a->user_data);
    }, &record);
}

qarel_error_t qarel_set_illumination_mode(qarel_device_t* device, const char* mode) {
    if (mode == nullptr) return refused(device, MEMBER(ADVANCED));
    // Record is const char, so the caller's string pointer itself is the record and the module's
    // setter is the adapter.
    return perform<const char>(device, MEMBER(ADVANCED), platmod_qtp_set_illumination_mode, mode);
}

qarel_error_t qarel_get_illumination_mode(qarel_device_t* device, char mode[64]) {
    if (mode == nullptr) return refused(device, MEMBER(ADVANCED));
    // As with the configuration key, the cast restores the 64-character array type the module
    // getter expects; the caller must supply that much room.
    return perform<char[64]>(device, MEMBER(ADVANCED), platmod_qtp_get_illumination_mode,
                             reinterpret_cast<char(*)[64]>(mode));
}

qarel_error_t qarel_enumerate_face_types(qarel_device_t* device, qarel_name_receiver_t receiver, void* user_data) {
    if (receiver == nullptr) return refused(device, MEMBER(ADVANCED));
    using args = receiver_args<qarel_name_receiver_t>;
    args record{device != nullptr ? device->api : nullptr, receiver, user_data};
    return perform<args>(device, MEMBER(ADVANCED), [](platmod_t* p, args* a) {
        callback_scope flag(a->api);
        return platmod_qtp_enumerate_face_types(p, a->receiver, a->user_data);
    }, &record);
}

qarel_error_t qarel_set_face_type(qarel_device_t* device, const char* face_type) {
    // As the illumination-mode setter: null refused, then the string passed straight to the
    // module.
    if (face_type == nullptr) return refused(device, MEMBER(ADVANCED));
    return perform<const char>(device, MEMBER(ADVANCED), platmod_qtp_set_face_type, face_type);
}

qarel_error_t qarel_get_face_type(qarel_device_t* device, char face_type[64]) {
    if (face_type == nullptr) return refused(device, MEMBER(ADVANCED));
    // Same cast and size rule as the illumination-mode getter.
    return perform<char[64]>(device, MEMBER(ADVANCED), platmod_qtp_get_face_type,
                             reinterpret_cast<char(*)[64]>(face_type));
}
