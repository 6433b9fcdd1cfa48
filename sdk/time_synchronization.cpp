// Time synchronisation: per tracker a ring of clock samples taken on its task
// thread, a least-squares line through them, and the mapping of device time
// stamps to system time that blends from the previous line to the new one.
#include "time_synchronization.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "qarel.h"
#include "qarel_pro_internal.h"

namespace {

// Field by field: two initial steps, a 100 ms starting interval, a 10000 ms final interval, a
// multiplier of 2.0, three exchanges per step, a ring of 10 packages, and synchronisation enabled.
// With these, the interval stays at 100 ms until the tenth package fills the ring. It then doubles
// at each step (200, 400, 800, 1600, 3200, 6400) and stops at 10000.
constexpr time_sync_options_t DEFAULT_OPTIONS = {2, 100, 10000, 2.0, 3, 10, 0};

std::mutex options_mutex;
// The live option set is guarded by options_mutex. Readers take a copy through
// time_synchronization_options, so one step works with a single consistent snapshot even if an
// option changes meanwhile.
time_sync_options_t options = DEFAULT_OPTIONS;

// One entry per registered callback: the device and system stamps of the last sample that passed
// the order check for it, both 0 until the first one.
struct order_check_t {
    int callback_id;
    QarelProEyeTracker* tracker;
    int64_t last_device_time_stamp;
    int64_t last_system_time_stamp;
};

// Newest first: a lookup by tracker finds the state made last.
std::mutex states_mutex;
// Heap-allocated by initialise and null before it and after terminate. Every user checks for null
// under states_mutex.
std::vector<time_sync_attributes_t*>* time_sync_attributes = nullptr;

std::mutex order_mutex;
std::vector<order_check_t>* gaze_time_stamps = nullptr;
std::vector<order_check_t>* eye_openness_time_stamps = nullptr;

// The pointer is returned after the lock is released. It stays usable only because states are
// replaced or dropped while their users are stopped, as the callers note.
time_sync_attributes_t* find_state(const QarelProEyeTracker* tracker) {
    std::lock_guard lock(states_mutex);
    if (time_sync_attributes == nullptr) return nullptr;
    for (time_sync_attributes_t* state : *time_sync_attributes) {
        if (state->tracker == tracker) return state;
    }
    return nullptr;
}

// The system time halfway through the exchange stands for the moment the device read its clock.
// For example, request 1000 and response 1010 give 1005. The integer division truncates.
int64_t midpoint(const QarelProTimeSynchronizationData& package) {
    return (package.system_request_time_stamp + package.system_response_time_stamp) / 2;
}

// The target is written only when sscanf converts exactly one item. On a failed parse it keeps its
// old value and false comes back.
template <typename T>
bool parse(const char* text, const char* format, T* out) {
    T value{};
    if (std::sscanf(text, format, &value) != 1) return false;
    *out = value;
    return true;
}

// The caller holds order_mutex. Records are kept newest first, so only the most recently added
// record of this tracker is zeroed. Zeroed stamps let its next sample pass the check.
void reset_first_record(std::vector<order_check_t>* records, const QarelProEyeTracker* tracker) {
    if (records == nullptr) return;
    for (order_check_t& record : *records) {
        if (record.tracker != tracker) continue;
        record.last_device_time_stamp = 0;
        record.last_system_time_stamp = 0;
        return;
    }
}

void order_add(std::vector<order_check_t>* records, int callback_id, QarelProEyeTracker* tracker) {
    std::lock_guard lock(order_mutex);
    // Inserted at the front with stamps of 0, so a first sample with non-negative stamps is
    // accepted.
    if (records != nullptr) records->insert(records->begin(), order_check_t{callback_id, tracker, 0, 0});
}

void order_remove(std::vector<order_check_t>* records, int callback_id) {
    std::lock_guard lock(order_mutex);
    if (records == nullptr) return;
    auto it = std::find_if(records->begin(), records->end(),
                           [&](const order_check_t& record) { return record.callback_id == callback_id; });
    // Only the first record with this id is removed; an unknown id is ignored.
    if (it != records->end()) records->erase(it);
}

// Returns 1 when either stamp is lower than the last accepted pair, and 0 otherwise, including for
// an unknown id or a missing list. Equal stamps pass. On a wrong order the stored pair is left
// unchanged, so later samples are still compared with the last in-order one. For example, with
// 500/900 stored, 499/950 gives 1 and 500/900 stays.
int order_check(std::vector<order_check_t>* records, int callback_id, int64_t device_time_stamp,
                int64_t system_time_stamp, const char* format) {
    QarelProEyeTracker* tracker = nullptr;
    {
        std::lock_guard lock(order_mutex);
        if (records == nullptr) return 0;
        auto it = std::find_if(records->begin(), records->end(),
                               [&](const order_check_t& record) { return record.callback_id == callback_id; });
        if (it == records->end()) return 0;
        if (device_time_stamp >= it->last_device_time_stamp && system_time_stamp >= it->last_system_time_stamp) {
            it->last_device_time_stamp = device_time_stamp;
            it->last_system_time_stamp = system_time_stamp;
            return 0;
        }
        // Only the tracker is taken out under the lock. The property reads and the log call then
        // run without holding order_mutex.
        tracker = it->tracker;
    }
    char address[QAREL_PRO_PROPERTY_SIZE];
    char serial[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, address);
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER, serial);
    log_message(QAREL_PRO_LOG_LEVEL_DEBUG, format, address, serial);
    return 1;
}

