// Eye images: each region of a device's diagnostics image goes to raw
// subscribers as packed rows and to GIF subscribers as one GIF file per
// region, shared by them; both kinds ride on one device subscription.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "data_streams.h"
#include "qarel_pro_internal.h"
#include "time_synchronization.h"

namespace {

// One registry for every tracker's raw and GIF subscribers, keyed by callback id. Each access goes
// through sync_callback_data.
stream_data_t* callbacks = nullptr;
qarel_threads_mutex_t* sync_callback_data = nullptr;

// Owned by the subscriber's meta data and freed with it.
struct eye_image_subscriber_t {
    // 0 for a raw subscriber, 1 for a GIF subscriber.
    int gif;
    void* user_data;
};

// Device subscriptions whose bad region has been logged already.
std::mutex logged_mutex;
// A callback id stays listed until its device subscription is made again, so a bad region is
// logged once per subscription and not once per image.
std::vector<int> logged_callback_ids;

constexpr stream_module_texts_t EYE_IMAGE_TEXTS = {
    "Failed to subscribe to eye images for eye tracker %s (%s) Error: %s",
    "Failed to subscribe to eye image.",
    "Failed to unsubscribe from eye images for eye tracker %s (%s) Error: %s",
    QAREL_PRO_STREAM_ERROR_SOURCE_SUBSCRIPTION_EYE_IMAGE,
};

// Indexes into each region's seven 32-bit fields.
enum region_field_t { CAMERA_ID, LEFT, TOP, WIDTH, HEIGHT, STRIDE, OFFSET };

QarelProStatus device_unsubscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int) {
    return stream_report_unsubscribe(tracker, EYE_IMAGE_TEXTS,
                                     convert_ol_error_code(qarel_diagnostics_image_unsubscribe(device)));
}

// Clearing the id first lets a new subscription log a bad region again. The device's answer goes
// through stream_report_start, with device_unsubscribe naming the item to retry.
QarelProStatus device_subscribe(QarelProEyeTracker* tracker, qarel_device_t* device, int callback_id) {
    {
        std::lock_guard lock(logged_mutex);
        std::erase(logged_callback_ids, callback_id);
    }
    return stream_report_start(
        tracker, EYE_IMAGE_TEXTS, device_unsubscribe,
        convert_ol_error_code(qarel_diagnostics_image_subscribe(device, eye_image_stream_sink,
                                                                stream_callback_id_as_user_data(callback_id))));
}

void release(int callback_id) { stream_data_remove(&callbacks, sync_callback_data, callback_id); }

void free_subscriber(void* record) { delete static_cast<eye_image_subscriber_t*>(record); }

// Raw and GIF subscribers share this path and differ only in the flag. A null tracker or function
// is an invalid parameter. If either allocation fails nothing is registered and FATAL_ERROR is
// returned. Once registered, the record belongs to the meta data and is freed through
// free_subscriber.
QarelProStatus add(QarelProEyeTracker* tracker, stream_function_t function, void* user_data, int gif) {
    if (tracker == nullptr || function == nullptr) return QAREL_PRO_STATUS_INVALID_PARAMETER;
    auto* record = new (std::nothrow) eye_image_subscriber_t{gif, user_data};
    auto* meta = record != nullptr ? new (std::nothrow) stream_meta_data_t{0, function, free_subscriber, record, 0}
                                   : nullptr;
    if (meta == nullptr) {
        delete record;
        return QAREL_PRO_STATUS_FATAL_ERROR;
    }
    return stream_subscription_add_with_meta_data(&callbacks, sync_callback_data, tracker, function, device_subscribe,
                                                  device_unsubscribe, release, record, meta);
}

// The function pointer alone picks the subscriber, so the raw and GIF unsubscribes are the same
// call.
QarelProStatus remove(QarelProEyeTracker* tracker, stream_function_t function) {
    return stream_subscription_remove(&callbacks, sync_callback_data, tracker, function, device_unsubscribe);
}

