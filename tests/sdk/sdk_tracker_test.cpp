// Tracker records over real sockets: address clean-up, the connect and lost
// lines, notifications 0 and 1, the one retry on a closed connection, serial
// clashes both ways, connected records only in the answer, properties, peers
// of another user, silent peers, and terminate amid connects, lookups and
// reconnects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eyetracker.h"
#include "eyetrackerbrowser.h"
#include "fake_qtp_device.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"

namespace {

std::string property(QarelProEyeTracker* tracker, QarelProProperty index) {
    char value[QAREL_PRO_PROPERTY_SIZE];
    EXPECT_EQ(qarel_pro_get_property(tracker, index, value), QAREL_PRO_STATUS_OK);
    return value;
}

TEST(SdkTrackerCache, TrailingSlashesFindTheSameRecord) {
    sdk_session session;
    QarelProEyeTracker* plain = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-slash");
    QarelProEyeTracker* slashed = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-slash//");
    EXPECT_EQ(plain, slashed);
    EXPECT_EQ(property(plain, QAREL_PRO_PROPERTY_ADDRESS), "qarel-prp://sdk-nobody-slash");
    char value[QAREL_PRO_PROPERTY_SIZE] = "untouched";
    eyetracker_get_property(plain, 6, value);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(qarel_pro_get_property(plain, static_cast<QarelProProperty>(6), value),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
}

// No address is longer than 255 characters (trailing "/" aside): a longer
// one gets no record, rather than a record that no later look-up finds.
TEST(SdkTrackerCache, AddressesLongerThan255CharactersAreRefused) {
    sdk_session session;
    const std::string longest = "qarel-prp://sdk-nobody-" + std::string(255 - 23, 'l');
    ASSERT_EQ(longest.size(), 255u);
    QarelProEyeTracker* record = eyetrackercache_create_or_get_by_address(longest.c_str());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(eyetrackercache_create_or_get_by_address((longest + "//").c_str()), record);
    EXPECT_EQ(property(record, QAREL_PRO_PROPERTY_ADDRESS), longest);
    const std::string too_long = longest + "l";
    EXPECT_EQ(eyetrackercache_create_or_get_by_address(too_long.c_str()), nullptr);
    EXPECT_EQ(eyetrackercache_create_or_get_by_address_from_browser(too_long.c_str(), "Local browser", 0), nullptr);
    QarelProEyeTracker* tracker = reinterpret_cast<QarelProEyeTracker*>(1);
    EXPECT_EQ(qarel_pro_get_eyetracker(too_long.c_str(), &tracker), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tracker, nullptr);
    EXPECT_EQ(qarel_pro_get_eyetracker((longest + std::string(5000, 'l')).c_str(), &tracker),
              QAREL_PRO_STATUS_INVALID_PARAMETER);
}

TEST(SdkTrackerRecord, ExplicitLookupConnectsAndLogsOnce) {
    sdk_session session;
    fake_device device("look", "SN-LOOK-1");
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker((device.url() + "/").c_str(), &tracker), QAREL_PRO_STATUS_OK);
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER), "SN-LOOK-1");
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_DEVICE_NAME), "fake tracker");
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_MODEL), "Fake Model");
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_FIRMWARE_VERSION), "9.8.7");
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_RUNTIME_VERSION), "fake runtime 1.2");
    QarelProCapabilities capabilities = 0;
    ASSERT_EQ(qarel_pro_get_capabilities(tracker, &capabilities), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(capabilities, QAREL_PRO_CAPABILITIES_HAS_GAZE_DATA);
    EXPECT_EQ(eyetracker_running_protocol(tracker), EYETRACKER_PROTOCOL_PRP);

    const std::string connected = "Successfully connected to " + device.url() + " (SN-LOOK-1)";
    ASSERT_TRUE(log_recorder::wait_for(connected));
    // Two more connection checks, each reading the name, stay silent.
    size_t reads = device.name_reads();
    ASSERT_TRUE(device.wait_for_name_reads(reads + 2));
    EXPECT_EQ(log_recorder::count(connected), 1u);
    EXPECT_EQ(log_recorder::count("Connection to eye tracker"), 0u);
}

