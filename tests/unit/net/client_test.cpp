// The outbound HTTP client against a loopback server in this process.
#include "net/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using fitloom::net::ClientError;
using fitloom::net::ClientRequest;
using namespace std::chrono_literals;

// A loopback server with the routes these tests need.
class Loopback {
  public:
    // Routes are registered and the port is bound before the thread starts, and the constructor
    // waits until the server reports that it runs. A test can therefore send its first request as
    // soon as the object exists.
    Loopback() {
        auto& s = server_;
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("body of " + std::string(req.matches[1]), "text/x-test");
        });
        // Answers with the method line, one line per header, an empty line and then the body. The
        // first double newline therefore marks where the received body starts, which the size
        // check in the POST test relies on.
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            std::string headers;
            for (const auto& [k, v] : req.headers) headers += k + ": " + v + "\n";
            res.set_content(req.method + "\n" + headers + "\n" + req.body, "text/plain");
        });
        s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + ":" + req.body, "text/plain");
        });
        // Three seconds is longer than the one-second timeout of the test that asks for this
        // route, so the client has to give up before any answer exists.
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(3s);
            res.set_content("late", "text/plain");
        });
        s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](std::size_t, httplib::DataSink& sink) {
                                                 // Each call offers 8192 bytes and counts them before
                                                 // sending. The count belongs to the server and is
                                                 // never set back, so it adds up over all requests to
                                                 // this route.
                                                 std::string piece(8192, 'z');
                                                 endless_sent_ += piece.size();
                                                 // A stop at 64 MiB keeps the route from running
                                                 // forever if a client never hangs up. The tests
                                                 // expect the client to end the transfer long before
                                                 // this.
                                                 if (endless_sent_ > (64u << 20)) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // A failed write, as when the client has closed the
                                                 // connection, returns false and ends the provider.
                                                 return sink.write(piece.data(), piece.size());
                                             });
        });
        s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            std::size_t n = std::stoul(req.matches[1]);
            std::string body(n, '\0');
            // The letters repeat every 26 bytes, so a test can work out the byte at any position:
            // ten bytes are "abcdefghij", and byte 26 is 'a' again.
            for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
            if (req.has_param("chunked")) {
                // The provider runs after this handler has returned, so the body needs an owner
                // that lives on. Copies of the lambda share the one string through the pointer.
                auto data = std::make_shared<std::string>(std::move(body));
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [data, off = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                        // The end is signalled in a call of its own. For 100001 bytes the pieces
                        // are 30000, 30000, 30000 and 10001, and the fifth call finds nothing
                        // left.
                        if (off >= data->size()) {
                            sink.done();
                            return true;
                        }
                        // Uneven pieces, some larger than the client's buffer.
                        std::size_t piece = std::min<std::size_t>(30000, data->size() - off);
                        bool ok = sink.write(data->data() + off, piece);
                        off += piece;
                        return ok;
                    });
            } else {
                res.set_content(body, "application/octet-stream");
            }
        });
        s.Get("/redirect-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd");
        });
        s.Get("/redirect-ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/bytes/10");
        });
        // Each answer points to the next number, /loop/0 to /loop/1 and so on, so the chain has no
        // end of its own and the client must break it off.
        s.Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
        });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // Binding here, not in the thread, means that port_ is set before anyone can call url(),
        // and that the system picks a free port.
        port_ = s.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    }
    // Stopping the server makes listen_after_bind() return, which lets the join finish. Without
    // the join, destroying a thread that is still joinable would terminate the program.
    ~Loopback() {
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::size_t endless_sent() const { return endless_sent_; }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Atomic because the server's threads add to it while the test thread reads it.
    std::atomic<std::size_t> endless_sent_{0};
};

class HttpClientTest : public ::testing::Test {
  protected:
    // One server serves the whole suite, so its state, such as the count of endless bytes, carries
    // over from one test to the next.
    static void SetUpTestSuite() { server_ = std::make_unique<Loopback>(); }
    static void TearDownTestSuite() { server_.reset(); }
    static std::string url(const std::string& path) { return server_->url(path); }
    static std::unique_ptr<Loopback> server_;
};
std::unique_ptr<Loopback> HttpClientTest::server_;

