// A mutex-guarded singly linked list with one iteration cursor, the shape of
// every registry of the research SDK.
#include <new>

#include "qarel_threads.h"

namespace {

// One link per added element, carrying the free function given with it, so each element can be
// freed its own way.
struct list_node_t {
    void* element;
    qarel_linked_list_free_t free_fn;
    list_node_t* next;
};

}  // namespace

// head is the most recently added node; cursor is the single position shared by get_first and
// get_next, so only one walk over a list can be in progress at a time, across all threads.
struct qarel_linked_list_t {
    qarel_threads_mutex_t* mutex;
    list_node_t* cursor;
    list_node_t* head;
};

namespace {

// Under the list mutex; the caller frees the node.
list_node_t* unlink_node(qarel_linked_list_t* list, void* element) {
    // Walking the link pointers lets the head and an inner node be unlinked by the same
    // assignment; only the first match is removed, which for an element added twice is the copy
    // added last.
    for (list_node_t** link = &list->head; *link != nullptr; link = &(*link)->next) {
        if ((*link)->element == element) {
            list_node_t* node = *link;
            *link = node->next;
            // Forgetting a removed cursor node means a walk in progress ends at the next get_next
            // instead of following a node that is about to be freed.
            if (list->cursor == node) list->cursor = nullptr;
            return node;
        }
    }
    return nullptr;
}

void remove_element(qarel_linked_list_t* list, void* element, bool free_element) {
    if (list == nullptr) return;
    qarel_threads_mutex_lock(list->mutex);
    list_node_t* node = unlink_node(list, element);
    qarel_threads_mutex_unlock(list->mutex);
    if (node == nullptr) return;
    // The free function runs after the unlock, so it is called without the list lock held; an
    // element not found in the list is left untouched.
    if (free_element && node->free_fn != nullptr) node->free_fn(node->element);
    delete node;
}

}  // namespace

qarel_linked_list_t* qarel_linked_list_create() {
    // Value-initialised, so head and cursor start null and a new list is empty.
    auto* list = new (std::nothrow) qarel_linked_list_t{};
    if (list == nullptr) return nullptr;
    list->mutex = qarel_threads_mutex_create();
    // Without a mutex the list is unusable, so the half-built list is freed and creation fails
    // with null.
    if (list->mutex == nullptr) {
        delete list;
        return nullptr;
    }
    return list;
}

void qarel_linked_list_destroy(qarel_linked_list_t* list) {
    if (list == nullptr) return;
    // No lock is taken here, so no other call may use the list while it is destroyed; every
    // remaining element is freed with its own free function, if it has one.
    list_node_t* node = list->head;
    while (node != nullptr) {
        list_node_t* next = node->next;
        if (node->free_fn != nullptr) node->free_fn(node->element);
        delete node;
        node = next;
    }
    qarel_threads_mutex_destroy(list->mutex);
    delete list;
}

void qarel_linked_list_add(qarel_linked_list_t* list, void* element, qarel_linked_list_free_t free_fn) {
    // A null element is never stored, so a null result from get, get_first or get_next always
    // means nothing was found; a failed allocation drops the element without notice.
    if (list == nullptr || element == nullptr) return;
    auto* node = new (std::nothrow) list_node_t{element, free_fn, nullptr};
    if (node == nullptr) return;
    qarel_threads_mutex_lock(list->mutex);
    // New elements go in front, so get and a walk see the newest element first.
    node->next = list->head;
    list->head = node;
    qarel_threads_mutex_unlock(list->mutex);
}

void* qarel_linked_list_get(qarel_linked_list_t* list, qarel_linked_list_predicate_t predicate,
                            const void* context) {
    if (list == nullptr || predicate == nullptr) return nullptr;
    void* found = nullptr;
    qarel_threads_mutex_lock(list->mutex);
    for (list_node_t* node = list->head; node != nullptr; node = node->next) {
        // The predicate runs under the list lock and the first element, newest first, for which it
        // returns nonzero is the one returned.
        if (predicate(node->element, context) != 0) {
            found = node->element;
            break;
        }
    }
    qarel_threads_mutex_unlock(list->mutex);
    // The element is handed back after the unlock, so it must not be removed and freed by another
    // thread while the caller still uses it.
    return found;
}

void qarel_linked_list_remove(qarel_linked_list_t* list, void* element) { remove_element(list, element, true); }

void qarel_linked_list_remove_dont_free(qarel_linked_list_t* list, void* element) {
    remove_element(list, element, false);
}

int qarel_linked_list_is_empty(qarel_linked_list_t* list) {
    // A null list counts as empty.
    if (list == nullptr) return 1;
    qarel_threads_mutex_lock(list->mutex);
    int empty = list->head == nullptr ? 1 : 0;
    qarel_threads_mutex_unlock(list->mutex);
    return empty;
}

void* qarel_linked_list_get_first(qarel_linked_list_t* list) {
    if (list == nullptr) return nullptr;
    qarel_threads_mutex_lock(list->mutex);
    list->cursor = list->head;
    void* element = list->cursor != nullptr ? list->cursor->element : nullptr;
    qarel_threads_mutex_unlock(list->mutex);
    return element;
}

void* qarel_linked_list_get_next(qarel_linked_list_t* list) {
    if (list == nullptr) return nullptr;
    qarel_threads_mutex_lock(list->mutex);
    // Once the cursor is null it stays null, so get_next keeps returning null until get_first
    // starts a new walk.
    if (list->cursor != nullptr) list->cursor = list->cursor->next;
    void* element = list->cursor != nullptr ? list->cursor->element : nullptr;
    qarel_threads_mutex_unlock(list->mutex);
    return element;
}
