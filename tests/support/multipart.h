// Multipart form bodies for the API tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// One part of a multipart body. Without a file name it is a text field; an
// empty file name is sent as filename="". A file part names its content type
// unless `content_type` is empty.
struct Part {
    std::string name;
    std::string content;
    std::optional<std::string> filename;
    std::string content_type = "image/png";
};

inline Part text_part(const std::string& name, const std::string& value) {
    return {name, value, std::nullopt, ""};
}

struct Multipart {
    std::string body;
    std::string content_type;  // the request's, with the boundary
};

inline Multipart multipart(const std::vector<Part>& parts,
                           const std::string& boundary = "----fitloom-test-7d41c9") {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        if (p.filename && !p.content_type.empty()) body += "\r\nContent-Type: " + p.content_type;
        body += "\r\n\r\n" + p.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

}  // namespace testing_support
