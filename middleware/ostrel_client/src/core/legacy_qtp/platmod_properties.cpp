// The property gets, sets and enumerations: cached device status, device
// requests with their result tables, and the properties this module never
// serves.
#include <cmath>
#include <cstring>
#include <iterator>

#include "platmod_internal.h"

// PLATMOD_HANDLE_ARGS names the module pointer but leaves the device handle unnamed, so the handle
// is never read by any function here. PLATMOD_UNUSED_ARGS leaves both unnamed for functions that
// answer without reading either.
#define PLATMOD_HANDLE_ARGS platmod_t *platmod, platmod_device_handle_t
#define PLATMOD_UNUSED_ARGS platmod_t*, platmod_device_handle_t

namespace {

// Tag passed with every log call in this file, so its messages can be told apart from other units.
constexpr const char* UNIT = "platmod_legacy";

// Devices above this protocol version choose their frequency as a pair.
constexpr uint32_t FREQUENCY_PAIRS_ABOVE_VERSION = 0x10005;
// At most this many distinct first frequencies are kept when a pair-choosing device lists its
// frequencies; keep_distinct_first drops any beyond it.
constexpr int FREQUENCY_ENUMERATE_CAPACITY = 64;

using result_map = platmod_tracker_map<platmod_error_t>;

// Short aliases so each result map row below fits on one line and its columns can be compared by
// eye.
constexpr platmod_error_t OK = PLATMOD_ERROR_NO_ERROR;
constexpr platmod_error_t INTERNAL = PLATMOD_ERROR_INTERNAL;
constexpr platmod_error_t PARAMETER = PLATMOD_ERROR_INVALID_PARAMETER;
constexpr platmod_error_t UNSUPPORTED = PLATMOD_ERROR_NOT_SUPPORTED;
constexpr platmod_error_t CONNECTION = PLATMOD_ERROR_CONNECTION_FAILED;
constexpr platmod_error_t CALIBRATING = PLATMOD_ERROR_CALIBRATION_IN_PROGRESS;
constexpr platmod_error_t FAILED = PLATMOD_ERROR_OPERATION_FAILED;

// Columns: tracker errors 0 to 10, then any other.
constexpr result_map DEFAULT_MAP{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, CONNECTION, INTERNAL, INTERNAL, FAILED, CONNECTION, INTERNAL, INTERNAL},
    INTERNAL};
// Same as DEFAULT_MAP except column 9, which reports a calibration in progress instead of an
// internal error.
constexpr result_map DISPLAY_AREA_SET_MAP{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, CONNECTION, INTERNAL, INTERNAL, FAILED, CONNECTION, CALIBRATING, INTERNAL},
    INTERNAL};
// Differs from DEFAULT_MAP in columns 1, 3 and 7: a lens read reports those tracker errors as
// internal rather than as connection, parameter or operation failures.
constexpr result_map LENS_GET_MAP{
    {OK, INTERNAL, UNSUPPORTED, INTERNAL, CONNECTION, INTERNAL, INTERNAL, INTERNAL, CONNECTION, INTERNAL, INTERNAL},
    INTERNAL};
// LENS_GET_MAP with column 9 turned into a calibration in progress, as for the display area set.
constexpr result_map LENS_SET_MAP{
    {OK, INTERNAL, UNSUPPORTED, INTERNAL, CONNECTION, INTERNAL, INTERNAL, INTERNAL, CONNECTION, CALIBRATING, INTERNAL},
    INTERNAL};
// Only tracker errors 0, 3, 4 and 8 keep a specific meaning here; even error 2 is internal rather
// than unsupported.
constexpr result_map TRACK_BOX_MAP{
    {OK, INTERNAL, INTERNAL, PARAMETER, CONNECTION, INTERNAL, INTERNAL, INTERNAL, CONNECTION, INTERNAL, INTERNAL},
    INTERNAL};
