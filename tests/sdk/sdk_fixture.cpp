// The SDK tests' logger, session, fake device and closing listener.
#include "sdk_fixture.h"

#include "eyetracker.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// These are the lines the SDK logs, in arrival order. The SDK may call the logger from its own
// threads, so every access holds recorder_lock.
std::mutex recorder_lock;
std::vector<recorded_line> recorded;

}  // namespace

namespace log_recorder {

void logger(int64_t system_time_stamp, QarelProLogSource source, QarelProLogLevel level, const char* message) {
    std::lock_guard<std::mutex> hold(recorder_lock);
    recorded.push_back({source, level, message, system_time_stamp});
}

// Returns a copy taken under the lock, so callers can scan it while new lines keep arriving.
std::vector<recorded_line> lines() {
    std::lock_guard<std::mutex> hold(recorder_lock);
    return recorded;
}

void clear() {
    std::lock_guard<std::mutex> hold(recorder_lock);
    recorded.clear();
}

// Each line counts once, however often part occurs in it.
size_t count(const std::string& part) {
    size_t n = 0;
    for (const recorded_line& line : lines()) n += line.text.find(part) != std::string::npos;
    return n;
}

bool wait_for(const std::string& part, size_t n, std::chrono::milliseconds limit) {
    return wait_until([&] { return count(part) >= n; }, limit);
}

}  // namespace log_recorder

// Polls every 5 ms. It returns false only after the limit has passed with the condition still
// false at the latest check.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

watchdog::watchdog(std::chrono::seconds limit, std::string what) {
    thread_ = std::thread([this, limit, what = std::move(what)] {
        std::unique_lock hold(lock_);
        // The predicate covers spurious wake-ups and a destructor that ran before the wait began;
        // only a full limit without done_ reaches abort.
        if (released_.wait_for(hold, limit, [this] { return done_; })) return;
        std::fprintf(stderr, "watchdog: %s did not end within %lld s\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::abort();
    });
}

watchdog::~watchdog() {
    {
        std::lock_guard hold(lock_);
        done_ = true;
    }
    released_.notify_all();
    thread_.join();
}

// down carries bytes from this process to the child, and up carries the child's one-byte answer
// back. If either pipe fails, child_ stays -1 and run() reports false.
other_process::other_process(std::function<bool()> work, std::function<void()> undo) {
    int down[2];
    int up[2];
    if (pipe(down) != 0) return;
    if (pipe(up) != 0) {
        close(down[0]);
        close(down[1]);
        return;
    }
    child_ = fork();
    if (child_ == 0) {
        close(down[1]);
        close(up[0]);
        char byte = 0;
        // The child blocks until run() writes a byte, and work() runs only if one came. After
        // answering, it reads until EOF, which closing to_child_ causes, so what work() made lasts
        // until then.
        bool asked = read(down[0], &byte, 1) == 1;
        char done = asked && work() ? 1 : 0;
        if (write(up[1], &done, 1) == 1) {
            while (read(down[0], &byte, 1) > 0) {
            }
        }
        undo();
        _exit(done == 1 ? 0 : 1);
    }
    close(down[0]);
    close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
}

// Closing to_child_ ends the child's wait, and waitpid reaps it after undo() has run.
other_process::~other_process() {
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
}

// Blocks until the child answers; the result is true only for a reply byte of 1.
bool other_process::run() {
    char byte = 1;
    if (child_ <= 0 || write(to_child_, &byte, 1) != 1) return false;
    return read(from_child_, &byte, 1) == 1 && byte == 1;
}

sdk_session::sdk_session() {
    // Cleared first, so lines from an earlier test's session are not counted.
    log_recorder::clear();
    initialized = qarel_pro_initialize();
    qarel_pro_logging_subscribe(log_recorder::logger);
}

sdk_session::~sdk_session() {
    // Terminating before unsubscribing records the lines logged during shutdown.
    qarel_pro_terminate();
    qarel_pro_logging_unsubscribe();
}

fake_device::fake_device(const char* tag, std::string serial_number)
    : name(fake_prp_unique_name(tag)), serial(std::move(serial_number)) {}

bool fake_device::start() {
    service = std::make_unique<fake_prp_service>(fake_prp_service_options{url()});
    prp_command_device_connect_response_t connected{};
    std::strcpy(connected.build_version, "fake runtime 1.2");
    // The serial is cut to fit text_1, and the zero-filled struct leaves a terminator after it.
    std::strncpy(connected.device_info.text_1, serial.c_str(), sizeof connected.device_info.text_1 - 1);
    std::strcpy(connected.device_info.text_2, "Fake Model");
    std::strcpy(connected.device_info.text_4, "9.8.7");
    connected.property_get[connected.property_get_count++] = PRP_PROPERTY_ENUM_DEVICE_NAME;
    connected.streams[connected.stream_count++] = PRP_STREAM_ENUM_ADVANCED_GAZE;
    service->set_connect_response(connected);
    prp_property_union_t value{};
    std::strcpy(value.device_name.value, "fake tracker");
    service->set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, value);
    return service->start();
}

