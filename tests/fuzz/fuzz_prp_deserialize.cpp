// PRP byte streams through a receive accumulator and the reader, cut into
// pieces, with an allocator that sometimes fails. Every decoded message is
// walked (blobs to their size, texts to their NUL, record texts within their
// arrays, counts within their capacity), then encoded, decoded and encoded
// again: the two encodings must be equal.
//
// Input: one allocator byte (bit n set: allocation n mod 8 fails), one reader
// version byte (0 to 3, anything else the latest), four piece sizes used in
// turn (0: the whole rest), then the byte stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "prp.h"

namespace {

// Prints which check broke and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what) {
    __builtin_printf("fuzz_prp_deserialize: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Messages of the fuzzer's size never need more; refusing keeps a header that
// announces 64 MiB from costing that much on every run.
constexpr size_t kLargestAllocation = 1 << 20;

// Refuses by a rolling mask: call k fails when bit k % 8 of fail_mask is set, so mask 0x05 refuses
// calls 0, 2, 8, 10 and so on.
struct fuzz_allocator {
    uint8_t fail_mask;
    unsigned calls;
    int live;

    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<fuzz_allocator*>(user);
        // calls advances on every request, refused or not, so the pattern repeats every eight
        // calls.
        bool refuse = (self->fail_mask >> (self->calls++ % 8)) & 1;
        if (refuse || size > kLargestAllocation) return nullptr;
        // live counts accepted requests, and each must be balanced by a release.
        ++self->live;
        return std::malloc(size);
    }
    static void release(void* user, void* block) {
        auto* self = static_cast<fuzz_allocator*>(user);
        // A null release ends the run, so every release must match a block from alloc.
        check(block != nullptr, "released NULL");
        --self->live;
        std::free(block);
    }
};

// Every log entry must be an error with a message shorter than 128 characters, exactly the tag
// "PRP" and two metadata items.
void on_log(logging_level level, void*, const char*, const char* message, logging_tag_list tags,
            logging_metadata* metadata) {
    check(level == LOGGING_LEVEL_ERROR, "log level");
    check(message != nullptr && std::strlen(message) < 128, "log message");
    check(tags.count == 1 && std::strcmp(tags.tags[0], "PRP") == 0, "log tag");
    check(metadata != nullptr && metadata->count == 2, "log metadata");
}

// One setup shared by every reader and writer call below, so all their logs pass through on_log.
constexpr logging_setup kLog{on_log, nullptr, "fuzz", nullptr};

// Walks one decoded message and reads every pointer it holds, each required to lie within the
// bytes the message was decoded from.
struct walker {
    const uint8_t* start;  // the accumulator's bytes the message was decoded from
    size_t size;
    volatile uint8_t sink;

    void touch(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        // Ordered so that size - n cannot wrap; every byte in range is then read so a sanitizer
        // sees a stray pointer.
        check(b >= start && n <= size && static_cast<size_t>(b - start) <= size - n, "pointer outside the input");
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + b[i]);
        sink = sum;
    }
    // A blob is null exactly when its size is 0, and a non-null blob must lie entirely within the
    // frame.
    void blob(const void* data, uint64_t n) {
        if (data == nullptr) {
            check(n == 0, "NULL blob with a size");
            return;
        }
        check(n != 0, "blob without a size");
        touch(data, n);
    }
    // The text must start inside the frame and, since touch covers strlen + 1 bytes, its NUL must
    // be inside too.
    void text(const char* t) {
        check(t != nullptr, "NULL text");
        check(t >= reinterpret_cast<const char*>(start) && t < reinterpret_cast<const char*>(start + size),
              "text outside the input");
        touch(t, std::strlen(t) + 1);
    }
    template <size_t N>
    void record_text(const char (&t)[N]) {
        check(std::memchr(t, 0, N) != nullptr, "record text without NUL");
    }
    // Counts are signed, so negative values fail as well as ones above capacity; capacity 4 allows
    // 0 to 4.
    void count(int32_t n, int32_t capacity) { check(n >= 0 && n <= capacity, "count outside the capacity"); }

