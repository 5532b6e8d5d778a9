/*
 * Parses JSON only after one pass over the brackets has shown that the nesting stays within the
 * limit, so a text that is too deep is turned away before any tree is built.
 */
#include "text/json_text.h"

#include <algorithm>

namespace fitloom::json_text {

int nesting_depth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // Stopping here keeps the count at `limit` + 1 at most: with a limit of 2, "[[[["
            // returns 3 at the third bracket.
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

std::optional<nlohmann::ordered_json> parse(std::string_view text, int max_depth) {
    if (nesting_depth(text, max_depth) > max_depth) return std::nullopt;
    auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace fitloom::json_text
