// The call pattern of every entry point: 16 before initialise except where
// exempt, 10 for each pointer that must not be NULL, the discovery grace
// period, and the life cycle (again after terminate, terminate with connected
// trackers).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "eyetracker.h"
#include "qarel_pro_internal.h"
#include "sdk_fixture.h"

namespace {

// Accepts any arguments and throws them away. An instantiation such as ignore<int64_t,
// QarelProLogSource, QarelProLogLevel, const char*> is a plain function, so its address can serve
// as a callback that does nothing.
template <typename... Arguments>
void ignore(Arguments...) {}

// Where the entry points write; never looked at.
QarelProSDKVersion version;
int64_t time_stamp;
uint64_t count64;
size_t size_out;
int int_out;
float float_out;
float frequencies[4];
// Sized by QAREL_PRO_PROPERTY_SIZE so a property value fits. It is also the buffer for the eye
// tracking mode and the state string, and, with sizeof text as its capacity, the buffer for
// calibration data.
char text[QAREL_PRO_PROPERTY_SIZE];
QarelProCapabilities capabilities;
// Receives the record from qarel_pro_get_eyetracker in that row's valid call; before initialise
// nothing should be written there.
QarelProEyeTracker* out_tracker;
QarelProEyeTrackingMode modes[4];
QarelProDisplayArea area;
QarelProDisplayAreaCoordinates coordinates;
QarelProTrackBox track_box;
QarelProHMDLensConfiguration lens;
QarelProGeometryMounting mounting;
QarelProCalibrationPoint points[4];
QarelProDiagnosticsPackage package;
QarelProFirmwareCompatibility compatibility;
// Four bytes, so every package passed with sizeof bytes has a length above zero. The zero-length
// variants pass the same buffer with 0 instead, so only the length differs.
const uint8_t bytes[4] = {1, 2, 3, 4};

using call_t = std::function<QarelProStatus(QarelProEyeTracker* tracker)>;

// One refused variant of an entry point. It is usually a NULL pointer, but it can also be an
// out-of-range property index or an empty package. The pointer label names the variant in the
// gtest trace.
struct null_case {
    const char* pointer;
    call_t call;  // with that pointer NULL and the others valid
};

// One row of the table. The name is used for traces, call is the call with valid arguments, and
// every call is handed a record pointer. Rows for entry points that take no record ignore that
// pointer.
struct entry_case {
    const char* name;
    QarelProStatus before_initialize;  // with valid arguments
    call_t call;
    std::vector<null_case> nulls;  // each gives 10 once initialised
};

// Deduces the parameter list of a function-pointer type from a value of that type, which may be
// null, and returns ignore instantiated for that list. For a callback type void(*)(A, B) it gives
// ignore<A, B>, a non-null function of the same signature that does nothing.
template <typename Result, typename... Arguments>
constexpr auto noop(Result (*)(Arguments...)) {
    return ignore<Arguments...>;
}

// Expands to the quoted name followed by the function itself, so one argument fills both the name
// and function parameters of subscription and record_only. For example, ENTRY(f) becomes "f", f.
#define ENTRY(function) #function, function

// A subscription entry point: the record and the callback must not be NULL,
// the user data and meta data may be.
template <typename Callback, typename... Rest>
entry_case subscription(const char* name, QarelProStatus (*function)(QarelProEyeTracker*, Callback, Rest...)) {
    // Callback{} is a null pointer of the callback type and is used only so noop can deduce the
    // signature. The result is a real function, so the valid call and the record variant pass a
    // callback that is not NULL.
    const Callback callback = noop(Callback{});
    // Rest{}... value-initialises each parameter after the callback. The user data and meta data
    // therefore arrive as NULL or zero, which the rule above allows, so only the named pointer is
    // ever invalid.
    return {name,
            QAREL_PRO_STATUS_NOT_INITIALIZED,
            [=](QarelProEyeTracker* t) { return function(t, callback, Rest{}...); },
            {{"record", [=](QarelProEyeTracker*) { return function(nullptr, callback, Rest{}...); }},
             {"callback", [=](QarelProEyeTracker* t) { return function(t, nullptr, Rest{}...); }}}};
}

// A device operation whose other arguments are passed on unchecked.
template <typename... Rest>
entry_case record_only(const char* name, QarelProStatus (*function)(QarelProEyeTracker*, Rest...),
                       std::type_identity_t<Rest>... rest) {
    // type_identity_t keeps rest out of deduction, so Rest comes only from the function pointer.
    // That lets 60.0f, a string literal or 0 convert to the declared parameter types. For
    // qarel_pro_set_gaze_output_frequency the valid call becomes function(t, 60.0f), and the one
    // variant replaces only t with NULL.
    return {name,
            QAREL_PRO_STATUS_NOT_INITIALIZED,
            [=](QarelProEyeTracker* t) { return function(t, rest...); },
            {{"record", [=](QarelProEyeTracker*) { return function(nullptr, rest...); }}}};
}

// Value-initialised inputs for the two setters. They are kept at namespace scope so the lambdas,
// which capture nothing, can pass their addresses.
const QarelProDisplayAreaCoordinates given_coordinates{};
const QarelProHMDLensConfiguration given_lens{};

// Builds a fresh table on each call. BeforeInitialize counts its rows against every entry point
// but initialise, and both table tests walk the same rows.
std::vector<entry_case> entries() {
    // Only the SDK version, property, capability and logging rows expect OK before initialise;
    // every other row expects NOT_INITIALIZED. find_all with a NULL array and a capacity of 0 asks
    // only for the count, so count64 is its one required pointer.
    return {
        {"qarel_pro_terminate",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker*) { return qarel_pro_terminate(); },
         {}},
        {"qarel_pro_get_sdk_version",
         QAREL_PRO_STATUS_OK,
         [](QarelProEyeTracker*) { return qarel_pro_get_sdk_version(&version); },
         {{"version", [](QarelProEyeTracker*) { return qarel_pro_get_sdk_version(nullptr); }}}},
        {"qarel_pro_get_ol_api_version",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker*) { return qarel_pro_get_ol_api_version(&version); },
         {{"version", [](QarelProEyeTracker*) { return qarel_pro_get_ol_api_version(nullptr); }}}},
        {"qarel_pro_get_system_time_stamp",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker*) { return qarel_pro_get_system_time_stamp(&time_stamp); },
         {{"time stamp", [](QarelProEyeTracker*) { return qarel_pro_get_system_time_stamp(nullptr); }}}},
        {"qarel_pro_find_all_eyetrackers",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker*) { return qarel_pro_find_all_eyetrackers(nullptr, 0, &count64); },
         {{"count", [](QarelProEyeTracker*) { return qarel_pro_find_all_eyetrackers(nullptr, 0, nullptr); }}}},
        {"qarel_pro_get_eyetracker",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker*) { return qarel_pro_get_eyetracker("qarel-prp://sdk-nobody-pattern", &out_tracker); },
         {{"address", [](QarelProEyeTracker*) { return qarel_pro_get_eyetracker(nullptr, &out_tracker); }},
          {"record", [](QarelProEyeTracker*) { return qarel_pro_get_eyetracker("qarel-prp://x", nullptr); }}}},
        {"qarel_pro_get_property",
         QAREL_PRO_STATUS_OK,
         [](QarelProEyeTracker* t) { return qarel_pro_get_property(t, QAREL_PRO_PROPERTY_ADDRESS, text); },
         {{"record",
           [](QarelProEyeTracker*) { return qarel_pro_get_property(nullptr, QAREL_PRO_PROPERTY_ADDRESS, text); }},
          {"value",
           [](QarelProEyeTracker* t) { return qarel_pro_get_property(t, QAREL_PRO_PROPERTY_ADDRESS, nullptr); }},
          {"index -1",
           [](QarelProEyeTracker* t) { return qarel_pro_get_property(t, static_cast<QarelProProperty>(-1), text); }},
          {"index 6",
           [](QarelProEyeTracker* t) { return qarel_pro_get_property(t, static_cast<QarelProProperty>(6), text); }}}},
        {"qarel_pro_get_capabilities",
         QAREL_PRO_STATUS_OK,
         [](QarelProEyeTracker* t) { return qarel_pro_get_capabilities(t, &capabilities); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_get_capabilities(nullptr, &capabilities); }},
          {"capabilities", [](QarelProEyeTracker* t) { return qarel_pro_get_capabilities(t, nullptr); }}}},
        {"qarel_pro_logging_subscribe",
         QAREL_PRO_STATUS_OK,
         [](QarelProEyeTracker*) {
             // Subscribes with a do-nothing callback of the logger's signature and then
             // unsubscribes at once, so no callback stays registered for later rows or tests. The
             // status returned is the one from subscribing.
             QarelProStatus status =
                 qarel_pro_logging_subscribe(ignore<int64_t, QarelProLogSource, QarelProLogLevel, const char*>);
             qarel_pro_logging_unsubscribe();
             return status;
         },
         {{"callback", [](QarelProEyeTracker*) { return qarel_pro_logging_subscribe(nullptr); }}}},
        {"qarel_pro_logging_unsubscribe",
         QAREL_PRO_STATUS_OK,
         [](QarelProEyeTracker*) { return qarel_pro_logging_unsubscribe(); },
         {}},
        {"qarel_pro_report_stream_error",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_report_stream_error(t, "m"); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_report_stream_error(nullptr, "m"); }},
          {"message", [](QarelProEyeTracker* t) { return qarel_pro_report_stream_error(t, nullptr); }}}},
        subscription(ENTRY(qarel_pro_subscribe_to_stream_errors)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_stream_errors)),
        subscription(ENTRY(qarel_pro_subscribe_to_time_synchronization_data)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_time_synchronization_data)),
        subscription(ENTRY(qarel_pro_subscribe_to_gaze_data)),
        subscription(ENTRY(qarel_pro_subscribe_to_gaze_data_full)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_gaze_data)),
        subscription(ENTRY(qarel_pro_subscribe_to_user_position_guide)),
        subscription(ENTRY(qarel_pro_subscribe_to_user_position_guide_full)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_user_position_guide)),
        subscription(ENTRY(qarel_pro_subscribe_to_hmd_gaze_data)),
        subscription(ENTRY(qarel_pro_subscribe_to_hmd_gaze_data_full)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_hmd_gaze_data)),
        subscription(ENTRY(qarel_pro_subscribe_to_eye_openness)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_eye_openness)),
        subscription(ENTRY(qarel_pro_subscribe_to_external_signal_data)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_external_signal_data)),
        subscription(ENTRY(qarel_pro_subscribe_to_notifications)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_notifications)),
        subscription(ENTRY(qarel_pro_subscribe_to_eye_image)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_eye_image)),
        subscription(ENTRY(qarel_pro_subscribe_to_eye_image_as_gif)),
        subscription(ENTRY(qarel_pro_unsubscribe_from_eye_image_as_gif)),
        {"qarel_pro_get_all_gaze_output_frequencies",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_all_gaze_output_frequencies(t, frequencies, 4, &int_out); },
         {{"record",
           [](QarelProEyeTracker*) {
               // Only the record is NULL here; the buffer of capacity 4 and the count output stay
               // valid. The next variant keeps the record and drops the count.
               return qarel_pro_get_all_gaze_output_frequencies(nullptr, frequencies, 4, &int_out);
           }},
          {"count",
           [](QarelProEyeTracker* t) {
               return qarel_pro_get_all_gaze_output_frequencies(t, frequencies, 4, nullptr);
           }}}},
        {"qarel_pro_get_gaze_output_frequency",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_gaze_output_frequency(t, &float_out); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_get_gaze_output_frequency(nullptr, &float_out); }},
          {"frequency", [](QarelProEyeTracker* t) { return qarel_pro_get_gaze_output_frequency(t, nullptr); }}}},
        record_only(ENTRY(qarel_pro_set_gaze_output_frequency), 60.0f),
        {"qarel_pro_get_all_eye_tracking_modes",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_all_eye_tracking_modes(t, modes, 4, &int_out); },
         {{"record",
           [](QarelProEyeTracker*) { return qarel_pro_get_all_eye_tracking_modes(nullptr, modes, 4, &int_out); }},
          {"count", [](QarelProEyeTracker* t) { return qarel_pro_get_all_eye_tracking_modes(t, modes, 4, nullptr); }}}},
        {"qarel_pro_get_eye_tracking_mode",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_eye_tracking_mode(t, text); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_get_eye_tracking_mode(nullptr, text); }},
          {"mode", [](QarelProEyeTracker* t) { return qarel_pro_get_eye_tracking_mode(t, nullptr); }}}},
        record_only(ENTRY(qarel_pro_set_eye_tracking_mode), "Default"),
        {"qarel_pro_get_display_area",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_display_area(t, &area); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_get_display_area(nullptr, &area); }},
          {"display area", [](QarelProEyeTracker* t) { return qarel_pro_get_display_area(t, nullptr); }}}},
        {"qarel_pro_get_display_area_coordinates",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_display_area_coordinates(t, &coordinates); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_get_display_area_coordinates(nullptr, &coordinates); }},
          {"coordinates", [](QarelProEyeTracker* t) { return qarel_pro_get_display_area_coordinates(t, nullptr); }}}},
        {"qarel_pro_set_display_area_coordinates",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_set_display_area_coordinates(t, &given_coordinates); },
         {{"record",
           [](QarelProEyeTracker*) { return qarel_pro_set_display_area_coordinates(nullptr, &given_coordinates); }},
          {"coordinates", [](QarelProEyeTracker* t) { return qarel_pro_set_display_area_coordinates(t, nullptr); }}}},
        {"qarel_pro_get_track_box",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_track_box(t, &track_box); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_get_track_box(nullptr, &track_box); }},
          {"track box", [](QarelProEyeTracker* t) { return qarel_pro_get_track_box(t, nullptr); }}}},
        {"qarel_pro_get_hmd_lens_configuration",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_hmd_lens_configuration(t, &lens); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_get_hmd_lens_configuration(nullptr, &lens); }},
          {"configuration", [](QarelProEyeTracker* t) { return qarel_pro_get_hmd_lens_configuration(t, nullptr); }}}},
        {"qarel_pro_set_hmd_lens_configuration",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_set_hmd_lens_configuration(t, &given_lens); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_set_hmd_lens_configuration(nullptr, &given_lens); }},
          {"configuration", [](QarelProEyeTracker* t) { return qarel_pro_set_hmd_lens_configuration(t, nullptr); }}}},
        {"qarel_pro_set_device_name",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_set_device_name(t, "name"); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_set_device_name(nullptr, "name"); }},
          {"name", [](QarelProEyeTracker* t) { return qarel_pro_set_device_name(t, nullptr); }}}},
        record_only(ENTRY(qarel_pro_get_state_string), 0, text),
        {"qarel_pro_get_geometry_mounting",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_geometry_mounting(t, &mounting); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_get_geometry_mounting(nullptr, &mounting); }},
          {"mounting", [](QarelProEyeTracker* t) { return qarel_pro_get_geometry_mounting(t, nullptr); }}}},
        record_only(ENTRY(qarel_pro_calibration_enter_calibration_mode)),
        record_only(ENTRY(qarel_pro_calibration_leave_calibration_mode)),
        record_only(ENTRY(qarel_pro_calibration_compute_and_apply)),
        record_only(ENTRY(qarel_pro_monocular_calibration_compute_and_apply), &int_out),
        record_only(ENTRY(qarel_pro_screen_based_calibration_collect_data), 0.5f, 0.5f),
        record_only(ENTRY(qarel_pro_screen_based_calibration_discard_data), 0.5f, 0.5f),
        record_only(ENTRY(qarel_pro_screen_based_monocular_calibration_collect_data), 1, &int_out, 0.5f, 0.5f),
        record_only(ENTRY(qarel_pro_screen_based_monocular_calibration_discard_data), 1, 0.5f, 0.5f),
        record_only(ENTRY(qarel_pro_hmd_based_calibration_collect_data), 0.5f, 0.5f, 1.0f),
        // Its count is checked too: the caller learns it from a first call.
        {"qarel_pro_screen_based_calibration_get_calibration_points",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) {
             return qarel_pro_screen_based_calibration_get_calibration_points(t, points, 4, &size_out);
         },
         {{"record",
           [](QarelProEyeTracker*) {
               return qarel_pro_screen_based_calibration_get_calibration_points(nullptr, points, 4, &size_out);
           }},
          {"count",
           [](QarelProEyeTracker* t) {
               return qarel_pro_screen_based_calibration_get_calibration_points(t, points, 4, nullptr);
           }}}},
        {"qarel_pro_retrieve_calibration_data",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_retrieve_calibration_data(t, text, sizeof text, &size_out); },
         {{"record",
           [](QarelProEyeTracker*) {
               // The buffer and its full capacity stay as in the valid call, so each variant
               // differs from it in exactly one argument.
               return qarel_pro_retrieve_calibration_data(nullptr, text, sizeof text, &size_out);
           }},
          {"size",
           [](QarelProEyeTracker* t) { return qarel_pro_retrieve_calibration_data(t, text, sizeof text, nullptr); }}}},
        {"qarel_pro_apply_calibration_data",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_apply_calibration_data(t, bytes, sizeof bytes); },
         {{"record",
           [](QarelProEyeTracker*) { return qarel_pro_apply_calibration_data(nullptr, bytes, sizeof bytes); }},
          {"data", [](QarelProEyeTracker* t) { return qarel_pro_apply_calibration_data(t, nullptr, sizeof bytes); }}}},
        {"qarel_pro_get_diagnostics_package",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_get_diagnostics_package(t, &package); },
         {{"record", [](QarelProEyeTracker*) { return qarel_pro_get_diagnostics_package(nullptr, &package); }},
          {"package", [](QarelProEyeTracker* t) { return qarel_pro_get_diagnostics_package(t, nullptr); }}}},
        {"qarel_pro_upgrade_firmware",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) { return qarel_pro_upgrade_firmware(t, bytes, sizeof bytes, nullptr); },
         {{"record",
           [](QarelProEyeTracker*) { return qarel_pro_upgrade_firmware(nullptr, bytes, sizeof bytes, nullptr); }},
          {"package",
           [](QarelProEyeTracker* t) { return qarel_pro_upgrade_firmware(t, nullptr, sizeof bytes, nullptr); }},
          {"package of no bytes",
           [](QarelProEyeTracker* t) { return qarel_pro_upgrade_firmware(t, bytes, 0, nullptr); }}}},
        {"qarel_pro_check_firmware_package_compatibility",
         QAREL_PRO_STATUS_NOT_INITIALIZED,
         [](QarelProEyeTracker* t) {
             // The last argument is NULL in the valid call and in every variant alike. Each
             // variant therefore changes exactly one of the other arguments.
             return qarel_pro_check_firmware_package_compatibility(t, bytes, sizeof bytes, &compatibility, nullptr);
         },
         {{"record",
           [](QarelProEyeTracker*) {
               return qarel_pro_check_firmware_package_compatibility(nullptr, bytes, sizeof bytes, &compatibility,
                                                                     nullptr);
           }},
          {"package",
           [](QarelProEyeTracker* t) {
               return qarel_pro_check_firmware_package_compatibility(t, nullptr, sizeof bytes, &compatibility, nullptr);
           }},
          {"package of no bytes",
           [](QarelProEyeTracker* t) {
               // The pointer is valid but the length is 0. This row sits with the NULL cases and
               // must be refused with INVALID_PARAMETER once initialised.
               return qarel_pro_check_firmware_package_compatibility(t, bytes, 0, &compatibility, nullptr);
           }},
          {"result",
           [](QarelProEyeTracker* t) {
               // With no place to write the compatibility result, this call is expected to be
               // refused like the other variants.
               return qarel_pro_check_firmware_package_compatibility(t, bytes, sizeof bytes, nullptr, nullptr);
           }}}},
    };
}

