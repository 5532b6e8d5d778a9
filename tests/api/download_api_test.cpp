// /api/download as clients meet it: the default folder, the folder dialog in
// server-only mode, and saving stored and remote pictures under free,
// sanitised names. Run under scripts/with-keyring.sh.
#include <sys/stat.h>

#include "resource_api_support.h"

namespace resource_api {
namespace {

// Gives each test an empty folder to save into, plus helpers for one round trip: put a picture
// under the uploads folder, post a save request, then compare both the reply and the file on disk.
// The checks read the target folder directly, so a reply that claims success without the right
// bytes still fails.
class DownloadApi : public ResourceApi {
  protected:
    // The base fixture is set up first. googletest builds a new fixture object for every test, so
    // each one starts with a fresh target folder and names taken in one test cannot shift the
    // numbering in another.
    void SetUp() override {
        ResourceApi::SetUp();
        target_ = std::make_unique<testing_support::TempDir>();
    }

    // Dereferences target_, so it may be called only after SetUp has run.
    const fs::path& target() const { return target_->path(); }

    static Reply save(const json& body) { return post_json("/api/download/save", body); }

    // A picture stored under the uploads folder; gives its local address.
    std::string stored_picture(const std::string& name, const std::string& bytes) const {
        fs::create_directories(server().uploads_dir() / "generated");
        testing_support::write_file(server().uploads_dir() / "generated" / name, bytes);
        return "/uploads/generated/" + name;
    }

    // Directory iteration has no defined order, hence the sort. Folders and dangling links are
    // listed too, so an empty result means that nothing at all was left behind.
    std::vector<std::string> target_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(target())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The whole data object is compared, so an extra key beside saved_path fails as well. The path
    // must be the target folder joined with the expected name, not merely the name.
    void expect_saved(const Reply& r, const std::string& name, const std::string& bytes) const {
        expect_ok(r);
        EXPECT_EQ(r.data(), json({{"saved_path", (target() / name).string()}}));
        EXPECT_EQ(testing_support::read_file(target() / name), bytes) << name;
    }

    // Requires the target folder to be empty, so use it only in tests that have put nothing there
    // before the call.
    void expect_download_failed(const Reply& r) const {
        EXPECT_EQ(r.status, 400) << r;
        // The default of true makes a reply without a success field fail here instead of passing
        // unnoticed.
        EXPECT_EQ(r.body.value("success", true), false) << r;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the reason after the prefix is left open.
        EXPECT_EQ(r.message().rfind("Download failed: ", 0), 0u) << r;
        EXPECT_TRUE(target_names().empty());
    }

