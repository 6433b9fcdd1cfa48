// Local discovery: listed fake legacy devices and platform-runtime services,
// the listeners of this user and root against silent twins, forged names,
// other users' listeners and refused socket diagnostics, the callback rule
// inside the local part, and the TCP probes of the loopback and direct-link
// addresses.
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
#include "local_listeners.h"
#include "local_sockets.h"
#include "sock_diag_script.h"

namespace {

void collect(const char* url, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(url); }

bool has(const std::vector<std::string>& urls, const std::string& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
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

// Twins of this user that listen and never answer. Whether a service
// serves a legacy device is read off the kernel's list of listeners and
// their owners, without a handshake: the enumeration never connects to a
// twin, so a silent one costs it nothing, and the twin hides its device.
TEST(LocalUrls, SilentTwinsOfThisUserHideTheirDevicesWithoutAConnection) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    for (const size_t twins : {0, 1, 10}) {
        SCOPED_TRACE(std::to_string(twins) + " silent twins");
        std::vector<std::string> names;
        std::vector<std::unique_ptr<abstract_socket>> sockets;
        std::vector<std::unique_ptr<abstract_socket>> twin_sockets;
        for (size_t i = 0; i < 10; ++i) {
            names.push_back(fake_qtp_unique_name("silent"));
            sockets.push_back(std::make_unique<abstract_socket>(SOCK_STREAM, "QAREL-" + names[i], true));
            if (i < twins) {
                twin_sockets.push_back(std::make_unique<abstract_socket>(SOCK_STREAM, "QARELPRP-" + names[i], true));
            }
        }
        std::vector<std::string> urls;
        EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8), QAREL_ERROR_NO_ERROR);
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(has(urls, "qarel-qtp://" + names[i]), i >= twins) << names[i];
            EXPECT_EQ(has(urls, "qarel-prp://" + names[i]), i < twins) << names[i];
            EXPECT_FALSE(sockets[i]->was_connected()) << names[i];
            if (i < twins) {
                EXPECT_FALSE(twin_sockets[i]->was_connected()) << names[i];
            }
        }
    }
}

// Listeners of a user other than this one and root: another user could pose
// as any device or service under those names, and the connection refuses
// them, so they are not listed, and their twins hide nothing. This user's
// and root's are listed; a user other than root sees root's as well. The
// other users are made in children; the test needs root for that.
constexpr uid_t OTHER_USER = 65533;
constexpr uid_t NOBODY = 65534;

TEST(LocalUrls, OnlyListenersOfThisUserOrRootAreListed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to hold listeners as other users";
    const std::string device = fake_qtp_unique_name("root-dev");
    const std::string service = fake_prp_unique_name("root-svc");
    abstract_socket root_device(SOCK_STREAM, "QAREL-" + device, true);
    abstract_socket root_service(SOCK_STREAM, "QARELPRP-" + service, true);
    const std::string foreign = fake_qtp_unique_name("foreign");
    std::vector<std::string> foreign_names{"QARELPRP-" + device};
    for (int i = 0; i < 10; ++i) {
        foreign_names.push_back("QAREL-" + foreign + "-" + std::to_string(i));
        foreign_names.push_back("QARELPRP-" + foreign + "-" + std::to_string(i));
    }
    foreign_listeners other;
    if (!other.start(OTHER_USER, foreign_names)) GTEST_SKIP() << "cannot run a child as another user";

    // Whether urls are what a process of this user or of root should list.
    auto as_expected = [&](const std::vector<std::string>& urls) {
        int foreign_urls = 0;
        for (const auto& url : urls) foreign_urls += url.find(foreign) != std::string::npos;
        return has(urls, "qarel-qtp://" + device) && has(urls, "qarel-prp://" + service) &&
               !has(urls, "qarel-prp://" + device) && foreign_urls == 0;
    };
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    std::vector<std::string> urls;
    EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8), QAREL_ERROR_NO_ERROR);
    EXPECT_TRUE(as_expected(urls)) << ::testing::PrintToString(urls);

    const std::string own = fake_qtp_unique_name("nobody-dev");
    const int status = in_child(NOBODY, [&] {
        abstract_socket nobody_device(SOCK_STREAM, "QAREL-" + own, true);
        qarel_api_t* api = nullptr;
        if (qarel_api_create(&api, nullptr, nullptr) != QAREL_ERROR_NO_ERROR) return 1;
        std::vector<std::string> seen;
        const bool enumerated = qarel_enumerate_local_device_urls_ex(api, collect, &seen, 8) == QAREL_ERROR_NO_ERROR;
        qarel_api_destroy(api);
        if (!enumerated) return 2;
        if (!has(seen, "qarel-qtp://" + own)) return 3;
        return as_expected(seen) ? 0 : 4;
    });
    if (status == 77) GTEST_SKIP() << "cannot run a child as user nobody";
    EXPECT_EQ(status, 0) << "as nobody: 3 its own listener not listed, 4 root's not listed or another user's listed";
}

