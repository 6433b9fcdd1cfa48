// The legacy tracker client: error reports, the tracker's life cycle, the
// request exchange on the main link and the dispatch of what the device sends.
#include "tracker_internal.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "qtp_request_builders.h"

// ---- Errors and reports -------------------------------------------------------

namespace {

constexpr const char* kErrorNames[] = {
    "TRACKER_ERROR_NO_ERROR",          "TRACKER_ERROR_INTERNAL",
    "TRACKER_ERROR_NOT_SUPPORTED",     "TRACKER_ERROR_INVALID_PARAMETER",
    "TRACKER_ERROR_CONNECTION_FAILED", "TRACKER_ERROR_BUFFER_TOO_SMALL",
    "TRACKER_ERROR_ALLOCATION_FAILED", "TRACKER_ERROR_OPERATION_FAILED",
    "TRACKER_ERROR_FIRMWARE_NO_RESPONSE", "TRACKER_ERROR_BAD_STATE",
    "TRACKER_ERROR_TOO_MANY_SUBSCRIBERS",
};

// Parser results 0 to 21 as tracker errors; 1 never reaches the table. A
// payload the parser refused for its length (4) is a link out of step.
constexpr tracker_error_t kParserResults[] = {
    TRACKER_ERROR_NO_ERROR,          TRACKER_ERROR_INTERNAL,          // 0, 1
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_INTERNAL,          // 2, 3
    TRACKER_ERROR_CONNECTION_FAILED, TRACKER_ERROR_INTERNAL,          // 4, 5
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_INTERNAL,          // 6, 7
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_NOT_SUPPORTED,     // 8, 9
    TRACKER_ERROR_NOT_SUPPORTED,     TRACKER_ERROR_OPERATION_FAILED,  // 10, 11
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_NOT_SUPPORTED,     // 12, 13
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_NOT_SUPPORTED,     // 14, 15
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_BAD_STATE,         // 16, 17
    TRACKER_ERROR_INVALID_PARAMETER, TRACKER_ERROR_INTERNAL,          // 18, 19
    TRACKER_ERROR_INTERNAL,          TRACKER_ERROR_TOO_MANY_SUBSCRIBERS,  // 20, 21
};

// Per thread: one shared buffer would be a data race between reporting threads.
thread_local char undefined_error_text[64];

}  // namespace

const char* tracker_string_from_error(tracker_error_t error) {
    if (error < std::size(kErrorNames)) return kErrorNames[error];
    std::snprintf(undefined_error_text, sizeof undefined_error_text,
                  "Undefined tracker error (0x%x).", static_cast<unsigned>(error));
    return undefined_error_text;
}

tracker_error_t tracker_error_from_parser_result(uint32_t parser_result) {
    return parser_result < std::size(kParserResults) ? kParserResults[parser_result]
                                                     : TRACKER_ERROR_INTERNAL;
}

tracker_error_t report_tracker_error(logging_setup sink, tracker_error_t error, const char* file,
                                     const char* function, int line) {
    if (error == TRACKER_ERROR_NO_ERROR) return error;
    char text[512] = {};
    std::snprintf(text, sizeof text, "%s in %s(%d), %s", tracker_string_from_error(error), file,
                  line, function);
    log_builder(sink, LOGGING_LEVEL_ERROR, create_tags(0, "tracker", nullptr), nullptr, file,
                function, line, "%s (%08x)", text, static_cast<unsigned>(error));
    return error;
}

