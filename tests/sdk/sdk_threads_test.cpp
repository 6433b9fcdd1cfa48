// The thread layer: sticky signals, the scheduling rule over a chosen time,
// removal while running, lists and the library loader.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "qarel_pro.h"
#include "qarel_tasks_internal.h"
#include "qarel_threads.h"

namespace {

// One row of the sticky-signal table: how many signals come before a single wait, how many
// milliseconds that wait may last, and what it must return.
struct SignalCase {
    const char* name;
    int signals_before;
    int wait_ms;
    bool expected;
};

TEST(SdkSignal, StickyFlagTable) {
    const SignalCase cases[] = {
        {"signal before wait", 1, 0, true},
        {"two signals, one wait", 2, 0, true},
        {"no signal times out", 0, 20, false},
    };
    // Each row makes its own condition, so a flag left by one row can never satisfy the next row's
    // wait.
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        qarel_threads_cond_t* cond = qarel_threads_cond_create();
        ASSERT_NE(cond, nullptr);
        // The signals are sent while nobody waits; row 1 expects a wait of 0 ms to still return
        // true, and row 2 shows that two signals set one flag rather than a count.
        for (int i = 0; i < c.signals_before; ++i) qarel_threads_cond_signal(cond);
        EXPECT_EQ(qarel_threads_cond_wait(cond, c.wait_ms), c.expected);
        // Whatever the outcome, the flag is cleared: the next test finds nothing.
        EXPECT_FALSE(qarel_threads_cond_is_signaled(cond));
        qarel_threads_cond_destroy(cond);
    }
}

// The worker may signal before or after the main thread starts waiting; only the sticky flag lets
// the infinite wait end in the first case instead of hanging.
TEST(SdkSignal, WaitEndsWhenAnotherThreadSignals) {
    qarel_threads_cond_t* cond = qarel_threads_cond_create();
    qarel_threads_thread_t* thread = qarel_threads_create(
        [](void* argument) -> long {
            qarel_threads_cond_signal(static_cast<qarel_threads_cond_t*>(argument));
            // The thread's return value 7 is not checked here.
            return 7;
        },
        cond);
    ASSERT_NE(thread, nullptr);
    qarel_threads_cond_wait_infinite(cond);
    // The test joins the thread before releasing its handle.
    qarel_threads_join(thread);
    qarel_threads_release(thread);
    // The infinite wait clears the flag just as the timed wait does.
    EXPECT_FALSE(qarel_threads_cond_is_signaled(cond));
    qarel_threads_cond_destroy(cond);
}

// The test passes only by returning: the second lock from the same thread must not block, and each
// lock is matched by one unlock.
TEST(SdkMutex, IsRecursive) {
    qarel_threads_mutex_t* mutex = qarel_threads_mutex_create();
    qarel_threads_mutex_lock(mutex);
    qarel_threads_mutex_lock(mutex);
    qarel_threads_mutex_unlock(mutex);
    qarel_threads_mutex_unlock(mutex);
    qarel_threads_mutex_destroy(mutex);
}

// Each call given a null handle must return without crashing; queries answer as if empty or
// failed. At 79 the function is valid, so the null context alone makes the add return null.
TEST(SdkNullHandles, AreIgnored) {
    qarel_threads_join(nullptr);
    qarel_threads_release(nullptr);
    qarel_threads_cond_signal(nullptr);
    EXPECT_FALSE(qarel_threads_cond_is_signaled(nullptr));
    EXPECT_FALSE(qarel_threads_cond_wait(nullptr, 10));
    qarel_threads_cond_wait_infinite(nullptr);
    qarel_threads_mutex_lock(nullptr);
    qarel_threads_mutex_unlock(nullptr);
    qarel_tasks_context_destroy(nullptr);
    EXPECT_EQ(qarel_tasks_task_add(nullptr, [](void*) {}, nullptr), nullptr);
    qarel_tasks_task_remove(nullptr, nullptr);
    qarel_tasks_task_release(nullptr, nullptr);
    qarel_tasks_task_wait(nullptr);
    qarel_linked_list_add(nullptr, nullptr, nullptr);
    EXPECT_EQ(qarel_linked_list_is_empty(nullptr), 1);
    EXPECT_EQ(qarel_linked_list_get_first(nullptr), nullptr);
    EXPECT_EQ(qarel_lib_function(nullptr, "x"), nullptr);
    qarel_lib_free(nullptr);
}

