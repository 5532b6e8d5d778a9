/*
 * Builds the JSON envelopes of the API answers in one of two forms. Small answers go through
 * success() as a Json tree in the reply's body, while ok_written streams the envelope as text into
 * body_text, and paginate nests its page object inside that. Failures are all handed to
 * http::failure.
 */
#include "web/response.h"

#include <memory>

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
    // The extra field lets a client tell missing configuration from any other 400.
    reply.body["code"] = "config_required";
    return reply;
}

Reply not_found(const std::string& message) {
    return http::failure(404, message);
}

// The envelope of success() above, written as text.
Reply ok_written(const ValueWriter& write_data) {
    auto text = std::make_shared<std::string>();
    text::JsonWriter w(*text);
    w.begin_object().key("success").value(true).key("message").value(kOkMessage).key("data");
    // The key "data" is already open here, so write_data must write exactly one value. The writer
    // refers to the string behind text, which is why text is moved into the reply only after the
    // envelope is closed.
    write_data(w);
    w.end_object();
    text->shrink_to_fit();  // kept answers hold no spare room
    Reply reply;
    reply.body_text = std::move(text);
    return reply;
}

Reply paginate(const ValueWriter& write_items, std::int64_t total, std::int64_t page,
               std::int64_t page_size) {
    // Capturing by reference is fine because ok_written calls this before it returns. The numbers
    // are written as given; total is not counted from the items.
    return ok_written([&](text::JsonWriter& w) {
        w.begin_object().key("list").begin_array();
        write_items(w);
        w.end_array().key("total").value(total).key("page").value(page);
        w.key("page_size").value(page_size).end_object();
    });
}

Reply error(int status, const std::string& message) {
    return http::failure(status, message);
}

}  // namespace fitloom::web
