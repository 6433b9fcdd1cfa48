// The research SDK's thread layer: threads, sticky signals, recursive
// mutexes, task contexts with one worker each, monotonic time, guarded lists
// and the run-time library loader. Every operation ignores a NULL handle.
#pragma once

#include <cstdint>

struct qarel_threads_thread_t;
struct qarel_threads_cond_t;
struct qarel_threads_mutex_t;
struct qarel_tasks_context_t;
struct qarel_tasks_task_t;
struct qarel_linked_list_t;
struct qarel_lib_t;

using qarel_threads_function_t = long (*)(void* argument);
using qarel_tasks_function_t = void (*)(void* user_data);
using qarel_linked_list_free_t = void (*)(void* element);
// Non-zero for a match.
using qarel_linked_list_predicate_t = int (*)(const void* element, const void* context);

qarel_threads_thread_t* qarel_threads_create(qarel_threads_function_t fn, void* argument);
void qarel_threads_join(qarel_threads_thread_t* thread);
void qarel_threads_release(qarel_threads_thread_t* thread);
void qarel_threads_terminate(qarel_threads_thread_t* thread);

// A signal that arrives while nobody waits stays set until the next wait or
// test; any number of signals before that count as one.
qarel_threads_cond_t* qarel_threads_cond_create();
void qarel_threads_cond_destroy(qarel_threads_cond_t* cond);
void qarel_threads_cond_signal(qarel_threads_cond_t* cond);
bool qarel_threads_cond_is_signaled(qarel_threads_cond_t* cond);
void qarel_threads_cond_wait_infinite(qarel_threads_cond_t* cond);
// True when signalled (or already set), false on time-out; the flag is
// cleared in both cases.
bool qarel_threads_cond_wait(qarel_threads_cond_t* cond, int timeout_ms);

// Recursive: the owning thread may lock again and unlocks as often.
qarel_threads_mutex_t* qarel_threads_mutex_create();
void qarel_threads_mutex_destroy(qarel_threads_mutex_t* mutex);
void qarel_threads_mutex_lock(qarel_threads_mutex_t* mutex);
void qarel_threads_mutex_unlock(qarel_threads_mutex_t* mutex);

// One worker per context. One-shot tasks run before periodic ones, in the
// order added; among due periodic tasks the oldest wins. A task handle
// carries the caller's reference: give it back with qarel_tasks_task_release.
// NULL when the context, its mutex, a signal or its worker cannot be made.
qarel_tasks_context_t* qarel_tasks_context_create();
void qarel_tasks_context_destroy(qarel_tasks_context_t* context);
qarel_tasks_task_t* qarel_tasks_task_add(qarel_tasks_context_t* context, qarel_tasks_function_t fn,
                                         void* user_data);
qarel_tasks_task_t* qarel_tasks_task_add_periodic(qarel_tasks_context_t* context, qarel_tasks_function_t fn,
                                                  void* user_data, int period_ms);
// A running task finishes its run first; the worker then unlinks it.
void qarel_tasks_task_remove(qarel_tasks_context_t* context, qarel_tasks_task_t* task);
void qarel_tasks_task_release(qarel_tasks_context_t* context, qarel_tasks_task_t* task);
// Returns once the task has left the schedule. Never from the task's own context.
void qarel_tasks_task_wait(qarel_tasks_task_t* task);

uint64_t get_time_ms();
uint64_t get_time_us();
void sleep_ms(int ms);

// New elements go in front: iteration runs from the newest to the oldest.
// The cursor belongs to the list, so one thread iterates it at a time.
qarel_linked_list_t* qarel_linked_list_create();
void qarel_linked_list_destroy(qarel_linked_list_t* list);
void qarel_linked_list_add(qarel_linked_list_t* list, void* element, qarel_linked_list_free_t free_fn);
void* qarel_linked_list_get(qarel_linked_list_t* list, qarel_linked_list_predicate_t predicate,
                            const void* context);
void qarel_linked_list_remove(qarel_linked_list_t* list, void* element);
void qarel_linked_list_remove_dont_free(qarel_linked_list_t* list, void* element);
int qarel_linked_list_is_empty(qarel_linked_list_t* list);
void* qarel_linked_list_get_first(qarel_linked_list_t* list);
void* qarel_linked_list_get_next(qarel_linked_list_t* list);

// Every symbol is bound at load time.
qarel_lib_t* qarel_lib_load(const char* path);
void* qarel_lib_function(qarel_lib_t* lib, const char* name);
void qarel_lib_free(qarel_lib_t* lib);
