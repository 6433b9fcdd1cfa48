// Device byte streams through the package parser, cut into pieces, with
// parser memory of varying size and an allocator that sometimes fails. Every
// value the parser hands out is walked: texts to their NUL, blobs to their
// end, records and row columns one by one, so that a pointer outside the
// arena or the held payload shows at once.
//
// Input: two bytes of arena size (in units of 2 bytes), one allocator byte
// (bit n set: allocation n mod 8 fails; 0xFF: also no log function), four
// piece sizes used in turn (0: the whole rest), then the byte stream. The
// allocator is always installed: the heap would take whatever length a header
// announces, up to a gigabyte per packet, and slow the run to a crawl.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qtp_parser.h"

namespace {

[[noreturn]] void fail(const char* what) {
    __builtin_printf("fuzz_qtp_parser: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// No real payload is larger than the fuzzer's input; refusing more keeps a
// header that announces a gigabyte from costing one.
constexpr size_t kLargestAllocation = 1 << 20;

struct fuzz_allocator {
    uint8_t fail_mask;
    unsigned calls;
    int live;
    const uint8_t* block;  // the one payload buffer the parser may hold
    size_t block_size;
    std::vector<size_t> refused;  // the sizes refused while the current piece is parsed

    static void* alloc(void* user, size_t size) {
        auto* self = static_cast<fuzz_allocator*>(user);
        bool refuse = (self->fail_mask >> (self->calls++ % 8)) & 1;
        check(self->live == 0, "a second payload buffer while one is held");
        if (refuse || size > kLargestAllocation) {
            self->refused.push_back(size);
            return nullptr;
        }
        void* block = std::malloc(size);
        ++self->live;
        self->block = static_cast<const uint8_t*>(block);
        self->block_size = size;
        return block;
    }
    static void release(void* user, void* block) {
        auto* self = static_cast<fuzz_allocator*>(user);
        check(block != nullptr && block == self->block, "released a block that was not handed out");
        --self->live;
        self->block = nullptr;
        self->block_size = 0;
        std::free(block);
    }
};

void on_log(void*, qtp_parser_log_level_t level, const char* text) {
    check(level == QTP_PARSER_LOG_ERROR && text != nullptr && std::strlen(text) < 256, "bad log line");
}

struct walker {
    const qtp_parser_t* parser;
    const fuzz_allocator* allocator;
    volatile uint8_t sink;

    void touch(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            sum = static_cast<uint8_t>(sum + b[i]);
        }
        sink = sum;
    }

    bool in(const void* p, size_t n, const void* start, size_t size) {
        auto* b = static_cast<const uint8_t*>(p);
        auto* s = static_cast<const uint8_t*>(start);
        return b >= s && n <= size && b - s <= static_cast<ptrdiff_t>(size - n);
    }

    // Records live in the arena.
    void arena_range(const void* p, size_t n) {
        check(in(p, n, parser->arena, parser->arena_size), "records outside the arena");
        touch(p, n);
    }

    // Texts and blobs live in the payload: the inline buffer or the held one.
    void payload_range(const void* p, size_t n) {
        bool inline_buffer = in(p, n, parser->queue.inline_buffer, sizeof parser->queue.inline_buffer);
        bool held = allocator->block != nullptr && in(p, n, allocator->block, allocator->block_size);
        check(inline_buffer || held, "text or blob outside the payload");
        touch(p, n);
    }

    void text(const char* t) {
        check(t != nullptr, "NULL text");
        payload_range(t, std::strlen(t) + 1);
    }

    template <size_t N>
    void record_text(const char (&t)[N]) {
        check(std::memchr(t, 0, N) != nullptr, "record text without NUL");
    }

    template <typename T>
    T get(const qtp_value_t& v, size_t offset) {
        T value;
        std::memcpy(&value, v.value + offset, sizeof value);
        return value;
    }

    template <typename Record>
    const Record* records(const qtp_value_t& v, uint32_t* count) {
        *count = get<uint32_t>(v, 0);
        auto* r = get<const Record*>(v, 8);
        arena_range(r, sizeof(Record) * *count);
        return r;
    }

    void value(const qtp_value_t& v, bool in_row) {
        uint32_t n = 0;
        switch (v.type) {
        case QTP_VALUE_NONE:
            for (uint8_t b : v.value) {
                check(b == 0, "type 0 with a value");
            }
            break;
        case QTP_VALUE_U32:
        case QTP_VALUE_S32:
        case QTP_VALUE_U64:
        case QTP_VALUE_S64:
        case QTP_VALUE_FIXED16X16:
        case QTP_VALUE_POINT2D:
        case QTP_VALUE_POINT3D:
        case QTP_VALUE_U32_PAIR:
        case QTP_VALUE_CONFIG_KEY:
            touch(v.value, sizeof v.value);
            break;
        case QTP_VALUE_FIXED16X16_ARRAY:
            records<float>(v, &n);
            check(n <= QTP_VALUE_FIXED16X16_ARRAY_CAPACITY, "too many floats");
            break;
        case QTP_VALUE_STRING:
            text(get<const char*>(v, 0));
            break;
        case QTP_VALUE_STRING_ARRAY: {
            const char* const* texts = records<const char*>(v, &n);
            check(n <= QTP_VALUE_STRING_ARRAY_CAPACITY, "too many texts");
            for (uint32_t i = 0; i < n; ++i) {
                text(texts[i]);
            }
            break;
        }
        case QTP_VALUE_BLOB: {
            uint64_t length = get<uint64_t>(v, 0);
            const uint8_t* data = get<const uint8_t*>(v, 8);
            if (length != 0) {
                payload_range(data, length);
            }
            break;
        }
        case QTP_VALUE_STREAM_TYPE_LIST:
            for (const auto* r = records<qtp_stream_type_record_t>(v, &n); n-- > 0; ++r) {
                record_text(r->name);
                record_text(r->description);
            }
            break;
        case QTP_VALUE_COLUMN_LIST:
            for (const auto* r = records<qtp_column_record_t>(v, &n); n-- > 0; ++r) {
                record_text(r->name);
                record_text(r->description);
            }
            break;
        case QTP_VALUE_STREAM_ROW: {
            check(!in_row, "a row inside a row");
            const auto* column = records<qtp_row_column_t>(v, &n);
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t t = column[i].value.type;
                check(t <= 5 || t == 9 || t == 10 || t == 13 || t == 25 || t == 26, "column type");
                value(column[i].value, true);
            }
            break;
        }
        case QTP_VALUE_EXTENSION_LIST:
            for (const auto* r = records<qtp_extension_record_t>(v, &n); n-- > 0; ++r) {
                record_text(r->name);
            }
            break;
        case QTP_VALUE_KEY_VALUES:
        case QTP_VALUE_KEY_VALUE_LIST:
            for (const auto* r = records<qtp_key_value_record_t>(v, &n); n-- > 0; ++r) {
                record_text(r->text);
            }
            break;
        case QTP_VALUE_U32_PAIR_LIST:
            records<uint64_t>(v, &n);
            break;
        case QTP_VALUE_LED_CONFIG_LIST:
            records<qtp_led_record_t>(v, &n);
            break;
        case QTP_VALUE_REGION_GROUP_LIST:
            check(in_row, "region groups outside a row");
            records<qtp_region_group_record_t>(v, &n);
            break;
        default:
            fail("unknown value type handed out");
        }
    }

    void package(const qtp_package_t& p) {
        if (p.values == nullptr) {
            return;
        }
        check(p.value_count >= 0 && p.value_count <= static_cast<int32_t>(QTP_RESPONSE_MAX_VALUES), "count");
        arena_range(p.values, sizeof(qtp_value_t) * static_cast<size_t>(p.value_count));
        for (int32_t i = 0; i < p.value_count; ++i) {
            value(p.values[i], false);
        }
    }
};

bool valid_result(uint32_t r) {
    return r <= QTP_PARSER_ERROR_PAYLOAD_REFUSED ||
           (r >= QTP_PARSER_PROTOCOL_ERROR_FIRST && r <= QTP_PARSER_PROTOCOL_ERROR_LAST);
}

// The packets of the byte stream as their own headers frame them, read here
// without the parser: which of them a payload refusal (4) may be about.
struct framing {
    struct packet {
        uint64_t start;
        uint64_t header_end;
        uint64_t end;
        uint32_t length;
        bool refused;  // an allocation for its payload was refused
    };
    std::vector<packet> packets;

