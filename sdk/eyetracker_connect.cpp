// A tracker record's jobs, each on a thread of its own: its connect, the
// device information its connection check reads, and the destruction of a
// device it gave up. A device that accepts the connection and then never
// answers holds the client library's request for as long as its response
// deadline, and would hold the record's task thread, and terminate behind
// it, just as long.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "eyetracker.h"
#include "qarel_pro_internal.h"
#include "subscription.h"

enum eyetracker_job_kind_t { EYETRACKER_JOB_CONNECT, EYETRACKER_JOB_REFRESH, EYETRACKER_JOB_DESTROY };

// One job under way. The thread that runs it and the record that waits for
// it share it; once the record gives it up, the thread destroys the device:
// the one a connect still makes, the one a refresh was lent, or the one it
// was given to destroy.
struct eyetracker_job_t {
    eyetracker_job_kind_t kind;
    std::string address;  // a connect's
    qarel_api_t* api;
    qarel_device_t* device = nullptr;  // made by a connect; lent to a refresh; given to a destruction
    qarel_error_t error = QAREL_ERROR_CONNECTION_FAILED;
    eyetracker_refresh_t read{};  // a refresh's
    size_t first_read = 0;        // a refresh's: the check's read it begins with
    bool quiet = false;           // a refresh's: the name read's lines held back too
    // The record's failure was told: the client library's lines of the
    // whole job, a connect that outlives the record's wait included, would
    // only repeat it.
    bool hold_back = false;
    bool finished = false;
    bool abandoned = false;
};

