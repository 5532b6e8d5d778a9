// The paging query of the list routes (the libraries, the gallery and the
// composition presets), and the filters beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dao/list_filter.h"
#include "http/request.h"

namespace fitloom::web {

// Largest page a listing answers.
inline constexpr std::int64_t kMaxPageSize = 100;

struct ListQuery {
    std::int64_t page = 1;
    std::int64_t page_size = 20;
    dao::ListFilter filter;
    std::string error;  // the 400 message of a bad filter value; "" when all are good
};

// Which filters a list accepts beside `q` and `sort`.
struct ListFilters {
    bool status = true;
    bool favorite = true;
    bool by_record = false;  // model_id and clothing_id (the gallery)
};

// `page` (default 1), `page_size` (default 20; at most 100 unless
// `max_page_size` is 0, and then also 100 when negative) and the filters:
// `status`, `q` (a substring, any letter case, at most
// limits::kMaxSearchChars characters, blanks around it dropped), `favorite`
// (1/true or 0/false), `sort` (newest, the default, or oldest), and for the
// gallery `model_id` and `clothing_id` (whole numbers).
// An empty value counts as absent. A page or page size that is not a whole
// number throws http::BadValue; a bad filter value sets `error`.
ListQuery list_query(const http::Request& req, ListFilters accepted = {},
                     std::int64_t default_page_size = 20,
                     std::int64_t max_page_size = kMaxPageSize);

// The cache key of one listing: the list's name and everything of the query.
std::string list_key(std::string_view list, const ListQuery& q);

}  // namespace fitloom::web
