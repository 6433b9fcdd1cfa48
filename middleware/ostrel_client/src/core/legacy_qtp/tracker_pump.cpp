// Call serialisation on the main link: the per-call guard, the pump step that
// only try-locks, a pause that watches the link, and the wait objects lent to
// the caller's wait loop.
#include "tracker_internal.h"

#include <algorithm>

bool tracker_on_callback_thread(const tracker_t* tracker) {
    return pthread_getspecific(tracker->callback_key) == tracker;
}

namespace {

constexpr int64_t kHandOffSpinUs = 100;

// A wait loop that keeps the mutex lets it go as soon as call-pending wakes
// it. Spinning that long, rather than sleeping on the mutex at once, spares
// the request a second thread wake-up on its way.
void lock_after_hand_off(tracker_t* tracker) {
    int64_t until = sif_get_timestamp_us(tracker->sif) + kHandOffSpinUs;
    do {
        for (int i = 0; i < 64; ++i) {
            if (sif_mutex_try_lock(tracker->mutex)) return;
            __builtin_ia32_pause();
        }
    } while (sif_get_timestamp_us(tracker->sif) < until);
    sif_mutex_lock(tracker->mutex);
}

}  // namespace

scoped_tracker_ownership_t::scoped_tracker_ownership_t(tracker_t* owner)
    : tracker(owner), locked(false) {
    transport_signal_reset(tracker->call_done_signal);
    // Counted rather than flagged: with one flag, the wait that reports
    // call-pending drains it, and a loop that wins the mutex back before this
    // thread locks would keep it until its own time-out.
    if (tracker->pending_calls.fetch_add(1) == 0) transport_signal_raise(tracker->call_pending_signal);
    if (!tracker_on_callback_thread(tracker)) {
        lock_after_hand_off(tracker);
        locked = true;
    }
}

scoped_tracker_ownership_t::~scoped_tracker_ownership_t() {
    if (tracker->pending_calls.fetch_sub(1) == 1) transport_signal_reset(tracker->call_pending_signal);
    if (locked) sif_mutex_unlock(tracker->mutex);
    transport_signal_raise(tracker->call_done_signal);
}

namespace {

// Rows and notifications that fail are reported here once more, and the
// receive goes on: one refused row must not end the link. Only bytes the
// parser cannot take, and a length word the link cannot deliver, stop it.
bool on_subscription_data(const void* data, size_t size, void* user) {
    auto* tracker = static_cast<tracker_t*>(user);
    if (qtp_parser_add_data(tracker->parser, data, size) != QTP_PARSER_PACKAGE) {
        TRACKER_REPORT(tracker->logging, TRACKER_ERROR_INTERNAL);
        return false;
    }
    tracker_error_t pass = TRACKER_REPORT(tracker->logging, parse_all_added_data(tracker, nullptr));
    return pass != TRACKER_ERROR_CONNECTION_FAILED;
}

// Hands what has arrived on the main link to the callbacks; the caller holds
// the call mutex and has checked the link is there. False, the link marked
// lost, where it failed.
bool receive_arrived(tracker_t* tracker) {
    if (transport_client_receive(tracker->client, on_subscription_data, tracker) == TRANSPORT_ERROR_NO_ERROR)
        return true;
    tracker->main_link_failed = true;
    return false;
}

}  // namespace

tracker_error_t tracker_process_data(tracker_t* tracker) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (tracker_on_callback_thread(tracker)) return TRACKER_ERROR_NO_ERROR;
    // The thread that holds the mutex processes the link meanwhile.
    if (!sif_mutex_try_lock(tracker->mutex)) return TRACKER_ERROR_NO_ERROR;
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    if (!tracker_is_connected(tracker)) {
        result = TRACKER_ERROR_CONNECTION_FAILED;
    } else if (!receive_arrived(tracker)) {
        result = TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
    }
    sif_mutex_unlock(tracker->mutex);
    return result;
}

tracker_error_t tracker_pause_on_link(tracker_t* tracker, int64_t duration_us) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    scoped_tracker_ownership_t guard(tracker);
    const int64_t end = sif_get_timestamp_us(tracker->sif) + duration_us;
    if (!tracker_is_connected(tracker)) return TRACKER_ERROR_CONNECTION_FAILED;
    for (;;) {
        // Drained before each wait, so that a link that failed or closed
        // while nobody read it ends the pause at once.
        if (!receive_arrived(tracker)) return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
        const int64_t left = end - sif_get_timestamp_us(tracker->sif);
        if (left <= 0) return TRACKER_ERROR_NO_ERROR;
        transport_wait_object_t* link[] = {transport_client_get_wait_object(tracker->client)};
        const transport_error_t waited =
            transport_wait(link, 1, std::min<uint64_t>(static_cast<uint64_t>(left), TRACKER_WAIT_STEP_US), nullptr);
        if (waited != TRANSPORT_ERROR_NO_ERROR && waited != TRANSPORT_ERROR_TIMED_OUT) {
            tracker->main_link_failed = true;
            return TRACKER_REPORT(tracker->logging, TRACKER_ERROR_CONNECTION_FAILED);
        }
    }
}

tracker_error_t tracker_acquire_transports(tracker_t* tracker, tracker_transports_t* transports) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (tracker->kept_mutex != nullptr) return TRACKER_ERROR_OPERATION_FAILED;
    if (tracker_on_callback_thread(tracker)) {
        if (!tracker_is_connected(tracker)) return TRACKER_ERROR_CONNECTION_FAILED;
        transports->lock_taken = true;
    } else if (sif_mutex_try_lock(tracker->mutex)) {
        if (!tracker_is_connected(tracker)) {
            sif_mutex_unlock(tracker->mutex);
            return TRACKER_ERROR_CONNECTION_FAILED;
        }
        // Read after the lock: an operation that counted itself before it
        // finds the mutex ours, and one that counts itself later raises
        // call-pending for our wait.
        if (tracker->pending_calls != 0) {
            sif_mutex_unlock(tracker->mutex);
            transports->lock_taken = false;
        } else {
            tracker->kept_mutex = tracker->mutex;
            transports->lock_taken = true;
        }
    } else {
        transports->lock_taken = false;
    }
    transports->client_wait = transport_client_get_wait_object(tracker->client);
    transports->call_pending_wait = transport_signal_get_wait_object(tracker->call_pending_signal);
    transports->call_done_wait = transport_signal_get_wait_object(tracker->call_done_signal);
    transports->data_arrived_wait = transport_signal_get_wait_object(tracker->data_arrived_signal);
    return TRACKER_ERROR_NO_ERROR;
}

tracker_error_t tracker_release_transports(tracker_t* tracker) {
    if (tracker == nullptr) return TRACKER_ERROR_INTERNAL;
    if (sif_mutex* kept = tracker->kept_mutex.exchange(nullptr)) sif_mutex_unlock(kept);
    return TRACKER_ERROR_NO_ERROR;
}
