// Local discovery: the socket-table reader on fixture lines, listed fake
// legacy devices and platform-runtime services, the callback rule inside the
// local part, and the TCP probes of the loopback and direct-link addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "child_process.h"
#include "discovery.h"
#include "fake_prp_service.h"
#include "fake_qtp_device.h"
#include "internal.h"

namespace {

void collect(const char* url, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(url); }

bool has(const std::vector<std::string>& urls, const std::string& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}

struct table_row {
    const char* name;
    std::string table;
    std::vector<std::string> urls;
};

// The fallback where the kernel's socket diagnostics are refused: a line
// counts only when it parses whole, in the kernel's own layout.
TEST(SocketTable, WholeListeningLinesOnly) {
    const std::string head = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    const std::string at = "0000000000000000: 00000002 00000000 ";
    const table_row rows[] = {
        {"listening", head + at + "00010000 0001 01 4242 @QAREL-tracker\n", {"qarel-qtp://tracker"}},
        {"inode padded to five columns", at + "00010000 0001 01   42 @QAREL-padded\n", {"qarel-qtp://padded"}},
        {"not listening", head + at + "00000000 0001 03 4243 @QAREL-tracker\n", {}},
        {"last line without newline", at + "00010000 0001 01 1 @QAREL-a\n" + at + "00010000 0001 01 2 @QAREL-b",
         {"qarel-qtp://a", "qarel-qtp://b"}},
        {"platform-runtime and other sockets",
         head + at + "00010000 0001 01 1 @QARELPRP-svc\n" + at + "00010000 0001 01 2 /run/QAREL-x\n", {}},
        {"the prefix inside the name", at + "00010000 0001 01 1 @x-QAREL-inside\n", {}},
        {"a line cut short", at + "00010000 @QAREL-short\n", {}},
        {"a field too wide", at + "000010000 0001 01 1 @QAREL-wide\n", {}},
        {"a control character in the name", at + "00010000 0001 01 1 @QAREL-a\tb\n", {}},
        {"a name longer than any socket's", at + "00010000 0001 01 1 @QAREL-" + std::string(120, 'n') + "\n", {}},
        // A line longer than any the kernel writes is dropped whole: its
        // tail, read on its own, would look like a line.
        {"the tail of an overlong line", std::string(600, ' ') + at + "00010000 0001 01 1 @QAREL-tail\n", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = row.table;
        FILE* table = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(table, nullptr);
        std::vector<std::string> urls;
        discovery_enumerate_socket_table(table, collect, &urls);
        std::fclose(table);
        EXPECT_EQ(urls, row.urls);
    }
}

struct legacy_device {
    fake_qtp_device device;
    explicit legacy_device(const std::string& name) : device(fake_qtp_device_options{name}) {}
};

TEST(LocalUrls, FakeLegacyDeviceIsListedWithFlag8) {
    legacy_device legacy(fake_qtp_unique_name("disc"));
    ASSERT_TRUE(legacy.device.start());
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    std::vector<std::string> urls;
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(has(urls, legacy.device.url()));
    urls.clear();
    // Flag 1 is not looked at: nothing local, only platform-runtime services.
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 1), QAREL_ERROR_NO_ERROR);
    EXPECT_FALSE(has(urls, legacy.device.url()));
    for (const auto& url : urls) EXPECT_EQ(url.rfind("qarel-prp://", 0), 0u) << url;
}

TEST(LocalUrls, RefusedArguments) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    std::vector<std::string> urls;
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 0), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, nullptr, &urls, 8), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(counted.find("\"QAREL_ERROR_INVALID_PARAMETER\" (00000008) in function "
                           "\"qarel_enumerate_local_device_urls_ex\"")
                  .level,
              QAREL_LOG_LEVEL_ERROR);
    counted.clear();
    EXPECT_EQ(qarel_enumerate_local_device_urls(nullptr, collect, &urls), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(counted.snapshot().empty());
}

