// Discovery without mDNS: the file browser polled by hand (pieces, empty
// lines, a last line without newline), the mDNS URL rule, and the browser
// thread feeding the tracker cache from "eyetrackers.txt" and from local
// listeners, those that never connect included, each case in a network
// namespace and working folder of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/zeroconfbrowser_linux.h"
#include "eyetracker.h"
#include "eyetrackerbrowser.h"
#include "fake_qtp_device.h"
#include "mdns_harness.h"
#include "sdk_fixture.h"
#include "udp_socket_at.h"

namespace {

std::mutex found_lock;
std::vector<std::pair<std::string, std::string>> found_urls;
std::vector<std::string> gone_urls;

void record_found(const char* url, const char* browser_name) {
    std::lock_guard<std::mutex> hold(found_lock);
    found_urls.emplace_back(url, browser_name);
}

void record_gone(const char* url, const char* browser_name) {
    std::lock_guard<std::mutex> hold(found_lock);
    EXPECT_STREQ(browser_name, "File browser");
    gone_urls.emplace_back(url);
}

std::vector<std::string> take_gone() {
    std::lock_guard<std::mutex> hold(found_lock);
    return std::exchange(gone_urls, {});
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
    // Written in place from its start, as an editor saving over it.
    void rewrite(const std::string& text) const {
        std::ofstream(path / "eyetrackers.txt", std::ios::trunc) << text << std::flush;
    }
    // Written aside and renamed over it.
    void replace(const std::string& text) const {
        std::ofstream(path / "eyetrackers.new", std::ios::trunc) << text << std::flush;
        std::filesystem::rename(path / "eyetrackers.new", path / "eyetrackers.txt");
    }
};

struct file_case {
    const char* name;
    // What is appended before each poll, and what that poll hands on.
    std::vector<std::pair<std::string, std::vector<std::string>>> polls;
};

TEST(FileBrowser, HandsOnTheLinesAddedSinceTheLastPoll) {
    const std::string longest = "qarel-prp://" + std::string(255 - 12, 'u');
    const std::string too_long = longest + "u";
    const file_case cases[] = {
        {"empty file", {{"", {}}, {"", {}}}},
        {"lines, empty lines skipped",
         {{"qet-tcp://192.0.2.5\n\n\nqarel-prp://a\n\n", {"qet-tcp://192.0.2.5", "qarel-prp://a"}},
          {"", {}},
          {"qarel-prp://b\n", {"qarel-prp://b"}}}},
        {"line written in two pieces", {{"qet-tcp://19", {}}, {"2.0.2.9\nqarel-prp://c", {"qet-tcp://192.0.2.9"}},
                                        {"\n", {"qarel-prp://c"}}}},
        {"last line without newline", {{"qarel-prp://d", {}}, {"", {"qarel-prp://d"}}, {"", {}}}},
        // No address is longer than 255 characters: a longer line is dropped whole.
        {"lines of 255 and 256 characters",
         {{longest + "\n" + too_long + "\nqarel-prp://e\n", {longest, "qarel-prp://e"}}}},
        {"line of 1500 characters", {{std::string(1500, 'u') + "\nqarel-prp://f\n", {"qarel-prp://f"}}}},
        {"too long a line in two pieces", {{too_long, {}}, {"uuu\nqarel-prp://g", {}}, {"\n", {"qarel-prp://g"}}}},
        {"too long a last line without newline", {{too_long, {}}, {"", {}}, {"qarel-prp://h\n", {"qarel-prp://h"}}}},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        temporary_folder folder;
        folder.append("");
        eyetracker_browser_t* browser = filebrowser_create(record_found, record_gone, "eyetrackers.txt");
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

TEST(FileBrowser, OnlyARegularFileMakesABrowser) {
    const struct {
        const char* name;
        void (*make)(const std::filesystem::path& path);
    } cases[] = {
        {"missing", [](const std::filesystem::path&) {}},
        // Opening a FIFO for reading would wait for a writer.
        {"FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"link to a device that never ends",
         [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/zero", path); }},
        {"folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); }},
    };
    watchdog limit(std::chrono::seconds(60), "opening eyetrackers.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temporary_folder folder;
        ASSERT_NO_FATAL_FAILURE(c.make(folder.path / "eyetrackers.txt"));
        EXPECT_EQ(filebrowser_create(record_found, record_gone, "eyetrackers.txt"), nullptr);
    }
}

std::string numbered_lines(int count, const std::string& prefix) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += prefix + std::to_string(i) + "\n";
    return lines;
}

// Each address listed costs a tracker record with a thread of its own: a
// browser lists at most 64, at most 16 new ones a poll, and hands on a
// listed one again whenever a line names it. A file that grows without end
// costs each poll a bounded read, the lines behind coming on later polls.
TEST(FileBrowser, EachPollHandsOnABoundedPart) {
    temporary_folder folder;
    folder.append("");
    eyetracker_browser_t* browser = filebrowser_create(record_found, record_gone, "eyetrackers.txt");
    ASSERT_NE(browser, nullptr);
    take_found();
    folder.append(numbered_lines(3000, "qarel-prp://many-"));
    std::vector<std::string> listed;
    for (int poll = 0; poll < 10; ++poll) {
        EXPECT_EQ(browser->poll(browser, 100), QAREL_PRO_STATUS_OK);
        std::vector<std::string> found = take_found();
        EXPECT_LE(found.size(), 16u) << "poll " << poll;
        listed.insert(listed.end(), found.begin(), found.end());
    }
    ASSERT_EQ(listed.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(listed[i], "qarel-prp://many-" + std::to_string(i));
    folder.append("qarel-prp://many-7\nqarel-prp://many-70\nqarel-prp://many-63\n");
    EXPECT_EQ(browser->poll(browser, 100), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(take_found(), (std::vector<std::string>{"qarel-prp://many-7", "qarel-prp://many-63"}));

    // One address on 20000 lines: several polls, none of them the whole file.
    std::string same;
    for (int i = 0; i < 20000; ++i) same += "qarel-prp://many-1\n";
    folder.append(same);
    size_t polls = 0;
    size_t total = 0;
    while (total < 20000 && polls < 1000) {
        EXPECT_EQ(browser->poll(browser, 100), QAREL_PRO_STATUS_OK);
        size_t found = take_found().size();
        if (found == 0) break;
        EXPECT_LT(found, 20000u) << "one poll read the whole file";
        total += found;
        ++polls;
    }
    EXPECT_EQ(total, 20000u);
    EXPECT_GT(polls, 1u);
    EXPECT_EQ(take_gone(), std::vector<std::string>{});
    browser->destroy(browser);
}

// A file written anew (in place, shorter, as long or longer, or aside and
// renamed over it, or removed) is listed from its start; what the file
// before it listed and it does not is reported gone once it has been read
// through. A file written anew with what it held and more is read on as one
// appended to: nothing it held is handed on again.
TEST(FileBrowser, AFileWrittenAnewIsListedAnew) {
    using urls = std::vector<std::string>;
    temporary_folder folder;
    folder.append("qarel-prp://a\nqarel-prp://b\n");
    eyetracker_browser_t* browser = filebrowser_create(record_found, record_gone, "eyetrackers.txt");
    ASSERT_NE(browser, nullptr);
    const struct {
        const char* name;
        void (*write)(const temporary_folder& folder);
        urls found;
        urls gone;
    } steps[] = {
        {"first read", [](const temporary_folder&) {}, {"qarel-prp://a", "qarel-prp://b"}, {}},
        {"renamed over", [](const temporary_folder& f) { f.replace("qarel-prp://b\nqarel-prp://c\n"); },
         {"qarel-prp://b", "qarel-prp://c"}, {"qarel-prp://a"}},
        {"grown", [](const temporary_folder& f) { f.append("qarel-prp://d\n"); }, {"qarel-prp://d"}, {}},
        {"written in place, shorter", [](const temporary_folder& f) { f.rewrite("qarel-prp://c\n"); },
         {"qarel-prp://c"}, {"qarel-prp://b", "qarel-prp://d"}},
        {"written in place, longer",
         [](const temporary_folder& f) { f.rewrite("qarel-prp://cxyz\nqarel-prp://f\n"); },
         {"qarel-prp://cxyz", "qarel-prp://f"}, {"qarel-prp://c"}},
        {"written in place, as long",
         [](const temporary_folder& f) { f.rewrite("qarel-prp://gggg\nqarel-prp://f\n"); },
         {"qarel-prp://gggg", "qarel-prp://f"}, {"qarel-prp://cxyz"}},
        {"written in place, the same and more",
         [](const temporary_folder& f) { f.rewrite("qarel-prp://gggg\nqarel-prp://f\nqarel-prp://h\n"); },
         {"qarel-prp://h"}, {}},
        {"removed", [](const temporary_folder& f) { std::filesystem::remove(f.path / "eyetrackers.txt"); }, {},
         {"qarel-prp://f", "qarel-prp://gggg", "qarel-prp://h"}},
        {"back", [](const temporary_folder& f) { f.append("qarel-prp://e\n"); }, {"qarel-prp://e"}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.write(folder);
        EXPECT_EQ(browser->poll(browser, 100), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(take_found(), step.found);
        EXPECT_EQ(take_gone(), step.gone);
    }
    browser->destroy(browser);
}

// A file replaced before every poll, each version with 64 new addresses,
// is never read through: what the browser holds at once (handed on and not
// yet reported gone) stays within the bound of 64 over many versions, and
// each version is listed still.
TEST(FileBrowser, AFileReplacedEveryPollStaysWithinTheBound) {
    temporary_folder folder;
    folder.append("");
    eyetracker_browser_t* browser = filebrowser_create(record_found, record_gone, "eyetrackers.txt");
    ASSERT_NE(browser, nullptr);
    std::set<std::string> held;
    for (int version = 0; version < 40; ++version) {
        SCOPED_TRACE(version);
        folder.replace(numbered_lines(64, "qarel-prp://flood-v" + std::to_string(version) + "-"));
        EXPECT_EQ(browser->poll(browser, 100), QAREL_PRO_STATUS_OK);
        for (const std::string& url : take_gone()) EXPECT_EQ(held.erase(url), 1u) << url << " was not held";
        std::vector<std::string> found = take_found();
        EXPECT_FALSE(found.empty());
        held.insert(found.begin(), found.end());
        EXPECT_LE(held.size(), 64u);
    }
    browser->destroy(browser);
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

    // A line no address fits is dropped with one line of its own.
    const std::string last = "qarel-prp://" + fake_prp_unique_name("last");
    folder->append("qarel-prp://" + std::string(300, 'x') + "\n" + last + "\n");
    ASSERT_TRUE(log_recorder::wait_for("File browser failed to connect to eye tracker on " + last + " Error"));
    EXPECT_EQ(log_recorder::count("File browser dropped a line longer than 255 characters in eyetrackers.txt"), 1u);
    EXPECT_EQ(log_recorder::count("xxxxx"), 0u);
}

size_t threads_of_this_process() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A file of thousands of lines costs at most 64 records, each with its
// thread, and one line that says so; written anew without them, the records
// that never connected go with their threads.
TEST_F(DiscoveryThread, AFileOfManyLinesCostsABoundedNumberOfRecords) {
    folder->append("");
    sdk_session session;
    const size_t threads = threads_of_this_process();
    folder->append(numbered_lines(3000, "qarel-prp://" + fake_prp_unique_name("many") + "-"));
    const std::string failed = "File browser failed to connect to eye tracker on qarel-prp://";
    ASSERT_TRUE(log_recorder::wait_for(failed, 64));
    ASSERT_TRUE(log_recorder::wait_for("File browser lists at most 64 eye trackers: further addresses in "
                                       "eyetrackers.txt are ignored"));
    // The connects' threads end on their own, moments after their work.
    EXPECT_TRUE(wait_until([&] { return threads_of_this_process() <= threads + 64; }))
        << threads_of_this_process() << " threads, " << threads << " before";
    EXPECT_EQ(log_recorder::count(failed), 64u);
    EXPECT_EQ(log_recorder::count("File browser lists at most"), 1u);

    folder->rewrite("");
    EXPECT_TRUE(wait_until([&] { return threads_of_this_process() <= threads; }))
        << threads_of_this_process() << " threads, " << threads << " before";
}

// The same through the browser thread: the file replaced with 64 new
// addresses each time the browser has read the version before. The records,
// each with its thread, stay within the bound over many versions (64
// records, and the connects of as many trying and as many given up, each
// on a thread of its own for moments).
TEST_F(DiscoveryThread, AFileReplacedEveryPollCostsABoundedNumberOfRecords) {
    folder->append("");
    sdk_session session;
    const size_t threads = threads_of_this_process();
    const std::string prefix = "qarel-prp://" + fake_prp_unique_name("flood") + "-v";
    size_t most = threads;
    for (int version = 0; version < 16; ++version) {
        SCOPED_TRACE(version);
        const std::string lines = prefix + std::to_string(version) + "-";
        folder->replace(numbered_lines(64, lines));
        ASSERT_TRUE(log_recorder::wait_for("File browser failed to connect to eye tracker on " + lines));
        most = std::max(most, threads_of_this_process());
    }
    EXPECT_LE(most, threads + 3 * 64) << threads << " threads before";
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

// A legacy device that also answers on TCP is listed twice by every poll
// of the local browser: as its local socket and as qet-tcp://127.0.0.1. It
// stays one record, connected where it was found first, its device never
// let go, and the second route costs one record that goes again, not one per
// poll, and no line that says it failed.
TEST_F(DiscoveryThread, ALegacyDeviceOnTwoRoutesStaysOneSteadyRecord) {
    fake_qtp_device legacy({fake_qtp_unique_name("two-routes"), true});
    legacy.set_identity({"SN-TWO-ROUTES", "Fake screen-based tracker", "SB1", "1.0.0"});
    ASSERT_TRUE(legacy.start());
    sdk_session session;
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_TRUE(wait_until([&] {
        uint64_t count = 0;
        return qarel_pro_find_all_eyetrackers(&tracker, 1, &count) == QAREL_PRO_STATUS_OK && count == 1;
    }));
    char address[QAREL_PRO_PROPERTY_SIZE];
    ASSERT_EQ(qarel_pro_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, address), QAREL_PRO_STATUS_OK);
    const std::string first = address;
    const std::string second = first == legacy.url() ? "qet-tcp://127.0.0.1" : legacy.url();
    const std::string failed = "Local browser failed to connect to eye tracker on " + second;
    // Every connection of a device to it begins with the version query: the
    // second route's record connects once, meets the first and goes.
    auto connects = [&] {
        size_t n = 0;
        for (const fake_qtp_request& request : legacy.requests()) n += request.op_code == 1000;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return connects() >= 2; }));
    // Each poll probes the TCP port once: six more links are six more polls.
    for (int round = 0; round < 3; ++round) {
        size_t links = legacy.accepted_main_links();
        ASSERT_TRUE(wait_until([&] { return legacy.accepted_main_links() >= links + 2; }));
        ASSERT_EQ(qarel_pro_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, address), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(address, first) << "after round " << round;
    }
    EXPECT_EQ(connects(), 2u) << "a device connected anew";
    uint64_t count = 0;
    QarelProEyeTracker* found = nullptr;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(&found, 1, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(found, tracker);
    EXPECT_EQ(log_recorder::count(failed), 0u) << "the device answers on both routes";
    EXPECT_EQ(log_recorder::count("found and connected to"), 1u);
}

TEST_F(DiscoveryThread, EachInitialiseStartsDiscoveryAfresh) {
    fake_device device("again", "SN-AGAIN-1");
    ASSERT_TRUE(device.start());
    folder->append(device.url() + "\n");
    const std::string connected = "File browser found and connected to " + device.url() + " (SN-AGAIN-1)";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        sdk_session session;
        ASSERT_TRUE(log_recorder::wait_for(connected));
        QarelProEyeTracker* found[2] = {nullptr, nullptr};
        uint64_t count = 0;
        ASSERT_EQ(qarel_pro_find_all_eyetrackers(found, 2, &count), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(count, 1u);
    }
}

// Answers every connection that speaks with an HTTP error and closes it, as
// a web server on the device port would. Counts the connections that spoke:
// discovery's probe connects and says nothing, a connection attempt sends
// its first request.
class web_server_on_device_port {
public:
    web_server_on_device_port() {
        fd_ = socket_at(SOCK_STREAM, "127.0.0.1", 4455);
        if (fd_ >= 0 && listen(fd_, 16) == 0) thread_ = std::thread([this] { serve(); });
    }
    ~web_server_on_device_port() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool listening() const { return thread_.joinable(); }
    int spoken() const { return spoken_; }

private:
    void serve() {
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        while (running_) {
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t i = fds.size() - 1; i > 0; --i) {
                if (fds[i].revents == 0) continue;
                char request[512];
                if (read(fds[i].fd, request, sizeof request) > 0) {
                    ++spoken_;
                    static constexpr char REPLY[] =
                        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    [[maybe_unused]] ssize_t written = write(fds[i].fd, REPLY, sizeof REPLY - 1);
                }
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if ((fds[0].revents & POLLIN) != 0) {
                int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) fds.push_back({client, POLLIN, 0});
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    }

    int fd_ = -1;
    std::atomic<bool> running_{true};
    std::atomic<int> spoken_{0};
    std::thread thread_;
};

// A local legacy device with a serial number of its own that discovery lists.
struct listed_device {
    std::unique_ptr<fake_qtp_device> device;
    explicit listed_device(const char* tag) {
        const std::string name = fake_qtp_unique_name(tag);
        device = std::make_unique<fake_qtp_device>(fake_qtp_device_options{name});
        device->set_identity({"SN-" + name, "Fake screen-based tracker", "SB1", "1.0.0"});
    }
    std::string url() const { return device->url(); }
    void script(uint32_t op_code, bool never) {
        fake_qtp_script script;
        script.protocol_error = never ? 0 : 1;
        script.never = never;
        device->set_script(op_code, script);
    }
};

constexpr uint32_t OP_DISPLAY_AREA = 1430;

std::string failed_line(const std::string& url) {
    return "Local browser failed to connect to eye tracker on " + url + " ";
}
std::string connected_line(const std::string& url) { return "Local browser found and connected to " + url + " "; }

// What discovery does with listings that do not connect, over one watch of
// about 100 s that every case shares: another program's web server on the
// device port, a local device that never answers, and one that refuses its
// display area (which fails every connection) always, for 10 s, and for
// 95 s. Each is tried with a pause that doubles from a poll to about 10 s,
// and its failure told once, the client library's lines with it; a device
// that answers at last is connected within the pause's cap; one whose
// links close after it connected is tried again at once, its pauses started
// afresh, and a user's lookup tries at once whatever the pause.
TEST_F(DiscoveryThread, AListingThatNeverConnectsIsTriedWithRestraint) {
    web_server_on_device_port web;
    ASSERT_TRUE(web.listening());
    listed_device silent("silent"), refusing("refusing"), ten("ten-s"), long_outage("long-outage");
    silent.script(FAKE_QTP_OP_UPGRADE_CHANNEL_PROTOCOL, true);
    for (listed_device* d : {&refusing, &ten, &long_outage}) d->script(OP_DISPLAY_AREA, false);
    for (listed_device* d : {&silent, &refusing, &ten, &long_outage}) ASSERT_TRUE(d->device->start());
    const std::string web_url = "qet-tcp://127.0.0.1";
    const auto began = std::chrono::steady_clock::now();
    sdk_session session;
    // The devices answer from a time their first refusal sets.
    ASSERT_TRUE(ten.device->wait_for_requests(OP_DISPLAY_AREA, 1));
    const auto ten_refused = std::chrono::steady_clock::now();
    ASSERT_TRUE(long_outage.device->wait_for_requests(OP_DISPLAY_AREA, 1));
    const auto long_refused = std::chrono::steady_clock::now();
    // What the pause's cap allows after the device answers, with room for a
    // loaded machine; a pause that doubled on without a cap would wait over
    // 30 s after 95 s of failures.
    constexpr auto WITHIN_THE_CAP = std::chrono::seconds(25);

    std::this_thread::sleep_until(ten_refused + std::chrono::seconds(10));
    ten.device->clear_script(OP_DISPLAY_AREA);
    ASSERT_TRUE(log_recorder::wait_for(connected_line(ten.url()), 1, WITHIN_THE_CAP));

    // Its links close, and the device refuses every connection until it is
    // back 2 s after the loss was told: the attempts meanwhile are said
    // nothing of, and the pauses after the loss are short again (the device
    // had been failing for 10 s before it connected).
    fake_qtp_script closing;
    closing.close = true;
    ten.device->set_script(FAKE_QTP_OP_UPGRADE_CHANNEL_PROTOCOL, closing);
    ten.device->close_main_links();
    const std::string lost = "Connection to eye tracker lost " + ten.url();
    const std::string restored = "Connection to eye tracker restored " + ten.url();
    // Its first connection after the failures was told as restored too.
    const size_t restored_before = log_recorder::count(restored);
    ASSERT_TRUE(log_recorder::wait_for(lost));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ten.device->clear_script(FAKE_QTP_OP_UPGRADE_CHANNEL_PROTOCOL);
    ASSERT_TRUE(log_recorder::wait_for(restored, restored_before + 1, std::chrono::seconds(6)));
    EXPECT_EQ(log_recorder::count(lost), 1u);

    std::this_thread::sleep_until(long_refused + std::chrono::seconds(95));
    long_outage.device->clear_script(OP_DISPLAY_AREA);
    ASSERT_TRUE(log_recorder::wait_for(connected_line(long_outage.url()), 1, WITHIN_THE_CAP));

    // Attempts: one, then one after each pause of 0.5, 1, 2, 4 and 8 s, then
    // one per 10 s: fewer than 6 + t / 10 over t seconds, and fewer still
    // where each takes its time. Each opens a link, and one more where its
    // connect is retried.
    const double watched_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double most_links = 2 * (6 + watched_s * 1000 / EYETRACKER_REARM_PAUSE_CAP_MS);
    const struct {
        const char* name;
        size_t links;
    } cases[] = {
        {"web server", static_cast<size_t>(web.spoken())},
        {"silent device", silent.device->accepted_main_links()},
        {"refusing device", refusing.device->accepted_main_links()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GE(c.links, 1u);
        EXPECT_LE(static_cast<double>(c.links), most_links) << "over " << watched_s << " s";
    }
    for (const std::string& url : {web_url, silent.url(), refusing.url(), ten.url(), long_outage.url()}) {
        EXPECT_EQ(log_recorder::count(failed_line(url)), 1u) << url;
    }
    // Each failure told comes with the lines of one connect of the client
    // library, fewer than 20; the attempts after it add none. (A loaded
    // machine may make a connection check find a device lost that answers
    // too late: each such loss is told as well.)
    const size_t told = log_recorder::count("Local browser failed to connect") +
                        log_recorder::count("Connection to eye tracker lost");
    size_t library_lines = 0;
    for (const recorded_line& line : log_recorder::lines()) library_lines += line.source == QAREL_PRO_LOG_SOURCE_OSTREL;
    EXPECT_LE(library_lines, 20 * told);

    // A user's lookup of the failing record attempts at once, each time,
    // and gets its failure. Counted from a time when no attempt of
    // discovery's is under way: a lookup that meets one waits for it.
    QarelProEyeTracker* record = eyetrackercache_create_or_get_by_address(refusing.url().c_str());
    ASSERT_NE(record, nullptr);
    for (int lookup = 0; lookup < 2; ++lookup) {
        SCOPED_TRACE(lookup);
        ASSERT_TRUE(wait_until([&] { return eyetracker_get_status(record) != QAREL_PRO_STATUS_UNINITIALIZED; }));
        const size_t links = refusing.device->accepted_main_links();
        QarelProEyeTracker* tracker = nullptr;
        EXPECT_NE(qarel_pro_get_eyetracker(refusing.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(tracker, nullptr);
        EXPECT_TRUE(wait_until([&] { return refusing.device->accepted_main_links() > links; }));
    }
}

}  // namespace
