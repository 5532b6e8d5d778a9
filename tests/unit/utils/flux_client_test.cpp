// The image service client against the fake services.
#include "utils/flux_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "client_fixture.h"
#include "fakes_control.h"
#include "net/errors.h"
#include "platform/logging.h"
#include "test_support.h"

namespace {

using namespace fitloom;
using json = nlohmann::ordered_json;

// The tests look for this exact text in request headers, where it must appear, and in error texts
// and the log, where it must not.
constexpr const char* kKey = "pk-test-0123456789";
constexpr const char* kNotConfigured =
    "Pictova API is not configured. Please set API Key in Settings.";

// Runs the client against the fake services that the base fixture holds. Each test calls the
// client with service_, then reads back what the fake recorded through sent() and what the client
// logged through log_lines().
class FluxClient : public testing_support::ServiceClientTest {
  protected:
    // The base suite set-up comes first because the origin is read from fakes_. The variable is
    // overwritten if it is already set, so a value from the surrounding environment cannot lead
    // the tests elsewhere.
    static void SetUpTestSuite() {
        ServiceClientTest::SetUpTestSuite();
        setenv("PICTOVA_ORIGIN", fakes_->origin().c_str(), 1);
    }

    void SetUp() override {
        ServiceClientTest::SetUp();
        set_key(kKey);
    }

    // Replaces the whole service record, asking base_url() again each time, so a test can change
    // the key alone and keep the address of the fake.
    void set_key(const std::string& key) { service_ = {key, flux_client::base_url()}; }

    // Gives the recorded requests under the prefix from the whole test so far, in the order sent.
    // A second call in one test therefore finds its request at index 1, not 0.
    json sent() { return control().requests_with_prefix("/api/agent/"); }

    // The log lines of this module written during the test.
    std::vector<std::string> log_lines() {
        // The log file is read anew at each call, so the count grows during a test; later checks
        // count the earlier lines too.
        std::istringstream in(testing_support::read_file(dir_.path() / "test.log"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.find("[utils.flux_client]") != std::string::npos) out.push_back(line);
        }
        return out;
    }

    flux_client::Service service_;
};

using testing_support::error_of;

TEST_F(FluxClient, WithoutAKeyNothingIsSent) {
    set_key("");
    for (auto& call : std::vector<std::function<void()>>{
             [&] { flux_client::generate_image(service_, "p"); },
             [&] { flux_client::edit_image(service_, "p", {"data:image/png;base64,AAAA"}); },
             [&] { flux_client::get_task(service_, "t1"); },
             [&] { flux_client::get_task(service_, "t1", "generate"); },
         }) {
        // All four calls must fail with the same configuration error, whichever path they would
        // have taken.
        EXPECT_EQ(error_of(call), std::string("config: ") + kNotConfigured);
    }
    EXPECT_EQ(sent().size(), 0u);
    auto lines = log_lines();
    // Only the edit logs here: its INFO line is written before the missing key stops the call, so
    // one line appears although no request was sent.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[INFO] [utils.flux_client] Pictova edit: prompt=p width=1024 "
                            "height=1024 images_count=1"),
              std::string::npos)
        << lines[0];
}

TEST_F(FluxClient, GenerateSendsOneSquarePictureRequest) {
    auto id = flux_client::generate_image(service_, "a red \"silk\" dress");
    ASSERT_TRUE(id);
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the prefix.
    EXPECT_EQ(id->rfind("gen-", 0), 0u);

    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/agent/image-generate/generate");
    // The recorded body is compared as text, which fixes the order of the members and the absence
    // of spaces as well as the values.
    EXPECT_EQ(r["body"],
              R"({"prompt":"a red \"silk\" dress","width":1024,"height":1024,"count":1})");
    EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kKey);
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    // Leaves out the headers that an HTTP library adds by itself. What remains must be exactly the
    // two the client sets, so a newly added header fails the test.
    std::set<std::string> own;
    for (const auto& [name, value] : r["headers"].items()) {
        if (name != "host" && name != "accept" && name != "content-length") own.insert(name);
    }
    EXPECT_EQ(own, (std::set<std::string>{"authorization", "content-type"}));
    EXPECT_TRUE(log_lines().empty());

    flux_client::generate_image(service_, "p", 512, 768);
    EXPECT_EQ(sent()[1]["body"], R"({"prompt":"p","width":512,"height":768,"count":1})");
}