// One clock exchange. The device time is recorded in the current fit even if a later exchange of
// the same step fails.
QarelProStatus take_sample(time_sync_attributes_t* state, QarelProTimeSynchronizationData* package) {
    qarel_timesync_data_t data{};
    qarel_error_t error = qarel_timesync(state->device, &data);
    if (error != QAREL_ERROR_NO_ERROR) return convert_ol_error_code(error);
    *package = {data.system_request_time_us, data.device_time_us, data.system_response_time_us};
    time_sync_note_sample(state, data.device_time_us);
    return QAREL_PRO_STATUS_OK;
}

// The best of the step's clock samples.
QarelProStatus take_best_sample(time_sync_attributes_t* state, const time_sync_options_t& options,
                                QarelProTimeSynchronizationData* best) {
    // The first sample starts as the best. Each further exchange, after a 40 ms pause, replaces it
    // only when its turnaround is strictly smaller. The loop stops at the first failing exchange,
    // and that status is returned to the caller, which then discards the sample. With
    // num_calls_per_sync of 1 or less, only one exchange is made.
    QarelProStatus sampled = take_sample(state, best);
    for (int call = 1; call < options.num_calls_per_sync && sampled == QAREL_PRO_STATUS_OK; ++call) {
        sleep_ms(TIME_SYNC_PAUSE_BETWEEN_CALLS_MS);
        QarelProTimeSynchronizationData samples[2] = {*best, {}};
        sampled = take_sample(state, &samples[1]);
        if (sampled == QAREL_PRO_STATUS_OK) *best = samples[time_sync_best_sample(samples, 2)];
    }
    return sampled;
}

