// The task record and the scheduling rule of the task contexts, apart from
// the worker so that the rule can be run over a chosen time.
#pragma once

#include <cstdint>

#include "qarel_threads.h"

constexpr uint64_t QAREL_TASKS_WAIT_NONE = UINT64_MAX;

struct qarel_tasks_task_t {
    qarel_threads_cond_t* done;
    qarel_tasks_function_t fn;
    void* user_data;
    int references;
    int period_ms;  // 0: one-shot, or a periodic task removed while it ran
    uint64_t due_ms;
    int running;
    qarel_tasks_task_t* previous;
    qarel_tasks_task_t* next;
};

// The pick, under the context mutex: the first one-shot task, else the first
// due periodic task; wait becomes the time to the nearest due periodic task
// passed over, or QAREL_TASKS_WAIT_NONE. The chosen task gains a reference,
// is marked running and is next due at now plus its period.
qarel_tasks_task_t* qarel_tasks_pick(qarel_tasks_task_t* head, uint64_t now, uint64_t* wait);