// The fake service as a process stands where a service-mode peer would.
TEST(LocalUrls, PlatformRuntimeServiceOfTheSameNameHidesTheLegacyUrl) {
    const std::string name = fake_prp_unique_name("same");
    legacy_device legacy(name);
    ASSERT_TRUE(legacy.device.start());
    child_process service;
    ASSERT_TRUE(service.start(FAKE_PRP_SERVICE_PATH, {"fake-prp-service", "--url", "qarel-prp://" + name}));
    ASSERT_EQ(service.line_with("READY"), "READY");
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    std::vector<std::string> urls;
    EXPECT_EQ(qarel_enumerate_local_device_urls(counted.api, collect, &urls), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(has(urls, "qarel-prp://" + name));
    EXPECT_FALSE(has(urls, "qarel-qtp://" + name));
    service.say("quit");
}

// A local socket of this process bound to an abstract name, closed with the
// test. Any local process can bind such names, listening or not.
struct abstract_socket {
    int fd = -1;
    abstract_socket(int type, const std::string& name, bool listens) {
        fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(name.size(), sizeof address.sun_path) << name;
        std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
        if (listens) {
            EXPECT_EQ(listen(fd, 4), 0);
        }
    }
    ~abstract_socket() { close(fd); }
};

// The socket table writes a name byte for byte, line breaks included: a
// socket that does not even listen can print a listening line of its own
// making after its real one.
std::string forging(const std::string& forged_name) {
    return "x\n0000000000000000: 00000002 00000000 00010000 0001 01 1 @" + forged_name;
}

TEST(LocalUrls, ForgedNamesNeitherListNorHideDevices) {
    const std::string name = fake_qtp_unique_name("genuine");
    legacy_device legacy(name);
    ASSERT_TRUE(legacy.device.start());
    const std::string forged = fake_qtp_unique_name("forged");
    abstract_socket lister(SOCK_DGRAM, forging("QAREL-" + forged), false);
    abstract_socket hider(SOCK_DGRAM, forging("QARELPRP-" + name), false);
    // Listening, but a name no device has: a control character in it.
    abstract_socket tabbed(SOCK_STREAM, "QAREL-" + forged + "\tx", true);
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    std::vector<std::string> urls;
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(has(urls, "qarel-qtp://" + name));
    EXPECT_FALSE(has(urls, "qarel-prp://" + name));
    for (const auto& url : urls) EXPECT_EQ(url.find(forged), std::string::npos) << url;
}

// The twin's name listens, but nothing behind it ever answers: the device
// stays listed under its own URL.
TEST(LocalUrls, ATwinThatNeverAnswersHidesNothing) {
    const std::string name = fake_qtp_unique_name("twin");
    legacy_device legacy(name);
    ASSERT_TRUE(legacy.device.start());
    abstract_socket twin(SOCK_STREAM, "QARELPRP-" + name, true);
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    std::vector<std::string> urls;
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(has(urls, "qarel-qtp://" + name));
}

// The services' names are read once per enumeration, not once per legacy
// device: a service that starts while the devices are handed out hides
// none of them until the next enumeration.
struct starting_twin {
    std::string names[2];
    std::unique_ptr<fake_prp_service> service;
    std::vector<std::string> urls;
};

void start_the_other_twin(const char* url, void* user) {
    auto* t = static_cast<starting_twin*>(user);
    t->urls.push_back(url);
    for (int i = 0; i < 2; ++i) {
        if (t->service == nullptr && url == "qarel-qtp://" + t->names[i]) {
            t->service = std::make_unique<fake_prp_service>(fake_prp_service_options{"qarel-prp://" + t->names[1 - i]});
            EXPECT_TRUE(t->service->start());
        }
    }
}

TEST(LocalUrls, ServiceNamesAreReadOncePerEnumeration) {
    starting_twin t;
    t.names[0] = fake_qtp_unique_name("once");
    t.names[1] = fake_qtp_unique_name("once");
    legacy_device first(t.names[0]);
    legacy_device second(t.names[1]);
    ASSERT_TRUE(first.device.start());
    ASSERT_TRUE(second.device.start());
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, start_the_other_twin, &t, 8), QAREL_ERROR_NO_ERROR);
    ASSERT_NE(t.service, nullptr);
    EXPECT_TRUE(has(t.urls, "qarel-qtp://" + t.names[0]));
    EXPECT_TRUE(has(t.urls, "qarel-qtp://" + t.names[1]));
    // The next enumeration reads the service that started meanwhile.
    std::vector<std::string> urls;
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(has(urls, "qarel-qtp://" + t.names[0]) + has(urls, "qarel-qtp://" + t.names[1]), 1);
    t.service->stop();
}

// Acts only on this test's own URLs: other processes of the machine may
// serve devices of their own meanwhile.
struct calling_receiver {
    qarel_api_t* api;
    std::string legacy_url;
    std::string service_url;
    qarel_error_t legacy_created = QAREL_ERROR_NO_ERROR;
    qarel_error_t service_created = QAREL_ERROR_INTERNAL;
    qarel_error_t destroyed = QAREL_ERROR_NO_ERROR;
    int seen = 0;
};

