/*
 * Checks how a requested path is turned into a file below a folder, and how a file name gives its
 * content type. The first test builds a real folder tree with links in a temporary directory,
 * because the outcome depends on what is on disk and not just on the text of the path.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace fitloom::http {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(ResolveInside, ConfinesEveryPathToTheFolder) {
    TempDir dir;
    fs::path root = dir.path() / "uploads";
    write_file(root / "models" / "a.jpg", "x");
    write_file(dir.path() / "secret.txt", "outside");
    fs::create_directories(root / "empty");
    // The path of this link has no ".." in it, so looking at the text alone would let it through;
    // only following the link shows that it leads outside the root.
    fs::create_symlink(dir.path() / "secret.txt", root / "models" / "link.jpg");
    fs::create_directory_symlink(dir.path(), root / "escape");

    struct Case {
        std::string path;
        Lookup expected;
    } cases[] = {
        {"models/a.jpg", Lookup::file},
        {"/models/a.jpg", Lookup::file},
        {"models/./a.jpg", Lookup::file},
        {"models/../models/a.jpg", Lookup::file},
        {"models/missing.jpg", Lookup::missing},
        {"../secret.txt", Lookup::refused},
        {"models/../../secret.txt", Lookup::refused},
        {"models/link.jpg", Lookup::refused},    // a link that leads out
        {"escape/secret.txt", Lookup::refused},  // a folder link that leads out
        {"empty", Lookup::refused},              // a folder is no file
        {"", Lookup::refused},
        {std::string("models/a.jpg\0x", 14), Lookup::refused},
        {"models\\a.jpg", Lookup::missing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_inside(root, c.path).lookup, c.expected) << c.path;
    }
    // The path returned is the canonical one, with links and dots already resolved.
    EXPECT_EQ(resolve_inside(root, "models/a.jpg").path, fs::canonical(root / "models" / "a.jpg"));
}

// The extension is compared without regard to letter case, and a name without one falls back to
// the generic binary type.
TEST(ContentType, ByExtension) {
    EXPECT_EQ(content_type_for("a.JPG"), "image/jpeg");
    EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace fitloom::http
