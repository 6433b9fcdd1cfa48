// transport_wait over signals, clients and servers, the wake-up signal, and
// the names of transport results.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "transport_fixtures.h"

namespace {

// Bytes waiting in a signal's pipe: 0 lowered, 1 raised.
int pipe_bytes(const transport_signal_t* signal) {
    // FIONREAD counts the unread bytes without taking any, so checking the pipe does not lower the
    // signal it measures.
    int bytes = -1;
    ioctl(signal->read_fd, FIONREAD, &bytes);
    return bytes;
}

// transport_wait takes microseconds, so the fixtures' millisecond allowance is multiplied by 1000;
// for example, a GENEROUS_MS of 5000 would give 5,000,000.
constexpr uint64_t LONG_US = 1000ull * GENEROUS_MS;

// Holds the storage a signal is created in, and destroys the signal when the block leaves scope.
// Copying is deleted because the signal pointer points into this block's own memory: a copy would
// point at the original's bytes, and both would destroy the same signal.
struct signal_block {
    alignas(16) unsigned char memory[TRANSPORT_SIGNAL_MIN_SIZE]{};
    transport_signal_t* signal = nullptr;

    signal_block(const signal_block&) = delete;
    signal_block& operator=(const signal_block&) = delete;
    // A failed creation is only recorded, not fatal, so the test carries on with signal still
    // null.
    signal_block() { EXPECT_EQ(transport_signal_create(&signal, memory, sizeof(memory), silent_log()), 0u); }
    ~signal_block() { transport_signal_destroy(signal); }
};

}  // namespace

// Codes 1 to 6 map to their enum names. Any other value, 0 included, gets a formatted text with
// the value in hex. The 0xdeadbeef row checks that TRANSPORT_ERROR_NAME_SIZE holds a full
// eight-digit value plus the surrounding text.
TEST(TransportErrorName, NamesEveryResult) {
    const std::pair<uint32_t, const char*> table[] = {
        {1, "TRANSPORT_ERROR_INTERNAL"},
        {2, "TRANSPORT_ERROR_TIMED_OUT"},
        {3, "TRANSPORT_ERROR_INVALID_PARAMETER"},
        {4, "TRANSPORT_ERROR_CONNECTION_FAILED"},
        {5, "TRANSPORT_ERROR_BUFFER_TOO_SMALL"},
        {6, "TRANSPORT_ERROR_OPERATION_ABORTED"},
        {0, "Undefined transport error (0x0)."},
        {7, "Undefined transport error (0x7)."},
        {0xdeadbeef, "Undefined transport error (0xdeadbeef)."},
    };
    for (const auto& [value, name] : table) {
        char buffer[TRANSPORT_ERROR_NAME_SIZE];
        // Streaming the value names the failing row in the report.
        EXPECT_STREQ(transport_error_name(static_cast<transport_error_t>(value), buffer, sizeof(buffer)), name)
            << value;
    }
}

