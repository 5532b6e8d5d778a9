// Shared fixture and cases for the two picture libraries (/api/models and
// /api/clothing): the real server talking to the fake image service and
// picture host, with the API key in a throw-away credential store (run the
// test programs under scripts/with-keyring.sh).
//
// Each test program instantiates LibraryApi with its own resource and adds
// the cases that differ between the two.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../fakes/fixture_picture.h"
#include "fakes_control.h"
#include "multipart.h"
#include "platform/secret_store.h"
#include "test_support.h"

namespace library_api {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::FakesControl;
using testing_support::FakeServices;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

// What tells the two libraries apart in the shared cases.
struct Resource {
    // path() appends to this without adding a separator, so it must not end in a slash.
    std::string prefix;              // "/api/models"
    // expect_stored_jpeg puts this into a regular expression without escaping, so it should stay
    // plain letters.
    std::string subfolder;           // "models"
    // Compared word for word with the message of each 404 answer, whether the record is read,
    // renamed, deleted or polled.
    std::string not_found;           // "Model not found"
    // Expected for a record generated without a name; with a count above one, " #1", " #2" and so
    // on follow it.
    std::string default_name;        // "Generated Model"
    // Ordered JSON compares its keys in sequence. Plain json sorts them, so a table sent in the
    // wrong order would still look equal.
    nlohmann::ordered_json presets;  // the table GET <prefix>/presets sends
    // Posted without a prompt, so selection_prompt must be changed together with it: the stored
    // prompt is compared with that text exactly.
    json selection;                  // a selection over that table
    std::string selection_prompt;    // the prompt built from it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Resource. Without it a failing parameter would be printed as raw bytes.
inline void PrintTo(const Resource& r, std::ostream* os) {
    *os << r.prefix;
}

// Besides being sent as the bearer token, this text is searched for in the server log, so it must
// be something no ordinary log line would contain.
inline const std::string kApiKey = "test-pictova-key";
// Goes with status 400 and the code "config_required"; expect_config_required checks all three.
inline const std::string kConfigMessage =
    "Pictova API is not configured. Please set API Key in Settings.";
// The answer when neither the prompt nor the selections hold anything, and also when the body
// cannot be read as JSON at all.
inline const std::string kNothing = "Provide either a file upload, a prompt, or preset selections";
inline const std::string kInvalidType = "Invalid file type. Allowed: png, jpg, jpeg, webp";
// Also a prefix of kGenerateSubmit, so a count of requests by this prefix includes the
// submissions. The final slash matters because the task id is appended directly.
inline const std::string kGenerateProgress = "/api/agent/image-generate/";
inline const std::string kGenerateSubmit = "/api/agent/image-generate/generate";

inline std::string png() {
    return fakes::fixture_png();
}
inline std::string jpeg() {
    return fakes::fixture_jpeg();
}

using testing_support::Part;
using testing_support::text_part;

// The aggregate takes name, content, filename, while the parameters end with the content so that
// it can have a default. The content is a PNG unless given, whatever extension the filename
// carries.
inline Part file_part(const std::string& name, const std::string& filename,
                      std::string content = png()) {
    return {name, std::move(content), filename};
}

// The references that data() gives point into body, so a Reply must outlive them. They are const,
// and [] on a const json value needs an existing key; cases use contains() for a key that may be
// absent.
struct Reply {
    int status = 0;
    json body;
    // Throws when "data" is missing, which GoogleTest reports as a failure of the running case. A
    // null "data" is returned as null.
    const json& data() const { return body.at("data"); }
    std::string message() const { return body.value("message", ""); }
};

// Lets an assertion end in "<< r", so that a failure shows the status and the whole body and not
// just the one value compared.
inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << r.status << " " << r.body.dump();
}

// A request that got no answer has no status to compare, so it throws. A body that is not JSON
// throws from parse as well; cases that fetch pictures therefore use the client directly.
inline Reply reply_of(const httplib::Result& r) {
    if (!r) throw std::runtime_error("no answer: " + httplib::to_string(r.error()));
    Reply out;
    out.status = r->status;
    out.body = json::parse(r->body);
    return out;
}

// One server and one set of fakes serve all cases of an instantiation. SetUp removes no records,
// so cases measure against a total() taken beforehand and do not expect fixed counts.
class LibraryApi : public ::testing::TestWithParam<Resource> {
  protected:
    // The fakes come first because use_fakes fills the options from them, and the server is
    // started with those options.
    static void SetUpTestSuite() {
        fakes_ = new FakeServices();
        ServerOptions options;
        testing_support::use_fakes(options, *fakes_);
        server_ = new ServerProcess(options);
    }
    // Runs in the reverse order of the start, so the server never outlives the services it calls.
    // The pointers are cleared because a second instantiation in the same program goes through
    // SetUpTestSuite again.
    static void TearDownTestSuite() {
        delete server_;
        delete fakes_;
        server_ = nullptr;
        fakes_ = nullptr;
    }
    // The key is saved before every case, because a case that called remove_key may have stopped
    // at a failed assertion before its own save_key.
    void SetUp() override {
        control().reset();
        save_key();
    }