// A request with everything but the named members at their defaults.
struct Req {
    // The tests fill this with designated initialisers, which must follow the order of
    // declaration: method, url, headers, body, timeout, max_body.
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    std::chrono::seconds timeout{30};
    std::size_t max_body = fitloom::limits::kMaxApiAnswerBytes;
};
// The tests call this with a braced list, which becomes a Req. It copies each member into a
// ClientRequest, so a new member of Req has no effect until it is copied here too.
fitloom::net::ClientResponse perform(const Req& r) {
    ClientRequest request;
    request.method = r.method;
    request.url = r.url;
    request.headers = r.headers;
    request.body = r.body;
    request.timeout = r.timeout;
    request.max_body = r.max_body;
    return fitloom::net::perform(request);
}

// Runs the call and returns the kind of the ClientError it throws, with the message in text if
// asked for. Any other exception passes through and fails the test by itself.
ClientError::Kind error_kind(const std::function<void()>& call, std::string* text = nullptr) {
    try {
        call();
    } catch (const ClientError& e) {
        if (text) *text = e.what();
        return e.kind;
    }
    // The value returned after this may equal the kind a test expects, so the recorded failure is
    // what makes a call without an error fail the test.
    ADD_FAILURE() << "no ClientError";
    return ClientError::Kind::transport;
}

TEST(HttpClientUrls, ValidateAcceptsOnlyAbsoluteHttpAddressesWithAHost) {
    for (std::string ok :
         {"http://example.com", "https://example.com/a/b?c=d", "HTTP://EXAMPLE.com:8080/",
          "http://127.0.0.1:1/v1//chat/completions", "https://[::1]/x"}) {
        EXPECT_NO_THROW(fitloom::net::validate_url(ok)) << ok;
    }
    for (std::string bad : std::vector<std::string>{
             "", "/chat/completions", "chat/completions", "file:///etc/passwd",
             "ftp://example.com/x", "gopher://example.com", "http://", "http:///path",
             "http:/example.com", "https:", "javascript:alert(1)", "data:text/plain,x",
             std::string("http://a\0b", 10)}) {
        std::string text;
        EXPECT_EQ(error_kind([&] { fitloom::net::validate_url(bad); }, &text),
                  ClientError::Kind::bad_url)
            << bad;
        EXPECT_FALSE(text.empty());
    }
}

TEST(HttpClientUrls, RedactDropsQueryFragmentAndCredentials) {
    struct Case {
        std::string in, out;
    };
    // An @ counts as the end of credentials only in the host part, so the one in "/p@q" stays.
    // Text without scheme or host comes back unchanged, and so does an empty string.
    for (const auto& c : std::vector<Case>{
             {"https://h/p?key=secret", "https://h/p"},
             {"https://h/p#frag", "https://h/p"},
             {"https://user:pw@h:1/p?x", "https://h:1/p"},
             {"https://h/p@q", "https://h/p@q"},
             {"http://u@h", "http://h"},
             {"/chat/completions", "/chat/completions"},
             {"", ""},
         }) {
        EXPECT_EQ(fitloom::net::redact_url(c.in), c.out) << c.in;
    }
}

TEST_F(HttpClientTest, EveryStatusComesBackWithItsBody) {
    for (int status : {200, 201, 302, 400, 401, 404, 500, 503, 599}) {
        if (status == 302) continue;  // followed; see the redirect test
        // Statuses such as 404 and 503 are ordinary answers here: a ClientError thrown for one of
        // them would fail the test.
        auto res = perform({.method = "GET", .url = url("/status/" + std::to_string(status))});
        EXPECT_EQ(res.status, status);
        EXPECT_EQ(res.body, "body of " + std::to_string(status));
        EXPECT_EQ(res.content_type, "text/x-test");
    }
}

TEST_F(HttpClientTest, PostSendsTheBodyAndHeadersWithoutExpectContinue) {
    // Two MiB, large enough that an HTTP client may want to announce the body with an Expect
    // header and wait for a go-ahead before sending it.
    std::string big(2 << 20, 'b');
    auto res =
        perform({.method = "POST",
                 .url = url("/echo"),
                 .headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                 .body = big});
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body.substr(0, 5), "POST\n");
    EXPECT_NE(res.body.find("Authorization: Bearer k\n"), std::string::npos);
    EXPECT_NE(res.body.find("Content-Type: application/json\n"), std::string::npos);
    EXPECT_EQ(res.body.find("Expect:"), std::string::npos);
    // Everything after the empty line is the echoed body; the 2 skips the two newlines that were
    // found. The body holds nothing but 'b', so the count shows that all 2097152 bytes arrived.
    EXPECT_EQ(res.body.size() - res.body.find("\n\n") - 2, big.size());

    auto put = perform({.method = "PUT", .url = url("/echo"), .body = "x"});
    EXPECT_EQ(put.body, "PUT:x");
}

