// Eye tracking modes: a device's face types when it has them, else its
// illumination modes, else the one mode "Default".
#include <cstring>
#include <memory>
#include <new>

#include "device_call.h"
#include "settings.h"

// The client library's legacy-only members, which only devices of the
// embedded legacy route answer. Referenced weakly so that the SDK links
// before they do; a missing one answers as a platform-runtime device does.
qarel_error_t qarel_enumerate_illumination_modes(qarel_device_t* device, qarel_name_receiver_t receiver,
                                                 void* user_data) __attribute__((weak));
qarel_error_t qarel_set_illumination_mode(qarel_device_t* device, const char* mode) __attribute__((weak));
qarel_error_t qarel_get_illumination_mode(qarel_device_t* device, char mode[64]) __attribute__((weak));
qarel_error_t qarel_enumerate_face_types(qarel_device_t* device, qarel_name_receiver_t receiver, void* user_data)
    __attribute__((weak));
qarel_error_t qarel_set_face_type(qarel_device_t* device, const char* face_type) __attribute__((weak));
qarel_error_t qarel_get_face_type(qarel_device_t* device, char face_type[64]) __attribute__((weak));

namespace {

// Calls a weakly referenced member, answering QAREL_ERROR_NOT_SUPPORTED when it was left
// unresolved (a null address), so each caller handles an absent member and a device that lacks the
// feature the same way.
template <typename Member, typename... Arguments>
qarel_error_t legacy(Member member, Arguments... arguments) {
    if (member == nullptr) return QAREL_ERROR_NOT_SUPPORTED;
    return member(arguments...);
}

// The client library's face-type capability.
constexpr int32_t FACE_TYPE_CAPABILITY = 6;
// Room for the modes of every known device in the first listing.
constexpr int FIRST_LISTING_SIZE = 3;

// True only when the capability query succeeds and reports support. A query error counts as no
// face types, so the illumination path is taken instead.
bool has_face_types(qarel_device_t* device) {
    qarel_supported_t supported = QAREL_NOT_SUPPORTED;
    return qarel_capability_supported(device, FACE_TYPE_CAPABILITY, &supported) == QAREL_ERROR_NO_ERROR &&
           supported == QAREL_SUPPORTED;
}

// Copies at most QAREL_PRO_EYE_TRACKING_MODE_SIZE - 1 characters and always ends the slot with
// '\0'. A longer name is cut to fit rather than left unterminated.
void copy_name(const char* name, char* slot) {
    std::strncpy(slot, name, QAREL_PRO_EYE_TRACKING_MODE_SIZE - 1);
    slot[QAREL_PRO_EYE_TRACKING_MODE_SIZE - 1] = '\0';
}

// Caller slots (may be NULL), their number and the count; once the slots
// proved too few nothing more is stored, but the count goes on.
struct name_list_t {
    QarelProEyeTrackingMode* slots;
    int capacity;
    // Points at the caller's counter, so list_modes' caller sees the full total even after storing
    // stops.
    int* count;
    // Latches once one name found no room. After that, later names are not stored even if a slot
    // looked free.
    bool too_small;
};

// Every name raises the count, but a name is stored only while slots exist, there is room and
// nothing has overflowed. With capacity 3 and four names, three are stored, the fourth sets
// too_small, and the count ends at 4. A null name is stored as "".
void receive_name(const char* name, void* user_data) {
    auto* list = static_cast<name_list_t*>(user_data);
    if (list->slots != nullptr && *list->count < list->capacity && !list->too_small) {
        copy_name(name != nullptr ? name : "", list->slots[*list->count]);
    } else if (list->slots != nullptr) {
        list->too_small = true;
    }
    ++*list->count;
}

// Face types take precedence over illumination modes. Only a NOT_SUPPORTED answer from the
// illumination listing, including an absent member, gives the single default mode. With modes null
// the call only counts, and too_small never gets set.
QarelProStatus list_modes(qarel_device_t* device, QarelProEyeTrackingMode* modes, int capacity, int* count) {
    *count = 0;
    name_list_t list{modes, capacity, count, false};
    qarel_error_t error = QAREL_ERROR_NO_ERROR;
    if (has_face_types(device)) {
        error = legacy(qarel_enumerate_face_types, device, receive_name, static_cast<void*>(&list));
    } else {
        error = legacy(qarel_enumerate_illumination_modes, device, receive_name, static_cast<void*>(&list));
        if (error == QAREL_ERROR_NOT_SUPPORTED) {
            *count = 1;
            if (modes == nullptr) return QAREL_PRO_STATUS_OK;
            if (capacity <= 0) return QAREL_PRO_STATUS_BUFFER_TOO_SMALL;
            copy_name(QAREL_PRO_DEFAULT_EYE_TRACKING_MODE, modes[0]);
            return QAREL_PRO_STATUS_OK;
        }
    }
    // Too-small wins over the listing's own error, so the caller can resize from *count.
    return list.too_small ? QAREL_PRO_STATUS_BUFFER_TOO_SMALL : convert_ol_error_code(error);
}

QarelProStatus read_mode(qarel_device_t* device, char* mode) {
    // On the face-type path every error is passed through, and no default is substituted.
    if (has_face_types(device)) return convert_ol_error_code(legacy(qarel_get_face_type, device, mode));
    qarel_error_t error = legacy(qarel_get_illumination_mode, device, mode);
    if (error == QAREL_ERROR_NOT_SUPPORTED) {
        copy_name(QAREL_PRO_DEFAULT_EYE_TRACKING_MODE, mode);
        return QAREL_PRO_STATUS_OK;
    }
    return convert_ol_error_code(error);
}

QarelProStatus write_mode(qarel_device_t* device, const char* mode) {
    if (mode == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    // Sized and zeroed so the strncmp below stays within a terminated buffer.
    char current[QAREL_PRO_EYE_TRACKING_MODE_SIZE] = {};
    QarelProStatus status = read_mode(device, current);
    if (status != QAREL_PRO_STATUS_OK) return status;
    // A matching current mode returns OK without calling a set member.
    if (std::strncmp(current, mode, sizeof current) == 0) return QAREL_PRO_STATUS_OK;

    // The first pass uses three slots. If it reports too small, its count sizes the second pass
    // exactly: five modes give BUFFER_TOO_SMALL with count 5, and then five slots.
    int capacity = FIRST_LISTING_SIZE;
    std::unique_ptr<QarelProEyeTrackingMode[]> modes(new (std::nothrow) QarelProEyeTrackingMode[capacity]);
    if (modes == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    int count = 0;
    status = list_modes(device, modes.get(), capacity, &count);
    if (status == QAREL_PRO_STATUS_BUFFER_TOO_SMALL) {
        capacity = count;
        modes.reset(new (std::nothrow) QarelProEyeTrackingMode[capacity]);
        if (modes == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
        status = list_modes(device, modes.get(), capacity, &count);
    }
    if (status != QAREL_PRO_STATUS_OK) return status;
    // Bounded by capacity as well, so only slots actually filled are compared.
    for (int i = 0; i < count && i < capacity; ++i) {
        if (std::strncmp(modes[i], mode, QAREL_PRO_EYE_TRACKING_MODE_SIZE) != 0) continue;
        // Face types are checked again to pick the set member that matches the listing that was
        // searched.
        qarel_error_t error = has_face_types(device) ? legacy(qarel_set_face_type, device, mode)
                                                     : legacy(qarel_set_illumination_mode, device, mode);
        return convert_ol_error_code(error);
    }
    // A mode the device does not list is rejected without any set call.
    return QAREL_PRO_STATUS_INVALID_PARAMETER;
}

}  // namespace

QarelProStatus settings_get_all_eye_tracking_modes(QarelProEyeTracker* tracker, QarelProEyeTrackingMode* modes,
                                                   int capacity, int* count) {
    // The lambda captures the caller's arguments by reference and is handed to
    // eyetracker_call_step, which supplies the device.
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return list_modes(device, modes, capacity, count);
    });
}

QarelProStatus settings_get_eye_tracking_mode(QarelProEyeTracker* tracker, char* mode) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return read_mode(device, mode);
    });
}

QarelProStatus settings_set_eye_tracking_mode(QarelProEyeTracker* tracker, const char* mode) {
    return eyetracker_call_step(tracker, [&](QarelProEyeTracker*, qarel_device_t* device) {
        return write_mode(device, mode);
    });
}
