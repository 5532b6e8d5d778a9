// The row-fed JPEG encoder: the stored form, grey rows stored as RGB, row
// batches of any size, and its refusals.
#include "pictures/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pictures/vips_image.h"

namespace {

namespace je = fitloom::jpeg_encoder;

// Encodes `pixels` (rows of `width * bands` bytes) handing over `batch` rows a call.
std::string encode(const std::vector<std::uint8_t>& pixels, int width, int height, int bands,
                   int batch) {
    je::Encoder encoder({width, height, 95, bands});
    const std::size_t stride = static_cast<std::size_t>(width) * bands;
    for (int y = 0; y < height; y += batch) {
        encoder.write_rows(pixels.data() + y * stride, std::min(batch, height - y), stride);
    }
    return encoder.finish();
}

// A grey picture with edges and noise, so that every block has detail.
std::vector<std::uint8_t> grey_picture(int width, int height) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int value = (x * 255 / std::max(1, width - 1) + (y / 5 % 2) * 60 +
                         static_cast<int>(random() % 24)) %
                        256;
            grey[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(value);
        }
    }
    return grey;
}

std::vector<std::uint8_t> as_rgb(const std::vector<std::uint8_t>& grey) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(grey.size() * 3);
    for (std::uint8_t g : grey) rgb.insert(rgb.end(), {g, g, g});
    return rgb;
}

vips::VImage decode(const std::string& jpeg) {
    return vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "").copy_memory();
}

TEST(JpegEncoder, GreyRowsGiveTheSameFileAsEqualRgbBands) {
    fitloom::vips_image::init();
    // Sides that are and are not whole 8x8 blocks; batches that split blocks.
    struct Case {
        int width, height, grey_batch, rgb_batch;
    };
    const std::vector<Case> cases = {{1024, 640, 16, 16}, {683, 1024, 5, 7}, {1, 1, 1, 1},
                                     {9, 17, 3, 17},      {1024, 1, 1, 1},   {8, 8, 8, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<std::uint8_t> grey = grey_picture(c.width, c.height);
        std::string from_grey = encode(grey, c.width, c.height, 1, c.grey_batch);
        std::string from_rgb = encode(as_rgb(grey), c.width, c.height, 3, c.rgb_batch);
        EXPECT_EQ(from_grey, from_rgb);

        vips::VImage stored = decode(from_grey);
        EXPECT_EQ(stored.width(), c.width);
        EXPECT_EQ(stored.height(), c.height);
        EXPECT_EQ(stored.bands(), 3);
        EXPECT_EQ(stored.get_string("jpeg-chroma-subsample"), std::string("4:4:4"));
        // Quality 95 keeps every pixel close; the bands stay equal.
        vips::VImage source = vips::VImage::new_from_memory(grey.data(), grey.size(), c.width,
                                                            c.height, 1, VIPS_FORMAT_UCHAR);
        vips::VImage difference = (stored - vips::VImage::bandjoin({source, source, source})).abs();
        EXPECT_LE(difference.avg(), 4.0);
        EXPECT_LE((stored[0] - stored[1]).abs().max(), 1.0);
    }
}

TEST(JpegEncoder, RgbRowsAreStoredAsGiven) {
    fitloom::vips_image::init();
    const int width = 300, height = 37;
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x < 150 ? 230 : 20),
                                   static_cast<std::uint8_t>(y * 6),
                                   static_cast<std::uint8_t>(x < 150 ? 20 : 200)});
        }
    }
    vips::VImage stored = decode(encode(rgb, width, height, 3, 16));
    ASSERT_EQ(stored.width(), width);
    ASSERT_EQ(stored.height(), height);
    std::vector<double> left = stored.getpoint(40, 20), right = stored.getpoint(260, 20);
    EXPECT_NEAR(left[0], 230, 4);
    EXPECT_NEAR(left[1], 120, 4);
    EXPECT_NEAR(left[2], 20, 4);
    EXPECT_NEAR(right[0], 20, 4);
    EXPECT_NEAR(right[2], 200, 4);
}

// A file larger than the first guess of its size: noise at quality 95 takes
// more than a byte a pixel, so the output must grow on the way.
TEST(JpegEncoder, OutputGrowsBeyondItsFirstSize) {
    fitloom::vips_image::init();
    const int width = 512, height = 512;
    std::mt19937 random(3);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (auto& value : rgb) value = static_cast<std::uint8_t>(random());
    std::string jpeg = encode(rgb, width, height, 3, 16);
    EXPECT_GT(jpeg.size(), static_cast<std::size_t>(width) * height + 4096);
    vips::VImage stored = decode(jpeg);
    EXPECT_EQ(stored.width(), width);
    EXPECT_EQ(stored.height(), height);
}

TEST(JpegEncoder, Refusals) {
    EXPECT_THROW(je::Encoder({0, 10, 95, 3}), je::EncodeError);
    EXPECT_THROW(je::Encoder({10, 0, 95, 3}), je::EncodeError);
    EXPECT_THROW(je::Encoder({10, 10, 95, 2}), je::EncodeError);

    std::vector<std::uint8_t> rows(10 * 10 * 3, 128);
    for (int bands : {1, 3}) {
        SCOPED_TRACE(bands);
        je::Encoder too_many({10, 4, 95, bands});
        too_many.write_rows(rows.data(), 3, 10 * bands);
        EXPECT_THROW(too_many.write_rows(rows.data(), 2, 10 * bands), je::EncodeError);

        je::Encoder too_few({10, 4, 95, bands});
        too_few.write_rows(rows.data(), 3, 10 * bands);
        EXPECT_THROW(too_few.finish(), je::EncodeError);
    }
}

// An encoder given up half way (the picture failed upstream) frees what it
// holds, also after its output has grown.
TEST(JpegEncoder, GivingUpHalfWayLeavesNothingBehind) {
    const int width = 256, height = 256;
    std::mt19937 random(5);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (auto& value : rgb) value = static_cast<std::uint8_t>(random());
    for (int bands : {1, 3}) {
        je::Encoder encoder({width, height, 95, bands});
        encoder.write_rows(rgb.data(), height - 9, static_cast<std::size_t>(width) * bands);
    }
}

}  // namespace
