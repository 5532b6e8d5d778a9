// The paging query of the list routes (the libraries and the gallery).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace fitloom::web {

// Largest page a listing answers.
inline constexpr std::int64_t kMaxPageSize = 100;

struct ListQuery {
    std::int64_t page = 1;
    std::int64_t page_size = 20;
    std::string status;  // "" lists every status
};

// `page` (default 1), `page_size` (default 20, at most 100) and `status`.
// A page or page size that is not a whole number throws http::BadValue.
ListQuery list_query(const http::Request& req);

// The cache key of one listing: the list's name and everything of the query.
std::string list_key(std::string_view list, const ListQuery& q);

}  // namespace fitloom::web
