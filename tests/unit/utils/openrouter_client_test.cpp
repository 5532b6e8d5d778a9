// The composition analysis client against the fake chat gateway.
#include "utils/openrouter_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "client_fixture.h"
#include "fakes_control.h"
#include "net/errors.h"
#include "platform/logging.h"
#include "test_support.h"

namespace {

using namespace fitloom;
using json = nlohmann::ordered_json;

constexpr const char* kKey = "or-test-key-9876543210";

// GoogleTest builds a new fixture object for each test, so what one test saves into gateway_ does
// not reach the next.
class OpenRouterClient : public testing_support::ServiceClientTest {
  protected:
    // The base part runs first, because save_defaults asks fakes_ for its origin and the fake has
    // to be set up by then.
    void SetUp() override {
        ServiceClientTest::SetUp();
        save_defaults();
    }

    void save_defaults() {
        save({{"openrouter_api_key", kKey},
              {"openrouter_model", "vision-model-x"},
              {"openrouter_base_url", fakes_->origin() + "/v1"}});
    }

    // Sets the members of the gateway that `settings` names, as a save in the
    // settings form would.
    void save(const json& settings) {
        // Settings that are not named keep their value, so a test can change the model alone and
        // still have a working key and address. A key that matches none of the three names is
        // ignored without an error, so a misspelt one changes nothing.
        for (const auto& [key, value] : settings.items()) {
            // get throws for a value that is not a string, null included; clear a setting with ""
            // instead.
            std::string text = value.get<std::string>();
            if (key == "openrouter_api_key") gateway_.api_key = text;
            if (key == "openrouter_model") gateway_.model = text;
            if (key == "openrouter_base_url") gateway_.base_url = text;
        }
    }
    json sent() { return control().requests(); }

    openrouter_client::Gateway gateway_;
};

using testing_support::error_of;

TEST(OpenRouterPrompts, StructuredPromptIsTheEightLines) {
    std::string_view p = openrouter_client::kStructuredPrompt;
    EXPECT_EQ(p.size(), 730u);
    // Plain ASCII only: the bytes of a typographic quote or dash lie outside this range whether
    // char is signed or not.
    EXPECT_TRUE(std::all_of(p.begin(), p.end(),
                            [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\n'; }));
    std::vector<std::string> lines;
    std::string line;
    for (char c : p) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // The prompt does not end in a newline, so its last line is still in the buffer after the
    // loop. With a newline at the end this would add an empty ninth line and the count would fail.
    lines.push_back(line);
    // ASSERT rather than EXPECT, since lines[7] is read below and must exist.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(
        lines[0],
        "Analyze this fashion/product photo and return a JSON object with exactly these 5 keys:");
    EXPECT_EQ(lines[5],
              "- pose: describe the body pose and posture (e.g. 'standing upright, hand on hip, "
              "three-quarter turn')");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "Return ONLY a valid JSON object, no markdown, no explanation.");
    EXPECT_EQ(openrouter_client::kPrompt,
              "Analyze this image's composition and photographic style, output as a generation "
              "prompt.");
}

TEST_F(OpenRouterClient, FreeTextRequestAndTrimmedReply) {
    // Spaces, tabs and both kinds of line end are put around the text. The client has to strip
    // them at both ends and leave the blank inside "Soft light, 85mm." alone.
    control().script(
        {{"path", "/v1/chat/completions"}, {"reply", " \n\t Soft light, 85mm.\r\n \n"}});
    EXPECT_EQ(openrouter_client::analyze_composition(gateway_, "https://example.com/ref.jpg"),
              "Soft light, 85mm.");
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/v1/chat/completions");
    // The body is compared as text, so member order counts too: the picture comes before the
    // question, and max_tokens is last. It also shows that free text requests carry no
    // response_format.
    EXPECT_EQ(r["body"],
              R"({"model":"vision-model-x","messages":[{"role":"user","content":[)"
              R"({"type":"image_url","image_url":{"url":"https://example.com/ref.jpg"}},)"
              R"({"type":"text","text":"Analyze this image's composition and photographic style, )"
              R"(output as a generation prompt."}]}],"max_tokens":200})");
    EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kKey);
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    // Collects the headers beyond the three basic ones skipped here. One more header, such as a
    // user-agent, would make the set differ.
    std::set<std::string> own;
    for (const auto& [name, value] : r["headers"].items()) {
        if (name != "host" && name != "accept" && name != "content-length") own.insert(name);
    }
    EXPECT_EQ(own, (std::set<std::string>{"authorization", "content-type"}));
}

