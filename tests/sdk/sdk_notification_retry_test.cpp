// A notification subscription whose start the device refuses while its
// connection stands (its frequency read, refused with a status), on the
// legacy route and through prp-test-service: the other properties'
// notifications flow, and the refused property is asked again at once, then
// at the connection checks until the device takes it; a refusal the device
// repeats is told once as the device's failure, never as a lost connection,
// and its retries add no log lines; a real loss keeps its own report and
// renews the subscription as before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_qtp_property_changes.h"
#include "refusing_device.h"

namespace {

constexpr uint32_t FREQUENCY_READ = 1650;
const std::string REFUSAL = "Notification Subscription: Internal Error";

// The device goes to its next frequency and notifies it; the new value.
float change_frequency(refusing_device& peer) {
    fake_qtp_make_change(peer.device, fake_qtp_property_change_named("frequency pair"));
    return static_cast<float>(peer.device.device_snapshot().frequency_pair.first);
}

bool heard_frequency(recorder<QarelProNotification>& notes, size_t from, float hz) {
    const std::vector<QarelProNotification> all = notes.all();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].notification_type == QAREL_PRO_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED &&
            all[i].value.output_frequency == hz) {
            return true;
        }
    }
    return false;
}

// The device changes its frequency until the subscriber hears the value it
// went to. A legacy device's notification subscriber is handed no first
// values, so a change made before its start had taken hold is not heard:
// the next one is.
bool hears_a_later_change(refusing_device& peer, recorder<QarelProNotification>& notes) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const size_t from = notes.size();
        const float hz = change_frequency(peer);
        if (wait_until([&] { return heard_frequency(notes, from, hz); }, std::chrono::seconds(3))) return true;
    }
    return false;
}

bool heard_type(recorder<QarelProNotification>& notes, size_t from, QarelProNotificationType type) {
    const std::vector<QarelProNotification> all = notes.all();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].notification_type == type) return true;
    }
    return false;
}

// An SDK session whose tracker on the device subscribes to notifications,
// the device refusing its next `refused` frequency reads from then on.
struct refused_subscription {
    sdk_session session;
    refusing_device peer;
    stream_errors errors;
    recorder<QarelProNotification> notes;
    terminate_at_exit terminate;  // before the recorders go

    void start(const route_case& route, size_t refused, uint32_t status = 1) {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        ASSERT_NO_FATAL_FAILURE(peer.start(route, errors));
        peer.refuse(FREQUENCY_READ, refused, status);
        ASSERT_EQ(qarel_pro_subscribe_to_notifications(peer.tracker, recorder<QarelProNotification>::on, &notes),
                  QAREL_PRO_STATUS_OK);
    }
    // The device's links close (the service is killed) while it goes on
    // refusing every frequency read, and a lookup connects again.
    void lost_and_looked_up(const route_case& route) {
        if (route.through_service) {
            peer.service->stop(SIGKILL);
        } else {
            peer.device.close_main_links();
        }
        ASSERT_TRUE(wait_until([&] { return device_released(peer.tracker); }));
        if (route.through_service) {
            ASSERT_NO_FATAL_FAILURE(peer.start_service());
        }
        peer.refuse(FREQUENCY_READ, REFUSED_ALWAYS);
        QarelProEyeTracker* again = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(peer.url.c_str(), &again), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(again, peer.tracker);
    }
};

struct refusal_case {
    const char* name;
    size_t refused_reads;  // the subscribe's own read, then the retries'
};

// Refused once, the subscription takes when asked again at once and nothing
// is told; refused three times, the refusal is told once and the next
// check hears it again and says nothing. Either way the user hears the
// device's later change; a device that answers says nothing.
TEST(SdkRefusedNotifications, ARefusedStartIsAskedAgainAndToldOnceAsTheDevicesFailure) {
    constexpr refusal_case CASES[] = {{"answered", 0}, {"refused once", 1}, {"refused three times", 3}};
    for (const route_case& route : ROUTES)
        for (const refusal_case& row : CASES) {
            SCOPED_TRACE(std::string(route.name) + ", " + row.name);
            refused_subscription made;
            ASSERT_NO_FATAL_FAILURE(made.start(route, row.refused_reads));
            refusing_device& peer = made.peer;
            stream_errors& errors = made.errors;
            ASSERT_TRUE(peer.wait_for_asked_since_refusal(row.refused_reads + 1)) << "the device was not asked again";
            ASSERT_TRUE(hears_a_later_change(peer, made.notes)) << "no change heard";
            ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, errors));
            EXPECT_EQ(count_all(errors, "Connection Lost"), 0u) << all_text(errors);
            const size_t told = row.refused_reads < 2 ? 0 : 1;
            EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, REFUSAL_STATUS), told)
                << all_text(errors);
            EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, REFUSAL), told)
                << all_text(errors);
            EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, ""), told)
                << all_text(errors);
        }
}

