// The two API keys never reach a file or an output of the studio. A session
// of its own saves two recognisable keys and uses every route that reads
// them, the failures that log request and answer bodies included, with the
// log rotated twice on the way; then every byte of fitloom.log and its
// backups, the server's standard error and output, fitloom.db and its -wal
// and -shm files is searched for the keys. Run under scripts/with-keyring.sh.
#include <gtest/gtest.h>

#include <iostream>

#include "../api/reliability_support.h"

namespace reliability {
namespace {

const std::string kPictovaKey = "sk-pictova-RECOGNISABLE-7f1d2c9be4a0";
const std::string kOpenRouterKey = "sk-or-v1-RECOGNISABLE-93ab41ce77d0";
// Distinctive middles, to catch a key cut short or wrapped in other text.
const std::vector<std::string> kNeedles = {kPictovaKey, kOpenRouterKey, "7f1d2c9be4a0",
                                           "93ab41ce77d0"};

struct Found {
    std::string where, needle;
};

std::vector<Found> search(const std::map<std::string, std::string>& files) {
    std::vector<Found> out;
    for (const auto& [where, bytes] : files)
        for (const auto& needle : kNeedles)
            if (bytes.find(needle) != std::string::npos) out.push_back({where, needle});
    return out;
}

// Everything the studio wrote that could hold a key: the log and its
// backups, the database files, and its standard output and error.
std::map<std::string, std::string> studio_outputs(ServerProcess& server) {
    std::map<std::string, std::string> files;
    for (const char* name :
         {"fitloom.log", "fitloom.log.1", "fitloom.log.2", "fitloom.log.3", "fitloom.db",
          "fitloom.db-wal", "fitloom.db-shm", "fitloom.db-journal"}) {
        fs::path p = server.data_dir() / name;
        if (fs::exists(p)) files[name] = testing_support::read_file(p);
    }
    files["stderr"] = server.process().stderr_text();
    files["stdout"] = server.process().stdout_text();
    return files;
}

// Brings the log to just below its rotation size, so that the next lines
// start a new file and push the current one to the backups.
void pad_log(const fs::path& data_dir) {
    fs::path log = data_dir / "fitloom.log";
    std::error_code ec;
    auto size = fs::exists(log) ? fs::file_size(log, ec) : 0;
    const std::uintmax_t target = 1048576 - 100;
    if (size >= target) return;
    std::ofstream out(log, std::ios::app | std::ios::binary);
    std::string line = "[padding] " + std::string(100, '.') + "\n";
    std::uintmax_t n = size;
    for (; n + line.size() <= target; n += line.size()) out << line;
    if (n < target) out << std::string(target - n - 1, '.') << "\n";
}

class Secrets : public ::testing::Test {
  protected:
    void SetUp() override {
        options_ = studio_options(fakes_);
        options_.env["LOG_LEVEL"] = "DEBUG";  // as much logging as there can be
        options_.home = home_.path();
        fs::create_directories(home_.path() / ".fitloom");
        pad_log(home_.path() / ".fitloom");
        server_ = std::make_unique<ServerProcess>(options_);
    }

    void save_keys() {
        Answer a = put_settings({{"pictova_api_key", kPictovaKey},
                                 {"openrouter_api_key", kOpenRouterKey},
                                 {"openrouter_model", "vision-secret-test"},
                                 {"openrouter_base_url", fakes_.origin() + "/v1"}});
        ASSERT_EQ(a.status, 200) << a;
    }
    Answer put_settings(const json& body) {
        return answer_of(server_->client().Put("/api/settings", body.dump(), "application/json"));
    }
    Answer post(const std::string& path, const json& body) {
        return answer_of(server_->client().Post(path, body.dump(), "application/json"));
    }
    Answer get(const std::string& path) { return answer_of(server_->client().Get(path)); }
    json upload(const std::string& path, const std::string& field) {
        Multipart m = multipart({{field, png(), "secret-test.png"}});
        Answer a = answer_of(server_->client().Post(path, m.body, m.content_type));
        EXPECT_EQ(a.status, 201) << a;
        return a.data();
    }
    void restart() {
        server_->stop();
        pad_log(home_.path() / ".fitloom");
        outputs_of_earlier_runs_["stderr (run " + std::to_string(++runs_) + ")"] =
            server_->process().stderr_text();
        server_ = std::make_unique<ServerProcess>(options_);
    }