void report_link_refusal(tracker_t* tracker, tracker_link_t link) {
    const logging_tag_list tags = create_tags(0, "tracker", nullptr);
    const char* file = log_file_base_name(__FILE__);
    // A local device's socket refused for being shown as the overflow uid
    // (the transport says so once in the process): the refusal of a local
    // link carries no cause of its own.
    if (const char* text = transport_unmapped_refusal_to_tell()) {
        log_builder(tracker->logging, LOGGING_LEVEL_WARNING, tags, nullptr, file, __func__, __LINE__, "%s", text);
    }
    transport_refusal_t refusal{};
    if (transport_client_last_refusal(&refusal) != TRANSPORT_ERROR_NO_ERROR ||
        refusal.cause == TRANSPORT_REFUSAL_NONE)
        return;
    transport_refusal_t& logged = tracker->logged_refusals[link];
    // Each text was written whole, zeros behind it.
    if (std::memcmp(&logged, &refusal, sizeof refusal) == 0) return;
    logged = refusal;
    const char* name = link == TRACKER_LINK_MAIN ? "main" : "time-sync";
    if (refusal.cause == TRANSPORT_REFUSAL_UNMAPPED_OWNER) {
        // Where this user is mapped, the socket is surely not its own.
        log_builder(tracker->logging, LOGGING_LEVEL_WARNING, tags, nullptr, file, __func__, __LINE__,
                    "The %s link to %s is refused: a socket at %s, from where it could answer as the device at "
                    "%s, is shown as the overflow uid %u, and this process's user namespace does not map every "
                    "user, so whose it is cannot be told%s",
                    name, tracker->config.url, refusal.socket, refusal.peer, static_cast<unsigned>(refusal.uid),
                    refusal.may_be_own ? " (it may be this user's own)" : "");
    } else if (refusal.cause == TRANSPORT_REFUSAL_FOREIGN_SOCKET) {
        log_builder(tracker->logging, LOGGING_LEVEL_WARNING, tags, nullptr, file, __func__, __LINE__,
                    "The %s link to %s is refused: a socket of user %u, neither this user nor root, is at %s, "
                    "from where it could answer as the device at %s",
                    name, tracker->config.url, static_cast<unsigned>(refusal.uid), refusal.socket, refusal.peer);
    } else {
        char text[128];
        log_builder(tracker->logging, LOGGING_LEVEL_WARNING, tags, nullptr, file, __func__, __LINE__,
                    "The %s link to %s is refused: whose sockets are at %s cannot be read (%s)", name,
                    tracker->config.url, refusal.peer, strerror_r(refusal.error, text, sizeof text));
    }
}

void tracker_qtp_log(void* user, qtp_parser_log_level_t level, const char* message) {
    const logging_setup& sink = static_cast<tracker_t*>(user)->logging;
    if (sink.log == nullptr) return;
    logging_level mapped = level >= 1 && level <= 4 ? static_cast<logging_level>(level)
                                                    : LOGGING_LEVEL_ERROR;
    sink.log(mapped, sink.user_data, sink.source_tag, message, create_tags(0, "qtp", nullptr),
             nullptr);
}

// ---- Stream identifiers -------------------------------------------------------

namespace {

// Indexed by protocol stream type 0 to 11.
constexpr uint32_t kStreamIdOfProtocol[] = {0, 1, 2, 3, 13, 4, 5, 6, 7, 8, 9, 11};
// Indexed by identifier 0 to 11.
constexpr uint32_t kProtocolOfStreamId[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 0, 11};

}  // namespace

uint32_t tracker_stream_id_from_protocol(uint32_t protocol_stream_type) {
    return protocol_stream_type < std::size(kStreamIdOfProtocol)
               ? kStreamIdOfProtocol[protocol_stream_type]
               : TRACKER_STREAM_ID_OTHER;
}

uint32_t tracker_protocol_from_stream_id(uint32_t stream_id) {
    return stream_id < std::size(kProtocolOfStreamId) ? kProtocolOfStreamId[stream_id] : 0;
}

// ---- Memory -------------------------------------------------------------------

void* tracker_alloc(tracker_t* tracker, size_t size) {
    if (tracker->has_custom_alloc)
        return tracker->custom_alloc.alloc_func(tracker->custom_alloc.user_data, size);
    return std::malloc(size);
}

void tracker_free(tracker_t* tracker, void* block) {
    if (block == nullptr) return;
    if (tracker->has_custom_alloc) {
        tracker->custom_alloc.free_func(tracker->custom_alloc.user_data, block);
    } else {
        std::free(block);
    }
}

namespace {

// Lets the kept parser block go; the parser holds no part of it.
void release_parser_block(tracker_t* tracker) {
    tracker_free(tracker, tracker->parser_block);
    tracker->parser_block_free = nullptr;
    tracker->parser_block = nullptr;
    tracker->parser_block_size = 0;
}

}  // namespace

void* tracker_qtp_alloc(void* user, size_t size) {
    auto* tracker = static_cast<tracker_t*>(user);
    // A block too large to keep leaves the kept one as it is.
    if (size > TRACKER_CACHED_BLOCK_LIMIT) return tracker_alloc(tracker, size);
    if (tracker->parser_block_free != nullptr) {
        if (tracker->parser_block_size >= size) {
            tracker->parser_block_free = nullptr;
            return tracker->parser_block;
        }
        release_parser_block(tracker);
    }
    void* block = tracker_alloc(tracker, size);
    if (tracker->parser_block == nullptr && block != nullptr) {
        tracker->parser_block = block;
        tracker->parser_block_size = size;
    }
    return block;
}

void tracker_qtp_free(void* user, void* block) {
    auto* tracker = static_cast<tracker_t*>(user);
    if (block != nullptr && block == tracker->parser_block) {
        tracker->parser_block_free = tracker->parser_block;
        return;
    }
    tracker_free(tracker, block);
}