    const Resource& res() const { return GetParam(); }
    // A new handle on each call: scripts and recorded requests live in the fakes, so what one
    // handle sets another one sees.
    static FakesControl control() { return FakesControl(*fakes_); }
    static ServerProcess& server() { return *server_; }
    // Base of the picture addresses that cases hand to the server as result_url.
    static std::string origin() { return fakes_->origin(); }

    // Goes through the settings endpoint, so the running server has the key without a restart. A
    // failed assertion leaves only this function; in SetUp it also makes GoogleTest skip the case
    // body.
    static void save_key() {
        auto c = server_->client();
        auto r = reply_of(
            c.Put("/api/settings", json{{"pictova_api_key", kApiKey}}.dump(), "application/json"));
        ASSERT_EQ(r.status, 200) << r;
    }
    // Removes the key from the credential store as another program would; the
    // server keeps the keys it has read, so it sees that at its next start.
    static void remove_key() {
        // This acts from the test process, so test and server must share one credential store. The
        // removal has to come before the restart, or the new process would read the key again.
        fitloom::secret_store::remove_secret("pictova_api_key");
        server_->restart();
    }

    // The rest brings its own "/" or "?": path("?page=2") gives "/api/models?page=2" for the
    // models.
    std::string path(const std::string& rest = "") const { return res().prefix + rest; }
    std::string record_path(std::int64_t id, const std::string& rest = "") const {
        return path("/" + std::to_string(id) + rest);
    }
    // Takes the id of the record, not its flux_task_id: record 7 is polled at
    // "/api/models/task/7/poll".
    std::string poll_path(std::int64_t id) const {
        return path("/task/" + std::to_string(id) + "/poll");
    }

    // Like the other helpers, asks the server for a client on every call, so none is carried over
    // the restart in remove_key.
    Reply get(const std::string& p) const { return reply_of(server_->client().Get(p)); }
    Reply post_json(const json& body) const { return post_raw(body.dump(), "application/json"); }
    // Sends body and media type untouched, which lets cases post broken JSON, an empty body or
    // JSON under the wrong type.
    Reply post_raw(const std::string& body, const std::string& type) const {
        return reply_of(server_->client().Post(path(), body, type));
    }
    Reply patch_json(std::int64_t id, const json& body) const {
        return reply_of(server_->client().Patch(record_path(id), body.dump(), "application/json"));
    }
    Reply remove(std::int64_t id) const {
        return reply_of(server_->client().Delete(record_path(id)));
    }
    Reply poll(std::int64_t id) const { return get(poll_path(id)); }

    // The content type carries the boundary that separates the parts in the body, so the two must
    // be sent as a pair.
    Reply upload(const std::vector<Part>& parts) const {
        auto m = testing_support::multipart(parts);
        return post_raw(m.body, m.content_type);
    }

    // A generation of one record; gives its JSON form.
    json generate_one(const json& body = {{"prompt", "a red coat"}}) const {
        // The check below is an EXPECT because ASSERT cannot be used in a function that returns a
        // value. The record is returned by value, since the Reply ends with this call.
        Reply r = post_json(body);
        EXPECT_EQ(r.status, 201) << r;
        return r.data();
    }