// Before initialise no entry point may look at the record it is given, so a
// pointer to nothing stands in for one.
TEST(SdkCallPattern, BeforeInitialize) {
    // alignof gives a small, suitably aligned, non-null address with no record behind it. Any
    // entry point that read the record before checking initialisation would touch that address
    // instead of returning a status.
    QarelProEyeTracker* stale = reinterpret_cast<QarelProEyeTracker*>(alignof(QarelProEyeTracker));
    const std::vector<entry_case> all = entries();
    // Adding or removing a row changes this count and fails the check, which keeps the table in
    // step with the entry points.
    EXPECT_EQ(all.size(), 64u) << "every entry point but initialise";
    for (const entry_case& entry : all) {
        SCOPED_TRACE(entry.name);
        // The record copies work without initialise and read the record.
        const std::string name = entry.name;
        // These two rows expect OK before initialise, and their valid call reads the record, so
        // they are not called with stale. Their OK still selects INVALID_PARAMETER for their
        // variants below.
        if (name != "qarel_pro_get_property" && name != "qarel_pro_get_capabilities") {
            EXPECT_EQ(entry.call(stale), entry.before_initialize);
        }
        // NULL pointers are refused whether or not the SDK runs, or with 16.
        for (const null_case& null : entry.nulls) {
            SCOPED_TRACE(null.pointer);
            // stale is passed to every variant, so a variant that keeps the record but breaks
            // another argument must be answered without reading the record.
            QarelProStatus status = null.call(stale);
            // A row that works before initialise checks its arguments even with the SDK stopped.
            // Every other row must check initialisation first, so even a NULL argument gives
            // NOT_INITIALIZED.
            if (entry.before_initialize == QAREL_PRO_STATUS_OK) {
                EXPECT_EQ(status, QAREL_PRO_STATUS_INVALID_PARAMETER);
            } else {
                EXPECT_EQ(status, QAREL_PRO_STATUS_NOT_INITIALIZED);
            }
        }
    }
    // The SDK version is reported before any initialise, as its row's OK requires, and it must
    // equal the fixed numbers compared below.
    EXPECT_EQ(qarel_pro_get_sdk_version(&version), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 10);
    EXPECT_EQ(version.revision, 1);
    EXPECT_EQ(version.build, 25);
}