TEST(SdkTrackerRecord, BrowserCreatedRecordLogsTheBrowserForm) {
    sdk_session session;
    fake_device device("brow", "SN-BROWSER-1");
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker =
        eyetrackercache_create_or_get_by_address_from_browser(device.url().c_str(), "Local browser", 0);
    ASSERT_NE(tracker, nullptr);
    ASSERT_TRUE(log_recorder::wait_for("Local browser found and connected to " + device.url() + " (SN-BROWSER-1)"));
    EXPECT_EQ(log_recorder::count("Successfully connected"), 0u);
    // Name flag 0 from discovery becomes 1 once the name was read.
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_DEVICE_NAME), "fake tracker");
}

TEST(SdkTrackerRecord, ClosedConnectionGives204AfterOneRetry) {
    sdk_session session;
    closing_listener listener("closing");
    ASSERT_GE(listener.socket_fd, 0);
    QarelProEyeTracker* tracker = reinterpret_cast<QarelProEyeTracker*>(1);
    EXPECT_EQ(qarel_pro_get_eyetracker(listener.url().c_str(), &tracker), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
    EXPECT_EQ(tracker, nullptr);
    // Two rounds of device creation, each one connection at least.
    EXPECT_GE(listener.accepted.load(), 2);
    ASSERT_TRUE(log_recorder::wait_for("Failed to connect to " + listener.url() +
                                       " Error: QAREL_PRO_STATUS_OL_CONNECTION_FAILED"));
    // A failed record does not try again on its own.
    int seen = listener.accepted.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(listener.accepted.load(), seen);
}

TEST(SdkTrackerRecord, LostDeviceIsReportedOnceAndRestoredByALookup) {
    sdk_session session;
    fake_device device("lost", "SN-LOST-1");
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    notification_sink notifications;
    terminate_at_exit terminate;
    add_internal_notification_callback(&notifications, tracker, notification_sink::callback);

    device.stop();
    const std::string lost = "Connection to eye tracker lost " + device.url() +
                             " (SN-LOST-1) Error: QAREL_PRO_STATUS_OL_CONNECTION_FAILED";
    ASSERT_TRUE(log_recorder::wait_for(lost));
    ASSERT_TRUE(wait_until([&] { return notifications.seen().size() == 1; }));
    EXPECT_EQ(notifications.seen()[0], QAREL_PRO_NOTIFICATION_CONNECTION_LOST);
    EXPECT_EQ(eyetracker_get_status(tracker), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);

    // Back again, but nobody asks: no connection check reconnects.
    ASSERT_TRUE(device.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(device.service->connected_clients(0) == 0);
    EXPECT_EQ(log_recorder::count(lost), 1u);

    QarelProEyeTracker* again = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &again), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(again, tracker);
    ASSERT_TRUE(log_recorder::wait_for("Connection to eye tracker restored " + device.url() + " (SN-LOST-1)"));
    ASSERT_TRUE(wait_until([&] { return notifications.seen().size() == 2; }));
    EXPECT_EQ(notifications.seen()[1], QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED);
    remove_internal_notification_callback(&notifications);
}

TEST(SdkTrackerRecord, SameSerialAtASecondAddressMovesTheRecord) {
    sdk_session session;
    fake_device first("move1", "SN-MOVE-1");
    ASSERT_TRUE(first.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(first.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    first.stop();
    ASSERT_TRUE(log_recorder::wait_for("Connection to eye tracker lost " + first.url()));

    // The lookup that finds the device at its new address is answered with
    // its record, moved there, as every later lookup is; nothing failed.
    fake_device second("move2", "SN-MOVE-1");
    ASSERT_TRUE(second.start());
    for (int lookup = 0; lookup < 2; ++lookup) {
        QarelProEyeTracker* found = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(second.url().c_str(), &found), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(found, tracker);
    }
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_ADDRESS), second.url());
    EXPECT_EQ(log_recorder::count("Failed to connect"), 0u);
    uint64_t count = 0;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 1u);
}

// Command requests of one kind that the device has read.
size_t commands(fake_device& device, prp_command_enum_t command) {
    size_t n = 0;
    for (const fake_prp_request& r : device.service->requests()) {
        n += r.channel == 0 && r.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST && r.selector == command;
    }
    return n;
}