struct other_properties_case {
    const char* name;
    size_t refused_reads;
    bool link_lost;  // the device's links end while it refuses, and a lookup connects again
    uint32_t status;  // the device's answer to a refused read
};

constexpr uint32_t NOT_SUPPORTED = 0x20000500;

// The device refuses its frequency reads, which only the frequency's start
// makes, whatever status it refuses them with: the calibration's and the
// display area's notifications are heard all the same, their starts made
// once and not asked again, while the frequency is asked at the connection
// checks, one read a check, until the device answers. A refusal told is told
// once on each connection, as the device's failure; a real loss is told
// once, as before. A frequency the device says it does not support is left
// out of the subscription: never asked again, nothing told.
TEST(SdkRefusedNotifications, OneRefusedPropertyHoldsNoOtherPropertysNotifications) {
    constexpr other_properties_case CASES[] = {
        {"refused always", REFUSED_ALWAYS, false, 1},
        {"refused once", 1, false, 1},
        {"refused three times", 3, false, 1},
        {"refused always, the link lost", REFUSED_ALWAYS, true, 1},
        {"refused always, operation failed", REFUSED_ALWAYS, false, 0x20000502},
        {"refused always, bad state", REFUSED_ALWAYS, false, 0x20000508},
        {"not supported", REFUSED_ALWAYS, false, NOT_SUPPORTED}};
    constexpr uint32_t EYE_READ = 3170;  // the enabled eye's start reads it
    for (const route_case& route : ROUTES)
        for (const other_properties_case& row : CASES) {
            SCOPED_TRACE(std::string(route.name) + ", " + row.name);
            refused_subscription made;
            ASSERT_NO_FATAL_FAILURE(made.start(route, row.refused_reads, row.status));
            refusing_device& peer = made.peer;
            stream_errors& errors = made.errors;
            const bool always = row.refused_reads == REFUSED_ALWAYS;
            const bool supported = row.status != NOT_SUPPORTED;
            ASSERT_TRUE(peer.wait_for_asked_since_refusal(!supported ? 1 : always ? 2 : row.refused_reads + 1))
                << "the device was not asked again";
            if (row.link_lost) {
                ASSERT_TRUE(wait_until([&] {
                    return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, REFUSAL);
                })) << all_text(errors);
                ASSERT_NO_FATAL_FAILURE(made.lost_and_looked_up(route));
                ASSERT_TRUE(peer.wait_for_asked_since_refusal(2)) << "the new connection did not ask again";
            }
            flush_task_thread(peer.tracker);  // the subscribe's task has ended
            if (always) {
                // Each check asks the frequency once more, and nothing else.
                const size_t asked = peer.asked_since_refusal();
                const size_t checks = peer.requests_of(FAKE_QTP_OP_NAME_READ);
                const size_t eye_reads = peer.requests_of(EYE_READ);
                ASSERT_TRUE(peer.wait_for_checks(3));
                flush_task_thread(peer.tracker);
                const size_t more_checks = peer.requests_of(FAKE_QTP_OP_NAME_READ) - checks;
                const size_t more_asked = peer.asked_since_refusal() - asked;
                if (supported) {
                    EXPECT_GE(more_asked + 1, more_checks) << "the checks did not ask the frequency";
                    EXPECT_LE(more_asked, more_checks + 1) << "asked more often than the checks";
                } else {
                    EXPECT_EQ(more_asked, 0u) << "a property the device does not support was asked again";
                }
                EXPECT_EQ(peer.requests_of(EYE_READ), eye_reads) << "a property already started was asked again";
            } else {
                ASSERT_TRUE(hears_a_later_change(peer, made.notes)) << "the frequency's change was not heard";
            }
            // Changes the device sends in this order: the frequency's would
            // come ahead of the others'.
            const size_t from = made.notes.size();
            change_frequency(peer);
            fake_qtp_make_change(peer.device, fake_qtp_property_change_named("calibration id"));
            fake_qtp_make_change(peer.device, fake_qtp_property_change_named("display area"));
            EXPECT_TRUE(wait_until([&] {
                return heard_type(made.notes, from, QAREL_PRO_NOTIFICATION_CALIBRATION_CHANGED) &&
                       heard_type(made.notes, from, QAREL_PRO_NOTIFICATION_DISPLAY_AREA_CHANGED);
            })) << "the calibration's or the display area's change was not heard";
            EXPECT_EQ(heard_type(made.notes, from, QAREL_PRO_NOTIFICATION_GAZE_OUTPUT_FREQUENCY_CHANGED), !always);

            ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, errors));
            const size_t told = row.refused_reads < 2 || !supported ? 0 : row.link_lost ? 2 : 1;
            EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, REFUSAL), told)
                << all_text(errors);
            EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, ""), told)
                << all_text(errors);
            EXPECT_EQ(count_all(errors, "Connection Lost"), row.link_lost ? 1u : 0u) << all_text(errors);
            EXPECT_EQ(heard_type(made.notes, 0, QAREL_PRO_NOTIFICATION_CONNECTION_LOST), row.link_lost);
        }
}

