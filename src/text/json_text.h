// Reading JSON text that comes from outside (request bodies, service answers)
// with a limit on nesting, so that a hostile document can never exhaust the
// stack when it is parsed, copied, written or freed.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/limits.h"

namespace fitloom::json_text {

// The deepest bracket nesting outside strings, counted up to just past `limit`.
int nesting_depth(std::string_view text, int limit);

// The parsed value; nullopt when the text does not parse or nests deeper than `max_depth`.
std::optional<nlohmann::ordered_json> parse(std::string_view text,
                                            int max_depth = limits::kMaxJsonDepth);

}  // namespace fitloom::json_text
