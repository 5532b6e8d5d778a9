#include "utils/vips_image.h"

#include <mutex>

namespace fitloom::vips_image {
namespace {

// Loader families that outside bytes may reach; every other loader that the
// installed libvips carries (SVG, PDF, TIFF, HEIF, ImageMagick, ...) is blocked.
constexpr const char* kAcceptedLoaders[] = {
    "VipsForeignLoadJpeg",
    "VipsForeignLoadPng",
    "VipsForeignLoadWebp",
    "VipsForeignLoadNsgif",
};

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

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("fitloom")) {
            std::string text = vips_error_buffer();
            vips_error_clear();
            throw VipsError("cannot start the image library: " + tidy_message(text));
        }
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* name : kAcceptedLoaders) vips_operation_block_set(name, FALSE);
        // No operation cache: results are never shared between calls (the
        // input buffers are borrowed), and memory stays bounded.
        vips_cache_set_max(0);
    });
}

void rethrow_vips_error(const vips::VError& error) {
    std::string text = error.what();
    vips_error_clear();
    throw VipsError(tidy_message(std::move(text)));
}

std::string loader_for(std::string_view bytes) {
    init();
    const char* name = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!name) {
        vips_error_clear();
        return {};
    }
    return name;
}

vips::VImage open_buffer(std::string_view bytes, vips::VOption* options) {
    if (!options) options = vips::VImage::option();
    options->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
    return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", options);
}

}  // namespace fitloom::vips_image
