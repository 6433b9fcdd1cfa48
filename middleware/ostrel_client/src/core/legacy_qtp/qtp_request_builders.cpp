// The request builders: each states its op code and payload fields, and one
// runner lays them out as a 'Q' packet through the output queue.
#include "qtp_request_builders.h"

#include <initializer_list>
#include <limits>

#include "libetp.h"

namespace {

// Builds request packets for a device protocol. Each public qtp_ function picks an op code from
// this enum and a list of typed payload fields, then hands both to build_request. build_request
// first refuses null text and null non-empty blobs or arrays. It then opens an etp_opq_t over the
// caller's buffer, writes each field in list order through write_field, asks the queue for the
// payload length and writes the request header from it. It returns the header size plus the
// payload length, or 0 on any failure, and fills the caller's response definition only after
// success. Stream-type arguments are mapped to device stream ids through kStreamIds before they
// are written, and no state is kept between calls.
enum qtp_op_code_t : uint32_t {
    OP_UPGRADE_CHANNEL_PROTOCOL = 1000,
    OP_CALIBRATION_START = 1010,
    OP_CALIBRATION_START_ENABLED_EYE = 1011,
    OP_CALIBRATION_STOP = 1020,
    OP_CALIBRATION_ADD_POINT = 1030,
    OP_CALIBRATION_ADD_POINT_3D = 1031,
    OP_CALIBRATION_ADD_POINT_PER_EYE = 1032,
    OP_CALIBRATION_CLEAR = 1060,
    OP_CALIBRATION_CALCULATE_AND_SET = 1070,
    OP_CALIBRATION_CALCULATE_AND_SET_PER_EYE = 1071,
    OP_CALIBRATION_REMOVE_POINT = 1080,
    OP_CALIBRATION_REMOVE_POINT_3D = 1081,
    OP_CALIBRATION_GET_DATA = 1100,
    OP_CALIBRATION_SET_DATA = 1110,
    OP_XDS_ENUMERATE_STREAM_TYPES = 1200,
    OP_XDS_ENUMERATE_STREAM_TYPE_COLUMNS = 1210,
    OP_XDS_SUBSCRIBE = 1220,
    OP_XDS_UNSUBSCRIBE = 1230,
    OP_CONFIG_GET_KEY = 1310,
    OP_CONFIG_GET_PROPERTIES = 1330,
    OP_GET_CAPABILITIES = 1350,
    OP_INFO_GET_HEAD_MOVEMENT_BOX = 1400,
    OP_INFO_GET_UNIT_INFORMATION = 1420,
    OP_XCONFIG_GET = 1430,
    OP_XCONFIG_SET = 1440,
    OP_INFO_XCONFIG_GET_WRITABLE = 1460,
    OP_LENS_CONFIGURATION_SET = 1470,
    OP_LENS_CONFIGURATION_GET = 1480,
    OP_INFO_LENS_CONFIGURATION_GET_WRITABLE = 1485,
    OP_INFO_GET_STATUS = 1490,
    OP_DIAGNOSTICS_DUMP_IMAGES = 1500,
    OP_DIAGNOSTICS_GET_DIAG = 1510,
    OP_FRAMERATE_GET = 1610,
    OP_FRAMERATE_SET = 1620,
    OP_FRAMERATE_ENUMERATE = 1630,
    OP_FREQUENCIES_GET = 1650,
    OP_FREQUENCIES_SET = 1660,
    OP_FREQUENCIES_ENUMERATE = 1670,
    OP_NAME_GET = 1700,
    OP_NAME_SET = 1710,
    OP_EXTENSION_ENABLE = 1800,
    OP_EXTENSION_ENUMERATE_AVAILABLE = 1810,
    OP_EXTENSION_ENUMERATE_ENABLED = 1820,
    OP_LOWBLINKMODE_GET = 1920,
    OP_LOWBLINKMODE_SET = 1930,
    OP_DIODE_CONFIG_GET = 2010,
    OP_DIODE_CONFIG_SET = 2020,
    OP_DIODE_CONFIG_ENUMERATE = 2030,
    OP_GEOMETRY_MOUNTING_GET = 2110,
    OP_POWER_SAVE_ACTIVATE = 3000,
    OP_POWER_SAVE_DEACTIVATE = 3010,
    OP_REMOTE_WAKE_ACTIVATE = 3040,
    OP_REMOTE_WAKE_DEACTIVATE = 3050,
    OP_PERSISTENT_FILE_LIST = 3060,
    OP_PERSISTENT_FILE_WRITE = 3070,
    OP_PERSISTENT_FILE_READ = 3080,
    OP_PERSISTENT_FILE_ERASE = 3090,
    OP_SET_TRACKER_PAUSE_STATE = 3100,
    OP_COMBINED_GAZE_EYE_SELECTION_SET = 3160,
    OP_COMBINED_GAZE_EYE_SELECTION_GET = 3170,
    OP_FACE_TYPE_GET = 3300,
    OP_FACE_TYPE_SET = 3310,
    OP_FACE_TYPE_ENUMERATE = 3320,
    OP_FORCE_FRAME_SEQUENCE = 3360,
    OP_SET_ALGO_BOX_MODE = 3361,
    OP_CUSTOM_COMMAND = 5000,
};

// Device stream ids of stream types 1 to 11, in stream-type order.
constexpr uint32_t kStreamIds[] = {1280, 1281, 1282, 1283, 1284, 1285, 1290, 6000, 1286, 1287, 1288};

// The display-area request closes with an empty list of this element type.
constexpr uint32_t XCONFIG_LIST_ELEMENT_TYPE = 12345;

// One payload field or node of a request; the runner writes them in list
// order.
struct request_field {
    // kind says which union member below is live; write_field reads only the member that matches
    // it, so the helper that builds a field must set both together.
    enum kind_t : uint8_t { U32, S32, F16X16, F22X42, TEXT, BLOB, U32_ARRAY, POINT3D, U32_PAIR, LIST };
    // The blob points at caller memory and does not own it, so the bytes must stay valid until
    // build_request has returned.
    struct blob_t {
        const void* data;
        uint32_t length;
    };
    // Like blob_t, this borrows the caller's array; count is the number of uint32_t elements, not
    // bytes.
    struct array_t {
        const uint32_t* values;
        uint32_t count;
    };
    // Only empty_list builds this node, so count is 0 in every request made here; element_type is
    // still written.
    struct list_t {
        uint32_t count;
        uint32_t element_type;
    };
    kind_t kind;
    // Only one member is meaningful at a time. Mixing widths here (double, pointers, structs)
    // makes every field as large as the largest member.
    union {
        uint32_t u32;
        int32_t s32;
        float f16x16;
        double f22x42;
        const char* text;
        blob_t blob;
        array_t array;
        etp_point3d_t point;
        etp_u32_pair_t pair;
        list_t list;
    } value;
};

// Each helper sets kind and the matching union member in one designated initializer, which keeps
// the pair consistent.
request_field u32(uint32_t v) { return {.kind = request_field::U32, .value = {.u32 = v}}; }
request_field s32(int32_t v) { return {.kind = request_field::S32, .value = {.s32 = v}}; }
// The float is stored as given; the fixed-point conversion is done by etp_opq_write_f16x16 when
// the field is written.
request_field f16x16(float v) { return {.kind = request_field::F16X16, .value = {.f16x16 = v}}; }
// Coordinates arrive as floats and travel as fixed22x42 of their double value.
request_field f22x42(float v) { return {.kind = request_field::F22X42, .value = {.f22x42 = v}}; }
// Only the pointer is kept. The builders create these fields inside the build_request call
// expression, so the temporaries and the string only need to live until that call returns.
request_field text(const char* t) { return {.kind = request_field::TEXT, .value = {.text = t}}; }
// A null data pointer is accepted here; arguments_valid decides later whether the length makes it
// a refusal.
request_field blob(const void* data, uint32_t length) {
    return {.kind = request_field::BLOB, .value = {.blob = {data, length}}};
}
request_field u32_array(const uint32_t* values, uint32_t count) {
    return {.kind = request_field::U32_ARRAY, .value = {.array = {values, count}}};
}
// The three floats are stored straight into an etp_point3d_t, unlike calibration points, which are
// sent as separate fixed22x42 fields.
request_field point3d(float x, float y, float z) {
    return {.kind = request_field::POINT3D, .value = {.point = {x, y, z}}};
}
// The pair keeps its members in the order they are passed to this helper.
request_field u32_pair(uint32_t first, uint32_t second) {
    return {.kind = request_field::U32_PAIR, .value = {.pair = {first, second}}};
}
// The list count is fixed at 0, so the element type is the only value the caller chooses.
request_field empty_list(uint32_t element_type) {
    return {.kind = request_field::LIST, .value = {.list = {0, element_type}}};
}

// Refused before anything is written. A NULL blob with a length would go out
// as a header announcing bytes that never follow; a NULL array would be read
// from. Lengths whose length word would pass 32 bits are refused by the field
// encoders themselves.
bool arguments_valid(std::initializer_list<request_field> fields) {
    // Every field is checked before the queue is opened, so a refused call leaves the caller's
    // buffer untouched.
    for (const request_field& f : fields) {
        // Null text is refused in every case, because a string field has no length that could mark
        // it as empty.
        if (f.kind == request_field::TEXT && f.value.text == nullptr) {
            return false;
        }
        // blob(nullptr, 0) passes and goes out as an empty blob; blob(nullptr, 8) is refused here.
        if (f.kind == request_field::BLOB && f.value.blob.data == nullptr && f.value.blob.length != 0) {
            return false;
        }
        // The same rule as for blobs applies: u32_array(nullptr, 0) passes, while
        // u32_array(nullptr, 3) is refused.
        if (f.kind == request_field::U32_ARRAY && f.value.array.values == nullptr &&
            f.value.array.count != 0) {
            return false;
        }
    }
    return true;
}

// Dispatches on kind to the matching libetp writer and passes its result back; build_request
// treats any nonzero result as failure.
int write_field(etp_opq_t* q, const request_field& f) {
    switch (f.kind) {
    case request_field::U32:
        return etp_opq_write_u32(q, f.value.u32);
    case request_field::S32:
        return etp_opq_write_s32(q, f.value.s32);
    case request_field::F16X16:
        return etp_opq_write_f16x16(q, f.value.f16x16);
    case request_field::F22X42:
        return etp_opq_write_f22x42(q, f.value.f22x42);
    case request_field::TEXT:
        return etp_opq_write_string(q, f.value.text);
    case request_field::BLOB:
        return etp_opq_write_blob(q, f.value.blob.data, f.value.blob.length);
    case request_field::U32_ARRAY:
        return etp_opq_write_u32_arr(q, f.value.array.values, f.value.array.count);
    case request_field::POINT3D:
        return etp_opq_write_point3d(q, &f.value.point);
    case request_field::U32_PAIR:
        return etp_opq_write_u32_pair(q, &f.value.pair);
    case request_field::LIST:
        return etp_opq_write_list(q, f.value.list.count, f.value.list.element_type);
    }
    // Reached only if kind holds a value outside kind_t, because every enumerator returns above.
    return -1;
}

// Init the queue, write the fields, take the payload length, write the 'Q'
// header; returns 24 + payload length, or 0 when anything failed, and only
// then hands back the definition.
size_t build_request(uint32_t op_code, uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                     qtp_response_definition_t* definition,
                     std::initializer_list<request_field> fields = {}) {
    // Validation comes first, so a null text argument returns 0 without calling etp_opq_init.
    if (!arguments_valid(fields)) {
        return 0;
    }
    // No packet can be longer than the 32-bit cursor, so a larger buffer is
    // used as 4 GiB - 1 rather than cut to its low 32 bits.
    constexpr size_t max_size = std::numeric_limits<uint32_t>::max();
    // Example: a 100-byte buffer gives size 100, while a 5 GiB buffer gives 4294967295 rather than
    // 1 GiB, which is what keeping only the low 32 bits would give.
    const uint32_t size = static_cast<uint32_t>(buffer_size < max_size ? buffer_size : max_size);
    etp_opq_t q;
    // If the queue cannot be opened over this buffer, the request is abandoned with 0 and nothing
    // else is attempted.
    if (etp_opq_init(&q, buffer, size) != 0) {
        return 0;
    }
    // Fields are written in initializer-list order, which is the wire order, so reordering a
    // builder's list changes the packet.
    for (const request_field& f : fields) {
        // The first failing field stops the build. Bytes already written stay in the buffer, but
        // the 0 return tells the caller to discard them.
        if (write_field(&q, f) != 0) {
            return 0;
        }
    }
    uint32_t payload_length = 0;
    // The length is read only after every field is written, so the header describes exactly the
    // payload the queue now holds.
    if (etp_opq_payload_len(&q, &payload_length) != 0) {
        return 0;
    }
    // The header carries the request kind, the transaction id, the op code and the measured
    // payload length; the two remaining fields are always 0 here.
    const etp_header_t header{ETP_KIND_REQUEST, transaction_id, 0, op_code, 0, payload_length};
    // The header is written after the payload because its length field depends on it; a failure
    // here still returns 0.
    if (etp_opq_write_header(&q, &header) != 0) {
        return 0;
    }
    // The definition is filled only on this success path and only when the caller passed one.
    // After a failed build the caller's definition is never written.
    if (definition != nullptr) {
        qtp_response_definition(op_code, definition);
    }
    // The total is the header size plus the payload length. Example: a payload of 16 bytes gives
    // ETP_HEADER_SIZE + 16.
    return size_t{ETP_HEADER_SIZE} + payload_length;
}

}  // namespace

