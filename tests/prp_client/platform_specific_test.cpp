// The process identity the client sends and the scan of the local socket
// table for platform-runtime services.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "client_fixture.h"

namespace {

using namespace prp_client_platform;

struct name_case {
    const char* name;
    std::string cmdline;
    size_t capacity;
    std::vector<uint32_t> expected;  // characters, without the zero
};

std::vector<uint32_t> ascii(const std::string& text) { return std::vector<uint32_t>(text.begin(), text.end()); }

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
    std::vector<uint32_t> name(c.capacity / 4 + 4, 0xDEADBEEF);
    size_t size = 0;
    ASSERT_TRUE(process_name_from_cmdline(c.cmdline.data(), c.cmdline.size(), name.data(), c.capacity, &size));
    std::vector<uint32_t> expected = c.expected;
    expected.push_back(0);
    EXPECT_EQ(size, expected.size() * 4);
    EXPECT_EQ(std::vector<uint32_t>(name.begin(), name.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(name[expected.size()], 0xDEADBEEFu);  // nothing beyond the zero
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessName, testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessName, NoBytesIsNoName) {
    uint32_t name[4] = {7, 7, 7, 7};
    size_t size = 99;
    EXPECT_FALSE(process_name_from_cmdline("", 0, name, sizeof name, &size));
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(name[0], 7u);
}

TEST(ProcessName, ReadFromTheRunningProcess) {
    struct probe_case {
        std::string argv0;
        std::string expected;
    };
    const probe_case cases[] = {
        {"/opt/tools/m\xC3\xAFx", "SIZE 16 PATH 0 6d ef 78 0"},
        {"/x/" + std::string(200, 'b'), "SIZE 512 PATH 0"},
    };
    for (const auto& c : cases) {
        child_process probe;
        ASSERT_TRUE(probe.start(PROCESS_NAME_PROBE_PATH, {c.argv0}));
        std::string line = probe.line_with("SIZE");
        EXPECT_EQ(line.substr(0, c.expected.size()), c.expected);
    }
}

TEST(ProcessIdentity, PidIsThisProcess) { EXPECT_EQ(platform_get_pid(), getpid()); }

struct scan_result {
    std::vector<std::string> urls;
    static void found(const char* url, void* user) { static_cast<scan_result*>(user)->urls.push_back(url); }
};

std::string write_table(const std::vector<std::string>& lines) {
    char path[] = "/tmp/prp_unix_table_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    std::ofstream out(path);
    out << "Num       RefCount Protocol Flags    Type St Inode Path\n";
    for (const auto& l : lines) out << l << "\n";
    return path;
}

TEST(LocalServiceScan, ReportsListeningServicesOnly) {
    std::string table = write_table({
        "0000000000000000: 00000002 00000000 00010000 0001 01 1001 @QARELPRP-tracker",
        "0000000000000000: 00000002 00000000 00000000 0001 01 1002 @QARELPRP-idle",
        "0000000000000000: 00000002 00000000 00010000 0001 01 1003 @QAREL-legacy",
        "0000000000000000: 00000003 00000000 00000000 0001 03 1004",
        "0000000000000000: 00000002 00000000 00010000 0005 01 1005 @QARELPRP-second",
    });
    scan_result result;
    recording_log log;
    EXPECT_EQ(enumerate_devices_in(table.c_str(), log.setup(), scan_result::found, &result), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(result.urls, (std::vector<std::string>{"qarel-prp://tracker", "qarel-prp://second"}));
    EXPECT_TRUE(log.snapshot().empty());
    std::remove(table.c_str());
}

// The table is only the fallback where the kernel's socket diagnostics are
// refused: a line counts when it parses whole, and a name that no URL could
// come from (too long for a socket, a control character) is skipped.
TEST(LocalServiceScan, LinesThatDoNotParseWholeAreNoServices) {
    std::string table = write_table({
        "0000000000000000: 00000002 00000000 00010000 0001 01 1001 @QARELPRP-first",
        std::string(255, ' ') + "QARELPRP-" + std::string(245, 'n'),
        "0000000000000000: 00000002 00000000 00010000 0001 01 1002 @QARELPRP-" + std::string(120, 'n'),
        "0000000000000000: 00000002 00010000 0001 01 1003 @QARELPRP-short",
        "0000000000000000: 00000002 00000000 00010000 0001 01 1004 @QARELPRP-a\rb",
        "0000000000000000: 00000002 00000000 00010000 0001 01 1005 @QARELPRP-last",
    });
    scan_result result;
    recording_log log;
    EXPECT_EQ(enumerate_devices_in(table.c_str(), log.setup(), scan_result::found, &result), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(result.urls, (std::vector<std::string>{"qarel-prp://first", "qarel-prp://last"}));
    EXPECT_TRUE(log.snapshot().empty());
    std::remove(table.c_str());
}

// A socket that does not listen, named so that the table would show a
// listening service's line after its own: the kernel's own list of
// listeners does not take it for one.
TEST(LocalServiceScan, AForgedLineIsNoService) {
    const std::string forged = fake_prp_unique_name("forged");
    const std::string name = "x\n0000000000000000: 00000002 00000000 00010000 0001 01 1 @QARELPRP-" + forged;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    scan_result result;
    EXPECT_EQ(prp_client_enumerate_devices(silent_log(), scan_result::found, &result), PRP_ERROR_NO_ERROR);
    for (const auto& url : result.urls) EXPECT_EQ(url.find(forged), std::string::npos) << url;
    close(fd);
}

TEST(LocalServiceScan, MissingTableIsAnEmptyScan) {
    scan_result result;
    EXPECT_EQ(enumerate_devices_in("/nonexistent/unix", silent_log(), scan_result::found, &result),
              PRP_ERROR_NO_ERROR);
    EXPECT_TRUE(result.urls.empty());
}

bool contains(const std::vector<std::string>& urls, const std::string& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}

TEST(LocalServiceScan, FindsServicesOfThisAndAnotherProcess) {
    std::string own = fake_prp_unique_name("scan");
    fake_prp_service_options options;
    options.url = "qarel-prp://" + own;
    options.serve_side_channels = false;
    fake_prp_service service(options);
    ASSERT_TRUE(service.listen());

    std::string other = fake_prp_unique_name("scan-exe");
    child_process exe;
    ASSERT_TRUE(exe.start(FAKE_PRP_SERVICE_PATH, {"fake-prp-service", "--url", "qarel-prp://" + other}));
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
