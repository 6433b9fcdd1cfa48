// Discovery without mDNS: the file browser polled by hand (pieces, empty
// lines, a last line without newline), the mDNS URL rule, and the browser
// thread feeding the tracker cache from "eyetrackers.txt" and from local
// listeners, each case in a network namespace and working folder of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "browser/zeroconfbrowser_linux.h"
#include "eyetrackerbrowser.h"
#include "fake_qtp_device.h"
#include "mdns_harness.h"
#include "sdk_fixture.h"

namespace {

std::mutex found_lock;
std::vector<std::pair<std::string, std::string>> found_urls;

void record_found(const char* url, const char* browser_name) {
    std::lock_guard<std::mutex> hold(found_lock);
    found_urls.emplace_back(url, browser_name);
}

std::vector<std::string> take_found() {
    std::lock_guard<std::mutex> hold(found_lock);
    std::vector<std::string> urls;
    for (const auto& [url, browser] : found_urls) {
        EXPECT_EQ(browser, "File browser");
        urls.push_back(url);
    }
    found_urls.clear();
    return urls;
}

// A working folder of its own, left and removed at the end.
struct temporary_folder {
    std::filesystem::path path;
    std::filesystem::path previous = std::filesystem::current_path();
    temporary_folder() {
        char name[] = "/tmp/qarel-discovery-XXXXXX";
        path = mkdtemp(name);
        std::filesystem::current_path(path);
    }
    ~temporary_folder() {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
    void append(const std::string& text) const {
        std::ofstream(path / "eyetrackers.txt", std::ios::app) << text << std::flush;
    }
};

struct file_case {
    const char* name;
    // What is appended before each poll, and what that poll hands on.
    std::vector<std::pair<std::string, std::vector<std::string>>> polls;
};

TEST(FileBrowser, HandsOnTheLinesAddedSinceTheLastPoll) {
    const std::string long_line(1500, 'u');
    const file_case cases[] = {
        {"empty file", {{"", {}}, {"", {}}}},
        {"lines, empty lines skipped",
         {{"qet-tcp://192.0.2.5\n\n\nqarel-prp://a\n\n", {"qet-tcp://192.0.2.5", "qarel-prp://a"}},
          {"", {}},
          {"qarel-prp://b\n", {"qarel-prp://b"}}}},
        {"line written in two pieces", {{"qet-tcp://19", {}}, {"2.0.2.9\nqarel-prp://c", {"qet-tcp://192.0.2.9"}},
                                        {"\n", {"qarel-prp://c"}}}},
        {"last line without newline", {{"qarel-prp://d", {}}, {"", {"qarel-prp://d"}}, {"", {}}}},
        {"line longer than the buffer", {{long_line + "\n", {long_line.substr(0, 999), long_line.substr(999)}}}},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        temporary_folder folder;
        folder.append("");
        eyetracker_browser_t* browser = filebrowser_create(record_found, "eyetrackers.txt");
        ASSERT_NE(browser, nullptr);
        take_found();
        for (const auto& [text, expected] : c.polls) {
            folder.append(text);
            EXPECT_EQ(browser->poll(browser, 100), QAREL_PRO_STATUS_OK);
            EXPECT_EQ(take_found(), expected) << "after appending \"" << text.substr(0, 40) << "\"";
        }
        browser->destroy(browser);
    }
}

TEST(FileBrowser, MissingFileMakesNoBrowser) {
    temporary_folder folder;
    EXPECT_EQ(filebrowser_create(record_found, "eyetrackers.txt"), nullptr);
}

TEST(ZeroconfBrowser, UrlOfAResolvedAddress) {
    const struct {
        const char* protocol;
        const char* address;
        const char* url;  // nullptr: no URL
    } cases[] = {
        {"IPv4", "192.0.2.2", "qet-tcp://192.0.2.2"},
        {"IPv4", "tracker.local.", "qet-tcp://tracker.local"},
        {"IPv4", "255.255.255.255.255.255.255.255.255", "qet-tcp://255.255.255.255.255.255.255.2"},
        {"IPv6", "2001:db8::2", nullptr},
        {"UNSPEC", "192.0.2.2", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        char url[ZEROCONF_URL_SIZE] = "untouched";
        EXPECT_EQ(zeroconf_url_of(c.protocol, c.address, url), c.url != nullptr);
        if (c.url != nullptr) {
            EXPECT_STREQ(url, c.url);
        }
    }
}

// The browser thread in a network namespace of its own, with no system bus
// to reach, in an empty working folder.
class DiscoveryThread : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!enter_own_network_namespace(why)) GTEST_SKIP() << why;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qarel-no-bus", 1);
        folder = std::make_unique<temporary_folder>();
    }
    std::unique_ptr<temporary_folder> folder;
};