QarelProStatus synchronize(time_sync_attributes_t* state, bool* stepped) {
    time_sync_options_t now_options = time_synchronization_options();
    uint64_t now = get_time_ms();
    *stepped = true;
    int status = eyetracker_get_status(state->tracker);
    // A tracker that is not OK loses its fit, ring and intervals, and the order records of its
    // callbacks are reset. After a reconnection, stamps that restart lower are then not reported
    // as out of order. The tracker's status is returned as it is.
    if (status != QAREL_PRO_STATUS_OK) {
        time_sync_attributes_reset(state, now_options);
        std::lock_guard lock(order_mutex);
        reset_first_record(gaze_time_stamps, state->tracker);
        reset_first_record(eye_openness_time_stamps, state->tracker);
        return static_cast<QarelProStatus>(status);
    }
    // The lock covers only the due check, not the exchanges, so time_sync_map callers are not kept
    // waiting through a whole step.
    qarel_threads_mutex_lock(state->mutex);
    // While failures are being backed off, retry_ms replaces the normal interval. For example,
    // with interval 100, last 5000 and now 5090, the step is not due and nothing happens.
    const uint64_t pause = state->retry_ms != 0 ? state->retry_ms : state->interval_ms;
    bool due = now - state->last_synchronization_ms >= pause;
    // The start of the step is recorded before sampling, so the next pause is counted from when
    // this step began.
    if (due) state->last_synchronization_ms = now;
    qarel_threads_mutex_unlock(state->mutex);
    *stepped = due;
    if (!due) return QAREL_PRO_STATUS_OK;

    QarelProTimeSynchronizationData best{};
    QarelProStatus sampled = take_best_sample(state, now_options, &best);
    if (sampled != QAREL_PRO_STATUS_OK) {
        // The failure's length is measured from this step's start (now) to its end.
        time_sync_note_failure(state, now_options, now, get_time_ms());
        return sampled;
    }
    // The model is updated before delivery, so subscribers get a package that the mapping already
    // uses.
    add_time_sync_package(state, best, now_options);
    time_synchronization_data_stream_deliver(state->tracker, best);
    return QAREL_PRO_STATUS_OK;
}

// Times the multiplier (at once the final interval with a multiplier of 1.0
// or less), never beyond the final interval.
uint64_t grown_interval(uint64_t interval, const time_sync_options_t& options) {
    const auto final_interval = static_cast<uint64_t>(options.final_time_synchronization_interval);
    if (options.interval_increase_multiplier <= 1.0) return final_interval;
    // For example, 100 × 2.0 gives 200, while 6400 × 2.0 gives 12800, which is capped at 10000.
    auto grown = static_cast<uint64_t>(static_cast<double>(interval) * options.interval_increase_multiplier);
    return std::min(grown, final_interval);
}

}  // namespace

// The options return to the defaults on every call. The lists are created only if absent, so a
// second initialise keeps the states already registered.
void time_synchronization_initialize() {
    {
        std::lock_guard lock(options_mutex);
        options = DEFAULT_OPTIONS;
    }
    {
        std::lock_guard lock(states_mutex);
        if (time_sync_attributes == nullptr) time_sync_attributes = new std::vector<time_sync_attributes_t*>();
    }
    std::lock_guard lock(order_mutex);
    if (gaze_time_stamps == nullptr) gaze_time_stamps = new std::vector<order_check_t>();
    if (eye_openness_time_stamps == nullptr) eye_openness_time_stamps = new std::vector<order_check_t>();
}

// Constructing fresh mutexes over the old ones drops any lock state copied from the parent.
// Nulling the pointers makes the next initialise allocate new lists instead of reusing the
// parent's.
void time_synchronization_forget() {
    new (&options_mutex) std::mutex;
    new (&states_mutex) std::mutex;
    new (&order_mutex) std::mutex;
    time_sync_attributes = nullptr;
    gaze_time_stamps = nullptr;
    eye_openness_time_stamps = nullptr;
}

void time_synchronization_terminate() {
    {
        std::lock_guard lock(states_mutex);
        if (time_sync_attributes != nullptr) {
            // Each remaining state is destroyed with the list, so any state pointer held elsewhere
            // is invalid afterwards.
            for (time_sync_attributes_t* state : *time_sync_attributes) time_sync_attributes_destroy(state);
            delete time_sync_attributes;
            time_sync_attributes = nullptr;
        }
    }
    std::lock_guard lock(order_mutex);
    delete gaze_time_stamps;
    delete eye_openness_time_stamps;
    gaze_time_stamps = nullptr;
    eye_openness_time_stamps = nullptr;
}