size_t connect_requests(fake_device& device) { return commands(device, PRP_COMMAND_ENUM_DEVICE_CONNECT); }

size_t threads_of_this_process() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// One device reachable at two addresses (a second route, or another local
// service answering with the serial number of the user's tracker) while the
// user's record is connected at the first: the record stays where it is,
// every lookup and poll of the second address is answered with it, and the
// record made for the second address is freed with its thread.
TEST(SdkTrackerRecord, ASecondAddressOfAConnectedDeviceNeverMovesItsRecord) {
    sdk_session session;
    fake_device first("twin1", "SN-TWIN-1");
    fake_device second("twin2", "SN-TWIN-1");
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(first.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    const size_t threads = threads_of_this_process();

    // The first lookup of the second address is answered as the later ones:
    // with the record, and nothing is said to have failed.
    QarelProEyeTracker* newcomer = nullptr;
    EXPECT_EQ(qarel_pro_get_eyetracker(second.url().c_str(), &newcomer), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(newcomer, tracker);
    EXPECT_EQ(log_recorder::count("Failed to connect"), 0u);
    EXPECT_EQ(connect_requests(second), 1u);
    // Discovery reports the second address on every poll.
    for (int poll = 0; poll < 5; ++poll) {
        EXPECT_EQ(eyetrackercache_create_or_get_by_address_from_browser(second.url().c_str(), "Local browser", 0),
                  tracker);
    }
    QarelProEyeTracker* found = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(second.url().c_str(), &found), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(found, tracker);
    size_t reads = first.name_reads();
    ASSERT_TRUE(first.wait_for_name_reads(reads + 1)) << "the record's checks go on at the first address";

    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_ADDRESS), first.url());
    EXPECT_EQ(connect_requests(first), 1u) << "the record's device was never let go";
    EXPECT_EQ(connect_requests(second), 1u);
    uint64_t count = 0;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(wait_until([&] { return threads_of_this_process() <= threads; }))
        << threads_of_this_process() << " threads, " << threads << " before";
}

// The clash check of a record reads the other record of its serial number,
// and terminate frees the records meanwhile: the check's device answers the
// name read late, and terminate comes in between (AddressSanitizer).
TEST(SdkTrackerRecord, TerminateDuringAClashCheck) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
        fake_device first("clash1", "SN-CLASH-1");
        fake_device second("clash2", "SN-CLASH-1");
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
        QarelProEyeTracker* tracker = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(first.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
        second.service->push_script({});                  // the connect
        second.service->push_script({.delay_ms = 300});  // the name
        eyetrackercache_create_or_get_by_address_from_browser(second.url().c_str(), "Local browser", 0);
        ASSERT_TRUE(second.wait_for_name_reads(1));
        EXPECT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
    }
}

constexpr uid_t NOBODY = 65534;

// Work of a process of its own that runs as the given user.
std::unique_ptr<other_process> as_user(uid_t uid, std::function<bool()> start, std::function<void()> stop) {
    return std::make_unique<other_process>(
        [uid, start = std::move(start)] {
            return (geteuid() == uid || (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0)) &&
                   start();
        },
        std::move(stop));
}

std::mutex local_lock;
std::vector<std::string> local_urls;

void record_local(const char* url, const char*) {
    std::lock_guard hold(local_lock);
    local_urls.emplace_back(url);
}

// What one poll of the local browser lists.
std::vector<std::string> local_listing() {
    {
        std::lock_guard hold(local_lock);
        local_urls.clear();
    }
    eyetracker_browser_t* browser = ostrel_browser_create(record_local);
    browser->poll(browser, 100);
    browser->destroy(browser);
    std::lock_guard hold(local_lock);
    return local_urls;
}

bool lists(const std::vector<std::string>& urls, const std::string& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}

