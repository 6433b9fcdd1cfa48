// Stream registries: per tracker an entry with a callback id and its
// subscribers, each operation under the module's own mutex.
#include <atomic>
#include <new>

#include "stream.h"
#include "subscription.h"

namespace {

// Process-wide and never reused: a late device callback carrying an old id
// finds no entry rather than another tracker's.
std::atomic<int> next_callback_id{1};

// A linear walk from head that returns the first entry whose tracker pointer matches, or nullptr
// when the list is empty or nothing matches. stream_data_add reuses an existing entry for its
// tracker, so at most one entry can match.
stream_data_t* find_by_tracker(stream_data_t* head, const QarelProEyeTracker* tracker) {
    for (stream_data_t* entry = head; entry != nullptr; entry = entry->next) {
        if (entry->tracker == tracker) return entry;
    }
    return nullptr;
}

// The same walk, keyed by the id a device callback carries. Each entry takes a fresh id from the
// process-wide counter, so at most one entry can match.
stream_data_t* find_by_id(stream_data_t* head, int callback_id) {
    for (stream_data_t* entry = head; entry != nullptr; entry = entry->next) {
        if (entry->callback_id == callback_id) return entry;
    }
    return nullptr;
}

// Under the mutex; the caller holds no lock of the release function's.
void unref_locked(stream_meta_data_t* meta) {
    // A subscriber without meta data has nothing to count.
    if (meta == nullptr) return;
    // Only the last reference runs release and frees the meta data. For example, a count of 2 goes
    // to 1 and the call returns; a count of 1 goes to 0, release runs and the meta data is
    // deleted.
    if (--meta->ref_count > 0) return;
    if (meta->release != nullptr) meta->release(meta->release_user_data);
    delete meta;
}

// Meta data that never got counted up: released at once, so its release
// function runs exactly once whatever became of the subscription.
void discard_meta(stream_meta_data_t* meta) {
    if (meta == nullptr) return;
    // Setting the count to 1, whatever it was (the header hands meta data over at 0), makes the
    // following unref reach 0.
    meta->ref_count = 1;
    unref_locked(meta);
}

void free_node(stream_callback_t* node) {
    // The node's reference to the meta data is dropped first. The meta data outlives the node
    // while a delivery that yielded it still holds its own count.
    unref_locked(node->meta);
    delete node;
}

void unlink_cursor(stream_data_t* entry, stream_cursor_t* cursor) {
    // The pointer-to-pointer walk unlinks the cursor with no special case for the list head, and
    // stops at the first match.
    for (stream_cursor_t** at = &entry->cursors; *at != nullptr; at = &(*at)->next) {
        if (*at == cursor) {
            *at = cursor->next;
            break;
        }
    }
    // With entry and node cleared, a later yield or stream_cursor_end on this cursor does nothing.
    cursor->entry = nullptr;
    cursor->node = nullptr;
    cursor->next = nullptr;
}

void free_entry(stream_data_t** head, stream_data_t* entry) {
    // Every cursor is detached first: a walk still in progress sees entry == nullptr at its next
    // yield and ends instead of touching the freed entry.
    for (stream_cursor_t* cursor = entry->cursors; cursor != nullptr;) {
        stream_cursor_t* next = cursor->next;
        cursor->entry = nullptr;
        cursor->node = nullptr;
        cursor->next = nullptr;
        cursor = next;
    }
    // Nodes are popped from the front, so entry->callbacks stays a valid list while each node is
    // freed.
    while (stream_callback_t* node = entry->callbacks) {
        entry->callbacks = node->next;
        free_node(node);
    }
    // The entry is unlinked from the doubly linked list, and head is moved on when the entry was
    // first.
    if (entry->previous != nullptr) entry->previous->next = entry->next;
    if (entry->next != nullptr) entry->next->previous = entry->previous;
    if (*head == entry) *head = entry->next;
    delete entry;
}

// Under the mutex: the new entry's id, 0 when the tracker had one, -1 when
// nothing could be stored.
int stream_data_add(stream_data_t** head, QarelProEyeTracker* tracker, stream_function_t function, void* user_data,
                    stream_meta_data_t* meta) {
    stream_data_t* entry = find_by_tracker(*head, tracker);
    if (entry != nullptr) {
        // A function that is already registered gets no second node. The stored user_data is kept,
        // the new meta data is released, and 0 is returned, so the caller subscribes nothing.
        for (stream_callback_t* node = entry->callbacks; node != nullptr; node = node->next) {
            if (node->function == function) {
                discard_meta(meta);
                return 0;
            }
        }
    }
    // The meta data is only counted up once both allocations have succeeded, so any failure before
    // that point can release it with discard_meta.
    auto* node = new (std::nothrow) stream_callback_t{function, user_data, meta, nullptr};
    if (node == nullptr) {
        discard_meta(meta);
        return -1;
    }
    int created = 0;
    if (entry == nullptr) {
        // A new entry is pushed at the front with an id from the counter (1, 2, 3, ...). Because
        // ids are positive, a created value above 0 tells a new entry apart from the 0 returned
        // for an existing tracker.
        entry = new (std::nothrow) stream_data_t{tracker, next_callback_id++, nullptr, nullptr, nullptr, *head};
        if (entry == nullptr) {
            // The node is not linked yet and holds no count on meta, so it is deleted directly
            // rather than through free_node, which would count meta down.
            delete node;
            discard_meta(meta);
            return -1;
        }
        if (*head != nullptr) (*head)->previous = entry;
        *head = entry;
        created = entry->callback_id;
    }
    // Takes the count from 0 to 1, which is the registry's own reference.
    if (meta != nullptr) meta->ref_count++;
    // The new subscriber goes in at the head. A walk already under way moves only forward through
    // next pointers, so it never yields this node.
    node->next = entry->callbacks;
    entry->callbacks = node;
    return created;
}

// Under the mutex: true when the tracker has no entry left.
bool stream_data_remove_callback(stream_data_t** head, QarelProEyeTracker* tracker, stream_function_t function) {
    stream_data_t* entry = find_by_tracker(*head, tracker);
    // With no entry the result is true, so stream_subscription_remove still runs
    // subscription_remove for a tracker that had nothing registered.
    if (entry == nullptr) return true;
    // Removes the first node with this function; stream_data_add prevents duplicates, so it is the
    // only one.
    for (stream_callback_t** at = &entry->callbacks; *at != nullptr; at = &(*at)->next) {
        stream_callback_t* node = *at;
        if (node->function != function) continue;
        *at = node->next;
        // Any cursor whose next yield was this node moves to the node's successor, so no walk
        // reads the freed node.
        for (stream_cursor_t* cursor = entry->cursors; cursor != nullptr; cursor = cursor->next) {
            if (cursor->node == node) cursor->node = node->next;
        }
        free_node(node);
        break;
    }
    // The entry stays while any subscriber remains. Removing the last one frees the entry, which
    // ends every walk on it, and returns true.
    if (entry->callbacks != nullptr) return false;
    free_entry(head, entry);
    return true;
}

// Under the mutex: yields the cursor's node and moves on, or ends the walk.
bool yield(stream_cursor_t* cursor, stream_function_t* function, void** user_data, stream_meta_data_t** meta) {
    stream_callback_t* node = cursor->node;
    // The walk ends when the entry was freed (entry is null) or the list is used up. In the second
    // case the cursor is still linked and is unlinked here, so a walk that runs until false needs
    // no stream_cursor_end.
    if (cursor->entry == nullptr || node == nullptr) {
        if (cursor->entry != nullptr) unlink_cursor(cursor->entry, cursor);
        return false;
    }
    // The cursor moves on before the caller runs anything, so removing the yielded node later
    // cannot strand it.
    cursor->node = node->next;
    if (node->meta != nullptr) {
        // The meta data is counted up under the mutex, so its function and release stay valid
        // while the caller invokes it unlocked, even if the node is removed in the meantime.
        node->meta->ref_count++;
        *function = node->meta->function;
    } else {
        *function = node->function;
    }
    *user_data = node->user_data;
    if (meta != nullptr) {
        *meta = node->meta;
    } else if (node->meta != nullptr) {
        unref_locked(node->meta);  // without a meta out value nobody would count it down
    }
    return true;
}

}  // namespace

