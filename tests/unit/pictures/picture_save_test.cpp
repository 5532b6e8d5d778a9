/*
 * Checks copy_local, which copies a picture into a folder under the wanted name, or under a
 * numbered one when that is taken, and returns the name it used. Callers must go by the returned
 * name, not the one they asked for. Failures come as std::runtime_error, and the tests also look
 * at what is left on disk afterwards.
 */
#include "pictures/picture_save.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using fitloom::picture_save::copy_local;
using testing_support::read_file;
using testing_support::write_file;

class PictureSave : public ::testing::Test {
  protected:
    void SetUp() override {
        source = tmp.path() / "source.jpg";
        dir = tmp.path() / "target";
        fs::create_directories(dir);
        write_file(source, "picture bytes");
    }
    testing_support::TempDir tmp;
    fs::path source, dir;
};

TEST_F(PictureSave, CopyKeepsTheModificationTimeAndPermissionBits) {
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A time 400 days back cannot be mistaken for the moment of the copy.
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(source, old_time);

    EXPECT_EQ(copy_local(source, dir, "out.jpg"), "out.jpg");
    fs::path target = dir / "out.jpg";
    EXPECT_EQ(read_file(target), "picture bytes");
    // Compared with the source's time as read back, not with old_time, which the file system may
    // have stored more coarsely.
    EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(source));
    EXPECT_EQ(fs::status(target).permissions(), fs::status(source).permissions());
}

TEST_F(PictureSave, TakesTheFirstFreeCandidate) {
    write_file(dir / "photo", "taken");
    // A name without a suffix gains ".jpg" once it is numbered, as in candidate_name.
    EXPECT_EQ(copy_local(source, dir, "photo"), "photo_1.jpg");

    write_file(dir / "a.png", "taken");
    fs::create_directory(dir / "a_1.png");  // a folder of that name counts as taken
    fs::create_symlink(tmp.path() / "nowhere", dir / "a_2.png");  // so does a dangling link
    EXPECT_EQ(copy_local(source, dir, "a.png"), "a_3.png");
    EXPECT_EQ(read_file(dir / "a.png"), "taken");
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
}

TEST_F(PictureSave, AMissingOrUnusableSourceWritesNothing) {
    EXPECT_THROW(copy_local(tmp.path() / "missing.jpg", dir, "out.jpg"), std::runtime_error);
    EXPECT_THROW(copy_local(tmp.path(), dir, "out.jpg"), std::runtime_error);
    // Neither failure may leave an empty or partial "out.jpg" behind.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(PictureSave, AFolderThatCannotTakeTheFileIsAnError) {
    EXPECT_THROW(copy_local(source, tmp.path() / "no-such-folder", "out.jpg"), std::runtime_error);
    EXPECT_THROW(copy_local(source, source, "out.jpg"),
                 std::runtime_error);  // a file, not a folder
    EXPECT_EQ(read_file(source), "picture bytes");
}

}  // namespace
