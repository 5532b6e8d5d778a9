// Picture intake: the file-name filter, the normalisation of every accepted
// source layout into stored JPEGs, refusals of what is not a usable picture,
// and fetching remote pictures into local copies.
#include "utils/image_utils.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/fetch_guard.h"
#include "platform/limits.h"
#include "platform/logging.h"
#include "png_bytes.h"
#include "test_support.h"
#include "vips_testing.h"

namespace {

namespace fs = std::filesystem;
namespace iu = fitloom::image_utils;
using testing_support::png_chunk;
using testing_support::png_header_only;
using testing_support::TempDir;
using testing_support::zlib_stored;
using vips::VImage;
using vips::VOption;

// ---------------------------------------------------------------------------
// Making source pictures

using Pixel = std::vector<double>;

// A picture whose pixel (x, y) is `paint(x, y)`; every pixel has `bands` values.
template <class Paint>
VImage painted(int width, int height, int bands, VipsInterpretation space, Paint paint,
               VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    // libvips has to be started before its first call; the helpers do it themselves, so that a
    // test can begin with any of them.
    fitloom::vips_image::init();
    // Only one of the two buffers is filled, chosen by the format: 16-bit samples go to wide,
    // 8-bit ones to narrow. A Paint result must have at least as many values as there are bands,
    // each within the range of that format.
    std::vector<std::uint16_t> wide;
    std::vector<std::uint8_t> narrow;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Pixel p = paint(x, y);
            for (int b = 0; b < bands; ++b) {
                if (format == VIPS_FORMAT_USHORT)
                    wide.push_back(static_cast<std::uint16_t>(p[b]));
                else
                    narrow.push_back(static_cast<std::uint8_t>(p[b]));
            }
        }
    }
    // The copying constructor is needed because both buffers end with this function, while the
    // image lives on. The size is in bytes, hence the factor 2 for 16-bit samples.
    VipsImage* raw = format == VIPS_FORMAT_USHORT
                         ? vips_image_new_from_memory_copy(wide.data(), wide.size() * 2, width,
                                                           height, bands, format)
                         : vips_image_new_from_memory_copy(narrow.data(), narrow.size(), width,
                                                           height, bands, format);
    if (!raw) throw vips::VError();
    // The wrapper takes over the reference to raw, so it must not be released here as well.
    VImage image(raw);
    // Memory images carry no useful colour space. The copy changes only the header, so that the
    // savers treat the bands as grey, RGB or CMYK as asked.
    return image.copy(VImage::option()->set("interpretation", space));
}

