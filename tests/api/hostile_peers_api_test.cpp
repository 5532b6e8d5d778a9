// The studio against a hostile stored file, a hostile image service, a
// plain HTTP client and a changing machine: stored files never act as pages,
// outside addresses never reach our own API or the local network, each
// request of a connection gets its own answer, connections are bounded,
// finished tasks keep one copy, and writes are refused once the data
// directory is gone. Run under scripts/with-keyring.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "reliability_support.h"
#include "vips_testing.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPictovaKey = "pk-hostile-peers-0123456789";
const std::string kGatewayKey = "ok-hostile-peers-9876543210";

// A raw TCP connection to 127.0.0.1:port.
class Socket {
  public:
    explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool connected() const { return connected_; }
    void send_text(const std::string& text) const {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // Everything that arrives until the peer closes or `limit` passes, or
    // until `enough` has arrived when it is given.
    std::string read_for(std::chrono::milliseconds limit, std::string_view enough = {}) const {
        std::string out;
        auto until = Clock::now() + limit;
        char buf[8192];
        while (Clock::now() < until && (enough.empty() || out.find(enough) == std::string::npos)) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) {
                closed_ = true;
                break;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    bool closed() const { return closed_; }
    // Nothing more will be sent (the peer reads an end of stream).
    void finish_sending() const { ::shutdown(fd_, SHUT_WR); }

  private:
    int fd_;
    bool connected_ = false;
    mutable bool closed_ = false;
};

class HostilePeers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fakes_ = new FakeServices();
        server_ = new ServerProcess(studio_options(*fakes_));
        configure(*server_, *fakes_, kPictovaKey, kGatewayKey);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete fakes_;
    }
    void SetUp() override { control().reset(); }

    static FakesControl control() { return FakesControl(*fakes_); }
    static const ServerProcess& server() { return *server_; }
    static std::string own(const std::string& path) { return server_->base_url() + path; }

    static Answer post_json(const std::string& path, const json& body) {
        return answer_of(server_->client().Post(path, body.dump(), "application/json"));
    }
    static Answer post_form(const std::string& path, const std::vector<Part>& parts) {
        Multipart m = multipart(parts);
        return answer_of(server_->client().Post(path, m.body, m.content_type));
    }
    // Stores a reference photo through the structured analysis; its address.
    static std::string store_reference(const std::string& filename, const std::string& bytes) {
        Answer a = post_form("/api/composition/analyze-structured",
                             {{"image", bytes, filename, "image/png"}});
        EXPECT_EQ(a.status, 200) << a;
        return a.status == 200 ? a.data().value("image_url", "") : "";
    }

    inline static FakeServices* fakes_ = nullptr;
    inline static ServerProcess* server_ = nullptr;
};

// ---- stored files never act as pages --------------------------------------

TEST_F(HostilePeers, StoredFilesAreServedAsPicturesOrAsInertAttachments) {
    const std::string page = "<html><script>fetch('/api/settings')</script></html>";
    const std::string svg =
        "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
    struct Case {
        std::string filename, bytes, type;
    };
    const std::vector<Case> cases = {
        {"evil.html", page, ""},
        {"evil.svg", svg, ""},
        {"evil.htm", page, ""},
        {"evil.png", page, ""},  // a page under a picture's name
        {"photo.png", png(), "image/png"},
        {"photo.jpg", jpeg(), "image/jpeg"},
        {"photo.svg", png(), "image/png"},  // the content decides, not the name
    };
    auto c = server().client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.filename);
        std::string address = store_reference(tc.filename, tc.bytes);
        ASSERT_FALSE(address.empty());
        auto r = c.Get(address);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, tc.bytes);
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
        std::string csp = r->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("sandbox"), std::string::npos) << csp;
        EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
        if (tc.type.empty()) {
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
            EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment");
        } else {
            EXPECT_EQ(r->get_header_value("Content-Type"), tc.type);
            EXPECT_FALSE(r->has_header("Content-Disposition"));
        }
    }
}

