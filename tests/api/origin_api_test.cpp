// Other web pages cannot use the studio: a page whose name was rebound to
// 127.0.0.1 is refused by its Host, and a cross-site form (a multipart post
// needs no preflight) is refused by its Origin before it uploads a file,
// starts a paid task or writes anything. Same-origin pages and tools that
// send no Origin keep working. Run under scripts/with-keyring.sh.
#include <gtest/gtest.h>

#include "reliability_support.h"

namespace reliability {
namespace {

// A distinctive value, so that a search of the raw replies shows whether the stored key leaked
// into a refusal.
const std::string kKey = "origin-test-pictova-key-5b1e";

// One server and one set of fakes serve all tests of this fixture, so records, files and settings
// carry over from test to test. Only the fakes are reset in between, which is why the tests
// compare with earlier counts or remove what they add.
class OriginTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fakes_ = new FakeServices();
        // The fakes must exist first because the server's options are built from them; teardown
        // goes the other way, so the server never outlives the services it calls.
        server_ = new ServerProcess(studio_options(*fakes_));
        configure(*server_, *fakes_, kKey, "origin-test-openrouter-key");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete fakes_;
    }
    void SetUp() override { control().reset(); }

    static FakesControl control() { return FakesControl(*fakes_); }
    static httplib::Client client() { return server_->client(); }
    static std::string port() { return std::to_string(server_->port()); }
    static std::string own_origin() { return "http://127.0.0.1:" + port(); }

