// POSIX system interface: slot pools in the context block, counting events,
// named threads with scheduling attributes, clocks, sleep and random bytes.
#include "sif_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// Slot ownership in every pool changes only under the context lock; this keeps
// the pattern to one place.
struct context_guard {
    sif_ctx* ctx;
    explicit context_guard(sif_ctx* c) : ctx(c) { pthread_mutex_lock(&ctx->lock); }
    int release() {
        sif_ctx* c = ctx;
        ctx = nullptr;
        return c ? pthread_mutex_unlock(&c->lock) : 0;
    }
    ~context_guard() { release(); }
    context_guard(const context_guard&) = delete;
    context_guard& operator=(const context_guard&) = delete;
};

template <typename Slot>
Slot* first_free(Slot* slots, int count) {
    for (int i = 0; i < count; ++i) {
        if (!slots[i].in_use) return &slots[i];
    }
    return nullptr;
}

// Copies at most dst_size - 1 characters and always terminates.
void copy_bounded(char* dst, size_t dst_size, const char* src) {
    const size_t n = strnlen(src, dst_size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

int64_t clock_us(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void fill_priority_table(int32_t table[SIF_PRIORITY_COUNT]) {
    const int32_t min = sched_get_priority_min(SCHED_FIFO);
    const int32_t max = sched_get_priority_max(SCHED_FIFO);
    const int32_t span = max - min + 1;
    table[0] = min;
    for (int32_t k = 1; k < SIF_PRIORITY_COUNT - 1; ++k) table[k] = min + k * span / 6;
    table[SIF_PRIORITY_COUNT - 1] = max;
}

// Only the low 32 CPUs can be named by the mask; the CPU count limits it
// further, so a bit for an offline or absent CPU selects nothing.
int selectable_cpus(const sif_ctx* ctx) {
    return ctx->cpu_count < 32 ? ctx->cpu_count : 32;
}

bool mask_selects_cpu(const sif_ctx* ctx, uint32_t mask) {
    for (int i = 0; i < selectable_cpus(ctx); ++i) {
        if (mask & (1u << i)) return true;
    }
    return false;
}

// Process-directed termination signals belong to the threads that the
// application set up to handle them, not to our worker threads.
void* thread_entry(void* arg) {
    sif_thread* thread = static_cast<sif_thread*>(arg);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread->proc(thread, thread->name, thread->user_data);
    return nullptr;
}

// Builds the attribute object for a thread created with attributes; on
// failure the object is already released.
int prepare_attributes(const sif_ctx* ctx, const sif_thread_attr_t* attr, pthread_attr_t* pattr,
                       bool* real_time) {
    int rc = pthread_attr_init(pattr);
    if (rc != 0) return rc;
    *real_time = false;
    if (attr->stack_size != 0) rc = pthread_attr_setstacksize(pattr, attr->stack_size);
    if (rc == 0 && attr->affinity_mask != SIF_AFFINITY_ANY) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        for (int i = 0; i < selectable_cpus(ctx); ++i) {
            if (attr->affinity_mask & (1u << i)) CPU_SET(i, &cpus);
        }
        rc = pthread_attr_setaffinity_np(pattr, sizeof(cpus), &cpus);
    }
    if (rc == 0 && attr->real_time == 1 && geteuid() == 0) {
        *real_time = true;
        sched_param param{};
        if (sched_getparam(0, &param) != 0) rc = errno;
        param.sched_priority = ctx->priorities[attr->priority];
        if (rc == 0) rc = pthread_attr_setinheritsched(pattr, PTHREAD_EXPLICIT_SCHED);
        if (rc == 0) rc = pthread_attr_setschedpolicy(pattr, SCHED_FIFO);
        if (rc == 0) rc = pthread_attr_setschedparam(pattr, &param);
    }
    if (rc != 0) pthread_attr_destroy(pattr);
    return rc;
}

}  // namespace

sif_ctx* sif_context_create(int mutexes, int events, int threads, void* memory, size_t memory_size) {
    // A negative count would make the size smaller than the pools it describes.
    if (mutexes < 0 || events < 0 || threads < 0) return nullptr;
    const uint64_t size = sif_context_size(mutexes, events, threads);

    sif_ctx* ctx;
    if (memory) {
        if (memory_size < size) return nullptr;
        if (reinterpret_cast<uintptr_t>(memory) % alignof(sif_ctx) != 0) return nullptr;
        std::memset(memory, 0, size);
        ctx = static_cast<sif_ctx*>(memory);
    } else {
        ctx = static_cast<sif_ctx*>(std::calloc(1, size));
        if (!ctx) return nullptr;
        ctx->self_allocated = 1;
    }

    uint8_t* base = reinterpret_cast<uint8_t*>(ctx);
    ctx->mutexes = reinterpret_cast<sif_mutex*>(base + SIF_CONTEXT_HEADER_SIZE);
    ctx->events = reinterpret_cast<sif_event*>(base + SIF_CONTEXT_HEADER_SIZE +
                                               SIF_MUTEX_SLOT_SIZE * mutexes);
    ctx->threads = reinterpret_cast<sif_thread*>(base + SIF_CONTEXT_HEADER_SIZE +
                                                 SIF_MUTEX_SLOT_SIZE * mutexes +
                                                 SIF_EVENT_SLOT_SIZE * events);
    if (pthread_mutex_init(&ctx->lock, nullptr) != 0) {
        if (ctx->self_allocated) std::free(ctx);
        return nullptr;
    }
    ctx->size = size;
    ctx->mutex_count = mutexes;
    ctx->event_count = events;
    ctx->thread_count = threads;
    ctx->cpu_count = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    fill_priority_table(ctx->priorities);
    return ctx;
}

int sif_context_destroy(sif_ctx* ctx) {
    if (!ctx) return EINVAL;
    for (int i = 0; i < ctx->event_count; ++i) {
        sif_event* event = &ctx->events[i];
        if (!event->in_use) continue;
        pthread_cond_destroy(&event->cond);
        pthread_mutex_destroy(&event->mutex);
    }
    for (int i = 0; i < ctx->mutex_count; ++i) {
        if (ctx->mutexes[i].in_use) pthread_mutex_destroy(&ctx->mutexes[i].mutex);
    }
    const int rc = pthread_mutex_destroy(&ctx->lock);
    if (ctx->self_allocated) std::free(ctx);
    return rc;
}

size_t sif_context_get_size(const sif_ctx* ctx) { return ctx ? ctx->size : 0; }

int sif_get_cpu_count(const sif_ctx* ctx) { return ctx ? ctx->cpu_count : 0; }

sif_mutex* sif_mutex_create(sif_ctx* ctx) {
    if (!ctx) return nullptr;
    context_guard guard(ctx);
    sif_mutex* mutex = first_free(ctx->mutexes, ctx->mutex_count);
    if (!mutex || pthread_mutex_init(&mutex->mutex, nullptr) != 0) return nullptr;
    mutex->ctx = ctx;
    mutex->in_use = 1;
    return mutex;
}

int sif_mutex_destroy(sif_mutex* mutex) {
    if (!mutex || !mutex->ctx) return EINVAL;
    context_guard guard(mutex->ctx);
    pthread_mutex_destroy(&mutex->mutex);
    mutex->in_use = 0;
    return guard.release();
}

int sif_mutex_lock(sif_mutex* mutex) { return mutex ? pthread_mutex_lock(&mutex->mutex) : EINVAL; }

int sif_mutex_unlock(sif_mutex* mutex) { return mutex ? pthread_mutex_unlock(&mutex->mutex) : EINVAL; }

int sif_mutex_try_lock(sif_mutex* mutex) {
    return mutex && pthread_mutex_trylock(&mutex->mutex) == 0 ? 1 : 0;
}

sif_ctx* sif_mutex_get_context(const sif_mutex* mutex) { return mutex ? mutex->ctx : nullptr; }

sif_event* sif_event_create(sif_ctx* ctx, int threshold) {
    if (!ctx || threshold == 0) return nullptr;
    context_guard guard(ctx);
    sif_event* event = first_free(ctx->events, ctx->event_count);
    if (!event) return nullptr;

    // Deadlines are taken from the monotonic clock so that a jump of the wall
    // clock neither stretches nor cuts a bounded wait.
    pthread_condattr_t cattr;
    if (pthread_condattr_init(&cattr) != 0) return nullptr;
    int rc = pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&event->cond, &cattr);
    pthread_condattr_destroy(&cattr);
    if (rc != 0) return nullptr;
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        pthread_cond_destroy(&event->cond);
        return nullptr;
    }
    event->ctx = ctx;
    event->threshold = static_cast<uint32_t>(threshold);
    event->count = 0;
    event->in_use = 1;
    return event;
}

