// Small copies of the stored pictures for grids and pickers: a JPEG no wider
// and no taller than one of a few fixed sizes, made on first request, kept
// in a folder of their own and made again when the picture is newer.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace fitloom::thumbnails {

// The picture cannot be made smaller: not a picture we read, damaged, or
// larger than limits::kMaxImagePixels.
struct ThumbnailError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True for the sizes in limits::kThumbnailWidths.
bool allowed_width(int width);

// The thumbnail of the stored picture `source` (which lies at `relative`
// inside the uploads folder) at `width`: the file
// `root`/<width>/<relative>.jpg, made (or made again when `source` was
// changed after it) before it is returned. Two requests that make the same
// thumbnail at once each write a file of their own and rename it into place.
// Throws ThumbnailError, or std::filesystem::filesystem_error when the folder
// cannot be written.
std::filesystem::path ensure(const std::filesystem::path& source,
                             const std::filesystem::path& relative,
                             const std::filesystem::path& root, int width);

}  // namespace fitloom::thumbnails
