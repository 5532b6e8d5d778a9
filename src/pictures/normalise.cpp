// The picture pipeline, top to bottom: recognise the format, read the header,
// check the limits, wait for room in the decode budget, decode (shrinking
// while it decodes where the format can), then the white canvas, the Lanczos
// step and the colour conversion to the library's JPEG saver.
//
// The decoder reads its file once, top to bottom. Its rows are kept in memory
// when they fit in kMaxHeldDecodeBytes: the steps after it then run on all of
// libvips's workers. A larger picture streams through the whole pipeline in
// strips instead, on one worker, which holds little but runs those steps one
// strip at a time behind the decoder (two to three times slower for a large
// PNG).
#include "pictures/normalise.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "pictures/decode_budget.h"
#include "pictures/jpeg_segments.h"
#include "pictures/vips_call.h"
#include "pictures/vips_image.h"
#include "platform/limits.h"

namespace fitloom::pictures {
namespace {

using vips::VImage;
using vips_image::Format;

constexpr int kJpegQuality = 95;
// JPEG files up to this size are decoded from a copy without their metadata.
constexpr std::size_t kMaxLeanCopyBytes = std::size_t{4} << 20;
// Rows that a streaming decoder and the steps after it hold at a time, at
// most (the loader's strips, the resampler's window, the saver's blocks).
constexpr std::uint64_t kStreamedRows = 512;
// What every normalisation holds besides the pixels: the library's buffers
// per worker, the encoded output.
constexpr std::uint64_t kFixedCost = std::uint64_t{8} << 20;
// Decoded pictures up to this size are held whole before they are scaled.
constexpr std::uint64_t kMaxHeldDecodeBytes = std::uint64_t{128} << 20;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Opens `bytes` by their content with sequential access (top to bottom,
// once); only the header is read here, the pixels when the result is
// written. Serious corruption or truncation fails the write; mere warnings
// do not. `bytes` must stay alive until then.
VImage open_buffer(std::string_view bytes, vips::VOption* options = nullptr) {
    if (!options) options = VImage::option();
    options->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
    return VImage::new_from_buffer(bytes.data(), bytes.size(), "", options);
}

bool is_grey_or_rgb(VipsInterpretation space) {
    return space == VIPS_INTERPRETATION_B_W || space == VIPS_INTERPRETATION_GREY16 ||
           space == VIPS_INTERPRETATION_sRGB || space == VIPS_INTERPRETATION_RGB16;
}

// Layouts with alpha (RGBA, LA, a palette with transparent entries, which the
// loaders expand to RGBA) composited over an opaque white canvas; the result
// has no alpha. Grey and RGB stay in their own space and depth, where white is
// the largest value of every band; other spaces become 8-bit sRGB first.
VImage onto_white(VImage image) {
    if (!image.has_alpha()) return image;
    VipsInterpretation space = image.guess_interpretation();
    bool native = is_grey_or_rgb(space) &&
                  (image.format() == VIPS_FORMAT_UCHAR || image.format() == VIPS_FORMAT_USHORT);
    if (!native) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB,
                                  VImage::option()->set("source_space", space));
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    }
    const double white = image.format() == VIPS_FORMAT_USHORT ? 65535 : 255;
    return image.flatten(VImage::option()
                             ->set("background", std::vector<double>(image.bands() - 1, white))
                             ->set("max_alpha", white));
}

// CMYK ink (0 is no ink; the JPEG loader has already undone the inverted
// storage of Adobe files) to RGB by the plain formula
// R = (255 - C) * (255 - K) / 255, rounded, and the same for M and Y. No colour
// profile is involved: it is fast and gives the colours users expect.
VImage cmyk_to_rgb(const VImage& image) {
    VImage cmy = image.extract_band(0, VImage::option()->set("n", 3));
    VImage paper = image.extract_band(3).linear(-1.0 / 255.0, 1.0);  // 1 - K
    return (cmy.linear(-1.0, 255.0) * paper).linear(1.0, 0.5).cast(VIPS_FORMAT_UCHAR);
}

// Any layout without alpha to 8-bit, three-band sRGB, converted directly.
// Grey is resampled as one band and joined into three equal bands from
// memory at the stored size (joining it before would compute the picture
// once for each band).
VImage to_stored_bands(VImage image) {
    VipsInterpretation space = image.guess_interpretation();
    if (space == VIPS_INTERPRETATION_CMYK && image.bands() == 4 &&
        image.format() == VIPS_FORMAT_UCHAR) {
        image = cmyk_to_rgb(image);
    } else if (space == VIPS_INTERPRETATION_B_W && image.format() == VIPS_FORMAT_UCHAR) {
        image = image.copy_memory();
        return VImage::bandjoin({image, image, image})
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    } else if (space != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB,
                                  VImage::option()->set("source_space", space));
    }
    if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    return image;
}

