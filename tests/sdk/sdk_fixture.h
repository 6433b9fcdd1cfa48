// What the SDK tests share: a logger that records every line, an SDK
// session, a fake device (the fake platform-runtime service on a unique name
// with a chosen serial number) and a listener that accepts and closes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_prp_service.h"
#include "qarel.h"
#include "qarel_pro.h"

struct recorded_line {
    QarelProLogSource source;
    QarelProLogLevel level;
    std::string text;
    int64_t system_time_stamp;  // when the line was said, not when it arrived
};

namespace log_recorder {
void logger(int64_t system_time_stamp, QarelProLogSource source, QarelProLogLevel level, const char* message);
std::vector<recorded_line> lines();
void clear();
size_t count(const std::string& part);
// Waits until count(part) >= n.
bool wait_for(const std::string& part, size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));
}  // namespace log_recorder

// Terminates the SDK when it goes out of scope. Declared after the recorders
// a test hands to the SDK, it ends every delivery before they go, however the
// test leaves (a failed ASSERT returns at once).
struct terminate_at_exit {
    terminate_at_exit() = default;
    terminate_at_exit(const terminate_at_exit&) = delete;
    terminate_at_exit& operator=(const terminate_at_exit&) = delete;
    ~terminate_at_exit() { qarel_pro_terminate(); }
};

// Initialised with the recording logger; terminated at the end.
struct sdk_session {
    QarelProStatus initialized;
    sdk_session();
    ~sdk_session();
};

struct fake_device {
    std::string name;
    std::string serial;
    std::unique_ptr<fake_prp_service> service;

    fake_device(const char* tag, std::string serial_number);
    std::string url() const { return "qarel-prp://" + name; }
    bool start();
    void stop();  // the device goes away as if killed
    // Name reads the device has answered so far; each connection check makes one.
    size_t name_reads();
    bool wait_for_name_reads(size_t n);
};

// Accepts on the platform-runtime socket of a name and closes at once.
struct closing_listener {
    std::string name;
    std::atomic<int> accepted{0};
    std::atomic<bool> running{true};
    int socket_fd = -1;
    std::thread thread;

    explicit closing_listener(const char* tag);
    ~closing_listener();
    std::string url() const { return "qarel-prp://" + name; }
};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Ends the process with a message unless destroyed within the limit: a test
// whose regression would wait for ever fails instead of hanging.
class watchdog {
public:
    watchdog(std::chrono::seconds limit, std::string what);
    ~watchdog();
    watchdog(const watchdog&) = delete;
    watchdog& operator=(const watchdog&) = delete;

private:
    std::mutex lock_;
    std::condition_variable released_;
    bool done_ = false;
    std::thread thread_;
};

// Work done in a process of its own: forked at construction (so make it
// before this process starts a thread), the process runs work() when asked,
// holds what it made until this object goes, then runs undo() and ends.
class other_process {
public:
    other_process(std::function<bool()> work, std::function<void()> undo);
    ~other_process();
    other_process(const other_process&) = delete;
    other_process& operator=(const other_process&) = delete;
    // True once work() has succeeded in the other process.
    bool run();

private:
    int to_child_ = -1;
    int from_child_ = -1;
    pid_t child_ = -1;
};

// SDK notification types in the order they arrived.
struct notification_sink {
    std::mutex lock;
    std::vector<int> types;
    static void callback(QarelProNotification* notification, void* key);
    std::vector<int> seen();
};

// Counts gaze points a client-library callback receives.
struct gaze_counter {
    std::atomic<int> points{0};
    static void on(const qarel_gaze_point_t*, void* self) { ++static_cast<gaze_counter*>(self)->points; }
};

// Whether the tracker holds no device, asked on its task thread.
bool device_released(QarelProEyeTracker* tracker);
