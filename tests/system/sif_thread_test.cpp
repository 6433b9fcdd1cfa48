// Named threads: names kept and given to the system, the signal mask the
// procedure runs with, join and lookup, and the attribute table.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sif_posix.h"

namespace {

// Holds a procedure until the test has looked at the thread from outside.
struct gate {
    // A one-way latch: once opened it stays open, and every later pass returns at once.
    std::mutex m;
    std::condition_variable cv;
    bool is_open = false;
    // The flag is set under the lock before notifying, so a waiter that checks the predicate just
    // before sleeping cannot miss the wakeup.
    void open() {
        std::lock_guard<std::mutex> lock(m);
        is_open = true;
        cv.notify_all();
    }
    // The predicate form of wait guards against spurious wakeups and does not block at all when
    // the gate is already open.
    void pass() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return is_open; });
    }
};

// What a procedure saw of itself, read after the join.
struct observed {
    // Left null, observe records at once without waiting.
    gate* go = nullptr;
    sif_thread* thread = nullptr;
    const char* name_arg = nullptr;
    std::string name;
    void* user_data = nullptr;
    sigset_t mask{};
    int policy = -1;
    int priority = -1;
    cpu_set_t cpus{};
    size_t stack_size = 0;
};

// Waits at the gate first, so the test can inspect the running thread from outside. It then
// records its arguments, its blocked signal mask, its scheduling policy and priority, its CPU
// affinity and its stack size. The test reads these only after the join.
int observe(sif_thread* thread, const char* name, void* user_data) {
    observed* o = static_cast<observed*>(user_data);
    if (o->go) o->go->pass();
    o->thread = thread;
    o->name_arg = name;
    // Both the pointer and a copy are kept: the pointer shows which buffer the procedure was
    // handed, and the copy stays readable after the slot is cleared.
    o->name = name;
    o->user_data = user_data;
    // With a null new set, pthread_sigmask changes nothing and only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &o->mask);
    sched_param param{};
    pthread_getschedparam(pthread_self(), &o->policy, &param);
    o->priority = param.sched_priority;
    sched_getaffinity(0, sizeof(o->cpus), &o->cpus);
    pthread_attr_t attr;
    // If pthread_getattr_np fails, stack_size stays 0.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &o->stack_size);
        pthread_attr_destroy(&attr);
    }
    return 0;
}

int return_at_once(sif_thread*, const char*, void*) { return 0; }

class SifThreadFixture : public testing::Test {
protected:
    void SetUp() override {
        // The context is built in the fixture's own block, passed with its size, so it lives
        // exactly as long as the fixture.
        ctx = sif_context_create(0, 0, 2, block, sizeof(block));
        ASSERT_NE(ctx, nullptr);
    }
    // A failed assertion must not leave a thread behind on a destroyed context.
    void TearDown() override {
        // The gate is opened before joining, so a procedure still held at it can return and the
        // join does not hang.
        go.open();
        for (int i = 0; i < ctx->thread_count; ++i) {
            if (ctx->threads[i].in_use) sif_thread_join(&ctx->threads[i]);
        }
        sif_context_destroy(ctx);
    }
    // True only when every slot is fully cleared: not in use, with no procedure, no context and an
    // empty name. Clearing in_use alone is not enough.
    bool pool_untouched() const {
        for (int i = 0; i < ctx->thread_count; ++i) {
            const sif_thread& t = ctx->threads[i];
            if (t.in_use || t.proc || t.ctx || t.name[0]) return false;
        }
        return true;
    }

    alignas(16) uint8_t block[128 + 2 * 72] = {};
    sif_ctx* ctx = nullptr;
    gate go;
};

