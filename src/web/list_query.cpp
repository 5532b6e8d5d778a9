#include "web/list_query.h"

#include <algorithm>

namespace fitloom::web {

ListQuery list_query(const http::Request& req) {
    ListQuery q;
    q.page = req.query_int("page", 1);
    q.page_size = std::min(req.query_int("page_size", q.page_size), kMaxPageSize);
    q.status = req.query("status").value_or("");
    return q;
}

std::string list_key(std::string_view list, const ListQuery& q) {
    return std::string(list) + " " + std::to_string(q.page) + " " + std::to_string(q.page_size) +
           " " + q.status;
}

}  // namespace fitloom::web
