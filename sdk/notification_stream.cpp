// Notifications and the external signal. Notifications come from the device
// through the client library (on the pump thread) and from the SDK itself
// (on the execution context); the external signal module listens to them to
// mark the first sample after a restored connection.
#include <cstring>
#include <mutex>
#include <vector>

#include "data_streams.h"
#include "qarel_internal.h"
#include "qarel_pro_internal.h"
#include "settings.h"
#include "time_synchronization.h"

namespace {

// This is the notification registry. Every access goes through the mutex in sync_callback_data,
// which notification_stream_initialize creates.
stream_data_t* callbacks = nullptr;  // notifications
qarel_threads_mutex_t* sync_callback_data = nullptr;

// This is the registry for external-signal callbacks, guarded in the same way by its own mutex.
stream_data_t* external_signal_callbacks = nullptr;
qarel_threads_mutex_t* external_signal_sync_callback_data = nullptr;

// There is one node per tracker that has external-signal subscribers. change_type is what that
// tracker's next signal sample reports.
struct notification_subscriber_t {
    QarelProEyeTracker* tracker;
    int callback_id;  // of the tracker's external signal entry, -1 until its device subscription
    QarelProExternalSignalChangeType change_type;
};
// This mutex guards notification_subscribers. Its ordering rule against the registry mutexes is
// given above external_signal_stream_subscribe.
std::mutex notification_subscribers_mutex;
std::vector<notification_subscriber_t> notification_subscribers;

// These texts and this error source are what the stream_report_* helpers use to report this
// module's subscriptions.
constexpr stream_module_texts_t NOTIFICATION_TEXTS = {
    "Failed to subscribe to notifications for eye tracker %s (%s) Error: %s",
    "Failed to subscribe to notifications.",
    "Failed to unsubscribe from notifications for eye tracker %s (%s) Error: %s",
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION,
};
constexpr stream_module_texts_t EXTERNAL_SIGNAL_TEXTS = {
    "Failed to subscribe to external signal for eye tracker %s (%s) Error: %s",
    "Failed to subscribe to external signal.",
    "Failed to unsubscribe from external signal for eye tracker %s (%s) Error: %s",
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EXTERNAL_SIGNAL,
};

// A callback id is packed into a pointer so that it can key the internal notification callback.
// The same id later removes that callback.
void* key_of(int callback_id) { return stream_callback_id_as_user_data(callback_id); }

void deliver(int callback_id, QarelProNotification* notification) {
    int64_t now = 0;
    qarel_api_t* api = ol_api_context;
    // If the clock cannot be read, the notification is stamped 0 and an error is logged, but
    // delivery goes on.
    if (api == nullptr || qarel_system_clock(api, &now) != QAREL_ERROR_NO_ERROR) {
        now = 0;
        log_message(QAREL_PRO_LOG_LEVEL_ERROR, "Failed to get system time stamp in notification callback!");
    }
    notification->system_time_stamp = now;
    // The stamp is written first. Unknown types then stop here, so they never reach a callback.
    if (notification->notification_type == QAREL_PRO_NOTIFICATION_UNKNOWN) return;
    stream_deliver(&callbacks, sync_callback_data, callback_id, [&](stream_function_t function, void* data) {
        reinterpret_cast<QarelProNotificationCallback>(function)(notification, data);
    });
}

// SDK-raised notifications, on the execution context.
void internal_notification(QarelProNotification* notification, void* key) {
    // Stamping a copy leaves the SDK caller's record untouched.
    QarelProNotification copy = *notification;
    deliver(stream_callback_id_from_user_data(key), &copy);
}

// A "prp" tracker repeats these on every change of any property; only a new
// value is news.
bool is_repeat(QarelProEyeTracker* tracker, const qarel_notification_t& record) {
    // Only the prp protocol is filtered. Under any other protocol, every notification passes.
    if (eyetracker_running_protocol(tracker) != EYETRACKER_PROTOCOL_PRP) return false;
    switch (record.type) {
        // The cached value is compared first. A new value is stored, so the next identical report
        // counts as a repeat: with 5 cached, a report of 5 is dropped, and a report of 6 is stored
        // and delivered.
        case QAREL_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED: {
            int id = static_cast<int>(record.value.uint_value);
            if (eyetracker_get_calibration_id(tracker) == id) return true;
            eyetracker_set_calibration_id(tracker, id);
            return false;
        }
        case QAREL_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED: {
            float corners[9];
            float known[9];
            // The three corners are compared bytewise as nine floats, in the same layout seed
            // stores.
            std::memcpy(corners, &record.value.display_area, sizeof corners);
            eyetracker_get_display_area(tracker, known);
            if (std::memcmp(corners, known, sizeof corners) == 0) return true;
            eyetracker_set_display_area(tracker, corners);
            return false;
        }
        case QAREL_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED: {
            int state = static_cast<int>(record.value.state);
            if (eyetracker_get_calibration_state(tracker) == state) return true;
            eyetracker_set_calibration_state(tracker, state);
            return false;
        }
        default:
            return false;
    }
}

QarelProPoint3D corner(const float point[3]) { return {point[0], point[1], point[2]}; }

void copy_text(QarelProNotification& to, const char* from) {
    // The text is cut to one byte short of the buffer and always terminated. strnlen reads no
    // further than that.
    size_t length = strnlen(from, sizeof to.value.text - 1);
    std::memcpy(to.value.text, from, length);
    to.value.text[length] = '\0';
}

QarelProNotification convert(const qarel_notification_t& record) {
    QarelProNotification notification{};
    switch (record.type) {
        case QAREL_NOTIFICATION_TYPE_CALIBRATION_STATE_CHANGED:
            // Only state 1 means calibration was entered. Any other value reports that it was
            // left.
            notification.notification_type = record.value.state == 1 ? QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_ENTERED
                                                                     : QAREL_PRO_NOTIFICATION_CALIBRATION_MODE_LEFT;
            break;
        case QAREL_NOTIFICATION_TYPE_TRACK_BOX_CHANGED:
            notification.notification_type = QAREL_PRO_NOTIFICATION_TRACK_BOX_CHANGED;
            break;
        case QAREL_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED:
        {
            notification.notification_type = QAREL_PRO_NOTIFICATION_DISPLAY_AREA_CHANGED;
            const QarelProPoint3D top_left = corner(record.value.display_area.top_left);
            const QarelProPoint3D bottom_left = corner(record.value.display_area.bottom_left);
            const QarelProPoint3D top_right = corner(record.value.display_area.top_right);
            // The device's three corners are converted into the SDK's display-area form carried by
            // the notification.
            display_area_convert_coordinates_to_display_area(&top_left, &bottom_left, &top_right,
                                                             &notification.value.display_area);
            break;
        }
        case QAREL_NOTIFICATION_TYPE_GAZE_OUTPUT_FREQUENCY_CHANGED:
            notification.notification_type = QAREL_PRO_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED;
            notification.value.output_frequency = record.value.float_value;
            break;
        case QAREL_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED:
            notification.notification_type = QAREL_PRO_NOTIFICATION_CALIBRATION_CHANGED;
            break;
        case QAREL_NOTIFICATION_TYPE_FAULTS_CHANGED:
            notification.notification_type = QAREL_PRO_NOTIFICATION_DEVICE_FAULTS;
            copy_text(notification, record.value.string);
            break;
        case QAREL_NOTIFICATION_TYPE_WARNINGS_CHANGED:
            notification.notification_type = QAREL_PRO_NOTIFICATION_DEVICE_WARNINGS;
            copy_text(notification, record.value.string);
            break;
        case QAREL_NOTIFICATION_TYPE_EYE_TRACKING_MODE_CHANGED:
            notification.notification_type = QAREL_PRO_NOTIFICATION_EYE_TRACKING_MODE_CHANGED;
            break;
        // These three types become UNKNOWN without being logged, so deliver drops them silently.
        case QAREL_NOTIFICATION_TYPE_EXCLUSIVE_MODE_STATE_CHANGED:
        case QAREL_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED:
        case QAREL_NOTIFICATION_TYPE_DEVICE_PAUSED_STATE_CHANGED:
            notification.notification_type = QAREL_PRO_NOTIFICATION_UNKNOWN;
            break;
        default:
            // A type this switch does not know is logged and then dropped as UNKNOWN.
            log_message(QAREL_PRO_LOG_LEVEL_ERROR, "Unknown notification type (%d) received from ostrel!",
                        static_cast<int>(record.type));
            notification.notification_type = QAREL_PRO_NOTIFICATION_UNKNOWN;
            break;
    }
    return notification;
}

// Task thread: what the de-duplication compares with starts from the device.
void seed(QarelProEyeTracker* tracker, qarel_device_t* device) {
    // The cache is seeded from the device's current values, so a prp repeat of a value that is
    // already known is dropped. A read that fails leaves that cached value as it was.
    uint32_t value = 0;
    if (qarel_get_state_uint32(device, QAREL_STATE_CALIBRATION_ID, &value) == QAREL_ERROR_NO_ERROR) {
        eyetracker_set_calibration_id(tracker, static_cast<int>(value));
    }
    if (qarel_get_state_bool(device, QAREL_STATE_CALIBRATION_ACTIVE, &value) == QAREL_ERROR_NO_ERROR) {
        eyetracker_set_calibration_state(tracker, static_cast<int>(value));
    }
    qarel_display_area_t area{};
    if (qarel_get_display_area(device, &area) == QAREL_ERROR_NO_ERROR) {
        float corners[9];
        std::memcpy(corners, &area, sizeof corners);
        eyetracker_set_display_area(tracker, corners);
    }
}

QarelProStatus notification_device_unsubscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int) {
    return stream_report_unsubscribe(tracker, NOTIFICATION_TEXTS,
                                     convert_ol_error_code(qarel_notifications_unsubscribe(device)));
}

