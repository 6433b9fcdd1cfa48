// The embedded service end to end: a PRP client on "prp-embedded://" pumped
// as the client library pumps a legacy device (its keep-alive runs the
// command pump; another thread runs the subscription pump, then the
// client's), over the fake platform module; both pumps at once under a
// 1,200 Hz stream; and the instance in service mode in this process.
// Notifications need a module that hands each subscriber its first value:
// the fake does so only where a test asks it to (fake_platmod_on_subscribe);
// they are tested over the real one too (prp_test_service_test).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "fake_platmod.h"
#include "message_pool.h"
#include "prp_client.h"
#include "prp_service_listed.h"
#include "server_fixtures.h"
#include "transport.h"

// Every send of the service, counted on the way: the test executable is
// linked with the transport's send wrapped (see CMakeLists.txt).
std::atomic<int> server_sends{0};
std::atomic<size_t> server_bytes_sent{0};

extern "C" transport_error_t __real__Z21transport_server_sendP18transport_server_tPKvmim(transport_server_t* server,
                                                                                       const void* data, size_t size,
                                                                                       int client,
                                                                                       uint64_t timeout_us);
extern "C" transport_error_t __wrap__Z21transport_server_sendP18transport_server_tPKvmim(transport_server_t* server,
                                                                                       const void* data, size_t size,
                                                                                       int client,
                                                                                       uint64_t timeout_us) {
    server_sends.fetch_add(1);
    server_bytes_sent.fetch_add(size);
    return __real__Z21transport_server_sendP18transport_server_tPKvmim(server, data, size, client, timeout_us);
}

namespace {

struct client_block {
    alignas(16) uint8_t bytes[36864];
};

void command_turn(void* pris) { pris_embedded_manually_receive_and_process_commands(static_cast<pris_t*>(pris)); }

// The recorder's sink, where a line can run a step of the test once, on the
// thread that logs it: a place inside a pump's turn.
struct hooked_log_t {
    pris_recorder_t* recorder;
    std::mutex lock;
    std::string part;
    std::function<void()> step;

    static void log(void* user, pris_log_level_t level, const char* text) {
        auto* self = static_cast<hooked_log_t*>(user);
        pris_recorder_t::log(self->recorder, level, text);
        std::function<void()> run;
        {
            std::lock_guard<std::mutex> hold(self->lock);
            if (!self->part.empty() && std::strstr(text, self->part.c_str()) != nullptr) {
                run = std::move(self->step);
                self->part.clear();
            }
        }
        if (run) run();
    }
    void once(const std::string& line_part, std::function<void()> then) {
        std::lock_guard<std::mutex> hold(lock);
        part = line_part;
        step = std::move(then);
    }
    pris_log_t sink() { return pris_log_t{log, nullptr, this}; }
};

struct received {
    std::mutex lock;
    std::vector<uint64_t> stamps;
    std::vector<prp_property_notification_t> notifications;
    size_t stamp_count() {
        std::lock_guard<std::mutex> hold(lock);
        return stamps.size();
    }
    size_t notification_count() {
        std::lock_guard<std::mutex> hold(lock);
        return notifications.size();
    }
    // The client's gaze points and notifications are recorded here.
    void record_from(prp_client_config_t* config) {
        config->on_stream = [](prp_stream_enum_t stream, const prp_stream_union_t* data, void* user) {
            auto* r = static_cast<received*>(user);
            if (stream != PRP_STREAM_ENUM_GAZE_POINT) return;
            std::lock_guard<std::mutex> hold(r->lock);
            r->stamps.push_back(data->gaze_point.timestamp_us);
        };
        config->on_stream_user = this;
        config->on_notification = [](const prp_property_notification_t* notification, void* user) {
            auto* r = static_cast<received*>(user);
            std::lock_guard<std::mutex> hold(r->lock);
            r->notifications.push_back(*notification);
        };
        config->on_notification_user = this;
    }
};

struct embedded_end_to_end : ::testing::Test {
    pris_recorder_t log;
    hooked_log_t hooked{&log, {}, {}, {}};
    refusing_allocator_t allocator;
    std::vector<uint8_t> platmod_memory = std::vector<uint8_t>(1 << 16);
    platmod_t* platmod = nullptr;
    pris_t* pris = nullptr;
    std::unique_ptr<client_block> memory = std::make_unique<client_block>();
    prp_client_t* client = nullptr;
    received got;
    prp_command_device_connect_response_t offered{};
    std::atomic<bool> stopping{false};
    std::thread subscription_pump;