// A hand-made schedule: tasks in list order, as the context would hold them.
struct Schedule {
    // Tasks are linked through addresses into this vector, so it must not grow after the
    // constructor, and a copied Schedule would still point into the original.
    std::vector<qarel_tasks_task_t> tasks;
    // Each pair is (period_ms, due_ms); the cases below treat period 0 as a one-shot task.
    explicit Schedule(std::vector<std::pair<int, uint64_t>> period_and_due) {
        tasks.resize(period_and_due.size());
        for (size_t i = 0; i < tasks.size(); ++i) {
            tasks[i].period_ms = period_and_due[i].first;
            tasks[i].due_ms = period_and_due[i].second;
            // Starting every task at 2 references lets a case see the pick add one, as 3.
            tasks[i].references = 2;
            if (i > 0) tasks[i].previous = &tasks[i - 1];
            if (i + 1 < tasks.size()) tasks[i].next = &tasks[i + 1];
        }
    }
    // An empty schedule gives a null head, which the pick treats as a list with no tasks.
    qarel_tasks_task_t* head() { return tasks.empty() ? nullptr : &tasks[0]; }
};

TEST(SdkTaskPick, RuleOverExplicitNow) {
    {
        SCOPED_TRACE("a one-shot task goes before an earlier due periodic task");
        Schedule s({{100, 500}, {0, 900}});
        uint64_t wait = 0;
        // At now = 1000, task 0 (periodic, due 500) is overdue, yet the one-shot task 1 (due 900)
        // is the one picked; the pick also takes a reference (2 to 3) and marks it running.
        EXPECT_EQ(qarel_tasks_pick(s.head(), 1000, &wait), &s.tasks[1]);
        EXPECT_EQ(s.tasks[1].references, 3);
        EXPECT_EQ(s.tasks[1].running, 1);
    }
    {
        SCOPED_TRACE("the oldest due periodic task wins; its next due time counts from now");
        Schedule s({{2000, 1500}, {100, 900}, {50, 800}});
        uint64_t wait = 0;
        // The case expects task 1 (period 100, due 900) to be picked, its due time reset to now +
        // period = 1000 + 100 = 1100, and a wait of 500, which is task 0's 1500 minus now.
        EXPECT_EQ(qarel_tasks_pick(s.head(), 1000, &wait), &s.tasks[1]);
        EXPECT_EQ(s.tasks[1].due_ms, 1100u);
        EXPECT_EQ(wait, 500u);
    }
    {
        SCOPED_TRACE("nothing due: wait is the nearest due time");
        Schedule s({{2000, 1700}, {100, 1040}, {50, 1300}});
        uint64_t wait = 0;
        // Nothing is due at 1000; the nearest due time is 1040, so the wait is 1040 - 1000 = 40
        // and no task is marked running.
        EXPECT_EQ(qarel_tasks_pick(s.head(), 1000, &wait), nullptr);
        EXPECT_EQ(wait, 40u);
        EXPECT_EQ(s.tasks[1].running, 0);
    }
    {
        SCOPED_TRACE("no periodic task: no time-out");
        Schedule s({});
        uint64_t wait = 0;
        EXPECT_EQ(qarel_tasks_pick(s.head(), 1000, &wait), nullptr);
        // With no tasks at all the wait is QAREL_TASKS_WAIT_NONE rather than a number of
        // milliseconds.
        EXPECT_EQ(wait, QAREL_TASKS_WAIT_NONE);
    }
}

// The task body signals started when a run begins and can block on release until the test signals
// it; runs is atomic because the task thread increments it while the test thread reads it.
struct Gate {
    qarel_threads_cond_t* started = qarel_threads_cond_create();
    qarel_threads_cond_t* release = qarel_threads_cond_create();
    std::atomic<int> runs{0};
    ~Gate() {
        qarel_threads_cond_destroy(started);
        qarel_threads_cond_destroy(release);
    }
};

// Three one-shot tasks append a, b and c under the log's mutex. Only the last handle is kept, so
// "abc" after waiting on it shows the tasks ran in the order they were added.
TEST(SdkTasks, OneShotTasksRunInOrderAndWaitWorks) {
    qarel_tasks_context_t* context = qarel_tasks_context_create();
    ASSERT_NE(context, nullptr);
    struct Log {
        qarel_threads_mutex_t* mutex = qarel_threads_mutex_create();
        std::string text;
    } log;
    struct Item {
        Log* log;
        char letter;
    } items[] = {{&log, 'a'}, {&log, 'b'}, {&log, 'c'}};
    qarel_tasks_task_t* last = nullptr;
    for (Item& item : items) {
        qarel_tasks_task_t* task = qarel_tasks_task_add(
            context,
            [](void* data) {
                auto* it = static_cast<Item*>(data);
                qarel_threads_mutex_lock(it->log->mutex);
                it->log->text += it->letter;
                qarel_threads_mutex_unlock(it->log->mutex);
            },
            &item);
        ASSERT_NE(task, nullptr);
        // The earlier task's handle is released while it may still be queued or running; the log's
        // final text shows it still ran.
        if (last != nullptr) qarel_tasks_task_release(context, last);
        last = task;
    }
    qarel_tasks_task_wait(last);
    qarel_tasks_task_release(context, last);
    // The mutex is taken before reading because task bodies write the text under it.
    qarel_threads_mutex_lock(log.mutex);
    EXPECT_EQ(log.text, "abc");
    qarel_threads_mutex_unlock(log.mutex);
    qarel_tasks_context_destroy(context);
    qarel_threads_mutex_destroy(log.mutex);
}