// A refusal the device does not repeat is asked again at once, before any
// connection check: a single change the device makes right after that
// second read is heard, and nothing at all is told. Were it left to the
// check, a change made before the check would never be heard (a legacy
// device hands a new subscriber no first values).
TEST(SdkRefusedNotifications, ARefusalTheDeviceDoesNotRepeatIsAskedAgainAtOnceAndTellsNothing) {
    for (const route_case& route : ROUTES) {
        SCOPED_TRACE(route.name);
        refused_subscription made;
        ASSERT_NO_FATAL_FAILURE(made.start(route, 1));
        refusing_device& peer = made.peer;
        ASSERT_TRUE(peer.wait_for_asked_since_refusal(2)) << "the device was not asked again";
        EXPECT_EQ(peer.name_reads_between_first_two_asked(), 0u) << "a connection check made the second read";
        flush_task_thread(peer.tracker);  // the subscribe's task has ended
        const size_t from = made.notes.size();
        const float hz = change_frequency(peer);
        EXPECT_TRUE(wait_until([&] { return heard_frequency(made.notes, from, hz); })) << "the change was not heard";
        ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, made.errors));
        EXPECT_EQ(count_all(made.errors, ""), made.errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_USER, ""))
            << all_text(made.errors);
    }
}

// The device refuses every frequency read; its connection is lost (its
// links closed, or the service killed) and made again by a lookup. The loss
// keeps its own report, the stream pump's lost connection, and the refusal
// on the new connection is news again: told a second time. Once the device
// answers, the next check subscribes and the user hears its change.
TEST(SdkRefusedNotifications, ARefusalOnANewConnectionIsToldAgainAndALossKeepsItsOwnReport) {
    for (const route_case& route : ROUTES) {
        SCOPED_TRACE(route.name);
        refused_subscription made;
        ASSERT_NO_FATAL_FAILURE(made.start(route, REFUSED_ALWAYS));
        refusing_device& peer = made.peer;
        stream_errors& errors = made.errors;
        ASSERT_TRUE(peer.wait_for_asked_since_refusal(2)) << "the device was not asked again";
        ASSERT_TRUE(wait_until([&] {
            return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, REFUSAL);
        })) << all_text(errors);

        ASSERT_NO_FATAL_FAILURE(made.lost_and_looked_up(route));
        EXPECT_TRUE(wait_until([&] {
            return errors.has(QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, "Stream Pump: Connection Lost");
        })) << all_text(errors);
        ASSERT_TRUE(peer.wait_for_asked_since_refusal(1)) << "the new connection did not subscribe";
        ASSERT_TRUE(wait_until([&] {
            return errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, REFUSAL) == 2;
        })) << all_text(errors);

        peer.device.clear_script(FREQUENCY_READ);
        ASSERT_TRUE(hears_a_later_change(peer, made.notes)) << "no change heard";
        ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, errors));
        EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, ""), 2u) << all_text(errors);
        EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_NOTIFICATION, REFUSAL), 2u)
            << all_text(errors);
    }
}

// The device refuses every frequency read for as long as the test runs: the
// client library's lines of the first refusal and the SDK's one line stay,
// and neither the subscribe's second attempt nor the connection checks'
// retries add a line of any layer.
TEST(SdkRefusedNotifications, RetriesOfARefusalAlreadyToldAddNoLogLines) {
    for (const route_case& route : ROUTES) {
        SCOPED_TRACE(route.name);
        refused_subscription made;
        log_recorder::clear();
        ASSERT_NO_FATAL_FAILURE(made.start(route, REFUSED_ALWAYS));
        refusing_device& peer = made.peer;
        // The subscribe's two attempts, then three checks' retries.
        ASSERT_TRUE(peer.wait_for_asked_since_refusal(5)) << "the device was not asked again";
        flush_task_thread(peer.tracker);
        ASSERT_NO_FATAL_FAILURE(deliver_stream_errors(peer.tracker, made.errors));  // lines go out in the same order
        std::string text;
        for (const recorded_line& line : log_recorder::lines()) text += line.text + "\n";
        // The client library's own, its platform-runtime client's and, on
        // the legacy route, the device module's line of the refused read.
        std::vector<std::string> once = {"qarel_notifications_subscribe", "prp_client_property_notification_start",
                                         "Failed to subscribe to notifications for eye tracker"};
        if (!route.through_service) once.push_back("platmod_property_advanced_gaze_output_frequency_get");
        for (const std::string& part : once) EXPECT_EQ(log_recorder::count(part), 1u) << part << "\n" << text;
    }
}

}  // namespace