// At 40 characters, this name is longer than both the 31 kept in the slot and the 15 given to the
// system.
const char kName40[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

// The system name is 15 characters because a Linux thread name holds at most 16 bytes including
// the terminator.
TEST_F(SifThreadFixture, NameIsKeptTo31AndGivenTo15WithTerminationSignalsBlocked) {
    ASSERT_EQ(std::strlen(kName40), 40u);
    const std::string kept(kName40, 31), os(kName40, 15);
    observed o;
    o.go = &go;
    sif_thread* t = sif_thread_create(ctx, observe, nullptr, kName40, &o);
    // In a fresh pool the first free slot is slot 0.
    ASSERT_EQ(t, &ctx->threads[0]);
    EXPECT_EQ(std::string(t->name), kept);
    EXPECT_EQ(sif_thread_get_context(t), ctx);

    char os_name[32] = {};
    // Read while the procedure is held at the gate, so thread_id still names a live thread.
    ASSERT_EQ(pthread_getname_np(t->thread_id, os_name, sizeof(os_name)), 0);
    EXPECT_EQ(std::string(os_name), os);

    EXPECT_EQ(sif_thread_get(ctx, kept.c_str()), t);
    // Lookup compares against the stored name exactly, so neither the untruncated 40 characters
    // nor the 15-character system name finds the thread.
    EXPECT_EQ(sif_thread_get(ctx, kName40), nullptr);
    EXPECT_EQ(sif_thread_get(ctx, os.c_str()), nullptr);

    go.open();
    EXPECT_EQ(sif_thread_join(t), 0);
    EXPECT_TRUE(pool_untouched()) << "join left the slot filled";
    // After the join has cleared the slot, the same name no longer finds anything.
    EXPECT_EQ(sif_thread_get(ctx, kept.c_str()), nullptr);

    EXPECT_EQ(o.thread, t);
    EXPECT_EQ(o.name_arg, t->name);
    EXPECT_EQ(o.name, kept);
    EXPECT_EQ(o.user_data, &o);
    // The three termination signals are blocked inside the procedure, while SIGUSR1 stays open,
    // which shows the mask is not simply everything blocked.
    EXPECT_EQ(sigismember(&o.mask, SIGTERM), 1);
    EXPECT_EQ(sigismember(&o.mask, SIGINT), 1);
    EXPECT_EQ(sigismember(&o.mask, SIGQUIT), 1);
    EXPECT_EQ(sigismember(&o.mask, SIGUSR1), 0);
}

TEST_F(SifThreadFixture, JoinOfAFreeSlotIsRefused) {
    sif_thread* t = sif_thread_create(ctx, return_at_once, nullptr, "once", nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sif_thread_join(t), 0);
    // The first join freed the slot, so a second join is refused with a nonzero result.
    EXPECT_NE(sif_thread_join(t), 0);
    EXPECT_TRUE(pool_untouched());
}

// A thread that joins itself is answered without pthread_join (undefined on
// oneself) and keeps its slot for the real joiner.
struct self_join {
    int result = 0;
    int32_t in_use_after = 0;
};

int join_itself(sif_thread* thread, const char*, void* user_data) {
    auto* seen = static_cast<self_join*>(user_data);
    // This call runs on the thread being joined, so it must return without waiting for itself.
    seen->result = sif_thread_join(thread);
    seen->in_use_after = thread->in_use;
    return 0;
}

TEST_F(SifThreadFixture, ThreadJoiningItselfGetsEdeadlkAndKeepsItsSlot) {
    self_join seen;
    sif_thread* t = sif_thread_create(ctx, join_itself, nullptr, "self", &seen);
    ASSERT_NE(t, nullptr);
    // The test's own join still succeeds, because the self-join left the slot in use.
    EXPECT_EQ(sif_thread_join(t), 0);
    EXPECT_EQ(seen.result, EDEADLK);
    EXPECT_EQ(seen.in_use_after, 1);
    EXPECT_TRUE(pool_untouched());
}

int wait_at_gate(sif_thread*, const char*, void* user_data) {
    static_cast<gate*>(user_data)->pass();
    return 0;
}

// Reads the being_joined flag under the context's lock, the same mutex the test polls through.
bool being_joined(sif_ctx* ctx, const sif_thread* thread) {
    pthread_mutex_lock(&ctx->lock);
    const bool marked = thread->being_joined != 0;
    pthread_mutex_unlock(&ctx->lock);
    return marked;
}

// Once the first join returns, the thread's id may name a freed descriptor:
// a second joiner is turned away instead of being handed it.
TEST_F(SifThreadFixture, SecondConcurrentJoinerGetsEinval) {
    sif_thread* t = sif_thread_create(ctx, wait_at_gate, nullptr, "joined", &go);
    ASSERT_NE(t, nullptr);
    int first = -1;
    // This join blocks, because the procedure stays at the gate until go is opened.
    std::thread joiner([&] { first = sif_thread_join(t); });
    while (!being_joined(ctx, t)) sched_yield();

    // The first join is still pending at this point, so this second joiner is the one turned away.
    EXPECT_EQ(sif_thread_join(t), EINVAL);
    go.open();
    joiner.join();
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(pool_untouched());
}

// Gives every mask bit at or above cpus. For example, cpus = 4 gives ~0xF = 0xFFFFFFF0. At 32 or
// more it gives 0, which avoids an undefined 32-bit shift, and no bits would be left anyway.
uint32_t high_bits_above(int cpus) { return cpus >= 32 ? 0 : ~((1u << cpus) - 1); }

struct refused_row {
    std::string name;
    sif_ctx* ctx;
    sif_thread_proc proc;
    const sif_thread_attr_t* attr;
    const char* name_arg;
};

TEST_F(SifThreadFixture, RefusedCreatesLeaveThePoolUnchanged) {
    // Fields in order are stack size, priority, affinity mask and the real-time request. Priority
    // 7 lies one past the seven levels 0 to 6.
    const sif_thread_attr_t priority7{0, 7, SIF_AFFINITY_ANY, 0};
    const sif_thread_attr_t mask_zero{0, 3, 0, 0};
    const sif_thread_attr_t mask_offline{0, 3, high_bits_above(sif_get_cpu_count(ctx)), 0};
    // Refused by pthread itself once the slot is taken: the slot must be freed.
    const sif_thread_attr_t stack_too_small{1, 3, SIF_AFFINITY_ANY, 0};
    std::vector<refused_row> rows = {
        {"priority_7", ctx, return_at_once, &priority7, "t"},
        {"mask_zero", ctx, return_at_once, &mask_zero, "t"},
        {"stack_too_small", ctx, return_at_once, &stack_too_small, "t"},
        {"no_context", nullptr, return_at_once, nullptr, "t"},
        {"no_procedure", ctx, nullptr, nullptr, "t"},
        {"no_name", ctx, return_at_once, nullptr, nullptr},
    };
    // Added only when fewer than 32 CPUs are counted, since otherwise no bit lies above them.
    if (mask_offline.affinity_mask != 0) rows.push_back({"mask_above_online_cpus", ctx, return_at_once, &mask_offline, "t"});

    for (const refused_row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sif_thread_create(row.ctx, row.proc, row.attr, row.name_arg, nullptr), nullptr);
        EXPECT_TRUE(pool_untouched());
    }
    // After every refusal, slot 0 is still the first free slot.
    sif_thread* t = sif_thread_create(ctx, return_at_once, nullptr, "after", nullptr);
    EXPECT_EQ(t, &ctx->threads[0]);
    EXPECT_EQ(sif_thread_join(t), 0);
}

