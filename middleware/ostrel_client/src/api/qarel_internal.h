// The converters and command adapters of the maintenance entry points, on
// their own so that records a lower layer never lets through can be fed to
// them directly; and the library's internal questions, which no public
// header offers.
#pragma once

#include "property.h"
#include "qarel.h"

void get_qarel_hardware_configuration_from_prp_hardware_configuration(
    qarel_hardware_configuration_t* target, const prp_property_hardware_configuration_t* source);
// At most 511 characters of a 512-character field, terminated.
void qarel_fault_text_from_prp(char out[QAREL_FAULTS_SIZE], const prp_property_text_512_t* text);
qarel_face_id_state_t qarel_face_id_state_from_prp(const prp_property_face_id_state_t* state);
qarel_field_of_use_t qarel_field_of_use_from_prp(prp_field_of_use_t field_of_use);
qarel_face_id_enroll_result_t qarel_face_id_enroll_result_from_prp(uint32_t word);

struct qarel_diagnostic_images_target {
    qarel_diagnostic_images_receiver_t receiver;
    void* user_data;
};
// user_data: a qarel_diagnostic_images_target.
void qarel_diagnostic_images_adapter(const prp_command_response_union_t* response, void* user_data);

struct qarel_log_files_target {
    qarel_log_file_receiver_t receiver;
    void* user_data;
};
// user_data: a qarel_log_files_target.
void qarel_log_files_adapter(const prp_command_response_union_t* response, void* user_data);

// What became of the last request the calling thread made to the device, for
// an owner that must tell a request the device refused from a device that
// stopped answering or a lost link: a failed get (5) says neither.
enum qarel_device_answer_t : int32_t {
    // A service in a process of its own stands between: its answer does not
    // say whether the device refused or the service's own request to it ran
    // out of time.
    QAREL_DEVICE_ANSWER_NOT_KNOWN = 0,
    // The device answered it, its error status included, and its link stands.
    QAREL_DEVICE_ANSWERED = 1,
    // It went unanswered past its time limit, its link failed or was gone, or
    // another thread's request to the device came after it.
    QAREL_DEVICE_NOT_ANSWERED = 2,
};
// Asked right after the request, on the thread that made it. Takes no lock.
qarel_device_answer_t qarel_device_last_answer(const qarel_device_t* device);

// The research SDK's notification subscription, which keeps what the device
// lets it start. As qarel_notifications_subscribe, but a property whose
// start the device answers otherwise while its link stands is left out and
// the others go on, said once in the log: one it does not support goes for
// the subscription's life; one it refused (any other failure) waits, and
// the call returns 0 with *waiting set. A start met by a lost link is
// recorded for the reconnect, as there. Only a subscription that holds no
// property fails: with the first refusal, or "not supported" where every
// property was. The unsubscribe is qarel_notifications_unsubscribe, which
// forgets what waits; a reconnect restarts what was started and leaves what
// waits to the retry below.
qarel_error_t qarel_notifications_subscribe_keeping(qarel_device_t* device, qarel_notification_callback_t callback,
                                                    void* user_data, bool* waiting);
// Asks the device again to start the properties that wait: 0 once none
// waits (also when there is no such subscription; a start met by a lost link
// is recorded for the reconnect, as the subscribe's, and one the device now
// does not support is left out: neither waits any more), otherwise the
// failure of the first that still waits.
qarel_error_t qarel_notifications_retry_waiting(qarel_device_t* device);
