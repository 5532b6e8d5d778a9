// Hostile input never brings the studio down or damages a record: broken
// HTTP and multipart bodies, JSON nested 100000 levels deep, invalid UTF-8,
// extreme page numbers and counts, escaping path segments under /uploads/
// and in picture addresses, hostile file names. Every request gets its answer
// (or a clear 4xx/500 envelope), the server keeps serving and the database
// stays sound. Run under scripts/with-keyring.sh.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>

#include "reliability_support.h"
#include "vips_testing.h"

namespace reliability {
namespace {

// The text is built flat, without recursion, so the test itself can't run out of stack:
// deep_array(3) gives "[[[]]]", and a depth of 100000 gives 200000 bytes.
std::string deep_array(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}
// Nests through member values instead of array items, with 1 as the innermost value so that the
// text is valid JSON: deep_object(2) gives {"a":{"a":1}}.
std::string deep_object(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    out += std::string(depth, '}');
    return out;
}

// Sends raw bytes on a fresh connection and gives what comes back before the
// server closes it (or nothing arrives for two seconds).
std::string raw_exchange(int port, const std::string& bytes, bool half_close = true) {
    // The request goes out over a bare socket because an HTTP client library would refuse or
    // repair most of these bytes before sending them.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        // This text is neither empty nor the start of an HTTP answer, so a caller that accepts an
        // empty reply as a dropped connection still fails when the server isn't listening at all.
        return "<no connection>";
    }
    // The limit holds for each recv, not for the whole exchange. A server that keeps the
    // connection open and silent makes recv return -1 after two seconds, which ends the reading
    // loop just as a close does, so the caller can't tell the two apart.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The server may close the connection while a long request is still on its way.
        // MSG_NOSIGNAL turns the SIGPIPE that would end the test process into an error return; the
        // loop then stops sending and goes on to read whatever answer there is.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Closing only the sending side tells the server that no more bytes will come, so a request
    // cut short ends in end-of-file instead of a wait for the rest. The answer can still be read.
    if (half_close) shutdown(fd, SHUT_WR);
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// One server process and one set of fake services serve the whole suite. Records made by one test
// are not removed here before the next, so tests compare totals taken before and after instead of
// expecting fixed numbers.
class BadInput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The fakes come first because the server's options are made from them; TearDownTestSuite
        // deletes in the reverse order, so the server never outlives the services it was pointed
        // at.
        fakes_ = new FakeServices();
        server_ = new ServerProcess(studio_options(*fakes_));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete fakes_;
    }
    void SetUp() override {
        FakesControl(*fakes_).reset();
        configure(*server_, *fakes_);
    }
    void TearDown() override {
        // This runs after every test, also one that a failed ASSERT ended early, so damage is
        // reported with the test that caused it. The database file is opened while the server is
        // still running.
        expect_serving(*server_, "the hostile input");
        DatabaseFile db(server_->data_dir() / "fitloom.db");
        EXPECT_EQ(db.integrity(), "ok");
    }

    static httplib::Client client() {
        auto c = server_->client();
        // With encoding off, the path goes out exactly as the test wrote it. Otherwise the client
        // could escape percent signs, backslashes and raw bytes, and the server would see a
        // different address from the one under test. Each call makes a new client, so a connection
        // broken by one request can't disturb the next.
        c.set_url_encode(false);
        return c;
    }
    static Answer get(const std::string& path) { return answer_of(client().Get(path)); }
    static Answer send(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& type) {
        // A hand-built request lets one helper serve POST, PUT and PATCH alike. An empty type
        // leaves the Content-Type header out altogether.
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.body = body;
        if (!type.empty()) req.set_header("Content-Type", type);
        return answer_of(client().send(req));
    }
    static long long total(const std::string& list_path) {
        // One record per page keeps the answer small, while "total" still counts the whole list. A
        // failed request gives -1, which can't be mistaken for a real count.
        Answer a = get(list_path + "?page_size=1");
        return a.status == 200 ? a.data()["total"].get<long long>() : -1;
    }
    static json upload(const std::string& prefix, const std::string& field,
                       const std::string& filename = "pic.png") {
        Multipart m = multipart({{field, png(), filename}});
        Answer a = answer_of(client().Post(prefix, m.body, m.content_type));
        // A function that returns a value can't use the ASSERT macros, so a refused upload is
        // recorded here as a failure and the caller gets a null value.
        EXPECT_EQ(a.status, 201) << a;
        return a.status == 201 ? a.data() : json();
    }
    // Every file under the data directory, relative to it, but for the
    // stored pictures, the database, the log and the test's own output.
    static std::set<std::string> files_outside_uploads() {
        std::set<std::string> out;
        const fs::path root = server_->home();
        // The walk covers directories as well as files, and the set holds only their paths.
        // Comparing two sets therefore shows entries that appeared or vanished, not files whose
        // content changed.
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            std::string rel = fs::relative(it->path(), root).string();
            // rfind with position 0 tests for a prefix, so the first case leaves out the uploads
            // folder and everything beneath it, and the last also covers names that go on after
            // fitloom.log.
            if (rel.rfind(".fitloom/uploads", 0) == 0 || rel.rfind(".test-output", 0) == 0 ||
                rel.rfind(".fitloom/fitloom.log", 0) == 0)
                continue;
            out.insert(rel);
        }
        return out;
    }

    static FakeServices* fakes_;
    static ServerProcess* server_;
};
FakeServices* BadInput::fakes_ = nullptr;
ServerProcess* BadInput::server_ = nullptr;