    // Counts are checked against their capacities before any loop relies on them.
    void stream(const prp_stream_package_t& p) {
        const prp_stream_union_t& d = p.data;
        switch (p.stream) {
        case PRP_STREAM_ENUM_CUSTOM: blob(d.custom.data, d.custom.data_size); break;
        case PRP_STREAM_ENUM_IMAGE_COLLECTION:
            count(d.image_collection.region_count, 10);
            count(d.image_collection.item_count, 64);
            blob(d.image_collection.image_data, d.image_collection.image_size);
            break;
        case PRP_STREAM_ENUM_MULTIPLE_FACES: count(d.multiple_faces.face_count, 64); break;
        case PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE:
            blob(d.wearable_limited_image.image_data, d.wearable_limited_image.image_size);
            blob(d.wearable_limited_image.second_data, d.wearable_limited_image.second_size);
            break;
        case PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE:
            count(d.diagnostics_image.region_count, 4);
            blob(d.diagnostics_image.image_data, d.diagnostics_image.image_size);
            break;
        case PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE:
        case PRP_STREAM_ENUM_PRIMARY_CAMERA_IMAGE:
            blob(d.camera_image.image_data, d.camera_image.image_size);
            break;
        case PRP_STREAM_ENUM_WEARABLE_DIAGNOSTICS_IMAGE:
        case PRP_STREAM_ENUM_WEARABLE_IMAGE:
            count(d.wearable_image.region_count, 4);
            blob(d.wearable_image.image_data, d.wearable_image.image_size);
            break;
        case PRP_STREAM_ENUM_DEVICE_LOG:
            count(d.device_log.entry_count, 100);
            // entry_count was checked first, so the loop reads at most 100 entries, each a text
            // that must point into the frame.
            for (int32_t i = 0; i < d.device_log.entry_count; ++i) text(d.device_log.entries[i].text);
            break;
        default:
            // Stream kinds without a case here must still be below PRP_STREAMCOUNT.
            check(p.stream < PRP_STREAMCOUNT, "stream without a layout decoded");
            break;
        }
    }

    void property(prp_property_enum_t property, const prp_property_union_t& v) {
        check(property < PRP_PROPERTYCOUNT, "property without a layout decoded");
        switch (property) {
        case PRP_PROPERTY_ENUM_DEVICE_NAME: record_text(v.device_name.value); break;
        case PRP_PROPERTY_ENUM_DISPLAY_ID: record_text(v.display_id.value); break;
        case PRP_PROPERTY_ENUM_FAULTS: record_text(v.faults.value); break;
        case PRP_PROPERTY_ENUM_WARNINGS: record_text(v.warnings.value); break;
        case PRP_PROPERTY_ENUM_HARDWARE_CONFIGURATION: {
            const auto& h = v.hardware_configuration;
            count(h.unit_count, 4);
            count(h.item_count, 40);
            // unit_count is checked before this loop, so only the first units, at most 4, have
            // their list counts checked.
            for (int32_t i = 0; i < h.unit_count; ++i) count(h.units[i].list_count, 64);
            break;
        }
        case PRP_PROPERTY_ENUM_CALIBRATION_STIMULUS_POINTS: count(v.calibration_stimulus_points.count, 32); break;
        default: break;
        }
    }

    void request(const prp_command_request_t& r) {
        const prp_command_request_union_t& u = r.request;
        switch (r.command) {
        case PRP_COMMAND_ENUM_DEVICE_CONNECT:
            blob(u.device_connect.process_path, u.device_connect.process_path_size);
            blob(u.device_connect.process_name, u.device_connect.process_name_size);
            break;
        case PRP_COMMAND_ENUM_CUSTOM: blob(u.custom.data, u.custom.data_size); break;
        case PRP_COMMAND_ENUM_CALIBRATION_APPLY: blob(u.calibration_apply.data, u.calibration_apply.data_size); break;
        default: check(r.command < PRP_COMMANDCOUNT, "command without a layout decoded"); break;
        }
    }