// Unlike DEFAULT_MAP, columns 9 and 10 and any error above 10 become an operation failure, so an
// unexpected tracker answer to a frequency change is never reported as internal.
constexpr result_map FREQUENCY_SET_MAP{
    {OK, CONNECTION, UNSUPPORTED, PARAMETER, CONNECTION, INTERNAL, INTERNAL, FAILED, CONNECTION, FAILED, FAILED},
    FAILED};

// Expects a variable named platmod in scope and stamps the log with the calling line and function.
#define LOGGED(error) PLATMOD_LOGGED(platmod, UNIT, (error))

// Logs a failed tracker request with the tracker's own error and maps it.
platmod_error_t tracker_result(platmod_t* platmod, const result_map& map, tracker_error_t error, int line,
                               const char* function) {
    // When platmod_tracker_missing reports true, whatever it stored in missing is returned before
    // the tracker's error is looked at, so that case wins even over a success.
    platmod_error_t missing = OK;
    if (platmod_tracker_missing(platmod, &missing, line, function)) return missing;
    // A success is returned without logging or consulting the map.
    if (error == TRACKER_ERROR_NO_ERROR) return OK;
    // Buffer that platmod_tracker_error_name fills, so the log shows the tracker's own error name
    // beside its number.
    char name[PLATMOD_ERROR_NAME_SIZE];
    platmod_log_error(platmod, UNIT, line, platmod_tracker_error_name(error, name), error, function);
    // The map picks the module error by column: tracker error 9 gives CALIBRATING through
    // DISPLAY_AREA_SET_MAP but INTERNAL through DEFAULT_MAP, and an error above 10 takes the map's
    // last value.
    return map(error);
}
// Passes the public function's line and name, so the log points at the caller rather than at this
// helper.
#define TRACKER_RESULT(map, error) tracker_result(platmod, (map), (error), __LINE__, __func__)

// ---- Cached device status ----

using status_value = uint32_t tracker_device_status_t::*;
using status_text = char (tracker_device_status_t::*)[TRACKER_NOTIFICATION_TEXT_SIZE];

// One row per status entry, holding pointers to members of the tracker's status record: a numeric
// entry fills value and leaves text null, a text entry the reverse.
struct status_field {
    status_value value;  // NULL for the texts
    status_text text;
    // Points at the member that is nonzero when the device's status listed this entry.
    status_value present;
    bool flag;  // 1 only when the device's value is exactly 1
};

using S = tracker_device_status_t;
// Indexed by platmod_status_entry_t.
const status_field STATUS_FIELDS[] = {
    {&S::calibration_active, nullptr, &S::calibration_active_present, true},
    {&S::calibration_id, nullptr, &S::calibration_id_present, false},
    {&S::device_paused, nullptr, &S::device_paused_present, true},
    {&S::power_save_active, nullptr, &S::power_save_active_present, true},
    {&S::remote_wake_active, nullptr, &S::remote_wake_active_present, true},
    {&S::exclusive_mode, nullptr, &S::exclusive_mode_present, true},
    {nullptr, &S::faults, &S::faults_present, false},
    {nullptr, &S::warnings, &S::warnings_present, false},
};
// Only checks the row count; rows are indexed by entry value, so their order must still follow
// platmod_status_entry_t by hand.
static_assert(std::size(STATUS_FIELDS) == PLATMOD_STATUS_WARNINGS + 1);

// An entry is known only when the whole status was read and the device listed it; read runs only
// then, so the caller's output stays untouched otherwise.
template <typename Read>
bool read_status(const tracker_device_status_t& status, bool status_known, platmod_status_entry_t entry, Read read) {
    // The entry indexes the table directly, so callers must pass a value from 0 to
    // PLATMOD_STATUS_WARNINGS.
    const status_field& field = STATUS_FIELDS[entry];
    const bool known = status_known && status.*field.present != 0;
    if (known) read(field);
    return known;
}

