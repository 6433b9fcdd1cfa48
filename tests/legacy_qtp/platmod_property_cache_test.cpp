// Cached property gets, subscriber slots and their first values, the
// operations the module never serves, and the frequency conversion.
#include <cmath>
#include <functional>
#include <limits>

#include "platmod_property_fixture.h"

namespace {

using get_fn = std::function<platmod_error_t(platmod_t*, std::string*)>;

// Wraps a numeric getter of type T into a get_fn that always asks device handle 0 and gives the
// value as decimal text. The text is written whatever the result, so after a failed get it shows
// the value as the getter left it, starting from a zeroed T. The tests compare the text only after
// a success.
template <typename T>
get_fn number_get(platmod_error_t (*get)(platmod_t*, platmod_device_handle_t, T*)) {
    return [get](platmod_t* p, std::string* out) {
        T value{};
        const platmod_error_t e = get(p, 0, &value);
        *out = std::to_string(value);
        return e;
    };
}

// Wraps a text getter the same way, but fills the record with 'x' bytes first. A getter that
// copied without a terminator then leaves no zero byte for text_of to stop at, and its length
// check fails. The text is taken only on success; after a failure out keeps what it held.
template <typename Record>
get_fn text_get(platmod_error_t (*get)(platmod_t*, platmod_device_handle_t, Record*)) {
    return [get](platmod_t* p, std::string* out) {
        Record value;
        std::memset(&value, 'x', sizeof(value));
        const platmod_error_t e = get(p, 0, &value);
        if (e == PLATMOD_ERROR_NO_ERROR) *out = received::text_of(value.text);
        return e;
    };
}

// One cached property: its trace name, its getter, the text it must give after the status read of
// the first test, and the mark that says the status read listed it.
struct cached_row {
    const char* name;
    get_fn get;
    std::string known;
    // Pointer to this entry's presence mark in tracker_device_status_t, so a test can clear just
    // this row's mark through platmod->device.status.*present.
    uint32_t tracker_device_status_t::*present;
};

using S = tracker_device_status_t;
// The expected texts follow the know_status call of the first test. Its arguments run calibration
// active, calibration id, paused, power save, remote wake, exclusive, faults, warnings, so device
// paused is "0", calibration id is "77" and the other numbers are "1".
const cached_row CACHED_ROWS[] = {
    {"calibration active", number_get(platmod_property_calibration_active_get), "1", &S::calibration_active_present},
    {"calibration id", number_get(platmod_property_calibration_id_get), "77", &S::calibration_id_present},
    {"device paused", number_get(platmod_property_device_paused_get), "0", &S::device_paused_present},
    {"power save active", number_get(platmod_property_power_save_active_get), "1", &S::power_save_active_present},
    {"remote wake active", number_get(platmod_property_remote_wake_active_get), "1", &S::remote_wake_active_present},
    {"exclusive mode", number_get(platmod_property_exclusive_mode_get), "1", &S::exclusive_mode_present},
    {"faults", text_get(platmod_property_faults_get), "lamp", &S::faults_present},
    {"warnings", text_get(platmod_property_warnings_get), "warm", &S::warnings_present},
};

// With every entry listed, each cached get answers from the stored status. error_lines() covers
// the whole log, so not a single error line may appear.
TEST_F(property_module, CachedGetsAnswerWhatTheStatusReadListed) {
    know_status(1, 77, 0, 1, 1, 1, "lamp", "warm");
    for (const auto& row : CACHED_ROWS) {
        SCOPED_TRACE(row.name);
        std::string value;
        EXPECT_EQ(row.get(platmod, &value), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(value, row.known);
    }
    EXPECT_TRUE(error_lines().empty());
}

// An entry is refused in two ways: status_known is cleared while all values and marks stay in
// place, or the status is known and only this row's mark is cleared. Each refusal must log exactly
// one error line, which take_error checks.
TEST_F(property_module, CachedGetsOfUnknownValuesAreNotSupportedAndLogged) {
    for (const auto& row : CACHED_ROWS) {
        SCOPED_TRACE(row.name);
        std::string value;
        // The status was not read at all.
        know_status(1, 77, 0, 1, 1, 1, "lamp", "warm");
        // Only the flag is cleared and every value and mark stays set, so the refusal can come
        // only from status_known.
        platmod->device.status_known = false;
        EXPECT_EQ(row.get(platmod, &value), PLATMOD_ERROR_NOT_SUPPORTED);
        EXPECT_NE(take_error().find("\"PLATMOD_ERROR_NOT_SUPPORTED\" (00000003)"), std::string::npos);
        // The status was read, but the device did not list this entry.
        know_status(1, 77, 0, 1, 1, 1, "lamp", "warm");
        // know_status has just set status_known and every mark back to 1, so this one cleared mark
        // is the only reason left to refuse.
        platmod->device.status.*row.present = 0;
        EXPECT_EQ(row.get(platmod, &value), PLATMOD_ERROR_NOT_SUPPORTED);
        const std::string line = take_error();
        // The error line carries the module's log prefix and names the platmod_property_ function
        // that refused.
        EXPECT_NE(line.find("platmod_legacy("), std::string::npos) << line;
        EXPECT_NE(line.find("in function \"platmod_property_"), std::string::npos) << line;
    }
}

// The faults text fills the whole array with no terminator. The get must copy at most 511
// characters and end them with a zero byte, which text_of checks before the compare.
TEST_F(property_module, CachedTextsAreCutAndTerminated) {
    know_status(0, 0, 0, 0, 0, 0, "", "");
    // Overwrites the empty string that know_status left, including its terminator.
    std::memset(platmod->device.status.faults, 'f', sizeof(platmod->device.status.faults));
    platmod_faults_t faults;
    ASSERT_EQ(platmod_property_faults_get(platmod, 0, &faults), PLATMOD_ERROR_NO_ERROR);
    EXPECT_EQ(received::text_of(faults.text), std::string(511, 'f'));
}

// One subscription per property; user is where its values go.
using subscribe_fn = std::function<platmod_error_t(platmod_t*, void* user)>;
using unsubscribe_fn = platmod_error_t (*)(platmod_t*, platmod_device_handle_t);

struct slot_row {
    const char* name;
    subscribe_fn subscribe;
    unsubscribe_fn unsubscribe;
    std::string first_known;  // the status read listed everything, display area valid
    // No status read, no display area: nothing, but for the track box, which
    // the module never holds and starts from a zeroed box.
    std::string first_unknown;
};

// The display area of the known pass, written as received::area prints it with %g: top left, top
// right and bottom left, three coordinates each. The values 160.5 and 10.25 show that fractions
// survive.
const std::string AREA = "-256 160.5 30 | 256 160.5 30 | -256 10.25 0";

// Each subscribe lambda passes device handle 0, the received callback that prints its kind of
// value, and user unchanged. The known texts follow know_status(1, 77, 0, 1, 0, 1, "lamp",
// "warm"), the call used with this table. Faults and warnings carry the F: and W: prefixes of
// their callbacks.
const slot_row SLOT_ROWS[] = {
    {"device paused", [](platmod_t* p, void* u) { return platmod_property_device_paused_subscribe(p, 0, received::flag, u); },
     platmod_property_device_paused_unsubscribe, "0", ""},
    {"calibration active",
     [](platmod_t* p, void* u) { return platmod_property_calibration_active_subscribe(p, 0, received::flag, u); },
     platmod_property_calibration_active_unsubscribe, "1", ""},
    {"calibration id",
     [](platmod_t* p, void* u) { return platmod_property_calibration_id_subscribe(p, 0, received::number, u); },
     platmod_property_calibration_id_unsubscribe, "77", ""},
    {"power save active",
     [](platmod_t* p, void* u) { return platmod_property_power_save_active_subscribe(p, 0, received::flag, u); },
     platmod_property_power_save_active_unsubscribe, "1", ""},
    {"exclusive mode",
     [](platmod_t* p, void* u) { return platmod_property_exclusive_mode_subscribe(p, 0, received::flag, u); },
     platmod_property_exclusive_mode_unsubscribe, "1", ""},
    {"display area",
     [](platmod_t* p, void* u) { return platmod_property_display_area_subscribe(p, 0, received::area, u); },
     platmod_property_display_area_unsubscribe, AREA, ""},
    {"track box", [](platmod_t* p, void* u) { return platmod_property_track_box_subscribe(p, 0, received::box, u); },
     platmod_property_track_box_unsubscribe, "zero box", "zero box"},
    {"faults", [](platmod_t* p, void* u) { return platmod_property_faults_subscribe(p, 0, received::faults, u); },
     platmod_property_faults_unsubscribe, "F:lamp", ""},
    {"warnings", [](platmod_t* p, void* u) { return platmod_property_warnings_subscribe(p, 0, received::warnings, u); },
     platmod_property_warnings_unsubscribe, "W:warm", ""},
};

// A value the module does not hold is handed to nobody as the device's: the
// subscribe succeeds and the subscriber hears nothing yet. The status's own
// values stand beside it without their marks, as a notification leaves them.
TEST_F(property_module, SubscribersGetTheCachedValueFirstElseNothing) {
    // Each row runs twice: once with the status and display area held, and once with the same
    // values present but unmarked.
    for (const bool known : {true, false}) {
        if (known) {
            know_status(1, 77, 0, 1, 0, 1, "lamp", "warm");
            platmod->display_area = {{-256, 160.5, 30}, {256, 160.5, 30}, {-256, 10.25, 0}};
            platmod->display_area_valid = true;
        } else {
            // Values without marks: a notification changed them, nothing read them.
            know_status(1, 77, 0, 1, 0, 1, "lamp", "warm");
            // The values stay in place and only the flags say they are unknown, so a first value
            // here would mean the module handed on unmarked values.
            platmod->device.status_known = false;
            platmod->display_area = {{-256, 160.5, 30}, {256, 160.5, 30}, {-256, 10.25, 0}};
            platmod->display_area_valid = false;
        }
        for (const auto& row : SLOT_ROWS) {
            SCOPED_TRACE(std::string(row.name) + (known ? ", known" : ", unknown"));
            received got;
            // The subscribe succeeds in both passes; only what the callback hears differs.
            ASSERT_EQ(row.subscribe(platmod, &got), PLATMOD_ERROR_NO_ERROR);
            const std::string first = known ? row.first_known : row.first_unknown;
            // An empty expected text means the callback must not run. Otherwise it runs exactly
            // once, during the subscribe.
            EXPECT_EQ(got.values, first.empty() ? std::vector<std::string>{} : std::vector<std::string>{first});
            // Each row frees its slot so that the next pass can subscribe to it again.
            EXPECT_EQ(row.unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        }
    }
    // Neither pass logs an error line, not even where nothing was handed over.
    EXPECT_TRUE(error_lines().empty());
}

// A second subscribe to a taken slot is refused with ALREADY_SUBSCRIBED and its callback hears
// nothing. The first subscriber stays until it is unsubscribed. The track box slot refuses without
// logging; every other slot logs code 5.
TEST_F(property_module, ATakenSlotKeepsItsSubscriber) {
    know_status(1, 77, 0, 1, 0, 1, "lamp", "warm");
    // display_area_valid is set without assigning display_area, so the area row hears whatever the
    // module holds. This test only counts the values.
    platmod->display_area_valid = true;
    for (const auto& row : SLOT_ROWS) {
        SCOPED_TRACE(row.name);
        received first;
        received second;
        ASSERT_EQ(row.subscribe(platmod, &first), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(row.subscribe(platmod, &second), PLATMOD_ERROR_ALREADY_SUBSCRIBED);
        EXPECT_TRUE(second.values.empty());
        const std::string line = take_error();
        if (std::string(row.name) == "track box") {
            EXPECT_EQ(line, "");
        } else {
            EXPECT_NE(line.find("\"PLATMOD_ERROR_ALREADY_SUBSCRIBED\" (00000005)"), std::string::npos) << line;
        }
        EXPECT_EQ(row.unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        // Empty again: unsubscribing it once more is no error, and it takes a
        // new subscriber.
        EXPECT_EQ(row.unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
        EXPECT_EQ(row.subscribe(platmod, &second), PLATMOD_ERROR_NO_ERROR);
        // With the status known and the area marked valid, the new subscriber hears exactly one
        // first value.
        EXPECT_EQ(second.values.size(), 1u);
        EXPECT_EQ(row.unsubscribe(platmod, 0), PLATMOD_ERROR_NO_ERROR);
    }
    // take_error() already ran after each refusal, so "" here means the unsubscribes and the later
    // subscribes logged nothing.
    EXPECT_EQ(take_error(), "");
}

// The slots above return no error on a second unsubscribe. The enabled eye slot instead refuses an
// unsubscribe while it is empty and logs code 6.
TEST_F(property_module, UnsubscribingAnEmptyEnabledEyeSlotIsRefused) {
    EXPECT_EQ(platmod_property_enabled_eye_unsubscribe(platmod, 0), PLATMOD_ERROR_NOT_SUBSCRIBED);
    EXPECT_NE(take_error().find("\"PLATMOD_ERROR_NOT_SUBSCRIBED\" (00000006)"), std::string::npos);
}

TEST_F(property_module, MissingModuleOrCallbackIsAnInvalidParameter) {
    // A null module or a null callback is refused for the subscribe, and a null module for the
    // unsubscribe.
    EXPECT_EQ(platmod_property_track_box_subscribe(nullptr, 0, received::box, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_track_box_subscribe(platmod, 0, nullptr, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platmod_property_track_box_unsubscribe(nullptr, 0), PLATMOD_ERROR_INVALID_PARAMETER);
    // A NULL callback would leave the slot looking empty to the pump.
    EXPECT_EQ(platmod_property_device_paused_subscribe(platmod, 0, nullptr, nullptr), PLATMOD_ERROR_INVALID_PARAMETER);
    // The refused subscribe leaves this slot's callback null, so the slot stays empty.
    EXPECT_EQ(platmod->subscribers[PLATMOD_PROPERTY_SLOT_DEVICE_PAUSED].callback, nullptr);
}

// Each of these operations answers NOT_SUPPORTED whatever its arguments: the subscribes pass a
// null callback and still get NOT_SUPPORTED, not INVALID_PARAMETER. Only hardware configuration
// get and exclusive mode set log an error line; the others answer silently.
TEST_F(property_module, OperationsNeverServedAreNotSupported) {
    struct row {
        const char* name;
        std::function<platmod_error_t()> call;
        bool logged;
    };
    platmod_hardware_configuration_t hardware;
    // Records that a set call passes in are value-initialized; those passed only to gets are left
    // as declared.
    platmod_lens_configuration_extended_t lenses{};
    platmod_face_id_status_t face_status;
    platmod_face_id_parameters_t face_parameters{};
    platmod_display_id_t display_id{};
    platmod_calibration_stimulus_points_t points;
    const row rows[] = {
        {"hardware configuration get", [&] { return platmod_property_hardware_configuration_get(platmod, 0, &hardware); }, true},
        {"exclusive mode set", [&] { return platmod_property_exclusive_mode_set(platmod, 0, 1); }, true},
        {"lens configuration extended get",
         [&] { return platmod_property_lens_configuration_extended_get(platmod, 0, &lenses); }, false},
        {"lens configuration extended set",
         [&] { return platmod_property_lens_configuration_extended_set(platmod, 0, &lenses); }, false},
        {"face id status get", [&] { return platmod_property_face_id_status_get(platmod, 0, &face_status); }, false},
        {"face id status subscribe",
         [&] { return platmod_property_face_id_status_subscribe(platmod, 0, nullptr, nullptr); }, false},
        {"face id status unsubscribe", [&] { return platmod_property_face_id_status_unsubscribe(platmod, 0); }, false},
        {"face id parameters get", [&] { return platmod_property_face_id_parameters_get(platmod, 0, &face_parameters); }, false},
        {"face id parameters set", [&] { return platmod_property_face_id_parameters_set(platmod, 0, &face_parameters); }, false},
        {"face id parameters subscribe",
         [&] { return platmod_property_face_id_parameters_subscribe(platmod, 0, nullptr, nullptr); }, false},
        {"face id parameters unsubscribe", [&] { return platmod_property_face_id_parameters_unsubscribe(platmod, 0); },
         false},
        {"display id get", [&] { return platmod_property_display_id_get(platmod, 0, &display_id); }, false},
        {"display id set", [&] { return platmod_property_display_id_set(platmod, 0, &display_id); }, false},
        {"display id subscribe",
         [&] { return platmod_property_display_id_subscribe(platmod, 0, nullptr, nullptr); }, false},
        {"display id unsubscribe", [&] { return platmod_property_display_id_unsubscribe(platmod, 0); }, false},
        {"calibration stimulus points get",
         [&] { return platmod_property_calibration_stimulus_points_get(platmod, 0, &points); }, false},
        {"presence subscribe", [&] { return platmod_property_presence_subscribe(platmod, 0, nullptr, nullptr); },
         false},
        {"presence unsubscribe", [&] { return platmod_property_presence_unsubscribe(platmod, 0); }, false},
        {"ambient light level subscribe",
         [&] { return platmod_property_ambient_light_level_subscribe(platmod, 0, nullptr, nullptr); }, false},
        {"ambient light level unsubscribe", [&] { return platmod_property_ambient_light_level_unsubscribe(platmod, 0); },
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.call(), PLATMOD_ERROR_NOT_SUPPORTED);
        // take_error also fails the test when one call logged more than one error line.
        const std::string line = take_error();
        if (r.logged) {
            EXPECT_NE(line.find("\"PLATMOD_ERROR_NOT_SUPPORTED\""), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, "");
        }
    }
}

// Frequencies come from the device and the caller as floats; the conversion
// must stay defined for every one of them (the sanitizer build checks).
TEST(platmod_hertz, FloatsSaturateIntoUnsignedHertz) {
    // The conversion drops the fraction and turns negatives, negative infinity and NaN into 0. It
    // saturates at UINT32_MAX from 2^32 up. 4294967040 is 2^32 - 256, the largest float below
    // 2^32, because floats in that range lie 256 apart, so it converts exactly.
    struct row {
        const char* name;
        float hertz;
        uint32_t expected;
    } rows[] = {
        {"zero", 0.0f, 0},
        {"fraction dropped", 119.9f, 119},
        {"just below one", 0.999f, 0},
        {"negative fraction", -0.5f, 0},
        {"minus one", -1.0f, 0},
        {"negative infinity", -std::numeric_limits<float>::infinity(), 0},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
        {"largest below 2^32", 4294967040.0f, 4294967040u},
        {"2^32", 4294967296.0f, UINT32_MAX},
        {"1e20", 1e20f, UINT32_MAX},
        {"infinity", std::numeric_limits<float>::infinity(), UINT32_MAX},
    };
    // The row name is printed with each failure, so the failing input can be told apart.
    for (const auto& r : rows) EXPECT_EQ(platmod_hertz_from_float(r.hertz), r.expected) << r.name;
}

}  // namespace