// A local service or device of another user (root aside) could pose as any
// of this one's: abstract socket names carry no permissions, and anyone may
// listen on the device port of 127.0.0.1. It is neither listed nor
// connected, even when it answers with the serial number of the user's
// tracker; the same service of this user is.
TEST(SdkTrackerRecord, AServiceOfAnotherUserIsNotConnected) {
    fake_device own("own-user", "SN-OWNER-1");
    fake_device foreign("other-user", "SN-OWNER-2");
    fake_qtp_device poser({fake_qtp_unique_name("other-user-tcp"), true});
    poser.set_identity({"SN-OWNER-1", "Fake screen-based tracker", "SB1", "1.0.0"});
    const std::string loopback = "qet-tcp://127.0.0.1";
    std::unique_ptr<other_process> own_process = as_user(geteuid(), [&] { return own.start(); }, [&] { own.stop(); });
    std::unique_ptr<other_process> foreign_process;
    std::unique_ptr<other_process> poser_process;
    if (geteuid() == 0) {
        foreign_process = as_user(NOBODY, [&] { return foreign.start(); }, [&] { foreign.stop(); });
        poser_process = as_user(NOBODY, [&] { return poser.start(); }, [&] { poser.stop(); });
    }
    sdk_session session;
    ASSERT_TRUE(own_process->run());
    QarelProEyeTracker* tracker = nullptr;
    EXPECT_EQ(qarel_pro_get_eyetracker(own.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    if (!foreign_process) GTEST_SKIP() << "serving as another user needs root";
    ASSERT_TRUE(foreign_process->run());
    ASSERT_TRUE(poser_process->run());
    const std::vector<std::string> listed = local_listing();
    EXPECT_TRUE(lists(listed, own.url()));
    EXPECT_FALSE(lists(listed, loopback));
    for (const std::string& url : {foreign.url(), loopback}) {
        SCOPED_TRACE(url);
        QarelProEyeTracker* other = reinterpret_cast<QarelProEyeTracker*>(1);
        EXPECT_EQ(qarel_pro_get_eyetracker(url.c_str(), &other), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
        EXPECT_EQ(other, nullptr);
    }
    QarelProEyeTracker* again = nullptr;
    EXPECT_EQ(qarel_pro_get_eyetracker(own.url().c_str(), &again), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(again, tracker);
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_ADDRESS), own.url());
}

// A local service that takes the connection and never answers, at the
// device connect or at the first request after it, holds a lookup no longer
// than the deadline of that step, and terminate not at all, also while the
// request waits; what it holds ends on its own once the service goes.
TEST(SdkTrackerRecord, AServiceThatNeverAnswersHoldsNothing) {
    const struct {
        const char* name;
        std::vector<fake_prp_script> scripts;
        bool look_up;  // else terminate while the unanswered request waits
    } cases[] = {
        {"the connect", {{.never = true}, {.never = true}}, true},
        {"a request after the connect", {{}, {.never = true}}, true},
        {"a request after the connect, terminate meanwhile", {{}, {.never = true}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Many times the deadline of a step, well short of the client's own.
        watchdog limit(std::chrono::seconds(20), c.name);
        ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
        fake_device device("silent", "SN-SILENT-1");
        ASSERT_TRUE(device.start());
        for (const fake_prp_script& script : c.scripts) device.service->push_script(script);
        if (c.look_up) {
            QarelProEyeTracker* tracker = reinterpret_cast<QarelProEyeTracker*>(1);
            EXPECT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OL_TIMED_OUT);
            EXPECT_EQ(tracker, nullptr);
        } else {
            eyetrackercache_create_or_get_by_address_from_browser(device.url().c_str(), "Local browser", 0);
            ASSERT_TRUE(wait_until([&] { return device.service->requests().size() >= c.scripts.size(); }));
        }
        EXPECT_EQ(eyetracker_jobs_running(), 1);
        EXPECT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
        device.stop();
        EXPECT_TRUE(wait_until([] { return eyetracker_jobs_running() == 0; }));
    }
}

// A connect that outlives the deadline is waited for again by the record's
// next attempt, which takes its device: no second connect is begun.
TEST(SdkTrackerRecord, ALateConnectIsTakenByTheNextAttempt) {
    sdk_session session;
    fake_device device("late", "SN-LATE-1");
    ASSERT_TRUE(device.start());
    device.service->push_script({.delay_ms = EYETRACKER_CONNECT_DEADLINE_MS + 2000});
    QarelProEyeTracker* tracker = nullptr;
    EXPECT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OL_TIMED_OUT);
    EXPECT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    EXPECT_NE(tracker, nullptr);
    EXPECT_EQ(connect_requests(device), 1u);
}

TEST(SdkTrackerRecord, AnotherDeviceAtAKnownAddressGetsANewRecord) {
    sdk_session session;
    fake_device device("swap", "SN-SWAP-OLD");
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* old_record = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &old_record), QAREL_PRO_STATUS_OK);
    device.stop();
    ASSERT_TRUE(log_recorder::wait_for("Connection to eye tracker lost " + device.url()));

    device.serial = "SN-SWAP-NEW";
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    EXPECT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
    EXPECT_EQ(property(old_record, QAREL_PRO_PROPERTY_ADDRESS), "");
    EXPECT_EQ(property(old_record, QAREL_PRO_PROPERTY_SERIAL_NUMBER), "SN-SWAP-OLD");

    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    EXPECT_NE(tracker, old_record);
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER), "SN-SWAP-NEW");
}