// A large picture of one colour, made without holding its pixels.
VImage flat(int width, int height, Pixel colour) {
    fitloom::vips_image::init();
    // Adding a list of values to the one-band black image gives one band per value. The sum is a
    // float image, so it is cast back to 8 bits.
    VImage image = (VImage::black(width, height) + colour).cast(VIPS_FORMAT_UCHAR);
    return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Takes over the caller's reference: the bytes are copied out first, because the unref may free
// them.
std::string blob_to_string(VipsBlob* blob) {
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string out(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

// The save call takes ownership of the options and deletes them, so one VOption cannot serve two
// saves. The low compression level only saves time, as PNG loses nothing at any level.
std::string png_of(const VImage& image, VOption* options = nullptr) {
    if (!options) options = VImage::option();
    return blob_to_string(image.pngsave_buffer(options->set("compression", 1)));
}
// Without options the encoder's default quality applies, so sources carry some JPEG loss of their
// own before the picture is normalised.
std::string jpeg_of(const VImage& image, VOption* options = nullptr) {
    if (!options) options = VImage::option();
    return blob_to_string(image.jpegsave_buffer(options));
}
std::string webp_of(const VImage& image, VOption* options = nullptr) {
    if (!options) options = VImage::option();
    return blob_to_string(image.webpsave_buffer(options));
}

// --- PNG written by hand, for exact control over palette and tRNS chunks.

// An 8-bit palette PNG: `indices` row by row, `palette` as RGB triples,
// `alphas` the tRNS entries (may be shorter than the palette).
std::string palette_png(int width, int height, const std::vector<std::uint8_t>& indices,
                        const std::vector<std::array<std::uint8_t, 3>>& palette,
                        const std::vector<std::uint8_t>& alphas) {
    std::string out = testing_support::png_start(width, height, '\x03');
    std::string plte;
    for (auto& c : palette) plte.append(reinterpret_cast<const char*>(c.data()), 3);
    // The order of the chunks matters: a PNG needs its palette before tRNS, and both before the
    // pixel data.
    png_chunk(out, "PLTE", plte);
    if (!alphas.empty()) png_chunk(out, "tRNS", std::string(alphas.begin(), alphas.end()));
    std::string raw;
    for (int y = 0; y < height; ++y) {
        // Each row starts with its filter type; 0 means that the indices follow unfiltered.
        raw.push_back(0);
        raw.append(reinterpret_cast<const char*>(indices.data()) + y * width, width);
    }
    png_chunk(out, "IDAT", zlib_stored(raw));
    png_chunk(out, "IEND", "");
    return out;
}

// --- GIF written by hand: 256-entry palette, frames of palette indices.

void put_le16(std::string& out, int v) {
    // Low byte first, as GIF stores its numbers: 300 becomes 0x2c, 0x01.
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// LZW data of literal codes only, with a clear code often enough that the
// code width never grows.
std::string gif_lzw(const std::vector<std::uint8_t>& indices) {
    // With 8-bit indices the clear code is 256, one past the last literal, the end code is 257,
    // and codes start at 9 bits.
    const int min_size = 8, clear = 256, end = 257, width = 9;
    std::string bytes;
    std::uint32_t acc = 0;
    int nbits = 0;
    // Packs codes from the lowest bit up and writes every full byte. The first clear code, 256,
    // gives a zero byte and leaves a single 1 bit in acc, which the next code is placed above.
    auto emit = [&](int code) {
        acc |= static_cast<std::uint32_t>(code) << nbits;
        nbits += width;
        while (nbits >= 8) {
            bytes.push_back(static_cast<char>(acc & 0xff));
            acc >>= 8;
            nbits -= 8;
        }
    };
    int since_clear = 0;
    emit(clear);
    for (std::uint8_t i : indices) {
        // A decoder adds a table entry for each code after the first one following a clear,
        // starting at 258. After 250 literals it has reached 507 entries, still below the 512 at
        // which codes would become 10 bits wide.
        if (since_clear == 250) {
            emit(clear);
            since_clear = 0;
        }
        emit(i);
        ++since_clear;
    }
    emit(end);
    // The last code rarely ends on a byte boundary; without this the end code could lose its upper
    // bits.
    if (nbits > 0) bytes.push_back(static_cast<char>(acc & 0xff));
    // The data starts with the minimum code size and is then cut into blocks of at most 255 bytes,
    // each after its length, because the length is a single byte. A zero length ends the list.
    std::string out(1, static_cast<char>(min_size));
    for (std::size_t pos = 0; pos < bytes.size(); pos += 255) {
        std::size_t n = std::min<std::size_t>(255, bytes.size() - pos);
        out.push_back(static_cast<char>(n));
        out.append(bytes, pos, n);
    }
    out.push_back('\0');
    return out;
}

std::string gif_bytes(int width, int height, std::vector<std::array<std::uint8_t, 3>> palette,
                      const std::vector<std::vector<std::uint8_t>>& frames,
                      std::optional<int> transparent) {
    // The header below promises 256 colours, so a shorter palette is filled up with black;
    // otherwise the reader would take the following blocks for colours.
    palette.resize(256, {0, 0, 0});
    std::string out = "GIF89a";
    put_le16(out, width);
    put_le16(out, height);
    out += std::string("\xf7\x00\x00", 3);  // global table of 256 entries
    for (auto& c : palette) out.append(reinterpret_cast<const char*>(c.data()), 3);
    // The loop block is written only for an animation. The explicit length keeps the zero bytes,
    // at the first of which a plain literal would be cut.
    if (frames.size() > 1) out += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (auto& frame : frames) {
        out += std::string("\x21\xf9\x04", 3);
        // The disposal method sits from bit 2 up and the transparency flag in bit 0: 9 with a
        // transparent index, 8 without.
        out.push_back(
            static_cast<char>((2 << 2) | (transparent ? 1 : 0)));  // restore to background
        put_le16(out, 10);
        // Without transparency the index is written as 0, and a reader ignores it because the flag
        // is off.
        out.push_back(static_cast<char>(transparent.value_or(0)));
        out.push_back('\0');
        // Every frame covers the full canvas from (0, 0) and uses the global palette, having none
        // of its own.
        out.push_back('\x2c');
        put_le16(out, 0);
        put_le16(out, 0);
        put_le16(out, width);
        put_le16(out, height);
        out.push_back('\0');
        out += gif_lzw(frame);
    }
    out.push_back('\x3b');
    return out;
}

// ---------------------------------------------------------------------------
// Reading stored JPEGs

VImage decode(const std::string& jpeg) {
    fitloom::vips_image::init();
    // Decoded at once: the pixels must not be read after `jpeg` is gone.
    return VImage::new_from_buffer(jpeg.data(), jpeg.size(), "").copy_memory();
}

// The segments of a JPEG up to the start of the scan: marker -> payloads.
std::vector<std::pair<int, std::string>> jpeg_segments(const std::string& jpeg) {
    std::vector<std::pair<int, std::string>> out;
    // Skips the two-byte start marker, which has no length field.
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xff) {
        int marker = static_cast<unsigned char>(jpeg[pos + 1]);
        // The length counts its own two bytes but not the marker. For 67 the payload has 65 bytes,
        // and the next segment starts 69 bytes after this one.
        std::size_t length = (static_cast<unsigned char>(jpeg[pos + 2]) << 8) |
                             static_cast<unsigned char>(jpeg[pos + 3]);
        out.emplace_back(marker, jpeg.substr(pos + 4, length - 2));
        // After the scan header come compressed pixels, which are not built from segments with a
        // length, so the walk must end here.
        if (marker == 0xda) break;
        pos += 2 + length;
    }
    return out;
}

// Sampling factors of every component in the frame header.
std::vector<int> sampling_factors(const std::string& jpeg) {
    for (auto& [marker, data] : jpeg_segments(jpeg)) {
        // Baseline, extended and progressive frame headers share one layout: the component count
        // is at byte 5, then three bytes per component, the middle one holding its sampling
        // factors. 0x11 means one sample each way.
        if (marker >= 0xc0 && marker <= 0xc2) {
            std::vector<int> factors;
            int components = static_cast<unsigned char>(data[5]);
            for (int i = 0; i < components; ++i) {
                factors.push_back(static_cast<unsigned char>(data[6 + 3 * i + 1]));
            }
            return factors;
        }
    }
    // Without a frame header the list is empty, so the caller's comparison fails instead of
    // reading beyond the data.
    return {};
}

// Luminance quantisation table (table 0) in the order stored in the file.
std::vector<int> luma_table(const std::string& jpeg) {
    for (auto& [marker, data] : jpeg_segments(jpeg)) {
        std::size_t pos = 0;
        // One segment may hold several tables in a row. Each begins with a byte that has the
        // precision in its upper half and the table number in its lower half, so an 8-bit table
        // takes 65 bytes and a 16-bit one 129.
        while (marker == 0xdb && pos < data.size()) {
            int precision = static_cast<unsigned char>(data[pos]) >> 4;
            int id = data[pos] & 0x0f;
            std::size_t entry = precision ? 2 : 1;
            if (id == 0) {
                std::vector<int> table;
                for (int i = 0; i < 64; ++i) {
                    table.push_back(static_cast<unsigned char>(data[pos + 1 + i * entry]));
                }
                return table;
            }
            pos += 1 + 64 * entry;
        }
    }
    return {};
}

// The standard luminance table scaled for quality 95, in file (zigzag) order.
std::vector<int> expected_luma_q95() {
    static const int kStandard[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                      58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                      22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                      77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                      103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
    // Gives, for each position in the file, the row-by-row position in the 8 by 8 table, which is
    // how kStandard is written.
    static const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    // For qualities from 50 up the JPEG library scales by 200 - 2Q percent, which is 10 here.
    const int scale = 200 - 2 * 95;
    std::vector<int> out;
    for (int i = 0; i < 64; ++i) {
        // Adding 50 before the division rounds to the nearest value: 16 gives 210 / 100 = 2 and 99
        // gives 1040 / 100 = 10. A zero divisor is not allowed, hence the lower bound of 1.
        out.push_back(std::clamp((kStandard[kZigzag[i]] * scale + 50) / 100, 1, 255));
    }
    return out;
}

// Checks the form every stored picture has and returns it decoded.
VImage expect_stored_form(const std::string& jpeg) {
    EXPECT_GE(jpeg.size(), 3u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff") << "not a JPEG";
    // The checks above do not stop the test, so bytes that are no picture at all end here with an
    // exception from the decoder.
    VImage image = decode(jpeg);
    EXPECT_EQ(image.bands(), 3);
    EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
    EXPECT_EQ(image.interpretation(), VIPS_INTERPRETATION_sRGB);
    EXPECT_EQ(sampling_factors(jpeg), (std::vector<int>{0x11, 0x11, 0x11})) << "not 4:4:4";
    // Comparing the table finds the quality the encoder really used, which no header field of a
    // JPEG states.
    EXPECT_EQ(luma_table(jpeg), expected_luma_q95()) << "not quality 95";
    return image;
}

// A failed size check leaves only this function, as gtest assertions return from where they stand;
// the calling test goes on.
void expect_pixel(const VImage& image, int x, int y, Pixel want, double tolerance,
                  const std::string& what) {
    Pixel got = image.getpoint(x, y);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t b = 0; b < want.size(); ++b) {
        EXPECT_NEAR(got[b], want[b], tolerance)
            << what << ": band " << b << " at (" << x << ", " << y << ")";
    }
}

const Pixel kWhite{255, 255, 255};

// ---------------------------------------------------------------------------
// File-name filter and stored size

TEST(AllowedFile, ChecksOnlyTheLastExtension) {
    // The dot and the case-insensitive text after the last dot decide. ".png" passes with nothing
    // before its dot, "photo.png.exe" fails on its last part, and "photo. png" fails because the
    // space belongs to the extension.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"photo.png", true},  {"photo.JPG", true},      {"photo.jpeg", true}, {"photo.webp", true},
        {"photo.gif", true},  {"a.b.webp", true},       {".png", true},       {"Photo.PnG", true},
        {"photo", false},     {"photo.", false},        {"photo.bmp", false}, {"", false},
        {"png", false},       {"photo.png.exe", false}, {"photo.svg", false}, {"photo.tiff", false},
        {"photo. png", false}};
    for (auto& [name, want] : cases) EXPECT_EQ(iu::allowed_file(name), want) << name;
}

TEST(FittedSize, LongerSideBoundedWithRoundedShorterSide) {
    // The shorter side scales with the longer one: 2000 * 1024 / 3000 = 682.7 becomes 683. It
    // never falls to zero: for 100000 by 1 the result is 0.01, and 1 is stored. Sizes within 1024
    // stay, so small pictures are not enlarged.
    const std::vector<std::pair<iu::Size, iu::Size>> cases = {
        {{3000, 2000}, {1024, 683}}, {{2000, 3000}, {683, 1024}},  {{4032, 3024}, {1024, 768}},
        {{1025, 100}, {1024, 100}},  {{1024, 600}, {1024, 600}},   {{1024, 1024}, {1024, 1024}},
        {{600, 1024}, {600, 1024}},  {{4000, 3}, {1024, 1}},       {{3, 4000}, {1, 1024}},
        {{100000, 1}, {1024, 1}},    {{2048, 2048}, {1024, 1024}}, {{1, 1}, {1, 1}},
        {{2050, 1025}, {1024, 512}}, {{2050, 1027}, {1024, 513}}};  // 512.5 -> 513 (half up)
    for (auto& [in, want] : cases) {
        EXPECT_EQ(iu::fitted_size(in.width, in.height), want) << in.width << "x" << in.height;
    }
}

// ---------------------------------------------------------------------------
// Normalisation

TEST(Normalise, StoredSizesAndForm) {
    struct Case {
        int width, height;
        int want_width, want_height;
    };
    // The sizes lie on both sides of the 1024 limit and include very thin pictures: 2100 by 2
    // gives a height of 0.98, stored as 1, and 9000 by 1000 gives 113.8, stored as 114.
    const std::vector<Case> cases = {
        {3000, 2000, 1024, 683}, {2000, 3000, 683, 1024},  {1025, 100, 1024, 100},
        {1024, 600, 1024, 600},  {4000, 3, 1024, 1},       {1024, 1024, 1024, 1024},
        {300, 200, 300, 200},    {5000, 5000, 1024, 1024}, {9000, 1000, 1024, 114},
        {2049, 4097, 512, 1024}, {4096, 4096, 1024, 1024}, {2100, 2, 1024, 1}};
    for (const Case& c : cases) {
        VImage source = flat(c.width, c.height, {20, 140, 220});
        // JPEG and WebP sources may be shrunk while they are decoded; PNG never is.
        const std::vector<std::pair<std::string, std::string>> sources = {
            {"png", png_of(source)}, {"jpeg", jpeg_of(source)}, {"webp", webp_of(source)}};
        for (auto& [format, bytes] : sources) {
            SCOPED_TRACE(format + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
            std::string jpeg = iu::normalise_picture(bytes);
            VImage stored = expect_stored_form(jpeg);
            EXPECT_EQ(stored.width(), c.want_width);
            EXPECT_EQ(stored.height(), c.want_height);
            // The centre is far from any border, so the tolerance of 4 has to cover only the loss
            // of encoding the flat colour.
            expect_pixel(stored, stored.width() / 2, stored.height() / 2, {20, 140, 220}, 4,
                         "colour kept");
        }
    }
}

// Large JPEG and WebP sources take the decoder's own shrink first: the picture
// must still land in place, at the exact size, and transparency must not
// darken the edges it borders.
TEST(Normalise, DecoderShrinkKeepsGeometryAndEdges) {
    fitloom::vips_image::init();
    const int width = 5000, height = 3000;
    // Band 0 of this image holds each pixel's x and band 1 its y, so comparing a band with a
    // number gives a mask that ifthenelse can use.
    VImage xy = VImage::xyz(width, height);
    VImage left = xy[0] < 2500, top = xy[1] < 1500;
    auto colour = [&](Pixel p) {
        return (VImage::black(width, height) + p).cast(VIPS_FORMAT_UCHAR);
    };
    // Four different colours, one per quarter, so that a mirrored, turned or shifted result shows
    // up as a wrong colour at some sample point.
    VImage quarters = top.ifthenelse(left.ifthenelse(colour({255, 0, 0}), colour({0, 0, 255})),
                                     left.ifthenelse(colour({0, 160, 0}), colour({250, 250, 250})))
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    for (auto& [format, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"jpeg", jpeg_of(quarters, VImage::option()->set("Q", 95))},
             {"webp", webp_of(quarters, VImage::option()->set("Q", 95))}}) {
        SCOPED_TRACE(format);
        VImage stored = expect_stored_form(iu::normalise_picture(bytes));
        ASSERT_EQ(stored.width(), 1024);
        // 3000 * 1024 / 5000 = 614.4. A decoder that shrinks by a whole factor first must not let
        // its own rounding change this size.
        ASSERT_EQ(stored.height(), 614);
        // Edges at x = 512 and y = 307 in the stored picture, within a few pixels.
        expect_pixel(stored, 505, 100, {255, 0, 0}, 12, "top left");
        expect_pixel(stored, 519, 100, {0, 0, 255}, 12, "top right");
        expect_pixel(stored, 100, 300, {255, 0, 0}, 12, "above the middle");
        // The samples beside each edge stand seven pixels away from it, at 505 and 519 or at 300
        // and 314: enough room for blurring, too little for a displaced picture.
        expect_pixel(stored, 100, 314, {0, 160, 0}, 12, "below the middle");
        expect_pixel(stored, 900, 500, {250, 250, 250}, 12, "bottom right");
    }

    // Opaque red beside transparent black: red fades into white, never into dark red.
    VImage alpha =
        (xy[0] < 1600)
            .ifthenelse((VImage::black(2400, 200) + Pixel{255, 0, 0, 255}).cast(VIPS_FORMAT_UCHAR),
                        VImage::black(2400, 200, VImage::option()->set("bands", 4))
                            .cast(VIPS_FORMAT_UCHAR));
    // The mask comes from the 5000 by 3000 coordinates, so the combined image is that large too;
    // the crop brings it back to the intended 2400 by 200.
    alpha = alpha.crop(0, 0, 2400, 200)
                .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    for (auto& [format, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"png", png_of(alpha)},
             {"webp", webp_of(alpha, VImage::option()->set("lossless", true))}}) {
        SCOPED_TRACE(format);
        VImage stored = expect_stored_form(iu::normalise_picture(bytes));
        ASSERT_EQ(stored.width(), 1024);
        // The opaque part ends at 1600 * 1024 / 2400, near x = 683, so 300 and 900 lie well inside
        // the two parts.
        expect_pixel(stored, 300, 40, {255, 0, 0}, 6, "opaque part");
        expect_pixel(stored, 900, 40, kWhite, 6, "transparent part");
        // Red and white both have a full red band, so each blend of the two keeps it near 255. A
        // lower value appears only where the hidden black was averaged in before the white canvas
        // was applied.
        for (int x = 0; x < stored.width(); ++x) {
            ASSERT_GE(stored.getpoint(x, 40)[0], 240) << "dark fringe at x = " << x;
        }
    }
}

// Pictures too large to hold whole once decoded stream through in strips,
// which is another way through the scaling steps.
TEST(Normalise, LargePicturesStreamThrough) {
    fitloom::vips_image::init();
    const int width = 8000, height = 5000;  // 160 MB as RGBA
    VImage xy = VImage::xyz(width, height);
    VImage opaque_blue =
        (VImage::black(width, height) + Pixel{0, 0, 255, 255}).cast(VIPS_FORMAT_UCHAR);
    VImage clear =
        VImage::black(width, height, VImage::option()->set("bands", 4)).cast(VIPS_FORMAT_UCHAR);
    VImage source = (xy[1] < 2500)
                        .ifthenelse(opaque_blue, clear)
                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string png = png_of(source);
    // The colours are checked further down at 316 and 324, four pixels on each side of the edge,
    // which falls at 2500 * 1024 / 8000 = 320. Strips joined out of place would move it.
    VImage stored = expect_stored_form(iu::normalise_picture(png));
    ASSERT_EQ(stored.width(), 1024);
    ASSERT_EQ(stored.height(), 640);
    // Cut short, it fails part-way through the strips, as a failure.
    EXPECT_THROW(iu::normalise_picture(png.substr(0, png.size() / 2)), iu::DecodeError);
    expect_pixel(stored, 512, 100, {0, 0, 255}, 6, "opaque top");
    expect_pixel(stored, 512, 540, kWhite, 6, "transparent bottom");
    expect_pixel(stored, 512, 316, {0, 0, 255}, 12, "above the edge");
    expect_pixel(stored, 512, 324, kWhite, 12, "below the edge");
}

TEST(Normalise, PicturesThatFitAreNotResampled) {
    // Alternate black and white columns: any resampling smears them into grey.
    auto stripes = [](int x, int) { return x % 2 ? Pixel{255, 255, 255} : Pixel{0, 0, 0}; };
    for (int width : {1024, 1025}) {
        VImage source = painted(width, 8, 3, VIPS_INTERPRETATION_sRGB, stripes);
        VImage stored = decode(iu::normalise_picture(png_of(source)));
        // Column 500 is black and 501 white, so an untouched picture keeps a difference near 255
        // between them. Squeezing 1025 columns into 1024 mixes neighbours, most strongly near the
        // middle, where these two lie.
        double contrast = stored.getpoint(501, 4)[0] - stored.getpoint(500, 4)[0];
        if (width == 1024)
            EXPECT_GT(contrast, 200) << "a 1024-wide picture was resampled";
        else
            EXPECT_LT(contrast, 200) << "a 1025-wide picture was not resampled";
    }
}

TEST(Normalise, TransparencyBecomesWhiteAndLayoutsBecomeRgb) {
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::pair<std::pair<int, int>, Pixel>> expect;  // (x, y) -> RGB
        // The size expected after normalising. Only the row that is scaled down has to give its
        // own.
        int width = 40, height = 20;
    };
    std::vector<Case> cases;

    // RGBA: opaque red left, fully transparent black right, half-transparent black below.
    cases.push_back({"png rgba",
                     png_of(painted(40, 20, 4, VIPS_INTERPRETATION_sRGB,
                                    [](int x, int y) {
                                        // Black at alpha 128 over white leaves 255 * 127 / 255 =
                                        // 127, the grey expected at (10, 18).
                                        if (y >= 15) return Pixel{0, 0, 0, 128};
                                        return x < 20 ? Pixel{255, 0, 0, 255} : Pixel{0, 0, 0, 0};
                                    })),
                     {{{5, 5}, {255, 0, 0}}, {{30, 5}, kWhite}, {{10, 18}, {127, 127, 127}}}});
    // Grey with alpha.
    cases.push_back({"png la",
                     png_of(painted(40, 20, 2, VIPS_INTERPRETATION_B_W,
                                    [](int x, int) {
                                        return x < 20 ? Pixel{100, 255} : Pixel{0, 0};
                                    })),
                     {{{5, 5}, {100, 100, 100}}, {{30, 5}, kWhite}}});
    // Palette: entry 1 is black but transparent, so it must come out white, not black.
    {
        // The left half uses entry 0 and the right half entry 1. The palette and GIF rows below
        // share these indices and differ in what the two entries mean.
        std::vector<std::uint8_t> indices(40 * 20);
        for (int i = 0; i < 40 * 20; ++i) indices[i] = (i % 40) < 20 ? 0 : 1;
        // Three colours but two alphas: an entry without an alpha value counts as opaque.
        cases.push_back(
            {"png palette with transparent entry",
             palette_png(40, 20, indices, {{255, 0, 0}, {0, 0, 0}, {0, 0, 255}}, {255, 0}),
             {{{5, 5}, {255, 0, 0}}, {{30, 5}, kWhite}}});
        cases.push_back({"png palette without transparency",
                         palette_png(40, 20, indices, {{255, 0, 0}, {0, 0, 255}}, {}),
                         {{{5, 5}, {255, 0, 0}}, {{30, 5}, {0, 0, 255}}}});
        cases.push_back({"gif with transparent index",
                         gif_bytes(40, 20, {{0, 160, 0}, {0, 0, 0}}, {indices}, 1),
                         {{{5, 5}, {0, 160, 0}}, {{30, 5}, kWhite}}});
        // Two frames: the first is all blue, the second all red.
        std::vector<std::uint8_t> all0(40 * 20, 0), all1(40 * 20, 1);
        cases.push_back({"animated gif uses the first frame",
                         gif_bytes(40, 20, {{0, 0, 255}, {255, 0, 0}}, {all0, all1}, std::nullopt),
                         {{{5, 5}, {0, 0, 255}}, {{30, 15}, {0, 0, 255}}}});
    }
    // Animated WebP: page 0 green, page 1 red.
    {
        // libvips holds an animation as one tall image. With a page height of 20 the 40 rows
        // become two pages, and each page has its own delay.
        VImage pages = painted(40, 40, 3, VIPS_INTERPRETATION_sRGB, [](int, int y) {
            return y < 20 ? Pixel{0, 200, 0} : Pixel{200, 0, 0};
        });
        pages.set("page-height", 20);
        pages.set("delay", std::vector<int>{100, 100});
        cases.push_back({"animated webp uses the first frame",
                         webp_of(pages, VImage::option()->set("lossless", true)),
                         {{{5, 5}, {0, 200, 0}}, {{30, 15}, {0, 200, 0}}}});
    }
    // The hidden pixels have a colour of their own, 9, 9, 9, and the lossless setting keeps the
    // encoder from altering the edge between the halves.
    cases.push_back({"webp with alpha",
                     webp_of(painted(40, 20, 4, VIPS_INTERPRETATION_sRGB,
                                     [](int x, int) {
                                         return x < 20 ? Pixel{0, 0, 200, 255} : Pixel{9, 9, 9, 0};
                                     }),
                             VImage::option()->set("lossless", true)),
                     {{{5, 5}, {0, 0, 200}}, {{30, 5}, kWhite}}});
    cases.push_back({"grey jpeg",
                     jpeg_of(painted(40, 20, 1, VIPS_INTERPRETATION_B_W,
                                     [](int x, int) { return x < 20 ? Pixel{60} : Pixel{200}; })),
                     {{{5, 5}, {60, 60, 60}}, {{30, 5}, {200, 200, 200}}}});
    // CMYK: no ink is white, full black ink is black.
    cases.push_back({"cmyk jpeg",
                     jpeg_of(painted(40, 20, 4, VIPS_INTERPRETATION_CMYK,
                                     [](int x, int) {
                                         return x < 20 ? Pixel{0, 0, 0, 0} : Pixel{0, 0, 0, 255};
                                     })),
                     {{{5, 5}, kWhite}}});
    // 16-bit samples are brought down to 8 bits by scale, not cut off: 32896 is 128 * 257, so it
    // becomes exactly 128, and 65535 becomes 255.
    cases.push_back({"16-bit rgb png",
                     png_of(painted(
                         40, 20, 3, VIPS_INTERPRETATION_RGB16,
                         [](int x, int) {
                             return x < 20 ? Pixel{65535, 0, 32896} : Pixel{0, 65535, 0};
                         },
                         VIPS_FORMAT_USHORT)),
                     {{{5, 5}, {255, 0, 128}}, {{30, 5}, {0, 255, 0}}}});
    cases.push_back({"16-bit rgba png",
                     png_of(painted(
                         40, 20, 4, VIPS_INTERPRETATION_RGB16,
                         [](int x, int) {
                             return x < 20 ? Pixel{0, 0, 65535, 65535} : Pixel{0, 0, 0, 0};
                         },
                         VIPS_FORMAT_USHORT)),
                     {{{5, 5}, {0, 0, 255}}, {{30, 5}, kWhite}}});
    cases.push_back({"16-bit grey png",
                     png_of(painted(
                         40, 20, 1, VIPS_INTERPRETATION_GREY16,
                         [](int, int) { return Pixel{65535}; }, VIPS_FORMAT_USHORT)),
                     {{{5, 5}, kWhite}}});
    // 30000 of 65535 corresponds to 116.7 of 255, hence the 117.
    cases.push_back({"16-bit grey with alpha png",
                     png_of(painted(
                         40, 20, 2, VIPS_INTERPRETATION_GREY16,
                         [](int x, int) {
                             return x < 20 ? Pixel{30000, 65535} : Pixel{0, 0};
                         },
                         VIPS_FORMAT_USHORT)),
                     {{{5, 5}, {117, 117, 117}}, {{30, 5}, kWhite}}});
    // Grey with alpha that is also scaled down: canvas first, then the scaling.
    cases.push_back({"png la, scaled",
                     png_of(painted(2048, 40, 2, VIPS_INTERPRETATION_B_W,
                                    [](int x, int) {
                                        return x < 1024 ? Pixel{0, 0} : Pixel{50, 255};
                                    })),
                     {{{200, 10}, kWhite}, {{800, 10}, {50, 50, 50}}},
                     1024,
                     20});
    cases.push_back({"plain rgb png",
                     png_of(painted(40, 20, 3, VIPS_INTERPRETATION_sRGB,
                                    [](int, int) {
                                        return Pixel{12, 34, 56};
                                    })),
                     {{{5, 5}, {12, 34, 56}}}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string jpeg;
        // An assertion rather than an expectation, since an empty result would only add misleading
        // failures in the checks that follow.
        ASSERT_NO_THROW(jpeg = iu::normalise_picture(c.bytes));
        VImage stored = expect_stored_form(jpeg);
        EXPECT_EQ(stored.width(), c.width);
        EXPECT_EQ(stored.height(), c.height);
        for (auto& [at, want] : c.expect)
            expect_pixel(stored, at.first, at.second, want, 4, c.name);
    }

    // Full black ink comes out dark.
    auto cmyk =
        std::find_if(cases.begin(), cases.end(), [](auto& c) { return c.name == "cmyk jpeg"; });
    // The lookup goes by the row's name, so renaming that row stops the test here instead of
    // dereferencing the end iterator.
    ASSERT_NE(cmyk, cases.end());
    EXPECT_LT(decode(iu::normalise_picture(cmyk->bytes)).getpoint(30, 5)[0], 80);
}

// CMYK becomes RGB by the plain formula R = (255 - C) * (255 - K) / 255 (the
// same for M and Y), with no colour profile. The files are Adobe files, as
// nearly all CMYK JPEGs are: they store the ink inverted and say so in their
// APP14 segment, and must not come out as a negative.
TEST(Normalise, CmykByThePlainFormula) {
    struct Case {
        Pixel ink;  // C, M, Y, K
        Pixel rgb;
        int width = 16, height = 16;
    };
    // Traced for ink 30, 100, 200, 50: 225 * 205 / 255 = 180.9, 155 * 205 / 255 = 124.6 and 55 *
    // 205 / 255 = 44.2, which round to 181, 125 and 44. Inverted ink read the wrong way would turn
    // the first row from white to black.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, {255, 255, 255}},
        {{0, 0, 0, 255}, {0, 0, 0}},
        {{255, 0, 0, 0}, {0, 255, 255}},
        {{0, 255, 255, 0}, {255, 0, 0}},
        {{128, 128, 128, 128}, {63, 63, 63}},
        {{30, 100, 200, 50}, {181, 125, 44}},
        // Shrunk by the decoder and resampled on the way.
        {{30, 100, 200, 50}, {181, 125, 44}, 3000, 2250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " ink " +
                     std::to_string(c.ink[0]) + " " + std::to_string(c.ink[3]));
        VImage ink = (VImage::black(c.width, c.height) + c.ink)
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
        // The highest quality keeps the stored ink close to the given values, so the narrow
        // tolerance of 3 tests the formula and not the source's encoding.
        std::string bytes = jpeg_of(ink, VImage::option()->set("Q", 100));
        // Makes sure that the encoder wrote the Adobe segment; without it the test would pass or
        // fail for a different kind of file.
        ASSERT_NE(bytes.find("Adobe"), std::string::npos) << "fixture is not an Adobe file";
        VImage stored = expect_stored_form(iu::normalise_picture(bytes));
        iu::Size want = iu::fitted_size(c.width, c.height);
        EXPECT_EQ(stored.width(), want.width);
        EXPECT_EQ(stored.height(), want.height);
        expect_pixel(stored, stored.width() / 2, stored.height() / 2, c.rgb, 3, "colour");
    }
}

TEST(Normalise, OrientationTagIsNotApplied) {
    // Stored wide, left half red, with an orientation tag that asks for a quarter turn.
    VImage source = painted(60, 30, 3, VIPS_INTERPRETATION_sRGB, [](int x, int) {
        return x < 30 ? Pixel{255, 0, 0} : Pixel{0, 0, 255};
    });
    // Orientation 6 asks a viewer for a quarter turn. Had it been applied, the stored picture
    // would be 30 by 60 with red above or below blue.
    source.set("orientation", 6);
    std::string bytes = jpeg_of(source);
    // Proves that the tag reached the file, since otherwise the checks below would hold without
    // testing anything.
    ASSERT_EQ(decode(bytes).get_int("orientation"), 6) << "fixture lacks the tag";

    std::string jpeg = iu::normalise_picture(bytes);
    VImage stored = expect_stored_form(jpeg);
    EXPECT_EQ(stored.width(), 60);
    EXPECT_EQ(stored.height(), 30);
    expect_pixel(stored, 5, 15, {255, 0, 0}, 6, "left stays red");
    expect_pixel(stored, 55, 15, {0, 0, 255}, 6, "right stays blue");
    // No tag is carried over either, or viewers would turn the stored copy.
    EXPECT_EQ(stored.get_typeof("orientation"), 0);
}

TEST(Normalise, RefusesWhatIsNotAnAcceptedPicture) {
    VImage small = flat(64, 48, {10, 20, 30});
    std::string png = png_of(small);
    std::string jpeg = jpeg_of(painted(64, 48, 3, VIPS_INTERPRETATION_sRGB, [](int x, int y) {
        return Pixel{double((x * 7) % 256), double((y * 13) % 256), double((x * y) % 256)};
    }));
    // Some rows are valid documents that libvips may well be able to open, such as the TIFF, so
    // they show that the format is refused and not just broken data. The last row passes for a PNG
    // by its first eight bytes and has nothing after them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"text", "this is not a picture at all"},
        {"svg",
         "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" "
         "height=\"10\"><rect width=\"10\" height=\"10\" fill=\"red\"/></svg>"},
        {"pdf",
         "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 "
         "R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>endobj\n"
         "trailer<</Root 1 0 R>>\n%%EOF\n"},
        {"tiff", blob_to_string(small.tiffsave_buffer())},
        {"png signature only", png.substr(0, 8)},
    };
    for (auto& [name, bytes] : cases) {
        EXPECT_THROW(iu::normalise_picture(bytes), iu::DecodeError) << name;
    }
}

