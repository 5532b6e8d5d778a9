// /api/generate as clients meet it: try-on submission and its refusals, the
// poll through every state, the gallery with its embedded records, deletion
// and the style presets. Run under scripts/with-keyring.sh.
#include <atomic>
#include <regex>

#include "models/base.h"
#include "resource_api_support.h"
#include "text/base64.h"
#include "utils/prompt_builder.h"

namespace resource_api {
namespace {

const std::string kApiKey = "test-pictova-key";
// The client sees this exact sentence whether it is submitting or polling, so both config tests
// compare with the same constant.
const std::string kConfigMessage = "Pictova API is not configured. Please set API Key in Settings.";
const std::string kEditSubmit = "/api/agent/image-edit/generate";
// This is also the start of kEditSubmit, so a search by this prefix finds submissions as well as
// progress calls; edit_polls() has to subtract the former.
const std::string kEditProgress = "/api/agent/image-edit/";
const std::string kRequired = "model_id and clothing_id are required";
const std::string kModelNotReady = "Model is not ready (still generating or has no image)";
const std::string kClothingNotReady = "Clothing is not ready (still generating or has no image)";

// Builds one answer of the image service to a progress call. The status and error are json, not
// strings, so that a case can report null. The defaults stand for a service that names no picture
// and no reason: progress("failed") carries an empty address, an empty error and the figure 0.
json progress(const json& status, const json& result_url = "", const json& error = "",
              const json& figure = 0) {
    return {{"generation_status", status},
            {"result_url", result_url},
            {"error_message", error},
            {"generation_progress", figure}};
}

// What the tests need of a model or garment: its id, and its picture address as the API answered
// it, which stored_file() maps to the file on disk.
struct Record {
    std::int64_t id = 0;
    std::string image_url;
};

// The tests of one suite share a server and its database, so rows left by earlier tests are still
// there. That is why tests compare gallery_total() with a figure taken beforehand, and look at
// their own task ids instead of expecting an empty gallery.
class GenerateApi : public ResourceApi {
  protected:
    // The base set-up comes first because saving settings needs a running server. The key is saved
    // again before each test, since some tests end by removing it.
    void SetUp() override {
        ResourceApi::SetUp();
        save_settings({{"pictova_api_key", kApiKey}});
    }

    // A poll finds its record by task id alone, so two records with the same id in the shared
    // database would be confused. The counter is static and gives tryon-1, tryon-2 and so on
    // across the tests of the process.
    static std::string unique_task_id() {
        static std::atomic<int> n{0};
        return "tryon-" + std::to_string(++n);
    }

    // The two upload routes name their form field differently, "files" for models and "file" for
    // clothing, so the caller passes it.
    static Record uploaded(const std::string& prefix, const std::string& field) {
        Reply r = post_form(prefix, {file_part(field, "photo.png", png())});
        EXPECT_EQ(r.status, 201) << r;
        return {r.data()["id"].get<std::int64_t>(), r.data()["image_url"].get<std::string>()};
    }
    static Record upload_model() { return uploaded("/api/models", "files"); }
    static Record upload_clothing() { return uploaded("/api/clothing", "file"); }

    // A generated record that the service never finished.
    static std::int64_t generating(const std::string& prefix) {
        // A prompt instead of a file makes the API create a record that waits for the service.
        // Nothing polls it here, so it stays without a picture and counts as not ready.
        Reply r = post_json(prefix, {{"prompt", "still cooking"}});
        EXPECT_EQ(r.status, 201) << r;
        return r.data()["id"].get<std::int64_t>();
    }

    // A generated record whose finished task left `address` as its picture
    // (a local address is kept as it is, and so is a remote one that cannot
    // be copied).
    static Record finished_with(const std::string& prefix, const std::string& address) {
        Reply r = post_json(prefix, {{"prompt", "finished"}});
        EXPECT_EQ(r.status, 201) << r;
        std::int64_t id = r.data()["id"].get<std::int64_t>();
        // The task id is known only from the reply, so the answer is set up after the record
        // exists and before the poll that reads it.
        control().set_task_sequence(r.data()["flux_task_id"].get<std::string>(),
                                    json::array({progress("completed", address, "", 100)}));
        Reply polled = get(prefix + "/task/" + std::to_string(id) + "/poll");
        EXPECT_EQ(polled.data()["status"], "ready") << polled;
        // Holds only for addresses that are not copied. A remote picture that can be fetched would
        // be replaced by a local address and fail here.
        EXPECT_EQ(polled.data()["image_url"], address) << polled;
        return {id, address};
    }