// Answers from the cached status under the state mutex without contacting the device; T is the
// caller's type, such as platmod_bool_t or int32_t.
template <typename T>
platmod_error_t cached_get(platmod_t* platmod, platmod_status_entry_t entry, T* out, int line,
                           const char* function) {
    // Argument errors are returned unlogged and before the cache is touched.
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    uint32_t value = 0;
    // A value the cache does not hold is logged and reported as unsupported, and *out keeps
    // whatever it held.
    if (!platmod_cached_status(platmod, entry, &value))
        return platmod_logged(platmod, UNIT, UNSUPPORTED, line, function);
    *out = static_cast<T>(value);
    return OK;
}
#define CACHED_GET(entry, out) cached_get(platmod, (entry), (out), __LINE__, __func__)

// Copies the cached text straight into the caller's record, with no intermediate buffer.
template <typename Record>
platmod_error_t cached_text_get(platmod_t* platmod, platmod_status_entry_t entry, Record* out, int line,
                                const char* function) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    // The record's text must be exactly the tracker's notification size, because
    // platmod_cached_status_text takes a pointer to an array of that size.
    static_assert(sizeof(out->text) == TRACKER_NOTIFICATION_TEXT_SIZE);
    if (!platmod_cached_status_text(platmod, entry, &out->text))
        return platmod_logged(platmod, UNIT, UNSUPPORTED, line, function);
    return OK;
}
#define CACHED_TEXT_GET(entry, out) cached_text_get(platmod, (entry), (out), __LINE__, __func__)

// ---- Value conversions ----

tracker_xyz_t to_tracker(const platmod_xyz_t& p) { return {p.x, p.y, p.z}; }
// Member-wise copy between the module's and the tracker's coordinate types, used in both
// directions for every point below.
platmod_xyz_t from_tracker(const tracker_xyz_t& p) { return {p.x, p.y, p.z}; }

// Any value other than left or right, including one outside the enum, asks the tracker for both
// eyes.
tracker_enabled_eye_t tracker_eye_from(platmod_enabled_eye_t eye) {
    switch (eye) {
    case PLATMOD_ENABLED_EYE_LEFT: return TRACKER_ENABLED_EYE_FIRST;
    case PLATMOD_ENABLED_EYE_RIGHT: return TRACKER_ENABLED_EYE_SECOND;
    default: return TRACKER_ENABLED_EYE_BOTH;
    }
}

// A reconnection's set-up rewrites the capabilities under the state mutex.
bool enabled_eye_supported(platmod_t* platmod) {
    platmod_lock state(platmod->state_mutex);
    // Reported unsupported until the capabilities have been read, even if the device could choose
    // an eye.
    return platmod->device.capabilities_known && platmod->device.enabled_eye_supported;
}

// ---- Frequencies ----

// Whether the device chooses its frequency as a pair; a failed version read
// is reported as a lost connection.
platmod_error_t frequency_pairs(platmod_t* platmod, bool* pairs, int line, const char* function) {
    // The version is read from the device on every frequency call, so a reconnection to another
    // device is seen at once.
    uint32_t version = 0;
    // Any failed read becomes CONNECTION whatever the tracker's error, without going through a
    // result map.
    if (tracker_get_protocol_version(platmod->tracker, &version) != TRACKER_ERROR_NO_ERROR)
        return platmod_logged(platmod, UNIT, CONNECTION, line, function);
    *pairs = version > FREQUENCY_PAIRS_ABOVE_VERSION;
    return OK;
}
#define FREQUENCY_PAIRS(pairs) frequency_pairs(platmod, (pairs), __LINE__, __func__)

// find_pair fills this: first is the wanted first frequency, and second and found hold the match.
struct pair_search {
    uint32_t first;
    uint32_t second;
    bool found;
};

// Keeps only the first listed pair whose first frequency matches: for pairs (60,30), (120,60),
// (120,120) and a wanted 120, second becomes 60 and later matches are ignored.
void find_pair(uint32_t first, uint32_t second, void* user_data) {
    auto* search = static_cast<pair_search*>(user_data);
    if (search->found || first != search->first) return;
    search->second = second;
    search->found = true;
}

