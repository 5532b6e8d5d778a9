/*
 * Turns route patterns into typed segments when they are added, then finds the handler for a
 * method and path. Both match and allowed_methods go through candidates, which tests the path
 * against each entry and sorts the hits, most specific first. Patterns and paths are cut by the
 * same split_path, so a trailing slash counts in both. A Match points at a handler inside
 * entries_, and nothing here locks, so routes must all be added before requests are matched.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

namespace fitloom::http {
namespace {

constexpr std::size_t kMaxIntDigits = 18;  // keeps every matched id inside int64

// The largest int64 has 19 digits, so a 19-digit segment is refused whatever its value, and
// leading zeros count towards the limit.
bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= kMaxIntDigits &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The parts are views into the caller's text, which must outlive them. Only one leading slash is
// dropped, so "//a" gives {"", "a"}, and an empty path gives {""}.
std::vector<std::string_view> split_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string_view> parts;
    while (true) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::vector<Router::Segment> Router::parse_pattern(const std::string& pattern) {
    std::vector<Segment> segments;
    for (auto part : split_path(pattern)) {
        // The size test leaves "<>" a literal, since it has no name.
        if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
            std::string_view inner = part.substr(1, part.size() - 2);
            auto colon = inner.find(':');
            // "<int:id>" gives type "int" and name "id"; "<id>" has no colon, so its type is empty
            // and it is read as text.
            std::string_view type = colon == std::string_view::npos ? "" : inner.substr(0, colon);
            std::string name(colon == std::string_view::npos ? inner : inner.substr(colon + 1));
            if (type.empty() || type == "string")
                segments.push_back({Kind::text, name});
            else if (type == "int")
                segments.push_back({Kind::integer, name});
            else if (type == "path")
                segments.push_back({Kind::rest, name});
            else
                throw std::invalid_argument("unknown path variable type in " + pattern);
        } else {
            segments.push_back({Kind::literal, std::string(part)});
        }
    }
    return segments;
}

void Router::add(std::vector<std::string> methods, const std::string& pattern, Handler handler) {
    // The size before insertion is the entry's registration position, which later breaks ties
    // between equally specific routes.
    entries_.push_back(
        {std::move(methods), parse_pattern(pattern), std::move(handler), entries_.size()});
}

void Router::mount(const Blueprint& blueprint) {
    for (const auto& route : blueprint.routes) {
        std::string full = blueprint.prefix;
        // Joined as written, with no slash put between: prefix "/api" needs the pattern "/items",
        // not "items".
        if (!route.pattern.empty()) full += route.pattern;
        add(route.methods, full, route.handler);
    }
}

// Variables are stored as segments match, so after a false result `params` may hold leftovers;
// candidates passes a fresh map for each entry.
bool Router::matches(const Entry& entry, const std::vector<std::string_view>& parts,
                     PathParams* params) {
    const auto& segs = entry.segments;
    std::size_t i = 0;
    for (; i < segs.size(); ++i) {
        const auto& seg = segs[i];
        // Takes everything left and ends the match, so a rest segment has to be the pattern's
        // last. For "/files/<path:p>", the path "/files/a/b" gives p = "a/b", and "/files/" is
        // refused because the rest is empty.
        if (seg.kind == Kind::rest) {
            if (i >= parts.size()) return false;
            std::string rest;
            for (std::size_t j = i; j < parts.size(); ++j) {
                if (j > i) rest += '/';
                rest += parts[j];
            }
            if (rest.empty()) return false;
            (*params)[seg.value] = rest;
            return true;
        }
        if (i >= parts.size()) return false;
        auto part = parts[i];
        switch (seg.kind) {
            case Kind::literal:
                if (part != seg.value) return false;
                break;
            case Kind::text:
                if (part.empty()) return false;
                (*params)[seg.value] = std::string(part);
                break;
            case Kind::integer:
                if (!all_digits(part)) return false;
                (*params)[seg.value] = std::string(part);
                break;
            case Kind::rest:
                break;
        }
    }
    // Path parts left over mean the path is longer than the pattern: "/a" does not match "/a/b".
    return i == parts.size();
}

std::vector<const Router::Entry*> Router::candidates(std::string_view path,
                                                     std::vector<PathParams>* params) const {
    auto parts = split_path(path);
    std::vector<std::pair<const Entry*, PathParams>> found;
    for (const auto& entry : entries_) {
        PathParams p;
        if (matches(entry, parts, &p)) found.emplace_back(&entry, std::move(p));
    }
    // Segment by segment from the left: literal < typed variable < text variable < rest.
    auto rank = [](Kind k) {
        switch (k) {
            case Kind::literal:
                return 0;
            case Kind::integer:
                return 1;
            case Kind::text:
                return 2;
            case Kind::rest:
                return 3;
        }
        return 3;
    };
    // For "/a/7", "/a/<int:id>" comes before "/a/<name>": the literals tie, then 1 < 2. Matching
    // routes can differ in length only through a rest segment, so comparing stops at the shorter
    // one.
    std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
        const auto& sa = a.first->segments;
        const auto& sb = b.first->segments;
        for (std::size_t i = 0; i < std::min(sa.size(), sb.size()); ++i) {
            int ra = rank(sa[i].kind), rb = rank(sb[i].kind);
            if (ra != rb) return ra < rb;
        }
        return a.first->order < b.first->order;
    });
    std::vector<const Entry*> out;
    // Entries and variables are appended in step, so params[i] belongs to out[i] as long as the
    // caller passes an empty vector.
    for (auto& [entry, p] : found) {
        out.push_back(entry);
        params->push_back(std::move(p));
    }
    return out;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    std::string_view wanted = method == "HEAD" ? "GET" : method;
    std::vector<PathParams> params;
    auto found = candidates(path, &params);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& methods = found[i]->methods;
        // A more specific route that lacks the method does not end the search; a later candidate
        // that accepts it still handles the request.
        if (std::find(methods.begin(), methods.end(), wanted) != methods.end())
            return {Outcome::matched, &found[i]->handler, std::move(params[i])};
    }
    // Any candidate at all means the path exists and only the method was wrong.
    return {found.empty() ? Outcome::not_found : Outcome::method_not_allowed, nullptr, {}};
}

std::vector<std::string> Router::allowed_methods(std::string_view path) const {
    std::vector<PathParams> params;
    std::vector<std::string> out;
    for (const auto* entry : candidates(path, &params)) {
        for (const auto& m : entry->methods) {
            if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        }
    }
    if (std::find(out.begin(), out.end(), "GET") != out.end()) out.push_back("HEAD");
    // Added even when no route matches the path, so the list is not empty.
    out.push_back("OPTIONS");
    return out;
}

}  // namespace fitloom::http
