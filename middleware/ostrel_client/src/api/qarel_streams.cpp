// Public stream subscriptions, each a fixed call of one dispatcher, and the
// device's one notification subscriber over every notifiable property.
#include <algorithm>
#include <iterator>

#include "internal.h"
#include "qarel_internal.h"
#include "platmod_qtp.h"
#include "property.h"
#include "qarel.h"
#include "sif_posix.h"

using namespace qarel_core;

namespace {

constexpr const char* UNIT = "qarel_streams";

#define REPORT_IN(api, error, function) \
    report_qarel_error((api), (error), QAREL_LOG_LEVEL_ERROR, UNIT, __LINE__, (function))
#define REPORT(api, error) REPORT_IN((api), (error), __func__)

constexpr auto INTERNAL_PRIMARY_CAMERA_IMAGE = static_cast<qarel_internal_stream_t>(11);
constexpr auto INTERNAL_SECONDARY_CAMERA_IMAGE = static_cast<qarel_internal_stream_t>(8);

template <typename Callback>
qarel_stream_callback_t generic(Callback callback) {
    return reinterpret_cast<qarel_stream_callback_t>(callback);
}

// The wrapper's own report line on top of the dispatcher's.
qarel_error_t wrapped(const qarel_device_t* device, qarel_error_t result, int line, const char* function) {
    if (result != QAREL_ERROR_NO_ERROR) {
        report_qarel_error(device->api, result, QAREL_LOG_LEVEL_ERROR, UNIT, line, function);
    }
    return result;
}

// The dispatchers read the device's API context first, so an empty device
// never reaches them.
#define WRAP(device, call) \
    ((device) == nullptr ? QAREL_ERROR_INVALID_PARAMETER : wrapped((device), (call), __LINE__, __func__))

bool notifiable(prp_property_enum_t property) {
    return property != PRP_PROPERTY_ENUM_INVALID && property < DEVICE_PROPERTY_SLOTS &&
           !qarel_notification_is_implemented_as_property(property);
}

// The device's notification list, empty entries left in place.
int32_t notify_count(const qarel_device_t* device) {
    const auto& r = device->connect_response;
    const auto capacity = static_cast<int32_t>(std::size(r.property_notify));
    return r.property_notify_count < capacity ? r.property_notify_count : capacity;
}

bool is_legacy(const qarel_device_t* device) { return device->platmod != nullptr; }

void record_notification_callback(qarel_device_t* device, device_callback_slot_t slot) {
    held hold(device->callback_mutex);
    device->notification = slot;
}

}  // namespace

qarel_error_t qarel_gaze_point_subscribe(qarel_device_t* device, qarel_gaze_point_callback_t callback, void* user_data) {
    return WRAP(device, qarel_stream_subscribe(device, QAREL_STREAM_GAZE_POINT, generic(callback), user_data));
}
qarel_error_t qarel_gaze_point_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_stream_unsubscribe(device, QAREL_STREAM_GAZE_POINT));
}

qarel_error_t qarel_gaze_origin_subscribe(qarel_device_t* device, qarel_gaze_origin_callback_t callback,
                                          void* user_data) {
    return WRAP(device, qarel_stream_subscribe(device, QAREL_STREAM_GAZE_ORIGIN, generic(callback), user_data));
}
qarel_error_t qarel_gaze_origin_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_stream_unsubscribe(device, QAREL_STREAM_GAZE_ORIGIN));
}

qarel_error_t qarel_eye_position_normalized_subscribe(qarel_device_t* device,
                                                      qarel_eye_position_normalized_callback_t callback,
                                                      void* user_data) {
    return WRAP(device,
                qarel_stream_subscribe(device, QAREL_STREAM_EYE_POSITION_NORMALIZED, generic(callback), user_data));
}
qarel_error_t qarel_eye_position_normalized_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_stream_unsubscribe(device, QAREL_STREAM_EYE_POSITION_NORMALIZED));
}