    void SetUp() override {
        fake_platmod_reset();
        platmod_create_config_t config{};
        config.memory = platmod_memory.data();
        config.memory_size = platmod_memory.size();
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        // As pris_embedded_create, on names of this process's own: the fake
        // module's device id is the same in every test process.
        const std::string base = "prp-embedded://e2e-" + std::to_string(getpid()) + "-";
        ASSERT_EQ(pris_internal_create(&pris, platmod, hooked.sink(), allocator.alloc(), nullptr, false, base.c_str()),
                  PRIS_ERROR_NO_ERROR);
        // The device reported at start is created by the first turn.
        pris_embedded_manually_receive_and_process_commands(pris);
        ASSERT_NE(pris->devices, nullptr);
        ASSERT_EQ(connect(), PRP_ERROR_ENUM_NO_ERROR);
        subscription_pump = std::thread([this] {
            while (!stopping) {
                pris_embedded_manually_process_subscriptions(pris);
                if (transport_wait_object_t* object = prp_client_acquire_wait_object(client)) {
                    transport_wait(&object, 1, 5'000, nullptr);
                    prp_client_release_wait_object(client);
                }
                prp_client_process_subscriptions_embedded(client);
            }
        });
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const pris_line_t& line : log.snapshot()) std::printf("%s\n", line.text.c_str());
        }
        stop_subscription_pump();
        fake_platmod_stop_emitter();
        if (client != nullptr) prp_client_destroy(client);
        if (pris != nullptr) {
            EXPECT_EQ(message_pool_free_count(&pris->devices->pool), MESSAGE_POOL_SIZE) << "a message was not returned";
            EXPECT_EQ(pris_destroy(pris), PRIS_ERROR_NO_ERROR);
        }
        EXPECT_EQ(allocator.live(), 0u) << "a block was not given back";
        EXPECT_EQ(allocator.counting.bad_frees, 0u);
    }

    void stop_subscription_pump() {
        stopping = true;
        if (subscription_pump.joinable()) subscription_pump.join();
    }

    prp_error_enum_t connect() {
        prp_client_config_t config;
        std::memset(&config, 0, sizeof config);
        char url[256] = {};
        pris_retrieve_tracker_url(pris, url, sizeof url);
        std::snprintf(config.url, sizeof config.url, "%s", url);
        const uint32_t version[4] = {1, 0, 0, 0};
        std::memcpy(config.client_version, version, sizeof version);
        config.keep_alive = command_turn;
        config.keep_alive_user = pris;
        config.field_of_use = PRP_FIELD_OF_USE_1;
        got.record_from(&config);
        return prp_client_create(
            &client, memory.get(), sizeof(client_block), &config, logging_setup{nullptr, nullptr, "test", nullptr},
            prp_accumulator_alloc_t{nullptr, [](void*, size_t size) { return std::malloc(size); },
                                    [](void*, void* block) { std::free(block); }},
            [](prp_client_t*, const prp_command_device_connect_response_t* response, void* user) {
                *static_cast<prp_command_device_connect_response_t*>(user) = *response;
            },
            &offered);
    }

    // Gaze points with time stamps from first on, one by one from this thread.
    static void emit_gaze(uint64_t first, int count) {
        for (int i = 0; i < count; ++i) {
            const platmod_stream_gaze_point_t point{static_cast<int64_t>(first) + i, 1, 0.25f, 0.75f};
            fake_platmod_emit<platmod_stream_gaze_point_callback_t>("stream_gaze_point", &point);
        }
    }
};

template <typename Done>
bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool offers(const prp_stream_enum_t* list, uint32_t count, prp_stream_enum_t value) {
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i] == value) return true;
    }
    return false;
}

