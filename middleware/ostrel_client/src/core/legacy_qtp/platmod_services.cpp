// The local services link: optional, so its set-up, its failures and its
// stream-status reports never hold up or stop the device beside it.
#include <atomic>
#include <cstring>

#include "platmod_internal.h"

namespace {

constexpr const char* UNIT = "platmod_legacy";
constexpr int SERVICES_ATTEMPTS = 3;
constexpr uint32_t SERVICES_RETRY_MS = 50;
// The link's set-up (both handshakes and the initialise answer) within one
// try. A local service answers in well under a millisecond; one that has
// accepted the link and stays silent costs this much, not the request
// deadline of seconds, and no try begins once it has passed at start.
constexpr uint64_t SERVICES_SETUP_TIMEOUT_US = 500'000;

services_error_t init_services(platmod_t* platmod) {
    memset(static_cast<void*>(&platmod->services), 0, sizeof(platmod->services));
    // The client keeps the URL pointer: the module's own copy outlives it.
    const services_error_t error = services_init_bounded(platmod->api, &platmod->services, platmod->url,
                                                         platmod_take_head_pose, nullptr, SERVICES_SETUP_TIMEOUT_US);
    if (error == SERVICES_ERROR_NO_ERROR) {
        std::atomic_ref<bool>(platmod->services_initialised).store(true, std::memory_order_release);
        platmod_set_services_up(platmod, true);
    }
    return error;
}

void report(platmod_t* platmod, const oxsp_stream_t* started, int started_count, const oxsp_stream_t* stopped,
            int stopped_count) {
    if (!platmod_services_up(platmod)) return;
    services_post_stream_status(&platmod->services, started, started_count, stopped, stopped_count);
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
    if (std::atomic_ref<bool>(platmod->services_retrying).exchange(true, std::memory_order_acquire)) return;
    // A client that exists reconnects under its own locks, safe beside a
    // request on another thread; only a link never made needs a new one.
    const services_error_t error = platmod_services_initialised(platmod) ? services_reconnect(&platmod->services)
                                                                         : init_services(platmod);
    platmod_set_services_up(platmod, error == SERVICES_ERROR_NO_ERROR);
    if (error != SERVICES_ERROR_NO_ERROR) PLATMOD_LOG_ERROR(platmod, UNIT, PLATMOD_ERROR_CONNECTION_FAILED);
    std::atomic_ref<bool>(platmod->services_retrying).store(false, std::memory_order_release);
}

bool platmod_services_drop(platmod_t* platmod) {
    bool up = true;
    return std::atomic_ref<bool>(platmod->services_connected).compare_exchange_strong(up, false);
}

void platmod_report_stream_status(platmod_t* platmod, oxsp_stream_t stream, bool started) {
    const oxsp_stream_t one[] = {stream};
    if (started) {
        report(platmod, one, 1, nullptr, 0);
    } else {
        report(platmod, nullptr, 0, one, 1);
    }
}

void platmod_report_streams_started(platmod_t* platmod, const oxsp_stream_t* streams, int count) {
    if (count > 0) report(platmod, streams, count, nullptr, 0);
}