    // Counts the direct entries of one uploads subfolder. The error_code overload makes a folder
    // that does not exist yet count as 0 instead of throwing.
    static std::size_t files_in(const std::string& subfolder) {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(server_->uploads_dir() / subfolder, ec);
             !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
    // Asks for a page of one record because only the overall count is wanted. A failed read gives
    // -1, which no real count can be.
    static long long total(const std::string& list_path) {
        Answer a = answer_of(client().Get(list_path + "?page_size=1"));
        return a.status == 200 ? a.data()["total"].get<long long>() : -1;
    }
    // Uploads without an Origin header, as a tool would, and without a name, so the record is
    // called "own.png". Returns 0 when the upload fails; a fatal ASSERT cannot be used in a
    // function that returns a value.
    static long long upload_model() {
        Multipart m = multipart({{"files", png(), "own.png"}});
        Answer a = answer_of(client().Post("/api/models", m.body, m.content_type));
        EXPECT_EQ(a.status, 201) << a;
        return a.status == 201 ? a.data()["id"].get<long long>() : 0;
    }

    static FakeServices* fakes_;
    static ServerProcess* server_;
};
FakeServices* OriginTest::fakes_ = nullptr;
ServerProcess* OriginTest::server_ = nullptr;

TEST_F(OriginTest, HostHeadersOtherThanLoopbackAreRefused) {
    const std::vector<std::string> refused = {
        "evil.example",
        "evil.example:" + port(),
        "127.0.0.1.evil.example:" + port(),
        "localhost.evil.example",
        "127.0.0.2:" + port(),
        "0.0.0.0:" + port(),
        "[::2]:" + port(),
        "[::1].evil.example",
        "[::1",
        "127.0.0.1:" + port() + "@evil.example",
        "127.0.0.1:80x",
    };
    auto c = client();
    for (const auto& host : refused) {
        for (const char* method : {"GET", "HEAD", "OPTIONS", "PUT"}) {
            httplib::Request req;
            req.method = method;
            req.path = "/api/settings";
            // httplib fills in its own Host only when the request has none, so this value is what
            // goes out while the connection still reaches the test server.
            req.headers = {{"Host", host}};
            if (std::string(method) == "PUT") {
                req.body = R"({"locale":"xx"})";
                req.set_header("Content-Type", "application/json");
            }
            Answer a = answer_of(c.send(req));
            EXPECT_EQ(a.status, 403) << method << " with Host '" << host << "': " << a;
            EXPECT_EQ(a.raw.find(kKey), std::string::npos) << host;
            // A HEAD reply has no body, so the error message is compared for GET alone; the status
            // is checked for all four methods.
            if (std::string(method) == "GET") expect_failure(a, 403, "Forbidden", host);
        }
    }
    // The refused save wrote nothing.
    Answer settings = answer_of(c.Get("/api/settings"));
    EXPECT_NE(settings.data()["locale"], "xx");

    // The port is optional, letter case does not matter and IPv6 needs its brackets. Only the
    // header changes, the connection stays the same, so the [::1] entries do not need a server
    // listening on IPv6.
    for (const std::string& host :
         std::vector<std::string>{"127.0.0.1", "127.0.0.1:" + port(), "localhost",
                                  "LocalHost:" + port(), "[::1]", "[::1]:" + port()}) {
        Answer a = answer_of(c.Get("/api/settings", {{"Host", host}}));
        EXPECT_EQ(a.status, 200) << host << ": " << a;
    }
}

// A page of another site posting a form: the photo is not stored, no record
// is made and the paid services are never called.
TEST_F(OriginTest, CrossSiteFormPostsChangeNothing) {
    // Uploaded before the counts are taken, so the record and its file are part of the baseline.
    // It also gives the PATCH and DELETE below a real target.
    const long long model_id = upload_model();
    const long long models_before = total("/api/models");
    const long long clothing_before = total("/api/clothing");
    const std::size_t model_files = files_in("models"), clothing_files = files_in("clothing"),
                      composition_files = files_in("composition");
    // Drops the calls recorded so far, so the zero checks at the end speak only of the cross-site
    // requests.
    control().clear_requests();

    // A part with std::nullopt in place of a file name is a plain form field.
    Multipart model_form = multipart({{"files", png(), "a.png"}, {"name", "x", std::nullopt}});
    Multipart clothing_form = multipart({{"file", png(), "b.png"}});
    Multipart analysis_form = multipart({{"image", jpeg(), "ref.jpg", "image/jpeg"}});
    Multipart preset_form =
        multipart({{"name", "p", std::nullopt}, {"image", jpeg(), "ref.jpg", "image/jpeg"}});
    std::string generate = json{{"model_id", model_id}, {"clothing_id", 1}}.dump();
    // Points at the test's own home folder, so a save that got through would leave stolen.jpg
    // where the check below looks for it.
    std::string save = json{
        {"image_url", "/uploads/models/x.jpg"},
        {"save_dir", server_->home().string()},
        {"filename",
         "stolen.jpg"}}.dump();
    struct Post {
        std::string method, path, body, type;
    };
    // Browsers send multipart and text/plain posts across sites without a preflight, so the JSON
    // bodies go out as text/plain. PUT, PATCH and DELETE would be preflighted, but are listed
    // because the server has to refuse them by itself.
    const std::vector<Post> posts = {
        {"POST", "/api/models", model_form.body, model_form.content_type},
        {"POST", "/api/clothing", clothing_form.body, clothing_form.content_type},
        {"POST", "/api/composition/analyze-structured", analysis_form.body,
         analysis_form.content_type},
        {"POST", "/api/composition/presets", preset_form.body, preset_form.content_type},
        {"POST", "/api/composition/analyze", R"({"image_url":"https://x.example/a.jpg"})",
         "text/plain"},
        {"POST", "/api/models", R"({"prompt":"a coat","count":3})", "text/plain"},
        {"POST", "/api/generate", generate, "text/plain"},
        {"POST", "/api/download/save", save, "text/plain"},
        {"POST", "/api/download/browse-folder", "", "text/plain"},
        {"PUT", "/api/settings", R"({"openrouter_base_url":"http://evil.example"})", "text/plain"},
        {"PATCH", "/api/models/" + std::to_string(model_id), R"({"name":"pwned"})",
         "application/json"},
        {"DELETE", "/api/models/" + std::to_string(model_id), "", ""},
    };
    const std::vector<std::string> origins = {
        "http://evil.example",
        "null",                // sandboxed frames and local files
        "http://127.0.0.1:1",  // another local server's page
        "https://127.0.0.1:" + port(),
        "http://localhost:" + port(),  // our port under another name, with a loopback Host
        "http://127.0.0.1:" + port() + ".evil.example",
    };
    auto c = client();
    // Six origins times twelve requests makes 72 refusals. The state is checked once afterwards,
    // so a wrong count does not name the culprit; the label given to expect_failure does.
    for (const auto& origin : origins) {
        for (const auto& p : posts) {
            httplib::Request req;
            req.method = p.method;
            req.path = p.path;
            req.body = p.body;
            req.headers = {{"Origin", origin}};
            if (!p.type.empty()) req.set_header("Content-Type", p.type);
            Answer a = answer_of(c.send(req));
            expect_failure(a, 403, "Forbidden", p.method + " " + p.path + " from " + origin);
        }
    }

    EXPECT_EQ(total("/api/models"), models_before);
    EXPECT_EQ(total("/api/clothing"), clothing_before);
    // An absolute zero works only while no test of this fixture creates a preset; one that does
    // would call for a before and after count here.
    EXPECT_EQ(total("/api/composition/presets"), 0);
    EXPECT_EQ(files_in("models"), model_files);
    EXPECT_EQ(files_in("clothing"), clothing_files);
    EXPECT_EQ(files_in("composition"), composition_files);
    EXPECT_FALSE(fs::exists(server_->home() / "stolen.jpg"));
    // Status 200 shows that the DELETE had no effect, the unchanged name that the PATCH had none.
    Answer model = answer_of(c.Get("/api/models/" + std::to_string(model_id)));
    EXPECT_EQ(model.status, 200);
    EXPECT_EQ(model.data()["name"], "own.png");
    // The address set up for the suite is still in place, so the cross-site PUT did not redirect
    // later calls to another host.
    EXPECT_EQ(answer_of(c.Get("/api/settings")).data()["openrouter_base_url"],
              fakes_->origin() + "/v1");
    // Nothing reached the paid services.
    EXPECT_EQ(control().requests_with_prefix("/api/agent/").size(), 0u);
    EXPECT_EQ(control().requests_with_prefix("/v1/").size(), 0u);
}

// The window, a browser on the server's own address and tools without an
// Origin all keep working.
TEST_F(OriginTest, SameOriginAndToolsKeepWorking) {
    auto c = client();
    struct Caller {
        std::string host, origin;
    };
    const std::vector<Caller> callers = {
        {"127.0.0.1:" + port(), own_origin()},
        {"localhost:" + port(), "http://localhost:" + port()},
        {"[::1]:" + port(), "http://[::1]:" + port()},
        {"127.0.0.1:" + port(), ""},  // curl
    };
    for (const auto& who : callers) {
        httplib::Headers headers = {{"Host", who.host}};
        // An empty origin means the header is left out altogether, which is not the same as
        // sending it empty.
        if (!who.origin.empty()) headers.emplace("Origin", who.origin);
        Multipart form = multipart({{"files", png(), "mine.png"}});
        Answer up = answer_of(c.Post("/api/models", headers, form.body, form.content_type));
        EXPECT_EQ(up.status, 201) << who.host << " " << who.origin << ": " << up;
        Multipart ref = multipart({{"image", jpeg(), "ref.jpg", "image/jpeg"}});
        Answer analysis = answer_of(
            c.Post("/api/composition/analyze-structured", headers, ref.body, ref.content_type));
        EXPECT_EQ(analysis.status, 200) << who.origin << ": " << analysis;
        Answer save =
            answer_of(c.Put("/api/settings", headers, R"({"locale":"en"})", "application/json"));
        EXPECT_EQ(save.status, 200) << who.origin << ": " << save;
        // Removes the caller's own upload, which tries DELETE with the same headers and keeps the
        // shared server from filling up. Without a 201 there is no id to read.
        if (up.status == 201) {
            Answer del = answer_of(c.Delete(
                "/api/models/" + std::to_string(up.data()["id"].get<long long>()), headers));
            EXPECT_EQ(del.status, 200) << who.origin << ": " << del;
        }
        Answer read = answer_of(c.Get("/api/settings", headers));
        EXPECT_EQ(read.status, 200);
    }
    // Each of the four callers analyses one picture, so four calls are expected. This depends on
    // SetUp having cleared what earlier tests caused.
    EXPECT_EQ(control().requests("/v1/chat/completions").size(), callers.size());
}

// A listed origin may post forms and gets its preflight answered; any other
// origin's preflight gets no permission, and its posts are refused.
TEST(OriginAllowList, ListedOriginsOnlyAndPreflight) {
    // The allow list is passed in the environment when the process starts, so this test needs a
    // server of its own. Locals are destroyed in reverse order, so the server goes before the
    // fakes it uses.
    FakeServices fakes;
    ServerOptions options = studio_options(fakes);
    options.env["CORS_ORIGINS"] = "http://tool.example,http://other.example";
    ServerProcess server(options);
    configure(server, fakes);
    auto c = server.client();

    for (const char* origin : {"http://tool.example", "http://other.example"}) {
        auto pre = c.Options("/api/models", {{"Origin", origin},
                                             {"Access-Control-Request-Method", "POST"},
                                             {"Access-Control-Request-Headers", "content-type"}});
        // A failed connection leaves the result empty, and reading through it would be undefined,
        // so the test stops here.
        ASSERT_TRUE(pre);
        EXPECT_EQ(pre->status, 200);
        // The reply names the one origin that asked, not the configured list, because browsers
        // accept only a single origin in this header.
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), origin);
        EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("POST"),
                  std::string::npos);
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "content-type");

        Multipart form = multipart({{"files", png(), "listed.png"}});
        auto up = c.Post("/api/models", {{"Origin", origin}}, form.body, form.content_type);
        Answer a = answer_of(up);
        EXPECT_EQ(a.status, 201) << origin << ": " << a;
        // The post itself needs the header too: without it the browser would withhold the reply
        // from the page even after a good preflight.
        EXPECT_EQ(up->get_header_value("Access-Control-Allow-Origin"), origin);
    }

    // The listed value must match as a whole and letter for letter: a longer name that begins with
    // a listed one fails, and so does the upper-case spelling, although Host ignores case.
    // Browsers send the host in lower case.
    for (const char* origin : {"http://evil.example", "http://tool.example.evil.example",
                               "http://TOOL.example", "null"}) {
        auto pre = c.Options("/api/models",
                             {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
        ASSERT_TRUE(pre);
        EXPECT_EQ(pre->status, 200) << origin;  // never refused, but grants nothing
        EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin")) << origin;
        EXPECT_FALSE(pre->has_header("Access-Control-Allow-Methods")) << origin;
        Multipart form = multipart({{"files", png(), "evil.png"}});
        expect_failure(
            answer_of(c.Post("/api/models", {{"Origin", origin}}, form.body, form.content_type)),
            403, "Forbidden", origin);
        // For a plain read the missing header is what counts: without it a browser does not let
        // the other page see the answer.
        auto read = c.Get("/api/settings", {{"Origin", origin}});
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->has_header("Access-Control-Allow-Origin")) << origin;
    }
    Answer list = answer_of(c.Get("/api/models"));
    // One upload from each of the two listed origins; the four refused posts added nothing.
    EXPECT_EQ(list.data()["total"], 2);
}

}  // namespace
}  // namespace reliability