// An unknown name gives INVALID_PARAMETER. A known name with an unparsable value still gives OK
// and leaves the option unchanged. The intervals and the multiplier are passed into every step, so
// they take effect at the next step. num_packages affects only rings created afterwards, because a
// ring's size is fixed at creation.
QarelProStatus time_synchronization_set_global_option(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    std::lock_guard lock(options_mutex);
    struct int_option {
        const char* name;
        int time_sync_options_t::*field;
    };
    // Pointers to members let one loop handle every int option: the entry whose name matches says
    // which field of options to write.
    static constexpr int_option INT_OPTIONS[] = {
        {"num_initial_synchronizations", &time_sync_options_t::num_initial_synchronizations},
        {"initial_time_synchronization_interval", &time_sync_options_t::initial_time_synchronization_interval},
        {"final_time_synchronization_interval", &time_sync_options_t::final_time_synchronization_interval},
        {"num_calls_per_sync", &time_sync_options_t::num_calls_per_sync},
        {"disable_time_sync", &time_sync_options_t::disable_time_sync},
    };
    for (const int_option& option : INT_OPTIONS) {
        if (std::strcmp(name, option.name) != 0) continue;
        parse(value, "%d", &(options.*option.field));
        return QAREL_PRO_STATUS_OK;
    }
    if (std::strcmp(name, "interval_increase_multiplier") == 0) {
        parse(value, "%lf", &options.interval_increase_multiplier);
        return QAREL_PRO_STATUS_OK;
    }
    if (std::strcmp(name, "num_packages") == 0) {
        // Read as "%d"; a ring needs at least one slot.
        int count = 0;
        // For example, "0", "-3" or "x" leave num_packages as it was, but still return OK.
        if (parse(value, "%d", &count) && count > 0) options.num_packages = static_cast<uint64_t>(count);
        return QAREL_PRO_STATUS_OK;
    }
    return QAREL_PRO_STATUS_INVALID_PARAMETER;
}

time_sync_options_t time_synchronization_options() {
    std::lock_guard lock(options_mutex);
    // A copy is returned, so callers never read the shared options without the lock.
    return options;
}

time_sync_attributes_t* time_sync_attributes_create(QarelProEyeTracker* tracker, qarel_device_t* device,
                                                    const time_sync_options_t& options) {
    // A null result means allocation failed. Callers report it as a fatal error.
    auto* state = new (std::nothrow) time_sync_attributes_t{};
    if (state == nullptr) return nullptr;
    state->tracker = tracker;
    state->device = device;
    state->mutex = qarel_threads_mutex_create();
    // Every slot starts zeroed. A device stamp of 0 is what the fit loop treats as an empty slot.
    state->ring.assign(options.num_packages, QarelProTimeSynchronizationData{});
    time_sync_attributes_reset(state, options);
    return state;
}

void time_sync_attributes_destroy(time_sync_attributes_t* state) {
    if (state == nullptr) return;
    qarel_threads_mutex_destroy(state->mutex);
    delete state;
}

// Every step then starts from scratch. A last_synchronization_ms of 0 makes the next step due as
// soon as the clock reads at least the pause, and a stored count of 0 makes time_sync_map return
// its fallback until two packages exist again.
void time_sync_attributes_reset(time_sync_attributes_t* state, const time_sync_options_t& options) {
    qarel_threads_mutex_lock(state->mutex);
    state->last_synchronization_ms = 0;
    state->interval_ms = static_cast<uint64_t>(options.initial_time_synchronization_interval);
    state->retry_ms = 0;
    std::fill(state->ring.begin(), state->ring.end(), QarelProTimeSynchronizationData{});
    state->ring_index = 0;
    state->stored = 0;
    state->current = {};
    state->previous = {};
    qarel_threads_mutex_unlock(state->mutex);
}

// Ties keep the earlier sample, because only a strictly smaller turnaround replaces it. For
// example, turnarounds 12, 8, 8 give index 1. A count of 0 or 1 gives 0.
size_t time_sync_best_sample(const QarelProTimeSynchronizationData* samples, size_t count) {
    size_t best = 0;
    for (size_t i = 1; i < count; ++i) {
        int64_t turnaround = samples[i].system_response_time_stamp - samples[i].system_request_time_stamp;
        if (turnaround < samples[best].system_response_time_stamp - samples[best].system_request_time_stamp) best = i;
    }
    return best;
}