    // Submits with the service answering `task_id`.
    static Reply submit(const json& body, const std::string& task_id) {
        // The answer has to be in place before the post, because the server calls the service
        // while it handles that request. Tests choose the id so that they can later script the
        // progress of the same task.
        control().script({{"path", kEditSubmit}, {"json", {{"edit_id", task_id}}}});
        return post_json("/api/generate", body);
    }

    static Reply poll(const std::string& task_id) { return get("/api/generate/task/" + task_id); }

    static std::size_t edit_submissions() { return control().requests(kEditSubmit).size(); }
    static std::size_t edit_polls() {
        // Both figures come from the same request log. With one submission and three polls the
        // prefix matches four requests, and taking off the one submission leaves three. Clearing
        // the log resets both.
        return control().requests_with_prefix(kEditProgress).size() - edit_submissions();
    }
    // The log keeps each body as text, so it is parsed again here. With no submission the answer
    // is null, which callers catch with ASSERT_TRUE(is_object()) before they index into it.
    static json last_edit_body() {
        json sent = control().requests(kEditSubmit);
        if (sent.empty()) return nullptr;
        return json::parse(sent.back()["body"].get<std::string>());
    }

    static std::int64_t gallery_total() {
        // The total counts the matching rows and not those on the page, so a page of one row is
        // enough.
        return get("/api/generate/gallery?page_size=1").data()["total"].get<std::int64_t>();
    }

    // Reads the file as the server stored it. The uploaded bytes would not do for comparison: an
    // upload named photo.png is expected to travel as image/jpeg.
    std::string data_url_of(const std::string& mime, const std::string& address) const {
        return "data:" + mime + ";base64," +
               fitloom::base64::encode(testing_support::read_file(stored_file(address)));
    }
};

// The checks run in a fixed order: both ids given, model exists, model ready, clothing exists,
// clothing ready. Several cases break two rules at once to pin this down. With ids 999999 and
// 999998 both records are absent and the answer speaks of the model; a model still generating is
// reported before the absent garment.
TEST_F(GenerateApi, RefusalsComeInTheirOrderBeforeAnythingIsSent) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    std::int64_t cooking_model = generating("/api/models");
    std::int64_t cooking_clothing = generating("/api/clothing");
    control().clear_requests();
    Record empty_model = finished_with("/api/models", "");
    Record empty_clothing = finished_with("/api/clothing", "");

    struct Case {
        json body;
        int status;
        std::string message;
    };
    // Zero, an empty string, null and an absent key all count as not given, so they share one
    // message. The text "abc" is given but is no number, and gets a message of its own.
    const std::vector<Case> cases = {
        {json::object(), 400, kRequired},
        {{{"model_id", 0}, {"clothing_id", clothing.id}}, 400, kRequired},
        {{{"model_id", model.id}, {"clothing_id", ""}}, 400, kRequired},
        {{{"model_id", nullptr}, {"clothing_id", clothing.id}}, 400, kRequired},
        {{{"model_id", model.id}}, 400, kRequired},
        {{{"model_id", 999999}, {"clothing_id", 999998}}, 404, "Model not found"},
        {{{"model_id", cooking_model}, {"clothing_id", 999998}}, 400, kModelNotReady},
        {{{"model_id", empty_model.id}, {"clothing_id", clothing.id}}, 400, kModelNotReady},
        {{{"model_id", model.id}, {"clothing_id", 999998}}, 404, "Clothing not found"},
        {{{"model_id", model.id}, {"clothing_id", cooking_clothing}}, 400, kClothingNotReady},
        {{{"model_id", model.id}, {"clothing_id", empty_clothing.id}}, 400, kClothingNotReady},
        {{{"model_id", "abc"}, {"clothing_id", clothing.id}},
         400,
         "model_id and clothing_id must be whole numbers"},
    };
    std::int64_t before = gallery_total();
    // Drops what the set-up above sent, so that the zero at the end speaks of the refused requests
    // alone.
    control().clear_requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        expect_refusal(post_json("/api/generate", c.body), c.status, c.message);
    }
    // A body without a JSON content type counts as empty.
    json good = {{"model_id", model.id}, {"clothing_id", clothing.id}};
    expect_refusal(post_raw("/api/generate", good.dump(), "text/plain"), 400, kRequired);
    // An empty array counts as an empty body, as {} does. An array with something in it ends in
    // the internal error instead, which the next test covers.
    expect_refusal(post_raw("/api/generate", "[]", "application/json"), 400, kRequired);