    void response(const prp_command_response_t& r) {
        const prp_command_response_union_t& u = r.response;
        switch (r.command) {
        case PRP_COMMAND_ENUM_DEVICE_CONNECT: {
            const auto& c = u.device_connect;
            record_text(c.build_version);
            count(c.property_get_count, 25);
            count(c.property_set_count, 25);
            count(c.property_notify_count, 25);
            count(c.property_enumerate_count, 25);
            count(c.stream_count, 34);
            count(c.command_count, 33);
            count(c.compound_count, 5);
            // Each list's entries must lie below the same bound as that list's capacity; with
            // stream_count 3 the first three entries of streams must each be below 34.
            for (int32_t i = 0; i < c.property_get_count; ++i) check(c.property_get[i] < 25, "property kept");
            for (int32_t i = 0; i < c.stream_count; ++i) check(c.streams[i] < 34, "stream kept");
            for (int32_t i = 0; i < c.command_count; ++i) check(c.commands[i] < 33, "command kept");
            for (int32_t i = 0; i < c.compound_count; ++i) {
                // Every compound entry kept must name a stream below 5 and have at most 34
                // components.
                check(c.compound_streams[i].stream < 5, "compound stream kept");
                count(c.compound_streams[i].component_count, 34);
            }
            const auto& t = c.device_info;
            // Every fixed text of both device-info records must keep a NUL.
            record_text(t.text_1), record_text(t.text_2), record_text(t.text_3), record_text(t.text_4);
            record_text(t.text_5), record_text(t.text_6), record_text(t.text_7), record_text(t.text_8);
            record_text(t.text_9), record_text(c.device_info_internal.text_1);
            record_text(c.device_info_internal.text_2);
            break;
        }
        case PRP_COMMAND_ENUM_CUSTOM: blob(u.custom.data, u.custom.data_size); break;
        case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATIONS_START:
            property(u.property_notifications_start.property, u.property_notifications_start.value);
            break;
        case PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE:
            blob(u.calibration_retrieve.data, u.calibration_retrieve.data_size);
            break;
        case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE:
            count(u.diagnostic_images_retrieve.count, 32);
            for (int32_t i = 0; i < u.diagnostic_images_retrieve.count; ++i) {
                const auto& image = u.diagnostic_images_retrieve.images[i];
                record_text(image.name);
                blob(image.data, image.data_size);
            }
            break;
        case PRP_COMMAND_ENUM_LOGS_RETRIEVE:
            count(u.logs_retrieve.count, 16);
            for (int32_t i = 0; i < u.logs_retrieve.count; ++i) {
                record_text(u.logs_retrieve.logs[i].name);
                blob(u.logs_retrieve.logs[i].data, u.logs_retrieve.logs[i].data_size);
            }
            break;
        default: check(r.command < PRP_COMMANDCOUNT, "command without a layout decoded"); break;
        }
    }

    void message(const prp_message_t& m) {
        const prp_operation_union_t& p = m.payload;
        switch (m.operation) {
        case PRP_OPERATION_ENUM_STREAM_PACKAGE: stream(p.stream_package); break;
        case PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION:
        // Set requests are walked through the property_notification member of the payload union,
        // the same as notifications.
        case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST:
            property(p.property_notification.property, p.property_notification.value);
            break;
        case PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE:
            property(p.property_get_response.property, p.property_get_response.value);
            break;
        case PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE:
            count(p.property_enumeration_response.count, PRP_ENUMERATION_CAPACITY);
            break;
        case PRP_OPERATION_ENUM_COMMAND_REQUEST: request(p.command_request); break;
        case PRP_OPERATION_ENUM_COMMAND_RESPONSE: response(p.command_response); break;
        case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE:
            check(p.compound_stream_package.stream < PRP_COMPOUNDSTREAMCOUNT, "compound stream without a layout");
            // Only the wearable variant has a count to check.
            if (p.compound_stream_package.stream == PRP_COMPOUND_STREAM_ENUM_WEARABLE) {
                count(p.compound_stream_package.data.wearable.extra_count, 10);
            }
            break;
        default: check(m.operation < PRP_OPERATIONCOUNT, "operation"); break;
        }
    }
};

// Encodes into a buffer that grows on PRP_ERROR_BUFFER_TOO_SMALL.
std::vector<uint8_t> encode(int version, const prp_message_t& m) {
    // Starts at 4096 bytes and doubles after each PRP_ERROR_BUFFER_TOO_SMALL: 4096, 8192 and so
    // on; once the buffer reaches 2^28 the next refusal ends the run.
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        size_t written = 0;
        prp_error_t result = prp_serialize_version(version, &m, buffer.size(), buffer.data(), &written, kLog);
        if (result == PRP_ERROR_NO_ERROR) {
            // A successful encode must leave at least four bytes of the buffer unwritten.
            check(written <= buffer.size() - 4, "spare bytes used");
            buffer.resize(written);
            return buffer;
        }
        // Any other error on a message that has just decoded ends the run.
        check(result == PRP_ERROR_BUFFER_TOO_SMALL, "a decoded message does not encode");
        check(buffer.size() < (size_t{1} << 28), "buffer grows without end");
        buffer.resize(2 * buffer.size());
    }
}

