// What the SDK tests share: a logger that records every line, an SDK
// session, a fake device (the fake platform-runtime service on a unique name
// with a chosen serial number) and a listener that accepts and closes.
#pragma once

#include <atomic>
#include <chrono>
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
};

namespace log_recorder {
void logger(int64_t system_time_stamp, QarelProLogSource source, QarelProLogLevel level, const char* message);
std::vector<recorded_line> lines();
void clear();
size_t count(const std::string& part);
// Waits until count(part) >= n.
bool wait_for(const std::string& part, size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));
}  // namespace log_recorder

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