TEST_F(OpenRouterClient, StructuredRequestAsksForJson) {
    // An empty model is not an error, unlike an empty key or address: it is sent on as "". Key and
    // address keep their defaults.
    save({{"openrouter_model", ""}});
    std::string picture = "data:image/jpeg;base64,/9j/4AAQ";
    json result = openrouter_client::analyze_composition_structured(gateway_, picture);
    // No reply is scripted in this test, so the environment text and the five members come from
    // the fake's own default answer.
    EXPECT_EQ(result["environment"], "minimalist white studio");
    EXPECT_EQ(result.size(), 5u);

    json body = json::parse(sent()[0]["body"].get<std::string>());
    std::vector<std::string> members;
    // ordered_json iterates in the order of the received text, so this list also pins where
    // response_format stands.
    for (const auto& [name, value] : body.items()) members.push_back(name);
    EXPECT_EQ(members,
              (std::vector<std::string>{"model", "messages", "response_format", "max_tokens"}));
    EXPECT_EQ(body["model"], "");
    EXPECT_EQ(body["response_format"], json({{"type", "json_object"}}));
    EXPECT_EQ(body["max_tokens"], 400);
    // json::array says outright that these are lists. Braces alone become an object whenever each
    // item is a pair that starts with a string.
    json expected_messages = json::array(
        {{{"role", "user"},
          {"content",
           json::array({{{"type", "image_url"}, {"image_url", {{"url", picture}}}},
                        {{"type", "text"}, {"text", openrouter_client::kStructuredPrompt}}})}}});
    // Comparing the dumps checks the member order inside each message as well as the values.
    EXPECT_EQ(body["messages"].dump(), expected_messages.dump());
}

TEST_F(OpenRouterClient, StructuredFieldsAreFilledInOrder) {
    struct Case {
        std::string reply;
        std::string result;
    };
    // Members of the reply keep their place and value, even unknown ones like "mood". Whichever of
    // the five fields are absent are then appended as "", in alphabetical order: pose and mood
    // given leads to pose, mood, environment, expression, lighting, photography. A field that is
    // present counts as filled even when it is null, a number or a list.
    for (
        const auto& c : std::vector<Case>{
            {R"({"pose": "sitting", "mood": "calm"})",
             R"({"pose":"sitting","mood":"calm","environment":"","expression":"","lighting":"","photography":""})"},
            {R"({"environment": null, "lighting": 3, "expression": ["a"]})",
             R"({"environment":null,"lighting":3,"expression":["a"],"photography":"","pose":""})"},
            {"{}",
             R"({"environment":"","expression":"","lighting":"","photography":"","pose":""})"},
            {" \n{\"pose\": \"\"}\n",
             R"({"pose":"","environment":"","expression":"","lighting":"","photography":""})"},
        }) {
        control().script({{"path", "/v1/chat/completions"}, {"reply", c.reply}});
        EXPECT_EQ(openrouter_client::analyze_composition_structured(gateway_, "data:x").dump(),
                  c.result);
    }
}

TEST_F(OpenRouterClient, MissingSettingsFailBeforeSending) {
    struct Case {
        json settings;
        std::string error;
    };
    // The key is checked before the address, so with both empty the key is reported. The path is
    // appended before the address is checked, which is why an empty base shows up as
    // '/chat/completions'.
    for (const auto& c : std::vector<Case>{
             {{{"openrouter_api_key", ""}}, "config: OpenRouter API key is not configured"},
             {{{"openrouter_api_key", ""}, {"openrouter_base_url", ""}},
              "config: OpenRouter API key is not configured"},
             {{{"openrouter_base_url", ""}}, "config: Invalid URL '/chat/completions'"},
             {{{"openrouter_base_url", "api.example.com/v1"}},
              "config: Invalid URL 'api.example.com/v1/chat/completions'"},
             {{{"openrouter_base_url", "ftp://example.com/v1"}},
              "config: Invalid URL 'ftp://example.com/v1/chat/completions'"},
             {{{"openrouter_base_url", "file:///etc"}},
              "config: Invalid URL 'file:///etc/chat/completions'"},
         }) {
        // Each case starts from the defaults again. Otherwise the key emptied by the first two
        // cases would still be missing in the third and hide its address error.
        save_defaults();
        save(c.settings);
        for (auto& call : std::vector<std::function<void()>>{
                 [&] { openrouter_client::analyze_composition(gateway_, "https://e/x.jpg"); },
                 [&] { openrouter_client::analyze_composition_structured(gateway_, "data:x"); }}) {
            std::string text = error_of(call);
            // Only the start is compared, which leaves the message free to add details after it.
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
            EXPECT_EQ(text.find(kKey), std::string::npos);
        }
        EXPECT_EQ(sent().size(), 0u) << c.settings;
    }
}

