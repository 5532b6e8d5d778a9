#include "web/list_query.h"

#include <algorithm>

#include "platform/limits.h"
#include "text/fold.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace fitloom::web {
namespace {

// A query value, "" when absent.
std::string value_of(const http::Request& req, const char* name) {
    return req.query(name).value_or("");
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        if (utf8::next_code_point(s, i) == utf8::kReplacement &&
            s.substr(start, i - start) != "\xEF\xBF\xBD")
            return false;
    }
    return true;
}

// A record id: a whole number above 0.
std::optional<std::int64_t> record_id(const std::string& text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    try {
        std::int64_t id = http::parse_whole_number(text);
        if (id > 0) return id;
    } catch (const http::BadValue&) {
    }
    return std::nullopt;
}

// The first bad value's message, or "".
std::string read_filters(const http::Request& req, ListFilters accepted, dao::ListFilter& f) {
    if (accepted.status) f.status = value_of(req, "status");

    std::string q = text::trimmed(value_of(req, "q"));
    if (!valid_utf8(q)) return "q must be valid UTF-8 text";
    // No record's text holds one, and the full-text index reads it as the end.
    if (q.find('\0') != std::string::npos) return "q must not contain NUL characters";
    if (text::code_points(q) > limits::kMaxSearchChars)
        return "q is too long (at most " + std::to_string(limits::kMaxSearchChars) + " characters)";
    f.q = std::move(q);

    if (std::string v = value_of(req, "favorite"); !v.empty()) {
        if (!accepted.favorite) return "favorite is not a filter of this list";
        if (v == "1" || v == "true")
            f.favorite = true;
        else if (v == "0" || v == "false")
            f.favorite = false;
        else
            return "favorite must be 1 or 0 (or true or false)";
    }

    if (std::string v = value_of(req, "sort"); !v.empty()) {
        if (v == "oldest")
            f.oldest = true;
        else if (v != "newest")
            return "sort must be newest or oldest";
    }

    if (accepted.by_record) {
        for (auto [name, target] :
             {std::pair{"model_id", &f.model_id}, std::pair{"clothing_id", &f.clothing_id}}) {
            std::string v = value_of(req, name);
            if (v.empty()) continue;
            *target = record_id(v);
            if (!*target) return std::string(name) + " must be a whole number above 0";
        }
    }
    return "";
}

}  // namespace

ListQuery list_query(const http::Request& req, ListFilters accepted, std::int64_t default_page_size,
                     std::int64_t max_page_size) {
    ListQuery q;
    q.page = req.query_int("page", 1);
    q.page_size = req.query_int("page_size", default_page_size);
    // A negative page size would ask the store for every record: a capped
    // list answers its largest page instead, since an answer of a whole
    // library of try-ons can take gigabytes to build (and any web page can
    // make the browser ask for one).
    if (max_page_size > 0 && (q.page_size < 0 || q.page_size > max_page_size))
        q.page_size = max_page_size;
    q.error = read_filters(req, accepted, q.filter);
    return q;
}

std::string list_key(std::string_view list, const ListQuery& q) {
    const auto& f = q.filter;
    // Each free-text part is last or length-prefixed, so no two queries share a key.
    std::string key = std::string(list) + " " + std::to_string(q.page) + " " +
                      std::to_string(q.page_size) + " " + (f.oldest ? "o" : "n") + " " +
                      (f.favorite ? (*f.favorite ? "f1" : "f0") : "f") + " " +
                      (f.model_id ? std::to_string(*f.model_id) : "-") + " " +
                      (f.clothing_id ? std::to_string(*f.clothing_id) : "-") + " " +
                      std::to_string(f.q.size()) + ":" + f.q + " " + f.status;
    return key;
}

}  // namespace fitloom::web