    // The query must begin with "&": total("&status=failed") asks for
    // "?page_size=1&status=failed". One row per page keeps the answer small, while the total
    // counts all matches.
    std::int64_t total(const std::string& query = "") const {
        return get(path("?page_size=1" + query)).data().at("total").get<std::int64_t>();
    }

    // Requests that the server sent to the image service's submission path.
    std::size_t submissions() const { return control().requests(kGenerateSubmit).size(); }
    // The submission path begins with the progress prefix too. After one submission and four polls
    // the prefix matches 5 requests, and 5 - 1 leaves 4.
    std::size_t progress_requests() const {
        return control().requests_with_prefix(kGenerateProgress).size() - submissions();
    }

    // Cuts the first nine characters without looking at them, so the address must start with
    // "/uploads/": "/uploads/models/ab.jpg" becomes models/ab.jpg inside the uploads folder.
    fs::path stored_file(const std::string& address) const {
        return server_->uploads_dir() / address.substr(std::string("/uploads/").size());
    }

    // A local address of this resource that names a JPEG in the uploads folder.
    void expect_stored_jpeg(const std::string& address) const {
        // regex_match has to cover the entire address, so a host in front, a query behind,
        // upper-case digits or another extension all fail.
        const std::regex form("/uploads/" + res().subfolder + "/[0-9a-f]{32}\\.jpg");
        EXPECT_TRUE(std::regex_match(address, form)) << address;
        std::string bytes = testing_support::read_file(stored_file(address));
        // Guards the comparison of three bytes below. It ends this helper only, and the calling
        // case goes on.
        ASSERT_GE(bytes.size(), 3u) << address;
        // A JPEG begins with the marker FF D8 and the FF of the next marker. This checks the
        // content, so a PNG that was merely renamed to .jpg would fail.
        EXPECT_EQ(bytes.substr(0, 3), std::string("\xff\xd8\xff", 3)) << address;
    }

    // All refusals share one envelope: success false, the message, and data present but null.
    void expect_refusal(const Reply& r, int status, const std::string& message) const {
        EXPECT_EQ(r.status, status) << r;
        // The default of true makes an answer without a success field fail.
        EXPECT_EQ(r.body.value("success", true), false) << r;
        EXPECT_EQ(r.message(), message) << r;
        // contains() is tested first, so a missing "data" is reported as a failed check and not as
        // an exception from data().
        EXPECT_TRUE(r.body.contains("data") && r.data().is_null()) << r;
    }

    void expect_config_required(const Reply& r) const {
        expect_refusal(r, 400, kConfigMessage);
        EXPECT_EQ(r.body.value("code", ""), "config_required") << r;
    }

