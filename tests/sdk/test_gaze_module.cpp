// Test-only gaze module over the stream registry; its sink runs on the
// tracker's stream pump and drops samples that arrive out of order.
#include "test_gaze_module.h"

#include <cstdint>

#include "property.h"
#include "qarel_pro_internal.h"
#include "time_synchronization.h"

test_gaze_counters test_gaze;

namespace {

// Head of this module's subscription list in the stream registry; the stream_* calls take its
// address, so they can change the head itself.
stream_data_t* callbacks = nullptr;
// Guards the list; test_gaze_initialize creates it and test_gaze_terminate destroys it, so every
// other entry point must run between those two calls.
qarel_threads_mutex_t* callbacks_mutex = nullptr;

void note(int what) {
    // order_count keeps counting past eight, so a test can see how many events happened, but only
    // the first eight are stored: a ninth call gets at = 8 and stores nothing.
    int at = test_gaze.order_count++;
    if (at < 8) test_gaze.order[at] = what;
}

void sink(const void* record, void* user_data) {
    auto* point = static_cast<const qarel_gaze_point_t*>(record);
    // The callback id travels through the device's user_data pointer as an integer, the reverse of
    // the cast made in subscribe.
    int callback_id = static_cast<int>(reinterpret_cast<intptr_t>(user_data));
    // A sample that the time synchronization reports as out of order for this callback id is
    // dropped before any registered function sees it.
    if (time_synchronization_gaze_time_stamps_are_in_wrong_order(callback_id, point->system_time_stamp,
                                                                 point->system_time_stamp) != 0) {
        return;
    }
    // Each registered function was stored as a stream_function_t, so it is cast back to the gaze
    // callback type before it gets the point and its own user data.
    stream_deliver(&callbacks, callbacks_mutex, callback_id, [&](stream_function_t function, void* data) {
        reinterpret_cast<test_gaze_callback_t>(function)(point, data);
    });
}

QarelProStatus subscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    test_gaze.subscribe_calls++;
    // refuse counts down: with refuse = 2, the first two calls fail with OPERATION_FAILED and
    // reach neither the device nor the subscribed counter, but subscribe_calls still counts them.
    if (test_gaze.refuse > 0) {
        test_gaze.refuse--;
        return QAREL_PRO_STATUS_OL_OPERATION_FAILED;
    }
    qarel_error_t error = qarel_stream_subscribe(device, QAREL_STREAM_GAZE_POINT, sink,
                                                 reinterpret_cast<void*>(static_cast<intptr_t>(callback_id)));
    if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
    // Time stamp tracking is added only after the device accepted the subscription, so a refused
    // or failed subscribe leaves nothing behind for unsubscribe to remove.
    time_synchronization_gaze_time_stamps_add(callback_id, tracker);
    test_gaze.subscribed++;
    note(1);
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus unsubscribe(QarelProEyeTracker*, qarel_device_t* device, int callback_id) {
    // Tracking is removed and the call is counted before the device is asked, so both happen even
    // when the device's unsubscribe then fails.
    time_synchronization_gaze_time_stamps_remove(callback_id);
    test_gaze.unsubscribed++;
    note(2);
    return convert_ol_error_code(qarel_stream_unsubscribe(device, QAREL_STREAM_GAZE_POINT));
}

// Drops the registry entry for this callback id.
void release(int callback_id) { stream_data_remove(&callbacks, callbacks_mutex, callback_id); }

}  // namespace

void test_gaze_initialize() {
    // The list is reset without being freed, so any entries left from an earlier run that skipped
    // test_gaze_terminate stay allocated.
    callbacks = nullptr;
    callbacks_mutex = qarel_threads_mutex_create();
    test_gaze.subscribe_calls = 0;
    test_gaze.subscribed = 0;
    test_gaze.unsubscribed = 0;
    test_gaze.refuse = 0;
    // Resetting order_count alone makes the old values in order unreadable, because a test reads
    // only the first order_count entries.
    test_gaze.order_count = 0;
}

// After qarel_pro_terminate: every tracker and its pump are gone.
void test_gaze_terminate() {
    while (callbacks != nullptr) stream_data_remove(&callbacks, callbacks_mutex, callbacks->callback_id);
    // The mutex is destroyed only after the list is empty, because each stream_data_remove call
    // above still takes it.
    qarel_threads_mutex_destroy(callbacks_mutex);
    callbacks_mutex = nullptr;
}

QarelProStatus test_gaze_subscribe(QarelProEyeTracker* tracker, test_gaze_callback_t function, void* user_data,
                                   stream_meta_data_t* meta) {
    // Hands the registry this module's subscribe, unsubscribe and release functions, which it
    // calls with the tracker's device and the callback id.
    return stream_subscription_add_with_meta_data(&callbacks, callbacks_mutex, tracker,
                                                  reinterpret_cast<stream_function_t>(function), subscribe,
                                                  unsubscribe, release, user_data, meta);
}

QarelProStatus test_gaze_unsubscribe(QarelProEyeTracker* tracker, test_gaze_callback_t function) {
    return stream_subscription_remove(&callbacks, callbacks_mutex, tracker,
                                      reinterpret_cast<stream_function_t>(function), unsubscribe);
}

int test_gaze_callback_id(QarelProEyeTracker* tracker) {
    return stream_get_callback_id(&callbacks, callbacks_mutex, tracker);
}