void round_trip(int version, const prp_message_t& decoded) {
    // Encodings are compared rather than messages, since decoded texts and blobs point into the
    // bytes they were decoded from.
    std::vector<uint8_t> first = encode(version, decoded);
    prp_message_t again;
    size_t consumed = 0;
    check(prp_deserialize_version(version, first.data(), first.size(), &again, &consumed, kLog) ==
              PRP_ERROR_NO_ERROR,
          "an encoded message does not decode");
    // The reader must take exactly the whole encoding, no more and no less.
    check(consumed == first.size(), "consumed");
    std::vector<uint8_t> second = encode(version, again);
    check(first == second, "encodings differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kPrefix = 6;
    if (size < kPrefix) return 0;
    // Counters start at zero for every input, so the fail pattern begins at call 0 each run.
    fuzz_allocator allocator{data[0], 0, 0};
    // Version bytes 0 to 3 are used as given; any other, e.g. 7, selects
    // PRP_PROTOCOL_VERSION_LATEST.
    int version = data[1] <= 3 ? data[1] : PRP_PROTOCOL_VERSION_LATEST;
    const uint8_t* pieces = data + 2;
    const uint8_t* stream = data + kPrefix;
    size_t stream_size = size - kPrefix;

    static prp_accumulator_t acc;  // static: 4 KiB inline area
    // The static accumulator is initialized again for every input.
    check(prp_accumulator_init(&acc, {&allocator, fuzz_allocator::alloc, fuzz_allocator::release}) ==
              PRP_ERROR_NO_ERROR,
          "init");
    size_t at = 0;
    bool stopped = false;
    // Pieces are cut as in the prefix, size bytes in turn, 0 taking the rest; stopped ends feeding
    // once the held bytes are no frame.
    for (unsigned piece = 0; at < stream_size && !stopped; ++piece) {
        size_t n = pieces[piece % 4] == 0 ? stream_size - at : pieces[piece % 4];
        n = n < stream_size - at ? n : stream_size - at;
        // Each piece in a buffer of its own size, gone after the add.
        std::vector<uint8_t> input(stream + at, stream + at + n);
        // Copied by value, so the fields can be compared after a refused growth.
        const prp_accumulator_t before = acc;
        prp_error_t added = prp_accumulator_add_data(&acc, input.data(), n);
        if (added == PRP_ERROR_INTERNAL) {
            // A refused growth leaves everything as it was; the receiver
            // drops the link.
            check(acc.data == before.data && acc.used == before.used && acc.capacity == before.capacity,
                  "refused growth changed the accumulator");
            // Growth may be refused only when the piece did not fit the capacity already there,
            // e.g. used 4000 and capacity 4096 with a 200-byte piece.
            check(before.used + n > before.capacity, "refused although it fit");
            // Feeding stops, but the accumulator is still terminated below.
            break;
        }
        check(added == PRP_ERROR_NO_ERROR, "add");
        at += n;
        // Drains every complete message held before the next piece is added.
        for (;;) {
            prp_message_t message;
            size_t consumed = 0;
            prp_error_t result = prp_deserialize_version(version, acc.data, acc.used, &message, &consumed, kLog);
            if (result == PRP_ERROR_NEED_MORE_DATA) {
                // A partial frame must consume nothing, so its bytes stay for the next piece.
                check(consumed == 0, "consumed without a message");
                break;
            }
            size_t frame = 0;
            // Computed for both outcomes: invalid data is skipped by this size, and a decoded
            // message must match it.
            const prp_error_t framed = prp_frame_size(acc.data, acc.used, &frame);
            if (result == PRP_ERROR_INVALID_DATA) {
                check(consumed == 0, "consumed a malformed message");
                // A receiver passes over a whole frame whose payload does not
                // decode, and drops a link whose bytes are no frame.
                if (framed != PRP_ERROR_NO_ERROR) {
                    stopped = true;
                    break;
                }
                // The frame must be at least 16 bytes and be held entirely before it is skipped.
                check(frame >= 16 && frame <= acc.used, "frame size");
                check(prp_accumulator_consume_data(&acc, frame) == PRP_ERROR_NO_ERROR, "skip");
                continue;
            }
            check(result == PRP_ERROR_NO_ERROR, "result outside the reader's");
            // A decoded message must take at least 16 bytes and no more than are held.
            check(consumed >= 16 && consumed <= acc.used, "consumed");
            check(framed == PRP_ERROR_NO_ERROR && frame == consumed, "frame size of a message");
            // The walk is bounded by the first consumed bytes of acc.data and runs before consume,
            // while they are still the frame the message came from.
            walker{acc.data, consumed, 0}.message(message);
            round_trip(version, message);
            check(prp_accumulator_consume_data(&acc, consumed) == PRP_ERROR_NO_ERROR, "consume");
        }
    }
    // The accumulator must terminate cleanly, and every block it took must be released by then.
    check(prp_accumulator_term(&acc) == PRP_ERROR_NO_ERROR, "term");
    check(allocator.live == 0, "block not released");
    return 0;
}
