// The property, status and capability scans as one table of key/text lists
// the device answers: strict boolean texts, text cuts, the status number read
// with an automatic base, status key 4, and what a failing entry leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tracker_fixtures.h"

namespace {

using entries_t = std::vector<fake_qtp_device::key_text>;

// Chooses both which device list a row's entries are put into and which getter the loop calls.
enum scanned_t { PROPERTIES, STATUS, CAPABILITIES };

// The records as the caller hands them: every byte 0x5A.
struct records {
    tracker_device_properties_t properties;
    tracker_device_status_t status;
    tracker_capabilities_t capabilities;
    // Fills the whole object, padding included, so same() can compare a scanned record with
    // kUntouched byte for byte.
    records() { std::memset(static_cast<void*>(this), 0x5A, sizeof *this); }
};

// Never handed to a scan; rows that expect the status record untouched compare against its status
// member.
const records kUntouched;

template <typename T>
bool same(const T& a, const T& b) {
    // Compares raw bytes, padding included, so it only fits records filled through the same
    // memset.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The value a four-byte field keeps when the scan never wrote it.
constexpr uint32_t kPattern = 0x5A5A5A5A;

// Reads only up to the first NUL, so a check sees exactly the text the scan stored and terminated.
std::string field(const char* text) { return std::string(text); }

// One byte short of a 120-byte field, so it fits with its NUL there and is cut to 64 characters in
// a 65-byte field.
const std::string k119(119, 'a');

// One case: a name for the trace, the scan to run, the entries the device answers with, the
// expected result and the check run on the records afterwards.
struct scan_row {
    const char* name;
    scanned_t scanned;
    entries_t entries;
    tracker_error_t expected;
    std::function<void(const records&)> check;
};

void no_property_present(const tracker_device_properties_t& p) {
    // Checks the present flag of each of the ten keys that carry one in the property record.
    for (uint32_t flag : {p.key_0_present, p.key_1_present, p.key_3_present, p.key_4_present,
                          p.key_5_present, p.key_7_present, p.key_8_present, p.key_9_present,
                          p.key_10_present, p.key_11_present})
        EXPECT_EQ(flag, 0u);
}

// Each row runs against a fresh records object, so the expectations never depend on an earlier
// row.
const scan_row kRows[] = {
    // Properties.
    {"flags and texts", PROPERTIES,
     {{0, "S-1"}, {1, "true"}, {5, "false"}, {7, "true"}, {10, "ten"}},
     TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         const auto& p = r.properties;
         EXPECT_EQ(field(p.key_0_text), "S-1");
         EXPECT_EQ(p.key_0_present, 1u);
         EXPECT_EQ(p.key_1_flag, 1u);
         EXPECT_EQ(p.key_1_present, 1u);
         EXPECT_EQ(p.key_5_flag, 0u);
         EXPECT_EQ(p.key_5_present, 1u);
         EXPECT_EQ(p.key_7_flag, 1u);
         EXPECT_EQ(field(p.key_10_text), "ten");
         EXPECT_EQ(p.key_10_present, 1u);
         // Keys 3 and 8 are absent from the list yet read 0, not kPattern, so the scan clears the
         // present flags before storing any entry.
         EXPECT_EQ(p.key_3_present, 0u);
         EXPECT_EQ(p.key_8_present, 0u);
     }},
    {"capitalised True under a flag key", PROPERTIES, {{1, "True"}}, TRACKER_ERROR_INTERNAL,
     [](const records& r) {
         // A boolean text must be exactly "true" or "false"; "True" fails, the flag keeps its
         // pattern, and the present flags are already cleared.
         EXPECT_EQ(r.properties.key_1_flag, kPattern);
         no_property_present(r.properties);
     }},
    {"trailing blank under a flag key", PROPERTIES, {{5, "true "}}, TRACKER_ERROR_INTERNAL,
     [](const records& r) { EXPECT_EQ(r.properties.key_5_present, 0u); }},
    {"digit under a flag key", PROPERTIES, {{7, "1"}}, TRACKER_ERROR_INTERNAL,
     [](const records& r) { EXPECT_EQ(r.properties.key_7_flag, kPattern); }},
    {"119 characters into 120 and 65", PROPERTIES, {{0, k119}, {8, k119}, {11, k119}},
     TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         const auto& p = r.properties;
         // Key 0 keeps all 119 characters with its NUL at 119, while key 8 is cut to 64 characters
         // with a NUL at 64.
         EXPECT_EQ(std::string(p.key_0_text, 119), k119);
         EXPECT_EQ(p.key_0_text[119], '\0');
         EXPECT_EQ(std::string(p.key_8_text), std::string(64, 'a'));
         EXPECT_EQ(p.key_8_text[64], '\0');
         EXPECT_EQ(std::string(p.key_11_text), k119);
         // Every byte from the text's end to the end of the field is NUL, so the copy zero-fills
         // the rest of the field.
         for (size_t i = 119; i < sizeof p.key_11_text; ++i) EXPECT_EQ(p.key_11_text[i], '\0');
     }},
    {"keys passed over", PROPERTIES, {{2, "true"}, {6, "x"}, {12, "y"}, {99, "True"}},
     TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         // Keys 2, 6, 12 and 99 are skipped without error, even "True" under 99, which would fail
         // under a flag key.
         no_property_present(r.properties);
         EXPECT_EQ(r.properties.key_1_flag, kPattern);
         // Skipped keys leave the text fields as they were; only the present flags are cleared.
         EXPECT_EQ(r.properties.key_0_text[0], 0x5A);
     }},
    {"empty property list", PROPERTIES, {}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         no_property_present(r.properties);
         // An empty list still clears the present flags, but the values are written only for keys
         // that appear in the list.
         EXPECT_EQ(r.properties.key_5_flag, kPattern);
     }},
    {"entry failing after a stored one", PROPERTIES, {{0, "kept"}, {1, "yes"}, {3, "never"}},
     TRACKER_ERROR_INTERNAL,
     [](const records& r) {
         // "yes" under key 1 stops the scan: the key 0 text stored before it stays, and key 3
         // after it is never stored.
         EXPECT_EQ(field(r.properties.key_0_text), "kept");
         EXPECT_EQ(r.properties.key_0_present, 1u);
         EXPECT_EQ(r.properties.key_1_present, 0u);
         EXPECT_EQ(r.properties.key_3_present, 0u);
     }},
    {"later entry of a key wins", PROPERTIES, {{4, "first"}, {4, "second"}, {1, "true"}, {1, "false"}},
     TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         // A repeated key is stored each time, so the last entry decides, for texts and for flags
         // alike.
         EXPECT_EQ(field(r.properties.key_4_text), "second");
         EXPECT_EQ(r.properties.key_1_flag, 0u);
     }},

    // Status.
    {"status flags, texts and number", STATUS,
     {{0, "true"}, {1, "false"}, {2, "true"}, {3, "false"}, {5, "fan"}, {6, ""}, {7, "12"}, {8, "true"}},
     TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         const auto& s = r.status;
         EXPECT_EQ(s.remote_wake_active, 1u);
         EXPECT_EQ(s.power_save_active, 0u);
         EXPECT_EQ(s.exclusive_mode, 1u);
         EXPECT_EQ(s.device_paused, 0u);
         EXPECT_EQ(field(s.faults), "fan");
         // An empty text is stored as an empty string and still marks warnings present.
         EXPECT_EQ(s.warnings[0], '\0');
         EXPECT_EQ(s.calibration_id, 12u);
         EXPECT_EQ(s.calibration_active, 1u);
         for (uint32_t flag : {s.remote_wake_active_present, s.power_save_active_present,
                               s.exclusive_mode_present, s.device_paused_present, s.faults_present,
                               s.warnings_present, s.calibration_id_present, s.calibration_active_present})
             EXPECT_EQ(flag, 1u);
     }},
    {"status 7 as 0x10", STATUS, {{7, "0x10"}}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         // The number is read with its base taken from the prefix: "0x10" gives 16 and "010" gives
         // 8.
         EXPECT_EQ(r.status.calibration_id, 16u);
         EXPECT_EQ(r.status.calibration_id_present, 1u);
     }},
    {"status 7 as 010", STATUS, {{7, "010"}}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) { EXPECT_EQ(r.status.calibration_id, 8u); }},
    {"status 7 as letters", STATUS, {{7, "abc"}}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         // Text with no digits stores 0 and still counts as present.
         EXPECT_EQ(r.status.calibration_id, 0u);
         EXPECT_EQ(r.status.calibration_id_present, 1u);
     }},
    {"status 7 with blanks and a tail", STATUS, {{7, "  42 apples"}}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) { EXPECT_EQ(r.status.calibration_id, 42u); }},
    {"status 7 keeps the low 32 bits", STATUS, {{7, "0x100000005"}}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) { EXPECT_EQ(r.status.calibration_id, 5u); }},
    {"status 4 false", STATUS, {{4, "false"}}, TRACKER_ERROR_INTERNAL,
     [](const records& r) { EXPECT_TRUE(same(r.status, kUntouched.status)); }},
    {"status 4 true", STATUS, {{4, "true"}}, TRACKER_ERROR_INTERNAL,
     [](const records& r) { EXPECT_TRUE(same(r.status, kUntouched.status)); }},
    {"status 4 other text", STATUS, {{4, "TRUE"}, {4, "on"}}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) { EXPECT_TRUE(same(r.status, kUntouched.status)); }},
    {"empty status list", STATUS, {}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) { EXPECT_TRUE(same(r.status, kUntouched.status)); }},
    {"status entry failing after a stored one", STATUS, {{3, "true"}, {8, "True"}, {1, "true"}},
     TRACKER_ERROR_INTERNAL,
     [](const records& r) {
         EXPECT_EQ(r.status.device_paused, 1u);
         EXPECT_EQ(r.status.device_paused_present, 1u);
         // "True" under key 8 stops the scan: key 3 before it is stored, and key 8 and key 1 after
         // it keep the pattern.
         EXPECT_EQ(r.status.calibration_active, kPattern);
         EXPECT_EQ(r.status.calibration_active_present, kPattern);
         EXPECT_EQ(r.status.power_save_active, kPattern);
     }},
    {"119-character fault text", STATUS, {{5, k119}, {9, "passed over"}}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         EXPECT_EQ(field(r.status.faults), k119);
         for (size_t i = 119; i < sizeof r.status.faults; ++i) EXPECT_EQ(r.status.faults[i], '\0');
         // Key 9 is skipped, and warnings_present keeps its pattern, since nothing clears it.
         EXPECT_EQ(r.status.warnings_present, kPattern);
     }},

    // Capabilities.
    {"capabilities", CAPABILITIES, {{0, "true"}, {1, "True"}, {2, "false"}, {5, "true"}, {6, "true"}},
     TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         const auto& c = r.capabilities;
         EXPECT_EQ(c.capability_0, 1u);
         // Under capability keys a text other than "true" gives 0 without error, and keys 3 and 4,
         // which are missing, read 0 because the record is cleared first.
         EXPECT_EQ(c.capability_1, 0u);
         EXPECT_EQ(c.capability_2, 0u);
         EXPECT_EQ(c.capability_3, 0u);
         EXPECT_EQ(c.capability_4, 0u);
         EXPECT_EQ(c.capability_5, 1u);
     }},
    {"later capability entry wins", CAPABILITIES, {{4, "true"}, {4, "nope"}, {3, "x"}, {3, "true"}},
     TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         // The last entry of a key wins: "nope" after "true" leaves 0, and "true" after "x" leaves
         // 1.
         EXPECT_EQ(r.capabilities.capability_4, 0u);
         EXPECT_EQ(r.capabilities.capability_3, 1u);
     }},
    {"empty capability list", CAPABILITIES, {}, TRACKER_ERROR_NO_ERROR,
     [](const records& r) {
         const tracker_capabilities_t zero{};
         // An empty list leaves the whole record cleared.
         EXPECT_TRUE(same(r.capabilities, zero));
     }},
};

