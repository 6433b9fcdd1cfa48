// The stream pump: one thread per subscribed tracker that waits for and
// processes the client library's callbacks, so every data sink and user data
// callback of that tracker runs on it.
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "eyetracker.h"
#include "qarel_pro_internal.h"
#include "stream.h"

namespace {

struct thread_parameters_t {
    QarelProEyeTracker* tracker;
    qarel_device_t* device;
    qarel_threads_cond_t* stop;
    qarel_threads_thread_t* thread;
    int last_status;
    uint64_t asked;  // fresh connection attempts asked for before the pump began
    // Processing steps begun and ended (see stream_pump_steps).
    std::atomic<uint64_t> begun{0};
    std::atomic<uint64_t> ended{0};
};

std::mutex pumps_mutex;
std::vector<thread_parameters_t*>* thread_parameters = nullptr;

void if_new_error_report(thread_parameters_t* parameters, QarelProStatus status, const char* message) {
    QarelProEyeTracker* tracker = parameters->tracker;
    // Lost: the next connection check destroys the device and reconnects.
    // A lookup that asked for a fresh attempt since is answered by it.
    if (status == QAREL_PRO_STATUS_OL_CONNECTION_FAILED) eyetracker_set_failure(tracker, status, parameters->asked);
    if (status != parameters->last_status && status != QAREL_PRO_STATUS_OK) {
        char address[QAREL_PRO_PROPERTY_SIZE];
        char serial[QAREL_PRO_PROPERTY_SIZE];
        eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, address);
        eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER, serial);
        log_message(QAREL_PRO_LOG_LEVEL_ERROR, "Error in stream pump for eye tracker %s (%s) Error: %s Message: %s",
                    address, serial, convert_status_to_string(status), message);
        report_stream_error(tracker, status, QAREL_PRO_STREAM_ERROR_SOURCE_STREAM_PUMP, message);
    }
    parameters->last_status = status;
}

long stream_pump(void* argument) {
    auto* parameters = static_cast<thread_parameters_t*>(argument);
    while (!qarel_threads_cond_is_signaled(parameters->stop)) {
        qarel_wait_for_callbacks(1, &parameters->device);
        QarelProStatus status = QAREL_PRO_STATUS_OK;
        ++parameters->begun;
        {
            // The client library holds the device's callback mutex throughout.
            callback_thread_scope marked;
            status = convert_ol_error_code(qarel_device_process_callbacks(parameters->device));
        }
        if_new_error_report(parameters, status, "Stream pump failed to process callbacks.");
        ++parameters->ended;
    }
    return 0;
}

// Under pumps_mutex: takes the tracker's parameters out of the list.
thread_parameters_t* take(const QarelProEyeTracker* tracker) {
    if (thread_parameters == nullptr) return nullptr;
    for (auto it = thread_parameters->begin(); it != thread_parameters->end(); ++it) {
        if ((*it)->tracker == tracker) {
            thread_parameters_t* found = *it;
            thread_parameters->erase(it);
            return found;
        }
    }
    return nullptr;
}

void stop_and_free(thread_parameters_t* parameters) {
    qarel_threads_cond_signal(parameters->stop);
    qarel_threads_join(parameters->thread);
    qarel_threads_release(parameters->thread);
    qarel_threads_cond_destroy(parameters->stop);
    delete parameters;
}

}  // namespace

QarelProStatus stream_pump_start(QarelProEyeTracker* tracker, qarel_device_t* device) {
    if (tracker == nullptr || device == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    stream_pump_stop(tracker);
    auto* parameters = new (std::nothrow) thread_parameters_t{tracker, device, nullptr, nullptr, QAREL_PRO_STATUS_OK,
                                                                  eyetracker_attempts_asked(tracker)};
    if (parameters == nullptr) return QAREL_PRO_STATUS_FATAL_ERROR;
    parameters->stop = qarel_threads_cond_create();
    if (parameters->stop == nullptr) {
        delete parameters;
        return QAREL_PRO_STATUS_FATAL_ERROR;
    }
    {
        std::lock_guard lock(pumps_mutex);
        if (thread_parameters == nullptr) {
            qarel_threads_cond_destroy(parameters->stop);
            delete parameters;
            return QAREL_PRO_STATUS_FATAL_ERROR;
        }
        // Listed before the thread runs, so a stop finds it whatever the thread does.
        parameters->thread = qarel_threads_create(stream_pump, parameters);
        if (parameters->thread == nullptr) {
            qarel_threads_cond_destroy(parameters->stop);
            delete parameters;
            return QAREL_PRO_STATUS_FATAL_ERROR;
        }
        thread_parameters->push_back(parameters);
    }
    return QAREL_PRO_STATUS_OK;
}

QarelProStatus stream_pump_stop(QarelProEyeTracker* tracker) {
    if (tracker == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    thread_parameters_t* parameters;
    {
        std::lock_guard lock(pumps_mutex);
        parameters = take(tracker);
    }
    // Joined outside the list lock: the pump may be inside a subscriber that
    // waits on something that starts or stops another tracker's pump.
    if (parameters != nullptr) stop_and_free(parameters);
    return QAREL_PRO_STATUS_OK;
}

bool stream_pump_steps(QarelProEyeTracker* tracker, uint64_t* begun, uint64_t* ended) {
    std::lock_guard lock(pumps_mutex);
    if (thread_parameters == nullptr) return false;
    for (const thread_parameters_t* parameters : *thread_parameters) {
        if (parameters->tracker != tracker) continue;
        // Ended first: a step counted ended has been counted begun.
        *ended = parameters->ended.load();
        *begun = parameters->begun.load();
        return true;
    }
    return false;
}

void stream_pump_initialize() {
    std::lock_guard lock(pumps_mutex);
    if (thread_parameters == nullptr) thread_parameters = new std::vector<thread_parameters_t*>();
}

void stream_pump_forget() {
    new (&pumps_mutex) std::mutex;
    thread_parameters = nullptr;
}

void stream_pump_terminate() {
    std::vector<thread_parameters_t*>* running;
    {
        std::lock_guard lock(pumps_mutex);
        running = thread_parameters;
        thread_parameters = nullptr;
    }
    if (running == nullptr) return;
    for (thread_parameters_t* parameters : *running) stop_and_free(parameters);
    delete running;
}