    EXPECT_EQ(edit_submissions(), 0u);
    EXPECT_EQ(gallery_total(), before);
}

// Covers values that are present but of the wrong JSON type. They pass the check for required ids
// or are not objects at all, and must still end before the service is called or a row is written.
TEST_F(GenerateApi, BodiesOfTheWrongKindEndInTheInternalError) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    json good = {{"model_id", model.id}, {"clothing_id", clothing.id}};
    std::int64_t before = gallery_total();
    control().clear_requests();

    expect_internal_error(post_raw("/api/generate", "[1]", "application/json"));
    expect_internal_error(post_raw("/api/generate", "\"text\"", "application/json"));
    // An explicit null is refused like text, a list or a number, whereas leaving style_options out
    // is accepted and stored as {}. Each round starts from a fresh copy of the good body, so one
    // bad field is tested at a time.
    for (const json& style : {json(nullptr), json("Editorial"), json::array({"a"}), json(3)}) {
        json body = good;
        body["style_options"] = style;
        expect_internal_error(post_json("/api/generate", body));
    }
    json body = good;
    body["composition_prompt"] = 5;
    expect_internal_error(post_json("/api/generate", body));

    EXPECT_EQ(edit_submissions(), 0u);
    EXPECT_EQ(gallery_total(), before);
}

TEST_F(GenerateApi, SubmissionSendsBothPhotosAndStoresThePendingRecord) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    // The keys are not in alphabetical order and the note holds characters outside ASCII, so the
    // stored text below shows both that the order is kept and how such characters are written.
    json style = json::parse(
        R"({"tone":"Film Grain","photography":"Editorial","pose":"Walking","note":"café ☕"})");
    std::string task = unique_task_id();
    // The clothing id goes out as a string of digits on purpose: it is accepted, and the reply
    // below gives it back as a number.
    Reply r = submit({{"model_id", model.id},
                      {"clothing_id", std::to_string(clothing.id)},
                      {"style_options", style},
                      {"composition_prompt", "soft window light"}},
                     task);
    expect_ok(r);
    const json& d = r.data();
    EXPECT_EQ(d["flux_task_id"], task);
    EXPECT_EQ(d["status"], "pending");
    EXPECT_EQ(d["model_id"], model.id);
    EXPECT_EQ(d["clothing_id"], clothing.id);
    EXPECT_TRUE(d["result_url"].is_null());
    EXPECT_TRUE(d["error_message"].is_null());
    EXPECT_EQ(d["composition_prompt"], "soft window light");
    // The options come back as text, not as an object: keys in the order sent, a space after each
    // comma and colon, and characters outside ASCII as escapes. The literal is raw, so the
    // backslashes are part of the expected text.
    EXPECT_EQ(d["style_options"],
              R"({"tone": "Film Grain", "photography": "Editorial", "pose": "Walking", )"
              R"("note": "caf\u00e9 \u2615"})");
    // Built with the project's own function, so this checks that the options and the composition
    // prompt reach it and that its result is both stored and sent. The wording itself is pinned
    // only by the search for the composition prompt below.
    const std::string expected_prompt =
        fitloom::prompt_builder::build_tryon_prompt(style, std::string("soft window light"));
    EXPECT_EQ(d["prompt"], expected_prompt);
    EXPECT_NE(expected_prompt.find("soft window light, photorealistic"), std::string::npos);

    // The model photo first, then the garment photo, as data URLs of the stored files.
    json sent = last_edit_body();
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(sent["prompt"], expected_prompt);
    // The size is asserted before the entries are read, because indexing past the end of a const
    // or shorter array is not a test failure but an error of its own.
    ASSERT_EQ(sent["images"].size(), 2u);
    EXPECT_EQ(sent["images"][0], data_url_of("image/jpeg", model.image_url));
    EXPECT_EQ(sent["images"][1], data_url_of("image/jpeg", clothing.image_url));
    EXPECT_EQ(sent["width"], 1024);
    EXPECT_EQ(sent["height"], 1024);

    // The record is the poll's and the gallery's.
    EXPECT_EQ(get("/api/generate/gallery?page_size=1").data()["list"][0]["id"], d["id"]);
}

