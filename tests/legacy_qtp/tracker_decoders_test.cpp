// The stream decoders on rows built by hand: every column to its own field,
// the row walker's rules across all ten decoders, and the notification table.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "decoder_rows.h"
#include "recording_log.h"
#include "tracker_internal.h"

namespace {

// Distinct values per column id, so a value in the wrong field shows.
float x_of(uint32_t id) { return static_cast<float>(id) + 0.5f; }
// The fractions .5, .25 and .75 are exact in binary floats, so the tests can use EXPECT_EQ on
// decoded floats. For example, column 3 gives x 3.5, y 3.25, z -3.0 and f 3.75.
float y_of(uint32_t id) { return static_cast<float>(id) + 0.25f; }
float z_of(uint32_t id) { return -static_cast<float>(id); }
float f_of(uint32_t id) { return static_cast<float>(id) + 0.75f; }
// The offset of 1000 keeps every expected u32 non-zero, so a field left zero-initialised never
// passes by accident. Column 14, for instance, expects 1014.
uint32_t u_of(uint32_t id) { return 1000 + id; }

// Checks the three components of one point field against the x/y/z values derived from a single
// column id. The do/while(0) wrapper lets each macro stand as one statement inside loops and if
// bodies.
#define EXPECT_P3(field, id)               \
    do {                                   \
        EXPECT_EQ((field)[0], x_of(id));   \
        EXPECT_EQ((field)[1], y_of(id));   \
        EXPECT_EQ((field)[2], z_of(id));   \
    } while (0)
// Same as EXPECT_P3 for two-component points: x and y only.
#define EXPECT_P2(field, id)               \
    do {                                   \
        EXPECT_EQ((field)[0], x_of(id));   \
        EXPECT_EQ((field)[1], y_of(id));   \
    } while (0)

// The decoders read only the configuration and the log sink of the tracker.
struct decoder_fixture : ::testing::Test {
    // Collects every line the tracker logs; errors_in filters them by their Function metadata.
    recording_log log;
    // A fresh tracker per test, so callbacks unset by one test never leak into the next.
    std::unique_ptr<tracker_t> tracker = std::make_unique<tracker_t>();
    // Receives each delivered record. Tests read its call count, the last record through as<T>()
    // and the pixel pointer it was handed. They set accept to choose what the callback answers.
    captured_record seen;

    void SetUp() override {
        // Logging must be attached before any decoder runs, because the failure tests count lines
        // under the decoder's name.
        tracker->logging = log.setup("platmod");
        // Points the config's callbacks at seen. The unset helpers later null single callbacks in
        // this same config.
        seen.install(tracker->config);
    }
    // Counts log lines attributed to one function, so a test can tell which decoder reported a
    // failure and how often.
    int errors_in(const std::string& function) {
        int n = 0;
        for (const recorded_log_line& line : log.snapshot())
            if (line.meta("Function") == function) ++n;
        return n;
    }
};

using TrackerDecoders = decoder_fixture;

// Every column carries values derived from its own id, so a field filled from a neighbouring
// column fails its check. Eye 0 reads columns 2–7 and eye 1 reads 8–13, with the same layout
// shifted by 6.
TEST_F(TrackerDecoders, GazeRowFillsEveryFieldFromItsColumn) {
    hand_row row;
    // Eight distinct bytes, so truncation to 32 bits or a byte swap of the timestamp shows.
    row.s64(1, 0x0102030405060708);
    for (uint32_t base : {2u, 8u}) {
        row.p3(base, x_of(base), y_of(base), z_of(base));
        row.p3(base + 1, x_of(base + 1), y_of(base + 1), z_of(base + 1));
        row.p3(base + 2, x_of(base + 2), y_of(base + 2), z_of(base + 2));
        row.p2(base + 3, x_of(base + 3), y_of(base + 3));
        row.f16(base + 4, f_of(base + 4));
        row.u32(base + 5, u_of(base + 5));
    }
    // These are the single u32 columns. 14 feeds syncport, 17 and 20–22 feed optional fields, 27 a
    // plain field, and 42/44 the eye openness validities.
    for (uint32_t id : {14u, 17u, 20u, 21u, 22u, 27u, 42u, 44u}) row.u32(id, u_of(id));
    row.p3(23, x_of(23), y_of(23), z_of(23)).p3(24, x_of(24), y_of(24), z_of(24));
    row.p2(28, x_of(28), y_of(28)).f16(41, f_of(41)).f16(43, f_of(43));

    // row.get takes the package's stream type; 1 is the gaze stream, as in kDecoders.
    ASSERT_EQ(process_gaze(tracker.get(), row.get(1)), TRACKER_ERROR_NO_ERROR);
    // A well-formed row gives exactly one callback.
    ASSERT_EQ(seen.calls, 1);
    auto g = seen.as<tracker_gaze_data_t>();
    EXPECT_EQ(g.timestamp_us, 0x0102030405060708);
    for (int eye = 0; eye < 2; ++eye) {
        uint32_t base = eye == 0 ? 2 : 8;
        EXPECT_P3(g.eye[eye].gaze_origin, base);
        EXPECT_P3(g.eye[eye].eye_position_normalized, base + 1);
        EXPECT_P3(g.eye[eye].point3d, base + 2);
        EXPECT_P2(g.eye[eye].gaze_point, base + 3);
        EXPECT_EQ(g.eye[eye].value, f_of(base + 4));
        EXPECT_EQ(g.eye[eye].validity, u_of(base + 5));
    }
    EXPECT_P2(g.column_28, 28);
    EXPECT_EQ(g.column_27, u_of(27));
    // Optional fields carry a present flag that is set when their column appeared in the row.
    EXPECT_EQ(g.syncport.present, 1);
    EXPECT_EQ(g.syncport.value, u_of(14));
    EXPECT_EQ(g.column_17.present, 1);
    EXPECT_EQ(g.column_17.value, u_of(17));
    EXPECT_EQ(g.column_20.value, u_of(20));
    EXPECT_EQ(g.column_22.value, u_of(22));
    EXPECT_EQ(g.column_21.value, u_of(21));
    // The three present flags are checked as one sum. Together with the value checks above, this
    // expects each of columns 20–22 to be flagged.
    EXPECT_EQ(g.column_20.present + g.column_21.present + g.column_22.present, 3);
    EXPECT_EQ(g.column_23.present, 1);
    EXPECT_P3(g.column_23.value, 23);
    EXPECT_EQ(g.column_24.present, 1);
    EXPECT_P3(g.column_24.value, 24);
    EXPECT_EQ(g.eye_openness[0].value, f_of(41));
    EXPECT_EQ(g.eye_openness[0].validity, u_of(42));
    EXPECT_EQ(g.eye_openness[1].value, f_of(43));
    EXPECT_EQ(g.eye_openness[1].validity, u_of(44));
    // No column feeds these four optional fields, so both the flag and the value must stay zero.
    for (const tracker_optional_uint32_t& unfilled : {g.unfilled_1, g.unfilled_2, g.unfilled_3, g.unfilled_4}) {
        EXPECT_EQ(unfilled.present, 0);
        EXPECT_EQ(unfilled.value, 0u);
    }
    // Where the platform module expects them when it copies the record whole.
    EXPECT_EQ(offsetof(tracker_gaze_data_t, column_28), 112u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, column_22), 180u);
    EXPECT_EQ(offsetof(tracker_gaze_data_t, eye_openness), 228u);
}