// Maps stream types 1 to 11 onto kStreamIds. Example: type 1 gives 1280, type 7 gives 1290, type 8
// gives 6000, and types 0 or 12 give 0.
uint32_t qtp_stream_id_from_stream_type(uint32_t stream_type) {
    constexpr uint32_t count = sizeof kStreamIds / sizeof kStreamIds[0];
    // The stream_type >= 1 test keeps stream_type - 1 from wrapping around to a huge index when
    // the type is 0.
    return stream_type >= 1 && stream_type <= count ? kStreamIds[stream_type - 1] : 0;
}

// Sends the versions as one u32 array. A null array is accepted only with count 0, and the
// response definition is passed through.
size_t qtp_upgrade_channel_protocol(uint32_t transaction_id, const uint32_t* protocol_versions,
                                    uint32_t count, uint8_t* buffer, size_t buffer_size,
                                    qtp_response_definition_t* definition) {
    return build_request(OP_UPGRADE_CHANNEL_PROTOCOL, transaction_id, buffer, buffer_size, definition,
                         {u32_array(protocol_versions, count)});
}

// No payload fields are written and no definition is requested, so the packet is a bare header.
size_t qtp_calibration_start(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_CALIBRATION_START, transaction_id, buffer, buffer_size, nullptr);
}