// Once initialised, every variant in the table must give INVALID_PARAMETER, including the
// out-of-range property indices and the packages of no bytes.
TEST(SdkCallPattern, NullPointers) {
    // sdk_session initialises on construction and stores the resulting status in initialized. The
    // ASSERT stops the test if that status was not OK.
    sdk_session session;
    ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
    // The record is taken straight from the internal cache, with no device at that address.
    // Variants that keep the record thus get a real record object, and only their named argument
    // is wrong.
    QarelProEyeTracker* tracker = eyetrackercache_create_or_get_by_address("qarel-prp://sdk-nobody-null");
    for (const entry_case& entry : entries()) {
        SCOPED_TRACE(entry.name);
        for (const null_case& null : entry.nulls) {
            EXPECT_EQ(null.call(tracker), QAREL_PRO_STATUS_INVALID_PARAMETER) << null.pointer;
        }
    }

    // The session has already initialised the SDK, so a second initialise must report that instead
    // of succeeding.
    EXPECT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_ALREADY_INITIALIZED);
    QarelProSDKVersion api{};
    // Before initialise this row expected NOT_INITIALIZED; with the SDK running, the ol API
    // version is reported and its numbers are checked.
    EXPECT_EQ(qarel_pro_get_ol_api_version(&api), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(api.major, 4);
    EXPECT_EQ(api.minor, 19);
    int64_t first = 0;
    int64_t second = 0;
    // Two reads in a row must not go backwards. Equal values pass, since both reads can fall
    // within the same tick.
    EXPECT_EQ(qarel_pro_get_system_time_stamp(&first), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(qarel_pro_get_system_time_stamp(&second), QAREL_PRO_STATUS_OK);
    EXPECT_GE(second, first);
}

TEST(SdkLifeCycle, FindAllWaitsForTheGracePeriodThenAnswersAtOnce) {
    // The start time is taken before the session initialises, so the measured time covers
    // initialise and the first discovery call together.
    uint64_t started = get_time_ms();
    sdk_session session;
    uint64_t n = 99;
    // n starts at 99, so reading 0 afterwards shows the count was written rather than left alone.
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &n), QAREL_PRO_STATUS_OK);
    // The first find_all after initialise must wait out the discovery grace period before it
    // answers, so at least 2000 ms pass.
    EXPECT_GE(get_time_ms() - started, 2000u);
    // No device runs in this test, so discovery finds none.
    EXPECT_EQ(n, 0u);
}

