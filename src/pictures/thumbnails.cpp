#include "pictures/thumbnails.h"

#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "pictures/decode_budget.h"
#include "pictures/normalise.h"
#include "pictures/vips_call.h"
#include "pictures/vips_image.h"
#include "platform/limits.h"
#include "platform/stored_file.h"
#include "text/uuid.h"

namespace fitloom::thumbnails {
namespace fs = std::filesystem;
namespace {

constexpr int kQuality = 85;

std::string read_all(const fs::path& path) {
    try {
        return stored_file::read(path);
    } catch (const std::system_error&) {
        throw ThumbnailError("cannot read " + path.filename().string());
    }
}

// Within width x width, never enlarged; transparency over white; 8-bit RGB.
// Reference photos are kept as they were sent, so a thumbnail may have a large
// picture to decode: it waits for room in the decode budget as an upload does,
// and JPEG and WebP shrink while they decode.
std::string make_jpeg(const std::string& bytes, int width) {
    if (bytes.size() > limits::kMaxFetchBytes) throw ThumbnailError("picture too large");
    if (vips_image::sniff(bytes) == vips_image::Format::unknown)
        throw ThumbnailError("not a picture");
    std::uint64_t needed = 0;
    try {
        needed = pictures::estimated_decode_memory(bytes);
    } catch (const pictures::DecodeError& e) {
        throw ThumbnailError(e.what());
    }
    if (needed > pictures::decode_budget_bytes()) throw ThumbnailError("picture too large");
    pictures::DecodeTicket ticket(needed);
    return vips_image::call<ThumbnailError>("", [&] {
        std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
            vips_blob_new(nullptr, bytes.data(), bytes.size()),
            [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
        vips::VImage small =
            vips::VImage::thumbnail_buffer(blob.get(), width,
                                           vips::VImage::option()
                                               ->set("height", width)
                                               ->set("size", VIPS_SIZE_DOWN)
                                               ->set("fail_on", VIPS_FAIL_ON_ERROR));
        if (small.has_alpha()) {
            small = small.flatten(
                vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
        }
        small = small.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR).copy();
        // One worker, as for uploads: with several, a photo that fails to
        // decode part-way can make libvips 8.14 abort the process.
        small.set(VIPS_META_CONCURRENCY, 1);
        void* buffer = nullptr;
        std::size_t size = 0;
        small.write_to_buffer(".jpg", &buffer, &size,
                              vips::VImage::option()->set("Q", kQuality)->set("strip", true));
        std::unique_ptr<void, void (*)(void*)> owned(buffer, g_free);
        return std::string(static_cast<const char*>(buffer), size);
    });
}

bool is_current(const fs::path& thumb, const fs::path& source) {
    std::error_code ec;
    auto made = fs::last_write_time(thumb, ec);
    if (ec) return false;
    auto changed = fs::last_write_time(source, ec);
    return !ec && made >= changed;
}

}  // namespace

bool allowed_width(int width) {
    for (int w : limits::kThumbnailWidths)
        if (w == width) return true;
    return false;
}

fs::path ensure(const fs::path& source, const fs::path& relative, const fs::path& root, int width) {
    fs::path thumb = root / std::to_string(width) / relative;
    thumb += ".jpg";
    if (is_current(thumb, source)) return thumb;

    std::error_code ec;
    const auto source_time = fs::last_write_time(source, ec);
    std::string jpeg = make_jpeg(read_all(source), width);
    fs::create_directories(thumb.parent_path());
    fs::path part = thumb;
    part += "." + random_hex_uuid() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(part, ignored);
            throw fs::filesystem_error("cannot write thumbnail", part,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    // Stamped with the source's time: a source changed afterwards is newer,
    // whatever the clocks say.
    if (!ec) fs::last_write_time(part, source_time, ec);
    fs::rename(part, thumb);
    return thumb;
}

}  // namespace fitloom::thumbnails
