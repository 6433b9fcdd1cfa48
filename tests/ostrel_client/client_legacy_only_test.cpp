// The legacy-only entry points and the sync-port pair on a platform-runtime
// device, where the module they reach does not exist: the order of the
// required-pointer tests, the callback rule, and who reports what.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "fake_prp_service.h"
#include "internal.h"
#include "qarel.h"

namespace {

// Fixture for one test: a counting_api, a fake service started under its own name, and a device
// opened against that service's URL. The explicit destructor body runs before the members are
// destroyed, so the device is destroyed while the service object still exists, and only then is
// the service stopped.
struct platform_runtime_device {
    counting_api counted;
    std::string name = fake_prp_unique_name("legacy-only");
    std::unique_ptr<fake_prp_service> service;
    qarel_device_t* device = nullptr;

    // Call open() once before using the device. A failed ASSERT here returns only from open(), not
    // from the test, so the test keeps running with device still null; the destructor then skips
    // qarel_device_destroy.
    void open() {
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        const std::string url = "qarel-prp://" + name;
        // The service is built and started before the device is created against the same URL.
        service = std::make_unique<fake_prp_service>(fake_prp_service_options{url});
        ASSERT_TRUE(service->start());
        ASSERT_EQ(qarel_device_create(counted.api, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
                  QAREL_ERROR_NO_ERROR);
        // Setup leaves its own log lines behind; clearing them means each test counts only the
        // lines its own calls produce.
        counted.clear();
    }
    ~platform_runtime_device() {
        if (device != nullptr) qarel_device_destroy(device);
        if (service) service->stop();
    }
    // Counts the report lines that contain in function "name" with both quotes. The closing quote
    // makes the match exact: lines("qarel_get_face_type") does not count a line naming a longer
    // function that starts with that text.
    size_t lines(const std::string& function) {
        size_t n = 0;
        // The comparison yields a bool, which adds 0 or 1 for each line.
        for (const auto& l : counted.snapshot()) n += l.text.find("in function \"" + function + "\"") != std::string::npos;
        return n;
    }
};

// Each callback does nothing. The calls below only need them to be non-null.
void on_stream_type(const qarel_stream_type_t*, void*) {}
void on_column(const qarel_stream_type_column_t*, void*) {}
void on_extension(const qarel_extension_t*, void*) {}
void on_image(const qarel_image_t*, void*) {}
void on_clean_ir(const qarel_clean_ir_image_t*, void*) {}
void on_data(const void*, size_t, void*) {}
void on_raw(const qarel_gaze_raw_t*, void*) {}
void on_foveated(const qarel_foveated_rendering_gaze_point_t*, void*) {}
void on_name(const char*, void*) {}
void on_syncport(uint32_t, int64_t, int64_t, void*) {}

// One member: a call with every required pointer given, and (when it has
// required pointers) one with the first of them missing.
struct member_row {
    // This is the function name the report line must carry.
    const char* name;
    // This text, followed by "(", must appear in one of the lines a valid call writes on the
    // unsupported path.
    const char* unit;
    std::function<qarel_error_t(qarel_device_t*)> valid;
    std::function<qarel_error_t(qarel_device_t*)> missing;  // empty: nothing required
};

// The table is rebuilt on every call, but the output buffers are static. Because static locals can
// be used without being captured, the lambdas capture nothing and still pass pointers that outlive
// members().
std::vector<member_row> members() {
    static qarel_display_info_t display{};
    static qarel_gaze_hid_t hid{};
    static uint8_t value[512];
    static char text[64];
    // There are twenty-five rows. Six have no missing call: enable_extension, dump_images and the
    // four unsubscribes. Where a function takes several pointers, only the first is nulled; for
    // example, send_statistics passes nullptr as its first string and keeps "b".
    return {
        {"qarel_enumerate_stream_types", "qarel_internal",
         [](qarel_device_t* d) { return qarel_enumerate_stream_types(d, on_stream_type, nullptr); },
         [](qarel_device_t* d) { return qarel_enumerate_stream_types(d, nullptr, nullptr); }},
        {"qarel_enumerate_stream_type_columns", "qarel_internal",
         [](qarel_device_t* d) { return qarel_enumerate_stream_type_columns(d, QAREL_STREAM_ID_GAZE, on_column, nullptr); },
         [](qarel_device_t* d) { return qarel_enumerate_stream_type_columns(d, QAREL_STREAM_ID_GAZE, nullptr, nullptr); }},
        {"qarel_enumerate_extensions", "qarel_internal",
         [](qarel_device_t* d) { return qarel_enumerate_extensions(d, on_extension, nullptr); },
         [](qarel_device_t* d) { return qarel_enumerate_extensions(d, nullptr, nullptr); }},
        {"qarel_enumerate_enabled_extensions", "qarel_internal",
         [](qarel_device_t* d) { return qarel_enumerate_enabled_extensions(d, on_extension, nullptr); },
         [](qarel_device_t* d) { return qarel_enumerate_enabled_extensions(d, nullptr, nullptr); }},
        {"qarel_enable_extension", "qarel_internal", [](qarel_device_t* d) { return qarel_enable_extension(d, 3); }, {}},
        {"qarel_image_subscribe", "qarel_internal",
         [](qarel_device_t* d) { return qarel_image_subscribe(d, on_image, nullptr); },
         [](qarel_device_t* d) { return qarel_image_subscribe(d, nullptr, nullptr); }},
        {"qarel_image_unsubscribe", "qarel_internal", [](qarel_device_t* d) { return qarel_image_unsubscribe(d); }, {}},
        {"qarel_clean_ir_subscribe", "qarel_internal",
         [](qarel_device_t* d) { return qarel_clean_ir_subscribe(d, on_clean_ir, nullptr); },
         [](qarel_device_t* d) { return qarel_clean_ir_subscribe(d, nullptr, nullptr); }},
        {"qarel_clean_ir_unsubscribe", "qarel_internal", [](qarel_device_t* d) { return qarel_clean_ir_unsubscribe(d); },
         {}},
        {"qarel_diagnostics_dump_images", "qarel_internal",
         [](qarel_device_t* d) { return qarel_diagnostics_dump_images(d, 1, 2); }, {}},
        {"qarel_diagnostics_get_data", "qarel_internal",
         [](qarel_device_t* d) { return qarel_diagnostics_get_data(d, 0, on_data, nullptr); },
         [](qarel_device_t* d) { return qarel_diagnostics_get_data(d, 0, nullptr, nullptr); }},
        {"qarel_gaze_raw_subscribe", "qarel_internal",
         [](qarel_device_t* d) { return qarel_gaze_raw_subscribe(d, on_raw, nullptr); },
         [](qarel_device_t* d) { return qarel_gaze_raw_subscribe(d, nullptr, nullptr); }},
        {"qarel_gaze_raw_unsubscribe", "qarel_internal", [](qarel_device_t* d) { return qarel_gaze_raw_unsubscribe(d); },
         {}},
        {"qarel_get_display_info", "qarel_internal", [](qarel_device_t* d) { return qarel_get_display_info(d, &display); },
         [](qarel_device_t* d) { return qarel_get_display_info(d, nullptr); }},
        {"qarel_get_gaze_hid_enabled", "qarel_internal",
         [](qarel_device_t* d) { return qarel_get_gaze_hid_enabled(d, &hid); },
         [](qarel_device_t* d) { return qarel_get_gaze_hid_enabled(d, nullptr); }},
        {"qarel_foveated_rendering_gaze_point_subscribe", "qarel_internal",
         [](qarel_device_t* d) { return qarel_foveated_rendering_gaze_point_subscribe(d, on_foveated, nullptr); },
         [](qarel_device_t* d) { return qarel_foveated_rendering_gaze_point_subscribe(d, nullptr, nullptr); }},
        {"qarel_foveated_rendering_gaze_point_unsubscribe", "qarel_internal",
         [](qarel_device_t* d) { return qarel_foveated_rendering_gaze_point_unsubscribe(d); }, {}},
        {"qarel_get_configuration_key", "qarel_internal",
         [](qarel_device_t* d) { return qarel_get_configuration_key(d, value, "key"); },
         [](qarel_device_t* d) { return qarel_get_configuration_key(d, nullptr, "key"); }},
        {"qarel_send_statistics", "qarel_internal", [](qarel_device_t* d) { return qarel_send_statistics(d, "a", "b"); },
         [](qarel_device_t* d) { return qarel_send_statistics(d, nullptr, "b"); }},
        {"qarel_enumerate_illumination_modes", "qarel_advanced",
         [](qarel_device_t* d) { return qarel_enumerate_illumination_modes(d, on_name, nullptr); },
         [](qarel_device_t* d) { return qarel_enumerate_illumination_modes(d, nullptr, nullptr); }},
        {"qarel_set_illumination_mode", "qarel_advanced",
         [](qarel_device_t* d) { return qarel_set_illumination_mode(d, "Default"); },
         [](qarel_device_t* d) { return qarel_set_illumination_mode(d, nullptr); }},
        {"qarel_get_illumination_mode", "qarel_advanced",
         [](qarel_device_t* d) { return qarel_get_illumination_mode(d, text); },
         [](qarel_device_t* d) { return qarel_get_illumination_mode(d, nullptr); }},
        {"qarel_enumerate_face_types", "qarel_advanced",
         [](qarel_device_t* d) { return qarel_enumerate_face_types(d, on_name, nullptr); },
         [](qarel_device_t* d) { return qarel_enumerate_face_types(d, nullptr, nullptr); }},
        {"qarel_set_face_type", "qarel_advanced", [](qarel_device_t* d) { return qarel_set_face_type(d, "Human"); },
         [](qarel_device_t* d) { return qarel_set_face_type(d, nullptr); }},
        {"qarel_get_face_type", "qarel_advanced", [](qarel_device_t* d) { return qarel_get_face_type(d, text); },
         [](qarel_device_t* d) { return qarel_get_face_type(d, nullptr); }},
    };
}

// The library names each member in its own report line: run on a
// platform-runtime device, the table's rows reach twenty-five distinct
// members, each under the row's name.
TEST(LegacyOnly, TheLibraryAnswersAsTwentyFiveMembers) {
    // For each row, every line naming a function must name that row's member. The set then shows
    // whether all twenty-five members were named.
    platform_runtime_device d;
    d.open();
    std::set<std::string> named;
    for (const member_row& row : members()) {
        // Clearing per row ties each batch of lines to the row that produced it.
        d.counted.clear();
        row.valid(d.device);
        for (const auto& line : d.counted.snapshot()) {
            const size_t at = line.text.find("in function \"");
            if (at == std::string::npos) continue;
            // 13 is the length of in function ". For a line like x in function
            // "qarel_set_face_type" ..., the prefix starts at 2, so the name starts at 15. The
            // length taken is the index of the closing quote minus 15.
            const std::string function = line.text.substr(at + 13, line.text.find('"', at + 13) - at - 13);
            // Every member passes through this dispatch function, so its line is skipped. Counting
            // it would fail the comparison with row.name.
            if (function == "qarel_perform_with_legacy_qtp_platmod") continue;
            EXPECT_EQ(function, row.name);
            named.insert(function);
        }
    }
    // If a row wrote no named line, its name is missing from the set and the size falls below 25.
    // A wrong name already fails at the per-line check.
    EXPECT_EQ(named.size(), 25u);
}

// Each valid call must return NOT_SUPPORTED and write exactly two lines: one from the dispatch
// function and one naming the member. One of those lines also carries the row's unit followed by
// "(".
TEST(LegacyOnly, EachMemberGivesThreeOnAPlatformRuntimeDeviceWithTwoLines) {
    platform_runtime_device d;
    d.open();
    for (const member_row& row : members()) {
        SCOPED_TRACE(row.name);
        d.counted.clear();
        EXPECT_EQ(row.valid(d.device), QAREL_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(d.lines("qarel_perform_with_legacy_qtp_platmod"), 1u);
        EXPECT_EQ(d.lines(row.name), 1u);
        // A non-empty result means some line contains, for example, "qarel_advanced(".
        EXPECT_NE(d.counted.find(std::string(row.unit) + "(").text, "");
        // This count rules out any third line, such as a second report from the member or the
        // dispatch.
        EXPECT_EQ(d.counted.snapshot().size(), 2u);
    }
}

// The required-pointer tests must reject the call before the dispatch is reached.
TEST(LegacyOnly, NullDeviceAndMissingPointers) {
    platform_runtime_device d;
    d.open();
    for (const member_row& row : members()) {
        SCOPED_TRACE(row.name);
        d.counted.clear();
        // With a null device the call fails with INVALID_PARAMETER, whatever else it is given.
        EXPECT_EQ(row.valid(nullptr), QAREL_ERROR_INVALID_PARAMETER);
        if (row.missing) {
            EXPECT_EQ(row.missing(nullptr), QAREL_ERROR_INVALID_PARAMETER);
            // Neither null-device call writes anything. This covers the call at 179 too, since the
            // lines were cleared just before it.
            EXPECT_TRUE(d.counted.snapshot().empty());
            // With the device present, the missing pointer is reported by the member itself in
            // exactly one line.
            EXPECT_EQ(row.missing(d.device), QAREL_ERROR_INVALID_PARAMETER);
            EXPECT_EQ(d.lines(row.name), 1u);
            EXPECT_EQ(d.counted.snapshot().size(), 1u);
        }
        // This holds for every row, including those without a missing call: no null-device or
        // missing-pointer call reaches the dispatch.
        EXPECT_TRUE(d.counted.find("qarel_perform_with_legacy_qtp_platmod").text.empty());
    }
}

// The configuration key tests its buffer first, then its key.
TEST(LegacyOnly, ConfigurationKeyTestsTheBufferBeforeTheKey) {
    platform_runtime_device d;
    d.open();
    uint8_t value[512];
    // The buffer is given and the key is null, so this call fails on the key.
    EXPECT_EQ(qarel_get_configuration_key(d.device, value, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    // Both are null, so this call fails on the buffer, which is tested first. That is why the two
    // reported lines differ.
    EXPECT_EQ(qarel_get_configuration_key(d.device, nullptr, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    const auto lines = d.counted.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text, lines[1].text);  // two tests, two source lines
}

// Inside a library callback: a missing pointer is still 8, a valid call 16
// from the dispatch, with the dispatch's and the member's lines.
TEST(LegacyOnly, InsideACallbackMissingPointersComeFirst) {
    platform_runtime_device d;
    d.open();
    // The flag is set on the counted api before the loop and cleared after it, so every row runs
    // as if inside a library callback.
    set_callback_in_progress(d.counted.api, true);
    for (const member_row& row : members()) {
        SCOPED_TRACE(row.name);
        d.counted.clear();
        if (row.missing) {
            // A missing pointer still gives INVALID_PARAMETER, so the pointer tests come before
            // the callback test.
            EXPECT_EQ(row.missing(d.device), QAREL_ERROR_INVALID_PARAMETER);
        }
        // Lines are not cleared between the missing and the valid call, so the search below looks
        // through the lines of both calls.
        EXPECT_EQ(row.valid(d.device), QAREL_ERROR_CALLBACK_IN_PROGRESS);
        EXPECT_NE(d.counted.find("QAREL_ERROR_CALLBACK_IN_PROGRESS").text, "");
    }
    set_callback_in_progress(d.counted.api, false);
}

TEST(SyncPort, OnAPlatformRuntimeDevice) {
    platform_runtime_device d;
    d.open();
    // With a null device the call fails and writes nothing.
    EXPECT_EQ(qarel_digital_syncport_subscribe(nullptr, on_syncport, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(d.counted.snapshot().empty());
    // The callback is tested before support.
    EXPECT_EQ(qarel_digital_syncport_subscribe(d.device, nullptr, nullptr), QAREL_ERROR_INVALID_PARAMETER);
    // The null callback is reported in a line that names the error.
    EXPECT_NE(d.counted.find("QAREL_ERROR_INVALID_PARAMETER").text, "");
    d.counted.clear();
    EXPECT_EQ(qarel_digital_syncport_subscribe(d.device, on_syncport, nullptr), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(qarel_digital_syncport_unsubscribe(d.device), QAREL_ERROR_NOT_SUPPORTED);
    // There are two lines, one for each call, and none from the dispatch. So unlike the table's
    // members, this pair answers NOT_SUPPORTED without passing through
    // qarel_perform_with_legacy_qtp_platmod.
    EXPECT_EQ(d.counted.snapshot().size(), 2u);
    EXPECT_EQ(d.lines("qarel_digital_syncport_unsubscribe"), 1u);
    EXPECT_EQ(d.lines("qarel_perform_with_legacy_qtp_platmod"), 0u);
}

TEST(TrackBox, OnAPlatformRuntimeDeviceGivesThree) {
    platform_runtime_device d;
    d.open();
    qarel_track_box_t box{};
    // Only the result and one line naming the function are checked. The dispatch line and the
    // total line count are left open.
    EXPECT_EQ(qarel_get_track_box(d.device, &box), QAREL_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.lines("qarel_get_track_box"), 1u);
}

}  // namespace