TEST_F(GenerateApi, AbsentStyleOptionsAndAnEmptyCompositionPrompt) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    // An empty composition prompt is treated as absent: it is stored as null, and the prompt
    // equals the one built with std::nullopt.
    Reply r =
        submit({{"model_id", model.id}, {"clothing_id", clothing.id}, {"composition_prompt", ""}},
               unique_task_id());
    expect_ok(r);
    EXPECT_EQ(r.data()["style_options"], "{}");
    EXPECT_TRUE(r.data()["composition_prompt"].is_null());
    EXPECT_EQ(r.data()["prompt"],
              fitloom::prompt_builder::build_tryon_prompt(json::object(), std::nullopt));
}

TEST_F(GenerateApi, PhotosTravelWithTheMimeTypeOfTheirExtension) {
    Record clothing = upload_clothing();
    // This test uploads no model, so the folder may not exist yet when it runs alone.
    fs::create_directories(server().uploads_dir() / "models");
    testing_support::write_file(server().uploads_dir() / "models" / "upper.PNG", png());
    testing_support::write_file(server().uploads_dir() / "models" / "anim.gif", "GIF89a...");
    // The bytes are no real picture, so the server cannot make a copy when the model is finished
    // and keeps the remote address. The photo is then fetched from there at submission.
    std::string remote = control().put_picture("remote.webp", "not really a picture", "image/webp");

    struct Case {
        std::string address;
        std::string mime;
        std::string bytes;
    };
    // The extension is matched without regard to case, so .PNG gives image/png. A .gif goes out as
    // image/jpeg with its bytes unchanged. In the remote address the .png belongs to the query and
    // must not decide the type.
    const std::vector<Case> cases = {
        {"/uploads/models/upper.PNG", "image/png", png()},
        {"/uploads/models/anim.gif", "image/jpeg", "GIF89a..."},
        {remote + "?sig=a.png", "image/webp", "not really a picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Record model = finished_with("/api/models", c.address);
        Reply r = submit({{"model_id", model.id}, {"clothing_id", clothing.id}}, unique_task_id());
        expect_ok(r);
        json sent = last_edit_body();
        ASSERT_TRUE(sent.is_object());
        EXPECT_EQ(sent["images"][0],
                  "data:" + c.mime + ";base64," + fitloom::base64::encode(c.bytes));
    }
}

TEST_F(GenerateApi, PhotosThatCannotBeReadEndInTheInternalErrorAndStoreNothing) {
    Record clothing = upload_clothing();
    // Written so that the addresses with .. point at a picture that exists. A missing file would
    // end in the same internal error and show nothing about how such addresses are handled.
    testing_support::write_file(server().data_dir() / "outside.jpg", jpeg());
    const std::vector<std::string> addresses = {
        "/uploads/models/missing.jpg", "/uploads/../outside.jpg",
        "/uploads/models/../../outside.jpg",
        origin() + "/pictures/missing.jpg",  // 404 from the picture host
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        Record model = finished_with("/api/models", address);
        // Taken inside the loop, after finished_with() has made its own calls, so that the count
        // and the cleared log cover just the one submission that follows.
        std::int64_t before = gallery_total();
        control().clear_requests();
        expect_internal_error(
            post_json("/api/generate", {{"model_id", model.id}, {"clothing_id", clothing.id}}));
        EXPECT_EQ(edit_submissions(), 0u);
        EXPECT_EQ(gallery_total(), before);
    }
}

TEST_F(GenerateApi, FailedSubmissionsStoreNothing) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    json body = {{"model_id", model.id}, {"clothing_id", clothing.id}};
    std::int64_t before = gallery_total();

    // A failure of the service reaches the client as 400, not as the service's own 500; that
    // number survives inside the message.
    control().script({{"path", kEditSubmit}, {"status", 500}, {"json", {{"error", "boom"}}}});
    Reply failed = post_json("/api/generate", body);
    EXPECT_EQ(failed.status, 400) << failed;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(failed.message().rfind("Pictova API error: ", 0), 0u) << failed;
    EXPECT_NE(failed.message().find("500"), std::string::npos) << failed;
    EXPECT_GE(log_lines_with("Pictova edit error: "), 1u);

    // An answer that names no task cannot be polled: refused as well.
    control().script({{"path", kEditSubmit}, {"json", {{"unexpected", true}}}});
    expect_refusal(post_json("/api/generate", body), 400,
                   "Pictova API error: the service did not return a task id");

    // Comes last because nothing can be submitted without the key. The total compared at the end
    // is then read from the restarted server, so it also reflects what was really kept in the
    // database.
    remove_key_and_restart("pictova_api_key");
    control().clear_requests();
    expect_config_required(post_json("/api/generate", body), kConfigMessage);
    EXPECT_EQ(edit_submissions(), 0u);

    EXPECT_EQ(gallery_total(), before);
}

