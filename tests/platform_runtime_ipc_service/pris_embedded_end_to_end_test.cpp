// The embedded service end to end: a PRP client on "prp-embedded://" pumped
// as the client library pumps a legacy device (its keep-alive runs the
// command pump; another thread runs the subscription pump, then the
// client's), over the fake platform module. Notifications need a module that
// hands each subscriber its first value, so they are tested over the real
// one (prp_test_service_test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device.h"
#include "fake_platmod.h"
#include "message_pool.h"
#include "prp_client.h"
#include "server_fixtures.h"
#include "transport.h"

namespace {

struct client_block {
    alignas(16) uint8_t bytes[36864];
};

void command_turn(void* pris) { pris_embedded_manually_receive_and_process_commands(static_cast<pris_t*>(pris)); }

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
};

struct embedded_end_to_end : ::testing::Test {
    pris_recorder_t log;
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
        ASSERT_EQ(pris_embedded_create(&pris, platmod, log.sink(), allocator.alloc()), PRIS_ERROR_NO_ERROR);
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
        config.on_stream = [](prp_stream_enum_t stream, const prp_stream_union_t* data, void* user) {
            auto* r = static_cast<received*>(user);
            if (stream != PRP_STREAM_ENUM_GAZE_POINT) return;
            std::lock_guard<std::mutex> hold(r->lock);
            r->stamps.push_back(data->gaze_point.timestamp_us);
        };
        config.on_stream_user = &got;
        config.on_notification = [](const prp_property_notification_t* notification, void* user) {
            auto* r = static_cast<received*>(user);
            std::lock_guard<std::mutex> hold(r->lock);
            r->notifications.push_back(*notification);
        };
        config.on_notification_user = &got;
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

TEST_F(embedded_end_to_end, RequestsStreamsNotificationsCommandsAndTimeSync) {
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

}  // namespace
