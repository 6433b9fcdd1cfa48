// The converters and command adapters of the maintenance entry points, on
// their own so that records a lower layer never lets through can be fed to
// them directly.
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
