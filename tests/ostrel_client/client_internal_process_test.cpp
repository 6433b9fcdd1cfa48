// Internal streams, custom streams, capabilities, a maintenance subscription
// and the retrieval commands on a device whose service is another process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "api_fixture.h"
#include "child_process.h"
#include "fake_prp_service.h"

namespace {

// Collects values under a mutex, so callbacks and the predicate given to pump_until can both touch
// the vector without racing.
struct seen {
    std::mutex lock;
    std::vector<uint32_t> values;
    void add(uint32_t v) {
        std::lock_guard<std::mutex> hold(lock);
        values.push_back(v);
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return values.size();
    }
};

TEST(InternalInAnotherProcess, StreamsCapabilitiesFaultsAndRetrieval) {
    const std::string name = fake_prp_unique_name("iproc");
    child_process peer;
    // The peer offers commands 21, 25, 26 and 27, streams 1 and 33, notifications for property 21,
    // and gets for properties 13 and 14. It offers no settable properties, which is why the
    // capability rows below that need a writable property come out unsupported.
    ASSERT_TRUE(peer.start(FAKE_PRP_SERVICE_PATH, {"fake-prp-service", "--url", "qarel-prp://" + name, "--commands",
                                                   "21,25,26,27", "--streams", "1,33", "--notify", "21",
                                                   "--gettable", "13,14"}));
    // Waiting for READY keeps qarel_device_create from connecting before the peer is listening.
    ASSERT_EQ(peer.line_with("READY"), "READY");
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    qarel_device_t* device = nullptr;
    ASSERT_EQ(qarel_device_create(counted.api, ("qarel-prp://" + name).c_str(), QAREL_FIELD_OF_USE_INTERACTIVE,
                                  &device),
              QAREL_ERROR_NO_ERROR);
    // The first channel-0 request the peer reports must begin with this prefix; rfind with
    // position 0 only matches at the start of the line.
    ASSERT_EQ(peer.line_with("REQUEST 0 ").rfind("REQUEST 0 1 9 1 ", 0), 0u);

    struct capability_row {
        qarel_internal_capability_t capability;
        qarel_supported_t expected;
    } rows[] = {
        {QAREL_INTERNAL_CAPABILITY_DIAGNOSTIC_IMAGES, QAREL_SUPPORTED},
        {QAREL_INTERNAL_CAPABILITY_LOG_FILES, QAREL_SUPPORTED},
        {QAREL_INTERNAL_CAPABILITY_FAULTS_NOTIFICATIONS, QAREL_SUPPORTED},
        {QAREL_INTERNAL_CAPABILITY_FACE_ID, QAREL_NOT_SUPPORTED},  // property 14 cannot be written
        {QAREL_INTERNAL_CAPABILITY_POWER_SAVE, QAREL_NOT_SUPPORTED},
    };
    for (const auto& r : rows) {
        // Seeded with 7, which matches neither expected value, so the compare fails if the call
        // leaves the output unwritten.
        auto supported = static_cast<qarel_supported_t>(7);
        EXPECT_EQ(qarel_internal_capability_supported(device, r.capability, &supported), QAREL_ERROR_NO_ERROR);
        EXPECT_EQ(supported, r.expected) << r.capability;
    }
    qarel_supported_t supported{};
    ASSERT_EQ(qarel_internal_stream_supported(device, QAREL_INTERNAL_STREAM_ABSOLUTE_EYE_OPENNESS, &supported),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(supported, QAREL_SUPPORTED);

    seen openness, custom, faults;
    ASSERT_EQ(qarel_absolute_eye_openness_subscribe(
                  device, [](const void*, void* u) { static_cast<seen*>(u)->add(0); }, &openness),
              QAREL_ERROR_NO_ERROR);
    // The process's custom sample carries the id of seed 1.
    const uint32_t custom_id =
        fake_prp_sample_stream(PRP_STREAM_ENUM_CUSTOM, 1).payload.stream_package.data.custom.custom_stream_id;
    // The callback records the id of each custom package, so the first entry can be compared with
    // custom_id below.
    ASSERT_EQ(qarel_custom_stream_subscribe(
                  device,
                  [](const void* r, void* u) {
                      static_cast<seen*>(u)->add(static_cast<const qarel_custom_stream_data_t*>(r)->custom_stream_id);
                  },
                  static_cast<int32_t>(custom_id), &custom),
              QAREL_ERROR_NO_ERROR);
    // Only the number of fault callbacks matters here; the length of the text is recorded only
    // because the collector takes a number.
    ASSERT_EQ(qarel_faults_subscribe(
                  device, [](const char* t, void* u) { static_cast<seen*>(u)->add(static_cast<uint32_t>(std::strlen(t))); },
                  &faults),
              QAREL_ERROR_NO_ERROR);
    // Five samples on stream 33 feed the openness callback and three on stream 1 feed the custom
    // one. The faults count waits for two calls: the single pushed notification accounts for only
    // one of them.
    peer.say("push stream 33 5");
    peer.say("push stream 1 3");
    peer.say("push notification 21 1");
    ASSERT_TRUE(pump_until(device, [&] { return openness.size() >= 5 && custom.size() >= 3 && faults.size() >= 2; }));
    EXPECT_EQ(custom.values[0], custom_id);

    int image_calls = 0;
    // Command 21 is offered, but the peer returns no images. The receiver is still called exactly
    // once, with a count of zero.
    ASSERT_EQ(qarel_diagnostic_images_retrieve(
                  device,
                  [](int32_t count, const qarel_diagnostic_image_entry_t*, void* u) {
                      EXPECT_EQ(count, 0);
                      ++*static_cast<int*>(u);
                  },
                  &image_calls),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(image_calls, 1);
    int log_calls = 0;
    // For logs, an empty answer means the receiver is never called, unlike the image retrieval
    // above.
    ASSERT_EQ(qarel_logs_retrieve(
                  device, [](const qarel_log_file_t*, void* u) { ++*static_cast<int*>(u); }, &log_calls),
              QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(log_calls, 0);
    // The custom subscription is removed explicitly before the device is destroyed. The peer exits
    // only when it is told to quit.
    EXPECT_EQ(qarel_custom_stream_unsubscribe(device, static_cast<int32_t>(custom_id)), QAREL_ERROR_NO_ERROR);
    EXPECT_EQ(qarel_device_destroy(device), QAREL_ERROR_NO_ERROR);
    peer.say("quit");
}

}  // namespace
