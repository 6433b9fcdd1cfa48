// The package parser: one input queue and one value arena in caller memory.
// Each parse completes at most one packet and decodes it in place; the
// previous packet's payload buffer is given back first.
#include "qtp_parser.h"

#include <array>
#include <cstdio>
#include <limits>
#include <cstring>
#include <new>

#include "qtp_value_decoding.h"

namespace {

// Device payloads may be large (calibration data, images); anything beyond
// this is skipped whole.
constexpr uint32_t kMaxPayload = 0x40000000;

struct protocol_error_row {
    uint32_t first;
    uint32_t last;
    uint32_t result;  // for `first`; the range counts up from it when `step`
    bool step;
};

constexpr protocol_error_row kProtocolErrors[] = {
    {0x20000402, 0x20000402, 7, false},  {0x2000040A, 0x2000040A, 8, false},
    {0x20000500, 0x20000500, 9, false},  {0x20000501, 0x20000501, 10, false},
    {0x20000407, 0x20000407, 11, false}, {0x20000502, 0x20000502, 11, false},
    {0x20000511, 0x20000514, 11, false}, {0x20000503, 0x20000509, 12, true},
    {0x20000510, 0x20000510, 19, false}, {0x20000515, 0x20000515, 20, false},
    {0x20000516, 0x20000516, 21, false},
};

struct notification_row {
    uint32_t op_code;
    uint32_t type;
    bool has_values;  // decoded by the op code's response definition
};

constexpr notification_row kNotifications[] = {
    {1040, 1, false},  {1050, 2, false},  {1240, 4, true},   {1250, 5, true},   {1260, 6, true},
    {1270, 7, true},   {1271, 8, false},  {1272, 9, false},  {1410, 10, false}, {1450, 11, true},
    {1640, 12, true},  {3020, 13, false}, {3030, 14, false}, {3110, 15, true},  {1680, 16, true},
    {3220, 17, true},  {3180, 18, true},  {3200, 19, true},  {3210, 20, true},  {3330, 21, true},
};

// Column ids from this on are not in any stream's table and are skipped.
constexpr uint32_t kColumnIdLimit = 64;
using column_forms = std::array<qtp_column_form_t, kColumnIdLimit>;

struct column_rule {
    qtp_column_form_t form;
    uint8_t ids[12];  // ends at the first 0
};

template <size_t N>
constexpr column_forms forms(const column_rule (&rules)[N]) {
    column_forms by_id{};
    for (const column_rule& rule : rules) {
        for (uint8_t id : rule.ids) {
            if (id != 0) {
                by_id[id] = rule.form;
            }
        }
    }
    return by_id;
}

struct stream_decoder {
    uint32_t stream_type;
    column_forms columns;
};

// Stream types 4 and 7 (stream ids 1283 and 1290) have no decoder.
constexpr stream_decoder kStreams[] = {
    {1, forms({{QTP_COLUMN_S64, {1}},
               {QTP_COLUMN_POINT3D, {2, 3, 4, 8, 9, 10, 23, 24}},
               {QTP_COLUMN_POINT2D, {5, 11, 28}},
               {QTP_COLUMN_FLOAT, {6, 12, 41, 43}},
               {QTP_COLUMN_U32, {7, 13, 14, 17, 20, 21, 22, 27, 42, 44}}})},
    {2, forms({{QTP_COLUMN_S64, {1}}, {QTP_COLUMN_U32, {2, 3, 4}}, {QTP_COLUMN_BLOB, {5}}})},
    {3, forms({{QTP_COLUMN_S64, {1}},
               {QTP_COLUMN_U32, {2, 3, 4}},
               {QTP_COLUMN_BLOB, {5}},
               {QTP_COLUMN_SKIPPED_READS_1, {6}}})},
    {5, forms({{QTP_COLUMN_S64, {1}}, {QTP_COLUMN_S32, {2}}})},
    {6, forms({{QTP_COLUMN_S64, {1}},
               {QTP_COLUMN_POINT3D_F, {2, 4, 8, 10, 18, 20}},
               {QTP_COLUMN_U32, {3, 5, 9, 11, 14, 15, 19, 21}},
               {QTP_COLUMN_FLOAT, {6, 7, 12, 13}},
               {QTP_COLUMN_POINT2D, {16, 17}}})},
    {8, forms({{QTP_COLUMN_BLOB, {1}}})},
    {9, forms({{QTP_COLUMN_S64, {1}}, {QTP_COLUMN_U32, {2, 3, 4, 5, 6}}, {QTP_COLUMN_BLOB, {7}}})},
    {10, forms({{QTP_COLUMN_S64, {1}}, {QTP_COLUMN_U32, {2, 3}}})},
    {11, forms({{QTP_COLUMN_S64, {1}},
                {QTP_COLUMN_U32, {2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13}},
                {QTP_COLUMN_REGION_GROUPS, {8}},
                {QTP_COLUMN_LEDS, {14}},
                {QTP_COLUMN_BLOB, {15}}})},
};

const column_forms* columns_of(uint32_t stream_type) {
    for (const stream_decoder& stream : kStreams) {
        if (stream.stream_type == stream_type) {
            return &stream.columns;
        }
    }
    return nullptr;
}

// The kind is the character in the low byte of the header's first word.
uint32_t package_kind(uint32_t kind_word) {
    switch (kind_word & 0xFFu) {
    case 'Q':
        return QTP_PACKAGE_KIND_REQUEST;
    case 'R':
        return QTP_PACKAGE_KIND_RESPONSE;
    case 'S':
        return QTP_PACKAGE_KIND_STREAM;
    case 'L':
        return QTP_PACKAGE_KIND_L;
    case 'C':
        return QTP_PACKAGE_KIND_C;
    case 'N':
        return QTP_PACKAGE_KIND_NOTIFICATION;
    default:
        return QTP_PACKAGE_KIND_OTHER;
    }
}

// The place text is fixed: log readers match device errors on it, whatever
// file and line the parser lives at.
void log_protocol_error(const qtp_parser_t* parser, uint32_t protocol_error) {
    if (parser->log == nullptr) {
        return;
    }
    char text[256];
    int n = std::snprintf(text, sizeof text, "%s(%i): error \"%s\" (%08x) in function \"%s\"", "qtp.cpp", 3438,
                          "QTP protocol error", protocol_error, "parse_message");
    if (n >= 1 && n < static_cast<int>(sizeof text)) {
        parser->log(parser->log_user_data, QTP_PARSER_LOG_ERROR, text);
    }
}

qtp_parser_result_t result_of(qtp_decode_result_t decoded) { return static_cast<qtp_parser_result_t>(decoded); }

qtp_parser_result_t parse_response(qtp_parser_t* parser, int32_t* out_count, qtp_value_t** out_values) {
    qtp_arena_t arena{parser->arena, parser->arena_size, 0};
    return result_of(
        qtp_decode_values(parser->queue.header.op_code, &parser->queue.payload, &arena, out_count, out_values));
}

qtp_parser_result_t parse_stream_row(qtp_parser_t* parser, qtp_package_t* package) {
    uint32_t stream_type = qtp_stream_type_from_stream_id(parser->queue.header.op_code);
    const column_forms* columns = columns_of(stream_type);
    if (columns == nullptr) {
        return QTP_PARSER_ERROR_FORMAT;
    }
    package->stream_type = stream_type;
    uint32_t column_count;
    if (etp_ipq_read_xds_row(&parser->queue, &column_count) != 0) {
        return QTP_PARSER_ERROR_FORMAT;
    }
    // Slot and column records are taken, and zeroed, before any column is
    // read: a row that cannot be held whole is refused at once, and a column
    // that fails leaves no stale value behind it.
    qtp_arena_t arena{parser->arena, parser->arena_size, 0};
    auto* row = static_cast<qtp_value_t*>(qtp_arena_take(
        &arena, sizeof(qtp_value_t) + size_t{column_count} * sizeof(qtp_row_column_t), alignof(qtp_value_t)));
    if (row == nullptr) {
        return QTP_PARSER_ERROR_ARENA_TOO_SMALL;
    }
    auto* record = reinterpret_cast<qtp_row_column_t*>(row + 1);
    package->value_count = 1;
    package->values = row;
    row->type = QTP_VALUE_STREAM_ROW;
    std::memcpy(row->value, &column_count, sizeof column_count);
    std::memcpy(row->value + 8, &record, sizeof record);

    for (uint32_t i = 0; i < column_count; ++i) {
        uint32_t column_id;
        if (etp_ipq_read_xds_column(&parser->queue, &column_id) != 0) {
            return QTP_PARSER_ERROR_FORMAT;
        }
        record[i].column_id = column_id;
        qtp_column_form_t form = column_id < kColumnIdLimit ? (*columns)[column_id] : QTP_COLUMN_SKIPPED;
        qtp_decode_result_t decoded = qtp_decode_column(&parser->queue.payload, form, &record[i].value, &arena);
        if (decoded != QTP_DECODE_OK) {
            return result_of(decoded);
        }
    }
    return QTP_PARSER_PACKAGE;
}

qtp_parser_result_t parse_notification(qtp_parser_t* parser, qtp_package_t* package) {
    uint32_t op_code = parser->queue.header.op_code;
    package->notification_type = 0;
    for (const notification_row& row : kNotifications) {
        if (row.op_code == op_code) {
            package->notification_type = row.type;
            if (row.has_values) {
                // A notification is delivered whatever its values gave: the
                // slots from a failing one on read as type 0.
                parse_response(parser, &package->value_count, &package->values);
            }
            break;
        }
    }
    return QTP_PARSER_PACKAGE;
}

}  // namespace

