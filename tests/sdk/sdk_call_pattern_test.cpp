// The call pattern of the entry points built so far: 16 before initialise
// except where exempt, 10 for each NULL pointer, the discovery grace period,
// and the life cycle (again after terminate, terminate with connected trackers).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "eyetracker.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"

namespace {

void on_stream_error(QarelProStreamErrorData*, void*) {}
void on_log(int64_t, QarelProLogSource, QarelProLogLevel, const char*) {}

struct entry_case {
    const char* name;
    std::function<QarelProStatus(QarelProEyeTracker* tracker)> call;
    QarelProStatus before_initialize;  // with valid arguments
};

QarelProSDKVersion version;
int64_t time_stamp;
uint64_t count;
char text[QAREL_PRO_PROPERTY_SIZE];
QarelProCapabilities capabilities;
QarelProEyeTracker* out_tracker;

const entry_case ENTRIES[] = {
    {"get_sdk_version", [](QarelProEyeTracker*) { return qarel_pro_get_sdk_version(&version); }, QAREL_PRO_STATUS_OK},
    {"get_ol_api_version", [](QarelProEyeTracker*) { return qarel_pro_get_ol_api_version(&version); },
     QAREL_PRO_STATUS_NOT_INITIALIZED},
    {"get_system_time_stamp", [](QarelProEyeTracker*) { return qarel_pro_get_system_time_stamp(&time_stamp); },
     QAREL_PRO_STATUS_NOT_INITIALIZED},
    {"find_all_eyetrackers", [](QarelProEyeTracker*) { return qarel_pro_find_all_eyetrackers(nullptr, 0, &count); },
     QAREL_PRO_STATUS_NOT_INITIALIZED},
    {"get_eyetracker",
     [](QarelProEyeTracker*) { return qarel_pro_get_eyetracker("qarel-prp://sdk-nobody-pattern", &out_tracker); },
     QAREL_PRO_STATUS_NOT_INITIALIZED},
    {"get_property", [](QarelProEyeTracker* t) { return qarel_pro_get_property(t, QAREL_PRO_PROPERTY_ADDRESS, text); },
     QAREL_PRO_STATUS_OK},
    {"get_capabilities", [](QarelProEyeTracker* t) { return qarel_pro_get_capabilities(t, &capabilities); },
     QAREL_PRO_STATUS_OK},
    {"report_stream_error", [](QarelProEyeTracker* t) { return qarel_pro_report_stream_error(t, "m"); },
     QAREL_PRO_STATUS_NOT_INITIALIZED},
    {"subscribe_to_stream_errors",
     [](QarelProEyeTracker* t) { return qarel_pro_subscribe_to_stream_errors(t, on_stream_error, nullptr); },
     QAREL_PRO_STATUS_NOT_INITIALIZED},
    {"unsubscribe_from_stream_errors",
     [](QarelProEyeTracker* t) { return qarel_pro_unsubscribe_from_stream_errors(t, on_stream_error); },
     QAREL_PRO_STATUS_NOT_INITIALIZED},
    {"terminate", [](QarelProEyeTracker*) { return qarel_pro_terminate(); }, QAREL_PRO_STATUS_NOT_INITIALIZED},
};

// Before initialise no entry point may look at the record it is given, so a
// pointer to nothing stands in for one.
TEST(SdkCallPattern, BeforeInitialize) {
    QarelProEyeTracker* stale = reinterpret_cast<QarelProEyeTracker*>(alignof(QarelProEyeTracker));
    for (const entry_case& entry : ENTRIES) {
        SCOPED_TRACE(entry.name);
        if (entry.before_initialize != QAREL_PRO_STATUS_OK) {
            EXPECT_EQ(entry.call(stale), entry.before_initialize);
        }
    }
    EXPECT_EQ(qarel_pro_get_sdk_version(&version), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 10);
    EXPECT_EQ(version.revision, 1);
    EXPECT_EQ(version.build, 25);
    EXPECT_EQ(qarel_pro_logging_subscribe(on_log), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_logging_unsubscribe(), QAREL_PRO_STATUS_OK);
}

TEST(SdkCallPattern, NullPointers) {
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    QarelProEyeTracker* tracker = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-null");
    const struct {
        const char* name;
        std::function<QarelProStatus()> call;
    } cases[] = {
        {"sdk version", [] { return qarel_pro_get_sdk_version(nullptr); }},
        {"api version", [] { return qarel_pro_get_ol_api_version(nullptr); }},
        {"time stamp", [] { return qarel_pro_get_system_time_stamp(nullptr); }},
        {"find count", [] { return qarel_pro_find_all_eyetrackers(nullptr, 0, nullptr); }},
        {"lookup address", [] { return qarel_pro_get_eyetracker(nullptr, &out_tracker); }},
        {"lookup out", [] { return qarel_pro_get_eyetracker("qarel-prp://x", nullptr); }},
        {"property record", [] { return qarel_pro_get_property(nullptr, QAREL_PRO_PROPERTY_ADDRESS, text); }},
        {"property buffer", [&] { return qarel_pro_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, nullptr); }},
        {"property index -1", [&] { return qarel_pro_get_property(tracker, static_cast<QarelProProperty>(-1), text); }},
        {"capabilities record", [] { return qarel_pro_get_capabilities(nullptr, &capabilities); }},
        {"capabilities out", [&] { return qarel_pro_get_capabilities(tracker, nullptr); }},
        {"logger", [] { return qarel_pro_logging_subscribe(nullptr); }},
        {"report record", [] { return qarel_pro_report_stream_error(nullptr, "m"); }},
        {"report message", [&] { return qarel_pro_report_stream_error(tracker, nullptr); }},
        {"subscribe record", [] { return qarel_pro_subscribe_to_stream_errors(nullptr, on_stream_error, nullptr); }},
        {"subscribe callback", [&] { return qarel_pro_subscribe_to_stream_errors(tracker, nullptr, nullptr); }},
        {"unsubscribe record", [] { return qarel_pro_unsubscribe_from_stream_errors(nullptr, on_stream_error); }},
        {"unsubscribe callback", [&] { return qarel_pro_unsubscribe_from_stream_errors(tracker, nullptr); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), QAREL_PRO_STATUS_INVALID_PARAMETER) << c.name;

    EXPECT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_ALREADY_INITIALIZED);
    QarelProSDKVersion api{};
    EXPECT_EQ(qarel_pro_get_ol_api_version(&api), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(api.major, 4);
    EXPECT_EQ(api.minor, 19);
    int64_t first = 0;
    int64_t second = 0;
    EXPECT_EQ(qarel_pro_get_system_time_stamp(&first), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_get_system_time_stamp(&second), QAREL_PRO_STATUS_OK);
    EXPECT_GE(second, first);
}

TEST(SdkLifeCycle, FindAllWaitsForTheGracePeriodThenAnswersAtOnce) {
    uint64_t started = get_time_ms();
    sdk_session session;
    uint64_t n = 99;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &n), QAREL_PRO_STATUS_OK);
    EXPECT_GE(get_time_ms() - started, 2000u);
    EXPECT_EQ(n, 0u);
}

TEST(SdkLifeCycle, InitializeAgainGivesAnEmptyCacheAndTerminateTakesConnectedTrackers) {
    fake_device devices[] = {{"life1", "SN-LIFE-1"}, {"life2", "SN-LIFE-2"}};
    ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
    for (fake_device& device : devices) {
        ASSERT_TRUE(device.start());
        QarelProEyeTracker* tracker = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    }
    ASSERT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
    for (fake_device& device : devices) {
        EXPECT_TRUE(wait_until([&] { return device.service->connected_clients(0) == 0; }));
    }

    ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
    uint64_t n = 99;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &n), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(n, 0u);
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(devices[0].url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &n), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
}

TEST(SdkLifeCycle, LookupOfAnAddressWithoutADevice) {
    sdk_session session;
    QarelProEyeTracker* tracker = reinterpret_cast<QarelProEyeTracker*>(1);
    EXPECT_EQ(qarel_pro_get_eyetracker("qarel-prp://sdk-nobody-lookup", &tracker),
              QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
    EXPECT_EQ(tracker, nullptr);
    EXPECT_EQ(qarel_pro_get_eyetracker("", &tracker), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
}

}  // namespace