// Outside bytes reach only the four accepted loaders, also when something
// opens them through the adapter directly.
TEST(VipsAdapter, OtherLoadersAreBlocked) {
    VImage small = flat(16, 16, {10, 20, 30});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"},
        {"tiff", blob_to_string(small.tiffsave_buffer())},
        {"bmp", blob_to_string(small.magicksave_buffer(VImage::option()->set("format", "bmp")))}};
    for (auto& [name, bytes] : cases) {
        EXPECT_EQ(fitloom::vips_image::sniff(bytes), fitloom::vips_image::Format::unknown) << name;
        // libvips loads lazily, so avg() is there to ask for the pixels: a loader that got past
        // opening would have to do its work here.
        EXPECT_THROW(testing_support::vips_guarded(
                         [&] { return testing_support::open_buffer(bytes).avg(); }),
                     fitloom::vips_image::VipsError)
            << name;
    }
    // The counterpart to the rows above: an accepted format is still recognised, so sniff does not
    // simply answer unknown.
    EXPECT_EQ(fitloom::vips_image::sniff(png_of(small)), fitloom::vips_image::Format::png);
}

TEST(Normalise, RefusesTruncatedPictures) {
    // Noise, so that every part of the file carries pixels; one size that is
    // resampled and one that is not.
    // The largest size is shrunk by the JPEG and WebP decoders themselves.
    for (auto [width, height] : {std::pair{64, 48}, std::pair{1300, 900}, std::pair{2600, 1800}}) {
        VImage noise = VImage::gaussnoise(width, height).cast(VIPS_FORMAT_UCHAR);
        // Three bands from a single noise image: as it is, turned by 180 degrees and mirrored.
        // This gives coloured noise that compresses badly, so a cut always removes real picture
        // data.
        noise = noise.bandjoin({noise.rot180(), noise.fliphor()})
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        std::vector<std::pair<std::string, std::string>> sources = {{"jpeg", jpeg_of(noise)},
                                                                    {"webp", webp_of(noise)}};
        // The largest size is there for the decoders that can shrink while loading, so PNG and GIF
        // are left out of it.
        if (width < 2000) {
            sources.emplace_back("png", png_of(noise));
            sources.emplace_back("gif", blob_to_string(noise.gifsave_buffer()));
        }
        for (auto& [format, bytes] : sources) {
            // The complete file must be accepted first; only then do the refusals below follow
            // from the cut.
            ASSERT_NO_THROW(iu::normalise_picture(bytes)) << format;
            for (int quarter = 1; quarter <= 3; ++quarter) {
                EXPECT_THROW(iu::normalise_picture(bytes.substr(0, bytes.size() * quarter / 4)),
                             iu::DecodeError)
                    << format << " " << width << "x" << height << " cut at " << quarter << "/4";
            }
        }
    }
}

