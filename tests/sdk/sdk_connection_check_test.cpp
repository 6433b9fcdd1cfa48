// The connection check's read over the fake legacy device, on the legacy
// route and through prp-test-service: the name, or where the connection
// offers none a read that stands in for it. A read the device refuses while
// it answers leaves the user's connection, gaze and notifications as they
// were, and is told once; a lost link and a read left unanswered end the
// connection, told once and restored by a lookup; through a service, which
// cannot tell a refusal from silence, a refusal ends it as well.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iterator>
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

// Each connection check reads the device's name; where the connection
// offers none, its frequency pair, and where it offers neither, its display
// area.
constexpr uint32_t NAME_READ = 1700;
constexpr uint32_t FREQUENCY_READ = 1650;
constexpr uint32_t DISPLAY_AREA_READ = 1430;
constexpr uint32_t NOT_SUPPORTED = 0x20000500;
// How often a connection's set-up asks a name read the device refuses throughout.
constexpr int SET_UP_NAME_READS = 6;
const std::string DEVICE_NAME = "Fake device";  // the model's
const std::string REFUSAL_LINE = "refused to tell its name";
constexpr const char* NOTHING_TO_READ_LINE = "offers nothing the connection check can read";

// prp-test-service, killed when it goes.
struct service_process {
    std::unique_ptr<prp_test_service_process> process;
    ~service_process() {
        if (process) process->stop(SIGKILL);
    }
};

fake_qtp_script refused(int times) {
    fake_qtp_script script;
    script.protocol_error = 1;
    script.times = times;
    return script;
}

fake_qtp_script not_supported() {
    fake_qtp_script script;
    script.protocol_error = NOT_SUPPORTED;
    return script;
}

// The fake legacy device streaming gaze, and on the service route
// prp-test-service in front of it; a tracker of the SDK on whichever the
// SDK talks to, with gaze, notifications and stream errors subscribed. The
// SDK is the caller's, terminated before the device goes.
struct checked_device {
    std::string name = fake_qtp_unique_name("sdk-check");
    std::string serial = "SN-" + name;
    fake_qtp_device device{{name, false, 0x10008}};
    service_process service;
    std::string url;
    QarelProEyeTracker* tracker = nullptr;
    recorder<QarelProGazeData> gaze;
    recorder<QarelProNotification> notes;
    stream_errors errors;