namespace {

void release_large_blob_buffer(tracker_t* tracker) {
    tracker_free(tracker, tracker->large_blob_buffer);
    tracker->large_blob_buffer = nullptr;
    tracker->large_blob_buffer_size = 0;
}

// Both caches go with the link: a tracker that waits to reconnect holds
// nothing a device once sized.
void release_caches(tracker_t* tracker) {
    if (tracker->parser_block_free != nullptr) release_parser_block(tracker);
    release_large_blob_buffer(tracker);
}

}  // namespace

void tracker_release_response(tracker_t* tracker) {
    if (tracker->large_blob_buffer_size > TRACKER_CACHED_BLOCK_LIMIT) release_large_blob_buffer(tracker);
}

// ---- Package dispatch -----------------------------------------------------------

namespace {

tracker_error_t dispatch_package(tracker_t* tracker, const qtp_package_t* package) {
    switch (package->kind) {
        case QTP_PACKAGE_KIND_STREAM: return process_stream(tracker, package);
        case QTP_PACKAGE_KIND_NOTIFICATION:
            return process_notification(tracker->config.user_data,
                                        tracker->config.notification_callback,
                                        package->notification_type, package->value_count,
                                        package->values);
        default: return TRACKER_ERROR_NO_ERROR;
    }
}

}  // namespace

tracker_error_t parse_all_added_data(tracker_t* tracker, tracker_response_wait_t* wait) {
    tracker_error_t pass = TRACKER_ERROR_NO_ERROR;
    for (;;) {
        // The parser writes only the fields a package's kind uses: a record
        // left from the previous package would lend a failed parse its id.
        qtp_package_t package{};
        uint32_t parsed = qtp_parser_parse(tracker->parser, &package);
        if (parsed == QTP_PARSER_NEED_DATA) break;

        tracker_error_t error;
        if (parsed != QTP_PARSER_PACKAGE) {
            error = TRACKER_REPORT(tracker->logging, tracker_error_from_parser_result(parsed));
        } else {
            error = dispatch_package(tracker, &package);
            if (package.kind != QTP_PACKAGE_KIND_RESPONSE)
                transport_signal_raise(tracker->data_arrived_signal);
            TRACKER_REPORT(tracker->logging, error);
        }
        // A length word the link cannot deliver wins over any other failure:
        // nothing behind it can be read, and the owner must reconnect.
        const bool link_broken = parsed == QTP_PARSER_ERROR_PAYLOAD_REFUSED;
        if (pass == TRACKER_ERROR_NO_ERROR || link_broken) pass = error;
        if (wait == nullptr) continue;

        // Only a response answers a request: a notification or row tagged
        // with the same id must not be taken for it, nor a second response.
        bool awaited = package.kind == QTP_PACKAGE_KIND_RESPONSE &&
                       package.transaction_id == wait->awaited_transaction_id && !wait->captured;
        if (awaited) {
            wait->captured = true;
            *wait->response = package;
            *wait->verdict = error;
            if (parsed == QTP_PARSER_PACKAGE) {
                *wait->verdict = tracker_copy_response(tracker, wait->response);
            } else {
                wait->response->value_count = 0;
                wait->response->values = nullptr;
                if (wait->error == TRACKER_ERROR_NO_ERROR) wait->error = error;
            }
        } else if (parsed != QTP_PARSER_PACKAGE && package.kind == QTP_PACKAGE_KIND_OTHER &&
                   (wait->error == TRACKER_ERROR_NO_ERROR || link_broken)) {
            // A packet the parser could not read may have been the answer.
            wait->error = error;
        }
    }
    return pass;
}

// ---- Response copy ----------------------------------------------------------------

namespace {

// At most the first 11,999 bytes of the area are used.
constexpr size_t kResponseAreaLimit = TRACKER_RESPONSE_MEMORY_SIZE - 1;

struct response_area_t {
    uint8_t* base;
    size_t used;

