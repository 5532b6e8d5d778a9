// /api/clothing as clients meet it: the cases shared with the model library,
// plus what only garments do (one file per upload, the name field taken even
// when empty, no seed). Run under scripts/with-keyring.sh.
#include "library_api_support.h"
#include "web/clothing_bp.h"

namespace library_api {
namespace {

// The members are filled by position, so their order must follow the declaration of Resource. The
// prompt text at the end carries the three choices listed before it (Silk as "smooth silk", Dress
// as "a elegant dress", Navy Blue as "navy blue"), so change them together.
Resource clothing_resource() {
    using namespace fitloom;
    return {"/api/clothing",
            "clothing",
            "Clothing not found",
            "Generated Clothing",
            prompt_builder::presets_json(web::clothing::CLOTHING_PRESETS),
            {{"material", "Silk"}, {"category", "Dress"}, {"color", "Navy Blue"}},
            "product photo of clothing item, a elegant dress, navy blue, smooth silk, flat lay "
            "photography, white background, sharp focus, commercial product shot"};
}

// The name function ignores its argument and returns a constant, which works only with a single
// value: GoogleTest demands unique names within an instantiation.
INSTANTIATE_TEST_SUITE_P(Clothing, LibraryApi, ::testing::Values(clothing_resource()),
                         [](const auto&) { return std::string("clothing"); });

// A folder that does not exist counts as 0, since directory_iterator would throw on it; the braces
// stand for the end iterator.
std::size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// A name field that is present wins even when empty; without one the file name is taken whole,
// capitals, space and extension included. Of two file parts the first is used and the second
// leaves no file behind.
TEST_P(LibraryApi, ClothingUploadTakesOneFile) {
    struct Case {
        const char* what;
        std::vector<Part> parts;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"named", {file_part("file", "coat.png"), text_part("name", "Coat")}, "Coat"},
        {"name field empty", {text_part("name", ""), file_part("file", "coat.png")}, ""},
        {"no name field", {file_part("file", "Blue Coat.JPG", jpeg())}, "Blue Coat.JPG"},
        {"two file parts",
         {file_part("file", "first.png"), file_part("file", "second.png")},
         "first.png"},
    };
    const fs::path folder = server().uploads_dir() / "clothing";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted anew for each case, because the files of earlier cases remain in the folder.
        std::size_t stored_before = files_in(folder);
        Reply r = upload(c.parts);
        ASSERT_EQ(r.status, 201) << r;
        ASSERT_TRUE(r.data().is_object()) << r;
        EXPECT_EQ(r.data()["name"], c.name);
        EXPECT_EQ(r.data()["source"], "upload");
        EXPECT_EQ(r.data()["status"], "ready");
        EXPECT_FALSE(r.data().contains("seed"));
        expect_stored_jpeg(r.data()["image_url"].get<std::string>());
        EXPECT_EQ(files_in(folder), stored_before + 1);
    }
}

// The first file part decides alone: when its file name is empty, a good "later.png" behind it
// does not rescue the upload. "trailing." has a dot but nothing after it, and is refused like a
// name with no dot.
TEST_P(LibraryApi, ClothingUploadRefusals) {
    std::int64_t before = total();
    for (const auto& parts : std::vector<std::vector<Part>>{
             {file_part("file", "")},
             {file_part("file", ""), file_part("file", "later.png")},
             {file_part("file", "coat.bmp")},
             {file_part("file", "noextension")},
             {file_part("file", "trailing.")},
         })
        expect_refusal(upload(parts), 400, kInvalidType);

    // Parts named `files` are not looked at: without a JSON body there is
    // nothing to generate.
    expect_refusal(upload({file_part("files", "coat.png"), text_part("name", "Coat")}), 400,
                   kNothing);
    EXPECT_EQ(total(), before);
    EXPECT_EQ(submissions(), 0u);
}

// An empty name is not replaced by a default. With a count of 2 the number is appended to it, so
// the results are " #1" and " #2", leading space included.
TEST_P(LibraryApi, ClothingEmptyNameStaysEmpty) {
    json one = generate_one({{"prompt", "p"}, {"name", ""}});
    EXPECT_EQ(one["name"], "");
    Reply two = post_json({{"prompt", "p"}, {"name", ""}, {"count", 2}});
    ASSERT_EQ(two.status, 201) << two;
    EXPECT_EQ(two.data()[0]["name"], " #1");
    EXPECT_EQ(two.data()[1]["name"], " #2");
    EXPECT_FALSE(two.data()[0].contains("seed"));
}

}  // namespace
}  // namespace library_api