// Zero-initialised where used, so count starts at 0.
struct distinct_firsts {
    uint32_t values[FREQUENCY_ENUMERATE_CAPACITY];
    int count;
};

// Keeps each first frequency once, in listing order: pairs (60,30), (60,60), (120,60) give 60 then
// 120; the second frequency is ignored.
void keep_distinct_first(uint32_t first, uint32_t, void* user_data) {
    auto* list = static_cast<distinct_firsts*>(user_data);
    for (int i = 0; i < list->count; ++i)
        if (list->values[i] == first) return;
    if (list->count < FREQUENCY_ENUMERATE_CAPACITY) list->values[list->count++] = first;
}

// Bundles the caller's receiver and data so forward_frequency can fit the tracker's callback
// signature; it lives on the caller's stack for the length of the tracker's call.
struct frequency_receiver {
    platmod_frequency_receiver_t receiver;
    void* user_data;
};

// Runs inside the tracker's enumeration, so on this path the receiver is called during the
// tracker's call.
void forward_frequency(float hertz, void* user_data) {
    const auto* to = static_cast<const frequency_receiver*>(user_data);
    to->receiver(hertz, to->user_data);
}

}  // namespace

// Flag entries are normalised: a raw 1 gives 1, while 0, 2 or any other value gives 0; numeric
// entries pass through unchanged. *value is written only when true is returned.
bool platmod_status_value(const tracker_device_status_t& status, bool status_known, platmod_status_entry_t entry,
                          uint32_t* value) {
    return read_status(status, status_known, entry, [&](const status_field& field) {
        // field.value is null for the text entries, so only numeric entries may be passed here.
        const uint32_t raw = status.*field.value;
        *value = field.flag ? (raw == 1 ? 1u : 0u) : raw;
    });
}

// Only the two text entries may be passed, since their value member pointer is null and their text
// one is set.
bool platmod_status_text(const tracker_device_status_t& status, bool status_known, platmod_status_entry_t entry,
                         char (*text)[TRACKER_NOTIFICATION_TEXT_SIZE]) {
    return read_status(status, status_known, entry,
                       [&](const status_field& field) { platmod_copy_text(*text, status.*field.text); });
}

// Copies only the entry's value or text; the entry's present flag in into is left as it was.
void platmod_status_copy(tracker_device_status_t* into, const tracker_device_status_t& from,
                         platmod_status_entry_t entry) {
    const status_field& field = STATUS_FIELDS[entry];
    if (field.value != nullptr) into->*field.value = from.*field.value;
    else platmod_copy_text(into->*field.text, from.*field.text);
}

// platmod must be non-null; the lock keeps a concurrent status update from being seen
// half-written.
bool platmod_cached_status(platmod_t* platmod, platmod_status_entry_t entry, uint32_t* value) {
    platmod_lock state(platmod->state_mutex);
    return platmod_status_value(platmod->device.status, platmod->device.status_known, entry, value);
}

bool platmod_cached_status_text(platmod_t* platmod, platmod_status_entry_t entry,
                                char (*text)[TRACKER_NOTIFICATION_TEXT_SIZE]) {
    platmod_lock state(platmod->state_mutex);
    return platmod_status_text(platmod->device.status, platmod->device.status_known, entry, text);
}

uint32_t platmod_hertz_from_float(float hertz) {
    // Compared before converting: a cast of NaN, a negative or an
    // out-of-range float to an unsigned integer is undefined.
    if (!(hertz >= 0.0f)) return 0;
    // 4294967296 is 2^32; UINT32_MAX itself rounds up to it as a float, so any float from 2^32 up
    // clamps to UINT32_MAX.
    if (hertz >= 4294967296.0f) return UINT32_MAX;
    // Truncates toward zero: 59.9f gives 59, and a NaN has already returned 0 because every
    // comparison with it is false.
    return static_cast<uint32_t>(hertz);
}

