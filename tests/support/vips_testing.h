// libvips for the tests: the studio keeps the library's types out of its
// headers, so the tests that make or inspect pictures use it directly.
#pragma once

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

}  // namespace testing_support
