// What a QTP response or notification carries, per op code, and the records
// its values are decoded into: 520-byte value slots followed by an array area.
#pragma once

#include <cstddef>
#include <cstdint>

// The type tag of a decoded value. Numbers without a constant (11, 12, 17,
// 19) occur in definitions or on devices but have no decoder here.
enum qtp_value_type_t : uint32_t {
    QTP_VALUE_NONE = 0,  // a skipped stream-row column, or a slot left unfilled
    QTP_VALUE_U32 = 1,
    QTP_VALUE_S32 = 2,
    QTP_VALUE_U64 = 3,
    QTP_VALUE_S64 = 4,
    QTP_VALUE_FIXED16X16 = 5,
    QTP_VALUE_FIXED16X16_ARRAY = 6,
    QTP_VALUE_STRING = 7,
    QTP_VALUE_STRING_ARRAY = 8,
    QTP_VALUE_POINT2D = 9,
    QTP_VALUE_POINT3D = 10,
    QTP_VALUE_BLOB = 13,
    QTP_VALUE_STREAM_TYPE_LIST = 14,
    QTP_VALUE_COLUMN_LIST = 15,
    QTP_VALUE_STREAM_ROW = 16,
    QTP_VALUE_CONFIG_KEY = 18,
    QTP_VALUE_EXTENSION_LIST = 20,
    QTP_VALUE_KEY_VALUES = 21,
    QTP_VALUE_KEY_VALUE_LIST = 22,
    QTP_VALUE_U32_PAIR = 23,
    QTP_VALUE_U32_PAIR_LIST = 24,
    QTP_VALUE_LED_CONFIG_LIST = 25,
    QTP_VALUE_REGION_GROUP_LIST = 26,
};

constexpr uint32_t QTP_RESPONSE_MAX_VALUES = 8;

// Entries beyond count are zero when filled by qtp_response_definition. The
// value ids only name the values; decoding looks at the types alone.
struct qtp_response_definition_t {
    uint32_t count;
    uint32_t value_ids[QTP_RESPONSE_MAX_VALUES];
    qtp_value_type_t value_types[QTP_RESPONSE_MAX_VALUES];
};

static_assert(sizeof(qtp_response_definition_t) == 68);

// Fills *definition for op_code; an op code without a definition (every
// setter, among others) gets count 0. A NULL definition is ignored.
void qtp_response_definition(uint32_t op_code, qtp_response_definition_t* definition);

constexpr size_t QTP_VALUE_SLOT_SIZE = 520;
constexpr size_t QTP_VALUE_AREA_SIZE = 512;

// One decoded value. The area holds a scalar at offset 0, or a count at 0 and
// a pointer at 8 to records in the array area; texts and blobs point into the
// received payload and live only until the next parse.
struct qtp_value_t {
    uint32_t type;    // qtp_value_type_t
    uint32_t unused;  // never written
    alignas(8) unsigned char value[QTP_VALUE_AREA_SIZE];
};

static_assert(sizeof(qtp_value_t) == QTP_VALUE_SLOT_SIZE);
static_assert(offsetof(qtp_value_t, value) == 8);

// Fixed capacities of the decoded arrays: a longer fixed16x16 vector keeps its
// first ten values, a longer string vector fails.
constexpr uint32_t QTP_VALUE_FIXED16X16_ARRAY_CAPACITY = 10;
constexpr uint32_t QTP_VALUE_STRING_ARRAY_CAPACITY = 10;

// Records of the array area. Their texts are copies, cut to the field's size
// minus one and NUL-terminated. What the numbers mean is the device's.
constexpr size_t QTP_RECORD_TEXT_SIZE = 64;
constexpr size_t QTP_KEY_VALUE_TEXT_SIZE = 120;

struct qtp_stream_type_record_t {
    uint32_t stream_type;  // the builders' small stream type of the wire stream id, or 0
    uint32_t value;        // the description's fourth child
    char name[QTP_RECORD_TEXT_SIZE];
    char description[QTP_RECORD_TEXT_SIZE];
};

struct qtp_column_record_t {
    uint32_t column_id;
    uint32_t value_1;  // the description's fourth child
    uint32_t value_2;  // the description's fifth child
    char name[QTP_RECORD_TEXT_SIZE];
    char description[QTP_RECORD_TEXT_SIZE];
};

struct qtp_extension_record_t {
    uint32_t value_1;
    uint32_t value_2;
    char name[QTP_RECORD_TEXT_SIZE];
    uint32_t value_3;  // the node's fourth child
};

struct qtp_key_value_record_t {
    uint32_t key;
    char text[QTP_KEY_VALUE_TEXT_SIZE];
};

struct qtp_led_record_t {
    uint32_t value_1;
    uint32_t value_2;
    uint32_t value_3;
    float value_4;
};

struct qtp_region_group_record_t {
    uint32_t value_1;
    float value_2;
    float value_3;
    uint32_t value_4;
    uint32_t value_5;
    uint32_t value_6;
    uint32_t value_7;
    uint32_t value_8;
    uint32_t value_9;
};

static_assert(sizeof(qtp_stream_type_record_t) == 136);
static_assert(sizeof(qtp_column_record_t) == 140);
static_assert(sizeof(qtp_extension_record_t) == 76);
static_assert(offsetof(qtp_extension_record_t, value_3) == 72);
static_assert(sizeof(qtp_key_value_record_t) == 124);
static_assert(sizeof(qtp_led_record_t) == 16);
static_assert(sizeof(qtp_region_group_record_t) == 36);
