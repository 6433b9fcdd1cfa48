// Stream rows and device notifications as the records the callbacks take:
// every stream decoder is a table of (column, type, place in the record) read
// by one row walker.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "tracker_internal.h"

namespace {

// Clean-IR column 6 keeps its low byte and sync-port column 2 widens into a
// zeroed 64-bit field by copying the leading bytes of the value.
static_assert(std::endian::native == std::endian::little);

// List columns are copied byte for byte from the parser's records into the tracker's arrays. apply
// derives the element size from the destination array, so these asserts make that size also the
// stride of the source elements.
static_assert(sizeof(tracker_region_group_t) == sizeof(qtp_region_group_record_t));
static_assert(sizeof(tracker_led_configuration_t) == sizeof(qtp_led_record_t));

// The place of a member inside a record, narrowed to 16 bits. Every offset and size named in the
// tables must fit in that range.
struct field_ref {
    uint16_t offset;
    uint16_t size;
};

// sizeof over a declval member expression lets a rule name nested members such as
// eye[n].gaze_point without an object of the record type.
#define FIELD(Type, member)                                  \
    (field_ref{static_cast<uint16_t>(offsetof(Type, member)), \
               static_cast<uint16_t>(sizeof(std::declval<Type&>().member))})

// Marks a rule with no present flag. Real flag offsets are nonnegative, so flag offsets must stay
// below 32768 to fit the int16_t.
constexpr int16_t kNoFlag = -1;

// One column's place in a record: `size` bytes of the value from `from` go to
// `to`. A list column copies at most `capacity` elements and stores the count
// it copied at `count_at`.
struct column_rule {
    uint32_t column;
    qtp_value_type_t type;
    field_ref to;
    // Byte offset inside the value's bytes where the copy starts. The blob rules use 0 for the
    // size and 8 for the data pointer.
    uint8_t from = 0;
    // Offset of an int32 flag that apply sets to 1 when the column appears in the row.
    int16_t present = kNoFlag;
    // 0 means a scalar copy. Nonzero means a list column that can hold this many elements.
    uint16_t capacity = 0;
    // Offset where apply stores the kept element count as a uint32_t.
    uint16_t count_at = 0;
};

constexpr column_rule copy(uint32_t column, qtp_value_type_t type, field_ref to, uint8_t from = 0) {
    return {column, type, to, from};
}

// A column with a present flag beside its value.
constexpr column_rule flagged(uint32_t column, qtp_value_type_t type, field_ref to, field_ref flag) {
    // Only the flag's offset is kept, because apply always writes a 4-byte int32 there.
    return {column, type, to, 0, static_cast<int16_t>(flag.offset)};
}

constexpr column_rule list(uint32_t column, qtp_value_type_t type, field_ref array, field_ref count,
                           uint16_t element_size) {
    // Capacity is the array's byte size divided by the element size. For example, a 160-byte array
    // of 20-byte records gives capacity 8.
    return {column, type, array, 0, kNoFlag, static_cast<uint16_t>(array.size / element_size),
            count.offset};
}

// Column ids at or above this are unknown to every decoder.
constexpr uint32_t kColumnLimit = 64;
// Stored in `first` for a column id without rules. Rule indices are kept in uint8_t, so this value
// also caps a decoder at 254 rules.
constexpr uint8_t kUnknown = 0xFF;

// A decoder's rules with the first rule of each column id; rules of one
// column stand together.
template <size_t N>
struct row_decoder {
    std::array<column_rule, N> rules;
    // Indexed by column id 0 to 63, holding the rules index where that column's run of rules
    // begins.
    std::array<uint8_t, kColumnLimit> first;
};

template <size_t N>
consteval row_decoder<N> decoder(const column_rule (&rules)[N]) {
    static_assert(N < kUnknown);
    row_decoder<N> built{};
    built.first.fill(kUnknown);
    for (size_t i = 0; i < N; ++i) {
        const column_rule& rule = rules[i];
        if (rule.column >= kColumnLimit) throw "column id beyond the index";
        // A rule continues a run when the previous rule has the same column. walk_row checks a
        // value's type against the first rule only, so a run must share one type.
        bool continues = i > 0 && rules[i - 1].column == rule.column;
        if (continues && rules[i - 1].type != rule.type) throw "one column, two types";
        // The walker stops at the first rule of another column, so a second run for the same
        // column would never be applied.
        if (!continues && built.first[rule.column] != kUnknown) throw "rules of a column apart";
        if (!continues) built.first[rule.column] = static_cast<uint8_t>(i);
        built.rules[i] = rule;
    }
    return built;
}

void apply(const column_rule& rule, const qtp_value_t& value, unsigned char* record) {
    unsigned char* to = record + rule.to.offset;
    if (rule.capacity == 0) {
        // The number of bytes copied is the destination member's size, not the size of the value's
        // type.
        std::memcpy(to, value.value + rule.from, rule.to.size);
        if (rule.present != kNoFlag) {
            // The record starts zeroed, so a column absent from the row leaves its flag at 0.
            const int32_t present = 1;
            std::memcpy(record + rule.present, &present, sizeof present);
        }
        return;
    }
    // The parser does not bound a list's count: the array keeps what fits,
    // and the count says how many entries a consumer may read.
    auto [count, elements] = list_of<unsigned char>(value);
    // A null element array keeps nothing even when count is nonzero. For example, count 12 against
    // capacity 8 keeps 8 elements.
    uint32_t kept = elements == nullptr ? 0 : std::min<uint32_t>(count, rule.capacity);
    // This recovers the element size that list() divided by when it computed the capacity.
    size_t element_size = rule.to.size / rule.capacity;
    // Clearing the whole array first makes the slots past kept read as zero. It also wipes an
    // earlier copy if the same column appears twice in the row.
    std::memset(to, 0, rule.to.size);
    if (kept > 0) std::memcpy(to, elements, kept * element_size);
    // The count member must hold the 4 bytes of a uint32_t.
    std::memcpy(record + rule.count_at, &kept, sizeof kept);
}

// Copies the known columns of the package's row into the zeroed record;
// false for a row of the wrong shape or a known column of another type, in
// which case the record must not be delivered.
template <size_t N>
bool walk_row(const qtp_package_t* package, const row_decoder<N>& decoder, void* record) {
    // A stream package must carry exactly one value, and that value must be a stream row.
    if (package->value_count != 1 || package->values == nullptr ||
        package->values[0].type != QTP_VALUE_STREAM_ROW)
        return false;
    auto [count, columns] = list_of<qtp_row_column_t>(package->values[0]);
    // A nonzero column count with no column array is treated as a malformed row.
    if (count > 0 && columns == nullptr) return false;
    auto* bytes = static_cast<unsigned char*>(record);
    for (uint32_t i = 0; i < count; ++i) {
        const qtp_row_column_t& entry = columns[i];
        // Column ids at 64 or above, and ids without rules, are skipped rather than rejected, so
        // new device columns do not break decoding.
        if (entry.column_id >= kColumnLimit) continue;
        uint8_t first = decoder.first[entry.column_id];
        if (first == kUnknown) continue;
        // Only the first rule's type is compared, since decoder() has already made every rule in
        // the run share it.
        if (entry.value.type != decoder.rules[first].type) return false;
        // A column id that repeats in the row is applied again. Later values overwrite earlier
        // ones, and flags stay set.
        for (size_t k = first; k < N && decoder.rules[k].column == entry.column_id; ++k)
            apply(decoder.rules[k], entry.value, bytes);
    }
    return true;
}

template <typename Callback, typename... Args>
tracker_error_t hand_over(Callback callback, void* user_data, Args... args) {
    // A missing callback counts as a failed delivery.
    if (callback == nullptr) return TRACKER_ERROR_OPERATION_FAILED;
    // Only a callback return of exactly 1 is success. 0 or any other value becomes
    // TRACKER_ERROR_OPERATION_FAILED.
    return callback(user_data, args...) == 1 ? TRACKER_ERROR_NO_ERROR
                                              : TRACKER_ERROR_OPERATION_FAILED;
}

// The image decoders take the pixel pointer beside the record.
template <typename Record>
struct image_row_t {
    Record record;
    // Filled by the blob rules with from = 8. It is handed to the callback as a separate argument,
    // not inside the record.
    const void* pixels;
};

using gaze_t = tracker_gaze_data_t;
using wearable_t = tracker_wearable_data_t;
using image_t = image_row_t<tracker_image_t>;
using clean_ir_t = image_row_t<tracker_clean_ir_t>;
using diagnostics_t = image_row_t<tracker_diagnostics_image_t>;
using collection_t = image_row_t<tracker_image_collection_t>;
using presence_t = tracker_presence_data_t;
using custom_t = tracker_custom_data_t;
using syncport_t = tracker_digital_syncport_data_t;

// The tables apply offsetof to these wrappers, which is only guaranteed for standard-layout types.
static_assert(std::is_standard_layout_v<image_t> && std::is_standard_layout_v<collection_t>);

constexpr qtp_value_type_t U32 = QTP_VALUE_U32;
constexpr qtp_value_type_t S32 = QTP_VALUE_S32;
constexpr qtp_value_type_t S64 = QTP_VALUE_S64;
constexpr qtp_value_type_t F16 = QTP_VALUE_FIXED16X16;
constexpr qtp_value_type_t P2 = QTP_VALUE_POINT2D;
constexpr qtp_value_type_t P3 = QTP_VALUE_POINT3D;
constexpr qtp_value_type_t BLOB = QTP_VALUE_BLOB;

// Six consecutive columns per eye starting at base. Eye 0 reads columns 2 to 7 and eye 1 reads
// columns 8 to 13.
#define GAZE_EYE(n, base)                                                    \
    copy(base + 0, P3, FIELD(gaze_t, eye[n].gaze_origin)),                   \
        copy(base + 1, P3, FIELD(gaze_t, eye[n].eye_position_normalized)),   \
        copy(base + 2, P3, FIELD(gaze_t, eye[n].point3d)),                   \
        copy(base + 3, P2, FIELD(gaze_t, eye[n].gaze_point)),                \
        copy(base + 4, F16, FIELD(gaze_t, eye[n].value)),                    \
        copy(base + 5, U32, FIELD(gaze_t, eye[n].validity))

// Rules need not follow column order (28 before 27, 22 before 21), because lookup goes through
// `first`. Only rules of the same column must stand together.
constexpr column_rule kGazeRules[] = {
    copy(1, S64, FIELD(gaze_t, timestamp_us)),
    GAZE_EYE(0, 2),
    GAZE_EYE(1, 8),
    copy(28, P2, FIELD(gaze_t, column_28)),
    copy(27, U32, FIELD(gaze_t, column_27)),
    flagged(14, U32, FIELD(gaze_t, syncport.value), FIELD(gaze_t, syncport.present)),
    flagged(17, U32, FIELD(gaze_t, column_17.value), FIELD(gaze_t, column_17.present)),
    flagged(20, U32, FIELD(gaze_t, column_20.value), FIELD(gaze_t, column_20.present)),
    flagged(22, U32, FIELD(gaze_t, column_22.value), FIELD(gaze_t, column_22.present)),
    flagged(21, U32, FIELD(gaze_t, column_21.value), FIELD(gaze_t, column_21.present)),
    flagged(23, P3, FIELD(gaze_t, column_23.value), FIELD(gaze_t, column_23.present)),
    flagged(24, P3, FIELD(gaze_t, column_24.value), FIELD(gaze_t, column_24.present)),
    copy(41, F16, FIELD(gaze_t, eye_openness[0].value)),
    copy(42, U32, FIELD(gaze_t, eye_openness[0].validity)),
    copy(43, F16, FIELD(gaze_t, eye_openness[1].value)),
    copy(44, U32, FIELD(gaze_t, eye_openness[1].validity)),
};

// Six consecutive columns from base plus a separate 2-D point column. Eye 0 uses 2 to 7 and 16,
// and eye 1 uses 8 to 13 and 17.
#define WEARABLE_EYE(n, base, point2d_column)                                   \
    copy(base + 0, P3, FIELD(wearable_t, eye[n].point3d_1)),                    \
        copy(base + 1, U32, FIELD(wearable_t, eye[n].point3d_1_validity)),      \
        copy(base + 2, P3, FIELD(wearable_t, eye[n].point3d_2)),                \
        copy(base + 3, U32, FIELD(wearable_t, eye[n].point3d_2_validity)),      \
        copy(base + 4, F16, FIELD(wearable_t, eye[n].value_1)),                 \
        copy(base + 5, F16, FIELD(wearable_t, eye[n].value_2)),                 \
        copy(point2d_column, P2, FIELD(wearable_t, eye[n].point2d))

constexpr column_rule kWearableRules[] = {
    copy(1, S64, FIELD(wearable_t, timestamp_us)),
    copy(15, U32, FIELD(wearable_t, column_15)),
    copy(14, U32, FIELD(wearable_t, column_14)),
    WEARABLE_EYE(0, 2, 16),
    WEARABLE_EYE(1, 8, 17),
    // The flag follows the point alone: a validity may come without it.
    flagged(20, P3, FIELD(wearable_t, column_20.point), FIELD(wearable_t, column_20.present)),
    copy(21, U32, FIELD(wearable_t, column_20.validity)),
    flagged(18, P3, FIELD(wearable_t, column_18.point), FIELD(wearable_t, column_18.present)),
    copy(19, U32, FIELD(wearable_t, column_18.validity)),
};

// Columns 8 and 14 are lists bounded by their array capacities. Column 15, a blob, yields both the
// data size and the pixel pointer.
constexpr column_rule kImageCollectionRules[] = {
    copy(1, S64, FIELD(collection_t, record.timestamp_us)),
    copy(2, U32, FIELD(collection_t, record.column_2)),
    copy(3, U32, FIELD(collection_t, record.column_3)),
    copy(4, U32, FIELD(collection_t, record.column_4)),
    copy(5, U32, FIELD(collection_t, record.column_5)),
    copy(6, U32, FIELD(collection_t, record.column_6)),
    copy(7, U32, FIELD(collection_t, record.column_7)),
    list(8, QTP_VALUE_REGION_GROUP_LIST, FIELD(collection_t, record.region_groups),
         FIELD(collection_t, record.region_group_count), sizeof(tracker_region_group_t)),
    copy(9, U32, FIELD(collection_t, record.column_9)),
    copy(10, U32, FIELD(collection_t, record.column_10)),
    copy(11, U32, FIELD(collection_t, record.column_11)),
    copy(12, U32, FIELD(collection_t, record.column_12)),
    copy(13, U32, FIELD(collection_t, record.column_13)),
    list(14, QTP_VALUE_LED_CONFIG_LIST, FIELD(collection_t, record.led_configurations),
         FIELD(collection_t, record.led_configuration_count), sizeof(tracker_led_configuration_t)),
    copy(15, BLOB, FIELD(collection_t, record.data_size)),
    copy(15, BLOB, FIELD(collection_t, pixels), 8),
};

constexpr column_rule kImageRules[] = {
    copy(1, S64, FIELD(image_t, record.timestamp_us)),
    copy(2, U32, FIELD(image_t, record.column_2)),
    copy(3, U32, FIELD(image_t, record.column_3)),
    copy(4, U32, FIELD(image_t, record.column_4)),
    copy(5, BLOB, FIELD(image_t, record.data_size)),
    copy(5, BLOB, FIELD(image_t, pixels), 8),
};

constexpr column_rule kCleanIrRules[] = {
    copy(1, S64, FIELD(clean_ir_t, record.timestamp_us)),
    copy(2, U32, FIELD(clean_ir_t, record.column_2)),
    copy(3, U32, FIELD(clean_ir_t, record.column_3)),
    copy(4, U32, FIELD(clean_ir_t, record.column_4)),
    copy(5, BLOB, FIELD(clean_ir_t, record.data_size)),
    copy(5, BLOB, FIELD(clean_ir_t, pixels), 8),
    copy(6, S32, FIELD(clean_ir_t, record.column_6)),
};

constexpr column_rule kDiagnosticsImageRules[] = {
    copy(1, S64, FIELD(diagnostics_t, record.timestamp_us)),
    copy(2, U32, FIELD(diagnostics_t, record.column_2)),
    copy(3, U32, FIELD(diagnostics_t, record.column_3)),
    copy(4, U32, FIELD(diagnostics_t, record.column_4)),
    copy(5, U32, FIELD(diagnostics_t, record.column_5)),
    copy(6, U32, FIELD(diagnostics_t, record.column_6)),
    copy(7, BLOB, FIELD(diagnostics_t, record.data_size)),
    copy(7, BLOB, FIELD(diagnostics_t, pixels), 8),
};

constexpr column_rule kPresenceRules[] = {
    copy(1, S64, FIELD(presence_t, timestamp_us)),
    copy(2, S32, FIELD(presence_t, presence)),
};

// The blob pointer lands in the record's own data member, so custom rows go through
// decode_and_deliver and are delivered even when that pointer is null.
constexpr column_rule kCustomRules[] = {
    copy(1, BLOB, FIELD(custom_t, data_size)),
    copy(1, BLOB, FIELD(custom_t, data), 8),
};

constexpr column_rule kSyncportRules[] = {
    copy(1, S64, FIELD(syncport_t, timestamp_us)),
    copy(3, U32, FIELD(syncport_t, column_3)),
    copy(2, U32, field_ref{offsetof(syncport_t, column_2), sizeof(uint32_t)}),
};

// Each decoder is built during compilation, so a table that breaks a run or type rule stops the
// build.
constexpr auto kGaze = decoder(kGazeRules);
constexpr auto kWearable = decoder(kWearableRules);
constexpr auto kImageCollection = decoder(kImageCollectionRules);
constexpr auto kImage = decoder(kImageRules);
constexpr auto kCleanIr = decoder(kCleanIrRules);
constexpr auto kDiagnosticsImage = decoder(kDiagnosticsImageRules);
constexpr auto kPresence = decoder(kPresenceRules);
constexpr auto kCustom = decoder(kCustomRules);
constexpr auto kSyncport = decoder(kSyncportRules);

// Decodes the row and hands the record over; a bad row is reported at the
// decoder that found it.
template <typename Record, size_t N, typename Callback>
tracker_error_t decode_and_deliver(tracker_t* tracker, tracker_site_t site,
                                   const qtp_package_t* package, const row_decoder<N>& decoder,
                                   Callback callback) {
    // Zero-initialising the record makes absent columns read as 0, flags read as absent, and list
    // counts start at 0.
    Record record{};
    if (!walk_row(package, decoder, &record))
        return tracker_report_at(tracker, site, TRACKER_ERROR_INTERNAL);
    return hand_over(callback, tracker->config.user_data, &record);
}

// Image rows reach their callback only with pixels to show.
template <typename Record, size_t N, typename Callback>
tracker_error_t decode_and_deliver_image(tracker_t* tracker, tracker_site_t site,
                                         const qtp_package_t* package,
                                         const row_decoder<N>& decoder, Callback callback) {
    image_row_t<Record> row{};
    if (!walk_row(package, decoder, &row))
        return tracker_report_at(tracker, site, TRACKER_ERROR_INTERNAL);
    // A missing pixel pointer, whether the blob column was absent or its pointer was null, ends
    // the call as success without calling back.
    if (row.pixels == nullptr) return TRACKER_ERROR_NO_ERROR;
    return hand_over(callback, tracker->config.user_data, &row.record, row.pixels);
}

}  // namespace