    // Room for bytes, aligned so that copied records can be read in place.
    uint8_t* take(size_t bytes) {
        size_t at = (used + 7) / 8 * 8;
        if (at > kResponseAreaLimit || bytes > kResponseAreaLimit - at) return nullptr;
        used = at + bytes;
        return base + at;
    }
    size_t room() const {
        size_t at = (used + 7) / 8 * 8;
        return at >= TRACKER_RESPONSE_MEMORY_SIZE ? 0 : TRACKER_RESPONSE_MEMORY_SIZE - at;
    }
};

template <typename T>
void slot_put(qtp_value_t* slot, size_t offset, T value) {
    std::memcpy(slot->value + offset, &value, sizeof value);
}

// Bytes per element of the values whose records lie behind a pointer at
// offset 8, with their count at offset 0; 0 for every other type.
size_t element_size(uint32_t type) {
    switch (type) {
        case QTP_VALUE_FIXED16X16_ARRAY: return sizeof(float);
        case 11: return 2 * sizeof(uint32_t);
        case 12: return 3 * sizeof(uint32_t);
        case QTP_VALUE_STREAM_TYPE_LIST: return sizeof(qtp_stream_type_record_t);
        case QTP_VALUE_COLUMN_LIST: return sizeof(qtp_column_record_t);
        case QTP_VALUE_STREAM_ROW: return sizeof(qtp_row_column_t);
        case QTP_VALUE_EXTENSION_LIST: return sizeof(qtp_extension_record_t);
        case QTP_VALUE_KEY_VALUES:
        case QTP_VALUE_KEY_VALUE_LIST: return sizeof(qtp_key_value_record_t);
        case QTP_VALUE_U32_PAIR_LIST: return 2 * sizeof(uint32_t);
        case QTP_VALUE_LED_CONFIG_LIST: return sizeof(qtp_led_record_t);
        case QTP_VALUE_REGION_GROUP_LIST: return sizeof(qtp_region_group_record_t);
        default: return 0;
    }
}

bool row_entry_copyable(uint32_t type) {
    return (type >= QTP_VALUE_U32 && type <= QTP_VALUE_FIXED16X16) || type == QTP_VALUE_POINT2D ||
           type == QTP_VALUE_POINT3D;
}

const char* copy_text(response_area_t* area, const char* text) {
    size_t size = std::strlen(text) + 1;
    uint8_t* to = area->take(size);
    if (to != nullptr) std::memcpy(to, text, size);
    return reinterpret_cast<const char*>(to);
}

bool copy_blob(tracker_t* tracker, response_area_t* area, qtp_value_t* slot) {
    auto [size, data] = blob_of(*slot);
    if (data == nullptr) return size == 0;
    if (size < area->room()) {
        uint8_t* to = area->take(size);
        if (to == nullptr) return false;
        std::memcpy(to, data, size);
        slot_put<const void*>(slot, 8, to);
        return true;
    }
    if (size > tracker->large_blob_buffer_size) {
        tracker_free(tracker, tracker->large_blob_buffer);
        tracker->large_blob_buffer = tracker_alloc(tracker, size);
        tracker->large_blob_buffer_size = tracker->large_blob_buffer != nullptr ? size : 0;
        if (tracker->large_blob_buffer == nullptr) return false;
    }
    std::memcpy(tracker->large_blob_buffer, data, size);
    slot_put<const void*>(slot, 8, tracker->large_blob_buffer);
    return true;
}

bool copy_value(tracker_t* tracker, response_area_t* area, qtp_value_t* slot) {
    switch (slot->type) {
        case QTP_VALUE_STRING: {
            const char* text = tracker_slot_value<const char*>(*slot, 0);
            if (text == nullptr) return true;
            const char* copy = copy_text(area, text);
            slot_put(slot, 0, copy);
            return copy != nullptr;
        }
        case QTP_VALUE_STRING_ARRAY: {
            auto [count, texts] = list_of<const char*>(*slot);
            if (count == 0 || texts == nullptr) return true;
            auto* copies = reinterpret_cast<const char**>(area->take(count * sizeof(char*)));
            if (copies == nullptr) return false;
            for (uint32_t i = 0; i < count; ++i) {
                copies[i] = texts[i] != nullptr ? copy_text(area, texts[i]) : nullptr;
                if (texts[i] != nullptr && copies[i] == nullptr) return false;
            }
            slot_put(slot, 8, copies);
            return true;
        }
        case QTP_VALUE_BLOB: return copy_blob(tracker, area, slot);
        default: break;
    }
    size_t each = element_size(slot->type);
    if (each == 0) return true;  // the value lives in the slot
    auto [count, records] = list_of<unsigned char>(*slot);
    if (count == 0 || records == nullptr) return true;
    if (slot->type == QTP_VALUE_STREAM_ROW) {
        for (const qtp_row_column_t& column : list_of<qtp_row_column_t>(*slot))
            if (!row_entry_copyable(column.value.type)) return false;
    }
    uint8_t* to = area->take(static_cast<size_t>(count) * each);
    if (to == nullptr) return false;
    std::memcpy(to, records, static_cast<size_t>(count) * each);
    slot_put<const void*>(slot, 8, to);
    return true;
}

}  // namespace

