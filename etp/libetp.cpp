// Packet layer of the legacy protocol codec: the output queue that builds a
// packet in a caller buffer and the input queue that reassembles packets from
// pieces of a byte stream, holding one payload at a time.
#include "libetp.h"

#include <cstdlib>
#include <cstring>

namespace {

// Big-endian: bytes {0x00, 0x00, 0x01, 0x02} give 258.
uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Six words in a fixed order, so p must hold 24 readable bytes.
void load_header(etp_header_t* out, const uint8_t* p) {
    out->kind = load_be32(p);
    out->transaction_id = load_be32(p + 4);
    out->reserved = load_be32(p + 8);
    out->op_code = load_be32(p + 12);
    out->protocol_error = load_be32(p + 16);
    out->payload_length = load_be32(p + 20);
}

// An empty payload: readers fail at once instead of reaching into a previous
// packet's bytes or a buffer that was given back.
void clear_payload(etp_ipq_t* q) { sbuff_init_rd(&q->payload, q->inline_buffer, 0); }

// Goes to the release callback when one is set, otherwise to free, matching how start_payload
// allocated the buffer. held is cleared so callers that test it do not give the buffer back twice.
void give_back(etp_ipq_t* q) {
    if (q->release != nullptr) {
        q->release(q->alloc_user_data, q->held);
    } else {
        std::free(q->held);
    }
    q->held = nullptr;
}

// Advances over up to limit bytes of pending input and returns how many were taken. With pending
// 10 and limit 24 it takes 10, and the state waits for the rest on a later append.
uint32_t take_input(etp_ipq_t* q, uint32_t limit) {
    uint32_t n = q->pending < limit ? q->pending : limit;
    q->input += n;
    q->pending -= n;
    return n;
}

// Header complete: decide where its payload goes. Returns a result when the
// packet is already complete, else -1 to keep going.
int start_payload(etp_ipq_t* q) {
    // Decoded before anything else is written, because a small payload goes into the same inline
    // buffer that holds the header bytes.
    load_header(&q->header, q->inline_buffer);
    // Reset for every packet; only finish_payload sets it from the payload.
    q->status = 0;
    clear_payload(q);
    // A caller that did not release the previous large payload would leak it
    // here; it is invalid from now on anyway.
    if (q->held != nullptr) {
        give_back(q);
    }
    uint32_t length = q->header.payload_length;
    // An empty payload carries no status word. It is reported as a good packet at once, and
    // readers see the empty payload set above.
    if (length == 0) {
        q->state = ETP_IPQ_IDLE;
        return ETP_IPQ_PACKET;
    }
    // Oversized payloads are not stored; their bytes are only counted off in the skip state.
    if (length > q->max_payload) {
        q->skipped = 0;
        q->state = ETP_IPQ_SKIP_OVERSIZE;
        return -1;
    }
    uint8_t* target = q->inline_buffer;
    // Payloads up to ETP_IPQ_INLINE_SIZE reuse the inline buffer. Larger ones come from the
    // allocator or malloc and stay in held until they are released or the next header arrives.
    if (length > ETP_IPQ_INLINE_SIZE) {
        target = static_cast<uint8_t*>(q->alloc != nullptr ? q->alloc(q->alloc_user_data, length)
                                                           : std::malloc(length));
        if (target == nullptr) {
            // The announced length is still consumed so the stream stays in
            // step; the packet is reported as bad once it has gone by.
            q->skipped = 0;
            q->state = ETP_IPQ_SKIP_UNALLOCATED;
            return -1;
        }
        q->held = target;
    }
    // The cursor gets room for exactly the announced length, so the payload state stops at the
    // packet's end and leaves later bytes pending.
    sbuff_init_wr(&q->payload, target, length);
    q->state = ETP_IPQ_PAYLOAD;
    return -1;
}

int finish_payload(etp_ipq_t* q) {
    // Idle is set first, so either result leaves the queue ready for the next header.
    q->state = ETP_IPQ_IDLE;
    uint8_t status[ETP_STATUS_SIZE];
    // A payload shorter than the status word cannot carry one and is reported as bad.
    if (q->payload.available < ETP_STATUS_SIZE) {
        return ETP_IPQ_BAD_PACKET;
    }
    uint32_t count;
    // Reading the status moves the cursor past it, so the field readers start at the first field.
    sbuff_read_data(&q->payload, status, &count, ETP_STATUS_SIZE);
    // The first two status bytes, big-endian. Any nonzero value makes the packet bad, and status
    // keeps that value for the caller.
    q->status = static_cast<uint16_t>((status[0] << 8) | status[1]);
    return q->status == 0 ? ETP_IPQ_PACKET : ETP_IPQ_BAD_PACKET;
}

}  // namespace

