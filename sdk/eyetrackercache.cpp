// The process-wide tracker cache: the set of tracker records, looked up by
// address and by serial number, and the records that left it on a serial
// clash until nobody waits on them.
#include <algorithm>
#include <map>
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

// Everything below is under cache_mutex. A record in the set or in retired
// is alive: only the one who takes it out of both, under the mutex, frees it.
std::set<QarelProEyeTracker*> eyetrackercache;
// Out of the set on a serial clash, never handed to a user; freed once no
// explicit lookup waits on it.
std::vector<QarelProEyeTracker*> retired;
// Further addresses of a device whose record is connected at another one.
std::map<std::string, QarelProEyeTracker*> aliases;
EyeTrackerCacheMutex cache_mutex;

struct cache_lock {
    cache_lock() { qarel_threads_mutex_lock(cache_mutex); }
    ~cache_lock() { qarel_threads_mutex_unlock(cache_mutex); }
    cache_lock(const cache_lock&) = delete;
    cache_lock& operator=(const cache_lock&) = delete;
};

std::string read_field(QarelProEyeTracker* tracker, const std::string& field) {
    qarel_threads_mutex_lock(tracker->data_mutex);
    std::string copy = field;
    qarel_threads_mutex_unlock(tracker->data_mutex);
    return copy;
}

// Under the cache mutex: true when the caller now owns the record's end.
bool take_if_unwatched(QarelProEyeTracker* tracker) {
    auto it = std::find(retired.begin(), retired.end(), tracker);
    if (it == retired.end() || tracker->waiters != 0) return false;
    retired.erase(it);
    return true;
}

// On another record's task thread: a record never ends on its own.
void free_if_unwatched_task(void* data) {
    auto* tracker = static_cast<QarelProEyeTracker*>(data);
    bool mine = false;
    {
        cache_lock hold;
        mine = take_if_unwatched(tracker);
    }
    if (mine) eyetracker_destroy(tracker);
}

void forget_aliases_of(const QarelProEyeTracker* tracker) {
    std::erase_if(aliases, [&](const auto& alias) { return alias.second == tracker; });
}

// Under the cache mutex.
QarelProEyeTracker* find(const std::string& address, const char* browser_name, int name_flag) {
    if (address.size() > QAREL_PRO_PROPERTY_SIZE - 1) return nullptr;
    for (QarelProEyeTracker* tracker : eyetrackercache) {
        if (read_field(tracker, tracker->address) != address) continue;
        if (eyetracker_get_status(tracker) != QAREL_PRO_STATUS_OK) {
            eyetracker_set_status(tracker, QAREL_PRO_STATUS_UNINITIALIZED);
        }
        return tracker;
    }
    if (auto alias = aliases.find(address); alias != aliases.end()) {
        // An alias stands only while its record is connected; else the
        // address gets a record of its own again, which may move it here.
        if (eyetracker_get_status(alias->second) == QAREL_PRO_STATUS_OK) return alias->second;
        aliases.erase(alias);
    }
    QarelProEyeTracker* created = eyetracker_create_from_browser(address.c_str(), browser_name, name_flag);
    if (created != nullptr) eyetrackercache.insert(created);
    return created;
}

bool serves_platform_runtime(const std::string& address) { return address.rfind("qarel-prp://", 0) == 0; }

std::string without_trailing_slashes(const char* address) {
    std::string cleaned = address != nullptr ? address : "";
    while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
    return cleaned;
}

}  // namespace

QarelProEyeTracker* eyetrackercache_create_or_get_by_address_from_browser(const char* address,
                                                                          const char* browser_name, int name_flag) {
    std::string cleaned = without_trailing_slashes(address);
    cache_lock hold;
    return find(cleaned, browser_name, name_flag);
}

QarelProEyeTracker* eyetrackercache_create_or_get_by_address(const char* address) {
    return eyetrackercache_create_or_get_by_address_from_browser(address, "", 1);
}

