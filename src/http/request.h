// A request as handlers see it: the transport's request, the path variables,
// the configuration, and the request's own database session.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/session.h"
#include "http/app_config.h"
#include "http/reply.h"
#include "http/router.h"

namespace fitloom::http {

// A request value of the wrong kind (a page that is not a whole number, a body
// that is not a JSON object): the frame answers it with the 500 envelope.
struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Request {
  public:
    Request(const httplib::Request& raw, PathParams params, const AppConfig& config,
            db::Database& database);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const httplib::Request& raw() const { return raw_; }
    const AppConfig& config() const { return config_; }

    // The request's database session, opened on first use and released when
    // the request ends (shutdown_session), uncommitted work discarded.
    db::Session& db();
    void shutdown_session();
    // The database itself (its data version and read cache); opens nothing.
    db::Database& database() { return database_; }

    const std::string& param(const std::string& name) const;
    std::int64_t int_param(const std::string& name) const;

    std::optional<std::string> query(const std::string& name) const;
    // The query value as a whole number, `fallback` when absent; throws BadValue otherwise.
    std::int64_t query_int(const std::string& name, std::int64_t fallback) const;

    // The body as JSON, read only with a JSON content type. A missing body,
    // another content type, text that does not parse (or nests too deeply)
    // and the "empty" values null, false, 0, "" and [] all give {}. Any other
    // value that is not an object throws BadValue.
    Json json_object() const;

    bool is_multipart() const;
    // Parts of a multipart body with this field name, in order (text fields included).
    std::vector<const httplib::MultipartFormData*> parts(const std::string& name) const;
    // A text field of a multipart body; nullopt when absent.
    std::optional<std::string> form_field(const std::string& name) const;

  private:
    const httplib::Request& raw_;
    PathParams params_;
    const AppConfig& config_;
    db::Database& database_;
    std::optional<db::Session> session_;
};

// A whole number as people write it (surrounding blanks, a sign, digits);
// throws BadValue for anything else or a value outside int64.
std::int64_t parse_whole_number(const std::string& text);

// Parses JSON text with a nesting limit; nullopt when it does not parse.
std::optional<Json> parse_json(std::string_view text, int max_depth);

// A member that must be text when present: nullopt when absent or null,
// BadValue when it has another type.
std::optional<std::string> text_member(const Json& object, const std::string& key);

// A member read as trimmed text: "" when absent; null or any other kind than
// text is a body of the wrong kind (BadValue).
std::string trimmed_member(const Json& object, const std::string& key);

// JSON's truthiness as the handlers use it: null, false, 0, "", [] and {} are empty.
bool is_empty_value(const Json& value);

}  // namespace fitloom::http
