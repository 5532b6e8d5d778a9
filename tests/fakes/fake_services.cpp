// fake_services: stand-ins for the outside peers of the program, on one port,
// scriptable by the tests.
//
//   fake_services --port N        listens on 127.0.0.1:N until killed
//
// PEERS
//
// Image service, under /api/agent. Every request needs "Authorization: Bearer
// <non-empty token>"; without it the answer is 401 {"error": "..."}.
//   POST /api/agent/image-generate/generate   -> 200 {"generation_id": "gen-<n>"}
//   POST /api/agent/image-edit/generate       -> 200 {"edit_id": "edit-<n>"}
//        (400 {"error": ...} when the body is not a JSON object with a text "prompt")
//   GET  /api/agent/image-generate/<id>/progress
//   GET  /api/agent/image-edit/<id>/progress
//        -> 200, the next entry of the task's sequence, sent as it is. Any id is
//        accepted on either path. Each poll of an id takes the next entry; the
//        last entry repeats. The built-in sequence is
//          {"generation_status":"pending","result_url":"","error_message":"","generation_progress":0}
//          {"generation_status":"generating","result_url":"","error_message":"","generation_progress":50}
//          {"generation_status":"completed","result_url":"<origin>/pictures/default.jpg",
//           "error_message":"","generation_progress":100}
//        where <origin> is http://127.0.0.1:N.
//
// Chat-completions gateway: POST /v1/chat/completions (so the gateway base
// address is <origin>/v1). Needs a Bearer token like the image service; errors
// are {"error": {"code": N, "message": "..."}}. A body that is not a JSON object
// gets 400. The answer is
//   {"id": "chatcmpl-fake-<n>", "object": "chat.completion", "model": <model sent>,
//    "choices": [{"index": 0, "message": {"role": "assistant", "content": <reply>},
//                 "finish_reason": "stop"}]}
// where <reply> is a JSON text with the five members environment, expression,
// lighting, photography and pose when the request asks for
// "response_format": {"type": "json_object"}, and a one-line composition prompt
// otherwise.
//
// Picture host: GET /pictures/<name> serves uploaded bytes (see below) or the
// built-in pictures "default.jpg" (48x32 JPEG) and "default.png" (32x24 PNG with
// transparent sides); 404 for other names.
//
// CONTROL API (never recorded, never scripted)
//
//   GET    /_control/health              -> {"ok": true, "origin": "http://127.0.0.1:N"}
//   POST   /_control/reset               forget scripts, recorded requests, task
//                                        sequences and poll counts, uploaded pictures
//                                        and the default sequence; wakes "hang" answers
//   POST   /_control/scripts             queue one script (a JSON object) or several
//                                        (an array); -> {"queued": n}
//   DELETE /_control/scripts             drop every queued script
//   GET    /_control/requests            every recorded request, oldest first; the
//                                        query parameters "path", "prefix" and "method"
//                                        filter them
//   DELETE /_control/requests            forget the recorded requests
//   PUT    /_control/tasks/<id>          {"sequence": [entry, ...]}: the answers of the
//                                        next polls of <id>; resets its poll count
//   PUT    /_control/default_sequence    {"sequence": [...]}: the same for every id
//                                        without a sequence of its own
//   PUT    /_control/pictures/<name>     the raw body becomes /pictures/<name>, served
//                                        with the request's Content-Type
//   DELETE /_control/pictures/<name>
//
// A recorded request is {"seq": n, "method", "path" (decoded, without query),
// "target" (as sent, with query), "query" (the raw query text), "headers" (an
// object, names in lower case, last value wins), "body" (text, invalid UTF-8
// replaced), "body_size" (bytes)}.
//
// Scripts. Every request to a peer is recorded first, then matched against the
// queued scripts in their order; the first match answers it (instead of the
// default behaviour) and is used up. Members of a script:
//   "path"        required; the decoded path to match, exactly ("prefix": true makes
//                 it a prefix)
//   "method"      optional; any method when absent
//   "times"       how many requests it answers (default 1; -1 = every one until reset)
//   "delay_ms"    wait this long before answering
//   "action"      "respond" (default); "drop": close the connection without sending
//                 a byte; "hang": send nothing for 600 s (or until reset); "cut": send
//                 the headers with the full Content-Length, then half the body, then
//                 close
//   "status"      default 200
//   "headers"     object of extra answer headers (e.g. {"Location": "..."})
//   the body, one of:
//     "json"        any JSON value, sent as JSON (content type application/json)
//     "reply"       any JSON value, wrapped as the gateway's answer (as above) with
//                   this value as the message content
//     "body"        text sent as it is (content type text/plain)
//     "body_bytes"  N bytes of the repeating pattern "0123456789" (application/
//                   octet-stream), generated while sending; with "chunked": true they
//                   go out in chunked transfer encoding without a Content-Length
//   "content_type"  overrides the content type
// A bad script is refused with 400 {"error": "..."}.

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture_picture.h"