// Two records of one device that have never connected, at two addresses,
// whose first checks end together: the first to claim the serial number
// stores it in the same step, so the second finds it and stays no record of
// its own. The claims are made here, in the order the checks would.
TEST(SdkTrackerCache, AClaimedSerialIsFoundByTheNextClaim) {
    sdk_session session;
    const std::string first = "qarel-prp://sdk-nobody-claim-1";
    const std::string second = "qarel-prp://sdk-nobody-claim-2";
    QarelProEyeTracker* records[2] = {eyetrackercache_create_or_get_by_address(first.c_str()),
                                      eyetrackercache_create_or_get_by_address(second.c_str())};
    // Their own checks fail first and then leave them alone.
    for (QarelProEyeTracker* record : records) eyetracker_ensure_initialized(record);
    const eyetracker_identity_t identity{"fake tracker", "SN-CLAIM-1", "Fake Model", "9.8.7", "fake runtime 1.2", 1,
                                         QAREL_PRO_CAPABILITIES_HAS_GAZE_DATA};
    EXPECT_EQ(eyetrackercache_claim_serial(records[0], identity, first), EYETRACKERCACHE_NO_CLASH);
    EXPECT_EQ(property(records[0], QAREL_PRO_PROPERTY_SERIAL_NUMBER), "SN-CLAIM-1");
    EXPECT_EQ(eyetracker_get_status(records[0]), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(eyetrackercache_claim_serial(records[1], identity, second), EYETRACKERCACHE_ALIASED);
    EXPECT_EQ(eyetrackercache_create_or_get_by_address(second.c_str()), records[0]);
    uint64_t count = 0;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 1u);
}

TEST(SdkTrackerCache, ConnectedRecordsOnlyWithinCapacity) {
    sdk_session session;
    fake_device devices[] = {{"cap1", "SN-CAP-1"}, {"cap2", "SN-CAP-2"}, {"cap3", "SN-CAP-3"}};
    for (fake_device& device : devices) {
        ASSERT_TRUE(device.start());
        QarelProEyeTracker* tracker = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    }
    eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-cap");  // never connects
    QarelProEyeTracker* found[3] = {nullptr, nullptr, nullptr};
    uint64_t count = 0;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(found, 2, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_NE(found[0], nullptr);
    EXPECT_NE(found[1], nullptr);
    EXPECT_EQ(found[2], nullptr);
    count = 0;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 5, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 3u);
}

TEST(SdkTrackerRecord, DeviceWithoutANameStillConnects) {
    sdk_session session;
    fake_device device("noname", "SN-NONAME-1");
    ASSERT_TRUE(device.start());
    prp_command_device_connect_response_t connected{};
    std::strcpy(connected.device_info.text_1, "SN-NONAME-1");
    device.service->set_connect_response(connected);  // no device name offered
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_DEVICE_NAME), "");
    EXPECT_EQ(device.name_reads(), 0u);
}