// The eye selection value is sent unchanged as the only payload word.
size_t qtp_calibration_start_enabled_eye(uint32_t transaction_id, uint32_t eye_selection,
                                         uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_CALIBRATION_START_ENABLED_EYE, transaction_id, buffer, buffer_size,
                         nullptr, {u32(eye_selection)});
}

size_t qtp_calibration_stop(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_CALIBRATION_STOP, transaction_id, buffer, buffer_size, nullptr);
}

// x and y each go out as fixed22x42 of their double value, followed by the eye selection as a u32.
size_t qtp_calibration_add_point(uint32_t transaction_id, float x, float y, uint32_t eye_selection,
                                 uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_CALIBRATION_ADD_POINT, transaction_id, buffer, buffer_size, nullptr,
                         {f22x42(x), f22x42(y), u32(eye_selection)});
}

// Same layout as the 2D point, with z inserted before the eye selection.
size_t qtp_calibration_add_point_3d(uint32_t transaction_id, float x, float y, float z,
                                    uint32_t eye_selection, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_CALIBRATION_ADD_POINT_3D, transaction_id, buffer, buffer_size, nullptr,
                         {f22x42(x), f22x42(y), f22x42(z), u32(eye_selection)});
}

// The field layout matches qtp_calibration_add_point; only the op code and the meaning of the last
// word differ.
size_t qtp_calibration_add_point_per_eye(uint32_t transaction_id, float x, float y, uint32_t eye,
                                         uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_CALIBRATION_ADD_POINT_PER_EYE, transaction_id, buffer, buffer_size,
                         nullptr, {f22x42(x), f22x42(y), u32(eye)});
}

