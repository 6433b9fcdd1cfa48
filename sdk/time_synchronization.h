// The SDK's own device-to-system clock model: per tracker a ring of clock
// samples fitted by least squares, the mapping of device time stamps, the
// order checks of gaze and eye-openness samples, and the time-synchronisation
// data stream.
#pragma once

#include <cstdint>
#include <vector>

#include "eyetracker.h"
#include "qarel_pro.h"

constexpr int TIME_SYNC_PAUSE_BETWEEN_CALLS_MS = 40;

struct time_sync_options_t {
    int num_initial_synchronizations;
    int initial_time_synchronization_interval;  // ms
    int final_time_synchronization_interval;    // ms
    double interval_increase_multiplier;
    int num_calls_per_sync;
    uint64_t num_packages;
    int disable_time_sync;
};

struct time_sync_fit_t {
    int64_t first_midpoint;
    int64_t first_device_time;
    int64_t last_device_time;
    double slope;
    double offset;
};

struct time_sync_attributes_t {
    QarelProEyeTracker* tracker;
    qarel_device_t* device;
    uint64_t last_synchronization_ms;  // when the last step began, or when the last failed one ended
    uint64_t interval_ms;              // between steps that succeed; half of it is the blend
    // The pause after a failed step, grown with each failure in a row, so
    // that a time-sync link left silent (each exchange then holds the
    // tracker's task thread for seconds) leaves the thread to the connection
    // check and the user's calls; 0 again once a step succeeds.
    uint64_t retry_ms;
    std::vector<QarelProTimeSynchronizationData> ring;  // fixed at creation
    size_t ring_index;
    size_t stored;  // packages since the last reset, at most the ring size
    qarel_threads_mutex_t* mutex;
    time_sync_fit_t current;
    time_sync_fit_t previous;
};

void time_synchronization_initialize();
void time_synchronization_terminate();
// In a forked child, before its own initialisation: lets go of what the
// parent's SDK left here without joining, freeing or unlocking any of it.
void time_synchronization_forget();
// The defaults come back with initialise.
QarelProStatus time_synchronization_set_global_option(const char* name, const char* value);
time_sync_options_t time_synchronization_options();

QarelProStatus time_synchronization_eyetracker_initialize(QarelProEyeTracker* tracker, qarel_device_t* device);
// *stepped tells whether the call did anything: before the state's pause has
// passed it returns 0 and did nothing.
QarelProStatus time_synchronization_eyetracker_synchronize(QarelProEyeTracker* tracker, bool* stepped);
void time_synchronization_eyetracker_terminate(QarelProEyeTracker* tracker);
int64_t time_synchronization_calculate_system_time_stamp(QarelProEyeTracker* tracker, int64_t device_time_stamp,
                                                          int64_t system_time_stamp);

void time_synchronization_gaze_time_stamps_add(int callback_id, QarelProEyeTracker* tracker);
void time_synchronization_gaze_time_stamps_remove(int callback_id);
int time_synchronization_gaze_time_stamps_are_in_wrong_order(int callback_id, int64_t device_time_stamp,
                                                             int64_t system_time_stamp);
void time_synchronization_eye_openness_time_stamps_add(int callback_id, QarelProEyeTracker* tracker);
void time_synchronization_eye_openness_time_stamps_remove(int callback_id);
int time_synchronization_eye_openness_time_stamps_are_in_wrong_order(int callback_id, int64_t device_time_stamp,
                                                                     int64_t system_time_stamp);

// The model's pure steps, apart so that they can be checked by hand-computed
// numbers. A state made here is not in the tracker list.
time_sync_attributes_t* time_sync_attributes_create(QarelProEyeTracker* tracker, qarel_device_t* device,
                                                    const time_sync_options_t& options);
void time_sync_attributes_destroy(time_sync_attributes_t* state);
void time_sync_attributes_reset(time_sync_attributes_t* state, const time_sync_options_t& options);
// The earliest of the samples with the smallest turnaround.
size_t time_sync_best_sample(const QarelProTimeSynchronizationData* samples, size_t count);
void time_sync_note_sample(time_sync_attributes_t* state, int64_t device_time_stamp);
void add_time_sync_package(time_sync_attributes_t* state, const QarelProTimeSynchronizationData& package,
                           const time_sync_options_t& options);
// A step that began at began_ms failed, ending at now_ms: the next one
// waits longer than the last pause, and at least as long as this one held
// the thread, counted from now.
void time_sync_note_failure(time_sync_attributes_t* state, const time_sync_options_t& options, uint64_t began_ms,
                            uint64_t now_ms);
int64_t time_sync_fit_map(const time_sync_fit_t& fit, int64_t device_time_stamp);
int64_t time_sync_map(time_sync_attributes_t* state, int64_t device_time_stamp, int64_t fallback);

// The time-synchronisation data stream.
void time_synchronization_data_stream_initialize();
// Waits for every delivery thread still running.
void time_synchronization_data_stream_terminate();
// In a forked child, before its own initialisation: lets go of what the
// parent's SDK left here without joining, freeing or unlocking any of it.
void time_synchronization_data_stream_forget();
QarelProStatus time_synchronization_data_stream_subscribe(QarelProEyeTracker* tracker,
                                                          QarelProTimeSynchronizationDataCallback function,
                                                          void* user_data);
QarelProStatus time_synchronization_data_stream_unsubscribe(QarelProEyeTracker* tracker,
                                                            QarelProTimeSynchronizationDataCallback function);
// After a completed synchronisation step: one detached delivery thread.
void time_synchronization_data_stream_deliver(QarelProEyeTracker* tracker,
                                              const QarelProTimeSynchronizationData& package);
