// Every limit that the program applies to outside input, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fitloom::limits {

// Largest accepted request body (20 MiB).
inline constexpr std::size_t kMaxContentLength = 20971520;

// Deepest nesting of a JSON request body; deeper bodies read as unparsable.
inline constexpr int kMaxJsonDepth = 256;

// Largest decoded picture, in pixels (width x height).
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

// Largest body fetched from a remote picture address.
inline constexpr std::size_t kMaxFetchBytes = 50u * 1024u * 1024u;

// Largest answer body read from a service API (JSON answers are small).
inline constexpr std::size_t kMaxApiAnswerBytes = 16u * 1024u * 1024u;

// Longest file name (in bytes) that a saved picture gets from the wished
// name; leaves room below the file system's 255 for a "_<n>" candidate suffix.
inline constexpr std::size_t kMaxSavedNameBytes = 200;

// Numbered candidates tried for a saved picture before the save gives up.
inline constexpr unsigned kMaxSaveCandidates = 100'000;

// Longest side of a stored picture.
inline constexpr int kMaxStoredSide = 1024;

// Longest search text `q` of the list routes, in characters (code points).
inline constexpr std::size_t kMaxSearchChars = 200;

// The widths of the thumbnails that /uploads/<folder>/<file>?w=N makes.
inline constexpr int kThumbnailWidths[] = {256, 512};

}  // namespace fitloom::limits
