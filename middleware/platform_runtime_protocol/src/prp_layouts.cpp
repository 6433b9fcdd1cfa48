// Word by word, what each block of the payload carries. Word 0 of a block is
// its length, so block fields start at word 1; array elements start at 0.
#include "prp_layouts.h"

#include <cstddef>
#include <initializer_list>

namespace {

// Describes, for each stream, compound stream, property and command request or response, which
// 32-bit words of its block carry which member of the matching C struct. Each field descriptor
// holds a kind, the lowest block version that has it, its word index, a count or capacity, and
// byte offsets into the struct. A block groups field descriptors with up to four per-version byte
// lengths and an optional hook run after reading. Array fields point to an element layout that
// describes one element the same way. The lookup functions index the tables by enum value, and
// prp_layout_version picks which of a block's versions to use for a peer's version.
#define OFF(T, member) static_cast<uint32_t>(offsetof(T, member))

// n is the number of consecutive 32-bit words copied to or from the struct at offset. version is
// the lowest block version that carries the field: every field given version 1 here sits past that
// block's version-0 length.
constexpr prp_field_t words(uint16_t word, uint32_t offset, uint16_t n = 1, uint8_t version = 0) {
    return {PRP_FIELD_WORDS, version, word, n, offset, 0, nullptr, 0};
}
// n bool values, each taking one word of the block, as the word numbers of the neighbouring fields
// show.
constexpr prp_field_t bools(uint16_t word, uint32_t offset, uint16_t n = 1, uint8_t version = 0) {
    return {PRP_FIELD_BOOLS, version, word, n, offset, 0, nullptr, 0};
}
// Each of the n values takes two words. In every table the field after wide(w, …, n) starts at w +
// 2n, for example a timestamp at word 1 followed by the next field at word 3.
constexpr prp_field_t wide(uint16_t word, uint32_t offset, uint16_t n = 1) {
    return {PRP_FIELD_WIDE, 0, word, n, offset, 0, nullptr, 0};
}
// Takes one word of the block. The character capacity goes in the count slot, which other helpers
// use for the number of words.
constexpr prp_field_t str(uint16_t word, uint32_t offset, uint16_t capacity, uint8_t version = 0) {
    return {PRP_FIELD_STR, version, word, capacity, offset, 0, nullptr, 0};
}
// Like str but with no capacity. It takes one word, as in the log entry where text at word 2 ends
// a three-word element.
constexpr prp_field_t text(uint16_t word, uint32_t offset) {
    return {PRP_FIELD_TEXT, 0, word, 0, offset, 0, nullptr, 0};
}
// Takes two words of the block. The descriptor holds the byte offset of the data member and, in
// its second offset slot, the byte offset of the member holding the data's size.
constexpr prp_field_t blob(uint16_t word, uint32_t data, uint32_t size) {
    return {PRP_FIELD_BLOB, 0, word, 0, data, size, nullptr, 0};
}
// Takes two words of the block. elements and count are byte offsets of the element storage and of
// the element counter, element describes one entry, capacity bounds the entries, and filter is a
// bound for values that index another table.
constexpr prp_field_t array(uint16_t word, uint32_t elements, uint32_t count, const prp_layout_t& element,
                            uint16_t capacity, uint8_t version = 0, uint32_t filter = 0) {
    return {PRP_FIELD_ARRAY, version, word, capacity, elements, count, &element, filter};
}
// One word holding an element count of at most capacity, for a fixed array that a later words
// field carries (see the stimulus points).
constexpr prp_field_t count(uint16_t word, uint32_t offset, uint16_t capacity) {
    return {PRP_FIELD_COUNT, 0, word, capacity, offset, 0, nullptr, 0};
}

// Builds a top-level block whose length word is word 0. lengths[v] is the byte length of version v
// including word 0, and lengths left unlisted stay 0, which prp_layout_version reads as "no such
// version".
template <size_t N>
constexpr prp_layout_t block(std::initializer_list<uint32_t> lengths, const prp_field_t (&fields)[N],
                             void (*after_read)(uint8_t*, int) = nullptr) {
    // The fourth member is the element size, 0 for a block; after_read is stored as given.
    prp_layout_t layout{{0, 0, 0, 0}, fields, N, 0, after_read};
    size_t i = 0;
    for (uint32_t length : lengths) layout.lengths[i++] = length;
    return layout;
}

// Builds an element layout: an array element has no length word, so its one length is simply 4 *
// words and its fields start at word 0. The size of Element gives the stride between elements in
// the struct.
template <typename Element, size_t N>
constexpr prp_layout_t element(uint32_t words, const prp_field_t (&fields)[N]) {
    return {{4 * words, 0, 0, 0}, fields, N, sizeof(Element), nullptr};
}

// Runs of words are copied to and from contiguous 32-bit values.
static_assert(sizeof(prp_property_display_area_t) == 9 * 4);
static_assert(sizeof(prp_property_track_box_combined_gaze_t) == 24 * 4);
static_assert(sizeof(prp_calibration_stimulus_point_t) == 9 * 4);
static_assert(sizeof(prp_command_point_3d_t) == 3 * 4);
static_assert(sizeof(prp_command_per_eye_point_2d_t) == 3 * 4);
static_assert(sizeof(prp_hardware_unit_t::values_e) == 7 * 8);

// A block made of its length word alone (4 bytes), used for entries that carry no payload. It
// differs from a null entry, which marks a value with no block at all.
constexpr prp_layout_t kEmpty{{4, 0, 0, 0}, nullptr, 0, 0, nullptr};

// A bool word followed by the value words, as every valid-value record travels.
#define VALID(word, T, member, n) \
    bools((word), OFF(T, member.valid)), words((word) + 1, OFF(T, member.value), (n))

// Array elements.

template <size_t K>
struct word_row {
    // Only gives the element a size of K words, so row layouts step through plain word arrays 4 *
    // K bytes at a time.
    uint32_t words[K];
};
// Each row is a single words field covering the whole element, so element word 0 maps to byte
// offset 0.
constexpr prp_field_t kRow1[] = {words(0, 0, 1)};
constexpr prp_field_t kRow4[] = {words(0, 0, 4)};
constexpr prp_field_t kRow5[] = {words(0, 0, 5)};
constexpr prp_field_t kRow6[] = {words(0, 0, 6)};
constexpr prp_field_t kRow7[] = {words(0, 0, 7)};
constexpr prp_field_t kRow9[] = {words(0, 0, 9)};
constexpr prp_layout_t kWord = element<word_row<1>>(1, kRow1);
constexpr prp_layout_t kWords4 = element<word_row<4>>(4, kRow4);
constexpr prp_layout_t kWords5 = element<word_row<5>>(5, kRow5);
constexpr prp_layout_t kWords6 = element<word_row<6>>(6, kRow6);
constexpr prp_layout_t kWords7 = element<word_row<7>>(7, kRow7);
constexpr prp_layout_t kWords9 = element<word_row<9>>(9, kRow9);

// Element layouts for arrays of doubles: one double is one wide value and two words, so kDoubles3
// spans 6 words for a double[3].
constexpr prp_field_t kWide1[] = {wide(0, 0, 1)};
constexpr prp_field_t kWide3[] = {wide(0, 0, 3)};
constexpr prp_layout_t kDouble = element<double>(2, kWide1);
constexpr prp_layout_t kDoubles3 = element<double[3]>(6, kWide3);

using log_entry = prp_device_log_entry_t;
// Stamp in words 0 and 1, text in word 2, so an entry spans 3 words.
constexpr prp_field_t kLogEntry[] = {wide(0, OFF(log_entry, stamp)), text(2, OFF(log_entry, text))};
constexpr prp_layout_t kLogEntryElement = element<log_entry>(3, kLogEntry);

using unit = prp_hardware_unit_t;
// Word ranges: ids 0–2, values_a 3–8, values_b 9–20, values_c 21–32, values_d 33–38, ids_2 39–41,
// list 42–43, and values_e 44–57. That totals the 58 words given to element<unit> below, and
// values_e's 7 doubles match the static_assert above.
constexpr prp_field_t kUnit[] = {
    words(0, OFF(unit, ids), 3),
    wide(3, OFF(unit, values_a), 3),
    wide(9, OFF(unit, values_b), 6),
    wide(21, OFF(unit, values_c), 6),
    wide(33, OFF(unit, values_d), 3),
    words(39, OFF(unit, ids_2), 3),
    array(42, OFF(unit, list), OFF(unit, list_count), kDouble, 64),
    wide(44, OFF(unit, values_e), 7),
};
constexpr prp_layout_t kUnitElement = element<unit>(58, kUnit);

using image = prp_diagnostic_image_t;
// Name in word 0 with room for 10 characters, data in words 1–2, so an image element spans 3
// words.
constexpr prp_field_t kImage[] = {str(0, OFF(image, name), 10), blob(1, OFF(image, data), OFF(image, data_size))};
constexpr prp_layout_t kImageElement = element<image>(3, kImage);

using log_file = prp_log_file_t;
// Same shape as the image element, but the name may hold 256 characters.
constexpr prp_field_t kLogFile[] = {str(0, OFF(log_file, name), 256),
                                    blob(1, OFF(log_file, data), OFF(log_file, data_size))};
constexpr prp_layout_t kLogFileElement = element<log_file>(3, kLogFile);

using components = prp_compound_stream_components_t;
// Stream id in word 0, then a list of up to 34 one-word stream values in words 1–2, bounded by
// PRP_STREAMCOUNT as the filter.
constexpr prp_field_t kComponents[] = {
    words(0, OFF(components, stream)),
    array(1, OFF(components, components), OFF(components, component_count), kWord, 34, 0, PRP_STREAMCOUNT),
};
constexpr prp_layout_t kComponentsElement = element<components>(3, kComponents);

// Stream blocks.

using custom = prp_stream_custom_t;
// Custom stream id in word 1, payload in words 2–3, giving the 16-byte length used for
// kCustomBlock.
constexpr prp_field_t kCustom[] = {words(1, OFF(custom, custom_stream_id)),
                                   blob(2, OFF(custom, data), OFF(custom, data_size))};

using head_pose = prp_stream_head_pose_t;
// Position validity is a single word (3) ahead of three position words 4–6, while rotation has
// three validity words 7–9 ahead of its words 10–12. The block ends at word 12, giving 13 words =
// 52 bytes.
constexpr prp_field_t kHeadPose[] = {
    wide(1, OFF(head_pose, timestamp_us)),      bools(3, OFF(head_pose, position_valid)),
    words(4, OFF(head_pose, position), 3),      bools(7, OFF(head_pose, rotation_valid), 3),
    words(10, OFF(head_pose, rotation), 3),
};

using gaze_point = prp_stream_gaze_point_t;
// Timestamp 1–2, validity 3, two position words 4–5, so the block is 6 words = 24 bytes.
constexpr prp_field_t kGazePoint[] = {wide(1, OFF(gaze_point, timestamp_us)), bools(3, OFF(gaze_point, valid)),
                                      words(4, OFF(gaze_point, position), 2)};

using eye_positions = prp_stream_eye_positions_t;
// Each VALID takes four words, validity then three values, so left is 3–6 and right is 7–10,
// giving 11 words = 44 bytes. Streams 4, 5 and 27 all share this block.
constexpr prp_field_t kEyePositions[] = {wide(1, OFF(eye_positions, timestamp_us)),
                                         VALID(3, eye_positions, left, 3), VALID(7, eye_positions, right, 3)};

using advanced = prp_stream_advanced_gaze_t;
// One eye takes 19 words, from w to w + 18. The track-box origin's three value words at w + 4
// travel without a validity word, which version 1 adds at words 41 and 42 and
// advanced_gaze_defaults fills in for version 0.
#define ADVANCED_EYE(w, eye)                                                                            \
    VALID((w), advanced, eye.gaze_origin_user, 3), words((w) + 4, OFF(advanced, eye.gaze_origin_trackbox.value), 3), \
        VALID((w) + 7, advanced, eye.gaze_point_user, 3),                                               \
        words((w) + 11, OFF(advanced, eye.gaze_point_display), 2), VALID((w) + 13, advanced, eye.scalar_1, 1), \
        words((w) + 15, OFF(advanced, eye.extra), 2), VALID((w) + 17, advanced, eye.pupil_diameter, 1)
// The left eye covers 3–21 and the right 22–40, so version 0 ends at word 40 (164 bytes) and
// version 1 at word 42 (172 bytes).
constexpr prp_field_t kAdvancedGaze[] = {
    wide(1, OFF(advanced, timestamp_us)),
    ADVANCED_EYE(3, left),
    ADVANCED_EYE(22, right),
    bools(41, OFF(advanced, left.gaze_origin_trackbox.valid), 1, 1),
    bools(42, OFF(advanced, right.gaze_origin_trackbox.valid), 1, 1),
};

// Before version 1 the track-box origin had no validity of its own.
void advanced_gaze_defaults(uint8_t* record, int taken) {
    // taken is the block version that was read. From version 1 on, words 41 and 42 supplied the
    // validity, so there is nothing to fill.
    if (taken >= 1) return;
    // record must point to a prp_stream_advanced_gaze_t that the version-0 fields have already
    // filled, since the copies below read gaze_origin_user.
    auto* gaze = reinterpret_cast<advanced*>(record);
    gaze->left.gaze_origin_trackbox.valid = gaze->left.gaze_origin_user.valid;
    gaze->right.gaze_origin_trackbox.valid = gaze->right.gaze_origin_user.valid;
}

using collection = prp_stream_image_collection_t;
// Timestamp 1–2, header 3–8, regions list 9–10 of up to 10 nine-word rows, frame 11–15, items list
// 16–17 of up to 64 four-word rows, image 18–19: 20 words = 80 bytes.
constexpr prp_field_t kImageCollection[] = {
    wide(1, OFF(collection, timestamp_us)),
    words(3, OFF(collection, header), 6),
    array(9, OFF(collection, regions), OFF(collection, region_count), kWords9, 10),
    words(11, OFF(collection, frame), 5),
    array(16, OFF(collection, items), OFF(collection, item_count), kWords4, 64),
    blob(18, OFF(collection, image_data), OFF(collection, image_size)),
};

using low_frequency = prp_stream_low_frequency_head_t;
// Timestamp 1–2 and one valid three-word sample 3–6: 7 words = 28 bytes, shared by streams 8 and
// 9.
constexpr prp_field_t kLowFrequencyHead[] = {wide(1, OFF(low_frequency, timestamp_us)),
                                             VALID(3, low_frequency, sample, 3)};

using faces = prp_stream_multiple_faces_t;
// Faces list in words 4–5 holds up to 64 six-word rows, and the whole block is 6 words = 24 bytes.
constexpr prp_field_t kMultipleFaces[] = {wide(1, OFF(faces, timestamp_us)), bools(3, OFF(faces, valid)),
                                          array(4, OFF(faces, faces), OFF(faces, face_count), kWords6, 64)};

using limited = prp_stream_wearable_limited_image_t;
// Two images, data in 6–7 and second data in 10–11, with info words around them: 12 words = 48
// bytes.
constexpr prp_field_t kLimitedImage[] = {
    wide(1, OFF(limited, timestamp_us)),
    words(3, OFF(limited, info_1)),
    words(4, OFF(limited, info_2), 2),
    blob(6, OFF(limited, image_data), OFF(limited, image_size)),
    words(8, OFF(limited, info_3), 2),
    blob(10, OFF(limited, second_data), OFF(limited, second_size)),
};

using foveated = prp_stream_wearable_foveated_t;
// Timestamp 1–2, one word, three three-word vectors 4–12, one word at 13: 14 words = 56 bytes.
constexpr prp_field_t kFoveated[] = {
    wide(1, OFF(foveated, timestamp_us)), words(3, OFF(foveated, value_1)), words(4, OFF(foveated, vector_1), 3),
    words(7, OFF(foveated, vector_2), 3), words(10, OFF(foveated, vector_3), 3), words(13, OFF(foveated, value_2)),
};

using diagnostics = prp_stream_diagnostics_image_t;
// Version 0 writes words 4–5 and word 6 straight into region 0, as its elements 3–4 and 0, and
// ends at word 9 (40 bytes). Version 1 adds image_extra at word 10 and the full region list, up to
// four seven-word rows, at 11–12 (52 bytes).
constexpr prp_field_t kDiagnosticsImage[] = {
    wide(1, OFF(diagnostics, timestamp_us)),
    words(3, OFF(diagnostics, image_info)),
    words(4, OFF(diagnostics, regions[0][3]), 2),
    words(6, OFF(diagnostics, regions[0][0])),
    words(7, OFF(diagnostics, image_trailer)),
    blob(8, OFF(diagnostics, image_data), OFF(diagnostics, image_size)),
    words(10, OFF(diagnostics, image_extra), 1, 1),
    array(11, OFF(diagnostics, regions), OFF(diagnostics, region_count), kWords7, 4, 1),
};

// Version 0 carried three words of one region; from version 1 the region list
// alone says what the regions are.
void diagnostics_image_defaults(uint8_t* record, int taken) {
    // record must point to a prp_stream_diagnostics_image_t already filled from the block's
    // fields.
    auto* image = reinterpret_cast<diagnostics*>(record);
    // Version 1 read a region list, so rows from region_count up to row 3 are cleared. For
    // example, region_count 2 zeroes rows 2 and 3. If region_count is 4 or more, the loop body
    // never runs.
    if (taken >= 1) {
        for (int32_t i = image->region_count; i < 4; ++i) {
            for (uint32_t& word : image->regions[i]) word = 0;
        }
        return;
    }
    // At version 0 the three region words were written into row 0, so the record is declared to
    // hold exactly that one region. image_extra, absent from version 0, is set to 0.
    image->region_count = 1;
    image->image_extra = 0;
}

using camera = prp_stream_camera_image_t;
// Timestamp 1–2, four info words 3–6, image 7–8: 9 words = 36 bytes, shared by streams 23 and 28.
constexpr prp_field_t kCameraImage[] = {wide(1, OFF(camera, timestamp_us)), words(3, OFF(camera, image_info), 4),
                                        blob(7, OFF(camera, image_data), OFF(camera, image_size))};

using proximity = prp_stream_proximity_data_collection_t;
// Timestamp and three values, 6 words = 24 bytes.
constexpr prp_field_t kProximity[] = {wide(1, OFF(proximity, timestamp_us)), words(3, OFF(proximity, values), 3)};

using wearable_image = prp_stream_wearable_image_t;
// Up to four five-word region rows in words 7–8 end the 9-word, 36-byte block, which streams 30
// and 31 share.
constexpr prp_field_t kWearableImage[] = {
    wide(1, OFF(wearable_image, timestamp_us)),
    words(3, OFF(wearable_image, image_info)),
    blob(4, OFF(wearable_image, image_data), OFF(wearable_image, image_size)),
    words(6, OFF(wearable_image, image_extra)),
    array(7, OFF(wearable_image, regions), OFF(wearable_image, region_count), kWords5, 4),
};

using device_log = prp_stream_device_log_t;
// Only word 0 and the entry list in words 1–2, so the block is 12 bytes whatever the number of
// entries, up to 100.
constexpr prp_field_t kDeviceLog[] = {
    array(1, OFF(device_log, entries), OFF(device_log, entry_count), kLogEntryElement, 100)};

using openness = prp_stream_absolute_eye_openness_t;
// Two single-value VALID pairs, left 3–4 and right 5–6: 7 words = 28 bytes.
constexpr prp_field_t kOpenness[] = {wide(1, OFF(openness, timestamp_us)), VALID(3, openness, left, 1),
                                     VALID(5, openness, right, 1)};

// Each length equals 4 × (last word used + 1) for that version. For example, the gaze point ends
// at word 5, giving 24 bytes.
constexpr prp_layout_t kCustomBlock = block({16}, kCustom);
constexpr prp_layout_t kHeadPoseBlock = block({52}, kHeadPose);
constexpr prp_layout_t kGazePointBlock = block({24}, kGazePoint);
constexpr prp_layout_t kEyePositionsBlock = block({44}, kEyePositions);
// Two versions: 164 bytes without and 172 with the track-box validity words. The hook repairs
// records read at version 0.
constexpr prp_layout_t kAdvancedGazeBlock = block({164, 172}, kAdvancedGaze, advanced_gaze_defaults);
constexpr prp_layout_t kImageCollectionBlock = block({80}, kImageCollection);
constexpr prp_layout_t kLowFrequencyHeadBlock = block({28}, kLowFrequencyHead);
constexpr prp_layout_t kMultipleFacesBlock = block({24}, kMultipleFaces);
constexpr prp_layout_t kLimitedImageBlock = block({48}, kLimitedImage);
constexpr prp_layout_t kFoveatedBlock = block({56}, kFoveated);
// 40 bytes for version 0 and 52 for version 1, with diagnostics_image_defaults completing either
// form.
constexpr prp_layout_t kDiagnosticsImageBlock = block({40, 52}, kDiagnosticsImage, diagnostics_image_defaults);
constexpr prp_layout_t kCameraImageBlock = block({36}, kCameraImage);
constexpr prp_layout_t kProximityBlock = block({24}, kProximity);
constexpr prp_layout_t kWearableImageBlock = block({36}, kWearableImage);
constexpr prp_layout_t kDeviceLogBlock = block({12}, kDeviceLog);
constexpr prp_layout_t kOpennessBlock = block({28}, kOpenness);

// Indexed by prp_stream_enum_t; streams that travel only inside compound
// packages have none.
constexpr const prp_layout_t* kStreamBlocks[PRP_STREAMCOUNT] = {
    &kEmpty,                  // 0
    &kCustomBlock,            // 1
    &kHeadPoseBlock,          // 2
    &kGazePointBlock,         // 3
    &kEyePositionsBlock,      // 4
    &kEyePositionsBlock,      // 5
    &kAdvancedGazeBlock,      // 6
    &kImageCollectionBlock,   // 7
    &kLowFrequencyHeadBlock,  // 8
    &kLowFrequencyHeadBlock,  // 9
    &kMultipleFacesBlock,     // 10
    &kLimitedImageBlock,      // 11
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 12 to 18
    &kFoveatedBlock,          // 19
    nullptr, nullptr,         // 20, 21
    &kDiagnosticsImageBlock,  // 22
    &kCameraImageBlock,       // 23
    nullptr, nullptr,         // 24, 25
    &kProximityBlock,         // 26
    &kEyePositionsBlock,      // 27
    &kCameraImageBlock,       // 28
    &kGazePointBlock,         // 29
    &kWearableImageBlock,     // 30
    &kWearableImageBlock,     // 31
    &kDeviceLogBlock,         // 32
    &kOpennessBlock,          // 33
};

// Compound stream blocks.

using wearable = prp_compound_stream_wearable_t;
// One eye takes 15 words: two three-value VALIDs of 4 words each, two scalar VALIDs of 2 words
// each, and a two-value VALID of 3 words. point_2 is added separately in version 1.
#define WEARABLE_EYE(w, eye)                                                                       \
    VALID((w), wearable, eye.vector_1, 3), VALID((w) + 4, wearable, eye.vector_2, 3),                \
        VALID((w) + 8, wearable, eye.scalar_1, 1), VALID((w) + 10, wearable, eye.scalar_2, 1), \
        VALID((w) + 12, wearable, eye.point_1, 2)
// Versions end at words 42, 48, 52 and 54, giving the lengths 172, 196, 212 and 220 of
// kWearableBlock. Each field carries the version whose length first reaches its word.
constexpr prp_field_t kWearable[] = {
    wide(1, OFF(wearable, timestamp_us)),
    words(3, OFF(wearable, header), 2),
    WEARABLE_EYE(5, left),
    WEARABLE_EYE(20, right),
    VALID(35, wearable, combined_1, 3),
    VALID(39, wearable, combined_2, 3),
    bools(43, OFF(wearable, left.point_2.valid), 1, 1),
    words(44, OFF(wearable, left.point_2.value), 2, 1),
    bools(46, OFF(wearable, right.point_2.valid), 1, 1),
    words(47, OFF(wearable, right.point_2.value), 2, 1),
    array(49, OFF(wearable, extra_values), OFF(wearable, extra_count), kWord, 10, 2),
    bools(51, OFF(wearable, extra_scalar.valid), 1, 2),
    words(52, OFF(wearable, extra_scalar.value), 1, 2),
    bools(53, OFF(wearable, flag_1), 1, 3),
    bools(54, OFF(wearable, flag_2), 1, 3),
};

using guide = prp_compound_stream_user_position_guide_t;
// Same word positions as the eye-positions stream: 11 words = 44 bytes.
constexpr prp_field_t kGuide[] = {wide(1, OFF(guide, timestamp_us)), VALID(3, guide, left, 3),
                                  VALID(7, guide, right, 3)};

using consumer = prp_compound_stream_wearable_consumer_t;
// Flag pairs sit between the VALID sections. The block ends at word 30, giving 31 words = 124
// bytes.
constexpr prp_field_t kConsumer[] = {
    wide(1, OFF(consumer, timestamp_us)),
    VALID(3, consumer, section_1_left, 2),
    VALID(6, consumer, section_1_right, 2),
    bools(9, OFF(consumer, flags_1), 2),
    VALID(11, consumer, section_2_left, 2),
    VALID(14, consumer, section_2_right, 2),
    bools(17, OFF(consumer, flags_2), 2),
    VALID(19, consumer, combined_1, 3),
    VALID(23, consumer, combined_2, 3),
    VALID(27, consumer, combined_scalar, 1),
    bools(29, OFF(consumer, flags_3), 2),
};

using wearable_advanced = prp_compound_stream_wearable_advanced_t;
// One eye takes 18 words: 4 + 4 for the vectors, 2 for the scalar, 3 + 3 for the points, and two
// flag words at w + 16 and w + 17.
#define ADVANCED_WEARABLE_EYE(w, eye)                                                                               \
    VALID((w), wearable_advanced, eye.vector_1, 3), VALID((w) + 4, wearable_advanced, eye.vector_2, 3),             \
        VALID((w) + 8, wearable_advanced, eye.scalar, 1), VALID((w) + 10, wearable_advanced, eye.point_1, 2),       \
        VALID((w) + 13, wearable_advanced, eye.point_2, 2), bools((w) + 16, OFF(wearable_advanced, eye.flags), 2)
// The left eye covers 3–20 and the right 21–38. The combined values and flags then fill 39–50,
// giving 51 words = 204 bytes.
constexpr prp_field_t kWearableAdvanced[] = {
    wide(1, OFF(wearable_advanced, timestamp_us)),
    ADVANCED_WEARABLE_EYE(3, left),
    ADVANCED_WEARABLE_EYE(21, right),
    VALID(39, wearable_advanced, combined_1, 3),
    VALID(43, wearable_advanced, combined_2, 3),
    VALID(47, wearable_advanced, combined_scalar, 1),
    bools(49, OFF(wearable_advanced, flags), 2),
};

// The only compound block with several versions. A peer's version picks one of the four lengths
// through prp_layout_version.
constexpr prp_layout_t kWearableBlock = block({172, 196, 212, 220}, kWearable);
constexpr prp_layout_t kGuideBlock = block({44}, kGuide);
constexpr prp_layout_t kConsumerBlock = block({124}, kConsumer);
constexpr prp_layout_t kWearableAdvancedBlock = block({204}, kWearableAdvanced);

// Indexed by compound stream value. It has five entries, matching the capacity of 5 given to the
// compound stream list in the connect response.
constexpr const prp_layout_t* kCompoundStreamBlocks[PRP_COMPOUNDSTREAMCOUNT] = {
    &kEmpty, &kWearableBlock, &kGuideBlock, &kConsumerBlock, &kWearableAdvancedBlock};

// Property value blocks; offsets are from the start of prp_property_union_t.

using property = prp_property_union_t;
// Property blocks whose value sits at offset 0 of the union. They use word 1 onward, since word 0
// is the block length.
constexpr prp_field_t kOneWord[] = {words(1, 0)};
constexpr prp_field_t kOneBool[] = {bools(1, 0)};
constexpr prp_field_t kDisplayArea[] = {words(1, 0, 9)};
constexpr prp_field_t kName256[] = {str(1, 0, 256)};
constexpr prp_field_t kText512[] = {str(1, 0, 512)};
constexpr prp_field_t kSixWords[] = {words(1, 0, 6)};
// Properties 11, 20 and 24 all use this block, so each is read through user_presence's offsets
// within the union.
constexpr prp_field_t kTimedValue[] = {wide(1, OFF(property, user_presence.timestamp_us)),
                                       words(3, OFF(property, user_presence.value))};
using hardware = prp_property_hardware_configuration_t;
// Units list in words 1–2, with up to 4 elements of 58 words each. Items list in 3–4, with up to
// 40 triples of doubles. One word at 5, giving 24 bytes.
constexpr prp_field_t kHardware[] = {
    array(1, OFF(hardware, units), OFF(hardware, unit_count), kUnitElement, 4),
    array(3, OFF(hardware, items), OFF(hardware, item_count), kDoubles3, 40),
    words(5, OFF(hardware, value)),
};
constexpr prp_field_t kTwoWords[] = {words(1, 0, 2)};
constexpr prp_field_t kTrackBox[] = {words(1, 0, 24)};
using stimulus = prp_property_calibration_stimulus_points_t;
// The count word is followed by room for all 32 nine-word points, 288 words. The block is
// therefore always 290 words = 1160 bytes, however many points the count names.
constexpr prp_field_t kStimulusPoints[] = {count(1, OFF(stimulus, count), 32), words(2, OFF(stimulus, points), 32 * 9)};
constexpr prp_field_t kTwelveWords[] = {words(1, 0, 12)};

// A string value takes one word in the block, so kName256Block and kText512Block are 8 bytes
// whatever their capacity.
constexpr prp_layout_t kWordBlock = block({8}, kOneWord);
constexpr prp_layout_t kBoolBlock = block({8}, kOneBool);
constexpr prp_layout_t kDisplayAreaBlock = block({40}, kDisplayArea);
constexpr prp_layout_t kName256Block = block({8}, kName256);
constexpr prp_layout_t kText512Block = block({8}, kText512);
constexpr prp_layout_t kLensBlock = block({28}, kSixWords);
constexpr prp_layout_t kTimedValueBlock = block({16}, kTimedValue);
constexpr prp_layout_t kHardwareBlock = block({24}, kHardware);
constexpr prp_layout_t kTwoWordBlock = block({12}, kTwoWords);
constexpr prp_layout_t kTrackBoxBlock = block({100}, kTrackBox);
constexpr prp_layout_t kStimulusPointsBlock = block({1160}, kStimulusPoints);
constexpr prp_layout_t kLensExtendedBlock = block({52}, kTwelveWords);

// Indexed by property value. Its 25 entries match the capacity of 25 given to each property list
// in the connect response.
constexpr const prp_layout_t* kPropertyBlocks[PRP_PROPERTYCOUNT] = {
    &kEmpty,                // 0
    &kDisplayAreaBlock,     // 1
    &kBoolBlock,            // 2
    &kBoolBlock,            // 3
    &kBoolBlock,            // 4
    &kBoolBlock,            // 5
    &kWordBlock,            // 6
    &kBoolBlock,            // 7
    &kName256Block,         // 8
    &kWordBlock,            // 9
    &kLensBlock,            // 10
    &kTimedValueBlock,      // 11
    &kHardwareBlock,        // 12
    &kTwoWordBlock,         // 13
    &kWordBlock,            // 14
    &kTrackBoxBlock,        // 15
    &kWordBlock,            // 16
    &kWordBlock,            // 17
    &kName256Block,         // 18
    &kStimulusPointsBlock,  // 19
    &kTimedValueBlock,      // 20
    &kText512Block,         // 21
    &kText512Block,         // 22
    &kLensExtendedBlock,    // 23
    &kTimedValueBlock,      // 24
};

// Command request blocks; offsets are from the start of the request union.

using connect = prp_command_device_connect_request_t;
// The process name's bytes go on the wire before the process path's.
constexpr prp_field_t kConnectRequest[] = {
    words(1, OFF(connect, connection_id)),
    words(6, OFF(connect, client_version), 4),
    blob(12, OFF(connect, process_name), OFF(connect, process_name_size)),
    blob(10, OFF(connect, process_path), OFF(connect, process_path_size)),
    words(14, OFF(connect, process_id)),
    words(15, OFF(connect, field_of_use), 1, 1),
};
using custom_command = prp_command_custom_request_t;
// Shared by the custom command's request and response: id in word 1, data in 2–3, giving 16 bytes.
constexpr prp_field_t kCustomCommand[] = {words(1, OFF(custom_command, custom_id)),
                                          blob(2, OFF(custom_command, data), OFF(custom_command, data_size))};
using data_command = prp_command_data_t;
// A lone blob in words 1–2, giving 12 bytes, used by request 18 and response 17.
constexpr prp_field_t kDataCommand[] = {blob(1, OFF(data_command, data), OFF(data_command, data_size))};
// Three words at offset 0 of the request union, 4 × 4 = 16 bytes.
constexpr prp_field_t kThreeWords[] = {words(1, 0, 3)};

// Version 0 ends at word 14 (60 bytes). Version 1 adds field_of_use at word 15 (64 bytes).
constexpr prp_layout_t kConnectRequestBlock = block({60, 64}, kConnectRequest);
constexpr prp_layout_t kCustomCommandBlock = block({16}, kCustomCommand);
constexpr prp_layout_t kDataCommandBlock = block({12}, kDataCommand);
constexpr prp_layout_t kThreeWordBlock = block({16}, kThreeWords);

// Indexed by command value, 33 entries, matching the commands list capacity. Commands 19 and 20
// have no request block, so their lookup yields null.
constexpr const prp_layout_t* kCommandRequestBlocks[PRP_COMMANDCOUNT] = {
    &kEmpty,               // 0
    &kConnectRequestBlock, // 1
    &kCustomCommandBlock,  // 2
    &kWordBlock,           // 3
    &kWordBlock,           // 4
    &kWordBlock,           // 5
    &kWordBlock,           // 6
    &kWordBlock,           // 7
    &kWordBlock,           // 8
    &kEmpty,               // 9
    &kEmpty,               // 10
    &kTwoWordBlock,        // 11
    &kThreeWordBlock,      // 12
    &kTwoWordBlock,        // 13
    &kThreeWordBlock,      // 14
    &kEmpty,               // 15
    &kEmpty,               // 16
    &kEmpty,               // 17
    &kDataCommandBlock,    // 18
    nullptr, nullptr,      // 19, 20
    &kEmpty,               // 21
    &kEmpty,               // 22
    &kWordBlock,           // 23
    &kWordBlock,           // 24
    &kEmpty,               // 25
    &kWordBlock,           // 26
    &kWordBlock,           // 27
    &kThreeWordBlock,      // 28
    &kThreeWordBlock,      // 29
    &kEmpty,               // 30
    &kTwoWordBlock,        // 31
    &kWordBlock,           // 32
};

// Command response blocks; offsets are from the start of the response union.

using connected = prp_command_device_connect_response_t;
// Pastes _count onto the member name, so each list needs a sibling counter member. Each list holds
// up to 25 one-word property values bounded by PRP_PROPERTYCOUNT.
#define PROPERTY_LIST(w, list) \
    array((w), OFF(connected, list), OFF(connected, list##_count), kWord, 25, 0, PRP_PROPERTYCOUNT)
// Version 0 is 152 bytes, 38 words. Version 1 adds four 128-character strings at words 38–41,
// bringing it to 168 bytes.
constexpr prp_field_t kConnectResponse[] = {
    str(1, OFF(connected, build_version), 256),
    bools(2, OFF(connected, flag)),
    PROPERTY_LIST(3, property_get),
    PROPERTY_LIST(5, property_set),
    PROPERTY_LIST(7, property_notify),
    PROPERTY_LIST(9, property_enumerate),
    array(11, OFF(connected, streams), OFF(connected, stream_count), kWord, 34, 0, PRP_STREAMCOUNT),
    array(13, OFF(connected, commands), OFF(connected, command_count), kWord, 33, 0, PRP_COMMANDCOUNT),
    array(15, OFF(connected, compound_streams), OFF(connected, compound_count), kComponentsElement, 5, 0,
          PRP_COMPOUNDSTREAMCOUNT),
    str(17, OFF(connected, device_info.text_1), 256),
    str(18, OFF(connected, device_info.text_2), 256),
    str(19, OFF(connected, device_info.text_3), 256),
    str(20, OFF(connected, device_info.text_4), 256),
    str(21, OFF(connected, device_info.text_5), 256),
    str(22, OFF(connected, device_info_internal.text_1), 128),
    str(23, OFF(connected, device_info_internal.text_2), 128),
    words(24, OFF(connected, platform_values), 9),
    str(38, OFF(connected, device_info.text_6), 128, 1),
    str(39, OFF(connected, device_info.text_7), 128, 1),
    str(40, OFF(connected, device_info.text_8), 128, 1),
    str(41, OFF(connected, device_info.text_9), 128, 1),
};
using images = prp_command_diagnostic_images_retrieve_response_t;
// Up to 32 three-word image elements, each with its own name and data.
constexpr prp_field_t kImages[] = {array(1, OFF(images, images), OFF(images, count), kImageElement, 32)};
using logs = prp_command_logs_retrieve_response_t;
// Up to 16 log files, each with a name of up to 256 characters.
constexpr prp_field_t kLogs[] = {array(1, OFF(logs, logs), OFF(logs, count), kLogFileElement, 16)};
// One wide value at offset 0, words 1–2, giving 12 bytes.
constexpr prp_field_t kTimestamp[] = {wide(1, 0)};

constexpr prp_layout_t kConnectResponseBlock = block({152, 168}, kConnectResponse);
constexpr prp_layout_t kImagesBlock = block({12}, kImages);
constexpr prp_layout_t kLogsBlock = block({12}, kLogs);
constexpr prp_layout_t kTimestampBlock = block({12}, kTimestamp);

// Command 5's block holds the property; its value follows in a block of its own.
constexpr const prp_layout_t* kCommandResponseBlocks[PRP_COMMANDCOUNT] = {
    &kEmpty,                 // 0
    &kConnectResponseBlock,  // 1
    &kCustomCommandBlock,    // 2
    &kWordBlock,             // 3
    &kWordBlock,             // 4
    &kWordBlock,             // 5
    &kWordBlock,             // 6
    &kWordBlock,             // 7
    &kWordBlock,             // 8
    &kEmpty,                 // 9
    &kEmpty,                 // 10
    &kEmpty,                 // 11
    &kEmpty,                 // 12
    &kEmpty,                 // 13
    &kEmpty,                 // 14
    &kEmpty,                 // 15
    &kEmpty,                 // 16
    &kDataCommandBlock,      // 17
    &kEmpty,                 // 18
    nullptr, nullptr,        // 19, 20
    &kImagesBlock,           // 21
    &kTimestampBlock,        // 22
    &kWordBlock,             // 23
    &kWordBlock,             // 24
    &kLogsBlock,             // 25
    &kEmpty,                 // 26
    &kWordBlock,             // 27
    &kWordBlock,             // 28
    &kEmpty,                 // 29
    &kWordBlock,             // 30
    &kEmpty,                 // 31
    &kEmpty,                 // 32
};

// Shared bounds check for all the tables. N is the table's declared size, so the enum count bounds
// every lookup.
template <size_t N>
const prp_layout_t* lookup(const prp_layout_t* const (&table)[N], uint32_t value) {
    // Both an out-of-range value and a table entry left null give nullptr. For example, stream 12
    // gives nullptr, while stream 0 gives kEmpty.
    return value < N ? table[value] : nullptr;
}

}  // namespace

// Stream 0 maps to kEmpty, and streams with no entry in kStreamBlocks, such as 12 to 18, give
// null.
const prp_layout_t* prp_stream_layout(uint32_t stream) { return lookup(kStreamBlocks, stream); }
const prp_layout_t* prp_compound_stream_layout(uint32_t stream) { return lookup(kCompoundStreamBlocks, stream); }
const prp_layout_t* prp_property_layout(uint32_t property) { return lookup(kPropertyBlocks, property); }
const prp_layout_t* prp_command_request_layout(uint32_t command) { return lookup(kCommandRequestBlocks, command); }
const prp_layout_t* prp_command_response_layout(uint32_t command) {
    return lookup(kCommandResponseBlocks, command);
}

// Returns the highest version v, no greater than version, for which the layout lists a nonzero
// length. Version 0 is the fallback.
int prp_layout_version(const prp_layout_t& layout, int version) {
    int chosen = 0;
    // v stays below 4 because lengths holds four versions. For example, kWearableBlock with peer
    // version 2 gives 2 and with 9 gives 3. kAdvancedGazeBlock with 3 gives 1. A version of 0 or
    // less gives 0.
    for (int v = 1; v < 4 && v <= version; ++v) {
        // A zero length skips that version without ending the search, so the last nonzero length
        // wins.
        if (layout.lengths[v] != 0) chosen = v;
    }
    return chosen;
}

// Writes one error-level record tagged "PRP". The caller passes its own source file, function and
// line.
void prp_log_failure(logging_setup log, const char* file, const char* function, int line, prp_error_t result) {
    // The message is the error's text followed by its numeric value as eight hex digits, so a
    // result of 5 prints as "(00000005)".
    log_builder(log, LOGGING_LEVEL_ERROR, create_tags(0, "PRP", nullptr), nullptr, file, function, line,
                "%s (%08x)", prp_error_text(result), static_cast<unsigned>(result));
}