    void start_device() {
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

    size_t reads(uint32_t op_code) {
        size_t n = 0;
        for (const fake_qtp_request& request : device.requests()) n += request.op_code == op_code;
        return n;
    }
    bool wait_for_reads(uint32_t op_code, size_t count) {
        return device.wait_for_requests(op_code, count, std::chrono::seconds(30));
    }
    size_t name_reads() { return reads(NAME_READ); }
    bool wait_for_name_reads(size_t count) { return wait_for_reads(NAME_READ, count); }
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

// One device with an SDK of its own.
struct watched_device : checked_device {
    sdk_session session;
    terminate_at_exit terminate;  // before the recorders go
};

struct made_by {
    const char* name;
    bool discovery;
};
constexpr made_by MADE_BY[] = {{"a lookup", false}, {"discovery", true}};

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

// What a connection offers the check to read: the module's probe of the name
// at the set-up, and the check's reads after it, answered "not supported".
enum class offers { name, frequency, display_area };

constexpr uint32_t CHECK_READ_OF[] = {NAME_READ, FREQUENCY_READ, DISPLAY_AREA_READ};

uint32_t check_read_of(offers what) { return CHECK_READ_OF[static_cast<int>(what)]; }

void offer(checked_device& checked, offers what) {
    if (what != offers::name) checked.device.set_script(NAME_READ, not_supported());
    if (what == offers::display_area) checked.device.set_script(FREQUENCY_READ, not_supported());
}

// A device for each row, offering what the row says, started on its route.
template <typename Case, size_t N>
void start_devices(const Case (&cases)[N], std::vector<std::unique_ptr<checked_device>>& devices) {
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        devices.push_back(std::make_unique<checked_device>());
        offer(*devices.back(), row.what);
        ASSERT_NO_FATAL_FAILURE(devices.back()->start(row.through_service));
    }
}

// The lines said since a system time stamp that which picks.
size_t lines_since(int64_t since, const std::function<bool(const recorded_line&)>& which) {
    size_t n = 0;
    for (const recorded_line& line : log_recorder::lines()) n += line.system_time_stamp >= since && which(line);
    return n;
}

int64_t system_time_now() {
    int64_t now = 0;
    EXPECT_EQ(qarel_pro_get_system_time_stamp(&now), QAREL_PRO_STATUS_OK);
    return now;
}

enum class answering {
    always,
    refusing_five_checks,  // every read, then answered again
    withdrawing_its_display_area,
};

struct kept_case {
    const char* name;
    bool through_service;
    offers what;
    answering how;
    const char* told;  // the one line said of the device meanwhile, or none
};

// A device that offers no name keeps its connection as long as it answers
// the read the check makes in the name's stead, a refusal included: the
// read reaches the device at each check, through a service too, the name is
// not asked again, and nothing is said at each check. Where the connection
// offers nothing to read, that is said once. The rows watch side by side,
// for 15 checks of the first.
TEST(SdkConnectionCheck, ANamelessDeviceIsKeptWhileItAnswersTheReadThatStandsInForItsName) {
    constexpr kept_case CASES[] = {
        {"nameless", false, offers::frequency, answering::always, nullptr},
        {"nameless, through a service", true, offers::frequency, answering::always, nullptr},
        {"nameless, refusing every read for five checks", false, offers::frequency,
         answering::refusing_five_checks, "refused to tell its gaze output frequency"},
        {"without a name or a frequency", false, offers::display_area, answering::always, nullptr},
        {"without a name or a frequency, then its display area withdrawn", false, offers::display_area,
         answering::withdrawing_its_display_area, NOTHING_TO_READ_LINE},
    };
    constexpr size_t ROWS = std::size(CASES);
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    std::vector<std::unique_ptr<checked_device>> devices;
    terminate_at_exit terminate;  // before the devices go
    ASSERT_NO_FATAL_FAILURE(start_devices(CASES, devices));
    size_t links[ROWS], names[ROWS], checks[ROWS];
    for (size_t i = 0; i < ROWS; ++i) {
        checked_device& checked = *devices[i];
        // One check after the lookup's, which found what the connection offers.
        ASSERT_TRUE(checked.wait_for_reads(check_read_of(CASES[i].what),
                                           checked.reads(check_read_of(CASES[i].what)) + 1));
        links[i] = checked.device.accepted_main_links();
        names[i] = checked.name_reads();
        checks[i] = checked.reads(check_read_of(CASES[i].what));
    }
    const int64_t watch_from = system_time_now();
    size_t withdrawn_at = 0;
    for (size_t i = 0; i < ROWS; ++i) {
        fake_qtp_device& device = devices[i]->device;
        switch (CASES[i].how) {
            case answering::always:
                break;
            case answering::refusing_five_checks:
                device.set_script(FREQUENCY_READ, refused(-1));
                device.set_script(DISPLAY_AREA_READ, refused(-1));
                break;
            case answering::withdrawing_its_display_area:
                device.set_script(DISPLAY_AREA_READ, not_supported());
                break;
        }
    }
    for (size_t i = 0; i < ROWS; ++i) {
        checked_device& checked = *devices[i];
        if (CASES[i].how == answering::refusing_five_checks) {
            EXPECT_TRUE(checked.wait_for_reads(FREQUENCY_READ, checks[i] + 5)) << "the check stopped reading";
            checked.device.clear_script(FREQUENCY_READ);
            checked.device.clear_script(DISPLAY_AREA_READ);
        } else if (CASES[i].how == answering::withdrawing_its_display_area) {
            ASSERT_TRUE(log_recorder::wait_for(checked.url + " (" + checked.serial + ") " + CASES[i].told));
            withdrawn_at = checked.reads(DISPLAY_AREA_READ);
        }
    }
    ASSERT_TRUE(devices[0]->wait_for_reads(check_read_of(CASES[0].what), checks[0] + 15)) << "the watch";

    for (size_t i = 0; i < ROWS; ++i) {
        const kept_case& row = CASES[i];
        checked_device& checked = *devices[i];
        SCOPED_TRACE(row.name);
        const uint32_t read = check_read_of(row.what);
        if (row.how == answering::withdrawing_its_display_area) {
            EXPECT_EQ(checked.reads(read), withdrawn_at) << "asked what it withdrew";
        } else {
            EXPECT_TRUE(checked.wait_for_reads(read, checks[i] + 10)) << "the check did not reach the device";
        }
        EXPECT_EQ(checked.name_reads(), names[i]) << "the name was asked again";
        EXPECT_EQ(checked.device.accepted_main_links(), links[i]) << "connected anew";
        EXPECT_EQ(checked.notifications(QAREL_PRO_NOTIFICATION_CONNECTION_LOST), 0u);
        EXPECT_EQ(checked.told_errors(), 0u);
        const size_t rows = checked.gaze.size();
        EXPECT_TRUE(wait_until([&] { return checked.gaze.size() > rows; })) << "no gaze";
        const size_t said = lines_since(watch_from, [&](const recorded_line& line) {
            return line.text.find(checked.url) != std::string::npos;
        });
        EXPECT_EQ(said, row.told != nullptr ? 1u : 0u);
        if (row.told != nullptr) {
            EXPECT_EQ(log_recorder::count(row.told), 1u);
        }
    }
    EXPECT_EQ(lines_since(watch_from,
                          [](const recorded_line& line) { return line.source == QAREL_PRO_LOG_SOURCE_OSTREL; }),
              0u)
        << "the client library spoke at the checks";
}

enum class stops {
    answering,       // every read the check may make left unanswered, the link up
    its_links_close, // the device still listening
};

struct lost_case {
    const char* name;
    bool through_service;
    offers what;
    bool name_withdrawn;  // answered "not supported" at a check before it stops
    stops how;
};

// A device that stops answering is told lost, once, whatever read the check
// makes of it, also where it took back its name on the connection, and a
// lookup restores it once it answers again; as is a nameless device whose
// links close. The rows run side by side.
TEST(SdkConnectionCheck, ADeviceThatStopsAnsweringIsToldLostWhateverTheCheckReads) {
    constexpr lost_case CASES[] = {
        {"named", false, offers::name, false, stops::answering},
        {"named, then its name withdrawn", false, offers::name, true, stops::answering},
        {"nameless", false, offers::frequency, false, stops::answering},
        {"nameless, through a service", true, offers::frequency, false, stops::answering},
        {"without a name or a frequency", false, offers::display_area, false, stops::answering},
        {"nameless, its links closed", false, offers::frequency, false, stops::its_links_close},
    };
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    std::vector<std::unique_ptr<checked_device>> devices;
    terminate_at_exit terminate;  // before the devices go
    ASSERT_NO_FATAL_FAILURE(start_devices(CASES, devices));
    for (size_t i = 0; i < std::size(CASES); ++i) {
        checked_device& checked = *devices[i];
        if (!CASES[i].name_withdrawn) continue;
        const size_t names = checked.name_reads();
        checked.device.set_script(NAME_READ, not_supported());
        ASSERT_TRUE(checked.wait_for_name_reads(names + 1)) << CASES[i].name;
    }
    fake_qtp_script silent;
    silent.never = true;
    for (size_t i = 0; i < std::size(CASES); ++i) {
        fake_qtp_device& device = devices[i]->device;
        if (CASES[i].how == stops::its_links_close) {
            device.close_main_links();
            continue;
        }
        for (uint32_t read : CHECK_READ_OF) device.set_script(read, silent);
    }
    auto told_lost_and_restored = [](const lost_case& row, checked_device& checked) {
        ASSERT_TRUE(wait_until([&] { return checked.notifications(QAREL_PRO_NOTIFICATION_CONNECTION_LOST) > 0; }))
            << "never told lost";
        for (uint32_t read : CHECK_READ_OF) checked.device.clear_script(read);
        offer(checked, row.what);
        ASSERT_NO_FATAL_FAILURE(checked.restore_by_a_lookup());
        EXPECT_EQ(log_recorder::count("Connection to eye tracker lost " + checked.url), 1u);
        EXPECT_EQ(checked.notifications(QAREL_PRO_NOTIFICATION_CONNECTION_LOST), 1u);
        EXPECT_EQ(checked.notifications(QAREL_PRO_NOTIFICATION_CONNECTION_RESTORED), 1u);
    };
    for (size_t i = 0; i < std::size(CASES); ++i) {
        SCOPED_TRACE(CASES[i].name);
        told_lost_and_restored(CASES[i], *devices[i]);
    }
}

}  // namespace