    framing(const uint8_t* stream, size_t size) {
        for (uint64_t at = 0; at + 24 <= size;) {
            const uint8_t* length = stream + at + 20;
            const uint32_t n =
                uint32_t{length[0]} << 24 | uint32_t{length[1]} << 16 | uint32_t{length[2]} << 8 | length[3];
            packets.push_back({at, at + 24, at + 24 + n, n, false});
            at += 24 + uint64_t{n};
        }
    }
    // A refusal while the piece [from, to) was parsed: the payload of a
    // packet whose header that piece completed, and of that size.
    void note_refusal(size_t size, uint64_t from, uint64_t to) {
        for (packet& p : packets)
            if (p.header_end > from && p.header_end <= to && p.length == size) p.refused = true;
    }
    // A 4 while the piece [from, to) was parsed is about a packet with a
    // byte in it and its header complete, which announced more than the
    // parser's maximum or got no buffer.
    bool refusal_explained(uint64_t from, uint64_t to, uint32_t max_payload) const {
        for (const packet& p : packets)
            if (p.start < to && p.end > from && p.header_end <= to && (p.length > max_payload || p.refused))
                return true;
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (field_set_mismatch_sink([](const char*) {}), true);
    (void)quiet;
    constexpr size_t kPrefix = 7;
    if (size < kPrefix) {
        return 0;
    }
    size_t memory_size = QTP_PARSER_SIZE + 2 * (size_t{data[0]} << 8 | data[1]);
    fuzz_allocator allocator{data[2], 0, 0, nullptr, 0, {}};
    bool silent = data[2] == 0xFF;
    const uint8_t* pieces = data + 3;
    const uint8_t* stream = data + kPrefix;
    size_t stream_size = size - kPrefix;

    // Exactly the memory given, so the sanitizer sees any step past it.
    std::unique_ptr<uint8_t[]> memory(new uint8_t[memory_size]);
    qtp_parser_t* parser = nullptr;
    check(qtp_parser_create(&parser, memory.get(), memory_size, silent ? nullptr : on_log, nullptr,
                            fuzz_allocator::alloc, fuzz_allocator::release, &allocator) == QTP_PARSER_PACKAGE,
          "create");
    walker walk{parser, &allocator, 0};
    framing frames(stream, stream_size);

    size_t at = 0;
    for (unsigned piece = 0; at < stream_size; ++piece) {
        size_t n = pieces[piece % 4] == 0 ? stream_size - at : pieces[piece % 4];
        n = n < stream_size - at ? n : stream_size - at;
        std::unique_ptr<uint8_t[]> input(new uint8_t[n]);
        std::memcpy(input.get(), stream + at, n);
        check(qtp_parser_add_data(parser, input.get(), n) == QTP_PARSER_PACKAGE, "add");
        check(qtp_parser_add_data(parser, input.get(), n) == QTP_PARSER_ERROR_FORMAT, "second add accepted");
        for (;;) {
            qtp_package_t package{};
            uint32_t result = qtp_parser_parse(parser, &package);
            check(valid_result(result), "result outside the parser's results");
            for (size_t refused : allocator.refused) frames.note_refusal(refused, at, at + n);
            allocator.refused.clear();
            check(result != QTP_PARSER_ERROR_PAYLOAD_REFUSED ||
                      frames.refusal_explained(at, at + n, parser->queue.max_payload),
                  "a payload refused that was neither too large nor without a buffer");
            if (result == QTP_PARSER_NEED_DATA) {
                break;
            }
            check(package.kind <= QTP_PACKAGE_KIND_NOTIFICATION, "kind");
            check(package.notification_type <= 21, "notification type");
            check(package.stream_type <= 11, "stream type");
            walk.package(package);
        }
        check(std::memcmp(input.get(), stream + at, n) == 0, "the parser wrote into its input");
        at += n;
    }
    qtp_parser_destroy(parser);
    check(allocator.live == 0, "payload buffer not released");
    return 0;
}
