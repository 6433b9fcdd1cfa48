// The process identity the client sends and the scan of the local sockets
// for platform-runtime services.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "child_process.h"
#include "client_fixture.h"
#include "local_listeners.h"
#include "local_sockets.h"
#include "transport.h"

namespace {

using namespace prp_client_platform;

// Checks two platform pieces of the PRP client: how a command line becomes the process name the
// client sends, and which local sockets count as services. The name cases give
// process_name_from_cmdline raw bytes and compare the 32-bit characters and byte size it writes. A
// probe executable reads the name of a real process started under a chosen first argument. The
// scan cases open abstract sockets with chosen names, types and listening states, call
// prp_client_enumerate_devices, and keep only URLs carrying this test's unique name. Two scan
// cases run in a child or a user namespace and report through exit codes, where 77 means skip.
struct name_case {
    const char* name;
    std::string cmdline;
    size_t capacity;
    std::vector<uint32_t> expected;  // characters, without the zero
};

// Widens each byte of ASCII text to one 32-bit character, the form the expected names take.
std::vector<uint32_t> ascii(const std::string& text) { return std::vector<uint32_t>(text.begin(), text.end()); }

// Worked examples: the bytes 0xC3 0xAF give (0x03 << 6) | 0x2F = 0xEF. A capacity of 12 bytes
// holds three 32-bit slots, so "abcdef" keeps "ab" and the zero. 127 characters plus the zero fill
// 512 bytes exactly. A sequence cut short by the end of the argument ends the name before it.
// Decoding stops at the first zero byte. Only the part after the last slash is kept, and a
// trailing slash is ignored.
const name_case kNames[] = {
    {"two_byte_sequence", std::string("/opt/tools/m\xC3\xAFx\0--flag", 20), 512, {'m', 0xEF, 'x'}},
    {"three_byte_sequence", "bin/\xE2\x82\xAC" "1", 512, {0x20AC, '1'}},
    {"four_byte_lead_truncated_to_16_bits", "\xF0\x9F\x98", 512, {0x07D8}},
    {"only_the_first_argument", std::string("tool\0other", 10), 512, ascii("tool")},
    {"no_slash", "plain", 512, ascii("plain")},
    {"long_ascii_cut_to_127", std::string(200, 'a'), 512, ascii(std::string(127, 'a'))},
    {"small_buffer", "abcdef", 12, ascii("ab")},
    {"truncated_two_byte_sequence_ends_the_name", "ab\xC3", 512, ascii("ab")},
    {"truncated_three_byte_sequence_ends_the_name", "ab\xE2\x82", 512, ascii("ab")},
    {"trailing_slash", "/usr/bin/", 512, ascii("bin")},
};

class ProcessName : public testing::TestWithParam<name_case> {};

TEST_P(ProcessName, DecodesTheBaseNameWithinItsBytes) {
    const name_case& c = GetParam();
    // Four words more than the capacity allows are all set to a sentinel, so a write past the
    // reported size shows up in the last check.
    std::vector<uint32_t> name(c.capacity / 4 + 4, 0xDEADBEEF);
    size_t size = 0;
    // The capacity is passed in bytes, not in 32-bit slots.
    ASSERT_TRUE(process_name_from_cmdline(c.cmdline.data(), c.cmdline.size(), name.data(), c.capacity, &size));
    std::vector<uint32_t> expected = c.expected;
    expected.push_back(0);
    // The size counts bytes including the zero: "ab" gives 3 words, which is 12 bytes.
    EXPECT_EQ(size, expected.size() * 4);
    EXPECT_EQ(std::vector<uint32_t>(name.begin(), name.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(name[expected.size()], 0xDEADBEEFu);  // nothing beyond the zero
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessName, testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessName, NoBytesIsNoName) {
    uint32_t name[4] = {7, 7, 7, 7};
    size_t size = 99;
    // With no bytes the call fails and leaves both the size and the buffer as they were, which the
    // sentinels 99 and 7 show.
    EXPECT_FALSE(process_name_from_cmdline("", 0, name, sizeof name, &size));
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(name[0], 7u);
}

TEST(ProcessName, ReadFromTheRunningProcess) {
    struct probe_case {
        std::string argv0;
        std::string expected;
    };
    // The probe prints the name's byte size, the path size, then each character in hex. 'm', 0xEF,
    // 'x' and the zero make four words, 16 bytes. 200 'b's are cut to 127 plus the zero, 512
    // bytes. Only the expected prefix is compared, since the long case goes on to print 128
    // characters.
    const probe_case cases[] = {
        {"/opt/tools/m\xC3\xAFx", "SIZE 16 PATH 0 6d ef 78 0"},
        {"/x/" + std::string(200, 'b'), "SIZE 512 PATH 0"},
    };
    for (const auto& c : cases) {
        child_process probe;
        // A child process is started so the name is read from a real process whose first argument
        // the test chooses.
        ASSERT_TRUE(probe.start(PROCESS_NAME_PROBE_PATH, {c.argv0}));
        std::string line = probe.line_with("SIZE");
        EXPECT_EQ(line.substr(0, c.expected.size()), c.expected);
    }
}

TEST(ProcessIdentity, PidIsThisProcess) { EXPECT_EQ(platform_get_pid(), getpid()); }

// Collects every URL the enumeration reports; found is the callback, and the user pointer is this
// object.
struct scan_result {
    std::vector<std::string> urls;
    static void found(const char* url, void* user) { static_cast<scan_result*>(user)->urls.push_back(url); }
};

bool contains(const std::vector<std::string>& urls, const std::string& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}

// Only listening sockets under the services' prefix are services.
TEST(LocalServiceScan, ReportsListeningServicesOnly) {
    // A unique name lets the test pick out its own sockets among any others listening on the
    // machine.
    const std::string name = fake_prp_unique_name("only");
    // Only this socket is a listening stream socket under the "QARELPRP-" prefix with a name free
    // of control characters; each socket below lacks at least one of these.
    abstract_socket tracker(SOCK_STREAM, "QARELPRP-" + name + "-tracker", true);
    abstract_socket idle(SOCK_STREAM, "QARELPRP-" + name + "-idle", false);
    abstract_socket datagram(SOCK_DGRAM, "QARELPRP-" + name + "-datagram", false);
    abstract_socket legacy(SOCK_STREAM, "QAREL-" + name + "-legacy", true);
    abstract_socket tabbed(SOCK_STREAM, "QARELPRP-" + name + "-a\tb", true);
    scan_result result;
    recording_log log;
    EXPECT_EQ(prp_client_enumerate_devices(log.setup(), scan_result::found, &result), PRP_ERROR_NO_ERROR);
    std::vector<std::string> ours;
    for (const auto& url : result.urls) {
        if (url.find(name) != std::string::npos) ours.push_back(url);
    }
    EXPECT_EQ(ours, std::vector<std::string>{"qarel-prp://" + name + "-tracker"});
    // Skipping the other sockets writes no log line at all.
    EXPECT_TRUE(log.snapshot().empty());
}

// Where the kernel's socket diagnostics are refused, no service is listed,
// and the first enumeration of the process says so at warning level.
TEST(LocalServiceScan, RefusedSocketDiagnosticsListNothingAndSaySoOnce) {
    const std::string name = fake_prp_unique_name("refused");
    abstract_socket tracker(SOCK_STREAM, "QARELPRP-" + name, true);
    // Runs in a child so that refusing socket diagnostics affects only that process. The child
    // reports through its exit status, with 77 when refusing is not possible here.
    const int status = in_child(static_cast<uid_t>(-1), [&] {
        if (!refuse_socket_diagnostics()) return 77;
        recording_log log;
        // Three rounds show the warning is written once per process, not once per enumeration,
        // while each round still succeeds with an empty list.
        for (int round = 0; round < 3; ++round) {
            scan_result result;
            if (prp_client_enumerate_devices(log.setup(), scan_result::found, &result) != PRP_ERROR_NO_ERROR) return 1;
            if (!result.urls.empty()) return 2;
        }
        const auto lines = log.snapshot();
        if (lines.size() != 1 || lines[0].level != LOGGING_LEVEL_WARNING) return 3;
        return lines[0].message == LOCAL_LISTENERS_REFUSED_TEXT ? 0 : 4;
    });
    if (status == 77) GTEST_SKIP() << "cannot refuse netlink sockets here";
    EXPECT_EQ(status, 0) << "2: a service listed; 3, 4: not said once at warning level";
}

// From a user namespace that maps this user as the overflow uid and no one
// else, this user's service is shown as that uid, as every other user's is:
// it is neither listed nor connected to, and the process says why once, at
// warning level, whichever of the two meets it first, not at every
// enumeration. From the namespace the test runs in, the service is listed.
TEST(LocalServiceScan, FromAUserNamespaceMappedAsTheOverflowUidThisUsersServiceIsLeftOutAndSaidOnce) {
    const std::string name = fake_prp_unique_name("overflow");
    abstract_socket service(SOCK_STREAM, "QARELPRP-" + name, true);
    const std::string url = "qarel-prp://" + name;
    scan_result here;
    // The service must first be listed from the test's own namespace, or its later absence would
    // prove nothing.
    ASSERT_EQ(prp_client_enumerate_devices(silent_log(), scan_result::found, &here), PRP_ERROR_NO_ERROR);
    ASSERT_TRUE(contains(here.urls, url));
    const struct {
        const char* name;
        bool connect_first;
    } cases[] = {{"enumerations first", false}, {"a connection first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the body in a new user namespace; its return value becomes the status, and 77 means
        // no namespace could be made.
        const int status = in_user_namespace(user_mapping_t::AS_OVERFLOW, [&] {
            recording_log log;
            const auto warnings = [&] {
                std::vector<std::string> found;
                for (const recorded_log_line& line : log.snapshot())
                    if (line.level == LOGGING_LEVEL_WARNING) found.push_back(line.message);
                return found;
            };
            const std::vector<std::string> once{TRANSPORT_UNMAPPED_REFUSED_OWN_TEXT};
            // Yields true only when creation fails with CONNECTION_FAILED. A fresh memory block
            // and allocator for each attempt keep attempts apart.
            const auto connect = [&] {
                auto memory = std::make_unique<client_memory>();
                counting_allocator allocator;
                prp_client_t* client = nullptr;
                const prp_client_config_t config = client_config(url);
                return prp_client_create(&client, memory.get(), sizeof(client_memory), &config, log.setup(),
                                         allocator.record(), nullptr, nullptr) == PRP_ERROR_ENUM_CONNECTION_FAILED;
            };
            // When the connection comes first, the warning list must already hold exactly the one
            // line before any enumeration runs.
            if (c.connect_first && (!connect() || warnings() != once)) return 1;
            for (int round = 0; round < 3; ++round) {
                scan_result result;
                if (prp_client_enumerate_devices(log.setup(), scan_result::found, &result) != PRP_ERROR_NO_ERROR)
                    return 2;
                if (contains(result.urls, url)) return 3;
                // After every round the warning list is still that single line, so repeated
                // enumerations add nothing.
                if (warnings() != once) return 4;
            }
            if (!c.connect_first && (!connect() || warnings() != once)) return 5;
            return 0;
        });
        if (status == 77) {
            GTEST_SKIP() << "no user namespace for this process: the machine forbids them, or the process runs "
                            "other threads (ThreadSanitizer's)";
        }
        EXPECT_EQ(status, 0) << "1, 5: the connection was made, or not said once; 3: the service was listed; 4: "
                                "not said once";
    }
}

// A name is listed whole, up to the longest a socket can hold, or not at all:
// a line break or another control character in it could make one URL pass
// for two where URLs are written a line each.
TEST(LocalServiceScan, NamesAreListedWholeOrNotAtAll) {
    const std::string name = fake_prp_unique_name("whole");
    // 9 is the length of "QARELPRP-", so the whole socket name comes to 107 bytes.
    const std::string longest = name + std::string(107 - 9 - name.size(), 'x');
    const struct {
        const char* name;
        std::string rest;  // behind "QARELPRP-"
        bool listed;
    } cases[] = {
        {"the longest name", longest, true},
        {"bytes above ASCII", name + "-\xc3\xa9", true},
        {"a line break", name + "-a\nqarel-prp://" + name + "-b", false},
        {"a delete character", name + "-\x7f", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's socket closes at the end of its iteration, so later cases see only their
        // own.
        abstract_socket service(SOCK_STREAM, "QARELPRP-" + c.rest, true);
        scan_result result;
        EXPECT_EQ(prp_client_enumerate_devices(silent_log(), scan_result::found, &result), PRP_ERROR_NO_ERROR);
        std::vector<std::string> ours;
        for (const auto& url : result.urls) {
            if (url.find(name) != std::string::npos) ours.push_back(url);
        }
        // A listed name keeps every byte, including bytes above ASCII; a refused one yields no URL
        // at all rather than a shortened one.
        EXPECT_EQ(ours, c.listed ? std::vector<std::string>{"qarel-prp://" + c.rest} : std::vector<std::string>{});
    }
}

TEST(LocalServiceScan, FindsServicesOfThisAndAnotherProcess) {
    std::string own = fake_prp_unique_name("scan");
    fake_prp_service_options options;
    options.url = "qarel-prp://" + own;
    // Without side channels, the in-process service offers only its main socket.
    options.serve_side_channels = false;
    fake_prp_service service(options);
    ASSERT_TRUE(service.listen());

    std::string other = fake_prp_unique_name("scan-exe");
    child_process exe;
    ASSERT_TRUE(exe.start(FAKE_PRP_SERVICE_PATH, {"fake-prp-service", "--url", "qarel-prp://" + other}));
    // Waits for the child's READY line so its socket is listening before the scan.
    ASSERT_EQ(exe.line_with("READY"), "READY");

    scan_result result;
    EXPECT_EQ(prp_client_enumerate_devices(silent_log(), scan_result::found, &result), PRP_ERROR_NO_ERROR);
    EXPECT_TRUE(contains(result.urls, "qarel-prp://" + own));
    EXPECT_TRUE(contains(result.urls, "qarel-prp://" + other));
    // The side channels are prp-internal:// sockets, not services.
    EXPECT_FALSE(contains(result.urls, "qarel-prp://" + other + "-sub"));
    exe.say("quit");
}

}  // namespace
