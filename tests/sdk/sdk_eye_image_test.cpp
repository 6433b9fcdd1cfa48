// Eye images: regions cut out of client images built by hand, raw and as
// GIF files read back by the tests' decoder, the one device subscription of
// both kinds, and regions whose geometry leaves the image skipped without a
// read past it (the image buffers are exactly image_size bytes, for ASan).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "data_stream_helpers.h"
#include "data_streams.h"
#include "gif_decoder.h"
#include "subscription.h"

namespace {

// Hand-built client image records are fed straight into eye_image_stream_sink under the tracker's
// eye image callback id, or a diagnostics image is pushed through a fake device, and what raw and
// GIF subscribers receive is recorded. image_recorder keeps both kinds under one lock and decodes
// each GIF back to pixels, so raw and GIF results can be compared byte by byte. client_image owns
// a buffer of exactly image_size bytes and appends regions of seven values each. The fixture
// subscribes and flushes before feeding. The tests cover stride packing, wide pixels, the shared
// device subscription, regions outside the buffer and region counts out of range.
struct region_seen {
    // Position of the region within its record, counted from 0.
    int region_id;
    // The first of a region's seven values.
    int camera_id;
    int top;
    int left;
    int width;
    int height;
    int type;
    int64_t device_time_stamp;
    std::vector<uint8_t> bytes;  // raw: the packed rows; GIF: the decoded pixels
};

// Collects what both callbacks deliver; one object is passed as user data to the raw and the GIF
// subscriptions alike.
struct image_recorder {
    std::mutex lock;
    std::vector<region_seen> raw;
    std::vector<region_seen> gif;
    // Encoded as bits times 100 plus padding, so 12 bits with 4 of padding reads 1204.
    std::vector<int> raw_bits;  // bits and padding per pixel of each raw call

    static void on_raw(QarelProEyeImage* image, void* self) {
        auto* r = static_cast<image_recorder*>(self);
        const auto* data = static_cast<const uint8_t*>(image->data);
        // Only whole bytes count: 12 bits plus 4 of padding is 2 bytes a pixel, so a 2 by 2 region
        // must have 8 bytes.
        EXPECT_EQ(image->data_size, uint64_t(image->width) * image->height *
                                        ((image->bits_per_pixel + image->padding_per_pixel) / 8));
        std::lock_guard hold(r->lock);
        r->raw.push_back({image->region_id, image->camera_id, image->top, image->left, image->width, image->height,
                          image->type, image->device_time_stamp, {data, data + image->data_size}});
        r->raw_bits.push_back(image->bits_per_pixel * 100 + image->padding_per_pixel);
    }
    static void on_gif(QarelProEyeImageGif* image, void* self) {
        auto* r = static_cast<image_recorder*>(self);
        // A failed decode is still recorded, with whatever width, height and pixels the decoder
        // returned.
        decoded_gif decoded = decode_gif(static_cast<const uint8_t*>(image->data), image->data_size);
        EXPECT_TRUE(decoded.ok) << decoded.error;
        std::lock_guard hold(r->lock);
        // Width and height come from the decoded GIF rather than from the callback's header, so a
        // GIF with other dimensions shows up in the comparisons.
        r->gif.push_back({image->region_id, image->camera_id, image->top, image->left, decoded.width, decoded.height,
                          image->type, image->device_time_stamp, decoded.pixels});
    }
    // Takes the lock because in the device test the callbacks run on another thread while the test
    // polls.
    std::pair<size_t, size_t> counts() {
        std::lock_guard hold(lock);
        return {raw.size(), gif.size()};
    }
};

// A client image over a buffer of exactly its size, filled 0, 1, 2, ...
struct client_image {
    std::unique_ptr<uint8_t[]> pixels;
    qarel_diagnostics_image_t record{};