namespace {

using json = nlohmann::ordered_json;

// Room for 64 held answers at once with the control API still served.
constexpr std::size_t kPoolThreads = 96;
constexpr auto kHangTime = std::chrono::seconds(600);
constexpr std::size_t kPiece = 65536;

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

// Bytes of the pattern "0123456789" from `offset` on.
std::string pattern(std::size_t offset, std::size_t length) {
    std::string out(length, '0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>('0' + (offset + i) % 10);
    return out;
}

struct Picture {
    std::string bytes;
    std::string content_type;
};

struct Script {
    json rules;
    int remaining = 1;  // -1: until reset
};

class State {
  public:
    explicit State(std::string origin) : origin_(std::move(origin)) { reset(); }

    const std::string& origin() const { return origin_; }

    void reset() {
        std::lock_guard lock(mutex_);
        scripts_.clear();
        requests_.clear();
        sequences_.clear();
        polls_.clear();
        pictures_.clear();
        pictures_["default.jpg"] = {std::string(reinterpret_cast<const char*>(fakes::kFixtureJpeg),
                                                fakes::kFixtureJpeg_len),
                                    "image/jpeg"};
        pictures_["default.png"] = {
            std::string(reinterpret_cast<const char*>(fakes::kFixturePng), fakes::kFixturePng_len),
            "image/png"};
        default_sequence_ = builtin_sequence();
        ++generation_;
        wake_.notify_all();
    }

    json builtin_sequence() const {
        auto entry = [](const char* status, const std::string& url, int progress) {
            return json{{"generation_status", status},
                        {"result_url", url},
                        {"error_message", ""},
                        {"generation_progress", progress}};
        };
        return json::array({entry("pending", "", 0), entry("generating", "", 50),
                            entry("completed", origin_ + "/pictures/default.jpg", 100)});
    }

    void record(const httplib::Request& req) {
        json headers = json::object();
        for (const auto& [name, value] : req.headers) {
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT")
                continue;
            headers[lower(name)] = value;
        }
        auto q = req.target.find('?');
        std::lock_guard lock(mutex_);
        requests_.push_back(json{{"seq", next_seq_++},
                                 {"method", req.method},
                                 {"path", req.path},
                                 {"target", req.target},
                                 {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
                                 {"headers", headers},
                                 {"body", req.body},
                                 {"body_size", req.body.size()}});
    }

    json requests(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        json out = json::array();
        for (const auto& r : requests_) {
            if (req.has_param("path") && r["path"] != req.get_param_value("path")) continue;
            if (req.has_param("prefix") &&
                !starts_with(r["path"].get<std::string>(), req.get_param_value("prefix")))
                continue;
            if (req.has_param("method") && r["method"] != req.get_param_value("method")) continue;
            out.push_back(r);
        }
        return out;
    }

    void clear_requests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    void queue(Script script) {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(script));
    }

    void clear_scripts() {
        std::lock_guard lock(mutex_);
        scripts_.clear();
    }

    std::optional<json> take_script(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            const json& s = it->rules;
            std::string path = s["path"].get<std::string>();
            bool prefix = s.value("prefix", false);
            if (prefix ? !starts_with(req.path, path) : req.path != path) continue;
            if (s.contains("method") && s["method"].get<std::string>() != req.method) continue;
            json chosen = s;
            if (it->remaining > 0 && --it->remaining == 0) scripts_.erase(it);
            return chosen;
        }
        return std::nullopt;
    }

    void set_sequence(const std::string& id, json sequence) {
        std::lock_guard lock(mutex_);
        sequences_[id] = std::move(sequence);
        polls_[id] = 0;
    }

    void set_default_sequence(json sequence) {
        std::lock_guard lock(mutex_);
        default_sequence_ = std::move(sequence);
    }

    json next_progress(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = sequences_.find(id);
        const json& seq = it != sequences_.end() ? it->second : default_sequence_;
        std::size_t n = polls_[id]++;
        if (seq.empty()) return json::object();
        return seq[std::min(n, seq.size() - 1)];
    }

    std::string new_id(const char* kind) {
        std::lock_guard lock(mutex_);
        return std::string(kind) + "-" + std::to_string(++next_task_);
    }

    int next_chat() {
        std::lock_guard lock(mutex_);
        return ++next_chat_;
    }

    void put_picture(const std::string& name, Picture picture) {
        std::lock_guard lock(mutex_);
        pictures_[name] = std::move(picture);
    }

    bool delete_picture(const std::string& name) {
        std::lock_guard lock(mutex_);
        return pictures_.erase(name) > 0;
    }

    std::optional<Picture> picture(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = pictures_.find(name);
        if (it == pictures_.end()) return std::nullopt;
        return it->second;
    }

    // Sleeps for `duration` or until the next reset.
    void hang(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        auto gen = generation_;
        wake_.wait_for(lock, duration, [&] { return generation_ != gen; });
    }

  private:
    std::string origin_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t generation_ = 0;
    std::deque<Script> scripts_;
    std::vector<json> requests_;
    std::map<std::string, json> sequences_;
    std::map<std::string, std::size_t> polls_;
    std::map<std::string, Picture> pictures_;
    json default_sequence_;
    std::int64_t next_seq_ = 1;
    int next_task_ = 0;
    int next_chat_ = 0;
};

// Closes the connection that carries `req` without a byte of answer: finds its
// socket among our descriptors by the two port numbers and shuts it down.
void drop_connection(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd <= 2) continue;
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (local.sin_family != AF_INET) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
            shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    closedir(dir);
}