// Where the kernel's socket diagnostics are refused, nothing local is
// listed, not even this user's own listeners: the text table is no
// substitute, since any process can forge lines in it (names with line
// breaks, on sockets that do not even listen). The enumeration says so once
// in the process, at warning level.
TEST(LocalUrls, RefusedSocketDiagnosticsListNothingLocalAndSaySoOnce) {
    const std::string name = fake_qtp_unique_name("refused");
    abstract_socket device(SOCK_STREAM, "QAREL-" + name, true);
    abstract_socket service(SOCK_STREAM, "QARELPRP-" + name + "-svc", true);
    abstract_socket lister(SOCK_DGRAM, forging("QAREL-" + name + "-forged"), false);
    abstract_socket hider(SOCK_DGRAM, forging("QARELPRP-" + name), false);
    const int status = in_child(static_cast<uid_t>(-1), [&] {
        if (!refuse_socket_diagnostics()) return 77;
        counting_api counted;
        if (counted.create() != QAREL_ERROR_NO_ERROR) return 1;
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> urls;
            if (qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8) != QAREL_ERROR_NO_ERROR) return 2;
            for (const auto& url : urls) {
                if (url.find(name) != std::string::npos) return 3;
            }
        }
        int warnings = 0;
        for (const auto& line : counted.snapshot()) {
            if (line.text.find(LOCAL_LISTENERS_REFUSED_TEXT) != std::string::npos) {
                warnings += line.level == QAREL_LOG_LEVEL_WARN ? 1 : 100;
            }
        }
        return warnings == 1 ? 0 : 4;
    });
    if (status == 77) GTEST_SKIP() << "cannot refuse netlink sockets here";
    EXPECT_EQ(status, 0) << "3: a local URL listed; 4: not said once at warning level";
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

// One reading of the local listeners serves the legacy devices, their twins
// and the services: a service that restarts between readings would leave
// its device under neither URL, or under both. The kernel's changing answers
// are scripted, one per reading asked for.
TEST(LocalUrls, OneReadingServesDevicesTwinsAndServices) {
    const uid_t self = geteuid();
    const std::string done = diag_done(0);
    const sock_diag_script::answer_t without{unix_listener("QAREL-restarting", self) + done};
    const sock_diag_script::answer_t with{unix_listener("QAREL-restarting", self) +
                                          unix_listener("QARELPRP-restarting", self) + done};
    const struct {
        const char* name;
        std::vector<sock_diag_script::answer_t> answers;
        std::string url;
    } cases[] = {
        {"the service back after the first reading", {without, with, without}, "qarel-qtp://restarting"},
        {"the service gone after the first reading", {with, without, with}, "qarel-prp://restarting"},
    };
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sock_diag_script script(c.answers);
        std::vector<std::string> urls;
        EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(urls, std::vector<std::string>{c.url});
        EXPECT_EQ(script.requests(), 1u);
    }
}

// A reading that breaks off lists what it found, and the first one in the
// process says that the list may be incomplete.
TEST(LocalUrls, AReadingThatBreaksOffListsWhatItFoundAndSaysSo) {
    const uid_t self = geteuid();
    // Two datagrams and then none: the dump's end never comes.
    sock_diag_script script({{unix_listener("QAREL-first", self), unix_listener("QARELPRP-second", self)}});
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> urls;
        EXPECT_EQ(qarel_enumerate_local_device_urls_ex(counted.api, collect, &urls, 8), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(urls, (std::vector<std::string>{"qarel-qtp://first", "qarel-prp://second"}));
    }
    int warnings = 0;
    for (const auto& line : counted.snapshot()) {
        if (line.text.find(LOCAL_LISTENERS_REFUSED_TEXT) != std::string::npos) {
            warnings += line.level == QAREL_LOG_LEVEL_WARN ? 1 : 100;
        }
    }
    EXPECT_EQ(warnings, 1);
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
