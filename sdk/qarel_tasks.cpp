// Task contexts: one worker thread that runs queued one-shot tasks and
// periodic tasks by a fixed rule, with reference-counted task handles.
#include <new>

#include "qarel_tasks_internal.h"
#include "qarel_threads.h"

// Each context owns one worker that runs the tasks linked from head in the order they were added.
// The mutex guards the list and each task's references, running, period_ms and due_ms fields.
struct qarel_tasks_context_t {
    qarel_threads_mutex_t* mutex;  // recursive: unlinking drops a reference under it
    qarel_threads_cond_t* wake;
    // Tested, and thereby cleared, only at the top of the worker's loop. Destroy sets it before
    // wake, so the worker leaves after the pass that wake starts.
    qarel_threads_cond_t* stop;
    qarel_threads_thread_t* worker;
    qarel_tasks_task_t* head;
};

namespace {

// The count drops under the mutex, but the record is freed outside it. A task starts with two
// references and gains one per run, so it outlives whichever of remove, release or the run
// finishes last.
void drop_reference(qarel_tasks_context_t* context, qarel_tasks_task_t* task) {
    qarel_threads_mutex_lock(context->mutex);
    bool last = --task->references == 0;
    qarel_threads_mutex_unlock(context->mutex);
    if (last) {
        qarel_threads_cond_destroy(task->done);
        delete task;
    }
}

// Under the context mutex.
void remove_task(qarel_tasks_context_t* context, qarel_tasks_task_t* task) {
    // A task that is neither linked nor at the head was already unlinked, so a second remove does
    // nothing. A lone task has no neighbours either, which is why the head test is needed.
    if (task->previous == nullptr && task->next == nullptr && context->head != task) return;
    // The worker is inside fn without the mutex. Zeroing the period makes the worker unlink the
    // task itself once the run ends.
    if (task->running != 0) {
        task->period_ms = 0;
        return;
    }
    if (task->previous != nullptr) task->previous->next = task->next;
    if (task->next != nullptr) task->next->previous = task->previous;
    if (context->head == task) context->head = task->next;
    task->previous = nullptr;
    task->next = nullptr;
    qarel_threads_cond_signal(task->done);
    drop_reference(context, task);
}

long exec_thread(void* argument) {
    auto* context = static_cast<qarel_tasks_context_t*>(argument);
    uint64_t wait = QAREL_TASKS_WAIT_NONE;
    while (!qarel_threads_cond_is_signaled(context->stop)) {
        if (wait == QAREL_TASKS_WAIT_NONE) {
            qarel_threads_cond_wait_infinite(context->wake);
        } else {
            qarel_threads_cond_wait(context->wake, wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait));
        }
        // Runs every ready task before sleeping again. When pick returns NULL, wait holds the time
        // to the nearest due periodic task.
        for (;;) {
            qarel_threads_mutex_lock(context->mutex);
            qarel_tasks_task_t* task = qarel_tasks_pick(context->head, get_time_ms(), &wait);
            qarel_threads_mutex_unlock(context->mutex);
            if (task == nullptr) break;
            // Called without the mutex, so other threads may add or remove tasks meanwhile. A
            // removal of this task only zeroes its period, because running is 1.
            task->fn(task->user_data);
            qarel_threads_mutex_lock(context->mutex);
            task->running = 0;
            // A one-shot task, or a periodic one removed during its run, leaves the list here.
            // Clearing running and unlinking happen under one lock, so no pick sees the state
            // between them.
            if (task->period_ms == 0) remove_task(context, task);
            qarel_threads_mutex_unlock(context->mutex);
            drop_reference(context, task);
        }
    }
    return 0;
}

qarel_tasks_task_t* add_task(qarel_tasks_context_t* context, qarel_tasks_function_t fn, void* user_data,
                             int period_ms) {
    if (context == nullptr || fn == nullptr) return nullptr;
    auto* task = new (std::nothrow) qarel_tasks_task_t{};
    if (task == nullptr) return nullptr;
    task->done = qarel_threads_cond_create();
    if (task->done == nullptr) {
        delete task;
        return nullptr;
    }
    task->fn = fn;
    task->user_data = user_data;
    // One reference is for the list and one for the returned handle. Due now, so a periodic task
    // first runs at the worker's next pass.
    task->references = 2;
    task->period_ms = period_ms;
    task->due_ms = get_time_ms();
    qarel_threads_mutex_lock(context->mutex);
    if (context->head == nullptr) {
        context->head = task;
    } else {
        qarel_tasks_task_t* tail = context->head;
        while (tail->next != nullptr) tail = tail->next;
        tail->next = task;
        task->previous = tail;
    }
    qarel_threads_mutex_unlock(context->mutex);
    qarel_threads_cond_signal(context->wake);
    return task;
}

}  // namespace

