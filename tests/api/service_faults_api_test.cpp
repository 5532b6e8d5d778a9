// Faults of the outside services, played by the fakes: error statuses,
// answers that are not JSON (or are hostile JSON), dropped and cut
// connections, a service that never answers, bodies over the limits. Every
// route answers as it should, no record changes, and the server keeps all its
// workers. Run under scripts/with-keyring.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "reliability_support.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

// JSON text nested `depth` arrays deep.
std::string deep_json(std::size_t depth) {
    // The brackets balance, so the text is valid JSON: depth 2 gives [[]], and the depth of 100000
    // used below gives 200000 bytes. That is far under the 17 MiB of the over-limit faults, so
    // nesting is the only thing unusual about it.
    return std::string(depth, '[') + std::string(depth, ']');
}

// The fault tables fill this struct by position, so the order of its members is part of their
// meaning. An entry that names only the first two gets bytes_arrive false and no raw_picture.
struct Fault {
    std::string name;
    json script;                // the script without its path
    // PictureHostFaults picks the expected outcome of submissions and saves by this flag; the
    // tests built on api_faults do not read it.
    bool bytes_arrive = false;  // a whole body arrives, only its content is wrong
    // When this is not empty, the picture host stores these bytes as the picture and the script
    // member is ignored.
    std::string raw_picture;    // served as the picture instead of a script
};

// Faults any peer may show.
std::vector<Fault> api_faults(const json& good_answer) {
    // This is 17825792 bytes. The size is used twice: once plainly and once chunked, where HTTP
    // announces no length beforehand, so the excess can only be noticed while the body arrives.
    const std::size_t over_api_limit = 17u * 1024u * 1024u;
    // Only the cut-short entry uses good_answer. Each caller passes an answer that suits its own
    // route, so that the failure comes from the cut and not from the content.
    return {
        {"500 with JSON", {{"status", 500}, {"json", {{"error", "boom"}}}}},
        {"503 with text", {{"status", 503}, {"body", "Service Unavailable"}}},
        {"429", {{"status", 429}, {"json", {{"error", "slow down"}}}}},
        {"401", {{"status", 401}, {"json", {{"error", "bad token"}}}}},
        {"200 not JSON", {{"body", "<html>oops</html>"}}},
        {"200 empty", {{"body", ""}}},
        {"200 JSON array", {{"json", json::array({1, 2})}}},
        {"200 JSON text", {{"json", "just text"}}},
        {"200 deep JSON", {{"body", deep_json(100000)}, {"content_type", "application/json"}}},
        {"dropped", {{"action", "drop"}}},
        {"cut short", {{"action", "cut"}, {"json", good_answer}}},
        {"body over the limit", {{"body_bytes", over_api_limit}}},
        {"chunked body over the limit", {{"body_bytes", over_api_limit}, {"chunked", true}}},
    };
}

// All tests of the suite share one server and one set of fakes. Records therefore pile up from
// test to test, and the tests compare counts and records with values taken just before a fault
// instead of expecting fixed totals.
class ServiceFaults : public ::testing::Test {
  protected:
    // The fakes must exist first, because studio_options puts their address into the environment
    // the server is started with.
    static void SetUpTestSuite() {
        fakes_ = new FakeServices();
        server_ = new ServerProcess(studio_options(*fakes_));
        save_dir_ = new testing_support::TempDir();
    }
    // The server goes before the fakes, so it never runs with its outside services already gone.
    static void TearDownTestSuite() {
        delete save_dir_;
        delete server_;
        delete fakes_;
    }
    // The reset clears what the test before left at the fakes. Saving the settings again gives
    // each test the same keys, model and gateway address; if that fails, configure throws and the
    // test body does not run.
    void SetUp() override {
        control().reset();
        configure(*server_, *fakes_);
    }
    // GoogleTest calls this after a failed test body too, so a server that went down or no longer
    // answers is reported with the test that caused it.
    void TearDown() override { expect_serving(*server_, "the faults"); }

