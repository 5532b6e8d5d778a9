/*
 * Removes metadata segments from a JPEG's header without decoding the picture. One pass walks the
 * segments up to the first scan and notes the byte ranges to drop; a second copies what lies
 * between them. The result is nullopt both when nothing needs dropping and when the header does
 * not parse, so a caller cannot tell the two apart.
 */
#include "pictures/jpeg_segments.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace fitloom::jpeg_segments {
namespace {

constexpr std::uint8_t kMarker = 0xff;
constexpr std::uint8_t kStartOfImage = 0xd8;
constexpr std::uint8_t kStartOfScan = 0xda;
constexpr std::uint8_t kApp0 = 0xe0;
constexpr std::uint8_t kApp14 = 0xee;
constexpr std::uint8_t kApp15 = 0xef;
constexpr std::uint8_t kComment = 0xfe;

// APP0 and APP14 are kept: decoders use the JFIF header and the colour transform they can carry to
// interpret the components.
bool metadata_only(std::uint8_t code) {
    return code == kComment || (code > kApp0 && code <= kApp15 && code != kApp14);
}

}  // namespace

std::optional<std::string> without_metadata(std::string_view jpeg) {
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(jpeg[at]); };
    if (jpeg.size() < 4 || byte(0) != kMarker || byte(1) != kStartOfImage) return std::nullopt;
    // Byte ranges to drop, in order.
    std::vector<std::pair<std::size_t, std::size_t>> dropped;
    std::size_t dropped_bytes = 0;
    std::size_t at = 2;
    for (;;) {
        if (at + 1 >= jpeg.size() || byte(at) != kMarker) return std::nullopt;
        // Taken before the fill bytes are skipped, so they go along with a dropped segment.
        const std::size_t start = at;
        while (at < jpeg.size() && byte(at) == kMarker) ++at;  // fill bytes
        if (at + 2 >= jpeg.size()) return std::nullopt;
        const std::uint8_t code = byte(at);
        if (code == kStartOfScan) break;
        // Every marker before the first scan has a length; one without (a
        // restart, a second start of image, the end) is not what we expect.
        if (code < 0xc0 || (code >= 0xd0 && code <= 0xd9)) return std::nullopt;
        const std::size_t length = std::size_t{byte(at + 1)} << 8 | byte(at + 2);
        if (length < 2 || at + 1 + length > jpeg.size()) return std::nullopt;
        // The length counts its own two bytes but not the code: with the code at 3 and length
        // bytes 00 10, the next marker is expected at 3 + 1 + 16 = 20.
        at += 1 + length;
        if (metadata_only(code)) {
            dropped.emplace_back(start, at);
            dropped_bytes += at - start;
        }
    }
    if (dropped.empty()) return std::nullopt;
    std::string lean;
    lean.reserve(jpeg.size() - dropped_bytes);
    std::size_t kept_from = 0;
    // If 20 to 120 is dropped from 1000 bytes, the loop appends 0 to 20 and the final append adds
    // 120 to 1000, 900 in all.
    for (auto [from, to] : dropped) {
        lean.append(jpeg.substr(kept_from, from - kept_from));
        kept_from = to;
    }
    lean.append(jpeg.substr(kept_from));
    return lean;
}

}  // namespace fitloom::jpeg_segments