TEST(state_scans, EachListFillsItsRecordAsTheTableSays) {
    connected_tracker t;
    ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
    for (const scan_row& row : kRows) {
        SCOPED_TRACE(row.name);
        // The status override is set on every row, whichever scan the row runs.
        t.device.edit_device([&](fake_qtp_device::device_state& d) {
            if (row.scanned == PROPERTIES) d.properties = row.entries;
            if (row.scanned == CAPABILITIES) d.capabilities = row.entries;
            d.has_status_override = true;
            d.status_override = row.entries;
        });
        // Cleared for each row, so the report counts below only see this row's scan.
        t.log.clear();
        records r;
        // The name the errors are expected under, so errors_in checks that the failing operation
        // reported it itself.
        const char* function = "";
        tracker_error_t result = TRACKER_ERROR_NO_ERROR;
        switch (row.scanned) {
            case PROPERTIES:
                result = tracker_get_properties(t.tracker, &r.properties);
                function = "tracker_get_properties";
                break;
            case STATUS:
                result = tracker_get_status(t.tracker, &r.status);
                function = "tracker_get_status";
                break;
            case CAPABILITIES:
                result = tracker_get_capabilities(t.tracker, &r.capabilities);
                function = "tracker_get_capabilities";
                break;
        }
        EXPECT_EQ(result, row.expected);
        // A failing entry is the operation's own finding: one report, there.
        EXPECT_EQ(t.log.snapshot().size(), row.expected == TRACKER_ERROR_NO_ERROR ? 0u : 1u);
        EXPECT_EQ(t.errors_in(function).size(), row.expected == TRACKER_ERROR_NO_ERROR ? 0u : 1u);
        row.check(r);
    }
}

