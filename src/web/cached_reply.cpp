#include "web/cached_reply.h"

#include <cstdint>

namespace fitloom::web {

Reply cached_reply(http::Request& req, const std::string& key,
                   std::initializer_list<std::string_view> tables,
                   const std::function<Reply()>& build) {
    db::Database& database = req.database();
    // Read before the answer is built: a change committed after this point
    // makes the version newer, so an answer is never kept under a version
    // older than what it shows.
    const std::uint64_t version = database.tables_version(tables);
    if (auto text = database.read_cache().find(key, version)) {
        Reply reply;
        reply.body_text = std::move(text);
        return reply;
    }
    Reply reply = build();
    if (reply.status == 200 && !reply.file && !reply.empty_body) {
        reply.body_text = http::json_text(reply);
        reply.body = nullptr;
        database.read_cache().store(key, version, reply.body_text);
    }
    return reply;
}

}  // namespace fitloom::web