// Four pictures go in and the first three are sent in their order, while the log line counts what
// the caller passed: images_count=4.
TEST_F(FluxClient, EditSendsTheFirstThreePicturesAndLogsHowManyCame) {
    std::vector<std::string> images{"data:image/jpeg;base64,AAA", "data:image/jpeg;base64,BBB",
                                    "https://example.com/c.png", "data:image/png;base64,DDD"};
    auto id = flux_client::edit_image(service_, "wear it", images);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->rfind("edit-", 0), 0u);

    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/agent/image-edit/generate");
    EXPECT_EQ(requests[0]["body"], R"({"prompt":"wear it","images":["data:image/jpeg;base64,AAA",)"
                                   R"("data:image/jpeg;base64,BBB","https://example.com/c.png"],)"
                                   R"("width":1024,"height":1024})");
    EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[INFO] [utils.flux_client] Pictova edit: prompt=wear it width=1024 "
                            "height=1024 images_count=4"),
              std::string::npos)
        << lines[0];

    flux_client::edit_image(service_, "p", {}, 640, 480);
    // An empty picture list is still sent, as an empty array, and does not stop the request.
    EXPECT_EQ(sent()[1]["body"], R"({"prompt":"p","images":[],"width":640,"height":480})");
}

TEST_F(FluxClient, TaskIdIsTakenAsItComes) {
    struct Case {
        json answer;
        std::optional<std::string> id;
    };
    // KEY stands for the member that holds the identifier. A missing member or a null gives no
    // identifier, and a number is turned into its text, so 12345 becomes "12345". The "ID" row has
    // no KEY and goes out unchanged, as a member the client must ignore.
    for (const auto& c : std::vector<Case>{{json::object(), std::nullopt},
                                           {{{"other", "x"}}, std::nullopt},
                                           {{{"ID", "x"}}, std::nullopt},
                                           {{{"KEY", nullptr}}, std::nullopt},
                                           {{{"KEY", "abc-123"}}, "abc-123"},
                                           {{{"KEY", 12345}}, "12345"}}) {
        // Each row runs twice, once per operation, because a generation answers with generation_id
        // and an edit with edit_id.
        for (const char* key : {"generation_id", "edit_id"}) {
            std::string text = c.answer.dump();
            auto pos = text.find("KEY");
            if (pos != std::string::npos) text.replace(pos, 3, key);
            bool generate = std::string(key) == "generation_id";
            control().script({{"path", generate ? "/api/agent/image-generate/generate"
                                                : "/api/agent/image-edit/generate"},
                              {"body", text},
                              {"content_type", "application/json"}});
            auto id = generate ? flux_client::generate_image(service_, "p")
                               : flux_client::edit_image(service_, "p", {"x"});
            EXPECT_EQ(id, c.id) << text;
        }
    }
}

// A member that is absent takes its default: "pending", empty texts and progress 0. A member that
// is present is passed on as it is, even a null or a progress of "50%". The one translation is the
// exact word "completed" to "done"; "Completed" and "COMPLETED" stay untouched.
TEST_F(FluxClient, ProgressRecordFillsOnlyAbsentMembers) {
    struct Case {
        json answer;
        json status, result_url, error_message, progress;
    };
    for (const auto& c : std::vector<Case>{
             {json::object(), "pending", "", "", 0},
             {{{"generation_status", "completed"}, {"result_url", "https://r/x.png"}},
              "done",
              "https://r/x.png",
              "",
              0},
             {{{"generation_status", "Completed"}}, "Completed", "", "", 0},
             {{{"generation_status", "COMPLETED"}}, "COMPLETED", "", "", 0},
             {{{"generation_status", "queued"}, {"generation_progress", 42.5}},
              "queued",
              "",
              "",
              42.5},
             {{{"generation_status", "failed"}, {"error_message", "NSFW"}},
              "failed",
              "",
              "NSFW",
              0},
             {{{"generation_status", nullptr},
               {"result_url", nullptr},
               {"error_message", nullptr},
               {"generation_progress", nullptr}},
              nullptr,
              nullptr,
              nullptr,
              nullptr},
             {{{"generation_status", "generating"}, {"generation_progress", "50%"}, {"extra", 1}},
              "generating",
              "",
              "",
              "50%"},
         }) {
        // The same task is given a new one-answer sequence in each turn, so the poll that follows
        // sees only this row's record.
        control().set_task_sequence("t1", json::array({c.answer}));
        auto p = flux_client::get_task(service_, "t1");
        EXPECT_EQ(p.status, c.status) << c.answer;
        EXPECT_EQ(p.result_url, c.result_url) << c.answer;
        EXPECT_EQ(p.error_message, c.error_message) << c.answer;
        EXPECT_EQ(p.progress, c.progress) << c.answer;
    }
}