// ---- outside addresses never reach our own API or the local network -------

TEST_F(HostilePeers, SavingAnAddressOfOurOwnOrOfTheLocalNetworkIsRefused) {
    testing_support::TempDir target;
    const std::string port = std::to_string(server().port());
    const std::string fake_port = std::to_string(fakes_->port());
    // The fake redirects to our own settings.
    control().script({{"path", "/pictures/redirect.jpg"},
                      {"times", -1},
                      {"status", 302},
                      {"headers", {{"Location", own("/api/settings")}}},
                      {"body", ""}});
    struct Case {
        std::string what, url, refused_host;
    };
    const std::vector<Case> cases = {
        {"own port", own("/api/settings"), "127.0.0.1:" + port},
        {"own port by name", "http://localhost:" + port + "/api/settings", "localhost:" + port},
        {"own port, unspecified address", "http://0.0.0.0:" + port + "/api/settings",
         "0.0.0.0:" + port},
        {"own port, mapped IPv6 form", "http://[::ffff:127.0.0.1]:" + port + "/api/settings",
         ":" + port},
        {"redirect to our own port", fakes_->origin() + "/pictures/redirect.jpg",
         "127.0.0.1:" + port},
        // The fakes are allowed by their origin only: the same peer by
        // another name is a loopback address like any other.
        {"allowed peer by another name", "http://localhost:" + fake_port + "/pictures/default.jpg",
         "localhost:" + fake_port},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Answer a = post_json("/api/download/save", {{"image_url", tc.url},
                                                    {"save_dir", target.path().string()},
                                                    {"filename", "keys.json"}});
        EXPECT_EQ(a.status, 400) << a;
        EXPECT_EQ(a.message().rfind("Download failed: ", 0), 0u) << a;
        EXPECT_NE(a.message().find("refused to fetch from"), std::string::npos) << a;
        EXPECT_NE(a.message().find(tc.refused_host), std::string::npos) << a;
        EXPECT_TRUE(fs::is_empty(target.path()));
    }
    // The allowed origin itself still works.
    Answer a =
        post_json("/api/download/save", {{"image_url", fakes_->origin() + "/pictures/default.jpg"},
                                         {"save_dir", target.path().string()},
                                         {"filename", "ok.jpg"}});
    EXPECT_EQ(a.status, 200) << a;
    std::string log = server().log_text();
    EXPECT_EQ(log.find(kPictovaKey), std::string::npos);
    EXPECT_EQ(log.find(kGatewayKey), std::string::npos);
}

// A generated model whose result address is our own API keeps that address
// (its copy is refused); a try-on with it then fails before anything is sent.
TEST_F(HostilePeers, ARecordThatPointsAtOurOwnApiNeverSendsItToTheService) {
    control().set_default_sequence(json::array({{{"generation_status", "completed"},
                                                 {"result_url", own("/api/settings")},
                                                 {"error_message", ""},
                                                 {"generation_progress", 100}}}));
    Answer created = post_json("/api/models", {{"prompt", "a model"}, {"name", "m"}});
    ASSERT_EQ(created.status, 201) << created;
    const auto model_id = created.data()["id"].get<long long>();
    Answer polled =
        answer_of(server().client().Get("/api/models/task/" + std::to_string(model_id) + "/poll"));
    ASSERT_EQ(polled.status, 200) << polled;
    ASSERT_EQ(polled.data()["image_url"], own("/api/settings")) << polled;
    EXPECT_NE(server().log_text().find("refused to fetch from 127.0.0.1:" +
                                       std::to_string(server().port())),
              std::string::npos);

    Answer garment = post_form("/api/clothing", {{"file", png(), "g.png"}});
    ASSERT_EQ(garment.status, 201) << garment;
    json garment_data = garment.data();
    if (garment_data.is_array()) garment_data = garment_data[0];
    control().clear_requests();
    Answer tryon =
        post_json("/api/generate", {{"model_id", model_id}, {"clothing_id", garment_data["id"]}});
    expect_failure(tryon, 500, "Internal server error", "try-on");
    EXPECT_TRUE(control().requests_with_prefix("/api/agent/image-edit").empty());
}