qarel_tasks_task_t* qarel_tasks_pick(qarel_tasks_task_t* head, uint64_t now, uint64_t* wait) {
    *wait = QAREL_TASKS_WAIT_NONE;
    qarel_tasks_task_t* chosen = nullptr;
    for (qarel_tasks_task_t* task = head; task != nullptr; task = task->next) {
        if (task->period_ms == 0) {
            chosen = task;
            break;
        }
    }
    if (chosen == nullptr) {
        for (qarel_tasks_task_t* task = head; task != nullptr; task = task->next) {
            if (task->due_ms <= now) {
                chosen = task;
                break;
            }
            // Reached only for a task not yet due, so the difference is positive. With now 1000
            // and tasks due at 1040 and then 1010, wait ends at 10.
            if (task->due_ms - now < *wait) *wait = task->due_ms - now;
        }
    }
    if (chosen != nullptr) {
        chosen->references++;
        // The next due time counts from the pick, not from the old due time. A task with period
        // 100, due at 1000 but picked at 1030, is next due at 1130.
        chosen->due_ms = now + static_cast<uint64_t>(chosen->period_ms);
        chosen->running = 1;
    }
    return chosen;
}

// A context without its worker would take tasks that never run, and every
// caller waiting on one would wait for ever: all or nothing.
qarel_tasks_context_t* qarel_tasks_context_create() {
    auto* context = new (std::nothrow) qarel_tasks_context_t{};
    if (context == nullptr) return nullptr;
    context->mutex = qarel_threads_mutex_create();
    context->wake = qarel_threads_cond_create();
    context->stop = qarel_threads_cond_create();
    if (context->mutex != nullptr && context->wake != nullptr && context->stop != nullptr) {
        // worker stays NULL, as value-initialisation left it, unless every primitive was made. One
        // cleanup therefore handles each failure, since the destroy calls ignore NULL.
        context->worker = qarel_threads_create(exec_thread, context);
    }
    if (context->worker == nullptr) {
        qarel_threads_mutex_destroy(context->mutex);
        qarel_threads_cond_destroy(context->wake);
        qarel_threads_cond_destroy(context->stop);
        delete context;
        return nullptr;
    }
    return context;
}

void qarel_tasks_context_destroy(qarel_tasks_context_t* context) {
    if (context == nullptr) return;
    // Stop is set before wake. The woken worker finishes its pass, running any ready task, then
    // sees stop and returns; only then are the mutex and signals it uses destroyed.
    qarel_threads_cond_signal(context->stop);
    qarel_threads_cond_signal(context->wake);
    qarel_threads_join(context->worker);
    qarel_threads_release(context->worker);
    qarel_threads_mutex_destroy(context->mutex);
    qarel_threads_cond_destroy(context->wake);
    qarel_threads_cond_destroy(context->stop);
    delete context;
}

qarel_tasks_task_t* qarel_tasks_task_add(qarel_tasks_context_t* context, qarel_tasks_function_t fn,
                                         void* user_data) {
    return add_task(context, fn, user_data, 0);
}

qarel_tasks_task_t* qarel_tasks_task_add_periodic(qarel_tasks_context_t* context, qarel_tasks_function_t fn,
                                                  void* user_data, int period_ms) {
    return add_task(context, fn, user_data, period_ms);
}

void qarel_tasks_task_remove(qarel_tasks_context_t* context, qarel_tasks_task_t* task) {
    if (context == nullptr || task == nullptr) return;
    qarel_threads_mutex_lock(context->mutex);
    remove_task(context, task);
    qarel_threads_mutex_unlock(context->mutex);
}

void qarel_tasks_task_release(qarel_tasks_context_t* context, qarel_tasks_task_t* task) {
    if (context == nullptr || task == nullptr) return;
    drop_reference(context, task);
}

void qarel_tasks_task_wait(qarel_tasks_task_t* task) {
    if (task == nullptr) return;
    qarel_threads_cond_wait_infinite(task->done);
}
