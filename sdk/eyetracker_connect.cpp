// A tracker record's connect, on a thread of its own: a device that accepts
// the connection and then never answers holds the client library's connect
// for as long as its response deadline, and would hold the record's task
// thread, and terminate behind it, just as long.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "eyetracker.h"
#include "qarel_pro_internal.h"

// One connect under way: its address and what it made. The thread that runs
// it and the record that waits for it share it; when the record gives it up,
// the thread frees the device it may still make.
struct eyetracker_connect_t {
    std::string address;
    qarel_api_t* api;
    qarel_device_t* device = nullptr;
    qarel_error_t error = QAREL_ERROR_CONNECTION_FAILED;
    bool finished = false;
    bool abandoned = false;
};

namespace {

// The client library's API context with the connects that still use it: the
// SDK's own hold ends at terminate, and the last holder destroys it.
struct api_lease_t {
    qarel_api_t* api;
    int holders;
};

// On the heap and never freed: a connect given up may still end after the
// process has begun to exit.
struct connects_t {
    std::mutex lock;
    std::condition_variable changed;
    api_lease_t* lease = nullptr;
    int running = 0;
};
connects_t& connects = *new connects_t;

// Under connects.lock: true when the caller was the last holder.
bool let_go_of(api_lease_t* lease) { return --lease->holders == 0; }

void destroy_lease(api_lease_t* lease, qarel_error_t* result) {
    qarel_error_t destroyed = lease->api != nullptr ? qarel_api_destroy(lease->api) : QAREL_ERROR_NO_ERROR;
    if (result != nullptr) *result = destroyed;
    delete lease;
}

struct connector_start_t {
    std::shared_ptr<eyetracker_connect_t> attempt;
    api_lease_t* lease;
};

bool abandoned(const eyetracker_connect_t& attempt) {
    std::lock_guard hold(connects.lock);
    return attempt.abandoned;
}

long connector(void* argument) {
    auto* start = static_cast<connector_start_t*>(argument);
    std::shared_ptr<eyetracker_connect_t> attempt = std::move(start->attempt);
    api_lease_t* lease = start->lease;
    delete start;
    qarel_device_t* device = nullptr;
    qarel_error_t error =
        qarel_device_create(attempt->api, attempt->address.c_str(), QAREL_FIELD_OF_USE_ANALYTICAL, &device);
    if (error == QAREL_ERROR_CONNECTION_FAILED && !abandoned(*attempt)) {
        sleep_ms(EYETRACKER_RETRY_DELAY_MS);
        error = qarel_device_create(attempt->api, attempt->address.c_str(), QAREL_FIELD_OF_USE_ANALYTICAL, &device);
    }
    if (error != QAREL_ERROR_NO_ERROR) device = nullptr;
    qarel_device_t* unwanted = nullptr;
    bool last = false;
    {
        std::lock_guard hold(connects.lock);
        attempt->finished = true;
        attempt->error = error;
        if (attempt->abandoned) {
            unwanted = device;
        } else {
            attempt->device = device;
        }
        last = let_go_of(lease);
        --connects.running;
    }
    connects.changed.notify_all();
    qarel_device_destroy(unwanted);
    if (last) destroy_lease(lease, nullptr);
    return 0;
}

// Under connects.lock: a new connect of the record's address on a thread of
// its own, or NULL when no thread starts.
std::shared_ptr<eyetracker_connect_t> start_connect(const std::string& address) {
    if (connects.lease == nullptr) return nullptr;
    auto attempt = std::make_shared<eyetracker_connect_t>();
    attempt->address = address;
    attempt->api = connects.lease->api;
    auto* start = new (std::nothrow) connector_start_t{attempt, connects.lease};
    if (start == nullptr) return nullptr;
    qarel_threads_thread_t* thread = qarel_threads_create(connector, start);
    if (thread == nullptr) {
        delete start;
        return nullptr;
    }
    ++connects.lease->holders;
    ++connects.running;
    qarel_threads_release(thread);
    return attempt;
}

}  // namespace

void eyetracker_connects_open(qarel_api_t* api) {
    std::lock_guard hold(connects.lock);
    connects.lease = new api_lease_t{api, 1};
}

void eyetracker_connects_forget() { new (&connects) connects_t; }

qarel_error_t eyetracker_connects_close() {
    api_lease_t* lease = nullptr;
    bool last = false;
    {
        std::lock_guard hold(connects.lock);
        lease = connects.lease;
        connects.lease = nullptr;
        if (lease != nullptr) last = let_go_of(lease);
    }
    qarel_error_t result = QAREL_ERROR_NO_ERROR;
    if (last) destroy_lease(lease, &result);
    return result;
}

int eyetracker_connects_running() {
    std::lock_guard hold(connects.lock);
    return connects.running;
}

qarel_error_t eyetracker_connect(QarelProEyeTracker* tracker, const std::string& address, qarel_device_t** device) {
    std::unique_lock hold(connects.lock);
    if (tracker->connect_closed) return QAREL_ERROR_CONNECTION_FAILED;
    std::shared_ptr<eyetracker_connect_t> attempt = tracker->connect;
    qarel_device_t* unwanted = nullptr;
    if (attempt != nullptr && attempt->address != address) {
        // Begun for an address the record has since left.
        attempt->abandoned = true;
        if (attempt->finished) std::swap(unwanted, attempt->device);
        attempt = nullptr;
    }
    if (attempt == nullptr) {
        attempt = start_connect(address);
        tracker->connect = attempt;
    }
    if (attempt != nullptr) {
        // A connect that outlived an earlier wait is waited for again, not begun anew.
        connects.changed.wait_for(hold, std::chrono::milliseconds(EYETRACKER_CONNECT_DEADLINE_MS),
                                  [&] { return attempt->finished || attempt->abandoned; });
    }
    qarel_error_t result = QAREL_ERROR_ALLOCATION_FAILED;
    if (attempt != nullptr) {
        if (attempt->abandoned) {
            result = QAREL_ERROR_CONNECTION_FAILED;
        } else if (!attempt->finished) {
            result = QAREL_ERROR_TIMED_OUT;
        } else {
            result = attempt->error;
            *device = attempt->device;
            attempt->device = nullptr;
            tracker->connect = nullptr;
        }
    }
    hold.unlock();
    qarel_device_destroy(unwanted);
    return result;
}

void eyetracker_abandon_connect(QarelProEyeTracker* tracker) {
    qarel_device_t* unwanted = nullptr;
    {
        std::lock_guard hold(connects.lock);
        tracker->connect_closed = true;
        if (tracker->connect != nullptr) {
            tracker->connect->abandoned = true;
            std::swap(unwanted, tracker->connect->device);
            tracker->connect = nullptr;
        }
    }
    connects.changed.notify_all();
    qarel_device_destroy(unwanted);
}
