// Tracker records over real sockets: address clean-up, the connect and lost
// lines, notifications 0 and 1, the one retry on a closed connection, serial
// clashes both ways, connected records only in the answer, properties.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "eyetracker.h"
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

    fake_device second("move2", "SN-MOVE-1");
    ASSERT_TRUE(second.start());
    QarelProEyeTracker* newcomer = nullptr;
    EXPECT_EQ(qarel_pro_get_eyetracker(second.url().c_str(), &newcomer), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
    EXPECT_EQ(newcomer, nullptr);
    EXPECT_EQ(property(tracker, QAREL_PRO_PROPERTY_ADDRESS), second.url());

    QarelProEyeTracker* found = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(second.url().c_str(), &found), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(found, tracker);
    uint64_t count = 0;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &count), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(count, 1u);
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
