#include "http/multipart.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "text/strings.h"

namespace fitloom::http::multipart {
namespace {

// Where the original content type waits while the transport reads the body.
constexpr const char* kKeptType = "X-Fitloom-Multipart-Type";
constexpr const char* kNeutralType = "application/octet-stream";
// Longest header line of a part, as the transport allows.
constexpr std::size_t kMaxHeaderLine = 8192;

bool starts_with_case_ignore(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           text::ascii_lower(text.substr(0, prefix.size())) == text::ascii_lower(prefix);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Parameters of a header value, by name in lower case (the first of a name).
using Parameters = std::map<std::string, std::string, std::less<>>;

// The parameters of a header value after its first `;`, as in
// `form-data; name="files"; filename="a.png"`: `name=value` pieces in any
// order, separated by `;`, each value a token or a quoted string. In a
// quoted string a backslash escapes a quote or a backslash; before anything
// else it is itself, since browsers send the backslashes of a file name
// (`C:\photos\a.png`) unescaped. Names are compared in any letter case;
// empty pieces are skipped. Nullopt when the rest is not such a list.
std::optional<Parameters> parameters_of(std::string_view value) {
    Parameters out;
    std::size_t at = value.find(';');
    while (at < value.size()) {
        if (value[at] == ';' || is_blank(value[at])) {
            ++at;
            continue;
        }
        const std::size_t equals = value.find_first_of("=;", at);
        if (equals == std::string_view::npos || value[equals] != '=') return std::nullopt;
        std::string name = text::ascii_lower(trimmed(value.substr(at, equals - at)));
        at = equals + 1;
        while (at < value.size() && is_blank(value[at])) ++at;
        std::string content;
        if (at < value.size() && value[at] == '"') {
            bool closed = false;
            for (++at; at < value.size() && !closed; ++at) {
                if (value[at] == '\\' && at + 1 < value.size() &&
                    (value[at + 1] == '"' || value[at + 1] == '\\')) {
                    content += value[++at];
                } else if (value[at] == '"') {
                    closed = true;
                } else {
                    content += value[at];
                }
            }
            while (at < value.size() && is_blank(value[at])) ++at;
            if (!closed || (at < value.size() && value[at] != ';')) return std::nullopt;
        } else {
            const std::size_t end = std::min(value.find(';', at), value.size());
            content = trimmed(value.substr(at, end - at));
            at = end;
        }
        if (name.empty()) return std::nullopt;
        out.emplace(std::move(name), std::move(content));
    }
    return out;
}

bool boundary_of(const std::string& content_type, std::string& boundary) {
    auto parameters = parameters_of(content_type);
    if (!parameters) return false;
    auto it = parameters->find("boundary");
    if (it == parameters->end()) return false;
    boundary = it->second;
    return !boundary.empty();
}

// A part's name and file name from its Content-Disposition value; a value
// that is not `form-data` with well-formed parameters gives neither.
void read_disposition(std::string_view value, httplib::MultipartFormData& part) {
    if (text::ascii_lower(trimmed(value.substr(0, value.find(';')))) != "form-data") return;
    auto parameters = parameters_of(value);
    if (!parameters) return;
    // `filename*` (an encoded file name) is not used in forms and is ignored.
    if (auto it = parameters->find("name"); it != parameters->end()) part.name = it->second;
    if (auto it = parameters->find("filename"); it != parameters->end()) part.filename = it->second;
}

// A part of the body: its headers, and where its content lies in the body.
struct Span {
    httplib::MultipartFormData part;  // without its content
    std::size_t offset = 0;
    std::size_t length = 0;
};

// The parts of `body`, in order.
bool split(std::string_view body, const std::string& boundary, std::vector<Span>& out) {
    const std::string opening = "--" + boundary + "\r\n";
    const std::string delimiter = "\r\n--" + boundary;
    // Anything before the first boundary line is skipped.
    std::size_t at = body.find(opening);
    if (at == std::string_view::npos) return false;
    at += opening.size();
    for (;;) {
        httplib::MultipartFormData part;
        // Header lines up to an empty one.
        for (;;) {
            const std::size_t end = body.find("\r\n", at);
            if (end == std::string_view::npos || end - at > kMaxHeaderLine) return false;
            const std::string_view line = body.substr(at, end - at);
            at = end + 2;
            if (line.empty()) break;
            constexpr std::string_view kType = "Content-Type:";
            constexpr std::string_view kDisposition = "Content-Disposition:";
            if (starts_with_case_ignore(line, kType)) {
                part.content_type = trimmed(line.substr(kType.size()));
            } else if (starts_with_case_ignore(line, kDisposition)) {
                read_disposition(line.substr(kDisposition.size()), part);
            }
        }
        const std::size_t end = body.find(delimiter, at);
        if (end == std::string_view::npos) return false;
        out.push_back({std::move(part), at, end - at});
        at = end + delimiter.size();
        if (body.substr(at, 2) == "\r\n") {
            at += 2;
        } else if (body.substr(at, 4) == "--\r\n") {
            return true;  // what follows the closing boundary is ignored
        } else {
            return false;
        }
    }
}

}  // namespace

bool defer_parsing(httplib::Request& req) {
    req.headers.erase(kKeptType);
    const std::string& m = req.method;
    if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return false;
    if (!req.is_multipart_form_data()) return false;
    auto type = req.headers.find("Content-Type");
    req.headers.emplace(kKeptType, type->second);
    type->second = kNeutralType;
    return true;
}

bool parse_deferred(httplib::Request& req) {
    auto kept = req.headers.find(kKeptType);
    if (kept == req.headers.end()) return true;
    auto type = req.headers.find("Content-Type");
    type->second = kept->second;
    req.headers.erase(kept);
    std::string boundary;
    if (!boundary_of(type->second, boundary)) return false;
    std::vector<Span> spans;
    if (!split(req.body, boundary, spans)) return false;
    // The largest part (the picture of an upload) takes over the body's own
    // buffer, cut down to its content; the others are copied out first.
    auto largest = std::max_element(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.length < b.length;
    });
    for (auto it = spans.begin(); it != spans.end(); ++it) {
        if (it != largest) it->part.content.assign(req.body, it->offset, it->length);
    }
    if (largest != spans.end()) {
        req.body.resize(largest->offset + largest->length);
        req.body.erase(0, largest->offset);
        largest->part.content = std::move(req.body);
    }
    std::string().swap(req.body);
    httplib::MultipartFormDataMap files;
    for (Span& span : spans) {
        std::string name = span.part.name;
        files.emplace(std::move(name), std::move(span.part));
    }
    req.files = std::move(files);
    return true;
}

}  // namespace fitloom::http::multipart
