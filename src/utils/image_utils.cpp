#include "utils/image_utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <semaphore>
#include <system_error>
#include <vector>

#include "net/client.h"
#include "pictures/jpeg_encoder.h"
#include "pictures/jpeg_segments.h"
#include "pictures/vips_image.h"
#include "platform/limits.h"
#include "platform/logging.h"
#include "text/uuid.h"

namespace fitloom::image_utils {
namespace {

namespace fs = std::filesystem;

auto log = fitloom::logging::get("utils.image_utils");

// Normalisations that may run at once. Each one holds a decoded strip of the
// picture and libvips' worker buffers; more at once only costs memory.
constexpr std::ptrdiff_t kMaxConcurrentNormalisations = 3;
std::counting_semaphore<kMaxConcurrentNormalisations> normalisation_slots(
    kMaxConcurrentNormalisations);

class NormalisationSlot {
  public:
    NormalisationSlot() { normalisation_slots.acquire(); }
    ~NormalisationSlot() { normalisation_slots.release(); }
    NormalisationSlot(const NormalisationSlot&) = delete;
    NormalisationSlot& operator=(const NormalisationSlot&) = delete;
};

constexpr int kJpegQuality = 95;
// JPEG files up to this size are decoded from a copy without their metadata.
constexpr std::size_t kMaxLeanCopyBytes = 4u * 1024u * 1024u;
constexpr std::chrono::seconds kFetchTimeout{60};

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

std::string stored_name() {
    return random_hex_uuid() + ".jpg";
}

// Writes a new file; on any failure the partial file is removed.
void write_file(const fs::path& path, std::string_view data) {
    std::FILE* raw = std::fopen(path.c_str(), "wbx");
    if (!raw) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, &std::fclose);
    errno = 0;
    bool written = std::fwrite(data.data(), 1, data.size(), raw) == data.size();
    int error = errno;
    if (std::fclose(file.release()) != 0) {
        written = false;
        if (error == 0) error = errno;
    }
    if (!written) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw std::system_error(error ? error : EIO, std::generic_category(),
                                "cannot write " + path.string());
    }
}

bool is_grey_or_rgb(VipsInterpretation space) {
    return space == VIPS_INTERPRETATION_B_W || space == VIPS_INTERPRETATION_GREY16 ||
           space == VIPS_INTERPRETATION_sRGB || space == VIPS_INTERPRETATION_RGB16;
}

// Layouts with alpha (RGBA, LA, a palette with transparent entries, which the
// loaders expand to RGBA) composited over an opaque white canvas; the result
// has no alpha. Grey and RGB stay in their own space and depth, where white is
// the largest value of every band; other spaces become 8-bit sRGB first.
vips::VImage onto_white(vips::VImage image) {
    if (!image.has_alpha()) return image;
    VipsInterpretation space = image.guess_interpretation();
    bool native = is_grey_or_rgb(space) &&
                  (image.format() == VIPS_FORMAT_UCHAR || image.format() == VIPS_FORMAT_USHORT);
    if (!native) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB,
                                  vips::VImage::option()->set("source_space", space));
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    }
    const double white = image.format() == VIPS_FORMAT_USHORT ? 65535 : 255;
    return image.flatten(vips::VImage::option()
                             ->set("background", std::vector<double>(image.bands() - 1, white))
                             ->set("max_alpha", white));
}

// CMYK ink (0 is no ink; the JPEG loader has already undone the inverted
// storage of Adobe files) to RGB by the plain formula
// R = (255 - C) * (255 - K) / 255, rounded, and the same for M and Y. No colour
// profile is involved: it is fast and gives the colours users expect.
vips::VImage cmyk_to_rgb(const vips::VImage& image) {
    vips::VImage cmy = image.extract_band(0, vips::VImage::option()->set("n", 3));
    vips::VImage paper = image.extract_band(3).linear(-1.0 / 255.0, 1.0);  // 1 - K
    return (cmy.linear(-1.0, 255.0) * paper).linear(1.0, 0.5).cast(VIPS_FORMAT_UCHAR);
}

// Any layout without alpha to what the encoder takes: 8-bit, three-band
// sRGB, converted directly, or 8-bit grey as it is (the encoder stores it as
// RGB with three equal bands; joining bands here would compute the picture
// once for each of them).
vips::VImage to_stored_bands(vips::VImage image) {
    VipsInterpretation space = image.guess_interpretation();
    if (space == VIPS_INTERPRETATION_CMYK && image.bands() == 4 &&
        image.format() == VIPS_FORMAT_UCHAR) {
        image = cmyk_to_rgb(image);
    } else if (space == VIPS_INTERPRETATION_B_W && image.format() == VIPS_FORMAT_UCHAR) {
        // Already 8-bit grey: only the bands below.
    } else if (space != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB,
                                  vips::VImage::option()->set("source_space", space));
    }
    if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    return image;
}

// The whole-pixel box shrink that the Lanczos resampler makes on its own
// before it filters (its default "gap" of 2): by floor(1 / (2 * scale)) on
// each axis. Done while decoding, it keeps the picture held in memory small.
vips::VImage box_shrink_for(vips::VImage image, Size target) {
    auto factor = [](int side, int wanted) {
        return std::max(1,
                        static_cast<int>(std::floor(static_cast<double>(side) / (2.0 * wanted))));
    };
    const int hshrink = factor(image.width(), target.width);
    const int vshrink = factor(image.height(), target.height);
    if (hshrink == 1 && vshrink == 1) return image;
    return image.shrink(hshrink, vshrink);
}

