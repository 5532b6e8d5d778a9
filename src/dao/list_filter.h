// What a record list keeps and in which order, beside its paging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fitloom::dao {

struct ListFilter {
    std::string status;                    // "" keeps every status
    std::string q;                         // "" searches nothing; else a substring, any letter case
    std::optional<bool> favorite;          // only starred (true) or only unstarred (false) records
    bool oldest = false;                   // oldest first instead of newest first
    std::optional<std::int64_t> model_id;  // gallery only
    std::optional<std::int64_t> clothing_id;  // gallery only

    // Only the status (or nothing) is asked: the kept counts answer `total`.
    bool counted_by_status() const { return q.empty() && !favorite && !model_id && !clothing_id; }
};

}  // namespace fitloom::dao
