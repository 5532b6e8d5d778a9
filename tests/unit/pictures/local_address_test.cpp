/*
 * Checks how resolve maps the address of a picture to a path below the uploads folder, or to an
 * empty result when the address does not name something inside it. The first segment is dropped
 * unread, the rest is normalised and joined to the folder. Symbolic links count by where they
 * lead, so the tests work on a real temporary tree.
 */
#include "pictures/local_address.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using fitloom::local_address::resolve;

// Each test gets a fresh tree in which "outside" is a sibling of "uploads", a real place for an
// escaping address or link to reach.
class LocalAddress : public ::testing::Test {
  protected:
    void SetUp() override {
        uploads = tmp.path() / "uploads";
        fs::create_directories(uploads / "models");
        fs::create_directories(tmp.path() / "outside");
    }
    testing_support::TempDir tmp;
    fs::path uploads;
};

TEST_F(LocalAddress, JoinsTheSegmentsAfterTheFirstUnderTheUploadsFolder) {
    struct Case {
        std::string address;
        std::string relative;
    };
    // None of these files is created, so a path is returned for a missing file too.
    // "models/x/../../generated/c.jpg" steps back over x and models and stays inside.
    const std::vector<Case> cases = {
        {"/uploads/models/a.jpg", "models/a.jpg"},
        {"uploads/models/a.jpg", "models/a.jpg"},
        {"///uploads/models/a.jpg", "models/a.jpg"},
        {"/anything/models/a.jpg", "models/a.jpg"},  // the first segment is not compared
        {"/uploads//models//a.jpg", "models/a.jpg"},
        {"/uploads/./models/a.jpg", "models/a.jpg"},
        {"/uploads/models/../clothing/b.jpg", "clothing/b.jpg"},
        {"/uploads/models/x/../../generated/c.jpg", "generated/c.jpg"},
        {"/uploads/models/a\\..\\..\\b",
         "models/a\\..\\..\\b"},  // a backslash is a plain character
        {"/uploads/models/a.jpg?x=1", "models/a.jpg?x=1"},
    };
    for (const auto& c : cases) {
        auto path = resolve(c.address, uploads);
        ASSERT_TRUE(path) << c.address;
        EXPECT_EQ(*path, (uploads / c.relative).lexically_normal()) << c.address;
    }
}

TEST_F(LocalAddress, RefusesAddressesThatLeaveTheFolder) {
    // An address that ends at the folder itself is refused as well. The one with a NUL is built
    // with an explicit length, since otherwise it would stop at "a.jpg" and be accepted.
    // "uploads2" begins with the folder's name, so comparing plain string prefixes would let it
    // through.
    const std::vector<std::string> cases = {
        "/uploads/../outside/x.jpg",
        "/uploads/models/../../outside/x.jpg",
        "/uploads/../../../../etc/passwd",
        "/uploads/models/../..",
        "/uploads",
        "/uploads/",
        "/uploads/models/..",
        "/uploads/.",
        "",
        "/",
        std::string("/uploads/models/a.jpg\0/../../x", 31),
        "/uploads/models/../../uploads2/x.jpg",
    };
    for (const auto& address : cases) EXPECT_FALSE(resolve(address, uploads)) << address;
}

TEST_F(LocalAddress, FollowsSymbolicLinksOnlyWithinTheFolder) {
    testing_support::write_file(tmp.path() / "outside" / "secret.jpg", "x");
    testing_support::write_file(uploads / "models" / "real.jpg", "x");
    fs::create_directory_symlink(tmp.path() / "outside", uploads / "escape");
    fs::create_symlink(uploads / "models" / "real.jpg", uploads / "models" / "alias.jpg");

    // The address has no ".." and the file exists, so only following the link shows that it leads
    // out.
    EXPECT_FALSE(resolve("/uploads/escape/secret.jpg", uploads));
    EXPECT_TRUE(resolve("/uploads/models/alias.jpg", uploads));
}

TEST_F(LocalAddress, AcceptsAnUploadsFolderGivenWithATrailingSeparator) {
    // A trailing separator gives the path an empty last element, which would upset a comparison
    // element by element.
    auto path = resolve("/uploads/models/a.jpg", fs::path(uploads.string() + "/"));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, uploads / "models" / "a.jpg");
}

}  // namespace