// A start the device refused while connected (the client library's
// QAREL_ERROR_CONNECTION_FAILED_DRIVER, or any other failure but "not
// supported"; a lost connection is no failure there) is a refusal it may
// not repeat: asked again at once, then while the device answers, rather
// than left until a reconnection. The subscription keeps every property the
// device let it start, so one property the device refuses holds no other's
// notifications: only that one is asked again.
QarelProStatus report_notification_start(QarelProEyeTracker* tracker, qarel_error_t error) {
    // A driver connection failure is reported as OL_OPERATION_FAILED rather than through
    // convert_ol_error_code. This marks it as a refusal, in the sense the comment above describes.
    const QarelProStatus status = error == QAREL_ERROR_CONNECTION_FAILED_DRIVER ? QAREL_PRO_STATUS_OL_OPERATION_FAILED
                                                                              : convert_ol_error_code(error);
    return stream_report_start(tracker, NOTIFICATION_TEXTS, notification_device_unsubscribe, status);
}

// The item's retry of the properties that wait, as a subscribe is called.
QarelProStatus notification_device_retry(QarelProEyeTracker* tracker, qarel_device_t* device, int) {
    return report_notification_start(tracker, qarel_notifications_retry_waiting(device));
}

QarelProStatus notification_device_subscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    // The internal callback is keyed by this subscription's id, so SDK-raised notifications reach
    // the same callbacks. The cache is seeded before the device can send anything.
    add_internal_notification_callback(key_of(callback_id), tracker, internal_notification);
    seed(tracker, device);
    bool waiting = false;
    // waiting is set when some properties did not start and are held for a retry.
    const qarel_error_t error = qarel_notifications_subscribe_keeping(
        device, notification_stream_sink, stream_callback_id_as_user_data(callback_id), &waiting);
    // This applies only to a successful subscribe that has waiting properties. It is reported as a
    // failed subscription only when subscription_refused returns true. The start's own result is
    // reported in every case.
    if (error == QAREL_ERROR_NO_ERROR && waiting &&
        subscription_refused(tracker, notification_device_unsubscribe, notification_device_retry)) {
        stream_report_subscribe(tracker, NOTIFICATION_TEXTS, QAREL_PRO_STATUS_OL_OPERATION_FAILED);
    }
    return report_notification_start(tracker, error);
}