tracker_error_t tracker_copy_response(tracker_t* tracker, qtp_package_t* package) {
    response_area_t area{tracker->response_memory, 0};
    auto* slots = reinterpret_cast<qtp_value_t*>(tracker->response_memory);
    int32_t count = package->value_count;
    bool copied = count >= 0 && static_cast<size_t>(count) * sizeof(qtp_value_t) <= kResponseAreaLimit &&
                  (count == 0 || package->values != nullptr);
    if (copied && count > 0) {
        std::memcpy(slots, package->values, static_cast<size_t>(count) * sizeof(qtp_value_t));
        area.used = static_cast<size_t>(count) * sizeof(qtp_value_t);
        for (int32_t i = 0; copied && i < count; ++i) copied = copy_value(tracker, &area, &slots[i]);
    }
    if (!copied) {
        // Values left pointing into parser memory would dangle after the next
        // parse: the response goes back without any.
        package->value_count = 0;
        package->values = nullptr;
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    }
    package->values = slots;
    return TRACKER_ERROR_NO_ERROR;
}

// ---- Request exchange ---------------------------------------------------------------

namespace {

struct op_timeout_t {
    uint32_t op_code;
    int64_t timeout_us;
};

// Requests that take longer than the default; 0 waits without a deadline.
constexpr op_timeout_t kOpTimeouts[] = {
    {1030, 15'000'000},  // calibration add point
    {1031, 10'000'000},  // calibration add point 3d
    {1032, 10'000'000},  // calibration add point per eye
    {1070, 30'000'000},  // calibration compute and apply
    {1071, 30'000'000},  // calibration compute and apply per eye
    {1100, 45'000'000},  // calibration retrieve
    {1110, 15'000'000},  // calibration apply
    {1500, 0},           // diagnostics dump images
    {1510, 0},           // diagnostics get data
    {5000, 15'000'000},  // custom command
};

struct response_context_t {
    tracker_t* tracker;
    tracker_response_wait_t wait;
};

bool on_response_data(const void* data, size_t size, void* user) {
    auto* context = static_cast<response_context_t*>(user);
    tracker_t* tracker = context->tracker;
    if (qtp_parser_add_data(tracker->parser, data, size) != QTP_PARSER_PACKAGE) {
        context->wait.error = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
        return false;
    }
    // Rows and notifications that fail are reported but leave the wait
    // running: the device is still carrying out the request.
    TRACKER_REPORT(tracker->logging, parse_all_added_data(tracker, &context->wait));
    return !context->wait.captured && context->wait.error == TRACKER_ERROR_NO_ERROR;
}

}  // namespace

int64_t tracker_timeout_for_op(uint32_t op_code) {
    for (const op_timeout_t& row : kOpTimeouts)
        if (row.op_code == op_code) return row.timeout_us;
    return TRACKER_DEFAULT_TIMEOUT_US;
}

tracker_error_t process_until_response(tracker_t* tracker, int64_t timeout_us,
                                       uint32_t awaited_transaction_id, qtp_package_t* response,
                                       tracker_error_t* verdict) {
    if (!tracker_is_connected(tracker)) return TRACKER_ERROR_CONNECTION_FAILED;
    *response = qtp_package_t{};
    response_context_t context{tracker, {awaited_transaction_id, response, verdict, false,
                                         TRACKER_ERROR_NO_ERROR}};

    int64_t limit = timeout_us > 0 ? timeout_us : tracker->no_deadline_cap_us;
    int64_t last_bytes = sif_get_timestamp_us(tracker->sif);
    int64_t deadline = last_bytes + limit;
    transport_wait_object_t* link[] = {transport_client_get_wait_object(tracker->client)};
    for (;;) {
        const int64_t now = sif_get_timestamp_us(tracker->sif);
        if (now >= deadline) {
            // A device that stopped in the middle of a packet: any answer
            // lies behind the rest of it, and nothing of that has come for a
            // while. The link is stuck, not late. A packet still on its way,
            // a large row over a slow link, is only late.
            if (qtp_parser_in_packet(tracker->parser) && now - last_bytes >= TRACKER_PACKET_STALL_US)
                return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
        }
        transport_error_t waited = transport_wait(link, 1, TRACKER_WAIT_STEP_US, nullptr);
        if (waited == TRANSPORT_ERROR_TIMED_OUT) continue;
        if (waited != TRANSPORT_ERROR_NO_ERROR)
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
        transport_error_t received =
            transport_client_receive(tracker->client, on_response_data, &context);
        last_bytes = sif_get_timestamp_us(tracker->sif);
        if (context.wait.error != TRACKER_ERROR_NO_ERROR)
            return TRACKER_REPORT(tracker->logging, context.wait.error);
        if (received == TRANSPORT_ERROR_OPERATION_ABORTED) return TRACKER_ERROR_NO_ERROR;
        if (received != TRANSPORT_ERROR_NO_ERROR)
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
    }
}

