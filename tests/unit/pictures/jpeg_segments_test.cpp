// Dropping the metadata segments at the head of a JPEG file.
#include "pictures/jpeg_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace js = fitloom::jpeg_segments;

// A segment: marker code and payload, with its length field.
std::string segment(unsigned char code, const std::string& payload) {
    std::string out = {'\xff', static_cast<char>(code)};
    // The length field counts its own two bytes but not the marker, high byte first: a payload of
    // "Exif" has 4 bytes, so the field holds 6 and is written as 00 06.
    const std::size_t length = payload.size() + 2;
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xff));
    return out + payload;
}

const std::string kSoi = "\xff\xd8";
const std::string kScan = segment(0xda, "scan-header") + "entropy\xff\x00data\xff\xd9";

TEST(JpegSegments, DropsMetadataKeepsTheRest) {
    // APP0 and APP14 must survive although they are application segments too, because decoders
    // read them to tell how the colours are stored.
    const std::string jfif = segment(0xe0, "JFIF");
    const std::string adobe = segment(0xee, "Adobe");
    const std::string tables = segment(0xdb, "quant") + segment(0xc0, "frame");
    const std::string metadata = segment(0xe1, "Exif-with-orientation") +
                                 segment(0xe2, "ICC_PROFILE") + segment(0xfe, "comment") +
                                 segment(0xed, "Photoshop") + segment(0xef, "app15");
    // Fill bytes before a marker are allowed and go with the dropped segment.
    const std::string filled = "\xff\xff" + segment(0xe1, "xmp").substr(1);
    // In `filled`, substr(1) takes off the segment's own FF, so the bytes run FF FF E1: one fill
    // byte, then the marker. Both FFs have to be gone from the result.
    auto lean = js::without_metadata(kSoi + jfif + metadata + adobe + filled + tables + kScan);
    ASSERT_TRUE(lean);
    EXPECT_EQ(*lean, kSoi + jfif + adobe + tables + kScan);

    // Segments after the first scan are never touched.
    const std::string after = kSoi + tables + kScan + segment(0xe1, "late");
    // Nothing before the scan can be dropped here, so the result is empty, not an unchanged copy.
    EXPECT_FALSE(js::without_metadata(after));
}

TEST(JpegSegments, LeavesWhatItDoesNotUnderstand) {
    const std::string exif = segment(0xe1, "Exif");
    const std::string whole = kSoi + exif + segment(0xdb, "quant") + kScan;
    // Apart from the first and the empty input, these inputs carry an APP1 marker that could be
    // dropped, so an empty result there means the bytes were refused as a whole. The cut inside a
    // segment keeps 8 of 10 bytes: the length field says 6 where only 4 follow the marker.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nothing to drop", kSoi + segment(0xe0, "JFIF") + segment(0xdb, "q") + kScan},
        {"not a JPEG", "\x89PNG\r\n\x1a\n" + exif + kScan},
        {"empty", ""},
        {"cut inside a segment", whole.substr(0, kSoi.size() + exif.size() - 2)},
        {"cut before the scan", kSoi + exif},
        {"length below 2", kSoi + std::string("\xff\xe1\x00\x01", 4) + kScan},
        {"restart marker before the scan", kSoi + exif + "\xff\xd0" + kScan},
        {"stray byte between segments", kSoi + exif + "x" + kScan},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_FALSE(js::without_metadata(bytes)) << name;
    }
}

}  // namespace
