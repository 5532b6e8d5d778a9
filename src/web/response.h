// The response envelope that every API answer uses: success, message, data,
// and `code` for configuration errors.
#pragma once

#include <cstdint>
#include <string>

#include "http/reply.h"

namespace fitloom::web {

using http::Json;
using http::Reply;

Reply ok(Json data = nullptr, const std::string& message = "ok");
Reply created(Json data = nullptr, const std::string& message = "created");
Reply bad_request(const std::string& message = "Bad request");
Reply config_required(const std::string& message = "API not configured");
Reply not_found(const std::string& message = "Not found");
Reply paginate(Json items, std::int64_t total, std::int64_t page, std::int64_t page_size);

// A failure envelope with any status (the frame's 403, 404, 405 and 500 answers).
Reply error(int status, const std::string& message);

}  // namespace fitloom::web