// Only the exact word "generate" leads to the generation path. No kind, "edit", "Generate" and an
// empty kind all lead to the edit path, so a misspelt kind gives no error but asks the other
// endpoint.
TEST_F(FluxClient, KindChoosesTheProgressPath) {
    flux_client::get_task(service_, "t1", "generate");
    flux_client::get_task(service_, "t2");
    flux_client::get_task(service_, "t3", "edit");
    flux_client::get_task(service_, "t4", "Generate");
    flux_client::get_task(service_, "t5", "");
    std::vector<std::string> paths;
    for (const auto& r : sent()) {
        paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        // A poll is a GET without a body, yet it carries the same two headers as the POST
        // requests.
        EXPECT_EQ(r["body"], "");
        EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kKey);
        EXPECT_EQ(r["headers"]["content-type"], "application/json");
    }
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "GET /api/agent/image-generate/t1/progress",
                         "GET /api/agent/image-edit/t2/progress",
                         "GET /api/agent/image-edit/t3/progress",
                         "GET /api/agent/image-edit/t4/progress",
                         "GET /api/agent/image-edit/t5/progress",
                     }));
}

TEST_F(FluxClient, ATaskAdvancesOnlyWhenPolled) {
    auto id = flux_client::edit_image(service_, "p", {"a", "b"});
    ASSERT_TRUE(id);
    std::vector<std::string> states;
    for (int i = 0; i < 4; ++i)
        states.push_back(flux_client::get_task(service_, *id).status.get<std::string>());
    // Four polls for three states: the last one shows that a finished task stays "done" when it is
    // asked again.
    EXPECT_EQ(states, (std::vector<std::string>{"pending", "generating", "done", "done"}));
    EXPECT_EQ(flux_client::get_task(service_, *id).result_url,
              fakes_->origin() + "/pictures/default.jpg");
}

// The identifier must stay one path segment. Slashes, question marks, hashes and spaces are
// percent-encoded, so "a/../../b?c#d" gives "a%2F..%2F..%2Fb%3Fc%23d". An identifier that is just
// ".." has its dots encoded as well, since a plain dot segment would be resolved away.
TEST_F(FluxClient, ATaskIdCannotChangeThePath) {
    for (std::string id : {"a/../../b?c#d", "..", "x y"}) flux_client::get_task(service_, id);
    std::vector<std::string> targets;
    for (const auto& r : sent()) targets.push_back(r["target"].get<std::string>());
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/api/agent/image-edit/a%2F..%2F..%2Fb%3Fc%23d/progress",
                           "/api/agent/image-edit/%2E%2E/progress",
                           "/api/agent/image-edit/x%20y/progress",
                       }));
}

