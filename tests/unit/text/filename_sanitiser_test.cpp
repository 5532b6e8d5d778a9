/*
 * Checks how a name from outside becomes a single file name, and how numbered alternatives are
 * made from it. sanitise replaces separators and other unwanted characters, trims the ends and
 * limits the length in bytes; candidate_name then puts a number before the suffix. sanitise may
 * return an empty string when nothing usable remains, so a caller has to be ready for that.
 */
#include "text/filename_sanitiser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/limits.h"

namespace {

using fitloom::filename_sanitiser::candidate_name;
using fitloom::filename_sanitiser::sanitise;

TEST(FilenameSanitiser, KeepsPlainNamesAndNeutralisesPathParts) {
    // A run of replaced characters becomes one underscore, then dots and underscores are trimmed
    // from the ends: "../x.jpg" turns into ".._x.jpg" and then "x.jpg". Dots in the middle stay,
    // as in "a_.._b.jpg", where they are no path element of their own.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"photo.jpg", "photo.jpg"},
        {"tryon_12-final.v2.png", "tryon_12-final.v2.png"},
        {"../x.jpg", "x.jpg"},
        {"../../etc/passwd", "etc_passwd"},
        {"/etc/passwd", "etc_passwd"},
        {"a/b", "a_b"},
        {"a/../b.jpg", "a_.._b.jpg"},
        {"..", ""},
        {".", ""},
        {"...", ""},
        {"", ""},
        {"/", ""},
        {"._.", ""},
        {".hidden.jpg", "hidden.jpg"},
        {"a\\b.png", "a_b.png"},
        {"..\\..\\win.ini", "win.ini"},
        {std::string("a\0b.jpg", 7), "a_b.jpg"},
        {"my photo (1).jpg", "my_photo_1_.jpg"},
        {"tab\there\n.jpg", "tab_here_.jpg"},
        {"name___", "name"},
        // Characters beyond ASCII stay, except invisible ones and slash look-alikes.
        {"连衣裙.png", "连衣裙.png"},
        {"café.jpg", "café.jpg"},
        {"a\u202Egpj.exe", "a_gpj.exe"},
        {"a\u200Bb", "a_b"},
        {"a\uFF0Fb", "a_b"},
        {"a\u2215b", "a_b"},
        {"\xff.jpg", "jpg"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(sanitise(input), expected) << input;
}

TEST(FilenameSanitiser, CutsLongNamesOnACharacterBoundaryKeepingTheExtension) {
    std::string ascii = sanitise(std::string(300, 'a') + ".jpg");
    EXPECT_EQ(ascii, std::string(fitloom::limits::kMaxSavedNameBytes - 4, 'a') + ".jpg");

    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";  // é, two bytes
    std::string cut = sanitise(wide + ".png");
    EXPECT_LE(cut.size(), fitloom::limits::kMaxSavedNameBytes);
    // 196 bytes are 98 whole characters, and ".png" brings the name to 200. The number is written
    // out, so changing the limit means changing it here.
    EXPECT_EQ(cut, wide.substr(0, 196) + ".png");

    // A suffix too long to keep is cut itself, and the short stem stays.
    std::string long_suffix = sanitise("a." + std::string(300, 'b'));
    EXPECT_EQ(long_suffix.size(), fitloom::limits::kMaxSavedNameBytes);
    EXPECT_EQ(long_suffix.substr(0, 2), "a.");
}

TEST(FilenameSanitiser, NeverLeavesTheFolder) {
    namespace fs = std::filesystem;
    const fs::path dir = "/srv/pictures";
    const std::vector<std::string> nasty = {
        "../../../../../../etc/shadow",
        "..",
        ".",
        "/",
        "//",
        "./.",
        "a/../../b",
        "\\..\\..",
        std::string("..\0/x", 5),
        "....//....//",
        "~/x",
        "$HOME",
        "\u2024\u2024/x",
        "..\u2215..",
    };
    for (const auto& input : nasty) {
        std::string name = sanitise(input);
        EXPECT_EQ(name.find('/'), std::string::npos) << input;
        EXPECT_EQ(name.find('\0'), std::string::npos) << input;
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        // An empty name is an allowed result, and front() on it would be undefined.
        if (name.empty()) continue;
        EXPECT_NE(name.front(), '.') << input;
        // Pure path arithmetic, so the folder need not exist. The parent equals `dir` only if the
        // name is exactly one element.
        EXPECT_EQ((dir / name).lexically_normal().parent_path(), dir) << input;
    }
}

TEST(FilenameSanitiser, NumbersCandidatesBeforeTheSuffix) {
    struct Case {
        std::string name;
        unsigned n;
        std::string expected;
    };
    // Number 0 leaves the name as it is. Only the last dot starts the suffix, and the bare dot of
    // "name." counts as one, so no ".jpg" is added there.
    const std::vector<Case> cases = {
        {"photo.jpg", 0, "photo.jpg"},   {"photo.jpg", 1, "photo_1.jpg"},
        {"photo.png", 2, "photo_2.png"}, {"photo", 0, "photo"},
        {"photo", 1, "photo_1.jpg"},     {"a.b.webp", 3, "a.b_3.webp"},
        {"image.jpg", 1, "image_1.jpg"}, {"name.", 1, "name_1."},
    };
    for (const auto& c : cases) EXPECT_EQ(candidate_name(c.name, c.n), c.expected) << c.name;
}

}  // namespace