// The row repeats column 1 with timestamps 5, then 6. The decoder must keep the later one and
// leave every other byte zero.
TEST_F(TrackerDecoders, GazeRowOfOneColumnLeavesTheRestZeroAndLastOccurrenceWins) {
    hand_row row;
    row.s64(1, 5).s64(1, 6);
    ASSERT_EQ(process_gaze(tracker.get(), row.get(1)), TRACKER_ERROR_NO_ERROR);
    tracker_gaze_data_t expected{};
    expected.timestamp_us = 6;
    auto g = seen.as<tracker_gaze_data_t>();
    // memcmp also compares padding, so the decoder has to zero the whole record, not just assign
    // the fields it reads.
    EXPECT_EQ(std::memcmp(&g, &expected, sizeof g), 0);
}

// The wearable stream is type 6. Column 1 holds a signed timestamp, 15 and 14 are u32s, and each
// eye takes point, validity, point, validity and two fixed values from its base. Columns 16 and 17
// are the per-eye 2D points.
TEST_F(TrackerDecoders, WearableRowFillsEveryFieldFromItsColumn) {
    hand_row row;
    row.s64(1, -77).u32(15, u_of(15)).u32(14, u_of(14));
    for (uint32_t base : {2u, 8u}) {
        row.p3(base, x_of(base), y_of(base), z_of(base)).u32(base + 1, u_of(base + 1));
        row.p3(base + 2, x_of(base + 2), y_of(base + 2), z_of(base + 2)).u32(base + 3, u_of(base + 3));
        row.f16(base + 4, f_of(base + 4)).f16(base + 5, f_of(base + 5));
    }
    row.p2(16, x_of(16), y_of(16)).p2(17, x_of(17), y_of(17));
    row.p3(18, x_of(18), y_of(18), z_of(18)).u32(19, u_of(19));
    row.p3(20, x_of(20), y_of(20), z_of(20)).u32(21, u_of(21));

    ASSERT_EQ(process_wearable(tracker.get(), row.get(6)), TRACKER_ERROR_NO_ERROR);
    auto w = seen.as<tracker_wearable_data_t>();
    // A negative timestamp must arrive unchanged, which shows column 1 is read as signed.
    EXPECT_EQ(w.timestamp_us, -77);
    EXPECT_EQ(w.column_15, u_of(15));
    EXPECT_EQ(w.column_14, u_of(14));
    // column_15 is pinned at byte 8 of the record.
    EXPECT_EQ(offsetof(tracker_wearable_data_t, column_15), 8u);
    for (int eye = 0; eye < 2; ++eye) {
        uint32_t base = eye == 0 ? 2 : 8;
        EXPECT_P3(w.eye[eye].point3d_1, base);
        EXPECT_EQ(w.eye[eye].point3d_1_validity, u_of(base + 1));
        EXPECT_P3(w.eye[eye].point3d_2, base + 2);
        EXPECT_EQ(w.eye[eye].point3d_2_validity, u_of(base + 3));
        EXPECT_EQ(w.eye[eye].value_1, f_of(base + 4));
        EXPECT_EQ(w.eye[eye].value_2, f_of(base + 5));
        EXPECT_P2(w.eye[eye].point2d, eye == 0 ? 16 : 17);
    }
    // Columns 20 and 21 pair into one field, point plus validity; 18 and 19 do the same.
    EXPECT_EQ(w.column_20.present, 1);
    EXPECT_EQ(w.column_20.validity, u_of(21));
    EXPECT_P3(w.column_20.point, 20);
    EXPECT_EQ(w.column_18.present, 1);
    EXPECT_EQ(w.column_18.validity, u_of(19));
    EXPECT_P3(w.column_18.point, 18);
    // In memory the field fed by column 20 lies before the one fed by column 18, the reverse of
    // the column order.
    EXPECT_LT(offsetof(tracker_wearable_data_t, column_20), offsetof(tracker_wearable_data_t, column_18));
}

