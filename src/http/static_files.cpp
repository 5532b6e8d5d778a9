/*
 * Turns a requested path into a regular file below a given root, and a file path into a reply with
 * its content type. resolve_inside makes the checks and hands back a canonical path. file_reply
 * checks nothing itself, so a path taken from a request must pass through resolve_inside first.
 */
#include "http/static_files.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include "text/strings.h"

namespace fitloom::http {

namespace fs = std::filesystem;

Resolved resolve_inside(const fs::path& root, std::string_view relative) {
    // A NUL would end the name early in the system's C calls, so the file opened could differ from
    // the path checked.
    if (relative.find('\0') != std::string_view::npos) return {Lookup::refused, {}};
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    std::error_code ec;
    fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return {Lookup::missing, {}};
    // Joining an absolute path would replace the base, hence the slashes stripped above. Links and
    // ".." are resolved before the comparison below.
    fs::path target = fs::weakly_canonical(base / fs::path(std::string(relative)), ec);
    if (ec) return {Lookup::missing, {}};
    // The canonical target must lie strictly below the canonical folder.
    auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    // Whole components are compared, not characters: with base /srv/web, the target /srv/web2/a
    // differs at web2 and is refused.
    if (b != base.end() || t == target.end()) return {Lookup::refused, {}};
    auto status = fs::status(target, ec);
    if (ec || !fs::exists(status)) return {Lookup::missing, {}};
    if (!fs::is_regular_file(status)) return {Lookup::refused, {}};
    return {Lookup::file, target};
}

std::string content_type_for(const fs::path& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    // The table's keys are lower case, so .PNG has to be folded to find .png.
    std::string ext = text::ascii_lower(path.extension().string());
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

Reply file_reply(const fs::path& path) {
    Reply reply;
    reply.file = path;
    reply.content_type = content_type_for(path);
    return reply;
}

}  // namespace fitloom::http