// Unrecognised tracker values are reported as both eyes.
platmod_enabled_eye_t platmod_enabled_eye_from_tracker(uint32_t eye) {
    switch (eye) {
    case TRACKER_ENABLED_EYE_FIRST: return PLATMOD_ENABLED_EYE_LEFT;
    case TRACKER_ENABLED_EYE_SECOND: return PLATMOD_ENABLED_EYE_RIGHT;
    default: return PLATMOD_ENABLED_EYE_BOTH;
    }
}

extern "C" {

// ---- Cached gets ----

platmod_error_t platmod_property_calibration_active_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out) {
    // The cached gets answer from the last status the module stored and never contact the device.
    return CACHED_GET(PLATMOD_STATUS_CALIBRATION_ACTIVE, out);
}

// The cached uint32 is cast to int32_t for the caller.
platmod_error_t platmod_property_calibration_id_get(PLATMOD_HANDLE_ARGS, int32_t* out) {
    return CACHED_GET(PLATMOD_STATUS_CALIBRATION_ID, out);
}

platmod_error_t platmod_property_remote_wake_active_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out) {
    return CACHED_GET(PLATMOD_STATUS_REMOTE_WAKE_ACTIVE, out);
}

platmod_error_t platmod_property_power_save_active_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out) {
    return CACHED_GET(PLATMOD_STATUS_POWER_SAVE_ACTIVE, out);
}

platmod_error_t platmod_property_exclusive_mode_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out) {
    return CACHED_GET(PLATMOD_STATUS_EXCLUSIVE_MODE, out);
}

platmod_error_t platmod_property_device_paused_get(PLATMOD_HANDLE_ARGS, platmod_bool_t* out) {
    return CACHED_GET(PLATMOD_STATUS_DEVICE_PAUSED, out);
}

// The text gets copy the cached faults or warnings text whole into the caller's record.
platmod_error_t platmod_property_faults_get(PLATMOD_HANDLE_ARGS, platmod_faults_t* out) {
    return CACHED_TEXT_GET(PLATMOD_STATUS_FAULTS, out);
}

platmod_error_t platmod_property_warnings_get(PLATMOD_HANDLE_ARGS, platmod_warnings_t* out) {
    return CACHED_TEXT_GET(PLATMOD_STATUS_WARNINGS, out);
}

// ---- Device requests ----
// A set leaves the cache alone: the device's notification changes it.

platmod_error_t platmod_property_device_paused_set(PLATMOD_HANDLE_ARGS, platmod_bool_t value) {
    // Only a value of exactly 1 pauses; 0 and any other value resume.
    if (platmod == nullptr) return PARAMETER;
    return TRACKER_RESULT(DEFAULT_MAP, value == 1 ? tracker_pause_device(platmod->tracker)
                                                  : tracker_resume_device(platmod->tracker));
}

// As for pausing, only exactly 1 activates and any other value deactivates.
platmod_error_t platmod_property_remote_wake_active_set(PLATMOD_HANDLE_ARGS, platmod_bool_t value) {
    if (platmod == nullptr) return PARAMETER;
    return TRACKER_RESULT(DEFAULT_MAP, value == 1 ? tracker_remote_wake_activate(platmod->tracker)
                                                  : tracker_remote_wake_deactivate(platmod->tracker));
}

// Only exactly 1 activates power saving; any other value deactivates it.
platmod_error_t platmod_property_power_save_active_set(PLATMOD_HANDLE_ARGS, platmod_bool_t value) {
    if (platmod == nullptr) return PARAMETER;
    return TRACKER_RESULT(DEFAULT_MAP, value == 1 ? tracker_power_save_activate(platmod->tracker)
                                                  : tracker_power_save_deactivate(platmod->tracker));
}

