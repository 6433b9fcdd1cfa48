// QTP packets: the 24-byte big-endian header, the output queue that lays a
// packet out in a caller buffer, and the input queue that reassembles packets
// from a byte stream cut into arbitrary pieces and reads their payloads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fields.h"
#include "sbuff.h"
#include "tree.h"

constexpr uint32_t ETP_HEADER_SIZE = 24;
// The status word that opens every non-empty payload.
constexpr uint32_t ETP_STATUS_SIZE = 2;
// Payloads up to this size are reassembled without allocating.
constexpr uint32_t ETP_IPQ_INLINE_SIZE = 1024;
constexpr uint32_t ETP_IPQ_MIN_MAX_PAYLOAD = 512;

// Kind characters of the header's first word; devices also send 'L' and 'C'.
enum etp_packet_kind_t : uint32_t {
    ETP_KIND_REQUEST = 'Q',
    ETP_KIND_RESPONSE = 'R',
    ETP_KIND_STREAM = 'S',
    ETP_KIND_NOTIFICATION = 'N',
};

// Six words, big-endian on the wire, in this order.
struct etp_header_t {
    uint32_t kind;  // a character code in the low byte, etp_packet_kind_t
    uint32_t transaction_id;
    uint32_t reserved;
    uint32_t op_code;
    uint32_t protocol_error;
    uint32_t payload_length;  // 0, or 2 (status word) + field bytes
};
static_assert(sizeof(etp_header_t) == ETP_HEADER_SIZE);

struct etp_opq_t {
    sbuff_t header;   // buffer bytes 0 to 23
    sbuff_t payload;  // buffer bytes 26 to the end; 24 and 25 hold status 0
};

using etp_alloc_fn = void* (*)(void* user_data, size_t size);
using etp_release_fn = void (*)(void* user_data, void* block);

enum etp_ipq_state_t : uint32_t {
    ETP_IPQ_IDLE = 0,
    ETP_IPQ_HEADER = 1,
    ETP_IPQ_PAYLOAD = 2,
    ETP_IPQ_SKIP_OVERSIZE = 3,
    // A large payload whose buffer could not be allocated: consumed like an
    // oversized one, then reported as a bad packet.
    ETP_IPQ_SKIP_UNALLOCATED = 4,
};

// Results of etp_ipq_process.
enum etp_ipq_result_t : int {
    ETP_IPQ_NEED_INPUT = 0,
    ETP_IPQ_PACKET = 1,
    ETP_IPQ_BAD_PACKET = 2,  // too short for its status, status not 0, or no buffer
    ETP_IPQ_SKIPPED = 3,     // payload above the maximum, skipped
};

// The input queue lives in caller memory; the package parser embeds it in its
// 1216 bytes of state, so its size is fixed.
struct etp_ipq_t {
    uint32_t state;  // etp_ipq_state_t
    uint32_t pending;
    uint32_t skipped;
    uint32_t max_payload;
    const uint8_t* input;
    uint8_t* held;  // allocated payload buffer, NULL while the payload is inline
    uint8_t inline_buffer[ETP_IPQ_INLINE_SIZE];
    sbuff_t header_cursor;
    sbuff_t payload;
    etp_header_t header;
    uint16_t status;
    etp_alloc_fn alloc;
    etp_release_fn release;
    void* alloc_user_data;
};
constexpr size_t ETP_IPQ_SIZE = 1176;
static_assert(sizeof(etp_ipq_t) == ETP_IPQ_SIZE);

int etp_init();
int etp_exit();
const char* etp_get_version();

// Output queue. A size below 24, or exactly 25, clears the queue and fails; a
// 24-byte buffer holds a header-only packet.
int etp_opq_init(etp_opq_t* q, void* buffer, uint32_t size);
int etp_opq_write_header(etp_opq_t* q, const etp_header_t* header);
// 0 when no field was written, else the field bytes + 2 for the status word.
int etp_opq_payload_len(etp_opq_t* q, uint32_t* out_length);
// Raw bytes into the payload, without a field header.
int etp_opq_write_mem(etp_opq_t* q, const void* data, uint32_t length);