    static FakesControl control() { return FakesControl(*fakes_); }
    // Each call gets a client of its own, so requests made from several threads do not queue
    // behind one another on a shared connection.
    static httplib::Client client() { return server_->client(); }
    // A missing answer comes back as status 0 and does not throw here. Calling data() on it does
    // throw, so a test checks the status first where an answer may be missing.
    static Answer get(const std::string& path) { return answer_of(client().Get(path)); }
    static Answer post_json(const std::string& path, const json& body) {
        return answer_of(client().Post(path, body.dump(), "application/json"));
    }
    // The fault is copied before the path is set, so one entry of a table can be aimed at several
    // service paths in turn.
    static void script(const std::string& path, const json& fault) {
        json s = fault;
        s["path"] = path;
        control().script(s);
    }
    // One item per page keeps the answer small, since only the total is read. A list that does not
    // answer 200 gives -1, which no real count can equal.
    static long long total(const std::string& list_path) {
        Answer a = get(list_path + "?page_size=1");
        return a.status == 200 ? a.data()["total"].get<long long>() : -1;
    }
    // Counts direct entries only, without going into subfolders. A folder that does not exist sets
    // the error code and counts as 0, so a count may be taken before anything was stored there.
    static std::size_t files_in(const fs::path& dir) {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
    // Reads the record straight from the database, because asking for a try-on through its task
    // route makes the server poll the service and could itself change the record. Including
    // updated_at means that even a rewrite with equal values can show.
    static std::vector<std::string> tryon_row(long long id) {
        DatabaseFile db(server_->data_dir() / "fitloom.db");
        auto rows = db.rows(
            "SELECT status, result_url, error_message, updated_at, flux_task_id FROM "
            "generated_images WHERE id = " +
            std::to_string(id));
        // An id without a record gives an empty row, which differs from a found record with its
        // five columns.
        return rows.empty() ? std::vector<std::string>{} : rows.front();
    }

    // The form field depends on the route: models take "files", clothing takes "file". A refused
    // upload is reported here and returns 0, so the caller goes on with an id that stands for no
    // record.
    static long long upload(const std::string& prefix, const std::string& field) {
        Multipart m = multipart({{field, png(), "pic.png"}});
        Answer a = answer_of(client().Post(prefix, m.body, m.content_type));
        EXPECT_EQ(a.status, 201) << a;
        return a.status == 201 ? a.data()["id"].get<long long>() : 0;
    }
    // Starts a generation from a prompt and returns the new record. Its id and flux_task_id are
    // what the tests need to build the studio's poll path and the service's progress path.
    static json generating(const std::string& prefix) {
        Answer a = post_json(prefix, {{"prompt", "a linen shirt"}});
        EXPECT_EQ(a.status, 201) << a;
        return a.data();
    }
    // A try-on record in state pending, from two uploaded pictures.
    static json pending_tryon() {
        // Unlike uploads and generations, which answer 201, a submitted try-on answers 200.
        long long model = upload("/api/models", "files");
        long long clothing = upload("/api/clothing", "file");
        Answer a = post_json("/api/generate", {{"model_id", model}, {"clothing_id", clothing}});
        EXPECT_EQ(a.status, 200) << a;
        return a.data();
    }

    static FakeServices* fakes_;
    static ServerProcess* server_;
    static testing_support::TempDir* save_dir_;
};
FakeServices* ServiceFaults::fakes_ = nullptr;
ServerProcess* ServiceFaults::server_ = nullptr;
testing_support::TempDir* ServiceFaults::save_dir_ = nullptr;

TEST_F(ServiceFaults, FailedSubmissionsStoreNothing) {
    const long long model = upload("/api/models", "files");
    const long long clothing = upload("/api/clothing", "file");
    // The path is the studio's route, service_path the address at the fakes that the route calls
    // in turn, and list the route whose total shows whether a record was stored.
    struct Route {
        std::string path, service_path;
        json body;
        std::string list;
    };
    // The model request asks for two pictures at once, so the unchanged total also rules out that
    // one of the two records was kept.
    const std::vector<Route> routes = {
        {"/api/models",
         "/api/agent/image-generate/generate",
         {{"prompt", "p"}, {"count", 2}},
         "/api/models"},
        {"/api/clothing", "/api/agent/image-generate/generate", {{"prompt", "p"}}, "/api/clothing"},
        {"/api/generate",
         "/api/agent/image-edit/generate",
         {{"model_id", model}, {"clothing_id", clothing}},
         "/api/generate/gallery"},
    };
    for (const auto& route : routes) {
        // The good answer carries both ids, generation_id for image-generate and edit_id for
        // image-edit, so the same table suits all three routes.
        for (const auto& fault : api_faults({{"generation_id", "g"}, {"edit_id", "e"}})) {
            const long long before = total(route.list);
            script(route.service_path, fault.script);
            Answer a = post_json(route.path, route.body);
            const std::string what = route.path + " / " + fault.name;
            // An empty message skips the comparison of the whole text, as the wording differs from
            // fault to fault. Only the prefix is checked on the next line, where rfind from
            // position 0 returns 0 exactly when the message starts with it.
            expect_failure(a, 400, "", what);
            EXPECT_EQ(a.message().rfind("Pictova API error: ", 0), 0u) << what << ": " << a;
            EXPECT_EQ(total(route.list), before) << what;
            control().clear_scripts();
        }
    }
}

TEST_F(ServiceFaults, FailedPollsLeaveRecordsAsTheyWere) {
    const json model = generating("/api/models");
    const json clothing = generating("/api/clothing");
    const json tryon = pending_tryon();
    const auto tryon_before = tryon_row(tryon["id"]);
    struct Route {
        std::string path, service_path, record_path;
    };
    // Models and clothing are polled by record id, try-ons by the service's task id. The empty
    // record_path of the try-on tells the loop to compare its database row instead of an API
    // answer.
    const std::vector<Route> routes = {
        {"/api/models/task/" + std::to_string(model["id"].get<long long>()) + "/poll",
         "/api/agent/image-generate/" + model["flux_task_id"].get<std::string>() + "/progress",
         "/api/models/" + std::to_string(model["id"].get<long long>())},
        {"/api/clothing/task/" + std::to_string(clothing["id"].get<long long>()) + "/poll",
         "/api/agent/image-generate/" + clothing["flux_task_id"].get<std::string>() + "/progress",
         "/api/clothing/" + std::to_string(clothing["id"].get<long long>())},
        {"/api/generate/task/" + tryon["flux_task_id"].get<std::string>(),
         "/api/agent/image-edit/" + tryon["flux_task_id"].get<std::string>() + "/progress", ""},
    };
    // This answer would finish a record if it arrived whole. Should a cut transfer be taken for a
    // complete one, the record would change and the comparison below would fail.
    const json done = {{"generation_status", "completed"},
                       {"result_url", fakes_->origin() + "/pictures/default.jpg"},
                       {"generation_progress", 100}};
    for (const auto& route : routes) {
        // Taken once for each route and not for each fault, so a small change left by any of the
        // faults still shows after the later ones.
        const json before = route.record_path.empty() ? json() : get(route.record_path).data();
        for (const auto& fault : api_faults(done)) {
            script(route.service_path, fault.script);
            Answer a = get(route.path);
            const std::string what = route.path + " / " + fault.name;
            expect_failure(a, 400, "", what);
            EXPECT_EQ(a.message().rfind("API error: ", 0), 0u) << what << ": " << a;
            if (route.record_path.empty()) {
                EXPECT_EQ(tryon_row(tryon["id"]), tryon_before) << what;
            } else {
                EXPECT_EQ(get(route.record_path).data(), before) << what;
            }
            control().clear_scripts();
        }
    }
    // The service recovers: the next polls carry the records on as usual.
    Answer next = get(routes[2].path);
    EXPECT_EQ(next.status, 200) << next;
    EXPECT_EQ(next.data()["status"], "pending");
}

TEST_F(ServiceFaults, FailedAnalysesAreReported) {
    const std::size_t stored_before = files_in(server_->uploads_dir() / "composition");
    auto faults = api_faults({{"choices", json::array()}});
    // Answers only the gateway can give wrongly.
    faults.push_back({"no choices", {{"json", {{"id", "x"}}}}});
    faults.push_back({"empty choices", {{"json", {{"choices", json::array()}}}}});
    faults.push_back({"content null", {{"reply", nullptr}}});
    faults.push_back({"content an object", {{"reply", {{"pose", "x"}}}}});
    faults.push_back({"deep reply text", {{"reply", deep_json(100000)}}});
    faults.push_back({"reply in a code fence", {{"reply", "```json\n{\"pose\":\"x\"}\n```"}}});
    // Counts the structured requests, each of which uploads a photo. The 13 common faults and the
    // 6 added ones make 19 uploads, so the composition folder must end with 19 more files.
    std::size_t sent = 0;
    for (const auto& fault : faults) {
        for (bool structured : {false, true}) {
            // The free-text analysis takes any reply text; only the structured one parses it.
            const bool text_reply =
                fault.name == "deep reply text" || fault.name == "reply in a code fence";
            script("/v1/chat/completions", fault.script);
            Answer a;
            if (structured) {
                Multipart m = multipart({{"image", jpeg(), "ref.jpg", "image/jpeg"}});
                a = answer_of(
                    client().Post("/api/composition/analyze-structured", m.body, m.content_type));
                ++sent;
            } else {
                a = post_json("/api/composition/analyze",
                              {{"image_url", "https://pictures.example/ref.jpg"}});
            }
            const std::string what = (structured ? "structured / " : "free text / ") + fault.name;
            // The scripts are cleared before the checks because the accepted free-text case leaves
            // the loop round early and would skip a call placed at the end.
            control().clear_scripts();
            if (text_reply && !structured) {
                EXPECT_EQ(a.status, 200) << what << ": " << a;
                continue;
            }
            expect_failure(a, 400, "", what);
            EXPECT_EQ(a.message().rfind("Analysis failed: ", 0), 0u) << what << ": " << a;
        }
    }
    // The uploaded reference photos stay stored, failed analysis or not.
    EXPECT_EQ(files_in(server_->uploads_dir() / "composition"), stored_before + sent);
}

TEST_F(ServiceFaults, PictureHostFaults) {
    const std::size_t over_fetch_limit = 51u * 1024u * 1024u;
    // Cutting at half the length keeps the start of the file, so the data begins like a real JPEG
    // and only its end is missing.
    std::string half_jpeg = jpeg().substr(0, jpeg().size() / 2);
    const std::vector<Fault> faults = {
        {"404", {{"status", 404}, {"body", "no such picture"}}},
        {"500", {{"status", 500}, {"json", {{"error", "x"}}}}},
        {"not a picture", {{"body", "hello, not a picture"}, {"content_type", "image/jpeg"}}, true},
        {"dropped", {{"action", "drop"}}},
        {"cut short", {{"action", "cut"}, {"body_bytes", 4000}, {"content_type", "image/jpeg"}}},
        {"body over the limit", {{"body_bytes", over_fetch_limit}}},
        {"chunked body over the limit", {{"body_bytes", over_fetch_limit}, {"chunked", true}}},
        {"truncated picture", json(), true, half_jpeg},
    };
    // Makes the picture host show the fault for /pictures/<name>.
    auto apply = [&](const std::string& name, const Fault& fault) {
        if (fault.raw_picture.empty()) {
            script("/pictures/" + name, fault.script);
        } else {
            control().put_picture(name, fault.raw_picture, "image/jpeg");
        }
    };
    const fs::path generated = server_->uploads_dir() / "generated";
    const fs::path models = server_->uploads_dir() / "models";

    // A model whose picture stayed at the service (its copy failed), for the
    // submissions below.
    const json remote_model = generating("/api/models");
    const std::string remote = fakes_->origin() + "/pictures/model-at-host.jpg";
    control().set_task_sequence(remote_model["flux_task_id"],
                                json::array({{{"generation_status", "completed"},
                                              {"result_url", remote},
                                              {"generation_progress", 100}}}));
    script("/pictures/model-at-host.jpg", {{"status", 404}});
    Answer ready =
        get("/api/models/task/" + std::to_string(remote_model["id"].get<long long>()) + "/poll");
    // The submissions in the loop need a model whose image_url still points at the picture host,
    // so the test stops here if that state was not reached.
    ASSERT_EQ(ready.status, 200) << ready;
    ASSERT_EQ(ready.data()["image_url"], remote);
    const long long clothing = upload("/api/clothing", "file");

    for (const auto& fault : faults) {
        // A finished try-on whose result cannot be copied keeps the remote address.
        const json tryon = pending_tryon();
        const std::string task = tryon["flux_task_id"];
        // The task id in the name gives every round its own picture, so nothing served for an
        // earlier fault can answer for this one.
        const std::string result = fakes_->origin() + "/pictures/result-" + task + ".jpg";
        control().set_task_sequence(task, json::array({{{"generation_status", "completed"},
                                                        {"result_url", result},
                                                        {"generation_progress", 100}}}));
        apply("result-" + task + ".jpg", fault);
        // The copy is made while the server handles the poll, so the count has to be taken before
        // that request.
        const std::size_t generated_before = files_in(generated);
        Answer done = get("/api/generate/task/" + task);
        EXPECT_EQ(done.status, 200) << fault.name << ": " << done;
        EXPECT_EQ(done.data()["status"], "done") << fault.name;
        EXPECT_EQ(done.data()["result_url"], result) << fault.name;
        // This holds for faults with bytes_arrive as well: plain text sent as image/jpeg and half
        // a JPEG are not kept as a copy, although the submission and the save below pass such
        // bytes on.
        EXPECT_EQ(files_in(generated), generated_before) << fault.name;
        control().clear_scripts();

        // The same for a generated model.
        const json model = generating("/api/models");
        control().set_task_sequence(model["flux_task_id"],
                                    json::array({{{"generation_status", "completed"},
                                                  {"result_url", result},
                                                  {"generation_progress", 100}}}));
        // The fault has to be set again because the scripts were cleared after the try-on part,
        // and the model's result uses the same address.
        apply("result-" + task + ".jpg", fault);
        const std::size_t models_before = files_in(models);
        Answer model_ready =
            get("/api/models/task/" + std::to_string(model["id"].get<long long>()) + "/poll");
        EXPECT_EQ(model_ready.status, 200) << fault.name << ": " << model_ready;
        EXPECT_EQ(model_ready.data()["status"], "ready") << fault.name;
        EXPECT_EQ(model_ready.data()["image_url"], result) << fault.name;
        EXPECT_EQ(files_in(models), models_before) << fault.name;
        control().clear_scripts();

        // A submission whose remote model picture cannot be fetched sends
        // nothing and stores nothing. Bytes that arrive whole are sent as
        // they are: the service judges the picture.
        const long long gallery_before = total("/api/generate/gallery");
        // The pending try-on made at the top of this round has already sent an edit request.
        // Without clearing, it would be counted too and the expected 1 or 0 would not hold.
        control().clear_requests();
        apply("model-at-host.jpg", fault);
        Answer submitted = post_json("/api/generate",
                                     {{"model_id", remote_model["id"]}, {"clothing_id", clothing}});
        const std::size_t edits = control().requests("/api/agent/image-edit/generate").size();
        if (fault.bytes_arrive) {
            EXPECT_EQ(submitted.status, 200) << fault.name << ": " << submitted;
            EXPECT_EQ(edits, 1u) << fault.name;
            EXPECT_EQ(total("/api/generate/gallery"), gallery_before + 1) << fault.name;
        } else {
            expect_failure(submitted, 500, "Internal server error", "submission / " + fault.name);
            EXPECT_EQ(edits, 0u) << fault.name;
            EXPECT_EQ(total("/api/generate/gallery"), gallery_before) << fault.name;
        }
        control().clear_scripts();

        // Saving a remote picture into a folder writes no file.
        apply("saved.jpg", fault);
        const std::size_t saved_before = files_in(save_dir_->path());
        Answer saved = post_json("/api/download/save",
                                 {{"image_url", fakes_->origin() + "/pictures/saved.jpg"},
                                  {"save_dir", save_dir_->path().string()},
                                  {"filename", "saved.jpg"}});
        if (fault.bytes_arrive) {
            // The save copies bytes as they come, whatever they are.
            EXPECT_EQ(saved.status, 200) << fault.name << ": " << saved;
            // Removing the saved file brings the folder back to saved_before, so the count after
            // the branches holds for both outcomes and the next round can use the name again.
            // After a failed save the path is empty and nothing is removed.
            fs::remove(saved.status == 200 ? fs::path(saved.data()["saved_path"].get<std::string>())
                                           : fs::path());
        } else {
            // A body over the fetch limit is refused as it streams in (the
            // file begun is removed) like any other failed transfer.
            expect_failure(saved, 400, "", "save / " + fault.name);
            EXPECT_EQ(saved.message().rfind("Download failed: ", 0), 0u) << fault.name << saved;
        }
        EXPECT_EQ(files_in(save_dir_->path()), saved_before) << fault.name;
        control().clear_scripts();
    }
}

// A service that never answers holds only the requests waiting on it, until
// the client's time-out ends them; everything else goes on at once.
TEST_F(ServiceFaults, ServiceThatNeverAnswersIsEndedByTheTimeOut) {
    const json model = generating("/api/models");
    const json clothing = generating("/api/clothing");
    const json tryon = pending_tryon();
    const auto tryon_before = tryon_row(tryon["id"]);
    const json model_before =
        get("/api/models/" + std::to_string(model["id"].get<long long>())).data();
    // The prefix covers the progress paths of both the model and the clothing task, and two times
    // allows one hang for each. Limiting it to GET leaves out the submissions, which are posted
    // under the same prefix.
    control().script(json{{"path", "/api/agent/image-generate/"},
                          {"prefix", true},
                          {"method", "GET"},
                          {"action", "hang"},
                          {"times", 2}});
    control().script(json{{"path", "/api/agent/image-edit/"},
                          {"prefix", true},
                          {"method", "GET"},
                          {"action", "hang"}});

    // Runs on a thread of its own, so it takes the path by value and makes its own client. The
    // time is measured inside, which keeps it free of any wait before the result is collected.
    auto poll = [](std::string path) {
        auto c = client();
        auto start = Clock::now();
        Answer a = answer_of(c.Get(path));
        return std::make_pair(a, std::chrono::duration<double>(Clock::now() - start).count());
    };
    auto m =
        std::async(std::launch::async, poll,
                   "/api/models/task/" + std::to_string(model["id"].get<long long>()) + "/poll");
    auto cl = std::async(
        std::launch::async, poll,
        "/api/clothing/task/" + std::to_string(clothing["id"].get<long long>()) + "/poll");
    auto t = std::async(std::launch::async, poll,
                        "/api/generate/task/" + tryon["flux_task_id"].get<std::string>());

    // Meanwhile the studio serves everyone else without delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        Answer a = get(i % 2 ? "/api/models?page_size=5" : "/api/generate/gallery");
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(a.status, 200) << a;
        // A request stuck behind one of the hanging polls would wait for most of their 15 s, so 2
        // s tells the two cases apart and still leaves room for a slow machine.
        EXPECT_LT(seconds, 2.0);
    }