TEST_F(HttpClientTest, AHeaderWithALineBreakIsRefusedWithoutShowingIt) {
    std::string text;
    // Sent as it stands, the line break would end the Authorization header and begin a second one.
    // The call must fail, and its message must show neither part of the value.
    auto kind = error_kind(
        [&] {
            perform({.method = "POST",
                     .url = url("/echo"),
                     .headers = {{"Authorization", "Bearer k\r\nX-Evil: 1"}}});
        },
        &text);
    EXPECT_EQ(kind, ClientError::Kind::transport);
    EXPECT_EQ(text.find("Evil"), std::string::npos);
    EXPECT_EQ(text.find("Bearer"), std::string::npos);
}

TEST_F(HttpClientTest, TimeOutEndsTheRequest) {
    auto start = std::chrono::steady_clock::now();
    std::string text;
    auto kind =
        error_kind([&] { perform({.url = url("/slow?token=hidden"), .timeout = 1s}); }, &text);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(kind, ClientError::Kind::transport);
    // The bound lies between the timeout of 1 s and the 3 s the route sleeps, so it leaves room
    // for a slow machine and still proves that the client did not wait for the answer.
    EXPECT_LT(elapsed, 2500ms);
    EXPECT_NE(text.find("GET " + url("/slow")), std::string::npos) << text;
    EXPECT_NE(text.find("Timeout"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

TEST_F(HttpClientTest, BodyLimitIsEnforcedWhileTheBodyArrives) {
    // An endless chunked answer: only a limit applied while reading ends it.
    std::string text;
    EXPECT_EQ(
        error_kind([&] { perform({.url = url("/endless"), .timeout = 20s, .max_body = 65536}); },
                   &text),
        ClientError::Kind::too_large);
    // The client's limit equals eight pieces of 8192 bytes, but the server may write ahead into
    // socket buffers, hence the generous bound. It is half of the route's own stop, so an answer
    // read to its end could not pass.
    EXPECT_LT(server_->endless_sent(), 32u << 20);
    EXPECT_NE(text.find("65536"), std::string::npos);

    // Announced by Content-Length, and exactly at the limit.
    EXPECT_EQ(error_kind([&] { perform({.url = url("/bytes/100001"), .max_body = 100000}); }),
              ClientError::Kind::too_large);
    // A chunked answer announces no length, so the one byte too many shows up only while the last
    // piece is being read.
    EXPECT_EQ(
        error_kind([&] { perform({.url = url("/bytes/100001?chunked=1"), .max_body = 100000}); }),
        ClientError::Kind::too_large);
    // The limit is inclusive: a body of exactly max_body bytes is accepted whole.
    auto res = perform({.url = url("/bytes/100000?chunked=1"), .max_body = 100000});
    EXPECT_EQ(res.body.size(), 100000u);
}

TEST_F(HttpClientTest, OtherSchemesAreRefusedAlsoThroughRedirects) {
    for (std::string bad : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
        EXPECT_EQ(error_kind([&] { perform({.url = bad}); }), ClientError::Kind::bad_url);
        // Both entry points must refuse the address itself, so the two callbacks have nothing to
        // check.
        EXPECT_EQ(error_kind([&] {
                      fitloom::net::stream_get(
                          bad, 5s, [](long) {}, [](std::string_view) {});
                  }),
                  ClientError::Kind::bad_url);
    }
    std::string text;
    // The address passed in is valid and the refusal comes later, at the redirect, so the kind is
    // transport and not bad_url.
    EXPECT_EQ(error_kind([&] { perform({.url = url("/redirect-file")}); }, &text),
              ClientError::Kind::transport);
    // "root:" would be a sign that the contents of the redirect's target had found their way into
    // the message.
    EXPECT_EQ(text.find("root:"), std::string::npos);
    bool chunk_seen = false;
    EXPECT_EQ(error_kind([&] {
                  fitloom::net::stream_get(
                      url("/redirect-file"), 5s, [](long) {},
                      [&](std::string_view) { chunk_seen = true; });
              }),
              ClientError::Kind::transport);
    EXPECT_FALSE(chunk_seen);
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToFive) {
    auto res = perform({.url = url("/redirect-ok")});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "abcdefghij");
    std::string text;
    EXPECT_EQ(error_kind([&] { perform({.url = url("/loop/0")}); }, &text),
              ClientError::Kind::transport);
    // Other failures are of kind transport as well; the word in the message shows that the
    // redirects ended this one.
    EXPECT_NE(text.find("redirect"), std::string::npos) << text;
}

TEST_F(HttpClientTest, StreamDeliversSmallChunksAfterTheStatus) {
    for (std::string path : {"/bytes/200000", "/bytes/200000?chunked=1"}) {
        std::vector<std::string> events;
        std::string body;
        std::size_t largest = 0;
        fitloom::net::stream_get(
            url(path), 10s,
            [&](long status) { events.push_back("status " + std::to_string(status)); },
            [&](std::string_view chunk) {
                // Chunks in a row are noted once, so the expected list has two entries however
                // many arrive. A second status call, or one after the first data, would add an
                // entry and fail the comparison.
                if (events.back() != "chunk") events.push_back("chunk");
                largest = std::max(largest, chunk.size());
                body.append(chunk);
            });
        ASSERT_EQ(events, (std::vector<std::string>{"status 200", "chunk"})) << path;
        // The chunked route writes pieces of up to 30000 bytes, so the client has to hand them on
        // in smaller parts, at least 25 for 200000 bytes.
        EXPECT_LE(largest, 8192u);
        ASSERT_EQ(body.size(), 200000u);
        EXPECT_EQ(body.substr(0, 3), "abc");
        // 199999 % 26 is 7, so the last byte must be 'h'. A lost or repeated piece would shift the
        // letters.
        EXPECT_EQ(body[199999], 'a' + 199999 % 26);
    }
}

TEST_F(HttpClientTest, StreamReportsTheFinalStatusAndStopsWhenTheCallerRefusesIt) {
    // A type known only to this test, so catching it proves that the callback's own exception came
    // back and was not replaced by a ClientError.
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // A caller that creates its file only after a good status never creates it here.
    bool file_created = false;
    long seen = 0;
    EXPECT_THROW(fitloom::net::stream_get(
                     url("/status/404"), 5s,
                     [&](long status) {
                         seen = status;
                         if (status >= 400) throw Refused("status " + std::to_string(status));
                         file_created = true;
                     },
                     [&](std::string_view) { ADD_FAILURE() << "chunk after a refused status"; }),
                 Refused);
    EXPECT_EQ(seen, 404);
    EXPECT_FALSE(file_created);

    // After a redirect the status is the final one; an empty body still reports it.
    std::vector<long> statuses;
    fitloom::net::stream_get(
        url("/redirect-ok"), 5s, [&](long s) { statuses.push_back(s); }, [](std::string_view) {});
    fitloom::net::stream_get(
        url("/empty"), 5s, [&](long s) { statuses.push_back(s); },
        [](std::string_view) { ADD_FAILURE(); });
    // Both calls append to the same list, so a 302 reported on the way to /bytes/10 would appear
    // as an extra entry.
    EXPECT_EQ(statuses, (std::vector<long>{200, 204}));

    // An exception from the chunk callback ends the transfer and comes back as it is.
    int chunks = 0;
    EXPECT_THROW(fitloom::net::stream_get(
                     url("/endless"), 20s, [](long) {},
                     [&](std::string_view) {
                         if (++chunks == 3) throw Refused("enough");
                     }),
                 Refused);
    // The third chunk throws, so a count above three would mean that the callback was called again
    // after its exception.
    EXPECT_EQ(chunks, 3);
}

TEST_F(HttpClientTest, ErrorTextsNameMethodAndAddressButNoQueryOrHeader) {
    int closed = testing_support::free_port();
    std::string address = "http://127.0.0.1:" + std::to_string(closed) + "/api/x";
    std::string text;
    EXPECT_EQ(error_kind(
                  [&] {
                      perform({.method = "POST",
                               .url = address + "?api_key=topsecret#frag",
                               .headers = {{"Authorization", "Bearer sekrit-value"}},
                               .body = "{}"});
                  },
                  &text),
              ClientError::Kind::transport);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The address must be followed directly by " failed: ", which leaves no room for the query.
    EXPECT_EQ(text.rfind("POST " + address + " failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("Couldn't connect"), std::string::npos) << text;
    // The name of the query parameter must be absent as well as its value, along with the fragment
    // and the header.
    for (const char* secret : {"topsecret", "api_key", "frag", "sekrit"})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;

    EXPECT_EQ(error_kind(
                  [&] {
                      fitloom::net::stream_get(
                          address + "?sig=hidden", 5s, [](long) {}, [](std::string_view) {});
                  },
                  &text),
              ClientError::Kind::transport);
    EXPECT_EQ(text.rfind("GET " + address + " failed: ", 0), 0u) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

}  // namespace