// A release removes both the registry entry and the internal callback keyed by the same id.
void notification_release(int callback_id) {
    stream_data_remove(&callbacks, sync_callback_data, callback_id);
    remove_internal_notification_callback(key_of(callback_id));
}

// External signal.

// Under notification_subscribers_mutex.
notification_subscriber_t* node_of_tracker(const QarelProEyeTracker* tracker) {
    // The search returns the first match. There is at most one node per tracker, because
    // external_signal_stream_subscribe adds a node only when none is found.
    for (notification_subscriber_t& node : notification_subscribers) {
        if (node.tracker == tracker) return &node;
    }
    return nullptr;
}

// Both callers hold notification_subscribers_mutex while this runs.
void drop_node(const QarelProEyeTracker* tracker) {
    std::erase_if(notification_subscribers,
                  [&](const notification_subscriber_t& node) { return node.tracker == tracker; });
}

void external_signal_notification(QarelProNotification* notification, void* user_data) {
    // user_data is the tracker that external_signal_stream_subscribe passed. Only a restored
    // connection marks the node, and the mark is consumed by the next signal sample.
    if (notification->notification_type != QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED) return;
    std::lock_guard lock(notification_subscribers_mutex);
    if (notification_subscriber_t* node = node_of_tracker(static_cast<QarelProEyeTracker*>(user_data))) {
        node->change_type = QAREL_PRO_EXTERNAL_SIGNAL_CONNECTION_RESTORED;
    }
}

