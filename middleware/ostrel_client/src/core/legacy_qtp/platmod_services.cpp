// The local services link: optional, so its set-up, its failures and its
// stream-status reports never hold up or stop the device beside it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "platmod_internal.h"

namespace {

constexpr const char* UNIT = "platmod_legacy";
constexpr const char* PUMP_UNIT = "platmod_legacy_qtp";
constexpr int SERVICES_ATTEMPTS = 3;
constexpr uint32_t SERVICES_RETRY_MS = 50;
// The link's set-up (both handshakes and the initialise answer) within one
// try. A local service answers in well under a millisecond; one that has
// accepted the link and stays silent costs this much, not the request
// deadline of seconds, and no try begins once it has passed at start.
constexpr uint64_t SERVICES_SETUP_TIMEOUT_US = 500'000;
// The pump's own tries at a link it lost, and at reports a service that
// reads nothing had no room for: a second apart at first, the pause doubling
// to a cap, so that a service refusing for hours, or another program at its
// name, costs a few tries a minute while one back after a long outage is
// found within the cap. Each try at a link is bounded so that a service that
// takes the link and stays silent holds the pump up no longer than a few
// gaze samples' worth.
constexpr int64_t PUMP_RETRY_PACE_US = 1'000'000;
constexpr int64_t PUMP_RETRY_CAP_US = 10'000'000;
constexpr uint64_t PUMP_RETRY_SETUP_US = 50'000;

// The streams a new link reports as started, in the service's order, with
// the slot that holds each.
struct reported_stream {
    int slot;
    oxsp_stream_t stream;
};
constexpr reported_stream STARTED_STREAMS[] = {
    {PLATMOD_SLOT_HEAD_POSE, OXSP_STREAM_HEAD_POSE},
    {PLATMOD_SLOT_GAZE_POINT, OXSP_STREAM_GAZE_POINT},
    {PLATMOD_SLOT_ADVANCED_GAZE, OXSP_STREAM_ADVANCED_GAZE},
    {PLATMOD_SLOT_GAZE_ORIGIN, OXSP_STREAM_GAZE_ORIGIN},
    {PLATMOD_SLOT_EYE_POSITION_NORMALIZED, OXSP_STREAM_EYE_POSITION_NORMALIZED},
    {PLATMOD_SLOT_USER_PRESENCE, OXSP_STREAM_USER_PRESENCE},
    {PLATMOD_SLOT_WEARABLE, OXSP_STREAM_WEARABLE},
    {PLATMOD_SLOT_DIAGNOSTICS_IMAGE, OXSP_STREAM_DIAGNOSTICS_IMAGE},
    {PLATMOD_SLOT_SYNC_PORT, OXSP_STREAM_SYNC_PORT},
    {PLATMOD_SLOT_RAW_GAZE, OXSP_STREAM_RAW_GAZE},
    {PLATMOD_SLOT_FOVEATED_GAZE_POINT, OXSP_STREAM_FOVEATED_GAZE_POINT},
    {PLATMOD_SLOT_CAMERA_IMAGE, OXSP_STREAM_CAMERA_IMAGE},
    {PLATMOD_SLOT_CLEAN_IR, OXSP_STREAM_CLEAN_IR_IMAGE},
};

std::atomic_ref<bool> retrying(platmod_t* platmod) { return std::atomic_ref<bool>(platmod->services_retrying); }
// Written only with services_retrying held; read by the pump without it.
std::atomic_ref<bool> report_due(platmod_t* platmod) { return std::atomic_ref<bool>(platmod->services_report_due); }
std::atomic_ref<uint32_t> owed(platmod_t* platmod) { return std::atomic_ref<uint32_t>(platmod->services_owed); }

// A stream's bit in platmod_t::services_owed, and a list's bits.
constexpr uint32_t stream_bit(oxsp_stream_t stream) { return stream < 32 ? 1u << stream : 0; }
uint32_t stream_bits(const oxsp_stream_t* streams, int count) {
    uint32_t bits = 0;
    for (int i = 0; i < count; ++i) bits |= stream_bit(streams[i]);
    return bits;
}

// Schedules the pump's next try after one made at `now`. A try later than
// it was due by the cap or more begins a new spell (the link stood, or the
// reports went through, since the last one), so its pause starts afresh; a
// link made and lost again at once is not one, and keeps the pause growing.
void pace_next_try(platmod_t* platmod, int64_t now) {
    const int64_t pause = platmod->services_retry_pause_us;
    const bool afresh = pause == 0 || now - platmod->services_retry_at_us >= PUMP_RETRY_CAP_US;
    platmod->services_retry_pause_us = afresh ? PUMP_RETRY_PACE_US : std::min(2 * pause, PUMP_RETRY_CAP_US);
    platmod->services_retry_at_us = now + platmod->services_retry_pause_us;
}

// A post's result. One that could not be sent (7: no room within its bound
// while the service reads nothing) leaves its streams owed: dropping it would
// leave the service's view wrong for good. Never a busy loop: the pump tries
// the debt once a round, and at its growing pace after it found no room again.
void settle(platmod_t* platmod, services_error_t posted, uint32_t streams) {
    if (platmod_services_checked(platmod, posted) == SERVICES_ERROR_INTERNAL)
        owed(platmod).fetch_or(streams, std::memory_order_relaxed);
}

services_error_t init_services(platmod_t* platmod) {
    memset(static_cast<void*>(&platmod->services), 0, sizeof(platmod->services));
    owed(platmod).store(0, std::memory_order_relaxed);
    // The client keeps the URL pointer: the module's own copy outlives it.
    const services_error_t error = services_init_bounded(platmod->api, &platmod->services, platmod->url,
                                                         platmod_take_head_pose, nullptr, SERVICES_SETUP_TIMEOUT_US);
    if (error == SERVICES_ERROR_NO_ERROR) {
        std::atomic_ref<bool>(platmod->services_initialised).store(true, std::memory_order_release);
        platmod_set_services_up(platmod, true);
    }
    return error;
}

// A link found broken is marked down and closed, so that the service sees
// it end rather than filling a socket nobody reads. Only the call that marks
// it logs. A close that finds the channels busy is left to the pump, which
// closes a down link's channels before it tries it again.
void lose(platmod_t* platmod) {
    bool up = true;
    if (!std::atomic_ref<bool>(platmod->services_connected).compare_exchange_strong(up, false)) return;
    PLATMOD_LOG_ERROR(platmod, PUMP_UNIT, PLATMOD_ERROR_CONNECTION_FAILED);
    services_close_channels(&platmod->services);
}

void report(platmod_t* platmod, const oxsp_stream_t* started, int started_count, const oxsp_stream_t* stopped,
            int stopped_count) {
    if (!platmod_services_up(platmod)) return;
    settle(platmod, services_post_stream_status(&platmod->services, started, started_count, stopped, stopped_count),
           stream_bits(started, started_count) | stream_bits(stopped, stopped_count));
}

// The streams whose slots hold a subscriber, in the service's order.
int held_streams(platmod_t* platmod, oxsp_stream_t (&streams)[std::size(STARTED_STREAMS)]) {
    int count = 0;
    platmod_lock subscribers(platmod->subscriber_mutex);
    for (const reported_stream& s : STARTED_STREAMS)
        if (platmod->subscribers[s.slot].callback != nullptr) streams[count++] = s.stream;
    return count;
}

// The pump's care of a link it lost, while no other thread retries it: the
// channels closed, and a new link tried at its pace, silently (the loss was
// told). A new link is told the streams that run, once the command lock is
// free for a moment.
void tend_lost_link(platmod_t* platmod) {
    services_close_channels(&platmod->services);
    const int64_t now = sif_get_timestamp_us(platmod->sif);
    if (now < platmod->services_retry_at_us) return;
    // A new link's first report tells it every stream that runs.
    owed(platmod).store(0, std::memory_order_relaxed);
    const services_error_t error = services_try_reconnect(&platmod->services, PUMP_RETRY_SETUP_US);
    if (error == SERVICES_ERROR_BUSY) return;  // the next round tries
    pace_next_try(platmod, now);
    if (error != SERVICES_ERROR_NO_ERROR) return;
    report_due(platmod).store(true, std::memory_order_relaxed);
    platmod_set_services_up(platmod, true);
}

void tell_started_streams(platmod_t* platmod) {
    oxsp_stream_t started[std::size(STARTED_STREAMS)];
    const int count = held_streams(platmod, started);
    const services_error_t error =
        count == 0 ? SERVICES_ERROR_NO_ERROR
                   : services_try_post_stream_status(&platmod->services, started, count, nullptr, 0);
    if (error == SERVICES_ERROR_BUSY) return;
    report_due(platmod).store(false, std::memory_order_relaxed);
    settle(platmod, error, stream_bits(started, count));
}

// The owed streams in one report, each as its slot stands now: started while
// a subscriber holds it, stopped otherwise. Taken before the post, so that a
// post on another thread that fails meanwhile adds to the debt rather than
// being cleared with it.
void pay_owed_reports(platmod_t* platmod) {
    const int64_t now = sif_get_timestamp_us(platmod->sif);
    if (now < platmod->services_retry_at_us) return;
    const uint32_t streams = owed(platmod).exchange(0, std::memory_order_relaxed);
    oxsp_stream_t started[std::size(STARTED_STREAMS)];
    oxsp_stream_t stopped[std::size(STARTED_STREAMS)];
    int started_count = 0;
    int stopped_count = 0;
    {
        platmod_lock subscribers(platmod->subscriber_mutex);
        for (const reported_stream& s : STARTED_STREAMS) {
            if ((streams & stream_bit(s.stream)) == 0) continue;
            if (platmod->subscribers[s.slot].callback != nullptr) started[started_count++] = s.stream;
            else stopped[stopped_count++] = s.stream;
        }
    }
    if (started_count + stopped_count == 0) return;
    const services_error_t error =
        services_try_post_stream_status(&platmod->services, started, started_count, stopped, stopped_count);
    if (error == SERVICES_ERROR_BUSY) {
        owed(platmod).fetch_or(streams, std::memory_order_relaxed);
        return;
    }
    if (error == SERVICES_ERROR_INTERNAL) pace_next_try(platmod, now);
    settle(platmod, error, streams);
}

}  // namespace