tracker_error_t process_gaze(tracker_t* tracker, const qtp_package_t* package) {
    // Each process_ function passes its own TRACKER_HERE, so decode errors are reported at the
    // stream that failed.
    return decode_and_deliver<gaze_t>(tracker, TRACKER_HERE, package, kGaze,
                                      tracker->config.gaze_callback);
}

tracker_error_t process_wearable(tracker_t* tracker, const qtp_package_t* package) {
    return decode_and_deliver<wearable_t>(tracker, TRACKER_HERE, package, kWearable,
                                          tracker->config.wearable_callback);
}

tracker_error_t process_image_collection(tracker_t* tracker, const qtp_package_t* package) {
    return decode_and_deliver_image<tracker_image_collection_t>(
        tracker, TRACKER_HERE, package, kImageCollection, tracker->config.image_collection_callback);
}

tracker_error_t process_image(tracker_t* tracker, const qtp_package_t* package) {
    return decode_and_deliver_image<tracker_image_t>(tracker, TRACKER_HERE, package, kImage,
                                                     tracker->config.image_callback);
}

tracker_error_t process_clean_ir(tracker_t* tracker, const qtp_package_t* package) {
    return decode_and_deliver_image<tracker_clean_ir_t>(tracker, TRACKER_HERE, package, kCleanIr,
                                                        tracker->config.clean_ir_callback);
}