// Connects that terminate gave up and that end afterwards, all at once,
// each destroy the device they made in the client library's API context,
// which the last of them to let go destroys: never while another still
// destroys its device (AddressSanitizer, over rounds).
TEST(SdkTerminate, ConnectsGivenUpEndingTogetherOutliveNoContext) {
    constexpr uint32_t VERSION_QUERY = 1000;
    std::vector<std::unique_ptr<fake_qtp_device>> devices;
    for (int i = 0; i < 3; ++i) {
        devices.push_back(std::make_unique<fake_qtp_device>(
            fake_qtp_device_options{fake_qtp_unique_name(("given-up-" + std::to_string(i)).c_str())}));
        devices.back()->set_script(VERSION_QUERY, {.hold = true});
        ASSERT_TRUE(devices.back()->start());
    }
    for (size_t round = 1; round <= 25; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
        for (const auto& device : devices) {
            eyetrackercache_create_or_get_by_address_from_browser(device->url().c_str(), "Local browser", 0);
        }
        for (const auto& device : devices) ASSERT_TRUE(device->wait_for_requests(VERSION_QUERY, round));
        EXPECT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
        for (const auto& device : devices) device->release_held();
        ASSERT_TRUE(wait_until([] { return eyetracker_jobs_running() == 0; }));
    }
}

// Lookups that wait on their records while terminate runs are answered (by
// a failure, or 16 once terminate has begun), and terminate frees no record
// under them: four lookups wait on each record, and only one of them is
// woken by its answer at once (AddressSanitizer, over rounds).
TEST(SdkTerminate, LookupsWaitingMeanwhileAreAnswered) {
    constexpr int RECORDS = 2;
    constexpr int LOOKUPS = 8;
    constexpr int ROUNDS = 25;
    int checked = 0;
    for (int round = 0; checked < ROUNDS && round < 4 * ROUNDS; ++round) {
        SCOPED_TRACE(round);
        // A lookup left on a freed record may wait on a lock that no one holds.
        watchdog limit(std::chrono::seconds(20), "lookups during terminate");
        ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
        std::vector<std::thread> lookups;
        std::vector<QarelProStatus> answers(LOOKUPS, QAREL_PRO_STATUS_OK);
        std::vector<QarelProEyeTracker*> records(LOOKUPS, nullptr);
        for (int i = 0; i < LOOKUPS; ++i) {
            lookups.emplace_back([&, i] {
                const std::string url = "qarel-prp://sdk-nobody-terminate-" + std::to_string(i % RECORDS);
                answers[i] = qarel_pro_get_eyetracker(url.c_str(), &records[i]);
            });
        }
        // The lookups wait while the records' connects pause before their
        // retry. A round whose terminate missed that (the lookups had not
        // begun, or were answered already) checks nothing and is run again.
        const bool meanwhile =
            wait_until([] { return eyetracker_jobs_running() == RECORDS; }, std::chrono::seconds(5));
        EXPECT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
        for (std::thread& lookup : lookups) lookup.join();
        for (int i = 0; i < LOOKUPS; ++i) {
            EXPECT_TRUE(answers[i] == QAREL_PRO_STATUS_NOT_INITIALIZED ||
                        answers[i] == QAREL_PRO_STATUS_OL_CONNECTION_FAILED)
                << i << ": " << answers[i];
            EXPECT_EQ(records[i], nullptr);
        }
        EXPECT_TRUE(wait_until([] { return eyetracker_jobs_running() == 0; }));
        checked += meanwhile ? 1 : 0;
    }
    EXPECT_EQ(checked, ROUNDS) << "rounds whose terminate came while the lookups waited";
}

void count_gaze(QarelProGazeData*, void* count) { ++*static_cast<std::atomic<int>*>(count); }

// Starts the device, looks it up and subscribes gaze, until the device has
// started the stream.
void subscribe_gaze(fake_device& device, std::atomic<int>* gaze) {
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, count_gaze, gaze), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return commands(device, PRP_COMMAND_ENUM_STREAM_START) == 1; }));
}

// Terminate gives a connected device up without a request to it: a service
// that answers drops a closed link's subscriptions itself, and one that
// stopped answering would hold each request for its deadline. No stream is
// stopped by request, and the device's links close.
TEST(SdkTerminate, ADeviceIsGivenUpWithoutARequest) {
    std::atomic<int> gaze{0};
    sdk_session session;
    fake_device device("given-up", "SN-GIVEN-UP-1");
    ASSERT_NO_FATAL_FAILURE(subscribe_gaze(device, &gaze));
    const size_t requests = device.service->requests().size();
    EXPECT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
    EXPECT_TRUE(wait_until([&] { return device.service->connected_clients(0) == 0; }));
    EXPECT_EQ(commands(device, PRP_COMMAND_ENUM_STREAM_STOP), 0u);
    EXPECT_EQ(device.service->requests().size(), requests);
}

