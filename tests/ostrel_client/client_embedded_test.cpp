// Legacy devices through the embedded route, against the fake legacy device
// in a process of its own: creation and teardown, gaze from the device's
// socket to the library's callbacks, requests served while a pump waits,
// and a device that goes away and comes back.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "fake_qtp_device.h"
#include "platmod.h"
#include "property.h"
#include "qarel.h"

namespace {

using namespace std::chrono_literals;

// The device process, ended by its id when the test is done.
struct device_process : fake_qtp_device_process {
    bool start(const std::string& name, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--name", name});
        return fake_qtp_device_process::start(FAKE_QTP_DEVICE_PATH, extra);
    }
};

int count_entries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int n = 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

struct gaze_log {
    std::mutex lock;
    std::vector<qarel_gaze_data_t> data;
    std::vector<qarel_gaze_point_t> points;

    static void on_data(const qarel_gaze_data_t* record, void* self) {
        auto* log = static_cast<gaze_log*>(self);
        std::lock_guard<std::mutex> hold(log->lock);
        log->data.push_back(*record);
    }
    static void on_point(const qarel_gaze_point_t* point, void* self) {
        auto* log = static_cast<gaze_log*>(self);
        std::lock_guard<std::mutex> hold(log->lock);
        log->points.push_back(*point);
    }
    size_t data_count() {
        std::lock_guard<std::mutex> hold(lock);
        return data.size();
    }
    size_t point_count() {
        std::lock_guard<std::mutex> hold(lock);
        return points.size();
    }
};

using pump_thread = device_pump_thread;

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class embedded_device : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(api.create(), QAREL_ERROR_NO_ERROR); }
    void TearDown() override {
        if (device != nullptr) {
            EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
        }
    }
    void start_device(std::vector<std::string> extra = {}) {
        name = fake_qtp_unique_name("emb");
        ASSERT_TRUE(process.start(name, std::move(extra)));
        const qarel_error_t created =
            qarel_device_create(api.api, process.url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device);
        if (created != QAREL_ERROR_NO_ERROR) {
            for (const auto& l : api.snapshot()) printf("log %d %s\n", l.level, l.text.c_str());
        }
        ASSERT_EQ(created, QAREL_ERROR_NO_ERROR);
    }
    // Every line the library logged, one a line: what a failure message shows.
    std::string log_text() {
        std::string text;
        for (const auto& l : api.snapshot()) text += std::to_string(l.level) + " " + l.text + "\n";
        return text;
    }
    // Pumps until a processing pass fails and returns its result, or 0 when
    // none did within 20 s. A pump slowed down on a loaded machine lets the
    // service drop packages, and the pass that hears of it fails once with
    // QAREL_ERROR_INTERNAL: such passes, each after a notice of its own in
    // the log, go by, as they say nothing about the link.
    qarel_error_t first_failed_pass() {
        qarel_error_t result = QAREL_ERROR_NO_ERROR;
        size_t told_drops = 0;
        const bool failed = eventually([&] {
            qarel_wait_for_callbacks(1, &device);
            result = qarel_device_process_callbacks(device);
            if (result == QAREL_ERROR_INTERNAL && told_drops < drop_notices()) {
                ++told_drops;
                return false;
            }
            return result != QAREL_ERROR_NO_ERROR;
        });
        return failed ? result : QAREL_ERROR_NO_ERROR;
    }
    size_t drop_notices() {
        const auto lines = api.snapshot();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const sink_line& l) {
            return l.text.find("The service dropped ") != std::string::npos;
        }));
    }

    counting_api api;
    device_process process;
    std::string name;
    qarel_device_t* device = nullptr;
};

int live_threads() { return count_entries("/proc/self/task"); }
int open_descriptors() { return count_entries("/proc/self/fd"); }