void platmod_connect_services(platmod_t* platmod) {
    const int64_t began = sif_get_timestamp_us(platmod->sif);
    services_error_t error = SERVICES_ERROR_NO_ERROR;
    for (int attempt = 0; attempt < SERVICES_ATTEMPTS; ++attempt) {
        error = init_services(platmod);
        if (error == SERVICES_ERROR_NO_ERROR) return;
        sif_msleep(SERVICES_RETRY_MS);
        if (sif_get_timestamp_us(platmod->sif) - began >= static_cast<int64_t>(SERVICES_SETUP_TIMEOUT_US)) break;
    }
    PLATMOD_LOG_ERROR(platmod, UNIT, platmod_from_services_init_error(error));
}

void platmod_retry_services(platmod_t* platmod) {
    if (retrying(platmod).exchange(true, std::memory_order_acquire)) return;
    // The caller's report tells the new link every stream that runs; a post
    // still under way on the old one may leave a debt behind, paid at worst
    // by one report more of a stream's state.
    owed(platmod).store(0, std::memory_order_relaxed);
    // A client that exists reconnects under its own locks, safe beside a
    // request on another thread; only a link never made needs a new one.
    const services_error_t error = platmod_services_initialised(platmod) ? services_reconnect(&platmod->services)
                                                                         : init_services(platmod);
    platmod_set_services_up(platmod, error == SERVICES_ERROR_NO_ERROR);
    if (error != SERVICES_ERROR_NO_ERROR) PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_CONNECTION_FAILED);
    // This try was the first of a new spell: the pump's next, if one is
    // needed, comes at the first pause.
    platmod->services_retry_pause_us = PUMP_RETRY_PACE_US;
    platmod->services_retry_at_us = sif_get_timestamp_us(platmod->sif) + PUMP_RETRY_PACE_US;
    // The caller tells the new link the streams that run.
    report_due(platmod).store(false, std::memory_order_relaxed);
    retrying(platmod).store(false, std::memory_order_release);
}

