// The connection check's name read over the fake legacy device, on the
// legacy route and through prp-test-service: a read the device refuses
// while it answers leaves the user's connection, gaze and notifications as
// they were, and is told once; a lost link and a read left unanswered end
// the connection, told once and restored by a lookup; through a service,
// which cannot tell a refusal from silence, a refusal ends it as well.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "data_stream_helpers.h"
#include "eyetracker.h"
#include "fake_qtp_device.h"
#include "fake_qtp_property_changes.h"
#include "prp_test_service_process.h"
#include "sdk_fixture.h"

namespace {

// Each connection check reads the device's name.
constexpr uint32_t NAME_READ = 1700;
// How often a connection's set-up asks a name read the device refuses throughout.
constexpr int SET_UP_NAME_READS = 6;
const std::string DEVICE_NAME = "Fake device";  // the model's
const std::string REFUSAL_LINE = "refused to tell its name";

// prp-test-service, killed when it goes.
struct service_process {
    std::unique_ptr<prp_test_service_process> process;
    ~service_process() {
        if (process) process->stop(SIGKILL);
    }
};

// The fake legacy device streaming gaze, and on the service route
// prp-test-service in front of it; a tracker of the SDK on whichever the
// SDK talks to, with gaze, notifications and stream errors subscribed.
struct watched_device {
    sdk_session session;
    std::string name = fake_qtp_unique_name("sdk-check");
    std::string serial = "SN-" + name;
    fake_qtp_device device{{name, false, 0x10008}};
    service_process service;
    std::string url;
    QarelProEyeTracker* tracker = nullptr;
    recorder<QarelProGazeData> gaze;
    recorder<QarelProNotification> notes;
    stream_errors errors;
    terminate_at_exit terminate;  // before the recorders go

    void start_device() {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        device.set_identity({serial, "Fake screen-based tracker", "SB1", "1.0.0"});
        device.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t stamp) {
            return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index));
        });
        device.set_stream_rate(FAKE_QTP_STREAM_GAZE, 60);
        ASSERT_TRUE(device.start());
        url = device.url();
    }
    void start_service() {
        service.process = prp_test_service_started(device.url());
        ASSERT_NE(service.process, nullptr);
        url = service.process->url;
    }
    void start(bool through_service) {
        ASSERT_NO_FATAL_FAILURE(start_device());
        if (through_service) {
            ASSERT_NO_FATAL_FAILURE(start_service());
        }
        ASSERT_EQ(qarel_pro_get_eyetracker(url.c_str(), &tracker), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_notifications(tracker, recorder<QarelProNotification>::on, &notes),
                  QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(tracker, recorder<QarelProGazeData>::on, &gaze),
                  QAREL_PRO_STATUS_OK);
        ASSERT_TRUE(wait_until([&] { return gaze.size() >= 5; })) << "no gaze";
    }

    // A record made by discovery (name flag 0, a browser's name) or by a
    // lookup, connected.
    void connect(bool by_discovery) {
        if (by_discovery) {
            tracker = eyetrackercache_create_or_get_by_address_from_browser(url.c_str(), "Test browser", 0);
            ASSERT_NE(tracker, nullptr);
            eyetracker_ensure_initialized(tracker);
            ASSERT_EQ(eyetracker_get_status(tracker), QAREL_PRO_STATUS_OK);
        } else {
            ASSERT_EQ(qarel_pro_get_eyetracker(url.c_str(), &tracker), QAREL_PRO_STATUS_OK);
        }
    }

    size_t name_reads() {
        size_t n = 0;
        for (const fake_qtp_request& request : device.requests()) n += request.op_code == NAME_READ;
        return n;
    }
    bool wait_for_name_reads(size_t count) {
        return device.wait_for_requests(NAME_READ, count, std::chrono::seconds(30));
    }
    size_t notifications(QarelProNotificationType type) {
        size_t n = 0;
        for (const QarelProNotification& note : notes.all()) n += note.notification_type == type;
        return n;
    }
    // The device changes its frequency, as another client would; the
    // subscriber, made long before, hears the value it went to.
    bool hears_a_change() {
        fake_qtp_make_change(device, fake_qtp_property_change_named("frequency pair"));
        const auto hz = static_cast<float>(device.device_snapshot().frequency_pair.first);
        return wait_until([&] {
            for (const QarelProNotification& note : notes.all()) {
                if (note.notification_type == QAREL_PRO_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED &&
                    note.value.output_frequency == hz) {
                    return true;
                }
            }
            return false;
        });
    }
    // The stream errors told so far, other than the user's: a report of the
    // user's own, delivered behind them, has come.
    size_t told_errors() {
        const std::string marker = "told up to here";
        EXPECT_EQ(qarel_pro_report_stream_error(tracker, marker.c_str()), QAREL_PRO_STATUS_OK);
        EXPECT_TRUE(wait_until([&] { return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_USER, marker); }));
        std::lock_guard hold(errors.lock);
        size_t n = 0;
        for (const auto& [source, message] : errors.seen) n += source != QAREL_PRO_STREAM_ERROR_SOURCE_USER;
        return n;
    }
    std::string device_name() {
        char buffer[QAREL_PRO_PROPERTY_SIZE];
        EXPECT_EQ(qarel_pro_get_property(tracker, QAREL_PRO_PROPERTY_DEVICE_NAME, buffer), QAREL_PRO_STATUS_OK);
        return buffer;
    }

    // Gaze reaches the subscriber after each of the next checks: its
    // connection, and with it the stream, stood through every one.
    void gaze_after_each_check(int checks) {
        for (int check = 1; check <= checks; ++check) {
            SCOPED_TRACE("check " + std::to_string(check));
            ASSERT_TRUE(wait_for_name_reads(name_reads() + 1)) << "no connection check";
            const size_t rows = gaze.size();
            ASSERT_TRUE(wait_until([&] { return gaze.size() > rows; })) << "no gaze";
        }
    }
    // The loss, told, is mended by a lookup, as after any loss; gaze resumes.
    void restore_by_a_lookup() {
        ASSERT_TRUE(wait_until([&] { return notifications(QAREL_PRO_NOTIFICATION_CONNECTION_LOST) > 0; }));
        ASSERT_TRUE(wait_until([&] { return device_released(tracker); }));
        QarelProEyeTracker* again = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(url.c_str(), &again), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(again, tracker);
        ASSERT_TRUE(wait_until([&] { return notifications(QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED) > 0; }));
        const size_t rows = gaze.size();
        ASSERT_TRUE(wait_until([&] { return gaze.size() > rows; })) << "gaze did not resume";
    }
};