// Each request goes out on its own connection. A dropped connection and an HTTP answer of whatever
// status both pass; what must not happen is that a setting changes or that the server stops
// serving.
TEST_F(BadInput, MalformedHttpRequestsAreRefusedOrDropped) {
    const std::string before = get("/api/settings").raw;
    // The head ends without the blank line that closes HTTP headers, so each case can add its own
    // length or extra headers first. Several bodies then try to set the locale to "xx", a change
    // that would show if the server acted on the broken request.
    const std::string head =
        "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    // The two cases with a NUL byte pass their length (8 and 48) because a string made from a
    // plain literal ends at the first NUL: the second would shrink to "GET /api/set".
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"bad length", head + "Content-Length: abc\r\n\r\n{\"locale\":\"xx\"}"},
        {"negative length", head + "Content-Length: -1\r\n\r\n{\"locale\":\"xx\"}"},
        {"huge length", head + "Content-Length: 99999999999999999999999\r\n\r\n{}"},
        {"length over the limit", head + "Content-Length: 30000000\r\n\r\n{\"locale\":\"xx\"}"},
        {"body shorter than its length", head + "Content-Length: 5000\r\n\r\n{\"locale\":\"xx\"}"},
        {"bad chunks",
         head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{\"locale\":\"xx\"}\r\n0\r\n\r\n"},
        {"header line of 100 KB", head + "X-Long: " + std::string(100000, 'a') + "\r\n\r\n"},
        {"ten thousand headers",
         [&] {
             // The header names run from X-H0 to X-H9999, all different, so they can't be folded
             // into one entry. The request is otherwise well formed, with a two-byte body that
             // matches its length.
             std::string r = head;
             for (int i = 0; i < 10000; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
             return r + "Content-Length: 2\r\n\r\n{}";
         }()},
        {"binary request line", std::string("\x00\x01\x02\xff\r\n\r\n", 8)},
        {"NUL in the path",
         std::string("GET /api/set\0tings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 48)},
        {"path of 100 KB",
         "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"no version", "GET /api/settings\r\n\r\n"},
        {"unknown method", "BREW /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"headers cut off", "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty"},
        {"invalid UTF-8 in a header", head + "X-Name: \xff\xfe\r\nContent-Length: 2\r\n\r\n{}"},
    };
    for (const auto& [what, bytes] : requests) {
        std::string reply = raw_exchange(server_->port(), bytes);
        // Either the connection is closed, or the answer is an HTTP answer;
        // one that the frame wrote carries the envelope.
        if (!reply.empty()) {
            // Only the start of the status line is checked, since the right status differs from
            // case to case. The text "Settings saved" would mean that the request was carried out.
            EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << what << ": " << reply.substr(0, 200);
            EXPECT_EQ(reply.find("Settings saved"), std::string::npos) << what;
        }
        // Checking after each request names the one that did the harm; the check in TearDown could
        // only tell that some request of the test did.
        expect_serving(*server_, what);
    }
    // None of them changed a setting.
    EXPECT_EQ(get("/api/settings").raw, before);
}

// Every body goes to four routes that accept forms. Some may be read leniently and create a
// record, so the test counts the answers that report a creation and expects the totals to grow by
// exactly that number.
TEST_F(BadInput, MalformedMultipartBodies) {
    const std::string b = "XyZ-boundary";
    // This stops after one header line, without the blank line that ends the part's headers. Users
    // add "\r\n" to begin the content, or another header first, as the case of the false picture
    // does with its Content-Type.
    const std::string disposition =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\n";
    std::string many_fields;
    for (int i = 0; i < 5000; ++i)
        many_fields += "--" + b + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx\r\n";
    many_fields += "--" + b + "--\r\n";
    std::string noise(1 << 20, '\0');
    // A fixed formula makes a failure repeatable. The bytes begin 0, 138, 25 and run through all
    // values from 0 to 250, NUL, CR and LF among them. Two neighbours are never equal, so the "--"
    // that opens a boundary never occurs.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) % 251);
    // Each entry is a name for the failure text, then the Content-Type header, then the body. The
    // header comes first here, while send takes the body first, which is why the call below passes
    // second before first.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> bodies = {
        {"no boundary", {"multipart/form-data", "--x\r\n\r\n"}},
        {"empty boundary", {"multipart/form-data; boundary=", "--\r\n\r\n--\r\n"}},
        {"empty body", {"multipart/form-data; boundary=" + b, ""}},
        {"only the opening", {"multipart/form-data; boundary=" + b, "--" + b + "\r\n"}},
        {"cut in the part headers",
         {"multipart/form-data; boundary=" + b, "--" + b + "\r\nContent-Disposition: form-da"}},
        {"cut in the file",
         {"multipart/form-data; boundary=" + b, disposition + "\r\n" + png().substr(0, 40)}},
        {"no closing boundary",
         {"multipart/form-data; boundary=" + b, disposition + "\r\n" + png() + "\r\n"}},
        {"part without a disposition",
         {"multipart/form-data; boundary=" + b,
          "--" + b + "\r\nContent-Type: image/png\r\n\r\n" + png() + "\r\n--" + b + "--\r\n"}},
        {"disposition without a name",
         {"multipart/form-data; boundary=" + b,
          "--" + b + "\r\nContent-Disposition: form-data; filename=\"a.png\"\r\n\r\n" + png() +
              "\r\n--" + b + "--\r\n"}},
        {"header line of 100 KB",
         {"multipart/form-data; boundary=" + b,
          "--" + b + "\r\nX-Long: " + std::string(100000, 'h') + "\r\n\r\nx\r\n--" + b + "--\r\n"}},
        {"boundary of 500 bytes",
         {"multipart/form-data; boundary=" + std::string(500, 'q'),
          "--" + std::string(500, 'q') +
              "\r\nContent-Disposition: form-data; name=\"files\"; "
              "filename=\"a.png\"\r\n\r\n" +
              png() + "\r\n--" + std::string(500, 'q') + "--\r\n"}},
        {"binary noise", {"multipart/form-data; boundary=" + b, noise}},
        {"five thousand fields", {"multipart/form-data; boundary=" + b, many_fields}},
        {"a picture that is not one",
         {"multipart/form-data; boundary=" + b, disposition + "Content-Type: image/png\r\n\r\n" +
                                                    std::string(3000, 'z') + "\r\n--" + b +
                                                    "--\r\n"}},
        {"multipart type, JSON body", {"multipart/form-data; boundary=" + b, R"({"prompt":"p"})"}},
    };
    std::map<std::string, long long> before;
    for (const char* list : {"/api/models", "/api/clothing", "/api/composition/presets"})
        before[list] = total(list);
    long long created_models = 0, created_presets = 0;
    for (const std::string path :
         {"/api/models", "/api/clothing", "/api/composition/analyze-structured",
          "/api/composition/presets"}) {
        for (const auto& [what, request] : bodies) {
            Answer a = send("POST", path, request.second, request.first);
            const std::string where = path + " / " + what;
            // The test stops at the first request without an HTTP status, because the ones after
            // it would only repeat the same failure.
            ASSERT_NE(a.status, 0) << where << ": " << a;
            EXPECT_TRUE(a.is_envelope()) << where << ": " << a;
            // The list covers all four routes together. A 201 is a valid outcome for models only,
            // which the check at the end of the loop body enforces.
            EXPECT_TRUE(a.status == 400 || a.status == 500 || a.status == 201 || a.status == 200)
                << where << ": " << a;
            // One form can create several models, in which case the answer holds an array and its
            // length is counted; a single object counts as one. Without this the total compared
            // below would be too low.
            if (path == "/api/models" && a.status == 201)
                created_models += a.data().is_array() ? a.data().size() : 1;
            // This route reports a new preset with 200, not 201, so presets are counted by that
            // status.
            if (path == "/api/composition/presets" && a.status == 200) ++created_presets;
            if (path != "/api/models") {
                EXPECT_NE(a.status, 201) << where << ": " << a;
            }
        }
    }
    // Only the models that were answered as created came to be.
    EXPECT_EQ(total("/api/models"), before["/api/models"] + created_models);
    // No body may create a clothing record: the well-formed picture parts are named "files", while
    // the clothing uploads in these tests use the field "file".
    EXPECT_EQ(total("/api/clothing"), before["/api/clothing"]);
    EXPECT_EQ(total("/api/composition/presets"),
              before["/api/composition/presets"] + created_presets);
    const Answer listed = get("/api/models?page_size=100");
    for (const auto& form : listed.data()["list"]) {
        // Only uploads must have a picture on disk at once. Generated models can be in the list
        // too, and their picture may not be there yet.
        if (form["source"] != "upload") continue;
        EXPECT_EQ(form["status"], "ready") << form;
        std::string address = form["image_url"];
        // substr(9) cuts off "/uploads/", which is nine characters long: "/uploads/models/x.jpg"
        // becomes "models/x.jpg", relative to the uploads folder.
        EXPECT_TRUE(fs::is_regular_file(server_->uploads_dir() / address.substr(9))) << address;
    }
}

// A body that nests deeper than the limit reads as no body at all.
TEST_F(BadInput, DeeplyNestedJsonReadsAsAnEmptyObject) {
    // The model and the preset give the PATCH and PUT routes real targets, so a 400 comes from the
    // body and not from an unknown id. Both are compared with their first answers later, to show
    // that nothing was changed.
    const json model = upload("/api/models", "files");
    const json preset =
        send("POST", "/api/composition/presets", R"({"name":"keep"})", "application/json").data();
    const std::string model_path = "/api/models/" + std::to_string(model["id"].get<long long>());
    const std::string preset_path =
        "/api/composition/presets/" + std::to_string(preset["id"].get<long long>());
    // An empty message marks a route that accepts an empty object: it must answer 200 with the
    // record unchanged. For the others, message is the complaint about a required value that an
    // empty object lacks.
    struct Route {
        std::string method, path, message;
    };
    const std::vector<Route> routes = {
        {"PUT", "/api/settings", "No valid keys provided"},
        {"POST", "/api/models", "Provide either a file upload, a prompt, or preset selections"},
        {"POST", "/api/clothing", "Provide either a file upload, a prompt, or preset selections"},
        {"POST", "/api/generate", "model_id and clothing_id are required"},
        {"POST", "/api/composition/analyze", "image_url is required"},
        {"POST", "/api/composition/analyze-structured", "image file or image_url is required"},
        {"POST", "/api/composition/presets", "name is required"},
        {"PATCH", model_path, "name is required"},
        {"POST", "/api/download/save", "image_url is required"},
        {"PUT", preset_path, ""},  // no change: the preset as it was
    };
    // The member case carries good values for the fields the routes ask for, next to one deep
    // member. The routes must still report them missing, which shows that the whole body is
    // dropped and not just the deep part.
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"arrays", deep_array(100000)},
        {"objects", deep_object(100000)},
        {"in a member",
         R"({"name":"x","prompt":"p","image_url":"/u","locale":"xx","pictova_api_key":"k","model_id":1,"clothing_id":1,"deep":)" +
             deep_array(100000) + "}"},
        {"unclosed", std::string(100000, '[')},
    };
    for (const auto& route : routes) {
        for (const auto& [what, body] : bodies) {
            Answer a = send(route.method, route.path, body, "application/json");
            const std::string where = route.method + " " + route.path + " / " + what;
            if (route.message.empty()) {
                EXPECT_EQ(a.status, 200) << where << ": " << a;
                // On a failed answer null is compared instead, so the check fails with a readable
                // difference and doesn't touch data that isn't there.
                EXPECT_EQ(a.status == 200 ? a.data() : json(), preset) << where;
            } else {
                expect_failure(a, 400, route.message, where);
            }
        }
    }
    EXPECT_EQ(get(model_path).data(), model);
    EXPECT_NE(get("/api/settings").data()["locale"], "xx");

    // Brackets inside strings are text, not nesting.
    const std::string brackets(100000, '[');
    // A depth check that counted brackets without noticing quotes would refuse this body, although
    // its real depth is 1. Reading the locale back shows that the text was also stored in full.
    Answer saved =
        send("PUT", "/api/settings", json{{"locale", brackets}}.dump(), "application/json");
    EXPECT_EQ(saved.status, 200) << saved;
    EXPECT_EQ(get("/api/settings").data()["locale"], brackets);

    // Nesting within the limit is kept exactly, as the style options of a try-on.
    const json clothing = upload("/api/clothing", "file");
    json nested = "leaf";
    // Each round wraps the value once more: "leaf", {"k":"leaf"}, {"k":{"k":"leaf"}} and so on up
    // to 200 levels. The request adds two more around it, the body and style_options.
    for (int i = 0; i < 200; ++i) nested = json{{"k", nested}};
    Answer tryon = send("POST", "/api/generate",
                        json{{"model_id", model["id"]},
                             {"clothing_id", clothing["id"]},
                             {"style_options", {{"pose", "Walking"}, {"extra", nested}}}}
                            .dump(),
                        "application/json");
    ASSERT_EQ(tryon.status, 200) << tryon;
    // The answer gives style_options as a string that itself holds JSON, so it is parsed a second
    // time before the nested value can be compared.
    EXPECT_EQ(json::parse(tryon.data()["style_options"].get<std::string>())["extra"], nested);
}

TEST_F(BadInput, InvalidUtf8IsReadSafely) {
    // Three kinds of fault in seven bytes: ff and fe never occur in UTF-8, c3 28 is a lead byte
    // without its continuation byte, and ed a0 80 encodes a surrogate, which UTF-8 forbids.
    const std::string bad = "\xff\xfe\xc3\x28\xed\xa0\x80";
    // JSON bodies with invalid UTF-8 do not parse: they count as empty.
    expect_failure(send("PUT", "/api/settings", "{\"locale\":\"" + bad + "\"}", "application/json"),
                   400, "No valid keys provided");
    expect_failure(send("POST", "/api/models", "{\"prompt\":\"" + bad + "\"}", "application/json"),
                   400, "Provide either a file upload, a prompt, or preset selections");

    // Form fields and file names are stored as sent and read back as valid JSON.
    Multipart named = multipart({{"files", png(), "a.png"}, {"name", bad, std::nullopt}});
    // The two uploads carry the bad bytes in different places, this one in the name field and the
    // next in the file name itself. Both must succeed, because their ids are used in the reads
    // below.
    Answer a = answer_of(client().Post("/api/models", named.body, named.content_type));
    ASSERT_EQ(a.status, 201) << a;
    Multipart unnamed = multipart({{"files", png(), bad + ".png"}});
    Answer b = answer_of(client().Post("/api/models", unnamed.body, unnamed.content_type));
    ASSERT_EQ(b.status, 201) << b;
    Multipart preset = multipart({{"name", "p" + bad, std::nullopt},
                                  {"pose", bad, std::nullopt},
                                  {"image", jpeg(), bad + ".jp\xffg", "image/jpeg"}});
    Answer p =
        answer_of(client().Post("/api/composition/presets", preset.body, preset.content_type));
    ASSERT_EQ(p.status, 200) << p;
    // The uploaded file name is broken in its stem and in its extension, yet the address has 32
    // hex digits and ".jpg", so nothing of the client's name gets into the path.
    EXPECT_TRUE(std::regex_match(p.data()["image_url"].get<std::string>(),
                                 std::regex("/uploads/composition/[0-9a-f]{32}\\.jpg")))
        << p.data()["image_url"];

    // The first four reads return the records just stored. The others put bad bytes into a status
    // filter, percent-encoded and raw, and must give a normal 200 answer and not an error.
    for (const std::string& path : std::vector<std::string>{
             "/api/models?page_size=100",
             "/api/models/" + std::to_string(a.data()["id"].get<long long>()),
             "/api/models/" + std::to_string(b.data()["id"].get<long long>()),
             "/api/composition/presets", "/api/models?status=%ff%fe",
             "/api/generate/gallery?status=%c3%28", "/api/clothing?status=" + bad}) {
        Answer r = get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r;
        EXPECT_FALSE(r.body.is_null()) << path << " is not valid JSON: " << r;
    }
    expect_failure(get("/api/generate/task/%ff%fe"), 404, "Task not found");
    expect_failure(get("/api/generate/task/" + bad), 404, "Task not found");
    expect_failure(get("/uploads/models/%ff.jpg"), 404, "Not found");
    // The body alone would be a valid change of the locale, so the 403 is due to the Origin
    // header.
    Answer origin = answer_of(
        client().Put("/api/settings", {{"Origin", bad}}, R"({"locale":"x"})", "application/json"));
    expect_failure(origin, 403, "Forbidden");
}

TEST_F(BadInput, ExtremePageNumbersAndCounts) {
    // Three records of each kind make sure that a page size of 2 leaves something for a second
    // page. Lists may hold more from earlier tests, so expected numbers are worked out from the
    // total.
    for (int i = 0; i < 3; ++i) {
        upload("/api/models", "files");
        upload("/api/clothing", "file");
        send("POST", "/api/composition/presets", R"({"name":"p"})", "application/json");
    }
    const std::string max = "9223372036854775807", min = "-9223372036854775808";
    // A marker that no case uses as a real page size. The default differs between the lists, so it
    // is filled in only once the list is known.
    constexpr long long kDefault = -12345;
    struct Case {
        std::string query;
        int status;
        std::optional<long long> page, page_size;  // as echoed (before any cap)
        // kDefault stands for the list's default page size.
        // -1: as many as the page size allows; -2: the second page of two;
        // -3: the largest page of a capped list, none of the presets
        int items;
    };
    // The accepted cases pin down how numbers are read: blanks around them and a leading plus are
    // allowed, and both ends of the signed 64-bit range are echoed exactly. One step past either
    // end, a fraction, an exponent, a hex prefix or an empty value gives 500.
    const std::vector<Case> cases = {
        {"page=" + max, 200, std::stoll(max), kDefault, 0},
        {"page=" + min, 200, std::stoll(min), kDefault, -1},
        {"page=-1", 200, -1, kDefault, -1},
        {"page=0", 200, 0, kDefault, -1},
        {"page=%202%20&page_size=2", 200, 2, 2, -2},
        {"page=+1", 200, 1, kDefault, -1},
        {"page_size=-1", 200, 1, -1, -1},
        {"page_size=" + min, 200, 1, std::stoll(min), -1},
        {"page_size=0", 200, 1, 0, 0},
        {"page_size=" + max, 200, 1, std::stoll(max), -1},
        {"page=" + max + "&page_size=" + max, 200, std::stoll(max), std::stoll(max), 0},
        {"page=" + min + "&page_size=" + min, 200, std::stoll(min), std::stoll(min), -3},
        {"page=" + min + "&page_size=" + max, 200, std::stoll(min), std::stoll(max), -1},
        {"page=9223372036854775808", 500, std::nullopt, std::nullopt, 0},
        {"page_size=-9223372036854775809", 500, std::nullopt, std::nullopt, 0},
        {"page=99999999999999999999999999999", 500, std::nullopt, std::nullopt, 0},
        {"page=1e3", 500, std::nullopt, std::nullopt, 0},
        {"page=1.5", 500, std::nullopt, std::nullopt, 0},
        {"page=", 500, std::nullopt, std::nullopt, 0},
        {"page=0x10", 500, std::nullopt, std::nullopt, 0},
        {"page_size=abc", 500, std::nullopt, std::nullopt, 0},
        {"page=%00", 500, std::nullopt, std::nullopt, 0},
    };
    for (const std::string list :
         {"/api/models", "/api/clothing", "/api/generate/gallery", "/api/composition/presets"}) {
        // Presets differ from the other three lists in both respects used below: their default
        // size is 50 instead of 20, and a requested size is not cut to 100.
        const bool capped = list != "/api/composition/presets";
        const long long all = total(list);
        for (const auto& c : cases) {
            Answer a = get(list + "?" + c.query);
            const std::string where = list + "?" + c.query;
            // The refused cases hold no page or page_size, so the loop must move on before the
            // optionals are read.
            if (c.status == 500) {
                expect_failure(a, 500, "Internal server error", where);
                continue;
            }
            ASSERT_EQ(a.status, 200) << where << ": " << a;
            const json& data = a.data();
            EXPECT_EQ(data["page"], *c.page) << where;
            // The size the answer should echo is worked out in two steps, first the default and
            // then the cap. For page_size=-1 the capped lists echo 100 and the presets echo -1;
            // for an absent page_size they echo 20 and 50.
            long long size = *c.page_size == kDefault ? (capped ? 20 : 50) : *c.page_size;
            // A capped list answers its largest page for a negative size too.
            if (capped && (size > 100 || size < 0)) size = 100;
            EXPECT_EQ(data["page_size"], size) << where;
            EXPECT_EQ(data["total"], all) << where;
            long long expected = c.items;
            // A size that is still negative here belongs to the presets, since a capped list has
            // had it replaced by 100, and it means no limit: the whole list comes back.
            if (expected == -1) expected = size >= 0 ? std::min<long long>(size, all) : all;
            // What is left after a first page of two, at most two itself: a total of 3 gives 1, a
            // total of 7 gives 2.
            if (expected == -2) expected = std::clamp<long long>(all - 2, 0, 2);
            // This is the case where page and page_size are both the smallest number. A capped
            // list treats it as its first page of 100, while the presets answer with an empty
            // list.
            if (expected == -3) expected = capped ? std::min<long long>(size, all) : 0;
            EXPECT_EQ(static_cast<long long>(data["list"].size()), expected) << where;
        }
    }

    // Counts of generated records: clamped into 1..3 whatever their size.
    const std::vector<std::pair<std::string, int>> counts = {
        {"1e308", 3},
        {"-1e308", 1},
        {max, 3},
        {min, 1},
        {"18446744073709551615", 3},
        {"99999999999999999999999999", 3},
        {"-0.5", 1},
        {"2.9999", 2},
        {"\"99999999999999999999\"", 3},
        {"\"-99999999999999999999\"", 1},
        {"\" 2 \"", 2},
    };
    // The count is pasted in as raw text, so numbers that no C++ integer can hold reach the server
    // unchanged. Fractions are cut, not rounded: 2.9999 gives 2. 18446744073709551615 would turn
    // into -1, and so into 1 record, if it wrapped to a signed type; it must give 3.
    for (const auto& [count, records] : counts) {
        const long long before = total("/api/models");
        Answer a = send("POST", "/api/models", R"({"prompt":"p","count":)" + count + "}",
                        "application/json");
        EXPECT_EQ(a.status, 201) << count << ": " << a;
        EXPECT_EQ(total("/api/models"), before + records) << count;
    }
    // A string counts only when it reads as a whole number, so "3.0" and "1e3" fail here. The
    // unchanged total shows that the request failed before a record was made.
    for (const std::string count :
         {"null", "true", "[]", "{}", "\"1e3\"", "\"3.0\"", "\"\"", "\"0x3\""}) {
        const long long before = total("/api/models");
        Answer a = send("POST", "/api/models", R"({"prompt":"p","count":)" + count + "}",
                        "application/json");
        expect_failure(a, 500, "Internal server error", "count " + count);
        EXPECT_EQ(total("/api/models"), before) << count;
    }
    // A number too large for any type does not parse: the body counts as empty.
    expect_failure(
        send("POST", "/api/models", R"({"prompt":"p","count":1e400})", "application/json"), 400,
        "Provide either a file upload, a prompt, or preset selections");
    // Ids of more digits than a record id can have are no ids: no route
    // claims such a path, and it is refused.
    for (const std::string& path :
         std::vector<std::string>{"/api/models/99999999999999999999", "/api/clothing/" + max}) {
        // The two ids have 20 and 19 digits. GET gets the general "Not found" and DELETE a 405, in
        // contrast to the 18-digit ids below, which reach the route and are answered with "Model
        // not found" or "Image not found".
        expect_failure(get(path), 404, "Not found", path);
        expect_failure(answer_of(client().Delete(path)), 405, "Method not allowed", path);
    }
    expect_failure(get("/api/models/999999999999999999"), 404, "Model not found");
    expect_failure(answer_of(client().Delete("/api/generate/gallery/999999999999999999")), 404,
                   "Image not found");
}

// Each address aims at a file that really exists or may exist outside the uploads folder. They use
// plain and encoded dots, slashes and backslashes, double encoding, NUL bytes and symbolic links,
// and all must look like a missing file.
TEST_F(BadInput, PathsUnderUploadsNeverLeaveTheFolder) {
    upload("/api/models", "files");
    testing_support::write_file(server_->home() / "private.txt", "private words");
    // The links test something the text of an address can't show: "/uploads/models/link.jpg" has
    // no dots to object to, yet it leads out of the folder. One link points to a file, the other
    // to a whole directory.
    fs::create_symlink(server_->home() / "private.txt",
                       server_->uploads_dir() / "models" / "link.jpg");
    fs::create_symlink(server_->home(), server_->uploads_dir() / "models" / "home");
    const std::vector<std::string> paths = {
        "/uploads/%2e%2e/fitloom.db",
        "/uploads/..%2ffitloom.db",
        "/uploads/models/..%2f..%2ffitloom.db",
        "/uploads/models/%2e%2e%2f%2e%2e%2ffitloom.db",
        "/uploads/..%5cfitloom.db",
        "/uploads/models\\..\\..\\fitloom.db",
        "/uploads/models/%5c..%5c..%5cfitloom.db",
        "/uploads/%00",
        "/uploads/models/%00/../../fitloom.db",
        "/uploads/%252e%252e/fitloom.db",
        "/uploads/./../fitloom.db",
        "/uploads//../fitloom.db",
        "/uploads/models/../../fitloom.db",
        "/uploads/%2fetc%2fpasswd",
        "/uploads//etc/passwd",
        "/uploads/models/x.jpg/..%2f..%2f..%2ffitloom.db",
        "/uploads/models/link.jpg",
        "/uploads/models/home/private.txt",
        "/uploads/models/home/.fitloom/fitloom.log",
        "/uploads/..",
        "/uploads/models/..",
        "/%2e%2e/%2e%2e/sql/schema.sql",
        "/..%2f..%2fsql%2fschema.sql",
        "/%2e%2e%2f%2e%2e%2f.fitloom%2ffitloom.db",
    };
    for (const auto& path : paths) {
        for (const char* method : {"GET", "HEAD"}) {
            httplib::Request req;
            req.method = method;
            req.path = path;
            Answer a = answer_of(client().send(req));
            EXPECT_EQ(a.status, 404) << method << " " << path << ": " << a;
            // Each text is a mark of one target: the header of an SQLite file, the private file,
            // the schema and the server's log. They are searched for in the raw answer, so content
            // that came with a 404 would be noticed too.
            EXPECT_EQ(a.raw.find("SQLite format 3"), std::string::npos) << path;
            EXPECT_EQ(a.raw.find("private words"), std::string::npos) << path;
            EXPECT_EQ(a.raw.find("CREATE TABLE"), std::string::npos) << path;
            EXPECT_EQ(a.raw.find("Starting Fitloom server"), std::string::npos) << path;
        }
    }
    // The suite goes on with the same folder, and HostileFileNames expects every entry there to be
    // a regular file with a generated name, so the links have to go.
    fs::remove(server_->uploads_dir() / "models" / "link.jpg");
    fs::remove(server_->uploads_dir() / "models" / "home");
}

// The same escapes are tried where the address arrives inside a JSON body or from the image
// service and the server reads the file itself, not through the /uploads/ route.
TEST_F(BadInput, PictureAddressesNeverLeaveTheFolder) {
    testing_support::write_file(server_->home() / "private.txt", "private words");
    std::error_code ec;
    // With an error code the call doesn't throw, so a link that can't be made doesn't end the test
    // at this point.
    fs::create_symlink(server_->home() / "private.txt",
                       server_->uploads_dir() / "models" / "out.jpg", ec);
    testing_support::TempDir save_dir;
    // The address with a NUL byte passes its length of 26 so that the ".png" after it is kept.
    // JSON carries the NUL as an escape, and the server receives the full string.
    const std::vector<std::string> addresses = {
        "/uploads/../fitloom.db",
        "/uploads/models/../../fitloom.db",
        "/x/../../fitloom.db",
        "/uploads/../../private.txt",
        "/uploads/%2e%2e/fitloom.db",
        std::string("/uploads/models/a.jpg\0.png", 26),
        "/uploads\\..\\fitloom.db",
        "//uploads/../../fitloom.db",
        "/uploads/models/out.jpg",
        "/uploads/models",
        "/uploads/",
        "/",
        "///",
        "/uploads/models/" + std::string(5000, 'a') + ".jpg",
    };
    for (const auto& address : addresses) {
        Answer a = send("POST", "/api/download/save",
                        json{{"image_url", address},
                             {"save_dir", save_dir.path().string()},
                             {"filename", "copy.jpg"}}
                            .dump(),
                        "application/json");
        expect_failure(a, 400, "", "save of " + address);
        // The reason after the prefix differs from address to address, so only the prefix is
        // compared.
        EXPECT_EQ(a.message().rfind("Download failed: ", 0), 0u) << address << ": " << a;
        // The folder must stay empty after a refusal, so a started copy may not be left behind
        // either.
        EXPECT_TRUE(fs::is_empty(save_dir.path())) << address;
    }

    // A hostile image service names such an address as a finished picture:
    // the model keeps it, but a try-on never reads the file behind it.
    FakesControl control(*fakes_);
    const json clothing = upload("/api/clothing", "file");
    for (const std::string address :
         {"/uploads/models/../../fitloom.db", "/uploads/../../private.txt",
          "/uploads/models/out.jpg", "/uploads/models/%2e%2e/%2e%2e/fitloom.db"}) {
        Answer made = send("POST", "/api/models", R"({"prompt":"p"})", "application/json");
        ASSERT_EQ(made.status, 201) << made;
        // The fake service is told to report this task as completed with the hostile address. The
        // poll that follows is what moves it into the model's record.
        control.set_task_sequence(
            made.data()["flux_task_id"],
            json::array({{{"generation_status", "completed"}, {"result_url", address}}}));
        Answer ready =
            get("/api/models/task/" + std::to_string(made.data()["id"].get<long long>()) + "/poll");
        ASSERT_EQ(ready.status, 200) << ready;
        // This has to hold for the rest to mean anything: if the model had not kept the address,
        // the try-on would fail for another reason and prove nothing.
        ASSERT_EQ(ready.data()["image_url"], address);
        // Requests recorded so far include the one that made the model. Clearing them lets the
        // check below count only what this try-on sends.
        control.clear_requests();
        Answer tryon =
            send("POST", "/api/generate",
                 json{{"model_id", made.data()["id"]}, {"clothing_id", clothing["id"]}}.dump(),
                 "application/json");
        expect_failure(tryon, 500, "Internal server error", "try-on from " + address);
        // No request at all means that the try-on stopped before it reached the image service, so
        // nothing from the file behind the address was sent out.
        EXPECT_EQ(control.requests("/api/agent/image-edit/generate").size(), 0u) << address;
    }
    fs::remove(server_->uploads_dir() / "models" / "out.jpg");
}

// The first half sends hostile names with uploads, where the file on disk gets a generated name.
// The second half asks for them as the name of a saved copy, where the wish counts but must be
// made harmless.
TEST_F(BadInput, HostileFileNames) {
    const auto outside_before = files_outside_uploads();
    const std::vector<std::string> upload_names = {
        "../../../escape.png",
        "..\\..\\escape.png",
        "/tmp/escape.png",
        "%2e%2e%2fescape.png",
        "<script>alert(1)</script>.png",
        std::string(4096, 'n') + ".png",
        "\xff\xfe.png",
        ".png",
        "a;b=c.png",
        "\xe2\x80\xaegnp.exe.png",
    };
    for (const auto& name : upload_names) {
        for (const auto& [prefix, field] : std::vector<std::pair<std::string, std::string>>{
                 {"/api/models", "files"}, {"/api/clothing", "file"}}) {
            Multipart m = multipart({{field, png(), name}});
            // The picture is sent as PNG, but the address must end in ".jpg" after 32 hex digits:
            // neither the name nor the extension comes from the client.
            Answer a = answer_of(client().Post(prefix, m.body, m.content_type));
            ASSERT_EQ(a.status, 201) << prefix << " " << name << ": " << a;
            EXPECT_TRUE(
                std::regex_match(a.data()["image_url"].get<std::string>(),
                                 std::regex("/uploads/(models|clothing)/[0-9a-f]{32}\\.jpg")))
                << a.data()["image_url"];
            // The name is kept as the client sent it (the answer replaces what is not UTF-8).
            if (name.find('\xff') == std::string::npos) {
                EXPECT_EQ(a.data()["name"], name);
            }
        }
        // A reference picture may keep another extension than jpg, so the pattern allows any run
        // of letters and digits, which still rules out dots and slashes.
        Multipart ref = multipart({{"image", jpeg(), name, "image/jpeg"}});
        Answer s = answer_of(
            client().Post("/api/composition/analyze-structured", ref.body, ref.content_type));
        ASSERT_EQ(s.status, 200) << name << ": " << s;
        EXPECT_TRUE(
            std::regex_match(s.data()["image_url"].get<std::string>(),
                             std::regex("/uploads/composition/[0-9a-f]{32}\\.[A-Za-z0-9]+")))
            << s.data()["image_url"];
    }
    // This comparison covers only the server's home, so the absolute name "/tmp/escape.png" needs
    // the separate check that follows.
    EXPECT_EQ(files_outside_uploads(), outside_before);
    EXPECT_FALSE(fs::exists("/tmp/escape.png"));
    for (const char* sub : {"models", "clothing", "composition"}) {
        for (const auto& entry : fs::directory_iterator(server_->uploads_dir() / sub)) {
            EXPECT_TRUE(entry.is_regular_file()) << entry.path();
            EXPECT_TRUE(std::regex_match(entry.path().filename().string(),
                                         std::regex("[0-9a-f]{32}\\.[A-Za-z0-9]+")))
                << entry.path();
        }
    }

    // Saving a picture under a hostile wished name: always a plain file
    // directly in the chosen folder.
    const json model = upload("/api/models", "files");
    testing_support::TempDir parent;
    // The chosen folder sits inside a temporary one of its own, so a name that climbs one level
    // lands in the parent, where the count at the end finds it.
    const fs::path folder = parent.path() / "chosen";
    fs::create_directories(folder);
    const std::vector<std::string> wished = {
        "../../escape.jpg",
        "..",
        ".",
        "...",
        "/etc/passwd",
        "a/b/c.jpg",
        "..\\..\\x.jpg",
        std::string("x\0y.jpg", 7),
        "\xe2\x80\xae"
        "gpj.exe",
        std::string(300, 'a') + ".jpg",
        [] {
            // The result is 1000 characters of two bytes each, 2000 bytes in all. The limit
            // checked below is 255 bytes, an odd number, so a cut at exactly that length would
            // split a character.
            std::string s;
            for (int i = 0; i < 1000; ++i) s += "\xc3\xa9";
            return s;
        }(),
        "CON",
        " .jpg",
        "~/x.jpg",
        "$(touch pwned).jpg",
        "*.jpg",
        ".hidden.jpg",
        "\xe2\x88\x95"
        "etc"
        "\xe2\x88\x95"
        "passwd",
        "\xef\xbc\x8e\xef\xbc\x8e\xef\xbc\x8fx",
        "\n\r\t.jpg",
        "%2e%2e%2fx.jpg",
        "\xf0\x9f\x98\x80.jpg",
        "-rf",
        "con.jpg:stream",
    };
    // Collects the names in use. Different wishes such as "..", "." and "..." may come down to the
    // same name, and each save must still get a file of its own; insert reports false when one was
    // used before.
    std::set<std::string> names;
    for (const auto& name : wished) {
        Answer a = send("POST", "/api/download/save",
                        json{{"image_url", model["image_url"]},
                             {"save_dir", folder.string()},
                             {"filename", name}}
                            .dump(),
                        "application/json");
        ASSERT_EQ(a.status, 200) << json(name).dump() << ": " << a;
        fs::path saved = a.data()["saved_path"].get<std::string>();
        // The parent must be the folder itself, so "a/b/c.jpg" may not create subfolders either.
        EXPECT_EQ(saved.parent_path(), folder) << saved;
        EXPECT_TRUE(fs::is_regular_file(saved)) << saved;
        // 255 bytes is the longest file name that common Linux file systems accept.
        EXPECT_LE(saved.filename().string().size(), 255u) << saved;
        EXPECT_NE(saved.filename().string().front(), '.') << saved;
        EXPECT_TRUE(names.insert(saved.filename().string()).second) << "overwrote " << saved;
    }
    // Nothing but those files, and nothing beside the folder.
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        ++n;
    }
    // As many entries as distinct names means that no helper file was left behind and no earlier
    // copy has gone missing.
    EXPECT_EQ(n, names.size());
    std::size_t beside = 0;
    for (auto it = fs::directory_iterator(parent.path()); it != fs::directory_iterator(); ++it)
        ++beside;
    EXPECT_EQ(beside, 1u);
    // One wished name contains a shell command that would create this file. The path is relative,
    // so the check looks in the test's own working directory.
    EXPECT_FALSE(fs::exists("pwned"));

    // Hostile folders are refused before anything is written.
    for (const std::string& dir :
         {std::string("relative/dir"), std::string("/no/such/folder"), std::string("/dev/null"),
          folder.string() + std::string("\0x", 2), (folder / "missing").string()}) {
        // The entry with a NUL byte would name the existing folder if it were cut there, so a
        // refusal shows that the whole string is used. /dev/null exists but is not a directory.
        Answer a =
            send("POST", "/api/download/save",
                 json{{"image_url", model["image_url"]}, {"save_dir", dir}, {"filename", "x.jpg"}}
                     .dump(),
                 "application/json");
        expect_failure(a, 400, "", "folder " + json(dir).dump());
        EXPECT_EQ(a.message().rfind("Directory not found: ", 0), 0u) << a;
    }
}