    // The three polls wait side by side, so collecting them in turn takes about 15 s in all and
    // not 45. The upper bound of 25 s also rules out a second full wait, which would come to 30 s.
    for (auto* f : {&m, &cl, &t}) {
        auto [a, seconds] = f->get();
        expect_failure(a, 400, "", "hanging poll");
        EXPECT_EQ(a.message().rfind("API error: ", 0), 0u) << a;
        EXPECT_GE(seconds, 14.0) << a;  // the poll time-out is 15 s
        EXPECT_LT(seconds, 25.0) << a;
    }
    EXPECT_EQ(get("/api/models/" + std::to_string(model["id"].get<long long>())).data(),
              model_before);
    EXPECT_EQ(tryon_row(tryon["id"]), tryon_before);

    // Nothing was lost: the try-on goes on to its finished picture.
    control().reset();
    std::string task = tryon["flux_task_id"];
    json last;
    for (int i = 0; i < 3; ++i) last = get("/api/generate/task/" + task).data();
    EXPECT_EQ(last["status"], "done");
    // The local address shows that the finished picture was copied into the studio's own folder,
    // and not merely linked at the service.
    EXPECT_EQ(last["result_url"].get<std::string>().rfind("/uploads/generated/", 0), 0u) << last;
}

// Answers whose JSON nests far deeper than any real answer: the client reads
// them as unreadable answers. Each case gets a server of its own, so that one
// that brings its server down does not hide the others.
TEST(HostileServiceAnswers, DeeplyNestedMembersAreUnreadableAnswers) {
    FakeServices fakes;
    const std::string deep = deep_json(100000);
    // The answer is raw text put together from strings, so the test never builds a JSON value of
    // that depth itself. It stays empty for the structured reply, whose script is made further
    // down.
    struct Case {
        std::string name, service_path, answer;
    };
    const std::vector<Case> cases = {
        {"generation id", "/api/agent/image-generate/generate",
         R"({"generation_id":)" + deep + "}"},
        {"edit id", "/api/agent/image-edit/generate", R"({"edit_id":)" + deep + "}"},
        {"task status", "/api/agent/image-edit/{task}/progress",
         R"({"generation_status":)" + deep + "}"},
        {"task progress", "/api/agent/image-edit/{task}/progress",
         R"({"generation_status":"generating","generation_progress":)" + deep + "}"},
        {"structured reply", "/v1/chat/completions", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakesControl control(fakes);
        control.reset();
        ServerProcess server(studio_options(fakes));
        configure(server, fakes);
        auto client = server.client();
        auto post = [&](const std::string& path, const json& body) {
            return answer_of(client.Post(path, body.dump(), "application/json"));
        };
        Multipart m = multipart({{"files", png(), "m.png"}});
        long long model =
            answer_of(client.Post("/api/models", m.body, m.content_type)).data()["id"];
        m = multipart({{"file", png(), "c.png"}});
        long long clothing =
            answer_of(client.Post("/api/clothing", m.body, m.content_type)).data()["id"];
        json tryon_body = {{"model_id", model}, {"clothing_id", clothing}};
        Answer tryon = post("/api/generate", tryon_body);
        ASSERT_EQ(tryon.status, 200) << tryon;
        const std::string task = tryon.data()["flux_task_id"];
        std::string service_path = c.service_path;
        // The task id is known only after the try-on was submitted, so the table holds a
        // placeholder of 6 characters that is replaced here. Paths without it stay as they are.
        if (auto at = service_path.find("{task}"); at != std::string::npos)
            service_path.replace(at, 6, task);

        // Here the service's whole body is the deeply nested JSON. For the structured reply the
        // nesting sits inside the reply text instead, so it is met only when the studio parses
        // that text as a pose description.
        json s = {{"path", service_path}, {"body", c.answer}, {"content_type", "application/json"}};
        if (c.name == "structured reply")
            s = {{"path", service_path}, {"reply", R"({"pose":)" + deep + "}"}};
        control.script(s);

        Answer a;
        std::string prefix = "Pictova API error: ";
        // Each case sends the request that makes the studio read the prepared answer. Both task
        // cases fall to the last branch, which polls the try-on submitted above.
        if (c.name == "generation id") {
            a = post("/api/models", {{"prompt", "p"}});
        } else if (c.name == "edit id") {
            a = post("/api/generate", tryon_body);
        } else if (c.name == "structured reply") {
            a = post("/api/composition/analyze-structured",
                     {{"image_url", "https://x.example/r.jpg"}});
            prefix = "Analysis failed: ";
        } else {
            a = answer_of(client.Get("/api/generate/task/" + task));
            prefix = "API error: ";
        }
        expect_failure(a, 400, "", c.name);
        EXPECT_EQ(a.message().rfind(prefix, 0), 0u) << a;
        expect_serving(server, c.name);
        Answer models = answer_of(client.Get("/api/models"));
        // The one model is the uploaded one, so the failed generation added none. A list that does
        // not answer gives -1 and fails the check.
        EXPECT_EQ(models.status == 200 ? models.data()["total"].get<int>() : -1, 1);
        Answer gallery = answer_of(client.Get("/api/generate/gallery"));
        EXPECT_EQ(gallery.status, 200);
        if (gallery.status == 200) {
            // The single entry is the try-on submitted before the script was set: the failed
            // second submission stored nothing, and the unreadable polls did not move the first
            // one on from pending.
            EXPECT_EQ(gallery.data()["total"], 1);
            EXPECT_EQ(gallery.data()["list"][0]["status"], "pending");
        }
    }
}

}  // namespace
}  // namespace reliability