int sif_event_destroy(sif_event* event) {
    if (!event || !event->ctx) return EINVAL;
    pthread_mutex_destroy(&event->mutex);
    pthread_cond_destroy(&event->cond);
    context_guard guard(event->ctx);
    event->in_use = 0;
    event->count = 0;
    return guard.release();
}

int sif_adv_event_lock(sif_event* event) { return event ? pthread_mutex_lock(&event->mutex) : EINVAL; }

int sif_adv_event_unlock(sif_event* event, int signal) {
    if (!event) return EINVAL;
    if (!signal) return pthread_mutex_unlock(&event->mutex);
    const uint32_t count = ++event->count;
    const uint32_t threshold = event->threshold;
    const int rc = pthread_mutex_unlock(&event->mutex);
    // Only the signal that completes the count wakes a waiter; later ones are
    // found by the next wait as a count already at the threshold.
    if (count == threshold) return pthread_cond_signal(&event->cond);
    return rc;
}

void sif_adv_event_wait(sif_event* event, int reset) {
    if (!event) return;
    if (reset) event->count = 0;
    while (event->count < event->threshold) pthread_cond_wait(&event->cond, &event->mutex);
    event->count = 0;
}

int sif_adv_event_timedwait(sif_event* event, int reset, uint32_t timeout_us) {
    if (!event) return -1;
    if (reset) event->count = 0;
    if (timeout_us == 0) {
        const int result = event->count >= event->threshold ? 0 : -1;
        event->count = 0;
        return result;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // an unreadable clock leaves 0: the wait times out
    const int64_t deadline_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec +
                                static_cast<int64_t>(timeout_us) * 1000;
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
    for (;;) {
        if (event->count >= event->threshold) {
            event->count = 0;
            return 0;
        }
        // Any error ends the wait like a time-out: retrying an error that
        // does not go away would spin for ever.
        if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) != 0) {
            event->count = 0;
            return -1;
        }
    }
}