int etp_opq_write_s32(etp_opq_t* q, int32_t value);
int etp_opq_write_u32(etp_opq_t* q, uint32_t value);
int etp_opq_write_s64(etp_opq_t* q, int64_t value);
int etp_opq_write_u64(etp_opq_t* q, uint64_t value);
int etp_opq_write_f16x16(etp_opq_t* q, float value);
int etp_opq_write_f22x42(etp_opq_t* q, double value);
int etp_opq_write_string(etp_opq_t* q, const char* text);
int etp_opq_write_blob(etp_opq_t* q, const void* data, uint32_t length);
int etp_opq_write_s32_arr(etp_opq_t* q, const int32_t* values, uint32_t count);
int etp_opq_write_u32_arr(etp_opq_t* q, const uint32_t* values, uint32_t count);
int etp_opq_write_f16x16_arr(etp_opq_t* q, const float* values, uint32_t count);
int etp_opq_write_f22x42_arr(etp_opq_t* q, const double* values, uint32_t count);
int etp_opq_write_string_arr(etp_opq_t* q, const char* const* texts, uint32_t count);
int etp_opq_write_u32_pair(etp_opq_t* q, const etp_u32_pair_t* pair);
int etp_opq_write_list(etp_opq_t* q, uint32_t count, uint32_t element_type);
int etp_opq_write_point2d(etp_opq_t* q, const etp_point2d_t* point);
int etp_opq_write_point2d_f(etp_opq_t* q, const etp_point2d_f_t* point);
int etp_opq_write_point3d(etp_opq_t* q, const etp_point3d_t* point);
int etp_opq_write_point3d_f(etp_opq_t* q, const etp_point3d_f_t* point);
int etp_opq_write_xds_stcol(etp_opq_t* q, const etp_xds_stcol_t* stcol);
int etp_opq_write_xds_sttype(etp_opq_t* q, const etp_xds_sttype_t* sttype);
int etp_opq_write_xds_row(etp_opq_t* q, uint32_t column_count);
int etp_opq_write_xds_column(etp_opq_t* q, uint32_t column_id);
int etp_opq_write_extension(etp_opq_t* q, const etp_extension_t* extension);
int etp_opq_write_keyvaluepair(etp_opq_t* q, const etp_keyvaluepair_t* pair);
int etp_opq_write_confkey(etp_opq_t* q, const etp_confkey_t* key);
int etp_opq_write_led_conf(etp_opq_t* q, const etp_led_conf_t* led);
int etp_opq_write_region_group_conf(etp_opq_t* q, const etp_region_group_conf_t* group);
int etp_opq_write_camera_mapping(etp_opq_t* q, const etp_camera_mapping_t* mapping);
int etp_opq_write_calib_stim_point(etp_opq_t* q, const etp_calib_stim_point_t* point);
int etp_opq_write_log_entry(etp_opq_t* q, const etp_log_entry_t* entry);

// Input queue. The maximum payload must be at least 512.
int etp_ipq_init(etp_ipq_t* q, uint32_t max_payload);
// Payloads above 1024 bytes come from these, else from the heap. Refused when
// an allocator or user data is already set, a payload buffer is held, or a
// function is NULL.
int etp_ipq_set_allocator(etp_ipq_t* q, etp_alloc_fn alloc, etp_release_fn release, void* user_data);
// The piece becomes the pending input, replacing any unconsumed rest; the
// caller keeps it alive until processing has used it up.
int etp_ipq_append(etp_ipq_t* q, const void* data, uint32_t length);
// Runs until a packet completes or the pending input is used up; returns an
// etp_ipq_result_t. After 1 the header and status are in the queue and the
// payload's fields are read with the readers below. A held payload (above
// 1024 bytes) stays valid until the next packet's header completes or it is
// released. An inline payload shares its buffer with the header being
// collected: the next etp_ipq_process that takes in header bytes overwrites
// it, so read it before passing on more input.
int etp_ipq_process(etp_ipq_t* q);
// Gives a held payload buffer back; the payload then reads as empty.
int etp_ipq_release(etp_ipq_t* q);