std::string validate_script(const json& s) {
    if (!s.is_object()) return "a script must be a JSON object";
    if (!s.contains("path") || !s["path"].is_string()) return "a script needs a text \"path\"";
    if (s.contains("method") && !s["method"].is_string()) return "\"method\" must be text";
    if (s.contains("status") && !s["status"].is_number_integer())
        return "\"status\" must be an integer";
    if (s.contains("times") && !s["times"].is_number_integer())
        return "\"times\" must be an integer";
    if (s.contains("delay_ms") && !s["delay_ms"].is_number_integer())
        return "\"delay_ms\" must be an integer";
    if (s.contains("body") && !s["body"].is_string()) return "\"body\" must be text";
    if (s.contains("body_bytes") && !s["body_bytes"].is_number_unsigned())
        return "\"body_bytes\" must be a whole number";
    if (s.contains("headers") && !s["headers"].is_object()) return "\"headers\" must be an object";
    if (s.contains("content_type") && !s["content_type"].is_string())
        return "\"content_type\" must be text";
    std::string action = s.value("action", "respond");
    if (action != "respond" && action != "drop" && action != "hang" && action != "cut")
        return "unknown action " + action;
    return "";
}

json gateway_answer(State& state, const std::string& model, const json& content) {
    return json{{"id", "chatcmpl-fake-" + std::to_string(state.next_chat())},
                {"object", "chat.completion"},
                {"model", model},
                {"choices",
                 json::array({json{{"index", 0},
                                   {"message", json{{"role", "assistant"}, {"content", content}}},
                                   {"finish_reason", "stop"}}})}};
}

