#include "http/multipart.h"

#include <algorithm>
#include <regex>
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

std::string trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

bool boundary_of(const std::string& content_type, std::string& boundary) {
    auto at = content_type.find("boundary=");
    if (at == std::string::npos) return false;
    boundary = content_type.substr(at + 9);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    return !boundary.empty();
}

// A part of the body: its headers, and where its content lies in the body.
struct Span {
    httplib::MultipartFormData part;  // without its content
    std::size_t offset = 0;
    std::size_t length = 0;
};

// The parts of `body`, in order.
bool split(std::string_view body, const std::string& boundary, std::vector<Span>& out) {
    static const std::regex kDisposition(
        R"~(^Content-Disposition:\s*form-data;\s*name="(.*?)"(?:;\s*filename="(.*?)")?(?:;\s*filename\*=\S+)?\s*$)~",
        std::regex_constants::icase);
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
            if (starts_with_case_ignore(line, kType)) {
                part.content_type = trimmed(line.substr(kType.size()));
            } else {
                std::match_results<std::string_view::const_iterator> m;
                if (std::regex_match(line.begin(), line.end(), m, kDisposition)) {
                    part.name = m[1];
                    part.filename = m[2];
                }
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