TEST(SdkLifeCycle, InitializeAgainGivesAnEmptyCacheAndTerminateTakesConnectedTrackers) {
    // Two fake devices, each with its own name and serial number, give two distinct addresses, so
    // each lookup adds its own record.
    fake_device devices[] = {{"life1", "SN-LIFE-1"}, {"life2", "SN-LIFE-2"}};
    // Initialise and terminate are called directly, not through sdk_session, because the test runs
    // two full cycles itself.
    ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
    for (fake_device& device : devices) {
        ASSERT_TRUE(device.start());
        QarelProEyeTracker* tracker = nullptr;
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    }
    // Terminate is called while both records are still connected; it must succeed and close their
    // connections.
    ASSERT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
    for (fake_device& device : devices) {
        // The fake services see the clients leave only after some delay, so the test polls with
        // wait_until instead of checking once.
        EXPECT_TRUE(wait_until([&] { return device.service->connected_clients(0) == 0; }));
    }

    // A second initialise after terminate must give a working SDK again.
    ASSERT_EQ(qarel_pro_initialize(), QAREL_PRO_STATUS_OK);
    uint64_t n = 99;
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &n), QAREL_PRO_STATUS_OK);
    // Both fake devices still run, yet neither earlier record survives terminate, so the new cache
    // starts empty.
    EXPECT_EQ(n, 0u);
    QarelProEyeTracker* tracker = nullptr;
    // Looking up one device in the new cycle adds exactly one record, and find_all counts it.
    ASSERT_EQ(qarel_pro_get_eyetracker(devices[0].url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_find_all_eyetrackers(nullptr, 0, &n), QAREL_PRO_STATUS_OK);
    EXPECT_EQ(n, 1u);
    // The test ends with the SDK uninitialised, so later tests in the same process can initialise
    // it themselves.
    ASSERT_EQ(qarel_pro_terminate(), QAREL_PRO_STATUS_OK);
}

TEST(SdkLifeCycle, LookupOfAnAddressWithoutADevice) {
    sdk_session session;
    // Preset to a non-null value so that the check below shows a failed lookup writes NULL into
    // the output.
    QarelProEyeTracker* tracker = reinterpret_cast<QarelProEyeTracker*>(1);
    EXPECT_EQ(qarel_pro_get_eyetracker("qarel-prp://sdk-nobody-lookup", &tracker),
              QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
    EXPECT_EQ(tracker, nullptr);
    // An empty address is not a NULL pointer, so it is not refused as an invalid parameter; it is
    // expected to fail at connecting, like an address with no device behind it.
    EXPECT_EQ(qarel_pro_get_eyetracker("", &tracker), QAREL_PRO_STATUS_OL_CONNECTION_FAILED);
}

}  // namespace