qtp_parser_result_t qtp_parser_error_from_protocol_error(uint32_t protocol_error) {
    if (protocol_error == 0) {
        return QTP_PARSER_PACKAGE;
    }
    for (const protocol_error_row& row : kProtocolErrors) {
        if (protocol_error >= row.first && protocol_error <= row.last) {
            uint32_t result = row.step ? row.result + (protocol_error - row.first) : row.result;
            return static_cast<qtp_parser_result_t>(result);
        }
    }
    return QTP_PARSER_ERROR_FORMAT;
}

qtp_parser_result_t qtp_parser_create(qtp_parser_t** out_parser, void* memory, size_t memory_size,
                                      qtp_parser_log_fn log, void* log_user_data, etp_alloc_fn alloc,
                                      etp_release_fn release, void* alloc_user_data) {
    if (out_parser == nullptr || memory == nullptr || memory_size < QTP_PARSER_SIZE ||
        reinterpret_cast<uintptr_t>(memory) % alignof(qtp_parser_t) != 0) {
        return QTP_PARSER_ERROR_FORMAT;
    }
    auto* parser = new (memory) qtp_parser_t{};
    if (etp_ipq_init(&parser->queue, kMaxPayload) != 0) {
        return QTP_PARSER_ERROR_FORMAT;
    }
    if (alloc != nullptr && release != nullptr &&
        etp_ipq_set_allocator(&parser->queue, alloc, release, alloc_user_data) != 0) {
        return QTP_PARSER_ERROR_FORMAT;
    }
    parser->input_pending = 0;
    parser->payload_held = 0;
    parser->log = log;
    parser->log_user_data = log_user_data;
    parser->arena = static_cast<uint8_t*>(memory) + QTP_PARSER_SIZE;
    parser->arena_size = memory_size - QTP_PARSER_SIZE;
    *out_parser = parser;
    return QTP_PARSER_PACKAGE;
}

