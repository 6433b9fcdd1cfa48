// What a device's length words cost the tracker client: resident memory
// around one 20 MB camera-image row (later requests, then a reconnect) over
// the connected tracker's own figure, and the time from a length word the
// link cannot deliver to the first connection failure, beside an ordinary
// request's time. The image comes from a device in a child process, so that
// its own buffers stay out of this process's figures.
//
//   cmake --build build --target bench_tracker_payload_memory && build/bench/bench_tracker_payload_memory
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fake_qtp_device.h"
#include "tracker.h"
#include "transport.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Size of the single blob in the image row, also printed in the report.
constexpr size_t kImageBytes = 20'000'000;
const logging_setup kQuiet{nullptr, nullptr, "bench", nullptr};

// Takes the second field of /proc/self/statm (resident pages) times the page size, in units of 1e6
// bytes. An unreadable or unparsable file yields 0.
double resident_mb() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double ms_since(clock_type::time_point since) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - since).count();
}

struct image_count {
    std::atomic<int> rows{0};
};

tracker_config_t config_for(const std::string& url, image_count* images) {
    tracker_config_t config{};
    // Copies at most size - 1 bytes. The zero-initialised config keeps the last byte zero, so even
    // a truncated URL ends in a terminator.
    std::strncpy(config.url, url.c_str(), sizeof config.url - 1);
    config.user_data = images;
    // Counts each delivered image row and returns 1.
    config.image_callback = [](void* user, const tracker_image_t*, const void*) {
        ++static_cast<image_count*>(user)->rows;
        return 1;
    };
    return config;
}