QarelProEyeTracker* eyetrackercache_hold(const char* address) {
    std::string cleaned = without_trailing_slashes(address);
    cache_lock hold;
    QarelProEyeTracker* tracker = find(cleaned, "", 1);
    if (tracker != nullptr) ++tracker->waiters;
    return tracker;
}

void eyetrackercache_let_go(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return;
    bool mine = false;
    {
        cache_lock hold;
        --tracker->waiters;
        mine = take_if_unwatched(tracker);
    }
    if (mine) eyetracker_destroy(tracker);
}

bool eyetrackercache_known_serial(const char* serial_number, std::string* device_name, int* name_flag) {
    cache_lock hold;
    for (QarelProEyeTracker* tracker : eyetrackercache) {
        if (read_field(tracker, tracker->serial_number) != serial_number) continue;
        qarel_threads_mutex_lock(tracker->data_mutex);
        *device_name = tracker->device_name;
        *name_flag = tracker->name_flag;
        qarel_threads_mutex_unlock(tracker->data_mutex);
        return true;
    }
    return false;
}

eyetrackercache_claim_t eyetrackercache_claim_serial(QarelProEyeTracker* tracker, const char* serial_number,
                                                    const std::string& address) {
    cache_lock hold;
    // Out of the set already: terminate is clearing it.
    if (eyetrackercache.count(tracker) == 0) return EYETRACKERCACHE_NO_CLASH;
    QarelProEyeTracker* known = nullptr;
    for (QarelProEyeTracker* other : eyetrackercache) {
        if (other != tracker && read_field(other, other->serial_number) == serial_number) {
            known = other;
            break;
        }
    }
    if (known == nullptr) return EYETRACKERCACHE_NO_CLASH;
    eyetrackercache_claim_t claim = EYETRACKERCACHE_ALIASED;
    // One exception moves a connected record: from a legacy route to the
    // platform-runtime service that now serves its device, which discovery
    // then lists in the legacy route's place. The other way round it stays,
    // so a device listed on both routes cannot swing between them.
    bool upgrade = serves_platform_runtime(address) &&
                   !serves_platform_runtime(read_field(known, known->address));
    if (eyetracker_get_status(known) == QAREL_PRO_STATUS_OK && !upgrade) {
        aliases[address] = known;
    } else {
        eyetracker_set_address(known, address.c_str());
        claim = EYETRACKERCACHE_MOVED;
    }
    eyetrackercache.erase(tracker);
    forget_aliases_of(tracker);
    retired.push_back(tracker);
    qarel_tasks_task_t* task = qarel_tasks_task_add(known->context, free_if_unwatched_task, tracker);
    qarel_tasks_task_release(known->context, task);
    return claim;
}

void eyetrackercache_get_eyetrackers(QarelProEyeTracker** eyetrackers, size_t capacity, uint64_t* count) {
    std::vector<QarelProEyeTracker*> connected;
    {
        cache_lock hold;
        for (QarelProEyeTracker* tracker : eyetrackercache) {
            if (eyetracker_get_status(tracker) == QAREL_PRO_STATUS_OK) connected.push_back(tracker);
        }
    }
    if (count != nullptr) *count = connected.size();
    if (eyetrackers == nullptr || capacity == 0) return;
    for (size_t i = 0; i < connected.size() && i < capacity; ++i) eyetrackers[i] = connected[i];
}

void eyetrackercache_forget() {
    new (&eyetrackercache) std::set<QarelProEyeTracker*>;
    new (&retired) std::vector<QarelProEyeTracker*>;
    new (&aliases) std::map<std::string, QarelProEyeTracker*>;
    new (&cache_mutex) EyeTrackerCacheMutex;
}

void eyetrackercache_clear() {
    std::vector<QarelProEyeTracker*> records;
    {
        cache_lock hold;
        records.assign(eyetrackercache.begin(), eyetrackercache.end());
        records.insert(records.end(), retired.begin(), retired.end());
        eyetrackercache.clear();
        retired.clear();
        aliases.clear();
    }
    // Outside the mutex: each destruction waits for the record's task thread,
    // which may be looking something up in the cache.
    for (QarelProEyeTracker* tracker : records) eyetracker_destroy(tracker);
}