size_t qtp_calibration_clear(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_CALIBRATION_CLEAR, transaction_id, buffer, buffer_size, nullptr);
}

// A bare request; the caller gets no response definition back from this builder.
size_t qtp_calibration_calculate_and_set(uint32_t transaction_id, uint8_t* buffer,
                                         size_t buffer_size) {
    return build_request(OP_CALIBRATION_CALCULATE_AND_SET, transaction_id, buffer, buffer_size,
                         nullptr);
}

size_t qtp_calibration_calculate_and_set_per_eye(uint32_t transaction_id, uint8_t* buffer,
                                                 size_t buffer_size) {
    return build_request(OP_CALIBRATION_CALCULATE_AND_SET_PER_EYE, transaction_id, buffer,
                         buffer_size, nullptr);
}

// Uses the same x, y, eye-selection layout as adding a point, so both can be built from the same
// values.
size_t qtp_calibration_remove_point(uint32_t transaction_id, float x, float y,
                                    uint32_t eye_selection, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_CALIBRATION_REMOVE_POINT, transaction_id, buffer, buffer_size, nullptr,
                         {f22x42(x), f22x42(y), u32(eye_selection)});
}

// The 3D removal mirrors qtp_calibration_add_point_3d field for field.
size_t qtp_calibration_remove_point_3d(uint32_t transaction_id, float x, float y, float z,
                                       uint32_t eye_selection, uint8_t* buffer,
                                       size_t buffer_size) {
    return build_request(OP_CALIBRATION_REMOVE_POINT_3D, transaction_id, buffer, buffer_size,
                         nullptr, {f22x42(x), f22x42(y), f22x42(z), u32(eye_selection)});
}

