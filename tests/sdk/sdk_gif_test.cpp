// The grey-scale GIF encoder: its file byte for byte on a one-pixel image,
// and images of several shapes read back by the tests' own decoder,
// including one long enough to fill the code table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "gif_decoder.h"
#include "qarel_pro.h"

namespace {

// Runs the encoder, expects success, copies its buffer into a vector and releases it with
// std::free. The encoder's buffer must therefore be one that free accepts. If the call fails, data
// stays null and size 0, so the result is an empty vector and free(nullptr) does nothing.
std::vector<uint8_t> encode(const std::vector<uint8_t>& pixels, int width, int height) {
    uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(qarel_create_gray_scale_gif(pixels.data(), width, height, &data, &size), QAREL_PRO_STATUS_OK);
    std::vector<uint8_t> file(data, data + size);
    std::free(data);
    return file;
}

TEST(SdkGif, OnePixelFileByteForByte) {
    // GIF87a signature, then a 1 by 1 logical screen in little-endian order. 0xF7 sets the global
    // colour table flag, colour resolution 7 and table size 2^(7+1) = 256 entries. Background
    // index and aspect ratio are both 0.
    std::vector<uint8_t> expected = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0xF7, 0, 0};
    // Grey palette: entry i is (i, i, i), giving 768 bytes in all.
    for (int i = 0; i < 256; ++i) expected.insert(expected.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    // Image descriptor: separator 44 (','), left 0, top 0, width 1, height 1, and a packed byte of
    // 0 (no local table, not interlaced).
    expected.insert(expected.end(), {44, 0, 0, 0, 0, 1, 0, 1, 0, 0});
    // Minimum code size 8, one sub-block with the 9-bit codes 256, 7, 257, the
    // terminator and the trailer.
    expected.insert(expected.end(), {0x08, 0x04, 0x00, 0x0F, 0x04, 0x04, 0x00, 0x3B});
    std::vector<uint8_t> file = encode({7}, 1, 1);
    // 6 signature bytes + 7 screen bytes + 768 palette bytes + 10 descriptor bytes + 8 data and
    // trailer bytes = 799.
    EXPECT_EQ(file.size(), 799u);
    // Codes are packed least significant bit first. 256 gives byte 0 as 0x00 and puts its ninth
    // bit in bit 0 of byte 1. The code 7 adds bits 1 to 3, making 0x0F. 257 sets bit 18 and bit
    // 26, which is 0x04 in each of the next two bytes.
    EXPECT_EQ(file, expected);
}

TEST(SdkGif, RandomImageFillsTheTableAndDecodes) {
    // Fixed seed, so the same 65536 pixels are drawn on every run.
    std::mt19937 random(37);
    std::vector<uint8_t> pixels(256 * 256);
    for (uint8_t& p : pixels) p = static_cast<uint8_t>(random());
    std::vector<uint8_t> file = encode(pixels, 256, 256);
    decoded_gif gif = decode_gif(file.data(), file.size());
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, 256);
    EXPECT_EQ(gif.height, 256);
    EXPECT_EQ(gif.pixels, pixels);
    // Clear codes are counted by the code width in force. There is exactly one at 9 bits, the
    // opening clear. At least one comes at 12 bits, where random data fills the table. A size of 2
    // means no clear was read at any other width.
    EXPECT_EQ(gif.clears_at_width[9], 1);  // the first
    EXPECT_GT(gif.clears_at_width[12], 0);
    EXPECT_EQ(gif.clears_at_width.size(), 2u);
    // Only the red and blue components of each palette entry are checked against its index.
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(gif.palette[size_t(i) * 3], i);
        ASSERT_EQ(gif.palette[size_t(i) * 3 + 2], i);
    }
}

struct shape_case {
    const char* name;
    int width;
    int height;
    // Read by the selection in the pixel loop of ShapesDecodeBack.
    int pattern;  // 0 constant, 1 ramp, 2 random, 3 two values
};

TEST(SdkGif, ShapesDecodeBack) {
    const shape_case cases[] = {
        {"single row", 300, 1, 1},
        {"single column", 1, 300, 1},
        {"constant, long runs", 640, 480, 0},
        {"ramp wider than the palette", 1000, 7, 1},
        {"two values", 129, 65, 3},
        {"random, one sub-block boundary", 17, 31, 2},
        {"random, several table fills", 512, 300, 2},
    };
    // One generator is shared by all cases, so the two random cases draw successive values.
    std::mt19937 random(5);
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels(size_t(c.width) * c.height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Ramp values wrap every 256 pixels. Pattern 3 alternates in runs of three: pixels 0
            // to 2 are 255, pixels 3 to 5 are 0, and so on.
            pixels[i] = c.pattern == 0   ? 200
                        : c.pattern == 1 ? uint8_t(i)
                        : c.pattern == 2 ? uint8_t(random())
                                         : uint8_t((i / 3) % 2 ? 0 : 255);
        }
        std::vector<uint8_t> file = encode(pixels, c.width, c.height);
        decoded_gif gif = decode_gif(file.data(), file.size());
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.pixels, pixels);
    }
}

TEST(SdkGif, RefusesWhatCannotBeEncoded) {
    uint8_t pixel = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(qarel_create_gray_scale_gif(nullptr, 1, 1, &data, &size), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_create_gray_scale_gif(&pixel, 1, 1, nullptr, &size), QAREL_PRO_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(qarel_create_gray_scale_gif(&pixel, 1, 1, &data, nullptr), QAREL_PRO_STATUS_INVALID_PARAMETER);
    // No first pixel: a zero dimension, also one that is zero once cut to 16 bits.
    EXPECT_EQ(qarel_create_gray_scale_gif(&pixel, 0, 1, &data, &size), QAREL_PRO_STATUS_INVALID_PARAMETER);
    // 65536 truncated to 16 bits is 0, so this height counts as zero.
    EXPECT_EQ(qarel_create_gray_scale_gif(&pixel, 1, 65536, &data, &size), QAREL_PRO_STATUS_INVALID_PARAMETER);
    // None of the refused calls stored a buffer pointer into data.
    EXPECT_EQ(data, nullptr);
}

}  // namespace
