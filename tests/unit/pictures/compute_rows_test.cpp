// Computing a picture on several threads and taking its rows in order: what
// arrives, in which order, and what a failure on either side does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pictures/vips_image.h"

namespace {

namespace vi = fitloom::vips_image;
using vips::VImage;

// Band b of pixel (x, y) is (x + 3 * y + 50 * b) % 256.
VImage numbered(int width, int height, int bands) {
    // xyz makes a picture whose two bands hold the x and y of each pixel, so the base is x + 3 * y
    // without a loop over pixels.
    VImage xy = VImage::xyz(width, height);
    VImage base = xy[0] + xy[1] * 3;
    std::vector<VImage> planes;
    for (int b = 0; b < bands; ++b) planes.push_back(base + 50 * b);
    VImage joined = bands == 1 ? planes[0] : VImage::bandjoin(planes);
    // The remainder is taken before the cast because a cast to 8 bits clips instead of wrapping:
    // at x 200, y 100 the sum 500 must become 244, not 255.
    return (joined % 256).cast(VIPS_FORMAT_UCHAR);
}

struct Taken {
    std::vector<int> firsts;  // first row of each call
    std::vector<std::uint8_t> pixels;
};

// compute_rows passes no row number, so the first row of each call is worked out by adding up the
// counts. The vectors grow without a lock, which relies on the calls coming one at a time.
Taken take_all(const VImage& image) {
    Taken taken;
    int next = 0;
    vi::guarded([&] {
        vi::compute_rows(image, [&](const std::uint8_t* rows, int count, std::size_t stride) {
            taken.firsts.push_back(next);
            for (int i = 0; i < count; ++i) {
                const std::uint8_t* row = rows + static_cast<std::size_t>(i) * stride;
                // Copies the full stride of each row, so the size check in the test also shows
                // that rows carry no padding: 683 pixels of 3 bands must be 2049 bytes.
                taken.pixels.insert(taken.pixels.end(), row, row + stride);
            }
            next += count;
        });
        return 0;
    });
    return taken;
}

TEST(ComputeRows, EveryRowArrivesOnceInOrder) {
    vi::init();
    struct Case {
        int width, height, bands;
    };
    for (const Case& c : std::vector<Case>{{1024, 640, 1}, {683, 1021, 3}, {5, 1, 3}, {1, 17, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.bands));
        Taken taken = take_all(numbered(c.width, c.height, c.bands));
        ASSERT_EQ(taken.pixels.size(), static_cast<std::size_t>(c.width) * c.height * c.bands);
        for (std::size_t i = 1; i < taken.firsts.size(); ++i) {
            // Equal neighbours would mean a call that brought no rows.
            EXPECT_LT(taken.firsts[i - 1], taken.firsts[i]);
        }
        std::size_t wrong = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                for (int b = 0; b < c.bands; ++b) {
                    // Bands lie next to each other within a pixel, and pixels within a row. In the
                    // 683-wide picture, band 1 of pixel (2, 1) is at (683 + 2) * 3 + 1 = 2056.
                    std::size_t at = (static_cast<std::size_t>(y) * c.width + x) * c.bands + b;
                    if (taken.pixels[at] != (x + 3 * y + 50 * b) % 256) ++wrong;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// A picture whose rows from `bad_row` on cannot be made, each request taking
// `pause`; counts the requests.
struct Failing {
    int bad_row;
    std::chrono::microseconds pause{0};
    // Atomic because several threads may ask for strips at once.
    std::atomic<int> requests{0};
};

// libvips calls this for each region it needs; a is the Failing given to vips_image_generate. A
// nonzero return fails the region, with the vips_error text as the reason.
int fail_from_row(VipsRegion* out, void*, void* a, void*, gboolean*) {
    auto* failing = static_cast<Failing*>(a);
    ++failing->requests;
    std::this_thread::sleep_for(failing->pause);
    const VipsRect& r = out->valid;
    // The sum is the row after the last one asked for. With bad_row 300, rows 272 to 287 succeed,
    // while rows 288 to 303 fail as a whole.
    if (r.top + r.height > failing->bad_row) {
        vips_error("test", "%s", "row out of reach");
        return -1;
    }
    for (int y = r.top; y < r.top + r.height; ++y) {
        std::fill_n(VIPS_REGION_ADDR(out, r.left, y), r.width, std::uint8_t{7});
    }
    return 0;
}

// The picture keeps the address of failing and uses it when pixels are computed, so failing must
// outlive it. The tests declare it first for that reason.
VImage failing_picture(Failing& failing, int width, int height) {
    VImage source = VImage::black(width, height).cast(VIPS_FORMAT_UCHAR);
    VImage out(vips_image_new());
    if (vips_image_pipelinev(out.get_image(), VIPS_DEMAND_STYLE_THINSTRIP, source.get_image(),
                             nullptr) ||
        vips_image_generate(out.get_image(), nullptr, &fail_from_row, nullptr, &failing, nullptr)) {
        throw vips::VError();
    }
    return out;
}

TEST(ComputeRows, AFailedStripFailsTheCall) {
    vi::init();
    Failing failing{300};
    VImage image = failing_picture(failing, 200, 640);
    int rows = 0;
    try {
        vi::guarded([&] {
            vi::compute_rows(image,
                             [&](const std::uint8_t*, int count, std::size_t) { rows += count; });
            return 0;
        });
        FAIL() << "a failed strip went unnoticed";
    } catch (const vi::VipsError& e) {
        EXPECT_NE(std::string(e.what()).find("row out of reach"), std::string::npos) << e.what();
    }
    // Only rows above the failed strip were handed over.
    EXPECT_LE(rows, failing.bad_row / 16 * 16);
    // No thread is still at work on the picture.
    const int requests = failing.requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(failing.requests, requests);
}

TEST(ComputeRows, AFailureOfTheTakerStopsTheWork) {
    vi::init();
    // bad_row lies far beyond the 4000 rows, so the picture itself never fails. The pause of 1 ms
    // per request leaves time for the stop to take effect before all strips are done.
    Failing failing{1 << 30, std::chrono::milliseconds(1)};
    VImage image = failing_picture(failing, 200, 4000);
    EXPECT_THROW(vi::guarded([&] {
                     vi::compute_rows(image, [&](const std::uint8_t*, int, std::size_t) {
                         throw std::runtime_error("disk full");
                     });
                     return 0;
                 }),
                 std::runtime_error);
    // Only the strips that had started are finished: far fewer than all.
    const int requests = failing.requests;
    // The full height would take 250 strips of 16 rows.
    EXPECT_LT(requests, 4000 / 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(failing.requests, requests);
}

}  // namespace