TEST(Normalise, RefusesHugePicturesFromTheirHeader) {
    auto started = std::chrono::steady_clock::now();
    try {
        // Only a header and no pixels for 20000 by 20000, so the size must be judged before any
        // decoding. The message is checked too, because a missing body alone would also be a
        // DecodeError.
        iu::normalise_picture(png_header_only(20000, 20000));
        FAIL() << "a 400-megapixel picture was accepted";
    } catch (const iu::DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
    // Just over the limit, in a GIF this time.
    std::string gif =
        gif_bytes(10001, 10000, {{0, 0, 0}}, {std::vector<std::uint8_t>(16, 0)}, std::nullopt);
    // The GIF claims 10001 * 10000 = 100,010,000 pixels but holds data for 16.
    EXPECT_THROW(iu::normalise_picture(gif), iu::DecodeError);
    // Covers both refusals together. Decoding or allocating at these sizes would take far longer
    // than reading two headers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(Normalise, ManyAtOnce) {
    // Every other source is cut short and must fail on its own, whatever runs beside it.
    std::vector<std::string> sources;
    // Width and colour differ from picture to picture, so a result that ended up in another
    // thread's place is noticed.
    for (int i = 0; i < 8; ++i) {
        std::string jpeg = jpeg_of(flat(1500 + 100 * i, 900, {double(30 * i), 100, 200}));
        sources.push_back(i % 2 ? jpeg.substr(0, jpeg.size() / 2) : jpeg);
    }
    std::vector<std::string> results(sources.size());
    // Each thread writes only its own elements, which needs no lock. The type is int because a
    // vector of bool packs its values into shared words, and neighbouring writes would then
    // collide.
    std::vector<int> failures(sources.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The index is captured by value, as the loop changes i while the threads run.
        threads.emplace_back([&, i] {
            try {
                results[i] = iu::normalise_picture(sources[i]);
            } catch (const iu::DecodeError&) {
                failures[i] = 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        // Odd pictures were cut and must fail; even ones must not. The odd ones have no result, so
        // the loop moves on to the next.
        EXPECT_EQ(failures[i], int(i % 2));
        if (i % 2) continue;
        VImage stored = decode(results[i]);
        EXPECT_EQ(stored.width(), 1024);
        EXPECT_EQ(stored.height(), iu::fitted_size(1500 + 100 * int(i), 900).height);
        expect_pixel(stored, 100, 100, {30.0 * i, 100, 200}, 4, "colour");
    }
}

// ---------------------------------------------------------------------------
// save_upload

const std::regex kStoredName("[0-9a-f]{32}\\.jpg");

TEST(SaveUpload, StoresANormalisedJpegUnderAFreshName) {
    TempDir tmp;
    fs::path folder = tmp.path() / "uploads" / "models";  // parents missing too
    std::string png = png_of(painted(1500, 50, 4, VIPS_INTERPRETATION_sRGB, [](int x, int) {
        return x < 750 ? Pixel{0, 0, 0, 0} : Pixel{0, 90, 0, 255};
    }));
    std::string first = iu::save_upload(png, folder);
    // The same bytes are stored twice on purpose: the name must not depend on the content, or the
    // second copy would replace the first.
    std::string second = iu::save_upload(png, folder);
    EXPECT_TRUE(std::regex_match(first, kStoredName)) << first;
    EXPECT_NE(first, second);
    VImage stored = expect_stored_form(testing_support::read_file(folder / first));
    EXPECT_EQ(stored.width(), 1024);
    // 50 * 1024 / 1500 = 34.1.
    EXPECT_EQ(stored.height(), 34);
    expect_pixel(stored, 100, 17, kWhite, 4, "transparent half");
    expect_pixel(stored, 900, 17, {0, 90, 0}, 4, "opaque half");
    // Exactly the two pictures: a temporary file left behind by the writing would be counted here
    // as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(SaveUpload, FailuresAreRaisedAndLeaveNoFile) {
    TempDir tmp;
    fs::path folder = tmp.path() / "clothing";
    // Named like a picture, but not one.
    EXPECT_TRUE(iu::allowed_file("shirt.png"));
    EXPECT_THROW(iu::save_upload("GIF89a but then nothing useful", folder), iu::DecodeError);
    // is_empty throws for a missing path, so the folder must exist by now although decoding
    // failed, and nothing may have been left in it.
    EXPECT_TRUE(fs::is_empty(folder));

    // The folder cannot be made: a file stands in its place.
    testing_support::write_file(tmp.path() / "blocked", "x");
    EXPECT_ANY_THROW(
        iu::save_upload(png_of(flat(10, 10, {1, 2, 3})), tmp.path() / "blocked" / "x"));
}

// ---------------------------------------------------------------------------
// download_to_local

// Records what one logger writes.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines() {
        // This is the mutex of the base sink, which it also holds while it passes a message to
        // sink_it_. The list is returned as a copy, so the caller can read it after the lock is
        // gone.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  protected:
    // Called with the base sink's mutex already held, so locking here would block forever. The
    // payload is the bare message without time or level, and it is copied because it only points
    // into the logger's buffer.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    // Nothing to flush, as each message is in the list as soon as it is logged.
    void flush_() override {}

  private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

// A picture host on the loopback interface.
class PictureHost {
  public:
    PictureHost() {
        // The picture is made before the server starts and not changed afterwards, so the server's
        // threads can read it without a lock.
        picture_ = png_of(painted(1200, 60, 4, VIPS_INTERPRETATION_sRGB, [](int x, int) {
            return x < 600 ? Pixel{200, 0, 0, 255} : Pixel{0, 0, 0, 0};
        }));
        server_.Get("/picture.png", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(picture_, "image/png");
        });
        // A usable picture under an error status: it must be refused for the status, even though
        // its body would decode.
        server_.Get("/error-with-picture", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content(picture_, "image/png");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        // The name, the status and the content type all speak for a picture; only the bytes do
        // not.
        server_.Get("/text.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>not a picture</html>", "image/png");
        });
        server_.Get("/huge-header.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(png_header_only(20000, 20000), "image/png");
        });
        // One byte over the fetch limit, streamed without a length.
        server_.Get("/over-limit-chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "image/png", [](std::size_t offset, httplib::DataSink& sink) {
                    const std::size_t total = fitloom::limits::kMaxFetchBytes + 1;
                    // With chunked transfer the end has to be announced by done(), since the
                    // receiver was given no length and must count the bytes itself.
                    if (offset >= total) {
                        sink.done();
                        return true;
                    }
                    // One block of 1 MiB is shared by all calls, and the last call sends only what
                    // remains, so the body never has to be held whole.
                    static const std::string block(1 << 20, 'x');
                    std::size_t n = std::min(block.size(), total - offset);
                    return sink.write(block.data(), n);
                });
        });
        // The same, with the length announced.
        server_.Get("/over-limit", [](const httplib::Request&, httplib::Response& res) {
            const std::size_t total = fitloom::limits::kMaxFetchBytes + 1;
            // The server stops asking once total bytes are sent, so this provider needs no done().
            res.set_content_provider(
                total, "image/png",
                [total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    static const std::string block(1 << 20, 'x');
                    std::size_t n = std::min(block.size(), total - offset);
                    return sink.write(block.data(), n);
                });
        });
        // Binding happens here and not in the thread, so that the port is known as soon as the
        // constructor returns and url() can use it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PictureHost() {
        // stop() makes the listening call return; only then can the join end. The thread uses
        // server_, so it must be over before the members go.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    std::string picture_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Runs download_to_local against a private uploads folder and records what the module's logger