QarelProStatus stream_subscription_add(stream_data_t** head, qarel_threads_mutex_t* mutex, QarelProEyeTracker* tracker,
                                       stream_function_t function, subscription_function_t subscribe,
                                       subscription_function_t unsubscribe, subscription_release_t release,
                                       void* user_data) {
    // Adds with no meta data: only the registered function and user_data are stored.
    return stream_subscription_add_with_meta_data(head, mutex, tracker, function, subscribe, unsubscribe, release,
                                                  user_data, nullptr);
}

QarelProStatus stream_subscription_add_with_meta_data(stream_data_t** head, qarel_threads_mutex_t* mutex,
                                                      QarelProEyeTracker* tracker, stream_function_t function,
                                                      subscription_function_t subscribe,
                                                      subscription_function_t unsubscribe,
                                                      subscription_release_t release, void* user_data,
                                                      stream_meta_data_t* meta) {
    // On invalid arguments the meta data is still released, under the mutex as unref_locked
    // requires, which keeps the ownership rule even on this path.
    if (tracker == nullptr || function == nullptr || head == nullptr) {
        qarel_threads_mutex_lock(mutex);
        discard_meta(meta);
        qarel_threads_mutex_unlock(mutex);
        return QAREL_PRO_STATUS_INVALID_PARAMETER;
    }
    qarel_threads_mutex_lock(mutex);
    int created = stream_data_add(head, tracker, function, user_data, meta);
    QarelProStatus status = QAREL_PRO_STATUS_OK;
    // stream_data_add returns -1 when nothing could be stored, 0 when nothing more is needed (the
    // tracker already had an entry, or the function was a duplicate), and a new id when the device
    // subscription must start under that id.
    if (created < 0) {
        status = QAREL_PRO_STATUS_FATAL_ERROR;
    } else if (created > 0) {
        // Under the mutex, so a remove of the same tracker cannot queue its
        // unsubscribe ahead of this subscribe.
        status = subscription_add(tracker, subscribe, unsubscribe, release, created);
    }
    qarel_threads_mutex_unlock(mutex);
    return status;
}