QarelProStatus external_signal_device_unsubscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int) {
    return stream_report_unsubscribe(tracker, EXTERNAL_SIGNAL_TEXTS,
                                     convert_ol_error_code(qarel_digital_syncport_unsubscribe(device)));
}

QarelProStatus external_signal_device_subscribe(QarelProEyeTracker* tracker, qarel_device_t* device,
                                                int callback_id) {
    {
        std::lock_guard lock(notification_subscribers_mutex);
        // The node records the device subscription's id, which the sink and
        // external_signal_release use to find it. The node stays at -1 until this point.
        if (notification_subscriber_t* node = node_of_tracker(tracker)) node->callback_id = callback_id;
    }
    return stream_report_start(
        tracker, EXTERNAL_SIGNAL_TEXTS, external_signal_device_unsubscribe,
        convert_ol_error_code(qarel_digital_syncport_subscribe(device, external_signal_stream_sink,
                                                               stream_callback_id_as_user_data(callback_id))));
}

// Called while the tracker itself is destroyed: its notification entry goes
// with the same destruction, so only the node is dropped here.
void external_signal_release(int callback_id) {
    QarelProEyeTracker* tracker =
        stream_get_callback_eyetracker(&external_signal_callbacks, external_signal_sync_callback_data, callback_id);
    stream_data_remove(&external_signal_callbacks, external_signal_sync_callback_data, callback_id);
    std::lock_guard lock(notification_subscribers_mutex);
    // A node matches by id, or by tracker when one was found. This also covers a node whose id was
    // never set.
    std::erase_if(notification_subscribers, [&](const notification_subscriber_t& node) {
        return node.callback_id == callback_id || (tracker != nullptr && node.tracker == tracker);
    });
}

}  // namespace

void notification_stream_initialize() {
    callbacks = nullptr;
    // The mutex must exist before any subscribe, and the list starts empty.
    sync_callback_data = qarel_threads_mutex_create();
}

void notification_stream_terminate() {
    while (callbacks != nullptr) notification_release(callbacks->callback_id);
    qarel_threads_mutex_destroy(sync_callback_data);
    sync_callback_data = nullptr;
}

