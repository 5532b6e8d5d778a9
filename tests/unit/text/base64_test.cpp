/*
 * Checks base64 encoding against known pairs and on a long input that must come out as one line.
 */
#include "text/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using fitloom::base64::encode;

TEST(Base64, EncodesTheStandardVectorsWithPadding) {
    // For FB FF the six-bit groups are 62, 63 and 60, giving "+/8" and one "=". Inputs containing
    // a NUL need their explicit length.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // The last two letters of the alphabet are "+" and "/", not the URL-safe ones.
        {std::string("\xfb\xff"), "+/8="},
        {std::string("\xff\xfe\x00", 3), "//4A"},
        {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\t", 10), "AAECAwQFBgcICQ=="},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(encode(input), expected) << input;
}

TEST(Base64, LongInputHasNoLineBreaks) {
    std::string input(10000, '\x7f');
    std::string out = encode(input);
    // Each started group of 3 bytes gives 4 characters: 10000 bytes make 3334 groups, so 13336.
    EXPECT_EQ(out.size(), (input.size() + 2) / 3 * 4);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

}  // namespace