void time_sync_note_sample(time_sync_attributes_t* state, int64_t device_time_stamp) {
    qarel_threads_mutex_lock(state->mutex);
    // Copied into previous by the next fit, this becomes the point where time_sync_map switches
    // from the old line to the new one.
    state->current.last_device_time = device_time_stamp;
    qarel_threads_mutex_unlock(state->mutex);
}

void add_time_sync_package(time_sync_attributes_t* state, const QarelProTimeSynchronizationData& package,
                           const time_sync_options_t& options) {
    qarel_threads_mutex_lock(state->mutex);
    const size_t size = state->ring.size();
    // The index advances before the growth check, so ring_index >= size means this package just
    // filled the last slot. It wraps to 0 only after the check.
    state->ring[state->ring_index++] = package;
    state->stored = std::min(state->stored + 1, size);
    const auto initial = static_cast<uint64_t>(options.initial_time_synchronization_interval);
    const auto final_interval = static_cast<uint64_t>(options.final_time_synchronization_interval);
    // The interval grows once the ring has filled for the first time. After that it grows at every
    // step, because it is then already above the initial value, until it reaches the final
    // interval.
    if (state->interval_ms < final_interval && (state->ring_index >= size || state->interval_ms > initial)) {
        state->interval_ms = grown_interval(state->interval_ms, options);
    }
    if (state->ring_index >= size) state->ring_index = 0;
    // The clock answers again. The packages in the ring measured the same
    // clock and stay in the fit; the steps go on at the interval the
    // successes had reached, which a run that never succeeded has at its
    // start, so its ring fills within a second or two.
    state->retry_ms = 0;

    // The old line is kept for blending. Its last_device_time, set by this step's sampling, is the
    // newest device stamp, and mapping uses it as the switch point.
    state->previous = state->current;
    time_sync_fit_t& fit = state->current;
    // Slot 0 is the origin: it counts as the point (0,0) through n = 1 with all sums at 0. The
    // other points are taken relative to it, which keeps the doubles small.
    fit.first_midpoint = midpoint(state->ring[0]);
    fit.first_device_time = state->ring[0].device_time_stamp;
    double n = 1.0;
    double sx = 0.0;
    double sxx = 0.0;
    double sxy = 0.0;
    double sy = 0.0;
    // Slots are filled in order from 0, so the first zero device stamp ends the filled part while
    // the ring is still filling.
    for (size_t i = 1; i < size && state->ring[i].device_time_stamp != 0; ++i) {
        double x = static_cast<double>(state->ring[i].device_time_stamp - fit.first_device_time);
        double y = static_cast<double>(midpoint(state->ring[i]) - fit.first_midpoint);
        n += 1.0;
        sx += x;
        sxx += x * x;
        sxy += x * y;
        sy += y;
    }
    double d = n * sxx - sx * sx;
    if (d != 0.0) {
        // For example, slot 0 has device 1000 and midpoint 5000, and slot 1 has device 2000 and
        // midpoint 6001. That gives n = 2, sx = 1000, sxx = 1e6, sxy = 1.001e6, sy = 1001 and d =
        // 1e6. The slope is then 1.001 and the offset 0.
        fit.slope = (n * sxy - sx * sy) / d;
        fit.offset = (sy * sxx - sx * sxy) / d;
    } else {
        // A single point, or all points at the same device stamp, gives d = 0. Mapping then only
        // shifts device time by the observed difference, with both anchors zeroed.
        fit.slope = 1.0;
        fit.offset = static_cast<double>(fit.first_midpoint - fit.first_device_time);
        fit.first_midpoint = 0;
        fit.first_device_time = 0;
    }
    qarel_threads_mutex_unlock(state->mutex);
}