void fake_device::stop() { service.reset(); }

size_t fake_device::name_reads() {
    // Counts only device-name reads on channel 0, and returns none while there is no service.
    if (!service) return 0;
    size_t n = 0;
    for (const fake_prp_request& r : service->requests()) {
        n += r.channel == 0 && r.operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST &&
             r.selector == PRP_PROPERTY_ENUM_DEVICE_NAME;
    }
    return n;
}

bool fake_device::wait_for_name_reads(size_t n) {
    return wait_until([&] { return name_reads() >= n; });
}

closing_listener::closing_listener(const char* tag) : name(fake_prp_unique_name(tag)) {
    socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_name = "QARELPRP-" + name;
    // The zero first byte of sun_path puts the name in the abstract namespace, and the length
    // counts no terminator. For a 3-character name, "QARELPRP-" plus the name is 12 bytes.
    std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
    socklen_t length = static_cast<socklen_t>(sizeof address.sun_family + 1 + socket_name.size());
    if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(socket_fd, 16) != 0) {
        close(socket_fd);
        socket_fd = -1;
        return;
    }
    thread = std::thread([this] {
        while (running) {
            pollfd p{socket_fd, POLLIN, 0};
            // The 20 ms timeout lets the loop notice running turn false, so the destructor's join
            // does not wait on an idle socket.
            if (poll(&p, 1, 20) <= 0) continue;
            int client = accept(socket_fd, nullptr, nullptr);
            if (client >= 0) {
                // Other processes' discovery probes every local listener on
                // the machine: only this process's connections count.
                ucred peer{};
                socklen_t size = sizeof peer;
                if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == getpid()) {
                    accepted++;
                }
                close(client);
            }
        }
    });
}

closing_listener::~closing_listener() {
    running = false;
    if (thread.joinable()) thread.join();
    if (socket_fd >= 0) close(socket_fd);
}

void notification_sink::callback(QarelProNotification* notification, void* key) {
    auto* sink = static_cast<notification_sink*>(key);
    std::lock_guard<std::mutex> hold(sink->lock);
    sink->types.push_back(notification->notification_type);
}

std::vector<int> notification_sink::seen() {
    std::lock_guard<std::mutex> hold(lock);
    return types;
}

bool device_released(QarelProEyeTracker* tracker) {
    // Runs on the tracker's task thread, so device is read there; OK means no device is held.
    auto ask = [](void* data) {
        return static_cast<QarelProEyeTracker*>(data)->device == nullptr ? QAREL_PRO_STATUS_OK
                                                                         : QAREL_PRO_STATUS_FATAL_ERROR;
    };
    return eyetracker_call_no_context(tracker, ask, tracker, 1) == QAREL_PRO_STATUS_OK;
}