// The image collection stream is type 11. Column 8 is a region group list, 14 an LED configuration
// list and 15 the pixel blob; the other u32 columns fill scalar fields.
TEST_F(TrackerDecoders, ImageCollectionRowFillsEveryFieldAndHandsThePixels) {
    tracker_region_group_t groups[3];
    for (uint32_t i = 0; i < 3; ++i)
        groups[i] = {100 + i, 0.5f + i, 1.5f + i, 1, 2, 3, 4, 5, 6 + i};
    tracker_led_configuration_t leds[2] = {{1, 2, 3, 4.5f}, {5, 6, 7, 8.5f}};
    const unsigned char pixels[5] = {9, 8, 7, 6, 5};
    hand_row row;
    row.s64(1, 42);
    for (uint32_t id : {2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 12u, 13u}) row.u32(id, u_of(id));
    // put2 stores a count and a pointer in one value; the decoder copies the entries pointed to.
    row.put2(8, QTP_VALUE_REGION_GROUP_LIST, uint32_t{3}, static_cast<const void*>(groups));
    row.put2(14, QTP_VALUE_LED_CONFIG_LIST, uint32_t{2}, static_cast<const void*>(leds));
    row.blob(15, sizeof pixels, pixels);

    ASSERT_EQ(process_image_collection(tracker.get(), row.get(11)), TRACKER_ERROR_NO_ERROR);
    auto c = seen.as<tracker_image_collection_t>();
    // Compares addresses: the decoder hands the row's own pixel pointer to the callback rather
    // than a copy.
    EXPECT_EQ(seen.pixels, pixels);
    EXPECT_EQ(c.timestamp_us, 42);
    uint32_t fields[] = {c.column_2, c.column_3, c.column_4, c.column_5, c.column_6, c.column_7,
                         c.column_9, c.column_10, c.column_11, c.column_12, c.column_13};
    uint32_t ids[] = {2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13};
    for (size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(fields[i], u_of(ids[i])) << ids[i];
    ASSERT_EQ(c.region_group_count, 3u);
    // The first three groups must match byte for byte.
    EXPECT_EQ(std::memcmp(c.region_groups, groups, sizeof groups), 0);
    tracker_region_group_t zero{};
    // The entry just past the list must stay zero-initialised.
    EXPECT_EQ(std::memcmp(&c.region_groups[3], &zero, sizeof zero), 0);
    ASSERT_EQ(c.led_configuration_count, 2u);
    EXPECT_EQ(c.led_configurations[1].value_3, 7u);
    EXPECT_EQ(c.led_configurations[1].value_4, 8.5f);
    EXPECT_EQ(c.data_size, sizeof pixels);
}

// Three decoders share this shape. Image (stream 2) and clean IR (stream 3) carry pixels in column
// 5, diagnostics (stream 9) in column 7.
TEST_F(TrackerDecoders, ImageRowsFillEveryFieldAndHandThePixels) {
    const unsigned char pixels[3] = {1, 2, 3};
    {
        hand_row row;
        row.s64(1, 11).u32(2, u_of(2)).u32(3, u_of(3)).u32(4, u_of(4)).blob(5, 3, pixels);
        ASSERT_EQ(process_image(tracker.get(), row.get(2)), TRACKER_ERROR_NO_ERROR);
        auto i = seen.as<tracker_image_t>();
        EXPECT_EQ(i.timestamp_us, 11);
        EXPECT_EQ(i.column_2, u_of(2));
        EXPECT_EQ(i.column_3, u_of(3));
        EXPECT_EQ(i.column_4, u_of(4));
        EXPECT_EQ(i.data_size, 3u);
        EXPECT_EQ(seen.pixels, pixels);
    }
    {
        hand_row row;
        // A 2-byte blob starting one byte into the buffer. The pointer check below shows the
        // offset pointer is passed through as given.
        row.s64(1, 12).u32(2, u_of(2)).u32(3, u_of(3)).u32(4, u_of(4)).blob(5, 2, pixels + 1);
        // An s32 of 0x1234 is expected back as 0x34 in column_6: the field keeps only the low
        // byte, and the row still succeeds.
        row.s32(6, 0x1234);
        ASSERT_EQ(process_clean_ir(tracker.get(), row.get(3)), TRACKER_ERROR_NO_ERROR);
        auto i = seen.as<tracker_clean_ir_t>();
        EXPECT_EQ(i.timestamp_us, 12);
        EXPECT_EQ(i.column_2, u_of(2));
        EXPECT_EQ(i.column_3, u_of(3));
        EXPECT_EQ(i.column_4, u_of(4));
        EXPECT_EQ(i.data_size, 2u);
        EXPECT_EQ(i.column_6, 0x34);
        EXPECT_EQ(seen.pixels, pixels + 1);
    }
    {
        hand_row row;
        row.s64(1, 13);
        for (uint32_t id = 2; id <= 6; ++id) row.u32(id, u_of(id));
        // A zero-length blob with a non-null pointer still counts as pixels, so the row is
        // delivered.
        row.blob(7, 0, pixels);
        ASSERT_EQ(process_diagnostics_image(tracker.get(), row.get(9)), TRACKER_ERROR_NO_ERROR);
        auto i = seen.as<tracker_diagnostics_image_t>();
        EXPECT_EQ(i.timestamp_us, 13);
        uint32_t fields[] = {i.column_2, i.column_3, i.column_4, i.column_5, i.column_6};
        for (uint32_t id = 2; id <= 6; ++id) EXPECT_EQ(fields[id - 2], u_of(id));
        EXPECT_EQ(i.data_size, 0u);  // no bytes, but a pointer: delivered
        EXPECT_EQ(seen.pixels, pixels);
    }
    // seen is not reset between blocks, so the three deliveries add up.
    EXPECT_EQ(seen.calls, 3);
}

TEST_F(TrackerDecoders, PresenceCustomAndSyncPortRows) {
    {
        hand_row row;
        // Presence is stream 5; a negative s32 must survive into the presence field.
        row.s64(1, 21).s32(2, -3);
        ASSERT_EQ(process_presence(tracker.get(), row.get(5)), TRACKER_ERROR_NO_ERROR);
        auto p = seen.as<tracker_presence_data_t>();
        EXPECT_EQ(p.timestamp_us, 21);
        EXPECT_EQ(p.presence, -3);
    }
    {
        const char bytes[] = "custom";
        hand_row row;
        // Custom stream 8 takes column 1 as a raw blob. Its 6 bytes exclude the string's
        // terminator, and the data pointer is passed straight through.
        row.blob(1, 6, bytes);
        ASSERT_EQ(process_custom_stream(tracker.get(), row.get(8)), TRACKER_ERROR_NO_ERROR);
        auto c = seen.as<tracker_custom_data_t>();
        EXPECT_EQ(c.reserved, 0u);
        EXPECT_EQ(c.data_size, 6u);
        EXPECT_EQ(c.data, bytes);
    }
    {
        // A custom row with no columns is still delivered, with size 0 and a null pointer.
        hand_row empty;
        ASSERT_EQ(process_custom_stream(tracker.get(), empty.get(8)), TRACKER_ERROR_NO_ERROR);
        auto c = seen.as<tracker_custom_data_t>();
        EXPECT_EQ(c.data_size, 0u);
        EXPECT_EQ(c.data, nullptr);
    }
    {
        hand_row row;
        // 0xFFFFFFF2 would turn negative if read as signed, so an exact match shows column 2 stays
        // unsigned.
        row.s64(1, 31).u32(2, 0xFFFFFFF2u).u32(3, 3);
        ASSERT_EQ(process_digital_syncport_data(tracker.get(), row.get(10)), TRACKER_ERROR_NO_ERROR);
        auto s = seen.as<tracker_digital_syncport_data_t>();
        EXPECT_EQ(s.timestamp_us, 31);
        EXPECT_EQ(s.column_3, 3u);
        EXPECT_EQ(s.column_2, 0xFFFFFFF2u);
        // column_3 is pinned at byte 8, ahead of column_2.
        EXPECT_EQ(offsetof(tracker_digital_syncport_data_t, column_3), 8u);
    }
    EXPECT_EQ(seen.calls, 4);
}

// ---- The row walker's rules, across the ten decoders ------------------------------

using decode_fn = tracker_error_t (*)(tracker_t*, const qtp_package_t*);

// One entry per decoder, with what the shared row-walker tests need to build and break a row for
// it.
struct decoder_case {
    const char* name;
    decode_fn decode;
    // The package type that row.get stamps and that process_stream dispatches on.
    uint32_t stream_type;
    bool image;                 // delivers only rows with pixels
    uint32_t pixels_column;     // images: the blob column
    uint32_t wrong_column;      // a known column ...
    qtp_value_type_t wrong_type;  // ... given with a type it does not take
    // Nulls this decoder's own callback in the config, for the missing-callback cases.
    void (*unset)(tracker_config_t&);
};

// Shared pixels for every image row built by deliverable; the pointer checks compare against this
// array's address.
const unsigned char kPixels[4] = {1, 2, 3, 4};

// A row the decoder delivers: pixels for the image decoders, else empty.
hand_row deliverable(const decoder_case& d) {
    hand_row row;
    // Image decoders skip rows without pixels, so only a blob makes the row reach the callback.
    // The other decoders deliver even an empty row.
    if (d.image) row.blob(d.pixels_column, sizeof kPixels, kPixels);
    return row;
}

// Each entry pairs a column the decoder reads (wrong_column) with a value type it rejects for that
// column. Entries with image true also name their blob column.
const decoder_case kDecoders[] = {
    {"process_gaze", process_gaze, 1, false, 0, 7, QTP_VALUE_FIXED16X16,
     [](tracker_config_t& c) { c.gaze_callback = nullptr; }},
    {"process_image", process_image, 2, true, 5, 2, QTP_VALUE_S32,
     [](tracker_config_t& c) { c.image_callback = nullptr; }},
    {"process_clean_ir", process_clean_ir, 3, true, 5, 6, QTP_VALUE_U32,
     [](tracker_config_t& c) { c.clean_ir_callback = nullptr; }},
    {"process_presence", process_presence, 5, false, 0, 2, QTP_VALUE_U32,
     [](tracker_config_t& c) { c.presence_callback = nullptr; }},
    {"process_wearable", process_wearable, 6, false, 0, 16, QTP_VALUE_POINT3D,
     [](tracker_config_t& c) { c.wearable_callback = nullptr; }},
    {"process_custom_stream", process_custom_stream, 8, false, 0, 1, QTP_VALUE_STRING,
     [](tracker_config_t& c) { c.custom_callback = nullptr; }},
    {"process_diagnostics_image", process_diagnostics_image, 9, true, 7, 1, QTP_VALUE_U64,
     [](tracker_config_t& c) { c.diagnostics_image_callback = nullptr; }},
    {"process_digital_syncport_data", process_digital_syncport_data, 10, false, 0, 3, QTP_VALUE_S32,
     [](tracker_config_t& c) { c.digital_syncport_callback = nullptr; }},
    {"process_image_collection", process_image_collection, 11, true, 15, 8,
     QTP_VALUE_LED_CONFIG_LIST, [](tracker_config_t& c) { c.image_collection_callback = nullptr; }},
};

// Combines the fixture with a parameter, so each test below runs once per kDecoders entry.
struct TrackerRowWalker : decoder_fixture, ::testing::WithParamInterface<decoder_case> {};

// A row package must carry exactly one value of the row type. Two values, none, or a slot retyped
// to a blob each return INTERNAL, log one error under the decoder's name and call nothing.
TEST_P(TrackerRowWalker, RowOfTheWrongShapeFailsUnderTheDecodersName) {
    const decoder_case& d = GetParam();
    hand_row row = deliverable(d);
    // Copies the package so the row's own package stays intact for the next two variants.
    qtp_package_t two = *row.get(d.stream_type);
    qtp_value_t slots[2] = {row.slot, row.slot};
    two.values = slots;
    two.value_count = 2;
    EXPECT_EQ(d.decode(tracker.get(), &two), TRACKER_ERROR_INTERNAL);
    qtp_package_t none = *row.get(d.stream_type);
    none.value_count = 0;
    EXPECT_EQ(d.decode(tracker.get(), &none), TRACKER_ERROR_INTERNAL);
    // The copy is taken before the slot is retyped. The expected failure relies on the copy still
    // reading row.slot through its values pointer.
    qtp_package_t typed = *row.get(d.stream_type);
    row.slot.type = QTP_VALUE_BLOB;
    EXPECT_EQ(d.decode(tracker.get(), &typed), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(errors_in(d.name), 3);
}

// One column of the wrong type aborts the whole row: no partial record is delivered and exactly
// one error is logged.
TEST_P(TrackerRowWalker, KnownColumnOfAnotherTypeEndsTheRowWithoutACallback) {
    const decoder_case& d = GetParam();
    hand_row row = deliverable(d);
    row.put(d.wrong_column, d.wrong_type, uint64_t{1});
    EXPECT_EQ(d.decode(tracker.get(), row.get(d.stream_type)), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(errors_in(d.name), 1);
}

// Column ids 0, 45, 63, 64 and 0xFFFFFFFF are not read by any decoder here. They are skipped
// whatever their type, with nothing logged, and the row is still delivered.
TEST_P(TrackerRowWalker, UnknownColumnsAreSkippedWhateverTheirType) {
    const decoder_case& d = GetParam();
    hand_row row = deliverable(d);
    row.u32(0, 1).put(45, QTP_VALUE_STRING, "x").put(63, QTP_VALUE_BLOB, uint64_t{5});
    row.put(64, QTP_VALUE_POINT3D, 1.0f).put(0xFFFFFFFFu, QTP_VALUE_NONE, 0);
    EXPECT_EQ(d.decode(tracker.get(), row.get(d.stream_type)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(log.snapshot().empty());
}

TEST_P(TrackerRowWalker, MissingOrRefusingCallbackIsAFailureTheDecoderDoesNotReport) {
    const decoder_case& d = GetParam();
    hand_row row = deliverable(d);
    // The callback answers 0, 2 and -1 in turn; each counts as a refusal and gives
    // OPERATION_FAILED.
    for (int refusal : {0, 2, -1}) {
        seen.accept = refusal;
        EXPECT_EQ(d.decode(tracker.get(), row.get(d.stream_type)), TRACKER_ERROR_OPERATION_FAILED);
    }
    // All three refusals still reached the callback.
    EXPECT_EQ(seen.calls, 3);
    // With the callback unset, the decoder fails the same way without calling anything.
    d.unset(tracker->config);
    EXPECT_EQ(d.decode(tracker.get(), row.get(d.stream_type)), TRACKER_ERROR_OPERATION_FAILED);
    // Neither refusal nor a missing callback is logged by the decoder.
    EXPECT_EQ(errors_in(d.name), 0);
}

// An image row without usable pixels is consumed silently. A bare timestamp row and a blob with a
// null pointer both return NO_ERROR.
TEST_P(TrackerRowWalker, OnlyImageRowsWithPixelsAreDelivered) {
    const decoder_case& d = GetParam();
    if (!d.image) {
        // The other decoders deliver every well-formed row, an empty one too.
        hand_row empty;
        EXPECT_EQ(d.decode(tracker.get(), empty.get(d.stream_type)), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(seen.calls, 1);
        return;
    }
    hand_row bare;
    bare.s64(1, 1);
    hand_row null_pixels;
    // The size of 10 is ignored: with a null pointer there are no pixels.
    null_pixels.blob(d.pixels_column, 10, nullptr);
    // A missing callback fails any delivered row, as the test above shows. A success here
    // therefore proves neither row reached delivery.
    d.unset(tracker->config);  // nothing is delivered, so nothing can fail
    EXPECT_EQ(d.decode(tracker.get(), bare.get(d.stream_type)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(d.decode(tracker.get(), null_pixels.get(d.stream_type)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_TRUE(log.snapshot().empty());
}

// process_stream routes by stream type. The error appearing under this decoder's name proves the
// matching decoder handled the row.
TEST_P(TrackerRowWalker, DispatchPicksTheDecoderByStreamType) {
    const decoder_case& d = GetParam();
    hand_row row = deliverable(d);
    row.put(d.wrong_column, d.wrong_type, uint64_t{1});
    EXPECT_EQ(process_stream(tracker.get(), row.get(d.stream_type)), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(errors_in(d.name), 1);
}

// Names each instantiation after its decoder, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(AllDecoders, TrackerRowWalker, ::testing::ValuesIn(kDecoders),
                         [](const auto& info) { return std::string(info.param.name); });

// Stream types 0, 4, 7, 12 and 99 have no decoder. process_stream returns NO_ERROR for them and
// delivers nothing.
TEST_F(TrackerDecoders, StreamTypesWithoutADecoderAreConsumed) {
    hand_row row;
    row.s64(1, 1);
    for (uint32_t type : {0u, 4u, 7u, 12u, 99u})
        EXPECT_EQ(process_stream(tracker.get(), row.get(type)), TRACKER_ERROR_NO_ERROR) << type;
    EXPECT_EQ(seen.calls, 0);
}

// Present follows the point's own column only. Validities from columns 21 and 19 are filled while
// present stays 0, and a syncport of 0 still sets present to 1.
TEST_F(TrackerDecoders, PresentFlagsFollowTheirOwnColumnOnly) {
    hand_row validity_only;
    validity_only.u32(21, 9).u32(19, 8);
    ASSERT_EQ(process_wearable(tracker.get(), validity_only.get(6)), TRACKER_ERROR_NO_ERROR);
    auto w = seen.as<tracker_wearable_data_t>();
    EXPECT_EQ(w.column_20.present, 0);
    EXPECT_EQ(w.column_20.validity, 9u);
    EXPECT_EQ(w.column_18.present, 0);
    EXPECT_EQ(w.column_18.validity, 8u);

    hand_row no_syncport;
    no_syncport.s64(1, 1);
    ASSERT_EQ(process_gaze(tracker.get(), no_syncport.get(1)), TRACKER_ERROR_NO_ERROR);
    auto g = seen.as<tracker_gaze_data_t>();
    EXPECT_EQ(g.syncport.present, 0);
    EXPECT_EQ(g.column_23.present, 0);

    hand_row zero_syncport;
    zero_syncport.u32(14, 0);
    ASSERT_EQ(process_gaze(tracker.get(), zero_syncport.get(1)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen.as<tracker_gaze_data_t>().syncport.present, 1);
}

// Heap arrays sized exactly to the list, so a read past them shows under ASan.
TEST_F(TrackerDecoders, ListsLongerThanTheRecordsArraysAreCutToThem) {
    // The record's region group array is cut to 10 of these 11 entries, and its LED configuration
    // array to 64 of 65.
    auto groups = std::make_unique<tracker_region_group_t[]>(11);
    for (uint32_t i = 0; i < 11; ++i) groups[i] = {i, 0, 0, 0, 0, 0, 0, 0, i};
    auto leds = std::make_unique<tracker_led_configuration_t[]>(65);
    for (uint32_t i = 0; i < 65; ++i) leds[i] = {i, i, i, 1.0f};
    hand_row row;
    row.put2(8, QTP_VALUE_REGION_GROUP_LIST, uint32_t{11}, static_cast<const void*>(groups.get()));
    row.put2(14, QTP_VALUE_LED_CONFIG_LIST, uint32_t{65}, static_cast<const void*>(leds.get()));
    row.s64(1, 77).blob(15, sizeof kPixels, kPixels);

    ASSERT_EQ(process_image_collection(tracker.get(), row.get(11)), TRACKER_ERROR_NO_ERROR);
    auto c = seen.as<tracker_image_collection_t>();
    // The count is clamped to 10 and the tenth entry, index 9, is the last one copied.
    EXPECT_EQ(c.region_group_count, 10u);
    EXPECT_EQ(c.region_groups[9].value_9, 9u);
    EXPECT_EQ(c.column_9, 0u);  // nothing spilled into the field behind the array
    // Likewise 64 of the 65 LED configurations are kept.
    EXPECT_EQ(c.led_configuration_count, 64u);
    EXPECT_EQ(c.led_configurations[63].value_1, 63u);
    EXPECT_EQ(c.data_size, sizeof kPixels);
    EXPECT_EQ(c.timestamp_us, 77);
    EXPECT_EQ(seen.pixels, kPixels);
}

// A region group list with count 3 but a null pointer yields zero groups. The row is still
// delivered because it carries pixels.
TEST_F(TrackerDecoders, ListWithANullPointerIsEmpty) {
    hand_row row;
    row.put2(8, QTP_VALUE_REGION_GROUP_LIST, uint32_t{3}, static_cast<const void*>(nullptr));
    row.blob(15, sizeof kPixels, kPixels);
    ASSERT_EQ(process_image_collection(tracker.get(), row.get(11)), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(seen.as<tracker_image_collection_t>().region_group_count, 0u);
}

// ---- Notifications ---------------------------------------------------------------------

struct notification_values {
    // Room for three values, the most any notification in this file needs. count is the value
    // count handed to process_notification.
    qtp_value_t slots[3] = {};
    int32_t count = 0;

    // Copies the raw bytes of value into the next slot, starting at byte at of its storage. For a
    // const char* the slot holds the pointer, not the characters.
    template <typename T>
    notification_values& add(qtp_value_type_t type, T value, size_t at = 0) {
        slots[count].type = type;
        std::memcpy(slots[count].value + at, &value, sizeof value);
        ++count;
        return *this;
    }
};

// package_type is the incoming notification. type and kind are the expected record type and value
// kind, and check inspects the value itself.
struct notification_case {
    const char* name;
    uint32_t package_type;
    notification_values values;
    uint32_t type;
    uint32_t kind;
    std::function<void(const tracker_notification_t&)> check;
};

notification_values none() { return {}; }
notification_values u32(uint32_t v) { return notification_values{}.add(QTP_VALUE_U32, v); }
notification_values text(const char* t) { return notification_values{}.add(QTP_VALUE_STRING, t); }

// Boolean notifications carry their state as an int32 in bool_value.
void expect_bool(const tracker_notification_t& n, int32_t v) { EXPECT_EQ(n.value.bool_value, v); }

TEST_F(TrackerDecoders, NotificationTable) {
    const char* fault = "fault text";
    notification_values points;
    for (int i = 0; i < 3; ++i) {
        // Point i holds (1+i, 2+i, 3+i), so points[1][1] is 3 and points[2][2] is 5, as checked in
        // the table.
        points.add(QTP_VALUE_POINT3D, std::array<float, 3>{1.0f + i, 2.0f + i, 3.0f + i});
    }
    // The pair's first u32 is 3 at offset 0. The second, 90, is written at offset 4 below, and the
    // frequencies case expects 90.0 as its float value.
    notification_values pair = notification_values{}.add(QTP_VALUE_U32_PAIR, uint32_t{3});
    const uint32_t second = 90;
    std::memcpy(pair.slots[0].value + 4, &second, sizeof second);
    notification_values fixed = notification_values{}.add(QTP_VALUE_FIXED16X16, 59.5f);

    // Different package types can share a record type: 12 and 16 both give type 7. Package 15 maps
    // to type 10 or 11 by its 0/1 value, and package 18 passes eyes 1 and 2 through while mapping
    // 0 and 7 to 3.
    const notification_case cases[] = {
        {"calibration started", 1, none(), 0, 2, [](auto& n) { expect_bool(n, 1); }},
        {"calibration stopped", 2, none(), 1, 2, [](auto& n) { expect_bool(n, 0); }},
        {"exclusive on", 8, none(), 3, 2, [](auto& n) { expect_bool(n, 1); }},
        {"exclusive off", 9, none(), 4, 2, [](auto& n) { expect_bool(n, 0); }},
        {"track box", 10, none(), 5, 0, [](auto&) {}},
        {"display area", 11, points, 6, 3,
         [](auto& n) {
             EXPECT_EQ(n.value.points[0][0], 1.0f);
             EXPECT_EQ(n.value.points[1][1], 3.0f);
             EXPECT_EQ(n.value.points[2][2], 5.0f);
         }},
        {"frame rate", 12, fixed, 7, 1, [](auto& n) { EXPECT_EQ(n.value.float_value, 59.5f); }},
        {"frequencies", 16, pair, 7, 1, [](auto& n) { EXPECT_EQ(n.value.float_value, 90.0f); }},
        {"power save on", 13, none(), 8, 2, [](auto& n) { expect_bool(n, 1); }},
        {"power save off", 14, none(), 9, 2, [](auto& n) { expect_bool(n, 0); }},
        {"resumed", 15, u32(0), 10, 2, [](auto& n) { expect_bool(n, 0); }},
        {"paused", 15, u32(1), 11, 2, [](auto& n) { expect_bool(n, 1); }},
        {"eye 2", 18, u32(2), 12, 5, [](auto& n) { EXPECT_EQ(n.value.eye, 2u); }},
        {"eye 1", 18, u32(1), 12, 5, [](auto& n) { EXPECT_EQ(n.value.eye, 1u); }},
        {"eye 0", 18, u32(0), 12, 5, [](auto& n) { EXPECT_EQ(n.value.eye, 3u); }},
        {"eye 7", 18, u32(7), 12, 5, [](auto& n) { EXPECT_EQ(n.value.eye, 3u); }},
        {"calibration id", 17, u32(0xABCDEF), 13, 4, [](auto& n) { EXPECT_EQ(n.value.uint_value, 0xABCDEFu); }},
        {"faults", 19, text(fault), 14, 6, [](auto& n) { EXPECT_STREQ(n.value.text, "fault text"); }},
        {"warnings", 20, text("w"), 15, 6, [](auto& n) { EXPECT_STREQ(n.value.text, "w"); }},
        {"face type", 21, text("f"), 16, 6, [](auto& n) { EXPECT_STREQ(n.value.text, "f"); }},
    };
    // calls is reset per case, so each case must produce exactly one callback of its own.
    for (const notification_case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.calls = 0;
        // seen goes in as the callback's context, with the notification callback it installed in
        // the config.
        ASSERT_EQ(process_notification(&seen, tracker->config.notification_callback, c.package_type,
                                       c.values.count, c.values.slots),
                  TRACKER_ERROR_NO_ERROR);
        ASSERT_EQ(seen.calls, 1);
        auto n = seen.as<tracker_notification_t>();
        EXPECT_EQ(n.type, c.type);
        EXPECT_EQ(n.value_kind, c.kind);
        c.check(n);
    }
}

// Dropped notifications return NO_ERROR without a call. Malformed values return INTERNAL without a
// call. A missing or refusing callback returns OPERATION_FAILED.
TEST_F(TrackerDecoders, NotificationsThatAreDroppedOrRefused) {
    auto run = [&](uint32_t type, const notification_values& v,
                   tracker_notification_callback_t callback) {
        return process_notification(&seen, callback, type, v.count, v.slots);
    };
    auto callback = tracker->config.notification_callback;
    // Any value works here, since these package types are dropped before their values matter.
    notification_values list = notification_values{}.add(QTP_VALUE_STREAM_TYPE_LIST, uint32_t{0});
    // Nobody takes these: no callback, no error.
    for (uint32_t type : {0u, 4u, 5u, 6u, 7u, 22u, 1000u})
        EXPECT_EQ(run(type, list, callback), TRACKER_ERROR_NO_ERROR) << type;
    EXPECT_EQ(seen.calls, 0);

    // A pause state above 1, and values that do not match the definition:
    // a failed text (type 0), a number where text belongs, a short count.
    EXPECT_EQ(run(15, u32(2), callback), TRACKER_ERROR_INTERNAL);
    notification_values failed_text;
    // One slot left zero-initialised, so its type is 0.
    failed_text.count = 1;
    EXPECT_EQ(run(19, failed_text, callback), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(run(19, u32(0x41414141), callback), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(run(19, none(), callback), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(run(11, u32(1), callback), TRACKER_ERROR_INTERNAL);
    notification_values extra = u32(1).add(QTP_VALUE_U32, uint32_t{2});
    EXPECT_EQ(run(17, extra, callback), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(run(1, u32(1), callback), TRACKER_ERROR_INTERNAL);
    // A count of 1 with a null value array is also rejected.
    EXPECT_EQ(process_notification(&seen, callback, 19, 1, nullptr), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(seen.calls, 0);

    // A null callback fails without calling seen.
    EXPECT_EQ(run(1, none(), nullptr), TRACKER_ERROR_OPERATION_FAILED);
    // The callback is reached once and refuses.
    seen.accept = 0;
    EXPECT_EQ(run(1, none(), callback), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(seen.calls, 1);
}

// 600 characters in, 511 out; the check reads the record's text as a C string, so it must end
// right after them.
TEST_F(TrackerDecoders, LongNotificationTextIsCutTo511Characters) {
    std::string long_text(600, 'x');
    ASSERT_EQ(process_notification(&seen, tracker->config.notification_callback, 20, 1,
                                   text(long_text.c_str()).slots),
              TRACKER_ERROR_NO_ERROR);
    auto n = seen.as<tracker_notification_t>();
    EXPECT_EQ(std::string(n.value.text), std::string(511, 'x'));
}

}  // namespace