int etp_init() { return 0; }
int etp_exit() { return 0; }
const char* etp_get_version() { return "Sep 20 2021"; }

int etp_opq_init(etp_opq_t* q, void* buffer, uint32_t size) {
    // 25 bytes hold a header and half a status word: no packet fits that.
    if (buffer == nullptr || size < ETP_HEADER_SIZE || size == ETP_HEADER_SIZE + 1) {
        *q = etp_opq_t{};
        // A refused queue is zeroed rather than left pointing into the rejected buffer.
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Zeroed so that a packet sent without write_header carries zeros there.
    std::memset(bytes, 0, ETP_HEADER_SIZE);
    sbuff_init_wr(&q->header, bytes, ETP_HEADER_SIZE);
    // Layout: the header, then the status word, then the fields. The status is zeroed, and a zero
    // status is what finish_payload accepts as a good packet.
    if (size > ETP_HEADER_SIZE + 1) {
        std::memset(bytes + ETP_HEADER_SIZE, 0, ETP_STATUS_SIZE);
        sbuff_init_wr(&q->payload, bytes + ETP_HEADER_SIZE + ETP_STATUS_SIZE,
                      size - ETP_HEADER_SIZE - ETP_STATUS_SIZE);
    } else {
        // With only a header's worth of room the payload has no room, so every field write fails
        // and payload_len reports 0.
        sbuff_init_wr(&q->payload, bytes + ETP_HEADER_SIZE, 0);
    }
    return 0;
}

int etp_opq_write_header(etp_opq_t* q, const etp_header_t* header) {
    // Always bytes 0 to 23, however often the header is written.
    sbuff_init_wr(&q->header, q->header.data, q->header.size);
    // Written in the same order that load_header reads them back.
    int result = sbuff_write_u32(&q->header, header->kind);
    result |= sbuff_write_u32(&q->header, header->transaction_id);
    result |= sbuff_write_u32(&q->header, header->reserved);
    result |= sbuff_write_u32(&q->header, header->op_code);
    result |= sbuff_write_u32(&q->header, header->protocol_error);
    result |= sbuff_write_u32(&q->header, header->payload_length);
    return result;
}

int etp_opq_payload_len(etp_opq_t* q, uint32_t* out_length) {
    uint32_t written = q->payload.write_pos;
    *out_length = written == 0 ? 0 : written + ETP_STATUS_SIZE;
    return 0;
}

int etp_opq_write_mem(etp_opq_t* q, const void* data, uint32_t length) {
    // Raw bytes with no field header, such as the body that follows field_encode_blob called with
    // null data.
    return sbuff_write_data(&q->payload, data, length);
}

// These writers append after the status word and leave the header untouched.
int etp_opq_write_s32(etp_opq_t* q, int32_t value) { return field_encode_s32(&q->payload, value); }
int etp_opq_write_u32(etp_opq_t* q, uint32_t value) { return field_encode_u32(&q->payload, value); }
int etp_opq_write_s64(etp_opq_t* q, int64_t value) { return field_encode_s64(&q->payload, value); }
int etp_opq_write_u64(etp_opq_t* q, uint64_t value) { return field_encode_u64(&q->payload, value); }
int etp_opq_write_f16x16(etp_opq_t* q, float value) { return field_encode_fixed16x16(&q->payload, value); }
int etp_opq_write_f22x42(etp_opq_t* q, double value) { return field_encode_fixed22x42(&q->payload, value); }
int etp_opq_write_string(etp_opq_t* q, const char* text) { return field_encode_string(&q->payload, text); }
int etp_opq_write_blob(etp_opq_t* q, const void* data, uint32_t length) {
    return field_encode_blob(&q->payload, data, length);
}
int etp_opq_write_s32_arr(etp_opq_t* q, const int32_t* values, uint32_t count) {
    return field_encode_s32_vector(&q->payload, values, count);
}
int etp_opq_write_u32_arr(etp_opq_t* q, const uint32_t* values, uint32_t count) {
    return field_encode_u32_vector(&q->payload, values, count);
}
int etp_opq_write_f16x16_arr(etp_opq_t* q, const float* values, uint32_t count) {
    return field_encode_fixed16x16_vector(&q->payload, values, count);
}
int etp_opq_write_f22x42_arr(etp_opq_t* q, const double* values, uint32_t count) {
    return field_encode_fixed22x42_vector(&q->payload, values, count);
}
int etp_opq_write_string_arr(etp_opq_t* q, const char* const* texts, uint32_t count) {
    return field_encode_string_vector(&q->payload, texts, count);
}
int etp_opq_write_u32_pair(etp_opq_t* q, const etp_u32_pair_t* pair) {
    return tree_encode_u32_pair(&q->payload, pair);
}
int etp_opq_write_list(etp_opq_t* q, uint32_t count, uint32_t element_type) {
    return tree_encode_list(&q->payload, count, element_type);
}
int etp_opq_write_point2d(etp_opq_t* q, const etp_point2d_t* point) { return tree_encode_point2d(&q->payload, point); }
int etp_opq_write_point2d_f(etp_opq_t* q, const etp_point2d_f_t* point) {
    return tree_encode_point2d_f(&q->payload, point);
}
int etp_opq_write_point3d(etp_opq_t* q, const etp_point3d_t* point) { return tree_encode_point3d(&q->payload, point); }
int etp_opq_write_point3d_f(etp_opq_t* q, const etp_point3d_f_t* point) {
    return tree_encode_point3d_f(&q->payload, point);
}
int etp_opq_write_xds_stcol(etp_opq_t* q, const etp_xds_stcol_t* stcol) {
    return tree_encode_xds_stcol(&q->payload, stcol);
}
int etp_opq_write_xds_sttype(etp_opq_t* q, const etp_xds_sttype_t* sttype) {
    return tree_encode_xds_sttype(&q->payload, sttype);
}
int etp_opq_write_xds_row(etp_opq_t* q, uint32_t column_count) {
    return tree_encode_xds_row(&q->payload, column_count);
}
int etp_opq_write_xds_column(etp_opq_t* q, uint32_t column_id) {
    return tree_encode_xds_column(&q->payload, column_id);
}
int etp_opq_write_extension(etp_opq_t* q, const etp_extension_t* extension) {
    return tree_encode_extension(&q->payload, extension);
}
int etp_opq_write_keyvaluepair(etp_opq_t* q, const etp_keyvaluepair_t* pair) {
    return tree_encode_keyvaluepair(&q->payload, pair);
}
int etp_opq_write_confkey(etp_opq_t* q, const etp_confkey_t* key) { return tree_encode_confkey(&q->payload, key); }
int etp_opq_write_led_conf(etp_opq_t* q, const etp_led_conf_t* led) { return tree_encode_led_conf(&q->payload, led); }
int etp_opq_write_region_group_conf(etp_opq_t* q, const etp_region_group_conf_t* group) {
    return tree_encode_region_group_conf(&q->payload, group);
}
int etp_opq_write_camera_mapping(etp_opq_t* q, const etp_camera_mapping_t* mapping) {
    return tree_encode_camera_mapping(&q->payload, mapping);
}
int etp_opq_write_calib_stim_point(etp_opq_t* q, const etp_calib_stim_point_t* point) {
    return tree_encode_calib_stim_point(&q->payload, point);
}
int etp_opq_write_log_entry(etp_opq_t* q, const etp_log_entry_t* entry) {
    return tree_encode_log_entry(&q->payload, entry);
}

int etp_ipq_init(etp_ipq_t* q, uint32_t max_payload) {
    *q = etp_ipq_t{};
    clear_payload(q);
    if (max_payload < ETP_IPQ_MIN_MAX_PAYLOAD) {
        return -1;
    }
    q->max_payload = max_payload;
    return 0;
}

int etp_ipq_set_allocator(etp_ipq_t* q, etp_alloc_fn alloc, etp_release_fn release, void* user_data) {
    // A held buffer came from the heap or the earlier allocator and must go
    // back to the same place, so the pair is set once, before any payload.
    if (q->alloc != nullptr || q->release != nullptr || q->alloc_user_data != nullptr || q->held != nullptr ||
        alloc == nullptr || release == nullptr) {
        return -1;
    }
    q->alloc = alloc;
    q->release = release;
    q->alloc_user_data = user_data;
    return 0;
}

int etp_ipq_append(etp_ipq_t* q, const void* data, uint32_t length) {
    // Only the pointer is kept, so the bytes must stay valid until process has consumed them. A
    // second append replaces whatever the previous one left pending.
    q->input = static_cast<const uint8_t*>(data);
    q->pending = length;
    return 0;
}

int etp_ipq_process(etp_ipq_t* q) {
    // Each call consumes input until one packet ends or the input runs out. Bytes after a finished
    // packet stay pending, so process is called again before the next append.
    while (q->pending != 0) {
        switch (q->state) {
        case ETP_IPQ_IDLE:
            // Idle takes no byte. It only aims the header cursor at the inline buffer, and the
            // loop runs again because input is still pending.
            sbuff_init_wr(&q->header_cursor, q->inline_buffer, ETP_HEADER_SIZE);
            q->state = ETP_IPQ_HEADER;
            break;
        case ETP_IPQ_HEADER: {
            const uint8_t* from = q->input;
            // Takes no more than the header still needs. For example, a 30-byte chunk on an empty
            // header gives 24 bytes here and 6 to the payload on the next turn of the loop.
            sbuff_write_data(&q->header_cursor, from, take_input(q, q->header_cursor.room));
            if (q->header_cursor.room == 0) {
                int result = start_payload(q);
                // -1 means payload or skipped bytes are still to come; a result returns only for
                // an empty payload.
                if (result >= 0) {
                    return result;
                }
            }
            break;
        }
        case ETP_IPQ_PAYLOAD: {
            const uint8_t* from = q->input;
            sbuff_write_data(&q->payload, from, take_input(q, q->payload.room));
            // Room reaches 0 exactly when the announced length has arrived.
            if (q->payload.room == 0) {
                return finish_payload(q);
            }
            break;
        }
        case ETP_IPQ_SKIP_OVERSIZE:
        case ETP_IPQ_SKIP_UNALLOCATED:
            // Takes at most what is left to skip. With length 100, 40 already skipped and 200
            // pending, it takes 60 and leaves 140 pending.
            q->skipped += take_input(q, q->header.payload_length - q->skipped);
            if (q->skipped == q->header.payload_length) {
                // Oversize ends as SKIPPED. A failed allocation or a payload released while still
                // filling ends as BAD_PACKET.
                int result = q->state == ETP_IPQ_SKIP_OVERSIZE ? ETP_IPQ_SKIPPED : ETP_IPQ_BAD_PACKET;
                q->state = ETP_IPQ_IDLE;
                return result;
            }
            break;
        default:
            // Only reachable through a corrupted queue: start over at a header.
            q->state = ETP_IPQ_IDLE;
            break;
        }
    }
    return ETP_IPQ_NEED_INPUT;
}

int etp_ipq_release(etp_ipq_t* q) {
    // An inline payload holds nothing to give back; it is overwritten by the next packet.
    if (q->held == nullptr) {
        return 0;
    }
    // Given back while still being filled: the rest of its payload is skipped
    // so the stream stays in step, and the packet is reported as bad.
    if (q->state == ETP_IPQ_PAYLOAD) {
        // Bytes already written count as skipped, so only the remainder of the announced length is
        // still consumed from input.
        q->skipped = q->payload.write_pos;
        q->state = ETP_IPQ_SKIP_UNALLOCATED;
    }
    give_back(q);
    clear_payload(q);
    return 0;
}

// Readers decode from the current payload, which is valid after process returned a packet and
// until the next header or release. Returned strings and blobs point into it.
int etp_ipq_read_s32(etp_ipq_t* q, int32_t* out) { return field_decode_s32(&q->payload, out); }
int etp_ipq_read_u32(etp_ipq_t* q, uint32_t* out) { return field_decode_u32(&q->payload, out); }
int etp_ipq_read_s64(etp_ipq_t* q, int64_t* out) { return field_decode_s64(&q->payload, out); }
int etp_ipq_read_u64(etp_ipq_t* q, uint64_t* out) { return field_decode_u64(&q->payload, out); }
int etp_ipq_read_f16x16(etp_ipq_t* q, float* out) { return field_decode_fixed16x16(&q->payload, out); }
int etp_ipq_read_f22x42(etp_ipq_t* q, double* out) { return field_decode_fixed22x42(&q->payload, out); }
int etp_ipq_read_string(etp_ipq_t* q, const char** out_text) { return field_decode_string(&q->payload, out_text); }
int etp_ipq_read_blob(etp_ipq_t* q, const uint8_t** out_data, uint32_t* out_length) {
    return field_decode_blob(&q->payload, out_data, out_length);
}
int etp_ipq_read_s32_arr(etp_ipq_t* q, int32_t* out_values, uint32_t* out_count, uint32_t capacity) {
    return field_decode_s32_vector(&q->payload, out_values, out_count, capacity);
}
int etp_ipq_read_u32_arr(etp_ipq_t* q, uint32_t* out_values, uint32_t* out_count, uint32_t capacity) {
    return field_decode_u32_vector(&q->payload, out_values, out_count, capacity);
}
int etp_ipq_read_f16x16_arr(etp_ipq_t* q, float* out_values, uint32_t* out_count, uint32_t capacity) {
    return field_decode_fixed16x16_vector(&q->payload, out_values, out_count, capacity);
}
int etp_ipq_read_f22x42_arr(etp_ipq_t* q, double* out_values, uint32_t* out_count, uint32_t capacity) {
    return field_decode_fixed22x42_vector(&q->payload, out_values, out_count, capacity);
}
int etp_ipq_read_string_arr(etp_ipq_t* q, const char** out_texts, uint32_t* out_count, uint32_t capacity) {
    return field_decode_string_vector(&q->payload, out_texts, out_count, capacity);
}
int etp_ipq_read_u32_pair(etp_ipq_t* q, etp_u32_pair_t* out) { return tree_decode_u32_pair(&q->payload, out); }
int etp_ipq_read_list(etp_ipq_t* q, uint32_t* out_count, uint32_t* out_element_type) {
    return tree_decode_list(&q->payload, out_count, out_element_type);
}
int etp_ipq_read_point2d(etp_ipq_t* q, etp_point2d_t* out) { return tree_decode_point2d(&q->payload, out); }
int etp_ipq_read_point2d_f(etp_ipq_t* q, etp_point2d_f_t* out) { return tree_decode_point2d_f(&q->payload, out); }
int etp_ipq_read_point3d(etp_ipq_t* q, etp_point3d_t* out) { return tree_decode_point3d(&q->payload, out); }
int etp_ipq_read_point3d_f(etp_ipq_t* q, etp_point3d_f_t* out) { return tree_decode_point3d_f(&q->payload, out); }
int etp_ipq_read_xds_stcol(etp_ipq_t* q, etp_xds_stcol_t* out) { return tree_decode_xds_stcol(&q->payload, out); }
int etp_ipq_read_xds_sttype(etp_ipq_t* q, etp_xds_sttype_t* out) { return tree_decode_xds_sttype(&q->payload, out); }
int etp_ipq_read_xds_row(etp_ipq_t* q, uint32_t* out_column_count) {
    return tree_decode_xds_row(&q->payload, out_column_count);
}
int etp_ipq_read_xds_column(etp_ipq_t* q, uint32_t* out_column_id) {
    return tree_decode_xds_column(&q->payload, out_column_id);
}
int etp_ipq_read_extension(etp_ipq_t* q, etp_extension_t* out) { return tree_decode_extension(&q->payload, out); }
int etp_ipq_read_keyvaluepair(etp_ipq_t* q, etp_keyvaluepair_t* out) {
    return tree_decode_keyvaluepair(&q->payload, out);
}
int etp_ipq_read_confkey(etp_ipq_t* q, etp_confkey_t* out) { return tree_decode_confkey(&q->payload, out); }
int etp_ipq_read_led_conf(etp_ipq_t* q, etp_led_conf_t* out) { return tree_decode_led_conf(&q->payload, out); }
int etp_ipq_read_region_group_conf(etp_ipq_t* q, etp_region_group_conf_t* out) {
    return tree_decode_region_group_conf(&q->payload, out);
}
int etp_ipq_read_camera_mapping(etp_ipq_t* q, etp_camera_mapping_t* out) {
    return tree_decode_camera_mapping(&q->payload, out);
}
int etp_ipq_read_calib_stim_point(etp_ipq_t* q, etp_calib_stim_point_t* out) {
    return tree_decode_calib_stim_point(&q->payload, out);
}
int etp_ipq_read_log_entry(etp_ipq_t* q, etp_log_entry_t* out) { return tree_decode_log_entry(&q->payload, out); }
int etp_ipq_skip_next(etp_ipq_t* q) { return tree_skip_next(&q->payload); }
// Needs more than 8 unread payload bytes, so a final field shorter than 9 bytes cannot be peeked.
int etp_ipq_peek_next(etp_ipq_t* q, etp_field_info_t* out_info) { return field_peek_next(&q->payload, out_info); }

int etp_get_header_from_raw_buffer(etp_header_t* out, const void* buffer, uint32_t size) {
    if (size < ETP_HEADER_SIZE) {
        return -1;
    }
    // The payload length in the header is not compared with size.
    load_header(out, static_cast<const uint8_t*>(buffer));
    return 0;
}

int etp_ipq_init_from_raw_buffer(etp_ipq_t* q, void* buffer, uint32_t size) {
    if (size < ETP_HEADER_SIZE + ETP_STATUS_SIZE) {
        return -1;
    }
    *q = etp_ipq_t{};
    auto* bytes = static_cast<uint8_t*>(buffer);
    load_header(&q->header, bytes);
    // The payload spans the rest of the buffer whatever the header's payload_length says. Decoding
    // strings changes this buffer, so it must outlive the reads.
    sbuff_init_rd(&q->payload, bytes + ETP_HEADER_SIZE, size - ETP_HEADER_SIZE);
    // The status word is passed over unread; the size test above guarantees it is there.
    sbuff_skip(&q->payload, ETP_STATUS_SIZE);
    return 0;
}