uint64_t tracker_thread_token() {
    static std::atomic<uint64_t> last{0};
    thread_local const uint64_t token = ++last;
    return token;
}

tracker_error_t send_and_retrieve_response(tracker_t* tracker, const void* request, size_t size,
                                           qtp_package_t* response, int64_t timeout_us) {
    // Unanswered until the answer is in, whichever way this ends.
    const uint64_t maker = tracker_thread_token() << 1;
    tracker->last_request = maker;
    if (size == 0) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    if (!tracker_is_connected(tracker))
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
    uint64_t send_timeout = timeout_us > 0 ? static_cast<uint64_t>(timeout_us) : 0;
    if (transport_client_send(tracker->client, request, size, send_timeout) !=
        TRANSPORT_ERROR_NO_ERROR) {
        tracker->main_link_failed = true;
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
    }

    tracker_error_t verdict = TRACKER_ERROR_NO_ERROR;
    tracker_error_t result =
        process_until_response(tracker, timeout_us, tracker->transaction_id, response, &verdict);
    TRACKER_REPORT(tracker->logging, result);
    // The wait cleared the record, and only the awaited answer fills it: its
    // kind, not its id, says the answer came (ids wrap to 0). Its verdict is
    // the result then, unless a length word behind it broke the link (4):
    // the owner must reconnect.
    bool answered = response->kind == QTP_PACKAGE_KIND_RESPONSE;
    if (result == TRACKER_ERROR_CONNECTION_FAILED) {
        tracker->main_link_failed = true;
    } else if (answered) {
        tracker->main_link_failed = false;
        tracker->last_request = maker | 1;
    }
    return answered && result != TRACKER_ERROR_CONNECTION_FAILED ? verdict : result;
}

tracker_error_t validate_package_types(tracker_t* tracker, const qtp_package_t* package,
                                       const qtp_value_type_t* types, int count) {
    if (package->value_count != count || (count > 0 && package->values == nullptr))
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    for (int i = 0; i < count; ++i) {
        if (package->values[i].type != types[i])
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    }
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t ensure_send_buffer_size(tracker_t* tracker, size_t payload_size) {
    // Requests carry 32-bit lengths: a larger payload could never be built,
    // and payload_size + 1,024 could wrap.
    if (payload_size > UINT32_MAX - TRACKER_SEND_BUFFER_INLINE_SIZE)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    size_t needed = payload_size + TRACKER_SEND_BUFFER_INLINE_SIZE;
    if (needed <= tracker->send_buffer_size) return TRACKER_ERROR_NO_ERROR;
    auto* block = static_cast<uint8_t*>(tracker_alloc(tracker, needed));
    if (block == nullptr) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_ALLOCATION_FAILED);
    if (tracker->send_buffer != tracker->send_buffer_inline)
        tracker_free(tracker, tracker->send_buffer);
    tracker->send_buffer = block;
    tracker->send_buffer_size = needed;
    return TRACKER_ERROR_NO_ERROR;
}

// ---- Connection life cycle ------------------------------------------------------------

