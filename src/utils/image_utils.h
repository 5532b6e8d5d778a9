// Intake of pictures: the file-name filter for uploads, and the normalisation
// of uploaded or fetched pictures into stored JPEGs under random names.
//
// A normalised picture is an 8-bit RGB JPEG (quality 95, no chroma
// subsampling) of at most 1024 pixels on its longer side, with transparency
// composited over white and the pixels in the order the source stores them
// (no orientation tag is applied).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pictures/normalise.h"

namespace fitloom::image_utils {

// Accepted file-name extensions, lower case.
inline constexpr std::array<std::string_view, 5> ALLOWED_EXTENSIONS = {"png", "jpg", "jpeg", "webp",
                                                                       "gif"};

// Bytes that are not a PNG, JPEG, GIF or WebP picture, a damaged picture, or
// one with more pixels than limits::kMaxImagePixels.
using DecodeError = pictures::DecodeError;

// A picture whose estimated decode memory alone exceeds the decode budget
// (limits.h): the upload routes answer it with 400.
using OverDecodeBudget = pictures::OverDecodeBudget;

// True when `filename` contains a "." and the text after the last one,
// lower-cased, is one of ALLOWED_EXTENSIONS. Only the name is looked at.
bool allowed_file(const std::string& filename);

// The stored size of a `width` x `height` picture: unchanged when the longer
// side is at most 1024, else the longer side becomes 1024 and the shorter one
// is scaled by the same factor, rounded to the nearest pixel, at least 1.
using pictures::fitted_size;
using pictures::Size;

// Decodes `bytes` by their content (the first frame of an animation),
// composites any transparency over white, converts to 8-bit RGB, shrinks to
// fitted_size with a Lanczos filter and encodes the JPEG, in the calling
// thread (pictures/normalise). Throws DecodeError. Pictures are admitted by
// their estimated decode memory against one budget; a caller waits until its
// picture fits, and OverDecodeBudget is thrown for one that never would.
std::string normalise_picture(std::string_view bytes);

// Creates `upload_folder` (with its parents) when missing, normalises
// `content` and writes it there under a fresh stored name, which it returns
// ("<32 hex digits>.jpg"). Throws DecodeError for content that is not a
// usable picture and std::filesystem::filesystem_error or std::runtime_error
// when the folder or the file cannot be written.
std::string save_upload(const std::string& content, const std::filesystem::path& upload_folder);

// Fetches `url` and stores a normalised copy under
// `upload_folder`/`subfolder`, returning its local address
// "/uploads/<subfolder>/<stored name>". A null or empty `url`, or one that
// begins with "/" (already local), is returned unchanged without any fetch.
// A picture that cannot be fetched or decoded is logged and gives nullopt; a
// copy that cannot be written throws std::filesystem::filesystem_error or
// std::system_error, and nothing of it is left.
std::optional<std::string> download_to_local(const std::optional<std::string>& url,
                                             const std::string& subfolder,
                                             const std::filesystem::path& upload_folder);

}  // namespace fitloom::image_utils