// ---- the transport ---------------------------------------------------------

// An upload as a raw request: its head and its whole multipart body.
std::string upload_request(const std::string& path, const std::string& field) {
    Multipart m = multipart({{field, png(), "g.png", "image/png"}});
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + m.content_type +
           "\r\nContent-Length: " + std::to_string(m.body.size()) + "\r\n\r\n" + m.body;
}

TEST_F(HostilePeers, EachRequestOfAConnectionGetsItsOwnAnswerInOrder) {
    const std::string get = "GET /api/generate/presets HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string head = "HEAD /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    {
        // An upload's body is read to its announced end and no further: the
        // request sent right behind it in the same packet is answered next.
        Socket s(server().port());
        auto start = Clock::now();
        s.send_text(upload_request("/api/clothing", "file") + get);
        std::string got;
        while (count_of(got, "HTTP/1.1 ") < 2 && Clock::now() - start < 5s)
            got += s.read_for(200ms);
        const auto created = got.find("HTTP/1.1 201"), listed = got.find("HTTP/1.1 200");
        ASSERT_NE(created, std::string::npos) << got.substr(0, 300);
        EXPECT_NE(listed, std::string::npos) << got.substr(0, 600);
        EXPECT_LT(created, listed);
        EXPECT_EQ(count_of(got, "HTTP/1.1 "), 2u);
    }
    {
        Socket s(server().port());
        ASSERT_TRUE(s.connected());
        auto start = Clock::now();
        s.send_text(get + head + get);
        std::string got;
        while (count_of(got, "HTTP/1.1 200") < 3 && Clock::now() - start < 3s)
            got += s.read_for(200ms);
        EXPECT_EQ(count_of(got, "HTTP/1.1 200"), 3u) << got.substr(0, 300);
        EXPECT_LT(Clock::now() - start, 1s);
    }
    // A GET and a HEAD with a body: the body is never read as a request; the
    // connection ends after the answer.
    for (const std::string method : {"GET", "HEAD", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const std::string smuggled = "DELETE /api/models/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        Socket s(server().port());
        s.send_text(method + " /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
        std::string got = s.read_for(3s);
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
        EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << got.substr(0, 300);
        EXPECT_TRUE(s.closed());
    }
    expect_serving(server(), "bodies on GET and HEAD");
}

// Uploads one after another on one kept-alive connection: a later body may
// be read into the memory of an earlier, larger one, and each upload still
// stores its own picture, whole. Noise keeps the JPEGs over a megabyte.
TEST_F(HostilePeers, UploadsOnOneConnectionEachStoreTheirOwnPicture) {
    auto noise_jpeg = [](int width, int height) {
        return testing_support::vips_guarded([&] {
            auto band = [&] {
                return vips::VImage::gaussnoise(width, height,
                                                vips::VImage::option()->set("sigma", 60.0));
            };
            vips::VImage image =
                band()
                    .bandjoin({band(), band()})
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
            return testing_support::blob_bytes(
                image.jpegsave_buffer(vips::VImage::option()->set("Q", 95)));
        });
    };
    struct Shot {
        const char* what;
        std::string bytes;
        double aspect;  // width over height
    };
    const std::vector<Shot> shots = {
        {"large, wide", noise_jpeg(1800, 900), 2.0},
        {"small, square, into the kept memory", noise_jpeg(200, 200), 1.0},
        {"larger, tall", noise_jpeg(1000, 2000), 0.5},
        {"large, wide, again", noise_jpeg(1800, 900), 2.0},
    };
    ASSERT_GT(shots[0].bytes.size(), std::size_t{1} << 20);
    ASSERT_GT(shots[2].bytes.size(), shots[0].bytes.size());

    auto c = server().client();
    c.set_keep_alive(true);
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.what);
        Multipart m = multipart(
            {{"file", shot.bytes, "p.jpg", "image/jpeg"}, Part{"name", "Shot", std::nullopt, ""}});
        Answer a = answer_of(c.Post("/api/clothing", m.body, m.content_type));
        ASSERT_EQ(a.status, 201) << a;
        Answer stored = answer_of(c.Get(a.data()["image_url"].get<std::string>()));
        ASSERT_EQ(stored.status, 200);
        testing_support::vips_guarded([&] {
            vips::VImage picture = testing_support::open_buffer(stored.raw);
            EXPECT_NEAR(static_cast<double>(picture.width()) / picture.height(), shot.aspect, 0.02);
            EXPECT_GT(picture.avg(), 1.0);  // every row decoded, none left blank
            return 0;
        });
    }
}

