// The time-synchronisation data stream: every completed synchronisation
// step of a tracker goes to its subscribers on a short-lived thread of its
// own, through a device-level hook that the tracker's task thread registers.
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "qarel_pro_internal.h"
#include "stream.h"
#include "time_synchronization.h"

namespace {

using time_sync_hook_t = void (*)(QarelProTimeSynchronizationData* package, int callback_id);

// One hook per registration. Its function is always time_synchronization_callback, and the id
// selects the registry entry that stream_deliver calls.
struct time_sync_callback_t {
    QarelProEyeTracker* tracker;
    time_sync_hook_t function;
    int callback_id;
};

// A copy of the package owned by the delivery thread, which frees it.
struct delivery_t {
    QarelProEyeTracker* tracker;
    QarelProTimeSynchronizationData package;
};

// The subscriber registry, maintained only through the stream functions under callbacks_mutex.
stream_data_t* callbacks = nullptr;
qarel_threads_mutex_t* callbacks_mutex = nullptr;

// Hooks in the order registered; the mutex also serialises deliveries.
std::vector<time_sync_callback_t>* time_sync_callbacks = nullptr;
qarel_threads_mutex_t* time_sync_callbacks_mutex = nullptr;

// One reference for the stream itself, one per delivery thread. Terminate
// gives up its own and waits for 0: a late thread still walks the hooks and
// the registry, so neither may be freed under it.
std::mutex ref_mutex;
std::condition_variable ref_zero;
int time_sync_callbacks_ref_count = 0;

// Refuses at 0, so no delivery thread starts before initialise or once terminate has given up the
// stream's reference.
bool ref_up() {
    std::lock_guard lock(ref_mutex);
    if (time_sync_callbacks_ref_count <= 0) return false;
    ++time_sync_callbacks_ref_count;
    return true;
}

// Reaching 0 wakes terminate.
void ref_down() {
    std::lock_guard lock(ref_mutex);
    if (--time_sync_callbacks_ref_count == 0) ref_zero.notify_all();
}

void time_synchronization_callback(QarelProTimeSynchronizationData* package, int callback_id) {
    stream_deliver(&callbacks, callbacks_mutex, callback_id, [&](stream_function_t function, void* user_data) {
        // The generic function stored in the registry is cast back to the typed callback it was
        // registered as.
        reinterpret_cast<QarelProTimeSynchronizationDataCallback>(function)(package, user_data);
    });
}

// Only the first hook of the tracker is called. The mutex is held across the user callback, so
// deliveries never overlap and remove_hook waits for a delivery in progress. The reference is
// dropped last, after the package is freed.
long time_synchronization_callback_handler(void* argument) {
    auto* delivery = static_cast<delivery_t*>(argument);
    callback_thread_scope marked;
    qarel_threads_mutex_lock(time_sync_callbacks_mutex);
    if (time_sync_callbacks != nullptr) {
        for (const time_sync_callback_t& hook : *time_sync_callbacks) {
            if (hook.tracker != delivery->tracker) continue;
            hook.function(&delivery->package, hook.callback_id);
            break;
        }
    }
    qarel_threads_mutex_unlock(time_sync_callbacks_mutex);
    delete delivery;
    ref_down();
    return 0;
}

// The device is not used. With the list gone, the hook is silently dropped but OK is still
// returned.
QarelProStatus add_hook(QarelProEyeTracker* tracker, qarel_device_t*, int callback_id) {
    qarel_threads_mutex_lock(time_sync_callbacks_mutex);
    if (time_sync_callbacks != nullptr) {
        time_sync_callbacks->push_back({tracker, time_synchronization_callback, callback_id});
    }
    qarel_threads_mutex_unlock(time_sync_callbacks_mutex);
    return QAREL_PRO_STATUS_OK;
}

// Removes the first hook of this tracker whatever its id.
QarelProStatus remove_hook(QarelProEyeTracker* tracker, qarel_device_t*, int) {
    qarel_threads_mutex_lock(time_sync_callbacks_mutex);
    if (time_sync_callbacks != nullptr) {
        for (auto it = time_sync_callbacks->begin(); it != time_sync_callbacks->end(); ++it) {
            if (it->tracker != tracker) continue;
            time_sync_callbacks->erase(it);
            break;
        }
    }
    qarel_threads_mutex_unlock(time_sync_callbacks_mutex);
    return QAREL_PRO_STATUS_OK;
}

void release_entry(int callback_id) { stream_data_remove(&callbacks, callbacks_mutex, callback_id); }

}  // namespace