// Pump steps until the predicate holds or the limit passes; the last result.
template <typename Done>
tracker_error_t pump_until(tracker_t* tracker, Done done, std::chrono::milliseconds limit) {
    // Each step waits on the client's wait object when the transports can be acquired, then
    // processes data. It stops at the predicate, the deadline, or the first error, and returns
    // NO_ERROR unless an error stopped it.
    auto until = clock_type::now() + limit;
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    while (!done() && clock_type::now() < until) {
        tracker_transports_t transports{};
        if (tracker_acquire_transports(tracker, &transports) == TRACKER_ERROR_NO_ERROR) {
            transport_wait_object_t* link[] = {transports.client_wait};
            transport_wait(link, 1, 20'000, nullptr);
            tracker_release_transports(tracker);
        }
        result = tracker_process_data(tracker);
        if (result != TRACKER_ERROR_NO_ERROR) break;
    }
    return result;
}

void resident_memory_around_an_image_row() {
    const std::string name = fake_qtp_unique_name("memory");
    // The child runs the device, so its copy of the 20 MB image stays out of this process's statm
    // figures.
    const pid_t child = fork();
    if (child == 0) {
        // Its client is its parent.
        fake_qtp_device device({name, false, 0x10008, false, true});
        device.set_stream_rows(FAKE_QTP_STREAM_IMAGE, [](uint64_t, int64_t stamp) {
            fake_qtp_fields row;
            // One row: column 1 holds the stamp, and column 5 holds kImageBytes bytes of 0x5A.
            row.row(2).column(1).s64(stamp).column(5).blob(fake_bytes(kImageBytes, 0x5A));
            return fake_qtp_packet(FAKE_QTP_KIND_STREAM, 0, FAKE_QTP_STREAM_IMAGE, row.bytes);
        });
        if (!device.start()) _exit(1);
        // One row, once subscribed.
        while (!device.wait_for_stream(FAKE_QTP_STREAM_IMAGE, true)) {
        }
        device.send_stream_burst(FAKE_QTP_STREAM_IMAGE, 1);
        // The child idles until the parent kills it at the end.
        for (;;) pause();
    }

    image_count images;
    tracker_config_t config = config_for("qarel-qtp://" + name, &images);
    alignas(8) static unsigned char memory[TRACKER_MEMORY_SIZE];
    tracker_t* tracker = nullptr;
    // Up to 500 tries, 10 ms apart, because the child may not be listening yet.
    for (int i = 0; i < 500 && tracker == nullptr; ++i) {
        if (tracker_create(&tracker, &config, nullptr, kQuiet, memory, sizeof memory, nullptr, nullptr) !=
            TRACKER_ERROR_NO_ERROR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (tracker == nullptr) {
        std::printf("no device\n");
    } else {
        tracker_device_info_t info{};
        tracker_get_device_info(tracker, &info);
        // Baseline taken after connecting and one device-info request, before any image arrives.
        const double connected = resident_mb();
        tracker_image_start(tracker);
        pump_until(tracker, [&] { return images.rows >= 1; }, std::chrono::seconds(10));
        tracker_image_stop(tracker);
        const double after_row = resident_mb();
        // Ten further requests show whether memory taken for the row is kept.
        for (int i = 0; i < 10; ++i) tracker_get_device_info(tracker, &info);
        const double after_requests = resident_mb();
        tracker_reconnect(tracker, nullptr, nullptr);
        const double after_reconnect = resident_mb();
        std::printf("resident MB: connected %.1f (the baseline); after one %zu-byte image row %+.1f, "
                    "after 10 requests %+.1f, after a reconnect %+.1f (rows delivered: %d)\n",
                    connected, kImageBytes, after_row - connected, after_requests - connected,
                    after_reconnect - connected, images.rows.load());
        tracker_destroy(tracker);
    }
    // Runs whether or not a tracker was created; waitpid reaps the killed child.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

void time_to_a_connection_failure() {
    fake_qtp_device device({fake_qtp_unique_name("length"), false, 0x10008});
    if (!device.start()) return;
    image_count images;
    tracker_config_t config = config_for(device.url(), &images);
    alignas(8) static unsigned char memory[TRACKER_MEMORY_SIZE];
    tracker_t* tracker = nullptr;
    if (tracker_create(&tracker, &config, nullptr, kQuiet, memory, sizeof memory, nullptr, nullptr) !=
        TRACKER_ERROR_NO_ERROR)
        return;
    tracker_device_info_t info{};
    auto start = clock_type::now();
    tracker_error_t plain = tracker_get_device_info(tracker, &info);
    std::printf("an ordinary request (the baseline): %d after %.2f ms\n", plain, ms_since(start));

    // A reply header for unit information whose length word is followed by only 100 bytes, so the
    // declared length is never delivered.
    auto header = [](uint32_t length) {
        fake_qtp_fields h;
        h.be('R', 4).be(0, 4).be(0, 4).be(FAKE_QTP_OP_UNIT_INFORMATION, 4).be(0, 4).be(length, 4);
        return h.raw(fake_bytes(100, 0xEE)).bytes;
    };
    const struct {
        const char* name;
        uint32_t length;
    } words[] = {{"0x7FFFFFF0 (above the parser's maximum)", 0x7FFFFFF0},
                 {"0x3FFFFFF0 (accepted, then starved)", 0x3FFFFFF0}};
    for (const auto& word : words) {
        fake_qtp_script script;
        script.before = {header(word.length)};
        script.times = 1;
        // One scripted reply per length word, taken by the first request below.
        device.set_script(FAKE_QTP_OP_UNIT_INFORMATION, script);
        start = clock_type::now();
        tracker_error_t first = tracker_get_device_info(tracker, &info);
        double first_ms = ms_since(start);
        start = clock_type::now();
        // Times the request after the scripted one, showing how the tracker behaves after the bad
        // header.
        tracker_error_t second = tracker_get_device_info(tracker, &info);
        std::printf("request answered behind length word %s: %d after %.0f ms; the next request: %d after %.0f ms\n",
                    word.name, first, first_ms, second, ms_since(start));
        // Reconnects so the next length word starts on a fresh link.
        tracker_reconnect(tracker, nullptr, nullptr);
    }

    fake_qtp_fields oversized;
    // An unrequested gaze stream packet with an oversized length word, followed by only 100 bytes.
    oversized.be('S', 4).be(0, 4).be(0, 4).be(FAKE_QTP_STREAM_GAZE, 4).be(0, 4).be(0x7FFFFFF0, 4);
    start = clock_type::now();
    device.send(oversized.raw(fake_bytes(100, 0xEE)).bytes);
    // The predicate never holds, so this ends on the first error or after 5 seconds. The printed
    // result shows which happened.
    tracker_error_t pumped = pump_until(tracker, [] { return false; }, std::chrono::seconds(5));
    std::printf("pump behind length word 0x7FFFFFF0: %d after %.0f ms (gives up after 5000 ms)\n", pumped,
                ms_since(start));
    tracker_destroy(tracker);
    device.stop();
}

}  // namespace

int main() {
    // Forked before this process starts any thread.
    resident_memory_around_an_image_row();
    time_to_a_connection_failure();
    return 0;
}
