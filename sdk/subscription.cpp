// Device subscriptions of a tracker: one item per stream kind, recorded at
// once and subscribed on the tracker's task thread; the first item starts
// time synchronisation and the stream pump, the last one stops them, and a
// reconnection subscribes every item again. An item the device refused
// while connected, or the part of one it refused, is asked again at once,
// then at every connection check.
#include "subscription.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "eyetracker.h"
#include "qarel_pro_internal.h"
#include "stream.h"
#include "time_synchronization.h"

namespace {

constexpr int TIME_SYNC_PERIOD_MS = 100;

// How far the device's refusal of an item has gone on this connection.
enum refusal_t {
    REFUSAL_NONE = 0,
    // Refused just now, nothing told: asked again at once.
    REFUSAL_FIRST,
    // Refused again and told: asked again at each connection check.
    REFUSAL_TOLD,
};

struct subscriber_item_t {
    QarelProEyeTracker* tracker;
    subscription_function_t subscribe;
    subscription_function_t unsubscribe;  // identifies the item within its tracker
    subscription_release_t release;
    int callback_id;
    int subscribed;
    // Set by its module through subscription_refused; cleared when it
    // subscribes, when an attempt fails otherwise and with the connection,
    // so a refusal on the next one is news again.
    refusal_t refused;
    // Whether the attempt in hand was refused, as its module said.
    bool refused_now;
    // Set by its module through subscription_refused with a retry: the item
    // subscribed with a part the device refused, which this asks again.
    // Cleared when that succeeds and with the subscription.
    subscription_function_t waiting;
};

struct eyetracker_subscriptions_t {
    QarelProEyeTracker* tracker;
    int last_time_sync_status;
    // A step's new failure waits to be told until a step of the stream pump
    // begun after it (after the pump's held_after_pump_step steps begun) has
    // ended, and is told only if the tracker is not lost then: an exchange
    // that meets a loss may fail before the pump, which tells the loss, has
    // marked the tracker. Decided by the pump's step, not by a time, so that
    // a pump slowed by a loaded machine still judges first.
    int held_time_sync_status;
    uint64_t held_after_pump_step;
    eyetracker_periodic_call_t* time_sync_call;
    int pump_started;
    std::vector<subscriber_item_t> items;
};

// The list and the item lists change only on task threads, but
// has_subscriptions and destroy read them from others.
std::mutex subscriptions_mutex;
std::vector<eyetracker_subscriptions_t*>* eyetracker_subscriptions = nullptr;

// Under subscriptions_mutex.
eyetracker_subscriptions_t* find(const QarelProEyeTracker* tracker) {
    if (eyetracker_subscriptions == nullptr) return nullptr;
    for (eyetracker_subscriptions_t* subscriptions : *eyetracker_subscriptions) {
        if (subscriptions->tracker == tracker) return subscriptions;
    }
    return nullptr;
}

subscriber_item_t* find_item(eyetracker_subscriptions_t* subscriptions, subscription_function_t unsubscribe) {
    for (subscriber_item_t& item : subscriptions->items) {
        if (item.unsubscribe == unsubscribe) return &item;
    }
    return nullptr;
}

std::string text_of(QarelProEyeTracker* tracker, QarelProProperty property) {
    char buffer[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, property, buffer);
    return buffer;
}

// Whether the held failure has been judged: a pump step begun after it has
// ended, or no pump runs to judge it (one that could not be started).
bool held_failure_judged(QarelProEyeTracker* tracker, const eyetracker_subscriptions_t* subscriptions) {
    uint64_t begun = 0;
    uint64_t ended = 0;
    return !stream_pump_steps(tracker, &begun, &ended) || ended > subscriptions->held_after_pump_step;
}

// Periodic, on the task thread. A failure is told once for as long as it
// lasts: the calls between steps that do nothing are no success. A loss is
// the stream pump's and the connection check's to tell, so the step says
// nothing while the tracker is lost, nor of a failure it is found lost
// behind. A held failure waits on nothing: it goes with the periodic call
// when the pump stops, and a new pump starts without it.
QarelProStatus time_synchronize(QarelProEyeTracker* tracker, qarel_device_t**, void* data) {
    auto* subscriptions = static_cast<eyetracker_subscriptions_t*>(data);
    bool stepped = false;
    QarelProStatus status = QAREL_PRO_STATUS_OK;
    if (subscriptions->last_time_sync_status != QAREL_PRO_STATUS_OK) {
        // The failure was told: the client library's lines of the steps
        // that meet it again, one every final interval for as long as the
        // clock fails, would only repeat its first step's.
        client_library_quiet_scope quiet;
        status = time_synchronization_eyetracker_synchronize(tracker, &stepped);
    } else {
        status = time_synchronization_eyetracker_synchronize(tracker, &stepped);
    }
    int& held = subscriptions->held_time_sync_status;
    // Asked before the tracker's status: a pump step counted ended has
    // marked the tracker with what it found.
    const bool judged = held != QAREL_PRO_STATUS_OK && held_failure_judged(tracker, subscriptions);
    if (eyetracker_get_status(tracker) != QAREL_PRO_STATUS_OK) {
        held = QAREL_PRO_STATUS_OK;
        return status;
    }
    if (judged) {
        log_message(QAREL_PRO_LOG_LEVEL_ERROR, "Failed to time synchronize eye tracker %s (%s) Error: %s",
                    text_of(tracker, QAREL_PRO_PROPERTY_ADDRESS).c_str(),
                    text_of(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER).c_str(), convert_status_to_string(held));
        report_stream_error(tracker, held, QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP,
                            "Failed to synchronize time stamps!");
        subscriptions->last_time_sync_status = std::exchange(held, QAREL_PRO_STATUS_OK);
    }
    if (!stepped || status == subscriptions->last_time_sync_status) return status;
    if (status == QAREL_PRO_STATUS_OK) {
        subscriptions->last_time_sync_status = status;
    } else if (status != held) {
        // The same failure again keeps its older mark, nearer its judgement.
        uint64_t ended = 0;
        subscriptions->held_after_pump_step = 0;
        stream_pump_steps(tracker, &subscriptions->held_after_pump_step, &ended);
        held = status;
    }
    return status;
}

// Task thread. The record stays in the list while its pump runs: only task D
// (on this same thread) frees it.
void start_stream_pump(QarelProEyeTracker* tracker, eyetracker_subscriptions_t* subscriptions) {
    QarelProStatus status = time_synchronization_eyetracker_initialize(tracker, tracker->device);
    if (status != QAREL_PRO_STATUS_OK) {
        log_message(QAREL_PRO_LOG_LEVEL_ERROR,
                    "Failed to initialize time synchronization for eye tracker %s (%s) Error: %s",
                    text_of(tracker, QAREL_PRO_PROPERTY_ADDRESS).c_str(),
                    text_of(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER).c_str(), convert_status_to_string(status));
        report_stream_error(tracker, status, QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP,
                            "Failed to initialize time synchronization!");
    }
    // A failed exchange ends only itself: the periodic step asks the clock
    // again, and says nothing more of the failure told here until a step
    // succeeds. Only a device without the clock command goes without.
    subscriptions->last_time_sync_status = status;
    subscriptions->held_time_sync_status = QAREL_PRO_STATUS_OK;
    if (status != QAREL_PRO_STATUS_OL_NOT_SUPPORTED) {
        eyetracker_periodic_call_t* handle = nullptr;
        eyetracker_periodic_call_add(tracker, time_synchronize, subscriptions, TIME_SYNC_PERIOD_MS, &handle);
        subscriptions->time_sync_call = handle;
        if (handle == nullptr) {
            log_message(QAREL_PRO_LOG_LEVEL_ERROR, "Failed to start time synchronization thread for eye tracker %s (%s)",
                        text_of(tracker, QAREL_PRO_PROPERTY_ADDRESS).c_str(),
                        text_of(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER).c_str());
        }
    }
    stream_pump_start(tracker, tracker->device);
    subscriptions->pump_started = 1;
}

// Task thread: pump and periodic synchronisation go, the items stay.
void stop_stream_pump(QarelProEyeTracker* tracker, eyetracker_subscriptions_t* subscriptions) {
    stream_pump_stop(tracker);
    if (subscriptions->time_sync_call != nullptr) {
        eyetracker_periodic_call_remove(tracker, subscriptions->time_sync_call);
        subscriptions->time_sync_call = nullptr;
    }
    subscriptions->pump_started = 0;
}

// The item's subscribe, or, once it subscribed with a part the device
// refused, that part's retry. True when nothing of the item waits.
bool attempt(QarelProEyeTracker* tracker, subscriber_item_t& item) {
    item.refused_now = false;
    if (item.subscribed == 0) {
        if (item.subscribe(tracker, tracker->device, item.callback_id) != QAREL_PRO_STATUS_OK) return false;
        item.subscribed = 1;
    } else if (item.waiting(tracker, tracker->device, item.callback_id) == QAREL_PRO_STATUS_OK) {
        item.waiting = nullptr;
    }
    return item.waiting == nullptr;
}

// Subscribed whole: neither unsubscribed nor holding a part that waits.
bool whole(const subscriber_item_t& item) { return item.subscribed != 0 && item.waiting == nullptr; }

// Task thread. A first refusal is asked again at once, before anything is
// told: what a stream sends and a device changes between a refusal and a
// later retry is lost to the user (a legacy device hands a new notification
// subscriber no first values), and a refusal the device does not repeat
// costs the user nothing. The client library's lines of the first attempt
// have said what the device did; the second's would repeat them. A part the
// device refused goes the same way while the rest of the item runs.
// Success ends a refusal; an attempt that fails otherwise (not supported,
// the connection lost) is reported as that failure and, like any other
// failure, left to the next connection, also when the checks had asked it
// again.
void subscribe_item(QarelProEyeTracker* tracker, subscriber_item_t& item) {
    bool made = attempt(tracker, item);
    if (!made && item.refused == REFUSAL_FIRST && !eyetracker_connect_closed(tracker)) {
        client_library_quiet_scope quiet;
        made = attempt(tracker, item);
    }
    if (made || !item.refused_now || item.refused == REFUSAL_FIRST) item.refused = REFUSAL_NONE;
}

struct item_task_t {
    QarelProEyeTracker* tracker;
    subscriber_item_t item;
};

// Task A: record the item.
QarelProStatus record_item_task(void* data) {
    auto* task = static_cast<item_task_t*>(data);
    {
        std::lock_guard lock(subscriptions_mutex);
        eyetracker_subscriptions_t* subscriptions = find(task->tracker);
        if (subscriptions == nullptr && eyetracker_subscriptions != nullptr) {
            subscriptions = new eyetracker_subscriptions_t{task->tracker, QAREL_PRO_STATUS_OK, QAREL_PRO_STATUS_OK,
                                                           0, nullptr, 0, {}};
            eyetracker_subscriptions->push_back(subscriptions);
        }
        if (subscriptions != nullptr && find_item(subscriptions, task->item.unsubscribe) == nullptr) {
            subscriptions->items.push_back(task->item);
        }
    }
    delete task;
    return QAREL_PRO_STATUS_OK;
}

// Task B: subscribe it on the device.
QarelProStatus subscribe_item_task(void* data) {
    auto* task = static_cast<item_task_t*>(data);
    QarelProEyeTracker* tracker = task->tracker;
    subscription_function_t unsubscribe = task->item.unsubscribe;
    delete task;
    if (eyetracker_ensure_connected(tracker) != QAREL_PRO_STATUS_OK) return QAREL_PRO_STATUS_OK;
    eyetracker_subscriptions_t* subscriptions;
    {
        std::lock_guard lock(subscriptions_mutex);
        subscriptions = find(tracker);
    }
    if (subscriptions == nullptr) return QAREL_PRO_STATUS_OK;
    if (subscriptions->pump_started == 0) start_stream_pump(tracker, subscriptions);
    subscriber_item_t* item;
    {
        std::lock_guard lock(subscriptions_mutex);
        item = find_item(subscriptions, unsubscribe);
    }
    if (item != nullptr && item->subscribed == 0) subscribe_item(tracker, *item);
    return QAREL_PRO_STATUS_OK;
}

// Task C: unsubscribe it on the device.
QarelProStatus unsubscribe_item_task(void* data) {
    auto* task = static_cast<item_task_t*>(data);
    QarelProEyeTracker* tracker = task->tracker;
    subscription_function_t unsubscribe = task->item.unsubscribe;
    delete task;
    if (eyetracker_ensure_connected(tracker) != QAREL_PRO_STATUS_OK) return QAREL_PRO_STATUS_OK;
    subscriber_item_t* item = nullptr;
    {
        std::lock_guard lock(subscriptions_mutex);
        if (eyetracker_subscriptions_t* subscriptions = find(tracker)) item = find_item(subscriptions, unsubscribe);
    }
    if (item != nullptr && item->subscribed != 0) {
        item->unsubscribe(tracker, tracker->device, item->callback_id);
        item->subscribed = 0;
        item->waiting = nullptr;
    }
    return QAREL_PRO_STATUS_OK;
}

// Task D: drop the item, and with the last one the pump and time sync.
QarelProStatus remove_item_task(void* data) {
    auto* task = static_cast<item_task_t*>(data);
    QarelProEyeTracker* tracker = task->tracker;
    subscription_function_t unsubscribe = task->item.unsubscribe;
    delete task;
    eyetracker_subscriptions_t* emptied = nullptr;
    {
        std::lock_guard lock(subscriptions_mutex);
        eyetracker_subscriptions_t* subscriptions = find(tracker);
        if (subscriptions == nullptr) return QAREL_PRO_STATUS_OK;
        std::erase_if(subscriptions->items,
                      [&](const subscriber_item_t& item) { return item.unsubscribe == unsubscribe; });
        if (subscriptions->items.empty()) {
            std::erase(*eyetracker_subscriptions, subscriptions);
            emptied = subscriptions;
        }
    }
    if (emptied != nullptr) {
        stop_stream_pump(tracker, emptied);
        delete emptied;
    }
    return QAREL_PRO_STATUS_OK;
}

}  // namespace

