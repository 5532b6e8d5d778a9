// What a handler answers: a status with a JSON body, or a file to stream.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fitloom::http {

using Json = nlohmann::ordered_json;

struct Reply {
    int status = 200;
    Json body;                                     // written as application/json
    std::shared_ptr<const std::string> body_text;  // written instead of `body` when set
    std::optional<std::filesystem::path> file;     // streamed instead of `body` when set
    std::string content_type;                      // of `file`
    std::vector<std::pair<std::string, std::string>> headers;
    bool empty_body = false;  // no body at all (OPTIONS answers)
};

// The JSON text of the reply's body: `body_text` when set, else `body`
// written compactly (invalid UTF-8 replaced).
std::shared_ptr<const std::string> json_text(const Reply& reply);

// The failure form of the answer envelope: {"success": false, "message": ...,
// "data": null} with `status`. The frame answers its own 403, 404, 405 and
// 500 with it; the resources build theirs on it.
Reply failure(int status, const std::string& message);

}  // namespace fitloom::http