TEST_F(OpenRouterClient, BaseAddressIsJoinedAsItIs) {
    // The trailing slash is not folded away: "/v1/" and "/chat/completions" give
    // "/v1//chat/completions", and the fake is scripted for that path.
    save({{"openrouter_base_url", fakes_->origin() + "/v1/"}});
    control().script({{"path", "/v1//chat/completions"}, {"reply", "ok"}});
    EXPECT_EQ(openrouter_client::analyze_composition(gateway_, "https://e/x.jpg"), "ok");
    EXPECT_EQ(sent()[0]["target"], "/v1//chat/completions");
}

TEST_F(OpenRouterClient, UnreadableAnswersAreServiceErrors) {
    // The client does not strip a markdown fence, so parsing stops at the first backtick.
    json fenced = "```json\n{\"pose\": \"sitting\"}\n```";
    struct Case {
        json script;
        bool structured;
        std::string error_part;
    };
    // "json" sets the whole response body, while "reply" sets only the message content inside an
    // otherwise regular answer.
    auto answer = [](json body) { return json{{"path", "/v1/chat/completions"}, {"json", body}}; };
    // The cases break the answer at different depths: content, message, choices, body, HTTP status
    // and connection. In the one with {"message", "hi"} the braces make choices an object instead
    // of a list, which counts as having no choices.
    for (const auto& c : std::vector<Case>{
             {{{"path", "/v1/chat/completions"}, {"reply", fenced}}, true, "not valid JSON"},
             {{{"path", "/v1/chat/completions"}, {"reply", "[1, 2]"}}, true, "not a JSON object"},
             {{{"path", "/v1/chat/completions"}, {"reply", "\"text\""}}, true, "not a JSON object"},
             {{{"path", "/v1/chat/completions"}, {"reply", nullptr}}, false, "not text"},
             {{{"path", "/v1/chat/completions"}, {"reply", 42}}, true, "not text"},
             {answer({{"choices", json::array()}}), false, "no choices"},
             {answer({{"id", "x"}}), false, "no choices"},
             {answer({{"choices", {{"message", "hi"}}}}), false, "no choices"},
             {answer({{"choices", json::array({json::object()})}}), false, "no message"},
             {answer({{"choices", json::array({{{"message", {{"role", "assistant"}}}}})}}), true,
              "no content"},
             {answer(json::array({1})), false, "not a JSON object"},
             {{{"path", "/v1/chat/completions"}, {"body", "<html>"}}, false, "not valid JSON"},
             {{{"path", "/v1/chat/completions"},
               {"status", 401},
               {"json", {{"error", {{"code", 401}, {"message", "No auth credentials found"}}}}}},
              false,
              "401: No auth credentials found"},
             {{{"path", "/v1/chat/completions"}, {"status", 502}, {"body", "Bad gateway"}},
              true,
              "502: Bad gateway"},
             {{{"path", "/v1/chat/completions"}, {"action", "drop"}},
              true,
              "POST " + fakes_->origin() + "/v1/chat/completions failed"},
         }) {
        control().script(c.script);
        std::string text = error_of([&] {
            if (c.structured)
                openrouter_client::analyze_composition_structured(gateway_, "data:x");
            else
                openrouter_client::analyze_composition(gateway_, "data:x");
        });
        // rfind from position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(text.rfind("service: ", 0), 0u) << c.script << " -> " << text;
        EXPECT_NE(text.find(c.error_part), std::string::npos) << c.script << " -> " << text;
        EXPECT_EQ(text.find(kKey), std::string::npos);
    }
    // The key must stay out of test.log as well; one read after the loop covers what all the cases
    // wrote.
    EXPECT_EQ(testing_support::read_file(dir_.path() / "test.log").find(kKey), std::string::npos);
}

// A gateway that quotes the key back writes it as its JSON encoder does, "/"
// as "\/" here: the message must not carry the key once the answer is read.
TEST_F(OpenRouterClient, KeyQuotedBackWithEscapesIsRedacted) {
    // The slash matters: the body below holds it as "\/", so a search for this key in the raw body
    // finds nothing. It matches only after the JSON is parsed.
    const std::string key = "sk-or/escaped+key/77aa";
    save({{"openrouter_api_key", key}});
    control().script(
        {{"path", "/v1/chat/completions"},
         {"status", 401},
         {"content_type", "application/json"},
         {"body", R"({"error":{"code":401,"message":"Bad key sk-or\/escaped+key\/77aa"}})"}});
    std::string text =
        error_of([&] { openrouter_client::analyze_composition(gateway_, "https://e/x.jpg"); });
    EXPECT_NE(text.find("401: Bad key ***"), std::string::npos) << text;
    // This piece has no slash, so it would be found whether the key leaked in its escaped or its
    // plain form.
    EXPECT_EQ(text.find("escaped+key"), std::string::npos) << text;
}

}  // namespace
