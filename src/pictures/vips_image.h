// The libvips adapter: start-up of the library (once per process), the set of
// loaders that outside bytes may reach, and the mapping of its errors to ours.
// Everything else that touches libvips goes through `guarded`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vips/vips8>

namespace fitloom::vips_image {

// A failure reported by libvips: bytes it cannot decode, an operation that failed.
struct VipsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Starts libvips once: only the PNG, JPEG, GIF and WebP loaders stay usable,
// the operation cache is off so memory stays bounded, and no result is ever
// reused from an earlier call. Pipelines run on a few worker threads;
// decoding outside bytes goes through `decode_alongside`. Safe to call from
// any thread, any number of times.
void init();

// Turns a pending libvips error (the exception and the library's error buffer)
// into our VipsError. Called from `guarded` only.
[[noreturn]] void rethrow_vips_error(const vips::VError& error);

// Runs `fn` with libvips started, with vips::VError mapped to VipsError.
template <class Fn>
decltype(auto) guarded(Fn&& fn) {
    init();
    try {
        return std::forward<Fn>(fn)();
    } catch (const vips::VError& e) {
        rethrow_vips_error(e);
    }
}

// Opens `bytes` by their content with sequential access; only the header is
// read here, the pixels are decoded when the result is written. `bytes` must
// stay alive until then. Serious corruption or truncation fails the write;
// mere warnings do not. Options are passed on to the loader (for example
// "shrink" for JPEG). Must be called inside `guarded`.
vips::VImage open_buffer(std::string_view bytes, vips::VOption* options = nullptr);

// Pulls every pixel of `image` into memory, top to bottom, in the calling
// thread (the decoder never runs on worker threads: there a decode error can
// be lost while another worker finishes the picture), while `use` runs on a
// second thread with a picture of the same pixels whose rows can be read as
// soon as they are decoded (a read of rows not decoded yet waits for them).
// So resampling and encoding overlap the decoding. A failure of the decoder
// (a truncated or damaged file) fails this call every time, whatever `use`
// made of the rows it got; otherwise `use`'s result is returned, or its
// failure raised. Must be called inside `guarded`; `use` needs no `guarded`
// of its own.
std::string decode_alongside(const vips::VImage& image,
                             const std::function<std::string(const vips::VImage&)>& use);

// Computes every pixel of `image` on a few threads, a strip of rows each, and
// hands the rows to `take(first, count, stride)` in the calling thread, top to
// bottom, as soon as the strips up to them are done: `first` points at the
// first of `count` rows, each `stride` bytes after the one before. A failure of
// a strip, or of `take`, fails the call; no other thread still works on
// `image` when it returns. Must be called inside `guarded`.
void compute_rows(const vips::VImage& image,
                  const std::function<void(const std::uint8_t*, int, std::size_t)>& take);

// The accepted picture formats, as recognised from the content.
enum class Format { unknown, jpeg, png, gif, webp };

// The format of `bytes` by the loader that libvips would pick; unknown when
// that is none of the accepted ones.
Format sniff(std::string_view bytes);

}  // namespace fitloom::vips_image
