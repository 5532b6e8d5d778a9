/*
 * Turns a test's wishes into HTTP requests to the control paths of the fake services. The methods
 * build a path and body and leave the rest to call(), which makes a new connection, throws unless
 * the answer is a 200, and parses its body, so a test that gets past a control call knows that the
 * fakes took it. Scripts and recorded requests live in the other process; an object here holds
 * just the port.
 */
#include "fakes_control.h"

#include <httplib.h>

#include <cctype>
#include <stdexcept>

namespace testing_support {

using json = nlohmann::ordered_json;

std::string encode_segment(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes must be unsigned: as plain char, 0x80 and above could be negative, which std::isalnum
    // does not take and which would index hex out of range.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: '/' is 0x2F, so 2 and 15 give %2F.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

FakesControl::FakesControl(int port) : port_(port) {}

json FakesControl::call(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& content_type) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    // Callers hand over encoded paths, which must go out as they stand.
    client.set_url_encode(false);
    auto send = [&]() -> httplib::Result {
        if (method == "GET") return client.Get(path);
        if (method == "POST") return client.Post(path, body, content_type);
        if (method == "PUT") return client.Put(path, body, content_type);
        if (method == "DELETE") return client.Delete(path);
        throw std::logic_error("unsupported control method " + method);
    };
    httplib::Result res = send();
    // No answer at all, such as a refused connection or a timeout; res must not be dereferenced
    // before this check.
    if (!res) {
        throw std::runtime_error("fake services control " + method + " " + path +
                                 " failed: " + httplib::to_string(res.error()));
    }
    if (res->status != 200) {
        throw std::runtime_error("fake services control " + method + " " + path + " answered " +
                                 std::to_string(res->status) + ": " + res->body);
    }
    return json::parse(res->body);
}

void FakesControl::reset() {
    call("POST", "/_control/reset");
}

void FakesControl::script(const json& script_or_list) {
    call("POST", "/_control/scripts", script_or_list.dump());
}

void FakesControl::clear_scripts() {
    call("DELETE", "/_control/scripts");
}

json FakesControl::requests(const std::string& path, const std::string& method) const {
    httplib::Params params;
    if (!path.empty()) params.emplace("path", path);
    if (!method.empty()) params.emplace("method", method);
    return call("GET", httplib::append_query_params("/_control/requests", params));
}

json FakesControl::requests_with_prefix(const std::string& prefix) const {
    return call("GET", httplib::append_query_params("/_control/requests", {{"prefix", prefix}}));
}

void FakesControl::clear_requests() {
    call("DELETE", "/_control/requests");
}

void FakesControl::set_task_sequence(const std::string& task_id, const json& sequence) {
    call("PUT", "/_control/tasks/" + encode_segment(task_id), json{{"sequence", sequence}}.dump());
}

void FakesControl::set_default_sequence(const json& sequence) {
    call("PUT", "/_control/default_sequence", json{{"sequence", sequence}}.dump());
}

// The body is the raw picture, not JSON; an answer without a "url" string throws here.
std::string FakesControl::put_picture(const std::string& name, const std::string& bytes,
                                      const std::string& content_type) {
    return call("PUT", "/_control/pictures/" + encode_segment(name), bytes, content_type)["url"]
        .get<std::string>();
}

}  // namespace testing_support