// Lanczos down-scaling to exactly `target`.
vips::VImage shrink_to(vips::VImage image, Size target) {
    if (image.width() == target.width && image.height() == target.height) return image;
    double hscale = static_cast<double>(target.width) / image.width();
    double vscale = static_cast<double>(target.height) / image.height();
    image = image.resize(
        hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (image.width() != target.width || image.height() != target.height) {
        // Rounding inside the resampler: trim or repeat the last row or column.
        image = image.embed(0, 0, target.width, target.height,
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return image;
}

// Encodes the picture (8-bit, one or three bands) while its rows are still being
// computed: each strip goes to the encoder as soon as it and those above it
// are done, so that little is left to encode when the last row comes.
std::string encode_jpeg(const vips::VImage& image) {
    jpeg_encoder::Encoder encoder({image.width(), image.height(), kJpegQuality, image.bands()});
    vips_image::compute_rows(image, [&](const std::uint8_t* rows, int count, std::size_t stride) {
        encoder.write_rows(rows, count, stride);
    });
    return encoder.finish();
}

// The shrink that the JPEG or WebP decoder may apply on its own (1, 2, 4 or 8)
// while the decoded picture still covers `target`; the Lanczos step then
// brings it to the exact size. Decoding fewer pixels is most of the saving.
int decoder_shrink(vips_image::Format format, Size source, Size target) {
    if (format != vips_image::Format::jpeg && format != vips_image::Format::webp) return 1;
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

// The whole pipeline, bytes in, JPEG out. `bytes` stays borrowed until the
// encoder has pulled every pixel through.
std::string run_pipeline(std::string_view bytes) {
    const vips_image::Format format = vips_image::sniff(bytes);
    if (format == vips_image::Format::unknown) {
        throw DecodeError("not a PNG, JPEG, GIF or WebP picture");
    }
    // The metadata that the stored copy drops anyway is not even parsed
    // (the loader reads EXIF, XMP and colour profiles at every open, a
    // fixed cost that counts on small pictures). Large files are left as
    // they are, so that an upload is not held twice.
    std::optional<std::string> lean;
    if (format == vips_image::Format::jpeg && bytes.size() <= kMaxLeanCopyBytes &&
        (lean = jpeg_segments::without_metadata(bytes))) {
        bytes = *lean;
    }
    vips::VImage image = vips_image::open_buffer(bytes);
    const Size source{image.width(), image.height()};
    if (static_cast<std::uint64_t>(source.width) * static_cast<std::uint64_t>(source.height) >
        limits::kMaxImagePixels) {
        throw DecodeError("picture too large: " + std::to_string(source.width) + "x" +
                          std::to_string(source.height) + " pixels");
    }
    const Size target = fitted_size(source.width, source.height);
    if (int shrink = decoder_shrink(format, source, target); shrink > 1) {
        auto* options = vips::VImage::option();
        if (format == vips_image::Format::jpeg)
            options->set("shrink", shrink);
        else
            options->set("scale", 1.0 / shrink);
        image = vips_image::open_buffer(bytes, options);
    }
    // Decoding, the white canvas (it comes before any resampling) and the
    // box part of the shrink run in this thread, so that a damaged file fails
    // every time; meanwhile the Lanczos step, the colour conversion and the
    // encoder work through the rows already decoded on other threads. The
    // conversion comes after the scaling: it commutes with it closely enough
    // and is cheaper on the stored size (grey has one band to scale instead
    // of three).
    return vips_image::decode_alongside(
        box_shrink_for(onto_white(image), target), [&](const vips::VImage& decoded) {
            return encode_jpeg(to_stored_bands(shrink_to(decoded, target)));
        });
}

}  // namespace

bool allowed_file(const std::string& filename) {
    auto dot = filename.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = lower_ascii(filename.substr(dot + 1));
    return std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), ext) !=
           ALLOWED_EXTENSIONS.end();
}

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

std::string normalise_picture(std::string_view bytes) {
    NormalisationSlot slot;
    try {
        return vips_image::guarded([&] { return run_pipeline(bytes); });
    } catch (const vips_image::VipsError& e) {
        throw DecodeError(std::string("cannot decode picture: ") + e.what());
    }
}

std::string save_upload(const std::string& content, const fs::path& upload_folder) {
    fs::create_directories(upload_folder);
    std::string name = stored_name();
    std::string jpeg = normalise_picture(content);
    write_file(upload_folder / name, jpeg);
    return name;
}

std::optional<std::string> download_to_local(const std::optional<std::string>& url,
                                             const std::string& subfolder,
                                             const fs::path& upload_folder) {
    if (!url || url->empty() || url->front() == '/') return url;
    try {
        net::ClientRequest request;
        request.method = "GET";
        request.url = *url;
        request.timeout = kFetchTimeout;
        request.max_body = limits::kMaxFetchBytes;
        net::ClientResponse answer = net::perform(request);
        if (answer.status >= 400) {
            throw std::runtime_error("HTTP status " + std::to_string(answer.status));
        }
        std::string jpeg = normalise_picture(answer.body);
        std::string name = stored_name();
        fs::create_directories(upload_folder / subfolder);
        write_file(upload_folder / subfolder / name, jpeg);
        return "/uploads/" + subfolder + "/" + name;
    } catch (const std::exception& e) {
        log->error("Failed to download {}: {}", *url, e.what());
    } catch (...) {
        log->error("Failed to download {}: {}", *url, "unknown error");
    }
    return std::nullopt;
}

}  // namespace fitloom::image_utils
