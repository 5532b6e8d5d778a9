// For the .cpp files of this folder only (it brings in libvips's own types):
// a call into libvips with the library started and its failures mapped to one
// error type of the caller's.
#pragma once

#include <string>
#include <utility>
#include <vips/vips8>

#include "pictures/vips_image.h"

namespace fitloom::vips_image {

// Runs `fn` with libvips started; a failure of the library becomes
// Error(prefix + its text).
template <class Error, class Fn>
decltype(auto) call(const std::string& prefix, Fn&& fn) {
    try {
        init();
        return std::forward<Fn>(fn)();
    } catch (const vips::VError& e) {
        throw Error(prefix + error_text(e.what()));
    } catch (const VipsError& e) {
        throw Error(prefix + e.what());
    }
}

}  // namespace fitloom::vips_image