tracker_error_t process_diagnostics_image(tracker_t* tracker, const qtp_package_t* package) {
    return decode_and_deliver_image<tracker_diagnostics_image_t>(
        tracker, TRACKER_HERE, package, kDiagnosticsImage,
        tracker->config.diagnostics_image_callback);
}

tracker_error_t process_presence(tracker_t* tracker, const qtp_package_t* package) {
    return decode_and_deliver<presence_t>(tracker, TRACKER_HERE, package, kPresence,
                                          tracker->config.presence_callback);
}

tracker_error_t process_custom_stream(tracker_t* tracker, const qtp_package_t* package) {
    return decode_and_deliver<custom_t>(tracker, TRACKER_HERE, package, kCustom,
                                        tracker->config.custom_callback);
}

tracker_error_t process_digital_syncport_data(tracker_t* tracker, const qtp_package_t* package) {
    return decode_and_deliver<syncport_t>(tracker, TRACKER_HERE, package, kSyncport,
                                          tracker->config.digital_syncport_callback);
}

tracker_error_t process_stream(tracker_t* tracker, const qtp_package_t* package) {
    // The stream type alone chooses the decoder and the config callback. The row's contents are
    // checked only inside the decoder.
    switch (package->stream_type) {
        case TRACKER_PROTOCOL_STREAM_GAZE: return process_gaze(tracker, package);
        case TRACKER_PROTOCOL_STREAM_IMAGE: return process_image(tracker, package);
        case TRACKER_PROTOCOL_STREAM_CLEAN_IR: return process_clean_ir(tracker, package);
        case TRACKER_PROTOCOL_STREAM_PRESENCE: return process_presence(tracker, package);
        case TRACKER_PROTOCOL_STREAM_WEARABLE: return process_wearable(tracker, package);
        case TRACKER_PROTOCOL_STREAM_CUSTOM: return process_custom_stream(tracker, package);
        case TRACKER_PROTOCOL_STREAM_DIAGNOSTICS_IMAGE:
            return process_diagnostics_image(tracker, package);
        case TRACKER_PROTOCOL_STREAM_DIGITAL_SYNCPORT:
            return process_digital_syncport_data(tracker, package);
        case TRACKER_PROTOCOL_STREAM_IMAGE_COLLECTION:
            return process_image_collection(tracker, package);
        default:
            // Types 4 and 7 and unknown ones: nobody subscribes to them.
            return TRACKER_ERROR_NO_ERROR;
    }
}

