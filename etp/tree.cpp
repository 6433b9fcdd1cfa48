// Tree node encoders and decoders. Results of the child writes and reads are
// collected in separate statements: every child is attempted in wire order,
// and the operands of | would not be sequenced.
#include "tree.h"

namespace {

// A prolog word holds the child count in its high 16 bits and the node id in its low 16. The count
// is not masked when a word is built, so callers bound it first. When the word is read back, the
// count is masked with ETP_PROLOG_MAX_CHILDREN.
constexpr uint32_t prolog_word(uint16_t id, uint32_t count) { return (count << 16) | id; }
constexpr uint16_t prolog_id(uint32_t word) { return static_cast<uint16_t>(word & 0xFFFF); }
constexpr uint32_t prolog_count(uint32_t word) { return (word >> 16) & ETP_PROLOG_MAX_CHILDREN; }

// The decoders compare each of these words whole, so a node read back must announce exactly this
// id and child count.
constexpr uint32_t WORD_XDS_COLUMN = prolog_word(ETP_NODE_XDS_COLUMN, 2);
constexpr uint32_t WORD_XDS_STCOL = prolog_word(ETP_NODE_XDS_STCOL, 5);
constexpr uint32_t WORD_XDS_STTYPE = prolog_word(ETP_NODE_XDS_STTYPE, 4);
constexpr uint32_t WORD_POINT2D = prolog_word(ETP_NODE_POINT2D, 2);
constexpr uint32_t WORD_POINT3D = prolog_word(ETP_NODE_POINT3D, 3);
constexpr uint32_t WORD_POINT3D_F = prolog_word(ETP_NODE_POINT3D_F, 3);
constexpr uint32_t WORD_POINT2D_F = prolog_word(ETP_NODE_POINT2D_F, 2);
constexpr uint32_t WORD_EXTENSION = prolog_word(ETP_NODE_EXTENSION, 4);
constexpr uint32_t WORD_KEYVALUEPAIR = prolog_word(ETP_NODE_KEYVALUEPAIR, 2);
constexpr uint32_t WORD_U32_PAIR = prolog_word(ETP_NODE_U32_PAIR, 2);
constexpr uint32_t WORD_LED_CONF = prolog_word(ETP_NODE_LED_CONF, 4);
constexpr uint32_t WORD_REGION_GROUP_CONF = prolog_word(ETP_NODE_REGION_GROUP_CONF, 9);
constexpr uint32_t WORD_CAMERA_MAPPING = prolog_word(ETP_NODE_CAMERA_MAPPING, 26);
constexpr uint32_t WORD_CALIB_STIM_POINT = prolog_word(ETP_NODE_CALIB_STIM_POINT, 7);
constexpr uint32_t WORD_LOG_ENTRY = prolog_word(ETP_NODE_LOG_ENTRY, 2);
// The assertion pins two words to their packed form: 0x001A332C splits into count 0x1A, that is
// 26, and id 0x332C, matching prolog_word with 26 children.
static_assert(WORD_CAMERA_MAPPING == 0x001A332C && WORD_REGION_GROUP_CONF == 0x000932C8);

// A fixed-shape node is refused on its prolog alone when id or child count
// differ, before any child is read.
int decode_exact_prolog(sbuff_t* sb, uint32_t expected) {
    uint32_t word;
    // Comparing the whole word checks id and child count in one test; a failed read and a wrong
    // word both give -1 before any child is read.
    if (field_decode_prolog(sb, &word) != 0 || word != expected) {
        return -1;
    }
    return 0;
}

int consume_key_at(sbuff_t* sb, int depth);

// Name and the three numbers of a configuration key, stopping at the first
// failure.
int decode_key_head(sbuff_t* sb, uint32_t* out_word, const char** name, uint32_t* v1, uint32_t* v2, uint32_t* v3) {
    // Only the id is checked, not the count: a key announces 4 children when it has no value and
    // more when it carries a value or nested keys. The || chain stops at the first failed read,
    // leaving later outputs unwritten.
    if (field_decode_prolog(sb, out_word) != 0 || prolog_id(*out_word) != ETP_NODE_CONFKEY) {
        return -1;
    }
    if (field_decode_string(sb, name) != 0 || field_decode_u32(sb, v1) != 0 || field_decode_u32(sb, v2) != 0 ||
        field_decode_u32(sb, v3) != 0) {
        return -1;
    }
    return 0;
}

// The depth bound keeps the recursion short whatever the device nests; all
// other children are skipped iteratively.
int consume_key_at(sbuff_t* sb, int depth) {
    // consume_config_key enters at depth 1 and tree_decode_confkey at depth 2. Each nested key
    // adds one, so a chain deeper than ETP_CONFKEY_MAX_DEPTH fails before its head is read.
    if (depth > ETP_CONFKEY_MAX_DEPTH) {
        return -1;
    }
    uint32_t word;
    const char* name;
    uint32_t v1, v2, v3;
    if (decode_key_head(sb, &word, &name, &v1, &v2, &v3) != 0) {
        return -1;
    }
    uint32_t count = prolog_count(word);
    // The name and the three numbers are the first four children, so the loop visits the remaining
    // count - 4. A key announcing 6 children has two more items, each either a nested key or any
    // other field.
    for (uint32_t i = 4; i < count; ++i) {
        etp_field_info_t info;
        // Peeking leaves the cursor in place, so the chosen routine reads the item from its start.
        if (field_peek_next(sb, &info) != 0) {
            return -1;
        }
        // Nested keys recurse so that their heads are checked and the depth bound applies. Any
        // other item is skipped whole by tree_skip_next, children included.
        int result = (info.type == ETP_FIELD_PROLOG && info.id == ETP_NODE_CONFKEY) ? consume_key_at(sb, depth + 1)
                                                                                      : tree_skip_next(sb);
        if (result != 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

int tree_encode_list(sbuff_t* sb, uint32_t count, uint32_t element_type) {
    // The prolog announces count + 1 children, the element type plus the elements, so count must
    // stay below ETP_PROLOG_MAX_CHILDREN for the announced count to fit.
    if (count >= ETP_PROLOG_MAX_CHILDREN) {
        return -1;
    }
    // The element type is written even if the prolog write failed. OR-ing keeps -1 when either
    // write failed, since -1 | 0 is -1.
    int result = field_encode_prolog(sb, prolog_word(ETP_NODE_LIST, count + 1));
    result |= field_encode_u32(sb, element_type);
    return result;
}

int tree_decode_list(sbuff_t* sb, uint32_t* out_count, uint32_t* out_element_type) {
    uint32_t word;
    if (field_decode_prolog(sb, &word) != 0 || prolog_id(word) != ETP_NODE_LIST) {
        return -1;
    }
    uint32_t children = prolog_count(word);
    // A list with no children lacks even its element type. Reporting 0 and failing also keeps
    // children - 1 from wrapping to 0xFFFFFFFF.
    if (children == 0) {
        *out_count = 0;
        return -1;
    }
    *out_count = children - 1;
    return field_decode_u32(sb, out_element_type);
}

int tree_encode_xds_row(sbuff_t* sb, uint32_t column_count) {
    // A row announces one child per column with no extra child, so here column_count may equal
    // ETP_PROLOG_MAX_CHILDREN, unlike a list count.
    if (column_count > ETP_PROLOG_MAX_CHILDREN) {
        return -1;
    }
    return field_encode_prolog(sb, prolog_word(ETP_NODE_XDS_ROW, column_count));
}

int tree_decode_xds_row(sbuff_t* sb, uint32_t* out_column_count) {
    uint32_t word;
    if (field_decode_prolog(sb, &word) != 0 || prolog_id(word) != ETP_NODE_XDS_ROW) {
        return -1;
    }
    *out_column_count = prolog_count(word);
    return 0;
}

int tree_encode_xds_column(sbuff_t* sb, uint32_t column_id) {
    int result = field_encode_prolog(sb, WORD_XDS_COLUMN);
    result |= field_encode_u32(sb, column_id);
    return result;
}

int tree_decode_xds_column(sbuff_t* sb, uint32_t* out_column_id) {
    if (decode_exact_prolog(sb, WORD_XDS_COLUMN) != 0) {
        return -1;
    }
    return field_decode_u32(sb, out_column_id);
}

int tree_encode_xds_stcol(sbuff_t* sb, const etp_xds_stcol_t* stcol) {
    int result = field_encode_prolog(sb, WORD_XDS_STCOL);
    result |= field_encode_u32(sb, stcol->column_id);
    result |= field_encode_string(sb, stcol->name);
    result |= field_encode_string(sb, stcol->description);
    result |= field_encode_u32(sb, stcol->value_1);
    result |= field_encode_u32(sb, stcol->value_2);
    return result;
}

int tree_decode_xds_stcol(sbuff_t* sb, etp_xds_stcol_t* out) {
    if (decode_exact_prolog(sb, WORD_XDS_STCOL) != 0) {
        return -1;
    }
    // Every child read is attempted even after one fails, so on -1 the output can be partly filled
    // from bytes after the failing field.
    int result = field_decode_u32(sb, &out->column_id);
    result |= field_decode_string(sb, &out->name);
    result |= field_decode_string(sb, &out->description);
    result |= field_decode_u32(sb, &out->value_1);
    result |= field_decode_u32(sb, &out->value_2);
    return result;
}

int tree_encode_xds_sttype(sbuff_t* sb, const etp_xds_sttype_t* sttype) {
    int result = field_encode_prolog(sb, WORD_XDS_STTYPE);
    result |= field_encode_u32(sb, sttype->stream_id);
    result |= field_encode_string(sb, sttype->name);
    result |= field_encode_string(sb, sttype->description);
    result |= field_encode_u32(sb, sttype->value_1);
    return result;
}

int tree_decode_xds_sttype(sbuff_t* sb, etp_xds_sttype_t* out) {
    if (decode_exact_prolog(sb, WORD_XDS_STTYPE) != 0) {
        return -1;
    }
    int result = field_decode_u32(sb, &out->stream_id);
    result |= field_decode_string(sb, &out->name);
    result |= field_decode_string(sb, &out->description);
    result |= field_decode_u32(sb, &out->value_1);
    return result;
}

int tree_encode_confkey(sbuff_t* sb, const etp_confkey_t* key) {
    // The prolog announces 4 children for a key without a value and 5 when a value follows, and it
    // is written before the kind is checked.
    int result = field_encode_prolog(sb, prolog_word(ETP_NODE_CONFKEY, key->kind == ETP_CONFKEY_NONE ? 4 : 5));
    result |= field_encode_string(sb, key->name);
    result |= field_encode_u32(sb, key->value_1);
    result |= field_encode_u32(sb, key->value_2);
    result |= field_encode_u32(sb, key->value_3);
    switch (key->kind) {
    case ETP_CONFKEY_NONE:
        break;
    case ETP_CONFKEY_U32:
        result |= field_encode_u32(sb, key->value.u32);
        break;
    case ETP_CONFKEY_S32:
        result |= field_encode_s32(sb, key->value.s32);
        break;
    case ETP_CONFKEY_FIXED22X42:
        result |= field_encode_fixed22x42(sb, key->value.f22x42);
        break;
    case ETP_CONFKEY_STRING:
        result |= field_encode_string(sb, key->value.string);
        break;
    // An unknown kind fails only after the prolog and the four head fields were written. By then
    // the cursor has advanced, and the prolog announces a fifth child that is never written.
    default:
        result = -1;
        break;
    }
    return result;
}

int tree_decode_confkey(sbuff_t* sb, etp_confkey_t* out) {
    uint32_t word;
    // The kind is set first, so on any failure, or when no value child follows, the union is not
    // claimed to hold a value.
    out->kind = ETP_CONFKEY_NONE;
    if (decode_key_head(sb, &word, &out->name, &out->value_1, &out->value_2, &out->value_3) != 0) {
        return -1;
    }
    uint32_t count = prolog_count(word);
    // A count of four or fewer means there is no value child, and the key is complete once its
    // head has been read.
    if (count <= 4) {
        return 0;
    }
    etp_field_info_t info;
    if (field_peek_next(sb, &info) != 0) {
        return -1;
    }
    // Only the first value child is read; further children stay unread.
    switch (info.type) {
    case ETP_FIELD_U32:
        if (field_decode_u32(sb, &out->value.u32) != 0) {
            return -1;
        }
        // The kind is set only after the value read succeeds, so a failed read leaves it NONE.
        out->kind = ETP_CONFKEY_U32;
        return 0;
    case ETP_FIELD_S32:
        if (field_decode_s32(sb, &out->value.s32) != 0) {
            return -1;
        }
        out->kind = ETP_CONFKEY_S32;
        return 0;
    case ETP_FIELD_FIXED22X42:
        if (field_decode_fixed22x42(sb, &out->value.f22x42) != 0) {
            return -1;
        }
        out->kind = ETP_CONFKEY_FIXED22X42;
        return 0;
    case ETP_FIELD_STRING:
        if (field_decode_string(sb, &out->value.string) != 0) {
            return -1;
        }
        out->kind = ETP_CONFKEY_STRING;
        return 0;
    case ETP_FIELD_PROLOG:
        // A nested key in place of a value makes every remaining child a key. All count - 4 of
        // them are consumed and none is kept, so kind stays NONE. A non-key among them fails in
        // decode_key_head.
        if (info.id != ETP_NODE_CONFKEY) {
            return -1;
        }
        for (uint32_t i = 4; i < count; ++i) {
            // Each pass consumes one nested key with all its own children, at depth 2 since these
            // keys sit one level below this one.
            if (consume_key_at(sb, 2) != 0) {
                return -1;
            }
        }
        return 0;
    default:
        return -1;
    }
}

// Starting at depth 1 lets through a top-level key and ETP_CONFKEY_MAX_DEPTH - 1 levels of nesting
// below it.
int consume_config_key(sbuff_t* sb) { return consume_key_at(sb, 1); }

int tree_encode_point2d(sbuff_t* sb, const etp_point2d_t* point) {
    int result = field_encode_prolog(sb, WORD_POINT2D);
    result |= field_encode_fixed22x42(sb, point->x);
    result |= field_encode_fixed22x42(sb, point->y);
    return result;
}

int tree_decode_point2d(sbuff_t* sb, etp_point2d_t* out) {
    if (decode_exact_prolog(sb, WORD_POINT2D) != 0) {
        return -1;
    }
    int result = field_decode_fixed22x42(sb, &out->x);
    result |= field_decode_fixed22x42(sb, &out->y);
    return result;
}

int tree_encode_point3d(sbuff_t* sb, const etp_point3d_t* point) {
    int result = field_encode_prolog(sb, WORD_POINT3D);
    result |= field_encode_fixed22x42(sb, point->x);
    result |= field_encode_fixed22x42(sb, point->y);
    result |= field_encode_fixed22x42(sb, point->z);
    return result;
}

int tree_decode_point3d(sbuff_t* sb, etp_point3d_t* out) {
    if (decode_exact_prolog(sb, WORD_POINT3D) != 0) {
        return -1;
    }
    int result = field_decode_fixed22x42(sb, &out->x);
    result |= field_decode_fixed22x42(sb, &out->y);
    result |= field_decode_fixed22x42(sb, &out->z);
    return result;
}

int tree_encode_point2d_f(sbuff_t* sb, const etp_point2d_f_t* point) {
    int result = field_encode_prolog(sb, WORD_POINT2D_F);
    result |= field_encode_fixed16x16(sb, point->x);
    result |= field_encode_fixed16x16(sb, point->y);
    return result;
}

int tree_decode_point2d_f(sbuff_t* sb, etp_point2d_f_t* out) {
    if (decode_exact_prolog(sb, WORD_POINT2D_F) != 0) {
        return -1;
    }
    int result = field_decode_fixed16x16(sb, &out->x);
    result |= field_decode_fixed16x16(sb, &out->y);
    return result;
}

int tree_encode_point3d_f(sbuff_t* sb, const etp_point3d_f_t* point) {
    int result = field_encode_prolog(sb, WORD_POINT3D_F);
    result |= field_encode_fixed16x16(sb, point->x);
    result |= field_encode_fixed16x16(sb, point->y);
    result |= field_encode_fixed16x16(sb, point->z);
    return result;
}

int tree_decode_point3d_f(sbuff_t* sb, etp_point3d_f_t* out) {
    if (decode_exact_prolog(sb, WORD_POINT3D_F) != 0) {
        return -1;
    }
    int result = field_decode_fixed16x16(sb, &out->x);
    result |= field_decode_fixed16x16(sb, &out->y);
    result |= field_decode_fixed16x16(sb, &out->z);
    return result;
}

int tree_encode_extension(sbuff_t* sb, const etp_extension_t* extension) {
    int result = field_encode_prolog(sb, WORD_EXTENSION);
    result |= field_encode_u32(sb, extension->value_1);
    result |= field_encode_u32(sb, extension->value_2);
    result |= field_encode_string(sb, extension->name);
    result |= field_encode_u32(sb, extension->value_3);
    return result;
}

int tree_decode_extension(sbuff_t* sb, etp_extension_t* out) {
    if (decode_exact_prolog(sb, WORD_EXTENSION) != 0) {
        return -1;
    }
    int result = field_decode_u32(sb, &out->value_1);
    result |= field_decode_u32(sb, &out->value_2);
    result |= field_decode_string(sb, &out->name);
    result |= field_decode_u32(sb, &out->value_3);
    return result;
}

int tree_encode_keyvaluepair(sbuff_t* sb, const etp_keyvaluepair_t* pair) {
    int result = field_encode_prolog(sb, WORD_KEYVALUEPAIR);
    result |= field_encode_u32(sb, pair->key);
    result |= field_encode_string(sb, pair->value);
    return result;
}

int tree_decode_keyvaluepair(sbuff_t* sb, etp_keyvaluepair_t* out) {
    if (decode_exact_prolog(sb, WORD_KEYVALUEPAIR) != 0) {
        return -1;
    }
    int result = field_decode_u32(sb, &out->key);
    result |= field_decode_string(sb, &out->value);
    return result;
}

int tree_encode_u32_pair(sbuff_t* sb, const etp_u32_pair_t* pair) {
    int result = field_encode_prolog(sb, WORD_U32_PAIR);
    result |= field_encode_u32(sb, pair->first);
    result |= field_encode_u32(sb, pair->second);
    return result;
}

int tree_decode_u32_pair(sbuff_t* sb, etp_u32_pair_t* out) {
    if (decode_exact_prolog(sb, WORD_U32_PAIR) != 0) {
        return -1;
    }
    int result = field_decode_u32(sb, &out->first);
    result |= field_decode_u32(sb, &out->second);
    return result;
}

int tree_encode_led_conf(sbuff_t* sb, const etp_led_conf_t* led) {
    int result = field_encode_prolog(sb, WORD_LED_CONF);
    result |= field_encode_u32(sb, led->value_1);
    result |= field_encode_u32(sb, led->value_2);
    result |= field_encode_u32(sb, led->value_3);
    result |= field_encode_fixed16x16(sb, led->value_4);
    return result;
}

int tree_decode_led_conf(sbuff_t* sb, etp_led_conf_t* out) {
    if (decode_exact_prolog(sb, WORD_LED_CONF) != 0) {
        return -1;
    }
    int result = field_decode_u32(sb, &out->value_1);
    result |= field_decode_u32(sb, &out->value_2);
    result |= field_decode_u32(sb, &out->value_3);
    result |= field_decode_fixed16x16(sb, &out->value_4);
    return result;
}

int tree_encode_region_group_conf(sbuff_t* sb, const etp_region_group_conf_t* group) {
    int result = field_encode_prolog(sb, WORD_REGION_GROUP_CONF);
    result |= field_encode_u32(sb, group->value_1);
    // value_1 comes first, then every float, then every u32. The decoder walks the same arrays in
    // the same order, so the two must change together.
    for (float value : group->float_values) {
        result |= field_encode_fixed16x16(sb, value);
    }
    for (uint32_t value : group->u32_values) {
        result |= field_encode_u32(sb, value);
    }
    return result;
}

int tree_decode_region_group_conf(sbuff_t* sb, etp_region_group_conf_t* out) {
    if (decode_exact_prolog(sb, WORD_REGION_GROUP_CONF) != 0) {
        return -1;
    }
    int result = field_decode_u32(sb, &out->value_1);
    for (float& value : out->float_values) {
        result |= field_decode_fixed16x16(sb, &value);
    }
    for (uint32_t& value : out->u32_values) {
        result |= field_decode_u32(sb, &value);
    }
    return result;
}

int tree_encode_camera_mapping(sbuff_t* sb, const etp_camera_mapping_t* mapping) {
    // The record holds at most 64 vector elements; a larger count would read
    // past it.
    if (mapping->vector_count > ETP_CAMERA_MAPPING_VECTOR_CAPACITY) {
        return -1;
    }
    // The vector count is checked before anything is written, so a refused mapping leaves the
    // cursor untouched.
    int result = field_encode_prolog(sb, WORD_CAMERA_MAPPING);
    result |= field_encode_s32(sb, mapping->value_1);
    result |= field_encode_fixed16x16(sb, mapping->value_2);
    result |= field_encode_fixed16x16(sb, mapping->value_3);
    // The nested point carries its own prolog, which tree_decode_point3d checks when the mapping
    // is read back.
    result |= tree_encode_point3d(sb, &mapping->point_1);
    // The values array goes out as one fixed22x42 field per element, in array order, before
    // value_4.
    for (double value : mapping->values) {
        result |= field_encode_fixed22x42(sb, value);
    }
    result |= field_encode_s32(sb, mapping->value_4);
    result |= field_encode_s32(sb, mapping->value_5);
    result |= field_encode_s32(sb, mapping->value_6);
    result |= field_encode_fixed22x42_vector(sb, mapping->vector, mapping->vector_count);
    result |= tree_encode_point3d(sb, &mapping->point_2);
    result |= tree_encode_point3d(sb, &mapping->point_3);
    result |= field_encode_fixed22x42(sb, mapping->value_7);
    return result;
}

int tree_decode_camera_mapping(sbuff_t* sb, etp_camera_mapping_t* out) {
    if (decode_exact_prolog(sb, WORD_CAMERA_MAPPING) != 0) {
        return -1;
    }
    int result = field_decode_s32(sb, &out->value_1);
    result |= field_decode_fixed16x16(sb, &out->value_2);
    result |= field_decode_fixed16x16(sb, &out->value_3);
    result |= tree_decode_point3d(sb, &out->point_1);
    for (double& value : out->values) {
        result |= field_decode_fixed22x42(sb, &value);
    }
    result |= field_decode_s32(sb, &out->value_4);
    result |= field_decode_s32(sb, &out->value_5);
    result |= field_decode_s32(sb, &out->value_6);
    // The decoder is given the record's capacity for the vector it fills into out->vector.
    result |= field_decode_fixed22x42_vector(sb, out->vector, &out->vector_count, ETP_CAMERA_MAPPING_VECTOR_CAPACITY);
    result |= tree_decode_point3d(sb, &out->point_2);
    result |= tree_decode_point3d(sb, &out->point_3);
    result |= field_decode_fixed22x42(sb, &out->value_7);
    return result;
}

int tree_encode_calib_stim_point(sbuff_t* sb, const etp_calib_stim_point_t* point) {
    int result = field_encode_prolog(sb, WORD_CALIB_STIM_POINT);
    result |= tree_encode_point3d_f(sb, &point->position);
    result |= field_encode_s32(sb, point->value_1);
    result |= field_encode_fixed16x16(sb, point->value_2);
    result |= field_encode_fixed16x16(sb, point->value_3);
    result |= field_encode_s32(sb, point->value_4);
    result |= field_encode_fixed16x16(sb, point->value_5);
    result |= field_encode_fixed16x16(sb, point->value_6);
    return result;
}

int tree_decode_calib_stim_point(sbuff_t* sb, etp_calib_stim_point_t* out) {
    if (decode_exact_prolog(sb, WORD_CALIB_STIM_POINT) != 0) {
        return -1;
    }
    // A calibration point starts with a nested float 3-D point, whose prolog must match
    // WORD_POINT3D_F before its coordinates are read.
    int result = tree_decode_point3d_f(sb, &out->position);
    result |= field_decode_s32(sb, &out->value_1);
    result |= field_decode_fixed16x16(sb, &out->value_2);
    result |= field_decode_fixed16x16(sb, &out->value_3);
    result |= field_decode_s32(sb, &out->value_4);
    result |= field_decode_fixed16x16(sb, &out->value_5);
    result |= field_decode_fixed16x16(sb, &out->value_6);
    return result;
}

int tree_encode_log_entry(sbuff_t* sb, const etp_log_entry_t* entry) {
    int result = field_encode_prolog(sb, WORD_LOG_ENTRY);
    result |= field_encode_s64(sb, entry->time);
    result |= field_encode_string(sb, entry->text);
    return result;
}

int tree_decode_log_entry(sbuff_t* sb, etp_log_entry_t* out) {
    if (decode_exact_prolog(sb, WORD_LOG_ENTRY) != 0) {
        return -1;
    }
    // The time is the signed 64-bit field that tree_encode_log_entry writes, read back at the same
    // width.
    int result = field_decode_s64(sb, &out->time);
    result |= field_decode_string(sb, &out->text);
    return result;
}

int tree_skip_next(sbuff_t* sb) {
    // A counter of items still to skip replaces recursion: device bytes can
    // nest prologs hundreds of thousands deep. Each prolog adds at most 4095
    // items and costs 9 bytes, so 64 bits cannot overflow.
    uint64_t pending = 1;
    while (pending > 0) {
        // Each pass consumes one item: a type byte and a 32-bit length, followed either by the
        // prolog word or by length bytes of content.
        --pending;
        uint8_t type;
        uint32_t length;
        if (sbuff_read_u8(sb, &type) != 0 || sbuff_read_u32(sb, &length) != 0) {
            return -1;
        }
        if (type == ETP_FIELD_PROLOG) {
            uint32_t word;
            if (sbuff_read_u32(sb, &word) != 0) {
                return -1;
            }
            // A prolog's children follow it directly, so they are added to the counter instead of
            // being handled by a recursive call. A prolog announcing 3 leaves 3 more items to
            // consume, and each of those may add its own.
            pending += prolog_count(word);
        } else if (sbuff_skip(sb, length) != 0) {
            return -1;
        }
    }
    // The loop ends once every announced item has been consumed; skipping a plain u32 field takes
    // one pass and returns.
    return 0;
}
