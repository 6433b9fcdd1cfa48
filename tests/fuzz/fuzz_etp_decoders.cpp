// The field and tree decoders on a mutable copy of device bytes (string
// decoding moves texts in place). Each decoder runs over the bytes again and
// again until it fails; then one mixed pass picks decoders from the input.
// Texts must end inside the buffer, blobs lie inside it, counts stay within
// capacity, and the cursor never leaves its buffer.
//
// Input: one byte that picks vector capacities and the mixed order, then the
// bytes under the cursor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fields.h"
#include "tree.h"

namespace {

// Prints which check broke and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what) {
    __builtin_printf("fuzz_etp_decoders: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// Bounds of the current pass's copy of the bytes; every pointer a decoder hands back is checked
// against it.
struct buffer_view {
    const uint8_t* start;
    size_t size;
    // Receives each checksum; being volatile, the byte-by-byte reads that feed it are kept, so a
    // sanitizer sees any read past the block.
    volatile uint8_t sink;

    // Requires [p, p + n) to lie inside [start, start + size). n is compared with size first so
    // that size - n cannot wrap; e.g. size 10, offset 8, n 3 fails because 8 > 7. Every byte in
    // the range is then read.
    void inside(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        check(b >= start && n <= size && static_cast<size_t>(b - start) <= size - n, "pointer outside the buffer");
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            sum = static_cast<uint8_t>(sum + b[i]);
        }
        sink = sum;
    }
    // The NUL must fall between t and the end of the buffer: memchr only searches the bytes left
    // after t, so a text ending on the last byte passes and one running past it fails.
    void text(const char* t) {
        check(t != nullptr, "NULL text");
        auto* b = reinterpret_cast<const uint8_t*>(t);
        check(b >= start && b < start + size, "text outside the buffer");
        check(std::memchr(t, 0, size - static_cast<size_t>(b - start)) != nullptr, "text without NUL");
    }
};

// Set from the selector before any pass, 0 to 64, so no vector decoder is offered more than the 64
// slots of the arrays in decode_one.
uint32_t capacity;  // picked per input

// Runs one decoder at the cursor; 0 on success, with its outputs checked.
int decode_one(int which, sbuff_t* sb, buffer_view& view) {
    // Stays -1 for a which outside 0 to 34, which the caller treats as a failed decode.
    int r = -1;
    switch (which) {
    case 0: { int32_t v; r = field_decode_s32(sb, &v); break; }
    case 1: { uint32_t v; r = field_decode_u32(sb, &v); break; }
    case 2: { int64_t v; r = field_decode_s64(sb, &v); break; }
    case 3: { uint64_t v; r = field_decode_u64(sb, &v); break; }
    case 4: { float v; r = field_decode_fixed16x16(sb, &v); break; }
    case 5: { double v; r = field_decode_fixed22x42(sb, &v); break; }
    case 6: { uint32_t v; r = field_decode_prolog(sb, &v); break; }
    case 7: {
        const char* t = nullptr;
        r = field_decode_string(sb, &t);
        // On failure t must still be the nullptr set above; on success it must have been set.
        check((r == 0) == (t != nullptr), "text pointer written on failure, or not on success");
        if (r == 0) {
            view.text(t);
        }
        break;
    }
    case 8: {
        const uint8_t* d = nullptr;
        uint32_t n = 0;
        r = field_decode_blob(sb, &d, &n);
        if (r == 0) {
            // Only a successful decode has its blob checked; on failure d and n are ignored.
            view.inside(d, n);
        }
        break;
    }
    case 9: {
        int32_t v[64];
        uint32_t n = 0;
        r = field_decode_s32_vector(sb, v, &n, capacity);
        // Checked whether or not the decode succeeded, so even a failed vector decode may not
        // leave a count above capacity.
        check(n <= capacity, "vector count above capacity");
        break;
    }
    case 10: {
        uint32_t v[64];
        uint32_t n = 0;
        r = field_decode_u32_vector(sb, v, &n, capacity);
        check(n <= capacity, "vector count above capacity");
        break;
    }
    case 11: {
        float v[64];
        uint32_t n = 0;
        r = field_decode_fixed16x16_vector(sb, v, &n, capacity);
        check(n <= capacity, "vector count above capacity");
        break;
    }
    case 12: {
        double v[64];
        uint32_t n = 0;
        r = field_decode_fixed22x42_vector(sb, v, &n, capacity);
        check(n <= capacity, "vector count above capacity");
        break;
    }
    case 13: {
        const char* t[64];
        uint32_t n = 0;
        r = field_decode_string_vector(sb, t, &n, capacity);
        // Unlike the numeric vectors, the count and the texts are checked only on success.
        if (r == 0) {
            check(n <= capacity, "string vector count above capacity");
            for (uint32_t i = 0; i < n; ++i) {
                view.text(t[i]);
            }
        }
        break;
    }
    case 14: {
        etp_field_info_t info;
        // field_peek_next must leave read_pos where it was; tree_skip_next then moves past the
        // field, so this case advances by one whole field.
        uint32_t before = sb->read_pos;
        r = field_peek_next(sb, &info);
        check(sb->read_pos == before, "peek moved the cursor");
        if (r == 0) {
            r = tree_skip_next(sb);
        }
        break;
    }
    case 15: { uint32_t n, t; r = tree_decode_list(sb, &n, &t); break; }
    case 16: { uint32_t n; r = tree_decode_xds_row(sb, &n); break; }
    case 17: { uint32_t id; r = tree_decode_xds_column(sb, &id); break; }
    case 18: {
        etp_xds_stcol_t v{};
        r = tree_decode_xds_stcol(sb, &v);
        if (r == 0) {
            view.text(v.name);
            view.text(v.description);
        }
        break;
    }
    case 19: {
        etp_xds_sttype_t v{};
        r = tree_decode_xds_sttype(sb, &v);
        if (r == 0) {
            view.text(v.name);
            view.text(v.description);
        }
        break;
    }
    case 20: {
        etp_confkey_t v{};
        r = tree_decode_confkey(sb, &v);
        if (r == 0) {
            view.text(v.name);
            // kind may be at most ETP_CONFKEY_STRING, and only the string kind carries a text in
            // its value to check.
            check(v.kind <= ETP_CONFKEY_STRING, "configuration key kind");
            if (v.kind == ETP_CONFKEY_STRING) {
                view.text(v.value.string);
            }
        }
        break;
    }
    case 21: r = consume_config_key(sb); break;
    case 22: { etp_point2d_t v; r = tree_decode_point2d(sb, &v); break; }
    case 23: { etp_point3d_t v; r = tree_decode_point3d(sb, &v); break; }
    case 24: { etp_point2d_f_t v; r = tree_decode_point2d_f(sb, &v); break; }
    case 25: { etp_point3d_f_t v; r = tree_decode_point3d_f(sb, &v); break; }
    case 26: {
        etp_extension_t v{};
        r = tree_decode_extension(sb, &v);
        if (r == 0) {
            view.text(v.name);
        }
        break;
    }
    case 27: {
        etp_keyvaluepair_t v{};
        r = tree_decode_keyvaluepair(sb, &v);
        if (r == 0) {
            view.text(v.value);
        }
        break;
    }
    case 28: { etp_u32_pair_t v; r = tree_decode_u32_pair(sb, &v); break; }
    case 29: { etp_led_conf_t v; r = tree_decode_led_conf(sb, &v); break; }
    case 30: { etp_region_group_conf_t v; r = tree_decode_region_group_conf(sb, &v); break; }
    case 31: {
        // Value-initialized on the heap, so vector_count starts at 0 and the count check, made
        // even on failure, sees only what the decoder wrote.
        auto v = std::make_unique<etp_camera_mapping_t>();
        r = tree_decode_camera_mapping(sb, v.get());
        check(v->vector_count <= ETP_CAMERA_MAPPING_VECTOR_CAPACITY, "camera mapping vector count");
        break;
    }
    case 32: { etp_calib_stim_point_t v; r = tree_decode_calib_stim_point(sb, &v); break; }
    case 33: {
        etp_log_entry_t v{};
        r = tree_decode_log_entry(sb, &v);
        if (r == 0) {
            view.text(v.text);
        }
        break;
    }
    case 34: r = tree_skip_next(sb); break;
    }
    return r;
}

// One more than the highest case in decode_one; the pass numbered kDecoders is the mixed one.
constexpr int kDecoders = 35;

void check_cursor(const sbuff_t& sb, size_t size) {
    // size and room must stay as sbuff_init_rd left them for a read cursor over size bytes, and
    // available must equal the bytes after read_pos, e.g. size 20, read_pos 7, available 13.
    check(sb.size == size && sb.room == 0, "cursor set-up changed");
    check(sb.read_pos <= size && sb.available == size - sb.read_pos, "cursor outside its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initializer runs once per process and installs a mismatch sink that ignores its
    // text; the comma expression only yields true for the unused flag.
    static const bool quiet = (field_set_mismatch_sink([](const char*) {}), true);
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    uint8_t selector = data[0];
    // Capacity ranges from 0 to 64, e.g. selector 200 gives 200 % 65 = 5. The same byte also seeds
    // the decoder order of the mixed pass.
    capacity = selector % 65;
    const uint8_t* input = data + 1;
    size_t n = size - 1;

    // Each pass decodes its own copy, in a block of exactly its size.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n == 0 ? 1 : n]);
    // Passes 0 to 34 each run a single decoder; pass 35 mixes them.
    for (int which = 0; which <= kDecoders; ++which) {
        // Refilled for every pass, so bytes an earlier pass moved while decoding strings do not
        // carry over.
        std::memcpy(copy.get(), input, n);
        sbuff_t sb;
        sbuff_init_rd(&sb, copy.get(), static_cast<uint32_t>(n));
        // The view covers exactly the n input bytes, even when a spare byte was allocated for an
        // empty tail.
        buffer_view view{copy.get(), n, 0};
        // The 4096-step bound ends a pass whose decoder keeps succeeding.
        for (int step = 0; step < 4096; ++step) {
            // The last pass mixes decoders, steered by the bytes it meets.
            int steer = sb.available != 0 ? copy[sb.read_pos] : 0;
            // Example for the mixed pass: selector 3, step 2 and byte 10 under the cursor give (3
            // + 14 + 10) % 35 = 27.
            int decoder = which < kDecoders ? which : (selector + step * 7 + steer) % kDecoders;
            uint32_t before = sb.read_pos;
            int r = decode_one(decoder, &sb, view);
            // The cursor is checked after every decode, failed ones included.
            check_cursor(sb, n);
            // A decode that succeeds without moving the cursor counts as a failure; otherwise a
            // pass would repeat it until the step bound.
            if (r != 0 || sb.read_pos == before) {
                if (which < kDecoders) {
                    break;
                }
                // With no bytes left there is nothing to skip, so the mixed pass ends here.
                if (sb.available == 0) {
                    break;
                }
                // Step over one byte and keep mixing.
                sbuff_skip(&sb, 1);
            }
        }
    }
    return 0;
}
