// Normalisation of outside picture bytes into the stored JPEG form: an 8-bit
// RGB JPEG (quality 95, no chroma subsampling, no metadata) of at most
// limits::kMaxStoredSide pixels on its longer side, transparency composited
// over white, the pixels in the order the source stores them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fitloom::pictures {

// Bytes that are not a PNG, JPEG, GIF or WebP picture, a damaged picture, or
// one with more pixels than limits::kMaxImagePixels.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A picture whose estimated decode memory alone exceeds the decode budget
// (pictures/decode_budget); it is refused before any pixel is decoded.
struct OverDecodeBudget : DecodeError {
    OverDecodeBudget(std::uint64_t needed, std::uint64_t budget);
    std::uint64_t needed;
    std::uint64_t budget;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The stored size of a `width` x `height` picture: unchanged when the longer
// side is at most limits::kMaxStoredSide, else the longer side becomes that
// and the shorter one is scaled by the same factor, rounded to the nearest
// pixel, at least 1.
Size fitted_size(int width, int height);

// What decoding `bytes` is expected to hold in memory at its peak, from the
// header alone: the whole frame for progressive JPEGs (their coefficients),
// interlaced PNGs, GIFs and WebPs, a strip of rows for the others, plus the
// stored picture. Throws DecodeError for bytes that are not a picture.
std::uint64_t estimated_decode_memory(std::string_view bytes);

// Bytes in, stored JPEG out, in the calling thread (with the library's own
// worker threads). Waits for room in the decode budget first. Throws
// DecodeError (OverDecodeBudget for a picture that never fits).
std::string normalise(std::string_view bytes);

}  // namespace fitloom::pictures
