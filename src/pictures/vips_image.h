// The libvips adapter: start-up of the library (once per process), the set of
// loaders that outside bytes may reach, and the text of its errors. The
// library's own types stay in the .cpp files of this folder.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace fitloom::vips_image {

// A failure reported by libvips: bytes it cannot decode, an operation that failed.
struct VipsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Starts libvips once: only the PNG, JPEG, GIF and WebP loaders stay usable,
// the operation cache is off so memory stays bounded, and no result is ever
// reused from an earlier call. Safe to call from any thread, any number of
// times. Throws VipsError when the library cannot start.
void init();

// The library's error text on one line and of bounded length; clears the
// library's error buffer.
std::string error_text(std::string text);

// The accepted picture formats, as recognised from the content.
enum class Format { unknown, jpeg, png, gif, webp };

// The format of `bytes` by the loader that libvips would pick; unknown when
// that is none of the accepted ones.
Format sniff(std::string_view bytes);

}  // namespace fitloom::vips_image