void time_sync_note_failure(time_sync_attributes_t* state, const time_sync_options_t& options, uint64_t began_ms,
                            uint64_t now_ms) {
    qarel_threads_mutex_lock(state->mutex);
    // Counted from the failure's end, and at least as long as the step
    // held the thread: one whose exchange was left unanswered held it for
    // the exchange's whole time limit, and a clock silent from the start
    // then leaves the tracker's task thread to the connection check and the
    // user's calls half the time at first, more as the pauses grow. A step
    // that failed at once (a wrong or stale answer) still comes again within
    // a fraction of a second.
    const uint64_t held_ms = now_ms >= began_ms ? now_ms - began_ms : 0;
    // For example, with interval 100, no earlier retry and a multiplier of 2, a step that failed
    // at once waits 200 ms. One that held the thread for 3000 ms waits 3000 ms. A second failure
    // in a row then waits 6000 ms. The held time guards against the clock appearing to go
    // backwards.
    state->retry_ms = std::max(grown_interval(std::max(state->retry_ms, state->interval_ms), options), held_ms);
    state->last_synchronization_ms = now_ms;
    qarel_threads_mutex_unlock(state->mutex);
}

int64_t time_sync_fit_map(const time_sync_fit_t& fit, int64_t device_time_stamp) {
    double shifted = static_cast<double>(device_time_stamp - fit.first_device_time) * fit.slope + fit.offset;
    // With the numbers of the fit example, device 3000 maps to 5000 + trunc(2000 × 1.001 + 0) =
    // 7002. Truncation rounds towards zero.
    return fit.first_midpoint + static_cast<int64_t>(std::trunc(shifted));
}

int64_t time_sync_map(time_sync_attributes_t* state, int64_t device_time_stamp, int64_t fallback) {
    qarel_threads_mutex_lock(state->mutex);
    int64_t result = fallback;
    // Fewer than two packages since the last reset give the fallback.
    if (state->stored >= 2) {
        const int64_t switch_point = state->previous.last_device_time;
        // The interval is in milliseconds, while device stamps are in microseconds. The blend
        // therefore lasts half an interval in device microseconds: a 200 ms interval gives 100000.
        const double half = static_cast<double>(state->interval_ms) * 1000.0 / 2.0;
        if (device_time_stamp <= switch_point) {
            result = time_sync_fit_map(state->previous, device_time_stamp);
        } else if (static_cast<double>(device_time_stamp - switch_point) < half) {
            // The weight rises linearly from 0 at the switch point to 1 at its end. For example, a
            // stamp 50000 µs past the switch with a 200 ms interval gets x = 0.5, the average of
            // both lines.
            double x = static_cast<double>(device_time_stamp - switch_point) / half;
            double current = static_cast<double>(time_sync_fit_map(state->current, device_time_stamp));
            double previous = static_cast<double>(time_sync_fit_map(state->previous, device_time_stamp));
            result = static_cast<int64_t>(std::trunc(current * x + (1.0 - x) * previous));
        } else {
            result = time_sync_fit_map(state->current, device_time_stamp);
        }
    }
    qarel_threads_mutex_unlock(state->mutex);
    return result;
}