// ---- Notifications --------------------------------------------------------------

namespace {

// How a notification's value slots become the record's value and value kind.
enum class notification_value : uint8_t {
    none,
    bool_on,
    bool_off,
    points,          // three point3d values
    fixed,           // one fixed16x16
    pair_second,     // the second of an integer pair
    pause_state,     // 0 resumed, 1 paused
    eye,             // 1, 2, else both
    uint,
    text,
};

struct notification_rule {
    // Each package type appears at most once in kNotifications, so the first match in the lookup
    // is the only one.
    uint32_t package_type;  // the parser's
    uint32_t op_code;       // whose definition the values must match
    tracker_notification_type_t type;
    notification_value value;
};

// Package types 0, 4 to 7 and above 21 are not here: nobody takes them.
constexpr notification_rule kNotifications[] = {
    {1, 1040, TRACKER_NOTIFICATION_TYPE_CALIBRATION_STARTED, notification_value::bool_on},
    {2, 1050, TRACKER_NOTIFICATION_TYPE_CALIBRATION_STOPPED, notification_value::bool_off},
    {8, 1271, TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_ON, notification_value::bool_on},
    {9, 1272, TRACKER_NOTIFICATION_TYPE_EXCLUSIVE_MODE_OFF, notification_value::bool_off},
    {10, 1410, TRACKER_NOTIFICATION_TYPE_TRACK_BOX_CHANGED, notification_value::none},
    {11, 1450, TRACKER_NOTIFICATION_TYPE_DISPLAY_AREA_CHANGED, notification_value::points},
    {12, 1640, TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED, notification_value::fixed},
    {13, 3020, TRACKER_NOTIFICATION_TYPE_POWER_SAVE_ON, notification_value::bool_on},
    {14, 3030, TRACKER_NOTIFICATION_TYPE_POWER_SAVE_OFF, notification_value::bool_off},
    {15, 3110, TRACKER_NOTIFICATION_TYPE_DEVICE_RESUMED, notification_value::pause_state},
    {16, 1680, TRACKER_NOTIFICATION_TYPE_FREQUENCY_CHANGED, notification_value::pair_second},
    {17, 3220, TRACKER_NOTIFICATION_TYPE_CALIBRATION_ID_CHANGED, notification_value::uint},
    {18, 3180, TRACKER_NOTIFICATION_TYPE_EYE_SELECTION_CHANGED, notification_value::eye},
    {19, 3200, TRACKER_NOTIFICATION_TYPE_FAULTS, notification_value::text},
    {20, 3210, TRACKER_NOTIFICATION_TYPE_WARNINGS, notification_value::text},
    {21, 3330, TRACKER_NOTIFICATION_TYPE_FACE_TYPE_CHANGED, notification_value::text},
};

const notification_rule* notification_rule_of(uint32_t package_type) {
    for (const notification_rule& rule : kNotifications)
        if (rule.package_type == package_type) return &rule;
    return nullptr;
}

// The parser hands a notification on even when its values failed: a failed
// slot and every later one read as type 0, so only values that match the
// operation's definition slot for slot may be read (a text pointer above
// all).
bool values_match(uint32_t op_code, int32_t value_count, const qtp_value_t* values) {
    qtp_response_definition_t definition;
    // The definition of the rule's op code gives the slot count and the type of every slot.
    qtp_response_definition(op_code, &definition);
    // A negative count, or any count other than the definition's, rejects the notification.
    if (value_count < 0 || static_cast<uint32_t>(value_count) != definition.count) return false;
    if (definition.count > 0 && values == nullptr) return false;
    for (uint32_t i = 0; i < definition.count; ++i)
        if (values[i].type != definition.value_types[i]) return false;
    return true;
}

void set_bool(tracker_notification_t* record, int32_t value) {
    record->value_kind = TRACKER_NOTIFICATION_VALUE_KIND_BOOL;
    record->value.bool_value = value;
}

}  // namespace