TEST(Signal, CreateChecksItsArguments) {
    alignas(16) unsigned char memory[TRANSPORT_SIGNAL_MIN_SIZE];
    // The 0xAA pattern makes any write done before the arguments are checked visible at memory[0].
    memset(memory, 0xAA, sizeof(memory));
    transport_signal_t* signal = nullptr;
    EXPECT_EQ(transport_signal_create(nullptr, memory, sizeof(memory), silent_log()),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_create(&signal, nullptr, sizeof(memory), silent_log()),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_create(&signal, memory, TRANSPORT_SIGNAL_MIN_SIZE - 1, silent_log()),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    // The out-pointer is left null by every refusal, not just the first one.
    EXPECT_EQ(signal, nullptr);
    EXPECT_EQ(memory[0], 0xAA);  // refused before anything was written

    EXPECT_EQ(transport_signal_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_raise(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_reset(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_get_wait_object(nullptr), nullptr);
}

// The signal header sits at the very start of the caller's memory, and its wait object is embedded
// there, with its owner pointing back at the signal.
TEST(Signal, IsItsOwnWaitObjectOverANonBlockingPipe) {
    recording_log log;
    alignas(16) unsigned char memory[TRANSPORT_SIGNAL_MIN_SIZE];
    transport_signal_t* signal = nullptr;
    ASSERT_EQ(transport_signal_create(&signal, memory, sizeof(memory), log.setup("sig")), 0u);
    EXPECT_EQ(static_cast<void*>(signal), static_cast<void*>(memory));
    EXPECT_EQ(static_cast<void*>(transport_signal_get_wait_object(signal)), static_cast<void*>(memory));
    EXPECT_EQ(signal->wait_object.kind, TRANSPORT_WAIT_OBJECT_SIGNAL);
    EXPECT_EQ(signal->wait_object.owner, signal);
    EXPECT_STREQ(signal->logging.source_tag, "sig");
    // Both pipe ends must be non-blocking, so a raise on a full pipe or a drain on an empty one
    // never stalls.
    EXPECT_NE(fcntl(signal->read_fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(signal->write_fd, F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(transport_signal_destroy(signal), TRANSPORT_ERROR_NO_ERROR);
    // Reading the descriptors after destroy is possible because the memory is the test's own stack
    // array; both are set to -1.
    EXPECT_EQ(signal->read_fd, -1);
    EXPECT_EQ(signal->write_fd, -1);
    // Creating and destroying a signal with no faults writes nothing to the log.
    EXPECT_TRUE(log.snapshot().empty());
}

TEST(Signal, RaisedTwiceHoldsOneByte) {
    signal_block s;
    // Resetting a signal that was never raised is still a success, not an error.
    EXPECT_EQ(transport_signal_reset(s.signal), TRANSPORT_ERROR_NO_ERROR);  // already lowered
    EXPECT_EQ(pipe_bytes(s.signal), 0);
    EXPECT_EQ(transport_signal_raise(s.signal), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_signal_raise(s.signal), TRANSPORT_ERROR_NO_ERROR);
    // Two raises leave one byte, so a single read lowers the signal however often it was raised.
    EXPECT_EQ(pipe_bytes(s.signal), 1);
    EXPECT_EQ(transport_signal_reset(s.signal), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(pipe_bytes(s.signal), 0);
}

// A raise of a raised signal costs no system call: with the byte taken out
// behind the signal's back, a second raise leaves the pipe empty. Once
// lowered, the signal is written again.
TEST(Signal, RaisingARaisedSignalLeavesThePipeAlone) {
    signal_block s;
    ASSERT_EQ(transport_signal_raise(s.signal), TRANSPORT_ERROR_NO_ERROR);
    uint8_t byte = 0;
    // Reading straight from read_fd empties the pipe while the signal's own state still says it is
    // raised.
    ASSERT_EQ(read(s.signal->read_fd, &byte, 1), 1);
    EXPECT_EQ(transport_signal_raise(s.signal), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(pipe_bytes(s.signal), 0);
    EXPECT_EQ(transport_signal_reset(s.signal), TRANSPORT_ERROR_NO_ERROR);
    // After a reset, the raise must write a byte again, showing the reset cleared the raised state
    // as well as the pipe.
    EXPECT_EQ(transport_signal_raise(s.signal), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(pipe_bytes(s.signal), 1);
}

// A producer publishes a count and raises per step while a waiter lowers the
// signal through its waits: no raise is lost between a lowering and the
// next wait, so the waiter always sees the last count without a time-out.
TEST(Signal, NoRaiseIsLostAgainstTheWaitsThatLowerIt) {
    signal_block s;
    constexpr int STEPS = 20000;
    std::atomic<int> published{0};
    std::thread producer([&] {
        for (int i = 1; i <= STEPS; ++i) {
            published.store(i, std::memory_order_release);
            // A fatal assertion here only returns from the producer's lambda, not from the test.
            ASSERT_EQ(transport_signal_raise(s.signal), TRANSPORT_ERROR_NO_ERROR);
        }
    });
    transport_wait_object_t* objects[] = {transport_signal_get_wait_object(s.signal)};
    int seen = 0;
    // A wake-up only says the count changed, so the waiter reads the latest value and may skip
    // many steps at once.
    while (seen < STEPS) {
        int index = -1;
        const transport_error_t waited = transport_wait(objects, 1, LONG_US, &index);
        if (waited != TRANSPORT_ERROR_NO_ERROR) {
            // A time-out here means a raise landed between a lowering and the next wait and was
            // swallowed.
            ADD_FAILURE() << "no wake-up after step " << seen << " (" << waited << ")";
            break;
        }
        // The acquire load pairs with the release store at the producer, so the count read is at
        // least the one published before the raise that woke the waiter.
        seen = published.load(std::memory_order_acquire);
    }
    producer.join();
    EXPECT_EQ(seen, STEPS);
}

TEST(Signal, RaisedFromAnotherThreadEndsAWait) {
    signal_block s;
    std::thread raiser([&] {
        // The 20 ms delay gives the main thread time to be blocked inside transport_wait before
        // the raise arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        transport_signal_raise(s.signal);
    });
    transport_wait_object_t* objects[] = {transport_signal_get_wait_object(s.signal)};
    int index = -1;
    EXPECT_EQ(transport_wait(objects, 1, LONG_US, &index),
              TRANSPORT_ERROR_NO_ERROR);
    raiser.join();
    EXPECT_EQ(index, 0);
    // The pipe is empty after the wait: a wait that reports a signal also lowers it.
    EXPECT_EQ(pipe_bytes(s.signal), 0);
}

// A signal, a listening server with two slots, and a client accepted into
// slot 0; every object is addressed by one letter in a case's layout.
struct wait_world {
    signal_block s;
    std::string name = unique_name("wait");
    server_record server;
    client_record client;
    server_events events;
    // Kind 5 is rejected by transport_wait; the constructor gives it a non-null owner, so only the
    // kind is wrong.
    transport_wait_object_t bad_kind{5, 0, nullptr};
    // A valid kind with a null owner, so only the owner check can refuse it.
    transport_wait_object_t no_owner{TRANSPORT_WAIT_OBJECT_CLIENT, 0, nullptr};

    // Waits until the server has processed one connect, so the client is accepted into slot 0
    // before any case runs.
    wait_world() {
        bad_kind.owner = this;
        EXPECT_EQ(server.listen(name, 2), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(client.connect(name), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_TRUE(events.process_until(*server.server(), [&] { return events.connects.size() == 1; }));
    }

    // Each letter of the layout becomes one list entry in order, so list positions match the
    // indexes the cases expect. Any unlisted letter, N by convention, becomes nullptr.
    std::vector<transport_wait_object_t*> objects(const char* layout) {
        std::vector<transport_wait_object_t*> list;
        for (const char* c = layout; *c; ++c) {
            switch (*c) {
                case 'S': list.push_back(transport_signal_get_wait_object(s.signal)); break;
                case 'C': list.push_back(client.wait_object()); break;
                case 'V': list.push_back(server.wait_object()); break;
                case 'K': list.push_back(&bad_kind); break;
                case 'O': list.push_back(&no_owner); break;
                default: list.push_back(nullptr); break;
            }
        }
        return list;
    }
};

struct wait_case {
    const char* name;
    const char* layout;  // S signal, C client, V server, K kind 5, O no owner, N NULL
    int raises;
    // If set, the server sends one byte to slot 0 and the client waits until it has arrived, so
    // the client is ready before the wait under test.
    bool data_for_client;
    bool data_for_server;
    // If false, transport_wait gets nullptr for the index and index must stay -1.
    bool want_index;
    uint64_t timeout_us;
    transport_error_t expected;
    int expected_index;  // -1: left untouched
    int signal_bytes_after;
    // Index expected from a second, zero-timeout wait over the same list, showing what the first
    // wait left ready.
    int next_index;  // -1: no second wait
};
// gtest uses this to print a failing parameter by its case name.
void PrintTo(const wait_case& c, std::ostream* os) { *os << c.name; }

class TransportWait : public testing::TestWithParam<wait_case> {};

TEST_P(TransportWait, ReportsTheFirstReadyObject) {
    const wait_case& c = GetParam();
    wait_world w;
    for (int i = 0; i < c.raises; ++i) ASSERT_EQ(transport_signal_raise(w.s.signal), 0u);
    // Any nonzero number of raises leaves exactly one byte, as the double_raise case relies on.
    EXPECT_EQ(pipe_bytes(w.s.signal), c.raises ? 1 : 0);
    if (c.data_for_client) {
        ASSERT_EQ(w.server.server()->Send(0, "c", 1, GENEROUS_MS), 0u);
        ASSERT_EQ(w.client.client()->WaitForData(GENEROUS_MS, nullptr, nullptr), 0u);
    }
    if (c.data_for_server) {
        ASSERT_EQ(w.client.client()->Send("v", 1, GENEROUS_MS), 0u);
        // Waiting on the server makes sure the client's byte has arrived before the wait under
        // test.
        ASSERT_EQ(w.server.server()->Wait(GENEROUS_MS), 0u);
    }

    auto objects = w.objects(c.layout);
    int index = -1;
    EXPECT_EQ(transport_wait(objects.data(), static_cast<int>(objects.size()), c.timeout_us,
                             c.want_index ? &index : nullptr),
              c.expected);
    // For cases expecting -1, this also checks that a refused or timed-out wait never writes the
    // index.
    EXPECT_EQ(index, c.expected_index);
    EXPECT_EQ(pipe_bytes(w.s.signal), c.signal_bytes_after);
    if (c.next_index >= 0) {
        index = -1;
        EXPECT_EQ(transport_wait(objects.data(), static_cast<int>(objects.size()), 0, &index),
                  TRANSPORT_ERROR_NO_ERROR);
        EXPECT_EQ(index, c.next_index);
    }
}

// raised_signal_first with SC reports the signal at 0 and drains it, then the second wait finds
// the client at 1. client_first with CS reports the client and leaves the signal's byte, so the
// next wait sees the client again. index_null_keeps_signal shows that a wait given no index
// pointer leaves the signal raised, and the next wait reports it at 0. The three invalid layouts
// are refused before any waiting, leaving the raised byte in place.
INSTANTIATE_TEST_SUITE_P(
    Waits, TransportWait,
    testing::Values(
        //       name                        layout raises cdata  vdata  index  timeout  expected                           index bytes next
        wait_case{"raised_signal_first",     "SC",  1,     true,  false, true,  LONG_US, TRANSPORT_ERROR_NO_ERROR,          0,    0,    1},
        wait_case{"client_first",            "CS",  1,     true,  false, true,  LONG_US, TRANSPORT_ERROR_NO_ERROR,          0,    1,    0},
        wait_case{"signal_behind_idle_client", "CS", 1,    false, false, true,  LONG_US, TRANSPORT_ERROR_NO_ERROR,          1,    0,   -1},
        wait_case{"index_null_keeps_signal", "SC",  1,     true,  false, false, LONG_US, TRANSPORT_ERROR_NO_ERROR,         -1,    1,    0},
        wait_case{"server_slot_with_data",   "SCV", 0,     false, true,  true,  LONG_US, TRANSPORT_ERROR_NO_ERROR,          2,    0,    2},
        wait_case{"timeout_zero_polls",      "SCV", 0,     false, false, true,  0,       TRANSPORT_ERROR_TIMED_OUT,        -1,    0,   -1},
        wait_case{"double_raise_one_report", "S",   2,     false, false, true,  LONG_US, TRANSPORT_ERROR_NO_ERROR,          0,    0,   -1},
        wait_case{"bad_kind_before_waiting", "SK",  1,     false, false, true,  LONG_US, TRANSPORT_ERROR_INVALID_PARAMETER, -1,    1,   -1},
        wait_case{"null_element",            "SN",  1,     false, false, true,  LONG_US, TRANSPORT_ERROR_INVALID_PARAMETER, -1,    1,   -1},
        wait_case{"null_owner",              "SO",  1,     false, false, true,  LONG_US, TRANSPORT_ERROR_INVALID_PARAMETER, -1,    1,   -1}),
    [](const testing::TestParamInfo<wait_case>& info) { return std::string(info.param.name); });

TEST(TransportWaitArguments, ArrayAndCount) {
    signal_block s;
    transport_wait_object_t* objects[] = {transport_signal_get_wait_object(s.signal)};
    // A null array is a parameter error, but a count of zero or less is reported as internal.
    EXPECT_EQ(transport_wait(nullptr, 1, 0, nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_wait(objects, 0, 0, nullptr), TRANSPORT_ERROR_INTERNAL);
    EXPECT_EQ(transport_wait(objects, -1, 0, nullptr), TRANSPORT_ERROR_INTERNAL);

    // A destroyed signal has no descriptor left to wait on.
    transport_signal_destroy(s.signal);
    // The destroyed signal's read descriptor is -1, which the wait refuses as internal.
    EXPECT_EQ(transport_wait(objects, 1, 0, nullptr), TRANSPORT_ERROR_INTERNAL);
}

TEST(TransportWaitArguments, DescriptorsBeyondTheListAreRefused) {
    // Sizing the vector at construction builds each non-copyable block in place, and no later
    // growth ever moves them.
    std::vector<signal_block> signals(TRANSPORT_WAIT_LIST_CAPACITY + 1);
    std::vector<transport_wait_object_t*> objects;
    for (auto& s : signals) objects.push_back(transport_signal_get_wait_object(s.signal));
    // Exactly TRANSPORT_WAIT_LIST_CAPACITY lowered signals fit, and a zero timeout simply times
    // out; one more is refused.
    EXPECT_EQ(transport_wait(objects.data(), TRANSPORT_WAIT_LIST_CAPACITY, 0, nullptr),
              TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_EQ(transport_wait(objects.data(), TRANSPORT_WAIT_LIST_CAPACITY + 1, 0, nullptr),
              TRANSPORT_ERROR_INTERNAL);
}

namespace {

// Set once the wait has returned, so the interrupter stops sending SIGUSR2 to a thread that is no
// longer waiting.
std::atomic<bool> stop_interrupting{false};
// Without a handler, SIGUSR2 would end the process; this empty one lets the blocked wait return
// with EINTR instead.
void ignore_interruption(int) {}

}  // namespace

// Callers loop on 2, so an interrupted wait returns at once instead of
// retrying: the signal raised after the interruptions must find the wait
// already over, and stays raised for the next one.
TEST(TransportWaitArguments, InterruptionIsReportedAsTimedOut) {
    signal_block s;
    // Zeroed flags leave out SA_RESTART, so an interrupted wait system call fails instead of being
    // restarted by the kernel.
    struct sigaction action{};
    action.sa_handler = ignore_interruption;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    pthread_t waiter = pthread_self();
    stop_interrupting = false;
    std::thread interrupter([waiter, &s] {
        // Up to 100 interrupts 20 ms apart, about two seconds, then the raise that must arrive
        // after the wait is over.
        for (int i = 0; i < 100 && !stop_interrupting; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!stop_interrupting) pthread_kill(waiter, SIGUSR2);
        }
        transport_signal_raise(s.signal);
    });
    transport_wait_object_t* objects[] = {transport_signal_get_wait_object(s.signal)};
    int index = -1;
    // The timeout is far longer than the first interruption, so TIMED_OUT here comes from the
    // interruption, not from the clock.
    EXPECT_EQ(transport_wait(objects, 1, 6 * LONG_US, &index), TRANSPORT_ERROR_TIMED_OUT);
    stop_interrupting = true;
    interrupter.join();
    EXPECT_EQ(index, -1);
    EXPECT_EQ(pipe_bytes(s.signal), 1);
}

// select could not hold a descriptor of 1024 or more; a Python host easily
// has that many open before it makes its first link.
TEST(ManyDescriptors, WaitsAndConnectsAboveTheSelectLimit) {
    // 1100 open files push every descriptor made afterwards past 1023, since open and socket take
    // the lowest free number.
    constexpr int FILLER = 1100;
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit raised = original;
    // Room is needed for the filler plus the test's own sockets, so the soft limit is raised to
    // the hard one. The test is skipped if even that is too low.
    if (raised.rlim_cur < FILLER + 100) {
        if (raised.rlim_max < FILLER + 100) GTEST_SKIP() << "descriptor limit too low";
        raised.rlim_cur = raised.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise the limit";
    }
    std::vector<int> filler;
    for (int i = 0; i < FILLER; ++i) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_NE(fd, -1);
        filler.push_back(fd);
    }

    {
        signal_block s;
        std::string name = unique_name("many");
        server_record server;
        ASSERT_EQ(server.listen(name, 2), TRANSPORT_ERROR_NO_ERROR);
        client_record client;
        ASSERT_EQ(client.connect(name), TRANSPORT_ERROR_NO_ERROR);
        // The signal was created after the filler, so its pipe lands above the select limit.
        EXPECT_GE(s.signal->read_fd, 1024);

        transport_wait_object_t* objects[] = {transport_signal_get_wait_object(s.signal),
                                              server.wait_object(), client.wait_object()};
        int index = -1;
        EXPECT_EQ(transport_wait(objects, 3, LONG_US, &index), TRANSPORT_ERROR_NO_ERROR);
        // A connection waiting to be accepted makes the listening socket ready, which appears at
        // index 1.
        EXPECT_EQ(index, 1);  // the pending connection

        EXPECT_EQ(client.client()->WaitForConnection(GENEROUS_MS, nullptr, nullptr), 0u);
        server_events events;
        ASSERT_TRUE(events.process_until(*server.server(), [&] { return events.connects.size() == 1; }));
        // The cast reaches the accepted slot's descriptor, to show the server's accept path also
        // works above 1024.
        auto* posix = static_cast<QarelTransport::ServerPosix*>(server.server());
        EXPECT_GE(posix->state.slots[0].fd, 1024);

        EXPECT_EQ(client.client()->Send("up", 2, GENEROUS_MS), 0u);
        ASSERT_TRUE(events.process_until(*server.server(), [&] { return !events.data.empty(); }));
        EXPECT_EQ(events.data[0].second, "up");

        EXPECT_EQ(server.server()->Send(0, "down", 4, GENEROUS_MS), 0u);
        EXPECT_EQ(transport_wait(objects, 3, LONG_US, &index), TRANSPORT_ERROR_NO_ERROR);
        // Only the client has unread data, so index 2 is reported.
        EXPECT_EQ(index, 2);
        char buffer[4];
        // This Read succeeds only if one chunk of exactly four bytes arrives, matching the length
        // of "down".
        EXPECT_EQ(client.client()->Read(buffer, sizeof(buffer)), 0u);
        EXPECT_EQ(memcmp(buffer, "down", 4), 0);

        transport_signal_raise(s.signal);
        EXPECT_EQ(transport_wait(objects, 3, LONG_US, &index), TRANSPORT_ERROR_NO_ERROR);
        // With the signal first in the list, it is reported ahead of anything else that is ready.
        EXPECT_EQ(index, 0);
    }

    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &original);
}