QarelProStatus time_synchronization_eyetracker_initialize(QarelProEyeTracker* tracker, qarel_device_t* device) {
    if (tracker == nullptr || device == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    time_sync_options_t now_options = time_synchronization_options();
    // The state is built outside states_mutex and registered only afterwards.
    time_sync_attributes_t* state = time_sync_attributes_create(tracker, device, now_options);
    if (state == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    time_sync_attributes_t* replaced = nullptr;
    {
        std::lock_guard lock(states_mutex);
        if (time_sync_attributes == nullptr) {
            time_sync_attributes_destroy(state);
            return QAREL_PRO_STATUS_NOT_INITIALIZED;
        }
        // The pump and the periodic step of the tracker are stopped before a
        // reconnection creates this state, so nobody uses the old one now.
        auto it = std::find_if(time_sync_attributes->begin(), time_sync_attributes->end(),
                               [&](const time_sync_attributes_t* s) { return s->tracker == tracker; });
        if (it != time_sync_attributes->end()) {
            replaced = *it;
            time_sync_attributes->erase(it);
        }
        time_sync_attributes->insert(time_sync_attributes->begin(), state);
    }
    // The old state is destroyed after the lock is released; a null pointer is ignored.
    time_sync_attributes_destroy(replaced);
    if (now_options.num_initial_synchronizations <= 0) {
        qarel_threads_mutex_lock(state->mutex);
        // Without initial steps, the first periodic step waits a full interval from now.
        state->last_synchronization_ms = get_time_ms();
        qarel_threads_mutex_unlock(state->mutex);
        return QAREL_PRO_STATUS_OK;
    }
    // A failing step returns its status at once. The new state stays registered with whatever
    // packages it has.
    for (int i = 0; i < now_options.num_initial_synchronizations; ++i) {
        if (i > 0) {
            qarel_threads_mutex_lock(state->mutex);
            int interval = static_cast<int>(state->interval_ms);
            qarel_threads_mutex_unlock(state->mutex);
            sleep_ms(interval);
        }
        bool stepped = false;
        QarelProStatus status = synchronize(state, &stepped);
        if (status != QAREL_PRO_STATUS_OK) return status;
    }
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus time_synchronization_eyetracker_synchronize(QarelProEyeTracker* tracker, bool* stepped) {
    *stepped = false;
    time_sync_attributes_t* state = find_state(tracker);
    if (state == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    return synchronize(state, stepped);
}

void time_synchronization_eyetracker_terminate(QarelProEyeTracker* tracker) {
    time_sync_attributes_t* state = nullptr;
    {
        std::lock_guard lock(states_mutex);
        if (time_sync_attributes == nullptr) return;
        auto it = std::find_if(time_sync_attributes->begin(), time_sync_attributes->end(),
                               [&](const time_sync_attributes_t* s) { return s->tracker == tracker; });
        // An unknown tracker, or a list already torn down, leaves nothing to do.
        if (it == time_sync_attributes->end()) return;
        state = *it;
        time_sync_attributes->erase(it);
    }
    time_sync_attributes_destroy(state);
}

int64_t time_synchronization_calculate_system_time_stamp(QarelProEyeTracker* tracker, int64_t device_time_stamp,
                                                          int64_t system_time_stamp) {
    // With synchronisation disabled, or with no state for the tracker, the sample keeps the system
    // stamp it came with.
    if (time_synchronization_options().disable_time_sync != 0) return system_time_stamp;
    // The state of a tracker is replaced or dropped only on its task thread
    // while its pump (the one caller of this) is stopped.
    time_sync_attributes_t* state = find_state(tracker);
    if (state == nullptr) return system_time_stamp;
    return time_sync_map(state, device_time_stamp, system_time_stamp);
}

void time_synchronization_gaze_time_stamps_add(int callback_id, QarelProEyeTracker* tracker) {
    order_add(gaze_time_stamps, callback_id, tracker);
}

void time_synchronization_gaze_time_stamps_remove(int callback_id) { order_remove(gaze_time_stamps, callback_id); }

// Returns 1 and logs at debug level with the tracker's address and serial number when the sample
// goes back in time.
int time_synchronization_gaze_time_stamps_are_in_wrong_order(int callback_id, int64_t device_time_stamp,
                                                             int64_t system_time_stamp) {
    return order_check(gaze_time_stamps, callback_id, device_time_stamp, system_time_stamp,
                       "Gaze sample arrived in wrong order for tracker %s (%s)");
}

void time_synchronization_eye_openness_time_stamps_add(int callback_id, QarelProEyeTracker* tracker) {
    order_add(eye_openness_time_stamps, callback_id, tracker);
}

void time_synchronization_eye_openness_time_stamps_remove(int callback_id) {
    order_remove(eye_openness_time_stamps, callback_id);
}

int time_synchronization_eye_openness_time_stamps_are_in_wrong_order(int callback_id, int64_t device_time_stamp,
                                                                     int64_t system_time_stamp) {
    return order_check(eye_openness_time_stamps, callback_id, device_time_stamp, system_time_stamp,
                       "Eye openness sample arrived in wrong order for tracker %s (%s)");
}