// Has no payload, but it does pass the caller's definition so the reply can be decoded.
size_t qtp_calibration_get_data(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                qtp_response_definition_t* definition) {
    return build_request(OP_CALIBRATION_GET_DATA, transaction_id, buffer, buffer_size, definition);
}

// The calibration bytes go out as one blob. Null data with length 0 sends an empty blob, while
// null data with a nonzero length returns 0.
size_t qtp_calibration_set_data(uint32_t transaction_id, const void* data, uint32_t length,
                                uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_CALIBRATION_SET_DATA, transaction_id, buffer, buffer_size, nullptr,
                         {blob(data, length)});
}

size_t qtp_xds_enumerate_stream_types(uint32_t transaction_id, uint8_t* buffer,
                                      size_t buffer_size, qtp_response_definition_t* definition) {
    return build_request(OP_XDS_ENUMERATE_STREAM_TYPES, transaction_id, buffer, buffer_size,
                         definition);
}

// The stream type is translated before writing. An unknown type becomes stream id 0 and is sent,
// not refused.
size_t qtp_xds_enumerate_stream_type_columns(uint32_t transaction_id, uint32_t stream_type,
                                             uint8_t* buffer, size_t buffer_size,
                                             qtp_response_definition_t* definition) {
    return build_request(OP_XDS_ENUMERATE_STREAM_TYPE_COLUMNS, transaction_id, buffer, buffer_size,
                         definition, {u32(qtp_stream_id_from_stream_type(stream_type))});
}

// The payload is the mapped stream id followed by the column id array. A null array is allowed
// only with count 0.
size_t qtp_xds_subscribe(uint32_t transaction_id, uint32_t stream_type, const uint32_t* column_ids,
                         uint32_t count, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_XDS_SUBSCRIBE, transaction_id, buffer, buffer_size, nullptr,
                         {u32(qtp_stream_id_from_stream_type(stream_type)), u32_array(column_ids, count)});
}

// Only the mapped stream id is sent, so an out-of-range type unsubscribes id 0.
size_t qtp_xds_unsubscribe(uint32_t transaction_id, uint32_t stream_type, uint8_t* buffer,
                           size_t buffer_size) {
    return build_request(OP_XDS_UNSUBSCRIBE, transaction_id, buffer, buffer_size, nullptr,
                         {u32(qtp_stream_id_from_stream_type(stream_type))});
}

// The key name is sent as a string; a null key returns 0 before the buffer is touched.
size_t qtp_config_get_key(uint32_t transaction_id, const char* key_name, uint8_t* buffer,
                          size_t buffer_size, qtp_response_definition_t* definition) {
    return build_request(OP_CONFIG_GET_KEY, transaction_id, buffer, buffer_size, definition,
                         {text(key_name)});
}

size_t qtp_config_get_properties(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                 qtp_response_definition_t* definition) {
    return build_request(OP_CONFIG_GET_PROPERTIES, transaction_id, buffer, buffer_size, definition);
}

size_t qtp_get_capabilities(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                            qtp_response_definition_t* definition) {
    return build_request(OP_GET_CAPABILITIES, transaction_id, buffer, buffer_size, definition);
}