TEST_F(DiscoveryThread, FileLinesBecomeRecordsOnce) {
    // The file browser polls first: it names the record of a device that
    // the local browser lists as well.
    fake_device first("file1", "SN-FILE-1");
    ASSERT_TRUE(first.start());
    const std::string nobody = "qarel-prp://" + fake_prp_unique_name("nobody");
    folder->append(first.url() + "\n" + nobody + "\n");
    sdk_session session;
    ASSERT_TRUE(log_recorder::wait_for("File browser found and connected to " + first.url() + " (SN-FILE-1)"));
    const std::string nobody_failed = "File browser failed to connect to eye tracker on " + nobody + " Error";
    ASSERT_TRUE(log_recorder::wait_for(nobody_failed));

    // The second URL arrives in two writes with an empty line after it; a
    // poll between them must hold the first piece (a writer pausing longer
    // than a whole cycle would see it handed on).
    const std::string url = "qarel-prp://" + fake_prp_unique_name("pieces");
    const size_t cut = url.size() - 3;
    folder->append(url.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    folder->append(url.substr(cut) + "\n\n");
    ASSERT_TRUE(log_recorder::wait_for("File browser failed to connect to eye tracker on " + url + " Error"));

    // Reading a later line gives the earlier ones every chance to come again:
    // a failed record would be re-armed and fail once more.
    const std::string later = "qarel-prp://" + fake_prp_unique_name("later");
    folder->append(later + "\n");
    ASSERT_TRUE(log_recorder::wait_for("File browser failed to connect to eye tracker on " + later + " Error"));
    EXPECT_EQ(log_recorder::count(nobody_failed), 1u);
    EXPECT_EQ(log_recorder::count("eye tracker on " + url.substr(0, cut) + " Error"), 0u);
    EXPECT_EQ(log_recorder::count("eye tracker on  Error"), 0u);
    EXPECT_EQ(log_recorder::count("found and connected to " + first.url()), 1u);
}

TEST_F(DiscoveryThread, LocalListenersBecomeRecordsWithoutTheFile) {
    fake_device platform("local", "SN-LOCAL-1");
    ASSERT_TRUE(platform.start());
    fake_qtp_device legacy({fake_prp_unique_name("legacy")});
    ASSERT_TRUE(legacy.start());
    sdk_session session;

    const std::string connected = "Local browser found and connected to " + platform.url() + " (SN-LOCAL-1)";
    ASSERT_TRUE(log_recorder::wait_for(connected));
    // The legacy listener's record connects, or fails where its route is
    // missing; either way the local browser made it.
    ASSERT_TRUE(wait_until([&] {
        for (const recorded_line& line : log_recorder::lines()) {
            if (line.text.rfind("Local browser ", 0) == 0 && line.text.find(legacy.url() + " ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    // Every poll reports the connected device again; it stays one record.
    size_t reads = platform.name_reads();
    ASSERT_TRUE(platform.wait_for_name_reads(reads + 2));
    EXPECT_EQ(log_recorder::count(connected), 1u);
    uint64_t count = 0;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &count), QAREL_PRO_STATUS_OK);
    EXPECT_GE(count, 1u);
}

}  // namespace
