// The HTTP frame as clients meet it: routing outcomes, envelopes, stored
// pictures, the interface's files, the body limit, cross-origin rules, the
// checks that keep other sites out, and a thread for every connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing_support;

json body_of(const httplib::Result& r) {
    return json::parse(r->body);
}

void expect_envelope(const httplib::Result& r, int status, const std::string& message) {
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    json b = body_of(r);
    EXPECT_EQ(b["success"], false);
    EXPECT_EQ(b["message"], message);
    EXPECT_TRUE(b["data"].is_null());
    EXPECT_FALSE(b.contains("code"));
}

// `request` sent whole in one write on a new connection, and everything the
// server writes until it closes (or 10 s pass).
std::string raw_exchange(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

// A program copy with a small interface of its own, so the tests do not
// depend on the real interface being built.
class FrameTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        base_ = new TempDir();
        fs::path binary = make_program_copy(base_->path(), true, true);
        fs::path dist = base_->path() / "frontend" / "dist";
        write_file(dist / "index.html", "<!doctype html><title>studio</title>");
        write_file(dist / "assets" / "app.js", "console.log(1)");
        fs::create_directories(dist / "folder");
        write_file(base_->path() / "frontend" / "secret.txt", "outside the interface");
        ServerOptions options;
        options.binary = binary;
        server_ = new ServerProcess(options);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete base_;
    }
    static httplib::Client client() { return server_->client(); }

    static TempDir* base_;
    static ServerProcess* server_;
};
TempDir* FrameTest::base_ = nullptr;
ServerProcess* FrameTest::server_ = nullptr;