QarelProStatus notification_stream_subscribe(QarelProEyeTracker* tracker, QarelProNotificationCallback function,
                                             void* user_data) {
    return stream_subscription_add(&callbacks, sync_callback_data, tracker,
                                   reinterpret_cast<stream_function_t>(function), notification_device_subscribe,
                                   notification_device_unsubscribe, notification_release, user_data);
}

QarelProStatus notification_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProNotificationCallback function) {
    // The id is taken before removal. If the last callback goes, the internal callback keyed by
    // this old id can still be removed.
    int before = stream_get_callback_id(&callbacks, sync_callback_data, tracker);
    QarelProStatus status =
        stream_subscription_remove(&callbacks, sync_callback_data, tracker,
                                   reinterpret_cast<stream_function_t>(function), notification_device_unsubscribe);
    // The internal callback is removed only when the tracker had a subscription and now has none.
    if (before != -1 && stream_get_callback_id(&callbacks, sync_callback_data, tracker) == -1) {
        remove_internal_notification_callback(key_of(before));
    }
    return status;
}

void notification_stream_sink(const qarel_notification_t* record, void* user_data) {
    int callback_id = stream_callback_id_from_user_data(user_data);
    QarelProEyeTracker* tracker = stream_get_callback_eyetracker(&callbacks, sync_callback_data, callback_id);
    // An id no longer in the registry, or a prp repeat, is dropped before conversion.
    if (tracker == nullptr || is_repeat(tracker, *record)) return;
    QarelProNotification notification = convert(*record);
    deliver(callback_id, &notification);
}

int notification_stream_callback_id(QarelProEyeTracker* tracker) {
    return stream_get_callback_id(&callbacks, sync_callback_data, tracker);
}

void external_signal_stream_initialize() {
    external_signal_callbacks = nullptr;
    external_signal_sync_callback_data = qarel_threads_mutex_create();
    std::lock_guard lock(notification_subscribers_mutex);
    // The list is cleared under the lock.
    notification_subscribers.clear();
}

void external_signal_stream_forget() {
    // A fresh, unlocked mutex and an empty vector are built over the old objects without running
    // their destructors, so neither the old lock state nor the old storage is touched.
    new (&notification_subscribers_mutex) std::mutex;
    new (&notification_subscribers) std::vector<notification_subscriber_t>;
}

void external_signal_stream_terminate() {
    while (external_signal_callbacks != nullptr) external_signal_release(external_signal_callbacks->callback_id);
    qarel_threads_mutex_destroy(external_signal_sync_callback_data);
    external_signal_sync_callback_data = nullptr;
    std::lock_guard lock(notification_subscribers_mutex);
    // Nodes left after the releases are cleared last.
    notification_subscribers.clear();
}