namespace {

// The client library's API context with the jobs that still use it: the
// SDK's own hold ends at terminate, and the last holder destroys it.
struct api_lease_t {
    qarel_api_t* api;
    int holders;
};

// On the heap and never freed: a job given up may still end after the
// process has begun to exit.
struct jobs_t {
    std::mutex lock;
    std::condition_variable changed;
    api_lease_t* lease = nullptr;
    int running = 0;
};
jobs_t& jobs = *new jobs_t;

using job_t = std::shared_ptr<eyetracker_job_t>;

// Under jobs.lock: true when the caller was the last holder.
bool let_go_of(api_lease_t* lease) { return --lease->holders == 0; }

void destroy_lease(api_lease_t* lease, qarel_error_t* result) {
    qarel_error_t destroyed = lease->api != nullptr ? qarel_api_destroy(lease->api) : QAREL_ERROR_NO_ERROR;
    if (result != nullptr) *result = destroyed;
    delete lease;
}

// A job thread's hold on the API context, let go as the thread's very last
// step: every use of the context, the destruction of a device given up
// included, comes before it, so the last holder never frees the context
// under another.
class job_hold {
public:
    explicit job_hold(api_lease_t* lease) : lease_(lease) {}
    ~job_hold() {
        bool last = false;
        {
            std::lock_guard hold(jobs.lock);
            last = let_go_of(lease_);
            --jobs.running;
        }
        if (last) destroy_lease(lease_, nullptr);
    }
    job_hold(const job_hold&) = delete;
    job_hold& operator=(const job_hold&) = delete;

private:
    api_lease_t* lease_;
};

struct job_start_t {
    job_t job;
    api_lease_t* lease;
};

bool abandoned(const eyetracker_job_t& job) {
    std::lock_guard hold(jobs.lock);
    return job.abandoned;
}

// Under jobs.lock: the job is given up. Its device is the caller's once the
// job has finished, to destroy after letting go of the lock; until then the
// job's thread destroys it as it finishes.
qarel_device_t* take_device(eyetracker_job_t& job) {
    job.abandoned = true;
    return job.finished ? std::exchange(job.device, nullptr) : nullptr;
}

void connect_device(eyetracker_job_t& job) {
    qarel_device_t* device = nullptr;
    qarel_error_t error = qarel_device_create(job.api, job.address.c_str(), QAREL_FIELD_OF_USE_ANALYTICAL, &device);
    if (error == QAREL_ERROR_CONNECTION_FAILED && !abandoned(job)) {
        sleep_ms(EYETRACKER_RETRY_DELAY_MS);
        // The first create's lines said what the peer did; the second's
        // would repeat them.
        client_library_quiet_scope quiet;
        error = qarel_device_create(job.api, job.address.c_str(), QAREL_FIELD_OF_USE_ANALYTICAL, &device);
    }
    if (error != QAREL_ERROR_NO_ERROR) device = nullptr;
    std::lock_guard hold(jobs.lock);
    job.error = error;
    job.device = device;
}

// The job's work, then the destruction of its device if the job was given
// up meanwhile.
void work(const job_t& job) {
    switch (job->kind) {
        case EYETRACKER_JOB_CONNECT:
            connect_device(*job);
            break;
        case EYETRACKER_JOB_REFRESH:
            // The record waits and touches neither the device nor what is
            // read until finished, or has given both up.
            eyetracker_read_device(job->device, job->first_read, job->quiet, &job->read);
            break;
        case EYETRACKER_JOB_DESTROY:
            break;  // given up from the start
    }
    qarel_device_t* unwanted = nullptr;
    {
        std::lock_guard lock(jobs.lock);
        job->finished = true;
        if (job->abandoned) unwanted = take_device(*job);
    }
    jobs.changed.notify_all();
    qarel_device_destroy(unwanted);
}

// On the job's thread, or on the record's as a last resort.
void run(const job_t& job) {
    if (job->hold_back) {
        client_library_quiet_scope quiet;
        work(job);
    } else {
        work(job);
    }
}

long job_thread(void* argument) {
    auto* start = static_cast<job_start_t*>(argument);
    job_hold hold(start->lease);
    job_t job = std::move(start->job);
    delete start;
    run(job);
    return 0;
}

// Under jobs.lock: the job on a thread of its own, or NULL when none starts.
job_t start_job(job_t job) {
    if (jobs.lease == nullptr) return nullptr;
    job->api = jobs.lease->api;
    auto* start = new (std::nothrow) job_start_t{job, jobs.lease};
    if (start == nullptr) return nullptr;
    qarel_threads_thread_t* thread = qarel_threads_create(job_thread, start);
    if (thread == nullptr) {
        delete start;
        return nullptr;
    }
    ++jobs.lease->holders;
    ++jobs.running;
    qarel_threads_release(thread);
    return job;
}

job_t start_connect(const std::string& address, bool hold_back) {
    auto job = std::make_shared<eyetracker_job_t>();
    job->kind = EYETRACKER_JOB_CONNECT;
    job->address = address;
    job->hold_back = hold_back;
    return start_job(job);
}

}  // namespace

void eyetracker_jobs_open(qarel_api_t* api) {
    std::lock_guard hold(jobs.lock);
    jobs.lease = new api_lease_t{api, 1};
}

void eyetracker_jobs_forget() { new (&jobs) jobs_t; }

qarel_error_t eyetracker_jobs_close() {
    api_lease_t* lease = nullptr;
    bool last = false;
    {
        std::lock_guard hold(jobs.lock);
        lease = jobs.lease;
        jobs.lease = nullptr;
        if (lease != nullptr) last = let_go_of(lease);
    }
    qarel_error_t result = QAREL_ERROR_NO_ERROR;
    if (last) destroy_lease(lease, &result);
    return result;
}

int eyetracker_jobs_running() {
    std::lock_guard hold(jobs.lock);
    return jobs.running;
}

void eyetracker_destroy_device(qarel_device_t* device) {
    if (device == nullptr) return;
    auto job = std::make_shared<eyetracker_job_t>();
    job->kind = EYETRACKER_JOB_DESTROY;
    job->device = device;
    job->abandoned = true;
    {
        std::lock_guard hold(jobs.lock);
        if (start_job(job) != nullptr) return;
    }
    qarel_device_destroy(device);
}