TEST(SdkTasks, NullFunctionQueuesNothing) {
    qarel_tasks_context_t* context = qarel_tasks_context_create();
    // A null function is refused by both forms of add, so the context is destroyed with nothing
    // queued.
    EXPECT_EQ(qarel_tasks_task_add(context, nullptr, nullptr), nullptr);
    EXPECT_EQ(qarel_tasks_task_add_periodic(context, nullptr, nullptr, 10), nullptr);
    qarel_tasks_context_destroy(context);
}

// A user at the limit of its processes gets no more threads (root is never
// held to it, so a root run drops to another user first). A context whose
// worker cannot start is no context: a lookup that needs one for its record
// fails at once instead of waiting on a task nobody runs. Exits 0 when so.
[[noreturn]] void look_up_without_threads() {
    alarm(60);  // a wait that never ends fails the test by the signal
    // Each exit code names the step that failed: 2 initialize, 3 leaving root, 4 the process
    // limit, 5 a context that was made anyway, 6 a lookup with the wrong status.
    if (qarel_pro_initialize() != QAREL_PRO_STATUS_OK) _exit(2);
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    // A limit of one process for the user, which this process already uses, is meant to make any
    // new thread fail to start.
    const rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(4);
    if (qarel_tasks_context_create() != nullptr) _exit(5);
    QarelProEyeTracker* tracker = nullptr;
    // The lookup must fail with a fatal error at once; if it waited forever instead, the alarm set
    // above would end the process.
    if (qarel_pro_get_eyetracker("qarel-prp://sdk-no-thread", &tracker) != QAREL_PRO_STATUS_FATAL_ERROR) _exit(6);
    _exit(0);
}

TEST(SdkTasks, NoContextWithoutItsWorker) {
    // The threadsafe style runs the child as a new run of the test binary, rather than a plain
    // fork of a process whose threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts any output, so only the exit code decides.
    EXPECT_EXIT(look_up_without_threads(), ::testing::ExitedWithCode(0), "");
}

TEST(SdkTasks, RemovingARunningPeriodicTaskLetsTheRunFinish) {
    qarel_tasks_context_t* context = qarel_tasks_context_create();
    Gate gate;
    qarel_tasks_task_t* task = qarel_tasks_task_add_periodic(
        context,
        [](void* data) {
            auto* g = static_cast<Gate*>(data);
            g->runs++;
            qarel_threads_cond_signal(g->started);
            qarel_threads_cond_wait_infinite(g->release);
        },
        &gate, 10);
    ASSERT_NE(task, nullptr);
    // The task body blocks on release, so from here the run stays in progress until the test lets
    // it go.
    qarel_threads_cond_wait_infinite(gate.started);
    qarel_tasks_task_remove(context, task);
    // Still running: the removal only ends its period.
    EXPECT_EQ(task->running, 1);
    // Release must come before waiting on the task; otherwise the wait would never end, because
    // the body is still blocked.
    qarel_threads_cond_signal(gate.release);
    qarel_tasks_task_wait(task);
    qarel_tasks_task_remove(context, task);  // already gone: nothing happens
    // One run: with a 10 ms period, the removal ended the task's period even though it was made in
    // the middle of a run.
    EXPECT_EQ(gate.runs.load(), 1);
    qarel_tasks_task_release(context, task);
    qarel_tasks_context_destroy(context);
}

TEST(SdkTasks, PeriodicTaskRunsAgain) {
    qarel_tasks_context_t* context = qarel_tasks_context_create();
    Gate gate;
    qarel_tasks_task_t* task = qarel_tasks_task_add_periodic(
        context,
        [](void* data) {
            auto* g = static_cast<Gate*>(data);
            // Started is signaled only on the third run, so the test's wait ends only after the
            // task has run at least three times.
            if (++g->runs == 3) qarel_threads_cond_signal(g->started);
        },
        &gate, 5);
    qarel_threads_cond_wait_infinite(gate.started);
    qarel_tasks_task_remove(context, task);
    qarel_tasks_task_wait(task);
    qarel_tasks_task_release(context, task);
    // More runs may happen between that signal and the removal, so the count is checked as a lower
    // bound.
    EXPECT_GE(gate.runs.load(), 3);
    qarel_tasks_context_destroy(context);
}

