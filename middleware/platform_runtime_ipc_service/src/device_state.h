// What the platform module reported about a service device, in the
// platform-runtime vocabulary: capability tables, device information,
// geometry, handle and the pending-shutdown flag.
#pragma once

#include "pr_ipc_service.h"

struct device_capabilities_t {
    prp_property_enum_t property_get[25];
    int32_t property_get_count;
    prp_property_enum_t property_set[25];
    int32_t property_set_count;
    prp_property_enum_t property_notify[25];  // slot p holds p when p can be notified
    int32_t property_notify_count;  // always 25
    prp_property_enum_t property_enumerate[25];
    int32_t property_enumerate_count;
    prp_stream_enum_t streams[34];
    int32_t stream_count;
    prp_command_enum_t commands[33];
    int32_t command_count;
    prp_compound_stream_components_t compound_streams[5];
    int32_t compound_count;
};

struct device_state_t {
    sif_mutex* mutex;
    bool firmware_upgrading;
    uint32_t geometry[9];
    prp_type_device_info_t device_info;
    prp_type_device_info_internal_t device_info_internal;
    device_capabilities_t capabilities;
    platmod_device_handle_t handle;
    bool pending_shutdown;
};

bool device_state_create(sif_ctx* ctx, device_state_t* state);
void device_state_destroy(device_state_t* state);
// Report lists longer than a table keep their first entries.
void device_state_connect(device_state_t* state, const device_list_change_data_t* entry);
// A report of the same device after its module reconnected it: its tables
// become the report's, with what they held and the report lacks behind; its
// information, and geometry where told, replace what the device told before.
void device_state_describe_again(device_state_t* state, const device_list_change_data_t* entry);
void device_state_reset(device_state_t* state, uint64_t invalid_handle);
void device_state_reset_pending_shutdown(device_state_t* state);
bool device_state_get_pending_shutdown(device_state_t* state);
// Reads and clears the pending-shutdown flag.
void device_state_check_states(device_state_t* state, uint64_t invalid_handle, bool* listen, bool* shutdown);
uint64_t device_state_get_device_handle(const device_state_t* state);
// Leaves the response's build-version text as it is.
void device_state_copy_state(const device_state_t* state, prp_command_device_connect_response_t* response);
void device_state_get_device_info(const device_state_t* state, prp_type_device_info_t* info,
                                  prp_type_device_info_internal_t* internal);
bool device_state_command_supported(device_state_t* state, prp_command_enum_t command);
bool device_state_property_set_supported(device_state_t* state, prp_property_enum_t property);
bool device_state_property_get_supported(device_state_t* state, prp_property_enum_t property);
bool device_state_property_enumeration_supported(device_state_t* state, prp_property_enum_t property);

// False, out untouched, for properties without a platform counterpart.
bool platmod_property_from_prp_property(prp_property_enum_t property, platmod_property_t* out);

// Values outside the enumerations are formatted into a buffer of the calling thread.
const char* string_from_prp_stream_enum(prp_stream_enum_t stream);
const char* string_from_prp_property_enum(prp_property_enum_t property);
