// Clock samples over the tracker's second link, opened on first use: the host
// times around one 18-byte exchange and the device's time stamp.
#include <cstring>

#include "qtp_timesync.h"
#include "tracker_internal.h"

namespace {

constexpr uint64_t kTimesyncHandshakeUs = 100'000;
constexpr uint64_t kTimesyncSendUs = 100'000;
constexpr uint64_t kTimesyncWaitUs = 1'000'000;
constexpr int kTimesyncAttempts = 3;
// Receives that drain the link before a request, each of at most
// TRANSPORT_READS_PER_CALL chunks: 512 datagrams, twice what the link's
// default receive buffer holds of 18-byte ones.
constexpr int kTimesyncDrainReceives = 8;

struct timesync_reply_t {
    tracker_t* tracker;
    bool stream;  // a local stream socket keeps no datagram boundaries
    tracker_error_t error;
    qtp_timesync_parsed_t reply;
    bool received;
};

// Stale answers of earlier exchanges, counted.
bool on_data_ensure_timesync_connected(const void*, size_t, void* user) {
    ++*static_cast<int*>(user);
    return true;
}

bool on_timesync_data(const void* data, size_t size, void* user) {
    auto* context = static_cast<timesync_reply_t*>(user);
    tracker_t* tracker = context->tracker;
    if (context->received) return true;
    // On a stream, the late answer to one attempt and the answer to the next
    // can arrive in one read: whole records are taken as separate replies and
    // the first decides, as a datagram would.
    bool whole = context->stream ? size > 0 && size % QTP_TIMESYNC_PACKET_SIZE == 0
                                 : size == QTP_TIMESYNC_PACKET_SIZE;
    if (!whole) {
        context->error = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED);
        return false;
    }
    if (qtp_timesync_parse(static_cast<const uint8_t*>(data), QTP_TIMESYNC_PACKET_SIZE,
                           &context->reply) != QTP_TIMESYNC_OK) {
        context->error = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    } else if (context->reply.id != tracker->timesync_transaction_id) {
        context->error = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    } else if (context->reply.kind != QTP_TIMESYNC_KIND_TIMESTAMP) {
        context->error = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    }
    context->received = true;
    return true;
}

enum class drained_t { EMPTY, FULL, BROKEN };

// Everything pending is dropped before a request, so that none of it is
// taken for the reply: one receive reads at most TRANSPORT_READS_PER_CALL
// chunks, and one that reads fewer found the link empty. A link still full
// after kTimesyncDrainReceives is filled as fast as it is read.
drained_t drain_timesync(tracker_t* tracker) {
    for (int receive = 0; receive < kTimesyncDrainReceives; ++receive) {
        int chunks = 0;
        if (transport_client_receive(tracker->timesync_client, on_data_ensure_timesync_connected, &chunks) !=
            TRANSPORT_ERROR_NO_ERROR)
            return drained_t::BROKEN;
        if (chunks < TRANSPORT_READS_PER_CALL) return drained_t::EMPTY;
    }
    return drained_t::FULL;
}

// Whether the owner rule refuses the made link now (another user may have
// bound at the device's port since it was made), said once per cause. A
// refusal found during an exchange fails it as one found before it does,
// with an error that costs the device its clock samples only, not its
// set-up: when another user's socket comes must not decide what it costs.
bool refused_now(tracker_t* tracker) {
    if (transport_client_check_peer(tracker->timesync_client) == TRANSPORT_ERROR_NO_ERROR) return false;
    report_link_refusal(tracker, TRACKER_LINK_TIMESYNC);
    return true;
}

// A link kept from an earlier exchange is drained, and its owners asked
// again: another user may have bound at the device's port since. A link
// that broke is made again; one that stays full, or that the owner rule
// now refuses, fails the exchange and is made again by the next.
tracker_error_t ensure_timesync_connected(tracker_t* tracker) {
    if (tracker->timesync_client != nullptr) {
        switch (drain_timesync(tracker)) {
        case drained_t::EMPTY:
            if (!refused_now(tracker)) return TRACKER_ERROR_NO_ERROR;
            disconnect_timesync(tracker);
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
        case drained_t::FULL:
            disconnect_timesync(tracker);
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED);
        case drained_t::BROKEN: break;
        }
        transport_client_destroy(tracker->timesync_client);
        tracker->timesync_client = nullptr;
    }
    transport_client_t* client = nullptr;
    transport_error_t created = transport_client_create(
        &client, tracker->config.url, TRANSPORT_MODE_DEVICE_TIMESYNC, kTimesyncHandshakeUs,
        nullptr, nullptr, nullptr, nullptr, tracker->timesync_client_memory,
        sizeof tracker->timesync_client_memory, tracker->logging);
    // A client handed back from a failed create holds a socket.
    tracker->timesync_client = client;
    if (created == TRANSPORT_ERROR_NO_ERROR) return TRACKER_ERROR_NO_ERROR;
    report_link_refusal(tracker, TRACKER_LINK_TIMESYNC);
    TRACKER_REPORT(tracker->logging, disconnect_timesync(tracker));
    return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
}