qarel_error_t eyetracker_connect(QarelProEyeTracker* tracker, const std::string& address) {
    bool hold_back = eyetracker_failure_told(tracker);
    std::unique_lock hold(jobs.lock);
    if (tracker->connect_closed) return QAREL_ERROR_CONNECTION_FAILED;
    job_t attempt = tracker->connect;
    qarel_device_t* unwanted = nullptr;
    if (attempt != nullptr && attempt->address != address) {
        // Begun for an address the record has since left.
        unwanted = take_device(*attempt);
        attempt = nullptr;
    }
    if (attempt == nullptr) {
        attempt = start_connect(address, hold_back);
        tracker->connect = attempt;
    }
    if (attempt != nullptr) {
        // A connect that outlived an earlier wait is waited for again, not begun anew.
        jobs.changed.wait_for(hold, std::chrono::milliseconds(EYETRACKER_CONNECT_DEADLINE_MS),
                              [&] { return attempt->finished || attempt->abandoned; });
    }
    qarel_error_t result = QAREL_ERROR_ALLOCATION_FAILED;
    if (attempt != nullptr) {
        if (attempt->abandoned) {
            result = QAREL_ERROR_CONNECTION_FAILED;
        } else if (!attempt->finished) {
            result = QAREL_ERROR_TIMED_OUT;
        } else {
            // The record's now, under the lock that a record going away
            // takes to interrupt its device.
            result = attempt->error;
            tracker->device = std::exchange(attempt->device, nullptr);
            tracker->connect = nullptr;
        }
    }
    hold.unlock();
    eyetracker_destroy_device(unwanted);
    return result;
}

qarel_device_t* eyetracker_take_device(QarelProEyeTracker* tracker) {
    std::lock_guard hold(jobs.lock);
    return std::exchange(tracker->device, nullptr);
}

qarel_error_t eyetracker_refresh(QarelProEyeTracker* tracker, eyetracker_refresh_t* refresh) {
    auto lent = std::make_shared<eyetracker_job_t>();
    lent->kind = EYETRACKER_JOB_REFRESH;
    lent->device = tracker->device;
    lent->first_read = tracker->check_read;
    lent->quiet = tracker->check_read_refused;
    lent->hold_back = eyetracker_failure_told(tracker);
    std::unique_lock hold(jobs.lock);
    job_t job = tracker->connect_closed ? nullptr : start_job(lent);
    if (job == nullptr && !tracker->connect_closed) {
        // No thread: asked here, without a deadline, as a last resort.
        hold.unlock();
        run(lent);
        *refresh = lent->read;
        return refresh->error;
    }
    if (job != nullptr) {
        jobs.changed.wait_for(hold, std::chrono::milliseconds(EYETRACKER_REFRESH_DEADLINE_MS),
                              [&] { return job->finished || tracker->connect_closed; });
        if (job->finished) {
            *refresh = job->read;
            return refresh->error;
        }
    }
    qarel_error_t result = tracker->connect_closed ? QAREL_ERROR_CONNECTION_FAILED : QAREL_ERROR_TIMED_OUT;
    hold.unlock();
    // The device may still be in a request: its pump stops first, and no
    // request of the record's goes to it any more.
    qarel_device_t* given_up = subscription_give_up_device(tracker);
    hold.lock();
    qarel_device_t* unwanted = job != nullptr ? take_device(*job) : given_up;
    hold.unlock();
    eyetracker_destroy_device(unwanted);
    return result;
}

void eyetracker_abandon_connect(QarelProEyeTracker* tracker) {
    qarel_device_t* unwanted = nullptr;
    {
        std::lock_guard hold(jobs.lock);
        // Whatever request the record's device waits in ends now, and every
        // later one at once: the record's task thread, which terminate
        // waits for, never waits out a service that stopped answering.
        if (!tracker->connect_closed && tracker->device != nullptr) qarel_device_interrupt(tracker->device);
        tracker->connect_closed = true;
        if (tracker->connect != nullptr) {
            unwanted = take_device(*tracker->connect);
            tracker->connect = nullptr;
        }
    }
    jobs.changed.notify_all();
    eyetracker_destroy_device(unwanted);
}

bool eyetracker_connect_closed(QarelProEyeTracker* tracker) {
    std::lock_guard hold(jobs.lock);
    return tracker->connect_closed;
}