// Pictures of extreme shapes (a side far below what the decoder's own
// shrinking divides by) and a damaged header found by fuzzing: each upload is
// stored or refused, and the studio stays up.
TEST_F(BadInput, PicturesOfExtremeShapes) {
    auto encode = [](int width, int height, const char* format) {
        return testing_support::vips_guarded([&] {
            vips::VImage image =
                vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3));
            VipsBlob* blob =
                std::string(format) == "jpeg" ? image.jpegsave_buffer() : image.pngsave_buffer();
            // The blob owns the encoded bytes, so they are copied into the string before the unref
            // frees them; data must not be used after that.
            std::size_t size = 0;
            const void* data = vips_blob_get(blob, &size);
            std::string bytes(static_cast<const char*>(data), size);
            vips_area_unref(VIPS_AREA(blob));
            return bytes;
        });
    };
    // 5 x 30473 grey JPEG with a broken marker, as the fuzzer shrank it.
    const unsigned char damaged[] = {
        0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x00, 0x01, 0x01, 0x4d, 0x65, 0x6d, 0x54,
        0x6f, 0x74, 0x61, 0x6c, 0x28, 0x29, 0x28, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x77, 0x09,
        0x00, 0x05, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
        0x00, 0x26, 0x00, 0x00, 0x17, 0x64, 0xa2, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00,
        0x00, 0x3f, 0x00, 0x56, 0x75, 0xb5, 0xab, 0x7e, 0xff, 0xd9};
    const std::vector<std::pair<std::string, std::string>> pictures = {
        {"5 x 30000 JPEG", encode(5, 30000, "jpeg")},
        {"30000 x 3 JPEG", encode(30000, 3, "jpeg")},
        {"7 x 9000 JPEG", encode(7, 9000, "jpeg")},
        {"1 x 20000 PNG", encode(1, 20000, "png")},
        {"damaged header", std::string(reinterpret_cast<const char*>(damaged), sizeof damaged)},
    };
    for (const auto& [what, bytes] : pictures) {
        for (const auto& [prefix, field] : std::vector<std::pair<std::string, std::string>>{
                 {"/api/models", "files"}, {"/api/clothing", "file"}}) {
            // Every picture goes up as "shape.jpg", the PNG too, so its name and its content
            // disagree.
            Multipart m = multipart({{field, bytes, "shape.jpg"}});
            Answer a = answer_of(client().Post(prefix, m.body, m.content_type));
            EXPECT_TRUE(a.status == 201 || a.status == 500) << what << ": " << a;
            EXPECT_TRUE(a.is_envelope()) << what << ": " << a;
            expect_serving(*server_, what);
            if (a.status != 201) continue;
            std::string stored = testing_support::read_file(
                server_->uploads_dir() / a.data()["image_url"].get<std::string>().substr(9));
            // ff d8 are the first two bytes of every JPEG file. The check also covers the PNG,
            // which must therefore have been converted and not just stored.
            EXPECT_EQ(stored.substr(0, 2), "\xff\xd8") << what;
        }
    }
}

}  // namespace
}  // namespace reliability