QarelProStatus stream_subscription_remove(stream_data_t** head, qarel_threads_mutex_t* mutex,
                                          QarelProEyeTracker* tracker, stream_function_t function,
                                          subscription_function_t unsubscribe) {
    // Invalid arguments return before the registry is locked or changed.
    if (tracker == nullptr || function == nullptr || head == nullptr || unsubscribe == nullptr) {
        return QAREL_PRO_STATUS_INVALID_PARAMETER;
    }
    qarel_threads_mutex_lock(mutex);
    QarelProStatus status = QAREL_PRO_STATUS_OK;
    // The device is unsubscribed only when the tracker has no entry left, including when it never
    // had one.
    if (stream_data_remove_callback(head, tracker, function)) status = subscription_remove(tracker, unsubscribe);
    qarel_threads_mutex_unlock(mutex);
    return status;
}

// Frees the whole entry for the id, whatever subscribers it still has, and ends every walk on it.
// No device unsubscribe is sent, and an unknown id does nothing.
void stream_data_remove(stream_data_t** head, qarel_threads_mutex_t* mutex, int callback_id) {
    if (head == nullptr) return;
    qarel_threads_mutex_lock(mutex);
    if (stream_data_t* entry = find_by_id(*head, callback_id)) free_entry(head, entry);
    qarel_threads_mutex_unlock(mutex);
}

// The cursor belongs to the caller and is linked into the entry so that removals can move it on or
// end it. It must stay alive until a get returns false or stream_cursor_end is called. With an
// unknown id the cursor is neither set nor linked.
bool stream_get_first_callback_with_meta(stream_data_t** head, qarel_threads_mutex_t* mutex, int callback_id,
                                         stream_cursor_t* cursor, stream_function_t* function, void** user_data,
                                         stream_meta_data_t** meta) {
    if (head == nullptr || cursor == nullptr) return false;
    qarel_threads_mutex_lock(mutex);
    bool found = false;
    if (stream_data_t* entry = find_by_id(*head, callback_id)) {
        cursor->entry = entry;
        cursor->node = entry->callbacks;
        cursor->next = entry->cursors;
        entry->cursors = cursor;
        // If the entry has no subscribers, yield unlinks the cursor straight away and returns
        // false.
        found = yield(cursor, function, user_data, meta);
    }
    qarel_threads_mutex_unlock(mutex);
    return found;
}