qtp_parser_result_t qtp_parser_add_data(qtp_parser_t* parser, const void* data, size_t size) {
    if (parser == nullptr || data == nullptr || size == 0 || size > std::numeric_limits<uint32_t>::max() ||
        parser->input_pending != 0) {
        return QTP_PARSER_ERROR_FORMAT;
    }
    etp_ipq_append(&parser->queue, data, static_cast<uint32_t>(size));
    parser->input_pending = 1;
    return QTP_PARSER_PACKAGE;
}

qtp_parser_result_t qtp_parser_parse(qtp_parser_t* parser, qtp_package_t* package) {
    if (parser == nullptr || package == nullptr) {
        return QTP_PARSER_ERROR_FORMAT;
    }
    if (parser->payload_held != 0) {
        etp_ipq_release(&parser->queue);
        parser->payload_held = 0;
    }
    int queued = etp_ipq_process(&parser->queue);
    parser->payload_held = 1;
    const etp_ipq_t& q = parser->queue;
    switch (queued) {
    case ETP_IPQ_NEED_INPUT: {
        // Said once for each buffer the refused payload used up: a caller
        // that parses until 1 still gets there.
        const bool fresh = parser->input_pending != 0;
        parser->input_pending = 0;
        parser->payload_held = 0;
        const bool refused = q.state == ETP_IPQ_SKIP_OVERSIZE || q.state == ETP_IPQ_SKIP_UNALLOCATED;
        return refused && fresh ? QTP_PARSER_ERROR_PAYLOAD_REFUSED : QTP_PARSER_NEED_DATA;
    }
    case ETP_IPQ_PACKET:
        break;
    case ETP_IPQ_SKIPPED:
        return QTP_PARSER_ERROR_PAYLOAD_REFUSED;
    default:
        // A large payload that got no buffer was passed over and ends as a
        // bad packet too: unlike a large bad-status one, it holds no buffer.
        if (q.header.payload_length > ETP_IPQ_INLINE_SIZE && q.held == nullptr) {
            return QTP_PARSER_ERROR_PAYLOAD_REFUSED;
        }
        // A bad-status packet, or one too short for its status: dropped
        // whole, the stream stays in step.
        return QTP_PARSER_ERROR_FORMAT;
    }

    const etp_header_t& header = parser->queue.header;
    package->transaction_id = header.transaction_id;
    package->kind = package_kind(header.kind);
    package->stream_type = 0;
    if (header.protocol_error != 0) {
        log_protocol_error(parser, header.protocol_error);
        return qtp_parser_error_from_protocol_error(header.protocol_error);
    }
    switch (package->kind) {
    case QTP_PACKAGE_KIND_STREAM:
        return parse_stream_row(parser, package);
    case QTP_PACKAGE_KIND_NOTIFICATION:
        return parse_notification(parser, package);
    case QTP_PACKAGE_KIND_RESPONSE:
        return parse_response(parser, &package->value_count, &package->values);
    default:
        return QTP_PARSER_ERROR_FORMAT;
    }
}

bool qtp_parser_in_packet(const qtp_parser_t* parser) { return parser->queue.state != ETP_IPQ_IDLE; }

qtp_parser_result_t qtp_parser_destroy(qtp_parser_t* parser) {
    if (parser != nullptr) {
        etp_ipq_release(&parser->queue);
        parser->payload_held = 0;
    }
    return QTP_PARSER_PACKAGE;
}