// No other site may frame the interface, and only its own scripts run in it.
TEST_F(FrameTest, InterfacePagesRefuseFramingAndForeignScripts) {
    auto c = client();
    for (const char* path : {"/", "/gallery/42", "/assets/app.js"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << path;
        std::string csp = r->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path << ": " << csp;
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path << ": " << csp;
    }
}

TEST_F(FrameTest, GetPathsNoResourceClaimsGetTheIndexPageOutsideTheApi) {
    auto c = client();
    for (const char* path : {"/", "/gallery/42", "/studio?model=3", "/apiary", "/uploadsx"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_NE(r->body.find("<title>studio</title>"), std::string::npos) << path;
    }
    auto js = c.Get("/assets/app.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->body, "console.log(1)");
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    expect_envelope(c.Get("/folder"), 404, "Not found");
    // Under /api/ and /uploads/ a path that no route claims is refused, never
    // answered with the page.
    for (const char* path : {"/api", "/api/", "/api/nothing-here", "/api/generate",
                             "/api/models/abc", "/api/models/-1", "/uploads", "/uploads/x.jpg"})
        expect_envelope(c.Get(path), 404, "Not found");
    expect_envelope(c.Get("/..%2fsecret.txt"), 404, "Not found");
}

TEST_F(FrameTest, OtherMethodsOnUnclaimedPathsAre405) {
    auto c = client();
    expect_envelope(c.Post("/api/nothing", "", "text/plain"), 405, "Method not allowed");
    expect_envelope(c.Delete("/"), 405, "Method not allowed");
    expect_envelope(c.Put("/api/generate", "{}", "application/json"), 405, "Method not allowed");
    expect_envelope(c.Post("/api/settings", "{}", "application/json"), 405, "Method not allowed");
}

TEST_F(FrameTest, HeadAndOptionsAreAcceptedEverywhere) {
    auto c = client();
    auto head = c.Head("/api/settings");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    auto options = c.Options("/api/settings");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    std::string allow = options->get_header_value("Allow");
    for (const char* m : {"GET", "PUT", "HEAD", "OPTIONS"})
        EXPECT_NE(allow.find(m), std::string::npos) << allow;
    auto any = c.Options("/no/such/path");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->status, 200);
}

TEST_F(FrameTest, StoredPicturesAreServedAndConfined) {
    auto uploads = server_->uploads_dir();
    write_file(uploads / "models" / "a.jpg",
               std::string("\xff\xd8\xff", 3) + std::string(200000, 'p'));
    write_file(server_->home() / "private.txt", "never served");
    fs::create_symlink(server_->home() / "private.txt", uploads / "models" / "link.jpg");

    auto c = client();
    auto r = c.Get("/uploads/models/a.jpg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(r->body.size(), 200003u);

    for (const char* path :
         {"/uploads/models/nothing.jpg", "/uploads/models", "/uploads/",
          "/uploads/..%2f..%2fprivate.txt", "/uploads/models/..%2f..%2f..%2fprivate.txt",
          "/uploads/models/link.jpg", "/uploads/models/a.jpg%00.png",
          "/uploads/models%5c..%5c..%5cprivate.txt"}) {
        auto miss = c.Get(path);
        ASSERT_TRUE(miss) << path;
        EXPECT_EQ(miss->status, 404) << path;
        EXPECT_EQ(miss->body.find("never served"), std::string::npos) << path;
    }
}

// Range is ignored: every answer is whole and keeps its status, so that no
// cache takes part of a picture (sent as immutable) for all of it.
TEST_F(FrameTest, RangesAreIgnored) {
    write_file(server_->uploads_dir() / "models" / "ranged.jpg",
               std::string("\xff\xd8\xff", 3) + std::string(200000, 'r'));
    auto c = client();
    for (const char* path : {"/uploads/models/ranged.jpg", "/api/settings"}) {
        auto whole = c.Get(path);
        ASSERT_TRUE(whole) << path;
        ASSERT_EQ(whole->status, 200) << path;
        EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "none") << path;
        for (const char* range : {"bytes=100-199", "bytes=0-0", "bytes=-5", "bytes=999999-",
                                  "bytes=0-99999999", "bytes=0-10,20-30"}) {
            auto r = c.Get(path, {{"Range", range}});
            ASSERT_TRUE(r) << path << " " << range;
            EXPECT_EQ(r->status, 200) << path << " " << range;
            EXPECT_EQ(r->body, whole->body) << path << " " << range;
            EXPECT_FALSE(r->has_header("Content-Range")) << path << " " << range;
            EXPECT_EQ(r->get_header_value("Content-Type"), whole->get_header_value("Content-Type"))
                << path << " " << range;
            EXPECT_EQ(r->get_header_value("ETag"), whole->get_header_value("ETag"))
                << path << " " << range;
        }
        // A Range the transport cannot read is refused before routing, as
        // the client's fault, with no ERROR line; that answer is whole too.
        std::string log_before = server_->log_text();
        for (const char* range : {"bytes=abc", "bytes=0-1,5-2"}) {
            auto r = c.Get(path, {{"Range", range}});
            ASSERT_TRUE(r) << path << " " << range;
            EXPECT_FALSE(r->has_header("Content-Range")) << path << " " << range;
            expect_envelope(r, 416, "Range not satisfiable");
        }
        EXPECT_EQ(server_->log_text().find("[ERROR]", log_before.size()), std::string::npos);
    }
    auto head = c.Head("/uploads/models/ranged.jpg");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get_header_value("Accept-Ranges"), "none");
}

TEST_F(FrameTest, BodyLimitIsExactAndOverflowIsThe413Envelope) {
    auto c = client();
    const std::size_t limit = 20971520;
    std::string exact = "{" + std::string(limit - 2, ' ') + "}";
    auto ok = c.Put("/api/settings", exact, "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 400);  // read and found empty
    EXPECT_EQ(body_of(ok)["message"], "No valid keys provided");

    std::string before = server_->log_text();
    std::string over = exact + " ";
    expect_envelope(c.Put("/api/settings", over, "application/json"), 413,
                    "Request body too large");
    // An upload is read by the frame itself, and refused alike.
    const std::string boundary = "----over-the-limit";
    const std::string upload = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"files\"; "
                               "filename=\"big.png\"\r\n\r\n" +
                               std::string(limit, 'p') + "\r\n--" + boundary + "--\r\n";
    expect_envelope(c.Post("/api/models", upload, "multipart/form-data; boundary=" + boundary), 413,
                    "Request body too large");
    // A client's error is no failure of the server.
    std::string after = server_->log_text().substr(before.size());
    EXPECT_EQ(after.find("[ERROR]"), std::string::npos) << after;
    EXPECT_EQ(body_of(c.Get("/api/settings"))["success"], true);
}

TEST_F(FrameTest, ChunkedBodiesAreRefused) {
    // Sent whole in one write: a client that sends its body after the head
    // may find the connection already closed by the refusal.
    std::string answer = raw_exchange(
        server_->port(),
        "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 411", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    const auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << answer;
    auto body = nlohmann::json::parse(answer.substr(body_at + 4), nullptr, false);
    EXPECT_EQ(body,
              nlohmann::json::parse(R"({"success":false,"message":"Length required: )"
                                    R"(chunked request bodies are not accepted","data":null})"))
        << answer;
}

// A request whose Content-Length headers do not name one length has no end
// that can be told: it is refused and its connection closed, so no part of
// it is read as a request of its own.
TEST_F(FrameTest, RequestsOfUnclearLengthEndTheirConnection) {
    const std::string head =
        "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const std::string smuggled = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const char* lengths :
         {"Content-Length: 2\r\nContent-Length: 40", "Content-Length: 40\r\nContent-Length: 2",
          "Content-Length: 2, 40", "Content-Length: 2x", "Content-Length: +2"}) {
        std::string answer =
            raw_exchange(server_->port(), head + lengths + "\r\n\r\n{}" + smuggled);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << lengths << ": " << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find(R"("message":"Bad request: invalid Content-Length")"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << lengths << ": " << answer;
    }
    // The same length written twice is one length.
    for (const char* lengths :
         {"Content-Length: 2\r\nContent-Length: 2", "Content-Length: 2, 02"}) {
        std::string answer = raw_exchange(
            server_->port(), head + lengths + "\r\nConnection: close\r\n\r\n{}" + smuggled);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << lengths << ": " << answer;
        EXPECT_NE(answer.find("No valid keys provided"), std::string::npos) << answer;
    }
}

// A refused value that a client sent is logged on one line, and only its
// start: a newline in it cannot forge a log line of its own, nor a long one
// fill the log until its earlier lines are rotated away.
TEST_F(FrameTest, RefusedValuesAreLoggedOnOneShortLine) {
    const std::string x64(64, 'x');
    struct Case {
        std::string method, path, body;
        std::string logged;  // after "Unhandled exception: "
    } cases[] = {
        {"GET",
         "/api/models?page=1%0A%5B2026-12-20%2008%3A40%3A00%5D%20%5BERROR%5D%20%5Bmain%5D%20"
         "forged%20line",
         "",
         R"(invalid literal for int() with base 10: '1\n[2026-12-20 08:40:00] [ERROR] [main] )"
         R"(forged line')"},
        {"GET", "/api/models?page=%0D%1B%5B2J%7F", "",
         R"(invalid literal for int() with base 10: '\r\x1b[2J\x7f')"},
        {"GET", "/api/clothing?page_size=" + std::string(7000, 'x'), "",
         "invalid literal for int() with base 10: '" + x64 + "…'"},
        {"GET", "/api/models?page=" + std::string(7000, '9'), "",
         "whole number out of range: '" + std::string(64, '9') + "…'"},
        {"POST", "/api/models", R"({"prompt":"p","count":"1\n[2026-12-20] forged"})",
         R"(count is not a whole number: '1\n[2026-12-20] forged')"},
        {"POST", "/api/clothing", R"({"prompt":"p","count":")" + std::string(7000, 'x') + "\"}",
         "count is not a whole number: '" + x64 + "…'"},
    };
    auto c = client();
    c.set_url_encode(false);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.method + " " + k.path.substr(0, 80));
        const std::string before = server_->log_text();
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        req.body = k.body;
        if (!k.body.empty()) req.set_header("Content-Type", "application/json");
        expect_envelope(c.send(req), 500, "Internal server error");
        const std::string after = server_->log_text().substr(before.size());
        EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
        EXPECT_NE(after.find("] [ERROR] [main] Unhandled exception: " + k.logged + "\n"),
                  std::string::npos)
            << after;
        EXPECT_LT(after.size(), 300u) << after;
    }
}

