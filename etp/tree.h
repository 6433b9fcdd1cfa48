// QTP tree nodes: a prolog field naming the node and counting its direct
// children, then the children. Records for every node, their encoders and
// decoders, and the skipping of whatever node or field comes next.
#pragma once

#include <cstdint>

#include "fields.h"
#include "sbuff.h"

// Prolog word: node id in bits 0 to 15, direct child count in bits 16 to 27.
constexpr uint32_t ETP_PROLOG_MAX_CHILDREN = 0xFFF;

constexpr uint16_t ETP_NODE_LIST = 256;
constexpr uint16_t ETP_NODE_XDS_ROW = 3000;
constexpr uint16_t ETP_NODE_XDS_COLUMN = 3001;
constexpr uint16_t ETP_NODE_XDS_STCOL = 5000;
constexpr uint16_t ETP_NODE_XDS_STTYPE = 5001;
constexpr uint16_t ETP_NODE_CONFKEY = 6000;
constexpr uint16_t ETP_NODE_POINT2D = 8000;
constexpr uint16_t ETP_NODE_POINT3D = 8001;
constexpr uint16_t ETP_NODE_POINT3D_F = 8002;
constexpr uint16_t ETP_NODE_POINT2D_F = 8003;
constexpr uint16_t ETP_NODE_EXTENSION = 9000;
constexpr uint16_t ETP_NODE_KEYVALUEPAIR = 10000;
constexpr uint16_t ETP_NODE_U32_PAIR = 11000;
constexpr uint16_t ETP_NODE_LED_CONF = 12000;
constexpr uint16_t ETP_NODE_REGION_GROUP_CONF = 13000;
constexpr uint16_t ETP_NODE_CAMERA_MAPPING = 13100;
constexpr uint16_t ETP_NODE_CALIB_STIM_POINT = 13200;
constexpr uint16_t ETP_NODE_LOG_ENTRY = 13300;

// Nested configuration keys deeper than this (the outer key counts as 1) are
// refused: device bytes can nest them far beyond any sane configuration.
constexpr int ETP_CONFKEY_MAX_DEPTH = 16;

// The camera mapping's fixed22x42 vector keeps at most this many elements.
constexpr uint32_t ETP_CAMERA_MAPPING_VECTOR_CAPACITY = 64;

// Texts filled by decoders point into the buffer under the cursor.

struct etp_point2d_t {
    double x, y;
};
struct etp_point3d_t {
    double x, y, z;
};
struct etp_point2d_f_t {
    float x, y;
};
struct etp_point3d_f_t {
    float x, y, z;
};

struct etp_u32_pair_t {
    uint32_t first;
    uint32_t second;
};

struct etp_keyvaluepair_t {
    uint32_t key;
    const char* value;
};

// The fourth child sits before the texts although it comes last on the wire.
struct etp_xds_sttype_t {
    uint32_t stream_id;
    uint32_t value_1;  // fourth child
    const char* name;
    const char* description;
};

struct etp_xds_stcol_t {
    uint32_t column_id;
    uint32_t value_1;  // fourth child
    uint32_t value_2;  // fifth child
    const char* name;
    const char* description;
};

struct etp_extension_t {
    uint32_t value_1;  // first child
    uint32_t value_2;  // second child
    uint32_t value_3;  // fourth child
    const char* name;
};

struct etp_led_conf_t {
    uint32_t value_1;
    uint32_t value_2;
    uint32_t value_3;
    float value_4;
};

struct etp_region_group_conf_t {
    uint32_t value_1;
    float float_values[2];
    uint32_t u32_values[6];
};

struct etp_calib_stim_point_t {
    etp_point3d_f_t position;
    int32_t value_1;
    float value_2;
    float value_3;
    int32_t value_4;
    float value_5;
    float value_6;
};

struct etp_log_entry_t {
    int64_t time;
    const char* text;
};

struct etp_camera_mapping_t {
    int32_t value_1;
    float value_2;
    float value_3;
    etp_point3d_t point_1;
    double values[15];
    int32_t value_4;
    int32_t value_5;
    int32_t value_6;
    uint32_t vector_count;
    double vector[ETP_CAMERA_MAPPING_VECTOR_CAPACITY];
    etp_point3d_t point_2;
    etp_point3d_t point_3;
    double value_7;
};

enum etp_confkey_kind_t : uint32_t {
    ETP_CONFKEY_NONE = 0,  // no value, or nested keys (which are not kept)
    ETP_CONFKEY_U32 = 1,
    ETP_CONFKEY_S32 = 2,
    ETP_CONFKEY_FIXED22X42 = 3,
    ETP_CONFKEY_STRING = 4,
};

