// Route tables and path matching. A pattern is a list of segments: literals,
// `<name>` (one segment of text), `<int:name>` (decimal digits only) and
// `<path:name>` (the rest of the path, one or more segments). Candidates are
// ordered segment by segment from the left, literals before variables, so the
// most specific route that accepts the method handles the request.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fitloom::http {

class Request;
struct Reply;
using Handler = std::function<Reply(Request&)>;

struct Route {
    std::vector<std::string> methods;  // GET also answers HEAD
    std::string pattern;               // relative to the table's prefix; "" is the prefix itself
    Handler handler;
};

// A resource's route table, mounted under one path prefix.
struct Blueprint {
    std::string name;
    std::string prefix;
    std::vector<Route> routes;
};

using PathParams = std::map<std::string, std::string, std::less<>>;

class Router {
  public:
    void add(std::vector<std::string> methods, const std::string& pattern, Handler handler);
    void mount(const Blueprint& blueprint);

    enum class Outcome { matched, method_not_allowed, not_found };
    struct Match {
        Outcome outcome = Outcome::not_found;
        const Handler* handler = nullptr;
        PathParams params;
    };

    // `method` is upper case; HEAD matches GET routes.
    Match match(std::string_view method, std::string_view path) const;

    // Methods some route accepts for this path, with HEAD and OPTIONS added.
    std::vector<std::string> allowed_methods(std::string_view path) const;

  private:
    enum class Kind { literal, text, integer, rest };
    struct Segment {
        Kind kind;
        std::string value;  // the literal, or the variable's name
    };
    struct Entry {
        std::vector<std::string> methods;
        std::vector<Segment> segments;
        Handler handler;
        std::size_t order;
    };

    static std::vector<Segment> parse_pattern(const std::string& pattern);
    static bool matches(const Entry& entry, const std::vector<std::string_view>& parts,
                        PathParams* params);
    std::vector<const Entry*> candidates(std::string_view path,
                                         std::vector<PathParams>* params) const;

    std::vector<Entry> entries_;
};

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace fitloom::http
