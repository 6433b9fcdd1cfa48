// System interface: a per-component context with fixed pools of mutexes,
// counting events and named threads in one block of memory, plus clocks,
// sleep, random bytes and the online CPU count, built on POSIX threads.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct sif_ctx;
struct sif_thread;

// The result is not used; it exists so that procedures can share a signature
// with their callers' other entry points.
using sif_thread_proc = int (*)(sif_thread* thread, const char* name, void* user_data);

constexpr int SIF_PRIORITY_COUNT = 7;
constexpr uint32_t SIF_PRIORITY_MAX = SIF_PRIORITY_COUNT - 1;
constexpr size_t SIF_THREAD_NAME_SIZE = 32;  // at most 31 characters kept
constexpr size_t SIF_THREAD_OS_NAME_MAX = 15;  // what the kernel keeps of a thread name
constexpr uint32_t SIF_AFFINITY_ANY = 0xFFFFFFFFu;

// Block layout: the header, then the mutex slots, the event slots and the
// thread slots. Callers size their inline blocks from these figures, so they
// are fixed rather than derived from sizeof on whatever platform builds us.
constexpr uint64_t SIF_CONTEXT_HEADER_SIZE = 128;
constexpr uint64_t SIF_MUTEX_SLOT_SIZE = 56;
constexpr uint64_t SIF_EVENT_SLOT_SIZE = 112;
constexpr uint64_t SIF_THREAD_SLOT_SIZE = 72;

// Bytes a context block needs; also the value of its size field.
constexpr uint64_t sif_context_size(int mutexes, int events, int threads) {
    return SIF_CONTEXT_HEADER_SIZE + SIF_MUTEX_SLOT_SIZE * static_cast<uint64_t>(mutexes) +
           SIF_EVENT_SLOT_SIZE * static_cast<uint64_t>(events) +
           SIF_THREAD_SLOT_SIZE * static_cast<uint64_t>(threads);
}

struct sif_mutex {
    sif_ctx* ctx;
    pthread_mutex_t mutex;  // default attributes: not recursive
    int32_t in_use;
};

// A signal adds one to count; a waiter is released once count has reached
// threshold, and every completed, timed-out or polling wait sets count to 0.
// count and threshold are touched only under the event's own mutex.
struct sif_event {
    sif_ctx* ctx;
    pthread_cond_t cond;  // waits measured on CLOCK_MONOTONIC
    pthread_mutex_t mutex;
    int32_t in_use;
    uint32_t threshold;  // never 0 in a live slot
    uint32_t count;
};

struct sif_thread {
    sif_ctx* ctx;
    void* user_data;
    sif_thread_proc proc;
    char name[SIF_THREAD_NAME_SIZE];
    pthread_t thread_id;
    int32_t in_use;
    // Set while one caller waits in sif_thread_join: once that join returns the
    // thread's pthread_t may name a freed descriptor, so nobody else may use it.
    int32_t being_joined;
};

struct sif_ctx {
    pthread_mutex_t lock;  // guards slot ownership in all pools and thread slot contents
    uint64_t size;
    int32_t priorities[SIF_PRIORITY_COUNT];  // SCHED_FIFO priorities, lowest first
    int32_t mutex_count;
    int32_t event_count;
    int32_t thread_count;
    int32_t cpu_count;  // online processors at creation
    int32_t self_allocated;  // 1: the block came from the heap and is freed on destroy
    sif_mutex* mutexes;
    sif_event* events;
    sif_thread* threads;
    uint8_t reserved[8];  // pads the header to the 128 bytes callers budget for
};

#if defined(__x86_64__) && defined(__GLIBC__)
static_assert(sizeof(sif_ctx) == SIF_CONTEXT_HEADER_SIZE);
static_assert(sizeof(sif_mutex) == SIF_MUTEX_SLOT_SIZE);
static_assert(sizeof(sif_event) == SIF_EVENT_SLOT_SIZE);
static_assert(sizeof(sif_thread) == SIF_THREAD_SLOT_SIZE);
#else
static_assert(sizeof(sif_ctx) <= SIF_CONTEXT_HEADER_SIZE);
static_assert(sizeof(sif_mutex) <= SIF_MUTEX_SLOT_SIZE);
static_assert(sizeof(sif_event) <= SIF_EVENT_SLOT_SIZE);
static_assert(sizeof(sif_thread) <= SIF_THREAD_SLOT_SIZE);
#endif