QarelProStatus subscription_add(QarelProEyeTracker* tracker, subscription_function_t subscribe,
                                subscription_function_t unsubscribe, subscription_release_t release, int callback_id) {
    if (tracker == nullptr || subscribe == nullptr || unsubscribe == nullptr) {
        return QAREL_PRO_STATUS_INVALID_PARAMETER;
    }
    subscriber_item_t item{tracker, subscribe, unsubscribe, release, callback_id, 0, REFUSAL_NONE, false, nullptr};
    auto* record = new (std::nothrow) item_task_t{tracker, item};
    if (record == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    if (eyetracker_call_no_context(tracker, record_item_task, record, 0) != QAREL_PRO_STATUS_OK) {
        delete record;
        return QAREL_PRO_STATUS_FATAL_ERROR;
    }
    auto* step = new (std::nothrow) item_task_t{tracker, item};
    if (step != nullptr && eyetracker_call_no_context(tracker, subscribe_item_task, step, 0) != QAREL_PRO_STATUS_OK) {
        delete step;
    }
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus subscription_remove(QarelProEyeTracker* tracker, subscription_function_t unsubscribe) {
    if (tracker == nullptr || unsubscribe == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    subscriber_item_t item{tracker, nullptr, unsubscribe, nullptr, 0, 0, REFUSAL_NONE, false, nullptr};
    auto* step = new (std::nothrow) item_task_t{tracker, item};
    if (step != nullptr && eyetracker_call_no_context(tracker, unsubscribe_item_task, step, 0) != QAREL_PRO_STATUS_OK) {
        delete step;
    }
    auto* removal = new (std::nothrow) item_task_t{tracker, item};
    if (removal == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    if (eyetracker_call_no_context(tracker, remove_item_task, removal, 0) != QAREL_PRO_STATUS_OK) {
        delete removal;
        return QAREL_PRO_STATUS_FATAL_ERROR;
    }
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus subscription_subscribe_all(QarelProEyeTracker* tracker) {
    eyetracker_subscriptions_t* subscriptions;
    {
        std::lock_guard lock(subscriptions_mutex);
        subscriptions = find(tracker);
    }
    if (subscriptions == nullptr) return QAREL_PRO_STATUS_OK;
    for (subscriber_item_t& item : subscriptions->items) {
        // Going away meanwhile: its device fails every request now, and
        // each failure would be reported.
        if (eyetracker_connect_closed(tracker)) return QAREL_PRO_STATUS_OK;
        if (item.subscribed == 0) subscribe_item(tracker, item);
    }
    if (subscriptions->pump_started == 0 && !eyetracker_connect_closed(tracker)) {
        // Time synchronisation samples only a tracker at status 0.
        eyetracker_set_status(tracker, QAREL_PRO_STATUS_OK);
        start_stream_pump(tracker, subscriptions);
    }
    return QAREL_PRO_STATUS_OK;
}

bool subscription_refused(QarelProEyeTracker* tracker, subscription_function_t unsubscribe,
                          subscription_function_t retry) {
    std::lock_guard lock(subscriptions_mutex);
    eyetracker_subscriptions_t* subscriptions = find(tracker);
    subscriber_item_t* item = subscriptions != nullptr ? find_item(subscriptions, unsubscribe) : nullptr;
    if (item == nullptr) return true;
    if (retry != nullptr) item->waiting = retry;
    item->refused_now = true;
    switch (item->refused) {
        case REFUSAL_NONE:
            item->refused = REFUSAL_FIRST;
            return false;
        case REFUSAL_FIRST:
            item->refused = REFUSAL_TOLD;
            return true;
        default:
            return false;
    }
}

void subscription_retry_refused(QarelProEyeTracker* tracker) {
    eyetracker_subscriptions_t* subscriptions;
    {
        std::lock_guard lock(subscriptions_mutex);
        subscriptions = find(tracker);
    }
    if (subscriptions == nullptr) return;
    // What the device keeps refusing was told once, with the lines of the
    // layers below; asked every check for hours, it says nothing more. A
    // real loss met meanwhile is still told, by the stream pump and by the
    // connection check, each on its own thread or outside this scope.
    client_library_quiet_scope quiet;
    for (subscriber_item_t& item : subscriptions->items) {
        if (eyetracker_connect_closed(tracker)) return;
        if (!whole(item) && item.refused == REFUSAL_TOLD) subscribe_item(tracker, item);
    }
}

namespace {

// Task thread: every item unsubscribed (on the device when asked), pump and
// periodic synchronisation stopped. An item not unsubscribed on the device
// still forgets its order checks, as its unsubscription would.
void stop_subscriptions(QarelProEyeTracker* tracker, bool on_device) {
    eyetracker_subscriptions_t* subscriptions;
    {
        std::lock_guard lock(subscriptions_mutex);
        subscriptions = find(tracker);
    }
    if (subscriptions == nullptr) return;
    for (subscriber_item_t& item : subscriptions->items) {
        item.refused = REFUSAL_NONE;
        item.waiting = nullptr;
        if (item.subscribed == 0) continue;
        if (on_device) {
            item.unsubscribe(tracker, tracker->device, item.callback_id);
        } else {
            time_synchronization_gaze_time_stamps_remove(item.callback_id);
            time_synchronization_eye_openness_time_stamps_remove(item.callback_id);
        }
        item.subscribed = 0;
    }
    stop_stream_pump(tracker, subscriptions);
}

}  // namespace

QarelProStatus subscription_destroy_context(QarelProEyeTracker* tracker) {
    if (tracker->device == nullptr) return QAREL_PRO_STATUS_OK;
    stop_subscriptions(tracker, true);
    qarel_device_destroy(eyetracker_take_device(tracker));
    return QAREL_PRO_STATUS_OK;
}

qarel_device_t* subscription_give_up_device(QarelProEyeTracker* tracker) {
    if (tracker->device == nullptr) return nullptr;
    stop_subscriptions(tracker, false);
    return eyetracker_take_device(tracker);
}

void subscription_destroy(QarelProEyeTracker* tracker) {
    eyetracker_subscriptions_t* subscriptions;
    {
        std::lock_guard lock(subscriptions_mutex);
        subscriptions = find(tracker);
        if (subscriptions != nullptr) std::erase(*eyetracker_subscriptions, subscriptions);
    }
    // A record freed with its clock model still listed would leave a state
    // that a later record at the same address could find.
    time_synchronization_eyetracker_terminate(tracker);
    if (subscriptions == nullptr) return;
    // The device is gone already (stop ran first), so pump and periodic call are too.
    for (const subscriber_item_t& item : subscriptions->items) {
        if (item.release != nullptr) item.release(item.callback_id);
    }
    delete subscriptions;
}

bool has_subscriptions(QarelProEyeTracker* tracker) {
    std::lock_guard lock(subscriptions_mutex);
    eyetracker_subscriptions_t* subscriptions = find(tracker);
    return subscriptions != nullptr && !subscriptions->items.empty();
}

void subscription_initialize() {
    std::lock_guard lock(subscriptions_mutex);
    if (eyetracker_subscriptions == nullptr) eyetracker_subscriptions = new std::vector<eyetracker_subscriptions_t*>();
}

void subscription_forget() {
    new (&subscriptions_mutex) std::mutex;
    eyetracker_subscriptions = nullptr;
}

void subscription_terminate() {
    std::lock_guard lock(subscriptions_mutex);
    if (eyetracker_subscriptions == nullptr) return;
    for (eyetracker_subscriptions_t* subscriptions : *eyetracker_subscriptions) delete subscriptions;
    delete eyetracker_subscriptions;
    eyetracker_subscriptions = nullptr;
}
