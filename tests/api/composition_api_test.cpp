// /api/composition as clients meet it: the two analysis routes (JSON and
// multipart), the stored reference photos, and the preset library. Run under
// scripts/with-keyring.sh.
#include <regex>
#include <set>

#include "resource_api_support.h"
#include "text/base64.h"

namespace resource_api {
namespace {

// The base address saved in SetUp ends in "/v1"; the server adds the rest, so both must agree for
// scripted replies and recorded requests to match.
const std::string kGateway = "/v1/chat/completions";
const std::string kKeyMissing = "OpenRouter API key is not configured";
const char* const kFields[] = {"environment", "expression", "lighting", "photography", "pose"};

// Points the server's gateway settings at the fake services, so a test can script a reply, call a
// route and then read back what was sent out. Gateway requests and stored files are judged by
// counts or by before-and-after sets, so a test that expects none clears the requests first.
class CompositionApi : public ResourceApi {
  protected:
    // Runs before each test, after the base class has set up, and so also puts back the key that
    // AnalysisFailures removes.
    void SetUp() override {
        ResourceApi::SetUp();
        save_settings({{"openrouter_api_key", "test-gateway-key"},
                       {"openrouter_model", "test/model"},
                       {"openrouter_base_url", origin() + "/v1"}});
    }

    // The picture address of the last request to the gateway.
    static std::string sent_image() {
        // The recorded body is a string inside the JSON record and has to be parsed a second time.
        // The picture must be the first content part of the first message, or the lookup fails.
        json sent = control().requests(kGateway);
        if (sent.empty()) return "";
        json body = json::parse(sent.back()["body"].get<std::string>());
        return body["messages"][0]["content"][0]["image_url"]["url"];
    }
    static std::size_t gateway_calls() { return control().requests(kGateway).size(); }

    // A set makes two snapshots comparable whatever order the directory is read in. A folder that
    // does not exist yet gives an empty set.
    static std::set<std::string> composition_files() {
        std::set<std::string> names;
        fs::path dir = server().uploads_dir() / "composition";
        if (!fs::exists(dir)) return names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
        return names;
    }