TEST_F(FrameTest, OtherSitesAreKeptOut) {
    auto c = client();
    // A page of another name that resolves to 127.0.0.1 (DNS rebinding).
    expect_envelope(
        c.Get("/api/settings", {{"Host", "evil.example:" + std::to_string(server_->port())}}), 403,
        "Forbidden");
    // A cross-site form post.
    expect_envelope(
        c.Put("/api/settings", {{"Origin", "http://evil.example"}}, "{}", "application/json"), 403,
        "Forbidden");
    // Our own origin and tools that send no Origin keep working.
    std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
    auto same = c.Put("/api/settings", {{"Origin", own}}, R"({"locale":"en"})", "application/json");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200);
    auto plain = c.Get("/api/settings", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));
    auto localhost =
        c.Get("/api/settings", {{"Host", "localhost:" + std::to_string(server_->port())}});
    ASSERT_TRUE(localhost);
    EXPECT_EQ(localhost->status, 200);
}

TEST_F(FrameTest, NonAsciiTextRoundTrips) {
    auto c = client();
    auto put = c.Put("/api/settings", R"({"locale":"zh-CN 简体中文 é"})", "application/json");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200);
    auto get = c.Get("/api/settings");
    ASSERT_TRUE(get);
    EXPECT_EQ(body_of(get)["data"]["locale"], "zh-CN 简体中文 é");
}