    // Static, because GoogleTest makes a new fixture object for every case while the processes
    // last for the suite.
    static FakeServices* fakes_;
    static ServerProcess* server_;
};

// Inline lets these definitions stand in a header that several source files may include.
inline FakeServices* LibraryApi::fakes_ = nullptr;
inline ServerProcess* LibraryApi::server_ = nullptr;

// ---- Shared cases -----------------------------------------------------------

TEST_P(LibraryApi, GenerationNamesAndShapesOfTheAnswer) {
    // Selections only, no name: one record, data an object.
    Reply one = post_json({{"selections", res().selection}});
    ASSERT_EQ(one.status, 201) << one;
    EXPECT_EQ(one.message(), "created");
    ASSERT_TRUE(one.data().is_object()) << one;
    EXPECT_EQ(one.data()["name"], res().default_name);
    EXPECT_EQ(one.data()["status"], "generating");
    EXPECT_EQ(one.data()["source"], "generated");
    // Until a picture is known the address is an empty string, not null.
    EXPECT_EQ(one.data()["image_url"], "");
    EXPECT_EQ(one.data()["prompt"], res().selection_prompt);
    EXPECT_TRUE(one.data()["flux_task_id"].is_string());

    // A prompt and count 3, no name: numbered names, an array in creation order.
    Reply three = post_json({{"prompt", "a red coat"}, {"count", 3}});
    ASSERT_EQ(three.status, 201) << three;
    // The shape depends on the number of records: one is sent as an object, several as an array.
    ASSERT_TRUE(three.data().is_array()) << three;
    ASSERT_EQ(three.data().size(), 3u);
    // A set drops duplicates, so its size of 3 proves that no two records share a task.
    std::set<std::string> task_ids;
    for (int i = 0; i < 3; ++i) {
        const json& r = three.data()[i];
        EXPECT_EQ(r["name"], res().default_name + " #" + std::to_string(i + 1));
        EXPECT_EQ(r["prompt"], "a red coat");
        task_ids.insert(r["flux_task_id"].get<std::string>());
        if (i > 0) {
            EXPECT_GT(r["id"].get<int>(), three.data()[i - 1]["id"].get<int>());
        }
    }
    EXPECT_EQ(task_ids.size(), 3u);

    // A name of its own.
    Reply named = post_json({{"prompt", "p"}, {"name", "Eva"}, {"count", 2}});
    ASSERT_EQ(named.status, 201) << named;
    EXPECT_EQ(named.data()[0]["name"], "Eva #1");
    EXPECT_EQ(named.data()[1]["name"], "Eva #2");
    EXPECT_EQ(get(record_path(named.data()[1]["id"].get<std::int64_t>())).data()["name"], "Eva #2");

    // Each submission asked the service for one 1024x1024 picture of the prompt.
    json sent = control().requests(kGenerateSubmit);
    // 1 + 3 + 2 records were generated since SetUp. Three records are three requests with count 1
    // each, never one request with count 3.
    ASSERT_EQ(sent.size(), 6u);
    // The fake keeps the body as text. Comparing the whole object means that an additional field
    // would fail too.
    json last = json::parse(sent.back()["body"].get<std::string>());
    EXPECT_EQ(last, json({{"prompt", "p"}, {"width", 1024}, {"height", 1024}, {"count", 1}}));
    EXPECT_EQ(sent.back()["headers"]["authorization"], "Bearer " + kApiKey);
}

TEST_P(LibraryApi, CountIsClampedAndCutTowardZero) {
    // The count is cut first and then held between 1 and 3: 2.7 gives 2, 1.99 gives 1, -5 gives 1
    // and 10 gives 3. Text is read as a whole number, leading space allowed, and one too large for
    // 64 bits still ends at 3.
    struct Case {
        json count;
        std::size_t records;
    } cases[] = {{0, 1},   {-5, 1},   {10, 3},   {2.7, 2},
                 {"2", 2}, {" 3", 3}, {1.99, 1}, {"99999999999999999999999", 3}};
    for (const auto& c : cases) {
        // Without this, submissions() would also count the requests of the earlier rows.
        control().clear_requests();
        Reply r = post_json({{"prompt", "p"}, {"count", c.count}});
        ASSERT_EQ(r.status, 201) << c.count.dump() << " " << r;
        // size() of an object is its number of fields, so a single record has to be counted as 1
        // by hand.
        EXPECT_EQ(r.data().is_array() ? r.data().size() : 1u, c.records) << c.count.dump();
        EXPECT_EQ(r.data().is_array(), c.records > 1) << c.count.dump();
        EXPECT_EQ(submissions(), c.records) << c.count.dump();
    }
    // Null and text without a whole number end in the 500 answer, before
    // anything is sent or stored.
    std::int64_t before = total();
    control().clear_requests();
    // The number 2.7 is accepted above, but the text "2.7" is not, and true does not count as 1.
    for (const json& count : {json(nullptr), json("2.7"), json("many"), json(true)}) {
        expect_refusal(post_json({{"prompt", "p"}, {"count", count}}), 500,
                       "Internal server error");
    }
    EXPECT_EQ(submissions(), 0u);
    EXPECT_EQ(total(), before);
}

TEST_P(LibraryApi, PromptWinsAndSomethingMustBeAsked) {
    // The prompt is stored word for word, and the selections leave no trace in it.
    Reply both = post_json({{"prompt", "exact prompt text"}, {"selections", {{"a", "b"}}}});
    ASSERT_EQ(both.status, 201) << both;
    EXPECT_EQ(both.data()["prompt"], "exact prompt text");

    std::int64_t before = total();
    control().clear_requests();
    // Empty and null values count as absent. An empty body, broken JSON and a type other than JSON
    // are treated as a request that asks for nothing, so they get the same message and no parse
    // error.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {json({{"prompt", ""}, {"selections", json::object()}}).dump(), "application/json"},
        {json({{"prompt", nullptr}, {"selections", nullptr}}).dump(), "application/json"},
        {json({{"name", "only a name"}, {"count", 2}}).dump(), "application/json"},
        {"", "application/json"},
        {"{not json", "application/json"},
        {json({{"prompt", "sent as text"}}).dump(), "text/plain"},
    };
    for (const auto& [body, type] : refused) expect_refusal(post_raw(body, type), 400, kNothing);
    EXPECT_EQ(submissions(), 0u);
    EXPECT_EQ(total(), before);
}

