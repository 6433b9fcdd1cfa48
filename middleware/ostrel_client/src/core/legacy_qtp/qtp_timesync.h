// Clock queries of the legacy device's time-synchronisation link: raw 18-byte
// records in host byte order, which are not QTP packets and need no codec.
#pragma once

#include <cstddef>
#include <cstdint>

enum qtp_timesync_kind_t : uint32_t {
    QTP_TIMESYNC_KIND_TIMESTAMP = 1,
    QTP_TIMESYNC_KIND_VERSION = 2,
};

enum qtp_timesync_result_t : uint32_t {
    QTP_TIMESYNC_OK = 0,
    QTP_TIMESYNC_ERROR_FORMAT = 5,    // length other than 18, or a kind other than 1 or 2
    QTP_TIMESYNC_ERROR_ARGUMENT = 6,  // NULL bytes or NULL output record
};

constexpr size_t QTP_TIMESYNC_PACKET_SIZE = 18;

// The record exactly as it travels. It is packed, so a record may sit at any
// address: read and write its words by copying, never through pointers to them.
struct qtp_timesync_packet_t {
    uint32_t kind;      // qtp_timesync_kind_t
    uint32_t id;        // chosen by the querying side, repeated in the answer
    uint32_t value[2];  // timestamp: seconds, microseconds; version: four bytes, then unused
    uint16_t trailer;   // 0 when sent, ignored when received
} __attribute__((packed));

static_assert(sizeof(qtp_timesync_packet_t) == QTP_TIMESYNC_PACKET_SIZE);
static_assert(offsetof(qtp_timesync_packet_t, id) == 4);
static_assert(offsetof(qtp_timesync_packet_t, value) == 8);
static_assert(offsetof(qtp_timesync_packet_t, trailer) == 16);

// A received record after parsing.
struct qtp_timesync_parsed_t {
    uint32_t kind;
    uint32_t id;
    union {
        struct {
            uint32_t seconds;
            uint32_t microseconds;
        } timestamp;
        uint8_t version[4];
    };
};

static_assert(sizeof(qtp_timesync_parsed_t) == 16);

// Each writes an 18-byte query with value and trailer 0 and returns 18, or
// returns 0 without writing anything when buffer is NULL or shorter than 18.
size_t qtp_timesync_timestamp(uint32_t id, uint8_t* buffer, size_t buffer_size);
size_t qtp_timesync_version(uint32_t id, uint8_t* buffer, size_t buffer_size);

// Leaves *parsed untouched unless the result is QTP_TIMESYNC_OK. Nothing is
// converted between byte orders: both ends run on the same kind of host.
qtp_timesync_result_t qtp_timesync_parse(const uint8_t* data, size_t length,
                                         qtp_timesync_parsed_t* parsed);