// The count starts at 1: the stream's own reference, which terminate later gives up.
void time_synchronization_data_stream_initialize() {
    callbacks = nullptr;
    callbacks_mutex = qarel_threads_mutex_create();
    time_sync_callbacks_mutex = qarel_threads_mutex_create();
    time_sync_callbacks = new std::vector<time_sync_callback_t>();
    std::lock_guard lock(ref_mutex);
    time_sync_callbacks_ref_count = 1;
}

// Only the reference machinery is reset. The pointers are overwritten by the next initialise.
void time_synchronization_data_stream_forget() {
    new (&ref_mutex) std::mutex;
    new (&ref_zero) std::condition_variable;
    time_sync_callbacks_ref_count = 0;
}

void time_synchronization_data_stream_terminate() {
    {
        std::unique_lock lock(ref_mutex);
        // A stream never initialised, or forgotten, is left alone.
        if (time_sync_callbacks_ref_count <= 0) return;
        --time_sync_callbacks_ref_count;
        ref_zero.wait(lock, [] { return time_sync_callbacks_ref_count == 0; });
    }
    while (callbacks != nullptr) stream_data_remove(&callbacks, callbacks_mutex, callbacks->callback_id);
    delete time_sync_callbacks;
    time_sync_callbacks = nullptr;
    qarel_threads_mutex_destroy(time_sync_callbacks_mutex);
    // Both mutexes are destroyed only after no delivery thread can still lock them.
    qarel_threads_mutex_destroy(callbacks_mutex);
    time_sync_callbacks_mutex = nullptr;
    callbacks_mutex = nullptr;
}

QarelProStatus time_synchronization_data_stream_subscribe(QarelProEyeTracker* tracker,
                                                          QarelProTimeSynchronizationDataCallback function,
                                                          void* user_data) {
    if (tracker == nullptr) {
        log_message(QAREL_PRO_LOG_LEVEL_ERROR, "Failed to subscribe to time synchronization data. NULL eye tracker supplied!");
        return QAREL_PRO_STATUS_INVALID_PARAMETER;
    }
    return stream_subscription_add(&callbacks, callbacks_mutex, tracker, reinterpret_cast<stream_function_t>(function),
                                   add_hook, remove_hook, release_entry, user_data);
}

QarelProStatus time_synchronization_data_stream_unsubscribe(QarelProEyeTracker* tracker,
                                                            QarelProTimeSynchronizationDataCallback function) {
    if (tracker == nullptr) {
        log_message(QAREL_PRO_LOG_LEVEL_ERROR,
                    "Failed to unsubscribe from time synchronization data. NULL eye tracker supplied!");
        return QAREL_PRO_STATUS_INVALID_PARAMETER;
    }
    return stream_subscription_remove(&callbacks, callbacks_mutex, tracker,
                                      reinterpret_cast<stream_function_t>(function), remove_hook);
}

void time_synchronization_data_stream_deliver(QarelProEyeTracker* tracker,
                                              const QarelProTimeSynchronizationData& package) {
    // The reference is taken before the thread exists. Any failure to allocate or start the thread
    // gives it back, and the package is not delivered.
    if (!ref_up()) return;
    auto* delivery = new (std::nothrow) delivery_t{tracker, package};
    qarel_threads_thread_t* thread =
        delivery != nullptr ? qarel_threads_create(time_synchronization_callback_handler, delivery) : nullptr;
    if (thread == nullptr) {
        delete delivery;
        ref_down();
        return;
    }
    // Detached: the handler frees the delivery and drops the reference itself.
    qarel_threads_release(thread);
}