TEST_F(GenerateApi, PollFollowsTheTaskToItsStoredResult) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    std::string task = unique_task_id();
    Reply submitted = submit({{"model_id", model.id}, {"clothing_id", clothing.id}}, task);
    ASSERT_EQ(submitted.status, 200) << submitted;
    // One answer for each of the first three polls, in this order. The fourth poll below must not
    // reach the service at all.
    control().set_task_sequence(
        task, json::array({progress("pending", "", "", 0), progress("generating", "", "", 50),
                           progress("completed", origin() + "/pictures/default.jpg", "", 100)}));

    Reply first = poll(task);
    expect_ok(first);
    EXPECT_EQ(first.data()["status"], "pending");
    EXPECT_EQ(first.data()["api_status"], "pending");
    EXPECT_EQ(first.data()["progress"], 0);
    // A pending poll renews updated_at although the status stays.
    EXPECT_GT(first.data()["updated_at"].get<std::string>(),
              submitted.data()["updated_at"].get<std::string>());

    Reply second = poll(task);
    EXPECT_EQ(second.data()["status"], "generating");
    EXPECT_EQ(second.data()["api_status"], "generating");
    EXPECT_EQ(second.data()["progress"], 50);

    Reply third = poll(task);
    EXPECT_EQ(third.data()["status"], "done");
    EXPECT_EQ(third.data()["api_status"], "done");
    EXPECT_EQ(third.data()["progress"], 100);
    std::string address = third.data()["result_url"];
    // The service's address has been replaced by a local one: the picture was copied under a fresh
    // name of 32 hexadecimal digits.
    EXPECT_TRUE(std::regex_match(address, std::regex("/uploads/generated/[0-9a-f]{32}\\.jpg")))
        << address;
    std::string bytes = testing_support::read_file(stored_file(address));
    // A JPEG file begins with these three bytes, so this shows that picture data was stored and
    // not, say, an error page.
    EXPECT_EQ(bytes.substr(0, 3), std::string("\xff\xd8\xff", 3));

    // Finished: answered as stored, without asking the service again.
    std::size_t polls = edit_polls();
    // The fields progress and api_status exist only in replies built from a live answer of the
    // service, so their absence, with the unchanged count, shows that the stored row was used.
    Reply again = poll(task);
    expect_ok(again);
    EXPECT_EQ(again.data()["result_url"], address);
    EXPECT_FALSE(again.data().contains("progress"));
    EXPECT_FALSE(again.data().contains("api_status"));
    EXPECT_EQ(edit_polls(), polls);
}

// Each case is one answer of the service and the record it must lead to. Only the exact words
// "completed" and "failed" end a task; a word in other letters, an unknown one or null leaves it
// pending. Empty addresses and reasons become null. When the copy fails because the picture is
// gone, the record is still done and keeps the remote address.
TEST_F(GenerateApi, PollOutcomesByReportedState) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    struct Case {
        const char* what;
        json report;
        std::string status;
        json result_url;
        json error_message;
    };
    const std::string missing = origin() + "/pictures/gone.jpg";
    const std::vector<Case> cases = {
        {"failed with a reason", progress("failed", "", "policy refusal"), "failed", nullptr,
         "policy refusal"},
        {"failed without a reason", progress("failed"), "failed", nullptr, nullptr},
        {"done but the copy fails", progress("completed", missing, "", 100), "done", missing,
         nullptr},
        {"done without an address", progress("completed"), "done", nullptr, nullptr},
        {"another word", progress("queued", "", "", 5), "pending", nullptr, nullptr},
        {"no word", progress(nullptr), "pending", nullptr, nullptr},
        {"status in other letters", progress("Completed"), "pending", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string task = unique_task_id();
        ASSERT_EQ(submit({{"model_id", model.id}, {"clothing_id", clothing.id}}, task).status, 200);
        control().set_task_sequence(task, json::array({c.report}));
        Reply r = poll(task);
        expect_ok(r);
        EXPECT_EQ(r.data()["status"], c.status);
        EXPECT_EQ(r.data()["result_url"], c.result_url);
        EXPECT_EQ(r.data()["error_message"], c.error_message);
        // api_status passes on the service's own word, with "completed" alone translated to
        // "done". So "queued" is reported as "queued" while the record's status is "pending", and
        // null stays null.
        EXPECT_EQ(r.data()["api_status"], c.report["generation_status"] == "completed"
                                              ? json("done")
                                              : c.report["generation_status"]);
        EXPECT_EQ(r.data()["progress"], c.report["generation_progress"]);
        // A record that reached an end is answered from the database. Pending ones are left out,
        // as another poll would rightly ask the service again.
        if (c.status != "pending") {
            std::size_t polls = edit_polls();
            EXPECT_FALSE(poll(task).data().contains("api_status"));
            EXPECT_EQ(edit_polls(), polls);
        }
    }
}