size_t qtp_info_get_head_movement_box(uint32_t transaction_id, uint8_t* buffer,
                                      size_t buffer_size, qtp_response_definition_t* definition) {
    return build_request(OP_INFO_GET_HEAD_MOVEMENT_BOX, transaction_id, buffer, buffer_size,
                         definition);
}

size_t qtp_info_get_unit_information(uint32_t transaction_id, uint8_t* buffer,
                                     size_t buffer_size, qtp_response_definition_t* definition) {
    return build_request(OP_INFO_GET_UNIT_INFORMATION, transaction_id, buffer, buffer_size,
                         definition);
}

size_t qtp_xconfig_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                       qtp_response_definition_t* definition) {
    return build_request(OP_XCONFIG_GET, transaction_id, buffer, buffer_size, definition);
}

// The corners are written as top-left, top-right, then bottom-left, each as one point3d node, and
// the empty list always closes the payload.
size_t qtp_xconfig_set(uint32_t transaction_id, float top_left_x, float top_left_y,
                       float top_left_z, float top_right_x, float top_right_y, float top_right_z,
                       float bottom_left_x, float bottom_left_y, float bottom_left_z,
                       uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_XCONFIG_SET, transaction_id, buffer, buffer_size, nullptr,
                         {point3d(top_left_x, top_left_y, top_left_z),
                          point3d(top_right_x, top_right_y, top_right_z),
                          point3d(bottom_left_x, bottom_left_y, bottom_left_z),
                          empty_list(XCONFIG_LIST_ELEMENT_TYPE)});
}

size_t qtp_info_xconfig_get_writable(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                     qtp_response_definition_t* definition) {
    return build_request(OP_INFO_XCONFIG_GET_WRITABLE, transaction_id, buffer, buffer_size,
                         definition);
}

// The left point is written before the right point, each as a point3d of the three floats given.
size_t qtp_lens_configuration_set(uint32_t transaction_id, float left_x, float left_y,
                                  float left_z, float right_x, float right_y, float right_z,
                                  uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_LENS_CONFIGURATION_SET, transaction_id, buffer, buffer_size, nullptr,
                         {point3d(left_x, left_y, left_z), point3d(right_x, right_y, right_z)});
}

size_t qtp_lens_configuration_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                  qtp_response_definition_t* definition) {
    return build_request(OP_LENS_CONFIGURATION_GET, transaction_id, buffer, buffer_size, definition);
}

size_t qtp_info_lens_configuration_get_writable(uint32_t transaction_id, uint8_t* buffer,
                                                size_t buffer_size,
                                                qtp_response_definition_t* definition) {
    return build_request(OP_INFO_LENS_CONFIGURATION_GET_WRITABLE, transaction_id, buffer,
                         buffer_size, definition);
}

size_t qtp_info_get_status(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                           qtp_response_definition_t* definition) {
    return build_request(OP_INFO_GET_STATUS, transaction_id, buffer, buffer_size, definition);
}

// Both values are sent as plain u32 words in argument order.
size_t qtp_diagnostics_dump_images(uint32_t transaction_id, uint32_t first_value,
                                   uint32_t second_value, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_DIAGNOSTICS_DUMP_IMAGES, transaction_id, buffer, buffer_size, nullptr,
                         {u32(first_value), u32(second_value)});
}

// One u32 argument is sent, and the definition is passed through for the reply.
size_t qtp_diagnostics_get_diag(uint32_t transaction_id, uint32_t value, uint8_t* buffer,
                                size_t buffer_size, qtp_response_definition_t* definition) {
    return build_request(OP_DIAGNOSTICS_GET_DIAG, transaction_id, buffer, buffer_size, definition,
                         {u32(value)});
}

size_t qtp_framerate_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                         qtp_response_definition_t* definition) {
    return build_request(OP_FRAMERATE_GET, transaction_id, buffer, buffer_size, definition);
}

// The rate goes out as a 16.16 fixed-point field, unlike calibration coordinates, which use
// fixed22x42.
size_t qtp_framerate_set(uint32_t transaction_id, float rate, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_FRAMERATE_SET, transaction_id, buffer, buffer_size, nullptr,
                         {f16x16(rate)});
}

size_t qtp_framerate_enumerate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                               qtp_response_definition_t* definition) {
    return build_request(OP_FRAMERATE_ENUMERATE, transaction_id, buffer, buffer_size, definition);
}