// The region's packed size when its rows lie inside the image, else 0. Every
// figure is device-chosen, so each product is checked in 64 bits.
uint64_t region_size(const qarel_diagnostics_image_t& image, const uint32_t* region, uint64_t bytes_per_pixel) {
    uint64_t width = region[WIDTH];
    uint64_t height = region[HEIGHT];
    if (width == 0 || height == 0 || bytes_per_pixel == 0 || image.image_data == nullptr) return 0;
    // A stride of 0 means the rows are packed, so the stride equals the width.
    uint64_t stride = region[STRIDE] != 0 ? region[STRIDE] : width;
    uint64_t last_row = 0;
    uint64_t end = 0;
    // Requires ((height-1)*stride + width)*bpp + offset <= image_size. For width 4, height 3,
    // stride 6, 2 bytes per pixel and offset 10: last_row 12, end 16, then 32, then 42.
    if (__builtin_mul_overflow(height - 1, stride, &last_row) || __builtin_add_overflow(last_row, width, &end) ||
        __builtin_mul_overflow(end, bytes_per_pixel, &end) || __builtin_add_overflow(end, region[OFFSET], &end) ||
        end > image.image_size) {
        return 0;
    }
    uint64_t size = 0;
    // The packed size is width*height*bpp, 24 in the example above. The SIZE_MAX check matters
    // where size_t is narrower than 64 bits.
    if (__builtin_mul_overflow(width, height, &size) || __builtin_mul_overflow(size, bytes_per_pixel, &size) ||
        size > SIZE_MAX) {
        return 0;
    }
    return size;
}

// The id is recorded under the lock, and only the first caller for it logs. The property reads and
// the log run after the lock is released.
void log_bad_region(QarelProEyeTracker* tracker, int callback_id, int region_id) {
    {
        std::lock_guard lock(logged_mutex);
        if (std::find(logged_callback_ids.begin(), logged_callback_ids.end(), callback_id) !=
            logged_callback_ids.end()) {
            return;
        }
        logged_callback_ids.push_back(callback_id);
    }
    char address[QAREL_PRO_PROPERTY_SIZE];
    char serial[QAREL_PRO_PROPERTY_SIZE];
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_ADDRESS, address);
    eyetracker_get_property(tracker, QAREL_PRO_PROPERTY_SERIAL_NUMBER, serial);
    log_message(QAREL_PRO_LOG_LEVEL_ERROR,
                "Skipped eye image region %d of eye tracker %s (%s): it does not lie inside the image", region_id,
                address, serial);
}

// tried makes the encoding happen at most once per region. file stays null when it fails, and GIF
// subscribers then get nothing. record is shared by every GIF subscriber.
struct region_gif_t {
    bool tried;
    uint8_t* file;
    QarelProEyeImageGif record;
};

// Walks the callback id's subscribers, dropping each meta reference after its callback. The GIF is
// encoded only when the first GIF subscriber is reached, so regions with only raw subscribers are
// never encoded.
void deliver_region(int callback_id, QarelProEyeImage& raw, region_gif_t& gif) {
    stream_cursor_t cursor{};
    stream_function_t function = nullptr;
    void* data = nullptr;
    stream_meta_data_t* meta = nullptr;
    for (bool more = stream_get_first_callback_with_meta(&callbacks, sync_callback_data, callback_id, &cursor,
                                                         &function, &data, &meta);
         more; more = stream_get_next_callback_with_meta(sync_callback_data, &cursor, &function, &data, &meta)) {
        auto* subscriber = static_cast<eye_image_subscriber_t*>(data);
        if (subscriber->gif == 0) {
            reinterpret_cast<QarelProEyeImageCallback>(function)(&raw, subscriber->user_data);
        } else {
            if (!gif.tried) {
                gif.tried = true;
                size_t size = 0;
                uint64_t pixels = static_cast<uint64_t>(static_cast<uint16_t>(raw.width)) *
                                  static_cast<uint16_t>(raw.height);
                // The encoder reads 16-bit width x 16-bit height bytes.
                if (pixels <= raw.data_size &&
                    qarel_create_gray_scale_gif(static_cast<const uint8_t*>(raw.data), raw.width, raw.height,
                                                &gif.file, &size) == QAREL_PRO_STATUS_OK) {
                    // record.data points at gif.file, which the sink frees after every subscriber
                    // has been called.
                    gif.record = {raw.device_time_stamp, raw.system_time_stamp, raw.type, raw.camera_id, size,
                                  gif.file, raw.region_id, raw.top, raw.left};
                }
            }
            if (gif.file != nullptr) {
                reinterpret_cast<QarelProEyeImageAsGifCallback>(function)(&gif.record, subscriber->user_data);
            }
        }
        stream_unref_meta_data(meta, sync_callback_data);
    }
}

}  // namespace

void eye_image_stream_initialize() {
    callbacks = nullptr;
    // The registry starts empty with a new mutex, and no subscription counts as logged.
    sync_callback_data = qarel_threads_mutex_create();
    std::lock_guard lock(logged_mutex);
    logged_callback_ids.clear();
}

void eye_image_stream_forget() {
    // Constructs new objects in place without destroying the old ones, so a lock held at the fork
    // is never unlocked and the old vector's storage is never freed.
    new (&logged_mutex) std::mutex;
    new (&logged_callback_ids) std::vector<int>;
}

