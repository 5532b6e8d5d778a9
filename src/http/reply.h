// What a handler answers: a status with a JSON body, or a file to stream.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fitloom::http {

using Json = nlohmann::ordered_json;

struct Reply {
    int status = 200;
    Json body;                                  // written as application/json
    std::optional<std::filesystem::path> file;  // streamed instead of `body` when set
    std::string content_type;                   // of `file`
    std::vector<std::pair<std::string, std::string>> headers;
    bool empty_body = false;  // no body at all (OPTIONS answers)
};

}  // namespace fitloom::http