    // Byte i holds i modulo 256, so in buffers of up to 256 bytes each copied byte gives its own
    // offset.
    client_image(size_t size, uint32_t bits, uint32_t padding, int64_t device_time) : pixels(new uint8_t[size]) {
        for (size_t i = 0; i < size; ++i) pixels[i] = static_cast<uint8_t>(i);
        record.device_time_stamp = device_time;
        record.system_time_stamp = device_time;
        record.image_info = bits;
        record.image_extra = padding;
        record.kind = 1;
        record.image_size = size;
        record.image_data = pixels.get();
    }
    // camera id, left, top, width, height, stride, offset
    void add(uint32_t camera, uint32_t left, uint32_t top, uint32_t width, uint32_t height, uint32_t stride,
             uint32_t offset) {
        // Each call fills the next row with the seven values in the order of the parameters and
        // raises region_count.
        uint32_t* r = record.regions[record.region_count++];
        r[0] = camera;
        r[1] = left;
        r[2] = top;
        r[3] = width;
        r[4] = height;
        r[5] = stride;
        r[6] = offset;
    }
};

struct SdkEyeImages : ::testing::Test {
    sdk_session session;
    fake_device device{"sdk-eye-image", "SN-EYE-1"};
    QarelProEyeTracker* tracker = nullptr;
    stream_errors errors;
    image_recorder images;
    // Device time of the hand-fed images; the geometry test advances it for each image so that
    // each one has its own time.
    int64_t next_time = 2'000'000'000'000;

    void SetUp() override {
        ASSERT_EQ(session.initialized, QAREL_PRO_STATUS_OK);
        // This device announces advanced gaze but no diagnostics image stream, which is why the
        // device subscription fails in the shared-subscription test.
        ASSERT_TRUE(start_device(device, {PRP_STREAM_ENUM_ADVANCED_GAZE}));
        ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_stream_errors(tracker, stream_errors::on, &errors), QAREL_PRO_STATUS_OK);
    }
    void TearDown() override { qarel_pro_terminate(); }

    void subscribe_both() {
        ASSERT_EQ(qarel_pro_subscribe_to_eye_image(tracker, image_recorder::on_raw, &images), QAREL_PRO_STATUS_OK);
        ASSERT_EQ(qarel_pro_subscribe_to_eye_image_as_gif(tracker, image_recorder::on_gif, &images),
                  QAREL_PRO_STATUS_OK);
        // Flushed so that both subscriptions are in place before any image is fed.
        flush_task_thread(tracker);
    }
    void feed(client_image& image) {
        // Tests read the recorder right after this call without waiting, so they rely on the sink
        // calling the subscribers before it returns.
        eye_image_stream_sink(&image.record, stream_callback_id_as_user_data(eye_image_stream_callback_id(tracker)));
    }
};

TEST_F(SdkEyeImages, RegionsArePackedByStrideForRawAndGif) {
    subscribe_both();
    client_image image(64, 8, 0, next_time);
    image.add(1, 2, 3, 3, 2, 0, 0);   // stride 0: the width
    image.add(2, 0, 0, 2, 3, 5, 10);  // stride above the width: the gaps left out
    feed(image);

    ASSERT_EQ(images.raw.size(), 2u);
    ASSERT_EQ(images.gif.size(), 2u);
    // Region 0 has stride 0, so rows are 3 wide from offset 0: bytes 0 to 2, then 3 to 5; left and
    // top do not move the read. Region 1 has stride 5 and offset 10, so its rows start at 10, 15
    // and 20 and two bytes are taken from each.
    const std::vector<uint8_t> expected[2] = {{0, 1, 2, 3, 4, 5}, {10, 11, 15, 16, 20, 21}};
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        for (const std::vector<region_seen>* seen : {&images.raw, &images.gif}) {
            const region_seen& s = (*seen)[size_t(r)];
            // Ids follow the order in the record, while camera ids come from the first region
            // value.
            EXPECT_EQ(s.region_id, r);
            EXPECT_EQ(s.camera_id, r + 1);
            EXPECT_EQ(s.bytes, expected[r]);
            EXPECT_EQ(s.type, QAREL_PRO_EYE_IMAGE_TYPE_CROPPED);
            EXPECT_EQ(s.device_time_stamp, next_time);
        }
    }
    EXPECT_EQ(images.raw[0].left, 2);
    EXPECT_EQ(images.raw[0].top, 3);
    EXPECT_EQ(images.gif[0].left, 2);
    EXPECT_EQ(images.gif[1].width, 2);
    EXPECT_EQ(images.gif[1].height, 3);
    // 8 bits with 0 of padding.
    EXPECT_EQ(images.raw_bits[0], 800);
}

