#include "utils/vips_image.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/logging.h"

namespace fitloom::vips_image {
namespace {

// Loader families that outside bytes may reach; every other loader that the
// installed libvips carries (SVG, PDF, TIFF, HEIF, ImageMagick, ...) is blocked.
struct AcceptedLoader {
    const char* type_name;
    Format format;
};
constexpr AcceptedLoader kAcceptedLoaders[] = {
    {"VipsForeignLoadJpeg", Format::jpeg},
    {"VipsForeignLoadPng", Format::png},
    {"VipsForeignLoadWebp", Format::webp},
    {"VipsForeignLoadNsgif", Format::gif},
};

// Worker threads of one pipeline: resampling and encoding a stored-size
// picture gains little beyond this.
constexpr unsigned kMaxWorkers = 4;

// Lines decoded per step of decode_in_this_thread.
constexpr int kDecodeStripLines = 64;

// The library's text for the failure, on one line and of bounded length.
std::string tidy_message(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    constexpr std::size_t kMaxLength = 300;
    if (text.size() > kMaxLength) text.resize(kMaxLength);
    return text.empty() ? std::string("image operation failed") : text;
}

// The library's own warnings (a damaged tile, a corrupt chunk) go to our log
// instead of standard error; the failures that matter reach callers as errors.
void log_library_message(const gchar* domain, GLogLevelFlags level, const gchar* message,
                         gpointer) {
    static auto log = logging::get("utils.vips_image");
    const char* text = message ? message : "";
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        log->error("{}: {}", domain ? domain : "VIPS", text);
    } else {
        log->debug("{}: {}", domain ? domain : "VIPS", text);
    }
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("fitloom")) {
            std::string text = vips_error_buffer();
            vips_error_clear();
            throw VipsError("cannot start the image library: " + tidy_message(text));
        }
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
                          &log_library_message, nullptr);
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const auto& loader : kAcceptedLoaders) {
            vips_operation_block_set(loader.type_name, FALSE);
        }
        // No operation cache: results are never shared between calls (the
        // input buffers are borrowed), and memory stays bounded.
        vips_cache_set_max(0);
        // Workers per pipeline. Decoders never run on them (see
        // decode_in_this_thread), only the steps after decoding.
        vips_concurrency_set(
            static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers)));
    });
}

void rethrow_vips_error(const vips::VError& error) {
    std::string text = error.what();
    vips_error_clear();
    throw VipsError(tidy_message(std::move(text)));
}

Format sniff(std::string_view bytes) {
    init();
    const char* name = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!name) {
        vips_error_clear();
        return Format::unknown;
    }
    // The search also reports blocked loaders; only ours count.
    GType type = g_type_from_name(name);
    for (const auto& loader : kAcceptedLoaders) {
        if (g_type_is_a(type, g_type_from_name(loader.type_name))) return loader.format;
    }
    return Format::unknown;
}

vips::VImage open_buffer(std::string_view bytes, vips::VOption* options) {
    if (!options) options = vips::VImage::option();
    options->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
    return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", options);
}

vips::VImage decode_in_this_thread(const vips::VImage& image) {
    VipsImage* in = image.get_image();
    vips::VImage out(vips_image_new_memory());
    if (vips_image_pipelinev(out.get_image(), VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) ||
        vips_image_write_prepare(out.get_image())) {
        throw vips::VError();
    }
    std::unique_ptr<VipsRegion, void (*)(VipsRegion*)> region(
        vips_region_new(in), [](VipsRegion* r) { g_object_unref(r); });
    if (!region) throw vips::VError();
    // With several workers a decode error can be lost; here every request
    // comes from this one thread, in order, and its failure is returned to us.
    const int width = image.width(), height = image.height();
    for (int top = 0; top < height; top += kDecodeStripLines) {
        VipsRect strip{0, top, width, std::min(kDecodeStripLines, height - top)};
        if (vips_region_prepare(region.get(), &strip)) throw vips::VError();
        for (int y = strip.top; y < strip.top + strip.height; ++y) {
            if (vips_image_write_line(out.get_image(), y, VIPS_REGION_ADDR(region.get(), 0, y))) {
                throw vips::VError();
            }
        }
    }
    return out;
}

}  // namespace fitloom::vips_image
