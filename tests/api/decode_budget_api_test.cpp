// Uploads against a server with a small decode budget: a picture whose
// estimated decode memory alone exceeds it is refused with 400, before any
// pixel is decoded, and nothing is stored; pictures within it are stored.
// Run under scripts/with-keyring.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "multipart.h"
#include "test_support.h"
#include "vips_testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Part;
using vips::VImage;

std::string jpeg_of(int width, int height, bool progressive) {
    return testing_support::vips_guarded([&] {
        VImage image = (VImage::black(width, height, VImage::option()->set("bands", 3)) + 90)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        return testing_support::blob_bytes(
            image.jpegsave_buffer(VImage::option()->set("interlace", progressive)));
    });
}

std::size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(DecodeBudget, PictureThatAloneExceedsTheBudgetGets400) {
    testing_support::ServerOptions options;
    options.env["FITLOOM_DECODE_BUDGET_MIB"] = "32";
    testing_support::ServerProcess server(options);
    // 3000 x 3000 progressive: its coefficients alone are about 52 MiB. The
    // same picture stored baseline is decoded a strip at a time.
    const std::string progressive = jpeg_of(3000, 3000, true);
    const std::string baseline = jpeg_of(3000, 3000, false);
    struct Case {
        const char* path;
        const char* field;
        const char* folder;
    };
    for (const Case& c :
         {Case{"/api/clothing", "file", "clothing"}, Case{"/api/models", "files", "models"}}) {
        SCOPED_TRACE(c.path);
        auto post = [&](const std::string& bytes) {
            auto form = testing_support::multipart({Part{c.field, bytes, "big.jpg", "image/jpeg"}});
            auto r = server.client().Post(c.path, form.body, form.content_type);
            if (!r) throw std::runtime_error("no answer");
            return std::pair{r->status, json::parse(r->body)};
        };
        auto [status, body] = post(progressive);
        EXPECT_EQ(status, 400) << body.dump();
        EXPECT_EQ(body["success"], false);
        const std::string message = body.value("message", "");
        EXPECT_EQ(message.rfind("Picture needs too much memory to decode: about ", 0), 0u)
            << message;
        EXPECT_NE(message.find(" MiB, limit 32 MiB"), std::string::npos) << message;
        EXPECT_EQ(files_in(server.uploads_dir() / c.folder), 0u);

        auto [ok_status, ok_body] = post(baseline);
        EXPECT_EQ(ok_status, 201) << ok_body.dump();
        EXPECT_EQ(files_in(server.uploads_dir() / c.folder), 1u);
    }
    auto list = server.client().Get("/api/clothing");
    ASSERT_TRUE(list);
    EXPECT_EQ(json::parse(list->body)["data"]["total"], 1);

    // Reference photos are kept as they were sent: their thumbnails are held
    // to the same budget, and shrink while they decode.
    const fs::path composition = server.uploads_dir() / "composition";
    fs::create_directories(composition);
    testing_support::write_file(composition / "progressive.jpg", progressive);
    testing_support::write_file(composition / "baseline.jpg", baseline);
    auto refused = server.client().Get("/uploads/composition/progressive.jpg?w=256");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
    auto made = server.client().Get("/uploads/composition/baseline.jpg?w=256");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    VImage thumb = testing_support::vips_guarded([&] {
        return VImage::new_from_buffer(made->body.data(), made->body.size(), "").copy_memory();
    });
    EXPECT_EQ(thumb.width(), 256);
    EXPECT_EQ(thumb.height(), 256);
}

}  // namespace