// Returns the lowest CPU numbered below both 32 and the online count that this thread may run on,
// or -1 if there is none. The limit of 32 matches the 32-bit affinity masks built from it.
int first_usable_cpu() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (int i = 0; i < 32 && i < online; ++i) {
        if (CPU_ISSET(i, &allowed)) return i;
    }
    return -1;
}

struct accepted_row {
    std::string name;
    sif_thread_attr_t attr;
    int policy;
    size_t stack_size;  // 0: the system default, not checked
    int only_cpu;  // -1: not checked
};

// Without real-time scheduling, the three lowest priorities move the thread
// to batch scheduling and the others keep what the creator has.
TEST_F(SifThreadFixture, AcceptedAttributesShowInsideTheThread) {
    int own_policy;
    sched_param own{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &own_policy, &own), 0);
    const int cpu = first_usable_cpu();
    std::vector<accepted_row> rows;
    for (uint32_t p = 0; p <= 6; ++p) {
        rows.push_back({"priority_" + std::to_string(p), {0, p, SIF_AFFINITY_ANY, 0},
                        p <= 2 ? SCHED_BATCH : own_policy, 0, -1});
    }
    // Well below the usual 8 MiB default, so an ignored stack size shows. The C
    // library may hand out a cached stack up to four times the size asked for.
    rows.push_back({"stack_1MiB", {1u << 20, 3, SIF_AFFINITY_ANY, 0}, own_policy, 1u << 20, -1});
    // A mask with only that CPU's bit set. Priority 4 keeps the creator's policy.
    if (cpu >= 0) rows.push_back({"one_cpu", {0, 4, 1u << cpu, 0}, own_policy, 0, cpu});

    for (const accepted_row& row : rows) {
        SCOPED_TRACE(row.name);
        gate go_row;
        observed o;
        o.go = &go_row;
        // Each row gets its own gate and record. The gate is opened right after create, so the
        // procedure records and returns.
        sif_thread* t = sif_thread_create(ctx, observe, &row.attr, "attr", &o);
        ASSERT_NE(t, nullptr);
        go_row.open();
        ASSERT_EQ(sif_thread_join(t), 0);
        EXPECT_EQ(o.policy, row.policy);
        if (row.policy == SCHED_BATCH) {
            // Under SCHED_BATCH the static priority must be 0.
            EXPECT_EQ(o.priority, 0);
        }
        if (row.stack_size != 0) {
            EXPECT_GE(o.stack_size, row.stack_size);
            EXPECT_LT(o.stack_size, 4 * row.stack_size);
        }
        if (row.only_cpu >= 0) {
            // The thread must be confined to exactly the one requested CPU.
            EXPECT_EQ(CPU_COUNT(&o.cpus), 1);
            EXPECT_TRUE(CPU_ISSET(row.only_cpu, &o.cpus));
        }
    }
}