platmod_error_t platmod_property_device_name_get(PLATMOD_HANDLE_ARGS, platmod_device_name_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    // Zeroed buffer of the caller's size; the caller's record is written only after a successful
    // read.
    char name[sizeof(platmod_device_name_t)] = {};
    const tracker_error_t error = tracker_get_device_name(platmod->tracker, &name);
    if (error == TRACKER_ERROR_NO_ERROR) {
        // Termination is forced in case the tracker filled every byte.
        name[sizeof(name) - 1] = '\0';
        memcpy(*out, name, sizeof(name));
    }
    // A failure is still logged and mapped, with *out left untouched.
    return TRACKER_RESULT(DEFAULT_MAP, error);
}

platmod_error_t platmod_property_device_name_set(PLATMOD_HANDLE_ARGS, const platmod_device_name_t* value) {
    if (platmod == nullptr || value == nullptr) return PARAMETER;
    // The caller's text need not be terminated within its 64 bytes: 63
    // characters are sent at most.
    char name[sizeof(platmod_device_name_t)] = {};
    // Copies at most 63 bytes into the zeroed buffer, so a 70-byte unterminated name is sent as
    // its first 63 characters followed by a terminator.
    memcpy(name, *value, strnlen(*value, sizeof(name) - 1));
    return TRACKER_RESULT(DEFAULT_MAP, tracker_set_device_name(platmod->tracker, name));
}

platmod_error_t platmod_property_display_area_get(PLATMOD_HANDLE_ARGS, platmod_display_area_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    tracker_display_area_t area{};
    const tracker_error_t error = tracker_get_display_area(platmod->tracker, &area);
    // *out is written only on success; a failed read leaves the caller's area as it was.
    if (error == TRACKER_ERROR_NO_ERROR)
        *out = {from_tracker(area.top_left), from_tracker(area.top_right), from_tracker(area.bottom_left)};
    return TRACKER_RESULT(DEFAULT_MAP, error);
}

platmod_error_t platmod_property_display_area_set(PLATMOD_HANDLE_ARGS, const platmod_display_area_t* value) {
    if (platmod == nullptr || value == nullptr) return PARAMETER;
    const tracker_display_area_t area{to_tracker(value->top_left), to_tracker(value->top_right),
                                      to_tracker(value->bottom_left)};
    // Goes through DISPLAY_AREA_SET_MAP so tracker error 9 reports a calibration in progress.
    return TRACKER_RESULT(DISPLAY_AREA_SET_MAP, tracker_set_display_area(platmod->tracker, &area));
}

platmod_error_t platmod_property_lens_configuration_get(PLATMOD_HANDLE_ARGS, platmod_lens_configuration_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    tracker_lens_configuration_t lenses{};
    const tracker_error_t error = tracker_get_lens_configuration(platmod->tracker, &lenses);
    // Both lenses are written only on success.
    if (error == TRACKER_ERROR_NO_ERROR) *out = {from_tracker(lenses.left), from_tracker(lenses.right)};
    return TRACKER_RESULT(LENS_GET_MAP, error);
}

platmod_error_t platmod_property_lens_configuration_set(PLATMOD_HANDLE_ARGS,
                                                        const platmod_lens_configuration_t* value) {
    if (platmod == nullptr || value == nullptr) return PARAMETER;
    const tracker_lens_configuration_t lenses{to_tracker(value->left), to_tracker(value->right)};
    // LENS_SET_MAP reports tracker error 9 as a calibration in progress, like the display area
    // set.
    return TRACKER_RESULT(LENS_SET_MAP, tracker_set_lens_configuration(platmod->tracker, &lenses));
}

platmod_error_t platmod_property_track_box_get(PLATMOD_HANDLE_ARGS, platmod_track_box_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    tracker_track_box_t box{};
    const tracker_error_t error = tracker_get_track_box(platmod->tracker, &box);
    if (error == TRACKER_ERROR_NO_ERROR)
        for (int i = 0; i < 8; ++i) out->corners[i] = from_tracker(box.points[i]);
    return TRACKER_RESULT(TRACK_BOX_MAP, error);
}