TEST_F(embedded_device, creation_serves_the_device_and_destroy_gives_everything_back) {
    const int threads = live_threads();
    const int descriptors = open_descriptors();
    const int blocks = api.live;
    start_device();
    qarel_device_info_t info{};
    ASSERT_EQ(qarel_get_device_info(device, &info), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(info.serial_number, "FAKE-SB-" + name);
    EXPECT_STREQ(info.model, "Fake screen-based tracker");
    // Nothing in the embedded stack starts a thread.
    EXPECT_EQ(live_threads(), threads);
    ASSERT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    device = nullptr;
    EXPECT_EQ(api.live, blocks);
    EXPECT_EQ(live_threads(), threads);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(embedded_device, an_unreachable_device_fails_with_everything_given_back) {
    const int blocks = api.live;
    const int descriptors = open_descriptors();
    const std::string url = "qarel-qtp://" + fake_qtp_unique_name("nobody");
    EXPECT_EQ(qarel_device_create(api.api, url.c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(api.live, blocks);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_NE(api.find("QAREL_ERROR_CONNECTION_FAILED").text, "");
}

// The fixed qet-tcp ports: the test takes their ctest lock, and is skipped
// when something outside the suite holds them.
TEST_F(embedded_device, a_qet_tcp_device_on_the_loopback_address) {
    name = fake_qtp_unique_name("tcp");
    if (!process.start(name, {"--tcp"})) GTEST_SKIP() << "the qet-tcp ports are taken";
    const int blocks = api.live;
    ASSERT_EQ(qarel_device_create(api.api, "qet-tcp://127.0.0.1", QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_NO_ERROR);
    qarel_device_info_t info{};
    ASSERT_EQ(qarel_get_device_info(device, &info), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(info.serial_number, "FAKE-SB-" + name);
    ASSERT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    device = nullptr;
    EXPECT_EQ(api.live, blocks);

    process.stop();
    EXPECT_EQ(qarel_device_create(api.api, "qet-tcp://127.0.0.1", QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(api.live, blocks);
}

// The main road: rows written by the device process reach the gaze data and
// gaze point callbacks, every one, in order, with the values it sent; its
// eyes are valid, so the filtered gaze point is valid and on the display.
TEST_F(embedded_device, gaze_flows_from_the_device_to_the_callbacks_in_order) {
    const int blocks = api.live;
    start_device({"--gaze-hz", "1200", "--monotonic"});
    gaze_log log;
    ASSERT_EQ(qarel_gaze_data_subscribe(device, gaze_log::on_data, &log), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_gaze_point_subscribe(device, gaze_log::on_point, &log), QAREL_ERROR_NO_ERROR);
    {
        pump_thread pump(device);
        std::this_thread::sleep_for(10s);
        // The test ends on what has arrived; a slow machine only sends fewer.
        ASSERT_TRUE(eventually([&] { return log.data_count() > 1000; }));
    }
    ASSERT_EQ(qarel_gaze_data_unsubscribe(device), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_gaze_point_unsubscribe(device), QAREL_ERROR_NO_ERROR);

    std::lock_guard<std::mutex> hold(log.lock);
    const auto modulus = static_cast<uint64_t>(FAKE_QTP_SEQUENCE_MODULUS);
    auto sequence = [](const qarel_gaze_data_t& d) { return static_cast<uint64_t>(d.left.pupil_diameter.value); };
    size_t lost = 0;
    for (size_t i = 1; i < log.data.size(); ++i) {
        const qarel_gaze_data_t& before = log.data[i - 1];
        const qarel_gaze_data_t& d = log.data[i];
        lost += (sequence(d) + modulus - sequence(before) - 1) % modulus;
        EXPECT_GT(d.device_time_stamp, before.device_time_stamp);
        // One clock offset converts every stamp while no exchange runs.
        EXPECT_EQ(d.system_time_stamp - d.device_time_stamp, before.system_time_stamp - before.device_time_stamp);
        // The sample the device made for the row's stamp, exact in a float.
        const fake_qtp_lively_sample sent = fake_qtp_lively_gaze(d.device_time_stamp);
        const qarel_gaze_data_eye_t* eyes[2] = {&d.left, &d.right};
        for (int side = 0; side < 2; ++side) {
            const qarel_gaze_data_eye_t& eye = *eyes[side];
            const fake_qtp_lively_eye& want = sent.eye[side];
            EXPECT_EQ(eye.gaze_origin_user.validity, 1u);
            EXPECT_EQ(eye.gaze_point_user.validity, 1u);
            EXPECT_EQ(eye.pupil_diameter.validity, 1u);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(eye.gaze_origin_user.value[k], static_cast<float>(want.origin[k]));
                EXPECT_EQ(eye.gaze_point_user.value[k], static_cast<float>(want.point[k]));
            }
            EXPECT_EQ(eye.gaze_point_display[0], static_cast<float>(want.point_on_display[0]));
            EXPECT_EQ(eye.gaze_point_display[1], static_cast<float>(want.point_on_display[1]));
        }
        EXPECT_EQ(d.right.pupil_diameter.value, static_cast<float>(sent.eye[1].pupil_mm));
    }
    // The service holds what one processing turn makes in a fixed pool of
    // messages; a pump starved for tens of milliseconds overflows it, and the
    // service tells the client how many packages of which stream it dropped.
    // A gap in the gaze data is never one the client was not told of.
    auto told = [&](const std::string& stream) {
        const std::string head = "The service dropped ";
        const std::string tail = " packages of stream " + stream;
        uint64_t n = 0;
        for (const auto& l : api.snapshot()) {
            const size_t at = l.text.find(head);
            if (at != std::string::npos && l.text.find(tail) != std::string::npos) {
                n += std::strtoull(l.text.c_str() + at + head.size(), nullptr, 10);
            }
        }
        return n;
    };
    const uint64_t told_data = told("PRP_STREAM_ENUM_ADVANCED_GAZE");
    const uint64_t told_points = told("PRP_STREAM_ENUM_GAZE_POINT");
    RecordProperty("gaze_samples", static_cast<int>(log.data.size()));
    RecordProperty("lost", static_cast<int>(lost));
    RecordProperty("told_lost", static_cast<int>(told_data));
    if (lost > 0) {
        EXPECT_GT(told_data, 0u) << lost << " gaze data samples lost without a word";
    }
    if (told_data == 0 && told_points == 0) {
        // Every sample also became a gaze point, stamped as its gaze data.
        ASSERT_EQ(log.points.size(), log.data.size());
        for (size_t i = 0; i < log.points.size(); ++i) {
            EXPECT_EQ(log.points[i].system_time_stamp, log.data[i].system_time_stamp);
        }
    }
    // The filters smooth both eyes' points; their output stays between the
    // extremes the eyes reached, inside the display.
    float low[2] = {1.0f, 1.0f}, high[2] = {0.0f, 0.0f};
    auto reach = [&](const float (&left)[2], const float (&right)[2]) {
        for (int k = 0; k < 2; ++k) {
            low[k] = std::min({low[k], left[k], right[k]});
            high[k] = std::max({high[k], left[k], right[k]});
        }
    };
    for (const qarel_gaze_data_t& d : log.data) reach(d.left.gaze_point_display, d.right.gaze_point_display);
    ASSERT_FALSE(log.data.empty());
    ASSERT_FALSE(log.points.empty());
    if (told_data > 0) {
        // Samples the service dropped still went through the filters: the
        // eyes reached what the device sent over the whole span (from a
        // little before the first sample delivered, which may not be the
        // first filtered), whose rows are stamped when made, so it is
        // sampled densely.
        const int64_t offset = log.data.front().system_time_stamp - log.data.front().device_time_stamp;
        const int64_t first =
            std::min(log.data.front().device_time_stamp, log.points.front().system_time_stamp - offset) - 100'000;
        const int64_t last = std::max(log.data.back().device_time_stamp, log.points.back().system_time_stamp - offset);
        for (int64_t t = first; t <= last; t += 50) {
            const fake_qtp_lively_sample sent = fake_qtp_lively_gaze(t);
            const float left[2] = {static_cast<float>(sent.eye[0].point_on_display[0]),
                                   static_cast<float>(sent.eye[0].point_on_display[1])};
            const float right[2] = {static_cast<float>(sent.eye[1].point_on_display[0]),
                                    static_cast<float>(sent.eye[1].point_on_display[1])};
            reach(left, right);
        }
    }
    for (const qarel_gaze_point_t& p : log.points) {
        ASSERT_EQ(p.validity, 1u) << p.system_time_stamp;
        for (int k = 0; k < 2; ++k) {
            EXPECT_GE(p.position[k], low[k] - 1e-4f) << p.system_time_stamp;
            EXPECT_LE(p.position[k], high[k] + 1e-4f) << p.system_time_stamp;
        }
    }
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    device = nullptr;
    EXPECT_EQ(api.live, blocks);
}

// Requests run the service on their own thread while the pump holds the
// tracker: the pump gives the tracker up on call-pending.
TEST_F(embedded_device, requests_from_two_threads_complete_while_a_pump_waits) {
    start_device({"--gaze-hz", "600"});
    gaze_log log;
    ASSERT_EQ(qarel_gaze_data_subscribe(device, gaze_log::on_data, &log), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_gaze_data_subscribe(device, gaze_log::on_data, &log), QAREL_ERROR_ALREADY_SUBSCRIBED);
    pump_thread pump(device);
    // Each failed call, with its result.
    std::mutex lock;
    std::vector<std::string> failures;
    auto requests = [&](bool timesync) {
        for (int i = 0; i < 20; ++i) {
            std::string failure;
            if (timesync) {
                qarel_timesync_data_t data{};
                const qarel_error_t result = qarel_timesync(device, &data);
                if (result != QAREL_ERROR_NO_ERROR) {
                    failure = "timesync " + std::to_string(i) + ": " + std::to_string(result);
                }
            } else {
                uint32_t paused = 7;
                const qarel_error_t result = qarel_get_state_bool(device, QAREL_STATE_DEVICE_PAUSED, &paused);
                if (result != QAREL_ERROR_NO_ERROR || paused > 1) {
                    failure = "get_state_bool " + std::to_string(i) + ": " + std::to_string(result) + ", value " +
                              std::to_string(paused);
                }
            }
            if (!failure.empty()) {
                std::lock_guard<std::mutex> hold(lock);
                failures.push_back(failure);
            }
        }
    };
    std::thread first(requests, true);
    std::thread second(requests, false);
    first.join();
    second.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log_text();
    EXPECT_TRUE(eventually([&] { return log.data_count() > 50; }));
}

std::atomic<int> inside_result{-1};
void call_from_inside(const qarel_gaze_data_t*, void* device) {
    qarel_timesync_data_t data{};
    inside_result = qarel_timesync(static_cast<qarel_device_t*>(device), &data);
}

TEST_F(embedded_device, a_call_from_inside_a_gaze_callback_gets_16) {
    start_device({"--gaze-hz", "300"});
    inside_result = -1;
    ASSERT_EQ(qarel_gaze_data_subscribe(device, call_from_inside, device), QAREL_ERROR_NO_ERROR);
    pump_thread pump(device);
    EXPECT_TRUE(eventually([&] { return inside_result != -1; }));
    EXPECT_EQ(inside_result, QAREL_ERROR_CALLBACK_IN_PROGRESS);
}

TEST_F(embedded_device, timesync_on_the_embedded_route_returns_rising_exchanges) {
    start_device();
    qarel_timesync_data_t first{};
    qarel_timesync_data_t second{};
    ASSERT_EQ(qarel_timesync(device, &first), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_timesync(device, &second), QAREL_ERROR_NO_ERROR);
    EXPECT_GT(second.system_request_time_us, first.system_request_time_us);
    EXPECT_GE(first.system_response_time_us, first.system_request_time_us);
    EXPECT_GE(second.device_time_us, first.device_time_us);
}

struct raw_log {
    std::mutex lock;
    std::vector<qarel_gaze_raw_t> samples;
    std::atomic<int> inside{-1};
    qarel_device_t* device = nullptr;
    static void on_raw(const qarel_gaze_raw_t* raw, void* self) {
        auto* log = static_cast<raw_log*>(self);
        qarel_track_box_t box{};
        log->inside = qarel_get_track_box(log->device, &box);
        std::lock_guard<std::mutex> hold(log->lock);
        log->samples.push_back(*raw);
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(lock);
        return samples.size();
    }
};

struct enumeration {
    qarel_device_t* device;
    std::vector<std::string> names;
    std::vector<uint32_t> ids;
    qarel_error_t inside = QAREL_ERROR_NO_ERROR;
};

// The legacy-only members reach the module: enumerations run inside the
// call (and a call back into the device is refused, not hung), raw gaze is
// delivered by the pump, and the module answers the embedded-route rows.
TEST_F(embedded_device, the_module_answers_the_legacy_only_members_and_the_embedded_rows) {
    start_device({"--gaze-hz", "300"});
    enumeration types{device};
    ASSERT_EQ(qarel_enumerate_stream_types(
                  device,
                  [](const qarel_stream_type_t* type, void* user) {
                      auto* e = static_cast<enumeration*>(user);
                      e->names.push_back(type->name);
                      e->ids.push_back(type->stream_id);
                      qarel_track_box_t box{};
                      e->inside = qarel_get_track_box(e->device, &box);
                  },
                  &types),
              QAREL_ERROR_NO_ERROR);
    EXPECT_FALSE(types.names.empty());
    EXPECT_EQ(types.inside, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    enumeration columns{device};
    ASSERT_EQ(qarel_enumerate_stream_type_columns(
                  device, QAREL_STREAM_ID_GAZE,
                  [](const qarel_stream_type_column_t*, void* user) {
                      static_cast<enumeration*>(user)->names.push_back("column");
                  },
                  &columns),
              QAREL_ERROR_NO_ERROR);
    EXPECT_GE(columns.names.size(), 20u);

    qarel_track_box_t box{};
    EXPECT_EQ(qarel_get_track_box(device, &box), QAREL_ERROR_NO_ERROR);
    qarel_supported_t supported = QAREL_SUPPORTED;
    EXPECT_EQ(qarel_stream_supported(device, QAREL_STREAM_GAZE_DATA, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_SUPPORTED);
    EXPECT_EQ(qarel_stream_supported(device, QAREL_STREAM_USER_POSITION_GUIDE, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_NOT_SUPPORTED);
    // Internal stream 5 (multiple faces) never exists on a legacy device.
    api.clear();
    EXPECT_EQ(qarel_multiple_faces_subscribe(device, [](const void*, void*) {}, nullptr), QAREL_ERROR_NOT_SUPPORTED);
    // The module decides capabilities 5 and 6, the eyeball centre and the
    // internal streams, image collection by the device's own stream table:
    // this device has no wearable stream to combine gaze from, lists face
    // types as a capability it lacks, and sends the eyeball centre columns
    // (23 and 24) in its gaze rows.
    supported = QAREL_SUPPORTED;
    EXPECT_EQ(qarel_capability_supported(device, 5, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_NOT_SUPPORTED);
    supported = QAREL_SUPPORTED;
    EXPECT_EQ(qarel_capability_supported(device, 6, &supported), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_NOT_SUPPORTED);
    supported = QAREL_NOT_SUPPORTED;
    EXPECT_EQ(qarel_internal_capability_supported(device, QAREL_INTERNAL_CAPABILITY_EYEBALL_CENTER, &supported),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_SUPPORTED);
    EXPECT_EQ(qarel_internal_stream_supported(device, QAREL_INTERNAL_STREAM_IMAGE_COLLECTION, &supported),
              QAREL_ERROR_NO_ERROR);
    const bool collects = std::find(types.ids.begin(), types.ids.end(), QAREL_STREAM_ID_IMAGE_COLLECTION) !=
                          types.ids.end();
    EXPECT_EQ(supported, collects ? QAREL_SUPPORTED : QAREL_NOT_SUPPORTED);
    // Display information comes from the local services, which no test runs here.
    qarel_display_info_t display{};
    EXPECT_EQ(qarel_get_display_info(device, &display), QAREL_ERROR_NOT_AVAILABLE);
    qarel_gaze_hid_t hid{};
    EXPECT_EQ(qarel_get_gaze_hid_enabled(device, &hid), QAREL_ERROR_NO_ERROR);
    char mode[64] = {};
    EXPECT_EQ(qarel_get_illumination_mode(device, mode), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_get_face_type(device, mode), QAREL_ERROR_NO_ERROR);

    raw_log raw;
    raw.device = device;
    ASSERT_EQ(qarel_gaze_raw_subscribe(device, raw_log::on_raw, &raw), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_gaze_raw_subscribe(device, raw_log::on_raw, &raw), QAREL_ERROR_ALREADY_SUBSCRIBED);
    {
        pump_thread pump(device);
        EXPECT_TRUE(eventually([&] { return raw.count() > 20; }));
    }
    EXPECT_EQ(raw.inside, QAREL_ERROR_CALLBACK_IN_PROGRESS);
    {
        std::lock_guard<std::mutex> hold(raw.lock);
        for (size_t i = 1; i < raw.samples.size(); ++i) {
            EXPECT_GT(raw.samples[i].timestamp_us, raw.samples[i - 1].timestamp_us);
        }
    }
    EXPECT_EQ(qarel_gaze_raw_unsubscribe(device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_gaze_raw_unsubscribe(device), QAREL_ERROR_NOT_SUBSCRIBED);

    auto on_notification = [](const qarel_notification_t*, void*) {};
    EXPECT_EQ(qarel_notifications_subscribe(device, on_notification, nullptr), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_notifications_unsubscribe(device), QAREL_ERROR_NO_ERROR);
}

// Rows that a request thread read off the link wait in the module's rings,
// not on the socket: the wait returns at once for them, and only for them.
TEST(embedded_wait, returns_at_once_while_the_module_holds_unread_samples) {
    counting_api api;
    ASSERT_EQ(api.create(), QAREL_ERROR_NO_ERROR);
    fake_qtp_device peer({fake_qtp_unique_name("rings")});
    peer.set_stream_rows(FAKE_QTP_STREAM_GAZE, [](uint64_t index, int64_t stamp) {
        return fake_qtp_gaze_row(stamp, static_cast<uint32_t>(index));
    });
    peer.set_stream_rate(FAKE_QTP_STREAM_GAZE, 600);
    ASSERT_TRUE(peer.start());
    qarel_device_t* device = nullptr;
    ASSERT_EQ(qarel_device_create(api.api, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
              QAREL_ERROR_NO_ERROR);
    gaze_log log;
    ASSERT_EQ(qarel_gaze_data_subscribe(device, gaze_log::on_data, &log), QAREL_ERROR_NO_ERROR);
    std::this_thread::sleep_for(50ms);
    peer.set_stream_rate(FAKE_QTP_STREAM_GAZE, 0);
    std::this_thread::sleep_for(50ms);
    // A request reads the link up to its response, queueing the rows before it.
    auto enumerate = [&] {
        return qarel_enumerate_stream_types(device, [](const qarel_stream_type_t*, void*) {}, nullptr);
    };
    ASSERT_EQ(enumerate(), QAREL_ERROR_NO_ERROR);
    auto buffered = [&] {
        return qarel_perform_with_legacy_qtp_platmod(
            device, [](platmod_t* platmod, void*) {
                return platmod_data_in_buffer(platmod) != 0 ? QAREL_ERROR_NO_ERROR : QAREL_ERROR_NOT_AVAILABLE;
            },
            nullptr);
    };
    ASSERT_EQ(buffered(), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_wait_for_callbacks(1, &device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_NO_ERROR);
    EXPECT_GT(log.data_count(), 0u);
    EXPECT_EQ(buffered(), QAREL_ERROR_NOT_AVAILABLE);
    // Everything delivered, nothing on the link: now the wait runs its time.
    EXPECT_EQ(qarel_wait_for_callbacks(1, &device), QAREL_ERROR_TIMED_OUT);
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    peer.stop();
}

// A device that goes away: processing reports the lost link once, the wait
// then times out instead of spinning, and a reconnect to the restarted
// device brings gaze back while the module kept its own subscriber.
TEST_F(embedded_device, a_restarted_device_is_reconnected_with_its_subscriptions) {
    start_device({"--gaze-hz", "300"});
    gaze_log log;
    ASSERT_EQ(qarel_gaze_data_subscribe(device, gaze_log::on_data, &log), QAREL_ERROR_NO_ERROR);
    const qarel_error_t syncport = qarel_digital_syncport_subscribe(
        device, [](uint32_t, int64_t, int64_t, void*) {}, nullptr);
    ASSERT_EQ(syncport, QAREL_ERROR_NO_ERROR);
    auto pump_until = [&](auto done) {
        return eventually([&] {
            qarel_wait_for_callbacks(1, &device);
            qarel_device_process_callbacks(device);
            return done();
        });
    };
    ASSERT_TRUE(pump_until([&] { return log.data_count() > 10; }));

    process.stop();
    ASSERT_EQ(first_failed_pass(), QAREL_ERROR_CONNECTION_FAILED) << log_text();
    EXPECT_EQ(qarel_wait_for_callbacks(1, &device), QAREL_ERROR_TIMED_OUT);
    EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_CONNECTION_FAILED);

    ASSERT_TRUE(process.start(name, {"--gaze-hz", "300"}));
    ASSERT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
    const size_t before = log.data_count();
    EXPECT_TRUE(pump_until([&] { return log.data_count() > before + 10; }));
    // The module's sync-port subscriber outlived the reconnection.
    EXPECT_EQ(qarel_digital_syncport_subscribe(device, [](uint32_t, int64_t, int64_t, void*) {}, nullptr),
              QAREL_ERROR_ALREADY_SUBSCRIBED);
    EXPECT_EQ(qarel_digital_syncport_unsubscribe(device), QAREL_ERROR_NO_ERROR);
}

// A lost device still answers a subscription from its module's cache: the
// value is handed out by the next processing step, which reports the lost
// link, and the waits after it sleep their time instead of ending at once.
// What the cache does not hold, the frequency, is read from the device: on
// the lost link that subscription is made as any is while the connection is
// lost, and hands out nothing until a reconnection starts it.
TEST_F(embedded_device, an_initial_value_of_a_lost_device_is_delivered_and_the_wait_sleeps) {
    start_device({"--gaze-hz", "300"});
    gaze_log log;
    ASSERT_EQ(qarel_gaze_data_subscribe(device, gaze_log::on_data, &log), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(eventually([&] {
        qarel_wait_for_callbacks(1, &device);
        qarel_device_process_callbacks(device);
        return log.data_count() > 0;
    }));
    process.stop();
    ASSERT_EQ(first_failed_pass(), QAREL_ERROR_CONNECTION_FAILED) << log_text();
    EXPECT_EQ(qarel_wait_for_callbacks(1, &device), QAREL_ERROR_TIMED_OUT);

    std::vector<float> frequencies;
    EXPECT_EQ(qarel_output_frequency_subscribe(
                  device, [](float hz, void* out) { static_cast<std::vector<float>*>(out)->push_back(hz); },
                  &frequencies),
              QAREL_ERROR_NO_ERROR);
    std::vector<std::string> faults;
    const qarel_text_callback_t on_faults = [](const char* text, void* out) {
        static_cast<std::vector<std::string>*>(out)->push_back(text);
    };
    ASSERT_EQ(qarel_faults_subscribe(device, on_faults, &faults), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_wait_for_callbacks(1, &device), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(faults.size(), 1u);
    EXPECT_EQ(qarel_wait_for_callbacks(1, &device), QAREL_ERROR_TIMED_OUT);
    EXPECT_EQ(qarel_device_process_callbacks(device), QAREL_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(faults.size(), 1u);
    EXPECT_TRUE(frequencies.empty());
}

// The legacy route's link carries records, not bytes of messages: a change
// notified while subscribed and still unread when the subscription ends is
// never the next subscription's value there either. It hears the frequency
// the device has, then a later change, and ends there.
TEST_F(embedded_device, a_change_left_unread_by_the_last_subscription_is_not_the_next_ones_value) {
    start_device();
    std::vector<float> offered;
    ASSERT_EQ(qarel_enumerate_output_frequencies(
                  device, [](float hz, void* list) { static_cast<std::vector<float>*>(list)->push_back(hz); },
                  &offered),
              QAREL_ERROR_NO_ERROR);
    ASSERT_GE(offered.size(), 3u);
    std::vector<float> heard;
    const qarel_output_frequency_callback_t on_frequency = [](float hz, void* out) {
        static_cast<std::vector<float>*>(out)->push_back(hz);
    };
    auto pump_until_heard = [&](float hz) {
        return eventually([&] {
            qarel_wait_for_callbacks(1, &device);
            qarel_device_process_callbacks(device);
            return std::find(heard.begin(), heard.end(), hz) != heard.end();
        });
    };
    ASSERT_EQ(qarel_set_output_frequency(device, offered[0]), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_output_frequency_subscribe(device, on_frequency, &heard), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until_heard(offered[0]));
    ASSERT_EQ(qarel_set_output_frequency(device, offered[1]), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(eventually([&] { return qarel_wait_for_callbacks(1, &device) == QAREL_ERROR_NO_ERROR; }))
        << "the change never came";
    ASSERT_EQ(qarel_output_frequency_unsubscribe(device), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_set_output_frequency(device, offered[2]), QAREL_ERROR_NO_ERROR);
    heard.clear();
    ASSERT_EQ(qarel_output_frequency_subscribe(device, on_frequency, &heard), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until_heard(offered[2]));
    ASSERT_EQ(qarel_set_output_frequency(device, offered[0]), QAREL_ERROR_NO_ERROR);
    ASSERT_TRUE(pump_until_heard(offered[0]));
    EXPECT_EQ(heard, (std::vector<float>{offered[2], offered[0]}));
}

// Holds the pump's thread the first time it comes by once armed, until
// released; other threads pass.
struct pump_gate {
    std::mutex lock;
    std::condition_variable changed;
    std::thread::id pump;
    bool armed = false;
    bool inside = false;
    bool released = false;
    void come_by() {
        std::unique_lock<std::mutex> hold(lock);
        if (!armed || released || std::this_thread::get_id() != pump) return;
        inside = true;
        changed.notify_all();
        changed.wait(hold, [this] { return released; });
    }
    void arm_and_wait_inside(std::thread::id pump_thread) {
        std::unique_lock<std::mutex> hold(lock);
        pump = pump_thread;
        armed = true;
        changed.wait(hold, [this] { return inside; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
};

// What a clear does while the pump is held: whether it returned, and the
// rows and lines it gave out meanwhile on its own thread.
struct held_clear {
    std::atomic<bool> returned{false};
    std::atomic<int> raw{0};
    std::atomic<int> data{0};
    std::atomic<int> reports{0};
    std::atomic<bool> clearing{false};
    std::thread thread;
    std::thread::id id;

    void start(qarel_device_t* device) {
        clearing = true;
        thread = std::thread([this, device] {
            EXPECT_EQ(qarel_device_clear_callback_buffers(device), QAREL_ERROR_NO_ERROR);
            returned = true;
        });
        id = thread.get_id();
    }
    bool mine() const { return clearing && std::this_thread::get_id() == id; }
    // Anything the clear did beside the held pump shows up at once; a clear
    // that waits shows nothing however long it is watched.
    bool did_something_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (returned || raw > 0 || data > 0 || reports > 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

// The pump is held in its report of the lost link, between two deliveries,
// where it holds no lock but the step's own. (Held inside a data callback it
// holds the callback mutex too, which the clear takes as well: that case
// would pass without the step's lock.)
struct held_pump_case {
    pump_gate gate;
    held_clear clear;
    std::atomic<int> data{0};
    static void on_raw(const qarel_gaze_raw_t*, void* self) {
        auto* c = static_cast<held_pump_case*>(self);
        if (c->clear.mine()) ++c->clear.raw;
    }
    static void on_data(const qarel_gaze_data_t*, void* self) {
        auto* c = static_cast<held_pump_case*>(self);
        ++c->data;
        if (c->clear.mine()) ++c->clear.data;
    }
    void on_line(const char* text) {
        if (std::strstr(text, "in function \"embedded_process\"") == nullptr) return;
        if (clear.mine()) ++clear.reports;
        gate.come_by();
    }
};

// A clear and the pump take turns at whole processing steps: while the pump
// is held, the clear neither returns, nor hands out a row, nor runs a step
// of its own.
using clear_beside_a_held_pump = embedded_device;
TEST_F(clear_beside_a_held_pump, in_the_report_of_the_lost_link) {
    held_pump_case c;
    struct unhook {
        counting_api& api;
        ~unhook() { api.also = nullptr; }
    } unhooked{api};
    api.also = [&c](const char* text) { c.on_line(text); };
    start_device({"--gaze-hz", "1200"});
    ASSERT_EQ(qarel_gaze_raw_subscribe(device, held_pump_case::on_raw, &c), QAREL_ERROR_NO_ERROR);
    ASSERT_EQ(qarel_gaze_data_subscribe(device, held_pump_case::on_data, &c), QAREL_ERROR_NO_ERROR);
    pump_thread pump(device);
    ASSERT_TRUE(eventually([&] { return c.data > 10; }));
    process.stop();
    c.gate.arm_and_wait_inside(pump.thread.get_id());
    c.clear.start(device);
    EXPECT_FALSE(c.clear.did_something_within(200ms))
        << "returned " << c.clear.returned << ", raw rows " << c.clear.raw << ", data rows " << c.clear.data
        << ", reports " << c.clear.reports;
    c.gate.release();
    c.clear.thread.join();
    EXPECT_TRUE(c.clear.returned);
}

// Reconnects of a healthy device while a pump runs and another thread sends
// requests that read what every connect replaces. Run under
// ThreadSanitizer, as every test with threads.
TEST_F(embedded_device, reconnects_while_another_thread_pumps_and_a_third_requests) {
    start_device({"--gaze-hz", "600"});
    gaze_log log;
    ASSERT_EQ(qarel_gaze_data_subscribe(device, gaze_log::on_data, &log), QAREL_ERROR_NO_ERROR);
    pump_thread pump(device);
    std::atomic<bool> stopping{false};
    std::atomic<int> failures{0};
    std::thread requests([&] {
        while (!stopping) {
            qarel_timesync_data_t data{};
            uint32_t paused = 0;
            qarel_supported_t supported{};
            failures += qarel_timesync(device, &data) != QAREL_ERROR_NO_ERROR;
            failures += qarel_update_timesync(device) != QAREL_ERROR_NO_ERROR;
            failures += qarel_get_state_bool(device, QAREL_STATE_DEVICE_PAUSED, &paused) != QAREL_ERROR_NO_ERROR;
            failures += qarel_stream_supported(device, QAREL_STREAM_GAZE_DATA, &supported) != QAREL_ERROR_NO_ERROR;
        }
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qarel_device_reconnect(device), QAREL_ERROR_NO_ERROR);
    const size_t before = log.data_count();
    EXPECT_TRUE(eventually([&] { return log.data_count() > before + 10; }));
    stopping = true;
    requests.join();
    EXPECT_EQ(failures, 0);
}

// The embedded route asks the module about the legacy stream each public
// stream stands on: what the device's stream table lists decides.
TEST(embedded_streams, the_device_stream_table_decides_public_stream_support) {
    struct row {
        const char* name;
        std::vector<uint32_t> stream_types;
        std::vector<int> supported;
    };
    const row rows[] = {
        {"gaze only", {FAKE_QTP_STREAM_GAZE}, {0, 1, 2, 5, 12}},
        {"gaze, presence, sync port and diagnostics images",
         {FAKE_QTP_STREAM_GAZE, FAKE_QTP_STREAM_PRESENCE, FAKE_QTP_STREAM_DIGITAL_SYNCPORT,
          FAKE_QTP_STREAM_DIAGNOSTICS_IMAGE},
         {0, 1, 2, 3, 5, 6, 7, 12}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        counting_api api;
        ASSERT_EQ(api.create(), QAREL_ERROR_NO_ERROR);
        fake_qtp_device peer({fake_qtp_unique_name("table")});
        std::vector<fake_qtp_stream_type> types;
        for (uint32_t id : r.stream_types) types.push_back({id, "stream " + std::to_string(id), "", 0});
        peer.set_stream_types(types);
        ASSERT_TRUE(peer.start());
        qarel_device_t* device = nullptr;
        ASSERT_EQ(qarel_device_create(api.api, peer.url().c_str(), QAREL_FIELD_OF_USE_INTERACTIVE, &device),
                  QAREL_ERROR_NO_ERROR);
        std::vector<int> supported;
        for (int stream = 0; stream <= 13; ++stream) {
            qarel_supported_t answer = QAREL_NOT_SUPPORTED;
            EXPECT_EQ(qarel_stream_supported(device, static_cast<qarel_stream_t>(stream), &answer),
                      QAREL_ERROR_NO_ERROR);
            if (answer == QAREL_SUPPORTED) supported.push_back(stream);
        }
        EXPECT_EQ(supported, r.supported);
        EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
        peer.stop();
    }
}

}  // namespace
