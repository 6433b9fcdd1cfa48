// mDNS discovery against real avahi daemons: the SDK's namespace at
// 192.0.2.1 and a device namespace at 192.0.2.2 joined by veth, each with its
// own system bus and daemon, and avahi-publish publishing there. Each case
// skips with the reason where namespaces or daemons are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/zeroconfbrowser_linux.h"
#include "eyetrackerbrowser.h"
#include "mdns_harness.h"
#include "sdk_fixture.h"

namespace {

constexpr char DEVICE_URL[] = "qet-tcp://192.0.2.2";

std::mutex found_lock;
std::vector<std::string> found_urls;

void record_found(const char* url, const char* browser_name) {
    std::lock_guard<std::mutex> hold(found_lock);
    EXPECT_STREQ(browser_name, "Zero configuration browser");
    found_urls.emplace_back(url);
}

std::vector<std::string> found() {
    std::lock_guard<std::mutex> hold(found_lock);
    return found_urls;
}

class MdnsDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mdns.start_network() || !mdns.start_sdk_bus()) GTEST_SKIP() << mdns.why;
    }
    // The SDK's daemon, the device's and a publisher of each service.
    void start_daemons_and_publish(const std::vector<std::vector<std::string>>& services) {
        if (!mdns.start_sdk_daemon() || !mdns.start_device_daemon()) GTEST_SKIP() << mdns.why;
        for (const std::vector<std::string>& arguments : services) {
            if (!mdns.publish(arguments)) GTEST_SKIP() << mdns.why;
        }
    }
    // Polls as the browser thread does until the condition holds.
    static bool poll_until(zeroconfbrowser_linux_t* browser, const std::function<bool(QarelProStatus)>& condition) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
        while (std::chrono::steady_clock::now() < until) {
            if (condition(zeroconfbrowser_linux_poll(browser, 100))) return true;
        }
        return false;
    }
    mdns_namespaces mdns;
};

TEST_F(MdnsDiscovery, PublishedServiceBecomesARecordAndTheOtherBrowsersOutliveTheDaemon) {
    start_daemons_and_publish({{"-s", "qarel-tracker", "_qetserver._tcp", "4455"}});
    if (IsSkipped()) return;
    ASSERT_EQ(chdir(mdns.folder.c_str()), 0);
    std::ofstream(mdns.folder + "/eyetrackers.txt").flush();
    sdk_session session;
    // Nothing answers at the device's address: the record's line tells of its
    // connection attempt either way.
    std::string url_and_blank = DEVICE_URL;
    url_and_blank += ' ';
    ASSERT_TRUE(wait_until([&url_and_blank] {
        for (const recorded_line& line : log_recorder::lines()) {
            if (line.text.rfind("Zero configuration browser ", 0) == 0 &&
                line.text.find(url_and_blank) != std::string::npos) {
                return true;
            }
        }
        return false;
    }, std::chrono::seconds(30)));

    mdns.stop_sdk_daemon();
    // The file lists the device before it listens: until then no other
    // browser can list it, so the file browser makes its record, and that
    // record's first check fails with its line. Were the device listening
    // first, the local browser could list it before the file is read and
    // name the record itself.
    fake_device device("mdns", "SN-MDNS-1");
    std::ofstream(mdns.folder + "/eyetrackers.txt", std::ios::app) << device.url() << "\n" << std::flush;
    ASSERT_TRUE(log_recorder::wait_for("File browser failed to connect to eye tracker on " + device.url() + " Error",
                                       1, std::chrono::seconds(60)));
    // A failed record's later checks connect it without a word; the device
    // then answers name reads.
    ASSERT_TRUE(device.start());
    EXPECT_TRUE(wait_until([&] { return device.name_reads() > 0; }, std::chrono::seconds(60)));
}

TEST_F(MdnsDiscovery, OnlyIpv4AddressesGiveUrlsAndFailedResolversGo) {
    start_daemons_and_publish({
        {"-a", "-R", "qarel-v6only.local", "2001:db8::2"},
        {"-s", "-H", "qarel-v6only.local", "qarel-v6", "_qetserver._tcp", "4455"},
        {"-s", "-H", "qarel-nowhere.local", "qarel-nowhere", "_qarel-transfer._tcp", "4455"},
        {"-s", "qarel-v4", "_qarel-transfer-protocol._tcp", "4455"},
    });
    if (IsSkipped()) return;
    zeroconfbrowser_linux_t* browser = zeroconfbrowser_linux_create(record_found);
    ASSERT_NE(browser, nullptr);
    // The service without an address times out in the daemon: that poll
    // gives 7 and its resolver goes. The browsers made anew after 10 s
    // report every service again: the same URL comes a second time, the
    // resolver fails again, and none is left behind.
    int failures = 0;
    EXPECT_TRUE(poll_until(browser, [&](QarelProStatus status) {
        failures += status == QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED;
        return failures >= 2 && found().size() >= 2 && zeroconfbrowser_linux_pending_resolvers(browser) == 0;
    }));
    for (const std::string& url : found()) EXPECT_EQ(url, DEVICE_URL);
    // A failure of one resolver ends nothing: the next poll is fine.
    EXPECT_EQ(zeroconfbrowser_linux_poll(browser, 100), QAREL_PRO_STATUS_OK);
    zeroconfbrowser_linux_destroy(browser);
}

TEST_F(MdnsDiscovery, StoppedDaemonMakesEveryPollFail) {
    start_daemons_and_publish({});
    if (IsSkipped()) return;
    zeroconfbrowser_linux_t* browser = zeroconfbrowser_linux_create(record_found);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(zeroconfbrowser_linux_poll(browser, 100), QAREL_PRO_STATUS_OK);
    mdns.stop_sdk_daemon();
    EXPECT_TRUE(poll_until(browser, [](QarelProStatus status) {
        return status == QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED;
    }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(zeroconfbrowser_linux_poll(browser, 100), QAREL_PRO_STATUS_ZEROCONFBROWSER_POLL_FAILED);
    zeroconfbrowser_linux_destroy(browser);
}

TEST_F(MdnsDiscovery, NoDaemonLeavesTheBrowserAbsent) {
    EXPECT_EQ(zeroconfbrowser_linux_create(record_found), nullptr);
    EXPECT_EQ(zeroconfbrowser_create(record_found), nullptr);
}

}  // namespace
