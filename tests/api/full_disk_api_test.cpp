// The studio on a disk that is full: a task is never sent to the image
// service (which bills it) when its record could not be kept. Needs a small
// file system of its own for the data folder: the test mounts a tmpfs, and is
// skipped where that is not allowed. Run under scripts/with-keyring.sh.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "../fakes/fixture_picture.h"
#include "fakes_control.h"
#include "multipart.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::FakesControl;
using testing_support::FakeServices;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

// A 4 MiB tmpfs, unmounted on destruction.
class SmallDisk {
  public:
    SmallDisk() { mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=4m") == 0; }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return dir_.path(); }

    // Fills what is left with one file; removing it gives the room back.
    void fill() {
        std::ofstream out(path() / "filler", std::ios::binary);
        const std::string block(1 << 16, '\0');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    void empty() { fs::remove(path() / "filler"); }

  private:
    testing_support::TempDir dir_;
    bool mounted_ = false;
};

json body_of(const httplib::Result& r) {
    return r ? json::parse(r->body, nullptr, false) : json();
}

std::int64_t uploaded(ServerProcess& server, const std::string& prefix) {
    auto form =
        testing_support::multipart({{"file", fakes::fixture_png(), std::string("photo.png")}});
    auto r = server.client().Post(prefix, form.body, form.content_type);
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    return body_of(r)["data"]["id"].get<std::int64_t>();
}

TEST(FullDisk, NothingIsSentThatCouldNotBeRecorded) {
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    FakeServices fakes;
    FakesControl control(fakes);
    ServerOptions options;
    testing_support::use_fakes(options, fakes);
    options.home = disk.path() / "home";
    fs::create_directories(*options.home);
    ServerProcess server(options);
    auto put = server.client().Put("/api/settings", json{{"pictova_api_key", "pv-full"}}.dump(),
                                   "application/json");
    ASSERT_TRUE(put && put->status == 200);
    const std::int64_t model = uploaded(server, "/api/models");
    const std::int64_t clothing = uploaded(server, "/api/clothing");

    struct Case {
        std::string what, route;
        json body;
    };
    const std::vector<Case> cases = {
        {"try-on", "/api/generate", {{"model_id", model}, {"clothing_id", clothing}}},
        {"generated model", "/api/models", {{"prompt", "a person"}}},
        {"generated garment", "/api/clothing", {{"prompt", "a coat"}, {"count", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        control.clear_requests();
        disk.fill();
        auto refused = server.client().Post(c.route, c.body.dump(), "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 507) << refused->body;
        EXPECT_NE(body_of(refused).value("message", "").find("disk"), std::string::npos)
            << refused->body;
        EXPECT_TRUE(control.requests_with_prefix("/api/agent/").empty())
            << "a task was sent that could not be recorded";

        disk.empty();
        auto sent = server.client().Post(c.route, c.body.dump(), "application/json");
        ASSERT_TRUE(sent);
        EXPECT_LT(sent->status, 300) << sent->body;
    }
}

}  // namespace
