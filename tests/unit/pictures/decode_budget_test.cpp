// Admission by estimated decode memory, with a budget of 256 MiB set before
// the first picture (FITLOOM_DECODE_BUDGET_MIB is read once).
#include "pictures/decode_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pictures/normalise.h"
#include "png_bytes.h"
#include "vips_testing.h"

namespace {

namespace pic = fitloom::pictures;
using Clock = std::chrono::steady_clock;
using vips::VImage;

const bool kBudgetSet = setenv("FITLOOM_DECODE_BUDGET_MIB", "256", 1) == 0;

std::string blob(VipsBlob* b) {
    return testing_support::blob_bytes(b);
}

// One colour, quick to make.
VImage flat(int width, int height) {
    fitloom::vips_image::init();
    return (VImage::black(width, height, VImage::option()->set("bands", 3)) + 120)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Noise, so that every part of the file carries pixels.
VImage noise(int width, int height) {
    fitloom::vips_image::init();
    VImage n = VImage::gaussnoise(width, height).cast(VIPS_FORMAT_UCHAR);
    return VImage::bandjoin({n, n, n}).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string jpeg(const VImage& image, bool progressive) {
    return blob(image.jpegsave_buffer(VImage::option()->set("interlace", progressive)));
}

constexpr std::uint64_t kMiB = 1024u * 1024u;

TEST(DecodeBudget, EstimatesFollowWhatTheDecoderHolds) {
    ASSERT_TRUE(kBudgetSet);
    EXPECT_EQ(pic::decode_budget_bytes(), 256 * kMiB);
    EXPECT_EQ(pic::max_decodes_at_once(), std::max(1u, std::thread::hardware_concurrency()));
    VImage picture = noise(2000, 1500);
    const std::uint64_t progressive = pic::estimated_decode_memory(jpeg(picture, true));
    const std::uint64_t baseline = pic::estimated_decode_memory(jpeg(picture, false));
    // Every coefficient of a progressive file: 2000 x 1500 x 3 x 2 bytes.
    EXPECT_GE(progressive, baseline + 14'000'000u);
    const std::uint64_t interlaced = pic::estimated_decode_memory(
        blob(picture.pngsave_buffer(VImage::option()->set("interlace", true))));
    const std::uint64_t plain = pic::estimated_decode_memory(blob(picture.pngsave_buffer()));
    // The whole frame of an interlaced PNG: 2000 x 1500 x 3 bytes.
    EXPECT_GE(interlaced, plain + 5'000'000u);
    // A picture of this size is held whole once decoded, so that the steps
    // after the decoder run on every core: all its rows count.
    EXPECT_GE(plain, 2000u * 1500u * 3u);
    // One that is larger streams through in strips: 7000 x 7000 x 3 bytes
    // (140 MiB) are never held at once.
    const std::uint64_t streamed =
        pic::estimated_decode_memory(testing_support::png_header_only(7000, 7000));
    EXPECT_LT(streamed, 7000u * 7000u * 3u / 4u);
    EXPECT_THROW(pic::estimated_decode_memory("not a picture"), pic::DecodeError);
}

TEST(DecodeBudget, PictureOverTheWholeBudgetIsRefusedAtOnce) {
    // 7000 x 7000 progressive: about 280 MiB of coefficients.
    const std::string big = jpeg(flat(7000, 7000), true);
    const auto started = Clock::now();
    try {
        pic::normalise(big);
        FAIL() << "accepted";
    } catch (const pic::OverDecodeBudget& e) {
        EXPECT_GT(e.needed, e.budget);
        EXPECT_EQ(e.budget, 256 * kMiB);
        EXPECT_EQ(std::string(e.what()).rfind("Picture needs too much memory to decode: about ", 0),
                  0u)
            << e.what();
    }
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
}

// Three large pictures that fit the budget only one at a time, then a small
// one (within its share, the budget divided by the pictures at once): the small one is done long
// before the large ones are.
TEST(DecodeBudget, SmallPictureIsNotHeldBehindLargeOnes) {
    const std::string large = jpeg(flat(5000, 4600), true);  // about 144 MiB
    ASSERT_GT(pic::estimated_decode_memory(large), 128 * kMiB);
    const std::string small = jpeg(noise(300, 200), false);
    if (pic::estimated_decode_memory(small) > 256 * kMiB / pic::max_decodes_at_once())
        GTEST_SKIP() << "too many cores: no picture is within its share of this budget";

    std::vector<std::future<Clock::time_point>> large_done;
    for (int i = 0; i < 3; ++i) {
        large_done.push_back(std::async(std::launch::async, [&] {
            pic::normalise(large);
            return Clock::now();
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the large ones are queued
    const auto small_started = Clock::now();
    pic::normalise(small);
    const auto small_done = Clock::now();
    Clock::time_point last_large = Clock::time_point::min();
    for (auto& done : large_done) last_large = std::max(last_large, done.get());
    EXPECT_LT(small_done, last_large);
    // The large ones take turns, so the last one ends after about three
    // decodes; the small one had to wait for none of them.
    EXPECT_LT(small_done - small_started, (last_large - small_started) / 2);
}

}  // namespace
