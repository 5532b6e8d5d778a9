/*
 * Submits picture jobs to an HTTP service and reads how far they are. generate_image and
 * edit_image post a JSON body and return the id found in the answer; get_task takes such an id
 * with its kind and asks once per call, so repeating is up to the caller. Each request goes
 * through send, which adds the key and removes it from the answer. The status is checked before
 * the body is parsed, so an error page that is not JSON is still reported with its status.
 */
#include "utils/flux_client.h"

#include <algorithm>
#include <cstdlib>

#include "net/client.h"
#include "net/errors.h"
#include "platform/logging.h"
#include "text/json_text.h"
#include "text/redact.h"
#include "text/strings.h"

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

// The logger is fetched on first use and then kept; C++ makes the initialization of a local static
// thread-safe.
auto& log() {
    static auto logger = logging::get("utils.flux_client");
    return logger;
}

// The reference points into `service`, so it must not outlive it. send calls this first, so an
// empty key throws before a request is made.
const std::string& api_key(const Service& service) {
    if (service.api_key.empty()) throw ConfigError(kNotConfigured);
    return service.api_key;
}

std::vector<std::pair<std::string, std::string>> headers(const std::string& key) {
    return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

std::string quote_answer(const std::string& body) {
    return text::quote_start(body, kQuotedAnswerChars);
}

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

net::ClientResponse send(const Service& service, const std::string& method, const std::string& path,
                         std::string body, std::chrono::seconds timeout) {
    const std::string& key = api_key(service);
    net::ClientRequest request;
    request.method = method;
    request.url = service.base_url + path;
    request.headers = headers(key);
    request.body = std::move(body);
    request.timeout = timeout;
    net::ClientResponse res;
    try {
        res = net::perform(request);
    } catch (const net::ClientError& e) {
        // Callers thus see a failed transfer and an error status as the same exception type.
        throw ServiceError(e.what());
    }
    // Nothing the service sends back may carry our key into a log or a message.
    res.body = redact(std::move(res.body), key);
    return res;
}

bool is_error_status(long status) {
    return status >= 400 && status <= 599;
}

// The body was redacted in send before it is cut here. In the other order, a cut through the
// middle of the key would leave a part that redact no longer recognizes.
[[noreturn]] void fail_status(const net::ClientResponse& res) {
    std::string text = "Pictova API returned HTTP " + std::to_string(res.status);
    if (!res.body.empty()) text += ": " + quote_answer(res.body);
    throw ServiceError(text);
}

// A text nested too deeply fails with the same message as one that does not parse. Callers look
// members up by name, so an array or a bare value is refused here.
json parse_answer(const net::ClientResponse& res) {
    auto parsed = json_text::parse(res.body);
    if (!parsed) throw ServiceError("Pictova API answer is not valid JSON");
    json answer = std::move(*parsed);
    if (!answer.is_object()) throw ServiceError("Pictova API answer is not a JSON object");
    return answer;
}

// A missing or null member gives nullopt rather than an exception, and the submitting functions
// pass that on. An id that is not a string is kept as its JSON text: the number 42 becomes "42".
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
    // "." and ".." are steps in a path, so their dots are encoded ("%2E%2E"); dots in "a.b" or
    // "..." stay.
    bool dots_only =
        !id.empty() && id.find_first_not_of('.') == std::string::npos && id.size() <= 2;
    std::string out;
    for (unsigned char c : id) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // A byte becomes its two hexadecimal digits: "a/b" turns into "a%2Fb".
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
    // `body` is a copy, so shortening it leaves the caller's request as it was.
    for (auto& image : body["images"]) {
        if (!image.is_string()) continue;
        const auto& text = image.get_ref<const std::string&>();
        if (text.size() <= kLoggedImageChars) continue;
        // `text` refers to the string inside `image`; the new text is complete before the
        // assignment replaces that string.
        image = text::utf8_prefix(text, kLoggedImageChars) + "…(" + std::to_string(text.size()) +
                " bytes)";
    }
    return body;
}

}  // namespace

std::string base_url() {
    // Read on every call; a variable that is set but empty counts as unset.
    const char* origin = std::getenv("PICTOVA_ORIGIN");
    return std::string(origin && *origin ? origin : kDefaultOrigin) + "/api/agent";
}

std::optional<std::string> generate_image(const Service& service, const std::string& prompt,
                                          int width, int height) {
    json body = {{"prompt", prompt}, {"width", width}, {"height", height}, {"count", 1}};
    auto res = send(service, "POST", "/image-generate/generate", dump(body), kSubmitTimeout);
    if (is_error_status(res.status)) fail_status(res);
    return task_id(parse_answer(res), "generation_id");
}

std::optional<std::string> edit_image(const Service& service, const std::string& prompt,
                                      const std::vector<std::string>& images, int width,
                                      int height) {
    json kept = json::array();
    // Only the first three pictures are sent, in their order. The log line below counts those
    // given, so five pictures show as 5.
    for (std::size_t i = 0; i < std::min(images.size(), kMaxImages); ++i) kept.push_back(images[i]);
    json body = {{"prompt", prompt}, {"images", kept}, {"width", width}, {"height", height}};
    log()->info("Pictova edit: prompt={} width={} height={} images_count={}", prompt, width, height,
                images.size());

    auto res = send(service, "POST", "/image-edit/generate", dump(body), kSubmitTimeout);
    if (is_error_status(res.status)) {
        log()->error("Pictova edit request failed: {}", dump(loggable(body)));
        log()->error("Pictova edit response {}: {}", res.status, res.body);
        fail_status(res);
    }
    return task_id(parse_answer(res), "edit_id");
}

Progress get_task(const Service& service, const std::string& task_id, const std::string& kind) {
    // Any kind other than "generate" takes the edit path.
    std::string path = (kind == "generate" ? "/image-generate/" : "/image-edit/") +
                       path_segment(task_id) + "/progress";
    auto res = send(service, "GET", path, "", kPollTimeout);
    if (is_error_status(res.status)) fail_status(res);
    json answer = parse_answer(res);

    Progress progress;
    // Members the answer lacks leave the fields of `progress` as they were constructed. Only the
    // string "completed" is renamed, to "done"; every other status, string or not, passes through
    // unchanged.
    if (auto it = answer.find("generation_status"); it != answer.end()) {
        progress.status = (it->is_string() && *it == "completed") ? json("done") : *it;
    }
    if (auto it = answer.find("result_url"); it != answer.end()) progress.result_url = *it;
    if (auto it = answer.find("error_message"); it != answer.end()) progress.error_message = *it;
    if (auto it = answer.find("generation_progress"); it != answer.end()) progress.progress = *it;
    return progress;
}

}  // namespace fitloom::flux_client