void* nothing(void*) { return nullptr; }

// Whether this process may start a SCHED_FIFO thread at all.
bool real_time_permitted() {
    // Probes by actually starting a SCHED_FIFO thread at the lowest FIFO priority. It returns
    // false when pthread_create refuses, and joins the probe only when it started.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Without explicit scheduling the new thread would inherit the creator's policy and ignore the
    // FIFO settings.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
    pthread_t probe;
    const bool ok = pthread_create(&probe, &attr, nothing, nullptr) == 0;
    if (ok) pthread_join(probe, nullptr);
    pthread_attr_destroy(&attr);
    return ok;
}

TEST_F(SifThreadFixture, RealTimePrioritiesFollowTheTable) {
    if (geteuid() != 0) GTEST_SKIP() << "real-time threads are asked for only with user id 0";
    if (!real_time_permitted()) GTEST_SKIP() << "the system refuses real-time scheduling";
    // The seven levels spread from 1 to 99, the SCHED_FIFO priority range on Linux. Level 3 lands
    // at 50.
    const int expected[SIF_PRIORITY_COUNT] = {1, 17, 34, 50, 67, 83, 99};
    for (uint32_t p = 0; p <= 6; ++p) {
        SCOPED_TRACE("priority " + std::to_string(p));
        // The last field set to 1 asks for real-time scheduling.
        const sif_thread_attr_t attr{0, p, SIF_AFFINITY_ANY, 1};
        gate go_row;
        observed o;
        o.go = &go_row;
        sif_thread* t = sif_thread_create(ctx, observe, &attr, "rt", &o);
        ASSERT_NE(t, nullptr);
        go_row.open();
        ASSERT_EQ(sif_thread_join(t), 0);
        EXPECT_EQ(o.policy, SCHED_FIFO);
        EXPECT_EQ(o.priority, expected[p]);
    }
}

}  // namespace
