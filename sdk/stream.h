// Stream registries, device subscription items and the per-tracker stream
// pump: how a user subscription reaches the device and how its data comes
// back on the pump thread.
#pragma once

#include "eyetracker.h"
#include "qarel_pro.h"

// Every registered function is stored as this type and cast back by its module.
using stream_function_t = void (*)();
using stream_release_t = void (*)(void* user_data);

struct stream_meta_data_t {
    int ref_count;
    stream_function_t function;  // called in place of the registered one
    stream_release_t release;    // with release_user_data once the count reaches 0
    void* release_user_data;
    int kind;  // STREAM_META_KIND_USER_POSITION_GUIDE: served by the gaze module
};
constexpr int STREAM_META_KIND_USER_POSITION_GUIDE = 6;

struct stream_callback_t {
    stream_function_t function;  // the key
    void* user_data;
    stream_meta_data_t* meta;
    stream_callback_t* next;
};

struct stream_cursor_t;

struct stream_data_t {
    QarelProEyeTracker* tracker;
    int callback_id;
    stream_callback_t* callbacks;
    stream_cursor_t* cursors;  // deliveries walking this entry now
    stream_data_t* previous;
    stream_data_t* next;
};

// One delivery's own position: several threads may deliver one entry at once
// (pump thread, execution context, time-sync delivery threads), so no cursor
// is shared. Removing a subscriber moves every cursor standing on it on;
// removing the entry ends every walk.
struct stream_cursor_t {
    stream_data_t* entry;
    stream_callback_t* node;  // yielded next
    stream_cursor_t* next;
};

// Device subscription of one stream kind: (tracker, device, callback id).
using subscription_function_t = QarelProStatus (*)(QarelProEyeTracker* tracker, qarel_device_t* device,
                                                   int callback_id);
using subscription_release_t = void (*)(int callback_id);

// The meta data passed in (count 0) belongs to the registry from here on;
// when it is not stored it is released at once.
QarelProStatus stream_subscription_add(stream_data_t** head, qarel_threads_mutex_t* mutex, QarelProEyeTracker* tracker,
                                       stream_function_t function, subscription_function_t subscribe,
                                       subscription_function_t unsubscribe, subscription_release_t release,
                                       void* user_data);
QarelProStatus stream_subscription_add_with_meta_data(stream_data_t** head, qarel_threads_mutex_t* mutex,
                                                      QarelProEyeTracker* tracker, stream_function_t function,
                                                      subscription_function_t subscribe,
                                                      subscription_function_t unsubscribe,
                                                      subscription_release_t release, void* user_data,
                                                      stream_meta_data_t* meta);
QarelProStatus stream_subscription_remove(stream_data_t** head, qarel_threads_mutex_t* mutex,
                                          QarelProEyeTracker* tracker, stream_function_t function,
                                          subscription_function_t unsubscribe);
void stream_data_remove(stream_data_t** head, qarel_threads_mutex_t* mutex, int callback_id);
// A yielded subscriber's function is its meta data's when it has meta data;
// that meta data has then been counted up and the caller counts it down
// after the call. A walk ends when get returns false; a caller that stops
// early calls stream_cursor_end.
bool stream_get_first_callback_with_meta(stream_data_t** head, qarel_threads_mutex_t* mutex, int callback_id,
                                         stream_cursor_t* cursor, stream_function_t* function, void** user_data,
                                         stream_meta_data_t** meta);
bool stream_get_next_callback_with_meta(qarel_threads_mutex_t* mutex, stream_cursor_t* cursor,
                                        stream_function_t* function, void** user_data, stream_meta_data_t** meta);
bool stream_get_first_callback(stream_data_t** head, qarel_threads_mutex_t* mutex, int callback_id,
                               stream_cursor_t* cursor, stream_function_t* function, void** user_data);
bool stream_get_next_callback(qarel_threads_mutex_t* mutex, stream_cursor_t* cursor, stream_function_t* function,
                              void** user_data);
void stream_cursor_end(qarel_threads_mutex_t* mutex, stream_cursor_t* cursor);
void stream_ref_meta_data(stream_meta_data_t* meta, qarel_threads_mutex_t* mutex);
void stream_unref_meta_data(stream_meta_data_t* meta, qarel_threads_mutex_t* mutex);
QarelProEyeTracker* stream_get_callback_eyetracker(stream_data_t** head, qarel_threads_mutex_t* mutex,
                                                   int callback_id);
void* stream_get_user_data(stream_data_t** head, qarel_threads_mutex_t* mutex, QarelProEyeTracker* tracker,
                           stream_function_t function);
int stream_get_callback_id(stream_data_t** head, qarel_threads_mutex_t* mutex, QarelProEyeTracker* tracker);
bool stream_eyetracker_has_callbacks(stream_data_t** head, qarel_threads_mutex_t* mutex, QarelProEyeTracker* tracker);

// Calls visit(function, user_data) for every subscriber of the id, each with
// the registry unlocked, counting meta data down after each call.
template <typename Visit>
void stream_deliver(stream_data_t** head, qarel_threads_mutex_t* mutex, int callback_id, Visit visit) {
    stream_cursor_t cursor{};
    stream_function_t function = nullptr;
    void* user_data = nullptr;
    stream_meta_data_t* meta = nullptr;
    for (bool more = stream_get_first_callback_with_meta(head, mutex, callback_id, &cursor, &function, &user_data,
                                                         &meta);
         more; more = stream_get_next_callback_with_meta(mutex, &cursor, &function, &user_data, &meta)) {
        visit(function, user_data);
        stream_unref_meta_data(meta, mutex);
    }
}

// Device subscription items, each on the tracker's task thread.
QarelProStatus subscription_add(QarelProEyeTracker* tracker, subscription_function_t subscribe,
                                subscription_function_t unsubscribe, subscription_release_t release, int callback_id);
QarelProStatus subscription_remove(QarelProEyeTracker* tracker, subscription_function_t unsubscribe);
// From a module's device subscribe on the task thread: the device refused
// it while its connection stands, and may take it later. The item (known by
// its unsubscribe function) is asked again at once, then at each connection
// check until it subscribes or an attempt fails without this call. True
// when the refusal is to be told now: the device repeated it at once, the
// first time since the item last subscribed or the tracker last connected.
// A module's device subscribe that subscribed the item with a part the
// device refused while its connection stands passes that part's retry
// (called as a subscribe is): the item counts as subscribed, and the retry
// is asked at once and then at each connection check, as a refused item is,
// until it returns OK; the retry tells its own refusal without one.
bool subscription_refused(QarelProEyeTracker* tracker, subscription_function_t unsubscribe,
                          subscription_function_t retry = nullptr);
bool has_subscriptions(QarelProEyeTracker* tracker);
void subscription_initialize();
void subscription_terminate();
// In a forked child, before its own initialisation: lets go of what the
// parent's SDK left here without joining, freeing or unlocking any of it.
void subscription_forget();

// The stream pump: one thread per subscribed tracker.
QarelProStatus stream_pump_start(QarelProEyeTracker* tracker, qarel_device_t* device);
QarelProStatus stream_pump_stop(QarelProEyeTracker* tracker);
// How many processing steps the tracker's pump has begun and how many it
// has ended; a step has told what it found of the link (a loss marks the
// tracker lost) before it counts as ended. False when no pump of it runs.
bool stream_pump_steps(QarelProEyeTracker* tracker, uint64_t* begun, uint64_t* ended);
void stream_pump_initialize();
void stream_pump_terminate();
// In a forked child, before its own initialisation: lets go of what the
// parent's SDK left here without joining, freeing or unlocking any of it.
void stream_pump_forget();