TEST_F(GenerateApi, FailedPollsLeaveTheRecordAsItWas) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    std::string task = unique_task_id();
    Reply submitted = submit({{"model_id", model.id}, {"clothing_id", clothing.id}}, task);
    ASSERT_EQ(submitted.status, 200);

    expect_refusal(poll("no-such-task"), 404, "Task not found");

    // Names the full progress path of this one task, for example
    // /api/agent/image-edit/tryon-7/progress, so the failure cannot hit another request.
    control().script(
        {{"path", kEditProgress + task + "/progress"}, {"status", 503}, {"body", "x"}});
    Reply failed = poll(task);
    EXPECT_EQ(failed.status, 400) << failed;
    EXPECT_EQ(failed.message().rfind("API error: ", 0), 0u) << failed;
    EXPECT_GE(log_lines_with("Pictova get_task error: "), 1u);

    remove_key_and_restart("pictova_api_key");
    expect_config_required(poll(task), kConfigMessage);

    // The gallery lists the newest first, so a page of one row holds the record just submitted;
    // the id check confirms it.
    json stored = get("/api/generate/gallery?page_size=1").data()["list"][0];
    EXPECT_EQ(stored["id"], submitted.data()["id"]);
    EXPECT_EQ(stored["status"], "pending");
    // A successful poll renews updated_at even when the status stays pending, so an equal time
    // shows that neither failed poll wrote to the row.
    EXPECT_EQ(stored["updated_at"], submitted.data()["updated_at"]);
}

// A finished picture that cannot be stored here (a full disk, stood in for
// by a file where the folder should be) leaves the record unfinished, so
// that the poll after the disk has room again keeps a copy: finishing it with
// the service's address alone would lose the picture once that expires.
TEST_F(GenerateApi, AResultThatCannotBeStoredHereIsKeptByALaterPoll) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    std::string task = unique_task_id();
    Reply submitted = submit({{"model_id", model.id}, {"clothing_id", clothing.id}}, task);
    ASSERT_EQ(submitted.status, 200) << submitted;
    const std::string tryon = std::to_string(submitted.data()["id"].get<std::int64_t>());
    const std::string remote = origin() + "/pictures/default.jpg";
    std::int64_t generated = generating("/api/models");
    const std::string model_task =
        get("/api/models/" + std::to_string(generated)).data()["flux_task_id"];
    // Each task is asked about twice, once while the folder is blocked and once after. The service
    // reports it completed both times, so the storage is the only thing that changes.
    control().set_task_sequence(task, json::array({progress("completed", remote, "", 100)}));
    control().set_task_sequence(model_task, json::array({progress("completed", remote, "", 100)}));

    struct Case {
        // The words unfinished and done are the status before and after, which differ between
        // try-ons and models, and address is the name of the field that holds the picture.
        std::string what, folder, poll, record, unfinished, done, address;
    };
    const std::string model_record = "/api/models/" + std::to_string(generated);
    const std::vector<Case> cases = {
        {"try-on", "generated", "/api/generate/task/" + task, "/api/generate/gallery/" + tryon,
         "pending", "done", "result_url"},
        {"generated model", "models", "/api/models/task/" + std::to_string(generated) + "/poll",
         model_record, "generating", "ready", "image_url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = server().uploads_dir() / c.folder;
        const fs::path aside = server().uploads_dir() / (c.folder + ".aside");
        // The folder is moved aside instead of deleted because it holds pictures of other records.
        // The plain file put in its place keeps the server from creating the folder again.
        fs::rename(folder, aside);
        testing_support::write_file(folder, "no room");
        expect_internal_error(get(c.poll));
        Reply unfinished = get(c.record);
        EXPECT_EQ(unfinished.data()["status"], c.unfinished) << unfinished;
        // Null and an empty string both mean that no address was stored; the remote one must not
        // show up here.
        EXPECT_TRUE(unfinished.data()[c.address].is_null() || unfinished.data()[c.address] == "")
            << unfinished;
        // The file has to go first, since a directory cannot be renamed onto a regular file.
        fs::remove(folder);
        fs::rename(aside, folder);

        Reply kept = get(c.poll);
        expect_ok(kept);
        EXPECT_EQ(kept.data()["status"], c.done);
        const std::string address = kept.data()[c.address];
        EXPECT_EQ(address.rfind("/uploads/" + c.folder + "/", 0), 0u) << address;
        EXPECT_TRUE(fs::is_regular_file(stored_file(address))) << address;
    }
}

