#include "utils/flux_client.h"

#include <algorithm>
#include <cstdlib>

#include "http/client.h"
#include "utils/errors.h"
#include "utils/json_text.h"
#include "utils/redact.h"
#include "utils/logging.h"
#include "utils/settings_store.h"

namespace fitloom::flux_client {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kDefaultOrigin = "https://api.pictova.com";
constexpr const char* kNotConfigured =
    "Pictova API is not configured. Please set API Key in Settings.";
constexpr std::chrono::seconds kSubmitTimeout{30};
constexpr std::chrono::seconds kPollTimeout{15};
constexpr std::size_t kMaxImages = 3;
// How much of each picture the error log shows, and of an answer a message shows.
constexpr std::size_t kLoggedImageChars = 64;
constexpr std::size_t kQuotedAnswerChars = 300;

auto& log() {
    static auto logger = logging::get("utils.flux_client");
    return logger;
}

std::string api_key(db::Session& session) {
    std::string key = settings_store::get_setting(session, "pictova_api_key");
    if (key.empty()) throw ConfigError(kNotConfigured);
    return key;
}

std::vector<std::pair<std::string, std::string>> headers(const std::string& key) {
    return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

// Cuts `text` to at most `n` bytes without splitting a UTF-8 sequence.
std::string prefix_utf8(const std::string& text, std::size_t n) {
    if (text.size() <= n) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string quote_answer(const std::string& body) {
    if (body.size() <= kQuotedAnswerChars) return body;
    return prefix_utf8(body, kQuotedAnswerChars) + "…";
}

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

http::ClientResponse send(const std::string& method, const std::string& path,
                          const std::string& key, std::string body, std::chrono::seconds timeout) {
    http::ClientRequest request;
    request.method = method;
    request.url = base_url() + path;
    request.headers = headers(key);
    request.body = std::move(body);
    request.timeout = timeout;
    http::ClientResponse res;
    try {
        res = http::perform(request);
    } catch (const http::ClientError& e) {
        throw ServiceError(e.what());
    }
    // Nothing the service sends back may carry our key into a log or a message.
    res.body = redact(std::move(res.body), key);
    return res;
}

bool is_error_status(long status) {
    return status >= 400 && status <= 599;
}

[[noreturn]] void fail_status(const http::ClientResponse& res) {
    std::string text = "Pictova API returned HTTP " + std::to_string(res.status);
    if (!res.body.empty()) text += ": " + quote_answer(res.body);
    throw ServiceError(text);
}

json parse_answer(const http::ClientResponse& res) {
    auto parsed = json_text::parse(res.body);
    if (!parsed) throw ServiceError("Pictova API answer is not valid JSON");
    json answer = std::move(*parsed);
    if (!answer.is_object()) throw ServiceError("Pictova API answer is not a JSON object");
    return answer;
}

std::optional<std::string> task_id(const json& answer, const char* member) {
    auto it = answer.find(member);
    if (it == answer.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return dump(*it);
}

// The task id as one path segment. Ids the service gives are plain tokens and
// pass unchanged; anything that could change the path ("/", "?", "#", "..")
// is percent-encoded.
std::string path_segment(const std::string& id) {
    static const char* hex = "0123456789ABCDEF";
    bool dots_only =
        !id.empty() && id.find_first_not_of('.') == std::string::npos && id.size() <= 2;
    std::string out;
    for (unsigned char c : id) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The request body as the error log shows it: pictures, often megabytes of
// data URL, are cut to their first characters and their size.
json loggable(json body) {
    for (auto& image : body["images"]) {
        if (!image.is_string()) continue;
        const auto& text = image.get_ref<const std::string&>();
        if (text.size() <= kLoggedImageChars) continue;
        image =
            prefix_utf8(text, kLoggedImageChars) + "…(" + std::to_string(text.size()) + " bytes)";
    }
    return body;
}

}  // namespace

std::string base_url() {
    const char* origin = std::getenv("PICTOVA_ORIGIN");
    return std::string(origin && *origin ? origin : kDefaultOrigin) + "/api/agent";
}

std::optional<std::string> generate_image(db::Session& session, const std::string& prompt,
                                          int width, int height) {
    std::string key = api_key(session);
    json body = {{"prompt", prompt}, {"width", width}, {"height", height}, {"count", 1}};
    auto res = send("POST", "/image-generate/generate", key, dump(body), kSubmitTimeout);
    if (is_error_status(res.status)) fail_status(res);
    return task_id(parse_answer(res), "generation_id");
}

std::optional<std::string> edit_image(db::Session& session, const std::string& prompt,
                                      const std::vector<std::string>& images, int width,
                                      int height) {
    json kept = json::array();
    for (std::size_t i = 0; i < std::min(images.size(), kMaxImages); ++i) kept.push_back(images[i]);
    json body = {{"prompt", prompt}, {"images", kept}, {"width", width}, {"height", height}};
    log()->info("Pictova edit: prompt={} width={} height={} images_count={}", prompt, width, height,
                images.size());

    std::string key = api_key(session);
    auto res = send("POST", "/image-edit/generate", key, dump(body), kSubmitTimeout);
    if (is_error_status(res.status)) {
        log()->error("Pictova edit request failed: {}", dump(loggable(body)));
        log()->error("Pictova edit response {}: {}", res.status, res.body);
        fail_status(res);
    }
    return task_id(parse_answer(res), "edit_id");
}

Progress get_task(db::Session& session, const std::string& task_id, const std::string& kind) {
    std::string path = (kind == "generate" ? "/image-generate/" : "/image-edit/") +
                       path_segment(task_id) + "/progress";
    std::string key = api_key(session);
    auto res = send("GET", path, key, "", kPollTimeout);
    if (is_error_status(res.status)) fail_status(res);
    json answer = parse_answer(res);

    Progress progress;
    if (auto it = answer.find("generation_status"); it != answer.end()) {
        progress.status = (it->is_string() && *it == "completed") ? json("done") : *it;
    }
    if (auto it = answer.find("result_url"); it != answer.end()) progress.result_url = *it;
    if (auto it = answer.find("error_message"); it != answer.end()) progress.error_message = *it;
    if (auto it = answer.find("generation_progress"); it != answer.end()) progress.progress = *it;
    return progress;
}

}  // namespace fitloom::flux_client