TEST_F(HostilePeers, AThousandIdleConnectionsDoNotHoldUpANewRequest) {
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<Socket>(server().port()));
        if (i % 2)
            idle.back()->send_text("GET /api/generate/presets HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Connections are taken in the order they were made: once the last one is
    // answered, all of them have been, so what follows times the new request
    // alone and not the server working through the queue (slow under the
    // sanitizers, where every connection's thread takes long to start).
    const std::string last = idle.back()->read_for(60s, "\r\n\r\n");
    ASSERT_NE(last.find(" 200 "), std::string::npos) << last;
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer every connection's thread takes milliseconds
    // to start and to end: the server works through the thousand for longer
    // than the keep-alive time, and the threads it closed to make room still
    // wind down for a second or two. There the request must be answered; the
    // time is checked in the plain build.
    constexpr std::chrono::seconds kBound{10};
#else
    // Waiting for an idle one to time out would take 5 s; the bound leaves
    // room for a busy machine that stalls for a moment.
    constexpr std::chrono::seconds kBound{3};
#endif
    auto c = server().client();
    c.set_connection_timeout(kBound);
    c.set_read_timeout(kBound);
    auto start = Clock::now();
    Answer a = answer_of(c.Get("/api/generate/presets"));
    auto took = Clock::now() - start;
    EXPECT_EQ(a.status, 200) << a;
    EXPECT_LT(took, kBound);
    std::cout << "[ figures  ] a new request with 1000 idle connections open: "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0
              << " ms\n";
}

TEST_F(HostilePeers, AnUploadCutShortStoresNothingAndEndsItsConnection) {
    auto count = [] {
        Answer a = answer_of(server().client().Get("/api/clothing"));
        return a.status == 200 ? a.data().value("total", -1) : -1;
    };
    const int before = count();
    const std::string whole = upload_request("/api/clothing", "file");
    Socket s(server().port());
    s.send_text(whole.substr(0, whole.size() - 40));
    s.finish_sending();
    std::string got = s.read_for(3s);
    EXPECT_TRUE(s.closed());
    EXPECT_EQ(got.find("HTTP/1.1 201"), std::string::npos) << got.substr(0, 300);
    EXPECT_EQ(count(), before);
    expect_serving(server(), "an upload cut short");
}

