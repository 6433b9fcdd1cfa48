// The process-wide tracker cache: the set of tracker records, looked up by
// address and by serial number, and the records that left it (on a serial
// clash, or dropped by the browser that made them) until nobody waits on
// them.
#include <algorithm>
#include <condition_variable>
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
// is alive: only the one who takes it out of both, under the mutex, frees
// it, and terminate only once no lookup waits on it.
std::set<QarelProEyeTracker*> eyetrackercache;
// Out of the set on a serial clash or dropped by its browser, never handed
// to a user; freed once no explicit lookup waits on it.
std::vector<QarelProEyeTracker*> retired;
// Further addresses of a device whose record is connected at another one.
std::map<std::string, QarelProEyeTracker*> aliases;
// From terminate's clear to the next initialise: no record is made.
bool closed = false;
EyeTrackerCacheMutex cache_mutex;
// Signalled whenever a lookup lets go of a record.
std::condition_variable_any lookup_left;

// The cache mutex as the standard lockable that lookup_left waits with; it
// is held once, never recursively, around that wait.
struct cache_lockable {
    void lock() { qarel_threads_mutex_lock(cache_mutex); }
    void unlock() { qarel_threads_mutex_unlock(cache_mutex); }
};

struct cache_lock {
    cache_lock() { qarel_threads_mutex_lock(cache_mutex); }
    ~cache_lock() { qarel_threads_mutex_unlock(cache_mutex); }
    cache_lock(const cache_lock&) = delete;
    cache_lock& operator=(const cache_lock&) = delete;
};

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

// Under the cache mutex: takes the record out of the set for good; freed
// once no lookup waits on it.
void retire(QarelProEyeTracker* tracker) {
    eyetrackercache.erase(tracker);
    forget_aliases_of(tracker);
    tracker->retired = true;
    retired.push_back(tracker);
}