struct etp_confkey_t {
    const char* name;
    uint32_t value_1;
    uint32_t value_2;
    uint32_t value_3;
    uint32_t kind;  // etp_confkey_kind_t
    union {
        uint32_t u32;
        int32_t s32;
        double f22x42;
        const char* string;
    } value;
};

// The list, pair, LED and region group layouts are copied as they are into the
// response arena's records.
static_assert(sizeof(etp_u32_pair_t) == 8);
static_assert(sizeof(etp_led_conf_t) == 16);
static_assert(sizeof(etp_region_group_conf_t) == 36);
static_assert(sizeof(etp_confkey_t) == 32);

// Encoders take a cursor set up for writing, decoders one set up for reading;
// all return 0 or -1. Encoders attempt every write and fail if any failed;
// a count that does not fit its prolog bits is refused before anything is
// written. Fixed-shape decoders require the node's exact prolog word and
// then attempt every child.

// List header: the caller writes or reads the `count` items that follow.
int tree_encode_list(sbuff_t* sb, uint32_t count, uint32_t element_type);
int tree_decode_list(sbuff_t* sb, uint32_t* out_count, uint32_t* out_element_type);
// Stream row header: the column nodes follow.
int tree_encode_xds_row(sbuff_t* sb, uint32_t column_count);
int tree_decode_xds_row(sbuff_t* sb, uint32_t* out_column_count);
// Stream column header: the column's value follows as its second child.
int tree_encode_xds_column(sbuff_t* sb, uint32_t column_id);
int tree_decode_xds_column(sbuff_t* sb, uint32_t* out_column_id);

int tree_encode_xds_stcol(sbuff_t* sb, const etp_xds_stcol_t* stcol);
int tree_decode_xds_stcol(sbuff_t* sb, etp_xds_stcol_t* out);
int tree_encode_xds_sttype(sbuff_t* sb, const etp_xds_sttype_t* sttype);
int tree_decode_xds_sttype(sbuff_t* sb, etp_xds_sttype_t* out);

// A kind above 4 is written as prolog and four children and fails. Decoding
// keeps one value (kinds 1 to 4); nested keys are consumed and not kept.
int tree_encode_confkey(sbuff_t* sb, const etp_confkey_t* key);
int tree_decode_confkey(sbuff_t* sb, etp_confkey_t* out);
// Consumes one configuration key node with all its nested keys.
int consume_config_key(sbuff_t* sb);

int tree_encode_point2d(sbuff_t* sb, const etp_point2d_t* point);
int tree_decode_point2d(sbuff_t* sb, etp_point2d_t* out);
int tree_encode_point3d(sbuff_t* sb, const etp_point3d_t* point);
int tree_decode_point3d(sbuff_t* sb, etp_point3d_t* out);
int tree_encode_point2d_f(sbuff_t* sb, const etp_point2d_f_t* point);
int tree_decode_point2d_f(sbuff_t* sb, etp_point2d_f_t* out);
int tree_encode_point3d_f(sbuff_t* sb, const etp_point3d_f_t* point);
int tree_decode_point3d_f(sbuff_t* sb, etp_point3d_f_t* out);

int tree_encode_extension(sbuff_t* sb, const etp_extension_t* extension);
int tree_decode_extension(sbuff_t* sb, etp_extension_t* out);
int tree_encode_keyvaluepair(sbuff_t* sb, const etp_keyvaluepair_t* pair);
int tree_decode_keyvaluepair(sbuff_t* sb, etp_keyvaluepair_t* out);
int tree_encode_u32_pair(sbuff_t* sb, const etp_u32_pair_t* pair);
int tree_decode_u32_pair(sbuff_t* sb, etp_u32_pair_t* out);
int tree_encode_led_conf(sbuff_t* sb, const etp_led_conf_t* led);
int tree_decode_led_conf(sbuff_t* sb, etp_led_conf_t* out);
int tree_encode_region_group_conf(sbuff_t* sb, const etp_region_group_conf_t* group);
int tree_decode_region_group_conf(sbuff_t* sb, etp_region_group_conf_t* out);
// The vector count may not exceed 64 when encoding; a longer vector on the
// wire keeps its first 64 elements when decoding.
int tree_encode_camera_mapping(sbuff_t* sb, const etp_camera_mapping_t* mapping);
int tree_decode_camera_mapping(sbuff_t* sb, etp_camera_mapping_t* out);
int tree_encode_calib_stim_point(sbuff_t* sb, const etp_calib_stim_point_t* point);
int tree_decode_calib_stim_point(sbuff_t* sb, etp_calib_stim_point_t* out);
int tree_encode_log_entry(sbuff_t* sb, const etp_log_entry_t* entry);
int tree_decode_log_entry(sbuff_t* sb, etp_log_entry_t* out);

// Consumes the next field or node, whatever it is, by length words and child
// counts alone. Iterative: nesting depth costs no stack.
int tree_skip_next(sbuff_t* sb);