TEST_F(HostilePeers, ARequestThatTricklesInIsClosedAtItsDeadlineWithOneLine) {
    // A JSON body read by the transport and a multipart body read by us, at
    // once: each trickles in a byte at a time.
    const std::vector<std::string> heads = {
        "POST /api/composition/presets HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n",
        "POST /api/clothing HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 5000\r\n\r\n"
        "--XyZ\r\n"};
    std::vector<std::unique_ptr<Socket>> sockets;
    for (const auto& head : heads) {
        sockets.push_back(std::make_unique<Socket>(server().port()));
        sockets.back()->send_text(head);
    }
    auto start = Clock::now();
    std::vector<Clock::duration> took(sockets.size(), Clock::duration::max());
    while (Clock::now() - start < 45s && std::any_of(took.begin(), took.end(), [](auto t) {
               return t == Clock::duration::max();
           })) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (took[i] != Clock::duration::max()) continue;
            sockets[i]->send_text(" ");
            sockets[i]->read_for(700ms);
            if (sockets[i]->closed()) took[i] = Clock::now() - start;
        }
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        SCOPED_TRACE(heads[i].substr(0, 30));
        EXPECT_LT(took[i], 40s);
        EXPECT_GT(took[i], 25s);
    }
    // The lines are written before the close, but reach the captured output
    // a moment later.
    for (auto wait = Clock::now(); Clock::now() - wait < 5s;) {
        if (count_of(server().log_text(), "did not arrive within") >= heads.size()) break;
        std::this_thread::sleep_for(50ms);
    }
    // At most one line for each connection, never one per slow read (a slow
    // machine may also end one by the read time-out, unlogged).
    EXPECT_LE(count_of(server().log_text(), "did not arrive within"), heads.size());
    expect_serving(server(), "trickling requests");
}

// ---- finished tasks --------------------------------------------------------

// Polls of one finished task at once, each on its own connection; their answers.
std::vector<Answer> concurrent_polls(const ServerProcess& server, const std::string& path) {
    constexpr int kPolls = 12;
    std::vector<Answer> answers(kPolls);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPolls; ++i) {
        threads.emplace_back([&, i] {
            auto c = server.client();
            ++ready;
            while (ready < kPolls) std::this_thread::yield();
            answers[i] = answer_of(c.Get(path));
        });
    }
    for (auto& t : threads) t.join();
    return answers;
}

// The stored names in uploads/<folder>, as local addresses.
std::vector<std::string> stored_addresses(const ServerProcess& server, const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(server.uploads_dir() / folder))
        out.push_back("/uploads/" + folder + "/" + e.path().filename().string());
    return out;
}