int sif_simp_event_signal(sif_event* event) {
    if (!event) return EINVAL;
    const int rc = sif_adv_event_lock(event);
    if (rc != 0) return rc;
    return sif_adv_event_unlock(event, 1);
}

int sif_simp_event_wait(sif_event* event, int reset) {
    if (!event) return EINVAL;
    const int rc = sif_adv_event_lock(event);
    if (rc != 0) return rc;
    sif_adv_event_wait(event, reset);
    return sif_adv_event_unlock(event, 0);
}

int sif_simp_event_timedwait(sif_event* event, int reset, uint32_t timeout_us) {
    if (!event || sif_adv_event_lock(event) != 0) return -1;
    const int result = sif_adv_event_timedwait(event, reset, timeout_us);
    sif_adv_event_unlock(event, 0);
    return result;
}

sif_ctx* sif_event_get_context(const sif_event* event) { return event ? event->ctx : nullptr; }

sif_thread* sif_thread_create(sif_ctx* ctx, sif_thread_proc proc, const sif_thread_attr_t* attr,
                              const char* name, void* user_data) {
    if (!ctx || !proc || !name) return nullptr;
    if (attr) {
        if (attr->priority > SIF_PRIORITY_MAX) return nullptr;
        if (attr->affinity_mask != SIF_AFFINITY_ANY && !mask_selects_cpu(ctx, attr->affinity_mask))
            return nullptr;
    }

    context_guard guard(ctx);
    sif_thread* thread = first_free(ctx->threads, ctx->thread_count);
    if (!thread) return nullptr;
    // Reserved before the thread exists: once it runs, the slot is its own
    // until joined, whatever happens to the rest of this call.
    thread->ctx = ctx;
    thread->user_data = user_data;
    thread->proc = proc;
    std::memset(thread->name, 0, sizeof(thread->name));
    copy_bounded(thread->name, sizeof(thread->name), name);
    thread->in_use = 1;
    thread->being_joined = 0;

    pthread_t id{};
    int rc;
    bool real_time = false;
    if (!attr) {
        rc = pthread_create(&id, nullptr, thread_entry, thread);
    } else {
        pthread_attr_t pattr;
        rc = prepare_attributes(ctx, attr, &pattr, &real_time);
        if (rc == 0) {
            rc = pthread_create(&id, &pattr, thread_entry, thread);
            pthread_attr_destroy(&pattr);
        }
    }
    if (rc != 0) {
        std::memset(thread, 0, sizeof(*thread));
        return nullptr;
    }
    thread->thread_id = id;

    // The thread may already be running its procedure on the inherited
    // policy; the move is best effort and its failure is not the caller's.
    if (attr && !real_time && attr->priority <= 2) {
        int policy;
        sched_param param{};
        if (pthread_getschedparam(id, &policy, &param) == 0) {
            param.sched_priority = 0;
            pthread_setschedparam(id, SCHED_BATCH, &param);
        }
    }

    // The kernel keeps 15 characters and refuses longer names. A thread that
    // already ended has no name to set, and a name is cosmetic: either way
    // the slot now belongs to a thread that must be joined.
    char os_name[SIF_THREAD_OS_NAME_MAX + 1];
    copy_bounded(os_name, sizeof(os_name), thread->name);
    pthread_setname_np(id, os_name);
    return thread;
}

