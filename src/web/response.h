// The response envelope that every API answer uses: success, message, data,
// and `code` for configuration errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/reply.h"
#include "text/json_writer.h"

namespace fitloom::web {

using http::Json;
using http::Reply;

inline constexpr const char* kOkMessage = "ok";

Reply ok(Json data = nullptr, const std::string& message = kOkMessage);
Reply created(Json data = nullptr, const std::string& message = "created");
Reply bad_request(const std::string& message = "Bad request");
Reply config_required(const std::string& message = "API not configured");
Reply not_found(const std::string& message = "Not found");

// The success envelope around a value that `write_data` writes as text
// with the writer it is given.
using ValueWriter = std::function<void(text::JsonWriter&)>;
Reply ok_written(const ValueWriter& write_data);

// A page of a list, {"list": [...], "total", "page", "page_size"} in the
// success envelope, written as text: `write_items` writes the list's items
// with the writer it is given, one value each.
Reply paginate(const ValueWriter& write_items, std::int64_t total, std::int64_t page,
               std::int64_t page_size);

// A failure envelope with any status (the frame's 403, 404, 405 and 500 answers).
Reply error(int status, const std::string& message);

}  // namespace fitloom::web