void create_inside(const char* url, void* user) {
    auto* r = static_cast<calling_receiver*>(user);
    const bool legacy = r->legacy_url == url;
    if (!legacy && r->service_url != url) return;
    ++r->seen;
    qarel_device_t* device = nullptr;
    const qarel_error_t created = qarel_device_create(r->api, url, QAREL_FIELD_OF_USE_INTERACTIVE, &device);
    if (device != nullptr) qarel_device_destroy(device);
    if (legacy) {
        r->legacy_created = created;
        r->destroyed = qarel_api_destroy(r->api);
    } else {
        r->service_created = created;
    }
}

TEST(LocalUrls, CallsFromTheReceiverRefusedInTheLocalPartOnly) {
    legacy_device legacy(fake_qtp_unique_name("rule"));
    ASSERT_TRUE(legacy.device.start());
    const std::string service_name = fake_prp_unique_name("rule");
    fake_prp_service service(fake_prp_service_options{"qarel-prp://" + service_name});
    ASSERT_TRUE(service.start());
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    calling_receiver r{counted.api, legacy.device.url(), "qarel-prp://" + service_name};
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, create_inside, &r, 8), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(r.seen, 2);
    EXPECT_EQ(r.legacy_created, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(r.service_created, QAREL_ERROR_NO_ERROR);
    // Destroying the context from the local part was refused too.
    EXPECT_EQ(r.destroyed, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_NE(counted.find("error \"QAREL_ERROR_CALLBACK_IN_PROGRESS\" (00000010) in function \"qarel_api_destroy\"")
                  .text,
              "");
    EXPECT_EQ(counted.live, 1);
}

// A listening TCP socket at address:4455, or -1 when the port is taken.
int listen_on(const char* address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(4455);
    inet_pton(AF_INET, address, &at.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(TcpProbe, LoopbackListenerIsReported) {
    int fd = listen_on("127.0.0.1");
    if (fd < 0) GTEST_SKIP() << "port 4455 on the loopback address is taken";
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    std::vector<std::string> urls;
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 4), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(has(urls, "qet-tcp://127.0.0.1"));
    // Without the loopback kind nothing is probed. (Whether the port is free
    // once closed is not this test's to say: other processes may take it.)
    urls.clear();
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8), QAREL_ERROR_NO_ERROR);
    EXPECT_FALSE(has(urls, "qet-tcp://127.0.0.1"));
    close(fd);
}

// The direct-link address on the loopback device of a private network
// namespace; exit status 0 passed, 77 no namespace could be made.
int direct_link_in_namespace() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 77;
    auto write_file = [](const char* path, const std::string& text) {
        FILE* f = std::fopen(path, "w");
        if (f == nullptr) return false;
        const bool ok = std::fputs(text.c_str(), f) >= 0;
        return std::fclose(f) == 0 && ok;
    };
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 77;
    ifreq up{};
    std::strcpy(up.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &up) != 0) return 77;
    up.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &up) != 0) return 77;
    ifreq alias{};
    std::strcpy(alias.ifr_name, "lo:1");
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    inet_pton(AF_INET, DISCOVERY_DIRECT_LINK_ADDRESS, &address->sin_addr);
    if (ioctl(s, SIOCSIFADDR, &alias) != 0) return 77;
    close(s);
    const int fd = listen_on(DISCOVERY_DIRECT_LINK_ADDRESS);
    if (fd < 0) return 77;

    const std::string url = std::string("qet-tcp://") + DISCOVERY_DIRECT_LINK_ADDRESS;
    qarel_api_t* api = nullptr;
    if (qarel_api_create(&api, nullptr, nullptr) != QAREL_ERROR_NO_ERROR) return 1;
    std::vector<std::string> with_flag;
    std::vector<std::string> plain;
    if (qarel_enumerate_local_device_urls_ex(api, collect, &with_flag, 2) != QAREL_ERROR_NO_ERROR) return 2;
    if (qarel_enumerate_local_device_urls(api, collect, &plain) != QAREL_ERROR_NO_ERROR) return 3;
    qarel_api_destroy(api);
    close(fd);
    if (!has(with_flag, url)) return 4;
    if (has(plain, url)) return 5;
    return 0;
}

TEST(TcpProbe, DirectLinkOnlyWithFlag2) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(direct_link_in_namespace());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: not reported with flag 2; 5: reported without it";
}

}  // namespace
