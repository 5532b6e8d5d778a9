#include "web/response.h"

namespace fitloom::web {
namespace {

Reply success(int status, const std::string& message, Json data) {
    Reply reply;
    reply.status = status;
    reply.body = Json::object();
    reply.body["success"] = true;
    reply.body["message"] = message;
    reply.body["data"] = std::move(data);
    return reply;
}

}  // namespace

Reply ok(Json data, const std::string& message) {
    return success(200, message, std::move(data));
}

Reply created(Json data, const std::string& message) {
    return success(201, message, std::move(data));
}

Reply bad_request(const std::string& message) {
    return http::failure(400, message);
}

Reply config_required(const std::string& message) {
    Reply reply = http::failure(400, message);
    reply.body["code"] = "config_required";
    return reply;
}

Reply not_found(const std::string& message) {
    return http::failure(404, message);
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
    return http::failure(status, message);
}

}  // namespace fitloom::web
