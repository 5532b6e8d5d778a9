/*
 * Builds the JSON side of an answer: the failure envelope, and the text sent for a JSON reply,
 * where ready-made text is shared and not copied.
 */
#include "http/reply.h"

namespace fitloom::http {

std::shared_ptr<const std::string> json_text(const Reply& reply) {
    if (reply.body_text) return reply.body_text;
    return std::make_shared<const std::string>(
        reply.body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Reply failure(int status, const std::string& message) {
    Reply reply;
    reply.status = status;
    reply.body = Json::object();
    reply.body["success"] = false;
    reply.body["message"] = message;
    reply.body["data"] = nullptr;
    return reply;
}

}  // namespace fitloom::http