// The model's own status follows its state: paused, calibrating and the id
// of the calibration in use.
TEST(state_scans, StatusFollowsTheDevicesState) {
    connected_tracker t;
    ASSERT_EQ(t.connect(), TRACKER_ERROR_NO_ERROR);
    // Zeroed first, so the first two checks cannot pass on leftover values.
    tracker_device_status_t status{};
    ASSERT_EQ(tracker_get_status(t.tracker, &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.device_paused, 0u);
    EXPECT_EQ(status.calibration_active, 0u);

    // Pausing and then applying a calibration from one point changes three status fields, all read
    // in one call.
    ASSERT_EQ(tracker_pause_device(t.tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_start(t.tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_add_point(t.tracker, 0.5f, 0.5f), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_compute_and_apply(t.tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_status(t.tracker, &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.device_paused, 1u);
    EXPECT_EQ(status.calibration_active, 1u);
    // The first calibration applied after connecting is expected to have id 1.
    EXPECT_EQ(status.calibration_id, 1u);

    // Resuming and stopping the calibration must clear both flags again.
    ASSERT_EQ(tracker_resume_device(t.tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_stop(t.tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_get_status(t.tracker, &status), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(status.device_paused, 0u);
    EXPECT_EQ(status.calibration_active, 0u);
}

}  // namespace
