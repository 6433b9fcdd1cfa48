// Decoding of response, notification and stream-row values into value slots:
// scalars in the slot, arrays and lists as records in the arena behind the
// slots, texts and blobs as pointers into the received payload.
#include "qtp_value_decoding.h"

#include <cstring>

#include "fields.h"
#include "qtp_request_builders.h"
#include "tree.h"

namespace {

// The value area is only bytes, so each write is copied in; offset plus sizeof(T) must stay within
// the 512-byte area.
template <typename T>
void put(qtp_value_t* slot, size_t offset, T value) {
    std::memcpy(slot->value + offset, &value, sizeof value);
}

// Arrays and lists keep their count at 0 and their records' address at 8.
void put_array(qtp_value_t* slot, uint32_t count, const void* records) {
    put<uint32_t>(slot, 0, count);
    put<const void*>(slot, 8, records);
}

// Device texts of any length go into fixed record fields: cut, always
// terminated. Decoded texts are terminated in place, so strnlen stays inside.
void copy_text(char* to, size_t size, const char* from) {
    // The copy is bounded by size - 1. For example, a 100-character text going into a 64-byte
    // field keeps 63 characters and puts the NUL at index 63. from must not be NULL.
    size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// The whole slot is zeroed, including the type tag, so a failed slot reads as QTP_VALUE_NONE with
// count 0. Arena bytes already taken for it are not given back.
qtp_decode_result_t failed(qtp_value_t* slot, qtp_decode_result_t result) {
    std::memset(slot, 0, sizeof *slot);
    return result;
}

void to_record(const etp_xds_sttype_t& node, qtp_stream_type_record_t* record) {
    // The wire stream id is mapped back to the builders' small type; an id without a type becomes
    // 0.
    record->stream_type = qtp_stream_type_from_stream_id(node.stream_id);
    record->value = node.value_1;
    copy_text(record->name, sizeof record->name, node.name);
    copy_text(record->description, sizeof record->description, node.description);
}

void to_record(const etp_xds_stcol_t& node, qtp_column_record_t* record) {
    record->column_id = node.column_id;
    record->value_1 = node.value_1;
    record->value_2 = node.value_2;
    copy_text(record->name, sizeof record->name, node.name);
    copy_text(record->description, sizeof record->description, node.description);
}

void to_record(const etp_extension_t& node, qtp_extension_record_t* record) {
    record->value_1 = node.value_1;
    record->value_2 = node.value_2;
    copy_text(record->name, sizeof record->name, node.name);
    record->value_3 = node.value_3;
}

void to_record(const etp_keyvaluepair_t& node, qtp_key_value_record_t* record) {
    record->key = node.key;
    copy_text(record->text, sizeof record->text, node.value);
}

// Pairs are kept as the node type itself, so the record is a plain copy.
void to_record(const etp_u32_pair_t& node, etp_u32_pair_t* record) { *record = node; }

void to_record(const etp_led_conf_t& node, qtp_led_record_t* record) {
    *record = qtp_led_record_t{node.value_1, node.value_2, node.value_3, node.value_4};
}

// The record's fields follow the node's order: value_1, its two floats, then its six u32 values.
void to_record(const etp_region_group_conf_t& node, qtp_region_group_record_t* record) {
    *record = qtp_region_group_record_t{node.value_1,       node.float_values[0], node.float_values[1],
                                        node.u32_values[0], node.u32_values[1],   node.u32_values[2],
                                        node.u32_values[3], node.u32_values[4],   node.u32_values[5]};
}

// A list header and its items. The count is stored before the items are read
// and all their records are taken at once, so a count the arena cannot hold
// is refused before any item is decoded.
template <typename Node, typename Record, int (*decode)(sbuff_t*, Node*)>
qtp_decode_result_t decode_list(sbuff_t* payload, qtp_value_t* slot, qtp_arena_t* arena) {
    // For example, five columns take 5 * 140 = 700 bytes in one block. sizeof gives size_t, so the
    // product does not wrap for a 32-bit count.
    uint32_t count;
    uint32_t element_type;
    if (tree_decode_list(payload, &count, &element_type) != 0) {
        return QTP_DECODE_FORMAT;
    }
    put<uint32_t>(slot, 0, count);
    // The block comes back zeroed, so if item k fails, records k and later stay zero; the slot
    // itself is then wiped by the caller.
    auto* records = static_cast<Record*>(qtp_arena_take(arena, sizeof(Record) * count, alignof(Record)));
    if (records == nullptr) {
        return QTP_DECODE_ARENA_TOO_SMALL;
    }
    put_array(slot, count, records);
    for (uint32_t i = 0; i < count; ++i) {
        Node node{};
        if (decode(payload, &node) != 0) {
            return QTP_DECODE_FORMAT;
        }
        to_record(node, &records[i]);
    }
    return QTP_DECODE_OK;
}

// Key-value nodes without a list header, up to the end of the payload; the
// first node that does not decode ends the list.
qtp_decode_result_t decode_key_values(sbuff_t* payload, qtp_value_t* slot, qtp_arena_t* arena) {
    // A zero-byte take only finds the aligned address where the records will start. Each later
    // take adds one 124-byte record; since 124 is a multiple of the record's alignment, the
    // records stay contiguous, provided nothing else takes from the arena during the loop.
    void* first = qtp_arena_take(arena, 0, alignof(qtp_key_value_record_t));
    if (first == nullptr) {
        return QTP_DECODE_ARENA_TOO_SMALL;
    }
    uint32_t count = 0;
    put_array(slot, count, first);
    // The count in the slot is raised after each record is written, so it always matches the
    // records that are present.
    while (payload->available > 0) {
        etp_keyvaluepair_t node{};
        if (tree_decode_keyvaluepair(payload, &node) != 0) {
            // An undecodable node ends the list and does not fail it: the result is still OK with
            // the records found so far.
            break;
        }
        auto* record = static_cast<qtp_key_value_record_t*>(
            qtp_arena_take(arena, sizeof(qtp_key_value_record_t), alignof(qtp_key_value_record_t)));
        if (record == nullptr) {
            return QTP_DECODE_ARENA_TOO_SMALL;
        }
        to_record(node, record);
        put<uint32_t>(slot, 0, ++count);
    }
    return QTP_DECODE_OK;
}

// Fixed-capacity vectors are decoded on the stack first: only then is their
// count known, and only that many elements are taken from the arena.
template <typename T, size_t capacity, int (*decode)(sbuff_t*, T*, uint32_t*, uint32_t)>
qtp_decode_result_t decode_vector(sbuff_t* payload, qtp_value_t* slot, qtp_arena_t* arena) {
    // The decoder is given the capacity; per the header, a longer fixed16x16 vector keeps its
    // first ten values and a longer string vector fails. For example, three floats then take 12
    // bytes from the arena. A count of 0 takes nothing and leaves count 0 with a valid pointer.
    T values[capacity];
    uint32_t count = 0;
    if (decode(payload, values, &count, capacity) != 0) {
        return QTP_DECODE_FORMAT;
    }
    auto* records = static_cast<T*>(qtp_arena_take(arena, sizeof(T) * count, alignof(T)));
    if (records == nullptr) {
        return QTP_DECODE_ARENA_TOO_SMALL;
    }
    // For string vectors only the pointers are copied; the texts stay in the payload.
    std::memcpy(records, values, sizeof(T) * count);
    put_array(slot, count, records);
    return QTP_DECODE_OK;
}

qtp_decode_result_t decode_config_key(sbuff_t* payload, qtp_value_t* slot) {
    etp_confkey_t key{};
    if (tree_decode_confkey(payload, &key) != 0) {
        return QTP_DECODE_FORMAT;
    }
    // Unlike QTP_VALUE_STRING, a string key is copied into the value area itself: at most 511
    // characters and a NUL, not a pointer.
    switch (key.kind) {
    case ETP_CONFKEY_U32:
        put(slot, 0, key.value.u32);
        return QTP_DECODE_OK;
    case ETP_CONFKEY_S32:
        put(slot, 0, key.value.s32);
        return QTP_DECODE_OK;
    case ETP_CONFKEY_FIXED22X42:
        put(slot, 0, key.value.f22x42);
        return QTP_DECODE_OK;
    case ETP_CONFKEY_STRING:
        copy_text(reinterpret_cast<char*>(slot->value), QTP_VALUE_AREA_SIZE, key.value.string);
        return QTP_DECODE_OK;
    default:
        // No value, or nested keys, which are consumed and not kept.
        return QTP_DECODE_FORMAT;
    }
}

template <typename T, int (*decode)(sbuff_t*, T*)>
qtp_decode_result_t decode_scalar(sbuff_t* payload, qtp_value_t* slot) {
    // value is read only after the decoder reports success.
    T value;
    if (decode(payload, &value) != 0) {
        return QTP_DECODE_FORMAT;
    }
    put(slot, 0, value);
    return QTP_DECODE_OK;
}

template <typename Point, int (*decode)(sbuff_t*, Point*)>
qtp_decode_result_t decode_point3d(sbuff_t* payload, qtp_value_t* slot) {
    Point point{};
    if (decode(payload, &point) != 0) {
        return QTP_DECODE_FORMAT;
    }
    // The coordinates are narrowed to float and stored as x, y and z at offsets 0, 4 and 8,
    // whatever the node's coordinate type.
    put(slot, 0, static_cast<float>(point.x));
    put(slot, 4, static_cast<float>(point.y));
    put(slot, 8, static_cast<float>(point.z));
    return QTP_DECODE_OK;
}

qtp_decode_result_t decode_point2d(sbuff_t* payload, qtp_value_t* slot) {
    etp_point2d_t point{};
    if (tree_decode_point2d(payload, &point) != 0) {
        return QTP_DECODE_FORMAT;
    }
    put(slot, 0, static_cast<float>(point.x));
    put(slot, 4, static_cast<float>(point.y));
    return QTP_DECODE_OK;
}

qtp_decode_result_t decode_string(sbuff_t* payload, qtp_value_t* slot) {
    const char* text;
    if (field_decode_string(payload, &text) != 0) {
        return QTP_DECODE_FORMAT;
    }
    // Only the pointer is stored; the text stays in the payload and lives as long as the payload.
    put(slot, 0, text);
    return QTP_DECODE_OK;
}

qtp_decode_result_t decode_blob(sbuff_t* payload, qtp_value_t* slot) {
    const uint8_t* data;
    uint32_t length;
    if (field_decode_blob(payload, &data, &length) != 0) {
        return QTP_DECODE_FORMAT;
    }
    // The blob length is stored as 64 bits at offset 0, unlike the 32-bit count of the lists, and
    // the data pointer at offset 8.
    put<uint64_t>(slot, 0, length);
    put(slot, 8, data);
    return QTP_DECODE_OK;
}

qtp_decode_result_t decode_u32_pair(sbuff_t* payload, qtp_value_t* slot) {
    etp_u32_pair_t pair;
    if (tree_decode_u32_pair(payload, &pair) != 0) {
        return QTP_DECODE_FORMAT;
    }
    // first goes at offset 0 and second at offset 4, in the node's order.
    put(slot, 0, pair.first);
    put(slot, 4, pair.second);
    return QTP_DECODE_OK;
}

// Types 9 and 26 are decoded only through qtp_decode_column, which handles them without this
// switch.
qtp_decode_result_t decode_by_type(sbuff_t* payload, uint32_t type, qtp_value_t* slot, qtp_arena_t* arena) {
    switch (type) {
    case QTP_VALUE_U32:
        return decode_scalar<uint32_t, field_decode_u32>(payload, slot);
    case QTP_VALUE_S32:
        return decode_scalar<int32_t, field_decode_s32>(payload, slot);
    case QTP_VALUE_U64:
        return decode_scalar<uint64_t, field_decode_u64>(payload, slot);
    case QTP_VALUE_S64:
        return decode_scalar<int64_t, field_decode_s64>(payload, slot);
    case QTP_VALUE_FIXED16X16:
        return decode_scalar<float, field_decode_fixed16x16>(payload, slot);
    case QTP_VALUE_FIXED16X16_ARRAY:
        return decode_vector<float, QTP_VALUE_FIXED16X16_ARRAY_CAPACITY, field_decode_fixed16x16_vector>(
            payload, slot, arena);
    case QTP_VALUE_STRING:
        return decode_string(payload, slot);
    case QTP_VALUE_STRING_ARRAY:
        return decode_vector<const char*, QTP_VALUE_STRING_ARRAY_CAPACITY, field_decode_string_vector>(
            payload, slot, arena);
    case QTP_VALUE_POINT3D:
        return decode_point3d<etp_point3d_t, tree_decode_point3d>(payload, slot);
    case QTP_VALUE_BLOB:
        return decode_blob(payload, slot);
    case QTP_VALUE_STREAM_TYPE_LIST:
        return decode_list<etp_xds_sttype_t, qtp_stream_type_record_t, tree_decode_xds_sttype>(payload, slot,
                                                                                              arena);
    case QTP_VALUE_COLUMN_LIST:
        return decode_list<etp_xds_stcol_t, qtp_column_record_t, tree_decode_xds_stcol>(payload, slot, arena);
    case QTP_VALUE_CONFIG_KEY:
        return decode_config_key(payload, slot);
    case QTP_VALUE_EXTENSION_LIST:
        return decode_list<etp_extension_t, qtp_extension_record_t, tree_decode_extension>(payload, slot, arena);
    case QTP_VALUE_KEY_VALUES:
        return decode_key_values(payload, slot, arena);
    case QTP_VALUE_KEY_VALUE_LIST:
        return decode_list<etp_keyvaluepair_t, qtp_key_value_record_t, tree_decode_keyvaluepair>(payload, slot,
                                                                                                 arena);
    case QTP_VALUE_U32_PAIR:
        return decode_u32_pair(payload, slot);
    case QTP_VALUE_U32_PAIR_LIST:
        return decode_list<etp_u32_pair_t, etp_u32_pair_t, tree_decode_u32_pair>(payload, slot, arena);
    case QTP_VALUE_LED_CONFIG_LIST:
        return decode_list<etp_led_conf_t, qtp_led_record_t, tree_decode_led_conf>(payload, slot, arena);
    default:
        // 0, 9, 11, 12, 16, 17, 19 and above 25: nothing in a response
        // decodes as these.
        return QTP_DECODE_FORMAT;
    }
}

}  // namespace

void* qtp_arena_take(qtp_arena_t* arena, size_t bytes, size_t align) {
    // The used mark is rounded up to the alignment by division, so align must be non-zero but need
    // not be a power of two. For example, used 10 with align 8 gives 16. Testing at > size first
    // keeps size - at from wrapping, and comparing bytes against the remainder avoids overflow in
    // at + bytes.
    size_t at = (arena->used + align - 1) / align * align;
    if (at > arena->size || bytes > arena->size - at) {
        return nullptr;
    }
    // On failure used is left unchanged; on success the taken bytes are zeroed.
    arena->used = at + bytes;
    void* taken = arena->base + at;
    std::memset(taken, 0, bytes);
    return taken;
}

uint32_t qtp_stream_type_from_stream_id(uint32_t stream_id) {
    // The builders' map read backwards, so the two directions cannot drift.
    for (uint32_t stream_type = 1; stream_type <= QTP_STREAM_TYPE_COUNT; ++stream_type) {
        // Each lookup makes up to QTP_STREAM_TYPE_COUNT calls, and the first type whose id matches
        // wins.
        if (qtp_stream_id_from_stream_type(stream_type) == stream_id) {
            return stream_type;
        }
    }
    return 0;
}

qtp_decode_result_t qtp_decode_value(sbuff_t* payload, uint32_t type, qtp_value_t* slot, qtp_arena_t* arena) {
    // The tag is set before decoding so a successful slot is typed; failed() then clears it on any
    // error.
    slot->type = type;
    qtp_decode_result_t result = decode_by_type(payload, type, slot, arena);
    return result == QTP_DECODE_OK ? result : failed(slot, result);
}

qtp_decode_result_t qtp_decode_column(sbuff_t* payload, qtp_column_form_t form, qtp_value_t* slot,
                                      qtp_arena_t* arena) {
    qtp_decode_result_t result;
    // Forms that have a value type in decode_by_type go through qtp_decode_value; the rest set
    // their own tag. This is because decode_by_type has no case for 2-D points or region groups,
    // and float points must report as ordinary 3-D points.
    switch (form) {
    case QTP_COLUMN_S64:
        return qtp_decode_value(payload, QTP_VALUE_S64, slot, arena);
    case QTP_COLUMN_U32:
        return qtp_decode_value(payload, QTP_VALUE_U32, slot, arena);
    case QTP_COLUMN_S32:
        return qtp_decode_value(payload, QTP_VALUE_S32, slot, arena);
    case QTP_COLUMN_FLOAT:
        return qtp_decode_value(payload, QTP_VALUE_FIXED16X16, slot, arena);
    case QTP_COLUMN_POINT3D:
        return qtp_decode_value(payload, QTP_VALUE_POINT3D, slot, arena);
    case QTP_COLUMN_BLOB:
        return qtp_decode_value(payload, QTP_VALUE_BLOB, slot, arena);
    case QTP_COLUMN_LEDS:
        return qtp_decode_value(payload, QTP_VALUE_LED_CONFIG_LIST, slot, arena);
    case QTP_COLUMN_POINT3D_F:
        // The float-coordinate point is tagged POINT3D, so readers take the same three floats at
        // offsets 0, 4 and 8.
        slot->type = QTP_VALUE_POINT3D;
        result = decode_point3d<etp_point3d_f_t, tree_decode_point3d_f>(payload, slot);
        break;
    case QTP_COLUMN_POINT2D:
        slot->type = QTP_VALUE_POINT2D;
        result = decode_point2d(payload, slot);
        break;
    case QTP_COLUMN_REGION_GROUPS:
        slot->type = QTP_VALUE_REGION_GROUP_LIST;
        result = decode_list<etp_region_group_conf_t, qtp_region_group_record_t, tree_decode_region_group_conf>(
            payload, slot, arena);
        break;
    case QTP_COLUMN_SKIPPED_READS_1:
        // The node is consumed unread and the slot always reports S32 value 1; if the skip fails,
        // the slot is wiped by failed().
        result = tree_skip_next(payload) == 0 ? QTP_DECODE_OK : QTP_DECODE_FORMAT;
        slot->type = QTP_VALUE_S32;
        put<int32_t>(slot, 0, 1);
        break;
    default:
        slot->type = QTP_VALUE_NONE;
        // Unknown forms still consume one node, so the columns after them stay aligned with the
        // row.
        result = tree_skip_next(payload) == 0 ? QTP_DECODE_OK : QTP_DECODE_FORMAT;
        break;
    }
    return result == QTP_DECODE_OK ? result : failed(slot, result);
}

qtp_decode_result_t qtp_decode_values(uint32_t op_code, sbuff_t* payload, qtp_arena_t* arena, int32_t* out_count,
                                      qtp_value_t** out_values) {
    qtp_response_definition_t definition;
    qtp_response_definition(op_code, &definition);
    *out_values = reinterpret_cast<qtp_value_t*>(arena->base);
    *out_count = static_cast<int32_t>(definition.count);
    if (definition.count == 0) {
        return QTP_DECODE_OK;
    }
    // All slots are taken before any records, so they sit together at the start and arrays follow
    // them. For example, op 1400 takes 8 * 520 = 4160 bytes first.
    auto* slots = static_cast<qtp_value_t*>(
        qtp_arena_take(arena, definition.count * sizeof(qtp_value_t), alignof(qtp_value_t)));
    if (slots == nullptr) {
        *out_count = 0;
        return QTP_DECODE_ARENA_TOO_SMALL;
    }
    for (uint32_t i = 0; i < definition.count; ++i) {
        // Slots after a failing one were zeroed when they were taken and are
        // not touched again.
        qtp_decode_result_t result = qtp_decode_value(payload, definition.value_types[i], &slots[i], arena);
        if (result != QTP_DECODE_OK) {
            // Decoding stops at the first failing value; the slots before it keep their decoded
            // contents.
            return result;
        }
    }
    return QTP_DECODE_OK;
}