TEST_F(HostilePeers, ConcurrentPollsOfAFinishedTaskKeepOneCopy) {
    Answer garment = post_form("/api/clothing", {{"file", png(), "g.png"}});
    Answer model = post_form("/api/models", {{"files", jpeg(), "m.jpg"}});
    ASSERT_EQ(garment.status, 201) << garment;
    ASSERT_EQ(model.status, 201) << model;
    auto first = [](const json& d) { return d.is_array() ? d[0]["id"] : d["id"]; };
    control().set_default_sequence(
        json::array({{{"generation_status", "completed"},
                      {"result_url", fakes_->origin() + "/pictures/default.jpg"},
                      {"error_message", ""},
                      {"generation_progress", 100}}}));
    struct Case {
        std::string folder;  // where the copy is stored
        std::string submit;  // the request that starts the task
        json body;
        std::string address;   // the record's field that keeps the copy
        std::string finished;  // the record's status once finished
    };
    const std::vector<Case> cases = {
        {"generated",
         "/api/generate",
         {{"model_id", first(model.data())}, {"clothing_id", first(garment.data())}},
         "result_url",
         "done"},
        {"models", "/api/models", {{"prompt", "a model"}}, "image_url", "ready"},
        {"clothing", "/api/clothing", {{"prompt", "a garment"}}, "image_url", "ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        Answer started = post_json(c.submit, c.body);
        ASSERT_TRUE(started.status == 200 || started.status == 201) << started;
        const json record = started.data().is_array() ? started.data()[0] : started.data();
        const std::string path =
            c.folder == "generated"
                ? "/api/generate/task/" + record["flux_task_id"].get<std::string>()
                : c.submit + "/task/" + std::to_string(record["id"].get<long long>()) + "/poll";
        const auto before = stored_addresses(server(), c.folder).size();

        std::set<std::string> addresses;
        for (const auto& a : concurrent_polls(server(), path)) {
            ASSERT_EQ(a.status, 200) << a;
            EXPECT_EQ(a.data()["status"], c.finished) << a;
            addresses.insert(a.data()[c.address].get<std::string>());
        }
        EXPECT_EQ(addresses.size(), 1u);
        const auto files = stored_addresses(server(), c.folder);
        EXPECT_EQ(files.size(), before + 1);
        EXPECT_EQ(std::count(files.begin(), files.end(), *addresses.begin()), 1);
    }
}

// While another program holds the database, a record cannot be written:
// every picture stored for it is removed again, and a finished task is
// finished (with its picture) by the next poll once the database is free.
TEST_F(HostilePeers, APictureWhoseRecordCannotBeWrittenIsNotKept) {
    Answer garment = post_form("/api/clothing", {{"file", png(), "g.png"}});
    Answer model = post_form("/api/models", {{"files", jpeg(), "m.jpg"}});
    ASSERT_EQ(garment.status, 201) << garment;
    ASSERT_EQ(model.status, 201) << model;
    control().set_default_sequence(
        json::array({{{"generation_status", "completed"},
                      {"result_url", fakes_->origin() + "/pictures/default.jpg"},
                      {"error_message", ""},
                      {"generation_progress", 100}}}));
    const json pair = {{"model_id", model.data()["id"]}, {"clothing_id", garment.data()["id"]}};
    auto task_of = [](const Answer& a) {
        return "/api/generate/task/" + a.data()["flux_task_id"].get<std::string>();
    };
    Answer finished = post_json("/api/generate", pair);
    ASSERT_EQ(finished.status, 200) << finished;
    ASSERT_EQ(answer_of(server().client().Get(task_of(finished))).data()["status"], "done");
    Answer tryon = post_json("/api/generate", pair);
    Answer generated_model = post_json("/api/models", {{"prompt", "a model"}});
    Answer generated_garment = post_json("/api/clothing", {{"prompt", "a garment"}});
    for (const Answer* a : {&tryon, &generated_model, &generated_garment})
        ASSERT_TRUE(a->status == 200 || a->status == 201) << *a;
    auto poll_of = [](const std::string& prefix, const Answer& a) {
        const json& record = a.data().is_array() ? a.data()[0] : a.data();
        return prefix + "/task/" + std::to_string(record["id"].get<long long>()) + "/poll";
    };
    const std::vector<std::string> folders = {"generated", "models", "clothing"};
    std::map<std::string, std::size_t> before;
    for (const auto& f : folders) before[f] = stored_addresses(server(), f).size();

    std::vector<std::pair<std::string, std::function<Answer()>>> requests = {
        {"a try-on's poll", [&] { return answer_of(server().client().Get(task_of(tryon))); }},
        {"a generated model's poll",
         [&] { return answer_of(server().client().Get(poll_of("/api/models", generated_model))); }},
        {"a generated garment's poll",
         [&] {
             return answer_of(server().client().Get(poll_of("/api/clothing", generated_garment)));
         }},
        {"a garment's upload",
         [&] {
             return post_form("/api/clothing", {{"file", png(), "h.png"}});
         }},
        {"a model's upload",
         [&] {
             return post_form("/api/models", {{"files", jpeg(), "n.jpg"}});
         }},
        {"a model from a try-on",
         [&] {
             return post_json(
                 "/api/models/from-tryon/" + std::to_string(finished.data()["id"].get<long long>()),
                 json::object());
         }},
    };
    {
        DatabaseFile holder(server().data_dir() / "fitloom.db", true);
        holder.rows("BEGIN EXCLUSIVE");
        std::vector<std::future<Answer>> answers;
        for (auto& [what, request] : requests)
            answers.push_back(std::async(std::launch::async, request));
        for (std::size_t i = 0; i < requests.size(); ++i) {
            Answer a = answers[i].get();
            EXPECT_GE(a.status, 500) << requests[i].first << ": " << a;
        }
        holder.rows("ROLLBACK");
    }
    for (const auto& f : folders) EXPECT_EQ(stored_addresses(server(), f).size(), before[f]) << f;

    Answer again = answer_of(server().client().Get(task_of(tryon)));
    ASSERT_EQ(again.status, 200) << again;
    EXPECT_EQ(again.data()["status"], "done");
    const auto files = stored_addresses(server(), "generated");
    EXPECT_EQ(files.size(), before["generated"] + 1);
    EXPECT_EQ(std::count(files.begin(), files.end(), again.data()["result_url"].get<std::string>()),
              1);
}

// ---- a changing machine ----------------------------------------------------

TEST(HostileMachine, WritesAreRefusedOnceTheDataDirectoryIsGone) {
    FakeServices fakes;
    ServerProcess server(studio_options(fakes));
    Answer first =
        answer_of(server.client().Post("/api/models", multipart({{"files", png(), "a.png"}}).body,
                                       multipart({{"files", png(), "a.png"}}).content_type));
    ASSERT_EQ(first.status, 201) << first;
    fs::remove_all(server.data_dir());

    Multipart m = multipart({{"files", png(), "b.png"}});
    for (int i = 0; i < 3; ++i) {
        Answer a = answer_of(server.client().Post("/api/models", m.body, m.content_type));
        expect_failure(a, 500, "Internal server error", "upload after removal");
    }
    Answer settings = answer_of(
        server.client().Put("/api/settings", json({{"locale", "de"}}).dump(), "application/json"));
    expect_failure(settings, 500, "Internal server error", "settings after removal");
    std::string err = server.process().stderr_text();
    EXPECT_EQ(count_of(err, "no longer exists"), 4u) << err;
    EXPECT_NE(err.find("fitloom.db no longer exists"), std::string::npos) << err;
}

// A reference photo, or a try-on's picture copied into the models, whose
// write fails (here: the file-size limit stands for a full disk) leaves no
// file, whole or partial, under any name.
TEST(HostileMachine, AFailedWriteLeavesNoPartialFile) {
    FakeServices fakes;
    testing_support::TempDir wrapper_dir;
    fs::path wrapper = wrapper_dir.path() / "fitloom-small-disk";
    testing_support::write_file(
        wrapper, std::string("#!/bin/bash\nulimit -f 1024\nexec ") + FITLOOM_BINARY + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    ServerOptions options = studio_options(fakes);
    options.binary = wrapper;
    ServerProcess server(options);
    configure(server, fakes);

    std::string big = png() + std::string(3 * 1024 * 1024, 'x');
    Multipart m = multipart({{"image", big, "big.png"}});
    Answer a = answer_of(
        server.client().Post("/api/composition/analyze-structured", m.body, m.content_type));
    expect_failure(a, 500, "Internal server error", "photo over the disk");
    fs::path folder = server.uploads_dir() / "composition";
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
    // A photo that fits is stored whole.
    Multipart small = multipart({{"image", png(), "small.png"}});
    Answer ok = answer_of(server.client().Post("/api/composition/analyze-structured", small.body,
                                               small.content_type));
    EXPECT_EQ(ok.status, 200) << ok;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    fs::create_directories(server.uploads_dir() / "generated");
    testing_support::write_file(server.uploads_dir() / "generated" / "big.jpg", big);
    {
        DatabaseFile db(server.data_dir() / "fitloom.db", true);
        db.rows(
            "INSERT INTO generated_images (result_url, flux_task_id, status, prompt, created_at, "
            "updated_at) VALUES ('/uploads/generated/big.jpg', 'task', 'done', 'p', "
            "'2026-01-01T00:00:00', '2026-01-01T00:00:00')");
    }
    Answer copy =
        answer_of(server.client().Post("/api/models/from-tryon/1", "{}", "application/json"));
    expect_failure(copy, 500, "Internal server error", "try-on over the disk");
    fs::path models = server.uploads_dir() / "models";
    EXPECT_TRUE(!fs::exists(models) || fs::is_empty(models));
    Answer listed = answer_of(server.client().Get("/api/models"));
    EXPECT_EQ(listed.data()["total"], 0) << listed;
}

// With a soft descriptor limit below a thousand, the studio raises it to the
// hard one and still answers while a thousand connections sit idle.
TEST(HostileMachine, TheDescriptorLimitIsRaisedAndIdleConnectionsMakeRoom) {
    testing_support::TempDir wrapper_dir;
    fs::path wrapper = wrapper_dir.path() / "fitloom-few-descriptors";
    testing_support::write_file(
        wrapper, std::string("#!/bin/bash\nulimit -Sn 256\nexec ") + FITLOOM_BINARY + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    ServerOptions options;
    options.binary = wrapper;
    ServerProcess server(options);

    std::ifstream limits("/proc/" + std::to_string(server.process().pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, hard) << line;
    }
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Socket>(server.port()));
    // The answer must come, not come fast: a sanitizer build among other
    // tests took more than a second to make room.
    auto c = server.client();
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(10, 0);
    Answer a = answer_of(c.Get("/api/settings"));
    EXPECT_EQ(a.status, 200) << a;
}

// The folder dialog in server-only mode: "No webview window available"
// whenever the window module loads, with a display or without one.
TEST(HostileMachine, TheFolderDialogSaysThereIsNoWindowWheneverTheModuleLoads) {
    if (!fs::exists(fs::path(FITLOOM_BINARY).parent_path() / "libfitloom_window.so"))
        GTEST_SKIP() << "the window module is not built";
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no display",
         {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
         "No webview window available"},
        {"a display that cannot be opened", {{"DISPLAY", ":97"}}, "No webview window available"},
        {"module missing",
         {{"FITLOOM_WINDOW_LIB", "/nonexistent/libfitloom_window.so"}},
         "Desktop window library is not available"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ServerOptions options;
        options.env = tc.env;
        ServerProcess server(options);
        Answer a = answer_of(server.client().Post("/api/download/browse-folder", "", "text/plain"));
        expect_failure(a, 400, tc.message, tc.what);
    }
}

// With too little address space for a thread per connection, connections
// whose thread cannot be started are closed and the studio goes on serving.
TEST(HostileMachine, AConnectionWhoseThreadCannotStartIsClosedNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    testing_support::TempDir wrapper_dir;
    fs::path wrapper = wrapper_dir.path() / "fitloom-few-threads";
    testing_support::write_file(wrapper, std::string("#!/bin/bash\nulimit -v 900000\nexec ") +
                                             FITLOOM_BINARY + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    ServerOptions options;
    options.binary = wrapper;
    options.env["MALLOC_ARENA_MAX"] = "2";
    ServerProcess server(options);

    std::vector<std::unique_ptr<Socket>> busy;
    for (int i = 0; i < 300; ++i) {
        busy.push_back(std::make_unique<Socket>(server.port()));
        // A head that never ends keeps the connection's thread busy.
        busy.back()->send_text("GET /api/generate/presets HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    std::this_thread::sleep_for(1s);
    int closed = 0;
    for (const auto& s : busy) {
        s->read_for(5ms);
        if (s->closed()) ++closed;
    }
    busy.clear();
    ASSERT_TRUE(server.process().running()) << server.process().stderr_text();
    Answer a = answer_of(server.client().Get("/api/generate/presets"));
    EXPECT_EQ(a.status, 200) << a;
    if (closed == 0) GTEST_SKIP() << "every thread could be started here";
    EXPECT_EQ(count_of(server.process().stderr_text(), "Cannot start a thread"), 1u);
}

}  // namespace
}  // namespace reliability