    FakeServices fakes_;
    testing_support::TempDir home_;
    ServerOptions options_;
    std::unique_ptr<ServerProcess> server_;
    std::map<std::string, std::string> outputs_of_earlier_runs_;
    int runs_ = 0;
};

TEST_F(Secrets, NoKeyReachesAFileOrAnOutput) {
    FakesControl control(fakes_);
    control.reset();
    save_keys();
    Answer read = get("/api/settings");
    ASSERT_EQ(read.data()["pictova_api_key"], kPictovaKey);  // the form needs them in full
    ASSERT_EQ(read.data()["openrouter_api_key"], kOpenRouterKey);

    // Saves that fail in every way a save can, with the keys in their bodies.
    put_settings({{"pictova_api_key", json::array({kPictovaKey})}});
    put_settings({{"openrouter_api_key", {{"k", kOpenRouterKey}}}, {"locale", "en"}});
    answer_of(server_->client().Put(
        "/api/settings", json::array({kPictovaKey, kOpenRouterKey}).dump(), "application/json"));
    answer_of(server_->client().Put("/api/settings", "{\"pictova_api_key\": \"" + kPictovaKey,
                                    "application/json"));
    answer_of(server_->client().Put("/api/settings", {{"Origin", "http://evil.example"}},
                                    json{{"pictova_api_key", kPictovaKey}}.dump(),
                                    "application/json"));
    save_keys();

    // Generated models: submissions, polls to the finished copy, and failures.
    json model = post("/api/models", {{"prompt", "a model"}, {"count", 2}}).data()[0];
    for (int i = 0; i < 3; ++i)
        get("/api/models/task/" + std::to_string(model["id"].get<long long>()) + "/poll");
    control.script(json{{"path", "/api/agent/image-generate/generate"},
                        {"status", 401},
                        {"json", {{"error", "unauthorized"}}}});
    post("/api/models", {{"prompt", "refused"}});
    control.script(json{{"path", "/api/agent/image-generate/generate"}, {"action", "drop"}});
    post("/api/clothing", {{"prompt", "dropped"}});
    json garment = post("/api/clothing", {{"prompt", "a coat"}}).data();
    control.script(json{{"path", "/api/agent/image-generate/"},
                        {"prefix", true},
                        {"status", 500},
                        {"body", "upstream failure"}});
    get("/api/clothing/task/" + std::to_string(garment["id"].get<long long>()) + "/poll");

    // Try-ons: the failed submission logs its whole request and the answer.
    json m = upload("/api/models", "files"), c = upload("/api/clothing", "file");
    json tryon_body = {
        {"model_id", m["id"]}, {"clothing_id", c["id"]}, {"composition_prompt", "soft light"}};
    control.script(json{{"path", "/api/agent/image-edit/generate"},
                        {"status", 500},
                        {"json", {{"error", "edit failed"}}}});
    post("/api/generate", tryon_body);
    control.script(
        json{{"path", "/api/agent/image-edit/generate"}, {"status", 200}, {"body", "not json"}});
    post("/api/generate", tryon_body);
    Answer tryon = post("/api/generate", tryon_body);
    ASSERT_EQ(tryon.status, 200) << tryon;
    const std::string task = tryon.data()["flux_task_id"];
    control.script(json{{"path", "/api/agent/image-edit/" + task + "/progress"},
                        {"status", 502},
                        {"body", "bad gateway"}});
    get("/api/generate/task/" + task);
    for (int i = 0; i < 3; ++i) get("/api/generate/task/" + task);
    get("/api/generate/gallery");

    // Analyses, successful and failed.
    Multipart ref = multipart({{"image", jpeg(), "ref.jpg", "image/jpeg"}});
    answer_of(
        server_->client().Post("/api/composition/analyze-structured", ref.body, ref.content_type));
    post("/api/composition/analyze", {{"image_url", "https://pictures.example/r.jpg"}});
    control.script(
        json{{"path", "/v1/chat/completions"},
             {"status", 401},
             {"json", {{"error", {{"code", 401}, {"message", "No auth credentials"}}}}}});
    post("/api/composition/analyze", {{"image_url", "https://pictures.example/r.jpg"}});
    control.script(json{{"path", "/v1/chat/completions"}, {"reply", "not a json object"}});
    answer_of(
        server_->client().Post("/api/composition/analyze-structured", ref.body, ref.content_type));
    control.script(
        json{{"path", "/v1/chat/completions"}, {"action", "cut"}, {"json", {{"choices", 1}}}});
    post("/api/composition/analyze", {{"image_url", "https://pictures.example/r.jpg"}});
    // A gateway that cannot be reached, and one that is no address at all.
    put_settings({{"openrouter_base_url", "http://127.0.0.1:1/v1"}});
    post("/api/composition/analyze", {{"image_url", "https://pictures.example/r.jpg"}});
    put_settings({{"openrouter_base_url", "not an address"}});
    post("/api/composition/analyze", {{"image_url", "https://pictures.example/r.jpg"}});
    save_keys();

    // Saving pictures, locally and from a failing host.
    testing_support::TempDir target;
    post("/api/download/save", {{"image_url", m["image_url"]},
                                {"save_dir", target.path().string()},
                                {"filename", "a.jpg"}});
    post("/api/download/save", {{"image_url", fakes_.origin() + "/pictures/missing.jpg"},
                                {"save_dir", target.path().string()},
                                {"filename", "b.jpg"}});

    // The database files while the server holds them (the write-ahead log
    // goes away with a clean stop).
    auto while_running = studio_outputs(*server_);
    restart();
    save_keys();
    post("/api/models", {{"prompt", "after the restart"}});
    post("/api/composition/analyze", {{"image_url", "https://pictures.example/r.jpg"}});
    auto second_run = studio_outputs(*server_);
    server_->stop();
    auto after_stop = studio_outputs(*server_);

    // The keys were really in use: both services saw them.
    bool pictova_seen = false, openrouter_seen = false;
    for (const auto& r : control.requests()) {
        std::string auth = r["headers"].value("authorization", "");
        pictova_seen |= auth == "Bearer " + kPictovaKey;
        openrouter_seen |= auth == "Bearer " + kOpenRouterKey;
    }
    EXPECT_TRUE(pictova_seen);
    EXPECT_TRUE(openrouter_seen);
    // And the log was rotated on the way, so the backups were written by this session.
    ASSERT_TRUE(after_stop.count("fitloom.log.1") && after_stop.count("fitloom.log.2")) << [&] {
        std::string s;
        for (const auto& [k, v] : after_stop) s += k + "=" + std::to_string(v.size()) + " ";
        return s + "\n" + after_stop["fitloom.log"].substr(0, 3000);
    }();
    EXPECT_NE(after_stop["fitloom.log.2"].find("Database schema initialized"), std::string::npos);
    EXPECT_NE(after_stop["fitloom.log.1"].find("Pictova edit request failed"), std::string::npos);

    std::size_t bytes = 0;
    std::vector<Found> found;
    for (auto* outputs : {&while_running, &second_run, &after_stop, &outputs_of_earlier_runs_}) {
        for (const auto& [where, content] : *outputs) bytes += content.size();
        for (auto& f : search(*outputs)) found.push_back(f);
    }
    for (const auto& f : found) ADD_FAILURE() << "a key (" << f.needle << ") is in " << f.where;
    std::cout << "[secrets] searched " << bytes << " bytes in " << while_running.size() << "+"
              << second_run.size() << "+" << after_stop.size() << "+"
              << outputs_of_earlier_runs_.size() << " outputs after " << control.requests().size()
              << " outbound requests\n";
}

// A service that quotes the key back in an error answer: the answer text is
// logged, but the key in it is not.
TEST_F(Secrets, KeysQuotedByAServiceAreNotLogged) {
    FakesControl control(fakes_);
    control.reset();
    save_keys();
    json m = upload("/api/models", "files"), c = upload("/api/clothing", "file");
    // Each service knows only its own key, and quotes that one.
    const json quoted = {{"error", "Invalid API key: " + kPictovaKey}};
    control.script(
        json{{"path", "/api/agent/image-edit/generate"}, {"status", 401}, {"json", quoted}});
    control.script(
        json{{"path", "/api/agent/image-generate/generate"}, {"status", 401}, {"json", quoted}});
    control.script(
        json{{"path", "/v1/chat/completions"},
             {"status", 401},
             {"json", {{"error", {{"message", "Invalid API key: " + kOpenRouterKey}}}}}});
    post("/api/generate", {{"model_id", m["id"]}, {"clothing_id", c["id"]}});
    post("/api/models", {{"prompt", "p"}});
    post("/api/composition/analyze", {{"image_url", "https://pictures.example/r.jpg"}});
    server_->stop();
    for (const auto& f : search(studio_outputs(*server_)))
        ADD_FAILURE() << "a key (" << f.needle << ") is in " << f.where;
}

}  // namespace
}  // namespace reliability