qarel_error_t qarel_user_presence_subscribe(qarel_device_t* device, qarel_user_presence_callback_t callback,
                                            void* user_data) {
    return WRAP(device, qarel_property_subscribe(device, PRP_PROPERTY_ENUM_USER_PRESENCE,
                                                 reinterpret_cast<qarel_property_callback_t>(callback), user_data));
}
qarel_error_t qarel_user_presence_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_property_unsubscribe(device, PRP_PROPERTY_ENUM_USER_PRESENCE));
}

qarel_error_t qarel_head_pose_subscribe(qarel_device_t* device, qarel_head_pose_callback_t callback, void* user_data) {
    return WRAP(device, qarel_stream_subscribe(device, QAREL_STREAM_HEAD_POSE, generic(callback), user_data));
}
qarel_error_t qarel_head_pose_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_stream_unsubscribe(device, QAREL_STREAM_HEAD_POSE));
}

qarel_error_t qarel_user_position_guide_subscribe(qarel_device_t* device, qarel_user_position_guide_callback_t callback,
                                                  void* user_data) {
    return WRAP(device, qarel_compound_stream_subscribe(device, QAREL_STREAM_USER_POSITION_GUIDE, generic(callback),
                                                        user_data));
}
qarel_error_t qarel_user_position_guide_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_compound_stream_unsubscribe(device, QAREL_STREAM_USER_POSITION_GUIDE));
}

qarel_error_t qarel_primary_camera_image_subscribe(qarel_device_t* device, qarel_camera_image_callback_t callback,
                                                   void* user_data) {
    return WRAP(device, qarel_internal_stream_subscribe(device, INTERNAL_PRIMARY_CAMERA_IMAGE, generic(callback),
                                                        user_data));
}
qarel_error_t qarel_primary_camera_image_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_internal_stream_unsubscribe(device, INTERNAL_PRIMARY_CAMERA_IMAGE));
}

qarel_error_t qarel_secondary_camera_image_subscribe(qarel_device_t* device, qarel_camera_image_callback_t callback,
                                                     void* user_data) {
    return WRAP(device, qarel_internal_stream_subscribe(device, INTERNAL_SECONDARY_CAMERA_IMAGE, generic(callback),
                                                        user_data));
}
qarel_error_t qarel_secondary_camera_image_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_internal_stream_unsubscribe(device, INTERNAL_SECONDARY_CAMERA_IMAGE));
}

qarel_error_t qarel_responsive_gaze_point_subscribe(qarel_device_t* device, qarel_gaze_point_callback_t callback,
                                                    void* user_data) {
    return WRAP(device,
                qarel_stream_subscribe(device, QAREL_STREAM_RESPONSIVE_GAZE_POINT, generic(callback), user_data));
}
qarel_error_t qarel_responsive_gaze_point_unsubscribe(qarel_device_t* device) {
    return WRAP(device, qarel_stream_unsubscribe(device, QAREL_STREAM_RESPONSIVE_GAZE_POINT));
}

