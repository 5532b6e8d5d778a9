/*
 * Checks how a picture becomes a base64 data URL: an extension is cut from a file name or address,
 * mapped to a MIME type, and put before the encoded bytes. The last test runs the whole path on
 * real files in a temporary folder, including addresses that must be refused.
 */
#include "pictures/data_url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace fitloom::data_url;

TEST(DataUrl, PicksTheMimeTypeByExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"jpg", "image/jpeg"},  {"JPG", "image/jpeg"},  {"jpeg", "image/jpeg"},
        {"png", "image/png"},   {"PNG", "image/png"},   {"webp", "image/webp"},
        {"WebP", "image/webp"}, {"gif", "image/jpeg"},  {"bmp", "image/jpeg"},
        {"", "image/jpeg"},     {"png ", "image/jpeg"}, {"com/a", "image/jpeg"},
    };
    for (const auto& [ext, mime] : cases) EXPECT_EQ(mime_for_extension(ext), mime) << ext;
}

TEST(DataUrl, FindsExtensions) {
    EXPECT_EQ(file_extension("a.PNG"), "PNG");
    EXPECT_EQ(file_extension("a.b.webp"), "webp");
    EXPECT_EQ(file_extension("noext"), "");
    EXPECT_EQ(file_extension("dot."), "");

    EXPECT_EQ(remote_extension("https://h.test/p/a.webp?sig=1.png"), "webp");
    EXPECT_EQ(remote_extension("https://h.test/p/a.PNG"), "PNG");
    // The text after the last dot of the address counts, even if that dot is in the host; without
    // a dot the whole address comes back. mime_for_extension turns such text into image/jpeg.
    EXPECT_EQ(remote_extension("https://h.test/p/a"), "test/p/a");
    EXPECT_EQ(remote_extension("http://h/a"), "http://h/a");
}

TEST(DataUrl, BuildsTheDataUrl) {
    EXPECT_EQ(make("image/png", "\x89PNG"), "data:image/png;base64,iVBORw==");
    EXPECT_EQ(make("image/jpeg", ""), "data:image/jpeg;base64,");
}

TEST(DataUrl, ReadsLocalAddressesFromTheUploadsFolderOnly) {
    testing_support::TempDir tmp;
    fs::path uploads = tmp.path() / "uploads";
    fs::create_directories(uploads / "models");
    testing_support::write_file(uploads / "models" / "a.PNG", "foo");
    testing_support::write_file(uploads / "models" / "b.gif", "foob");
    // This file exists, so the refusal of "/uploads/../outside.png" cannot be put down to a
    // missing file.
    testing_support::write_file(tmp.path() / "outside.png", "secret");

    EXPECT_EQ(to_base64_image("/uploads/models/a.PNG", uploads), "data:image/png;base64,Zm9v");
    // Four bytes need padding where three do not, and a gif is labelled image/jpeg.
    EXPECT_EQ(to_base64_image("/uploads/models/b.gif", uploads), "data:image/jpeg;base64,Zm9vYg==");
    EXPECT_THROW(to_base64_image("/uploads/models/missing.png", uploads), ImageUnavailable);
    EXPECT_THROW(to_base64_image("/uploads/../outside.png", uploads), ImageUnavailable);
    EXPECT_THROW(to_base64_image("/uploads/models", uploads), ImageUnavailable);
}

}  // namespace