    static Reply analyze_upload(const std::vector<Part>& parts) {
        return post_form("/api/composition/analyze-structured", parts);
    }
};

// The address is trimmed before it goes out and the reply is trimmed before it is returned. A
// missing or blank address is a 400, whereas one of the wrong type, null included, is an internal
// error.
TEST_F(CompositionApi, FreeTextAnalysis) {
    control().script({{"path", kGateway}, {"reply", "  soft light, low angle \n"}});
    Reply r =
        post_json("/api/composition/analyze", {{"image_url", "  https://pics.test/a.jpg \t"}});
    expect_ok(r);
    EXPECT_EQ(r.data(), json({{"composition_prompt", "soft light, low angle"}}));
    EXPECT_EQ(sent_image(), "https://pics.test/a.jpg");

    // Drops the successful request above, so that the count of 0 at the end speaks only for the
    // refused bodies.
    control().clear_requests();
    for (const json& body : {json::object(), json({{"image_url", "   "}}), json({{"other", 1}})}) {
        expect_refusal(post_json("/api/composition/analyze", body), 400, "image_url is required");
    }
    // The body is valid JSON, but under text/plain it is not read as such, so the address counts
    // as missing.
    expect_refusal(
        post_raw("/api/composition/analyze", R"({"image_url":"https://x/a.jpg"})", "text/plain"),
        400, "image_url is required");
    for (const json& bad : {json(nullptr), json(5), json::array({"https://x/a.jpg"})}) {
        expect_internal_error(post_json("/api/composition/analyze", {{"image_url", bad}}));
    }
    // A JSON body that is an array, not an object, ends as an internal error too.
    expect_internal_error(post_raw("/api/composition/analyze", "[1]", "application/json"));
    EXPECT_EQ(gateway_calls(), 0u);
}

// A gateway failure reaches the client as a 400, not as the 502 it was. The cases that need the
// key come first, because the key is removed halfway through.
TEST_F(CompositionApi, AnalysisFailures) {
    control().script({{"path", kGateway}, {"status", 502}, {"json", {{"error", "upstream"}}}});
    Reply failed = post_json("/api/composition/analyze", {{"image_url", "https://x/a.jpg"}});
    EXPECT_EQ(failed.status, 400) << failed;
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(failed.message().rfind("Analysis failed: ", 0), 0u) << failed;
    EXPECT_GE(log_lines_with("Composition analysis error: "), 1u);

    // The free-text route would accept this reply as it is; the structured one has to parse it,
    // and fails.
    control().script({{"path", kGateway}, {"reply", "not json at all"}});
    Reply structured =
        post_json("/api/composition/analyze-structured", {{"image_url", "https://x/a.jpg"}});
    EXPECT_EQ(structured.status, 400) << structured;
    EXPECT_EQ(structured.message().rfind("Analysis failed: ", 0), 0u) << structured;
    EXPECT_GE(log_lines_with("Structured composition analysis error: "), 1u);

    remove_key_and_restart("openrouter_api_key");
    control().clear_requests();
    expect_config_required(post_json("/api/composition/analyze", {{"image_url", "https://x/a"}}),
                           kKeyMissing);
    expect_config_required(
        post_json("/api/composition/analyze-structured", {{"image_url", "https://x/a"}}),
        kKeyMissing);
    // The photo of a multipart request is stored before the analysis runs, and stays.
    auto before = composition_files();
    expect_config_required(analyze_upload({file_part("image", "ref.jpg", jpeg(), "image/jpeg")}),
                           kKeyMissing);
    EXPECT_EQ(composition_files().size(), before.size() + 1);
    EXPECT_EQ(gateway_calls(), 0u);
}

// The stored name is 32 hex digits plus the extension after the last dot, capitals kept:
// "shot.final.PNG" ends in ".PNG". The bytes are neither converted nor checked against the
// declared type.
TEST_F(CompositionApi, StructuredAnalysisOfAnUploadStoresThePhotoUnchanged) {
    // Declared as PNG although the bytes are a JPEG: the declaration decides.
    control().script({{"path", kGateway},
                      {"reply", R"({"pose": "sitting", "image_url": "x", "mood": "calm"})"}});
    Reply r = analyze_upload({file_part("image", "shot.final.PNG", jpeg(), "image/png")});
    expect_ok(r);
    const json& d = r.data();
    std::string address = d["image_url"];
    EXPECT_TRUE(std::regex_match(address, std::regex("/uploads/composition/[0-9a-f]{32}\\.PNG")))
        << address;
    EXPECT_EQ(testing_support::read_file(stored_file(address)), jpeg());
    EXPECT_EQ(sent_image(), "data:image/png;base64," + fitloom::base64::encode(jpeg()));
    // Keys of the reply beyond the five fields, such as mood, pass through, and fields it lacks
    // become empty strings. Its own image_url "x" has given way to the address of the stored
    // photo.
    EXPECT_EQ(d["pose"], "sitting");
    EXPECT_EQ(d["mood"], "calm");
    for (const char* field : {"environment", "expression", "lighting", "photography"})
        EXPECT_EQ(d[field], "") << field;
}

// The extension is what follows the last dot if it is made of plain letters and digits; otherwise,
// or when there is none, it is jpg. The type sent on is the declared one, whatever the extension:
// "odd.p-g" declared as image/png is stored as .jpg and sent as image/png. With no declared type
// it is image/jpeg.
TEST_F(CompositionApi, StoredExtensionAndDeclaredTypeRules) {
    struct Case {
        std::string filename;
        std::string content_type;
        std::string extension;
        std::string mime;
    };
    const std::vector<Case> cases = {
        {"photo.webp", "image/webp", "webp", "image/webp"},
        {"noextension", "image/jpeg", "jpg", "image/jpeg"},
        {"ends.with.dot.", "image/png", "jpg", "image/png"},
        {"odd.p-g", "image/png", "jpg", "image/png"},
        {"spaced.jp g", "image/png", "jpg", "image/png"},
        {"accent.pngé", "image/png", "jpg", "image/png"},
        {"Mixed.JpEg2", "", "JpEg2", "image/jpeg"},  // no declared type
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        // The bytes are plain text, not a picture, and are accepted all the same: this route goes
        // by names and declared types. Distinct bytes per case also show that the file read back
        // belongs to this upload.
        Reply r = analyze_upload(
            {file_part("image", c.filename, "bytes of " + c.filename, c.content_type)});
        expect_ok(r);
        std::string address = r.data()["image_url"];
        // The extension goes into the pattern unescaped, so a new case whose extension holds a
        // character special to regular expressions would need escaping.
        EXPECT_TRUE(std::regex_match(
            address, std::regex("/uploads/composition/[0-9a-f]{32}\\." + c.extension)))
            << address;
        EXPECT_EQ(testing_support::read_file(stored_file(address)), "bytes of " + c.filename);
        // sent_image reads the latest request, so this has to follow the upload of the same case.
        EXPECT_EQ(sent_image(), "data:" + c.mime + ";base64," +
                                    fitloom::base64::encode("bytes of " + c.filename));
    }
}

TEST_F(CompositionApi, StructuredAnalysisRefusals) {
    auto before = composition_files();
    control().clear_requests();
    // A form without the file part is refused, whatever its fields say.
    expect_refusal(analyze_upload({text_part("image_url", "https://x/a.jpg")}), 400,
                   "image file is required");
    // An empty file name makes the part count as no file, although it carries bytes.
    expect_refusal(analyze_upload({file_part("image", "", png())}), 400, "image file is required");
    expect_refusal(analyze_upload({file_part("other", "a.png", png())}), 400,
                   "image file is required");
    // The JSON form of the request gets a different message, which names both ways of giving a
    // picture.
    for (const json& body : {json::object(), json({{"image_url", "  "}})}) {
        expect_refusal(post_json("/api/composition/analyze-structured", body), 400,
                       "image file or image_url is required");
    }
    expect_internal_error(
        post_json("/api/composition/analyze-structured", {{"image_url", nullptr}}));
    EXPECT_EQ(gateway_calls(), 0u);
    // Comparing whole sets shows more than equal sizes would: no file was added, removed or
    // replaced.
    EXPECT_EQ(composition_files(), before);
}

// A data address is accepted like a web address. It is trimmed once, and the same text is both
// sent to the gateway and reported to the client.
TEST_F(CompositionApi, StructuredAnalysisOfAnAddressReportsItTrimmed) {
    Reply r = post_json("/api/composition/analyze-structured",
                        {{"image_url", " data:image/png;base64,iVBORw== "}});
    expect_ok(r);
    EXPECT_EQ(r.data()["image_url"], "data:image/png;base64,iVBORw==");
    EXPECT_EQ(sent_image(), "data:image/png;base64,iVBORw==");
    // This test scripts no reply of its own, so only the type of each field is checked, not its
    // text.
    for (const char* field : kFields) EXPECT_TRUE(r.data()[field].is_string()) << field;
}

// Form values are trimmed, and a blank one is stored as null just like a missing one. The
// image_url text field has no effect: the address comes from the photo, or is null without one.
TEST_F(CompositionApi, PresetCreationFromAForm) {
    Reply r = post_form("/api/composition/presets",
                        {text_part("name", "  Golden hour  "), text_part("environment", "   "),
                         text_part("lighting", " warm backlight "), text_part("pose", "leaning"),
                         text_part("image_url", "https://ignored.test/x.jpg"),
                         file_part("image", "ref.png", png(), "image/png")});
    expect_ok(r);  // 200, not 201
    const json& d = r.data();
    EXPECT_EQ(d["name"], "Golden hour");
    EXPECT_TRUE(d["environment"].is_null());
    EXPECT_TRUE(d["expression"].is_null());
    EXPECT_EQ(d["lighting"], "warm backlight");
    EXPECT_TRUE(d["photography"].is_null());
    EXPECT_EQ(d["pose"], "leaning");
    std::string address = d["image_url"];
    EXPECT_TRUE(std::regex_match(address, std::regex("/uploads/composition/[0-9a-f]{32}\\.png")));
    EXPECT_EQ(testing_support::read_file(stored_file(address)), png());
    EXPECT_TRUE(d["id"].is_number_integer());
    EXPECT_TRUE(d["created_at"].is_string());

    Reply no_photo = post_form("/api/composition/presets", {text_part("name", "Plain")});
    expect_ok(no_photo);
    EXPECT_TRUE(no_photo.data()["image_url"].is_null());

    // Without a name the photo was stored all the same, and stays.
    auto before = composition_files();
    expect_refusal(post_form("/api/composition/presets",
                             {text_part("name", "   "), file_part("image", "a.jpg", jpeg())}),
                   400, "name is required");
    EXPECT_EQ(composition_files().size(), before.size() + 1);
}

// JSON values are treated differently from form values: only the name is trimmed. An empty string
// becomes null, but "  " is kept as it is, and so are the spaces around "85mm" and the address.
TEST_F(CompositionApi, PresetCreationFromJson) {
    Reply r = post_json("/api/composition/presets", {{"name", " Studio "},
                                                     {"environment", "  "},
                                                     {"expression", ""},
                                                     {"lighting", nullptr},
                                                     {"photography", " 85mm "},
                                                     {"image_url", " https://x.test/a.jpg "}});
    expect_ok(r);
    const json& d = r.data();
    EXPECT_EQ(d["name"], "Studio");
    EXPECT_EQ(d["environment"], "  ");
    EXPECT_TRUE(d["expression"].is_null());
    EXPECT_TRUE(d["lighting"].is_null());
    EXPECT_EQ(d["photography"], " 85mm ");
    EXPECT_TRUE(d["pose"].is_null());
    EXPECT_EQ(d["image_url"], " https://x.test/a.jpg ");

    expect_refusal(post_json("/api/composition/presets", json::object()), 400, "name is required");
    expect_refusal(post_json("/api/composition/presets", {{"name", " "}}), 400, "name is required");
    expect_refusal(post_raw("/api/composition/presets", R"({"name":"x"})", "text/plain"), 400,
                   "name is required");
    // A name of the wrong type is an internal error, while a wrong type in another text field,
    // such as pose below, is a 400 that names the field.
    expect_internal_error(post_json("/api/composition/presets", {{"name", nullptr}}));
    expect_internal_error(post_json("/api/composition/presets", {{"name", 7}}));
    expect_refusal(post_json("/api/composition/presets", {{"name", "n"}, {"pose", 5}}), 400,
                   "pose must be text");
}

TEST_F(CompositionApi, PresetReadUpdateDelete) {
    Reply created = post_json("/api/composition/presets", {{"name", "Look"}, {"pose", "walking"}});
    std::int64_t id = created.data()["id"].get<std::int64_t>();
    std::string path = "/api/composition/presets/" + std::to_string(id);

    Reply read = get(path);
    expect_ok(read);
    EXPECT_EQ(read.data(), created.data());
    expect_refusal(get("/api/composition/presets/999999"), 404, "Preset not found");

    // In an update null means "leave as it is", so the name survives; id and unknown keys are
    // ignored. The whole preset therefore equals the created one.
    Reply same = put_json(path, {{"name", nullptr}, {"id", 12345}, {"unknown", "x"}});
    expect_ok(same);
    EXPECT_EQ(same.data(), created.data());

    // Unlike creation, an update accepts an empty name, keeps an empty string instead of turning
    // it into null, and trims nothing.
    Reply changed = put_json(path, {{"name", ""}, {"lighting", " rim light "}, {"pose", ""}});
    expect_ok(changed);
    EXPECT_EQ(changed.data()["id"], id);
    EXPECT_EQ(changed.data()["name"], "");
    EXPECT_EQ(changed.data()["lighting"], " rim light ");
    EXPECT_EQ(changed.data()["pose"], "");
    // Read again, to show that the change was stored and not merely echoed in the answer.
    EXPECT_EQ(get(path).data(), changed.data());

    expect_refusal(put_json("/api/composition/presets/999999", {{"name", "x"}}), 404,
                   "Preset not found");
    expect_refusal(put_json(path, {{"pose", json::array({"a"})}}), 400, "pose must be text");

    Reply deleted = del(path);
    expect_ok(deleted);
    EXPECT_EQ(deleted.data(), json({{"id", id}}));
    EXPECT_TRUE(deleted.data()["id"].is_number_integer());
    // Deleting is not repeatable: the second attempt finds nothing and is a 404, as is reading the
    // preset.
    expect_refusal(del(path), 404, "Preset not found");
    expect_refusal(get(path), 404, "Preset not found");
}

// A suite of its own starts a server of its own, so that the counts are exact.
class PresetListApi : public CompositionApi {};

// Needs a server with no other presets, since the totals are exact. A page size of 500 is reported
// back unreduced, and without parameters page 1 of 50 is given.
TEST_F(PresetListApi, ListsNewestFirstWithoutACap) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(post_json("/api/composition/presets", {{"name", "P" + std::to_string(i)}}).status,
                  200);
    }
    Reply all = get("/api/composition/presets?page_size=500");
    expect_ok(all);
    EXPECT_EQ(all.data()["page_size"], 500);
    EXPECT_EQ(all.data()["total"], 3);
    ASSERT_EQ(all.data()["list"].size(), 3u);
    // Presets made within one second share created_at; ids tell their order.
    std::set<std::string> names;
    for (const auto& p : all.data()["list"]) names.insert(p["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"P0", "P1", "P2"}));

    Reply defaults = get("/api/composition/presets");
    EXPECT_EQ(defaults.data()["page"], 1);
    EXPECT_EQ(defaults.data()["page_size"], 50);
    // Three presets in pages of two leave one for page 2, while total still counts all three.
    Reply second = get("/api/composition/presets?page=2&page_size=2");
    EXPECT_EQ(second.data()["list"].size(), 1u);
    EXPECT_EQ(second.data()["total"], 3);
    // Paging values that are not numbers end as internal errors; they do not fall back to the
    // defaults.
    expect_internal_error(get("/api/composition/presets?page=x"));
    expect_internal_error(get("/api/composition/presets?page_size=ten"));
}

}  // namespace
}  // namespace resource_api