// 64 connections whose requests are stuck (their bodies never arrive) must not
// delay a 65th, fast request.
TEST_F(FrameTest, StuckRequestsNeverDelayAFastOne) {
    std::vector<int> stuck;
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string head =
            "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nContent-Length: 100\r\n\r\n{";
        ASSERT_GT(write(fd, head.data(), head.size()), 0);
        stuck.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto c = client();
    auto start = std::chrono::steady_clock::now();
    auto r = c.Get("/api/settings");
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Waiting behind them would take until their 30 s arrival deadline; the
    // bound leaves room for a busy machine that stalls for a moment.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 3000);
    for (int fd : stuck) close(fd);
}

// `curl -X POST` sends no Content-Length: such a request simply has no body.
TEST_F(FrameTest, WritesWithoutALengthHaveNoBody) {
    std::string answer =
        raw_exchange(server_->port(),
                     "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("No valid keys provided"), std::string::npos) << answer;
}

TEST(FrameWithoutInterface, AnswersTheRunningNote) {
    TempDir base;
    ServerOptions options;
    options.binary = make_program_copy(base.path(), true, false);
    ServerProcess server(options);
    auto c = server.client();
    auto r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"message": "Fitloom API is running"})"));
    expect_envelope(c.Get("/api/nothing-here"), 404, "Not found");
}

TEST(CrossOrigin, PolicyFromTheEnvironment) {
    struct Case {
        std::optional<std::string> setting;
        std::string origin;
        std::string expected;  // Access-Control-Allow-Origin, "" for none
    } cases[] = {
        {std::nullopt, "http://a.example", ""},
        {"*", "http://a.example", "*"},
        {"http://a.example, http://b.example", "http://a.example", "http://a.example"},
        {"http://a.example, http://b.example", "http://b.example", ""},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        options.env["CORS_ORIGINS"] = c.setting;
        ServerProcess server(options);
        auto cl = server.client();
        auto r = cl.Get("/api/settings", {{"Origin", c.origin}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.expected)
            << c.setting.value_or("(unset)") << " " << c.origin;
        auto preflight = cl.Options(
            "/api/settings", {{"Origin", c.origin}, {"Access-Control-Request-Method", "PUT"}});
        ASSERT_TRUE(preflight);
        EXPECT_EQ(preflight->status, 200);
        EXPECT_EQ(preflight->has_header("Access-Control-Allow-Methods"), !c.expected.empty());
        // An allowed origin may also write.
        auto put = cl.Put("/api/settings", {{"Origin", c.origin}}, R"({"locale":"en"})",
                          "application/json");
        ASSERT_TRUE(put);
        EXPECT_EQ(put->status, c.expected.empty() ? 403 : 200);
    }
}

}  // namespace