size_t qtp_frequencies_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                           qtp_response_definition_t* definition) {
    return build_request(OP_FREQUENCIES_GET, transaction_id, buffer, buffer_size, definition);
}

// The two frequencies travel as one u32 pair node rather than as two separate u32 fields.
size_t qtp_frequencies_set(uint32_t transaction_id, uint32_t first, uint32_t second,
                           uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_FREQUENCIES_SET, transaction_id, buffer, buffer_size, nullptr,
                         {u32_pair(second, first)});
}

size_t qtp_frequencies_enumerate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                 qtp_response_definition_t* definition) {
    return build_request(OP_FREQUENCIES_ENUMERATE, transaction_id, buffer, buffer_size, definition);
}

size_t qtp_name_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                    qtp_response_definition_t* definition) {
    return build_request(OP_NAME_GET, transaction_id, buffer, buffer_size, definition);
}

// The name is sent as a string; null is refused with 0.
size_t qtp_name_set(uint32_t transaction_id, const char* name, uint8_t* buffer,
                    size_t buffer_size) {
    return build_request(OP_NAME_SET, transaction_id, buffer, buffer_size, nullptr, {text(name)});
}

// The extension id is the only payload word.
size_t qtp_extension_enable(uint32_t transaction_id, uint32_t extension_id, uint8_t* buffer,
                            size_t buffer_size) {
    return build_request(OP_EXTENSION_ENABLE, transaction_id, buffer, buffer_size, nullptr,
                         {u32(extension_id)});
}

size_t qtp_extension_enumerate_available(uint32_t transaction_id, uint8_t* buffer,
                                         size_t buffer_size,
                                         qtp_response_definition_t* definition) {
    return build_request(OP_EXTENSION_ENUMERATE_AVAILABLE, transaction_id, buffer, buffer_size,
                         definition);
}

size_t qtp_extension_enumerate_enabled(uint32_t transaction_id, uint8_t* buffer,
                                       size_t buffer_size, qtp_response_definition_t* definition) {
    return build_request(OP_EXTENSION_ENUMERATE_ENABLED, transaction_id, buffer, buffer_size,
                         definition);
}

size_t qtp_lowblinkmode_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                            qtp_response_definition_t* definition) {
    return build_request(OP_LOWBLINKMODE_GET, transaction_id, buffer, buffer_size, definition);
}

// The mode is sent unchanged as one u32.
size_t qtp_lowblinkmode_set(uint32_t transaction_id, uint32_t mode, uint8_t* buffer,
                            size_t buffer_size) {
    return build_request(OP_LOWBLINKMODE_SET, transaction_id, buffer, buffer_size, nullptr,
                         {u32(mode)});
}

size_t qtp_diode_config_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                            qtp_response_definition_t* definition) {
    return build_request(OP_DIODE_CONFIG_GET, transaction_id, buffer, buffer_size, definition);
}

// The configuration name is sent as a string, and a null name returns 0.
size_t qtp_diode_config_set(uint32_t transaction_id, const char* configuration_name,
                            uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_DIODE_CONFIG_SET, transaction_id, buffer, buffer_size, nullptr,
                         {text(configuration_name)});
}

size_t qtp_diode_config_enumerate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                  qtp_response_definition_t* definition) {
    return build_request(OP_DIODE_CONFIG_ENUMERATE, transaction_id, buffer, buffer_size, definition);
}

size_t qtp_geometry_mounting_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                 qtp_response_definition_t* definition) {
    return build_request(OP_GEOMETRY_MOUNTING_GET, transaction_id, buffer, buffer_size, definition);
}

size_t qtp_power_save_activate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_POWER_SAVE_ACTIVATE, transaction_id, buffer, buffer_size, nullptr);
}

size_t qtp_power_save_deactivate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_POWER_SAVE_DEACTIVATE, transaction_id, buffer, buffer_size, nullptr);
}

size_t qtp_remote_wake_activate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_REMOTE_WAKE_ACTIVATE, transaction_id, buffer, buffer_size, nullptr);
}

size_t qtp_remote_wake_deactivate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_REMOTE_WAKE_DEACTIVATE, transaction_id, buffer, buffer_size, nullptr);
}

size_t qtp_persistent_file_list(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                                qtp_response_definition_t* definition) {
    return build_request(OP_PERSISTENT_FILE_LIST, transaction_id, buffer, buffer_size, definition);
}