    std::unique_ptr<testing_support::TempDir> target_;
};

TEST_F(DownloadApi, DefaultFolderIsDownloadsWhenPresent) {
    // Starts from a known state; remove_all does not complain when the folder is already absent.
    fs::remove_all(server().home() / "Downloads");
    expect_ok(get("/api/download/default-dir"));
    EXPECT_EQ(get("/api/download/default-dir").data(), json({{"path", server().home().string()}}));
    // The same running server is asked again, so the answer must follow the folder's presence at
    // the time of the request, not a value kept from the first one.
    fs::create_directory(server().home() / "Downloads");
    EXPECT_EQ(get("/api/download/default-dir").data(),
              json({{"path", (server().home() / "Downloads").string()}}));
    // Unlike remove_all, this throws on a folder that is not empty, so the test also fails if
    // asking for the default put something in it.
    fs::remove(server().home() / "Downloads");
}

TEST_F(DownloadApi, FolderDialogWithoutAWindow) {
    Reply r = post_raw("/api/download/browse-folder", "", "application/json");
    EXPECT_EQ(r.status, 400) << r;
    EXPECT_FALSE(r.body.value("success", true));
    EXPECT_TRUE(r.data().is_null());
    // The window module loads (display or not), but no window is open.
    const bool module_built =
        fs::exists(fs::path(FITLOOM_BINARY).parent_path() / "libfitloom_window.so");
    // Which refusal is right depends on whether the window library lies beside the program, so the
    // test holds for builds with and without it.
    EXPECT_EQ(r.message(), module_built ? "No webview window available"
                                        : "Desktop window library is not available")
        << r;
}

TEST_F(DownloadApi, RequiredFieldsComeInTheirOrder) {
    const std::string dir = target().string();
    struct Case {
        json body;
        std::string message;
    };
    // Several fields are wrong at once in some cases, which pins the order: image_url, save_dir,
    // filename, and only then whether the folder exists. Blank counts as missing. The padded "
    // /no/such/folder  " is reported trimmed, and "~" is taken literally, not expanded to the home
    // folder.
    const std::vector<Case> cases = {
        {json::object(), "image_url is required"},
        {{{"save_dir", dir}, {"filename", "a.jpg"}}, "image_url is required"},
        {{{"image_url", "  "}, {"save_dir", dir}, {"filename", "a.jpg"}}, "image_url is required"},
        {{{"image_url", "/uploads/x.jpg"}, {"filename", "a.jpg"}}, "save_dir is required"},
        {{{"image_url", "/uploads/x.jpg"}, {"save_dir", " \t"}}, "save_dir is required"},
        {{{"image_url", "/uploads/x.jpg"}, {"save_dir", dir}}, "filename is required"},
        {{{"image_url", "/uploads/x.jpg"}, {"save_dir", dir}, {"filename", "  "}},
         "filename is required"},
        {{{"image_url", "/u/x.jpg"}, {"save_dir", "/no/such/folder"}, {"filename", "a.jpg"}},
         "Directory not found: /no/such/folder"},
        {{{"image_url", "/u/x.jpg"}, {"save_dir", " /no/such/folder  "}, {"filename", "a.jpg"}},
         "Directory not found: /no/such/folder"},
        {{{"image_url", "/u/x.jpg"}, {"save_dir", "~"}, {"filename", "a.jpg"}},
         "Directory not found: ~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        expect_refusal(save(c.body), 400, c.message);
    }
    // An existing path that is not a folder gets the same refusal as a missing one.
    testing_support::write_file(target() / "plain-file", "x");
    const std::string file = (target() / "plain-file").string();
    expect_refusal(save({{"image_url", "/u/x.jpg"}, {"save_dir", file}, {"filename", "a.jpg"}}),
                   400, "Directory not found: " + file);

    // All three fields are present, yet the first is reported missing: a body sent as text/plain
    // is not read for its fields.
    expect_refusal(
        post_raw("/api/download/save",
                 json({{"image_url", "/u/x.jpg"}, {"save_dir", dir}, {"filename", "a"}}).dump(),
                 "text/plain"),
        400, "image_url is required");
    // A null or a number is not treated as a missing field, and neither is a body that is an
    // array: these end as internal errors, not as 400 refusals.
    expect_internal_error(save({{"image_url", nullptr}, {"save_dir", dir}, {"filename", "a"}}));
    expect_internal_error(save({{"image_url", "/u/x.jpg"}, {"save_dir", 5}, {"filename", "a"}}));
    expect_internal_error(post_raw("/api/download/save", "[\"x\"]", "application/json"));
}

TEST_F(DownloadApi, LocalCopyKeepsTimesAndPermissions) {
    std::string address = stored_picture("kept.jpg", jpeg());
    fs::path source = stored_file(address);
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so equal
    // permissions below point to a copied mode.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Ninety days back, so a file that merely got the time of its writing could not match.
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 90);
    fs::last_write_time(source, old_time);

    Reply r =
        save({{"image_url", address}, {"save_dir", target().string()}, {"filename", "look.jpg"}});
    expect_saved(r, "look.jpg", jpeg());
    EXPECT_EQ(fs::last_write_time(target() / "look.jpg"), fs::last_write_time(source));
    EXPECT_EQ(fs::status(target() / "look.jpg").permissions(), fs::status(source).permissions());

    // The directory as written: a trailing separator stays in the saved path.
    Reply slash = save(
        {{"image_url", address}, {"save_dir", target().string() + "/"}, {"filename", "b.jpg"}});
    expect_ok(slash);
    // The given slash serves as the separator and is not doubled.
    EXPECT_EQ(slash.data()["saved_path"], target().string() + "/b.jpg");
}

TEST_F(DownloadApi, WishedNamesNeverLeaveTheFolder) {
    std::string address = stored_picture("pic.jpg", "picture");
    const std::string dir = target().string();
    struct Case {
        std::string wished;
        std::string saved;
    };
    // Order matters, since all cases save into one folder. Leading dots and separators are dropped
    // and inner separators become "_", so "/etc/cron.d/job" gives "etc_cron.d_job". Both ".." and
    // "..." leave nothing and fall back to image.jpg; the second finds that name taken and gets
    // image_1.jpg.
    const std::vector<Case> cases = {
        {"../../escape.jpg", "escape.jpg"},
        {"/etc/cron.d/job", "etc_cron.d_job"},
        {"sub/dir/name.png", "sub_dir_name.png"},
        {"..\\..\\win.jpg", "win.jpg"},
        {"..", "image.jpg"},  // sanitises to nothing
        {"...", "image_1.jpg"},
        {".hidden", "hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wished);
        expect_saved(save({{"image_url", address}, {"save_dir", dir}, {"filename", c.wished}}),
                     c.saved, "picture");
    }
    EXPECT_FALSE(fs::exists(target().parent_path() / "escape.jpg"));
    // One entry per case shows that no save overwrote an earlier one.
    EXPECT_EQ(target_names().size(), cases.size());
}

TEST_F(DownloadApi, NumberedCandidates) {
    std::string address = stored_picture("n.jpg", "n");
    const std::string dir = target().string();
    // Returns the name the server chose, taken from the reply's saved_path, so the calls below
    // depend on the names taken by those before them.
    auto save_as = [&](const std::string& wished) {
        Reply r = save({{"image_url", address}, {"save_dir", dir}, {"filename", wished}});
        EXPECT_EQ(r.status, 200) << r;
        return fs::path(r.data()["saved_path"].get<std::string>()).filename().string();
    };
    // Without a ".", only the numbered candidates end in ".jpg".
    EXPECT_EQ(save_as("portrait"), "portrait");
    EXPECT_EQ(save_as("portrait"), "portrait_1.jpg");
    EXPECT_EQ(save_as("portrait"), "portrait_2.jpg");
    // With a suffix of its own, the candidates keep it.
    EXPECT_EQ(save_as("look.png"), "look.png");
    // The number goes before the suffix: look.png, look_1.png, look_2.png.
    EXPECT_EQ(save_as("look.png"), "look_1.png");
    EXPECT_EQ(save_as("look.png"), "look_2.png");
    // A folder or a dangling link of the name counts as taken.
    fs::create_directory(target() / "taken.jpg");
    // An existence check that follows links would report this name as free, because the link's
    // target does not exist.
    fs::create_symlink(target() / "nowhere", target() / "taken_1.jpg");
    EXPECT_EQ(save_as("taken.jpg"), "taken_2.jpg");
    // Had the save written through the link, this file would now exist.
    EXPECT_FALSE(fs::exists(target() / "nowhere"));
}

TEST_F(DownloadApi, LocalAddressesThatNameNoStoredFile) {
    testing_support::write_file(server().data_dir() / "secret.txt", "secret");
    const std::vector<std::string> addresses = {
        "/uploads/generated/missing.jpg", "/uploads/../secret.txt",
        "/uploads/generated/../../secret.txt",
        "/uploads/generated",  // a folder
    };
    // The log may already hold such lines, so only the growth is compared: one line for each
    // refused address.
    std::size_t logged = log_lines_with("Failed to download image ");
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        expect_download_failed(
            save({{"image_url", address}, {"save_dir", target().string()}, {"filename", "x.jpg"}}));
    }
    EXPECT_EQ(log_lines_with("Failed to download image "), logged + addresses.size());
}

TEST_F(DownloadApi, RemotePicturesAreStreamedToTheFile) {
    std::string url = control().put_picture("remote.jpg", jpeg(), "image/jpeg");
    expect_saved(save({{"image_url", url}, {"save_dir", target().string()}, {"filename", "r.jpg"}}),
                 "r.jpg", jpeg());

    // A chunked answer announces no total length, so the save has to read until the final chunk.
    control().script({{"path", "/pictures/big.bin"}, {"body_bytes", 200000}, {"chunked", true}});
    Reply big = save({{"image_url", origin() + "/pictures/big.bin"},
                      {"save_dir", target().string()},
                      {"filename", "big.bin"}});
    expect_ok(big);
    std::string bytes = testing_support::read_file(target() / "big.bin");
    // Fatal on purpose: a wrong size ends the test before the content is looked at.
    ASSERT_EQ(bytes.size(), 200000u);
    EXPECT_EQ(bytes.substr(0, 12), "012345678901");
}

TEST_F(DownloadApi, RemoteFailuresLeaveNoFile) {
    const std::string dir = target().string();
    struct Case {
        const char* what;
        json script;  // null: no script
        std::string url;
    };
    // The cases share one folder, so a leftover from any of them fails its own check and every
    // later one. The cut transfer matters most, as it breaks off after the answer has begun. The
    // last two addresses are not HTTP URLs and must fail in the same way; a file address must not
    // be read from disk.
    const std::vector<Case> cases = {
        {"not found", nullptr, origin() + "/pictures/missing.jpg"},
        {"server error",
         {{"path", "/pictures/e.jpg"}, {"status", 500}, {"body", "oops"}},
         origin() + "/pictures/e.jpg"},
        {"a redirect without a Location",
         {{"path", "/pictures/r.jpg"}, {"status", 302}, {"body", ""}},
         origin() + "/pictures/r.jpg"},
        {"cut in the middle",
         {{"path", "/pictures/cut.jpg"}, {"action", "cut"}, {"body_bytes", 100000}},
         origin() + "/pictures/cut.jpg"},
        {"dropped",
         {{"path", "/pictures/drop.jpg"}, {"action", "drop"}},
         origin() + "/pictures/drop.jpg"},
        {"relative address", nullptr, "pictures/a.jpg"},
        {"other scheme", nullptr, "file:///etc/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases without a script rely on the address itself to fail.
        if (!c.script.is_null()) control().script(c.script);
        expect_download_failed(
            save({{"image_url", c.url}, {"save_dir", dir}, {"filename", "x.jpg"}}));
    }
}

}  // namespace
}  // namespace resource_api