struct made_by {
    const char* name;
    bool discovery;
};
constexpr made_by MADE_BY[] = {{"a lookup", false}, {"discovery", true}};

fake_qtp_script refused(int times) {
    fake_qtp_script script;
    script.protocol_error = 1;
    script.times = times;
    return script;
}

enum class befalls {
    refused_once,
    refused_for_five_seconds,  // three checks' reads, then answered
    links_closed,              // the device still listening
    left_unanswered,           // one read, past the client's time limit
};

struct check_case {
    const char* name;
    bool through_service;
    befalls what;
    bool kept;  // the connection stands
};

void befall(watched_device& watched, befalls what) {
    fake_qtp_device& device = watched.device;
    const size_t reads = watched.name_reads();
    switch (what) {
        case befalls::refused_once:
            device.set_script(NAME_READ, refused(1));
            ASSERT_TRUE(watched.wait_for_name_reads(reads + 1));
            break;
        case befalls::refused_for_five_seconds:
            device.set_script(NAME_READ, refused(-1));
            ASSERT_TRUE(watched.wait_for_name_reads(reads + 3));
            device.clear_script(NAME_READ);
            break;
        case befalls::links_closed:
            device.close_main_links();
            break;
        case befalls::left_unanswered: {
            fake_qtp_script silent;
            silent.never = true;
            silent.times = 1;
            device.set_script(NAME_READ, silent);
            ASSERT_TRUE(watched.wait_for_name_reads(reads + 1));
            break;
        }
    }
}