void answer_script(State& state, const json& s, const httplib::Request& req,
                   httplib::Response& res) {
    if (auto delay = s.value("delay_ms", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::string action = s.value("action", "respond");
    if (action == "drop") {
        drop_connection(req);
        return;
    }
    if (action == "hang") {
        state.hang(kHangTime);
        drop_connection(req);
        return;
    }

    res.status = s.value("status", 200);
    if (s.contains("headers")) {
        for (const auto& [name, value] : s["headers"].items())
            res.set_header(name, value.is_string() ? value.get<std::string>() : dump(value));
    }

    std::string type = "text/plain";
    std::optional<std::string> body;
    if (s.contains("json")) {
        body = dump(s["json"]);
        type = "application/json";
    } else if (s.contains("reply")) {
        body = dump(gateway_answer(state, "fake-model", s["reply"]));
        type = "application/json";
    } else if (s.contains("body")) {
        body = s["body"].get<std::string>();
    } else if (s.contains("body_bytes")) {
        type = "application/octet-stream";
    } else {
        body = "";
    }
    type = s.value("content_type", type);

    if (action == "cut") {
        auto full = body ? std::make_shared<std::string>(*body) : nullptr;
        std::size_t length = body ? body->size() : s["body_bytes"].get<std::size_t>();
        res.set_content_provider(
            length, type, [full, length](std::size_t, std::size_t, httplib::DataSink& sink) {
                std::string half = full ? full->substr(0, length / 2) : pattern(0, length / 2);
                sink.write(half.data(), half.size());
                return false;
            });
        return;
    }
    if (body) {
        res.set_content(*body, type);
        return;
    }
    std::size_t total = s["body_bytes"].get<std::size_t>();
    if (s.value("chunked", false)) {
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(type, [total, sent](std::size_t, httplib::DataSink& sink) {
            if (*sent >= total) {
                sink.done();
                return true;
            }
            std::size_t n = std::min(kPiece, total - *sent);
            std::string piece = pattern(*sent, n);
            *sent += n;
            return sink.write(piece.data(), piece.size());
        });
    } else {
        res.set_content_provider(
            total, type, [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::string piece = pattern(offset, std::min(kPiece, length));
                return sink.write(piece.data(), piece.size());
            });
    }
}

bool has_bearer(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    return starts_with(auth, "Bearer ") && auth.size() > 7;
}

std::optional<json> parse_object(const std::string& body) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

void image_service(State& state, const httplib::Request& req, httplib::Response& res) {
    if (!has_bearer(req)) return send_json(res, 401, {{"error", "missing or invalid API key"}});
    const std::string base = "/api/agent/";
    std::string rest = req.path.substr(base.size());
    for (const char* kind : {"image-generate", "image-edit"}) {
        std::string prefix = std::string(kind) + "/";
        if (!starts_with(rest, prefix)) continue;
        std::string tail = rest.substr(prefix.size());
        bool generate = std::string(kind) == "image-generate";
        if (tail == "generate") {
            if (req.method != "POST") return send_json(res, 405, {{"error", "method not allowed"}});
            auto body = parse_object(req.body);
            if (!body) return send_json(res, 400, {{"error", "the body must be a JSON object"}});
            if (!body->contains("prompt") || !(*body)["prompt"].is_string())
                return send_json(res, 400, {{"error", "prompt is required"}});
            if (!generate && (!body->contains("images") || !(*body)["images"].is_array()))
                return send_json(res, 400, {{"error", "images are required"}});
            if (generate) return send_json(res, 200, {{"generation_id", state.new_id("gen")}});
            return send_json(res, 200, {{"edit_id", state.new_id("edit")}});
        }
        const std::string suffix = "/progress";
        if (tail.size() > suffix.size() &&
            tail.compare(tail.size() - suffix.size(), suffix.size(), suffix) == 0) {
            if (req.method != "GET") return send_json(res, 405, {{"error", "method not allowed"}});
            std::string id = tail.substr(0, tail.size() - suffix.size());
            return send_json(res, 200, state.next_progress(id));
        }
    }
    send_json(res, 404, {{"error", "not found"}});
}

void gateway_error(httplib::Response& res, int code, const std::string& message) {
    send_json(res, code, {{"error", {{"code", code}, {"message", message}}}});
}

void chat_gateway(State& state, const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") return gateway_error(res, 405, "Method not allowed");
    if (!has_bearer(req)) return gateway_error(res, 401, "No auth credentials found");
    auto body = parse_object(req.body);
    if (!body) return gateway_error(res, 400, "The body must be a JSON object");
    if (!body->contains("messages") || !(*body)["messages"].is_array() ||
        (*body)["messages"].empty())
        return gateway_error(res, 400, "messages are required");
    std::string model = body->value("model", "");
    bool structured = body->contains("response_format") && (*body)["response_format"].is_object() &&
                      (*body)["response_format"].value("type", "") == "json_object";
    json content;
    if (structured) {
        content = dump(json{{"environment", "minimalist white studio"},
                            {"expression", "neutral elegant gaze"},
                            {"lighting", "soft diffused natural light"},
                            {"photography", "full-body shot, shallow depth of field, 85mm lens"},
                            {"pose", "standing upright, hand on hip, three-quarter turn"}});
    } else {
        content =
            "Full-body fashion photo in a minimalist white studio, soft diffused light, "
            "85mm lens, shallow depth of field, model standing in a relaxed three-quarter pose.";
    }
    send_json(res, 200, gateway_answer(state, model, content));
}

void picture_host(State& state, const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
        res.status = 405;
        return;
    }
    auto picture = state.picture(req.path.substr(std::string("/pictures/").size()));
    if (!picture) {
        res.status = 404;
        res.set_content("no such picture", "text/plain");
        return;
    }
    res.set_content(picture->bytes, picture->content_type);
}

json sequence_of(const std::string& body, std::string& error) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("sequence")) parsed = parsed["sequence"];
    if (parsed.is_discarded() || !parsed.is_array()) {
        error = "expected {\"sequence\": [...]}";
        return json();
    }
    return parsed;
}