// A record reconnecting after its device was lost, its gaze subscription
// recorded, when terminate comes: while the connect waits for an answer, or
// while the check subscribes gaze again on the new device and the service
// never answers. Terminate waits for neither request (the client library's
// response deadline is 30 s; the watchdog's 20 s are many times the bound of
// a second and a refresh deadline), and nothing the record began outlives it.
TEST(SdkTerminate, AReconnectUnderWayIsNotWaitedFor) {
    const struct {
        const char* name;
        std::vector<fake_prp_script> scripts;  // of the service that answers again
        size_t stream_starts;                  // the new device's, once the last script is taken
    } cases[] = {
        {"the connect", {{.never = true}}, 0},
        {"the gaze subscription", {{}, {.never = true}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watchdog limit(std::chrono::seconds(20), std::string("terminate during a reconnect: ") + c.name);
        std::atomic<int> gaze{0};
        sdk_session session;
        fake_device device("resubscribe", "SN-RESUBSCRIBE-1");
        ASSERT_NO_FATAL_FAILURE(subscribe_gaze(device, &gaze));
        device.stop();
        ASSERT_TRUE(log_recorder::wait_for("Connection to eye tracker lost " + device.url()));

        ASSERT_TRUE(device.start());
        for (const fake_prp_script& script : c.scripts) device.service->push_script(script);
        // Listed by discovery again: the record tries at once.
        eyetrackercache_create_or_get_by_address_from_browser(device.url().c_str(), "Local browser", 0);
        ASSERT_TRUE(wait_until([&] { return device.service->requests().size() >= c.scripts.size(); }));
        EXPECT_EQ(commands(device, PRP_COMMAND_ENUM_STREAM_START), c.stream_starts);
        EXPECT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
        EXPECT_EQ(log_recorder::count("Connection to eye tracker restored"), 0u);
        device.stop();
        EXPECT_TRUE(wait_until([] { return eyetracker_jobs_running() == 0; }));
    }
}

}  // namespace

namespace {

struct call_probe {
    std::atomic<int> calls{0};
    qarel_device_t* device = nullptr;
};

QarelProStatus probe_call(QarelProEyeTracker*, qarel_device_t** device, void* data) {
    auto* probe = static_cast<call_probe*>(data);
    probe->device = *device;
    probe->calls++;
    return QAREL_PRO_STATUS_OL_NOT_SUBSCRIBED;
}

TEST(SdkTrackerRecord, CallsRunOnTheTaskThreadAfterConnecting) {
    sdk_session session;
    fake_device device("call", "SN-CALL-1");
    ASSERT_TRUE(device.start());
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);

    call_probe probe;
    EXPECT_EQ(eyetracker_call(tracker, probe_call, &probe, 1), QAREL_PRO_STATUS_OL_NOT_SUBSCRIBED);
    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_NE(probe.device, nullptr);
    EXPECT_EQ(eyetracker_call(tracker, probe_call, &probe, 0), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return probe.calls.load() == 2; }));

    eyetracker_periodic_call_t* periodic = nullptr;
    ASSERT_EQ(eyetracker_periodic_call_add(tracker, probe_call, &probe, 5, &periodic), QAREL_PRO_STATUS_OK);
    ASSERT_TRUE(wait_until([&] { return probe.calls.load() >= 5; }));
    eyetracker_periodic_call_remove(tracker, periodic);
    int after_remove = probe.calls.load();
    EXPECT_EQ(eyetracker_call_no_context(
                  tracker, [](void*) { return QAREL_PRO_STATUS_OK; }, nullptr, 1),
              QAREL_PRO_STATUS_OK);
    EXPECT_EQ(probe.calls.load(), after_remove);

    // A failed record answers with its failure and does not run the call.
    QarelProEyeTracker* failed = nullptr;
    EXPECT_EQ(qarel_pro_get_eyetracker("qarel-prp://sdk-nobody-call", &failed), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
    QarelProEyeTracker* record = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-call");
    eyetracker_ensure_initialized(record);
    call_probe unused;
    EXPECT_EQ(eyetracker_call(record, probe_call, &unused, 1), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
    EXPECT_EQ(unused.calls.load(), 0);
}

}  // namespace
