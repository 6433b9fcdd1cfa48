// Builds and parses the 18-byte records of the time-synchronisation link.
#include "qtp_timesync.h"

#include <cstring>

namespace {

// The record is built in a value-initialised local, so value and trailer go out as 0, and it is
// copied in one memcpy because the buffer may have any alignment; on a failed size check nothing
// is written.
size_t write_query(uint32_t kind, uint32_t id, uint8_t* buffer, size_t buffer_size) {
    if (buffer == nullptr || buffer_size < QTP_TIMESYNC_PACKET_SIZE) {
        return 0;
    }
    qtp_timesync_packet_t packet{};
    packet.kind = kind;
    packet.id = id;
    std::memcpy(buffer, &packet, sizeof packet);
    return sizeof packet;
}

}  // namespace

size_t qtp_timesync_timestamp(uint32_t id, uint8_t* buffer, size_t buffer_size) {
    return write_query(QTP_TIMESYNC_KIND_TIMESTAMP, id, buffer, buffer_size);
}

size_t qtp_timesync_version(uint32_t id, uint8_t* buffer, size_t buffer_size) {
    return write_query(QTP_TIMESYNC_KIND_VERSION, id, buffer, buffer_size);
}

qtp_timesync_result_t qtp_timesync_parse(const uint8_t* data, size_t length,
                                         qtp_timesync_parsed_t* parsed) {
    if (data == nullptr || parsed == nullptr) {
        return QTP_TIMESYNC_ERROR_ARGUMENT;
    }
    // Exactly 18 bytes: a longer buffer holding two records is refused, not split.
    if (length != QTP_TIMESYNC_PACKET_SIZE) {
        return QTP_TIMESYNC_ERROR_FORMAT;
    }
    qtp_timesync_packet_t packet;
    std::memcpy(&packet, data, sizeof packet);
    if (packet.kind != QTP_TIMESYNC_KIND_TIMESTAMP && packet.kind != QTP_TIMESYNC_KIND_VERSION) {
        return QTP_TIMESYNC_ERROR_FORMAT;
    }

    // The result is built in a local and stored only at the end, so every error return leaves
    // *parsed as it was.
    qtp_timesync_parsed_t result{};
    result.kind = packet.kind;
    result.id = packet.id;
    if (packet.kind == QTP_TIMESYNC_KIND_TIMESTAMP) {
        result.timestamp.seconds = packet.value[0];
        result.timestamp.microseconds = packet.value[1];
    } else {
        // The four version bytes are taken raw from offset 8, in wire order; the second value word
        // and the trailer are ignored.
        std::memcpy(result.version, data + offsetof(qtp_timesync_packet_t, value),
                    sizeof result.version);
    }
    *parsed = result;
    return QTP_TIMESYNC_OK;
}
