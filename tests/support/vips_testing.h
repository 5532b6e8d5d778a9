// libvips for the tests: the studio keeps the library's types out of its
// headers, so the tests that make or inspect pictures use it directly.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vips/vips8>

#include "pictures/vips_image.h"

namespace testing_support {

// Runs `fn` with libvips started, with the library's errors as the adapter's.
template <class Fn>
decltype(auto) vips_guarded(Fn&& fn) {
    fitloom::vips_image::init();
    try {
        return std::forward<Fn>(fn)();
    } catch (const vips::VError& e) {
        throw fitloom::vips_image::VipsError(fitloom::vips_image::error_text(e.what()));
    }
}

// Opens `bytes` as the studio does: by content, sequential, failing on errors.
inline vips::VImage open_buffer(std::string_view bytes) {
    return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                         vips::VImage::option()
                                             ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                             ->set("fail_on", VIPS_FAIL_ON_ERROR));
}

// The bytes of a blob the library made (a saved picture); gives the blob back.
inline std::string blob_bytes(VipsBlob* blob) {
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string out(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

}  // namespace testing_support