services_error_t platmod_services_checked(platmod_t* platmod, services_error_t result) {
    if (result == SERVICES_ERROR_CONNECTION_FAILED) lose(platmod);
    return result;
}

void platmod_services_tend(platmod_t* platmod) {
    // A link never made is only tried again by a reconnect.
    if (!platmod_services_initialised(platmod)) return;
    const bool up = platmod_services_up(platmod);
    if (up && services_process_subscriptions(&platmod->services, platmod) != SERVICES_ERROR_NO_ERROR) {
        lose(platmod);
        return;
    }
    const bool nothing_owed = !report_due(platmod).load(std::memory_order_relaxed) &&
                              owed(platmod).load(std::memory_order_relaxed) == 0;
    if (up && nothing_owed) return;
    // What follows a reconnect does too: whoever sets the flag has it alone.
    if (retrying(platmod).exchange(true, std::memory_order_acquire)) return;
    if (!up) {
        tend_lost_link(platmod);
    } else if (report_due(platmod).load(std::memory_order_relaxed)) {
        tell_started_streams(platmod);
    } else {
        pay_owed_reports(platmod);
    }
    retrying(platmod).store(false, std::memory_order_release);
}

void platmod_report_stream_status(platmod_t* platmod, oxsp_stream_t stream, bool started) {
    const oxsp_stream_t one[] = {stream};
    if (started) {
        report(platmod, one, 1, nullptr, 0);
    } else {
        report(platmod, nullptr, 0, one, 1);
    }
}

void platmod_report_started_streams(platmod_t* platmod) {
    oxsp_stream_t started[std::size(STARTED_STREAMS)];
    const int count = held_streams(platmod, started);
    if (count > 0) report(platmod, started, count, nullptr, 0);
}
