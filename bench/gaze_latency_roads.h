// The roads a gaze row of the fake legacy device takes to a reader, measured
// alike: a raw socket reader and the bare tracker client on the device's own
// socket (the baselines), and a client-library device on any URL. Each runs
// on a thread of its own; its rows' send-to-arrival latency, the rows lost
// (read off the sequence number the rows carry as left pupil diameter) and
// the reading thread's CPU time per row are taken over a fixed window, and a
// step-up of the device's rate gives the highest rate each road takes
// without loss.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_qtp_device.h"
#include "prp_test_service_process.h"
#include "qarel.h"
#include "tracker.h"
#include "tracker_pump_thread.h"
#include "transport.h"

namespace gaze_roads {

// The rates of the step-up, rows a second.
constexpr int kRates[] = {1200, 2400, 6000, 12000, 24000};

inline int64_t monotonic_us() { return fake_qtp_monotonic_us(); }

inline double thread_cpu_seconds(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) return 0;
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What arrives at one road's reader.
struct measure {
    // Set by the reader when its link fails: its counts then say nothing of
    // the road.
    std::atomic<bool> link_lost{false};
    std::mutex lock;
    bool recording = false;
    std::vector<int64_t> latencies;
    int64_t last_sequence = -1;
    uint64_t lost = 0;

    void row(int64_t sent_us, int64_t sequence) {
        const int64_t now = monotonic_us();
        const auto modulus = static_cast<int64_t>(FAKE_QTP_SEQUENCE_MODULUS);
        std::lock_guard<std::mutex> hold(lock);
        if (recording) {
            latencies.push_back(now - sent_us);
            if (last_sequence >= 0) lost += static_cast<uint64_t>((sequence - last_sequence - 1 + modulus) % modulus);
        }
        last_sequence = sequence;
    }
    void record(bool on) {
        std::lock_guard<std::mutex> hold(lock);
        recording = on;
        if (on) last_sequence = -1;
    }
};

// One reader of the device's gaze rows on a thread of its own.
class road {
public:
    virtual ~road() = default;
    virtual const char* name() const = 0;
    // False when the reader could not reach url.
    virtual bool start(const std::string& url, measure* m) = 0;
    virtual pthread_t reader() = 0;
    virtual void stop() = 0;
};

// Where the stamp and the sequence number lie in every monotonic gaze row.
// The stamp is where two rows of one seed and different stamps differ. The
// sequence number is found by its value, in two rows of different numbers:
// the gaze columns before it follow the clock, so two rows made even a
// microsecond apart differ there as well.
struct row_layout {
    size_t stamp_at = 0;
    size_t sequence_at = 0;
    size_t size = 0;
    bool found = false;

