/*
 * Puts one picture and one instruction to a chat-completions endpoint and returns the model's
 * reply as text or as a JSON object. Both entry points go through chat, which tests the key and
 * the address before sending, redacts the answer, and then narrows it step by step to the content
 * of the first choice. Trouble found before sending is a ConfigError, later trouble a
 * ServiceError. The structured variant parses twice: the gateway's answer first, then the reply
 * text inside it.
 */
#include "utils/openrouter_client.h"

#include "net/client.h"
#include "net/errors.h"
#include "text/json_text.h"
#include "text/redact.h"
#include "text/strings.h"

namespace fitloom::openrouter_client {
namespace {

using json = nlohmann::ordered_json;

constexpr std::chrono::seconds kTimeout{30};
constexpr int kMaxTokens = 200;
// The reply must arrive whole here: JSON cut off at the token limit fails to parse, whereas cut
// prose is still usable.
constexpr int kStructuredMaxTokens = 400;
constexpr std::size_t kQuotedAnswerChars = 300;

const Gateway& checked(const Gateway& cfg) {
    if (cfg.api_key.empty()) throw ConfigError("OpenRouter API key is not configured");
    return cfg;
}

// The library's default handler throws on invalid UTF-8; replace puts U+FFFD there instead, so
// such bytes in a setting cannot abort the call with a JSON exception.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string quote_answer(const std::string& body) {
    return text::quote_start(body, kQuotedAnswerChars);
}

// The gateway's reason from an error answer ({"error": {"message": ...}}), or
// the start of the answer text.
std::string error_reason(const std::string& body) {
    json answer = json_text::parse(body).value_or(json());
    if (answer.is_object()) {
        auto err = answer.find("error");
        if (err != answer.end() && err->is_object()) {
            auto msg = err->find("message");
            // An empty message is returned as it is, and chat then leaves out the ": " part.
            if (msg != err->end() && msg->is_string()) return msg->get<std::string>();
        }
    }
    return quote_answer(body);
}

json request_body(const Gateway& cfg, const std::string& image_url, std::string_view prompt,
                  bool structured) {
    json content = json::array({
        json{{"type", "image_url"}, {"image_url", json{{"url", image_url}}}},
        json{{"type", "text"}, {"text", prompt}},
    });
    json body = json::object();
    body["model"] = cfg.model;
    body["messages"] = json::array({json{{"role", "user"}, {"content", content}}});
    if (structured) body["response_format"] = json{{"type", "json_object"}};
    body["max_tokens"] = structured ? kStructuredMaxTokens : kMaxTokens;
    return body;
}

// Sends one chat request and gives the reply text of the first choice.
std::string chat(const Gateway& gateway, const std::string& image_url, std::string_view prompt,
                 bool structured) {
    const Gateway& cfg = checked(gateway);
    std::string endpoint = cfg.base_url + "/chat/completions";
    try {
        // Validated apart from the sending because both steps throw ClientError: here it means a
        // bad setting, below a failed exchange.
        net::validate_url(endpoint);
    } catch (const net::ClientError& e) {
        throw ConfigError(e.what());
    }

    net::ClientRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Authorization", "Bearer " + cfg.api_key},
                       {"Content-Type", "application/json"}};
    request.body = dump(request_body(cfg, image_url, prompt, structured));
    request.timeout = kTimeout;
    net::ClientResponse res;
    try {
        res = net::perform(request);
    } catch (const net::ClientError& e) {
        throw ServiceError(e.what());
    }
    // Nothing the gateway sends back may carry our key into a log or a message.
    res.body = redact(std::move(res.body), cfg.api_key);
    if (res.status >= 400 && res.status <= 599) {
        std::string text = "OpenRouter API returned HTTP " + std::to_string(res.status);
        if (std::string reason = error_reason(res.body); !reason.empty()) text += ": " + reason;
        throw ServiceError(text);
    }

    auto parsed = json_text::parse(res.body);
    if (!parsed) throw ServiceError("OpenRouter answer is not valid JSON");
    json answer = std::move(*parsed);
    if (!answer.is_object()) throw ServiceError("OpenRouter answer is not a JSON object");
    auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty())
        throw ServiceError("OpenRouter answer has no choices");
    const json& first = (*choices)[0];
    // The order matters: operator[] on a const object is undefined for an absent key, so contains
    // has to come first.
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object())
        throw ServiceError("OpenRouter answer has no message in its first choice");
    const json& message = first["message"];
    auto content = message.find("content");
    if (content == message.end()) throw ServiceError("OpenRouter answer message has no content");
    if (!content->is_string()) throw ServiceError("OpenRouter answer content is not text");
    return content->get<std::string>();
}

}  // namespace

std::string analyze_composition(const Gateway& gateway, const std::string& image_url) {
    return text::trimmed(chat(gateway, image_url, kPrompt, false));
}

json analyze_composition_structured(const Gateway& gateway, const std::string& image_data_url) {
    std::string reply = chat(gateway, image_data_url, kStructuredPrompt, true);
    // In the outer answer this reply was a single string, so its own nesting is still unmeasured,
    // and json::parse sets no depth limit.
    if (json_text::nesting_depth(reply, limits::kMaxJsonDepth) > limits::kMaxJsonDepth)
        throw ServiceError("OpenRouter reply nests too deeply to be read");
    json result;
    try {
        result = json::parse(reply);
    } catch (const json::parse_error& e) {
        throw ServiceError(std::string("OpenRouter reply is not valid JSON: ") + e.what());
    }
    if (!result.is_object()) throw ServiceError("OpenRouter reply is not a JSON object");
    for (std::string_view field : kFields) {
        std::string name(field);
        // Fields the model did send keep their value, even null or a number, and extra ones stay.
        // Missing ones are appended in kFields order: {"pose": "sitting"} becomes pose,
        // environment, expression, lighting, photography.
        if (!result.contains(name)) result[name] = "";
    }
    return result;
}

}  // namespace fitloom::openrouter_client