tracker_error_t process_notification(void* user_data, tracker_notification_callback_t callback,
                                     uint32_t notification_type, int32_t value_count,
                                     const qtp_value_t* values) {
    const notification_rule* rule = notification_rule_of(notification_type);
    // Package types without a rule are dropped without error.
    if (rule == nullptr) return TRACKER_ERROR_NO_ERROR;
    // A mismatch returns TRACKER_ERROR_INTERNAL without calling the callback.
    if (!values_match(rule->op_code, value_count, values)) return TRACKER_ERROR_INTERNAL;

    tracker_notification_t record{};
    record.type = rule->type;
    // Types with notification_value::none, such as track box changes, are delivered with this
    // value kind and an empty value.
    record.value_kind = TRACKER_NOTIFICATION_VALUE_KIND_NONE;
    switch (rule->value) {
        case notification_value::none: break;
        case notification_value::bool_on: set_bool(&record, 1); break;
        case notification_value::bool_off: set_bool(&record, 0); break;
        case notification_value::points:
            record.value_kind = TRACKER_NOTIFICATION_VALUE_KIND_POINTS;
            // Reads slots 0 to 2, relying on op 1450's definition, which values_match has compared
            // slot for slot.
            for (int i = 0; i < 3; ++i)
                std::memcpy(record.value.points[i], values[i].value, sizeof record.value.points[i]);
            break;
        case notification_value::fixed:
            record.value_kind = TRACKER_NOTIFICATION_VALUE_KIND_FLOAT;
            record.value.float_value = tracker_slot_value<float>(values[0]);
            break;
        case notification_value::pair_second:
            record.value_kind = TRACKER_NOTIFICATION_VALUE_KIND_FLOAT;
            // Reads the uint32 at byte 4 of slot 0, the pair's second member, and converts it to
            // float. For example, a second member of 120 becomes 120.0f.
            record.value.float_value = static_cast<float>(tracker_slot_value<uint32_t>(values[0], 4));
            break;
        case notification_value::pause_state: {
            uint32_t paused = tracker_slot_value<uint32_t>(values[0]);
            // 0 keeps DEVICE_RESUMED with bool 0, 1 switches the type to DEVICE_PAUSED with bool
            // 1, and anything larger is rejected before delivery.
            if (paused > 1) return TRACKER_ERROR_INTERNAL;
            if (paused == 1) record.type = TRACKER_NOTIFICATION_TYPE_DEVICE_PAUSED;
            set_bool(&record, static_cast<int32_t>(paused));
            break;
        }
        case notification_value::eye:
            record.value_kind = TRACKER_NOTIFICATION_VALUE_KIND_EYE;
            // The device's eye code is mapped through the same tracker_map_eye that the
            // calibration calls use.
            record.value.eye = tracker_map_eye(tracker_slot_value<uint32_t>(values[0]));
            break;
        case notification_value::uint:
            record.value_kind = TRACKER_NOTIFICATION_VALUE_KIND_UINT;
            record.value.uint_value = tracker_slot_value<uint32_t>(values[0]);
            break;
        case notification_value::text:
            record.value_kind = TRACKER_NOTIFICATION_VALUE_KIND_TEXT;
            // The string is copied into the record's own text buffer, so the callback does not
            // depend on the parser's memory.
            tracker_copy_text(record.value.text, tracker_slot_value<const char*>(values[0]));
            break;
    }
    // A null callback returns TRACKER_ERROR_OPERATION_FAILED, even though the notification itself
    // decoded successfully.
    return hand_over(callback, user_data, &record);
}
