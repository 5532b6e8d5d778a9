#include "web/response.h"

namespace fitloom::web {
namespace {

Reply envelope(int status, bool success, const std::string& message, Json data) {
    Reply reply;
    reply.status = status;
    reply.body = Json::object();
    reply.body["success"] = success;
    reply.body["message"] = message;
    reply.body["data"] = std::move(data);
    return reply;
}

}  // namespace

Reply ok(Json data, const std::string& message) {
    return envelope(200, true, message, std::move(data));
}

Reply created(Json data, const std::string& message) {
    return envelope(201, true, message, std::move(data));
}

Reply bad_request(const std::string& message) {
    return envelope(400, false, message, nullptr);
}

Reply config_required(const std::string& message) {
    Reply reply = envelope(400, false, message, nullptr);
    reply.body["code"] = "config_required";
    return reply;
}

Reply not_found(const std::string& message) {
    return envelope(404, false, message, nullptr);
}

Reply paginate(Json items, std::int64_t total, std::int64_t page, std::int64_t page_size) {
    Json page_object = Json::object();
    page_object["list"] = items.is_null() ? Json::array() : std::move(items);
    page_object["total"] = total;
    page_object["page"] = page;
    page_object["page_size"] = page_size;
    return ok(std::move(page_object));
}

Reply error(int status, const std::string& message) {
    return envelope(status, false, message, nullptr);
}

}  // namespace fitloom::web