TEST_P(LibraryApi, GenerationWithoutKeyOrWithAFailingServiceKeepsEarlierRecords) {
    remove_key();
    std::int64_t before = total();
    expect_config_required(post_json({{"prompt", "p"}, {"count", 2}}));
    // The prefix is wider than the submission path, so a request to any agent path would show.
    EXPECT_TRUE(control().requests_with_prefix("/api/agent/").empty());
    EXPECT_EQ(total(), before);
    // Without the key the next request would be refused before it reached the scripted answers.
    save_key();

    // The second of three submissions fails: the first record stays.
    control().script(
        json::array({{{"path", kGenerateSubmit}, {"json", {{"generation_id", "t-1"}}}},
                     {{"path", kGenerateSubmit}, {"status", 500}, {"json", {{"error", "boom"}}}}}));
    // The first submission gets "t-1", the second the 500, and the third is never sent: two
    // submissions, one new record. The answer is a 400 all the same, so a refusal does not mean
    // that nothing was stored.
    Reply r = post_json({{"prompt", "p"}, {"count", 3}});
    EXPECT_EQ(r.status, 400) << r;
    // rfind with position 0 can only match at the start, so 0 means that the message begins with
    // this text.
    EXPECT_EQ(r.message().rfind("Pictova API error: ", 0), 0u) << r;
    EXPECT_NE(r.message().find("500"), std::string::npos) << r;
    EXPECT_EQ(submissions(), 2u);
    EXPECT_EQ(total(), before + 1);
    // The list is newest first, so its first entry is the record that was kept.
    json kept = get(path("?page_size=1")).data()["list"][0];
    EXPECT_EQ(kept["flux_task_id"], "t-1");
    EXPECT_EQ(kept["status"], "generating");
    EXPECT_NE(server().log_text().find("Pictova generate error: "), std::string::npos);
    EXPECT_EQ(server().log_text().find(kApiKey), std::string::npos);
}

TEST_P(LibraryApi, ReadRenameAndDelete) {
    json rec = generate_one();
    std::int64_t id = rec["id"].get<std::int64_t>();

    Reply got = get(record_path(id));
    ASSERT_EQ(got.status, 200) << got;
    // The whole record is compared: reading must give the same fields and values as the answer
    // that created it.
    EXPECT_EQ(got.data(), rec);

    // The spaces around the name are trimmed; status and image_url are ignored without a refusal.
    Reply renamed = patch_json(id, {{"name", "  Eva  "}, {"status", "ready"}, {"image_url", "x"}});
    ASSERT_EQ(renamed.status, 200) << renamed;
    EXPECT_EQ(renamed.data()["name"], "Eva");
    EXPECT_EQ(renamed.data()["status"], "generating");  // only the name changes
    EXPECT_EQ(renamed.data()["image_url"], "");
    EXPECT_EQ(get(record_path(id)).data()["name"], "Eva");

    // Blank, missing, null and whitespace-only names are all refused alike.
    for (const json& body : {json({{"name", "   "}}), json::object(), json({{"name", nullptr}}),
                             json({{"name", "\t\n"}})})
        expect_refusal(patch_json(id, body), 400, "name is required");
    EXPECT_EQ(get(record_path(id)).data()["name"], "Eva");

    // A missing record is reported before the body is looked at.
    auto c = server().client();
    // Sends no body at all, which would be a 400 for an existing record; the 404 shows which check
    // comes first.
    expect_refusal(reply_of(c.Patch(record_path(999999))), 404, res().not_found);
    expect_refusal(get(record_path(999999)), 404, res().not_found);

    Reply deleted = remove(id);
    EXPECT_EQ(deleted.status, 200) << deleted;
    EXPECT_EQ(deleted.message(), "Deleted");
    EXPECT_TRUE(deleted.data().is_null());
    expect_refusal(remove(id), 404, res().not_found);
    expect_refusal(get(record_path(id)), 404, res().not_found);
    expect_refusal(poll(id), 404, res().not_found);
}