int sif_thread_join(sif_thread* thread) {
    if (!thread || !thread->ctx) return EINVAL;
    sif_ctx* ctx = thread->ctx;
    pthread_t id;
    {
        context_guard guard(ctx);
        // Joining a free slot would hand pthread_join a stale or null id.
        if (!thread->in_use) return EINVAL;
        id = thread->thread_id;
        // pthread_join on oneself is undefined, not merely refused: answer
        // for it without the call, and leave the slot to the real joiner.
        if (pthread_equal(id, pthread_self())) return EDEADLK;
        if (thread->being_joined) return EINVAL;
        thread->being_joined = 1;
    }
    const int rc = pthread_join(id, nullptr);
    context_guard guard(ctx);
    if (rc != 0) {
        // The thread was not waited for, so it may still run: keep its slot.
        thread->being_joined = 0;
        return rc;
    }
    std::memset(thread, 0, sizeof(*thread));
    return guard.release();
}

sif_thread* sif_thread_get(sif_ctx* ctx, const char* name) {
    if (!ctx || !name) return nullptr;
    context_guard guard(ctx);
    for (int i = 0; i < ctx->thread_count; ++i) {
        sif_thread* thread = &ctx->threads[i];
        if (thread->in_use && std::strcmp(thread->name, name) == 0) return thread;
    }
    return nullptr;
}

sif_ctx* sif_thread_get_context(const sif_thread* thread) { return thread ? thread->ctx : nullptr; }

int64_t sif_get_timestamp_us(const sif_ctx*) { return clock_us(CLOCK_MONOTONIC); }

int64_t sif_get_date_us(const sif_ctx*) { return clock_us(CLOCK_REALTIME); }

int sif_msleep(uint32_t milliseconds) {
    // In 64 bits: a 32-bit microsecond product wraps after about 71 minutes.
    const uint64_t us = static_cast<uint64_t>(milliseconds) * 1000;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return nanosleep(&ts, nullptr);
}

namespace {

// Needs no descriptor and no file: a process out of descriptors, or one in a
// root without /dev, still gets its bytes. False where the call is refused,
// and where it would wait: an older kernel early at boot holds the call until
// its pool is ready, which would stall a time-sync exchange, while
// /dev/urandom answers at once.
bool getrandom_whole(uint8_t* out, size_t length) {
    size_t stored = 0;
    while (stored < length) {
        const ssize_t n = getrandom(out + stored, length - stored, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        stored += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int sif_get_random_data(const sif_ctx*, void* buffer, int length) {
    if (length > 0 && buffer != nullptr && getrandom_whole(static_cast<uint8_t*>(buffer), static_cast<size_t>(length)))
        return 0;
    FILE* f = std::fopen("/dev/urandom", "rbe");  // e: not inherited by a program another thread runs
    if (!f) return -1;
    int result = 0;
    if (length > 0) {
        if (!buffer) {
            result = -1;
        } else {
            uint8_t* out = static_cast<uint8_t*>(buffer);
            size_t stored = 0;
            while (stored < static_cast<size_t>(length)) {
                const size_t n = std::fread(out + stored, 1, static_cast<size_t>(length) - stored, f);
                if (n == 0) {
                    result = -1;
                    break;
                }
                stored += n;
            }
        }
    }
    std::fclose(f);
    return result;
}