int etp_ipq_read_s32(etp_ipq_t* q, int32_t* out);
int etp_ipq_read_u32(etp_ipq_t* q, uint32_t* out);
int etp_ipq_read_s64(etp_ipq_t* q, int64_t* out);
int etp_ipq_read_u64(etp_ipq_t* q, uint64_t* out);
int etp_ipq_read_f16x16(etp_ipq_t* q, float* out);
int etp_ipq_read_f22x42(etp_ipq_t* q, double* out);
int etp_ipq_read_string(etp_ipq_t* q, const char** out_text);
int etp_ipq_read_blob(etp_ipq_t* q, const uint8_t** out_data, uint32_t* out_length);
int etp_ipq_read_s32_arr(etp_ipq_t* q, int32_t* out_values, uint32_t* out_count, uint32_t capacity);
int etp_ipq_read_u32_arr(etp_ipq_t* q, uint32_t* out_values, uint32_t* out_count, uint32_t capacity);
int etp_ipq_read_f16x16_arr(etp_ipq_t* q, float* out_values, uint32_t* out_count, uint32_t capacity);
int etp_ipq_read_f22x42_arr(etp_ipq_t* q, double* out_values, uint32_t* out_count, uint32_t capacity);
int etp_ipq_read_string_arr(etp_ipq_t* q, const char** out_texts, uint32_t* out_count, uint32_t capacity);
int etp_ipq_read_u32_pair(etp_ipq_t* q, etp_u32_pair_t* out);
int etp_ipq_read_list(etp_ipq_t* q, uint32_t* out_count, uint32_t* out_element_type);
int etp_ipq_read_point2d(etp_ipq_t* q, etp_point2d_t* out);
int etp_ipq_read_point2d_f(etp_ipq_t* q, etp_point2d_f_t* out);
int etp_ipq_read_point3d(etp_ipq_t* q, etp_point3d_t* out);
int etp_ipq_read_point3d_f(etp_ipq_t* q, etp_point3d_f_t* out);
int etp_ipq_read_xds_stcol(etp_ipq_t* q, etp_xds_stcol_t* out);
int etp_ipq_read_xds_sttype(etp_ipq_t* q, etp_xds_sttype_t* out);
int etp_ipq_read_xds_row(etp_ipq_t* q, uint32_t* out_column_count);
int etp_ipq_read_xds_column(etp_ipq_t* q, uint32_t* out_column_id);
int etp_ipq_read_extension(etp_ipq_t* q, etp_extension_t* out);
int etp_ipq_read_keyvaluepair(etp_ipq_t* q, etp_keyvaluepair_t* out);
int etp_ipq_read_confkey(etp_ipq_t* q, etp_confkey_t* out);
int etp_ipq_read_led_conf(etp_ipq_t* q, etp_led_conf_t* out);
int etp_ipq_read_region_group_conf(etp_ipq_t* q, etp_region_group_conf_t* out);
int etp_ipq_read_camera_mapping(etp_ipq_t* q, etp_camera_mapping_t* out);
int etp_ipq_read_calib_stim_point(etp_ipq_t* q, etp_calib_stim_point_t* out);
int etp_ipq_read_log_entry(etp_ipq_t* q, etp_log_entry_t* out);
int etp_ipq_skip_next(etp_ipq_t* q);
int etp_ipq_peek_next(etp_ipq_t* q, etp_field_info_t* out_info);

// Packets already whole in memory. The raw-buffer queue reads the payload
// after the status word (size - 26 bytes); the status word is not read and
// the header's payload length is not compared with the size.
int etp_get_header_from_raw_buffer(etp_header_t* out, const void* buffer, uint32_t size);
int etp_ipq_init_from_raw_buffer(etp_ipq_t* q, void* buffer, uint32_t size);