TEST(SdkConnectionCheck, ARefusedNameReadKeepsTheConnectionAndOnlyALossEndsIt) {
    constexpr check_case CASES[] = {
        {"refused once", false, befalls::refused_once, true},
        {"refused for five seconds, then answered", false, befalls::refused_for_five_seconds, true},
        {"links closed", false, befalls::links_closed, false},
        {"one read left unanswered", false, befalls::left_unanswered, false},
        // A service cannot say whether its device refused or went silent.
        {"refused once through a service", true, befalls::refused_once, false},
    };
    auto run = [](const check_case& row) {
        watched_device watched;
        ASSERT_NO_FATAL_FAILURE(watched.start(row.through_service));
        ASSERT_EQ(watched.device_name(), DEVICE_NAME);
        const size_t links = watched.device.accepted_main_links();
        log_recorder::clear();
        ASSERT_NO_FATAL_FAILURE(befall(watched, row.what));

        if (row.kept) {
            ASSERT_NO_FATAL_FAILURE(watched.gaze_after_each_check(3));
            EXPECT_TRUE(watched.hears_a_change()) << "no change heard";
            EXPECT_EQ(watched.device.accepted_main_links(), links) << "connected anew";
            EXPECT_EQ(watched.device_name(), DEVICE_NAME);
            EXPECT_EQ(log_recorder::count(REFUSAL_LINE), 1u);
            EXPECT_EQ(watched.told_errors(), 0u);
        } else {
            ASSERT_NO_FATAL_FAILURE(watched.restore_by_a_lookup());
            EXPECT_EQ(log_recorder::count("Connection to eye tracker lost " + watched.url), 1u);
        }
        const size_t losses = row.kept ? 0 : 1;
        EXPECT_EQ(watched.notifications(QAREL_PRO_NOTIFICATION_CONNECTION_LOST), losses);
        EXPECT_EQ(watched.notifications(QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED), losses);
    };
    for (const check_case& row : CASES) {
        SCOPED_TRACE(row.name);
        run(row);
    }
}

// A first connection whose name read the device refuses is made with the
// name the record has, none, and the next check reads the name: also for a
// record that discovery made, whose name flag alone would have it copy its
// own empty name for good.
TEST(SdkConnectionCheck, AFirstConnectionWhoseNameIsRefusedReadsItAtTheNextCheck) {
    auto run = [](const made_by& row) {
        watched_device watched;
        log_recorder::clear();
        ASSERT_NO_FATAL_FAILURE(watched.start_device());
        // The module's own probe at the connection's set-up is answered; the
        // connection check's read after it is not.
        fake_qtp_script refused_after_probe = refused(1);
        refused_after_probe.skip = 1;
        watched.device.set_script(NAME_READ, refused_after_probe);
        ASSERT_NO_FATAL_FAILURE(watched.connect(row.discovery));
        // Read before the count: with two reads made by then, the name is the refused one's.
        const std::string first = watched.device_name();
        if (watched.name_reads() == 2) {
            EXPECT_EQ(first, "");
        }
        ASSERT_TRUE(watched.wait_for_name_reads(3));
        ASSERT_TRUE(wait_until([&] { return watched.device_name() == DEVICE_NAME; }));
        EXPECT_EQ(watched.device.accepted_main_links(), 1u);
        EXPECT_EQ(log_recorder::count(REFUSAL_LINE), 1u);
    };
    for (const made_by& row : MADE_BY) {
        SCOPED_TRACE(row.name);
        run(row);
    }
}

// A device whose module found no name on one connection (its probe at the
// set-up refused through every ask) offers none there, and the record goes
// without; the next connection asks again, whatever the name flag learned,
// for a record made by a lookup and one made by discovery alike.
TEST(SdkConnectionCheck, ANameNotOfferedOnOneConnectionIsReadOnTheNext) {
    auto run = [](const made_by& row) {
        watched_device watched;
        ASSERT_NO_FATAL_FAILURE(watched.start_device());
        // The module's probe, and its five asks again.
        watched.device.set_script(NAME_READ, refused(SET_UP_NAME_READS));
        ASSERT_NO_FATAL_FAILURE(watched.connect(row.discovery));
        ASSERT_EQ(qarel_pro_subscribe_to_notifications(watched.tracker, recorder<QarelProNotification>::on,
                                                       &watched.notes),
                  QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_gaze_data(watched.tracker, recorder<QarelProGazeData>::on, &watched.gaze),
                  QAREL_PRO_STATUS_OK);
        // The connection's first refresh, which its status 0 follows, found
        // no name offered; its later checks ask the device nothing of it.
        ASSERT_TRUE(wait_until([&] { return watched.gaze.size() >= 5; })) << "no gaze";
        EXPECT_EQ(watched.device_name(), "");
        EXPECT_EQ(watched.name_reads(), static_cast<size_t>(SET_UP_NAME_READS));
        watched.device.close_main_links();
        ASSERT_NO_FATAL_FAILURE(watched.restore_by_a_lookup());
        EXPECT_TRUE(wait_until([&] { return watched.device_name() == DEVICE_NAME; })) << "the name was not read again";
    };
    for (const made_by& row : MADE_BY) {
        SCOPED_TRACE(row.name);
        run(row);
    }
}

}  // namespace