// The node list's mutex is taken inside notification delivery (a restored
// connection marks the next sample), which holds the notification registry
// and callback mutexes: it is never held while those are asked for. The
// notification subscription follows the node: made once a node is added,
// dropped once it is gone, and made again should a subscriber have added a
// node in between.
QarelProStatus external_signal_stream_subscribe(QarelProEyeTracker* tracker,
                                                QarelProExternalSignalDataCallback function, void* user_data) {
    if (tracker == nullptr || function == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    bool added = false;
    {
        // The node is created under the lock. The notification subscription is made only after the
        // lock is released, keeping to the lock order above.
        std::lock_guard lock(notification_subscribers_mutex);
        if (node_of_tracker(tracker) == nullptr) {
            // A new node starts at id -1 and INITIAL_VALUE, so the first sample reports the
            // initial value.
            notification_subscribers.push_back({tracker, -1, QAREL_PRO_EXTERNAL_SIGNAL_INITIAL_VALUE});
            added = true;
        }
    }
    if (added) {
        QarelProStatus status = notification_stream_subscribe(tracker, external_signal_notification, tracker);
        // If subscribing fails, the node is dropped so that a later call can add it again. The
        // device subscription is never attempted.
        if (status != QAREL_PRO_STATUS_OK) {
            std::lock_guard lock(notification_subscribers_mutex);
            drop_node(tracker);
            return status;
        }
    }
    // A later subscriber for the same tracker finds the node and only joins this registry.
    return stream_subscription_add(&external_signal_callbacks, external_signal_sync_callback_data, tracker,
                                   reinterpret_cast<stream_function_t>(function), external_signal_device_subscribe,
                                   external_signal_device_unsubscribe, external_signal_release, user_data);
}

QarelProStatus external_signal_stream_unsubscribe(QarelProEyeTracker* tracker,
                                                  QarelProExternalSignalDataCallback function) {
    if (tracker == nullptr || function == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    // The callback is removed first. The node goes only when the tracker has no external-signal
    // callbacks left.
    QarelProStatus status = stream_subscription_remove(&external_signal_callbacks, external_signal_sync_callback_data,
                                                       tracker, reinterpret_cast<stream_function_t>(function),
                                                       external_signal_device_unsubscribe);
    bool dropped = false;
    {
        std::lock_guard lock(notification_subscribers_mutex);
        if (node_of_tracker(tracker) != nullptr &&
            !stream_eyetracker_has_callbacks(&external_signal_callbacks, external_signal_sync_callback_data, tracker)) {
            drop_node(tracker);
            dropped = true;
        }
    }
    // While a node is kept, its notification subscription stays. The removal's status is returned
    // in either case.
    if (!dropped) return status;
    // The unsubscribe runs outside the node lock, and its status is not used.
    notification_stream_unsubscribe(tracker, external_signal_notification);
    bool again = false;
    {
        std::lock_guard lock(notification_subscribers_mutex);
        // A concurrent subscribe may have added a new node in between. If so, it needs the
        // notification subscription again.
        again = node_of_tracker(tracker) != nullptr;
    }
    if (again) notification_stream_subscribe(tracker, external_signal_notification, tracker);
    return status;
}

void external_signal_stream_sink(uint32_t signal, int64_t device_time_stamp, int64_t system_time_stamp,
                                 void* user_data) {
    int callback_id = stream_callback_id_from_user_data(user_data);
    // Samples for an id that is no longer registered are ignored.
    QarelProEyeTracker* tracker =
        stream_get_callback_eyetracker(&external_signal_callbacks, external_signal_sync_callback_data, callback_id);
    if (tracker == nullptr) return;
    QarelProExternalSignalData data{};
    data.device_time_stamp = device_time_stamp;
    // The device time stamp is turned into system time through time synchronisation.
    data.system_time_stamp =
        time_synchronization_calculate_system_time_stamp(tracker, device_time_stamp, system_time_stamp);
    data.value = signal;
    data.change_type = QAREL_PRO_EXTERNAL_SIGNAL_VALUE_CHANGED;
    {
        std::lock_guard lock(notification_subscribers_mutex);
        // The node's change type is read once and reset. After a restore, the first sample carries
        // CONNECTION_RESTORED and later samples carry VALUE_CHANGED. With no matching node,
        // samples stay VALUE_CHANGED.
        for (notification_subscriber_t& node : notification_subscribers) {
            if (node.callback_id != callback_id) continue;
            data.change_type = node.change_type;
            node.change_type = QAREL_PRO_EXTERNAL_SIGNAL_VALUE_CHANGED;
            break;
        }
    }
    // Delivery happens after the node lock is released, so callbacks never run under it.
    stream_deliver(&external_signal_callbacks, external_signal_sync_callback_data, callback_id,
                   [&](stream_function_t function, void* data_user) {
                       reinterpret_cast<QarelProExternalSignalDataCallback>(function)(&data, data_user);
                   });
}

// The function gives -1 when the tracker has no external-signal subscription.
int external_signal_stream_callback_id(QarelProEyeTracker* tracker) {
    return stream_get_callback_id(&external_signal_callbacks, external_signal_sync_callback_data, tracker);
}
