// A test-only gaze stream module: subscribes the device's gaze points
// through the stream registry and the device subscription items, as the
// SDK's own stream modules do, and counts what reaches the device.
#pragma once

#include <atomic>

#include "qarel.h"
#include "stream.h"

using test_gaze_callback_t = void (*)(const qarel_gaze_point_t* point, void* user_data);

struct test_gaze_counters {
    std::atomic<int> subscribe_calls{0};  // every call of the subscribe function
    std::atomic<int> subscribed{0};       // the ones the device accepted
    std::atomic<int> unsubscribed{0};
    std::atomic<int> refuse{0};  // this many subscribe calls fail without a device call
    std::atomic<int> order[8];   // 1 subscribe, 2 unsubscribe, in the order made
    std::atomic<int> order_count{0};
};

extern test_gaze_counters test_gaze;

void test_gaze_initialize();
void test_gaze_terminate();
QarelProStatus test_gaze_subscribe(QarelProEyeTracker* tracker, test_gaze_callback_t function, void* user_data,
                                   stream_meta_data_t* meta = nullptr);
QarelProStatus test_gaze_unsubscribe(QarelProEyeTracker* tracker, test_gaze_callback_t function);
int test_gaze_callback_id(QarelProEyeTracker* tracker);