TEST_F(GenerateApi, DeletionRemovesTheRowOnly) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    std::string task = unique_task_id();
    Reply submitted = submit({{"model_id", model.id}, {"clothing_id", clothing.id}}, task);
    control().set_task_sequence(
        task, json::array({progress("completed", origin() + "/pictures/default.jpg", "", 100)}));
    // This poll makes the server store its copy. The address is kept now because the row that
    // holds it is deleted next.
    std::string address = poll(task).data()["result_url"];
    std::int64_t id = submitted.data()["id"].get<std::int64_t>();

    Reply deleted = del("/api/generate/gallery/" + std::to_string(id));
    EXPECT_EQ(deleted.status, 200) << deleted;
    EXPECT_EQ(deleted.message(), "Deleted");
    EXPECT_TRUE(deleted.data().is_null());
    // The picture file outlives its row; deletion through the gallery does not touch the disk.
    EXPECT_TRUE(fs::exists(stored_file(address)));
    expect_refusal(poll(task), 404, "Task not found");
    expect_refusal(del("/api/generate/gallery/" + std::to_string(id)), 404, "Image not found");
}

TEST_F(GenerateApi, StylePresetsAreTheWholeTable) {
    Reply r = get("/api/generate/presets");
    expect_ok(r);
    EXPECT_EQ(r.data(),
              fitloom::prompt_builder::presets_json(fitloom::prompt_builder::STYLE_PRESETS));
}

// A suite of its own starts a server of its own, so that the counts are exact.
class GalleryApi : public GenerateApi {};

// The counts are exact, so no test that adds gallery rows may run before this one in the suite.
// Tasks are numbered by age: tasks[0] is the oldest and stands last in the list.
TEST_F(GalleryApi, ListsNewestFirstWithTheirRecordsEmbedded) {
    Record model = upload_model();
    Record gone_model = upload_model();
    Record clothing = upload_clothing();
    std::vector<std::string> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(unique_task_id());
        // The middle record alone uses the model that is deleted below, so its neighbours show
        // that other rows keep theirs.
        Record m = i == 1 ? gone_model : model;
        ASSERT_EQ(submit({{"model_id", m.id}, {"clothing_id", clothing.id}}, tasks.back()).status,
                  200);
    }
    control().set_task_sequence(tasks[0], json::array({progress("failed", "", "no")}));
    poll(tasks[0]);
    ASSERT_EQ(del("/api/models/" + std::to_string(gone_model.id)).status, 200);

    Reply all = get("/api/generate/gallery?page_size=500");
    expect_ok(all);
    EXPECT_EQ(all.data()["page"], 1);
    // The requested 500 is cut down to the limit of 100, and the reply names the size really used.
    EXPECT_EQ(all.data()["page_size"], 100);
    EXPECT_EQ(all.data()["total"], 3);
    const json& list = all.data()["list"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["flux_task_id"], tasks[2]);
    EXPECT_EQ(list[1]["flux_task_id"], tasks[1]);
    EXPECT_EQ(list[2]["flux_task_id"], tasks[0]);
    EXPECT_EQ(list[0]["model"], get("/api/models/" + std::to_string(model.id)).data());
    EXPECT_EQ(list[0]["clothing"], get("/api/clothing/" + std::to_string(clothing.id)).data());
    // A deleted model leaves its try-ons in place: the embedded record is null, while model_id
    // still holds the old id.
    EXPECT_TRUE(list[1]["model"].is_null());
    EXPECT_EQ(list[1]["model_id"], gone_model.id);
    EXPECT_EQ(list[1]["clothing"]["id"], clothing.id);

    // The filter applies to the total as well as to the list. No page size is given, so the
    // default of 20 appears; an empty status, tested after it, filters nothing.
    Reply failed = get("/api/generate/gallery?status=failed");
    EXPECT_EQ(failed.data()["total"], 1);
    EXPECT_EQ(failed.data()["list"][0]["flux_task_id"], tasks[0]);
    EXPECT_EQ(failed.data()["page_size"], 20);
    EXPECT_EQ(get("/api/generate/gallery?status=").data()["total"], 3);

    // Three rows at two a page leave one for the second page, the oldest.
    Reply second = get("/api/generate/gallery?page=2&page_size=2");
    EXPECT_EQ(second.data()["page"], 2);
    EXPECT_EQ(second.data()["total"], 3);
    ASSERT_EQ(second.data()["list"].size(), 1u);
    EXPECT_EQ(second.data()["list"][0]["flux_task_id"], tasks[0]);
    // A page beyond the end is no error: the list is empty and the page number comes back as
    // asked, not moved to the last one.
    Reply past = get("/api/generate/gallery?page=9");
    EXPECT_EQ(past.data()["list"], json::array());
    EXPECT_EQ(past.data()["page"], 9);

    expect_internal_error(get("/api/generate/gallery?page=abc"));
    expect_internal_error(get("/api/generate/gallery?page_size=1.5"));
}

