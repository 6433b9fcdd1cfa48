// The process-wide tracker cache: the set of tracker records, looked up by
// address and by serial number.
#include <set>
#include <string>
#include <vector>

#include "eyetracker.h"

namespace {

class EyeTrackerCacheMutex {
public:
    EyeTrackerCacheMutex() : mutex_(qarel_threads_mutex_create()) {}
    virtual ~EyeTrackerCacheMutex() { qarel_threads_mutex_destroy(mutex_); }
    EyeTrackerCacheMutex(const EyeTrackerCacheMutex&) = delete;
    EyeTrackerCacheMutex& operator=(const EyeTrackerCacheMutex&) = delete;
    operator qarel_threads_mutex_t*() const { return mutex_; }

private:
    qarel_threads_mutex_t* mutex_;
};

std::set<QarelProEyeTracker*> eyetrackercache;
// Records taken out on a serial clash: stopped at once, freed with the rest
// at clear, since an explicit lookup may still be waiting on one of them.
std::vector<QarelProEyeTracker*> retired;
EyeTrackerCacheMutex cache_mutex;

std::string without_trailing_slashes(const char* address) {
    std::string cleaned = address != nullptr ? address : "";
    while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
    return cleaned;
}

std::string text_of(QarelProEyeTracker* tracker, int property) {
    char buffer[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, property, buffer);
    return buffer;
}

void stop_retired_task(void* data) {
    auto* tracker = static_cast<QarelProEyeTracker*>(data);
    eyetracker_stop(tracker);
}

}  // namespace

QarelProEyeTracker* eyetrackercache_create_or_get_by_address_from_browser(const char* address,
                                                                          const char* browser_name, int name_flag) {
    std::string cleaned = without_trailing_slashes(address);
    qarel_threads_mutex_lock(cache_mutex);
    QarelProEyeTracker* found = nullptr;
    for (QarelProEyeTracker* tracker : eyetrackercache) {
        if (text_of(tracker, QAREL_PRO_PROPERTY_ADDRESS) == cleaned) {
            found = tracker;
            break;
        }
    }
    if (found != nullptr) {
        if (eyetracker_get_status(found) != QAREL_PRO_STATUS_OK) {
            eyetracker_set_status(found, QAREL_PRO_STATUS_UNINITIALIZED);
        }
    } else {
        found = eyetracker_create_from_browser(cleaned.c_str(), browser_name, name_flag);
        if (found != nullptr) eyetrackercache.insert(found);
    }
    qarel_threads_mutex_unlock(cache_mutex);
    return found;
}

QarelProEyeTracker* eyetrackercache_create_or_get_by_address(const char* address) {
    return eyetrackercache_create_or_get_by_address_from_browser(address, "", 1);
}

QarelProEyeTracker* eyetrackercache_get_by_serial_number(const char* serial_number) {
    if (serial_number == nullptr) return nullptr;
    QarelProEyeTracker* found = nullptr;
    qarel_threads_mutex_lock(cache_mutex);
    for (QarelProEyeTracker* tracker : eyetrackercache) {
        if (text_of(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER) == serial_number) {
            found = tracker;
            break;
        }
    }
    qarel_threads_mutex_unlock(cache_mutex);
    return found;
}

void eyetrackercache_remove(QarelProEyeTracker* executor, QarelProEyeTracker* tracker) {
    qarel_threads_mutex_lock(cache_mutex);
    if (eyetrackercache.erase(tracker) != 0) {
        retired.push_back(tracker);
        qarel_tasks_task_t* task = qarel_tasks_task_add(executor->context, stop_retired_task, tracker);
        qarel_tasks_task_release(executor->context, task);
    }
    qarel_threads_mutex_unlock(cache_mutex);
}

void eyetrackercache_get_eyetrackers(QarelProEyeTracker** eyetrackers, size_t capacity, uint64_t* count) {
    std::vector<QarelProEyeTracker*> connected;
    qarel_threads_mutex_lock(cache_mutex);
    for (QarelProEyeTracker* tracker : eyetrackercache) {
        if (eyetracker_get_status(tracker) == QAREL_PRO_STATUS_OK) connected.push_back(tracker);
    }
    qarel_threads_mutex_unlock(cache_mutex);
    if (count != nullptr) *count = connected.size();
    if (eyetrackers == nullptr || capacity == 0) return;
    for (size_t i = 0; i < connected.size() && i < capacity; ++i) eyetrackers[i] = connected[i];
}

void eyetrackercache_clear() {
    qarel_threads_mutex_lock(cache_mutex);
    std::vector<QarelProEyeTracker*> records(eyetrackercache.begin(), eyetrackercache.end());
    records.insert(records.end(), retired.begin(), retired.end());
    eyetrackercache.clear();
    retired.clear();
    qarel_threads_mutex_unlock(cache_mutex);
    // Outside the mutex: each destruction waits for the record's task thread,
    // which may be looking something up in the cache.
    for (QarelProEyeTracker* tracker : records) eyetracker_destroy(tracker);
}