// Lanczos down-scaling to exactly `target`. A picture held in memory is
// scaled by the Lanczos kernel alone. A streamed one is first box-shrunk to
// about twice its size, which keeps fewer of its rows in the resampler's
// window.
VImage shrink_to(VImage image, Size target, bool held) {
    if (image.width() == target.width && image.height() == target.height) return image;
    double hscale = static_cast<double>(target.width) / image.width();
    double vscale = static_cast<double>(target.height) / image.height();
    auto* options = VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3);
    if (held) options->set("gap", 0.0);
    image = image.resize(hscale, options);
    if (image.width() != target.width || image.height() != target.height) {
        // Rounding inside the resampler: trim or repeat the last row or column.
        image = image.embed(0, 0, target.width, target.height,
                            VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return image;
}

// The shrink that the JPEG or WebP decoder may apply on its own (1, 2, 4 or 8)
// while the decoded picture still covers `target`; the Lanczos step then
// brings it to the exact size. Decoding fewer pixels is most of the saving.
int decoder_shrink(Format format, Size source, Size target) {
    if (format != Format::jpeg && format != Format::webp) return 1;
    for (int shrink : {8, 4, 2}) {
        // The JPEG loader rounds a shrunk side down; a side that comes out as
        // 0 makes libvips abort the whole process.
        auto covered = [shrink](int side, int wanted) { return side / shrink >= wanted; };
        if (covered(source.width, target.width) && covered(source.height, target.height)) {
            return shrink;
        }
    }
    return 1;
}

// Interlaced PNGs (Adam7) are decoded whole before the first row comes out.
bool is_interlaced_png(std::string_view png) {
    // Signature (8), IHDR length and type (8), width, height (8), depth,
    // colour type, compression, filter, interlace method.
    constexpr std::size_t kInterlaceByte = 28;
    return png.size() > kInterlaceByte && png[kInterlaceByte] != 0;
}

struct Header {
    Format format;
    VImage image;  // opened at full size: width, height, bands, sample format
    Size target;
    int shrink;

    // The size of the decoded rows, shrunk as the decoder shrinks them.
    std::uint64_t decoded_bytes() const {
        const std::uint64_t width = image.width() / shrink, height = image.height() / shrink;
        return width * height * image.bands() * vips_format_sizeof(image.format());
    }
    bool held() const { return decoded_bytes() <= kMaxHeldDecodeBytes; }
};

// True when a JPEG file ends its last scan with the end-of-image marker. The
// entropy-coded data cannot hold FF DA or FF D9 (an FF there is followed by
// 00), so whatever follows the last start-of-scan belongs to the picture.
// The decoder pads a cut-off scan with grey, and libvips does not always
// report it when the rows are computed on its workers.
// The last end marker is looked for from the end, where it is, and the scans
// from the front: a search backwards for the last start-of-scan walked the
// whole entropy-coded data a byte at a time (13 ms for a 4.4 MB photo).
bool jpeg_is_whole(std::string_view jpeg) {
    constexpr std::string_view kStartOfScan = "\xFF\xDA", kEnd = "\xFF\xD9";
    const auto end = jpeg.rfind(kEnd);
    if (end == std::string_view::npos) return false;
    const auto first_scan = jpeg.find(kStartOfScan);
    return first_scan < end && jpeg.find(kStartOfScan, end + kEnd.size()) == std::string_view::npos;
}

// The format and header of `bytes`, checked against the pixel limit.
Header read_header(std::string_view bytes) {
    const Format format = vips_image::sniff(bytes);
    if (format == Format::unknown) throw DecodeError("not a PNG, JPEG, GIF or WebP picture");
    if (format == Format::jpeg && !jpeg_is_whole(bytes))
        throw DecodeError("cannot decode picture: the JPEG file is cut off");
    VImage image = open_buffer(bytes);
    const Size source{image.width(), image.height()};
    if (static_cast<std::uint64_t>(source.width) * static_cast<std::uint64_t>(source.height) >
        limits::kMaxImagePixels) {
        throw DecodeError("picture too large: " + std::to_string(source.width) + "x" +
                          std::to_string(source.height) + " pixels");
    }
    const Size target = fitted_size(source.width, source.height);
    return {format, image, target, decoder_shrink(format, source, target)};
}

std::uint64_t decode_memory(const Header& header, std::string_view bytes) {
    const std::uint64_t width = header.image.width(), height = header.image.height();
    const std::uint64_t bands = header.image.bands();
    const std::uint64_t sample = vips_format_sizeof(header.image.format());
    // What the decoder holds of its own, and the strips of one that streams.
    std::uint64_t whole = 0, strips = 0;
    switch (header.format) {
        case Format::jpeg:
            // A progressive file keeps every coefficient (16 bits a sample)
            // until its last scan, whatever it is shrunk to.
            if (jpeg_segments::is_progressive(bytes))
                whole = width * height * bands * 2;
            else
                strips = width / header.shrink * bands * sample * kStreamedRows;
            break;
        case Format::png:
            if (is_interlaced_png(bytes))
                whole = width * height * bands * sample;
            else
                strips = width * bands * sample * kStreamedRows;
            break;
        case Format::gif:
            // The frame being drawn and the one before it, RGBA.
            whole = width * height * 4 * 2;
            break;
        case Format::webp:
            whole = width * height * 4;
            break;
        case Format::unknown:
            break;
    }
    // Held rows take the place of the strips.
    const std::uint64_t held = whole + (header.held() ? header.decoded_bytes() : strips);
    const std::uint64_t stored =
        static_cast<std::uint64_t>(header.target.width) * header.target.height * 3;
    return held + 2 * stored + kFixedCost;
}

// Runs `fn` with libvips started, with its errors mapped to DecodeError.
template <class Fn>
decltype(auto) guarded(Fn&& fn) {
    return vips_image::call<DecodeError>("cannot decode picture: ", std::forward<Fn>(fn));
}

std::string to_string(VipsBlob* blob) {
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string out(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

}  // namespace

OverDecodeBudget::OverDecodeBudget(std::uint64_t needed_bytes, std::uint64_t budget_bytes)
    : DecodeError("Picture needs too much memory to decode: about " +
                  std::to_string((needed_bytes + kMiB - 1) / kMiB) + " MiB, limit " +
                  std::to_string(budget_bytes / kMiB) + " MiB"),
      needed(needed_bytes),
      budget(budget_bytes) {}

Size fitted_size(int width, int height) {
    const std::int64_t side = limits::kMaxStoredSide;
    const std::int64_t longer = std::max(width, height);
    const std::int64_t shorter = std::min(width, height);
    if (longer <= side) return {width, height};
    // shorter * side / longer, rounded half up, at least 1.
    int scaled =
        static_cast<int>(std::max<std::int64_t>(1, (2 * shorter * side + longer) / (2 * longer)));
    return width >= height ? Size{static_cast<int>(side), scaled}
                           : Size{scaled, static_cast<int>(side)};
}

std::uint64_t estimated_decode_memory(std::string_view bytes) {
    return guarded([&] { return decode_memory(read_header(bytes), bytes); });
}

std::string normalise(std::string_view bytes) {
    return guarded([&] {
        // The metadata that the stored copy drops anyway is not even parsed
        // (the loader reads EXIF, XMP and colour profiles at every open, a
        // fixed cost that counts on small pictures). Large files are left as
        // they are, so that an upload is not held twice.
        std::optional<std::string> lean;
        if (bytes.size() <= kMaxLeanCopyBytes && (lean = jpeg_segments::without_metadata(bytes))) {
            bytes = *lean;
        }
        Header header = read_header(bytes);
        const std::uint64_t needed = decode_memory(header, bytes);
        const std::uint64_t budget = decode_budget_bytes();
        if (needed > budget) throw OverDecodeBudget(needed, budget);
        DecodeTicket ticket(needed);

        VImage image = header.image;
        if (header.shrink > 1) {
            auto* options = VImage::option();
            if (header.format == Format::jpeg)
                options->set("shrink", header.shrink);
            else
                options->set("scale", 1.0 / header.shrink);
            image = open_buffer(bytes, options);
        }
        // The rows are decoded by one worker. The loader hands them out one
        // at a time anyway, and libvips 8.14's thread pool can abort the
        // process when a picture fails to decode part-way with several
        // workers: it marks itself stopped, without its lock, while another
        // worker is between checking that mark and asserting it.
        image = image.copy();
        image.set(VIPS_META_CONCURRENCY, 1);
        const bool held = header.held();
        if (held) {
            // Every step after works on rows in memory, which cannot fail
            // that way, on every core. A streamed picture keeps the one
            // worker to the end: its decoder sets the pace there.
            image = image.copy_memory();
            // The copy would otherwise keep the loader's marks, and every
            // step after it would keep to the loader's order, one strip at a
            // time, on one worker.
            image.remove(VIPS_META_SEQUENTIAL);
            image.remove(VIPS_META_CONCURRENCY);
        }
        // The white canvas comes before any resampling; the colour
        // conversion after it, on the stored size (it commutes with the
        // scaling closely enough, and grey has one band to scale).
        image = to_stored_bands(shrink_to(onto_white(image), header.target, held));
        return to_string(
            image.jpegsave_buffer(VImage::option()
                                      ->set("Q", kJpegQuality)
                                      ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF)
                                      ->set("strip", true)));
    });
}

}  // namespace fitloom::pictures