void control(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    const std::string& m = req.method;
    std::string error;
    if (p == "/_control/health" && m == "GET")
        return send_json(res, 200, {{"ok", true}, {"origin", state.origin()}});
    if (p == "/_control/reset" && m == "POST") {
        state.reset();
        return send_json(res, 200, {{"ok", true}});
    }
    if (p == "/_control/scripts" && m == "POST") {
        json parsed = json::parse(req.body, nullptr, false);
        if (parsed.is_discarded()) return send_json(res, 400, {{"error", "the body is not JSON"}});
        json list = parsed.is_array() ? parsed : json::array({parsed});
        for (const auto& s : list) {
            if (auto why = validate_script(s); !why.empty())
                return send_json(res, 400, {{"error", why}});
        }
        for (const auto& s : list) state.queue(Script{s, s.value("times", 1)});
        return send_json(res, 200, {{"queued", list.size()}});
    }
    if (p == "/_control/scripts" && m == "DELETE") {
        state.clear_scripts();
        return send_json(res, 200, {{"ok", true}});
    }
    if (p == "/_control/requests" && m == "GET") return send_json(res, 200, state.requests(req));
    if (p == "/_control/requests" && m == "DELETE") {
        state.clear_requests();
        return send_json(res, 200, {{"ok", true}});
    }
    if (p == "/_control/default_sequence" && m == "PUT") {
        json seq = sequence_of(req.body, error);
        if (!error.empty()) return send_json(res, 400, {{"error", error}});
        state.set_default_sequence(seq);
        return send_json(res, 200, {{"ok", true}});
    }
    const std::string tasks = "/_control/tasks/";
    if (starts_with(p, tasks) && p.size() > tasks.size() && m == "PUT") {
        json seq = sequence_of(req.body, error);
        if (!error.empty()) return send_json(res, 400, {{"error", error}});
        state.set_sequence(p.substr(tasks.size()), seq);
        return send_json(res, 200, {{"ok", true}});
    }
    const std::string pictures = "/_control/pictures/";
    if (starts_with(p, pictures) && p.size() > pictures.size()) {
        std::string name = p.substr(pictures.size());
        if (m == "PUT") {
            std::string type = req.get_header_value("Content-Type");
            state.put_picture(name, {req.body, type.empty() ? "application/octet-stream" : type});
            return send_json(res, 200,
                             {{"ok", true}, {"url", state.origin() + "/pictures/" + name}});
        }
        if (m == "DELETE") return send_json(res, 200, {{"deleted", state.delete_picture(name)}});
    }
    send_json(res, 404, {{"error", "unknown control request " + m + " " + p}});
}

void dispatch(State& state, const httplib::Request& req, httplib::Response& res) {
    if (starts_with(req.path, "/_control/")) return control(state, req, res);
    state.record(req);
    if (auto script = state.take_script(req)) return answer_script(state, *script, req, res);
    if (starts_with(req.path, "/api/agent/")) return image_service(state, req, res);
    if (req.path == "/v1/chat/completions") return chat_gateway(state, req, res);
    if (starts_with(req.path, "/pictures/")) return picture_host(state, req, res);
    send_json(res, 404, {{"error", "not found"}});
}

int parse_port(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--port") {
            char* end = nullptr;
            long port = std::strtol(argv[i + 1], &end, 10);
            if (end && *end == '\0' && port > 0 && port < 65536) return static_cast<int>(port);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int port = parse_port(argc, argv);
    if (port < 0) {
        std::fprintf(stderr, "usage: %s --port N\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    State state("http://127.0.0.1:" + std::to_string(port));
    httplib::Server server;
    // httplib takes ownership of the queue it is handed. Many threads, because
    // scripted "hang" and delayed answers each hold one.
    server.new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            send_json(res, 500, {{"error", "fake_services: " + what}});
        });
    auto handler = [&state](const httplib::Request& req, httplib::Response& res) {
        dispatch(state, req, res);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    std::printf("fake_services listening on %s\n", state.origin().c_str());
    std::fflush(stdout);
    if (!server.listen("127.0.0.1", port)) {
        std::fprintf(stderr, "fake_services: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    return 0;
}