namespace {

constexpr uint32_t kOfferedVersions[] = {0x10000, 0x10001, 0x10002, 0x10003, 0x10004,
                                         0x10005, 0x10006, 0x10007, 0x10008};
constexpr uint64_t kHandshakeTimeoutUs = 100'000;

tracker_error_t disconnect(tracker_t* tracker) {
    // Marked here rather than read from the client, which a reconnect
    // replaces under the mutex while tracker_main_link_lost takes none.
    tracker->main_link_failed = true;
    tracker_error_t result = disconnect_timesync(tracker);
    if (tracker->client != nullptr) {
        if (transport_client_destroy(tracker->client) != TRANSPORT_ERROR_NO_ERROR &&
            result == TRACKER_ERROR_NO_ERROR)
            result = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
        tracker->client = nullptr;
    }
    if (tracker->parser != nullptr) {
        if (qtp_parser_destroy(tracker->parser) != QTP_PARSER_PACKAGE &&
            result == TRACKER_ERROR_NO_ERROR)
            result = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
        tracker->parser = nullptr;
    }
    tracker_free(tracker, tracker->parser_memory);
    tracker->parser_memory = nullptr;
    release_caches(tracker);
    return TRACKER_REPORT(tracker->logging, result);
}

// Each failing step of connect closes what it opened, then reports at its own
// site.
#define CONNECT_FAILS(tracker, error) \
    (disconnect(tracker), TRACKER_REPORT((tracker)->logging, (error)))

tracker_error_t connect(tracker_t* tracker, tracker_post_connect_t callback, void* user_data) {
    tracker->parser_memory = tracker_alloc(tracker, TRACKER_PARSER_MEMORY_SIZE);
    qtp_parser_t* parser = nullptr;
    if (tracker->parser_memory == nullptr ||
        qtp_parser_create(&parser, tracker->parser_memory, TRACKER_PARSER_MEMORY_SIZE,
                          tracker_qtp_log, tracker, tracker_qtp_alloc, tracker_qtp_free,
                          tracker) != QTP_PARSER_PACKAGE)
        return CONNECT_FAILS(tracker, TRACKER_ERROR_INTERNAL);
    tracker->parser = parser;

    transport_client_t* client = nullptr;
    transport_error_t created = transport_client_create(
        &client, tracker->config.url, TRANSPORT_MODE_DEVICE_MAIN, kHandshakeTimeoutUs, nullptr,
        nullptr, nullptr, nullptr, tracker->client_memory, sizeof tracker->client_memory,
        tracker->logging);
    // A client handed back from a failed create holds a socket: disconnect
    // closes it.
    tracker->client = client;
    if (created != TRANSPORT_ERROR_NO_ERROR) {
        report_link_refusal(tracker, TRACKER_LINK_MAIN);
        return CONNECT_FAILS(tracker, TRACKER_ERROR_CONNECTION_FAILED);
    }
    // A cause that comes back after a link was made is said again.
    tracker->logged_refusals[TRACKER_LINK_MAIN] = {};

    ++tracker->transaction_id;
    size_t size = qtp_upgrade_channel_protocol(tracker->transaction_id, kOfferedVersions,
                                               std::size(kOfferedVersions), tracker->send_buffer,
                                               tracker->send_buffer_size, nullptr);
    qtp_package_t response{};
    tracker_error_t exchanged = send_and_retrieve_response(tracker, tracker->send_buffer, size,
                                                           &response, TRACKER_DEFAULT_TIMEOUT_US);
    if (exchanged != TRACKER_ERROR_NO_ERROR) return CONNECT_FAILS(tracker, exchanged);
    if (validate_package(tracker, &response, QTP_VALUE_U32) != TRACKER_ERROR_NO_ERROR)
        return CONNECT_FAILS(tracker, TRACKER_ERROR_INTERNAL);
    // Stored as the device chose it, even outside the offered list.
    tracker->protocol_version = tracker_slot_value<uint32_t>(response.values[0]);

    if (callback == nullptr) return TRACKER_ERROR_NO_ERROR;
    if (pthread_setspecific(tracker->callback_key, tracker) != 0)
        return CONNECT_FAILS(tracker, TRACKER_ERROR_INTERNAL);
    tracker_error_t called = callback(tracker, user_data);
    bool cleared = pthread_setspecific(tracker->callback_key, nullptr) == 0;
    if (called == TRACKER_ERROR_NO_ERROR) {
        if (!cleared) return CONNECT_FAILS(tracker, TRACKER_ERROR_INTERNAL);
        return TRACKER_ERROR_NO_ERROR;
    }
    if (!cleared) TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    return CONNECT_FAILS(tracker, called);
}

}  // namespace