    row_layout() {
        const fake_bytes a = fake_qtp_gaze_row(0, 0);
        const fake_bytes b = fake_qtp_gaze_row(-1, 0);
        while (a[stamp_at] == b[stamp_at]) ++stamp_at;
        size = a.size();
        constexpr uint64_t first = 0x1357;
        constexpr uint64_t second = 0x2468;
        const fake_bytes one = fake_qtp_monotonic_gaze_row(first);
        const fake_bytes other = fake_qtp_monotonic_gaze_row(second);
        for (sequence_at = stamp_at + 8; sequence_at + 4 <= one.size(); ++sequence_at) {
            if (be(&one[sequence_at], 4) == first << 16 && be(&other[sequence_at], 4) == second << 16) {
                found = one.size() == size;
                return;
            }
        }
    }
    static uint64_t be(const uint8_t* at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | at[i];
        return v;
    }
};

// The device's socket read by a bare transport client: the packets are cut
// out of the byte stream and the two fields read where they lie.
class raw_reader : public road {
public:
    const char* name() const override { return "raw socket reader"; }
    bool start(const std::string& url, measure* m) override {
        m_ = m;
        if (!layout_.found) {
            std::fprintf(stderr, "the sequence number's place in a gaze row was not found\n");
            return false;
        }
        if (transport_client_create(&client_, url.c_str(), TRANSPORT_MODE_DEVICE_MAIN, 1'000'000, nullptr, nullptr,
                                    nullptr, nullptr, memory_, sizeof memory_,
                                    logging_setup{nullptr, nullptr, "bench", nullptr}) != TRANSPORT_ERROR_NO_ERROR) {
            return false;
        }
        const fake_bytes subscribe =
            fake_qtp_packet('Q', 1, FAKE_QTP_OP_STREAM_SUBSCRIBE, fake_qtp_fields{}.u32(FAKE_QTP_STREAM_GAZE).bytes);
        if (transport_client_send(client_, subscribe.data(), subscribe.size(), 1'000'000) != TRANSPORT_ERROR_NO_ERROR) {
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    pthread_t reader() override { return thread_.native_handle(); }
    void stop() override {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (client_ != nullptr) {
            const fake_bytes unsubscribe =
                fake_qtp_packet('Q', 2, FAKE_QTP_OP_STREAM_UNSUBSCRIBE, fake_qtp_fields{}.u32(FAKE_QTP_STREAM_GAZE).bytes);
            transport_client_send(client_, unsubscribe.data(), unsubscribe.size(), 1'000'000);
            transport_client_destroy(client_);
            client_ = nullptr;
        }
    }
    ~raw_reader() override { stop(); }

private:
    static constexpr size_t kHeader = 24;

    void run() {
        transport_wait_object_t* wait = transport_client_get_wait_object(client_);
        while (!stopping_) {
            if (transport_wait(&wait, 1, 100'000, nullptr) != TRANSPORT_ERROR_NO_ERROR) continue;
            const transport_error_t received = transport_client_receive(
                client_,
                [](const void* data, size_t size, void* self) {
                    static_cast<raw_reader*>(self)->take(static_cast<const uint8_t*>(data), size);
                    return true;
                },
                this);
            // A closed socket stays readable: the reader stops.
            if (received == TRANSPORT_ERROR_CONNECTION_FAILED) {
                m_->link_lost = true;
                return;
            }
        }
    }
    void take(const uint8_t* data, size_t size) {
        bytes_.insert(bytes_.end(), data, data + size);
        size_t at = 0;
        while (bytes_.size() - at >= kHeader) {
            const uint8_t* packet = bytes_.data() + at;
            const size_t whole = kHeader + row_layout::be(packet + 20, 4);
            if (bytes_.size() - at < whole) break;
            if (row_layout::be(packet, 4) == FAKE_QTP_KIND_STREAM && row_layout::be(packet + 12, 4) == FAKE_QTP_STREAM_GAZE &&
                whole == layout_.size) {
                m_->row(static_cast<int64_t>(row_layout::be(packet + layout_.stamp_at, 8)),
                        static_cast<int64_t>(row_layout::be(packet + layout_.sequence_at, 4) >> 16));
            }
            at += whole;
        }
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    alignas(16) unsigned char memory_[TRANSPORT_CLIENT_MIN_SIZE + 1024];
    transport_client_t* client_ = nullptr;
    measure* m_ = nullptr;
    row_layout layout_;
    std::vector<uint8_t> bytes_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The bare tracker client of the platform module, pumped as the layers
// above pump it.
class bare_tracker : public road {
public:
    const char* name() const override { return "bare tracker client"; }
    bool start(const std::string& url, measure* m) override {
        m_ = m;
        tracker_config_t config{};
        std::strncpy(config.url, url.c_str(), sizeof config.url - 1);
        config.user_data = this;
        config.gaze_callback = [](void* self, const tracker_gaze_data_t* row) {
            static_cast<bare_tracker*>(self)->m_->row(row->timestamp_us, static_cast<int64_t>(row->eye[0].value));
            return 1;
        };
        if (tracker_create(&tracker_, &config, nullptr, logging_setup{nullptr, nullptr, "bench", nullptr},
                           memory_.data(), memory_.size() * 8, nullptr, nullptr) != TRACKER_ERROR_NO_ERROR) {
            tracker_ = nullptr;
            return false;
        }
        pump_ = std::make_unique<tracker_pump_thread>(tracker_, &m->link_lost);
        return tracker_gaze_start(tracker_) == TRACKER_ERROR_NO_ERROR;
    }
    pthread_t reader() override { return pump_->thread.native_handle(); }
    void stop() override {
        if (tracker_ == nullptr) return;
        tracker_gaze_stop(tracker_);
        pump_.reset();
        tracker_destroy(tracker_);
        tracker_ = nullptr;
    }
    ~bare_tracker() override { stop(); }

private:
    std::vector<uint64_t> memory_ = std::vector<uint64_t>(TRACKER_MEMORY_SIZE / 8 + 1);
    tracker_t* tracker_ = nullptr;
    std::unique_ptr<tracker_pump_thread> pump_;
    measure* m_ = nullptr;
};

// A client-library device on url, its gaze data pumped as a user pumps it.
class client_device : public road {
public:
    explicit client_device(const char* name) : name_(name) {}
    const char* name() const override { return name_; }
    bool start(const std::string& url, measure* m) override {
        if (qarel_api_create(&api_, nullptr, nullptr) != QAREL_ERROR_NO_ERROR ||
            qarel_device_create(api_, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device_) != QAREL_ERROR_NO_ERROR ||
            qarel_gaze_data_subscribe(
                device_,
                [](const qarel_gaze_data_t* gaze, void* user) {
                    static_cast<measure*>(user)->row(gaze->device_time_stamp,
                                                     static_cast<int64_t>(gaze->left.pupil_diameter.value));
                },
                m) != QAREL_ERROR_NO_ERROR) {
            return false;
        }
        pump_ = std::thread([this, m] {
            while (!stopping_) {
                qarel_wait_for_callbacks(1, &device_);
                const qarel_error_t processed = qarel_device_process_callbacks(device_);
                if (processed == QAREL_ERROR_CONNECTION_FAILED || processed == QAREL_ERROR_CONNECTION_FAILED_DRIVER) {
                    m->link_lost = true;
                }
            }
        });
        return true;
    }
    pthread_t reader() override { return pump_.native_handle(); }
    void stop() override {
        stopping_ = true;
        if (pump_.joinable()) pump_.join();
        if (device_ != nullptr) {
            qarel_gaze_data_unsubscribe(device_);
            qarel_device_destroy(device_);
            device_ = nullptr;
        }
        if (api_ != nullptr) qarel_api_destroy(api_);
        api_ = nullptr;
    }
    ~client_device() override { stop(); }

private:
    const char* name_;
    qarel_api_t* api_ = nullptr;
    qarel_device_t* device_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread pump_;
};

struct result {
    std::string road;
    int rate = 0;
    bool reached = false;
    bool link_lost = false;  // before the window ended
    uint64_t received = 0;
    uint64_t lost = 0;
    int64_t median_us = 0;
    int64_t p99_us = 0;
    int64_t max_us = 0;
    double cpu_us_per_row = 0;
};

// One road on url for seconds after half a second of warm-up.
inline result run(road& r, const std::string& url, int rate, double seconds) {
    result out;
    out.road = r.name();
    out.rate = rate;
    measure m;
    if (!r.start(url, &m)) {
        r.stop();
        return out;
    }
    out.reached = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    m.record(true);
    const double cpu_before = thread_cpu_seconds(r.reader());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu_after = thread_cpu_seconds(r.reader());
    m.record(false);
    out.link_lost = m.link_lost;
    r.stop();
    std::vector<int64_t>& l = m.latencies;
    out.received = l.size();
    out.lost = m.lost;
    if (!l.empty()) {
        std::sort(l.begin(), l.end());
        out.median_us = l[l.size() / 2];
        out.p99_us = l[l.size() * 99 / 100];
        out.max_us = l.back();
        out.cpu_us_per_row = (cpu_after - cpu_before) * 1e6 / static_cast<double>(l.size());
    }
    return out;
}

inline void print_header() {
    std::printf("%-22s %6s %9s %7s %10s %10s %10s %12s\n", "road", "Hz", "received", "lost", "median us",
                "p99 us", "max us", "CPU us/row");
}

inline void print(const result& r) {
    if (!r.reached) {
        std::printf("%-22s %6d   could not be reached\n", r.road.c_str(), r.rate);
        return;
    }
    if (r.link_lost) {
        std::printf("%-22s %6d   the link was lost (%llu rows received in the window)\n", r.road.c_str(), r.rate,
                    static_cast<unsigned long long>(r.received));
        return;
    }
    std::printf("%-22s %6d %9llu %7llu %10lld %10lld %10lld %12.2f\n", r.road.c_str(), r.rate,
                static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(r.lost),
                static_cast<long long>(r.median_us), static_cast<long long>(r.p99_us),
                static_cast<long long>(r.max_us), r.cpu_us_per_row);
}

// Per road, the highest rate the step-up reached before its first step that
// was not taken whole: a row lost, or fewer than nine in ten of the rows the
// window should have held.
inline void print_highest(const std::vector<result>& results, double seconds) {
    std::vector<std::string> roads;
    for (const result& r : results) {
        if (std::find(roads.begin(), roads.end(), r.road) == roads.end()) roads.push_back(r.road);
    }
    std::printf("highest rate without loss:\n");
    for (const std::string& name : roads) {
        int best = 0;
        for (const result& r : results) {  // in the order of the step-up
            if (r.road != name) continue;
            const bool whole = r.reached && !r.link_lost && r.lost == 0 &&
                               static_cast<double>(r.received) >= 0.9 * r.rate * seconds;
            if (!whole) break;
            best = r.rate;
        }
        if (best > 0) {
            std::printf("  %-22s %d Hz\n", name.c_str(), best);
        } else {
            std::printf("  %-22s none of the steps\n", name.c_str());
        }
    }
}

// The fake legacy device in a process of its own, as a real device is: its
// writer does not share this process's cores with the readers. Rows stamped
// with CLOCK_MONOTONIC at the given rate.
struct device_process : fake_qtp_device_process {
    bool start(const std::string& name, int rate) {
        return fake_qtp_device_process::start(FAKE_QTP_DEVICE_PATH,
                                              {"--name", name, "--gaze-hz", std::to_string(rate), "--monotonic"});
    }
};

// The whole run: for every rate of the step-up a fresh device process, read
// by the raw socket reader and the bare tracker client, by a client-library
// device on the embedded route when asked, and by one through
// prp-test-service; then the highest rate each took. 0 when every road was
// reached and kept its link, and the service ended cleanly.
inline int step_up(int argc, char** argv, const char* tag, bool embedded_route) {
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 3.0;
    std::printf("each step %.1f s after 0.5 s of warm-up; latency from the device's send to the reader\n", seconds);
    print_header();
    std::vector<result> results;
    bool fine = true;
    auto measured = [&](road& r, const std::string& url, int rate) {
        results.push_back(run(r, url, rate, seconds));
        print(results.back());
        fine = fine && results.back().reached && !results.back().link_lost;
    };
    for (int rate : kRates) {
        device_process device;
        if (!device.start(fake_qtp_unique_name(tag), rate)) {
            std::fprintf(stderr, "cannot start %s\n", FAKE_QTP_DEVICE_PATH);
            return 1;
        }
        raw_reader raw;
        measured(raw, device.url, rate);
        bare_tracker tracker;
        measured(tracker, device.url, rate);
        if (embedded_route) {
            client_device embedded("client, embedded");
            measured(embedded, device.url, rate);
        }
        prp_test_service_process service;
        if (!service.start(device.url)) {
            std::fprintf(stderr, "cannot start %s\n", PRP_TEST_SERVICE_PATH);
            return 1;
        }
        client_device served("client via service");
        measured(served, service.url, rate);
        fine = service.stop(SIGTERM) == 0 && fine;
    }
    print_highest(results, seconds);
    return fine ? 0 : 1;
}

}  // namespace gaze_roads