// Every failed exchange closes the link; the next one opens it again.
tracker_error_t fail_exchange(tracker_t* tracker, tracker_error_t error) {
    disconnect_timesync(tracker);
    return error;
}

// Each exchange's id is drawn at random: a socket of another user can send
// into the link from the device's address and port between two checks of
// the owners (bound, used and closed within one exchange), and then only a
// reply with the exchange's id would be taken. Never the last exchange's id,
// whose late reply may still come; where no random bytes can be read, the
// id counts on.
uint32_t next_timesync_id(tracker_t* tracker) {
    uint32_t id = 0;
    if (sif_get_random_data(tracker->sif, &id, sizeof id) != 0 || id == tracker->timesync_transaction_id)
        id = tracker->timesync_transaction_id + 1;
    return id;
}

}  // namespace

tracker_error_t disconnect_timesync(tracker_t* tracker) {
    if (tracker->timesync_client == nullptr) return TRACKER_ERROR_NO_ERROR;
    transport_error_t closed = transport_client_destroy(tracker->timesync_client);
    tracker->timesync_client = nullptr;
    return closed == TRANSPORT_ERROR_NO_ERROR
               ? TRACKER_ERROR_NO_ERROR
               : TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
}

tracker_error_t tracker_timesync(tracker_t* tracker, tracker_timesync_t* sample) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (sample == nullptr) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
    if (ensure_timesync_connected(tracker) != TRACKER_ERROR_NO_ERROR)
        return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_OPERATION_FAILED);

    tracker->timesync_transaction_id = next_timesync_id(tracker);
    uint8_t request[32];
    size_t size = qtp_timesync_timestamp(tracker->timesync_transaction_id, request, sizeof request);
    if (size == 0) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);

    timesync_reply_t context{tracker,
                             std::strncmp(tracker->config.url, "qet-tcp://", 10) != 0,
                             TRACKER_ERROR_NO_ERROR,
                             {},
                             false};
    int64_t request_time = sif_get_timestamp_us(tracker->sif);
    transport_wait_object_t* link[] = {transport_client_get_wait_object(tracker->timesync_client)};
    for (int attempt = 0; attempt < kTimesyncAttempts && !context.received; ++attempt) {
        if (transport_client_send(tracker->timesync_client, request, size, kTimesyncSendUs) !=
            TRANSPORT_ERROR_NO_ERROR)
            return TRACKER_REPORT(tracker->logging,
                                  fail_exchange(tracker, TRACKER_ERROR_OPERATION_FAILED));
        transport_error_t waited = transport_wait(link, 1, kTimesyncWaitUs, nullptr);
        if (waited != TRANSPORT_ERROR_TIMED_OUT &&
            (waited != TRANSPORT_ERROR_NO_ERROR ||
             transport_client_receive(tracker->timesync_client, on_timesync_data, &context) !=
                 TRANSPORT_ERROR_NO_ERROR))
            return TRACKER_REPORT(tracker->logging,
                                  fail_exchange(tracker, TRACKER_ERROR_OPERATION_FAILED));
        // A socket that took the request may be another user's: asked before
        // the request goes again, or the exchange ends without a reply.
        if (!context.received && refused_now(tracker))
            return TRACKER_REPORT(tracker->logging, fail_exchange(tracker, TRACKER_ERROR_OPERATION_FAILED));
    }
    if (!context.received) {
        tracker->clock_unanswered = true;
        return TRACKER_REPORT(tracker->logging,
                              fail_exchange(tracker, TRACKER_ERROR_CONNECTION_FAILED));
    }
    tracker->clock_unanswered = false;
    const int64_t response_time = sif_get_timestamp_us(tracker->sif);
    // The reply came from the device's address and port: whether only this
    // user's or root's sockets can send from there is asked again before it
    // is taken, once its time is read, which the asking would delay.
    if (refused_now(tracker) || context.error != TRACKER_ERROR_NO_ERROR)
        return TRACKER_REPORT(tracker->logging,
                              fail_exchange(tracker, TRACKER_ERROR_OPERATION_FAILED));
    // A cause that comes back after a sample is said again.
    tracker->logged_refusals[TRACKER_LINK_TIMESYNC] = {};

    sample->system_request_time = request_time;
    sample->system_response_time = response_time;
    sample->device_time = static_cast<int64_t>(context.reply.timestamp.seconds) * 1'000'000 +
                          context.reply.timestamp.microseconds;
    return TRACKER_ERROR_NO_ERROR;
}
