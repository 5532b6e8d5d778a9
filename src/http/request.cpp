/*
 * Gives handlers typed access to path variables, query values, JSON bodies and form parts, and
 * opens the database session only when a handler asks for it. Text from the path or query goes
 * through parse_whole_number, and a body goes through parse_json and is_empty_value before its
 * kind is judged. Values of the wrong kind throw BadValue, while absent ones give nullopt, a
 * fallback or an empty object. The transport's request, the configuration and the database are
 * held by reference, so they must outlive the Request.
 */
#include "http/request.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "platform/limits.h"
#include "text/json_text.h"
#include "text/strings.h"

namespace fitloom::http {
namespace {

bool has_json_content_type(const httplib::Request& req) {
    std::string type = text::ascii_lower(req.get_header_value("Content-Type"));
    auto semi = type.find(';');
    // Without a semicolon, `semi` is npos and substr takes the whole value; "application/json;
    // charset=utf-8" is cut to "application/json".
    std::string mime = text::trimmed(std::string_view(type).substr(0, semi));
    if (mime == "application/json") return true;
    // application/<anything>+json counts as JSON too.
    return mime.rfind("application/", 0) == 0 && mime.size() > 5 &&
           mime.compare(mime.size() - 5, 5, "+json") == 0;
}

// A refused value as its message quotes it.
std::string quoted_value(std::string_view value) {
    return text::quote_start(value, limits::kMaxQuotedValueBytes);
}

}  // namespace

std::int64_t parse_whole_number(const std::string& text) {
    std::string t = text::trimmed(text);
    std::string_view v = t;
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    // Checked before from_chars so that a second sign or an inner blank, as in "+-5" or "- 5", is
    // refused here; after this only overflow can make the conversion fail.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw BadValue("invalid literal for int() with base 10: '" + quoted_value(text) + "'");
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: magnitude 9223372036854775808 passes with a minus
    // sign and is refused without one.
    if (ec != std::errc() || ptr != v.data() + v.size() || magnitude > max + (negative ? 1 : 0))
        throw BadValue("whole number out of range: '" + quoted_value(text) + "'");
    // Magnitude max + 1 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    if (negative)
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<Json> parse_json(std::string_view text, int max_depth) {
    return json_text::parse(text, max_depth);
}

bool is_empty_value(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
    if (value.is_number_float()) return value.get<double>() == 0.0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

std::optional<std::string> text_member(const Json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw BadValue("member '" + key + "' must be text");
    return it->get<std::string>();
}

std::string trimmed_member(const Json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end()) return "";
    if (!it->is_string()) throw BadValue("member '" + key + "' must be text");
    return text::trimmed(it->get_ref<const std::string&>());
}

Request::Request(const httplib::Request& raw, PathParams params, const AppConfig& config,
                 db::Database& database)
    : raw_(raw), params_(std::move(params)), config_(config), database_(database) {}

Request::~Request() {
    // Covers a handler that throws. After an explicit shutdown_session the session object is still
    // held, so it is shut down a second time here.
    shutdown_session();
}

db::Session& Request::db() {
    if (!session_) session_.emplace(database_);
    return *session_;
}

void Request::shutdown_session() {
    if (session_) session_->shutdown_session();
}

const std::string& Request::param(const std::string& name) const {
    auto it = params_.find(name);
    // A name missing from the matched pattern is a mistake in the handler, not in the client's
    // input, hence not BadValue.
    if (it == params_.end()) throw std::logic_error("no path variable " + name);
    return it->second;
}

std::int64_t Request::int_param(const std::string& name) const {
    return parse_whole_number(param(name));
}

std::optional<std::string> Request::query(const std::string& name) const {
    if (!raw_.has_param(name.c_str())) return std::nullopt;
    return raw_.get_param_value(name.c_str());
}

std::int64_t Request::query_int(const std::string& name, std::int64_t fallback) const {
    auto value = query(name);
    // Only an absent parameter gives the fallback: "?page=" is present with empty text, which
    // parse_whole_number refuses.
    return value ? parse_whole_number(*value) : fallback;
}

Json Request::json_object() const {
    if (!has_json_content_type(raw_)) return Json::object();
    auto parsed = parse_json(raw_.body, limits::kMaxJsonDepth);
    // Must precede the object test: [] gives {} here, while [1] goes on and throws.
    if (!parsed || is_empty_value(*parsed)) return Json::object();
    if (!parsed->is_object()) throw BadValue("request body is not a JSON object");
    return std::move(*parsed);
}

bool Request::is_multipart() const {
    return raw_.is_multipart_form_data();
}

// The pointers lead into the transport's own request, so they hold only while it lives and its
// files stay unchanged.
std::vector<const httplib::MultipartFormData*> Request::parts(const std::string& name) const {
    std::vector<const httplib::MultipartFormData*> out;
    auto [begin, end] = raw_.files.equal_range(name);
    for (auto it = begin; it != end; ++it) out.push_back(&it->second);
    return out;
}

std::optional<std::string> Request::form_field(const std::string& name) const {
    auto it = raw_.files.find(name);
    if (it == raw_.files.end()) return std::nullopt;
    return it->second.content;
}

}  // namespace fitloom::http