TEST_F(embedded_end_to_end, RequestsAStreamCommandsAndTimeSync) {
    // Connected with what the module's report offers.
    platmod_device_list_changed_data_t report{};
    fake_platmod_build_report(FAKE_PLATMOD_PROFILE_LEGACY, &report);
    EXPECT_EQ(std::string(offered.build_version), "fake-platmod 1.0");
    EXPECT_TRUE(offers(offered.streams, offered.stream_count, PRP_STREAM_ENUM_GAZE_POINT));
    EXPECT_GT(offered.command_count, 0u);

    // Get, set, enumerate.
    std::snprintf(fake_platmod_values()->device_name, sizeof(platmod_device_name_t), "%s", "embedded fake");
    std::string name;
    ASSERT_EQ(prp_client_property_get(
                  client, PRP_PROPERTY_ENUM_DEVICE_NAME,
                  [](const prp_property_union_t* v, void* user) { *static_cast<std::string*>(user) = v->device_name.value; },
                  &name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(name, "embedded fake");
    prp_property_union_t area{};
    area.display_area = {{-1.5f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, {7.0f, 8.0f, 9.5f}};
    ASSERT_EQ(prp_client_property_set(client, PRP_PROPERTY_ENUM_DISPLAY_AREA, &area), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(fake_platmod_values()->display_area.top_left.x, -1.5f);
    EXPECT_EQ(fake_platmod_values()->display_area.bottom_left.z, 9.5f);
    fake_platmod_values()->advanced_gaze_output_frequency = 120.0f;
    std::vector<float> frequencies;
    ASSERT_EQ(prp_client_property_enumerate(
                  client, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY,
                  [](const prp_enumerable_property_union_t* v, void* user) {
                      static_cast<std::vector<float>*>(user)->push_back(v->advanced_gaze_output_frequency);
                  },
                  &frequencies),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(frequencies, std::vector<float>{120.0f});

    // A stream, every package once and in order.
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    for (int batch = 0; batch < 10; ++batch) {
        emit_gaze(1'000 + batch * 50, 50);
        ASSERT_TRUE(eventually([&] { return got.stamp_count() == static_cast<size_t>(50 * (batch + 1)); }));
    }
    for (size_t i = 0; i < got.stamps.size(); ++i) ASSERT_EQ(got.stamps[i], 1'000 + i);

    // A custom command and a 10,000-byte calibration, both ways.
    std::vector<uint8_t> blob(10'000);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7 + 3);
    fake_platmod_values()->custom_response = {9, 8, 7};
    prp_command_request_union_t custom{};
    const uint8_t command_bytes[] = {1, 2, 3, 4, 5};
    custom.custom = {77, command_bytes, sizeof command_bytes};
    std::vector<uint8_t> reply;
    auto keep_data = [](const prp_command_response_union_t* response, void* user) {
        const auto* bytes = static_cast<const uint8_t*>(response->custom.data);
        static_cast<std::vector<uint8_t>*>(user)->assign(bytes, bytes + response->custom.data_size);
    };
    ASSERT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CUSTOM, &custom, keep_data, &reply), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(reply, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(fake_platmod_values()->custom_request, std::vector<uint8_t>(command_bytes, command_bytes + 5));

    prp_command_request_union_t apply{};
    apply.calibration_apply = {blob.data(), blob.size()};
    ASSERT_EQ(prp_client_command(client, PRP_COMMAND_ENUM_CALIBRATION_APPLY, &apply, nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(fake_platmod_values()->calibration, blob);
    std::reverse(fake_platmod_values()->calibration.begin(), fake_platmod_values()->calibration.end());
    std::vector<uint8_t> retrieved;
    ASSERT_EQ(prp_client_command(
                  client, PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE, nullptr,
                  [](const prp_command_response_union_t* response, void* user) {
                      const auto* bytes = static_cast<const uint8_t*>(response->calibration_retrieve.data);
                      static_cast<std::vector<uint8_t>*>(user)->assign(
                          bytes, bytes + response->calibration_retrieve.data_size);
                  },
                  &retrieved),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(retrieved, std::vector<uint8_t>(blob.rbegin(), blob.rend()));

    // Time sync on its own channel, answered with the module's clock.
    fake_platmod_values()->timestamp_us = 123'456'789;
    prp_client_timesync_data_t sample{};
    ASSERT_EQ(prp_client_timesync(client, &sample), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(sample.device_time_us, 123'456'789u);
}

// The packages a pass finds for one client go out as one send of their
// records, and arrive every one, in order, at one read of the client.
TEST_F(embedded_end_to_end, APassSendsAClientItsRecordsInOneSend) {
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    stop_subscription_pump();
    constexpr int PACKAGES = 30;
    emit_gaze(1, PACKAGES);
    server_sends = 0;
    server_bytes_sent = 0;
    pris_embedded_manually_process_subscriptions(pris);
    EXPECT_EQ(server_sends.load(), 1);
    EXPECT_EQ(server_bytes_sent.load(), PACKAGES * sizeof(device_embedded_record_t));
    ASSERT_TRUE(eventually([&] {
        prp_client_process_subscriptions_embedded(client);
        return got.stamp_count() >= PACKAGES;
    }));
    std::lock_guard<std::mutex> hold(got.lock);
    ASSERT_EQ(got.stamps.size(), static_cast<size_t>(PACKAGES));
    for (size_t i = 0; i < got.stamps.size(); ++i) EXPECT_EQ(got.stamps[i], i + 1);
}

TEST_F(embedded_end_to_end, TwentyReconnectsAndADestroyWithAStreamRunning) {
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    std::atomic<uint64_t> next{1};
    fake_platmod_start_emitter([&next] { emit_gaze(next.fetch_add(4), 4); }, 300);
    ASSERT_TRUE(eventually([&] { return got.stamp_count() >= 20; }));
    // A reconnect waits for the running subscription pass, so the pump may go on.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(prp_client_reconnect(client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR) << "reconnect " << i;
        ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    }
    const size_t before = got.stamp_count();
    ASSERT_TRUE(eventually([&] { return got.stamp_count() >= before + 20; })) << "the stream runs after them";
    stop_subscription_pump();
    ASSERT_EQ(prp_client_destroy(client), PRP_ERROR_ENUM_NO_ERROR);
    client = nullptr;
    fake_platmod_stop_emitter();
    // What the departed client left queued goes back to the pool at the next turns.
    for (int i = 0; i < 3; ++i) {
        pris_embedded_manually_receive_and_process_commands(pris);
        pris_embedded_manually_process_subscriptions(pris);
    }
}

// Both pumps at once on one device: this thread's requests run the command
// pump through the keep-alive while the subscription pump delivers a 1,200 Hz
// stream. The emitter holds back while 100 packages are on their way, so a
// pump that a loaded machine delays loses nothing.
TEST_F(embedded_end_to_end, RequestsAndA1200HzStreamOnTwoPumps) {
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    std::atomic<bool> emitting{true};
    std::atomic<uint64_t> emitted{0};
    std::thread emitter([&] {
        auto due = std::chrono::steady_clock::now();
        while (emitting) {
            if (emitted - got.stamp_count() < 100) {
                emit_gaze(emitted + 1, 1);
                ++emitted;
            }
            due += std::chrono::microseconds(1'000'000 / 1200);
            std::this_thread::sleep_until(due);
        }
    });
    std::snprintf(fake_platmod_values()->device_name, sizeof(platmod_device_name_t), "%s", "two pumps");
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        std::string name;
        ASSERT_EQ(prp_client_property_get(
                      client, PRP_PROPERTY_ENUM_DEVICE_NAME,
                      [](const prp_property_union_t* v, void* user) {
                          *static_cast<std::string*>(user) = v->device_name.value;
                      },
                      &name),
                  PRP_ERROR_ENUM_NO_ERROR);
        ASSERT_EQ(name, "two pumps");
        ++answered;
    }
    emitting = false;
    emitter.join();
    ASSERT_TRUE(eventually([&] { return got.stamp_count() == emitted; }));
    EXPECT_GT(answered, 0);
    std::printf("two pumps: %d requests answered beside %llu packages\n", answered,
                static_cast<unsigned long long>(emitted.load()));
    std::lock_guard<std::mutex> hold(got.lock);
    for (size_t i = 0; i < got.stamps.size(); ++i) ASSERT_EQ(got.stamps[i], i + 1) << "every package once, in order";
}

// What the notices among the notifications say was lost.
uint64_t told_lost(received& got) {
    std::lock_guard<std::mutex> hold(got.lock);
    uint64_t lost = 0;
    for (const prp_property_notification_t& n : got.notifications) {
        if (n.property == PRP_PROPERTY_ENUM_WARNINGS) {
            lost += pris_loss_notice_count(n.value.warnings.value, sizeof n.value.warnings.value);
        }
    }
    return lost;
}

// One pass of the module with more points than the pool has fill messages:
// those that found one arrive, the rest are told as lost in one notice, and
// the log has one line for them.
TEST_F(embedded_end_to_end, PointsBeyondThePoolInOnePassAreToldAsLost) {
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    stop_subscription_pump();
    constexpr int POINTS = 300;
    constexpr int FILLS = MESSAGE_POOL_SIZE - MESSAGE_POOL_FILL_RESERVE;
    emit_gaze(1, POINTS);
    ASSERT_TRUE(eventually([&] {
        pris_embedded_manually_process_subscriptions(pris);
        prp_client_process_subscriptions_embedded(client);
        return got.stamp_count() == FILLS && got.notification_count() == 1;
    }));
    const std::string notice = "dropped " + std::to_string(POINTS - FILLS) + " packages of stream PRP_STREAM_ENUM_GAZE_POINT";
    {
        std::lock_guard<std::mutex> hold(got.lock);
        for (size_t i = 0; i < got.stamps.size(); ++i) ASSERT_EQ(got.stamps[i], i + 1);
        EXPECT_EQ(got.notifications[0].property, PRP_PROPERTY_ENUM_WARNINGS);
        EXPECT_STREQ(got.notifications[0].value.warnings.value, notice.c_str());
    }
    EXPECT_EQ(told_lost(got), static_cast<uint64_t>(POINTS - FILLS));
    EXPECT_EQ(device_dropped_packages(pris->devices, SUBSCRIPTION_TYPE_STREAM, PRP_STREAM_ENUM_GAZE_POINT),
              static_cast<uint64_t>(POINTS - FILLS));
    EXPECT_EQ(log.count_containing(notice), 1u);
    EXPECT_EQ(log.count_containing("Failed to allocate message"), 0u);
    // Nothing more comes: the loss is told once.
    pris_embedded_manually_process_subscriptions(pris);
    prp_client_process_subscriptions_embedded(client);
    EXPECT_EQ(got.notification_count(), 1u);
    std::printf("one pass of %d points: %zu delivered, %llu told lost, %zu log lines\n", POINTS, got.stamp_count(),
                static_cast<unsigned long long>(told_lost(got)), log.snapshot().size());
}

// A producer that does not wait for the pumps: whatever the split, every
// point either arrives, in order, or is among those the client is told of.
TEST_F(embedded_end_to_end, AnUnpacedProducerLosesOnlyWhatTheClientIsTold) {
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    constexpr uint64_t POINTS = 20'000;
    std::thread emitter([] { emit_gaze(1, static_cast<int>(POINTS)); });
    emitter.join();
    ASSERT_TRUE(eventually([&] { return got.stamp_count() + told_lost(got) == POINTS; }))
        << got.stamp_count() << " delivered, " << told_lost(got) << " told lost";
    std::lock_guard<std::mutex> hold(got.lock);
    for (size_t i = 1; i < got.stamps.size(); ++i) ASSERT_LT(got.stamps[i - 1], got.stamps[i]);
    std::printf("unpaced: %zu of %llu delivered\n", got.stamps.size(), static_cast<unsigned long long>(POINTS));
}

// ---- Notifications queued in the service across a stop and a new start ----

// A property as the rows use it: how the module reports a value (on the
// calling thread, to the service's callback) and what the client hears.
struct notified_property_t {
    const char* name;
    const char* item;  // the fake module's stem
    prp_property_enum_t property;
    void (*report)(int32_t value);
    uint32_t (*heard)(const prp_property_union_t& value);
    int32_t values[4];  // at the first start, left queued, at the new start, after it
};

const notified_property_t NOTIFIED_PROPERTIES[] = {
    {"calibration id (readable)", "property_calibration_id", PRP_PROPERTY_ENUM_CALIBRATION_ID,
     [](int32_t value) { fake_platmod_emit<platmod_int_callback_t>("property_calibration_id", value); },
     [](const prp_property_union_t& v) { return v.calibration_id.value; },
     {11, 22, 33, 44}},
    // Never readable: nothing but the next change would correct a stale value.
    {"user presence (never readable)", "stream_user_presence", PRP_PROPERTY_ENUM_USER_PRESENCE,
     [](int32_t value) {
         const platmod_stream_user_presence_t presence{1'000 + value, value};
         fake_platmod_emit<platmod_stream_user_presence_callback_t>("stream_user_presence", &presence);
     },
     // 0 undetermined, 1 away, 2 present travel as 1 to 3.
     [](const prp_property_union_t& v) { return v.user_presence.value - 1; },
     {2, 1, 0, 2}},
};

// The device's value of the row's property, which the fake module reports at
// once to a subscribe, as a real module does; nothing after the guard.
struct reports_at_subscribe_t {
    std::atomic<int32_t> value;
    reports_at_subscribe_t(const notified_property_t& row, int32_t initial) : value(initial) {
        fake_platmod_on_subscribe([this, &row](const char* item) {
            if (std::strcmp(item, row.item) == 0) row.report(value);
        });
    }
    ~reports_at_subscribe_t() { fake_platmod_on_subscribe(nullptr); }
};

// The start's answer, as the client's start callback hears it.
prp_error_enum_t start_notifications(prp_client_t* client, const notified_property_t& row, uint32_t* answer) {
    struct answer_t {
        const notified_property_t* row;
        uint32_t* out;
    } context{&row, answer};
    return prp_client_property_notification_start(
        client, row.property,
        [](const prp_property_union_t* v, void* user) {
            auto* a = static_cast<answer_t*>(user);
            *a->out = a->row->heard(*v);
        },
        &context);
}

// The values the client's notification callback heard for the property.
std::vector<uint32_t> heard_values(received& got, const notified_property_t& row) {
    std::lock_guard<std::mutex> hold(got.lock);
    std::vector<uint32_t> values;
    for (const prp_property_notification_t& n : got.notifications) {
        if (n.property == row.property) values.push_back(row.heard(n.value));
    }
    return values;
}

// Runs both pumps of this test's thread until the client heard the value.
bool pump_until_heard(pris_t* pris, prp_client_t* client, received& got, const notified_property_t& row,
                      uint32_t value) {
    return eventually([&] {
        pris_embedded_manually_process_subscriptions(pris);
        prp_client_process_subscriptions_embedded(client);
        const std::vector<uint32_t> values = heard_values(got, row);
        return std::find(values.begin(), values.end(), value) != values.end();
    });
}

void forget_notifications(received& got) {
    std::lock_guard<std::mutex> hold(got.lock);
    got.notifications.clear();
}

// A change queued while the client was subscribed, still in the service
// when the client stops the property and starts it again: the new start is
// answered with the device's value, and the old change never follows it;
// a change made after the new start does.
TEST_F(embedded_end_to_end, AChangeQueuedBeforeAStopNeverFollowsTheNextStart) {
    stop_subscription_pump();
    for (const notified_property_t& row : NOTIFIED_PROPERTIES) {
        SCOPED_TRACE(row.name);
        forget_notifications(got);
        const int32_t first = row.values[0], queued = row.values[1], now = row.values[2], after = row.values[3];
        reports_at_subscribe_t device(row, first);
        uint32_t answer = 0;
        ASSERT_EQ(start_notifications(client, row, &answer), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(answer, static_cast<uint32_t>(first));
        row.report(queued);  // queued; the subscription pump does not run
        ASSERT_EQ(prp_client_property_notification_stop(client, row.property), PRP_ERROR_ENUM_NO_ERROR);
        device.value = now;
        ASSERT_EQ(start_notifications(client, row, &answer), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(answer, static_cast<uint32_t>(now));
        row.report(after);
        ASSERT_TRUE(pump_until_heard(pris, client, got, row, static_cast<uint32_t>(after)));
        EXPECT_EQ(heard_values(got, row), std::vector<uint32_t>{static_cast<uint32_t>(after)});
        ASSERT_EQ(prp_client_property_notification_stop(client, row.property), PRP_ERROR_ENUM_NO_ERROR);
    }
}

// A subscription pump's turn that took its copy of the table and read the
// ring before the client's stop and new start were answered: the change it
// read is not sent to the client after them. The stop and the start run at
// the turn's line about a message it does not route, which it read before
// the change.
TEST_F(embedded_end_to_end, AChangeATurnReadBeforeAStopAndStartIsNotSentAfterThem) {
    stop_subscription_pump();
    const notified_property_t& row = NOTIFIED_PROPERTIES[0];
    const int32_t first = row.values[0], queued = row.values[1], now = row.values[2], after = row.values[3];
    reports_at_subscribe_t device(row, first);
    uint32_t answer = 0;
    ASSERT_EQ(start_notifications(client, row, &answer), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(answer, static_cast<uint32_t>(first));

    device_t* service_device = pris->devices;
    client_message_t foreign{};
    ASSERT_TRUE(message_pool_acquire_fill_message(&service_device->pool, &foreign));
    foreign.message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    circular_buffer_write(&service_device->subscription_ring, &foreign);
    row.report(queued);

    // As the client library's command pump would: the requests run on
    // another thread, which runs the command turns through the keep-alive.
    std::atomic<bool> restarted{false};
    uint32_t restart_answer = 0;
    hooked.once("Non-subscription package in subscription buffer", [&] {
        std::thread requests([&] {
            if (prp_client_property_notification_stop(client, row.property) != PRP_ERROR_ENUM_NO_ERROR) return;
            device.value = now;
            restarted = start_notifications(client, row, &restart_answer) == PRP_ERROR_ENUM_NO_ERROR;
        });
        requests.join();
    });
    pris_embedded_manually_process_subscriptions(pris);
    ASSERT_TRUE(restarted) << "the stop and start ran inside the turn";
    EXPECT_EQ(restart_answer, static_cast<uint32_t>(now));

    row.report(after);
    ASSERT_TRUE(pump_until_heard(pris, client, got, row, static_cast<uint32_t>(after)));
    EXPECT_EQ(heard_values(got, row), std::vector<uint32_t>{static_cast<uint32_t>(after)});
}

// The step a test runs once inside a subscription turn, on the thread of the
// turn: between its read of the ring and its copy of the table, or before a
// write of a notification whose subscription it found live.
std::atomic<std::function<void()>*> turn_step{nullptr};
std::atomic<device_turn_point_t> turn_step_point{DEVICE_TURN_READ};

struct step_in_turn_t {
    std::function<void()> step;
    explicit step_in_turn_t(std::function<void()> then, device_turn_point_t at = DEVICE_TURN_READ)
        : step(std::move(then)) {
        turn_step_point = at;
        turn_step = &step;
        device_set_subscription_turn_probe([](device_t*, device_turn_point_t point) {
            if (point != turn_step_point) return;
            if (std::function<void()>* run = turn_step.exchange(nullptr)) (*run)();
        });
    }
    ~step_in_turn_t() {
        device_set_subscription_turn_probe(nullptr);
        turn_step = nullptr;
    }
    bool ran() const { return turn_step == nullptr; }
};

// A start answered inside a subscription turn, between the turn's read of
// the ring and its copy of the table, and a change the device reports after
// that answer: the change reaches the client by the next turn. The turn that
// read before the start holds none of the start's notifications; the one
// that copies the table after it knows the new subscription.
TEST_F(embedded_end_to_end, AChangeAfterAStartMadeInsideATurnReachesTheClient) {
    stop_subscription_pump();
    for (const notified_property_t& row : NOTIFIED_PROPERTIES) {
        SCOPED_TRACE(row.name);
        forget_notifications(got);
        const int32_t first = row.values[0], changed = row.values[1];
        reports_at_subscribe_t device(row, first);
        std::atomic<bool> started{false};
        uint32_t answer = 0;
        {
            // As the client library's command pump would: the requests run on
            // another thread, which runs the command turns through the keep-alive.
            step_in_turn_t inside([&] {
                std::thread requests([&] {
                    if (start_notifications(client, row, &answer) != PRP_ERROR_ENUM_NO_ERROR) return;
                    started = true;
                    row.report(changed);
                });
                requests.join();
            });
            pris_embedded_manually_process_subscriptions(pris);
            ASSERT_TRUE(inside.ran());
        }
        ASSERT_TRUE(started) << "the start ran inside the turn";
        EXPECT_EQ(answer, static_cast<uint32_t>(first));
        pris_embedded_manually_process_subscriptions(pris);
        EXPECT_TRUE(eventually([&] {
            prp_client_process_subscriptions_embedded(client);
            const std::vector<uint32_t> values = heard_values(got, row);
            return !values.empty() && values.back() == static_cast<uint32_t>(changed);
        })) << "heard " << ::testing::PrintToString(heard_values(got, row));
        ASSERT_EQ(prp_client_property_notification_stop(client, row.property), PRP_ERROR_ENUM_NO_ERROR);
    }
}

// Streams keep their delivery: a sample queued before a stop still reaches
// the stream started again (a sample is no value that a start answered).
TEST_F(embedded_end_to_end, AStreamSampleQueuedBeforeAStopStillReachesTheNextStart) {
    stop_subscription_pump();
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    emit_gaze(1, 1);
    ASSERT_EQ(prp_client_stream_stop(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    emit_gaze(2, 1);
    ASSERT_TRUE(eventually([&] {
        pris_embedded_manually_process_subscriptions(pris);
        prp_client_process_subscriptions_embedded(client);
        std::lock_guard<std::mutex> hold(got.lock);
        return std::find(got.stamps.begin(), got.stamps.end(), 2u) != got.stamps.end();
    }));
    std::lock_guard<std::mutex> hold(got.lock);
    EXPECT_EQ(got.stamps, (std::vector<uint64_t>{1, 2}));
}

// The same service in service mode in this process: its threads serve a
// serialising client on "qarel-prp://" until stopped.
struct service_mode_in_process : ::testing::Test {
    pris_recorder_t log;
    refusing_allocator_t allocator;
    std::vector<uint8_t> platmod_memory = std::vector<uint8_t>(1 << 16);
    pris_t* pris = nullptr;
    received got;
    std::unique_ptr<client_block> memory = std::make_unique<client_block>();
    prp_client_t* client = nullptr;

    void SetUp() override {
        fake_platmod_reset();
        platmod_create_config_t config{};
        config.memory = platmod_memory.data();
        config.memory_size = platmod_memory.size();
        platmod_t* platmod = nullptr;
        ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
        const std::string base = "qarel-prp://e2e-service-" + std::to_string(getpid()) + "-";
        ASSERT_EQ(pris_internal_create(&pris, platmod, log.sink(), allocator.alloc(), nullptr, true, base.c_str()),
                  PRIS_ERROR_NO_ERROR);
        ASSERT_EQ(pris_start(pris), PRIS_ERROR_NO_ERROR);
        const std::string url = base + FAKE_PLATMOD_DEVICE_ID;
        // The device manager thread creates the device, the client thread makes it listen.
        ASSERT_TRUE(eventually([&] { return prp_service_listed(url); }));

        prp_client_config_t client_config;
        std::memset(&client_config, 0, sizeof client_config);
        std::snprintf(client_config.url, sizeof client_config.url, "%s", url.c_str());
        client_config.field_of_use = PRP_FIELD_OF_USE_1;
        got.record_from(&client_config);
        ASSERT_EQ(prp_client_create(&client, memory.get(), sizeof(client_block), &client_config,
                                    logging_setup{nullptr, nullptr, "test", nullptr},
                                    prp_accumulator_alloc_t{nullptr,
                                                            [](void*, size_t size) { return std::malloc(size); },
                                                            [](void*, void* block) { std::free(block); }},
                                    nullptr, nullptr),
                  PRP_ERROR_ENUM_NO_ERROR);
    }
    void TearDown() override {
        if (client != nullptr) prp_client_destroy(client);
        if (pris != nullptr) {
            pris_stop(pris);
            pris_destroy(pris);
        }
    }
    // Reads the subscription link until done() holds; false after 30 s.
    bool pump_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            if (transport_wait_object_t* object = prp_client_acquire_wait_object(client)) {
                transport_wait(&object, 1, 10'000, nullptr);
                prp_client_release_wait_object(client);
            }
            if (prp_client_process_subscriptions(client) != PRP_ERROR_ENUM_NO_ERROR) return false;
        }
        return true;
    }
};

TEST_F(service_mode_in_process, ServesRequestsAndAStreamOnItsThreadsUntilStopped) {
    std::snprintf(fake_platmod_values()->device_name, sizeof(platmod_device_name_t), "%s", "service mode");
    std::string name;
    ASSERT_EQ(prp_client_property_get(
                  client, PRP_PROPERTY_ENUM_DEVICE_NAME,
                  [](const prp_property_union_t* v, void* user) { *static_cast<std::string*>(user) = v->device_name.value; },
                  &name),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(name, "service mode");
    ASSERT_EQ(prp_client_stream_start(client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    for (int batch = 0; batch < 4; ++batch) {
        embedded_end_to_end::emit_gaze(1 + batch * 50, 50);
        ASSERT_TRUE(pump_until([&] { return got.stamp_count() >= static_cast<size_t>(50 * (batch + 1)); }));
    }
    for (size_t i = 0; i < got.stamps.size(); ++i) ASSERT_EQ(got.stamps[i], i + 1);
    prp_client_destroy(client);
    client = nullptr;

    EXPECT_EQ(pris_stop(pris), PRIS_ERROR_NO_ERROR);
    EXPECT_EQ(log.count_containing("Process client thread started"), 1u);
    EXPECT_EQ(pris_destroy(pris), PRIS_ERROR_NO_ERROR);
    pris = nullptr;
    EXPECT_EQ(log.count_containing("Send subscription thread shutting down"), 1u);
    EXPECT_EQ(allocator.live(), 0u) << "a block was not given back";
}

// A send that found a subscription live before the client's stop removed it
// is written before the stop is answered, so that the client has the change
// ahead of the answer and of its next start, never after them. The stop is
// made while the sender holds that send, which waits a while for the stop's
// answer: it must not come until the send goes on.
TEST_F(service_mode_in_process, AStopIsAnsweredOnlyOnceASendThatFoundItLiveIsWritten) {
    const notified_property_t& row = NOTIFIED_PROPERTIES[0];
    const int32_t first = row.values[0], queued = row.values[1], seen = row.values[2];
    reports_at_subscribe_t device(row, first);
    uint32_t answer = 0;
    ASSERT_EQ(start_notifications(client, row, &answer), PRP_ERROR_ENUM_NO_ERROR);
    // Every send before the one held has gone: the sender sends in order.
    row.report(seen);
    ASSERT_TRUE(pump_until([&] {
        const std::vector<uint32_t> values = heard_values(got, row);
        return std::find(values.begin(), values.end(), static_cast<uint32_t>(seen)) != values.end();
    }));

    std::atomic<bool> held{false}, released{false}, stopped{false};
    bool answered_during_send = false;
    {
        step_in_turn_t inside(
            [&] {
                held = true;
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (!stopped && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                answered_during_send = stopped;
                released = true;
            },
            DEVICE_TURN_LIVE_SEND);
        row.report(queued);
        ASSERT_TRUE(eventually([&] { return held.load(); })) << "no send found the subscription live";
        stopped = prp_client_property_notification_stop(client, row.property) == PRP_ERROR_ENUM_NO_ERROR;
        ASSERT_TRUE(eventually([&] { return released.load(); }));
    }
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(answered_during_send) << "the stop was answered before the send it overtook was written";
    ASSERT_TRUE(pump_until([&] {
        const std::vector<uint32_t> values = heard_values(got, row);
        return std::find(values.begin(), values.end(), static_cast<uint32_t>(queued)) != values.end();
    }));
}

// A raw local socket of this process on the embedded channels: the
// handshake written out byte by byte, a device connect handed over as a
// 24-byte record, and the response record read back word by word.
int raw_connect(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract name
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? fd : (close(fd), -1);
}

bool read_exact(int fd, void* out, size_t size) {
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t got = 0; got < size;) {
        const ssize_t n = read(fd, bytes + got, size - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The hello (1, mode, empty string), the 1 back, our pid, then the reply:
// client id and two strings. The strings are returned.
bool raw_handshake(int fd, uint32_t mode, uint32_t* client_id, std::string* first, std::string* second) {
    const uint8_t hello[9] = {1, 0, 0, 0, static_cast<uint8_t>(mode), static_cast<uint8_t>(mode >> 8), 0, 0, 0};
    uint8_t one[4] = {};
    if (write(fd, hello, sizeof hello) != 9 || !read_exact(fd, one, 4)) return false;
    if (one[0] != 1 || one[1] != 0 || one[2] != 0 || one[3] != 0) return false;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    if (write(fd, &pid, 4) != 4) return false;
    char reply[256] = {};
    const ssize_t n = read(fd, reply, sizeof reply - 1);
    if (n < 6) return false;
    std::memcpy(client_id, reply, 4);
    *first = reply + 4;
    *second = reply + 4 + first->size() + 1;
    return true;
}

TEST(embedded_records, ARawPeerOfThisProcessGetsItsResponseAsA24ByteRecord) {
    fake_platmod_reset();
    pris_recorder_t log;
    refusing_allocator_t allocator;
    std::vector<uint8_t> platmod_memory(1 << 16);
    platmod_create_config_t config{};
    config.memory = platmod_memory.data();
    config.memory_size = platmod_memory.size();
    platmod_t* platmod = nullptr;
    ASSERT_EQ(platmod_create(&platmod, &config), PLATMOD_ERROR_NO_ERROR);
    const std::string base = "prp-embedded://records-" + std::to_string(getpid()) + "-";
    pris_t* pris = nullptr;
    ASSERT_EQ(pris_internal_create(&pris, platmod, log.sink(), allocator.alloc(), nullptr, false, base.c_str()),
              PRIS_ERROR_NO_ERROR);
    pris_embedded_manually_receive_and_process_commands(pris);
    ASSERT_NE(pris->devices, nullptr);
    device_t* device = pris->devices;
    // Joined however the test ends, so that a failed step reports rather than aborts.
    struct command_pump_t {
        pris_t* pris;
        std::atomic<bool> stop{false};
        std::thread thread;
        explicit command_pump_t(pris_t* p) : pris(p) {
            // As the client library's pump does: commands, then subscriptions.
            thread = std::thread([this] {
                while (!stop) {
                    pris_embedded_manually_receive_and_process_commands(pris);
                    pris_embedded_manually_process_subscriptions(pris);
                }
            });
        }
        ~command_pump_t() { finish(); }
        void finish() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } command_pump(pris);

    const int command = raw_connect(std::string("records-") + std::to_string(getpid()) + "-" + FAKE_PLATMOD_DEVICE_ID);
    ASSERT_GE(command, 0);
    uint32_t command_id = 0;
    std::string subscription_url;
    std::string timesync_url;
    ASSERT_TRUE(raw_handshake(command, 20001, &command_id, &subscription_url, &timesync_url));
    const std::string internal = "prp-internal://";
    ASSERT_EQ(subscription_url.rfind(internal, 0), 0u) << subscription_url;
    const int subscription = raw_connect(subscription_url.substr(internal.size()));
    ASSERT_GE(subscription, 0);
    uint32_t subscription_id = 0;
    std::string empty_1;
    std::string empty_2;
    ASSERT_TRUE(raw_handshake(subscription, 20002, &subscription_id, &empty_1, &empty_2));
    EXPECT_EQ(empty_1, "");
    EXPECT_EQ(empty_2, "");

    // The request stays ours: the record carries its address, no release.
    prp_message_t request;
    prp_init_message(&request);
    request.transaction_id = 41;
    request.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    request.payload.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    request.payload.command_request.request.device_connect.connection_id = subscription_id;
    request.payload.command_request.request.device_connect.process_id = static_cast<uint32_t>(getpid());
    request.payload.command_request.request.device_connect.field_of_use = PRP_FIELD_OF_USE_1;
    uint64_t out_words[3] = {reinterpret_cast<uint64_t>(&request), 0, 0};
    ASSERT_EQ(write(command, out_words, sizeof out_words), 24);

    uint64_t in_words[3] = {};
    ASSERT_TRUE(read_exact(command, in_words, sizeof in_words));
    auto* response = reinterpret_cast<prp_message_t*>(in_words[0]);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(in_words[1], reinterpret_cast<uint64_t>(&release_embedded_message));
    EXPECT_EQ(in_words[2], reinterpret_cast<uint64_t>(device));
    EXPECT_EQ(response->transaction_id, 41u);
    EXPECT_EQ(response->operation, PRP_OPERATION_ENUM_COMMAND_RESPONSE);
    EXPECT_EQ(response->payload.command_response.command, PRP_COMMAND_ENUM_DEVICE_CONNECT);
    EXPECT_EQ(response->payload.command_response.status, PRP_ERROR_ENUM_NO_ERROR);
    // Handing it back as the record says returns it to the pool.
    reinterpret_cast<void (*)(prp_message_t*, void*)>(in_words[1])(response, reinterpret_cast<void*>(in_words[2]));

    // The connect's field-of-use notification may reach the subscription
    // socket as a record. As the client library does at disconnect: refuse
    // later sends, so the service keeps those messages, then hand back each
    // record already sent.
    ASSERT_EQ(shutdown(subscription, SHUT_RD), 0);
    uint64_t record[3];
    while (recv(subscription, record, sizeof record, MSG_DONTWAIT | MSG_WAITALL) == static_cast<ssize_t>(sizeof record))
        reinterpret_cast<void (*)(prp_message_t*, void*)>(record[1])(reinterpret_cast<prp_message_t*>(record[0]),
                                                                     reinterpret_cast<void*>(record[2]));
    close(command);
    close(subscription);
    ASSERT_TRUE(eventually([&] { return message_pool_free_count(&device->pool) == MESSAGE_POOL_SIZE; }));
    command_pump.finish();
    EXPECT_EQ(pris_destroy(pris), PRIS_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.live(), 0u);
}

}  // namespace