// writes, so that a test can check the returned address, the files and the log lines together.
class DownloadToLocal : public ::testing::Test {
  protected:
    void SetUp() override {
        // The picture host of these tests listens on the loopback interface.
        fitloom::net::allow_fetch_host("127.0.0.1");
        logger_ = fitloom::logging::get("utils.image_utils");
        sink_ = std::make_shared<CaptureSink>();
        // The sink is added to those the logger already has, so its normal output goes on.
        logger_->sinks().push_back(sink_);
    }
    void TearDown() override {
        auto& sinks = logger_->sinks();
        // The logger outlives the test, so exactly this sink is taken out again; otherwise every
        // later test would also write to the sinks of the earlier ones.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CaptureSink> sink_;
    TempDir tmp_;
    // Only the path: the folder is not created here, so its presence later shows that the code
    // under test made it.
    fs::path uploads() const { return tmp_.path() / "uploads"; }
};

TEST_F(DownloadToLocal, AddressesThatNeedNoFetchPassThrough) {
    // No address and an empty address are different answers and each comes back as it was given,
    // as does a path that already points into the uploads.
    EXPECT_EQ(iu::download_to_local(std::nullopt, "generated", uploads()), std::nullopt);
    EXPECT_EQ(iu::download_to_local(std::string(), "generated", uploads()), std::string());
    EXPECT_EQ(iu::download_to_local(std::string("/uploads/models/a.jpg"), "generated", uploads()),
              std::string("/uploads/models/a.jpg"));
    EXPECT_FALSE(fs::exists(uploads()));
    EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(DownloadToLocal, StoresANormalisedCopy) {
    PictureHost host;
    auto address = iu::download_to_local(host.url("/picture.png"), "generated", uploads());
    ASSERT_TRUE(address.has_value());
    std::smatch m;
    // The result is an address for the browser, not a file path. The captured name leads to the
    // file under uploads()/generated.
    ASSERT_TRUE(
        std::regex_match(*address, m, std::regex("/uploads/generated/([0-9a-f]{32}\\.jpg)")))
        << *address;
    VImage stored =
        expect_stored_form(testing_support::read_file(uploads() / "generated" / m[1].str()));
    EXPECT_EQ(stored.width(), 1024);
    // 60 * 1024 / 1200 = 51.2.
    EXPECT_EQ(stored.height(), 51);
    expect_pixel(stored, 100, 25, {200, 0, 0}, 4, "opaque half");
    expect_pixel(stored, 900, 25, kWhite, 4, "transparent half");
    EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(DownloadToLocal, FailuresGiveNullAndOneErrorLine) {
    PictureHost host;
    // Something that refuses connections: a port that nothing listens on.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/x.png";
    // The second value is text that the logged reason must contain. Where it is empty, the wording
    // depends on the library or the system, and the test asks only for some reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {host.url("/missing"), "404"},
        {host.url("/error-with-picture"), "500"},
        {host.url("/text.png"), ""},
        {host.url("/huge-header.png"), "too large"},
        {host.url("/over-limit-chunked"), ""},
        {host.url("/over-limit"), ""},
        {refused, ""},
        {"ftp://127.0.0.1/picture.png", ""},
        {"not an address", ""},
    };
    for (auto& [url, detail] : cases) {
        SCOPED_TRACE(url);
        // Each address starts with an empty record, so the count of one below belongs to this
        // download alone.
        sink_->clear();
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(iu::download_to_local(url, "generated", uploads()), std::nullopt);
        // Bounds every failure, including the refused connection and the two bodies that are too
        // long, so none may run into an endless wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        auto lines = sink_->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, spdlog::level::err);
        const std::string prefix = "Failed to download " + url + ": ";
        EXPECT_EQ(lines[0].second.substr(0, prefix.size()), prefix) << lines[0].second;
        EXPECT_GT(lines[0].second.size(), prefix.size()) << "no reason given";
        if (!detail.empty()) {
            EXPECT_NE(lines[0].second.find(detail), std::string::npos) << lines[0].second;
        }
        // Stricter than an empty folder: here the folder may be made only once a picture has been
        // fetched and decoded, unlike in save_upload.
        EXPECT_FALSE(fs::exists(uploads() / "generated")) << "something was written";
    }
}

// A copy that cannot be written here is the caller's failure, not the
// picture's: it is thrown, nothing is logged as a failed download, and no
// part of the copy stays.
TEST_F(DownloadToLocal, AFailedWriteThrows) {
    PictureHost host;
    // A file under the folder's name makes the write fail after a download that itself succeeds.
    testing_support::write_file(uploads() / "generated", "a file where the folder should be");
    EXPECT_THROW(iu::download_to_local(host.url("/picture.png"), "generated", uploads()),
                 std::exception);
    EXPECT_TRUE(sink_->lines().empty());
    // The obstacle must survive unchanged; the code may not delete or overwrite it to make room
    // for the folder.
    EXPECT_EQ(testing_support::read_file(uploads() / "generated"),
              "a file where the folder should be");
}

}  // namespace
