// Device state of a service device and the maps from the platform module's
// identifiers to the platform-runtime ones.
#include "device_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "pr_ipc_util.h"

namespace {

// Platform value -> PRP value; 0: no counterpart.
constexpr uint32_t PROPERTY_MAP[] = {1, 15, 4, 8, 10, 7, 6, 3, 2, 9, 12, 16, 13, 14, 5, 0, 18, 19, 20, 21, 22, 23, 24};
// Indexed by platform command value, as PROPERTY_MAP is. Its 0 entries name no command, and append
// drops them, so those platform commands never reach a device's command list.
constexpr uint32_t COMMAND_MAP[] = {17, 18, 15, 9, 10, 11, 13, 12, 14, 16, 2, 22, 0, 0, 21, 25, 26, 27, 28, 29, 30, 31, 32};
// Platform stream 8 (user presence) is a notification of property 11, not a stream.
constexpr uint32_t STREAM_MAP[] = {1,  2,  8,  9,  3,  4,  5,  6,  0,  12, 13, 14, 15, 16, 7,  10, 17,
                                   18, 11, 22, 19, 20, 21, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
// By name: wearable, user position guide, wearable advanced, wearable consumer.
constexpr uint32_t COMPOUND_MAP[] = {PRP_COMPOUND_STREAM_ENUM_WEARABLE, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
                                     PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED,
                                     PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER};
// The commands every device accepts after those of its report.
constexpr prp_command_enum_t SERVICE_COMMANDS[] = {
    PRP_COMMAND_ENUM_STREAM_START,         PRP_COMMAND_ENUM_STREAM_STOP,
    PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START, PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_STOP,
    PRP_COMMAND_ENUM_CUSTOM_STREAM_START,  PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP,
    PRP_COMMAND_ENUM_COMPOUND_STREAM_START, PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP,
};

// Held as int so that lists_platform_stream compares it with the signed ids of a report list
// without a sign conversion.
constexpr int PLATMOD_STREAM_USER_PRESENCE_ID = PLATMOD_STREAM_USER_PRESENCE;

// Indexed by prp_stream_enum_t value. The last entry names the count itself, so
// string_from_prp_stream_enum gives a name for PRP_STREAMCOUNT as well.
constexpr const char* STREAM_NAMES[] = {
    "PRP_STREAM_ENUM_INVALID",
    "PRP_STREAM_ENUM_CUSTOM",
    "PRP_STREAM_ENUM_HEADPOSE",
    "PRP_STREAM_ENUM_GAZE_POINT",
    "PRP_STREAM_ENUM_GAZE_ORIGIN",
    "PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED",
    "PRP_STREAM_ENUM_ADVANCED_GAZE",
    "PRP_STREAM_ENUM_IMAGE_COLLECTION",
    "PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION",
    "PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION",
    "PRP_STREAM_ENUM_MULTIPLE_FACES",
    "PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE",
    "PRP_STREAM_ENUM_WEARABLE_PUPIL_DIAMETER",
    "PRP_STREAM_ENUM_WEARABLE_PUPIL_POSITION",
    "PRP_STREAM_ENUM_WEARABLE_EYE_OPENNESS",
    "PRP_STREAM_ENUM_WEARABLE_3D_GAZE_PER_EYE",
    "PRP_STREAM_ENUM_WEARABLE_3D_GAZE_COMBINED",
    "PRP_STREAM_ENUM_USER_POSITION_GUIDE_XY",
    "PRP_STREAM_ENUM_USER_POSITION_GUIDE_Z",
    "PRP_STREAM_ENUM_WEARABLE_FOVEATED",
    "PRP_STREAM_ENUM_WEARABLE_TRACKING_IMPROVEMENTS",
    "PRP_STREAM_ENUM_WEARABLE_CONVERGENCE_DISTANCE",
    "PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE",
    "PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE",
    "PRP_STREAM_ENUM_WEARABLE_IMPROVE_USER_POSITION_HMD",
    "PRP_STREAM_ENUM_WEARABLE_INCREASE_EYE_RELIEF",
    "PRP_STREAM_ENUM_PROXIMITY_DATA_COLLECTION",
    "PRP_STREAM_ENUM_WEARABLE_ENTRANCE_PUPIL_POSITION",
    "PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE",
    "PRP_STREAM_ENUM_RESPONSIVE_GAZE_POINT",
    "PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE",
    "PRP_STREAM_ENUM_WEARABLE_IMAGE",
    "PRP_STREAM_ENUM_DEVICE_LOG",
    "PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS",
    "PRP_STREAMCOUNT",
};
// The build fails when a stream is added to the enumeration without a name here, which keeps every
// index up to the count inside the table.
static_assert(std::size(STREAM_NAMES) == PRP_STREAMCOUNT + 1);

// Indexed by prp_property_enum_t value, with the name of the count as the last entry, as for
// streams.
constexpr const char* PROPERTY_NAMES[] = {
    "PRP_PROPERTY_ENUM_INVALID",
    "PRP_PROPERTY_ENUM_DISPLAY_AREA",
    "PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE",
    "PRP_PROPERTY_ENUM_REMOTE_WAKE_ACTIVE",
    "PRP_PROPERTY_ENUM_DEVICE_PAUSED",
    "PRP_PROPERTY_ENUM_EXCLUSIVE_MODE",
    "PRP_PROPERTY_ENUM_CALIBRATION_ID",
    "PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE",
    "PRP_PROPERTY_ENUM_DEVICE_NAME",
    "PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY",
    "PRP_PROPERTY_ENUM_LENS_CONFIGURATION",
    "PRP_PROPERTY_ENUM_USER_PRESENCE",
    "PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION",
    "PRP_PROPERTY_ENUM_FACE_ID_STATE",
    "PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS",
    "PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE",
    "PRP_PROPERTY_ENUM_ENABLED_EYE",
    "PRP_PROPERTY_ENUM_FIELD_OF_USE",
    "PRP_PROPERTY_ENUM_DISPLAY_ID",
    "PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS",
    "PRP_PROPERTY_ENUM_PRESENCE",
    "PRP_PROPERTY_ENUM_FAULTS",
    "PRP_PROPERTY_ENUM_WARNINGS",
    "PRP_PROPERTY_ENUM_LENS_CONFIGURATION_EXTENDED",
    "PRP_PROPERTY_ENUM_AMBIENT_LIGHT_LEVEL",
    "PRP_PROPERTYCOUNT",
};
// With 26 names this makes PRP_PROPERTYCOUNT 25, the slot count of property_notify and of the
// other property tables of device_capabilities_t.
static_assert(std::size(PROPERTY_NAMES) == PRP_PROPERTYCOUNT + 1);

template <size_t N>
uint32_t map(const uint32_t (&table)[N], int32_t value) {
    // A negative or too large value gives 0, the same as a table entry without a counterpart, so
    // unknown platform ids count as absent. With the 23-entry PROPERTY_MAP, both 23 and -1 give 0.
    return value >= 0 && static_cast<size_t>(value) < N ? table[value] : 0;
}

// Appends while there is room: a list longer than the table keeps its first entries.
template <typename T, size_t N>
void append(T (&list)[N], int32_t& count, uint32_t value) {
    // Zero is skipped, so ids without a counterpart leave no gap. A negative count or a full table
    // appends nothing: with N = 25 and count 25, the value is dropped and count stays 25.
    if (value != 0 && count >= 0 && static_cast<size_t>(count) < N) {
        list[count++] = static_cast<T>(value);
    }
}

// Clamps the reported count into [0, PLATMOD_ID_LIST_CAPACITY], so the loops over ids stay inside
// the list whatever count the report carries; a count of -3 gives 0.
int32_t report_count(const platmod_id_list_t& list) {
    return list.count < 0 ? 0 : (list.count > PLATMOD_ID_LIST_CAPACITY ? PLATMOD_ID_LIST_CAPACITY : list.count);
}

// Maps each reported platform id through table and appends the result in report order. Ids that
// map to 0 are dropped, and so is anything past the target's N slots.
template <typename T, size_t N, size_t M>
void append_mapped(T (&list)[N], int32_t& count, const platmod_id_list_t& report, const uint32_t (&table)[M]) {
    for (int32_t i = 0; i < report_count(report); ++i) {
        append(list, count, map(table, report.ids[i]));
    }
}

// Searches the raw platform ids before any mapping, so a stream whose STREAM_MAP entry is 0 can
// still be found.
bool lists_platform_stream(const platmod_id_list_t& list, int32_t stream) {
    for (int32_t i = 0; i < report_count(list); ++i) {
        if (list.ids[i] == stream) {
            return true;
        }
    }
    return false;
}

void fill_capabilities(device_capabilities_t& caps, const platmod_device_list_changed_data_t& report) {
    // Starts from zeroed tables so nothing of an earlier fill survives. A zeroed property_notify
    // slot means that property cannot be notified.
    caps = device_capabilities_t{};
    // The order decides what survives the 33 slots: DEVICE_CONNECT first, then the report's
    // commands, then SERVICE_COMMANDS. Once the table is full, later entries are dropped.
    append(caps.commands, caps.command_count, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    append_mapped(caps.commands, caps.command_count, report.commands, COMMAND_MAP);
    for (prp_command_enum_t command : SERVICE_COMMANDS) {
        append(caps.commands, caps.command_count, command);
    }
    append_mapped(caps.streams, caps.stream_count, report.streams, STREAM_MAP);
    append_mapped(caps.property_enumerate, caps.property_enumerate_count, report.enumerable_properties, PROPERTY_MAP);

    // property_notify is a slot table rather than a list. The count spans all PRP_PROPERTYCOUNT
    // slots, and slot p is notifiable when it holds p instead of 0.
    caps.property_notify_count = PRP_PROPERTYCOUNT;
    // The presence seen in the device's raw stream list turns into a notifiable property, even
    // though that stream maps to no platform-runtime stream.
    if (lists_platform_stream(report.streams, PLATMOD_STREAM_USER_PRESENCE_ID)) {
        caps.property_notify[PRP_PROPERTY_ENUM_USER_PRESENCE] = PRP_PROPERTY_ENUM_USER_PRESENCE;
    }
    caps.property_notify[PRP_PROPERTY_ENUM_FIELD_OF_USE] = PRP_PROPERTY_ENUM_FIELD_OF_USE;
    // Every nonzero PROPERTY_MAP value is below 25, so p stays within the 25 slots. Ids with no
    // counterpart map to 0 and are skipped.
    for (int32_t i = 0; i < report_count(report.subscribable_properties); ++i) {
        const uint32_t p = map(PROPERTY_MAP, report.subscribable_properties.ids[i]);
        if (p != 0) {
            caps.property_notify[p] = static_cast<prp_property_enum_t>(p);
        }
    }

    append_mapped(caps.property_get, caps.property_get_count, report.readable_properties, PROPERTY_MAP);
    // Field of use is the service's own: it must stay readable whatever the report holds.
    if (caps.property_get_count == static_cast<int32_t>(std::size(caps.property_get))) {
        --caps.property_get_count;
    }
    append(caps.property_get, caps.property_get_count, PRP_PROPERTY_ENUM_FIELD_OF_USE);
    append_mapped(caps.property_set, caps.property_set_count, report.settable_properties, PROPERTY_MAP);

    // Clamps the reported compound count into [0, 256] before report.compound_streams is indexed.
    const int32_t compounds = report.compound_stream_count < 0 ? 0
                              : report.compound_stream_count > 256 ? 256
                                                                   : report.compound_stream_count;
    for (int32_t i = 0; i < compounds; ++i) {
        const platmod_compound_stream_entry_t& from = report.compound_streams[i];
        // Only platform compound values 0 to 3 have a counterpart; the others map to 0 and are
        // skipped. Compounds that arrive after all 5 slots are taken are skipped as well.
        const uint32_t id = map(COMPOUND_MAP, from.compound_stream);
        if (id == 0 || caps.compound_count >= static_cast<int32_t>(std::size(caps.compound_streams))) {
            continue;
        }
        prp_compound_stream_components_t& to = caps.compound_streams[caps.compound_count++];
        to.stream = static_cast<prp_compound_stream_enum_t>(id);
        // The member count is clamped to PLATMOD_COMPOUND_MEMBER_CAPACITY before from.streams is
        // read.
        const int32_t members = from.stream_count < 0 ? 0
                                : from.stream_count > PLATMOD_COMPOUND_MEMBER_CAPACITY
                                    ? PLATMOD_COMPOUND_MEMBER_CAPACITY
                                    : from.stream_count;
        for (int32_t m = 0; m < members; ++m) {
            // Members are mapped to platform-runtime streams and those without a counterpart are
            // dropped, so component_count can end up below the reported member count.
            append(to.components, to.component_count, map(STREAM_MAP, from.streams[m]));
        }
    }
}

// Appends the entries of from that list does not hold yet.
template <typename T, size_t N>
void add_missing(T (&list)[N], int32_t& count, const T (&from)[N], int32_t from_count) {
    // Both tables have the same N, so a from_count above N is cut to N, and a negative from_count
    // adds nothing.
    const int32_t n = from_count < static_cast<int32_t>(N) ? from_count : static_cast<int32_t>(N);
    for (int32_t i = 0; i < n; ++i) {
        // Linear search over what list holds so far, so an entry already present, or added earlier
        // in this call, is not added twice. append still stops at N.
        if (std::find(list, list + count, from[i]) == list + count) {
            append(list, count, static_cast<uint32_t>(from[i]));
        }
    }
}

// What a device described again offers now, in the report's order, and
// behind it what it offered before and not now: a read its device refused
// at one reconnect must not take from the clients what they may hold, and
// what it lacked before it may now offer.
void add_capabilities(device_capabilities_t& caps, const device_capabilities_t& before) {
    add_missing(caps.property_get, caps.property_get_count, before.property_get, before.property_get_count);
    add_missing(caps.property_set, caps.property_set_count, before.property_set, before.property_set_count);
    // Notify slots merge by index: a slot that was notifiable before stays notifiable, and a slot
    // the report newly makes notifiable is kept.
    for (size_t p = 0; p < std::size(caps.property_notify); ++p) {
        if (before.property_notify[p] != 0) {
            caps.property_notify[p] = before.property_notify[p];
        }
    }
    add_missing(caps.property_enumerate, caps.property_enumerate_count, before.property_enumerate,
                before.property_enumerate_count);
    add_missing(caps.streams, caps.stream_count, before.streams, before.stream_count);
    add_missing(caps.commands, caps.command_count, before.commands, before.command_count);
    // Compounds match by stream id only. One the report still has keeps the report's components;
    // one it lacks comes back whole from before, while slots remain.
    for (int32_t i = 0; i < before.compound_count; ++i) {
        const prp_compound_stream_components_t& record = before.compound_streams[i];
        const prp_compound_stream_components_t* begin = caps.compound_streams;
        const prp_compound_stream_components_t* end = begin + caps.compound_count;
        const bool held = std::find_if(begin, end, [&](const prp_compound_stream_components_t& c) {
                              return c.stream == record.stream;
                          }) != end;
        if (!held && caps.compound_count < static_cast<int32_t>(std::size(caps.compound_streams))) {
            caps.compound_streams[caps.compound_count++] = record;
        }
    }
}

template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
    // A source array may fill all M bytes with no terminator. The M+1 copy always ends in '\0', so
    // terminated_strncpy never reads past from; a full 16-byte source, for example, gets its
    // terminator at index 16.
    char bounded[M + 1];
    memcpy(bounded, from, M);
    bounded[M] = '\0';
    pr_ipc_util::terminated_strncpy(to, bounded, N);
}

void fill_device_info(device_state_t& state, const platmod_device_info_t& from) {
    prp_type_device_info_t& info = state.device_info;
    copy_text(info.text_1, from.serial_number);
    copy_text(info.text_2, from.model);
    copy_text(info.text_3, from.generation);
    copy_text(info.text_4, from.firmware_version);
    // The fifth text (unused_1) is not carried.
    copy_text(info.text_5, from.property_key_0);
    copy_text(info.text_6, from.unused_2[0]);
    copy_text(info.text_7, from.unused_2[1]);
    copy_text(info.text_8, from.unused_2[2]);
    copy_text(info.text_9, from.unused_2[3]);
    copy_text(state.device_info_internal.text_1, from.property_key_3);
    copy_text(state.device_info_internal.text_2, from.property_key_4);
}

// Locks on construction and unlocks on destruction, so every return path of a locked function
// releases the mutex. Copying is removed so the mutex is unlocked once only. It takes a const
// state because only the mutex pointer is used, which lets const readers lock too.
struct state_lock_t {
    explicit state_lock_t(const device_state_t* state) : mutex(state->mutex) { sif_mutex_lock(mutex); }
    ~state_lock_t() { sif_mutex_unlock(mutex); }
    state_lock_t(const state_lock_t&) = delete;
    state_lock_t& operator=(const state_lock_t&) = delete;
    sif_mutex* mutex;
};

template <typename T, size_t N>
bool listed(const device_state_t* state, const T (&list)[N], const int32_t& count, uint32_t id) {
    if (state == nullptr) {
        return false;
    }
    state_lock_t lock(state);
    const int32_t n = count > static_cast<int32_t>(N) ? static_cast<int32_t>(N) : count;
    for (int32_t i = 0; i < n; ++i) {
        if (static_cast<uint32_t>(list[i]) == id) {
            return true;
        }
    }
    return false;
}

const char* undefined_text(const char* format, uint32_t value) {
    // Each thread writes its own buffer, so the text stays valid until the same thread's next call
    // and no other thread overwrites it.
    thread_local char buffer[64];
    snprintf(buffer, sizeof buffer, format, value);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

}  // namespace

// These compile-time checks fail the build if the size of the geometry copy, or of the capability
// block, no longer matches the platform and response types it mirrors.
static_assert(sizeof(device_state_t::geometry) == sizeof(platmod_mounting_geometry_t));
static_assert(sizeof(device_capabilities_t) ==
              offsetof(prp_command_device_connect_response_t, device_info) -
                  offsetof(prp_command_device_connect_response_t, property_get));

// Every other function locks state->mutex, so this must succeed before any of them runs. It
// returns false for a null state or when the mutex cannot be made.
bool device_state_create(sif_ctx* ctx, device_state_t* state) {
    if (state == nullptr) {
        return false;
    }
    state->mutex = sif_mutex_create(ctx);
    return state->mutex != nullptr;
}

void device_state_destroy(device_state_t* state) {
    // Clearing the pointer makes a second destroy do nothing.
    if (state != nullptr && state->mutex != nullptr) {
        sif_mutex_destroy(state->mutex);
        state->mutex = nullptr;
    }
}

// Each part is taken only when the report flags it valid; parts not flagged keep what the state
// held before. The handle and the firmware flag are always taken.
void device_state_connect(device_state_t* state, const device_list_change_data_t* entry) {
    if (state == nullptr || entry == nullptr) {
        return;
    }
    const platmod_device_list_changed_data_t& report = entry->data;
    state_lock_t lock(state);
    // lists_valid and mounting_geometry_valid must be exactly 1, while any nonzero
    // device_info_valid counts.
    if (report.lists_valid == 1) {
        fill_capabilities(state->capabilities, report);
    }
    if (report.device_info_valid != 0) {
        fill_device_info(*state, report.device_info);
    }
    if (report.mounting_geometry_valid == 1) {
        memcpy(state->geometry, &report.mounting_geometry, sizeof state->geometry);
    }
    state->handle = entry->handle;
    state->firmware_upgrading = report.firmware_upgrading == 1;
}

void device_state_describe_again(device_state_t* state, const device_list_change_data_t* entry) {
    if (state == nullptr || entry == nullptr) {
        return;
    }
    const platmod_device_list_changed_data_t& report = entry->data;
    // Filled outside the lock so the mapping work does not hold the mutex. It is read only when
    // lists_valid is 1, and fill_capabilities zeroes it first in that case.
    device_capabilities_t now;
    if (report.lists_valid == 1) {
        fill_capabilities(now, report);
    }
    state_lock_t lock(state);
    if (report.lists_valid == 1) {
        // The merge reads the held capabilities, so it runs under the lock; otherwise another
        // update could land between the read and the replacement.
        add_capabilities(now, state->capabilities);
        state->capabilities = now;
    }
    if (report.device_info_valid != 0) {
        fill_device_info(*state, report.device_info);
    }
    if (report.mounting_geometry_valid == 1) {
        memcpy(state->geometry, &report.mounting_geometry, sizeof state->geometry);
    }
    // The handle is left as it was here, unlike in device_state_connect.
    state->firmware_upgrading = report.firmware_upgrading == 1;
}

// Returns the state to its empty form and sets pending_shutdown, which stays true until
// check_states or reset_pending_shutdown clears it.
void device_state_reset(device_state_t* state, uint64_t invalid_handle) {
    if (state == nullptr) {
        return;
    }
    state_lock_t lock(state);
    state->capabilities = device_capabilities_t{};
    state->device_info = prp_type_device_info_t{};
    state->device_info_internal = prp_type_device_info_internal_t{};
    state->firmware_upgrading = false;
    memset(state->geometry, 0, sizeof state->geometry);
    state->handle = invalid_handle;
    state->pending_shutdown = true;
}

void device_state_reset_pending_shutdown(device_state_t* state) {
    if (state == nullptr) {
        return;
    }
    state_lock_t lock(state);
    state->pending_shutdown = false;
}

bool device_state_get_pending_shutdown(device_state_t* state) {
    if (state == nullptr) {
        return false;
    }
    state_lock_t lock(state);
    return state->pending_shutdown;
}

// listen is true while the handle differs from invalid_handle. Each call consumes the shutdown
// flag, so a second call reports false unless a reset came in between.
void device_state_check_states(device_state_t* state, uint64_t invalid_handle, bool* listen, bool* shutdown) {
    if (state == nullptr) {
        return;
    }
    state_lock_t lock(state);
    if (listen != nullptr) {
        *listen = state->handle != invalid_handle;
    }
    if (shutdown != nullptr) {
        *shutdown = state->pending_shutdown;
    }
    state->pending_shutdown = false;
}

uint64_t device_state_get_device_handle(const device_state_t* state) {
    // A null state gives 0, not an invalid_handle value.
    if (state == nullptr) {
        return 0;
    }
    state_lock_t lock(state);
    return state->handle;
}

void device_state_copy_state(const device_state_t* state, prp_command_device_connect_response_t* response) {
    if (state == nullptr || response == nullptr) {
        return;
    }
    state_lock_t lock(state);
    const device_capabilities_t& c = state->capabilities;
    // All tables, texts and geometry are taken under one lock, so a response never mixes two
    // updates.
    response->flag = state->firmware_upgrading;
    memcpy(response->property_get, c.property_get, sizeof c.property_get);
    response->property_get_count = c.property_get_count;
    memcpy(response->property_set, c.property_set, sizeof c.property_set);
    response->property_set_count = c.property_set_count;
    memcpy(response->property_notify, c.property_notify, sizeof c.property_notify);
    response->property_notify_count = c.property_notify_count;
    memcpy(response->property_enumerate, c.property_enumerate, sizeof c.property_enumerate);
    response->property_enumerate_count = c.property_enumerate_count;
    memcpy(response->streams, c.streams, sizeof c.streams);
    response->stream_count = c.stream_count;
    memcpy(response->commands, c.commands, sizeof c.commands);
    response->command_count = c.command_count;
    memcpy(response->compound_streams, c.compound_streams, sizeof c.compound_streams);
    response->compound_count = c.compound_count;
    response->device_info = state->device_info;
    response->device_info_internal = state->device_info_internal;
    memcpy(response->platform_values, state->geometry, sizeof response->platform_values);
}

void device_state_get_device_info(const device_state_t* state, prp_type_device_info_t* info,
                                  prp_type_device_info_internal_t* internal) {
    if (state == nullptr) {
        return;
    }
    state_lock_t lock(state);
    if (info != nullptr) {
        *info = state->device_info;
    }
    if (internal != nullptr) {
        *internal = state->device_info_internal;
    }
}

bool device_state_command_supported(device_state_t* state, prp_command_enum_t command) {
    // The null check must come first because the arguments to listed read members of state.
    return state != nullptr && listed(state, state->capabilities.commands, state->capabilities.command_count, command);
}

bool device_state_property_set_supported(device_state_t* state, prp_property_enum_t property) {
    return state != nullptr &&
           listed(state, state->capabilities.property_set, state->capabilities.property_set_count, property);
}

bool device_state_property_get_supported(device_state_t* state, prp_property_enum_t property) {
    return state != nullptr &&
           listed(state, state->capabilities.property_get, state->capabilities.property_get_count, property);
}

bool device_state_property_enumeration_supported(device_state_t* state, prp_property_enum_t property) {
    return state != nullptr && listed(state, state->capabilities.property_enumerate,
                                      state->capabilities.property_enumerate_count, property);
}

// Reverse lookup: the platform value is the index whose entry equals property, and the first such
// index wins. Zero entries are skipped, so INVALID finds nothing. For property 15, PROPERTY_MAP[1]
// is 15, so out becomes 1.
bool platmod_property_from_prp_property(prp_property_enum_t property, platmod_property_t* out) {
    if (out == nullptr) {
        return false;
    }
    for (size_t platform = 0; platform < std::size(PROPERTY_MAP); ++platform) {
        if (PROPERTY_MAP[platform] != 0 && PROPERTY_MAP[platform] == property) {
            *out = static_cast<platmod_property_t>(platform);
            return true;
        }
    }
    return false;
}

const char* string_from_prp_stream_enum(prp_stream_enum_t stream) {
    // Values up to PRP_STREAMCOUNT use the table; anything larger is formatted in hex into the
    // calling thread's buffer.
    if (stream < std::size(STREAM_NAMES)) {
        return STREAM_NAMES[stream];
    }
    return undefined_text("Undefined prp stream (0x%x).", stream);
}

const char* string_from_prp_property_enum(prp_property_enum_t property) {
    // Values up to PRP_PROPERTYCOUNT use the table; larger ones go through the thread's buffer as
    // for streams.
    if (property < std::size(PROPERTY_NAMES)) {
        return PROPERTY_NAMES[property];
    }
    return undefined_text("Undefined prp property (0x%x).", property);
}
