#include "pictures/vips_image.h"

#include <vips/vips.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/logging.h"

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

// The library's worker threads for one picture. Several pictures are
// normalised at once (pictures/decode_budget), each on its request's thread;
// more workers per picture gain little once they run side by side.
constexpr unsigned kMaxWorkers = 4;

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
    static auto log = logging::get("pictures.vips_image");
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
        vips_concurrency_set(
            static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers)));
    });
}

std::string error_text(std::string text) {
    vips_error_clear();
    return tidy_message(std::move(text));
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

}  // namespace fitloom::vips_image