// Read only during sif_thread_create.
struct sif_thread_attr_t {
    uint32_t stack_size;  // bytes; 0 keeps the system default
    uint32_t priority;  // 0 (lowest) to 6, an index into the context's priority table
    uint32_t affinity_mask;  // bit i for CPU i (0 to 31); SIF_AFFINITY_ANY for none
    int32_t real_time;  // 1 asks for SCHED_FIFO, honoured only for user id 0
};

// A caller block must be aligned for sif_ctx and hold at least
// sif_context_size(mutexes, events, threads) bytes; NULL takes the block from
// the heap. Returns NULL on any failure.
sif_ctx* sif_context_create(int mutexes, int events, int threads, void* memory, size_t memory_size);
// Destroys the mutexes and events still in use; threads are neither joined
// nor cancelled, so join them first.
int sif_context_destroy(sif_ctx* ctx);
size_t sif_context_get_size(const sif_ctx* ctx);
int sif_get_cpu_count(const sif_ctx* ctx);

sif_mutex* sif_mutex_create(sif_ctx* ctx);
int sif_mutex_destroy(sif_mutex* mutex);
int sif_mutex_lock(sif_mutex* mutex);
int sif_mutex_unlock(sif_mutex* mutex);
// 1 when taken, 0 when busy.
int sif_mutex_try_lock(sif_mutex* mutex);
sif_ctx* sif_mutex_get_context(const sif_mutex* mutex);

// threshold 0 gives NULL without taking a slot.
sif_event* sif_event_create(sif_ctx* ctx, int threshold);
int sif_event_destroy(sif_event* event);
int sif_simp_event_signal(sif_event* event);
int sif_simp_event_wait(sif_event* event, int reset);
// 0 when the count reached the threshold, -1 on time-out; a time-out of 0 polls.
int sif_simp_event_timedwait(sif_event* event, int reset, uint32_t timeout_us);
// The adv operations are the parts of the simp ones, for a caller that holds
// the event's mutex across several steps.
int sif_adv_event_lock(sif_event* event);
int sif_adv_event_unlock(sif_event* event, int signal);
void sif_adv_event_wait(sif_event* event, int reset);
int sif_adv_event_timedwait(sif_event* event, int reset, uint32_t timeout_us);
sif_ctx* sif_event_get_context(const sif_event* event);

// The thread starts with SIGTERM, SIGINT and SIGQUIT blocked. Once the thread
// exists the slot is returned and stays reserved until sif_thread_join.
sif_thread* sif_thread_create(sif_ctx* ctx, sif_thread_proc proc, const sif_thread_attr_t* attr,
                              const char* name, void* user_data);
// Waits for the thread to end and frees its slot. EDEADLK, without waiting,
// when the thread joins itself; EINVAL for a free slot or while another
// caller is already joining it. A failed join leaves the slot reserved.
int sif_thread_join(sif_thread* thread);
// Matches the kept (at most 31-character) name exactly.
sif_thread* sif_thread_get(sif_ctx* ctx, const char* name);
sif_ctx* sif_thread_get_context(const sif_thread* thread);

// Microseconds; 0 when the clock cannot be read. The context is not consulted.
int64_t sif_get_timestamp_us(const sif_ctx* ctx);  // CLOCK_MONOTONIC
int64_t sif_get_date_us(const sif_ctx* ctx);  // CLOCK_REALTIME, since the epoch
int sif_msleep(uint32_t milliseconds);
// The kernel's random bytes (getrandom, else /dev/urandom where the call is
// refused or would wait): 0, or -1 when neither gives them. The context is not consulted.
int sif_get_random_data(const sif_ctx* ctx, void* buffer, int length);