platmod_error_t platmod_property_enabled_eye_get(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_t* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    // The capability check comes first and is answered from the module's state, so an unsupported
    // device is never asked.
    if (!enabled_eye_supported(platmod)) return LOGGED(UNSUPPORTED);
    tracker_enabled_eye_t eye = TRACKER_ENABLED_EYE_BOTH;
    const tracker_error_t error = tracker_get_enabled_eye(platmod->tracker, &eye);
    // The tracker's answer is turned into the module's eye, with unrecognised values becoming
    // both.
    if (error == TRACKER_ERROR_NO_ERROR) *out = platmod_enabled_eye_from_tracker(eye);
    return TRACKER_RESULT(DEFAULT_MAP, error);
}

platmod_error_t platmod_property_enabled_eye_set(PLATMOD_HANDLE_ARGS, platmod_enabled_eye_t value) {
    if (platmod == nullptr) return PARAMETER;
    // Checked before the request, as in the get, so no request reaches a device without the
    // capability.
    if (!enabled_eye_supported(platmod)) return LOGGED(UNSUPPORTED);
    return TRACKER_RESULT(DEFAULT_MAP, tracker_set_enabled_eye(platmod->tracker, tracker_eye_from(value)));
}

// ---- Advanced gaze output frequency ----

platmod_error_t platmod_property_advanced_gaze_output_frequency_get(PLATMOD_HANDLE_ARGS, float* out) {
    if (platmod == nullptr || out == nullptr) return PARAMETER;
    bool pairs = false;
    const platmod_error_t version = FREQUENCY_PAIRS(&pairs);
    if (version != OK) return version;
    // A device below the pair version writes its float frequency straight into *out.
    if (!pairs) return TRACKER_RESULT(DEFAULT_MAP, tracker_get_output_frequency(platmod->tracker, out));
    uint32_t first = 0;
    uint32_t second = 0;
    // Only the first frequency of the current pair is reported; the second is read and discarded,
    // so a pair (120,60) gives 120.0f.
    const tracker_error_t error = tracker_get_frequencies(platmod->tracker, &first, &second);
    // Every 32-bit integer lies inside the float range.
    if (error == TRACKER_ERROR_NO_ERROR) *out = static_cast<float>(first);
    return TRACKER_RESULT(DEFAULT_MAP, error);
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_set(PLATMOD_HANDLE_ARGS, float value) {
    if (platmod == nullptr) return PARAMETER;
    bool pairs = false;
    const platmod_error_t version = FREQUENCY_PAIRS(&pairs);
    if (version != OK) return version;
    if (!pairs) {
        const tracker_error_t error = tracker_set_output_frequency(platmod->tracker, value);
        // The device's refusal of the value is this operation's failure.
        if (error == TRACKER_ERROR_BAD_STATE) return LOGGED(FAILED);
        return TRACKER_RESULT(FREQUENCY_SET_MAP, error);
    }
    // The float is clamped and truncated first, so 119.7f looks for a pair whose first frequency
    // is 119, and a NaN or a negative value looks for 0.
    pair_search search{platmod_hertz_from_float(value), 0, false};
    const tracker_error_t listed = tracker_enumerate_frequencies(platmod->tracker, find_pair, &search);
    // A failed listing is mapped like a failed set, and nothing is sent to the device.
    if (listed != TRACKER_ERROR_NO_ERROR) return TRACKER_RESULT(FREQUENCY_SET_MAP, listed);
    // A frequency no listed pair starts with is the caller's error; nothing is sent.
    if (!search.found) return LOGGED(PARAMETER);
    tracker_error_t error = tracker_set_frequencies(platmod->tracker, search.first, search.second);
    // BAD_STATE is renamed before mapping, so the log names an operation failure, matching the
    // single-frequency path.
    if (error == TRACKER_ERROR_BAD_STATE) error = TRACKER_ERROR_OPERATION_FAILED;
    return TRACKER_RESULT(FREQUENCY_SET_MAP, error);
}

platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(PLATMOD_HANDLE_ARGS,
                                                                          platmod_frequency_receiver_t receiver,
                                                                          void* user_data) {
    // The receiver is required here, unlike user_data, which is passed through unchecked.
    if (platmod == nullptr || receiver == nullptr) return PARAMETER;
    bool pairs = false;
    const platmod_error_t version = FREQUENCY_PAIRS(&pairs);
    if (version != OK) return version;
    if (!pairs) {
        frequency_receiver to{receiver, user_data};
        return TRACKER_RESULT(DEFAULT_MAP,
                              tracker_enumerate_output_frequencies(platmod->tracker, forward_frequency, &to));
    }
    // Collected first: the receiver must not run inside the tracker's call.
    distinct_firsts list{};
    // The device's listing fills list; duplicates are dropped and anything past the 64th distinct
    // value is not kept.
    const tracker_error_t error = tracker_enumerate_frequencies(platmod->tracker, keep_distinct_first, &list);
    if (error != TRACKER_ERROR_NO_ERROR) return TRACKER_RESULT(DEFAULT_MAP, error);
    // Each kept frequency is reported in listing order, after the tracker's call has returned.
    for (int i = 0; i < list.count; ++i) receiver(static_cast<float>(list.values[i]), user_data);
    // Succeeds even when the device listed nothing, in which case the receiver is never called.
    return OK;
}

// ---- Operations this module does not serve ----

platmod_error_t platmod_property_hardware_configuration_get(PLATMOD_HANDLE_ARGS, platmod_hardware_configuration_t*) {
    // Logged, unlike the bare unsupported answers further down, and returned without checking the
    // arguments.
    return LOGGED(UNSUPPORTED);
}

// The device's exclusive mode is its own to change: the service refuses the
// set before asking the module, and a direct caller is told it is not served.
platmod_error_t platmod_property_exclusive_mode_set(PLATMOD_HANDLE_ARGS, platmod_bool_t) {
    // Returned without checking the arguments, even a null module pointer.
    return LOGGED(UNSUPPORTED);
}

// The remaining operations answer unsupported without logging and without reading any argument, so
// even a null module pointer gets the same answer.
platmod_error_t platmod_property_lens_configuration_extended_get(PLATMOD_UNUSED_ARGS,
                                                                 platmod_lens_configuration_extended_t*) {
    return UNSUPPORTED;
}
platmod_error_t platmod_property_lens_configuration_extended_set(PLATMOD_UNUSED_ARGS,
                                                                 const platmod_lens_configuration_extended_t*) {
    return UNSUPPORTED;
}
// Returns unsupported at once, without reading either argument or logging.
platmod_error_t platmod_property_face_id_status_get(PLATMOD_UNUSED_ARGS, platmod_face_id_status_t*) { return UNSUPPORTED; }
platmod_error_t platmod_property_face_id_parameters_get(PLATMOD_UNUSED_ARGS, platmod_face_id_parameters_t*) { return UNSUPPORTED; }
platmod_error_t platmod_property_face_id_parameters_set(PLATMOD_UNUSED_ARGS, const platmod_face_id_parameters_t*) { return UNSUPPORTED; }
platmod_error_t platmod_property_display_id_get(PLATMOD_UNUSED_ARGS, platmod_display_id_t*) { return UNSUPPORTED; }
platmod_error_t platmod_property_display_id_set(PLATMOD_UNUSED_ARGS, const platmod_display_id_t*) { return UNSUPPORTED; }
// Like the operations above it, answers unsupported without reading its arguments or logging.
platmod_error_t platmod_property_calibration_stimulus_points_get(PLATMOD_UNUSED_ARGS,
                                                                 platmod_calibration_stimulus_points_t*) {
    return UNSUPPORTED;
}

}  // extern "C"