TEST_F(FluxClient, ErrorStatusesFailAndOnlyTheEditLogsThem) {
    // The prefix has 22 characters, so the whole value has 100022, the size the log line must
    // name. The 64 characters kept in the log are the prefix and 42 of the Qs.
    std::string picture = "data:image/png;base64," + std::string(100000, 'Q');
    control().script({{"path", "/api/agent/image-edit/generate"},
                      {"status", 500},
                      {"json", {{"error", "internal"}}}});
    std::string text = error_of([&] {
        flux_client::edit_image(service_, "dress", {picture, "b"});
    });
    EXPECT_EQ(text.rfind("service: ", 0), 0u) << text;
    EXPECT_NE(text.find("500"), std::string::npos) << text;

    auto lines = log_lines();
    // The INFO line of the call, then one ERROR line with the request and one with the answer.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("[ERROR] [utils.flux_client] Pictova edit request failed: "
                            R"({"prompt":"dress","images":[")" +
                            picture.substr(0, 64) +
                            "…(100022 bytes)\",\"b\"],"
                            R"("width":1024,"height":1024})"),
              std::string::npos)
        << lines[1].substr(0, 400);
    // A run of 65 Qs could come only from a picture written out beyond its first 64 characters.
    EXPECT_EQ(lines[1].find(std::string(65, 'Q')), std::string::npos);
    EXPECT_NE(lines[2].find(
                  R"([ERROR] [utils.flux_client] Pictova edit response 500: {"error":"internal"})"),
              std::string::npos)
        << lines[2];

    for (int status : {400, 401, 404, 503, 599}) {
        control().script({{"path", "/api/agent/image-generate/generate"}, {"status", status}});
        control().script(
            {{"path", "/api/agent/image-edit/t1/progress"}, {"status", status}, {"body", "nope"}});
        // The two calls use different paths, and an answer was scripted for each, so both meet the
        // status of this turn.
        for (auto& call :
             std::vector<std::function<void()>>{[&] { flux_client::generate_image(service_, "p"); },
                                                [&] { flux_client::get_task(service_, "t1"); }}) {
            text = error_of(call);
            EXPECT_EQ(text.rfind("service: ", 0), 0u) << text;
            EXPECT_NE(text.find(std::to_string(status)), std::string::npos) << text;
            EXPECT_EQ(text.find(kKey), std::string::npos);
        }
    }
    // Still the three lines of the edit: ten failed generations and polls have added none.
    EXPECT_EQ(log_lines().size(), 3u);
    // Searches the complete log file and not just this client's lines, so the key may not appear
    // through another module either.
    EXPECT_EQ(testing_support::read_file(dir_.path() / "test.log").find(kKey), std::string::npos);
}

TEST_F(FluxClient, UnreadableAnswersFail) {
    struct Case {
        std::string body;
        std::string content_type;
    };
    // Valid JSON is not enough, since the array and the bare string parse but are not objects. The
    // last row is cut after the colon.
    for (const auto& c : std::vector<Case>{{"<html>ok</html>", "text/html"},
                                           {"", "application/json"},
                                           {"[1,2]", "application/json"},
                                           {"\"edit-1\"", "application/json"},
                                           {"{\"edit_id\": ", "application/json"}}) {
        for (const char* path :
             {"/api/agent/image-generate/generate", "/api/agent/image-edit/generate",
              "/api/agent/image-edit/t1/progress"}) {
            control().script({{"path", path}, {"body", c.body}, {"content_type", c.content_type}});
        }
        for (auto& call : std::vector<std::function<void()>>{
                 [&] { flux_client::generate_image(service_, "p"); },
                 [&] { flux_client::edit_image(service_, "p", {"x"}); },
                 [&] { flux_client::get_task(service_, "t1"); }}) {
            std::string text = error_of(call);
            EXPECT_EQ(text.rfind("service: ", 0), 0u) << c.body << " -> " << text;
        }
    }
}

TEST_F(FluxClient, TransportFailuresAreServiceErrorsWithoutLogLines) {
    control().script({{"path", "/api/agent/image-edit/generate"}, {"action", "drop"}});
    std::string text = error_of([&] { flux_client::edit_image(service_, "p", {"x"}); });
    // A dropped connection has no status to report, so the message names the method and the full
    // address instead.
    EXPECT_EQ(text.rfind("service: POST " + fakes_->origin() + "/api/agent/image-edit/generate", 0),
              0u)
        << text;

    // A poll waits 15 seconds at most.
    control().script({{"path", "/api/agent/image-edit/slow/progress"}, {"action", "hang"}});
    auto start = std::chrono::steady_clock::now();
    text = error_of([&] { flux_client::get_task(service_, "slow"); });
    // The time is taken before the reset, so that whatever the reset costs does not count as
    // waiting.
    auto waited = std::chrono::steady_clock::now() - start;
    control().reset();
    EXPECT_EQ(text.rfind("service: GET ", 0), 0u) << text;
    EXPECT_NE(text.find("Timeout"), std::string::npos) << text;
    // The bounds leave a second below the 15 and five above, so that a loaded machine does not
    // fail the test, while a poll that gives up at once or waits much longer does.
    EXPECT_GE(waited, std::chrono::seconds(14));
    EXPECT_LT(waited, std::chrono::seconds(20));

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);  // the INFO line of the edit
    EXPECT_NE(lines[0].find("[INFO]"), std::string::npos);
}

}  // namespace