struct Counted {
    // The counter is static and lasts across tests, so the test using it resets it first.
    static inline int freed = 0;
    static void free_fn(void* element) {
        freed++;
        delete static_cast<std::string*>(element);
    }
};

TEST(SdkLinkedList, NewestFirstAndRemoval) {
    Counted::freed = 0;
    qarel_linked_list_t* list = qarel_linked_list_create();
    EXPECT_EQ(qarel_linked_list_is_empty(list), 1);
    auto* a = new std::string("A");
    auto* b = new std::string("B");
    auto* c = new std::string("C");
    qarel_linked_list_add(list, a, Counted::free_fn);
    qarel_linked_list_add(list, b, Counted::free_fn);
    qarel_linked_list_add(list, c, Counted::free_fn);
    // Traversal still gives "CBA" and the final free count is 2, so the null element is neither
    // first in the list nor freed.
    qarel_linked_list_add(list, nullptr, Counted::free_fn);
    std::string order;
    // get_next takes only the list, so the traversal cursor is kept inside the list itself.
    for (void* e = qarel_linked_list_get_first(list); e != nullptr; e = qarel_linked_list_get_next(list)) {
        order += *static_cast<std::string*>(e);
    }
    EXPECT_EQ(order, "CBA");
    // The predicate returns 1 on a match; get returns the first matching element, or null for "D".
    auto is = [](const void* element, const void* context) -> int {
        return *static_cast<const std::string*>(element) == static_cast<const char*>(context) ? 1 : 0;
    };
    EXPECT_EQ(qarel_linked_list_get(list, is, "B"), b);
    EXPECT_EQ(qarel_linked_list_get(list, is, "D"), nullptr);

    std::string absent("A");
    // Removal goes by pointer, not by text: this string reads "A" too but is another object, so
    // nothing is freed.
    qarel_linked_list_remove(list, &absent);
    EXPECT_EQ(Counted::freed, 0);
    qarel_linked_list_remove(list, b);
    EXPECT_EQ(Counted::freed, 1);
    // Unlinks c without calling its free function, so the test deletes it itself.
    qarel_linked_list_remove_dont_free(list, c);
    EXPECT_EQ(Counted::freed, 1);
    delete c;
    EXPECT_EQ(qarel_linked_list_is_empty(list), 0);
    // Only a remains; destroying the list frees it through the callback, which brings the count to
    // 2 (b and a).
    qarel_linked_list_destroy(list);
    EXPECT_EQ(Counted::freed, 2);
}

TEST(SdkLib, LoadsAndBindsSymbols) {
    EXPECT_EQ(qarel_lib_load("/nonexistent/libnothing.so"), nullptr);
    // libm.so.6 is the C math library's shared-object name on glibc systems, which defines cos.
    qarel_lib_t* lib = qarel_lib_load("libm.so.6");
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(qarel_lib_function(lib, "cos"), nullptr);
    EXPECT_EQ(qarel_lib_function(lib, "no_such_symbol_here"), nullptr);
    qarel_lib_free(lib);
}

// The sleep lasts at least as asked on the steady clock and on both of the
// layer's own, which read one monotonic clock.
TEST(SdkTime, MonotonicAndSleep) {
    for (int ms : {1, 20, 50}) {
        SCOPED_TRACE(ms);
        auto steady = std::chrono::steady_clock::now();
        uint64_t before = get_time_ms();
        // The microsecond readings sit between the two millisecond ones, so the millisecond
        // interval covers at least the microsecond one.
        uint64_t before_us = get_time_us();
        sleep_ms(ms);
        uint64_t after_us = get_time_us();
        uint64_t after = get_time_ms();
        EXPECT_GE(std::chrono::steady_clock::now() - steady, std::chrono::milliseconds(ms));
        EXPECT_GE(after_us - before_us, uint64_t(ms) * 1000);
        // One millisecond of slack allows for readings that are cut to whole milliseconds.
        EXPECT_GE(after - before, uint64_t(ms) - 1) << "whole milliseconds of the same clock";
        // Both functions read the same clock, so the earlier microsecond reading, cut to
        // milliseconds, cannot exceed the later millisecond one.
        EXPECT_LE(before_us / 1000, after);
    }
}

}  // namespace