// Under the cache mutex. A user's lookup (lookup true) asks a failed record
// for an attempt at once; discovery, which lists it at every poll, once the
// record's pause has passed.
QarelProEyeTracker* find(const std::string& address, const char* browser_name, int name_flag, bool lookup) {
    if (closed || address.size() > QAREL_PRO_PROPERTY_SIZE - 1) return nullptr;
    for (QarelProEyeTracker* tracker : eyetrackercache) {
        if (eyetracker_read_text(tracker, tracker->address) != address) continue;
        eyetracker_rearm(tracker, lookup);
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
    return find(cleaned, browser_name, name_flag, false);
}

QarelProEyeTracker* eyetrackercache_create_or_get_by_address(const char* address) {
    return eyetrackercache_create_or_get_by_address_from_browser(address, "", 1);
}

QarelProStatus eyetrackercache_hold(const char* address, QarelProEyeTracker** tracker) {
    std::string cleaned = without_trailing_slashes(address);
    cache_lock hold;
    if (closed) return QAREL_PRO_STATUS_NOT_INITIALIZED;
    *tracker = find(cleaned, "", 1, true);
    if (*tracker == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    ++(*tracker)->waiters;
    return QAREL_PRO_STATUS_OK;
}

eyetrackercache_held_t eyetrackercache_let_go(QarelProEyeTracker* tracker) {
    bool mine = false;
    eyetrackercache_held_t held = EYETRACKERCACHE_KEPT;
    {
        cache_lock hold;
        --tracker->waiters;
        if (tracker->retired) held = EYETRACKERCACHE_RETIRED;
        if (closed) held = EYETRACKERCACHE_CLOSED;
        mine = take_if_unwatched(tracker);
    }
    lookup_left.notify_all();
    if (mine) eyetracker_destroy(tracker);
    return held;
}

bool eyetrackercache_is_retired(QarelProEyeTracker* tracker) {
    cache_lock hold;
    return tracker->retired;
}

void eyetrackercache_drop_unconnected(const char* address, const char* browser_name) {
    std::string cleaned = without_trailing_slashes(address);
    bool mine = false;
    QarelProEyeTracker* dropped = nullptr;
    {
        cache_lock hold;
        for (QarelProEyeTracker* tracker : eyetrackercache) {
            if (eyetracker_read_text(tracker, tracker->address) != cleaned) continue;
            // A record that has connected may be in a user's hands.
            if (eyetracker_read_text(tracker, tracker->browser_name) == browser_name &&
                eyetracker_read_text(tracker, tracker->serial_number).empty()) {
                dropped = tracker;
            }
            break;
        }
        if (dropped == nullptr) return;
        retire(dropped);
        mine = take_if_unwatched(dropped);
    }
    if (mine) eyetracker_destroy(dropped);
}

bool eyetrackercache_known_serial(const char* serial_number, std::string* device_name, int* name_flag) {
    cache_lock hold;
    for (QarelProEyeTracker* tracker : eyetrackercache) {
        if (eyetracker_read_text(tracker, tracker->serial_number) != serial_number) continue;
        qarel_threads_mutex_lock(tracker->data_mutex);
        *device_name = tracker->device_name;
        *name_flag = tracker->name_flag;
        qarel_threads_mutex_unlock(tracker->data_mutex);
        return true;
    }
    return false;
}

eyetrackercache_claim_t eyetrackercache_claim_serial(QarelProEyeTracker* tracker,
                                                    const eyetracker_identity_t& identity,
                                                    const std::string& address) {
    cache_lock hold;
    QarelProEyeTracker* known = nullptr;
    // Out of the set already (terminate is clearing it, or its browser
    // dropped it): nothing to clash with.
    if (eyetrackercache.count(tracker) != 0) {
        for (QarelProEyeTracker* other : eyetrackercache) {
            if (other != tracker && eyetracker_read_text(other, other->serial_number) == identity.serial_number) {
                known = other;
                break;
            }
        }
    }
    if (known == nullptr) {
        eyetracker_store_identity(tracker, identity);
        return EYETRACKERCACHE_NO_CLASH;
    }
    eyetrackercache_claim_t claim = EYETRACKERCACHE_ALIASED;
    // One exception moves a connected record: from a legacy route to the
    // platform-runtime service that now serves its device, which discovery
    // then lists in the legacy route's place. The other way round it stays,
    // so a device listed on both routes cannot swing between them.
    bool upgrade = serves_platform_runtime(address) &&
                   !serves_platform_runtime(eyetracker_read_text(known, known->address));
    if (eyetracker_get_status(known) == QAREL_PRO_STATUS_OK && !upgrade) {
        aliases[address] = known;
    } else {
        eyetracker_set_address(known, address.c_str());
        claim = EYETRACKERCACHE_MOVED;
    }
    retire(tracker);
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
    new (&lookup_left) std::condition_variable_any;
    closed = false;
}

void eyetrackercache_open() {
    cache_lock hold;
    closed = false;
}

void eyetrackercache_clear() {
    std::vector<QarelProEyeTracker*> records;
    {
        cache_lock hold;
        closed = true;
        records.assign(eyetrackercache.begin(), eyetrackercache.end());
        records.insert(records.end(), retired.begin(), retired.end());
        eyetrackercache.clear();
        retired.clear();
        aliases.clear();
    }
    // A lookup waiting on a record is answered at once: no connect or
    // refresh is waited for any more.
    for (QarelProEyeTracker* tracker : records) eyetracker_abandon_connect(tracker);
    {
        cache_lockable lockable;
        std::unique_lock hold(lockable);
        lookup_left.wait(hold, [&] {
            return std::all_of(records.begin(), records.end(),
                               [](const QarelProEyeTracker* tracker) { return tracker->waiters == 0; });
        });
    }
    // Outside the mutex: each destruction waits for the record's task thread,
    // which may be looking something up in the cache.
    for (QarelProEyeTracker* tracker : records) eyetracker_destroy(tracker);
}
