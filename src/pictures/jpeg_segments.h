// The segments at the head of a JPEG file, before its first scan.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fitloom::jpeg_segments {

// A copy of `jpeg` without the segments before the first scan that carry
// only metadata: comments and the application segments 1 to 13 and 15
// (EXIF, XMP, colour profiles, ...). The JFIF segment (APP0) and the Adobe
// segment (APP14, which tells how the colours are stored) are kept, and so is
// everything from the first scan on. nullopt when there is nothing to drop or
// the head is not laid out as expected (the decoder then reports the fault on
// the original bytes).
std::optional<std::string> without_metadata(std::string_view jpeg);

}  // namespace fitloom::jpeg_segments