// Pages are answered from memory while nothing changes; every kind of change
// must show in the very next read, whichever way it was made.
TEST_F(GalleryApi, PagesFollowEveryChange) {
    Record model = upload_model();
    Record clothing = upload_clothing();
    std::string task = unique_task_id();
    ASSERT_EQ(submit({{"model_id", model.id}, {"clothing_id", clothing.id}}, task).status, 200);
    // Reads the page anew on each call and picks this test's row by its task id, as rows of the
    // earlier test are on the page too. Null means that the row is not listed, which the deletion
    // check at the end relies on.
    auto first = [&] {
        Reply page = get("/api/generate/gallery?page_size=100");
        for (const json& item : page.data()["list"])
            if (item["flux_task_id"] == task) return item;
        return json();
    };
    auto listed_model = [&] {
        Reply page = get("/api/models?page_size=100");
        for (const json& item : page.data()["list"])
            if (item["id"] == model.id) return item;
        return json();
    };

    EXPECT_EQ(first()["status"], "pending");
    EXPECT_EQ(first()["status"], "pending");  // the same page again, unchanged
    // Reads both lists with the old name before the rename, so that a remembered page would give
    // itself away afterwards.
    EXPECT_EQ(listed_model()["name"], first()["model"]["name"]);

    // A poll that finds the task finished.
    control().set_task_sequence(
        task, json::array({progress("completed", origin() + "/pictures/default.jpg", "", 100)}));
    ASSERT_EQ(poll(task).data()["status"], "done");
    EXPECT_EQ(first()["status"], "done");

    // A rename of the embedded model, in the gallery and in the model list.
    ASSERT_EQ(
        reply_of(server().client().Patch("/api/models/" + std::to_string(model.id),
                                         json{{"name", "Renamed"}}.dump(), "application/json"))
            .status,
        200);
    EXPECT_EQ(first()["model"]["name"], "Renamed");
    EXPECT_EQ(listed_model()["name"], "Renamed");

    // A change written by another program straight into the database file.
    {
        // A second connection writes to the file without the server being told. It sits in a block
        // of its own so that it is closed before the next read. The updates have no condition and
        // change each row of both tables.
        fitloom::db::Connection other((server().data_dir() / "fitloom.db").string());
        other.exec("UPDATE generated_images SET prompt = 'written elsewhere'");
        other.exec("UPDATE models SET name = 'Elsewhere'");
    }
    EXPECT_EQ(first()["prompt"], "written elsewhere");
    EXPECT_EQ(first()["model"]["name"], "Elsewhere");
    EXPECT_EQ(listed_model()["name"], "Elsewhere");

    // Deleting the record takes it off the page.
    const std::int64_t total = gallery_total();
    ASSERT_EQ(
        del("/api/generate/gallery/" + std::to_string(first()["id"].get<std::int64_t>())).status,
        200);
    EXPECT_TRUE(first().is_null());
    // The total must follow as well as the list, and fall by exactly one, since the other rows
    // stay.
    EXPECT_EQ(gallery_total(), total - 1);
}

}  // namespace
}  // namespace resource_api