namespace {

// What a call that changes the device's notification subscriber refuses
// before it takes the API mutex: a missing device, and a call from a
// callback, which runs under the callback mutex. The report names `function`.
qarel_error_t refused_outside_callbacks(qarel_device_t* device, const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    if (!is_callback_in_progress(device->api)) return QAREL_ERROR_NO_ERROR;
    REPORT_IN(device->api, QAREL_ERROR_CALLBACK_IN_PROGRESS, function);
    return QAREL_ERROR_CALLBACK_IN_PROGRESS;
}

// Both notification subscribes; keeping null is the public one's rule, a
// start the device refused undoing the subscription. The starts run under
// the API mutex but outside the callback mutex, as the stream subscriptions
// do: the pump delivers under the callback mutex while it holds the client's
// subscription lock, so a request made under the callback mutex would close
// a lock cycle with a reconnect. Report lines name `function`.
qarel_error_t subscribe_notifications(qarel_device_t* device, qarel_notification_callback_t callback, void* user_data,
                                      bool* keeping, const char* function) {
    if (device == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    const qarel_api_t* api = device->api;
    if (callback == nullptr) {
        REPORT_IN(api, QAREL_ERROR_INVALID_PARAMETER, function);
        return QAREL_ERROR_INVALID_PARAMETER;
    }
    if (is_callback_in_progress(api)) {
        REPORT_IN(api, QAREL_ERROR_CALLBACK_IN_PROGRESS, function);
        return QAREL_ERROR_CALLBACK_IN_PROGRESS;
    }
    subscription_change change(device);
    bool taken;
    {
        held hold_callbacks(device->callback_mutex);
        taken = device->notification.callback != nullptr;
    }
    if (taken) {
        REPORT_IN(api, QAREL_ERROR_ALREADY_SUBSCRIBED, function);
        return QAREL_ERROR_ALREADY_SUBSCRIBED;
    }
    const int32_t count = notify_count(device);
    for (int32_t i = 0; i < count; ++i) {
        const prp_property_enum_t property = device->connect_response.property_notify[i];
        if (notifiable(property)) qarel_property_notification_prepare(device, property, false);
    }
    // A legacy device's own notifications come from its module, which gets
    // the callback first.
    const bool legacy = is_legacy(device);
    if (legacy) {
        const qarel_error_t module =
            platmod_qtp_notifications_subscribe(static_cast<platmod_t*>(device->platmod), callback, user_data);
        if (module != QAREL_ERROR_NO_ERROR) REPORT_IN(api, module, function);
        if (module == QAREL_ERROR_CONNECTION_FAILED) {
            record_notification_callback(device, {reinterpret_cast<device_callback_t>(callback), user_data});
            return QAREL_ERROR_NO_ERROR;
        }
        if (module != QAREL_ERROR_NO_ERROR) return module;
    }
    device->notification_keeps = keeping != nullptr;
    // Recorded before the starts: a pump on another thread may hand out a
    // start's first value, or a live change, before the last start is
    // answered, and with no callback there either would be lost.
    record_notification_callback(device, {reinterpret_cast<device_callback_t>(callback), user_data});
    bool kept = false;
    bool unsupported = false;
    qarel_error_t refusal = QAREL_ERROR_NO_ERROR;
    for (int32_t i = 0; i < count; ++i) {
        const prp_property_enum_t property = device->connect_response.property_notify[i];
        if (!notifiable(property)) continue;
        const qarel_error_t result = qarel_property_notification_start(device, property, false, legacy);
        // A lost connection is no failure: the property stays recorded and
        // the reconnect restarts it with the ones before it. On the embedded
        // route a device's link lost before or during the start's read is
        // answered so too (prp_error_for_device_link); a read the device
        // refused while its link stood, and through a service in a process
        // of its own one its lost link failed, is the device's refusal (18).
        // Any other answer undoes the public subscription; the keeping one
        // goes on without a property the device does not support and leaves
        // one it refused otherwise waiting.
        if (result == QAREL_ERROR_NO_ERROR || result == QAREL_ERROR_CONNECTION_FAILED) {
            if (result != QAREL_ERROR_NO_ERROR) REPORT_IN(api, result, function);
            kept = true;
            continue;
        }
        if (keeping != nullptr) {
            qarel_notification_refused(device, property, result, function);
            unsupported = unsupported || result == QAREL_ERROR_NOT_SUPPORTED;
            if (result != QAREL_ERROR_NOT_SUPPORTED && refusal == QAREL_ERROR_NO_ERROR) refusal = result;
            continue;
        }
        // Only the properties started ahead of this one hold their flag.
        qarel_notifications_end(device, DEVICE_PROPERTY_SLOTS);
        if (result == QAREL_ERROR_NOT_SUPPORTED) {
            REPORT_IN(api, QAREL_ERROR_INTERNAL, function);
            return QAREL_ERROR_INTERNAL;
        }
        REPORT_IN(api, result, function);
        return result;
    }
    // A keeping subscription that holds no property at all fails as a
    // whole: refused where one was refused, else not supported.
    if (!kept && (refusal != QAREL_ERROR_NO_ERROR || unsupported)) {
        qarel_notifications_end(device, DEVICE_PROPERTY_SLOTS);
        const qarel_error_t failure = refusal != QAREL_ERROR_NO_ERROR ? refusal : QAREL_ERROR_NOT_SUPPORTED;
        REPORT_IN(api, failure, function);
        return failure;
    }
    if (keeping != nullptr) *keeping = refusal != QAREL_ERROR_NO_ERROR;
    return QAREL_ERROR_NO_ERROR;
}

}  // namespace

qarel_error_t qarel_notifications_subscribe(qarel_device_t* device, qarel_notification_callback_t callback,
                                            void* user_data) {
    return subscribe_notifications(device, callback, user_data, nullptr, __func__);
}

qarel_error_t qarel_notifications_subscribe_keeping(qarel_device_t* device, qarel_notification_callback_t callback,
                                                    void* user_data, bool* waiting) {
    if (waiting == nullptr) return QAREL_ERROR_INVALID_PARAMETER;
    *waiting = false;
    return subscribe_notifications(device, callback, user_data, waiting, __func__);
}

qarel_error_t qarel_notifications_retry_waiting(qarel_device_t* device) {
    if (const qarel_error_t refused = refused_outside_callbacks(device, __func__)) return refused;
    const qarel_api_t* api = device->api;
    subscription_change change(device);
    const bool legacy = is_legacy(device);
    qarel_error_t outcome = QAREL_ERROR_NO_ERROR;
    for (uint32_t p = 0; p < DEVICE_PROPERTY_SLOTS; ++p) {
        if (!device->notification_waiting[p]) continue;
        const auto property = static_cast<prp_property_enum_t>(p);
        const qarel_error_t result = qarel_property_notification_start(device, property, false, legacy);
        // Met by a lost link, the start is recorded as the subscribe's would
        // be, for the reconnect to make: no failure here either. A property
        // the device now says it does not support waits no more.
        if (result == QAREL_ERROR_NO_ERROR || result == QAREL_ERROR_CONNECTION_FAILED) {
            if (result != QAREL_ERROR_NO_ERROR) REPORT(api, result);
            device->notification_waiting[p] = false;
        } else if (result == QAREL_ERROR_NOT_SUPPORTED) {
            qarel_notification_refused(device, property, result, __func__);
        } else if (outcome == QAREL_ERROR_NO_ERROR) {
            outcome = result;
        }
    }
    return outcome;
}

qarel_error_t qarel_notifications_unsubscribe(qarel_device_t* device) {
    if (const qarel_error_t refused = refused_outside_callbacks(device, __func__)) return refused;
    const qarel_api_t* api = device->api;
    subscription_change change(device);
    // The module is asked first, whatever the device's own record says.
    if (is_legacy(device)) platmod_qtp_notifications_unsubscribe(static_cast<platmod_t*>(device->platmod));
    bool was_set;
    {
        held hold_callbacks(device->callback_mutex);
        was_set = device->notification.callback != nullptr;
        device->notification = {};
    }
    if (!was_set) {
        REPORT(api, QAREL_ERROR_NOT_SUBSCRIBED);
        return QAREL_ERROR_NOT_SUBSCRIBED;
    }
    const int32_t count = notify_count(device);
    for (int32_t i = 0; i < count; ++i) {
        const prp_property_enum_t property = device->connect_response.property_notify[i];
        if (!notifiable(property)) continue;
        // A property that waits was never started: nothing to stop.
        if (device->notification_waiting[property]) continue;
        if (qarel_property_notification_stop(device, property, false) == QAREL_ERROR_CONNECTION_FAILED) {
            REPORT(api, QAREL_ERROR_CONNECTION_FAILED);
        }
    }
    std::fill(std::begin(device->notification_waiting), std::end(device->notification_waiting), false);
    return QAREL_ERROR_NO_ERROR;
}
