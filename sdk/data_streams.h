// The SDK's data stream modules (gaze, HMD gaze, user position guide, eye
// openness, external signal, notifications) and the eye image module: their
// registries, device subscriptions and the sinks that turn the client
// library's records into the SDK's.
#pragma once

#include <bit>
#include <cstdint>

#include "qarel.h"
#include "stream.h"

inline const float QAREL_PRO_NAN = std::bit_cast<float>(0x7fc00000u);

constexpr int STREAM_META_KIND_GAZE = 0;
constexpr int STREAM_META_KIND_EYE_OPENNESS = 7;

// The client library hands the callback id back as its user data.
inline void* stream_callback_id_as_user_data(int callback_id) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(callback_id));
}
inline int stream_callback_id_from_user_data(void* user_data) {
    return static_cast<int>(reinterpret_cast<intptr_t>(user_data));
}

void gaze_data_stream_initialize();
void gaze_data_stream_terminate();
QarelProStatus gaze_data_stream_subscribe(QarelProEyeTracker* tracker, QarelProGazeDataCallback function,
                                          void* user_data, const QarelProSubscriptionMetaData* meta);
QarelProStatus gaze_data_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProGazeDataCallback function);

void user_position_guide_stream_initialize();
void user_position_guide_stream_terminate();
QarelProStatus user_position_guide_stream_subscribe(QarelProEyeTracker* tracker,
                                                    QarelProUserPositionGuideCallback function, void* user_data,
                                                    const QarelProSubscriptionMetaData* meta);
QarelProStatus user_position_guide_stream_unsubscribe(QarelProEyeTracker* tracker,
                                                      QarelProUserPositionGuideCallback function);

void hmd_gaze_data_stream_initialize();
void hmd_gaze_data_stream_terminate();
QarelProStatus hmd_gaze_data_stream_subscribe(QarelProEyeTracker* tracker, QarelProHMDGazeDataCallback function,
                                              void* user_data, const QarelProSubscriptionMetaData* meta);
QarelProStatus hmd_gaze_data_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProHMDGazeDataCallback function);

void eye_openness_stream_initialize();
void eye_openness_stream_terminate();
QarelProStatus eye_openness_stream_subscribe(QarelProEyeTracker* tracker, QarelProEyeOpennessDataCallback function,
                                             void* user_data);
QarelProStatus eye_openness_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProEyeOpennessDataCallback function);

void external_signal_stream_initialize();
void external_signal_stream_terminate();
// In a forked child, before its own initialisation: lets go of what the
// parent's SDK left here without joining, freeing or unlocking any of it.
void external_signal_stream_forget();
QarelProStatus external_signal_stream_subscribe(QarelProEyeTracker* tracker,
                                                QarelProExternalSignalDataCallback function, void* user_data);
QarelProStatus external_signal_stream_unsubscribe(QarelProEyeTracker* tracker,
                                                  QarelProExternalSignalDataCallback function);

void notification_stream_initialize();
void notification_stream_terminate();
QarelProStatus notification_stream_subscribe(QarelProEyeTracker* tracker, QarelProNotificationCallback function,
                                             void* user_data);
QarelProStatus notification_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProNotificationCallback function);

void eye_image_stream_initialize();
void eye_image_stream_terminate();
// In a forked child, before its own initialisation: lets go of what the
// parent's SDK left here without joining, freeing or unlocking any of it.
void eye_image_stream_forget();
QarelProStatus eye_image_stream_subscribe(QarelProEyeTracker* tracker, QarelProEyeImageCallback function,
                                          void* user_data);
QarelProStatus eye_image_stream_subscribe_as_gif(QarelProEyeTracker* tracker, QarelProEyeImageAsGifCallback function,
                                                 void* user_data);
QarelProStatus eye_image_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProEyeImageCallback function);
QarelProStatus eye_image_stream_unsubscribe_as_gif(QarelProEyeTracker* tracker,
                                                   QarelProEyeImageAsGifCallback function);

// The sinks as the client library calls them, with the callback id as user
// data; apart so that tests can feed them records built by hand.
void gaze_data_stream_sink(const qarel_gaze_data_t* record, void* user_data);
void hmd_gaze_data_stream_sink(const qarel_wearable_advanced_data_t* record, void* user_data);
void user_position_guide_stream_sink(const qarel_user_position_guide_t* record, void* user_data);
void eye_openness_stream_sink(const void* record, void* user_data);
void external_signal_stream_sink(uint32_t signal, int64_t device_time_stamp, int64_t system_time_stamp,
                                 void* user_data);
void notification_stream_sink(const qarel_notification_t* record, void* user_data);
void eye_image_stream_sink(const void* record, void* user_data);

// A tracker's callback id in each registry, -1 when it has none.
int gaze_data_stream_callback_id(QarelProEyeTracker* tracker);
int user_position_guide_stream_callback_id(QarelProEyeTracker* tracker);
int hmd_gaze_data_stream_callback_id(QarelProEyeTracker* tracker);
int eye_openness_stream_callback_id(QarelProEyeTracker* tracker);
int external_signal_stream_callback_id(QarelProEyeTracker* tracker);
int notification_stream_callback_id(QarelProEyeTracker* tracker);
int eye_image_stream_callback_id(QarelProEyeTracker* tracker);

// Texts and stream-error source of one module's device subscription.
struct stream_module_texts_t {
    const char* subscribe_failed;  // format: address, serial number, status name
    const char* stream_error;
    const char* unsubscribe_failed;
    QarelProStreamErrorSource source;
};

// A failed device subscription: one level-0 line and one stream error.
QarelProStatus stream_report_subscribe(QarelProEyeTracker* tracker, const stream_module_texts_t& texts,
                                       QarelProStatus status);
// Whether a device subscription that failed with *status is to be told
// now. Not supported and a lost connection are told at once and left to the
// next connection (a lost link's start is the reconnect's). Any other
// failure is the device's refusal while its connection stands, told as
// QAREL_PRO_STATUS_OL_OPERATION_FAILED where the client library calls it
// internal (its device module's name for a start the device refused with a
// status it has no row for): the item, known by its unsubscribe function,
// is asked again at once, then at each connection check, and the refusal
// is told only when the device repeats it at once, the first time since the
// item last subscribed or the tracker last connected.
bool stream_start_failure_told(QarelProEyeTracker* tracker, subscription_function_t unsubscribe,
                               QarelProStatus* status);
// A module's device subscription result: a failure told as above, with the
// module's line and stream error.
QarelProStatus stream_report_start(QarelProEyeTracker* tracker, const stream_module_texts_t& texts,
                                   subscription_function_t unsubscribe, QarelProStatus status);
// A failed device unsubscription: one level-0 line.
QarelProStatus stream_report_unsubscribe(QarelProEyeTracker* tracker, const stream_module_texts_t& texts,
                                         QarelProStatus status);
// Meta data for a subscriber of kind; *key becomes the function it is
// registered under. 10 when a release function comes without user data.
QarelProStatus stream_make_meta_data(stream_function_t function, void* user_data,
                                     const QarelProSubscriptionMetaData* caller, int kind,
                                     stream_meta_data_t** meta, stream_function_t* key);