// The file name is written before the data blob. A null name is refused even when the data is
// valid, and null data is allowed only with length 0.
size_t qtp_persistent_file_write(uint32_t transaction_id, const char* file_name, const void* data,
                                 uint32_t length, uint8_t* buffer, size_t buffer_size,
                                 qtp_response_definition_t* definition) {
    return build_request(OP_PERSISTENT_FILE_WRITE, transaction_id, buffer, buffer_size, definition,
                         {text(file_name), blob(data, length)});
}

// Read and erase share this layout: a single file-name string plus a definition for the reply.
size_t qtp_persistent_file_read(uint32_t transaction_id, const char* file_name, uint8_t* buffer,
                                size_t buffer_size, qtp_response_definition_t* definition) {
    return build_request(OP_PERSISTENT_FILE_READ, transaction_id, buffer, buffer_size, definition,
                         {text(file_name)});
}

size_t qtp_persistent_file_erase(uint32_t transaction_id, const char* file_name, uint8_t* buffer,
                                 size_t buffer_size, qtp_response_definition_t* definition) {
    return build_request(OP_PERSISTENT_FILE_ERASE, transaction_id, buffer, buffer_size, definition,
                         {text(file_name)});
}

// The state value is sent unchanged as one u32.
size_t qtp_set_tracker_pause_state(uint32_t transaction_id, uint32_t state, uint8_t* buffer,
                                   size_t buffer_size) {
    return build_request(OP_SET_TRACKER_PAUSE_STATE, transaction_id, buffer, buffer_size, nullptr,
                         {u32(state)});
}

size_t qtp_combined_gaze_eye_selection_set(uint32_t transaction_id, uint32_t selection,
                                           uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_COMBINED_GAZE_EYE_SELECTION_SET, transaction_id, buffer, buffer_size,
                         nullptr, {u32(selection)});
}

size_t qtp_combined_gaze_eye_selection_get(uint32_t transaction_id, uint8_t* buffer,
                                           size_t buffer_size,
                                           qtp_response_definition_t* definition) {
    return build_request(OP_COMBINED_GAZE_EYE_SELECTION_GET, transaction_id, buffer, buffer_size,
                         definition);
}

size_t qtp_face_type_get(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                         qtp_response_definition_t* definition) {
    return build_request(OP_FACE_TYPE_GET, transaction_id, buffer, buffer_size, definition);
}

size_t qtp_face_type_set(uint32_t transaction_id, const char* face_type, uint8_t* buffer,
                         size_t buffer_size) {
    return build_request(OP_FACE_TYPE_SET, transaction_id, buffer, buffer_size, nullptr,
                         {text(face_type)});
}

size_t qtp_face_type_enumerate(uint32_t transaction_id, uint8_t* buffer, size_t buffer_size,
                               qtp_response_definition_t* definition) {
    return build_request(OP_FACE_TYPE_ENUMERATE, transaction_id, buffer, buffer_size, definition);
}

// Both values are written as signed 32-bit fields, so negative arguments keep their sign on the
// wire.
size_t qtp_force_frame_sequence(uint32_t transaction_id, int32_t first_value, int32_t second_value,
                                uint8_t* buffer, size_t buffer_size) {
    return build_request(OP_FORCE_FRAME_SEQUENCE, transaction_id, buffer, buffer_size, nullptr,
                         {s32(first_value), s32(second_value)});
}

// The mode is signed, unlike the unsigned mode of qtp_lowblinkmode_set.
size_t qtp_set_algo_box_mode(uint32_t transaction_id, int32_t mode, uint8_t* buffer,
                             size_t buffer_size) {
    return build_request(OP_SET_ALGO_BOX_MODE, transaction_id, buffer, buffer_size, nullptr,
                         {s32(mode)});
}

// The caller's bytes go out as one opaque blob. The empty-blob and null rules are the same as for
// qtp_calibration_set_data, and the definition is passed through.
size_t qtp_custom_command(uint32_t transaction_id, const void* data, uint32_t length,
                          uint8_t* buffer, size_t buffer_size,
                          qtp_response_definition_t* definition) {
    return build_request(OP_CUSTOM_COMMAND, transaction_id, buffer, buffer_size, definition,
                         {blob(data, length)});
}