TEST_P(LibraryApi, ListingPagesNewestFirst) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(generate_one()["id"].get<std::int64_t>());
    // Taken after the three generations, because records of earlier cases count as well.
    std::int64_t all = total();

    Reply page = get(path());
    ASSERT_EQ(page.status, 200) << page;
    EXPECT_EQ(page.data()["page"], 1);
    EXPECT_EQ(page.data()["page_size"], 20);
    EXPECT_EQ(page.data()["total"], all);
    ASSERT_GE(page.data()["list"].size(), 3u);
    EXPECT_EQ(page.data()["list"][0]["id"], ids[2]);

    // Too large a page size is lowered to 100, not refused.
    Reply capped = get(path("?page_size=500&page=1"));
    EXPECT_EQ(capped.data()["page_size"], 100);
    Reply second = get(path("?page=2&page_size=1"));
    EXPECT_EQ(second.data()["page"], 2);
    // Page 2 with one row per page is the second newest record, ids[1].
    ASSERT_EQ(second.data()["list"].size(), 1u);
    EXPECT_EQ(second.data()["list"][0]["id"], ids[1]);
    // A page beyond the end is an empty list with the full total, not an error.
    Reply past = get(path("?page=9999&page_size=10"));
    EXPECT_TRUE(past.data()["list"].empty());
    EXPECT_EQ(past.data()["total"], all);

    // The status filter is exact; an empty one lists everything.
    std::int64_t failed_before = total("&status=failed");
    // The poll below carries the failed state from the service into the stored record, where the
    // filter can find it.
    control().set_task_sequence(get(record_path(ids[0])).data()["flux_task_id"].get<std::string>(),
                                json::array({{{"generation_status", "failed"}}}));
    ASSERT_EQ(poll(ids[0]).data()["status"], "failed");
    Reply failed = get(path("?status=failed"));
    EXPECT_EQ(failed.data()["total"], failed_before + 1);
    EXPECT_EQ(failed.data()["list"][0]["id"], ids[0]);
    for (const auto& r : failed.data()["list"]) EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(get(path("?status=FAILED")).data()["total"], 0);
    EXPECT_EQ(get(path("?status=")).data()["total"], all);

    // An empty page is refused, although an empty status is simply ignored.
    for (const char* q : {"?page=abc", "?page_size=2.5", "?page="})
        expect_refusal(get(path(q)), 500, "Internal server error");
}