TEST_F(SdkEyeImages, WiderPixelsCopyWholePixelsAndGifReadsTheFirstBytes) {
    subscribe_both();
    // 12 bits and 4 of padding: two bytes a pixel.
    client_image image(32, 12, 4, next_time);
    // Offset 2 is in bytes and stride 3 is in pixels of two bytes: row 0 is bytes 2 to 5 and row 1
    // starts at 2 + 3 * 2 = 8, giving bytes 8 to 11.
    image.add(0, 0, 0, 2, 2, 3, 2);
    feed(image);
    ASSERT_EQ(images.raw.size(), 1u);
    EXPECT_EQ(images.raw[0].bytes, (std::vector<uint8_t>{2, 3, 4, 5, 8, 9, 10, 11}));
    EXPECT_EQ(images.raw_bits[0], 1204);
    ASSERT_EQ(images.gif.size(), 1u);
    // One byte per pixel: the first four bytes of the packed raw copy, not one byte taken from
    // each pixel.
    EXPECT_EQ(images.gif[0].bytes, (std::vector<uint8_t>{2, 3, 4, 5}));
}

TEST_F(SdkEyeImages, RawAndGifShareOneDeviceSubscription) {
    ASSERT_EQ(qarel_pro_subscribe_to_eye_image(tracker, image_recorder::on_raw, &images), QAREL_PRO_STATUS_OK);
    int id = eye_image_stream_callback_id(tracker);
    ASSERT_EQ(qarel_pro_subscribe_to_eye_image_as_gif(tracker, image_recorder::on_gif, &images), QAREL_PRO_STATUS_OK);
    // The GIF subscription reuses the callback id already made for raw, so there is one device
    // subscription.
    EXPECT_EQ(eye_image_stream_callback_id(tracker), id);
    flush_task_thread(tracker);
    // This device has no diagnostics images: one device subscription tried, one report.
    ASSERT_TRUE(wait_until(
        [&] { return errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EYE_IMAGE, "Failed to subscribe to eye image.") == 1; }));
    ASSERT_TRUE(log_recorder::wait_for("Failed to subscribe to eye images for eye tracker " + device.url() +
                                       " (SN-EYE-1) Error: "));
    ASSERT_EQ(qarel_pro_unsubscribe_from_eye_image(tracker, image_recorder::on_raw), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    // GIF still subscribes, so the subscription stays and the fed image reaches only the GIF side.
    EXPECT_TRUE(has_subscriptions(tracker));
    client_image image(16, 8, 0, next_time);
    // 4 by 4 at offset 0 in a 16-byte buffer ends exactly on the last byte.
    image.add(0, 0, 0, 4, 4, 0, 0);
    feed(image);
    EXPECT_EQ(images.counts(), (std::pair<size_t, size_t>{0, 1}));
    ASSERT_EQ(qarel_pro_unsubscribe_from_eye_image_as_gif(tracker, image_recorder::on_gif), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    EXPECT_FALSE(has_subscriptions(tracker));
    // With both kinds gone, the id reads -1.
    EXPECT_EQ(eye_image_stream_callback_id(tracker), -1);
    // Unsubscribing adds no further failure report.
    EXPECT_EQ(errors.count(QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EYE_IMAGE, "Failed to subscribe to eye image."),
              1u);
}

// Through the device: one stream start for both kinds, the image's regions
// to each, one stream stop when the last of them goes.
TEST(SdkEyeImagesFromDevice, OneDeviceStreamServesRawAndGif) {
    sdk_session session;
    fake_device device{"sdk-eye-device", "SN-EYE-2"};
    ASSERT_TRUE(start_device(device, {PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE}));
    QarelProEyeTracker* tracker = nullptr;
    ASSERT_EQ(qarel_pro_get_eyetracker(device.url().c_str(), &tracker), QAREL_PRO_STATUS_OK);
    image_recorder images;
    terminate_at_exit terminate;
    ASSERT_EQ(qarel_pro_subscribe_to_eye_image(tracker, image_recorder::on_raw, &images), QAREL_PRO_STATUS_OK);
    ASSERT_EQ(qarel_pro_subscribe_to_eye_image_as_gif(tracker, image_recorder::on_gif, &images), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    auto starts = [&] {
        return stream_commands(device, PRP_COMMAND_ENUM_STREAM_START, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE);
    };
    auto stops = [&] {
        return stream_commands(device, PRP_COMMAND_ENUM_STREAM_STOP, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE);
    };
    // Two subscriptions, one stream start.
    ASSERT_EQ(starts(), 1u);

    // One image, pushed once right after the stream start: raw and GIF
    // subscribers each get both its regions (GIF subscribers are called
    // first, so both counts are waited for).
    uint8_t pixels[32];
    for (int i = 0; i < 32; ++i) pixels[i] = static_cast<uint8_t>(100 + i);
    int64_t now = 0;
    ASSERT_EQ(qarel_pro_get_system_time_stamp(&now), QAREL_PRO_STATUS_OK);
    prp_message_t m = fake_prp_sample_stream(PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, 1);
    prp_stream_diagnostics_image_t& image = m.payload.stream_package.data.diagnostics_image;
    image = {};
    image.timestamp_us = uint64_t(now);
    image.image_info = 8;
    image.region_count = 2;
    const uint32_t regions[2][7] = {{1, 10, 20, 4, 2, 8, 0}, {2, 30, 40, 2, 2, 0, 16}};
    std::memcpy(image.regions, regions, sizeof regions);
    image.image_trailer = 2;
    image.image_size = sizeof pixels;
    image.image_data = pixels;
    fake_prp_push push;
    push.messages.push_back(m);
    device.service->push(push);
    ASSERT_TRUE(device.service->wait_for_pushes());
    ASSERT_TRUE(wait_until([&] { return images.counts() == std::pair<size_t, size_t>{2, 2}; }))
        << images.counts().first << " raw, " << images.counts().second << " GIF";
    {
        std::lock_guard hold(images.lock);
        // Region 0: width 4, stride 8, offset 0, giving bytes 0 to 3 and 8 to 11 of the pixels
        // that start at 100. Region 1: stride 0 and offset 16, giving bytes 16 to 19.
        EXPECT_EQ(images.raw[0].bytes, (std::vector<uint8_t>{100, 101, 102, 103, 108, 109, 110, 111}));
        EXPECT_EQ(images.raw[1].bytes, (std::vector<uint8_t>{116, 117, 118, 119}));
        // With 8-bit pixels the GIF pixels are the same packed rows as the raw bytes.
        EXPECT_EQ(images.gif[0].bytes, images.raw[0].bytes);
        EXPECT_EQ(images.gif[1].bytes, images.raw[1].bytes);
        // The second region has index 1 and camera 2.
        EXPECT_EQ(images.raw[1].region_id, 1);
        EXPECT_EQ(images.raw[1].camera_id, 2);
        EXPECT_EQ(images.gif[1].left, 30);
        EXPECT_EQ(images.gif[1].top, 40);
        EXPECT_EQ(images.raw[0].type, QAREL_PRO_EYE_IMAGE_TYPE_CROPPED);
    }
    ASSERT_EQ(qarel_pro_unsubscribe_from_eye_image_as_gif(tracker, image_recorder::on_gif), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    // Raw still subscribes, so the stream keeps running.
    EXPECT_EQ(stops(), 0u);
    ASSERT_EQ(qarel_pro_unsubscribe_from_eye_image(tracker, image_recorder::on_raw), QAREL_PRO_STATUS_OK);
    flush_task_thread(tracker);
    EXPECT_EQ(stops(), 1u);
    // Still the single start from before: no restart happened in between.
    EXPECT_EQ(starts(), 1u);
}

struct geometry_case {
    const char* name;
    uint64_t image_size;
    uint32_t bits;
    uint32_t width, height, stride, offset;
};

TEST_F(SdkEyeImages, RegionsOutsideTheImageAreSkipped) {
    subscribe_both();
    // For the one-byte-over case the last row ends at offset + 3 * 20 + 4 = 65 bytes, one past the
    // 64-byte buffer; the two-byte case needs (3 * 8 + 4) * 2 = 56 bytes from offset 9, reaching
    // 65.
    const geometry_case cases[] = {
        {"offset past the image", 64, 8, 2, 2, 0, 64},
        {"last row one byte over", 64, 8, 4, 4, 20, 64 - (3 * 20 + 4) + 1},
        {"last row of two-byte pixels one byte over", 64, 16, 4, 4, 8, 64 - (3 * 8 + 4) * 2 + 1},
        {"bytes per pixel 0", 64, 4, 2, 2, 0, 0},
        {"width 0", 64, 8, 0, 2, 0, 0},
        {"height 0", 64, 8, 2, 0, 0, 0},
        {"width x height over 32 bits", 64, 8, 65536, 65536, 0, 0},
        {"stride x height over 64 bits with wide pixels", 64, 0xFFFFFFF8u, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
        {"offset near 2^32", 64, 8, 1, 1, 0, 0xFFFFFFFFu},
    };
    for (const geometry_case& c : cases) {
        SCOPED_TRACE(c.name);
        client_image image(c.image_size, c.bits, 0, next_time += 100'000);
        image.add(9, 0, 0, c.width, c.height, c.stride, c.offset);
        image.add(3, 0, 0, 2, 2, 0, 0);  // a good region after the bad one still goes out
        image.record.image_info = c.bits;
        size_t before = images.counts().first;
        feed(image);
        // With pixels of no byte, or of half a gigabyte, the good region is out too.
        bool good_fits = c.bits == 8 || c.bits == 16;
        // Each case adds at most the good region, so the bad region is never delivered.
        ASSERT_EQ(images.counts().first, before + (good_fits ? 1 : 0));
        if (!good_fits) continue;
        // The good region keeps index 1 after index 0 is skipped, so ids are not renumbered.
        EXPECT_EQ(images.raw.back().region_id, 1);
        EXPECT_EQ(images.raw.back().camera_id, 3);
    }
    // The boundary itself: a last row ending on the last byte is inside.
    client_image exact(64, 8, 0, next_time += 100'000);
    // Offset 0 with 3 * 20 + 4 = 64 bytes needed ends exactly at byte 63.
    exact.add(4, 0, 0, 4, 4, 20, 64 - (3 * 20 + 4));
    size_t before = images.counts().first;
    feed(exact);
    ASSERT_EQ(images.counts().first, before + 1);
    EXPECT_EQ(images.raw.back().bytes.back(), 63);
    // Once per device subscription.
    ASSERT_TRUE(log_recorder::wait_for("Skipped eye image region 0 of eye tracker " + device.url()));
    flush_task_thread(tracker);
    // Flushing first lets any later log line arrive before counting; nine skipped regions still
    // produce one line.
    EXPECT_EQ(log_recorder::count("Skipped eye image region"), 1u);
}

TEST_F(SdkEyeImages, OddImagesAndRegionsThatNoGifCanHold) {
    subscribe_both();
    // A region count above the four a record holds reads four.
    client_image many(64, 8, 0, next_time);
    // Four 2 by 2 regions at offsets 0, 4, 8 and 12, all inside the 64 bytes.
    for (uint32_t r = 0; r < 4; ++r) many.add(r, 0, 0, 2, 2, 0, r * 4);
    many.record.region_count = 9;
    feed(many);
    EXPECT_EQ(images.counts(), (std::pair<size_t, size_t>{4, 4}));
    // A negative count reads none; an image without data holds no region.
    many.record.region_count = -1;
    feed(many);
    client_image empty(1, 8, 0, next_time);
    empty.add(0, 0, 0, 1, 1, 0, 0);
    empty.record.image_data = nullptr;
    feed(empty);
    EXPECT_EQ(images.counts(), (std::pair<size_t, size_t>{4, 4}));
    // 65536 pixels wide is 0 once cut to 16 bits: raw only.
    client_image wide(65536, 8, 0, next_time);
    wide.add(0, 0, 0, 65536, 1, 0, 0);
    feed(wide);
    // The raw region fits the 65536-byte buffer, so raw gains one while GIF stays at four.
    EXPECT_EQ(images.counts(), (std::pair<size_t, size_t>{5, 4}));
}

}  // namespace