void eye_image_stream_terminate() {
    while (callbacks != nullptr) stream_data_remove(&callbacks, sync_callback_data, callbacks->callback_id);
    qarel_threads_mutex_destroy(sync_callback_data);
    sync_callback_data = nullptr;
}

QarelProStatus eye_image_stream_subscribe(QarelProEyeTracker* tracker, QarelProEyeImageCallback function,
                                          void* user_data) {
    return add(tracker, reinterpret_cast<stream_function_t>(function), user_data, 0);
}

QarelProStatus eye_image_stream_subscribe_as_gif(QarelProEyeTracker* tracker, QarelProEyeImageAsGifCallback function,
                                                 void* user_data) {
    return add(tracker, reinterpret_cast<stream_function_t>(function), user_data, 1);
}

QarelProStatus eye_image_stream_unsubscribe(QarelProEyeTracker* tracker, QarelProEyeImageCallback function) {
    return remove(tracker, reinterpret_cast<stream_function_t>(function));
}

QarelProStatus eye_image_stream_unsubscribe_as_gif(QarelProEyeTracker* tracker,
                                                   QarelProEyeImageAsGifCallback function) {
    return remove(tracker, reinterpret_cast<stream_function_t>(function));
}

void eye_image_stream_sink(const void* record, void* user_data) {
    const auto& image = *static_cast<const qarel_diagnostics_image_t*>(record);
    int callback_id = stream_callback_id_from_user_data(user_data);
    QarelProEyeTracker* tracker = stream_get_callback_eyetracker(&callbacks, sync_callback_data, callback_id);
    // An image for an id no longer registered is dropped.
    if (tracker == nullptr) return;
    QarelProEyeImage raw{};
    raw.device_time_stamp = image.device_time_stamp;
    raw.system_time_stamp =
        time_synchronization_calculate_system_time_stamp(tracker, image.device_time_stamp, image.system_time_stamp);
    raw.bits_per_pixel = static_cast<int>(image.image_info);
    raw.padding_per_pixel = static_cast<int>(image.image_extra);
    raw.type = static_cast<QarelProEyeImageType>(convert_ol_eye_image_type(static_cast<int>(image.kind)));
    // Bits per pixel plus padding, divided down to whole bytes: 12 + 4 gives 2 and 10 + 0 gives 1.
    // A result of 0 makes every region bad.
    uint64_t bytes_per_pixel = (static_cast<uint64_t>(image.image_info) + image.image_extra) / 8;
    // At most four regions are read, and a negative count reads none.
    int region_count = std::clamp(image.region_count, 0, 4);
    const auto* pixels = static_cast<const uint8_t*>(image.image_data);

    for (int r = 0; r < region_count; ++r) {
        const uint32_t* region = image.regions[r];
        uint64_t size = region_size(image, region, bytes_per_pixel);
        // A bad region is logged and skipped while the others are still delivered.
        if (size == 0) {
            log_bad_region(tracker, callback_id, r);
            continue;
        }
        auto* packed = static_cast<uint8_t*>(std::malloc(size));
        // A failed allocation skips the region silently.
        if (packed == nullptr) continue;
        size_t row_bytes = region[WIDTH] * bytes_per_pixel;
        size_t stride_bytes = (region[STRIDE] != 0 ? region[STRIDE] : region[WIDTH]) * bytes_per_pixel;
        for (uint32_t row = 0; row < region[HEIGHT]; ++row) {
            // Row r is copied from offset + r*stride_bytes to r*row_bytes. In the example row 2
            // comes from bytes 34 to 41 into bytes 16 to 23.
            std::memcpy(packed + row * row_bytes, pixels + region[OFFSET] + row * stride_bytes, row_bytes);
        }
        raw.width = static_cast<int>(region[WIDTH]);
        raw.height = static_cast<int>(region[HEIGHT]);
        raw.camera_id = static_cast<int>(region[CAMERA_ID]);
        raw.top = static_cast<int>(region[TOP]);
        raw.left = static_cast<int>(region[LEFT]);
        raw.region_id = r;
        raw.data_size = size;
        raw.data = packed;
        // raw is reused across regions, with each region's fields overwritten. gif starts fresh so
        // each region gets its own encoding.
        region_gif_t gif{};
        deliver_region(callback_id, raw, gif);
        std::free(gif.file);
        // Both buffers are freed once every subscriber returns, so a subscriber's pointers are
        // valid only during its callback.
        std::free(packed);
    }
}

int eye_image_stream_callback_id(QarelProEyeTracker* tracker) {
    // -1 when the tracker has no subscription here.
    return stream_get_callback_id(&callbacks, sync_callback_data, tracker);
}