TEST_P(LibraryApi, PollMovesAGeneratingRecordForward) {
    json rec = generate_one();
    std::int64_t id = rec["id"].get<std::int64_t>();
    std::string task = rec["flux_task_id"].get<std::string>();
    std::string picture = origin() + "/pictures/default.png";
    // Each poll takes the next entry, so the four polls below must stay in this order.
    control().set_task_sequence(
        task, json::array({{{"generation_status", "pending"}},
                           {{"generation_status", "generating"}, {"generation_progress", 40}},
                           {{"generation_status", "queued"}, {"generation_progress", 5}},
                           {{"generation_status", "completed"},
                            {"result_url", picture},
                            {"generation_progress", 100}}}));

    Reply pending = poll(id);
    ASSERT_EQ(pending.status, 200) << pending;
    // This entry has no generation_progress, and the answer then says 0.
    EXPECT_EQ(pending.data()["api_status"], "pending");
    EXPECT_EQ(pending.data()["progress"], 0);
    EXPECT_EQ(pending.data()["status"], "generating");

    Reply working = poll(id);
    EXPECT_EQ(working.data()["api_status"], "generating");
    EXPECT_EQ(working.data()["progress"], 40);
    // The two polling fields are added to the answer only; with them taken out, the rest must
    // equal the stored record.
    json unchanged = working.data();
    unchanged.erase("api_status");
    unchanged.erase("progress");
    EXPECT_EQ(unchanged, rec);

    // A word the server does not act on is passed through in api_status and leaves the record
    // generating.
    Reply other_word = poll(id);
    EXPECT_EQ(other_word.data()["api_status"], "queued");
    EXPECT_EQ(other_word.data()["status"], "generating");

    // "completed" from the service becomes "done" in api_status and "ready" in the record. The
    // picture offered is a PNG, so the stored JPEG was converted.
    Reply done = poll(id);
    ASSERT_EQ(done.status, 200) << done;
    EXPECT_EQ(done.data()["api_status"], "done");
    EXPECT_EQ(done.data()["progress"], 100);
    EXPECT_EQ(done.data()["status"], "ready");
    expect_stored_jpeg(done.data()["image_url"].get<std::string>());
    EXPECT_EQ(get(record_path(id)).data()["image_url"], done.data()["image_url"]);
    // Fetched with the client itself, since reply_of would fail on a body that is a picture.
    auto served = server().client().Get(done.data()["image_url"].get<std::string>());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    // Every poll asked the image-generate progress path of the task.
    json asked = control().requests(kGenerateProgress + task + "/progress", "GET");
    EXPECT_EQ(asked.size(), 4u);

    // A ready record is answered as stored, without asking the service.
    control().clear_requests();
    Reply again = poll(id);
    EXPECT_EQ(again.data(), get(record_path(id)).data());
    EXPECT_FALSE(again.data().contains("progress"));
    EXPECT_FALSE(again.data().contains("api_status"));
    EXPECT_TRUE(control().requests_with_prefix("/api/agent/").empty());
}

