// Threads, sticky signals and recursive mutexes over POSIX threads.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "qarel_threads.h"

// joined records a completed join, so neither a second join nor a detach is tried on the finished
// id.
struct qarel_threads_thread_t {
    pthread_t id;
    bool joined;
};

// flag is what makes a signal sticky. It is set and cleared only under mutex, and each wait tests
// it before sleeping.
struct qarel_threads_cond_t {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int flag;
};

struct qarel_threads_mutex_t {
    pthread_mutex_t mutex;
};

namespace {

// Heap record that carries fn and its argument into the new thread, which frees it.
struct thread_start_t {
    qarel_threads_function_t fn;
    void* argument;
};

void* thread_main(void* start_record) {
    // Asynchronous cancellation lets qarel_threads_terminate stop the thread at any instruction,
    // not only at cancellation points.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    auto* start = static_cast<thread_start_t*>(start_record);
    qarel_threads_function_t fn = start->fn;
    void* argument = start->argument;
    delete start;
    return reinterpret_cast<void*>(fn(argument));
}

}  // namespace

qarel_threads_thread_t* qarel_threads_create(qarel_threads_function_t fn, void* argument) {
    if (fn == nullptr) return nullptr;
    auto* thread = new (std::nothrow) qarel_threads_thread_t{};
    auto* start = new (std::nothrow) thread_start_t{fn, argument};
    // When pthread_create fails, the new thread never sees start, so it is freed here. On success,
    // thread_main owns it.
    if (thread == nullptr || start == nullptr || pthread_create(&thread->id, nullptr, thread_main, start) != 0) {
        delete thread;
        delete start;
        return nullptr;
    }
    return thread;
}

void qarel_threads_join(qarel_threads_thread_t* thread) {
    if (thread == nullptr) return;
    if (!thread->joined) pthread_join(thread->id, nullptr);
    thread->joined = true;
}

// After a join the id is gone, so only a thread not joined is detached.
void qarel_threads_release(qarel_threads_thread_t* thread) {
    if (thread == nullptr) return;
    if (!thread->joined) pthread_detach(thread->id);
    delete thread;
}

void qarel_threads_terminate(qarel_threads_thread_t* thread) {
    if (thread == nullptr) return;
    pthread_cancel(thread->id);
}

qarel_threads_cond_t* qarel_threads_cond_create() {
    auto* cond = new (std::nothrow) qarel_threads_cond_t{};
    if (cond == nullptr) return nullptr;
    // Timed waits run on the monotonic clock: a step of the wall clock must
    // neither stall nor cut short a scheduling or connection-check wait.
    pthread_condattr_t attributes;
    bool made = pthread_condattr_init(&attributes) == 0;
    if (made) {
        made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
               pthread_cond_init(&cond->cond, &attributes) == 0;
        // Once init succeeded, the attributes are destroyed whatever the outcome. A failure at any
        // step gives NULL.
        pthread_condattr_destroy(&attributes);
    }
    if (!made) {
        delete cond;
        return nullptr;
    }
    // Made after the condition variable, which is destroyed again if this fails.
    if (pthread_mutex_init(&cond->mutex, nullptr) != 0) {
        pthread_cond_destroy(&cond->cond);
        delete cond;
        return nullptr;
    }
    return cond;
}

void qarel_threads_cond_destroy(qarel_threads_cond_t* cond) {
    if (cond == nullptr) return;
    pthread_cond_destroy(&cond->cond);
    pthread_mutex_destroy(&cond->mutex);
    delete cond;
}

void qarel_threads_cond_signal(qarel_threads_cond_t* cond) {
    if (cond == nullptr) return;
    pthread_mutex_lock(&cond->mutex);
    // Setting the flag under the mutex closes the gap between a waiter's test and its sleep.
    cond->flag = 1;
    pthread_cond_signal(&cond->cond);
    pthread_mutex_unlock(&cond->mutex);
}

bool qarel_threads_cond_is_signaled(qarel_threads_cond_t* cond) {
    if (cond == nullptr) return false;
    pthread_mutex_lock(&cond->mutex);
    bool set = cond->flag != 0;
    // A test consumes the signal; the task worker's stop check relies on this and clears stop when
    // it reads it.
    cond->flag = 0;
    pthread_mutex_unlock(&cond->mutex);
    return set;
}

void qarel_threads_cond_wait_infinite(qarel_threads_cond_t* cond) {
    if (cond == nullptr) return;
    pthread_mutex_lock(&cond->mutex);
    while (cond->flag == 0) pthread_cond_wait(&cond->cond, &cond->mutex);
    cond->flag = 0;
    pthread_mutex_unlock(&cond->mutex);
}

bool qarel_threads_cond_wait(qarel_threads_cond_t* cond, int timeout_ms) {
    if (cond == nullptr) return false;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    // The deadline is on the monotonic clock. With tv_nsec at 900,000,000 and a 250 ms time-out,
    // ns is 1,150,000,000, which gives one more second and 150,000,000 ns. A negative time-out
    // becomes a deadline of now.
    long long ns = until.tv_nsec + static_cast<long long>(timeout_ms < 0 ? 0 : timeout_ms % 1000) * 1'000'000;
    until.tv_sec += (timeout_ms < 0 ? 0 : timeout_ms / 1000) + ns / 1'000'000'000;
    until.tv_nsec = ns % 1'000'000'000;
    pthread_mutex_lock(&cond->mutex);
    while (cond->flag == 0) {
        // Only the time-out ends the loop early; any other return goes round again.
        if (pthread_cond_timedwait(&cond->cond, &cond->mutex, &until) == ETIMEDOUT) break;
    }
    // The flag is read once more, so a signal that lands together with the time-out still counts
    // as signalled.
    bool set = cond->flag != 0;
    cond->flag = 0;
    pthread_mutex_unlock(&cond->mutex);
    return set;
}

qarel_threads_mutex_t* qarel_threads_mutex_create() {
    auto* mutex = new (std::nothrow) qarel_threads_mutex_t{};
    if (mutex == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Recursive, so a thread holding the lock may take it again, as the task contexts do when
    // unlinking.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    int made = pthread_mutex_init(&mutex->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (made != 0) {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

void qarel_threads_mutex_destroy(qarel_threads_mutex_t* mutex) {
    if (mutex == nullptr) return;
    pthread_mutex_destroy(&mutex->mutex);
    delete mutex;
}

void qarel_threads_mutex_lock(qarel_threads_mutex_t* mutex) {
    if (mutex != nullptr) pthread_mutex_lock(&mutex->mutex);
}

void qarel_threads_mutex_unlock(qarel_threads_mutex_t* mutex) {
    if (mutex != nullptr) pthread_mutex_unlock(&mutex->mutex);
}
