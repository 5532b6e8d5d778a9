// Shared pieces of the try-on, composition and download API tests: the real
// server talking to the fake outside services, with its settings saved
// through the API (API keys land in a throw-away credential store: run the
// test programs under scripts/with-keyring.sh), and small request helpers.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../fakes/fixture_picture.h"
#include "fakes_control.h"
#include "multipart.h"
#include "platform/secret_store.h"
#include "test_support.h"

namespace resource_api {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::FakesControl;
using testing_support::FakeServices;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

inline std::string png() {
    return fakes::fixture_png();
}
inline std::string jpeg() {
    return fakes::fixture_jpeg();
}

struct Reply {
    int status = 0;
    json body;
    const json& data() const { return body.at("data"); }
    std::string message() const { return body.value("message", ""); }
};

inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << r.status << " " << r.body.dump();
}

inline Reply reply_of(const httplib::Result& r) {
    if (!r) throw std::runtime_error("no answer: " + httplib::to_string(r.error()));
    Reply out;
    out.status = r->status;
    out.body = json::parse(r->body);
    return out;
}

using testing_support::Part;
using testing_support::text_part;

// A file part; an empty `content_type` sends none.
inline Part file_part(const std::string& name, const std::string& filename, std::string content,
                      std::string content_type = "image/png") {
    return {name, std::move(content), filename, std::move(content_type)};
}

// The server and the fakes, shared by the tests of one program.
class ResourceApi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fakes_ = new FakeServices();
        server_ = start_server();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete fakes_;
        server_ = nullptr;
        fakes_ = nullptr;
    }
    void SetUp() override { control().reset(); }

    static ServerProcess* start_server() {
        ServerOptions options;
        testing_support::use_fakes(options, *fakes_);
        return new ServerProcess(options);
    }

    static FakesControl control() { return FakesControl(*fakes_); }
    static ServerProcess& server() { return *server_; }
    static std::string origin() { return fakes_->origin(); }

    static Reply get(const std::string& p) { return reply_of(server_->client().Get(p)); }
    static Reply post_json(const std::string& p, const json& body) {
        return post_raw(p, body.dump(), "application/json");
    }
    static Reply post_raw(const std::string& p, const std::string& body, const std::string& type) {
        return reply_of(server_->client().Post(p, body, type));
    }
    static Reply post_form(const std::string& p, const std::vector<Part>& parts) {
        auto m = testing_support::multipart(parts);
        return post_raw(p, m.body, m.content_type);
    }
    static Reply put_json(const std::string& p, const json& body) {
        return reply_of(server_->client().Put(p, body.dump(), "application/json"));
    }
    static Reply del(const std::string& p) { return reply_of(server_->client().Delete(p)); }

    // Removes an API key from the credential store as another program would;
    // the server keeps the keys it has read, so it sees that at its next start.
    static void remove_key_and_restart(const std::string& key) {
        fitloom::secret_store::remove_secret(key);
        server_->restart();
    }

    static void save_settings(const json& settings) {
        Reply r = put_json("/api/settings", settings);
        ASSERT_EQ(r.status, 200) << r;
    }

    static void expect_refusal(const Reply& r, int status, const std::string& message) {
        EXPECT_EQ(r.status, status) << r;
        EXPECT_EQ(r.body.value("success", true), false) << r;
        EXPECT_EQ(r.message(), message) << r;
        EXPECT_TRUE(r.body.contains("data") && r.data().is_null()) << r;
    }
    static void expect_internal_error(const Reply& r) {
        expect_refusal(r, 500, "Internal server error");
    }
    static void expect_config_required(const Reply& r, const std::string& message) {
        expect_refusal(r, 400, message);
        EXPECT_EQ(r.body.value("code", ""), "config_required") << r;
    }
    static void expect_ok(const Reply& r) {
        EXPECT_EQ(r.status, 200) << r;
        EXPECT_EQ(r.body.value("success", false), true) << r;
        EXPECT_EQ(r.message(), "ok") << r;
    }

    // Lines of the server's log that contain `text`.
    static std::size_t log_lines_with(const std::string& text) {
        std::string log = server_->log_text();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    fs::path stored_file(const std::string& address) const {
        return server_->uploads_dir() / address.substr(std::string("/uploads/").size());
    }

    static FakeServices* fakes_;
    static ServerProcess* server_;
};

inline FakeServices* ResourceApi::fakes_ = nullptr;
inline ServerProcess* ResourceApi::server_ = nullptr;

}  // namespace resource_api