TEST_P(LibraryApi, PollEndings) {
    struct Case {
        const char* what;
        json entry;
        std::string status;
        std::string image_url;  // "local", or the exact address
    };
    const std::string missing = origin() + "/pictures/missing.jpg";
    // The host serves this text as image/jpeg, so the copy can fail only once the content is
    // looked at.
    const std::string not_a_picture =
        control().put_picture("junk.jpg", "not a picture", "image/jpeg");
    // A finished task always makes the record ready. If the copy fails, image_url keeps the remote
    // address; without a result_url it stays empty. Only the exact word "completed" finishes a
    // task, so "Completed" and null leave the record generating.
    const std::vector<Case> cases = {
        {"copied",
         {{"generation_status", "completed"}, {"result_url", origin() + "/pictures/default.jpg"}},
         "ready",
         "local"},
        {"copy fails: 404",
         {{"generation_status", "completed"}, {"result_url", missing}},
         "ready",
         missing},
        {"copy fails: no picture",
         {{"generation_status", "completed"}, {"result_url", not_a_picture}},
         "ready",
         not_a_picture},
        {"no result_url", {{"generation_status", "completed"}}, "ready", ""},
        {"null result_url",
         {{"generation_status", "completed"}, {"result_url", nullptr}},
         "ready",
         ""},
        {"failed", {{"generation_status", "failed"}, {"error_message", "nsfw"}}, "failed", ""},
        {"null status", {{"generation_status", nullptr}}, "generating", ""},
        {"Completed in another case", {{"generation_status", "Completed"}}, "generating", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row needs a record of its own, because one that is ready or failed is not polled
        // again.
        json rec = generate_one();
        control().set_task_sequence(rec["flux_task_id"].get<std::string>(), json::array({c.entry}));
        Reply r = poll(rec["id"].get<std::int64_t>());
        ASSERT_EQ(r.status, 200) << r;
        EXPECT_EQ(r.data()["status"], c.status);
        if (c.image_url == "local") {
            expect_stored_jpeg(r.data()["image_url"].get<std::string>());
        } else {
            EXPECT_EQ(r.data()["image_url"], c.image_url);
        }
        // Only "completed" is translated; every other value, null included, comes back as the
        // service sent it. Each entry must therefore hold generation_status.
        EXPECT_EQ(r.data()["api_status"], c.entry["generation_status"].is_string() &&
                                                  c.entry["generation_status"] == "completed"
                                              ? json("done")
                                              : c.entry["generation_status"]);
        EXPECT_EQ(get(record_path(rec["id"].get<std::int64_t>())).data()["status"], c.status);
    }
    EXPECT_NE(server().log_text().find("Failed to download " + missing), std::string::npos);
}

TEST_P(LibraryApi, PollFailuresLeaveTheRecordAsItWas) {
    json rec = generate_one();
    std::int64_t id = rec["id"].get<std::int64_t>();
    std::string progress_path =
        kGenerateProgress + rec["flux_task_id"].get<std::string>() + "/progress";

    // A failure of the service reaches the caller as 400, not as the 502 that the service gave.
    control().script({{"path", progress_path}, {"status", 502}, {"json", {{"error", "down"}}}});
    Reply failed = poll(id);
    EXPECT_EQ(failed.status, 400) << failed;
    EXPECT_EQ(failed.message().rfind("API error: ", 0), 0u) << failed;
    EXPECT_EQ(get(record_path(id)).data(), rec);
    EXPECT_NE(server().log_text().find("Pictova get_task error: "), std::string::npos);

    // An answer that is not JSON is treated like a failed request.
    control().script({{"path", progress_path}, {"body", "<html>not json</html>"}});
    EXPECT_EQ(poll(id).status, 400);
    EXPECT_EQ(get(record_path(id)).data(), rec);

    remove_key();
    control().clear_requests();
    expect_config_required(poll(id));
    EXPECT_TRUE(control().requests_with_prefix("/api/agent/").empty());
    save_key();

    // The interface may poll again.
    control().set_task_sequence(rec["flux_task_id"].get<std::string>(),
                                json::array({{{"generation_status", "failed"}}}));
    EXPECT_EQ(poll(id).data()["status"], "failed");
    control().clear_requests();
    // A failed record is final: it is answered from the database without the polling fields.
    EXPECT_FALSE(poll(id).data().contains("api_status"));
    EXPECT_TRUE(control().requests_with_prefix("/api/agent/").empty());
}

TEST_P(LibraryApi, RecordWithoutTaskIdIsNeverPolled) {
    // The service accepts the submission but names no generation, so the record is stored with a
    // null task id and there is nothing to ask about later.
    control().script({{"path", kGenerateSubmit}, {"json", json::object()}});
    json rec = generate_one();
    EXPECT_TRUE(rec["flux_task_id"].is_null());
    EXPECT_EQ(rec["status"], "generating");
    control().clear_requests();
    Reply r = poll(rec["id"].get<std::int64_t>());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.data(), rec);
    EXPECT_TRUE(control().requests_with_prefix("/api/agent/").empty());
}

TEST_P(LibraryApi, UploadedRecordIsReadyAndNeverPolled) {
    Reply up = upload({file_part("file", "look.png"), text_part("name", "Look")});
    ASSERT_EQ(up.status, 201) << up;
    // Refers into up, which lives until the end of the case.
    const json& rec = up.data();
    EXPECT_EQ(rec["name"], "Look");
    EXPECT_EQ(rec["source"], "upload");
    EXPECT_EQ(rec["status"], "ready");
    EXPECT_TRUE(rec["prompt"].is_null());
    EXPECT_TRUE(rec["flux_task_id"].is_null());
    expect_stored_jpeg(rec["image_url"].get<std::string>());
    Reply polled = poll(rec["id"].get<std::int64_t>());
    EXPECT_EQ(polled.data(), rec);
    EXPECT_TRUE(control().requests_with_prefix("/api/agent/").empty());

    // Content that is no picture passes the name filter and ends in the 500 answer.
    std::int64_t before = total();
    expect_refusal(upload({file_part("file", "fake.png", "not a picture")}), 500,
                   "Internal server error");
    EXPECT_EQ(total(), before);
}

TEST_P(LibraryApi, PresetsTable) {
    auto raw = server().client().Get(path("/presets"));
    // Stops here if no answer came, because the lines below dereference the result.
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 200);
    // Compared as ordered JSON: the declaration order survives the wire.
    auto body = nlohmann::ordered_json::parse(raw->body);
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["data"], res().presets);
}

}  // namespace library_api