// No head is needed here because the cursor carries its entry, or null once the entry has been
// freed.
bool stream_get_next_callback_with_meta(qarel_threads_mutex_t* mutex, stream_cursor_t* cursor,
                                        stream_function_t* function, void** user_data, stream_meta_data_t** meta) {
    if (cursor == nullptr) return false;
    qarel_threads_mutex_lock(mutex);
    bool found = yield(cursor, function, user_data, meta);
    qarel_threads_mutex_unlock(mutex);
    return found;
}

bool stream_get_first_callback(stream_data_t** head, qarel_threads_mutex_t* mutex, int callback_id,
                               stream_cursor_t* cursor, stream_function_t* function, void** user_data) {
    return stream_get_first_callback_with_meta(head, mutex, callback_id, cursor, function, user_data, nullptr);
}

bool stream_get_next_callback(qarel_threads_mutex_t* mutex, stream_cursor_t* cursor, stream_function_t* function,
                              void** user_data) {
    return stream_get_next_callback_with_meta(mutex, cursor, function, user_data, nullptr);
}

// Ends a walk early. A cursor that has already ended, with entry null, is left as it is.
void stream_cursor_end(qarel_threads_mutex_t* mutex, stream_cursor_t* cursor) {
    if (cursor == nullptr) return;
    qarel_threads_mutex_lock(mutex);
    if (cursor->entry != nullptr) unlink_cursor(cursor->entry, cursor);
    qarel_threads_mutex_unlock(mutex);
}

// ref_count is a plain int also changed by registry operations, so it is only touched under the
// same mutex.
void stream_ref_meta_data(stream_meta_data_t* meta, qarel_threads_mutex_t* mutex) {
    if (meta == nullptr) return;
    qarel_threads_mutex_lock(mutex);
    meta->ref_count++;
    qarel_threads_mutex_unlock(mutex);
}

void stream_unref_meta_data(stream_meta_data_t* meta, qarel_threads_mutex_t* mutex) {
    if (meta == nullptr) return;
    qarel_threads_mutex_lock(mutex);
    unref_locked(meta);
    qarel_threads_mutex_unlock(mutex);
}

// Returns nullptr for an unknown id, for example once stream_data_remove has freed the entry.
QarelProEyeTracker* stream_get_callback_eyetracker(stream_data_t** head, qarel_threads_mutex_t* mutex,
                                                   int callback_id) {
    if (head == nullptr) return nullptr;
    qarel_threads_mutex_lock(mutex);
    stream_data_t* entry = find_by_id(*head, callback_id);
    QarelProEyeTracker* tracker = entry != nullptr ? entry->tracker : nullptr;
    qarel_threads_mutex_unlock(mutex);
    return tracker;
}

// Returns the user_data of the node with this function. nullptr means not found, which looks the
// same as a subscriber registered with null user_data.
void* stream_get_user_data(stream_data_t** head, qarel_threads_mutex_t* mutex, QarelProEyeTracker* tracker,
                           stream_function_t function) {
    if (head == nullptr) return nullptr;
    void* user_data = nullptr;
    qarel_threads_mutex_lock(mutex);
    if (stream_data_t* entry = find_by_tracker(*head, tracker)) {
        for (stream_callback_t* node = entry->callbacks; node != nullptr; node = node->next) {
            if (node->function == function) {
                user_data = node->user_data;
                break;
            }
        }
    }
    qarel_threads_mutex_unlock(mutex);
    return user_data;
}

// Returns -1 when the tracker has no entry; real ids start at 1, so -1 never collides with one.
int stream_get_callback_id(stream_data_t** head, qarel_threads_mutex_t* mutex, QarelProEyeTracker* tracker) {
    if (head == nullptr) return -1;
    qarel_threads_mutex_lock(mutex);
    stream_data_t* entry = find_by_tracker(*head, tracker);
    int id = entry != nullptr ? entry->callback_id : -1;
    qarel_threads_mutex_unlock(mutex);
    return id;
}

// Having an entry means having at least one subscriber: an entry is only created together with its
// first node, and it is freed when its last node goes.
bool stream_eyetracker_has_callbacks(stream_data_t** head, qarel_threads_mutex_t* mutex, QarelProEyeTracker* tracker) {
    return stream_get_callback_id(head, mutex, tracker) != -1;
}