tracker_error_t tracker_create(tracker_t** out, const tracker_config_t* config,
                               const tracker_custom_alloc_t* alloc, logging_setup logging,
                               void* memory, size_t memory_size, tracker_post_connect_t callback,
                               void* user_data) {
    if (out == nullptr || config == nullptr || memory == nullptr ||
        reinterpret_cast<uintptr_t>(memory) % alignof(tracker_t) != 0)
        return TRACKER_REPORT(logging, TRACKER_ERROR_INVALID_PARAMETER);
    if (memory_size < TRACKER_MEMORY_SIZE)
        return TRACKER_REPORT(logging, TRACKER_ERROR_BUFFER_TOO_SMALL);

    *out = nullptr;
    std::memset(memory, 0, TRACKER_MEMORY_SIZE);
    auto* tracker = new (memory) tracker_t{};

    tracker->sif = sif_context_create(1, 1, 0, tracker->sif_memory, sizeof tracker->sif_memory);
    tracker->callback_key_created =
        tracker->sif != nullptr && pthread_key_create(&tracker->callback_key, nullptr) == 0;
    if (tracker->callback_key_created) tracker->mutex = sif_mutex_create(tracker->sif);
    if (tracker->mutex == nullptr ||
        transport_signal_create(&tracker->data_arrived_signal, tracker->data_arrived_memory,
                                sizeof tracker->data_arrived_memory, tracker->logging) ||
        transport_signal_create(&tracker->call_pending_signal, tracker->call_pending_memory,
                                sizeof tracker->call_pending_memory, tracker->logging) ||
        transport_signal_create(&tracker->call_done_signal, tracker->call_done_memory,
                                sizeof tracker->call_done_memory, tracker->logging)) {
        tracker_destroy(tracker);
        return TRACKER_REPORT(logging, TRACKER_ERROR_INTERNAL);
    }

    tracker->send_buffer = tracker->send_buffer_inline;
    tracker->send_buffer_size = sizeof tracker->send_buffer_inline;
    tracker->no_deadline_cap_us = TRACKER_NO_DEADLINE_CAP_US;
    tracker->config = *config;
    tracker->config.url[TRACKER_URL_SIZE - 1] = '\0';
    if (alloc != nullptr) {
        if (alloc->alloc_func == nullptr || alloc->free_func == nullptr) {
            tracker_destroy(tracker);
            return TRACKER_REPORT(logging, TRACKER_ERROR_INVALID_PARAMETER);
        }
        tracker->has_custom_alloc = true;
        tracker->custom_alloc = *alloc;
    }
    tracker->logging = logging;
    tracker->logging.source_tag = "tracker";

    sif_mutex_lock(tracker->mutex);
    tracker_error_t connected = connect(tracker, callback, user_data);
    sif_mutex_unlock(tracker->mutex);
    if (connected != TRACKER_ERROR_NO_ERROR) {
        tracker_destroy(tracker);
        return TRACKER_REPORT(logging, connected);
    }
    *out = tracker;
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_reconnect(tracker_t* tracker, tracker_post_connect_t callback,
                                  void* user_data) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    // Locked directly: no call-pending signal, so a wait loop that keeps the
    // mutex gives it back on its own.
    sif_mutex_lock(tracker->mutex);
    TRACKER_REPORT(tracker->logging, disconnect(tracker));
    tracker_error_t connected = TRACKER_REPORT(tracker->logging, connect(tracker, callback, user_data));
    sif_mutex_unlock(tracker->mutex);
    return connected;
}

tracker_error_t tracker_destroy(tracker_t* tracker) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (tracker->mutex != nullptr) {
        // Counted as a pending call, so that a wait loop keeping the mutex
        // lets it go and does not take it back.
        scoped_tracker_ownership_t guard(tracker);
        disconnect(tracker);
    } else {
        disconnect(tracker);
    }

    // Every handle is cleared as it goes: after a failed set-up the owner may
    // destroy the same memory again, and must not close descriptors that now
    // belong to other sockets. The disconnect released the payload caches.
    if (tracker->send_buffer != tracker->send_buffer_inline) {
        tracker_free(tracker, tracker->send_buffer);
        tracker->send_buffer = tracker->send_buffer_inline;
        tracker->send_buffer_size = sizeof tracker->send_buffer_inline;
    }
    if (tracker->mutex != nullptr) {
        sif_mutex_destroy(tracker->mutex);
        tracker->mutex = nullptr;
    }
    if (tracker->sif != nullptr) {
        sif_context_destroy(tracker->sif);
        tracker->sif = nullptr;
    }
    if (tracker->callback_key_created) {
        pthread_key_delete(tracker->callback_key);
        tracker->callback_key_created = false;
    }
    for (transport_signal_t** signal : {&tracker->data_arrived_signal,
                                        &tracker->call_pending_signal,
                                        &tracker->call_done_signal}) {
        if (*signal != nullptr) {
            transport_signal_destroy(*signal);
            *signal = nullptr;
        }
    }
    return TRACKER_ERROR_NO_ERROR;
}

bool tracker_main_link_lost(const tracker_t* tracker) {
    return tracker == nullptr || tracker->main_link_failed;
}

bool tracker_clock_unanswered(const tracker_t* tracker) {
    return tracker != nullptr && tracker->clock_unanswered;
}

bool tracker_answered_last_request(const tracker_t* tracker) {
    if (tracker == nullptr) return false;
    const uint64_t answered = tracker_thread_token() << 1 | 1;
    return tracker->last_request == answered && !tracker->main_link_failed;
}

tracker_error_t tracker_get_protocol_version(const tracker_t* tracker, uint32_t* version) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (version == nullptr) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    *version = tracker->protocol_version;
    return TRACKER_ERROR_NO_ERROR;
}

// ---- Helpers of the device operations ------------------------------------------------

int tracker_bool_from_text(const char* text) {
    if (text == nullptr) return -1;
    if (std::strcmp(text, "true") == 0) return 1;
    if (std::strcmp(text, "false") == 0) return 0;
    return -1;
}

void tracker_copy_text(char* to, size_t width, const char* text) {
    if (width == 0) return;
    size_t length = text != nullptr ? strnlen(text, width) : 0;
    if (length > 0) std::memcpy(to, text, length);
    std::memset(to + length, 0, width - length);
    to[width - 1] = '\0';
}
